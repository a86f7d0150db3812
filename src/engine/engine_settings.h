// The one road from settings to an engine: the dataset's (or the command's) settings, a document's and a
// request's overrides laid over them in that order, and the engine built from the result. Every run goes through
// it, so a setting given once acts alike on every path.
#pragma once

#include <optional>

#include "engine/config.h"
#include "engine/engine.h"
#include "engine/exit_controller.h"

namespace zeph {

// What a document or a request may set over the dataset's settings; an absent value keeps what lies below it.
struct EngineOverrides {
  std::optional<double> initial_capital;
  std::optional<double> commission;  // both fee rates follow it
  std::optional<double> slippage;
  std::optional<double> spread_bps;
  std::optional<double> contract_size;
  std::optional<double> position_size;  // the fraction of equity per entry
  std::optional<SignalExecutionTiming> signal_execution_timing;
  std::optional<bool> reenter_same_bar_after_stop;
  std::optional<bool> dynamic_tp_sl;

  bool operator==(const EngineOverrides&) const = default;
};

// `base` with each given override in place (the settings table says where each one lands).
EngineConfig resolve_engine_config(EngineConfig base, const EngineOverrides& overrides);
// `config` with a commission: the one place that sets both fee rates with it.
void set_commission(EngineConfig& config, double commission);
// The settings of a command-line run: its capital, costs, contract size and automatic brackets; no spread,
// current_close timing, and every other setting as a new engine has it.
EngineConfig command_engine_config(double capital, double commission, double slippage, double contract_size,
                                   bool dynamic_tp_sl);
// The later layer's values win where it gives them.
EngineOverrides layered(EngineOverrides lower, const EngineOverrides& upper);

// A flat engine with every setting of `config` (the fee rates as the config gives them).
BaseTradingEngine make_engine(const EngineConfig& config, std::optional<ExitController> controller = std::nullopt);

}  // namespace zeph
