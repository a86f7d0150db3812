// Rules backtests, portfolios and the dashboard views as users meet them: `zeph run` on a loopback port with a
// scratch data folder, spoken to with curl, the event stream read with `curl -N`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "data/bar_files.h"
#include "fakes/background_process.h"
#include "test_support.h"
#include "zeph_process.h"

namespace zeph::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ordered = nlohmann::ordered_json;

// The literal counts further down (5105 curve points, 57 and 607 trades, the first timestamp) all
// come from these rows and rules, so changing the example files means working those numbers out
// again.
const fs::path kData = fs::path(ZEPH_SOURCE_DIR) / "examples/sp500_features.csv";
const fs::path kSimple = fs::path(ZEPH_SOURCE_DIR) / "examples/rules_simple.json";
const fs::path kGraph = fs::path(ZEPH_SOURCE_DIR) / "examples/rules_graph.json";
// Compared for equality with the last warning of a run, so it has to match the server's text to
// the byte, the non-ASCII dash included.
constexpr const char* kZeroCost =
    "zero-cost run: commission/slippage are 0 (dataset-load defaults) — returns overstate tradability; reload the "
    "dataset with a realistic commission (e.g. 0.0005 per side) before promoting a strategy";

// Builds the curl arguments for a JSON POST. `--data-binary` sends the body unaltered, and a body
// starting with `@` makes curl read it from the file named after it, which the portfolio cap test
// uses for a body too long for one argument. `more` goes last and carries extra headers such as
// the API key.
std::vector<std::string> post(const std::string& body, std::vector<std::string> more = {}) {
  std::vector<std::string> a = {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// Gives each test a scratch home, a scratch work folder and gates for holding jobs. A test must
// start a process first: that fills `port_`, which the request helpers dereference without a
// check, hence the `ASSERT_TRUE(port_)` after each start. The process handle is a local of the
// test body, so it is destroyed before the fixture's folders and gates.
class BacktestServer : public ::testing::Test {
 protected:
  // Must agree with the `XDG_DATA_HOME` that `start` sets, since the tests read the report store
  // straight from disk and not through the server.
  fs::path reports_file() const { return home_ / "data" / "mervo" / "reports.json"; }
  // Points both the home and the data folder of the process into `home_`, and hands it the
  // environment of `gates_`, which ties the test's gates to that process. Its output is quoted
  // when no port appears, as nothing else would explain a failed start.
  std::unique_ptr<ZephProcess> start(std::vector<std::string> args, EnvOverrides extra = {}) {
    extra.emplace("HOME", home_.path().string());
    extra.emplace("XDG_DATA_HOME", (home_.path() / "data").string());
    extra.emplace("MERVO_MNEMA", "off");
    extra.emplace(gates_.env());
    auto p = std::make_unique<ZephProcess>(args, extra, work_.path());
    port_ = p->wait_for_port();
    // A gtest `ASSERT_` can't be used in a function that returns a value, so this only records the
    // failure and the caller has to stop the test itself.
    EXPECT_TRUE(port_) << "no banner; stdout:\n" << p->out() << "\nstderr:\n" << p->err();
    return p;
  }
  // Port 0 lets the system pick a free port, so tests don't collide; the real number is what
  // `wait_for_port` returns.
  std::unique_ptr<ZephProcess> start_run(std::vector<std::string> more = {}, EnvOverrides extra = {}) {
    std::vector<std::string> args{"run", "--port", "0", "--api-only"};
    args.insert(args.end(), more.begin(), more.end());
    return start(args, std::move(extra));
  }
  HttpResult get(const std::string& path) { return curl(*port_, path); }
  // Any status but 200 is recorded as a failure and gives a null value, so that an empty error
  // body, such as that of a bare 404, never reaches the parser, which would throw.
  json get_data(const std::string& path) {
    HttpResult r = get(path);
    EXPECT_EQ(r.status, 200) << path << "\n" << r.body;
    return r.status == 200 ? json::parse(r.body)["data"] : json();
  }
  // Returns the whole envelope, in document order so that key order can be checked. A refused run
  // also answers 200, so a caller has to look at `status` before it uses `data`.
  ordered run_backtest(const std::string& payload) {
    HttpResult r = curl(*port_, "/api/run-backtest", post(payload));
    EXPECT_EQ(r.status, 200) << r.body;
    return ordered::parse(r.body);
  }
  json reports() { return json::parse(slurp(reports_file())); }
  // The result file `rules-backtest` writes for the same data and rules (and `more` options).
  json cli_result(const fs::path& rules, std::vector<std::string> more = {}) {
    // The name depends only on the rules file, e.g. `cli_rules_simple.json`, so two calls with the
    // same rules and different options write to one path. That works because each result is parsed
    // before the call returns.
    const fs::path out = work_ / ("cli_" + rules.filename().string());
    std::vector<std::string> args = {"rules-backtest", "--data", kData.string(), "--rules", rules.string(),
                                     "--output", out.string()};
    args.insert(args.end(), more.begin(), more.end());
    auto r = run_zeph(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return json::parse(slurp(out));
  }

  // Ids of the running jobs of `kind`, once there are `count` of them (empty when they never come).
  std::vector<std::string> running_jobs(const std::string& kind, std::size_t count) {
    std::vector<std::string> ids;
    const bool came = wait_until(
        [&] {
          // Every poll counts afresh. Without this, one job seen in two polls would pass for two
          // jobs and satisfy a `count` of 2.
          ids.clear();
          const json jobs = get_data("/api/jobs");
          for (const auto& j : jobs["jobs"])
            if (j["kind"] == kind && j["status"] == "running") ids.push_back(j["id"]);
          return ids.size() >= count;
        },
        std::chrono::minutes(5), std::chrono::milliseconds(50));
    // A partial list is dropped on timeout, so a caller only needs to check the size. With a
    // `count` of 0 the first poll already succeeds, which turns the call into a snapshot of what
    // is running now.
    return came ? ids : std::vector<std::string>{};
  }

  // Holds what the server stores, while `work_` holds the tests' own rules, results and logs, so
  // checks on the report store see only what the server wrote.
  TempDir home_;
  TempDir work_;
  TestGates gates_;
  // Overwritten by each start: after a second start in the same test, all requests go to the newer
  // process.
  std::optional<std::uint16_t> port_;
};

// A portfolio of `n` copies of one rule, as a body.
std::string copies(std::size_t n, const json& rule, json extra = json::object()) {
  // Replaces any `strategies` in `extra` and keeps its other keys: two copies with
  // `{"max_seconds":8}` give `{"max_seconds":8,"strategies":[rule,rule]}`.
  extra["strategies"] = json::array();
  for (std::size_t i = 0; i < n; ++i) extra["strategies"].push_back(rule);
  return extra.dump();
}

// Needs the ordered JSON type, which keeps keys as they stood in the text. The plain type sorts
// them, and every order check would then compare against an order the server never sent.
std::vector<std::string> keys_of(const ordered& o) {
  std::vector<std::string> k;
  for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
  return k;
}

bool sorted_keys(const ordered& o) {
  auto k = keys_of(o);
  return std::is_sorted(k.begin(), k.end());
}

// Follows one run through everything it touches: the answer, the event stream, the report store
// and the equivalent command-line result. The steps depend on each other, because the report
// counts 1, 2 and 3 add up over the successive runs.
TEST_F(BacktestServer, RunBacktestAnswersArchivesAndAnnounces) {
  auto p = start_run({"--data", kData.string()});
  ASSERT_TRUE(port_);

  // Nothing stored yet: every document view is a bare 404; the feature names are there already.
  for (const char* path : {"/api/dashboard-data", "/api/trades", "/api/trades/1", "/api/performance-metrics",
                           "/api/equity-curve", "/api/drawdown-curve", "/api/monthly-returns"}) {
    HttpResult r = get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_TRUE(r.body.empty()) << path;
  }
  const json features = get_data("/api/features");
  EXPECT_TRUE(std::is_sorted(features.begin(), features.end()));
  EXPECT_NE(std::find(features.begin(), features.end(), "rsi_14"), features.end()) << features;

  // Opened before the run, so that the announcement falls between the start of the tap and the
  // marker sent further down, where reading stops.
  EventTap events(*port_);
  const std::string simple = slurp(kSimple);
  const ordered answer = run_backtest(simple);
  ASSERT_EQ(answer["status"], "success") << answer.dump();
  const ordered& d = answer["data"];
  EXPECT_EQ(keys_of(d), (std::vector<std::string>{"backtest_result", "extended_trades", "performance_metrics",
                                                  "equity_curve", "drawdown_curve", "monthly_returns",
                                                  "trade_statistics", "mode", "exit_diagnostics"}));
  EXPECT_EQ(d["mode"], "dashboard");
  // The keys stay in the answer with empty arrays in place of the bulky data; the curves and
  // trades are delivered by the sections beside `backtest_result`.
  for (const char* k : {"equity_curve", "equity_curve_timestamps", "trades", "drawdown_series"})
    EXPECT_EQ(d["backtest_result"][k], ordered::array()) << k;
  EXPECT_FALSE(d["backtest_result"]["daily_returns"].empty());
  // The full curve has 5105 points and is thinned to 2000 by default. The two timestamp checks
  // below show that thinning keeps the first and the last bar.
  ASSERT_EQ(d["equity_curve"].size(), 2000u);
  EXPECT_EQ(d["drawdown_curve"].size(), 2000u);
  // 946857600 is midnight UTC on 3 January 2000.
  EXPECT_EQ(d["equity_curve"][0]["timestamp"], 946857600);
  const std::string csv = slurp(kData);
  // The search starts before the final newline, so it finds the one that ends the row before last.
  // For `h\n1,2\n3,4\n` this gives `3,4\n`, and `stoll` stops at the comma and reads 3, the
  // timestamp column.
  const std::string last_line = csv.substr(csv.rfind('\n', csv.size() - 2) + 1);
  EXPECT_EQ(d["equity_curve"][1999]["timestamp"], std::stoll(last_line));
  EXPECT_EQ(d["exit_diagnostics"]["warnings"].back(), kZeroCost);
  for (const auto& t : d["extended_trades"]) ASSERT_TRUE(t["intrabar_data"].is_null());

  // The same run as the command line gives, bulky arrays aside.
  json cli = cli_result(kSimple);
  for (const char* k : {"equity_curve", "equity_curve_timestamps", "trades", "drawdown_series"}) cli[k] = json::array();
  // Dumping and parsing again turns the ordered value into the plain type, so that the two sides
  // are compared by content and key order plays no part.
  EXPECT_EQ(json::parse(d["backtest_result"].dump()), cli);

  const std::string stream = events.until(mark_events(*port_, "backtest_sent"));
  EXPECT_NE(stream.find("\"type\":\"NEW_STRATEGY\""), std::string::npos) << stream;
  EXPECT_NE(stream.find("\"metrics\":{\"sharpe\":"), std::string::npos) << stream;

  // One report, refreshed in place by a rerun, joined by another when the costs change.
  json r1 = reports();
  ASSERT_EQ(r1.size(), 1u);
  EXPECT_EQ(r1[0]["kind"], "backtest");
  EXPECT_EQ(r1[0]["name"], "sma_20 > sma_50 && rsi_14 < 70 → sma_20 < sma_50 || rsi_14 > 80");
  run_backtest(simple);
  json r2 = reports();
  ASSERT_EQ(r2.size(), 1u);
  // An identical body must map to the same report id; otherwise each rerun would add an entry.
  EXPECT_EQ(r2[0]["id"], r1[0]["id"]);
  json costly = json::parse(simple);
  costly["commission"] = 0.001;
  const ordered c = run_backtest(costly.dump());
  const auto& cw = c["data"]["exit_diagnostics"]["warnings"];
  EXPECT_EQ(std::find(cw.begin(), cw.end(), kZeroCost), cw.end()) << cw;
  json r3 = reports();
  ASSERT_EQ(r3.size(), 2u);
  // New reports go to the front: the costly run is at index 0 and the first run has moved to index
  // 1.
  EXPECT_EQ(r3[1]["id"], r1[0]["id"]);
  EXPECT_EQ(r3[0]["costs"]["commission"], 0.001);

  // A graph strategy through the same road.
  const ordered g = run_backtest(slurp(kGraph));
  ASSERT_EQ(g["status"], "success") << g.dump();
  json gcli = cli_result(kGraph);
  for (const char* k : {"equity_curve", "equity_curve_timestamps", "trades", "drawdown_series"})
    gcli[k] = json::array();
  EXPECT_EQ(json::parse(g["data"]["backtest_result"].dump()), gcli);
  EXPECT_EQ(reports().size(), 3u);

  // Refusals: status 200, an error envelope with the text, nothing stored.
  const json before = get_data("/api/trades?limit=0");
  // Each text is matched as a prefix. Where the server alone decides the message it is given in
  // full; for parse and compile errors only the fixed lead-in is given, as the detail after it is
  // not pinned here. For the stop loss, 2 is read as 200%, and the suggested 0.020000 is 2 divided
  // by 100.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"entry_long":"close > 0","position_size":0})", "position_size must be a finite fraction in (0, 1], got 0"},
      {R"({"entry_long":"close > 0","position_size":1.5})",
       "position_size must be a finite fraction in (0, 1], got 1.5"},
      {R"({"entry_long":"close > 0","stop_loss_pct":2})",
       "stop_loss_pct=2 means 200%, which is likely a unit mistake. Use decimal fractions: for 2.00% pass 0.020000."},
      {R"({"exit_long":"close > 0"})",
       "strategy has no entry rules: pass graph-style `entry_rules` or simple-style `entry_long` / `entry_short` at "
       "the top level of the request body"},
      {R"({"entry_rules":[{"condition":"mystery > 1","direction":1}],"exit_rules":[]})",
       "strategy references unknown feature(s): mystery"},
      {R"({"entry_long":5})", "strategy parse error: "},
      {R"({"entry_long":"close >"})", "strategy compile error: "},
      {R"({"entry_rules":null})", "strategy parse error: "},
  };
  for (const auto& [payload, text] : bad) {
    const ordered e = run_backtest(payload);
    EXPECT_EQ(e["status"], "error") << payload;
    EXPECT_TRUE(e["data"].is_null());
    // `rfind` with position 0 can match only at the very start, so a result of 0 means the message
    // begins with `text`.
    EXPECT_EQ(e["message"].get<std::string>().rfind(text, 0), 0u) << payload << " -> " << e["message"];
  }
  EXPECT_EQ(reports().size(), 3u);
  // With `limit=0` the page carries no trades but still has the total, which is enough to see that
  // the refused runs did not replace the stored graph run.
  EXPECT_EQ(get_data("/api/trades?limit=0")["pagination"], before["pagination"]);
  EXPECT_NE(p->out().find("⏱  backtest phases: engine="), std::string::npos);
}

TEST_F(BacktestServer, DashboardViews) {
  auto p = start_run({"--data", kData.string()});
  ASSERT_TRUE(port_);
  const ordered run = run_backtest(slurp(kSimple));
  const std::size_t n = run["data"]["extended_trades"].size();
  // The pages below take an offset of 5 and a slice of trades 3 to 5; with more than 6 trades
  // those expectations can't be met by an empty or cut-off page.
  ASSERT_GT(n, 6u);

  HttpResult all = get("/api/trades");
  ASSERT_EQ(all.status, 200);
  const ordered t = ordered::parse(all.body)["data"];
  EXPECT_EQ(keys_of(t), (std::vector<std::string>{"trades", "pagination", "filters"}));
  // Without parameters the reported limit is the total itself. Comparing dumped text also pins the
  // order of the keys.
  EXPECT_EQ(t["pagination"].dump(), ordered({{"total", n}, {"offset", 0}, {"limit", n}, {"count", n}}).dump());
  EXPECT_EQ(t["filters"].dump(), R"({"side":null,"limit":null,"offset":null,"trade_id":null})");
  EXPECT_TRUE(sorted_keys(t["trades"][0]));
  EXPECT_EQ(t["trades"][0]["trade_id"], 1);

  struct Page {
    std::string query;
    std::uint64_t total, count;
  };
  // The largest unsigned 64-bit number. Adding it to an offset of 5 in 64 bits would wrap round to
  // 4, so that page catches a bounds check that sums the two; the answer must be the remaining n -
  // 5 trades.
  const std::string u64max = "18446744073709551615";
  // `total` counts the trades left after the filters and before paging, `count` the trades on the
  // page. The filters combine: trade 2 is long, so asking for it with `side=short` finds nothing.
  for (const Page& pg : std::vector<Page>{{"side=LONG", n, n},
                                          {"offset=5&limit=" + u64max, n, n - 5},
                                          {"offset=" + u64max, n, 0},
                                          {"limit=0", n, 0},
                                          {"offset=2&limit=3", n, 3},
                                          {"trade_id=2", 1, 1},
                                          {"trade_id=2&side=short", 0, 0}}) {
    const json d = get_data("/api/trades?" + pg.query);
    EXPECT_EQ(d["pagination"]["total"], pg.total) << pg.query;
    EXPECT_EQ(d["pagination"]["count"], pg.count) << pg.query;
    EXPECT_EQ(d["trades"].size(), pg.count) << pg.query;
  }
  // Compared as text, since a value that went through a double would come back rounded to 2^64.
  EXPECT_EQ(get_data("/api/trades?offset=5&limit=" + u64max)["pagination"]["limit"].dump(), u64max);
  EXPECT_EQ(get_data("/api/trades?offset=2&limit=3")["trades"][0]["trade_id"], 3);
  EXPECT_EQ(get_data("/api/trades?side=LONG")["filters"]["side"], "LONG");
  // The numeric cases sit just outside their ranges: 18446744073709551616 is 2^64, one past the
  // largest limit, and 256 is one past the largest 8-bit value. The others are a negative, an
  // empty, a repeated and a non-numeric value, and an unknown side.
  for (const char* q : {"/api/trades?limit=18446744073709551616", "/api/trades?offset=-1",
                        "/api/trades?limit=", "/api/trades?limit=1&limit=2", "/api/trades/abc", "/api/trades?side=buy",
                        "/api/dashboard-data?full=true", "/api/equity-curve?full=256"})
    EXPECT_EQ(get(q).status, 400) << q;
  EXPECT_NE(get("/api/trades?limit=1&limit=2").body.find("duplicate field `limit`"), std::string::npos);

  const ordered one = ordered::parse(get("/api/trades/2").body)["data"];
  EXPECT_EQ(keys_of(one), std::vector<std::string>{"trade"});
  EXPECT_EQ(keys_of(one["trade"])[0], "trade_id");
  EXPECT_EQ(one["trade"]["trade_id"], 2);
  HttpResult missing = get("/api/trades/999999");
  EXPECT_EQ(missing.status, 404);
  EXPECT_TRUE(missing.body.empty());

  EXPECT_EQ(get_data("/api/dashboard-data?full=1")["equity_curve"].size(), 5105u);
  EXPECT_EQ(get_data("/api/dashboard-data?full=1")["backtest_result"]["trades"].size(), n);
  // Only the value 1 asks for the full document; 2 is accepted but gives the default 2000 points.
  EXPECT_EQ(get_data("/api/dashboard-data?full=2")["equity_curve"].size(), 2000u);
  EXPECT_EQ(get_data("/api/dashboard-data?max_points=50")["drawdown_curve"].size(), 50u);
  EXPECT_EQ(get_data("/api/equity-curve?max_points=0").size(), 5105u);
  EXPECT_EQ(get_data("/api/equity-curve?full=1").size(), 5105u);
  // The whole curves are streamed (they exceed one piece here); their text is the one the unthinned copy gets
  // written whole.
  for (const char* curve : {"/api/equity-curve", "/api/drawdown-curve"}) {
    const std::string streamed = get(std::string(curve) + "?full=1").body;
    // Makes sure the body is really longer than one streamed piece, or the comparison below would
    // not exercise streaming at all.
    ASSERT_GT(streamed.size(), 256u * 1024) << curve;
    // The two bodies come from separate requests, so times that differ between them are masked
    // before the comparison.
    EXPECT_EQ(mask_timestamps(streamed), mask_timestamps(get(std::string(curve) + "?max_points=0").body)) << curve;
  }
  const ordered ten = ordered::parse(get("/api/equity-curve?max_points=10").body)["data"];
  ASSERT_EQ(ten.size(), 10u);
  EXPECT_EQ(keys_of(ten[0]), (std::vector<std::string>{"cumulative_returns", "equity", "returns", "timestamp"}));
  const ordered dd = ordered::parse(get("/api/drawdown-curve").body)["data"];
  EXPECT_EQ(dd.size(), 2000u);
  EXPECT_TRUE(sorted_keys(dd[0]));
  const ordered pm = ordered::parse(get("/api/performance-metrics").body)["data"];
  EXPECT_EQ(keys_of(pm)[0], "annual_return");
  EXPECT_TRUE(sorted_keys(pm));
  const ordered months = ordered::parse(get("/api/monthly-returns").body)["data"];
  ASSERT_FALSE(months.empty());
  EXPECT_EQ(keys_of(months[0]), (std::vector<std::string>{"month", "return_pct", "trades_count", "year"}));
}

TEST_F(BacktestServer, PortfolioMatchesAHandComputation) {
  auto p = start_run({"--data", kData.string()});
  ASSERT_TRUE(port_);
  const std::string a = slurp(kSimple);
  const std::string b = R"({"entry_long":"rsi_14 < 35","exit_long":"rsi_14 > 60"})";
  // The curve view shows the last stored run, so each curve has to be fetched before the next run
  // replaces it. The full curve is needed, as a thinned one would change the returns and the
  // drawdown.
  auto curve = [&](const std::string& s) {
    run_backtest(s);
    return get_data("/api/equity-curve?full=1");
  };
  const json ca = curve(a), cb = curve(b);

  // The weights 3 and 1 are scaled to sum to 1, giving 0.75 and 0.25. Only the first strategy gets
  // a name, so the second shows the fallback label built from its position.
  json body = {{"strategies", {json::parse(a), json::parse(b)}}, {"weights", {3, 1}}, {"initial_capital", 50000}};
  body["strategies"][0]["name"] = "trend";
  HttpResult r = curl(*port_, "/api/portfolio", post(body.dump()));
  ASSERT_EQ(r.status, 200) << r.body;
  const ordered got = ordered::parse(r.body)["data"];
  EXPECT_EQ(keys_of(got), (std::vector<std::string>{"correlation", "portfolio", "strategies", "weights"}));
  EXPECT_EQ(got["weights"], ordered({0.75, 0.25}));
  EXPECT_EQ(got["correlation"]["labels"], ordered({"trend", "strategy_2"}));

  const std::size_t len = std::min(ca.size(), cb.size());
  std::vector<double> v(len);
  // Each curve is divided by its own starting equity, so the weights apply to growth, with no
  // rebalancing afterwards. If the first strategy has gained 10% and the second nothing, the value
  // is 50000 * (0.75 * 1.1 + 0.25) = 53750.
  for (std::size_t k = 0; k < len; ++k)
    v[k] = 50000 * (0.75 * ca[k]["equity"].get<double>() / ca[0]["equity"].get<double>() +
                    0.25 * cb[k]["equity"].get<double>() / cb[0]["equity"].get<double>());
  std::vector<double> ret;
  for (std::size_t k = 0; k + 1 < len; ++k) ret.push_back(v[k + 1] / v[k] - 1);
  double mean = 0, var = 0;
  for (double x : ret) mean += x;
  mean /= ret.size();
  for (double x : ret) var += (x - mean) * (x - mean);
  // Sample variance: divided by the number of returns less one, which the Sharpe check below
  // depends on.
  var /= ret.size() - 1;
  double peak = v[0], dd = 0;
  // Drawdown is kept as a negative fraction of the running peak, so the worst one is the minimum:
  // a fall from 100 to 80 is -0.2.
  for (double x : v) {
    peak = std::max(peak, x);
    dd = std::min(dd, (x - peak) / peak);
  }
  // Correlates the `returns` field over the shared bars. The sums need no division by the count,
  // since it cancels in the quotient. Rounding to three decimals (0.12345 becomes 0.123) is what
  // allows the matrix to be checked for equality and not within a tolerance.
  auto pearson = [&](const json& x, const json& y) {
    double mx = 0, my = 0;
    for (std::size_t k = 0; k < len; ++k) {
      mx += x[k]["returns"].get<double>();
      my += y[k]["returns"].get<double>();
    }
    mx /= len;
    my /= len;
    double sxy = 0, sxx = 0, syy = 0;
    for (std::size_t k = 0; k < len; ++k) {
      const double dx = x[k]["returns"].get<double>() - mx, dy = y[k]["returns"].get<double>() - my;
      sxy += dx * dy;
      sxx += dx * dx;
      syy += dy * dy;
    }
    return std::round(sxy / (std::sqrt(sxx) * std::sqrt(syy)) * 1000) / 1000;
  };
  const ordered& pf = got["portfolio"];
  EXPECT_EQ(pf["bars"], len);
  EXPECT_EQ(pf["initial_capital"], 50000.0);
  EXPECT_NEAR(pf["final_equity"].get<double>(), v.back(), 1e-6);
  EXPECT_NEAR(pf["total_return"].get<double>(), v.back() / v[0] - 1, 1e-12);
  // Annualised with 252 periods a year and no risk-free rate taken off the mean.
  EXPECT_NEAR(pf["sharpe_ratio"].get<double>(), mean / std::sqrt(var) * std::sqrt(252.0), 1e-9);
  EXPECT_NEAR(pf["max_drawdown"].get<double>(), dd, 1e-12);
  EXPECT_EQ(got["correlation"]["matrix"][0][0], 1.0);
  EXPECT_EQ(got["correlation"]["matrix"][0][1], pearson(ca, cb));
  EXPECT_EQ(got["correlation"]["matrix"][1][0], pearson(ca, cb));
  EXPECT_TRUE(sorted_keys(got["strategies"][0]));
  EXPECT_EQ(got["strategies"][1]["weight"], 0.25);

  // Failures: the first failing strategy by position, the empty list, the missing list.
  HttpResult fail =
      curl(*port_, "/api/portfolio",
           post(R"({"strategies":[{"entry_long":"close > 0"},{"entry_long":"close > 0","position_size":2}]})"));
  // Unlike a single run, which answers 200 with an error envelope, a failed portfolio answers 400.
  // Positions in the message count from 1.
  EXPECT_EQ(fail.status, 400);
  EXPECT_EQ(json::parse(fail.body)["message"], "strategy 2: position_size must be a finite fraction in (0, 1], got 2");
  HttpResult empty = curl(*port_, "/api/portfolio", post(R"({"strategies":[]})"));
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(json::parse(empty.body)["message"], "Provide at least one strategy in `strategies`");
  HttpResult none = curl(*port_, "/api/portfolio", post(R"({"weights":[1]})"));
  // A body without the required field is refused with 422, while a list that is present but empty
  // gets 400.
  EXPECT_EQ(none.status, 422);
  EXPECT_NE(none.body.find("missing field `strategies`"), std::string::npos) << none.body;
  EXPECT_TRUE(reports().size() == 2u);  // the two run-backtest calls; portfolio runs are not archived
}

TEST_F(BacktestServer, WithoutDatasetAndWithAnApiKey) {
  auto p = start_run({}, {{"MERVO_API_KEY", "k3y"}});
  ASSERT_TRUE(port_);
  // The key is checked before the body or the dataset matters. The two routes refuse differently:
  // this one with an empty body, the portfolio one with a message.
  HttpResult bare = curl(*port_, "/api/run-backtest", post("{}"));
  EXPECT_EQ(bare.status, 401);
  EXPECT_TRUE(bare.body.empty());
  HttpResult refused = curl(*port_, "/api/portfolio", post(R"({"strategies":[{}]})"));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(json::parse(refused.body)["message"], "Missing or invalid API key.");

  const std::vector<std::string> key = {"-H", "x-api-key: k3y"};
  HttpResult nodata = curl(*port_, "/api/run-backtest", post(slurp(kSimple), key));
  EXPECT_EQ(nodata.status, 200);
  EXPECT_EQ(json::parse(nodata.body)["message"], "No dataset loaded");
  HttpResult pf = curl(*port_, "/api/portfolio", post(R"({"strategies":[{"entry_long":"close > 0"}]})", key));
  EXPECT_EQ(pf.status, 400);
  EXPECT_EQ(json::parse(pf.body)["message"], "strategy 1: No dataset loaded");
  // Sent without the key, so this also shows that the feature list is open to read even when a key
  // is set.
  EXPECT_EQ(get_data("/api/features"), json::array());
  EXPECT_FALSE(fs::exists(reports_file()));
}

TEST_F(BacktestServer, StartUpDocumentsAreServedAtOnce) {
  {
    // The inner scope ends this server before the next one starts on the same scratch home.
    auto p = start_run({"--data", kData.string(), "--rules", kGraph.string()});
    ASSERT_TRUE(port_);
    const json d = get_data("/api/dashboard-data");
    EXPECT_EQ(d["mode"], "dashboard");
    EXPECT_EQ(d["equity_curve"].size(), 2000u);
    EXPECT_NE(p->err().find("✅ Initial backtest completed"), std::string::npos);
    // The start-up dataset is loaded like any load (which re-stamps the store), but the initial run is no report.
    EXPECT_TRUE(!fs::exists(reports_file()) || reports().empty());
  }
  // The command line can serve its own result. That document is in `standard` mode and is compared
  // below with its curves and trades still in place, unlike the dashboard answers.
  auto p = start({"rules-backtest", "--data", kData.string(), "--rules", kSimple.string(), "--dashboard",
                  "--dashboard-port", "0"});
  ASSERT_TRUE(port_);
  const json d = get_data("/api/dashboard-data?full=1");
  EXPECT_EQ(d["mode"], "standard");
  EXPECT_EQ(d["equity_curve"].size(), 5105u);
  EXPECT_EQ(d["backtest_result"], cli_result(kSimple));
}

// The server adds no automatic brackets unless a load asks; the command line adds them unless switched off, and
// switched off it runs the same document on the same file to the same trades and money.
TEST_F(BacktestServer, RulesBacktestWithoutAutomaticBracketsMatchesTheServer) {
  const fs::path rules = work_ / "crossover.json";
  write_text(rules, R"({"entry_long":"sma_20 > sma_50","exit_long":"sma_20 < sma_50"})");
  auto p = start_run();
  ASSERT_TRUE(port_);
  // The load names nothing but the path, so the run shows what the server does about brackets when
  // the request is silent.
  ASSERT_EQ(curl(*port_, "/api/load-data", post(json{{"path", kData.string()}}.dump())).status, 200);
  const ordered answer = run_backtest(slurp(rules));
  ASSERT_EQ(answer["status"], "success") << answer.dump().substr(0, 400);
  const json served = json::parse(answer["data"]["backtest_result"].dump());
  EXPECT_EQ(served["total_trades"], 57);

  json off = cli_result(rules, {"--no-dynamic-tp-sl"});
  // Copied before the arrays in `off` are emptied further down. The server leaves `trades` empty
  // in `backtest_result`, so the trades are compared through `extended_trades`, whose time fields
  // have other names.
  const json off_trades = off["trades"];
  ASSERT_EQ(off_trades.size(), 57u);
  const json& listed = answer["data"]["extended_trades"];
  ASSERT_EQ(listed.size(), off_trades.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(off_trades[i]["entry_time"], listed[i]["open_time"]) << i;
    EXPECT_EQ(off_trades[i]["exit_time"], listed[i]["close_time"]) << i;
    EXPECT_EQ(off_trades[i]["entry_price"], listed[i]["entry_price"]) << i;
    EXPECT_EQ(off_trades[i]["exit_price"], listed[i]["exit_price"]) << i;
    EXPECT_EQ(off_trades[i]["exit_reason"], listed[i]["exit_reason"]) << i;
  }
  for (const char* k : {"equity_curve", "equity_curve_timestamps", "trades", "drawdown_series"}) off[k] = json::array();
  EXPECT_EQ(off, served);  // final capital, counts and every figure

  // On by default, as before: brackets around every entry, and the switch that names the default changes nothing.
  const json on = cli_result(rules);
  // The entry rule holds for as long as the fast average is above the slow one, so a position
  // closed by a bracket can be reopened within the same stretch. That is how 57 trades become 607,
  // each with its own bracket.
  EXPECT_EQ(on["total_trades"], 607);
  EXPECT_EQ(on["metrics"]["synthetic_brackets_applied"], 607.0);
  EXPECT_EQ(cli_result(rules, {"--dynamic-tp-sl"}), on);
  auto both = run_zeph({"rules-backtest", "--data", kData.string(), "--rules", rules.string(), "--dynamic-tp-sl",
                        "--no-dynamic-tp-sl"});
  // Asking for both switches at once is refused as a usage error, with neither one winning.
  EXPECT_EQ(both.status, 2) << both.err;
}

// With next-open timing an entry fills at a bar's open, before that bar's range and close exist: its automatic
// brackets come from the fill and the range of the bar the signal was read from, trade by trade.
TEST_F(BacktestServer, NextOpenAutomaticBracketsNeverLookPastTheFill) {
  auto p = start_run();
  ASSERT_TRUE(port_);
  const json load = {{"path", kData.string()},
                     {"signal_execution_timing", "next_open"},
                     {"dynamic_tp_sl", true},
                     {"slippage", 0.0005}};
  ASSERT_EQ(curl(*port_, "/api/load-data", post(load.dump())).status, 200);
  const ordered answer = run_backtest(R"({"entry_long":"sma_20 > sma_50","exit_long":"sma_20 < sma_50"})");
  ASSERT_EQ(answer["status"], "success") << answer.dump().substr(0, 400);
  const json trades = json::parse(answer["data"]["extended_trades"].dump());
  ASSERT_GT(trades.size(), 100u);

  const std::vector<Bar> bars = *load_csv_bars(kData);
  std::size_t bracket_exits = 0;
  for (const json& t : trades) {
    const std::int64_t opened = t["open_time"];
    const auto at = std::find_if(bars.begin(), bars.end(), [&](const Bar& b) { return b.timestamp == opened; });
    // The signal bar is the one before the fill, so a fill on the very first bar would leave
    // nothing to step back to.
    ASSERT_TRUE(at != bars.end() && at != bars.begin()) << opened;
    const Bar& signal_bar = *(at - 1);
    const double r = signal_bar.high - signal_bar.low;
    const double fill = t["entry_price"];
    ASSERT_EQ(t["side"], "long");
    // Checked for exact equality, so the order of the floating-point operations matters here. With
    // an open of 1000 and a signal-bar range of 20, the fill is 1000.5, the take profit 1040.5 and
    // the stop 980.5.
    EXPECT_EQ(fill, at->open + std::fabs(at->open) * 0.0005) << opened;  // the open, after slippage
    EXPECT_EQ(t["take_profit"].get<double>(), fill + 2.0 * r) << opened;
    EXPECT_EQ(t["stop_loss"].get<double>(), fill - r) << opened;
    const std::string why = t["exit_reason"];
    bracket_exits += why == "TakeProfit" || why == "StopLoss" ? 1 : 0;
  }
  // Guards against a run in which the brackets are recorded but hardly ever close a trade.
  EXPECT_GT(bracket_exits, trades.size() / 2);
}

// One request must not hold the server: a list past the cap is refused before any strategy runs, and a long one is a
// heavy job that shares the two slots, stops on cancel, on its time limit and when its client hangs up.
TEST_F(BacktestServer, PortfolioIsCappedAndRunsAsACancellableHeavyJob) {
  auto p = start_run({"--data", kData.string()});
  ASSERT_TRUE(port_);
  const json rule = {{"entry_long", "close > open"}};

  // Past the length of one command-line argument: curl reads it from a file.
  write_text(work_ / "over.json", copies(20000, rule));
  // The leading `@` makes curl send the contents of the file as the body.
  HttpResult over = curl(*port_, "/api/portfolio", post("@" + (work_ / "over.json").string()));
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(json::parse(over.body)["message"],
            "too many strategies: 20000 given, at most 1000 in one portfolio; split them into smaller portfolios");
  EXPECT_EQ(get("/api/dashboard-data").status, 404);  // no strategy ran
  EXPECT_EQ(get("/api/health").status, 200);

  // Two portfolios, held before their first strategy until each is stopped, take both heavy slots; a third
  // request of any heavy kind is turned away.
  gates_.close("portfolio");
  // The request blocks until its job ends, so it needs a thread of its own. The first job's id is
  // read before the second request is sent, so the cancel below is certain to hit the first.
  auto first = std::async(std::launch::async, [&] { return curl(*port_, "/api/portfolio", post(copies(1000, rule))); });
  const std::vector<std::string> first_ids = running_jobs("portfolio", 1);
  ASSERT_EQ(first_ids.size(), 1u);
  auto timed = std::async(std::launch::async, [&] {
    // Nobody cancels this one: held at the gate, it has to end by its own limit of 8 seconds.
    return curl(*port_, "/api/portfolio", post(copies(1000, rule, {{"max_seconds", 8}})));
  });
  const std::vector<std::string> ids = running_jobs("portfolio", 2);
  ASSERT_EQ(ids.size(), 2u);
  HttpResult busy = curl(*port_, "/api/portfolio", post(copies(2, rule)));
  EXPECT_EQ(busy.status, 429);
  EXPECT_THAT(json::parse(busy.body)["message"].get<std::string>(),
              ::testing::StartsWith("Engine is busy: 2 heavy job(s) already running: "));

  EXPECT_EQ(curl(*port_, "/api/jobs/" + first_ids[0] + "/cancel", post("{}")).status, 200);
  // Both ways of stopping must give the same message. The number of finished strategies is left
  // open, but the total has to be the 1000 that were sent.
  const std::regex stopped("Job (job_[^ ]+) cancelled after [0-9]+/1000 strategies");
  for (auto* answer : {&first, &timed}) {
    HttpResult r = answer->get();
    EXPECT_EQ(r.status, 400) << r.body.substr(0, 300);
    std::smatch m;
    const std::string message = json::parse(r.body)["message"];
    EXPECT_TRUE(std::regex_match(message, m, stopped)) << message;
  }

  // A client that gives up takes its job with it: it leaves once its job is at work, held at the gate.
  {
    std::vector<std::string> argv = {"/usr/bin/curl", "-s"};
    for (std::string& a : post(copies(1000, rule))) argv.push_back(std::move(a));
    argv.push_back("http://127.0.0.1:" + std::to_string(*port_) + "/api/portfolio");
    BackgroundProcess client(argv, work_.path() / "gives_up.log");
    ASSERT_TRUE(client.started());
    // The two stopped portfolios were held at this gate earlier, so this client's job is the
    // third. Stopping the client before that point could end it before any job existed.
    EXPECT_TRUE(gates_.wait_held("portfolio", 3));
    client.stop();
  }
  // The inner call returns at once with a count of 0, so the waiting is done by the outer loop.
  EXPECT_TRUE(wait_until([&] { return running_jobs("portfolio", 0).empty(); }, std::chrono::minutes(5),
                         std::chrono::milliseconds(100)));
  gates_.open("portfolio");
  // With the gate open again, a small portfolio succeeds, which shows that the stopped jobs gave
  // their slots back.
  HttpResult small = curl(*port_, "/api/portfolio", post(copies(2, rule)));
  EXPECT_EQ(small.status, 200) << small.body;
}

}  // namespace
}  // namespace zeph::testing
