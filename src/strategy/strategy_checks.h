// The checks every server route applies to a caller's strategy before running it: risk units given as decimal
// fractions, and graph conditions that name only columns the loaded dataset has.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/feature_table.h"

namespace zeph {

struct StrategyConfig;
class CompiledStrategy;

// The refusal of an exit distance of 1 or more given where a decimal fraction belongs (3 read as 300 %).
std::optional<std::string> risk_fraction_unit_error(std::string_view key, double x);

// The refusal of a level's JSON value that is not a positive number below 1.
std::optional<std::string> risk_fraction_value_error(std::string_view key, const nlohmann::json& value);

// The refusal of a top-level exit level given as anything but a number (or null): a mistake of the document's
// shape, where a number out of bounds may be one point of a grid.
std::optional<std::string> risk_level_type_error(const nlohmann::json& strategy);

// The refusal of one top-level key of a document by the exit levels' rule: `stop_loss_pct`, `take_profit_pct` or
// `trailing_stop_pct` set (not null) to anything but a positive decimal fraction below 1. Nothing for other keys.
std::optional<std::string> exit_level_fault(std::string_view key, const nlohmann::json& value);

// The refusal of graph entry rule `index` whose `direction` is neither 1 (long) nor -1 (short): the run would carry
// any other value as a side nobody can hold.
std::optional<std::string> entry_direction_fault(std::size_t index, std::int64_t direction);

// The refusal of a graph document whose `entry_rules` is empty: it can never open a position, so a run of it would
// be a zero-trade result that looks like a finding.
std::optional<std::string> empty_entry_refusal(const StrategyConfig& config);

// Top-level `stop_loss_pct`, then `take_profit_pct`: warnings for exits above 25 %, one error for a value that is
// not a positive number below 1 (the first error ends the check).
std::expected<std::vector<std::string>, std::string> validate_strategy_risk_units(const nlohmann::json& strategy);

// Compiles the graph document and, when the rows have columns, lists the features its conditions read that are
// neither columns of the dataset nor built-ins; the error is the compile failure.
std::expected<std::vector<std::string>, std::string> graph_strategy_unknown_features(std::string_view strategy_text,
                                                                                     FeatureRowsView rows);
// The same list for a document already compiled.
std::vector<std::string> graph_strategy_unknown_features(const CompiledStrategy& compiled, FeatureRowsView rows);
std::string unknown_features_error(const std::vector<std::string>& unknown);

// Compiles the graph document and, when the rows have columns, names the features its conditions read that are
// neither columns of the dataset nor built-ins. Nothing when there is no objection.
std::optional<std::string> check_graph_strategy_features(std::string_view strategy_text, FeatureRowsView rows);

}  // namespace zeph
