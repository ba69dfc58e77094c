// How the device reaches the enrollment service and the relay: six POST
// endpoints carrying the wire records over HTTPS, the classification of every
// answer into IdentityError kinds, and the signed renewal and revocation
// requests. The backend is an interface so that flows can be tested with a
// fake service.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "router_identity/error.hpp"
#include "router_identity/secret.hpp"
#include "router_identity/store.hpp"
#include "router_identity/wire.hpp"

namespace router_identity::client {

enum class Endpoint : std::uint8_t { Start, Poll, Cancel, Recover, Revoke, Renew };

inline constexpr std::size_t max_reply_bytes = 65536;

struct Reply {
  std::uint16_t status = 0;
  SecretBuffer body;
};

class WireBackend {
 public:
  virtual ~WireBackend() = default;
  // body is the serialized request; identity is used by Endpoint::Renew only.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<Reply, IdentityError>> post(
      Endpoint endpoint, SecretBuffer body, std::optional<store::ActiveIdentity> identity) = 0;
};

}  // namespace router_identity::client
