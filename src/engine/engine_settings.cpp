/*
 * Turns optional overrides into a full config and an engine that carries it. Keys and settings
 * both reach their slot through the settings table's index, so `layered` can merge slot by slot
 * before `resolve_engine_config` applies the filled ones.
 */
#include "engine/engine_settings.h"

#include <cassert>
#include <utility>

#include "engine/settings_registry.h"

namespace zeph {

std::optional<double>& EngineOverrides::operator[](std::string_view key) {
  const SettingSpec* s = find_setting(key);
  assert(s && "not a setting of the table");
  return values[setting_index(*s)];
}

const std::optional<double>& EngineOverrides::operator[](std::string_view key) const {
  // The shared lookup writes nothing itself, so casting const away changes no state.
  return const_cast<EngineOverrides&>(*this)[key];
}

EngineConfig resolve_engine_config(EngineConfig c, const EngineOverrides& o) {
  // Presence decides, not value: an override of 0 is still applied.
  for (const SettingSpec& s : engine_settings())
    if (const auto& v = o.values[setting_index(s)]) apply_setting(s, c, *v);
  return c;
}

void set_commission(EngineConfig& config, double commission) {
  config.commission = config.bracket_fee_rate = config.market_fee_rate = commission;
}

EngineConfig command_engine_config(const EngineOverrides& flags) { return resolve_engine_config(EngineConfig{}, flags); }

EngineOverrides layered(EngineOverrides lower, const EngineOverrides& upper) {
  // Lower 5 under an empty upper stays 5; under an upper 0 it becomes 0.
  for (std::size_t i = 0; i < upper.values.size(); ++i)
    if (upper.values[i]) lower.values[i] = upper.values[i];
  return lower;
}

BaseTradingEngine make_engine(const EngineConfig& config, std::optional<ExitController> controller) {
  BaseTradingEngine engine(config.dynamic_tp_sl, std::move(controller), config.initial_capital, config.commission,
                           config.slippage, config.contract_size);
  // The constructor receives only some settings; this assignment brings the rest, such as the
  // separate fee rates.
  engine.config = config;
  return engine;
}

}  // namespace zeph
