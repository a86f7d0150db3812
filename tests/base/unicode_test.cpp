// The shared UTF-8 check, and Unicode trimming and case mapping used where user text is compared loosely.
#include "base/unicode.h"

#include <gtest/gtest.h>

namespace zeph {
namespace {

TEST(Unicode, Utf8PrefixStopsAtTheFirstBrokenSequence) {
  struct Case {
    std::string_view text;
    std::size_t valid;
  };
  const Case cases[] = {
      {"", 0},
      {"plain", 5},
      {"\xc2\x80 \xdf\xbf \xe0\xa0\x80 \xed\x9f\xbf \xee\x80\x80 \xf0\x90\x80\x80 \xf4\x8f\xbf\xbf", 27},
      {"a\xc0\x80", 1},              // overlong two-byte lead
      {"ab\xc1\xbf", 2},             // overlong two-byte lead
      {"a\xe0\x9f\xbf", 1},          // overlong three-byte form
      {"a\xed\xa0\x80", 1},          // surrogate
      {"a\xf0\x8f\xbf\xbf", 1},      // overlong four-byte form
      {"a\xf4\x90\x80\x80", 1},      // beyond U+10FFFF
      {"a\xf5\x80\x80\x80", 1},      // no such lead byte
      {"a\x80", 1},                  // stray continuation byte
      {"\xc3\xa9\xe2\x82", 2},       // cut at the end
      {"\xe2\x82x", 0},              // continuation byte missing
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_valid_prefix(c.text), c.valid) << ::testing::PrintToString(c.text);
    EXPECT_EQ(is_valid_utf8(c.text), c.valid == c.text.size()) << ::testing::PrintToString(c.text);
  }
}

TEST(Unicode, TrimsEveryWhiteSpaceCharacterAndNothingElse) {
  EXPECT_EQ(trim_unicode_whitespace("\u00a0\u3000 x y\t\u2028\u0085\u202f"), "x y");
  EXPECT_EQ(trim_unicode_whitespace("\u200bx\u200b"), "\u200bx\u200b");  // zero-width space is not White_Space
  EXPECT_EQ(trim_unicode_whitespace(" \n "), "");
  EXPECT_EQ(trim_unicode_whitespace("\xe2\x80"), "\xe2\x80");  // a cut sequence is kept, never over-read
}

TEST(Unicode, FullCaseMapping) {
  EXPECT_EQ(to_upper_unicode("rsi_14"), "RSI_14");
  EXPECT_EQ(to_upper_unicode("straße"), "STRASSE");
  EXPECT_EQ(to_upper_unicode("é"), "É");
  EXPECT_EQ(to_lower_unicode("ÉT"), "ét");
  EXPECT_EQ(to_lower_unicode("CSV"), "csv");
  EXPECT_EQ(to_lower_unicode("ΣΑΣ"), "σας");  // final sigma
}

}  // namespace
}  // namespace zeph
