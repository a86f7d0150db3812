// Quantiles by linear interpolation over total-order sorted values.
#include "engine/quantile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace zeph {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(Quantile, InterpolatesBetweenClosestRanks) {
  struct Case {
    std::vector<double> values;
    double q;
    double expected;
  };
  const std::vector<Case> cases = {
      {{4, 1, 3, 2}, 0.5, 2.5},
      {{4, 1, 3, 2}, 0.25, 1.75},
      {{4, 1, 3, 2}, 0.9, 3.7},
      {{4, 1, 3, 2}, 0.0, 1.0},
      {{4, 1, 3, 2}, 1.0, 4.0},
      {{7}, 0.3, 7.0},
      // Out of range is clamped, NaN counts as 0.
      {{4, 1, 3, 2}, -0.5, 1.0},
      {{4, 1, 3, 2}, 1.5, 4.0},
      {{4, 1, 3, 2}, kNaN, 1.0},
  };
  for (const auto& c : cases) {
    auto v = c.values;
    EXPECT_NEAR(quantile_sorted(v, c.q), c.expected, 1e-12) << "q=" << c.q;
  }
  std::vector<double> none;
  EXPECT_TRUE(std::isnan(quantile_sorted(none, 0.5)));
}

TEST(Quantile, SortsByTotalOrder) {
  // Signed zeros come out negatives first whether or not the list holds NaN (the two sorting paths).
  std::vector<double> zeros{0.0, -0.0, 1.0, 0.0, -0.0, -1.0};
  sort_total_order(zeros);
  const std::vector<bool> neg{true, true, true, false, false, false};
  for (std::size_t i = 0; i < zeros.size(); ++i) EXPECT_EQ(std::signbit(zeros[i]), neg[i]) << i;
  EXPECT_EQ(zeros.front(), -1.0);
  EXPECT_EQ(zeros.back(), 1.0);

  std::vector<double> with_nan{kNaN, 0.0, -kInf, -0.0, -kNaN, kInf};
  sort_total_order(with_nan);
  EXPECT_TRUE(std::isnan(with_nan[0]) && std::signbit(with_nan[0]));
  EXPECT_EQ(with_nan[1], -kInf);
  EXPECT_TRUE(with_nan[2] == 0.0 && std::signbit(with_nan[2]));
  EXPECT_TRUE(with_nan[3] == 0.0 && !std::signbit(with_nan[3]));
  EXPECT_EQ(with_nan[4], kInf);
  EXPECT_TRUE(std::isnan(with_nan[5]) && !std::signbit(with_nan[5]));
}

}  // namespace
}  // namespace zeph
