// The basket environment and the joint-action decoding, driven directly.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "rl/basket_environment.h"

namespace zeph {
namespace {

std::vector<Bar> ramp(std::size_t n, double start, double step) {
  std::vector<Bar> bars;
  for (std::size_t i = 0; i < n; ++i) {
    const double c = start + step * static_cast<double>(i);
    bars.push_back(Bar{static_cast<std::int64_t>(1000 + i), c, c + 1.0, c - 1.0, c, 10.0 + static_cast<double>(i)});
  }
  return bars;
}

TEST(RlBasketUnits, DecodeJointTable) {
  struct Case {
    std::uint64_t joint;
    std::size_t n;
    std::vector<std::int32_t> want;
  };
  const Case cases[] = {
      {0, 1, {0}},           {1, 1, {1}},        {2, 1, {-1}},          {0, 2, {0, 0}},       {5, 2, {-1, 1}},
      {8, 2, {-1, -1}},      {13, 3, {1, 1, 1}}, {26, 3, {-1, -1, -1}}, {1, 4, {1, 0, 0, 0}}, {80, 4, {-1, -1, -1, -1}},
      {27, 4, {0, 0, 0, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_joint(c.joint, c.n), c.want) << c.joint << " over " << c.n;
}

MultiAssetRLEnvironment basket(std::vector<std::vector<Bar>> series, std::size_t w,
                               RewardType reward = RewardType::PortfolioReturn) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < series.size(); ++i) names.push_back(std::string(1, static_cast<char>('A' + i)));
  auto env = MultiAssetRLEnvironment::new_for_engine(names, w, reward, 100'000.0, 0.0, 0.0);
  for (std::size_t i = 0; i < series.size(); ++i) EXPECT_TRUE(env.set_bars(names[i], std::move(series[i])));
  return env;
}

TEST(RlBasketUnits, EpisodeRunsOverTheShortestSeries) {
  auto env = basket({ramp(100, 50.0, 0.5), ramp(80, 20.0, -0.1)}, 20);
  EXPECT_EQ(env.min_len(), 80u);
  std::vector<double> obs(env.width());
  ASSERT_EQ(obs.size(), 2u * 20 * 5 + 2);
  ASSERT_TRUE(env.reset_rs(obs));
  const std::int32_t flat[] = {0, 0};
  std::size_t steps = 0;
  bool done = false;
  while (!done) {
    done = env.step_signals(flat, obs).done;
    ++steps;
    EXPECT_EQ(obs[obs.size() - 2], 1.0);
    EXPECT_EQ(obs.back(), 0.0);
  }
  EXPECT_EQ(steps, 59u);
  // Past the end: zeros, no reward, still done.
  const auto after = env.step_signals(flat, obs);
  EXPECT_TRUE(after.done);
  EXPECT_EQ(after.reward, 0.0);
  EXPECT_EQ(obs[0], 0.0);
}

TEST(RlBasketUnits, SignalsFlipCloseAndLeaveFlat) {
  auto env = basket({ramp(30, 50.0, 1.0), ramp(30, 80.0, -1.0)}, 3);
  std::vector<double> obs(env.width());
  ASSERT_TRUE(env.reset_rs(obs));
  const std::int32_t open[] = {-1, 1};
  env.step_signals(open, obs);
  EXPECT_TRUE(env.engine(0).position.is_short());
  EXPECT_TRUE(env.engine(1).position.is_long());
  const std::int32_t flip[] = {1, 0};
  env.step_signals(flip, obs);
  EXPECT_TRUE(env.engine(0).position.is_long());
  EXPECT_FALSE(env.engine(1).position.is_open());
  EXPECT_EQ(env.engine(0).trades.size(), 1u);
  EXPECT_EQ(env.engine(1).trades.size(), 1u);
  const std::int32_t odd[] = {2, 0};  // not a direction: closes, opens nothing
  env.step_signals(odd, obs);
  EXPECT_FALSE(env.engine(0).position.is_open());
  // The basket value is one capital plus both engines' results, each sized from the full capital.
  const double pnl = env.engine(0).current_equity + env.engine(1).current_equity - 200'000.0;
  EXPECT_DOUBLE_EQ(env.basket_value(), 100'000.0 + pnl);
}

TEST(RlBasketUnits, ResetAndLastObservationRefusals) {
  auto missing = basket({ramp(30, 50.0, 1.0), {}}, 3);
  std::vector<double> obs(missing.width());
  EXPECT_EQ(missing.reset_rs(obs).error(), "missing data for symbol B");
  auto short_one = basket({ramp(30, 50.0, 1.0), ramp(3, 50.0, 1.0)}, 3);
  EXPECT_EQ(short_one.reset_rs(obs).error(), "data for B is too short");
  EXPECT_EQ(short_one.observation_at_last(obs).error(), "a symbol series is too short for the window");

  // The last observation ends each window at the common last bar.
  auto env = basket({ramp(12, 50.0, 1.0), ramp(10, 20.0, 2.0)}, 4);
  std::vector<double> last(env.width());
  ASSERT_TRUE(env.observation_at_last(last));
  EXPECT_DOUBLE_EQ(last[3 * 5 + 3], 0.0);  // symbol A, bar 9 close against bar 9 close
  EXPECT_DOUBLE_EQ(last[0 * 5 + 3], (50.0 + 6.0) / (50.0 + 9.0) - 1.0);
  EXPECT_DOUBLE_EQ(last[20 + 4], std::log(10.0 + 6.0 + 1.0));
}

TEST(RlBasketUnits, SharpeRewardStartsAtZeroEveryEpisode) {
  auto env = basket({ramp(30, 50.0, 1.0)}, 3, RewardType::SharpeRatio);
  std::vector<double> obs(env.width());
  const std::int32_t longs[] = {1};
  for (int episode = 0; episode < 2; ++episode) {
    ASSERT_TRUE(env.reset_rs(obs));
    EXPECT_EQ(env.step_signals(longs, obs).reward, 0.0);
  }
}

}  // namespace
}  // namespace zeph
