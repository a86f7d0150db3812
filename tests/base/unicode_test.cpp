// Unicode trimming and case mapping used where user text is compared loosely.
#include "base/unicode.h"

#include <gtest/gtest.h>

namespace zeph {
namespace {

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
