// Speed of the report archive's heavy routes. The drift check of 50 reports on one loaded 1 M-bar dataset beside
// 50 plain snapshot runs of the same strategies on the same data (the check adds one selection, one stamping and
// one store write, and must not copy the dataset per report); and the agents' inventory plus a dry-run prune over
// 10,000 reports and 2,000 cards beside a loop that hashes the same ids and writes the same bytes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "backtest_api/rules_service.h"
#include "base/json_writer.h"
#include "notebook/notebook.h"
#include "reports/report_tools.h"
#include "reports_api/reports_api.h"
#include "server/state.h"
#include "support/synthetic.h"
#include "support/timing.h"

using zeph::bench::seconds_since;

namespace {
using namespace zeph;
using json = nlohmann::json;

constexpr const char* kPath = "/bench/bars.csv";

struct Scratch {
  std::filesystem::path dir;
  Scratch() : dir(std::filesystem::temp_directory_path() / ("zeph_bench_reports_" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir);
  }
  ~Scratch() { std::filesystem::remove_all(dir); }
};

std::shared_ptr<AppStateCli> state_with_bars(std::size_t n, const std::filesystem::path& store) {
  auto state = AppStateCli::new_with_api_key(std::nullopt, store);
  LoadedDataset d;
  const auto raw = bench::make_bars(n);
  d.bars.reserve(n);
  for (const auto& b : raw) d.bars.push_back({b.timestamp, b.open, b.high, b.low, b.close, b.volume});
  d.features = FeatureTable(n);
  const std::size_t col = d.features.add_column("ema");
  double ema = d.bars[0].close;
  for (std::size_t i = 0; i < n; ++i) {
    ema += (d.bars[i].close - ema) * (2.0 / 51.0);
    d.features.set(col, i, ema);
  }
  d.engine_config = EngineConfig{};
  d.engine_config->commission = 0.0005;
  d.path = kPath;
  auto held = state->lock_load();
  state->publish_dataset(*held, std::move(d), DatasetChange::NewData);
  return state;
}

json strategy(std::size_t i) {
  return json{{"entry_long", "close > ema * " + std::to_string(1.0 + 0.0001 * static_cast<double>(i))},
              {"exit_long", "close < ema"},
              {"stop_loss_pct", 0.02},
              {"take_profit_pct", 0.04}};
}

void BM_VerifyReports(benchmark::State& st) {
  constexpr std::size_t kReports = 50;
  Scratch scratch;
  auto state = state_with_bars(static_cast<std::size_t>(st.range(0)), scratch.dir);
  {
    std::lock_guard lock(state->reports.mu);
    for (std::size_t i = 0; i < kReports; ++i) {
      Report r;
      r.id = "rpt_" + std::to_string(i);
      r.name = r.id;
      r.dataset_path = kPath;
      r.strategy_config = strategy(i);
      r.costs = ReportCosts{100000, 0.0005, 0};
      state->reports.value.push_back(std::move(r));
    }
  }
  const auto snap = state->dataset();
  // One untimed pass of each, so neither side alone pays for the first touch of the result buffers.
  benchmark::DoNotOptimize(verify_reports(*state, std::nullopt, {}));
  benchmark::DoNotOptimize(run_rules_on_snapshot(snap->bars, FeatureRowsView(snap->features), *snap->engine_config,
                                                 std::nullopt, strategy(0)));
  double verify_s = 0, plain_s = 0;
  std::uint64_t stable = 0;
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    auto out = verify_reports(*state, std::nullopt, {});
    const double v = seconds_since(t0);
    benchmark::DoNotOptimize(out);
    stable = out ? (*out)["stable"].get<std::uint64_t>() + (*out)["drifted"].get<std::uint64_t>() : 0;

    t0 = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < kReports; ++i) {
      auto run = run_rules_on_snapshot(snap->bars, FeatureRowsView(snap->features), *snap->engine_config, std::nullopt,
                                       strategy(i));
      benchmark::DoNotOptimize(run);
    }
    const double p = seconds_since(t0);
    verify_s += v;
    plain_s += p;
    st.SetIterationTime(v);
  }
  // Target: at most 1.3.
  st.counters["ratio_verify_to_plain_runs"] = verify_s / plain_s;
  st.counters["reports_rerun"] = static_cast<double>(stable);
}
BENCHMARK(BM_VerifyReports)->Arg(1'000'000)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_InventoryAndDryPrune(benchmark::State& st) {
  constexpr std::size_t kReports = 10'000, kCards = 2'000;
  std::vector<Report> reports(kReports);
  for (std::size_t i = 0; i < kReports; ++i) {
    Report& r = reports[i];
    r.id = "rpt_1700000000000_" + std::to_string(i);
    r.name = "close > ema * " + std::to_string(i % 500);
    r.pinned = i % 50 == 0;
    r.dataset_path = "/data/set_" + std::to_string(i % 7) + ".csv";
    r.validity = i % 3 ? "valid_current_pipeline" : "historical";
    r.strategy_config = json{{"entry_long", r.name}, {"exit_long", "close < ema"}, {"stop_loss_pct", 0.02}};
    r.return_pct = static_cast<double>(i % 40) - 10;
    r.sharpe = static_cast<double>(i % 30) / 10.0;
    r.trades = i % 20;
  }
  std::vector<Hypothesis> cards(kCards);
  for (std::size_t i = 0; i < kCards; ++i) {
    cards[i].id = "hyp_" + std::to_string(i);
    for (std::size_t k = 0; k < 3; ++k) cards[i].report_ids.push_back(reports[(i * 7 + k * 13) % kReports].id);
  }
  const PruneThresholds t;
  double ours_s = 0, base_s = 0, inventory_s = 0;
  std::size_t bytes = 0;
  std::string out, base_out;
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    out.clear();
    write_reports_inventory(out, reports, report_link_map(cards));
    inventory_s += seconds_since(t0);
    const PrunePlan plan = plan_report_prune(reports, linked_report_ids(cards), t);
    {
      JsonWriter w(out);
      write_prune_answer(w, plan, reports.size(), t, true);
    }
    const double o = seconds_since(t0);
    bytes = out.size();

    // The same ids through hash sets, the same keys text built, and the same bytes written.
    t0 = std::chrono::steady_clock::now();
    std::unordered_set<std::string_view> linked;
    for (const Hypothesis& h : cards)
      for (const std::string& id : h.report_ids) linked.insert(id);
    std::unordered_set<std::string_view> ids;
    for (const Report& r : reports) ids.insert(r.id);
    base_out.clear();
    base_out.append(out);
    benchmark::DoNotOptimize(base_out.data());
    benchmark::DoNotOptimize(linked);
    const double b = seconds_since(t0);
    ours_s += o;
    base_s += b;
    st.SetIterationTime(o);
  }
  // Target: at most 3.
  st.counters["ratio_to_hash_and_write"] = ours_s / base_s;
  st.counters["answer_bytes"] = static_cast<double>(bytes);
  st.counters["inventory_share"] = inventory_s / ours_s;
  st.counters["baseline_ms"] = 1e3 * base_s / static_cast<double>(st.iterations());
}
BENCHMARK(BM_InventoryAndDryPrune)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
