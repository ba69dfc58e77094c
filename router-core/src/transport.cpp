// The transport's materials, its per-certificate configurations and their
// session caches, and the identity store calls around each connection.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "router_core/tls.hpp"
#include "tarnwheel/async.hpp"
#include "tarnwheel/openssl.hpp"
#include "tarnwheel/tls_client.hpp"
#include "tarnwheel/x509.hpp"

namespace router_core::tls {

namespace asio = boost::asio;
namespace ossl = tarnwheel::openssl;
namespace tls_client = tarnwheel::tls_client;
using router_identity::IdentityError;
using router_identity::store::IdentityStore;
using router_identity::store::Snapshot;

namespace detail {

// The latest resumable session per peer. A drop moves the epoch on, so
// sessions that connections opened before it receive afterwards are not kept.
struct SessionStore {
  std::mutex mutex;
  std::uint64_t epoch = 0;
  std::map<std::string, ossl::ssl_session_ptr, std::less<>> by_peer;
};

}  // namespace detail

namespace {

using detail::SessionStore;

// What a connection's new sessions are filed under.
struct PeerTag {
  std::string peer;
  std::uint64_t epoch = 0;
};

// OpenSSL owns both through ex_data (Asio keeps the app data slots for its
// own callbacks): the store lives as long as its SSL_CTX, the tag as long as
// its SSL, so a session arriving late never meets a freed store.
void free_store(void* /*parent*/, void* ptr, CRYPTO_EX_DATA* /*ad*/, int /*idx*/, long /*argl*/, void* /*argp*/) {
  const std::unique_ptr<SessionStore> owned(static_cast<SessionStore*>(ptr));
}

void free_tag(void* /*parent*/, void* ptr, CRYPTO_EX_DATA* /*ad*/, int /*idx*/, long /*argl*/, void* /*argp*/) {
  const std::unique_ptr<PeerTag> owned(static_cast<PeerTag*>(ptr));
}

[[nodiscard]] int store_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &free_store);
  return index;
}

[[nodiscard]] int tag_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, &free_tag);
  return index;
}

// New sessions arrive during the handshake (TLS 1.2) or as tickets after it
// (TLS 1.3). The latest one per peer is kept and offered again until a newer
// one replaces it: reusing a ticket links connections to each other, but the
// client certificate links them anyway. Copies are kept and offered,
// because the library marks a connection's own session as not resumable
// when the connection is dropped without close_notify, which is how a
// one-request connection ends.
int keep_session(SSL* ssl, SSL_SESSION* session) {
  const auto* tag = static_cast<const PeerTag*>(SSL_get_ex_data(ssl, tag_index()));
  auto* store = static_cast<SessionStore*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), store_index()));
  if (tag == nullptr || store == nullptr || SSL_SESSION_is_resumable(session) != 1) return 0;
  ossl::ssl_session_ptr copy(SSL_SESSION_dup(session));
  if (!copy) {
    ERR_clear_error();
    return 0;
  }
  const std::lock_guard lock(store->mutex);
  if (tag->epoch == store->epoch) store->by_peer.insert_or_assign(tag->peer, std::move(copy));
  return 0;  // the library keeps its own reference
}

[[nodiscard]] std::unexpected<TransportError> invalid() noexcept {
  ERR_clear_error();
  return std::unexpected(TransportError::InvalidMaterials);
}

// Every certificate of pem, in order; nothing when there is none or any does not parse.
[[nodiscard]] std::optional<std::vector<ossl::x509_ptr>> read_certificates(std::string_view pem) {
  auto certificates = tarnwheel::x509::certificates(pem);
  if (!certificates || certificates->empty()) return std::nullopt;
  return certificates;
}

[[nodiscard]] constexpr ConnectFailure certificate_failure(IdentityError error) noexcept {
  switch (error) {
    case IdentityError::CertificateInvalid:
    case IdentityError::CertificateRejected:
      return ConnectFailure::CertRejected;
    case IdentityError::ReauthRequired:
      return ConnectFailure::CertExpired;
    case IdentityError::ServiceUnavailable:
    case IdentityError::StorageUnavailable:
    case IdentityError::StateInvalid:
    case IdentityError::Busy:
    case IdentityError::OperationConflict:
      return ConnectFailure::CertServiceUnavailable;
  }
  return ConnectFailure::CertServiceUnavailable;  // unreachable: every kind is listed above
}

[[nodiscard]] asio::awaitable<std::expected<Connector, ConnectFailure>> ready(Connector connector) {
  co_return connector;
}

[[nodiscard]] std::optional<std::int64_t> unix_now() noexcept {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

}  // namespace

// --- materials ---------------------------------------------------------------

TlsMaterials TlsMaterials::make(std::string_view cert_chain_pem, std::string_view key_pem,
                                std::string_view roots_pem) {
  TlsMaterials materials;
  materials.cert_chain_pem_.assign(cert_chain_pem);
  materials.key_pem_.assign(key_pem);
  materials.roots_pem_.assign(roots_pem);
  return materials;
}

TlsMaterials TlsMaterials::from_identity(IdentityStore store, std::string_view roots_pem) {
  TlsMaterials materials;
  materials.roots_pem_.assign(roots_pem);
  materials.identity_store_.emplace(std::move(store));
  return materials;
}

// --- one certificate's configuration -------------------------------------------

ClientConfig::ClientConfig(Token, asio::ssl::context context, SessionStore& sessions) noexcept
    : context_(std::move(context)), sessions_(sessions) {}

bool ClientConfig::prepare(SSL& ssl, std::string_view peer) const {
  auto tag = std::make_unique<PeerTag>(PeerTag{std::string(peer), 0});
  ossl::ssl_session_ptr offered;
  {
    const std::lock_guard lock(sessions_.mutex);
    tag->epoch = sessions_.epoch;
    if (const auto found = sessions_.by_peer.find(peer); found != sessions_.by_peer.end()) {
      offered.reset(SSL_SESSION_dup(found->second.get()));
    }
  }
  if (SSL_set_ex_data(&ssl, tag_index(), tag.get()) != 1) {
    ERR_clear_error();
    return false;
  }
  tag.release();  // the SSL owns it now
  // A session the library will not offer only costs a full handshake.
  if (offered && SSL_set_session(&ssl, offered.get()) != 1) ERR_clear_error();
  return true;
}

void ClientConfig::forget_sessions() const {
  const std::lock_guard lock(sessions_.mutex);
  ++sessions_.epoch;
  sessions_.by_peer.clear();
}

// --- the transport -------------------------------------------------------------

struct MtlsTransport::DynamicIdentity {
  DynamicIdentity(IdentityStore identity_store, std::string roots, bool only_tls13)
      : store(std::move(identity_store)), roots_pem(std::move(roots)), tls13_only(only_tls13) {}

  const IdentityStore store;
  const std::string roots_pem;
  const bool tls13_only;

  struct Entry {
    std::uint64_t generation = 0;
    std::string serial;
    std::shared_ptr<const ClientConfig> config;
  };
  std::mutex mutex;
  std::optional<Entry> cache;  // the certificate seen last
};

MtlsTransport::MtlsTransport(std::shared_ptr<const ClientConfig> config,
                             std::shared_ptr<DynamicIdentity> dynamic) noexcept
    : config_(std::move(config)), dynamic_(std::move(dynamic)) {}

std::expected<std::shared_ptr<const ClientConfig>, TransportError> MtlsTransport::build_config(
    const TlsMaterials& materials, bool tls13_only) {
  const bool identity_mode = materials.identity_store().has_value();
  if (!identity_mode && (materials.cert_chain_pem().empty() || materials.key_pem().empty())) return invalid();
  if (materials.roots_pem().empty()) return invalid();
  const auto anchors = read_certificates(materials.roots_pem());
  if (!anchors) return invalid();

  std::optional<tls_client::ClientIdentity> identity;
  if (!identity_mode) {
    auto chain = read_certificates(materials.cert_chain_pem());
    auto key = tarnwheel::x509::private_key(materials.key_pem());
    if (!chain || !key) return invalid();
    identity.emplace(tls_client::ClientIdentity{std::move(*chain), std::move(key)});
  }
  // Only the given anchors: the upstream is trusted for what it chains to,
  // not for what the machine happens to trust.
  auto ctx = tls_client::make_context({
      .min_version = tls13_only ? tls_client::MinVersion::Tls13 : tls_client::MinVersion::Tls12,
      .system_anchors = false,
      .anchors = *anchors,
      .identity = identity ? &*identity : nullptr,
  });
  if (!ctx) return invalid();

  auto sessions = std::make_unique<SessionStore>();
  if (SSL_CTX_set_ex_data(ctx->get(), store_index(), sessions.get()) != 1) return invalid();
  SessionStore& owned_by_ctx = *sessions.release();
  // Sessions are kept by us per certificate and peer, never in the
  // library's own cache, and never written anywhere.
  SSL_CTX_set_session_cache_mode(ctx->get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx->get(), &keep_session);

  return std::make_shared<const ClientConfig>(ClientConfig::Token{}, asio::ssl::context(ctx->release()),
                                              owned_by_ctx);
}

std::expected<MtlsTransport, TransportError> MtlsTransport::make(const TlsMaterials& materials, bool tls13_only) {
  auto config = build_config(materials, tls13_only);
  if (!config) return std::unexpected(config.error());
  std::shared_ptr<DynamicIdentity> dynamic;
  if (const auto& store = materials.identity_store()) {
    dynamic = std::make_shared<DynamicIdentity>(*store, materials.roots_pem(), tls13_only);
  }
  return MtlsTransport(std::move(*config), std::move(dynamic));
}

std::expected<std::shared_ptr<const ClientConfig>, ConnectFailure> MtlsTransport::config_for(
    DynamicIdentity& dynamic, const Snapshot& snapshot) {
  const auto& certificate = snapshot.active->certificate;
  // Held while building, so concurrent connections for a new certificate
  // build its configuration once.
  const std::lock_guard lock(dynamic.mutex);
  if (dynamic.cache && dynamic.cache->generation == snapshot.generation &&
      dynamic.cache->serial == certificate.serial.view()) {
    return dynamic.cache->config;
  }
  std::string chain(certificate.certificate_pem.view());
  chain.append(certificate.chain_pem.view());
  auto config = build_config(TlsMaterials::make(chain, snapshot.active->key.private_key_pem, dynamic.roots_pem),
                             dynamic.tls13_only);
  if (!config) return std::unexpected(ConnectFailure::CertRejected);
  dynamic.cache = DynamicIdentity::Entry{snapshot.generation, std::string(certificate.serial.view()), *config};
  return std::move(*config);
}

asio::awaitable<std::expected<Connector, ConnectFailure>> MtlsTransport::connector_for_request() const {
  if (!dynamic_) return ready(Connector{config_, 0, std::nullopt});
  return read_identity(dynamic_);
}

asio::awaitable<std::expected<Connector, ConnectFailure>> MtlsTransport::read_identity(
    std::shared_ptr<DynamicIdentity> dynamic) {
  const auto clock = unix_now();
  if (!clock) co_return std::unexpected(ConnectFailure::CertServiceUnavailable);
  // An unchanged file is answered here; only a changed one is read, under
  // the store's lock, on the blocking pool.
  auto snapshot = dynamic->store.unchanged_snapshot(*clock);
  if (!snapshot) {
    const auto read = [store = dynamic->store, now = *clock] { return store.snapshot(now); };
    auto read_now = co_await tarnwheel::async::on_blocking(tarnwheel::async::blocking_pool().get_executor(), read);
    if (!read_now) co_return std::unexpected(ConnectFailure::CertServiceUnavailable);
    snapshot = std::move(*read_now);
  }
  if (!*snapshot) co_return std::unexpected(certificate_failure(snapshot->error()));
  if (!**snapshot) co_return std::unexpected(ConnectFailure::CertRequired);
  const Snapshot& current = ***snapshot;
  auto config = config_for(*dynamic, current);
  if (!config) co_return std::unexpected(config.error());
  co_return Connector{std::move(*config), current.generation, std::string(current.active->certificate.serial.view()),
                      current.marked_rejected};
}

asio::awaitable<void> MtlsTransport::feedback(std::uint64_t generation, std::optional<std::string> serial,
                                              bool rejected, std::optional<bool> marked_rejected) const {
  return report(config_, dynamic_, generation, std::move(serial), rejected, marked_rejected);
}

asio::awaitable<void> MtlsTransport::report(std::shared_ptr<const ClientConfig> config,
                                            std::shared_ptr<DynamicIdentity> dynamic, std::uint64_t generation,
                                            std::optional<std::string> serial, bool rejected,
                                            std::optional<bool> marked_rejected) {
  if (rejected) {
    if (!dynamic) {
      config->forget_sessions();
    } else if (serial) {
      const std::lock_guard lock(dynamic->mutex);
      if (dynamic->cache && dynamic->cache->generation == generation && dynamic->cache->serial == *serial) {
        dynamic->cache->config->forget_sessions();
      }
    }
  }
  // A verdict the document in hand already records (the usual case: an
  // accepted certificate it did not mark) would change nothing, so it costs
  // no store transaction.
  if (!dynamic || !serial || (marked_rejected && rejected == *marked_rejected)) co_return;
  // Stale reports (another certificate by now) and store trouble are the
  // store's to refuse; the connection's outcome does not depend on them.
  const auto write = [store = dynamic->store, generation, serial = std::move(*serial), rejected] {
    return store.certificate_feedback(generation, serial, rejected);
  };
  (void)co_await tarnwheel::async::on_blocking(tarnwheel::async::blocking_pool().get_executor(), write);
}

}  // namespace router_core::tls
