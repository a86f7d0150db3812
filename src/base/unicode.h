// Unicode-aware text helpers: White_Space trimming and full case mapping, for the places where user text is
// compared loosely (setting names, indicator specs, file extensions).
#pragma once

#include <string>
#include <string_view>

namespace zeph {

// Removes leading and trailing characters with the Unicode White_Space property (ASCII blanks, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trim_unicode_whitespace(std::string_view text) noexcept;

// Full, locale-independent case mapping of UTF-8 text ("straße" upper-cases to "STRASSE"). ASCII text takes a
// fast path; other text goes through ICU.
std::string to_upper_unicode(std::string_view text);
std::string to_lower_unicode(std::string_view text);

}  // namespace zeph
