#include "router_core/local.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/json/object.hpp>
#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>

#include "router_core/handlers.hpp"
#include "tarnwheel/async.hpp"
#include "tarnwheel/port.hpp"
#include "tarnwheel/unique_fd.hpp"

namespace router_core::local {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace asio::experimental::awaitable_operators;
using tarnwheel::async::as_value;

namespace {

// Long enough for a loaded kernel, short enough that a lost answer only
// delays one connection.
constexpr std::chrono::milliseconds answer_limit{1000};

// -------- the owner of the peer's socket --------

struct Request {
  nlmsghdr header;
  inet_diag_req_v2 body;
};
static_assert(sizeof(Request) == NLMSG_LENGTH(sizeof(inet_diag_req_v2)));

[[nodiscard]] Request make_request(std::uint32_t seq, const detail::Connection& c) {
  Request request{};
  request.header.nlmsg_len = sizeof(Request);
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // No NLM_F_DUMP: the kernel looks up the one socket with this exact pair.
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = seq;
  request.body.sdiag_family = c.ipv6 ? AF_INET6 : AF_INET;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0U;
  // The peer's end as source finds the peer's socket, not ours.
  auto& id = request.body.id;
  id.idiag_sport = htons(c.peer_port);
  id.idiag_dport = htons(c.our_port);
  std::memcpy(id.idiag_src, c.peer_address.data(), c.peer_address.size());
  std::memcpy(id.idiag_dst, c.our_address.data(), c.our_address.size());
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return request;
}

[[nodiscard]] bool describes(const inet_diag_msg& entry, const detail::Connection& c) {
  if (ntohs(entry.id.idiag_sport) != c.peer_port || ntohs(entry.id.idiag_dport) != c.our_port) return false;
  const auto states = [&](const std::uint32_t* stated, const std::array<std::uint8_t, 16>& address) {
    if (c.ipv6) return entry.idiag_family == AF_INET6 && std::memcmp(stated, address.data(), 16) == 0;
    if (entry.idiag_family == AF_INET) return std::memcmp(stated, address.data(), 4) == 0;
    // A dual-stack IPv6 socket on an IPv4 connection states mapped addresses.
    std::array<std::uint8_t, 16> mapped{};
    mapped[10] = 0xff;
    mapped[11] = 0xff;
    std::memcpy(mapped.data() + 12, address.data(), 4);
    return entry.idiag_family == AF_INET6 && std::memcmp(stated, mapped.data(), 16) == 0;
  };
  return states(entry.id.idiag_src, c.peer_address) && states(entry.id.idiag_dst, c.our_address);
}

template <class T>
[[nodiscard]] T read_at(std::span<const std::byte> bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// Whether the netlink socket may serve the next lookup after this outcome:
// not when an answer may still be on its way, or the socket itself failed.
[[nodiscard]] bool leaves_socket_clean(PeerError error) noexcept {
  switch (error) {
    case PeerError::NotConnected:
    case PeerError::NotFound:
    case PeerError::PeerClosed:
      return true;
    case PeerError::Netlink:
    case PeerError::Timeout:
    case PeerError::Malformed:
      return false;
  }
  return false;
}

// -------- loopback hosts --------

// "localhost" or names ending in ".localhost", every label non-empty.
[[nodiscard]] bool is_loopback_name(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  constexpr std::string_view top = "localhost";
  if (name.size() < top.size() || !boost::beast::iequals(name.substr(name.size() - top.size()), top)) return false;
  std::string_view rest = name.substr(0, name.size() - top.size());
  if (rest.empty()) return true;
  if (!rest.ends_with('.')) return false;  // "evillocalhost"
  rest.remove_suffix(1);
  for (;;) {
    const auto dot = rest.find('.');
    if (rest.substr(0, dot).empty()) return false;
    if (dot == std::string_view::npos) return true;
    rest.remove_prefix(dot + 1);
  }
}

[[nodiscard]] bool is_loopback_authority(const boost::urls::authority_view& authority) {
  if (authority.has_userinfo()) return false;
  if (authority.has_port()) {
    if (!tarnwheel::parse_port(authority.port())) return false;
  }
  switch (authority.host_type()) {
    case boost::urls::host_type::ipv4:
      return (authority.host_ipv4_address().to_uint() >> 24) == 127;
    case boost::urls::host_type::ipv6:
      return authority.host_ipv6_address().is_loopback();
    case boost::urls::host_type::name: {
      // Percent-encoded names are not what a browser sends; don't decode them.
      const std::string_view host = authority.encoded_host();
      return host.find('%') == std::string_view::npos && is_loopback_name(host);
    }
    case boost::urls::host_type::none:
    case boost::urls::host_type::ipvfuture:
      return false;
  }
  return false;
}

[[nodiscard]] bool is_loopback_host_header(std::string_view value) {
  const auto authority = boost::urls::parse_authority(value);
  return authority && is_loopback_authority(*authority);
}

// A serialized origin: http or https, a loopback host, no path or query.
[[nodiscard]] bool is_loopback_origin(std::string_view value) {
  const auto uri = boost::urls::parse_absolute_uri(value);
  if (!uri) return false;
  const auto scheme = uri->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) return false;
  if (!uri->has_authority() || !uri->encoded_path().empty() || uri->has_query()) return false;
  return is_loopback_authority(uri->authority());
}

// -------- refusal answers --------

[[nodiscard]] std::string refusal_body(std::string_view code, std::string_view text) {
  boost::json::object body;
  body.emplace("code", code);
  body.emplace("error", text);
  return handlers::json_body(body);
}

}  // namespace

namespace detail {

std::expected<Connection, PeerError> connection_of(const boost::asio::ip::tcp::socket& accepted) {
  boost::system::error_code ec;
  const auto ours = accepted.local_endpoint(ec);
  if (ec) return std::unexpected{PeerError::NotConnected};
  const auto peer = accepted.remote_endpoint(ec);
  if (ec) return std::unexpected{PeerError::NotConnected};

  // An IPv6 listener sees IPv4 clients as mapped addresses; their sockets
  // are IPv4 sockets.
  const auto unmapped = [](const boost::asio::ip::address& a) -> boost::asio::ip::address {
    if (a.is_v6() && a.to_v6().is_v4_mapped())
      return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
    return a;
  };
  const auto our_address = unmapped(ours.address());
  const auto peer_address = unmapped(peer.address());
  if (our_address.is_v4() != peer_address.is_v4()) return std::unexpected{PeerError::NotConnected};

  Connection c;
  c.ipv6 = our_address.is_v6();
  c.peer_port = peer.port();
  c.our_port = ours.port();
  if (c.ipv6) {
    c.peer_address = peer_address.to_v6().to_bytes();
    c.our_address = our_address.to_v6().to_bytes();
  } else {
    const auto p = peer_address.to_v4().to_bytes();
    const auto o = our_address.to_v4().to_bytes();
    std::memcpy(c.peer_address.data(), p.data(), p.size());
    std::memcpy(c.our_address.data(), o.data(), o.size());
  }
  return c;
}

std::expected<uid_t, PeerError> read_answer(std::span<const std::byte> datagram, std::uint32_t seq,
                                            const Connection& connection) {
  // The exact lookup answers with one message: the entry or an error.
  if (datagram.size() < NLMSG_HDRLEN) return std::unexpected{PeerError::Malformed};
  const auto header = read_at<nlmsghdr>(datagram, 0);
  if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > datagram.size())
    return std::unexpected{PeerError::Malformed};
  if (header.nlmsg_seq != seq) return std::unexpected{PeerError::Malformed};
  const auto payload = datagram.subspan(NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN);

  if (header.nlmsg_type == NLMSG_ERROR) {
    if (payload.size() < sizeof(nlmsgerr)) return std::unexpected{PeerError::Malformed};
    const int error = read_at<nlmsgerr>(payload, 0).error;
    if (error == -ENOENT) return std::unexpected{PeerError::NotFound};
    // An acknowledgement was not asked for and carries no entry.
    if (error == 0) return std::unexpected{PeerError::Malformed};
    return std::unexpected{PeerError::Netlink};
  }
  if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || payload.size() < sizeof(inet_diag_msg))
    return std::unexpected{PeerError::Malformed};
  const auto entry = read_at<inet_diag_msg>(payload, 0);
  // The lookup falls back to listening sockets: one on the peer's old port
  // belongs to whoever bound it, not to the peer.
  if (!describes(entry, connection)) return std::unexpected{PeerError::NotFound};
  // A socket its owner has closed has no inode; once in time-wait the kernel
  // reports its uid as 0, which must not pass for root.
  if (entry.idiag_inode == 0) return std::unexpected{PeerError::PeerClosed};
  return static_cast<uid_t>(entry.idiag_uid);
}

std::expected<void, PeerError> send_query(int netlink_fd, std::uint32_t seq, const Connection& connection) {
  const Request request = make_request(seq, connection);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent = 0;
  do {
    sent = ::sendto(netlink_fd, &request, sizeof request, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&kernel),
                    sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof request)) return std::unexpected{PeerError::Netlink};
  return {};
}

std::expected<std::optional<uid_t>, PeerError> take_answer(int netlink_fd, std::uint32_t seq,
                                                          const Connection& connection) {
  alignas(nlmsghdr) std::array<std::byte, 8192> buffer;
  for (;;) {
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    const ssize_t got = ::recvfrom(netlink_fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                                   reinterpret_cast<sockaddr*>(&from), &from_len);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
      return std::unexpected{PeerError::Netlink};
    }
    // Another process may send to our port id; only the kernel's word counts.
    sockaddr_nl sender{};
    std::memcpy(&sender, &from, std::min<std::size_t>(from_len, sizeof sender));
    if (from_len < sizeof sender || sender.nl_family != AF_NETLINK || sender.nl_pid != 0) continue;
    if (static_cast<std::size_t>(got) > buffer.size()) return std::unexpected{PeerError::Malformed};  // truncated
    return read_answer(std::span<const std::byte>(buffer.data(), static_cast<std::size_t>(got)), seq, connection);
  }
}

asio::awaitable<std::expected<uid_t, PeerError>> await_answer(int netlink_fd, std::uint32_t seq,
                                                              const Connection& connection,
                                                              std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<asio::posix::stream_descriptor> waiter;
  std::optional<asio::steady_timer> timer;
  for (;;) {
    auto taken = take_answer(netlink_fd, seq, connection);
    if (!taken) co_return std::unexpected{taken.error()};
    if (*taken) co_return **taken;
    // The kernel answers within the query's own send, so this is rare: the
    // wait goes to the event loop, on a descriptor of its own that it may close.
    if (!waiter) {
      const auto executor = co_await asio::this_coro::executor;
      const int copy = ::fcntl(netlink_fd, F_DUPFD_CLOEXEC, 0);
      if (copy < 0) co_return std::unexpected{PeerError::Netlink};
      waiter.emplace(executor, copy);
      timer.emplace(executor, deadline);
    }
    if (std::chrono::steady_clock::now() >= deadline) co_return std::unexpected{PeerError::Timeout};
    const auto raced = co_await (waiter->async_wait(asio::posix::descriptor_base::wait_read, as_value) ||
                                 timer->async_wait(as_value));
    if (raced.index() == 1) co_return std::unexpected{PeerError::Timeout};
  }
}

}  // namespace detail

asio::awaitable<std::expected<uid_t, PeerError>> peer_uid(const asio::ip::tcp::socket& accepted) {
  const auto connection = detail::connection_of(accepted);
  if (!connection) co_return std::unexpected{connection.error()};
  // Opening and closing a netlink socket costs as much as the lookup itself,
  // so each thread keeps one. A lookup holds it alone while it waits, so
  // another connection's lookup never reads its answer; that one opens its own.
  thread_local tarnwheel::unique_fd spare;
  thread_local std::uint32_t seq = 0;
  tarnwheel::unique_fd netlink = std::move(spare);
  if (!netlink) {
    netlink.reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG));
    if (!netlink) co_return std::unexpected{PeerError::Netlink};
  }
  const std::uint32_t ours = ++seq;
  std::expected<uid_t, PeerError> uid = std::unexpected{PeerError::Netlink};
  if (auto sent = detail::send_query(netlink.get(), ours, *connection); !sent) {
    uid = std::unexpected{sent.error()};
  } else {
    uid = co_await detail::await_answer(netlink.get(), ours, *connection, answer_limit);
  }
  if ((uid || leaves_socket_clean(uid.error())) && !spare) spare = std::move(netlink);
  co_return uid;
}

bool caller_allowed(uid_t peer) noexcept { return peer == ::geteuid() || peer == 0; }

std::optional<RequestRefusal> request_refusal(const http::request_header<>& head) {
  if (head.count(http::field::host) > 1 || head.count(http::field::origin) > 1) return RequestRefusal::AmbiguousHeaders;

  const std::string_view target = head.target();
  if (target.starts_with('/') || target == "*") {
    // No Host at all is an HTTP/1.0 client, never a browser.
    const auto host = head.find(http::field::host);
    if (host != head.end() && !is_loopback_host_header(host->value())) return RequestRefusal::HostNotLoopback;
  }

  const auto origin = head.find(http::field::origin);
  if (origin != head.end()) {
    if (!is_loopback_origin(origin->value())) return RequestRefusal::OriginNotLoopback;
    return std::nullopt;
  }
  // Browsers leave Origin out of simple GETs, but not this header.
  for (auto [it, end] = head.equal_range("sec-fetch-site"); it != end; ++it)
    if (boost::beast::iequals(it->value(), "cross-site")) return RequestRefusal::CrossSiteFetch;
  return std::nullopt;
}

http::response<http::string_body> local_client_refused() {
  static const std::string body = refusal_body("LOCAL_CLIENT_REFUSED", "local client refused");
  return handlers::error_response(http::status::forbidden, body);
}

http::response<http::string_body> local_origin_refused() {
  static const std::string body = refusal_body("LOCAL_ORIGIN_REFUSED", "local origin refused");
  return handlers::error_response(http::status::forbidden, body);
}

}  // namespace router_core::local
