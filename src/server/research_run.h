// One research autopilot run as stored in "research_runs.json": the record, its reader (object or positional
// array), its writer, the start-up load and the repair of runs that a previous process left unfinished.
// Header-only, so the server state can hold the runs without linking the autopilot's handlers.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/files.h"
#include "base/json_list_reader.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "reports/store_file.h"

namespace zeph {

struct ResearchRun {
  std::string id;
  std::int64_t created_at = 0;  // Unix seconds, like every time of the record
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> started_at;
  std::optional<std::int64_t> completed_at;
  std::string status;  // "queued", "running", "completed", "failed"
  std::string goal;
  std::string budget;
  std::uint64_t seed = 0;
  std::string mervo_version;
  nlohmann::json costs;
  std::optional<std::string> dataset_path;
  nlohmann::json dataset_profile;
  nlohmann::json limits;
  nlohmann::json thresholds;
  nlohmann::json progress;
  std::vector<nlohmann::json> hypotheses;
  std::vector<nlohmann::json> trace;
  nlohmann::json summary;
  nlohmann::json verdict;
  std::vector<std::string> report_ids;
  nlohmann::json research_budget_used;
  std::optional<std::string> error;

  bool operator==(const ResearchRun&) const = default;
};

// Object keys may be left out from `costs` on; the positional form needs the first ten values. `started_at` and
// `completed_at` carry no default so that the positional form keeps them mandatory, while an object may omit them.
template <>
struct JsonRecord<ResearchRun> {
  static constexpr std::string_view name = "ResearchRun";
  static constexpr auto fields = std::make_tuple(
      json_field("id", &ResearchRun::id), json_field("created_at", &ResearchRun::created_at),
      json_field("updated_at", &ResearchRun::updated_at), json_field("started_at", &ResearchRun::started_at),
      json_field("completed_at", &ResearchRun::completed_at), json_field("status", &ResearchRun::status),
      json_field("goal", &ResearchRun::goal), json_field("budget", &ResearchRun::budget),
      json_field("seed", &ResearchRun::seed), json_field("mervo_version", &ResearchRun::mervo_version),
      json_field("costs", &ResearchRun::costs, JsonDefault),
      json_field("dataset_path", &ResearchRun::dataset_path, JsonDefault),
      json_field("dataset_profile", &ResearchRun::dataset_profile, JsonDefault),
      json_field("limits", &ResearchRun::limits, JsonDefault),
      json_field("thresholds", &ResearchRun::thresholds, JsonDefault),
      json_field("progress", &ResearchRun::progress, JsonDefault),
      json_field("hypotheses", &ResearchRun::hypotheses, JsonDefault),
      json_field("trace", &ResearchRun::trace, JsonDefault), json_field("summary", &ResearchRun::summary, JsonDefault),
      json_field("verdict", &ResearchRun::verdict, JsonDefault),
      json_field("report_ids", &ResearchRun::report_ids, JsonDefault),
      json_field("research_budget_used", &ResearchRun::research_budget_used, JsonDefault),
      json_field("error", &ResearchRun::error, JsonDefault));
  static constexpr JsonForms forms = JsonForms::ObjectOrArray;
};

// Every key, every time, in declaration order; an absent optional is null.
inline void write_json(JsonWriter& w, const ResearchRun& r) {
  w.begin_object();
  w.field("id", r.id);
  w.field("created_at", r.created_at);
  w.field("updated_at", r.updated_at);
  w.field("started_at", r.started_at);
  w.field("completed_at", r.completed_at);
  w.field("status", r.status);
  w.field("goal", r.goal);
  w.field("budget", r.budget);
  w.field("seed", r.seed);
  w.field("mervo_version", r.mervo_version);
  w.field("costs", r.costs);
  w.field("dataset_path", r.dataset_path);
  w.field("dataset_profile", r.dataset_profile);
  w.field("limits", r.limits);
  w.field("thresholds", r.thresholds);
  w.field("progress", r.progress);
  w.field("hypotheses", r.hypotheses);
  w.field("trace", r.trace);
  w.field("summary", r.summary);
  w.field("verdict", r.verdict);
  w.field("report_ids", r.report_ids);
  w.field("research_budget_used", r.research_budget_used);
  w.field("error", r.error);
  w.end_object();
}

inline std::expected<std::vector<ResearchRun>, JsonError> read_research_runs(std::string_view text) {
  return read_json_list<ResearchRun>(text, JsonReadOptions{.max_depth = kStoreJsonMaxDepth});
}

inline std::filesystem::path research_runs_file_path(const std::filesystem::path& dir = store_dir()) {
  return store_file_path(StoreFile::ResearchRuns, dir);
}

inline constexpr std::string_view kResearchRestartError = "Research engine restarted before this run completed";

// The runs of `runs` that a stopped process left queued or running, by their index: they can never finish now. A run
// another live process is working on (its mark held, see InProgressMark) is that process's to end; so is a run of
// this process. A process writes its run's end before it lets the mark go, so a mark looked at after the list was
// read may be gone with the run's end on disk and not yet in `runs`: see refresh_research_runs_if_stale.
inline std::vector<std::size_t> abandoned_research_runs(const std::vector<ResearchRun>& runs,
                                                        const std::filesystem::path& file) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const ResearchRun& r = runs[i];
    if (r.status != "running" && r.status != "queued") continue;
    if (in_progress_here(file, r.id) || in_progress_elsewhere(file, r.id)) continue;
    out.push_back(i);
  }
  return out;
}

// Those runs marked failed, in memory only: the file keeps what their process wrote until the store is next written.
inline void fail_abandoned_research_runs(std::vector<ResearchRun>& runs, const std::vector<std::size_t>& abandoned,
                                         std::int64_t now_seconds) {
  for (const std::size_t i : abandoned) {
    ResearchRun& r = runs[i];
    r.status = "failed";
    r.error = std::string(kResearchRestartError);
    r.completed_at = now_seconds;
    r.updated_at = now_seconds;
  }
}

// Both at once, for the start-up read: a run that a peer ended meanwhile shows failed only until the first look at
// the store, which finds the file changed and reads the run's end.
inline void repair_unfinished_research_runs(std::vector<ResearchRun>& runs, std::int64_t now_seconds,
                                            const std::filesystem::path& file) {
  fail_abandoned_research_runs(runs, abandoned_research_runs(runs, file), now_seconds);
}

// Start-up read: the file's runs, or none when it is missing or does not read (one stderr line names it; the next
// write sets it aside instead of replacing it).
inline std::vector<ResearchRun> load_research_runs_from_disk(
    const std::filesystem::path& file = research_runs_file_path()) {
  auto text = read_store_text(file);
  if (!text) {
    const FileStamp now = file_stamp(file);
    remember_stamp(file, now, false, text.error());
    if (now.present)
      std::fputs(
          fmt::format("⚠️ {} could not be read ({}); starting without research runs\n", file.string(), text.error())
              .c_str(),
          stderr);
    return {};
  }
  auto parsed = read_research_runs(text->text);
  remember_stamp(file, text->stamp, parsed.has_value(), parsed ? std::string() : parsed.error().text_with_path());
  if (!parsed) {
    std::fputs(fmt::format("⚠️ {} does not read ({}); starting without research runs\n", file.string(),
                           parsed.error().text_with_path())
                   .c_str(),
               stderr);
    return {};
  }
  return std::move(*parsed);
}

// The file's text of the whole list (pretty JSON), in place of what `out` held.
inline void write_research_runs_text(std::string& out, const std::vector<ResearchRun>& runs) {
  out.clear();
  JsonWriter w(out, JsonLayout::Pretty);
  w.value(runs);
}

inline std::string research_runs_text(const std::vector<ResearchRun>& runs) {
  std::string out;
  write_research_runs_text(out, runs);
  return out;
}

// `text` (from research_runs_text) as the new file; an unreadable file in the way is set aside first. `depth`: the
// text's nesting depth when the caller measured it; `before_replace` as in write_file_atomic.
inline std::expected<void, std::string> persist_research_runs_text(
    std::string_view text, const std::filesystem::path& file = research_runs_file_path(),
    std::optional<std::size_t> depth = std::nullopt, const BeforeReplace& before_replace = {}) {
  return replace_store_file(
      file, text,
      [](std::string_view old) {
        auto r = read_research_runs(old);
        if (!r) return std::expected<void, std::string>(std::unexpected(r.error().text_with_path()));
        return std::expected<void, std::string>();
      },
      depth, before_replace);
}

// The whole list as the new file.
inline std::expected<void, std::string> persist_research_runs(
    const std::vector<ResearchRun>& runs, const std::filesystem::path& file = research_runs_file_path()) {
  return persist_research_runs_text(research_runs_text(runs), file);
}

}  // namespace zeph
