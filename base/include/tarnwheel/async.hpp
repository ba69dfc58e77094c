// What every event loop of the program shares: the completion token that
// hands I/O errors back as values, a pause, a step on a non-blocking socket
// retried when the socket is ready, the process-wide threads for
// blocking work with the ways to await such work, and the stop signal that
// one thread sends to a task on another.
//
// Blocking work (file transactions that wait for a lock) keeps a loop that
// serves other tasks from running them: on_blocking() posts it to a pool and
// resumes the awaiting coroutine on its own executor once the work is done.
// A loop with nothing else to do runs it in place with on_caller(), which
// spares a short command the threads and the hops between them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwheel::async {

// The default completion token: an operation's error_code arrives as the
// first element of a tuple instead of being thrown.
inline constexpr auto as_value = boost::asio::as_tuple(boost::asio::use_awaitable);

// Completes after delay on the caller's executor; a cancelled pause simply ends early.
[[nodiscard]] boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration delay);

// Runs step(error_code&), a synchronous read or write on a non-blocking
// socket that returns what it would wait for, until it ends in something
// other than would_block, waiting for that between tries. A step the socket
// can take at once is taken at once, without a round through the event loop
// that Asio makes for every operation it completes; a step must keep its
// place across tries (a Beast parser or serializer does).
template <class Socket, class Step>
[[nodiscard]] boost::asio::awaitable<boost::system::error_code> retry_when_ready(Socket& socket, Step step) {
  for (;;) {
    boost::system::error_code ec;
    const boost::asio::socket_base::wait_type wanted = step(ec);
    if (ec != boost::asio::error::would_block) co_return ec;
    auto [waited] = co_await socket.async_wait(wanted, as_value);
    if (waited) co_return waited;
  }
}

// The process-wide pool for blocking work (two threads), and a single
// blocking thread for a one-shot command's work that a timer must be able to
// overtake; each is created on first use. A wait that is cancelled leaves its
// work running, so a program calls drain_blocking_pool() before it ends: the
// abandoned work finishes instead of meeting objects that static destruction
// already tore down, or being cut off half done. Draining joins whichever of
// the two was made and does nothing otherwise.
[[nodiscard]] boost::asio::thread_pool& blocking_pool();
[[nodiscard]] boost::asio::thread_pool& blocking_thread();
void drain_blocking_pool() noexcept;

// Runs work on executor and completes when it has; false when the work threw
// or was dropped unrun. Cancelling the wait leaves running work to finish.
[[nodiscard]] boost::asio::awaitable<bool> run_blocking(boost::asio::any_io_executor executor,
                                                        std::function<void()> work);

namespace detail {
template <class R>
boost::asio::awaitable<std::optional<R>> run_here(std::function<R()> work) {
  std::optional<R> result;
  try {
    result.emplace(work());
  } catch (...) {
  }
  co_return std::move(result);
}

template <class R>
boost::asio::awaitable<std::optional<R>> await_result(boost::asio::any_io_executor executor,
                                                      std::function<void()> work,
                                                      std::shared_ptr<std::optional<R>> slot) {
  const bool ran = co_await run_blocking(std::move(executor), std::move(work));
  if (!ran || !slot->has_value()) co_return std::nullopt;
  co_return std::move(*slot);
}
}  // namespace detail

// Runs operation() on executor (usually the blocking pool's) and gives its
// result; nullopt when it threw or was dropped unrun. operation must be
// copyable. Callers name a capturing lambda before the co_await: g++ 12
// destroys a closure or aggregate temporary inside a co_await expression twice.
template <class Operation>
[[nodiscard]] auto on_blocking(boost::asio::any_io_executor executor, Operation operation)
    -> boost::asio::awaitable<std::optional<std::invoke_result_t<Operation&>>> {
  using Result = std::invoke_result_t<Operation&>;
  auto slot = std::make_shared<std::optional<Result>>();
  std::function<void()> work = [slot, operation = std::move(operation)]() mutable { slot->emplace(operation()); };
  return detail::await_result<Result>(std::move(executor), std::move(work), std::move(slot));
}

// on_blocking() without the thread: runs operation() on the awaiting
// coroutine's own thread once awaited, for a loop that has nothing else to
// run meanwhile. Same result: nullopt when it threw.
template <class Operation>
[[nodiscard]] auto on_caller(Operation operation)
    -> boost::asio::awaitable<std::optional<std::invoke_result_t<Operation&>>> {
  using Result = std::invoke_result_t<Operation&>;
  std::function<Result()> work = std::move(operation);
  return detail::run_here<Result>(std::move(work));
}

// A watched boolean, starting false: how a thread tells a task on an event
// loop to stop. The sender may live on any thread; the receiver sees every
// change, and the sender's destruction counts as a change.
namespace detail {
struct StopShared;
}  // namespace detail

class StopReceiver;
class StopSender {
 public:
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&& other) noexcept;
  StopSender(const StopSender&) = delete;
  StopSender& operator=(const StopSender&) = delete;
  ~StopSender();

  void send(bool value);

 private:
  friend std::pair<StopSender, StopReceiver> stop_channel();
  explicit StopSender(std::shared_ptr<detail::StopShared> shared) : shared_(std::move(shared)) {}
  void close() noexcept;
  std::shared_ptr<detail::StopShared> shared_;
};

class StopReceiver {
 public:
  [[nodiscard]] bool value() const;
  // Bumped on every send and on the sender's destruction.
  [[nodiscard]] std::uint64_t version() const;
  // Completes once the version differs from seen, at once if it already
  // does or the sender is gone.
  [[nodiscard]] boost::asio::awaitable<void> changed(std::uint64_t seen) const;

 private:
  friend std::pair<StopSender, StopReceiver> stop_channel();
  explicit StopReceiver(std::shared_ptr<detail::StopShared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<detail::StopShared> shared_;
};

[[nodiscard]] std::pair<StopSender, StopReceiver> stop_channel();

}  // namespace tarnwheel::async
