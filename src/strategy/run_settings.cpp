#include "strategy/run_settings.h"

#include <fmt/format.h>

#include <cmath>

namespace zeph {
namespace {

constexpr const char* kContractSizeWhere =
    "a command-line setting (`--contract-size` of backtest, rules-backtest and dashboard); the server trades one "
    "unit per contract";

std::optional<double> number_at(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Engine settings that belong to the dataset or the command line, with where each is given instead. A document
// naming one would otherwise run without it.
struct HeldElsewhere {
  const char* key;
  const char* where;
};
constexpr HeldElsewhere kHeldElsewhere[] = {
    {"spread_bps", "the dataset's: give it to load-data or `zeph run --spread-bps`"},
    {"signal_execution_timing", "the dataset's: give it to load-data or `zeph run --signal-execution-timing`"},
    {"dynamic_tp_sl", "the dataset's: give it to load-data or `zeph run --dynamic-tp-sl`"},
    {"contract_size", kContractSizeWhere},
};

}  // namespace

std::optional<std::string> setting_held_elsewhere(const nlohmann::json& doc) {
  if (!doc.is_object()) return std::nullopt;
  for (const auto& [key, where] : kHeldElsewhere)
    if (doc.contains(key)) return fmt::format("`{}` is not a strategy document setting: it is {}", key, where);
  return std::nullopt;
}

nlohmann::json as_ran(const nlohmann::json& stored) {
  nlohmann::json doc = stored;
  if (doc.is_object())
    for (const auto& [key, where] : kHeldElsewhere) doc.erase(key);
  return doc;
}

std::optional<std::string> contract_size_refusal(const nlohmann::json& body) {
  if (!body.is_object() || !body.contains("contract_size")) return std::nullopt;
  return fmt::format("`contract_size` is not a dataset setting: it is {}", kContractSizeWhere);
}

EngineOverrides document_values(const nlohmann::json& doc) {
  EngineOverrides o;
  if (!doc.is_object()) return o;
  o.initial_capital = number_at(doc, "initial_capital");
  o.commission = number_at(doc, "commission");
  o.slippage = number_at(doc, "slippage");
  o.position_size = number_at(doc, "position_size");
  if (auto re = doc.find("reenter_same_bar_after_stop"); re != doc.end() && re->is_boolean())
    o.reenter_same_bar_after_stop = re->get<bool>();
  return o;
}

std::expected<EngineOverrides, std::string> document_overrides(const nlohmann::json& doc) {
  if (auto e = setting_held_elsewhere(doc)) return std::unexpected(std::move(*e));
  EngineOverrides o = document_values(doc);
  if (auto e = money_settings_error(o.initial_capital, o.commission, o.slippage)) return std::unexpected(std::move(*e));
  if (o.position_size && (!std::isfinite(*o.position_size) || !(*o.position_size > 0.0) || *o.position_size > 1.0))
    return std::unexpected("position_size must be a finite fraction in (0, 1]");
  return o;
}

std::expected<EngineConfig, std::string> document_settings(const EngineConfig& dataset, const nlohmann::json& doc) {
  auto o = document_overrides(doc);
  if (!o) return std::unexpected(std::move(o.error()));
  return resolve_engine_config(dataset, *o);
}

}  // namespace zeph
