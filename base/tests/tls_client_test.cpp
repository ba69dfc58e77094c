// The TLS client pieces on their own: origins as a table, and client
// contexts in real handshakes against an in-memory server, with
// certificates made here for each run.
#include "tarnwheel/tls_client.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "tarnwheel/x509.hpp"

namespace tarnwheel::tls_client {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Throws instead of using ASSERT macros, which work only in functions returning void, while many
// helpers here return a value. The test framework reports the exception as a failure.
void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// The private key that matches the public key in cert, so one object can both present its
// certificate and sign others.
struct Issued {
  openssl::evp_pkey_ptr key;
  openssl::x509_ptr cert;
};

// The value uses OpenSSL's configuration syntax, such as "critical,CA:TRUE". X509_add_ext stores a
// copy, so ext still frees its own object; -1 appends at the end.
void add_extension(X509& cert, X509V3_CTX& ctx, int nid, const char* value) {
  openssl::x509_extension_ptr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  require(ext != nullptr && X509_add_ext(&cert, ext.get(), -1) == 1, "extension");
}

// A root when issuer is null, otherwise a leaf for san signed by issuer.
Issued issue(const char* common_name, const Issued* issuer, const char* san = nullptr) {
  // Gives every certificate of this process its own serial number, so no two from one issuer share
  // one.
  static std::atomic<long> serial{1};
  Issued out{openssl::evp_pkey_ptr(EVP_EC_gen("P-256")), openssl::x509_ptr(X509_new())};
  require(out.key && out.cert, "allocate");
  X509& x = *out.cert;
  X509_set_version(&x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(&x), serial++);
  // Valid from one hour before now until 86400 seconds, one day, after it.
  X509_gmtime_adj(X509_getm_notBefore(&x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(&x), 86400);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(&x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // A root is its own signer. Its subject must already be set here, because the next line copies
  // the signer's subject into the issuer field.
  X509* signer = issuer != nullptr ? issuer->cert.get() : &x;
  X509_set_issuer_name(&x, X509_get_subject_name(signer));
  X509_set_pubkey(&x, out.key.get());
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, signer, &x, nullptr, nullptr, 0);
  add_extension(x, ctx, NID_basic_constraints, issuer == nullptr ? "critical,CA:TRUE" : "critical,CA:FALSE");
  if (san != nullptr) add_extension(x, ctx, NID_subject_alt_name, san);
  // Signing comes last because the signature covers everything set above; a later change would
  // make it invalid. On success the call returns the signature's size, hence the test for more
  // than 0.
  require(X509_sign(&x, issuer != nullptr ? issuer->key.get() : out.key.get(), EVP_sha256()) > 0, "sign");
  return out;
}

// BIO_get_mem_data points into the BIO's own buffer, which has no terminator, so the bytes are
// copied by length while the BIO is alive.
std::string bio_text(BIO& bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(&bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string pem_of(const X509& cert) {
  openssl::bio_ptr bio(BIO_new(BIO_s_mem()));
  require(PEM_write_bio_X509(bio.get(), &cert) == 1, "certificate pem");
  return bio_text(*bio);
}

// Without a cipher or passphrase the key is written as plain PKCS#8, a form x509::private_key
// reads.
std::string key_pem_of(const EVP_PKEY& key) {
  openssl::bio_ptr bio(BIO_new(BIO_s_mem()));
  require(PEM_write_bio_PrivateKey(bio.get(), &key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key pem");
  return bio_text(*bio);
}

// Shares the certificate rather than duplicating it. The extra reference belongs to the returned
// pointer; without it both owners would release the same one.
openssl::x509_ptr copy(const Issued& issued) {
  require(X509_up_ref(issued.cert.get()) == 1, "up ref");
  return openssl::x509_ptr(issued.cert.get());
}

// The roots must stay declared before the leaves, since members are initialised in this order and
// each leaf is signed by a root above it. The two server leaves carry the same names and differ in
// their root, so a test can turn on trust alone.
struct Pki {
  Issued own_root = issue("own root", nullptr);
  Issued system_root = issue("system root", nullptr);
  Issued own_leaf = issue("own leaf", &own_root, "DNS:localhost,IP:127.0.0.1");
  Issued system_leaf = issue("system leaf", &system_root, "DNS:localhost,IP:127.0.0.1");
  Issued client_leaf = issue("device", &own_root);
};

// Built once on first use and kept until the process ends, so the test tables can hold pointers
// into it.
const Pki& pki() {
  static const Pki instance;
  return instance;
}

// The system trust store of this process holds system_root only.
class TrustEnvironment : public ::testing::Environment {
 public:
  // Runs before the first test, so the variables are set before any context loads the system
  // store. Both are needed: the file replaces the machine's bundle, and the empty directory
  // replaces its certificate directory. The unnamed stream closes at the end of its statement, so
  // the file is complete when OpenSSL reads it.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tls_client_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "certs");
    std::ofstream(dir_ / "roots.pem") << pem_of(*pki().system_root.cert);
    ::setenv("SSL_CERT_FILE", (dir_ / "roots.pem").c_str(), 1);
    ::setenv("SSL_CERT_DIR", (dir_ / "certs").c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

 private:
  std::filesystem::path dir_;
};

// Registered while globals are initialised, before the tests start. The framework takes ownership
// of the object and deletes it.
const auto* const trust_environment = ::testing::AddGlobalTestEnvironment(new TrustEnvironment);

// What the server side of one in-memory handshake saw.
struct Seen {
  // True only when both ends finished. A handshake that fails with an error leaves all three
  // fields at their defaults.
  bool completed = false;
  std::string server_name;  // empty when none was sent
  bool client_certificate = false;
};

// One handshake between a client made from ctx, told to expect target, and
// a server presenting leaf with at most max_version, which asks for a
// client certificate and accepts any. Bounded by a fixed number of rounds.
// With on_connection, the client offers that identity on its connection alone.
Seen handshake(SSL_CTX& ctx, const Target& target, const Issued& leaf, int max_version = TLS1_3_VERSION,
               const ClientIdentity* on_connection = nullptr) {
  openssl::ssl_ctx_ptr server_ctx(SSL_CTX_new(TLS_server_method()));
  require(server_ctx && SSL_CTX_set_max_proto_version(server_ctx.get(), max_version) == 1 &&
              SSL_CTX_use_certificate(server_ctx.get(), leaf.cert.get()) == 1 &&
              SSL_CTX_use_PrivateKey(server_ctx.get(), leaf.key.get()) == 1,
          "server context");
  // SSL_VERIFY_PEER makes the server ask for a certificate, but without the flag that demands one
  // a client may send none. A missing certificate therefore shows up in Seen and not as a failed
  // handshake.
  SSL_CTX_set_verify(server_ctx.get(), SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
  openssl::ssl_ptr client(SSL_new(&ctx));
  openssl::ssl_ptr server(SSL_new(server_ctx.get()));
  BIO* client_end = nullptr;
  BIO* server_end = nullptr;
  // What is written to one end can be read from the other, so no socket is needed. Size 0 takes
  // the library's default buffer size.
  require(client && server && BIO_new_bio_pair(&client_end, 0, &server_end, 0) == 1, "pair");
  // Each SSL takes over its end of the pair and frees it, so neither end is released here.
  SSL_set_bio(client.get(), client_end, client_end);
  SSL_set_bio(server.get(), server_end, server_end);
  // The expected name and the identity belong to this one connection and must be in place before
  // its first handshake step.
  require(expect_peer(*client, target), "expect_peer");
  if (on_connection != nullptr) require(use_identity(*client, *on_connection).has_value(), "use_identity");
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(server.get());

  Seen seen;
  bool client_done = false;
  bool server_done = false;
  // Neither end blocks: one that lacks input returns and the other gets its turn. The client goes
  // first because it sends the first message.
  for (int round = 0; round < 50 && !(client_done && server_done); ++round) {
    for (auto [ssl, done] : {std::pair{client.get(), &client_done}, std::pair{server.get(), &server_done}}) {
      // The ends may finish in different rounds. In TLS 1.3 the client is done before the server
      // has read the client's last messages, so each has its own flag.
      if (*done) continue;
      const int rc = SSL_do_handshake(ssl);
      if (rc == 1) {
        *done = true;
        continue;
      }
      const int why = SSL_get_error(ssl, rc);
      // Anything but a wait for more data is a real failure, such as a refused certificate. The
      // error queue belongs to the thread and is emptied so that later tests, which expect it
      // empty, do not find this error.
      if (why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        return seen;
      }
    }
  }
  seen.completed = client_done && server_done;
  // The name is null when the client sent none, and server_name then stays empty. The get0 call
  // below only borrows the certificate, so there is nothing to free.
  if (const char* name = SSL_get_servername(server.get(), TLSEXT_NAMETYPE_host_name)) seen.server_name = name;
  seen.client_certificate = SSL_get0_peer_certificate(server.get()) != nullptr;
  return seen;
}

Target target_for(const char* origin) {
  auto target = parse_origin(origin);
  require(target.has_value(), "origin");
  return *target;
}

TEST(ParseOrigin, TakesHttpsOriginsOnly) {
  struct Case {
    const char* origin;
    const char* host;  // null: refused
    const char* port;
    const char* authority;
    bool is_address;
  };
  // The size must match the number of rows; with fewer rows the rest would be zeroed cases with a
  // null origin.
  constexpr std::array<Case, 14> cases{{
      {"https://relay.example", "relay.example", "443", "relay.example", false},
      {"https://relay.example:8443", "relay.example", "8443", "relay.example:8443", false},
      {"https://127.0.0.1:18444", "127.0.0.1", "18444", "127.0.0.1:18444", true},
      {"https://[::1]:443", "::1", "443", "[::1]:443", true},
      {"https://[::1]", "::1", "443", "[::1]", true},
      {"http://relay.example", nullptr, nullptr, nullptr, false},
      {"https://relay.example/", nullptr, nullptr, nullptr, false},
      {"https://relay.example/base", nullptr, nullptr, nullptr, false},
      {"https://user@relay.example", nullptr, nullptr, nullptr, false},
      {"https://relay.example?x=1", nullptr, nullptr, nullptr, false},
      {"https://relay.example#f", nullptr, nullptr, nullptr, false},
      {"https://relay.example:0", nullptr, nullptr, nullptr, false},
      {"https://", nullptr, nullptr, nullptr, false},
      {"relay.example:443", nullptr, nullptr, nullptr, false},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    const auto target = parse_origin(c.origin);
    if (c.host == nullptr) {
      EXPECT_FALSE(target.has_value());
      continue;
    }
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(target->host, c.host);
    EXPECT_EQ(target->port, c.port);
    EXPECT_EQ(target->authority, c.authority);
    EXPECT_EQ(target->is_address, c.is_address);
  }
}

TEST(MakeContext, TrustVersionsAndPeerChecks) {
  const std::array own_anchors{copy(pki().own_root)};
  // The certificate is shared with pki(), while the key goes through PEM and back to become an
  // object of its own. Options refer to this identity by pointer, so it must outlive the
  // make_context calls.
  ClientIdentity device;
  device.chain.push_back(copy(pki().client_leaf));
  device.key = x509::private_key(key_pem_of(*pki().client_leaf.key));
  // The server_name column is compared only in rows that complete. Port 1 in the origins is never
  // dialled, as the handshake runs in memory.
  struct Case {
    const char* what;
    ContextOptions options;
    const char* origin;
    const Issued* server;
    int server_max_version;
    bool completed;
    const char* server_name;
  };
  const std::vector<Case> cases{
      {"system store, name", {.system_anchors = true}, "https://localhost:1", &pki().system_leaf, TLS1_3_VERSION,
       true, "localhost"},
      {"system store does not hold our own root", {.system_anchors = true}, "https://localhost:1", &pki().own_leaf,
       TLS1_3_VERSION, false, ""},
      {"own anchors beside the system's", {.system_anchors = true, .anchors = own_anchors}, "https://localhost:1",
       &pki().own_leaf, TLS1_3_VERSION, true, "localhost"},
      {"own anchors alone", {.system_anchors = false, .anchors = own_anchors}, "https://localhost:1",
       &pki().own_leaf, TLS1_3_VERSION, true, "localhost"},
      {"own anchors alone refuse the system's root", {.system_anchors = false, .anchors = own_anchors},
       "https://localhost:1", &pki().system_leaf, TLS1_3_VERSION, false, ""},
      {"address: checked, never sent", {.system_anchors = false, .anchors = own_anchors}, "https://127.0.0.1:1",
       &pki().own_leaf, TLS1_3_VERSION, true, ""},
      {"another address", {.system_anchors = false, .anchors = own_anchors}, "https://127.0.0.2:1", &pki().own_leaf,
       TLS1_3_VERSION, false, ""},
      {"another name", {.system_anchors = false, .anchors = own_anchors}, "https://elsewhere.example:1",
       &pki().own_leaf, TLS1_3_VERSION, false, ""},
      {"TLS 1.2 server, 1.2 allowed", {.system_anchors = false, .anchors = own_anchors}, "https://localhost:1",
       &pki().own_leaf, TLS1_2_VERSION, true, "localhost"},
      {"TLS 1.2 server, 1.3 only",
       {.min_version = MinVersion::Tls13, .system_anchors = false, .anchors = own_anchors}, "https://localhost:1",
       &pki().own_leaf, TLS1_2_VERSION, false, ""},
      {"TLS 1.3 server, 1.3 only",
       {.min_version = MinVersion::Tls13, .system_anchors = false, .anchors = own_anchors}, "https://localhost:1",
       &pki().own_leaf, TLS1_3_VERSION, true, "localhost"},
  };
  for (const Case& c : cases) {
    // Each row runs twice because offering a client certificate must not change the verdict on the
    // server.
    for (const bool with_identity : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (with_identity ? ", with a client certificate" : ""));
      ContextOptions options = c.options;
      if (with_identity) options.identity = &device;
      auto ctx = make_context(options);
      ASSERT_TRUE(ctx.has_value());
      const Seen seen = handshake(**ctx, target_for(c.origin), *c.server, c.server_max_version);
      EXPECT_EQ(seen.completed, c.completed);
      if (!c.completed) continue;
      EXPECT_EQ(seen.server_name, c.server_name);
      EXPECT_EQ(seen.client_certificate, with_identity);
    }
  }
}

TEST(MakeContext, RefusesAClientIdentityThatDoesNotFit) {
  ClientIdentity empty;
  empty.key = x509::private_key(key_pem_of(*pki().client_leaf.key));
  // The certificate and the key are each valid but do not belong together. Both keys are P-256, so
  // comparing key types would not reveal the mismatch.
  ClientIdentity foreign_key;
  foreign_key.chain.push_back(copy(pki().client_leaf));
  foreign_key.key = x509::private_key(key_pem_of(*pki().own_leaf.key));
  for (const ClientIdentity* identity : {&empty, &foreign_key}) {
    const auto ctx = make_context({.identity = identity});
    ASSERT_FALSE(ctx.has_value());
    EXPECT_EQ(ctx.error(), Error::InvalidMaterial);
    // A refusal must leave the thread's error queue empty, because SSL_get_error consults that
    // queue and would blame a leftover error on a later, unrelated call.
    EXPECT_EQ(ERR_peek_error(), 0UL);
  }
}

TEST(UseIdentity, OffersTheIdentityOnOneConnectionOnly) {
  const std::array own_anchors{copy(pki().own_root)};
  ClientIdentity device;
  device.chain.push_back(copy(pki().client_leaf));
  device.key = x509::private_key(key_pem_of(*pki().client_leaf.key));
  auto ctx = make_context({.system_anchors = false, .anchors = own_anchors});
  ASSERT_TRUE(ctx.has_value());
  const Target target = target_for("https://localhost:1");

  const Seen with = handshake(**ctx, target, pki().own_leaf, TLS1_3_VERSION, &device);
  EXPECT_TRUE(with.completed);
  EXPECT_TRUE(with.client_certificate);
  // Uses the same context again without an identity. The order matters: only after a connection
  // that had one could it have carried over.
  const Seen after = handshake(**ctx, target, pki().own_leaf);
  EXPECT_TRUE(after.completed);
  EXPECT_FALSE(after.client_certificate) << "the identity stuck to the context";
}

TEST(UseIdentity, RefusesAClientIdentityThatDoesNotFit) {
  ClientIdentity empty;
  empty.key = x509::private_key(key_pem_of(*pki().client_leaf.key));
  ClientIdentity foreign_key;
  foreign_key.chain.push_back(copy(pki().client_leaf));
  foreign_key.key = x509::private_key(key_pem_of(*pki().own_leaf.key));
  // No anchors are needed, since no handshake runs; use_identity itself has to refuse.
  auto ctx = make_context({.system_anchors = false});
  ASSERT_TRUE(ctx.has_value());
  for (const ClientIdentity* identity : {&empty, &foreign_key}) {
    // A new connection for each identity, so the first refusal cannot influence the second.
    const openssl::ssl_ptr ssl(SSL_new(ctx->get()));
    ASSERT_TRUE(ssl);
    const auto used = use_identity(*ssl, *identity);
    ASSERT_FALSE(used.has_value());
    EXPECT_EQ(used.error(), Error::InvalidMaterial);
    EXPECT_EQ(ERR_peek_error(), 0UL);
  }
}

TEST(Connect, ReachesAListenerAndReportsARefusal) {
  asio::io_context io;
  // Port 0 lets the system pick a free port. Nothing calls accept: the system completes
  // connections to a listening socket by itself, which is enough for connect to succeed.
  tcp::acceptor listening(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  unsigned short closed_port = 0;
  {
    // Binds a port only to learn its number; leaving the block closes it, so a connection there is
    // refused.
    tcp::acceptor closed(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    closed_port = closed.local_endpoint().port();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const auto attempt = [&](unsigned short port) {
    boost::beast::tcp_stream stream(io);
    const auto target = target_for(("https://127.0.0.1:" + std::to_string(port)).c_str());
    auto done = asio::co_spawn(io, connect(stream, target, deadline), asio::use_future);
    // When run ends for lack of work the io_context stays stopped. Without restart the second
    // attempt's run would return at once, and done.get() would wait forever for a coroutine that
    // never ran.
    io.restart();
    io.run();
    return done.get();
  };
  EXPECT_TRUE(attempt(listening.local_endpoint().port()).has_value());
  const auto refused = attempt(closed_port);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), Error::Unreachable);
}

}  // namespace
}  // namespace tarnwheel::tls_client
