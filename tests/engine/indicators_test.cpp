// Indicators against hand-computed values on small series, and the indicator spec grammar with its errors.
#include "engine/indicators.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zeph {
namespace {

// Stands for an undefined cell in the expected series. NaN compares unequal even to itself, so
// such cells are tested with isnan.
const double NaN = std::nan("");

// Builds bars whose values are easy to work out by hand: the timestamp is the index, open equals
// close, high and low lie 1 above and below, and volume runs 10, 20, 30.
std::vector<Bar> bars_from_closes(const std::vector<double>& closes) {
  std::vector<Bar> bars;
  for (std::size_t i = 0; i < closes.size(); ++i) {
    const double c = closes[i];
    bars.push_back({static_cast<std::int64_t>(i), c, c + 1.0, c - 1.0, c, 10.0 * static_cast<double>(i + 1)});
  }
  return bars;
}

// Not a straight ramp: the closes swing between 95 and 105 on a sine, so there are both gains and
// losses, and each run gives the same series.
std::vector<Bar> ramp(std::size_t n) {
  std::vector<double> c;
  for (std::size_t i = 0; i < n; ++i) c.push_back(100.0 + std::sin(static_cast<double>(i)) * 5.0);
  return bars_from_closes(c);
}

// NaN-aware element comparison with a tolerance for values computed through divisions.
void expect_series(const std::vector<double>& got, const std::vector<double>& want) {
  // ASSERT leaves this helper only, which keeps the loop from indexing past a shorter result; the
  // calling test goes on.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << "index " << i << " = " << got[i];
    } else {
      // A NaN where a number is wanted fails here too, since its distance from the wanted value is
      // never within the tolerance.
      EXPECT_NEAR(got[i], want[i], 1e-9) << "index " << i;
    }
  }
}

TEST(Indicators, SingleSeriesAgainstHandValues) {
  expect_series(sma(std::vector<double>{1, 2, 3, 4}, 3), {NaN, NaN, 2, 3});
  // The first value is the mean of 1, 2, 3. The factor is then 2 / (3 + 1) = 0.5, so the next is
  // 0.5 * 2 + 0.5 * 4 = 3.
  expect_series(ema(std::vector<double>{1, 2, 3, 4}, 3), {NaN, NaN, 2, 3});
  // Flat stretch reads 100, not 50.
  expect_series(rsi(std::vector<double>{1, 1, 1}, 2), {NaN, NaN, 100});
  // Up 1, down 1: G = L = 0.5 -> 50; then up 2: G = 1.25, L = 0.25 -> 100 - 100 / 6.
  expect_series(rsi(std::vector<double>{1, 2, 1, 3}, 2), {NaN, NaN, 50, 100.0 - 100.0 / 6.0});
  // A zero base leaves its target undefined.
  expect_series(roc(std::vector<double>{0, 5, 10}, 1), {NaN, NaN, 100});
  // Too few values: all NaN, never a read past the end.
  expect_series(sma(std::vector<double>{1, 2}, 3), {NaN, NaN});
  // A period of 0 gives NaN cells, not a division by zero or a failure.
  expect_series(ema(std::vector<double>{1, 2}, 0), {NaN, NaN});
  // RSI and ROC work on differences, so a period of 2 needs three values; two are one too few.
  expect_series(rsi(std::vector<double>{1, 2}, 2), {NaN, NaN});
  expect_series(roc(std::vector<double>{1, 2}, 2), {NaN, NaN});
  expect_series(sma(std::vector<double>{}, 1), {});
}

TEST(Indicators, NanEntersTheCarriedSumForGood) {
  std::vector<double> v(100, 1.0);
  v[50] = NaN;
  // The sum is carried from window to window. Subtracting the NaN when it leaves gives NaN again,
  // so windows from index 60 on stay undefined although they no longer hold it.
  const auto s = sma(v, 10);
  for (std::size_t i = 9; i < 50; ++i) EXPECT_EQ(s[i], 1.0) << i;
  for (std::size_t i = 50; i < 100; ++i) EXPECT_TRUE(std::isnan(s[i])) << i;
}

TEST(Indicators, AtrStartsAtPeriodAndSkipsNanTerms) {
  // The true range takes in the previous close, so bar 0 has none. Bar 2 gives max(15 - 13, 15 -
  // 10, 13 - 10) = 5.
  std::vector<Bar> b = {{0, 0, 10, 8, 9, 0}, {1, 0, 11, 9, 10, 0}, {2, 0, 15, 13, 14, 0}, {3, 0, 14, 12, 13, 0}};
  // True ranges 2, 5, 2: first value (2 + 5) / 2 at index 2, then (3.5 + 2) / 2.
  expect_series(atr(b, 2), {NaN, NaN, 3.5, 2.75});
  b[2].high = NaN;  // range from the low alone: |13 - 10| = 3
  // The ranges are now 2, 3, 2: first (2 + 3) / 2 = 2.5, then (2.5 + 2) / 2 = 2.25.
  expect_series(atr(b, 2), {NaN, NaN, 2.5, 2.25});
  // Four ranges need five bars, so a period of 4 on four bars never starts.
  expect_series(atr(b, 4), {NaN, NaN, NaN, NaN});
}

TEST(Indicators, BollingerUsesPopulationDeviationAndZeroMiddleWidthIsNan) {
  std::vector<IndicatorColumn> out;
  bollinger_into(std::vector<double>{1, 3, 5}, 2, 2.0, out);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].name, "BB_Middle");
  EXPECT_EQ(out[3].name, "BB_Width");
  expect_series(out[0].values, {NaN, 2, 4});
  // The window 1, 3 has mean 2 and deviation 1 when divided by the count, so the bands are 2 + 2 *
  // 1 = 4 and 2 - 2 * 1 = 0. Dividing by the count less one would give about 1.41 and fail here.
  expect_series(out[1].values, {NaN, 4, 6});
  expect_series(out[2].values, {NaN, 0, 2});
  // Width is the band distance over the middle: (4 - 0) / 2 = 2, then (6 - 2) / 4 = 1.
  expect_series(out[3].values, {NaN, 2, 1});
  out.clear();
  // The mean of -1 and 1 is 0, so the width would divide by zero; the cell must be NaN, not
  // infinity.
  bollinger_into(std::vector<double>{-1, 1}, 2, 2.0, out);
  EXPECT_TRUE(std::isnan(out[3].values[1]));
  EXPECT_EQ(out[0].values[1], 0.0);
}

TEST(Indicators, MacdSignalStartsAtFirstDefinedLineValue) {
  std::vector<IndicatorColumn> out;
  ASSERT_TRUE(macd_into(std::vector<double>{1, 2, 4, 8}, 1, 2, 2, out));
  // The slow average and the signal both have period 2, so they share the factor 2 / (2 + 1). The
  // fast average has period 1 and is the closes themselves.
  const double a = 2.0 / 3.0;
  const double e2 = (1 - a) * 1.5 + a * 4, e3 = (1 - a) * e2 + a * 8;
  const double l1 = 2 - 1.5, l2 = 4 - e2, l3 = 8 - e3;
  // The signal is seeded with the mean of the first two line values, l1 and l2. It therefore
  // begins at index 2, one after the line, and the histogram begins with it.
  const double s2 = (l1 + l2) / 2, s3 = (1 - a) * s2 + a * l3;
  expect_series(out[0].values, {NaN, l1, l2, l3});
  expect_series(out[1].values, {NaN, NaN, s2, s3});
  expect_series(out[2].values, {NaN, NaN, l2 - s2, l3 - s3});
  out.clear();
  // Equal windows are refused as well as reversed ones: the fast one must be strictly shorter.
  auto bad = macd_into(std::vector<double>{1, 2, 3}, 2, 2, 1, out);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "MACD fast period (2) must be < slow period (2)");
}

TEST(Indicators, StochasticWindowsFlatBarsAndShortSeries) {
  std::vector<Bar> b = {{0, 0, 10, 8, 9, 0}, {1, 0, 12, 9, 11, 0}, {2, 0, 11, 10, 10, 0}};
  std::vector<IndicatorColumn> out;
  stoch_into(b, 2, 2, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].name, "Stoch_K");
  EXPECT_EQ(out[1].name, "Stoch_D");
  // At index 1 the window's high is 12 and its low 8, so a close of 11 gives 3 / 4 = 75. At index
  // 2 they are 12 and 9, so a close of 10 gives one third.
  expect_series(out[0].values, {NaN, 75, 100.0 / 3.0});
  expect_series(out[1].values, {NaN, NaN, (75 + 100.0 / 3.0) / 2});

  // A NaN high is ignored: the window's highest high is bar 0's.
  b[1].high = NaN;
  out.clear();
  stoch_into(b, 2, 1, out);
  // With bar 1's high ignored, its close of 11 lies above the window's high of 10, and K is 150:
  // the value is not clamped to 100.
  expect_series(out[0].values, {NaN, (11.0 - 8) / (10 - 8) * 100, (10.0 - 9) / (11 - 9) * 100});

  std::vector<Bar> flat(20, Bar{0, 5, 5, 5, 5, 0});
  out.clear();
  stoch_into(flat, 14, 3, out);
  // A window without any range reads 50 instead of 0 / 0. K starts at index 13, and D, a mean of
  // three K values, at 13 + 2 = 15.
  EXPECT_EQ(out[0].values[13], 50.0);
  EXPECT_EQ(out[1].values[15], 50.0);
  EXPECT_TRUE(std::isnan(out[1].values[14]));

  // The default 14-bar window on 5 bars: two NaN columns.
  out.clear();
  stoch_into(std::vector<Bar>(5, Bar{0, 5, 6, 4, 5, 0}), 14, 3, out);
  expect_series(out[0].values, std::vector<double>(5, NaN));
  expect_series(out[1].values, std::vector<double>(5, NaN));
}

// The deque-based window extreme must match a direct scan on a long noisy series.
TEST(Indicators, StochasticMatchesDirectScan) {
  std::vector<Bar> b;
  for (int i = 0; i < 300; ++i) {
    const double c = 100 + std::sin(i * 0.37) * 7 + std::cos(i * 1.3) * 3;
    // Every 17th high is NaN, including the very first, so the scan must cope with missing highs
    // entering and leaving the window.
    b.push_back({i, c, i % 17 == 0 ? NaN : c + std::fabs(std::sin(i * 2.1)) * 2, c - std::fabs(std::cos(i)) * 2, c, 1});
  }
  std::vector<IndicatorColumn> out;
  stoch_into(b, 14, 3, out);
  for (std::size_t i = 13; i < b.size(); ++i) {
    double hh = -INFINITY, ll = INFINITY;
    for (std::size_t j = i - 13; j <= i; ++j) {
      // fmax and fmin return the other operand when one is NaN, which is what makes a NaN high
      // count as absent.
      hh = std::fmax(hh, b[j].high);
      ll = std::fmin(ll, b[j].low);
    }
    const double k = hh > ll ? (b[i].close - ll) / (hh - ll) * 100 : 50;
    // No tolerance: the extremes are picked from the input, not computed, so the same formula must
    // give the same number.
    EXPECT_EQ(out[0].values[i], k) << i;
  }
}

// Plain definitions, each window summed or scanned afresh at every index, for the table's rows to be checked against.
namespace reference {

// The result has the length of the input. When the series is shorter than p the loop starts past
// its end, and every cell stays NaN.
std::vector<double> mean(std::span<const double> v, std::size_t p) {
  std::vector<double> out(v.size(), NaN);
  for (std::size_t i = p - 1; i < v.size(); ++i) {
    double s = 0;
    for (std::size_t j = i + 1 - p; j <= i; ++j) s += v[j];
    out[i] = s / static_cast<double>(p);
  }
  return out;
}

// Seeded with the mean of the first p values, from the first index where all of them are numbers.
std::vector<double> ema(std::span<const double> v, std::size_t p) {
  std::vector<double> out(v.size(), NaN);
  // Leading NaN cells are passed over because macd() hands in its line, which is undefined until
  // the slow average starts.
  std::size_t start = 0;
  while (start < v.size() && std::isnan(v[start])) ++start;
  if (start + p > v.size()) return out;
  const double a = 2.0 / (static_cast<double>(p) + 1.0);
  // The subspan holds exactly p values, so its only full window ends at p - 1, and that mean
  // becomes the seed.
  out[start + p - 1] = mean(v.subspan(start, p), p)[p - 1];
  for (std::size_t i = start + p; i < v.size(); ++i) out[i] = (1 - a) * out[i - 1] + a * v[i];
  return out;
}

// Wilder's smoothing of `x` (x[0] unused): the mean of x[1..p] at p, then ((p - 1) * prev + x[i]) / p.
std::vector<double> wilder(const std::vector<double>& x, std::size_t p) {
  // Needs more than p values in x: x[p] and out[p] are used without a length check. The test's 150
  // bars and its small windows satisfy this.
  std::vector<double> out(x.size(), NaN);
  double s = 0;
  for (std::size_t i = 1; i <= p; ++i) s += x[i];
  const double pd = static_cast<double>(p);
  out[p] = s / pd;
  for (std::size_t i = p + 1; i < x.size(); ++i) out[i] = ((pd - 1) * out[i - 1] + x[i]) / pd;
  return out;
}

std::vector<double> rsi(const std::vector<double>& c, std::size_t p) {
  std::vector<double> up(c.size(), 0.0), down(c.size(), 0.0);
  // The conditional picks the array that receives the size of the change; the other keeps its 0.
  // Equal closes write 0 into down, so both stay 0.
  for (std::size_t i = 1; i < c.size(); ++i) (c[i] > c[i - 1] ? up[i] : down[i]) = std::fabs(c[i] - c[i - 1]);
  const auto g = wilder(up, p), l = wilder(down, p);
  std::vector<double> out(c.size(), NaN);
  // An average loss of 0 would divide by zero, so it reads 100, also when there were no gains.
  // Equal averages give 100 - 100 / 2 = 50.
  for (std::size_t i = p; i < c.size(); ++i) out[i] = l[i] == 0 ? 100 : 100 - 100 / (1 + g[i] / l[i]);
  return out;
}

std::vector<double> atr(const std::vector<Bar>& b, std::size_t p) {
  // Element 0 stays 0 because there is no previous close; wilder() does not read it.
  std::vector<double> tr(b.size(), 0.0);
  for (std::size_t i = 1; i < b.size(); ++i)
    tr[i] =
        std::max({b[i].high - b[i].low, std::fabs(b[i].high - b[i - 1].close), std::fabs(b[i].low - b[i - 1].close)});
  return wilder(tr, p);
}

std::vector<double> roc(const std::vector<double>& c, std::size_t p) {
  std::vector<double> out(c.size(), NaN);
  // The change over p bars in percent: from 5 to 10 is (2 - 1) * 100 = 100.
  for (std::size_t i = p; i < c.size(); ++i) out[i] = (c[i] / c[i - p] - 1) * 100;
  return out;
}

std::vector<IndicatorColumn> bollinger(const std::vector<double>& c, std::size_t p, double k) {
  const auto mid = mean(c, p);
  std::vector<double> up(c.size(), NaN), low(c.size(), NaN), width(c.size(), NaN);
  for (std::size_t i = p - 1; i < c.size(); ++i) {
    double sq = 0;
    // Deviations are taken from this window's own mean, and the sum is divided by p below,
    // matching the population deviation expected of the engine.
    for (std::size_t j = i + 1 - p; j <= i; ++j) sq += (c[j] - mid[i]) * (c[j] - mid[i]);
    const double sd = std::sqrt(sq / static_cast<double>(p));
    up[i] = mid[i] + k * sd;
    low[i] = mid[i] - k * sd;
    width[i] = (up[i] - low[i]) / mid[i];
  }
  return {{"BB_Middle", mid}, {"BB_Upper", up}, {"BB_Lower", low}, {"BB_Width", width}};
}

std::vector<IndicatorColumn> macd(const std::vector<double>& c, std::size_t f, std::size_t s, std::size_t g) {
  const auto fast = ema(c, f), slow = ema(c, s);
  std::vector<double> line(c.size()), hist(c.size());
  // NaN minus a number is NaN, so the line begins where the slow average does. For windows 4, 9,
  // 14 that is index 8, and the signal follows at 8 + 13 = 21.
  for (std::size_t i = 0; i < c.size(); ++i) line[i] = fast[i] - slow[i];
  const auto signal = ema(line, g);
  for (std::size_t i = 0; i < c.size(); ++i) hist[i] = line[i] - signal[i];
  return {{"MACD", line}, {"MACD_Signal", signal}, {"MACD_Hist", hist}};
}

std::vector<IndicatorColumn> stochastic(const std::vector<Bar>& b, std::size_t kp, std::size_t dp) {
  std::vector<double> k(b.size(), NaN), d(b.size(), NaN);
  for (std::size_t i = kp - 1; i < b.size(); ++i) {
    double hh = -INFINITY, ll = INFINITY;
    for (std::size_t j = i + 1 - kp; j <= i; ++j) {
      hh = std::max(hh, b[j].high);
      ll = std::min(ll, b[j].low);
    }
    k[i] = hh > ll ? (b[i].close - ll) / (hh - ll) * 100 : 50;
  }
  // The mean runs over the defined part of k only, and the copy moves it back by kp - 1. With
  // windows 14 and 3 the first D lands at 13 + 2 = 15.
  const auto tail = mean(std::span<const double>(k).subspan(kp - 1), dp);
  std::copy(tail.begin(), tail.end(), d.begin() + static_cast<std::ptrdiff_t>(kp - 1));
  return {{"Stoch_K", k}, {"Stoch_D", d}};
}

}  // namespace reference

// Every row of the indicator table, through its spec text, against its plain definition at two windows and, where
// the row allows it, at the defaults of the spec without parameters: a window passed on wrongly (one more, the
// wrong one of two, a wrong default) fails here.
TEST(ComputeIndicators, EveryKindIsItsDefinitionAtTwoWindows) {
  std::vector<Bar> bars;
  for (int i = 0; i < 150; ++i) {
    // Two waves of different speed plus a slow drift. Highs and lows lie at least 1 away from the
    // close, so no stochastic window is flat, and the highs and lows differ enough to expose a
    // swapped field.
    const double x = i, c = 100 + 10 * std::sin(0.3 * x) + 3 * std::cos(1.7 * x) + 0.05 * x;
    bars.push_back(
        {i, c, c + 1 + std::fabs(std::sin(x)), c - 1 - std::fabs(std::cos(x)), c, 1000 + 500 * std::sin(0.7 * x)});
  }
  std::vector<double> closes, volumes;
  for (const Bar& b : bars) {
    closes.push_back(b.close);
    volumes.push_back(b.volume);
  }
  using Columns = std::vector<IndicatorColumn>;
  auto one = [](std::string name, std::size_t p, std::vector<double> v) {
    return Columns{{name + "_" + std::to_string(p), std::move(v)}};
  };
  // Pairs a kind with its plain definition. The defaults are written out in this test and not read
  // from the indicator table, so a wrong default there is noticed.
  struct Reference {
    std::function<Columns(const IndicatorArgs&)> columns;
    std::optional<IndicatorArgs> defaults = std::nullopt;  // the spec without parameters
  };
  // The functions capture closes, volumes and bars by reference, so this map must not outlive
  // them. Its keys are the table's kind names, which can differ in case from the column names, as
  // with VOLUME_SMA and Volume_SMA.
  const std::map<std::string_view, Reference> references = {
      {"RSI", {[&](const IndicatorArgs& a) { return one("RSI", a.period[0], reference::rsi(closes, a.period[0])); }}},
      {"SMA", {[&](const IndicatorArgs& a) { return one("SMA", a.period[0], reference::mean(closes, a.period[0])); }}},
      {"EMA", {[&](const IndicatorArgs& a) { return one("EMA", a.period[0], reference::ema(closes, a.period[0])); }}},
      {"ATR", {[&](const IndicatorArgs& a) { return one("ATR", a.period[0], reference::atr(bars, a.period[0])); }}},
      {"ROC", {[&](const IndicatorArgs& a) { return one("ROC", a.period[0], reference::roc(closes, a.period[0])); }}},
      {"VOLUME_SMA",
       {[&](const IndicatorArgs& a) { return one("Volume_SMA", a.period[0], reference::mean(volumes, a.period[0])); }}},
      {"BB",
       {[&](const IndicatorArgs& a) { return reference::bollinger(closes, a.period[0], a.multiplier); },
        IndicatorArgs{{20}, 2.0}}},
      {"MACD",
       {[&](const IndicatorArgs& a) { return reference::macd(closes, a.period[0], a.period[1], a.period[2]); },
        IndicatorArgs{{12, 26, 9}}}},
      {"STOCH",
       {[&](const IndicatorArgs& a) { return reference::stochastic(bars, a.period[0], a.period[1]); },
        IndicatorArgs{{14, 3}}}},
  };
  // Runs one spec through the real parser and compares names, count and cells. An ASSERT here ends
  // only this lambda, so the remaining kinds are still checked.
  auto expect_reference = [&](const std::string& spec, const Columns& want) {
    auto got = compute_indicators(bars, std::vector<std::string>{spec});
    ASSERT_TRUE(got) << spec << ": " << got.error();
    ASSERT_EQ(got->size(), want.size()) << spec;
    for (std::size_t c = 0; c < want.size(); ++c) {
      EXPECT_EQ((*got)[c].name, want[c].name) << spec;
      for (std::size_t i = 0; i < bars.size(); ++i) {
        const double g = (*got)[c].values[i], w = want[c].values[i];
        // NaN must meet NaN. Otherwise the tolerance grows with the value, so a volume mean near
        // 1000 may differ by about 1e-6, while values below 1 keep the plain 1e-9.
        const bool same = std::isnan(w) || std::isnan(g) ? std::isnan(g) == std::isnan(w)
                                                         : std::fabs(g - w) <= 1e-9 * std::max(1.0, std::fabs(w));
        if (!same) {
          ADD_FAILURE() << spec << " " << want[c].name << " at " << i << ": " << g << ", by definition " << w;
          break;  // the first difference of a column says enough
        }
      }
    }
  };
  // The loop follows the engine's own table, so a kind added there without a definition above
  // fails the test instead of going unchecked.
  for (const IndicatorKind& kind : indicator_kinds()) {
    const auto ref = references.find(kind.name);
    if (ref == references.end()) {
      ADD_FAILURE() << "no reference definition for the indicator " << kind.name;
      continue;
    }
    for (const std::size_t shift : {0u, 3u}) {
      std::string spec(kind.name);
      // Starting from the table's fallback fills the fields that the spec does not mention.
      IndicatorArgs args = kind.fallback;
      for (std::size_t i = 0; i < kind.param_count; ++i) {
        if (kind.params[i].kind == IndicatorParamKind::Multiplier) {
          args.multiplier = shift == 0 ? 1.5 : 2.5;
          // The text must name the same number as args.multiplier, since the spec goes to the
          // engine and args to the reference.
          spec += shift == 0 ? "_1.5" : "_2.5";
        } else {
          // The windows are 4, 9, 14 at shift 0 and 7, 12, 17 at shift 3, giving specs such as
          // MACD_4_9_14. Different numbers in each place expose a mix-up between them.
          args.period[i] = 4 + 5 * i + shift;  // rising, so a MACD's fast window is below its slow one
          spec += "_" + std::to_string(args.period[i]);
        }
      }
      expect_reference(spec, ref->second.columns(args));
    }
    // A kind that requires its parameters must have no defaults listed here; the others are also
    // run by their bare name.
    if (kind.given == IndicatorParamsGiven::All) {
      EXPECT_FALSE(ref->second.defaults) << kind.name;
    } else {
      ASSERT_TRUE(ref->second.defaults) << kind.name << " takes a spec without parameters";
      expect_reference(std::string(kind.name), ref->second.columns(*ref->second.defaults));
    }
  }
}

TEST(ComputeIndicators, ColumnsInSpecOrderWithWarmUp) {
  const auto bars = ramp(100);
  // The spellings are deliberately uneven: case, outer spaces, leading zeros, a plus sign and an
  // exponent are accepted, and " RSI_014 " comes out as RSI_14.
  const std::vector<std::string> specs = {"rsi_14", "BB",    " RSI_014 ", "VOLUME_SMA_10", "Stoch_5_3", "MACD",
                                          "atr_+3", "ROC_2", "ema_4",     "SMA_100",       "RSI_100",   "bb_10_1E1"};
  auto r = compute_indicators(bars, specs);
  ASSERT_TRUE(r) << r.error();
  std::vector<std::string> names;
  for (const auto& c : *r) {
    names.push_back(c.name);
    EXPECT_EQ(c.values.size(), bars.size()) << c.name;
  }
  const std::vector<std::string> want = {
      "RSI_14",  "BB_Middle", "BB_Upper", "BB_Lower",    "BB_Width",  "RSI_14",   "Volume_SMA_10",
      "Stoch_K", "Stoch_D",   "MACD",     "MACD_Signal", "MACD_Hist", "ATR_3",    "ROC_2",
      "EMA_4",   "SMA_100",   "RSI_100",  "BB_Middle",   "BB_Upper",  "BB_Lower", "BB_Width"};
  // Columns follow the order of the specs, and repeats are kept: RSI_14 appears twice and the
  // Bollinger names come again for the second spec.
  EXPECT_EQ(names, want);
  const auto& rsi14 = (*r)[0].values;
  // Fourteen changes need fifteen closes, so the first RSI value stands at index 14, while SMA_100
  // below needs exactly 100 closes and starts at index 99.
  for (int i = 0; i < 14; ++i) EXPECT_TRUE(std::isnan(rsi14[i])) << i;
  for (int i = 14; i < 100; ++i) EXPECT_FALSE(std::isnan(rsi14[i])) << i;
  const auto& sma100 = (*r)[15].values;
  EXPECT_TRUE(std::isnan(sma100[98]));
  EXPECT_FALSE(std::isnan(sma100[99]));
  // RSI_100 needs 101 closes. A period equal to the bar count is accepted, but the column stays
  // undefined throughout.
  for (double v : (*r)[16].values) EXPECT_TRUE(std::isnan(v));
  // Volumes are 10, 20, ...: the 10-bar mean at index 9 is 55.
  EXPECT_DOUBLE_EQ((*r)[6].values[9], 55.0);
  // MACD signal defined from 25 + 8.
  EXPECT_TRUE(std::isnan((*r)[10].values[32]));
  EXPECT_FALSE(std::isnan((*r)[10].values[33]));
}

TEST(ComputeIndicators, DefaultFormsOnTooFewBarsGiveNanColumns) {
  auto r = compute_indicators(ramp(5), std::vector<std::string>{"MACD", "STOCH", "BB"});
  ASSERT_TRUE(r) << r.error();
  // Three MACD, two stochastic and four Bollinger columns. Defaults longer than the series are not
  // an error, unlike the written period in SMA_101 on 100 bars below.
  ASSERT_EQ(r->size(), 9u);
  for (const auto& c : *r) {
    for (double v : c.values) EXPECT_TRUE(std::isnan(v)) << c.name;
  }
}

TEST(ComputeIndicators, ErrorsName) {
  const auto bars = ramp(100);
  // Starts with the quote that closes the spec's name, which is why the cases below leave their
  // own quote open.
  const std::string unsupported = "'. Supported: " + indicator_forms(false);
  struct Case {
    std::string spec, error;
  };
  // Messages repeat the spec as it was typed but show the bad part in upper case. Periods are
  // judged before the multiplier, as BB_0_abc shows, and a wrong number of parameters, as in
  // MACD_12, makes the whole spec unknown.
  const std::vector<Case> cases = {
      {"RSI_0", "Invalid period '0' in indicator spec 'RSI_0'"},
      {"SMA_101", "Invalid period '101' in indicator spec 'SMA_101'"},
      {"sma_x", "Invalid period 'X' in indicator spec 'sma_x'"},
      {"SMA_-5", "Invalid period '-5' in indicator spec 'SMA_-5'"},
      {"SMA_+", "Invalid period '+' in indicator spec 'SMA_+'"},
      {"sma_straße", "Invalid period 'STRASSE' in indicator spec 'sma_straße'"},  // full Unicode upper case
      {"SMA_++5", "Invalid period '++5' in indicator spec 'SMA_++5'"},
      {"SMA_14.5", "Invalid period '14.5' in indicator spec 'SMA_14.5'"},
      {"SMA_ 14", "Invalid period ' 14' in indicator spec 'SMA_ 14'"},
      {"ema_", "Invalid period '' in indicator spec 'ema_'"},
      {"SMA_99999999999999999999",
       "Invalid period '99999999999999999999' in indicator spec 'SMA_99999999999999999999'"},
      {"STOCH_14_0", "Invalid period '0' in indicator spec 'STOCH_14_0'"},
      {"MACD_26_12_9", "MACD fast period (26) must be < slow period (12)"},
      {"BB_20_abc", "Invalid multiplier 'ABC' in spec 'BB_20_abc'"},
      {"BB_0_abc", "Invalid period '0' in indicator spec 'BB_0_abc'"},
      {"VOLUME_10", "Unknown indicator spec 'VOLUME_10" + unsupported},
      {"FOO", "Unknown indicator spec 'FOO" + unsupported},
      {"MACD_12", "Unknown indicator spec 'MACD_12" + unsupported},
      {"VOLUME_EMA_10", "Unknown indicator spec 'VOLUME_EMA_10" + unsupported},
      {"", "Unknown indicator spec '" + unsupported},
  };
  for (const auto& c : cases) {
    // A good spec before the bad one: its columns are discarded with the error.
    auto r = compute_indicators(bars, std::vector<std::string>{"SMA_3", c.spec});
    ASSERT_FALSE(r) << c.spec;
    EXPECT_EQ(r.error(), c.error) << c.spec;
  }
  // Missing bars are reported before the specs are looked at, so the unknown FOO is not mentioned.
  EXPECT_EQ(compute_indicators({}, std::vector<std::string>{"FOO"}).error(), "No bars loaded");
  // An empty list of specs is a success with no columns, not an error.
  auto none = compute_indicators(bars, std::vector<std::string>{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Infinite and NaN multipliers are accepted; a non-breaking space around the spec is trimmed.
  EXPECT_TRUE(compute_indicators(bars, std::vector<std::string>{"BB_20_INF", "BB_20_nan", "\xC2\xA0SMA_3\t"}));
}

}  // namespace
}  // namespace zeph
