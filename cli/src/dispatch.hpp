// The command words the program understands, matched exactly and
// case-sensitively; anything else is refused before any work starts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tarnwheel_router {

enum class Command : std::uint8_t { Version, Help, Login, Logout, Serve, IdentityRenew, IdentityStatus };

// The command named by exactly these words, or nothing.
[[nodiscard]] std::optional<Command> command_for(std::span<const std::string> words);

}  // namespace tarnwheel_router
