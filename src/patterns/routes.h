// The pattern routes: the searches over the loaded dataset and the saved pattern library. Each handler is a plain
// function of the server state and the request, callable in-process; install_pattern_routes binds them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "patterns/analogues.h"
#include "patterns/library.h"
#include "server/http.h"
#include "server/route_table.h"

namespace zeph {

class AppStateCli;

HttpResponse pattern_analogues_handler_cli(const AppStateCli& state, const PatternAnalogueRequest& req);

void install_pattern_routes(ApiHandlerRegistry& handlers);

}  // namespace zeph
