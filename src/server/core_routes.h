// Handlers of the server's own routes: health, the endpoint catalogue, the job routes, UI actions, agent research
// events and the UI event stream. Each reads its own request and touches only the components it is given.
#pragma once

#include <chrono>

#include "server/http.h"
#include "server/jobs.h"
#include "server/ui_events.h"

namespace zeph {

// GET /api/health: the bare health record, never an envelope, never a key check.
Reply health_handler_cli(HttpRequest& req, bool api_key_required, std::chrono::steady_clock::time_point started_at);
// GET /api/endpoints: the catalogue of the listed rows of the route table, the same on every call.
Reply endpoints_handler_cli(HttpRequest& req);

// GET /api/jobs, GET /api/jobs/:id/result, POST /api/jobs/:id/cancel.
Reply list_jobs_handler_cli(HttpRequest& req, JobRegistry& jobs);
Reply job_result_handler_cli(HttpRequest& req, JobRegistry& jobs);
Reply cancel_job_handler_cli(HttpRequest& req, JobRegistry& jobs);

// GET /api/events: subscribes when called, so only later messages reach the stream.
Reply ai_events_handler_cli(HttpRequest& req, const EventSender& events);
// POST /api/agent-research-event.
Reply agent_research_event_handler_cli(HttpRequest& req, const EventSender& events);
// GET /api/ui_commands: takes every queued action (each is delivered once).
Reply ui_commands_handler_cli(HttpRequest& req, UiCommandQueue& queue);
// POST /api/ui-action.
Reply ui_action_post_handler_cli(HttpRequest& req, UiCommandQueue& queue, const EventSender& events);

}  // namespace zeph
