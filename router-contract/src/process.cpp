#include "router_contract/process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <system_error>
#include <vector>

#include "tarnwheel/unique_fd.hpp"
#include "tarnwheel/utf8.hpp"

namespace router_contract::process {
namespace {

// /proc/<pid>/stat is a few hundred bytes; anything near this is not it.
constexpr std::size_t stat_limit = 64 * 1024;
constexpr std::size_t start_time_field = 19;  // the 20th field after the name
constexpr std::string_view deleted_mark = " (deleted)";

[[nodiscard]] InspectError from_errno(int error) {
  switch (error) {
    case ESRCH:
    case ENOENT: return InspectError::NotRunning;
    case EACCES:
    case EPERM: return InspectError::AccessDenied;
    default: return InspectError::Unreadable;
  }
}

[[nodiscard]] std::expected<std::string, InspectError> read_text(const std::string& path) {
  tarnwheel::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(from_errno(errno));
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(from_errno(errno));
    }
    if (n == 0) return text;
    text.append(chunk, static_cast<std::size_t>(n));
    if (text.size() > stat_limit) return std::unexpected(InspectError::Unreadable);
  }
}

[[nodiscard]] std::expected<std::string, InspectError> read_link(const std::string& path) {
  std::vector<char> buffer(4096);
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(from_errno(errno));
    // A full buffer may mean the target was cut short.
    if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(n));
    if (buffer.size() >= (1u << 20)) return std::unexpected(InspectError::Unreadable);
    buffer.resize(buffer.size() * 2);
  }
}

[[nodiscard]] bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// An optional "+", then decimal digits that fit in 64 unsigned bits.
[[nodiscard]] bool is_tick_count(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return false;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  return ec == std::errc{} && end == piece.data() + piece.size();
}

[[nodiscard]] std::expected<std::string, InspectError> start_time_of(std::string_view stat) {
  // The name in parentheses may itself hold ") ", so the last one ends it.
  const auto name_end = stat.rfind(") ");
  if (name_end == std::string_view::npos) return std::unexpected(InspectError::Unreadable);
  std::string_view rest = stat.substr(name_end + 2);
  std::size_t index = 0;
  while (!rest.empty()) {
    std::size_t i = 0;
    while (i < rest.size() && is_space(rest[i])) ++i;
    rest.remove_prefix(i);
    if (rest.empty()) break;
    std::size_t j = 0;
    while (j < rest.size() && !is_space(rest[j])) ++j;
    if (index == start_time_field) {
      const std::string_view piece = rest.substr(0, j);
      if (!is_tick_count(piece)) return std::unexpected(InspectError::Unreadable);
      return std::string(piece);
    }
    ++index;
    rest.remove_prefix(j);
  }
  return std::unexpected(InspectError::Unreadable);
}

// Replaces each maximal ill-formed subsequence with U+FFFD, as the Unicode
// standard recommends, so that any byte path becomes valid text.
[[nodiscard]] std::string to_text(std::string_view bytes) {
  constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const auto decoded = tarnwheel::utf8::decode(bytes);
    out.append(decoded.valid ? bytes.substr(0, decoded.length) : replacement);
    bytes.remove_prefix(decoded.length);
  }
  return out;
}

}  // namespace

std::expected<ProcessIdentity, InspectError> inspect(std::int32_t pid) {
  if (pid < 1) return std::unexpected(InspectError::NotRunning);
  const std::string base = "/proc/" + std::to_string(pid);

  auto stat = read_text(base + "/stat");
  if (!stat) return std::unexpected(stat.error());
  auto start_time = start_time_of(*stat);
  if (!start_time) return std::unexpected(start_time.error());

  auto link = read_link(base + "/exe");
  if (!link) return std::unexpected(link.error());
  auto executable = normalize_executable(to_text(*link));
  if (!executable) return std::unexpected(InspectError::Unreadable);

  return ProcessIdentity{pid, std::move(*start_time), std::move(*executable)};
}

std::expected<std::string, InspectError> normalize_executable(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (text.empty()) return std::unexpected(InspectError::Unreadable);
  // The kernel marks an executable removed or replaced while running.
  if (text.ends_with(deleted_mark)) text.remove_suffix(deleted_mark.size());

  std::filesystem::path path(text);
  if (!path.is_absolute()) {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return std::unexpected(InspectError::Unreadable);
    path = cwd / path;
  }
  path = clean_path(path);

  // Links in the directories resolve; the executable's own name is kept, so
  // a link named as the program stays as named.
  if (path.has_filename()) {
    std::filesystem::path parent = path.parent_path();
    if (parent.empty()) parent = ".";
    std::error_code ec;
    std::filesystem::path resolved = std::filesystem::canonical(parent, ec);
    if (!ec) path = clean_path(resolved / path.filename());
  }
  return to_text(path.native());
}

std::filesystem::path clean_path(const std::filesystem::path& path) {
  const std::string& text = path.native();
  const bool absolute = !text.empty() && text.front() == '/';
  std::vector<std::string_view> parts;
  std::string_view rest(text);
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  if (out.empty()) out = ".";
  return out;
}

}  // namespace router_contract::process
