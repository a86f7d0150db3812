// The notebook's two hot paths at full stores (200 reports, 1,000 cards, 300 notes): the canvas map plus the agent
// context pack, beside a minimal loop that classifies the same reports and writes the same bytes; and one card
// creation at the 1,000-card cap, beside the card file's write alone.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "notebook/cards.h"
#include "notebook/context_pack.h"
#include "notebook/map.h"
#include "notebook/mnema_bridge.h"
#include "notebook_api/notebook_api.h"
#include "reports/families.h"
#include "server/state.h"
#include "support/timing.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using zeph::bench::seconds_since;

// Reports and cards pick from these with a literal i % 5, so a change in the number of entries
// must be carried into both makers.
const char* kConditions[] = {"rsi_14 < 30", "close > sma_50", "macd > macd_signal", "atr_14 > 2 and bb_width < 0.1",
                             "close > ema_20 and rsi_14 > 50"};

// The fixed seed repeats the same data from run to run. Values are drawn in sequence from one
// generator, so adding, removing or reordering a draw changes those after it. make_notes()
// rebuilds these ids from the index, so the two formats must stay equal.
std::vector<zeph::Report> make_reports() {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<zeph::Report> out;
  for (int i = 0; i < 200; ++i) {
    zeph::Report r;
    r.id = "rpt_1733826000123_" + std::to_string(i);
    r.name = std::string(kConditions[i % 5]) + " variant " + std::to_string(i);
    r.created_at = 1733826000 + i;
    r.strategy_config = nlohmann::json{{"entry_rules", {{{"condition", kConditions[i % 5]}, {"action", "buy"}}}},
                                       {"exit_rules", {{{"condition", "rsi_14 > 70"}, {"action", "sell"}}}}};
    r.return_pct = u(rng) * 30;
    r.sharpe = u(rng) * 2;
    r.max_dd = std::abs(u(rng)) * 20;
    r.trades = 40 + static_cast<std::uint64_t>(i);
    r.win_rate = 50 + u(rng) * 20;
    // Reports 0, 3, 6 and so on take one extra draw here; the others leave the field unset.
    if (i % 3 == 0) r.wfe = std::abs(u(rng));
    // One report in seven has been verified, with both outcomes present: 7 is "stable", 14 is
    // "drifted".
    if (i % 7 == 0) r.last_verified = nlohmann::json{{"drift", i % 2 ? "stable" : "drifted"}};
    out.push_back(std::move(r));
  }
  return out;
}

// Needs at least 200 reports, since the links below index the list modulo 200 without a bounds
// check.
std::vector<zeph::Hypothesis> make_cards(const std::vector<zeph::Report>& reports) {
  static const char* statuses[] = {"active", "promising", "watch", "rejected", "archived", "robust"};
  std::vector<zeph::Hypothesis> out;
  for (int i = 0; i < 1000; ++i) {
    zeph::Hypothesis h;
    h.id = "hyp_1733826000123_" + std::to_string(i);
    h.title = "Hypothesis number " + std::to_string(i) + " about " + kConditions[i % 5];
    h.summary = "A summary of the idea with some words in it " + std::to_string(i);
    h.status = statuses[i % 6];
    h.family = i % 4 ? "rsi_14" : "";
    // Two links spread by different strides: card 30 names reports 30 and 10 (210 % 200). For
    // multiples of 100 the two coincide, so card 100 names report 100 twice.
    h.report_ids = {reports[static_cast<std::size_t>(i) % 200].id, reports[static_cast<std::size_t>(i * 7) % 200].id};
    h.evidence = {"line one", "line two"};
    h.next_experiment = "walk-forward it";
    // Card 1 descends from card 0, card 6 from card 5. The parents are multiples of 5 and have no
    // parent themselves, so the lineages are one step deep.
    if (i % 5 == 1) {
      h.parent_id = "hyp_1733826000123_" + std::to_string(i - 1);
      h.mutation = "tighter stop";
    }
    if (i % 10 == 0) h.lessons = {"a lesson"};
    h.created_at = h.updated_at = 1733826000 + i;
    out.push_back(std::move(h));
  }
  return out;
}

std::vector<zeph::CanvasNote> make_notes() {
  std::vector<zeph::CanvasNote> out;
  for (int i = 0; i < 300; ++i) {
    zeph::CanvasNote n;
    n.id = "note_1733826000123_" + std::to_string(i);
    n.note_type = "idea";
    n.title = "Note " + std::to_string(i);
    n.body = "Some body text for the note";
    // Odd notes link to the card with their own number, which exists because there are 300 notes
    // and 1,000 cards. The report link wraps instead: note 250 names report 50.
    if (i % 2) n.hypothesis_id = "hyp_1733826000123_" + std::to_string(i);
    n.report_ids = {"rpt_1733826000123_" + std::to_string(i % 200)};
    n.tags = {"tag"};
    out.push_back(std::move(n));
  }
  return out;
}

// Both sides write into a reused buffer: fresh pages for a 300 KB answer would cost more than the building.
void map_and_pack(const std::vector<zeph::Report>& reports, const std::vector<zeph::Hypothesis>& cards,
                  const std::vector<zeph::CanvasNote>& notes, std::string& out) {
  out.clear();
  const auto map = zeph::build_hypothesis_map_from(reports, cards, notes, zeph::HypothesisMapQuery{});
  // The map's family labels and lineage figures serve the pack too, as in the routes that answer both.
  const auto pack = zeph::build_agent_context_pack(reports, cards, {}, 1733826000, &map);
  zeph::JsonWriter w(out);
  // The array wraps both documents so that the buffer holds one valid JSON text.
  w.begin_array();
  w.value(map);
  w.value(pack);
  w.end_array();
}

// The same work done the simplest way: classify every report once and write the records the two documents carry
// (the map's 80 reports, 150 cards and 60 notes, the pack's reports and cards) straight from the lists into a reused
// buffer, without building either document.
std::size_t minimal_loop(const std::vector<zeph::Report>& reports, const std::vector<zeph::Hypothesis>& cards,
                         const std::vector<zeph::CanvasNote>& notes, std::string& out) {
  // The sum gives the classification a result that the caller passes to DoNotOptimize, so the
  // compiler can't drop that work.
  std::size_t labels = 0;
  for (const auto& r : reports) labels += zeph::classify_report_family(r).size();
  out.clear();
  zeph::JsonWriter w(out);
  w.begin_array();
  // The fixed counts need lists at least this long. With the pack's 20 reports and 12 cards, which
  // repeat the front of the same lists, 322 records are written.
  for (std::size_t i = 0; i < 80; ++i) w.value(reports[i]);
  for (std::size_t i = 0; i < 150; ++i) w.value(cards[i]);
  for (std::size_t i = 0; i < 60; ++i) w.value(notes[i]);
  for (std::size_t i = 0; i < 20; ++i) w.value(reports[i]);
  for (std::size_t i = 0; i < 12; ++i) w.value(cards[i]);
  w.end_array();
  return labels;
}

void BM_MapAndContextPack(benchmark::State& state) {
  const auto reports = make_reports();
  const auto cards = make_cards(reports);
  const auto notes = make_notes();
  std::string out, sink;
  // An untimed first run grows the buffer to full size, so the timed passes reuse its memory, and
  // it supplies the byte count reported below.
  map_and_pack(reports, cards, notes, out);
  const std::size_t bytes = out.size();
  std::size_t minimal_bytes = 0;
  double built = 0, minimal = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    map_and_pack(reports, cards, notes, out);
    benchmark::DoNotOptimize(out.data());
    built += seconds_since(t0);
    t0 = Clock::now();
    benchmark::DoNotOptimize(minimal_loop(reports, cards, notes, sink));
    benchmark::DoNotOptimize(sink.data());
    minimal += seconds_since(t0);
    minimal_bytes = sink.size();
  }
  {
    // Where the time goes: the two builders and the writing, each alone.
    auto t0 = Clock::now();
    // These four figures come from one run apiece after the loop and don't enter the averages. The
    // writes go through to_json(), so they include making a new string.
    const auto map = zeph::build_hypothesis_map_from(reports, cards, notes, zeph::HypothesisMapQuery{});
    state.counters["map_build_ms"] = seconds_since(t0) * 1e3;
    t0 = Clock::now();
    const auto pack = zeph::build_agent_context_pack(reports, cards, {}, 1733826000, &map);
    state.counters["pack_build_ms"] = seconds_since(t0) * 1e3;
    t0 = Clock::now();
    std::string text = zeph::to_json(map);
    state.counters["map_write_ms"] = seconds_since(t0) * 1e3;
    t0 = Clock::now();
    text = zeph::to_json(pack);
    state.counters["pack_write_ms"] = seconds_since(t0) * 1e3;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["minimal_bytes"] = static_cast<double>(minimal_bytes);
  // Seconds summed over the passes become milliseconds per pass: 0.05 s over 20 passes is 2.5 ms.
  // The ratio below needs no such division, as the count cancels out.
  state.counters["built_ms"] = built / n * 1e3;
  state.counters["minimal_ms"] = minimal / n * 1e3;
  state.counters["built_over_minimal"] = built / minimal;
}
BENCHMARK(BM_MapAndContextPack)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_CardCreateAtCap(benchmark::State& state) {
  // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
  // literal.
  char tmpl[] = "/tmp/zeph-bench-notebook-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const auto reports = make_reports();
  // The full card file is written before the app state is created over the same directory, so it
  // is already there when the state starts.
  zeph::persist_hypotheses(make_cards(reports), zeph::hypotheses_file_path(dir));
  auto app = zeph::AppStateCli::new_with_api_key(std::nullopt, dir);
  zeph::MnemaBridge off(zeph::MnemaConfig{"http://127.0.0.1:9", "/p", true});
  const fs::path alone = dir / "alone.json";
  double create = 0, write = 0;
  int k = 0;
  for (auto _ : state) {
    // Built anew each pass because the call below moves from it, and before the clock starts. The
    // counter makes the titles differ: 100000, 100001 and so on.
    zeph::HypothesisCreate req;
    req.title = "Fresh idea " + std::to_string(100000 + k++) + " volatility squeeze";
    req.summary = "benchmark card";
    auto t0 = Clock::now();
    auto env = zeph::create_hypothesis_card(*app, std::move(req), off);
    create += seconds_since(t0);
    if (!env.data) state.SkipWithError("creation refused");
    std::vector<zeph::Hypothesis> copy;
    {
      // The lock covers just the copy and is released before the file is written, so the write
      // works on a private snapshot. Copying falls outside both timed spans.
      std::lock_guard lock(app->hypotheses.mu);
      copy = app->hypotheses.value;
    }
    t0 = Clock::now();
    // Goes to a file of its own, so the app's card file is left untouched by the comparison.
    zeph::persist_hypotheses(copy, alone);
    write += seconds_since(t0);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["create_ms"] = create / n * 1e3;
  state.counters["file_write_ms"] = write / n * 1e3;
  // A value of 1.2 means a creation takes 20% longer than writing the card list alone.
  state.counters["create_over_write"] = create / write;
  std::error_code ec;
  // The error_code overload reports failure without throwing, so a directory that can't be removed
  // doesn't abort the run.
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_CardCreateAtCap)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
