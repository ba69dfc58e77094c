// run(): drives one awaitable to its end on a fresh io_context of its own and
// gives back its result, so a test reads like straight-line code. The loop
// runs on the calling thread for at most a bound: a task that hangs fails the
// test with an exception instead of stalling the whole run. A test whose
// servers and connections outlive one task passes its own io_context, which
// then runs only until the task is done.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace tarnwheel::testing {

inline constexpr std::chrono::seconds default_bound{60};

namespace detail {
// Runs io until it has no work left or bound has passed; throws
// std::runtime_error when done is still false then.
void drive(boost::asio::io_context& io, const bool& done, std::chrono::steady_clock::duration bound);
}  // namespace detail

// The task's result; what it threw is thrown again here.
template <class T>
T run(boost::asio::awaitable<T> task, std::chrono::steady_clock::duration bound = default_bound) {
  boost::asio::io_context io;
  bool done = false;
  std::exception_ptr failure;
  std::optional<T> result;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr thrown, T value) {
    done = true;
    failure = thrown;
    if (!thrown) result.emplace(std::move(value));
  });
  detail::drive(io, done, bound);
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

void run(boost::asio::awaitable<void> task, std::chrono::steady_clock::duration bound = default_bound);

namespace detail {
// Runs io until done or bound has passed; throws std::runtime_error when
// done is still false then. Other work on io may stay pending.
void drive_until(boost::asio::io_context& io, const bool& done, std::chrono::steady_clock::duration bound);

// co_spawn hands a default-constructed result to a task that threw, which
// not every result type has.
template <class T>
boost::asio::awaitable<std::optional<T>> optional_result(boost::asio::awaitable<T> task) {
  co_return co_await std::move(task);
}
}  // namespace detail

template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task,
      std::chrono::steady_clock::duration bound = default_bound) {
  bool done = false;
  std::exception_ptr failure;
  std::optional<T> result;
  boost::asio::co_spawn(io, detail::optional_result(std::move(task)),
                        [&](std::exception_ptr thrown, std::optional<T> value) {
                          done = true;
                          failure = thrown;
                          result = std::move(value);
                        });
  detail::drive_until(io, done, bound);
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

void run(boost::asio::io_context& io, boost::asio::awaitable<void> task,
         std::chrono::steady_clock::duration bound = default_bound);

}  // namespace tarnwheel::testing
