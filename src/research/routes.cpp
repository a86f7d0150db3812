// The heavy bodies run on the blocking pool; the three help routes answer at once.
#include "research/routes.h"

#include "backtest_api/rules_service.h"
#include "base/json_writer.h"
#include "research/authoring.h"
#include "research/monte_carlo.h"
#include "research/sweep.h"
#include "research/walk_forward.h"
#include "server/client_watch.h"
#include "server/envelope.h"
#include "server/extract.h"
#include "server/state.h"
#include "strategy/json_rules.h"

namespace zeph {
namespace {

// The document is the one under `strategy_json` when the request gives one, else the body itself (inline).
std::optional<DocumentSource> research_document(const HttpRequest& req, bool under_strategy_json) {
  std::vector<JsonPathSegment> path;
  if (under_strategy_json) path.push_back(json_key_step("strategy_json"));
  return sent_document(req, std::move(path));
}

// The body itself as a document: an object holding a rule key of either form and no `strategy_json`, the request's
// own keys taken out (`T`'s fields). None for any other body, or one giving `pnls` (its document does not run).
template <class T>
std::optional<nlohmann::json> inline_document(const JsonValue& body) {
  if (body.kind != JsonValue::Kind::Object || body.find("strategy_json") || body.find("pnls")) return std::nullopt;
  auto doc = read_generic(body);
  if (!doc || !holds_rule_keys(*doc)) return std::nullopt;
  for (std::string_view key : detail::field_names<T>()) doc->erase(std::string(key));
  return std::move(*doc);
}

// The route's request read from its body. A body that does not read and is itself a document is judged as one
// first, as every path judges a document: the first fault among its keys is the answer, and the request's own
// refusal only when the document has none (the planner runs on the blocking pool, without the dataset, which no
// reading fault needs).
template <class T>
std::expected<T, Reply> research_request(HttpRequest& req) {
  if (auto r = json_body_precheck(req)) return std::unexpected(Reply(refuse(*r)));
  auto parsed = parse_json(req.body);
  const BodyPlaces places = body_places(req);
  if (!parsed) return std::unexpected(Reply(refuse(json_error_refusal(parsed.error(), places))));
  auto body = read_request_value<T>(*parsed, places, &req.unread_keys);
  if (body) return std::move(*body);
  std::optional<nlohmann::json> doc = inline_document<T>(*parsed);
  if (!doc) return std::unexpected(Reply(refuse(body.error())));
  return std::unexpected(Reply::blocking(
      [doc = std::move(*doc), refusal = std::move(body.error()), source = sent_document(req)]() -> HttpResponse {
        auto planned = plan_rules_run({}, FeatureRowsView(), EngineConfig{}, doc, source ? &*source : nullptr);
        if (!planned) return research_response(std::unexpected(ResearchFailure{400, planned.error().message}));
        return refuse(refusal);
      }));
}

// The sweep's templates as the body lists them: under `strategy_templates`, or second in the array form.
std::optional<DocumentSource> sent_templates(const HttpRequest& req) {
  const std::size_t first = req.body.find_first_not_of(" \t\r\n");
  const bool positional = first != std::string::npos && req.body[first] == '[';
  return sent_document(req, {positional ? json_index_step(1) : json_key_step("strategy_templates")});
}

}  // namespace

void install_strategy_research_routes(ApiHandlerRegistry& handlers) {
  using State = std::shared_ptr<AppStateCli>;
  handlers
      .install("POST", "/monte-carlo",
               [](const State& s) -> Handler {
                 return [s](HttpRequest& req) -> Reply {
                   auto body = research_request<MonteCarloRequest>(req);
                   if (!body) return std::move(body.error());
                   auto source = research_document(req, body->strategy_json.has_value());
                   return Reply::blocking([s, r = std::move(*body), source = std::move(source)] {
                     return research_response(monte_carlo_handler_cli(*s, r, nullptr, source ? &*source : nullptr));
                   });
                 };
               })
      .install("POST", "/walk-forward",
               [](const State& s) -> Handler {
                 return [s](HttpRequest& req) -> Reply {
                   auto body = research_request<WalkForwardRequest>(req);
                   if (!body) return std::move(body.error());
                   auto source = research_document(req, body->strategy_json.has_value());
                   return Reply::blocking([s, r = std::move(*body), source = std::move(source)] {
                     return research_response(walk_forward_handler_cli(*s, r, nullptr, source ? &*source : nullptr));
                   });
                 };
               })
      .install("POST", "/strategy-sweep",
               [](const State& s) -> Handler {
                 return [s](HttpRequest& req) -> Reply {
                   auto body = json_body<StrategySweepRequest>(req);
                   if (!body) return refuse(body.error());
                   auto templates = sent_templates(req);
                   // A sweep is no registered job: it stops when its caller goes away (an agent's withdrawn call).
                   return Reply::blocking([s, r = std::move(*body), templates = std::move(templates)] {
                     auto gone = std::make_shared<std::atomic<bool>>(false);
                     if (auto watch = current_client_watch()) watch->on_gone([gone] { gone->store(true); });
                     return research_response(
                         strategy_sweep_handler_cli(*s, r, gone.get(), nullptr, templates ? &*templates : nullptr));
                   });
                 };
               })
      .install("GET", "/strategy-schema",
               [](const State&) -> Handler {
                 // Made once as the server starts: the document never changes, and a request served while memory
                 // is short then frees no JSON value, whose freeing needs memory too.
                 std::string text;
                 JsonWriter(text).value(strategy_schema_document());
                 return [text = std::make_shared<const std::string>(std::move(text))](HttpRequest&) -> Reply {
                   return success_envelope_raw(*text);
                 };
               })
      .install("GET", "/strategy-template",
               [](const State&) -> Handler {
                 return [](HttpRequest& req) -> Reply {
                   auto q = query_record<TemplateQuery>(req);
                   if (!q) return refuse(q.error());
                   return success_envelope(strategy_template_document(*q));
                 };
               })
      .install("POST", "/validate-strategy", [](const State& s) -> Handler {
        return [s](HttpRequest& req) -> Reply {
          auto body = json_body<nlohmann::json>(req);
          if (!body) return refuse(body.error());
          for (std::string& key : keys_beside_document(*body)) req.unread_keys.push_back(std::move(key));
          const std::optional<DocumentSource> source = sent_document(req);
          return success_envelope(validate_strategy_handler_cli(*s, *body, source ? &*source : nullptr));
        };
      });
}

}  // namespace zeph
