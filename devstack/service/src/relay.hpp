// The relay's connections: a mutual-TLS handshake (which a scripted alert may
// refuse), then HTTP/1.1 requests read byte for byte. "/enroll/renew" and the
// default echo go to the handler; every other request is recorded by the test
// upstream and answered as it scripts.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "http.hpp"
#include "upstream.hpp"

namespace devstack::service::detail {

// tls, upstream and handler must outlive the connection.
boost::asio::awaitable<void> relay_session(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls,
                                           TestUpstream& upstream, const Handler& handler);

}  // namespace devstack::service::detail
