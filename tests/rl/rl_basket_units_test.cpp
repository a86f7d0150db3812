// The basket environment and the joint-action decoding, driven directly.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "base/time_text.h"
#include "rl/basket_environment.h"

namespace zeph {
namespace {

// Checks joint-action decoding, basket episodes and timestamp alignment against values that can be
// worked out by hand. The episode tests build bars here or inline, pass them to basket(), call
// reset_rs, then feed one signal per symbol to step_signals and read the reward, the observation
// buffer and the per-symbol engines. In a ramp, bar i closes at start + step * i with volume 10 +
// i, so an observation entry can be traced back to its bar. The alignment tests need no
// environment: at_times builds bars that reveal their origin, and align_on_shared_timestamps trims
// them in place through pointers.
std::vector<Bar> ramp(std::size_t n, double start, double step) {
  std::vector<Bar> bars;
  for (std::size_t i = 0; i < n; ++i) {
    const double c = start + step * static_cast<double>(i);
    bars.push_back(Bar{static_cast<std::int64_t>(1000 + i), c, c + 1.0, c - 1.0, c, 10.0 + static_cast<double>(i)});
  }
  return bars;
}

// The joint number is read in base 3 with the first symbol as the lowest digit, and digit 2 means
// -1. So 5 over two symbols is 2 + 1 * 3, giving {-1, 1}, and 27 over four symbols is 3^3, which
// sets only the fourth.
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

// Symbols are named A, B and so on in series order, so engine(0) belongs to A. The series are
// taken by value because their bars are moved into the environment.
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
  // Two symbols times 20 bars times 5 values per bar, plus 2 trailing values for the whole basket:
  // 202 slots.
  ASSERT_EQ(obs.size(), 2u * 20 * 5 + 2);
  ASSERT_TRUE(env.reset_rs(obs));
  const std::int32_t flat[] = {0, 0};
  std::size_t steps = 0;
  bool done = false;
  while (!done) {
    done = env.step_signals(flat, obs).done;
    ++steps;
    // With both symbols flat the basket neither gains nor loses, so the two trailing slots stay at
    // 1 and 0 on each step, the final one included.
    EXPECT_EQ(obs[obs.size() - 2], 1.0);
    EXPECT_EQ(obs.back(), 0.0);
  }
  // The shorter series has 80 bars. The window takes 20 and the first step ends one bar after the
  // bar that follows it, which leaves 80 - 20 - 1 = 59 steps.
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
  // A goes straight from short to long within one step, which closes the short as a trade before
  // the long opens. B's 0 closes its long, so each engine ends with one trade.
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
  // An empty series is accepted by set_bars; the gap is reported only when reset_rs runs, and by
  // symbol name.
  auto missing = basket({ramp(30, 50.0, 1.0), {}}, 3);
  std::vector<double> obs(missing.width());
  EXPECT_EQ(missing.reset_rs(obs).error(), "missing data for symbol B");
  // Three bars for a window of 3 are refused, so a series has to be longer than the window.
  auto short_one = basket({ramp(30, 50.0, 1.0), ramp(3, 50.0, 1.0)}, 3);
  EXPECT_EQ(short_one.reset_rs(obs).error(), "data for B is too short");
  EXPECT_EQ(short_one.observation_at_last(obs).error(), "a symbol series is too short for the window");

  // The last observation ends each window at the common last bar.
  auto env = basket({ramp(12, 50.0, 1.0), ramp(10, 20.0, 2.0)}, 4);
  std::vector<double> last(env.width());
  ASSERT_TRUE(env.observation_at_last(last));
  EXPECT_DOUBLE_EQ(last[3 * 5 + 3], 0.0);  // symbol A, bar 9 close against bar 9 close
  // The common last bar is 9, so a window of 4 starts at bar 6. Prices are stored relative to the
  // window's last close: 56 / 59 - 1.
  EXPECT_DOUBLE_EQ(last[0 * 5 + 3], (50.0 + 6.0) / (50.0 + 9.0) - 1.0);
  // Symbol B's block starts at 4 * 5 = 20, and slot 4 of a row is the log of volume plus one. Bar
  // 6 has volume 16, hence log(17).
  EXPECT_DOUBLE_EQ(last[20 + 4], std::log(10.0 + 6.0 + 1.0));
}

TEST(RlBasketUnits, SharpeRewardStartsAtZeroEveryEpisode) {
  auto env = basket({ramp(30, 50.0, 1.0)}, 3, RewardType::SharpeRatio);
  std::vector<double> obs(env.width());
  const std::int32_t longs[] = {1};
  // The second pass reuses the same environment, so it would catch reward state carried across
  // reset_rs.
  for (int episode = 0; episode < 2; ++episode) {
    ASSERT_TRUE(env.reset_rs(obs));
    EXPECT_EQ(env.step_signals(longs, obs).reward, 0.0);
  }
}

// A short that loses more than the basket holds: the step that takes the basket below 0 is its loss, and each step
// from a basket worth 0 or less returns 0, so every reward stays finite (a floor of 2^-52 made them 1e20 and more).
TEST(RlBasketUnits, ABasketWorthNothingOrLessReturnsZero) {
  std::vector<Bar> soaring, still;
  // The first four closes are equal, so the short is opened at 10 and the first step already ends
  // on the jump to 25.
  const double closes[] = {10, 10, 10, 10, 25, 40, 80, 160, 320, 640};
  for (std::size_t i = 0; i < std::size(closes); ++i) {
    const auto t = static_cast<std::int64_t>(1000 + i);
    soaring.push_back(Bar{t, closes[i], closes[i], closes[i], closes[i], 1.0});
    still.push_back(Bar{t, 50.0, 50.0, 50.0, 50.0, 1.0});
  }
  for (RewardType reward : {RewardType::PortfolioReturn, RewardType::SharpeRatio, RewardType::CalmarRatio,
                            RewardType::RiskAdjustedReturn}) {
    SCOPED_TRACE(static_cast<int>(reward));
    auto env = basket({soaring, still}, 3, reward);
    std::vector<double> obs(env.width());
    ASSERT_TRUE(env.reset_rs(obs));
    const std::int32_t short_a[] = {-1, 0};
    std::vector<double> rewards;
    for (bool done = false; !done;) {
      const auto step = env.step_signals(short_a, obs);
      rewards.push_back(step.reward);
      done = step.done;
    }
    // 10,000 short at 10, marked at 25: the basket is 100,000 - 150,000.
    EXPECT_DOUBLE_EQ(env.engine(0).position.quantity, 10'000.0);
    EXPECT_LT(env.basket_value(), 0.0);
    for (double r : rewards) EXPECT_TRUE(std::isfinite(r)) << r;
    // The first step loses 15 * 10,000 = 150,000 on a capital of 100,000, which is -150 in
    // percent. Ten bars with a window of 3 give six steps, and the other five start below zero.
    if (reward == RewardType::PortfolioReturn) EXPECT_EQ(rewards, (std::vector<double>{-150.0, 0, 0, 0, 0, 0}));
  }
}

// Bars at the given timestamps whose close tells series and timestamp apart.
std::vector<Bar> at_times(std::vector<std::int64_t> times, double series) {
  std::vector<Bar> bars;
  for (std::int64_t t : times) {
    // Series 1 at time 5 closes at 1005 and series 0 at 5. Closes cannot collide between series
    // while the timestamps lie less than 1000 apart.
    const double c = series * 1000.0 + static_cast<double>(t);
    bars.push_back(Bar{t, c, c + 1.0, c - 1.0, c, 5.0});
  }
  return bars;
}

std::vector<std::int64_t> times_of(const std::vector<Bar>& bars) {
  std::vector<std::int64_t> t;
  for (const Bar& b : bars) t.push_back(b.timestamp);
  return t;
}

std::vector<double> closes_of(const std::vector<Bar>& bars) {
  std::vector<double> c;
  for (const Bar& b : bars) c.push_back(b.close);
  return c;
}

TEST(RlBasketUnits, AlignKeepsOnlyTheTimestampsEverySeriesHas) {
  struct Case {
    const char* what;
    std::vector<std::vector<std::int64_t>> in;
    std::vector<std::int64_t> shared;
  };
  const Case cases[] = {
      {"same timestamps", {{1, 2, 3}, {1, 2, 3}}, {1, 2, 3}},
      {"one symbol", {{4, 9}}, {4, 9}},
      {"later start, earlier end", {{1, 2, 3, 4, 5}, {3, 4, 5, 6}}, {3, 4, 5}},
      {"gaps inside each", {{1, 2, 3, 5, 6}, {2, 3, 4, 6, 7}, {0, 2, 3, 6}}, {2, 3, 6}},
      {"last bar shared only", {{1, 5}, {2, 3, 4, 5}}, {5}},
      {"disjoint", {{1, 2}, {3, 4}}, {}},
      {"four symbols", {{1, 2, 3, 4}, {2, 4}, {0, 2, 4, 8}, {2, 3, 4}}, {2, 4}},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<Bar>> series;
    for (std::size_t s = 0; s < c.in.size(); ++s) series.push_back(at_times(c.in[s], static_cast<double>(s)));
    std::vector<std::vector<Bar>*> ptrs;
    // Pointers are taken only after series is complete, since a later push_back could reallocate
    // it and leave them dangling.
    for (auto& s : series) ptrs.push_back(&s);
    const auto span = align_on_shared_timestamps(ptrs);
    // Disjoint series are no error: the result is a span with zero shared bars and both ends 0.
    ASSERT_TRUE(span) << c.what;
    EXPECT_EQ(span->shared, c.shared.size()) << c.what;
    EXPECT_EQ(span->first, c.shared.empty() ? 0 : c.shared.front()) << c.what;
    EXPECT_EQ(span->last, c.shared.empty() ? 0 : c.shared.back()) << c.what;
    // Comparing the first and last series is enough for this table, because in each row that drops
    // bars one of those two loses some.
    EXPECT_EQ(span->any_dropped(), c.in.front().size() != c.shared.size() || c.in.back().size() != c.shared.size())
        << c.what;
    for (std::size_t s = 0; s < series.size(); ++s) {
      // Each kept bar is that series' own bar of that moment.
      EXPECT_EQ(times_of(series[s]), c.shared) << c.what << ", series " << s;
      EXPECT_EQ(closes_of(series[s]), closes_of(at_times(c.shared, static_cast<double>(s)))) << c.what;
      EXPECT_EQ(span->dropped(s), c.in[s].size() - c.shared.size()) << c.what;
      // The per-series ends describe the input before trimming, not the bars that were kept.
      EXPECT_EQ(span->series[s].first, c.in[s].front());
      EXPECT_EQ(span->series[s].last, c.in[s].back());
    }
  }
}

TEST(RlBasketUnits, AlignRefusesUnorderedOrEmptySeriesAndChangesNothing) {
  std::vector<Bar> a = at_times({1, 2, 3}, 0), b = at_times({1, 3, 3, 4}, 1), none;
  std::vector<std::vector<Bar>*> ptrs{&a, &b};
  const auto unordered = align_on_shared_timestamps(ptrs);
  ASSERT_FALSE(unordered);
  EXPECT_EQ(unordered.error().series, 1u);
  // The series index counts from 0 but the bar counts from 1: the repeated 3 sits at index 2 and
  // is reported as bar 3. An empty series reports bar 0.
  EXPECT_EQ(unordered.error().bar, 3u);
  // Time 2 is missing from b, so a would have lost that bar if trimming had begun before the order
  // check failed.
  EXPECT_EQ(times_of(a), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(times_of(b), (std::vector<std::int64_t>{1, 3, 3, 4}));
  ptrs = {&a, &none};
  const auto empty = align_on_shared_timestamps(ptrs);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().series, 1u);
  EXPECT_EQ(empty.error().bar, 0u);
}

TEST(RlBasketUnits, SharedSpanTextNamesTheFiguresOrEachSymbolsOwnSpan) {
  const std::int64_t h = 3600, t0 = 1'700'000'000;
  std::vector<Bar> a = at_times({t0, t0 + h, t0 + 2 * h, t0 + 3 * h}, 0), b = at_times({t0 + 2 * h, t0 + 3 * h}, 1);
  std::vector<std::vector<Bar>*> ptrs{&a, &b};
  const std::vector<std::string> names{"AAA", "BBB"};
  auto span = align_on_shared_timestamps(ptrs);
  ASSERT_TRUE(span);
  EXPECT_EQ(describe_shared_span(names, *span),
            "share only 2 bar timestamps, from 2023-11-15T00:13:20Z to 2023-11-15T01:13:20Z (bars dropped: AAA 2, "
            "BBB 0)");
  // The assignments refill the same vector objects, so ptrs stays valid for the second call.
  a = at_times({t0, t0 + h}, 0), b = at_times({t0 + 2 * h}, 1);
  span = align_on_shared_timestamps(ptrs);
  ASSERT_TRUE(span);
  // With nothing shared, the text falls back to each symbol's own count and span, which must come
  // from the recorded input because both series are now empty. A single bar shows the same time
  // twice.
  EXPECT_EQ(describe_shared_span(names, *span),
            fmt::format("share no bar timestamp (AAA: 2 bars from {} to {}; BBB: 1 bars from {} to {})",
                        format_utc_datetime(t0), format_utc_datetime(t0 + h), format_utc_datetime(t0 + 2 * h),
                        format_utc_datetime(t0 + 2 * h)));
}

}  // namespace
}  // namespace zeph
