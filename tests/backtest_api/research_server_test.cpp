// Exit grids, sensitivity, the progress stream and live signals as users meet them: `zeph run` with the S&P 500
// feature file on a loopback port, spoken to with curl; the progress stream read by headless Chromium.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "backtest_api/graph_views.h"
#include "base/number_text.h"
#include "fakes/headless_browser.h"
#include "test_support.h"
#include "zeph_process.h"

namespace zeph::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The counts below rest on this file's rows: the grid test expects 5105 bars, so adding or
// dropping rows breaks those expectations. The rules also need its sma_20, sma_50 and rsi_14
// columns.
const fs::path kData = fs::path(ZEPH_SOURCE_DIR) / "examples/sp500_features.csv";

// Builds curl's arguments rather than sending anything. The body is taken as raw text, so a test
// can send what a json value cannot hold, such as a key given twice or a broken document; `more`
// follows it, for instance the API key header.
std::vector<std::string> post(const std::string& body, std::vector<std::string> more = {}) {
  std::vector<std::string> a = {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// The progress as it stands: the stream's first event, sent as it opens.
json progress_now(std::uint16_t port) {
  // With exceptions off, text that does not parse becomes a discarded value. It compares unequal
  // to the expected object, so a bad event shows up as a failed expectation.
  return json::parse(first_event(port, "/api/optimize-progress"), nullptr, false);
}

// The graph form: entries carry a `signal`, and the single exit has a `reason` but no direction.
const json kGraphRules = json::parse(R"({
  "entry_rules": [{"condition": "sma_20 > sma_50 && rsi_14 < 45", "signal": "pullback", "direction": 1},
                  {"condition": "sma_20 < sma_50 && rsi_14 > 60", "signal": "short_bounce", "direction": -1}],
  "exit_rules": [{"condition": "rsi_14 > 70", "reason": "overbought"}]})");
// The same two entries, but here the exits carry a direction: longs leave above 70 and shorts
// below 30. The tests send these rules for the signal grids, mostly with a `ts_range`.
const json kListRules = json::parse(R"({
  "entry_rules": [{"condition": "sma_20 > sma_50 && rsi_14 < 45", "direction": 1},
                  {"condition": "sma_20 < sma_50 && rsi_14 > 60", "direction": -1}],
  "exit_rules": [{"condition": "rsi_14 > 70", "direction": 1}, {"condition": "rsi_14 < 30", "direction": -1}]})");

// Both ends count: 0.01 to 0.03 by 0.01 is three values, and 0.001 to 0.4 by 0.001 is 400. A range
// of (0, 0, 0) is the single value 0, not an endless or empty one.
json range(double start, double end, double step) { return {{"start", start}, {"end", end}, {"step", step}}; }

// Copies just the two rule lists and then adds the ranges under their own names. A range left out
// is absent from the body, not null, and other fields of `rules` are dropped.
json grid_body(const json& rules, std::map<std::string, json> ranges) {
  json b = {{"entry_rules", rules["entry_rules"]}, {"exit_rules", rules["exit_rules"]}};
  for (auto& [k, v] : ranges) b[k] = v;
  return b;
}

// There is no SetUp: a test calls start() itself because the arguments and environment differ
// between tests. Until start() has found the port, port_ is empty, and call(), ok() and
// running_job() dereference it, so start() has to come first.
class ResearchServer : public ::testing::Test {
 protected:
  void start(std::vector<std::string> more = {}, EnvOverrides extra = {}, bool with_ui = false) {
    extra.emplace("HOME", home_.path().string());
    // Archived reports end up below this directory; the live signal test reads them back from
    // data/mervo/reports.json.
    extra.emplace("XDG_DATA_HOME", (home_.path() / "data").string());
    extra.emplace("MERVO_MNEMA", "off");
    extra.emplace(gates_.env());
    // Port 0 lets the system pick a free port, so servers do not collide; the real number is known
    // once wait_for_port() returns it.
    std::vector<std::string> args{"run", "--port", "0"};
    // The Chromium test passes `with_ui` because it needs the server to hand out a page; the other
    // tests talk to the API alone.
    if (!with_ui) args.push_back("--api-only");
    args.insert(args.end(), more.begin(), more.end());
    proc_ = std::make_unique<ZephProcess>(args, extra, work_.path());
    port_ = proc_->wait_for_port();
    ASSERT_TRUE(port_) << proc_->out() << proc_->err();
  }
  // Serialises a json value, so keys are unique and the text is well formed. Tests of malformed or
  // repeated keys go through curl() with post() on raw text instead.
  HttpResult call(const std::string& path, const json& body, std::vector<std::string> more = {}) {
    return curl(*port_, path, post(body.dump(), std::move(more)));
  }
  // Returns the envelope's `data` member. It uses EXPECT because gtest's ASSERT macros cannot
  // stand in a function that returns a value; on another status the result is a null json, so the
  // caller's own checks fail as well.
  json ok(const std::string& path, const json& body, std::vector<std::string> more = {}) {
    HttpResult r = call(path, body, std::move(more));
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    return r.status == 200 ? json::parse(r.body)["data"] : json();
  }
  // Id of the running job of `kind`, waiting until it is registered.
  std::string running_job(const std::string& kind, std::size_t skip = 0) {
    // The request that creates the job runs on another thread, so the job may not be listed yet.
    // The list is read again after 50 ms pauses for up to 300 s.
    for (const auto until = std::chrono::steady_clock::now() + 300s; std::chrono::steady_clock::now() < until;) {
      json jobs = json::parse(curl(*port_, "/api/jobs").body)["data"];
      // Starts from zero on each poll, so `skip` counts within one listing: 0 gives the first
      // running job of the kind, 1 the second.
      std::size_t seen = 0;
      for (const auto& j : jobs["jobs"].is_array() ? jobs["jobs"] : jobs)
        if (j.value("kind", "") == kind && j.value("status", "") == "running" && seen++ == skip) return j["id"];
      std::this_thread::sleep_for(50ms);
    }
    // An empty id means the wait ran out; callers assert on it before they build a cancel path
    // from it.
    return {};
  }
  // Members are destroyed in reverse order, so proc_ goes before the gates and directories its
  // server was started with. Keep it declared after them.
  TempDir home_, work_;
  // Its environment entry is handed to the server in start(); closing a gate afterwards, as
  // CancelAndSlots does, holds the running server at that point.
  TestGates gates_;
  std::unique_ptr<ZephProcess> proc_;
  std::optional<std::uint16_t> port_;
};

// The steps build on one another: the best graph point is replayed as a backtest, the signal
// grid's results give the expected sensitivity, and the refusals at the end must leave the
// counters at that grid's 18.
TEST_F(ResearchServer, GraphAndSignalGridsAndSensitivity) {
  start({"--data", kData.string()}, {{"MERVO_MAX_GRID_POINTS", "5000"}});

  // Graph grid: 3 take-profits by 2 stop-losses.
  json g = ok("/api/optimize-exits",
              grid_body(kGraphRules, {{"tp_range", range(0.01, 0.03, 0.01)}, {"sl_range", range(0.01, 0.02, 0.01)}}));
  ASSERT_EQ(g["results"].size(), 6u);
  EXPECT_EQ(g["stats"]["iterations"], 6);
  // A bar is counted once for each point it is run through, so six points give 6 * 5105 = 30630.
  EXPECT_EQ(g["stats"]["bars_processed"], 6 * 5105);
  for (std::size_t i = 0; i < 6; ++i) {
    const json& p = g["results"][i]["parameters"];
    // A point reports the levels that were varied and nothing more; this body had no `ts_range`,
    // so two keys are expected.
    EXPECT_EQ(p.size(), 2u) << p;
    EXPECT_TRUE(p.contains("take_profit_pct") && p.contains("stop_loss_pct"));
    if (i > 0) {
      // Results come sorted by total return, highest first, with ties allowed. The comparison
      // below relies on this when it takes results[0] as the best point.
      EXPECT_GE(g["results"][i - 1]["total_return"].get<double>(), g["results"][i]["total_return"].get<double>());
    }
  }
  // Without a trade in the best point, the comparison with run-backtest below would match on zeros
  // and prove little.
  EXPECT_GT(g["results"][0]["total_trades"].get<int>(), 0);

  // One point equals run-backtest of the same document with its levels.
  const json& best = g["results"][0];
  json doc = kGraphRules;
  // The grid body gave neither a holding limit nor a position size. Spelling them out as null and
  // 1.0 pins the values under which the single run must match the grid point.
  doc["max_hold_bars"] = nullptr;
  doc["position_size"] = 1.0;
  doc["take_profit_pct"] = best["parameters"]["take_profit_pct"];
  doc["stop_loss_pct"] = best["parameters"]["stop_loss_pct"];
  json run = ok("/api/run-backtest", doc);
  EXPECT_EQ(run["trade_statistics"]["total_trades"], best["total_trades"]);
  EXPECT_DOUBLE_EQ(run["performance_metrics"]["total_return"].get<double>(), best["total_return"].get<double>());

  // Signal grid: the same plus three trailing stops; points with trailing stop 0 carry no trailing key.
  const json body18 = grid_body(kListRules, {{"tp_range", range(0.01, 0.03, 0.01)},
                                             {"sl_range", range(0.01, 0.02, 0.01)},
                                             {"ts_range", range(0, 0.02, 0.01)}});
  json s = ok("/api/optimize-exits", body18);
  // Three take-profits by two stop-losses by three trailing stops (0, 0.01 and 0.02) make 18
  // points.
  ASSERT_EQ(s["results"].size(), 18u);
  EXPECT_EQ(s["stats"]["iterations"], 18);
  // Signals are counted once per bar for the whole grid, not once per point: 5105 here, not 18 *
  // 5105.
  EXPECT_EQ(s["stats"]["signals_generated"], 5105);
  EXPECT_GT(s["stats"]["non_zero_signals"].get<int>(), 0);
  int without_trailing = 0;
  for (const auto& r : s["results"]) without_trailing += r["parameters"].contains("trailing_stop_pct") ? 0 : 1;
  // Trailing stop 0 meets each of the 3 * 2 other combinations once, hence six points without the
  // key.
  EXPECT_EQ(without_trailing, 6);
  // The finished grid stays visible on the stream: a client that connects afterwards still gets
  // its last counters.
  EXPECT_EQ(progress_now(*port_), json::parse(R"({"percentage":100.0,"progress":18,"total":18})"));

  // Sensitivity of the same grid, computed by hand from the grid's own results.
  json sens = ok("/api/sensitivity", body18);
  double sum = 0;
  // Parameter name, then value as text, then the sum of Sharpe ratios and the number of points
  // having that value. Dividing the two later gives the value's mean.
  std::map<std::string, std::map<std::string, std::pair<double, int>>> groups;
  for (const auto& r : s["results"]) {
    const double sh = r["sharpe_ratio"].get<double>();
    sum += sh;
    // Points with trailing stop 0 lack that key, so take-profit has three groups of 6, stop-loss
    // two of 9, and trailing stop just two of 6, while the base mean still covers all 18.
    for (const auto& [k, v] : r["parameters"].items()) {
      // The key is text, not the double, so values that print alike fall into one group even if
      // grid arithmetic left them a last bit apart.
      auto& gsum = groups[k][fixed_float(v.get<double>(), 6)];
      gsum.first += sh;
      gsum.second += 1;
    }
  }
  // The plain mean over the whole grid, the level against which the groups are measured.
  const double base = sum / 18;
  EXPECT_NEAR(sens["base_performance"].get<double>(), base, 1e-12);
  EXPECT_EQ(sens["iterations"], 18);
  EXPECT_EQ(sens["metric"], "sharpe_ratio");
  double total = 0;
  std::map<std::string, double> variance;
  for (const auto& [name, by_value] : groups) {
    double dev = 0;
    // The service's "variance" is really a mean absolute deviation: how far the group means lie
    // from the base, averaged over the parameter's values. With base 0.5 and group means 0.3, 0.6
    // and 0.8 it is (0.2 + 0.1 + 0.3) / 3 = 0.2.
    for (const auto& [_, sn] : by_value) dev += std::fabs(sn.first / sn.second - base);
    variance[name] = dev / static_cast<double>(by_value.size());
    total += variance[name];
  }
  ASSERT_EQ(sens["performance_variance"].size(), 3u);
  for (const auto& [name, v] : variance) {
    EXPECT_NEAR(sens["performance_variance"][name].get<double>(), v, 1e-12) << name;
    // Importance is a parameter's share of the summed deviations in percent: deviations of 0.2,
    // 0.1 and 0.1 would score 50, 25 and 25.
    EXPECT_NEAR(sens["importance_scores"][name].get<double>(), v / total * 100, 1e-9) << name;
  }

  // Refusals before any job: the cap, rules that do not read, a range without step, a range that is empty.
  const json big = grid_body(kListRules, {{"tp_range", range(0.01, 1, 0.01)}, {"sl_range", range(0.01, 1, 0.01)}});
  // 100 take-profits by 100 stop-losses plan 10000 points, twice the cap of 5000 this server was
  // started with.
  for (const char* route : {"/api/optimize-exits", "/api/sensitivity"}) {
    HttpResult r = call(route, big);
    EXPECT_EQ(r.status, 400) << route;
    EXPECT_EQ(json::parse(r.body)["message"],
              "Grid has more than 5000 points; narrow tp_range/sl_range/ts_range or raise MERVO_MAX_GRID_POINTS.");
  }
  // The range itself is a valid single point, so the unfinished condition put in below is the one
  // thing left to refuse.
  json broken = grid_body(kListRules, {{"ts_range", range(0, 0, 0)}});
  broken["entry_rules"] = json::parse(R"([{"condition": "rsi_14 <", "direction": 1}])");
  for (const char* route : {"/api/optimize-exits", "/api/sensitivity"}) {
    HttpResult r = call(route, broken);
    EXPECT_EQ(r.status, 400) << route << r.body;
    // The body is read as run-backtest reads it: a graph strategy.
    EXPECT_TRUE(json::parse(r.body)["message"].get<std::string>().starts_with("strategy parse error: ")) << r.body;
  }
  // This condition parses, but its column is not in the dataset. The refusal has to name the
  // column.
  json unknown = grid_body(kGraphRules, {});
  unknown["entry_rules"][0]["condition"] = "no_such_column > 1";
  HttpResult r = call("/api/optimize-exits", unknown);
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(json::parse(r.body)["message"].get<std::string>().find("no_such_column"), std::string::npos);
  EXPECT_EQ(progress_now(*port_)["total"], 18);  // none of the refusals touched the counters

  // A range without `step` does not fit the request record, so it is a 422, unlike the 400s for
  // requests that read well but cannot be run.
  r = call("/api/optimize-exits", grid_body(kListRules, {{"tp_range", {{"start", 0.01}, {"end", 0.02}}}}));
  EXPECT_EQ(r.status, 422);
  EXPECT_NE(r.body.find("missing field `step`"), std::string::npos) << r.body;

  // A range that ends before it starts plans nothing: refused, never answered as an empty success.
  const json empty = grid_body(kListRules, {{"tp_range", range(0.05, 0.01, 0.01)}, {"ts_range", range(0, 0, 0)}});
  for (const char* path : {"/api/optimize-exits", "/api/sensitivity"}) {
    r = call(path, empty);
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(json::parse(r.body)["message"], "tp_range.end must be at least tp_range.start (0.05), got 0.01") << path;
  }
}

// Both grids read their body as their request record before anything else, as every route reads its body: a body
// that does not read as the record (a field missing, of the wrong type, given twice) is the body reader's 422 in
// plain text, even after a key the grids refuse. What the record reads and the document then fails keeps its 400 in
// the envelope, and of several faults the one named is the first the text gives, as validate-strategy names it.
TEST_F(ResearchServer, GridBodiesAreReadAsTheirRecordBeforeTheDocumentIsJudged) {
  start({"--data", kData.string()});
  // The bodies are put together as text because both the order of the keys and a repeated key
  // matter here, and a json object would keep neither.
  const std::string entries = R"("entry_rules": [{"condition": "close > open", "direction": 1}])";
  const std::string exits = R"("exit_rules": [{"condition": "close < open"}])";
  const std::string tp = R"("tp_range": {"start": 0.01, "end": 0.02, "step": 0.01})";
  struct Case {
    std::string body;
    std::string named;  // what the reader's message says of the field
  };
  const std::vector<Case> unread = {
      {"{" + entries + ", " + tp + "}", "missing field `exit_rules`"},
      {"{" + entries + ", " + exits + R"(, "max_hold_bars": "x"})", R"(max_hold_bars: invalid type: string "x")"},
      {"{" + tp + ", " + entries + ", " + exits + ", " + tp + "}", "duplicate field `tp_range`"},
      {R"({"spread_bps": 5, )" + entries + ", " + exits + R"(, "initial_capital": "all"})",
       R"(initial_capital: invalid type: string "all")"},
      {R"({"spread_bps": 5, "max_hold_bars": -1, )" + entries + ", " + exits + "}",
       "max_hold_bars: invalid value: integer `-1`"},
  };
  // The second and third bodies hold the same two faults in opposite order, so a reader that
  // judged fields in a fixed order would name the wrong one for one of them.
  const std::vector<std::string> refused_documents = {
      R"({"entry_rules": [{"condition": "close >", "direction": 1}], )" + exits + "}",
      R"({"take_profit_pct": 7, "initial_capital": -5, )" + entries + ", " + exits + "}",
      R"({"initial_capital": -5, "take_profit_pct": 7, )" + entries + ", " + exits + "}",
      R"({"take_profit_pct": 7, "spread_bps": 5, )" + entries + ", " + exits + "}",
  };
  for (const char* route : {"/api/optimize-exits", "/api/sensitivity"}) {
    for (const Case& c : unread) {
      const HttpResult r = curl(*port_, route, post(c.body));
      EXPECT_EQ(r.status, 422) << route << " " << c.body << " -> " << r.body;
      EXPECT_TRUE(r.body.starts_with("Failed to deserialize the JSON body into the target type: ")) << r.body;
      EXPECT_NE(r.body.find(c.named), std::string::npos) << route << " " << r.body;
    }
    for (const std::string& body : refused_documents) {
      const HttpResult verdict = curl(*port_, "/api/validate-strategy", post(body));
      // The expected wording is not written here but taken from validate-strategy for the same
      // body, so both routes must agree whatever the message says.
      const std::string expected = json::parse(verdict.body)["data"].value("message", "");
      // An empty message would mean the validation found no fault, leaving nothing to compare the
      // grid's refusal with.
      ASSERT_FALSE(expected.empty()) << body << " -> " << verdict.body;
      const HttpResult r = curl(*port_, route, post(body));
      EXPECT_EQ(r.status, 400) << route << " " << body << " -> " << r.body;
      const json e = json::parse(r.body, nullptr, false);
      // If the answer is not an envelope, its raw body is compared instead, so the failure output
      // shows what came back.
      EXPECT_EQ(e.is_object() ? e.value("message", "") : r.body, expected) << route << " " << body;
    }
  }
}

TEST_F(ResearchServer, CancelAndSlots) {
  // The cap must admit the longest grid below: 0.0001 to 0.9999 by 0.0001 is 9999 points.
  start({"--data", kData.string()}, {{"MERVO_MAX_GRID_POINTS", "20000"}});
  // Every grid is held before its first point until it is cancelled.
  gates_.close("exit_grid");
  // Long grids: thousands of points, so a cancel lands while most are still to run (every level a fraction below 1).
  const json long_signal =
      grid_body(kListRules, {{"tp_range", range(0.0001, 0.9999, 0.0001)}, {"ts_range", range(0, 0, 0)}});
  // A step of 0.0002 up to 0.9998 gives 4999 points.
  const json long_graph = grid_body(kGraphRules, {{"tp_range", range(0.0002, 0.9998, 0.0002)}});

  struct Case {
    const char* route;
    json body;
    const char* kind;
  };
  for (const Case& c : {Case{"/api/optimize-exits", long_signal, "optimize_exits"},
                        Case{"/api/optimize-exits", long_graph, "optimize_exits"},
                        Case{"/api/sensitivity", long_signal, "sensitivity"}}) {
    SCOPED_TRACE(c.body.contains("ts_range") ? std::string(c.route) + " signal" : "graph");
    // The request does not return until its job ends, so it waits on its own thread while this one
    // finds the job and cancels it. The captured references stay valid because get() is called
    // within the same iteration.
    auto pending = std::async(std::launch::async, [&] { return call(c.route, c.body); });
    const std::string id = running_job(c.kind);
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(curl(*port_, "/api/jobs/" + id + "/cancel", {"-X", "POST"}).status, 200);
    HttpResult r = pending.get();
    EXPECT_EQ(r.status, 408);
    // A cancelled grid is a 408 on both routes, but optimize-exits answers with no body while
    // sensitivity sends its message in the envelope.
    if (std::string(c.route) == "/api/optimize-exits") {
      EXPECT_TRUE(r.body.empty());
    } else {
      EXPECT_EQ(json::parse(r.body)["message"], "Sensitivity job cancelled");
    }
    // The stream keeps a cancelled grid's counters, and they must stop short of the total rather
    // than jump to 100 percent.
    json p = progress_now(*port_);
    EXPECT_LT(p["progress"].get<std::uint64_t>(), p["total"].get<std::uint64_t>()) << p;
  }

  // Two grids hold both slots: a third is refused and leaves the stream showing theirs.
  auto first = std::async(std::launch::async, [&] { return call("/api/optimize-exits", long_signal); });
  // Waiting for the first job before sending the second fixes the order in which they start, which
  // decides whose total the stream shows below.
  const std::string a = running_job("optimize_exits");
  const json second_body =
      grid_body(kListRules, {{"tp_range", range(0.0001, 0.95, 0.0001)}, {"ts_range", range(0, 0, 0)}});
  auto second = std::async(std::launch::async, [&] { return call("/api/sensitivity", second_body); });
  const std::string b = running_job("sensitivity");
  ASSERT_FALSE(a.empty() || b.empty());
  const std::uint64_t total = progress_now(*port_)["total"];
  // The grid that started last is the one shown: 0.95 / 0.0001 = 9500 points, where the first has
  // 9999.
  EXPECT_EQ(total, 9500u);
  // A grid of one point, so had it reached the counters, the total checked below would no longer
  // be 9500.
  HttpResult third = call("/api/optimize-exits", grid_body(kListRules, {{"ts_range", range(0, 0, 0)}}));
  EXPECT_EQ(third.status, 429);
  EXPECT_TRUE(third.body.empty());
  HttpResult fourth = call("/api/sensitivity", grid_body(kListRules, {}));
  EXPECT_EQ(fourth.status, 429);
  EXPECT_EQ(json::parse(fourth.body)["status"], "error");
  EXPECT_EQ(progress_now(*port_)["total"], total);
  // Both jobs are still held at the closed gate, so each needs its cancel before the get() calls
  // below can return.
  curl(*port_, "/api/jobs/" + a + "/cancel", {"-X", "POST"});
  curl(*port_, "/api/jobs/" + b + "/cancel", {"-X", "POST"});
  EXPECT_EQ(first.get().status, 408);
  EXPECT_EQ(second.get().status, 408);
}

TEST_F(ResearchServer, NoDatasetKeyAndBadCap) {
  // A key is required and no dataset is given, so the same body can show which check comes first:
  // 401 without the key, and 412 for the missing dataset once the key is sent.
  start({"--api-key", "k3y"});
  const std::vector<std::string> key = {"-H", "x-api-key: k3y"};
  const json body = grid_body(kListRules, {{"ts_range", range(0, 0, 0)}});
  HttpResult r = call("/api/optimize-exits", body);
  EXPECT_EQ(r.status, 401);
  EXPECT_TRUE(r.body.empty());
  r = call("/api/sensitivity", body);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(json::parse(r.body)["message"], "Missing or invalid API key.");
  r = call("/api/optimize-exits", body, key);
  EXPECT_EQ(r.status, 412);
  EXPECT_TRUE(r.body.empty());
  r = call("/api/sensitivity", body, key);
  EXPECT_EQ(r.status, 412);
  EXPECT_EQ(json::parse(r.body)["message"], "No dataset loaded");
  // The progress stream answers without the key, and the refused requests above have left its
  // counters at zero.
  EXPECT_EQ(progress_now(*port_), json::parse(R"({"percentage":0.0,"progress":0,"total":0})"));
  // No run records a graph trace: the views say so rather than ask for a run that would not fill them.
  for (const char* path : {"/api/graph/overview", "/api/graph/trades", "/api/graph/trades/e1/path"}) {
    HttpResult g = curl(*port_, path);
    EXPECT_EQ(g.status, 404) << path;
    EXPECT_EQ(json::parse(g.body)["message"], kNoGraphTrace) << path;
  }

  for (const char* bad : {"0", "ten", "-5"}) {
    // A separate process beside the fixture's server: a cap that is zero, not a number or negative
    // must end it at startup with exit code 1 and the variable named on stderr.
    ZephProcess p({"run", "--port", "0", "--api-only"},
                  {{"HOME", home_.path().string()}, {"MERVO_MAX_GRID_POINTS", bad}}, work_.path());
    EXPECT_EQ(p.wait_exit(), 1) << bad;
    EXPECT_NE(p.err().find("MERVO_MAX_GRID_POINTS"), std::string::npos) << p.err();
  }
}

// Both levels are fractions of the entry price: an entry at 100 has its stop at 95 and its target
// at 110.
const json kSignalDoc = json::parse(R"({
  "entry_rules": [{"condition": "rsi_14 < 30", "signal": "oversold", "direction": 1}],
  "exit_rules": [{"condition": "rsi_14 > 70", "reason": "overbought"}],
  "stop_loss_pct": 0.05, "take_profit_pct": 0.1})");

// The low is left out of the bar unless given, so most cases have the close as their only price.
// rsi_14 is the one feature the document's rules need.
json bar_with(double close, double rsi, std::optional<double> low = std::nullopt) {
  json b = {{"timestamp", 5}, {"close", close}, {"features", {{"rsi_14", rsi}}}};
  if (low) b["low"] = *low;
  return b;
}

TEST_F(ResearchServer, LiveSignalActionsSourcesAndErrors) {
  start({"--data", kData.string(), "--api-key", "k3y"});
  const std::vector<std::string> key = {"-H", "x-api-key: k3y"};
  auto signal = [&](const json& body) { return ok("/api/signal", body, key); };

  json enter = signal({{"strategy_json", kSignalDoc}, {"bar", bar_with(100, 25)}});
  EXPECT_EQ(enter["action"], "enter_long");
  // The levels are written as products because json compares doubles exactly: 100.0 * (1 + 0.1) is
  // slightly above 110, so a literal 110.0 would not match.
  EXPECT_EQ(enter["detail"], json({{"direction", 1},
                                   {"entry_price", 100.0},
                                   {"position_size", 1.0},
                                   {"signal", "oversold"},
                                   {"stop_loss_price", 100.0 * (1 - 0.05)},
                                   {"take_profit_price", 100.0 * (1 + 0.1)}}));
  EXPECT_EQ(enter["risk"], json::parse(R"({"max_hold_bars":null,"position_size":1.0,"stop_loss_pct":0.05,
                                          "take_profit_pct":0.1})"));
  EXPECT_EQ(enter["strategy_source"], "inline");
  EXPECT_TRUE(enter["strategy_name"].is_null());
  EXPECT_EQ(enter["timestamp"], 5);
  EXPECT_FALSE(enter.contains("warnings"));
  // The document may also come as JSON text inside a string; the whole answer must be the same,
  // `strategy_source` included.
  EXPECT_EQ(signal({{"strategy_json", kSignalDoc.dump()}, {"bar", bar_with(100, 25)}}), enter);

  const json long_pos = {{"direction", 1}, {"entry_price", 100.0}};
  // The entry rule holds (25 < 30), but a long is already open, so the action is hold. The signal
  // is still listed under `entry_signals`.
  json hold = signal({{"strategy_json", kSignalDoc}, {"bar", bar_with(100, 25)}, {"position", long_pos}});
  EXPECT_EQ(hold["action"], "hold");
  EXPECT_TRUE(hold["detail"].is_null());
  EXPECT_EQ(hold["entry_signals"], json::parse(R"([{"direction":1,"signal":"oversold"}])"));
  EXPECT_TRUE(hold["exit_signals"].empty());

  // The low of 94 crosses the stop at 95 while an RSI of 50 meets neither rule. The exit is priced
  // at the stop level, not at the close of 96.
  json stop = signal({{"strategy_json", kSignalDoc}, {"bar", bar_with(96, 50, 94.0)}, {"position", long_pos}});
  EXPECT_EQ(stop["action"], "exit");
  EXPECT_EQ(stop["detail"], json({{"price", 95.0}, {"reason", "stop_loss"}}));
  // An RSI of 75 meets the exit rule, so the price is the close. The reason given is the general
  // `strategy_exit`, not the rule's own "overbought".
  json rule = signal({{"strategy_json", kSignalDoc}, {"bar", bar_with(101, 75)}, {"position", long_pos}});
  EXPECT_EQ(rule["action"], "exit");
  EXPECT_EQ(rule["detail"], json({{"price", 101.0}, {"reason", "strategy_exit"}}));

  json warned_doc = kSignalDoc;
  // `win_rate >= 0` adds a portfolio metric that a single bar cannot supply, and the 0.3 stop
  // below draws a warning of its own; the stop's warning is expected first.
  warned_doc["entry_rules"][0]["condition"] = "rsi_14 < 30 && win_rate >= 0";
  warned_doc["stop_loss_pct"] = 0.3;
  json warned = signal({{"strategy_json", warned_doc}, {"bar", bar_with(100, 25)}});
  ASSERT_EQ(warned["warnings"].size(), 2u) << warned;
  EXPECT_NE(warned["warnings"][0].get<std::string>().find("stop_loss_pct=0.3"), std::string::npos);
  EXPECT_EQ(warned["warnings"][1],
            "Strategy references portfolio metric(s) the live evaluation cannot know: win_rate. They evaluate as "
            "neutral defaults (pass initial_capital/current_balance for balance context), so behavior may differ "
            "from the full backtest.");

  // A report archived by run-backtest is a source; unpinned, it answers with a warning.
  ok("/api/run-backtest", kSignalDoc, key);
  json reports = json::parse(slurp(home_ / "data" / "mervo" / "reports.json"));
  ASSERT_EQ(reports.size(), 1u);
  const std::string id = reports[0]["id"];
  json from_report = signal({{"report_id", id}, {"bar", bar_with(100, 25)}});
  EXPECT_EQ(from_report["action"], "enter_long");
  EXPECT_EQ(from_report["strategy_source"], "report:" + id);
  EXPECT_EQ(from_report["strategy_name"], reports[0]["name"]);
  EXPECT_EQ(from_report["warnings"],
            json::array({"Report '" + id +
                         "' is NOT pinned: unpinned reports are auto-pruned when new reports are "
                         "saved, which would break live trading. Pin it (PATCH /api/reports/" +
                         id + " {\"pinned\":true})."}));

  // Replay over three caller bars.
  json replay =
      signal({{"strategy_json", kSignalDoc}, {"bars", {bar_with(100, 25), bar_with(104, 50), bar_with(106, 75)}}});
  // The first bar opens a long at 100, the second (RSI 50) changes nothing, and the third closes
  // it by rule at 106, short of the 110 target. That 6 percent gain turns 10000 into 10600.
  EXPECT_EQ(replay["mode"], "replay");
  EXPECT_EQ(replay["bars_evaluated"], 3);
  EXPECT_EQ(replay["trades_closed"], 1);
  EXPECT_DOUBLE_EQ(replay["final_balance"].get<double>(), 10600.0);
  EXPECT_EQ(replay["strategy_source"], "inline");

  // `message` is the beginning of the expected text, so a case can leave out a variable tail such
  // as the JSON parser's own words.
  struct Case {
    json body;
    int status;
    std::string message;
  };
  // A valid bar shared by the cases, so that a refusal comes from the fault the case sets up and
  // not from the bar.
  const json b = bar_with(100, 25);
  const std::vector<Case> cases = {
      {{{"pattern_id", "p"}, {"report_id", "r"}, {"bar", b}},
       400,
       "Provide pattern_id, report_id, or strategy_json — exactly one strategy source."},
      {{{"pattern_id", "p"}, {"bar", b}}, 404, "Pattern 'p' not found. See GET /api/patterns/library."},
      {{{"bar", b}}, 400, "Provide report_id (a saved strategy, see GET /api/reports) or inline strategy_json."},
      {{{"report_id", id}, {"strategy_json", kSignalDoc}, {"bar", b}},
       400,
       "Provide either report_id OR strategy_json, not both."},
      {{{"strategy_json", "{nope"}, {"bar", b}}, 400, "strategy_json is not valid JSON: "},
      {{{"strategy_json", {{"type", "rl"}}}, {"bar", b}},
       400,
       "Inline RL policies are not supported — train with rl_train, pin the report, then pass report_id."},
      {{{"report_id", "missing"}, {"bar", b}}, 400, "Report 'missing' not found. See GET /api/reports."},
      {{{"strategy_json", {{"entry_rules", json::array()}, {"stop_loss_pct", 5}}}, {"bar", b}},
       400,
       "stop_loss_pct=5 means 500%"},
      {{{"strategy_json", json::array()}, {"bar", b}},
       400,
       "`strategy_json` must be a JSON object (the strategy document) or its JSON text, got sequence"},
      // The planner's refusals in its own words; a simple document it would run elsewhere is the signal's own.
      {{{"strategy_json", json::object()}, {"bar", b}}, 400, "strategy has no entry rules: pass graph-style"},
      {{{"strategy_json", {{"entry_long", "rsi_14 < 30"}}}, {"bar", b}},
       400,
       "Strategy has no entry_rules — nothing to evaluate."},
      {{{"strategy_json", {{"entry_rules", {{{"condition", "rsi_14 <"}}}}, {"exit_rules", json::array()}}}, {"bar", b}},
       400,
       "strategy parse error: "},
      {{{"strategy_json", {{"entry_rules", json::array()}, {"exit_rules", json::array()}}}, {"bar", b}},
       400,
       "no entry rule: `entry_rules` is empty, so no position is ever opened"},
      {{{"strategy_json", kSignalDoc}, {"bar", b}, {"bars", {b}}},
       400,
       "Provide either `bar` (single live evaluation) or `bars` (replay), not both."},
      {{{"strategy_json", kSignalDoc}, {"bars", json::array()}}, 400, "`bars` is empty."},
      {{{"strategy_json", kSignalDoc}, {"bars", {b}}, {"position", long_pos}},
       400,
       "Replay mode starts flat — `position` is not accepted with `bars`."},
      {{{"strategy_json", kSignalDoc}}, 400, "Provide `bar` (single live evaluation) or `bars` (replay self-test)."},
      {{{"strategy_json", kSignalDoc}, {"bars", {b, {{"close", 1.0}}}}},
       422,
       "Missing feature(s) required by the strategy at bar index 1: rsi_14. Send them in features — the agent owns "
       "feature computation."},
      {{{"strategy_json", kSignalDoc}, {"bar", b}, {"position", {{"direction", 2}, {"entry_price", 1.0}}}},
       400,
       "position.direction must be 1 (long) or -1 (short)."},
  };
  for (const Case& c : cases) {
    HttpResult r = call("/api/signal", c.body, key);
    SCOPED_TRACE(c.body.dump());
    EXPECT_EQ(r.status, c.status) << r.body;
    json env = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(env.is_object()) << r.body;
    EXPECT_EQ(env["status"], "error");
    EXPECT_TRUE(env["message"].get<std::string>().starts_with(c.message)) << env["message"];
  }
  // The same document and bar succeed with the key, so the missing header alone explains this 401.
  HttpResult no_key = call("/api/signal", {{"strategy_json", kSignalDoc}, {"bar", b}});
  EXPECT_EQ(no_key.status, 401);
  EXPECT_EQ(json::parse(no_key.body)["message"], "Missing or invalid API key.");
}

// The page reports back through ui-action: its first event as "first:" plus the raw text, then the
// full list it saw as "done:" once a grid is complete. The `total > 0` test keeps the idle state
// from counting as finished, and close() stops EventSource from reconnecting.
constexpr const char* kProgressPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>progress</title></head><body><script>
const post = (action) => fetch('/api/ui-action', {
  method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify({action})});
const seen = [];
const stream = new EventSource('/api/optimize-progress');
stream.onmessage = (e) => {
  seen.push(JSON.parse(e.data));
  if (seen.length === 1) post('first:' + e.data);
  const last = seen[seen.length - 1];
  if (last.total > 0 && last.percentage === 100) { stream.close(); post('done:' + JSON.stringify(seen)); }
};
</script></body></html>
)";

TEST_F(ResearchServer, ChromiumWatchesAGridAdvance) {
  if (chromium_executable().empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh)";
  // The page has to exist under the server's work directory before start(), which is called here
  // with the UI switched on.
  fs::create_directories(work_ / "dist");
  write_text(work_ / "dist/index.html", kProgressPage);
  start({"--data", kData.string()}, {}, true);
  TempDir browser_dir;
  auto browser = open_headless_page("http://127.0.0.1:" + std::to_string(*port_) + "/", browser_dir.path());
  ASSERT_TRUE(browser->started());
  // Waiting for the first event proves that the page is connected before the grid begins;
  // otherwise it could miss the zero state checked next.
  auto first = wait_for_action(*port_, "first:", 300s);
  ASSERT_TRUE(first) << browser->output();
  EXPECT_EQ(json::parse(first->substr(6)), json::parse(R"({"percentage":0.0,"progress":0,"total":0})"));
  // The text is compared as well because json treats 0 and 0.0 as equal; this pins the percentage
  // to being written as 0.0. substr(6) drops the "first:" prefix.
  EXPECT_EQ(first->substr(6), R"({"percentage":0.0,"progress":0,"total":0})");

  // 400 take-profits by one trailing stop. The call returns when the grid has finished, so what
  // remains is the page's own report.
  ok("/api/optimize-exits",
     grid_body(kListRules, {{"tp_range", range(0.001, 0.4, 0.001)}, {"ts_range", range(0, 0, 0)}}));
  auto done = wait_for_action(*port_, "done:", 300s);
  ASSERT_TRUE(done) << browser->output();
  json seen = json::parse(done->substr(5));
  EXPECT_EQ(seen.back(), json::parse(R"({"percentage":100.0,"progress":400,"total":400})"));
  // The page need not see every step, so the events are checked for never going backwards rather
  // than for an exact sequence.
  for (std::size_t i = 1; i < seen.size(); ++i)
    EXPECT_GE(seen[i]["progress"].get<std::uint64_t>(), seen[i - 1]["progress"].get<std::uint64_t>());
}

}  // namespace
}  // namespace zeph::testing
