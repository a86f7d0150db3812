// The plain and fixed text forms of floats and the strict readers for float and integer fields.
// (The JSON float form lives in json_float.cpp.)
#include "base/number_text.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

namespace zeph {

namespace {

constexpr const char* kInvalidFloat = "invalid float literal";
constexpr const char* kEmptyFloat = "cannot parse float from empty string";
constexpr const char* kEmptyInt = "cannot parse integer from empty string";
constexpr const char* kInvalidDigit = "invalid digit found in string";
constexpr const char* kTooLarge = "number too large to fit in target type";
constexpr const char* kTooSmall = "number too small to fit in target type";

bool append_non_finite(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != b[i]) return false;
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void append_plain_float(std::string& out, double v) {
  if (append_non_finite(out, v)) return;
  // Scientific form with no precision yields the shortest digits that read back exactly; the positional form is
  // then laid out by hand, because the fixed form of to_chars prints the exact binary value (1e23 would come out as
  // 99999999999999991611392).
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));

  bool negative = false;
  if (!sci.empty() && sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  const std::string_view mantissa = sci.substr(0, e_pos);
  int exponent = 0;
  {
    std::string_view exp_text = sci.substr(e_pos + 1);
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  }
  char digits[32];
  int n = 0;
  for (char c : mantissa)
    if (c != '.') digits[n++] = c;
  // Shortest output never has trailing zeros except for zero itself ("0e+00").
  while (n > 1 && digits[n - 1] == '0') --n;

  if (negative) out += '-';
  if (n == 1 && digits[0] == '0') {
    out += '0';
    return;
  }
  // The value is 0.d1d2...dn * 10^(exponent + 1).
  const int point = exponent + 1;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits, static_cast<std::size_t>(n));
  } else if (point >= n) {
    out.append(digits, static_cast<std::size_t>(n));
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out.append(digits, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits + point, static_cast<std::size_t>(n - point));
  }
}

std::string plain_float(double v) {
  std::string out;
  append_plain_float(out, v);
  return out;
}

std::string fixed_float(double v, int decimals) {
  std::string out;
  if (append_non_finite(out, v)) return out;
  if (decimals < 0) decimals = 0;
  return fmt::format("{:.{}f}", v, decimals);
}

double round_half_away(double v, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(v * scale) / scale;
}

std::expected<double, std::string> parse_float_strict(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string(kEmptyFloat));
  std::string_view rest = text;
  bool negative = false;
  if (rest.front() == '+' || rest.front() == '-') {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (equals_ignore_case(rest, "inf") || equals_ignore_case(rest, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (equals_ignore_case(rest, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // Grammar: digits ["." digits] [("e" | "E") [sign] digits], with digits on at least one side of the point.
  std::size_t i = 0;
  const std::size_t size = rest.size();
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < size && is_digit(rest[i])) ++i, ++int_digits;
  // Decimal exponent of the first significant digit, to tell overflow from underflow.
  long long lead_pos = 0;  // position of the first non-zero digit relative to the point (1 = units place)
  bool any_nonzero = false;
  for (std::size_t k = 0; k < int_digits; ++k)
    if (rest[k] != '0') {
      lead_pos = static_cast<long long>(int_digits - k);
      any_nonzero = true;
      break;
    }
  if (i < size && rest[i] == '.') {
    ++i;
    const std::size_t frac_start = i;
    while (i < size && is_digit(rest[i])) ++i, ++frac_digits;
    if (!any_nonzero)
      for (std::size_t k = frac_start; k < i; ++k)
        if (rest[k] != '0') {
          lead_pos = -static_cast<long long>(k - frac_start);
          any_nonzero = true;
          break;
        }
  }
  if (int_digits + frac_digits == 0) return std::unexpected(std::string(kInvalidFloat));
  long long exp_value = 0;
  if (i < size && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < size && (rest[i] == '+' || rest[i] == '-')) exp_negative = rest[i++] == '-';
    const std::size_t exp_start = i;
    while (i < size && is_digit(rest[i])) {
      if (exp_value < 1'000'000'000) exp_value = exp_value * 10 + (rest[i] - '0');
      ++i;
    }
    if (i == exp_start) return std::unexpected(std::string(kInvalidFloat));
    if (exp_negative) exp_value = -exp_value;
  }
  if (i != size) return std::unexpected(std::string(kInvalidFloat));

  double value = 0.0;
  auto res = std::from_chars(rest.data(), rest.data() + rest.size(), value, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // Only zero mantissas are never out of range, so any_nonzero holds here.
    const bool overflow = any_nonzero && lead_pos + exp_value > 0;
    value = overflow ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (res.ec != std::errc() || res.ptr != rest.data() + rest.size()) {
    return std::unexpected(std::string(kInvalidFloat));
  }
  return negative ? -value : value;
}

namespace {

// Left to right, the first problem wins: an overflow before a bad character reports the overflow.
template <class Int>
std::expected<Int, std::string> parse_int_strict(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string(kEmptyInt));
  bool negative = false;
  std::string_view digits = text;
  if (text.front() == '+' || text.front() == '-') {
    if (text.size() == 1) return std::unexpected(std::string(kInvalidDigit));
    if (text.front() == '+') {
      digits.remove_prefix(1);
    } else if constexpr (std::is_signed_v<Int>) {
      negative = true;
      digits.remove_prefix(1);
    }
  }
  Int value = 0;
  for (char c : digits) {
    if (!is_digit(c)) return std::unexpected(std::string(kInvalidDigit));
    const Int d = static_cast<Int>(c - '0');
    if (__builtin_mul_overflow(value, Int{10}, &value))
      return std::unexpected(std::string(negative ? kTooSmall : kTooLarge));
    const bool overflow = negative ? __builtin_sub_overflow(value, d, &value) : __builtin_add_overflow(value, d, &value);
    if (overflow) return std::unexpected(std::string(negative ? kTooSmall : kTooLarge));
  }
  return value;
}

}  // namespace

std::expected<std::int64_t, std::string> parse_i64_strict(std::string_view text) {
  return parse_int_strict<std::int64_t>(text);
}
std::expected<std::int32_t, std::string> parse_i32_strict(std::string_view text) {
  return parse_int_strict<std::int32_t>(text);
}
std::expected<std::uint64_t, std::string> parse_u64_strict(std::string_view text) {
  return parse_int_strict<std::uint64_t>(text);
}

}  // namespace zeph
