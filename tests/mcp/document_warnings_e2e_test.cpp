// What a document draws where no single document is answered, as a user meets it with curl and an agent over the
// MCP endpoint of `zeph run`: the paths that run a list of strategies name every warning of each member once, after
// the member's place; and a key inside an exit grid's range that the range does not read is named like any key of
// the request.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "mcp/dispatcher.h"
#include "mcp_session.h"
#include "test_support.h"
#include "zeph_process.h"

namespace zeph::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kWarnedData = fs::path(ZEPH_SOURCE_DIR) / "examples/sp500_features.csv";

class DocumentWarnings : public ::testing::Test {
 protected:
  void SetUp() override {
    EnvOverrides env{
        {"HOME", home_.path().string()}, {"XDG_DATA_HOME", (home_.path() / "data").string()}, {"MERVO_MNEMA", "off"}};
    process_ = std::make_unique<ZephProcess>(
        std::vector<std::string>{"run", "--api-only", "--port", "0", "--data", kWarnedData.string()}, env);
    port_ = process_->wait_for_port().value_or(0);
    ASSERT_NE(port_, 0) << process_->err();
  }
  HttpResult send(const std::string& path, const json& body) {
    return curl(port_, path, {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body.dump()});
  }
  json post(const std::string& path, const json& body) {
    const HttpResult r = send(path, body);
    EXPECT_EQ(r.status, 200) << path << " " << r.body.substr(0, 2000);
    return json::parse(r.body, nullptr, false);
  }

  TempDir home_;
  std::unique_ptr<ZephProcess> process_;
  std::uint16_t port_ = 0;
};

// `document` with its "{lvl}" written as `level`.
json rendered(const json& document, int level) {
  std::string text = document.dump();
  for (std::size_t at; (at = text.find("{lvl}")) != std::string::npos;) text.replace(at, 5, std::to_string(level));
  return json::parse(text);
}

// A sweep writes its grid's parameters at the top of a template: beside the document of a `strategy` wrapper, where a
// setting is refused and a level read by nothing. The words that say how to vary one there.
std::string wrapped_grid_hint(const std::string& key) {
  return "; a sweep writes grid parameter `" + key + "` beside `strategy` in a wrapped template: set `" + key +
         "` inside `strategy` to a placeholder of another name (`{v}`, with `v` in the grid), or give the template "
         "flat or as `strategy_json` (README, \"Strategy research over HTTP\")";
}

// A path that runs a list of documents: its route, the tool that forwards to it, the body that sends the list, and
// how its refusals name the member at a 0-based place.
struct ManyDocuments {
  std::string route;
  std::string tool;
  std::function<json(const json& documents)> body;
  std::function<std::string(std::size_t)> place;
};

TEST_F(DocumentWarnings, EveryPathRunningManyDocumentsNamesEachMembersWarningsOnce) {
  // A misspelt stop and a condition name no column matches; a sound document; an exit level that may never bind.
  // The grid's values render each template twice, and every rendering draws the same warnings.
  const json documents = {
      {{"entry_long", "rsi_14 < {lvl}"}, {"exit_long", "rsl_14 > 60"}, {"stoploss_pct", 0.02}},
      {{"entry_long", "rsi_14 < {lvl}"}, {"exit_long", "rsi_14 > 60"}},
      {{"entry_long", "rsi_14 < {lvl}"}, {"exit_long", "rsi_14 > 60"}, {"take_profit_pct", 0.3}},
  };
  const auto members = [](const json& docs) {
    json out = json::array();
    for (const json& d : docs) out.push_back(rendered(d, 35));
    return out;
  };
  const std::vector<ManyDocuments> paths = {
      {"/api/portfolio", "portfolio",
       [&](const json& docs) {
         return json{{"strategies", members(docs)}};
       },
       [](std::size_t i) { return "strategy " + std::to_string(i + 1) + ": "; }},
      {"/api/strategy-sweep", "run_strategy_sweep",
       [](const json& docs) {
         return json{{"strategy_templates", docs}, {"parameter_grid", {{"lvl", {30, 35}}}}, {"save_reports", false}};
       },
       [](std::size_t i) { return "strategy_templates[" + std::to_string(i) + "]: "; }},
  };
  // Every tool whose arguments take a list of strategies has a row.
  std::set<std::string> tools, listed;
  const json catalogue = json::parse(tool_catalogue_text());
  for (const json& tool : catalogue["tools"]) {
    const json properties = tool["inputSchema"].value("properties", json::object());
    for (const auto& [key, schema] : properties.items())
      if (key.starts_with("strateg") && schema.value("type", json()) == "array") tools.insert(tool["name"]);
  }
  for (const ManyDocuments& p : paths) listed.insert(p.tool);
  EXPECT_EQ(listed, tools);

  // Each document's warnings as the one-document path gives them all.
  std::vector<json> own;
  for (const json& d : documents) own.push_back(post("/api/validate-strategy", rendered(d, 35))["data"]["warnings"]);
  ASSERT_EQ(own[0].size(), 2u) << own[0];
  ASSERT_EQ(own[1], nullptr);
  ASSERT_EQ(own[2].size(), 1u) << own[2];

  McpSession agent(port_);
  ASSERT_FALSE(agent.endpoint().empty()) << agent.stream().received();
  long id = 1;
  for (const ManyDocuments& p : paths) {
    SCOPED_TRACE(p.route);
    json expected = json::array();
    for (std::size_t i = 0; i < documents.size(); ++i)
      if (own[i].is_array())
        for (const json& w : own[i]) expected.push_back(p.place(i) + w.get<std::string>());
    json answer = post(p.route, p.body(documents));
    EXPECT_EQ(answer["status"], "success") << answer.dump().substr(0, 2000);
    EXPECT_EQ(answer["data"]["warnings"], expected);
    EXPECT_FALSE(answer.contains("warnings")) << answer["warnings"];

    json reply = agent.call_tool(id++, p.tool, p.body(documents));
    ASSERT_TRUE(reply.is_object()) << agent.stream().received().substr(0, 2000);
    EXPECT_FALSE(tool_failed(reply)) << reply;
    EXPECT_EQ(json::parse(tool_text(reply))["data"]["warnings"], expected);

    // Sound documents draw no list; a member's words are named at whichever place it comes, the second's too; two
    // members drawing the same words are each named.
    json sound = post(p.route, p.body(json::array({documents[1], documents[1]})));
    EXPECT_FALSE(sound["data"].contains("warnings")) << sound["data"]["warnings"];
    const std::string level = own[2][0];
    json second = post(p.route, p.body(json::array({documents[1], documents[2]})));
    EXPECT_EQ(second["data"]["warnings"], json::array({p.place(1) + level}));
    json twice = post(p.route, p.body(json::array({documents[2], documents[1], documents[2]})));
    EXPECT_EQ(twice["data"]["warnings"], json::array({p.place(0) + level, p.place(2) + level}));
  }
  // A grid value fills its placeholder (above, `lvl` draws no word); one that fills none is written under its own
  // name, which sets the field it names (`take_profit_pct`: no word) or adds a key nothing reads: that is said once
  // for each template whose rows it reaches, as the grid's doing, and no template is told of a key it never held.
  const json graph = {{"entry_rules", {{{"condition", "rsi_14 < 35"}, {"direction", 1}}}},
                      {"exit_rules", {{{"condition", "rsi_14 > 60"}}}}};
  const json placed = {{"entry_long", "rsi_14 < {lvl}"}, {"exit_long", "rsi_14 > 60"}, {"stop_loss_pct", "$sl"}};
  const json grid = {{"lvl", {30, 35}}, {"sl", {0.01, 0.02}}, {"take_profit_pct", {0.05}}};
  const json idle_body = {
      {"strategy_templates", {placed, documents[1], {{"strategy_json", graph}}, {{"strategy", documents[1]}}}},
      {"parameter_grid", grid},
      {"save_reports", false}};
  const auto idle = [](int t, const std::string& key) {
    return "strategy_templates[" + std::to_string(t) + "]: grid parameter `" + key +
           "` fills no placeholder of the template and is written as a key nothing reads: rows that differ only in `" +
           key + "` run the same strategy";
  };
  // The run-backtest wrapper's document runs without the keys written beside it, `take_profit_pct` among them: a key
  // it would read inside says how to vary it there.
  const json idle_words = {idle(1, "sl"), idle(2, "lvl"), idle(2, "sl"), idle(3, "sl"),
                           idle(3, "take_profit_pct") + wrapped_grid_hint("take_profit_pct")};
  json idle_answer = post("/api/strategy-sweep", idle_body);
  EXPECT_EQ(idle_answer["data"]["warnings"], idle_words) << idle_answer.dump().substr(0, 2000);
  // The rendering keeps every key it wrote.
  std::size_t with_key = 0;
  for (const json& row : idle_answer["data"]["rows"]) with_key += row["strategy_json"].contains("sl");
  EXPECT_EQ(with_key, idle_answer["data"]["rows"].size());
  json idle_reply = agent.call_tool(id++, "run_strategy_sweep", idle_body);
  ASSERT_TRUE(idle_reply.is_object()) << agent.stream().received().substr(0, 2000);
  EXPECT_EQ(json::parse(tool_text(idle_reply))["data"]["warnings"], idle_words);
  // Nor do the stress tests of its rows, which run the same documents, say it again.
  json stressed = post("/api/strategy-sweep", {{"strategy_templates", {documents[1]}},
                                               {"parameter_grid", {{"lvl", {30, 35}}, {"stoploss_pct", {0.02}}}},
                                               {"robustness_top_n", 2},
                                               {"save_reports", false}});
  EXPECT_EQ(stressed["data"]["warnings"], json::array({idle(0, "stoploss_pct")}));
  ASSERT_EQ(stressed["data"]["top_rows"].size(), 2u) << stressed.dump().substr(0, 2000);
  for (const json& row : stressed["data"]["top_rows"])
    for (const char* test : {"walk_forward", "monte_carlo"}) {
      ASSERT_TRUE(row.contains(test)) << row.dump().substr(0, 2000);
      EXPECT_FALSE(row[test].contains("error")) << row[test];
      EXPECT_FALSE(row[test].contains("warnings")) << row[test]["warnings"];
    }
}

// A refusal of one member's document names the member as its warnings do, on both paths that run many documents
// and both ways in: at either place, with a fault of a level, a setting or a rule, the member given as a document
// or wrapped as the path takes a wrapped one.
TEST_F(DocumentWarnings, EveryPathRunningManyDocumentsNamesTheMemberItRefuses) {
  const json sound = {{"entry_long", "rsi_14 < 35"}, {"exit_long", "rsi_14 > 60"}};
  const auto with = [&](const char* key, json value) {
    json d = sound;
    d[key] = std::move(value);
    return d;
  };
  const std::vector<json> faulty = {with("take_profit_pct", "abc"), with("commission", "c"),
                                    with("exit_long", "rsi_14 >")};
  // Each fault in the words the one-document path refuses it with.
  std::vector<std::string> words;
  for (const json& d : faulty) {
    const json verdict = post("/api/validate-strategy", d)["data"];
    ASSERT_EQ(verdict["status"], "error") << verdict;
    words.push_back(verdict["message"]);
  }
  EXPECT_EQ(words[0], R"(take_profit_pct must be a decimal fraction (0.02 = 2%), not "abc")");
  const auto in = [](const char* key) { return [key](const json& d) { return json{{key, d}}; }; };
  const auto flat = [](const json& d) { return d; };
  const struct {
    ManyDocuments path;
    std::vector<std::function<json(const json&)>> forms;
  } paths[] = {
      {{"/api/portfolio", "portfolio",
        [](const json& docs) {
          return json{{"strategies", docs}};
        },
        [](std::size_t i) { return "strategy " + std::to_string(i + 1) + ": "; }},
       {flat, in("strategy")}},
      {{"/api/strategy-sweep", "run_strategy_sweep",
        [](const json& docs) {
          return json{{"strategy_templates", docs}, {"save_reports", false}};
        },
        [](std::size_t i) { return "strategy_templates[" + std::to_string(i) + "]: "; }},
       {flat, in("strategy_json"), in("strategy")}},
  };
  McpSession agent(port_);
  ASSERT_FALSE(agent.endpoint().empty()) << agent.stream().received();
  long id = 1;
  for (const auto& [p, forms] : paths)
    for (std::size_t form = 0; form < forms.size(); ++form)
      for (std::size_t fault = 0; fault < faulty.size(); ++fault)
        for (std::size_t at : {0u, 1u}) {
          SCOPED_TRACE(p.route + " form " + std::to_string(form) + " fault " + std::to_string(fault) + " at " +
                       std::to_string(at));
          json members = {forms[form](sound), forms[form](sound)};
          members[at] = forms[form](faulty[fault]);
          const std::string refusal = p.place(at) + words[fault];
          const HttpResult r = send(p.route, p.body(members));
          EXPECT_EQ(r.status, 400) << r.body.substr(0, 2000);
          EXPECT_EQ(json::parse(r.body, nullptr, false).value("message", r.body), refusal);
          const json reply = agent.call_tool(id++, p.tool, p.body(members));
          ASSERT_TRUE(reply.is_object()) << agent.stream().received().substr(0, 2000);
          EXPECT_TRUE(tool_failed(reply)) << reply;
          EXPECT_EQ(json::parse(tool_text(reply), nullptr, false).value("message", tool_text(reply)), refusal);
        }
  // A fault that only the grid's value gives is still the template's whose placeholder it fills, named by the
  // template's place, not the place of its row among the rows of every template (each renders twice here).
  const json rendered_fault = {{"strategy_templates", {sound, with("take_profit_pct", "{tp}")}},
                               {"parameter_grid", {{"tp", {"abc", "xyz"}}}},
                               {"save_reports", false}};
  const HttpResult r = send("/api/strategy-sweep", rendered_fault);
  EXPECT_EQ(r.status, 400) << r.body.substr(0, 2000);
  EXPECT_EQ(json::parse(r.body, nullptr, false).value("message", r.body), "strategy_templates[1]: " + words[0]);
}

// An engine setting in the grid of a `strategy`-wrapped template is refused, saying how to vary it, on HTTP and MCP;
// each way it names runs the grid, the setting applied: the same figures for each value, whatever the form.
TEST_F(DocumentWarnings, ASettingVariedBesideAStrategyWrapperSaysHowToVaryIt) {
  const json doc = {{"entry_long", "rsi_14 < 35"}, {"exit_long", "rsi_14 > 60"}};
  const auto sweep = [](const json& tmpl, const std::string& key) {
    return json{{"strategy_templates", {tmpl}}, {"parameter_grid", {{key, {0.0, 0.01}}}}, {"save_reports", false}};
  };
  const json refused = sweep({{"strategy", doc}}, "commission");
  const std::string words =
      "strategy_templates[0]: `commission` is not read by run-backtest beside `strategy`: give it inside the strategy "
      "document" +
      wrapped_grid_hint("commission");
  const HttpResult r = send("/api/strategy-sweep", refused);
  EXPECT_EQ(r.status, 400) << r.body.substr(0, 2000);
  EXPECT_EQ(json::parse(r.body, nullptr, false).value("message", r.body), words);
  McpSession agent(port_);
  ASSERT_FALSE(agent.endpoint().empty()) << agent.stream().received();
  const json reply = agent.call_tool(1, "run_strategy_sweep", refused);
  ASSERT_TRUE(reply.is_object()) << agent.stream().received().substr(0, 2000);
  EXPECT_TRUE(tool_failed(reply)) << reply;
  EXPECT_EQ(json::parse(tool_text(reply), nullptr, false).value("message", tool_text(reply)), words);
  // Any other refusal of a wrapped template is its own: a rule that does not parse, with the grid's level already
  // placed inside `strategy`, says nothing of moving it there.
  const json broken = {{"strategy_templates", {{{"strategy", {{"entry_long", "rsi_14 < {lvl}"}, {"exit_long", "rsi_14 >"}}}}}},
                       {"parameter_grid", {{"lvl", {30, 35}}}},
                       {"save_reports", false}};
  const HttpResult b = send("/api/strategy-sweep", broken);
  EXPECT_EQ(b.status, 400) << b.body.substr(0, 2000);
  const std::string said = json::parse(b.body, nullptr, false).value("message", b.body);
  EXPECT_TRUE(said.starts_with("strategy_templates[0]: ") && said.find("exit_long") != std::string::npos) << said;
  EXPECT_EQ(said.find("beside `strategy`"), std::string::npos) << said;

  // The return of each row by the commission it ran with.
  const auto returns = [&](const json& body, const std::string& key) {
    std::map<double, double> out;
    const json answer = post("/api/strategy-sweep", body);
    for (const json& row : answer["data"]["rows"])
      out[row["params"][key].get<double>()] = row["return_pct"].get<double>();
    return out;
  };
  json placed = doc;
  placed["commission"] = "{v}";
  const std::map<double, double> flat = returns(sweep(doc, "commission"), "commission");
  ASSERT_EQ(flat.size(), 2u);
  EXPECT_GT(flat.at(0.0), flat.at(0.01));
  EXPECT_EQ(returns(sweep({{"strategy_json", doc}}, "commission"), "commission"), flat);
  EXPECT_EQ(returns(sweep({{"strategy", placed}}, "v"), "v"), flat);
}

// A key in a range that the range does not read is the request's own, named in the answer's list once, on both
// grids and both ways in; the grid runs as without it.
TEST_F(DocumentWarnings, AKeyInsideAnExitGridRangeIsNamed) {
  const json grid = {{"entry_rules", {{{"condition", "rsi_14 < 35"}, {"direction", 1}}}},
                     {"exit_rules", {{{"condition", "rsi_14 > 60"}, {"direction", 1}}}},
                     {"tp_range", {{"start", 0.02}, {"end", 0.04}, {"step", 0.02}}},
                     {"sl_range", {{"start", 0.01}, {"end", 0.02}, {"step", 0.01}}},
                     {"ts_range", {{"start", 0.0}, {"end", 0.01}, {"step", 0.01}}}};
  json misspelt = grid;
  misspelt["tp_range"]["zzz"] = 1;
  misspelt["sl_range"]["nmae"] = "stop";
  misspelt["ts_range"]["a.b"] = 2;
  auto unread = [](const std::string& key) {
    return "unknown field `" + key + "` is ignored: nothing in this request reads it";
  };
  // In the order of the body's keys, which these bodies write sorted.
  const json expected = {unread("sl_range.nmae"), unread("tp_range.zzz"), unread(R"(ts_range["a.b"])")};
  // What the grid gives whatever the request's timing: its points' figures, or the importance of each level.
  const auto figures = [](const json& data) { return data.contains("results") ? data["results"] : data; };

  McpSession agent(port_);
  ASSERT_FALSE(agent.endpoint().empty()) << agent.stream().received();
  long id = 1;
  for (const auto& [route, tool] :
       {std::pair{"/api/optimize-exits", "optimize_exits"}, std::pair{"/api/sensitivity", "sensitivity"}}) {
    SCOPED_TRACE(route);
    json clean = post(route, grid);
    EXPECT_FALSE(clean.contains("warnings")) << clean["warnings"];
    json answer = post(route, misspelt);
    EXPECT_EQ(answer["status"], "success") << answer.dump().substr(0, 2000);
    EXPECT_EQ(answer["warnings"], expected);
    EXPECT_EQ(figures(answer["data"]), figures(clean["data"]));

    json reply = agent.call_tool(id++, tool, misspelt);
    ASSERT_TRUE(reply.is_object()) << agent.stream().received().substr(0, 2000);
    EXPECT_FALSE(tool_failed(reply)) << reply;
    EXPECT_EQ(json::parse(tool_text(reply))["warnings"], expected);
  }
  // The array form names the range by its place.
  const json positional = {misspelt["tp_range"], nullptr, nullptr, grid["entry_rules"], grid["exit_rules"]};
  EXPECT_EQ(post("/api/sensitivity", positional)["warnings"], json::array({unread("[0].zzz")}));
}

}  // namespace
}  // namespace zeph::testing
