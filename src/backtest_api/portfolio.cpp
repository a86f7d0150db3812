#include "backtest_api/portfolio.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "backtest_api/rules_service.h"
#include "base/correlation.h"
#include "base/number_text.h"
#include "engine/config.h"
#include "engine/performance.h"
#include "server/envelope.h"
#include "server/extract.h"
#include "server/state.h"

namespace zeph {
namespace {

// A float the generic writer can carry: non-finite values go out as null.
nlohmann::json num(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); }

}  // namespace

std::vector<double> portfolio_weights(const std::optional<std::vector<double>>& weights, std::size_t n) {
  const std::vector<double> equal(n, n == 0 ? 0.0 : 1.0 / static_cast<double>(n));
  if (!weights || weights->size() != n) return equal;
  double sum = 0.0;
  for (double w : *weights) sum += w;
  if (!(sum > 0.0)) return equal;
  std::vector<double> out(*weights);
  for (double& w : out) w /= sum;
  return out;
}

double return_correlation(std::span<const double> a, std::span<const double> b) {
  const std::size_t p = std::min(a.size(), b.size());
  if (p < 2) return 0.0;
  return round_half_away(pearson_correlation(a.first(p), b.first(p)), 3);
}

std::optional<std::string> portfolio_request_error(const PortfolioRequest& request) {
  if (auto e = money_settings_error(request.initial_capital, std::nullopt, std::nullopt)) return e;
  if (!request.weights) return std::nullopt;
  const std::vector<double>& w = *request.weights;
  if (w.size() != request.strategies.size())
    return fmt::format("weights must have one entry per strategy: {} weights for {} strategies", w.size(),
                       request.strategies.size());
  double sum = 0.0;
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (!std::isfinite(w[i]) || w[i] < 0.0)
      return fmt::format("weights must be finite and not negative, got {} at position {}", plain_float(w[i]), i + 1);
    sum += w[i];
  }
  if (!(sum > 0.0) || !std::isfinite(sum)) return std::string("weights must not sum to 0");
  return std::nullopt;
}

std::expected<nlohmann::json, std::string> run_portfolio(AppStateCli& state, const PortfolioRequest& request) {
  const std::size_t n = request.strategies.size();
  if (n == 0) return std::unexpected("Provide at least one strategy in `strategies`");
  if (auto e = portfolio_request_error(request)) return std::unexpected(std::move(*e));
  const std::vector<double> weights = portfolio_weights(request.weights, n);
  const double capital = request.initial_capital.value_or(100000.0);

  // One snapshot for every strategy: a load landing between two of them must not mix two datasets.
  RulesRunData data;
  data.snapshot = state.dataset();

  std::vector<std::string> names;
  std::vector<std::vector<double>> curves, returns;
  nlohmann::json summaries = nlohmann::json::array();
  for (std::size_t i = 0; i < n; ++i) {
    const nlohmann::json& element = request.strategies[i];
    auto doc = run_rules_into_dashboard(state, element, false, data);
    if (!doc) return std::unexpected(fmt::format("strategy {}: {}", i + 1, doc.error()));
    const DashboardResultCli& d = **doc;
    std::string name = fmt::format("strategy_{}", i + 1);
    if (element.is_object())
      if (auto it = element.find("name"); it != element.end() && it->is_string()) name = it->get<std::string>();

    std::vector<double> curve(d.equity_curve.size(), 1.0), rets(d.equity_curve.size());
    const double first = d.equity_curve.empty() ? 0.0 : d.equity_curve.front().equity;
    for (std::size_t k = 0; k < d.equity_curve.size(); ++k) {
      if (first > 0.0) curve[k] = d.equity_curve[k].equity / first;
      rets[k] = d.equity_curve[k].returns;
    }
    nlohmann::json s;
    s["max_drawdown"] = num(d.performance_metrics.max_drawdown);
    s["name"] = name;
    s["sharpe_ratio"] = d.performance_metrics.sharpe_ratio ? num(*d.performance_metrics.sharpe_ratio) : nullptr;
    s["total_return"] = num(d.performance_metrics.total_return);
    s["trades"] = static_cast<std::uint64_t>(d.extended_trades.size());
    s["weight"] = num(weights[i]);
    summaries.push_back(std::move(s));
    names.push_back(std::move(name));
    curves.push_back(std::move(curve));
    returns.push_back(std::move(rets));
  }

  std::size_t len = std::numeric_limits<std::size_t>::max();
  for (const auto& c : curves) len = std::min(len, c.size());
  std::vector<double> value(len, 0.0);
  for (std::size_t k = 0; k < len; ++k) {
    double v = 0.0;
    for (std::size_t l = 0; l < n; ++l) v += weights[l] * curves[l][k];
    value[k] = capital * v;
  }
  const double total_return = len > 0 && value[0] > 0.0 ? value[len - 1] / value[0] - 1.0 : 0.0;
  double sharpe = 0.0;
  if (len >= 3) {
    std::vector<double> r(len - 1);
    for (std::size_t j = 0; j + 1 < len; ++j) r[j] = value[j] > 0.0 ? value[j + 1] / value[j] - 1.0 : 0.0;
    const double m = static_cast<double>(r.size());
    double mean = 0.0;
    for (double x : r) mean += x;
    mean /= m;
    double var = 0.0;
    for (double x : r) var += (x - mean) * (x - mean);
    var /= m - 1.0;
    if (var > 0.0) sharpe = mean / std::sqrt(var) * 15.874507866387544;
  }
  // The first point is its own peak; the depth is given as a fall (at most 0), and no fall as +0.
  const double drawdown =
      0.0 - PerformanceCalculator::calculate_max_drawdown(value, std::numeric_limits<double>::lowest());

  nlohmann::json matrix = nlohmann::json::array();
  for (std::size_t i = 0; i < n; ++i) {
    nlohmann::json row = nlohmann::json::array();
    for (std::size_t j = 0; j < n; ++j) row.push_back(num(return_correlation(returns[i], returns[j])));
    matrix.push_back(std::move(row));
  }
  nlohmann::json out;
  out["correlation"] = {{"labels", names}, {"matrix", std::move(matrix)}};
  out["portfolio"] = {{"bars", static_cast<std::uint64_t>(len)},
                      {"final_equity", num(len > 0 ? value[len - 1] : capital)},
                      {"initial_capital", num(capital)},
                      {"max_drawdown", num(drawdown)},
                      {"sharpe_ratio", num(sharpe)},
                      {"total_return", num(total_return)}};
  out["strategies"] = std::move(summaries);
  nlohmann::json ws = nlohmann::json::array();
  for (double w : weights) ws.push_back(num(w));
  out["weights"] = std::move(ws);
  return out;
}

Reply portfolio_handler_cli(HttpRequest& req, const std::shared_ptr<AppStateCli>& state) {
  auto body = json_body<PortfolioRequest>(req);
  if (!body) return refuse(body.error());
  return Reply::blocking([state, request = std::move(*body)]() -> HttpResponse {
    auto answer = run_portfolio(*state, request);
    if (!answer) return error_envelope(400, answer.error());
    return success_envelope(*answer);
  });
}

}  // namespace zeph
