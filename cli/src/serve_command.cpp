// serve: the router in the foreground. One serve per data directory (the
// serve lock), the router on its own thread, the process record for other
// local programs, the identity kept renewed beside it, and an orderly stop
// on SIGINT or SIGTERM.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

#include "access_log.hpp"
#include "commands.hpp"
#include "notify.hpp"
#include "prepare.hpp"
#include "print.hpp"
#include "router_contract/cli_state.hpp"
#include "router_contract/process.hpp"
#include "router_core/supervisor.hpp"
#include "router_identity/platform.hpp"
#include "socket_activation.hpp"
#include "tarnwheel/async.hpp"
#include "tarnwheel/build_settings.hpp"

namespace tarnwheel_router {
namespace {

namespace asio = boost::asio;
namespace build = tarnwheel::build;
using namespace asio::experimental::awaitable_operators;
using router_core::supervisor::RouterSupervisor;
using router_core::supervisor::SupervisorConfig;
using tarnwheel::async::as_value;

constexpr std::string_view serve_lock_name = "serve.lock";
constexpr std::string_view record_name = "router-state.json";

// Every local connection and every upstream one holds a descriptor; the
// usual soft limit of 1024 would cap the router far below what it can serve.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = std::min<rlim_t>(limit.rlim_max, 65536);
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = wanted;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

SupervisorConfig supervisor_config(const Options& options, const router_identity::store::IdentityStore& store,
                                   router_core::proxy::AccessLog access_log, tarnwheel::unique_fd listener) {
  SupervisorConfig config;
  config.defaults.listen = options.listen;
  config.listener = std::move(listener);
  config.defaults.upstream = std::string(build::relay_url);
  config.materials = router_core::tls::TlsMaterials::from_identity(store, std::string(build::relay_root_ca_pem));
  config.build_info = router_core::handlers::BuildInfo::make(std::string(build::version), std::string(build::commit),
                                                             "unknown", std::string(build::deployment_id));
  config.build_info.upstream_auth = true;
  config.command_timeout = std::chrono::seconds(2);
  config.request_timeout = std::chrono::seconds(120);
  config.stop_grace = std::chrono::seconds(5);
  config.header_read_timeout = std::chrono::seconds(10);
  config.command_capacity = 8;
  config.max_in_flight = 32;
  config.access_log = std::move(access_log);
  return config;
}

std::expected<void, Error> print_listening(const std::string& address) {
  boost::json::object line;
  line["listen_addr"] = boost::json::string_view(address.data(), address.size());
  line["state"] = "listening";
  return print(line);
}

// Ends when the maintenance task has; the task's own outcome is not kept.
struct MaintenanceDone {
  explicit MaintenanceDone(const asio::any_io_executor& executor)
      : timer(executor, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  bool done = false;
};

}  // namespace

boost::asio::awaitable<std::expected<void, Error>> serve_command(const Options& options) {
  // Taken while this is the only thread, as it changes the environment; a
  // failure counts where a listener that cannot be bound would.
  auto inherited = socket_activation::take_listener(::getpid());
  auto prepared = prepare(options, tarnwheel::async::blocking_pool().get_executor());
  if (!prepared) co_return std::unexpected(prepared.error());
  const auto executor = co_await asio::this_coro::executor;

  // Both signals are caught from the start, so a stop asked for while the
  // router is still starting waits until it can be carried out in order.
  asio::signal_set terminate(executor);
  asio::signal_set interrupt(executor);
  boost::system::error_code ec;
  (void)terminate.add(SIGTERM, ec);
  if (ec) co_return std::unexpected(Error::ShutdownFailed);
  boost::system::error_code interrupt_error;
  (void)interrupt.add(SIGINT, interrupt_error);

  // Blocks this task for up to five seconds while another serve holds it.
  auto locked = router_identity::platform::Lock::acquire(options.data_dir / serve_lock_name);
  if (!locked) co_return std::unexpected(Error::Identity(locked.error()));
  std::optional<router_identity::platform::Lock> serve_lock(std::move(*locked));

  if (!inherited) co_return std::unexpected(Error::ListenFailed);
  raise_descriptor_limit();
  AccessLogWriter access_log(STDERR_FILENO);
  auto supervisor =
      RouterSupervisor::spawn(supervisor_config(options, prepared->store, access_log.sink(), std::move(*inherited)));
  auto started = co_await supervisor.start();
  if (!started) co_return std::unexpected(Error::ListenFailed);
  const std::string listen_address = std::move(*started);

  auto self = router_contract::process::inspect(static_cast<std::int32_t>(::getpid()));
  if (!self) co_return std::unexpected(Error::StateUnavailable);
  auto record = router_contract::cli_state::ProcessRecord::create(*self, listen_address, build::version,
                                                                   build::deployment_id);
  const auto record_path = options.data_dir / record_name;
  if (auto written = router_identity::platform::atomic_write(record_path, record.to_json()); !written) {
    co_return std::unexpected(Error::Identity(written.error()));
  }
  router_contract::cli_state::RecordGuard guard(record_path, std::move(record));

  auto [stop_maintenance, maintenance_stop] = tarnwheel::async::stop_channel();
  auto maintenance = std::make_shared<MaintenanceDone>(executor);
  asio::co_spawn(executor, prepared->client.run_maintenance(std::move(maintenance_stop)),
                 [maintenance](const std::exception_ptr&) {
                   maintenance->done = true;
                   maintenance->timer.cancel();
                 });

  if (auto printed = print_listening(listen_address); !printed) co_return std::unexpected(printed.error());
  // A service manager that cannot be told only delays its own view of us;
  // the router serves either way.
  (void)notify::notify_ready();

  if (interrupt_error) {
    // Without an interrupt listener, stop at once rather than ignore SIGINT.
    terminate.cancel();
  } else {
    (void)co_await (terminate.async_wait(as_value) || interrupt.async_wait(as_value));
  }

  (void)notify::notify_stopping();
  stop_maintenance.send(true);
  while (!maintenance->done) (void)co_await maintenance->timer.async_wait(as_value);
  const bool stopped = (co_await supervisor.stop()).has_value();
  auto join = [&supervisor] {
    supervisor.shutdown();
    return true;
  };
  (void)co_await tarnwheel::async::on_blocking(tarnwheel::async::blocking_pool().get_executor(), join);
  guard.release();
  serve_lock.reset();
  if (!stopped) co_return std::unexpected(Error::ShutdownFailed);
  co_return std::expected<void, Error>{};
}

}  // namespace tarnwheel_router
