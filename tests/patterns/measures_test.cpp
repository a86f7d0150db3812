// The shared pattern measures against hand-worked values, and the scan kernel against the one-window function.
#include "patterns/measures.h"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "engine/indicators.h"
#include "patterns/analogues.h"
#include "patterns/names.h"
#include "patterns/scan.h"

namespace zeph {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<double> z(std::vector<double> v) { return *z_normalize(v); }

TEST(PatternMeasures, SeriesAndShapeSimilarity) {
  const std::vector<double> base = {1, 3, 2, 5, 4};
  const auto q = z(base);
  std::vector<double> up, down;
  for (double v : base) {
    up.push_back(3 * v + 100);
    down.push_back(-2 * v + 7);
  }
  EXPECT_NEAR(*pattern_series_similarity(q, up), 1.0, 1e-12);
  EXPECT_NEAR(*pattern_series_similarity(q, down), -1.0, 1e-12);
  const std::vector<double> one = {1}, flat = {2, 2, 2, 2, 2}, with_nan = {1, 3, kNaN, 5, 4},
                            longer = {1, 3, 2, 5, 4, 6};
  EXPECT_FALSE(pattern_series_similarity(std::span<const double>(q.data(), 1), one));
  EXPECT_FALSE(pattern_series_similarity(q, flat));
  EXPECT_FALSE(pattern_series_similarity(q, with_nan));
  EXPECT_FALSE(pattern_series_similarity(q, longer));
  EXPECT_FALSE(z_normalize(flat));

  std::vector<Bar> bars(5);
  for (std::size_t i = 0; i < 5; ++i) bars[i].close = up[i];
  EXPECT_NEAR(*pattern_shape_similarity(q, bars), 1.0, 1e-12);
  bars[2].close = 0.0;
  EXPECT_FALSE(pattern_shape_similarity(q, bars));
  bars[2].close = -5.0;
  EXPECT_FALSE(pattern_shape_similarity(q, bars));
}

TEST(PatternMeasures, CandleGeometryAndSimilarity) {
  const std::vector<CandlestickPatternCandle> cs = {{100, 103, 97, 101, {}}, {102, 104, 99, 100, 5.0}};
  const auto g = candlestick_geometry(cs);
  // Mean range 5.5: body (101-100)/5.5, upper wick (103-101)/5.5, gap of the first candle 0, of the second 1/5.5.
  EXPECT_DOUBLE_EQ(g[0][0], 1 / 5.5);
  EXPECT_DOUBLE_EQ(g[0][1], 2 / 5.5);
  EXPECT_EQ(g[0][4], 0.0);
  EXPECT_DOUBLE_EQ(g[1][4], 1 / 5.5);
  EXPECT_DOUBLE_EQ(g[1][5], 0.0);
  const auto self = candlestick_similarity(g, g);
  EXPECT_EQ(self.score, 1.0);
  for (double c : self.components) EXPECT_EQ(c, 1.0);
  EXPECT_EQ(self.component_map().size(), 6u);

  const std::vector<CandlestickPatternCandle> flat = {{5, 5, 5, 5, {}}, {5, 5, 5, 6, {}}};
  EXPECT_DOUBLE_EQ(candlestick_geometry(flat)[1][0], 1 / 1e-12);  // R floored at 1e-12

  struct Case {
    std::size_t query, window;
    std::string message;
  };
  const CandlestickPatternCandle ok{100, 103, 97, 101, {}};
  for (const auto& c : std::vector<Case>{{0, 0, "candlestick combinations must contain between 1 and 10 candles"},
                                         {11, 2, "candlestick combinations must contain between 1 and 10 candles"},
                                         {3, 2, "live candlestick window requires 3 candles, got 2"}}) {
    std::vector<CandlestickPatternCandle> q(c.query, ok), w(c.window, ok);
    auto r = candlestick_similarity_for_window(q, w);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error(), c.message);
  }
  std::vector<CandlestickPatternCandle> q(2, ok), w(2, ok);
  w[1].high = 100;  // below its close
  EXPECT_EQ(candlestick_similarity_for_window(q, w).error(),
            "candle 2 is invalid: high must cover open/close and low must be below them");
  EXPECT_EQ(candlestick_similarity_for_window(q, q)->score, 1.0);
}

TEST(PatternMeasures, ValidateCandlestickOrderOfChecks) {
  struct Case {
    CandlestickPatternCandle candle;
    std::size_t position;
    std::optional<std::string> message;
  };
  for (const auto& c :
       std::vector<Case>{{{100, 100.5, 99, 101, kNaN},
                          0,
                          "candle 1 is invalid: high must cover open/close and low must be below them"},
                         {{100, 100, 100, 100, {}}, 2, "candle 3 must have a positive high-low range"},
                         {{kNaN, 1, 0, 0.5, {}}, 0, "candle 1 must contain finite OHLC values"},
                         {{100, 101, 99, 100, -0.0}, 0, std::nullopt},
                         {{100, 101, 99, 100, -1.0}, 4, "candle 5 volume must be finite and non-negative"},
                         {{100, 101, 99, 100, kNaN}, 0, "candle 1 volume must be finite and non-negative"}}) {
    EXPECT_EQ(validate_candlestick(c.candle, c.position), c.message);
  }
}

// The computed RSI and the engine's indicator against values worked by hand, on closes that rise and fall:
//   closes 44 44.5 44 45 46 45.5 46.5 47 46 45 45.5 46 47 48 | 47.5 47 48 46
//   changes 1..14: +.5 -.5 +1 +1 -.5 +1 +.5 -1 -1 +.5 +.5 +1 +1 -.5, so gains sum to 7 and losses to 3.5
//   bar 14: G = 7/14 = 1/2, L = 3.5/14 = 1/4, RSI = 100 - 100/(2 + 1) = 200/3
//   bar 15 (-0.5): G = (13/2)/14, L = (13/4 + 1/2)/14, G/L = 26/15, RSI = 100 - 1500/41 = 2600/41
//   bar 16 (+1): G = (13 G + 1)/14, L = 13 L/14, G/L = 98.5/48.75 = 394/195, RSI = 39400/589
//   bar 17 (-2): G/L = (13 x 98.5)/(13 x 48.75 + 2 x 196) = 1280.5/1025.75 = 5122/4103, RSI = 20488/369
// Seeding from 13 of the first 14 changes, or smoothing by another weight, moves every one of them.
TEST(PatternMeasures, ComputedRsiHoldsHandValuesOnARiseAndFall) {
  const std::vector<double> closes = {44, 44.5, 44, 45, 46, 45.5, 46.5, 47, 46, 45, 45.5, 46, 47, 48, 47.5, 47, 48, 46};
  std::vector<Bar> bars(closes.size());
  for (std::size_t i = 0; i < bars.size(); ++i) bars[i].close = closes[i];
  const std::vector<double> hand = {200.0 / 3.0, 2600.0 / 41.0, 39400.0 / 589.0, 20488.0 / 369.0};
  std::vector<double> into(bars.size(), 0.0);
  ASSERT_TRUE(pattern_channel_values_into(bars, nullptr, "rsi", into));
  const std::vector<std::pair<std::string, std::vector<double>>> paths = {
      {"channel", *pattern_channel_values(bars, nullptr, "RSI_14")}, {"channel into", into}, {"indicator", rsi(closes, 14)}};
  for (const auto& [path, got] : paths) {
    ASSERT_EQ(got.size(), closes.size()) << path;
    for (std::size_t i = 0; i < 14; ++i) EXPECT_TRUE(std::isnan(got[i])) << path << " bar " << i;
    for (std::size_t k = 0; k < hand.size(); ++k) EXPECT_DOUBLE_EQ(got[14 + k], hand[k]) << path << " bar " << 14 + k;
  }

  // Where the two part: 13 gains of 1 and one loss of 1e-11 leave an average loss below 1e-12, which the patterns
  // count as none (100) and the indicator does not (100 - 100 / (G / L + 1), just under 100).
  std::vector<double> tiny_loss(15);
  for (std::size_t i = 1; i < 14; ++i) tiny_loss[i] = static_cast<double>(i);
  tiny_loss[14] = 13.0 - 1e-11;
  std::vector<Bar> tiny(tiny_loss.size());
  for (std::size_t i = 0; i < tiny.size(); ++i) tiny[i].close = tiny_loss[i];
  EXPECT_EQ((*pattern_channel_values(tiny, nullptr, "rsi"))[14], 100.0);
  const double indicator = rsi(tiny_loss, 14)[14];
  EXPECT_LT(indicator, 100.0);
  EXPECT_GT(indicator, 99.999999999);
}

TEST(PatternMeasures, ChannelValues) {
  std::vector<Bar> bars(15);
  for (std::size_t i = 0; i < bars.size(); ++i) {
    bars[i].close = 100 + static_cast<double>(i);
    bars[i].volume = 10 * static_cast<double>(i);
  }
  EXPECT_EQ(*pattern_channel_values(bars, nullptr, "  Close "),
            std::vector<double>({100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114}));
  EXPECT_EQ((*pattern_channel_values(bars, nullptr, "VOLUME"))[3], 30.0);
  auto rsi = *pattern_channel_values(bars, nullptr, "RSI");
  for (std::size_t i = 0; i < 14; ++i) EXPECT_TRUE(std::isnan(rsi[i]));
  EXPECT_EQ(rsi[14], 100.0);
  auto short_rsi = *pattern_channel_values(std::span<const Bar>(bars.data(), 14), nullptr, "rsi");
  EXPECT_TRUE(std::all_of(short_rsi.begin(), short_rsi.end(), [](double v) { return std::isnan(v); }));

  // An rsi_14 column with only 14 finite values is passed over for the computed one; with 15 it is used.
  FeatureTable f(15);
  const std::size_t col = f.add_column("RSI_14");
  for (std::size_t r = 0; r < 14; ++r) f.set(col, r, 42.0);
  EXPECT_EQ((*pattern_channel_values(bars, &f, "rsi_14"))[14], 100.0);
  f.set(col, 14, 43.0);
  EXPECT_EQ((*pattern_channel_values(bars, &f, "rsi_14"))[14], 43.0);

  // Exact case first, else the first case-insensitive name in byte order, row by row.
  FeatureTable g(15);
  const std::size_t lower = g.add_column("momentum"), upper = g.add_column("MOMENTUM"),
                    mixed = g.add_column("Momentum");
  g.fill_column(lower)[0] = 1.0;
  for (std::size_t r = 0; r < 15; ++r) {
    g.set(upper, r, 2.0);
    g.set(mixed, r, 3.0);
  }
  for (std::size_t r = 1; r < 15; ++r) g.erase(lower, r);
  auto m = *pattern_channel_values(bars, &g, "momentum");
  EXPECT_EQ(m[0], 1.0);
  EXPECT_EQ(m[1], 2.0);  // "MOMENTUM" < "Momentum" in byte order
  EXPECT_EQ((*pattern_channel_values(bars, &g, "Momentum"))[1], 3.0);

  EXPECT_EQ(pattern_channel_values(bars, nullptr, "macd ").error(), "channel 'macd ' is not loaded");
  EXPECT_EQ(pattern_channel_values(bars, &g, "macd").error(), "channel 'macd' is not loaded");
  FeatureTable shorter(3);
  shorter.add_column("macd");
  EXPECT_EQ(pattern_channel_values(bars, &shorter, "macd").error(), "feature rows do not align with loaded bars");

  EXPECT_EQ(default_pattern_channel_weight("Close"), 0.55);
  EXPECT_EQ(default_pattern_channel_weight("RSI_14"), 0.30);
  EXPECT_EQ(default_pattern_channel_weight("Volume"), 0.15);
  EXPECT_EQ(default_pattern_channel_weight("macd"), 1.0);
}

// Written into a caller's block, every channel is the vector the plain call returns, bit for bit, and every
// refusal the same text.
TEST(PatternMeasures, ChannelValuesIntoABlockAreTheVectors) {
  std::vector<Bar> bars(40);
  for (std::size_t i = 0; i < bars.size(); ++i) {
    bars[i].close = 100 + std::sin(static_cast<double>(i));
    bars[i].volume = 10 * static_cast<double>(i % 7);
  }
  FeatureTable loaded(40), sparse(40), shorter(3);
  const std::size_t rsi = loaded.add_column("rsi_14"), momentum = loaded.add_column("momentum");
  for (std::size_t r = 0; r < 40; ++r) {
    loaded.set(rsi, r, 50.0 + static_cast<double>(r));
    if (r % 3 != 0) loaded.set(momentum, r, -static_cast<double>(r));
  }
  sparse.set(sparse.add_column("rsi_14"), 5, 1.0);  // too few values: rsi is computed
  shorter.add_column("macd");
  const FeatureTable* none = nullptr;
  for (const auto& [features, channel] : std::vector<std::pair<const FeatureTable*, std::string>>{
           {none, "close"}, {none, " Price"}, {none, "VOLUME"}, {none, "rsi"}, {&loaded, "RSI_14"},
           {&sparse, "rsi"}, {&loaded, "momentum"}, {none, "macd"}, {&loaded, "macd"}, {&shorter, "macd"}}) {
    SCOPED_TRACE(channel);
    const auto want = pattern_channel_values(bars, features, channel);
    std::vector<double> block(bars.size() + 2, -7.0);
    const auto got = pattern_channel_values_into(bars, features, channel, std::span(block).subspan(1, bars.size()));
    ASSERT_EQ(got.has_value(), want.has_value());
    if (!want) {
      EXPECT_EQ(got.error(), want.error());
      continue;
    }
    EXPECT_EQ(block.front(), -7.0);
    EXPECT_EQ(block.back(), -7.0);
    for (std::size_t i = 0; i < bars.size(); ++i)
      EXPECT_EQ(std::bit_cast<std::uint64_t>(block[i + 1]), std::bit_cast<std::uint64_t>((*want)[i])) << i;
  }
}

TEST(PatternMeasures, SketchesPresetsAndConstraints) {
  const std::vector<double> two = {0, 1};
  EXPECT_EQ(*resample_pattern_sketch(two, 5), std::vector<double>({0, 0.25, 0.5, 0.75, 1}));
  EXPECT_EQ(*resample_pattern_sketch(std::vector<double>{3, 7, 9}, 1), std::vector<double>({3}));
  EXPECT_TRUE(resample_pattern_sketch(two, 0)->empty());
  EXPECT_EQ(resample_pattern_sketch(std::vector<double>{1}, 5).error(),
            "points must contain at least two values, or preset must be provided");
  EXPECT_EQ(resample_pattern_sketch(std::vector<double>(2001, 1.0), 5).error(),
            "points must contain at most 2000 finite values");
  EXPECT_EQ(resample_pattern_sketch(std::vector<double>{1, kNaN}, 5).error(),
            "points must contain at most 2000 finite values");

  EXPECT_EQ(pattern_sketch_preset(" Pump-And-Dump "), pattern_sketch_preset("pump_dump"));
  EXPECT_EQ(pattern_sketch_preset("V"), pattern_sketch_preset("v_reversal"));
  EXPECT_EQ((*pattern_sketch_preset("collapse"))[4], 0.08);
  EXPECT_FALSE(pattern_sketch_preset("w"));

  auto c = [](std::string op, double v, std::optional<double> v2 = {}) {
    return PatternSketchConstraint{"rsi", std::move(op), v, v2};
  };
  EXPECT_TRUE(pattern_constraint_passes(c(" GTE ", 5), 5));
  EXPECT_FALSE(pattern_constraint_passes(c("gt", 5), 5));
  EXPECT_TRUE(pattern_constraint_passes(c("<=", 5), 5));
  EXPECT_FALSE(pattern_constraint_passes(c("between", 1), 1));
  EXPECT_TRUE(pattern_constraint_passes(c("between", 9, 1), 5));
  EXPECT_TRUE(pattern_constraint_passes(c("=", 1), 1 + 5e-10));
  EXPECT_FALSE(pattern_constraint_passes(c("eq", 1), 1 + 2e-9));
  EXPECT_FALSE(pattern_constraint_passes(c("!=", 1), 2));
  EXPECT_FALSE(pattern_constraint_passes(c(">", 1), kNaN));
  EXPECT_FALSE(pattern_constraint_passes(c("between", 1, kNaN), 2));
}

TEST(PatternMeasures, OutcomeStatisticsAndBias) {
  const std::vector<double> v = {1, 2, 3, 4};
  EXPECT_EQ(pattern_quantile(v, 0.5), 2.5);
  EXPECT_DOUBLE_EQ(pattern_quantile(v, 0.1), 1.3);
  EXPECT_DOUBLE_EQ(pattern_quantile(v, 0.9), 3.7);
  EXPECT_EQ(pattern_quantile(v, 1.7), 4.0);
  EXPECT_EQ(pattern_quantile(std::vector<double>{7}, 0.3), 7.0);
  EXPECT_EQ(pattern_quantile(std::vector<double>{}, 0.3), 0.0);

  struct M {
    std::vector<PatternForwardReturn> forward_returns;
  };
  const std::vector<M> one = {{{{4, 2.5}, {12, -1.0}}}};
  const std::vector<std::uint64_t> hs = {4, 24};
  auto s = pattern_outcome_stats(std::span<const M>(one), hs);
  EXPECT_EQ(s[0].samples, 1u);
  EXPECT_EQ(s[0].stdev_return_pct, 0.0);
  EXPECT_EQ(s[0].median_return_pct, 2.5);
  EXPECT_EQ(s[0].p10_return_pct, 2.5);
  EXPECT_EQ(s[0].p90_return_pct, 2.5);
  EXPECT_EQ(s[0].positive_probability, 1.0);
  EXPECT_EQ(s[1].horizon_bars, 24u);
  EXPECT_EQ(s[1].samples, 0u);
  EXPECT_EQ(s[1].mean_return_pct, 0.0);

  const auto two = pattern_outcome_stats_of({3.0, -1.0}, 7);
  EXPECT_EQ(two.mean_return_pct, 1.0);
  EXPECT_DOUBLE_EQ(two.stdev_return_pct, std::sqrt(8.0));
  EXPECT_EQ(two.positive_probability, 0.5);

  auto stats = [](std::uint64_t n, double p, double mean) {
    PatternOutcomeStats st;
    st.samples = n;
    st.positive_probability = p;
    st.mean_return_pct = mean;
    return std::vector<PatternOutcomeStats>{st};
  };
  EXPECT_EQ(pattern_directional_bias(stats(4, 1.0, 9)), "insufficient_evidence");
  EXPECT_EQ(pattern_directional_bias(stats(5, 0.6, 0.01)), "bullish_hypothesis");
  EXPECT_EQ(pattern_directional_bias(stats(5, 0.6, 0.0)), "mixed");
  EXPECT_EQ(pattern_directional_bias(stats(5, 0.4, -0.1)), "bearish_hypothesis");
  EXPECT_EQ(pattern_directional_bias(stats(5, kNaN, 1)), "mixed");
  EXPECT_EQ(pattern_directional_bias({}), "insufficient_evidence");

  EXPECT_EQ(*clean_forecast_horizons(std::vector<std::uint64_t>{24, 4, 4, 1000}),
            std::vector<std::uint64_t>({4, 24, 300}));
  EXPECT_EQ(clean_forecast_horizons(std::vector<std::uint64_t>{0, 0}).error(),
            "forecast_horizons must contain at least one positive horizon");
}

TEST(PatternNames, GeneratedNamesAndTheExpressionSafeCheck) {
  // The closes 1.0 and 2.0 at timestamp 0 hash the 24 bytes 00..F03F, 00..0040, 00..00.
  EXPECT_EQ(generated_pattern_feature_name(std::vector<double>{1.0, 2.0}, 0), "pattern_similarity_f992952df6f9");
  EXPECT_EQ(generated_pattern_feature_name(std::vector<double>{1.0, 2.0}, 0).size(), 31u);
  EXPECT_NE(generated_pattern_feature_name(std::vector<double>{1.0, std::nextafter(2.0, 3.0)}, 0),
            generated_pattern_feature_name(std::vector<double>{1.0, 2.0}, 0));
  EXPECT_NE(generated_pattern_feature_name(std::vector<double>{0.0}, 0),
            generated_pattern_feature_name(std::vector<double>{-0.0}, 0));
  const std::vector<CandlestickPatternCandle> hammer = {{100, 101, 91, 100.8, 7.0}};
  const std::vector<CandlestickPatternCandle> hammer_no_volume = {{100, 101, 91, 100.8, {}}};
  EXPECT_EQ(generated_candlestick_pattern_feature_name(hammer, 5), "candlestick_similarity_b55e881afb2d");
  EXPECT_EQ(generated_candlestick_pattern_feature_name(hammer_no_volume, 5), "candlestick_similarity_b55e881afb2d");

  const std::map<std::string, std::vector<double>> ch = {{"close", {1, 2}}, {"Close", {3, 1}}};
  const std::vector<PatternSketchConstraint> cons = {{"rsi", ">", 50, {}}, {"rsi", "<", 70, {}}};
  const std::vector<PatternSketchConstraint> swapped = {cons[1], cons[0]};
  const std::string name = generated_composite_pattern_feature_name(ch, {}, cons, 9);
  EXPECT_EQ(name.size(), 30u);
  EXPECT_EQ(name.substr(0, 18), "pattern_composite_");
  // A weight of 1.0 hashes like no entry; an entry for a name that is no channel is not hashed.
  EXPECT_EQ(generated_composite_pattern_feature_name(ch, {{"Close", 1.0}, {"volume", 4.0}}, cons, 9), name);
  EXPECT_NE(generated_composite_pattern_feature_name(ch, {{"close", 0.55}}, cons, 9), name);
  EXPECT_NE(generated_composite_pattern_feature_name(ch, {}, swapped, 9), name);

  for (auto [text, ok] : std::vector<std::pair<std::string, bool>>{{"_a1", true},
                                                                   {"abc_DEF_9", true},
                                                                   {std::string(96, 'a'), true},
                                                                   {std::string(97, 'a'), false},
                                                                   {"", false},
                                                                   {"9abc", false},
                                                                   {"a-b", false},
                                                                   {"a b", false},
                                                                   {"caf\xc3\xa9", false}})
    EXPECT_EQ(valid_pattern_feature_name(text), ok) << text;
}

// Prices in the thousands with small moves: where a one-pass or dot/sigma shortcut would drift in the last bits.
std::vector<double> random_walk(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> step(0.0, 1.5);
  std::vector<double> x(n);
  double p = 4200.0;
  for (auto& v : x) {
    p += step(gen);
    v = p;
  }
  return x;
}

TEST(PatternScan, EveryWindowScoresTheBitsOfTheOneWindowFunctionAtAnyThreadCount) {
  std::vector<double> x = random_walk(5000, 7);
  for (std::size_t i = 300; i < 340; ++i) x[i] = 4321.0;  // a flat stretch: its windows score NaN (none)
  const std::size_t len = 37;
  const auto q = *z_normalize(std::span<const double>(x.data() + 4000, len));
  const WindowStats stats = window_stats(x, len);
  for (std::size_t stride : {1u, 3u}) {
    const std::size_t count = (x.size() - len) / stride + 1;
    std::vector<double> plain(count), shared(count), one_thread(count);
    score_windows(x, q, stride, count, nullptr, plain.data());
    score_windows(x, q, stride, count, &stats, shared.data());
    {
      tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
      score_windows(x, q, stride, count, nullptr, one_thread.data());
    }
    for (std::size_t k = 0; k < count; ++k) {
      const auto expect = pattern_series_similarity(q, std::span<const double>(x.data() + k * stride, len));
      const double want = expect ? *expect : kNaN;
      ASSERT_EQ(std::bit_cast<std::uint64_t>(plain[k]), std::bit_cast<std::uint64_t>(want)) << k << " " << stride;
      ASSERT_EQ(std::bit_cast<std::uint64_t>(shared[k]), std::bit_cast<std::uint64_t>(want)) << k;
      ASSERT_EQ(std::bit_cast<std::uint64_t>(one_thread[k]), std::bit_cast<std::uint64_t>(want)) << k;
    }
  }
  // The ranking: score descending, ties by index, NaN and anything below the threshold left out.
  const std::vector<double> s = {0.5, kNaN, 0.9, 0.5, 0.2, 0.9};
  EXPECT_EQ(rank_passing(s, 0.5), std::vector<std::uint32_t>({2, 5, 0, 3}));
}

TEST(PatternScan, EveryVectorWidthGivesTheSameBits) {
  std::vector<double> x = random_walk(3000, 11);
  for (std::size_t i = 900; i < 960; ++i) x[i] = 4321.0;  // flat windows score NaN at every width
  // Odd lengths and counts leave a narrow tail at every block width.
  for (const std::size_t len : {10u, 37u, 400u}) {
    const auto q = *z_normalize(std::span<const double>(x.data() + x.size() - len, len));
    for (const ScanIsa isa : {ScanIsa::sse2, ScanIsa::avx, ScanIsa::avx512}) {
      if (isa > best_scan_isa()) continue;
      const WindowStats stats = window_stats(x, len, isa);
      for (std::size_t s = 0; s < stats.mean.size(); ++s) {
        const double mean = pattern_detail::window_mean(x.data() + s, len);
        ASSERT_EQ(std::bit_cast<std::uint64_t>(stats.mean[s]), std::bit_cast<std::uint64_t>(mean)) << s;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(stats.deviation[s]),
                  std::bit_cast<std::uint64_t>(pattern_detail::window_deviation(x.data() + s, len, mean)))
            << s;
      }
      for (const std::size_t stride : {1u, 7u})
        // From one window, through counts around one block of each width, to all but the last three.
        for (const std::size_t count : std::vector<std::size_t>{1, 5, 8, 12, 40, 99, (x.size() - len) / stride - 2}) {
          std::vector<double> plain(count), shared(count);
          score_windows(x, q, stride, count, nullptr, plain.data(), isa);
          score_windows(x, q, stride, count, &stats, shared.data(), isa);
          for (std::size_t k = 0; k < count; ++k) {
            const auto expect = pattern_series_similarity(q, std::span<const double>(x.data() + k * stride, len));
            const auto want = std::bit_cast<std::uint64_t>(expect ? *expect : kNaN);
            ASSERT_EQ(std::bit_cast<std::uint64_t>(plain[k]), want) << len << " " << stride << " " << k;
            ASSERT_EQ(std::bit_cast<std::uint64_t>(shared[k]), want) << len << " " << stride << " " << k;
          }
        }
    }
  }
}

// What the separation walk is defined as: every passing window in rank order, each taken unless it lies closer
// than `separation` to one taken before.
std::vector<std::uint32_t> walked_separated(std::span<const double> scores, double threshold, std::size_t stride,
                                            std::size_t separation, std::size_t top_k) {
  std::vector<std::uint32_t> taken;
  for (std::uint32_t k : rank_passing(scores, threshold)) {
    if (taken.size() >= top_k) break;
    bool apart = true;
    for (std::uint32_t t : taken) {
      const std::size_t a = std::size_t{k} * stride, b = std::size_t{t} * stride;
      if ((a > b ? a - b : b - a) < separation) apart = false;
    }
    if (apart) taken.push_back(k);
  }
  return taken;
}

TEST(PatternScan, SeparatedSelectionIsTheRankedWalk) {
  std::mt19937_64 gen(5);
  // Coarse scores make many ties; NaN, both zeros and runs of near neighbours (what a smooth series gives) mixed
  // in; sizes cross the blocks the selection keeps its best per.
  for (const std::size_t n : {1u, 9u, 4096u, 4097u, 20000u}) {
    std::vector<double> scores(n);
    std::uniform_int_distribution<int> level(-20, 20), kind(0, 19);
    for (std::size_t k = 0; k < n; ++k) {
      const int pick = kind(gen);
      scores[k] = pick == 0 ? kNaN : pick == 1 ? -0.0 : pick == 2 ? 0.0 : level(gen) / 20.0;
      if (pick > 15 && k > 0) scores[k] = scores[k - 1];
    }
    for (const double threshold : {-1.0, 0.0, 0.45, 2.0, kNaN})
      for (const std::size_t stride : {1u, 3u})
        for (const std::size_t separation :
             std::vector<std::size_t>{0, 1, 5, 61, 5000, std::numeric_limits<std::size_t>::max()})
          for (const std::size_t top_k : {0u, 1u, 20u, 100u})
            ASSERT_EQ(select_separated(scores, threshold, stride, separation, top_k),
                      walked_separated(scores, threshold, stride, separation, top_k))
                << n << " " << threshold << " " << stride << " " << separation << " " << top_k;
  }
}

TEST(PatternScan, DatasetChecksOverManyBars) {
  std::vector<Bar> bars(200'000);
  for (std::size_t i = 0; i < bars.size(); ++i) {
    bars[i].timestamp = static_cast<std::int64_t>(i) * 60;
    bars[i].close = 100.0 + static_cast<double>(i % 7);
  }
  EXPECT_FALSE(prepare_analogue_scan(bars).dataset_error);
  const std::string closes = "loaded dataset contains non-finite or non-positive close prices";
  const std::string times = "loaded dataset timestamps must be strictly increasing";
  for (const std::size_t at : {std::size_t{1}, std::size_t{65536}, bars.size() - 1}) {
    auto broken = bars;
    broken[at].timestamp = broken[at - 1].timestamp;
    EXPECT_EQ(prepare_analogue_scan(broken).dataset_error, times) << at;
    broken[bars.size() - 1 - at / 2].close = kNaN;  // a bad close anywhere is named first
    EXPECT_EQ(prepare_analogue_scan(broken).dataset_error, closes) << at;
  }
  const AnalogueScanContext ctx = prepare_analogue_scan(bars);
  for (std::size_t i = 0; i < bars.size(); ++i) ASSERT_EQ(ctx.closes[i], bars[i].close) << i;
}

}  // namespace
}  // namespace zeph
