// The client side of every TLS connection this program opens: where an https
// origin points, a client context built from explicit choices (lowest
// version, trust anchors, an optional client certificate), resolving and
// connecting within a deadline, and the check that the peer is the one the
// origin names. Certificates and keys come from tarnwheel/x509.hpp. Failures are small Error values; each caller
// turns them into its own kinds.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <openssl/ssl.h>

#include "tarnwheel/openssl.hpp"

namespace tarnwheel::tls_client {

enum class Error : std::uint8_t {
  InvalidMaterial,  // a certificate, key or anchor that does not read, is missing or does not fit
  Library,          // OpenSSL could not make or configure an object
  Unreachable,      // the name did not resolve or no address connected before the deadline
};

// Where a connection goes, taken from an https origin.
struct Target {
  std::string host;       // for resolving and certificate checks: no brackets
  std::string port;       // 443 unless the origin names one
  std::string authority;  // the Host header: as written in the origin
  bool is_address = false;
};

// "https://host[:port]" and nothing more: no user, path, query or fragment,
// and not port 0. nullopt for anything else.
[[nodiscard]] std::optional<Target> parse_origin(std::string_view origin);

enum class MinVersion : std::uint8_t { Tls12, Tls13 };

// A client certificate, whatever is sent after it, and its key.
struct ClientIdentity {
  std::vector<openssl::x509_ptr> chain;  // the leaf first
  openssl::evp_pkey_ptr key;
};

struct ContextOptions {
  MinVersion min_version = MinVersion::Tls12;  // the highest is always TLS 1.3
  // The system's trust store, so SSL_CERT_FILE and SSL_CERT_DIR apply.
  bool system_anchors = true;
  // Trusted beside the system's, or alone without them.
  std::span<const openssl::x509_ptr> anchors{};
  const ClientIdentity* identity = nullptr;  // none: no certificate is offered
};

// A context that verifies the server against the chosen anchors, under the
// system's OpenSSL configuration (openssl::prepare_tls() first; Library when
// that fails). The name or address to check is set per connection by
// expect_peer().
[[nodiscard]] std::expected<openssl::ssl_ctx_ptr, Error> make_context(const ContextOptions& options);

// Offers identity on this one connection, before its handshake. A context
// made without an identity then holds no key, so the connection's reference
// is the only one, and SSL_certs_clear drops it when the handshake is done.
[[nodiscard]] std::expected<void, Error> use_identity(SSL& ssl, const ClientIdentity& identity);

// Resolves target and connects stream to one of its addresses, all before
// deadline; the stream's expiry stays at deadline, so the handshake that
// follows is bounded by it too. A name server that stalls is left behind at
// the deadline. Call it on an executor that runs one handler at a time (a
// strand or a single-threaded loop): the lookup's completion and this
// coroutine share state.
[[nodiscard]] boost::asio::awaitable<std::expected<void, Error>> connect(boost::beast::tcp_stream& stream,
                                                                         const Target& target,
                                                                         std::chrono::steady_clock::time_point deadline);

// What the handshake on ssl must find: for a name, the name is sent (SNI)
// and must match the certificate; an address is never sent and must match
// one of the certificate's IP entries. False when OpenSSL refuses the setting.
[[nodiscard]] bool expect_peer(SSL& ssl, const Target& target);

}  // namespace tarnwheel::tls_client
