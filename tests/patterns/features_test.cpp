// Causal pattern columns: the values against the literal per-bar measures, the availability boundary, the refusals,
// and the publication into the loaded dataset (names, overwrite, a load racing the computation, the restore).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <thread>

#include "base/json_writer.h"
#include "patterns/features.h"
#include "patterns/names.h"
#include "patterns/restore.h"
#include "reports_api/reports_api.h"
#include "server/state.h"
#include "test_support.h"

namespace zeph::testing {
namespace {

using nlohmann::json;

// Deterministic bars 60 seconds apart: a sine with a period of about 21 bars plus a small ramp
// repeating every 7. Bar 0 has close 100, open 99.6, high 101 and low 98.8. t0 moves only the
// timestamps, so two calls with different starts give the same prices.
std::vector<Bar> wave_bars(std::size_t n, std::int64_t t0 = 1000) {
  std::vector<Bar> bars;
  for (std::size_t i = 0; i < n; ++i) {
    const double c = 100.0 + 10.0 * std::sin(0.3 * static_cast<double>(i)) + 0.05 * static_cast<double>(i % 7);
    bars.push_back({t0 + static_cast<std::int64_t>(i) * 60, c - 0.4, c + 1.0, c - 1.2, c, 1000.0 + i});
  }
  return bars;
}

// The caller must keep from + n within the bars; the index is not checked.
std::vector<double> closes_of(const std::vector<Bar>& bars, std::size_t from, std::size_t n) {
  std::vector<double> out;
  for (std::size_t i = from; i < from + n; ++i) out.push_back(bars[i].close);
  return out;
}

// NaN is unequal to itself, so a plain comparison would fail on every bar without a score. Other
// values must match exactly with no tolerance, though 0.0 and -0.0 count as equal.
bool same_bits(double a, double b) { return std::isnan(a) ? std::isnan(b) : a == b; }

// Compares the whole column with a direct calculation that scores each window separately, for
// three availability boundaries.
TEST(PatternFeatures, ClosesColumnIsTheShapeSimilarityOfEachBarsWindowFromTheBoundaryOn) {
  std::vector<Bar> bars = wave_bars(3000);
  bars[1500].close = -1.0;  // one unusable close: only the windows holding it are NaN
  // The 30 query closes set the window length, so the first full window ends at bar 29.
  const auto query = closes_of(bars, 40, 30);
  const auto z = *z_normalize(query);
  // The last two boundaries, bar 700's own time and one second earlier, must give the same column:
  // bar 699 is 59 seconds before the earlier one, so 700 is the first bar at or after both.
  for (const std::int64_t from : {std::int64_t{0}, bars[700].timestamp, bars[700].timestamp - 1}) {
    auto col = compute_causal_pattern_similarity_feature(bars, query, from);
    ASSERT_TRUE(col) << col.error();
    const std::size_t start = from == 0 ? 0 : 700;
    for (std::size_t i = 0; i < bars.size(); ++i) {
      double want = NAN;
      // The boundary limits which bars get a score, not what their windows contain: with a start
      // of 700, the first scored window covers bars 671 to 700. A window that cannot be scored is
      // expected as NaN.
      if (i >= std::max<std::size_t>(start, 29))
        want = pattern_shape_similarity(z, std::span<const Bar>(bars).subspan(i - 29, 30)).value_or(NAN);
      ASSERT_TRUE(same_bits((*col)[i], want)) << "bar " << i << " from " << from;
    }
    // Bar 1500 is part of the windows ending at 1500 through 1529. The window ending at 1530
    // begins at 1501 and is scored again.
    EXPECT_TRUE(std::isnan((*col)[1500 + 29]) && std::isnan((*col)[1500]));
    EXPECT_FALSE(std::isnan((*col)[1499]));
    EXPECT_FALSE(std::isnan((*col)[1530]));
  }
}

// Goes through the three computations one after another and checks the exact message for each
// input they refuse.
TEST(PatternFeatures, ComputationsRefuseWhatCannotBeScored) {
  const std::vector<Bar> bars = wave_bars(60);
  std::vector<Bar> unsorted = bars;
  // Swapping two neighbouring timestamps breaks the order while bar count and prices stay valid,
  // so only the order check can refuse it.
  std::swap(unsorted[3].timestamp, unsorted[4].timestamp);
  const auto q = [&](std::size_t n) { return closes_of(bars, 0, n); };
  std::vector<double> zero = q(12), flat(12, 5.0);
  zero[3] = 0.0;
  // Lengths 9 and 401 lie just outside the allowed 10 to 400, 11 bars are one too few for a query
  // of 12, and the last boundary is one second after the final bar.
  const struct {
    std::vector<Bar> bars;
    std::vector<double> query;
    std::int64_t from;
    std::string message;
  } closes_cases[] = {
      {bars, q(9), 0, "query_closes length must be between 10 and 400"},
      {bars, std::vector<double>(401, 1.0), 0, "query_closes length must be between 10 and 400"},
      {bars, zero, 0, "query_closes must contain only finite positive prices"},
      {bars, flat, 0, "query_closes have no usable price variation"},
      {wave_bars(11), q(12), 0, "dataset has 11 bars but motif requires 12"},
      {unsorted, q(12), 0, "loaded dataset timestamps must be strictly increasing"},
      {bars, q(12), bars.back().timestamp + 1, "available_from_timestamp is after the loaded dataset"},
  };
  for (const auto& c : closes_cases) {
    auto r = compute_causal_pattern_similarity_feature(c.bars, c.query, c.from);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error(), c.message);
  }
  // Both ends of the length range, 10 and 400, are accepted.
  EXPECT_TRUE(compute_causal_pattern_similarity_feature(bars, q(10), 0));
  EXPECT_TRUE(compute_causal_pattern_similarity_feature(wave_bars(500), closes_of(wave_bars(500), 0, 400), 0));

  // The flat candle has equal high and low, so it has no range to measure against. Its message
  // counts candles from one, which makes the second entry "candle 2".
  const CandlestickPatternCandle good{100, 102, 99, 101, std::nullopt}, flat_candle{1, 1, 1, 1, std::nullopt};
  EXPECT_EQ(compute_causal_candlestick_pattern_feature(bars, {}, 0).error(),
            "candlestick combinations must contain between 1 and 10 candles");
  EXPECT_EQ(compute_causal_candlestick_pattern_feature(bars, std::vector{good, flat_candle}, 0).error(),
            "candle 2 must have a positive high-low range");
  EXPECT_EQ(compute_causal_candlestick_pattern_feature(wave_bars(2), std::vector(3, good), 0).error(),
            "dataset has 2 bars but candlestick pattern requires 3");

  // The table has a row for each bar but no columns, so close can still be read from the bars
  // while macd and atr cannot be found.
  FeatureTable rows(bars.size());
  const std::map<std::string, std::vector<double>> one = {{"close", q(12)}};
  // A missing table is refused even though the close channel needs no column from it. A weight of
  // zero is refused like a negative one, and a constraint can name a missing channel although the
  // drawn channels are all there.
  const struct {
    std::map<std::string, std::vector<double>> channels;
    std::map<std::string, double> weights;
    std::vector<PatternSketchConstraint> constraints;
    const FeatureTable* table;
    std::string message;
  } mc_cases[] = {
      {{}, {}, {}, &rows, "channels must contain at least one drawn series"},
      {{{"close", q(9)}}, {}, {}, &rows, "channel query length must be between 10 and 400"},
      {one, {}, {}, nullptr, "feature rows do not align with loaded bars"},
      {{{"close", flat}}, {}, {}, &rows, "channel 'close' has no usable variation"},
      {{{"macd", q(12)}}, {}, {}, &rows, "channel 'macd' is not loaded"},
      {one, {{"close", 0.0}}, {}, &rows, "weight for 'close' must be positive"},
      {one, {{"close", -2.0}}, {}, &rows, "weight for 'close' must be positive"},
      {one, {}, {{"atr", ">", 1.0, std::nullopt}}, &rows, "channel 'atr' is not loaded"},
  };
  for (const auto& c : mc_cases) {
    auto r = compute_causal_multichannel_pattern_feature(bars, c.table, c.channels, c.weights, c.constraints, 0);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error(), c.message);
  }
}

// Rebuilds each two-candle window by hand and compares its score with the column, with one
// rangeless and one inconsistent bar placed in the data.
TEST(PatternFeatures, CandlestickColumnScoresWidenedWindowsAndSkipsRangelessBars) {
  std::vector<Bar> bars = wave_bars(400);
  bars[200] = {bars[200].timestamp, 50, 50, 50, 50, 1};  // no range: NaN wherever it is in the window
  bars[300].high = bars[300].close - 0.5;                 // high below close: widened, still scored
  const std::vector<CandlestickPatternCandle> query = {{100, 103, 99, 102, std::nullopt},
                                                       {102, 102.5, 97, 98, std::nullopt}};
  auto col = compute_causal_candlestick_pattern_feature(bars, query, bars[100].timestamp);
  ASSERT_TRUE(col) << col.error();
  for (std::size_t i = 0; i < bars.size(); ++i) {
    double want = NAN;
    // The query has two candles, so bar 200 is in the windows ending at 200 and 201. The window
    // ending at 100 still reads bar 99, which lies before the boundary.
    if (i >= 100 && i != 200 && i != 201) {
      std::vector<CandlestickPatternCandle> w;
      for (std::size_t k = i - 1; k <= i; ++k) {
        const Bar& b = bars[k];
        // The high and low are stretched to contain open and close. At bar 300 the high is 0.5
        // below the close and the open 0.4 below it, so the high becomes the close itself.
        w.push_back({b.open, std::max({b.high, b.open, b.close}), std::min({b.low, b.open, b.close}), b.close,
                     b.volume});
      }
      want = candlestick_similarity_for_window(query, w)->score;
    }
    ASSERT_TRUE(same_bits((*col)[i], want)) << "bar " << i;
  }
}

// Checks the combined column against a direct calculation, with a default weight, a wrongly cased
// weight, an explicit weight and a constraint.
TEST(PatternFeatures, MultichannelColumnIsTheWeightedMeanInNameOrderUnderItsConstraints) {
  const std::vector<Bar> bars = wave_bars(800);
  FeatureTable rows(bars.size());
  const std::size_t col = rows.add_column("osc");
  for (std::size_t i = 0; i < bars.size(); ++i) rows.set(col, i, std::cos(0.11 * static_cast<double>(i)));
  // One missing value blanks the windows ending at bars 500 to 539.
  rows.set(col, 500, NAN);
  // The channels have 12 and 40 points; the longer one decides the window, so the first full
  // window ends at bar 39.
  std::map<std::string, std::vector<double>> channels = {{"Close", closes_of(bars, 0, 12)},
                                                         {"osc", std::vector<double>(40)}};
  for (std::size_t i = 0; i < 40; ++i) channels["osc"][i] = std::sin(0.2 * static_cast<double>(i));
  const std::vector<PatternSketchConstraint> gt = {{"osc", ">", -0.5, std::nullopt}};

  // Reference calculation for the column. It takes the weight expected for "Close" as an argument,
  // so the weight lookup of the code under test is checked too.
  auto literal = [&](double close_weight, const std::vector<PatternSketchConstraint>& constraints) {
    const auto zc = *z_normalize(*resample_pattern_sketch(channels["Close"], 40));
    const auto zo = *z_normalize(*resample_pattern_sketch(channels["osc"], 40));
    const auto closes = *pattern_channel_values(bars, &rows, "Close");
    const auto osc = *pattern_channel_values(bars, &rows, "osc");
    std::vector<double> out(bars.size(), NAN);
    for (std::size_t i = 39; i < bars.size(); ++i) {
      bool pass = true;
      // A constraint looks at the value of the scored bar only, not at the rest of its window.
      for (const auto& c : constraints) pass = pass && pattern_constraint_passes(c, osc[i]);
      if (!pass) continue;
      auto a = pattern_series_similarity(zc, std::span<const double>(closes).subspan(i - 39, 40));
      auto b = pattern_series_similarity(zo, std::span<const double>(osc).subspan(i - 39, 40));
      // If one channel has no score the bar has none either; the mean is not taken over the
      // remaining channel.
      if (!a || !b) continue;
      // Floating-point sums depend on their order and the result is compared exactly, so "Close"
      // must be added before "osc". With weights 0.55 and 1.0 and scores 0.8 and 0.6 the mean is
      // 1.04 / 1.55, about 0.671.
      double s = 0, w = 0;
      w += close_weight;
      s += close_weight * *a;
      w += 1.0;
      s += 1.0 * *b;
      out[i] = pattern_detail::clamp_similarity(s / w);
    }
    return out;
  };
  // Takes the weights handed to the computation and, separately, the weight that "Close" should
  // end up with.
  auto check = [&](const std::map<std::string, double>& weights, double close_weight,
                   const std::vector<PatternSketchConstraint>& constraints) {
    auto got = compute_causal_multichannel_pattern_feature(bars, &rows, channels, weights, constraints, 0);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->second, 40u);  // the 12-point channel is resampled to the longest one
    const auto want = literal(close_weight, constraints);
    for (std::size_t i = 0; i < bars.size(); ++i) ASSERT_TRUE(same_bits(got->first[i], want[i])) << "bar " << i;
    // Checked only without constraints, because a constraint can blank bars for its own reasons.
    // The window ending at 540 starts at 501, just past the missing value.
    if (constraints.empty()) {
      EXPECT_TRUE(std::isnan(got->first[500]) && std::isnan(got->first[539]) && !std::isnan(got->first[540]));
    }
  };
  check({}, 0.55, {});                      // "Close" is the close channel with its default weight
  check({{"close", 3.0}}, 0.55, {});        // an entry under another letter case is not its weight
  check({{"Close", 1.0}}, 1.0, gt);         // its own entry replaces the default; the constraint masks bars
  // An unknown operator is not an error: no bar passes it, so the call succeeds with a column of
  // NaN.
  auto none = compute_causal_multichannel_pattern_feature(bars, &rows, channels, {},
                                                          std::vector<PatternSketchConstraint>{{"osc", "~", 0, {}}}, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(std::all_of(none->first.begin(), none->first.end(), [](double v) { return std::isnan(v); }));
}

// A state with a loaded dataset of `n` wave bars and one column of its own.
struct Served {
  // Must be declared before the state, which is constructed from its path and has to be destroyed
  // before the folder is.
  TempDir store;
  std::shared_ptr<AppStateCli> state = AppStateCli::new_with_api_key(std::nullopt, store.path());

  // Builds a dataset in memory and publishes it as new data, without reading a file. Calling it
  // again replaces the loaded dataset.
  void load(std::size_t n, std::int64_t t0 = 1000) {
    LoadedDataset d;
    const auto bars = wave_bars(n, t0);
    d.bars = bars;
    d.features = FeatureTable(n);
    auto col = d.features.add_column("rsi_14");
    for (std::size_t i = 0; i < n; ++i) d.features.set(col, i, 50.0);
    d.engine_config = EngineConfig{};
    d.path = "/data/wave.csv";
    // publish_dataset takes the held lock as an argument, so it has to be acquired first; it is
    // kept until the function returns.
    auto held = state->lock_load();
    state->publish_dataset(*held, std::move(d), DatasetChange::NewData);
  }
};

PatternFeatureMaterializeRequest closes_request(std::int64_t from, std::optional<std::string> name = std::nullopt) {
  PatternFeatureMaterializeRequest r;
  // The query comes from its own set of wave bars, so it is the same whichever dataset is loaded.
  // Its 25 closes make bar 24 the first one that can be scored.
  r.query_closes = closes_of(wave_bars(100), 10, 25);
  r.available_from_timestamp = from;
  r.feature_name = std::move(name);
  return r;
}

// Follows one column through refusals, first publication, a name conflict and an overwrite,
// comparing dataset snapshots taken in between.
TEST(PatternFeatures, MaterialisingPublishesThePresentColumnUnderItsNameAndSharesTheRest) {
  Served s;
  EXPECT_EQ(materialize_pattern_feature(*s.state, closes_request(0)).error().message, "No dataset loaded");
  s.load(500);
  // Keeps the old dataset alive, so it can be compared with the one published later.
  const auto before = s.state->dataset();

  // A name may not begin with a digit, and the next request shows that 97 characters are too many.
  auto bad = closes_request(0, "9lives");
  EXPECT_EQ(materialize_pattern_feature(*s.state, bad).error().status, 400);
  EXPECT_EQ(materialize_pattern_feature(*s.state, closes_request(0, std::string(97, 'a'))).error().status, 400);
  auto both = closes_request(0);
  // The request already has query_closes, so adding candles gives it two query types.
  both.candles = {{100, 102, 99, 101, std::nullopt}};
  EXPECT_EQ(materialize_pattern_feature(*s.state, both).error().message,
            "provide exactly one query type: candles, channels, or query_closes");

  // A blank name falls back to the generated one; the digest ignores name and overwrite.
  const auto req = closes_request(before->bars[300].timestamp, std::string(" \u00a0 "));
  auto out = materialize_pattern_feature(*s.state, req);
  ASSERT_TRUE(out) << out.error().message;
  const std::string name = generated_pattern_feature_name(req.query_closes, req.available_from_timestamp);
  EXPECT_EQ(out->response.feature_name, name);
  EXPECT_EQ(out->response.method, "frozen_z_normalized_close_shape_rolling_v1");
  // Bar 300 has more than 24 bars before it, so the boundary and not the warm-up decides the first
  // computed row.
  EXPECT_EQ(out->response.first_computed_timestamp, before->bars[300].timestamp);
  // Each of the 500 rows is counted once, either as computed or as skipped.
  EXPECT_EQ(out->response.computed_rows + out->response.warmup_or_embargoed_rows, 500u);
  EXPECT_EQ(out->response.example_short_condition, name + " >= 0.90");
  EXPECT_FALSE(out->response.overwritten);

  const auto after = s.state->dataset();
  // Adding a column keeps the generation, since the bars are still the same load. The unchanged
  // rows and the rsi_14 column are shared with the old dataset, not copied.
  EXPECT_EQ(after->generation, before->generation);
  EXPECT_TRUE(after->bars.shares_rows_with(before->bars));
  EXPECT_TRUE(after->features.shares_column_with(before->features, *before->features.find("rsi_14")));
  const std::size_t col = *after->features.find(name);
  for (std::size_t i = 0; i < 500; ++i) ASSERT_TRUE(after->features.present(col, i)) << i;  // NaN cells are present
  // Bar 0 lies before the boundary, so its cell exists but holds NaN.
  EXPECT_TRUE(std::isnan(after->features.value(col, 0)));
  // The new column was added after rsi_14 but is listed first, so the keys do not follow the order
  // of insertion.
  EXPECT_EQ(after->features.row_keys(0), (std::vector<std::string>{name, "rsi_14"}));

  auto again = materialize_pattern_feature(*s.state, req);
  EXPECT_EQ(again.error().status, 409);
  EXPECT_EQ(again.error().message, "feature '" + name + "' already exists; pass overwrite=true to replace it");
  // The spaces around the name are trimmed, so this addresses the existing column.
  auto replace = closes_request(0, "  " + name + " ");
  replace.overwrite = true;
  auto replaced = materialize_pattern_feature(*s.state, replace);
  ASSERT_TRUE(replaced) << replaced.error().message;
  EXPECT_TRUE(replaced->response.overwritten);
  const auto last = s.state->dataset();
  // Bar 30 had no score under the old boundary at bar 300. With a boundary of 0 it has one, which
  // shows that the values were replaced and not just the flag set.
  EXPECT_FALSE(std::isnan(last->features.value(*last->features.find(name), 30)));
  EXPECT_EQ(last->features.column_count(), 2u);
}

// Forces the order compute, load, publish with two promises, so the race happens on every run and
// does not depend on timing.
TEST(PatternFeatures, ALoadDuringTheComputationWinsAndTheRowsStayUntouched) {
  Served s;
  s.load(400);
  // The worker signals computed from its callback and then waits for loaded. Both are declared
  // before the worker, so they outlive its task.
  std::promise<void> computed, loaded;
  auto worker = std::async(std::launch::async, [&] {
    return materialize_pattern_feature(*s.state, closes_request(0, "racer"), [&] {
      computed.set_value();
      loaded.get_future().wait();
    });
  });
  computed.get_future().wait();
  s.load(400, 5000);  // the same bar count: only the generation tells the datasets apart
  // Lets the worker go on to publish only after the second load is in place.
  loaded.set_value();
  auto out = worker.get();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().status, 409);
  EXPECT_EQ(out.error().message, "Dataset changed while pattern feature was being computed; retry");
  EXPECT_FALSE(s.state->dataset()->features.find("racer"));
  // The first load began at timestamp 1000, so 5000 shows that the later dataset is still the one
  // being served.
  EXPECT_EQ(s.state->dataset()->bars.front().timestamp, 5000);
}

// Starts without a dataset and repairs the report step by step, so each call gets past the
// previous failure and meets the next one.
TEST(PatternFeatures, RestoreRebuildsTheStoredSpecAndNamesEachFailure) {
  Served s;
  ReportHooks hooks;
  // The reports code reaches the pattern restore only through this hook.
  hooks.restore_pattern_feature = restore_pattern_report_feature;
  Report plain;
  // The capital letter makes this a different kind. There is nothing to restore, so the call
  // succeeds even with no dataset loaded.
  plain.research = json{{"kind", "Pattern_experiment"}};
  EXPECT_TRUE(restore_report_research_feature(*s.state, plain, hooks));

  Report r;
  json spec = json::parse(to_json(closes_request(0, "kept")));
  // Removed so that the first rebuild runs from a spec that has no overwrite field; one is added
  // further down.
  spec.erase("overwrite");
  r.research = json{{"kind", "pattern_experiment"}};
  EXPECT_EQ(restore_report_research_feature(*s.state, r, hooks).error(),
            "Pattern Report is missing research.pattern_spec");
  (*r.research)["pattern_spec"] = json{{"query_closes", spec["query_closes"]}};
  EXPECT_THAT(restore_report_research_feature(*s.state, r, hooks).error(),
              ::testing::StartsWith("Invalid archived pattern definition: missing field `available_from_timestamp`"));
  (*r.research)["pattern_spec"] = spec;
  // The spec is now valid, so the failure comes from the computation, and its status is carried
  // into the message.
  EXPECT_EQ(restore_report_research_feature(*s.state, r, hooks).error(),
            "Pattern feature restore HTTP 412: No dataset loaded");
  s.load(300);
  ASSERT_TRUE(restore_report_research_feature(*s.state, r, hooks));
  (*r.research)["pattern_spec"]["overwrite"] = false;  // a stored overwrite never blocks the rebuild
  // The column is already there from the first restore. An ordinary request without overwrite
  // would be answered with 409 at this point.
  ASSERT_TRUE(restore_report_research_feature(*s.state, r, hooks));
  EXPECT_TRUE(s.state->dataset()->features.find("kept"));
}

}  // namespace
}  // namespace zeph::testing
