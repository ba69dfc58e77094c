/*
 * Supplies the steps of a verified TLS client connection over Asio and OpenSSL. parse_origin turns
 * an https origin into a Target, which connect resolves and reaches over TCP under one deadline,
 * and which expect_peer then binds to the TLS session. make_context sets protocol limits, trust
 * anchors and an optional client certificate, and use_identity sets such a certificate on a single
 * session. expect_peer has to come before the handshake, because verifying the chain alone does
 * not check whom the certificate names.
 */
#include "tarnwheel/tls_client.hpp"

#include <memory>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "tarnwheel/async.hpp"
#include "tarnwheel/openssl_init.hpp"

namespace tarnwheel::tls_client {

namespace asio = boost::asio;
namespace beast = boost::beast;
using steady_clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;
using async::as_value;

namespace {

// Every failure goes through here, so no OpenSSL error outlives the call
// that caused it and surfaces later in an unrelated one.
[[nodiscard]] std::unexpected<Error> fail(Error e) noexcept {
  ERR_clear_error();
  return std::unexpected(e);
}

// Name servers may stall far past any limit and a running lookup cannot be
// interrupted, so the lookup is left behind at the deadline; its result then
// lands in state nobody reads.
asio::awaitable<std::optional<tcp::resolver::results_type>> resolve(const Target& target,
                                                                     steady_clock::time_point deadline) {
  // Owned jointly by the coroutine and the lookup's handler, so a handler that runs after the
  // coroutine has given up still finds live memory.
  struct Lookup {
    explicit Lookup(const asio::any_io_executor& executor) : resolver(executor), wake(executor) {}
    tcp::resolver resolver;
    asio::steady_timer wake;
    std::optional<tcp::resolver::results_type> results;
    bool done = false;
  };
  // The lookup's handler runs on this coroutine's executor, which runs one
  // handler at a time, so the two never overlap.
  auto lookup = std::make_shared<Lookup>(co_await asio::this_coro::executor);
  // One timer serves as both the time limit and the wake-up: it expires at the deadline, or the
  // handler cancels it sooner.
  lookup->wake.expires_at(deadline);
  // An address literal is only converted, with no name server asked. The port is numeric in both
  // cases, so no service name is looked up.
  const auto flags = target.is_address ? tcp::resolver::numeric_host | tcp::resolver::numeric_service
                                       : tcp::resolver::numeric_service;
  lookup->resolver.async_resolve(target.host, target.port, flags,
                                 [lookup](const beast::error_code& ec, tcp::resolver::results_type results) {
                                   lookup->done = true;
                                   if (!ec && !results.empty()) lookup->results = std::move(results);
                                   lookup->wake.cancel();
                                 });
  // Cancelling a timer ends only waits already begun, so a lookup that is already done must not
  // start one.
  if (!lookup->done) co_await lookup->wake.async_wait(as_value);
  if (!lookup->done) {
    lookup->resolver.cancel();
    co_return std::nullopt;
  }
  // Empty when the lookup itself failed, so the caller sees a failure and a timeout alike.
  co_return std::move(lookup->results);
}

}  // namespace

// Accepts only scheme, host and optional port; even a lone "/" after the host is a path and is
// refused. Host a.test with port 8443 gives port "8443" and authority "a.test:8443"; without a
// port they are "443" and "a.test".
std::optional<Target> parse_origin(std::string_view origin) {
  auto url = boost::urls::parse_absolute_uri(origin);
  if (!url) return std::nullopt;
  if (url->scheme_id() != boost::urls::scheme::https || url->has_userinfo() || !url->encoded_path().empty() ||
      url->has_query() || url->has_fragment()) {
    return std::nullopt;
  }
  Target target;
  switch (url->host_type()) {
    case boost::urls::host_type::name: break;
    case boost::urls::host_type::ipv4:
    // is_address later selects the numeric lookup in resolve and the IP check in expect_peer.
    case boost::urls::host_type::ipv6: target.is_address = true; break;
    case boost::urls::host_type::ipvfuture:
    case boost::urls::host_type::none: return std::nullopt;
  }
  target.host = url->host_address();
  // host_address decodes percent escapes, so "a%00b" would yield a NUL, and expect_peer, which
  // passes C strings, would check only "a".
  if (target.host.empty() || target.host.find('\0') != std::string::npos) return std::nullopt;
  if (url->has_port()) {
    // port_number is also 0 for an empty port, as in "a.test:", and for one above 65535, so these
    // are refused too.
    if (url->port_number() == 0) return std::nullopt;
    target.port = std::to_string(url->port_number());
  } else {
    target.port = "443";
  }
  target.authority = url->encoded_host_and_port();
  return target;
}

std::expected<openssl::ssl_ctx_ptr, Error> make_context(const ContextOptions& options) {
  // The machine's crypto policy applies to every context we make.
  if (!openssl::prepare_tls()) return fail(Error::Library);
  openssl::ssl_ctx_ptr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return fail(Error::Library);
  const int min_version = options.min_version == MinVersion::Tls13 ? TLS1_3_VERSION : TLS1_2_VERSION;
  // Set after creation, these bounds replace any protocol limits the configuration gave the
  // context.
  if (SSL_CTX_set_min_proto_version(ctx.get(), min_version) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1) {
    return fail(Error::Library);
  }
  // System anchors and the given ones add up. With neither, the store stays empty and no server
  // certificate verifies.
  if (options.system_anchors && SSL_CTX_set_default_verify_paths(ctx.get()) != 1) return fail(Error::Library);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  for (const auto& anchor : options.anchors) {
    if (!anchor) return fail(Error::InvalidMaterial);
    // The store takes its own reference, so the caller's anchors may be freed afterwards.
    if (X509_STORE_add_cert(store, anchor.get()) != 1) return fail(Error::Library);
  }
  // On a client this makes the handshake fail when the server's chain does not verify.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);

  if (const ClientIdentity* identity = options.identity) {
    // The chain starts with the client's own certificate, the one key belongs to; the issuers
    // follow.
    if (identity->chain.empty() || !identity->chain.front() || !identity->key) return fail(Error::InvalidMaterial);
    if (SSL_CTX_use_certificate(ctx.get(), identity->chain.front().get()) != 1) return fail(Error::InvalidMaterial);
    for (std::size_t i = 1; i < identity->chain.size(); ++i) {
      if (SSL_CTX_add1_chain_cert(ctx.get(), identity->chain[i].get()) != 1) return fail(Error::Library);
    }
    // The key comes after the certificate so that a mismatch is refused here. In the reverse order
    // OpenSSL would drop the mismatched key when the certificate is set.
    if (SSL_CTX_use_PrivateKey(ctx.get(), identity->key.get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) {
      return fail(Error::InvalidMaterial);
    }
  }
  return ctx;
}

// Same order and checks as in make_context, but only this session changes, so others made from the
// same context keep their identity. After an error the session may hold the certificate without
// its key.
std::expected<void, Error> use_identity(SSL& ssl, const ClientIdentity& identity) {
  if (identity.chain.empty() || !identity.chain.front() || !identity.key) return fail(Error::InvalidMaterial);
  if (SSL_use_certificate(&ssl, identity.chain.front().get()) != 1) return fail(Error::InvalidMaterial);
  for (std::size_t i = 1; i < identity.chain.size(); ++i) {
    if (SSL_add1_chain_cert(&ssl, identity.chain[i].get()) != 1) return fail(Error::Library);
  }
  if (SSL_use_PrivateKey(&ssl, identity.key.get()) != 1 || SSL_check_private_key(&ssl) != 1) {
    return fail(Error::InvalidMaterial);
  }
  return {};
}

asio::awaitable<std::expected<void, Error>> connect(beast::tcp_stream& stream, const Target& target,
                                                    steady_clock::time_point deadline) {
  auto addresses = co_await resolve(target, deadline);
  if (!addresses) co_return std::unexpected(Error::Unreachable);
  // The lookup and all connection attempts share this deadline. It stays set on the stream after
  // success, so later operations are bound by it until the caller sets another.
  stream.expires_at(deadline);
  if (auto [ec, endpoint] = co_await stream.async_connect(*addresses, as_value); ec) {
    co_return std::unexpected(Error::Unreachable);
  }
  co_return std::expected<void, Error>{};
}

bool expect_peer(SSL& ssl, const Target& target) {
  if (target.is_address) {
    // Server name indication carries host names only, so for an address just the certificate check
    // is set.
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(&ssl), target.host.c_str()) == 1;
  }
  // SSL_set_tlsext_host_name, without the C cast its macro hides: OpenSSL
  // copies the name and never writes to it.
  char* name = const_cast<char*>(target.host.c_str());
  // The first call tells the server which name is wanted, so it can choose its certificate; the
  // second makes verification demand that name.
  return SSL_ctrl(&ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, name) == 1 &&
         SSL_set1_host(&ssl, target.host.c_str()) == 1;
}

}  // namespace tarnwheel::tls_client
