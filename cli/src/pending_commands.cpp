// Placeholder until the serve command exists: it refuses without touching
// the data directory, so it cannot appear to work.
#include "commands.hpp"

namespace tarnwheel_router {

boost::asio::awaitable<std::expected<void, Error>> serve_command(const Options&) {
  co_return std::unexpected(Error::StateUnavailable);
}

}  // namespace tarnwheel_router
