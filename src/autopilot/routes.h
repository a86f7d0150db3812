// The research autopilot's routes: start a run, upload a CSV and research it, list the runs, read one run; and
// the background task that runs one pipeline under its runtime budget.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "autopilot/pipeline.h"
#include "server/http.h"
#include "server/route_table.h"

namespace zeph {

class AppStateCli;

struct RunTaskOptions {
  std::chrono::milliseconds budget = std::chrono::seconds(300);
  AutopilotStepHook hook;  // tests only
  AutopilotSweep sweep;    // tests only
};

// Runs the pipeline on the calling thread (the run's own thread) under its budget: an error, an exception or the
// deadline fails the run (at once at the deadline, from a watcher thread, which also stops the pipeline) and sends
// "autopilot_failed". The watcher also writes the run's progress to the store, newest state first, so the pipeline
// never waits for the disk; the run's end (completed or failed) is on disk before this returns.
void run_research_task(const std::shared_ptr<AppStateCli>& state, const std::string& run_id,
                       const ResearchAutopilotRequest& request, const RunTaskOptions& options = {});

// The start logic shared by both start routes; the caller holds the sandbox lock. `once_saved`, when given, runs
// once the new run is on record and before its task starts (the upload's new dataset, which the run then reads);
// nothing of it happens when the run is refused or cannot be saved. When it fails, the run is failed with its error,
// which the route answers with 500.
HttpResponse start_research_run_locked(const std::shared_ptr<AppStateCli>& state,
                                       const ResearchAutopilotRequest& request, const RunTaskOptions& options = {},
                                       const std::function<std::expected<void, std::string>()>& once_saved = {});

// The upload's file name: its last component, only [A-Za-z0-9._-], at most 80 characters, "market-data.csv" when
// nothing is left.
std::string clean_upload_filename(std::string_view filename);

Reply research_autopilot_start_handler_cli(HttpRequest& req, const std::shared_ptr<AppStateCli>& state);
Reply research_autopilot_upload_handler_cli(HttpRequest& req, const std::shared_ptr<AppStateCli>& state);
Reply research_runs_list_handler_cli(HttpRequest& req, const std::shared_ptr<AppStateCli>& state);
Reply research_run_get_handler_cli(HttpRequest& req, const std::shared_ptr<AppStateCli>& state);

void install_autopilot_routes(ApiHandlerRegistry& handlers);

}  // namespace zeph
