// Speed of graph strategy runs: a graph strategy on 1 M bars beside the same logic written as simple rules, the
// engine alone on the generated signals, and the simplest loop that makes the same decisions straight from the
// columns. Both drivers must give the same trades; the counters say so.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <vector>

#include "engine/engine.h"
#include "strategy/compiled_rules.h"
#include "strategy/graph_run.h"
#include "support/synthetic.h"
#include "support/timing.h"

using zeph::bench::seconds_since;

namespace {
using namespace zeph;

constexpr double kCapital = 100000.0;
constexpr double kCommission = 0.0005;
constexpr double kSlippage = 0.0001;
constexpr std::size_t kFeatureColumns = 20;

// Long only, with no price levels: the one shape in which both forms decide identically (graph exits apply to
// either side and graph levels also close the bookkeeping's position).
constexpr const char* kGraphText = R"({
  "entry_rules": [{"condition": "f0 < 30 && close > f1", "direction": 1}],
  "exit_rules": [{"condition": "f0 > 70 || bars_held >= 30 || position_pnl_pct < -0.5"}]
})";
constexpr const char* kSimpleText = R"({
  "entry_long": "f0 < 30 && close > f1",
  "exit_long": "f0 > 70 || bars_held >= 30 || position_pnl_pct < -0.5"
})";

struct Data {
  std::vector<Bar> bars;
  FeatureTable features;
};

// f0: a slow oscillator in [5, 95]; f1: a moving average of the close; the rest: noise the rules never read.
const Data& data_for(std::size_t n) {
  static std::map<std::size_t, std::unique_ptr<Data>> cache;
  auto& slot = cache[n];
  if (!slot) {
    slot = std::make_unique<Data>();
    for (const auto& b : bench::make_bars(n)) {
      slot->bars.push_back({b.timestamp, b.open, b.high, b.low, b.close, b.volume});
    }
    FeatureTable& t = slot->features;
    t = FeatureTable(n);
    std::vector<std::size_t> cols;
    for (std::size_t c = 0; c < kFeatureColumns; ++c) cols.push_back(t.add_column(fmt::format("f{}", c)));
    double ema = slot->bars.empty() ? 0.0 : slot->bars[0].close;
    std::uint64_t s = 99;
    for (std::size_t i = 0; i < n; ++i) {
      ema += (slot->bars[i].close - ema) * (2.0 / 51.0);
      t.set(cols[0], i, 50.0 + 45.0 * std::sin(static_cast<double>(i) * 0.031));
      t.set(cols[1], i, ema);
      for (std::size_t c = 2; c < kFeatureColumns; ++c) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        t.set(cols[c], i, static_cast<double>(s >> 11) * 0x1.0p-53);
      }
    }
  }
  return *slot;
}

// The same decisions written straight: flat -> long on the entry condition, long -> flat on the exit condition
// (no re-entry on the exit bar), with the presence test every cell needs.
std::vector<BarSignal> hand_written_signals(std::span<const Bar> bars, const FeatureTable& t) {
  const std::size_t c0 = *t.find("f0"), c1 = *t.find("f1");
  const double* f0 = t.column(c0).data();
  const double* f1 = t.column(c1).data();
  std::vector<BarSignal> out;
  out.reserve(bars.size());
  bool in = false;
  double entry = 0.0, held = 0.0;
  for (std::size_t i = 0; i < bars.size(); ++i) {
    const Bar& b = bars[i];
    BarSignal sig;
    if (in) {
      held += 1.0;
      const double pnl_pct = (b.close - entry) / entry * 100.0;
      in = !(t.present(c0, i) && (f0[i] > 70 || held >= 30 || pnl_pct < -0.5));
      sig.direction = in ? 1 : 0;
    } else if (t.present(c0, i) && t.present(c1, i) && f0[i] < 30 && b.close > f1[i]) {
      in = true;
      entry = b.close;
      held = 0.0;
      sig.direction = 1;
    }
    out.push_back(sig);
  }
  return out;
}

// One iteration times, under the same machine load: the graph driver (read, compile, replay, engine run), the
// simple-rules driver, the engine alone, the graph replay alone and the hand-written loop.
void BM_GraphRun(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const Data& d = data_for(n);
  BaseTradingEngine engine(false, std::nullopt, kCapital, kCommission, kSlippage, 1.0);
  auto compiled = CompiledStrategy::from_json_string(kGraphText);
  const std::vector<BarSignal> precomputed = generate_graph_signals(d.bars, d.features, *compiled, kCapital);

  double graph_s = 0.0, simple_s = 0.0, engine_s = 0.0, replay_s = 0.0, hand_s = 0.0;
  bool same = true;
  std::size_t trades = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    BacktestResult graph = run_with_graph_strategy_rules(engine, d.bars, d.features, kGraphText);
    const double g = seconds_since(t0);
    benchmark::DoNotOptimize(graph);

    t0 = std::chrono::steady_clock::now();
    BacktestResult simple = run_with_json_rules(engine, d.bars, d.features, kSimpleText);
    const double s = seconds_since(t0);
    benchmark::DoNotOptimize(simple);

    t0 = std::chrono::steady_clock::now();
    BacktestResult alone = engine.run_with_bars_and_signals(d.bars, precomputed);
    const double e = seconds_since(t0);
    benchmark::DoNotOptimize(alone);

    t0 = std::chrono::steady_clock::now();
    std::vector<BarSignal> replay = generate_graph_signals(d.bars, d.features, *compiled, kCapital);
    const double r = seconds_since(t0);
    benchmark::DoNotOptimize(replay);

    t0 = std::chrono::steady_clock::now();
    std::vector<BarSignal> hand = hand_written_signals(d.bars, d.features);
    const double h = seconds_since(t0);
    benchmark::DoNotOptimize(hand);

    graph_s += g;
    simple_s += s;
    engine_s += e;
    replay_s += r;
    hand_s += h;
    state.SetIterationTime(g);
    trades = graph.trades.size();
    same = same && graph.trades.size() == simple.trades.size() && graph.final_capital == simple.final_capital &&
           graph.final_capital == alone.final_capital;
    for (std::size_t i = 0; i < n; ++i) same = same && replay[i].direction == hand[i].direction;
  }
  const double bars = static_cast<double>(n) * static_cast<double>(state.iterations());
  state.counters["graph_run_bars_per_s"] = bars / graph_s;
  state.counters["simple_run_bars_per_s"] = bars / simple_s;
  state.counters["engine_bars_per_s"] = bars / engine_s;
  state.counters["graph_replay_bars_per_s"] = bars / replay_s;
  state.counters["hand_loop_bars_per_s"] = bars / hand_s;
  state.counters["ratio_graph_to_simple"] = graph_s / simple_s;
  state.counters["ratio_replay_to_hand"] = replay_s / hand_s;
  state.counters["trades"] = static_cast<double>(trades);
  state.counters["same_result"] = same ? 1.0 : 0.0;
}
BENCHMARK(BM_GraphRun)->Arg(1'000'000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
