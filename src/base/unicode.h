// Unicode-aware text helpers: the UTF-8 check every reader and writer shares, White_Space trimming and full case
// mapping, for the places where user text is compared loosely (setting names, indicator specs, file extensions).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zeph {

// Length of the valid UTF-8 sequence that starts at s[i] (a byte >= 0x80), or 0 when it is broken: cut short, a
// stray continuation byte, an overlong form, a surrogate or beyond U+10FFFF. Inline: the CSV reader and the JSON
// writer call it for every non-ASCII character.
inline std::size_t utf8_sequence_length(std::string_view s, std::size_t i) noexcept {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  const std::size_t left = s.size() - i;
  const auto cont = [&](std::size_t k) { return (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

// Bytes before the first broken sequence: s.size() when all of s is UTF-8.
inline std::size_t utf8_valid_prefix(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = utf8_sequence_length(s, i);
    if (len == 0) return i;
    i += len;
  }
  return i;
}

inline bool is_valid_utf8(std::string_view s) noexcept { return utf8_valid_prefix(s) == s.size(); }

// Removes leading and trailing characters with the Unicode White_Space property (ASCII blanks, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trim_unicode_whitespace(std::string_view text) noexcept;

// Full, locale-independent case mapping of UTF-8 text ("straße" upper-cases to "STRASSE"). ASCII text takes a
// fast path; other text goes through ICU.
std::string to_upper_unicode(std::string_view text);
std::string to_lower_unicode(std::string_view text);

}  // namespace zeph
