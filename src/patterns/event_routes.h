// The event pattern route.
#pragma once

#include "patterns/events.h"
#include "server/http.h"

namespace zeph {

class AppStateCli;

// POST /api/patterns/events on the current dataset snapshot; sends its research event only on success.
HttpResponse event_pattern_analysis_handler_cli(const AppStateCli& state, const EventPatternAnalysisRequest& req);

}  // namespace zeph
