// Read-only views of the decision graph of a graph-strategy run: an overview, its trades, and one trade's
// neighbourhood. Nothing fills the graph slot yet, so over HTTP they answer 404 until a producer exists.
#pragma once

#include <string_view>

#include "server/http.h"
#include "strategy/graph_trace.h"

namespace zeph {

class AppStateCli;

// What the state's graph slot holds.
struct GraphDashboardExtras {
  graph::GraphExecutionTrace trace;
};

Reply graph_overview_handler_cli(HttpRequest& req, AppStateCli& state);
Reply graph_trades_handler_cli(HttpRequest& req, AppStateCli& state);
Reply graph_trade_path_handler_cli(HttpRequest& req, AppStateCli& state);

}  // namespace zeph
