#include "run.hpp"

#include <string_view>

#include <boost/json/object.hpp>

#include "commands.hpp"
#include "dispatch.hpp"
#include "print.hpp"
#include "tarnwheel/build_settings.hpp"

namespace tarnwheel_router {
namespace {

boost::json::string_view text(std::string_view s) { return {s.data(), s.size()}; }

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

}  // namespace

boost::asio::awaitable<std::expected<void, Error>> run(const Options& options) {
  const auto command = command_for(options.words);
  if (!command) co_return std::unexpected(Error::InvalidArguments);
  switch (*command) {
    case Command::Version: co_return print_version();
    case Command::Login: co_return co_await login_command(options);
    case Command::Logout: co_return co_await logout_command(options);
    case Command::Serve: co_return co_await serve_command(options);
    case Command::IdentityRenew: co_return co_await identity_renew_command(options);
    case Command::IdentityStatus: co_return co_await identity_status_command(options);
  }
  co_return std::unexpected(Error::InvalidArguments);  // unreachable: every command is listed above
}

}  // namespace tarnwheel_router
