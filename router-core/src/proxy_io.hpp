// What the proxy's two sides share: reading a head strictly from either
// stream, and asking whether the calling coroutine has been told to stop.
#pragma once

#include <expected>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/system/error_code.hpp>

#include "router_core/http1.hpp"

namespace router_core::proxy::detail {

// The stream failed (closed, reset, timed out, a TLS error), or the peer sent
// a head it must not.
using HeadFailure = std::variant<boost::system::error_code, http1::HeadError>;

// Reads until the parser holds a complete head, leaving what follows it in
// buffer; the parser must be fresh.
[[nodiscard]] boost::asio::awaitable<std::expected<void, HeadFailure>> read_head(boost::beast::tcp_stream& stream,
                                                                                  boost::beast::flat_buffer& buffer,
                                                                                  http1::RequestParser& parser);
[[nodiscard]] boost::asio::awaitable<std::expected<void, HeadFailure>> read_head(
    boost::beast::ssl_stream<boost::beast::tcp_stream>& stream, boost::beast::flat_buffer& buffer,
    http1::ResponseParser& parser);

// Whether the calling coroutine has been cancelled. Coroutines of the proxy
// turn off Asio's throwing on cancellation, so after an operation fails they
// ask here before starting the next.
[[nodiscard]] boost::asio::awaitable<bool> stop_requested();

}  // namespace router_core::proxy::detail
