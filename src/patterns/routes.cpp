// Every search takes the current dataset snapshot (no copy, no lock), runs on the blocking pool, sends its event
// only on success and turns an exception of the work into the route's "... worker failed" answer.
#include "patterns/routes.h"

#include <fmt/format.h>

#include "server/envelope.h"
#include "server/extract.h"
#include "server/state.h"
#include "server/ui_events.h"

namespace zeph {

namespace {

template <class Search, class Event>
HttpResponse run_search(const AppStateCli& state, std::string_view failure, Search&& search, Event&& event) {
  const std::shared_ptr<const LoadedDataset> ds = state.dataset();
  if (!ds) return error_envelope(412, "No dataset loaded");
  try {
    auto result = search(*ds);
    if (!result) return error_envelope(400, result.error());
    event(*result);
    return success_envelope(*result);
  } catch (const std::exception& e) {
    return error_envelope(500, fmt::format("{} worker failed: {}", failure, e.what()));
  }
}

}  // namespace

HttpResponse pattern_analogues_handler_cli(const AppStateCli& state, const PatternAnalogueRequest& req) {
  return run_search(
      state, "Pattern search", [&](const LoadedDataset& ds) { return find_pattern_analogues_in_bars(ds.bars, req); },
      [&](const PatternAnalogueResponse& r) {
        nlohmann::json metrics = {{"matches", r.matches.size()},
                                  {"min_similarity", r.parameters.min_similarity},
                                  {"query_length", r.parameters.query_length}};
        broadcast_agent_research(state.events_tx, "pattern_analogues_search", "Pattern analogues found",
                                 fmt::format("{} historical shape matches \u00b7 bias {} \u00b7 horizons {}",
                                             r.matches.size(), r.directional_bias,
                                             horizon_list_text(r.parameters.forecast_horizons)),
                                 "active", std::move(metrics),
                                 "Historical close-shape analogues are discovery evidence, not a trade signal.");
      });
}

void install_pattern_routes(ApiHandlerRegistry& handlers) {
  using State = std::shared_ptr<AppStateCli>;
  handlers
      .install("POST", "/patterns/analogues",
               [](const State& s) -> Handler {
                 return [s](HttpRequest& req) -> Reply {
                   auto body = json_body<PatternAnalogueRequest>(req);
                   if (!body) return refuse(body.error());
                   return Reply::blocking(
                       [s, r = std::move(*body)] { return pattern_analogues_handler_cli(*s, r); });
                 };
               })
      .install("GET", "/patterns/library",
               [](const State& s) -> Handler {
                 return [s](HttpRequest&) -> Reply {
                   return Reply::blocking([s] { return pattern_library_list_handler_cli(s->store); });
                 };
               })
      .install("POST", "/patterns/library",
               [](const State& s) -> Handler {
                 return [s](HttpRequest& req) -> Reply {
                   auto body = json_body<SavePatternSignalRequest>(req);
                   if (!body) return refuse(body.error());
                   return Reply::blocking(
                       [s, r = std::move(*body)] { return pattern_library_save_handler_cli(s->store, r); });
                 };
               })
      .install("DELETE", "/patterns/library/:id", [](const State& s) -> Handler {
        return [s](HttpRequest& req) -> Reply {
          auto id = path_text(req, "id");
          if (!id) return refuse(id.error());
          return Reply::blocking([s, id = std::move(*id)] { return pattern_library_delete_handler_cli(s->store, id); });
        };
      });
}

}  // namespace zeph
