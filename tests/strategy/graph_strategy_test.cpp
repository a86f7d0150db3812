// Graph strategy documents: reading, compiled signal names and directions, the value maps of the entry and exit
// checks, the price levels and holding limit of the exit check, and the unknown-feature list.
#include "strategy/graph_strategy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/indicators.h"

namespace zeph {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The check is non-fatal: a document that fails to compile is reported and an empty strategy is
// returned, so the caller carries on without dereferencing an error result. The error text is read
// only when the check fails, because the streamed message is evaluated only then.
CompiledStrategy compile(std::string_view text) {
  auto s = CompiledStrategy::from_json_string(text);
  EXPECT_TRUE(s.has_value()) << s.error();
  return s ? std::move(*s) : CompiledStrategy{};
}

// Timestamp and volume are fixed, so cases differ only in prices and feature columns. No high or
// low is derived from the others; a caller may pass NaN or an inconsistent range on purpose.
BarWithFeatures bar(double open, double high, double low, double close, ValueMap features = {}) {
  BarWithFeatures b;
  b.features = std::move(features);
  b.timestamp = 1'700'000'000;
  b.open = open;
  b.high = high;
  b.low = low;
  b.close = close;
  b.volume = 10;
  return b;
}

// The values are positional and must follow the member order of the snapshot. The entry price is
// passed twice, so entry and peak start out equal, and the final `true` marks the position open; a
// default `PositionSnapshot{}` stands for being flat.
PositionSnapshot open_position(std::int32_t direction, double entry, std::uint64_t bars_held = 1, double quantity = 2) {
  return {entry, entry, 1'700'000'000, quantity, bars_held, direction, true};
}

const PortfolioState kPortfolio = PortfolioState::with_capital(10'000);

// A rule without a signal name is named from its direction and its place in the document: 1 gives
// `long_`, -1 gives `short_`, and an absent or other direction gives `entry_`. An empty name
// counts as none, so the ninth rule becomes `short_8`. Without a direction, a name containing
// "short" in any letter case means -1, otherwise 1; an explicit direction wins, which is why
// `shorty` stays long. Rules may also be arrays, read as condition, signal, direction.
TEST(GraphStrategy, SignalNamesAndDirections) {
  auto s = compile(R"({"entry_rules": [
      {"condition": "1", "direction": 1},
      {"condition": "1", "direction": -1},
      {"condition": "1", "direction": -1, "name": "ignored"},
      {"condition": "1"},
      {"condition": "1", "direction": 7},
      {"condition": "1", "signal": "Short_Breakout"},
      {"condition": "1", "signal": "longshot"},
      {"condition": "1", "signal": "shorty", "direction": 1},
      ["1", "", -1]
    ], "exit_rules": [{"condition": "0"}, ["0", "stop it"]], "description": "unknown keys are ignored"})");
  struct Case {
    std::string name;
    std::int32_t direction;
  };
  const std::vector<Case> expected = {{"long_0", 1},   {"short_1", -1}, {"short_2", -1},
                                      {"entry_3", 1},  {"entry_4", 7},  {"Short_Breakout", -1},
                                      {"longshot", 1}, {"shorty", 1},   {"short_8", -1}};
  // Each condition is the constant 1, so all the rules fire and the signals line up with the
  // expected table in document order.
  const auto signals = s.check_entry_signals(bar(1, 2, 0, 1), kPortfolio);
  ASSERT_EQ(signals.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(signals[i].signal, expected[i].name) << i;
    EXPECT_EQ(signals[i].direction, expected[i].direction) << i;
    EXPECT_EQ(signals[i].strength, 1.0);
  }
  // The compiled rule keeps its direction absent; the 1 seen in the signal above is only a default
  // applied to the result.
  EXPECT_EQ(s.entry_conditions[3].direction, std::nullopt);
  EXPECT_EQ(s.exit_conditions[0].reason, "exit");
  EXPECT_EQ(s.exit_conditions[1].reason, "stop it");
  EXPECT_EQ(default_exit_reason(), "exit");
}

// Every failure names the key path of the value it refuses.
TEST(GraphStrategy, ReadingAndCompileFailures) {
  // `error` is only a part of the full message, matched by search, so a row can leave out the
  // surrounding detail.
  struct Case {
    const char* text;
    const char* error;
  };
  // Entry conditions are compiled before exit conditions: the row where both are broken reports
  // the entry rule, and the exit rule's error appears only once the entry rule is valid. A missing
  // field is located at the closing brace, hence column 19 for a 19-character document.
  const Case cases[] = {
      {R"({"entry_rules": []})", "missing field `exit_rules` at line 1 column 19"},
      {"{}", "missing field `entry_rules` at line 1 column 2"},
      {R"({"entry_rules": [], "exit_rules": [], "entry_rules": []})", "duplicate field `entry_rules`"},
      {R"({"entry_rules": [{"signal": "x"}], "exit_rules": []})", "entry_rules[0]: missing field `condition`"},
      {R"({"entry_rules": [], "exit_rules": [], "max_hold_bars": 2.5})", "max_hold_bars: invalid type: floating point `2.5`"},
      {R"({"entry_rules": [], "exit_rules": [], "max_hold_bars": -1})", "max_hold_bars: invalid value: integer `-1`"},
      {R"({"entry_rules": [{"condition": "1", "direction": 1.0}], "exit_rules": []})", "invalid type"},
      {R"({"entry_rules": [], "exit_rules": []} x)", "trailing characters"},
      {R"([[], [], null, null])", "invalid length 4, expected struct StrategyConfig with 6 elements"},
      {R"({"entry_rules": [{"condition": "a >"}], "exit_rules": [{"condition": ""}]})",
       "entry_rules[0].condition: Invalid syntax: Unexpected end of expression"},
      {R"({"entry_rules": [{"condition": "a > 1"}], "exit_rules": [{"condition": ""}]})",
       "exit_rules[0].condition: Invalid syntax: Empty expression"},
  };
  for (const Case& c : cases) {
    auto s = CompiledStrategy::from_json_string(c.text);
    ASSERT_FALSE(s.has_value()) << c.text;
    EXPECT_NE(s.error().find(c.error), std::string::npos) << c.text << " -> " << s.error();
  }

  // The array form is positional: entry rules, exit rules, stop loss, take profit, holding limit,
  // position size. A null leaves an optional value unset, as the take profit shows.
  auto all = compile(R"([[["x > 1", "s", 1]], [["y < 0"]], 0.02, null, 5, 0.5])");
  EXPECT_EQ(all.config.stop_loss_pct, 0.02);
  EXPECT_EQ(all.config.take_profit_pct, std::nullopt);
  EXPECT_EQ(all.config.max_hold_bars, 5u);
  EXPECT_EQ(all.config.position_size, 0.5);

  // Empty rule lists are valid, and a null stop loss sets no level: a bar falling to 0 under an
  // entry at 1 still gives no exit.
  auto empty = compile(R"({"entry_rules": [], "exit_rules": [], "stop_loss_pct": null})");
  EXPECT_TRUE(empty.check_entry_signals(bar(1, 2, 0, 1), kPortfolio).empty());
  EXPECT_TRUE(empty.check_exit_signals(bar(1, 2, 0, 1), open_position(1, 1), kPortfolio).empty());
}

TEST(GraphStrategy, ValueMapsHideColumnsAndScopePositionNames) {
  auto s = compile(R"({"entry_rules": [{"condition": "close == 5", "signal": "c"},
                                       {"condition": "bars_held > 3", "signal": "held"},
                                       {"condition": "total_return_pct == 10 && total_trades == 2", "signal": "pf"}],
                       "exit_rules": [{"condition": "bars_held > 3", "reason": "held"}]})");
  PortfolioState pf = kPortfolio;
  // From a capital of 10000 this balance is a return of exactly 10 percent, which the `pf` rule
  // asks for.
  pf.current_balance = 11'000;
  pf.total_trades = 2;
  // A column named "close" is hidden by the bar's close; "bars_held" is no entry built-in, so only a column
  // makes it readable there.
  auto names = [](const std::vector<EntrySignal>& v) {
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(e.signal);
    return out;
  };
  // The `c` rule fires because it reads the bar's 5 and not the column's 99. `held` stays silent
  // here since nothing supplies `bars_held`.
  EXPECT_EQ(names(s.check_entry_signals(bar(1, 6, 1, 5, {{"close", 99}}), pf)), (std::vector<std::string>{"c", "pf"}));
  EXPECT_EQ(names(s.check_entry_signals(bar(1, 6, 1, 4, {{"bars_held", 4}}), kPortfolio)),
            (std::vector<std::string>{"held"}));
  // With no feature columns the map handed back with a signal holds just the entry built-ins.
  // `front()` relies on the `c` rule firing at a close of 5.
  const auto values = s.check_entry_signals(bar(1, 6, 1, 5), pf).front().values;
  EXPECT_EQ(values.size(), kGraphEntryBuiltinCount);
  EXPECT_EQ(values.count("entry_price"), 0u);

  // In the exit map the position values win over a column of the same name.
  EXPECT_TRUE(s.check_exit_signals(bar(1, 6, 1, 4), open_position(1, 4, 4), kPortfolio).size() == 1);
  // The column's 9 would satisfy `bars_held > 3`; the position's own 3 does not, so an empty
  // result proves which one was read.
  EXPECT_TRUE(s.check_exit_signals(bar(1, 6, 1, 4, {{"bars_held", 9}}), open_position(1, 4, 3), kPortfolio).empty());
}

TEST(GraphStrategy, ExitMapPositionValues) {
  // A short entered at 100 with quantity 2, marked at 90: F = 0.1.
  auto s = compile(R"({"entry_rules": [], "exit_rules": [
      {"condition": "position_pnl == 0.1"}, {"condition": "position_pnl_pct == 10"},
      {"condition": "unrealized_pnl == 20"}, {"condition": "entry_price == 100 && peak_price == 100"}]})");
  // A fall from 100 to 90 earns a short 10 / 100 = 0.1, or 10 percent, and 10 * 2 = 20 in money.
  // All four rules must fire, so the count checks every value.
  EXPECT_EQ(s.check_exit_signals(bar(95, 96, 89, 90), open_position(-1, 100), kPortfolio).size(), 4u);
  // Flat: the position values are zeros and unrealized_pnl is no longer the portfolio's.
  PortfolioState pf = kPortfolio;
  // A non-zero portfolio figure makes the difference visible: if it leaked into the exit map,
  // `unrealized_pnl == 0` would not fire.
  pf.unrealized_pnl = 20;
  auto zero = compile(R"({"entry_rules": [], "exit_rules": [
      {"condition": "position_pnl == 0 && position_pnl_pct == 0 && entry_price == 0 && bars_held == 0"},
      {"condition": "unrealized_pnl == 0"}]})");
  EXPECT_EQ(zero.check_exit_signals(bar(95, 96, 89, 90), PositionSnapshot{}, pf).size(), 2u);
}

// With an entry at 100, a long has its stop at 95 and its target just above 110; a short has them
// at 105 and 90. Touching a level is enough, so a low of 95 stops the long and 95.01 does not.
// When one bar reaches both, the stop is listed first. NaN prices reach neither level.
TEST(GraphStrategy, ExitLevelsAndHoldingLimit) {
  using R = ExitReason;
  auto s = compile(R"({"entry_rules": [], "exit_rules": [], "stop_loss_pct": 0.05, "take_profit_pct": 0.1})");
  struct Case {
    std::int32_t direction;
    double high, low;
    ExitList expected;
  };
  // Expected prices are written as the same arithmetic as the levels, because a rounded literal
  // such as 110 would differ from the computed double.
  const Case cases[] = {
      {1, 101, 95, {{100 * (1 - 0.05), R::StopLoss}}},
      {1, 101, 95.01, {}},
      {1, 110.5, 99, {{100 * (1 + 0.1), R::TakeProfit}}},
      {1, 110, 99, {}},  // the level is 110.00000000000001
      {1, 111, 90, {{100 * (1 - 0.05), R::StopLoss}, {100 * (1 + 0.1), R::TakeProfit}}},
      {-1, 105, 99, {{100 * (1 + 0.05), R::StopLoss}}},
      {-1, 104.9, 90, {{100 * (1 - 0.1), R::TakeProfit}}},
      {0, 105, 99, {{100 * (1 + 0.05), R::StopLoss}}},  // not above 0: placed as a short
      {1, kNaN, kNaN, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(s.check_exit_signals(bar(100, c.high, c.low, 100), open_position(c.direction, 100), kPortfolio),
              c.expected)
        << c.direction << " " << c.high << " " << c.low;
  }
  // The bar's range from 1 to 200 covers both levels, so an empty list shows that they need an
  // open position and, on the next line, an entry price that is a number.
  EXPECT_TRUE(s.check_exit_signals(bar(100, 200, 1, 100), PositionSnapshot{}, kPortfolio).empty());
  EXPECT_TRUE(s.check_exit_signals(bar(100, 200, 1, 100), open_position(1, kNaN), kPortfolio).empty());

  // A limit of 0 is already reached at 0 bars held. Both exits use the close of 5, with the rule's
  // exit listed before the holding limit's.
  auto hold = compile(R"({"entry_rules": [], "exit_rules": [{"condition": "close > 1"}], "max_hold_bars": 0})");
  EXPECT_EQ(hold.check_exit_signals(bar(5, 6, 4, 5), open_position(1, 5, 0), kPortfolio),
            (ExitList{{5, R::StrategyExit}, {5, R::MaxHoldTime}}));
  // Exit rules are evaluated without an open position too.
  EXPECT_EQ(hold.check_exit_signals(bar(5, 6, 4, 5), PositionSnapshot{}, kPortfolio), (ExitList{{5, R::StrategyExit}}));
}

// Both conditions have a side that is true by itself, `close > 0` and `1`, yet an absent name
// makes the whole condition fail, and a failed condition counts as not firing.
TEST(GraphStrategy, MissingNamesNeverFireAndNeverReport) {
  auto s = compile(R"({"entry_rules": [{"condition": "rsi < 30 || close > 0"}],
                       "exit_rules": [{"condition": "nope > 1 || 1"}]})");
  // Capturing spans both checks, and reading the captured text ends it; anything written to stderr
  // in between fails the comparison with the empty string.
  CaptureStderr();
  EXPECT_TRUE(s.check_entry_signals(bar(1, 2, 0, 1), kPortfolio).empty());
  EXPECT_TRUE(s.check_exit_signals(bar(1, 2, 0, 1), open_position(1, 1), kPortfolio).empty());
  EXPECT_EQ(GetCapturedStderr(), "");
  // A column holding NaN is present, unlike an absent one: `rsi < 30` is merely false, and `close
  // > 0` lets the rule fire.
  EXPECT_EQ(s.check_entry_signals(bar(1, 2, 0, 1, {{"rsi", kNaN}}), kPortfolio).size(), 1u);
}

TEST(GraphStrategy, UnknownFeatures) {
  auto s = compile(R"({"entry_rules": [{"condition": "rsi < 30 && close > 1"}],
                       "exit_rules": [{"condition": "bars_held > 3 || zeta > 1 || alpha > 1"}]})");
  // The referenced names still include built-ins such as `close` and `bars_held`; only the unknown
  // list filters them out.
  EXPECT_EQ(s.referenced_features(), (std::unordered_set<std::string>{"rsi", "close", "bars_held", "zeta", "alpha"}));
  const std::vector<std::string> rsi = {"rsi"};
  // What remains after removing the given columns and the built-ins comes back sorted, although
  // the names were gathered in an unordered set.
  EXPECT_EQ(s.unknown_features(rsi), (std::vector<std::string>{"alpha", "zeta"}));
  EXPECT_EQ(s.unknown_features({}), (std::vector<std::string>{"alpha", "rsi", "zeta"}));
  for (auto name : kGraphBuiltinNames) EXPECT_EQ(graph_builtin_index(name).has_value(), true);
  // `timestamp` has no built-in index, yet it is still refused as a new column name, as the next
  // test shows.
  EXPECT_EQ(graph_builtin_index("timestamp"), std::nullopt);
}

// Every name a condition reads before a column is refused to a new column; every column the indicator table can
// add (compute-features, a fetch's indicators, the autopilot's merge) passes, so those routes never meet the refusal.
TEST(GraphStrategy, ReservedColumnNames) {
  for (std::string_view name : kGraphBuiltinNames) EXPECT_TRUE(reserved_column_name_fault("f", name)) << name;
  // The first argument is the label the message opens with, so a caller can name its own input
  // field. Bar columns and strategy variables get different wording.
  EXPECT_EQ(reserved_column_name_fault("feature_name", "timestamp"),
            "feature_name 'timestamp' is the name of a bar column, which strategy conditions read in place of a feature "
            "column; choose another name");
  EXPECT_EQ(reserved_column_name_fault("feature_name", "peak_balance"),
            "feature_name 'peak_balance' is the name of a strategy variable, which strategy conditions read in place of "
            "a feature column; choose another name");
  // The match is exact and case-sensitive, so `Close` and `close_2` remain usable next to the
  // reserved `close`.
  for (std::string_view name : {"Close", "close_2", "engulf_y", "rsi_14"})
    EXPECT_EQ(reserved_column_name_fault("f", name), std::nullopt) << name;

  std::vector<Bar> bars(40);
  // Opens run from 10 to 16 and closes from 10 to 14, in cycles of 7 and 5, so both rising and
  // falling bars occur while 5 and 20 stay valid as low and high.
  for (std::size_t i = 0; i < bars.size(); ++i)
    bars[i] = {static_cast<std::int64_t>(i), 10.0 + static_cast<double>(i % 7), 20.0, 5.0, 10.0 + static_cast<double>(i % 5), 1.0};
  std::vector<std::string> specs;
  for (const IndicatorKind& kind : indicator_kinds()) {
    std::string spec(kind.name);
    // Parameters are numbered from 2 upwards, so a kind with two of them becomes its name followed
    // by `_2_3`. Building the specs from the table means a newly added kind is covered without
    // editing this test.
    for (std::size_t p = 0; p < kind.param_count; ++p) spec += "_" + std::to_string(p + 2);
    specs.push_back(std::move(spec));
  }
  const auto columns = compute_indicators(bars, specs);
  ASSERT_TRUE(columns) << columns.error();
  // At least one column per spec is required, not exactly one, so a spec may yield several and
  // each name is checked below.
  ASSERT_GE(columns->size(), specs.size());
  for (const IndicatorColumn& c : *columns) EXPECT_EQ(reserved_column_name_fault("f", c.name), std::nullopt) << c.name;
}

}  // namespace
}  // namespace zeph
