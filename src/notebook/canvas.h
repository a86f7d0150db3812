// Canvas notes and the canvas settings: creation and patch requests and what they change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json_reader.h"
#include "notebook/notebook.h"

namespace zeph {

inline constexpr std::size_t kMaxCanvasNotes = 300;

struct CanvasNoteCreate {
  std::optional<std::string> note_type;  // absent or null: "idea"
  std::string title;
  std::string body;
  std::optional<std::string> hypothesis_id;
  std::vector<std::string> report_ids;
  std::vector<std::string> tags;
};

template <>
struct JsonRecord<CanvasNoteCreate> {
  static constexpr std::string_view name = "CanvasNoteCreate";
  static constexpr auto fields =
      std::make_tuple(json_field("note_type", &CanvasNoteCreate::note_type, JsonDefault),
                      json_field("title", &CanvasNoteCreate::title), json_field("body", &CanvasNoteCreate::body),
                      json_field("hypothesis_id", &CanvasNoteCreate::hypothesis_id, JsonDefault),
                      json_field("report_ids", &CanvasNoteCreate::report_ids, JsonDefault),
                      json_field("tags", &CanvasNoteCreate::tags, JsonDefault));
};

struct CanvasNotePatch {
  std::optional<std::string> note_type;
  std::optional<std::string> title;
  std::optional<std::string> body;
  std::optional<std::optional<std::string>> hypothesis_id;  // engaged-empty: an explicit null clears the link
  std::optional<std::vector<std::string>> report_ids;
  std::optional<std::vector<std::string>> tags;
};

template <>
struct JsonRecord<CanvasNotePatch> {
  static constexpr std::string_view name = "CanvasNotePatch";
  static constexpr auto fields =
      std::make_tuple(json_field("note_type", &CanvasNotePatch::note_type, JsonDefault),
                      json_field("title", &CanvasNotePatch::title, JsonDefault),
                      json_field("body", &CanvasNotePatch::body, JsonDefault),
                      json_field("hypothesis_id", &CanvasNotePatch::hypothesis_id, JsonDefault),
                      json_field("report_ids", &CanvasNotePatch::report_ids, JsonDefault),
                      json_field("tags", &CanvasNotePatch::tags, JsonDefault));
};

CanvasNote build_canvas_note(CanvasNoteCreate request, std::string id, std::int64_t now_s);
void apply_canvas_note_patch(CanvasNote& note, const CanvasNotePatch& patch, std::int64_t now_s);
// Only three keys of an object body are looked at; any other body changes nothing.
void apply_canvas_settings_body(CanvasSettings& settings, const nlohmann::json& body);
// The keys of an object body that are none of those three.
std::vector<std::string> canvas_settings_unread_keys(const nlohmann::json& body);

}  // namespace zeph
