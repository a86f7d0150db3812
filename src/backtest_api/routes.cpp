/*
 * Fills the route table with factories that turn the shared state into request handlers. The GET
 * views borrow the state by reference, while the two POST runs receive the shared_ptr itself.
 * Paths omit the `/api` prefix: `/portfolio` is served as `/api/portfolio`.
 */
#include "backtest_api/routes.h"

#include "backtest_api/portfolio.h"
#include "backtest_api/rules_service.h"
#include "backtest_api/views.h"
#include "server/state.h"

namespace zeph {

void install_backtest_routes(ApiHandlerRegistry& handlers) {
  using State = std::shared_ptr<AppStateCli>;
  // Views take the state by reference; the handler keeps the pointer alive for as long as the route exists.
  auto view = [](Reply (*fn)(HttpRequest&, AppStateCli&)) {
    // Both lambdas capture by value; a reference to `fn` or `s` would dangle once the call that
    // made the lambda returned.
    return [fn](const State& s) -> Handler { return [s, fn](HttpRequest& req) { return fn(req, *s); }; };
  };
  // The run handler needs the pointer because its blocking reply captures a copy, keeping the
  // state alive until that work ends.
  handlers
      .install(
          "POST", "/run-backtest",
          [](const State& s) -> Handler { return [s](HttpRequest& req) { return run_backtest_handler_cli(req, s); }; })
      .install(
          "POST", "/portfolio",
          [](const State& s) -> Handler { return [s](HttpRequest& req) { return portfolio_handler_cli(req, s); }; })
      .install("GET", "/dashboard-data", view(dashboard_data_handler_cli))
      .install("GET", "/trades", view(trades_handler_cli))
      .install("GET", "/trades/:trade_id", view(trade_by_id_handler_cli))
      .install("GET", "/performance-metrics", view(performance_metrics_handler_cli))
      .install("GET", "/equity-curve", view(equity_curve_handler_cli))
      .install("GET", "/drawdown-curve", view(drawdown_curve_handler_cli))
      .install("GET", "/monthly-returns", view(monthly_returns_handler_cli))
      .install("GET", "/features", view(features_handler_cli));
}

}  // namespace zeph
