// The autopilot's pure rules (hypotheses, screening gates, evidence classes, dataset profile, upload names) as
// tables, and the run task's failure paths driven in process through its step hook.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "autopilot/evidence.h"
#include "autopilot/hypotheses.h"
#include "autopilot/profile.h"
#include "autopilot/routes.h"
#include "autopilot/run_store.h"
#include "base/json_writer.h"
#include "data_api/data_api.h"
#include "reports/store_file.h"
#include "research/sweep.h"
#include "server/state.h"
#include "test_support.h"

namespace zeph {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

TEST(AutopilotHypotheses, TwelveFixedRecordsInOrder) {
  const auto list = quick_hypotheses();
  ASSERT_EQ(list.size(), 12u);
  // A second call must give an equal list, so the records cannot depend on state left by the
  // first.
  EXPECT_EQ(list, quick_hypotheses());
  // Compared as text, which also fixes the key order and the spelling of numbers such as 1.0.
  EXPECT_EQ(to_json(list[0]),
            R"({"classification":"PENDING","description":"RSI exhaustion reversion","family":"mean_reversion",)"
            R"("id":"H01","reasoning":"Extreme RSI may mean-revert toward neutral.","strategy_json":{"entry_rules":)"
            R"([{"condition":"RSI_14 < 28","direction":1},{"condition":"RSI_14 > 72","direction":-1}],"exit_rules":)"
            R"([{"condition":"RSI_14 > 48 && RSI_14 < 52"}],"max_hold_bars":48,"position_size":1.0,)"
            R"("stop_loss_pct":0.025,"take_profit_pct":0.05},"title":"RSI exhaustion reversion"})");
  EXPECT_EQ(list[2]["strategy_json"]["exit_rules"][0]["condition"],
            "EMA_12 > EMA_26 && close < EMA_26 || EMA_12 < EMA_26 && close > EMA_26");
  // Both tables run parallel to the list: index 0 belongs to H01 and index 11 to H12.
  const std::vector<std::int64_t> holds = {48, 72, 96, 72, 48, 48, 36, 36, 36, 120, 48, 72};
  const std::vector<std::string> families = {
      "mean_reversion",       "mean_reversion", "momentum",       "momentum",       "breakout",
      "volume_price",         "momentum",       "mean_reversion", "mean_reversion", "trend",
      "volatility_expansion", "regime"};
  for (std::size_t i = 0; i < list.size(); ++i) {
    const json& h = list[i];
    EXPECT_EQ(h["id"], fmt::format("H{:02}", i + 1));
    EXPECT_EQ(h["description"], h["title"]);
    EXPECT_EQ(h["family"], families[i]);
    const json& s = h["strategy_json"];
    EXPECT_TRUE(s["max_hold_bars"].is_number_integer());
    EXPECT_EQ(s["max_hold_bars"], holds[i]);
    // An assertion rather than an expectation, because the next lines index into the array and a
    // const json array does not check its bounds.
    ASSERT_EQ(s["entry_rules"].size(), 2u);
    EXPECT_EQ(s["entry_rules"][0]["direction"], 1);
    EXPECT_EQ(s["entry_rules"][1]["direction"], -1);
    ASSERT_EQ(s["exit_rules"].size(), 1u);
    EXPECT_FALSE(s["exit_rules"][0].contains("direction"));
  }
  // H05 and H06 share one set of exit rules, and so do H01 and H12 below.
  EXPECT_EQ(list[4]["strategy_json"]["exit_rules"], list[5]["strategy_json"]["exit_rules"]);
  EXPECT_EQ(list[0]["strategy_json"]["exit_rules"], list[11]["strategy_json"]["exit_rules"]);
}

// Builds a row that ran, with the four figures the screening cases vary. Everything else keeps its
// default.
SweepRow ran_row(std::int64_t trades, double return_pct, std::optional<double> sharpe, double drawdown_pct) {
  SweepRow row;
  row.valid = true;
  row.metrics.trades = trades;
  row.metrics.return_pct = return_pct;
  row.metrics.sharpe = sharpe;
  row.metrics.max_drawdown_pct = drawdown_pct;
  return row;
}

SweepRow invalid_row(std::string error) {
  SweepRow row;
  row.error = std::move(error);
  // Clears the 30-trade minimum, so the trade gate cannot be what rejects the row and the expected
  // reason must come from its being invalid.
  row.metrics.trades = 99;
  return row;
}

// A stress-tested row as the validation reads it: Sharpe, trades and the two robustness answers.
SweepRow validated_row(const json& r) {
  // A row without "trades" counts as 0 trades, and one without "sharpe" keeps an empty optional
  // rather than 0.
  SweepRow row = ran_row(r.value("trades", 0), 0.0, std::nullopt, 0.0);
  if (r.contains("sharpe")) row.metrics.sharpe = r["sharpe"].get<double>();
  if (r.contains("walk_forward")) row.walk_forward = r["walk_forward"];
  if (r.contains("monte_carlo")) row.monte_carlo = r["monte_carlo"];
  return row;
}

// Feeds rows to `screen_reason` and expects the first gate that fails to give the reason. The row
// with 29 trades, a return of -1, a Sharpe of -1 and a drawdown of 90 misses all four limits, yet
// only the trade count is reported.
TEST(AutopilotScreening, GatesInOrderAgainstTheRow) {
  const double inf = std::numeric_limits<double>::infinity();
  // Limits are inclusive: 30 trades, a Sharpe of 0.25 and a drawdown of 40 pass together, but a
  // return of exactly 0 fails. The tests use the unrounded value, so 40.001 is refused although
  // its message prints 40.00%. A missing Sharpe reads as minus infinity.
  const struct {
    SweepRow row;
    std::optional<std::string> reason;
  } cases[] = {
      {invalid_row(""), "invalid strategy"},
      {invalid_row("bad doc"), "bad doc"},
      {ran_row(29, -1, -1, 90), "Too few trades: 29 < 30"},
      {ran_row(0, 5, 1, 0), "Too few trades: 0 < 30"},
      {ran_row(40, 0, 1, 0), "Non-positive net return: 0.00%"},
      {ran_row(40, -1.005, 1, 0), "Non-positive net return: -1.00%"},
      {ran_row(40, 3.2, std::nullopt, 0), "Weak backtest Sharpe: -inf < 0.25"},
      {ran_row(40, 3.2, -inf, 0), "Weak backtest Sharpe: -inf < 0.25"},
      {ran_row(40, 3.2, 0.2449, 0), "Weak backtest Sharpe: 0.24 < 0.25"},
      {ran_row(40, 3.2, 0.8, 100), "Excessive max drawdown: 100.00% > 40%"},
      {ran_row(30, 0.01, 0.25, 40), std::nullopt},
      {ran_row(30, 0.01, 0.25, 40.001), "Excessive max drawdown: 40.00% > 40%"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(screen_reason(c.row), c.reason) << c.row.metrics.trades << " " << c.row.metrics.return_pct;
}

TEST(AutopilotValidation, ClassesReasonsAndScores) {
  // The baseline that passes every gate. The other rows mostly change one part of it, so a
  // different class can be traced to that part.
  const json good = json::parse(
      R"({"sharpe":1.2,"trades":120,"walk_forward":{"wfe":0.8,"avg_oos_return":1.5,"oos_positive_pct":70},
          "monte_carlo":{"return_p05":2.0,"risk_of_ruin_pct":1.0}})");
  // Works on a copy, so changes do not add up between cases. The pointer may name a single value
  // or a whole block such as /monte_carlo, which is then replaced outright.
  auto with = [&](const char* ptr, json v) {
    json r = good;
    r[json::json_pointer(ptr)] = std::move(v);
    return r;
  };
  const auto promoted = validation_classification(validated_row(good), false);
  EXPECT_EQ(promoted.classification, "PROMOTED");
  EXPECT_EQ(promoted.reason,
            "Candidate passed OOS, Monte Carlo, trade-count and cost gates. It still requires independent research "
            "before production use.");
  // A Sharpe of 1.2 scores 0.6, 70% positive windows score 0.7 and 120 trades score 0.6. The total
  // is the plain mean, 4.7 / 6 or about 0.78. It is summed here in the listed order because the
  // comparison is exact and floating-point sums can depend on order.
  EXPECT_EQ(promoted.scores, json({{"backtest_quality", 0.6},
                                   {"oos_stability", 0.7},
                                   {"wfe_quality", 0.8},
                                   {"monte_carlo_robustness", 1.0},
                                   {"trade_count", 0.6},
                                   {"cost_model_quality", 1.0},
                                   {"total", (0.6 + 0.7 + 0.8 + 1.0 + 0.6 + 1.0) / 6.0}}));

  // The same evidence without costs: only the cost score changes, from 1 to 0, which takes the sum
  // from 4.7 to 3.7 and the class from PROMOTED to WATCH.
  const auto free = validation_classification(validated_row(good), true);
  EXPECT_EQ(free.classification, "WATCH");
  EXPECT_EQ(free.reason, "Signal survived OOS, but costs are frictionless; promotion is forbidden.");
  EXPECT_EQ(free.scores["cost_model_quality"], 0.0);
  EXPECT_DOUBLE_EQ(free.scores["total"].get<double>(), 3.7 / 6.0);

  // The cases also fix the order of the rules. The first is frictionless yet OVERFIT, so
  // out-of-sample results are judged before costs, and its 49.6 fails although it prints as 50%.
  // An absent walk-forward block reads as zeros. An empty Monte Carlo block reads as a -100%
  // return and 100% ruin, while an "error" key, even a null one, means the tool was unavailable.
  const struct {
    json row;
    bool frictionless;
    const char* cls;
    const char* reason;
  } cases[] = {
      {with("/walk_forward/oos_positive_pct", 49.6), true, "OVERFIT",
       "In-sample performance did not survive OOS: avg OOS 1.50%, WFE 0.80, positive windows 50%."},
      {with("/walk_forward/avg_oos_return", 0), false, "OVERFIT",
       "In-sample performance did not survive OOS: avg OOS 0.00%, WFE 0.80, positive windows 70%."},
      {with("/trades", 49), false, "WATCH",
       "Some evidence survived, but promotion gates were not all met (WFE 0.80, MC p5 2.00%, ruin 1.00%)."},
      {json::parse(R"({"sharpe":3})"), false, "OVERFIT",
       "In-sample performance did not survive OOS: avg OOS 0.00%, WFE 0.00, positive windows 0%."},
      {with("/monte_carlo", json::object()), false, "WATCH",
       "Some evidence survived, but promotion gates were not all met (WFE 0.80, MC p5 -100.00%, ruin 100.00%)."},
      {with("/monte_carlo", json{{"error", nullptr}}), false, "WATCH",
       "Robustness tools were unavailable; candidate cannot be promoted."},
      {with("/walk_forward", json{{"error", "too few bars"}, {"wfe", 0.9}}), true, "WATCH",
       "Robustness tools were unavailable; candidate cannot be promoted."},
  };
  for (const auto& c : cases) {
    const auto v = validation_classification(validated_row(c.row), c.frictionless);
    EXPECT_EQ(v.classification, c.cls) << c.row;
    EXPECT_EQ(v.reason, c.reason) << c.row;
  }
  // With the walk-forward tool in error, the Monte Carlo score is 0 too, although that block is
  // intact. The total of 0.25 is not the mean of the six scores, which would be 1 / 6.
  const auto unavailable = validation_classification(validated_row(cases[6].row), true);
  EXPECT_EQ(unavailable.scores, json({{"backtest_quality", 0.5},
                                      {"oos_stability", 0.0},
                                      {"wfe_quality", 0.0},
                                      {"monte_carlo_robustness", 0.0},
                                      {"trade_count", 0.5},
                                      {"cost_model_quality", 0.0},
                                      {"total", 0.25}}));

  // Full marks need a fifth percentile above 0 and a ruin of at most 5. Half marks need a
  // percentile above -5, so -4.9 scores 0.5 and -5.0 scores 0. A percentile of exactly 0 gets half
  // marks even with no ruin at all.
  for (auto [p05, ruin, score] : std::vector<std::tuple<double, double, double>>{
           {-4.9, 1.0, 0.5}, {-5.0, 1.0, 0.0}, {0.1, 5.0, 1.0}, {0.1, 5.01, 0.5}, {0.0, 0.0, 0.5}}) {
    json r = with("/monte_carlo", json{{"return_p05", p05}, {"risk_of_ruin_pct", ruin}});
    EXPECT_EQ(validation_classification(validated_row(r), false).scores["monte_carlo_robustness"], score)
        << p05 << " " << ruin;
  }
  // Frictionless is the engine's one answer: no fee term (a rebate is one) and no slippage.
  EngineConfig costs;
  EXPECT_FALSE(charges_costs(costs));
  // 1e-15 must still count as a cost, so the test cannot be a tolerance around zero.
  for (const auto& [commission, slippage] : {std::pair{1e-15, 0.0}, {-0.0001, 0.0}, {0.0, 1e-15}}) {
    // Started afresh each round, so the last pair shows that slippage alone is enough.
    costs = EngineConfig{};
    set_commission(costs, commission);
    costs.slippage = slippage;
    EXPECT_TRUE(charges_costs(costs)) << commission << " " << slippage;
  }
}

// Only times and closes vary; the other bar values are 1. `closes` needs an entry for every
// timestamp, since it is indexed without a check.
std::vector<Bar> bars_at(const std::vector<std::int64_t>& ts, const std::vector<double>& closes) {
  std::vector<Bar> out;
  for (std::size_t i = 0; i < ts.size(); ++i) out.push_back(Bar{ts[i], 1, 1, 1, closes[i], 1});
  return out;
}

// Population standard deviation: the squared distances are divided by the count, not the count
// less one. For 1 and 3 the mean is 2 and the result 1. No values or a single value give 0. The
// profile is compared with it exactly, so the order of the arithmetic matters.
double pstd(const std::vector<double>& v) {
  if (v.empty()) return 0.0;
  double m = 0;
  for (double x : v) m += x;
  m /= static_cast<double>(v.size());
  double s = 0;
  for (double x : v) s += (x - m) * (x - m);
  return std::sqrt(s / static_cast<double>(v.size()));
}

TEST(AutopilotProfile, IntervalsGapsVolatilityTrendAndSymbol) {
  // Mixed case and a shuffled order, to show that the column match depends on neither.
  const std::vector<std::string> ohlcv = {"Close", "HIGH", "Open", "low", "volume"};
  // Without bars the figures fall to zero and the times to null, but the symbol is still read from
  // the path.
  const json empty = profile_dataset({}, {}, "data/btcusdt_1h.csv");
  EXPECT_EQ(empty, json({{"bars", 0},
                         {"columns", json::array()},
                         {"data_quality", "ok"},
                         {"end_time", nullptr},
                         {"first_half_volatility", 0.0},
                         {"missing_intervals", 0},
                         {"ohlcv_available", false},
                         {"return_volatility_per_bar", 0.0},
                         {"second_half_volatility", 0.0},
                         {"start_time", nullptr},
                         {"symbol", "BTCUSDT"},
                         {"timeframe", "0s"},
                         {"trend_return_pct", 0.0},
                         {"volume_available", false}}));

  // Hourly with one three-hour jump and one half-hour step; four closes give three returns.
  const auto hourly = bars_at({0, 3600, 14400, 16200, 19800}, {100, 110, 99, 99, 108.9});
  // The steps are 3600, 10800, 1800 and 3600 seconds. Their middle value is 3600, giving 1h, and
  // the long step hides 10800 / 3600 - 1 = 2 bars. The half-hour step adds no missing bar.
  const json p = profile_dataset(hourly, ohlcv, std::nullopt);
  EXPECT_EQ(p["timeframe"], "1h");
  EXPECT_EQ(p["missing_intervals"], 2);
  EXPECT_EQ(p["data_quality"], "gaps_detected");
  EXPECT_EQ(p["start_time"], 0);
  EXPECT_EQ(p["end_time"], 19800);
  EXPECT_TRUE(p["ohlcv_available"].get<bool>());
  EXPECT_TRUE(p["symbol"].is_null());
  // Five closes make four returns, about 0.1, -0.1, 0 and 0.1, which split evenly into two halves
  // of two.
  const std::vector<double> r = {110.0 / 100 - 1, 99.0 / 110 - 1, 99.0 / 99 - 1, 108.9 / 99 - 1};
  EXPECT_EQ(p["return_volatility_per_bar"], pstd(r));
  EXPECT_EQ(p["first_half_volatility"], pstd({r[0], r[1]}));
  EXPECT_EQ(p["second_half_volatility"], pstd({r[2], r[3]}));
  // The trend compares only the last close with the first: 108.9 against 100 is about 8.9%.
  EXPECT_EQ(p["trend_return_pct"], (108.9 / 100 - 1) * 100);

  // The weekend case has one step of 259200 seconds among steps of 86400, so 3 - 1 = 2 bars are
  // missing. With a single bar there is no step to measure, hence "0s".
  const struct {
    std::vector<std::int64_t> ts;
    const char* timeframe;
    std::uint64_t missing;
  } intervals[] = {
      {{0, 60, 120, 240, 360}, "120s", 0},                    // the upper middle of 60 60 120 120
      {{0, 60000, 120000, 180000}, "60000s", 0},              // milliseconds
      {{0, 86400, 172800, 432000, 518400, 604800}, "1d", 2},  // a weekend
      {{100, 100, 50, 150}, "100s", 0},                       // repeated and backward steps are ignored
      {{5}, "0s", 0},
  };
  for (const auto& c : intervals) {
    const json q = profile_dataset(bars_at(c.ts, std::vector<double>(c.ts.size(), 10.0)), {}, std::nullopt);
    EXPECT_EQ(q["timeframe"], c.timeframe);
    EXPECT_EQ(q["missing_intervals"], c.missing);
  }
  // Three returns: the first half is the first alone. A first close of 0 skips that return and the trend.
  const json three =
      profile_dataset(bars_at({1, 2, 3, 4, 5}, {0, 10, 12, 9, 9.9}), {"open", "high", "low", "close"}, "x");
  // The spread of a single return is 0, so the first half shows no volatility although its one
  // return is 0.2.
  EXPECT_EQ(three["first_half_volatility"], 0.0);
  EXPECT_EQ(three["second_half_volatility"], pstd({9.0 / 12 - 1, 9.9 / 9 - 1}));
  EXPECT_EQ(three["return_volatility_per_bar"], pstd({12.0 / 10 - 1, 9.0 / 12 - 1, 9.9 / 9 - 1}));
  EXPECT_EQ(three["trend_return_pct"], 0.0);
  // Four of the five columns are there; the missing volume alone makes the answer false.
  EXPECT_FALSE(three["ohlcv_available"].get<bool>());

  // Where a symbol is found, it is the upper-cased piece of the last path component that holds
  // USDT, so ETH-USDT-1h gives only USDT. A trailing slash is ignored, and a name that is not
  // valid UTF-8 gives null.
  const struct {
    std::optional<std::string_view> path;
    json symbol;
  } names[] = {{"btcusdt_1h.csv", "BTCUSDT"},
               {"/x/ETH-USDT-1h.csv", "USDT"},
               {"prices.csv", nullptr},
               {std::nullopt, nullptr},
               {"online://0123456789abcdef/solusdt.csv", "SOLUSDT"},
               {"dir/..", nullptr},
               {"a/SPXUSDT_1d.csv/", "SPXUSDT"},
               {"\xff"
                "usdt.csv",
                nullptr}};
  for (const auto& n : names)
    EXPECT_EQ(profile_dataset({}, {}, n.path)["symbol"], n.symbol) << (n.path ? *n.path : "<none>");
}

TEST(AutopilotUpload, FileNamesAreCleaned) {
  // Longer than the limit, so the result must be cut to exactly 80 characters.
  const std::string long_name(200, 'a');
  // Folders, spaces, brackets and non-ASCII letters are dropped, while case, dots and underscores
  // stay. The default name steps in when nothing is left, but ".csv" counts as something left.
  const std::pair<std::string, std::string> cases[] = {
      {"../../data/my file (1).CSV", "myfile1.CSV"},
      {"", "market-data.csv"},
      {"/", "market-data.csv"},
      {"x/..", "market-data.csv"},
      {"данные.csv", ".csv"},
      {"ÄÖÜ", "market-data.csv"},
      {"dir/BTCUSDT_1h.csv/", "BTCUSDT_1h.csv"},
      {long_name, std::string(80, 'a')},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_upload_filename(in), out) << in;
}

// The percentage is a whole number rounded down: 5 of 6 is 83.3 and gives 83. A total of 0 gives 0
// instead of dividing by zero.
TEST(AutopilotProgress, PercentSaturatesAndKeepsIntegers) {
  EXPECT_EQ(to_json(autopilot_progress("verdict", "m", 5, 6)),
            R"({"completed":5,"message":"m","percent":83,"phase":"verdict","total":6})");
  EXPECT_EQ(autopilot_progress("p", "m", 3, 0)["percent"], 0);
  // Multiplying by 100 stops at the largest value instead of wrapping, and that value divided by
  // itself is 1. A wrapped product would give 0.
  EXPECT_EQ(autopilot_progress("p", "m", UINT64_MAX, UINT64_MAX)["percent"], 1);
}

TEST(AutopilotStore, AFailedWriteKeepsTheChangeAndSaysSoOnce) {
  testing::TempDir dir;
  const auto blocked = dir / "not-a-folder";
  testing::write_text(blocked, "x");  // the store folder's place is taken by a file
  auto state = AppStateCli::new_with_api_key(std::nullopt, blocked);
  ResearchRun run;
  run.id = "rr_1";
  run.status = "running";
  // A run in progress is marked as this process's, as every start marks it: one nobody marks reads back failed.
  const InProgressMark mark(research_runs_file_path(blocked), run.id);
  state->research_runs.value.push_back(run);
  ::testing::internal::CaptureStderr();
  set_autopilot_progress(*state, "rr_1", "dataset", "Profiling dataset", 1, 6);
  // No run has this id, so the change must not land on another run; the status check below
  // confirms that.
  mutate_research_run(*state, "rr_missing", [](ResearchRun& r) { r.status = "completed"; });
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Counts the newlines from both calls together: two calls, two lines.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  EXPECT_THAT(err, ::testing::HasSubstr("failed to persist Research Autopilot runs"));
  // The change stays in memory although it could not be written: 1 of 6 is 16.7, rounded down to
  // 16.
  EXPECT_EQ(state->research_runs.value[0].progress["percent"], 16);
  EXPECT_EQ(state->research_runs.value[0].status, "running");
  EXPECT_EQ(testing::slurp(blocked), "x");
}

// Each write's file is the whole list written afresh, whatever the writes before it held: runs that stay, change
// by a value that compares equal but is written apart, share an id, go, or leave the list empty.
TEST(AutopilotStore, EveryWriteHoldsTheListAsItIsNow) {
  testing::TempDir dir;
  auto state = AppStateCli::new_with_api_key(std::nullopt, dir.path());
  // A reference to the live list, so the steps below edit the state itself and not a copy.
  auto& runs = state->research_runs.value;
  // Puts the metric both in the summary and inside a hypothesis, so the steps can change a run at
  // different depths.
  const auto make = [](std::string id, json metric) {
    ResearchRun r;
    r.id = std::move(id);
    r.status = "completed";
    r.summary = json{{"metric", metric}, {"nested", {{"x", json::array({1, 2.5, "s"})}}}};
    r.hypotheses = {json{{"id", "h"}, {"metrics", {{"sharpe", metric}}}}};
    return r;
  };
  // The steps build on each other and their indexes depend on the order. After the new first run
  // the list is c, a, b; the repeated id makes it c, a, b, a, which puts the twin at index 3.
  // Removing index 1 and then the last leaves c, b.
  const std::vector<std::pair<const char*, std::function<void()>>> steps = {
      {"empty", [] {}},
      {"two runs", [&] { runs = {make("rr_a", 0.0), make("rr_b", 1)}; }},
      {"unchanged", [] {}},
      {"-0.0 for 0.0", [&] { runs[0].summary["metric"] = -0.0; }},
      {"1.0 for 1", [&] { runs[1].hypotheses[0]["metrics"]["sharpe"] = 1.0; }},
      {"a new first run", [&] { runs.insert(runs.begin(), make("rr_c", "text")); }},
      {"a scalar member", [&] { runs[2].seed = 7; }},
      {"an optional member", [&] { runs[1].error = "e"; }},
      {"an id twice", [&] { runs.push_back(make("rr_a", 2)); }},
      {"the twin changes", [&] { runs[3].summary["metric"] = 3; }},
      {"a run goes", [&] { runs.erase(runs.begin() + 1); }},
      {"the twin goes", [&] { runs.pop_back(); }},
      {"all gone", [&] { runs.clear(); }},
      {"back again", [&] { runs = {make("rr_a", -0.0)}; }},
  };
  for (const auto& [name, step] : steps) {
    // Held over both the edit and the write, so the list cannot change between them or before the
    // comparison.
    std::lock_guard lock(state->research_runs.mu);
    step();
    persist_research_runs_logged(*state, runs);
    // The expected text is built afresh from memory, so a stale piece kept from an earlier write
    // would show up as a difference.
    EXPECT_EQ(testing::slurp(research_runs_file_path(dir.path())), research_runs_text(runs)) << name;
  }
  // The deepest list a reader takes back (256 levels: the list, the run, 254 arrays) is written; one more level is
  // refused with one stderr line and the file keeps the list before it.
  const auto nested = [](int levels) {
    json v = 1;
    // `json::array` is spelled out because braces around a single json value may be taken as a
    // copy, which would add no level.
    for (int i = 0; i < levels; ++i) v = json::array({std::move(v)});
    return v;
  };
  std::lock_guard lock(state->research_runs.mu);
  // The last step above left one run in the list, so index 0 exists.
  runs[0].summary = nested(254);
  persist_research_runs_logged(*state, runs);
  // Taken before the next change, so it can stand for the file's old content after the refused
  // write.
  const std::string deepest = research_runs_text(runs);
  EXPECT_EQ(testing::slurp(research_runs_file_path(dir.path())), deepest);
  runs[0].summary = nested(255);
  ::testing::internal::CaptureStderr();
  persist_research_runs_logged(*state, runs);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, ::testing::HasSubstr("nests 257 levels deep")) << err;
  EXPECT_EQ(testing::slurp(research_runs_file_path(dir.path())), deepest);
}

// A write for one run's change keeps the other runs' text from earlier writes only while they are unchanged: a run
// changed without a word, even to a value that compares equal but is written apart, is written as it is now.
TEST(AutopilotStore, AWriteForOneRunHoldsEveryOtherChangeToo) {
  testing::TempDir dir;
  auto state = AppStateCli::new_with_api_key(std::nullopt, dir.path());
  auto& runs = state->research_runs.value;
  for (const char* id : {"rr_a", "rr_b", "rr_c"}) {
    ResearchRun r;
    r.id = id;
    // Compared through a std::string, since == on two char pointers would compare addresses and
    // not text.
    r.status = id == std::string("rr_a") ? "running" : "completed";
    r.summary = json{{"metric", 0.0}};
    runs.push_back(r);
  }
  const auto file = research_runs_file_path(dir.path());
  // Each entry names the id the write is made for and an edit made beforehand without telling the
  // store. The list starts as a, b, c. A copy of c renamed rr_d then goes in front, which puts
  // rr_b at index 2, where the last step removes it before a write in its name.
  const std::vector<std::tuple<const char*, const char*, std::function<void()>>> steps = {
      {"the named run only", "rr_a", [] {}},
      {"the named run again", "rr_a", [] {}},
      {"another run changed unnamed", "rr_a", [&] { runs[1].summary["metric"] = 2; }},
      {"-0.0 for 0.0 in another run", "rr_a", [&] { runs[2].summary["metric"] = -0.0; }},
      {"a new first run", "rr_a", [&] { runs.insert(runs.begin(), runs[2]); runs[0].id = "rr_d"; }},
      {"a run that is gone named", "rr_b", [&] { runs.erase(runs.begin() + 2); }},
  };
  for (const auto& [name, id, step] : steps) {
    {
      // Released at the end of this block, before `mutate_research_run` is called on the same
      // list.
      std::lock_guard lock(state->research_runs.mu);
      step();
    }
    // The seed grows each time, so the named run differs from its last written text. In the last
    // step no such run exists, yet the file must still come to match the list.
    mutate_research_run(*state, id, [](ResearchRun& r) { r.seed += 1; });
    std::lock_guard lock(state->research_runs.mu);
    EXPECT_EQ(testing::slurp(file), research_runs_text(runs)) << name;
    std::size_t files = 0;
    // The store and its lock file; no temporary left behind.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
    EXPECT_EQ(files, 2u) << name;
  }
}

// The run task in process, on the S&P 500 example; the hook steps into the pipeline.
class RunTask : public ::testing::Test {
 protected:
  // Gives each test its own store folder, a loaded dataset and one queued run. The run is added by
  // hand because the tests call the task directly instead of going through the route.
  void SetUp() override {
    state_ = AppStateCli::new_with_api_key(std::nullopt, store_.path());
    LoadDataRequest load;
    load.path = (testing::source_dir() / "examples/sp500.csv").string();
    ASSERT_TRUE(do_load_dataset(*state_, load));
    ResearchRun run;
    run.id = "rr_test";
    run.status = "queued";
    state_->research_runs.value.push_back(run);
    // As the start route does: the run is this process's own, so a re-read of the file (our own write seen before
    // its stamp is remembered) keeps it from memory instead of repairing it as a stopped process's run.
    mark_.emplace(research_runs_file_path(state_->store), run.id);
    // Subscribed before a test starts the task, so the events the task sends can be read
    // afterwards.
    events_ = state_->events_tx.subscribe();
  }
  // Returns a copy made under the lock, since the task may be changing the run on another thread.
  ResearchRun run() {
    std::lock_guard lock(state_->research_runs.mu);
    return state_->research_runs.value.front();
  }
  // Drains the queue without waiting and stops at the first answer that is not a value. Events
  // read once are gone, so a second call returns only newer ones.
  std::vector<json> events() {
    std::vector<json> out;
    for (auto r = events_.try_recv(); r.kind == decltype(r)::Kind::Value; r = events_.try_recv())
      out.push_back(json::parse(*r.value));
    return out;
  }
  // Checks a failed run in the three places it shows: memory, the last event and the file. It uses
  // up the queued events.
  void expect_failed(const std::string& message) {
    const ResearchRun r = run();
    EXPECT_EQ(r.status, "failed");
    EXPECT_EQ(r.error, message);
    EXPECT_TRUE(r.completed_at);
    // Compared whole, so the completed and total counts of a running phase must be gone.
    EXPECT_EQ(r.progress, json({{"message", message}, {"percent", 100}, {"phase", "failed"}}));
    const auto ev = events();
    // Guards `back()`, which needs a non-empty list. A failure here leaves only this helper, and
    // the calling test goes on.
    ASSERT_FALSE(ev.empty());
    const json& last = ev.back();
    EXPECT_EQ(last["event_type"], "autopilot_failed");
    EXPECT_EQ(last["title"], "Research stopped");
    EXPECT_EQ(last["summary"], message);
    EXPECT_EQ(last["status"], "failed");
    EXPECT_FALSE(last.contains("metrics"));
    // The file holds what memory holds.
    auto stored = read_research_runs(testing::slurp(research_runs_file_path(store_.path())));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->front(), r);
  }

  // Members are destroyed in reverse order, so the mark, the receiver and the state go before the
  // temporary folder they were set up with.
  testing::TempDir store_;
  std::shared_ptr<AppStateCli> state_;
  EventSender::Receiver events_;
  std::optional<InProgressMark> mark_;
};

TEST_F(RunTask, AnExceptionFailsTheRun) {
  RunTaskOptions o;
  o.hook = [](std::string_view step) {
    // Thrown at the screening step, after the hypotheses were stored, so the test can tell kept
    // work from lost work.
    if (step == "screening") throw std::runtime_error("disk on fire");
  };
  run_research_task(state_, "rr_test", ResearchAutopilotRequest{}, o);
  expect_failed("Research task failed: disk on fire");
  EXPECT_EQ(run().hypotheses.size(), 12u);  // what was written before stays
}

TEST_F(RunTask, TheDeadlineFailsTheRunAtOnceAndLaterStepsChangeNothing) {
  RunTaskOptions o;
  // Short enough to pass while the hook holds the pipeline. The failure text still says 300
  // seconds, so that figure does not follow this option.
  o.budget = 300ms;
  std::atomic<bool> released{false};
  o.hook = [&](std::string_view step) {
    if (step != "hypotheses") return;
    while (!released) std::this_thread::sleep_for(5ms);
  };
  // Run on its own thread because the hook blocks until this test sets `released`.
  std::thread task([&] { run_research_task(state_, "rr_test", ResearchAutopilotRequest{}, o); });
  // The failure is recorded while the pipeline is still held inside its step.
  testing::wait_until([&] { return run().status == "failed"; });
  // An expectation, not an assertion: returning here would leave the thread unjoined, and
  // destroying a joinable std::thread ends the process.
  EXPECT_EQ(run().status, "failed");
  released = true;
  // Joined before the checks, so the released pipeline has had its chance to write. The empty
  // hypotheses below show that it changed nothing after the failure.
  task.join();
  expect_failed("Quick research exceeded its 300-second runtime budget");
  EXPECT_TRUE(run().hypotheses.empty());
}

TEST_F(RunTask, TheDeadlineReachesTheCancelFlagOfTheRunningSweep) {
  RunTaskOptions o;
  o.budget = 8s;  // far longer than reaching the sweep takes under the sanitizers on a loaded machine
  // Atomic because the sweep may be called from a thread other than the one that reads the
  // results.
  std::atomic<int> sweeps{0};
  std::atomic<bool> flag_set{false};
  std::atomic<bool> refused{false};
  std::atomic<bool> progress_on_disk{false};
  const auto file = research_runs_file_path(store_.path());
  // Held inside the screening sweep until the stop reaches its flag; the real sweep then sees the same flag.
  o.sweep = [&](AppStateCli& s, const StrategySweepRequest& request, const std::atomic<bool>* cancel,
                std::shared_ptr<const LoadedDataset> pinned) -> std::expected<SweepResult, ResearchFailure> {
    ++sweeps;
    // The progress so far reaches the file while the pipeline is busy, without its waiting for the write.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!progress_on_disk && std::chrono::steady_clock::now() < until) {
      // The file may not exist yet; "[]" then reads as an empty list and the loop tries again.
      auto stored = read_research_runs(std::filesystem::exists(file) ? testing::slurp(file) : "[]");
      // All four conditions must hold in one reading, so the file has to show the running status,
      // the twelve hypotheses and the screening phase together.
      progress_on_disk = stored && !stored->empty() && stored->front().status == "running" &&
                         stored->front().hypotheses.size() == 12 && stored->front().progress["phase"] == "screening";
      if (!progress_on_disk) std::this_thread::sleep_for(5ms);
    }
    while (!(cancel && cancel->load()) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    // The wait ends on the flag or on the time limit, so the flag is read again to learn which it
    // was.
    flag_set = cancel && cancel->load();
    auto outcome = run_strategy_sweep(s, request, cancel, std::move(pinned));
    // The real sweep was started with the flag already set and must answer with a failure instead
    // of a result.
    refused = !outcome;
    return outcome;
  };
  run_research_task(state_, "rr_test", ResearchAutopilotRequest{}, o);
  // Exactly one call: after the stop the pipeline starts no further sweep.
  EXPECT_EQ(sweeps, 1);
  EXPECT_TRUE(progress_on_disk);
  EXPECT_TRUE(flag_set);
  EXPECT_TRUE(refused);
  expect_failed("Quick research exceeded its 300-second runtime budget");
  EXPECT_EQ(run().hypotheses.size(), 12u);  // generated before the sweep; no screening entries after the stop
  EXPECT_TRUE(run().trace.empty());
}

TEST_F(RunTask, ADatasetLoadedDuringTheRunFailsIt) {
  RunTaskOptions o;
  const std::string other = (testing::source_dir() / "examples/sp500_signals.csv").string();
  o.hook = [&](std::string_view step) {
    if (step != "screening") return;
    LoadDataRequest load;
    load.path = other;
    // Replaces the dataset while the run is under way, so the steps after the hook meet a
    // different one from that at the start.
    ASSERT_TRUE(do_load_dataset(*state_, load));
  };
  run_research_task(state_, "rr_test", ResearchAutopilotRequest{}, o);
  expect_failed(std::string(kDatasetChangedError));
  EXPECT_EQ(state_->dataset()->path, other);  // the run never loads its own path back
}

TEST_F(RunTask, MoreColumnsOnTheSameRowsAndTheRunsCostsStay) {
  RunTaskOptions o;
  o.hook = [&](std::string_view step) {
    if (step == "screening") {
      // Adds a column but leaves the rows alone, which must not count as a changed dataset: the
      // run has to complete.
      ASSERT_TRUE(compute_and_merge_features(*state_, std::vector<std::string>{"SMA_5"}));
    }
  };
  ResearchAutopilotRequest req;
  req.commission = 0.001;
  req.slippage = 0.0002;
  run_research_task(state_, "rr_test", req, o);
  EXPECT_EQ(run().status, "completed") << run().error.value_or("");
  // Read after the run, to show that the costs given in the request remain on the loaded dataset.
  const auto config = state_->dataset()->engine_config;
  EXPECT_EQ(config->commission, 0.001);
  // The single commission of the request shows up in the market fee rate as well.
  EXPECT_EQ(config->market_fee_rate, 0.001);
  EXPECT_EQ(config->slippage, 0.0002);
  // H01's conditions read RSI_14, and the column is on the loaded dataset once the run is over.
  EXPECT_TRUE(state_->dataset()->features.find("RSI_14"));
}

}  // namespace
}  // namespace zeph
