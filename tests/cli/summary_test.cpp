// The console summary and the dashboard statistics, on hand-made results.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "cli/dashboard_export.h"
#include "cli/summary.h"
#include "base/json_writer.h"
#include "test_support.h"

namespace zeph::cli {
namespace {

// The prices are fixed at 100 and 101 while pnl is whatever the caller passes, so neither follows
// from the other. The default times lie 3600 seconds apart, which the statistics test reads as a
// duration of 1.0.
TradeResult trade(double pnl, double returns = 0.0, std::int64_t entry = 0, std::int64_t exit = 3600) {
  TradeResult t;
  t.entry_time = entry;
  t.exit_time = exit;
  t.entry_price = 100.0;
  t.exit_price = 101.0;
  t.side = "long";
  t.pnl = pnl;
  t.returns = returns;
  t.exit_reason = ExitReason::Signal;
  t.quantity = 1.0;
  return t;
}

// Capital, counts and total return follow from the list: {300, -100, -50} gives a final capital of
// 100150, one winner, two losers and a return of 0.0015. Equity curve, drawdowns and per-trade
// returns are not derived, so a test that needs them fills them in itself.
BacktestResult result_with(std::vector<double> pnls) {
  BacktestResult r;
  r.initial_capital = 100000.0;
  r.final_capital = 100000.0;
  for (double p : pnls) {
    r.trades.push_back(trade(p));
    r.final_capital += p;
    // Both comparisons are strict: a trade with pnl 0 counts in total_trades but is neither winner
    // nor loser, so the two counts need not add up to the total.
    if (p > 0) ++r.winning_trades;
    if (p < 0) ++r.losing_trades;
  }
  r.total_trades = r.trades.size();
  r.total_return = (r.final_capital - r.initial_capital) / r.initial_capital;
  return r;
}

std::string summary(const BacktestResult& r) {
  std::ostringstream out;
  print_results(r, out);
  return out.str();
}

TEST(Summary, NoTradesPrintsOnlyTheFixedLines) {
  auto text = summary(result_with({}));
  EXPECT_EQ(text,
            "\n🎯 === BACKTEST RESULTS ===\n💰 Initial Capital: $100000.00\n💰 Final Capital: $100000.00\n"
            "📈 Total Return: 0.00%\n📊 Total Trades: 0\n✅ Winning Trades: 0\n❌ Losing Trades: 0\n"
            "==========================================\n\n");
}

TEST(Summary, WinnersLosersAndZeroPnl) {
  // One winner in four trades gives 25%, because the zero trade stays in the denominator. The
  // losers average (-100 - 50) / 2 = -75, and the profit factor is the gross ratio 300 / 150 = 2,
  // not the ratio of the averages, which would be 4.
  auto text = summary(result_with({300, -100, -50, 0}));
  EXPECT_NE(text.find("🎯 Win Rate: 25.00%\n"), std::string::npos);
  EXPECT_NE(text.find("💚 Avg Winning Trade: $300.00\n"), std::string::npos);
  EXPECT_NE(text.find("💔 Avg Losing Trade: $-75.00\n"), std::string::npos);
  EXPECT_NE(text.find("⚖️ Profit Factor: 2.00\n"), std::string::npos);

  // Without a loser there is no loss to average or divide by, so both lines are left out rather
  // than printed as zero or infinity.
  auto all_win = summary(result_with({10, 20}));
  EXPECT_NE(all_win.find("Win Rate: 100.00%"), std::string::npos);
  EXPECT_EQ(all_win.find("Avg Losing"), std::string::npos);
  EXPECT_EQ(all_win.find("Profit Factor"), std::string::npos);

  auto r = result_with({});
  r.total_return = 0.123456;
  EXPECT_NE(summary(r).find("📈 Total Return: 12.35%"), std::string::npos);
  r.final_capital = std::nan("");
  EXPECT_NE(summary(r).find("Final Capital: $NaN"), std::string::npos);
}

TEST(DashboardStats, FormulasAndGuards) {
  std::vector<Bar> bars(2);
  bars[0].timestamp = 0;
  // 730 days are two years of 365 days, so a total return of 0.21 annualises to 1.21^(1/2) - 1 =
  // 0.1. The tolerance below absorbs the rounding of the power.
  bars[1].timestamp = 730 * 86400;
  auto r = result_with({});
  r.total_return = 0.21;
  auto s = dashboard_stats(r, bars);
  EXPECT_DOUBLE_EQ(s.period_days, 730.0);
  EXPECT_NEAR(s.annual_return, 0.1, 1e-12);

  // Half a day must be reported as one whole day. The bars keep this span for the cases that
  // follow.
  bars[1].timestamp = 12 * 3600;
  EXPECT_EQ(dashboard_stats(r, bars).period_days, 1.0);

  auto none = dashboard_stats(result_with({}), bars);
  EXPECT_EQ(none.annual_return, 0.0);
  EXPECT_EQ(none.win_rate, 0.0);
  EXPECT_EQ(none.profit_factor, 0.0);
  EXPECT_EQ(none.sharpe_ratio, 0.0);
  EXPECT_EQ(none.avg_trade_duration, 0.0);

  // A sample variance divides by n - 1, which is 0 for one trade, so volatility must come out as
  // 0, and so must the Sharpe ratio, which divides by it. The return of 3.0 shows that these zeros
  // do not come from a zero return.
  auto one = result_with({50});
  one.trades[0].returns = 3.0;
  auto s1 = dashboard_stats(one, bars);
  EXPECT_EQ(s1.volatility, 0.0);
  EXPECT_EQ(s1.sharpe_ratio, 0.0);

  auto two = result_with({300, -100, -50});
  two.trades[0].returns = 3.0;
  two.trades[1].returns = -1.0;
  two.trades[2].returns = -0.5;
  // The peak is 100300 and the low after it 100150, so the drawdown is 150 / 100300, about 0.15 in
  // percent, measured from the peak and not from the initial capital.
  two.equity_curve = {100000.0, 100300.0, 100200.0, 100150.0};
  auto s2 = dashboard_stats(two, bars);
  EXPECT_DOUBLE_EQ(s2.profit_factor, 2.0);
  EXPECT_DOUBLE_EQ(s2.avg_losing_trade, -75.0);
  EXPECT_DOUBLE_EQ(s2.largest_win, 300.0);
  EXPECT_DOUBLE_EQ(s2.largest_loss, -100.0);
  EXPECT_DOUBLE_EQ(s2.avg_trade_duration, 1.0);
  EXPECT_DOUBLE_EQ(s2.max_drawdown, 150.0 / 100300.0 * 100.0);
  // mean 0.5, sample variance ((2.5)^2 + (1.5)^2 + 1^2) / 2 = 4.75
  EXPECT_DOUBLE_EQ(s2.volatility, std::sqrt(4.75) * 100.0);
  // The Sharpe ratio takes 0.02 off the mean return and divides by the plain deviation, not by the
  // volatility already scaled to percent: 0.48 / 2.179 is about 0.22.
  EXPECT_DOUBLE_EQ(s2.sharpe_ratio, (0.5 - 0.02) / std::sqrt(4.75));
}

TEST(DashboardExport, TradesCsvForms) {
  auto r = result_with({12.345, -3.0});
  // Each trade sets one level and leaves the other unset, which must give an empty cell. Levels
  // are written as short plain decimals, 105 and 0.00000015 without an exponent, while pnl has two
  // fixed decimals, so 12.345 becomes 12.35.
  r.trades[0].take_profit = 105.0;
  r.trades[1].stop_loss = 0.00000015;
  r.trades[1].exit_reason = ExitReason::EndOfData;
  auto csv = trades_csv(r);
  EXPECT_EQ(csv,
            "trade_id,entry_time,exit_time,entry_price,exit_price,side,pnl,returns,exit_reason,quantity,commission,"
            "take_profit,stop_loss\n"
            "1,0,3600,100.000000,101.000000,long,12.35,0.000000,Signal,1.00,0.00,105,\n"
            "2,0,3600,100.000000,101.000000,long,-3.00,0.000000,EndOfData,1.00,0.00,,0.00000015\n");
  EXPECT_EQ(trades_csv(result_with({})).find('\n'), trades_csv(result_with({})).size() - 1);
}

TEST(DashboardExport, DocumentKeysInByteOrder) {
  auto r = result_with({1.0});
  r.equity_curve = {100000.0, 100001.0};
  auto doc = dashboard_document(r, dashboard_stats(r, {}), 2, 1700000000);
  // The quotes and the colon are part of the search, so the key trades cannot match inside
  // trade_statistics, and a bare word in a value is not taken for a key.
  auto pos = [&](const char* k) { return doc.find(std::string("\"") + k + "\": "); };
  EXPECT_LT(pos("backtest_summary"), pos("equity_curve"));
  EXPECT_LT(pos("equity_curve"), pos("generated_at"));
  EXPECT_LT(pos("generated_at"), pos("period_days"));
  EXPECT_LT(pos("period_days"), pos("total_bars"));
  EXPECT_LT(pos("total_bars"), pos("trade_statistics"));
  EXPECT_LT(pos("trade_statistics"), pos("trades"));
  EXPECT_NE(doc.find("\"generated_at\": 1700000000"), std::string::npos);
  EXPECT_NE(doc.find("\"take_profit\": null"), std::string::npos);
  EXPECT_EQ(doc.back(), '}');
}

// The file is written in pieces as it is formatted; what lands on disk must be the whole text all the same.
TEST(ResultFile, WrittenInPiecesIsTheWholeDocument) {
  zeph::testing::TempDir dir;
  BacktestResult r = result_with({250.0, -75.5, 0.0});
  for (int i = 0; i < 120000; ++i) {  // several MiB of text, so several pieces
    r.equity_curve.push_back(100000.0 + i * 0.37);
    r.equity_curve_timestamps.push_back(1'700'000'000 + 60 * i);
    r.drawdown_series.push_back({1'700'000'000 + 60 * i, i % 7 == 0 ? 0.0 : 1.0 / (i + 3)});
  }
  r.metrics["sharpe_ratio"] = std::nan("");
  std::ostringstream out;
  ASSERT_TRUE(save_results(r, dir / "result.json", out));
  EXPECT_EQ(zeph::testing::slurp(dir / "result.json"), to_json(r, JsonLayout::Pretty));
  EXPECT_EQ(out.str(), "💾 Results saved to: " + (dir / "result.json").string() + "\n");

  // The compact layout, which server answers use, in pieces as well.
  std::string text, joined;
  JsonWriter compact(text, JsonLayout::Compact);
  // The callback must take the text and clear it, because the writer goes on appending to the same
  // string. What was written after the last call is still in text, hence joined + text below.
  write_json_in_pieces(compact, text, r, std::size_t{1} << 16, [&] {
    joined += text;
    text.clear();
  });
  EXPECT_EQ(joined + text, to_json(r));

  std::ostringstream quiet;
  // The folder is not created on the way: the error carries the path and the system's reason, and
  // the success line stays unprinted.
  auto missing = save_results(r, dir / "no-such-folder" / "result.json", quiet);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            (dir / "no-such-folder" / "result.json").string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(quiet.str(), "");
}

// The long lists are formatted in parallel blocks straight from the records; the text must stay what the writer
// gives, for every value the records can hold, in both layouts, across block boundaries.
TEST(ResultFile, StreamedBlocksAreTheWritersText) {
  zeph::testing::TempDir dir;
  BacktestResult r = result_with({});
  const double odd[] = {0.0,  -0.0, 1e16, -1.5e-7, 123456789.125, 1e-5, 0.1 + 0.2, std::nan(""),
                        INFINITY, -INFINITY, 5e-324, 1.7976931348623157e308};
  const std::string sides[] = {"long", "short", "", "a\"b\\c", "tab\tnew\nline\x01", "\xc3\xa9t\xc3\xa9",
                               "broken\xff\xc3"};
  for (int i = 0; i < 5000; ++i) {  // more than a block of each list
    // INT64_MIN + i and INT64_MAX - i cannot overflow here and give the longest integers a record
    // can hold, up to 20 characters with the sign.
    TradeResult t = trade(odd[i % 12], odd[(i + 5) % 12], INT64_MIN + i, INT64_MAX - i);
    t.side = sides[i % 7];
    t.exit_reason = static_cast<ExitReason>(i % 11);
    if (i % 3 == 0) t.take_profit = odd[i % 12];
    if (i % 4 == 0) t.stop_loss = -1.0 / (i + 1);
    r.trades.push_back(t);
  }
  for (int i = 0; i < 60000; ++i) {
    r.equity_curve.push_back(i % 13 == 0 ? odd[i % 12] : 100000.0 + i * 0.37);
    r.equity_curve_timestamps.push_back(i % 17 == 0 ? -i : 1'700'000'000 + 60 * i);
    r.drawdown_series.push_back({1'700'000'000 + 60 * i, odd[i % 12]});
    r.daily_returns.push_back({i % 5 == 0 ? "x\"y" : "2024-01-01", odd[(i + 1) % 12]});
  }
  std::ostringstream out;
  ASSERT_TRUE(save_results(r, dir / "result.json", out));
  EXPECT_EQ(zeph::testing::slurp(dir / "result.json"), to_json(r, JsonLayout::Pretty));

  std::string compact;
  write_json_streamed(r, JsonLayout::Compact, [&](std::string_view piece) {
    compact += piece;
    return true;
  });
  EXPECT_EQ(compact, to_json(r));

  // A list of one element, and empty lists.
  BacktestResult small = result_with({1.0});
  small.equity_curve = {100000.0};
  std::string one;
  write_json_streamed(small, JsonLayout::Pretty, [&](std::string_view piece) {
    one += piece;
    return true;
  });
  EXPECT_EQ(one, to_json(small, JsonLayout::Pretty));

  // A sink that refuses is not called again.
  int calls = 0;
  write_json_streamed(r, JsonLayout::Pretty, [&](std::string_view) {
    ++calls;
    return false;
  });
  EXPECT_EQ(calls, 1);
}

// A flat curve repeats the text of the point before; values with the same number but other bits (0 and -0, two
// NaNs) must each keep their own text, also where a run of repeats crosses a block.
TEST(ResultFile, RepeatedValuesKeepTheirOwnText) {
  const double runs[] = {100.5, -0.0, 0.0, std::nan(""), -std::nan(""), 1e16, 1e-7, 0.1 + 0.2};
  BacktestResult r = result_with({});
  for (int i = 0; i < 40000; ++i) {
    // The added 1 moves each change of value one step forward: i = 0 to 3 give 100.5, 4 to 8 give
    // -0.0, 9 to 13 give 0.0. The list puts -0.0 beside 0.0 and the two NaNs beside each other, so
    // each look-alike follows directly on the other.
    const double v = runs[(i / 5 + (i % 5 == 4 ? 1 : 0)) % 8];  // runs of four or five equal values
    r.equity_curve.push_back(v);
    r.drawdown_series.push_back({i, v});
    if (i % 8 == 0) {
      TradeResult t = trade(v, v);
      t.take_profit = v;
      r.trades.push_back(t);
    }
  }
  for (JsonLayout layout : {JsonLayout::Pretty, JsonLayout::Compact}) {
    std::string text;
    write_json_streamed(r, layout, [&](std::string_view piece) {
      text += piece;
      return true;
    });
    // Comparing inside EXPECT_TRUE makes a failure print the layout's name and not two very long
    // texts.
    EXPECT_TRUE(text == to_json(r, layout)) << (layout == JsonLayout::Pretty ? "pretty" : "compact");
  }
}

}  // namespace
}  // namespace zeph::cli
