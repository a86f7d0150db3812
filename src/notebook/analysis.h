// Report analysis into research-cluster cards, and hypothesis suggestions from neighbouring profitable reports.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include "notebook/notebook.h"
#include "reports/report.h"

namespace zeph {

// One "research cluster" card per strong family not yet carded, each put at the front; returns them in creation
// order.
std::vector<Hypothesis> upsert_analysis_hypotheses(const std::vector<Report>& reports, std::vector<Hypothesis>& cards,
                                                   std::int64_t now_s);

nlohmann::json combination_suggestion(const Report& first, const Report& second);
// Neighbouring profitable reports (return > 0, Sharpe > 0.5, best return first), at most six pairs.
nlohmann::json hypothesis_suggestions(const std::vector<Report>& reports);

}  // namespace zeph
