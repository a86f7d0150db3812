// The strategy research routes: Monte Carlo, walk-forward, sweeps, and the schema, template and validation help.
#pragma once

#include "server/route_table.h"

namespace zeph {

void install_strategy_research_routes(ApiHandlerRegistry& handlers);

}  // namespace zeph
