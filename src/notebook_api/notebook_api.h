// The research notebook's routes: hypothesis cards, canvas notes and settings, report analysis, the hypothesis map,
// curation, the agent context pack and combination suggestions. Every handler does its work on the blocking pool
// (store files, and the memory service for recall, advisory and learning notes).
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "notebook/cards.h"
#include "notebook/mnema_bridge.h"
#include "server/envelope.h"
#include "server/http.h"
#include "server/route_table.h"

namespace zeph {

class AppStateCli;
using NotebookState = std::shared_ptr<AppStateCli>;

// The create route's whole outcome, for in-process callers too: `data` is present exactly when the card was stored
// (its id is the new card's id); an error envelope means nothing was stored. `status`, when given, receives the
// route's status: 200, or 500 when the file could not be written. Blocking (the advisory may wait on the memory
// service for about a second): call it off the I/O threads.
ApiResponseCli<Hypothesis> create_hypothesis_card(AppStateCli& state, HypothesisCreate request,
                                                  MnemaBridge& bridge = mnema_bridge(), int* status = nullptr);
// The patch route's outcome: the updated card, an error envelope without data when the file could not be written
// (the route's 500; nothing changed), or nullopt when no card has the id (the route's bare 404).
std::optional<ApiResponseCli<Hypothesis>> patch_hypothesis_card(AppStateCli& state, std::string_view id,
                                                                const HypothesisPatch& patch,
                                                                MnemaBridge& bridge = mnema_bridge());

Reply hypotheses_list_handler_cli(HttpRequest& req, const NotebookState& state);
Reply hypotheses_create_handler_cli(HttpRequest& req, const NotebookState& state);
Reply hypothesis_patch_handler_cli(HttpRequest& req, const NotebookState& state);
Reply hypothesis_delete_handler_cli(HttpRequest& req, const NotebookState& state);
Reply hypotheses_clear_rejected_handler_cli(HttpRequest& req, const NotebookState& state);
Reply hypotheses_analyze_handler_cli(HttpRequest& req, const NotebookState& state);
Reply hypothesis_map_handler_cli(HttpRequest& req, const NotebookState& state);
Reply hypotheses_curate_handler_cli(HttpRequest& req, const NotebookState& state);
Reply hypothesis_context_handler_cli(HttpRequest& req, const NotebookState& state);
Reply hypothesis_suggestions_handler_cli(HttpRequest& req, const NotebookState& state);
Reply canvas_notes_list_handler_cli(HttpRequest& req, const NotebookState& state);
Reply canvas_notes_create_handler_cli(HttpRequest& req, const NotebookState& state);
Reply canvas_note_patch_handler_cli(HttpRequest& req, const NotebookState& state);
Reply canvas_note_delete_handler_cli(HttpRequest& req, const NotebookState& state);
Reply canvas_settings_get_handler_cli(HttpRequest& req, const NotebookState& state);
Reply canvas_settings_patch_handler_cli(HttpRequest& req, const NotebookState& state);

void install_notebook_routes(ApiHandlerRegistry& handlers);

}  // namespace zeph
