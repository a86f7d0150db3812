// The reports store at its realistic worst: 200 backtest reports plus 20 RL reports carrying a 100,000-weight
// model, persisted (pretty JSON, temp file, fsync, rename) and re-read, beside one raw write + fsync / one raw read
// of the same bytes. And files that only come from elsewhere: a card created against a 100,000-card hypotheses
// file (the cap cuts it to 1,000 at that write), and a 200 MB reports file loaded, with the peak memory it takes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/files.h"
#include "notebook/cards.h"
#include "notebook/free_in_background.h"
#include "notebook/notebook.h"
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

// What one server's store changes cost end to end: a report added to a 200-report archive through the list's one
// change path (refresh, cap, durable write, under the file's lock where every process takes it) and a canvas note
// added through its read-modify-write, beside a raw write + fsync of the same bytes.
void BM_StoreChanges(benchmark::State& state) {
  static const auto reports = make_reports();
  Scratch s;
  struct {
    std::mutex mu;
    std::vector<zeph::Report> value;
  } locked;
  locked.value.assign(reports.begin(), reports.begin() + 200);
  const fs::path reports_file = zeph::reports_file_path(s.dir);
  const fs::path notes_file = zeph::canvas_notes_file_path(s.dir);
  if (!zeph::persist_reports_durable(locked.value, reports_file)) state.SkipWithError("persist failed");
  double report_ms = 0, note_ms = 0, raw_ms = 0;
  std::size_t n = 0;
  for (auto _ : state) {
    zeph::Report r = reports[n % 200];
    r.id = "rpt_bench_" + std::to_string(n);
    auto t0 = Clock::now();
    auto added = zeph::add_report(locked, reports_file, std::move(r),
                                  [](const zeph::ReportsNotSaved& e) { return e.message; });
    report_ms += ms_since(t0);
    if (!added) state.SkipWithError(added.error().c_str());
    t0 = Clock::now();
    auto noted = zeph::update_canvas_notes(
        [&](std::vector<zeph::CanvasNote>& notes) {
          zeph::CanvasNote note;
          note.id = "note_bench_" + std::to_string(n);
          note.title = "Squeeze breakout holds on volume";
          note.body = "Seen on three symbols; walk-forward next.";
          notes.insert(notes.begin(), std::move(note));
          if (notes.size() > 100) notes.resize(100);
          return true;
        },
        notes_file);
    note_ms += ms_since(t0);
    if (!noted) state.SkipWithError(noted.error().c_str());
    ++n;
    const std::string bytes = zeph::to_json(locked.value, zeph::JsonLayout::Pretty);
    t0 = Clock::now();
    raw_write_fsync(s.dir / "raw.json", bytes);
    raw_ms += ms_since(t0);
  }
  const double iters = static_cast<double>(state.iterations());
  state.counters["add_report_ms"] = report_ms / iters;
  state.counters["add_note_ms"] = note_ms / iters;
  state.counters["raw_write_fsync_ms"] = raw_ms / iters;
  state.counters["add_report_over_raw"] = report_ms / raw_ms;
  state.counters["changes_per_s"] = 2.0 * iters / ((report_ms + note_ms) / 1000.0);
}
BENCHMARK(BM_StoreChanges)->Unit(benchmark::kMillisecond)->Iterations(40);

// The process's peak resident memory (VmHWM) in bytes; reset_peak() starts a new peak from what is resident now.
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}
// A memory line of /proc/self/status ("VmHWM:", "VmRSS:"), in bytes.
double status_bytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + key.size(), nullptr) * 1024.0;
  return 0;
}
double peak_bytes() { return status_bytes("VmHWM:"); }
double resident_bytes() { return status_bytes("VmRSS:"); }

zeph::Hypothesis make_card(std::size_t i) {
  zeph::Hypothesis h;
  h.id = "hyp_1733826000123_" + std::to_string(i);
  h.title = "Card " + std::to_string(i) + " breakout volume after squeeze";
  h.summary = "Breakouts after low-volatility squeezes hold when volume confirms.";
  h.status = i % 5 == 0 ? "rejected" : "active";
  h.family = "breakout";
  h.report_ids = {"rpt_1733826000123_" + std::to_string(i)};
  h.evidence = {"sharpe 1.2 on 2019-2021"};
  h.next_experiment = "walk-forward on 2022";
  h.created_at = h.updated_at = 1733826000;
  return h;
}

// The create route's work under the hypotheses lock once the 100,000 cards are in memory: the near-duplicate
// check, the card at the front with the cap applied, and the durable write. The baseline does the least the same
// outcome needs: keep the first 999 cards behind the new one, and write that list's text raw with one fsync.
void BM_CreateCardAgainstLargeFile(benchmark::State& state) {
  std::vector<zeph::Hypothesis> big;
  big.reserve(100'000);
  for (std::size_t i = 0; i < 100'000; ++i) big.push_back(make_card(i));
  Scratch s;
  const fs::path file = zeph::hypotheses_file_path(s.dir);
  raw_write_fsync(file, zeph::to_json(big, zeph::JsonLayout::Pretty));
  double create_ms = 0, raw_ms = 0, check_ms = 0, cut_ms = 0, save_ms = 0;
  std::size_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<zeph::Hypothesis> cards = zeph::load_hypotheses_from_disk(file);
    if (cards.size() != big.size()) state.SkipWithError("the large file did not load");
    std::vector<zeph::Hypothesis> copy(big.begin(), big.begin() + zeph::kMaxHypotheses);
    state.ResumeTiming();
    auto t0 = Clock::now();
    zeph::HypothesisCreate request;
    request.title = "A new idea " + std::to_string(n);
    request.summary = "s";
    if (zeph::hypothesis_create_refusal(cards, request)) state.SkipWithError("refused");
    const double check = ms_since(t0);
    zeph::Hypothesis card = zeph::build_hypothesis_card(std::move(request), "hyp_new_" + std::to_string(n++), 1);
    auto evicted = zeph::add_hypothesis_at_front(cards, card);
    const double cut = ms_since(t0);
    if (!zeph::save_hypotheses(cards, file)) state.SkipWithError("save failed");
    const double saved = ms_since(t0);
    zeph::free_in_background(std::move(evicted));  // as the route does, once the lock is released
    create_ms += ms_since(t0);
    check_ms += check;
    cut_ms += cut - check;
    save_ms += saved - cut;
    if (cards.size() != zeph::kMaxHypotheses) state.SkipWithError("not cut to the cap");
    t0 = Clock::now();
    copy.insert(copy.begin(), card);
    copy.pop_back();
    raw_write_fsync(s.dir / "raw.json", zeph::to_json(copy, zeph::JsonLayout::Pretty));
    raw_ms += ms_since(t0);
    state.PauseTiming();
    raw_write_fsync(file, zeph::to_json(big, zeph::JsonLayout::Pretty));  // the large file back for the next round
    state.ResumeTiming();
  }
  const double iters = static_cast<double>(state.iterations());
  state.counters["create_ms"] = create_ms / iters;
  state.counters["raw_ms"] = raw_ms / iters;
  state.counters["create_over_raw"] = create_ms / raw_ms;
  state.counters["check_ms"] = check_ms / iters;  // the near-duplicate check over every card
  state.counters["cut_ms"] = cut_ms / iters;      // the card in, the list cut to the cap
  state.counters["save_ms"] = save_ms / iters;    // the durable write of what is kept
}
BENCHMARK(BM_CreateCardAgainstLargeFile)->Unit(benchmark::kMillisecond)->Iterations(3);

// A 200 MB reports file (about 100,000 reports, far over any list the server writes) read at start: time and peak
// memory beside one raw read of the same bytes.
void BM_LoadLargeReportsFile(benchmark::State& state) {
  Scratch s;
  const fs::path file = zeph::reports_file_path(s.dir);
  std::size_t count = 0;
  {
    const auto base = make_reports();
    std::vector<zeph::Report> many;
    for (std::size_t i = 0; many.size() < 105'000; ++i) {
      zeph::Report r = base[i % 200];
      r.id = "rpt_1733826000123_" + std::to_string(i);
      many.push_back(std::move(r));
    }
    count = many.size();
    raw_write_fsync(file, zeph::to_json(many, zeph::JsonLayout::Pretty));
  }
  const double bytes = static_cast<double>(fs::file_size(file));
  double load_ms = 0, raw_ms = 0, peak = 0;
  for (auto _ : state) {
    const double before = resident_bytes();
    reset_peak();
    auto t0 = Clock::now();
    {
      std::vector<zeph::Report> list = zeph::load_reports_from_disk(file);
      load_ms += ms_since(t0);
      if (list.size() != count) state.SkipWithError("the file did not load whole");
      peak = std::max(peak, peak_bytes() - before);
    }
    t0 = Clock::now();
    auto raw = zeph::read_file(file);
    raw_ms += ms_since(t0);
    benchmark::DoNotOptimize(raw->data());
  }
  const double iters = static_cast<double>(state.iterations());
  state.counters["file_MB"] = bytes / 1e6;
  state.counters["load_ms"] = load_ms / iters;
  state.counters["raw_read_ms"] = raw_ms / iters;
  state.counters["load_over_raw"] = load_ms / raw_ms;
  state.counters["peak_MB"] = peak / 1e6;
  state.counters["peak_over_file"] = peak / bytes;
}
BENCHMARK(BM_LoadLargeReportsFile)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
