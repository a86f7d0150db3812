// Strategy families of reports (by the indicators their conditions mention), the per-family summary the notebook
// reads, and the automatic names of archived backtests.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "reports/report.h"

namespace zeph {

// Sorted, distinct, lower-cased condition tokens found under `keys` of the report's strategy document.
std::vector<std::string> report_condition_features_for_keys(const Report& report,
                                                            const std::vector<std::string_view>& keys);

// "close + rsi_14 + sma_50", "atr + bb_width + close + 2 more", or "RL" / "Rules" for reports without conditions.
std::string classify_report_family(const Report& report);

struct ReportFamilySummary {
  std::string family;
  std::size_t count = 0;
  double mean_return_pct = 0.0;
  double mean_sharpe = 0.0;
  double mean_win_rate = 0.0;

  bool operator==(const ReportFamilySummary&) const = default;
};
// Best mean return first; equal means keep ascending label order; a family whose mean return is NaN goes last.
std::vector<ReportFamilySummary> reports_by_family_summary(const std::vector<Report>& reports);
// The same from each report's family label, already classified (labels[i] is reports[i]'s).
std::vector<ReportFamilySummary> reports_by_family_summary(const std::vector<Report>& reports,
                                                           const std::vector<std::string>& labels);

// Entry conditions " → " exit conditions, cut to 77 characters and "…" beyond 80; "Strategy <UTC time>" when the
// document has no conditions.
std::string strategy_label(const nlohmann::json& strategy);

// The label, followed by " · c=<commission> s=<slippage>" (six decimals) unless both costs are zero.
std::string auto_report_name(const nlohmann::json& strategy, const ReportCosts& costs);

}  // namespace zeph
