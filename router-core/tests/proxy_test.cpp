#include "router_core/proxy.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/url/parse.hpp>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "tarnwheel/json.hpp"

namespace router_core::proxy {
namespace {

namespace http = boost::beast::http;
using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

http::fields make_fields(const Headers& headers) {
  http::fields fields;
  for (const auto& [name, value] : headers) fields.insert(name, value);
  return fields;
}

// Name as inserted and value, in the order the fields hold them.
Headers listed(const http::fields& fields) {
  Headers out;
  for (const auto& field : fields) out.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return out;
}

TEST(RewriteUpstreamUri, TargetPathOnTheUpstreamAuthority) {
  struct Case {
    std::string_view target;
    std::string_view upstream;
    std::optional<std::string_view> rewritten;
  };
  constexpr Case cases[] = {
      {"/a/b?c=1", "https://relay.example/base", "https://relay.example/a/b?c=1"},
      {"/a?b", "https://relay.example:443/base?q=1#f", "https://relay.example:443/a?b"},
      {"/x", "https://[::1]:8443", "https://[::1]:8443/x"},
      {"/caf%C3%A9?q=%20", "https://relay.example", "https://relay.example/caf%C3%A9?q=%20"},
      {"/a#frag", "https://relay.example", "https://relay.example/a"},
      {"//twice", "https://relay.example", "https://relay.example//twice"},
      {"http://other.example:80/p?q=1", "https://relay.example", "https://relay.example/p?q=1"},
      {"http://other.example", "https://relay.example", "https://relay.example/"},
      {"relay.example:443", "https://relay.example", "https://relay.example/"},  // CONNECT
      {"127.0.0.1:8080", "https://relay.example:8443", "https://relay.example:8443/"},
      {"", "https://relay.example", "https://relay.example/"},
      {"*", "https://relay.example", std::nullopt},
      {"/a b", "https://relay.example", std::nullopt},
      {"a/b", "https://relay.example", std::nullopt},
      {"/a", "//relay.example", std::nullopt},    // upstream without scheme
      {"/a", "https:/relay", std::nullopt},       // without authority
      {"/a", "https://:443", std::nullopt},       // with an empty host
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.target << " on " << c.upstream);
    const auto upstream = boost::urls::parse_uri_reference(c.upstream);
    ASSERT_TRUE(upstream);
    const auto rewritten = rewrite_upstream_uri(c.target, *upstream);
    ASSERT_EQ(rewritten.has_value(), c.rewritten.has_value());
    if (c.rewritten) {
      EXPECT_EQ(rewritten->buffer(), *c.rewritten);
    }
  }
}

TEST(StripHopByHop, RemovesConnectionNamedFixedAndIdentityHeaders) {
  struct Case {
    const char* name;
    Headers in;
    Headers out;
  };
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
      {"a WebSocket handshake becomes an ordinary request",
       {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Key", "k"},
        {"Sec-WebSocket-Version", "13"}},
       {{"Sec-WebSocket-Key", "k"}, {"Sec-WebSocket-Version", "13"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::fields fields = make_fields(c.in);
    strip_hop_by_hop(fields);
    EXPECT_EQ(listed(fields), c.out);
  }
}

TEST(NormalizeSseHeaders, MarksOnlyEventStreams) {
  const Headers marked = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"},
                          {"x-accel-buffering", "no"}};
  struct Case {
    const char* name;
    Headers in;
    Headers out;
  };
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

boost::system::error_code openssl_error(int reason) {
  return {static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, reason)), boost::asio::error::get_ssl_category()};
}

TEST(ClassifySendError, FirstMatchWins) {
  namespace asio_error = boost::asio::error;
  struct Case {
    const char* name;
    boost::system::error_code ec;
    bool body_failed;
    ProxyFailure kind;
  };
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

TEST(ProxyErrorResponse, SevenAnswersByteForByte) {
  struct Case {
    ProxyFailure kind;
    unsigned status;
    std::string_view code;
    std::string_view body;
  };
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
    const Headers headers = {{"Content-Type", "application/json"},
                             {"Content-Length", std::to_string(c.body.size())}};
    EXPECT_EQ(listed(response.base()), headers);
    EXPECT_EQ(error_body_len(c.kind), c.body.size());
    EXPECT_EQ(failure_code(c.kind), c.code);
    EXPECT_EQ(tarnwheel::json::write_sorted(error_json(c.kind)) + "\n", c.body);
  }
}

}  // namespace
}  // namespace router_core::proxy
