// The transport against real loopback TLS upstreams: which materials build,
// which protocol versions meet, what the identity store's state turns into
// before any connection is made, how the server certificate is checked,
// which alerts count as the upstream refusing the client certificate, when
// sessions are resumed, and that every resolved address is tried.
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "router_core/connect.hpp"
#include "router_core/tls.hpp"
#include "router_identity/crypto.hpp"
#include "tarnwheel/async.hpp"
#include "router_identity/testing/sample_identity.hpp"
#include "tarnwheel/testing/run.hpp"
#include "upstream_fixture.hpp"

namespace router_core::tls {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using connect::open_mtls_http1;
using connect::Resolver;
using connect::UpstreamConnection;
using fixture::Answer;
using router_identity::testing::authority;
using router_identity::testing::day;
using fixture::IdentityHome;
using fixture::issue_client;
using fixture::Listener;
using router_identity::testing::real_now;
using tarnwheel::testing::run;
using fixture::TestUpstream;
using fixture::UpstreamOptions;
using tarnwheel::async::as_value;

using fixture::rejected_code;

// One request on the connection and its whole answer, so that whatever the
// server sends after the handshake (TLS 1.3 tickets) has arrived. The status, or 0.
asio::awaitable<unsigned> get(UpstreamConnection& connection) {
  // The 11 is Beast's way of writing HTTP/1.1, a version that requires the Host field set below.
  http::request<http::empty_body> request(http::verb::get, "/", 11);
  request.set(http::field::host, "upstream");
  using Attempt = router_core::tls::TlsSocket::Attempt;
  // A serializer and a parser of our own: a try that would block resumes where it stopped.
  http::request_serializer<http::empty_body> serializer(request);
  // drive may run the callable more than once, so the callable holds no progress of its own and
  // reaches the serializer by reference. An error ends the coroutine with 0, which can't pass for
  // an answer because the callers compare the result with 200.
  if (auto ec = co_await connection.stream.drive(
          [&](Attempt& attempt, boost::system::error_code& failed) { http::write(attempt, serializer, failed); });
      ec)
    co_return 0;
  // The buffer keeps bytes that were received but not yet parsed, and the parser keeps the part of
  // the message already read. Both must live outside the callable, or a repeated try would lose
  // what an earlier one had taken off the stream.
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  if (auto ec = co_await connection.stream.drive(
          [&](Attempt& attempt, boost::system::error_code& failed) { http::read(attempt, buffer, parser, failed); });
      ec)
    co_return 0;
  co_return parser.get().result_int();
}

asio::awaitable<std::vector<tcp::endpoint>> answer_with(std::vector<tcp::endpoint> addresses,
                                                        std::shared_ptr<std::string> asked, std::string host,
                                                        std::string port) {
  *asked = host + " " + port;
  co_return addresses;
}

// Helpers for building a transport and opening connections through it. A transport that can't be
// built, or a URL that doesn't parse, is thrown as an exception, so a broken setup stops the test
// instead of looking like a ConnectFailure under test.
class Transport : public ::testing::Test {
 protected:
  [[nodiscard]] static MtlsTransport static_transport(const fixture::ClientMaterial& client,
                                                      bool tls13_only = false) {
    auto made = MtlsTransport::make(TlsMaterials::make(client.chain_pem, client.key_pem, authority().root_pem()),
                                    tls13_only);
    if (!made) throw std::runtime_error("no static transport");
    return std::move(*made);
  }

  // The certificate isn't fixed here: the tests log in, renew or damage the home after this call
  // and expect later requests through the same transport to notice.
  [[nodiscard]] static MtlsTransport identity_transport(const IdentityHome& home, bool tls13_only = false) {
    auto made = MtlsTransport::make(TlsMaterials::from_identity(home.store(), authority().root_pem()), tls13_only);
    if (!made) throw std::runtime_error("no identity transport");
    return std::move(*made);
  }

  // Blocks until the connection is open or has failed. The parsed URL is only a view into url,
  // which is fine because run returns before url goes away. parse_uri_reference also accepts
  // relative references, so a target such as "/relative/path" reaches the transport and is judged
  // there.
  std::expected<UpstreamConnection, ConnectFailure> open(const MtlsTransport& transport, const std::string& url,
                                                         Resolver resolve = connect::system_resolver()) {
    const auto parsed = boost::urls::parse_uri_reference(url);
    if (!parsed) throw std::runtime_error("not a URI: " + url);
    return run(io_, open_mtls_http1(transport, *parsed, std::move(resolve)));
  }

  // Opens, reads one answer and tells whether the session was resumed.
  bool resumed_on_next_connection(const MtlsTransport& transport, const TestUpstream& upstream) {
    auto opened = open(transport, upstream.url());
    // A failed open is recorded here because the false returned for it would satisfy a caller that
    // expects a full handshake.
    EXPECT_TRUE(opened);
    if (!opened) return false;
    const bool reused = SSL_session_reused(opened->stream.native_handle()) == 1;
    // The answer is read even though the result is already known: with TLS 1.3 the server's
    // tickets come after the handshake, and without them the next call would find no session to
    // resume.
    EXPECT_EQ(run(io_, get(*opened)), 200u);
    return reused;
  }

  // A member rather than a local of each test, so it outlives the upstreams, listeners and
  // connections that the test bodies create on it.
  asio::io_context io_;
};

TEST(Materials, WhatCannotBeUsedIsRefusedInBothModes) {
  // Nobody logs in to this home, yet the plain identity case must build: in identity mode only the
  // roots are needed up front, and a missing certificate shows up when a request asks for one.
  IdentityHome home;
  const auto client = issue_client();
  const auto other = issue_client();
  const std::string& roots = authority().root_pem();
  enum class Text : std::uint8_t { Good, Empty, Malformed, NoCertificate, OtherKey };
  // Turns a good PEM text into the variant a case asks for. NoCertificate and OtherKey return the
  // same text, a private key of another client: used as roots it is PEM without a certificate,
  // used as the key it is well formed but doesn't belong to the chain.
  const auto text = [&](Text which, std::string_view good) -> std::string {
    switch (which) {
      case Text::Good:
        return std::string(good);
      case Text::Empty:
        return {};
      case Text::Malformed:
        return std::string(good.substr(0, good.size() / 2));  // no end line
      case Text::NoCertificate:
        return std::string(other.key_pem.view());
      case Text::OtherKey:
        return std::string(other.key_pem.view());
    }
    // Reached only by a value outside the enumeration, since each named case returns above.
    return {};
  };
  struct Case {
    const char* name;
    bool identity;
    Text chain;
    Text key;
    Text roots;
    bool builds;
  };
  constexpr Case cases[] = {
      {"static", false, Text::Good, Text::Good, Text::Good, true},
      {"static without key", false, Text::Good, Text::Empty, Text::Good, false},
      {"static without chain", false, Text::Empty, Text::Good, Text::Good, false},
      {"static with the key of another certificate", false, Text::Good, Text::OtherKey, Text::Good, false},
      {"static with a malformed chain", false, Text::Malformed, Text::Good, Text::Good, false},
      {"static with a malformed key", false, Text::Good, Text::Malformed, Text::Good, false},
      {"static without roots", false, Text::Good, Text::Good, Text::Empty, false},
      {"static with malformed roots", false, Text::Good, Text::Good, Text::Malformed, false},
      {"static with roots that hold no certificate", false, Text::Good, Text::Good, Text::NoCertificate, false},
      {"identity", true, Text::Empty, Text::Empty, Text::Good, true},
      {"identity without roots", true, Text::Empty, Text::Empty, Text::Empty, false},
      {"identity with malformed roots", true, Text::Empty, Text::Empty, Text::Malformed, false},
      {"identity with roots that hold no certificate", true, Text::Empty, Text::Empty, Text::NoCertificate, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string roots_pem = text(c.roots, roots);
    // Identity cases take only roots_pem from the table; their chain and key columns are not read.
    const auto materials =
        c.identity ? TlsMaterials::from_identity(home.store(), roots_pem)
                   : TlsMaterials::make(text(c.chain, client.chain_pem), text(c.key, client.key_pem.view()), roots_pem);
    const auto made = MtlsTransport::make(materials, false);
    EXPECT_EQ(made.has_value(), c.builds);
    if (made) {
      EXPECT_EQ(made->identity_mode(), c.identity);
    }
  }
}

// Static mode, every pairing of client and server versions; a second
// connection resumes the first one's session.
TEST_F(Transport, VersionsMeetOrTheHandshakeFails) {
  struct Case {
    bool tls13_only;
    int server_max;
    std::string_view version;  // empty: no handshake
  };
  // In the third row the client accepts nothing below TLS 1.3 and the server nothing above TLS
  // 1.2, so they share no version and the handshake must fail. The first two rows show that a
  // client without the restriction takes the server's highest version.
  constexpr Case cases[] = {
      {false, TLS1_2_VERSION, "TLSv1.2"},
      {false, TLS1_3_VERSION, "TLSv1.3"},
      {true, TLS1_2_VERSION, ""},
      {true, TLS1_3_VERSION, "TLSv1.3"},
  };
  const auto client = issue_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "tls13_only " << c.tls13_only << ", server up to " << c.server_max);
    // The server's limit and the client's restriction are both fixed at construction, so each case
    // needs its own upstream and its own transport.
    TestUpstream upstream(io_, {.max_version = c.server_max});
    const auto transport = static_transport(client, c.tls13_only);
    auto opened = open(transport, upstream.url());
    if (c.version.empty()) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), ConnectFailure::ConnectFailed);
      continue;
    }
    ASSERT_TRUE(opened);
    // A static transport has no stored identity, so the connection carries generation 0 and no
    // serial.
    EXPECT_EQ(opened->generation, 0u);
    EXPECT_FALSE(opened->serial);
    // SSL_get_version returns a C string; comparing it with a string_view compares the characters,
    // not the pointers.
    EXPECT_EQ(SSL_get_version(opened->stream.native_handle()), c.version);
    // A request's head and body go out without waiting on each other's acknowledgement.
    boost::asio::ip::tcp::no_delay nodelay;
    opened->stream.socket().get_option(nodelay);
    EXPECT_TRUE(nodelay.value());
    EXPECT_EQ(run(io_, get(*opened)), 200u);
    // The upstream's own record shows that the client certificate was really presented, which a
    // completed handshake alone would not prove.
    EXPECT_EQ(upstream.seen().back().client_serial, client.serial);
    opened = std::unexpected(ConnectFailure::ConnectFailed);  // dropped, as after every request
    // Asked twice on purpose: a resumed connection must in turn leave a session that the one after
    // it can resume.
    EXPECT_TRUE(resumed_on_next_connection(transport, upstream));
    EXPECT_TRUE(resumed_on_next_connection(transport, upstream));
  }
}

TEST_F(Transport, CertificateTroubleIsToldBeforeAnyConnection) {
  const std::int64_t now = real_now();
  enum class Setup : std::uint8_t { NoIdentity, LoggedOut, Expired, KeyMismatch, Damaged };
  struct Case {
    const char* name;
    Setup setup;
    ConnectFailure want;
  };
  // The four outcomes must stay distinct. No login and a logout both mean that a certificate is
  // required, while an expired certificate, a key that doesn't fit and an unreadable store each
  // have their own failure.
  constexpr Case cases[] = {
      {"no identity", Setup::NoIdentity, ConnectFailure::CertRequired},
      {"logged out", Setup::LoggedOut, ConnectFailure::CertRequired},
      {"expired", Setup::Expired, ConnectFailure::CertExpired},
      {"key does not match the certificate", Setup::KeyMismatch, ConnectFailure::CertRejected},
      {"damaged document", Setup::Damaged, ConnectFailure::CertServiceUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IdentityHome home;
    switch (c.setup) {
      case Setup::NoIdentity:
        break;
      case Setup::LoggedOut:
        home.login(now - 60, now + 20 * day, now);
        ASSERT_TRUE(home.store().disable_local());
        break;
      case Setup::Expired:
        // The certificate ran from two days ago to one day ago. The third time lies 60 seconds
        // after its start, inside that span, so the stored identity is complete and only its age
        // is wrong.
        home.login(now - 2 * day, now - day, now - 2 * day + 60);
        break;
      // Only the key is replaced in an otherwise current document, so the failure has to come from
      // comparing the key with the certificate. The braces are needed because a later case label
      // may not jump over the initialization of state.
      case Setup::KeyMismatch: {
        home.login(now - 60, now + 20 * day, now);
        auto state = home.state();
        state.active->key = *router_identity::crypto::DeviceKey::generate();
        home.put_document(state);
        break;
      }
      case Setup::Damaged:
        // A lone opening brace is no complete document. It must be reported as a store that can't
        // be read, not as an absent identity, which would give CertRequired.
        home.put_bytes("{");
        break;
    }
    const auto transport = identity_transport(home);
    // The target is a live listener, so a transport that tried the network first would be noticed
    // by connected() below.
    Listener listener(io_);
    const auto opened = open(transport, listener.url());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.want);
    EXPECT_FALSE(listener.connected());
  }
}

// A transport without an identity fails every usable target with
// CertRequired before any network activity, so what fails otherwise is the target.
TEST_F(Transport, TargetsWithoutAUsableHostOrPort) {
  struct Case {
    std::string_view uri;
    bool usable;
  };
  // Each text is a valid URI reference, or open would throw before the transport saw it. Port
  // 65536 is one more than 16 bits hold, and the long label has 64 letters where DNS allows 63.
  // "re%6Cay" would decode to "relay" but is refused as written. An empty port after the colon is
  // accepted, as are an underscore and a user part.
  constexpr Case cases[] = {
      {"https://relay.example/base?x=1", true},
      {"https://Relay.Example:8443", true},
      {"https://relay.example:", true},
      {"https://relay_1.example", true},
      {"https://[::1]:8443/", true},
      {"https://127.0.0.1", true},
      {"https://user@relay.example", true},
      {"/relative/path", false},
      {"mailto:someone@relay.example", false},
      {"https:///path", false},
      {"https://:443/", false},
      {"https://-relay.example", false},
      {"https://relay-.example", false},
      {"https://relay..example", false},
      {"https://relay.example./", false},
      {"https://re%6Cay.example", false},
      {"https://relay!.example", false},
      {"https://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.example", false},  // 64
      {"https://[v1.fe]/", false},
      {"https://relay.example:0", false},
      {"https://relay.example:65536", false},
  };
  IdentityHome home;
  const auto transport = identity_transport(home);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    const auto opened = open(transport, std::string(c.uri));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.usable ? ConnectFailure::CertRequired : ConnectFailure::InvalidTarget);
  }
}

TEST_F(Transport, ServerCertificateMustNameTheHostAndChainToTheRoots) {
  struct Case {
    const char* name;
    bool v6;
    std::vector<std::string_view> names;
    bool foreign_root;
    std::string_view host;
    bool connects;
    std::string_view server_name;  // what the client sent
  };
  const std::vector<Case> cases = {
      {"IPv4 address", false, {"127.0.0.1"}, false, "127.0.0.1", true, ""},
      {"IPv4 address only as a DNS name", false, {"localhost"}, false, "127.0.0.1", false, ""},
      {"DNS name", false, {"localhost"}, false, "localhost", true, "localhost"},
      {"DNS name missing", false, {"127.0.0.1"}, false, "localhost", false, ""},
      {"IPv6 address", true, {"::1"}, false, "[::1]", true, ""},
      {"IPv6 address missing", true, {"127.0.0.1", "localhost"}, false, "[::1]", false, ""},
      {"another authority", false, {"127.0.0.1"}, true, "127.0.0.1", false, ""},
  };
  const auto client = issue_client();
  const auto transport = static_transport(client);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpstreamOptions options;
    if (c.v6) options.address = asio::ip::address_v6::loopback();
    options.hosts = c.names;
    options.foreign_root = c.foreign_root;
    TestUpstream upstream(io_, options);
    // The URL is put together here because the host's spelling is what the case tests, including
    // the brackets around an IPv6 address.
    auto opened = open(transport, "https://" + std::string(c.host) + ":" +
                                      std::to_string(upstream.endpoint().port()) + "/");
    if (!c.connects) {
      ASSERT_FALSE(opened);
      // Trouble with the server's certificate is a plain ConnectFailed; the certificate failures
      // are kept for the client's own.
      EXPECT_EQ(opened.error(), ConnectFailure::ConnectFailed);
      continue;
    }
    ASSERT_TRUE(opened);
    EXPECT_EQ(run(io_, get(*opened)), 200u);
    EXPECT_EQ(upstream.seen().back().server_name, c.server_name);
  }
}

// Only an alert that comes once the certificate went out can be the
// upstream's word on it: one in place of the server's hello may come from
// anyone on the path.
TEST_F(Transport, OnlyRejectionAlertsCountAsTheUpstreamRefusingTheCertificate) {
  struct Case {
    const char* name;
    bool identity;
    std::uint8_t alert;
    bool early;
    bool marked_before;
    ConnectFailure want;
    bool marked_after;  // identity mode only
  };
  // Alert 44 after the certificate gives CertRejected and leaves a mark in the store. Alert 40
  // gives ConnectFailed and changes nothing: an unmarked certificate stays unmarked and a marked
  // one stays marked. The early rows use alerts that would otherwise count as rejections, so only
  // their timing can explain the ConnectFailed.
  constexpr Case cases[] = {
      {"certificate_revoked", true, 44, false, false, ConnectFailure::CertRejected, true},
      {"bad_certificate", true, 42, false, false, ConnectFailure::CertRejected, true},
      {"unknown_ca", true, 48, false, false, ConnectFailure::CertRejected, true},
      {"certificate_expired", true, 45, false, false, ConnectFailure::CertRejected, true},
      {"handshake_failure", true, 40, false, false, ConnectFailure::ConnectFailed, false},
      {"handshake_failure after a rejection", true, 40, false, true, ConnectFailure::ConnectFailed, true},
      {"internal_error", true, 80, false, false, ConnectFailure::ConnectFailed, false},
      {"certificate_revoked in static mode", false, 44, false, false, ConnectFailure::ConnectFailed, false},
      {"bad_certificate before the certificate", true, 42, true, false, ConnectFailure::ConnectFailed, false},
      {"certificate_required before the certificate", true, 116, true, false, ConnectFailure::ConnectFailed, false},
      {"certificate_revoked before the certificate, marked", true, 44, true, true, ConnectFailure::ConnectFailed, true},
  };
  IdentityHome home;
  const std::int64_t now = real_now();
  home.login(now - 60, now + 20 * day, now);
  const auto identity = identity_transport(home);
  // The control for the static row: the same alert 44 must not become CertRejected when there is
  // no stored identity to mark.
  const auto fixed = static_transport(issue_client());
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    TestUpstream upstream(io_, UpstreamOptions{.max_version = version});
    for (const auto& c : cases) {
      // Over TLS 1.3 our side of the handshake is done before the upstream
      // reads the certificate: its verdict comes with the answer.
      if (version == TLS1_3_VERSION && !c.early) continue;
      SCOPED_TRACE(std::string(c.name) + (version == TLS1_2_VERSION ? " over TLS 1.2" : " over TLS 1.3"));
      // Written in both directions for each case, because all cases share one home and the
      // previous one may have left a mark.
      home.set_last_error(c.marked_before ? std::optional<std::string_view>(rejected_code) : std::nullopt);
      upstream.script({c.early ? Answer::refuse_early(c.alert) : Answer::refuse(c.alert)});
      const auto opened = open(c.identity ? identity : fixed, upstream.url());
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), c.want);
      if (c.identity) {
        EXPECT_EQ(home.last_error(), c.marked_after ? std::optional<std::string>(rejected_code) : std::nullopt);
      }
    }
  }
}

// An acceptance is written only when the store had marked the certificate
// when the connection read it; a mark set since then (another request's
// rejection, a renewal's failure) is cleared by the next request that reads it.
TEST_F(Transport, AnAcceptanceIsWrittenOnlyWhenTheReadStateMarkedTheCertificate) {
  IdentityHome home;
  const std::int64_t now = real_now();
  home.login(now - 60, now + 20 * day, now);
  const auto transport = identity_transport(home);
  const std::optional<std::string> marked(rejected_code);
  struct Step {
    const char* name;
    bool marked_when_read;
    bool marked_since;  // set after the read, before the verdict
    bool rejected;
    bool marked_after;
  };
  // Traced for the second step: the connector reads an unmarked certificate, the mark is set
  // afterwards, and the acceptance is reported with marked_rejected false. Nothing is written and
  // the mark stays. In the third step the same acceptance carries true, so the mark is cleared. A
  // rejection ends marked in either case.
  constexpr Step steps[] = {
      {"accepted, unmarked", false, false, false, false},
      {"accepted, marked since the read", false, true, false, true},
      {"accepted, marked when read", true, true, false, false},
      {"rejected, unmarked when read", false, false, true, true},
      {"rejected, marked when read", true, true, true, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    home.set_last_error(step.marked_when_read ? std::optional<std::string_view>(rejected_code) : std::nullopt);
    // This is the read the verdict is later tied to: generation and serial say which certificate
    // was used, and marked_rejected is a snapshot that feedback needs back unchanged.
    const auto connector = run(io_, transport.connector_for_request());
    ASSERT_TRUE(connector);
    EXPECT_EQ(connector->marked_rejected, step.marked_when_read);
    if (step.marked_since) home.set_last_error(rejected_code);
    run(io_, transport.feedback(connector->generation, connector->serial, step.rejected, connector->marked_rejected));
    EXPECT_EQ(home.last_error(), step.marked_after ? marked : std::nullopt);
  }
}

// Transport already derives from ::testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class Sessions : public Transport, public ::testing::WithParamInterface<int> {};

TEST_P(Sessions, ResumedOnlyWithTheCertificateTheyWereMadeWith) {
  IdentityHome home;
  const std::int64_t now = real_now();
  home.login(now - 60, now + 3 * day, now);
  TestUpstream upstream(io_, {.max_version = GetParam()});
  const auto transport = identity_transport(home);

  // This pair recurs below after each event. The first call tells whether the earlier sessions
  // were dropped, the second that sessions made since then are kept again.
  EXPECT_FALSE(resumed_on_next_connection(transport, upstream));
  EXPECT_TRUE(resumed_on_next_connection(transport, upstream));

  // Refused by the answer's header.
  const auto connector = run(io_, transport.connector_for_request());
  ASSERT_TRUE(connector);
  run(io_, transport.feedback(connector->generation, connector->serial, true));
  // A resumed handshake doesn't send the client certificate again, so after a refusal the old
  // sessions must go and the next connection has to present the certificate afresh.
  EXPECT_FALSE(resumed_on_next_connection(transport, upstream));
  EXPECT_TRUE(resumed_on_next_connection(transport, upstream));

  // Refused in the handshake, which only TLS 1.2 can do: over TLS 1.3 the
  // refusal comes after our side of it, as a verdict like the one above.
  if (GetParam() == TLS1_2_VERSION) {
    // Here the transport learns of the refusal inside open, and the sessions must be dropped
    // without the test calling feedback.
    upstream.script({Answer::refuse(44)});
    const auto refused = open(transport, upstream.url());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ConnectFailure::CertRejected);
    EXPECT_FALSE(resumed_on_next_connection(transport, upstream));
    EXPECT_TRUE(resumed_on_next_connection(transport, upstream));
  }

  // A verdict on another certificate leaves this one's sessions alone.
  run(io_, transport.feedback(connector->generation + 1, connector->serial, true));
  // The verdict named the right serial but a generation one too high, so a matching serial alone
  // must not be enough to drop sessions.
  EXPECT_TRUE(resumed_on_next_connection(transport, upstream));

  // A new certificate starts without sessions.
  home.renew(now, now + 5 * day);
  // The sessions from before the renewal stand for the old certificate, and resuming one would
  // keep presenting the client under it.
  EXPECT_FALSE(resumed_on_next_connection(transport, upstream));
  EXPECT_TRUE(resumed_on_next_connection(transport, upstream));
}

INSTANTIATE_TEST_SUITE_P(Versions, Sessions, ::testing::Values(TLS1_2_VERSION, TLS1_3_VERSION),
                         [](const ::testing::TestParamInfo<int>& version) {
                           // Names the instances after the protocol, so test output doesn't show
                           // the bare integer of the OpenSSL constant.
                           return version.param == TLS1_2_VERSION ? "Tls12" : "Tls13";
                         });

TEST_F(Transport, IdentityConfigurationIsBuiltOncePerCertificate) {
  IdentityHome home;
  const std::int64_t now = real_now();
  home.login(now - 60, now + 3 * day, now);
  const auto transport = identity_transport(home);
  TestUpstream upstream(io_);

  const auto first = run(io_, transport.connector_for_request());
  ASSERT_TRUE(first);
  // Kept for two uses: as the expected generation and serial now, and as the document to put back
  // after the mismatched key below.
  const auto stored = home.state();
  EXPECT_EQ(first->generation, stored.generation);
  EXPECT_EQ(first->serial, stored.active->certificate.serial.view());

  // Concurrent connections for one certificate share its configuration.
  const auto both = [](MtlsTransport t) -> asio::awaitable<std::tuple<std::expected<Connector, ConnectFailure>,
                                                                      std::expected<Connector, ConnectFailure>>> {
    using namespace asio::experimental::awaitable_operators;
    // The operator starts both requests and waits for both. Failures are returned as values rather
    // than thrown, so one failing would not cancel the other. The coroutine owns its copy of the
    // transport, and the checks below therefore also show that copies share one configuration.
    co_return co_await (t.connector_for_request() && t.connector_for_request());
  };
  const auto [one, two] = run(io_, both(transport));
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->config, first->config);
  EXPECT_EQ(two->config, first->config);

  auto opened = open(transport, upstream.url());
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->generation, first->generation);
  EXPECT_EQ(opened->serial, first->serial);
  EXPECT_EQ(run(io_, get(*opened)), 200u);
  EXPECT_EQ(upstream.seen().back().client_serial, *first->serial);

  // A certificate that cannot be used leaves the configuration in place.
  auto mismatched = stored;
  // The generation is left as it was and only the key changes, so a transport that looked at the
  // generation alone would wrongly hand out the configuration it already has.
  mismatched.active->key = *router_identity::crypto::DeviceKey::generate();
  home.put_document(mismatched);
  const auto refused = run(io_, transport.connector_for_request());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ConnectFailure::CertRejected);
  home.put_document(stored);
  const auto again = run(io_, transport.connector_for_request());
  ASSERT_TRUE(again);
  // Neither the refusal nor the rewritten document may cause a rebuild, since the certificate is
  // the one the first configuration was made for.
  EXPECT_EQ(again->config, first->config);

  // A renewal moves the generation: a new configuration with the new certificate.
  home.renew(now, now + 5 * day);
  const auto renewed = run(io_, transport.connector_for_request());
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed->config, first->config);
  EXPECT_EQ(renewed->generation, first->generation + 1);
  EXPECT_NE(renewed->serial, first->serial);
  opened = open(transport, upstream.url());
  ASSERT_TRUE(opened);
  EXPECT_EQ(run(io_, get(*opened)), 200u);
  EXPECT_EQ(upstream.seen().back().client_serial, *renewed->serial);
}

TEST_F(Transport, EveryResolvedAddressIsTriedInOrder) {
  TestUpstream upstream(io_);
  // Port 0 lets the system pick a free port. The acceptor is destroyed when the lambda returns, so
  // nothing listens on the endpoint any more and a connection to it is refused.
  const tcp::endpoint refusing = [&] {
    tcp::acceptor closed(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return closed.local_endpoint();
  }();
  struct Case {
    const char* name;
    std::string port;  // as written in the URI
    std::vector<tcp::endpoint> addresses;
    std::string asked;
    bool connects;
  };
  const std::string port = std::to_string(upstream.endpoint().port());
  // The endpoints carry their own ports, so without a port in the URI the resolver is asked for
  // 443 while the connection still goes to the upstream's real port. An empty list must end as
  // ConnectFailed, just like a list whose addresses all refuse.
  const std::vector<Case> cases = {
      {"the first refuses", ":" + port, {refusing, upstream.endpoint()}, "localhost " + port, true},
      {"no port written", "", {refusing, upstream.endpoint()}, "localhost 443", true},
      {"all refuse", ":" + port, {refusing, refusing}, "localhost " + port, false},
      {"no address", ":" + port, {}, "localhost " + port, false},
  };
  const auto client = issue_client();
  const auto transport = static_transport(client);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto asked = std::make_shared<std::string>();
    // The list is copied into the resolver, while asked is shared with the test, which reads it
    // once open has returned.
    const Resolver resolve = [addresses = c.addresses, asked](const std::string& host, const std::string& p) {
      return answer_with(addresses, asked, host, p);
    };
    auto opened = open(transport, "https://localhost" + c.port + "/x", resolve);
    // Checked before the outcome, because the resolver must have been asked the right question in
    // the failing cases too.
    EXPECT_EQ(*asked, c.asked);
    if (!c.connects) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), ConnectFailure::ConnectFailed);
      continue;
    }
    ASSERT_TRUE(opened);
    EXPECT_EQ(run(io_, get(*opened)), 200u);
    // The name sent to the server is the URI's host, whichever resolved address accepted the
    // connection.
    EXPECT_EQ(upstream.seen().back().server_name, "localhost");
  }
}

}  // namespace
}  // namespace router_core::tls
