// RL evaluation and prediction: a stored model run over bars, or asked for its action on the latest window.
#pragma once

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string_view>
#include <vector>

#include "engine/bar.h"
#include "rl/routes.h"
#include "server/http.h"

namespace zeph {

class AppStateCli;

// The verdict of an evaluation.
std::string_view rl_evaluate_verdict(double total_return, double sharpe, std::uint64_t trades);

// The three action values by name ("flat", "long", "short").
nlohmann::json triple(std::span<const double> v);
// The last `keep` bars of a list (all when shorter): an observation after the last bar reads nothing older.
std::vector<Bar> tail(std::span<const Bar> bars, std::size_t keep);

// The answers of the evaluate, predict and basket-predict routes, run on the blocking pool.
HttpResponse evaluate_report_model(const std::shared_ptr<AppStateCli>& state, const RlEvaluateRequest& req);
HttpResponse predict_report_model(const std::shared_ptr<AppStateCli>& state, const RlPredictRequest& req);
HttpResponse predict_basket_model(const std::shared_ptr<AppStateCli>& state, const RlPredictMultiRequest& req);

}  // namespace zeph
