// Binds the exit grids, sensitivity, progress stream, live signal and graph views to the route table.
#pragma once

#include <cstdint>

#include "backtest_api/live_signal.h"
#include "server/route_table.h"

namespace zeph {

// `max_grid_points` caps both grid routes; `hooks` reach the pattern and RL signal sources.
void install_exit_research_routes(ApiHandlerRegistry& handlers, std::uint64_t max_grid_points, SignalHooks hooks = {});

}  // namespace zeph
