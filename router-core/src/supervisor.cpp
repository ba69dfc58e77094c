// The router thread, its actor and the caller's handle.
#include "router_core/supervisor.hpp"

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <list>
#include <utility>
#include <variant>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "router_core/handlers.hpp"
#include "router_core/probe.hpp"
#include "tarnwheel/async.hpp"

namespace router_core::supervisor {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using steady_clock = std::chrono::steady_clock;
using tarnwheel::async::as_value;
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

// An answer that one thread gives once and a coroutine on another awaits
// with a time limit. The waiter runs on a strand and the answering thread
// posts its wake-up to that strand, so the wake-up can never fall between the
// waiter's check and its wait.
template <class T>
class Reply : public std::enable_shared_from_this<Reply<T>> {
 public:
  // nullopt: the answering side went away without an answer.
  void give(std::optional<T> value) {
    std::lock_guard lock(mutex_);
    if (given_) return;
    given_ = true;
    value_ = std::move(value);
    if (strand_) {
      asio::post(*strand_, [self = this->shared_from_this()] {
        std::lock_guard inner(self->mutex_);
        if (self->timer_ != nullptr) self->timer_->cancel();
      });
    }
  }

  asio::awaitable<std::expected<T, SupervisorError>> wait(std::chrono::milliseconds limit) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, wait_on(strand, limit), asio::use_awaitable);
  }

 private:
  asio::awaitable<std::expected<T, SupervisorError>> wait_on(asio::strand<asio::any_io_executor> strand,
                                                              std::chrono::milliseconds limit) {
    asio::steady_timer timer(strand, limit);
    bool armed = false;
    {
      std::lock_guard lock(mutex_);
      if (!given_) {
        strand_ = strand;
        timer_ = &timer;
        armed = true;
      }
    }
    if (armed) (void)co_await timer.async_wait(as_value);
    std::lock_guard lock(mutex_);
    timer_ = nullptr;
    // The strand belongs to the waiter's loop, which may be gone before the
    // answering side lets go of this reply.
    strand_.reset();
    if (!given_) co_return fail(Kind::Timeout);
    if (!value_) co_return fail(Kind::Unavailable);
    co_return std::move(*value_);
  }

  std::mutex mutex_;
  bool given_ = false;
  std::optional<T> value_;
  std::optional<asio::strand<asio::any_io_executor>> strand_;
  asio::steady_timer* timer_ = nullptr;
};

using StartResult = std::expected<std::string, SupervisorError>;
using StopResult = std::expected<void, SupervisorError>;

// Gives "no answer" when the router drops a command unanswered.
template <class T>
class Promise {
 public:
  explicit Promise(std::shared_ptr<Reply<T>> reply) : reply_(std::move(reply)) {}
  Promise(Promise&&) noexcept = default;
  Promise& operator=(Promise&&) noexcept = default;
  ~Promise() {
    if (reply_) reply_->give(std::nullopt);
  }
  void set(T value) { std::exchange(reply_, nullptr)->give(std::move(value)); }

 private:
  std::shared_ptr<Reply<T>> reply_;
};

struct StartCommand {
  std::shared_ptr<Reply<StartResult>> reply;
};
struct StopCommand {
  std::shared_ptr<Reply<StopResult>> reply;
};
using Command = std::variant<StartCommand, StopCommand>;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Command)>;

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

// Everything of the router. Lives on the router thread, inside its event
// loop, and is touched by nothing else.
class Router {
 public:
  Router(asio::io_context& io, SupervisorConfig config, std::shared_ptr<SharedState> state)
      : io_(io), config_(std::move(config)), state_(std::move(state)), drained_(io) {
    status_.router_thread = std::this_thread::get_id();
    publish();
  }

  asio::awaitable<void> run(Channel& commands) {
    for (;;) {
      auto [ec, command] = co_await commands.async_receive(as_value);
      if (ec) break;  // every sending side is gone
      if (auto* start = std::get_if<StartCommand>(&command)) {
        Promise<StartResult> promise(std::move(start->reply));
        promise.set(co_await handle_start());
      } else if (auto* stop = std::get_if<StopCommand>(&command)) {
        Promise<StopResult> promise(std::move(stop->reply));
        promise.set(co_await stop_router());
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
  RuntimeStatus status_;
  std::shared_ptr<tcp::acceptor> listener_;
  std::shared_ptr<const proxy::Serving> serving_;
  std::list<Connection> connections_;
  std::size_t peak_connections_ = 0;  // since the connections last drained
  asio::steady_timer drained_;
};

}  // namespace

// What the handle and the router thread share: the command channel while the
// router thread's event loop exists, and nothing after.
struct RouterSupervisor::Link {
  std::mutex mutex;
  Channel* channel = nullptr;
  bool closed = false;  // the handle let go of its sending side
};

namespace {

void router_thread(std::shared_ptr<RouterSupervisor::Link> link, SupervisorConfig config,
                   std::promise<std::shared_ptr<SharedState>> handover) {
  // The name is at most 15 characters; a failure only costs the name.
  (void)::pthread_setname_np(::pthread_self(), "mtls-router-core");
  auto state = std::make_shared<SharedState>();
  std::optional<asio::io_context> io;
  try {
    io.emplace(1);
  } catch (const std::exception&) {
    die("dedicated router runtime");
  }
  const std::size_t capacity = std::max<std::size_t>(config.command_capacity, 1);
  {
    Channel channel(*io, capacity);
    {
      std::lock_guard lock(link->mutex);
      link->channel = &channel;
      if (link->closed) channel.close();
    }
    Router router(*io, std::move(config), state);
    handover.set_value(state);
    asio::co_spawn(*io, router.run(channel), asio::detached);
    io->run();
    std::lock_guard lock(link->mutex);
    link->channel = nullptr;
  }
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
  auto link = std::make_shared<Link>();
  const auto command_timeout = config.command_timeout;
  std::promise<std::shared_ptr<SharedState>> handover;
  auto handed = handover.get_future();
  std::thread thread;
  try {
    thread = std::thread(router_thread, link, std::move(config), std::move(handover));
  } catch (const std::exception&) {
    die("dedicated router thread");
  }
  std::shared_ptr<SharedState> state;
  try {
    state = handed.get();
  } catch (const std::exception&) {
    die("router shared state");
  }
  return RouterSupervisor(std::move(link), std::move(thread), std::move(state), command_timeout);
}

void RouterSupervisor::close() noexcept {
  if (!link_) return;
  std::lock_guard lock(link_->mutex);
  link_->closed = true;
  if (link_->channel != nullptr) link_->channel->close();
}

void RouterSupervisor::shutdown() {
  close();
  if (thread_.joinable()) thread_.join();
}

namespace {

// Hands a command over, waiting for room in the channel at most limit. The
// channel is polled rather than awaited, so no wait of this thread is ever
// registered with the router thread's event loop.
asio::awaitable<std::expected<void, SupervisorError>> send(RouterSupervisor::Link* link, const Command& command,
                                                           std::chrono::milliseconds limit) {
  constexpr auto poll = std::chrono::milliseconds(5);
  const auto deadline = steady_clock::now() + limit;
  for (;;) {
    {
      if (link == nullptr) co_return fail(Kind::Unavailable);
      std::lock_guard lock(link->mutex);
      if (link->closed || link->channel == nullptr || !link->channel->is_open()) co_return fail(Kind::Unavailable);
      if (link->channel->try_send(boost::system::error_code{}, command)) co_return std::expected<void, SupervisorError>{};
    }
    if (steady_clock::now() >= deadline) co_return fail(Kind::Timeout);
    co_await tarnwheel::async::sleep_for(poll);
  }
}

}  // namespace

asio::awaitable<std::expected<std::string, SupervisorError>> RouterSupervisor::start() {
  auto reply = std::make_shared<Reply<StartResult>>();
  // Named, not a temporary: g++ 12 destroys an aggregate temporary inside a
  // co_await expression twice.
  const Command command = StartCommand{reply};
  auto sent = co_await send(link_.get(), command, command_timeout_);
  if (!sent) co_return std::unexpected(sent.error());
  auto answer = co_await reply->wait(command_timeout_);
  if (!answer) co_return std::unexpected(answer.error());
  co_return std::move(*answer);
}

asio::awaitable<std::expected<void, SupervisorError>> RouterSupervisor::stop() {
  auto reply = std::make_shared<Reply<StopResult>>();
  // Named, not a temporary: g++ 12 destroys an aggregate temporary inside a
  // co_await expression twice.
  const Command command = StopCommand{reply};
  auto sent = co_await send(link_.get(), command, command_timeout_);
  if (!sent) co_return std::unexpected(sent.error());
  auto answer = co_await reply->wait(command_timeout_);
  if (!answer) co_return std::unexpected(answer.error());
  co_return std::move(*answer);
}

}  // namespace router_core::supervisor
