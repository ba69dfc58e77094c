#include "print.hpp"

#include <cstdio>
#include <string>

#include "tarnwheel/json.hpp"

namespace tarnwheel_router {

std::expected<void, Error> print_text(std::string_view text) {
  ::flockfile(stdout);
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  // Flush even after a short write so no remnant surfaces with a later line.
  const bool flushed = std::fflush(stdout) == 0;
  ::funlockfile(stdout);
  if (!written || !flushed) return std::unexpected(Error::StateUnavailable);
  return {};
}

std::expected<void, Error> print(const boost::json::value& value) {
  std::string line = tarnwheel::json::write_sorted(value);
  line.push_back('\n');
  return print_text(line);
}

}  // namespace tarnwheel_router
