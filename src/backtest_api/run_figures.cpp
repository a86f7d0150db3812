/*
 * Boils a run's document down to a handful of figures, scaling return and drawdown from fractions
 * to percent points.
 */
#include "backtest_api/run_figures.h"

#include <cstdint>

namespace zeph {

std::optional<double> run_sharpe(const DashboardResultCli& doc) {
  if (auto it = doc.backtest_result.metrics.find("sharpe_ratio"); it != doc.backtest_result.metrics.end())
    return it->second;
  return doc.performance_metrics.sharpe_ratio;
}

RunFigures run_figures_of(const DashboardResultCli& doc) {
  const PerformanceMetricsCli& pm = doc.performance_metrics;
  const TradeStatisticsCli& ts = doc.trade_statistics;
  // A total_return of 0.125 becomes 12.5; a negative trade count becomes 0, as the cast would wrap
  // it.
  return RunFigures{pm.total_return * 100.0, run_sharpe(doc).value_or(0.0), pm.max_drawdown * 100.0,
                    ts.total_trades < 0 ? 0u : static_cast<std::uint64_t>(ts.total_trades), ts.win_rate};
}

}  // namespace zeph
