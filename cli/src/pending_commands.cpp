// Placeholders until the identity and serve commands exist: each refuses
// without touching the data directory, so no command can appear to work.
#include "commands.hpp"

namespace tarnwheel_router {

boost::asio::awaitable<std::expected<void, Error>> login_command(const Options&) {
  co_return std::unexpected(Error::StateUnavailable);
}

boost::asio::awaitable<std::expected<void, Error>> logout_command(const Options&) {
  co_return std::unexpected(Error::StateUnavailable);
}

boost::asio::awaitable<std::expected<void, Error>> identity_renew_command(const Options&) {
  co_return std::unexpected(Error::StateUnavailable);
}

boost::asio::awaitable<std::expected<void, Error>> identity_status_command(const Options&) {
  co_return std::unexpected(Error::StateUnavailable);
}

boost::asio::awaitable<std::expected<void, Error>> serve_command(const Options&) {
  co_return std::unexpected(Error::StateUnavailable);
}

}  // namespace tarnwheel_router
