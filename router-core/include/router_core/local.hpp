// Who may use the router. The listener is on loopback, yet loopback is open
// to every user of the machine and, through a browser, to every web page: a
// page can send a request to 127.0.0.1 itself (a cross-site request) or to a
// name of its own that it points at 127.0.0.1 (DNS rebinding). Either way the
// request would leave with this user's device certificate. So the server
// asks, once per accepted connection, which user owns the other end
// (peer_uid, caller_allowed), and, for every request, whether its head shows
// a web page behind it (request_refusal). Refusals get the 403 answers below.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace router_core::local {

enum class PeerError : std::uint8_t {
  NotConnected,  // the socket has no address pair (closed, never connected, reset)
  Netlink,       // the kernel's socket table could not be asked
  Timeout,       // no answer from the kernel in time
  Malformed,     // the answer could not be read
  NotFound,      // no socket on this machine has the pair: not a local peer, or gone
  PeerClosed,    // the peer's owner has closed its socket, so it names no owner any more
};

// The uid owning the other end of an accepted TCP connection over IPv4 or
// IPv6, looked up in the kernel's socket table. Never blocks the thread: a
// late answer is waited for on the event loop, for at most a second. Each
// calling thread keeps a netlink socket open for its next lookups. The
// socket must outlive the lookup.
[[nodiscard]] boost::asio::awaitable<std::expected<uid_t, PeerError>> peer_uid(
    const boost::asio::ip::tcp::socket& accepted);

// This process's effective user or root: only they may send requests.
[[nodiscard]] bool caller_allowed(uid_t peer) noexcept;

enum class RequestRefusal : std::uint8_t {
  AmbiguousHeaders,   // more than one Host or more than one Origin
  HostNotLoopback,    // origin-form request for a name that is not loopback
  OriginNotLoopback,  // sent on behalf of a page elsewhere ("null" included)
  CrossSiteFetch,     // no Origin, but the browser says a foreign site sent it
};

// Why a request must be refused, or nothing. Loopback hosts are
// "localhost", names ending in ".localhost", 127.0.0.0/8 and [::1], any
// letter case, with one trailing dot on names and with any port or none.
// Only origin-form ("/...") and "*" targets have their Host checked: any
// other (absolute or authority form) comes from a program using the router
// as its proxy, whose Host names the destination.
[[nodiscard]] std::optional<RequestRefusal> request_refusal(const boost::beast::http::request_header<>& head);

// 403 {"code":"LOCAL_CLIENT_REFUSED","error":"local client refused"}: the
// connection belongs to another user.
[[nodiscard]] boost::beast::http::response<boost::beast::http::string_body> local_client_refused();
// 403 {"code":"LOCAL_ORIGIN_REFUSED","error":"local origin refused"}: for
// every RequestRefusal.
[[nodiscard]] boost::beast::http::response<boost::beast::http::string_body> local_origin_refused();

namespace detail {

// A connection as the peer's socket sees it: its own end first.
struct Connection {
  bool ipv6 = false;
  std::array<std::uint8_t, 16> peer_address{};  // IPv4 uses the first four bytes
  std::array<std::uint8_t, 16> our_address{};
  std::uint16_t peer_port = 0;
  std::uint16_t our_port = 0;
};

// The pair of an accepted socket; IPv4 when both ends are IPv4-mapped.
[[nodiscard]] std::expected<Connection, PeerError> connection_of(const boost::asio::ip::tcp::socket& accepted);

// The lookup of the peer's socket as request seq, on a netlink socket of
// the NETLINK_SOCK_DIAG family.
[[nodiscard]] std::expected<void, PeerError> send_query(int netlink_fd, std::uint32_t seq,
                                                        const Connection& connection);
// The answer to request seq when one is queued, nothing while none is;
// datagrams that do not come from the kernel are dropped.
[[nodiscard]] std::expected<std::optional<uid_t>, PeerError> take_answer(int netlink_fd, std::uint32_t seq,
                                                                        const Connection& connection);
// take_answer until the answer comes, waiting on the event loop for at most limit.
[[nodiscard]] boost::asio::awaitable<std::expected<uid_t, PeerError>> await_answer(int netlink_fd, std::uint32_t seq,
                                                                                   const Connection& connection,
                                                                                   std::chrono::milliseconds limit);

// Reads the kernel's answer to request seq about connection.
[[nodiscard]] std::expected<uid_t, PeerError> read_answer(std::span<const std::byte> datagram, std::uint32_t seq,
                                                          const Connection& connection);

}  // namespace detail

}  // namespace router_core::local
