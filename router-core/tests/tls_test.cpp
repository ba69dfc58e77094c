// Reading received TLS alerts, checked against handshakes that really fail:
// Asio TLS streams over Beast's in-memory stream pair, with a server that
// answers the ClientHello with one bare alert, and an OpenSSL server that
// refuses the client's certificate the way an upstream does, over TLS 1.2
// and TLS 1.3. Certificates come from the development authority.
#include "router_core/tls.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "devstack/ca.hpp"

namespace router_core::tls {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;
using TestStream = boost::beast::test::stream;

TEST(IsRejectionAlert, ExactlyTheNineCertificateAlerts) {
  constexpr std::array<int, 9> rejections = {42, 43, 44, 45, 46, 48, 49, 51, 116};
  for (int d = 0; d <= 255; ++d) {
    SCOPED_TRACE(d);
    const bool listed = std::find(rejections.begin(), rejections.end(), d) != rejections.end();
    EXPECT_EQ(is_rejection_alert(static_cast<std::uint8_t>(d)), listed);
  }
}

TEST(PeerCertificateRejected, OnlyOpenSslErrorsOfTheSslCategory) {
  // A received bad_certificate packed as OpenSSL packs it, but in other
  // categories: never a rejection.
  const int packed = static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_SSLV3_ALERT_BAD_CERTIFICATE));
  EXPECT_TRUE(peer_certificate_rejected(error_code(packed, asio::error::get_ssl_category())));
  EXPECT_FALSE(peer_certificate_rejected(error_code(packed, boost::system::system_category())));
  EXPECT_FALSE(peer_certificate_rejected(error_code(packed, boost::system::generic_category())));
  // The same reason from another OpenSSL library is not a TLS alert.
  EXPECT_FALSE(peer_certificate_rejected(error_code(static_cast<int>(ERR_PACK(ERR_LIB_X509, 0, SSL_R_SSLV3_ALERT_BAD_CERTIFICATE)),
                                                    asio::error::get_ssl_category())));
  // A system error carried in the SSL category.
  EXPECT_FALSE(peer_certificate_rejected(
      error_code(static_cast<int>(ERR_SYSTEM_FLAG | 1042u), asio::error::get_ssl_category())));
  EXPECT_FALSE(peer_certificate_rejected(asio::ssl::error::stream_truncated));
  EXPECT_FALSE(peer_certificate_rejected(asio::error::connection_reset));
  EXPECT_FALSE(peer_certificate_rejected(error_code{}));
}

// What the client saw: the handshake's error, or, after a completed
// handshake, the error of its first read.
struct ClientOutcome {
  bool finished = false;
  bool handshake_completed = false;
  error_code ec;
};

// The alert description the client received, if ec is one.
std::optional<int> received_alert(const error_code& ec) {
  if (ec.category() != asio::error::get_ssl_category()) return std::nullopt;
  const auto packed = static_cast<unsigned long>(static_cast<unsigned int>(ec.value()));
  if (ERR_GET_LIB(packed) != ERR_LIB_SSL) return std::nullopt;
  const int reason = ERR_GET_REASON(packed);
  if (reason < SSL_AD_REASON_OFFSET) return std::nullopt;
  return reason - SSL_AD_REASON_OFFSET;
}

void start_client(ssl::stream<TestStream&>& client, ClientOutcome& outcome, std::array<char, 1>& byte) {
  client.async_handshake(ssl::stream_base::client, [&](error_code ec) {
    if (ec) {
      outcome = {true, false, ec};
      return;
    }
    outcome.handshake_completed = true;
    client.async_read_some(asio::buffer(byte), [&](error_code read_ec, std::size_t) {
      outcome.finished = true;
      outcome.ec = read_ec;
    });
  });
}

void limit_versions(ssl::context& ctx, int min, int max) {
  ASSERT_EQ(SSL_CTX_set_min_proto_version(ctx.native_handle(), min), 1);
  ASSERT_EQ(SSL_CTX_set_max_proto_version(ctx.native_handle(), max), 1);
}

// A server that answers the ClientHello with one fatal alert record, as a
// server refusing at its first look would.
TEST(PeerCertificateRejected, ReadsEachAlertAnsweredToTheClientHello) {
  struct Case {
    std::uint8_t description;
    bool rejected;
  };
  constexpr Case cases[] = {
      {42, true}, {43, true}, {44, true}, {45, true},  {46, true},  {48, true},
      {49, true}, {51, true}, {116, true}, {40, false}, {70, false}, {80, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.description));
    asio::io_context ioc;
    TestStream client_end(ioc);
    TestStream server_end(ioc);
    client_end.connect(server_end);

    std::array<char, 4096> hello{};
    const std::array<unsigned char, 7> alert = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, c.description};
    server_end.async_read_some(asio::buffer(hello), [&](error_code ec, std::size_t) {
      ASSERT_FALSE(ec);
      asio::async_write(server_end, asio::buffer(alert), [&](error_code, std::size_t) { server_end.close(); });
    });

    ssl::context ctx(ssl::context::tls_client);
    ssl::stream<TestStream&> client(client_end, ctx);
    ClientOutcome outcome;
    std::array<char, 1> byte{};
    start_client(client, outcome, byte);
    ioc.run_for(std::chrono::seconds(10));

    ASSERT_TRUE(outcome.finished);
    EXPECT_FALSE(outcome.handshake_completed);
    EXPECT_EQ(received_alert(outcome.ec), c.description) << outcome.ec.message();
    EXPECT_EQ(peer_certificate_rejected(outcome.ec), c.rejected);
  }
}

// A server and a client certificate from the development authority.
class RefusingServer : public ::testing::TestWithParam<int> {
 protected:
  static void SetUpTestSuite() {
    const std::int64_t now = std::time(nullptr);
    auto authority = devstack::ca::Authority::create(now - 3600);
    ASSERT_TRUE(authority);
    devstack::ca::Identity identity{"1", "org-1", 1, "user-1", "d1c0f9a4-5b7e-4c1a-9f3e-2a6b8c0d4e21"};
    for (auto* leaf : {&server_, &client_}) {
      auto request = devstack::ca::make_device_request();
      ASSERT_TRUE(request);
      auto issued = authority->issue(request->csr_pem, identity, now - 60, now + 86'400);
      ASSERT_TRUE(issued);
      leaf->chain_pem = std::string(issued->certificate_pem.view()) + std::string(issued->chain_pem.view());
      leaf->key_pem = std::move(request->private_key_pem);
    }
  }
  static void TearDownTestSuite() {
    server_ = {};
    client_ = {};
  }

  struct Leaf {
    std::string chain_pem;
    tarnwheel::SecretBuffer key_pem;
  };

  static void present(ssl::context& ctx, const Leaf& leaf) {
    ctx.use_certificate_chain(asio::buffer(leaf.chain_pem));
    ctx.use_private_key(asio::buffer(leaf.key_pem.data(), leaf.key_pem.size()), ssl::context::pem);
  }

  // One handshake between a client at the parameter's version and a server
  // that asks for a client certificate and refuses it with verify_error.
  // The server allows server_max at most.
  static ClientOutcome exchange(int verify_error, bool client_presents, int server_max = TLS1_3_VERSION,
                                bool client_verifies = false) {
    asio::io_context ioc;
    TestStream client_end(ioc);
    TestStream server_end(ioc);
    client_end.connect(server_end);

    ssl::context server_ctx(ssl::context::tls_server);
    present(server_ctx, server_);
    limit_versions(server_ctx, TLS1_2_VERSION, server_max);
    server_ctx.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    server_ctx.set_verify_callback([verify_error](bool, ssl::verify_context& verify) {
      X509_STORE_CTX_set_error(verify.native_handle(), verify_error);
      return false;
    });
    ssl::stream<TestStream&> server(server_end, server_ctx);
    server.async_handshake(ssl::stream_base::server, [&](error_code) { server_end.close(); });

    ssl::context client_ctx(ssl::context::tls_client);
    if (client_presents) present(client_ctx, client_);
    limit_versions(client_ctx, GetParam(), GetParam());
    // The client's own check of the server is not the subject here, except
    // in the case that makes the client refuse the server.
    client_ctx.set_verify_mode(client_verifies ? ssl::verify_peer : ssl::verify_none);
    ssl::stream<TestStream&> client(client_end, client_ctx);
    ClientOutcome outcome;
    std::array<char, 1> byte{};
    start_client(client, outcome, byte);
    ioc.run_for(std::chrono::seconds(10));
    return outcome;
  }

  static bool tls13() { return GetParam() == TLS1_3_VERSION; }

  static inline Leaf server_;
  static inline Leaf client_;
};

TEST_P(RefusingServer, CertificateVerdictsAreRejections) {
  struct Case {
    const char* name;
    int verify_error;
    int alert;
    bool rejected;
  };
  constexpr Case cases[] = {
      {"rejected", X509_V_ERR_CERT_REJECTED, 42, true},
      {"wrong purpose", X509_V_ERR_INVALID_PURPOSE, 43, true},
      {"revoked", X509_V_ERR_CERT_REVOKED, 44, true},
      {"expired", X509_V_ERR_CERT_HAS_EXPIRED, 45, true},
      {"unknown issuer", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, 48, true},
      {"bad signature", X509_V_ERR_CERT_SIGNATURE_FAILURE, 51, true},
      {"application says no", X509_V_ERR_APPLICATION_VERIFICATION, 40, false},
      {"server out of memory", X509_V_ERR_OUT_OF_MEM, 80, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ClientOutcome outcome = exchange(c.verify_error, true);
    ASSERT_TRUE(outcome.finished);
    // In TLS 1.3 the client has finished its handshake before the server
    // reads its certificate, so the verdict arrives on the first read.
    EXPECT_EQ(outcome.handshake_completed, tls13());
    EXPECT_EQ(received_alert(outcome.ec), c.alert) << outcome.ec.message();
    EXPECT_EQ(peer_certificate_rejected(outcome.ec), c.rejected);
  }
}

TEST_P(RefusingServer, MissingCertificateIsARejectionOnlyWhereTls13CanSayIt) {
  const ClientOutcome outcome = exchange(X509_V_OK, false);
  ASSERT_TRUE(outcome.finished);
  // TLS 1.2 has no certificate_required and answers handshake_failure.
  EXPECT_EQ(received_alert(outcome.ec), tls13() ? 116 : 40) << outcome.ec.message();
  EXPECT_EQ(peer_certificate_rejected(outcome.ec), tls13());
}

TEST_P(RefusingServer, FailuresThatAreNotTheServersVerdict) {
  if (tls13()) {
    // A TLS 1.3-only client against a TLS 1.2 server: the server's
    // protocol_version is no verdict on the certificate.
    const ClientOutcome outcome = exchange(X509_V_ERR_CERT_REVOKED, true, TLS1_2_VERSION);
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(received_alert(outcome.ec), 70) << outcome.ec.message();
    EXPECT_FALSE(peer_certificate_rejected(outcome.ec));
  }
  // The client refuses the server's certificate (it trusts no root) and
  // sends the alert itself: nothing was received.
  const ClientOutcome outcome = exchange(X509_V_ERR_CERT_REVOKED, true, TLS1_3_VERSION, true);
  ASSERT_TRUE(outcome.finished);
  EXPECT_FALSE(outcome.handshake_completed);
  ASSERT_EQ(outcome.ec.category(), asio::error::get_ssl_category());
  EXPECT_EQ(ERR_GET_REASON(static_cast<unsigned int>(outcome.ec.value())), SSL_R_CERTIFICATE_VERIFY_FAILED)
      << outcome.ec.message();
  EXPECT_FALSE(peer_certificate_rejected(outcome.ec));
}

INSTANTIATE_TEST_SUITE_P(Versions, RefusingServer, ::testing::Values(TLS1_2_VERSION, TLS1_3_VERSION),
                         [](const ::testing::TestParamInfo<int>& param_info) {
                           return param_info.param == TLS1_3_VERSION ? std::string("Tls13") : std::string("Tls12");
                         });

}  // namespace
}  // namespace router_core::tls
