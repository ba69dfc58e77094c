// Failure switches: the control port makes one endpoint (or all of them)
// answer an error code, answer late, answer too much, add a key to its
// record, redirect, flag the client certificate as rejected, or issue a
// certificate with a deliberate defect. A switch lasts until reset or for a
// given number of requests.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "devstack/ca.hpp"
#include "http.hpp"

namespace devstack::service::detail {

enum class Route : std::uint8_t { Start, Poll, Cancel, Recover, Revoke, Renew, Relay };
inline constexpr std::array all_routes = {Route::Start,  Route::Poll,  Route::Cancel, Route::Recover,
                                          Route::Revoke, Route::Renew, Route::Relay};

[[nodiscard]] std::string_view name(Route route) noexcept;

[[nodiscard]] std::string_view defect_name(ca::Defect defect) noexcept;
[[nodiscard]] std::optional<ca::Defect> defect_named(std::string_view name) noexcept;

// Exactly one byte more than a device reads.
inline constexpr std::size_t oversized_bytes = 65537;
inline constexpr std::int64_t max_delay_seconds = 3600;

struct Switch {
  std::optional<std::string> code;
  std::optional<unsigned> status;
  std::chrono::seconds delay{0};
  bool oversized = false;
  bool extra_key = false;
  bool redirect = false;
  bool reject_certificate = false;
  ca::Defect defect = ca::Defect::None;
  std::optional<std::int64_t> remaining;  // requests left; none means until reset
};

class Switchboard {
 public:
  // Reads one control record; false when it is malformed or asks for nothing.
  [[nodiscard]] bool set(std::string_view body);
  void reset() noexcept;
  // The switch for route (its own, else the one for all routes), using up one request of it.
  [[nodiscard]] std::optional<Switch> take(Route route);
  [[nodiscard]] boost::json::value describe() const;

 private:
  std::array<std::optional<Switch>, all_routes.size() + 1> slots_;
};

// The answer that replaces normal handling (an error code, a redirect, an
// oversized body), or nullopt when the request is handled as usual.
// origin is the server's own, for the redirect's location.
[[nodiscard]] std::optional<Answer> preempt(const Switch& sw, std::string_view origin);
// What a switch changes in any answer: delay, extra key, rejection header.
void decorate(const Switch& sw, Answer& answer);

}  // namespace devstack::service::detail
