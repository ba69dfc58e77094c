// What the router may reveal about the requests it forwards: only the path of
// a request target (never its query, fragment or authority), the fixed
// bodies of the proxy's generic error answers, and one access-log record per
// proxied request.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/json/value.hpp>

#include "tarnwheel/json.hpp"
#include "tarnwheel/secret.hpp"

namespace router_contract::redaction {

// The path of a request target: fragment and query cut off, and for an
// absolute target the scheme and authority too. Never empty; cuts only at
// ASCII characters, so UTF-8 stays valid.
[[nodiscard]] std::string request_path(std::string_view target);

// {"error": "Gateway Timeout"} for 504, "Bad Request" for 400, otherwise
// "Bad Gateway". The status is sent as the answer's status, not in the body.
[[nodiscard]] boost::json::value proxy_error_json(std::uint16_t status);

// Whole milliseconds of seconds plus nanoseconds, saturating at the largest
// 64-bit value instead of wrapping.
[[nodiscard]] constexpr std::uint64_t latency_ms(std::uint64_t seconds, std::uint32_t nanoseconds) noexcept {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t sub = nanoseconds / 1'000'000u;
  if (seconds > (max - sub) / 1000u) return max;
  return seconds * 1000u + sub;
}

// The same for an elapsed duration of seconds or a finer unit; a negative
// one counts as zero.
template <std::integral Rep, class Period>
  requires(Period::num == 1)
[[nodiscard]] constexpr std::uint64_t latency_ms(std::chrono::duration<Rep, Period> elapsed) noexcept {
  if (elapsed < elapsed.zero()) return 0;
  const auto whole = std::chrono::duration_cast<std::chrono::duration<Rep>>(elapsed);
  const auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
  return latency_ms(static_cast<std::uint64_t>(whole.count()), static_cast<std::uint32_t>(rest.count()));
}

// One access-log line's record. The method and path may carry what a client
// considers private, so they live in wiping buffers.
struct AccessLogRecord {
  tarnwheel::SecretBuffer method;
  tarnwheel::SecretBuffer path;
  std::uint16_t status = 0;
  std::uint64_t bytes = 0;
  std::uint64_t latency = 0;

  static constexpr auto json_fields() {
    using tarnwheel::json::field;
    return std::tuple{field("method", &AccessLogRecord::method), field("path", &AccessLogRecord::path),
                      field("status", &AccessLogRecord::status), field("bytes", &AccessLogRecord::bytes),
                      field("latency", &AccessLogRecord::latency)};
  }

  // Compact, keys in the order above, no line feed (the writer adds it).
  [[nodiscard]] tarnwheel::SecretBuffer to_json() const;
};

}  // namespace router_contract::redaction
