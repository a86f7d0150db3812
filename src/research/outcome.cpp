#include "research/outcome.h"

#include "base/json_writer.h"
#include "engine/engine_settings.h"
#include "server/envelope.h"
#include "server/state.h"
#include "strategy/compiled_rules.h"
#include "strategy/graph_run.h"

namespace zeph {

HttpResponse research_response(const ResearchOutcome& outcome) {
  if (outcome) return success_envelope(*outcome);
  return error_envelope(outcome.error().status, outcome.error().message);
}

BacktestResult research_backtest(std::span<const Bar> bars, FeatureRowsView rows, const EngineConfig& settings,
                                 std::string_view strategy_text, bool graph) {
  BaseTradingEngine engine = make_engine(settings);
  if (graph) return run_with_graph_strategy_rules(engine, bars, rows, strategy_text);
  // Research runs many windows inside the server, where the rules' console advice would repeat once per run;
  // /api/validate-strategy answers it to the caller instead.
  return run_with_json_rules(engine, bars, rows, strategy_text, std::nullopt, RuleWarnings::quiet());
}

std::shared_ptr<const LoadedDataset> runnable_snapshot(std::shared_ptr<const LoadedDataset> snapshot) {
  if (!snapshot || snapshot->bars.empty() || !snapshot->engine_config ||
      snapshot->features.rows() != snapshot->bars.size())
    return nullptr;
  return snapshot;
}

}  // namespace zeph
