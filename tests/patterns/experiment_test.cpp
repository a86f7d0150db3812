// The pattern experiment's judgement over hand-made metric rows, its documents and request checks, and its archive
// in-process on the S&P 500 example: one report in, the cap applied, and a failed write that loses nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "base/json_reader.h"
#include "data/bar_files.h"
#include "data_api/data_api.h"
#include "patterns/experiment.h"
#include "reports/reports_store.h"
#include "server/state.h"
#include "test_support.h"

namespace zeph::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Anchored at the source tree macro, so the file is found whatever directory the test binary is
// started from.
const std::string kPlain = (fs::path(ZEPH_SOURCE_DIR) / "examples/sp500.csv").string();

// The trade count is taken as raw JSON rather than an integer, so a case can pass 10.0 or -3 and
// see how read_pattern_run handles it.
json row(json trades, double ret, double sharpe, double dd) {
  return {{"trades", trades}, {"return_pct", ret}, {"sharpe", sharpe}, {"max_drawdown_pct", dd}};
}

// Each case starts from evidence that passes every gate and changes one aspect of it, so a
// different verdict can be put down to that change alone.
TEST(PatternExperiment, VerdictTableOverHandMadeRows) {
  // 60.0 positive out-of-sample sits exactly on the limit: it passes here, while the case with
  // 59.99 is rejected.
  const json good_wf = {{"avg_oos_return", 1.0}, {"median_oos_return", 0.5}, {"oos_positive_pct", 60.0}, {"wfe", 0.4}};
  const json good_mc = {{"risk_of_ruin_pct", 5.0}, {"prob_of_loss_pct", 49.9}, {"return_p05", -9.99}};
  // Takes the base by value and returns the altered copy, so good_wf and good_mc stay intact for
  // later cases.
  auto with = [](json base, const char* key, json v) {
    base[key] = std::move(v);
    return base;
  };
  // Fills everything but the probe run with passing values: a baseline of 2.0 % and Sharpe 0.5,
  // 150 bars where 20 are wanted, a commission, and both robustness results.
  auto evidence = [&](json probe) {
    PatternEvidence e;
    e.probe = read_pattern_run(probe);
    e.baseline = read_pattern_run({{"return_pct", 2.0}, {"sharpe", 0.5}});
    e.post_availability_bars = 150;
    e.minimum_required_bars = 20;
    set_commission(e.costs, 0.001);
    e.run_robustness = true;
    e.walk_forward = good_wf;
    e.monte_carlo = good_mc;
    return e;
  };
  // Trades and drawdown are both on their limits. 10 trades pass where 9 do not, and a drawdown of
  // 40.0 passes where 40.0001 is rejected.
  const json passing = row(10, 5.0, 1.0, 40.0);
  struct Case {
    const char* what;
    PatternEvidence e;
    const char* verdict;
  };
  std::vector<Case> cases;
  cases.push_back({"all gates pass", evidence(passing), "promoted"});
  {
    auto e = evidence(passing);
    e.minimum_required_bars = 200;
    cases.push_back({"150 bars below the wanted 200", e, "needs_more_data"});
  }
  // A 50 % return and a Sharpe of 3 do not make up for too few trades.
  cases.push_back({"9 trades", evidence(row(9, 50.0, 3.0, 1.0)), "needs_more_data"});
  // The JSON library stores 10.0 as a floating-point number, not an integer. The reader does not
  // convert it, so the count becomes 0 and falls below 10.
  cases.push_back({"fractional trade count reads 0", evidence(row(10.0, 5.0, 1.0, 1.0)), "needs_more_data"});
  // A plain cast of -3 to an unsigned count would wrap to a huge number and pass the trade gate,
  // hence the reading as 0.
  cases.push_back({"negative trade count reads 0", evidence(row(-3, 5.0, 1.0, 1.0)), "needs_more_data"});
  cases.push_back({"drawdown just over 40", evidence(row(10, 5.0, 1.0, 40.0001)), "rejected"});
  {
    auto e = evidence(row(10, 2.0, 0.5, 10.0));  // equal to the baseline on both: does not beat it
    cases.push_back({"ties the baseline", e, "rejected"});
  }
  {
    auto e = evidence(passing);
    set_commission(e.costs, 0.0);
    cases.push_back({"frictionless", e, "needs_costs"});
    // The commission is still zero from the step above. The previous case holds its own copy of
    // the evidence, so this change does not reach it.
    e.costs.slippage = 0.0005;
    cases.push_back({"slippage alone counts as costs", e, "promoted"});
  }
  {
    auto e = evidence(passing);
    e.run_robustness = false;
    e.walk_forward = nullptr;
    e.monte_carlo = nullptr;
    cases.push_back({"robustness switched off", e, "needs_robustness"});
  }
  {
    auto e = evidence(passing);
    // Monte Carlo still passes here. One absent result is enough for needs_robustness, which
    // differs from a result that is present and fails.
    e.walk_forward = nullptr;
    e.robustness_errors = {"walk_forward HTTP 429: busy"};
    cases.push_back({"walk-forward refused", e, "needs_robustness"});
  }
  {
    auto e = evidence(passing);
    e.walk_forward = with(good_wf, "oos_positive_pct", 59.99);
    cases.push_back({"walk-forward below 60 %", e, "rejected"});
  }
  // The first two values are exactly on their limits and fail, so those limits are exclusive: 49.9
  // and -9.99 pass. Ruin is inclusive: 5.0 passes and 5.01 fails.
  for (auto [key, value] : {std::pair{"prob_of_loss_pct", 50.0}, {"return_p05", -10.0}, {"risk_of_ruin_pct", 5.01}}) {
    auto e = evidence(passing);
    e.monte_carlo = with(good_mc, key, value);
    cases.push_back({key, e, "rejected"});
  }
  {
    auto e = evidence(passing);
    // Text in place of a number must count as a failed gate. It must not throw, nor be taken for a
    // missing result, which would give needs_robustness.
    e.monte_carlo = with(good_mc, "return_p05", "high");
    cases.push_back({"a gate that is no number fails", e, "rejected"});
  }
  for (const auto& c : cases) EXPECT_EQ(judge_pattern_experiment(c.e).verdict, c.verdict) << c.what;

  // Looks at the single gates behind a rejection: the robustness evidence is complete although one
  // of its two parts fails.
  auto failed_wf = evidence(passing);
  failed_wf.walk_forward = with(good_wf, "oos_positive_pct", 59.99);
  const PatternGates g = judge_pattern_experiment(failed_wf);
  EXPECT_TRUE(g.robustness_complete);
  EXPECT_FALSE(g.walk_forward_pass);
  EXPECT_TRUE(g.monte_carlo_pass);
  // Fixes wording, order and number format of the reasons. Figures have three decimals, and the
  // two returns carry an explicit plus sign while Sharpe and drawdown do not.
  EXPECT_EQ(pattern_experiment_reasons(g, 150),
            (std::vector<std::string>{"post-availability bars: 150", "fixed-threshold trades: 10", "return: +5.000%",
                                      "sharpe: 1.000", "max drawdown: 40.000%", "directional baseline return: +2.000%",
                                      "beats baseline on return or Sharpe: true", "walk-forward pass: false",
                                      "Monte Carlo pass: true"}));
  // Absent figures read as values that cannot pass: 0 trades is below 10, and a drawdown of 100 is
  // above 40.
  const PatternRunFigures missing = read_pattern_run(json::object());
  EXPECT_EQ(missing.trades, 0u);
  EXPECT_EQ(missing.max_drawdown_pct, 100.0);
  EXPECT_EQ(read_pattern_run({{"win_rate_pct", 55.5}, {"trades", 3}}).win_rate_pct, 55.5);
  // Index 2 is the return line in the order fixed above; a loss shows its own minus sign instead
  // of the plus.
  EXPECT_EQ(pattern_experiment_reasons(judge_pattern_experiment(evidence(row(12, -0.5, -0.25, 3.0))), 150)[2],
            "return: -0.500%");
}

TEST(PatternExperiment, StrategyDocumentsFreezeTheThresholdAndHoldTheBaselineOverTheSlice) {
  // Comparing the serialised text fixes key order and number form too. The threshold is written
  // into the condition with eight decimals, and the unset stop loss becomes an explicit null.
  EXPECT_EQ(to_json(pattern_experiment_strategy("f1", 1, 12, std::nullopt, 0.05, 0.9, 1.0)),
            R"({"entry_rules":[{"condition":"f1 >= 0.90000000","direction":1,"signal":"pattern_long"}],)"
            R"("exit_rules":[],"max_hold_bars":12,"position_size":1.0,"stop_loss_pct":null,"take_profit_pct":0.05})");
  // A short changes the direction and the signal name, but the condition still fires at or above
  // the threshold, since similarity is measured the same way for both sides.
  EXPECT_EQ(pattern_experiment_strategy("f1", -1, 3, 0.02, std::nullopt, -0.25, 0.5)["entry_rules"][0],
            json({{"condition", "f1 >= -0.25000000"}, {"direction", -1}, {"signal", "pattern_short"}}));
  // A slice of 300 gives a holding limit of 301, one more than the slice, so the limit cannot
  // close the position inside it.
  EXPECT_EQ(to_json(pattern_directional_baseline_strategy(-1, 300, 0.5)),
            R"({"entry_rules":[{"condition":"close > 0","direction":-1,"signal":"directional_short_baseline"}],)"
            R"("exit_rules":[],"max_hold_bars":301,"position_size":0.5})");
  // Adding one to the largest 64-bit value would wrap to 0, so the limit must stay at the maximum.
  EXPECT_EQ(pattern_directional_baseline_strategy(1, UINT64_MAX, 1.0)["max_hold_bars"].get<std::uint64_t>(),
            UINT64_MAX);
}

TEST(PatternExperiment, RequestChecksRefuseBeforeAnythingChanges) {
  // No dataset is loaded into this state, so a 412 answer shows that a request got through all the
  // checks.
  const auto state = AppStateCli::new_scratch(std::nullopt);
  // The body itself must parse, so the status and message returned here come from the handler and
  // not from the JSON reader.
  auto answer = [&](const std::string& body) {
    auto req = read_json<PatternExperimentRequest>(body);
    EXPECT_TRUE(req) << body << " " << req.error().text();
    const HttpResponse r = pattern_experiment_handler_cli(*state, *req);
    return std::pair{r.status, json::parse(r.body)["message"].get<std::string>()};
  };
  // Left open after the direction key; each case appends the direction value, further fields and
  // the closing brace.
  const std::string base = R"({"available_from_timestamp":0,"direction":)";
  // Values sit on or just past the limits. Commission 0.1 is refused but slippage 0.0999 passes,
  // so that upper limit is exclusive; -0.0 equals zero and fails a check for greater than zero. "
  // Long " and "BEARISH" reach later checks, so spaces and letter case in the direction do not
  // matter.
  const struct {
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {base + R"("+1"})", 400, "direction must be bullish/long or bearish/short"},
      {base + R"("buy"})", 400, "direction must be bullish/long or bearish/short"},
      {base + R"(""})", 400, "direction must be bullish/long or bearish/short"},
      {base + R"(" Long ","similarity_threshold":1.0001})", 400,
       "similarity_threshold must be finite and between -1 and 1"},
      {base + R"("BEARISH","max_hold_bars":0})", 400, "max_hold_bars must be between 1 and 10000"},
      {base + R"("long","max_hold_bars":10001})", 400, "max_hold_bars must be between 1 and 10000"},
      {base + R"("long","position_size":0})", 400, "position_size must be greater than 0 and at most 1"},
      {base + R"("long","stop_loss_pct":1})", 400,
       "stop_loss_pct must be a decimal fraction greater than 0 and less than 1"},
      {base + R"("long","take_profit_pct":-0.0})", 400,
       "take_profit_pct must be a decimal fraction greater than 0 and less than 1"},
      {base + R"("long","commission":0.1})", 400, "commission must be a decimal fraction between 0 and 0.1"},
      {base + R"("long","slippage":-0.01})", 400, "slippage must be a decimal fraction between 0 and 0.1"},
      {base + R"("long","update_canvas":true,"hypothesis_id":""})", 400,
       "hypothesis_id is required when update_canvas=true"},
      // Everything below passes the checks and stops at the missing dataset.
      {base + R"("-1","similarity_threshold":-1,"max_hold_bars":10000,"position_size":1,"stop_loss_pct":0.5,)"
              R"("commission":-0.0,"slippage":0.0999})",
       412, "No dataset loaded"},
      {base + R"("short","stop_loss_pct":null,"update_canvas":true,"hypothesis_id":"  "})", 412, "No dataset loaded"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.body), std::pair(c.status, c.message)) << c.body;
  // Repeated and missing fields are refused while reading, before the handler sees a request.
  EXPECT_THAT(read_json<PatternExperimentRequest>(base + R"("long","commission":0,"commission":0})").error().text(),
              ::testing::StartsWith("duplicate field `commission`"));
  EXPECT_THAT(read_json<PatternExperimentRequest>(R"({"available_from_timestamp":0})").error().text(),
              ::testing::StartsWith("missing field `direction`"));
  // A request may also be an array read by position. The ninth element is the direction, and the
  // fields after it take their defaults, such as 1000 Monte Carlo iterations.
  auto positional = read_json<PatternExperimentRequest>(R"([null,null,[],{},{},[],[],5,"long"])");
  ASSERT_TRUE(positional);
  EXPECT_TRUE(positional->run_robustness);
  EXPECT_EQ(positional->monte_carlo_iterations, 1000u);
  // The same array without its ninth element lacks the required direction.
  EXPECT_FALSE(read_json<PatternExperimentRequest>(R"([null,null,[],{},{},[],[],5])"));
}

// The index is part of the id, so a test can tell which report was dropped.
Report stored(int i, bool pinned) {
  Report r;
  r.id = "rpt_" + std::to_string(i);
  r.name = "r" + std::to_string(i);
  r.pinned = pinned;
  r.strategy_config = json::object();
  return r;
}

// 200 unpinned reports with 5 pinned ones among them.
std::vector<Report> full_archive() {
  std::vector<Report> out;
  // The remainder picks indices 3, 44, 85, 126 and 167 as pinned, so the last two entries, 203 and
  // 204, are both unpinned.
  for (int i = 0; i < 205; ++i) out.push_back(stored(i, i % 41 == 3));
  return out;
}

PatternExperimentRequest sp500_request() {
  PatternExperimentRequest r;
  const std::vector<Bar> bars = *load_csv_bars(kPlain);
  // Twenty consecutive closes form the query, so the pattern does occur in the dataset it is later
  // compared with.
  for (std::size_t i = 100; i < 120; ++i) r.query_closes.push_back(bars[i].close);
  r.available_from_timestamp = 1293840000;  // 2011-01-01
  r.direction = "long";
  r.similarity_threshold = 0.5;
  // Kept above zero because a run without any costs can be judged needs_costs.
  r.commission = 0.0005;
  // Leaves out walk-forward and Monte Carlo, which these archive tests do not need.
  r.run_robustness = false;
  return r;
}

TEST(PatternExperiment, ArchivesOneReportUnderTheCapAndAFailedWriteLosesNothing) {
  // Declared outside both blocks, so the folder outlives the states that use it.
  TempDir dir;
  {
    auto state = AppStateCli::new_with_api_key(std::nullopt, dir.path());
    // The file and the list in memory start out equal, so the comparison at the end of this block
    // checks that one save updates both alike.
    ASSERT_TRUE(persist_reports_durable(full_archive(), reports_file_path(dir.path())));
    state->reports.value = full_archive();
    LoadDataRequest load;
    load.path = kPlain;
    ASSERT_TRUE(do_load_dataset(*state, load));
    const HttpResponse r = pattern_experiment_handler_cli(*state, sp500_request());
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
    const json data = json::parse(r.body)["data"];
    EXPECT_EQ(data["verdict"], "rejected") << data["reasons"];  // +5.9 % against +125.8 % held
    const auto file = *read_reports(slurp(reports_file_path(dir.path())));
    // 205 reports plus the new one make 206, of which 201 are unpinned. Dropping rpt_204, the last
    // unpinned one, brings the total back to 205, with the new report in front.
    ASSERT_EQ(file.size(), 205u);
    EXPECT_EQ(json(file.front().id), data["report"]["id"]);
    EXPECT_EQ(std::count_if(file.begin(), file.end(), [](const Report& x) { return x.pinned; }), 5);
    EXPECT_EQ(file.back().id, "rpt_203");  // the unpinned report nearest the end went
    EXPECT_EQ(file, state->reports.value);
  }
  {
    // A store folder that cannot be created: every write fails.
    write_text(dir / "blocker", "x");
    // "blocker" is a regular file, so no folder can be created beneath it.
    auto state = AppStateCli::new_with_api_key(std::nullopt, dir / "blocker" / "store");
    LoadDataRequest load;
    load.path = kPlain;
    ASSERT_TRUE(do_load_dataset(*state, load));
    state->reports.value = full_archive();
    // The counter is shared by the whole process and other tests may have moved it, so only the
    // difference is checked.
    const auto seq = REPORT_SEQ.load();
    const HttpResponse r = pattern_experiment_handler_cli(*state, sp500_request());
    EXPECT_EQ(r.status, 500);
    EXPECT_THAT(json::parse(r.body)["message"].get<std::string>(),
                ::testing::StartsWith("Pattern experiment completed but Report could not be saved: "));
    EXPECT_EQ(state->reports.value, full_archive());  // trimmed report included
    // The failed save still uses up one sequence number.
    EXPECT_EQ(REPORT_SEQ.load(), seq + 1);
  }
}

// Requests that held pool threads while waiting for more pool work could block each other for
// good; running more of them than there are hardware threads would bring that out.
TEST(PatternExperiment, MoreConcurrentExperimentsThanPoolThreadsAllFinish) {
  TempDir dir;
  auto state = AppStateCli::new_with_api_key(std::nullopt, dir.path());
  LoadDataRequest load;
  load.path = kPlain;
  ASSERT_TRUE(do_load_dataset(*state, load));
  PatternExperimentRequest req = sp500_request();
  req.overwrite_feature = true;  // every request rebuilds the same column
  // hardware_concurrency may return 0 when the number is unknown; the added 4 still gives several
  // concurrent requests.
  const std::size_t n = std::thread::hardware_concurrency() + 4;
  // Declared after the state and the request on purpose. A future from std::async waits for its
  // task when destroyed, so after an early return the tasks finish before the objects they refer
  // to go away.
  std::vector<std::future<HttpResponse>> runs;
  // The launch policy matters: a deferred task would not run concurrently, and wait_for would
  // report it as deferred rather than ready.
  for (std::size_t i = 0; i < n; ++i)
    runs.push_back(std::async(std::launch::async, [&] { return pattern_experiment_handler_cli(*state, req); }));
  // A set drops duplicates, so a size of n at the end proves that no two experiments were given
  // the same report id.
  std::set<std::string> ids;
  for (auto& r : runs) {
    ASSERT_EQ(r.wait_for(std::chrono::minutes(5)), std::future_status::ready);
    const HttpResponse answer = r.get();
    ASSERT_EQ(answer.status, 200) << answer.body.substr(0, 300);
    ids.insert(json::parse(answer.body)["data"]["report"]["id"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), n);
  // Every report must also be in the file; a save built from an outdated list would lose another
  // request's report and leave fewer.
  EXPECT_EQ(read_reports(slurp(reports_file_path(dir.path())))->size(), n);
}

}  // namespace
}  // namespace zeph::testing
