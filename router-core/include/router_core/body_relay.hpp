// Moving a message body a piece at a time, the one loop every body the
// router reads goes through: a client's body on its way upstream, an
// upstream answer's body on its way to the client, and the probe's answer,
// which is only read. The piece buffer is the caller's, so a body of any
// length costs one piece of memory.
#pragma once

#include <cstddef>
#include <expected>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/system/error_code.hpp>

#include "router_core/tls_socket.hpp"
#include "tarnwheel/async.hpp"

namespace router_core::http1 {

// The next piece of parser's message from stream: Asio's read on a plain
// socket, and on TLS a read made at once whenever data is there.
template <bool isRequest>
[[nodiscard]] boost::asio::awaitable<boost::system::error_code> read_some(
    boost::asio::ip::tcp::socket& stream, boost::beast::flat_buffer& buffer,
    boost::beast::http::parser<isRequest, boost::beast::http::buffer_body>& parser) {
  auto [ec, n] = co_await boost::beast::http::async_read_some(stream, buffer, parser, tarnwheel::async::as_value);
  co_return ec;
}

template <bool isRequest>
[[nodiscard]] boost::asio::awaitable<boost::system::error_code> read_some(
    tls::TlsSocket& stream, boost::beast::flat_buffer& buffer,
    boost::beast::http::parser<isRequest, boost::beast::http::buffer_body>& parser) {
  return stream.drive([b = &buffer, p = &parser](tls::TlsSocket::Attempt& attempt, boost::system::error_code& ec) {
    (void)boost::beast::http::read_some(attempt, *b, *p, ec);
  });
}

// Reads the rest of parser's body from stream into piece, handing each piece
// to sink as it comes: co_await sink(size, more), with parser's body framed
// for a serializer of the same message (data and size of the piece, no data
// for an empty one, more while the body goes on). A piece of size 0 with
// more set is a chunk's head that carried no data yet. A body already read
// whole gets one call of size 0. Ends after the last piece, when sink
// answers false, or with the error of a failed read (the body broke off).
template <class Stream, bool isRequest, class Sink>
[[nodiscard]] boost::asio::awaitable<std::expected<void, boost::system::error_code>> relay_body(
    Stream& stream, boost::beast::flat_buffer& buffer,
    boost::beast::http::parser<isRequest, boost::beast::http::buffer_body>& parser, std::span<char> piece,
    Sink& sink) {
  namespace http = boost::beast::http;
  auto& body = parser.get().body();
  // Reads take what the buffer has room for: a connection's buffer sized by
  // a small first read of its head would move a large body in small pieces.
  if (buffer.capacity() < piece.size()) buffer.reserve(piece.size());
  for (;;) {
    std::size_t size = 0;
    if (!parser.is_done()) {
      body.data = piece.data();
      body.size = piece.size();
      auto ec = co_await read_some(stream, buffer, parser);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return std::unexpected(ec);
      size = piece.size() - body.size;
    }
    // Beast would frame an empty buffer as a chunk of its own, which in
    // chunked coding ends the body.
    body.data = size > 0 ? piece.data() : nullptr;
    body.size = size;
    body.more = !parser.is_done();
    if (!co_await sink(size, static_cast<bool>(body.more)) || !body.more) co_return std::expected<void, boost::system::error_code>{};
  }
}

}  // namespace router_core::http1
