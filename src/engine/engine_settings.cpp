#include "engine/engine_settings.h"

#include <utility>

#include "engine/settings_registry.h"

namespace zeph {

EngineConfig resolve_engine_config(EngineConfig c, const EngineOverrides& o) {
  for (const SettingSpec& s : engine_settings())
    if (s.apply) s.apply(c, o);
  return c;
}

void set_commission(EngineConfig& config, double commission) {
  config.commission = config.bracket_fee_rate = config.market_fee_rate = commission;
}

EngineConfig command_engine_config(double capital, double commission, double slippage, double contract_size,
                                   bool dynamic_tp_sl) {
  EngineOverrides o;
  o.initial_capital = capital;
  o.commission = commission;
  o.slippage = slippage;
  o.contract_size = contract_size;
  o.dynamic_tp_sl = dynamic_tp_sl;
  return resolve_engine_config(EngineConfig{}, o);
}

EngineOverrides layered(EngineOverrides lower, const EngineOverrides& upper) {
  for (const SettingSpec& s : engine_settings())
    if (s.layer) s.layer(lower, upper);
  return lower;
}

BaseTradingEngine make_engine(const EngineConfig& config, std::optional<ExitController> controller) {
  BaseTradingEngine engine(config.dynamic_tp_sl, std::move(controller), config.initial_capital, config.commission,
                           config.slippage, config.contract_size);
  engine.config = config;
  return engine;
}

}  // namespace zeph
