/*
 * Trimming matches the UTF-8 bytes of spaces at both ends and returns a view into the caller's
 * buffer, which must outlive it. Case mapping builds a new string, byte by byte for pure ASCII and
 * through ICU's UTF-16 string otherwise.
 */
#include "base/unicode.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace zeph {
namespace {

// Byte length of the White_Space character encoded at the start of s, or 0.
std::size_t space_prefix(std::string_view s) noexcept {
  // Past the end this reads 0, which no pattern below accepts, so a cut-short sequence yields 0.
  const auto b = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  const unsigned c0 = b(0);
  if (c0 == ' ' || (c0 >= 0x09 && c0 <= 0x0D)) return 1;
  if (c0 == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c0 == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c0 == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;                                                // U+2000..200A, U+2028, U+2029, U+202F
  if (c0 == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c0 == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Byte length of the White_Space character that ends s, or 0.
std::size_t space_suffix(std::string_view s) noexcept {
  // The tail must be one whole space: for "a" then C2 A0, length 1 sees A0 and fails, length 2
  // matches.
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    if (space_prefix(s.substr(s.size() - len)) == len) return len;
  }
  return 0;
}

bool is_ascii(std::string_view s) noexcept {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

template <bool Upper>
std::string map_case(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (Upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (!Upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // Ill-formed bytes become U+FFFD here, so broken input does not come back unchanged.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  if constexpr (Upper) {
    // The root locale keeps the process's locale out: "i" gives "I" even under a Turkish one.
    u.toUpper(icu::Locale::getRoot());
  } else {
    u.toLower(icu::Locale::getRoot());
  }
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

// Each pass removes at least one byte, and empty text yields 0, so both loops end.
std::string_view trim_unicode_whitespace(std::string_view text) noexcept {
  while (std::size_t l = space_prefix(text)) text.remove_prefix(l);
  while (std::size_t l = space_suffix(text)) text.remove_suffix(l);
  return text;
}

std::string to_upper_unicode(std::string_view text) { return map_case<true>(text); }
std::string to_lower_unicode(std::string_view text) { return map_case<false>(text); }

}  // namespace zeph
