// Every tool row against a recording stand-in for the server's own API: the exact request each forward sends
// (method, raw target, body bytes, content type), and the refusals that send nothing.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "fakes/fake_http_server.h"
#include "mcp/dispatcher.h"
#include "server/state.h"
#include "test_support.h"

namespace zeph::testing {
namespace {

using nlohmann::json;

// Each test drives the same loop: call() empties the record, hands one tool call to
// route_tool_call, and the handler given to api_ stores the request that arrives; seen() then
// returns it. GoogleTest builds a new fixture for each TEST_F, so no test sees another's
// directory, state or requests.
class McpToolRows : public ::testing::Test {
 protected:
  McpToolRows()
      : api_([this](const FakeRequest& r) {
          // The handler writes seen_ while answering a request, and the test body clears and reads
          // it through call() and seen(), so each of them takes mu_.
          std::lock_guard lock(mu_);
          seen_.push_back(r);
          // Every request gets the same successful JSON answer, so a forward that reaches the
          // server comes back without an error whatever its path.
          // ArgumentsNoRowReadsAreNamedInTheText looks for this "ok" in the tool's text.
          return http_answer(200, R"({"data":"ok","status":"success"})", "Content-Type: application/json\r\n");
        }) {
    // The state must exist before the next line writes through it, and api_ must already be built
    // because its base URL is what redirects the forwards to the recording server.
    ctx_.state = AppStateCli::new_with_api_key(std::nullopt, dir_.path());
    ctx_.state->api_base_url = api_.base_url();
  }

  // The reply of one call, with the requests it sent.
  json call(std::string_view name, const std::string& args) {
    {
      // The inner block releases mu_ before the tool runs. The handler needs the same mutex to
      // record the request, so holding it across route_tool_call would leave the call waiting for
      // an answer that the handler cannot give.
      std::lock_guard lock(mu_);
      // Clearing here makes the record belong to one call, so a test can loop over many cases and
      // still expect exactly one request, or none, for each.
      seen_.clear();
    }
    // An empty string becomes an empty object because json::parse would throw on it. The text
    // "null" does get parsed and reaches the router as a JSON null, which is how the
    // search_candlestick_patterns case tests null arguments.
    auto reply = route_tool_call(ctx_, 1, name, args.empty() ? json::object() : json::parse(args));
    // The ASSERT macros return without a value and so cannot stand in a function that returns
    // json. This check only records the failure, and the return below yields a null json instead
    // of dereferencing an empty reply.
    EXPECT_TRUE(reply) << name;
    return reply ? json::parse(*reply) : json();
  }
  // Returns a copy made under the lock, so the caller can index it after the mutex is released.
  std::vector<FakeRequest> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  // Members are built in this order and destroyed in reverse. The directory comes first so that it
  // outlives the state that was given its path.
  TempDir dir_;
  std::mutex mu_;
  std::vector<FakeRequest> seen_;
  // Declared after mu_ and seen_ because its handler uses both: they exist before the server can
  // take a request and are still there while it is being destroyed. Moving it above them would
  // break that.
  FakeHttpServer api_;
  // Declared last, so it is destroyed while the server and the directory it was pointed at still
  // exist.
  McpContext ctx_;
};

// Ties the catalogue a client reads to the table that routes calls. A tool added to one and not
// the other, or placed in a different position, fails here, because the two name lists are
// compared as ordered vectors.
TEST_F(McpToolRows, CatalogueAndRowsMatch) {
  const json catalogue = json::parse(tool_catalogue_text())["tools"];
  std::vector<std::string> listed;
  for (const auto& t : catalogue) listed.push_back(t["name"]);
  // Two empty lists would compare equal below, so an empty catalogue has to stop the test here.
  ASSERT_FALSE(listed.empty());
  std::vector<std::string> routed;
  for (std::string_view n : routed_tool_names())
    if (n != "analyze_feature_lab" && n != "validate_features") routed.emplace_back(n);
  EXPECT_EQ(routed, listed);  // same names, catalogue order
  // The comparison above leaves both aliases out, so on its own it would pass if one had vanished
  // or was routed twice. The total shows that exactly two routed entries were filtered away.
  EXPECT_EQ(routed_tool_names().size(), listed.size() + 2);  // the two aliases
  for (const auto& n : listed) EXPECT_NE(n, "analyze_feature_lab");
}

// One tool call and the single request it must cause. The same tool may appear in several cases to
// show optional, null or extra arguments.
struct Sent {
  std::string_view tool;
  std::string args;  // empty: no arguments member
  std::string method;
  // Compared with the raw request target, before decoding. An id must stay one path segment, so
  // "a/b?c#d" has to arrive as a%2Fb%3Fc%23d; unescaped, its slash, question mark and hash would
  // change which route is asked.
  std::string target;
  // nullopt means an empty body and no JSON content type, as in the GET and DELETE cases. It
  // differs from "{}", which a POST or PATCH with nothing to say still sends as a JSON body.
  std::optional<std::string> body;
};

// A forward does one of several things with its arguments: passes the whole object on as the body,
// picks the keys its route takes, or turns them into path and query. The cases pin which one each
// tool does. For compute_indicators, "extra" is dropped and a missing "indicators" is sent as
// null, while portfolio passes its unknown "u" along.
TEST_F(McpToolRows, ForwardsSendTheRequestOfTheirRow) {
  // Used both as an object and as a JSON string. For the string form, json(strategy).dump() gives
  // a quoted, escaped literal, and substr(1) drops its opening quote because the text before it
  // already ends in one. The expected bodies hold the object in both forms. Its keys are already
  // in sorted order, so its text is unchanged after parsing and dumping.
  const std::string strategy = R"({"entry_rules":[{"a":1}],"exit_rules":[]})";
  // Bodies are compared as text, and nlohmann::json writes object keys sorted, so
  // {"symbol":"","bars":5} is expected as {"bars":5,"symbol":""}; a new case must list its body
  // keys that way. Query parameters follow the row's order instead: offset then side in the
  // arguments still gives side=short&offset=10. A null parameter is left out, 50.0 is written as
  // 50, and 18446744073709551615, the largest unsigned 64-bit value, must keep every digit.
  const Sent cases[] = {
      {"start_research_autopilot", R"({"goal":"discover","z":[1]})", "POST", "/api/research/autopilot",
       R"({"goal":"discover","z":[1]})"},
      {"list_research_runs", R"({"x":1})", "GET", "/api/research/autopilot", std::nullopt},
      {"get_research_run", R"({"id":"run 1"})", "GET", "/api/research/autopilot/run%201", std::nullopt},
      {"fetch_market_data", R"({"symbol":"","bars":5})", "POST", "/api/fetch-data", R"({"bars":5,"symbol":""})"},
      {"compute_indicators", "", "POST", "/api/compute-features", R"({"indicators":null})"},
      {"compute_indicators", R"({"indicators":["RSI_14"],"extra":1})", "POST", "/api/compute-features",
       R"({"indicators":["RSI_14"]})"},
      {"list_jobs", "", "GET", "/api/jobs", std::nullopt},
      {"get_job_result", R"({"id":"job_1783529000_0"})", "GET", "/api/jobs/job_1783529000_0/result", std::nullopt},
      {"get_job_result", R"({"id":"a/b?c#d"})", "GET", "/api/jobs/a%2Fb%3Fc%23d/result", std::nullopt},
      {"walk_forward", R"({"strategy_json":")" + json(strategy).dump().substr(1) + R"(,"train_size":500,"seed":1})",
       "POST", "/api/walk-forward", R"({"seed":1,"strategy_json":)" + strategy + R"(,"train_size":500})"},
      {"walk_forward",
       R"({"strategy_json":)" + strategy +
           R"(,"anchored":null,"max_seconds":9,"step_size":3,"test_size":2,"train_size":1})",
       "POST", "/api/walk-forward",
       R"({"anchored":null,"max_seconds":9,"step_size":3,"strategy_json":)" + strategy +
           R"(,"test_size":2,"train_size":1})"},
      {"monte_carlo",
       R"({"strategy_json":)" + strategy + R"(,"iterations":10,"seed":3,"initial_capital":5,"pnls":[1]})", "POST",
       "/api/monte-carlo",
       R"({"initial_capital":5,"iterations":10,"pnls":[1],"seed":3,"strategy_json":)" + strategy + "}"},
      {"portfolio", R"({"strategies":[],"u":1})", "POST", "/api/portfolio", R"({"strategies":[],"u":1})"},
      {"sensitivity", R"({"commission":0.5})", "POST", "/api/sensitivity", R"({"commission":0.5})"},
      {"optimize_exits", R"({"entry_rules":[]})", "POST", "/api/optimize-exits", R"({"entry_rules":[]})"},
      {"get_strategy_schema", "", "GET", "/api/strategy-schema", std::nullopt},
      {"validate_strategy", R"({"strategy_json":{"entry_rules":[1]},"x":2})", "POST", "/api/validate-strategy",
       R"({"entry_rules":[1],"x":2})"},
      {"evaluate_signal", R"({"strategy_json":"{}","bar":{}})", "POST", "/api/signal",
       R"({"bar":{},"strategy_json":"{}"})"},
      {"generate_template", "", "GET", "/api/strategy-template?type=rules", std::nullopt},
      {"generate_template", R"({"template_type":"graph"})", "GET", "/api/strategy-template?type=graph", std::nullopt},
      {"get_dataset_info", R"({"x":1})", "GET", "/api/dataset-info", std::nullopt},
      {"find_pattern_analogues", R"({"query_length":20})", "POST", "/api/patterns/analogues", R"({"query_length":20})"},
      {"search_pattern_sketch", "", "POST", "/api/patterns/sketch", "{}"},
      {"search_candlestick_patterns", "null", "POST", "/api/patterns/candlesticks", "{}"},  // null: none given
      {"discover_pattern_hypotheses", R"({"a":1})", "POST", "/api/patterns/discover", R"({"a":1})"},
      {"analyze_event_patterns", R"({"a":1})", "POST", "/api/patterns/events", R"({"a":1})"},
      {"list_pattern_signals", R"({"a":1})", "GET", "/api/patterns/library", std::nullopt},
      {"save_pattern_signal", R"({"a":1})", "POST", "/api/patterns/library", R"({"a":1})"},
      {"materialize_pattern_feature", R"({"a":1})", "POST", "/api/patterns/materialize", R"({"a":1})"},
      {"run_pattern_experiment", R"({"a":1})", "POST", "/api/patterns/experiment", R"({"a":1})"},
      {"analyze_feature_predictiveness", R"({"a":1})", "POST", "/api/feature-predictiveness", R"({"a":1})"},
      {"get_feature_thresholds", R"({"a":1})", "POST", "/api/feature-thresholds", R"({"a":1})"},
      {"run_feature_lab", R"({"b":[1,2],"a":"é"})", "POST", "/api/feature-lab/analyze", R"({"a":"é","b":[1,2]})"},
      {"analyze_feature_lab", R"({"b":[1,2],"a":"é"})", "POST", "/api/feature-lab/analyze", R"({"a":"é","b":[1,2]})"},
      {"validate_features", R"({"b":[1,2],"a":"é"})", "POST", "/api/feature-lab/analyze", R"({"a":"é","b":[1,2]})"},
      {"list_promoted_features", "", "GET", "/api/feature-lab/registry", std::nullopt},
      {"promote_feature", R"({"a":1})", "POST", "/api/feature-lab/promote", R"({"a":1})"},
      {"demote_feature", R"({"a":1})", "POST", "/api/feature-lab/demote", R"({"a":1})"},
      {"run_strategy_sweep", R"({"seed":4})", "POST", "/api/strategy-sweep", R"({"seed":4})"},
      {"get_dashboard_data", "", "GET", "/api/dashboard-data", std::nullopt},
      {"get_metrics", R"({"x":1})", "GET", "/api/performance-metrics", std::nullopt},
      {"get_trades", R"({"side":"long","limit":50})", "GET", "/api/trades?side=long&limit=50", std::nullopt},
      {"get_trades", R"({"offset":10,"side":"short"})", "GET", "/api/trades?side=short&offset=10", std::nullopt},
      {"get_trades", R"({"limit":50.0,"side":null})", "GET", "/api/trades?limit=50", std::nullopt},
      {"get_trades", R"({"limit":9223372036854775809,"offset":18446744073709551615,"side":"a&b"})", "GET",
       "/api/trades?side=a%26b&limit=9223372036854775809&offset=18446744073709551615", std::nullopt},
      {"get_equity_curve", "", "GET", "/api/equity-curve", std::nullopt},
      {"get_drawdown_curve", "", "GET", "/api/drawdown-curve", std::nullopt},
      {"get_monthly_returns", "", "GET", "/api/monthly-returns", std::nullopt},
      {"get_features", "", "GET", "/api/features", std::nullopt},
      {"get_graph", "", "GET", "/api/graph/overview", std::nullopt},
      {"list_reports", R"({"x":1})", "GET", "/api/reports/inventory", std::nullopt},
      {"get_report", R"({"id":""})", "GET", "/api/reports/", std::nullopt},
      {"prune_garbage_reports", "", "POST", "/api/reports/prune-garbage",
       R"({"dry_run":false,"min_return_pct":null,"min_sharpe":null,"min_trades":null})"},
      {"prune_garbage_reports", R"({"dry_run":true,"min_sharpe":0.5,"min_trades":3})", "POST",
       "/api/reports/prune-garbage", R"({"dry_run":true,"min_return_pct":null,"min_sharpe":0.5,"min_trades":3})"},
      {"verify_reports", "", "POST", "/api/reports/verify", R"({"ids":null})"},
      {"verify_reports", R"({"ids":["a"],"x":1})", "POST", "/api/reports/verify", R"({"ids":["a"]})"},
      {"link_report_to_hypothesis", R"({"report_id":"r/1","hypothesis_id":"h 1","x":1})", "POST",
       "/api/reports/r%2F1/link-hypothesis", R"({"hypothesis_id":"h 1"})"},
      {"list_hypotheses", R"({"offset":0,"limit":5,"status":"active","q":"a b","include_archived":true,"family":null})",
       "GET", "/api/hypotheses?q=a%20b&status=active&limit=5&offset=0", std::nullopt},
      {"list_hypotheses", "", "GET", "/api/hypotheses", std::nullopt},
      {"create_hypothesis", R"({"title":null,"allow_duplicate":true,"lessons":[],"x":1})", "POST", "/api/hypotheses",
       R"({"allow_duplicate":true,"lessons":[],"title":null})"},
      {"update_hypothesis", R"({"id":"h#1","allow_duplicate":true})", "PATCH", "/api/hypotheses/h%231", "{}"},
      {"update_hypothesis", R"({"id":"h","status":"rejected","flags":null})", "PATCH", "/api/hypotheses/h",
       R"({"flags":null,"status":"rejected"})"},
      {"delete_hypothesis", R"({"id":"h?1"})", "DELETE", "/api/hypotheses/h%3F1", std::nullopt},
      {"clear_rejected_hypotheses", "", "POST", "/api/hypotheses/clear-rejected", "{}"},
      {"curate_hypothesis_canvas", "", "POST", "/api/hypotheses/curate", "{}"},
      {"list_canvas_notes", R"({"x":1})", "GET", "/api/canvas-notes", std::nullopt},
      {"create_canvas_note", R"({"title":"t","body":null,"tags":["a"],"x":1})", "POST", "/api/canvas-notes",
       R"({"body":null,"tags":["a"],"title":"t"})"},
      {"update_canvas_note", R"({"id":"n","x":1})", "PATCH", "/api/canvas-notes/n", "{}"},
      {"delete_canvas_note", R"({"id":"n"})", "DELETE", "/api/canvas-notes/n", std::nullopt},
      {"build_hypothesis_map", R"({"include_archived":false,"limit":150,"offset":3,"q":"x"})", "GET",
       "/api/hypotheses/map?q=x&limit=150&include_archived=false", std::nullopt},
      {"analyze_reports", "", "POST", "/api/hypotheses/analyze", "{}"},
      {"build_agent_context", R"({"x":1})", "GET", "/api/hypotheses/context", std::nullopt},
      {"suggest_combinations", "", "GET", "/api/hypotheses/suggestions", std::nullopt},
      {"save_report", R"({"strategy_json":")" + json(strategy).dump().substr(1) + R"(,"name":"n","wfe":null,"x":1})",
       "POST", "/api/reports", R"({"name":"n","strategy_config":)" + strategy + R"(,"wfe":null})"},
      {"open_report", R"({"id":"r 1"})", "POST", "/api/reports/r%201/open", "{}"},
      {"delete_report", R"({"id":"r"})", "DELETE", "/api/reports/r", std::nullopt},
      {"pin_report", R"({"id":"r"})", "PATCH", "/api/reports/r", R"({"pinned":true})"},
      {"pin_report", R"({"id":"r","pinned":false,"name":"x","z":1})", "PATCH", "/api/reports/r",
       R"({"name":"x","pinned":false})"},
      {"clear_unpinned_reports", "", "POST", "/api/reports/clear-unpinned", "{}"},
      {"convert_dataset", R"({"input":"a.csv"})", "POST", "/api/convert", R"({"input":"a.csv"})"},
      {"rl_train", R"({"a":1})", "POST", "/api/rl/train", R"({"a":1})"},
      {"rl_train_multi", R"({"a":1})", "POST", "/api/rl/train-multi", R"({"a":1})"},
      {"rl_predict_multi", R"({"a":1})", "POST", "/api/rl/predict-multi", R"({"a":1})"},
      {"rl_evaluate", R"({"a":1})", "POST", "/api/rl/evaluate", R"({"a":1})"},
      {"rl_predict", R"({"a":1})", "POST", "/api/rl/predict", R"({"a":1})"},
  };
  // A set, because tools such as get_trades have several cases and should count once in the check
  // at the end.
  std::set<std::string_view> covered;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args);
    covered.insert(c.tool);
    const json reply = call(c.tool, c.args);
    EXPECT_EQ(reply["result"]["isError"], false) << reply;
    // The `this->` is needed: the local variable is in scope in its own initializer and would hide
    // the method of the same name.
    const auto seen = this->seen();
    // Fatal, since the lines below index the first element. It also catches a forward that sends
    // its request twice.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].target, c.target);
    const bool json_type = seen[0].head.find("Content-Type: application/json") != std::string::npos;
    // Holds in both directions: a body must be labelled as JSON, and a request without one must
    // not carry that label.
    EXPECT_EQ(json_type, c.body.has_value());
    EXPECT_EQ(seen[0].body, c.body.value_or(""));
  }
  // Every row that is neither in-process nor a community call is in the table above.
  const std::set<std::string_view> elsewhere{"get_ai_instructions",
                                             "ai_run_backtest",
                                             "execute_ui_action",
                                             "report_research_event",
                                             "load_dataset",
                                             "cancel_job",
                                             "search_posts",
                                             "read_post",
                                             "get_post_template",
                                             "publish_post",
                                             "get_research_manifest_template",
                                             "validate_research_manifest",
                                             "update_post",
                                             "delete_post",
                                             "derive_hypothesis"};
  // The two flags must differ, so each routed tool is in exactly one of the two sets. A new tool
  // that is in neither fails here until it gets a case above or a place in `elsewhere`, and so
  // does a tool listed in both.
  for (std::string_view n : routed_tool_names()) EXPECT_NE(covered.contains(n), elsewhere.contains(n)) << n;
}

// An argument that no row reads is named in the tool's text; where the arguments are the route's body, the route's
// reader names them itself, and what a row reads draws no word.
TEST_F(McpToolRows, ArgumentsNoRowReadsAreNamedInTheText) {
  // Builds the exact warning sentence for one key, so the wording is written once for the cases
  // below.
  auto said = [](const std::string& key) {
    return "unknown field `" + key + "` is ignored: nothing in this request reads it";
  };
  // The first three tools do not pass these keys to their route, so the tool itself must name
  // them, one warning per key, even when the value is null as with "x". In the last three the
  // misspelt key travels in the request body, and since the recording server answers without
  // warnings, none may appear. The fourth case uses a key that generate_template does read.
  const struct {
    std::string tool;
    std::string args;
    json warnings;  // null: none
  } cases[] = {
      {"compute_indicators", R"({"indicators":["RSI_14"],"extra":1})", json::array({said("extra")})},
      {"generate_template", R"({"template_typ":"graph","x":null})", json::array({said("template_typ"), said("x")})},
      {"get_dataset_info", R"({"x":1})", json::array({said("x")})},
      {"generate_template", R"({"template_type":"graph"})", nullptr},
      {"run_feature_lab", R"({"stop_los_pct":0.02})", nullptr},
      {"validate_strategy", R"({"strategy_json":{"entry_long":"close > 1"},"commision":0.5})", nullptr},
      {"walk_forward", R"({"strategy_json":{"entry_long":"close > 1"},"trian_size":5})", nullptr},
  };
  for (const auto& c : cases) {
    const json reply = call(c.tool, c.args);
    // The tool's text is itself a JSON document held in a string of the reply, so it has to be
    // parsed a second time.
    const json text = json::parse(reply["result"]["content"][0]["text"].get<std::string>());
    // value() yields null when the text has no "warnings" member, which is what a case with
    // nullptr expects. An empty array would not match it, so the member must be absent when there
    // is nothing to warn about.
    EXPECT_EQ(text.value("warnings", json()), c.warnings) << c.tool << " " << c.args;
    // Warnings are added next to the route's answer: the server's "ok" must still be there.
    EXPECT_EQ(text["data"], "ok") << c.tool;
  }
  // The settings beside a document go into it for the route to judge, on both tools that take one.
  for (std::string tool : {"validate_strategy", "ai_run_backtest"}) {
    // The document arrives as a string and must be sent parsed, with both settings placed at its
    // top level. The expected body below has them sorted around "entry_long". The reply is not
    // looked at, since only the request matters here.
    call(tool, R"({"strategy_json":"{\"entry_long\":\"close > 1\"}","commission":0.5,"stop_loss_pct":5})");
    ASSERT_EQ(seen().size(), 1u) << tool;
    EXPECT_EQ(seen()[0].body, R"({"commission":0.5,"entry_long":"close > 1","stop_loss_pct":5})") << tool;
  }
}

// A refusal is an ordinary reply whose result has isError set and whose text gives the reason; no
// request may have left by then. The text is compared in full, so changing a message means
// changing its case here.
TEST_F(McpToolRows, RefusalsSendNothing) {
  struct Refused {
    std::string_view tool;
    std::string args;
    // Empty for the save_report case, where only the start of the text is compared.
    std::string message;
  };
  // Type checks come before the checks for missing arguments: link_report_to_hypothesis with a
  // numeric report_id is told about the type, not that ids are required. A null id counts as
  // missing, whereas a null dry_run is refused as not a boolean. Whole numbers are judged by
  // value: 5e1 passes as 50, so the refusal names the offset of -1, while 2.5 is refused. For an
  // integer key, 1e20 is refused too, as it does not fit in 64 bits.
  const Refused refused[] = {
      // A value of a type its schema does not allow is refused by its key, whatever the tool.
      {"get_research_run", R"({"id":1})", "get_research_run: `id` must be a string."},
      {"fetch_market_data", R"({"symbol":5})", "fetch_market_data: `symbol` must be a string."},
      {"generate_template", R"({"template_type":2})", "generate_template: `template_type` must be a string."},
      {"get_trades", R"({"limit":"5"})", "get_trades: `limit` must be a number."},
      {"get_trades", R"({"side":-1})", "get_trades: `side` must be a string."},
      {"get_trades", R"({"offset":"10"})", "get_trades: `offset` must be a number."},
      {"get_trades", R"({"limit":5e1,"offset":-1})", "get_trades: `offset` must be a whole number of at least 0."},
      {"get_trades", R"({"limit":2.5})", "get_trades: `limit` must be a whole number of at least 0."},
      {"list_hypotheses", R"({"limit":"abc"})", "list_hypotheses: `limit` must be a number."},
      {"build_hypothesis_map", R"({"limit":"abc"})", "build_hypothesis_map: `limit` must be a number."},
      {"evaluate_signal", R"({"strategy_json":42})", "evaluate_signal: `strategy_json` must be a string or an object."},
      {"walk_forward", R"({"strategy_json":{},"train_size":"500"})", "walk_forward: `train_size` must be a number."},
      {"monte_carlo", R"({"strategy_json":{},"seed":"9"})", "monte_carlo: `seed` must be an integer."},
      {"monte_carlo", R"({"strategy_json":{},"seed":9.5})", "monte_carlo: `seed` must be an integer."},
      {"prune_garbage_reports", R"({"min_trades":1e20})", "prune_garbage_reports: `min_trades` must be an integer."},
      {"fetch_market_data", "", "fetch_market_data requires `symbol` (e.g. 'BTCUSDT')."},
      {"get_job_result", R"({"id":7})", "get_job_result: `id` must be a string."},
      {"get_job_result", R"({"id":"a\nb"})", "get_job_result: `id` must not contain control characters."},
      {"walk_forward", "",
       "walk_forward: missing `strategy_json` — the strategy rules as JSON. Call get_strategy_schema or "
       "generate_template for the format."},
      {"monte_carlo", R"({"strategy_json":5})", "monte_carlo: `strategy_json` must be a string or an object."},
      {"compute_indicators", R"({"indicators":"RSI_14"})", "compute_indicators: `indicators` must be an array."},
      {"generate_template", R"({"template_type":"a\u007f"})",
       R"(generate_template: `template_type` must be one of "rules", "graph".)"},
      {"get_trades", R"({"side":"long\r\n"})", "get_trades: `side` must not contain control characters."},
      {"get_report", R"({"id":null})", "get_report requires `id` from list_reports."},
      {"get_report", R"({"id":"x\u0000"})", "get_report: `id` must not contain control characters."},
      {"prune_garbage_reports", R"({"dry_run":"true"})", "prune_garbage_reports: `dry_run` must be a boolean."},
      {"prune_garbage_reports", R"({"dry_run":null})", "prune_garbage_reports: `dry_run` must be a boolean."},
      {"prune_garbage_reports", R"({"min_sharpe":"0.5"})", "prune_garbage_reports: `min_sharpe` must be a number."},
      {"pin_report", R"({"id":"r","pinned":"no"})", "pin_report: `pinned` must be a boolean."},
      {"link_report_to_hypothesis", R"({"report_id":"r"})",
       "link_report_to_hypothesis requires `report_id` and `hypothesis_id` strings."},
      {"link_report_to_hypothesis", R"({"hypothesis_id":"h","report_id":3})",
       "link_report_to_hypothesis: `report_id` must be a string."},
      {"create_hypothesis", R"({"summary":"s"})", "create_hypothesis requires `title`."},
      {"update_hypothesis", R"({"title":"t"})", "update_hypothesis requires `id` (string)."},
      {"delete_hypothesis", R"({"id":[]})", "delete_hypothesis: `id` must be a string."},
      {"create_canvas_note", R"({"title":"t"})", "create_canvas_note requires `title` and `body`."},
      {"update_canvas_note", "", "update_canvas_note requires `id` (string)."},
      {"delete_canvas_note", R"({"id":{}})", "delete_canvas_note: `id` must be a string."},
      {"save_report", R"({"strategy_json":"{"})", ""},
      {"open_report", "", "open_report requires `id` (string) — call list_reports for report ids."},
      {"delete_report", R"({"id":2})", "delete_report: `id` must be a string."},
      {"pin_report", R"({"pinned":true})", "pin_report requires `id` (string) — call list_reports for report ids."},
      // A tool whose route deletes by default sends nothing for an argument nothing reads: a misspelt `dry_run`
      // would otherwise prune for real.
      {"prune_garbage_reports", R"({"dryrun":true,"min_trades":3})",
       "prune_garbage_reports: unknown field `dryrun` is refused: nothing in this request reads it, and this request "
       "deletes the reports it prunes unless `dry_run` is true; nothing was done"},
      {"clear_unpinned_reports", R"({"dry_run":true,"keep":null})",
       "clear_unpinned_reports: unknown fields `dry_run`, `keep` are refused: nothing in this request reads them, and "
       "this request deletes every unpinned report; nothing was done"},
      {"delete_report", R"({"id":"r","dry_run":true})",
       "delete_report: unknown field `dry_run` is refused: nothing in this request reads it, and this request deletes "
       "the report; nothing was done"},
      {"delete_hypothesis", R"({"id":"h","dry_run":true})",
       "delete_hypothesis: unknown field `dry_run` is refused: nothing in this request reads it, and this request "
       "deletes the hypothesis card; nothing was done"},
      {"delete_canvas_note", R"({"id":"n","dry_run":true})",
       "delete_canvas_note: unknown field `dry_run` is refused: nothing in this request reads it, and this request "
       "deletes the canvas note; nothing was done"},
      {"clear_rejected_hypotheses", R"({"status":"archived"})",
       "clear_rejected_hypotheses: unknown field `status` is refused: nothing in this request reads it, and this "
       "request deletes every rejected hypothesis card; nothing was done"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args);
    const json reply = call(c.tool, c.args);
    EXPECT_EQ(reply["result"]["isError"], true);
    const std::string text = reply["result"]["content"][0]["text"];
    if (c.message.empty())
      EXPECT_TRUE(text.starts_with("save_report: strategy_json is not valid JSON: ")) << text;
    else
      EXPECT_EQ(text, c.message);
    // The text alone would not show this: a tool could send its request and still report an error.
    EXPECT_TRUE(seen().empty());
  }
}

}  // namespace
}  // namespace zeph::testing

namespace zeph::testing {
namespace {

// A value of each JSON type, one of which every schema type leaves out.
json wrong_value_for(const json& type) {
  // `type` is a schema's "type", either one name or an array of names, and both forms end up in
  // this set. The tests below return the first value that the set leaves out. "string" gives 7,
  // ["number","null"] gives "x", and ["string","number"] gives true.
  std::set<std::string> allowed;
  if (type.is_string()) allowed.insert(type.get<std::string>());
  if (type.is_array())
    for (const auto& t : type) allowed.insert(t.get<std::string>());
  if (!allowed.count("string")) return "x";
  if (!allowed.count("number") && !allowed.count("integer")) return 7;
  // Reached with "integer" allowed and "number" not, since the line above has handled the case
  // where both are absent. For ["string","integer"] this gives 1.5.
  if (!allowed.count("number")) return 1.5;  // an integer's key takes no fraction
  if (!allowed.count("boolean")) return true;
  if (!allowed.count("array")) return json::array({1});
  // Left for a type that already allows strings, numbers, booleans and arrays.
  return json::object();
}

// Every key of every tool's schema, given a value of a type the schema does not allow, is refused naming the key,
// before anything is sent or run (the tool would otherwise run without it: a dataset loaded without its
// commission, a draft published).
TEST_F(McpToolRows, EveryDeclaredKeyOfTheWrongTypeIsRefusedByName) {
  const json catalogue = json::parse(tool_catalogue_text())["tools"];
  int keys = 0;
  for (const auto& tool : catalogue) {
    const std::string name = tool["name"];
    for (const auto& [key, property] : tool["inputSchema"]["properties"].items()) {
      // Without a declared type there is nothing for wrong_value_for to leave out.
      if (!property.contains("type")) continue;
      // The object holds this one key and none of the tool's required ones. The refusal must still
      // name this key, so the type check has to run before the check for missing arguments.
      const json args = {{key, wrong_value_for(property["type"])}};
      SCOPED_TRACE(name + " " + args.dump());
      const json reply = call(name, args.dump());
      EXPECT_EQ(reply["result"]["isError"], true);
      const std::string text = reply["result"]["content"][0]["text"];
      EXPECT_TRUE(text.starts_with(name + ": `" + key + "` must be ")) << text;
      EXPECT_TRUE(seen().empty());
      ++keys;
    }
  }
  // Guards against a pass with nothing tested: if the catalogue or its "properties" came back
  // empty, the loops above would make no checks at all.
  EXPECT_GT(keys, 300);
  // An array's elements are typed too.
  const json reply = call("verify_reports", R"({"ids":["a",3]})");
  EXPECT_EQ(reply["result"]["content"][0]["text"], "verify_reports: every element of `ids` must be a string.");
}

// One declared rule of a tool's schema, found where it stands: arguments that break it there, and the start of
// the refusal that must name it.
struct DeclaredRule {
  std::string tool;
  json args;
  std::string refusal;
};

// Walks a schema for every list and minimum it declares; `wrap` puts a value where the walk stands.
void declared_rules(const std::string& tool, const json& schema, const std::string& path, bool element,
                    const std::function<json(json)>& wrap, std::vector<DeclaredRule>& out) {
  // The name a refusal uses for the place the walk has reached. A nested key is written with dots,
  // as in `position.direction`, and a plain array element is reported under the array's own name,
  // as "every element of `ids`".
  const std::string subject = element ? "every element of `" + path + "`" : "`" + path + "`";
  if (schema.contains("enum")) {
    // The first entry decides the kind of value, because a value of the wrong type would be
    // refused by the type check and never reach the list. The values 7 and "zzz" must therefore
    // stay outside every list a schema declares.
    const bool numbers = schema["enum"][0].is_number();
    out.push_back({tool, wrap(numbers ? json(7) : json("zzz")), tool + ": " + subject + " must be one of "});
  }
  for (const char* bound : {"minimum", "exclusiveMinimum"})
    if (schema.contains(bound)) {
      // The nearest simple value that breaks the bound. A minimum of 1 gives 0, while an exclusive
      // minimum of 0 gives 0 itself, because there the bound is already outside.
      const double below = schema[bound].get<double>() - (std::string(bound) == "minimum" ? 1.0 : 0.0);
      // True only when the type is the single name "integer". A list such as ["integer","null"]
      // does not compare equal, so its value is sent as a double, 0.0 for a minimum of 1, and the
      // refusal must still be about the bound.
      const bool integer = schema.value("type", json()) == "integer";
      out.push_back({tool, wrap(integer ? json(static_cast<long long>(below)) : json(below)),
                     tool + ": " + subject +
                         (std::string(bound) == "minimum" ? " must be at least " : " must be greater than ")});
    }
  if (schema.contains("items") && schema["items"].is_object()) {
    const json& items = schema["items"];
    // Elements that are objects are walked under `[0]`, because the wrapper builds an array with
    // one element and the broken key sits in it at index 0. Elements without properties are walked
    // under the array's own path with `element` set.
    if (items.contains("properties"))
      declared_rules(
          tool, items, path + "[0]", false, [wrap](json v) { return wrap(json::array({v})); }, out);
    else
      declared_rules(
          tool, items, path, true, [wrap](json v) { return wrap(json::array({v})); }, out);
  }
  // At the root the path is empty, so a top-level key stands alone; deeper keys are joined with a
  // dot. `element` goes back to false because a property is named by its own path, even inside an
  // array.
  if (schema.contains("properties"))
    for (const auto& [key, property] : schema["properties"].items())
      declared_rules(
          tool, property, path.empty() ? key : path + "." + key, false,
          [wrap, key](json v) {
            // Builds the arguments from the inside out. For `position.direction` this makes
            // {"direction":7}, and the captured outer wrapper then places it under "position",
            // giving {"position":{"direction":7}}. Each level keeps its own copy of the wrapper
            // above it.
            return wrap(json{{key, v}});
          },
          out);
}

// Every list and every minimum that a tool's schema declares, at any depth, is checked as a type is: a value
// outside is refused naming the key, before anything is sent (a status the community service would have stored,
// a preset no search knows).
TEST_F(McpToolRows, EveryDeclaredListAndMinimumIsCheckedByName) {
  std::vector<DeclaredRule> rules;
  const json catalogue = json::parse(tool_catalogue_text());
  // The walk starts at the arguments object itself, so the path is empty and the wrapper returns
  // its value unchanged.
  for (const auto& tool : catalogue["tools"])
    declared_rules(
        tool["name"], tool["inputSchema"], "", false, [](json v) { return v; }, rules);
  // Fails if the walk finds next to nothing, for instance because the schemas moved in the
  // catalogue; the loop below would otherwise pass without testing anything.
  EXPECT_GT(rules.size(), 50u);
  for (const auto& rule : rules) {
    SCOPED_TRACE(rule.tool + " " + rule.args.dump());
    const json reply = call(rule.tool, rule.args.dump());
    EXPECT_EQ(reply["result"]["isError"], true);
    const std::string text = reply["result"]["content"][0]["text"];
    // Only the start is compared, because the permitted values or the bound follow it. As the
    // arguments hold just the broken key, this also requires the rule to be checked before any
    // missing argument is reported.
    EXPECT_TRUE(text.starts_with(rule.refusal)) << text;
    EXPECT_TRUE(seen().empty());
  }
  // The refusal lists what the key may be; a value on the list, or on the bound, goes through.
  EXPECT_EQ(call("promote_feature", R"({"feature":"f","status":"kept"})")["result"]["content"][0]["text"],
            R"(promote_feature: `status` must be one of "promoted", "watch", "rejected".)");
  // Numbers in a list are shown without quotes, unlike the strings above, and a nested key is
  // named by its full path.
  EXPECT_EQ(call("evaluate_signal", R"({"position":{"direction":0,"entry_price":1}})")["result"]["content"][0]["text"],
            "evaluate_signal: `position.direction` must be one of 1, -1.");
  // A null status is accepted like a listed one, so a client may send the key with no value.
  for (const char* ok : {R"({"feature":"f","status":"watch"})", R"({"feature":"f","status":null})"}) {
    EXPECT_EQ(call("promote_feature", ok)["result"]["isError"], false) << ok;
    EXPECT_EQ(seen().size(), 1u) << ok;
  }
  EXPECT_EQ(call("find_pattern_analogues", R"({"query_length":10,"top_k":1.0})")["result"]["isError"], false);
  // List entries are matched by numeric value, so -1.0 counts as the listed -1, just as 1.0 passes
  // for top_k above.
  EXPECT_EQ(call("evaluate_signal", R"({"position":{"direction":-1.0,"entry_price":1}})")["result"]["isError"], false);
}
}  // namespace
}  // namespace zeph::testing
