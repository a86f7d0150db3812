// A change written at once holds the run list's lock through the file's replacement, so nothing sees a state that
// is not on disk yet; a running pipeline's progress is written later by its task thread, newest state only. Either
// way the file always matches one state of the list; events go out after the lock is released.
#include "autopilot/run_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/ids.h"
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

// Whether two values would be written as the same bytes. Stricter than ==, which takes 1 for 1.0 and 0.0 for -0.0.
bool same_text(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case nlohmann::json::value_t::object: {
      const auto& x = a.get_ref<const nlohmann::json::object_t&>();
      const auto& y = b.get_ref<const nlohmann::json::object_t&>();
      if (x.size() != y.size()) return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
        if (i->first != j->first || !same_text(i->second, j->second)) return false;
      return true;
    }
    case nlohmann::json::value_t::array: {
      const auto& x = a.get_ref<const nlohmann::json::array_t&>();
      const auto& y = b.get_ref<const nlohmann::json::array_t&>();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!same_text(x[i], y[i])) return false;
      return true;
    }
    case nlohmann::json::value_t::number_float:
      return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
    default:
      return a == b;
  }
}
[[maybe_unused]] bool same_text(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }
template <class T>
bool same_text(const T& a, const T& b) {
  return a == b;
}
template <class T>
bool same_text(const std::optional<T>& a, const std::optional<T>& b) {
  return a.has_value() == b.has_value() && (!a || same_text(*a, *b));
}
template <class T>
bool same_text(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!same_text(a[i], b[i])) return false;
  return true;
}

// Every member the record's description names, compared as it would be written; == first covers any member the
// description might leave out.
bool same_text(const ResearchRun& a, const ResearchRun& b) {
  if (!(a == b)) return false;
  return std::apply([&](const auto&... f) { return (same_text(a.*(f.member), b.*(f.member)) && ...); },
                    JsonRecord<ResearchRun>::fields);
}

// A run as it stands in the list's text: from its line break to its closing brace, without the comma between.
void write_run_text(std::string& out, const ResearchRun& run) {
  out.clear();
  JsonWriter w(out, JsonLayout::Pretty);
  w.begin_array();
  w.value(run);
  out.erase(0, 1);  // the "[" that put the run at its depth in the list
}

// The text of a store file is built in one buffer per file, kept from write to write and used only under the
// file's lock: a list of a hundred runs is megabytes, and fresh pages for it would cost more than writing them.
// Beside it, each run's own text with a copy of the run it was written from: a run that has not changed since (all
// but the one running, usually) is copied into the list's text instead of being written again.
struct FileText {
  struct Run {
    ResearchRun run;
    std::string text;
  };
  std::string text;
  std::unordered_map<std::string, Run> runs;  // by id, as of the last write
  std::unordered_map<std::string, Run> next;  // kept between writes for its buckets
  std::string scratch;

  const std::string& build(const std::vector<ResearchRun>& list) {
    next.clear();
    text.clear();
    text.push_back('[');
    for (std::size_t i = 0; i < list.size(); ++i) {
      const ResearchRun& r = list[i];
      if (i > 0) text.push_back(',');
      auto node = runs.extract(r.id);
      if (node && same_text(node.mapped().run, r)) {
        text.append(node.mapped().text);
        next.insert(std::move(node));
        continue;
      }
      write_run_text(scratch, r);
      text.append(scratch);
      // A second run under one id is written each time; the first keeps the place.
      if (next.contains(r.id)) continue;
      if (node) {
        node.mapped().run = r;
        node.mapped().text.swap(scratch);
        next.insert(std::move(node));
      } else {
        next.emplace(r.id, Run{r, std::move(scratch)});
        scratch = std::string();
      }
    }
    text.append(list.empty() ? "]" : "\n]");
    runs.swap(next);
    return text;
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
  const std::string& text = file_text(file).build(runs);
  if (auto written = persist_research_runs_text(text, file); !written) log_failed_write(file, written.error());
}

void write_newest_research_runs(AppStateCli& state, std::string_view run_id) {
  const auto file = research_runs_file_path(state.store);
  std::unique_lock runs_lock(state.research_runs.mu);
  const auto& runs = state.research_runs.value;
  if (std::none_of(runs.begin(), runs.end(), [&](const ResearchRun& r) { return r.id == run_id && is_active(r); }))
    return;
  std::lock_guard file_lock(store_file_mutex(file));
  const std::string& text = file_text(file).build(runs);
  runs_lock.unlock();
  if (auto written = persist_research_runs_text(text, file); !written) log_failed_write(file, written.error());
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
