// The enrollment client's common ground: the summary, the stop signal, the
// blocking pool, construction, status and error recording.
#include "router_identity/client.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

namespace router_identity::client {

namespace asio = boost::asio;
using store::IdentityStore;
using store::State;

namespace {

constexpr auto as_value = asio::as_tuple(asio::use_awaitable);

boost::json::value nullable(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return boost::json::value(boost::json::string_view(text->data(), text->size()));
}

}  // namespace

std::uint64_t system_clock_seconds() noexcept {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  (void)co_await timer.async_wait(as_value);
}

namespace {
std::atomic<bool> blocking_pool_made{false};
}  // namespace

asio::thread_pool& blocking_pool() {
  // Lock waits take up to 5 seconds, so a few threads keep one slow
  // transaction from holding up the others.
  static asio::thread_pool pool(2);
  blocking_pool_made.store(true, std::memory_order_release);
  return pool;
}

void drain_blocking_pool() noexcept {
  if (blocking_pool_made.load(std::memory_order_acquire)) blocking_pool().join();
}

boost::json::value ConnectionSummary::to_json() const {
  boost::json::object out;
  out["generation"] = generation;
  out["phase"] = phase_word(phase);
  out["user_id"] = nullable(user_id);
  out["device_id"] = nullable(device_id);
  out["expires_at"] = expires_at ? boost::json::value(*expires_at) : boost::json::value(nullptr);
  out["revocation_pending"] = revocation_pending;
  out["error_code"] = nullable(error_code);
  return out;
}

ConnectionSummary summarize(const State& state, std::int64_t now) {
  ConnectionSummary summary;
  summary.generation = state.generation;
  summary.revocation_pending = !state.revocations.empty() || !state.cancellations.empty();
  if (state.last_error) summary.error_code = std::string(state.last_error->view());
  if (state.active) {
    const auto& certificate = state.active->certificate;
    summary.user_id = std::string(certificate.identity.user_id.view());
    summary.device_id = std::string(certificate.identity.device_id.view());
    summary.expires_at = certificate.not_after;
  }

  const std::string_view last_error = state.last_error ? state.last_error->view() : std::string_view{};
  const bool has_error = state.last_error.has_value();
  if (has_error && last_error == code(IdentityError::CertificateRejected)) {
    summary.phase = Phase::Rejected;
  } else if (has_error && last_error == code(IdentityError::ReauthRequired)) {
    summary.phase = Phase::ReauthRequired;
  } else if (state.renewal) {
    summary.phase = Phase::Renewing;
  } else if (state.pending && state.pending->started) {
    summary.phase = Phase::Authorizing;
  } else if (state.active && state.active->certificate.not_after <= now) {
    summary.phase = Phase::Expired;
  } else if (state.active) {
    summary.phase = Phase::Connected;
  } else if (summary.revocation_pending) {
    summary.phase = Phase::RevocationPending;
  } else {
    summary.phase = Phase::Disconnected;
  }
  return summary;
}

std::chrono::seconds backoff_delay(unsigned failures) noexcept {
  const unsigned n = std::min(failures, 6U);
  return std::min(std::chrono::seconds{5LL << n}, backoff_cap);
}

// --- waking a coroutine from another thread ---------------------------------

namespace detail {

namespace {

// One wait that any thread may end, once. The waiting coroutine holds a
// work guard on its own executor and is resumed there by a post, so the
// thread that fires touches nothing of the event loop afterwards (an Asio
// channel would be destroyed by whichever thread drops it last, reaching
// into its event loop's services).
class Signal : public std::enable_shared_from_this<Signal> {
 public:
  // Ends the wait with value; later calls change nothing.
  void fire(bool value) {
    std::unique_lock lock(mutex_);
    if (fired_) return;
    fired_ = true;
    value_ = value;
    if (!handler_) return;
    resume(lock);
  }

  // The fired value; false when the wait is cancelled first.
  asio::awaitable<bool> wait() {
    auto executor = co_await asio::this_coro::executor;
    auto initiation = [self = shared_from_this(), executor](auto handler) {
      std::unique_lock lock(self->mutex_);
      auto slot = asio::get_associated_cancellation_slot(handler);
      self->handler_ = [handler = std::move(handler)](bool value) mutable { std::move(handler)(value); };
      self->work_.emplace(executor);
      if (self->fired_) return self->resume(lock);
      if (slot.is_connected()) {
        slot.assign([weak = std::weak_ptr<Signal>(self)](asio::cancellation_type) {
          if (auto signal = weak.lock()) signal->fire(false);
        });
      }
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(std::move(initiation),
                                                                                     asio::use_awaitable);
  }

 private:
  void resume(std::unique_lock<std::mutex>& lock) {
    auto handler = std::move(handler_);
    auto work = std::move(*work_);
    work_.reset();
    const bool value = value_;
    lock.unlock();
    auto executor = work.get_executor();
    asio::post(executor, [handler = std::move(handler), work = std::move(work), value]() mutable {
      handler(value);
      work.reset();
    });
  }

  std::mutex mutex_;
  bool fired_ = false;
  bool value_ = false;
  std::move_only_function<void(bool)> handler_;
  std::optional<asio::executor_work_guard<asio::any_io_executor>> work_;
};

}  // namespace

// --- stop signal -----------------------------------------------------------

struct StopShared {
  std::mutex mutex;
  bool value = false;
  bool closed = false;  // the sender is gone: no change can come any more
  std::uint64_t version = 0;
  std::vector<std::weak_ptr<Signal>> waiters;

  // Called with the mutex held; the returned waiters are woken after it is released.
  std::vector<std::weak_ptr<Signal>> bump() {
    ++version;
    return std::exchange(waiters, {});
  }
};

namespace {
void wake(const std::vector<std::weak_ptr<Signal>>& waiters) {
  for (const auto& weak : waiters) {
    if (auto waiter = weak.lock()) waiter->fire(true);
  }
}
}  // namespace

}  // namespace detail

std::pair<StopSender, StopReceiver> stop_channel() {
  auto shared = std::make_shared<detail::StopShared>();
  return {StopSender(shared), StopReceiver(shared)};
}

StopSender& StopSender::operator=(StopSender&& other) noexcept {
  if (this != &other) {
    close();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

StopSender::~StopSender() { close(); }

void StopSender::send(bool value) {
  if (!shared_) return;
  std::vector<std::weak_ptr<detail::Signal>> woken;
  {
    const std::lock_guard lock(shared_->mutex);
    if (shared_->value == value) return;
    shared_->value = value;
    woken = shared_->bump();
  }
  detail::wake(woken);
}

void StopSender::close() noexcept {
  if (!shared_) return;
  std::vector<std::weak_ptr<detail::Signal>> woken;
  {
    const std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
    woken = shared_->bump();
  }
  detail::wake(woken);
  shared_.reset();
}

bool StopReceiver::value() const {
  const std::lock_guard lock(shared_->mutex);
  return shared_->value;
}

std::uint64_t StopReceiver::version() const {
  const std::lock_guard lock(shared_->mutex);
  return shared_->version;
}

asio::awaitable<void> StopReceiver::changed(std::uint64_t seen) const {
  auto waiter = std::make_shared<detail::Signal>();
  {
    const std::lock_guard lock(shared_->mutex);
    if (shared_->version != seen || shared_->closed) co_return;
    std::erase_if(shared_->waiters, [](const auto& weak) { return weak.expired(); });
    shared_->waiters.push_back(waiter);
  }
  (void)co_await waiter->wait();
}

// --- blocking work ---------------------------------------------------------

namespace detail {

namespace {

// Reports exactly once: after the work ran, or, when the pool drops the
// task unrun, from the destructor.
class BlockingTask {
 public:
  BlockingTask(std::shared_ptr<Signal> done, std::function<void()> work)
      : done_(std::move(done)), work_(std::move(work)) {}
  BlockingTask(BlockingTask&&) noexcept = default;
  BlockingTask& operator=(BlockingTask&&) = delete;
  BlockingTask(const BlockingTask&) = delete;
  BlockingTask& operator=(const BlockingTask&) = delete;
  ~BlockingTask() { report(false); }

  void operator()() {
    bool ok = true;
    try {
      work_();
    } catch (...) {
      ok = false;
    }
    work_ = nullptr;
    report(ok);
  }

 private:
  void report(bool ok) noexcept {
    if (auto done = std::move(done_)) done->fire(ok);
  }

  std::shared_ptr<Signal> done_;
  std::function<void()> work_;
};

}  // namespace

asio::awaitable<bool> run_blocking(asio::any_io_executor executor, std::function<void()> work) {
  auto done = std::make_shared<Signal>();
  asio::post(executor, BlockingTask(done, std::move(work)));
  co_return co_await done->wait();
}

}  // namespace detail

// --- the client --------------------------------------------------------------

NativeClient::NativeClient(IdentityStore store, std::shared_ptr<WireBackend> backend, Clock clock)
    : NativeClient(std::move(store), std::move(backend), std::move(clock), blocking_pool().get_executor()) {}

NativeClient::NativeClient(IdentityStore store, std::shared_ptr<WireBackend> backend, Clock clock,
                           asio::any_io_executor blocking)
    : store_(std::move(store)),
      backend_(std::move(backend)),
      clock_(std::make_shared<const Clock>(std::move(clock))),
      blocking_(std::move(blocking)) {}

std::expected<NativeClient, IdentityError> NativeClient::create(IdentityStore store,
                                                                std::string_view relay_roots_pem) {
  return create(std::move(store), relay_roots_pem, blocking_pool().get_executor());
}

std::expected<NativeClient, IdentityError> NativeClient::create(IdentityStore store, std::string_view relay_roots_pem,
                                                                asio::any_io_executor blocking) {
  auto backend = make_https_backend(relay_roots_pem);
  if (!backend) return std::unexpected(backend.error());
  return NativeClient(std::move(store), std::move(*backend), system_clock_seconds, std::move(blocking));
}

std::int64_t NativeClient::now() const {
  const std::uint64_t seconds = (*clock_)();
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(seconds, max));
}

asio::awaitable<void> NativeClient::note_error(std::uint64_t generation, IdentityError error) const {
  const std::string text(code(error));
  auto record_op = [generation, text](const IdentityStore& store) {
    return store.change([&](State& state) -> std::expected<void, IdentityError> {
      // A newer login, renewal or logout owns the state now.
      if (state.generation != generation) return std::unexpected(IdentityError::OperationConflict);
      if (state.pending || state.renewal) state.last_error = SecretBuffer(text);
      return {};
    });
  };
  (void)co_await disk(std::move(record_op));
}

asio::awaitable<std::expected<ConnectionSummary, IdentityError>> NativeClient::status() const {
  auto state = co_await disk([](const IdentityStore& store) { return store.read(); });
  if (!state) co_return std::unexpected(state.error());
  co_return summarize(*state, now());
}

}  // namespace router_identity::client
