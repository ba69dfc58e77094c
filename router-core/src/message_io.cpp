#include "message_io.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/system/system_error.hpp>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/this_coro.hpp>

#include "tarnwheel/async.hpp"

namespace router_core::proxy::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

// Heads are small; a read this size rarely needs a second.
constexpr std::size_t head_read_size = 16 * 1024;
// The first read of a request's head: most fit, a longer one takes a second
// read, and a connection between requests gives its buffer back.
constexpr std::size_t first_request_read = 1024;

// A head's bytes are usually there already (the connection waited for them),
// so the client's socket is read at once and waited on only when empty.
asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(asio::ip::tcp::socket& socket,
                                                                             asio::mutable_buffer buffer) {
  std::size_t n = 0;
  const auto ec = co_await tarnwheel::async::retry_when_ready(socket, [&](boost::system::error_code& failed) {
    n = socket.read_some(buffer, failed);
    return asio::socket_base::wait_read;
  });
  co_return std::pair{ec, n};
}

asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(tls::TlsSocket& socket,
                                                                             asio::mutable_buffer buffer) {
  return socket.read_some(buffer);
}

template <class Stream, class Parser>
asio::awaitable<std::expected<void, HeadFailure>> read_head_from(Stream& stream, beast::flat_buffer& buffer,
                                                                 Parser& parser, std::size_t first_read) {
  http1::HeadScanner scanner;
  for (;;) {
    if (buffer.size() > 0) {
      const auto data = buffer.data();
      const auto parsed =
          http1::parse_head(scanner, parser, std::string_view(static_cast<const char*>(data.data()), data.size()));
      if (!parsed) co_return std::unexpected(parsed.error());
      if (*parsed) {
        buffer.consume(**parsed);
        co_return std::expected<void, HeadFailure>{};
      }
    }
    // The scanner refuses a head at the limit, so the buffer stays below it
    // plus one read.
    const std::size_t want = buffer.size() == 0 ? first_read : head_read_size;
    auto [ec, n] = co_await read_some(stream, buffer.prepare(want));
    if (ec) co_return std::unexpected(ec);
    buffer.commit(n);
  }
}

}  // namespace

asio::awaitable<std::expected<void, HeadFailure>> read_head(asio::ip::tcp::socket& stream, beast::flat_buffer& buffer,
                                                            http1::RequestParser& parser) {
  return read_head_from(stream, buffer, parser, first_request_read);
}

asio::awaitable<std::expected<void, HeadFailure>> read_head(tls::TlsSocket& stream, beast::flat_buffer& buffer,
                                                            http1::ResponseParser& parser) {
  return read_head_from(stream, buffer, parser, head_read_size);
}

void reset(asio::ip::tcp::socket& socket) noexcept {
  boost::system::error_code ignored;
  (void)socket.set_option(asio::socket_base::linger(true, 0), ignored);
  (void)socket.close(ignored);
}

struct Deadline::State {
  explicit State(asio::ip::tcp::socket& socket_in) noexcept : socket(&socket_in) {}
  asio::ip::tcp::socket* socket;
  std::uint64_t generation = 0;  // moves on at every start and stop
};

Deadline::Deadline(asio::ip::tcp::socket& socket)
    : timer_(socket.get_executor()), state_(std::make_shared<State>(socket)) {}

Deadline::~Deadline() { state_->socket = nullptr; }

void Deadline::start(std::chrono::milliseconds limit) {
  const std::uint64_t generation = ++state_->generation;
  timer_.expires_after(limit);
  // A wait that fired before a later start or a stop finds itself outdated.
  timer_.async_wait([state = state_, generation](const boost::system::error_code& ec) {
    if (ec || state->generation != generation || state->socket == nullptr) return;
    boost::system::error_code ignored;
    (void)state->socket->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    (void)state->socket->cancel(ignored);
  });
}

void Deadline::stop() noexcept { ++state_->generation; }

asio::awaitable<void> cancellation_point() {
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

bool is_cancellation(const std::exception_ptr& error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const asio::multiple_exceptions& several) {
    return is_cancellation(several.first_exception());
  } catch (const boost::system::system_error& failed) {
    return failed.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace router_core::proxy::detail
