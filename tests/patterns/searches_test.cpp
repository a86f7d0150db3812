// The four searches on small fixtures whose answers can be worked out by hand, and on the S&P 500 example for
// the answers that must not depend on the thread count.
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cmath>
#include <filesystem>
#include <random>

#include "base/json_writer.h"
#include "data/bar_files.h"
#include "patterns/analogues.h"
#include "patterns/candlesticks.h"
#include "patterns/discovery.h"
#include "patterns/sketch.h"

namespace zeph {
namespace {

// Derives whole candles from closes: a close of 10 gives open 9.5, high 11 and low 9. Bars are 60
// seconds apart starting at 1000, which the anchor tests count on. Volume is constant, so a test
// that matches on volume has to vary it first.
std::vector<Bar> bars_from(const std::vector<double>& closes) {
  std::vector<Bar> bars(closes.size());
  for (std::size_t i = 0; i < closes.size(); ++i)
    bars[i] = {1000 + 60 * static_cast<std::int64_t>(i), closes[i] - 0.5, closes[i] + 1, closes[i] - 1, closes[i], 100};
  return bars;
}

// A seeded random walk with unit steps. It starts at 1000 so that closes stay far above zero over
// the lengths used here. The standard does not fix the algorithm of normal_distribution, so tests
// on these series should check counts and relations, not particular prices.
std::vector<double> walk(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> step(0.0, 1.0);
  std::vector<double> x(n);
  double p = 1000.0;
  for (auto& v : x) v = (p += step(gen));
  return x;
}

// The file is read on the first call and then shared by the tests that use it, hence the const
// reference.
const std::vector<Bar>& sp500() {
  static const std::vector<Bar> bars = *load_csv_bars(std::filesystem::path(ZEPH_SOURCE_DIR) / "examples/sp500.csv");
  return bars;
}

// Runs a search with TBB limited to one thread and returns its answer as JSON. The callers compare
// this text with an unlimited run, so a difference in order or in the last digit of a number shows
// up.
template <class F>
std::string at_one_thread(F&& f) {
  // The limit holds while this object lives, so it has to be a named local that outlasts the call
  // to f().
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
  return to_json(*f());
}

TEST(AnalogueSearch, RefusalsAndBounds) {
  // With 100 bars the default query of 40 starts at index 60. A candidate needs its own 40 bars
  // plus 24 bars of outcome before that, 64 in all, so a default request is refused.
  const auto bars = bars_from(walk(100, 1));
  struct Case {
    PatternAnalogueRequest req;
    std::string message;
  };
  std::vector<double> flat_tail = walk(200, 2);
  // Flattens exactly the last 40 closes, which are the default query window. The history before it
  // still varies, so the refusal is about the query.
  std::fill(flat_tail.end() - 40, flat_tail.end(), 5.0);
  PatternAnalogueRequest zeros, before, short_anchor;
  zeros.forecast_horizons = {0, 0};
  // The first bar has timestamp 1000, so 999 comes before the whole dataset. The next anchor, bar
  // 30, exists but has just 31 bars up to and including itself, fewer than the 40 needed.
  before.anchor_timestamp = 999;
  short_anchor.anchor_timestamp = bars[30].timestamp;
  for (const auto& c : std::vector<Case>{
           {{},
            "not enough purged history: query starts at 60, need at least 64 earlier bars for a pattern plus "
            "outcomes"},
           {zeros, "forecast_horizons must contain at least one positive horizon"},
           {before, "anchor_timestamp is before the loaded dataset"},
           {short_anchor, "not enough bars before the query anchor: need at least 40, have 31"}}) {
    auto r = find_pattern_analogues_in_bars(bars, c.req);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error(), c.message);
  }
  EXPECT_EQ(find_pattern_analogues_in_bars(bars_from(flat_tail), {}).error(),
            "query window has no usable price variation");
  auto broken = bars;
  broken[3].close = 0;
  EXPECT_EQ(find_pattern_analogues_in_bars(broken, {}).error(),
            "loaded dataset contains non-finite or non-positive close prices");
  // Starts again from the good bars, so that the zero close above does not hide the timestamp
  // check. Two equal timestamps are enough for a refusal.
  broken = bars;
  broken[5].timestamp = broken[4].timestamp;
  EXPECT_EQ(find_pattern_analogues_in_bars(broken, {}).error(),
            "loaded dataset timestamps must be strictly increasing");

  // The query starting exactly at the separation leaves one window, at start 0.
  auto one = find_pattern_analogues_in_bars(bars_from(walk(104, 3)), [] {
    PatternAnalogueRequest r;
    // Accepts whatever score the single window gets, so the match count does not depend on the
    // random prices.
    r.min_similarity = -1;
    return r;
  }());
  ASSERT_TRUE(one);
  EXPECT_EQ(one->eligible_windows, 1u);
  EXPECT_EQ(one->matches.size(), 1u);

  const auto many = bars_from(walk(400, 4));
  // The values lie outside their limits and the reported parameters show what was used: length 5
  // becomes 10, top_k 0 becomes 1, stride 500 becomes 100, similarity -7 becomes -1 and horizon
  // 1000 becomes 300. The separation is query length plus longest horizon, 10 + 300 = 310.
  PatternAnalogueRequest clamped;
  clamped.query_length = 5;
  clamped.top_k = 0;
  clamped.candidate_stride = 500;
  clamped.forecast_horizons = {24, 4, 4, 1000};
  clamped.min_similarity = -7;
  auto r = find_pattern_analogues_in_bars(many, clamped);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(to_json(r->parameters),
            R"({"query_length":10,"forecast_horizons":[4,24,300],"top_k":1,"min_similarity":-1.0,)"
            R"("candidate_stride":100,"purged_before_index":390,"independent_match_separation_bars":310})");
  EXPECT_EQ(r->eligible_windows, 1u);  // (390 - 310) / 100 + 1
  EXPECT_EQ(r->warnings.back(), "candidate_stride=100 sampled the history; rerun with 1 for full coverage.");
  EXPECT_EQ(r->warnings.size(), 4u);

  PatternAnalogueRequest anchored;
  // A horizon of 1 lowers the history needed to 40 + 1 bars. The query ending at bar 99 starts at
  // 60 and so has enough; with the default 24-bar outcome it would be refused.
  anchored.forecast_horizons = {1};
  anchored.anchor_timestamp = many[99].timestamp;
  EXPECT_EQ(find_pattern_analogues_in_bars(many, anchored)->query.end_index, 99u);
  // Bars are 60 seconds apart, so 59 seconds later still lies before bar 100. The anchor is the
  // last bar at or before the given time, and a time beyond the data selects the last bar.
  anchored.anchor_timestamp = many[99].timestamp + 59;
  EXPECT_EQ(find_pattern_analogues_in_bars(many, anchored)->query.end_index, 99u);
  anchored.anchor_timestamp = many.back().timestamp + 1'000'000;
  EXPECT_EQ(find_pattern_analogues_in_bars(many, anchored)->query.end_index, 399u);
}

TEST(AnalogueSearch, RanksTiesByStartAndKeepsMatchesApart) {
  // The last ten closes planted again at 10, 20 and 31: equal scores; 20 lies within 11 bars of 10.
  std::vector<double> x = walk(100, 5);
  // The copies fill bars 10-19, 20-29 and 31-40. Query length 10 plus horizon 1 gives a separation
  // of 11, so 20 is too close to 10 while 31 is far enough from it. Taking the tied windows in
  // order of start must therefore keep 10 and 31.
  for (std::size_t start : {10u, 20u, 31u})
    for (std::size_t i = 0; i < 10; ++i) x[start + i] = x[90 + i];
  PatternAnalogueRequest req;
  req.query_length = 10;
  req.forecast_horizons = {1};
  req.top_k = 5;
  req.min_similarity = 0.99;
  auto r = find_pattern_analogues_in_bars(bars_from(x), req);
  ASSERT_TRUE(r);
  ASSERT_GE(r->matches.size(), 2u);
  EXPECT_EQ(r->matches[0].start_index, 10u);
  EXPECT_EQ(r->matches[1].start_index, 31u);
  EXPECT_EQ(r->matches[0].similarity, r->matches[1].similarity);
  // Compares all pairs of matches. The starts are unsigned, so the smaller is taken from the
  // larger to avoid wrapping around. A later match may not score higher than an earlier one.
  for (std::size_t i = 0; i < r->matches.size(); ++i) {
    EXPECT_NE(r->matches[i].start_index, 20u);
    for (std::size_t j = 0; j < i; ++j) {
      const auto a = r->matches[i].start_index, b = r->matches[j].start_index;
      EXPECT_GE(a > b ? a - b : b - a, 11u);
      EXPECT_LE(r->matches[i].similarity, r->matches[j].similarity);
    }
  }
  const auto& m = r->matches[0];
  EXPECT_EQ(m.end_index, 19u);
  // The return runs from the window's last close, bar 19, to the close one bar later. The expected
  // value uses the same arithmetic on the same closes, which allows an exact comparison.
  EXPECT_EQ(m.forward_returns[0].return_pct, (x[20] / x[19] - 1.0) * 100.0);

  req.min_similarity = 1.0;  // nothing scores above 1 after the clamp here
  auto none = find_pattern_analogues_in_bars(bars_from(walk(300, 6)), req);
  // Finding nothing is a successful answer: the lists and samples are empty, the bias says that
  // evidence is insufficient and a warning gives the count.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->matches.empty());
  EXPECT_EQ(none->outcome_stats[0].samples, 0u);
  EXPECT_EQ(none->directional_bias, "insufficient_evidence");
  EXPECT_EQ(none->warnings[2],
            "Only 0 independent matches passed the similarity threshold; directional evidence is weak.");
}

TEST(CandlestickSearch, RefusalsTailAndWindows) {
  // Searches for a one-candle preset on n bars, with the other settings at their defaults, to find
  // the smallest usable dataset.
  auto doji = [](std::size_t n) {
    CandlestickPatternRequest r;
    r.preset = "doji";
    return search_candlestick_patterns_in_bars(bars_from(walk(n, 7)), r);
  };
  EXPECT_EQ(doji(32).error(), "not enough data before the reserved validation tail");
  // 33 bars is the shortest length accepted. The count for 100 bars fits 80 research bars before
  // the tail: 80 - 1 - 24 + 1 = 56 starts for one candle with a 24-bar outcome.
  EXPECT_EQ(doji(33)->eligible_windows, 2u);
  EXPECT_EQ(doji(100)->eligible_windows, 56u);

  const auto bars = bars_from(walk(200, 8));
  const CandlestickPatternCandle ok{100, 103, 97, 101, {}};
  struct Case {
    CandlestickPatternRequest req;
    std::string message;
  };
  CandlestickPatternRequest empty, unknown, eleven, bad_second, zeros;
  unknown.preset = "marubozu";
  eleven.candles.assign(11, ok);
  // The second candle closes at 101 above its high of 100.5. The message counts candles from 1, so
  // it speaks of candle 2.
  bad_second.candles = {ok, {100, 100.5, 97, 101, {}}};
  zeros.preset = "hammer";
  zeros.forecast_horizons = {0};
  for (const auto& c :
       std::vector<Case>{{empty, "provide between 1 and 10 candles, or a candlestick preset"},
                         {unknown,
                          "unknown candlestick preset; use doji, hammer, shooting_star, bullish_engulfing, "
                          "bearish_engulfing, morning_star, evening_star, three_white_soldiers, or three_black_crows"},
                         {eleven, "candlestick combinations must contain between 1 and 10 candles"},
                         {bad_second, "candle 2 is invalid: high must cover open/close and low must be below them"},
                         {zeros, "forecast_horizons must contain at least one positive horizon"}})
    EXPECT_EQ(search_candlestick_patterns_in_bars(bars, c.req).error(), c.message);
  auto nan_volume = bars;
  // One bad volume refuses the whole dataset, even though the search is for a preset and volume is
  // not asked for.
  nan_volume[150].volume = std::nan("");
  EXPECT_EQ(search_candlestick_patterns_in_bars(nan_volume, {.candles = {}, .preset = "doji"}).error(),
            "loaded dataset contains non-finite or inverted OHLCV candles");

  // Drawn candles take precedence over the preset. The name used here is refused when it stands
  // alone, as in the cases above, but is ignored beside candles.
  CandlestickPatternRequest own;
  own.candles = {ok, {101, 104, 100, 103, {}}};
  own.preset = "marubozu";
  EXPECT_EQ(search_candlestick_patterns_in_bars(bars, own)->source, "agent_or_user_ohlc");
  auto soldiers = search_candlestick_patterns_in_bars(bars, {.candles = {}, .preset = " Three-White-Soldiers "});
  // The preset is matched without regard to blanks and capitals, while the source keeps the text
  // as it was sent.
  EXPECT_EQ(soldiers->source, "preset: Three-White-Soldiers ");
  EXPECT_EQ(soldiers->combination_length, 3u);

  // A flat bar drops every window that holds it (still counted); a bar whose high is below its close is
  // compared widened and reported as stored.
  auto odd = bars;
  // Open, high, low and close are all equal, so the bar has no range to scale by. The timestamp is
  // kept so that the series stays in order.
  odd[40] = {odd[40].timestamp, 50, 50, 50, 50, 1};
  odd[60].high = odd[60].close - 0.25;
  CandlestickPatternRequest wide;
  wide.preset = "bullish_engulfing";
  // Goes below the lower limits: similarity -0.3 becomes 0 and a reserve of 0.05 becomes 0.1. The
  // low threshold and large top_k let many windows through, which gives the loop below something
  // to check.
  wide.min_similarity = -0.3;
  wide.top_k = 250;
  wide.candidate_stride = 0;
  wide.reserve_tail_fraction = 0.05;
  wide.forecast_horizons = {3, 1};
  auto r = search_candlestick_patterns_in_bars(odd, wide);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->min_similarity, 0.0);
  EXPECT_EQ(r->reserve_tail_fraction, 0.1);
  // A tenth of 200 bars is reserved, so the research part ends at 180. Two candles and a longest
  // outcome of 3 bars give 180 - 2 - 3 + 1 = 176 starts, and windows holding the flat bar are
  // included in that count.
  const std::size_t end = 200 - 20;
  EXPECT_EQ(r->eligible_windows, end - 2 - 3 + 1);
  // The feature counts as available from the first reserved bar, since the bars before it were
  // used for the search.
  EXPECT_EQ(r->feature_available_from_timestamp, odd[end].timestamp);
  for (const auto& m : r->matches) {
    EXPECT_FALSE(m.start_index <= 40 && 40 <= m.end_index);
    // The furthest outcome bar must also lie before the reserved tail, otherwise the search would
    // already have looked at the data kept for validation.
    EXPECT_LT(m.end_index + 3, end);
    // The closes start with the match's own last bar and run to the longest horizon: 1 + 3 = 4
    // values.
    ASSERT_EQ(m.forward_closes.size(), 4u);
    EXPECT_EQ(m.forward_closes[0], odd[m.end_index].close);
  }
  CandlestickPatternRequest planted;
  // Copies bars 59 and 60 as the wanted candles, with the high raised to the close where it lies
  // below. This is the widened form in which bar 60 is compared, so the window at 59 scores
  // exactly 1.
  for (std::size_t i : {59u, 60u})
    planted.candles.push_back({odd[i].open, std::max(odd[i].high, odd[i].close), odd[i].low, odd[i].close, {}});
  planted.min_similarity = 0.999999;
  auto p = search_candlestick_patterns_in_bars(odd, planted);
  ASSERT_TRUE(p);
  ASSERT_FALSE(p->matches.empty());
  EXPECT_EQ(p->matches[0].start_index, 59u);
  EXPECT_EQ(p->matches[0].similarity, 1.0);
  // The comparison used the widened high, but the reported candle must show the stored one, which
  // lies 0.25 below the close.
  EXPECT_EQ(p->matches[0].candles[1].high, odd[60].high);
  // Goes above the upper limits: similarity 1.7 becomes 1 and a reserve of 0.9 becomes 0.5. No
  // window reaches a score of 1 here, and that is reported as a warning and not as an error.
  CandlestickPatternRequest strict = wide;
  strict.min_similarity = 1.7;
  strict.reserve_tail_fraction = 0.9;
  auto s = search_candlestick_patterns_in_bars(odd, strict);
  EXPECT_EQ(s->min_similarity, 1.0);
  EXPECT_EQ(s->reserve_tail_fraction, 0.5);
  EXPECT_EQ(s->warnings.back(),
            "Only 0 independent matches passed the threshold; forward outcomes are insufficient evidence.");
}

TEST(SketchSearch, ChannelsWeightsConstraintsAndRefusals) {
  const auto bars = bars_from(walk(100, 9));
  struct Case {
    PatternSketchRequest req;
    std::string message;
  };
  // Builds a request from a lambda that sets just the fields a case is about, so the rest keep
  // their defaults.
  auto req = [](auto&& fill) {
    PatternSketchRequest r;
    fill(r);
    return r;
  };
  const std::vector<double> shape = {1, 3, 2};
  std::map<std::string, std::vector<double>> nine;
  // These names are not loaded channels, yet the expected refusal is about their number. The limit
  // is thus checked before the names are looked up.
  for (int i = 0; i < 9; ++i) nine["c" + std::to_string(i)] = shape;
  std::map<std::string, std::vector<double>> eight(std::next(nine.begin()), nine.end());
  // The table fixes several less obvious rules. A single point is no sketch. An unknown preset is
  // refused when it stands beside channels. A preset adds a close channel of its own, so eight
  // channels plus a preset exceed the limit of eight. Plain points also become the close channel,
  // which is why a weight of 0 for close is refused there.
  for (const auto& c : std::vector<Case>{
           {{}, "provide points, preset, or at least one channel sketch"},
           {req([](auto& r) { r.points = {1}; }), "provide points, preset, or at least one channel sketch"},
           {req([&](auto& r) {
              r.channels = {{"close", shape}};
              r.preset = "w";
            }),
            "unknown preset; use spike, crash, v_reversal, or pump_dump"},
           {req([&](auto& r) { r.channels = nine; }), "at most 8 sketch channels are supported"},
           {req([&](auto& r) {
              r.channels = eight;
              r.preset = "spike";
            }),
            "at most 8 sketch channels are supported"},
           {req([](auto& r) {
              r.channels = {{"close", {5, 5, 5}}};
            }),
            "channel 'close' must contain visible vertical variation"},
           {req([&](auto& r) {
              r.points = shape;
              r.channel_weights = {{"close", 0}};
            }),
            "weight for 'close' must be positive"},
           {req([&](auto& r) {
              r.channels = {{"macd", shape}};
            }),
            "channel 'macd' is not loaded"},
           {req([&](auto& r) {
              r.points = shape;
              r.constraints = {{"rsi", "!=", 1, {}}};
            }),
            "unsupported constraint operator '!='"},
           {req([&](auto& r) {
              r.points = shape;
              r.forecast_horizons = {0};
            }),
            "forecast_horizons must contain at least one positive horizon"}})
    EXPECT_EQ(search_pattern_sketch_in_data(bars, nullptr, c.req).error(), c.message);
  // With a fifth reserved, 80 bars leave exactly 64 for research. That equals the 40-bar query
  // plus 24-bar outcome, and the search asks for more than that.
  EXPECT_EQ(
      search_pattern_sketch_in_data(bars_from(walk(80, 9)), nullptr, req([&](auto& r) { r.points = shape; })).error(),
      "not enough data before the reserved tail: need more than 64 research bars");

  // Drawn points win over the preset, so the unknown name is ignored here, although it is refused
  // when it stands beside channels. Of 100 bars 80 are searched, which gives 80 - 40 - 24 + 1 = 17
  // windows. The answer keeps the three points as drawn and also their form stretched to 40
  // values.
  auto drawn = search_pattern_sketch_in_data(bars, nullptr, req([&](auto& r) {
                                               r.points = shape;
                                               r.preset = "nope";
                                             }));
  ASSERT_TRUE(drawn);
  EXPECT_EQ(drawn->query.source, "drawn");
  EXPECT_EQ(drawn->eligible_windows, 17u);
  EXPECT_EQ(drawn->parameters.search_end_index_exclusive, 80u);
  EXPECT_EQ(drawn->feature_available_from_timestamp, bars[80].timestamp);
  EXPECT_EQ(drawn->query.input_points, shape);
  EXPECT_EQ(drawn->query.query_closes.size(), 40u);

  auto varied = bars_from(walk(800, 10));
  // Replaces the constant volume of bars_from with a repeating ramp from 100 to 106, so the volume
  // channel has a shape to compare.
  for (std::size_t i = 0; i < varied.size(); ++i) varied[i].volume = 100 + static_cast<double>(i % 7);
  auto r = search_pattern_sketch_in_data(varied, nullptr, req([&](auto& r) {
                                           r.channels = {{"rsi", shape}, {"Volume", {1, 2}}};
                                           r.preset = "spike";
                                           // The weight is given for "Close" while the preset's
                                           // channel is "close", and it has no effect: the
                                           // reported weights stay at 0.55, 0.3 and 0.15. The
                                           // channel sent as "Volume" is accepted and keeps its
                                           // spelling in the answer.
                                           r.channel_weights = {{"Close", 9}};
                                           r.constraints = {{"rsi", " GTE ", 0, {}}};
                                           r.min_similarity = -1;
                                           r.query_length = 5;
                                           r.forecast_horizons = {500, 12, 12};
                                           r.top_k = 0;
                                           r.candidate_stride = 0;
                                           r.reserve_tail_fraction = 0.9;
                                         }));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->query.source, "multi_channel");
  EXPECT_EQ(to_json(r->query.channel_weights), R"({"Volume":0.15,"close":0.55,"rsi":0.3})");
  // Shows the limited values. A reserve of 0.9 becomes 0.5, so the search ends at bar 400 of 800;
  // horizons 500, 12, 12 become 12 and 300; the separation is 10 + 300.
  EXPECT_EQ(to_json(r->parameters),
            R"({"query_length":10,"forecast_horizons":[12,300],"top_k":1,"min_similarity":-1.0,"candidate_stride":1,)"
            R"("reserve_tail_fraction":0.5,"search_end_index_exclusive":400,"independent_match_separation_bars":310})");
}

TEST(SketchSearch, RsiWarmUpConstraintValuesAndSeparation) {
  const auto bars = bars_from(walk(600, 11));
  PatternSketchRequest r;
  // There is no close channel in this request, so the close-related fields of the query must come
  // back empty.
  r.channels = {{"rsi", {30, 70, 40, 60}}};
  r.constraints = {{"rsi", "between", 0, 100}};
  r.min_similarity = 0.2;
  r.query_length = 10;
  r.forecast_horizons = {5};
  auto out = search_pattern_sketch_in_data(bars, nullptr, r);
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->query.input_points.empty());
  EXPECT_TRUE(out->query.query_closes.empty());
  // A fifth of 600 bars is reserved, leaving 480, and a window with its outcome takes 10 + 5 bars.
  // Windows in the RSI warm-up are part of this count although they cannot match.
  EXPECT_EQ(out->eligible_windows, (480u - 15u) + 1u);
  ASSERT_FALSE(out->matches.empty());
  const auto rsi = *pattern_channel_values(bars, nullptr, "rsi");
  for (std::size_t i = 0; i < out->matches.size(); ++i) {
    const auto& m = out->matches[i];
    EXPECT_GE(m.start_index, 14u);  // windows in the RSI warm-up have no value
    // A constraint is judged on the window's last bar, so the reported value must be the RSI at
    // end_index.
    EXPECT_EQ(m.constraint_values.at("rsi"), rsi[m.end_index]);
    EXPECT_EQ(m.channel_values.at("rsi").size(), 10u);
    // With a single channel the weighted score is that channel's similarity. The comparison
    // tolerates rounding because the score goes through the weighting.
    EXPECT_DOUBLE_EQ(m.channel_similarities.at("rsi"), m.similarity);
    EXPECT_GE(m.similarity, 0.2);
    for (std::size_t j = 0; j < i; ++j) {
      const auto a = m.start_index, b = out->matches[j].start_index;
      EXPECT_GE(a > b ? a - b : b - a, 15u);
    }
  }
  // A constraint nothing meets leaves no match, and is not a failure.
  r.constraints = {{"close", "<", 0, {}}};
  auto none = search_pattern_sketch_in_data(bars, nullptr, r);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->matches.empty());
  EXPECT_EQ(none->warnings.back(),
            "Only 0 independent matches passed the threshold; treat the direction as insufficient evidence.");
}

TEST(MotifDiscovery, AnchorBoundsAndClamps) {
  // One seed serves all lengths, so the runs differ in dataset size and settings and not in the
  // source of their prices.
  auto run = [](std::size_t n, PatternHypothesisDiscoveryRequest req = {}) {
    return discover_pattern_hypotheses_in_bars(bars_from(walk(n, 12)), req);
  };
  EXPECT_EQ(run(486).error(),
            "dataset too short for discovery: need at least 468 bars for q=40, horizon=12, and 8 independent matches");
  EXPECT_EQ(run(10).error(),
            "dataset too short for discovery: need at least 468 bars for q=40, horizon=12, and 8 independent matches");
  // 487 bars is the first accepted length and yields one anchor, which is also the anchor count
  // reported in the parameters. More bars give room for more anchors.
  EXPECT_EQ(run(487)->anchors_evaluated, 1u);
  EXPECT_EQ(run(487)->parameters.anchor_count, 1u);
  EXPECT_EQ(run(500)->anchors_evaluated, 11u);
  EXPECT_EQ(run(2000)->anchors_evaluated, 23u);

  // Nearly all settings lie outside their limits. The minimum number of matches depends on another
  // setting: 50 is cut to matches_per_anchor, which was itself raised from 3 to 6.
  PatternHypothesisDiscoveryRequest c;
  c.anchor_count = 2;
  c.forecast_horizon = 0;
  c.matches_per_anchor = 3;
  c.min_matches = 50;
  c.min_directional_probability = 0.5;
  c.motif_dedup_similarity = 1;
  c.holdout_fraction = 0.9;
  c.top_n = 0;
  c.candidate_stride = 3;
  // Anchors 286, 857, 1428 and 1999; the last leaves fewer than 20 bars after its outcome.
  auto r = run(2000, c);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(to_json(r->parameters),
            R"({"query_length":40,"forecast_horizon":1,"anchor_count":3,"top_n":1,"matches_per_anchor":6,)"
            R"("min_matches":6,"min_similarity":0.6,"candidate_stride":3,"holdout_fraction":0.5,)"
            R"("min_directional_probability":0.55,"motif_dedup_similarity":0.999})");
  EXPECT_EQ(r->warnings.back(), "candidate_stride=3 samples candidate windows; confirm finalists with stride=1.");
  c.min_matches = 50;
  // Raising matches_per_anchor to 20 moves the cap with it, so the same request for 50 now gives
  // 20. This shows that the cap follows the other setting and is not a fixed number.
  c.matches_per_anchor = 20;
  EXPECT_EQ(run(2000, c)->parameters.min_matches, 20u);
}

TEST(MotifDiscovery, HoldoutSplitScoreAndDeduplication) {
  // The holdout is the fraction of the matches rounded up: 20 * 0.3 is 6, 8 * 0.3 = 2.4 becomes 3
  // and 6 * 0.2 = 1.2 becomes 2.
  EXPECT_EQ(motif_holdout_size(20, 0.3), 6u);
  EXPECT_EQ(motif_holdout_size(8, 0.3), 3u);
  EXPECT_EQ(motif_holdout_size(6, 0.2), 2u);
  EXPECT_EQ(motif_holdout_size(6, 0.5), 3u);
  EXPECT_EQ(motif_holdout_size(7, 0.2), 2u);  // ceil(1.4)
  // The value is 0.8 * 0.2 + 0.7 * 0.3 + 0.85 * 0.15 + 0.15 + 0.1 + 0.1 = 0.8475. In the second
  // call the negative third argument adds nothing instead of lowering the score, 10 of 20 earns
  // half of 0.1, and the final false earns nothing.
  EXPECT_DOUBLE_EQ(motif_robustness_score(0.8, 0.7, 0.85, true, 20, 20, true), 0.8475);
  EXPECT_DOUBLE_EQ(motif_robustness_score(0.8, 0.7, -0.5, true, 10, 20, false), 0.16 + 0.21 + 0.15 + 0.05);

  // Closes that correlate at about 0.95 with the first; the bearish one of the same shape stays apart.
  auto motif = [](std::string dir, std::vector<double> closes, double score) {
    DiscoveredPatternHypothesis c;
    c.direction = std::move(dir);
    c.query_closes = std::move(closes);
    c.robustness_score = score;
    return c;
  };
  const std::vector<double> a = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const std::vector<double> near = {1, 2, 3, 4, 5, 6, 7, 8, 12, 9};
  const std::vector<double> other = {5, 1, 5, 1, 5, 1, 5, 1, 5, 1};
  const auto za = *z_normalize(a);
  // The measured similarity has to lie between the two thresholds used below, 0.9 and 0.999.
  // Otherwise the merged and unmerged results would not be testing the threshold.
  const double sim = *pattern_series_similarity(za, near);
  ASSERT_GT(sim, 0.9);
  ASSERT_LT(sim, 0.999);
  // The motifs are passed in falling order of score, so the stronger one of a pair survives. The
  // second bullish motif joins the first, which then counts two anchors. The bearish motif has the
  // same closes as the one that was merged but stays, because the direction differs. Ranks are
  // given to the survivors, so the fourth input gets rank 3.
  auto out = deduplicate_motifs({motif("bullish", a, 0.9), motif("bullish", near, 0.8), motif("bearish", near, 0.7),
                                 motif("bullish", other, 0.6)},
                                25, 0.9);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].clustered_anchor_count, 2u);
  EXPECT_EQ(out[1].direction, "bearish");
  EXPECT_EQ(out[2].rank, 3u);
  EXPECT_EQ(deduplicate_motifs({motif("bullish", a, 0.9), motif("bullish", near, 0.8)}, 25, 0.999).size(), 2u);
  auto one = deduplicate_motifs({motif("bullish", a, 0.9), motif("bullish", near, 0.8)}, 1, 0.9);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].clustered_anchor_count, 1u);  // later candidates are not looked at once top_n survive
}

TEST(MotifDiscovery, CandidatesOnRealPricesAndSavedDrafts) {
  PatternHypothesisDiscoveryRequest req;
  // More than the limit of 25 is requested, so the size check below also covers the cap.
  req.top_n = 30;
  auto r = discover_pattern_hypotheses_in_bars(sp500(), req);
  ASSERT_TRUE(r) << r.error();
  ASSERT_FALSE(r->candidates.empty());
  EXPECT_LE(r->candidates.size(), 25u);
  // The counters form a funnel: enough matches, then a directional edge in the training part, then
  // confirmation in the holdout. A later stage cannot exceed an earlier one, and what passes the
  // last stage is what enters deduplication.
  EXPECT_GE(r->anchors_with_enough_matches, r->anchors_with_directional_train_edge);
  EXPECT_GE(r->anchors_with_directional_train_edge, r->anchors_confirmed_by_temporal_holdout);
  EXPECT_EQ(r->anchors_confirmed_by_temporal_holdout, r->candidates_before_deduplication);
  std::uint64_t clustered = 0;
  for (std::size_t i = 0; i < r->candidates.size(); ++i) {
    const auto& c = r->candidates[i];
    clustered += c.clustered_anchor_count;
    EXPECT_EQ(c.rank, i + 1);
    EXPECT_EQ(c.train_matches + c.temporal_holdout_matches, c.independent_matches);
    EXPECT_GE(c.robustness_score, 0.0);
    EXPECT_LE(c.robustness_score, 1.0);
    if (i) {
      EXPECT_LE(c.robustness_score, r->candidates[i - 1].robustness_score);
    }
    EXPECT_EQ(c.canvas_draft.flags.size(), 3u);
    EXPECT_EQ(c.canvas_draft.evidence.size(), 5u);
    // Before saving, the key must be missing from the JSON and not be written as null.
    EXPECT_EQ(to_json(c).find("persisted_hypothesis_id"), std::string::npos);
  }
  // Each candidate that entered deduplication is counted in one survivor. This sum holds only if
  // the list was not cut at top_n, because candidates after the cut are not looked at.
  EXPECT_EQ(clustered, r->candidates_before_deduplication);

  // Drafts are saved in rank order, at most the least of persist_top, top_n as sent and 10.
  std::vector<std::string> titles;
  int calls = 0;
  // Stands in for the card store. It records the titles to check the order of saving and makes no
  // card on its second call.
  PatternCardCreator creator = [&](const PatternCanvasDraft& d) -> std::optional<std::string> {
    titles.push_back(d.title);
    if (++calls == 2) return std::nullopt;  // a card that is not made is passed over
    return "hyp_" + std::to_string(calls);
  };
  // The request now holds persist_top 50 and top_n 30, so the fixed limit of 10 decides. With
  // top_n 8 the result is 8, and persist_top 3 then makes it 3.
  req.persist_top = 50;
  EXPECT_EQ(persisted_draft_count(req), 10u);
  req.top_n = 8;
  EXPECT_EQ(persisted_draft_count(req), 8u);
  req.persist_top = 3;
  // Saving writes ids into the answer, so an untouched copy is kept for the failure case further
  // down.
  const PatternHypothesisDiscoveryResponse fresh = *r;
  // An empty result means that nothing went wrong. The card that was not made does not count as an
  // error.
  EXPECT_FALSE(persist_discovered_drafts(*r, persisted_draft_count(req), creator));
  ASSERT_GE(r->candidates.size(), 3u);
  EXPECT_EQ(titles, std::vector<std::string>({r->candidates[0].canvas_draft.title, r->candidates[1].canvas_draft.title,
                                              r->candidates[2].canvas_draft.title}));
  // The ids carry the call number, so the gap at 2 shows that the third draft was still tried
  // after the second gave no card.
  EXPECT_EQ(r->persisted_hypothesis_ids, std::vector<std::string>({"hyp_1", "hyp_3"}));
  EXPECT_EQ(r->candidates[0].persisted_hypothesis_id, "hyp_1");
  EXPECT_FALSE(r->candidates[1].persisted_hypothesis_id);
  EXPECT_NE(to_json(r->candidates[2]).find(R"("persisted_hypothesis_id":"hyp_3"})"), std::string::npos);

  // A card the store refuses ends the saving; the answer counts every draft not saved.
  PatternHypothesisDiscoveryResponse partial = fresh;
  int tries = 0;
  // Unlike the creator above, which returns no id, this one returns an error on its second call,
  // and that has to stop the loop.
  const PatternCardCreator failing =
      [&](const PatternCanvasDraft&) -> std::expected<std::optional<std::string>, std::string> {
    if (++tries == 2) return std::unexpected(std::string("could not save hypotheses.json: disk full"));
    return std::optional<std::string>("hyp_ok");
  };
  // One of three drafts was saved before the error, so two are reported as unsaved: the one that
  // failed and the one not tried. The id already saved stays in the answer.
  EXPECT_EQ(persist_discovered_drafts(partial, 3, failing),
            "Pattern discovery completed but 2 of its 3 canvas drafts were not saved: could not save hypotheses.json: "
            "disk full");
  EXPECT_EQ(tries, 2);
  EXPECT_EQ(partial.persisted_hypothesis_ids, std::vector<std::string>{"hyp_ok"});
}

// The settings ask for long match lists and accept very low scores, so many candidates have to be
// merged and ordered. An order that depended on which thread finished first would be most likely
// to show here.
TEST(PatternSearches, SameAnswerAtOneAndAllThreads) {
  const auto& bars = sp500();
  PatternAnalogueRequest a;
  a.min_similarity = -1;
  a.top_k = 100;
  a.forecast_horizons = {1, 300};
  EXPECT_EQ(at_one_thread([&] { return find_pattern_analogues_in_bars(bars, a); }),
            to_json(*find_pattern_analogues_in_bars(bars, a)));
  PatternSketchRequest s;
  // Three channels with different numbers of points bring resampling and the weighted score into
  // the comparison.
  s.channels = {{"close", {1, 4, 2, 6}}, {"rsi", {60, 40, 50}}, {"volume", {1, 3, 2}}};
  s.min_similarity = -1;
  s.top_k = 100;
  EXPECT_EQ(at_one_thread([&] { return search_pattern_sketch_in_data(bars, nullptr, s); }),
            to_json(*search_pattern_sketch_in_data(bars, nullptr, s)));
  CandlestickPatternRequest c;
  c.preset = "morning_star";
  c.min_similarity = 0;
  c.top_k = 100;
  EXPECT_EQ(at_one_thread([&] { return search_candlestick_patterns_in_bars(bars, c); }),
            to_json(*search_candlestick_patterns_in_bars(bars, c)));
  PatternHypothesisDiscoveryRequest d;
  // A large number of anchors and matches gives the discovery much work to spread over threads,
  // while its ranking must stay the same.
  d.anchor_count = 100;
  d.matches_per_anchor = 100;
  d.min_similarity = -1;
  d.top_n = 25;
  EXPECT_EQ(at_one_thread([&] { return discover_pattern_hypotheses_in_bars(bars, d); }),
            to_json(*discover_pattern_hypotheses_in_bars(bars, d)));
}

}  // namespace
}  // namespace zeph
