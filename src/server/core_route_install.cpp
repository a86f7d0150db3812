// Binds the server's own handlers to the parts of the state they work on.
#include "server/core_routes.h"
#include "server/route_table.h"
#include "server/state.h"

namespace zeph {

// Pairs each method and path with a factory rather than a finished handler. A factory receives the
// shared state, picks out the components its route needs and returns the Handler that later runs
// per request. Paths are written without the /api prefix that clients see.
void install_core_routes(ApiHandlerRegistry& handlers) {
  using State = std::shared_ptr<AppStateCli>;
  handlers
      .install("GET", "/health",
               [](const State& s) -> Handler {
                 // Both values are copied when the handler is made, so the handler holds no
                 // reference to the state and never sees the key itself, only whether one exists.
                 const bool key = s->api_key.has_value();
                 const auto started = s->started_at;
                 return [key, started](HttpRequest& req) { return health_handler_cli(req, key, started); };
               })
      .install("GET", "/endpoints",
               [](const State&) -> Handler { return [](HttpRequest& req) { return endpoints_handler_cli(req); }; })
      .install("GET", "/events",
               [](const State& s) -> Handler {
                 // Capturing the shared pointer by value keeps the state alive as long as the
                 // handler, so the reference to events_tx stays valid.
                 return [s](HttpRequest& req) { return ai_events_handler_cli(req, s->events_tx); };
               })
      .install("POST", "/agent-research-event",
               [](const State& s) -> Handler {
                 return [s](HttpRequest& req) { return agent_research_event_handler_cli(req, s->events_tx); };
               })
      .install("GET", "/ui_commands",
               [](const State& s) -> Handler {
                 return [s](HttpRequest& req) { return ui_commands_handler_cli(req, s->ui_commands); };
               })
      .install("POST", "/ui-action",
               [](const State& s) -> Handler {
                 return [s](HttpRequest& req) { return ui_action_post_handler_cli(req, s->ui_commands, s->events_tx); };
               })
      .install("GET", "/jobs",
               [](const State& s) -> Handler {
                 return [s](HttpRequest& req) { return list_jobs_handler_cli(req, *s->jobs); };
               })
      .install("GET", "/jobs/:id/result",
               [](const State& s) -> Handler {
                 // The handler looks the job up under "id", so the ":id" segment must keep that
                 // name.
                 return [s](HttpRequest& req) { return job_result_handler_cli(req, *s->jobs); };
               })
      .install("POST", "/jobs/:id/cancel", [](const State& s) -> Handler {
        return [s](HttpRequest& req) { return cancel_job_handler_cli(req, *s->jobs); };
      });
}

}  // namespace zeph
