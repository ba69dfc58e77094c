// print: the program's only way to standard output. One JSON value per
// line, compact, object keys in ascending byte order, flushed at once; the
// usage text alone is plain text, since people read it.
#pragma once

#include <expected>
#include <string_view>

#include <boost/json/value.hpp>

#include "error.hpp"

namespace tarnwheel_router {

// Writes the value and a line feed under the stdout lock, so concurrent
// prints never interleave. Any failed write or flush: Error::StateUnavailable.
[[nodiscard]] std::expected<void, Error> print(const boost::json::value& value);

// The text as it is, under the same lock and with the same failure.
[[nodiscard]] std::expected<void, Error> print_text(std::string_view text);

}  // namespace tarnwheel_router
