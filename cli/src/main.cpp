// The process entry: one event loop on the main thread and one main task
// that reads the options and runs one command. A failure prints the error
// line and ends the process at once; other tasks are not waited for.
//
// Threads. --version, --help, login, logout, identity renew and identity
// status are one-shot commands and run on the main thread alone: it runs the
// io_context, whose only task is the command, so nothing needs a strand, and
// the enrollment client runs each store transaction in place, as nothing
// else has to happen while one waits up to 5 s for the identity lock. Where
// something must happen meanwhile, a thread is started at that first need,
// never at start:
//   - logout's flush of the deactivation queues has a 2-second budget whose
//     timer must fire while a transaction waits, so the flush's transactions
//     go to the single blocking thread (tarnwheel::async::blocking_thread);
//   - a request to the enrollment service resolves its address on Asio's
//     resolver thread, so the request's deadline can leave a stalled lookup
//     behind (login, logout, identity renew);
//   - login reaps the browser helper it started on a detached thread.
// serve runs these threads, each for a reason:
//   - the main thread: the command's loop, the serve lock, the signals and
//     the maintenance task that keeps the identity renewed;
//   - "mtls-router-core": the router, with a single-threaded io_context of
//     its own, so a stalled maintenance step never delays a request; the
//     two loops share the identity store's memory (behind its mutex) and
//     otherwise reach each other only through the supervisor's commands;
//   - the two-thread blocking pool (tarnwheel::async::blocking_pool): store
//     transactions, which may wait up to 5 s for the identity lock. The
//     router needs it only when the state file has changed; two threads let
//     its read go on while a maintenance transaction waits for the lock;
//   - the access log's writer, so a slow standard error never holds up the
//     router (tarnwheel_router::AccessLogWriter);
//   - Asio's resolver thread, made at the first renewal or revocation, as
//     for the one-shot commands.
//
// A command that succeeds ends with exit(), not by tearing its loop down:
// only the blocking thread, if one was made, is joined first, so that a
// transaction the flush's budget left running still completes.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/object.hpp>

#include "error.hpp"
#include "options.hpp"
#include "print.hpp"
#include "run.hpp"
#include "tarnwheel/async.hpp"
#include "tarnwheel/openssl_init.hpp"
#include "tarnwheel/secret.hpp"

namespace {

using tarnwheel_router::Error;

[[noreturn]] void exit_with(Error error) {
  boost::json::object object;
  const std::string_view code = error.code();
  object["code"] = boost::json::string_view(code.data(), code.size());
  object["error"] = "operation could not complete";
  // Nothing more can be reported if this fails; the status still says it.
  (void)tarnwheel_router::print(object);
  std::_Exit(1);
}

[[noreturn]] void runtime_failed() {
  std::fputs("Failed building the Runtime\n", stderr);
  std::fflush(stderr);
  std::_Exit(1);
}

boost::asio::awaitable<void> main_task(std::vector<std::string> args) {
  auto options = tarnwheel_router::options(args, tarnwheel_router::process_environment);
  if (!options) exit_with(options.error());
  auto result = co_await tarnwheel_router::run(*options);
  if (!result) exit_with(result.error());
}

// A stray exception from any task must not end the process as a success or
// by an uncaught-exception abort.
void run_loop(boost::asio::io_context& loop) noexcept {
  try {
    loop.run();
  } catch (...) {
    exit_with(Error::StateUnavailable);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Keys pass through OpenSSL's own buffers, which it frees without clearing.
  // Refused only when something used OpenSSL before main: a programming error.
  if (!tarnwheel::wipe_openssl_frees()) std::abort();
  // Without error strings or clean-up at exit; what only TLS needs waits for
  // the first TLS context. A refusal leaves OpenSSL to initialise itself on
  // first use, as it otherwise would, and whatever then fails is reported there.
  (void)tarnwheel::openssl::init();

  // A closed standard output must show up as a failed write, not kill us.
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);

  std::optional<boost::asio::io_context> loop;
  try {
    loop.emplace(1);
    // Asio creates its reactor on first use; a timer forces that now, so a
    // loop without I/O and timers fails here rather than in some command.
    boost::asio::steady_timer reactor_probe(*loop);
  } catch (const std::exception&) {
    runtime_failed();
  }

  boost::asio::co_spawn(*loop, main_task(std::move(args)), [&loop](std::exception_ptr failure) {
    if (failure) exit_with(Error::StateUnavailable);
    // Work a finished command abandoned (a lookup past its deadline) is not waited for.
    loop->stop();
  });
  run_loop(*loop);
  tarnwheel::async::drain_blocking_pool();
  // Not a return: the loop's destructor would join Asio's resolver thread,
  // which a lookup abandoned at its deadline may still hold.
  std::exit(0);
}
