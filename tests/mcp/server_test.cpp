// The agent endpoint as agents meet it: `zeph run` on a loopback port with a scratch data folder, event streams
// read byte for byte over a raw socket, messages posted with curl, the community service played by a fake.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "backtest_api/graph_views.h"
#include "fakes/fake_community.h"
#include "fakes/fake_http_server.h"
#include "fakes/stalling_service.h"
#include "mcp/dispatcher.h"
#include "mcp_session.h"
#include "test_support.h"
#include "zeph_process.h"

namespace zeph::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kSp500 = fs::path(ZEPH_SOURCE_DIR) / "examples/sp500.csv";

class McpServer : public ::testing::Test {
 protected:
  void start(EnvOverrides extra = {}) {
    extra.emplace("HOME", home_.path().string());
    extra.emplace("XDG_DATA_HOME", (home_.path() / "data").string());
    extra.emplace("MERVO_MNEMA", "off");
    process_ = std::make_unique<ZephProcess>(std::vector<std::string>{"run", "--api-only", "--port", "0"}, extra);
    port_ = process_->wait_for_port().value_or(0);
    ASSERT_NE(port_, 0) << process_->err();
  }
  TempDir home_;
  std::unique_ptr<ZephProcess> process_;
  std::uint16_t port_ = 0;
};

std::vector<std::string> json_post(const std::string& body, const std::string& content_type = "application/json") {
  return {"-X", "POST", "-H", "Content-Type: " + content_type, "--data-binary", body};
}

// Every "message" event's data on a stream, in order.
std::vector<std::string> messages(const std::string& stream) {
  std::vector<std::string> out;
  for (std::size_t at = 0; (at = stream.find("event: message\ndata: ", at)) != std::string::npos;) {
    at += 21;
    out.push_back(stream.substr(at, stream.find('\n', at) - at));
  }
  return out;
}

TEST_F(McpServer, StreamsAnswerTheirOwnSessionAndBodiesThatAreNoRequest) {
  start();
  McpSession a(port_), b(port_);
  ASSERT_FALSE(a.session_id().empty()) << a.stream().received();
  ASSERT_FALSE(b.session_id().empty());
  EXPECT_NE(a.session_id(), b.session_id());
  const std::string& head = a.stream().received();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Cache-Control: no-cache\r\n"), std::string::npos) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\nevent: endpoint\ndata: /api/mcp/messages?sessionId=" + a.session_id() + "\n\n"));

  // The reply goes to the naming session only, after which the POST answers 202 with nothing.
  HttpResult posted = a.post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2099"}})");
  EXPECT_EQ(posted.status, 202);
  EXPECT_TRUE(posted.body.empty());
  EXPECT_EQ(a.reply(1).dump(),
            R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"prompts":{},"tools":{}},)"
            R"("protocolVersion":"2024-11-05","serverInfo":{"name":"zeph-mcp","version":"0.2.17"}}})");

  // A body of another content type is the transport's refusal: no event on any stream, nothing dispatched.
  HttpResult plain = a.post(R"({"jsonrpc":"2.0","id":9,"method":"ping"})", "text/plain");
  EXPECT_EQ(plain.status, 415);
  EXPECT_EQ(plain.body, "Expected request with `Content-Type: application/json`");
  // A body that is no request is answered as JSON-RPC says, on the session's stream with a null id.
  struct BadMessage {
    std::string body;
    int code;
    std::string text;
  };
  const BadMessage bad[] = {
      {"{", -32700, "Parse error: "},
      {"42", -32600, "Invalid Request: a message is a JSON object"},
      {R"({"id":9,"method":"ping"})", -32600, "Invalid Request: missing field `jsonrpc`"},
      {R"({"jsonrpc":"2.0","id":9})", -32600, "Invalid Request: missing field `method`"},
      {R"({"jsonrpc":"2.0","id":9,"id":10,"method":"ping"})", -32600, "Invalid Request: duplicate field `id`"},
      {R"([{"jsonrpc":"2.0","id":9,"method":"ping"}])", -32600, "Invalid Request: batches are not supported"},
      {"[]", -32600, "Invalid Request: batches are not supported"},
      {R"(["2.0",9,"ping"])", -32600, "struct McpRequest with 4 elements"},
  };
  std::size_t answered = 1;
  for (const auto& m : bad) {
    HttpResult res = a.post(m.body);
    EXPECT_EQ(res.status, 202) << m.body;
    EXPECT_TRUE(res.body.empty()) << m.body;
    ++answered;
    ASSERT_TRUE(a.stream().wait([&](const std::string& in) { return messages(in).size() == answered; },
                                std::chrono::seconds(120)))
        << m.body;
    const json error = json::parse(messages(a.stream().received()).back());
    EXPECT_EQ(error["id"], nullptr) << m.body;
    EXPECT_EQ(error["jsonrpc"], "2.0") << m.body;
    EXPECT_EQ(error["error"]["code"], m.code) << m.body;
    EXPECT_NE(error["error"]["message"].get<std::string>().find(m.text), std::string::npos) << error;
  }
  HttpResult unknown = curl(port_, "/api/mcp/messages?sessionId=00000000000000000000000000000000",
                            json_post(R"({"jsonrpc":"2.0","id":9,"method":"ping"})"));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(a.post(R"({"jsonrpc":"2.0","id":9,"method":"notifications/initialized"})").status, 202);

  // Without a session id nothing runs and no stream hears of it (another agent waiting on id 5 would take it).
  for (const char* path : {"/api/mcp/messages", "/api/mcp/messages?session=1", "/api/mcp/messages?sessionid=x"}) {
    HttpResult anonymous = curl(port_, path,
                                json_post(R"({"jsonrpc":"2.0","id":5,"method":"tools/call",)"
                                          R"("params":{"name":"execute_ui_action","arguments":)"
                                          R"({"action":"injected"}}})"));
    EXPECT_EQ(anonymous.status, 400) << path;
    EXPECT_EQ(anonymous.body, "sessionId is required") << path;
  }
  // The array form is a request.
  EXPECT_EQ(a.post(R"(["2.0",5,"ping",null])").status, 202);
  EXPECT_EQ(a.reply(5).dump(), R"({"id":5,"jsonrpc":"2.0","result":{}})");
  a.post(R"({"jsonrpc":"2.0","id":6,"method":"tools/list"})");
  EXPECT_EQ(a.reply(6)["result"]["tools"], json::parse(tool_catalogue_text())["tools"]);
  b.post(R"({"jsonrpc":"2.0","id":7,"method":"ping"})");
  b.reply(7);
  // 1, the eight errors, 5, 6: nothing of 7, 9 or the content-type refusal.
  EXPECT_EQ(messages(a.stream().received()).size(), 11u);
  EXPECT_EQ(messages(b.stream().received()).size(), 1u);  // 7 alone: nothing of the anonymous 5

  // A closed stream's session is gone: its POSTs are refused and run nothing.
  const std::string closed = b.endpoint();
  b.stream().close();
  EXPECT_TRUE(wait_until(
      [&] { return curl(port_, closed, json_post(R"({"jsonrpc":"2.0","id":8,"method":"ping"})")).status == 404; }));

  // Pages of other origins get neither route.
  EXPECT_EQ(curl(port_, "/api/mcp/sse", {"-H", "Origin: http://evil.example", "-m", "3"}).status, 403);
  EXPECT_EQ(curl(port_, "/api/mcp/messages",
                 {"-H", "Origin: http://evil.example", "-X", "POST", "-H", "Content-Type: application/json",
                  "--data-binary", R"({"jsonrpc":"2.0","id":1,"method":"ping"})"})
                .status,
            403);
}

TEST_F(McpServer, ForwardsReachTheBoundPortAndFlagRefusals) {
  start();
  McpSession s(port_);
  ASSERT_FALSE(s.session_id().empty());
  // Before any backtest the dashboard view is a bare 404: a failure, named by its status.
  json r = s.call_tool(1, "get_dashboard_data", json::object());
  EXPECT_EQ(tool_text(r), "HTTP 404");
  EXPECT_TRUE(tool_failed(r));
  // No run records a graph trace, and the graph view says so rather than send the agent to run one.
  r = s.call_tool(9, "get_graph", json::object());
  EXPECT_EQ(json::parse(tool_text(r))["message"], kNoGraphTrace);
  EXPECT_TRUE(tool_failed(r));
  // An unknown id is named in the tool's error.
  const std::tuple<std::string, json, std::string> unknown[] = {
      {"get_report", {{"id", "rpt_x"}}, "report 'rpt_x' not found"},
      {"pin_report", {{"id", "rpt_x"}}, "report 'rpt_x' not found"},
      {"update_hypothesis", {{"id", "hyp_x"}, {"title", "t"}}, "hypothesis 'hyp_x' not found"},
      {"update_canvas_note", {{"id", "note_x"}, {"title", "t"}}, "canvas note 'note_x' not found"},
      {"link_report_to_hypothesis",
       {{"report_id", "rpt_x"}, {"hypothesis_id", "hyp_x"}},
       "report 'rpt_x' or hypothesis 'hyp_x' not found"},
      {"get_research_run", {{"id", "run_x"}}, "research run 'run_x' not found"},
  };
  long next_id = 20;
  for (const auto& [tool, args, text] : unknown) {
    r = s.call_tool(next_id++, tool, args);
    EXPECT_NE(tool_text(r).find(text), std::string::npos) << tool << ": " << tool_text(r);
    EXPECT_TRUE(tool_failed(r)) << tool;
  }
  // A built body's argument of the wrong type is refused by its key, not read as absent.
  r = s.call_tool(11, "compute_indicators", {{"indicators", "RSI_14"}});
  EXPECT_EQ(tool_text(r), "compute_indicators: `indicators` must be an array.");
  EXPECT_TRUE(tool_failed(r));
  r = s.call_tool(12, "compute_indicators", {{"indicators", {"RSI_14", 14}}});
  EXPECT_EQ(tool_text(r), "compute_indicators: every element of `indicators` must be a string.");
  // The views of the last backtest's result say what to do too.
  for (const char* tool :
       {"get_metrics", "get_trades", "get_equity_curve", "get_drawdown_curve", "get_monthly_returns"}) {
    r = s.call_tool(10, tool, json::object());
    EXPECT_EQ(tool_text(r), "no backtest result: run a backtest first (ai_run_backtest)") << tool;
    EXPECT_TRUE(tool_failed(r)) << tool;
  }
  r = s.call_tool(2, "convert_dataset", {{"input", "a.csv"}});
  EXPECT_NE(tool_text(r).find("missing field `output`"), std::string::npos) << r;
  EXPECT_TRUE(tool_failed(r));

  // A setting of the wrong type is refused by its key, never loaded without it.
  r = s.call_tool(3, "load_dataset", {{"path", kSp500.string()}, {"commission", "0.1"}});
  EXPECT_EQ(tool_text(r), "load_dataset: `commission` must be a number.");
  EXPECT_TRUE(tool_failed(r));
  r = s.call_tool(30, "load_dataset", {{"path", kSp500.string()}});
  EXPECT_EQ(tool_text(r),
            R"(Dataset loaded: 5105 bars. Available columns: ["close","high","low","open","timestamp","volume"])");
  EXPECT_FALSE(tool_failed(r));

  r = s.call_tool(4, "ai_run_backtest", {{"strategy_json", R"({"entry_long":"close > 0","exit_long":"close < 0"})"}});
  ASSERT_FALSE(tool_failed(r)) << r;
  const json answer = json::parse(tool_text(r));
  const double first = 1455.22, last = 2874.5601;
  EXPECT_NEAR(answer["metrics"]["final_capital"].get<double>(), 100000.0 * last / first, 1e-6);
  EXPECT_EQ(answer["metrics"]["trades"], 1);
  EXPECT_EQ(answer["metrics"]["total_commission"], 0.0);

  // The load's spread acts as load-data's does; a contract size, which no dataset carries, is refused by name.
  r = s.call_tool(120, "load_dataset", {{"path", kSp500.string()}, {"contract_size", 10}});
  EXPECT_TRUE(tool_failed(r));
  EXPECT_NE(tool_text(r).find("`contract_size` is not a dataset setting"), std::string::npos) << r;
  r = s.call_tool(121, "load_dataset", {{"path", kSp500.string()}, {"spread_bps", 200}});
  ASSERT_FALSE(tool_failed(r)) << r;
  r = s.call_tool(122, "ai_run_backtest", {{"strategy_json", R"({"entry_long":"close > 0","exit_long":"close < 0"})"}});
  ASSERT_FALSE(tool_failed(r)) << r;
  EXPECT_LT(json::parse(tool_text(r))["metrics"]["final_capital"].get<double>(), 100000.0 * last / first);

  r = s.call_tool(5, "get_dataset_info", json::object());
  EXPECT_FALSE(tool_failed(r)) << r;
  EXPECT_NE(tool_text(r).find("\"status\":\"success\""), std::string::npos);

  // A derived card takes its parent's family; an unknown parent is the route's refusal, flagged.
  const json parent = json::parse(
      curl(port_, "/api/hypotheses", json_post(R"({"title":"Base momentum idea","family":"Momentum"})")).body);
  ASSERT_EQ(parent["status"], "success") << parent;
  // A status of the wrong type is refused, not stored as "active".
  r = s.call_tool(
      70, "derive_hypothesis",
      {{"parent_id", parent["data"]["id"]}, {"mutation", "added a gate"}, {"title", "Gated"}, {"status", 3}});
  EXPECT_EQ(tool_text(r), "derive_hypothesis: `status` must be a string.");
  EXPECT_TRUE(tool_failed(r));
  r = s.call_tool(7, "derive_hypothesis",
                  {{"parent_id", parent["data"]["id"]}, {"mutation", "added a gate"}, {"title", "Gated"}});
  ASSERT_FALSE(tool_failed(r)) << r;
  const json card = json::parse(tool_text(r))["data"];
  EXPECT_EQ(card["family"], "Momentum");
  EXPECT_EQ(card["status"], "active");
  EXPECT_EQ(card["mutation"], "added a gate");
  r = s.call_tool(8, "derive_hypothesis", {{"parent_id", "nope"}, {"mutation", "m"}, {"title", "Other"}});
  EXPECT_TRUE(tool_failed(r));
  EXPECT_NE(tool_text(r).find("parent_id 'nope' not found"), std::string::npos) << r;

  // An encoded slash stays inside its path segment through the router.
  HttpResult job = curl(port_, "/api/jobs/a%2Fb/result");
  EXPECT_EQ(job.status, 200) << job.body;

  // The instructions and the prompt see the loaded columns.
  const json instructions = json::parse(curl(port_, "/api/ai-instructions").body);
  EXPECT_EQ(instructions["status"], "success");
  EXPECT_NE(instructions["data"].get<std::string>().find("\nclose, high, low, open, timestamp, volume\n"),
            std::string::npos);
  s.post(R"({"jsonrpc":"2.0","id":6,"method":"prompts/get"})");
  const std::string prompt = s.reply(6)["result"]["messages"][0]["content"]["text"];
  EXPECT_TRUE(prompt.ends_with("dataset:\nclose, high, low, open, timestamp, volume")) << prompt;
}

TEST_F(McpServer, WithAKeyBothRoutesRequireItAndOwnCallsCarryIt) {
  start({{"MERVO_API_KEY", "sekret"}, {"ZEPH_MCP_FORWARD_TIMEOUT_SECS", "18446744073709551615"}});
  HttpResult refused = curl(port_, "/api/mcp/sse", {"-m", "3"});
  EXPECT_EQ(refused.status, 401);
  EXPECT_NE(refused.body.find("Missing or invalid API key."), std::string::npos);
  EXPECT_EQ(curl(port_, "/api/mcp/messages", json_post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})")).status, 401);
  EXPECT_EQ(curl(port_, "/api/ai-instructions").status, 200);

  McpSession s(port_, "x-api-key: sekret\r\n");
  ASSERT_FALSE(s.session_id().empty()) << s.stream().received();
  EXPECT_EQ(
      s.post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "application/json", {"-H", "x-api-key: sekret"}).status,
      202);
  s.reply(1);
  auto call = [&](long id, const std::string& name, const json& args) {
    return s.call_tool(id, name, args, {"-H", "x-api-key: sekret"});
  };
  json r = call(2, "load_dataset", {{"path", kSp500.string()}});
  ASSERT_FALSE(tool_failed(r)) << r;
  r = call(3, "ai_run_backtest", {{"strategy_json", {{"entry_long", "close > 0"}, {"exit_long", "close < 0"}}}});
  ASSERT_FALSE(tool_failed(r)) << r;
  EXPECT_NEAR(json::parse(tool_text(r))["metrics"]["final_capital"].get<double>(), 100000.0 * 2874.5601 / 1455.22,
              1e-6);
}

// Started with every proxy variable naming a listener of the test, the server's calls to its own routes (the tools'
// forwards, which carry the key and the forward secret) go straight to its port: the listener hears none of them and
// the calls succeed. The candle download, a call to an outside service, still goes through the proxy.
TEST_F(McpServer, ForwardsToTheServersOwnRoutesNeverGoThroughAProxy) {
  std::mutex mu;
  std::vector<std::string> heard;
  FakeHttpServer proxy([&](const FakeRequest& r) {
    std::lock_guard lock(mu);
    heard.push_back(r.method + " " + r.target);
    return http_answer(502, "proxy");
  });
  const std::string exchange = "http://127.0.0.1:9";
  EnvOverrides env{{"MERVO_API_KEY", "sekret"},
                   {"ZEPH_MARKET_DATA_URL", exchange},
                   {"NO_PROXY", std::nullopt},
                   {"no_proxy", std::nullopt}};
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    env.emplace(name, proxy.base_url());
  start(env);
  McpSession s(port_, "x-api-key: sekret\r\n");
  ASSERT_FALSE(s.session_id().empty()) << s.stream().received();
  auto call = [&](long id, const std::string& name, const json& args) {
    return s.call_tool(id, name, args, {"-H", "x-api-key: sekret"});
  };
  json r = call(1, "load_dataset", {{"path", kSp500.string()}});
  ASSERT_FALSE(tool_failed(r)) << r;
  // A GET and a POST of the server's own, each forwarded.
  r = call(2, "get_dataset_info", json::object());
  EXPECT_FALSE(tool_failed(r)) << r;
  EXPECT_NE(tool_text(r).find("5105"), std::string::npos) << r;
  r = call(3, "ai_run_backtest", {{"strategy_json", {{"entry_long", "close > 0"}, {"exit_long", "close < 0"}}}});
  EXPECT_FALSE(tool_failed(r)) << r;
  r = call(4, "fetch_market_data", {{"symbol", "BTCUSDT"}, {"interval", "1h"}, {"bars", 10}});
  std::lock_guard lock(mu);
  ASSERT_FALSE(heard.empty()) << "the candle download did not go through the proxy: " << r;
  for (const std::string& h : heard) EXPECT_TRUE(h.starts_with("GET " + exchange + "/")) << h;
}

// The agent is told what load-data's answer says beside its success, for the same files: here a feature file that
// meets one of the two bars and has a column that a position variable hides.
TEST_F(McpServer, LoadDatasetSaysTheWarningsLoadDataGives) {
  start();
  TempDir work;
  const fs::path bars = work / "bars.csv", chunk = work / "bars.chunk", csv = work / "features.csv",
                 fchunk = work / "features.fchunk";
  write_text(bars, "timestamp,open,high,low,close,volume\n1704153600,100,101,99,100,5\n1704240000,100,102,99,101,5\n");
  write_text(csv, "timestamp,bars_held\n1704153600,1\n1704000000,2\n");
  ASSERT_EQ(run_zeph({"convert", "-i", bars.string(), "-o", chunk.string()}).status, 0);
  ASSERT_EQ(run_zeph({"convert-features", "-i", csv.string(), "-o", fchunk.string()}).status, 0);
  const json args = {{"path", chunk.string()}, {"features_path", fchunk.string()}};
  const json route = json::parse(curl(port_, "/api/load-data", json_post(args.dump())).body);
  ASSERT_EQ(route["status"], "success") << route;
  const json& loaded = route["data"];
  ASSERT_EQ(loaded["warnings"].size(), 2u) << route;

  McpSession s(port_);
  const json r = s.call_tool(1, "load_dataset", args);
  EXPECT_FALSE(tool_failed(r)) << r;
  std::string want =
      "Dataset loaded: " + loaded["rows"].dump() + " bars. Available columns: " + loaded["columns"].dump();
  for (const json& w : loaded["warnings"]) want += "\nwarning: " + w.get<std::string>();
  EXPECT_EQ(tool_text(r), want);
}

TEST_F(McpServer, CommunityRequestsAsTheServiceSeesThem) {
  FakeCommunity fake;
  fake.answer("/api/articles/gone", http_answer(404, ""));
  fake.answer("/api/articles/broken", http_answer(503, R"({"statusCode": 503})"));
  fake.answer("/api/articles/moved", http_answer(302, "", "Location: /api/articles/elsewhere\r\n"));
  fake.answer("/api/research-manifest/template", http_answer(200, std::string(100000, '[') + std::string(100000, ']')));
  fake.answer("/api/articles?sort=recent&limit=50&search=a%20b%26c",
              http_answer(200, R"({"articles":[{"slug":"s","content":"long","backtestResults":{"x":1},"likes":2}]})"));
  start({{"ZEPH_WEB_URL", fake.base_url()}, {"MERVO_API_KEY", "sekret"}});
  McpSession s(port_, "x-api-key: sekret\r\n");
  ASSERT_FALSE(s.session_id().empty());
  const std::vector<std::string> key = {"-H", "x-api-key: sekret"};
  auto call = [&](long id, const std::string& name, const json& args) {
    s.post(
        json{
            {"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", args}}}}
            .dump(),
        "application/json", key);
    return s.reply(id);
  };

  json r = call(1, "search_posts", {{"sort", "recent"}, {"limit", 1000}, {"query", "a b&c"}});
  EXPECT_EQ(tool_text(r), R"({"articles":[{"likes":2,"slug":"s"}]})");
  EXPECT_FALSE(tool_failed(r));
  r = call(2, "read_post", {{"slug", "a/b c"}});
  EXPECT_FALSE(tool_failed(r));
  // Arguments the service would get wrong (no search term, an empty title, a draft made public) send nothing.
  const std::pair<std::string, json> refused[] = {
      {"search_posts: `query` must be a string.", {{"query", 14}, {"limit", 3}}},
      {"search_posts: `limit` must be a number.", {{"query", "q"}, {"limit", "3"}}},
      {"search_posts: `limit` must be a whole number of at least 0.", {{"limit", 2.5}}},
      {"search_posts: `tag` must be a string.", {{"tag", 5}}},
      {"publish_post: `title` is required (a string).", {{"content", "C"}}},
      {"publish_post: `title` is required (a string).", {{"title", nullptr}, {"content", "C"}}},
      {"publish_post: `title` must be a string.", {{"title", 7}, {"content", "C"}}},
      {"publish_post: `content` is required (a string).", {{"title", "T"}}},
      {"publish_post: `publish` must be a boolean.", {{"title", "T"}, {"content", "C"}, {"publish", "false"}}},
      // A misspelt `publish: false` would publish what was meant as a draft; a key nothing reads sends nothing.
      {"publish_post: unknown field `publsh` is refused: nothing in this request reads it, and this request publishes "
       "the post unless `publish` is false; nothing was done",
       {{"title", "T"}, {"content", "C"}, {"publsh", false}}},
      {"delete_post: unknown field `dry_run` is refused: nothing in this request reads it, and this request deletes "
       "the post; nothing was done",
       {{"slug", "s1"}, {"dry_run", true}}},
  };
  long id = 20;
  for (const auto& [text, args] : refused) {
    r = call(id++, text.substr(0, text.find(':')), args);
    EXPECT_EQ(tool_text(r), text) << args;
    EXPECT_TRUE(tool_failed(r)) << args;
  }
  // What a tool sends on is not called ignored: `coverImage` of a post, every key of an update or a manifest.
  r = call(3, "publish_post",
           {{"title", "T"}, {"content", "C"}, {"publish", false}, {"tags", nullptr}, {"coverImage", "c.png"}});
  EXPECT_EQ(tool_text(r), R"({"ok":true})");
  r = call(4, "update_post", {{"slug", "s1"}, {"status", "published"}, {"extra", true}, {"excerpt", nullptr}});
  EXPECT_EQ(tool_text(r), R"({"ok":true})");
  r = call(5, "delete_post", {{"slug", "s1"}});
  r = call(6, "read_post", {{"slug", "gone"}});
  EXPECT_EQ(tool_text(r), "HTTP 404");
  EXPECT_TRUE(tool_failed(r));
  r = call(7, "read_post", {{"slug", "broken"}});
  EXPECT_EQ(tool_text(r), R"({"statusCode": 503})");
  EXPECT_TRUE(tool_failed(r));
  r = call(8, "read_post", {{"slug", "moved"}});
  EXPECT_EQ(tool_text(r), "HTTP 302");
  EXPECT_TRUE(tool_failed(r));
  r = call(9, "get_research_manifest_template", json::object());
  EXPECT_EQ(tool_text(r).size(), 200000u);
  EXPECT_FALSE(tool_failed(r));
  r = call(10, "read_post", {{"slug", "x\ty"}});
  EXPECT_EQ(tool_text(r), "read_post: `slug` must not contain control characters.");
  r = call(11, "validate_research_manifest", {{"researchManifest", {{"v", 1}}}, {"zzz", 1}});
  EXPECT_EQ(tool_text(r), R"({"ok":true})");

  const auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 10u);
  auto expect = [&](std::size_t i, const std::string& method, const std::string& target, const std::string& body) {
    EXPECT_EQ(seen[i].method, method) << i;
    EXPECT_EQ(seen[i].target, target) << i;
    EXPECT_EQ(seen[i].body, body) << i;
    EXPECT_EQ(seen[i].head.find("sekret"), std::string::npos) << seen[i].head;  // the key stays home
  };
  expect(0, "GET", "/api/articles?sort=recent&limit=50&search=a%20b%26c", "");
  expect(1, "GET", "/api/articles/a%2Fb%20c", "");
  // A null is a key not given, here as everywhere.
  expect(2, "POST", "/api/articles", R"({"content":"C","coverImage":"c.png","publish":false,"title":"T"})");
  EXPECT_NE(seen[2].head.find("Content-Type: application/json"), std::string::npos);
  expect(3, "PUT", "/api/articles/s1", R"({"extra":true,"status":"published"})");
  expect(4, "DELETE", "/api/articles/s1", "");
  EXPECT_NE(seen[4].head.find("Content-Type: application/json"), std::string::npos);
  EXPECT_EQ(seen[0].head.find("Content-Type"), std::string::npos);
  expect(7, "GET", "/api/articles/moved", "");  // and nothing at the Location
  expect(9, "POST", "/api/research-manifest/validate", R"({"researchManifest":{"v":1},"zzz":1})");
}

TEST_F(McpServer, CommunityUnconfiguredSendsNothing) {
  start({{"ZEPH_WEB_URL", std::nullopt}});
  McpSession s(port_);
  const json r = s.call_tool(1, "search_posts", json::object());
  EXPECT_EQ(tool_text(r), "Error: the community knowledge base is not configured (set ZEPH_WEB_URL)");
  EXPECT_TRUE(tool_failed(r));
  EXPECT_FALSE(tool_failed(s.call_tool(2, "get_post_template", json::object())));
}

// JSON-RPC 2.0 as written: a message that is no request is refused with a null id, a notification is neither
// answered nor run, an id comes back as its bytes went, and a prompt we do not have is a parameter error.
TEST_F(McpServer, RepliesFollowJsonRpc) {
  start();
  McpSession s(port_);
  ASSERT_FALSE(s.session_id().empty());
  struct Case {
    std::string body;
    std::string reply;  // empty: none
  };
  const std::string invalid = R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})";
  const std::string big = "123456789012345678901234567890";
  const Case cases[] = {
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", invalid},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", invalid},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", invalid},
      {R"({"jsonrpc":"2.0","id":[1],"method":"ping"})", invalid},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", invalid},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", invalid},
      {R"(["2.0",null,"ping",null])", invalid},
      {R"({"jsonrpc":"2.0","id":)" + big + R"(,"method":"ping"})",
       R"({"id":)" + big + R"(,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":-)" + big + R"(,"method":"ping"})",
       R"({"id":-)" + big + R"(,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":"a\/bé","method":"ping"})", R"({"id":"a\/bé","jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","method":"ping"})", ""},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"create_canvas_note",)"
       R"("arguments":{"title":"unheard","body":"x"}}})",
       ""},
      {R"({"jsonrpc":"2.0","id":2,"method":"prompts/get","params":{"name":"nope"}})",
       R"({"error":{"code":-32602,"message":"Unknown prompt: 'nope'. prompts/list names the one prompt, )"
       R"('quant_researcher'."},"id":2,"jsonrpc":"2.0"})"},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    EXPECT_EQ(s.post(c.body).status, 202) << c.body;
    if (!c.reply.empty()) expected.push_back(c.reply);
  }
  // Replies leave in the order of the POSTs here: each is answered where it is dispatched.
  s.post(R"({"jsonrpc":"2.0","id":99,"method":"ping"})");
  ASSERT_FALSE(s.reply(99).is_null());
  std::vector<std::string> got = messages(s.stream().received());
  ASSERT_FALSE(got.empty());
  got.pop_back();
  EXPECT_EQ(got, expected);
  // The tool call sent as a notification ran nothing.
  const json notes = json::parse(curl(port_, "/api/canvas-notes").body);
  EXPECT_EQ(notes.dump().find("unheard"), std::string::npos) << notes;
  // Our one prompt by name, or without one, is the prompt.
  s.post(R"({"jsonrpc":"2.0","id":3,"method":"prompts/get","params":{"name":"quant_researcher"}})");
  EXPECT_EQ(s.reply(3)["result"]["description"], "Quant Researcher Prompt");
}

// JSON-RPC bounds no number: an integer id of any length (past 64 bits, past the double range) comes back as
// written, on a tool call as on any request. A number past the double range that is no integer is answered as any
// other id that is no integer, and one among a tool's arguments is the call's own mistake, named on its id.
TEST_F(McpServer, IntegerIdsOfAnyLengthComeBackAsWritten) {
  start();
  McpSession s(port_);
  ASSERT_FALSE(s.session_id().empty());
  std::size_t answered = 0;
  // Each message's reply, waited for before the next is posted.
  auto reply_to = [&](const std::string& body) {
    EXPECT_EQ(s.post(body).status, 202) << body;
    ++answered;
    const bool in = s.stream().wait(
        [&](const std::string& got) { return messages(got).size() == answered && got.ends_with("\n\n"); },
        std::chrono::milliseconds(60000));
    return in ? messages(s.stream().received()).back() : std::string("<no reply>");
  };
  std::string digits65 = "-";
  for (int i = 0; i < 64; ++i) digits65 += static_cast<char>('1' + i % 9);
  for (const std::string& id : {std::string("98765432109876543210"), digits65, std::string(400, '7'),
                                "-" + std::string(399, '3') + "1"}) {
    const std::string call =
        R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":"list_reports","arguments":{}}})";
    const std::string reply = reply_to(call);
    EXPECT_TRUE(reply.starts_with(R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{"content":[)")) << reply;
    EXPECT_NE(reply.find(R"("isError":false)"), std::string::npos) << reply;
    EXPECT_EQ(reply_to(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})"),
              R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{}})");
  }
  const std::string invalid = R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})";
  for (const char* id : {"1E400", "-1e999", "1.5", "1e2"})
    EXPECT_EQ(reply_to(R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":"ping"})"), invalid) << id;
  const std::string call = R"({"jsonrpc":"2.0","id":)" + digits65 +
                           R"(,"method":"tools/call","params":{"name":"get_trades","arguments":{"limit":1e400}}})";
  EXPECT_EQ(reply_to(call),
            R"({"error":{"code":-32602,"message":"Invalid params: params.arguments.limit: invalid value: number out )"
            R"(of range, expected f64 at line 1 column )" +
                std::to_string(call.find("1e400") + 5) + R"("},"id":)" + digits65 + R"(,"jsonrpc":"2.0"})");
}

// A client that stops reading is cut once its replies pass the session's byte bound: its pending replies are
// dropped, its session refuses new messages, the server says so on stderr, and another agent is untouched.
TEST_F(McpServer, ASessionThatStopsReadingIsCutAtItsByteBound) {
  start({{"ZEPH_MCP_SESSION_QUEUE_BYTES", "300000"}});
  McpSession idle(port_), busy(port_);
  ASSERT_FALSE(idle.session_id().empty());
  ASSERT_FALSE(busy.session_id().empty());
  // 57 KB each: the socket buffers take the first few MB, the bound the rest.
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  int accepted = 0;
  for (int i = 0; i < 400 && idle.post(list).status == 202; ++i) ++accepted;
  EXPECT_LT(accepted, 400);
  EXPECT_EQ(idle.post(list).status, 404);
  // Its stream ends, without all that was posted.
  EXPECT_FALSE(idle.stream().wait([](const std::string&) { return false; }, std::chrono::seconds(300)));
  EXPECT_TRUE(idle.stream().ended()) << "the stream is still open";
  EXPECT_LT(messages(idle.stream().received()).size(), static_cast<std::size_t>(accepted));
  EXPECT_NE(process_->err().find("mcp session " + idle.session_id() + ": stream cut, its client is not reading"),
            std::string::npos)
      << process_->err();
  busy.post(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  EXPECT_EQ(busy.reply(2)["result"]["tools"], json::parse(tool_catalogue_text())["tools"]);
}

// A client that stops reading while its calls' answers arrive holds at most its bound: the answers wait for room,
// and the session is cut when the server's write to it makes no progress (the transport's 60 s), its calls
// withdrawn. Another agent is untouched meanwhile.
TEST_F(McpServer, ASessionThatStopsReadingWhileAnswersArriveIsCut) {
  start({{"ZEPH_MCP_SESSION_QUEUE_BYTES", "4000000"}});
  ASSERT_EQ(load_and_trade_zigzag(port_, home_.path() / "zigzag.csv", 24000), 200);
  McpSession idle(port_), busy(port_);
  ASSERT_FALSE(idle.session_id().empty());
  for (int i = 1; i <= 10; ++i)
    ASSERT_EQ(idle.post(json{{"jsonrpc", "2.0"}, {"id", i}, {"method", "tools/call"},
                             {"params", {{"name", "get_trades"}, {"arguments", json::object()}}}}
                            .dump())
                  .status,
              202);
  const std::string ping = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
  int status = 202;
  const auto t0 = std::chrono::steady_clock::now();
  // The cut comes with the transport's 60 s without progress; the bound only keeps a broken build from hanging.
  for (int i = 0; status == 202 && std::chrono::steady_clock::now() - t0 < std::chrono::minutes(10); ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    status = idle.post(ping).status;
    if (i == 5) {
      busy.post(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
      EXPECT_FALSE(busy.reply(2).is_null());
    }
  }
  std::cout << "the non-reading session was cut after "
            << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count()
            << " s\n";
  EXPECT_EQ(status, 404);
  EXPECT_NE(process_->err().find("mcp session " + idle.session_id() + ": stream closed with "), std::string::npos)
      << process_->err();
  EXPECT_EQ(process_->err().find("stream cut"), std::string::npos) << process_->err();
}

// A call whose answer waits for room in its session longer than the server's write time-out still gets the whole
// answer: the route's write to the server's own forward, which holds it paused meanwhile, is not cut. The room is
// held shut at a gate for several write time-outs (shortened to 1 s here), then opened.
TEST_F(McpServer, AnAnswerWaitingForRoomOutlastsTheWriteTimeOut) {
  TestGates gates;
  start({{"ZEPH_TEST_WRITE_TIMEOUT_MS", "1000"}, gates.env()});
  ASSERT_EQ(load_and_trade_zigzag(port_, home_.path() / "zigzag.csv", 24000), 200);
  const HttpResult direct = curl(port_, "/api/trades");
  ASSERT_EQ(direct.status, 200);
  // Well past the 4 MB that a loopback socket's send buffer grows to: the route's write stalls while the forward waits.
  ASSERT_GT(direct.body.size(), std::size_t{8} << 20);
  McpSession s(port_);
  ASSERT_FALSE(s.session_id().empty());
  gates.close("mcp_answer_room");
  ASSERT_EQ(s.post(json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                        {"params", {{"name", "get_trades"}, {"arguments", json::object()}}}}
                       .dump())
                .status,
            202);
  // The answer has begun to arrive and waits; a write time-out would cut the route's stalled write a second later.
  ASSERT_TRUE(gates.wait_held("mcp_answer_room"));
  std::this_thread::sleep_for(std::chrono::seconds(5));
  gates.open("mcp_answer_room");
  const json reply = s.reply(1);
  ASSERT_FALSE(reply.is_null()) << process_->err();
  EXPECT_FALSE(tool_failed(reply)) << tool_text(reply).substr(0, 300);
  // The route's answer whole, as the route gives it to anyone (its envelope's time aside).
  const std::string text = tool_text(reply);
  auto timeless = [](std::string_view body) { return body.substr(0, body.rfind(",\"timestamp\":")); };
  EXPECT_TRUE(timeless(text) == timeless(direct.body)) << text.size() << " bytes, directly " << direct.body.size();
}

// Jobs that /api/jobs lists as running.
int running_jobs(std::uint16_t port) {
  const json r = json::parse(curl(port, "/api/jobs").body, nullptr, false);
  int n = 0;
  if (r.is_object())
    for (const auto& j : r["data"]["jobs"]) n += j.value("status", "") == "running";
  return n;
}

// A withdrawn call of a long tool stops the job it started, and the agent hears nothing more about it.
TEST_F(McpServer, CancelledCallStopsItsJobAndSendsNoReply) {
  // The analysis is held at its gate until its cancel comes, so only the cancel can end it, however fast the build.
  TestGates gates;
  gates.close("job_feature_lab");
  start({gates.env()});
  const fs::path features = fs::path(ZEPH_SOURCE_DIR) / "examples/sp500_features.csv";
  ASSERT_EQ(curl(port_, "/api/load-data", json_post(json{{"path", features.string()}}.dump())).status, 200);
  McpSession s(port_);
  ASSERT_FALSE(s.session_id().empty());
  const json args = {{"neural_epochs", 200}, {"neural_seeds", 7}, {"folds", 8}};
  auto call = std::async(std::launch::async, [&] {
    return s.post(json{{"jsonrpc", "2.0"},
                       {"id", 5},
                       {"method", "tools/call"},
                       {"params", {{"name", "analyze_feature_lab"}, {"arguments", args}}}}
                      .dump());
  });
  ASSERT_TRUE(
      wait_until([&] { return running_jobs(port_) == 1; }, std::chrono::minutes(5), std::chrono::milliseconds(100)));
  ASSERT_TRUE(gates.wait_held("job_feature_lab"));
  const auto cancelled_at = std::chrono::steady_clock::now();
  EXPECT_EQ(
      s.post(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":5,"reason":"x"}})").status,
      202);
  // Held until cancelled, it can only have left the list by the cancel.
  EXPECT_TRUE(wait_until([&] { return running_jobs(port_) == 0; }));
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - cancelled_at);
  std::cout << "the cancelled job left /api/jobs after " << took.count() << " ms\n";
  EXPECT_EQ(call.get().status, 202);
  // A later call is answered; the withdrawn one never is.
  EXPECT_FALSE(s.call_tool(6, "get_strategy_schema", json::object()).is_null());
  EXPECT_EQ(s.stream().received().find(R"("id":5,)"), std::string::npos) << s.stream().received();
}

// A market-data service that takes the connection and never answers holds only the downloads: with 40 of them at
// once (agents' fetch_market_data and plain POSTs), the routes every client needs and another agent's calls
// answer as ever, while the downloads that run still wait; the downloads beyond the few that run are refused at
// once, and those that run end at the download deadline.
TEST_F(McpServer, SilentExchangeHoldsOnlyTheDownloads) {
  StallingService silent(StallingService::Mode::Silent);
  // The deadline leaves the reads below seconds upon seconds on two loaded cores under the sanitizers; whether they
  // came before it is what is checked, not how long they took.
  start({{"ZEPH_MARKET_DATA_URL", silent.base_url()}, {"ZEPH_MARKET_DATA_DEADLINE_SECS", "12"}});
  McpSession fetcher(port_), other(port_);
  ASSERT_FALSE(fetcher.session_id().empty());
  ASSERT_FALSE(other.session_id().empty());
  constexpr int kDownloads = 40;
  std::vector<std::future<HttpResult>> posts;
  for (int i = 0; i < kDownloads; ++i)
    posts.push_back(std::async(std::launch::async, [&, i] {
      if (i % 2 == 0) return curl(port_, "/api/fetch-data", json_post(R"({"symbol":"BTCUSDT"})"));
      return fetcher.post(json{{"jsonrpc", "2.0"},
                               {"id", 100 + i},
                               {"method", "tools/call"},
                               {"params", {{"name", "fetch_market_data"}, {"arguments", {{"symbol", "BTCUSDT"}}}}}}
                              .dump());
    }));
  wait_until([&] { return silent.connections() >= 8; });
  EXPECT_EQ(silent.connections(), 8);

  std::vector<long> ms;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(curl(port_, "/api/hypotheses").status, 200);
    EXPECT_FALSE(tool_failed(other.call_tool(1000 + i, "list_hypotheses", json::object())));
    ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
  }
  // A held pool would have answered them only once the downloads met their deadline: none has met it yet.
  std::vector<std::optional<HttpResult>> answers(kDownloads);
  for (int i = 0; i < kDownloads; i += 2) {
    auto& post = posts[static_cast<std::size_t>(i)];
    if (post.wait_for(std::chrono::seconds(0)) != std::future_status::ready) continue;
    answers[static_cast<std::size_t>(i)] = post.get();
    EXPECT_EQ(answers[static_cast<std::size_t>(i)]->status, 503) << "a download ended before the reads were answered";
  }
  EXPECT_EQ(fetcher.stream().received().find("did not finish within"), std::string::npos)
      << "a download ended before the reads were answered";
  std::sort(ms.begin(), ms.end());
  std::cout << "a GET and another agent's call while the downloads wait: median " << ms[ms.size() / 2]
            << " ms, slowest " << ms.back() << " ms\n";

  int refused = 0;
  for (int i = 0; i < kDownloads; i += 2) {
    auto& answer = answers[static_cast<std::size_t>(i)];
    if (!answer) answer = posts[static_cast<std::size_t>(i)].get();
    const HttpResult& r = *answer;
    const json b = json::parse(r.body, nullptr, false);
    if (r.status == 503) {
      ++refused;
      EXPECT_EQ(b.value("message", ""),
                "8 market-data downloads are already running, the most at once; try again when one has finished.");
    } else {
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_EQ(b.value("message", ""),
                "Market data download did not finish within 12 s (the ZEPH_MARKET_DATA_DEADLINE_SECS limit)");
    }
  }
  for (int i = 1; i < kDownloads; i += 2) {
    EXPECT_EQ(posts[static_cast<std::size_t>(i)].get().status, 202);
    const json r = fetcher.reply(100 + i);
    ASSERT_FALSE(r.is_null()) << i;
    EXPECT_TRUE(tool_failed(r));
    refused += tool_text(r).find("market-data downloads are already running") != std::string::npos;
  }
  EXPECT_EQ(refused, kDownloads - 8);
}

// A trickling exchange, whose pages never end, is cut at the download deadline rather than 30 s a page: the answer
// names the deadline that cut it.
TEST_F(McpServer, TricklingExchangeEndsAtTheDeadline) {
  StallingService trickle(StallingService::Mode::Trickle);
  start({{"ZEPH_MARKET_DATA_URL", trickle.base_url()}, {"ZEPH_MARKET_DATA_DEADLINE_SECS", "2"}});
  const auto t0 = std::chrono::steady_clock::now();
  const HttpResult r = curl(port_, "/api/fetch-data", json_post(R"({"symbol":"BTCUSDT"})"));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json::parse(r.body, nullptr, false).value("message", ""),
            "Market data download did not finish within 2 s (the ZEPH_MARKET_DATA_DEADLINE_SECS limit)");
  EXPECT_GE(took, std::chrono::milliseconds(1900));
}

}  // namespace
}  // namespace zeph::testing
