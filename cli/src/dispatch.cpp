/*
 * Maps the positional words to a Command by searching a fixed table from top to bottom.
 */
#include "dispatch.hpp"

#include <array>
#include <cstddef>
#include <string_view>

namespace tarnwheel_router {
namespace {

struct Entry {
  std::array<std::string_view, 2> words;
  // How many slots of words are in use; the loop below never compares the others.
  std::size_t count;
  Command command;
};

constexpr std::array<Entry, 8> commands{{
    {{"--version", {}}, 1, Command::Version},
    {{"--help", {}}, 1, Command::Help},
    {{"help", {}}, 1, Command::Help},
    {{"login", {}}, 1, Command::Login},
    {{"logout", {}}, 1, Command::Logout},
    {{"serve", {}}, 1, Command::Serve},
    {{"identity", "renew"}, 2, Command::IdentityRenew},
    {{"identity", "status"}, 2, Command::IdentityStatus},
}};

}  // namespace

std::optional<Command> command_for(std::span<const std::string> words) {
  for (const Entry& entry : commands) {
    // This keeps words[i] in range below and refuses extra words: "login x" has size 2, so the
    // one-word login row is skipped.
    if (words.size() != entry.count) continue;
    bool same = true;
    for (std::size_t i = 0; i < entry.count; ++i) same = same && words[i] == entry.words[i];
    if (same) return entry.command;
  }
  return std::nullopt;
}

}  // namespace tarnwheel_router
