// The API's route table and the router built from the rows whose handlers are installed.
#include "server/route_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "cli/serve_commands.h"
#include "server/app.h"
#include "server/state.h"
#include "test_support.h"

namespace zeph {
namespace {

TEST(RouteTable, EveryRouteOnceWithAKnownMethod) {
  std::set<std::pair<std::string_view, std::string_view>> routes;
  for (const ApiRoute& r : kApiRoutes) {
    routes.insert({r.method, r.path});
    EXPECT_TRUE(r.method == "GET" || r.method == "POST" || r.method == "PATCH" || r.method == "DELETE") << r.path;
    EXPECT_TRUE(r.path.starts_with("/")) << r.path;
    EXPECT_FALSE(r.folder.empty()) << r.path;
  }
  EXPECT_EQ(routes.size(), kApiRoutes.size());
  EXPECT_EQ(api_route_index("PATCH", "/canvas-settings"), api_route_index("PATCH", "/canvas-settings"));
  EXPECT_FALSE(api_route_index("GET", "/nope"));
}

// The program's handlers and the table agree row for row; the altered copies show the check finding a row added
// without a handler, a handler whose row is gone, a row naming another handler, and a folder left uninstalled.
TEST(RouteTable, EveryRowHasItsHandlerAndEveryHandlerItsRow) {
  using Lines = std::vector<std::string>;
  const ApiHandlerRegistry all = cli::installed_api_handlers();
  EXPECT_EQ(all.installed(), kApiRoutes.size());
  EXPECT_EQ(route_table_mismatches(kApiRoutes, all), Lines{});

  const std::vector<ApiRoute> rows(kApiRoutes.begin(), kApiRoutes.end());
  const std::size_t health = *api_route_index("GET", "/health");

  std::vector<ApiRoute> added = rows;
  added.insert(added.begin() + 3, ApiRoute{"GET", "/uptime", "server", "uptime_handler_cli"});
  EXPECT_EQ(route_table_mismatches(added, all), Lines{"GET /uptime (uptime_handler_cli): no handler installed"});

  std::vector<ApiRoute> removed = rows;
  removed.erase(removed.begin() + static_cast<std::ptrdiff_t>(health));
  EXPECT_EQ(route_table_mismatches(removed, all), Lines{"GET /health (health_handler_cli): installed without a row"});

  std::vector<ApiRoute> renamed = rows;
  renamed[health].handler = "healthz_handler_cli";
  EXPECT_EQ(route_table_mismatches(renamed, all), (Lines{"GET /health (healthz_handler_cli): no handler installed",
                                                         "GET /health (health_handler_cli): installed without a row"}));

  ApiHandlerRegistry core_only;
  install_core_routes(core_only);
  const Lines missing = route_table_mismatches(kApiRoutes, core_only);
  EXPECT_EQ(missing.size(), kApiRoutes.size() - core_only.installed());
  EXPECT_NE(std::find(missing.begin(), missing.end(),
                      "GET /dashboard-data (dashboard_data_handler_cli): no handler installed"),
            missing.end());
}

// The table's rows hold together; each altered copy shows the check finding one kind of row that does not.
TEST(RouteTable, EveryRowsOwnFactsAgree) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(route_table_inconsistencies(kApiRoutes), Lines{});

  const std::size_t health = *api_route_index("GET", "/health");
  const std::size_t jobs = *api_route_index("GET", "/jobs");
  const std::size_t start = *api_route_index("POST", "/research/autopilot");
  struct Case {
    std::size_t row;
    void (*alter)(ApiRoute&);
    std::string line;
  };
  const Case cases[] = {
      {health, [](ApiRoute& r) { r.body = BodyKind::Json; }, "GET /health (health_handler_cli): a body rule on a GET"},
      {jobs, [](ApiRoute& r) { r.body_limit = kUploadBodyLimit; },
       "GET /jobs (list_jobs_handler_cli): a body rule on a GET"},
      {health, [](ApiRoute& r) { r.key_refusal = KeyRefusal::Bare; },
       "GET /health (health_handler_cli): a key refusal on a route that never checks the key"},
      {jobs, [](ApiRoute& r) { r.listing.place = 37; },
       "GET /jobs (list_jobs_handler_cli): catalogue place 37 comes after a gap, so it is never shown"},
      {jobs, [](ApiRoute& r) { r.listing.place = 2; },
       "GET /jobs (list_jobs_handler_cli): catalogue place 2 shared with /endpoints"},
      {start, [](ApiRoute& r) { r.listing.description = "Start a run"; },
       "POST /research/autopilot (research_autopilot_start_handler_cli): catalogue place 19: only the entry's first "
       "row describes it"},
      {health, [](ApiRoute& r) { r.listing.description = {}; },
       "GET /health (health_handler_cli): catalogue place 1 without a description"},
  };
  for (const Case& c : cases) {
    std::vector<ApiRoute> rows(kApiRoutes.begin(), kApiRoutes.end());
    c.alter(rows[c.row]);
    EXPECT_EQ(route_table_inconsistencies(rows), Lines{c.line});
  }
}

TEST(RouteTable, KeyHandlingPerRow) {
  auto opts = [](const char* m, const char* p) { return api_route_options(*api_route_index(m, p)); };
  // Two routes refuse with a bare 401, the other two that check the key with the envelope.
  for (const char* p : {"/run-backtest", "/optimize-exits"}) {
    RouteOptions o = opts("POST", p);
    ASSERT_TRUE(o.key_refusal) << p;
    HttpResponse r = o.key_refusal();
    EXPECT_EQ(r.status, 401);
    EXPECT_TRUE(r.body.empty());
  }
  for (const char* p : {"/signal", "/research/autopilot/upload", "/ui-action", "/reports"}) {
    RouteOptions o = opts("POST", p);
    EXPECT_FALSE(o.key_refusal) << p;
    EXPECT_EQ(o.key_check, KeyCheck::Writes) << p;
  }
  EXPECT_EQ(opts("GET", "/mcp/sse").key_check, KeyCheck::Always);
  EXPECT_EQ(opts("POST", "/mcp/messages").key_check, KeyCheck::Always);
  EXPECT_EQ(opts("GET", "/health").key_check, KeyCheck::Never);
}

TEST(RouteTable, InstallingOutsideTheTableOrTwiceIsRefused) {
  ApiHandlerRegistry reg;
  auto make = [](const std::shared_ptr<AppStateCli>&) -> Handler {
    return [](HttpRequest&) -> Reply { return status_response(204); };
  };
  EXPECT_THROW(reg.install("GET", "/not-a-route", make), std::logic_error);
  EXPECT_THROW(reg.install("POST", "/health", make), std::logic_error);
  reg.install("GET", "/health", make);
  EXPECT_THROW(reg.install("GET", "/health", make), std::logic_error);
  EXPECT_EQ(reg.installed(), 1u);
}

// Only installed rows are routed: an uninstalled row is a 404 like an unknown path, and a second method on an
// installed path is a 405, exactly as if the table had only the installed rows.
TEST(RouteTable, RouterServesExactlyTheInstalledRows) {
  testing::TempDir dir;
  auto state = AppStateCli::new_with_api_key(std::string("k"), dir.path());
  ApiHandlerRegistry reg;
  install_core_routes(reg);
  auto marker = [](const std::shared_ptr<AppStateCli>&) -> Handler {
    return [](HttpRequest& req) -> Reply {
      return text_response(200, "report " + (req.path_param("id") ? *req.path_param("id") : std::string("-")));
    };
  };
  reg.install("GET", "/reports/:id", marker).install("GET", "/reports/inventory", [](const auto&) -> Handler {
    return [](HttpRequest&) -> Reply { return text_response(200, "inventory"); };
  });
  EXPECT_EQ(reg.installed(), 11u);

  AppOptions ao;
  ao.api_key = state->api_key;
  HttpApp app(create_api_router_cli(state, reg), ao);
  auto call = [&](const char* method, const char* target) {
    HttpRequest req;
    req.method = method;
    req.target = target;
    req.headers.add("Host", "127.0.0.1");
    return app.call(std::move(req));
  };
  EXPECT_EQ(call("GET", "/api/health").status, 200);
  EXPECT_EQ(call("GET", "/api/reports/inventory").body, "inventory");  // literal beats the parameter
  EXPECT_EQ(call("GET", "/api/reports/rpt_9").body, "report rpt_9");
  EXPECT_EQ(call("GET", "/api/dashboard-data").status, 404);  // a row without a handler
  EXPECT_EQ(call("DELETE", "/api/reports/rpt_9").status, 405);
  EXPECT_EQ(call("GET", "/api/nothing").status, 404);
  // The key applies to writes of installed rows.
  HttpResponse refused = call("POST", "/api/jobs/job_1/cancel");
  EXPECT_EQ(refused.status, 401);
  EXPECT_NE(refused.body.find("Missing or invalid API key."), std::string::npos);
}

}  // namespace
}  // namespace zeph
