#include "tarnwheel/async.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace tarnwheel::async {

namespace asio = boost::asio;

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  (void)co_await timer.async_wait(as_value);
}

namespace {
std::atomic<bool> blocking_pool_made{false};
std::atomic<bool> blocking_thread_made{false};
}  // namespace

asio::thread_pool& blocking_pool() {
  // Store transactions wait up to 5 seconds for their lock, so a second
  // thread keeps one slow transaction from holding up the others.
  static asio::thread_pool pool(2);
  blocking_pool_made.store(true, std::memory_order_release);
  return pool;
}

asio::thread_pool& blocking_thread() {
  static asio::thread_pool thread(1);
  blocking_thread_made.store(true, std::memory_order_release);
  return thread;
}

void drain_blocking_pool() noexcept {
  if (blocking_pool_made.load(std::memory_order_acquire)) blocking_pool().join();
  if (blocking_thread_made.load(std::memory_order_acquire)) blocking_thread().join();
}

// --- waking a coroutine from another thread ---------------------------------

namespace detail {

namespace {

// One wait that any thread may end, once. The waiting coroutine holds a
// work guard on its own executor and is resumed there by a post, so the
// thread that fires touches nothing of the event loop once post() returns
// (an Asio channel would be destroyed by whichever thread drops it last,
// reaching into its event loop's services).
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
  // Posts with the mutex still held, and the resumed side takes the mutex
  // once before it goes on: Asio wakes the loop's thread after releasing its
  // own lock, so without this the loop could finish the task and its owner
  // destroy the loop while the firing thread is still inside post().
  void resume(std::unique_lock<std::mutex>& lock) {
    auto handler = std::move(handler_);
    auto work = std::move(*work_);
    work_.reset();
    auto executor = work.get_executor();
    asio::post(executor, [self = shared_from_this(), handler = std::move(handler), work = std::move(work),
                          value = value_]() mutable {
      { const std::lock_guard poster_is_done(self->mutex_); }
      handler(value);
      work.reset();
    });
    lock.unlock();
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

namespace {

// Reports exactly once: after the work ran, or, when the pool drops the
// task unrun, from the destructor.
class BlockingTask {
 public:
  BlockingTask(std::shared_ptr<detail::Signal> done, std::function<void()> work)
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

  std::shared_ptr<detail::Signal> done_;
  std::function<void()> work_;
};

}  // namespace

asio::awaitable<bool> run_blocking(asio::any_io_executor executor, std::function<void()> work) {
  auto done = std::make_shared<detail::Signal>();
  asio::post(executor, BlockingTask(done, std::move(work)));
  co_return co_await done->wait();
}

}  // namespace tarnwheel::async
