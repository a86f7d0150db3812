#include "research/outcome.h"

#include "base/json_writer.h"
#include "server/envelope.h"
#include "server/state.h"
#include "strategy/compiled_rules.h"
#include "strategy/graph_run.h"
#include "strategy/json_rules.h"

namespace zeph {

HttpResponse research_response(const ResearchOutcome& outcome) {
  if (outcome) return success_envelope(*outcome);
  return error_envelope(outcome.error().status, outcome.error().message);
}

BacktestResult research_backtest(std::span<const Bar> bars, const FeatureTable& rows, const EngineConfig& config,
                                 double initial_capital, std::string_view strategy_text, bool graph) {
  BaseTradingEngine engine(config.dynamic_tp_sl, std::nullopt, initial_capital, config.commission, config.slippage,
                           config.contract_size);
  engine.config.signal_execution_timing = config.signal_execution_timing;
  if (graph) return run_with_graph_strategy_rules(engine, bars, rows, strategy_text);
  // The simple-rules run without its console advice: research runs many windows inside the server, where that advice
  // would repeat once per run; /api/validate-strategy answers it to the caller instead.
  if (rows.rows() != bars.size()) return rules_failure_summary(initial_capital, "features_size_mismatch");
  auto rules = read_simple_rules(strategy_text);
  if (!rules) return rules_failure_summary(initial_capital, "json_error:" + rules.error().text());
  auto compiled = CompiledRules::from_simple(*rules);
  if (!compiled) return rules_failure_summary(initial_capital, "compile_error:" + compiled.error());
  const BracketLevels levels{rules->take_profit, rules->stop_loss, rules->take_profit_pct, rules->stop_loss_pct};
  return engine.run_with_bars_and_signals(bars, generate_signals_from_rules(bars, rows, *compiled, levels));
}

std::shared_ptr<const LoadedDataset> runnable_snapshot(std::shared_ptr<const LoadedDataset> snapshot) {
  if (!snapshot || snapshot->bars.empty() || !snapshot->engine_config ||
      snapshot->features.rows() != snapshot->bars.size())
    return nullptr;
  return snapshot;
}

}  // namespace zeph
