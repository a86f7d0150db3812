// Several rules strategies run one after another on one dataset snapshot and combined into a weighted portfolio.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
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
#include "engine/settings_registry.h"
#include "server/http.h"
#include "server/json_stream.h"

namespace zeph {

class AppStateCli;
struct DocumentSource;

struct PortfolioRequest {
  std::vector<nlohmann::json> strategies;
  std::optional<std::vector<double>> weights;
  std::optional<std::uint64_t> max_seconds;
  // The settings the table lists for a portfolio: its `initial_capital` scales only the combined curve; any other
  // runs every member.
  EngineOverrides settings;
};

template <>
struct JsonRecord<PortfolioRequest> : RouteSettingsRecord<PortfolioRequest, SettingRoute::Portfolio> {
  static constexpr std::string_view name = "PortfolioRequest";
  static constexpr auto fields =
      std::make_tuple(json_field("strategies", &PortfolioRequest::strategies),
                      json_field("weights", &PortfolioRequest::weights, JsonDefault),
                      json_field("max_seconds", &PortfolioRequest::max_seconds, JsonDefault));
  static constexpr JsonForms forms = JsonForms::ObjectOrArray;
  // The array form's place of the capital before it was read from the table.
  static constexpr std::array<SettingPlace, 1> array_settings{{{2, "initial_capital"}}};
};

// Each strategy is a whole backtest and the answer holds n × n correlations: past this many, one request would hold
// the server for many minutes and answer hundreds of megabytes.
inline constexpr std::size_t kMaxPortfolioStrategies = 1000;

// Equal weights unless `weights` has one entry per strategy with a positive sum, which then divides them.
std::vector<double> portfolio_weights(const std::optional<std::vector<double>>& weights, std::size_t n);
// Pearson coefficient of the first min(len) points, to three decimals; 0 below two points or without variance.
double return_correlation(std::span<const double> a, std::span<const double> b);

// Entry [i][j] (row-major, n × n) is return_correlation(series[i], series[j]), to the bit. Null when `cancel` was
// set before every row was done.
std::optional<std::vector<double>> correlation_matrix(std::span<const std::vector<double>> series,
                                                      const std::atomic<bool>* cancel = nullptr);

// The refusal of a request no portfolio can mean, known before any strategy runs: no strategies or more than the
// cap, a capital of 0 or less, weights of the wrong count, a negative or non-finite weight, weights summing to 0.
// Nothing for a usable request.
std::optional<std::string> portfolio_request_error(const PortfolioRequest& request);

struct PortfolioMember {
  std::string name;
  double max_drawdown = 0.0;
  std::optional<double> sharpe_ratio;
  double total_return = 0.0;
  std::uint64_t trades = 0;
  double weight = 0.0;
};

struct PortfolioAnswer {
  std::vector<PortfolioMember> members;
  std::vector<double> correlation;  // n × n, row-major
  std::uint64_t bars = 0;
  double final_equity = 0.0;
  double initial_capital = 0.0;
  double max_drawdown = 0.0;
  double sharpe_ratio = 0.0;
  double total_return = 0.0;
  // What each member's document draws (keys nothing reads, condition names no column matches, levels), each once,
  // after its member's place as a refusal names it ("strategy 2: …"): no member's own answer is given.
  std::vector<std::string> warnings;
};

// Every strategy in order, then the combination. The error is the first failing strategy's text, or the
// cancellation (`job_id` names the job) once `cancel` is set. `strategies`: the text the request was sent in, with
// the path of its list of strategies, where a refusal of one of them points.
std::expected<PortfolioAnswer, std::string> run_portfolio(AppStateCli& state, const PortfolioRequest& request,
                                                          const std::atomic<bool>* cancel = nullptr,
                                                          std::string_view job_id = {},
                                                          const DocumentSource* strategies = nullptr);

// The answer object written piece by piece (keys sorted, as a generic value writes them), so a large matrix is
// never a tree of values nor one text.
JsonSteps portfolio_answer_steps(std::shared_ptr<const PortfolioAnswer> answer);

// POST /api/portfolio.
Reply portfolio_handler_cli(HttpRequest& req, const std::shared_ptr<AppStateCli>& state);

}  // namespace zeph
