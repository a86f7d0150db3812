// The number shapes that fill nearly every cell of a data file, "-123.456" and "1577836800", read without the
// general parsers.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zeph {

// An optional '-', one or more digits, optionally '.' and one or more digits: nothing else. For at most 19
// significant digits whose value is at most 2^53, and at most 22 of them after the point, the digits and the power
// of ten are both exact doubles and one IEEE division rounds their quotient correctly: the very value a correctly
// rounding parser (std::from_chars) gives. Any other text, or a number outside those bounds, is left to that parser
// (nullopt).
inline std::optional<double> parse_plain_decimal(std::string_view s) {
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const char* p = s.data();
  const char* const end = p + s.size();
  const bool negative = p != end && *p == '-';
  p += negative;
  std::uint64_t digits = 0;
  std::size_t count = 0, fraction = 0;
  const char* const int_start = p;
  // Leading zeros are not counted: they add nothing to the value.
  for (; p != end && static_cast<unsigned>(*p - '0') <= 9; ++p) {
    digits = digits * 10 + static_cast<unsigned>(*p - '0');
    count += digits != 0;
  }
  if (p == int_start) return std::nullopt;
  if (p != end) {
    if (*p != '.') return std::nullopt;
    const char* const frac_start = ++p;
    for (; p != end && static_cast<unsigned>(*p - '0') <= 9; ++p) {
      digits = digits * 10 + static_cast<unsigned>(*p - '0');
      count += digits != 0;
    }
    fraction = static_cast<std::size_t>(p - frac_start);
    if (fraction == 0 || p != end) return std::nullopt;
  }
  // 19 significant digits cannot overflow 64 bits (more may have wrapped, and are refused); the value must be an
  // exact double.
  if (count > 19 || fraction > 22 || digits > (std::uint64_t{1} << 53)) return std::nullopt;
  const double v = static_cast<double>(digits) / kPow10[fraction];
  return negative ? -v : v;
}

// An optional '-' and one to 18 digits: nothing else, so the value fits 64 bits and is from_chars' value. Any other
// text is left to that parser (nullopt). One pass where checking the characters and then parsing took two.
inline std::optional<std::int64_t> parse_plain_integer(std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  const bool negative = p != end && *p == '-';
  p += negative;
  if (p == end || end - p > 18) return std::nullopt;
  std::int64_t v = 0;
  for (; p != end; ++p) {
    const unsigned d = static_cast<unsigned>(*p - '0');
    if (d > 9) return std::nullopt;
    v = v * 10 + static_cast<std::int64_t>(d);
  }
  return negative ? -v : v;
}

}  // namespace zeph
