// A port number as URIs, Host headers and listen addresses write it: one run
// of decimal digits (leading zeros allowed) whose value fits 16 bits.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnwheel {

// Nothing for an empty text, a sign, any other byte or a value above 65535.
// 0 is a number like any other; callers that cannot use it say so.
[[nodiscard]] inline std::optional<std::uint16_t> parse_port(std::string_view digits) noexcept {
  if (digits.empty()) return std::nullopt;
  for (const char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint16_t number = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return number;
}

}  // namespace tarnwheel
