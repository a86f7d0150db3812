// The graph strategy run: failure results, the bookkeeping's per-bar records (holding limit, same-bar re-entry,
// reversal, levels on the entry bar), the slot-bound checks against the by-name checks, and a golden result.
#include "strategy/graph_run.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/json_writer.h"
#include "test_support.h"

namespace zeph {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<Bar> bars_from_closes(const std::vector<double>& closes) {
  std::vector<Bar> bars;
  for (std::size_t i = 0; i < closes.size(); ++i) {
    const double c = closes[i];
    bars.push_back({static_cast<std::int64_t>(1'700'000'000 + 86'400 * i), c, c + 1, c - 1, c, 10});
  }
  return bars;
}

FeatureTable table(std::size_t rows, const std::vector<std::pair<std::string, std::vector<double>>>& columns) {
  FeatureTable t(rows);
  for (const auto& [name, values] : columns) {
    const std::size_t c = t.add_column(name);
    for (std::size_t i = 0; i < values.size(); ++i) t.set(c, i, values[i]);
  }
  return t;
}

std::vector<BarSignal> signals_for(std::string_view text, std::span<const Bar> bars, const FeatureTable& t,
                                   GraphEvaluation mode = GraphEvaluation::Compiled) {
  auto s = CompiledStrategy::from_json_string(text);
  EXPECT_TRUE(s.has_value()) << s.error();
  if (!s) return {};
  return generate_graph_signals(bars, t, *s, 10'000, mode);
}

std::vector<int> directions(const std::vector<BarSignal>& s) {
  std::vector<int> d;
  for (const auto& x : s) d.push_back(x.direction);
  return d;
}

BaseTradingEngine engine() { return BaseTradingEngine(true, std::nullopt, 10'000, 0.0, 0.0, 1.0); }

TEST(GraphRun, FailureResults) {
  const auto bars = bars_from_closes(std::vector<double>(100, 100.0));
  struct Case {
    std::size_t rows;
    const char* text;
    const char* metric_prefix;
  };
  const Case cases[] = {
      {99, "not even read", "features_size_mismatch"},
      {100, "{}", "graph_strategy_parse_error:missing field `entry_rules`"},
      {100, R"({"entry_rules": [{"condition": "  "}], "exit_rules": []})",
       "graph_strategy_parse_error:entry_rules[0].condition: Invalid syntax: Empty expression"},
      {100, "[1,", "graph_strategy_parse_error:"},
  };
  for (const Case& c : cases) {
    auto e = engine();
    e.config.order_size_fraction = 0.25;
    const BacktestResult r = run_with_graph_strategy_rules(e, bars, FeatureTable(c.rows), c.text);
    ASSERT_EQ(r.metrics.size(), 1u) << c.text;
    EXPECT_EQ(r.metrics.begin()->first.rfind(c.metric_prefix, 0), 0u) << r.metrics.begin()->first;
    EXPECT_EQ(r.metrics.begin()->second, 1.0);
    EXPECT_EQ(r.equity_curve, std::vector<double>{10'000});
    EXPECT_TRUE(r.trades.empty() && r.equity_curve_timestamps.empty() && r.drawdown_series.empty());
    EXPECT_EQ(r.final_capital, 10'000);
    EXPECT_EQ(r.total_commission, 0.0);
    EXPECT_FALSE(std::signbit(r.total_commission));
    EXPECT_EQ(e.config.order_size_fraction, 0.25);  // untouched before the bookkeeping
  }
}

TEST(GraphRun, HoldingLimitReentryAndReversal) {
  // sig: 1 long, -1 short; the exit rule reads "x".
  const auto bars = bars_from_closes(std::vector<double>(16, 100.0));
  struct Case {
    const char* name;
    std::vector<double> sig, x;
    const char* extra;
    std::vector<int> expected;
  };
  const Case cases[] = {
      {"max_hold_bars closes on the third bar held",
       {0, 0, 1, 0, 0, 0, 0, 0},
       {},
       R"(, "max_hold_bars": 3)",
       {0, 0, 1, 1, 1, 0, 0, 0}},
      {"same direction on the closing bar waits a bar", {0, 1, 1, 1, 1, 0}, {0, 0, 0, 1, 0, 0}, "", {0, 1, 1, 0, 1, 1}},
      {"the other direction on the closing bar reverses",
       {0, 1, 0, -1, -1, 0, 0},
       {0, 0, 0, 1, 0, 0, 1},
       "",
       {0, 1, 1, -1, -1, -1, 0}},
      {"holding limit, then reversal on the same bar", {1, 0, -1, 0}, {}, R"(, "max_hold_bars": 2)", {1, 1, -1, -1}},
  };
  const char* rules = R"({"entry_rules": [{"condition": "sig > 0", "direction": 1},
                                          {"condition": "sig < 0", "signal": "go_short"}],
                          "exit_rules": [{"condition": "x > 0"}])";
  for (const Case& c : cases) {
    std::vector<double> x = c.x.empty() ? std::vector<double>(c.sig.size(), 0.0) : c.x;
    const auto t = table(c.sig.size(), {{"sig", c.sig}, {"x", x}});
    const std::string text = std::string(rules) + c.extra + "}";
    const std::span<const Bar> b(bars.data(), c.sig.size());
    EXPECT_EQ(directions(signals_for(text, b, t)), c.expected) << c.name;
    EXPECT_EQ(directions(signals_for(text, b, t, GraphEvaluation::ByName)), c.expected) << c.name;
  }

  // Two rules firing together: the first in document order decides.
  const auto t = table(3, {{"sig", {1, 1, 1}}});
  EXPECT_EQ(directions(signals_for(R"({"entry_rules": [{"condition": "sig > 0", "signal": "a_short"},
                                                       {"condition": "sig > 0", "direction": 1}],
                                      "exit_rules": []})",
                                   std::span<const Bar>(bars.data(), 3), t)),
            (std::vector<int>{-1, -1, -1}));
}

TEST(GraphRun, LevelsOnTheEntryBarOnly) {
  const auto bars = bars_from_closes({50, 50, 51, 52});
  const auto t = table(4, {{"sig", {0, 1, 0, 0}}});
  const auto s = signals_for(R"({"entry_rules": [{"condition": "sig > 0"}], "exit_rules": [],
                                 "stop_loss_pct": 0.02, "take_profit_pct": 0.1})",
                             bars, t);
  ASSERT_EQ(s.size(), 4u);
  EXPECT_FALSE(s[0].stop_loss || s[0].stop_loss_pct || s[0].take_profit_pct);
  EXPECT_EQ(s[1].stop_loss, 50 * (1 - 0.02));
  EXPECT_EQ(s[1].take_profit, 50 * (1 + 0.1));
  EXPECT_EQ(s[1].stop_loss_pct, 0.02);
  for (std::size_t i = 2; i < 4; ++i) {
    EXPECT_EQ(s[i].direction, 1);
    EXPECT_FALSE(s[i].stop_loss || s[i].take_profit);
    EXPECT_EQ(s[i].stop_loss_pct, 0.02);
    EXPECT_EQ(s[i].take_profit_pct, 0.1);
  }
}

TEST(GraphRun, PortfolioValuesFollowTheBookkeeping) {
  // A short entered at 100 (quantity 10000 / 100 = 100) and marked at 90 is worth +1000: the exit rule sees it.
  const auto bars = bars_from_closes({100, 100, 90, 90, 95});
  const auto t = table(5, {{"sig", {0, -1, 0, 0, 0}}});
  const auto s = signals_for(R"({"entry_rules": [{"condition": "sig < 0", "direction": -1}],
                                 "exit_rules": [{"condition": "current_balance == 11000 && unrealized_pnl == 1000 && total_return_pct == 10 && profit_factor == 0"}]})",
                             bars, t);
  EXPECT_EQ(directions(s), (std::vector<int>{0, -1, 0, 0, 0}));

  // Closed trades count and feed win_rate; position_size halves the bookkeeping's quantity.
  const auto t2 = table(6, {{"sig", {1, 0, 0, 0, 0, 0}}});
  const auto bars2 = bars_from_closes({100, 110, 110, 110, 110, 110});
  const char* text = R"({"entry_rules": [{"condition": "total_trades == 1 && win_rate == 1 && realized_pnl == 500"},
                                         {"condition": "sig > 0"}],
                         "exit_rules": [{"condition": "position_pnl > 0.05"}], "position_size": 0.5})";
  EXPECT_EQ(directions(signals_for(text, bars2, t2)), (std::vector<int>{1, 0, 1, 1, 1, 1}));

  auto e = engine();
  run_with_graph_strategy_rules(e, bars2, t2, text);
  EXPECT_EQ(e.config.order_size_fraction, 0.5);
}

TEST(GraphRun, UnknownBalanceSizesNothing) {
  // A close at a NaN price leaves the balance unknown; the next entry then holds nothing, not a NaN quantity, so
  // its unrealized P&L is 0 and the exit rule on it fires on the first bar held.
  const auto bars = bars_from_closes({100, kNaN, 100, 100, 100});
  const auto t = table(5, {{"sig", {1, 0, 1, 0, 0}}, {"x", {0, 1, 0, 0, 0}}});
  const char* text = R"({"entry_rules": [{"condition": "sig > 0", "direction": 1}],
                         "exit_rules": [{"condition": "x > 0"}, {"condition": "unrealized_pnl == 0 && bars_held == 1"}]})";
  for (auto mode : {GraphEvaluation::Compiled, GraphEvaluation::ByName}) {
    EXPECT_EQ(directions(signals_for(text, bars, t, mode)), (std::vector<int>{1, 0, 1, 0, 0}));
  }
}

// A pseudo-random market with absent and NaN cells, columns named like built-ins, and rules over every kind of
// value: the slot-bound run must make exactly the decisions of the by-name checks.
// 3,000 random bars and a table with gaps, NaN cells and columns named like built-ins.
struct RandomMarket {
  std::vector<Bar> bars;
  FeatureTable t{0};
};

RandomMarket random_market(std::size_t n) {
  std::uint64_t state = 7;
  auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(state >> 11) * 0x1.0p-53;
  };
  std::vector<double> closes;
  double price = 100;
  for (std::size_t i = 0; i < n; ++i) closes.push_back(price *= 1 + (next() - 0.5) * 0.04);
  auto bars = bars_from_closes(closes);
  for (auto& b : bars) {
    b.high = b.close * (1 + next() * 0.02);
    b.low = b.close * (1 - next() * 0.02);
  }
  FeatureTable t(n);
  const std::size_t a = t.add_column("a"), bcol = t.add_column("b"), close = t.add_column("close"),
                    held = t.add_column("bars_held");
  for (std::size_t i = 0; i < n; ++i) {
    const double u = next();
    if (u > 0.05) t.set(a, i, u < 0.08 ? kNaN : next() * 2 - 1);
    t.set(bcol, i, next() * 2 - 1);
    t.set(close, i, -1);
    if (i % 3) t.set(held, i, next() * 4);
  }
  return {std::move(bars), std::move(t)};
}

TEST(GraphRun, BoundChecksDecideLikeValueMaps) {
  constexpr std::size_t n = 3000;
  const auto [bars, t] = random_market(n);
  const char* texts[] = {
      R"({"entry_rules": [
            {"condition": "a > 0.6 && current_drawdown < 0.05 && close > 0", "direction": 1},
            {"condition": "b < -0.7 || bars_held > 3.5", "signal": "my_Short"},
            {"condition": "win_rate >= 0.5 && a < -0.5 && total_trades > 2"}],
          "exit_rules": [
            {"condition": "position_pnl_pct > 1.5 || position_pnl < -0.01"},
            {"condition": "unrealized_pnl < -300 || missing_col > 1"},
            {"condition": "total_trades > 3 && a > 0.95 && bars_held >= 2"}],
          "stop_loss_pct": 0.02, "take_profit_pct": 0.03, "max_hold_bars": 7, "position_size": 0.7})",
      R"({"entry_rules": [{"condition": "a > 0 && realized_pnl >= total_pnl - unrealized_pnl", "signal": "x"},
                          {"condition": "b > 0.5", "direction": -1}],
          "exit_rules": [{"condition": "a < -0.5 || peak_price > entry_price * 1.03 || max_drawdown > 0.3"}]})",
  };
  for (const char* text : texts) {
    const auto bound = signals_for(text, bars, t);
    const auto by_name = signals_for(text, bars, t, GraphEvaluation::ByName);
    ASSERT_EQ(bound.size(), n);
    std::size_t entries = 0;
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(bound[i].direction, by_name[i].direction) << "bar " << i;
      ASSERT_EQ(bound[i].take_profit, by_name[i].take_profit) << "bar " << i;
      ASSERT_EQ(bound[i].stop_loss, by_name[i].stop_loss) << "bar " << i;
      entries += bound[i].stop_loss.has_value() ||
                 (i > 0 && bound[i].direction != bound[i - 1].direction && bound[i].direction != 0);
    }
    EXPECT_GT(entries, 50u) << text;  // the rules trade, so the comparison means something
  }
}

// A run reads the walk at one byte per bar, and a grid's points read rule results worked out once when no
// condition reads the portfolio or the position: both must be the run from the walk's full signals, whole
// result for whole result, whatever the timing, levels and odd directions.
TEST(GraphRun, DirectionRunsAndGridPointsAreTheSignalRun) {
  const auto [bars, t] = random_market(3000);
  const char* texts[] = {
      // Reads the portfolio and the position: each point evaluates its conditions.
      R"({"entry_rules": [{"condition": "a > 0.6 && current_drawdown < 0.05", "direction": 1},
                          {"condition": "b < -0.7 || total_trades > 40", "signal": "my_Short"}],
          "exit_rules": [{"condition": "position_pnl_pct > 1.5 || bars_held > 5"}],
          "stop_loss_pct": 0.02, "take_profit_pct": 0.03, "position_size": 0.7})",
      // Bars and columns only (a column named like a position figure is a column for the entries): tabulated.
      R"({"entry_rules": [{"condition": "a > 0.5 && close > 0", "direction": 1},
                          {"condition": "b < -0.8", "direction": 2},
                          {"condition": "b > 0.9 && bars_held > 1", "direction": 0},
                          {"condition": "a < -0.6", "signal": "go_short"}],
          "exit_rules": [{"condition": "b > 0.6 || high > low * 1.019"}],
          "take_profit_pct": 0.025, "max_hold_bars": 9})",
      R"({"entry_rules": [{"condition": "a > 0.2", "direction": 1}, {"condition": "a < -0.2", "direction": -1}],
          "exit_rules": []})",
  };
  const SignalExecutionTiming timings[] = {SignalExecutionTiming::CurrentClose, SignalExecutionTiming::NextOpen};
  const std::pair<std::optional<double>, std::optional<double>> levels[] = {
      {std::nullopt, std::nullopt}, {0.01, 0.015}, {0.04, std::nullopt}};
  for (const char* text : texts) {
    auto base = CompiledStrategy::from_json_string(text);
    ASSERT_TRUE(base.has_value()) << base.error();
    const GraphLevelGrid grid(bars, FeatureRowsView(t), *base);
    std::vector<std::int8_t> buffer;
    std::uint64_t trades = 0;
    for (const auto timing : timings) {
      for (const auto& [tp, sl] : levels) {
        CompiledStrategy point = *base;
        if (tp) point.config.take_profit_pct = tp;
        if (sl) point.config.stop_loss_pct = sl;
        auto fresh = [&] {
          BaseTradingEngine e(true, std::nullopt, 10'000, 0.001, 0.0005, 1.0);
          e.config.signal_execution_timing = timing;
          return e;
        };
        BaseTradingEngine by_signals = fresh();
        by_signals.config.order_size_fraction = point.config.position_size.value_or(1.0);
        const std::string expected =
            to_json(by_signals.run_with_bars_and_signals(bars, generate_graph_signals(bars, t, point, 10'000)));
        BaseTradingEngine by_directions = fresh();
        EXPECT_EQ(to_json(run_compiled_graph_strategy(by_directions, bars, FeatureRowsView(t), point)), expected)
            << text;
        BaseTradingEngine by_grid = fresh();
        const BacktestResult r = grid.run(by_grid, point, std::nullopt, buffer);
        EXPECT_EQ(to_json(r), expected) << text;
        trades += r.total_trades;
      }
    }
    EXPECT_GT(trades, 200u) << text;  // the strategy trades, so the comparison means something
  }
}

// Ten daily bars; entry long on sig > 0, short on sig < 0 (named by its signal), exit at a 3 % gain, at most
// three bars held. Costs: commission 0.001, no slippage; half the equity per entry.
TEST(GraphRun, GoldenSmallStrategy) {
  const std::vector<Bar> bars = {
      {1'700'000'000, 100, 101, 99, 100, 10},  {1'700'086'400, 100, 102, 99, 100, 10},
      {1'700'172'800, 101, 104, 100, 103, 10}, {1'700'259'200, 103, 105, 102, 104, 10},
      {1'700'345'600, 104, 106, 103, 105, 10}, {1'700'432'000, 105, 107, 104, 106, 10},
      {1'700'518'400, 106, 107, 103, 104, 10}, {1'700'604'800, 104, 105, 101, 102, 10},
      {1'700'691'200, 102, 103, 95, 96, 10},   {1'700'777'600, 96, 97, 95, 96, 10},
  };
  const auto t = table(10, {{"sig", {0, 1, 1, -1, -1, 0, -1, -1, 0, 0}}});
  const char* text = R"({"entry_rules": [{"condition": "sig > 0", "direction": 1},
                                         {"condition": "sig < 0", "signal": "short_flip"}],
                         "exit_rules": [{"condition": "position_pnl_pct > 3", "reason": "target"}],
                         "take_profit_pct": 0.1, "stop_loss_pct": 0.05, "max_hold_bars": 3,
                         "position_size": 0.5})";
  // Bar 3: the long's +4 % exits and the short signal reverses; bar 6: the holding limit closes the short and
  // the short signal of that bar waits; bar 7 re-enters; bar 8: +5.9 % exits.
  EXPECT_EQ(directions(signals_for(text, bars, t)), (std::vector<int>{0, 1, 1, -1, -1, -1, 0, -1, 0, 0}));

  BaseTradingEngine e(true, std::nullopt, 10'000, 0.001, 0.0, 1.0);
  const BacktestResult r = run_with_graph_strategy_rules(e, bars, t, text);
  ASSERT_EQ(r.trades.size(), 3u);
  // By hand: 0.5 * 10000 / 100 = 50 units long at 100, out at 104: 4 * 50 = 200 gross, fees 0.001 * (5000 +
  // 5200) = 10.2, so 189.8, which is 3.796 % of the 5000 entry notional.
  const TradeResult& first = r.trades[0];
  EXPECT_EQ(first.side, "long");
  EXPECT_EQ(first.entry_price, 100);
  EXPECT_EQ(first.exit_price, 104);
  EXPECT_EQ(first.quantity, 50);
  EXPECT_NEAR(first.commission_amount, 10.2, 1e-9);
  EXPECT_NEAR(first.pnl, 189.8, 1e-9);
  EXPECT_NEAR(first.returns, 3.796, 1e-9);
  EXPECT_EQ(first.take_profit, 110.00000000000001);
  EXPECT_EQ(first.stop_loss, 95);
  // The short: half of 10189.8 at 104, out at 104 after three bars: only the fees, 0.001 * 2 * 5094.9.
  EXPECT_EQ(r.trades[1].side, "short");
  EXPECT_NEAR(r.trades[1].quantity, 5094.9 / 104, 1e-9);
  EXPECT_NEAR(r.trades[1].pnl, -10.1898, 1e-9);

  const std::string json = to_json(r, JsonLayout::Pretty);
  const auto golden = testing::source_dir() / "tests/strategy/golden/graph_small_run.json";
  if (std::getenv("ZEPH_UPDATE_GOLDEN")) testing::write_text(golden, json);
  EXPECT_EQ(json, testing::slurp(golden));
}

}  // namespace
}  // namespace zeph
