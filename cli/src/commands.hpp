// The commands behind the dispatch. Each runs to its end on the main event
// loop, prints its own result with print(), and reports failure as an Error;
// the caller turns that into the error line and exit status 1.
#pragma once

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "options.hpp"

namespace tarnwheel_router {

[[nodiscard]] boost::asio::awaitable<std::expected<void, Error>> login_command(const Options& options);
[[nodiscard]] boost::asio::awaitable<std::expected<void, Error>> logout_command(const Options& options);
[[nodiscard]] boost::asio::awaitable<std::expected<void, Error>> identity_renew_command(const Options& options);
[[nodiscard]] boost::asio::awaitable<std::expected<void, Error>> identity_status_command(const Options& options);
[[nodiscard]] boost::asio::awaitable<std::expected<void, Error>> serve_command(const Options& options);

}  // namespace tarnwheel_router
