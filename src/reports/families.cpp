// Families are recomputed from the reports at every call; nothing is cached.
#include "reports/families.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>

#include "base/ids.h"
#include "base/number_text.h"

namespace zeph {
namespace {

// Only ASCII letters, digits and the underscore join a token. Bytes of multi-byte UTF-8
// characters, dots and operators all separate, so "a.b" gives two tokens.
bool is_token_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Appends the names in one condition, lower-cased, in order of first appearance. `tokens` is
// shared across calls, so a name already found in an earlier rule is not added again. "RSI_14 < 30
// and close > SMA_50" adds rsi_14, close and sma_50.
void add_tokens(std::string_view condition, std::vector<std::string>& tokens) {
  std::size_t i = 0;
  while (i < condition.size()) {
    if (!is_token_char(static_cast<unsigned char>(condition[i]))) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < condition.size() && is_token_char(static_cast<unsigned char>(condition[i]))) ++i;
    // The whole run is consumed before this test, so "14abc" is dropped entirely instead of
    // yielding "abc". This also drops plain numbers.
    if (!is_letter(static_cast<unsigned char>(condition[start]))) continue;
    std::string t(condition.substr(start, i - start));
    for (auto& c : t)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Compared after lower-casing, so "AND" and "True" are dropped too.
    if (t == "and" || t == "or" || t == "true" || t == "false") continue;
    if (std::find(tokens.begin(), tokens.end(), t) == tokens.end()) tokens.push_back(std::move(t));
  }
}

const std::vector<std::string_view> kEntryKeys{"entry_rules", "entry_long"};
const std::vector<std::string_view> kAllConditionKeys{"entry_rules", "exit_rules", "entry_long", "exit_long"};

// The condition texts of a rule list (elements without a text `condition` skipped); nullopt when there are none.
std::optional<std::string> joined_conditions(const nlohmann::json& doc, const char* rules_key, const char* long_key) {
  auto rules = doc.find(rules_key);
  if (rules != doc.end() && rules->is_array()) {
    // Stays empty until the first text condition, which tells a list without any from one whose
    // text is empty. Two conditions "a" and "b" give "a | b".
    std::optional<std::string> out;
    for (const auto& rule : *rules) {
      if (!rule.is_object()) continue;
      auto c = rule.find("condition");
      if (c == rule.end() || !c->is_string()) continue;
      if (out)
        *out += " | ";
      else
        out.emplace();
      *out += c->get_ref<const std::string&>();
    }
    // A list without a usable condition falls through to the single-text key.
    if (out) return out;
  }
  auto simple = doc.find(long_key);
  if (simple != doc.end() && simple->is_string() && !simple->get_ref<const std::string&>().empty())
    return simple->get<std::string>();
  return std::nullopt;
}

// Counts characters by skipping UTF-8 continuation bytes (10xxxxxx): "→" is three bytes but counts
// as one.
std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Byte offset of the first `count` characters.
std::size_t utf8_prefix_bytes(std::string_view s, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Stops at the lead byte of the next character, so a cut here does not split a valid one.
      // Text with no more than `count` characters gives its full size.
      if (seen == count) return i;
      ++seen;
    }
  }
  return s.size();
}

std::string utc_now_text() {
  std::time_t t = static_cast<std::time_t>(unix_seconds_now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

std::vector<std::string> report_condition_features_for_keys(const Report& report,
                                                            const std::vector<std::string_view>& keys) {
  std::vector<std::string> tokens;
  const auto& doc = report.strategy_config;
  if (!doc.is_object()) return tokens;
  for (auto key : keys) {
    auto it = doc.find(std::string(key));
    if (it == doc.end()) continue;
    if (it->is_array()) {
      for (const auto& rule : *it) {
        if (!rule.is_object()) continue;
        auto c = rule.find("condition");
        if (c != rule.end() && c->is_string()) add_tokens(c->get_ref<const std::string&>(), tokens);
      }
    } else if (it->is_string()) {
      add_tokens(it->get_ref<const std::string&>(), tokens);
    }
  }
  // Sorting makes the family label independent of the order of rules and keys.
  std::sort(tokens.begin(), tokens.end());
  return tokens;
}

std::string classify_report_family(const Report& report) {
  auto tokens = report_condition_features_for_keys(report, kEntryKeys);
  // Exit conditions count only when the entry keys give no token, so strategies differing just in
  // their exits share a family.
  if (tokens.empty()) tokens = report_condition_features_for_keys(report, kAllConditionKeys);
  if (tokens.empty()) return report.kind == "rl" ? "RL" : "Rules";
  std::string label;
  for (std::size_t i = 0; i < tokens.size() && i < 3; ++i) {
    if (i) label += " + ";
    label += tokens[i];
  }
  // Five tokens show the first three and " + 2 more"; exactly three get no suffix.
  if (tokens.size() > 3) label += fmt::format(" + {} more", tokens.size() - 3);
  return label;
}

std::vector<ReportFamilySummary> reports_by_family_summary(const std::vector<Report>& reports) {
  std::vector<std::string> labels;
  labels.reserve(reports.size());
  for (const auto& r : reports) labels.push_back(classify_report_family(r));
  return reports_by_family_summary(reports, labels);
}

std::vector<ReportFamilySummary> reports_by_family_summary(const std::vector<Report>& reports,
                                                           const std::vector<std::string>& labels) {
  struct Sums {
    std::size_t count = 0;
    double ret = 0.0, sharpe = 0.0, win = 0.0;
  };
  // Ordered by label, which the stable sort below relies on for families with equal means.
  std::map<std::string, Sums> families;
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const Report& r = reports[i];
    // `labels` must be at least as long as `reports`, as the index is not checked.
    auto& s = families[labels[i]];
    ++s.count;
    // A single NaN return makes the family's mean NaN, which puts it last.
    s.ret += r.return_pct;
    s.sharpe += r.sharpe;
    s.win += r.win_rate;
  }
  std::vector<ReportFamilySummary> rows;
  rows.reserve(families.size());
  for (auto& [label, s] : families) {
    // Never zero, since a family is created only together with its first report.
    double n = static_cast<double>(s.count);
    rows.push_back({label, s.count, s.ret / n, s.sharpe / n, s.win / n});
  }
  // NaN needs its own tests: with `>` alone it would count as equal to every number, which breaks
  // the ordering the sort requires. Two NaN means count as equal.
  std::stable_sort(rows.begin(), rows.end(), [](const ReportFamilySummary& a, const ReportFamilySummary& b) {
    if (std::isnan(a.mean_return_pct)) return false;
    return std::isnan(b.mean_return_pct) || a.mean_return_pct > b.mean_return_pct;
  });
  return rows;
}

std::string strategy_label(const nlohmann::json& strategy) {
  std::optional<std::string> entry, exit;
  if (strategy.is_object()) {
    entry = joined_conditions(strategy, "entry_rules", "entry_long");
    exit = joined_conditions(strategy, "exit_rules", "exit_long");
  }
  std::string label;
  if (entry && exit)
    label = *entry + " → " + *exit;
  else if (entry)
    label = *entry;
  else if (exit)
    label = "→ " + *exit;
  else
    return "Strategy " + utc_now_text();
  // Measured in characters, not bytes. A label of exactly 80 is kept; one of 81 becomes 77 plus
  // the ellipsis, 78 in all.
  if (utf8_length(label) > 80) {
    label.resize(utf8_prefix_bytes(label, 77));
    label += "…";
  }
  return label;
}

std::string auto_report_name(const nlohmann::json& strategy, const ReportCosts& costs) {
  std::string label = strategy_label(strategy);
  // A NaN cost fails this test, so the suffix is added. The suffix follows the shortened label, so
  // the full name can exceed 80 characters.
  if (std::fabs(costs.commission) < 1e-15 && std::fabs(costs.slippage) < 1e-15) return label;
  return fmt::format("{} · c={} s={}", label, fixed_float(costs.commission, 6), fixed_float(costs.slippage, 6));
}

}  // namespace zeph
