// Hand-checked cases of the feature statistics, the probe builder, the neural check (against an independent model
// written here the plain way) and the registry file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/chacha.h"
#include "base/json_writer.h"
#include "engine/quantile.h"
#include "feature_lab/analyze.h"
#include "feature_lab/feature_stats.h"
#include "feature_lab/neural_check.h"
#include "feature_lab/probe.h"
#include "feature_lab/registry.h"
#include "server/state.h"
#include "strategy/graph_strategy.h"
#include "test_support.h"

namespace zeph::testing {
namespace {

using nlohmann::json;

// Feeds small seeded datasets to the feature statistics, the probe builder, the neural check and
// the registry, and compares the results with hand-worked numbers or with a second, plain
// computation. The helpers here make bars, one-column tables, price walks and noise;
// plain_pearson, PlainNet and plain_normalize are the references. The FeatureLabState fixture
// works a level higher: it publishes a dataset into an in-process state and calls the analyze
// handler on it. Inputs come from fixed seeds, so a changed result means changed code, not a
// different draw.
std::vector<Bar> bars_of(const std::vector<double>& closes) {
  std::vector<Bar> bars(closes.size());
  for (std::size_t i = 0; i < closes.size(); ++i)
    bars[i] = {1600000000 + static_cast<std::int64_t>(i) * 86400, closes[i], closes[i], closes[i], closes[i], 1};
  return bars;
}

// One cell per row, NaN and infinity included as given. A cell is absent only when a test erases
// it afterwards.
FeatureTable table_of(const std::vector<double>& x, const char* name = "x") {
  FeatureTable t(x.size());
  const std::size_t c = t.add_column(name);
  for (std::size_t i = 0; i < x.size(); ++i) t.set(c, i, x[i]);
  return t;
}

// Each step multiplies the price by a factor of about 0.98 to 1.02, so closes stay above zero and
// a return can be taken from any of them. The same seed with a smaller `n` gives a prefix of the
// longer walk.
std::vector<double> random_walk(std::size_t n, std::uint64_t seed) {
  ChaCha12Rng rng(seed);
  std::vector<double> c(n);
  double p = 100.0;
  for (auto& v : c) {
    p *= 1.0 + (rng.uniform53() - 0.5) * 0.04;
    v = p;
  }
  return c;
}

// Values spread over about -5 to 5 with practically no repeats, so such a column counts as
// continuous. Callers pass another seed than for the prices, or the two would be built from the
// same draws.
std::vector<double> noise(std::size_t n, std::uint64_t seed) {
  ChaCha12Rng rng(seed);
  std::vector<double> x(n);
  for (auto& v : x) v = rng.uniform53() * 10.0 - 5.0;
  return x;
}

// The sample counts cancel out between the covariance and the two deviations, so plain sums are
// enough. A constant input would give 0 / 0, so both sides must vary.
double plain_pearson(const std::vector<double>& x, const std::vector<double>& y) {
  double mx = 0, my = 0;
  for (std::size_t i = 0; i < x.size(); ++i) mx += x[i], my += y[i];
  mx /= x.size(), my /= y.size();
  double a = 0, b = 0, c = 0;
  for (std::size_t i = 0; i < x.size(); ++i)
    a += (x[i] - mx) * (y[i] - my), b += (x[i] - mx) * (x[i] - mx), c += (y[i] - my) * (y[i] - my);
  return a / (std::sqrt(b) * std::sqrt(c));
}

TEST(FeatureStats, HorizonGuardAndTheFortySampleLine) {
  const auto closes = random_walk(41, 1);
  const auto x = noise(41, 2);
  // A forward return needs a later bar: horizon 0 has none by definition, and horizon 41 on 41
  // bars leaves no sample.
  EXPECT_FALSE(analyze_one_feature("x", bars_of(closes), table_of(x), 0, 4));
  EXPECT_FALSE(analyze_one_feature("x", bars_of(closes), table_of(x), 41, 4));

  // 40 bars, horizon 1: 39 samples, the short row.
  const std::vector<double> c40(closes.begin(), closes.begin() + 40), x40(x.begin(), x.begin() + 40);
  const json s = *analyze_one_feature("x", bars_of(c40), table_of(x40), 1, 4);
  EXPECT_EQ(s.size(), 9u) << s.dump();
  EXPECT_EQ(s["samples"], 39);
  EXPECT_EQ(s["verdict"], "reject");
  EXPECT_EQ(s["reason"], "insufficient aligned samples for forward-return analysis");
  // The short row has no predictive part, so quality's 0.3 share is the whole composite.
  EXPECT_EQ(s["composite"].get<double>(), 0.3 * s["quality"].get<double>());
  // Comes to 0.93. The 40 counts distinct finite values, the last bar's included although it gives
  // no sample; the 0.2 is the part a constant column does not get (see the 0.457 case below).
  EXPECT_NEAR(s["quality"].get<double>(), 0.2 + 0.45 + 0.35 * 40.0 / 50.0, 1e-12);

  // 41 bars: 40 samples, a full row whose folds lack samples (4 folds need 80), so at best "watch".
  const json f = *analyze_one_feature("x", bars_of(closes), table_of(x), 1, 4);
  EXPECT_EQ(f.size(), 18u) << f.dump();
  EXPECT_EQ(f["samples"], 40);
  EXPECT_EQ(f["stability_metrics"], (json{{"error", "insufficient samples for folds"}, {"samples", 40}}));
  // Too few samples for folds gives a stability of 0, not a missing field, so the composite can
  // still be computed.
  EXPECT_EQ(f["stability"], 0.0);
  EXPECT_NE(f["verdict"], "promote");
  EXPECT_EQ(f["verdict_kind"], "raw_predictive");
  EXPECT_EQ(f["raw_verdict"], f["verdict"]);
  // Folds 0, 1 and 2 all mean two folds of 20.
  for (std::uint64_t folds : {0, 1, 2})
    EXPECT_EQ(
        analyze_one_feature("x", bars_of(closes), table_of(x), 1, folds)->at("stability_metrics")["fold_ics"].size(),
        2u);
}

TEST(FeatureStats, FoldsAreContiguousWithTheRemainderInTheLast) {
  // 86 bars, horizon 1: 85 samples in folds of 21, 21, 21 and 22.
  const auto closes = random_walk(86, 3);
  const auto x = noise(86, 4);
  const json row = *analyze_one_feature("x", bars_of(closes), table_of(x), 1, 4);
  const json ics = row["stability_metrics"]["fold_ics"];
  ASSERT_EQ(ics.size(), 4u);
  // 85 / 4 rounds down to 21, so the cuts fall at 21, 42 and 63 and the last fold takes 63 to 84,
  // which is 22 samples.
  const std::size_t cuts[] = {0, 21, 42, 63, 85};
  double sum = 0;
  for (int k = 0; k < 4; ++k) {
    std::vector<double> fx, fy;
    // Sample i pairs the cell at bar i with the return to bar i + 1; the last one, 84, reads the
    // final close, 85.
    for (std::size_t i = cuts[k]; i < cuts[k + 1]; ++i) fx.push_back(x[i]), fy.push_back(closes[i + 1] / closes[i] - 1);
    EXPECT_NEAR(ics[k].get<double>(), plain_pearson(fx, fy), 1e-12) << k;
    sum += ics[k].get<double>();
  }
  // A plain mean over the folds: the longer last fold weighs no more than the others.
  EXPECT_NEAR(row["mean_ic"].get<double>(), sum / 4, 1e-15);
}

TEST(FeatureStats, DecilesCutByPositionAndSkippedRowsLeaveNoGap) {
  // 50 bars, horizon 1, with a close of 0 and a NaN cell and an absent cell: 49 - 4 = 45 samples.
  auto closes = random_walk(50, 5);
  closes[10] = 0.0;  // removes sample 10; sample 9 stays, with a forward return of -1
  auto x = noise(50, 6);
  x[20] = std::nan("");
  x[30] = INFINITY;
  FeatureTable t = table_of(x);
  // Erases the cell of column 0 at row 40. With the zero close and the two non-finite cells, rows
  // 10, 20, 30 and 40 give no sample.
  t.erase(0, 40);
  const json row = *analyze_one_feature("x", bars_of(closes), t, 1, 2);
  ASSERT_EQ(row["samples"], 45);
  std::vector<int> counts;
  for (const json& d : row["response_profile"]["decile_response"]) counts.push_back(d["samples"]);
  // Decile k runs from 45k / 10 to 45(k + 1) / 10, both rounded down: cuts at 0, 4, 9, 13, 18 and
  // so on, hence sizes that alternate between 4 and 5.
  EXPECT_EQ(counts, (std::vector<int>{4, 5, 4, 5, 4, 5, 4, 5, 4, 5}));
  // Counts cells, not samples: the NaN, the infinity and the erased cell are missing from the 50,
  // while the cell beside the zero close still counts.
  EXPECT_NEAR(row["quality_metrics"]["finite_ratio"].get<double>(), 47.0 / 50.0, 1e-15);
}

TEST(FeatureStats, TurnoverScoreByFlipRate) {
  // 101 samples: 51 high values (the median and above) and 50 low ones, arranged to cross it `flips` times.
  const auto closes = random_walk(102, 7);
  // The points fit a flat 0.1 below a rate of 0.02, then rate / 0.25 up to 0.25, 1 up to 0.6 and
  // (1 - rate) / 0.4 beyond. So 0.10 gives 0.4 and 0.80 gives 0.2 / 0.4 = 0.5.
  for (auto [flips, score] : std::vector<std::pair<int, double>>{
           {1, 0.1}, {2, 0.08}, {10, 0.4}, {25, 1.0}, {60, 1.0}, {80, 0.5}, {100, 0.0}}) {
    // n crossings separate n + 1 runs of equal side.
    const int runs = flips + 1;
    const int high_runs = runs % 2 ? (runs + 1) / 2 : runs / 2, low_runs = runs - high_runs;
    std::vector<bool> high;
    bool cur = runs % 2 == 1;  // odd run counts start and end high
    int left_high = 51, left_low = 50, done_high = 0, done_low = 0;
    for (int r = 0; r < runs; ++r, cur = !cur) {
      int len;
      if (cur) {
        ++done_high;
        // Each run is one sample long except the last of its side, which takes what is left. With
        // 2 flips that is 1 high, 50 low, 50 high: 101 samples and two crossings.
        len = done_high == high_runs ? left_high : 1;
        left_high -= len;
      } else {
        ++done_low;
        len = done_low == low_runs ? left_low : 1;
        left_low -= len;
      }
      high.insert(high.end(), len, cur);
    }
    ASSERT_EQ(high.size(), 101u);
    std::vector<double> x(102, 0.0);
    // The highs start at 1000 and the lows end below 101, with no value repeated, so the median of
    // the 101 samples is the smallest high. The 102nd cell stays 0 and has no forward bar, so it
    // is no sample.
    for (int i = 0; i < 101; ++i) x[i] = high[i] ? 1000.0 + i : i;
    const json t = (*analyze_one_feature("x", bars_of(closes), table_of(x), 1, 2))["tradability_metrics"];
    // 101 samples have 100 neighbouring pairs, so the rate is flips / 100.
    EXPECT_EQ(t["median_cross_flip_rate"].get<double>(), flips / 100.0) << flips;
    EXPECT_NEAR(t["turnover_score"].get<double>(), score, 1e-12) << flips;
  }
}

TEST(FeatureStats, QualityGroupsModeAndConditions) {
  const auto closes = random_walk(61, 8);
  // A constant, fully finite column; values within 1e-8 of each other count as one.
  std::vector<double> constant(61, 1.0);
  constant[60] = 1.000000001;  // no sample (its forward bar is missing), but a finite value
  const json c = *analyze_one_feature("x", bars_of(closes), table_of(constant), 1, 2);
  // 0.45 + 0.35 × 1 / 50 = 0.457: one distinct value out of 50, and no 0.2 because the column is
  // constant.
  EXPECT_NEAR(c["quality"].get<double>(), 0.457, 1e-12);
  EXPECT_EQ(c["quality_metrics"]["unique_count"], 1);
  EXPECT_EQ(c["quality_metrics"]["constant"], true);
  // A constant column has no correlation; it must come out as 0, not as the NaN of a division by
  // zero.
  EXPECT_EQ(c["stability_metrics"]["mean_ic"], 0.0);
  EXPECT_EQ(c["stability"], 0.0);

  // Three values, 1 and 2 tied for the largest count: the larger wins the mode; one group per value.
  std::vector<double> g(61);
  // Among the 60 samples -1.5 and 1 occur 24 times each and 0.25 twelve times. Cell 60 is one more
  // -1.5 but has no forward bar; if the mode counted it, -1.5 would win and there would be no tie
  // to test.
  for (int i = 0; i < 61; ++i) g[i] = i % 5 == 4 ? 0.25 : (i % 2 ? 1.0 : -1.5);
  const json row = *analyze_one_feature("x", bars_of(closes), table_of(g), 1, 2);
  const json p = row["response_profile"];
  EXPECT_EQ(p["analysis_mode"], "categorical");
  EXPECT_EQ(row["probe_mode"], "categorical");
  EXPECT_EQ(p["unique_values"], 3);
  EXPECT_EQ(p["mode_value"], 1.0);
  std::vector<std::string> conditions, exits;
  for (const json& e : p["categorical_groups"])
    conditions.push_back(e["condition"]), exits.push_back(e["exit_condition"]);
  // Groups come in ascending order of value, and whole numbers are written without a decimal
  // point.
  EXPECT_EQ(conditions, (std::vector<std::string>{"x == -1.5", "x == 0.25", "x == 1"}));
  EXPECT_EQ(exits, (std::vector<std::string>{"x != -1.5", "x != 0.25", "x != 1"}));
  EXPECT_THAT(row["suggested_entry_hint"].get<std::string>(),
              ::testing::StartsWith("Use response_profile.categorical"));

  // Eleven or more values: a dominant one gives two groups (the rest has value null); otherwise none.
  std::vector<double> dominated(61, 7.0), spread(61);
  // Fifteen different outliers at bars 0, 4, up to 56 bring the column to 16 distinct values,
  // while 7 keeps 45 of the 60 samples.
  for (int i = 0; i < 15; ++i) dominated[i * 4] = 100.0 + i;
  for (int i = 0; i < 61; ++i) spread[i] = i;
  const json d = (*analyze_one_feature("x", bars_of(closes), table_of(dominated), 1, 2))["response_profile"];
  ASSERT_EQ(d["categorical_groups"].size(), 2u);
  EXPECT_EQ(d["categorical_groups"][0]["condition"], "x == 7");
  EXPECT_EQ(d["categorical_groups"][1]["value"], nullptr);
  EXPECT_EQ(d["categorical_groups"][1]["condition"], "x != 7");
  // The two groups split the samples between them with none lost or counted twice.
  EXPECT_EQ(d["categorical_groups"][1]["samples"].get<int>() + d["categorical_groups"][0]["samples"].get<int>(), 60);
  const json s = (*analyze_one_feature("x", bars_of(closes), table_of(spread), 1, 2))["response_profile"];
  EXPECT_EQ(s["analysis_mode"], "continuous");
  EXPECT_TRUE(s["categorical_groups"].empty());

  // A column the table lacks: a row all the same, from no samples.
  const json missing = *analyze_one_feature("nope", bars_of(closes), table_of(spread), 1, 2);
  // A misspelt or absent name gives a row with zero samples, not an empty result, so a caller
  // cannot take the return value alone as proof that the column exists.
  EXPECT_EQ(missing["samples"], 0);
  EXPECT_EQ(missing["quality_metrics"]["finite_ratio"], 0.0);
}

TEST(FeatureStats, StabilityAndVerdictRules) {
  const std::vector<double> steady{0.1, 0.1, 0.1, 0.1}, split{0.2, -0.2, 0.2, -0.2};
  const FoldStability a = fold_stability(steady);
  EXPECT_NEAR(a.mean_ic, 0.1, 1e-15);
  EXPECT_EQ(a.std_ic, 0.0);
  EXPECT_EQ(a.sign_consistency, 1.0);
  // 0.3667 + 0.45 = 0.8167: the folds agree on the sign, so the whole 0.45 is paid.
  EXPECT_NEAR(a.stability, 0.55 * 0.1 / 0.15 + 0.45, 1e-12);
  const FoldStability b = fold_stability(split);
  EXPECT_EQ(b.mean_ic, 0.0);
  EXPECT_EQ(b.sign_consistency, 0.5);
  // An even split earns nothing at all, not half of the sign part.
  EXPECT_EQ(b.stability, 0.0);
  // The share of the larger camp, above zero or not above. The two zeros form a camp of 2 out of 3
  // although the mean is positive; counting agreement with the mean's sign would give 1/3.
  EXPECT_EQ(fold_stability(std::vector<double>{0.0, 0.0, 0.1}).sign_consistency, 2.0 / 3.0);  // an exact 0 is not above

  // Quality below 0.4 rejects by itself, however high the other two scores are.
  EXPECT_EQ(raw_feature_verdict(0.39, 1.0, 1.0), "reject");
  // 0.3 × 1.0 + 0.35 × 0.35 + 0.35 × 0.5 = 0.3 + 0.1225 + 0.175.
  EXPECT_NEAR(composite_score(1.0, 0.35, 0.5), 0.5975, 1e-12);
  EXPECT_EQ(raw_feature_verdict(1.0, 0.35, 0.5), "promote");
  // A second score of 0.34 instead of 0.35 lowers the composite to 0.594 and loses the promotion.
  EXPECT_EQ(raw_feature_verdict(1.0, 0.34, 0.5), "watch");
  EXPECT_EQ(raw_feature_verdict(1.0, 0.0, 0.5), "watch");
  // Passing the quality floor is not enough: the composite here is only 0.12.
  EXPECT_EQ(raw_feature_verdict(0.4, 0.0, 0.0), "reject");
}

TEST(FeatureStats, QuantileSorted) {
  std::vector<double> v{4, 1, 3, 2};
  // Linear interpolation at position q × (n - 1): 0.25 × 3 = 0.75 lies three quarters of the way
  // from 1 to 2, hence 1.75. A q below 0 is held at the smallest value.
  for (auto [q, want] : std::vector<std::pair<double, double>>{{0, 1}, {0.25, 1.75}, {0.5, 2.5}, {1, 4}, {-0.5, 1}})
    EXPECT_EQ(quantile_sorted(v, q), want) << q;
  // The call sorts the caller's own vector, so anyone who still needs the original order must pass
  // a copy.
  EXPECT_EQ(v, (std::vector<double>{1, 2, 3, 4}));
  std::vector<double> one{7.5};
  for (double q : {0.0, 0.3, 1.0}) EXPECT_EQ(quantile_sorted(one, q), 7.5);
  std::vector<double> zeros{0.0, -0.0, INFINITY, -INFINITY};
  quantile_sorted(zeros, 0.5);
  // Sorted as -infinity, -0.0, 0.0, infinity. A plain < treats the two zeros as equal and could
  // leave them in either order.
  EXPECT_TRUE(std::signbit(zeros[1]) && !std::signbit(zeros[2]));
  EXPECT_EQ(zeros[0], -INFINITY);
}

TEST(FeatureProbe, QuantileAndGroupProbes) {
  const json row = {{"probe_mode", "continuous"}, {"thresholds", {{"q25", -1.0}, {"q50", 0.5}, {"q75", 2.0}}}};
  // A positive fourth argument enters above q75 and leaves below q50; a negative one, as in `low`
  // below, enters under q25 and leaves above q50. Both go long. The text is compared whole, so key
  // order and number format are fixed too.
  EXPECT_EQ(to_json(build_feature_probe_strategy("x", row, 48, 0.03, 0.02, 0.015)),
            R"({"entry_rules":[{"condition":"x > 2","direction":1,"signal":"lab_long_high_feature_x"}],)"
            R"("exit_rules":[{"condition":"x < 0.5","reason":"feature_mean_revert"}],"max_hold_bars":48,)"
            R"("position_size":1.0,"stop_loss_pct":0.015,"take_profit_pct":0.02})");
  const json low = build_feature_probe_strategy("x", row, 48, -0.03, 0.02, 0.015);
  EXPECT_EQ(low["entry_rules"][0]["condition"], "x < -1");
  EXPECT_EQ(low["exit_rules"][0]["condition"], "x > 0.5");
  EXPECT_EQ(low["entry_rules"][0]["signal"], "lab_long_low_feature_x");
  // Exactly 0 takes the positive side.
  EXPECT_EQ(build_feature_probe_strategy("x", row, 48, 0.0, 0.02, 0.015)["entry_rules"][0]["condition"], "x > 2");
  // Without q50 the exit falls back to the entry's own threshold, here 2. A row without
  // "probe_mode" takes the quantile path.
  const json no_mid = {{"thresholds", {{"q75", 2}, {"q25", 1e-7}}}};
  EXPECT_EQ(build_feature_probe_strategy("x", no_mid, 48, 0.1, 0.02, 0.015)["exit_rules"][0]["condition"], "x < 2");
  EXPECT_EQ(build_feature_probe_strategy("x", no_mid, 48, -0.1, 0.02, 0.015)["entry_rules"][0]["condition"],
            "x < 0.0000001");

  // `samples` is passed as json to keep its number type: 12u and 12.0 are treated differently
  // below.
  auto group = [](double mean, json samples, const char* cond) {
    return json{{"samples", samples},
                {"mean_forward_return_pct", mean},
                {"condition", cond},
                {"exit_condition", std::string(cond) + "!"}};
  };
  json cat = row;
  cat["probe_mode"] = "categorical";
  // Only the first two groups qualify: the third has a floating-point count, the fourth fewer than
  // 10 samples, so their larger means do not matter. The first two tie at 0.8 in size; the second
  // is chosen, and its negative mean makes the direction -1, although the argument 0.5 is
  // positive.
  cat["response_profile"]["categorical_groups"] = {group(0.8, 12u, "x == 1"), group(-0.8, 12u, "x == 2"),
                                                   group(5.0, 12.0, "x == 3"), group(9.0, 9u, "x == 4")};
  const json g = build_feature_probe_strategy("x", cat, 10, 0.5, 0.02, 0.015);
  EXPECT_EQ(g["entry_rules"][0], (json{{"condition", "x == 2"}, {"direction", -1}, {"signal", "lab_categorical_x"}}));
  EXPECT_EQ(g["exit_rules"][0], (json{{"condition", "x == 2!"}, {"reason", "categorical_state_changed"}}));
  // No group of 10 or more samples: the quantile probe.
  cat["response_profile"]["categorical_groups"] = {group(3.0, 9u, "x == 1")};
  EXPECT_EQ(build_feature_probe_strategy("x", cat, 10, 0.5, 0.02, 0.015)["entry_rules"][0]["condition"], "x > 2");
}

TEST(FeatureProbe, ConditionTextsCompileNegativesIncluded) {
  // Three awkward texts for the expression parser: a negative number, a tiny negative one and one
  // past the 64-bit integer range. The loop takes both signs, so each threshold lands in an entry
  // or exit rule.
  const json row = {{"thresholds", {{"q25", -1.5}, {"q50", -0.0000001}, {"q75", 1e21}}}};
  for (double ic : {-0.5, 0.5}) {
    const json probe = build_feature_probe_strategy("x", row, 48, ic, 0.02, 0.015);
    auto compiled = CompiledStrategy::from_json_string(probe.dump());
    ASSERT_TRUE(compiled) << compiled.error() << " " << probe.dump();
    const std::vector<std::string> names{"x"};
    // Besides compiling, the conditions may name only x: a piece of a number read as an
    // identifier, such as an exponent's e, would show up here.
    EXPECT_EQ(compiled->unknown_features(names), std::vector<std::string>{}) << probe.dump();
  }
  EXPECT_EQ(build_feature_probe_strategy("x", row, 48, -0.5, 0.02, 0.015)["exit_rules"][0]["condition"],
            "x > -0.0000001");
  EXPECT_EQ(build_feature_probe_strategy("x", row, 48, 0.5, 0.02, 0.015)["entry_rules"][0]["condition"],
            "x > 1000000000000000000000");
}

// In-process runs of the analysis on a state whose dataset was published without a load request (start-up data).
class FeatureLabState : public ::testing::Test {
 protected:
  // Noise columns f0.., and with `future` a look-ahead column (the next four bars' return) that any probe profits from.
  void publish(std::size_t bars, std::size_t columns, bool future = false) {
    LoadedDataset d;
    const auto closes = random_walk(bars, 21);
    d.bars = bars_of(closes);
    d.features = FeatureTable(bars);
    // Added before the noise, so "future" is the first column; a later test checks that order.
    if (future) {
      auto cells = d.features.fill_column(d.features.add_column("future"));
      // The last four bars have no close four bars ahead and get 0 instead of a read past the end.
      for (std::size_t i = 0; i < bars; ++i) cells[i] = i + 4 < bars ? closes[i + 4] / closes[i] - 1 : 0.0;
    }
    for (std::size_t c = 0; c < columns; ++c) {
      auto cells = d.features.fill_column(d.features.add_column("f" + std::to_string(c)));
      // A seed per column, so that no two noise columns are the same.
      const auto x = noise(bars, 30 + c);
      std::copy(x.begin(), x.end(), cells.begin());
    }
    d.engine_config = EngineConfig{.initial_capital = 100000.0};
    // publish_dataset takes the held load lock as an argument, so the lock must come first and
    // last until the dataset is in place.
    auto held = state->lock_load();
    state->publish_dataset(*held, std::move(d), DatasetChange::NewData);
  }
  // Declared before `state`, which is built on its path: members are destroyed in reverse, so the
  // state goes before its directory does.
  TempDir dir;
  std::shared_ptr<AppStateCli> state = AppStateCli::new_with_api_key(std::nullopt, dir.path() / "mervo");
};

TEST_F(FeatureLabState, LimitsAndNoDataAreRefusedBeforeAnyWork) {
  // Nothing is published yet, which answers 412 rather than the 400 of a request that is too
  // large.
  EXPECT_EQ(feature_lab_analyze_handler_cli(*state, {}).error().status, 412);
  // One bar more than 200000, so 10000 columns make 2000010000 cells, just over the limit. The
  // dataset has only f0; the refusal speaks of size, not of the thousands of unknown names.
  publish(200'001, 1);
  FeatureLabAnalyzeRequest many;
  for (int i = 0; i < 10'000; ++i) many.features.push_back("c" + std::to_string(i));
  const auto r = feature_lab_analyze_handler_cli(*state, many);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 400);
  EXPECT_EQ(r.error().message,
            "Feature lab request too large: 10000 columns × 200001 bars (at most 2000000000 cells). Pass fewer "
            "`features`.");
  many.features.resize(9'999);  // 1,999,809,999 cells: within the limit, but not the neural stage's 200 epochs
  // 4800024000 is 200001 bars × 200 epochs × 120, the last factor coming from what this test
  // leaves at its default.
  many.neural_epochs = 200;
  EXPECT_THAT(feature_lab_analyze_handler_cli(*state, many).error().message,
              ::testing::HasSubstr("the neural stage would train 4800024000 sample steps (at most 1000000000)"));
}

TEST_F(FeatureLabState, StartUpDataIsPublishedAgainAfterCrossChecks) {
  // The look-ahead column makes the probe profitable, which the cross-check asserted below depends
  // on.
  publish(400, 1, true);
  const auto before = state->dataset();
  const std::filesystem::path other = dir / "other.csv";
  std::string csv = "timestamp,open,high,low,close,volume,f0\n";
  for (int i = 0; i < 50; ++i)
    csv += std::to_string(1000 + i * 60) + ",1,1,1," + std::to_string(100 + i % 7) + ",1,0.5\n";
  write_text(other, csv);
  FeatureLabAnalyzeRequest req;
  req.features = {"future"};
  req.run_neural_validation = false;
  req.dataset_paths = {other.string()};
  const auto r = feature_lab_analyze_handler_cli(*state, req);
  ASSERT_TRUE(r) << r.error().message;
  const auto after = state->dataset();
  ASSERT_TRUE(after);
  // No path, 400 bars and the two original columns: the start-up data is current again, not the
  // 50-bar file. Data that came without a load request has no path to be read from a second time.
  EXPECT_FALSE(after->path);
  EXPECT_EQ(after->bars.size(), 400u);
  EXPECT_EQ(after->features.names(), (std::vector<std::string>{"future", "f0"}));
  ASSERT_EQ((*r)["strategy_probes"].size(), 1u);
  const json probe = (*r)["strategy_probes"][0]["strategy_probe"];
  // Checked before the cross-check entry, which could be missing for a probe that failed.
  ASSERT_EQ(probe["passed"], true) << probe.dump();
  EXPECT_EQ(probe["cross_dataset"][0]["dataset_path"], other.string()) << probe.dump();
  EXPECT_EQ((*r)["dataset_path"], nullptr);
}

TEST_F(FeatureLabState, ShortDataSkipsTheNeuralCheckAndAnEmptyFirstRowScoresNothing) {
  publish(150, 3);
  // Subscribed before the first run, so that run's event is in the queue too.
  auto events = state->events_tx.subscribe();
  const auto r = feature_lab_analyze_handler_cli(*state, {});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["scored"], 3);
  EXPECT_EQ((*r)["counts"]["neural_validated"], 0);
  for (const json& row : (*r)["leaderboard"]) {
    // A skipped check leaves the verdict out altogether and says why, so a reader can tell "not
    // tested" from "tested and found nothing".
    EXPECT_FALSE(row.contains("neural_verdict"));
    EXPECT_EQ(row["neural_validation_skipped"], true);
    EXPECT_EQ(row["neural_validation_skip_reason"], "fewer_than_200_aligned_samples");
  }
  // Takes the first run's event off the queue and proves that one was sent.
  ASSERT_EQ(events.try_recv().kind, decltype(events.try_recv())::Kind::Value);

  // A dataset whose first row has no cells still has its column (warm-up is no absence): it is scored, rejected
  // on its one value, and the event says the run failed to find anything.
  LoadedDataset d;
  d.bars = bars_of(random_walk(50, 1));
  d.features = FeatureTable(50);
  // The column's only cell is at row 3, so a column list taken from the first row's cells would
  // miss it.
  d.features.set(d.features.add_column("late"), 3, 1.0);
  d.engine_config = EngineConfig{.initial_capital = 100000.0};
  {
    // The scope ends the load lock before the handler is called again.
    auto held = state->lock_load();
    state->publish_dataset(*held, std::move(d), DatasetChange::NewData);
  }
  const auto empty = feature_lab_analyze_handler_cli(*state, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)["scored"], 1);
  ASSERT_EQ((*empty)["leaderboard"].size(), 1u);
  EXPECT_EQ((*empty)["leaderboard"][0]["feature"], "late");
  // The whole object is compared, so the counters that stay at zero must be present as well.
  EXPECT_EQ((*empty)["counts"], (json{{"actually_tradable", 0},
                                      {"neural_validated", 0},
                                      {"nonlinear_incremental", 0},
                                      {"promote", 0},
                                      {"regime_specific", 0},
                                      {"reject", 1},
                                      {"strategy_probed", 0},
                                      {"watch", 0}}));
  std::optional<std::string> last;
  // Reads until the queue has nothing more to give and keeps the newest event, that of the second
  // run.
  for (auto got = events.try_recv(); got.value; got = events.try_recv()) last = got.value;
  ASSERT_TRUE(last);
  const json e = json::parse(*last);
  EXPECT_EQ(e["summary"], "Feature Lab scored 1 columns · tradable 0 · neural edge 0 · top raw late · top tradable none");
  EXPECT_EQ(e["status"], "failed");
  EXPECT_EQ(e["metrics"], (*empty)["counts"]);
}

// ---- The neural check against a plain model of its description ----

struct PlainNet {
  // One tanh layer with a linear output: c + Σ v[j] × tanh(b[j] + Σ w[j][i] × x[i]). Written with
  // nested vectors and plain loops, so that it shares only the random generator with the code it
  // checks.
  std::size_t in, hid;
  std::vector<std::vector<double>> w;
  std::vector<double> b, v;
  double c = 0;
  // The order of the draws is part of the model: first the weights, row by row, then the output
  // weights. The biases start at 0 and draw nothing. Another order would start from other weights,
  // and the comparison would fail.
  PlainNet(std::size_t inputs, std::size_t hidden, std::uint64_t seed) : in(inputs), hid(hidden), b(hidden, 0.0) {
    ChaCha12Rng rng(seed);
    auto draw = [&](double lo, double hi) {
      for (;;) {
        // The top 52 bits divided by 2^52, which gives a value from 0 up to but not including 1.
        const double u = static_cast<double>(rng.next_u64() >> 12) / 4503599627370496.0;
        const double x = lo + (hi - lo) * u;
        // Rounding can still push the scaled value up to `hi`; such a draw is thrown away and the
        // next one taken.
        if (x < hi) return x;
      }
    };
    // The range narrows as inputs are added: about ±0.816 for the 3 baseline inputs and ±0.577 for
    // the 6 of the challenger.
    const double s = std::sqrt(2.0 / inputs);
    w.assign(hidden, std::vector<double>(inputs));
    for (auto& row : w)
      for (auto& x : row) x = draw(-s, s);
    for (std::size_t j = 0; j < hidden; ++j) v.push_back(draw(-0.2, 0.2));
  }
  // Leaves the hidden activations in `a`, which fit() needs for its gradients right after the
  // call.
  double out(const std::vector<double>& x, std::vector<double>& a) const {
    a.assign(hid, 0.0);
    double o = c;
    for (std::size_t j = 0; j < hid; ++j) {
      double z = b[j];
      for (std::size_t i = 0; i < in; ++i) z += w[j][i] * x[i];
      a[j] = std::tanh(z);
      o += v[j] * a[j];
    }
    return o;
  }
  // Updates after each sample, in time order and without shuffling, so the result depends on the
  // order of the rows.
  void fit(const std::vector<std::vector<double>>& xs, const std::vector<double>& ys, int epochs, double lr) {
    std::vector<double> a;
    for (int e = 0; e < epochs; ++e)
      for (std::size_t s = 0; s < xs.size(); ++s) {
        // An error of 4 counts as 3, which bounds the step one outlier can cause.
        const double err = std::clamp(out(xs[s], a) - ys[s], -3.0, 3.0);
        for (std::size_t j = 0; j < hid; ++j) {
          // The hidden layer's gradient must use the output weight from before this step. Reading
          // v[j] after the next line would give slightly different weights, and the difference
          // would grow over the epochs.
          const double old = v[j];
          v[j] -= lr * (err * a[j] + 0.0001 * old);
          // 1 - a² is the derivative of tanh, taken from the activation already at hand.
          const double d = err * old * (1 - a[j] * a[j]);
          // The decay of 0.0001 applies to both sets of weights, but not to the biases.
          for (std::size_t i = 0; i < in; ++i) w[j][i] -= lr * (d * xs[s][i] + 0.0001 * w[j][i]);
          b[j] -= lr * d;
        }
        c -= lr * err;
      }
  }
};

// Centre and scale come from `train` alone and are applied to `rows`, so the test rows do not
// influence their own scaling. `train` must have at least one row.
std::vector<std::vector<double>> plain_normalize(const std::vector<std::vector<double>>& train,
                                                 const std::vector<std::vector<double>>& rows) {
  const std::size_t cols = train[0].size();
  std::vector<std::vector<double>> out = rows;
  for (std::size_t c = 0; c < cols; ++c) {
    double m = 0, v = 0;
    for (const auto& r : train) m += r[c];
    m /= train.size();
    for (const auto& r : train) v += (r[c] - m) * (r[c] - m);
    // The floor keeps a constant column from dividing by zero: its training cells become 0, and a
    // differing test cell is caught by the clamp at ±8.
    const double sd = std::max(std::sqrt(v / train.size()), 1e-9);
    for (auto& r : out) r[c] = std::clamp((r[c] - m) / sd, -8.0, 8.0);
  }
  return out;
}

TEST(NeuralCheck, FoldPlansSeedsAndClamps) {
  auto plan = [](std::size_t n, std::uint64_t f) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (const auto& s : neural_fold_plan(n, f)) out.emplace_back(s.train_end, s.test_end);
    return out;
  };
  using P = std::vector<std::pair<std::size_t, std::size_t>>;
  // The first half only trains; the other 100 samples make four test folds of 25, each training on
  // everything before it.
  EXPECT_EQ(plan(200, 4), (P{{100, 125}, {125, 150}, {150, 175}, {175, 200}}));
  // 100 / 8 would be 12, below the minimum of 20, so the folds grow to 20 and only five fit.
  EXPECT_EQ(plan(200, 8), (P{{100, 120}, {120, 140}, {140, 160}, {160, 180}, {180, 200}}));
  // 125 / 4 rounds down to 31 and 125 + 4 × 31 = 249: the last sample is left out, not added to
  // the final fold.
  EXPECT_EQ(plan(250, 4), (P{{125, 156}, {156, 187}, {187, 218}, {218, 249}}));
  EXPECT_EQ(neural_seed(0, 0), 10007u);
  // 10007 + 997 × fold + 97 × seed index, so the folds and repeats tested here start from
  // different weights.
  EXPECT_EQ(neural_seed(0, 1), 10104u);
  EXPECT_EQ(neural_seed(0, 2), 10201u);
  EXPECT_EQ(neural_seed(2, 1), 10007u + 2 * 997 + 97);
  // Out-of-range settings are pulled to the nearest limit, not refused: 1 fold becomes 2, 300
  // epochs 200, 9 seeds 7 and 100 hidden units 64.
  const auto c = effective_neural_config({4, 1, 300, 9, 100, 0.01});
  EXPECT_EQ(c.folds, 2u);
  EXPECT_EQ(c.epochs, 200u);
  EXPECT_EQ(c.seeds, 7u);
  EXPECT_EQ(c.hidden, 64u);
  EXPECT_EQ(effective_neural_config({4, 4, 35, 0, 16, 0.01}).seeds, 1u);

  // Better than the next case in its first two numbers, but the third, 0.7, misses the 0.75 that
  // the stronger verdict accepts.
  EXPECT_STREQ(neural_verdict(0.8, 0.05, 0.7, true).verdict, "exploratory_incremental");
  EXPECT_STREQ(neural_verdict(0.75, 0.03, 0.75, true).verdict, "nonlinear_incremental");
  EXPECT_STREQ(neural_verdict(0.5, -0.05, 0.25, true).verdict, "regime_specific");
  // The same numbers as the line before; only the flag differs, and it decides between the two
  // verdicts.
  EXPECT_STREQ(neural_verdict(0.5, -0.05, 0.25, false).verdict, "no_incremental_value_over_price_baseline");
  // Comparisons with NaN are false, so no threshold is met and the weakest verdict remains.
  EXPECT_STREQ(neural_verdict(NAN, NAN, NAN, false).verdict, "no_incremental_value");

  const auto closes = random_walk(240, 9);
  const auto f = noise(240, 10);
  EXPECT_TRUE(evaluate_neural_feature(closes, f, {4, 4, 5, 1, 4, 0.01}));
  // 239 closes against 240 cells: the two series must be equally long.
  EXPECT_FALSE(evaluate_neural_feature(std::span(closes).first(239), f, {4, 4, 5, 1, 4, 0.01}));
  EXPECT_FALSE(evaluate_neural_feature(closes, f, {0, 4, 5, 1, 4, 0.01}));
  // A sample needs four bars behind it and 236 ahead; of 240 bars none has both.
  EXPECT_FALSE(evaluate_neural_feature(closes, f, {236, 4, 5, 1, 4, 0.01}));
  auto sparse = f;
  for (std::size_t i = 0; i < sparse.size(); i += 7) sparse[i] = std::nan("");  // each NaN removes two bars
  // Bars 4 to 235 give 232 samples, and the gaps take 66 of them. The 166 left are under the 200
  // the check needs.
  EXPECT_FALSE(evaluate_neural_feature(closes, sparse, {4, 4, 5, 1, 4, 0.01}));
}

TEST(NeuralCheck, MatchesAPlainModelAndIsRepeatableAtAnyThreadCount) {
  const std::size_t m = 400, h = 3;
  const auto c = random_walk(m, 11);
  std::vector<double> f(m);
  // The feature carries the future return itself plus a sine, so the challenger has something to
  // learn and the two networks end up with different errors.
  for (std::size_t t = 0; t + h < m; ++t) f[t] = (c[t + h] / c[t] - 1) * 50 + std::sin(t * 0.3);
  f[m - 1] = f[m - 2] = f[m - 3] = 0.1;
  // Costs two samples, bars 50 and 51, because each sample also reads the previous cell.
  f[50] = std::nan("");
  const NeuralFeatureConfig cfg{h, 2, 5, 2, 8, 0.008};
  const auto got = evaluate_neural_feature(c, f, cfg);
  ASSERT_TRUE(got);

  // The plain model.
  std::vector<std::vector<double>> xb, xc;
  std::vector<double> y;
  // Starts at 4 because the four-bar return and the volatility reach back to c[t - 4].
  for (std::size_t t = 4; t + h < m; ++t) {
    // The baseline does not use f, but it drops the same rows, so both networks are trained and
    // scored on the same samples.
    if (!std::isfinite(f[t]) || !std::isfinite(f[t - 1])) continue;
    double sq = 0;
    for (int k = 0; k < 4; ++k) sq += std::pow(c[t - k] / c[t - k - 1] - 1, 2);
    // The volatility is the root mean square of the last four returns; their mean is not taken
    // off.
    const double r1 = c[t] / c[t - 1] - 1, r4 = c[t] / c[t - 4] - 1, vol = std::sqrt(sq / 4);
    xb.push_back({r1, r4, vol});
    xc.push_back({r1, r4, vol, f[t], f[t - 1], f[t] * f[t]});
    y.push_back(c[t + h] / c[t] - 1);
  }
  // 393 bars qualify, less two for the NaN: n = 391, start = 195 and size = 98. The folds train on
  // 195 and 293 samples and test on 98 each.
  const std::size_t n = y.size(), start = n / 2, size = std::max<std::size_t>((n - start) / 2, 20);
  ASSERT_EQ(got->folds.size(), 2u);
  double wins = 0;
  for (std::size_t k = 0; k < 2; ++k) {
    const std::size_t tr = start + k * size, te = std::min(n, tr + size);
    auto slice = [](const auto& v, std::size_t a, std::size_t b) { return std::vector(v.begin() + a, v.begin() + b); };
    const auto btr = slice(xb, 0, tr), ctr = slice(xc, 0, tr);
    const auto bn = plain_normalize(btr, btr), bt = plain_normalize(btr, slice(xb, tr, te));
    const auto cn = plain_normalize(ctr, ctr), ct = plain_normalize(ctr, slice(xc, tr, te));
    double mean = 0, var = 0;
    for (std::size_t i = 0; i < tr; ++i) mean += y[i];
    mean /= tr;
    for (std::size_t i = 0; i < tr; ++i) var += (y[i] - mean) * (y[i] - mean);
    const double sd = std::max(std::sqrt(var / tr), 1e-9);
    std::vector<double> ytr, yte;
    for (std::size_t i = 0; i < tr; ++i) ytr.push_back(std::clamp((y[i] - mean) / sd, -5.0, 5.0));
    // Test targets use the training mean and deviation and, unlike the training targets, are not
    // clamped.
    for (std::size_t i = tr; i < te; ++i) yte.push_back((y[i] - mean) / sd);
    double bm = 0, cm = 0, ba = 0, ca = 0, corr = 0;
    for (std::size_t j = 0; j < 2; ++j) {
      // Both networks get the same seed, yet start differently: the number of inputs changes both
      // the range and the count of the draws.
      PlainNet nb(3, 8, 10007 + 997 * k + 97 * j), nc(6, 8, 10007 + 997 * k + 97 * j);
      nb.fit(bn, ytr, 5, 0.008);
      nc.fit(cn, ytr, 5, 0.008);
      std::vector<double> a, pc;
      double sb = 0, sc = 0, hb = 0, hc = 0;
      for (std::size_t i = 0; i < yte.size(); ++i) {
        const double p1 = nb.out(bt[i], a), p2 = nc.out(ct[i], a);
        pc.push_back(p2);
        sb += (p1 - yte[i]) * (p1 - yte[i]);
        sc += (p2 - yte[i]) * (p2 - yte[i]);
        // The targets are centred on the training mean, so a hit means the same side of that mean,
        // not the same sign of the raw return.
        hb += std::signbit(p1) == std::signbit(yte[i]);
        hc += std::signbit(p2) == std::signbit(yte[i]);
      }
      const double N = yte.size();
      bm += sb / N / 2, cm += sc / N / 2, ba += hb / N / 2, ca += hc / N / 2;
      // Both sums cover the same test samples, so comparing them is the same as comparing the mean
      // errors.
      wins += sc < sb;
      double mp = 0, my = 0, vp = 0, vy = 0, cv = 0;
      for (std::size_t i = 0; i < pc.size(); ++i) mp += pc[i] / N, my += yte[i] / N;
      for (std::size_t i = 0; i < pc.size(); ++i)
        vp += (pc[i] - mp) * (pc[i] - mp), vy += (yte[i] - my) * (yte[i] - my), cv += (pc[i] - mp) * (yte[i] - my);
      corr += cv / (std::max(std::sqrt(vp / N), 1e-9) * N * std::max(std::sqrt(vy / N), 1e-9)) / 2;
    }
    const NeuralFoldResult& g = got->folds[k];
    EXPECT_EQ(g.train_samples, tr);
    EXPECT_EQ(g.test_samples, te - tr);
    // A tolerance, not equality: the same sums added in another order differ in their last digits.
    EXPECT_NEAR(g.baseline_mse, bm, 1e-6);
    EXPECT_NEAR(g.challenger_mse, cm, 1e-6);
    EXPECT_NEAR(g.baseline_direction_accuracy, ba, 1e-6);
    EXPECT_NEAR(g.challenger_direction_accuracy, ca, 1e-6);
    EXPECT_NEAR(g.challenger_prediction_correlation, corr, 1e-6);
  }
  // Two folds with two seeds each make four contests.
  EXPECT_NEAR(got->seed_agreement, wins / 4, 1e-12);
  EXPECT_EQ(got->architecture,
            "baseline[returns,vol] vs challenger[baseline,feature,lag,feature²] · MLP(tanh) · expanding walk-forward");

  // One result, run twice and on one thread or eight, field for field.
  const NeuralFeatureConfig route{4, 4, 35, 3, 16, 0.008};
  // The first column comes again as the third, so the parallel run handles equal work in two
  // places.
  const std::vector<std::vector<double>> columns{f, noise(m, 12), f};
  std::string one, eight;
  {
    // The limit holds only while this object lives, hence a scope for each setting.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
    for (const auto& r : evaluate_neural_features(c, columns, route)) one += r ? to_json(to_generic(*r)) : "none";
  }
  {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 8);
    for (const auto& r : evaluate_neural_features(c, columns, route)) eight += r ? to_json(to_generic(*r)) : "none";
  }
  // Texts are compared, so the numbers must agree in each written digit; a sum whose order
  // depended on the threads would show here.
  EXPECT_EQ(one, eight);
  EXPECT_EQ(to_json(to_generic(*evaluate_neural_feature(c, f, route))),
            to_json(to_generic(*evaluate_neural_feature(c, f, route))));
}

TEST(FeatureRegistryFile, UnreadableShapesReadEmptyAndMissingFieldsTakeDefaults) {
  TempDir dir;
  const auto file = feature_registry_path(dir.path());
  // One bad entry empties the whole registry instead of being skipped. The list covers wrong
  // shapes, text after the JSON, missing fields and a key given twice.
  for (const char* text : {"{}", "[]", "  \n", "not json", R"({"entries":[]} x)", R"({"entries":[{"feature":"a"}]})",
                           R"({"entries":[{"feature":"a","status":"watch","score":null,"score":1}]})"}) {
    write_text(file, text);
    EXPECT_TRUE(load_feature_registry(file).entries.empty()) << text;
  }
  // Entries may be objects or arrays in field order, so ["b","watch",2] gives feature, status and
  // score. A status outside the usual words is kept, and the unknown key "extra" is dropped.
  write_text(file, R"({"entries":[{"feature":"a","status":"odd","extra":1},["b","watch",2]]})");
  const FeatureRegistry reg = load_feature_registry(file);
  ASSERT_EQ(reg.entries.size(), 2u);
  EXPECT_EQ(to_json(reg), R"({"entries":[{"feature":"a","status":"odd","score":0.0,"notes":"","promoted_at":0,)"
                          R"("metrics_snapshot":null},{"feature":"b","status":"watch","score":2.0,"notes":"",)"
                          R"("promoted_at":0,"metrics_snapshot":null}]})");
  // What a promote writes, the notebook's context pack reads back.
  ASSERT_EQ(promote_feature(file, {"rsi", "kept", "watch", 0.7, json{{"ic", 0.04}}}, 1700000000).status, 200);
  const auto notebook_view = read_feature_registry(dir.path());
  ASSERT_EQ(notebook_view.size(), 3u);
  // The promoted entry is placed ahead of the two that were already in the file.
  EXPECT_EQ(notebook_view[0].feature, "rsi");
  EXPECT_EQ(notebook_view[0].score, 0.7);
  EXPECT_EQ(notebook_view[0].metrics_snapshot, (json{{"ic", 0.04}}));
  // The generic form has its keys sorted, while to_json above writes them in the record's own
  // order; both texts are fixed here.
  EXPECT_EQ(feature_registry_to_generic(reg)["entries"][1].dump(),
            R"({"feature":"b","metrics_snapshot":null,"notes":"","promoted_at":0,"score":2.0,"status":"watch"})");
}

}  // namespace
}  // namespace zeph::testing
