// The `dashboard` export: one signal-driven backtest written as a dashboard JSON file and, on request, a trades CSV.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "engine/config.h"
#include "engine/records.h"
#include "engine/unchecked_exits.h"

namespace zeph::cli {

// The statistics of the dashboard file, derived from the result alone (not from its metrics).
struct DashboardStats {
  double period_days = 1.0;
  double annual_return = 0.0;
  double profit_factor = 0.0;
  double win_rate = 0.0;
  double avg_winning_trade = 0.0;
  double avg_losing_trade = 0.0;
  double volatility = 0.0;  // percent
  double sharpe_ratio = 0.0;
  double max_drawdown = 0.0;  // percent
  double largest_win = 0.0;
  double largest_loss = 0.0;
  double avg_trade_duration = 0.0;  // hours
};

DashboardStats dashboard_stats(const BacktestResult& result, std::span<const Bar> bars);

// The document, pretty-printed with keys in byte order at every level.
std::string dashboard_document(const BacktestResult& result, const DashboardStats& stats, std::size_t total_bars,
                               std::int64_t generated_at);
std::string trades_csv(const BacktestResult& result);

// Runs the backtest (on finer bars when given) with the config, writes the files and prints one line per file.
std::expected<void, Error> run_dashboard_generation(std::span<const Bar> bars, std::optional<std::span<const Bar>> finer,
                                                    std::span<const BarSignal> signals, const EngineConfig& config,
                                                    const std::filesystem::path& output,
                                                    const std::optional<std::filesystem::path>& trades_path,
                                                    std::ostream& out, std::ostream& err);

// Refuses finer bars that meet none of the main bars (naming both files' spans) and warns on `err` when they meet
// fewer than half of them.
std::expected<void, Error> check_intrabar_overlap(std::span<const Bar> bars, std::span<const Bar> finer,
                                                  const std::filesystem::path& bars_file,
                                                  const std::filesystem::path& finer_file, std::ostream& err);

// The engine run shared by `intrabar-backtest` and the dashboard export; warns on `err` when open positions met
// main bars without finer bars, on which no exit was checked.
BacktestResult run_cli_intrabar_backtest(std::span<const Bar> bars, std::span<const Bar> finer,
                                         std::span<const BarSignal> signals, const EngineConfig& config,
                                         std::ostream& err);

// "zeph: warning: …" on `err` for the main bars of an intrabar run that held a position without finer bars;
// nothing when there were none.
void warn_unchecked_exits(const UncheckedExitBars& bars, std::ostream& err);

}  // namespace zeph::cli
