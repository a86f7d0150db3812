// Every change holds the run list's lock through the file's replacement, so the file always matches one state of
// the list; events go out after the lock is released.
#include "autopilot/run_store.h"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>

#include "base/ids.h"
#include "base/json_writer.h"
#include "base/numeric.h"
#include "server/state.h"

namespace zeph {
namespace {

bool is_active(const ResearchRun& r) { return r.status == "queued" || r.status == "running"; }

bool change_run(AppStateCli& state, std::string_view run_id, const RunChange& change, bool only_active) {
  std::lock_guard lock(state.research_runs.mu);
  auto& runs = state.research_runs.value;
  bool ended = false;
  for (ResearchRun& r : runs) {
    if (r.id != run_id) continue;
    if (!only_active || is_active(r)) {
      change(r);
      r.updated_at = unix_seconds_now();
    } else {
      ended = true;
    }
    break;
  }
  persist_research_runs_logged(runs, research_runs_file_path(state.store));
  return !ended;
}

}  // namespace

void persist_research_runs_logged(const std::vector<ResearchRun>& runs, const std::filesystem::path& file) {
  if (auto written = persist_research_runs(runs, file); !written)
    std::fputs(
        fmt::format("⚠️ failed to persist Research Autopilot runs to {}: {}\n", file.string(), written.error())
            .c_str(),
        stderr);
}

void mutate_research_run(AppStateCli& state, std::string_view run_id, const RunChange& change) {
  change_run(state, run_id, change, false);
}

bool mutate_active_research_run(AppStateCli& state, std::string_view run_id, const RunChange& change) {
  return change_run(state, run_id, change, true);
}

nlohmann::json autopilot_progress(std::string_view phase, std::string_view message, std::uint64_t completed,
                                  std::uint64_t total) {
  const std::uint64_t product = saturating_mul_u64(completed, 100);
  const std::uint64_t percent = total == 0 ? 0 : product / total;
  return nlohmann::json{
      {"completed", completed}, {"message", message}, {"percent", percent}, {"phase", phase}, {"total", total}};
}

void set_autopilot_progress(AppStateCli& state, std::string_view run_id, std::string_view phase,
                            std::string_view message, std::uint64_t completed, std::uint64_t total) {
  nlohmann::json progress = autopilot_progress(phase, message, completed, total);
  mutate_active_research_run(state, run_id, [&](ResearchRun& r) { r.progress = progress; });
}

void autopilot_event(AppStateCli& state, std::string_view run_id, std::string_view event_type, std::string_view title,
                     std::string_view summary, std::string_view status, std::optional<nlohmann::json> metrics) {
  nlohmann::json event = {{"event_type", event_type}, {"run_id", run_id},
                          {"source", "autopilot"},    {"status", status},
                          {"summary", summary},       {"timestamp", unix_millis_now()},
                          {"title", title},           {"type", "AGENT_RESEARCH_EVENT"}};
  if (metrics) event["metrics"] = std::move(*metrics);
  state.events_tx.send(to_json(event));
}

}  // namespace zeph
