/*
 * Checks the proxy in two stages. Tables of cases first drive its pure functions for targets,
 * headers, error kinds and error answers. The rest sends raw bytes from a Client through a Router
 * to the Stack's relay and compares three views: the reply the client read, the records the relay
 * kept and the events the router logged. The stack is shared by the suite and reset before each
 * test, while each test starts a Router of its own. Scripted answers form a queue, so they are set
 * before the requests meant to use them.
 */
#include "router_core/proxy.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "proxy_fixture.hpp"
#include "tarnwheel/json.hpp"

namespace router_core::proxy {
namespace {

namespace http = boost::beast::http;
using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

// Builds fields from a list, keeping duplicates: insert adds a further value where set would
// replace the earlier one. Beast puts a repeated name right after the last field of that name, so
// connection, x-list, connection is held as connection, connection, x-list. The expected lists
// below follow that order rather than the order of the input.
http::fields make_fields(const Headers& headers) {
  http::fields fields;
  for (const auto& [name, value] : headers) fields.insert(name, value);
  return fields;
}

// Name as inserted and value, in the order the fields hold them.
Headers listed(const http::fields& fields) {
  // Names and values are copied into strings, so the list may outlive the fields. Comparing two
  // such lists checks order, duplicates and the letter case of names along with the values.
  Headers out;
  for (const auto& field : fields) out.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return out;
}

// One call yields three readings of a target: the route compared with the router's own paths, the
// target sent upstream, and the path written to the log. Taking them apart separately could let a
// request match one path and be forwarded as another.
TEST(ReadTarget, RouteUpstreamTargetAndLoggedPathFromOneReading) {
  struct Case {
    std::string_view target;
    std::string_view route;
    std::optional<std::string_view> upstream;
    std::string_view logged;
  };
  // The query goes upstream but stays out of both route and log: "/a/b?c=1" gives "/a/b",
  // "/a/b?c=1" and "/a/b". A fragment is dropped from all three. Authority forms and the empty
  // target go upstream as "/" with an empty route, so they cannot match a management path. A
  // nullopt upstream marks a target that has no form to forward.
  constexpr Case cases[] = {
      {"/a/b?c=1", "/a/b", "/a/b?c=1", "/a/b"},
      {"/version?x=1", "/version", "/version?x=1", "/version"},
      {"/caf%C3%A9?q=%20", "/caf%C3%A9", "/caf%C3%A9?q=%20", "/caf%C3%A9"},
      {"/a#frag", "/a", "/a", "/a"},
      {"//twice", "//twice", "//twice", "//twice"},
      {"http://other.example:80/p?q=1", "/p", "/p?q=1", "/p"},
      {"http://other.example", "/", "/", "/"},
      {"https://relay.example/health", "/health", "/health", "/health"},
      {"relay.example:443", "", "/", "/"},  // CONNECT
      {"127.0.0.1:8080", "", "/", "/"},
      {"", "", "/", "/"},
      {"*", "", std::nullopt, "*"},
      {"/a b", "", std::nullopt, "/a b"},
      {"a/b", "", std::nullopt, "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto read = read_target(c.target);
    EXPECT_EQ(read.route, c.route);
    // Has to be an ASSERT: it ends the test when just one side holds a value, and the block below
    // dereferences read.upstream on the strength of c.upstream alone.
    ASSERT_EQ(read.upstream.has_value(), c.upstream.has_value());
    if (c.upstream) {
      EXPECT_EQ(*read.upstream, *c.upstream);
    }
    EXPECT_EQ(read.logged.view(), c.logged);
  }
}

// The four certificate kinds keep their identity, since each has its own status and code for the
// client. An invalid target and a failed connection both become UpstreamFailure, so the client
// cannot tell those two apart.
TEST(ToProxyFailure, KeepsCertificateKindsAndFoldsNetworkKinds) {
  using tls::ConnectFailure;
  struct Case {
    ConnectFailure connect;
    ProxyFailure proxy;
  };
  constexpr Case cases[] = {
      {ConnectFailure::CertRequired, ProxyFailure::CertRequired},
      {ConnectFailure::CertExpired, ProxyFailure::CertExpired},
      {ConnectFailure::CertRejected, ProxyFailure::CertRejected},
      {ConnectFailure::CertServiceUnavailable, ProxyFailure::CertServiceUnavailable},
      {ConnectFailure::InvalidTarget, ProxyFailure::UpstreamFailure},
      {ConnectFailure::ConnectFailed, ProxyFailure::UpstreamFailure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.connect));
    EXPECT_EQ(to_proxy_failure(c.connect), c.proxy);
    // For the four certificate kinds the two enums must also agree in their numeric values.
    // Inserting or reordering an enumerator in just one of them breaks this, even if the mapping
    // by name still holds. The folded kinds are exempt, as two values cannot equal one.
    if (c.proxy != ProxyFailure::UpstreamFailure) {
      EXPECT_EQ(static_cast<int>(c.connect), static_cast<int>(c.proxy));
    }
  }
}

// The function edits the fields in place. It has to gather the names listed in Connection before
// that header is gone, and then drop those names, the fixed hop-by-hop list, the relay's identity
// headers and the lookalikes of framing fields.
TEST(StripHopByHop, RemovesConnectionNamedFixedAndIdentityHeaders) {
  struct Case {
    const char* name;
    Headers in;
    Headers out;
  };
  // Connection values are split at commas and each piece must be a whole token: "bad header, x/y,
  // ok" removes only ok, so bad and header survive. A control or non-ASCII byte voids the entire
  // value, so its x-foo stays, yet the Connection header itself still goes.
  // x-tarnwheel-certificate-status is kept, so its removal from answers, checked further down, has
  // to happen in another step.
  const Case cases[] = {
      {"connection-named headers",
       {{"Connection", "keep-alive, x-foo"}, {"Keep-Alive", "timeout=5"}, {"x-foo", "1"}, {"x-bar", "2"}},
       {{"x-bar", "2"}}},
      {"pieces trimmed and matched in any case",
       {{"connection", "\tX-Foo ,  x-BAZ\t"}, {"x-foo", "1"}, {"X-Baz", "2"}, {"x-keep", "3"}},
       {{"x-keep", "3"}}},
      {"every connection value, empty pieces skipped",
       {{"connection", ",,a,"}, {"connection", "b"}, {"a", "1"}, {"b", "2"}, {"c", "3"}},
       {{"c", "3"}}},
      {"other headers between connection values are not read",
       {{"connection", "a"}, {"x-list", "b, c"}, {"connection", "d"}, {"b", "1"}, {"c", "2"}, {"d", "3"}},
       {{"x-list", "b, c"}, {"b", "1"}, {"c", "2"}}},
      {"a piece that is no token names nothing, not its words",
       {{"connection", "bad header, x/y, ok"}, {"bad", "1"}, {"header", "2"}, {"ok", "3"}},
       {{"bad", "1"}, {"header", "2"}}},
      {"a value with a control byte is not read",
       {{"connection", "x-foo, \x7f"}, {"x-foo", "1"}},
       {{"x-foo", "1"}}},
      {"a value with a non-ASCII byte is not read",
       {{"connection", "x-foo, caf\xC3\xA9"}, {"x-foo", "1"}},
       {{"x-foo", "1"}}},
      {"a connection value naming connection",
       {{"connection", "connection, x-foo"}, {"x-foo", "1"}},
       {}},
      {"the fixed list, all values, any case",
       {{"Proxy-Connection", "keep-alive"}, {"proxy-authenticate", "Basic"}, {"Proxy-Authorization", "Basic x"},
        {"TE", "trailers"}, {"trailer", "x"}, {"Transfer-Encoding", "chunked"}, {"transfer-encoding", "gzip"},
        {"content-length", "5"}, {"host", "h"}},
       {{"content-length", "5"}, {"host", "h"}}},
      {"identity headers only the relay may set",
       {{"X-Tarnwheel-User", "u"}, {"x-tarnwheel-device", "d"}, {"x-tarnwheel-issuer", "i"},
        {"x-tarnwheel-serial", "s"}, {"x-tarnwheel-session", "s"}, {"x-tarnwheel-client-verify", "SUCCESS"},
        {"x-tarnwheel-client-cert", "pem"}, {"x-tarnwheel-user", "again"}, {"x-tarnwheel-other", "kept"},
        {"x-tarnwheel-certificate-status", "rejected"}},
       {{"x-tarnwheel-other", "kept"}, {"x-tarnwheel-certificate-status", "rejected"}}},
      {"names that read as framing fields once \"_\" is \"-\"",
       {{"Content_Length", "5"}, {"transfer_encoding", "chunked"}, {"content-length", "3"}, {"x_other", "1"}},
       {{"content-length", "3"}, {"x_other", "1"}}},
      {"a WebSocket handshake becomes an ordinary request",
       {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Key", "k"},
        {"Sec-WebSocket-Version", "13"}},
       {{"Sec-WebSocket-Key", "k"}, {"Sec-WebSocket-Version", "13"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh fields for each case, because the call changes its argument and leftovers would leak
    // into the next comparison.
    http::fields fields = make_fields(c.in);
    strip_hop_by_hop(fields);
    EXPECT_EQ(listed(fields), c.out);
  }
}

// An answer counts as an event stream by its first content type alone, with parameters,
// surrounding blanks and letter case ignored. When it matches, three headers are rewritten; when
// it does not, the fields must come back exactly as they were, cache-control included.
TEST(NormalizeSseHeaders, MarksOnlyEventStreams) {
  // The three headers in the order they are expected at the end of the list. Earlier values are
  // erased and the new ones appended, which is why x-other, though given last in one case, is
  // expected first in its output.
  const Headers marked = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"},
                          {"x-accel-buffering", "no"}};
  struct Case {
    const char* name;
    Headers in;
    Headers out;
  };
  // The type must match in full up to the parameters: "text/event-streams" is left alone although
  // it begins with the right text. A control byte anywhere in the value disqualifies it, even
  // behind the semicolon where parameters are otherwise ignored.
  const Case cases[] = {
      {"charset dropped", {{"content-type", "text/event-stream; charset=utf-8"}}, marked},
      {"any letter case, spaces", {{"content-type", " \tText/Event-STREAM ;x=1"}}, marked},
      {"every earlier value replaced",
       {{"content-type", "text/event-stream"}, {"content-type", "text/plain"}, {"cache-control", "max-age=60"},
        {"x-accel-buffering", "yes"}, {"x-other", "1"}},
       {{"x-other", "1"}, {"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"},
        {"x-accel-buffering", "no"}}},
      {"only the first content type counts, wherever the others stand",
       {{"content-type", "text/event-stream"}, {"x-a", "1"}, {"content-type", "application/json"}},
       {{"x-a", "1"}, {"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"},
        {"x-accel-buffering", "no"}}},
      {"only the first content type counts",
       {{"content-type", "application/json"}, {"content-type", "text/event-stream"}},
       {{"content-type", "application/json"}, {"content-type", "text/event-stream"}}},
      {"a longer type", {{"content-type", "text/event-streams"}}, {{"content-type", "text/event-streams"}}},
      {"JSON left alone", {{"content-type", "application/json"}}, {{"content-type", "application/json"}}},
      {"a value with a control byte",
       {{"content-type", "text/event-stream;\x01"}},
       {{"content-type", "text/event-stream;\x01"}}},
      {"no content type", {{"cache-control", "max-age=60"}}, {{"cache-control", "max-age=60"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::fields fields = make_fields(c.in);
    normalize_sse_headers(fields);
    EXPECT_EQ(listed(fields), c.out);
  }
}

// Makes an error code like those Asio reports from a TLS stream: the value is OpenSSL's packed
// code, library and reason together, in the SSL category. A bare reason number would lack the
// library part, so code that unpacks the value would not see an SSL library error.
boost::system::error_code openssl_error(int reason) {
  return {static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, reason)), boost::asio::error::get_ssl_category()};
}

// Several causes can hold at once, so the order of the checks decides. A failed client body
// outranks whatever error the send reports, then come timeouts, then certificate alerts received
// from the upstream, and the remaining errors here become UpstreamFailure.
TEST(ClassifySendError, FirstMatchWins) {
  namespace asio_error = boost::asio::error;
  struct Case {
    const char* name;
    boost::system::error_code ec;
    bool body_failed;
    ProxyFailure kind;
  };
  // Timeouts come in three forms: Beast's own error from a stream deadline, the socket's, and the
  // generic condition, and all three must give UpstreamTimeout. CERTIFICATE_VERIFY_FAILED is
  // raised on this side while checking the upstream's certificate, so it says nothing about the
  // client certificate and must not read as CertRejected. A plain handshake_failure alert names no
  // cause and is not blamed on the certificate either.
  const Case cases[] = {
      {"client body failed", boost::asio::error::connection_reset, true, ProxyFailure::ClientBodyRead},
      {"client body before timeout", boost::beast::error::timeout, true, ProxyFailure::ClientBodyRead},
      {"client body before rejection", openssl_error(SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED), true,
       ProxyFailure::ClientBodyRead},
      {"stream timeout", boost::beast::error::timeout, false, ProxyFailure::UpstreamTimeout},
      {"socket timed out", asio_error::timed_out, false, ProxyFailure::UpstreamTimeout},
      {"generic timed out", make_error_code(boost::system::errc::timed_out), false, ProxyFailure::UpstreamTimeout},
      {"received revocation", openssl_error(SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED), false,
       ProxyFailure::CertRejected},
      {"received certificate_required", openssl_error(SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED), false,
       ProxyFailure::CertRejected},
      {"received handshake_failure", openssl_error(SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE), false,
       ProxyFailure::UpstreamFailure},
      {"our own verification failed", openssl_error(SSL_R_CERTIFICATE_VERIFY_FAILED), false,
       ProxyFailure::UpstreamFailure},
      {"truncated TLS stream", boost::asio::ssl::error::stream_truncated, false, ProxyFailure::UpstreamFailure},
      {"cancelled", asio_error::operation_aborted, false, ProxyFailure::UpstreamFailure},
      {"reset", asio_error::connection_reset, false, ProxyFailure::UpstreamFailure},
      {"refused", asio_error::connection_refused, false, ProxyFailure::UpstreamFailure},
      {"upstream closed", http::error::end_of_stream, false, ProxyFailure::UpstreamFailure},
      {"bad answer", http::error::bad_version, false, ProxyFailure::UpstreamFailure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify_send_error(c.ec, c.body_failed), c.kind);
  }
}

// Fixes the error answers to the byte, because clients see the body and the log reports its
// length. The status, the code, the length and the JSON each come from a function of their own,
// and the loop checks that they agree with the built response.
TEST(ProxyErrorResponse, SevenAnswersByteForByte) {
  struct Case {
    ProxyFailure kind;
    unsigned status;
    std::string_view code;
    std::string_view body;
  };
  // Certificate failures carry a code the client can act on, while the other three show only the
  // reason phrase; their code appears in the log alone. The length includes the final line feed,
  // so the Bad Gateway and Bad Request bodies count 24 bytes, the number the event lines further
  // down expect.
  constexpr Case cases[] = {
      {ProxyFailure::CertRequired, 401, "CLIENT_CERT_REQUIRED",
       "{\"code\":\"CLIENT_CERT_REQUIRED\",\"error\":\"client certificate required\"}\n"},
      {ProxyFailure::CertExpired, 401, "CLIENT_CERT_EXPIRED",
       "{\"code\":\"CLIENT_CERT_EXPIRED\",\"error\":\"client certificate expired\"}\n"},
      {ProxyFailure::CertRejected, 403, "CLIENT_CERT_REJECTED",
       "{\"code\":\"CLIENT_CERT_REJECTED\",\"error\":\"client certificate rejected\"}\n"},
      {ProxyFailure::CertServiceUnavailable, 503, "CERT_SERVICE_UNAVAILABLE",
       "{\"code\":\"CERT_SERVICE_UNAVAILABLE\",\"error\":\"certificate service unavailable\"}\n"},
      {ProxyFailure::ClientBodyRead, 400, "client_body_read_failure", "{\"error\":\"Bad Request\"}\n"},
      {ProxyFailure::UpstreamTimeout, 504, "upstream_timeout", "{\"error\":\"Gateway Timeout\"}\n"},
      {ProxyFailure::UpstreamFailure, 502, "upstream_failure", "{\"error\":\"Bad Gateway\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const auto response = proxy_error_response(c.kind);
    EXPECT_EQ(response.result_int(), c.status);
    EXPECT_EQ(static_cast<unsigned>(failure_status(c.kind)), c.status);
    EXPECT_EQ(response.version(), 11u);
    EXPECT_EQ(response.body(), c.body);
    // The list is complete: the response holds these two headers and no others. A Connection
    // header, seen on some of the answers below, must therefore be added while serving and not
    // here.
    const Headers headers = {{"Content-Type", "application/json"},
                             {"Content-Length", std::to_string(c.body.size())}};
    EXPECT_EQ(listed(response.base()), headers);
    EXPECT_EQ(error_body_len(c.kind), c.body.size());
    EXPECT_EQ(failure_code(c.kind), c.code);
    // The JSON writer sorts the keys, which puts code before error, and ends without a line feed;
    // the response adds it. Whoever changes one of the two has to keep the other in step.
    EXPECT_EQ(tarnwheel::json::write_sorted(error_json(c.kind)) + "\n", c.body);
  }
}

// ---------------------------------------------------------------------------
// Serving connections over loopback, against the development stack's relay.

using namespace fixture;

// The header names of a head as text, for what reached the relay.
http::fields fields_of(std::string_view head) {
  // Parses the head alone, so a Content-Length or chunked header needs no body after it. The text
  // must include the closing blank line, or put reports that it needs more and the expectation
  // fails with the head printed. The result is a copy of the fields, as the parser ends with this
  // function.
  http::request_parser<http::empty_body> parser;
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(head.data(), head.size()), ec);
  EXPECT_FALSE(ec) << ec.message() << " in " << head;
  return parser.get().base();
}

std::string json_string(std::string_view text) {
  // The result has its quotes and escapes, so it can be pasted into a scripted answer as it
  // stands.
  return boost::json::serialize(boost::json::value(boost::json::string_view(text.data(), text.size())));
}

// The router's events as lines once they read as expected, or as they are
// when they do not in time: an access event may trail the answer's last byte.
std::string events_when(const Router& router, const std::string& expected) {
  std::string now;
  (void)eventually([&] {
    // The last reading is kept outside the lambda, so when the wait runs out the caller's
    // comparison shows the lines that were really there. The whole text must match: a surplus
    // event makes the wait run its full ten seconds and then fails.
    now = lines(router.events());
    return now == expected;
  });
  return now;
}

// The suite for tests that need the relay. It adds only a builder for the plainest GET; without a
// Connection header an HTTP/1.1 request leaves the connection open, so one client can send
// several.
class Proxying : public StackSuite {
 protected:
  static std::string get(std::string_view target) {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
  }
};

// The router answers just two paths itself, and the match is exact: "/version/" and "/Version" go
// to the relay. The method is judged after the path, so POST /version gets 405 and is not
// forwarded. An absolute target is matched by its path whatever host it names.
TEST_F(Proxying, ManagementPathsAreAnsweredHereAndEverythingElseForwarded) {
  auto router = Router::start(stack());
  ASSERT_TRUE(router);
  struct Case {
    std::string_view request;
    unsigned status;
    std::string_view forwarded_as;  // the target the relay saw; empty when answered here
    std::size_t probes;             // requests the health probe sent the relay
  };
  constexpr Case cases[] = {
      {"GET /version HTTP/1.1\r\nHost: localhost\r\n\r\n", 200, "", 0},
      {"GET /version?x=1 HTTP/1.1\r\nHost: localhost\r\n\r\n", 200, "", 0},
      {"GET /health?deep=1 HTTP/1.1\r\nHost: localhost\r\n\r\n", 200, "", 1},
      {"POST /version HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n", 405, "", 0},
      {"HEAD /health HTTP/1.1\r\nHost: localhost\r\n\r\n", 405, "", 0},
      {"GET http://elsewhere.example/version HTTP/1.1\r\nHost: localhost\r\n\r\n", 200, "", 0},
      {"GET /version/ HTTP/1.1\r\nHost: localhost\r\n\r\n", 200, "/version/", 0},
      {"GET /Version HTTP/1.1\r\nHost: localhost\r\n\r\n", 200, "/Version", 0},
      {"PURGE /cache?all HTTP/1.1\r\nHost: localhost\r\n\r\n", 200, "/cache?all", 0},
      {"CONNECT relay.example:443 HTTP/1.1\r\nHost: relay.example:443\r\n\r\n", 200, "/", 0},
  };
  // One connection carries them all, as a keep-alive client sends them.
  Client client(router->port());
  std::size_t forwarded = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // An answer to HEAD may announce a length and yet carry no body. The client has to be told, or
    // it would wait for bytes that do not come.
    const bool head = c.request.starts_with("HEAD");
    // Records pile up over the whole test, so each case is judged by how many it adds: one when
    // forwarded, one when a health check probes the relay, none when answered from the router
    // alone.
    const std::size_t before = stack().records().size();
    client.send(c.request);
    const auto reply = client.reply(head);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    if (c.status == 405) {
      EXPECT_EQ(reply->headers[http::field::allow], "GET");
      EXPECT_EQ(reply->body, head ? "" : "{\"error\":\"method not allowed\"}\n");
    }
    const auto records = stack().records();
    if (c.forwarded_as.empty()) {
      EXPECT_EQ(reply->headers[http::field::content_type], "application/json; charset=utf-8");
      EXPECT_EQ(records.size(), before + c.probes);
    } else {
      ++forwarded;
      ASSERT_EQ(records.size(), before + 1);
      EXPECT_EQ(records.back().target, c.forwarded_as);
    }
  }
  client.send(get("/version"));
  const auto version = client.reply();
  ASSERT_TRUE(version);
  EXPECT_EQ(boost::json::parse(version->body).at("started_at"), "2026-12-14T18:35:00Z");
  client.send(get("/health"));
  const auto health = client.reply();
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, "{\"status\":\"ok\",\"upstream\":\"reachable\"}\n");
  // Management requests are not logged; each forwarded one is, once.
  EXPECT_EQ(only<Access>(router->events()).size(), forwarded);
  // Covers the 405 answers too: a management request refused for its method counts as an answer,
  // not as a proxy failure.
  EXPECT_TRUE(only<Failure>(router->events()).empty());
}

// Strips headers on the real path, where what counts is the head the relay received and not the
// fields in memory.
TEST_F(Proxying, HopByHopAndIdentityHeadersStayHereAndTheHostIsTheUpstreams) {
  // The upstream's own path and query are not used.
  const std::string authority = stack().relay_url().substr(std::string_view("https://").size());
  RouterOptions options;
  options.upstream = stack().relay_url() + "/base/path?q=1";
  auto router = Router::start(stack(), options);
  ASSERT_TRUE(router);
  Client client(router->port());
  // Two Connection headers arrive apart. The first names x-foo, an ordinary header that must go
  // only because it is named there; the second asks for an upgrade. The X-Tarnwheel headers are
  // forged by the client, and passing them on would let it claim an identity.
  client.send(
      "GET /a/b?c=1 HTTP/1.1\r\nHost: localhost:19099\r\nConnection: keep-alive, x-foo\r\nKeep-Alive: timeout=5\r\n"
      "x-foo: 1\r\nx-bar: 2\r\nX-Tarnwheel-User: mallory\r\nx-tarnwheel-client-cert: forged\r\n"
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: k\r\nTE: trailers\r\n"
      "Proxy-Authorization: Basic x\r\n\r\n");
  const auto reply = client.reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
  const auto records = stack().records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "/a/b?c=1");
  const http::fields upstream = fields_of(records[0].head);
  EXPECT_EQ(upstream[http::field::host], authority);
  // The lookup above returns the first Host only. The count shows that the client's
  // "localhost:19099" was replaced and not left behind a second value.
  EXPECT_EQ(upstream.count(http::field::host), 1u);
  EXPECT_EQ(upstream["x-bar"], "2");
  EXPECT_EQ(upstream["Sec-WebSocket-Key"], "k");
  for (const char* gone : {"connection", "keep-alive", "x-foo", "x-tarnwheel-user", "x-tarnwheel-client-cert",
                           "upgrade", "te", "proxy-authorization"}) {
    EXPECT_EQ(upstream.count(gone), 0u) << gone;
  }
}

// With an empty store the request must fail before any network traffic. A Listener stands in as
// upstream, since a relay that accepted connections would hide an attempt that sent no request.
TEST_F(Proxying, WithoutAnIdentityTheAnswerIs401AndNoConnectionIsMade) {
  Listener upstream;
  RouterOptions options;
  options.upstream = "https://127.0.0.1:" + std::to_string(upstream.port());
  options.with_identity = false;
  auto router = Router::start(stack(), options);
  ASSERT_TRUE(router);
  Client client(router->port());
  client.send(get("/p/q?token=secret"));
  const auto reply = client.reply();
  ASSERT_TRUE(reply);
  constexpr std::string_view body = "{\"code\":\"CLIENT_CERT_REQUIRED\",\"error\":\"client certificate required\"}\n";
  EXPECT_EQ(reply->status, 401u);
  EXPECT_EQ(reply->body, body);
  EXPECT_EQ(reply->headers[http::field::content_type], "application/json");
  // Checked once the reply is in, so an attempt made on the way to the answer would already be
  // waiting in the listener's queue.
  EXPECT_FALSE(upstream.connection_pending());
  // The Failure line comes before the Access line of the same request, and neither shows the
  // query, so the token in it stays out of the log.
  EXPECT_EQ(lines(router->events()), "Failure 401 CLIENT_CERT_REQUIRED GET /p/q\nAccess GET /p/q 401 " +
                                         std::to_string(body.size()) + "\n");
}

TEST_F(Proxying, AnAnswerGivenBeforeTheBodyReachesAClientStillSendingIt) {
  RouterOptions options;
  options.with_identity = false;
  auto router = Router::start(stack(), options);
  ASSERT_TRUE(router);
  // The 401 comes before the body is read; the connection then ends, with
  // much of the body still unread.
  Client client(router->port());
  // Announces 1048576 bytes, but only 65536 follow and the client keeps its side open. The router
  // thus cannot wait for the end of the body before it answers.
  client.send("POST /upload HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1048576\r\n\r\n");
  client.send(std::string(64 * 1024, 'u'));
  const auto reply = client.reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 401u);
  // The rest of the body would otherwise be taken for the next request, so the connection cannot
  // be reused and the client is told so. Closing a socket with unread data can cause a TCP reset
  // that wipes out an answer still in transit; that the reply arrived whole shows it was not lost
  // this way.
  EXPECT_EQ(reply->headers[http::field::connection], "close");
}

// The relay can pass judgement on the certificate in a header of an otherwise normal answer. The
// answer still goes through with its status, the verdict goes to the identity store, and the
// header stays here.
TEST_F(Proxying, TheRelaysVerdictOnTheCertificateReachesTheStore) {
  auto router = Router::start(stack());
  ASSERT_TRUE(router);
  ASSERT_TRUE(stack().script(R"({"answers":[{"kind":"certificate_status","certificate_status":"rejected","body":"a"},
                                             {"kind":"echo"},
                                             {"kind":"certificate_status","certificate_status":"Rejected","body":"b"}]})"));
  struct Step {
    std::string_view last_error;  // after the answer
  };
  // One step per scripted answer, in order. "rejected" sets the error, the echo after it leaves
  // the store without one, and "Rejected" sets nothing, since the value is matched with its letter
  // case.
  constexpr Step steps[] = {{"CLIENT_CERT_REJECTED"}, {""}, {""}};
  Client client(router->port());
  for (const auto& step : steps) {
    SCOPED_TRACE(step.last_error);
    client.send(get("/verdict"));
    const auto reply = client.reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
    EXPECT_EQ(reply->headers.count("x-tarnwheel-certificate-status"), 0u);
    // The verdict is stored before the answer's head goes out.
    EXPECT_EQ(router->last_error(), step.last_error);
  }
}

TEST_F(Proxying, EventStreamsAreMarkedAndReachTheClientAsTheRelaySendsThem) {
  auto router = Router::start(stack());
  ASSERT_TRUE(router);
  // The second frame comes a minute after the first: the first must not wait for it.
  ASSERT_TRUE(stack().script(R"({"answers":[
      {"kind":"stream","frames":["data: 1\n\n","data: 2\n\n"],"delay_ms":60000,
       "headers":[["content-type","text/event-stream; charset=utf-8"],["cache-control","max-age=60"]]},
      {"kind":"respond","headers":[["content-type","application/json"]],"body":"{}"}]})"));
  // The script holds two answers, so this client has to send its request first; the JSON answer is
  // then left for the second client.
  Client events(router->port());
  events.send(get("/events"));
  const auto head = events.head_only();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200u);
  EXPECT_EQ(head->headers[http::field::content_type], "text/event-stream");
  EXPECT_EQ(head->headers[http::field::cache_control], "no-cache");
  EXPECT_EQ(head->headers["x-accel-buffering"], "no");
  // Continues the answer whose head was just read. The first frame is nine bytes long, and
  // stopping there matters: reading for the whole body would meet the client's ten-second limit
  // long before the second frame.
  const auto first = events.reply(false, 9);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "data: 1\n\n");

  // Needs a connection of its own, because the first one is still in the middle of its stream.
  Client plain(router->port());
  plain.send(get("/json"));
  const auto json = plain.reply();
  ASSERT_TRUE(json);
  EXPECT_EQ(json->headers[http::field::content_type], "application/json");
  EXPECT_EQ(json->headers.count(http::field::cache_control), 0u);
  EXPECT_EQ(json->headers.count("x-accel-buffering"), 0u);
}

TEST_F(Proxying, AStreamedBodyIsCountedOnceEvenWhenTheClientLeavesAtItsEnd) {
  auto router = Router::start(stack());
  ASSERT_TRUE(router);
  std::string frames;
  std::string whole;
  // Ten frames, a to j, of 100 bytes each, so the log should report 1000 bytes: the data alone,
  // without chunk sizes and line ends.
  for (char c = 'a'; c < 'a' + 10; ++c) {
    const std::string frame(100, c);
    frames += (frames.empty() ? "" : ",") + json_string(frame);
    whole += frame;
  }
  ASSERT_TRUE(stack().script(R"({"answers":[{"kind":"stream","frames":[)" + frames + "]}]}"));
  {
    // The client lives only in this block and leaves as soon as it holds 1000 bytes, possibly
    // before the final empty chunk arrives. That departure must neither add a BodyError nor log
    // the answer a second time.
    Client client(router->port());
    client.send(get("/ten"));
    const auto reply = client.reply(false, whole.size());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, whole);
    EXPECT_TRUE(reply->chunked);
  }
  // Waits for the connection's task to end before reading the log. Only then is it certain that no
  // second event is still to come.
  ASSERT_TRUE(eventually([&] { return router->ended() == 1; }));
  EXPECT_EQ(lines(router->events()), "Access GET /ten 200 1000\n");
}

TEST_F(Proxying, AClientBodyCutShortIs400AndTheRelayNeverSeesItWhole) {
  auto router = Router::start(stack());
  ASSERT_TRUE(router);
  Client client(router->port());
  // Ten of the announced 100 bytes. The head is valid, so forwarding may have begun by the time
  // the body is found to be short.
  client.send("POST /upload?id=7 HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n0123456789");
  client.shutdown_send();  // the upload breaks off; the answer can still be read
  const auto reply = client.reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400u);
  EXPECT_EQ(reply->body, "{\"error\":\"Bad Request\"}\n");
  EXPECT_EQ(client.rest(), "");
  EXPECT_EQ(lines(router->events()),
            "Failure 400 client_body_read_failure POST /upload\nAccess POST /upload 400 24\n");
  // The relay may have seen the start of the upload, so a record is allowed, but none may count as
  // complete: a truncated upload must not look like a finished one.
  for (const auto& record : stack().records()) EXPECT_FALSE(record.complete) << record.target;
}

TEST_F(Proxying, AnUpstreamThatNeverAnswersTimesOutWithoutAnEvent) {
  RouterOptions options;
  // Far below the client's ten-second read limit, so it is the router's deadline that ends the
  // wait.
  options.request_timeout = 1s;
  auto router = Router::start(stack(), options);
  ASSERT_TRUE(router);
  ASSERT_TRUE(stack().script(R"({"answers":[{"kind":"hang"}]})"));
  Client client(router->port());
  client.send(get("/slow"));
  const auto reply = client.reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 504u);
  EXPECT_EQ(reply->body, "{\"error\":\"Gateway Timeout\"}\n");
  EXPECT_EQ(reply->headers[http::field::content_type], "application/json");
  // The request was read whole, so the connection goes on.
  client.send(get("/after"));
  const auto after = client.reply();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200u);
  // The expected text holds the second request only. Comparing the whole log thereby proves that
  // the timed-out request left neither a Failure nor an Access line.
  const std::string logged = "Access GET /after 200 " + std::to_string(after->body.size()) + "\n";
  EXPECT_EQ(events_when(*router, logged), logged);
}

// The relay must see the same kind of framing the client used, with one exception in the table: a
// chunked body on a GET is read off the connection but not forwarded.
TEST_F(Proxying, BodiesKeepTheirFramingUpstream) {
  auto router = Router::start(stack());
  ASSERT_TRUE(router);
  struct Case {
    const char* name;
    std::string_view request;
    std::string_view framing;  // as the relay received it
    std::string_view body;
    bool content_length;
    bool transfer_encoding;
  };
  // Chunk extensions are dropped: "6;x=1" is a chunk of six bytes, " world". In the last case the
  // underscore names ask for nine bytes and for chunks, but only the real Content-Length of 2
  // counts, and the lookalikes must not reach the relay, where a reader might treat them as the
  // real fields.
  constexpr Case cases[] = {
      {"length", "POST /l HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nhello", "content-length", "hello", true,
       false},
      {"chunked", "POST /c HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;x=1\r\n world\r\n0\r\n\r\n",
       "chunked", "hello world", false, true},
      {"no body", "GET /n HTTP/1.1\r\nHost: localhost\r\n\r\n", "none", "", false, false},
      {"GET with a chunked body", "GET /g HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "none", "", false, false},
      {"empty length", "PUT /e HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n", "content-length", "", true, false},
      {"expects to continue", "PUT /x HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc",
       "content-length", "abc", true, false},
      {"a later minor version, served as 1.1", "POST /v HTTP/1.2\r\nHost: localhost\r\nContent-Length: 2\r\n\r\nhi",
       "content-length", "hi", true, false},
      {"lookalike framing names", "POST /u HTTP/1.1\r\nHost: localhost\r\nContent_Length: 9\r\nTransfer_Encoding: chunked\r\nContent-Length: 2\r\n\r\nhi",
       "content-length", "hi", true, false},
  };
  // One connection: a body read past or left unread would throw the next request off.
  Client client(router->port());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    client.send(c.request);
    auto reply = client.reply();
    ASSERT_TRUE(reply);
    if (reply->status == 100) reply = client.reply();  // the invitation comes first
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
    const auto records = stack().records();
    // Exactly one record per request so far. A body cut at the wrong place would leave bytes
    // behind that turn up here as an extra or a missing request.
    ASSERT_EQ(records.size(), i + 1);
    const Record& record = records.back();
    EXPECT_EQ(record.framing, c.framing);
    EXPECT_EQ(record.body, c.body);
    EXPECT_TRUE(record.complete);
    const http::fields upstream = fields_of(record.head);
    EXPECT_EQ(upstream.count(http::field::content_length) > 0, c.content_length);
    EXPECT_EQ(upstream.count(http::field::transfer_encoding) > 0, c.transfer_encoding);
    EXPECT_EQ(upstream.count("content_length") + upstream.count("transfer_encoding"), 0u);
    // Takes the method from the request up to its first space, "POST " for instance, and expects
    // the head at the relay to begin with it.
    EXPECT_TRUE(record.head.starts_with(std::string(c.request.substr(0, c.request.find(' '))) + " ")) << record.head;
    EXPECT_NE(record.head.find(" HTTP/1.1\r\n"), std::string::npos) << record.head;
  }
}

TEST_F(Proxying, ABodyIsStreamedUpstreamWhateverItsSize) {
  auto router = Router::start(stack());
  ASSERT_TRUE(router);
  // Larger than Beast's default limit for a request body (1 MiB).
  const std::string body(3 * 1024 * 1024 + 7, 'z');
  Client client(router->port());
  // The body is 3145735 bytes, an odd number, so it cannot divide evenly into buffers of an even
  // size and the last piece is a partial one.
  client.send("POST /big HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  client.send(body);
  const auto reply = client.reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
  const auto records = stack().records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].body_length, body.size());
  EXPECT_TRUE(records[0].complete);
}

// Two readers that disagree on where a request ends can be made to see different requests. The
// router therefore refuses doubtful framing outright instead of choosing a reading, and drops the
// connection because it can no longer tell where the next request starts.
TEST_F(Proxying, AmbiguouslyFramedRequestsAre400AndNeverForwarded) {
  auto router = Router::start(stack());
  ASSERT_TRUE(router);
  // Each head is followed by a second request a lenient reader would find.
  constexpr std::string_view smuggled = "GET /smuggled HTTP/1.1\r\nHost: localhost\r\n\r\n";
  struct Case {
    const char* name;
    std::string_view head_and_body;
  };
  // With lengths 5 and 6 and the body "hello!", a reader that picks 5 finds a stray "!" in front
  // of the next request, while one that picks 6 does not. Repeated lengths are refused even when
  // they agree, as in "5, 5", and so are line forms that readers treat differently: folds, a bare
  // CR or LF, and a space before the colon.
  constexpr Case cases[] = {
      {"length, then chunked", "POST /a HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"chunked, then length", "POST /a HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n"},
      {"another coding, then length", "POST /a HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello"},
      {"two lengths", "POST /a HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!"},
      {"a list of lengths", "POST /a HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5, 6\r\n\r\nhello!"},
      {"chunked not last", "POST /a HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n"},
      {"no chunked at all", "POST /a HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip\r\n\r\n"},
      {"an invalid chunk size", "POST /a HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n"},
      {"a folded line", "GET /a HTTP/1.1\r\nHost: localhost\r\nX-A: 1\r\n Transfer-Encoding: chunked\r\n\r\n"},
      {"a bare LF", "GET /a HTTP/1.1\r\nHost: r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"a bare CR", "GET /a HTTP/1.1\r\nHost: localhost\rTransfer-Encoding: chunked\r\n\r\n"},
      {"white space before a colon", "POST /a HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding : chunked\r\n\r\n0\r\n\r\n"},
      {"two equal lengths", "POST /a HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello"},
      {"a list of equal lengths", "POST /a HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5, 5\r\n\r\nhello"},
      {"HTTP/1.0 with chunked", "POST /a HTTP/1.0\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
      {"HTTP/1.1 without Host", "GET /a HTTP/1.1\r\nX-A: 1\r\n\r\n"},
  };
  // A new client for each case, since each answer closes its connection.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(router->port());
    client.send(std::string(c.head_and_body) + std::string(smuggled));
    const auto reply = client.reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400u);
    EXPECT_EQ(reply->body, "{\"error\":\"Bad Request\"}\n");
    EXPECT_EQ(reply->headers[http::field::connection], "close");
    EXPECT_EQ(client.rest(), "");  // closed, and the second request never answered
  }
  // Asks for no complete record instead of no record at all: a bad chunk size shows only in the
  // body, when the head may already be on its way upstream.
  for (const auto& record : stack().records()) {
    EXPECT_FALSE(record.complete) << record.target;
    EXPECT_NE(record.target, "/smuggled");
  }
}

TEST_F(Proxying, HeadsUpToTheLimitAreReadAndLargerOnesRefused) {
  RouterOptions options;
  options.header_read_timeout = 1s;
  auto router = Router::start(stack(), options);
  ASSERT_TRUE(router);
  const std::string start = "GET /version HTTP/1.1\r\nHost: localhost\r\nX-Pad: ";
  // The limit counts the whole head, blank line included. The start is 47 bytes and the ending 4,
  // so the padding is the limit less 51 and the head comes out at exactly the limit.
  const std::string at_limit = start + std::string(http1::head_limit - start.size() - 4, 'p') + "\r\n\r\n";
  Client client(router->port());
  client.send(at_limit);
  const auto read = client.reply();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 200u);

  // One byte more than the limit. It goes over the same connection as the head before it, so the
  // count must also start afresh with each request.
  client.send(start + std::string(http1::head_limit - start.size() - 3, 'p') + "\r\n\r\n");
  const auto refused = client.reply();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 431u);
  EXPECT_EQ(refused->body, "{\"error\":\"Request Header Fields Too Large\"}\n");
  EXPECT_EQ(client.rest(), "");

  // A head that never ends in time closes the connection without an answer.
  Client slow(router->port());
  // The blank line is missing, so the head stays open and the one-second deadline set above has to
  // end the wait. There is no request to answer yet, hence the silent close.
  slow.send("GET /version HTTP/1.1\r\nHost: localhost\r\n");
  EXPECT_EQ(slow.rest(), "");
}

// The head deadline runs from the wait for a head to the head's end: a body
// slower than it is still read and forwarded, and a connection left idle
// past it is closed.
TEST_F(Proxying, TheHeadDeadlineCoversTheWaitAndTheHeadOnly) {
  RouterOptions options;
  options.header_read_timeout = 1s;
  auto router = Router::start(stack(), options);
  ASSERT_TRUE(router);
  Client client(router->port());
  // Sends the full head and half of the body. The pause that follows is longer than the head
  // deadline, which must have stopped once the head was complete, or the upload would be cut off
  // here.
  client.send("POST /slow-upload HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\n01234");
  std::this_thread::sleep_for(1500ms);
  client.send("56789");
  const auto reply = client.reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
  const auto records = stack().records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().body, "0123456789");
  EXPECT_TRUE(records.back().complete);

  // With no further request sent, the deadline for the next head runs out after a second, well
  // inside the client's own limit, and the router closes without writing anything.
  EXPECT_EQ(client.rest(), "");
}

// What the client sees depends on when the answer breaks. Before the head is accepted the router
// can still send a 502; once a 200 has gone out the status cannot be taken back, so the body
// simply ends early and the log says BodyError.
TEST_F(Proxying, BrokenAnswersFromTheRelay) {
  auto router = Router::start(stack());
  ASSERT_TRUE(router);
  struct Case {
    const char* name;
    std::string_view answer;  // a scripted answer
    unsigned status;
    std::string_view body;    // what the client receives of the body
    std::string_view events;  // for GET /broken
  };
  // Failures of the head log 24 bytes, the length of the 502 body. The last two cases log 5, the
  // bytes that got through: with a promised length of 10 only "12345" was delivered, and the
  // invalid chunk size comes after "hello".
  constexpr Case cases[] = {
      {"garbage", R"({"kind":"raw","data":"garbage\r\n\r\n"})", 502, "{\"error\":\"Bad Gateway\"}\n",
       "Failure 502 upstream_failure GET /broken\nAccess GET /broken 502 24\n"},
      {"a head cut short", R"({"kind":"raw","data":"HTTP/1.1 200 OK\r\nContent-"})", 502, "{\"error\":\"Bad Gateway\"}\n",
       "Failure 502 upstream_failure GET /broken\nAccess GET /broken 502 24\n"},
      {"length and chunked",
       R"({"kind":"raw","data":"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"})",
       502, "{\"error\":\"Bad Gateway\"}\n",
       "Failure 502 upstream_failure GET /broken\nAccess GET /broken 502 24\n"},
      {"a folded line", R"({"kind":"raw","data":"HTTP/1.1 200 OK\r\nX-A: 1\r\n Content-Length: 9\r\nContent-Length: 0\r\n\r\n"})",
       502, "{\"error\":\"Bad Gateway\"}\n",
       "Failure 502 upstream_failure GET /broken\nAccess GET /broken 502 24\n"},
      {"a switch of protocols never asked for",
       R"({"kind":"raw","data":"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: upgrade\r\n\r\n"})", 502,
       "{\"error\":\"Bad Gateway\"}\n", "Failure 502 upstream_failure GET /broken\nAccess GET /broken 502 24\n"},
      {"a length that lies", R"({"kind":"break","content_length":10,"body":"12345"})", 200, "12345",
       "BodyError\nAccess GET /broken 200 5\n"},
      {"a chunk size that is none",
       R"({"kind":"raw","data":"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\n"})", 200,
       "hello", "BodyError\nAccess GET /broken 200 5\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(stack().script(std::string(R"({"answers":[)") + std::string(c.answer) + "]}"));
    // The router is shared by all cases and its log keeps growing, so each case compares only the
    // events past this mark.
    const std::size_t before = router->events().size();
    Client client(router->port());
    client.send(get("/broken"));
    const auto head = client.head_only();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, c.status);
    if (c.status == 200) {
      // A body that breaks off ends early for the client too: the connection closes.
      const auto rest = client.rest();
      ASSERT_TRUE(rest);
      // Searches instead of comparing, because rest returns raw bytes: in the chunked case "hello"
      // is surrounded by its chunk framing.
      EXPECT_NE(rest->find(c.body), std::string::npos) << *rest;
    } else {
      const auto reply = client.reply();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->body, c.body);
    }
    // Every case logs two events, and the second may come after the client has read its answer.
    ASSERT_TRUE(eventually([&] { return router->events().size() >= before + 2; }));
    const auto events = router->events();
    EXPECT_EQ(lines({events.begin() + static_cast<std::ptrdiff_t>(before), events.end()}), c.events);
  }
}

TEST_F(Proxying, AnswersAreFramedForTheirClient) {
  auto router = Router::start(stack());
  ASSERT_TRUE(router);
  // Answers are used up in order, one for each case of the table below, so the two lists have to
  // be kept in step.
  ASSERT_TRUE(stack().script(R"({"answers":[{"kind":"echo"},{"kind":"respond","status":204},
      {"kind":"respond","status":304,"headers":[["etag","\"x\""]]},{"kind":"stream","frames":["ab","cd"]}]})"));
  struct Case {
    const char* name;
    std::string_view request;
    unsigned status;
    bool chunked;
  };
  constexpr Case cases[] = {
      {"HEAD", "HEAD /h HTTP/1.1\r\nHost: localhost\r\n\r\n", 200, false},
      {"204", "GET /no-content HTTP/1.1\r\nHost: localhost\r\n\r\n", 204, false},
      {"304", "GET /not-modified HTTP/1.1\r\nHost: localhost\r\n\r\n", 304, false},
      {"chunks upstream, chunks here", "GET /chunks HTTP/1.1\r\nHost: localhost\r\n\r\n", 200, true},
  };
  // One connection: a body where none belongs would be read as the next answer.
  Client client(router->port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client.send(c.request);
    // Without the HEAD flag the parser would wait for the body that the headers describe.
    const auto reply = client.reply(c.request.starts_with("HEAD"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->chunked, c.chunked);
    EXPECT_EQ(reply->body, c.chunked ? "abcd" : "");
  }
  // A last request shows that the connection still stands at the start of an answer. Stray body
  // bytes after the 204 or 304 would be read as part of this one.
  client.send(get("/version"));
  const auto after = client.reply();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200u);

  // An HTTP/1.0 client keeps its connection only when it asks and is told so,
  // and knows no chunks: the end of the connection ends such a body.
  ASSERT_TRUE(stack().script(R"({"answers":[{"kind":"echo"},{"kind":"stream","frames":["ab","cd"]}]})"));
  Client old(router->port());
  // One target answered by the router and one by the relay, since both paths have to confirm the
  // keep-alive. The requests carry no Host, which HTTP/1.0 permits, although the same omission is
  // refused for HTTP/1.1.
  for (const char* target : {"/version", "/echo"}) {
    old.send("GET " + std::string(target) + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    const auto kept = old.reply();
    ASSERT_TRUE(kept) << target;
    EXPECT_EQ(kept->headers[http::field::connection], "keep-alive");
  }
  old.send("GET /chunks HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  const auto head = old.head_only();
  ASSERT_TRUE(head);
  // The relay sent chunks, so the length is not known when the head goes out, and this client
  // cannot be sent chunks. With neither header present only the close marks the end, so the router
  // must answer "close" despite the request to keep the connection.
  EXPECT_EQ(head->headers.count(http::field::transfer_encoding), 0u);
  EXPECT_EQ(head->headers.count(http::field::content_length), 0u);
  EXPECT_EQ(head->headers[http::field::connection], "close");
  EXPECT_EQ(old.rest(), "abcd");
}

TEST_F(Proxying, PermitsLimitRequestsAwaitingTheirAnswerButNotManagement) {
  RouterOptions options;
  options.max_in_flight = 32;
  options.request_timeout = 5s;  // room for 32 handshakes on a loaded machine
  auto router = Router::start(stack(), options);
  ASSERT_TRUE(router);
  std::string hangs;
  // Builds 32 hang answers separated by commas, one for each permit.
  for (int i = 0; i < 32; ++i) hangs += std::string(i == 0 ? "" : ",") + R"({"kind":"hang"})";
  ASSERT_TRUE(stack().script(R"({"answers":[)" + hangs + "]}"));

  // Held by pointer because a Client can be neither copied nor moved; its chunk callback captures
  // the object's address.
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 32; ++i) {
    slow.push_back(std::make_unique<Client>(router->port()));
    slow.back()->send(get("/hang/" + std::to_string(i)));
  }
  // Both conditions are needed. The counter shows that all permits are taken, and the records show
  // that all 32 hang answers have been handed out, so the request sent next can neither find a
  // free permit nor be given a hang of its own.
  ASSERT_TRUE(eventually([&] { return router->counters().in_flight() == 32 && stack().records().size() == 32; }));

  Client waiting(router->port());
  waiting.send(get("/waits"));
  // Management requests take no permit.
  Client health(router->port());
  health.send(get("/health"));
  const auto probed = health.reply();
  ASSERT_TRUE(probed);
  EXPECT_EQ(probed->body, "{\"status\":\"ok\",\"upstream\":\"reachable\"}\n");
  // Still 32: the waiting request is not counted until it holds a permit, and the health check is
  // not counted at all.
  EXPECT_EQ(router->counters().in_flight(), 32u);

  // The held requests time out and hand their permits on; the waiting one goes through.
  for (auto& client : slow) {
    const auto reply = client->reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 504u);
  }
  const auto reply = waiting.reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
  // The last record, so it reached the relay after the health probe and the held requests,
  // although it was sent before the health check.
  EXPECT_EQ(stack().records().back().target, "/waits");
  EXPECT_EQ(router->counters().peak_in_flight(), 32u);
  EXPECT_TRUE(eventually([&] { return router->counters().in_flight() == 0; }));
  // A single line is expected: the 32 timeouts and the health check must leave no trace in the
  // log.
  const std::string logged = "Access GET /waits 200 " + std::to_string(reply->body.size()) + "\n";
  EXPECT_EQ(events_when(*router, logged), logged);
}

// All connections share one event loop on one thread, so a write that blocked there would stop the
// others as well. Writing to a full socket has to suspend only the task that owns it.
TEST_F(Proxying, AClientThatStopsReadingHoldsUpOnlyItsOwnConnection) {
  RouterOptions options;
  options.send_buffer = 8192;
  auto router = Router::start(stack(), options);
  ASSERT_TRUE(router);
  const std::string big(600 * 1024, 'b');
  ASSERT_TRUE(stack().script(R"({"answers":[{"kind":"respond","body":")" + big + "\"}]}"));
  // Small buffers on both sides keep the kernel from swallowing the 614400 bytes of the body.
  // Otherwise the router could finish its write and would have nothing to wait for.
  Client stalled(router->port(), 8192);
  stalled.send(get("/big"));
  const auto head = stalled.head_only();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->headers[http::field::content_length], std::to_string(big.size()));

  Client other(router->port());
  for (const char* target : {"/version", "/echo"}) {
    other.send(get(target));
    const auto reply = other.reply();
    ASSERT_TRUE(reply) << target;
    EXPECT_EQ(reply->status, 200u);
  }
  // Nothing was lost while the stalled client did not read.
  const auto rest = stalled.reply();
  ASSERT_TRUE(rest);
  // The rest is read only after the other client was served, and must be whole: the router has to
  // resume exactly where its write had stopped.
  EXPECT_EQ(rest->body, big);
}

TEST_F(Proxying, ConnectionsEndPromptlyWhenCancelled) {
  RouterOptions options;
  // Far longer than the test waits, so only the cancellation can end these connections in time.
  options.request_timeout = 120s;
  auto router = Router::start(stack(), options);
  ASSERT_TRUE(router);
  ASSERT_TRUE(stack().script(R"({"answers":[{"kind":"hang"},
      {"kind":"stream","frames":["first","second"],"delay_ms":60000}]})"));
  Client waiting(router->port());
  waiting.send(get("/hang"));
  // Makes sure the first request has taken the hang answer before the second is sent; the other
  // way round the stream would go to the wrong client.
  ASSERT_TRUE(eventually([&] { return stack().records().size() == 1; }));
  Client streaming(router->port());
  streaming.send(get("/stream"));
  // Five bytes are "first", the opening frame. Once they are read, the answer is known to have
  // started and the task is waiting for a frame a minute away.
  ASSERT_TRUE(streaming.reply(false, 5));
  Client idle(router->port());
  Client uploading(router->port());
  // Four of 1000 bytes, which leaves the task waiting for the client. Together the four
  // connections cover waiting for the relay, for a frame, for a request and for a body.
  uploading.send("POST /up HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000\r\n\r\npart");
  // In flight: the hanging request and the upload (the stream's head is out).
  ASSERT_TRUE(eventually([&] { return router->accepted() == 4 && router->counters().in_flight() == 2; }));

  router->cancel_connections();
  EXPECT_TRUE(eventually([&] { return router->ended() == 4; }));
  // A cancelled task counts as ended but not as failed.
  EXPECT_EQ(router->failed(), 0u);
  EXPECT_EQ(waiting.rest(), "");
  EXPECT_EQ(idle.rest(), "");
  EXPECT_EQ(uploading.rest(), "");
  // Only asks that the connection ended in time. What may still arrive of the cut stream is left
  // open, unlike for the other three, which must receive nothing.
  EXPECT_TRUE(streaming.rest());
  // Requests cut short by the stop have no outcome to log; the stream the
  // client had begun to receive is logged with what it got.
  EXPECT_EQ(lines(router->events()), "Access GET /stream 200 5\n");
}

}  // namespace
}  // namespace router_core::proxy
