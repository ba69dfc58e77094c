// Forwarding one request: ReverseProxy, the upstream exchange behind an
// UpstreamResponse, and streaming the response back with its access event.
#include <chrono>
#include <string>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "message_io.hpp"
#include "router_contract/redaction.hpp"
#include "router_core/body_relay.hpp"
#include "router_core/connect.hpp"
#include "router_core/proxy.hpp"
#include "tarnwheel/async.hpp"

namespace router_core::proxy {

namespace detail {

// One upstream connection carrying one request, and the response read from it.
struct UpstreamExchange {
  explicit UpstreamExchange(connect::UpstreamConnection opened) : connection(std::move(opened)) {}

  connect::UpstreamConnection connection;
  boost::beast::flat_buffer buffer;
  std::optional<http1::ResponseParser> parser;  // a fresh one per head (interim responses are skipped)
};

}  // namespace detail

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace asio::experimental::awaitable_operators;
using tarnwheel::async::as_value;
using UpstreamStream = tls::TlsSocket;
using RequestSerializer = http::request_serializer<http::buffer_body>;

constexpr std::string_view continue_response = "HTTP/1.1 100 Continue\r\n\r\n";

// A body of unknown length is not sent with these methods: servers commonly
// take such a request as one without a body.
[[nodiscard]] bool sends_no_unknown_length_body(http::verb method) noexcept {
  return method == http::verb::get || method == http::verb::head || method == http::verb::connect;
}

[[nodiscard]] std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return router_contract::redaction::latency_ms(std::chrono::steady_clock::now() - start);
}

// The failure kind of an exchange with the upstream that ended in ec. A
// rejection alert is the upstream's verdict on the certificate, reported
// before it is returned, once the certificate was put to it; before that it
// is nobody's verdict.
asio::awaitable<ProxyFailure> exchange_failed(const connect::Upstream& upstream,
                                              const connect::UpstreamConnection& connection,
                                              boost::system::error_code ec) {
  const ProxyFailure kind = classify_send_error(ec, false);
  if (kind != ProxyFailure::CertRejected) co_return kind;
  if (!connect::refused_by_alert(connection, ec)) co_return ProxyFailure::UpstreamFailure;
  co_await upstream.verdict(connection, true);
  co_return kind;
}

// The Failure and Access events of a request answered with kind's error.
void log_failure(const AccessLog& log, ProxyFailure kind, std::string_view method, std::string_view path,
                 std::chrono::steady_clock::time_point start) {
  if (!log) return;
  const auto status = static_cast<std::uint16_t>(failure_status(kind));
  log(Failure{status, std::string(failure_code(kind)), method, path});
  log(Access{method, path, status, error_body_len(kind), elapsed_ms(start)});
}

asio::awaitable<void> until_cancelled() {
  // Asio holds the deadline at the clock's end instead of overflowing.
  co_await tarnwheel::async::sleep_for(std::chrono::steady_clock::duration::max());
}

// Moves the client's body upstream a piece at a time (or only reads it, when
// it is not sent). Returns only when the client's body cannot be read, with
// body_failed set; otherwise, body done or the upstream no longer taking it,
// it waits to be cancelled and leaves the outcome to the response's head.
// Cancelled (the response's head came or failed first, or time ran out), it
// sets nothing: that is not the client's doing.
asio::awaitable<void> upload(ClientRequest& request, UpstreamStream& upstream, RequestSerializer& serializer,
                             bool send, bool expects_continue, bool& body_failed) {
  const auto client_failed = [&](const boost::system::error_code& ec) {
    body_failed = ec != asio::error::operation_aborted;
  };
  if (expects_continue) {
    auto [ec, n] = co_await asio::async_write(request.socket, asio::buffer(continue_response), as_value);
    if (ec) {
      client_failed(ec);
      co_return;
    }
  }
  bool upstream_open = send;
  auto to_upstream = [&](std::size_t size, bool more) -> asio::awaitable<bool> {
    if (!upstream_open || (size == 0 && more)) co_return true;
    auto ec = co_await upstream.drive([&](UpstreamStream::Attempt& attempt, boost::system::error_code& failed) {
      http::write(attempt, serializer, failed);
    });
    if (ec == http::error::need_buffer) ec = {};
    if (ec) upstream_open = false;  // the upstream may still answer; keep the client in step
    co_return true;
  };
  if (auto relayed =
          co_await http1::relay_body(request.socket, request.buffer, request.parser, request.piece, to_upstream);
      !relayed) {
    client_failed(relayed.error());
    co_return;
  }
  co_await until_cancelled();
}

// The response's head; interim responses (100 Continue among them) are read
// past, and a switch of protocols, which was never asked for, is refused.
asio::awaitable<std::expected<void, detail::HeadFailure>> read_response_head(detail::UpstreamExchange& exchange,
                                                                           bool head_request) {
  for (;;) {
    auto& parser = exchange.parser.emplace();
    http1::apply_limits(parser);
    if (head_request) parser.skip(true);
    auto read = co_await detail::read_head(exchange.connection.stream, exchange.buffer, parser);
    if (!read) co_return read;
    const unsigned status = parser.get().result_int();
    if (status == 101) co_return std::unexpected(http1::HeadError::Malformed);
    if (status >= 200) co_return read;
  }
}

asio::awaitable<bool> send_head(asio::ip::tcp::socket& stream,
                                http::response_serializer<http::buffer_body>& serializer) {
  const auto ec = co_await detail::write_now(stream, [&](asio::ip::tcp::socket& socket, boost::system::error_code& failed) {
    detail::write_head(socket, serializer, failed);
  });
  co_return !ec;
}

}  // namespace

// --- AccessLogBody -----------------------------------------------------------

AccessLogBody::AccessLogBody(std::string_view method, std::string_view path,
                             std::chrono::steady_clock::time_point start, std::uint16_t status, AccessLog log)
    : method_(method), path_(path), start_(start), status_(status), log_(std::move(log)) {}

AccessLogBody::AccessLogBody(AccessLogBody&& other) noexcept
    : method_(std::move(other.method_)),
      path_(std::move(other.path_)),
      start_(other.start_),
      status_(other.status_),
      bytes_(other.bytes_),
      log_(std::move(other.log_)),
      emitted_(other.emitted_) {
  other.emitted_ = true;
}

AccessLogBody::~AccessLogBody() {
  try {
    emit();
  } catch (...) {  // NOLINT(bugprone-empty-catch): a throwing log callback cannot be reported from here
  }
}

void AccessLogBody::broke() {
  if (!emitted_ && log_) log_(BodyError{});
  emit();
}

void AccessLogBody::emit() {
  if (emitted_) return;
  emitted_ = true;
  if (!log_) return;
  log_(Access{method_, path_, status_, bytes_, elapsed_ms(start_)});
}

// --- UpstreamResponse ---------------------------------------------------------

UpstreamResponse::UpstreamResponse(std::unique_ptr<detail::UpstreamExchange> exchange, AccessLogBody log) noexcept
    : exchange_(std::move(exchange)), log_(std::move(log)) {}
UpstreamResponse::UpstreamResponse(UpstreamResponse&&) noexcept = default;
UpstreamResponse::~UpstreamResponse() = default;

asio::awaitable<bool> UpstreamResponse::send(ClientRequest& request) {
  auto& exchange = *exchange_;
  auto& parser = *exchange.parser;
  auto& message = parser.get();
  const unsigned status = message.result_int();
  const bool no_body = request.parser.get().method() == http::verb::head || status == 204 || status == 304;
  bool keep_alive = request.parser.keep_alive() && request.parser.is_done();
  if (!no_body && !parser.content_length()) {
    // Chunked upstream, or ended by its connection's end: chunks for the
    // client, or for an HTTP/1.0 client the end of this connection.
    if (request.version >= 11) {
      message.chunked(true);
    } else {
      keep_alive = false;
    }
  }
  message.version(11);
  message.keep_alive(keep_alive);
  // An HTTP/1.0 client keeps the connection only when told so.
  if (keep_alive && request.version < 11) message.set(http::field::connection, "keep-alive");

  http::response_serializer<http::buffer_body> serializer(message);
  // A body whose first bytes came with the head leaves with it in one write;
  // otherwise the head goes at once, so a slow body (an event stream) never
  // holds it back.
  bool head_sent = false;
  if (no_body || (exchange.buffer.size() == 0 && !parser.is_done())) {
    head_sent = true;
    if (!co_await send_head(request.socket, serializer)) co_return false;
  }
  if (no_body) {
    log_.ended();
    co_return keep_alive;
  }
  bool client_open = true;
  auto to_client = [&](std::size_t size, bool more) -> asio::awaitable<bool> {
    if (size == 0 && more) {  // a chunk's head, no data yet
      if (!head_sent) {
        head_sent = true;
        client_open = co_await send_head(request.socket, serializer);
      }
      co_return client_open;
    }
    head_sent = true;
    auto ec = co_await detail::write_now(request.socket, [&](asio::ip::tcp::socket& socket, boost::system::error_code& failed) {
      http::write(socket, serializer, failed);
    });
    if (ec == http::error::need_buffer) ec = {};
    client_open = !ec;  // a client that went away ends the relay; the log counts what it got
    if (client_open) log_.passed(size);
    co_return client_open;
  };
  if (!co_await http1::relay_body(exchange.connection.stream, exchange.buffer, parser, request.piece, to_client)) {
    // The status goes out all the same; all the client learns is the early end.
    co_await detail::cancellation_point();
    if (!head_sent) (void)co_await send_head(request.socket, serializer);
    log_.broke();
    // A body that only the connection's end delimits would look whole after
    // a clean close.
    if (!message.chunked() && !message.has_content_length()) detail::reset(request.socket);
    co_return false;
  }
  if (!client_open) co_return false;
  log_.ended();
  co_return keep_alive;
}

// --- ReverseProxy -----------------------------------------------------------

ReverseProxy::ReverseProxy(boost::urls::url_view upstream, tls::MtlsTransport transport, AccessLog log)
    : upstream_(connect::Upstream::make(upstream, std::move(transport))), log_(std::move(log)) {}

asio::awaitable<Response> ReverseProxy::handle(ClientRequest& request) const {
  const auto start = std::chrono::steady_clock::now();
  const tarnwheel::SecretBuffer method(std::string_view(request.parser.get().method_string()));
  // Taken before the head goes upstream: the exchange rewrites it.
  const tarnwheel::SecretBuffer& path = request.target.logged;

  auto exchanged = co_await exchange(request);
  if (exchanged) {
    const auto status = static_cast<std::uint16_t>((*exchanged)->parser->get().result_int());
    co_return UpstreamResponse(std::move(*exchanged), AccessLogBody(method, path, start, status, log_));
  }
  const ProxyFailure kind = exchanged.error();
  // Cancelled (timed out, or the router stops): not an outcome to log.
  co_await detail::cancellation_point();
  log_failure(log_, kind, method, path, start);
  co_return proxy_error_response(kind);
}

asio::awaitable<std::expected<std::unique_ptr<detail::UpstreamExchange>, ProxyFailure>> ReverseProxy::exchange(
    ClientRequest& request) const {
  auto& client = request.parser;
  auto& head = client.get();
  bool body_failed = false;
  if (!upstream_ || !request.target.upstream) co_return std::unexpected(ProxyFailure::UpstreamFailure);
  const connect::Upstream& upstream = *upstream_;

  const bool has_body = !client.is_done();
  const bool send_body = has_body && !(client.chunked() && sends_no_unknown_length_body(head.method()));
  const bool expects_continue =
      has_body && request.version >= 11 && beast::iequals(head[http::field::expect], "100-continue");
  strip_hop_by_hop(head);
  head.set(http::field::host, upstream.host_header());
  head.target(*request.target.upstream);
  head.version(11);
  if (send_body && client.chunked()) head.chunked(true);

  auto opened = co_await upstream.open();
  if (!opened) co_return std::unexpected(to_proxy_failure(opened.error()));
  auto exchange = std::make_unique<detail::UpstreamExchange>(std::move(*opened));
  auto& stream = exchange->connection.stream;

  RequestSerializer serializer(head);
  if (auto ec = co_await stream.drive([&](UpstreamStream::Attempt& attempt, boost::system::error_code& failed) {
        detail::write_head(attempt, serializer, failed);
      });
      ec)
    co_return std::unexpected(co_await exchange_failed(upstream, exchange->connection, ec));

  const bool head_request = head.method() == http::verb::head;
  std::expected<void, detail::HeadFailure> response_head;
  if (has_body) {
    auto raced = co_await (upload(request, stream, serializer, send_body, expects_continue, body_failed) ||
                           read_response_head(*exchange, head_request));
    if (raced.index() == 0) co_return std::unexpected(classify_send_error({}, body_failed));
    response_head = std::move(std::get<1>(raced));
  } else {
    response_head = co_await read_response_head(*exchange, head_request);
  }
  if (!response_head) {
    if (const auto* ec = std::get_if<boost::system::error_code>(&response_head.error()))
      co_return std::unexpected(co_await exchange_failed(upstream, exchange->connection, *ec));
    co_return std::unexpected(ProxyFailure::UpstreamFailure);  // a head we cannot read one way only
  }

  auto& response = exchange->parser->get();
  co_await upstream.verdict(exchange->connection, response);
  response.erase(connect::certificate_status_header);
  strip_hop_by_hop(response);
  normalize_sse_headers(response);
  co_return exchange;
}

}  // namespace router_core::proxy
