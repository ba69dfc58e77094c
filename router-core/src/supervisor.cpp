// The router thread, its actor and the caller's handle.
#include "router_core/supervisor.hpp"

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <list>
#include <utility>
#include <variant>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "router_core/handlers.hpp"
#include "router_core/probe.hpp"
#include "tarnwheel/async.hpp"
#include "tarnwheel/door.hpp"

namespace router_core::supervisor {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using steady_clock = std::chrono::steady_clock;
using tarnwheel::async::Answer;
using tarnwheel::async::as_value;
using tarnwheel::async::Door;
using tarnwheel::async::NoAnswer;
using Kind = SupervisorError::Kind;

namespace {

// Connections at once after which their going hands memory back.
constexpr std::size_t trim_after = 64;

[[noreturn]] void die(const char* what) {
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

[[nodiscard]] std::unexpected<SupervisorError> fail(Kind kind) { return std::unexpected(SupervisorError{kind}); }

using StartResult = std::expected<std::string, SupervisorError>;
using StopResult = std::expected<void, SupervisorError>;

struct StartCommand {
  Answer<StartResult> answer;
};
struct StopCommand {
  Answer<StopResult> answer;
};
using Command = std::variant<StartCommand, StopCommand>;
// The commands waiting behind the one at hand; the router thread's alone.
using Inbox = asio::experimental::channel<void(boost::system::error_code, Command)>;

// Connections beyond this many are closed as soon as they are accepted. Each
// one holds a local and possibly an upstream descriptor, so the cap follows
// the descriptor limit and leaves room for the store, the listener and the
// resolver.
[[nodiscard]] std::size_t connection_cap() {
  constexpr std::size_t reserve = 64;
  constexpr std::size_t most = 16384;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return most;
  const auto descriptors = static_cast<std::size_t>(limit.rlim_cur);
  if (descriptors <= 2 * reserve) return 1;
  return std::min(most, (descriptors - reserve) / 2);
}

// Everything of the router. Made before the router thread starts, and from
// then on touched by nothing but that thread.
class Router {
 public:
  Router(asio::io_context& io, SupervisorConfig config, std::shared_ptr<SharedState> state)
      : io_(io),
        config_(std::move(config)),
        state_(std::move(state)),
        inbox_(io, std::max<std::size_t>(config_.command_capacity, 1)),
        drained_(io) {}

  // What the handle posts, run on the router thread.
  void receive(Command command) {
    if (!inbox_.is_open()) return;  // dropped: the caller hears Unavailable
    // A refused command is left as it was.
    if (inbox_.try_send(boost::system::error_code{}, std::move(command))) return;
    std::visit([](auto& refused) { refused.answer.give(fail(Kind::Timeout)); }, command);
  }
  void hang_up() { inbox_.close(); }

  // One command at a time, to completion.
  asio::awaitable<void> run() {
    status_.router_thread = std::this_thread::get_id();
    for (;;) {
      auto [ec, command] = co_await inbox_.async_receive(as_value);
      if (ec) break;  // the handle hung up
      if (auto* start = std::get_if<StartCommand>(&command)) {
        start->answer.give(co_await handle_start());
      } else if (auto* stop = std::get_if<StopCommand>(&command)) {
        stop->answer.give(co_await stop_router());
      }
    }
    // Nobody can ask for anything any more: cut everything without grace.
    close_listener();
    serving_.reset();
    cancel_connections();
  }

 private:
  struct Connection {
    asio::cancellation_signal cancel;
  };

  void publish() {
    status_.accepting = listener_ != nullptr;
    state_->update(status_);
  }

  asio::awaitable<StartResult> handle_start() {
    if (listener_) co_return fail(Kind::AlreadyRunning);
    status_.phase = Phase::Starting;
    status_.listen_address.reset();
    status_.last_failure.reset();
    status_.last_startup_error.reset();
    publish();

    auto started = co_await start_sequence();
    if (!started) {
      status_.phase = Phase::Failed;
      status_.last_failure = LastFailure::Start;
      status_.last_startup_error = started.error().kind;
      publish();
      co_return std::unexpected(
          SupervisorError{Kind::Startup, started.error().kind, started.error().os_error});
    }
    auto& [listener, serving] = *started;
    listener_ = listener.acceptor;
    serving_ = std::move(serving);
    status_.phase = Phase::Listening;
    status_.listen_address = listener.address;
    publish();
    asio::co_spawn(io_, accept_loop(listener_), asio::detached);
    co_return listener.address;
  }

  using Started = std::pair<startup::Listener, std::shared_ptr<const proxy::Serving>>;

  asio::awaitable<std::expected<Started, startup::StartFailure>> start_sequence() {
    auto prepared = co_await startup::prepare_router(config_.defaults, config_.env, config_.flags, config_.materials);
    if (!prepared) co_return std::unexpected(prepared.error());
    std::expected<startup::Listener, startup::StartFailure> listener;
    if (config_.listener) {
      listener = startup::adopt_listener(io_.get_executor(), config_.listener.get());
    } else {
      listener = co_await startup::bind_listener(prepared->config.listen);
    }
    if (!listener) co_return std::unexpected(listener.error());
    auto serving = serving_from_prepared(std::move(*prepared));
    if (!serving) co_return std::unexpected(serving.error());
    co_return Started{std::move(*listener), std::move(*serving)};
  }

  std::expected<std::shared_ptr<const proxy::Serving>, startup::StartFailure> serving_from_prepared(
      startup::PreparedRouter prepared) {
    auto upstream = config::validate_upstream_url(prepared.config.upstream);
    if (!upstream) return std::unexpected(startup::StartFailure{StartupError::ProbeTarget});
    std::chrono::nanoseconds probe_limit = prepared.config.probe_timeout.to_chrono_saturated();
    if (probe_limit == probe_limit.zero()) probe_limit = std::chrono::seconds(5);
    proxy::ServingParams params{
        .build_info = config_.build_info,
        .started_at = handlers::rfc3339_utc(std::chrono::system_clock::now()),
        .upstream = *upstream,
        .transport = prepared.transport,
        .prober = probe::Prober(prepared.transport, *upstream, probe_limit),
        .access_log = config_.access_log,
        .max_in_flight = std::max<std::uint32_t>(config_.max_in_flight, 1),
        .request_timeout = config_.request_timeout,
        .header_read_timeout = config_.header_read_timeout,
        .counters = state_->counters(),
    };
    return proxy::make_serving(std::move(params), io_.get_executor());
  }

  asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> listener) {
    const std::size_t cap = connection_cap();
    for (;;) {
      auto [ec, socket] = co_await listener->async_accept(as_value);
      // Closed by a stop or a new start: someone else owns the state now.
      if (listener != listener_) co_return;
      if (ec) {
        // Not retried: the router goes down and waits for the next start.
        close_listener();
        serving_.reset();
        status_.phase = Phase::Failed;
        status_.last_failure = LastFailure::Accept;
        status_.listen_address.reset();
        publish();
        co_return;
      }
      if (connections_.size() >= cap) continue;  // the socket closes here
      // Answers are written in pieces (head, body frames); none may wait
      // for the client's delayed acknowledgement of the one before.
      boost::system::error_code nodelay_ec;
      (void)socket.set_option(tcp::no_delay(true), nodelay_ec);
      spawn_connection(std::move(socket));
    }
  }

  void spawn_connection(tcp::socket socket) {
    auto it = connections_.emplace(connections_.end());
    peak_connections_ = std::max(peak_connections_, connections_.size());
    auto done = [this, it](const std::exception_ptr& error) {
      if (error && listener_) {
        status_.phase = Phase::Degraded;
        status_.last_failure = LastFailure::ConnectionPanic;
        publish();
      }
      // Erased from a fresh handler: the task's cancellation slot is let go
      // of only after this completion has run.
      asio::post(io_, [this, it] {
        connections_.erase(it);
        if (!connections_.empty()) return;
        drained_.cancel();
        // What a burst of connections took stays with the allocator unless
        // it is handed back; after a few connections it is not worth the walk.
        if (std::exchange(peak_connections_, 0) >= trim_after) (void)::malloc_trim(0);
      });
    };
    asio::co_spawn(io_, proxy::serve_connection(std::move(socket), serving_),
                   asio::bind_cancellation_slot(it->cancel.slot(), std::move(done)));
  }

  // Closed, never shut down: a handed-over socket stays listening for its
  // other holders, with the connections in its queue.
  void close_listener() {
    if (!listener_) return;
    boost::system::error_code ignored;
    (void)listener_->close(ignored);
    listener_.reset();
  }

  void cancel_connections() {
    for (auto& connection : connections_) connection.cancel.emit(asio::cancellation_type::terminal);
  }

  // Waits until every connection task has ended or the deadline passes.
  asio::awaitable<void> wait_drained(steady_clock::time_point deadline) {
    while (!connections_.empty() && steady_clock::now() < deadline) {
      drained_.expires_at(deadline);
      (void)co_await drained_.async_wait(as_value);
    }
  }

  asio::awaitable<StopResult> stop_router() {
    close_listener();
    serving_.reset();
    co_await wait_drained(steady_clock::now() + config_.stop_grace);
    const bool forced = !connections_.empty();
    if (forced) {
      cancel_connections();
      co_await wait_drained(steady_clock::time_point::max());
    }
    status_.phase = Phase::Stopped;
    status_.listen_address.reset();
    if (forced) status_.last_failure = LastFailure::StopForced;
    publish();
    if (forced) co_return fail(Kind::StopForced);
    co_return StopResult{};
  }

  asio::io_context& io_;
  SupervisorConfig config_;
  std::shared_ptr<SharedState> state_;
  Inbox inbox_;
  RuntimeStatus status_;
  std::shared_ptr<tcp::acceptor> listener_;
  std::shared_ptr<const proxy::Serving> serving_;
  std::list<Connection> connections_;
  std::size_t peak_connections_ = 0;  // since the connections last drained
  asio::steady_timer drained_;
};

}  // namespace

// What the handle and the router thread share: the door into the router
// thread's loop, closed by whichever of them lets go first, and the router
// that work posted through it runs on. That work runs only inside the loop,
// which the router outlives.
struct RouterSupervisor::Link {
  Link(const asio::any_io_executor& loop, Router* to) : door(loop), router(to) {}
  Door door;
  Router* router;
};

namespace {

void router_thread(std::unique_ptr<asio::io_context> io, std::unique_ptr<Router> router,
                   std::shared_ptr<RouterSupervisor::Link> link) {
  // The name is at most 15 characters; a failure only costs the name.
  (void)::pthread_setname_np(::pthread_self(), "mtls-router-core");
  asio::co_spawn(*io, router->run(), asio::detached);
  io->run();
  // Shut before the loop goes, so that no late post can reach it.
  link->door.close();
  router.reset();
  io.reset();
}

}  // namespace

RuntimeStatus SharedState::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void SharedState::update(const RuntimeStatus& status) {
  std::lock_guard lock(mutex_);
  status_ = status;
  accepting_.store(status.accepting, std::memory_order_release);
}

RouterSupervisor::RouterSupervisor(std::shared_ptr<Link> link, std::thread thread,
                                   std::shared_ptr<const SharedState> state, std::chrono::milliseconds command_timeout)
    : link_(std::move(link)), thread_(std::move(thread)), state_(std::move(state)), command_timeout_(command_timeout) {}

RouterSupervisor::RouterSupervisor(RouterSupervisor&&) noexcept = default;

RouterSupervisor& RouterSupervisor::operator=(RouterSupervisor&& other) noexcept {
  if (this != &other) {
    close();
    if (thread_.joinable()) thread_.detach();
    link_ = std::move(other.link_);
    thread_ = std::move(other.thread_);
    state_ = std::move(other.state_);
    command_timeout_ = other.command_timeout_;
  }
  return *this;
}

RouterSupervisor::~RouterSupervisor() {
  close();
  if (thread_.joinable()) thread_.detach();
}

RouterSupervisor RouterSupervisor::spawn(SupervisorConfig config) {
  const auto command_timeout = config.command_timeout;
  std::unique_ptr<asio::io_context> io;
  try {
    io = std::make_unique<asio::io_context>(1);
  } catch (const std::exception&) {
    die("dedicated router runtime");
  }
  auto state = std::make_shared<SharedState>();
  auto router = std::make_unique<Router>(*io, std::move(config), state);
  auto link = std::make_shared<Link>(io->get_executor(), router.get());
  std::thread thread;
  try {
    thread = std::thread(router_thread, std::move(io), std::move(router), link);
  } catch (const std::exception&) {
    die("dedicated router thread");
  }
  // The router publishes nothing before its first command, which cannot
  // come before this.
  RuntimeStatus stopped;
  stopped.router_thread = thread.get_id();
  state->update(stopped);
  return RouterSupervisor(std::move(link), std::move(thread), std::move(state), command_timeout);
}

void RouterSupervisor::close() noexcept {
  if (!link_) return;
  // The router cuts every connection at once; its loop then runs dry.
  (void)link_->door.post([router = link_->router] { router->hang_up(); });
  link_->door.close();
}

void RouterSupervisor::shutdown() {
  close();
  if (thread_.joinable()) thread_.join();
}

namespace {

// Posts the command into the router thread's loop and waits for its answer
// at most limit. A closed door drops the command, and the answer with it.
template <class Sent, class Result>
asio::awaitable<Result> ask(std::shared_ptr<RouterSupervisor::Link> link, std::chrono::milliseconds limit) {
  auto hand_over = [link](Answer<Result> answer) {
    if (!link) return;
    (void)link->door.post([router = link->router, command = Command(Sent{std::move(answer)})]() mutable {
      router->receive(std::move(command));
    });
  };
  auto answer = co_await tarnwheel::async::await_answer<Result>(hand_over, limit);
  if (answer) co_return std::move(*answer);
  co_return fail(answer.error() == NoAnswer::Late ? Kind::Timeout : Kind::Unavailable);
}

}  // namespace

asio::awaitable<std::expected<std::string, SupervisorError>> RouterSupervisor::start() {
  return ask<StartCommand, StartResult>(link_, command_timeout_);
}

asio::awaitable<std::expected<void, SupervisorError>> RouterSupervisor::stop() {
  return ask<StopCommand, StopResult>(link_, command_timeout_);
}

}  // namespace router_core::supervisor
