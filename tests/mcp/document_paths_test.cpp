// One reading of a strategy document on every path that runs one: random documents, sound and with one fault each
// in turn, through the command line, every HTTP route that runs a document and the MCP tools that forward one, on a
// small dataset loaded into a running `zeph run`. Every path runs a document, or every path refuses it with the
// planner's own text; no success carries the engine's failure summary, and a refused document files no report.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <sstream>

#include "mcp_session.h"
#include "test_support.h"
#include "zeph_process.h"

// A namespace of its own: its `json` keeps keys in the order written, while the files built beside it in one unit
// mean nlohmann's byte-ordered value by that name.
namespace zeph::testing::document_paths {
namespace {

namespace fs = std::filesystem;
// Documents go out with their keys in the order written here, as a user's text has them.
using json = nlohmann::ordered_json;

// Daily bars of a seeded random walk with two feature columns, short enough that every path runs in moments.
void write_fixture(const fs::path& csv, int bars) {
  std::mt19937_64 rng(7);
  std::normal_distribution<double> step(0.0, 1.0);
  std::ofstream out(csv);
  out << "timestamp,open,high,low,close,volume,sma_5,rsi_14\n";
  std::vector<double> closes;
  double close = 100.0;
  for (int i = 0; i < bars; ++i) {
    const double open = close;
    close = std::max(1.0, open + step(rng));
    closes.push_back(close);
    double sma = 0.0;
    const int n = std::min(i + 1, 5);
    for (int k = 0; k < n; ++k) sma += closes[closes.size() - 1 - static_cast<std::size_t>(k)];
    const double rsi = 50.0 + 40.0 * std::sin(i / 7.0);
    out << fmt::format("{},{:.4f},{:.4f},{:.4f},{:.4f},1000,{:.4f},{:.4f}\n", 1'600'000'000 + 86'400 * i, open,
                       std::max(open, close) + 0.5, std::min(open, close) - 0.5, close, sma / n, rsi);
  }
}

// A number no JSON library here can hold (1e400, an integer of 400 digits) stands in a document as the string
// "raw:<number>" and is written as the bare number into every body and file that carries the document, the JSON
// text of a document inside a string included.
std::string with_raw_numbers(std::string text) {
  for (const std::string quote : {"\\\"", "\""}) {
    const std::string open = quote + "raw:";
    for (std::size_t at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
      const std::size_t close = text.find(quote, at + open.size());
      const std::string number = text.substr(at + open.size(), close - at - open.size());
      text.replace(at, close + quote.size() - at, number);
    }
  }
  return text;
}

// What one path answered: refused or run, the refusal's text, and the answer's text for the summary check; and
// the text the path was sent the document in, where a position in its refusal must point (empty for the MCP tools
// that take the document as an object: their route reads the server's own writing of it).
struct Answer {
  bool refused = false;
  std::string text;
  std::string sent{};
};

class DocumentPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    write_fixture(csv_, 240);
    proc_ = std::make_unique<ZephProcess>(std::vector<std::string>{"run", "--port", "0", "--api-only"},
                                          EnvOverrides{{"HOME", home_.path().string()},
                                                       {"XDG_DATA_HOME", (home_.path() / "data").string()},
                                                       {"MERVO_MNEMA", "off"}},
                                          work_.path());
    port_ = proc_->wait_for_port();
    ASSERT_TRUE(port_) << proc_->out() << proc_->err();
    ASSERT_EQ(post("/api/load-data", {{"path", csv_.string()}, {"commission", 0.0005}}).status, 200);
    mcp_ = std::make_unique<McpSession>(*port_);
    ASSERT_FALSE(mcp_->session_id().empty());
  }

  // A body or document as sent: compact, or over many lines once `pretty_` is set.
  std::string text_of(const json& j) const { return with_raw_numbers(j.dump(pretty_ ? 2 : -1)); }

  // One request on a fresh loopback connection: a process per call would cost more than the small runs do.
  HttpResult post(const std::string& path, const json& body) {
    RawClient c(*port_);
    return c.request("POST", path, text_of(body));
  }

  // A route's envelope: refused when the status or the envelope says error.
  Answer route(const std::string& path, const json& body) {
    const HttpResult r = post(path, body);
    const json e = json::parse(r.body, nullptr, false);
    if (r.status != 200 || !e.is_object() || e.value("status", "") == "error")
      return {true, e.is_object() ? e.value("message", r.body) : r.body, text_of(body)};
    return {false, r.body, text_of(body)};
  }

  Answer tool(const std::string& name, const json& arguments) {
    const long id = ++mcp_id_;
    post(mcp_->endpoint(), {{"jsonrpc", "2.0"},
                            {"id", id},
                            {"method", "tools/call"},
                            {"params", {{"name", name}, {"arguments", arguments}}}});
    const json r = mcp_->reply(id);
    if (r.is_null()) return {true, "<no reply>"};
    // Arguments no reader takes (a number past the double range) are the call's error, not the tool's.
    if (r.contains("error")) return {true, r["error"].dump()};
    return {tool_failed(r), tool_text(r)};
  }

  Answer command_line(const json& doc) {
    const fs::path rules = work_ / "rules.json";
    write_text(rules, text_of(doc));
    const CommandResult r = run_zeph({"rules-backtest", "--data", csv_.string(), "--rules", rules.string()});
    return {r.status != 0, r.err, text_of(doc)};
  }

  std::size_t reports() {
    const fs::path f = home_.path() / "data" / "mervo" / "reports.json";
    if (!fs::exists(f)) return 0;
    const json j = json::parse(slurp(f), nullptr, false);
    if (j.is_array()) return j.size();
    if (j.is_object() && j.contains("reports")) return j["reports"].size();
    return 0;
  }

  // The planner's verdict: refused with its message unless valid.
  Answer validate(const json& doc) {
    const HttpResult v = post("/api/validate-strategy", doc);
    const json verdict = json::parse(v.body, nullptr, false);
    const json data = verdict.is_object() && verdict.contains("data") ? verdict["data"] : json();
    const bool valid = v.status == 200 && data.is_object() && data.value("status", "") == "valid";
    return {!valid, valid || !data.is_object() ? v.body : data.value("message", v.body), text_of(doc)};
  }

  // The sweep answers a row it cannot run as an invalid row: its one row's verdict is the sweep's.
  Answer sweep(const json& doc) {
    const HttpResult r =
        post("/api/strategy-sweep", {{"strategy_templates", json::array({doc})}, {"save_reports", false}});
    const json e = json::parse(r.body, nullptr, false);
    if (r.status != 200 || !e.is_object() || e.value("status", "") == "error")
      return {true, e.is_object() ? e.value("message", r.body) : r.body};
    const json rows = e["data"]["rows"];
    if (rows.size() == 1 && !rows[0].value("valid", true)) return {true, rows[0].value("error", r.body)};
    return {false, r.body};
  }

  // Every path's answer for one document, by name; the command line runs beside the server's paths.
  std::vector<std::pair<std::string, Answer>> every_path(const json& doc) {
    const bool graph = doc.is_object() && doc.contains("entry_rules");
    const json range = {{"start", 0.01}, {"end", 0.02}, {"step", 0.01}};
    std::vector<std::pair<std::string, Answer>> out;
    auto cli = std::async(std::launch::async, [&] { return command_line(doc); });
    out.emplace_back("run-backtest", route("/api/run-backtest", doc));
    out.emplace_back("validate-strategy", validate(doc));
    out.emplace_back("walk-forward", route("/api/walk-forward", {{"strategy_json", doc}}));
    out.emplace_back("monte-carlo",
                     route("/api/monte-carlo", {{"strategy_json", doc}, {"iterations", 100}, {"seed", 1}}));
    out.emplace_back("portfolio", route("/api/portfolio", {{"strategies", json::array({doc})}}));
    out.emplace_back("sweep", sweep(doc));
    if (graph) {
      json grid = doc;
      grid["tp_range"] = range;
      out.emplace_back("optimize-exits", route("/api/optimize-exits", grid));
      out.emplace_back("sensitivity", route("/api/sensitivity", grid));
      // The live signal steps graph rules only, over bars that bring their own features.
      json bars = json::array();
      for (int i = 0; i < 3; ++i)
        bars.push_back({{"timestamp", 1'600'000'000 + 86'400 * i},
                        {"open", 100.0 + i},
                        {"high", 102.0 + i},
                        {"low", 99.0 + i},
                        {"close", 101.0 + i},
                        {"volume", 1000.0},
                        {"features", {{"sma_5", 100.5}, {"rsi_14", 40.0 + 10 * i}}}});
      out.emplace_back("signal", route("/api/signal", {{"strategy_json", doc}, {"bars", bars}}));
      // The signal also takes the document as JSON text, read by the same parser and reader: a refusal points
      // into that text.
      const std::string doc_text = doc.dump(pretty_ ? 2 : -1);
      out.emplace_back("signal (text)", route("/api/signal", {{"strategy_json", doc_text}, {"bars", bars}}));
      out.emplace_back("MCP evaluate_signal (text)",
                       tool("evaluate_signal", {{"strategy_json", doc_text}, {"bars", bars}}));
      out[out.size() - 2].second.sent = out.back().second.sent = with_raw_numbers(doc_text);
    }
    out.emplace_back("MCP ai_run_backtest", tool("ai_run_backtest", {{"strategy_json", doc}}));
    out.emplace_back("MCP validate_strategy", tool("validate_strategy", {{"strategy_json", doc}}));
    out.emplace_back("MCP walk_forward", tool("walk_forward", {{"strategy_json", doc}}));
    out.emplace_back("MCP monte_carlo",
                     tool("monte_carlo", {{"strategy_json", doc}, {"iterations", 100}, {"seed", 1}}));
    out.emplace_back("zeph rules-backtest", cli.get());
    return out;
  }

  TempDir home_;
  TempDir work_;
  fs::path csv_ = work_ / "bars.csv";
  std::unique_ptr<ZephProcess> proc_;
  std::optional<std::uint16_t> port_;
  std::unique_ptr<McpSession> mcp_;
  long mcp_id_ = 0;
  bool pretty_ = false;
};

// Random sound documents of both forms: conditions over the columns and the bar, rules on both sides, levels.
class Documents {
 public:
  explicit Documents(std::uint64_t seed) : rng_(seed) {}

  std::string condition() {
    static const char* kLeft[] = {"close", "sma_5", "rsi_14", "open"};
    static const char* kRight[] = {"sma_5", "close * 1.01", "open", "50"};
    const char* op = pick(0.5) ? " > " : " < ";
    const std::string left = kLeft[index(4)];
    const std::string right = left == "rsi_14" ? std::to_string(30 + index(40)) : kRight[index(4)];
    return left + op + right;
  }
  json simple() {
    json d = {{"entry_long", condition()}, {"exit_long", condition()}};
    if (pick(0.5)) d["entry_short"] = condition();
    if (pick(0.5)) d["exit_short"] = condition();
    levels(d);
    return d;
  }
  json graph() {
    json entries = json::array({{{"condition", condition()}, {"direction", 1}}});
    if (pick(0.5)) entries.push_back({{"condition", condition()}, {"direction", -1}});
    json d = {{"entry_rules", entries}, {"exit_rules", json::array({{{"condition", condition()}}})}};
    levels(d);
    return d;
  }

 private:
  bool pick(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  int index(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  void levels(json& d) {
    if (pick(0.5)) d["stop_loss_pct"] = 0.01 * (1 + index(10));
    if (pick(0.5)) d["take_profit_pct"] = 0.01 * (1 + index(20));
  }
  std::mt19937_64 rng_;
};

// Documents with one fault each, in turn in every rule key of both sides and in the levels: the fault kinds
// (wrong type, bad expression, unknown feature) shuffled over the keys, so every key and every kind is met.
std::vector<json> faulty(const json& simple, const json& graph, std::mt19937_64& rng) {
  const std::vector<json> kinds = {5, json::array({"x"}), "close >", "sma_5 < (close", "nosuch_feature > 1"};
  std::vector<std::size_t> order(kinds.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  std::size_t turn = 0;
  auto next_kind = [&] { return kinds[order[turn++ % order.size()]]; };
  std::vector<json> out;
  for (const char* key : {"entry_long", "exit_long", "entry_short", "exit_short"}) {
    json d = simple;
    d[key] = next_kind();
    out.push_back(d);
  }
  for (const char* list : {"entry_rules", "exit_rules"}) {
    json d = graph;
    d[list][0]["condition"] = next_kind();
    out.push_back(d);
  }
  // The cases first seen: a broken short side beside a sound long one.
  for (const json& value : {json("close >"), json(5)}) {
    json d = simple;
    d["entry_short"] = value;
    out.push_back(d);
  }
  json exit_short = simple;
  exit_short["exit_short"] = json::array({"x"});
  out.push_back(exit_short);
  // Levels out of bounds or of the wrong type, the trailing stop by the exit grids' rule.
  const std::vector<std::tuple<const json*, const char*, json>> levels = {{&simple, "stop_loss_pct", 2},
                                                                          {&graph, "take_profit_pct", -0.1},
                                                                          {&simple, "trailing_stop_pct", 1.5},
                                                                          {&graph, "trailing_stop_pct", "0.02"},
                                                                          {&graph, "stop_loss_pct", "0.02"}};
  for (const auto& [base, key, value] : levels) {
    json d = *base;
    d[key] = value;
    out.push_back(d);
  }
  for (const json& direction : {json(0), json(2)}) {
    json d = graph;
    d["entry_rules"][0]["direction"] = direction;
    out.push_back(d);
  }
  return out;
}

// A tool's text quotes the route's answer as JSON, where the message's quotes are escaped.
bool says(const std::string& answer, const std::string& message) {
  const std::string escaped = json(message).dump();
  return answer.find(message) != std::string::npos ||
         answer.find(escaped.substr(1, escaped.size() - 2)) != std::string::npos;
}

// The paths whose answer carries the planner's warnings: every path that answers for one document (portfolio and
// the sweep answer for many; the command line says them on its error stream).
bool warns(const std::string& path) {
  return path != "portfolio" && path != "sweep";
}

// The command line words a document's refusal its own way around the same finding: the reader's or the
// compiler's text.
std::string engine_text(const std::string& message) {
  for (const char* prefix : {"strategy compile error: ", "strategy parse error: "})
    if (message.starts_with(prefix)) return message.substr(std::string_view(prefix).size());
  return message;
}

// Where a refusal points: the line and column after " at line ", or none.
std::optional<std::pair<std::size_t, std::size_t>> position_in(const std::string& text) {
  static const std::regex at(R"( at line (\d+) column (\d+))");
  std::smatch m;
  if (!std::regex_search(text, m, at)) return std::nullopt;
  return std::pair{std::stoul(m[1].str()), std::stoul(m[2].str())};
}

// A refusal's words without its position, which each path gives in the text it was sent.
std::string without_position(const std::string& text) {
  const std::size_t at = text.find(" at line ");
  return at == std::string::npos ? text : text.substr(0, at);
}

TEST_F(DocumentPaths, EveryPathRunsADocumentOrRefusesItWithThePlannersText) {
  Documents gen(20240601);
  std::mt19937_64 rng(20240601);
  std::vector<json> docs;
  for (int i = 0; i < 2; ++i) {
    docs.push_back(gen.simple());
    docs.push_back(gen.graph());
  }
  for (const json& d : faulty(gen.simple(), gen.graph(), rng)) docs.push_back(d);
  // A sound trailing stop runs everywhere; only the grids apply it.
  json trailing = gen.graph();
  trailing["trailing_stop_pct"] = 0.03;
  docs.push_back(trailing);
  // Documents that can never open a position, and graph documents that also hold the simple form's keys.
  docs.push_back({{"entry_rules", json::array()}, {"exit_rules", json::array()}});
  json exits_only = gen.graph();
  exits_only["entry_rules"] = json::array();
  docs.push_back(exits_only);
  for (const char* key : {"entry_long", "take_profit"}) {
    json both = gen.graph();
    both[key] = key == std::string("entry_long") ? json("close > sma_5") : json(150.0);
    docs.push_back(both);
  }
  // Keys nobody reads, at the top level of both forms and inside a graph rule: each runs, with a warning that
  // names the key on every path that answers with warnings.
  std::vector<std::pair<json, std::string>> unread;
  json simple_typo = gen.simple();
  simple_typo["stoploss_pct"] = 0.02;
  unread.emplace_back(simple_typo, "unknown field `stoploss_pct` is ignored by the simple rules format");
  json graph_typo = gen.graph();
  graph_typo["stoploss_pct"] = 0.02;
  unread.emplace_back(graph_typo, "unknown field `stoploss_pct` is ignored by the graph strategy format");
  json rule_typo = gen.graph();
  rule_typo["entry_rules"][0]["conditon"] = "close > open";
  unread.emplace_back(rule_typo, "unknown field `entry_rules[0].conditon` is ignored by the graph strategy format");
  json exit_typo = gen.graph();
  exit_typo["exit_rules"][0]["reasn"] = "done";
  unread.emplace_back(exit_typo, "unknown field `exit_rules[0].reasn` is ignored by the graph strategy format");
  // Keys whose names spell other places: each warned of in words no other key's place takes.
  json odd_keys = gen.graph();
  odd_keys["entry_rules[0].condition"] = "close > open";
  odd_keys["entry_rules"][0]["a.b"] = 1;
  odd_keys["entry_rules"][0][""] = 2;
  for (const char* place : {R"(["entry_rules[0].condition"])", R"(entry_rules[0]["a.b"])", R"(entry_rules[0][""])"})
    unread.emplace_back(odd_keys, fmt::format("unknown field `{}` is ignored by the graph strategy format", place));
  json odd_simple = gen.simple();
  odd_simple["stop.loss_pct"] = 0.02;
  unread.emplace_back(odd_simple, R"(unknown field `["stop.loss_pct"]` is ignored by the simple rules format)");
  for (const auto& [doc, _] : unread)
    if (std::find(docs.begin(), docs.end(), doc) == docs.end()) docs.push_back(doc);
  // A graph document with its own levels and the keys that describe it: every path reads or knows each key, so
  // none warns (the exit grids run the levels).
  json described = gen.graph();
  described["stop_loss_pct"] = 0.05;
  described["take_profit_pct"] = 0.1;
  described["name"] = "described";
  described["tags"] = json::array({"trend"});
  described["nodes"] = json::array({{{"id", "n1"}}});
  described["edges"] = json::array();
  docs.push_back(described);
  // Short-only simple documents: run on every path (as the command line always ran them), or refused with the
  // planner's text, never a word that the strategy is missing.
  const json short_only = {{"entry_short", "rsi_14 > 70"}, {"exit_short", "rsi_14 < 50"}};
  docs.push_back(short_only);
  json short_bad_stop = short_only;
  short_bad_stop["stop_loss_pct"] = 2;
  docs.push_back(short_bad_stop);
  // Numbers no setting or level can hold, as 1e400 and as a 400-digit integer: refused on every path, naming the
  // key, never run as if the key were absent.
  const std::string digits400(400, '7');
  std::vector<std::pair<json, std::string>> unholdable;
  for (const char* key : {"commission", "slippage", "initial_capital", "position_size"})
    for (const std::string& number : {std::string("1e400"), digits400}) {
      json d = gen.simple();
      d[key] = "raw:" + number;
      unholdable.emplace_back(d, key);
    }
  for (const char* key : {"take_profit_pct", "commission"}) {
    json d = gen.graph();
    d[key] = "raw:1e400";
    unholdable.emplace_back(d, key);
  }
  // An integer past 64 bits in a field of integer type: refused everywhere, and quoted as written wherever the
  // field is read from the text as sent (the grids' typed body, the command line's graph reader); a document handed
  // on as a generic value holds it as the float it rounds to.
  json long_hold = gen.graph();
  long_hold["max_hold_bars"] = "raw:123456789012345678901234567890";
  unholdable.emplace_back(long_hold, "max_hold_bars");

  std::size_t refusals = 0;
  for (const json& doc : docs) {
    const std::size_t reports_before = reports();
    const auto answers = every_path(doc);
    // The planner's verdict: validate-strategy's.
    const Answer* verdict = nullptr;
    for (const auto& [name, a] : answers)
      if (name == "validate-strategy") verdict = &a;
    ASSERT_NE(verdict, nullptr);
    // The live signal asks the bars it is sent for the features, not the loaded dataset.
    const bool unknown_feature = verdict->text.starts_with("strategy references unknown feature(s)");
    if (doc == short_only) {
      EXPECT_FALSE(verdict->refused) << verdict->text;
    }
    for (const auto& [name, a] : answers) {
      EXPECT_EQ(a.text.find("Missing strategy"), std::string::npos) << name << " on " << doc.dump() << ": " << a.text;
      if (name.starts_with("signal") && unknown_feature) {
        EXPECT_TRUE(a.refused && says(a.text, "Missing feature(s) required by the strategy")) << a.text;
        continue;
      }
      // A sound document may find no trades to simulate: Monte Carlo ran it.
      const bool ran = !a.refused || a.text.find("No trades to simulate") != std::string::npos;
      EXPECT_EQ(ran, !verdict->refused) << name << " on " << doc.dump() << "\nanswered: " << a.text.substr(0, 400)
                                        << "\nvalidate-strategy: " << verdict->text;
      const std::string words = without_position(verdict->text);
      if (verdict->refused && a.refused) {
        EXPECT_TRUE(says(a.text, name == "zeph rules-backtest" ? engine_text(words) : words))
            << name << " on " << doc.dump() << "\nanswered: " << a.text << "\nvalidate-strategy: " << verdict->text;
      }
      for (const char* summary : {"compile_error:", "json_error:", "graph_strategy_parse_error:"})
        EXPECT_EQ(a.text.find(summary), std::string::npos) << name << " on " << doc.dump() << ": " << a.text;
    }
    if (verdict->refused) {
      ++refusals;
      EXPECT_EQ(reports(), reports_before) << "a refused document filed a report: " << doc.dump();
    }
    // A key is warned of once, in one list, exactly where nothing reads it.
    for (const auto& [typo, warning] : unread) {
      if (typo != doc) continue;
      const std::string key = warning.substr(0, warning.find("` is ignored") + 1);
      for (const auto& [name, a] : answers)
        if (warns(name) && !a.refused) {
          EXPECT_TRUE(says(a.text, warning)) << name << " on " << doc.dump() << "\nanswered: " << a.text;
          EXPECT_EQ(a.text.find(key), a.text.rfind(key)) << name << " warns twice on " << doc.dump() << ": " << a.text;
        }
    }
    if (doc == described) {
      for (const auto& [name, a] : answers)
        EXPECT_EQ(a.text.find("is ignored"), std::string::npos) << name << " on " << doc.dump() << ": " << a.text;
    }
  }
  for (const auto& [doc, key] : unholdable) {
    const std::size_t reports_before = reports();
    const std::string raw = with_raw_numbers(doc.dump());
    const bool long_integer = key == "max_hold_bars";
    const std::string named =
        long_integer ? "integer `123456789012345678901234567890`" : key + ": invalid value: number out of range";
    for (const auto& [name, a] : every_path(doc)) {
      const bool as_sent = !long_integer || name == "optimize-exits" || name == "sensitivity" ||
                           name == "zeph rules-backtest";
      EXPECT_TRUE(a.refused && (!as_sent || says(a.text, named)))
          << name << " on " << raw << "\nanswered: " << a.text;
    }
    EXPECT_EQ(reports(), reports_before) << "a refused document filed a report: " << raw;
  }
  // The exit grids run graph documents only: a simple one is refused by its first key of that form, with 400.
  json simple_grid = gen.simple();
  simple_grid["tp_range"] = {{"start", 0.01}, {"end", 0.02}, {"step", 0.01}};
  for (const char* path : {"/api/optimize-exits", "/api/sensitivity"}) {
    const HttpResult r = post(path, simple_grid);
    EXPECT_EQ(r.status, 400) << path << ": " << r.body;
    EXPECT_TRUE(says(r.body, "`entry_long` is a key of the simple rules form")) << path << ": " << r.body;
  }
  // The faults are refused (an unknown name in a simple rule is a warning, not a fault of the document).
  EXPECT_GE(refusals, docs.size() / 2);
}

// A value of the wrong type in a document written over many lines: every path names its key, and a position it
// gives is where the value stands in the text that path was sent (the body, the `strategy_json` string, the file),
// never in the server's own writing of the document. Only the paths that hold no text the user wrote (the sweep's
// rendered rows, the MCP tools given the document as an object) name the key without a position.
// A top-level key that only spells like the refused value's path ("entry_rules[0].condition") is never taken for
// it: the position is the value's.
TEST_F(DocumentPaths, ARefusalNamesTheKeyWhereItsSenderWroteIt) {
  pretty_ = true;
  json held = json::parse(slurp(source_dir() / "examples/rules_graph.json"));
  held["max_hold_bars"] = 10.5;
  const json odd = {{"entry_rules", json::array({{{"condition", 5}, {"direction", 1}}})},
                    {"exit_rules", json::array()},
                    {"entry_rules[0].condition", "rsi_14 < 30"}};
  const struct {
    json doc;
    std::string named;
    std::string value;  // as the sent text writes it
  } cases[] = {
      {held, "max_hold_bars: invalid type: floating point `10.5`, expected usize", "10.5"},
      {odd, "entry_rules[0].condition: invalid type: integer `5`", "5"},
  };
  for (const auto& c : cases)
    for (const auto& [name, a] : every_path(c.doc)) {
      EXPECT_TRUE(a.refused && says(a.text, c.named)) << name << " answered: " << a.text;
      const auto at = position_in(a.text);
      const bool unsent = name == "sweep" || (name.starts_with("MCP") && !name.ends_with("(text)"));
      ASSERT_EQ(at.has_value(), !unsent) << name << " answered: " << a.text;
      if (!at) continue;
      // The text sent, up to the line and column given, ends with the value refused.
      std::istringstream lines(a.sent);
      std::string line;
      for (std::size_t i = 0; i < at->first; ++i) std::getline(lines, line);
      EXPECT_TRUE(at->first > 1 && line.substr(0, at->second).ends_with(c.value))
          << name << " points at line " << at->first << " column " << at->second << " of:\n" << a.sent;
    }
}

// A document with several faults names one on every path, by the README's steps: among its keys the first its text
// holds, whatever reads the key (a setting, an exit level, a rule, a graph rule's field) and whatever order the keys
// would sort in; its rules compiled only once every key has read, the first in its text; the document as a whole
// last. The exit grids read their body as their request record before that, as a route's body reader does: a field
// of the record missing or of the wrong type is what they name (`grids`, where it differs).
TEST_F(DocumentPaths, ADocumentWithSeveralFaultsNamesTheSameOneOnEveryPath) {
  const struct {
    const char* doc;
    std::string named;
    std::string grids = {};
  } cases[] = {
      {R"({"exit_long": 5, "entry_long": true})", "exit_long: invalid type: integer `5`, expected a string"},
      {R"({"exit_long": 5, "entry_long": "close > 1", "commission": "c"})",
       "exit_long: invalid type: integer `5`, expected a string"},
      {R"({"commission": "c", "exit_long": 5, "entry_long": "close > 1"})", "`commission` must be a number, got \"c\""},
      {R"({"entry_long": 5, "stop_loss_pct": 2})", "entry_long: invalid type: integer `5`, expected a string"},
      {R"({"take_profit_pct": 3, "entry_long": 5, "stop_loss_pct": -1})", "take_profit_pct=3 means 300%"},
      {R"({"entry_long": "close >", "exit_long": 5})", "exit_long: invalid type: integer `5`, expected a string"},
      {R"({"exit_short": "open <", "entry_long": "close >", "exit_long": "close < sma_5"})", "exit_short: "},
      {R"({"exit_long": "close >", "slippage": 0.5})", "slippage must be"},
      {R"({"entry_rules": [{"direction": "x", "condition": 5}], "exit_rules": []})",
       "entry_rules[0].direction: invalid type: string \"x\", expected i32"},
      {R"({"entry_rules": [{"condition": "f == 2", "direction": "x"}], "exit_rules": [], "position_size": "p"})",
       "entry_rules[0].direction: invalid type: string \"x\", expected i32",
       "Failed to deserialize the JSON body into the target type: position_size: invalid type: string \"p\""},
      {R"({"max_hold_bars": 1.5, "entry_rules": [{"condition": 5, "direction": 1}], "exit_rules": []})",
       "max_hold_bars: invalid type: floating point `1.5`, expected usize"},
      {R"({"entry_rules": [{"condition": "close > 1", "direction": 2}, {"condition": 5}], "exit_rules": []})",
       "entry_rules[0].direction must be 1 (long) or -1 (short), not 2"},
      {R"({"exit_rules": [{"condition": "close >"}], "entry_rules": [{"condition": "open <", "direction": 1}]})",
       "exit_rules[0].condition: "},
      {R"({"entry_rules": [{"condition": "open <", "direction": 1}], "trailing_stop_pct": "x"})",
       "trailing_stop_pct must be a decimal fraction (0.02 = 2%), not \"x\"",
       "Failed to deserialize the JSON body into the target type: missing field `exit_rules`"},
  };
  for (const auto& c : cases)
    for (const auto& [name, a] : every_path(json::parse(c.doc))) {
      const bool grid = name == "optimize-exits" || name == "sensitivity";
      const std::string& named = grid && !c.grids.empty() ? c.grids : c.named;
      EXPECT_TRUE(a.refused && says(a.text, named)) << name << " on " << c.doc << "\nanswered: " << a.text;
    }
}

// A body that is its route's document (an inline walk-forward or Monte Carlo document) and does not read as the
// route's request is judged as a document first: a fault among the document's keys is the answer, and the route's
// refusal of its own key comes only for a sound document. The exit grids' body is their request record, read first.
TEST_F(DocumentPaths, ABodyThatIsADocumentIsJudgedBeforeTheRoutesOwnKeys) {
  const struct {
    std::string path;
    std::string body;
    int status;
    std::string named;
  } cases[] = {
      {"/api/monte-carlo", R"({"entry_long": 5, "commission": "c", "iterations": "x"})", 400,
       "entry_long: invalid type: integer `5`, expected a string"},
      {"/api/monte-carlo", R"({"iterations": "x", "entry_long": "rsi_14 < 30", "commission": "c"})", 400,
       "`commission` must be a number"},
      {"/api/monte-carlo", R"({"entry_long": "rsi_14 < 30", "iterations": "x"})", 422, "iterations: invalid type"},
      {"/api/walk-forward", R"({"train_size": "x", "entry_long": 5})", 400,
       "entry_long: invalid type: integer `5`, expected a string"},
      {"/api/walk-forward", R"({"train_size": "x", "entry_long": "rsi_14 < 30"})", 422, "train_size: invalid type"},
      {"/api/optimize-exits", R"({"tp_range": "x", "entry_rules": [{"condition": 5}], "exit_rules": []})", 422,
       "tp_range: invalid type"},
      {"/api/optimize-exits", R"({"tp_range": null, "entry_rules": [{"condition": 5}], "exit_rules": []})", 400,
       "entry_rules[0].condition: invalid type: integer `5`"},
      {"/api/sensitivity", R"({"tp_range": "x", "entry_rules": [{"condition": "rsi_14 < 30"}], "exit_rules": []})",
       422, "tp_range: invalid type"},
  };
  for (const auto& c : cases) {
    RawClient client(*port_);
    const HttpResult r = client.request("POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body << ": " << r.body;
    EXPECT_TRUE(says(r.body, c.named)) << c.path << " " << c.body << ": " << r.body;
  }
}

// A document sent as the body nests 128 deep, its top object counting as one, and is refused one level deeper, where
// the text goes deeper.
TEST_F(DocumentPaths, ADocumentSentAsTheBodyNestsAtMost128Deep) {
  for (const std::size_t lists : {std::size_t{127}, std::size_t{128}}) {
    const std::string body = R"({"entry_long": "rsi_14 < 30", "exit_long": "rsi_14 > 60", "tags": )" +
                             std::string(lists, '[') + std::string(lists, ']') + "}";
    for (const char* path : {"/api/run-backtest", "/api/validate-strategy"}) {
      RawClient client(*port_);
      const HttpResult r = client.request("POST", path, body);
      // validate-strategy gives its verdict inside a success: "status":"error" there too.
      const bool refused = r.status != 200 || r.body.find(R"("status":"error")") != std::string::npos;
      EXPECT_EQ(refused, lists == 128) << path << " with " << lists << " lists: " << r.body.substr(0, 300);
      if (lists == 128) EXPECT_TRUE(says(r.body, "recursion limit exceeded")) << path << ": " << r.body;
    }
  }
}

// What the planner and the rules say of a document reaches every answer for it, each once: a trailing stop no run
// applies, an exit so wide it may never bind, an absolute level beyond every price of the data, a condition name no
// column matches. The exit grids apply the trailing stop and set their own levels, so they say neither of the first
// two.
TEST_F(DocumentPaths, EveryAnswerForOneDocumentCarriesItsWarningsOnce) {
  json trailing = json::parse(slurp(source_dir() / "examples/rules_graph.json"));
  for (json& rule : trailing["entry_rules"]) rule["condition"] = "rsi_14 < 40";
  trailing["exit_rules"] = json::array({{{"condition", "rsi_14 > 60"}}});
  trailing["trailing_stop_pct"] = 0.05;
  trailing["take_profit_pct"] = 0.3;
  const json misspelt = {{"entry_long", "rsi_14 < 40"}, {"exit_long", "rsi_14 > 60"}, {"entry_short", "rsl_14 > 70"}};
  const json rules = {{"entry_long", "rsi_14 < 30"}, {"exit_long", "rsi_14 > 60"}};
  json below = rules, above = rules;
  below["stop_loss"] = -1;
  above["take_profit"] = 99999;
  const std::vector<std::pair<json, std::vector<std::string>>> cases = {
      {trailing, {"trailing_stop_pct is not applied", "take_profit_pct=0.3 means 30.0%"}},
      {misspelt, {"condition name `rsl_14` is not a column"}},
      {below, {"`stop_loss` is -1, which lies outside the data's price range ["}},
      {above, {"`take_profit` is 99999, which lies outside the data's price range ["}},
  };
  for (const auto& [doc, warnings] : cases)
    for (const auto& [name, a] : every_path(doc)) {
      if (!warns(name) || name == "optimize-exits" || name == "sensitivity") continue;
      EXPECT_FALSE(a.refused) << name << " on " << doc.dump() << ": " << a.text;
      for (const std::string& w : warnings) {
        EXPECT_TRUE(says(a.text, w)) << name << " on " << doc.dump() << " does not say " << w << ":\n" << a.text;
        EXPECT_EQ(a.text.find(w), a.text.rfind(w)) << name << " says twice " << w << ":\n" << a.text;
      }
    }
}

// The inline document of walk-forward and Monte Carlo is told by the one list of rule keys: a short-only document
// with a setting of its own runs, and runs as the same document given in `strategy_json` does, with its setting
// read (another commission gives other figures).
TEST_F(DocumentPaths, AnInlineShortOnlyDocumentRunsWithItsSetting) {
  const json doc = {{"entry_short", "rsi_14 > 70"}, {"exit_short", "rsi_14 < 45"}, {"commission", 0.001}};
  json dearer = doc;
  dearer["commission"] = 0.01;
  for (const auto& [path, extra] : std::vector<std::pair<std::string, json>>{
           {"/api/walk-forward", json::object()}, {"/api/monte-carlo", {{"iterations", 100}, {"seed", 1}}}}) {
    auto data = [&](json body) {
      body.update(extra);
      const HttpResult r = post(path, body);
      const json e = json::parse(r.body, nullptr, false);
      EXPECT_TRUE(r.status == 200 && e.is_object() && e.value("status", "") == "success")
          << path << " on " << body.dump() << ": " << r.body;
      return e.is_object() ? e["data"] : json();
    };
    const json inline_answer = data(doc);
    EXPECT_EQ(inline_answer, data({{"strategy_json", doc}})) << path;
    EXPECT_NE(inline_answer, data(dearer)) << path << ": the inline commission was not read";
  }
}

// Each rule key, written out here rather than taken from the list the routes read, makes an inline document of
// walk-forward and Monte Carlo on its own: beside a setting it runs, or is refused with the planner's text as
// validate-strategy gives it, never taken for a request whose setting the route does not read.
TEST_F(DocumentPaths, EachRuleKeyAloneMakesAnInlineDocument) {
  const std::vector<std::pair<std::string, json>> keys = {
      {"entry_long", "rsi_14 < 30"},
      {"exit_long", "rsi_14 > 60"},
      {"entry_short", "rsi_14 > 70"},
      {"exit_short", "rsi_14 < 45"},
      {"entry_rules", json::array({{{"condition", "rsi_14 < 30"}, {"direction", 1}}})},
      {"exit_rules", json::array({{{"condition", "rsi_14 > 60"}}})},
  };
  for (const auto& [key, rule] : keys) {
    const json doc = {{key, rule}, {"commission", 0.001}};
    const Answer verdict = validate(doc);
    for (const auto& [path, extra] : std::vector<std::pair<std::string, json>>{
             {"/api/walk-forward", json::object()}, {"/api/monte-carlo", {{"iterations", 100}, {"seed", 1}}}}) {
      json body = doc;
      body.update(extra);
      const Answer a = route(path, body);
      EXPECT_EQ(a.text.find("is not read by"), std::string::npos) << path << " on " << doc.dump() << ": " << a.text;
      const bool ran = !a.refused || a.text.find("No trades to simulate") != std::string::npos;
      EXPECT_EQ(ran, !verdict.refused) << path << " on " << doc.dump() << "\nanswered: " << a.text.substr(0, 400)
                                       << "\nvalidate-strategy: " << verdict.text;
      if (verdict.refused)
        EXPECT_TRUE(says(a.text, without_position(verdict.text)))
            << path << " on " << doc.dump() << "\nanswered: " << a.text << "\nvalidate-strategy: " << verdict.text;
    }
  }
}

}  // namespace
}  // namespace zeph::testing::document_paths
