#include "strategy/run_settings.h"

#include <fmt/format.h>

#include <cmath>

#include "engine/settings_registry.h"

namespace zeph {

std::optional<std::string> setting_held_elsewhere(const nlohmann::json& doc) {
  if (!doc.is_object()) return std::nullopt;
  for (const SettingSpec& s : engine_settings())
    if (s.document == DocumentUse::Refused && doc.contains(std::string(s.key)))
      return fmt::format("`{}` is not a strategy document setting: it is given by {}", s.key, setting_places(s));
  return std::nullopt;
}

nlohmann::json as_ran(const nlohmann::json& stored) {
  nlohmann::json doc = stored;
  if (doc.is_object())
    for (const SettingSpec& s : engine_settings())
      if (s.document == DocumentUse::Refused) doc.erase(std::string(s.key));
  return doc;
}

EngineOverrides document_values(const nlohmann::json& doc) {
  EngineOverrides o;
  if (!doc.is_object()) return o;
  for (const SettingSpec& s : engine_settings()) {
    if (s.document != DocumentUse::Read || !s.read) continue;
    if (auto it = doc.find(std::string(s.key)); it != doc.end()) s.read(o, *it);
  }
  return o;
}

std::expected<EngineOverrides, std::string> document_overrides(const nlohmann::json& doc) {
  if (auto e = setting_held_elsewhere(doc)) return std::unexpected(std::move(*e));
  EngineOverrides o = document_values(doc);
  if (auto e = money_settings_error(o.initial_capital, o.commission, o.slippage)) return std::unexpected(std::move(*e));
  if (o.position_size)
    if (auto e = setting_bound_error("position_size", *o.position_size)) return std::unexpected(std::move(*e));
  return o;
}

std::expected<EngineConfig, std::string> document_settings(const EngineConfig& dataset, const nlohmann::json& doc) {
  auto o = document_overrides(doc);
  if (!o) return std::unexpected(std::move(o.error()));
  return resolve_engine_config(dataset, *o);
}

}  // namespace zeph
