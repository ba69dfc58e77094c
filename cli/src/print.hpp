// print: the program's only way to standard output. One JSON value per
// line, compact, object keys in ascending byte order, flushed at once.
#pragma once

#include <expected>

#include <boost/json/value.hpp>

#include "error.hpp"

namespace tarnwheel_router {

// Writes the value and a line feed under the stdout lock, so concurrent
// prints never interleave. Any failed write or flush: Error::StateUnavailable.
[[nodiscard]] std::expected<void, Error> print(const boost::json::value& value);

}  // namespace tarnwheel_router
