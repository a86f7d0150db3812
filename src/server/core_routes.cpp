// Health, the endpoint catalogue, the job routes, UI actions, agent research events and the UI event stream.
#include "server/core_routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/ids.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "server/envelope.h"
#include "server/event_stream.h"
#include "server/extract.h"
#include "server/route_table.h"

namespace zeph {

// Turns requests into replies for the routes that need no work beyond the component passed in. A
// handler that takes input reads it first and returns the refusal at once if that fails, so the
// component is touched only with parsed input. Results mostly go out in the envelope; health and
// the UI command list are bare JSON. Agent events are sent to the EventSender that the event
// stream subscribes to, while UI actions are handed to both that sender and the queue which the
// command list empties.
struct UiActionRequest {
  std::string action;
};

template <>
struct JsonRecord<UiActionRequest> {
  static constexpr std::string_view name = "UiActionRequest";
  // Ties the JSON key to the member for json_body; a new member needs its own entry here to be
  // read.
  static constexpr auto fields = std::make_tuple(json_field("action", &UiActionRequest::action));
};

namespace {

// The text fields keep these defaults in every answer; health_handler_cli fills in the other
// three.
struct HealthResponseCli {
  std::string status = "ok";
  std::string message = "healthy";
  std::string version = "0.2.17";
  bool api_key_required = false;
  std::int64_t timestamp = 0;
  std::uint64_t uptime_seconds = 0;
};

void write_json(JsonWriter& w, const HealthResponseCli& h) {
  w.begin_object();
  w.field("status", h.status);
  w.field("message", h.message);
  w.field("version", h.version);
  w.field("api_key_required", h.api_key_required);
  w.field("timestamp", h.timestamp);
  w.field("uptime_seconds", h.uptime_seconds);
  w.end_object();
}

std::string catalogue_json() {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("endpoints");
  w.begin_array();
  // The catalogue answers the listed rows only, on purpose: agents learn the main routes from it, not every route.
  for (const CatalogueEntry& row : api_catalogue(kApiRoutes)) {
    w.begin_object();
    // Table rows hold the path without the prefix, so it is added here to give clients a path they
    // can call.
    w.field("path", std::string(kApiPrefix) + row.path);
    w.field("method", row.methods);
    w.field("description", row.description);
    w.key("query_params");
    // The parameter slots have a fixed number and unused ones are empty. An empty first slot means
    // the route takes none, which is written as null, not as an empty array.
    if (row.query_params[0].empty()) {
      w.null();
    } else {
      w.begin_array();
      for (auto p : row.query_params)
        if (!p.empty()) w.value(p);
      w.end_array();
    }
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

// A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
// number; it becomes 0 instead.
std::uint64_t unix_millis_or_zero() { return static_cast<std::uint64_t>(std::max<std::int64_t>(0, unix_millis_now())); }

}  // namespace

Reply health_handler_cli(HttpRequest&, bool api_key_required, std::chrono::steady_clock::time_point started_at) {
  HealthResponseCli h;
  h.api_key_required = api_key_required;
  h.timestamp = unix_seconds_now();
  // The steady clock is unaffected by changes to the wall clock, so uptime does not jump when the
  // system time is corrected. The cast below drops fractions: 59.9 seconds reports 59.
  const auto up = std::chrono::steady_clock::now() - started_at;
  h.uptime_seconds = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(up).count()));
  return json_response(200, to_json(h));
}

// The catalogue text is built on the first request and reused; the language makes that
// initialisation happen once even when requests arrive together.
Reply endpoints_handler_cli(HttpRequest&) {
  // The rows never change; only the envelope's timestamp does.
  static const std::string data = catalogue_json();
  return success_envelope_raw(data);
}

Reply list_jobs_handler_cli(HttpRequest&, JobRegistry& jobs) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.field("jobs", jobs.list());
  w.field("max_concurrent", static_cast<std::uint64_t>(JobRegistry::kMaxRunning));
  w.end_object();
  return success_envelope_raw(out);
}

Reply job_result_handler_cli(HttpRequest& req, JobRegistry& jobs) {
  auto id = path_text(req, "id");
  if (!id) return refuse(id.error());
  return success_envelope(jobs.get_result(*id));
}

Reply cancel_job_handler_cli(HttpRequest& req, JobRegistry& jobs) {
  auto id = path_text(req, "id");
  if (!id) return refuse(id.error());
  // A job that cannot be cancelled still answers HTTP 200, so callers must read the envelope's
  // status field to tell the two outcomes apart.
  if (!jobs.cancel(*id))
    return error_envelope(
        200,
        fmt::format("No running job '{}'. It may have already finished \u2014 call list_jobs for active jobs.", *id));
  nlohmann::json data = {{"cancel_requested", true},
                         {"id", *id},
                         {"note", "The job stops at its next checkpoint; it disappears from /api/jobs once it exits."}};
  return success_envelope(data);
}

Reply ai_events_handler_cli(HttpRequest&, const EventSender& events) {
  return event_stream_response(std::make_shared<ChannelEventSource>(events.subscribe(), ChannelStreamOptions{}));
}

Reply agent_research_event_handler_cli(HttpRequest& req, const EventSender& events) {
  auto body = json_body<nlohmann::json>(req);
  if (!body) return refuse(body.error());
  nlohmann::json& event = *body;
  // Indexing an array, string or number by key would throw in the JSON library, so anything but an
  // object is answered here.
  if (!event.is_object()) return error_envelope(200, "event must be a JSON object");
  // The type is overwritten whatever the caller sent, while the fields below are filled only when
  // absent. A key that is present with null counts as present: {"title": null} keeps its null.
  event["type"] = "AGENT_RESEARCH_EVENT";
  if (!event.contains("event_type")) event["event_type"] = "note";
  if (!event.contains("title")) event["title"] = "Agent update";
  if (!event.contains("source")) event["source"] = "agent";
  // This is in milliseconds, unlike the envelope's own timestamp, which is in seconds.
  if (!event.contains("timestamp")) event["timestamp"] = unix_millis_or_zero();
  events.send(to_json(event));
  return success_envelope(event);
}

Reply ui_commands_handler_cli(HttpRequest&, UiCommandQueue& queue) {
  return json_response(200, to_json(queue.take_all()));
}

Reply ui_action_post_handler_cli(HttpRequest& req, UiCommandQueue& queue, const EventSender& events) {
  auto body = json_body<UiActionRequest>(req);
  if (!body) return refuse(body.error());
  // The text is formatted before the action is moved into the queue call, because the string's
  // content cannot be relied on afterwards.
  std::string message = fmt::format("UI action '{}' queued.", body->action);
  enqueue_ui_action(queue, events, std::move(body->action));
  return success_message(message);
}

}  // namespace zeph
