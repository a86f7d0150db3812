// The JSON float form: shortest round-trip digits laid out with a point, or with an exponent at the extremes.
#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/number_text.h"

namespace zeph {

namespace {

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

int decimal_digits(std::uint64_t v) {
  static constexpr std::uint64_t kPowers[] = {1ULL,
                                              10ULL,
                                              100ULL,
                                              1000ULL,
                                              10000ULL,
                                              100000ULL,
                                              1000000ULL,
                                              10000000ULL,
                                              100000000ULL,
                                              1000000000ULL,
                                              10000000000ULL,
                                              100000000000ULL,
                                              1000000000000ULL,
                                              10000000000000ULL,
                                              100000000000000ULL,
                                              1000000000000000ULL,
                                              10000000000000000ULL,
                                              100000000000000000ULL,
                                              1000000000000000000ULL,
                                              10000000000000000000ULL};
  // log10 from the bit width, off by at most one.
  const int guess = (std::bit_width(v | 1) * 1233) >> 12;
  return guess + (v >= kPowers[guess] ? 1 : 0);
}

// Writes the decimal digits of v so that they end at `end`.
void put_digits(char* end, std::uint64_t v) {
  while (v >= 100) {
    const std::size_t pair = static_cast<std::size_t>(v % 100) * 2;
    v /= 100;
    end -= 2;
    std::memcpy(end, kDigitPairs + pair, 2);
  }
  if (v >= 10) {
    std::memcpy(end - 2, kDigitPairs + v * 2, 2);
  } else {
    end[-1] = static_cast<char>('0' + v);
  }
}

// Writes the JSON form of a finite v into buf (at least 32 bytes) and returns its length.
// The shortest digits that read back to v (the nearest of them, ties to even: what std::to_chars gives) come from
// {fmt}'s Dragonbox as an integer and a power of ten, which is several times cheaper than printing them with
// to_chars and reading them back; a result file holds millions of these.
std::size_t format_json_float(char* buf, double v) {
  char* o = buf;
  if (std::signbit(v)) {
    *o++ = '-';
    v = -v;
  }
  if (v == 0) {
    std::memcpy(o, "0.0", 3);
    return static_cast<std::size_t>(o + 3 - buf);
  }
  const auto shortest = fmt::detail::dragonbox::to_decimal(v);
  const std::uint64_t digits = shortest.significand;
  const int n = decimal_digits(digits);
  // v = 0.d1d2...dn * 10^point
  const int point = shortest.exponent + n;
  if (point > 16 || point <= -5) {
    char text[24];
    put_digits(text + n, digits);
    *o++ = text[0];
    if (n > 1) {
      *o++ = '.';
      std::memcpy(o, text + 1, static_cast<std::size_t>(n - 1));
      o += n - 1;
    }
    *o++ = 'e';
    o = std::to_chars(o, o + 8, point - 1).ptr;
  } else if (point >= n) {
    put_digits(o + n, digits);
    o += n;
    std::memset(o, '0', static_cast<std::size_t>(point - n));
    o += point - n;
    std::memcpy(o, ".0", 2);
    o += 2;
  } else if (point > 0) {
    // All the digits one place to the right, then the integer part back over the gap, which takes the point.
    put_digits(o + 1 + n, digits);
    std::memmove(o, o + 1, static_cast<std::size_t>(point));
    o[point] = '.';
    o += n + 1;
  } else {
    std::memcpy(o, "0.", 2);
    o += 2;
    std::memset(o, '0', static_cast<std::size_t>(-point));
    o += -point;
    put_digits(o + n, digits);
    o += n;
  }
  return static_cast<std::size_t>(o - buf);
}

}  // namespace

void append_json_float(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  char buf[48];
  out.append(buf, format_json_float(buf, v));
}

char* write_json_float(char* out, double v) {
  if (!std::isfinite(v)) {
    std::memcpy(out, "null", 4);
    return out + 4;
  }
  return out + format_json_float(out, v);
}

std::string json_float(double v) {
  std::string out;
  append_json_float(out, v);
  return out;
}

}  // namespace zeph
