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

constexpr std::string_view kStopped = "Research run stopped";
constexpr std::uint64_t kTested = 12;
constexpr std::size_t kMaxSurvivors = 5;

std::string text_or(const json& obj, const char* key, const char* fallback) {
  if (obj.is_object())
    if (auto it = obj.find(key); it != obj.end() && it->is_string()) return it->get<std::string>();
  return fallback;
}

double number_or(const json& obj, const char* key, double fallback) {
  if (obj.is_object())
    if (auto it = obj.find(key); it != obj.end() && it->is_number()) return it->get<double>();
  return fallback;
}

std::string error_message(const ResearchOutcome& outcome, const char* fallback) {
  return outcome.error().message.empty() ? std::string(fallback) : outcome.error().message;
}

class Pipeline {
 public:
  Pipeline(AppStateCli& state, const std::string& run_id, const ResearchAutopilotRequest& request, std::stop_token stop,
           const AutopilotSeams& seams)
      : state_(state), id_(run_id), req_(request), stop_(std::move(stop)), seams_(seams) {}

  Result run() {
    const auto clock = std::chrono::steady_clock::now();
    runtime_ms_ = [clock] {
      return static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - clock).count());
    };
    change([](ResearchRun& r) {
      r.status = "running";
      r.started_at = unix_seconds_now();
    });
    if (req_.commission < 0.0 || req_.slippage < 0.0)
      return std::unexpected(std::string("Commission and slippage must be non-negative"));
    if (auto r = dataset_phase(); !r) return r;
    if (auto r = step("hypotheses"); !r) return r;
    const std::vector<json> hypotheses = quick_hypotheses();
    progress("hypotheses", "Generated 12 bounded hypotheses", 2, 6);
    change([&](ResearchRun& r) { r.hypotheses = hypotheses; });
    autopilot_event_while_active(state_, id_, "autopilot_hypotheses_generated", "Hypotheses generated",
                                 "12 diverse, simple and reproducible hypotheses entered cheap screening.", "running",
                                 json{{"count", static_cast<std::uint64_t>(hypotheses.size())}});
    return screening_and_after(hypotheses);
  }

 private:
  // Between steps: a stop ends the run, and so does a dataset other than the one the run profiled.
  Result step(std::string_view name) {
    if (seams_.hook) seams_.hook(name);
    if (stop_.stop_requested()) return std::unexpected(std::string(kStopped));
    if (snapshot_) {
      auto now = state_.dataset();
      if (!now || now->generation != snapshot_->generation) return std::unexpected(std::string(kDatasetChangedError));
    }
    return {};
  }

  // Progress: on disk later, by the run task's writer when there is one.
  void change(const RunChange& c) {
    if (!seams_.progress_changed) {
      mutate_active_research_run(state_, id_, c);
      return;
    }
    if (change_active_research_run_in_memory(state_, id_, c)) seams_.progress_changed();
  }
  void progress(std::string_view phase, std::string_view message, std::uint64_t completed, std::uint64_t total) {
    change([p = autopilot_progress(phase, message, completed, total)](ResearchRun& r) { r.progress = p; });
  }
  // The run's end: on disk before anyone can see it.
  // False when the run had already ended (its deadline failed it), or when its end could not be saved and the run
  // failed instead: its verdict is then never announced.
  bool finish(const RunChange& c) {
    auto ended = end_active_research_run(state_, id_, c);
    if (ended) return *ended;
    autopilot_event(state_, id_, "autopilot_failed", "Research stopped", ended.error(), "failed", std::nullopt);
    return false;
  }

  Result dataset_phase() {
    if (auto r = step("dataset"); !r) return r;
    if (req_.dataset_path) {
      auto loaded = state_.dataset();
      if (!loaded || loaded->path != *req_.dataset_path) {
        LoadDataRequest load;
        load.path = *req_.dataset_path;
        load.commission = req_.commission;
        load.slippage = req_.slippage;
        auto done = do_load_dataset(state_, load);
        if (!done) return std::unexpected(done.error());
      }
    }
    std::uint64_t generation = 0;
    std::shared_ptr<const LoadedDataset> published;
    {
      // The run's costs become the loaded dataset's engine settings, as one publish of the same rows.
      auto held = state_.lock_load();
      auto current = state_.dataset();
      if (!current || !current->path)
        return std::unexpected(std::string("No dataset loaded. Upload or select a dataset before starting research."));
      if (!current->engine_config) return std::unexpected(std::string("No engine configuration"));
      dataset_path_ = *current->path;
      LoadedDataset next = *current;
      next.engine_config->commission = next.engine_config->bracket_fee_rate = next.engine_config->market_fee_rate =
          req_.commission;
      next.engine_config->slippage = req_.slippage;
      published = state_.publish_dataset(held, std::move(next), DatasetChange::SameRows);
      generation = published->generation;
    }
    progress("dataset", "Profiling dataset", 1, 6);
    if (auto r = step("indicators"); !r) return r;
    // The indicator merge runs on this thread alone; the bars' half of the profile is taken beside it, on the
    // pool, from the rows the merge adds its columns to.
    BarProfile bar_profile;
    tbb::task_group beside;
    beside.run([&bar_profile, rows = published->bars] { bar_profile = profile_bars(rows); });
    std::expected<MergedFeatures, std::string> merged = std::unexpected(std::string());
    try {
      merged = compute_and_merge_features(state_, std::nullopt);
    } catch (...) {
      beside.wait();
      throw;
    }
    beside.wait();
    if (!merged) return std::unexpected(merged.error());
    if (merged->snapshot->generation != generation) return std::unexpected(std::string(kDatasetChangedError));
    snapshot_ = merged->snapshot;
    if (auto r = step("profile"); !r) return r;
    const LoadedDataset& d = *snapshot_;
    if (d.bars.empty()) return std::unexpected(std::string("No dataset loaded"));
    if (d.features.rows() == 0) return std::unexpected(std::string("No feature matrix"));
    if (!d.engine_config) return std::unexpected(std::string("No engine configuration"));
    frictionless_ = costs_are_frictionless(d.engine_config->commission, d.engine_config->slippage);
    const std::vector<std::string> columns = dataset_columns(d.features);
    if (!d.bars.shares_rows_with(published->bars)) bar_profile = profile_bars(d.bars);
    json profile = profile_dataset_from(bar_profile, columns, dataset_path_);
    change([&](ResearchRun& r) {
      r.dataset_path = dataset_path_;
      r.dataset_profile = profile;
    });
    const std::string timeframe = text_or(profile, "timeframe", "unknown");
    autopilot_event_while_active(
        state_, id_, "autopilot_dataset_profiled", "Dataset analyzed",
        fmt::format("{} bars · {} · {} generated features", d.bars.size(), timeframe, merged->added.size()), "passed",
        std::move(profile));
    return {};
  }

  ResearchOutcome sweep(StrategySweepRequest request) {
    if (seams_.progress_due) seams_.progress_due();
    std::atomic<bool> cancel{false};
    std::stop_callback on_stop(stop_, [&cancel] { cancel.store(true, std::memory_order_relaxed); });
    if (seams_.sweep) return seams_.sweep(state_, request, &cancel, snapshot_);
    return strategy_sweep_handler_cli(state_, request, &cancel, snapshot_);
  }

  Result screening_and_after(const std::vector<json>& hypotheses) {
    std::vector<json> templates;
    templates.reserve(hypotheses.size());
    for (const json& h : hypotheses) {
      json t = h.contains("strategy_json") && h["strategy_json"].is_object() ? h["strategy_json"] : json::object();
      t["autopilot_hypothesis_id"] = h.value("id", json(nullptr));
      t["autopilot_title"] = h.value("title", json(nullptr));
      templates.push_back(std::move(t));
    }
    if (auto r = step("screening"); !r) return r;
    progress("screening", "Running cheap falsification backtests", 3, 6);
    StrategySweepRequest screen;
    screen.dataset_paths = {dataset_path_};
    screen.strategy_templates = std::move(templates);
    screen.top_n = 12;
    screen.robustness_top_n = 0;
    screen.save_reports = false;
    screen.seed = req_.seed;
    auto screened = sweep(std::move(screen));
    if (auto r = step("screened"); !r) return r;
    if (!screened) return std::unexpected(error_message(screened, "screening failed"));
    json rows = screened->contains("rows") ? std::move((*screened)["rows"]) : json();

    std::vector<json> entries;
    std::vector<json> survivors;
    std::uint64_t rejected = 0;
    if (rows.is_array()) {
      entries.reserve(rows.size());
      for (json& row : rows) {
        const json* strategy = nullptr;
        if (row.is_object())
          if (auto it = row.find("strategy_json"); it != row.end()) strategy = &*it;
        auto reason = screen_reason(row);
        std::string id = strategy ? text_or(*strategy, "autopilot_hypothesis_id", "unknown") : "unknown";
        std::string title = strategy ? text_or(*strategy, "autopilot_title", "Hypothesis") : "Hypothesis";
        if (reason)
          ++rejected;
        else
          survivors.push_back(row);
        // The row itself goes into its entry: the sweep's output is not needed past this point.
        entries.push_back(json{{"classification", reason ? "REJECTED" : "CANDIDATE"},
                               {"id", std::move(id)},
                               {"metrics", std::move(row)},
                               {"reason", reason ? *reason : std::string("Passed explicit cheap-screen gates")},
                               {"stage", "screening"},
                               {"title", std::move(title)}});
      }
    }
    constexpr double kLowest = std::numeric_limits<double>::lowest();
    std::stable_sort(survivors.begin(), survivors.end(), [](const json& a, const json& b) {
      return total_order_less(number_or(b, "sharpe", kLowest), number_or(a, "sharpe", kLowest));
    });
    if (survivors.size() > kMaxSurvivors) survivors.resize(kMaxSurvivors);
    const auto survived = static_cast<std::uint64_t>(survivors.size());
    // Without survivors the entries are not needed again, and the run takes them whole.
    const bool last_use = survivors.empty();
    change([&](ResearchRun& r) {
      if (last_use)
        r.hypotheses = std::move(entries);
      else
        r.hypotheses = entries;
      r.trace.push_back(
          json{{"phase", "screening"}, {"rejected", rejected}, {"survived", survived}, {"tested", kTested}});
    });
    autopilot_event_while_active(
        state_, id_, "autopilot_screening_complete", "Cheap screening complete",
        fmt::format("{} rejected · {} candidates earned robustness testing", rejected, survived), "passed",
        json{{"rejected", rejected}, {"survived", survived}, {"tested", kTested}});
    if (survivors.empty()) return complete_without_survivors(rejected);
    return robustness(std::move(entries), survivors, rejected);
  }

  Result complete_without_survivors(std::uint64_t rejected) {
    if (auto r = step("complete"); !r) return r;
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
      r.progress = autopilot_progress("complete", "No edge found", 6, 6);
      r.research_budget_used = budget;
    });
    if (finished)
      autopilot_event(state_, id_, "autopilot_verdict", "Autonomous research complete",
                      "NO EDGE FOUND — no candidate survived screening.", "rejected", std::move(summary));
    return {};
  }

  Result robustness(std::vector<json> entries, const std::vector<json>& survivors, std::uint64_t rejected) {
    if (auto r = step("robustness"); !r) return r;
    progress("robustness", "Running Walk-Forward and Monte Carlo on survivors", 4, 6);
    StrategySweepRequest robust;
    robust.dataset_paths = {dataset_path_};
    for (const json& s : survivors)
      robust.strategy_templates.push_back(s.is_object() && s.contains("strategy_json") ? s["strategy_json"] : json());
    robust.top_n = 5;
    robust.robustness_top_n = survivors.size();
    robust.save_reports = true;
    robust.seed = req_.seed;
    auto validated = sweep(std::move(robust));
    if (auto r = step("validated"); !r) return r;
    if (!validated) return std::unexpected(error_message(validated, "robustness validation failed"));
    const json& data = *validated;
    const json robust_rows =
        data.is_object() && data.contains("top_rows") && data["top_rows"].is_array() ? data["top_rows"] : json::array();

    std::vector<json> validations;
    std::uint64_t promoted = 0, watch = 0, overfit = 0;
    for (const json& row : robust_rows) {
      const json strategy = row.is_object() && row.contains("strategy_json") ? row["strategy_json"] : json();
      ValidationVerdict v = validation_classification(row, frictionless_);
      promoted += v.classification == "PROMOTED";
      watch += v.classification == "WATCH";
      overfit += v.classification == "OVERFIT";
      validations.push_back(json{{"classification", std::move(v.classification)},
                                 {"evidence_score", std::move(v.scores)},
                                 {"id", text_or(strategy, "autopilot_hypothesis_id", "unknown")},
                                 {"metrics", row},
                                 {"reason", std::move(v.reason)},
                                 {"stage", "robustness"},
                                 {"title", text_or(strategy, "autopilot_title", "Hypothesis")}});
    }
    for (const json& v : validations)
      for (json& e : entries)
        if (e["id"] == v["id"]) {
          e = v;
          break;
        }
    const json* best = nullptr;
    double best_total = 0.0;
    for (const json& v : validations) {
      const double total = number_or(v["evidence_score"], "total", 0.0);
      if (!best || !total_order_less(total, best_total)) {
        best = &v;
        best_total = total;
      }
    }

    if (auto r = step("verdict"); !r) return r;
    progress("verdict", "Ranking visible evidence and writing verdict", 5, 6);
    const char* code = promoted > 0 ? "PROMOTED" : watch > 0 ? "WATCH" : "NO_EDGE";
    const char* headline = promoted > 0 ? "WORTH INVESTIGATING"
                           : watch > 0  ? "WEAK EVIDENCE — WATCH ONLY"
                                        : "NO EDGE FOUND";
    const auto validated_count = static_cast<std::uint64_t>(robust_rows.size());
    json summary = {{"hypotheses_generated", kTested},
                    {"hypotheses_rejected", rejected},
                    {"candidates_validated", validated_count},
                    {"candidates_promoted", promoted},
                    {"candidates_watch", watch},
                    {"candidates_overfit", overfit},
                    {"runtime_ms", runtime_ms_()},
                    {"frictionless_costs", frictionless_}};
    const char* reason = std::string_view(code) == "NO_EDGE"
                             ? "No candidate survived the complete falsification pipeline."
                         : frictionless_ ? "Some evidence survived, but frictionless costs prohibit promotion."
                                         : "At least one candidate survived the configured evidence gates.";
    json verdict = {
        {"classification", code},
        {"headline", headline},
        {"reason", reason},
        {"best_candidate", best ? *best : json(nullptr)},
        {"disclaimer", "This is a research ranking heuristic, not evidence of a production-ready trading strategy."}};
    std::vector<std::string> report_ids;
    if (data.is_object())
      if (auto it = data.find("report_ids"); it != data.end() && it->is_array())
        for (const json& id : *it)
          if (id.is_string()) report_ids.push_back(id.get<std::string>());

    if (auto r = step("complete"); !r) return r;
    const bool finished = finish([&](ResearchRun& r) {
      r.status = "completed";
      r.completed_at = unix_seconds_now();
      r.hypotheses = entries;
      r.summary = summary;
      r.verdict = verdict;
      r.report_ids = report_ids;
      r.trace.push_back(json{{"phase", "robustness"},
                             {"validated", validated_count},
                             {"overfit", overfit},
                             {"watch", watch},
                             {"promoted", promoted}});
      r.progress = autopilot_progress("complete", headline, 6, 6);
      r.research_budget_used = json{{"screening_backtests", kTested},
                                    {"validation_candidates", validated_count},
                                    {"monte_carlo_iterations_per_candidate", 500},
                                    {"runtime_ms", runtime_ms_()}};
    });
    if (finished)
      autopilot_event(state_, id_, "autopilot_verdict", "Autonomous research complete", headline,
                      promoted > 0 ? "promoted" : "rejected", std::move(summary));
    return {};
  }

  AppStateCli& state_;
  const std::string& id_;
  const ResearchAutopilotRequest& req_;
  std::stop_token stop_;
  const AutopilotSeams& seams_;
  std::function<std::uint64_t()> runtime_ms_;
  std::string dataset_path_;
  std::shared_ptr<const LoadedDataset> snapshot_;
  bool frictionless_ = false;
};

}  // namespace

std::expected<void, std::string> run_autopilot(AppStateCli& state, const std::string& run_id,
                                               const ResearchAutopilotRequest& request, std::stop_token stop,
                                               const AutopilotSeams& seams) {
  return Pipeline(state, run_id, request, std::move(stop), seams).run();
}

}  // namespace zeph
