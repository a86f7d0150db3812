// A run's headline figures as its report and its research rows keep them, read from the run's document in one
// place, so a report archived by run-backtest, one added from the current result and a verification re-run agree.
#pragma once

#include <optional>

#include "backtest_api/dashboard.h"
#include "reports/report.h"

namespace zeph {

// The engine's Sharpe ratio, else the document's own, else none (too few points for either).
std::optional<double> run_sharpe(const DashboardResultCli& doc);

// Return and drawdown in percent points, the Sharpe ratio of run_sharpe (0 when none), the trades and the win
// rate of the document's trade statistics.
RunFigures run_figures_of(const DashboardResultCli& doc);

}  // namespace zeph
