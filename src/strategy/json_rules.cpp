// Readers and advisory checks of simple-rules documents.
#include "strategy/json_rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <span>

#include "base/number_text.h"
#include "engine/settings_registry.h"
#include "strategy/graph_strategy.h"

namespace zeph {

namespace {

// The first six are the simple form's own: the two levels in percent are read by the graph form too.
constexpr std::array<std::string_view, 8> kSimpleKeys = {"entry_long",      "exit_long",    "entry_short",
                                                         "exit_short",      "take_profit",  "stop_loss",
                                                         "take_profit_pct", "stop_loss_pct"};

// Keys beside the rules that describe them; the settings a document carries come from the settings table.
constexpr std::array<std::string_view, 7> kDescriptiveKeys = {"id",      "name", "description", "strategy_id",
                                                              "version", "tags", "notes"};

// Keys that only the simple form reads: beside `entry_rules` they would be ignored.
constexpr std::span<const std::string_view> kSimpleOnlyKeys(kSimpleKeys.data(), 6);

constexpr std::array<std::string_view, 5> kGraphKeys = {"entry_rules", "exit_rules", "max_hold_bars", "nodes",
                                                        "edges"};

std::string join(std::span<const std::string_view> parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

std::expected<JsonRules, JsonError> read_simple_rules(std::string_view text) { return read_json<JsonRules>(text); }
std::expected<JsonRulesList, JsonError> read_list_rules(std::string_view text) {
  return read_json<JsonRulesList>(text);
}
std::expected<JsonRulesList, JsonError> read_list_rules(const JsonValue& value) {
  return read_json_value<JsonRulesList>(value);
}
std::expected<JsonRule, JsonError> read_json_rule(std::string_view text) { return read_json<JsonRule>(text); }
std::expected<JsonRule, JsonError> read_json_rule(const JsonValue& value) { return read_json_value<JsonRule>(value); }

bool holds_rule_keys(const nlohmann::json& value) {
  if (!value.is_object()) return false;
  for (std::string_view key : kRuleKeys)
    if (value.contains(key)) return true;
  return false;
}

bool is_graph_format_str(std::string_view text) {
  auto v = parse_json(text);
  return v && v->kind == JsonValue::Kind::Object && v->find("entry_rules") != nullptr;
}

std::expected<RulesInspection, std::string> inspect_simple_rules(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(std::string("strategy must be a JSON object"));

  std::vector<std::string_view> graph_keys;
  for (std::string_view k : kGraphKeys) {
    if (value.contains(k)) graph_keys.push_back(k);
  }
  if (!graph_keys.empty()) {
    return std::unexpected(fmt::format(
        "`{}` belong(s) to the graph strategy format and is ignored by the simple format, so the strategy would run "
        "without it. Use the graph format (an `entry_rules` array with `take_profit_pct`/`stop_loss_pct`), or the "
        "simple format's own fields: {}.",
        join(graph_keys, "`, `"), join(kSimpleKeys, ", ")));
  }

  auto has_rule = [&](std::string_view key) {
    auto it = value.find(key);
    return it != value.end() && it->is_string() && !trim_unicode_whitespace(it->get_ref<const std::string&>()).empty();
  };
  if (!has_rule("entry_long") && !has_rule("entry_short")) {
    return std::unexpected(std::string(
        "no entry rule: expected `entry_long` and/or `entry_short`. A strategy with no entry condition never opens a "
        "position, and used to be reported as a valid zero-trade run."));
  }

  RulesInspection inspection;
  for (const auto& [key, _] : value.items()) {
    const SettingSpec* setting = find_setting(key);
    // A trailing stop has the planner's own warning, as in a graph document (only the exit grids read it).
    const bool known = key == "trailing_stop_pct" ||
                       std::find(kSimpleKeys.begin(), kSimpleKeys.end(), key) != kSimpleKeys.end() ||
                       std::find(kDescriptiveKeys.begin(), kDescriptiveKeys.end(), key) != kDescriptiveKeys.end() ||
                       (setting && setting->document == DocumentUse::Read &&
                        std::find(kGraphKeys.begin(), kGraphKeys.end(), key) == kGraphKeys.end());
    if (!known) {
      // Spelled as a key path is, so an odd key ("entry_rules[0].condition") is never read as a place inside one.
      std::string place;
      append_json_key_step(place, key);
      inspection.warnings.push_back(fmt::format("unknown field `{}` is ignored by the simple rules format", place));
    }
  }
  return inspection;
}

std::optional<std::string_view> simple_only_key(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  for (std::string_view key : kSimpleOnlyKeys)
    if (value.contains(key)) return key;
  return std::nullopt;
}

std::optional<std::string> simple_key_in_graph_refusal(std::string_view key) {
  if (std::find(kSimpleOnlyKeys.begin(), kSimpleOnlyKeys.end(), key) == kSimpleOnlyKeys.end()) return std::nullopt;
  return fmt::format(
      "`{}` is a key of the simple rules form, which a graph strategy does not read: a document with `entry_rules` "
      "runs as a graph strategy, so give the rule in `entry_rules` / `exit_rules` and levels as `take_profit_pct` / "
      "`stop_loss_pct`",
      key);
}

std::vector<std::string> graph_unknown_key_warnings(const std::vector<std::string>& unread) {
  std::vector<std::string> warnings;
  for (const std::string& path : unread) {
    // The reader spells each place as a refusal names it: a top-level key holding `.` or `[` comes bracketed, so it
    // is neither taken for a key inside the rules nor for a setting.
    const bool top = path.find_first_of(".[") == std::string::npos;
    const SettingSpec* setting = top ? find_setting(path) : nullptr;
    // `nodes` / `edges` are the graph editor's drawing of the same rules; a trailing stop has the planner's own
    // warning (only the exit grids read it).
    const bool known = top && ((setting && setting->document == DocumentUse::Read) ||
                               std::find(kDescriptiveKeys.begin(), kDescriptiveKeys.end(), path) !=
                                   kDescriptiveKeys.end() ||
                               path == "nodes" || path == "edges" || path == "trailing_stop_pct");
    if (!known) warnings.push_back(fmt::format("unknown field `{}` is ignored by the graph strategy format", path));
  }
  return warnings;
}

std::vector<std::string> unreachable_bracket_levels(const JsonRules& rules, std::span<const Bar> bars) {
  std::vector<std::string> warnings;
  if (!rules.take_profit && !rules.stop_loss) return warnings;
  double lowest = std::numeric_limits<double>::infinity();
  double highest = -std::numeric_limits<double>::infinity();
  for (const Bar& b : bars) {
    if (!std::isnan(b.low)) lowest = std::min(lowest, b.low);
    if (!std::isnan(b.high)) highest = std::max(highest, b.high);
  }
  if (!std::isfinite(lowest) || !std::isfinite(highest)) return warnings;
  auto check = [&](std::string_view key, const std::optional<double>& level) {
    if (!level || !(*level < lowest || *level > highest)) return;
    const std::string v = plain_float(*level);
    warnings.push_back(fmt::format(
        "`{}` is {}, which lies outside the data's price range [{}, {}] and can never trigger. This field is an "
        "absolute price level. If {} was meant as a percentage, use `{}_pct` — it is a fraction of the entry price, "
        "so 0.03 means 3%.",
        key, v, plain_float(lowest), plain_float(highest), v, key));
  };
  check("take_profit", rules.take_profit);
  check("stop_loss", rules.stop_loss);
  return warnings;
}

}  // namespace zeph
