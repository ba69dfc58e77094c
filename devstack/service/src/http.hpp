// The three servers' HTTP/1.1 plumbing: accept loops, TLS handshakes, one
// request at a time per connection, and a plain handler that turns each
// request into an answer. Handlers run on the one event-loop thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <openssl/types.h>

namespace devstack::service::detail {

// Request bodies above this are refused with 413; device requests are a few kilobytes.
inline constexpr std::size_t max_request_bytes = 1 << 20;
inline constexpr auto io_timeout = std::chrono::seconds(30);

struct Incoming {
  std::string method;
  std::string target;  // origin form, with the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  const X509* peer = nullptr;  // the verified client leaf, on the relay only
};

struct Answer {
  Answer() = default;
  Answer(unsigned status_code, std::string body_text, std::string type = "application/json")
      : status(status_code), body(std::move(body_text)), content_type(std::move(type)) {}

  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::seconds delay{0};  // held back this long before it is written
};

using Handler = std::function<Answer(const Incoming&)>;

// The response for answer; keep_alive false makes it announce the close.
[[nodiscard]] boost::beast::http::response<boost::beast::http::string_body> response_of(Answer answer,
                                                                                        unsigned version,
                                                                                        bool keep_alive);

// Starts a connection's work; the connection is the session's to serve and close.
using Session = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;

// All run until the acceptor is closed. tls, when given, must outlive every
// connection it serves, as must handler and session.
boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor& acceptor, boost::asio::ssl::context* tls,
                                         const Handler& handler);
boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor& acceptor, const Session& session);

}  // namespace devstack::service::detail
