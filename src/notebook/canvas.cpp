// Canvas notes and the canvas settings.
#include "notebook/canvas.h"

namespace zeph {

using json = nlohmann::json;

// Builds canvas notes from requests and applies partial changes to notes and settings in place. A
// note patch arrives as typed optionals, while a settings body is raw JSON whose types are checked
// here. A missing note type becomes "idea", but an empty string is kept.
CanvasNote build_canvas_note(CanvasNoteCreate request, std::string id, std::int64_t now_s) {
  CanvasNote n;
  n.id = std::move(id);
  n.note_type = request.note_type ? std::move(*request.note_type) : std::string("idea");
  n.title = std::move(request.title);
  n.body = std::move(request.body);
  n.hypothesis_id = std::move(request.hypothesis_id);
  n.report_ids = std::move(request.report_ids);
  n.tags = std::move(request.tags);
  n.created_at = now_s;
  n.updated_at = now_s;
  return n;
}

// Lists in the patch replace the old ones whole. updated_at moves even for an empty patch.
void apply_canvas_note_patch(CanvasNote& n, const CanvasNotePatch& p, std::int64_t now_s) {
  if (p.note_type) n.note_type = *p.note_type;
  if (p.title) n.title = *p.title;
  if (p.body) n.body = *p.body;
  // The outer optional says whether to change the link; the inner one is the new value, possibly
  // none.
  if (p.hypothesis_id) n.hypothesis_id = *p.hypothesis_id;
  if (p.report_ids) n.report_ids = *p.report_ids;
  if (p.tags) n.tags = *p.tags;
  n.updated_at = now_s;
}

std::vector<std::string> canvas_settings_unread_keys(const json& body) {
  std::vector<std::string> out;
  if (!body.is_object()) return out;
  // Must name the same keys that apply_canvas_settings_body reads. A known key with a wrong type
  // is not listed.
  for (const auto& [key, value] : body.items())
    if (key != "exclude_rl" && key != "highlight_node_ids" && key != "focus_node_id") out.push_back(key);
  return out;
}

void apply_canvas_settings_body(CanvasSettings& s, const json& body) {
  if (!body.is_object()) return;
  if (auto it = body.find("exclude_rl"); it != body.end() && it->is_boolean()) s.exclude_rl = it->get<bool>();
  // An array replaces the list without its non-strings: ["a", 5] leaves "a". Another type keeps
  // the old list.
  if (auto it = body.find("highlight_node_ids"); it != body.end() && it->is_array()) {
    s.highlight_node_ids.clear();
    for (const json& e : *it)
      if (e.is_string()) s.highlight_node_ids.push_back(e.get<std::string>());
  }
  // A missing key keeps the focus; null or another non-string clears it.
  if (auto it = body.find("focus_node_id"); it != body.end()) {
    if (it->is_string())
      s.focus_node_id = it->get<std::string>();
    else
      s.focus_node_id.reset();
  }
}

}  // namespace zeph
