// Several rules strategies run one after another on one dataset snapshot and combined into a weighted portfolio.
#pragma once

#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json_reader.h"
#include "server/http.h"

namespace zeph {

class AppStateCli;

struct PortfolioRequest {
  std::vector<nlohmann::json> strategies;
  std::optional<std::vector<double>> weights;
  std::optional<double> initial_capital;
};

template <>
struct JsonRecord<PortfolioRequest> {
  static constexpr std::string_view name = "PortfolioRequest";
  static constexpr auto fields =
      std::make_tuple(json_field("strategies", &PortfolioRequest::strategies),
                      json_field("weights", &PortfolioRequest::weights, JsonDefault),
                      json_field("initial_capital", &PortfolioRequest::initial_capital, JsonDefault));
  static constexpr JsonForms forms = JsonForms::ObjectOrArray;
};

// Equal weights unless `weights` has one entry per strategy with a positive sum, which then divides them.
std::vector<double> portfolio_weights(const std::optional<std::vector<double>>& weights, std::size_t n);
// Pearson coefficient of the first min(len) points, to three decimals; 0 below two points or without variance.
double return_correlation(std::span<const double> a, std::span<const double> b);

// The refusal of a request no portfolio can mean: a capital of 0 or less, weights of the wrong count, a negative
// or non-finite weight, weights summing to 0. Nothing for a usable request.
std::optional<std::string> portfolio_request_error(const PortfolioRequest& request);

// The answer object, or the failure text of the first failing strategy.
std::expected<nlohmann::json, std::string> run_portfolio(AppStateCli& state, const PortfolioRequest& request);

// POST /api/portfolio.
Reply portfolio_handler_cli(HttpRequest& req, const std::shared_ptr<AppStateCli>& state);

}  // namespace zeph
