// Binds the backtest handlers (run-backtest, portfolio, dashboard views) to the route table.
#pragma once

#include "server/route_table.h"

namespace zeph {

void install_backtest_routes(ApiHandlerRegistry& handlers);

}  // namespace zeph
