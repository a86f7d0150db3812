// Read-only views of the decision graph of a graph-strategy run: an overview, its trades, and one trade's
// neighbourhood. No run records a graph trace, so over HTTP they answer 404 with kNoGraphTrace, which says so.
#pragma once

#include <string_view>

#include "server/http.h"
#include "strategy/graph_trace.h"

namespace zeph {

class AppStateCli;

// The answer of every graph view while the slot is empty, which, as no run fills it, is always: an agent told to
// "run a graph strategy first" would run one and ask again for ever.
inline constexpr std::string_view kNoGraphTrace =
    "No graph trace: no run records a graph strategy's execution trace (not even a graph-strategy backtest), so "
    "the graph views have nothing to show.";

// What the state's graph slot holds.
struct GraphDashboardExtras {
  graph::GraphExecutionTrace trace;
};

Reply graph_overview_handler_cli(HttpRequest& req, AppStateCli& state);
Reply graph_trades_handler_cli(HttpRequest& req, AppStateCli& state);
Reply graph_trade_path_handler_cli(HttpRequest& req, AppStateCli& state);

}  // namespace zeph
