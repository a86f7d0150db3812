// Starts and uploads both hold the sandbox lock from the active-run check through the new run's insert, so two
// requests can never both pass the check, and an upload replaces the dataset as one published snapshot.
#include "autopilot/routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "autopilot/profile.h"
#include "autopilot/run_store.h"
#include "base/ids.h"
#include "base/test_gate.h"
#include "base/thread_start.h"
#include "data/feature_stats.h"
#include "data/provenance.h"
#include "data/upload_csv.h"
#include "engine/config.h"
#include "reports/store_file.h"
#include "server/envelope.h"
#include "server/exception_answer.h"
#include "server/extract.h"
#include "server/state.h"

namespace zeph {
namespace {

using json = nlohmann::json;

std::atomic<std::uint64_t> RESEARCH_RUN_SEQ{0};

constexpr std::size_t kMaxStoredRuns = 100;
constexpr std::uint64_t kUploadMaxBars = 10000;
constexpr std::size_t kUploadMinBars = 500;
constexpr std::string_view kBudgetExceeded = "Quick research exceeded its 300-second runtime budget";
constexpr auto kProgressWriteDelay = std::chrono::milliseconds(20);
// A run's progress goes to disk only once the run has lasted this long: a quick run's progress writes would all be
// superseded by its end's write within moments, and each costs a core's worth of serialising and syncing while the
// sweep wants every core. A crash in that window leaves the start's "queued" record, repaired like a "running" one.
constexpr auto kFirstProgressWrite = std::chrono::milliseconds(100);
constexpr std::string_view kUploadSizeError = "CSV must be between 1 byte and 2500000 bytes";

struct OnlineResearchUploadQuery {
  std::string filename = "market-data.csv";
};

// A run of this process still queued or running; another server's live run on the same folder keeps only that
// server busy.
bool any_active(const std::vector<ResearchRun>& runs, const std::filesystem::path& file) {
  return std::any_of(runs.begin(), runs.end(), [&](const ResearchRun& r) {
    return (r.status == "queued" || r.status == "running") && in_progress_here(file, r.id);
  });
}

ResearchRun initial_run(std::string id, const ResearchAutopilotRequest& request) {
  ResearchRun r;
  r.id = std::move(id);
  r.created_at = r.updated_at = unix_seconds_now();
  r.status = "queued";
  r.goal = request.goal;
  r.budget = "quick";
  r.seed = request.seed;
  r.mervo_version = "0.2.17";
  r.costs = research_run_costs(JsonRecord<ResearchAutopilotRequest>::overrides(request));
  r.dataset_path = request.dataset_path;
  r.limits = json{{"max_hypotheses", 12},      {"max_validation_candidates", 5}, {"max_parameter_searches", 0},
                  {"max_agent_iterations", 0}, {"max_runtime_seconds", 300},     {"monte_carlo_iterations", 500}};
  r.thresholds =
      json{{"screen", {{"min_trades", 30}, {"min_return_pct", 0.0}, {"min_sharpe", 0.25}, {"max_drawdown_pct", 40.0}}},
           {"promote",
            {{"min_wfe", 0.5},
             {"min_oos_positive_pct", 60.0},
             {"min_mc_p5_return_pct", 0.0},
             {"max_risk_of_ruin_pct", 5.0},
             {"min_trades", 50},
             {"nonzero_costs_required", true}}}};
  r.progress = autopilot_progress("queued", "Research queued", 0, 6);
  return r;
}

void record_failure(AppStateCli& state, const std::string& run_id, const std::string& message) {
  const auto recorded =
      end_active_research_run(state, run_id, [&](ResearchRun& r) { mark_research_run_failed(r, message); });
  // A run that completed just as its deadline passed keeps its verdict, and no one is told it failed.
  if (recorded && !*recorded) return;
  autopilot_event(state, run_id, "autopilot_failed", "Research stopped", recorded ? message : recorded.error(),
                  "failed", std::nullopt);
}

// The request body, with `dataset_id` read as `dataset_path` (both at once is a duplicate field).
std::expected<ResearchAutopilotRequest, Refusal> read_start_request(const HttpRequest& req) {
  if (auto r = json_body_precheck(req)) return std::unexpected(std::move(*r));
  auto parsed = parse_json(req.body);
  if (!parsed) return std::unexpected(json_error_refusal(parsed.error(), body_places(req)));
  if (parsed->kind == JsonValue::Kind::Object)
    for (auto& m : parsed->members)
      if (m.key == "dataset_id") m.key = "dataset_path";
  return read_request_value<ResearchAutopilotRequest>(*parsed, body_places(req), &req.unread_keys);
}

}  // namespace

template <>
struct JsonRecord<OnlineResearchUploadQuery> {
  static constexpr std::string_view name = "OnlineResearchUploadQuery";
  static constexpr auto fields =
      std::make_tuple(json_field("filename", &OnlineResearchUploadQuery::filename, JsonDefault));
};

namespace {

// One thread watches every running task: the deadline of each, and its progress writes. A thread of its own per
// run would cost each run its start and its join, on the run's own path; this one is started once and never ends.
class RunWatcher {
 public:
  using Clock = std::chrono::steady_clock;

  // Watches the run until release(); the error when the watcher's thread cannot start.
  std::expected<std::uint64_t, std::string> watch(std::shared_ptr<AppStateCli> state, std::string run_id,
                                                  std::stop_source stop, Clock::time_point deadline,
                                                  Clock::time_point first_write) {
    std::lock_guard lock(mu_);
    if (!started_) {
      try {
        start_detached_thread("research-watch", [this] { loop(); });
      } catch (const std::exception& e) {  // no thread, or no memory for its state
        return std::unexpected(exception_text(e));
      }
      started_ = true;
    }
    const std::uint64_t key = next_key_++;
    Watched& w = runs_[key];
    w.state = std::move(state);
    w.run_id = std::move(run_id);
    w.stop = std::move(stop);
    w.deadline = deadline;
    w.first_write = first_write;
    wake_by(deadline);
    return key;
  }

  // The run's progress changed in memory: written after a moment's grace, and never before its first write is due
  // (a run that ends right after a change writes once, and never waits for a write of a state its end already
  // supersedes).
  void changed(std::uint64_t key) {
    std::lock_guard lock(mu_);
    auto it = runs_.find(key);
    // Once it knows, the watcher waits on its own; waking it again only costs the sweep.
    if (it == runs_.end() || it->second.unwritten) return;
    Watched& w = it->second;
    w.unwritten = true;
    w.write_at = std::min(w.deadline, std::max(Clock::now() + kProgressWriteDelay, w.first_write));
    wake_by(w.write_at);
  }

  // A sweep is starting: what is unwritten goes to disk now, while the sweep runs.
  void due(std::uint64_t key) {
    std::lock_guard lock(mu_);
    auto it = runs_.find(key);
    if (it == runs_.end()) return;
    Watched& w = it->second;
    // Before the first write is due the watcher's own timer covers it.
    if (!w.unwritten || Clock::now() < w.first_write || w.write_at <= Clock::now()) return;
    w.write_at = Clock::now();
    wake_by(w.write_at);
  }

  // Ends the watch once a write or a deadline failure of the run in progress is through; nothing of the run is
  // written after this. Progress left unwritten is in the file that the run's last change wrote.
  void release(std::uint64_t key) {
    std::unique_lock lock(mu_);
    auto it = runs_.find(key);
    if (it == runs_.end()) return;
    idle_.wait(lock, [&] { return !it->second.busy; });
    runs_.erase(it);
  }

 private:
  struct Watched {
    std::shared_ptr<AppStateCli> state;
    std::string run_id;
    std::stop_source stop;
    Clock::time_point deadline, first_write;
    Clock::time_point write_at = Clock::time_point::max();
    bool unwritten = false;  // the list holds progress that is not on disk yet
    bool expired = false;    // failed by its deadline: nothing more to do for it
    bool busy = false;       // the watcher is writing it or failing it, without the lock
  };

  // Under the lock: the watcher's next wake-up comes no later than `when`.
  void wake_by(Clock::time_point when) {
    if (when >= next_wake_) return;
    next_wake_ = when;
    wake_.notify_one();
  }

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      const auto now = Clock::now();
      Watched* act = nullptr;
      bool expire = false;
      Clock::time_point next = Clock::time_point::max();
      for (auto& [key, w] : runs_) {
        if (w.expired) continue;
        if (now >= w.deadline) {
          act = &w;
          expire = true;
          break;
        }
        if (w.unwritten && now >= w.write_at) {
          act = &w;
          break;
        }
        next = std::min(next, w.unwritten ? std::min(w.write_at, w.deadline) : w.deadline);
      }
      if (!act) {
        next_wake_ = next;
        if (next == Clock::time_point::max())
          wake_.wait(lock);
        else
          wake_.wait_until(lock, next);
        continue;
      }
      act->busy = true;
      if (expire) {
        act->expired = true;
      } else {
        // Changes made while this write runs are coalesced into the next one.
        act->unwritten = false;
        act->write_at = Clock::time_point::max();
      }
      lock.unlock();
      if (expire) {
        try {
          // Recorded before the pipeline is asked to stop: from here on its own changes no longer apply.
          record_failure(*act->state, act->run_id, std::string(kBudgetExceeded));
        } catch (const std::exception& e) {
          std::fputs(fmt::format("⚠️ failed to record a Research Autopilot deadline: {}\n", e.what()).c_str(), stderr);
        }
        act->stop.request_stop();
      } else {
        try {
          write_newest_research_runs(*act->state, act->run_id);
        } catch (const std::exception& e) {
          // Only progress is lost, and the run's end writes it again; the watcher must go on to the deadline.
          std::fputs(fmt::format("⚠️ failed to persist Research Autopilot runs: {}\n", e.what()).c_str(), stderr);
        }
      }
      lock.lock();
      act->busy = false;
      idle_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;  // the watcher's own
  std::condition_variable idle_;  // a run's write or failure is through
  std::map<std::uint64_t, Watched> runs_;
  std::uint64_t next_key_ = 0;
  Clock::time_point next_wake_ = Clock::time_point::min();  // nothing known until the thread first waits
  bool started_ = false;
};

RunWatcher& run_watcher() {
  static auto* watcher = new RunWatcher;  // never destroyed: its thread runs until the process ends
  return *watcher;
}

}  // namespace

void run_research_task(const std::shared_ptr<AppStateCli>& state, const std::string& run_id,
                       const ResearchAutopilotRequest& request, const RunTaskOptions& options) {
  std::stop_source stop;
  const auto started = std::chrono::steady_clock::now();
  RunWatcher& watcher = run_watcher();
  // The pipeline keeps this thread (its memory stays warm from one step to the next); the watcher takes the
  // deadline and the progress writes, so the pipeline never waits for the disk.
  auto key = watcher.watch(state, run_id, stop, started + options.budget, started + kFirstProgressWrite);
  if (!key) {
    // Without its watcher the run could outlive its budget unnoticed.
    record_failure(*state, run_id, fmt::format("Research task failed: {}", key.error()));
    return;
  }
  AutopilotSeams seams{.hook = options.hook,
                       .sweep = options.sweep,
                       .progress_changed = [&watcher, k = *key] { watcher.changed(k); },
                       .progress_due = [&watcher, k = *key] { watcher.due(k); }};
  std::expected<void, std::string> result;
  try {
    test_gate("autopilot", stop.get_token());
    result = run_autopilot(*state, run_id, request, stop.get_token(), seams);
  } catch (const std::exception& e) {
    result = std::unexpected(fmt::format("Research task failed: {}", exception_text(e)));
  } catch (...) {
    result = std::unexpected(std::string("Research task failed: unknown exception"));
  }
  watcher.release(*key);
  // After the deadline the run is failed already, and this changes nothing.
  if (!result) record_failure(*state, run_id, result.error());
}

HttpResponse start_research_run_locked(const std::shared_ptr<AppStateCli>& state,
                                       const ResearchAutopilotRequest& request, const RunTaskOptions& options,
                                       const std::function<std::expected<void, std::string>()>& once_saved) {
  const std::string_view budget = request.budget;
  if (!iequals(budget, "quick")) return error_envelope(400, "Only budget=quick is implemented in the MVP");
  if (request.goal != "discover" && request.goal != "find_something_interesting")
    return error_envelope(400, "MVP goal must be discover");
  // The run's costs become the loaded dataset's settings, so they pass the bounds a load would put them to.
  if (auto e = overrides_bound_error(JsonRecord<ResearchAutopilotRequest>::overrides(request)))
    return error_envelope(400, *e);
  if (!request.dataset_path && !once_saved) {
    auto loaded = state->dataset();
    if (!loaded || !loaded->path) return error_envelope(412, "Upload or select a dataset first");
  }
  ResearchRun run;
  std::optional<InProgressMark> mark;
  {
    const auto file = research_runs_file_path(state->store);
    // The file's lock first: while it waits for another process's hold, the runs stay readable.
    auto file_lock = lock_store_file(file);
    if (!file_lock) return error_envelope(500, store_save_error(file, file_lock.error()));
    auto list_lock = lock_store_list(state->research_runs.mu, file);
    if (!list_lock) return error_envelope(500, store_save_error(file, list_lock.error()));
    refresh_research_runs_if_stale(*state);
    auto& runs = state->research_runs.value;
    if (any_active(runs, file)) return error_envelope(409, "A Research Autopilot run is already active");
    run = initial_run(make_record_id("rr_", RESEARCH_RUN_SEQ), request);
    mark.emplace(file, run.id);
    runs.insert(runs.begin(), run);
    // Kept aside until the file holds the new list, so that a failed write leaves the list as the file has it.
    std::vector<ResearchRun> dropped;
    if (runs.size() > kMaxStoredRuns) {
      dropped.assign(std::make_move_iterator(runs.begin() + kMaxStoredRuns), std::make_move_iterator(runs.end()));
      runs.resize(kMaxStoredRuns);
    }
    if (auto saved = persist_research_runs_logged(*state, runs); !saved) {
      runs.erase(runs.begin());
      runs.insert(runs.end(), std::make_move_iterator(dropped.begin()), std::make_move_iterator(dropped.end()));
      return error_envelope(500, saved.error());
    }
  }
  if (once_saved)
    if (auto done = once_saved(); !done) {
      record_failure(*state, run.id, done.error());
      return error_envelope(500, done.error());
    }
  // The mark goes with the task: held until the run's end is written. A task that cannot start has its end
  // written here, the mark still held: a run without one is taken for a run whose process died, and failed as such.
  std::shared_ptr<InProgressMark> held;
  try {
    held = std::make_shared<InProgressMark>(std::move(*mark));
    start_detached_thread(
        "research", [state, id = run.id, request, options, held] { run_research_task(state, id, request, options); });
  } catch (const std::exception& e) {  // no thread, or no memory for its state or the run's mark
    record_failure(*state, run.id, fmt::format("Research task failed: {}", exception_text(e)));
  }
  return success_envelope(run);
}

namespace {

// The one start at a time, within the request's wait budget; the error is the route's answer.
std::expected<std::unique_lock<std::timed_mutex>, std::string> lock_sandbox(AppStateCli& state) {
  const auto file = research_runs_file_path(state.store);
  auto held =
      lock_store_list(state.sandbox_lock, file, "queued behind this server's other research starts and uploads");
  if (!held) return std::unexpected(store_save_error(file, held.error()));
  return std::move(*held);
}

}  // namespace

std::string clean_upload_filename(std::string_view filename) {
  constexpr std::string_view kDefault = "market-data.csv";
  auto name = path_file_name(filename);
  if (!name) return std::string(kDefault);
  std::string out;
  for (char c : *name) {
    if (out.size() == 80) break;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-')
      out.push_back(c);
  }
  return out.empty() ? std::string(kDefault) : out;
}

Reply research_autopilot_start_handler_cli(HttpRequest& req, const std::shared_ptr<AppStateCli>& state) {
  auto request = read_start_request(req);
  if (!request) return refuse(request.error());
  return Reply::blocking([state, request = std::move(*request)]() -> HttpResponse {
    const auto sandbox = lock_sandbox(*state);
    if (!sandbox) return error_envelope(500, sandbox.error());
    return start_research_run_locked(state, request);
  });
}

Reply research_autopilot_upload_handler_cli(HttpRequest& req, const std::shared_ptr<AppStateCli>& state) {
  auto query = query_record<OnlineResearchUploadQuery>(req);
  if (!query) return refuse(query.error());
  // A body cut off or beyond the limit gets the route's own answer, like an empty one.
  if (req.body_state != BodyState::Complete || req.body.empty() || req.body.size() > kUploadBodyLimit)
    return error_envelope(413, kUploadSizeError);
  return Reply::blocking([state, body = std::move(req.body), filename = std::move(query->filename)]() -> HttpResponse {
    const auto sandbox = lock_sandbox(*state);
    if (!sandbox) return error_envelope(500, sandbox.error());
    {
      std::lock_guard lock(state->research_runs.mu);
      refresh_research_runs_if_stale(*state);
      if (any_active(state->research_runs.value, research_runs_file_path(state->store)))
        return error_envelope(409, "The online sandbox is busy with another Quick Research run. Try again shortly.");
    }
    auto rows = load_online_csv_dataset(body, kUploadMaxBars);
    if (!rows) return error_envelope(400, rows.error());
    if (rows->bars.size() < kUploadMinBars)
      return error_envelope(400, fmt::format("Quick Research needs at least 500 bars; uploaded {}", rows->bars.size()));
    const std::string digest = sha256_hex(body);

    LoadedDataset next;
    DatasetProvenance prov;
    prov.dataset_sha256 = digest;
    prov.row_count = rows->bars.size();
    prov.first_timestamp = rows->bars.front().timestamp;
    prov.last_timestamp = rows->bars.back().timestamp;
    prov.columns = dataset_columns(rows->features);
    next.bars = std::move(rows->bars);
    next.features = std::move(rows->features);
    EngineConfig config;
    config.initial_capital = 100000.0;
    next.engine_config = config;
    next.path = fmt::format("online://{}/{}", digest.substr(0, 16), clean_upload_filename(filename));
    next.provenance = std::move(prov);
    // The upload replaces the loaded dataset only once its run is on record: a run that cannot be saved leaves the
    // dataset the user had.
    ResearchAutopilotRequest fixed;
    return start_research_run_locked(state, fixed, {}, [&state, &next]() -> std::expected<void, std::string> {
      auto held = state->lock_load();
      if (!held) return std::unexpected(std::move(held.error()));
      state->publish_dataset(*held, std::move(next), DatasetChange::NewData);
      std::lock_guard lock(state->current_result.mu);
      state->current_result.value = nullptr;
      return {};
    });
  });
}

Reply research_runs_list_handler_cli(HttpRequest&, const std::shared_ptr<AppStateCli>& state) {
  std::vector<ResearchRun> runs;
  {
    std::lock_guard lock(state->research_runs.mu);
    refresh_research_runs_if_stale(*state);
    runs = state->research_runs.value;
  }
  return success_envelope(runs);
}

Reply research_run_get_handler_cli(HttpRequest& req, const std::shared_ptr<AppStateCli>& state) {
  auto id = path_text(req, "id");
  if (!id) return refuse(id.error());
  std::optional<ResearchRun> run;
  {
    std::lock_guard lock(state->research_runs.mu);
    refresh_research_runs_if_stale(*state);
    for (const ResearchRun& r : state->research_runs.value)
      if (r.id == *id) {
        run = r;
        break;
      }
  }
  if (!run) return status_response(404);
  return success_envelope(*run);
}

void install_autopilot_routes(ApiHandlerRegistry& handlers) {
  using State = std::shared_ptr<AppStateCli>;
  handlers
      .install("GET", "/research/autopilot",
               [](const State& s) -> Handler {
                 return [s](HttpRequest& req) { return research_runs_list_handler_cli(req, s); };
               })
      .install("POST", "/research/autopilot",
               [](const State& s) -> Handler {
                 return [s](HttpRequest& req) { return research_autopilot_start_handler_cli(req, s); };
               })
      .install("POST", "/research/autopilot/upload",
               [](const State& s) -> Handler {
                 return [s](HttpRequest& req) { return research_autopilot_upload_handler_cli(req, s); };
               })
      .install("GET", "/research/autopilot/:id", [](const State& s) -> Handler {
        return [s](HttpRequest& req) { return research_run_get_handler_cli(req, s); };
      });
}

}  // namespace zeph
