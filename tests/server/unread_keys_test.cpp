// A key nothing reads, on every route of the table, as a user meets it with curl against `zeph run` on the S&P 500
// feature file: a sound request plus one misspelt key in its body and one in its query string answers as it would
// without them, and names each once in its warnings, whether the answer is made whole, streamed or a refusal; on a
// route that deletes unless told otherwise either key refuses the request instead, as does a body it could not read
// whole, and nothing is deleted. A route added to the table without a row here fails the test.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "fakes/fake_exchange.h"
#include "server/route_table.h"
#include "test_support.h"
#include "zeph_process.h"

namespace zeph::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kUnreadData = fs::path(ZEPH_SOURCE_DIR) / "examples/sp500_features.csv";
const fs::path kUnreadBars = fs::path(ZEPH_SOURCE_DIR) / "examples/sp500.csv";
constexpr const char* kUnread = "nothing_reads_this";
constexpr const char* kUnreadQuery = "query_reads_nothing";

// What a route does with a key its reader does not take.
enum class Unread {
  Named,     // named in the answer's warnings
  Carried,   // the route keeps every key of its body (an agent's event is broadcast as sent)
  NotJson,   // the body is no JSON document (a CSV upload)
  Protocol,  // a JSON-RPC message, whose members are the protocol's: a tool's arguments are the tool table's
  Refused,   // the route deletes unless told otherwise: the key refuses the request, naming it, and nothing changes
  Kept,      // a GET whose answer is a bare record or list of its own: the query key is not written into it
  Stream,    // a GET answered by an event stream, which stays one
};

struct Row {
  std::string method;
  std::string path;    // as the route table writes it
  std::string target;  // the request's path under /api, "{name}" standing for an id the test made
  std::string body;    // a sound body without the key; empty for a route that reads none
  int status = 200;
  Unread unread = Unread::Named;
  std::string witness = "";  // Refused: a GET whose answer shows what the route would delete
  // Refused: a query key a user might send meaning to hold the route back ("dry_run=true"); no exception either.
  std::string query_key = "dry_run=true";
};

const std::string kRules = R"({"entry_long": "rsi_14 < 35", "exit_long": "rsi_14 > 60"})";
const std::string kGrid = R"({"entry_rules": [{"condition": "rsi_14 < 35", "direction": 1}],)"
                          R"( "exit_rules": [{"condition": "rsi_14 > 60", "direction": 1}],)"
                          R"( "tp_range": {"start": 0.02, "end": 0.04, "step": 0.02},)"
                          R"( "sl_range": {"start": 0.01, "end": 0.02, "step": 0.01}})";

// Every route that is no GET, in the order the test sends them: the ids a later row names are made by the test
// before the rows run, and the rows that delete or replace come last.
std::vector<Row> rows(const std::string& download) {
  const std::string data = kUnreadData.string();
  const std::string symbols = R"([{"name": "SPX", "path": ")" + kUnreadBars.string() + R"("}])";
  const std::string closes = R"([1455.22, 1399.42, 1402.11, 1403.45, 1441.47, 1457.6, 1438.56, 1432.25, 1449.68,)"
                             R"( 1465.15])";
  return {
      {"POST", "/load-data", "/load-data", R"({"path": ")" + data + R"("})"},
      {"POST", "/compute-features", "/compute-features", R"({"indicators": ["RSI_7"]})"},
      {"POST", "/run-backtest", "/run-backtest", kRules},
      {"POST", "/validate-strategy", "/validate-strategy", kRules},
      {"POST", "/signal", "/signal",
       R"({"strategy_json": {"entry_rules": [{"condition": "rsi_14 < 30", "direction": 1}], "exit_rules": []},)"
       R"( "bar": {"timestamp": 5, "close": 100, "features": {"rsi_14": 25}}})"},
      {"POST", "/optimize-exits", "/optimize-exits", kGrid},
      {"POST", "/sensitivity", "/sensitivity", kGrid},
      {"POST", "/portfolio", "/portfolio",
       R"({"strategies": [)" + kRules + ", " + R"({"entry_long": "close > sma_50", "exit_long": "close < sma_50"}],)" +
           R"( "weights": [3, 1]})"},
      {"POST", "/walk-forward", "/walk-forward",
       R"({"strategy_json": )" + kRules + R"(, "train_size": 1000, "test_size": 500})"},
      {"POST", "/monte-carlo", "/monte-carlo", R"({"strategy_json": )" + kRules + R"(, "iterations": 20})"},
      {"POST", "/strategy-sweep", "/strategy-sweep", R"({"strategy_templates": [)" + kRules + "]}"},
      {"POST", "/feature-predictiveness", "/feature-predictiveness", R"({"features": ["rsi_14"]})"},
      {"POST", "/feature-thresholds", "/feature-thresholds", R"({"features": ["rsi_14"]})"},
      {"POST", "/feature-lab/analyze", "/feature-lab/analyze",
       R"({"features": ["rsi_14"], "run_neural_validation": false, "run_strategy_probe": false})"},
      {"POST", "/feature-lab/promote", "/feature-lab/promote", R"({"feature": "rsi_14"})"},
      {"POST", "/feature-lab/demote", "/feature-lab/demote", R"({"feature": "rsi_14"})", 400, Unread::Refused,
       "/feature-lab/registry", "feature=rsi_14"},
      {"POST", "/patterns/analogues", "/patterns/analogues", R"({"query_length": 20})"},
      {"POST", "/patterns/sketch", "/patterns/sketch", R"({"preset": "spike"})"},
      {"POST", "/patterns/candlesticks", "/patterns/candlesticks", R"({"candles": [[100, 101, 91, 100.8]]})"},
      {"POST", "/patterns/events", "/patterns/events", "{}"},
      {"POST", "/patterns/discover", "/patterns/discover", R"({"top_n": 1})"},
      {"POST", "/patterns/materialize", "/patterns/materialize",
       R"({"query_closes": )" + closes + R"(, "available_from_timestamp": 1300000000})"},
      {"POST", "/patterns/experiment", "/patterns/experiment",
       R"({"query_closes": )" + closes +
           R"(, "available_from_timestamp": 1300000000, "direction": "long", "similarity_threshold": 0.5,)"
           R"( "feature_name": "unread_experiment"})"},
      {"POST", "/patterns/library", "/patterns/library",
       R"({"name": "Hammer", "candles": [[100, 101, 91, 100.8]], "available_from_timestamp": 1700000000,)"
       R"( "similarity_threshold": 0.8, "direction": "long"})"},
      {"DELETE", "/patterns/library/:id", "/patterns/library/{pattern}", "", 400, Unread::Refused, "/patterns/library"},
      {"POST", "/rl/train", "/rl/train", R"({"episodes": 1, "window_size": 10, "hidden": 8})"},
      {"POST", "/rl/evaluate", "/rl/evaluate", R"({"id": "{rl}"})"},
      {"POST", "/rl/predict", "/rl/predict", R"({"id": "{rl}"})"},
      {"POST", "/rl/train-multi", "/rl/train-multi",
       R"({"symbols": )" + symbols + R"(, "episodes": 1, "window_size": 10, "hidden": 8})"},
      {"POST", "/rl/predict-multi", "/rl/predict-multi", R"({"id": "{rl_multi}"})"},
      {"POST", "/research/autopilot/upload", "/research/autopilot/upload?filename=a.csv", "", 200, Unread::NotJson},
      // Refused while the upload's run is held: the refusal names the key too.
      {"POST", "/research/autopilot", "/research/autopilot", "{}", 409},
      {"POST", "/convert", "/convert",
       R"({"input": ")" + kUnreadBars.string() + R"(", "output": ")" + download + R"(/bars.chunk"})"},
      {"POST", "/agent-research-event", "/agent-research-event", R"({"title": "checked"})", 200, Unread::Carried},
      {"POST", "/ui-action", "/ui-action", R"({"action": "refresh"})"},
      {"POST", "/mcp/messages", "/mcp/messages", "", 202, Unread::Protocol},
      {"POST", "/jobs/:id/cancel", "/jobs/job_0_0/cancel", ""},
      {"POST", "/hypotheses", "/hypotheses", R"({"title": "rsi dips revert"})"},
      {"PATCH", "/hypotheses/:id", "/hypotheses/{hypothesis}", R"({"summary": "checked"})"},
      {"POST", "/hypotheses/analyze", "/hypotheses/analyze", ""},
      {"POST", "/hypotheses/clear-rejected", "/hypotheses/clear-rejected", "", 400, Unread::Refused, "/hypotheses"},
      {"POST", "/hypotheses/curate", "/hypotheses/curate", ""},
      {"POST", "/canvas-notes", "/canvas-notes", R"({"title": "note", "body": "first"})"},
      {"PATCH", "/canvas-notes/:id", "/canvas-notes/{note}", R"({"body": "second"})"},
      {"PATCH", "/canvas-settings", "/canvas-settings", R"({"exclude_rl": true})"},
      {"POST", "/canvas-settings", "/canvas-settings", R"({"exclude_rl": false})"},
      {"POST", "/reports", "/reports", R"({"strategy_config": )" + kRules + R"(, "name": "kept"})"},
      {"PATCH", "/reports/:id", "/reports/{report}", R"({"pinned": true})"},
      {"POST", "/reports/:id/link-hypothesis", "/reports/{report}/link-hypothesis",
       R"({"hypothesis_id": "{hypothesis}"})"},
      {"POST", "/reports/verify", "/reports/verify", R"({"ids": ["{report}"]})"},
      {"POST", "/reports/:id/open", "/reports/{report}/open", ""},
      {"POST", "/reports/:id/equity", "/reports/{report}/equity", ""},
      {"POST", "/reports/prune-garbage", "/reports/prune-garbage", R"({"dry_run": false})", 400, Unread::Refused,
       "/reports"},
      {"POST", "/reports/clear-unpinned", "/reports/clear-unpinned", "", 400, Unread::Refused, "/reports",
       "keep_pinned=true"},
      {"DELETE", "/reports/:id", "/reports/{report}", "", 400, Unread::Refused, "/reports", "dry_run=1"},
      {"DELETE", "/canvas-notes/:id", "/canvas-notes/{note}", "", 400, Unread::Refused, "/canvas-notes"},
      {"DELETE", "/hypotheses/:id", "/hypotheses/{hypothesis}", "", 400, Unread::Refused, "/hypotheses"},
      {"POST", "/fetch-data", "/fetch-data", R"({"symbol": "BTCUSDT", "interval": "1h", "bars": 50})"},
  };
}

// Bodies that say something a route that deletes cannot read: a form (curl's `-d` default, or its pairs under
// another type), JSON that does not parse, JSON that is no object, a key given twice.
struct UnreadableBody {
  std::string type;
  std::string body;
  std::string named;  // a form: the keys the refusal names, as it names them
  std::string why;    // any other body: how the refusal's reason begins
  // A route that reads a JSON body: 415 for another type, 400 for text that is no JSON, 422 for JSON it cannot take.
  int json_status = 400;
};

std::vector<UnreadableBody> unreadable_bodies() {
  const std::string form = "application/x-www-form-urlencoded";
  const std::string parse = "it does not parse as JSON: ";
  return {
      {form, "dry_run=true", " `dry_run` (in the form body) is", "", 415},
      {form, "keep_pinned=true&dry_run", "s `keep_pinned` (in the form body), `dry_run` (in the form body) are", "",
       415},
      {"application/json", "dry_run=true\n", " `dry_run` (in the form body) is", ""},
      {"text/plain", "dry%5Frun=1", " `dry_run` (in the form body) is", "", 415},
      {"application/json", R"({"dry_run":tru)", "", parse},
      {"application/json", "\xEF\xBB\xBF{\"dry_run\":true}", "", parse},
      {"application/json", R"({"dry_run":true}x)", "", parse},
      {"application/json", R"({"dry_run":true,})", "", parse},
      {"application/json", "{'dry_run':true}", "", parse},
      {"application/json", "dry_run", "", parse},
      {"multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=\"dry_run\"\r\n\r\ntrue\r\n--b--\r\n", "", parse, 415},
      {"application/json", R"([{"dry_run":true}])", "", "it is a list, not a JSON object", 422},
      {"application/json", "true", "", "it is a boolean, not a JSON object", 422},
      {"application/json", R"({"dry_run":true,"dry_run":true})", "", parse + "duplicate field `dry_run`", 422},
  };
}

// `text` with each "{name}" of `ids` replaced by its id.
std::string with_ids(std::string text, const std::map<std::string, std::string>& ids) {
  for (const auto& [name, id] : ids)
    for (std::size_t at; (at = text.find("{" + name + "}")) != std::string::npos;)
      text.replace(at, name.size() + 2, id);
  return text;
}

// The body with the key nothing reads added at its end (a body of its own for a route that reads none).
std::string with_unread(const std::string& body) {
  const std::string key = std::string("\"") + kUnread + "\": 1";
  if (body.empty() || body == "{}") return "{" + key + "}";
  return body.substr(0, body.rfind('}')) + ", " + key + "}";
}

// The target with the query key nothing reads added to its query string.
std::string with_unread_query(const std::string& target) {
  return target + (target.find('?') == std::string::npos ? "?" : "&") + kUnreadQuery + "=1";
}

// How often the answer's warnings (its own and its data's) name the key, and how often the whole text does; a query
// key is named as one.
std::pair<int, int> namings(const std::string& text, const std::string& key = kUnread) {
  const std::string named = "`" + key + "`" + (key == kUnreadQuery ? " (in the query string)" : "");
  int in_text = 0;
  for (std::size_t at = text.find(named); at != std::string::npos; at = text.find(named, at + 1)) ++in_text;
  int in_warnings = 0;
  const json answer = json::parse(text, nullptr, false);
  for (const json* list : {answer.is_object() && answer.contains("warnings") ? &answer["warnings"] : nullptr,
                           answer.is_object() && answer.contains("data") && answer["data"].is_object() &&
                                   answer["data"].contains("warnings")
                               ? &answer["data"]["warnings"]
                               : nullptr})
    if (list && list->is_array())
      for (const json& w : *list)
        if (w.is_string() && w.get<std::string>().find(named) != std::string::npos) ++in_warnings;
  return {in_warnings, in_text};
}

class UnreadKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    market_ = exchange_.serve();
    ASSERT_FALSE(market_.empty());
    gates_.close("autopilot");  // a started research run waits there, so it takes no core from the rows after it
    EnvOverrides env{{"HOME", home_.path().string()},
                     {"XDG_DATA_HOME", (home_.path() / "data").string()},
                     {"MERVO_MNEMA", "off"},
                     {"ZEPH_MARKET_DATA_URL", market_},
                     gates_.env()};
    proc_ = std::make_unique<ZephProcess>(
        std::vector<std::string>{"run", "--port", "0", "--api-only", "--data", kUnreadData.string()}, env,
        work_.path());
    port_ = proc_->wait_for_port();
    ASSERT_TRUE(port_) << proc_->out() << proc_->err();
  }
  HttpResult send(const std::string& method, const std::string& target, const std::string& body,
                  const std::string& type = "application/json") {
    return curl(*port_, "/api" + target, {"-X", method, "-H", "Content-Type: " + type, "--data-binary", body});
  }
  // The id in the answer's data of a request that made something.
  std::string made(const std::string& target, const std::string& body, const std::string& key) {
    const HttpResult r = send("POST", target, body);
    EXPECT_EQ(r.status, 200) << target << " " << r.body;
    const json answer = json::parse(r.body, nullptr, false);
    if (!answer.is_object()) return {};
    const json& data = answer.contains("data") ? answer["data"] : answer;
    return data.value(key, std::string());
  }

  // The ids the rows name, made before they run.
  std::map<std::string, std::string> make_ids() {
    std::map<std::string, std::string> ids;
    ids["report"] = made("/reports", R"({"strategy_config": )" + kRules + R"(, "name": "named"})", "id");
    ids["hypothesis"] = made("/hypotheses", R"({"title": "trend pays"})", "id");
    // What clear-rejected would clear (before curate archives it).
    made("/hypotheses", R"({"title": "dead end", "status": "rejected"})", "id");
    ids["note"] = made("/canvas-notes", R"({"title": "n", "body": "b"})", "id");
    ids["pattern"] =
        made("/patterns/library",
             R"({"name": "Doji", "candles": [[100, 101, 99, 100]], "available_from_timestamp": 1700000000,)"
             R"( "similarity_threshold": 0.8, "direction": "long"})",
             "id");
    ids["rl"] = made("/rl/train", R"({"episodes": 1, "window_size": 10, "hidden": 8})", "report_id");
    ids["rl_multi"] = made("/rl/train-multi",
                           R"({"symbols": [{"name": "SPX", "path": ")" + kUnreadBars.string() +
                               R"("}], "episodes": 1, "window_size": 10, "hidden": 8})",
                           "report_id");
    for (const auto& [name, id] : ids) EXPECT_FALSE(id.empty()) << name;
    return ids;
  }
  // A request whose head promises a longer body than the client sends before it stops sending; the answer is read
  // as the server closes the connection.
  HttpResult cut_short(const std::string& method, const std::string& target, const std::string& sent) {
    RawClient c(*port_);
    c.send(method + " /api" + target +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 4096\r\n\r\n" + sent);
    c.end_sending();
    c.wait_closed(std::chrono::seconds(300));
    HttpResult r;
    const std::string& in = c.received();
    if (in.starts_with("HTTP/1.1 ") && in.size() >= 12) r.status = std::stoi(in.substr(9, 3));
    const std::size_t head_end = in.find("\r\n\r\n");
    if (head_end != std::string::npos) r.body = in.substr(head_end + 4);
    return r;
  }

  FakeExchange exchange_{1704067200000, 3600000, 200};
  std::string market_;
  TempDir home_, work_;
  TestGates gates_;
  std::unique_ptr<ZephProcess> proc_;
  std::optional<std::uint16_t> port_;
};

TEST_F(UnreadKeys, EveryRouteNamesAKeyNothingReads) {
  const std::vector<Row> table = rows(work_.path().string());
  // A route of the table without a row, or a row of no route, fails here.
  std::set<std::pair<std::string, std::string>> routes, listed;
  for (const ApiRoute& r : kApiRoutes)
    if (r.method != "GET") routes.emplace(r.method, r.path);
  for (const Row& row : table) EXPECT_TRUE(listed.emplace(row.method, row.path).second) << row.path << " twice";
  EXPECT_EQ(listed, routes);

  const std::map<std::string, std::string> ids = make_ids();
  // A body over the limit of every route that reads a JSON one.
  const fs::path too_large = work_.path() / "too_large.json";
  write_text(too_large, R"({"dry_run": true, "pad": ")" + std::string(3 << 20, 'x') + R"("})");

  // The bodies that say nothing, taken in turn by the rows that delete on them.
  const std::vector<std::string> kSaysNothing = {"null", " ", "\n", "{}", "", " null\n", "{ }"};
  std::size_t acted = 0;
  for (const Row& row : table) {
    const std::string target = with_ids(row.target, ids);
    const std::string body = with_ids(row.body, ids);
    SCOPED_TRACE(row.method + " " + target);
    switch (row.unread) {
      case Unread::Named: {
        const HttpResult r = send(row.method, with_unread_query(target), with_unread(body));
        EXPECT_EQ(r.status, row.status) << r.body.substr(0, 2000);
        EXPECT_EQ(namings(r.body), std::make_pair(1, 1)) << r.body.substr(0, 2000);
        EXPECT_EQ(namings(r.body, kUnreadQuery), std::make_pair(1, 1)) << r.body.substr(0, 2000);
        break;
      }
      case Unread::Carried: {
        const HttpResult r = send(row.method, with_unread_query(target), with_unread(body));
        EXPECT_EQ(r.status, row.status) << r.body;
        EXPECT_EQ(json::parse(r.body)["data"][kUnread], 1) << r.body;
        EXPECT_EQ(namings(r.body), std::make_pair(0, 0)) << r.body;
        EXPECT_EQ(namings(r.body, kUnreadQuery), std::make_pair(1, 1)) << r.body;
        break;
      }
      case Unread::NotJson: {
        const HttpResult r = send(row.method, with_unread_query(target), slurp(kUnreadBars), "text/csv");
        EXPECT_EQ(r.status, row.status) << r.body;
        EXPECT_EQ(namings(r.body, kUnreadQuery), std::make_pair(1, 1)) << r.body;
        break;
      }
      case Unread::Refused: {
        // What the route would have changed, without the envelope's timestamp (a second may pass meanwhile).
        auto witness = [&] {
          const json seen = json::parse(send("GET", row.witness, "").body, nullptr, false);
          return seen.is_object() ? seen.value("data", json()) : json();
        };
        const json before = witness();
        ASSERT_FALSE(before.is_null()) << row.witness;
        auto refused_by = [&](const HttpResult& r, const std::string& named) {
          EXPECT_EQ(r.status, row.status) << r.body;
          const json answer = json::parse(r.body, nullptr, false);
          const json message = answer.is_object() ? answer["message"] : json();
          EXPECT_TRUE(message.is_string() && message.get<std::string>().starts_with("unknown field " + named +
                                                                                    " is refused"))
              << r.body;
          EXPECT_EQ(witness(), before);
        };
        const HttpResult by_body = send(row.method, target, with_unread(body));
        refused_by(by_body, std::string("`") + kUnread + "`");
        EXPECT_EQ(namings(by_body.body), std::make_pair(0, 1)) << by_body.body;
        const HttpResult by_query = send(row.method, with_unread_query(target), body);
        refused_by(by_query, std::string("`") + kUnreadQuery + "` (in the query string)");
        EXPECT_EQ(namings(by_query.body, kUnreadQuery), std::make_pair(0, 1)) << by_query.body;
        // The key a user of other HTTP APIs would put there is no exception.
        const std::string said = row.query_key.substr(0, row.query_key.find('='));
        refused_by(send(row.method, target + "?" + row.query_key, body), "`" + said + "` (in the query string)");
        // A body that was not read whole may have said otherwise: over the limit, and cut short.
        const HttpResult over = send(row.method, target, "@" + too_large.string());
        EXPECT_EQ(over.status, 413) << over.body;
        EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
        EXPECT_EQ(witness(), before);
        const HttpResult cut = cut_short(row.method, target, body.empty() ? "{}" : body);
        EXPECT_EQ(cut.status, 400) << cut.body;
        EXPECT_TRUE(cut.body.starts_with("Failed to buffer the request body: ")) << cut.body;
        EXPECT_EQ(witness(), before);
        // A body it cannot read as saying nothing, whatever its type: a route that reads none names a form's keys and
        // refuses any other body as unreadable; a route that reads JSON refuses them all as it refuses bad JSON.
        for (const UnreadableBody& u : unreadable_bodies()) {
          SCOPED_TRACE(u.type + " " + u.body);
          const HttpResult r = send(row.method, target, u.body, u.type);
          EXPECT_EQ(witness(), before);
          if (!row.body.empty()) {
            EXPECT_EQ(r.status, u.json_status) << r.body;
            continue;
          }
          EXPECT_EQ(r.status, 400) << r.body;
          const json answer = json::parse(r.body, nullptr, false);
          const std::string message = answer.is_object() ? answer.value("message", std::string()) : std::string();
          if (!u.named.empty())
            EXPECT_TRUE(message.starts_with("unknown field" + u.named + " refused")) << r.body;
          else
            EXPECT_TRUE(message.starts_with("the request body could not be read (" + u.why) &&
                        message.ends_with("; nothing was done"))
                << r.body;
        }
        // The same request without the key goes through, and the witness sees what it does: the key alone refused it.
        // A route that reads no body acts on any body that says nothing: one of them acts, in turn, and none is
        // refused (after the act there may be nothing left to act on: not found is no refusal).
        if (!row.body.empty()) {
          EXPECT_EQ(send(row.method, target, body).status, 200);
          EXPECT_NE(witness(), before);
          break;
        }
        const std::string& acts = kSaysNothing[acted++ % kSaysNothing.size()];
        EXPECT_EQ(send(row.method, target, acts).status, 200) << "body " << json(acts);
        EXPECT_NE(witness(), before) << "body " << json(acts);
        for (const std::string& silent : kSaysNothing) {
          const HttpResult again = send(row.method, target, silent);
          EXPECT_NE(again.status, 400) << "body " << json(silent) << ": " << again.body;
        }
        break;
      }
      case Unread::Protocol: {
        // The agent endpoint's refusals are plain words of its own, kept as they are.
        const HttpResult r = send(row.method, with_unread_query(target), "{}");
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(r.body, "sessionId is required");
        break;
      }
      case Unread::Kept:
      case Unread::Stream:
        ADD_FAILURE() << "a GET's kind on a route with a body";
        break;
    }
  }
}

// Every GET names a query key nothing reads beside the keys its query record reads, which it does not name; a bare
// record, a bare list and an event stream keep their form. A GET route without a row fails.
TEST_F(UnreadKeys, EveryGetNamesAQueryKeyNothingReads) {
  const std::map<std::string, std::string> ids{
      {"report", made("/reports", R"({"strategy_config": )" + kRules + R"(, "name": "named"})", "id")}};
  const HttpResult started = send("POST", "/research/autopilot", "{}");
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string run = json::parse(started.body)["data"].value("id", std::string());
  ASSERT_FALSE(run.empty()) << started.body;
  // The dashboard's views show the last run.
  ASSERT_EQ(send("POST", "/run-backtest", kRules).status, 200);
  const struct {
    std::string path, target;
    int status;
    Unread unread = Unread::Named;
  } table[] = {
      {"/health", "/health", 200, Unread::Kept},
      {"/endpoints", "/endpoints", 200},
      {"/dashboard-data", "/dashboard-data?max_points=50", 200},
      {"/trades", "/trades?side=long&limit=2&offset=1", 200},
      {"/trades/:trade_id", "/trades/1", 200},
      {"/performance-metrics", "/performance-metrics", 200},
      {"/equity-curve", "/equity-curve?full=1", 200},
      {"/drawdown-curve", "/drawdown-curve?max_points=20", 200},
      {"/monthly-returns", "/monthly-returns", 200},
      {"/features", "/features", 200},
      {"/graph/overview", "/graph/overview", 404},
      {"/graph/trades", "/graph/trades", 404},
      {"/graph/trades/:entry_id/path", "/graph/trades/1/path", 404},
      {"/optimize-progress", "/optimize-progress", 200, Unread::Stream},
      {"/events", "/events", 200, Unread::Stream},
      {"/ai-instructions", "/ai-instructions", 200},
      {"/mcp/sse", "/mcp/sse", 200, Unread::Stream},
      {"/ui_commands", "/ui_commands", 200, Unread::Kept},
      {"/jobs", "/jobs", 200},
      {"/jobs/:id/result", "/jobs/job_0_0/result", 200},
      {"/strategy-schema", "/strategy-schema", 200},
      {"/strategy-template", "/strategy-template?type=graph", 200},
      {"/dataset-info", "/dataset-info", 200},
      {"/patterns/library", "/patterns/library", 200},
      {"/feature-lab/registry", "/feature-lab/registry", 200},
      {"/research/autopilot", "/research/autopilot", 200},
      {"/research/autopilot/:id", "/research/autopilot/" + run, 200},
      {"/hypotheses", "/hypotheses?q=trend&status=idea&limit=5&offset=0", 200},
      {"/hypotheses/context", "/hypotheses/context", 200},
      {"/hypotheses/map", "/hypotheses/map?q=trend&family=momentum&status=idea", 200},
      {"/hypotheses/suggestions", "/hypotheses/suggestions", 200},
      {"/canvas-notes", "/canvas-notes", 200},
      {"/canvas-settings", "/canvas-settings", 200},
      {"/reports", "/reports", 200},
      {"/reports/inventory", "/reports/inventory", 200},
      {"/reports/:id", "/reports/{report}", 200},
  };
  std::set<std::string> routes, listed;
  for (const ApiRoute& r : kApiRoutes)
    if (r.method == "GET") routes.emplace(r.path);
  for (const auto& row : table) EXPECT_TRUE(listed.emplace(row.path).second) << row.path << " twice";
  EXPECT_EQ(listed, routes);

  for (const auto& row : table) {
    const std::string target = with_unread_query(with_ids(row.target, ids));
    SCOPED_TRACE(target);
    if (row.unread == Unread::Stream) {
      RawClient c(*port_);
      ASSERT_TRUE(c.send("GET /api" + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
      ASSERT_TRUE(c.read_until("\r\n\r\n")) << c.received();
      EXPECT_TRUE(c.received().starts_with("HTTP/1.1 200")) << c.received();
      EXPECT_NE(c.received().find("text/event-stream"), std::string::npos) << c.received();
      continue;
    }
    const HttpResult r = send("GET", target, "");
    EXPECT_EQ(r.status, row.status) << r.body.substr(0, 2000);
    const json answer = json::parse(r.body, nullptr, false);
    if (row.unread == Unread::Kept) {
      EXPECT_EQ(r.body.find(kUnreadQuery), std::string::npos) << r.body.substr(0, 2000);
      EXPECT_FALSE(answer.is_object() && answer.contains("warnings")) << r.body.substr(0, 2000);
      continue;
    }
    EXPECT_EQ(namings(r.body, kUnreadQuery), std::make_pair(1, 1)) << r.body.substr(0, 2000);
    // The keys the query record reads are not named.
    EXPECT_EQ(answer.is_object() ? answer.value("warnings", json::array()).size() : 0u, 1u) << r.body.substr(0, 2000);
  }
}

// Refusals name the key as successes do, on a route that reads a body and on one that reads none, and a streamed
// answer names it where a whole one does.
TEST_F(UnreadKeys, RefusalsAndStreamedAnswersNameItToo) {
  const struct {
    std::string method, target, body;
    int status;
  } cases[] = {
      {"POST", "/load-data", R"({"path": "/nonexistent/bars.csv", "comission": 0.001})", 400},
      {"POST", "/portfolio", R"({"strategies": [)" + kRules + R"(], "weights": [1, 2], "weight": [3]})", 400},
      {"POST", "/reports/rpt_0_0/open", R"({"force": true})", 404},
      {"POST", "/convert", R"({"input": "/nonexistent/bars.csv", "output": "/nonexistent/bars.chunk", "force": 1})", 200},
  };
  for (const auto& c : cases) {
    const HttpResult r = send(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    const json answer = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << r.body;
    EXPECT_EQ(answer.value("status", ""), "error") << r.body;
    EXPECT_EQ(answer["warnings"].size(), 1u) << c.target << " " << r.body;
  }
  // A misspelt cost or weight runs on its default, as before; the answer says so.
  const HttpResult load = send("POST", "/load-data", R"({"path": ")" + kUnreadData.string() + R"(", "comission": 0.001})");
  ASSERT_EQ(load.status, 200) << load.body;
  EXPECT_EQ(json::parse(load.body)["warnings"],
            json::array({"unknown field `comission` is ignored: nothing in this request reads it"}));
  const HttpResult portfolio = send(
      "POST", "/portfolio", R"({"strategies": [)" + kRules + ", " + kRules + R"(], "weight": [3, 1]})");
  ASSERT_EQ(portfolio.status, 200) << portfolio.body;
  const json answer = json::parse(portfolio.body);
  EXPECT_EQ(answer["warnings"], json::array({"unknown field `weight` is ignored: nothing in this request reads it"}));
  EXPECT_EQ(answer["data"]["weights"], json::array({0.5, 0.5}));
  EXPECT_EQ(answer["status"], "success");
}

}  // namespace
}  // namespace zeph::testing
