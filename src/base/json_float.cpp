// The JSON float form: shortest round-trip digits laid out with a point, or with an exponent at the extremes.
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/number_text.h"

namespace zeph {

namespace {

// Writes the JSON form of a finite v into buf (at least 32 bytes) and returns its length.
std::size_t format_json_float(char* buf, double v) {
  char sci[32];
  // Scientific with no precision gives the shortest digits that read back to v: d[.ddd]e±XX.
  auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* p = sci;
  const char* end = res.ptr;
  char* o = buf;
  if (*p == '-') {
    *o++ = '-';
    ++p;
  }
  if (v == 0) {
    std::memcpy(o, "0.0", 3);
    return static_cast<std::size_t>(o + 3 - buf);
  }
  char digits[24];
  int n = 0;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  ++p;  // 'e'
  bool exp_negative = *p == '-';
  ++p;  // sign
  int exp = 0;
  for (; p < end; ++p) exp = exp * 10 + (*p - '0');
  if (exp_negative) exp = -exp;

  // v = 0.d1d2...dn * 10^point
  const int point = exp + 1;
  if (point > 16 || point <= -5) {
    *o++ = digits[0];
    if (n > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, static_cast<std::size_t>(n - 1));
      o += n - 1;
    }
    *o++ = 'e';
    o = std::to_chars(o, o + 8, exp).ptr;
  } else if (point >= n) {
    std::memcpy(o, digits, static_cast<std::size_t>(n));
    o += n;
    std::memset(o, '0', static_cast<std::size_t>(point - n));
    o += point - n;
    *o++ = '.';
    *o++ = '0';
  } else if (point > 0) {
    std::memcpy(o, digits, static_cast<std::size_t>(point));
    o += point;
    *o++ = '.';
    std::memcpy(o, digits + point, static_cast<std::size_t>(n - point));
    o += n - point;
  } else {
    *o++ = '0';
    *o++ = '.';
    std::memset(o, '0', static_cast<std::size_t>(-point));
    o += -point;
    std::memcpy(o, digits, static_cast<std::size_t>(n));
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
