// Feature lab speed against the simplest loops doing the same work: the neural check of one feature against a bare
// training loop of the same networks and sample counts (both on one thread), and the statistics of many long
// columns against one plain sort per column. Each reports the ratio measured in the same run.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <vector>

#include "base/chacha.h"
#include "feature_lab/feature_stats.h"
#include "feature_lab/neural_check.h"
#include "support/synthetic.h"
#include "support/timing.h"

namespace zeph::bench {
namespace {

std::vector<double> closes_of(std::size_t n) {
  std::vector<double> c;
  for (const auto& b : make_bars(n)) c.push_back(b.close);
  return c;
}

// The seed fixes the whole column, so two runs measure the same values. Scaling by 2 and shifting
// by 1 centres them on zero: a draw of 0.75 becomes 0.5.
std::vector<double> column(std::size_t n, std::uint64_t seed) {
  ChaCha12Rng rng(seed);
  std::vector<double> x(n);
  for (auto& v : x) v = rng.uniform53() * 2.0 - 1.0;
  return x;
}

// The same forward and backward passes as the check, over the same spans and on inputs and weights of the same
// scale (tanh costs more away from zero), with nothing else around them.
double bare_training(std::size_t samples, const NeuralFeatureConfig& c) {
  // The folds come from the check's own planner, so both sides train on the same sample counts.
  const auto plan = neural_fold_plan(samples, c.folds);
  ChaCha12Rng rng(3);
  // Rows are packed flat with a stride of the network's input count: sample 10 starts at 30 for
  // three inputs and at 60 for six, so the smaller networks read only the first half.
  std::vector<double> rows(samples * 6), y(samples);
  // A uniform draw over a width of 3.4 has a standard deviation of 3.4 / sqrt(12), about 0.98, so
  // inputs and targets look roughly standardised.
  for (auto& v : rows) v = rng.uniform53() * 3.4 - 1.7;
  for (auto& v : y) v = rng.uniform53() * 3.4 - 1.7;
  double sink = 0.0;
  for (const auto& fold : plan)
    for (std::uint64_t s = 0; s < c.seeds; ++s)
      for (std::size_t inputs : {std::size_t{3}, std::size_t{6}}) {
        std::vector<double> w1(c.hidden * inputs), b1(c.hidden, 0.0), w2(c.hidden);
        // Wider inputs get smaller starting weights, which keeps the sum fed to tanh at a similar
        // size: about 0.82 for three inputs and 0.58 for six.
        const double scale = std::sqrt(2.0 / static_cast<double>(inputs));
        for (auto& v : w1) v = (rng.uniform52() * 2.0 - 1.0) * scale;
        for (auto& v : w2) v = (rng.uniform52() * 2.0 - 1.0) * 0.2;
        double b2 = 0.0;
        // Holds one activation per hidden unit for the backward pass, so c.hidden must not exceed
        // 64.
        std::array<double, 64> a{};
        // Weights change after every sample, so each forward pass depends on the one before it and
        // samples must stay in order.
        for (std::uint64_t e = 0; e < c.epochs; ++e)
          for (std::size_t t = 0; t < fold.train_end; ++t) {
            const double* x = &rows[t * inputs];
            double out = b2;
            for (std::size_t j = 0; j < c.hidden; ++j) {
              double z = 0.0;
              for (std::size_t i = 0; i < inputs; ++i) z += w1[j * inputs + i] * x[i];
              a[j] = std::tanh(b1[j] + z);
              out += w2[j] * a[j];
            }
            // The clamp bounds the step one outlying target can cause: an error of 5 trains as 3.
            const double err = std::clamp(out - y[t], -3.0, 3.0);
            for (std::size_t j = 0; j < c.hidden; ++j) {
              // Keeps the output weight the forward pass used; the hidden gradient below needs it,
              // and the next line overwrites it.
              const double wj = w2[j];
              w2[j] -= c.learning_rate * (err * a[j] + 0.0001 * wj);
              // 1 - a² is the slope of tanh at this activation: 0.64 for a = 0.6, near zero once
              // the unit saturates.
              const double d = err * wj * (1.0 - a[j] * a[j]);
              for (std::size_t i = 0; i < inputs; ++i)
                w1[j * inputs + i] -= c.learning_rate * (d * x[i] + 0.0001 * w1[j * inputs + i]);
              // Biases take the plain gradient, without the 0.0001 decay term that the weights
              // get.
              b1[j] -= c.learning_rate * d;
            }
            b2 -= c.learning_rate * err;
          }
        // Carries a result of every network into the return value, so the compiler cannot drop the
        // training as unused.
        sink += b2;
      }
  return sink;
}

void BM_NeuralCheckPerFeature(benchmark::State& state) {
  // The limit lasts as long as this object, so it must stay in scope over the whole loop; the bare
  // loop is serial anyway.
  tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
  const std::size_t n = 20'000;
  const auto closes = closes_of(n);
  const auto feature = column(n, 7);
  const NeuralFeatureConfig route{4, 4, 35, 3, 16, 0.008};
  double ours = 0.0, bare = 0.0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = evaluate_neural_feature(closes, feature, route);
    benchmark::DoNotOptimize(r);
    ours += seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    // Trains on 19,992 samples, eight fewer than the bars.
    benchmark::DoNotOptimize(bare_training(n - 4 - 4, route));
    bare += seconds_since(t0);
  }
  state.counters["ours_s"] = ours / static_cast<double>(state.iterations());
  state.counters["bare_s"] = bare / static_cast<double>(state.iterations());
  // Total over total, so a slow iteration weighs by its length; 1.0 means the check costs no more
  // than bare training.
  state.counters["ratio"] = ours / bare;
}
BENCHMARK(BM_NeuralCheckPerFeature)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_StatisticsPerColumn(benchmark::State& state) {
  const std::size_t rows = 1'000'000, columns = static_cast<std::size_t>(state.range(0));
  std::vector<Bar> bars;
  for (const auto& b : make_bars(rows)) bars.push_back({b.timestamp, b.open, b.high, b.low, b.close, b.volume});
  FeatureTable table(rows);
  for (std::size_t c = 0; c < columns; ++c) {
    // Seeding with c + 1 gives each column its own data.
    const auto values = column(rows, c + 1);
    auto cells = table.fill_column(table.add_column(fmt::format("f{}", c)));
    std::copy(values.begin(), values.end(), cells.begin());
  }
  // Allocated once, outside the timing, so the sort baseline pays for no allocation per column.
  std::vector<double> scratch(rows);
  double ours = 0.0, sorts = 0.0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (std::size_t c = 0; c < columns; ++c)
      benchmark::DoNotOptimize(analyze_one_feature(table.names()[c], bars, table, 4, 4));
    ours += seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    for (std::size_t c = 0; c < columns; ++c) {
      const auto col = table.column(c);
      // Sorting works on a copy because the table must keep its row order for later iterations;
      // the copy counts towards the baseline's time.
      std::copy(col.begin(), col.end(), scratch.begin());
      std::sort(scratch.begin(), scratch.end());
      benchmark::DoNotOptimize(scratch.data());
    }
    sorts += seconds_since(t0);
  }
  state.counters["ours_s"] = ours / static_cast<double>(state.iterations());
  state.counters["sorts_s"] = sorts / static_cast<double>(state.iterations());
  state.counters["ratio"] = ours / sorts;
}
BENCHMARK(BM_StatisticsPerColumn)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace zeph::bench
