// The owner lookup runs once per accepted connection. Measured as the
// server calls it (the thread's netlink socket, kept open) and with a fresh
// netlink socket per lookup, which shows what keeping it saves, over an IPv4
// and an IPv6 loopback connection; then the check of a request head.
#include <linux/netlink.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string_view>

#include <benchmark/benchmark.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "router_core/local.hpp"
#include "tarnwheel/unique_fd.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using router_core::local::peer_uid;

// One accepted loopback connection, held open for the whole run.
struct Connected {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  tcp::socket client{io};
  tcp::socket accepted{io};

  explicit Connected(const asio::ip::address& loopback) {
    boost::system::error_code ec;
    acceptor.open(loopback.is_v4() ? tcp::v4() : tcp::v6(), ec);
    if (!ec) acceptor.bind({loopback, 0}, ec);
    if (!ec) acceptor.listen(1, ec);
    if (!ec) client.connect(acceptor.local_endpoint(), ec);
    if (!ec) acceptor.accept(accepted, ec);
    if (ec) std::abort();
  }
};

asio::ip::address loopback(std::int64_t family) {
  return family == 6 ? asio::ip::address(asio::ip::address_v6::loopback())
                     : asio::ip::address(asio::ip::address_v4::loopback());
}

// The lookup as the server runs it, on the connection's event loop.
uid_t lookup(Connected& c) {
  std::optional<uid_t> out;
  asio::co_spawn(c.io, peer_uid(c.accepted), [&](const std::exception_ptr& failed, auto uid) {
    if (!failed && uid) out = *uid;
  });
  c.io.run();
  c.io.restart();
  if (!out) std::abort();
  return *out;
}

void BM_PeerUid(benchmark::State& state) {
  Connected c(loopback(state.range(0)));
  for (auto _ : state) {
    auto uid = lookup(c);
    benchmark::DoNotOptimize(uid);
  }
}
BENCHMARK(BM_PeerUid)->Arg(4)->Arg(6);

void BM_PeerUidFreshNetlinkSocket(benchmark::State& state) {
  namespace detail = router_core::local::detail;
  Connected c(loopback(state.range(0)));
  const auto connection = detail::connection_of(c.accepted);
  if (!connection) std::abort();
  for (auto _ : state) {
    const tarnwheel::unique_fd netlink(
        ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG));
    if (!netlink || !detail::send_query(netlink.get(), 1, *connection)) std::abort();
    // The kernel answers within the send.
    auto uid = detail::take_answer(netlink.get(), 1, *connection);
    if (!uid || !*uid) std::abort();
    benchmark::DoNotOptimize(uid);
  }
}
BENCHMARK(BM_PeerUidFreshNetlinkSocket)->Arg(4)->Arg(6);

void BM_RequestRefusal(benchmark::State& state) {
  constexpr std::string_view head =
      "POST /v1/things?x=1 HTTP/1.1\r\nHost: localhost:19099\r\nOrigin: http://127.0.0.1:3000\r\n"
      "Content-Type: application/json\r\nSec-Fetch-Site: cross-site\r\nContent-Length: 0\r\n\r\n";
  http::request_parser<http::empty_body> parser;
  boost::system::error_code ec;
  parser.put(asio::buffer(head.data(), head.size()), ec);
  if (ec || !parser.is_header_done()) std::abort();
  const auto& request = parser.get();
  for (auto _ : state) {
    auto refusal = router_core::local::request_refusal(request);
    if (refusal) std::abort();
    benchmark::DoNotOptimize(refusal);
  }
}
BENCHMARK(BM_RequestRefusal);

}  // namespace

BENCHMARK_MAIN();
