// Who a process is, as the kernel tells it: its id, its start time in clock
// ticks since boot (copied as text) and the normalized path of its
// executable. Together they tell a live process record from a stale one
// whose process ended or whose id now belongs to another program.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace router_contract::process {

enum class InspectError : std::uint8_t {
  NotRunning,    // no such process
  AccessDenied,  // the kernel refused this user the process's entries
  Unreadable,    // anything else: I/O, malformed kernel text, a path that will not normalize
};

struct ProcessIdentity {
  std::int32_t pid = 0;
  std::string start_time;
  std::string executable;
};

// Reads /proc/<pid>/stat and /proc/<pid>/exe. A pid below 1 is NotRunning
// without touching the file system.
[[nodiscard]] std::expected<ProcessIdentity, InspectError> inspect(std::int32_t pid);

// Trims, drops the kernel's " (deleted)" mark, makes the path absolute,
// cleans it and resolves its parent directory; the final component is kept
// as named. The only failure is Unreadable.
[[nodiscard]] std::expected<std::string, InspectError> normalize_executable(std::string_view text);

// Purely textual: drops "." and empty components, lets ".." remove the
// component before it (never the root). An empty result is ".".
[[nodiscard]] std::filesystem::path clean_path(const std::filesystem::path& path);

}  // namespace router_contract::process
