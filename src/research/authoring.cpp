#include "research/authoring.h"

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

json fraction(const char* description) {
  json j = leaf("number", description);
  j["exclusiveMinimum"] = 0;
  j["exclusiveMaximum"] = 1;
  return j;
}

json verdict_error(const char* type, std::string message) {
  return json{{"status", "error"}, {"type", type}, {"message", std::move(message)}};
}

}  // namespace

json strategy_schema_document() {
  json direction = leaf("integer", "1 for Long, -1 for Short. If omitted, inferred from the signal name.");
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

json strategy_template_document(const TemplateQuery& query) {
  if (query.type && *query.type == "graph") {
    // The same trend idea as a document the graph runner executes: a starter that validate-strategy refuses and
    // run-backtest cannot run would only teach a format nothing reads.
    return json{
        {"entry_rules", json::array({{{"condition", "close > sma_50"}, {"signal", "trend_long"}, {"direction", 1}}})},
        {"exit_rules", json::array({{{"condition", "close < sma_20"}, {"reason", "trend_exit"}}})},
        {"max_hold_bars", 40},
        {"position_size", 1.0}};
  }
  return json{
      {"entry_rules", json::array({{{"condition", "RSI_14 < 30"}, {"signal", "rsi_dip_long"}, {"direction", 1}},
                                   {{"condition", "RSI_14 > 70"}, {"signal", "rsi_top_short"}, {"direction", -1}}})},
      {"exit_rules", json::array({{{"condition", "RSI_14 > 50"}, {"reason", "rsi_revert"}}})},
      {"max_hold_bars", 168},
      {"position_size", 1.0},
      {"stop_loss_pct", 0.02},
      {"take_profit_pct", 0.04}};
}

json validate_strategy_document(const json& body, const std::vector<std::string>& known) {
  auto risk = validate_strategy_risk_units(body);
  if (!risk) {
    json v = verdict_error("risk_unit", risk.error());
    v["expected_units"] = "decimal_fraction";
    v["example"] = {{"stop_loss_pct", 0.02}, {"take_profit_pct", 0.04}};
    return v;
  }
  json v;
  if (is_graph_strategy(body)) {
    auto compiled = CompiledStrategy::from_json_string(to_json(body));
    if (!compiled) return verdict_error("compilation", compiled.error());
    if (known.empty()) {
      v = {{"status", "valid"},
           {"message",
            "Strategy parsed and compiled successfully (no dataset loaded \u2014 feature names not checked)"}};
    } else {
      const std::vector<std::string> unknown = compiled->unknown_features(known);
      if (!unknown.empty()) {
        std::string names;
        for (const std::string& n : unknown) names += (names.empty() ? "" : ", ") + n;
        json e = verdict_error("unknown_feature",
                               "Unknown feature(s): " + names + ". Use /api/features to list available columns.");
        e["unknown_features"] = unknown;
        return e;
      }
      v = {{"status", "valid"}, {"message", "Strategy parsed and compiled successfully"}};
    }
  } else {
    auto inspection = inspect_simple_rules(body);
    if (!inspection) return verdict_error("schema", inspection.error());
    auto rules = read_list_rules(to_json(body));
    if (!rules) return verdict_error("syntax", rules.error().text());
    auto compiled = CompiledRules::from(*rules);
    if (!compiled) return verdict_error("compilation", compiled.error());
    v = {{"status", "valid"}, {"message", "Strategy parsed and compiled successfully"}};
    std::vector<std::string> warnings = std::move(inspection->warnings);
    if (!known.empty())
      for (std::string& w : condition_name_warnings(*compiled, known)) warnings.push_back(std::move(w));
    if (!warnings.empty()) v["warnings"] = std::move(warnings);
  }
  if (!risk->empty()) {
    json& w = v["warnings"];
    if (!w.is_array()) w = json::array();
    for (const std::string& s : *risk) w.push_back(s);
  }
  return v;
}

json validate_strategy_handler_cli(AppStateCli& state, const json& body) {
  std::vector<std::string> known;
  // Only the risk check may answer before the columns are looked at; it never needs them.
  if (validate_strategy_risk_units(body)) {
    if (auto snap = state.dataset(); snap && snap->features.rows() > 0) known = dataset_columns(snap->features);
  }
  return validate_strategy_document(body, known);
}

}  // namespace zeph
