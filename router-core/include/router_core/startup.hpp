// Starting one router instance: the configuration merged and checked, the
// upstream transport built, the upstream probed once when the certificate is
// fixed, and the listener bound, or taken over from a service manager that
// holds it across restarts. Nothing here touches the running router; the
// supervisor swaps in what this builds only when all of it succeeded.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "router_core/config.hpp"
#include "router_core/tls.hpp"

namespace router_core::startup {

enum class StartupError : std::uint8_t {
  Config,       // the configuration does not load
  Refused,      // refuse_start is set
  Transport,    // the upstream transport cannot be built
  ProbeTarget,  // the upstream URL names no usable target
  ProbeFailed,  // the start-up probe failed or ran out of time
  Listen,       // the listen text resolves to nothing bindable, or the handed-over socket is unusable
};

struct StartFailure {
  StartupError kind = StartupError::Config;
  int os_error = 0;  // with Listen: the last attempt's system error
};

struct PreparedRouter {
  config::RouterConfig config;
  tls::MtlsTransport transport;
};

// The configuration, the refusal switch, the transport, the upstream URL and,
// only for a fixed certificate, one probe of the upstream.
[[nodiscard]] boost::asio::awaitable<std::expected<PreparedRouter, StartFailure>> prepare_router(
    config::RouterDefaults defaults, const config::RouterEnv& env, const config::RouterFlags& flags,
    const tls::TlsMaterials& materials);

struct Listener {
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor;
  std::string address;  // "127.0.0.1:19099", "[::1]:19099"
};

// Resolves "host:port" and binds the first address that takes it.
[[nodiscard]] boost::asio::awaitable<std::expected<Listener, StartFailure>> bind_listener(std::string_view listen);

// Listens on a duplicate of `inherited`, a socket some other process bound
// and keeps open: it must be a listening TCP socket on 127.0.0.1. The
// caller keeps `inherited`; closing the duplicate leaves the socket and the
// connections in its queue to whoever else holds it.
[[nodiscard]] std::expected<Listener, StartFailure> adopt_listener(const boost::asio::any_io_executor& executor,
                                                                   int inherited);

[[nodiscard]] std::string format_endpoint(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace router_core::startup
