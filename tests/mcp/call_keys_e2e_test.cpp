// A key a tool call carries outside its `arguments`, as agents send it to `zeph run`: beside `arguments` in the call's
// params, beside `params` in the message, or on the URL the message is posted to. No tool reads one, so a tool that
// deletes or publishes unless told otherwise is refused for it, naming it and its place, and nothing changes; the
// same call without it acts. Any other tool answers as it does without the key. A deleting tool without a row here
// fails the test.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "fakes/fake_community.h"
#include "mcp/dispatcher.h"
#include "mcp_session.h"
#include "test_support.h"
#include "zeph_process.h"

namespace zeph::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kCallKeysClients = fs::path(ZEPH_SOURCE_DIR) / "tests/mcp";
const fs::path kCallKeysData = fs::path(ZEPH_SOURCE_DIR) / "examples/sp500_features.csv";
const json kCallKeysRules = {{"entry_long", "rsi_14 < 35"}, {"exit_long", "rsi_14 > 60"}};

// A tool that deletes unless told otherwise, with what it deletes.
struct DeletingRow {
  std::string tool;
  json arguments;    // sound; the string "{id}" stands for the id of what `make` made
  std::string make;  // the route that makes what the tool deletes (POST); empty: nothing to make
  json make_body;
  std::string witness;  // a GET that shows it; empty: what reached the community service
};

std::vector<DeletingRow> deleting_rows() {
  json garbage = {{"strategy_config", kCallKeysRules}, {"name", "garbage"}, {"trades", 0}, {"sharpe", -1.0}};
  return {
      {"delete_report",
       {{"id", "{id}"}},
       "/api/reports",
       {{"strategy_config", kCallKeysRules}, {"name", "r"}},
       "/api/reports"},
      {"prune_garbage_reports", json::object(), "/api/reports", garbage, "/api/reports"},
      {"clear_unpinned_reports", json::object(), "/api/reports", {{"strategy_config", kCallKeysRules}}, "/api/reports"},
      {"delete_hypothesis", {{"id", "{id}"}}, "/api/hypotheses", {{"title", "doomed"}}, "/api/hypotheses"},
      {"clear_rejected_hypotheses",
       json::object(),
       "/api/hypotheses",
       {{"title", "dead end"}, {"status", "rejected"}},
       "/api/hypotheses"},
      {"delete_canvas_note",
       {{"id", "{id}"}},
       "/api/canvas-notes",
       {{"title", "n"}, {"body", "b"}},
       "/api/canvas-notes"},
      {"demote_feature",
       {{"feature", "rsi_14"}},
       "/api/feature-lab/promote",
       {{"feature", "rsi_14"}},
       "/api/feature-lab/registry"},
      {"delete_post", {{"slug", "s1"}}, "", nullptr, ""},
      {"publish_post", {{"title", "T"}, {"content", "C"}}, "", nullptr, ""},
  };
}

json tool_call(long id, const std::string& tool, const json& arguments) {
  return {
      {"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", arguments}}}};
}

std::string refusal(const std::string& tool, const std::string& named, bool one = true) {
  return tool + ": unknown field" + (one ? " " : "s ") + named + (one ? " is" : " are") +
         " refused: nothing in this request reads " + (one ? "it" : "them") + ", and this request " +
         std::string(tool_destroys(tool)) + "; nothing was done";
}

class CallKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    EnvOverrides env{{"HOME", home_.path().string()},
                     {"XDG_DATA_HOME", (home_.path() / "data").string()},
                     {"MERVO_MNEMA", "off"},
                     {"ZEPH_WEB_URL", community_.base_url()}};
    process_ = std::make_unique<ZephProcess>(
        std::vector<std::string>{"run", "--api-only", "--port", "0", "--data", kCallKeysData.string()}, env);
    port_ = process_->wait_for_port().value_or(0);
    ASSERT_NE(port_, 0) << process_->err();
  }
  HttpResult post(const std::string& target, const json& body) {
    return curl(port_, target, {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body.dump()});
  }
  // The `data` of a GET, without the envelope's timestamp.
  json data_of(const std::string& target) {
    const json seen = json::parse(curl(port_, target, {}).body, nullptr, false);
    return seen.is_object() ? seen.value("data", json()) : json();
  }
  // What the row's tool would delete, as a GET shows it, or every request the community service has had.
  json witness(const DeletingRow& row) {
    if (!row.witness.empty()) return data_of(row.witness);
    json seen = json::array();
    for (const FakeRequest& r : community_.requests()) seen.push_back(r.method + " " + r.target + " " + r.body);
    return seen;
  }

  FakeCommunity community_;
  TempDir home_;
  std::unique_ptr<ZephProcess> process_;
  std::uint16_t port_ = 0;
};

TEST_F(CallKeys, EveryDeletingToolRefusesAKeyBesideItsArguments) {
  const std::vector<DeletingRow> rows = deleting_rows();
  std::set<std::string> deleting, listed;
  for (std::string_view tool : routed_tool_names())
    if (!tool_destroys(tool).empty()) deleting.emplace(tool);
  for (const DeletingRow& row : rows) EXPECT_TRUE(listed.insert(row.tool).second) << row.tool << " twice";
  EXPECT_EQ(listed, deleting);

  McpSession s(port_);
  ASSERT_FALSE(s.endpoint().empty()) << s.stream().received();
  const std::string on_url = s.endpoint() + "&dry_run=true";
  const std::string params_key = "`dry_run` (in the call's params, beside `arguments`)";
  const std::string message_key = "`dry_run` (in the message, beside `params`)";
  const std::string query_key = "`dry_run` (in the query string)";
  long id = 0;
  for (const DeletingRow& row : rows) {
    SCOPED_TRACE(row.tool);
    json arguments = row.arguments;
    if (!row.make.empty()) {
      const HttpResult made = post(row.make, row.make_body);
      ASSERT_EQ(made.status, 200) << made.body;
      const json data = json::parse(made.body)["data"];
      if (arguments.contains("id")) arguments["id"] = data.value("id", std::string());
    }
    const json before = witness(row);
    ASSERT_FALSE(before.is_null()) << row.witness;

    // Each place alone, the positional form's params, and all three at once: one refusal naming each in order.
    json in_params = tool_call(++id, row.tool, arguments);
    in_params["params"]["dry_run"] = true;
    json in_message = tool_call(++id, row.tool, arguments);
    in_message["dry_run"] = true;
    const json plain = tool_call(++id, row.tool, arguments);
    json positional = json::array({"2.0", ++id, "tools/call", in_params["params"]});
    json everywhere = tool_call(++id, row.tool, arguments);
    everywhere["params"]["dry_run"] = true;
    everywhere["dry_run"] = true;
    const struct {
      json message;
      std::string target;
      std::string named;
      bool one = true;
    } cases[] = {
        {in_params, s.endpoint(), params_key},
        {in_message, s.endpoint(), message_key},
        {plain, on_url, query_key},
        {positional, s.endpoint(), params_key},
        {everywhere, on_url, params_key + ", " + message_key + ", " + query_key, false},
    };
    for (const auto& c : cases) {
      const long call = c.message.is_array() ? c.message[1].get<long>() : c.message["id"].get<long>();
      SCOPED_TRACE(call);
      EXPECT_EQ(post(c.target, c.message).status, 202);
      const json reply = s.reply(call);
      ASSERT_TRUE(reply.is_object()) << s.stream().received();
      EXPECT_TRUE(tool_failed(reply)) << reply;
      EXPECT_EQ(tool_text(reply), refusal(row.tool, c.named, c.one));
      EXPECT_EQ(witness(row), before);
    }
    // The call alone acts: the key alone held it back.
    const json acted = s.call_tool(++id, row.tool, arguments);
    EXPECT_FALSE(tool_failed(acted)) << acted;
    EXPECT_NE(witness(row), before);
  }

  // A misspelt argument is named first, before the keys outside the arguments.
  ASSERT_EQ(post("/api/reports", {{"strategy_config", kCallKeysRules}}).status, 200);
  const json reports = data_of("/api/reports");
  json call = tool_call(++id, "clear_unpinned_reports", {{"dryrun", true}});
  call["params"]["dry_run"] = true;
  EXPECT_EQ(post(on_url, call).status, 202);
  EXPECT_EQ(tool_text(s.reply(id)),
            refusal("clear_unpinned_reports", "`dryrun`, " + params_key + ", " + query_key, false));
  EXPECT_EQ(data_of("/api/reports"), reports);
}

// A tool that deletes nothing answers with the keys in every place as it does without them: nothing refused, nothing
// named, and a tool that writes writes.
TEST_F(CallKeys, OtherToolsAnswerAsWithoutTheKeys) {
  ASSERT_EQ(post("/api/reports", {{"strategy_config", kCallKeysRules}, {"name", "kept"}}).status, 200);
  McpSession s(port_);
  ASSERT_FALSE(s.endpoint().empty()) << s.stream().received();
  long id = 0;
  for (const std::string tool : {"get_strategy_schema", "list_reports", "save_report"}) {
    SCOPED_TRACE(tool);
    const bool saves = tool == "save_report";
    const json arguments = saves ? json{{"strategy_json", kCallKeysRules}, {"name", "again"}} : json::object();
    // Without the envelope's time, and of a saved report its name: its id and time are its own.
    auto answer = [&](const json& reply) {
      json text = json::parse(tool_text(reply));
      text.erase("timestamp");
      if (saves) text["data"] = text["data"]["name"];
      return json{{"isError", tool_failed(reply)}, {"text", text}};
    };
    const json plain = answer(s.call_tool(++id, tool, arguments));
    EXPECT_FALSE(plain["isError"].get<bool>()) << plain;
    json call = tool_call(++id, tool, arguments);
    call["params"]["dry_run"] = true;
    call["dry_run"] = true;
    EXPECT_EQ(post(s.endpoint() + "&dry_run=true", call).status, 202);
    EXPECT_EQ(answer(s.reply(id)), plain);
  }
  EXPECT_EQ(data_of("/api/reports").size(), 3u);
}

// The official SDK sends a key given beside `arguments` as it is: the deleting tool refuses it and deletes nothing,
// and any other tool answers as without it.
TEST_F(CallKeys, TheSdkSendsAParamsKeyThatADeletingToolRefuses) {
  ASSERT_FALSE(mcp_clients_missing()) << *mcp_clients_missing();
  ASSERT_EQ(post("/api/reports", {{"strategy_config", kCallKeysRules}}).status, 200);
  const json reports = data_of("/api/reports");
  const json calls = json::array({
      {{"name", "clear_unpinned_reports"}, {"arguments", json::object()}, {"dry_run", true}},
      {{"name", "get_strategy_schema"}, {"arguments", json::object()}, {"dry_run", true}},
      {{"name", "get_strategy_schema"}, {"arguments", json::object()}},
  });
  const CommandResult r = run_command(
      {"node", "sdk_calls.mjs", "http://127.0.0.1:" + std::to_string(port_) + "/api/mcp/sse", "", calls.dump()},
      kCallKeysClients);
  ASSERT_EQ(r.status, 0) << r.err;
  const json results = json::parse(r.out);
  ASSERT_EQ(results.size(), 3u) << results;
  EXPECT_EQ(
      results[0],
      json({{"isError", true},
            {"text", refusal("clear_unpinned_reports", "`dry_run` (in the call's params, beside `arguments`)")}}));
  EXPECT_EQ(data_of("/api/reports"), reports);
  // The schema's envelope, without its time.
  auto schema = [&](std::size_t i) {
    json text = json::parse(results[i]["text"].get<std::string>());
    text.erase("timestamp");
    return json{{"isError", results[i]["isError"]}, {"text", text}};
  };
  EXPECT_EQ(schema(1), schema(2));
  EXPECT_EQ(schema(1)["isError"], false);
}

}  // namespace
}  // namespace zeph::testing
