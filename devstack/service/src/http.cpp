/*
 * Carries connections from accept to close. The accept loop spawns one coroutine per connection,
 * which sets up plain TCP or TLS and then enters the shared exchange loop: read a request, call
 * the handler, wait out any delay, write the response, repeat while the connection is kept alive.
 * Each read, write and handshake gets its own deadline on the TCP layer, which both stream kinds
 * have underneath. Handlers are called directly in the loop, so one that blocks stalls every
 * connection on that thread.
 */
#include "http.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "tarnwheel/async.hpp"

namespace devstack::service::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using tarnwheel::async::as_value;

// The choice is made at compile time because a plain stream has no SSL handle. The pointer is
// borrowed from the TLS connection and must not be freed or kept beyond it; it is null when the
// client sent no certificate.
template <class Stream>
[[nodiscard]] const X509* peer_of(Stream& stream) {
  if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
    return SSL_get0_peer_certificate(stream.native_handle());
  } else {
    return nullptr;
  }
}

[[nodiscard]] Incoming incoming_of(http::request<http::string_body>& request, const X509* peer) {
  Incoming in;
  in.method = std::string(request.method_string());
  in.target = std::string(request.target());
  for (const auto& field : request) {
    in.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  // The body is moved, not copied, so the request has none afterwards; the other parts stay
  // readable.
  in.body = std::move(request.body());
  in.peer = peer;
  return in;
}

template <class Stream>
asio::awaitable<void> exchange_loop(Stream& stream, const Handler& handler) {
  auto& lowest = beast::get_lowest_layer(stream);
  // Lives outside the loop because a read may take in the start of the next request, which the
  // next round must find here. The parser is new each round, since one parser handles one message.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(16384);
    parser.body_limit(max_request_bytes);
    lowest.expires_after(io_timeout);
    auto [read_error, read_bytes] = co_await http::async_read(stream, buffer, parser, as_value);
    // The rest of the oversized body is still unread, so the connection cannot carry another
    // request: the answer announces the close and the loop ends. There is no parsed request to
    // take a version from, hence the fixed 11 for HTTP/1.1.
    if (read_error == http::error::body_limit) {
      Answer refused{413, R"({"code":"REQUEST_TOO_LARGE"})"};
      auto response = response_of(std::move(refused), 11, false);
      lowest.expires_after(io_timeout);
      co_await http::async_write(stream, response, as_value);
      co_return;
    }
    // A peer that closed, a timeout and malformed HTTP all end the connection without an answer.
    if (read_error) co_return;

    auto request = parser.release();
    const bool keep_alive = request.keep_alive();
    const unsigned version = request.version();
    Answer answer;
    try {
      answer = handler(incoming_of(request, peer_of(stream)));
    } catch (const std::exception&) {
      answer = Answer{500, R"({"code":"INTERNAL_ERROR"})"};
    }
    if (answer.delay.count() > 0) {
      // A delay may exceed io_timeout, so the deadline is lifted while the answer is held back and
      // set afresh for the write.
      lowest.expires_never();
      co_await tarnwheel::async::sleep_for(answer.delay);
    }
    auto response = response_of(std::move(answer), version, keep_alive);
    lowest.expires_after(io_timeout);
    auto [write_error, written] = co_await http::async_write(stream, response, as_value);
    if (write_error || !keep_alive) co_return;
  }
}

asio::awaitable<void> plain_session(tcp::socket socket, const Handler& handler) {
  beast::tcp_stream stream(std::move(socket));
  co_await exchange_loop(stream, handler);
  boost::system::error_code ignored;
  // Closing only the sending side lets the client read the last response to its end; the socket
  // itself closes with the stream.
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> tls_session(tcp::socket socket, asio::ssl::context& tls, const Handler& handler) {
  beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), tls);
  beast::get_lowest_layer(stream).expires_after(io_timeout);
  auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::server, as_value);
  if (handshake_error) co_return;
  co_await exchange_loop(stream, handler);
  // A client that never answers the TLS close is dropped after five seconds.
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
  co_await stream.async_shutdown(as_value);
}

}  // namespace

// The version has to be set before keep_alive, which picks the Connection header by it, and the
// body before prepare_payload, which derives Content-Length from it. Extra headers are inserted,
// not set, so repeated names all go out; an empty content type leaves that header away.
http::response<http::string_body> response_of(Answer answer, unsigned version, bool keep_alive) {
  http::response<http::string_body> response;
  response.version(version);
  response.result(answer.status);
  if (!answer.content_type.empty()) response.set(http::field::content_type, answer.content_type);
  for (auto& [name, value] : answer.headers) response.insert(name, value);
  response.body() = std::move(answer.body);
  response.keep_alive(keep_alive);
  response.prepare_payload();
  return response;
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, asio::ssl::context* tls, const Handler& handler) {
  // The lambdas are no coroutines themselves: they pass tls and handler on to free functions, so a
  // running connection does not depend on this Session object. It lives in this coroutine's frame
  // while the inner loop uses it.
  const Session session = tls != nullptr ? Session([tls, &handler](tcp::socket socket) {
    return tls_session(std::move(socket), *tls, handler);
  })
                                         : Session([&handler](tcp::socket socket) {
                                             return plain_session(std::move(socket), handler);
                                           });
  co_await accept_loop(acceptor, session);
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, const Session& session) {
  auto executor = co_await asio::this_coro::executor;
  while (acceptor.is_open()) {
    auto [error, socket] = co_await acceptor.async_accept(as_value);
    // Closing the acceptor cancels the pending accept with this error, which is how the loop
    // normally ends.
    if (error == asio::error::operation_aborted) co_return;
    if (error) {
      // Out of descriptors and the like: give the system a moment instead of spinning.
      co_await tarnwheel::async::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    // Spawned rather than awaited, so a slow connection does not hold up the next accept.
    asio::co_spawn(executor, session(std::move(socket)), asio::detached);
  }
}

}  // namespace devstack::service::detail
