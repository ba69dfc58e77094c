/*
 * Matches the parsed words to one command and carries that command's result back to the caller
 * unchanged. Words that match no command end in InvalidArguments before anything is printed. The
 * version record and the usage text are printed directly, without suspending; the other commands
 * are coroutines that get the same options and are awaited here.
 */
#include "run.hpp"

#include <string_view>

#include <boost/json/object.hpp>

#include "commands.hpp"
#include "dispatch.hpp"
#include "print.hpp"
#include "tarnwheel/build_settings.hpp"

namespace tarnwheel_router {
namespace {

// Built from pointer and length, so no terminating null is needed. The view borrows its bytes; the
// JSON object copies them when the value is stored.
boost::json::string_view text(std::string_view s) { return {s.data(), s.size()}; }

// The order of the assignments does not reach the output, because print sorts the keys: "version"
// is set first here but comes last on the line. A failed write becomes the command's own result.
std::expected<void, Error> print_version() {
  namespace build = tarnwheel::build;
  boost::json::object version;
  version["version"] = text(build::version);
  version["commit"] = text(build::commit);
  version["deployment_id"] = text(build::deployment_id);
  version["target"] = text(build::target);
  version["management_protocol_version"] = text(build::management_protocol_version);
  version["upstream_auth"] = text(build::upstream_auth);
  version["auth_protocol_version"] = text(build::auth_protocol_version);
  return print(version);
}

// For people, so plain text rather than a JSON line. It names what a
// reader needs to start; the manual page has the rest.
constexpr std::string_view usage = R"(Usage: tarnwheel-router [OPTIONS] COMMAND

Commands:
  login             enroll this machine: approve the printed code in a browser
  logout            give this machine's identity up
  identity status   print the identity summary
  identity renew    renew the certificate now
  serve             run the local router until SIGINT or SIGTERM
  --version         print the build record
  --help, help      print this text

Options (before or after the command):
  --data-dir PATH            the data directory (default
                             $XDG_STATE_HOME/tarnwheel-router, else
                             $HOME/.local/state/tarnwheel-router)
  --listen 127.0.0.1:PORT    where serve listens (default 127.0.0.1:19099)
  --no-browser[=true|false]  login only: do not (or do) start a browser

Environment:
  MTLS_ROUTER_DATA_DIR       the data directory, unless --data-dir is given
  MTLS_ROUTER_LISTEN         the listen address, unless --listen is given
  MTLS_ROUTER_NO_BROWSER     true or false, for login without a browser option
  XDG_STATE_HOME, HOME       where the default data directory lies
  DISPLAY, WAYLAND_DISPLAY   login starts xdg-open when either is set
  NOTIFY_SOCKET              set by a service manager: serve tells it when
                             it is ready and when it stops
  LISTEN_PID, LISTEN_FDS     set by a service manager: serve listens on the
                             socket it hands over instead of --listen

Results and errors are one JSON line each on standard output; an error
exits with status 1.

More: man tarnwheel-router, and README.md in the documentation directory
(/usr/share/doc/tarnwheel-router in the Debian package).
)";

}  // namespace

// The options are held by reference across suspension points, so the caller must keep them alive
// until the awaitable has finished. Calling run does no work by itself; the body starts when the
// result is awaited.
boost::asio::awaitable<std::expected<void, Error>> run(const Options& options) {
  const auto command = command_for(options.words);
  if (!command) co_return std::unexpected(Error::InvalidArguments);
  // There is no default label, so a compiler that checks enum switches can point out a Command
  // added without a case.
  switch (*command) {
    case Command::Version: co_return print_version();
    case Command::Help: co_return print_text(usage);
    case Command::Login: co_return co_await login_command(options);
    case Command::Logout: co_return co_await logout_command(options);
    case Command::Serve: co_return co_await serve_command(options);
    case Command::IdentityRenew: co_return co_await identity_renew_command(options);
    case Command::IdentityStatus: co_return co_await identity_status_command(options);
  }
  co_return std::unexpected(Error::InvalidArguments);  // unreachable: every command is listed above
}

}  // namespace tarnwheel_router
