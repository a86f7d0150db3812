// The extended risk and return ratios of the dashboard document (Sharpe, Sortino, Calmar, value at risk, Omega,
// Kestner, ...), computed from a run's equity samples. Pure: no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "engine/records.h"

namespace zeph {

// One equity sample as the dashboard builder derives it from a result's equity curve.
struct EquityPointCli {
  std::int64_t timestamp = 0;  // Unix seconds
  double equity = 0.0;
  double returns = 0.0;  // against the previous sample
  double cumulative_returns = 0.0;
};

// Every figure is already rounded half away from zero; per-cent figures are multiplied by 100 first.
struct PerformanceMetrics {
  std::optional<double> sharpe_ratio;
  std::optional<double> sortino_ratio;
  std::optional<double> modified_sharpe_ratio;
  double total_return = 0.0;
  double annual_return = 0.0;
  double calmar_ratio = 0.0;
  double max_drawdown = 0.0;
  double volatility = 0.0;
  double downside_volatility = 0.0;
  double var_95 = 0.0;
  double cvar_95 = 0.0;
  double profit_factor = 0.0;
  double recovery_factor = 0.0;
  double ulcer_index = 0.0;
  double information_ratio = 0.0;
  double treynor_ratio = 0.0;
  double tracking_error = 0.0;
  double jensen_alpha = 0.0;
  double max_drawdown_duration_days = 0.0;
  double sterling_ratio = 0.0;
  double burke_ratio = 0.0;
  double omega_ratio = 0.0;
  double kestner_ratio = 0.0;
  double total_commission = 0.0;
  double commission_pct_of_capital = 0.0;
  double avg_commission_per_trade = 0.0;
  double commission_impact_on_returns = 0.0;
};

// Room a caller may lend the calculator, so that a run of many points takes no fresh memory of its own.
struct MetricsScratch {
  std::span<double> logs;          // one per point: the log equities, taken once instead of in each pass
  std::span<std::int64_t> lowest;  // the candidates for the lowest returns
};
struct MetricsScratchSize {
  std::size_t logs = 0;
  std::size_t lowest = 0;
};

class DashboardGenerator {
 public:
  // The scratch that serves `points` points; smaller spans are not used (the calculator then allocates).
  static MetricsScratchSize scratch_size(std::size_t points);
  // `bar_spacing_seconds` <= 0 when the caller has none: the number of returns then stands for a year.
  static PerformanceMetrics calculate_performance_metrics(const BacktestResult& result,
                                                          std::span<const EquityPointCli> points,
                                                          double bar_spacing_seconds);
  // The same figures, bit for bit, using the lent room.
  static PerformanceMetrics calculate_performance_metrics(const BacktestResult& result,
                                                          std::span<const EquityPointCli> points,
                                                          double bar_spacing_seconds, MetricsScratch scratch);
  // And, unrounded, the deepest fall of a point below the running peak of the points before it (a fraction,
  // <= 0; 0 for fewer than two points), which the caller would otherwise find by a pass of its own.
  static PerformanceMetrics calculate_performance_metrics(const BacktestResult& result,
                                                          std::span<const EquityPointCli> points,
                                                          double bar_spacing_seconds, MetricsScratch scratch,
                                                          double& deepest_fraction);
  // Root mean square of the per-cent depths of the points below their running peak (only those points).
  static double calculate_ulcer_index_from_equity(std::span<const EquityPointCli> points);
};

}  // namespace zeph
