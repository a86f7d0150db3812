// Speed of simple-rules backtests: signal generation from a four-condition rule set over 20 feature columns plus
// the engine run, beside the engine alone on the same precomputed signals and beside a hand-written generator
// that evaluates the same conditions straight from the columns.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <vector>

#include "engine/engine.h"
#include "strategy/compiled_rules.h"
#include "support/synthetic.h"
#include "support/timing.h"

using zeph::bench::seconds_since;

namespace {
using namespace zeph;

constexpr double kCapital = 100000.0;
constexpr double kCommission = 0.0005;
constexpr double kSlippage = 0.0001;
constexpr std::size_t kFeatureColumns = 20;

constexpr const char* kRulesText = bench::kRulesDocument;

struct Data {
  std::vector<Bar> bars;
  FeatureTable features;
};

// f0 and f2: slow oscillators in [5, 95]; f1 and f3: moving averages of the close; the rest: noise.
const Data& data_for(std::size_t n) {
  static std::map<std::size_t, std::unique_ptr<Data>> cache;
  auto& slot = cache[n];
  if (!slot) {
    slot = std::make_unique<Data>();
    {
      auto raw = bench::make_bars(n);
      slot->bars.reserve(n);
      for (const auto& b : raw) slot->bars.push_back({b.timestamp, b.open, b.high, b.low, b.close, b.volume});
    }
    FeatureTable& t = slot->features;
    t = FeatureTable(n);
    std::vector<std::size_t> cols;
    for (std::size_t c = 0; c < kFeatureColumns; ++c) cols.push_back(t.add_column(fmt::format("f{}", c)));
    double ema50 = slot->bars.empty() ? 0.0 : slot->bars[0].close, ema20 = ema50;
    std::uint64_t s = 99;
    for (std::size_t i = 0; i < n; ++i) {
      const double close = slot->bars[i].close;
      ema50 += (close - ema50) * (2.0 / 51.0);
      ema20 += (close - ema20) * (2.0 / 21.0);
      const double x = static_cast<double>(i);
      t.set(cols[0], i, 50.0 + 45.0 * std::sin(x * 0.031));
      t.set(cols[1], i, ema50);
      t.set(cols[2], i, 50.0 + 45.0 * std::sin(x * 0.023 + 1.0));
      t.set(cols[3], i, ema20);
      for (std::size_t c = 4; c < kFeatureColumns; ++c) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        t.set(cols[c], i, static_cast<double>(s >> 11) * 0x1.0p-53);
      }
    }
  }
  return *slot;
}

// The same rules written straight: the same state machine, the same conditions on the same columns (with the
// presence test every cell needs), the same levels on every signal.
std::vector<BarSignal> hand_written_signals(std::span<const Bar> bars, const FeatureTable& t) {
  const std::size_t c0 = *t.find("f0"), c1 = *t.find("f1"), c2 = *t.find("f2"), c3 = *t.find("f3");
  const double* f0 = t.column(c0).data();
  const double* f1 = t.column(c1).data();
  const double* f2 = t.column(c2).data();
  const double* f3 = t.column(c3).data();
  std::vector<BarSignal> out;
  out.reserve(bars.size());
  BarSignal sig;
  sig.take_profit_pct = 0.004;
  sig.stop_loss_pct = 0.003;
  int state = 0;
  double entry = 0.0, held = 0.0;
  for (std::size_t i = 0; i < bars.size(); ++i) {
    const Bar& b = bars[i];
    if (state != 0) held += 1.0;
    const double pnl_pct =
        state == 0 ? 0.0 : (state == 1 ? (b.close - entry) / entry : (entry - b.close) / entry) * 100.0;
    int d = 0;
    if (state == 1) {
      const bool exit = t.present(c0, i) && (f0[i] > 70 || held >= 30 || pnl_pct < -0.5);
      if (exit)
        state = 0;
      else
        d = 1;
    } else if (state == -1) {
      const bool exit = t.present(c2, i) && (f2[i] < 30 || held >= 30 || pnl_pct < -0.5);
      if (exit)
        state = 0;
      else
        d = -1;
    } else if (t.present(c0, i) && t.present(c1, i) && f0[i] < 30 && b.close > f1[i]) {
      d = state = 1;
      entry = b.close;
      held = 0.0;
    } else if (t.present(c2, i) && t.present(c3, i) && f2[i] > 70 && b.close < f3[i]) {
      d = state = -1;
      entry = b.close;
      held = 0.0;
    }
    sig.direction = d;
    out.push_back(sig);
  }
  return out;
}

// One iteration times, under the same machine load: the whole rules driver (read, check, compile, generate, run),
// the engine alone on the signals it generated, the generator alone, and the hand-written generator.
void BM_RulesRun(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const Data& d = data_for(n);
  BaseTradingEngine engine(false, std::nullopt, kCapital, kCommission, kSlippage, 1.0);
  auto rules = read_simple_rules(kRulesText);
  auto compiled = CompiledRules::from_simple(*rules);
  const BracketLevels levels{rules->take_profit, rules->stop_loss, rules->take_profit_pct, rules->stop_loss_pct};
  const std::vector<BarSignal> precomputed = generate_signals_from_rules(d.bars, d.features, *compiled, levels);

  double driver_s = 0.0, engine_s = 0.0, gen_s = 0.0, hand_s = 0.0;
  bool same = true;
  std::size_t trades = 0, changes = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    BacktestResult full = run_with_json_rules(engine, d.bars, d.features, kRulesText);
    const double dr = seconds_since(t0);
    benchmark::DoNotOptimize(full);

    t0 = std::chrono::steady_clock::now();
    BacktestResult alone = engine.run_with_bars_and_signals(d.bars, precomputed);
    const double en = seconds_since(t0);
    benchmark::DoNotOptimize(alone);

    t0 = std::chrono::steady_clock::now();
    std::vector<BarSignal> gen = generate_signals_from_rules(d.bars, d.features, *compiled, levels);
    const double g = seconds_since(t0);
    benchmark::DoNotOptimize(gen);

    t0 = std::chrono::steady_clock::now();
    std::vector<BarSignal> hand = hand_written_signals(d.bars, d.features);
    const double h = seconds_since(t0);
    benchmark::DoNotOptimize(hand);

    driver_s += dr;
    engine_s += en;
    gen_s += g;
    hand_s += h;
    state.SetIterationTime(dr);
    trades = full.trades.size();
    same = same && full.trades.size() == alone.trades.size() && full.final_capital == alone.final_capital;
    changes = 0;
    for (std::size_t i = 0; i < n; ++i) {
      same = same && gen[i].direction == hand[i].direction;
      changes += i > 0 && gen[i].direction != gen[i - 1].direction;
    }
  }
  const double bars = static_cast<double>(n) * static_cast<double>(state.iterations());
  state.counters["rules_run_bars_per_s"] = bars / driver_s;
  state.counters["engine_bars_per_s"] = bars / engine_s;
  state.counters["generate_bars_per_s"] = bars / gen_s;
  state.counters["hand_generate_bars_per_s"] = bars / hand_s;
  // Target: at most 2 (the rules add no more than twice the engine's own time).
  state.counters["rules_added_over_engine"] = (driver_s - engine_s) / engine_s;
  state.counters["ratio_generate_to_hand"] = gen_s / hand_s;
  state.counters["trades"] = static_cast<double>(trades);
  state.counters["direction_changes"] = static_cast<double>(changes);
  state.counters["same_result"] = same ? 1.0 : 0.0;
}
BENCHMARK(BM_RulesRun)->Arg(1'000'000)->Arg(10'000'000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
