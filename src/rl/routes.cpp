// Route bodies of the RL subsystem. A training runs on a thread of its own (one at a time, admitted by the job
// registry) and finishes its report, job result and event even when the client has gone; evaluations and
// predictions run on the blocking pool over copies, holding no lock while they compute.
#include "rl/routes.h"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <thread>

#include "base/blocking_wait.h"
#include "base/thread_start.h"
#include "rl/evaluation.h"
#include "rl/model_checks.h"
#include "rl/training_runs.h"
#include "server/envelope.h"
#include "server/exception_answer.h"
#include "server/extract.h"
#include "server/state.h"

namespace zeph {

Reply rl_train_handler_cli(HttpRequest& http, const std::shared_ptr<AppStateCli>& state) {
  auto body = json_body<RlTrainRequest>(http);
  if (!body) return refuse(body.error());
  const RlTrainRequest& r = *body;
  std::shared_ptr<const LoadedDataset> snap = state->dataset();
  if (!snap) return error_envelope(412, "No dataset loaded");

  TrainPlan plan = plan_training(r, snap);
  // Refused before admission, like a basket: an episode over a long series with a wide network can take minutes.
  if (auto refused = rl_work_refusal(rl_single_training_work(plan))) return error_envelope(400, *refused);
  auto job = state->jobs->register_rl("rl_train", r.max_seconds);
  if (!job) return error_envelope(429, job.error());

  auto pending = std::make_shared<PendingResponse>();
  try {
    start_detached_thread("rl", [state, snap = std::move(snap), plan, job = std::move(*job), pending]() mutable {
      // The request's one bound on its waits for store locks: the report's and the job record's together.
      WaitBudget budget;
      std::optional<HttpResponse> answer;
      try {
        try {
          answer = run_training(state, snap, plan, job);
        } catch (const std::exception& e) {
          (void)job.fail(fmt::format("RL worker panicked: {}", exception_text(e)));
          answer = error_envelope(500, exception_text(e));
        }
        // Its own thread, so the pipeline that names set-aside files in a route's answer does not see its writes.
        answer = with_set_aside_notices(std::move(*answer));
      } catch (...) {
        answer.reset();  // not even the failure could be answered: its connection is closed
      }
      // The handle leaves the running set before the answer goes out, so a caller may start the next training
      // as soon as it has this one's answer.
      { JobHandle done = std::move(job); }
      if (!answer) return pending->abandon();
      pending->complete(std::move(*answer));
    });
  } catch (const std::exception& e) {
    return error_envelope(500, fmt::format("RL supervisor task failed: {}", exception_text(e)));
  }
  return Reply::pending(pending);
}

Reply rl_evaluate_handler_cli(HttpRequest& http, const std::shared_ptr<AppStateCli>& state) {
  auto body = json_body<RlEvaluateRequest>(http);
  if (!body) return refuse(body.error());
  return Reply::blocking(
      [state, req = std::move(*body)]() -> HttpResponse { return evaluate_report_model(state, req); });
}

Reply rl_predict_handler_cli(HttpRequest& http, const std::shared_ptr<AppStateCli>& state) {
  auto body = json_body<RlPredictRequest>(http);
  if (!body) return refuse(body.error());
  return Reply::blocking(
      [state, req = std::move(*body)]() -> HttpResponse { return predict_report_model(state, req); });
}

Reply rl_train_multi_handler_cli(HttpRequest& http, const std::shared_ptr<AppStateCli>& state) {
  auto body = json_body<RlTrainMultiRequest>(http);
  if (!body) return refuse(body.error());
  RlTrainMultiRequest& r = *body;
  if (r.symbols.empty()) return error_envelope(400, "no symbols provided");
  if (r.symbols.size() > kRlMaxBasket) return error_envelope(400, "up to 4 symbols supported");
  std::vector<std::string> names;
  for (const RlSymbol& s : r.symbols) names.push_back(s.name);
  if (std::string dup = duplicate_symbol(names); !dup.empty())
    return error_envelope(400,
                          fmt::format("duplicate symbol '{}': each symbol can appear only once in a basket", dup));

  return Reply::blocking([state, r = std::move(r), names = std::move(names)]() mutable -> HttpResponse {
    return train_basket(state, r, std::move(names));
  });
}

Reply rl_predict_multi_handler_cli(HttpRequest& http, const std::shared_ptr<AppStateCli>& state) {
  auto body = json_body<RlPredictMultiRequest>(http);
  if (!body) return refuse(body.error());
  return Reply::blocking(
      [state, req = std::move(*body)]() -> HttpResponse { return predict_basket_model(state, req); });
}

void install_rl_routes(ApiHandlerRegistry& handlers) {
  using State = std::shared_ptr<AppStateCli>;
  auto bind = [](Reply (*fn)(HttpRequest&, const State&)) {
    return [fn](const State& s) -> Handler { return [s, fn](HttpRequest& req) { return fn(req, s); }; };
  };
  handlers.install("POST", "/rl/train", bind(rl_train_handler_cli))
      .install("POST", "/rl/evaluate", bind(rl_evaluate_handler_cli))
      .install("POST", "/rl/predict", bind(rl_predict_handler_cli))
      .install("POST", "/rl/train-multi", bind(rl_train_multi_handler_cli))
      .install("POST", "/rl/predict-multi", bind(rl_predict_multi_handler_cli));
}

}  // namespace zeph
