// The mutual-TLS transport to the upstream: the TLS client configuration
// each connection uses and the client certificate it presents, the
// upstream's verdict on that certificate reported back to the identity
// store, and the failure kinds of the transport.
//
// A transport presents either fixed material (static mode) or whatever
// certificate the identity store holds when a connection starts (identity
// mode), so a renewal or a new login is used by the next connection. Each
// certificate gets one configuration, built once and shared: its TLS context
// and the sessions that connections made with that certificate may resume.
// Sessions live in memory only and are dropped when the upstream refuses
// the certificate. An upstream that refuses the certificate says so with one
// of a few TLS alerts or with a response header; every other alert, and
// every error we raise ourselves, is an ordinary connection failure.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <openssl/ssl.h>

#include "router_identity/store.hpp"
#include "tarnwheel/secret.hpp"

namespace router_core::tls {

// How opening one upstream connection failed. The first four values are
// shared with the proxy's failure kinds.
enum class ConnectFailure : std::uint8_t {
  CertRequired = 0,
  CertExpired = 1,
  CertRejected = 2,  // also a handshake refused with a rejection alert
  CertServiceUnavailable = 3,
  InvalidTarget = 4,  // no usable host in the upstream URI
  ConnectFailed = 5,  // resolution, TCP, TLS or HTTP handshake
};

// bad_certificate (42), unsupported_certificate (43), certificate_revoked
// (44), certificate_expired (45), certificate_unknown (46), unknown_ca (48),
// access_denied (49), decrypt_error (51) and certificate_required (116).
[[nodiscard]] constexpr bool is_rejection_alert(std::uint8_t description) noexcept {
  switch (description) {
    case 42:
    case 43:
    case 44:
    case 45:
    case 46:
    case 48:
    case 49:
    case 51:
    case 116:
      return true;
    default:
      return false;
  }
}

// True when ec is an OpenSSL error of Asio's SSL category (the value is the
// packed error Asio took from the OpenSSL error queue) whose reason is an
// alert *received* from the peer with a description in the rejection set.
// Alerts we send ourselves carry other reasons and never count.
[[nodiscard]] bool peer_certificate_rejected(const boost::system::error_code& ec) noexcept;

// What a transport is built from. Static mode carries a client certificate
// (followed by its chain) and its key; identity mode carries the store
// instead. Both carry the trust anchors for the upstream's server
// certificate: only these, never the system's store.
class TlsMaterials {
 public:
  [[nodiscard]] static TlsMaterials make(std::string_view cert_chain_pem, std::string_view key_pem,
                                         std::string_view roots_pem);
  [[nodiscard]] static TlsMaterials from_identity(router_identity::store::IdentityStore store,
                                                  std::string_view roots_pem);

  [[nodiscard]] const std::string& cert_chain_pem() const noexcept { return cert_chain_pem_; }
  [[nodiscard]] const tarnwheel::SecretBuffer& key_pem() const noexcept { return key_pem_; }
  [[nodiscard]] const std::string& roots_pem() const noexcept { return roots_pem_; }
  [[nodiscard]] const std::optional<router_identity::store::IdentityStore>& identity_store() const noexcept {
    return identity_store_;
  }

 private:
  TlsMaterials() = default;

  std::string cert_chain_pem_;
  tarnwheel::SecretBuffer key_pem_;
  std::string roots_pem_;
  std::optional<router_identity::store::IdentityStore> identity_store_;
};

// The one way building a transport fails: some material cannot be used.
// Which one is deliberately not told.
enum class TransportError : std::uint8_t { InvalidMaterials };

namespace detail {
struct SessionStore;
}  // namespace detail

// One certificate's TLS client configuration, immutable once built and
// shared by every connection made with that certificate.
class ClientConfig {
  struct Token {
    explicit Token() = default;
  };

 public:
  // Built by MtlsTransport only.
  ClientConfig(Token, boost::asio::ssl::context context, detail::SessionStore& sessions) noexcept;
  ClientConfig(const ClientConfig&) = delete;
  ClientConfig& operator=(const ClientConfig&) = delete;
  ~ClientConfig() = default;

  // For constructing a stream; the context itself is never changed.
  [[nodiscard]] boost::asio::ssl::context& context() const noexcept { return context_; }

  // Called on a new connection before its handshake: offers the session
  // last made with this configuration for peer (host and port), and keeps
  // the connection's new sessions for the next connection to peer.
  [[nodiscard]] bool prepare(SSL& ssl, std::string_view peer) const;

  // Forgets every session, so the next handshake presents the certificate
  // again; sessions that connections already open receive later are not kept.
  void forget_sessions() const;

 private:
  friend class MtlsTransport;

  mutable boost::asio::ssl::context context_;
  // Owned by the context's SSL_CTX, which connections keep alive beyond this object.
  detail::SessionStore& sessions_;
};

// What one connection uses: the configuration for the current certificate,
// and the store generation and certificate serial it was taken at (0 and
// none in static mode), for the feedback after the answer.
struct Connector {
  std::shared_ptr<const ClientConfig> config;
  std::uint64_t generation = 0;
  std::optional<std::string> serial;
  bool marked_rejected = true;  // what the store said of this certificate when it was read
};

// Cheap to copy: copies share one immutable configuration and, in identity
// mode, the one per-certificate cache.
class MtlsTransport {
 public:
  // TLS 1.2 and 1.3, or 1.3 only; no ALPN. The materials are only read.
  [[nodiscard]] static std::expected<MtlsTransport, TransportError> make(const TlsMaterials& materials,
                                                                         bool tls13_only);

  // The configuration for the next connection. In identity mode this reads
  // the store (on the blocking pool) and fails with CertRequired (no
  // identity), CertExpired (a new login is needed), CertRejected (the
  // certificate cannot be used) or CertServiceUnavailable (the store or the
  // blocking pool failed); static mode never fails.
  [[nodiscard]] boost::asio::awaitable<std::expected<Connector, ConnectFailure>> connector_for_request() const;

  // Reports the upstream's verdict on the certificate a connection
  // presented. In identity mode with a serial, the store marks or clears its
  // rejection (when generation and serial are still current); a rejection
  // also drops the certificate's sessions, in either mode. Never fails.
  // marked_rejected is what the store said of the certificate when the
  // connection's snapshot was read, when known: a verdict it already records
  // would change nothing, and is not written (as if it had been written at
  // the snapshot, which a concurrent request may equally have followed).
  [[nodiscard]] boost::asio::awaitable<void> feedback(std::uint64_t generation, std::optional<std::string> serial,
                                                      bool rejected,
                                                      std::optional<bool> marked_rejected = std::nullopt) const;

  [[nodiscard]] bool identity_mode() const noexcept { return dynamic_ != nullptr; }

 private:
  struct DynamicIdentity;
  MtlsTransport(std::shared_ptr<const ClientConfig> config, std::shared_ptr<DynamicIdentity> dynamic) noexcept;

  // The configuration of a static-mode transport for these materials.
  [[nodiscard]] static std::expected<std::shared_ptr<const ClientConfig>, TransportError> build_config(
      const TlsMaterials& materials, bool tls13_only);
  // The cached configuration for this certificate, or a new one in its place.
  [[nodiscard]] static std::expected<std::shared_ptr<const ClientConfig>, ConnectFailure> config_for(
      DynamicIdentity& dynamic, const router_identity::store::Snapshot& snapshot);
  // Coroutine bodies on copies of the shared state, so that the transport
  // they were called on may go away while they run.
  [[nodiscard]] static boost::asio::awaitable<std::expected<Connector, ConnectFailure>> read_identity(
      std::shared_ptr<DynamicIdentity> dynamic);
  [[nodiscard]] static boost::asio::awaitable<void> report(std::shared_ptr<const ClientConfig> config,
                                                           std::shared_ptr<DynamicIdentity> dynamic,
                                                           std::uint64_t generation,
                                                           std::optional<std::string> serial, bool rejected,
                                                           std::optional<bool> marked_rejected);

  // In identity mode a configuration without a client certificate, never used to connect.
  std::shared_ptr<const ClientConfig> config_;
  std::shared_ptr<DynamicIdentity> dynamic_;
};

}  // namespace router_core::tls
