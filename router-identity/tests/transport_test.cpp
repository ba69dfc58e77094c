/*
 * Checks how requests are sent, signed and answered, at three levels. The send step runs over a
 * fake backend that returns a fixed reply; the signed renewal and revocation requests are checked
 * against exact texts; and the HTTPS backend talks to real TLS servers on loopback. Those servers
 * run on their own threads, record each complete request and answer with raw bytes, so a test can
 * compare what the client got with what went over the wire. The certificates come from one shared
 * set, made on first use. Its web root must be in the process's trust variables before a backend
 * is created, which a global gtest environment sees to.
 */
#include "router_identity/transport.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>

#include "router_identity/crypto.hpp"
#include "tarnwheel/async.hpp"
#include "tarnwheel/build_settings.hpp"
#include "tarnwheel/openssl.hpp"
#include "tarnwheel/testing/run.hpp"
#include "tarnwheel/testing/temp_dir.hpp"

namespace router_identity::client {

namespace json = tarnwheel::json;
namespace openssl = tarnwheel::openssl;
using tarnwheel::SecretBuffer;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

using tarnwheel::async::as_value;
using tarnwheel::testing::run;

// ---- A small certificate authority, made fresh for every test run ----

void require(bool ok, const char* what) {
  // A throw also works in constructors and in helpers that return a value, where gtest's ASSERT
  // macros can't be used.
  if (!ok) throw std::runtime_error(what);
}

// The key is the private half of the certificate's public key, so a pair can serve as a TLS
// identity or sign further certificates through issue().
struct Issued {
  openssl::evp_pkey_ptr key;
  openssl::x509_ptr cert;
};

// The value is in OpenSSL's configuration syntax, such as "critical,CA:TRUE". The context supplies
// the issuer and subject certificates, which values like "hash" and "keyid:always" are computed
// from. X509_add_ext stores a copy, so the local extension is still freed here; position -1
// appends.
void add_extension(X509* cert, X509V3_CTX& ctx, int nid, const char* value) {
  openssl::x509_extension_ptr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  require(ext != nullptr && X509_add_ext(cert, ext.get(), -1) == 1, "extension");
}

// A null issuer makes a self-signed certificate: it names itself as issuer and is signed with its
// own new key. Otherwise the issuer's certificate gives the name and its key the signature, so the
// issuer must have been made with its private key still at hand.
Issued issue(const char* common_name, const Issued* issuer, bool ca, const char* san = nullptr,
             const char* extended_usage = nullptr) {
  // Counts up over the whole process, so two certificates from the same issuer don't share a
  // serial number.
  static std::atomic<long> serial{1};
  Issued out{openssl::evp_pkey_ptr(EVP_EC_gen("P-256")), openssl::x509_ptr(X509_new())};
  require(out.key && out.cert, "allocate");
  X509* x = out.cert.get();
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  // Offsets are in seconds from now: valid from one hour ago until one day ahead, so the start
  // does not sit right at the current time.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                             0);
  X509* issuer_cert = issuer != nullptr ? issuer->cert.get() : x;
  // When self-signed, issuer_cert is x itself, so this reads back the subject name set just above;
  // the subject has to be filled in first.
  X509_set_issuer_name(x, X509_get_subject_name(issuer_cert));
  X509_set_pubkey(x, out.key.get());
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer_cert, x, nullptr, nullptr, 0);
  add_extension(x, ctx, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add_extension(x, ctx, NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  // The identifier is a hash of the public key, so the key must already be set on the certificate.
  add_extension(x, ctx, NID_subject_key_identifier, "hash");
  // Copies the issuer's subject key identifier, which is there because certificates made by this
  // function get one. With "always", a missing identifier is an error instead of being left out.
  if (issuer != nullptr) add_extension(x, ctx, NID_authority_key_identifier, "keyid:always");
  if (san != nullptr) add_extension(x, ctx, NID_subject_alt_name, san);
  if (extended_usage != nullptr) add_extension(x, ctx, NID_ext_key_usage, extended_usage);
  // Signing comes last because the signature covers the names, key and extensions; a later change
  // would invalidate it. X509_sign returns the signature's size, hence the test for more than
  // zero.
  require(X509_sign(x, issuer != nullptr ? issuer->key.get() : out.key.get(), EVP_sha256()) > 0, "sign");
  return out;
}

// The pointer refers to the BIO's own buffer, so the text is copied out while the BIO is still
// alive.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string pem_of(const Issued& issued) {
  openssl::bio_ptr bio(BIO_new(BIO_s_mem()));
  require(PEM_write_bio_X509(bio.get(), issued.cert.get()) == 1, "certificate pem");
  return bio_text(bio.get());
}

// With no cipher given, the key is written as unencrypted PEM, so it can be loaded without a
// passphrase.
SecretBuffer key_pem_of(const Issued& issued) {
  openssl::bio_ptr bio(BIO_new(BIO_s_mem()));
  require(PEM_write_bio_PrivateKey(bio.get(), issued.key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1, "key pem");
  return SecretBuffer(bio_text(bio.get()));
}

// Both forms are needed: a client connecting to an address compares it with the IP entries, not
// with the DNS names.
constexpr const char* local_names = "DNS:localhost,IP:127.0.0.1";

// The system trust store of this test process holds web_root only; the relay
// and client authorities are known only where a test hands them over.
struct Pki {
  // Members are initialized in the order they are declared, so each authority has to stand above
  // the certificates it signs.
  Issued web_root = issue("test web root", nullptr, true);
  Issued web_leaf = issue("localhost", &web_root, false, local_names, "serverAuth");
  // Chains to the trusted web root but names another host, so only the host name check can refuse
  // it.
  Issued elsewhere_leaf = issue("elsewhere", &web_root, false, "DNS:elsewhere.example", "serverAuth");
  Issued relay_root = issue("test relay root", nullptr, true);
  Issued relay_leaf = issue("relay", &relay_root, false, local_names, "serverAuth");
  Issued client_root = issue("test client root", nullptr, true);
  // The test servers trust client_root alone. The device certificate therefore verifies there only
  // if the client sends this intermediate along with it.
  Issued client_intermediate = issue("test client intermediate", &client_root, true);
  Issued device = issue("device", &client_intermediate, false, nullptr, "clientAuth");

  // Fills in only the PEM fields. The chain holds the intermediate first and then the root,
  // following the order of signing upwards from the device.
  store::ActiveIdentity identity() const {
    store::ActiveIdentity active;
    active.key.private_key_pem = key_pem_of(device);
    active.certificate.certificate_pem = std::string_view(pem_of(device));
    active.certificate.chain_pem = std::string_view(pem_of(client_intermediate) + pem_of(client_root));
    return active;
  }
};

// Built once, on the first call, and then shared by the tests in this process. It is handed out as
// const, so tests that need a damaged identity change their own copy.
const Pki& pki() {
  static const Pki instance;
  return instance;
}

// SetUp runs before the first test, so the variables are in place before a backend loads the
// default trust store. The certificate directory is pointed at an empty one as well, or
// authorities installed on the machine could be trusted too.
class TrustEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const auto& dir = dir_.emplace("transport-test").path();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before anything can read it.
    std::ofstream(dir / "roots.pem") << pem_of(pki().web_root);
    std::filesystem::create_directories(dir / "certs");
    ::setenv("SSL_CERT_FILE", (dir / "roots.pem").c_str(), 1);
    ::setenv("SSL_CERT_DIR", (dir / "certs").c_str(), 1);
  }
  void TearDown() override { dir_.reset(); }

 private:
  // Stays empty until SetUp, so no directory is created during static initialization.
  std::optional<tarnwheel::testing::TempDir> dir_;
};

// The initializer does the work: it registers the environment before main starts the tests. gtest
// owns the object from then on and deletes it, so it must not be freed here.
const auto* const trust_environment = ::testing::AddGlobalTestEnvironment(new TrustEnvironment);

// ---- A loopback HTTPS server answering with raw bytes ----

struct Seen {
  std::string method;
  std::string target;
  // A list instead of a map, so a test can compare names, values and order in one step.
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  std::string client_name;  // empty when no client certificate was presented
  // Tells whether the client's chain led to client_root. The server lets a failed check pass, so a
  // non-empty client_name alone does not mean the certificate was good.
  bool client_verified = false;
};

// The raw answer to send, or nullopt to keep the connection silent.
using Responder = std::function<std::optional<std::string>(const Seen&)>;

// Content-Length is derived from the body. Each extra header must bring its own line ending, since
// the text is inserted as is: status 500, reason "Wrong" and an empty body give the status line,
// "Content-Length: 0" and a blank line.
std::string answer(int status, std::string_view reason, std::string_view body, std::string_view extra_headers = "") {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n" + std::string(extra_headers) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Accepting and serving happen on one thread that runs io_, while the test thread calls seen() and
// respond_with(). The mutex guards what both sides touch, seen_ and responder_.
class TestServer {
 public:
  TestServer(const Issued& leaf, int tls_version, Responder responder)
      : ctx_(ssl::context::tls_server), responder_(std::move(responder)) {
    SSL_CTX* ctx = ctx_.native_handle();
    // Setting the lowest and highest version to the same value leaves just one, so a test knows
    // which TLS version was used.
    require(SSL_CTX_set_min_proto_version(ctx, tls_version) == 1 && SSL_CTX_set_max_proto_version(ctx, tls_version) == 1,
            "version");
    require(SSL_CTX_use_certificate(ctx, leaf.cert.get()) == 1 && SSL_CTX_use_PrivateKey(ctx, leaf.key.get()) == 1,
            "server identity");
    // Ask every client for a certificate and record what it showed.
    require(X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), pki().client_root.cert.get()) == 1, "client root");
    // Returning 1 lets the handshake go on after a failed check, while the error stays in the
    // verify result that session reads later. Without SSL_VERIFY_FAIL_IF_NO_PEER_CERT, a client
    // that shows no certificate is let in too.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    acceptor_.open(tcp::v4());
    // Port 0 makes the system choose a free port, which port() reads back. Listening starts before
    // the constructor returns, so a client may connect right away.
    acceptor_.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
    acceptor_.listen();
    // Must come before the thread starts: run() returns as soon as io_ has no work, and this
    // coroutine is its first work.
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Stopping drops sessions that are still waiting, so a silent one does not hold up the test for
  // its full minute. The join must follow before the members are destroyed, because the thread
  // uses them.
  ~TestServer() {
    io_.stop();
    thread_.join();
  }

  [[nodiscard]] unsigned short port() const { return acceptor_.local_endpoint().port(); }
  // Returns a copy made under the lock, so a test can look through it while the server goes on
  // recording.
  [[nodiscard]] std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Takes effect from the next request recorded. A server constructed with nullptr needs this call
  // before its first request, since calling an empty std::function throws.
  void respond_with(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(as_value);
      if (ec) co_return;
      // Each connection gets its own coroutine, so one that is kept silent does not stop further
      // connections from being accepted.
      asio::co_spawn(io_, session(ssl::stream<tcp::socket>(std::move(socket), ctx_)), asio::detached);
    }
  }

  asio::awaitable<void> session(ssl::stream<tcp::socket> stream) {
    // A failed handshake ends the session before anything is recorded. Tests rely on this: an
    // empty seen() shows that no complete request arrived.
    if (auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, as_value); ec) co_return;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    if (auto [ec, n] = co_await http::async_read(stream, buffer, request, as_value); ec) co_return;

    Seen seen{std::string(request.method_string()), std::string(request.target()), {}, request.body(), {}, false};
    for (const auto& field : request) seen.fields.emplace_back(field.name_string(), field.value());
    SSL* ssl = stream.native_handle();
    // A get0 call only lends the certificate, so it is not freed here.
    if (X509* peer = SSL_get0_peer_certificate(ssl)) {
      std::array<char, 256> name{};
      X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name.data(), name.size());
      seen.client_name = name.data();
      seen.client_verified = SSL_get_verify_result(ssl) == X509_V_OK;
    }
    std::optional<std::string> reply;
    {
      // The request is recorded before the answer goes out, so once a client has its reply, seen()
      // includes that request. The responder runs under the lock and must not call seen() or
      // respond_with() on the same server: the mutex is not recursive.
      std::lock_guard lock(mutex_);
      seen_.push_back(seen);
      reply = responder_(seen);
    }
    if (!reply) {
      // Holds the connection open far longer than the limits under test, so it is the client that
      // has to give up.
      co_await tarnwheel::async::sleep_for(60s);
      co_return;
    }
    // The write result is ignored because a client may hang up early, for instance on an answer
    // that is over the size cap.
    co_await asio::async_write(stream, asio::buffer(*reply), as_value);
    // Closes the TLS stream properly, which also marks the end of an answer that has neither a
    // length nor chunks.
    co_await stream.async_shutdown(as_value);
  }

  // Declared before io_ and so destroyed after it. Destroying io_ also destroys the suspended
  // sessions, whose streams were built from this context.
  ssl::context ctx_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  mutable std::mutex mutex_;
  Responder responder_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

std::string origin(std::string_view host, unsigned short port) {
  return "https://" + std::string(host) + ":" + std::to_string(port);
}

// Only creation is expected to succeed here, even with a bad origin or bad relay roots. The tests
// for those pass such a configuration through this helper and look for the error in post().
std::shared_ptr<HttpsBackend> backend_for(HttpsConfig config) {
  auto backend = HttpsBackend::create(std::move(config));
  if (!backend) throw std::runtime_error("backend");
  return *backend;
}

// The enrollment service on "localhost" (a name) and the relay on 127.0.0.1
// (an address), so both ways of checking the server are used.
HttpsConfig config_for(unsigned short enroll_port, unsigned short relay_port) {
  // Tests pass port 1 for a side that has no server of its own.
  HttpsConfig config;
  config.origins = {origin("localhost", enroll_port), origin("127.0.0.1", relay_port)};
  config.relay_roots_pem = pem_of(pki().relay_root);
  return config;
}

// ---- The request step, over a fake backend ----

class FakeBackend final : public WireBackend {
 public:
  // The same reply is returned for each post(), whatever is sent; what was sent is kept in the
  // members for the test to read after run().
  explicit FakeBackend(std::expected<Reply, IdentityError> reply) : reply_(std::move(reply)) {}
  asio::awaitable<std::expected<Reply, IdentityError>> post(Endpoint endpoint, SecretBuffer body,
                                                             std::optional<store::ActiveIdentity> identity) override {
    endpoint_ = endpoint;
    body_ = std::string(body.view());
    identity_ = std::move(identity);
    co_return reply_;
  }
  std::expected<Reply, IdentityError> reply_;
  // Still empty if post() was never called.
  std::optional<Endpoint> endpoint_;
  std::string body_;
  std::optional<store::ActiveIdentity> identity_;
};

struct AnswerCase {
  std::uint16_t status;
  std::string_view body;
  std::optional<IdentityError> error;  // nullopt: the record is read
};

// A complete record, accepted with status 200 or 201. Tests look for its "t", 600 and "ABCD-EFGH"
// after parsing.
constexpr std::string_view started_text =
    R"({"version":"1","transaction":"t","verification_uri":"https://enroll/verify","short_code":"ABCD-EFGH",)"
    R"("expires_in":600,"interval":5,"spki_digest":"d"})";

// With 200 or 201 the body must be exactly the record: an extra or missing member gives
// CertificateInvalid, and an error code in it is not looked at. With another status the code
// decides, not the number: 302 with ENROLL_DENIED gives ReauthRequired, but 302 without a body
// gives ServiceUnavailable. Codes must match to the letter, as a top-level string; other members
// beside them are allowed. The size must equal the number of rows, or default rows with status 0
// that expect success are left at the end.
constexpr std::array<AnswerCase, 26> answer_cases{{
    {200, started_text, std::nullopt},
    {201, started_text, std::nullopt},
    {200, R"({"version":"1","transaction":"t","verification_uri":"u","short_code":"s","expires_in":600,)"
          R"("interval":5,"spki_digest":"d","message":"hi"})",
     IdentityError::CertificateInvalid},
    {200, R"({"version":"1","transaction":"t"})", IdentityError::CertificateInvalid},
    {201, "not json", IdentityError::CertificateInvalid},
    {200, R"({"code":"ENROLL_DENIED"})", IdentityError::CertificateInvalid},
    {204, "", IdentityError::ServiceUnavailable},
    {302, "", IdentityError::ServiceUnavailable},
    {302, R"({"code":"ENROLL_DENIED"})", IdentityError::ReauthRequired},
    {400, R"({"code":"ENROLL_DENIED"})", IdentityError::ReauthRequired},
    {400, R"({"code":"ENROLL_EXPIRED"})", IdentityError::ReauthRequired},
    {401, R"({"code":"CERT_REAUTH_REQUIRED"})", IdentityError::ReauthRequired},
    {403, R"({"code":"ORG_MEMBERSHIP_REQUIRED"})", IdentityError::ReauthRequired},
    {400, R"({"code":"ENROLL_CANCELLED"})", IdentityError::CertificateRejected},
    {403, R"({"code":"CLIENT_CERT_REJECTED"})", IdentityError::CertificateRejected},
    {429, R"({"interval":10,"code":"ENROLL_SLOW_DOWN","message":"later"})", IdentityError::Busy},
    {503, R"({"code":"ENROLL_CAPACITY_REACHED"})", IdentityError::Busy},
    {409, R"({"code":"CERT_OPERATION_CONFLICT"})", IdentityError::OperationConflict},
    {429, R"({"code":"enroll_slow_down"})", IdentityError::ServiceUnavailable},
    {429, R"({"code":"ENROLL_SLOW_DOWN "})", IdentityError::ServiceUnavailable},
    {400, R"({"code":"SOMETHING_ELSE"})", IdentityError::ServiceUnavailable},
    {400, R"({"message":"no code"})", IdentityError::ServiceUnavailable},
    {400, R"({"code":7})", IdentityError::ServiceUnavailable},
    {400, R"({"error":{"code":"ENROLL_DENIED"}})", IdentityError::ServiceUnavailable},
    {400, R"(["ENROLL_DENIED"])", IdentityError::ServiceUnavailable},
    {500, "<html>busy</html>", IdentityError::ServiceUnavailable},
}};

TEST(Send, ClassifiesEveryAnswer) {
  for (const auto& c : answer_cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + std::string(c.body));
    FakeBackend backend(Reply{c.status, SecretBuffer(c.body)});
    auto result = run(send<wire::NativeStarted>(backend, Endpoint::Start, wire::NativeStart{}));
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      // Comparing the code texts first gives a readable message on a mismatch; the next line
      // compares the values themselves.
      EXPECT_EQ(code(result.error()), code(*c.error));
      EXPECT_EQ(result.error(), *c.error);
    } else {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(result->transaction.view(), "t");
      EXPECT_EQ(result->expires_in, 600);
    }
  }
}

TEST(Send, PassesTheCompactRecordAndIdentityAndReturnsBackendErrorsUnchanged) {
  wire::NativeProof proof{"tx", "verifier"};
  FakeBackend backend(std::unexpected(IdentityError::ReauthRequired));
  auto identity = pki().identity();
  // The identity goes along even though Cancel is an enrollment endpoint: send passes it on
  // unfiltered, and the HTTPS backend is what leaves it out there.
  auto result = run(send<wire::NativeResult>(backend, Endpoint::Cancel, proof, identity));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), IdentityError::ReauthRequired);
  EXPECT_EQ(backend.endpoint_, Endpoint::Cancel);
  // The exact text fixes the member order and the absence of white space.
  EXPECT_EQ(backend.body_, R"({"transaction":"tx","verifier":"verifier"})");
  ASSERT_TRUE(backend.identity_.has_value());
  EXPECT_EQ(*backend.identity_, identity);
}

// ---- Signed requests ----

bool verifies(const Issued& key, std::string_view text, std::string_view signature) {
  // The signature is base64url text around a DER-encoded ECDSA signature, made over the SHA-256
  // digest of the text. Text that can't be decoded counts as a failed check. OpenSSL reports
  // errors as zero or negative values, so only 1 is a match.
  auto der = crypto::base64url_decode(signature);
  if (!der) return false;
  openssl::evp_md_ctx_ptr md(EVP_MD_CTX_new());
  return EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.key.get()) == 1 &&
         EVP_DigestVerify(md.get(), der->bytes(), der->size(), reinterpret_cast<const unsigned char*>(text.data()),
                          text.size()) == 1;
}

// The certificate itself plays no part: only its key signs, and the issuer and serial are fixed
// texts unrelated to it. The request text in csr_pem is not a real one, so these tests hold only
// while renewal_request passes it on without parsing it.
struct SignedFixture {
  Issued active_key = issue("active", nullptr, false);
  store::ActiveIdentity active;
  store::PendingRenewal renewal;
  SignedFixture() {
    active.key.private_key_pem = key_pem_of(active_key);
    active.certificate.issuer_id = "issuer-7";
    active.certificate.serial = "0a1b2c";
    renewal.operation_id = "3f1e2d4c-0000-4000-8000-000000000001";
    renewal.key.csr_pem = "-----BEGIN CERTIFICATE REQUEST-----\nnew\n-----END CERTIFICATE REQUEST-----\n";
    renewal.key.csr_digest = "c0ffee";
  }
};

TEST(SignedRequests, RenewalTextIsExactAndSignedByTheActiveKey) {
  // Taken from the build settings, so the expected texts follow whichever origins the build was
  // configured with.
  const std::string relay(tarnwheel::build::relay_url);
  const std::string enroll(tarnwheel::build::enroll_url);
  struct Case {
    RenewalMode mode;
    std::int64_t timestamp;
    std::string text;
  };
  // Each field ends with a newline, the last one included: purpose, mode, origin, path, version,
  // issuer, serial, operation, request digest, timestamp. Renew is bound to the relay's origin and
  // Recover to the enrollment service's. The last row shows that a negative timestamp is written
  // with its minus sign.
  const std::array<Case, 3> cases{{
      {RenewalMode::Renew, 1700000000,
       "tarnwheel-router-renew-v1\nrenew\n" + relay +
           "\n/enroll/renew\n1\nissuer-7\n0a1b2c\n3f1e2d4c-0000-4000-8000-000000000001\nc0ffee\n1700000000\n"},
      {RenewalMode::Recover, 1700000000,
       "tarnwheel-router-renew-v1\nrecover\n" + enroll +
           "\n/enroll/renew/recover\n1\nissuer-7\n0a1b2c\n3f1e2d4c-0000-4000-8000-000000000001\nc0ffee\n1700000000\n"},
      {RenewalMode::Recover, -5,
       "tarnwheel-router-renew-v1\nrecover\n" + enroll +
           "\n/enroll/renew/recover\n1\nissuer-7\n0a1b2c\n3f1e2d4c-0000-4000-8000-000000000001\nc0ffee\n-5\n"},
  }};
  SignedFixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(renewal_signing_text(c.mode, "issuer-7", "0a1b2c", f.renewal.operation_id, "c0ffee", c.timestamp),
              c.text);
    auto request = renewal_request(f.active, f.renewal, c.mode, c.timestamp);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->version.view(), "1");
    EXPECT_EQ(request->issuer_id.view(), "issuer-7");
    EXPECT_EQ(request->serial.view(), "0a1b2c");
    EXPECT_EQ(request->operation_id, f.renewal.operation_id);
    EXPECT_EQ(request->csr_pem, f.renewal.key.csr_pem);
    EXPECT_EQ(request->timestamp, c.timestamp);
    // Checked against the text written out above, not against the output of renewal_signing_text,
    // so a request signed over some other text is noticed.
    EXPECT_TRUE(verifies(f.active_key, c.text, request->signature));
  }
}

TEST(SignedRequests, RevocationTextIsExactAndSignedByTheRevokedKey) {
  SignedFixture f;
  // Shorter than the renewal text: it has no mode, operation or digest line. The different first
  // line keeps a signature for one purpose from matching the other.
  const std::string text = "tarnwheel-router-revoke-v1\n" + std::string(tarnwheel::build::enroll_url) +
                           "\n/enroll/device/revoke\n1\nissuer-7\n0a1b2c\n1700000123\n";
  EXPECT_EQ(revoke_signing_text("issuer-7", "0a1b2c", 1700000123), text);
  auto request = revoke_request(f.active, 1700000123);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->version.view(), "1");
  EXPECT_EQ(request->issuer_id.view(), "issuer-7");
  EXPECT_EQ(request->serial.view(), "0a1b2c");
  EXPECT_EQ(request->timestamp, 1700000123);
  EXPECT_TRUE(verifies(f.active_key, text, request->signature));
}

TEST(SignedRequests, RefuseUnusableKeysAndFieldsThatWouldAddLines) {
  SignedFixture broken_key;
  broken_key.active.key.private_key_pem = "not a key";
  EXPECT_EQ(renewal_request(broken_key.active, broken_key.renewal, RenewalMode::Renew, 1).error(),
            IdentityError::StateInvalid);
  EXPECT_EQ(revoke_request(broken_key.active, 1).error(), IdentityError::StateInvalid);

  SignedFixture two_line_serial;
  // The signed text has one field per line. This serial would put "1b" on a line of its own, where
  // the next field belongs, so the request has to be refused instead of signed.
  two_line_serial.active.certificate.serial = "0a\n1b";
  EXPECT_EQ(renewal_request(two_line_serial.active, two_line_serial.renewal, RenewalMode::Recover, 1).error(),
            IdentityError::StateInvalid);
  EXPECT_EQ(revoke_request(two_line_serial.active, 1).error(), IdentityError::StateInvalid);
}

// ---- The HTTPS backend against loopback servers ----

class OverTls : public ::testing::TestWithParam<int> {};

// Runs each OverTls test twice, with the parameter fixing the server's TLS version. The names are
// spelled out because gtest allows only letters, digits and underscores in them.
INSTANTIATE_TEST_SUITE_P(Versions, OverTls, ::testing::Values(TLS1_2_VERSION, TLS1_3_VERSION),
                         [](const auto& tls) { return tls.param == TLS1_2_VERSION ? "Tls12" : "Tls13"; });

TEST_P(OverTls, SendsExactlyOnePostWithThreeHeaders) {
  TestServer enroll(pki().web_leaf, GetParam(), [](const Seen&) { return answer(201, "Created", started_text); });
  auto backend = backend_for(config_for(enroll.port(), 1));
  wire::NativeStart start;
  start.csr_pem = "csr";
  start.device_id = "id";
  auto result = run(send<wire::NativeStarted>(*backend, Endpoint::Start, start));
  ASSERT_TRUE(result.has_value()) << code(result.error());
  EXPECT_EQ(result->short_code.view(), "ABCD-EFGH");

  const auto seen = enroll.seen();
  ASSERT_EQ(seen.size(), 1U);
  const std::string body(json::write(start).view());
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/enroll/native/start");
  EXPECT_EQ(seen[0].body, body);
  // The whole list is compared, so an added header such as User-Agent or a different order fails
  // the test. Host includes the port because it is not the default one.
  const std::vector<std::pair<std::string, std::string>> headers{
      {"Host", "localhost:" + std::to_string(enroll.port())},
      {"Content-Type", "application/json"},
      {"Content-Length", std::to_string(body.size())}};
  EXPECT_EQ(seen[0].fields, headers);
  // The server asks for a certificate in each handshake, so an empty name means the client chose
  // to send none.
  EXPECT_EQ(seen[0].client_name, "");
}

TEST_P(OverTls, RenewPresentsTheIdentityToTheRelayTrustedByTheAddedRoot) {
  // Answers 500 so that a renewal sent to the wrong origin would show in the status as well as in
  // this server's record.
  TestServer enroll(pki().web_leaf, GetParam(), [](const Seen&) { return answer(500, "Wrong", ""); });
  TestServer relay(pki().relay_leaf, GetParam(), [](const Seen&) { return answer(200, "OK", R"({"ok":1})"); });
  auto backend = backend_for(config_for(enroll.port(), relay.port()));
  // Calls post() directly, so the reply comes back unclassified and its body need not be a valid
  // record.
  auto reply = run(backend->post(Endpoint::Renew, SecretBuffer("{}"), pki().identity()));
  ASSERT_TRUE(reply.has_value()) << code(reply.error());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body.view(), R"({"ok":1})");

  const auto seen = relay.seen();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].target, "/enroll/renew");
  EXPECT_EQ(seen[0].fields[0], (std::pair<std::string, std::string>{"Host", origin("127.0.0.1", relay.port()).substr(8)}));
  EXPECT_EQ(seen[0].client_name, "device");
  EXPECT_TRUE(seen[0].client_verified) << "the intermediate must travel with the leaf";
  EXPECT_TRUE(enroll.seen().empty());
}

TEST(HttpsBackend, EnrollmentEndpointsGoToTheirPathsWithoutAClientCertificate) {
  TestServer enroll(pki().web_leaf, TLS1_3_VERSION, [](const Seen&) { return answer(200, "OK", "{}"); });
  auto backend = backend_for(config_for(enroll.port(), 1));
  constexpr std::array endpoints{Endpoint::Start, Endpoint::Poll, Endpoint::Cancel, Endpoint::Recover,
                                 Endpoint::Revoke};
  for (auto endpoint : endpoints) {
    SCOPED_TRACE(std::string(path(endpoint)));
    // An identity handed to an enrollment endpoint is not presented.
    auto reply = run(backend->post(endpoint, SecretBuffer("{}"), pki().identity()));
    ASSERT_TRUE(reply.has_value()) << code(reply.error());
    const auto seen = enroll.seen();
    // The server records a request before answering it and the posts run one after another, so the
    // last entry belongs to this endpoint.
    EXPECT_EQ(seen.back().target, path(endpoint));
    EXPECT_EQ(seen.back().client_name, "");
  }
  EXPECT_EQ(enroll.seen().size(), endpoints.size());
}

TEST(HttpsBackend, AnswersOverTheWireAreClassifiedAndRedirectsNotFollowed) {
  TestServer enroll(pki().web_leaf, TLS1_3_VERSION, nullptr);
  auto backend = backend_for(config_for(enroll.port(), 1));
  // Points back at the same server, so a redirect that was followed would show up there as a
  // second request.
  const std::string elsewhere = "Location: " + origin("localhost", enroll.port()) + "/enroll/native/start\r\n";
  struct Case {
    std::string raw;
    std::optional<IdentityError> error;
  };
  // The 204 answer is written by hand because answer() would add a Content-Length, which HTTP does
  // not allow with that status.
  const std::array<Case, 5> cases{{
      {answer(200, "OK", started_text), std::nullopt},
      {answer(201, "Created", started_text), std::nullopt},
      {"HTTP/1.1 204 No Content\r\n\r\n", IdentityError::ServiceUnavailable},
      {answer(302, "Found", "", elsewhere), IdentityError::ServiceUnavailable},
      {answer(429, "Too Many Requests", R"({"code":"ENROLL_SLOW_DOWN"})"), IdentityError::Busy},
  }};
  // The server keeps the requests from earlier rows, so the expected total rises by one with each
  // row, from 1 to 5.
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.substr(0, c.raw.find('\r')));
    // The answer is copied into the lambda, which the server's thread calls later.
    enroll.respond_with([raw = c.raw](const Seen&) { return raw; });
    auto result = run(send<wire::NativeStarted>(*backend, Endpoint::Poll, wire::NativeProof{"t", "v"}));
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error);
    } else {
      EXPECT_TRUE(result.has_value());
    }
    EXPECT_EQ(enroll.seen().size(), ++sent) << "one request per exchange, no retry or redirect";
  }
}

TEST(HttpsBackend, AnswersAreCappedWhateverTheirFraming) {
  TestServer enroll(pki().web_leaf, TLS1_3_VERSION, nullptr);
  auto backend = backend_for(config_for(enroll.port(), 1));
  const auto chunked = [](std::size_t size) {
    // Two chunks, so the cap is checked across chunk boundaries.
    const std::size_t first = size / 2;
    const auto hex = [](std::size_t n) {
      std::array<char, 32> text{};
      std::snprintf(text.data(), text.size(), "%zx", n);
      return std::string(text.data());
    };
    // Chunk lengths are hexadecimal, and a zero-length chunk ends the body. A size of 5 gives a
    // chunk of 2 "x" and one of 3 "y". Neither half goes over the cap alone, so only a count
    // across both can notice the extra byte.
    return "HTTP/1.1 400 Bad Request\r\nTransfer-Encoding: chunked\r\n\r\n" + hex(first) + "\r\n" +
           std::string(first, 'x') + "\r\n" + hex(size - first) + "\r\n" + std::string(size - first, 'y') +
           "\r\n0\r\n\r\n";
  };
  const auto declared = [](std::size_t size) { return answer(400, "Bad Request", std::string(size, 'z')); };
  // Gives no length at all: the body ends when the session shuts the stream down after writing.
  const auto until_close = [](std::size_t size) {
    return "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n" + std::string(size, 'w');
  };
  struct Case {
    const char* framing;
    std::function<std::string(std::size_t)> make;
  };
  const std::array<Case, 3> framings{{{"declared", declared}, {"chunked", chunked}, {"until close", until_close}}};
  for (const auto& framing : framings) {
    // Tests both sides of the limit: exactly the cap must arrive whole, and a single byte more
    // must be refused.
    for (std::size_t size : {max_reply_bytes, max_reply_bytes + 1}) {
      SCOPED_TRACE(std::string(framing.framing) + " " + std::to_string(size));
      enroll.respond_with([raw = framing.make(size)](const Seen&) { return raw; });
      auto reply = run(backend->post(Endpoint::Start, SecretBuffer("{}"), std::nullopt));
      if (size <= max_reply_bytes) {
        ASSERT_TRUE(reply.has_value()) << code(reply.error());
        // post() hands back an error status as an ordinary reply; turning it into an IdentityError
        // is left to send.
        EXPECT_EQ(reply->status, 400);
        EXPECT_EQ(reply->body.size(), size);
      } else {
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error(), IdentityError::ServiceUnavailable);
      }
    }
  }
}

TEST(HttpsBackend, SilentPeersAreGivenUpAtTheirLimits) {
  // Accepts connections at the TCP level but never speaks TLS.
  asio::io_context io;
  // Nothing runs io or accepts here. The kernel completes connections from the listen queue, so
  // the client gets through and then waits for a handshake that doesn't come.
  tcp::acceptor mute(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  TestServer silent(pki().web_leaf, TLS1_3_VERSION, [](const Seen&) { return std::nullopt; });
  struct Case {
    const char* what;
    unsigned short port;
    std::chrono::milliseconds connect;
    std::chrono::milliseconds exchange;
  };
  // Each row makes one limit short and the other long. The first shows that the connect limit also
  // covers the TLS handshake; the second, that the exchange limit covers waiting for the answer.
  const std::array<Case, 2> cases{{
      {"no handshake", mute.local_endpoint().port(), 200ms, 20s},
      {"no answer", silent.port(), 5s, 300ms},
  }};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto config = config_for(c.port, 1);
    config.connect_timeout = c.connect;
    config.exchange_timeout = c.exchange;
    auto backend = backend_for(config);
    const auto began = std::chrono::steady_clock::now();
    auto reply = run(backend->post(Endpoint::Poll, SecretBuffer("{}"), std::nullopt));
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), IdentityError::ServiceUnavailable);
    // Four seconds is below both long limits, 5 s and 20 s, so an exchange ended by the wrong one
    // fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 4s) << "the shorter limit must end the exchange";
  }
}

// Callers race requests against their own limits (the deactivation flush,
// shutdown); the loser of such a race must end at once, not at its timeout.
TEST(HttpsBackend, CancellationEndsTheExchangeAtOnce) {
  asio::io_context io;
  tcp::acceptor mute(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  TestServer silent(pki().web_leaf, TLS1_3_VERSION, [](const Seen&) { return std::nullopt; });
  const std::array<std::pair<const char*, unsigned short>, 2> peers{
      {{"no handshake", mute.local_endpoint().port()}, {"no answer", silent.port()}}};
  for (const auto& [what, port] : peers) {
    SCOPED_TRACE(what);
    auto backend = backend_for(config_for(port, 1));
    auto raced = [&]() -> asio::awaitable<bool> {
      // The operator cancels the slower side and waits for it to finish, so a post() that ignored
      // cancellation would keep the race from ending. A post() that failed early would return
      // normally and win with index 0, which also fails the test.
      auto winner = co_await (backend->post(Endpoint::Poll, SecretBuffer("{}"), std::nullopt) ||
                              tarnwheel::async::sleep_for(200ms));
      co_return winner.index() == 1;
    };
    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(run(raced()));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  }
}

TEST(HttpsBackend, ServersAreAuthenticated) {
  TestServer relay(pki().relay_leaf, TLS1_3_VERSION, [](const Seen&) { return answer(200, "OK", "{}"); });
  TestServer elsewhere(pki().elsewhere_leaf, TLS1_3_VERSION, [](const Seen&) { return answer(200, "OK", "{}"); });
  struct Case {
    const char* what;
    Endpoint endpoint;
    HttpsConfig config;
  };
  // Puts the relay's server at the enrollment origin. Its certificate does name localhost, so the
  // only thing wrong is the root, which is missing from the system store.
  auto relay_as_enroll = config_for(relay.port(), relay.port());
  auto wrong_name = config_for(elsewhere.port(), 1);
  auto wrong_relay_root = config_for(1, relay.port());
  // The name fits and the relay is the right one, but its certificate does not chain to this root.
  wrong_relay_root.relay_roots_pem = pem_of(pki().client_root);
  const std::array<Case, 3> cases{{
      {"relay root is not a system root", Endpoint::Start, relay_as_enroll},
      {"certificate for another name", Endpoint::Start, wrong_name},
      {"relay signed by another root", Endpoint::Renew, wrong_relay_root},
  }};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The temporary backend lives until the end of the full expression, so it outlasts the run()
    // that uses it.
    auto reply = run(backend_for(c.config)->post(c.endpoint, SecretBuffer("{}"), pki().identity()));
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), IdentityError::ServiceUnavailable);
  }
  // The refusal has to come during the handshake, before the request body is sent.
  EXPECT_TRUE(relay.seen().empty());
  EXPECT_TRUE(elsewhere.seen().empty());
}

TEST(HttpsBackend, RenewRefusesMissingOrUnusableMaterialBeforeConnecting) {
  TestServer relay(pki().relay_leaf, TLS1_3_VERSION, [](const Seen&) { return answer(200, "OK", "{}"); });
  const std::string roots = pem_of(pki().relay_root);
  // Its key is perfectly usable but does not belong to the device certificate, so only a check
  // that the two match can refuse it.
  const Issued stranger = issue("stranger", nullptr, false);
  struct Case {
    const char* what;
    std::optional<store::ActiveIdentity> identity;
    std::string roots;
    IdentityError error;
  };
  // Starts from a working identity and changes one thing, so each row that uses it fails for that
  // reason alone.
  auto identity_with = [](auto change) {
    auto identity = pki().identity();
    change(identity);
    return identity;
  };
  // A missing identity calls for a new sign-in and gives ReauthRequired, while material that is
  // there but can't be used gives CertificateInvalid.
  const std::array<Case, 7> cases{{
      {"no identity", std::nullopt, roots, IdentityError::ReauthRequired},
      {"no roots", pki().identity(), "", IdentityError::CertificateInvalid},
      {"roots not PEM", pki().identity(), "garbage", IdentityError::CertificateInvalid},
      {"certificate not PEM",
       identity_with([](store::ActiveIdentity& i) { i.certificate.certificate_pem = "garbage"; }), roots,
       IdentityError::CertificateInvalid},
      {"damaged chain",
       identity_with([](store::ActiveIdentity& i) {
         // Has proper PEM markers but no certificate inside, so the error must come from parsing
         // the contents.
         i.certificate.chain_pem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
       }),
       roots, IdentityError::CertificateInvalid},
      {"key not PEM", identity_with([](store::ActiveIdentity& i) { i.key.private_key_pem = "garbage"; }), roots,
       IdentityError::CertificateInvalid},
      {"key of another certificate",
       identity_with([&](store::ActiveIdentity& i) { i.key.private_key_pem = key_pem_of(stranger); }), roots,
       IdentityError::CertificateInvalid},
  }};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto config = config_for(1, relay.port());
    config.relay_roots_pem = c.roots;
    auto reply = run(backend_for(config)->post(Endpoint::Renew, SecretBuffer("{}"), c.identity));
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), c.error);
  }
  // The relay was reachable and would have answered 200, so the errors above come from the
  // material and not from the network.
  EXPECT_TRUE(relay.seen().empty());
}

TEST(HttpsBackend, OnlyHttpsOriginsAreUsed) {
  TestServer enroll(pki().web_leaf, TLS1_3_VERSION, [](const Seen&) { return answer(200, "OK", "{}"); });
  const std::string port = std::to_string(enroll.port());
  // The first four carry the port of a running server that answers 200, so an origin read too
  // leniently would reach it and show up below. They differ from a valid one by the scheme, a
  // path, a user name and a missing scheme; the last has port 0.
  const std::array<std::string, 5> origins{
      "http://localhost:" + port, "https://localhost:" + port + "/base", "https://user@localhost:" + port,
      "localhost:" + port, "https://localhost:0"};
  for (const auto& bad : origins) {
    SCOPED_TRACE(bad);
    HttpsConfig config = config_for(1, 1);
    config.origins.enroll = bad;
    auto reply = run(backend_for(config)->post(Endpoint::Start, SecretBuffer("{}"), std::nullopt));
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), IdentityError::ServiceUnavailable);
  }
  EXPECT_TRUE(enroll.seen().empty());
}

TEST(HttpsBackend, ProductionBackendUsesTheCompiledOrigins) {
  const auto origins = compiled_origins();
  EXPECT_EQ(origins.enroll, tarnwheel::build::enroll_url);
  EXPECT_EQ(origins.relay, tarnwheel::build::relay_url);
  // Only creates the backend from the compiled relay root; no request is sent to the configured
  // services.
  EXPECT_TRUE(make_https_backend(tarnwheel::build::relay_root_ca_pem).has_value());
}

}  // namespace
}  // namespace router_identity::client
