// The reports store at its realistic worst: 200 backtest reports plus 20 RL reports carrying a 100,000-weight
// model, persisted (pretty JSON, temp file, fsync, rename) and re-read, beside one raw write + fsync / one raw read
// of the same bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/files.h"
#include "reports/reports_store.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::vector<zeph::Report> make_reports() {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<zeph::Report> out;
  for (int i = 0; i < 220; ++i) {
    zeph::Report r;
    r.id = "rpt_1733826000123_" + std::to_string(i);
    r.name = "RSI_14 < 30 and close > sma_50 → rsi_14 > 70 · c=0.001000 s=0.000500";
    r.created_at = 1733826000 + i;
    r.dataset_path = "/home/user/data/BTCUSDT_1m.csv";
    r.dataset_name = "BTCUSDT_1m.csv";
    zeph::DatasetProvenance p;
    p.dataset_sha256 = std::string(64, 'a');
    p.feature_spec_hash = std::string(64, 'b');
    p.row_count = 1'000'000;
    p.first_timestamp = 1577836800;
    p.last_timestamp = 1637836800;
    p.columns = {"rsi_14", "sma_50", "atr_14", "bb_width"};
    r.provenance = p;
    r.validity = "valid_current_pipeline";
    zeph::ExitDiagnosticsCli d;
    d.total_trades = 120;
    d.by_reason["Signal"] = {80, 66.67, 1234.56, 15.43, 12.1};
    d.by_reason["StopLoss"] = {40, 33.33, -456.78, -11.42, -10.5};
    d.side_counts = {{"long", 70}, {"short", 50}};
    d.average_hold_bars = 12.25;
    d.median_hold_bars = 10.0;
    d.stop_loss_hit_rate_pct = 33.33;
    d.signal_exit_rate_pct = 66.67;
    r.exit_diagnostics = d;
    r.strategy_config =
        nlohmann::json{{"entry_rules", {{{"condition", "RSI_14 < 30 and close > sma_50"}, {"action", "buy"}}}},
                       {"exit_rules", {{{"condition", "rsi_14 > 70"}, {"action", "sell"}}}},
                       {"stop_loss_pct", 2.0},
                       {"take_profit_pct", 4.0}};
    r.return_pct = u(rng) * 50;
    r.sharpe = u(rng) * 3;
    r.max_dd = -std::abs(u(rng)) * 0.3;
    r.trades = 120;
    r.win_rate = std::abs(u(rng));
    r.costs = zeph::ReportCosts{100000.0, 0.001, 0.0005};
    if (i >= 200) {
      r.kind = "rl";
      zeph::RlModel m;
      m.n_in = 997;
      m.n_h = 100;
      m.n_out = 3;
      m.w1.resize(m.n_in * m.n_h);
      for (auto& w : m.w1) w = u(rng) * 0.05;
      m.b1.resize(m.n_h);
      for (auto& w : m.b1) w = u(rng) * 0.01;
      m.w2.resize(m.n_out * m.n_h);
      for (auto& w : m.w2) w = u(rng) * 0.1;
      m.b2 = {0.01, -0.02, 0.0};
      m.window_size = 199;
      m.reward_type = "SharpeRatio";
      r.rl_model = m;
    }
    out.push_back(std::move(r));
  }
  return out;
}

struct Scratch {
  fs::path dir;
  Scratch() {
    char tmpl[] = "/tmp/zeph-bench-stores-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

void raw_write_fsync(const fs::path& p, const std::string& bytes) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  ::fsync(fd);
  ::close(fd);
}

void BM_PersistReports(benchmark::State& state) {
  static const auto reports = make_reports();
  Scratch s;
  const fs::path file = zeph::reports_file_path(s.dir);
  const std::string bytes = zeph::to_json(reports, zeph::JsonLayout::Pretty);
  double store_ms = 0, serialise_ms = 0, raw_ms = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto ok = zeph::persist_reports_durable(reports, file);
    store_ms += ms_since(t0);
    if (!ok) state.SkipWithError(ok.error().c_str());
    t0 = Clock::now();
    std::string text = zeph::to_json(reports, zeph::JsonLayout::Pretty);
    benchmark::DoNotOptimize(text.data());
    serialise_ms += ms_since(t0);
    t0 = Clock::now();
    raw_write_fsync(s.dir / "raw.json", bytes);
    raw_ms += ms_since(t0);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["bytes"] = static_cast<double>(bytes.size());
  state.counters["persist_ms"] = store_ms / n;
  state.counters["serialise_ms"] = serialise_ms / n;
  state.counters["raw_write_fsync_ms"] = raw_ms / n;
  state.counters["persist_over_raw"] = store_ms / raw_ms;
}
BENCHMARK(BM_PersistReports)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RereadReports(benchmark::State& state) {
  static const auto reports = make_reports();
  Scratch s;
  const fs::path file = zeph::reports_file_path(s.dir);
  if (!zeph::persist_reports_durable(reports, file)) state.SkipWithError("persist failed");
  double store_ms = 0, raw_ms = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::vector<zeph::Report> list;
    list = zeph::load_reports_from_disk(file);
    store_ms += ms_since(t0);
    if (list.size() != reports.size()) state.SkipWithError("re-read lost reports");
    t0 = Clock::now();
    auto raw = zeph::read_file(file);
    raw_ms += ms_since(t0);
    bytes = raw ? raw->size() : 0;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["reread_ms"] = store_ms / n;
  state.counters["raw_read_ms"] = raw_ms / n;
  state.counters["reread_over_raw"] = store_ms / raw_ms;
}
BENCHMARK(BM_RereadReports)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
