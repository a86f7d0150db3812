// Every feature lab route works on the blocking pool: the analysis computes, the registry routes do file work.
#include "feature_lab/routes.h"

#include "base/ids.h"
#include "feature_lab/analyze.h"
#include "feature_lab/registry.h"
#include "server/envelope.h"
#include "server/extract.h"
#include "server/state.h"

namespace zeph {
namespace {

// Connects the feature lab's HTTP routes to the analysis and the registry functions. Routes with a
// body parse it first and refuse a bad one at once; the rest runs inside Reply::blocking. The
// registry path is worked out from the state's store on each request, and a change's outcome
// becomes a success envelope when it holds a registry, otherwise an error envelope with its status
// and message.
HttpResponse registry_response(const RegistryOutcome& r) {
  if (r.registry) return success_envelope(*r.registry);
  return error_envelope(r.status, r.message);
}

}  // namespace

void install_feature_lab_routes(ApiHandlerRegistry& handlers) {
  using State = std::shared_ptr<AppStateCli>;
  // Each install has two layers: the outer lambda takes the shared state and returns the handler,
  // and the inner one runs per request. Capturing the shared_ptr by value keeps the state alive
  // for work still running.
  handlers
      .install("POST", "/feature-lab/analyze",
               [](const State& s) -> Handler {
                 return [s](HttpRequest& req) -> Reply {
                   auto body = json_body<FeatureLabAnalyzeRequest>(req);
                   if (!body) return refuse(body.error());
                   // The body is moved into the closure because the handler's local is gone once
                   // it returns.
                   return Reply::blocking(
                       [s, r = std::move(*body)] { return research_response(feature_lab_analyze_handler_cli(*s, r)); });
                 };
               })
      .install("GET", "/feature-lab/registry",
               [](const State& s) -> Handler {
                 return [s](HttpRequest&) -> Reply {
                   return Reply::blocking(
                       [s] { return success_envelope(load_feature_registry(feature_registry_path(s->store))); });
                 };
               })
      .install("POST", "/feature-lab/promote",
               [](const State& s) -> Handler {
                 return [s](HttpRequest& req) -> Reply {
                   auto body = json_body<FeaturePromoteRequest>(req);
                   if (!body) return refuse(body.error());
                   return Reply::blocking([s, r = std::move(*body)] {
                     // The time is taken when the work runs, before promote_feature waits for the
                     // file's lock, so a long wait does not move it.
                     return registry_response(promote_feature(feature_registry_path(s->store), r, unix_seconds_now()));
                   });
                 };
               })
      .install("POST", "/feature-lab/demote", [](const State& s) -> Handler {
        return [s](HttpRequest& req) -> Reply {
          auto body = json_body<FeatureDemoteRequest>(req);
          if (!body) return refuse(body.error());
          return Reply::blocking([s, r = std::move(*body)] {
            return registry_response(demote_feature(feature_registry_path(s->store), r));
          });
        };
      });
}

}  // namespace zeph
