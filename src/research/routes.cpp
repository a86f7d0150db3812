// The heavy bodies run on the blocking pool; the three help routes answer at once.
#include "research/routes.h"

#include "backtest_api/rules_service.h"
#include "research/authoring.h"
#include "research/monte_carlo.h"
#include "research/sweep.h"
#include "research/walk_forward.h"
#include "server/client_watch.h"
#include "server/envelope.h"
#include "server/extract.h"
#include "server/state.h"

namespace zeph {
namespace {

// The document is the one under `strategy_json` when the request gives one, else the body itself (inline).
std::optional<DocumentSource> research_document(const HttpRequest& req, bool under_strategy_json) {
  std::vector<JsonPathSegment> path;
  if (under_strategy_json) path.push_back(json_key_step("strategy_json"));
  return sent_document(req, std::move(path));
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
                   auto body = json_body<MonteCarloRequest>(req);
                   if (!body) return refuse(body.error());
                   auto source = research_document(req, body->strategy_json.has_value());
                   return Reply::blocking([s, r = std::move(*body), source = std::move(source)] {
                     return research_response(monte_carlo_handler_cli(*s, r, nullptr, source ? &*source : nullptr));
                   });
                 };
               })
      .install("POST", "/walk-forward",
               [](const State& s) -> Handler {
                 return [s](HttpRequest& req) -> Reply {
                   auto body = json_body<WalkForwardRequest>(req);
                   if (!body) return refuse(body.error());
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
                 return [](HttpRequest&) -> Reply { return success_envelope(strategy_schema_document()); };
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
