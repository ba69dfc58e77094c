#include "router_contract/cli_state.hpp"

namespace router_contract::cli_state {
namespace {

// Appends one separator only when the left side is non-empty and lacks one,
// so an empty home stays a relative path.
std::filesystem::path join(const std::filesystem::path& left, std::string_view right) {
  std::string out = left.native();
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(right);
  return out;
}

}  // namespace

std::filesystem::path default_directory(const std::filesystem::path& home,
                                        const std::optional<std::filesystem::path>& state_home) {
  const std::filesystem::path base =
      state_home && !state_home->empty() ? *state_home : join(home, ".local/state");
  return join(base, "tarnwheel-router");
}

}  // namespace router_contract::cli_state
