// The pattern routes: the searches over the loaded dataset and the saved pattern library. Each handler is a plain
// function of the server state and the request, callable in-process; install_pattern_routes binds them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "patterns/analogues.h"
#include "patterns/candlesticks.h"
#include "patterns/discovery.h"
#include "patterns/library.h"
#include "patterns/sketch.h"
#include "server/http.h"
#include "server/route_table.h"

namespace zeph {

class AppStateCli;

HttpResponse pattern_analogues_handler_cli(const AppStateCli& state, const PatternAnalogueRequest& req);
HttpResponse candlestick_pattern_handler_cli(const AppStateCli& state, const CandlestickPatternRequest& req);
HttpResponse pattern_sketch_handler_cli(const AppStateCli& state, const PatternSketchRequest& req);
// `create_card` saves the drafts that the request asks to persist; without one no card is made.
HttpResponse pattern_hypothesis_discovery_handler_cli(const AppStateCli& state,
                                                      const PatternHypothesisDiscoveryRequest& req,
                                                      const PatternCardCreator& create_card);

// The notebook's hypothesis-create body for one server state, called in-process: a new "active" card from the
// draft, duplicates allowed; the card's id when it was stored.
PatternCardCreator notebook_card_creator(const std::shared_ptr<AppStateCli>& state);

using PatternCardCreatorFactory = std::function<PatternCardCreator(const std::shared_ptr<AppStateCli>&)>;
// Discovery saves its drafts through `card_creator` (the notebook's create body when none is given).
void install_pattern_routes(ApiHandlerRegistry& handlers, PatternCardCreatorFactory card_creator = {});

}  // namespace zeph
