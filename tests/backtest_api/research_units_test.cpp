// The pieces behind the grid, progress, signal and graph routes that are clearest checked in-process: the replay's
// accounting against hand computations, the sensitivity arithmetic, grid sizing, the stream's pacing with a
// hand-driven clock, and the graph views on a small trace.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "backtest_api/bar_replay.h"
#include "backtest_api/exit_grid.h"
#include "backtest_api/graph_views.h"
#include "backtest_api/live_signal.h"
#include "backtest_api/portfolio.h"
#include "backtest_api/progress_stream.h"
#include "server/envelope.h"
#include "server/state.h"
#include "strategy/graph_run.h"
#include "test_support.h"

namespace zeph {
namespace {

using nlohmann::json;

// The document must hold a valid strategy. EXPECT is used because ASSERT can't return from a
// function that yields a value; the error text is only built when the expectation fails.
CompiledStrategy compile(const std::string& doc) {
  auto s = CompiledStrategy::from_json_string(doc);
  EXPECT_TRUE(s) << s.error();
  return std::move(*s);
}

// Bars given as (close, high, low); open is the close.
std::vector<BarWithFeatures> bars_of(std::initializer_list<std::array<double, 3>> rows) {
  std::vector<BarWithFeatures> out;
  std::int64_t t = 1000;
  for (const auto& r : rows) {
    BarWithFeatures b;
    b.timestamp = t++;
    b.open = r[0];
    b.close = r[0];
    b.high = r[1];
    b.low = r[2];
    out.push_back(std::move(b));
  }
  return out;
}

// The entry condition is true on all four bars, yet one event is expected: a rule that fires while
// its side is already held does nothing.
TEST(Replay, EntryOnEveryBarOpensOnceAndHolds) {
  auto s = compile(R"({"entry_rules":[{"condition":"close > 0","signal":"go","direction":1}],"exit_rules":[]})");
  auto bars = bars_of({{100, 100, 100}, {101, 101, 101}, {102, 102, 102}, {103, 103, 103}});
  json r = replay_bars(s, bars, 10000);
  ASSERT_EQ(r["events"].size(), 1u);
  // Comparing the whole object also pins the set of keys, so an extra or missing field in an entry
  // event fails here.
  EXPECT_EQ(r["events"][0], json::parse(R"({"action":"enter_long","bar_index":0,"price":100.0,"signal":"go",
                                           "timestamp":1000})"));
  // The entry bar counts as 0 bars held, so a position opened on bar 0 has 3 after bar 3.
  EXPECT_EQ(r["final_position"]["bars_held"], 3);
  EXPECT_EQ(r["final_position"]["peak_price"], 103.0);
  // 100 units bought at 100, marked at 103.
  EXPECT_DOUBLE_EQ(r["final_balance"].get<double>(), 10300.0);
  // A position still open on the last bar is marked to market but not closed, so it adds no trade.
  EXPECT_EQ(r["trades_closed"], 0);
  // Limits the strategy doesn't give are reported as null, and the position size falls back to
  // 1.0, the whole balance.
  EXPECT_EQ(r["risk"], json::parse(R"({"max_hold_bars":null,"position_size":1.0,"stop_loss_pct":null,
                                      "take_profit_pct":null})"));
}

// Only bar 0 enters, since 95 is not above 95. The balance runs 10000, 10500, 11000; if a short
// were marked with the wrong sign it would fall instead, and the drawdown rule would close the
// trade.
TEST(Replay, ShortGainRaisesTheBalanceWhileOpen) {
  auto s = compile(R"({"entry_rules":[{"condition":"close > 95","signal":"s","direction":-1}],"exit_rules":[
                       {"condition":"current_drawdown > 0"}]})");
  // Short 100 at 100; the fall to 90 is a gain of 1000, so the balance rises and no drawdown exit fires.
  auto bars = bars_of({{100, 100, 100}, {95, 95, 95}, {90, 90, 90}});
  json r = replay_bars(s, bars, 10000);
  EXPECT_DOUBLE_EQ(r["final_balance"].get<double>(), 11000.0);
  EXPECT_EQ(r["trades_closed"], 0);
  EXPECT_EQ(r["final_position"]["direction"], -1);
  // For a short the peak is the most favourable price, so it is the lowest one seen, not the
  // highest.
  EXPECT_EQ(r["final_position"]["peak_price"], 90.0);
}

// The entry rule needs a close of exactly 100, so the position can't reopen at 97 and the exit
// stays the last event.
TEST(Replay, StopBooksAtTheCloseAndReportsTheLevel) {
  auto s = compile(R"({"entry_rules":[{"condition":"close == 100","signal":"l","direction":1}],
                       "exit_rules":[],"stop_loss_pct":0.05,"position_size":0.5})");
  // Half of 10000 at 100 is 50 units; the stop at 95 is touched by the low, the close is 97: -150 booked.
  auto bars = bars_of({{100, 100, 100}, {97, 99, 94}});
  json r = replay_bars(s, bars, 10000);
  ASSERT_EQ(r["events"].size(), 2u);
  const json& ex = r["events"][1];
  EXPECT_EQ(ex["action"], "exit");
  EXPECT_EQ(ex["reason"], "stop_loss");
  // The reported price is the stop level, 100 * (1 - 0.05) = 95, while the booked result uses the
  // close: (97 - 100) * 50 = -150. Booking at the level would have given -250, so the two fields
  // must not be derived from each other.
  EXPECT_DOUBLE_EQ(ex["price"].get<double>(), 95.0);
  EXPECT_DOUBLE_EQ(ex["pnl"].get<double>(), -150.0);
  EXPECT_DOUBLE_EQ(r["final_balance"].get<double>(), 9850.0);
  EXPECT_TRUE(r["final_position"].is_null());
  EXPECT_EQ(r["trades_closed"], 1);
}

TEST(Replay, ExitThenOppositeEntryOnOneBarButNotTheSameSide) {
  // Long on bar 0; bar 1's rule exit and both entries fire: the long side is refused on its exit bar, the short
  // side opens at once.
  auto bars = bars_of({{100, 100, 100}, {110, 110, 110}});
  // Both runs share bars and exit rule; only the direction of the second entry rule changes. That
  // isolates the refusal to re-enter the side that was just closed.
  for (int dir : {1, -1}) {
    auto s = compile(R"({"entry_rules":[{"condition":"close == 100","signal":"first","direction":1},
                                        {"condition":"close > 100","signal":"again","direction":)" +
                     std::to_string(dir) + R"(}],"exit_rules":[{"condition":"close > 100"}]})");
    json r = replay_bars(s, bars, 10000);
    SCOPED_TRACE(dir);
    ASSERT_GE(r["events"].size(), 2u);
    EXPECT_EQ(r["events"][1]["action"], "exit");
    EXPECT_EQ(r["events"][1]["reason"], "strategy_exit");
    // 100 units bought at 100 and closed at 110. The exit comes before any entry of the same bar,
    // so it stands at index 1 in both runs.
    EXPECT_DOUBLE_EQ(r["events"][1]["pnl"].get<double>(), 1000.0);
    if (dir == 1) {
      EXPECT_EQ(r["events"].size(), 2u);
      EXPECT_TRUE(r["final_position"].is_null());
    } else {
      ASSERT_EQ(r["events"].size(), 3u);
      // The opposite side may open on the exit bar itself, so both events carry bar index 1.
      EXPECT_EQ(r["events"][2]["action"], "enter_short");
      EXPECT_EQ(r["events"][2]["bar_index"], 1);
    }
  }
}

TEST(Replay, EmptyListAndBreakEvenTrade) {
  // With no closed trade win_rate reads 0, so the exit rule can fire on the first trade.
  auto s = compile(R"({"entry_rules":[{"condition":"close == 100","direction":1}],
                       "exit_rules":[{"condition":"close == 100 && win_rate == 0"}]})");
  // With no bars there is nothing to mark, so the starting balance comes back unchanged.
  json empty = replay_bars(s, {}, 5000);
  EXPECT_EQ(empty["bars_evaluated"], 0);
  EXPECT_EQ(empty["final_balance"], 5000.0);
  EXPECT_TRUE(empty["events"].empty());
  // A trade closed at its entry price counts as a win: afterwards win_rate is 1, so the exit rule stops firing.
  auto bars = bars_of({{100, 100, 100}, {100, 100, 100}, {100, 100, 100}, {100, 100, 100}});
  // Bar 0 enters, bar 1 exits with a result of 0, and bar 1 can't re-enter the same side. Bar 2
  // enters again, and bar 3 holds because win_rate is now 1. Hence one closed trade and an open
  // position at the end.
  json r = replay_bars(s, bars, 10000);
  ASSERT_GE(r["events"].size(), 2u);
  EXPECT_EQ(r["events"][1]["pnl"], 0.0);
  EXPECT_EQ(r["trades_closed"], 1);
  EXPECT_FALSE(r["final_position"].is_null());
}

// 300 real bars of the S&P 500 feature file; the golden was computed apart from this code base, step by step from
// the CSV cells (entries, stop / target levels, holding limit, signed marks), and its trades spot-checked by hand.
TEST(Replay, GoldenOverRealBars) {
  std::ifstream csv(testing::source_dir() / "examples/sp500_features.csv");
  std::string line;
  // The first line holds the column names and must be dropped, or std::stod would throw on it.
  std::getline(csv, line);
  std::vector<BarWithFeatures> bars;
  // Data rows 0 to 199 are read and skipped, and 200 to 499 are kept, which makes the 300 bars.
  // The golden's bar indexes count from row 200, so moving this window invalidates it.
  for (int row = 0; std::getline(csv, line) && row < 500; ++row) {
    if (row < 200) continue;
    std::vector<double> v;
    std::stringstream ss(line);
    // Cells are taken by position, so the column order of the file matters: timestamp, open, high,
    // low, close, volume, then the three features.
    for (std::string cell; std::getline(ss, cell, ',');) v.push_back(std::stod(cell));
    BarWithFeatures b;
    b.timestamp = static_cast<std::int64_t>(v[0]);
    b.open = v[1], b.high = v[2], b.low = v[3], b.close = v[4], b.volume = v[5];
    b.features = {{"sma_20", v[6]}, {"sma_50", v[7]}, {"rsi_14", v[8]}};
    bars.push_back(std::move(b));
  }
  // A file that can't be opened gives no rows rather than an error, so this check is what reports
  // a missing or shortened file.
  ASSERT_EQ(bars.size(), 300u);
  auto s = compile(R"({"entry_rules":[{"condition":"rsi_14 < 35","signal":"oversold","direction":1},
                                      {"condition":"sma_20 < sma_50 && rsi_14 > 65","signal":"bounce","direction":-1}],
                       "exit_rules":[{"condition":"rsi_14 > 60 && sma_20 > sma_50","reason":"overbought"}],
                       "stop_loss_pct":0.03,"take_profit_pct":0.06,"max_hold_bars":15,"position_size":0.5})");
  const json got = replay_bars(s, bars, 10000);
  const json want =
      json::parse(testing::slurp(testing::source_dir() / "tests/backtest_api/golden/replay_sp500_300.json"));
  // The sizes must match before the loop, because indexing a const json array past its end is
  // undefined.
  ASSERT_EQ(got["events"].size(), want["events"].size());
  for (std::size_t i = 0; i < want["events"].size(); ++i) {
    const json &g = got["events"][i], &w = want["events"][i];
    // Prints the wanted event with any mismatch below, so a failure shows which trade diverged.
    SCOPED_TRACE(w.dump());
    EXPECT_EQ(g["action"], w["action"]);
    EXPECT_EQ(g["bar_index"], w["bar_index"]);
    EXPECT_EQ(g["timestamp"], w["timestamp"]);
    EXPECT_DOUBLE_EQ(g["price"].get<double>(), w["price"].get<double>());
    // Only exits carry a pnl in the golden, so its presence tells the two event shapes apart:
    // exits have a reason, entries a signal.
    if (w.contains("pnl")) {
      EXPECT_EQ(g["reason"], w["reason"]);
      // Results depend on a balance carried through earlier trades, so rounding can build up, and
      // a small absolute tolerance replaces the near-exact comparison used for prices.
      EXPECT_NEAR(g["pnl"].get<double>(), w["pnl"].get<double>(), 1e-9);
    } else {
      EXPECT_EQ(g["signal"], w["signal"]);
    }
  }
  EXPECT_NEAR(got["final_balance"].get<double>(), want["final_balance"].get<double>(), 1e-9);
  EXPECT_EQ(got["trades_closed"], want["trades_closed"]);
  EXPECT_EQ(got["final_position"].is_null(), want["final_position"].is_null());
  EXPECT_EQ(got["risk"], want["risk"]);
}

// The live replay and the backtest's signals come from one walk: on the same bars and cells they hold the same
// side after every bar. The fixture's NaN close leaves the balance unknown; the entry after it then holds nothing
// (the live replay once sized it NaN and held on where the backtest left), so its exit books 0.
TEST(Replay, HoldsTheSideTheBacktestHoldsOnEveryBar) {
  // One input for both engines: the closes, named feature columns with one value per close, and
  // the strategy text. Each column must be as long as closes.
  struct Case {
    std::vector<double> closes;
    std::vector<std::pair<std::string, std::vector<double>>> cells;
    std::string text;
  };
  // A fixed seed and a hand-written generator give the same series on each platform, which the
  // standard library's distributions don't promise.
  std::uint64_t state = 11;
  auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // Dropping the low 11 bits leaves 53, which a double holds exactly; scaling by 2^-53 gives a
    // value in [0, 1).
    return static_cast<double>(state >> 11) * 0x1.0p-53;
  };
  Case market{{}, {{"a", {}}, {"b", {}}}, R"({"entry_rules": [{"condition": "a > 0.5", "direction": 1},
      {"condition": "b < -0.6", "signal": "go_short"}], "exit_rules": [{"condition": "a < -0.4 || current_drawdown > 0.02"}],
      "stop_loss_pct": 0.02, "take_profit_pct": 0.03, "max_hold_bars": 6, "position_size": 0.7})"};
  double price = 100;
  for (int i = 0; i < 600; ++i) {
    // Each close moves by at most 2% from the one before. The order of the three draws in this
    // loop is part of the fixture: swapping them changes the whole series.
    market.closes.push_back(price *= 1 + (next() - 0.5) * 0.04);
    market.cells[0].second.push_back(next() * 2 - 1);
    market.cells[1].second.push_back(next() * 2 - 1);
  }
  // Bar 0 enters on sig, bar 1 exits on x at the NaN close, bar 2 enters again on sig, and bar 3
  // exits because the empty position shows no gain after one bar. That makes four events.
  const Case unknown_balance{{100, std::numeric_limits<double>::quiet_NaN(), 100, 100, 100},
                             {{"sig", {1, 0, 1, 0, 0}}, {"x", {0, 1, 0, 0, 0}}},
                             R"({"entry_rules": [{"condition": "sig > 0", "direction": 1}], "exit_rules": [
                                 {"condition": "x > 0"}, {"condition": "unrealized_pnl == 0 && bars_held == 1"}]})"};
  for (const Case& c : {market, unknown_balance}) {
    const std::size_t n = c.closes.size();
    std::vector<Bar> bars;
    std::vector<BarWithFeatures> live(n);
    FeatureTable table(n);
    for (const auto& [name, values] : c.cells) {
      const std::size_t col = table.add_column(name);
      for (std::size_t i = 0; i < n; ++i) {
        table.set(col, i, values[i]);
        // The same value goes into the table and into the bar's own feature map under the same
        // name, so any difference in the outcome comes from the engines and not from the data.
        live[i].features[name] = values[i];
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      const double close = c.closes[i];
      // Odd bars reach 1.5% above the close, and bars not divisible by 3 reach 1.5% below it.
      // Highs and lows that differ from the close let stops and targets be touched inside a bar.
      const double high = i % 2 ? close * 1.015 : close, low = i % 3 ? close * 0.985 : close;
      bars.push_back({static_cast<std::int64_t>(1000 + i), close, high, low, close, 1});
      live[i].timestamp = bars[i].timestamp;
      live[i].open = close, live[i].high = high, live[i].low = low, live[i].close = close, live[i].volume = 1;
    }
    const CompiledStrategy s = compile(c.text);
    const std::vector<BarSignal> signals = generate_graph_signals(bars, table, s, 10000);
    const json r = replay_bars(s, live, 10000);
    // Rebuilds the side held after each bar from the event list, starting flat.
    std::vector<int> held(n, 0);
    std::size_t events = 0;
    for (const json& ev : r["events"]) {
      const std::size_t i = ev["bar_index"];
      const int side = ev["action"] == "exit" ? 0 : ev["action"] == "enter_long" ? 1 : -1;
      // Each event overwrites all bars from its own onward, so later events win. When an exit and
      // an opposite entry share a bar, the entry comes second and its side is the one that stays.
      for (std::size_t k = i; k < n; ++k) held[k] = side;
      ++events;
    }
    // Stops at the first bar that differs, since later differences would mostly follow from it.
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(held[i], signals[i].direction) << "bar " << i << " of " << n;
    // Only the NaN fixture has five bars, so the length picks which extra checks apply.
    if (n == 5) {
      ASSERT_EQ(events, 4u);
      EXPECT_TRUE(std::isnan(r["events"][1]["pnl"].get<double>()));  // closed at the NaN close
      EXPECT_EQ(r["events"][3]["bar_index"], 3);
      EXPECT_EQ(r["events"][3]["pnl"], 0.0);
    } else {
      EXPECT_GT(events, 60u);  // the rules trade, so the comparison means something
    }
  }
}

// Sets only the parameters and the Sharpe ratio; the sensitivity figures expected below are worked
// out from these two alone.
OptimizationResult point(std::map<std::string, double> params, double sharpe) {
  OptimizationResult r;
  r.parameters = MetricMap(params.begin(), params.end());
  r.sharpe_ratio = sharpe;
  return r;
}

TEST(Sensitivity, HandComputedGroupsAndShares) {
  // tp 0 (absent), 0.01, 0.02 against sl 0.01, 0.02: sharpe = tp*100 + sl*1000.
  std::vector<OptimizationResult> rs;
  // The loop order yields the sharpes 10, 20, 11, 21, 12, 22. They sum to 96, and 96 / 6 = 16.
  for (double tp : {0.0, 0.01, 0.02})
    for (double sl : {0.01, 0.02}) {
      std::map<std::string, double> p{{"stop_loss_pct", sl}};
      // A zero take-profit is stored as a missing key, so those two runs count towards the overall
      // mean but form no take-profit group.
      if (tp > 0) p["take_profit_pct"] = tp;
      rs.push_back(point(p, tp * 100 + sl * 1000));
    }
  SensitivityAnswer a = analyze_sensitivity(rs);
  // sharpes: 10,20, 11,21, 12,22 -> mean 16.
  EXPECT_DOUBLE_EQ(a.base_performance, 16.0);
  EXPECT_EQ(a.iterations, 6u);
  // tp groups (0 left out): 0.01 -> 16, 0.02 -> 17: |0| + |1| over 2 = 0.5.
  EXPECT_DOUBLE_EQ(a.performance_variance.at("take_profit_pct"), 0.5);
  // sl groups: 0.01 -> 11, 0.02 -> 21: 5.
  EXPECT_DOUBLE_EQ(a.performance_variance.at("stop_loss_pct"), 5.0);
  // Scores are percentage shares of the summed figures, 0.5 + 5.0 = 5.5, so they come to about 9.1
  // and 90.9 and add up to 100.
  EXPECT_DOUBLE_EQ(a.importance_scores.at("take_profit_pct"), 0.5 / 5.5 * 100);
  EXPECT_DOUBLE_EQ(a.importance_scores.at("stop_loss_pct"), 5.0 / 5.5 * 100);

  // A single run without parameters still gives a base figure but has no groups to compare, so
  // both maps stay empty.
  SensitivityAnswer one = analyze_sensitivity(std::vector{point({}, 1.25)});
  EXPECT_EQ(one.base_performance, 1.25);
  EXPECT_TRUE(one.importance_scores.empty());
  EXPECT_TRUE(one.performance_variance.empty());
}

// The fourth argument is the cap on the product of the axis sizes. It is inclusive: 3 * 3 = 9
// points pass a cap of 9 and are refused at 8.
TEST(GridPlan, CapCountsPointsWithoutExpandingRunawayRanges) {
  ParamSpec three;
  three.start = 0.01, three.end = 0.03, three.step = 0.01;
  ParamSpec runaway;
  // About 1e21 values per axis, more than a 64-bit counter can hold, so the cap has to be decided
  // without building the list or letting the count wrap.
  runaway.start = 0.0, runaway.end = 1e12, runaway.step = 1e-9;
  auto plan = plan_grid(three, three, std::nullopt, 9);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->points, 9u);
  // An axis that isn't given becomes the single value 0.0, which multiplies the point count by one
  // instead of wiping it out.
  EXPECT_EQ(plan->ts, std::vector<double>{0.0});
  EXPECT_FALSE(plan_grid(three, three, std::nullopt, 8));
  EXPECT_FALSE(plan_grid(runaway, runaway, runaway, kDefaultGridCap));
  ParamSpec backwards;
  backwards.start = 0.05, backwards.end = 0.01, backwards.step = 0.01;
  // A range whose start lies past its end has no values. That is a valid plan of zero points, not
  // an error.
  EXPECT_EQ(plan_grid(backwards, three, three, 10)->points, 0u);
}

TEST(GridCap, EnvironmentValue) {
  // A null value stands for an unset variable; an empty want means the setting must be refused.
  struct Case {
    const char* value;
    std::optional<std::uint64_t> want;
  };
  // Unset gives the default. Zero, a sign, trailing letters, an empty string and a number above
  // the 64-bit range of about 1.8e19 are errors rather than a silent fallback. The variable is
  // changed between calls, so the function must read it afresh each time.
  for (const Case& c :
       {Case{nullptr, kDefaultGridCap}, Case{"250", 250}, Case{"0", std::nullopt}, Case{"-3", std::nullopt},
        Case{"12x", std::nullopt}, Case{"", std::nullopt}, Case{"99999999999999999999", std::nullopt}}) {
    if (c.value)
      ::setenv("MERVO_MAX_GRID_POINTS", c.value, 1);
    else
      ::unsetenv("MERVO_MAX_GRID_POINTS");
    auto got = max_grid_points_from_env();
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.want) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      // The message must name the variable, so whoever set it can tell which setting was refused.
      EXPECT_NE(got.error().find("MERVO_MAX_GRID_POINTS"), std::string::npos);
    }
  }
  ::unsetenv("MERVO_MAX_GRID_POINTS");
}

TEST(ProgressStream, EventTextAndPacingOnAnInjectedClock) {
  // With a total of 0 the percentage is 0.0, which avoids a division by zero; the third case shows
  // this holds even when progress is already above 0.
  EXPECT_EQ(optimize_progress_event(0, 0), R"({"percentage":0.0,"progress":0,"total":0})");
  EXPECT_EQ(optimize_progress_event(50, 200), R"({"percentage":25.0,"progress":50,"total":200})");
  EXPECT_EQ(optimize_progress_event(7, 0), R"({"percentage":0.0,"progress":7,"total":0})");

  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  int made = 0;
  // The clock lambda captures now by reference, so time moves only when the test adds to it. The
  // maker counts its calls, which shows when an event text was really produced.
  ProgressEventSource src([&] { return std::to_string(++made); }, std::chrono::milliseconds(100), [&] { return now; });
  std::string out;
  auto p = src.poll(out, {});
  // The first poll answers at once; the interval only applies between events.
  EXPECT_EQ(p.kind, EventPoll::Kind::Ready);
  EXPECT_EQ(out, "data: 1\n\n");
  now += std::chrono::milliseconds(40);
  p = src.poll(out, {});
  EXPECT_EQ(p.kind, EventPoll::Kind::Later);
  // 40 of the 100 ms have passed, so the source asks to be polled again in the remaining 60.
  EXPECT_EQ(p.delay, std::chrono::milliseconds(60));
  now += std::chrono::milliseconds(60);
  p = src.poll(out, {});
  EXPECT_EQ(p.kind, EventPoll::Kind::Ready);
  // The early poll in the middle must not call the maker, so three polls make two events.
  EXPECT_EQ(made, 2);
}

// Calls the graph handlers directly against a fresh state, without a server or router between
// them.
class GraphViews : public ::testing::Test {
 protected:
  void SetUp() override { state_ = AppStateCli::new_with_api_key(std::nullopt, dir_.path()); }
  HttpResponse get(Reply (*fn)(HttpRequest&, AppStateCli&), std::string entry = {}) {
    HttpRequest req;
    req.method = "GET";
    // Fills in by hand the path parameter that the trade path handler reads; the other handlers
    // are called without it.
    if (!entry.empty()) req.path_params.emplace_back("entry_id", entry);
    return resolve_reply(fn(req, *state_));
  }
  // Declared before state_ so that it is destroyed after it: the fixture lets go of the state
  // before the directory is removed.
  testing::TempDir dir_;
  std::shared_ptr<AppStateCli> state_;
};

TEST_F(GraphViews, EmptySlotAnswers404SayingNoRunRecordsATrace) {
  for (auto fn : {graph_overview_handler_cli, graph_trades_handler_cli}) {
    auto r = get(fn);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(json::parse(r.body)["message"], kNoGraphTrace);
  }
  EXPECT_EQ(get(graph_trade_path_handler_cli, "e1").status, 404);
}

// One trace serves all three views. Its edges form a chain x1 - e1 - a - b - c - d - s1 with mixed
// directions, so the walk has to follow edges both ways to get past a.
TEST_F(GraphViews, ChainNeighbourhoodAndPairing) {
  namespace g = graph;
  auto extras = std::make_shared<GraphDashboardExtras>();
  g::GraphExecutionTrace& t = extras->trace;
  t.nodes.push_back(g::Node{g::EntryNode{"e1", 10, 100.0, 1.0, 1, {}}});
  t.nodes.push_back(g::Node{g::ExitNode{"x1", 20, 110.0, 10.0, ExitReason::StrategyExit, "e1"}});
  for (const char* id : {"a", "b", "c", "d"}) t.nodes.push_back(g::Node{g::FeatureNode{id, id, 1.0, 0}});
  t.nodes.push_back(g::Node{g::SignalNode{"s1", "sig", 1.0, 0, {}}});
  t.nodes.push_back(
      g::Node{g::ExitNode{"x2", 30, 90.0, -5.0, ExitReason::StopLoss, "s1"}});  // names a signal: no trade
  // Names an entry id that no node has, so this exit forms no trade either.
  t.nodes.push_back(g::Node{g::ExitNode{"x3", 30, 90.0, -5.0, ExitReason::StopLoss, "nowhere"}});
  t.edges = {{"e1", "a", {}, {}}, {"b", "a", {}, {}},   {"b", "c", {}, {}},
             {"c", "d", {}, {}},  {"x1", "e1", {}, {}}, {"d", "s1", {}, {}}};
  t.metadata["strategy"] = "chain";
  {
    // The inner block releases the lock before the handlers run, since they read the same slot.
    std::lock_guard lock(state_->graph_extras.mu);
    state_->graph_extras.value = extras;
  }

  json ov = json::parse(get(graph_overview_handler_cli).body)["data"];
  // Node counts include all three exits, but only x1 names a real entry node, so there is one
  // trade.
  EXPECT_EQ(ov["trade_count"], 1);
  EXPECT_EQ(ov["edge_count"], 6);
  EXPECT_EQ(ov["node_counts"], json::parse(R"({"Entry":1,"Exit":3,"Feature":4,"Signal":1})"));
  EXPECT_EQ(ov["metadata"]["strategy"], "chain");

  json trades = json::parse(get(graph_trades_handler_cli).body)["data"];
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0]["exit_id"], "x1");
  EXPECT_EQ(trades[0]["pnl"], 10.0);

  json path = json::parse(get(graph_trade_path_handler_cli, "e1").body)["data"];
  std::vector<std::string> ids;
  for (const auto& n : path["nodes"]) ids.push_back(n["id"]);
  // From e1, a is one step away, b two and c three; d would be the fourth and is left out. The
  // exit x1 belongs to the set as well.
  EXPECT_EQ(ids, (std::vector<std::string>{"e1", "x1", "a", "b", "c"}));
  // An edge is kept only if both of its ends are in the node set.
  EXPECT_EQ(path["edges"].size(), 4u);  // e1-a, b-a, b-c, x1-e1; c-d leaves the set
  EXPECT_EQ(path["summary"], json::parse(R"({"direction":1,"entry_id":"e1","exit_id":"x1","pnl":10.0})"));

  // Both ids exist in the trace but aren't entry nodes. s1 is refused even though x2 names it as
  // its entry.
  EXPECT_EQ(get(graph_trade_path_handler_cli, "s1").status, 404);
  EXPECT_EQ(get(graph_trade_path_handler_cli, "a").status, 404);
}

// Fills the state with three pinned RL reports that differ only in id and model payload, then
// calls the signal handler directly with optional hooks.
class SignalSources : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = AppStateCli::new_with_api_key(std::nullopt, dir_.path());
    auto add = [&](std::string id, std::optional<std::uint64_t> outputs) {
      Report r;
      r.id = std::move(id);
      r.name = "policy";
      r.pinned = true;
      r.kind = "rl";
      // Without an output count the report gets no model payload at all, which is the case the
      // bare report stands for.
      if (outputs) {
        r.rl_model.emplace();
        r.rl_model->n_out = *outputs;
      }
      state_->reports.value.push_back(std::move(r));
    };
    add("rl3", 3);
    add("rl5", 5);
    add("bare", std::nullopt);
  }
  // Hooks are empty by default, so a call without them shows what the handler answers when nothing
  // is plugged in.
  HttpResponse call(const json& body, const SignalHooks& hooks = {}) {
    HttpRequest req;
    req.method = "POST";
    req.headers.add("Content-Type", "application/json");
    req.body = body.dump();
    return signal_handler_cli(req, *state_, hooks);
  }
  static std::string message(const HttpResponse& r) { return json::parse(r.body)["message"]; }
  testing::TempDir dir_;
  std::shared_ptr<AppStateCli> state_;
};

TEST_F(SignalSources, UnfilledHooksAndRlReportChecks) {
  const json bar = {{"close", 1.0}};
  // This report passes the model checks, so the missing hook is what stops it.
  EXPECT_EQ(message(call({{"report_id", "rl3"}, {"bar", bar}})), kRlSignalUnavailable);
  EXPECT_EQ(message(call({{"pattern_id", "p1"}, {"bar", bar}})), kPatternSignalUnavailable);
  // The hook is missing here too, yet the message is about the model: the report is checked before
  // the hook is looked at.
  EXPECT_EQ(message(call({{"report_id", "rl5"}, {"bar", bar}})),
            "Report 'rl5' is a multi-asset RL model; use POST /api/rl/predict-multi.");
  EXPECT_EQ(message(call({{"report_id", "bare"}, {"bar", bar}})),
            "Report 'bare' is kind=rl but has no rl_model payload — re-train and pin a fresh RL report.");
}

TEST_F(SignalSources, FilledHooksAnswer) {
  SignalHooks hooks;
  // The RL hook returns the finished response, and the handler passes it on. The report id in the
  // text shows which report reached the hook.
  hooks.rl = [](const SignalRequestCli&, const RlSignalStrategy& rl, AppStateCli&) {
    return error_envelope(200, "rl:" + rl.report_id);
  };
  // The pattern hook returns only rules, a bar and a description; the handler then evaluates the
  // rules on that bar itself.
  hooks.pattern = [](const SignalRequestCli& req,
                     AppStateCli&) -> std::expected<PatternSignalPreparation, SignalFailure> {
    PatternSignalPreparation p;
    p.rules = {
        "pattern:" + *req.pattern_id, "hammer", std::nullopt,
        json::parse(
            R"({"entry_rules":[{"condition":"similarity > 0.9","signal":"hammer","direction":1}],"exit_rules":[]})")};
    p.bar.close = 50;
    p.bar.timestamp = 7;
    // The request's own bar has no similarity value, so the rule above can only fire on the bar
    // prepared here.
    p.bar.features["similarity"] = 0.95;
    p.pattern = {{"id", *req.pattern_id}};
    return p;
  };
  EXPECT_EQ(message(call({{"report_id", "rl3"}, {"bar", {{"close", 1.0}}}}, hooks)), "rl:rl3");
  HttpResponse r = call({{"pattern_id", "p1"}, {"bars", {{{"close", 1.0}}}}}, hooks);
  ASSERT_EQ(r.status, 200) << r.body;
  json data = json::parse(r.body)["data"];
  EXPECT_EQ(data["action"], "enter_long");
  EXPECT_EQ(data["strategy_source"], "pattern:p1");
  // The timestamp is the hook's, not one from the request's bars, which confirms which bar was
  // evaluated.
  EXPECT_EQ(data["timestamp"], 7);
  EXPECT_EQ(data["pattern"], json({{"id", "p1"}}));
}

// The matrix is the pairwise coefficient to the bit (flat, NaN, single-point and shorter series among them), and
// the streamed answer is the text the generic writer gives the same values as a tree.
TEST(Portfolio, MatrixAndAnswerTextAreThePairwiseAndGenericOnes) {
  const double nan = std::nan("");
  // The last series is nearly the first one negated, but 0.0111 against -0.011 keeps the pair from
  // being an exact mirror.
  std::vector<std::vector<double>> same = {{0.01, -0.02, 0.03, 0.005, -0.011},
                                           {0.02, -0.01, 0.01, 0.004, -0.02},
                                           {0.0, 0.0, 0.0, 0.0, 0.0},
                                           {0.1, nan, 0.2, 0.0, 0.1},
                                           {-0.01, 0.02, -0.03, -0.005, 0.0111}};
  // Cuts one series to three points and adds one with a single point, so pairs of unequal length
  // are covered as well.
  std::vector<std::vector<double>> ragged = same;
  ragged[1].resize(3);
  ragged.push_back({0.5});
  for (const auto& series : {same, ragged}) {
    const std::size_t n = series.size();
    const auto m = correlation_matrix(series);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->size(), n * n);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) {
        const double want = return_correlation(series[i], series[j]);
        // Compares bytes because NaN never equals itself and 0.0 equals -0.0; EXPECT_EQ on the
        // values would fail on the first and miss the second. The matrix is stored row by row, so
        // entry (i, j) sits at i * n + j.
        EXPECT_EQ(std::memcmp(&(*m)[i * n + j], &want, sizeof want), 0) << i << "," << j;
      }
  }
  // The flag is set before the call, so the computation must give up and return no matrix.
  std::atomic<bool> cancel{true};
  EXPECT_FALSE(correlation_matrix(same, &cancel));

  auto answer = std::make_shared<PortfolioAnswer>();
  // The values are chosen for what a hand-written serializer can get wrong: a quote inside a name,
  // an empty name, an unset ratio, NaN and negative zero.
  answer->members = {{"a\"b", -0.25, std::nullopt, 0.5, 3, 0.75}, {"", nan, 1.5, -0.0, 0, 0.25}};
  answer->correlation = {1.0, -0.123, -0.123, 0.0};
  answer->bars = 300;
  answer->final_equity = 123456.78;
  answer->initial_capital = 100000.0;
  answer->max_drawdown = -0.1;
  answer->sharpe_ratio = std::numeric_limits<double>::infinity();
  answer->total_return = 1e-7;
  // The same answer built by hand. NaN, infinity and the unset ratio all appear as null, and json
  // objects sort their keys, so the streamed text must write its keys in alphabetical order to
  // match.
  json tree;
  tree["correlation"] = {{"labels", {"a\"b", ""}}, {"matrix", {{1.0, -0.123}, {-0.123, 0.0}}}};
  tree["portfolio"] = {{"bars", 300u},        {"final_equity", 123456.78}, {"initial_capital", 100000.0},
                       {"max_drawdown", -0.1}, {"sharpe_ratio", nullptr},   {"total_return", 1e-7}};
  tree["strategies"] = {
      {{"max_drawdown", -0.25}, {"name", "a\"b"}, {"sharpe_ratio", nullptr}, {"total_return", 0.5}, {"trades", 3u},
       {"weight", 0.75}},
      {{"max_drawdown", nullptr}, {"name", ""}, {"sharpe_ratio", 1.5}, {"total_return", -0.0}, {"trades", 0u},
       {"weight", 0.25}}};
  // The weights appear twice in the answer: once inside each strategy and once here as a plain
  // list in the same order.
  tree["weights"] = {0.75, 0.25};
  EXPECT_EQ(portfolio_answer_steps(answer).render(), to_json(tree));
}

}  // namespace
}  // namespace zeph
