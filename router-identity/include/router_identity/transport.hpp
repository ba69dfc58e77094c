// How the device reaches the enrollment service and the relay: six POST
// endpoints carrying the wire records over HTTPS, the classification of every
// answer into IdentityError kinds, and the signed renewal and revocation
// requests. The backend is an interface so that flows can be tested with a
// fake service.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "router_identity/error.hpp"
#include "router_identity/store.hpp"
#include "router_identity/wire.hpp"
#include "tarnwheel/json.hpp"
#include "tarnwheel/secret.hpp"

namespace router_identity::client {

enum class Endpoint : std::uint8_t { Start, Poll, Cancel, Recover, Revoke, Renew };

[[nodiscard]] constexpr std::string_view path(Endpoint endpoint) noexcept {
  switch (endpoint) {
    case Endpoint::Start: return "/enroll/native/start";
    case Endpoint::Poll: return "/enroll/native/poll";
    case Endpoint::Cancel: return "/enroll/native/cancel";
    case Endpoint::Recover: return "/enroll/renew/recover";
    case Endpoint::Revoke: return "/enroll/device/revoke";
    case Endpoint::Renew: return "/enroll/renew";
  }
  return "/";  // unreachable: every endpoint is listed above
}

inline constexpr std::size_t max_reply_bytes = 65536;

struct Reply {
  std::uint16_t status = 0;
  tarnwheel::SecretBuffer body;
};

class WireBackend {
 public:
  virtual ~WireBackend() = default;
  // body is the serialized request; identity is used by Endpoint::Renew only.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<Reply, IdentityError>> post(
      Endpoint endpoint, tarnwheel::SecretBuffer body, std::optional<store::ActiveIdentity> identity) = 0;
};

// The two https origins (no path, no trailing slash). The same texts address
// the requests and appear in the signed texts.
struct Origins {
  std::string enroll;
  std::string relay;
};

// The origins fixed when the program was built.
[[nodiscard]] Origins compiled_origins();

struct HttpsConfig {
  Origins origins;
  std::string relay_roots_pem;
  // Resolving, connecting and the TLS handshake.
  std::chrono::milliseconds connect_timeout{5000};
  // Everything from the start of the request until the whole answer is read.
  std::chrono::milliseconds exchange_timeout{20000};
};

// The production backend: one fresh HTTPS/1.1 connection per request, no
// proxy, redirect, retry or pooling. The enrollment service is authenticated
// by the system's trust roots; Renew goes to the relay, presents the active
// identity and trusts the relay roots in addition. Stateless between
// requests, so one instance serves every thread; post() is awaited on an
// executor that runs one handler at a time, as every event loop here does.
class HttpsBackend final : public WireBackend {
  struct Shared;

 public:
  // The shared TLS configuration is built on the first request; when that
  // fails, every request gives ServiceUnavailable.
  [[nodiscard]] static std::expected<std::shared_ptr<HttpsBackend>, IdentityError> create(HttpsConfig config);

  // Reached only through create, since Shared is private.
  explicit HttpsBackend(std::unique_ptr<const Shared> shared);
  ~HttpsBackend() override;
  HttpsBackend(const HttpsBackend&) = delete;
  HttpsBackend& operator=(const HttpsBackend&) = delete;

  [[nodiscard]] boost::asio::awaitable<std::expected<Reply, IdentityError>> post(
      Endpoint endpoint, tarnwheel::SecretBuffer body, std::optional<store::ActiveIdentity> identity) override;

 private:
  std::unique_ptr<const Shared> shared_;
};

// The backend for the compiled-in origins; ServiceUnavailable when it cannot
// be built.
[[nodiscard]] std::expected<std::shared_ptr<WireBackend>, IdentityError> make_https_backend(
    std::string_view relay_roots_pem);

// The kind a service error code stands for; unknown codes are ServiceUnavailable.
[[nodiscard]] IdentityError failure_from_code(std::string_view code) noexcept;
// The kind an error answer's body stands for: its top-level string "code",
// or ServiceUnavailable when the body is not JSON or carries none.
[[nodiscard]] IdentityError failure_from_body(std::string_view body);

// 200 and 201 carry the response record, read strictly (CertificateInvalid
// when it is not exactly one); every other status is an error answer.
template <class Response>
[[nodiscard]] std::expected<Response, IdentityError> read_reply(const Reply& reply) {
  if (reply.status == 200 || reply.status == 201) {
    auto record = tarnwheel::json::read<Response>(reply.body.view());
    if (!record) return std::unexpected(IdentityError::CertificateInvalid);
    return std::move(*record);
  }
  return std::unexpected(failure_from_body(reply.body.view()));
}

namespace detail {
template <class Response>
boost::asio::awaitable<std::expected<Response, IdentityError>> send_body(
    WireBackend& backend, Endpoint endpoint, tarnwheel::SecretBuffer body,
    std::optional<store::ActiveIdentity> identity) {
  auto reply = co_await backend.post(endpoint, std::move(body), std::move(identity));
  if (!reply) co_return std::unexpected(reply.error());
  co_return read_reply<Response>(*reply);
}
}  // namespace detail

// One request to endpoint and its classified answer. The request is written
// before this returns, so it need not outlive the call; backend must outlive
// the returned awaitable.
template <class Response, class Request>
[[nodiscard]] boost::asio::awaitable<std::expected<Response, IdentityError>> send(
    WireBackend& backend, Endpoint endpoint, const Request& request,
    std::optional<store::ActiveIdentity> identity = std::nullopt) {
  return detail::send_body<Response>(backend, endpoint, tarnwheel::json::write(request), std::move(identity));
}

// Renew goes to the relay with the current certificate; Recover asks the
// enrollment service for what an interrupted Renew may have been issued.
enum class RenewalMode : std::uint8_t { Renew, Recover };

// The exact texts the device key signs: ten and seven lines, each ending in
// a line feed.
[[nodiscard]] std::string renewal_signing_text(RenewalMode mode, std::string_view issuer_id,
                                               std::string_view serial, std::string_view operation_id,
                                               std::string_view csr_digest, std::int64_t timestamp,
                                               const Origins& origins = compiled_origins());
[[nodiscard]] std::string revoke_signing_text(std::string_view issuer_id, std::string_view serial,
                                              std::int64_t timestamp, const Origins& origins = compiled_origins());

// A renewal of active's certificate for renewal's new key, signed with
// active's key. Fails with the signing error (StateInvalid or
// ServiceUnavailable); StateInvalid too when a signed field holds a line feed.
[[nodiscard]] std::expected<wire::RenewalRequest, IdentityError> renewal_request(
    const store::ActiveIdentity& active, const store::PendingRenewal& renewal, RenewalMode mode,
    std::int64_t timestamp, const Origins& origins = compiled_origins());

// A revocation of active's certificate, signed with its own key.
[[nodiscard]] std::expected<wire::DeviceRevokeRequest, IdentityError> revoke_request(
    const store::ActiveIdentity& active, std::int64_t timestamp, const Origins& origins = compiled_origins());

}  // namespace router_identity::client
