// Dataset summary, feature predictiveness and feature thresholds over small hand-checked fixtures.
#include "data/feature_stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace zeph {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// 30 bars whose one-bar returns are whole percentages ((5i mod 11) - 5) and a feature f = (7i mod 29) + 0.5, absent
// at bars 3, 7, 11, 15, 19 and 29 and NaN at bar 23: 23 usable pairs at horizon 1, 20 at horizon 4, 14 at 12.
struct Fixture {
  std::vector<Bar> bars;
  FeatureTable features{30};
  Fixture() {
    const std::set<int> absent{3, 7, 11, 15, 19, 29};
    double close = 100.0;
    const std::size_t f = features.add_column("f");
    for (int i = 0; i < 30; ++i) {
      bars.push_back(Bar{1000 + i, close, close + 1, close - 1, close, 1.0});
      close *= 1.0 + (((i * 5) % 11) - 5) / 100.0;
      if (i == 23)
        features.set(f, static_cast<std::size_t>(i), kNaN);
      else if (!absent.contains(i))
        features.set(f, static_cast<std::size_t>(i), (i * 7) % 29 + 0.5);
    }
  }
};

TEST(FeaturePredictiveness, GoldenOnThirtyBars) {
  Fixture fx;
  auto out = feature_predictiveness(fx.bars, fx.features, {});
  // Horizon 12 has 14 pairs, below the 20 needed; horizon 1 (|r| 0.218) ranks before horizon 4 (|r| 0.018).
  ASSERT_EQ(out.size(), 2u);
  const FeatureAnalysis& h1 = out[0];
  EXPECT_EQ(h1.feature, "f");
  EXPECT_EQ(h1.horizon_bars, 1u);
  EXPECT_EQ(h1.samples, 23u);
  EXPECT_NEAR(h1.correlation, 0.21758915278446084, 1e-12);
  // Quintiles of 4, 5, 4, 5, 5 pairs by feature value: the mean returns, in percent.
  const double q1[5] = {-0.5, 0.6, -2.0, 2.8, 0.0};
  for (int k = 0; k < 5; ++k) EXPECT_NEAR(h1.quintile_forward_return_pct[k], q1[k], 1e-9) << k;
  EXPECT_NEAR(h1.top_minus_bottom_pct, 0.5, 1e-9);

  const FeatureAnalysis& h4 = out[1];
  EXPECT_EQ(h4.horizon_bars, 4u);
  EXPECT_EQ(h4.samples, 20u);
  EXPECT_NEAR(h4.correlation, -0.0175262252234544, 1e-12);
  const double q4[5] = {0.314924, 1.508969, -0.159988, 0.458888, 0.940137};
  for (int k = 0; k < 5; ++k) EXPECT_NEAR(h4.quintile_forward_return_pct[k], q4[k], 1e-9) << k;

  std::string json = feature_predictiveness_json({h1});
  EXPECT_EQ(json.substr(0, json.find("\"quintile")),
            "{\"analyses\":[{\"correlation\":0.21758915278446084,\"feature\":\"f\",\"horizon_bars\":1,");
  EXPECT_TRUE(
      json.ends_with("\"samples\":23,\"top_minus_bottom_pct\":0.5000000000000004}],"
                     "\"method\":\"pearson_and_quintile_forward_returns\"}"))
      << json;
}

TEST(FeaturePredictiveness, SelectionSkipsAndOrder) {
  Fixture fx;
  // Names are sorted and deduplicated; horizons keep their order and repeats; 0 and >= bar count are skipped.
  const std::size_t a = fx.features.add_column("a");
  const std::size_t flat = fx.features.add_column("flat");
  const std::size_t neg = fx.features.add_column("neg");
  for (std::size_t i = 0; i < 30; ++i) {
    fx.features.set(a, i, static_cast<double>(i));
    fx.features.set(flat, i, 3.0);
  }
  // A perfectly falling relation with the next return outranks every weaker positive one.
  for (std::size_t i = 0; i + 1 < 30; ++i) fx.features.set(neg, i, -(fx.bars[i + 1].close / fx.bars[i].close));
  FeaturePredictivenessRequest req{{"neg", "flat", "a", "missing", "a"}, {1, 0, 1, 30, 45}};
  auto out = feature_predictiveness(fx.bars, fx.features, req);
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[0].feature, "neg");
  EXPECT_NEAR(out[0].correlation, -1.0, 1e-9);
  EXPECT_EQ(out[1].feature, "neg");
  // The rest keep feature-then-horizon order among equal ranks; the constant feature has correlation 0 and still
  // reports its quintiles.
  std::vector<std::string> names;
  for (auto& x : out) names.push_back(x.feature);
  EXPECT_EQ(names, (std::vector<std::string>{"neg", "neg", "a", "a", "flat", "flat"}));
  EXPECT_EQ(out[4].correlation, 0.0);
  EXPECT_EQ(out[4].samples, 29u);

  // A bar whose close is not positive gives no pair at that bar, for any feature.
  fx.bars[5].close = 0.0;
  fx.bars[6].close = -1.0;
  auto fewer = feature_predictiveness(fx.bars, fx.features, {{"a"}, {1}});
  ASSERT_EQ(fewer.size(), 1u);
  EXPECT_EQ(fewer[0].samples, 27u);

  // 20 bars: at most 19 pairs, nothing to report.
  std::vector<Bar> twenty(fx.bars.begin(), fx.bars.begin() + 20);
  EXPECT_TRUE(feature_predictiveness(twenty, fx.features.slice(0, 20), {{"a"}, {}}).empty());
  // Empty body: every key of row 0 (f is absent there only from row 3, so row 0 lists it).
  auto all = feature_predictiveness(fx.bars, fx.features, {});
  EXPECT_FALSE(all.empty());
}

TEST(FeatureThresholds, GoldenOnThirtyBars) {
  Fixture fx;
  FeatureThresholdsRequest req{{"f", "nowhere", "f"}, {0.9, 0.25, 0.5, 0.1, 1.0, 0.0, 1e-7}, false};
  ASSERT_TRUE(thresholds_request_valid(req));
  auto t = feature_thresholds(fx.features, req);
  ASSERT_EQ(t.size(), 1u);  // "nowhere" has no values; "f" is stored once
  // The 23 finite values are 0.5 ... 15.5 and 22.5 ... 28.5.
  const auto& f = t.at("f");
  EXPECT_EQ(f.at("0"), 0.5);
  EXPECT_EQ(f.at("1"), 28.5);
  EXPECT_EQ(f.at("0.5"), 11.5);
  EXPECT_NEAR(f.at("0.25"), 6.0, 1e-12);
  EXPECT_NEAR(f.at("0.1"), 2.7, 1e-12);
  EXPECT_NEAR(f.at("0.9"), 26.3, 1e-12);
  EXPECT_TRUE(f.contains("0.0000001"));

  DatasetProvenance prov;
  prov.dataset_sha256 = "ab";
  prov.row_count = 30;
  std::string json =
      feature_thresholds_json({{"f"}, {1.0, 0.9, 0.0}, true}, feature_thresholds(fx.features, {{"f"}, {1.0, 0.9, 0.0}}),
                              std::string("/d/BTCUSDT_1h_1000.csv"), &prov);
  EXPECT_EQ(json.substr(0, json.find("\"provenance\"")),
            "{\"by_symbol\":true,\"dataset_path\":\"/d/BTCUSDT_1h_1000.csv\",");
  EXPECT_TRUE(
      json.ends_with(",\"symbol\":\"BTCUSDT\",\"thresholds\":{\"f\":{\"0\":0.5,\"0.9\":26.299999999999997,"
                     "\"1\":28.5}}}"))
      << json;
  EXPECT_EQ(feature_thresholds_json({{"x"}}, {}, std::nullopt, nullptr),
            "{\"by_symbol\":false,\"dataset_path\":null,\"provenance\":null,\"symbol\":null,\"thresholds\":{}}");
}

TEST(FeatureThresholds, ValuesAndRequestChecks) {
  FeatureTable t(4);
  const std::size_t one = t.add_column("one");
  const std::size_t bad = t.add_column("bad");
  t.set(one, 2, 7.25);
  t.set(bad, 0, kNaN);
  t.set(bad, 1, std::numeric_limits<double>::infinity());
  auto out = feature_thresholds(t, {{"one", "bad"}, {0.0, 0.5, 1.0}});
  EXPECT_EQ(out.size(), 1u);
  for (auto& [k, v] : out.at("one")) EXPECT_EQ(v, 7.25) << k;
  EXPECT_TRUE(feature_thresholds(t, {{"one"}, {}}).at("one").empty());

  struct Case {
    FeatureThresholdsRequest req;
    bool ok;
  };
  const std::vector<Case> cases = {
      {{{"a"}}, true},          {{{"a"}, {}}, true},      {{{}, {0.5}}, false},       {{{"a"}, {1.5}}, false},
      {{{"a"}, {-0.1}}, false}, {{{"a"}, {kNaN}}, false}, {{{"a"}, {0.0, 1.0}}, true}};
  for (const auto& c : cases) EXPECT_EQ(thresholds_request_valid(c.req), c.ok);
}

TEST(FeatureThresholds, SymbolFromFileName) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/data/BTCUSDT_1h_1000.csv", "BTCUSDT"},
      {"x/ETHUSDT_15m_500.csv", "ETHUSDT"},
      {"x/data_ETHUSDT.csv", std::nullopt},
      {"1h_USDT_x.csv", "USDT"},
      {"SOLUSDT", "SOLUSDT"},
      {"dir/SOLUSDT_1d.csv/", "SOLUSDT"},
      {"", std::nullopt},
      {std::string("a/\xff"
                   "BTCUSDT_1h.csv"),
       std::nullopt},
  };
  for (const auto& [path, symbol] : cases) EXPECT_EQ(symbol_from_dataset_path(path), symbol) << path;
}

TEST(DatasetInfo, SummaryObject) {
  EXPECT_FALSE(dataset_info_json({}, FeatureTable{}, nullptr).has_value());

  std::vector<Bar> bars{{10, 5, 9, 4, 6, 1}, {20, 5, kNaN, 2, 6, 1}, {30, 5, 12, kNaN, 6, 1}};
  FeatureTable ft(3);
  for (const char* n : {"open", "Zeta", "alpha", "_x"}) ft.set(ft.add_column(n), 0, 1.0);
  ft.add_column("later");  // absent from row 0 (warm-up) but a column of the dataset all the same
  DatasetProvenance prov;
  prov.dataset_sha256 = "ab";
  prov.row_count = 3;
  EXPECT_EQ(*dataset_info_json(bars, ft, &prov),
            "{\"columns\":[\"Zeta\",\"_x\",\"alpha\",\"later\",\"open\"],\"end_time\":30,\"price_max\":12.0,\"price_min\":2.0,"
            "\"provenance\":{\"dataset_sha256\":\"ab\",\"feature_spec_version\":null,\"feature_spec_hash\":null,"
            "\"generator_sha256\":null,\"row_count\":3,\"first_timestamp\":null,\"last_timestamp\":null,"
            "\"columns\":[],\"metadata_path\":null},\"start_time\":10,\"total_bars\":3}");
  std::vector<Bar> one{{7, 1, kNaN, kNaN, 1, 1}};
  EXPECT_EQ(*dataset_info_json(one, FeatureTable(1), nullptr),
            "{\"columns\":[],\"end_time\":7,\"price_max\":null,\"price_min\":null,\"provenance\":null,"
            "\"start_time\":7,\"total_bars\":1}");
}

}  // namespace
}  // namespace zeph
