// Plain and fixed float texts, rounding, and the strict float and integer readers with their error texts.
#include "base/number_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace zeph {
namespace {

// Checks how doubles become text, how they are rounded, and how strict readers turn text back into
// doubles and integers. Most tests walk a table of cases in one loop. The first sends each finite
// value's plain text back through the float reader, so writer and reader are checked against each
// other. A reader's result holds either a value or an error text, and the refusal tests compare
// that text whole.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A null text leaves that form uncompared. The row for 5e-324 has no plain text and the largest
// double has neither, yet both still go through the exponent check and the round trip.
struct FloatCase {
  double value;
  const char* plain;
  const char* fixed2;
};

TEST(PlainFloat, FormsOfTheReferenceValues) {
  const FloatCase cases[] = {
      {100000.0, "100000", "100000.00"},
      {1e16, "10000000000000000", "10000000000000000.00"},
      {1e15, "1000000000000000", "1000000000000000.00"},
      {9999999999999998.0, "9999999999999998", "9999999999999998.00"},
      {1.5e-7, "0.00000015", "0.00"},
      {-2.5e-6, "-0.0000025", "-0.00"},
      {0.00001, "0.00001", "0.00"},
      // The shortest digits of 1e23 are "1"; the exact binary value is 99999999999999991611392.
      {1e23, "100000000000000000000000", "99999999999999991611392.00"},
      {-0.0, "-0", "-0.00"},
      {0.0, "0", "0.00"},
      {kNaN, "NaN", "NaN"},
      {kInf, "inf", "inf"},
      {-kInf, "-inf", "-inf"},
      {150.0, "150", "150.00"},
      {0.1, "0.1", "0.10"},
      {123.456, "123.456", "123.46"},
      {-1.5, "-1.5", "-1.50"},
      // 1.005 is 1.00499999999999989... in binary, so it rounds down; 0.125 is exact and ties to even.
      {1.005, "1.005", "1.00"},
      {0.125, "0.125", "0.12"},
      {5e-324, nullptr, "0.00"},
      {1.7976931348623157e308, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain ? c.plain : "(round trip)");
    const std::string plain = plain_float(c.value);
    if (c.plain) {
      EXPECT_EQ(plain, c.plain);
    }
    if (c.fixed2) {
      EXPECT_EQ(fixed_float(c.value, 2), c.fixed2);
    }
    // Holds for the non-finite rows too, since NaN, inf and -inf contain neither letter.
    EXPECT_EQ(plain.find_first_of("eE"), std::string::npos);
    // NaN has many bit patterns, so comparing bits could reject a correct NaN; the infinities are
    // skipped along with it.
    if (std::isfinite(c.value)) {
      // The text reads back to the same bits.
      auto back = parse_float_strict(plain);
      // ASSERT ends the test here, so *back is not read when there is no value.
      ASSERT_TRUE(back.has_value()) << plain;
      // Comparing with == would let -0 come back as 0; their bits differ in the sign.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(*back), std::bit_cast<std::uint64_t>(c.value)) << plain;
    }
  }
}

TEST(PlainFloat, AppendsToExistingText) {
  std::string s = "x=";
  append_plain_float(s, 2.5);
  EXPECT_EQ(s, "x=2.5");
}

TEST(FixedFloat, OtherPrecisions) {
  EXPECT_EQ(fixed_float(2.5, 0), "2");  // exact tie: to even, as the exact binary value dictates
  EXPECT_EQ(fixed_float(3.5, 0), "4");
  EXPECT_EQ(fixed_float(1.0 / 3.0, 4), "0.3333");
  // The precision has no effect on an infinity: no decimals are added.
  EXPECT_EQ(fixed_float(-kInf, 4), "-inf");
}

// The tie rule differs from fixed_float: 2.5 to no decimals is 3 here and "2" there, and 0.125 to
// two decimals is 0.13 here and "0.12" there.
TEST(RoundHalfAway, TiesGoAwayFromZero) {
  EXPECT_EQ(round_half_away(2.5, 0), 3.0);
  EXPECT_EQ(round_half_away(-2.5, 0), -3.0);
  EXPECT_EQ(round2(0.125), 0.13);
  EXPECT_EQ(round2(-0.125), -0.13);
  EXPECT_EQ(round2(1.234), 1.23);
  EXPECT_EQ(round_half_away(1234.5678, 1), 1234.6);
  EXPECT_TRUE(std::isnan(round2(kNaN)));
  EXPECT_EQ(round2(kInf), kInf);
}

TEST(ParseFloatStrict, AcceptedForms) {
  // Magnitudes out of range are accepted, not refused: 1e309 reads as infinity and 1e-400 as 0.
  // The last row lies just far enough above the largest double to round to infinity.
  const struct {
    const char* text;
    double value;
  } cases[] = {
      {"0", 0.0},       {"+1.5", 1.5},     {"-1.5", -1.5},     {"1.", 1.0},         {".5", 0.5},
      {"-.5", -0.5},    {"1e3", 1000.0},   {"1E3", 1000.0},    {"1e+3", 1000.0},    {"2.5e-3", 0.0025},
      {"1.e2", 100.0},  {"007", 7.0},      {"inf", kInf},      {"-Infinity", -kInf}, {"+INF", kInf},
      {"iNfInItY", kInf}, {"1e309", kInf}, {"-1e309", -kInf},  {"1e-400", 0.0},     {"0e999999999999", 0.0},
      {"1e23", 1e23},   {"5e-324", 5e-324}, {"1.7976931348623159e308", kInf},
  };
  for (const auto& c : cases) {
    auto r = parse_float_strict(c.text);
    // The streamed message is evaluated only when the check fails, so error() is asked only of a
    // result without a value.
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*r), std::bit_cast<std::uint64_t>(c.value)) << c.text;
  }
  // NaN is unequal even to itself, so these texts cannot join the table above and are tested with
  // isnan.
  for (const char* t : {"nan", "NaN", "-nan", "+NAN"}) {
    auto r = parse_float_strict(t);
    ASSERT_TRUE(r.has_value()) << t;
    EXPECT_TRUE(std::isnan(*r)) << t;
  }
  auto under = parse_float_strict("-1e-400");
  ASSERT_TRUE(under.has_value());
  EXPECT_TRUE(std::signbit(*under));  // underflow keeps the sign: -0
}

TEST(ParseFloatStrict, RefusedForms) {
  EXPECT_EQ(parse_float_strict("").error(), "cannot parse float from empty string");
  // The words must match to their end, so "infinit" and "nana" fail although inf and nan begin
  // them. Literal suffixes, digit separators and surrounding spaces are refused as well.
  for (const char* t : {".", "+", "-", "e5", ".e5", "1e", "1e+", "1.5.2", " 1", "1 ", "0x10", "1_000", "1,5",
                        "++1", "+-1", "infinit", "nana", "inf ", "1e5x", "1d", "--", "1.5f"}) {
    auto r = parse_float_strict(t);
    ASSERT_FALSE(r.has_value()) << t;
    EXPECT_EQ(r.error(), "invalid float literal") << t;
  }
}

TEST(ParseIntegerStrict, SignedAndUnsignedForms) {
  EXPECT_EQ(parse_i64_strict("0").value(), 0);
  EXPECT_EQ(parse_i64_strict("+7").value(), 7);
  EXPECT_EQ(parse_i64_strict("-5").value(), -5);
  // Leading zeros do not switch to octal, which would give 83.
  EXPECT_EQ(parse_i64_strict("000123").value(), 123);
  EXPECT_EQ(parse_i64_strict("9223372036854775807").value(), std::numeric_limits<std::int64_t>::max());
  // The magnitude is one more than the largest int64, so reading the digits as a positive int64
  // and then negating would overflow.
  EXPECT_EQ(parse_i64_strict("-9223372036854775808").value(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(parse_i32_strict("-2147483648").value(), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(parse_i32_strict("2147483647").value(), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(parse_u64_strict("18446744073709551615").value(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parse_u64_strict("+1").value(), 1u);
}

TEST(ParseIntegerStrict, ErrorTexts) {
  const std::string empty = "cannot parse integer from empty string";
  const std::string digit = "invalid digit found in string";
  const std::string large = "number too large to fit in target type";
  const std::string small = "number too small to fit in target type";
  const struct {
    const char* text;
    // An empty text means that this reader must succeed. "3000000000" fits i64 and u64 but is too
    // large for i32. For u64 a minus sign is itself the invalid digit, so even "-0" is refused and
    // no row expects "too small" there.
    std::string i64, i32, u64;
  } cases[] = {
      {"", empty, empty, empty},
      {"+", digit, digit, digit},
      {"-", digit, digit, digit},
      {"1.0", digit, digit, digit},
      {" 1", digit, digit, digit},
      {"1 ", digit, digit, digit},
      {"2024-01-01", digit, digit, digit},
      {"0x1", digit, digit, digit},
      {"--1", digit, digit, digit},
      {"-0", "", "", digit},
      {"-1", "", "", digit},
      {"3000000000", "", large, ""},
      {"-3000000000", "", small, digit},
      {"9223372036854775808", large, large, ""},
      {"-9223372036854775809", small, small, digit},
      {"18446744073709551616", large, large, large},
      // Read left to right: the overflow is met before the bad character.
      {"99999999999999999999x", large, large, large},
      {"1x99999999999999999999", digit, digit, digit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = parse_i64_strict(c.text);
    auto b = parse_i32_strict(c.text);
    auto u = parse_u64_strict(c.text);
    // Success maps to an empty string, so a wrongly accepted text and a wrong error both show up
    // as a mismatch. The parsed value itself is not checked here.
    EXPECT_EQ(a ? std::string() : a.error(), c.i64);
    EXPECT_EQ(b ? std::string() : b.error(), c.i32);
    EXPECT_EQ(u ? std::string() : u.error(), c.u64);
  }
}

}  // namespace
}  // namespace zeph
