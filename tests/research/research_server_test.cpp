// Strategy research as users meet it: `zeph run --api-only` on a loopback port with a scratch data folder, the
// S&P 500 example loaded over the API, every route spoken to with curl and the event stream read with `curl -N`.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/json_writer.h"
#include "research/monte_carlo.h"
#include "test_support.h"
#include "zeph_process.h"

namespace zeph::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Runs a real server process and compares its HTTP answers with values reached another way: a
// direct call to simulate_monte_carlo, closes parsed from the CSV, golden JSON files or exact
// refusal texts. start() must come before the first request, because it launches the process and
// fills port_, which the other helpers use. Requests go through curl with arguments built by post;
// ok hands back the answer's "data" and refused its "message", and both record a wrong status
// without ending the test. What a test needs in place beforehand, such as seeded reports or an
// open event tap, is set up ahead of the step that depends on it.
const std::string kData = (fs::path(ZEPH_SOURCE_DIR) / "examples/sp500_features.csv").string();
const std::string kPlain = (fs::path(ZEPH_SOURCE_DIR) / "examples/sp500.csv").string();
const fs::path kGolden = fs::path(ZEPH_SOURCE_DIR) / "tests/research/golden";

// Bodies beyond what one command-line argument may hold go through a file.
std::vector<std::string> post(const std::string& body, std::vector<std::string> more = {}) {
  std::string data = body;
  // Strictly more than 65,536 bytes goes to a file; a body of exactly that size still travels as
  // an argument.
  if (body.size() > 64 * 1024) {
    // Static so that the folder outlives this call: curl opens the file only after post has
    // returned its path.
    static TempDir files;
    static int seq = 0;
    const fs::path f = files / ("body" + std::to_string(seq++) + ".json");
    write_text(f, body);
    // A leading @ makes curl read the body from the named file, and --data-binary sends the bytes
    // unchanged.
    data = "@" + f.string();
  } else if (!body.empty() && body[0] == '@') {
    data = body;
  }
  std::vector<std::string> a = {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", data};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// Scans the raw stream text for "data: ", parses the rest of that line and keeps the objects whose
// "type" matches, in the order they arrived.
std::vector<json> events_of_type(const std::string& stream, const std::string& type) {
  std::vector<json> out;
  std::size_t pos = 0;
  while ((pos = stream.find("data: ", pos)) != std::string::npos) {
    const std::size_t end = stream.find('\n', pos);
    // Parsing without exceptions turns a cut or non-JSON line into a discarded value, which
    // is_object() then skips. The 6 is the length of "data: ". With no newline left, end is npos
    // and substr simply stops at the end of the text.
    const json e = json::parse(stream.substr(pos + 6, end - pos - 6), nullptr, false);
    if (e.is_object() && e.value("type", "") == type) out.push_back(e);
    // After a last line without a newline pos becomes npos, so the next find fails and the loop
    // ends.
    pos = end;
  }
  return out;
}

class ResearchServer : public ::testing::Test {
 protected:
  void start(EnvOverrides extra = {}) {
    extra.emplace("HOME", home_.path().string());
    extra.emplace("XDG_DATA_HOME", (home_.path() / "data").string());
    extra.emplace("MERVO_MNEMA", "off");
    // Port 0 lets the system pick a free port, so tests running side by side do not collide;
    // wait_for_port then learns which one it was.
    proc_ = std::make_unique<ZephProcess>(std::vector<std::string>{"run", "--port", "0", "--api-only"}, extra,
                                          work_.path());
    port_ = proc_->wait_for_port();
    ASSERT_TRUE(port_) << proc_->out() << proc_->err();
  }
  // Research runs under the sanitizers on a busy machine take minutes: curl's bound is only for a hung server.
  HttpResult call(const std::string& path, const std::string& body) { return curl(*port_, path, post(body)); }
  // Any status but 200 is recorded as a failure and gives a null value. The texts are cut to 200
  // and 400 characters because some bodies here run to hundreds of kilobytes.
  json ok(const std::string& path, const std::string& body, int max_seconds = 600) {
    HttpResult r = curl(*port_, path, post(body, {"--max-time", std::to_string(max_seconds)}));
    EXPECT_EQ(r.status, 200) << path << " " << body.substr(0, 200) << "\n" << r.body.substr(0, 400);
    return r.status == 200 ? json::parse(r.body)["data"] : json();
  }
  // The error envelope's message, after checking the status.
  std::string refused(const std::string& path, const std::string& body, int status) {
    HttpResult r = call(path, body);
    EXPECT_EQ(r.status, status) << path << " " << body.substr(0, 200) << "\n" << r.body.substr(0, 400);
    // Some refusals are plain text rather than the JSON envelope; the raw body is then returned,
    // so a failed comparison shows what was really sent.
    const json e = json::parse(r.body, nullptr, false);
    return e.is_object() ? e.value("message", std::string("<no message>")) : r.body;
  }
  // `extra` is pasted in before the closing brace, so it must begin with a comma, as in
  // `,"dynamic_tp_sl":false`. Dumping the path through json quotes and escapes it.
  void load(const std::string& path, const std::string& extra = "") {
    ok("/api/load-data", "{\"path\":" + json(path).dump() + extra + "}");
  }
  json reports_file() { return json::parse(slurp(home_.path() / "data" / "mervo" / "reports.json")); }

  // Members are destroyed in reverse order, so the process object goes before the two folders the
  // process works in.
  TempDir home_;
  TempDir work_;
  std::unique_ptr<ZephProcess> proc_;
  std::optional<std::uint16_t> port_;
};

const std::string kSmaCross = R"({"entry_long":"sma_20 > sma_50","exit_long":"sma_20 < sma_50"})";

TEST_F(ResearchServer, MonteCarloAnswersTheModelClampsAndRefuses) {
  start();
  const std::vector<double> pnls = {120.5, -80, 310, -45.25, 900, -1200, 15};
  const json r = ok("/api/monte-carlo", json{{"pnls", pnls}, {"seed", 42}, {"initial_capital", 5000}}.dump());
  // The request leaves out the iteration count, so 2000 here pins the route's default. Both sides
  // go through the same writer and are compared as text.
  auto model = simulate_monte_carlo(pnls, 5000, 2000, 42);
  ASSERT_TRUE(model);
  EXPECT_EQ(to_json(r), to_json(*model));

  // Pairs of iterations asked for and iterations used: below 100 is raised to 100, above 50000 is
  // cut to 50000, and 777 lies between and stays.
  for (auto [iters, used] :
       std::vector<std::pair<std::string, int>>{{"0", 100}, {"50", 100}, {"1000000", 50000}, {"777", 777}}) {
    EXPECT_EQ(ok("/api/monte-carlo", R"({"pnls":[1,-2,3],"seed":1,"iterations":)" + iters + "}")["iterations"], used);
  }
  // With a single trade each shuffle or resample is the same: 250 on the default 100000 is 0.25
  // percent, so both outer percentiles coincide and all 2000 runs fall into the first histogram
  // bin.
  const json one = ok("/api/monte-carlo", R"({"pnls":[250]})");
  EXPECT_EQ(one["initial_capital"], 100000.0);
  EXPECT_EQ(one["histogram"][0]["freq"], 2000);
  EXPECT_EQ(one["return_pct"]["p2_5"], 0.25);
  EXPECT_EQ(one["return_pct"]["p97_5"], 0.25);

  // The reader's refusals, before any handler work.
  for (const char* bad : {R"({"pnls":[1],"iterations":1.5})", R"({"pnls":[1],"iterations":-3})", R"({"pnls":[1,"2"]})",
                          R"([null,[1]])", R"({"pnls":[1],"seed":1,"seed":2})"}) {
    // 422 stands for JSON of the wrong shape: a fraction or negative count, a string among
    // numbers, an array for the object, a repeated key. The 400s below are for bodies that read
    // well but cannot be run.
    HttpResult res = call("/api/monte-carlo", bad);
    EXPECT_EQ(res.status, 422) << bad << " " << res.body;
    EXPECT_THAT(res.body, HasSubstr("Failed to deserialize the JSON body into the target type")) << bad;
  }
  EXPECT_EQ(refused("/api/monte-carlo", "{}", 400), "Provide strategy_json or pnls");
  // A null strategy_json counts as absent, and an unknown key alone does not turn the body into an
  // inline strategy.
  EXPECT_EQ(refused("/api/monte-carlo", R"({"strategy_json":null,"foo":1})", 400), "Provide strategy_json or pnls");
  EXPECT_EQ(refused("/api/monte-carlo", R"({"pnls":[]})", 400), "No trades to simulate");
  // Given pnls need no dataset, but a strategy's trades have to be produced from bars first, hence
  // 412 while nothing is loaded.
  EXPECT_EQ(refused("/api/monte-carlo", kSmaCross, 412), "No dataset loaded");
  // The strategy is checked even though pnls are present and no dataset is loaded: 3 is read as a
  // fraction, so it means 300%.
  EXPECT_THAT(refused("/api/monte-carlo", R"({"pnls":[1],"strategy_json":{"entry_long":"x","stop_loss_pct":3}})", 400),
              HasSubstr("stop_loss_pct=3 means 300%"));

  // A strategy's own trades once a dataset is loaded: inline and wrapped alike.
  load(kData);
  // The fixed seed makes the two runs comparable; they differ only in where the strategy stands in
  // the body.
  const json inline_run =
      ok("/api/monte-carlo", R"({"entry_long":"sma_20 > sma_50","exit_long":"sma_20 < sma_50","seed":5})");
  const json wrapped = ok("/api/monte-carlo", R"({"strategy_json":)" + kSmaCross + R"(,"seed":5})");
  EXPECT_EQ(inline_run, wrapped);
  EXPECT_GT(inline_run["trades"].get<int>(), 0);
  // No close is below zero, so the strategy runs without a trade and gets the same answer as an
  // empty pnls list.
  EXPECT_EQ(refused("/api/monte-carlo", R"({"entry_long":"close < 0"})", 400), "No trades to simulate");
  EXPECT_THAT(refused("/api/monte-carlo", R"({"entry_rules":[{"condition":"nope_col > 1"}],"exit_rules":[]})", 400),
              HasSubstr("strategy references unknown feature(s): nope_col"));
}

// Monte Carlo's inline document and the request's own settings are one text: of several faults the one named is
// the first that text gives, as validate-strategy names it for the same body, with a dataset loaded or without.
TEST_F(ResearchServer, MonteCarloNamesAnInlineDocumentsFirstFaultAsEveryPathDoes) {
  start();
  // The order of the keys is the point. The first and third bodies hold the same two faults,
  // take_profit_pct 7 and initial_capital -5, in opposite order, so the fault to be named differs
  // between them.
  const std::vector<std::string> bodies = {
      R"({"take_profit_pct": 7, "initial_capital": -5, "exit_long": "close < open", "entry_long": "close > open"})",
      R"({"exit_long": 5, "entry_long": "close > open", "initial_capital": -5})",
      R"({"initial_capital": -5, "take_profit_pct": 7, "exit_long": "close < open", "entry_long": "close > open"})",
      R"({"initial_capital": -5, "exit_long": "close < open", "entry_long": "close > open"})",
  };
  // The pass without data has to come first, since nothing here unloads a dataset again.
  for (bool loaded : {false, true}) {
    if (loaded) load(kData);
    for (const std::string& body : bodies) {
      // validate-strategy reports a faulty document inside a 200 answer, which is why ok() is
      // used. Taking the text from there ties the two routes together without fixing the wording
      // here.
      const std::string expected = ok("/api/validate-strategy", body).value("message", "");
      // Guards the comparison below: a body that validated would give an empty message and leave
      // nothing to compare.
      ASSERT_FALSE(expected.empty()) << body;
      EXPECT_EQ(refused("/api/monte-carlo", body, 400), expected) << body << " loaded: " << loaded;
    }
  }
}

TEST_F(ResearchServer, HeavyJobsAreLimitedCancelledByRouteAndByTimeBudget) {
  // The simulations are held before their first iteration until their cancel or time limit ends them, so they are
  // still running when the test needs them to be, however fast the build.
  TestGates gates;
  gates.close("job_monte_carlo");
  start({gates.env()});
  std::vector<double> many(120'000);
  // Values cycle from -3 to 3. The 3.0 makes this a floating subtraction; with an integer 3 the
  // unsigned i % 7 would wrap around for remainders below 3.
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = (i % 7) - 3.0;
  const std::string big = json{{"pnls", many}, {"iterations", 50000}, {"seed", 1}}.dump();
  // Each call blocks until its job ends, so both run on threads of their own while this one
  // inspects and cancels the jobs.
  auto first = std::async(std::launch::async, [&] { return call("/api/monte-carlo", big); });
  auto second = std::async(std::launch::async, [&] { return call("/api/monte-carlo", big); });

  // Both jobs must have reached the gate before the list is read; otherwise one might not be
  // running yet and the third request would find a free place.
  ASSERT_TRUE(gates.wait_held("job_monte_carlo", 2));
  std::vector<std::string> ids;
  const json jobs = json::parse(curl(*port_, "/api/jobs").body)["data"]["jobs"];
  for (const json& j : jobs)
    if (j.value("status", "") == "running") ids.push_back(j["id"]);
  ASSERT_EQ(ids.size(), 2u) << jobs.dump();
  // The registry's own refusal text, passed through unchanged.
  EXPECT_THAT(refused("/api/monte-carlo", R"({"pnls":[1,2]})", 429),
              MatchesRegex("Engine is busy: 2 heavy job\\(s\\) already running: .*monte_carlo.*monte_carlo.*"));
  // The cancel route itself answers 200; the cancelled work shows up as a 400 on the request that
  // was waiting for it.
  for (const std::string& id : ids) EXPECT_EQ(curl(*port_, "/api/jobs/" + id + "/cancel", post("{}")).status, 200);
  std::vector<std::string> messages;
  for (auto* f : {&first, &second}) {
    HttpResult r = f->get();
    EXPECT_EQ(r.status, 400) << r.body;
    messages.push_back(json::parse(r.body)["message"]);
  }
  for (const std::string& m : messages)
    EXPECT_THAT(m, MatchesRegex("Job job_[0-9]+_[0-9]+ cancelled after [0-9]+/50000 iterations"));
  // The two requests race for admission, so either id may belong to the first one.
  EXPECT_TRUE(messages[0].find(ids[0]) != std::string::npos || messages[0].find(ids[1]) != std::string::npos);

  json timed = json::parse(big);
  timed["max_seconds"] = 0;  // counts as one second
  // Being admitted at all shows that the cancelled jobs gave back their places; with two still
  // running the answer would be 429.
  EXPECT_THAT(refused("/api/monte-carlo", timed.dump(), 400),
              MatchesRegex("Job job_[0-9]+_[0-9]+ cancelled after [0-9]+/50000 iterations"));
  const json after = json::parse(curl(*port_, "/api/jobs").body)["data"]["jobs"];
  for (const json& j : after) EXPECT_NE(j.value("status", ""), "running");
}

TEST_F(ResearchServer, WalkForwardOnBuyAndHoldMatchesTheClosesAndAnnounces) {
  start();
  EXPECT_EQ(refused("/api/walk-forward", "{}", 412), "No dataset loaded");
  load(kData, R"(,"dynamic_tp_sl":false)");
  // Opened before the first request that succeeds, so that the announcement of that run is in the
  // captured stream.
  EventTap events(*port_);

  // "close > 0" holds on each bar, so the position is entered and no rule ends it; a window's
  // return is then just its last close over its first.
  const json wf = ok("/api/walk-forward", R"({"entry_long":"close > 0","train_size":1000,"test_size":500})");
  const json bars = json::parse(curl(*port_, "/api/dataset-info").body)["data"];
  ASSERT_EQ(wf["windows"].get<std::size_t>(), wf["results"].size());
  // No step_size was sent: it follows test_size, so consecutive test windows do not overlap.
  EXPECT_EQ(wf["step_size"], 500);
  EXPECT_EQ(wf["wfe_definition"], "annualized_oos / annualized_is (length-aware)");

  // The closes themselves, read straight from the file.
  std::vector<double> closes;
  std::vector<std::int64_t> stamps;
  {
    std::ifstream in(kData);
    std::string line;
    // Drops the header line, which stod and stoll could not read.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::vector<std::string> cells;
      std::stringstream ss(line);
      std::string c;
      while (std::getline(ss, c, ',')) cells.push_back(c);
      stamps.push_back(std::stoll(cells[0]));
      // Columns count from zero: timestamp, open, high, low, close, so index 4 is the close.
      closes.push_back(std::stod(cells[4]));
    }
  }
  // Rounds to two decimals as the answer does: 3.14159 becomes 314.159, then 314, then 3.14.
  auto r2 = [](double v) { return std::round(v * 100) / 100; };
  for (const json& w : wf["results"]) {
    // Ranges are half-open: a test range of 1000 to 1500 covers bars 1000 to 1499, which is why
    // the last close is read at b - 1.
    const std::size_t a = w["test"][0], b = w["test"][1];
    const double ret = (closes[b - 1] / closes[a] - 1) * 100;
    // The peak starts at zero but takes the first close before it is divided by. Closes of 100,
    // 120 and 90 give a peak of 120 and a drawdown of 30 / 120, or 25 percent.
    double peak = 0, mdd = 0;
    for (std::size_t i = a; i < b; ++i) {
      peak = std::max(peak, closes[i]);
      mdd = std::max(mdd, (peak - closes[i]) / peak * 100);
    }
    // Both sides are rounded to 0.01, so a last-bit difference near a half can move one of them by
    // a whole step; 0.011 admits that one step and no more.
    EXPECT_NEAR(w["oos_return"].get<double>(), r2(ret), 0.011) << w.dump();
    EXPECT_NEAR(w["oos_max_drawdown"].get<double>(), r2(mdd), 0.011) << w.dump();
    EXPECT_EQ(w["test_timestamps"], json::array({stamps[a], stamps[b - 1]}));
    const std::size_t ta = w["train"][0], tb = w["train"][1];
    EXPECT_NEAR(w["is_return"].get<double>(), r2((closes[tb - 1] / closes[ta] - 1) * 100), 0.011);
  }

  const json anchored =
      ok("/api/walk-forward", R"({"entry_long":"close > 0","train_size":1000,"test_size":500,"anchored":true})");
  // Anchored training starts at bar 0 and grows by the step: 0 to 1000, 0 to 1500, then 0 to 2000
  // for the third window.
  EXPECT_EQ(anchored["results"][2]["train"], json::array({0, 2000}));
  // A strategy that never trades earns nothing in either part, so the ratio would divide by zero;
  // it has to come back as 0.0.
  const json never = ok("/api/walk-forward", R"({"strategy_json":{"entry_long":"close < 0"}})");
  EXPECT_EQ(never["wfe"], 0.0);
  EXPECT_EQ(never["wfe_raw"], 0.0);
  EXPECT_EQ(never["oos_positive_windows"], 0);

  // Sent here so that the captured stream also holds one MONTE_CARLO event to compare with its
  // answer.
  const json mc = ok("/api/monte-carlo", R"({"pnls":[5,-3,2],"seed":3})");
  EXPECT_EQ(call("/api/walk-forward", R"({"entry_long":"close > 0","anchored":"yes"})").status, 422);
  EXPECT_EQ(call("/api/walk-forward", R"({"entry_long":"close > 0","train_size":2.5})").status, 422);
  // A strategy sent as a string that itself holds JSON is refused, not parsed a second time.
  EXPECT_EQ(refused("/api/walk-forward", R"({"strategy_json":"{\"entry_long\":\"close > 0\"}"})", 400),
            "`strategy_json` must be a JSON object (the strategy document), got string "
            "\"{\\\"entry_long\\\":\\\"close > 0\\\"}\"");
  // train_size is a setting of the request and not part of a strategy, so this body counts as
  // having none.
  EXPECT_EQ(refused("/api/walk-forward", R"({"train_size":100})", 400),
            "Missing strategy: pass it as `strategy_json` or inline at the top level");
  EXPECT_EQ(refused("/api/walk-forward", R"({"entry_long":"close > 0","train_size":5000,"test_size":500})", 400),
            fmt::format("No walk-forward windows: train 5000 + test 500 exceed {} bars", closes.size()));

  // Reads up to a marker sent now, so the stream holds what the earlier requests announced and the
  // test need not guess how long to wait.
  const std::string stream = events.until(mark_events(*port_, "research_sent"));
  // Hourly bars, enough of them that the smallest windows with step 1 plan more than 10000.
  std::string csv = "timestamp,open,high,low,close,volume\n";
  for (int i = 0; i < 10100; ++i) csv += fmt::format("{},{},120,90,{},1\n", 3600 * i, 100 + i % 7, 100 + i % 5);
  write_text(work_ / "hourly.csv", csv);
  load((work_ / "hourly.csv").string());
  // A step of 0 counts as 1. Each window needs 20 + 10 bars, so 10100 bars allow 10100 - 30 + 1 =
  // 10071 starting points, just over the maximum.
  EXPECT_EQ(
      refused("/api/walk-forward", R"({"entry_long":"close > 0","train_size":20,"test_size":10,"step_size":0})", 400),
      "walk-forward plans 10071 windows; maximum is 10000: raise step_size");
  const auto wfs = events_of_type(stream, "WALK_FORWARD");
  // Three walk-forwards succeeded (plain, anchored, never trading); the refused ones announce
  // nothing.
  ASSERT_EQ(wfs.size(), 3u) << stream.substr(0, 500);
  json first = wfs[0];
  // The event is the answer plus its type, so the two must be equal once the type is taken out.
  first.erase("type");
  EXPECT_EQ(first, wf);
  const auto mcs = events_of_type(stream, "MONTE_CARLO");
  ASSERT_EQ(mcs.size(), 1u);
  json mc_event = mcs[0];
  mc_event.erase("type");
  EXPECT_EQ(mc_event, mc);
  (void)bars;
}

TEST_F(ResearchServer, SweepRanksArchivesAndRefuses) {
  // 300 unpinned reports and one pinned one already stored.
  json stored = json::array();
  for (int i = 0; i < 301; ++i)
    stored.push_back({{"id", "rpt_old_" + std::to_string(i)},
                      {"name", "old"},
                      {"created_at", 1},
                      {"pinned", i == 300},
                      {"strategy_config", nullptr}});
  fs::create_directories(home_.path() / "data" / "mervo");
  write_text(home_.path() / "data" / "mervo" / "reports.json", stored.dump());
  start();
  EXPECT_EQ(refused("/api/strategy-sweep", R"({"strategy_templates":[{"entry_long":"close > 0"}]})", 412),
            "No dataset loaded");
  // A missing strategy_templates is a fault of shape and gives 422; an empty list is well formed
  // and gives 400.
  EXPECT_EQ(call("/api/strategy-sweep", R"({"parameter_grid":{}})").status, 422);
  EXPECT_EQ(refused("/api/strategy-sweep", R"({"strategy_templates":[]})", 400), "strategy_templates is required");
  // This is refused for the empty list of "b": the single row named in the text is far below the
  // maximum.
  EXPECT_EQ(refused("/api/strategy-sweep", R"({"strategy_templates":[1],"parameter_grid":{"a":[1,2,3],"b":[]}})", 400),
            "sweep expands to 1 rows; maximum is 1000 and grid values cannot be empty");
  json ten = json::array();
  for (int i = 0; i < 10; ++i) ten.push_back(i);
  json six = json::array({1, 2, 3, 4, 5, 6});
  const json grid = {{"a", ten}, {"b", ten}};
  // 6 templates x 10 x 10 grid values x 2 datasets = 1200 rows. The size is checked ahead of the
  // templates, which are plain numbers here.
  EXPECT_EQ(
      refused("/api/strategy-sweep",
              json{{"strategy_templates", six}, {"parameter_grid", grid}, {"dataset_paths", {kData, kPlain}}}.dump(),
              400),
      "sweep expands to 1200 rows; maximum is 1000 and grid values cannot be empty");
  json wide = json::array();
  for (int i = 0; i < 65536; ++i) wide.push_back(i);
  // 65536 to the fourth power is 2^64, which would wrap to 0 in 64 bits and slip under the
  // maximum. The count has to stop at the largest 64-bit value instead.
  EXPECT_EQ(refused("/api/strategy-sweep",
                    json{{"strategy_templates", {1}},
                         {"parameter_grid", {{"a", wide}, {"b", wide}, {"c", wide}, {"d", wide}}}}
                        .dump(),
                    400),
            "sweep expands to 18446744073709551615 rows; maximum is 1000 and grid values cannot be empty");

  load(kData);
  // Two templates x 2 values of fast x 3 of sl = 12 rows. "{fast}" is replaced inside the text,
  // while "$sl" stands for the whole value and becomes a number. The first template loses its two
  // rows with sl 5, leaving 4 valid; the second never resolves {missing}, which makes 6
  // unresolved.
  const json body = {{"strategy_templates",
                      {{{"entry_long", "sma_20 > {fast}"}, {"exit_long", "sma_20 < sma_50"}, {"stop_loss_pct", "$sl"}},
                       {{"entry_long", "close > {missing}"}}}},
                     {"parameter_grid", {{"fast", {"sma_50", "close"}}, {"sl", {0.02, 0.05, 5}}}},
                     {"top_n", 0},
                     {"robustness_top_n", 3},
                     {"seed", 9}};
  const json s = ok("/api/strategy-sweep", body.dump());
  EXPECT_EQ(s["iterations"], 12);
  EXPECT_EQ(s["rows"].size(), 12u);
  EXPECT_EQ(s["skipped_unresolved"], 6);
  EXPECT_EQ(s["valid_with_trades"], 4);
  // A top_n of 0 still gives one top row, and robustness_top_n is cut from 3 to the single row
  // there is.
  ASSERT_EQ(s["top_rows"].size(), 1u);
  EXPECT_EQ(s["robustness_top_n"], 1);
  const json& best = s["top_rows"][0];
  EXPECT_EQ(best["walk_forward"]["windows"], 3);
  // The sweep's robustness pass runs 500 simulations, not the 2000 that the Monte Carlo route uses
  // by default.
  EXPECT_EQ(best["monte_carlo"]["iterations"], 500);
  EXPECT_EQ(best["dataset_path"], kData);
  EXPECT_TRUE(best["trades"].is_number_integer());
  // Ranking: the four valid rows with trades by Sharpe, then the invalid ones in plan order.
  for (std::size_t i = 0; i + 1 < 4; ++i)
    EXPECT_GE(s["rows"][i]["sharpe"].get<double>(), s["rows"][i + 1]["sharpe"].get<double>());
  for (std::size_t i = 4; i < 12; ++i) EXPECT_FALSE(s["rows"][i]["valid"].get<bool>());
  // The first template's two rows with sl 5 take places 4 and 5, and the second template's six
  // rows places 6 to 11.
  EXPECT_THAT(s["rows"][4]["error"].get<std::string>(), HasSubstr("stop_loss_pct=5 means 500%"));
  EXPECT_THAT(s["rows"][11]["error"].get<std::string>(), HasSubstr("unresolved placeholders"));
  // The robustness results are attached to top_rows only; the same row in the full list goes
  // without them.
  EXPECT_FALSE(s["rows"][0].contains("walk_forward"));

  // The summary goes first, and the store keeps every pinned report and 200 unpinned ones.
  const json reps = reports_file();
  ASSERT_GE(reps.size(), 2u);
  std::size_t unpinned = 0, pinned = 0;
  for (const json& r : reps) (r.value("pinned", false) ? pinned : unpinned) += 1;
  // The 300 seeded reports, the summary and the best row's report make 302 unpinned ones, so 102
  // had to go.
  EXPECT_EQ(unpinned, 200u);
  EXPECT_EQ(pinned, 1u);
  EXPECT_EQ(reps[0]["kind"], "sweep_summary");
  EXPECT_EQ(reps[0]["id"], s["artifact"]["summary_report_id"]);
  EXPECT_EQ(reps[0]["strategy_config"]["best_report_id"], s["artifact"]["best_report_id"]);
  EXPECT_EQ(reps[1]["id"], s["artifact"]["best_report_id"]);
  EXPECT_EQ(reps[1]["strategy_config"], best["strategy_json"]);
  // Both reports carry the best row's drawdown as the row gives it, in percent points.
  EXPECT_GT(best["max_drawdown_pct"].get<double>(), 1.0);
  EXPECT_EQ(reps[0]["max_dd"], best["max_drawdown_pct"]);
  EXPECT_EQ(reps[1]["max_dd"], best["max_drawdown_pct"]);
  EXPECT_EQ(s["report_ids"], s["artifact"]["saved_report_ids"]);
  EXPECT_THAT(
      reps[0]["name"].get<std::string>(),
      MatchesRegex("Sweep summary · 12 combos · top 1 · best ret -?[0-9]+\\.[0-9]{2}% / sharpe -?[0-9]+\\.[0-9]{3}"));

  const json quiet =
      ok("/api/strategy-sweep", R"({"strategy_templates":[{"entry_long":"close > 0"}],"save_reports":false})");
  // With saving off the ids are present but null, and the list of saved ids is empty.
  EXPECT_EQ(quiet["artifact"]["best_report_id"], nullptr);
  EXPECT_EQ(quiet["artifact"]["summary_report_id"], nullptr);
  EXPECT_EQ(quiet["report_ids"], json::array());
  EXPECT_EQ(reports_file().size(), reps.size());

  // A rerun refreshes the best row's report in place and names that id; rules whose advice the command line prints
  // (an unknown key, a name no column has) leave the server's console without a warning line.
  const json advised = {
      {"strategy_templates", {{{"entry_long", "close > open"}, {"exit_long", "no_such_column > 0"}, {"foo", 1}}}}};
  const json once = ok("/api/strategy-sweep", advised.dump());
  const json twice = ok("/api/strategy-sweep", advised.dump());
  ASSERT_TRUE(once["artifact"]["best_report_id"].is_string()) << once.dump().substr(0, 1500);
  EXPECT_EQ(twice["artifact"]["best_report_id"], once["artifact"]["best_report_id"]);
  std::size_t with_id = 0;
  // The comparison adds 1 for a match; a total of one shows that the second run replaced the
  // report rather than adding another.
  for (const json& r : reports_file()) with_id += r["id"] == once["artifact"]["best_report_id"];
  EXPECT_EQ(with_id, 1u);
  EXPECT_THAT(proc_->err(), ::testing::Not(HasSubstr("zeph: warning")));

  // 1000 rows over two datasets run and rank: two short files (400 bars), so the run stays quick under sanitizers.
  std::string head;
  {
    std::ifstream in(kData);
    std::string line;
    // 401 lines are the header and 400 bars.
    for (int i = 0; i < 401 && std::getline(in, line); ++i) head += line + "\n";
  }
  const std::string first = (work_.path() / "first.csv").string();
  const std::string copy = (work_.path() / "copy.csv").string();
  write_text(first, head);
  // The same bars under two paths, so that rows on the two datasets differ only in dataset_path.
  write_text(copy, head);
  // 5 templates x 10 x 10 x 2 datasets = 1000, exactly the maximum, which must still be accepted.
  // With a = 3, b = 7 and i = 2 the rules become "close > 370" and "close < 732".
  json five = json::array();
  for (int i = 0; i < 5; ++i)
    five.push_back({{"entry_long", "close > {a}{b}0"}, {"exit_long", "close < {b}{a}" + std::to_string(i)}});
  const json thousand = ok("/api/strategy-sweep",
                           json{{"strategy_templates", five},
                                {"parameter_grid", grid},
                                {"dataset_paths", {first, copy}},
                                {"save_reports", false}}
                               .dump(),
                           120);
  EXPECT_EQ(thousand["rows"].size(), 1000u);
  EXPECT_EQ(thousand["iterations"], 1000);
  // No top_n was sent, so the default of 10 applies.
  EXPECT_EQ(thousand["top_rows"].size(), 10u);
  std::size_t on_copy = 0;
  for (const json& r : thousand["rows"]) on_copy += r["dataset_path"] == copy;
  EXPECT_EQ(on_copy, 500u);
}

TEST_F(ResearchServer, SchemaTemplatesValidationAndKey) {
  start();
  auto golden = [](const std::string& name) { return json::parse(slurp(kGolden / name)); };
  // The query holds a broken percent escape and empty pairs; a route that takes no parameters must
  // answer all the same.
  const HttpResult schema = curl(*port_, "/api/strategy-schema?%zz=&&");
  ASSERT_EQ(schema.status, 200);
  EXPECT_EQ(json::parse(schema.body)["data"], golden("strategy_schema.json"));
  // The parsed comparison above cannot tell 1 from 1.0 or see the order of keys, so these checks
  // look at the text itself.
  EXPECT_THAT(schema.body, HasSubstr(R"("enum":[1,-1])"));
  EXPECT_THAT(schema.body, HasSubstr("engine executes \xE2\x80\x94 build it"));
  EXPECT_THAT(
      schema.body,
      HasSubstr(
          R"({"description":"Stop loss as a DECIMAL FRACTION of entry price: 0.02 = 2%. Values >= 1 are rejected as likely unit mistakes. Optional.","exclusiveMaximum":1,"exclusiveMinimum":0,"type":"number"})"));

  // Rules is the default. template_type is not the parameter's name and is ignored, and %61 is an
  // escaped "a", so gr%61ph has to be decoded to graph.
  for (auto [query, file] :
       std::vector<std::pair<std::string, std::string>>{{"", "strategy_template_rules.json"},
                                                        {"?type=rules", "strategy_template_rules.json"},
                                                        {"?template_type=graph", "strategy_template_rules.json"},
                                                        {"?type=graph", "strategy_template_graph.json"},
                                                        {"?type=gr%61ph", "strategy_template_graph.json"}}) {
    const HttpResult t = curl(*port_, "/api/strategy-template" + query);
    ASSERT_EQ(t.status, 200) << query;
    EXPECT_EQ(json::parse(t.body)["data"], golden(file)) << query;
  }
  const HttpResult rules = curl(*port_, "/api/strategy-template");
  EXPECT_THAT(rules.body, HasSubstr(R"("max_hold_bars":168,"position_size":1.0,"stop_loss_pct":0.02)"));
  const HttpResult dup = curl(*port_, "/api/strategy-template?type=graph&type=rules");
  EXPECT_EQ(dup.status, 400);
  // This refusal is plain text, so the whole body is compared instead of a message field.
  EXPECT_EQ(dup.body, "Failed to deserialize query string: duplicate field `type`");

  // The rules template validates; against the loaded dataset its RSI_14 is an unknown column.
  const std::string tmpl = json::parse(rules.body)["data"].dump();
  EXPECT_EQ(ok("/api/validate-strategy", tmpl)["status"], "valid");
  load(kData);
  const json v = ok("/api/validate-strategy", tmpl);
  // The answer is still a 200: an unknown column is reported in the data, not through the status.
  EXPECT_EQ(v["type"], "unknown_feature");
  EXPECT_EQ(v["unknown_features"], json::array({"RSI_14"}));
  // Refused as the run refuses it: no object is read field by field, whether or not its values would read.
  for (const char* body : {"[1]", R"(["close > 0"])", R"("close > 0")"})
    EXPECT_THAT(ok("/api/validate-strategy", body)["message"].get<std::string>(),
                ::testing::StartsWith("strategy must be a JSON object"))
        << body;
  // Text that is not JSON at all gives 400, unlike the readable but wrong values above, which are
  // answered with a message.
  EXPECT_EQ(call("/api/validate-strategy", "{").status, 400);
}

TEST_F(ResearchServer, ApiKeyGuardsTheFourPostRoutes) {
  start({{"MERVO_API_KEY", "k3y"}});
  for (const char* path : {"/api/monte-carlo", "/api/walk-forward", "/api/strategy-sweep", "/api/validate-strategy"}) {
    // The same body goes to all four routes, whether or not it suits them: the key has to be
    // checked before the body is looked at.
    EXPECT_EQ(refused(path, R"({"pnls":[1]})", 401), "Missing or invalid API key.") << path;
  }
  EXPECT_EQ(curl(*port_, "/api/monte-carlo", post(R"({"pnls":[1]})", {"-H", "x-api-key: k3y"})).status, 200);
  // Reading the schema needs no key even when one is set.
  EXPECT_EQ(curl(*port_, "/api/strategy-schema").status, 200);
}

}  // namespace
}  // namespace zeph::testing
