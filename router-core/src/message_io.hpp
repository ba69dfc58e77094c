// What the proxy's two sides share: reading a head strictly from either
// stream, writing one without sending a byte twice, the local connection's
// deadline and reset, and asking whether the calling coroutine has been
// told to stop.
#pragma once

#include <chrono>
#include <exception>
#include <expected>
#include <memory>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/error_code.hpp>

#include "router_core/http1.hpp"
#include "router_core/tls_socket.hpp"
#include "tarnwheel/async.hpp"

namespace router_core::proxy::detail {

// The stream failed (closed, reset, timed out, a TLS error), or the peer sent
// a head it must not.
using HeadFailure = std::variant<boost::system::error_code, http1::HeadError>;

// Reads until the parser holds a complete head, leaving what follows it in
// buffer; the parser must be fresh.
[[nodiscard]] boost::asio::awaitable<std::expected<void, HeadFailure>> read_head(boost::asio::ip::tcp::socket& stream,
                                                                                 boost::beast::flat_buffer& buffer,
                                                                                 http1::RequestParser& parser);
[[nodiscard]] boost::asio::awaitable<std::expected<void, HeadFailure>> read_head(tls::TlsSocket& stream,
                                                                                 boost::beast::flat_buffer& buffer,
                                                                                 http1::ResponseParser& parser);

// Writes the head serializer holds, a step safe to repeat after
// would_block: each piece that went out is consumed at once. Beast's
// write_header forgets what went out before a blocked write, so its next
// try would send the head again from its start.
template <class SyncWriteStream, class Serializer>
void write_head(SyncWriteStream& stream, Serializer& serializer, boost::system::error_code& ec) {
  ec = {};
  serializer.split(true);
  while (!serializer.is_header_done()) {
    boost::beast::http::write_some(stream, serializer, ec);
    if (ec) return;
  }
}

// Ends the connection with a reset rather than a clean close: how a client
// whose answer only the connection's end delimits learns that it broke off.
void reset(boost::asio::ip::tcp::socket& socket) noexcept;

// A local connection's one deadline: for its next head, from when it starts
// waiting for it until the head is read, and for the moment it lingers
// after our last response. Once it passes, the connection is shut down both
// ways and its pending operation cancelled; the shutdown makes it stick, as
// every later read ends too, even when the timer fired just after an
// operation completed and found nothing to cancel.
class Deadline {
 public:
  explicit Deadline(boost::asio::ip::tcp::socket& socket);
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline();

  void start(std::chrono::milliseconds limit);
  // The timer is left to run out unheeded: the next start moves it, and the
  // event loop's clock is not set twice per request.
  void stop() noexcept;

 private:
  struct State;
  boost::asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

// Runs attempt(socket, error_code&), a synchronous write on the client's
// socket, until it has gone out (retry_when_ready). The socket is
// non-blocking: serve_connection makes it so.
template <class Attempt>
[[nodiscard]] boost::asio::awaitable<boost::system::error_code> write_now(boost::asio::ip::tcp::socket& socket,
                                                                          Attempt attempt) {
  return tarnwheel::async::retry_when_ready(
      socket, [&socket, attempt = std::move(attempt)](boost::system::error_code& ec) mutable {
        attempt(socket, ec);
        return boost::asio::socket_base::wait_write;
      });
}

// Cancellation ends a connection's coroutines the way Asio ends them: the
// operation under way fails with operation_aborted, and the next co_await
// throws it, so a cancellation that arrives between two operations is not
// lost. serve_connection catches it; it is the end of the connection, not a
// failure.

// Throws operation_aborted when the calling coroutine has been cancelled:
// called where a failure is about to be logged, so a cut-short request
// logs nothing.
[[nodiscard]] boost::asio::awaitable<void> cancellation_point();

// Whether error is that exception, alone or as the first of several.
[[nodiscard]] bool is_cancellation(const std::exception_ptr& error) noexcept;

}  // namespace router_core::proxy::detail
