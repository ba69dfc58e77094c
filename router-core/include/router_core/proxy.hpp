// The local router's HTTP/1.1 side, in the order a request travels:
//   local_server.cpp  accepts a connection, checks the caller, reads each
//                     head strictly, reads its target once (read_target),
//                     answers "/version" and "/health" itself and holds a
//                     forwarded request to a permit and a time limit;
//   forward.cpp       one exchange with the upstream (ReverseProxy): head
//                     rewritten, body streamed up while the response's head is
//                     awaited, the certificate verdict fed back, the response
//                     streamed down with its access event;
//   connect.cpp       the upstream connection: dial, TLS, verdict.
// Beside them: message_rules.cpp (target and header rules), failures.cpp
// (failure kinds and their responses), message_io.cpp (head reading both ways).
//
// Proxied requests share a fixed number of permits and a time limit that
// covers everything up to the response's head; streaming a body afterwards is
// neither counted nor limited. Everything runs on the router thread's
// single-threaded event loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "router_contract/redaction.hpp"
#include "router_core/connect.hpp"
#include "router_core/handlers.hpp"
#include "router_core/http1.hpp"
#include "router_core/probe.hpp"
#include "router_core/tls.hpp"
#include "tarnwheel/secret.hpp"

namespace router_core::proxy {

// How one proxied request failed. The values are fixed: the first four share
// their values with tls::ConnectFailure.
enum class ProxyFailure : std::uint8_t {
  CertRequired = 0,            // no active identity
  CertExpired = 1,             // the identity needs a new login
  CertRejected = 2,            // refused locally or by the upstream
  CertServiceUnavailable = 3,  // the identity store or the certificate machinery failed
  ClientBodyRead = 4,          // the local client's request body could not be read
  UpstreamTimeout = 5,
  UpstreamFailure = 6,
};

// The certificate kinds keep their names; both network kinds become
// UpstreamFailure.
[[nodiscard]] constexpr ProxyFailure to_proxy_failure(tls::ConnectFailure failure) noexcept {
  switch (failure) {
    case tls::ConnectFailure::CertRequired:
      return ProxyFailure::CertRequired;
    case tls::ConnectFailure::CertExpired:
      return ProxyFailure::CertExpired;
    case tls::ConnectFailure::CertRejected:
      return ProxyFailure::CertRejected;
    case tls::ConnectFailure::CertServiceUnavailable:
      return ProxyFailure::CertServiceUnavailable;
    case tls::ConnectFailure::InvalidTarget:
    case tls::ConnectFailure::ConnectFailed:
      return ProxyFailure::UpstreamFailure;
  }
  return ProxyFailure::UpstreamFailure;  // unreachable: every kind is listed above
}

// A request target read once, for everything that looks at it. Targets in
// origin form ("/a?b"), absolute form (its authority dropped) and authority
// form (CONNECT's "host:port") are forwarded; a fragment is ignored.
struct RequestTarget {
  // The path routing looks at ("/" when empty), query and fragment left
  // out; empty for a target without a path, which is never a management path.
  std::string route;
  // The path and query sent upstream ("/" for the authority form); nothing
  // for the asterisk form or a target of no form, which cannot be forwarded.
  std::optional<std::string> upstream;
  // The path the access log shows: query and fragment gone, an absolute
  // target's scheme and authority too.
  tarnwheel::SecretBuffer logged;
};
[[nodiscard]] RequestTarget read_target(std::string_view target);

// Removes every header named in a Connection value (values holding anything
// but tab and printable ASCII are ignored, pieces that are not tokens too),
// then the fixed hop-by-hop headers and the identity headers only the relay
// may set. Used on requests and on responses alike.
void strip_hop_by_hop(boost::beast::http::fields& headers);

// An event stream (first Content-Type "text/event-stream", any letter case,
// parameters dropped) is marked so intermediaries neither cache nor buffer
// it. Any other content type is left as it is.
void normalize_sse_headers(boost::beast::http::fields& headers);

// The failure kind of an upstream exchange that ended in ec, first match
// winning: body_failed gives ClientBodyRead; beast::error::timeout and any
// error equivalent to errc::timed_out (asio::error::timed_out among them)
// give UpstreamTimeout; a received rejection alert (peer_certificate_rejected)
// gives CertRejected; everything else, other TLS errors included, is
// UpstreamFailure. So is operation_aborted: a caller whose own deadline
// cancelled the exchange knows it and passes beast::error::timeout instead.
[[nodiscard]] ProxyFailure classify_send_error(const boost::system::error_code& ec, bool body_failed) noexcept;

// 401, 401, 403, 503, 400, 504, 502 in the order of the kinds.
[[nodiscard]] boost::beast::http::status failure_status(ProxyFailure kind) noexcept;
// The code in Failure events: "CLIENT_CERT_REQUIRED", "CLIENT_CERT_EXPIRED",
// "CLIENT_CERT_REJECTED", "CERT_SERVICE_UNAVAILABLE",
// "client_body_read_failure", "upstream_timeout", "upstream_failure".
[[nodiscard]] std::string_view failure_code(ProxyFailure kind) noexcept;

// {"code": ..., "error": ...} for the four certificate kinds; the generic
// {"error": ...} body of the status for the other three.
[[nodiscard]] boost::json::value error_json(ProxyFailure kind);

// The whole error response: the kind's status, Content-Type
// "application/json", Content-Length, and error_json compact with sorted
// keys plus "\n" as its body.
[[nodiscard]] boost::beast::http::response<boost::beast::http::string_body> proxy_error_response(ProxyFailure kind);
// The byte length of that body, line feed included.
[[nodiscard]] std::uint64_t error_body_len(ProxyFailure kind);

// Events handed to the access-log callback, which owns them. Access is the
// access log's own record: method and path are what a client may consider
// private, so they live in wiping buffers; the path has already been
// through request_path.
using Access = router_contract::redaction::AccessLogRecord;
// Sent before the Access event of a request that ended in a ProxyFailure.
struct Failure {
  std::uint16_t status = 0;
  std::string code;  // failure_code of the kind
  tarnwheel::SecretBuffer method;
  tarnwheel::SecretBuffer path;
};
// The upstream's body broke off while it was being streamed; the request's
// Access event follows.
struct BodyError {};

using ProxyLog = std::variant<Access, Failure, BodyError>;
// Called on the router thread; it must not block for long.
using AccessLog = std::function<void(ProxyLog)>;

// ---------------------------------------------------------------------------
// Forwarding one request.

// A local request whose head has been read, with what its body is read
// through. The proxy may rewrite the head in place for the upstream.
struct ClientRequest {
  // A constructor rather than aggregate initialisation, which g++ 12 can get
  // wrong in a coroutine frame.
  ClientRequest(boost::asio::ip::tcp::socket& socket_in, boost::beast::flat_buffer& buffer_in,
                http1::RequestParser& parser_in, std::span<char> piece_in) noexcept
      : socket(socket_in),
        buffer(buffer_in),
        parser(parser_in),
        piece(piece_in),
        version(parser_in.get().version()),
        target(read_target(parser_in.get().target())) {}

  boost::asio::ip::tcp::socket& socket;
  boost::beast::flat_buffer& buffer;  // bytes read past the head
  http1::RequestParser& parser;       // holds the head; reads the body
  std::span<char> piece;              // this exchange's buffer for body pieces, both ways
  unsigned version;                   // as the client sent it (10 or 11), before the head is rewritten
  RequestTarget target;               // read before the head is rewritten
};

// Counts the body bytes of an upstream response passed to the client and hands
// the log one Access event: at the body's end, after a BodyError when the
// upstream's body breaks off, or when the response is dropped before its end.
class AccessLogBody {
 public:
  AccessLogBody(std::string_view method, std::string_view path, std::chrono::steady_clock::time_point start,
                std::uint16_t status, AccessLog log);
  AccessLogBody(AccessLogBody&& other) noexcept;
  AccessLogBody& operator=(AccessLogBody&&) = delete;
  AccessLogBody(const AccessLogBody&) = delete;
  AccessLogBody& operator=(const AccessLogBody&) = delete;
  ~AccessLogBody();

  void passed(std::size_t bytes) noexcept { bytes_ += bytes; }
  void ended() { emit(); }
  void broke();

  [[nodiscard]] std::uint64_t bytes() const noexcept { return bytes_; }

 private:
  void emit();

  tarnwheel::SecretBuffer method_;
  tarnwheel::SecretBuffer path_;  // already redacted
  std::chrono::steady_clock::time_point start_;
  std::uint16_t status_ = 0;
  std::uint64_t bytes_ = 0;
  AccessLog log_;
  bool emitted_ = false;
};

namespace detail {
struct UpstreamExchange;
}  // namespace detail

// The upstream's response once its head has arrived and been rewritten for the
// client; the body is still on the upstream connection, which serves only
// this request and closes with this object.
// The upstream's response once its head has arrived and been rewritten for
// the client; the body is still on the upstream connection, which serves
// only this request and closes with this object. Its body is counted for
// the access log.
class UpstreamResponse {
 public:
  UpstreamResponse(std::unique_ptr<detail::UpstreamExchange> exchange, AccessLogBody log) noexcept;
  UpstreamResponse(UpstreamResponse&&) noexcept;
  UpstreamResponse& operator=(UpstreamResponse&&) = delete;
  ~UpstreamResponse();

  // Writes the head, then the body a piece at a time as the upstream sends
  // it, each piece written before the next is read. A body that breaks off
  // ends early for the client too. Whether the client's connection may
  // carry another request.
  [[nodiscard]] boost::asio::awaitable<bool> send(ClientRequest& request);

 private:
  std::unique_ptr<detail::UpstreamExchange> exchange_;
  AccessLogBody log_;
};

using LocalResponse = boost::beast::http::response<boost::beast::http::string_body>;
using Response = std::variant<LocalResponse, UpstreamResponse>;

// The forward step: one exchange with the upstream per request.
class ReverseProxy {
 public:
  // upstream: the https base URL; its path and query are not used. An
  // upstream without a usable host fails every request. log may be empty.
  ReverseProxy(boost::urls::url_view upstream, tls::MtlsTransport transport, AccessLog log);

  // One upstream connection, one request, no retry: the head rewritten (the
  // target's path and query, hop-by-hop and identity headers gone, the
  // upstream's Host), the body streamed as the client sends it while the
  // response's head is awaited, the certificate verdict fed back. A body with
  // a length keeps it; a chunked one stays chunked, but GET, HEAD and
  // CONNECT send none. A failure becomes its JSON response, with a Failure and
  // an Access event. Never fails.
  [[nodiscard]] boost::asio::awaitable<Response> handle(ClientRequest& request) const;

 private:
  [[nodiscard]] boost::asio::awaitable<std::expected<std::unique_ptr<detail::UpstreamExchange>, ProxyFailure>>
  exchange(ClientRequest& request) const;

  std::expected<connect::Upstream, tls::ConnectFailure> upstream_;
  AccessLog log_;
};

// ---------------------------------------------------------------------------
// Serving local connections.

// Requests in flight; shared with the supervisor's published state.
struct RequestCounters {
  void enter() noexcept;  // in_flight + 1, then raise peak_in_flight to it by a CAS loop
  void leave() noexcept;  // in_flight - 1
  [[nodiscard]] std::uint32_t in_flight() const noexcept;
  [[nodiscard]] std::uint32_t peak_in_flight() const noexcept;

 private:
  std::atomic<std::uint32_t> in_flight_{0}, peak_{0};
};

struct ServingParams {
  handlers::BuildInfo build_info;
  std::string started_at;  // RFC 3339 UTC, whole seconds, "Z"
  boost::urls::url upstream;
  tls::MtlsTransport transport;
  probe::Prober prober;
  AccessLog access_log;              // may be empty
  std::uint32_t max_in_flight = 32;  // 0 counts as 1
  std::chrono::milliseconds request_timeout{120000};
  std::chrono::milliseconds header_read_timeout{10000};
  std::shared_ptr<RequestCounters> counters;  // a private one when empty
};

// Everything one started router's connections share.
class Serving;

// executor: the router thread's single-threaded event loop (for the permit waiters).
[[nodiscard]] std::shared_ptr<const Serving> make_serving(ServingParams params,
                                                          const boost::asio::any_io_executor& executor);

// Serves one accepted local connection until it ends: requests one after the
// other while the client keeps the connection open, each head within
// header_read_timeout (else the connection closes without a response). A
// head that is malformed or frames its body ambiguously gets 400, one over
// the head limit 431, and the connection closes. Ends promptly when
// cancelled (terminal cancellation).
[[nodiscard]] boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                                            std::shared_ptr<const Serving> serving);

// 504 {"error":"Gateway Timeout"} for a request that found no permit or no
// response head in time.
[[nodiscard]] boost::beast::http::response<boost::beast::http::string_body> timeout_response();

}  // namespace router_core::proxy
