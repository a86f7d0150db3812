// Dashboard statistics use their own formulas (not the run's metrics) because other tools read this file with
// these exact definitions.
#include "cli/dashboard_export.h"

#include <algorithm>
#include <cmath>
#include <ostream>

#include "base/ids.h"
#include "base/json_writer.h"
#include "base/number_text.h"
#include "cli/summary.h"
#include "data_api/finer_bars.h"
#include "engine/engine.h"
#include "engine/engine_settings.h"
#include "engine/performance.h"

namespace zeph::cli {

// Turns the three outcomes of check_finer_bars into the command's terms: an error becomes a
// refusal, a text becomes a warning with the run going on, and an empty value passes silently.
std::expected<void, Error> check_intrabar_overlap(std::span<const Bar> bars, std::span<const Bar> finer,
                                                  const std::filesystem::path& bars_file,
                                                  const std::filesystem::path& finer_file, std::ostream& err) {
  auto checked = check_finer_bars(bars, finer, bars_file.native(), finer_file.native());
  if (!checked) return std::unexpected(Error::msg(std::move(checked.error())));
  if (*checked) err << "zeph: warning: " << **checked << "\n";
  return {};
}

void warn_unchecked_exits(const UncheckedExitBars& bars, std::ostream& err) {
  if (auto w = unchecked_exits_warning(bars)) err << "zeph: warning: " << *w << std::endl;
}

BacktestResult run_cli_intrabar_backtest(std::span<const Bar> bars, std::span<const Bar> finer,
                                         std::span<const BarSignal> signals, const EngineConfig& config,
                                         std::ostream& err) {
  BaseTradingEngine engine = make_engine(config);
  BacktestResult result = engine.run_intrabar_with_bars_and_signals(bars, finer, signals);
  // The bars without an exit check are kept on the engine and not in the result, so they must be
  // reported here, before the engine goes out of scope.
  warn_unchecked_exits(engine.unchecked_exit_bars, err);
  return result;
}

// Both arguments must come from the same run. The bars serve only to measure the period;
// everything else is taken from the result. Fields whose inputs are missing keep the defaults of
// DashboardStats.
DashboardStats dashboard_stats(const BacktestResult& r, std::span<const Bar> bars) {
  DashboardStats s;
  if (!bars.empty()) {
    // Converted before subtracting, so timestamps far apart cannot overflow an integer.
    double span = static_cast<double>(bars.back().timestamp) - static_cast<double>(bars.front().timestamp);
    // Timestamps count seconds: a span of 172800 gives 2 days, while 3600 is raised to 1. The
    // floor also keeps the division by period_days below from meeting zero.
    s.period_days = std::max(span / 86400.0, 1.0);
  }
  // Compounds the whole return to 365 days: 0.10 over 73 days is 1.1 to the power 5, less 1, or
  // about 0.61. The result is a fraction, not a percentage.
  s.annual_return = r.total_return == 0.0 ? 0.0 : std::pow(1.0 + r.total_return, 365.0 / s.period_days) - 1.0;

  double wins = 0.0;
  double losses = 0.0;
  // Losses are summed as a positive amount. A pnl of zero or NaN passes neither test and adds to
  // neither sum.
  for (const auto& t : r.trades) {
    if (t.pnl > 0) wins += t.pnl;
    if (t.pnl < 0) losses += std::fabs(t.pnl);
  }
  // Wins of 300 against losses of 150 give 2. Without any loss the factor is 0, which avoids a
  // division by zero.
  s.profit_factor = losses > 0 ? wins / losses : 0.0;
  s.avg_winning_trade = r.winning_trades != 0 ? wins / static_cast<double>(r.winning_trades) : 0.0;
  // The minus sign restores the direction lost in the sum: 150 lost over 3 losing trades gives
  // -50. The count comes from the result, not from the loop above.
  s.avg_losing_trade = r.losing_trades != 0 ? -losses / static_cast<double>(r.losing_trades) : 0.0;
  s.win_rate = r.total_trades != 0
                   ? static_cast<double>(r.winning_trades) / static_cast<double>(r.total_trades) * 100.0
                   : 0.0;

  const std::size_t n = r.trades.size();
  // The variance divides by n - 1, so it needs two trades; with fewer, volatility and the Sharpe
  // ratio stay 0.
  if (n > 1) {
    double sum = 0.0;
    for (const auto& t : r.trades) sum += t.returns;
    const double mean = sum / static_cast<double>(n);
    double sq = 0.0;
    for (const auto& t : r.trades) sq += (t.returns - mean) * (t.returns - mean);
    const double var = sq / static_cast<double>(n - 1);
    const double sigma = std::sqrt(var);
    s.volatility = sigma * 100.0;
    // Works on returns per trade and is not annualised. Returns of 0.05 and 0.01 have mean 0.03
    // and variance 0.0008, so sigma is about 0.0283 and the ratio about 0.35. Equal returns have
    // no spread, and the test keeps them from dividing by zero.
    s.sharpe_ratio = var > 0 ? (mean - 0.02) / sigma : 0.0;
  }

  s.max_drawdown = PerformanceCalculator::calculate_max_drawdown(r.equity_curve, r.initial_capital) * 100.0;

  for (const auto& t : r.trades) {
    if (std::isnan(t.pnl)) continue;
    // Both extremes start at 0, so a run with only losing trades reports a largest win of 0, and
    // one with only winners a largest loss of 0.
    s.largest_win = std::max(s.largest_win, t.pnl);
    s.largest_loss = std::min(s.largest_loss, t.pnl);
  }
  if (n > 0) {
    double total = 0.0;
    for (const auto& t : r.trades) total += static_cast<double>(t.exit_time) - static_cast<double>(t.entry_time);
    // Seconds to hours: trades held for 1800 and 5400 seconds average 3600, which is 1 hour.
    s.avg_trade_duration = total / static_cast<double>(n) / 3600.0;
  }
  return s;
}

// The time is passed in and not read here, so the same arguments give the same text.
std::string dashboard_document(const BacktestResult& r, const DashboardStats& s, std::size_t total_bars,
                               std::int64_t generated_at) {
  std::string out;
  JsonWriter w(out, JsonLayout::Pretty);
  // Keys in byte order at every level, as other tools diff these files.
  w.begin_object();
  w.key("backtest_summary");
  w.begin_object();
  // Units differ within this object: annual_return and total_return are fractions, while
  // max_drawdown, volatility and win_rate are already multiplied by 100.
  w.field("annual_return", s.annual_return);
  w.field("final_capital", r.final_capital);
  w.field("initial_capital", r.initial_capital);
  w.field("losing_trades", r.losing_trades);
  w.field("max_drawdown", s.max_drawdown);
  w.field("profit_factor", s.profit_factor);
  w.field("sharpe_ratio", s.sharpe_ratio);
  w.field("total_return", r.total_return);
  w.field("total_trades", r.total_trades);
  w.field("volatility", s.volatility);
  w.field("win_rate", s.win_rate);
  w.field("winning_trades", r.winning_trades);
  w.end_object();
  w.field("equity_curve", r.equity_curve);
  w.field("generated_at", generated_at);
  w.field("period_days", s.period_days);
  w.field("total_bars", static_cast<std::uint64_t>(total_bars));
  w.key("trade_statistics");
  w.begin_object();
  w.field("avg_losing_trade", s.avg_losing_trade);
  w.field("avg_trade_duration", s.avg_trade_duration);
  w.field("avg_winning_trade", s.avg_winning_trade);
  w.field("largest_loss", s.largest_loss);
  w.field("largest_win", s.largest_win);
  w.end_object();
  w.key("trades");
  w.begin_array();
  for (const auto& t : r.trades) {
    w.begin_object();
    w.field("commission_amount", t.commission_amount);
    w.field("contract_size", t.contract_size);
    w.field("entry_price", t.entry_price);
    w.field("entry_time", t.entry_time);
    w.field("exit_price", t.exit_price);
    w.field("exit_reason", exit_reason_name(t.exit_reason));
    w.field("exit_time", t.exit_time);
    w.field("pnl", t.pnl);
    w.field("quantity", t.quantity);
    w.field("returns", t.returns);
    w.field("side", t.side);
    w.field("stop_loss", t.stop_loss);
    w.field("take_profit", t.take_profit);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

// The header line and the appends below must keep the same column order, as nothing ties them
// together. Trades are numbered from 1 in the order of the result.
std::string trades_csv(const BacktestResult& r) {
  std::string out =
      "trade_id,entry_time,exit_time,entry_price,exit_price,side,pnl,returns,exit_reason,quantity,commission,"
      "take_profit,stop_loss\n";
  std::size_t id = 1;
  for (const auto& t : r.trades) {
    out += std::to_string(id++);
    out += ',' + std::to_string(t.entry_time);
    out += ',' + std::to_string(t.exit_time);
    out += ',' + fixed_float(t.entry_price, 6);
    out += ',' + fixed_float(t.exit_price, 6);
    out += ',' + t.side;
    out += ',' + fixed_float(t.pnl, 2);
    out += ',' + fixed_float(t.returns, 6);
    out += ',';
    out += exit_reason_name(t.exit_reason);
    out += ',' + fixed_float(t.quantity, 2);
    out += ',' + fixed_float(t.commission_amount, 2);
    // The commas around the two optional levels are written in every case, so a trade without a
    // take profit has an empty cell and its stop loss stays in its own column.
    out += ',';
    if (t.take_profit) out += plain_float(*t.take_profit);
    out += ',';
    if (t.stop_loss) out += plain_float(*t.stop_loss);
    out += '\n';
  }
  return out;
}

std::expected<void, Error> run_dashboard_generation(std::span<const Bar> bars, std::optional<std::span<const Bar>> finer,
                                                    std::span<const BarSignal> signals, const EngineConfig& config,
                                                    const std::filesystem::path& output,
                                                    const std::optional<std::filesystem::path>& trades_path,
                                                    std::ostream& out, std::ostream& err) {
  BacktestResult result;
  // Tests whether finer bars were given, not whether there are any; only the intrabar path can
  // warn about unchecked exits.
  if (finer) {
    result = run_cli_intrabar_backtest(bars, *finer, signals, config, err);
  } else {
    BaseTradingEngine engine = make_engine(config);
    result = engine.run_with_bars_and_signals(bars, signals);
  }
  const auto stats = dashboard_stats(result, bars);
  const auto doc = dashboard_document(result, stats, bars.size(), unix_seconds_now());
  // The two files are written one after the other, not as a pair: if the trades file fails, the
  // dashboard file is already in place and the command still returns the error.
  if (auto w = write_output_file(output, doc); !w) return w;
  out << "📊 Dashboard exported to: " << output.native() << "\n";
  if (trades_path) {
    if (auto w = write_output_file(*trades_path, trades_csv(result)); !w) return w;
    out << "📄 Trades exported to: " << trades_path->native() << "\n";
  }
  return {};
}

}  // namespace zeph::cli
