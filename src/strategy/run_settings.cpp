#include "strategy/run_settings.h"

#include <fmt/format.h>

#include <cmath>

#include "engine/settings_registry.h"

namespace zeph {
namespace {

// What a document's value of a setting it reads must be; null counts as not given.
std::optional<std::string_view> wrong_type(const SettingSpec& s, const nlohmann::json& v) {
  if (v.is_null()) return std::nullopt;
  switch (s.type) {
    case SettingType::Number: return v.is_number() ? std::nullopt : std::optional<std::string_view>("a number");
    case SettingType::Bool: return v.is_boolean() ? std::nullopt : std::optional<std::string_view>("true or false");
    case SettingType::Count:
      return v.is_number_unsigned() ? std::nullopt : std::optional<std::string_view>("a whole number");
    case SettingType::Timing: return v.is_string() ? std::nullopt : std::optional<std::string_view>("a timing name");
  }
  return std::nullopt;
}

// The settings a document reads through the table (the runners read the others with their own typed readers).
bool read_by_document(const SettingSpec& s) { return s.document == DocumentUse::Read && s.member.held(); }

}  // namespace

std::optional<std::string> document_setting_fault(std::string_view key, const nlohmann::json& value) {
  const SettingSpec* s = find_setting(key);
  if (!s) return std::nullopt;
  if (s->document == DocumentUse::Refused)
    return fmt::format("`{}` is not a strategy document setting: it is given by {}", s->key, setting_places(*s));
  if (!read_by_document(*s)) return std::nullopt;
  // A setting of the wrong type would otherwise run as if it were not given.
  if (auto expected = wrong_type(*s, value))
    return fmt::format("`{}` must be {}, got {}", s->key, *expected, value.dump());
  if (auto v = setting_value_of(*s, value)) return setting_bound_error(s->key, *v);
  return std::nullopt;
}

nlohmann::json as_ran(const nlohmann::json& stored) {
  nlohmann::json doc = stored;
  if (doc.is_object())
    for (const SettingSpec& s : engine_settings()) {
      const std::string key(s.key);
      // A value of the wrong type was never read by the run that stored it.
      if (s.document == DocumentUse::Refused || (read_by_document(s) && doc.contains(key) && wrong_type(s, doc[key])))
        doc.erase(key);
    }
  return doc;
}

EngineOverrides document_values(const nlohmann::json& doc) {
  EngineOverrides o;
  if (!doc.is_object()) return o;
  for (const SettingSpec& s : engine_settings()) {
    if (!read_by_document(s)) continue;
    if (auto it = doc.find(std::string(s.key)); it != doc.end()) o.values[setting_index(s)] = setting_value_of(s, *it);
  }
  return o;
}

std::expected<EngineOverrides, std::string> document_overrides(const nlohmann::json& doc) {
  if (doc.is_object())
    for (const SettingSpec& s : engine_settings())
      if (auto it = doc.find(std::string(s.key)); it != doc.end())
        if (auto fault = document_setting_fault(s.key, *it)) return std::unexpected(std::move(*fault));
  return document_values(doc);
}

std::expected<EngineConfig, std::string> document_settings(const EngineConfig& dataset, const nlohmann::json& doc) {
  auto o = document_overrides(doc);
  if (!o) return std::unexpected(std::move(o.error()));
  return resolve_engine_config(dataset, *o);
}

}  // namespace zeph
