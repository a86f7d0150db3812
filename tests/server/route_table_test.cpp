// The API's route table and the router built from the rows whose handlers are installed.
#include "server/route_table.h"

#include <gtest/gtest.h>

#include <set>

#include "server/app.h"
#include "server/state.h"
#include "test_support.h"

namespace zeph {
namespace {

TEST(RouteTable, NinetyFourRoutesOnEightyThreePathsEachOnce) {
  std::set<std::string_view> paths;
  std::set<std::pair<std::string_view, std::string_view>> routes;
  for (const ApiRoute& r : kApiRoutes) {
    paths.insert(r.path);
    routes.insert({r.method, r.path});
    EXPECT_TRUE(r.method == "GET" || r.method == "POST" || r.method == "PATCH" || r.method == "DELETE") << r.path;
    EXPECT_TRUE(r.path.starts_with("/")) << r.path;
    EXPECT_FALSE(r.folder.empty()) << r.path;
  }
  EXPECT_EQ(kApiRoutes.size(), 94u);
  EXPECT_EQ(paths.size(), 83u);
  EXPECT_EQ(routes.size(), 94u);
  EXPECT_EQ(api_route_index("PATCH", "/canvas-settings"), api_route_index("PATCH", "/canvas-settings"));
  EXPECT_FALSE(api_route_index("GET", "/nope"));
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
