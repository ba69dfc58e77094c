/*
 * Decodes one code point at a time from the front of a UTF-8 text, and checks a whole text by
 * decoding and dropping sequences until nothing is left.
 */
#include "tarnwheel/utf8.hpp"

namespace tarnwheel::utf8 {

Decoded decode(std::string_view text) noexcept {
  if (text.empty()) return {};
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return {lead, 1, true};

  // The second byte's range shuts out overlong forms, surrogates and values
  // past U+10FFFF; every later byte is a plain continuation byte.
  std::size_t length = 0;
  char32_t value = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {0, 1, false};
  }

  std::size_t taken = 1;
  while (taken < length && taken < text.size()) {
    const auto c = static_cast<unsigned char>(text[taken]);
    if (c < (taken == 1 ? low : 0x80) || c > (taken == 1 ? high : 0xBF)) break;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    value = (value << 6) | (c & 0x3Fu);
    ++taken;
  }
  // The length counts only the bytes that fitted, not the one that broke the sequence: E2 82 41
  // gives 2, so decoding can resume at 41.
  if (taken < length) return {0, taken, false};
  return {value, length, true};
}

bool is_valid(std::string_view text) noexcept {
  while (!text.empty()) {
    const Decoded d = decode(text);
    if (!d.valid) return false;
    text.remove_prefix(d.length);
  }
  return true;
}

}  // namespace tarnwheel::utf8
