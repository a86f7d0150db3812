// Notebook records, their files and the hypothesis reload.
#include "notebook/notebook.h"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "base/ids.h"
#include "base/json_list_reader.h"
#include "reports/store_file.h"

namespace zeph {
namespace {

// One set of read options serves the load, the check made before a file is replaced, and the
// public read functions. A text that passes the check is therefore accepted at the next load too;
// different limits in one place could let a write through that no later start can read.
constexpr JsonReadOptions kStoreRead{.max_depth = kStoreJsonMaxDepth};

// Notebook records hold only flat texts and lists, so the round trip cannot fail on depth; should it fail at all,
// an empty value would silently drop the record, so it throws instead.
template <class T>
nlohmann::json generic_of(const T& v) {
  // The value goes through the record's own JSON text, so write_json stays the one place that
  // decides which keys exist, and a key left out there is missing from the generic value too.
  auto g = parse_generic(to_json(v), kStoreJsonMaxDepth);
  if (!g) throw std::runtime_error(fmt::format("notebook record cannot be converted: {}", g.error().text_with_path()));
  return std::move(*g);
}

// Makes the check that replace_store_file is given along with the new text: it reads the text back
// as T exactly as load_store would and throws the result away, keeping just the error text. The
// lambda captures nothing, so it can outlive this call.
template <class T>
StoreTextCheck check_as() {
  return [](std::string_view text) -> std::expected<void, std::string> {
    auto r = read_json<T>(text, kStoreRead);
    if (!r) return std::unexpected(r.error().text_with_path());
    return {};
  };
}

// The line and its newline go out in a single fputs call, so that output from another thread does
// not land between them.
void warn(const std::string& line) { std::fputs((line + "\n").c_str(), stderr); }

template <class T>
std::expected<void, std::string> write_store(const T& value, const std::filesystem::path& file) {
  // The typed value is turned into text once, and check_as reads that same text back as T as part
  // of the replace. Both a failed check and a failed file operation arrive here as one error.
  if (auto r = replace_store_file(file, to_json(value, JsonLayout::Pretty), check_as<T>()); !r) {
    std::string error = store_save_error(file, r.error());
    warn(fmt::format("⚠️ {}", error));
    return std::unexpected(std::move(error));
  }
  return {};
}

// The file's record, or nullopt when it is missing or does not read (said on stderr: the file is set aside at the
// next write). Remembers what it saw.
template <class T>
std::optional<T> load_store(const std::filesystem::path& file, std::string_view what) {
  auto text = read_store_text(file);
  if (!text) {
    // The failed read brought no stamp, so one is taken here. A file that is not there is the
    // ordinary first start and stays silent; a warning is printed when something is present but
    // could not be read.
    FileStamp now = file_stamp(file);
    remember_stamp(file, now, false, text.error());
    if (now.present)
      warn(fmt::format("⚠️ {} could not be read ({}); using empty {}", file.string(), text.error(), what));
    return std::nullopt;
  }
  auto parsed = read_json<T>(text->text, kStoreRead);
  // The stamp that came with the text is remembered, not a fresh one. Were the file replaced after
  // the read, a fresh stamp would mark the new content as seen although the old one was parsed.
  remember_stamp(file, text->stamp, parsed.has_value(), parsed ? std::string() : parsed.error().text_with_path());
  if (!parsed) {
    warn(fmt::format("⚠️ {} does not read ({}); using empty {}", file.string(), parsed.error().text_with_path(),
                     what));
    return std::nullopt;
  }
  return std::move(*parsed);
}

}  // namespace

void write_json(JsonWriter& w, const Hypothesis& h) {
  w.begin_object();
  w.field("id", h.id);
  w.field("title", h.title);
  w.field("summary", h.summary);
  w.field("status", h.status);
  w.field("family", h.family);
  w.field("report_ids", h.report_ids);
  w.field("evidence", h.evidence);
  w.field("next_experiment", h.next_experiment);
  // This key and the three after it may be left out, because their fields are declared with
  // JsonDefault: a missing key reads back as the unset or empty value it stood for.
  if (h.parent_id) w.field("parent_id", *h.parent_id);
  if (h.mutation) w.field("mutation", *h.mutation);
  if (!h.lessons.empty()) w.field("lessons", h.lessons);
  if (!h.flags.empty()) w.field("flags", h.flags);
  w.field("created_at", h.created_at);
  w.field("updated_at", h.updated_at);
  w.end_object();
}

void write_json(JsonWriter& w, const CanvasNote& n) {
  w.begin_object();
  w.field("id", n.id);
  w.field("note_type", n.note_type);
  w.field("title", n.title);
  w.field("body", n.body);
  w.field("hypothesis_id", n.hypothesis_id);
  w.field("report_ids", n.report_ids);
  w.field("tags", n.tags);
  w.field("created_at", n.created_at);
  w.field("updated_at", n.updated_at);
  w.end_object();
}

void write_json(JsonWriter& w, const CanvasSettings& s) {
  w.begin_object();
  w.field("exclude_rl", s.exclude_rl);
  w.field("highlight_node_ids", s.highlight_node_ids);
  w.field("focus_node_id", s.focus_node_id);
  w.end_object();
}

nlohmann::json hypothesis_to_generic(const Hypothesis& h) { return generic_of(h); }
nlohmann::json canvas_note_to_generic(const CanvasNote& n) { return generic_of(n); }
nlohmann::json canvas_settings_to_generic(const CanvasSettings& s) { return generic_of(s); }

std::expected<std::vector<Hypothesis>, JsonError> read_hypotheses(std::string_view text) {
  return read_json_list<Hypothesis>(text, kStoreRead);
}
std::expected<std::vector<CanvasNote>, JsonError> read_canvas_notes(std::string_view text) {
  return read_json_list<CanvasNote>(text, kStoreRead);
}
std::expected<CanvasSettings, JsonError> read_canvas_settings(std::string_view text) {
  return read_json<CanvasSettings>(text, kStoreRead);
}

std::string make_hypothesis_id() { return make_record_id("hyp_", HYPOTHESIS_SEQ); }
std::string make_canvas_note_id() { return make_record_id("note_", HYPOTHESIS_SEQ); }

std::filesystem::path hypotheses_file_path(const std::filesystem::path& dir) {
  return store_file_path(StoreFile::Hypotheses, dir);
}
std::filesystem::path canvas_notes_file_path(const std::filesystem::path& dir) {
  return store_file_path(StoreFile::CanvasNotes, dir);
}
std::filesystem::path canvas_settings_file_path(const std::filesystem::path& dir) {
  return store_file_path(StoreFile::CanvasSettings, dir);
}

void persist_hypotheses(const std::vector<Hypothesis>& hypotheses, const std::filesystem::path& file) {
  (void)write_store(hypotheses, file);
}

std::expected<void, std::string> save_hypotheses(std::vector<Hypothesis>& hypotheses,
                                                 const std::filesystem::path& file) {
  auto written = write_store(hypotheses, file);
  // The list is rebuilt from the file after the failed write. If that file is missing or does not
  // read either, the list ends up empty. The error returned is still the one from the write.
  if (!written) hypotheses = load_hypotheses_from_disk(file);
  return written;
}

void refresh_hypotheses_if_stale(std::vector<Hypothesis>& hypotheses, const std::filesystem::path& file) {
  FileStamp now = file_stamp(file);
  if (!now.present) {
    // Absence alone does not empty the list: store_file_deleted decides whether the file counts as
    // deleted. Otherwise the cards in memory stay, for instance when none have been saved yet.
    if (store_file_deleted(file)) hypotheses.clear();
    return;
  }
  // An unchanged stamp ends the call before any reading or parsing, which keeps a refresh per
  // request cheap.
  if (now == seen_stamp(file)) return;
  // Only a successful load replaces the list. When the file does not read, the cards in memory
  // stay as they are, unlike load_hypotheses_from_disk, which answers with an empty list.
  if (auto loaded = load_store<std::vector<Hypothesis>>(file, "hypotheses")) hypotheses = std::move(*loaded);
}

std::expected<HypothesesChange, std::string> begin_hypotheses_change(std::timed_mutex& mu,
                                                                     std::vector<Hypothesis>& hypotheses,
                                                                     const std::filesystem::path& file) {
  auto lock = lock_store_file(file);
  // The second lock is tried only when the first was taken, and a failure of either ends up in
  // `list`. The test below thus covers both, and past it `lock` is known to hold a value.
  auto list = lock ? lock_store_list(mu, file) : std::unexpected(std::move(lock.error()));
  if (!list) {
    std::string error = store_save_error(file, list.error());
    warn(fmt::format("⚠️ {}", error));
    return std::unexpected(std::move(error));
  }
  // The refresh waits until both locks are held. Done earlier, another writer could still replace
  // the file before the change is saved, and that writer's cards would be lost.
  refresh_hypotheses_if_stale(hypotheses, file);
  return HypothesesChange{std::move(*lock), std::move(*list)};
}

std::vector<Hypothesis> load_hypotheses_from_disk(const std::filesystem::path& file) {
  return load_store<std::vector<Hypothesis>>(file, "hypotheses").value_or(std::vector<Hypothesis>{});
}

std::vector<CanvasNote> load_canvas_notes_from_disk(const std::filesystem::path& file) {
  return load_store<std::vector<CanvasNote>>(file, "canvas notes").value_or(std::vector<CanvasNote>{});
}

std::expected<void, std::string> persist_canvas_notes(const std::vector<CanvasNote>& notes,
                                                      const std::filesystem::path& file) {
  return write_store(notes, file);
}

CanvasSettings load_canvas_settings_from_disk(const std::filesystem::path& file) {
  return load_store<CanvasSettings>(file, "canvas settings").value_or(CanvasSettings{});
}

std::expected<void, std::string> persist_canvas_settings(const CanvasSettings& settings,
                                                         const std::filesystem::path& file) {
  return write_store(settings, file);
}

std::expected<bool, std::string> update_canvas_notes(const std::function<bool(std::vector<CanvasNote>&)>& change,
                                                     const std::filesystem::path& file) {
  // The lock lives to the end of the function, so load, change and write form one step for other
  // holders of the same lock.
  auto lock = lock_store_file(file);
  if (!lock) return std::unexpected(store_save_error(file, lock.error()));
  auto notes = load_canvas_notes_from_disk(file);
  // When `change` returns false nothing is written, even if it altered its copy of the notes.
  if (!change(notes)) return false;
  // write_store has already worded this error and printed it, so it is passed on as it is; the
  // lock's error above still needs store_save_error for the same wording.
  if (auto w = persist_canvas_notes(notes, file); !w) return std::unexpected(std::move(w.error()));
  return true;
}

std::expected<bool, std::string> update_canvas_settings(const std::function<bool(CanvasSettings&)>& change,
                                                        const std::filesystem::path& file) {
  auto lock = lock_store_file(file);
  if (!lock) return std::unexpected(store_save_error(file, lock.error()));
  // A missing or unreadable file gives the default settings, so `change` may be working on
  // defaults, and returning true then writes them out with its edits.
  auto settings = load_canvas_settings_from_disk(file);
  if (!change(settings)) return false;
  if (auto w = persist_canvas_settings(settings, file); !w) return std::unexpected(std::move(w.error()));
  return true;
}

}  // namespace zeph
