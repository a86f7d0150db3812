// The research notebook's records and files: hypothesis cards (kept in memory, reloaded when the file changes),
// canvas notes and canvas settings (no copy in memory: read and rewritten whole per request, one lock per file).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/files.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "reports/store_file.h"

namespace zeph {

struct Hypothesis {
  std::string id;
  std::string title;
  std::string summary;
  std::string status;  // free text; a missing key reads as ""
  std::string family;
  std::vector<std::string> report_ids;
  std::vector<std::string> evidence;
  std::optional<std::string> next_experiment;  // always written
  std::optional<std::string> parent_id;        // written only when present
  std::optional<std::string> mutation;         // written only when present
  std::vector<std::string> lessons;            // written only when not empty
  std::vector<std::string> flags;              // written only when not empty
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  bool operator==(const Hypothesis&) const = default;
};

struct CanvasNote {
  std::string id;
  std::string note_type;
  std::string title;
  std::string body;
  std::optional<std::string> hypothesis_id;
  std::vector<std::string> report_ids;
  std::vector<std::string> tags;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  bool operator==(const CanvasNote&) const = default;
};

struct CanvasSettings {
  bool exclude_rl = false;
  std::vector<std::string> highlight_node_ids;
  std::optional<std::string> focus_node_id;

  bool operator==(const CanvasSettings&) const = default;
};

template <>
struct JsonRecord<Hypothesis> {
  static constexpr std::string_view name = "Hypothesis";
  static constexpr auto fields = std::make_tuple(
      json_field("id", &Hypothesis::id), json_field("title", &Hypothesis::title),
      json_field("summary", &Hypothesis::summary), json_field("status", &Hypothesis::status, JsonDefault),
      json_field("family", &Hypothesis::family, JsonDefault),
      json_field("report_ids", &Hypothesis::report_ids, JsonDefault),
      json_field("evidence", &Hypothesis::evidence, JsonDefault),
      json_field("next_experiment", &Hypothesis::next_experiment, JsonDefault),
      json_field("parent_id", &Hypothesis::parent_id, JsonDefault),
      json_field("mutation", &Hypothesis::mutation, JsonDefault),
      json_field("lessons", &Hypothesis::lessons, JsonDefault), json_field("flags", &Hypothesis::flags, JsonDefault),
      json_field("created_at", &Hypothesis::created_at, JsonDefault),
      json_field("updated_at", &Hypothesis::updated_at, JsonDefault));
  static constexpr JsonForms forms = JsonForms::ObjectOrArray;
};

template <>
struct JsonRecord<CanvasNote> {
  static constexpr std::string_view name = "CanvasNote";
  static constexpr auto fields =
      std::make_tuple(json_field("id", &CanvasNote::id), json_field("note_type", &CanvasNote::note_type),
                      json_field("title", &CanvasNote::title), json_field("body", &CanvasNote::body),
                      json_field("hypothesis_id", &CanvasNote::hypothesis_id, JsonDefault),
                      json_field("report_ids", &CanvasNote::report_ids, JsonDefault),
                      json_field("tags", &CanvasNote::tags, JsonDefault),
                      json_field("created_at", &CanvasNote::created_at, JsonDefault),
                      json_field("updated_at", &CanvasNote::updated_at, JsonDefault));
  static constexpr JsonForms forms = JsonForms::ObjectOrArray;
};

template <>
struct JsonRecord<CanvasSettings> {
  static constexpr std::string_view name = "CanvasSettings";
  static constexpr auto fields =
      std::make_tuple(json_field("exclude_rl", &CanvasSettings::exclude_rl, JsonDefault),
                      json_field("highlight_node_ids", &CanvasSettings::highlight_node_ids, JsonDefault),
                      json_field("focus_node_id", &CanvasSettings::focus_node_id, JsonDefault));
  static constexpr JsonForms forms = JsonForms::ObjectOrArray;
};

// One writer per record; compact and pretty text through JsonWriter, generic values with the same keys.
void write_json(JsonWriter& w, const Hypothesis& h);
void write_json(JsonWriter& w, const CanvasNote& n);
void write_json(JsonWriter& w, const CanvasSettings& s);
nlohmann::json hypothesis_to_generic(const Hypothesis& h);
nlohmann::json canvas_note_to_generic(const CanvasNote& n);
nlohmann::json canvas_settings_to_generic(const CanvasSettings& s);

std::expected<std::vector<Hypothesis>, JsonError> read_hypotheses(std::string_view text);
std::expected<std::vector<CanvasNote>, JsonError> read_canvas_notes(std::string_view text);
std::expected<CanvasSettings, JsonError> read_canvas_settings(std::string_view text);

// "hyp_<unix_ms>_<seq>" and "note_<unix_ms>_<seq>" share one counter, starting at 0 in every process.
inline std::atomic<std::uint64_t> HYPOTHESIS_SEQ{0};
std::string make_hypothesis_id();
std::string make_canvas_note_id();

std::filesystem::path hypotheses_file_path(const std::filesystem::path& dir = store_dir());
std::filesystem::path canvas_notes_file_path(const std::filesystem::path& dir = store_dir());
std::filesystem::path canvas_settings_file_path(const std::filesystem::path& dir = store_dir());

// Hypotheses: callers hold the hypotheses lock across refresh, change and persist; an unreadable file in the way
// is set aside first. persist_hypotheses, for callers that cannot answer a failure, reports it on stderr and the
// list in memory keeps the change. save_hypotheses is the write of a route: on failure the list goes back to what
// the file holds (what a restart would read) and the error is "could not save hypotheses.json: <system error>".
void persist_hypotheses(const std::vector<Hypothesis>& hypotheses,
                        const std::filesystem::path& file = hypotheses_file_path());
std::expected<void, std::string> save_hypotheses(std::vector<Hypothesis>& hypotheses,
                                                 const std::filesystem::path& file = hypotheses_file_path());
void refresh_hypotheses_if_stale(std::vector<Hypothesis>& hypotheses,
                                 const std::filesystem::path& file = hypotheses_file_path());
// The start of every change of the cards: the file's lock (lock_store_file), then the cards' lock `mu`
// (lock_store_list), both held until the change is saved, within the request's wait budget, and the cards brought
// up to what the file holds. The error is the route's answer ("could not save hypotheses.json: could not lock …").
// The file's lock comes first, so that a wait for another process's hold never keeps readers of the cards waiting.
struct HypothesesChange {
  StoreLock file;
  std::unique_lock<std::timed_mutex> list;
};
std::expected<HypothesesChange, std::string> begin_hypotheses_change(std::timed_mutex& mu,
                                                                     std::vector<Hypothesis>& hypotheses,
                                                                     const std::filesystem::path& file);
std::vector<Hypothesis> load_hypotheses_from_disk(const std::filesystem::path& file = hypotheses_file_path());

// Canvas notes and settings: a missing or unreadable file reads as the empty list / the defaults. A failed write
// is "could not save <file name>: <system error>" (also said on stderr).
std::vector<CanvasNote> load_canvas_notes_from_disk(const std::filesystem::path& file = canvas_notes_file_path());
std::expected<void, std::string> persist_canvas_notes(const std::vector<CanvasNote>& notes,
                                                      const std::filesystem::path& file = canvas_notes_file_path());
CanvasSettings load_canvas_settings_from_disk(const std::filesystem::path& file = canvas_settings_file_path());
std::expected<void, std::string> persist_canvas_settings(
    const CanvasSettings& settings, const std::filesystem::path& file = canvas_settings_file_path());

// Read-modify-write under the file's lock, so two concurrent changes never lose one: `change` works on the
// file's content and returns whether to write it back. Returns what `change` returned, or the failed write's error
// (the file then holds what it held before).
std::expected<bool, std::string> update_canvas_notes(const std::function<bool(std::vector<CanvasNote>&)>& change,
                                                     const std::filesystem::path& file = canvas_notes_file_path());
std::expected<bool, std::string> update_canvas_settings(const std::function<bool(CanvasSettings&)>& change,
                                                        const std::filesystem::path& file = canvas_settings_file_path());

}  // namespace zeph
