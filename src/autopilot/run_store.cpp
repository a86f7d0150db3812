// A change written at once holds the run list's lock through the file's replacement, so nothing sees a state that
// is not on disk yet; a running pipeline's progress is written later by its task thread, newest state only. Either
// way the file always matches one state of the list; events go out after the lock is released.
#include "autopilot/run_store.h"

#include <fmt/format.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include "base/ids.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/numeric.h"
#include "reports/store_file.h"
#include "server/state.h"

namespace zeph {
namespace {

bool is_active(const ResearchRun& r) { return r.status == "queued" || r.status == "running"; }

// Under the list's lock: applies the change when allowed; false when the run was found already ended.
bool apply_change(std::vector<ResearchRun>& runs, std::string_view run_id, const RunChange& change, bool only_active,
                  bool* changed = nullptr) {
  for (ResearchRun& r : runs) {
    if (r.id != run_id) continue;
    if (only_active && !is_active(r)) return false;
    change(r);
    r.updated_at = unix_seconds_now();
    if (changed) *changed = true;
    return true;
  }
  return true;
}

bool change_run(AppStateCli& state, std::string_view run_id, const RunChange& change, bool only_active) {
  std::lock_guard lock(state.research_runs.mu);
  auto& runs = state.research_runs.value;
  const bool applied = apply_change(runs, run_id, change, only_active);
  persist_research_runs_logged(state, runs);
  return applied;
}

// A run as it stands in the list's text: from its line break to its closing brace, without the comma between.
void write_run_text(std::string& out, const ResearchRun& run) {
  out.clear();
  JsonWriter w(out, JsonLayout::Pretty);
  w.begin_array();
  w.value(run);
  out.erase(0, 1);  // the "[" that put the run at its depth in the list
}

// The text of a store file is built in buffers kept from write to write and used only under the file's lock: a
// list of a hundred runs is megabytes, and fresh pages for it would cost more than writing them. Each run is
// written on the pool into a buffer of its own, its nesting measured there too, and the pieces are joined: the
// write of a run's end waits for the whole list, and most of it is runs long finished.
struct FileText {
  std::string text;
  std::size_t depth = 0;  // json_nesting_depth(text)
  std::vector<std::string> pieces;
  std::vector<std::size_t> depths;

  void build(const std::vector<ResearchRun>& list) {
    if (pieces.size() < list.size()) {
      pieces.resize(list.size());
      depths.resize(list.size());
    }
    // Isolated: while it waits, this thread (holding the list's and the file's locks) runs none of the pool's
    // other work, such as another request's sweep.
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(
          tbb::blocked_range<std::size_t>(0, list.size(), 1),
          [&](const tbb::blocked_range<std::size_t>& range) {
            for (std::size_t i = range.begin(); i != range.end(); ++i) {
              write_run_text(pieces[i], list[i]);
              depths[i] = json_nesting_depth(pieces[i]);
            }
          },
          tbb::simple_partitioner());
    });
    std::size_t size = 4 + list.size();
    depth = 1;  // the list's own brackets; each piece is whole within them
    for (std::size_t i = 0; i < list.size(); ++i) {
      size += pieces[i].size();
      depth = std::max(depth, 1 + depths[i]);
    }
    text.clear();
    text.reserve(size);
    text.push_back('[');
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) text.push_back(',');
      text.append(pieces[i]);
    }
    text.append(list.empty() ? "]" : "\n]");
  }

  std::expected<void, std::string> write(const std::filesystem::path& file) const {
    return persist_research_runs_text(text, file, depth);
  }
};

FileText& file_text(const std::filesystem::path& file) {
  struct Buffers {
    std::mutex mu;
    std::map<std::string, FileText> by_file;
  };
  static auto* buffers = new Buffers;  // never destroyed: a run's thread may still write during exit
  // Named as the file's lock is, so one buffer never serves two locks.
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(file, ec);
  std::string key = (ec ? file : absolute).lexically_normal().string();
  std::lock_guard lock(buffers->mu);
  return buffers->by_file[std::move(key)];
}

void log_failed_write(const std::filesystem::path& file, const std::string& error) {
  std::fputs(fmt::format("⚠️ failed to persist Research Autopilot runs to {}: {}\n", file.string(), error).c_str(),
             stderr);
}

}  // namespace

// Lock order, everywhere: the list's lock, then the file's. Taking the file's lock before the list's is released
// keeps the writes in the order of the states they were serialised from.
void persist_research_runs_logged(AppStateCli& state, const std::vector<ResearchRun>& runs) {
  const auto file = research_runs_file_path(state.store);
  std::lock_guard file_lock(store_file_mutex(file));
  FileText& text = file_text(file);
  text.build(runs);
  if (auto written = text.write(file); !written) log_failed_write(file, written.error());
}

void write_newest_research_runs(AppStateCli& state, std::string_view run_id) {
  const auto file = research_runs_file_path(state.store);
  std::unique_lock runs_lock(state.research_runs.mu);
  const auto& runs = state.research_runs.value;
  if (std::none_of(runs.begin(), runs.end(), [&](const ResearchRun& r) { return r.id == run_id && is_active(r); }))
    return;
  std::lock_guard file_lock(store_file_mutex(file));
  FileText& text = file_text(file);
  text.build(runs);
  runs_lock.unlock();
  if (auto written = text.write(file); !written) log_failed_write(file, written.error());
}

void mutate_research_run(AppStateCli& state, std::string_view run_id, const RunChange& change) {
  change_run(state, run_id, change, false);
}

bool mutate_active_research_run(AppStateCli& state, std::string_view run_id, const RunChange& change) {
  return change_run(state, run_id, change, true);
}

bool change_active_research_run_in_memory(AppStateCli& state, std::string_view run_id, const RunChange& change) {
  std::lock_guard lock(state.research_runs.mu);
  bool changed = false;
  apply_change(state.research_runs.value, run_id, change, true, &changed);
  return changed;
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

bool autopilot_event_while_active(AppStateCli& state, std::string_view run_id, std::string_view event_type,
                                  std::string_view title, std::string_view summary, std::string_view status,
                                  std::optional<nlohmann::json> metrics) {
  std::lock_guard lock(state.research_runs.mu);
  const auto& runs = state.research_runs.value;
  if (std::none_of(runs.begin(), runs.end(), [&](const ResearchRun& r) { return r.id == run_id && is_active(r); }))
    return false;
  autopilot_event(state, run_id, event_type, title, summary, status, std::move(metrics));
  return true;
}

}  // namespace zeph
