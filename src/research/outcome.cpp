/*
 * Runs a single research backtest, screens the dataset it would run on, and turns an outcome into
 * an HTTP answer. Failures travel as values: research_backtest turns an engine failure into error
 * text, and research_response writes a failure's status, message and warnings into the error
 * envelope.
 */
#include "research/outcome.h"

#include "backtest_api/rules_service.h"
#include "base/json_writer.h"
#include "engine/engine_settings.h"
#include "server/envelope.h"
#include "server/extract.h"
#include "server/state.h"
#include "strategy/compiled_rules.h"
#include "strategy/graph_run.h"

namespace zeph {

HttpResponse research_response(const ResearchOutcome& outcome) {
  if (outcome) return success_envelope(*outcome);
  HttpResponse refused = error_envelope(outcome.error().status, outcome.error().message);
  add_answer_warnings(refused.body, outcome.error().warnings);
  return refused;
}

std::expected<BacktestResult, std::string> research_backtest(std::span<const Bar> bars, FeatureRowsView rows,
                                                             const EngineConfig& settings,
                                                             std::string_view strategy_text, bool graph) {
  // The engine lives for one call, so consecutive windows share no engine object.
  BaseTradingEngine engine = make_engine(settings);
  // Research runs many windows inside the server, where the rules' console advice would repeat once per run;
  // /api/validate-strategy answers it to the caller instead.
  BacktestResult result =
      graph ? run_with_graph_strategy_rules(engine, bars, rows, strategy_text)
            : run_with_json_rules(engine, bars, rows, strategy_text, std::nullopt, RuleWarnings::quiet());
  if (auto e = failure_summary_refusal(result)) return std::unexpected(std::move(*e));
  return result;
}

std::shared_ptr<const LoadedDataset> runnable_snapshot(std::shared_ptr<const LoadedDataset> snapshot) {
  // Rows must match bars in number; a null or empty dataset, missing engine settings or a
  // differing row count all give null, so a caller tests one pointer.
  if (!snapshot || snapshot->bars.empty() || !snapshot->engine_config ||
      snapshot->features.rows() != snapshot->bars.size())
    return nullptr;
  return snapshot;
}

}  // namespace zeph
