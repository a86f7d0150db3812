#include "strategy/strategy_checks.h"

#include <fmt/format.h>

#include <cmath>

#include "base/number_text.h"
#include "strategy/graph_strategy.h"

namespace zeph {

std::optional<std::string> risk_fraction_unit_error(std::string_view key, double x) {
  if (!(x >= 1.0)) return std::nullopt;
  return fmt::format("{}={} means {}%, which is likely a unit mistake. Use decimal fractions: for {}% pass {}.", key,
                     plain_float(x), fixed_float(x * 100.0, 0), fixed_float(x, 2), fixed_float(x / 100.0, 6));
}

std::optional<std::string> risk_fraction_value_error(std::string_view key, const nlohmann::json& value) {
  if (!value.is_number()) return fmt::format("{} must be a decimal fraction (0.02 = 2%), not {}", key, value.dump());
  const double x = value.get<double>();
  if (!(x > 0.0) || !std::isfinite(x))
    return fmt::format("{} must be greater than 0 and expressed as a decimal fraction (0.02 = 2%)", key);
  return risk_fraction_unit_error(key, x);
}

std::expected<std::vector<std::string>, std::string> validate_strategy_risk_units(const nlohmann::json& strategy) {
  std::vector<std::string> warnings;
  if (!strategy.is_object()) return warnings;
  for (const char* key : {"stop_loss_pct", "take_profit_pct"}) {
    auto it = strategy.find(key);
    if (it == strategy.end() || it->is_null()) continue;
    if (auto e = risk_fraction_value_error(key, *it)) return std::unexpected(std::move(*e));
    const double x = it->get<double>();
    if (x > 0.25)
      warnings.push_back(fmt::format("{}={} means {}%; this exit may be non-binding for many strategies.", key,
                                     plain_float(x), fixed_float(x * 100.0, 1)));
  }
  return warnings;
}

std::optional<std::string> check_graph_strategy_features(std::string_view strategy_text, FeatureRowsView rows) {
  auto compiled = CompiledStrategy::from_json_string(strategy_text);
  if (!compiled) return fmt::format("strategy parse error: {}", compiled.error());
  if (rows.count == 0 || rows.table == nullptr) return std::nullopt;
  const std::vector<std::string> known = dataset_columns(*rows.table);
  if (known.empty()) return std::nullopt;
  const std::vector<std::string> unknown = compiled->unknown_features(known);
  if (unknown.empty()) return std::nullopt;
  return fmt::format("strategy references unknown feature(s): {}", fmt::join(unknown, ", "));
}

}  // namespace zeph
