// Shared helpers of the transport and probe tests: a loopback TLS upstream
// that asks for a client certificate, answers as a test scripts it and
// records what it saw; client certificates for static mode; an identity
// store in a temporary directory; and a port nobody serves. Certificates
// all come from the sample authority of the identity tests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <openssl/ssl.h>

#include "router_identity/store.hpp"
#include "tarnwheel/secret.hpp"
#include "tarnwheel/testing/temp_dir.hpp"

namespace router_core::fixture {

// A certificate and key as static-mode materials take them.
struct ClientMaterial {
  std::string chain_pem;  // the leaf, then its chain
  tarnwheel::SecretBuffer key_pem;
  std::string serial;
};
[[nodiscard]] ClientMaterial issue_client();

// One scripted answer of the test upstream.
struct Answer {
  enum class Kind : std::uint8_t {
    Respond,     // status, headers and body
    Hang,        // read the request, then never answer
    Break,       // announce more body than is sent, then close
    Alert,       // refuse the next handshake's client certificate with the alert
    EarlyAlert,  // refuse the next handshake with the alert in place of the server's hello
  };
  Kind kind = Kind::Respond;
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::uint8_t alert = 0;

  [[nodiscard]] static Answer respond(unsigned status, std::vector<std::pair<std::string, std::string>> headers = {});
  // The alert comes from the verification of the client's certificate, as
  // a relay's verdict would: one of 40, 42, 44, 45, 48 or 80. That
  // handshake resumes no session, which would bring no certificate.
  [[nodiscard]] static Answer refuse(std::uint8_t alert);
  // The alert comes at once, before the client could send its certificate,
  // as anyone on the path could send it.
  [[nodiscard]] static Answer refuse_early(std::uint8_t alert);
};

// One connection as the upstream saw it.
struct Seen {
  bool handshake = false;  // completed
  bool session_reused = false;
  std::string tls_version;    // "TLSv1.2", "TLSv1.3"
  std::string server_name;    // sent by the client; empty when none
  std::string client_serial;  // lower-case hex without leading zeros, as stored
  std::string target;         // of the request, when one arrived
  std::vector<std::pair<std::string, std::string>> headers;
};

struct UpstreamOptions {
  boost::asio::ip::address address = boost::asio::ip::address_v4::loopback();
  int max_version = TLS1_3_VERSION;  // TLS1_2_VERSION: a server without TLS 1.3
  // The names the server certificate carries.
  std::vector<std::string_view> hosts = {"localhost", "127.0.0.1", "::1"};
  bool foreign_root = false;  // the server certificate chains to another authority
  // Refuse every client certificate as revoked: over TLS 1.3 the alert
  // reaches the client only after its side of the handshake is done.
  bool refuse_client_certificates = false;
};

// A TLS server on the io_context it is given, answering one request per
// connection with the next scripted answer (200 with an empty body when
// none is left). Connections still open when it is destroyed keep what
// they use alive until they end or the io_context goes.
class TestUpstream {
 public:
  explicit TestUpstream(boost::asio::io_context& io, UpstreamOptions options = {});
  TestUpstream(const TestUpstream&) = delete;
  TestUpstream& operator=(const TestUpstream&) = delete;
  ~TestUpstream();

  [[nodiscard]] boost::asio::ip::tcp::endpoint endpoint() const;
  // "https://127.0.0.1:PORT" or "https://[::1]:PORT", then path.
  [[nodiscard]] std::string url(std::string_view path = "") const;
  void script(std::vector<Answer> answers);
  [[nodiscard]] const std::vector<Seen>& seen() const noexcept;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// What the store keeps as last_error once the relay has refused the certificate.
inline constexpr std::string_view rejected_code =
    router_identity::code(router_identity::IdentityError::CertificateRejected);

// An identity store in a temporary directory, trusting the test authority.
class IdentityHome {
 public:
  IdentityHome();

  [[nodiscard]] const router_identity::store::IdentityStore& store() const { return *store_; }
  [[nodiscard]] router_identity::store::State state() const;
  [[nodiscard]] std::optional<std::string> last_error() const;
  void set_last_error(std::optional<std::string_view> code) const;

  // A login activated at `at` with a certificate valid from not_before to not_after.
  void login(std::int64_t not_before, std::int64_t not_after, std::int64_t at);
  // A renewal at now, inside the last seven days, to a certificate valid until not_after.
  void renew(std::int64_t now, std::int64_t not_after);
  // Replaces the document's bytes, bypassing the store's checks.
  void put_document(const router_identity::store::State& state) const;
  void put_bytes(std::string_view bytes) const;

 private:
  tarnwheel::testing::TempDir dir_{"router-core-test"};
  std::optional<router_identity::store::IdentityStore> store_;
};

// A port on the loopback address where a TCP connection is accepted by the
// kernel but never served: whether anything connected can be asked later.
class Listener {
 public:
  explicit Listener(boost::asio::io_context& io);
  [[nodiscard]] std::string url() const;
  [[nodiscard]] bool connected();

 private:
  boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace router_core::fixture
