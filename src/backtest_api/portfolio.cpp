/*
 * Runs a list of strategies over one dataset snapshot and combines their equity curves into one
 * weighted portfolio, together with the correlations of their returns. The handler checks the
 * request, registers a job and calls run_portfolio, which runs the members in turn, adds each
 * curve to a running sum and derives the portfolio's figures from that sum. Position i means the
 * same strategy in the weights, members, return series and matrix rows, so their order must not
 * change on the way. The job's cancel flag is read between members and between matrix rows. The
 * finished answer is shared and constant, and is written out in steps.
 */
#include "backtest_api/portfolio.h"

#include <fmt/format.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cmath>
#include <limits>

#include "backtest_api/rules_service.h"
#include "base/correlation.h"
#include "base/number_text.h"
#include "base/test_gate.h"
#include "engine/config.h"
#include "engine/performance.h"
#include "server/client_watch.h"
#include "server/envelope.h"
#include "server/extract.h"
#include "server/jobs.h"
#include "server/state.h"

namespace zeph {
namespace {

// A null flag means the caller cannot cancel. Relaxed order is enough because the flag only asks
// for a stop and publishes no other data.
bool is_set(const std::atomic<bool>* flag) { return flag && flag->load(std::memory_order_relaxed); }

std::string cancelled_text(std::string_view job_id, std::size_t done, std::size_t n) {
  return fmt::format("Job {} cancelled after {}/{} strategies", job_id, done, n);
}

// The coefficient of two series already centred on their own means (same length p >= 2), with their sums of
// squares: the very terms return_correlation sums, in the same order, judged by the one correlation rule.
double centred_correlation(const std::vector<double>& a, double va, const std::vector<double>& b, double vb) {
  if (a.size() < 2) return 0.0;
  double cov = 0.0;
  for (std::size_t k = 0; k < a.size(); ++k) cov += a[k] * b[k];
  return round_half_away(pearson_of(CoMoments{cov, va, vb}), 3);
}

}  // namespace

// Scales the weights to sum to 1: 1 and 3 become 0.25 and 0.75. Missing weights, a wrong count or
// a sum that is not positive give equal shares instead; the negated test also catches a NaN sum,
// which a plain `sum <= 0.0` would let through.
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

// Series of different lengths are compared from their starts: with 100 and 80 points, the first 80
// of each are used. Fewer than two shared points give 0.
double return_correlation(std::span<const double> a, std::span<const double> b) {
  const std::size_t p = std::min(a.size(), b.size());
  if (p < 2) return 0.0;
  return round_half_away(pearson_correlation(a.first(p), b.first(p)), 3);
}

std::optional<std::vector<double>> correlation_matrix(std::span<const std::vector<double>> series,
                                                      const std::atomic<bool>* cancel) {
  const std::size_t n = series.size();
  bool same_length = true;
  for (const auto& s : series) same_length = same_length && s.size() == series.front().size();
  // Series of one length (every strategy on one dataset) are centred once each, leaving one product sum per pair;
  // the entry is symmetric to the bit, so each pair is summed once.
  std::vector<std::vector<double>> centred;
  std::vector<double> squares;
  if (same_length) {
    centred.resize(n);
    squares.resize(n);
    // Each task writes only to its own index in vectors already sized, so no lock is needed.
    tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) {
      const std::vector<double>& a = series[i];
      double mean = 0.0;
      for (double x : a) mean += x;
      // For an empty series this is 0/0, but then there is no value to centre, and
      // centred_correlation answers 0 below two points.
      mean /= static_cast<double>(a.size());
      std::vector<double>& c = centred[i];
      c.resize(a.size());
      double sq = 0.0;
      for (std::size_t k = 0; k < a.size(); ++k) {
        c[k] = a[k] - mean;
        sq += c[k] * c[k];
      }
      squares[i] = sq;
    });
  }
  std::vector<double> matrix(n * n);
  std::atomic<bool> stopped{false};
  // Row i holds n - i pairs, so early rows cost far more than late ones; a grain of one row lets
  // the threads even this out.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1), [&](const tbb::blocked_range<std::size_t>& rows) {
    for (std::size_t i = rows.begin(); i != rows.end(); ++i) {
      // The first task to see the cancel sets `stopped`, which the others read before each row. A
      // row already begun is finished.
      if (stopped.load(std::memory_order_relaxed) || is_set(cancel)) {
        stopped.store(true, std::memory_order_relaxed);
        return;
      }
      for (std::size_t j = i; j < n; ++j) {
        const double r = same_length ? centred_correlation(centred[i], squares[i], centred[j], squares[j])
                                     : return_correlation(series[i], series[j]);
        // Both the entry and its mirror are written by the row with the smaller index, so no two
        // tasks touch the same cell.
        matrix[i * n + j] = r;
        matrix[j * n + i] = r;
      }
    }
  });
  // After a stop some rows may still hold zeros, so the partial matrix is withheld rather than
  // returned.
  if (stopped.load()) return std::nullopt;
  return matrix;
}

// Returns the first fault found, or nothing for a sound request. The handler uses it before taking
// a job, and run_portfolio repeats it so that a direct caller is held to the same rules.
std::optional<std::string> portfolio_request_error(const PortfolioRequest& request) {
  const std::size_t n = request.strategies.size();
  if (n == 0) return std::string("Provide at least one strategy in `strategies`");
  if (n > kMaxPortfolioStrategies)
    return fmt::format("too many strategies: {} given, at most {} in one portfolio; split them into smaller portfolios",
                       n, kMaxPortfolioStrategies);
  if (auto e = overrides_bound_error(request.settings)) return e;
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
  // Finite weights can still add up to infinity, as 1e308 twice does, and dividing by that would
  // turn every share into 0.
  if (!(sum > 0.0) || !std::isfinite(sum)) return std::string("weights must not sum to 0");
  return std::nullopt;
}

std::expected<PortfolioAnswer, std::string> run_portfolio(AppStateCli& state, const PortfolioRequest& request,
                                                          const std::atomic<bool>* cancel, std::string_view job_id,
                                                          const DocumentSource* strategies) {
  if (auto e = portfolio_request_error(request)) return std::unexpected(std::move(*e));
  const std::size_t n = request.strategies.size();
  const std::vector<double> weights = portfolio_weights(request.weights, n);
  const double capital = request.settings["initial_capital"].value_or(100000.0);

  // One snapshot for every strategy: a load landing between two of them must not mix two datasets.
  RulesRunData data;
  data.snapshot = state.dataset();
  // Every other setting the request gives runs each member, over the dataset's.
  EngineOverrides members = request.settings;
  // The capital is left out of the members' settings because each curve is divided by its own
  // first value; it only scales the combined curve at the end.
  members["initial_capital"].reset();
  if (members != EngineOverrides{} && data.snapshot && data.snapshot->engine_config)
    data.config = resolve_engine_config(*data.snapshot->engine_config, members);

  PortfolioAnswer out;
  out.members.reserve(n);
  std::vector<std::vector<double>> returns;
  returns.reserve(n);
  // Σ weight × normalised curve, added strategy by strategy: per point the same sum, in the same order, as over
  // all curves kept whole, without keeping them. Its length is the shortest curve's so far.
  std::vector<double> sum;
  test_gate("portfolio", cancel);
  for (std::size_t i = 0; i < n; ++i) {
    // Here `i` is the number of members already finished, which is what the message reports.
    if (is_set(cancel)) return std::unexpected(cancelled_text(job_id, i, n));
    const nlohmann::json& element = request.strategies[i];
    std::optional<DocumentSource> source;
    if (strategies) {
      // Each member gets its own copy of the list's place with its index added, so a refusal can
      // point at the right element of the request.
      source = *strategies;
      source->path.push_back(json_index_step(i));
    }
    auto run = run_rules_into_dashboard_with_report(state, element, false, data, source ? &*source : nullptr);
    // One failing member ends the whole run, and its number in the message counts from 1.
    if (!run) return std::unexpected(fmt::format("strategy {}: {}", i + 1, run.error()));
    for (const std::string& w : run->document_warnings)
      out.warnings.push_back(fmt::format("strategy {}: {}", i + 1, w));
    const DashboardResultCli& d = *run->document;
    PortfolioMember m;
    m.name = fmt::format("strategy_{}", i + 1);
    if (element.is_object())
      if (auto it = element.find("name"); it != element.end() && it->is_string()) m.name = it->get<std::string>();
    m.max_drawdown = d.performance_metrics.max_drawdown;
    m.sharpe_ratio = d.performance_metrics.sharpe_ratio;
    m.total_return = d.performance_metrics.total_return;
    m.trades = static_cast<std::uint64_t>(d.extended_trades.size());
    m.weight = weights[i];
    out.members.push_back(std::move(m));

    const auto& curve = d.equity_curve;
    // The sum can only shrink: curves of 500, 480 and 490 points leave 480. The last one is longer
    // than the sum by then and is read only as far as the sum goes.
    if (i == 0)
      sum.assign(curve.size(), 0.0);
    else if (curve.size() < sum.size())
      sum.resize(curve.size());
    // Dividing by the first value makes each curve start at 1. With weight 0.25, a curve going
    // from 200 to 210 adds 0.25 and then 0.2625. A curve that does not start above 0 counts as
    // flat at 1.
    const double first = curve.empty() ? 0.0 : curve.front().equity;
    for (std::size_t k = 0; k < sum.size(); ++k) sum[k] += weights[i] * (first > 0.0 ? curve[k].equity / first : 1.0);
    // The returns keep the member's full length, uncut by the sum; correlation_matrix deals with
    // unequal lengths itself.
    std::vector<double>& rets = returns.emplace_back(curve.size());
    for (std::size_t k = 0; k < curve.size(); ++k) rets[k] = curve[k].returns;
  }

  const std::size_t len = sum.size();
  // From here the same storage holds money instead of shares of 1, so `sum` must not be read as
  // the old sum any more.
  std::vector<double>& value = sum;
  for (double& v : value) v *= capital;
  const double total_return = len > 0 && value[0] > 0.0 ? value[len - 1] / value[0] - 1.0 : 0.0;
  double sharpe = 0.0;
  // Three points give two returns, the fewest for which the divisor `m - 1` below is not 0. With
  // less, the ratio stays 0, as it does when the returns do not vary.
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
  // A cancel during the matrix reports n of n, since every member has already run.
  auto matrix = correlation_matrix(returns, cancel);
  if (!matrix) return std::unexpected(cancelled_text(job_id, n, n));
  out.correlation = std::move(*matrix);
  out.bars = static_cast<std::uint64_t>(len);
  // With no common points the capital is given back unchanged, in line with the total return of 0.
  out.final_equity = len > 0 ? value[len - 1] : capital;
  out.initial_capital = capital;
  out.max_drawdown = drawdown;
  out.sharpe_ratio = sharpe;
  out.total_return = total_return;
  return out;
}

// The steps together write one JSON document: a container opened in one step is closed in a later
// one, so the steps cannot be reordered alone. Each step that reads the answer holds its own
// shared pointer, which keeps the data alive until it has been written.
JsonSteps portfolio_answer_steps(std::shared_ptr<const PortfolioAnswer> answer) {
  const std::size_t n = answer->members.size();
  JsonSteps s;
  s.then([](JsonWriter& w) {
    w.begin_object();
    w.key("correlation");
    w.begin_object();
    w.key("labels");
    w.begin_array();
  });
  s.each(n, [answer](JsonWriter& w, std::size_t i) { w.value(answer->members[i].name); });
  s.then([](JsonWriter& w) {
    w.end_array();
    w.key("matrix");
    w.begin_array();
  });
  // One row per step, so a matrix of 1000 members goes out in 1000 pieces and its million numbers
  // are not built as one text.
  s.each(n, [answer, n](JsonWriter& w, std::size_t i) {
    w.begin_array();
    for (std::size_t j = 0; j < n; ++j) w.value(answer->correlation[i * n + j]);
    w.end_array();
  });
  s.then([answer](JsonWriter& w) {
    const PortfolioAnswer& a = *answer;
    w.end_array();
    w.end_object();
    w.key("portfolio");
    w.begin_object();
    w.field("bars", a.bars);
    w.field("final_equity", a.final_equity);
    w.field("initial_capital", a.initial_capital);
    w.field("max_drawdown", a.max_drawdown);
    w.field("sharpe_ratio", a.sharpe_ratio);
    w.field("total_return", a.total_return);
    w.end_object();
    w.key("strategies");
    w.begin_array();
  });
  s.each(n, [answer](JsonWriter& w, std::size_t i) {
    const PortfolioMember& m = answer->members[i];
    w.begin_object();
    w.field("max_drawdown", m.max_drawdown);
    w.field("name", m.name);
    w.field("sharpe_ratio", m.sharpe_ratio);
    w.field("total_return", m.total_return);
    w.field("trades", m.trades);
    w.field("weight", m.weight);
    w.end_object();
  });
  // A member's warnings are few, but a thousand members may have some each: the list goes piece by piece too.
  const bool warned = !answer->warnings.empty();
  // `warned` is fixed once and used by both this step and the one that closes the array, so they
  // always agree. With no warnings, the loop between them adds no steps.
  s.then([warned](JsonWriter& w) {
    w.end_array();
    if (!warned) return;
    w.key("warnings");
    w.begin_array();
  });
  s.each(answer->warnings.size(), [answer](JsonWriter& w, std::size_t i) { w.value(answer->warnings[i]); });
  s.then([warned](JsonWriter& w) {
    if (warned) w.end_array();
    w.key("weights");
    w.begin_array();
  });
  // These are the scaled weights that were applied, not the ones the request gave.
  s.each(n, [answer](JsonWriter& w, std::size_t i) { w.value(answer->members[i].weight); });
  s.then([](JsonWriter& w) {
    w.end_array();
    w.end_object();
  });
  return s;
}

// The job is taken only once the request is known to be sound; a client that hangs up cancels it as a cancel
// request would: nobody would read its answer.
Reply portfolio_handler_cli(HttpRequest& req, const std::shared_ptr<AppStateCli>& state) {
  auto body = json_body<PortfolioRequest>(req);
  if (!body) return refuse(body.error());
  if (auto e = portfolio_request_error(*body)) return error_envelope(400, *e);
  // The list stands under `strategies`, or first in the array form.
  const std::size_t first = req.body.find_first_not_of(" \t\r\n");
  // Taken now because the work below runs from its own captures and does not hold `req`. The npos
  // test comes first so that a body of only blanks is not indexed.
  auto source = sent_document(
      req, {first != std::string::npos && req.body[first] == '[' ? json_index_step(0) : json_key_step("strategies")});
  return Reply::blocking([state, request = std::move(*body), source = std::move(source)]() -> HttpResponse {
    auto job = state->jobs->register_job("portfolio", request.max_seconds);
    if (!job) return error_envelope(429, job.error());
    // The callback holds the flag rather than the job, and sets the same flag that run_portfolio
    // reads.
    if (auto watch = current_client_watch()) watch->on_gone([flag = job->cancel_flag()] { flag->store(true); });
    auto answer = run_portfolio(*state, request, job->cancel_flag().get(), job->id(), source ? &*source : nullptr);
    if (!answer) return error_envelope(400, answer.error());
    // The answer moves into shared ownership because the steps are written after this function has
    // returned.
    auto kept = std::make_shared<const PortfolioAnswer>(std::move(*answer));
    return streamed_envelope(portfolio_answer_steps(kept), kept);
  });
}

}  // namespace zeph
