#include "tarnwheel/utf8.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwheel::utf8 {
namespace {

TEST(Utf8, DecodesOneSequence) {
  struct Case {
    std::string_view name;
    std::string_view text;
    bool valid;
    std::size_t length;
    char32_t code_point;  // checked when valid
  };
  static constexpr Case cases[] = {
      {"ASCII", "a", true, 1, U'a'},
      {"NUL", std::string_view("\0", 1), true, 1, 0},
      {"two bytes, lowest", "\xC2\x80", true, 2, 0x80},
      {"two bytes, highest", "\xDF\xBF", true, 2, 0x7FF},
      {"three bytes, lowest", "\xE0\xA0\x80", true, 3, 0x800},
      {"last before the surrogates", "\xED\x9F\xBF", true, 3, 0xD7FF},
      {"first after the surrogates", "\xEE\x80\x80", true, 3, 0xE000},
      {"four bytes, lowest", "\xF0\x90\x80\x80", true, 4, 0x10000},
      {"highest code point", "\xF4\x8F\xBF\xBF", true, 4, 0x10FFFF},
      {"only the first sequence counts", "\xC3\xA9x", true, 2, 0xE9},
      {"lone continuation byte", "\x80", false, 1, 0},
      {"overlong two bytes", "\xC0\x80", false, 1, 0},
      {"overlong three bytes", "\xE0\x80\x80", false, 1, 0},
      {"overlong four bytes", "\xF0\x80\x80\x80", false, 1, 0},
      {"surrogate", "\xED\xA0\x80", false, 1, 0},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, 1, 0},
      {"lead byte F5", "\xF5\x80\x80\x80", false, 1, 0},
      {"lead byte FF", "\xFF", false, 1, 0},
      {"cut after the lead", "\xE2", false, 1, 0},
      {"cut after two of three", "\xE2\x82", false, 2, 0},
      {"cut after three of four", "\xF0\x9F\x92", false, 3, 0},
      {"interrupted by ASCII", "\xF0\x9F" "a", false, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded d = decode(c.text);
    EXPECT_EQ(d.valid, c.valid);
    EXPECT_EQ(d.length, c.length);
    if (c.valid) {
      EXPECT_EQ(d.code_point, c.code_point);
    }
  }
  EXPECT_EQ(decode("").length, 0u);
}

// The example of the Unicode standard's section on U+FFFD substitution:
// every maximal subpart is one piece.
TEST(Utf8, IllFormedPiecesAreMaximalSubparts) {
  std::string_view text = "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64";
  std::vector<std::string_view> invalid;
  while (!text.empty()) {
    const Decoded d = decode(text);
    ASSERT_GT(d.length, 0u);
    if (!d.valid) invalid.push_back(text.substr(0, d.length));
    text.remove_prefix(d.length);
  }
  const std::vector<std::string_view> expected = {"\xF1\x80\x80", "\xE1\x80", "\xC2", "\x80", "\x80", "\xBF"};
  EXPECT_EQ(invalid, expected);
}

TEST(Utf8, ValidTexts) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  static constexpr Case cases[] = {
      {"", true},
      {"plain", true},
      {"B\xC3\xBCro \xF0\x9F\x92\xBB", true},
      {"B\xFCro", false},
      {"ok then \xE2\x82", false},
      {"\xED\xA0\x80\xED\xB0\x80", false},  // a surrogate pair spelled in UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(is_valid(c.text), c.valid);
  }
}

}  // namespace
}  // namespace tarnwheel::utf8
