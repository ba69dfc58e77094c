// The local router's HTTP/1.1 side: each accepted connection is served by
// one coroutine that reads request heads strictly, answers "/version" and
// "/health" itself and forwards everything else to the upstream over a new
// mutual-TLS connection per request, streaming bodies both ways a piece at a
// time. On the way the URI is rebuilt on the upstream's authority, hop-by-hop
// and identity headers go, the upstream's verdict on the certificate is fed
// back, failures before the answer's head become JSON answers, and every
// forwarded request hands one access event to the log.
//
// Proxied requests share a fixed number of permits and a time limit that
// covers everything up to the answer's head; streaming a body afterwards is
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
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "router_core/handlers.hpp"
#include "router_core/http1.hpp"
#include "router_core/probe.hpp"
#include "router_core/tls.hpp"
#include "tarnwheel/secret.hpp"

namespace router_core::proxy {

using tls::ProxyFailure;

// The upstream URI for a request target: the upstream's scheme and Host
// header authority, then the target's path and query. The upstream's own
// path and query are not used. Targets in origin form ("/a?b"), absolute
// form (its path and query are kept, its authority dropped) and authority
// form (CONNECT's "host:port", forwarded as "/") are accepted; a fragment is
// ignored. Nothing for the asterisk form, a target that is none of these, or
// an upstream without scheme or usable authority.
[[nodiscard]] std::optional<boost::urls::url> rewrite_upstream_uri(std::string_view target,
                                                                   boost::urls::url_view upstream);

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

// The whole error answer: the kind's status, Content-Type
// "application/json", Content-Length, and error_json compact with sorted
// keys plus "\n" as its body.
[[nodiscard]] boost::beast::http::response<boost::beast::http::string_body> proxy_error_response(ProxyFailure kind);
// The byte length of that body, line feed included.
[[nodiscard]] std::uint64_t error_body_len(ProxyFailure kind);

// Events handed to the access-log callback, which owns them. Method and path
// are what a client may consider private, so they live in wiping buffers;
// the path has already been through request_path.
struct Access {
  tarnwheel::SecretBuffer method;
  tarnwheel::SecretBuffer path;
  std::uint16_t status = 0;
  std::uint64_t bytes = 0;
  std::uint64_t latency_ms = 0;
};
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
  ClientRequest(boost::beast::tcp_stream& stream_in, boost::beast::flat_buffer& buffer_in,
                http1::RequestParser& parser_in, std::span<char> piece_in) noexcept
      : stream(stream_in), buffer(buffer_in), parser(parser_in), piece(piece_in), version(parser_in.get().version()) {}

  boost::beast::tcp_stream& stream;
  boost::beast::flat_buffer& buffer;  // bytes read past the head
  http1::RequestParser& parser;       // holds the head; reads the body
  std::span<char> piece;              // this exchange's buffer for body pieces, both ways
  unsigned version;                   // as the client sent it (10 or 11), before the head is rewritten
};

// Counts the body bytes of an upstream answer passed to the client and hands
// the log one Access event: at the body's end, after a BodyError when the
// upstream's body breaks off, or when the answer is dropped before its end.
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
  tarnwheel::SecretBuffer path_;  // as received; redacted when the event is made
  std::chrono::steady_clock::time_point start_;
  std::uint16_t status_ = 0;
  std::uint64_t bytes_ = 0;
  AccessLog log_;
  bool emitted_ = false;
};

namespace detail {
struct UpstreamExchange;
}  // namespace detail

// The upstream's answer once its head has arrived and been rewritten for the
// client; the body is still on the upstream connection, which serves only
// this request and closes with this object.
class UpstreamResponse {
 public:
  explicit UpstreamResponse(std::unique_ptr<detail::UpstreamExchange> exchange) noexcept;
  UpstreamResponse(UpstreamResponse&&) noexcept;
  UpstreamResponse& operator=(UpstreamResponse&&) noexcept;
  ~UpstreamResponse();

  [[nodiscard]] const boost::beast::http::response_header<>& head() const noexcept;

 private:
  friend class UpstreamAnswer;
  std::unique_ptr<detail::UpstreamExchange> exchange_;
};

// An upstream answer on its way to the client, its body counted for the log.
class UpstreamAnswer {
 public:
  UpstreamAnswer(UpstreamResponse response, AccessLogBody log) noexcept;

  // Writes the head, then the body a piece at a time as the upstream sends
  // it, each piece written before the next is read. A body that breaks off
  // ends early for the client too. Whether the client's connection may
  // carry another request.
  [[nodiscard]] boost::asio::awaitable<bool> send(ClientRequest& request);

 private:
  UpstreamResponse response_;
  AccessLogBody log_;
};

using LocalAnswer = boost::beast::http::response<boost::beast::http::string_body>;
using Answer = std::variant<LocalAnswer, UpstreamAnswer>;

class ReverseProxy {
 public:
  // upstream: the https base URL; its path and query are not used.
  // log may be empty.
  ReverseProxy(boost::urls::url upstream, tls::MtlsTransport transport, AccessLog log);

  // Forwards the request once; a failure becomes its JSON answer, with a
  // Failure and an Access event. Never fails.
  [[nodiscard]] boost::asio::awaitable<Answer> handle(ClientRequest& request) const;

  // One upstream connection, one request, no retry: the head rewritten (URI
  // on the upstream's authority, hop-by-hop and identity headers gone, Host
  // set), the body streamed as the client sends it while the answer's head
  // is awaited, the certificate verdict fed back. A body with a length keeps
  // it; a chunked one stays chunked, but GET, HEAD and CONNECT send none.
  [[nodiscard]] boost::asio::awaitable<std::expected<UpstreamResponse, ProxyFailure>> proxy_once(
      ClientRequest& request) const;

  [[nodiscard]] UpstreamAnswer wrap_access_log(UpstreamResponse response, std::string_view method,
                                               std::string_view path,
                                               std::chrono::steady_clock::time_point start) const;

 private:
  boost::urls::url upstream_;
  std::optional<std::string> host_;  // the Host header every forwarded request carries
  tls::MtlsTransport transport_;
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
// header_read_timeout (else the connection closes without an answer). A
// head that is malformed or frames its body ambiguously gets 400, one over
// the head limit 431, and the connection closes. Ends promptly when
// cancelled (terminal cancellation).
[[nodiscard]] boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                                            std::shared_ptr<const Serving> serving);

// "/version" and "/health" (exact paths, the query plays no part) answered
// here, every other request, whatever its method, forwarded. Never fails.
[[nodiscard]] boost::asio::awaitable<Answer> serve_request(ClientRequest& request, const Serving& serving);

// 504 {"error":"Gateway Timeout"} for a request that found no permit or no
// answer head in time.
[[nodiscard]] boost::beast::http::response<boost::beast::http::string_body> timeout_response();

}  // namespace router_core::proxy
