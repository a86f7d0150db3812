#include "strategy/run_settings.h"

#include <cmath>

namespace zeph {
namespace {

std::optional<double> number_at(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

}  // namespace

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
