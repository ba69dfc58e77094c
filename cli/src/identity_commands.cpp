// login, logout, identity renew and identity status: the common preparation,
// then the enrollment client, then one printed summary (login prints its
// announcement first).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include <boost/json/object.hpp>

#include "commands.hpp"
#include "prepare.hpp"
#include "print.hpp"
#include "router_identity/client.hpp"
#include "tarnwheel/async.hpp"

extern char** environ;

namespace tarnwheel_router {
namespace {

using router_identity::IdentityError;
using router_identity::client::ConnectionSummary;
using router_identity::client::login_device_kind;
using router_identity::client::login_device_label;
using router_identity::client::login_poll_period;
using router_identity::client::NativeClient;
using router_identity::client::Phase;
using tarnwheel::async::sleep_for;

std::expected<void, Error> print_summary(const ConnectionSummary& summary) { return print(summary.to_json()); }

std::expected<void, Error> print_announcement(const router_identity::wire::NativeStarted& started) {
  boost::json::object announcement;
  announcement["short_code"] = boost::json::string_view(started.short_code.data(), started.short_code.size());
  announcement["verification_uri"] =
      boost::json::string_view(started.verification_uri.data(), started.verification_uri.size());
  return print(announcement);
}

// The helper may stay until the browser it started closes, so its exit is
// collected by a thread of its own rather than by the login, which does not
// wait for it. Without that thread it stays a zombie until we exit.
void reap_in_background(pid_t child) noexcept {
  try {
    std::thread([child] {
      while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
  }
}

// Starts xdg-open on the approval page with null standard streams and does
// not wait for it; a failure to start it is not an error.
void open_browser(const std::string& uri) {
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return;
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return;
  }
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // We ignore SIGPIPE for our own output; the browser helper gets the default.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::string program = "xdg-open";
  std::string argument = uri;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t child = 0;
  const int spawned = posix_spawnp(&child, "xdg-open", &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned == 0) reap_in_background(child);
}

bool display_available() {
  return std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr;
}

boost::asio::awaitable<std::expected<void, Error>> login(const NativeClient& client, const Options& options) {
  auto started = co_await client.connect(std::string(login_device_kind), std::string(login_device_label));
  if (!started) co_return std::unexpected(Error::Identity(started.error()));

  auto first = co_await client.status();
  if (!first) co_return std::unexpected(Error::Identity(first.error()));
  const std::uint64_t generation = first->generation;

  if (auto printed = print_announcement(*started); !printed) co_return printed;
  if (!options.no_browser && display_available()) open_browser(std::string(started->verification_uri.view()));

  for (;;) {
    co_await sleep_for(login_poll_period);

    auto current = co_await client.status();
    if (!current) co_return std::unexpected(Error::Identity(current.error()));
    // Another command started a login, renewed or logged out meanwhile.
    if (current->generation != generation) co_return std::unexpected(Error::Identity(IdentityError::OperationConflict));
    if (current->phase == Phase::Connected) co_return print_summary(*current);

    auto polled = co_await client.poll();
    if (!polled) {
      const IdentityError e = polled.error();
      if (e == IdentityError::Busy || e == IdentityError::OperationConflict) continue;
      co_return std::unexpected(Error::Identity(e));
    }
    if (polled->phase == Phase::Connected) co_return print_summary(*polled);
  }
}

template <class Operation>
boost::asio::awaitable<std::expected<void, Error>> summary_command(const Options& options, Operation operation) {
  auto prepared = prepare(options);
  if (!prepared) co_return std::unexpected(prepared.error());
  auto summary = co_await operation(prepared->client);
  if (!summary) co_return std::unexpected(Error::Identity(summary.error()));
  co_return print_summary(*summary);
}

}  // namespace

boost::asio::awaitable<std::expected<void, Error>> login_command(const Options& options) {
  auto prepared = prepare(options);
  if (!prepared) co_return std::unexpected(prepared.error());
  co_return co_await login(prepared->client, options);
}

boost::asio::awaitable<std::expected<void, Error>> logout_command(const Options& options) {
  co_return co_await summary_command(options, [](const NativeClient& client) { return client.logout(); });
}

boost::asio::awaitable<std::expected<void, Error>> identity_renew_command(const Options& options) {
  co_return co_await summary_command(options, [](const NativeClient& client) { return client.renew(); });
}

boost::asio::awaitable<std::expected<void, Error>> identity_status_command(const Options& options) {
  co_return co_await summary_command(options, [](const NativeClient& client) { return client.status(); });
}

}  // namespace tarnwheel_router
