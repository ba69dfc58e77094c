// The start sequence of one router instance.
#include "router_core/startup.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>

#include "router_core/probe.hpp"
#include "tarnwheel/async.hpp"
#include "tarnwheel/port.hpp"
#include "tarnwheel/unique_fd.hpp"

namespace router_core::startup {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using tarnwheel::async::as_value;

constexpr int listen_backlog = 128;
// A probe time limit of zero means "use the default".
constexpr std::chrono::seconds fallback_probe_timeout{5};

[[nodiscard]] std::unexpected<StartFailure> fail(StartupError kind, int os_error = 0) {
  return std::unexpected(StartFailure{kind, os_error});
}

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port" with the port after the last colon and an IPv6 host in brackets.
[[nodiscard]] std::optional<HostPort> split_listen(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (!tarnwheel::parse_port(port)) return std::nullopt;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  return HostPort{std::string(host), std::string(port)};
}

}  // namespace

std::string format_endpoint(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return text + ":" + std::to_string(endpoint.port());
}

asio::awaitable<std::expected<PreparedRouter, StartFailure>> prepare_router(config::RouterDefaults defaults,
                                                                             const config::RouterEnv& env,
                                                                             const config::RouterFlags& flags,
                                                                             const tls::TlsMaterials& materials) {
  auto loaded = config::load_router_config(std::move(defaults), env, flags);
  if (!loaded) co_return fail(StartupError::Config);
  if (loaded->refuse_start) co_return fail(StartupError::Refused);
  auto transport = tls::MtlsTransport::make(materials, loaded->tls13_only);
  if (!transport) co_return fail(StartupError::Transport);
  auto upstream = config::validate_upstream_url(loaded->upstream);
  if (!upstream) co_return fail(StartupError::ProbeTarget);

  // A fixed certificate can be tried now; an identity may not exist yet, so
  // a router that follows the identity store starts without reaching out.
  if (!transport->identity_mode()) {
    std::chrono::nanoseconds limit = loaded->probe_timeout.to_chrono_saturated();
    if (limit == limit.zero()) limit = fallback_probe_timeout;
    const probe::Prober prober(*transport, *upstream, limit);
    const auto probed = co_await prober.probe();
    if (!probed.reachable()) {
      const bool no_target = probed.verdict && !*probed.verdict && probed.verdict->error() == probe::ProbeError::Target;
      co_return fail(no_target ? StartupError::ProbeTarget : StartupError::ProbeFailed);
    }
  }
  co_return PreparedRouter{std::move(*loaded), std::move(*transport)};
}

asio::awaitable<std::expected<Listener, StartFailure>> bind_listener(std::string_view listen) {
  auto parts = split_listen(listen);
  if (!parts) co_return fail(StartupError::Listen, EINVAL);

  const auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [resolve_error, results] =
      co_await resolver.async_resolve(parts->host, parts->port, tcp::resolver::numeric_service, as_value);
  if (resolve_error) co_return fail(StartupError::Listen, resolve_error.value());
  // An empty answer is its own error, as a lookup that found nothing.
  int last_error = EADDRNOTAVAIL;
  for (const auto& entry : results) {
    auto acceptor = std::make_shared<tcp::acceptor>(executor);
    boost::system::error_code ec;
    const tcp::endpoint endpoint = entry.endpoint();
    // Asio opens its sockets close-on-exec; the acceptor is non-blocking to
    // the event loop by construction.
    (void)acceptor->open(endpoint.protocol(), ec);
    if (!ec) (void)acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) (void)acceptor->bind(endpoint, ec);
    if (!ec) (void)acceptor->listen(listen_backlog, ec);
    tcp::endpoint local;
    if (!ec) local = acceptor->local_endpoint(ec);
    if (ec) {
      last_error = ec.value();
      continue;
    }
    co_return Listener{std::move(acceptor), format_endpoint(local)};
  }
  co_return fail(StartupError::Listen, last_error);
}

std::expected<Listener, StartFailure> adopt_listener(const asio::any_io_executor& executor, int inherited) {
  // Each mismatch is reported as the system error closest to it.
  struct Wanted {
    int option;
    int value;
    int error;
  };
  constexpr std::array<Wanted, 4> wanted{{
      {SO_DOMAIN, AF_INET, EAFNOSUPPORT},
      {SO_TYPE, SOCK_STREAM, EPROTOTYPE},
      {SO_PROTOCOL, IPPROTO_TCP, EPROTONOSUPPORT},
      {SO_ACCEPTCONN, 1, EINVAL},
  }};
  for (const Wanted& want : wanted) {
    int value = 0;
    socklen_t length = sizeof value;
    if (::getsockopt(inherited, SOL_SOCKET, want.option, &value, &length) != 0) {
      return fail(StartupError::Listen, errno);
    }
    if (value != want.value) return fail(StartupError::Listen, want.error);
  }
  // The same rule as for a listen text: this machine only, by its one address.
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(inherited, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return fail(StartupError::Listen, errno);
  }
  if (local.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) return fail(StartupError::Listen, EADDRNOTAVAIL);

  // A duplicate, so a stop can close ours and a later start can take the
  // socket again. Never shut down: that would end the listening for every
  // holder and reset the connections waiting in its queue.
  tarnwheel::unique_fd copy(::fcntl(inherited, F_DUPFD_CLOEXEC, 0));
  if (!copy) return fail(StartupError::Listen, errno);
  auto acceptor = std::make_shared<tcp::acceptor>(executor);
  boost::system::error_code ec;
  (void)acceptor->assign(tcp::v4(), copy.get(), ec);
  if (ec) return fail(StartupError::Listen, ec.value());
  (void)copy.release();
  const tcp::endpoint endpoint = acceptor->local_endpoint(ec);
  if (ec) return fail(StartupError::Listen, ec.value());
  return Listener{std::move(acceptor), format_endpoint(endpoint)};
}

}  // namespace router_core::startup
