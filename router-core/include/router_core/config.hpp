// The router's configuration, resolved once each time the router starts:
// built-in defaults, overridden by values from the environment, overridden by
// command-line flags, then checked (the relay's https URL, the minimum TLS
// version). Also the text syntaxes of those values: booleans ("true", "0",
// ...), durations ("1h30m", "250ms", ".5s") and the upstream URL.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

namespace router_core::config {

// Every failure of this module. One value: whatever the cause, the router
// refuses to start the same way.
enum class ConfigError : std::uint8_t { Invalid };

// A non-negative duration of up to 2^64 - 1 nanoseconds (about 584 years),
// as whole seconds plus the nanoseconds below one second.
// std::chrono::nanoseconds stops at 2^63 - 1, half of what a duration text
// may say, hence the split.
struct Duration {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;  // below 1'000'000'000

  [[nodiscard]] static constexpr Duration from_nanoseconds(std::uint64_t total) noexcept {
    return {total / 1'000'000'000u, static_cast<std::uint32_t>(total % 1'000'000'000u)};
  }

  // For timers: the same duration, or the largest std::chrono::nanoseconds
  // when it does not fit.
  [[nodiscard]] std::chrono::nanoseconds to_chrono_saturated() const noexcept;

  friend bool operator==(const Duration&, const Duration&) = default;
};

struct RouterDefaults {
  std::string listen;
  std::string upstream;
  std::string tls_min_version;
  Duration probe_timeout;
  bool refuse_start = false;

  // Listen on 127.0.0.1:19099, no upstream (the caller must supply one),
  // TLS 1.2 at least, probes limited to 10 seconds, start allowed.
  [[nodiscard]] static RouterDefaults make_default();
};

// Raw texts as found in the environment. Absent and empty ones, and
// durations or booleans that do not parse, leave the default in place; other
// texts replace it and are checked with the rest.
struct RouterEnv {
  std::optional<std::string> listen;
  std::optional<std::string> upstream;
  std::optional<std::string> tls_min_version;
  std::optional<std::string> probe_timeout;  // duration text
  std::optional<std::string> refuse_start;   // boolean text
};

// Values given on the command line; a present one always wins, even when
// empty, and an unreadable probe_timeout fails the whole configuration.
struct RouterFlags {
  std::optional<std::string> listen;
  std::optional<std::string> upstream;
  std::optional<std::string> tls_min_version;
  std::optional<std::string> probe_timeout;  // duration text
  std::optional<bool> refuse_start;
};

struct RouterConfig {
  std::string listen;           // not examined here; binding it is the check
  std::string upstream;         // passes validate_upstream_url
  std::string tls_min_version;  // "", "tls1.2" or "tls1.3"
  Duration probe_timeout;       // zero is kept; the user of the value picks a fallback
  bool tls13_only = false;      // tls_min_version is "tls1.3"
  bool refuse_start = false;

  friend bool operator==(const RouterConfig&, const RouterConfig&) = default;
};

// Flags over environment over defaults, then the checks.
[[nodiscard]] std::expected<RouterConfig, ConfigError> load_router_config(RouterDefaults defaults,
                                                                          const RouterEnv& env,
                                                                          const RouterFlags& flags);

// "1", "t", "T", "TRUE", "true", "True" and the same six spellings of false
// ("0", "f", ...), compared whole: no other case, no white space.
[[nodiscard]] std::expected<bool, ConfigError> parse_go_bool(std::string_view text);

// A sequence of number-and-unit components with nothing between them
// ("1h30m", "1.5h", "250ms", "1ns1ns"), or the lone "0"; surrounding Unicode
// white space and one leading "+" allowed, a sign "-" never. Units: ns, us,
// µs, μs, ms, s, m, h. Each number is read as a binary64 value; a component
// is that exact value times its unit, rounded to the nearest nanosecond
// (halves away from zero). The sum must not exceed 2^64 - 1 nanoseconds.
[[nodiscard]] std::expected<Duration, ConfigError> parse_go_duration(std::string_view text);

// An absolute https URI with a non-empty host; a port (up to 65535), a path
// and a query are allowed, a fragment is not. The scheme's letter case does
// not matter, as in any URI.
[[nodiscard]] std::expected<boost::urls::url, ConfigError> validate_upstream_url(std::string_view text);

}  // namespace router_core::config
