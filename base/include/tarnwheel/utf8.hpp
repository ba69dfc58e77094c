// UTF-8 read one way everywhere: a text is either well formed or not, and an
// ill-formed piece is always the same piece, the maximal subpart the Unicode
// standard names, so that a replacement character stands for the same bytes
// wherever one is put.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarnwheel::utf8 {

struct Decoded {
  char32_t code_point = 0;  // meaningful only when valid
  std::size_t length = 0;   // at least 1 for a non-empty text
  bool valid = false;
};

// The sequence at the start of text: a code point and its length, or, for
// an ill-formed start, the length of its maximal subpart (a lead byte and
// the continuation bytes that could still have completed it). Overlong
// forms, surrogates and values above U+10FFFF are ill-formed. An empty text
// gives length 0.
[[nodiscard]] Decoded decode(std::string_view text) noexcept;

// True when every sequence of text is well formed.
[[nodiscard]] bool is_valid(std::string_view text) noexcept;

}  // namespace tarnwheel::utf8
