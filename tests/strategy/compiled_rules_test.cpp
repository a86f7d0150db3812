// Compiled simple rules: compilation of both forms, per-bar signals with the position variables and the
// absent-versus-NaN rules, the text entry point, and the run driver's failure summaries and warnings.
#include "strategy/compiled_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "base/json_writer.h"

namespace zeph {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Bars with the given closes; open = close - 1 on odd indices and close + 1 on even ones, high/low one either side.
std::vector<Bar> bars_from_closes(const std::vector<double>& closes) {
  std::vector<Bar> bars;
  for (std::size_t i = 0; i < closes.size(); ++i) {
    const double c = closes[i];
    const double o = i % 2 ? c - 1 : c + 1;
    bars.push_back(
        {static_cast<std::int64_t>(1'700'000'000 + 3600 * i), o, std::max(o, c) + 1, std::min(o, c) - 1, c, 10});
  }
  return bars;
}

std::vector<Bar> flat_bars(std::size_t n, double price = 100) {
  return bars_from_closes(std::vector<double>(n, price));
}

std::vector<int> directions(const std::vector<BarSignal>& s) {
  std::vector<int> d;
  for (const auto& x : s) d.push_back(x.direction);
  return d;
}

CompiledRules simple(std::optional<std::string> el, std::optional<std::string> xl = std::nullopt,
                     std::optional<std::string> es = std::nullopt, std::optional<std::string> xs = std::nullopt) {
  JsonRules r;
  r.entry_long = std::move(el);
  r.exit_long = std::move(xl);
  r.entry_short = std::move(es);
  r.exit_short = std::move(xs);
  auto c = CompiledRules::from_simple(r);
  EXPECT_TRUE(c) << c.error();
  return std::move(*c);
}

std::vector<int> run_rules(const std::vector<Bar>& bars, const FeatureTable& t, const CompiledRules& rules) {
  return directions(generate_signals_from_rules(bars, t, rules, {}));
}

// A table with one column per name, filled with the given cells (NaN in the list means "absent" when
// `nan_is_absent`, else a present NaN).
FeatureTable table_with(std::size_t rows, const std::vector<std::pair<std::string, std::vector<double>>>& cols,
                        bool nan_is_absent = true) {
  FeatureTable t(rows);
  for (const auto& [name, cells] : cols) {
    const std::size_t c = t.add_column(name);
    for (std::size_t r = 0; r < cells.size(); ++r) {
      if (!(nan_is_absent && std::isnan(cells[r]))) t.set(c, r, cells[r]);
    }
  }
  return t;
}

TEST(CompiledRules, DirectionIsAStateDrivenByEntriesAndExits) {
  // Odd bars close above their open.
  const auto bars = bars_from_closes({100, 101, 102, 103, 104, 105});
  const FeatureTable none(bars.size());
  EXPECT_EQ(run_rules(bars, none, simple("close > open")), (std::vector<int>{0, 1, 1, 1, 1, 1}));
  // Long wins over short on the same flat bar; while held only the own exit matters.
  EXPECT_EQ(run_rules(bars, none, simple("close > open", "close < open", "close > open")),
            (std::vector<int>{0, 1, 0, 1, 0, 1}));
  EXPECT_EQ(run_rules(bars, none, simple(std::nullopt, std::nullopt, "close < open", "close > open")),
            (std::vector<int>{-1, 0, -1, 0, -1, 0}));
  // An opposite entry does not reverse a held position.
  EXPECT_EQ(run_rules(bars, none, simple("timestamp == 1700003600", std::nullopt, "1 > 0")),
            (std::vector<int>{-1, -1, -1, -1, -1, -1}));
  // A rule naming a column the data lacks never fires and fails nothing.
  EXPECT_EQ(run_rules(bars, none, simple("missing > 0 || 1 > 0")), (std::vector<int>(6, 0)));
  EXPECT_TRUE(generate_signals_from_rules({}, none, simple("1"), {}).empty());
}

TEST(CompiledRules, BarsHeldExitAndReentry) {
  const auto bars = flat_bars(12);
  const FeatureTable none(bars.size());
  // Entry on bar 5: 1 on bars 5, 6, 7; bars_held reaches 3 on bar 8, which exits; the still-true entry re-enters on 9.
  const auto d = run_rules(bars, none, simple("timestamp >= 1700018000", "bars_held >= 3"));
  EXPECT_EQ(d, (std::vector<int>{0, 0, 0, 0, 0, 1, 1, 1, 0, 1, 1, 1}));
}

TEST(CompiledRules, PositionVariablesSeenByTheDecision) {
  // Entry at close 100 on bar 0, bar 1 closes at 103 with high 105 and low 101.
  std::vector<Bar> bars = {{0, 100, 101, 99, 100, 1}, {1, 102, 105, 101, 103, 1}, {2, 103, 104, 90, 103, 1}};
  const FeatureTable none(bars.size());
  struct Case {
    const char* exit;
    bool is_long;
    std::vector<int> expected;
  } cases[] = {
      {"position_pnl == 0.03 && position_pnl_pct == 3", true, {1, 0, 1}},
      {"entry_price == 100 && bars_held == 1 && peak_price == 105", true, {1, 0, 1}},
      {"peak_price == 105 && bars_held == 2", true, {1, 1, 0}},
      {"position_pnl == -0.03 && position_pnl_pct == -3", false, {-1, 0, -1}},
      {"peak_price == 99 && bars_held == 1", false, {-1, 0, -1}},
      {"peak_price == 90 && bars_held == 2", false, {-1, -1, 0}},
  };
  for (const auto& c : cases) {
    const auto rules = c.is_long ? simple("1", c.exit) : simple(std::nullopt, std::nullopt, "1", c.exit);
    EXPECT_EQ(run_rules(bars, none, rules), c.expected) << c.exit;
  }
  // On the entry bar the variables are all 0; a flat bar sees 0 too.
  EXPECT_EQ(run_rules(bars, none, simple("entry_price == 0 && bars_held == 0 && position_pnl == 0 && peak_price == 0")),
            (std::vector<int>{1, 1, 1}));
  // Entry price 0 makes the pnl not finite; generation continues.
  std::vector<Bar> zero = {{0, 0, 1, 0, 0, 1}, {1, 0, 1, 0, 1, 1}, {2, 0, 1, 0, 0, 1}};
  EXPECT_EQ(run_rules(zero, FeatureTable(3), simple("1", "position_pnl > 1000")), (std::vector<int>{1, 0, 1}));
}

TEST(CompiledRules, BarValuesAndPositionVariablesShadowColumnsOfTheirNames) {
  const auto bars = flat_bars(4, 100);
  // A feature file's own `close` column never stands in for the bar's close, which the fills, the graph strategies
  // and the grids read: present or absent, the condition reads the bar.
  auto t = table_with(4, {{"close", {1, 2000, kNaN, 5}}, {"x", {1, 2000, 1, 1}}, {"bars_held", {99, 99, 99, 99}}});
  EXPECT_EQ(run_rules(bars, t, simple("close > 1000")), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(run_rules(bars, t, simple("close == 100")), (std::vector<int>{1, 1, 1, 1}));
  // A generated bars_held wins over the column of that name.
  EXPECT_EQ(run_rules(bars, t, simple("x > 1000", "bars_held >= 2")), (std::vector<int>{0, 1, 1, 0}));
}

TEST(CompiledRules, AbsentCellsAndNaNCellsDiffer) {
  const auto bars = flat_bars(4);
  // Cells: absent, NaN, 0, 5.
  FeatureTable t(4);
  const std::size_t x = t.add_column("x");
  t.set(x, 1, kNaN);
  t.set(x, 2, 0.0);
  t.set(x, 3, 5.0);
  struct Case {
    const char* entry;
    std::vector<int> expected;
  } cases[] = {
      {"x", {0, 1, 0, 1}},               // NaN counts as true; an absent cell fails the rule
      {"x > 0 || 1 > 0", {0, 1, 1, 1}},  // no short-circuit: absent fails even when the right side holds
      {"x == x", {0, 0, 1, 1}},          // NaN equals nothing
      {"x != 0", {0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    // One single-bar run per cell, so each bar's entry decision is seen on its own.
    std::vector<int> got;
    for (std::size_t i = 0; i < bars.size(); ++i) {
      FeatureTable one(1);
      const std::size_t col = one.add_column("x");
      if (t.present(x, i)) one.set(col, 0, t.value(x, i));
      got.push_back(run_rules({bars[i]}, one, simple(c.entry)).at(0));
    }
    EXPECT_EQ(got, c.expected) << c.entry;
  }
  // Bars beyond the table's rows see no columns, only bar values.
  FeatureTable short_table = table_with(2, {{"x", {1, 1}}});
  EXPECT_EQ(run_rules(bars, short_table, simple("x > 0", "x > 0")), (std::vector<int>{1, 0, 0, 0}));
  EXPECT_EQ(run_rules(bars, short_table, simple("close > 0", "bars_held >= 1")), (std::vector<int>{1, 0, 1, 0}));
}

TEST(CompiledRules, LevelsAreCopiedOntoEverySignal) {
  const auto bars = flat_bars(3);
  const BracketLevels levels{110.0, std::nullopt, std::nullopt, 0.02};
  for (const auto& s : generate_signals_from_rules(bars, FeatureTable(3), simple("1"), levels)) {
    EXPECT_EQ(s.take_profit, 110.0);
    EXPECT_FALSE(s.stop_loss);
    EXPECT_FALSE(s.take_profit_pct);
    EXPECT_EQ(s.stop_loss_pct, 0.02);
  }
}

std::string tree_or_absent(const std::optional<Expression>& e) { return e ? e->to_debug_string() : "-"; }

TEST(CompiledRules, CompilationOfBothForms) {
  JsonRules blanks;
  blanks.entry_long = "   ";
  blanks.exit_long = "\u3000";
  blanks.entry_short = "a > 1";
  auto s = CompiledRules::from_simple(blanks);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->entry_long || s->exit_long || s->exit_short);
  EXPECT_TRUE(s->entry_short);

  JsonRules bad;
  bad.entry_long = "a >";
  bad.exit_long = "a = b";
  EXPECT_EQ(CompiledRules::from_simple(bad).error(), "entry_long: Invalid syntax: Unexpected end of expression");

  JsonRulesList list;
  list.entry_rules = {{"a > 1", 1}, {"b > 2", 1}, {"z", 0}, {"s < 0", -1}, {"q", 7}};
  list.exit_rules = {{"both", 0}, {"l", 1}, {"sh", -1}, {"q", 2}};
  list.entry_long = "extra";
  list.exit_long = "more";
  auto l = CompiledRules::from(list);
  ASSERT_TRUE(l) << l.error();
  EXPECT_EQ(tree_or_absent(l->entry_long), "(([(a > 1)] || [(b > 2)]) || [extra])");
  EXPECT_EQ(tree_or_absent(l->entry_short), "(s < 0)");
  EXPECT_EQ(tree_or_absent(l->exit_long), "(([both] || [l]) || [more])");
  EXPECT_EQ(tree_or_absent(l->exit_short), "([both] || [sh])");

  JsonRulesList dropped;
  dropped.entry_rules = {{"a", 0}};
  auto d = CompiledRules::from(dropped);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->entry_long || d->entry_short || d->exit_long || d->exit_short);

  JsonRulesList blank;
  blank.entry_rules = {{"   ", 1}};
  EXPECT_EQ(CompiledRules::from(blank).error(), "Invalid syntax: Empty expression");
  JsonRulesList joined_blank;
  joined_blank.entry_rules = {{"a", 1}, {"", 1}};
  EXPECT_EQ(CompiledRules::from(joined_blank).error(), "Invalid syntax: Missing closing parenthesis");
}

TEST(CompiledRules, ExitRuleWithDirectionZeroClosesBothSides) {
  const auto bars = flat_bars(4);
  JsonRulesList list;
  list.entry_rules = {{"timestamp == 1700000000", 1}, {"timestamp == 1700007200", -1}};
  list.exit_rules = {{"bars_held >= 1", 0}};
  auto c = CompiledRules::from(list);
  ASSERT_TRUE(c);
  EXPECT_EQ(run_rules(bars, FeatureTable(4), *c), (std::vector<int>{1, 0, -1, 0}));
}

TEST(CompiledRules, SignalsFromText) {
  const auto bars = flat_bars(5);
  const FeatureTable t(5);
  auto not_json = get_signals_from_rules(bars, t, "nope");
  EXPECT_TRUE(not_json.first.empty());
  EXPECT_EQ(not_json.second.rfind("JSON error: ", 0), 0u) << not_json.second;

  auto bad = get_signals_from_rules(bars, t, R"({"entry_rules": [{"condition": "a >", "direction": 1}]})");
  EXPECT_TRUE(bad.first.empty());
  EXPECT_EQ(bad.second, "Compile error: Invalid syntax: Unexpected end of expression");

  CaptureStdout();
  auto ok = get_signals_from_rules(
      bars, t,
      R"({"entry_rules": [{"condition": "timestamp >= 1700007200", "direction": 1}], "take_profit_pct": 0.1})");
  EXPECT_EQ(GetCapturedStdout(), "📡 Generated 5 signals (3 non-zero)\n");
  EXPECT_EQ(ok.second, "success");
  EXPECT_EQ(directions(ok.first), (std::vector<int>{0, 0, 1, 1, 1}));
  EXPECT_EQ(ok.first[0].take_profit_pct, 0.1);

  CaptureStdout();
  auto empty = get_signals_from_rules({}, FeatureTable(), R"({"entry_long": "1"})");
  EXPECT_EQ(GetCapturedStdout(), "📡 Generated 0 signals (0 non-zero)\n");
  EXPECT_EQ(empty.second, "success");
}

// ---- run driver ----

struct RunOutcome {
  BacktestResult result;
  std::string stderr_text;
};

RunOutcome run_text(const std::vector<Bar>& bars, const FeatureTable& t, std::string_view text,
                    std::optional<std::span<const Bar>> finer = std::nullopt) {
  BaseTradingEngine engine(false, std::nullopt, 10'000.0, 0.0, 0.0, 1.0);
  CaptureStderr();
  RunOutcome out{run_with_json_rules(engine, bars, t, text, finer), ""};
  out.stderr_text = GetCapturedStderr();
  return out;
}

std::vector<std::string> metric_names(const BacktestResult& r) {
  std::vector<std::string> names;
  for (const auto& [k, v] : r.metrics) names.push_back(k);
  return names;
}

void expect_failure_summary(const RunOutcome& o, const std::string& metric) {
  EXPECT_EQ(metric_names(o.result), std::vector<std::string>{metric});
  EXPECT_EQ(o.result.metrics.at(metric), 1.0);
  EXPECT_EQ(o.result.equity_curve, std::vector<double>{10'000.0});
  EXPECT_EQ(o.result.initial_capital, 10'000.0);
  EXPECT_EQ(o.result.final_capital, 10'000.0);
  EXPECT_EQ(o.result.total_trades, 0u);
  EXPECT_TRUE(o.result.trades.empty() && o.result.equity_curve_timestamps.empty() && o.result.drawdown_series.empty() &&
              o.result.daily_returns.empty() && o.result.trade_analysis.empty());
}

TEST(RunWithJsonRules, FailureSummaries) {
  const auto bars = flat_bars(100);
  auto mismatch = run_text(bars, FeatureTable(99), "not even json");
  expect_failure_summary(mismatch, "features_size_mismatch");
  EXPECT_EQ(mismatch.stderr_text, "");

  const FeatureTable t(100);
  auto not_json = run_text(bars, t, "not json");
  EXPECT_EQ(not_json.stderr_text, "");
  ASSERT_EQ(not_json.result.metrics.size(), 1u);
  EXPECT_EQ(not_json.result.metrics.begin()->first.rfind("json_error:", 0), 0u);
  expect_failure_summary(not_json, not_json.result.metrics.begin()->first);

  // The reader refuses the number, and that is all that is said: no "no entry rule" beside it, which the server's
  // paths, reading the document first, never say.
  auto number = run_text(bars, t, R"({"entry_long": 5})");
  EXPECT_EQ(number.stderr_text, "");
  ASSERT_EQ(number.result.metrics.size(), 1u);
  EXPECT_EQ(number.result.metrics.begin()->first.rfind("json_error:entry_long: invalid type: integer `5`", 0), 0u);

  auto unfinished = run_text(bars, t, R"({"entry_long": "close >"})");
  expect_failure_summary(unfinished, "compile_error:entry_long: Invalid syntax: Unexpected end of expression");
  EXPECT_EQ(unfinished.stderr_text, "");
}

TEST(RunWithJsonRules, WarningsAndTheirMetric) {
  const auto bars = bars_from_closes({100, 101, 102, 103, 104, 105, 106});
  const FeatureTable t(bars.size());
  const std::string no_entry =
      "no entry rule: expected `entry_long` and/or `entry_short`. A strategy with no entry condition never opens a "
      "position, and used to be reported as a valid zero-trade run.";
  auto only_exit = run_text(bars, t, R"({"exit_long": "close < open"})");
  EXPECT_EQ(only_exit.stderr_text, "zeph: warning: " + no_entry + "\n");
  EXPECT_EQ(only_exit.result.total_trades, 0u);
  EXPECT_EQ(only_exit.result.equity_curve.size(), bars.size() + 1);
  EXPECT_EQ(only_exit.result.metrics.at("rules_warning:" + no_entry), 1.0);

  // An unknown key (a misspelt level most often) is named, and the run goes on without a metric for it.
  auto unknown = run_text(bars, t, R"({"entry_long": "close > open", "foo": 1})");
  EXPECT_EQ(unknown.stderr_text, "zeph: warning: unknown field `foo` is ignored by the simple rules format\n");
  for (const auto& name : metric_names(unknown.result)) EXPECT_EQ(name.find("rules_warning"), std::string::npos);
  EXPECT_GT(unknown.result.total_trades, 0u);

  // A level beyond every price is the planner's to say, which every path asks first; the run uses it unchanged.
  auto far = run_text(bars, t, R"({"entry_long": "close > open", "take_profit": 1000})");
  EXPECT_EQ(far.stderr_text, "");
  ASSERT_FALSE(far.result.trades.empty());
  for (const auto& tr : far.result.trades) EXPECT_EQ(tr.take_profit, 1000.0);

  // Each name that no column, bar value or position variable supplies is named once; the rules still run.
  auto missing = run_text(bars, t, R"({"entry_long": "rsi > 1 || close > open", "exit_long": "rsi < 0 || volum > 1"})");
  EXPECT_EQ(missing.stderr_text,
            "zeph: warning: condition name `rsi` is not a column of the data, a bar value or a position variable; a "
            "condition that reads it never fires\n"
            "zeph: warning: condition name `volum` is not a column of the data, a bar value or a position variable; a "
            "condition that reads it never fires\n");
}

// The server's quiet form prints nothing; collected, it holds the lines the command line prints, and the result is the
// same whichever way the advice goes.
TEST(RunWithJsonRules, QuietRunsPrintNothingAndCollectTheSameAdvice) {
  const auto bars = bars_from_closes({100, 101, 102, 103, 104, 105, 106});
  const FeatureTable t(bars.size());
  for (const char* doc : {R"({"exit_long": "close < open"})", R"({"entry_long": "rsi > 1 || close > open", "foo": 1,
                             "take_profit": 1000})"}) {
    const RunOutcome printed = run_text(bars, t, doc);
    std::vector<std::string> collected;
    BaseTradingEngine a(false, std::nullopt, 10'000.0, 0.0, 0.0, 1.0), b = a;
    CaptureStderr();
    const BacktestResult kept = run_with_json_rules(a, bars, t, doc, std::nullopt, RuleWarnings::quiet(&collected));
    const BacktestResult dropped = run_with_json_rules(b, bars, t, doc, std::nullopt, RuleWarnings::quiet());
    EXPECT_EQ(GetCapturedStderr(), "") << doc;
    std::string lines;
    for (const auto& w : collected) lines += "zeph: warning: " + w + "\n";
    EXPECT_FALSE(collected.empty()) << doc;
    EXPECT_EQ(lines, printed.stderr_text) << doc;
    EXPECT_EQ(to_json(kept), to_json(printed.result)) << doc;
    EXPECT_EQ(to_json(dropped), to_json(printed.result)) << doc;
  }
}

TEST(RunWithJsonRules, EngineStopLeavesSignalsLongSoTheRunReopens) {
  // Long from bar 0; bar 1 falls through a 1% stop; the rules' own exit never fires, so the next close reopens.
  std::vector<Bar> bars = {{0, 100, 100.5, 99.5, 100, 1},
                           {1, 100, 100.5, 95, 96, 1},
                           {2, 96, 97, 95.5, 96.5, 1},
                           {3, 96.5, 97, 96, 96.8, 1}};
  auto o = run_text(bars, FeatureTable(4), R"({"entry_long": "1 > 0", "stop_loss_pct": 0.01})");
  ASSERT_GE(o.result.trades.size(), 2u);
  EXPECT_EQ(o.result.trades[0].exit_reason, ExitReason::StopLoss);
  EXPECT_EQ(o.result.trades[1].entry_time, 2);
}

TEST(RunWithJsonRules, FinerBarsUseTheIntrabarLoop) {
  const auto bars = bars_from_closes({100, 101, 102, 103});
  std::vector<Bar> finer;
  for (const Bar& b : bars) {
    for (int k = 0; k < 4; ++k) finer.push_back({b.timestamp + 900 * k, b.open, b.high, b.low, b.close, 1});
  }
  const FeatureTable t(bars.size());
  const char* text = R"({"entry_long": "close > open", "exit_long": "close < open"})";
  auto plain = run_text(bars, t, text);
  auto intrabar = run_text(bars, t, text, std::span<const Bar>(finer));
  EXPECT_EQ(plain.result.total_trades, intrabar.result.total_trades);
  EXPECT_EQ(intrabar.result.equity_curve.size(), bars.size() + 1);
  EXPECT_EQ(intrabar.stderr_text, "");
}

// Rules that do not read the position are worked out for many bars at once (on long histories); each bar's
// direction must be the walk's, which a condition that also reads the position (`bars_held >= 0` always holds)
// still takes bar by bar. Absent and NaN cells, a timestamp column with gaps, a column named like a bar value,
// every operator, a name no bar has and a rule that always fires.
TEST(CompiledRules, RulesWorkedOutForAllBarsAtOnceGiveTheWalksDirections) {
  constexpr std::size_t n = 40'000;
  std::vector<double> closes;
  for (std::size_t i = 0; i < n; ++i) closes.push_back(100 + 8 * std::sin(static_cast<double>(i) * 0.013));
  const auto bars = bars_from_closes(closes);
  const std::vector<std::string> names = {"x", "timestamp", "close", "y"};
  FeatureTable table(n);
  std::vector<std::size_t> cols;
  for (const auto& name : names) cols.push_back(table.add_column(name));
  std::vector<double> values;
  for (std::size_t r = 0; r < n; ++r) {
    const double row[] = {r % 11 == 0 ? kNaN : static_cast<double>(r % 7),
                          r % 13 == 0 ? kNaN : static_cast<double>(bars[r].timestamp + (r % 2 ? 5 : -5)), -1.0,
                          static_cast<double>((r * 7919) % 10) / 2};
    for (std::size_t c = 0; c < names.size(); ++c) {
      values.push_back(row[c]);
      // The table also has absent cells, which differ from NaN ones there.
      if (!(c == 0 && r % 17 == 0)) table.set(cols[c], r, row[c]);
    }
  }
  const RowMajorFeatures in_place{values.data(), names.size(), n, names};

  struct Rules {
    const char* entry_long;
    const char* exit_long;
    const char* entry_short;
    const char* exit_short;
  };
  const Rules documents[] = {
      {"x > 3 && close > 100", "x < 2", "y % 3 == 1", "y / 2 >= 1.5 || x == 0"},
      {"(x + y) * 2 - close / 50 > 3", "x != 4", nullptr, nullptr},
      {"timestamp > 1700020000 && x <= 5", "nope > 1", "1 > 0", "volume >= 0 && x"},
      {nullptr, nullptr, "high - low > 1.5 && timestamp % 2 == 1", "x >= 6 || y - x < -3"},
  };
  const auto compile = [](const Rules& r, const char* suffix) {
    JsonRules rules;
    const auto rule = [&](const char* text) -> std::optional<std::string> {
      if (text == nullptr) return std::nullopt;
      return "(" + std::string(text) + ")" + suffix;
    };
    rules.entry_long = rule(r.entry_long);
    rules.exit_long = rule(r.exit_long);
    rules.entry_short = rule(r.entry_short);
    rules.exit_short = rule(r.exit_short);
    auto compiled = CompiledRules::from_simple(rules);
    EXPECT_TRUE(compiled) << compiled.error();
    return *compiled;
  };
  for (const Rules& doc : documents) {
    SCOPED_TRACE(doc.entry_long ? doc.entry_long : doc.entry_short);
    const CompiledRules at_once = compile(doc, "");
    const CompiledRules walked = compile(doc, " && bars_held >= 0");
    const auto from_table = generate_signal_directions(bars, table, at_once);
    EXPECT_EQ(from_table, generate_signal_directions(bars, table, walked));
    EXPECT_EQ(generate_signal_directions(bars, in_place, at_once), generate_signal_directions(bars, in_place, walked));
    // Every state is reached, so the comparison sees entries and exits of both sides.
    EXPECT_NE(std::count(from_table.begin(), from_table.end(), 0), 0);
    EXPECT_NE(std::count(from_table.begin(), from_table.end(), doc.entry_long ? 1 : -1), 0);
  }
}

// Row-major features read in place must give what the same cells give as a table: a column named like a bar
// value shadows it, the later of two equal names wins, a missing name never fires.
TEST(RunWithJsonRules, FeaturesReadInPlaceMatchTheTable) {
  const std::vector<double> closes = {100, 103, 99, 104, 98, 105, 97, 106, 96, 107, 95, 108};
  const auto bars = bars_from_closes(closes);
  const std::vector<std::string> names = {"x", "close", "x", "y"};
  std::vector<double> values;
  FeatureTable table(bars.size());
  std::vector<std::size_t> cols;
  for (const auto& n : names) cols.push_back(table.add_column(n));
  for (std::size_t r = 0; r < bars.size(); ++r) {
    const double row[] = {-1.0, closes[r] + (r % 3 == 0 ? 10 : -10), static_cast<double>(r % 4),
                          r % 5 == 0 ? kNaN : 1.0};
    for (std::size_t c = 0; c < names.size(); ++c) {
      values.push_back(row[c]);
      table.set(cols[c], r, row[c]);
    }
  }
  const RowMajorFeatures in_place{values.data(), names.size(), bars.size(), names};

  const std::vector<std::string> documents = {
      R"({"entry_long": "x >= 2 && close > 100", "exit_long": "bars_held >= 2", "entry_short": "y == 1",
          "exit_short": "x == 0", "stop_loss_pct": 0.05})",
      R"({"entry_long": "nope > 0 || x == 3", "exit_long": "close < 100", "take_profit": 200})",
  };
  for (const auto& doc : documents) {
    auto rules = read_simple_rules(doc);
    ASSERT_TRUE(rules) << doc;
    auto compiled = CompiledRules::from_simple(*rules);
    ASSERT_TRUE(compiled) << doc;
    EXPECT_EQ(generate_signal_directions(bars, in_place, *compiled), generate_signal_directions(bars, table, *compiled))
        << doc;
    auto a = BaseTradingEngine(true, std::nullopt, 10000, 0.001, 0.0, 1.0);
    auto b = a;
    EXPECT_EQ(to_json(run_with_json_rules(a, bars, in_place, doc)), to_json(run_with_json_rules(b, bars, table, doc)))
        << doc;
  }

  // Read a block at a time, over enough rows to need several blocks: the same results; a failed read ends the run.
  const std::size_t long_n = 40'000;
  std::vector<double> long_closes;
  for (std::size_t i = 0; i < long_n; ++i) long_closes.push_back(100 + 10 * std::sin(static_cast<double>(i) * 0.05));
  const auto long_bars = bars_from_closes(long_closes);
  std::vector<double> long_values;
  for (std::size_t r = 0; r < long_n; ++r) {
    const double row[] = {static_cast<double>(r % 7), long_closes[r] + (r % 3 == 0 ? 1 : -1),
                          static_cast<double>(r % 4), r % 5 == 0 ? kNaN : 1.0};
    long_values.insert(long_values.end(), std::begin(row), std::end(row));
  }
  const RowMajorFeatures long_in_place{long_values.data(), names.size(), long_n, names};
  // Blocks may be read and shown from several threads at once, in any order: each row is shown exactly once.
  std::mutex seen_lock;
  std::vector<std::pair<std::size_t, std::size_t>> seen;
  RowMajorFeatureBlocks blocks;
  blocks.width = names.size();
  blocks.rows = long_n;
  blocks.names = names;
  blocks.read = [&](std::size_t first, std::size_t count, double* into) -> std::expected<void, std::string> {
    std::copy_n(long_values.data() + first * names.size(), count * names.size(), into);
    return {};
  };
  blocks.inspect = [&](std::size_t first, std::size_t count, const double* values) {
    const bool same = std::equal(values, values + count * names.size(), long_values.data() + first * names.size(),
                                 [](double a, double b) { return a == b || (a != a && b != b); });
    const std::lock_guard lock(seen_lock);
    EXPECT_TRUE(same) << first;
    seen.emplace_back(first, count);
  };
  for (const auto& doc : documents) {
    seen.clear();
    auto a = BaseTradingEngine(true, std::nullopt, 10000, 0.001, 0.0, 1.0);
    auto b = a;
    EXPECT_EQ(to_json(run_with_json_rules(a, long_bars, blocks, doc, std::nullopt, RuleWarnings::quiet())),
              to_json(run_with_json_rules(b, long_bars, long_in_place, doc)))
        << doc;
    ASSERT_GT(seen.size(), 2u);
    std::sort(seen.begin(), seen.end());
    std::size_t covered = 0;
    for (const auto& [first, count] : seen) {
      EXPECT_EQ(first, covered);
      covered = first + count;
    }
    EXPECT_EQ(covered, long_n);
  }
  RowMajorFeatureBlocks failing = blocks;
  failing.inspect = nullptr;
  failing.read = [](std::size_t first, std::size_t, double*) -> std::expected<void, std::string> {
    if (first > 0) return std::unexpected("disk gone");
    return {};
  };
  auto f = BaseTradingEngine(true, std::nullopt, 10000, 0.0, 0.0, 1.0);
  const auto failed = run_with_json_rules(f, long_bars, failing, documents[0], std::nullopt, RuleWarnings::quiet());
  ASSERT_EQ(failed.metrics.size(), 1u);
  EXPECT_EQ(failed.metrics.begin()->first, "features_read_error:disk gone");

  RowMajorFeatures short_rows = in_place;
  short_rows.rows = bars.size() - 1;
  auto e = BaseTradingEngine(true, std::nullopt, 10000, 0.0, 0.0, 1.0);
  const auto mismatch = run_with_json_rules(e, bars, short_rows, documents[0]);
  ASSERT_EQ(mismatch.metrics.size(), 1u);
  EXPECT_EQ(mismatch.metrics.begin()->first, "features_size_mismatch");
}

}  // namespace
}  // namespace zeph
