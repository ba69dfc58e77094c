#include "print.hpp"

#include <cstdio>
#include <string>

#include "tarnwheel/json.hpp"

namespace tarnwheel_router {

std::expected<void, Error> print(const boost::json::value& value) {
  std::string line = tarnwheel::json::write_sorted(value);
  line.push_back('\n');
  ::flockfile(stdout);
  const bool written = std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
  // Flush even after a short write so no remnant surfaces with a later line.
  const bool flushed = std::fflush(stdout) == 0;
  ::funlockfile(stdout);
  if (!written || !flushed) return std::unexpected(Error::StateUnavailable);
  return {};
}

}  // namespace tarnwheel_router
