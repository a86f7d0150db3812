// Every run a path makes inside itself, with its nested steps switched on, against the route where that run is
// proven: a pattern experiment's probe, walk-forward and Monte Carlo, the autopilot's screening backtests and its
// survivors' walk-forward and Monte Carlo, and the feature lab's strategy probe (with its walk-forward). For every
// setting the outer path takes, the nested run's figures are run-backtest's (a probe, a sweep row), the
// walk-forward route's (whose windows are run-backtest's, settings_paths_test.cpp) or the Monte Carlo route's of
// run-backtest's trades, on the dataset the outer path ran on. One server and one loaded slice per path.
#include "research/sweep.h"
#include "settings_paths.h"

namespace zeph::testing::settings_paths {
namespace {
using nlohmann::json;

// The example of every setting the route's request reads, and the route with none.
std::vector<std::pair<std::string, json>> request_cases(SettingRoute route) {
  std::vector<std::pair<std::string, json>> out = {{"none", json::object()}};
  for (const SettingSpec* s : route_settings(route))
    if (!s->example.empty()) out.emplace_back(std::string(s->key), json{{std::string(s->key), example_of(*s)}});
  return out;
}

// The document the request's settings reach: those a document reads, laid over the document the path traded.
json document_with(json doc, const json& given) {
  for (const auto& [key, value] : given.items())
    if (const SettingSpec* s = find_setting(key); s && s->document == DocumentUse::Read) doc[key] = value;
  return doc;
}

class NestedRuns : public SettingsPaths {
 protected:
  // A path's walk-forward of `doc` is the walk-forward route's on the same dataset. A sweep's row leaves out the
  // route's warnings: what the document draws, the sweep says once for its template.
  void expect_walk_forward_is_the_routes(const json& nested, const json& doc, const std::string& where,
                                         bool in_a_sweep = false) {
    ASSERT_TRUE(nested.is_object() && nested.contains("results")) << where << ": " << nested.dump().substr(0, 300);
    json route = call("/api/walk-forward", {{"strategy_json", doc}});
    if (in_a_sweep) route.erase("warnings");
    EXPECT_EQ(nested, route) << where << "'s walk-forward";
  }
};

// The experiment trades from the slice's first bar, so its slice is the loaded dataset, whose pattern column the
// checks read after it.
TEST_F(NestedRuns, PatternExperimentsProbeWalkForwardAndMonteCarloHonourTheRequestsSettings) {
  const std::vector<Bar> bars = *load_csv_bars(slice_);
  json closes = json::array();
  for (std::size_t i = 100; i < 120; ++i) closes.push_back(bars[i].close);
  load(slice_, json::object());
  for (const auto& [name, given] : request_cases(SettingRoute::PatternExperiment)) {
    SCOPED_TRACE(name + " given to the pattern experiment");
    const json answer = call("/api/patterns/experiment", with({{"query_closes", closes},
                                                               {"available_from_timestamp", bars[0].timestamp},
                                                               {"direction", "long"},
                                                               {"similarity_threshold", 0.5},
                                                               {"min_post_availability_bars", 100},
                                                               {"monte_carlo_iterations", 100},
                                                               {"seed", 7},
                                                               {"overwrite_feature", true}},
                                                              given));
    ASSERT_TRUE(answer["robustness_complete"].get<bool>()) << answer.dump().substr(0, 600);
    const json doc = document_with(answer["strategy_json"], given);
    const json ref = reference(doc);
    const json figures = row_figures(ref);
    for (const auto& [key, want] : figures.items())
      EXPECT_EQ(answer["probe"][key], want) << "the experiment's probe: " << key;
    expect_walk_forward_is_the_routes(answer["walk_forward"], doc, "the experiment");
    EXPECT_EQ(answer["monte_carlo"], call("/api/monte-carlo", {{"pnls", ref["pnls"]},
                                                               {"initial_capital", ref["initial_capital"]},
                                                               {"seed", 7},
                                                               {"iterations", 100}}))
        << "the experiment's Monte Carlo";
  }
}

// The autopilot's costs land in the loaded dataset beside its indicator columns; every screened hypothesis is
// run-backtest of its document there, and each survivor's walk-forward and Monte Carlo the routes'.
TEST_F(NestedRuns, AutopilotsBacktestsWalkForwardAndMonteCarloHonourTheRequestsSettings) {
  std::size_t robust = 0;
  for (const auto& [name, given] : request_cases(SettingRoute::Autopilot)) {
    if (given.empty()) continue;  // the settings' runs are the ones in question; each is a long one
    SCOPED_TRACE(name + " given to the autopilot");
    load(slice_, json::object());
    const json run = autopilot_run(with(given, {{"seed", 5}}));
    ASSERT_TRUE(run.is_object()) << "the autopilot refused the request";
    ASSERT_EQ(run["status"], "completed") << run.dump().substr(0, 600);
    ASSERT_EQ(run["hypotheses"].size(), 12u);
    for (const json& entry : run["hypotheses"]) {
      const json& row = entry["metrics"];
      if (!row.value("valid", false)) continue;
      SCOPED_TRACE(entry.value("id", ""));
      const json ref = reference(row["strategy_json"]);
      const json figures = row_figures(ref);
      for (const auto& [key, want] : figures.items()) EXPECT_EQ(row[key], want) << "a screened row: " << key;
      if (!row.contains("walk_forward")) continue;
      ++robust;
      expect_walk_forward_is_the_routes(row["walk_forward"], row["strategy_json"], "a survivor", true);
      json monte_carlo = call("/api/monte-carlo", {{"strategy_json", row["strategy_json"]},
                                                   {"seed", 5},
                                                   {"iterations", kSweepMonteCarloIterations}});
      monte_carlo.erase("warnings");
      EXPECT_EQ(row["monte_carlo"], monte_carlo) << "a survivor's Monte Carlo";
    }
  }
  EXPECT_GT(robust, 0u) << "no autopilot run had a survivor: its walk-forward and Monte Carlo went unchecked";
}

// The lab writes its settings into each probe's document; the probe, and its walk-forward where it passed, are the
// runs of that document.
TEST_F(NestedRuns, FeatureLabProbesHonourTheRequestsSettings) {
  load(slice_, json::object());
  std::size_t probes = 0, robust = 0;
  for (const auto& [name, given] : request_cases(SettingRoute::FeatureLab)) {
    SCOPED_TRACE(name + " given to the feature lab");
    const json answer = call("/api/feature-lab/analyze", with({{"features", {"rsi_14", "sma_20", "sma_50"}},
                                                               {"run_neural_validation", false},
                                                               {"run_robustness", true},
                                                               {"probe_top_k", 3}},
                                                              given));
    for (const json& candidate : answer["strategy_probes"]) {
      const json& probe = candidate["strategy_probe"];
      if (!probe.is_object() || probe.contains("error")) continue;
      ++probes;
      const json& doc = probe["strategy_json"];
      for (const auto& [key, value] : given.items()) EXPECT_EQ(doc[key], value) << "the probe's document: " << key;
      const json want = row_figures(reference(doc));
      for (const char* key : {"return_pct", "sharpe", "max_drawdown_pct", "trades", "win_rate_pct"})
        EXPECT_EQ(probe[key], want[key]) << "a lab probe: " << key;
      if (probe.contains("walk_forward")) {
        ++robust;
        expect_walk_forward_is_the_routes(probe["walk_forward"], doc, "a lab probe");
      }
      // The lab's Monte Carlo draws unseeded paths: what it drew from is run-backtest's trades.
      if (probe.contains("monte_carlo")) EXPECT_EQ(probe["monte_carlo"]["trades"], want["trades"]);
    }
  }
  EXPECT_GT(probes, 0u) << "the lab probed nothing: its probe went unchecked";
  EXPECT_GT(robust, 0u) << "no lab probe passed: its walk-forward went unchecked";
}

}  // namespace
}  // namespace zeph::testing::settings_paths
