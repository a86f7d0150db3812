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

// The card creator of one server state: the notebook's hypothesis-create body, called in-process.
using PatternCardCreatorFactory = std::function<PatternCardCreator(const std::shared_ptr<AppStateCli>&)>;

// Without a factory, discovery answers every card creation as unavailable (no card, no id).
void install_pattern_routes(ApiHandlerRegistry& handlers, PatternCardCreatorFactory card_creator = {});

}  // namespace zeph
