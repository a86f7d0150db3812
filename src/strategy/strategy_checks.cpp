/*
 * Refuses risk settings, entry rules and feature names that a strategy run could not use. Most
 * functions return an optional message, where nullopt means no objection. The risk checks take raw
 * JSON and pass numeric values on to `exit_level_error`, so one rule decides the bounds for them.
 * The feature checks compile the strategy text, compare what its conditions read with the loaded
 * columns, and join any unknown names into one message.
 */
#include "strategy/strategy_checks.h"

#include <fmt/format.h>

#include <cmath>

#include "base/number_text.h"
#include "engine/request_bounds.h"
#include "strategy/graph_strategy.h"

namespace zeph {

std::optional<std::string> risk_fraction_unit_error(std::string_view key, double x) {
  // Written as a negated comparison so that NaN takes this exit too. Values below 1, even 0 or
  // negatives, draw no objection here, while 3 goes on to `exit_level_error`.
  if (!(x >= 1.0)) return std::nullopt;
  return exit_level_error(key, x);
}

std::optional<std::string> risk_fraction_value_error(std::string_view key, const nlohmann::json& value) {
  // `dump` keeps the JSON spelling, so the string "0.02" is shown with its quotes and can be told
  // from the number. This test must come first, since `get<double>` throws on a string.
  if (!value.is_number()) return fmt::format("{} must be a decimal fraction (0.02 = 2%), not {}", key, value.dump());
  return exit_level_error(key, value.get<double>());
}

std::optional<std::string> risk_level_type_error(const nlohmann::json& strategy) {
  if (!strategy.is_object()) return std::nullopt;
  for (const char* key : {"stop_loss_pct", "take_profit_pct"}) {
    auto it = strategy.find(key);
    // Numbers are passed over whatever their size, so 3 is no fault here. What is left is not a
    // number, so the call takes its first branch and returns a message.
    if (it != strategy.end() && !it->is_null() && !it->is_number()) return risk_fraction_value_error(key, *it);
  }
  return std::nullopt;
}

std::optional<std::string> exit_level_fault(std::string_view key, const nlohmann::json& value) {
  if (key != "stop_loss_pct" && key != "take_profit_pct" && key != "trailing_stop_pct") return std::nullopt;
  if (value.is_null()) return std::nullopt;
  return risk_fraction_value_error(key, value);
}

std::optional<std::string> entry_direction_fault(std::size_t index, std::int64_t direction) {
  if (direction == 1 || direction == -1) return std::nullopt;
  return fmt::format("entry_rules[{}].direction must be 1 (long) or -1 (short), not {}", index, direction);
}

std::optional<std::string> empty_entry_refusal(const StrategyConfig& config) {
  if (!config.entry_rules.empty()) return std::nullopt;
  return std::string("no entry rule: `entry_rules` is empty, so no position is ever opened");
}

std::expected<std::vector<std::string>, std::string> validate_strategy_risk_units(const nlohmann::json& strategy) {
  std::vector<std::string> warnings;
  if (!strategy.is_object()) return warnings;
  for (const char* key : {"stop_loss_pct", "take_profit_pct"}) {
    auto it = strategy.find(key);
    if (it == strategy.end() || it->is_null()) continue;
    // Past this line the value is known to be a number, which the `get<double>` below relies on.
    if (auto e = risk_fraction_value_error(key, *it)) return std::unexpected(std::move(*e));
    const double x = it->get<double>();
    // The bound itself draws no warning: 0.25 is silent, while 0.3 is reported as 30.0%.
    if (x > 0.25)
      warnings.push_back(fmt::format("{}={} means {}%; this exit may be non-binding for many strategies.", key,
                                     plain_float(x), fixed_float(x * 100.0, 1)));
  }
  return warnings;
}

std::expected<std::vector<std::string>, std::string> graph_strategy_unknown_features(std::string_view strategy_text,
                                                                                     FeatureRowsView rows) {
  // Compiled before the rows are looked at, so a parse error is reported even when no dataset is
  // loaded.
  auto compiled = CompiledStrategy::from_json_string(strategy_text);
  if (!compiled) return std::unexpected(fmt::format("strategy parse error: {}", compiled.error()));
  return graph_strategy_unknown_features(*compiled, rows);
}

std::vector<std::string> graph_strategy_unknown_features(const CompiledStrategy& compiled, FeatureRowsView rows) {
  // Without rows or column names there is nothing to compare with, so the answer is an empty list
  // rather than a list naming every feature.
  if (rows.count == 0 || rows.table == nullptr) return {};
  const std::vector<std::string> known = dataset_columns(*rows.table);
  if (known.empty()) return {};
  return compiled.unknown_features(known);
}

std::string unknown_features_error(const std::vector<std::string>& unknown) {
  return fmt::format("strategy references unknown feature(s): {}", fmt::join(unknown, ", "));
}

std::optional<std::string> check_graph_strategy_features(std::string_view strategy_text, FeatureRowsView rows) {
  auto unknown = graph_strategy_unknown_features(strategy_text, rows);
  // A compile failure is an objection as well, so its text becomes the refusal.
  if (!unknown) return std::move(unknown.error());
  if (unknown->empty()) return std::nullopt;
  return unknown_features_error(*unknown);
}

}  // namespace zeph
