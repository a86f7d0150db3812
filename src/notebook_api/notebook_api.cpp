// Notebook routes. Locks are taken one at a time (reports, then hypotheses, never both at once); the canvas notes
// file's own lock may be taken inside the hypotheses lock, never the other way round.
#include "notebook_api/notebook_api.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "base/ids.h"
#include "notebook/analysis.h"
#include "notebook/canvas.h"
#include "notebook/context_pack.h"
#include "notebook/curation.h"
#include "notebook/map.h"
#include "notebook/free_in_background.h"
#include "reports/reports_store.h"
#include "server/extract.h"
#include "server/state.h"

namespace zeph {
namespace {

using json = nlohmann::json;

// The list is returned by value, so callers work on their own reports without holding the reports
// lock. Maps and context packs point into it, so it must outlive them.
std::vector<Report> copy_reports(AppStateCli& s) { return current_reports(s.reports, reports_file_path(s.store)); }

// The list is refreshed from the file if stale and then copied under one lock. The copy is
// finished before the guard is released, so a caller sees one consistent state and can filter or
// build from it unlocked.
std::vector<Hypothesis> copy_cards(AppStateCli& s) {
  std::lock_guard lock(s.hypotheses.mu);
  refresh_hypotheses_if_stale(s.hypotheses.value, hypotheses_file_path(s.store));
  return s.hypotheses.value;
}

// `after` must not exceed `before`, since the subtraction is unsigned. Going from 5 to 3 answers
// remaining 3, removed 2; an id that matched nothing answers removed 0 with success, not a 404.
HttpResponse counts_answer(std::size_t before, std::size_t after) {
  return success_envelope(
      json{{"remaining", static_cast<std::uint64_t>(after)}, {"removed", static_cast<std::uint64_t>(before - after)}});
}

// A record turned into a generic value: every object in it then has sorted keys, as answer objects do.
template <class T>
json generic(const T& v) {
  // The record is written as JSON text and parsed back. Text that does not parse within the depth
  // limit gives a JSON null rather than an error.
  auto g = parse_generic(to_json(v), kStoreJsonMaxDepth);
  return g ? std::move(*g) : json();
}

// The learning step after a creation or a patch, with no notebook lock held.
void learn_step(AppStateCli& s, MnemaBridge& bridge, const Hypothesis& card, std::string_view previous) {
  // The two cheap tests come first, so most calls end before the reports lock is touched.
  // `previous` is the old status, or "created" for a new card.
  if (!is_brain_worthy_transition(previous, card.status)) return;
  if (bridge.skip_cached()) return;
  std::optional<Report> best;
  {
    // The lock covers only the lookup. The result is a Report held by value, so the bridge call
    // after this block neither blocks report users nor reads a list that may have changed.
    std::lock_guard lock(s.reports.mu);
    best = strongest_linked_report(card, s.reports.value);
  }
  learn_hypothesis_outcome(bridge, card, best, previous);
}

}  // namespace

// Runs in two phases: under the lock it checks, inserts and saves the card; after release it frees
// evicted cards, does the learning step and asks for an advisory. Those later steps work on the
// local `card`, not on the shared list.
ApiResponseCli<Hypothesis> create_hypothesis_card(AppStateCli& s, HypothesisCreate request, MnemaBridge& bridge,
                                                  int* status) {
  // Only a failed lock or save changes this to 500. A refused creation keeps 200 and is told apart
  // by its error envelope.
  if (status) *status = 200;
  const std::int64_t now_s = unix_seconds_now();
  const std::uint64_t seq = HYPOTHESIS_SEQ.fetch_add(1);  // used up even by a refused creation
  Hypothesis card;
  std::vector<Hypothesis> evicted;
  {
    const auto file = hypotheses_file_path(s.store);
    // Kept in scope to the end of the block, so the duplicate check, the insertion and the save
    // form one change. Releasing it earlier would let another request add a near duplicate between
    // check and insert.
    auto file_lock = begin_hypotheses_change(s.hypotheses.mu, s.hypotheses.value, file);
    if (!file_lock) {
      if (status) *status = 500;
      return ApiResponseCli<Hypothesis>::error(std::move(file_lock.error()));
    }
    // Must come before the card is built, because building moves the request's fields away.
    if (auto refusal = hypothesis_create_refusal(s.hypotheses.value, request))
      return ApiResponseCli<Hypothesis>::error(std::move(*refusal));
    card = build_hypothesis_card(std::move(request), record_id_from("hyp_", seq), now_s);
    // `card` is passed as a copy, since it is still needed for learning and for the answer. What
    // the cap cuts is kept in `evicted`, declared outside the block so that it outlives the lock.
    evicted = add_hypothesis_at_front(s.hypotheses.value, card);
    if (auto saved = save_hypotheses(s.hypotheses.value, file); !saved) {
      if (status) *status = 500;
      free_in_background(std::move(evicted));
      return ApiResponseCli<Hypothesis>::error(std::move(saved.error()));
    }
  }
  // Placed after the block so that destroying a large old list does not lengthen the time the
  // cards are locked.
  free_in_background(std::move(evicted));
  learn_step(s, bridge, card, "created");
  std::optional<std::string> advisory;
  // The advisory is only a hint added to a successful answer. It is asked for after the save, so
  // neither a skipped nor a throwing bridge can undo the creation.
  if (!bridge.skip_cached()) {
    try {
      advisory = bridge.similar_idea_advisory(fmt::format("{} {}", card.title, card.summary));
    } catch (...) {
      advisory.reset();  // the card is stored; an advisory that failed is just not given
    }
  }
  // The card is moved only here, after its last use in the advisory text. An absent advisory
  // leaves the envelope's message empty.
  auto env = ApiResponseCli<Hypothesis>::success(std::move(card));
  env.message = std::move(advisory);
  return env;
}

// Has three outcomes: nullopt when no card has the id, an error envelope when locking or saving
// fails, and a success envelope with the patched card. The handler turns these into 404, 500 and
// 200.
std::optional<ApiResponseCli<Hypothesis>> patch_hypothesis_card(AppStateCli& s, std::string_view id,
                                                                const HypothesisPatch& patch, MnemaBridge& bridge) {
  Hypothesis card;
  std::string previous;
  {
    const auto file = hypotheses_file_path(s.store);
    auto file_lock = begin_hypotheses_change(s.hypotheses.mu, s.hypotheses.value, file);
    if (!file_lock) return ApiResponseCli<Hypothesis>::error(std::move(file_lock.error()));
    auto it = std::find_if(s.hypotheses.value.begin(), s.hypotheses.value.end(),
                           [&](const Hypothesis& h) { return h.id == id; });
    if (it == s.hypotheses.value.end()) return std::nullopt;
    // Copied before the patch, which may overwrite the status. The learning step needs both values
    // to see whether the card moved to a decisive status.
    previous = it->status;
    apply_hypothesis_patch(*it, patch, unix_seconds_now());
    // A copy is taken because the iterator must not be used once the lock is gone; learning and
    // the answer both run after that.
    card = *it;
    if (auto saved = save_hypotheses(s.hypotheses.value, file); !saved)
      return ApiResponseCli<Hypothesis>::error(std::move(saved.error()));
  }
  learn_step(s, bridge, card, previous);
  return ApiResponseCli<Hypothesis>::success(std::move(card));
}

// The query is parsed before the blocking work is queued, so a malformed one is refused at once.
// The lambda owns the parsed query and the state and does not refer back to `req`; the other
// handlers follow the same pattern.
Reply hypotheses_list_handler_cli(HttpRequest& req, const NotebookState& state) {
  auto query = query_record<HypothesisListQuery>(req);
  if (!query) return refuse(query.error());
  return Reply::blocking(
      [state, q = std::move(*query)] { return success_envelope(filter_hypotheses(copy_cards(*state), q)); });
}

Reply hypotheses_create_handler_cli(HttpRequest& req, const NotebookState& state) {
  auto body = json_body<HypothesisCreate>(req);
  if (!body) return refuse(body.error());
  // `mutable` lets the body be moved into the creation instead of copied, so this lambda is good
  // for one run only.
  return Reply::blocking([state, b = std::move(*body)]() mutable {
    int status = 200;
    auto env = create_hypothesis_card(*state, std::move(b), mnema_bridge(), &status);
    return envelope_response(status, env);
  });
}

Reply hypothesis_patch_handler_cli(HttpRequest& req, const NotebookState& state) {
  auto id = path_text(req, "id");
  if (!id) return refuse(id.error());
  auto body = json_body<HypothesisPatch>(req);
  if (!body) return refuse(body.error());
  return Reply::blocking([state, id = std::move(*id), b = std::move(*body)] {
    auto env = patch_hypothesis_card(*state, id, b);
    if (!env) return status_response(404);
    // Success envelopes carry the card as data and error envelopes carry none, so the presence of
    // data picks the code.
    return envelope_response(env->data ? 200 : 500, *env);
  });
}

Reply hypothesis_delete_handler_cli(HttpRequest& req, const NotebookState& state) {
  auto id = path_text(req, "id");
  if (!id) return refuse(id.error());
  return Reply::blocking([state, id = std::move(*id)] {
    AppStateCli& s = *state;
    const auto file = hypotheses_file_path(s.store);
    auto file_lock = begin_hypotheses_change(s.hypotheses.mu, s.hypotheses.value, file);
    if (!file_lock) return error_envelope(500, file_lock.error());
    // Counted under the lock, so the difference to the size after erasing is this request's own
    // removals.
    const std::size_t before = s.hypotheses.value.size();
    std::erase_if(s.hypotheses.value, [&](const Hypothesis& h) { return h.id == id; });
    if (auto saved = save_hypotheses(s.hypotheses.value, file); !saved) return error_envelope(500, saved.error());
    return counts_answer(before, s.hypotheses.value.size());
  });
}

Reply hypotheses_clear_rejected_handler_cli(HttpRequest&, const NotebookState& state) {
  return Reply::blocking([state] {
    AppStateCli& s = *state;
    const auto file = hypotheses_file_path(s.store);
    auto file_lock = begin_hypotheses_change(s.hypotheses.mu, s.hypotheses.value, file);
    if (!file_lock) return error_envelope(500, file_lock.error());
    const std::size_t before = s.hypotheses.value.size();
    // Only the exact status "rejected" is removed; archived cards stay.
    std::erase_if(s.hypotheses.value, [](const Hypothesis& h) { return h.status == "rejected"; });
    if (auto saved = save_hypotheses(s.hypotheses.value, file); !saved) return error_envelope(500, saved.error());
    return counts_answer(before, s.hypotheses.value.size());
  });
}

// Creates cluster cards from the reports, caps and saves the list, then answers with a map and
// context pack of the result. The card lock is held to the end, because the map and the pack point
// into the shared card list itself rather than a copy.
Reply hypotheses_analyze_handler_cli(HttpRequest&, const NotebookState& state) {
  return Reply::blocking([state] {
    AppStateCli& s = *state;
    MnemaBridge& bridge = mnema_bridge();
    // Copied before the cards are locked, which keeps the rule that the two locks are not held
    // together.
    const std::vector<Report> reports = copy_reports(s);
    const auto file = hypotheses_file_path(s.store);
    auto file_lock = begin_hypotheses_change(s.hypotheses.mu, s.hypotheses.value, file);
    if (!file_lock) return error_envelope(500, file_lock.error());
    std::vector<Hypothesis>& cards = s.hypotheses.value;
    const std::vector<Hypothesis> created = upsert_analysis_hypotheses(reports, cards, unix_seconds_now());
    const std::vector<CanvasNote> notes = load_canvas_notes_from_disk(canvas_notes_file_path(s.store));
    // The new cards sit at the front, so sparing `created.size()` of them protects exactly those.
    // With 998 cards and 4 created, the list of 1002 loses 2, neither of them among the first 4.
    apply_hypothesis_cap(cards, created.size());
    if (auto saved = save_hypotheses(cards, file); !saved) return error_envelope(500, saved.error());
    // Follows the save, so nothing is learned from cards that were not stored. It uses the local
    // `reports` rather than `learn_step`, which would take the reports lock inside the card lock.
    if (!bridge.skip_cached())
      for (const Hypothesis& h : created)
        if (is_brain_worthy_transition("created", h.status))
          learn_hypothesis_outcome(bridge, h, strongest_linked_report(h, reports), "created");
    json created_json = json::array();
    for (const Hypothesis& h : created) created_json.push_back(hypothesis_to_generic(h));
    // Built after the cap, since erasing cards later would leave its pointers dangling. `cards`
    // must not change from here until the data below is complete.
    const HypothesisMap map = build_hypothesis_map_from(reports, cards, notes, HypothesisMapQuery{});
    // Both views become JSON values that own their content, so the answer no longer depends on the
    // lists. Passing the map lets the pack reuse its family labels and lineage figures.
    json data{{"context", agent_context_pack_to_generic(
                              build_agent_context_pack(reports, cards, s.store, &map))},
              {"created", std::move(created_json)},
              {"created_count", static_cast<std::uint64_t>(created.size())},
              {"map", generic(map)},
              {"total_hypotheses", static_cast<std::uint64_t>(cards.size())}};
    return success_envelope(data);
  });
}

Reply hypothesis_map_handler_cli(HttpRequest& req, const NotebookState& state) {
  auto query = query_record<HypothesisMapQuery>(req);
  if (!query) return refuse(query.error());
  return Reply::blocking([state, q = std::move(*query)] {
    // The three lists are locals that outlive the map, which only points into them. No lock is
    // held while it is built.
    const std::vector<Report> reports = copy_reports(*state);
    const std::vector<Hypothesis> cards = copy_cards(*state);
    const std::vector<CanvasNote> notes = load_canvas_notes_from_disk(canvas_notes_file_path(state->store));
    return success_envelope(build_hypothesis_map_from(reports, cards, notes, q));
  });
}

// Changes cards and notes together: the notes are curated and saved inside the card lock, then the
// cards are capped and saved. The answer is built from the same lists.
Reply hypotheses_curate_handler_cli(HttpRequest&, const NotebookState& state) {
  return Reply::blocking([state] {
    AppStateCli& s = *state;
    const std::vector<Report> reports = copy_reports(s);
    const auto file = hypotheses_file_path(s.store);
    auto file_lock = begin_hypotheses_change(s.hypotheses.mu, s.hypotheses.value, file);
    if (!file_lock) return error_envelope(500, file_lock.error());
    std::vector<Hypothesis>& cards = s.hypotheses.value;
    json curation;
    std::vector<CanvasNote> notes;
    // The notes file stays locked from its read to its write, so a note written meanwhile is not lost.
    auto notes_saved = update_canvas_notes(
        [&](std::vector<CanvasNote>& file_notes) {
          curation = curate_hypotheses_and_notes(reports, cards, file_notes, unix_seconds_now());
          // Curation puts its brief at the front and this cuts from the end, so the brief survives
          // the limit of 300.
          if (file_notes.size() > kMaxCanvasNotes) file_notes.resize(kMaxCanvasNotes);
          // Copied out because the map needs the notes after the update has ended and `file_notes`
          // is out of reach.
          notes = file_notes;
          return true;
        },
        canvas_notes_file_path(s.store));
    if (!notes_saved) {
      // The cards were curated with the notes that are not saved: neither is kept.
      cards = load_hypotheses_from_disk(file);
      return error_envelope(500, notes_saved.error());
    }
    // Runs after curation so that cards just archived are among the first to go, ahead of active
    // ones. No card is spared, as curation adds none at the front.
    apply_hypothesis_cap(cards);
    if (auto saved = save_hypotheses(cards, file); !saved) return error_envelope(500, saved.error());
    const HypothesisMap map = build_hypothesis_map_from(reports, cards, notes, HypothesisMapQuery{});
    json data{{"context", agent_context_pack_to_generic(
                              build_agent_context_pack(reports, cards, s.store, &map))},
              {"curation", std::move(curation)},
              {"map", generic(map)}};
    return success_envelope(data);
  });
}

Reply hypothesis_context_handler_cli(HttpRequest&, const NotebookState& state) {
  return Reply::blocking([state] {
    const std::vector<Report> reports = copy_reports(*state);
    const std::vector<Hypothesis> cards = copy_cards(*state);
    // The pack points into the two local lists, so it has to be written out before this lambda
    // returns. The brain section is added afterwards because it extends a finished pack.
    AgentContextPack pack = build_agent_context_pack(reports, cards, state->store);
    attach_brain_section(pack);
    return success_envelope(pack);
  });
}

Reply hypothesis_suggestions_handler_cli(HttpRequest&, const NotebookState& state) {
  return Reply::blocking([state] { return success_envelope(hypothesis_suggestions(copy_reports(*state))); });
}

Reply canvas_notes_list_handler_cli(HttpRequest&, const NotebookState& state) {
  return Reply::blocking(
      [state] { return success_envelope(load_canvas_notes_from_disk(canvas_notes_file_path(state->store))); });
}

Reply canvas_notes_create_handler_cli(HttpRequest& req, const NotebookState& state) {
  auto body = json_body<CanvasNoteCreate>(req);
  if (!body) return refuse(body.error());
  return Reply::blocking([state, b = std::move(*body)]() mutable {
    CanvasNote note = build_canvas_note(std::move(b), make_canvas_note_id(), unix_seconds_now());
    auto saved = update_canvas_notes(
        [&](std::vector<CanvasNote>& notes) {
          // Newest first: inserting at the front and trimming the end means that with 300 notes
          // stored, the 301st entry, the last one, is dropped.
          notes.insert(notes.begin(), note);
          if (notes.size() > kMaxCanvasNotes) notes.resize(kMaxCanvasNotes);
          return true;
        },
        canvas_notes_file_path(state->store));
    if (!saved) return error_envelope(500, saved.error());
    return success_envelope(note);
  });
}

Reply canvas_note_patch_handler_cli(HttpRequest& req, const NotebookState& state) {
  auto id = path_text(req, "id");
  if (!id) return refuse(id.error());
  auto body = json_body<CanvasNotePatch>(req);
  if (!body) return refuse(body.error());
  return Reply::blocking([state, id = std::move(*id), b = std::move(*body)] {
    // Stays empty when no note has the id. A failed update is tested first and gives 500, so an
    // empty value after a good update can only mean 404.
    std::optional<CanvasNote> changed;
    auto saved = update_canvas_notes(
        [&](std::vector<CanvasNote>& notes) {
          auto it = std::find_if(notes.begin(), notes.end(), [&](const CanvasNote& n) { return n.id == id; });
          if (it == notes.end()) return false;
          apply_canvas_note_patch(*it, b, unix_seconds_now());
          changed = *it;
          return true;
        },
        canvas_notes_file_path(state->store));
    if (!saved) return error_envelope(500, saved.error());
    return changed ? success_envelope(*changed) : status_response(404);
  });
}

Reply canvas_note_delete_handler_cli(HttpRequest& req, const NotebookState& state) {
  auto id = path_text(req, "id");
  if (!id) return refuse(id.error());
  return Reply::blocking([state, id = std::move(*id)] {
    // Declared outside the callback because the note list is reachable only inside it, while the
    // counts are needed for the answer.
    std::size_t before = 0, after = 0;
    auto saved = update_canvas_notes(
        [&](std::vector<CanvasNote>& notes) {
          before = notes.size();
          std::erase_if(notes, [&](const CanvasNote& n) { return n.id == id; });
          after = notes.size();
          return true;
        },
        canvas_notes_file_path(state->store));
    if (!saved) return error_envelope(500, saved.error());
    return counts_answer(before, after);
  });
}

Reply canvas_settings_get_handler_cli(HttpRequest&, const NotebookState& state) {
  return Reply::blocking(
      [state] { return success_envelope(load_canvas_settings_from_disk(canvas_settings_file_path(state->store))); });
}

Reply canvas_settings_patch_handler_cli(HttpRequest& req, const NotebookState& state) {
  // Any JSON value is taken; one that is not an object changes nothing, and the file is still written.
  auto parsed = json_body<json>(req);
  if (!parsed) return refuse(parsed.error());
  json body = std::move(*parsed);
  // Has to happen here, while `req` is at hand and before `body` is moved into the blocking work.
  for (std::string& key : canvas_settings_unread_keys(body)) req.unread_keys.push_back(std::move(key));
  return Reply::blocking([state, body = std::move(body)] {
    CanvasSettings out;
    auto saved = update_canvas_settings(
        [&](CanvasSettings& settings) {
          apply_canvas_settings_body(settings, body);
          // Copied after the body is applied, so the answer shows the full settings as written,
          // not just the keys that were sent.
          out = settings;
          return true;
        },
        canvas_settings_file_path(state->store));
    if (!saved) return error_envelope(500, saved.error());
    return success_envelope(out);
  });
}

void install_notebook_routes(ApiHandlerRegistry& handlers) {
  using Fn = Reply (*)(HttpRequest&, const NotebookState&);
  // Works in two stages: a plain handler function becomes a factory, and the factory given a state
  // becomes the final handler. The state is captured by value, so the handler does not rely on the
  // reference passed at installation.
  auto bind = [](Fn fn) {
    return [fn](const NotebookState& s) -> Handler { return [s, fn](HttpRequest& req) { return fn(req, s); }; };
  };
  // The fixed paths under "/hypotheses/" use GET and POST, while ":id" uses PATCH and DELETE, so
  // no request fits both. A new GET or POST route on "/hypotheses/:id" would overlap with names
  // such as "map" or "curate".
  handlers.install("GET", "/hypotheses", bind(hypotheses_list_handler_cli))
      .install("POST", "/hypotheses", bind(hypotheses_create_handler_cli))
      .install("POST", "/hypotheses/analyze", bind(hypotheses_analyze_handler_cli))
      .install("POST", "/hypotheses/clear-rejected", bind(hypotheses_clear_rejected_handler_cli))
      .install("POST", "/hypotheses/curate", bind(hypotheses_curate_handler_cli))
      .install("GET", "/hypotheses/context", bind(hypothesis_context_handler_cli))
      .install("GET", "/hypotheses/map", bind(hypothesis_map_handler_cli))
      .install("GET", "/hypotheses/suggestions", bind(hypothesis_suggestions_handler_cli))
      .install("PATCH", "/hypotheses/:id", bind(hypothesis_patch_handler_cli))
      .install("DELETE", "/hypotheses/:id", bind(hypothesis_delete_handler_cli))
      .install("GET", "/canvas-notes", bind(canvas_notes_list_handler_cli))
      .install("POST", "/canvas-notes", bind(canvas_notes_create_handler_cli))
      .install("PATCH", "/canvas-notes/:id", bind(canvas_note_patch_handler_cli))
      .install("DELETE", "/canvas-notes/:id", bind(canvas_note_delete_handler_cli))
      .install("GET", "/canvas-settings", bind(canvas_settings_get_handler_cli))
      .install("PATCH", "/canvas-settings", bind(canvas_settings_patch_handler_cli))
      .install("POST", "/canvas-settings", bind(canvas_settings_patch_handler_cli));
}

}  // namespace zeph
