// Small text and ranking helpers that the notebook's decisions share: number text forms, word runs, the status
// and text filters.
#pragma once

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/number_text.h"
#include "base/numeric.h"
#include "base/unicode.h"
#include "notebook/notebook.h"
#include "reports/report.h"

namespace zeph::notebook_detail {

// Descending, with NaN last: the one comparator for rankings by a number.
inline bool desc_nan_last(double a, double b) { return nan_last_less(-a, -b); }

// How the notebook reads a report's figures: one place for each bar, shared by the map, the pack and the analysis.

// The Sharpe a run that made money must beat before the notebook counts it as profitable (the pack's
// robust list, the combination suggestions, the curation brief's evidence). Exclusive: 0.5 itself is not enough.
constexpr double kProfitableMinSharpe = 0.5;
inline bool profitable(const Report& r) { return r.return_pct > 0 && r.sharpe > kProfitableMinSharpe; }

// Walk-forward efficiency is annualised out-of-sample return over annualised in-sample return: from one half up the
// unseen windows kept at least half the in-sample pace, which the notebook calls robust or "WFE-backed". Inclusive.
constexpr double kRobustMinWfe = 0.5;
inline bool wfe_backed(const Report& r) { return r.wfe && *r.wfe >= kRobustMinWfe; }

// Lost money or has a negative Sharpe: a pattern not to repeat (a NaN figure alone does not make a report losing).
inline bool losing(const Report& r) { return r.return_pct < 0 || r.sharpe < 0; }

inline std::string f2(double v) { return fixed_float(v, 2); }
inline std::string f1(double v) { return fixed_float(v, 1); }

inline bool word_char(UChar32 c, bool numbers_and_underscore) {
  // ASCII answers without the property tables: its Alphabetic characters are the letters, its numbers the digits.
  if (c < 0x80) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return numbers_and_underscore && ((c >= '0' && c <= '9') || c == '_');
  }
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  if (!numbers_and_underscore) return false;
  if (c == '_') return true;
  const auto cat = u_charType(c);
  return cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
}

// Maximal runs of word characters of already lower-cased text, each at least 3 bytes long.
template <class F>
void for_each_run(std::string_view text, bool numbers_and_underscore, F&& f) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0, start = -1;
  while (i < n) {
    const std::int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    const bool w = c >= 0 && word_char(c, numbers_and_underscore);
    if (w && start < 0) start = at;
    if (!w && start >= 0) {
      if (at - start >= 3) f(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
      start = -1;
    }
  }
  if (start >= 0 && n - start >= 3) f(text.substr(static_cast<std::size_t>(start)));
}

// The status filter: pieces split at every "," and trimmed of surrounding white space.
inline std::vector<std::string> status_pieces(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    out.emplace_back(trim_unicode_whitespace(text.substr(start, comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

inline bool status_in(const std::vector<std::string>& pieces, std::string_view status) {
  return std::find(pieces.begin(), pieces.end(), status) != pieces.end();
}

inline bool text_matches(const Hypothesis& h, const std::string& q_lower) {
  if (q_lower.empty()) return true;
  return to_lower_unicode(h.title).find(q_lower) != std::string::npos ||
         to_lower_unicode(h.summary).find(q_lower) != std::string::npos;
}

}  // namespace zeph::notebook_detail
