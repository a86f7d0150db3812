// The state-free snapshot run: payload forms, cost resolution, and runs over a window of the dataset.
#include "backtest_api/rules_service.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json_writer.h"
#include "data/bar_files.h"
#include "research/outcome.h"
#include "strategy/graph_strategy.h"
#include "strategy/json_rules.h"
#include "test_support.h"

namespace zeph {
namespace {

using nlohmann::json;

TEST(StrategyPayload, NormalisationAndCosts) {
  const json wrapped = json::parse(
      R"({"strategy":{"entry_rules":[],"exit_rules":[]},"initial_capital":5000,"commission":0.001,"slippage":0.1})");
  EXPECT_EQ(normalize_strategy_payload(wrapped),
            json::parse(R"({"entry_rules":[],"exit_rules":[],"initial_capital":5000})"));
  const json both = json::parse(R"({"entry_rules":null,"strategy":{"entry_long":"x"}})");
  EXPECT_EQ(normalize_strategy_payload(both), both);
  const json inner_cap = json::parse(R"({"strategy":{"entry_long":"x","initial_capital":7},"initial_capital":5})");
  EXPECT_EQ(normalize_strategy_payload(inner_cap)["initial_capital"], 7);

  EngineConfig cfg;
  cfg.initial_capital = 100000;
  cfg.commission = 0.0005;
  cfg.slippage = 0.0002;
  struct Case {
    const char* payload;
    ReportCosts want;
  };
  for (const Case& c : std::vector<Case>{
           {R"({})", {100000, 0.0005, 0.0002}},
           // A negative commission is a rebate the run takes (bounds are checked before any run).
           {R"({"commission":-0.001,"slippage":"0.1"})", {100000, -0.001, 0.0002}},
           {R"({"commission":-0.0,"slippage":0})", {100000, 0.0, 0.0}},
           {R"({"initial_capital":-100,"commission":0.002})", {-100, 0.002, 0.0002}},
           {R"({"initial_capital":"5"})", {100000, 0.0005, 0.0002}},
       })
  {
    const ReportCosts got = resolve_run_costs(json::parse(c.payload), cfg);
    EXPECT_EQ(ReportCosts(got.initial_capital, got.commission, got.slippage), c.want) << c.payload;
    EXPECT_EQ(got.recorded["spread_bps"], 0.0);  // the rest of what the run used is recorded beside the costs
  }
}

struct Dataset {
  std::vector<Bar> bars;
  FeatureTable features;
  EngineConfig config;
  Dataset() {
    const auto csv = testing::source_dir() / "examples/sp500_features.csv";
    bars = *load_csv_bars(csv);
    features = *load_csv_features(csv);
    config.initial_capital = 100000;
    config.contract_size = 1;
    config.dynamic_tp_sl = true;
  }
};

// A window in the middle of the data read in place must give, bit for bit, the run of a copied window; so must the
// research runner that walk-forward windows use.
TEST(SnapshotRun, WindowViewGivesTheSameRunAsACopiedWindow) {
  const Dataset d;
  const std::size_t first = 1000, count = 2000;
  const std::vector<Bar> copy(d.bars.begin() + first, d.bars.begin() + first + count);
  const FeatureTable rows = d.features.slice(first, count);
  const FeatureRowsView view(d.features, first, count);
  const auto window = std::span(d.bars).subspan(first, count);
  for (const char* file : {"examples/rules_graph.json", "examples/rules_simple.json"}) {
    const json strategy = json::parse(testing::slurp(testing::source_dir() / file));
    auto viewed = run_rules_on_snapshot(window, view, d.config, std::nullopt, strategy);
    auto copied = run_rules_on_snapshot(copy, rows, d.config, std::nullopt, strategy);
    ASSERT_TRUE(viewed) << viewed.error();
    ASSERT_TRUE(copied) << copied.error();
    EXPECT_GT(viewed->document.extended_trades.size(), 0u) << file;
    EXPECT_EQ(to_json(viewed->document), to_json(copied->document)) << file;
    EXPECT_EQ(viewed->document.mode, "dashboard");

    const std::string text = to_json(strategy);
    const bool graph = strategy.contains("entry_rules");
    const auto in_place = research_backtest(window, view, d.config, text, graph);
    const auto in_copy = research_backtest(copy, rows, d.config, text, graph);
    ASSERT_TRUE(in_place && in_copy) << file;
    EXPECT_GT(in_place->trades.size(), 0u) << file;
    EXPECT_EQ(to_json(*in_place), to_json(*in_copy)) << file;
  }
}

TEST(SnapshotRun, RunOptionsAndWarnings) {
  const Dataset d;
  const json base = json::parse(testing::slurp(testing::source_dir() / "examples/rules_simple.json"));
  auto run = [&](json extra) {
    json p = base;
    p.update(extra);
    return run_rules_on_snapshot(d.bars, d.features, d.config, std::nullopt, p);
  };
  // A text position size or a text flag is refused by name, never run as the default.
  auto plain = run(json::object());
  ASSERT_TRUE(plain);
  for (const char* extra : {R"({"position_size":"0.5"})", R"({"reenter_same_bar_after_stop":"true"})"}) {
    auto text = run(json::parse(extra));
    ASSERT_FALSE(text) << extra;
    EXPECT_NE(text.error().find("must be"), std::string::npos) << text.error();
  }
  EXPECT_EQ(plain->document.exit_diagnostics.warnings.back(), kZeroCostWarning);
  auto half = run(json::parse(R"({"position_size":0.5})"));
  ASSERT_TRUE(half);
  EXPECT_NE(half->document.backtest_result.final_capital, plain->document.backtest_result.final_capital);
  // Risk-unit warnings come before the zero-cost one; a tiny slippage is not zero cost.
  auto wide = run(json::parse(R"({"take_profit_pct":0.3})"));
  ASSERT_TRUE(wide);
  const auto& w = wide->document.exit_diagnostics.warnings;
  ASSERT_GE(w.size(), 2u);
  EXPECT_EQ(w[w.size() - 2], "take_profit_pct=0.3 means 30.0%; this exit may be non-binding for many strategies.");
  auto costly = run(json::parse(R"({"slippage":1e-9})"));
  ASSERT_TRUE(costly);
  for (const auto& x : costly->document.exit_diagnostics.warnings) EXPECT_NE(x, kZeroCostWarning);
  for (const auto& [bad, got] : {std::pair{R"({"position_size":0})", "0"}, {R"({"position_size":-0.5})", "-0.5"},
                                 {R"({"position_size":1.5})", "1.5"}})
    EXPECT_EQ(run(json::parse(bad)).error(), std::string("position_size must be a finite fraction in (0, 1], got ") + got)
        << bad;
  EXPECT_TRUE(run(json::parse(R"({"position_size":1})")));
  // A short-only document runs as the command line runs it: the same trades as the simple run of its text.
  const std::string short_only = R"({"entry_short":"rsi_14 > 70","exit_short":"rsi_14 < 45"})";
  auto shorts = run_rules_on_snapshot(d.bars, d.features, d.config, std::nullopt, json::parse(short_only));
  ASSERT_TRUE(shorts) << shorts.error();
  BaseTradingEngine engine = make_engine(d.config);
  const BacktestResult direct = run_with_json_rules(engine, d.bars, d.features, short_only);
  ASSERT_GT(direct.trades.size(), 0u);
  EXPECT_EQ(to_json(shorts->document.backtest_result.trades), to_json(direct.trades));
  auto none = run_rules_on_snapshot(d.bars, d.features, d.config, std::nullopt,
                                    json::parse(R"({"entry_long":" ","exit_short":"close < 0"})"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().rfind("strategy has no entry rules", 0), 0u);
}

// The keys only the simple form reads, taken from the two readers themselves (the simple record's fields that the
// graph record lacks), not from the lists the planner keeps: each one is known in a simple document, and beside
// `entry_rules`, where the graph run would drop it, refused by name.
TEST(Planner, EverySimpleOnlyKeyIsReadBySimpleDocumentsAndRefusedBesideEntryRules) {
  std::vector<std::string_view> graph_keys;
  std::apply([&](const auto&... f) { (graph_keys.push_back(f.name), ...); }, JsonRecord<StrategyConfig>::fields);
  std::vector<std::string_view> simple_only;
  std::apply(
      [&](const auto&... f) {
        ((std::find(graph_keys.begin(), graph_keys.end(), f.name) == graph_keys.end() ? simple_only.push_back(f.name)
                                                                                      : void()),
         ...);
      },
      JsonRecord<JsonRules>::fields);
  ASSERT_FALSE(simple_only.empty());
  const auto plan = [](const json& doc) { return plan_rules_run({}, FeatureRowsView(), EngineConfig{}, doc); };
  for (std::string_view key : simple_only) {
    const std::string k(key);
    const json value = k.starts_with("entry_") || k.starts_with("exit_") ? json("close > open") : json(100.0);
    json simple = {{"entry_long", "close > open"}};
    simple[k] = value;
    auto read = plan(simple);
    ASSERT_TRUE(read) << k << ": " << read.error().message;
    EXPECT_EQ(read->document_warnings(), std::vector<std::string>{}) << k;
    json graph = {{"entry_rules", json::array({{{"condition", "close > open"}, {"direction", 1}}})},
                  {"exit_rules", json::array()}};
    graph[k] = value;
    auto refused = plan(graph);
    ASSERT_FALSE(refused) << k;
    EXPECT_EQ(refused.error().kind, RulesRefusalKind::Schema) << k;
    EXPECT_TRUE(refused.error().message.starts_with("`" + k + "` is a key of the simple rules form"))
        << k << ": " << refused.error().message;
  }
}

}  // namespace
}  // namespace zeph
