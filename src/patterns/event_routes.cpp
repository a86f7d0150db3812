// The event pattern route: the analysis on the current dataset snapshot, answered and announced.
#include "patterns/event_routes.h"

#include <fmt/format.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "server/envelope.h"
#include "server/exception_answer.h"
#include "server/state.h"
#include "server/ui_events.h"

namespace zeph {

// Answers the request from one dataset snapshot, whose shared pointer keeps the bars and features
// alive until the analysis returns. A missing dataset gives 412, a refusal by the analysis 400 and
// an exception 500. Each of these returns before the broadcast, so a research event goes out only
// for an analysis that succeeded, just ahead of its answer.
HttpResponse event_pattern_analysis_handler_cli(const AppStateCli& state, const EventPatternAnalysisRequest& req) {
  const std::shared_ptr<const LoadedDataset> ds = state.dataset();
  if (!ds) return error_envelope(412, "No dataset loaded");
  std::expected<EventPatternAnalysisResponse, std::string> result;
  try {
    // The analysis takes a null table to mean no features; a table with either rows or columns is
    // passed on.
    const bool rows = ds->features.rows() > 0 || ds->features.column_count() > 0;
    result = analyze_event_patterns_in_data(ds->bars, rows ? &ds->features : nullptr, req);
  } catch (const std::exception& e) {
    return error_envelope(500, fmt::format("Event pattern worker failed: {}", exception_text(e)));
  }
  if (!result) return error_envelope(400, result.error());
  const EventPatternAnalysisResponse& r = *result;
  std::string first = "no recurring clusters";
  bool confirmed = false;
  // One confirmed cluster of any rank makes the status "passed", even if the front cluster
  // described below reads "not confirmed".
  for (const auto& c : r.clusters) confirmed = confirmed || c.holdout_direction_confirmed;
  if (!r.clusters.empty()) {
    const auto& c = r.clusters.front();
    first = fmt::format("cluster #{} \u00b7 {} discovery + {} holdout \u00b7 {}", c.rank, c.discovery_event_count,
                        c.holdout_event_count, c.holdout_direction_confirmed ? "holdout confirmed" : "not confirmed");
  }
  nlohmann::json metrics = {{"clusters", r.clusters.size()},
                            {"discovery_events", r.discovery_events},
                            {"events", r.total_events},
                            {"holdout_events", r.holdout_events}};
  broadcast_agent_research(
      state.events_tx, "pattern_event_analysis", "Event pattern analysis",
      fmt::format("{} valid events \u00b7 {} clusters \u00b7 {}", r.total_events, r.clusters.size(), first),
      confirmed ? "passed" : "active", std::move(metrics), r.trigger_summary);
  return success_envelope(r);
}

}  // namespace zeph
