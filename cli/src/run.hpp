// run: dispatches the parsed options to exactly one command and runs it to
// its end. `--version` is answered here without touching any file.
#pragma once

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "options.hpp"

namespace tarnwheel_router {

[[nodiscard]] boost::asio::awaitable<std::expected<void, Error>> run(const Options& options);

}  // namespace tarnwheel_router
