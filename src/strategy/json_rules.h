// Simple-rules documents: the simple form (four condition texts and four levels) and the list form (entry and
// exit rule lists with a side each), their readers, the graph-format test, and the two advisory checks that run
// before a simple-rules backtest.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json_reader.h"
#include "base/unicode.h"
#include "engine/bar.h"

namespace zeph {

// Simple form: what the command line and every simple-rules backtest read. Null counts as absent.
struct JsonRules {
  std::optional<std::string> entry_long;
  std::optional<std::string> exit_long;
  std::optional<std::string> entry_short;
  std::optional<std::string> exit_short;
  std::optional<double> take_profit;      // absolute price
  std::optional<double> stop_loss;        // absolute price
  std::optional<double> take_profit_pct;  // fraction of the entry price
  std::optional<double> stop_loss_pct;
};

// One condition of the list form. In entry_rules: 1 enters long, -1 short; in exit_rules: 1 closes longs, -1
// shorts, 0 either side. Other directions are ignored.
struct JsonRule {
  std::string condition;
  std::int32_t direction = 0;
};

// List form: read by the server's rules services and by get_signals_from_rules. Its JSON name is also
// "JsonRules".
struct JsonRulesList {
  std::vector<JsonRule> entry_rules;
  std::vector<JsonRule> exit_rules;
  std::optional<double> take_profit;
  std::optional<double> stop_loss;
  std::optional<double> take_profit_pct;
  std::optional<double> stop_loss_pct;
  std::optional<std::string> entry_long;  // one more long entry, after those of entry_rules
  std::optional<std::string> exit_long;   // one more long exit, after those of exit_rules
};

// Every field of both forms has a default, so a shorter positional array leaves the trailing ones unset.
template <>
struct JsonRecord<JsonRules> {
  static constexpr std::string_view name = "JsonRules";
  static constexpr auto fields =
      std::make_tuple(json_field("entry_long", &JsonRules::entry_long, JsonDefault),
                      json_field("exit_long", &JsonRules::exit_long, JsonDefault),
                      json_field("entry_short", &JsonRules::entry_short, JsonDefault),
                      json_field("exit_short", &JsonRules::exit_short, JsonDefault),
                      json_field("take_profit", &JsonRules::take_profit, JsonDefault),
                      json_field("stop_loss", &JsonRules::stop_loss, JsonDefault),
                      json_field("take_profit_pct", &JsonRules::take_profit_pct, JsonDefault),
                      json_field("stop_loss_pct", &JsonRules::stop_loss_pct, JsonDefault));
};

template <>
struct JsonRecord<JsonRule> {
  static constexpr std::string_view name = "JsonRule";
  static constexpr auto fields = std::make_tuple(json_field("condition", &JsonRule::condition),
                                                 json_field("direction", &JsonRule::direction, JsonDefault));
};

template <>
struct JsonRecord<JsonRulesList> {
  static constexpr std::string_view name = "JsonRules";
  static constexpr auto fields =
      std::make_tuple(json_field("entry_rules", &JsonRulesList::entry_rules, JsonDefault),
                      json_field("exit_rules", &JsonRulesList::exit_rules, JsonDefault),
                      json_field("take_profit", &JsonRulesList::take_profit, JsonDefault),
                      json_field("stop_loss", &JsonRulesList::stop_loss, JsonDefault),
                      json_field("take_profit_pct", &JsonRulesList::take_profit_pct, JsonDefault),
                      json_field("stop_loss_pct", &JsonRulesList::stop_loss_pct, JsonDefault),
                      json_field("entry_long", &JsonRulesList::entry_long, JsonDefault),
                      json_field("exit_long", &JsonRulesList::exit_long, JsonDefault));
};

// Readers; a failure is the JSON reader's error, whose text_with_path() callers quote.
std::expected<JsonRules, JsonError> read_simple_rules(std::string_view text);
std::expected<JsonRulesList, JsonError> read_list_rules(std::string_view text);
std::expected<JsonRulesList, JsonError> read_list_rules(const JsonValue& value);
std::expected<JsonRule, JsonError> read_json_rule(std::string_view text);
std::expected<JsonRule, JsonError> read_json_rule(const JsonValue& value);

// True when the value is an object holding a rule key of either form (kRuleKeys: `entry_rules`, `exit_rules`,
// `entry_long`, `exit_long`, `entry_short`, `exit_short`): what a request's inline keys must hold to be read as its
// document.
bool holds_rule_keys(const nlohmann::json& value);

// True when the text is JSON whose top level is an object with the key "entry_rules" (any value, null too).
bool is_graph_format_str(std::string_view text);

struct RulesInspection {
  std::vector<std::string> warnings;
};

// Catches simple-rules documents that would silently do nothing or that carry graph-format keys. The error text
// is a finding about the document; the warnings name unknown keys in the value's key order.
std::expected<RulesInspection, std::string> inspect_simple_rules(const nlohmann::json& value);

// The first key of an object that only the simple form reads (`entry_long`, `exit_long`, `entry_short`,
// `exit_short`, `take_profit`, `stop_loss`).
std::optional<std::string_view> simple_only_key(const nlohmann::json& value);

// The refusal of a key of a graph document (one with `entry_rules`) that only the simple form reads (`entry_long`,
// `take_profit` …): the graph run would ignore it, so the document means two things at once. Nothing for any other
// key.
std::optional<std::string> simple_key_in_graph_refusal(std::string_view key);

// Warnings for the keys of a graph document that its reader took nothing from (`unread`, as the reader lists them:
// at the top level and inside its rules, `stoploss_pct`, `entry_rules[0].conditon`), in the simple form's words.
// Keys the settings table reads from a document and the descriptive keys are known.
std::vector<std::string> graph_unknown_key_warnings(const std::vector<std::string>& unread);

// Warnings for absolute take_profit / stop_loss levels outside [lowest low, highest high] of the bars.
std::vector<std::string> unreachable_bracket_levels(const JsonRules& rules, std::span<const Bar> bars);

// The text without Unicode white space at either end.


}  // namespace zeph
