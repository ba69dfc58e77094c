// The probe against a loopback TLS upstream: the request it sends, how the
// answer is judged, what the identity store learns from it, and the time limit.
#include "router_core/probe.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "router_identity/testing/sample_identity.hpp"
#include "tarnwheel/testing/run.hpp"
#include "upstream_fixture.hpp"

namespace router_core::probe {
namespace {

namespace asio = boost::asio;
using fixture::Answer;
using router_identity::testing::authority;
using router_identity::testing::day;
using fixture::IdentityHome;
using fixture::Listener;
using router_identity::testing::real_now;
using tarnwheel::testing::run;
using tls::ConnectFailure;
using fixture::TestUpstream;
using fixture::UpstreamOptions;
using tls::MtlsTransport;
using tls::TlsMaterials;

using fixture::rejected_code;
using Headers = std::vector<std::pair<std::string, std::string>>;

[[nodiscard]] boost::urls::url url_of(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) throw std::runtime_error("not a URI");
  return boost::urls::url(*parsed);
}

// Each test gets its own logged-in identity home and its own io_context. A test upstream is built
// on the same io_, so the single run() inside probe() drives both ends of the connection and no
// second thread is needed.
class Probe : public ::testing::Test {
 protected:
  void SetUp() override {
    // The real clock is needed because certificate dates are compared with system time during a
    // handshake. Starting 60 seconds in the past leaves room for small clock differences.
    const std::int64_t now = real_now();
    home_.login(now - 60, now + 20 * day, now);
  }

  // Built afresh for every probe() from the store of this test, trusting the sample authority's
  // root. A failure throws, which ends the test at once instead of looking like an unreachable
  // upstream.
  [[nodiscard]] MtlsTransport transport() const {
    auto made = MtlsTransport::make(TlsMaterials::from_identity(home_.store(), authority().root_pem()), false);
    if (!made) throw std::runtime_error("no transport");
    return std::move(*made);
  }

  // The prober is a local that its coroutine may refer to, which works because run() returns only
  // once that coroutine has finished. The default of 30 seconds is far above what loopback needs,
  // so a timeout there means a hang.
  [[nodiscard]] ProbeResult probe(const std::string& url,
                                  std::chrono::steady_clock::duration timeout = std::chrono::seconds(30)) {
    const Prober prober(transport(), url_of(url), timeout);
    return run(io_, prober.probe());
  }

  asio::io_context io_;
  IdentityHome home_;
};

TEST_F(Probe, RequestIsAGetOfThePathWithOnlyTheHost) {
  struct Case {
    std::string_view upstream;
    std::string_view target;  // empty: no request
    std::string_view host;
  };
  // The last three are valid URIs that cannot be connected to: an empty host, a scheme without an
  // authority, and port 65536, one more than 16 bits can hold.
  constexpr Case cases[] = {
      {"https://relay.example/base?x=1", "/base?x=1", "relay.example"},
      {"https://relay.example:8443/base", "/base", "relay.example:8443"},
      {"https://relay.example:443", "/", "relay.example:443"},
      {"https://[::1]:8443", "/", "[::1]:8443"},
      {"https:///base", "", ""},
      {"mailto:someone@relay.example", "", ""},
      {"https://relay.example:65536/", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.upstream);
    const auto upstream = connect::Upstream::make(url_of(c.upstream), transport());
    if (c.target.empty()) {
      ASSERT_FALSE(upstream);
      EXPECT_EQ(upstream.error(), ConnectFailure::InvalidTarget);
      continue;
    }
    ASSERT_TRUE(upstream);
    const auto request = probe_request(*upstream);
    EXPECT_EQ(request.method(), boost::beast::http::verb::get);
    EXPECT_EQ(request.version(), 11u);
    EXPECT_EQ(request.target(), c.target);
    // Exactly one field, checked next to be Host, so a header added by default would fail here.
    ASSERT_EQ(std::distance(request.begin(), request.end()), 1);
    EXPECT_EQ(request.at(boost::beast::http::field::host), c.host);
  }
}

// Reachable means an answer below 500 that does not refuse the certificate;
// the verdict on the certificate reaches the store whatever the status.
TEST_F(Probe, AnswersAreJudgedAndTheVerdictReported) {
  struct Case {
    const char* name;
    Answer answer;
    bool marked_before;
    bool reachable;
    bool marked_after;
  };
  const auto with = [](unsigned status, Headers headers) { return Answer::respond(status, std::move(headers)); };
  // The statuses sit on both sides of the limit: 499 is reachable, 500 is not. The header's name
  // matches in any letter case but its value must be exactly "rejected", and only the first of
  // several values counts. In the broken body case the probe fails, yet the earlier mark is still
  // cleared.
  const std::vector<Case> cases = {
      {"200", with(200, {}), true, true, false},
      {"404", with(404, {}), false, true, false},
      {"401", with(401, {}), false, true, false},
      {"403", with(403, {}), false, true, false},
      {"499 with a body", [] {
         auto a = Answer::respond(499);
         a.body = std::string(100000, 'x');
         return a;
       }(), false, true, false},
      {"500", with(500, {}), false, false, false},
      {"503 clears an earlier rejection", with(503, {}), true, false, false},
      {"200 refusing the certificate", with(200, {{"X-Tarnwheel-Certificate-Status", "rejected"}}), false, false,
       true},
      {"letter case differs", with(200, {{"x-tarnwheel-certificate-status", "Rejected"}}), true, true, false},
      {"a space added", with(200, {{"x-tarnwheel-certificate-status", "rejected x"}}), false, true, false},
      {"only the first value counts",
       with(200, {{"x-tarnwheel-certificate-status", "accepted"}, {"x-tarnwheel-certificate-status", "rejected"}}),
       false, true, false},
      {"the first value refuses",
       with(200, {{"x-tarnwheel-certificate-status", "rejected"}, {"x-tarnwheel-certificate-status", "accepted"}}),
       false, false, true},
      {"broken body", [] {
         Answer a;
         a.kind = Answer::Kind::Break;
         return a;
       }(), true, false, false},
  };
  TestUpstream upstream(io_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The store is put into a known state before each case, since all cases share one home. A case
    // that goes from marked to unmarked proves the mark was actively cleared, not merely never
    // set.
    home_.set_last_error(c.marked_before ? std::optional<std::string_view>(rejected_code) : std::nullopt);
    upstream.script({c.answer});
    const auto result = probe(upstream.url("/base?x=1"));
    ASSERT_FALSE(result.timed_out());
    EXPECT_EQ(result.reachable(), c.reachable);
    // The verdict holds an error only for an unreachable upstream, so it is read only then.
    if (!c.reachable) {
      EXPECT_EQ(result.verdict->error(), ProbeError::Failed);
    }
    EXPECT_EQ(home_.last_error(), c.marked_after ? std::optional<std::string>(rejected_code) : std::nullopt);
    // The record grows over the cases, so the latest request is the last entry.
    ASSERT_FALSE(upstream.seen().empty());
    EXPECT_EQ(upstream.seen().back().target, "/base?x=1");
  }
}

// What the upstream receives: the path and query, only a Host header, over
// IPv6 too, and no SNI for an address.
TEST_F(Probe, RequestAsTheUpstreamSeesIt) {
  UpstreamOptions options;
  options.address = asio::ip::address_v6::loopback();
  TestUpstream upstream(io_, options);
  const auto result = probe(upstream.url("/health"));
  EXPECT_TRUE(result.reachable());
  ASSERT_EQ(upstream.seen().size(), 1u);
  const auto& seen = upstream.seen().front();
  EXPECT_EQ(seen.target, "/health");
  // TLS server names may only be DNS names, so an address must leave the field empty.
  EXPECT_EQ(seen.server_name, "");
  const std::string port = std::to_string(upstream.endpoint().port());
  EXPECT_EQ(seen.headers, (Headers{{"Host", "[::1]:" + port}}));
  // Shows that the client certificate presented is the store's active one.
  EXPECT_EQ(seen.client_serial, home_.state().active->certificate.serial.view());
}

// The upstream refuses the certificate with an alert: within the handshake
// over TLS 1.2, after the client's side of it over TLS 1.3.
TEST_F(Probe, RefusalByAlertMarksTheStore) {
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    // Without this the mark left by the TLS 1.2 round would make the TLS 1.3 round pass by itself.
    home_.set_last_error(std::nullopt);
    UpstreamOptions options;
    options.max_version = version;
    options.refuse_client_certificates = true;
    TestUpstream upstream(io_, options);
    const auto result = probe(upstream.url());
    ASSERT_FALSE(result.timed_out());
    EXPECT_FALSE(result.reachable());
    EXPECT_EQ(home_.last_error(), std::optional<std::string>(rejected_code));
  }
}

// Two failures with different errors: a host with an empty label is a bad target, while a disabled
// local identity is an ordinary failure. The listener then confirms that the second probe never
// opened a connection.
TEST_F(Probe, FailuresBeforeAnyConnection) {
  Listener listener(io_);
  const auto unusable = probe("https://relay..example/");
  ASSERT_FALSE(unusable.timed_out());
  EXPECT_EQ(unusable.verdict->error(), ProbeError::Target);

  ASSERT_TRUE(home_.store().disable_local());
  const auto no_certificate = probe(listener.url());
  ASSERT_FALSE(no_certificate.timed_out());
  EXPECT_EQ(no_certificate.verdict->error(), ProbeError::Failed);
  EXPECT_FALSE(listener.connected());
}

TEST_F(Probe, AnUpstreamThatNeverAnswersEndsAtTheTimeLimit) {
  TestUpstream upstream(io_);
  Answer hang;
  hang.kind = Answer::Kind::Hang;
  upstream.script({hang});
  const auto result = probe(upstream.url(), std::chrono::seconds(2));
  EXPECT_TRUE(result.timed_out());
  EXPECT_FALSE(result.reachable());
  // The request did arrive, so the two seconds were spent waiting for the answer and not on
  // connecting.
  ASSERT_EQ(upstream.seen().size(), 1u);
  EXPECT_EQ(upstream.seen().front().target, "/");
}

}  // namespace
}  // namespace router_core::probe
