// Parameter importance and walk-forward window plans.
#include "engine/stability.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zeph {
namespace {

// Pins exact results for two calculations that take plain values and need no set-up. One reduces
// each parameter's list of results to its mean absolute distance from a baseline, then to a
// percentage of the summed distances. The other cuts a number of bars into training and test
// ranges, each given as four bar indexes with exclusive ends. Degenerate input must give zeros or
// an empty plan, not NaN shares or an endless loop.
TEST(AnalyzeImportance, SharesOfTotalDeviation) {
  auto r = SensitivityEngine::analyze_importance({{"take_profit_pct", {1, 2, 3}}, {"stop_loss_pct", {2, 2}}}, 2.0);
  EXPECT_DOUBLE_EQ(r.performance_variance.at("take_profit_pct"), 2.0 / 3.0);
  EXPECT_EQ(r.performance_variance.at("stop_loss_pct"), 0.0);
  EXPECT_DOUBLE_EQ(r.importance_scores.at("take_profit_pct"), 100.0);
  EXPECT_EQ(r.importance_scores.at("stop_loss_pct"), 0.0);

  // Two moving parameters split the total; an empty list neither moves nor enters it.
  r = SensitivityEngine::analyze_importance({{"a", {1, 3}}, {"b", {0, 6}}, {"c", {}}}, 2.0);
  // Against the baseline 2, a is off by 1 and 1, a mean of 1, and b by 2 and 4, a mean of 3, so
  // the shares are 1/4 and 3/4.
  EXPECT_DOUBLE_EQ(r.importance_scores.at("a"), 25.0);
  EXPECT_DOUBLE_EQ(r.importance_scores.at("b"), 75.0);
  EXPECT_EQ(r.importance_scores.at("c"), 0.0);
  EXPECT_EQ(r.performance_variance.at("c"), 0.0);
}

TEST(AnalyzeImportance, DegenerateTotalsGiveZeroImportance) {
  // Every value equals the baseline, so the total is 0 and a plain division would give NaN shares.
  auto flat = SensitivityEngine::analyze_importance({{"a", {2, 2}}, {"b", {2}}}, 2.0);
  EXPECT_EQ(flat.importance_scores.at("a"), 0.0);
  EXPECT_EQ(flat.importance_scores.at("b"), 0.0);

  // One NaN spoils the total, so both shares fall to 0, while b keeps its own distance |5 - 2| =
  // 3.
  auto nan = SensitivityEngine::analyze_importance({{"a", {1, std::nan("")}}, {"b", {5}}}, 2.0);
  EXPECT_TRUE(std::isnan(nan.performance_variance.at("a")));
  EXPECT_EQ(nan.performance_variance.at("b"), 3.0);
  EXPECT_EQ(nan.importance_scores.at("a"), 0.0);
  EXPECT_EQ(nan.importance_scores.at("b"), 0.0);

  auto empty = SensitivityEngine::analyze_importance({}, 1.0);
  EXPECT_TRUE(empty.importance_scores.empty());
  EXPECT_TRUE(empty.performance_variance.empty());
}

using W = WfaWindow;

TEST(GetWindows, RollingAndAnchoredPlans) {
  EXPECT_EQ(WalkForwardAnalyzer::get_windows(100, 50, 10, 10, false),
            (std::vector<W>{{0, 50, 50, 60}, {10, 60, 60, 70}, {20, 70, 70, 80}, {30, 80, 80, 90}, {40, 90, 90, 100}}));
  EXPECT_EQ(WalkForwardAnalyzer::get_windows(100, 50, 10, 10, true),
            (std::vector<W>{{0, 50, 50, 60}, {0, 60, 60, 70}, {0, 70, 70, 80}, {0, 80, 80, 90}, {0, 90, 90, 100}}));
  // Bars 90..99 are in no test range: only whole windows.
  EXPECT_EQ(WalkForwardAnalyzer::get_windows(100, 50, 10, 15, false),
            (std::vector<W>{{0, 50, 50, 60}, {15, 65, 65, 75}, {30, 80, 80, 90}}));
  // Anchored training keeps its start at 0 and only its end moves by the step: 50, 65, 80.
  EXPECT_EQ(WalkForwardAnalyzer::get_windows(100, 50, 10, 15, true),
            (std::vector<W>{{0, 50, 50, 60}, {0, 65, 65, 75}, {0, 80, 80, 90}}));
  EXPECT_EQ(WalkForwardAnalyzer::get_windows(60, 50, 10, 10, false), (std::vector<W>{{0, 50, 50, 60}}));
  // One bar short of the 50 + 10 that a first window needs.
  EXPECT_TRUE(WalkForwardAnalyzer::get_windows(59, 50, 10, 10, false).empty());
  EXPECT_TRUE(WalkForwardAnalyzer::get_windows(59, 50, 10, 10, true).empty());
}

TEST(GetWindows, ZeroStepAndHugeSizesTerminate) {
  // A step of 0 is taken as 1 instead of repeating the first window for ever.
  EXPECT_EQ(WalkForwardAnalyzer::get_windows(12, 10, 1, 0, false), (std::vector<W>{{0, 10, 10, 11}, {1, 11, 11, 12}}));
  EXPECT_EQ(WalkForwardAnalyzer::get_windows(12, 10, 1, 0, true), (std::vector<W>{{0, 10, 10, 11}, {0, 11, 11, 12}}));
  // Adding 10 to this value wraps to 9 in unsigned arithmetic, which would seem to fit into 100
  // bars.
  const auto max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_TRUE(WalkForwardAnalyzer::get_windows(100, max, 10, 1, false).empty());
  EXPECT_TRUE(WalkForwardAnalyzer::get_windows(100, 10, max, 1, true).empty());
  // The single window ends exactly at the last bar, and advancing by this step must not wrap round
  // to a second one.
  EXPECT_EQ(WalkForwardAnalyzer::get_windows(max, max - 1, 1, max, false).size(), 1u);
  EXPECT_EQ(WalkForwardAnalyzer::get_windows(max, max - 2, 1, max, true).size(), 1u);
}

}  // namespace
}  // namespace zeph
