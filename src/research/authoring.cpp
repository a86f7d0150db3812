/*
 * Builds the JSON that helps a caller write a strategy: a format description, two starter
 * documents and a verdict on a submitted one. The description and the starters are fixed text that
 * reads no dataset. The verdict hands the payload to plan_rules_run and turns its answer into
 * either an error object with a type name or a valid object with any warnings. The handler at the
 * end chooses what the payload is judged against: the loaded dataset's bars, rows and settings, or
 * empty ones. Nothing here is kept between calls.
 */
#include "research/authoring.h"

#include "backtest_api/rules_service.h"
#include "base/json_writer.h"
#include "research/outcome.h"
#include "server/state.h"
#include "strategy/compiled_rules.h"
#include "strategy/graph_strategy.h"
#include "strategy/json_rules.h"
#include "strategy/strategy_checks.h"

namespace zeph {
namespace {

using json = nlohmann::json;

json leaf(const char* type, const char* description) { return json{{"type", type}, {"description", description}}; }

// Both bounds are exclusive, so the schema admits 0.02 but neither 0 nor 1, and a percentage typed
// as 2 falls outside it.
json fraction(const char* description) {
  json j = leaf("number", description);
  j["exclusiveMinimum"] = 0;
  j["exclusiveMaximum"] = 1;
  return j;
}

}  // namespace

json strategy_schema_document() {
  json direction = leaf("integer", "1 for Long, -1 for Short. If omitted, inferred from the signal name.");
  // The enum narrows the integer type to two values, so 0 does not pass as a neutral direction.
  direction["enum"] = json::array({1, -1});
  json entry_rule = {
      {"type", "object"},
      {"required", json::array({"condition"})},
      {"properties",
       {{"condition", leaf("string",
                           "boolean expression over columns/indicators/portfolio metrics (e.g. 'RSI_14 < 30', "
                           "'close > sma_20')")},
        {"direction", direction},
        {"signal",
         leaf("string", "Label for this entry (shown on trades). If omitted, one is derived from the direction.")}}}};
  json exit_rule = {{"type", "object"},
                    {"required", json::array({"condition"})},
                    {"properties",
                     {{"condition", leaf("string", "boolean expression; when true the open position is closed")},
                      {"reason", leaf("string", "Label for this exit (shown on trades). Defaults to 'exit'.")}}}};
  // Only the two rule arrays are required. The stop and target levels go through fraction() and
  // carry bounds; position_size is a plain number whose limits this schema does not state.
  return json{
      {"type", "object"},
      {"description",
       "Strategy ruleset for /api/run-backtest, /api/walk-forward and /api/monte-carlo. This is the exact format the "
       "engine executes \u2014 build it, then optionally /api/validate-strategy before running."},
      {"required", json::array({"entry_rules", "exit_rules"})},
      {"properties",
       {{"entry_rules", {{"type", "array"}, {"items", entry_rule}}},
        {"exit_rules", {{"type", "array"}, {"items", exit_rule}}},
        {"max_hold_bars", leaf("integer", "Force-close a position after this many bars. Optional.")},
        {"position_size", leaf("number", "Fraction of capital per trade (default 1.0). Optional.")},
        {"stop_loss_pct", fraction("Stop loss as a DECIMAL FRACTION of entry price: 0.02 = 2%. Values >= 1 are "
                                   "rejected as likely unit mistakes. Optional.")},
        {"take_profit_pct", fraction("Take profit as a DECIMAL FRACTION of entry price: 0.04 = 4%. Values >= 1 are "
                                     "rejected as likely unit mistakes. Optional.")}}}};
}

// An empty optional never compares equal to Graph, so a query without a type falls through to the
// rules template at the end.
json strategy_template_document(const TemplateQuery& query) {
  if (query.type == TemplateType::Graph) {
    // The same trend idea as a document the graph runner executes: a starter that validate-strategy refuses and
    // run-backtest cannot run would only teach a format nothing reads.
    return json{
        {"entry_rules", json::array({{{"condition", "close > sma_50"}, {"signal", "trend_long"}, {"direction", 1}}})},
        {"exit_rules", json::array({{{"condition", "close < sma_20"}, {"reason", "trend_exit"}}})},
        {"max_hold_bars", 40},
        {"position_size", 1.0}};
  }
  // For a long entry at 100, the levels 0.02 and 0.04 stand for a stop at 98 and a target at 104.
  return json{
      {"entry_rules", json::array({{{"condition", "RSI_14 < 30"}, {"signal", "rsi_dip_long"}, {"direction", 1}},
                                   {{"condition", "RSI_14 > 70"}, {"signal", "rsi_top_short"}, {"direction", -1}}})},
      {"exit_rules", json::array({{{"condition", "RSI_14 > 50"}, {"reason", "rsi_revert"}}})},
      {"max_hold_bars", 168},
      {"position_size", 1.0},
      {"stop_loss_pct", 0.02},
      {"take_profit_pct", 0.04}};
}

// The views point at string literals, so they stay valid for the life of the program. There is no
// default case, which lets a compiler warn when a new kind is added; Compilation, or a value
// outside the enum, reaches the final return.
std::string_view refusal_type(RulesRefusalKind kind) {
  switch (kind) {
    case RulesRefusalKind::Settings: return "settings";
    case RulesRefusalKind::RiskUnit: return "risk_unit";
    case RulesRefusalKind::UnknownFeature: return "unknown_feature";
    case RulesRefusalKind::Syntax: return "syntax";
    case RulesRefusalKind::Schema: return "schema";
    case RulesRefusalKind::Compilation: break;
  }
  return "compilation";
}

json validate_strategy_document(const json& body, std::span<const Bar> bars, FeatureRowsView rows,
                                const EngineConfig& config, const DocumentSource* source) {
  // The planner's verdict, the very reading every run path asks first: a verdict that differs from what
  // run-backtest does would be advice to ignore.
  auto plan = plan_rules_run(bars, rows, config, body, source);
  if (!plan) {
    json v = {{"status", "error"},
              {"type", std::string(refusal_type(plan.error().kind))},
              {"message", plan.error().message}};
    // A unit mistake gets a worked example beside the message, so the caller can correct the scale
    // from the answer alone.
    if (plan.error().kind == RulesRefusalKind::RiskUnit) {
      v["expected_units"] = "decimal_fraction";
      v["example"] = {{"stop_loss_pct", 0.02}, {"take_profit_pct", 0.04}};
    }
    if (plan.error().kind == RulesRefusalKind::UnknownFeature) v["unknown_features"] = plan.error().unknown_features;
    return v;
  }
  // The table pointer is tested before it is dereferenced, and a table with no rows counts as no
  // columns.
  const std::vector<std::string> known =
      rows.count > 0 && rows.table ? dataset_columns(*rows.table) : std::vector<std::string>{};
  // The "not checked" wording needs both conditions: no known columns and a plan that holds a
  // graph. Any other accepted payload gets the plain message, even without a dataset.
  json v = {{"status", "valid"},
            {"message", known.empty() && plan->graph
                            ? "Strategy parsed and compiled successfully (no dataset loaded \u2014 feature names not "
                              "checked)"
                            : "Strategy parsed and compiled successfully"}};
  // The key is left out when there is nothing to warn of, so readers must treat it as optional.
  if (std::vector<std::string> warnings = plan->document_warnings(); !warnings.empty())
    v["warnings"] = std::move(warnings);
  return v;
}

// The local snapshot stays alive until the verdict is built, which the bars and rows passed as
// views into it depend on. A dataset without engine settings is treated like no dataset.
json validate_strategy_handler_cli(AppStateCli& state, const json& body, const DocumentSource* source) {
  if (auto snap = state.dataset(); snap && snap->engine_config)
    return validate_strategy_document(body, snap->bars, FeatureRowsView(snap->features), *snap->engine_config, source);
  return validate_strategy_document(body, {}, FeatureRowsView(), EngineConfig{}, source);
}

}  // namespace zeph
