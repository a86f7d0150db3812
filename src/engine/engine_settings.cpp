#include "engine/engine_settings.h"

#include <utility>

namespace zeph {

EngineConfig resolve_engine_config(EngineConfig c, const EngineOverrides& o) {
  if (o.initial_capital) c.initial_capital = *o.initial_capital;
  if (o.commission) c.commission = c.bracket_fee_rate = c.market_fee_rate = *o.commission;
  if (o.slippage) c.slippage = *o.slippage;
  if (o.spread_bps) c.spread_bps = *o.spread_bps;
  if (o.contract_size) c.contract_size = *o.contract_size;
  if (o.position_size) c.order_size_fraction = *o.position_size;
  if (o.signal_execution_timing) c.signal_execution_timing = *o.signal_execution_timing;
  if (o.reenter_same_bar_after_stop) c.reenter_same_bar_after_stop = *o.reenter_same_bar_after_stop;
  return c;
}

EngineConfig command_engine_config(double capital, double commission, double slippage, double contract_size,
                                   bool dynamic_tp_sl) {
  EngineConfig c;
  c.initial_capital = capital;
  c.commission = c.bracket_fee_rate = c.market_fee_rate = commission;
  c.slippage = slippage;
  c.contract_size = contract_size;
  c.dynamic_tp_sl = dynamic_tp_sl;
  return c;
}

EngineOverrides layered(EngineOverrides lower, const EngineOverrides& upper) {
  auto over = [](auto& low, const auto& up) {
    if (up) low = up;
  };
  over(lower.initial_capital, upper.initial_capital);
  over(lower.commission, upper.commission);
  over(lower.slippage, upper.slippage);
  over(lower.spread_bps, upper.spread_bps);
  over(lower.contract_size, upper.contract_size);
  over(lower.position_size, upper.position_size);
  over(lower.signal_execution_timing, upper.signal_execution_timing);
  over(lower.reenter_same_bar_after_stop, upper.reenter_same_bar_after_stop);
  return lower;
}

BaseTradingEngine make_engine(const EngineConfig& config, std::optional<ExitController> controller) {
  BaseTradingEngine engine(config.dynamic_tp_sl, std::move(controller), config.initial_capital, config.commission,
                           config.slippage, config.contract_size);
  engine.config = config;
  return engine;
}

}  // namespace zeph
