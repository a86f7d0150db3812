// Speed of the signal-driven engine run on synthetic bars (signal change every ~20 bars, take-profit, stop-loss,
// commission and slippage on), beside the simplest fused one-pass loop that makes the same fills, exits and
// outputs. Both fill reused memory, as a caller that runs many times does (the engine through recycle); the
// fresh-memory figures of both, where first touch of new pages is part of the cost, are reported beside them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <vector>

#include "base/time_text.h"
#include "engine/engine.h"
#include "support/synthetic.h"
#include "support/timing.h"

using zeph::bench::seconds_since;

namespace {
using namespace zeph;

constexpr double kCapital = 100000.0;
constexpr double kCommission = 0.0005;
constexpr double kSlippage = 0.0001;
constexpr double kTakeProfit = 0.004;
constexpr double kStopLoss = 0.003;

struct Data {
  std::vector<Bar> bars;
  std::vector<BarSignal> signals;
};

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
    slot->signals.resize(n);
    std::uint64_t s = 12345;
    std::int32_t dir = 1;
    std::size_t left = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (left == 0) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        left = 10 + (s >> 33) % 21;  // 10..30 bars, ~20 on average
        dir = dir == 1 ? -1 : (dir == -1 ? 0 : 1);
      }
      --left;
      BarSignal& sig = slot->signals[i];
      sig.direction = dir;
      sig.take_profit_pct = kTakeProfit;
      sig.stop_loss_pct = kStopLoss;
    }
  }
  return *slot;
}

struct MinimalOut {
  std::vector<double> equity;
  std::vector<std::int64_t> timestamps;
  std::vector<TradeResult> trades;
  std::vector<DrawdownPoint> drawdown;
  std::vector<DailyReturn> daily;
  double final_capital = 0.0;
};

// The same rules as the engine under current_close with default caps, written straight in one pass: all-equity
// sizing, fills with slippage, gap / touch exits, no same-direction re-entry on an exit bar, fees on both legs, an
// equity mark, its drawdown point and the end-of-day return per bar, the end-of-data close. `out` is cleared and
// refilled, so a reused one costs no fresh memory.
void minimal_loop(std::span<const Bar> bars, std::span<const BarSignal> signals, MinimalOut& out) {
  const std::size_t n = std::min(bars.size(), signals.size());
  out.equity.clear();
  out.timestamps.clear();
  out.trades.clear();
  out.drawdown.clear();
  out.daily.clear();
  out.equity.reserve(n + 1);
  out.timestamps.reserve(n);
  out.drawdown.reserve(n);
  out.trades.reserve(n / 16 + 64);
  out.equity.push_back(kCapital);
  int side = 0;
  double entry = 0, qty = 0, tp = 0, sl = 0, realized = 0;
  std::int64_t entry_t = 0;
  double peak = kCapital, prev_day_equity = kCapital;
  auto close = [&](std::int64_t t, double x, ExitReason why) {
    const double fee = kCommission * entry * qty + kCommission * x * qty;
    const double pnl = (side == 1 ? (x - entry) : (entry - x)) * qty - fee;
    realized += pnl;
    TradeResult& tr = out.trades.emplace_back();
    tr.entry_time = entry_t;
    tr.exit_time = t;
    tr.entry_price = entry;
    tr.exit_price = x;
    tr.side = side == 1 ? "long" : "short";
    tr.pnl = pnl;
    tr.returns = pnl / (entry * qty) * 100.0;
    tr.exit_reason = why;
    tr.contract_size = 1.0;
    tr.quantity = qty;
    tr.commission_amount = fee;
    tr.take_profit = tp;
    tr.stop_loss = sl;
    side = 0;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const Bar& b = bars[i];
    const int d = signals[i].direction;
    int closed = 0;
    if (side == 1) {
      if (b.open <= sl)
        closed = 1, close(b.timestamp, b.open, ExitReason::StopLoss);
      else if (b.open >= tp)
        closed = 1, close(b.timestamp, b.open, ExitReason::TakeProfit);
      else if (b.low <= sl)
        closed = 1, close(b.timestamp, sl, ExitReason::StopLoss);
      else if (b.high >= tp)
        closed = 1, close(b.timestamp, tp, ExitReason::TakeProfit);
    } else if (side == -1) {
      if (b.open >= sl)
        closed = -1, close(b.timestamp, b.open, ExitReason::StopLoss);
      else if (b.open <= tp)
        closed = -1, close(b.timestamp, b.open, ExitReason::TakeProfit);
      else if (b.high >= sl)
        closed = -1, close(b.timestamp, sl, ExitReason::StopLoss);
      else if (b.low <= tp)
        closed = -1, close(b.timestamp, tp, ExitReason::TakeProfit);
    }
    if (!(closed != 0 && d == closed) && d != side) {
      const double p = b.close;
      if (side != 0) close(b.timestamp, side == 1 ? p - p * kSlippage : p + p * kSlippage, ExitReason::Signal);
      if (d == 1 || d == -1) {
        const double fill = d == 1 ? p + p * kSlippage : p - p * kSlippage;
        side = d;
        entry = fill;
        entry_t = b.timestamp;
        qty = (kCapital + realized) / fill;
        tp = d == 1 ? fill * (1 + kTakeProfit) : fill * (1 - kTakeProfit);
        sl = d == 1 ? fill * (1 - kStopLoss) : fill * (1 + kStopLoss);
      }
    }
    const double unreal = side == 0 ? 0.0 : (side == 1 ? (b.close - entry) : (entry - b.close)) * qty;
    const double v = kCapital + realized + unreal;
    out.equity.push_back(v);
    out.timestamps.push_back(b.timestamp);
    if (v > peak) peak = v;
    out.drawdown.push_back({b.timestamp, (peak - v) / peak});
    if (i + 1 == n || day_number(bars[i + 1].timestamp) != day_number(b.timestamp)) {
      out.daily.push_back({format_utc_date(b.timestamp), (v - prev_day_equity) / prev_day_equity});
      prev_day_equity = v;
    }
  }
  if (side != 0) {
    const double p = bars.back().close;
    close(bars.back().timestamp, side == 1 ? p - p * kSlippage : p + p * kSlippage, ExitReason::EndOfData);
  }
  out.final_capital = kCapital + realized;
}

// All four loops run in the same iteration, so the ratios compare them under the same machine load. The ratio
// that matters is between the two reused-memory loops; the fresh ones show what first touch adds.
void BM_RunWithBarsAndSignals(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const Data& d = data_for(n);
  BaseTradingEngine engine(false, std::nullopt, kCapital, kCommission, kSlippage, 1.0);
  MinimalOut reused;
  double engine_s = 0.0, minimal_s = 0.0, engine_fresh_s = 0.0, minimal_fresh_s = 0.0;
  std::size_t trades = 0;
  bool same = true;
  // One warm-up of each reused buffer, outside the timing.
  engine.recycle(engine.run_with_bars_and_signals(d.bars, d.signals));
  minimal_loop(d.bars, d.signals, reused);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    BacktestResult r = engine.run_with_bars_and_signals(d.bars, d.signals);
    const double e = seconds_since(t0);
    benchmark::DoNotOptimize(r);
    t0 = std::chrono::steady_clock::now();
    minimal_loop(d.bars, d.signals, reused);
    const double mm = seconds_since(t0);
    benchmark::DoNotOptimize(reused);
    trades = r.trades.size();
    same = same && r.trades.size() == reused.trades.size() && r.daily_returns.size() == reused.daily.size() &&
           std::fabs(r.final_capital - reused.final_capital) <= 1e-6 * std::fabs(reused.final_capital);
    engine.recycle(std::move(r));

    BaseTradingEngine fresh_engine(false, std::nullopt, kCapital, kCommission, kSlippage, 1.0);
    t0 = std::chrono::steady_clock::now();
    BacktestResult rf = fresh_engine.run_with_bars_and_signals(d.bars, d.signals);
    const double ef = seconds_since(t0);
    benchmark::DoNotOptimize(rf);
    MinimalOut fresh;
    t0 = std::chrono::steady_clock::now();
    minimal_loop(d.bars, d.signals, fresh);
    const double mf = seconds_since(t0);
    benchmark::DoNotOptimize(fresh);

    engine_s += e;
    minimal_s += mm;
    engine_fresh_s += ef;
    minimal_fresh_s += mf;
    state.SetIterationTime(e);
  }
  const double bars_done = static_cast<double>(n) * static_cast<double>(state.iterations());
  state.counters["engine_bars_per_s"] = bars_done / engine_s;
  state.counters["minimal_bars_per_s"] = bars_done / minimal_s;
  state.counters["ratio_engine_to_minimal"] = minimal_s / engine_s;
  state.counters["engine_fresh_bars_per_s"] = bars_done / engine_fresh_s;
  state.counters["minimal_fresh_bars_per_s"] = bars_done / minimal_fresh_s;
  state.counters["trades"] = static_cast<double>(trades);
  state.counters["same_result"] = same ? 1.0 : 0.0;
}
BENCHMARK(BM_RunWithBarsAndSignals)->Arg(1'000'000)->Arg(10'000'000)->UseManualTime()->Unit(benchmark::kMillisecond);

// Four finer bars (15 s apart) inside each of the first `covered_pct` per cent of the main bars: the path from the
// open to the close through the bar's high and low, so that levels are met on the finer bars as on the bar.
std::vector<Bar> finer_bars_for(std::span<const Bar> bars, std::size_t covered_pct) {
  const std::size_t covered = bars.size() * covered_pct / 100;
  std::vector<Bar> finer;
  finer.reserve(covered * 4);
  for (std::size_t i = 0; i < covered; ++i) {
    const Bar& b = bars[i];
    const double path[5] = {b.open, b.high, b.low, (b.low + b.close) / 2.0, b.close};
    for (std::size_t k = 0; k < 4; ++k) {
      const double o = path[k], c = path[k + 1];
      finer.push_back(
          {b.timestamp + static_cast<std::int64_t>(15 * k), o, std::max(o, c), std::min(o, c), c, b.volume / 4.0});
    }
  }
  return finer;
}

// The intrabar run beside the plain run on the same main bars and signals, in the same iteration: the ratio is
// what judging exits on the finer bars (and counting the held bars that have none) costs over the main bars alone.
// Argument 1 is the share of main bars the finer bars cover, in per cent.
void BM_RunIntrabarWithBarsAndSignals(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const Data& d = data_for(n);
  const std::vector<Bar> finer = finer_bars_for(d.bars, static_cast<std::size_t>(state.range(1)));
  BaseTradingEngine engine(false, std::nullopt, kCapital, kCommission, kSlippage, 1.0);
  BaseTradingEngine plain(false, std::nullopt, kCapital, kCommission, kSlippage, 1.0);
  engine.recycle(engine.run_intrabar_with_bars_and_signals(d.bars, finer, d.signals));
  plain.recycle(plain.run_with_bars_and_signals(d.bars, d.signals));
  double intrabar_s = 0.0, plain_s = 0.0;
  std::size_t trades = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    BacktestResult r = engine.run_intrabar_with_bars_and_signals(d.bars, finer, d.signals);
    const double e = seconds_since(t0);
    benchmark::DoNotOptimize(r);
    trades = r.trades.size();
    engine.recycle(std::move(r));
    t0 = std::chrono::steady_clock::now();
    BacktestResult p = plain.run_with_bars_and_signals(d.bars, d.signals);
    const double pe = seconds_since(t0);
    benchmark::DoNotOptimize(p);
    plain.recycle(std::move(p));
    intrabar_s += e;
    plain_s += pe;
    state.SetIterationTime(e);
  }
  const double bars_done = static_cast<double>(n) * static_cast<double>(state.iterations());
  state.counters["intrabar_bars_per_s"] = bars_done / intrabar_s;
  state.counters["plain_bars_per_s"] = bars_done / plain_s;
  state.counters["ratio_intrabar_to_plain"] = plain_s / intrabar_s;
  state.counters["trades"] = static_cast<double>(trades);
}
BENCHMARK(BM_RunIntrabarWithBarsAndSignals)
    ->Args({1'000'000, 100})
    ->Args({1'000'000, 60})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
