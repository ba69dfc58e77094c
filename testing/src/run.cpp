/*
 * Runs a coroutine to completion from synchronous code, rethrowing whatever it threw, or throwing
 * std::runtime_error if the time bound passes first. The completion handler stores the outcome in
 * two locals, and the drive helpers watch the flag by reference. One overload uses its own
 * context, the other borrows the caller's.
 */
#include "tarnwheel/testing/run.hpp"

#include <stdexcept>
#include <string>

namespace tarnwheel::testing {

void detail::drive(boost::asio::io_context& io, const bool& done, std::chrono::steady_clock::duration bound) {
  // Returns before the bound if the context runs out of work.
  io.run_for(bound);
  if (!done) {
    // The cast truncates, so a bound of 1500 ms is reported as 1 s.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(bound).count();
    throw std::runtime_error("the task did not complete within " + std::to_string(seconds) + " s");
  }
}

void run(boost::asio::awaitable<void> task, std::chrono::steady_clock::duration bound) {
  boost::asio::io_context io;
  bool done = false;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr thrown) {
    done = true;
    failure = thrown;
  });
  detail::drive(io, done, bound);
  if (failure) std::rethrow_exception(failure);
}

void detail::drive_until(boost::asio::io_context& io, const bool& done, std::chrono::steady_clock::duration bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // A context that ran out of work earlier stays stopped, and would run nothing without this.
  io.restart();
  while (!done && std::chrono::steady_clock::now() < deadline) {
    if (io.run_one_until(deadline) == 0 && io.stopped()) break;  // nothing left that could finish it
  }
  if (!done) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(bound).count();
    throw std::runtime_error("the task did not complete within " + std::to_string(seconds) + " s");
  }
}

void run(boost::asio::io_context& io, boost::asio::awaitable<void> task, std::chrono::steady_clock::duration bound) {
  bool done = false;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr thrown) {
    done = true;
    failure = thrown;
  });
  detail::drive_until(io, done, bound);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tarnwheel::testing
