// Error: the one failure type of the command-line front end. Every command
// ends in success or one of these; code() is the only text a failure shows.
#pragma once

#include <cstdint>
#include <string_view>

#include "router_identity/error.hpp"

namespace tarnwheel_router {

class Error {
 public:
  enum class Kind : std::uint8_t { InvalidArguments, Identity, ListenFailed, StateUnavailable, ShutdownFailed };

  static const Error InvalidArguments;
  static const Error ListenFailed;
  static const Error StateUnavailable;
  static const Error ShutdownFailed;
  [[nodiscard]] static constexpr Error Identity(router_identity::IdentityError e) noexcept {
    return Error(Kind::Identity, e);
  }

  [[nodiscard]] constexpr Kind kind() const noexcept { return kind_; }
  // Meaningful only when kind() is Kind::Identity.
  [[nodiscard]] constexpr router_identity::IdentityError identity_error() const noexcept { return identity_; }

  [[nodiscard]] constexpr std::string_view code() const noexcept {
    switch (kind_) {
      case Kind::InvalidArguments: return "CLI_INVALID_ARGUMENTS";
      case Kind::Identity: return router_identity::code(identity_);
      case Kind::ListenFailed: return "CLI_LISTEN_FAILED";
      case Kind::StateUnavailable: return "CLI_STATE_UNAVAILABLE";
      case Kind::ShutdownFailed: return "CLI_SHUTDOWN_FAILED";
    }
    return "CLI_STATE_UNAVAILABLE";  // unreachable: every kind is listed above
  }

  friend constexpr bool operator==(const Error&, const Error&) = default;

 private:
  constexpr Error(Kind kind, router_identity::IdentityError identity) noexcept : kind_(kind), identity_(identity) {}

  Kind kind_;
  router_identity::IdentityError identity_;
};

inline constexpr Error Error::InvalidArguments{Kind::InvalidArguments, {}};
inline constexpr Error Error::ListenFailed{Kind::ListenFailed, {}};
inline constexpr Error Error::StateUnavailable{Kind::StateUnavailable, {}};
inline constexpr Error Error::ShutdownFailed{Kind::ShutdownFailed, {}};

}  // namespace tarnwheel_router
