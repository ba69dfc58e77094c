// What the router publishes about itself to other local programs: where its
// data directory is by default, and the process record "router-state.json"
// that names the serving process while `serve` runs.
#pragma once

#include <filesystem>
#include <optional>

namespace router_contract::cli_state {

// <state home>/tarnwheel-router when a non-empty state home is given,
// otherwise <home>/.local/state/tarnwheel-router. Touches no file.
[[nodiscard]] std::filesystem::path default_directory(const std::filesystem::path& home,
                                                      const std::optional<std::filesystem::path>& state_home);

}  // namespace router_contract::cli_state
