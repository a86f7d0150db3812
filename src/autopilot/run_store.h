// Changing a stored research run (under the run list's lock, with the whole file rewritten), its progress object
// and the AGENT_RESEARCH_EVENT messages of the autopilot.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "server/research_run.h"

namespace zeph {

class AppStateCli;

using RunChange = std::function<void(ResearchRun&)>;

// Applies `change` to the run with that id and stamps `updated_at`; the file is rewritten whether or not the run
// was found. A failed write keeps the change in memory and prints one line on stderr.
void mutate_research_run(AppStateCli& state, std::string_view run_id, const RunChange& change);

// The same, but only while the run is still "queued" or "running": once a run ended (completed, or failed by its
// task's deadline), late work on it changes nothing. False when the run was found already ended.
bool mutate_active_research_run(AppStateCli& state, std::string_view run_id, const RunChange& change);

// The change that ends a run (completed, or failed with its message), written at once. False when the run had
// already ended. When the file cannot take it, the run is failed instead, rebuilt from its last record that the file
// holds (the smallest true record, so it may fit where the end did not), in memory and, when that write succeeds,
// on disk; the error is the message the run then fails with, for its "autopilot_failed" event.
std::expected<bool, std::string> end_active_research_run(AppStateCli& state, std::string_view run_id,
                                                         const RunChange& end);

// A run's failure: status, error, end time and the progress object of a failed run.
void mark_research_run_failed(ResearchRun& run, std::string_view message);

// With the list's lock held: when the file changed since this process last saw it (another process's run, a file
// put back by hand), its runs replace the list, except the runs this process has queued or running, which stay as
// they are; the file's own unfinished runs that no live process works on read back failed, as at start-up, and only
// once a read of the file made after their marks were found gone still shows them unfinished (a peer writes a run's
// end before it lets the mark go). A file that does not read leaves the list as it is and is set aside before the
// next write. Tests can hold it at the gate "research_run_marks", between the read and the look at the marks of runs
// in progress elsewhere.
void refresh_research_runs_if_stale(AppStateCli& state);

// {completed, message, percent, phase, total}; percent = completed * 100 / total (saturating; 0 when total is 0).
nlohmann::json autopilot_progress(std::string_view phase, std::string_view message, std::uint64_t completed,
                                  std::uint64_t total);

void set_autopilot_progress(AppStateCli& state, std::string_view run_id, std::string_view phase,
                            std::string_view message, std::uint64_t completed, std::uint64_t total);

// Sends one compact "AGENT_RESEARCH_EVENT" (keys sorted, `metrics` only when given). Takes no lock of the runs.
void autopilot_event(AppStateCli& state, std::string_view run_id, std::string_view event_type, std::string_view title,
                     std::string_view summary, std::string_view status, std::optional<nlohmann::json> metrics);

// The same event, sent only while the run is still queued or running, under the list's lock: a run failed by its
// deadline (whose failure is recorded under that lock before it is announced) is never followed by its own steps.
bool autopilot_event_while_active(AppStateCli& state, std::string_view run_id, std::string_view event_type,
                                  std::string_view title, std::string_view summary, std::string_view status,
                                  std::optional<nlohmann::json> metrics);

// Applies `change` in memory only, while the run is still queued or running, and stamps `updated_at`; the caller
// has the file written later by write_newest_research_runs. False when nothing changed.
bool change_active_research_run_in_memory(AppStateCli& state, std::string_view run_id, const RunChange& change);

// Writes the list as it is now, without holding the list's lock through the disk write. Files are written in the
// order of the states they hold, so a newer state on disk is never replaced by an older one. Nothing is written
// once the run `run_id` has ended: its end was written at once, with everything before it.
void write_newest_research_runs(AppStateCli& state, std::string_view run_id);

// Writes `runs`, which must be state.research_runs.value with its lock held; a failure is printed on stderr (one
// line) and returned as "could not save research_runs.json: <system error>" for a route to answer. `changed`: the id
// of the run the caller just changed, if any (written afresh; the other runs' text may come from an earlier write,
// checked before the file is replaced).
std::expected<void, std::string> persist_research_runs_logged(AppStateCli& state, const std::vector<ResearchRun>& runs,
                                  std::string_view changed = {});

}  // namespace zeph
