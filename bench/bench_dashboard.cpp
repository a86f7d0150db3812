// Speed of the dashboard document: generate_dashboard on 1 M and 5 M bars with 1,000 trades beside the simplest
// loop writing the same equity and drawdown points (into reused, pre-touched vectors, and into fresh ones), and
// the run-backtest answer on 1 M bars written whole and compacted.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include "backtest_api/dashboard.h"
#include "base/json_writer.h"
#include "support/synthetic.h"
#include "support/timing.h"

using zeph::bench::seconds_since;

namespace {
using namespace zeph;

constexpr double kCapital = 100000.0;
constexpr std::size_t kTrades = 1000;

struct Data {
  std::vector<Bar> bars;
  BacktestResult result;
};

// Non-overlapping trades spread evenly, alternating sides, each held for half its slot.
const Data& data_for(std::size_t n) {
  static std::map<std::size_t, std::unique_ptr<Data>> cache;
  auto& slot = cache[n];
  if (slot) return *slot;
  slot = std::make_unique<Data>();
  for (const auto& b : bench::make_bars(n))
    slot->bars.push_back({b.timestamp, b.open, b.high, b.low, b.close, b.volume});
  const std::size_t step = n / kTrades;
  double realised = kCapital;
  for (std::size_t k = 0; k < kTrades; ++k) {
    const Bar& in = slot->bars[k * step];
    const Bar& out = slot->bars[k * step + step / 2];
    TradeResult t;
    t.entry_time = in.timestamp;
    t.exit_time = out.timestamp;
    t.entry_price = in.close;
    t.exit_price = out.close;
    t.side = k % 2 == 0 ? "long" : "short";
    t.quantity = 10;
    t.contract_size = 1;
    t.pnl = 10 * (k % 2 == 0 ? out.close - in.close : in.close - out.close);
    t.exit_reason = k % 3 == 0 ? ExitReason::TakeProfit : ExitReason::Signal;
    realised += t.pnl;
    slot->result.trades.push_back(t);
  }
  slot->result.initial_capital = kCapital;
  slot->result.final_capital = realised;
  slot->result.total_return = realised / kCapital - 1;
  slot->result.total_trades = kTrades;
  return *slot;
}

// The same equity and drawdown numbers the generator writes, by the simplest loop over sorted, non-overlapping
// trades.
void baseline_curves(const Data& d, std::vector<EquityPointCli>& eq, std::vector<DrawdownPointCli>& dd) {
  const auto& trades = d.result.trades;
  std::size_t next = 0;
  const TradeResult* open = nullptr;
  double realised = kCapital, prev = kCapital, cum = 0, peak = kCapital;
  for (std::size_t i = 0; i < d.bars.size(); ++i) {
    const Bar& b = d.bars[i];
    if (!open && next < trades.size() && trades[next].entry_time <= b.timestamp) open = &trades[next++];
    if (open && open->exit_time <= b.timestamp) {
      realised += open->pnl;
      open = nullptr;
    }
    double e = realised;
    if (open) e += open->quantity * (open->side == "long" ? b.close - open->entry_price : open->entry_price - b.close);
    const double r = prev > 0 ? (e - prev) / prev : 0;
    cum += r;
    eq[i] = {b.timestamp, e, r, cum};
    peak = std::max(peak, e);
    dd[i] = {b.timestamp, e - peak, (e - peak) / peak * 100.0, peak, e};
    prev = e;
  }
}

void BM_GenerateDashboard(benchmark::State& state) {
  const Data& d = data_for(static_cast<std::size_t>(state.range(0)));
  const std::size_t n = d.bars.size();
  std::vector<EquityPointCli> eq(n);
  std::vector<DrawdownPointCli> dd(n);
  const MetricsScratchSize room = DashboardGenerator::scratch_size(n);
  std::vector<double> logs(room.logs);
  std::vector<std::int64_t> lowest(room.lowest);
  double gen = 0, reused = 0, fresh = 0, first = 0, calc = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    DashboardGeneratorCli g{kCapital, 0, 0, 1, false};
    auto doc = g.generate_dashboard(d.result, d.bars, std::nullopt, "dashboard");
    benchmark::DoNotOptimize(doc.equity_curve.data());
    const double took = seconds_since(t0);
    // The first document of a length takes fresh pages; later ones reuse the blocks of the documents before.
    if (first == 0)
      first = took;
    else
      gen += took;

    // The engine's metric calculator alone, which the generator calls once with lent room: its share of the time
    // above.
    t0 = std::chrono::steady_clock::now();
    auto m = DashboardGenerator::calculate_performance_metrics(doc.backtest_result, doc.equity_curve, 60.0,
                                                               MetricsScratch{logs, lowest});
    benchmark::DoNotOptimize(m);
    calc += seconds_since(t0);

    t0 = std::chrono::steady_clock::now();
    baseline_curves(d, eq, dd);
    benchmark::DoNotOptimize(eq.data());
    reused += seconds_since(t0);

    t0 = std::chrono::steady_clock::now();
    std::vector<EquityPointCli> feq(n);
    std::vector<DrawdownPointCli> fdd(n);
    baseline_curves(d, feq, fdd);
    benchmark::DoNotOptimize(feq.data());
    fresh += seconds_since(t0);
  }
  const double it = static_cast<double>(state.iterations());
  state.counters["generate_first_ms"] = first * 1e3;
  state.counters["generate_ms"] = gen / (it - 1) * 1e3;
  state.counters["of_which_calculator_ms"] = calc / it * 1e3;
  state.counters["baseline_reused_ms"] = reused / it * 1e3;
  state.counters["baseline_fresh_ms"] = fresh / it * 1e3;
  state.counters["ratio_vs_reused"] = (gen / (it - 1)) / (reused / it);
  state.counters["ratio_first_vs_fresh"] = first / (fresh / it);
}
BENCHMARK(BM_GenerateDashboard)->Arg(1'000'000)->Arg(5'000'000)->Unit(benchmark::kMillisecond)->Iterations(6);

// The run-backtest answer: the whole document against the transport copy, both written as the envelope's data.
void BM_RunBacktestAnswer(benchmark::State& state) {
  const Data& d = data_for(static_cast<std::size_t>(state.range(0)));
  DashboardGeneratorCli g{kCapital, 0, 0, 1, false};
  BacktestResult r = d.result;
  for (const auto& b : d.bars) {
    r.equity_curve.push_back(kCapital);
    r.equity_curve_timestamps.push_back(b.timestamp);
  }
  const DashboardResultCli doc = g.generate_dashboard(std::move(r), d.bars, std::nullopt, "dashboard");
  double full = 0, compact = 0;
  std::size_t full_bytes = 0, compact_bytes = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    const std::string a = to_json(doc);
    full += seconds_since(t0);
    full_bytes = a.size();

    t0 = std::chrono::steady_clock::now();
    const std::string b = to_json(compact_for_transport(doc, kDefaultMaxPoints));
    compact += seconds_since(t0);
    compact_bytes = b.size();
  }
  const double it = static_cast<double>(state.iterations());
  state.counters["full_ms"] = full / it * 1e3;
  state.counters["compact_ms"] = compact / it * 1e3;
  state.counters["full_MB"] = static_cast<double>(full_bytes) / 1e6;
  state.counters["compact_MB"] = static_cast<double>(compact_bytes) / 1e6;
  state.counters["time_ratio"] = compact / full;
}
BENCHMARK(BM_RunBacktestAnswer)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
