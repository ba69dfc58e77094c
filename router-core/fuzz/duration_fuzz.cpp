// Duration texts: whatever is accepted stays within 2^64 - 1 nanoseconds,
// surrounding white space and a leading "+" change nothing, and a text of
// whole components read twice in a row is worth twice as much.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>

#include "router_core/config.hpp"

namespace {
namespace config = router_core::config;

__extension__ using uint128 = unsigned __int128;
constexpr uint128 max_nanoseconds = UINT64_MAX;

uint128 total(const config::Duration& d) { return uint128{d.seconds} * 1'000'000'000u + d.nanoseconds; }

void require(bool holds) {
  if (!holds) std::abort();
}

bool same(const std::expected<config::Duration, config::ConfigError>& a,
          const std::expected<config::Duration, config::ConfigError>& b) {
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

bool starts_a_number(char c) { return (c >= '0' && c <= '9') || c == '.'; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = config::parse_go_duration(text);
  if (parsed) {
    require(parsed->nanoseconds < 1'000'000'000u);
    require(total(*parsed) <= max_nanoseconds);
  }

  // U+3000 IDEOGRAPHIC SPACE and U+0085 NEXT LINE, beside ASCII ones.
  const std::string wrapped = " \t\xE3\x80\x80" + std::string(text) + "\xC2\x85\n ";
  require(same(config::parse_go_duration(wrapped), parsed));

  if (text.empty() || !starts_a_number(text.front())) return 0;
  require(same(config::parse_go_duration("+" + std::string(text)), parsed));

  // Ending in a one-letter unit, the text is whole components and the copy
  // cannot extend its last one.
  const char last = text.back();
  if (last != 's' && last != 'm' && last != 'h') return 0;
  const auto twice = config::parse_go_duration(std::string(text) + std::string(text));
  if (!parsed || 2 * total(*parsed) > max_nanoseconds) {
    require(!twice);
  } else {
    require(twice && total(*twice) == 2 * total(*parsed));
  }
  return 0;
}
