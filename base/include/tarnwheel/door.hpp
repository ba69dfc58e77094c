// Crossing from one thread into another's event loop: a door that posts work
// into the loop until whoever owns the loop closes it, and, built on it, one
// answer that a coroutine awaits on its own executor within a time limit,
// whichever thread gives it.
//
// Kept apart from async.hpp: the answer brings Asio's channel and awaitable
// operators along, which most users of async.hpp do not need.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "tarnwheel/async.hpp"

namespace tarnwheel::async {

// Posts work into an event loop from any thread. Whoever owns the loop
// closes the door before destroying it; posting holds the door's lock, so
// once close() has returned no poster is still inside the loop, and every
// later post() leaves its work unrun and untouched and says false.
class Door {
 public:
  explicit Door(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  template <class Work>
  bool post(Work&& work) {
    const std::lock_guard lock(mutex_);
    if (!executor_) return false;
    boost::asio::post(*executor_, std::forward<Work>(work));
    return true;
  }

  void close() noexcept {
    const std::lock_guard lock(mutex_);
    executor_.reset();
  }

 private:
  std::mutex mutex_;
  std::optional<boost::asio::any_io_executor> executor_;
};

enum class NoAnswer : std::uint8_t {
  Late,     // the time limit passed first
  Dropped,  // the answering side let go of the answer without giving it
};

template <class T>
class Answer;

template <class T, class Ask>
boost::asio::awaitable<std::expected<T, NoAnswer>> await_answer(Ask ask, std::chrono::steady_clock::duration limit);

namespace detail {
// Belongs to the waiting coroutine, which alone holds it: a channel is
// destroyed by its last holder, and only the waiter's loop may do that.
template <class T>
using AnswerInbox = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<T>)>;

struct Closing {
  Door& door;
  ~Closing() { door.close(); }
};
}  // namespace detail

// The giving side of one answer, for any thread. It goes through a door onto
// the waiter's executor that the waiter closes when it stops waiting, so an
// answer given too late is dropped on the giver's thread. Letting go of an
// answer ungiven tells the waiter at once.
template <class T>
class Answer {
 public:
  Answer() = default;  // answers no one
  Answer(Answer&&) noexcept = default;
  Answer& operator=(Answer&&) = delete;
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;
  ~Answer() { deliver(std::nullopt); }

  // Only the first call counts.
  void give(T value) { deliver(std::move(value)); }

 private:
  template <class U, class Ask>
  friend boost::asio::awaitable<std::expected<U, NoAnswer>> await_answer(Ask ask,
                                                                         std::chrono::steady_clock::duration limit);

  Answer(std::shared_ptr<Door> door, std::weak_ptr<detail::AnswerInbox<T>> inbox)
      : door_(std::move(door)), inbox_(std::move(inbox)) {}

  void deliver(std::optional<T> value) {
    const auto door = std::move(door_);
    if (!door) return;
    (void)door->post([inbox = std::move(inbox_), value = std::move(value)]() mutable {
      if (const auto open = inbox.lock()) (void)open->try_send(boost::system::error_code{}, std::move(value));
    });
  }

  std::shared_ptr<Door> door_;
  std::weak_ptr<detail::AnswerInbox<T>> inbox_;
};

// Calls ask() with a fresh answer, here and now, for it to hand on (usually
// through another loop's door), then waits for that answer at most limit.
// The coroutine resumes on its own executor, whichever thread answered.
// Callers name a capturing ask before the co_await (g++ 12, see on_blocking).
template <class T, class Ask>
boost::asio::awaitable<std::expected<T, NoAnswer>> await_answer(Ask ask, std::chrono::steady_clock::duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto executor = co_await boost::asio::this_coro::executor;
  const auto inbox = std::make_shared<detail::AnswerInbox<T>>(executor, 1);
  const auto door = std::make_shared<Door>(executor);
  // Closed however the wait ends, even when the frame goes with its loop.
  const detail::Closing closing{*door};
  ask(Answer<T>(door, inbox));
  boost::asio::steady_timer timer(executor, limit);
  auto outcome = co_await (inbox->async_receive(as_value) || timer.async_wait(as_value));
  auto* received = std::get_if<0>(&outcome);
  if (received == nullptr || std::get<0>(*received)) co_return std::unexpected(NoAnswer::Late);
  auto& value = std::get<1>(*received);
  if (!value) co_return std::unexpected(NoAnswer::Dropped);
  co_return std::move(*value);
}

}  // namespace tarnwheel::async
