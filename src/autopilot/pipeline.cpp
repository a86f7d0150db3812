// The pipeline keeps the snapshot its indicator merge published and hands it to both sweeps, so every backtest of
// a run sees the rows it profiled; a different dataset loaded meanwhile fails the run instead of being researched
// under the run's name.
#include "autopilot/pipeline.h"

#include <fmt/format.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "autopilot/evidence.h"
#include "autopilot/hypotheses.h"
#include "autopilot/profile.h"
#include "autopilot/run_store.h"
#include "base/ids.h"
#include "base/numeric.h"
#include "data/feature_stats.h"
#include "data_api/data_api.h"
#include "research/sweep.h"
#include "server/state.h"

namespace zeph {
namespace {

using json = nlohmann::json;
using Result = std::expected<void, std::string>;

// Takes one research run from a loaded dataset to a recorded verdict: it applies the run's costs,
// adds indicator columns, screens the fixed hypotheses and stress-tests the few that pass.
// Pipeline holds the state its phases share, while the free functions before it turn sweep rows
// into entries, counts and verdict text. A hypothesis is followed through both sweeps by an id
// placed inside its strategy document. Phases call step() around costly work, so a stop or a
// changed dataset travels back through run() as an error. Interim updates go through change(), the
// ending through finish(), and the verdict is announced only when finish() returns true.
constexpr std::string_view kStopped = "Research run stopped";
// Must equal the number of records quick_hypotheses returns: the summary, trace and budget report
// this constant, not a count of the rows.
constexpr std::uint64_t kTested = 12;     // the fixed hypotheses a run generates, every one screened
constexpr std::size_t kMaxSurvivors = 5;  // bounds the costly walk-forward and Monte Carlo runs of one quick run
// The phases report 1 to 5 of 6, and only a completed run reports 6. A run without survivors goes
// from 3 straight to 6.
constexpr std::uint64_t kPhases = 6;      // dataset, hypotheses, screening, robustness, verdict, complete

// Gives the fallback when obj is not an object, the key is missing or the value is not a string. A
// null id written by screening_templates therefore reads back as "unknown" instead of throwing.
std::string text_or(const json& obj, const char* key, const char* fallback) {
  if (obj.is_object())
    if (auto it = obj.find(key); it != obj.end() && it->is_string()) return it->get<std::string>();
  return fallback;
}

// Keeps a failure without text from ending the run with an empty explanation.
std::string error_message(const ResearchFailure& failure, const char* fallback) {
  return failure.message.empty() ? std::string(fallback) : failure.message;
}

// The hypotheses as sweep templates, each carrying its id and title back out in its rows.
std::vector<json> screening_templates(const std::vector<json>& hypotheses) {
  std::vector<json> templates;
  templates.reserve(hypotheses.size());
  for (const json& h : hypotheses) {
    // The key is checked first because operator[] on a const object must not be used with a
    // missing key. Anything but an object is replaced by an empty one, since the tags below can
    // only be added to an object.
    json t = h.contains("strategy_json") && h["strategy_json"].is_object() ? h["strategy_json"] : json::object();
    // The tags sit inside the strategy document because rows carry that document back. Rows arrive
    // in rank order, so their position does not tell which hypothesis they belong to.
    t["autopilot_hypothesis_id"] = h.value("id", json(nullptr));
    t["autopilot_title"] = h.value("title", json(nullptr));
    templates.push_back(std::move(t));
  }
  return templates;
}

// A passing row appears twice, as a CANDIDATE entry for the record and as a full row for the
// second sweep. Passing rows beyond the limit keep their CANDIDATE entry but leave survivors.
struct Screening {
  std::vector<json> entries;        // one per row, in the sweep's rank order
  std::vector<SweepRow> survivors;  // best Sharpe first, at most kMaxSurvivors
  // Counts gate failures only, not rows that passed and were then cut by the limit.
  std::uint64_t rejected = 0;
};

// Every screened row judged by the cheap gates; each becomes its hypothesis's entry, the passing ones survivors.
Screening screen_rows(std::vector<SweepRow> rows) {
  Screening out;
  out.entries.reserve(rows.size());
  for (SweepRow& row : rows) {
    // The verdict, id and title are taken before the row is moved into its metrics further down,
    // and a survivor is stored as a copy for the same reason.
    auto reason = screen_reason(row);
    std::string id = text_or(row.strategy_json, "autopilot_hypothesis_id", "unknown");
    std::string title = text_or(row.strategy_json, "autopilot_title", "Hypothesis");
    if (reason)
      ++out.rejected;
    else
      out.survivors.push_back(row);
    // This entry takes the place of the PENDING record in the run. It holds the measured row and
    // the reason for the decision, not the family or reasoning text.
    out.entries.push_back(json{{"classification", reason ? "REJECTED" : "CANDIDATE"},
                               {"id", std::move(id)},
                               {"metrics", sweep_row_json(std::move(row))},
                               {"reason", reason ? *reason : std::string("Passed explicit cheap-screen gates")},
                               {"stage", "screening"},
                               {"title", std::move(title)}});
  }
  // Stable, so rows with equal Sharpe keep the sweep's rank order and the cut below picks the same
  // ones each time.
  std::stable_sort(out.survivors.begin(), out.survivors.end(), [](const SweepRow& a, const SweepRow& b) {
    // A row without a Sharpe ratio counts as the lowest finite double, which puts it behind the
    // rows with a finite one.
    constexpr double kLowest = std::numeric_limits<double>::lowest();
    // The operands are swapped to sort downwards: 0.8, none and 1.2 become 1.2, 0.8 and none. A
    // plain < on doubles would break the ordering that std::stable_sort requires as soon as a NaN
    // appeared.
    return total_order_less(b.metrics.sharpe.value_or(kLowest), a.metrics.sharpe.value_or(kLowest));
  });
  // Has to follow the sort, or the cut would keep the first five rows instead of the best five.
  if (out.survivors.size() > kMaxSurvivors) out.survivors.resize(kMaxSurvivors);
  return out;
}

// The survivors again, this time archived and each stress-tested.
StrategySweepRequest robustness_request(const std::vector<SweepRow>& survivors, const std::string& dataset_path,
                                        std::uint64_t seed) {
  StrategySweepRequest robust;
  robust.dataset_paths = {dataset_path};
  // The documents still hold the autopilot id and title, which is how a validated row finds its
  // screening entry again.
  for (const SweepRow& s : survivors) robust.strategy_templates.push_back(s.strategy_json);
  // Classification reads the sweep's top list, so this must not be smaller than the number of
  // survivors. Both are bound by the same constant.
  robust.top_n = kMaxSurvivors;
  robust.robustness_top_n = survivors.size();
  // Archiving yields the report ids that the finished run lists.
  robust.save_reports = true;
  robust.seed = seed;
  return robust;
}

// The three counters exclude one another, and a row adds to at most one of them.
struct Validation {
  std::vector<json> entries;  // one per validated candidate
  std::uint64_t promoted = 0, watch = 0, overfit = 0;
};

// Each stress-tested row classified by its evidence, as the entry that takes its screening entry's place.
Validation classify_candidates(const std::vector<SweepRow>& rows, bool frictionless) {
  Validation out;
  for (const SweepRow& row : rows) {
    ValidationVerdict v = validation_classification(row, frictionless);
    // Each comparison adds 0 or 1. The counting has to come before the classification string is
    // moved into the entry.
    out.promoted += v.classification == "PROMOTED";
    out.watch += v.classification == "WATCH";
    out.overfit += v.classification == "OVERFIT";
    out.entries.push_back(json{{"classification", std::move(v.classification)},
                               {"evidence_score", std::move(v.scores)},
                               {"id", text_or(row.strategy_json, "autopilot_hypothesis_id", "unknown")},
                               {"metrics", sweep_row_json(row)},
                               {"reason", std::move(v.reason)},
                               {"stage", "robustness"},
                               {"title", text_or(row.strategy_json, "autopilot_title", "Hypothesis")}});
  }
  return out;
}

// Swaps each validated entry in at the place of the first screening entry with the same id, so the
// list keeps its order and length. Both sides use the same "unknown" fallback for a missing id.
// With at most 5 validations against 12 entries the nested search stays trivial.
void replace_screening_entries(std::vector<json>& entries, const std::vector<json>& validations) {
  for (const json& v : validations)
    for (json& e : entries)
      if (e["id"] == v["id"]) {
        // Copied, not moved, because best_candidate later returns a pointer into the validations.
        e = v;
        break;
      }
}

// The validated entry with the highest evidence total (the later one on a tie), or none.
const json* best_candidate(const std::vector<json>& validations) {
  // Points into the caller's vector, which must stay alive and unchanged while the result is used.
  // The class plays no part in the choice, so even an OVERFIT entry can be the best.
  const json* best = nullptr;
  double best_total = 0.0;
  for (const json& v : validations) {
    const json& scores = v["evidence_score"];
    // A missing or non-numeric total counts as 0, so such an entry can still win when nothing
    // scores higher.
    const double total = scores.contains("total") && scores["total"].is_number() ? scores["total"].get<double>() : 0.0;
    // The first entry is taken whatever its total, even a negative one. After that "not less" lets
    // a tie move on: totals of 61, 74 and 74 select the third.
    if (!best || !total_order_less(total, best_total)) {
      best = &v;
      best_total = total;
    }
  }
  return best;
}

// All three point to string literals, so the struct can be copied freely and outlives the
// Validation it was derived from.
struct VerdictWords {
  const char* code;
  const char* headline;
  const char* reason;
};

// The run's verdict is its best class: promoted, else watch, else no edge.
VerdictWords verdict_words(const Validation& v, bool frictionless) {
  // One promoted candidate outweighs any number of others: 1 promoted and 3 watch give PROMOTED, 0
  // and 3 give WATCH, 0 and 0 give NO_EDGE.
  const char* code = v.promoted > 0 ? "PROMOTED" : v.watch > 0 ? "WATCH" : "NO_EDGE";
  const char* headline = v.promoted > 0 ? "WORTH INVESTIGATING"
                         : v.watch > 0  ? "WEAK EVIDENCE — WATCH ONLY"
                                        : "NO EDGE FOUND";
  // Compared as a string_view because == on two const char pointers compares addresses. NO_EDGE is
  // tested first, so the frictionless wording appears only when something survived.
  const char* reason = std::string_view(code) == "NO_EDGE"
                           ? "No candidate survived the complete falsification pipeline."
                       : frictionless ? "Some evidence survived, but frictionless costs prohibit promotion."
                                      : "At least one candidate survived the configured evidence gates.";
  return {code, headline, reason};
}

// The rejected count covers the cheap screen alone; candidates that failed validation are listed
// under overfit and are not added to it.
json validated_summary(std::uint64_t rejected, std::uint64_t validated_count, const Validation& v,
                       std::uint64_t runtime_ms, bool frictionless) {
  return {{"hypotheses_generated", kTested},
          {"hypotheses_rejected", rejected},
          {"candidates_validated", validated_count},
          {"candidates_promoted", v.promoted},
          {"candidates_watch", v.watch},
          {"candidates_overfit", v.overfit},
          {"runtime_ms", runtime_ms},
          {"frictionless_costs", frictionless}};
}

// The best candidate is copied into the verdict, or written as null when nothing was validated, so
// the result no longer depends on the validation list.
json verdict_json(const VerdictWords& words, const json* best) {
  return {{"classification", words.code},
          {"headline", words.headline},
          {"reason", words.reason},
          {"best_candidate", best ? *best : json(nullptr)},
          {"disclaimer", "This is a research ranking heuristic, not evidence of a production-ready trading strategy."}};
}

class Pipeline {
 public:
  // The id, request, state and seams are kept as references, so the object must not outlive the
  // arguments it was built from.
  Pipeline(AppStateCli& state, const std::string& run_id, const ResearchAutopilotRequest& request, std::stop_token stop,
           const AutopilotSeams& seams)
      : state_(state), id_(run_id), req_(request), stop_(std::move(stop)), seams_(seams) {}

  Result run() {
    // A steady clock, so a change of the system time during the run cannot distort the runtime.
    const auto clock = std::chrono::steady_clock::now();
    // Measures anew on every call and drops fractions of a millisecond, so the runtimes in the
    // summary and in the budget may differ slightly. The start time is captured by value because
    // the function is stored in a member.
    runtime_ms_ = [clock] {
      return static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - clock).count());
    };
    change([](ResearchRun& r) {
      r.status = "running";
      r.started_at = unix_seconds_now();
    });
    // An early return passes the error on as it is; the run's status is not set to failed here.
    if (auto r = dataset_phase(); !r) return r;
    if (auto r = step("hypotheses"); !r) return r;
    const std::vector<json> hypotheses = quick_hypotheses();
    progress("hypotheses", "Generated 12 bounded hypotheses", 2, kPhases);
    // Stored before the event goes out, so a listener that reacts to the event can already find
    // the records in the run.
    change([&](ResearchRun& r) { r.hypotheses = hypotheses; });
    autopilot_event_while_active(state_, id_, "autopilot_hypotheses_generated", "Hypotheses generated",
                                 "12 diverse, simple and reproducible hypotheses entered cheap screening.", "running",
                                 json{{"count", static_cast<std::uint64_t>(hypotheses.size())}});
    return screening_and_after(hypotheses);
  }

 private:
  // Between steps: a stop ends the run, and so does a dataset other than the one the run profiled.
  Result step(std::string_view name) {
    // The hook runs before the checks, so a stop or a dataset change it causes takes effect at
    // this same step.
    if (seams_.hook) seams_.hook(name);
    // Tested before the dataset, so a stopped run reports the stop even if the data changed as
    // well.
    if (stop_.stop_requested()) return std::unexpected(std::string(kStopped));
    // Empty until the indicator merge is done. Before that the run may itself load another
    // dataset, so there is nothing yet to compare with.
    if (snapshot_) {
      auto now = state_.dataset();
      // Compares generations, not pointers: adding columns publishes a new object for the same
      // rows and must not count as a change. An unloaded dataset does count.
      if (!now || now->generation != snapshot_->generation) return std::unexpected(std::string(kDatasetChangedError));
    }
    return {};
  }

  // Progress: on disk later, by the run task's writer when there is one.
  void change(const RunChange& c) {
    // Without a writer to notify, the change is made and saved before the pipeline goes on.
    if (!seams_.progress_changed) {
      mutate_active_research_run(state_, id_, c);
      return;
    }
    // The writer is signalled only when the change was applied, so an ended run causes no further
    // writes from here.
    if (change_active_research_run_in_memory(state_, id_, c)) seams_.progress_changed();
  }
  void progress(std::string_view phase, std::string_view message, std::uint64_t completed, std::uint64_t total) {
    change([p = autopilot_progress(phase, message, completed, total)](ResearchRun& r) { r.progress = p; });
  }
  // The run's end: on disk before anyone can see it.
  // False when the run had already ended (its deadline failed it), or when its end could not be saved and the run
  // failed instead: its verdict is then never announced.
  bool finish(const RunChange& c) {
    // Three outcomes: true when this call ended the run, false when it had already ended, and an
    // error when the end could not be saved.
    auto ended = end_active_research_run(state_, id_, c);
    if (ended) return *ended;
    // Uses the plain event call, as the verdict events do, because the run is no longer active and
    // the while-active variant is meant for running ones.
    autopilot_event(state_, id_, "autopilot_failed", "Research stopped", ended.error(), "failed", std::nullopt);
    return false;
  }

  // The request's costs and every other setting it gives.
  EngineOverrides run_costs() const { return JsonRecord<ResearchAutopilotRequest>::overrides(req_); }

  // Sets dataset_path_, snapshot_ and frictionless_, which the later phases depend on, so it has
  // to succeed before any of them runs. Without a requested path it works on whatever dataset is
  // loaded.
  Result dataset_phase() {
    if (auto r = step("dataset"); !r) return r;
    if (req_.dataset_path) {
      auto loaded = state_.dataset();
      // A dataset already loaded from the requested path is used as it is, without reading the
      // file again.
      if (!loaded || loaded->path != *req_.dataset_path) {
        LoadDataRequest load;
        load.path = *req_.dataset_path;
        load.settings = run_costs();
        auto done = do_load_dataset(state_, load);
        if (!done) return std::unexpected(done.error());
      }
    }
    // Declared outside the block because the load lock is released before the merge; this number
    // later shows whether another dataset came in between.
    std::uint64_t generation = 0;
    std::shared_ptr<const LoadedDataset> published;
    {
      // The run's costs become the loaded dataset's engine settings, as one publish of the same rows.
      auto held = state_.lock_load();
      if (!held) return std::unexpected(std::move(held.error()));
      // Read again under the lock, so the dataset that is copied is also the one the publish below
      // replaces.
      auto current = state_.dataset();
      // A dataset without a path is refused because both sweeps name their data by path.
      if (!current || !current->path)
        return std::unexpected(std::string("No dataset loaded. Upload or select a dataset before starting research."));
      if (!current->engine_config) return std::unexpected(std::string("No engine configuration"));
      dataset_path_ = *current->path;
      // Published datasets are shared as const, so the new costs go into a copy that is then
      // published in turn.
      LoadedDataset next = *current;
      *next.engine_config = resolve_engine_config(*next.engine_config, run_costs());
      published = state_.publish_dataset(*held, std::move(next), DatasetChange::SameRows);
      generation = published->generation;
    }
    // Taken from the published configuration rather than the request, so the record shows what the
    // backtests will really use, including settings the request left out.
    change([costs = research_run_costs(recorded_settings(*published->engine_config))](ResearchRun& r) {
      r.costs = costs;
    });
    progress("dataset", "Profiling dataset", 1, kPhases);
    if (auto r = step("indicators"); !r) return r;
    // The indicator merge runs on this thread alone; the bars' half of the profile is taken beside it, on the
    // pool, from the rows the merge adds its columns to.
    BarProfile bar_profile;
    // The task writes into bar_profile, a local of this function, so every way out of here has to
    // wait for it first.
    tbb::task_group beside;
    beside.run([&bar_profile, rows = published->bars] { bar_profile = profile_bars(rows); });
    // Declared outside the try so that it can be read after the wait. The empty error is only a
    // placeholder until the merge returns.
    std::expected<MergedFeatures, std::string> merged = std::unexpected(std::string());
    try {
      merged = compute_and_merge_features(state_, std::nullopt);
    } catch (...) {
      // Without this wait an exception would unwind the frame while the task may still be writing
      // to it, and a task_group must not be destroyed before it has been waited for.
      beside.wait();
      throw;
    }
    beside.wait();
    if (!merged) return std::unexpected(merged.error());
    // The merge works on the dataset loaded at that moment, which may have replaced the one
    // published above. step() cannot notice this yet because snapshot_ is still empty.
    if (merged->snapshot->generation != generation) return std::unexpected(std::string(kDatasetChangedError));
    // From here on step() also compares generations, and both sweeps receive this same snapshot.
    snapshot_ = merged->snapshot;
    if (auto r = step("profile"); !r) return r;
    const LoadedDataset& d = *snapshot_;
    if (d.bars.empty()) return std::unexpected(std::string("No dataset loaded"));
    if (d.features.rows() == 0) return std::unexpected(std::string("No feature matrix"));
    if (!d.engine_config) return std::unexpected(std::string("No engine configuration"));
    // Read from the merged dataset's settings, so costs that came with the dataset count as well
    // as those in the request.
    frictionless_ = !charges_costs(*d.engine_config);
    const std::vector<std::string> columns = dataset_columns(d.features);
    // The parallel profile describes the rows published before the merge. If the merged snapshot
    // does not share them, the profile is taken again so that it matches the rows the sweeps will
    // test.
    if (!d.bars.shares_rows_with(published->bars)) bar_profile = profile_bars(d.bars);
    json profile = profile_dataset_from(bar_profile, columns, dataset_path_);
    change([&](ResearchRun& r) {
      r.dataset_path = dataset_path_;
      r.dataset_profile = profile;
    });
    // Read out before the profile is moved into the event below.
    const std::string timeframe = text_or(profile, "timeframe", "unknown");
    autopilot_event_while_active(
        state_, id_, "autopilot_dataset_profiled", "Dataset analyzed",
        fmt::format("{} bars · {} · {} generated features", d.bars.size(), timeframe, merged->added.size()), "passed",
        std::move(profile));
    return {};
  }

  std::expected<SweepResult, ResearchFailure> sweep(StrategySweepRequest request) {
    if (seams_.progress_due) seams_.progress_due();
    // Declared before the callback so that it is destroyed after it. The callback's destructor
    // waits for a call running on another thread, so the flag is never written once it is gone.
    std::atomic<bool> cancel{false};
    // If a stop was requested already, the callback runs at once and the sweep starts cancelled.
    // Relaxed order is enough because the flag publishes no other data.
    std::stop_callback on_stop(stop_, [&cancel] { cancel.store(true, std::memory_order_relaxed); });
    if (seams_.sweep) return seams_.sweep(state_, request, &cancel, snapshot_);
    return run_strategy_sweep(state_, request, &cancel, snapshot_);
  }

  Result screening_and_after(const std::vector<json>& hypotheses) {
    std::vector<json> templates = screening_templates(hypotheses);
    if (auto r = step("screening"); !r) return r;
    progress("screening", "Running cheap falsification backtests", 3, kPhases);
    StrategySweepRequest screen;
    screen.dataset_paths = {dataset_path_};
    screen.strategy_templates = std::move(templates);
    screen.top_n = kTested;
    // No walk-forward or Monte Carlo work here; that is kept for the few rows that pass the gates.
    screen.robustness_top_n = 0;
    screen.save_reports = false;
    screen.seed = req_.seed;
    auto screened = sweep(std::move(screen));
    // Checked before the sweep's own error, because a stop cancels the sweep and would otherwise
    // be reported as a screening failure.
    if (auto r = step("screened"); !r) return r;
    if (!screened) return std::unexpected(error_message(screened.error(), "screening failed"));
    // The rows go into their entries: the sweep's output is not needed past this point.
    Screening s = screen_rows(std::move(screened->rows));
    const std::uint64_t rejected = s.rejected;
    // Counted after the cut to five, so the two counts need not add up to the number tested: of 12
    // rows with 4 rejected and 8 passing, the trace shows 4, 5 and 12.
    const auto survived = static_cast<std::uint64_t>(s.survivors.size());
    // Without survivors the entries are not needed again, and the run takes them whole.
    const bool last_use = s.survivors.empty();
    change([&](ResearchRun& r) {
      if (last_use)
        r.hypotheses = std::move(s.entries);
      else
        r.hypotheses = s.entries;
      r.trace.push_back(
          json{{"phase", "screening"}, {"rejected", rejected}, {"survived", survived}, {"tested", kTested}});
    });
    autopilot_event_while_active(
        state_, id_, "autopilot_screening_complete", "Cheap screening complete",
        fmt::format("{} rejected · {} candidates earned robustness testing", rejected, survived), "passed",
        json{{"rejected", rejected}, {"survived", survived}, {"tested", kTested}});
    // The entries may have been moved into the run by now, so this path gets only the count.
    if (s.survivors.empty()) return complete_without_survivors(rejected);
    return robustness(std::move(s.entries), s.survivors, rejected);
  }

  Result complete_without_survivors(std::uint64_t rejected) {
    if (auto r = step("complete"); !r) return r;
    // Has no watch, overfit or frictionless_costs keys, and the verdict below has no
    // best_candidate, so readers of a finished run must accept their absence.
    json summary = {{"hypotheses_generated", kTested},
                    {"hypotheses_rejected", rejected},
                    {"candidates_validated", 0},
                    {"candidates_promoted", 0},
                    {"runtime_ms", runtime_ms_()}};
    json verdict = {{"classification", "NO_EDGE"},
                    {"headline", "NO EDGE FOUND"},
                    {"reason",
                     "No hypothesis passed the explicit cheap-screen gates. The tested hypothesis space did not "
                     "produce sufficiently robust evidence."},
                    {"disclaimer", "This is a valid research result, not a system failure."}};
    json budget = {{"screening_backtests", kTested}, {"validation_candidates", 0}, {"runtime_ms", runtime_ms_()}};
    const bool finished = finish([&](ResearchRun& r) {
      r.status = "completed";
      r.completed_at = unix_seconds_now();
      r.summary = summary;
      r.verdict = verdict;
      r.progress = autopilot_progress("complete", "No edge found", kPhases, kPhases);
      r.research_budget_used = budget;
    });
    if (finished)
      autopilot_event(state_, id_, "autopilot_verdict", "Autonomous research complete",
                      "NO EDGE FOUND — no candidate survived screening.", "rejected", std::move(summary));
    // Also returned when finish() gave false: the run has ended by then, and finish() has dealt
    // with it.
    return {};
  }

  Result robustness(std::vector<json> entries, const std::vector<SweepRow>& survivors, std::uint64_t rejected) {
    if (auto r = step("robustness"); !r) return r;
    progress("robustness", "Running Walk-Forward and Monte Carlo on survivors", 4, kPhases);
    auto validated = sweep(robustness_request(survivors, dataset_path_, req_.seed));
    if (auto r = step("validated"); !r) return r;
    if (!validated) return std::unexpected(error_message(validated.error(), "robustness validation failed"));
    // Reads the top list, where screening reads all rows.
    const Validation v = classify_candidates(validated->top, frictionless_);
    replace_screening_entries(entries, v.entries);
    // Points into v.entries, so v has to stay alive and unchanged until verdict_json has copied
    // the entry.
    const json* best = best_candidate(v.entries);

    if (auto r = step("verdict"); !r) return r;
    progress("verdict", "Ranking visible evidence and writing verdict", 5, kPhases);
    const VerdictWords words = verdict_words(v, frictionless_);
    const auto validated_count = static_cast<std::uint64_t>(validated->top.size());
    json summary = validated_summary(rejected, validated_count, v, runtime_ms_(), frictionless_);
    json verdict = verdict_json(words, best);
    std::vector<std::string> report_ids;
    for (const json& id : validated->archive.saved)
      if (id.is_string()) report_ids.push_back(id.get<std::string>());

    // The last check: a stop requested after this point no longer keeps the pipeline from
    // completing the run.
    if (auto r = step("complete"); !r) return r;
    const bool finished = finish([&](ResearchRun& r) {
      r.status = "completed";
      r.completed_at = unix_seconds_now();
      // The full list again, with stress-tested entries in place of their screening ones and the
      // others as screening left them.
      r.hypotheses = entries;
      r.summary = summary;
      r.verdict = verdict;
      r.report_ids = report_ids;
      // Appended, so the screening record stays in the trace ahead of this one.
      r.trace.push_back(json{{"phase", "robustness"},
                             {"validated", validated_count},
                             {"overfit", v.overfit},
                             {"watch", v.watch},
                             {"promoted", v.promoted}});
      r.progress = autopilot_progress("complete", words.headline, kPhases, kPhases);
      r.research_budget_used = json{{"screening_backtests", kTested},
                                    {"validation_candidates", validated_count},
                                    {"monte_carlo_iterations_per_candidate", kSweepMonteCarloIterations},
                                    {"runtime_ms", runtime_ms_()}};
    });
    // The event knows two outcomes here: a run that ends in WATCH is announced as rejected, and
    // only the headline sets it apart from one with no edge.
    if (finished)
      autopilot_event(state_, id_, "autopilot_verdict", "Autonomous research complete", words.headline,
                      v.promoted > 0 ? "promoted" : "rejected", std::move(summary));
    return {};
  }

  AppStateCli& state_;
  const std::string& id_;
  const ResearchAutopilotRequest& req_;
  std::stop_token stop_;
  const AutopilotSeams& seams_;
  // Empty until run() sets it; calling it earlier would throw std::bad_function_call.
  std::function<std::uint64_t()> runtime_ms_;
  std::string dataset_path_;
  // Holding this pointer keeps the profiled rows alive even when another dataset is loaded during
  // a sweep.
  std::shared_ptr<const LoadedDataset> snapshot_;
  bool frictionless_ = false;
};

}  // namespace

nlohmann::json research_run_costs(const EngineOverrides& o) {
  nlohmann::json costs = recorded_settings_json(o);
  // Tells a reader how to take the fees: a commission of 0.0005 on a fill worth 10,000 is 5.
  costs["units"] = "fraction_per_fill";
  return costs;
}

std::expected<void, std::string> run_autopilot(AppStateCli& state, const std::string& run_id,
                                               const ResearchAutopilotRequest& request, std::stop_token stop,
                                               const AutopilotSeams& seams) {
  // The temporary lives until run() has returned, so the references it holds stay valid
  // throughout.
  return Pipeline(state, run_id, request, std::move(stop), seams).run();
}

}  // namespace zeph
