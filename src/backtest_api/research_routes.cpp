/*
 * Pairs each method and path with a factory that takes the shared application state and returns
 * the request handler, so the state is not needed while the table is being filled. What some
 * handlers need beyond the state, the grid cap and the signal hooks, is captured by their
 * factories here.
 */
#include "backtest_api/research_routes.h"

#include "backtest_api/exit_grid.h"
#include "backtest_api/graph_views.h"
#include "server/state.h"

namespace zeph {

void install_exit_research_routes(ApiHandlerRegistry& handlers, std::uint64_t cap, SignalHooks hooks) {
  using State = std::shared_ptr<AppStateCli>;
  // For handlers that borrow the state by reference: the returned handler holds its own
  // shared_ptr, so `*s` stays valid for as long as that handler exists.
  auto view = [](Reply (*fn)(HttpRequest&, AppStateCli&)) {
    return [fn](const State& s) -> Handler { return [s, fn](HttpRequest& req) { return fn(req, *s); }; };
  };
  // Factory and handlers copy this pointer, not the hooks, which thereby outlive the call.
  auto shared_hooks = std::make_shared<const SignalHooks>(std::move(hooks));
  handlers
      .install("POST", "/optimize-exits",
               [cap](const State& s) -> Handler {
                 return [s, cap](HttpRequest& req) { return optimize_exits_handler_cli(req, s, cap); };
               })
      .install("POST", "/sensitivity",
               [cap](const State& s) -> Handler {
                 return [s, cap](HttpRequest& req) { return sensitivity_handler_cli(req, s, cap); };
               })
      .install("GET", "/optimize-progress",
               [](const State& s) -> Handler {
                 return [s](HttpRequest& req) { return optimize_progress_handler_cli(req, s); };
               })
      .install("POST", "/signal",
               [shared_hooks](const State& s) -> Handler {
                 return [s, shared_hooks](HttpRequest& req) -> Reply {
                   return signal_handler_cli(req, *s, *shared_hooks);
                 };
               })
      .install("GET", "/graph/overview", view(graph_overview_handler_cli))
      .install("GET", "/graph/trades", view(graph_trades_handler_cli))
      .install("GET", "/graph/trades/:entry_id/path", view(graph_trade_path_handler_cli));
}

}  // namespace zeph
