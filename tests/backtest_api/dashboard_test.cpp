// The dashboard document on small hand-checked runs: generator figures, writers, LTTB and the transport copy.
#include "backtest_api/dashboard.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json_writer.h"
#include "test_support.h"

namespace zeph {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kJan1 = 1704067200;  // 2024-01-01
constexpr std::int64_t kFeb1 = 1706745600;
constexpr std::int64_t kMar1 = 1709251200;

Bar bar(std::int64_t t, double close) { return Bar{t, close, close + 5, close - 5, close, 1000}; }

TradeResult trade(std::int64_t in, std::int64_t out, double entry, double exit, const char* side, double qty,
                  double pnl, ExitReason reason) {
  TradeResult t;
  t.entry_time = in;
  t.exit_time = out;
  t.entry_price = entry;
  t.exit_price = exit;
  t.side = side;
  t.quantity = qty;
  t.contract_size = 1.0;
  t.pnl = pnl;
  t.returns = pnl / (entry * qty) * 100.0;
  t.exit_reason = reason;
  t.commission_amount = 0.5;
  return t;
}

// Three trades over three months: a take-profit, a short with pnl 0 entered between bars (no entry bar), and a
// long that is under water for one bar before it ends with the data.
struct Fixture {
  std::vector<Bar> bars{bar(kJan1, 100),        bar(kJan1 + kDay, 110), bar(kFeb1, 105),
                        bar(kFeb1 + kDay, 120), bar(kMar1, 90),         bar(kMar1 + kDay, 100)};
  BacktestResult result() const {
    BacktestResult r;
    r.initial_capital = 1000;
    r.final_capital = 1020;
    r.total_return = 0.02;
    r.total_trades = 3;
    r.winning_trades = 2;
    r.equity_curve = {1000, 1010, 1020};
    r.equity_curve_timestamps = {kJan1, kFeb1, kMar1 + kDay};
    r.trades = {trade(kJan1, kJan1 + kDay, 100, 110, "long", 1, 10, ExitReason::TakeProfit),
                trade(kFeb1 + 3600, kFeb1 + kDay, 105, 105, "short", 1, 0, ExitReason::Signal),
                trade(kMar1, kMar1 + kDay, 95, 100, "long", 2, 10, ExitReason::EndOfData)};
    r.metrics = {{"sharpe_ratio", 1.25}};
    r.total_commission = 1.5;
    r.drawdown_series = {{kJan1, 0.0}};
    r.daily_returns = {{"2024-01-01", 0.0}};
    return r;
  }
  DashboardResultCli build(std::optional<std::span<const Bar>> intrabar = std::nullopt) const {
    DashboardGeneratorCli gen{1000, 0.001, 0, 1, intrabar.has_value()};
    return gen.generate_dashboard(result(), bars, intrabar);
  }
};

void check_golden(const std::string& text, const std::string& name) {
  const fs::path file = fs::path(ZEPH_SOURCE_DIR) / "tests/backtest_api/golden" / name;
  if (std::getenv("ZEPH_UPDATE_GOLDEN")) zeph::testing::write_text(file, text);
  EXPECT_EQ(text, zeph::testing::slurp(file)) << name;
}

TEST(DashboardGenerator, HandCheckedRunAndItsGoldenDocuments) {
  const DashboardResultCli d = Fixture{}.build();
  const json j = json::parse(to_json(d));

  // Equity: realised plus open profit; the short enters after its month's first bar and adds nothing.
  std::vector<double> equity;
  for (const auto& p : d.equity_curve) equity.push_back(p.equity);
  EXPECT_EQ(equity, (std::vector<double>{1000, 1010, 1010, 1010, 1000, 1020}));
  EXPECT_DOUBLE_EQ(d.equity_curve[1].returns, 0.01);
  EXPECT_DOUBLE_EQ(d.equity_curve[4].returns, -10.0 / 1010.0);
  EXPECT_DOUBLE_EQ(d.drawdown_curve[4].drawdown, -10.0);
  EXPECT_DOUBLE_EQ(d.drawdown_curve[4].peak_equity, 1010.0);
  EXPECT_DOUBLE_EQ(d.drawdown_curve[4].drawdown_pct, -10.0 / 1010.0 * 100.0);
  EXPECT_DOUBLE_EQ(d.performance_metrics.max_drawdown, -10.0 / 1010.0);

  // January and February only: the latest month is dropped.
  ASSERT_EQ(d.monthly_returns.size(), 2u);
  EXPECT_EQ(d.monthly_returns[0].month, 1);
  EXPECT_DOUBLE_EQ(d.monthly_returns[0].return_pct, 1.0);
  EXPECT_EQ(d.monthly_returns[0].trades_count, 1);
  EXPECT_EQ(d.monthly_returns[1].month, 2);
  EXPECT_EQ(d.monthly_returns[1].return_pct, 0.0);

  const auto& t = d.extended_trades;
  EXPECT_EQ(t[0].max_favorable_excursion_signed, 15.0);
  EXPECT_EQ(t[0].max_adverse_excursion_signed, -5.0);
  EXPECT_FALSE(t[1].entry_bar_ohlc.has_value());
  EXPECT_TRUE(t[1].exit_bar_ohlc.has_value());
  EXPECT_EQ(t[1].duration_bars, 0);  // 23 hours of 1-day bars
  EXPECT_EQ(t[1].max_adverse_excursion_signed, -20.0);
  EXPECT_EQ(t[1].max_adverse_excursion, 20.0);
  EXPECT_EQ(t[2].duration_bars, 1);
  EXPECT_TRUE(j["extended_trades"][0]["intrabar_data"].is_null());

  const auto& s = d.trade_statistics;
  EXPECT_EQ(s.winning_trades, 2);
  EXPECT_EQ(s.losing_trades, 0);
  EXPECT_EQ(s.max_consecutive_wins, 1);  // the zero trade ends the run
  EXPECT_DOUBLE_EQ(s.avg_trade_duration, 85200.0);
  EXPECT_EQ(s.kelly_criterion, 0.0);  // no loser

  // Holds are counted on the bars: the trade opened inside a bar and closed at the next one was held one bar,
  // although its 23 hours are less than the 1-day interval.
  EXPECT_EQ(d.exit_diagnostics.median_hold_bars, 1.0);
  EXPECT_EQ(d.exit_diagnostics.average_hold_bars, 1.0);
  EXPECT_EQ(d.exit_diagnostics.by_reason.at("TakeProfit").share_pct, 33.33);
  EXPECT_TRUE(d.exit_diagnostics.warnings.empty());
  EXPECT_EQ(d.performance_metrics.total_commission, 1.5);
  EXPECT_EQ(d.performance_metrics.avg_commission_per_trade, 0.5);
  EXPECT_EQ(d.performance_metrics.commission_impact_on_returns, 7.5);
  EXPECT_EQ(d.mode, "standard");
  EXPECT_FALSE(j.contains("trades_truncated_total"));

  check_golden(to_json(d, JsonLayout::Pretty), "full.json");
  check_golden(to_json(compact_for_transport(d, 2000), JsonLayout::Pretty), "compact.json");
}

TEST(DashboardGenerator, KellyUsesTheWinLossRatioAsDivisor) {
  BacktestResult r;
  for (double pnl : {200.0, -100.0, 200.0, -100.0, 200.0})
    r.trades.push_back(trade(0, 60, 100, 100, "long", 1, pnl, ExitReason::Signal));
  const auto d = DashboardGeneratorCli{}.generate_dashboard(r, {}, std::nullopt);
  EXPECT_DOUBLE_EQ(d.trade_statistics.expectancy, 80.0);
  EXPECT_DOUBLE_EQ(d.trade_statistics.kelly_criterion, 0.4);
}

TEST(DashboardGenerator, ExitWarnings) {
  auto warnings = [](std::vector<ExitReason> reasons) {
    BacktestResult r;
    for (auto x : reasons) r.trades.push_back(trade(0, 60, 100, 101, "long", 1, 1, x));
    return DashboardGeneratorCli{}.generate_dashboard(r, {}, std::nullopt).exit_diagnostics.warnings;
  };
  using W = std::vector<std::string>;
  EXPECT_EQ(warnings({}), W{"No trades were produced; exit behavior cannot be validated."});
  EXPECT_EQ(warnings({ExitReason::Signal, ExitReason::StrategyExit}),
            W{"All trades exited by signal; configured TP/SL may be non-binding or absent. Check decimal-fraction "
              "units (0.02 = 2%)."});
  EXPECT_EQ(warnings({ExitReason::Signal, ExitReason::EndOfData}),
            W{"No TakeProfit or StopLoss exits occurred. Verify exit distances and decimal-fraction units."});
  EXPECT_EQ(warnings({ExitReason::Signal, ExitReason::TakeProfit}), W{});
}

TEST(DashboardGenerator, IntrabarPathsAndEdgeInputs) {
  Fixture f;
  // Finer bars inside the first trade only: its excursions come from their closes, the others' are 0.
  const std::vector<Bar> finer{bar(kJan1 + 3600, 97), bar(kJan1 + 7200, 108), bar(kJan1 + 2 * kDay, 150)};
  const auto d = f.build(std::span<const Bar>(finer));
  ASSERT_TRUE(d.extended_trades[0].intrabar_data);
  ASSERT_EQ(d.extended_trades[0].intrabar_data->size(), 2u);
  EXPECT_EQ(d.extended_trades[0].max_favorable_excursion_signed, 8.0);
  EXPECT_EQ(d.extended_trades[0].max_adverse_excursion_signed, -3.0);
  EXPECT_EQ((*d.extended_trades[0].intrabar_data)[1].unrealized_pnl, 8.0);
  EXPECT_TRUE(d.extended_trades[2].intrabar_data->empty());
  EXPECT_EQ(d.extended_trades[2].max_adverse_excursion_signed, 0.0);

  // An empty finer list: paths are empty arrays, excursions come from the bars.
  const std::vector<Bar> none;
  const auto e = f.build(std::span<const Bar>(none));
  EXPECT_TRUE(e.extended_trades[0].intrabar_data && e.extended_trades[0].intrabar_data->empty());
  EXPECT_EQ(e.extended_trades[0].max_favorable_excursion_signed, 15.0);

  // No bars: interval 60, empty curves, Sharpe null.
  const auto n = DashboardGeneratorCli{}.generate_dashboard(f.result(), {}, std::nullopt, "dashboard");
  EXPECT_TRUE(n.equity_curve.empty());
  EXPECT_FALSE(n.performance_metrics.sharpe_ratio);
  EXPECT_EQ(n.extended_trades[0].duration_bars, kDay / 60);
  EXPECT_EQ(n.mode, "dashboard");

  std::vector<Bar> minutes;
  for (std::int64_t t : {0, 60, 120, 420, 480}) minutes.push_back(bar(t, 1));
  EXPECT_EQ(bar_interval(minutes), 60);
}

TEST(DashboardWriters, SortedFormsMatchGenericKeyOrder) {
  const DashboardResultCli d = Fixture{}.build();
  auto both = [](auto write_sorted, const auto& record) {
    std::string direct;
    JsonWriter w(direct);
    write_sorted(w, record);
    return std::pair(direct, to_json(json::parse(to_json(record))));
  };
  auto trade_sorted = [](JsonWriter& w, const ExtendedTradeInfoCli& t) { write_json_sorted(w, t); };
  for (const auto& t : d.extended_trades) {
    auto [a, b] = both(trade_sorted, t);
    EXPECT_EQ(a, b);
  }
  ExtendedTradeInfoCli with_path = d.extended_trades[0];
  with_path.intrabar_data = std::vector<IntrabarPointCli>{{1, 2, 3, 4, 5}};
  auto [a, b] = both(trade_sorted, with_path);
  EXPECT_EQ(a, b);
  auto [m1, m2] =
      both([](JsonWriter& w, const PerformanceMetricsCli& m) { write_json_sorted(w, m); }, d.performance_metrics);
  EXPECT_EQ(m1, m2);
  auto [e1, e2] = both([](JsonWriter& w, const EquityPointCli& p) { write_json_sorted(w, p); }, d.equity_curve[4]);
  EXPECT_EQ(e1, e2);
  auto [d1, d2] = both([](JsonWriter& w, const DrawdownPointCli& p) { write_json_sorted(w, p); }, d.drawdown_curve[4]);
  EXPECT_EQ(d1, d2);
  auto [r1, r2] = both([](JsonWriter& w, const MonthlyReturnCli& p) { write_json_sorted(w, p); }, d.monthly_returns[0]);
  EXPECT_EQ(r1, r2);
}

TEST(DashboardWriters, StepsWriteTheDocumentTextInAnyPieceSize) {
  Fixture f;
  const std::vector<Bar> finer{bar(kJan1 + 3600, 97), bar(kJan1 + 7200, 108)};
  DashboardResultCli with_paths = f.build(std::span<const Bar>(finer));
  with_paths.trades_truncated_total = 7;  // the member that is left out when absent, present here
  for (const DashboardResultCli& d : {f.build(), with_paths}) {
    const std::string whole = to_json(d);
    // Pieces of one byte end every step at its first element; large ones take the whole document at once.
    for (std::size_t piece : {std::size_t{1}, std::size_t{97}, std::size_t{1} << 20}) {
      JsonSteps steps;
      dashboard_json_steps(steps, d);
      auto stream = std::move(steps).stream(nullptr);
      std::string out, part;
      bool more = true;
      while (more) {
        part.clear();
        more = stream->next(part, piece);
        out += part;
      }
      EXPECT_EQ(out, whole) << piece;
    }
  }
}

TEST(Lttb, SelectionRules) {
  const std::vector<double> xs{0, 1, 2, 3, 4}, ys{0, 10, 0, 10, 0};
  EXPECT_EQ(lttb_indices(xs, ys, 3), (std::vector<std::size_t>{0, 1, 4}));
  for (std::uint64_t budget : {0u, 1u, 2u, 5u, 9u}) EXPECT_EQ(lttb_indices(xs, ys, budget).size(), 5u) << budget;

  std::vector<EquityPointCli> curve(2001);
  for (std::size_t i = 0; i < curve.size(); ++i)
    curve[i] = {static_cast<std::int64_t>(i), 100.0 + static_cast<double>(i % 7), 0, 0};
  EXPECT_EQ(downsample_equity_curve(std::span(curve).first(2000), 2000).size(), 2000u);
  const auto thin = downsample_equity_curve(curve, 2000);
  ASSERT_EQ(thin.size(), 2000u);
  EXPECT_EQ(thin.front().timestamp, 0);
  EXPECT_EQ(thin.back().timestamp, 2000);
  for (std::size_t i = 1; i < thin.size(); ++i) ASSERT_LT(thin[i - 1].timestamp, thin[i].timestamp);
}

TEST(TransportCopy, CapsTradesDropsBulkAndKeepsSummaries) {
  Fixture f;
  const std::vector<Bar> finer{bar(kJan1 + 3600, 97)};
  DashboardResultCli d = f.build(std::span<const Bar>(finer));
  const auto c = compact_for_transport(d, 3);
  EXPECT_TRUE(c.backtest_result.trades.empty());
  EXPECT_TRUE(c.backtest_result.equity_curve.empty());
  EXPECT_TRUE(c.backtest_result.equity_curve_timestamps.empty());
  EXPECT_TRUE(c.backtest_result.drawdown_series.empty());
  EXPECT_EQ(c.backtest_result.daily_returns.size(), 1u);
  EXPECT_EQ(c.backtest_result.metrics, d.backtest_result.metrics);
  EXPECT_EQ(c.equity_curve.size(), 3u);
  EXPECT_EQ(c.drawdown_curve.size(), 3u);
  for (const auto& t : c.extended_trades) EXPECT_FALSE(t.intrabar_data);
  EXPECT_TRUE(d.extended_trades[0].intrabar_data);  // the stored document is untouched

  for (auto [n, truncated] : {std::pair<std::size_t, bool>{12345, true}, {10000, false}}) {
    DashboardResultCli many;
    many.extended_trades.resize(n);
    for (std::size_t i = 0; i < n; ++i) many.extended_trades[i].trade_id = static_cast<std::int32_t>(i + 1);
    const auto k = compact_for_transport(many, 2000);
    ASSERT_EQ(k.extended_trades.size(), 10000u);
    EXPECT_EQ(k.extended_trades.back().trade_id, 10000);
    EXPECT_EQ(k.trades_truncated_total.has_value(), truncated);
    if (truncated) EXPECT_EQ(*k.trades_truncated_total, 12345u);
    // The key is the document's own (no trade has one), so a look at the text tells whether it was written, and
    // with what count, without parsing ten thousand trades under the sanitizers.
    const std::string text = to_json(k);
    EXPECT_EQ(text.find("\"trades_truncated_total\":") != std::string::npos, truncated);
    if (truncated) EXPECT_NE(text.find("\"trades_truncated_total\":12345"), std::string::npos);
  }
}

// A run long enough for the document's parts to be built on the pool, its drawdown curve in three chunks:
// six-minute bars over nineteen months whose price peaks in the first chunk and stays below that peak in the
// others, two overlapping trades and one that ends under water. The figures equal
// the plain computations over the curves.
TEST(DashboardGenerator, LongRunOnThePoolMatchesPlainSums) {
  std::vector<Bar> bars;
  for (std::int64_t i = 0; i < 140'000; ++i)
    bars.push_back(bar(kJan1 + i * 360, 100.0 + 40.0 * std::sin(static_cast<double>(i) * (M_PI / 90000.0))));
  BacktestResult r;
  r.initial_capital = 1000;
  r.trades = {trade(bars[100].timestamp, bars[9000].timestamp, 100, 110, "long", 2, 20, ExitReason::Signal),
              trade(bars[5000].timestamp, bars[20000].timestamp, 110, 100, "short", 1, 10, ExitReason::StopLoss),
              trade(bars[25000].timestamp, bars[139999].timestamp, 100, 90, "long", 3, -30, ExitReason::EndOfData)};
  r.total_trades = 3;
  const auto d = DashboardGeneratorCli{1000, 0, 0, 1, false}.generate_dashboard(r, bars, std::nullopt);
  ASSERT_EQ(d.equity_curve.size(), bars.size());

  double peak = 1000.0, first_peak = d.equity_curve[0].equity, deepest = 0.0, sum = 0.0;
  std::size_t drawdown_mismatches = 0;
  for (std::size_t i = 0; i < bars.size(); ++i) {
    const double e = d.equity_curve[i].equity;
    sum += d.equity_curve[i].returns;
    peak = std::max(peak, e);
    drawdown_mismatches += d.drawdown_curve[i].drawdown_pct != (e - peak) / peak * 100.0;
    first_peak = std::max(first_peak, e);
    deepest = std::min(deepest, (e - first_peak) / first_peak);
  }
  EXPECT_EQ(drawdown_mismatches, 0u);
  EXPECT_EQ(d.performance_metrics.max_drawdown, deepest);
  EXPECT_LT(deepest, 0.0);
  EXPECT_EQ(d.performance_metrics.annual_return, 31'536'000.0 / 360.0 * (sum / static_cast<double>(bars.size())));

  // January 2024 to July 2025; the running month (August) is left out.
  ASSERT_EQ(d.monthly_returns.size(), 19u);
  EXPECT_EQ(d.monthly_returns[1].month, 2);
  ASSERT_EQ(d.extended_trades.size(), 3u);
  EXPECT_EQ(d.extended_trades[2].trade_id, 3);
  EXPECT_EQ(d.extended_trades[1].duration_bars, 15'000);
  EXPECT_EQ(d.trade_statistics.losing_trades, 1);
  EXPECT_EQ(d.exit_diagnostics.by_reason.size(), 3u);
}

}  // namespace
}  // namespace zeph
