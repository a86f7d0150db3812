// The saved-pattern preparation of the live signal on a scratch library: each refusal with its status and text in
// the order the checks run, and the generated one-rule strategy with the similarity on the newest bar.
#include <gtest/gtest.h>

#include <cmath>

#include "patterns/library.h"
#include "patterns/live_signal.h"
#include "test_support.h"

namespace zeph {
namespace {

// Fills the fields the cases have in common; symbol, interval and the risk settings keep their
// defaults unless a test sets them. The feature name is built from the id, so "p1" is read back as
// feature "pat_p1".
SavedPatternSignal saved(std::string id, std::vector<CandlestickPatternCandle> candles, std::string direction) {
  SavedPatternSignal p;
  p.id = id;
  p.name = "Pattern " + id;
  p.feature_name = "pat_" + id;
  p.candles = std::move(candles);
  p.direction = std::move(direction);
  p.similarity_threshold = 0.85;
  return p;
}

// A fresh library is written to a scratch folder before each test, and prepare() reads it back
// from there. The requests therefore go through the stored form of the patterns and not through
// the objects built in SetUp.
class PatternSignal : public ::testing::Test {
 protected:
  void SetUp() override {
    // This is the one pattern tied to a market, so the symbol and interval refusals are tested on
    // it. The others can be asked for without naming a market.
    SavedPatternSignal one = saved("p1", {{10, 12, 9, 11, std::nullopt}}, "long");
    one.symbol = "BTCUSDT";
    one.interval = "1h";
    one.max_hold_bars = 5;
    one.stop_loss_pct = 0.02;
    one.position_size = 0.5;
    // Three candles make the window length matter, and "bearish" has to become direction -1 in the
    // generated rule.
    SavedPatternSignal three = saved("p3", {{10, 12, 9, 11, 5}, {11, 13, 10, 12, 5}, {12, 12.5, 8, 9, 5}}, "bearish");
    SavedPatternSignal sketch = saved("sketch", {}, "long");
    sketch.channels = {{"close", {1, 2, 3}}};
    // The library stores this direction without complaint; it is refused when a signal is
    // prepared. The capital letter is what makes it invalid, as "bearish" in lower case passes.
    SavedPatternSignal bad = saved("bad_dir", {{10, 12, 9, 11, std::nullopt}}, "Bullish");
    // A fatal failure in SetUp makes gtest skip the test body, so no case runs against a library
    // that was not written.
    ASSERT_TRUE(persist_pattern_library({one, three, sketch, bad}, dir_.path()));
  }
  // Parses the request as JSON text, so the cases also cover how absent keys are read. EXPECT is
  // used because the ASSERT macros work only in functions that return void.
  std::expected<PatternSignalPreparation, SignalFailure> prepare(const std::string& json) {
    auto req = read_json<SignalRequestCli>(json);
    EXPECT_TRUE(req) << json;
    return prepare_pattern_signal(*req, dir_.path());
  }
  testing::TempDir dir_;
};

TEST_F(PatternSignal, RefusalsInTheirOrder) {
  // These bars repeat the OHLC values of pattern p3. They serve as the accepted counterpart to the
  // refusals below.
  const std::string ok3 = R"([{"timestamp":1,"open":10,"high":12,"low":9,"close":11},
                              {"timestamp":2,"open":11,"high":13,"low":10,"close":12},
                              {"timestamp":3,"open":12,"high":12.5,"low":8,"close":9}])";
  // A case passes the checks that come before the one it names, so moving a check in the code
  // changes a message here. The cases also fix the matching rules: ids are case-sensitive ("P1" is
  // not found), while "btcusdt" and "1H" match the saved market. An empty bars list next to bar
  // still counts as giving both. Missing bars are counted from 0 and invalid candles from 1.
  const std::vector<std::tuple<std::string, int, std::string>> cases = {
      {R"({"pattern_id":"nope"})", 404, "Pattern 'nope' not found. See GET /api/patterns/library."},
      {R"({"pattern_id":"P1","symbol":"BTCUSDT","interval":"1h"})", 404,
       "Pattern 'P1' not found. See GET /api/patterns/library."},
      {R"({"pattern_id":"sketch"})", 400,
       "Pattern 'sketch' is a multi-channel sketch. pattern_id live evaluation currently requires a saved candlestick "
       "pattern."},
      {R"({"pattern_id":"p1","interval":"1h"})", 400,
       "Pattern 'p1' requires symbol='BTCUSDT'. Pass it explicitly to prevent evaluating the wrong market feed."},
      {R"({"pattern_id":"p1","symbol":"btcusdt"})", 400,
       "Pattern 'p1' requires interval='1h'. Pass it explicitly to prevent evaluating the wrong market feed."},
      {R"({"pattern_id":"p1","symbol":"BTC-USDT","interval":"1h"})", 400,
       "Pattern 'p1' was researched for symbol='BTCUSDT', got 'BTC-USDT'."},
      {R"({"pattern_id":"p1","symbol":"btcusdt","interval":"4h"})", 400,
       "Pattern 'p1' was researched for interval='1h', got '4h'."},
      {R"({"pattern_id":"p1","symbol":"btcusdt","interval":"1H","bar":{"close":1},"bars":[]})", 400,
       "Pattern live evaluation accepts either bar or bars, not both."},
      {R"({"pattern_id":"p3"})", 400, "Pattern 'p3' needs the latest 3 chronological OHLC candles in bars."},
      {R"({"pattern_id":"p3","bar":{"timestamp":1,"open":1,"high":2,"low":0.5,"close":1.5}})", 400,
       "Pattern 'p3' requires at least 3 chronological OHLC candles, got 1."},
      {R"({"pattern_id":"p3","bars":[{"timestamp":1,"close":1},{"close":1},{"timestamp":3,"close":1}]})", 400,
       "Pattern OHLC bar 1 is missing timestamp; closed chronological candles are required."},
      {R"({"pattern_id":"p3","bars":[{"timestamp":1,"close":1},{"timestamp":1,"close":1},{"timestamp":3,"close":1}]})",
       400, "Pattern OHLC timestamps must be strictly increasing."},
      // The bar before the window needs no prices; the window's second bar (list index 2) lacks its high.
      {R"({"pattern_id":"p3","bars":[{"timestamp":0,"close":1},{"timestamp":1,"open":10,"high":12,"low":9,"close":11},
          {"timestamp":2,"open":11,"low":10,"close":12},{"timestamp":3,"open":12,"high":12.5,"low":8,"close":9}]})",
       400, "Pattern OHLC bar 1 is missing high."},
      {R"({"pattern_id":"p3","bars":[{"timestamp":1,"close":11,"high":12,"low":9},{"timestamp":2,"open":11,"high":13,
          "low":10,"close":12},{"timestamp":3,"open":12,"high":12.5,"low":8,"close":9}]})",
       400, "Pattern OHLC bar 0 is missing open."},
      {R"({"pattern_id":"p3","bars":[{"timestamp":1,"open":10,"high":12,"low":9,"close":11},
          {"timestamp":2,"open":11,"high":11.5,"low":10,"close":12},{"timestamp":3,"open":12,"high":12.5,"low":8,"close":9}]})",
       400, "candle 2 is invalid: high must cover open/close and low must be below them"},
      {R"({"pattern_id":"bad_dir","bar":{"timestamp":1,"open":10,"high":12,"low":9,"close":11}})", 400,
       "Saved pattern 'bad_dir' has an invalid direction."},
  };
  for (const auto& [json, status, message] : cases) {
    auto r = prepare(json);
    ASSERT_FALSE(r) << json;
    EXPECT_EQ(r.error().status, status) << json;
    EXPECT_EQ(r.error().message, message) << json;
  }
  // Shows that p3 can be prepared at all, so the refusals above come from the faults put into
  // their bars.
  EXPECT_TRUE(prepare(R"({"pattern_id":"p3","bars":)" + ok3 + "}"));
}

TEST_F(PatternSignal, GeneratedStrategyCarriesTheSimilarityOnTheNewestBar) {
  // The bar arrives with its own pat_p1 of -5, which the computed similarity must replace, while
  // the unrelated rsi value must survive. The mixed-case symbol is accepted as BTCUSDT.
  auto r = prepare(R"({"pattern_id":"p1","symbol":"btcUSDT","interval":"1h",
      "bar":{"timestamp":7,"open":100,"high":104,"low":99,"close":103,"features":{"pat_p1":-5,"rsi":40}}})");
  ASSERT_TRUE(r) << r.error().message;
  const double s = r->pattern.at("similarity").get<double>();
  EXPECT_EQ(r->bar.features.at("pat_p1"), s);
  EXPECT_EQ(r->bar.features.at("rsi"), 40);
  EXPECT_EQ(*r->bar.timestamp, 7);
  EXPECT_EQ(r->rules.source, "pattern:p1");
  EXPECT_EQ(r->rules.name, "Pattern p1");
  EXPECT_FALSE(r->rules.warning);
  // The whole document is compared, so an added or renamed key fails here. The threshold 0.85 is
  // written with twelve decimals inside the condition, "long" becomes 1, and the take-profit that
  // p1 does not set appears as null.
  EXPECT_EQ(r->rules.document.dump(),
            R"({"entry_rules":[{"condition":"pat_p1 >= 0.850000000000","direction":1,"signal":"pattern:p1"}],)"
            R"("exit_rules":[],"max_hold_bars":5,"position_size":0.5,"stop_loss_pct":0.02,"take_profit_pct":null})");
  const nlohmann::json& p = r->pattern;
  EXPECT_EQ(p.at("kind"), "candlestick");
  EXPECT_EQ(p.at("candles_required"), 1);
  // A similarity equal to the threshold counts as a match, in line with the >= of the generated
  // rule.
  EXPECT_EQ(p.at("matched"), s >= 0.85);
  EXPECT_EQ(p.at("direction"), "long");
  EXPECT_EQ(p.at("symbol"), "BTCUSDT");
  EXPECT_EQ(p.at("threshold"), 0.85);
  EXPECT_EQ(p.at("feature_similarities").size(), 6u);
  // Fifty bars for a three-candle pattern: only the last three are compared.
  std::string bars = "[";
  // These 47 bars carry a timestamp and a close but no open, high or low. They would be refused
  // inside the compared window, so success shows that they stay outside it.
  for (int i = 0; i < 47; ++i) bars += R"({"timestamp":)" + std::to_string(i) + R"(,"close":1},)";
  bars += R"({"timestamp":100,"open":10,"high":12,"low":9,"close":11},
             {"timestamp":101,"open":11,"high":13,"low":10,"close":12},
             {"timestamp":102,"open":12,"high":12.5,"low":8,"close":9}])";
  auto three = prepare(R"({"pattern_id":"p3","bars":)" + bars + "}");
  ASSERT_TRUE(three) << three.error().message;
  // The last three bars have the saved candles' prices, hence an exact 1.0. They carry no volume
  // although the saved candles do, and this does not lower the score.
  EXPECT_EQ(three->pattern.at("similarity"), 1.0);
  EXPECT_EQ(three->rules.document.at("entry_rules")[0].at("direction"), -1);
  EXPECT_EQ(*three->bar.timestamp, 102);
}

}  // namespace
}  // namespace zeph
