// Starts and uploads both hold the sandbox lock from the active-run check through the new run's insert, so two
// requests can never both pass the check, and an upload replaces the dataset as one published snapshot.
#include "autopilot/routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "autopilot/profile.h"
#include "autopilot/run_store.h"
#include "base/ids.h"
#include "data/feature_stats.h"
#include "data/provenance.h"
#include "data/upload_csv.h"
#include "server/envelope.h"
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

bool any_active(const std::vector<ResearchRun>& runs) {
  return std::any_of(runs.begin(), runs.end(),
                     [](const ResearchRun& r) { return r.status == "queued" || r.status == "running"; });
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
  r.costs = json{{"commission", request.commission}, {"slippage", request.slippage}, {"units", "fraction_per_fill"}};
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
  const bool recorded = mutate_active_research_run(state, run_id, [&](ResearchRun& r) {
    r.status = "failed";
    r.error = message;
    r.completed_at = unix_seconds_now();
    r.progress = json{{"message", message}, {"percent", 100}, {"phase", "failed"}};
  });
  // A run that completed just as its deadline passed keeps its verdict, and no one is told it failed.
  if (!recorded) return;
  autopilot_event(state, run_id, "autopilot_failed", "Research stopped", message, "failed", std::nullopt);
}

// The request body, with `dataset_id` read as `dataset_path` (both at once is a duplicate field).
std::expected<ResearchAutopilotRequest, Refusal> read_start_request(const HttpRequest& req) {
  if (auto r = json_body_precheck(req)) return std::unexpected(std::move(*r));
  auto parsed = parse_json(req.body);
  if (!parsed) return std::unexpected(json_error_refusal(parsed.error()));
  if (parsed->kind == JsonValue::Kind::Object)
    for (auto& m : parsed->members)
      if (m.key == "dataset_id") m.key = "dataset_path";
  auto request = read_json_value<ResearchAutopilotRequest>(*parsed);
  if (!request) return std::unexpected(json_error_refusal(request.error()));
  return std::move(*request);
}

}  // namespace

template <>
struct JsonRecord<OnlineResearchUploadQuery> {
  static constexpr std::string_view name = "OnlineResearchUploadQuery";
  static constexpr auto fields =
      std::make_tuple(json_field("filename", &OnlineResearchUploadQuery::filename, JsonDefault));
};

void run_research_task(const std::shared_ptr<AppStateCli>& state, const std::string& run_id,
                       const ResearchAutopilotRequest& request, const RunTaskOptions& options) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool unwritten = false;  // the list holds progress that is not on disk yet
    bool due = false;        // ... and it should be written without the delay
  };
  auto shared = std::make_shared<Shared>();
  std::stop_source stop;
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + options.budget;
  const auto first_write = started + kFirstProgressWrite;
  // The pipeline keeps this thread (its memory stays warm from one step to the next); the watcher takes the
  // deadline and the progress writes, so the pipeline never waits for the disk.
  std::jthread watcher;
  try {
    watcher = std::jthread([state, run_id, shared, stop, deadline, first_write] {
      std::unique_lock lock(shared->mu);
      for (;;) {
        if (!shared->cv.wait_until(lock, deadline, [&] { return shared->done || shared->unwritten; })) {
          lock.unlock();
          // Recorded before the pipeline is asked to stop: from here on its own changes no longer apply.
          record_failure(*state, run_id, std::string(kBudgetExceeded));
          stop.request_stop();
          return;
        }
        // A moment's grace, and never before the first write is due: a run that ends right after a change writes
        // once, and never waits for a write of a state its end already supersedes. A sweep starting ends it: the
        // write then runs while the sweep does.
        const auto grace =
            std::min(deadline, std::max(std::chrono::steady_clock::now() + kProgressWriteDelay, first_write));
        shared->cv.wait_until(lock, grace, [&] { return shared->done || shared->due; });
        // Progress left unwritten at the end is in the file that the run's last change wrote.
        if (shared->done) return;
        // Changes made while this write runs are coalesced into the next one.
        shared->unwritten = false;
        shared->due = false;
        lock.unlock();
        try {
          write_newest_research_runs(*state, run_id);
        } catch (const std::exception& e) {
          // Only progress is lost, and the run's end writes it again; the watcher must go on to the deadline.
          std::fputs(fmt::format("⚠️ failed to persist Research Autopilot runs: {}\n", e.what()).c_str(), stderr);
        }
        lock.lock();
      }
    });
  } catch (const std::system_error& e) {
    // Without its watcher the run could outlive its budget unnoticed.
    record_failure(*state, run_id, fmt::format("Research task failed: {}", e.what()));
    return;
  }
  AutopilotSeams seams{.hook = options.hook,
                       .sweep = options.sweep,
                       .progress_changed =
                           [shared] {
                             std::lock_guard lock(shared->mu);
                             // The watcher waits on its own once it knows; waking it again only costs the sweep.
                             if (shared->unwritten) return;
                             shared->unwritten = true;
                             shared->cv.notify_all();
                           },
                       .progress_due =
                           [shared, first_write] {
                             // Before the first write is due the watcher's own timer covers it.
                             if (std::chrono::steady_clock::now() < first_write) return;
                             std::lock_guard lock(shared->mu);
                             if (!shared->unwritten || shared->due) return;
                             shared->due = true;
                             shared->cv.notify_all();
                           }};
  std::expected<void, std::string> result;
  try {
    result = run_autopilot(*state, run_id, request, stop.get_token(), seams);
  } catch (const std::exception& e) {
    result = std::unexpected(fmt::format("Research task failed: {}", e.what()));
  } catch (...) {
    result = std::unexpected(std::string("Research task failed: unknown exception"));
  }
  {
    std::lock_guard lock(shared->mu);
    shared->done = true;
    shared->cv.notify_all();
  }
  watcher.join();
  // After the deadline the run is failed already, and this changes nothing.
  if (!result) record_failure(*state, run_id, result.error());
}

HttpResponse start_research_run_locked(const std::shared_ptr<AppStateCli>& state,
                                       const ResearchAutopilotRequest& request, const RunTaskOptions& options) {
  const std::string_view budget = request.budget;
  if (!iequals(budget, "quick")) return error_envelope(400, "Only budget=quick is implemented in the MVP");
  if (request.goal != "discover" && request.goal != "find_something_interesting")
    return error_envelope(400, "MVP goal must be discover");
  if (!request.dataset_path) {
    auto loaded = state->dataset();
    if (!loaded || !loaded->path) return error_envelope(412, "Upload or select a dataset first");
  }
  ResearchRun run;
  {
    std::lock_guard lock(state->research_runs.mu);
    auto& runs = state->research_runs.value;
    if (any_active(runs)) return error_envelope(409, "A Research Autopilot run is already active");
    run = initial_run(make_record_id("rr_", RESEARCH_RUN_SEQ), request);
    runs.insert(runs.begin(), run);
    if (runs.size() > kMaxStoredRuns) runs.resize(kMaxStoredRuns);
    persist_research_runs_logged(*state, runs);
  }
  try {
    std::thread([state, id = run.id, request, options] { run_research_task(state, id, request, options); }).detach();
  } catch (const std::system_error& e) {
    record_failure(*state, run.id, fmt::format("Research task failed: {}", e.what()));
  }
  return success_envelope(run);
}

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
    std::lock_guard sandbox(state->sandbox_lock);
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
    std::lock_guard sandbox(state->sandbox_lock);
    {
      std::lock_guard lock(state->research_runs.mu);
      if (any_active(state->research_runs.value))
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
    prov.columns = first_row_columns(rows->features);
    next.bars = std::move(rows->bars);
    next.features = std::move(rows->features);
    EngineConfig config;
    config.initial_capital = 100000.0;
    next.engine_config = config;
    next.path = fmt::format("online://{}/{}", digest.substr(0, 16), clean_upload_filename(filename));
    next.provenance = std::move(prov);
    {
      auto held = state->lock_load();
      state->publish_dataset(held, std::move(next), DatasetChange::NewData);
      std::lock_guard lock(state->current_result.mu);
      state->current_result.value = nullptr;
    }
    ResearchAutopilotRequest fixed;
    return start_research_run_locked(state, fixed);
  });
}

Reply research_runs_list_handler_cli(HttpRequest&, const std::shared_ptr<AppStateCli>& state) {
  std::vector<ResearchRun> runs;
  {
    std::lock_guard lock(state->research_runs.mu);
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
