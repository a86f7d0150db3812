// Paths are independent and keyed by their index, so results are the same bytes whatever the pool size; every
// order-dependent step (sums, sorts) runs after collection, in index order.
#include "research/monte_carlo.h"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "backtest_api/rules_service.h"
#include "base/chacha.h"
#include "base/json_writer.h"
#include "base/number_text.h"
#include "base/numeric.h"
#include "engine/config.h"
#include "engine/drawdown.h"
#include "server/exception_answer.h"
#include "server/state.h"
#include "strategy/json_rules.h"
#include "strategy/run_settings.h"
#include "strategy/strategy_checks.h"

namespace zeph {
namespace {

// No path index can equal this value, since indexes stay below n. Being the largest value, it also
// loses to whichever index is stored first in the minimum search below.
constexpr std::uint64_t kNotCancelled = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kHistogramBins = 40;

// Each thread has its own generator, seeded once, so concurrent requests need no lock here.
std::uint64_t fresh_seed() {
  thread_local std::mt19937_64 source{std::random_device{}()};
  return source();
}

// Nearest rank over the indexes 0 to n-1, with halves rounded away from zero: for n = 1000, p =
// 0.05 gives 49.95 and so index 50, and p = 0.5 gives 499.5 and so index 500. n must be at least
// 1, because n - 1 wraps at zero.
std::size_t percentile_index(std::size_t n, double p) {
  const double idx = std::round(static_cast<double>(n - 1) * p);
  return std::min<std::size_t>(n - 1, saturating_cast<std::size_t>(idx));
}

// Needs at least one path and a nonzero k, which returns are divided by. The sum is taken in index
// order, because floating-point addition gives different last digits in another order.
nlohmann::json build_result(const std::vector<McPath>& paths, double k, std::size_t trades) {
  const std::size_t n = paths.size();
  std::vector<double> finals(n);
  std::vector<double> dds(n);
  std::size_t ruined = 0;
  std::size_t losses = 0;
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    finals[i] = paths[i].final_equity;
    dds[i] = paths[i].max_drawdown;
    ruined += paths[i].ruined ? 1 : 0;
    // The comparison is strict: a path that ends exactly at its starting capital is not a loss.
    losses += paths[i].final_equity < k ? 1 : 0;
    sum += paths[i].final_equity;
  }
  // std::sort requires a consistent ordering, which plain < on doubles no longer gives once a NaN
  // is among them.
  std::sort(finals.begin(), finals.end(), total_order_less);
  std::sort(dds.begin(), dds.end(), total_order_less);
  const auto ret = [k](double f) { return (f - k) / k * 100.0; };
  const auto fin = [&](double p) { return finals[percentile_index(n, p)]; };
  const auto dd = [&](double p) { return round2(dds[percentile_index(n, p)] * 100.0); };
  const double nn = static_cast<double>(n);

  nlohmann::json out = nlohmann::json::object();
  // The worst twentieth of the paths, but at least one: 1000 paths give 50, and 19 give 1. The
  // finals are ascending by now, so these are the first m. With k = 100000 and an average of 82000
  // among them, the figure is 18000.
  const std::size_t m = std::max<std::size_t>(1, n / 20);
  double worst = 0.0;
  for (std::size_t i = 0; i < m; ++i) worst += finals[i];
  out["conditional_var"] = std::round(k - worst / static_cast<double>(m));

  const double lo = ret(finals.front());
  const double hi = ret(finals.back());
  // The floor keeps the division below defined when every path ends at the same equity; all of
  // them then land in bin 0. With lo = -20 and hi = 60 the width is 2.
  const double width = std::max((hi - lo) / static_cast<double>(kHistogramBins), 1e-9);
  std::array<std::uint64_t, kHistogramBins> counts{};
  for (const McPath& p : paths) {
    const double b = (ret(p.final_equity) - lo) / width;
    // The best path sits on the upper edge: in the example above (60 + 20) / 2 = 40, which the cap
    // moves into the last bin, 39. A NaN is tested for before the cast and counted in bin 0, so
    // the frequencies still add up to n.
    const auto bin = std::min<std::size_t>(kHistogramBins - 1,
                                           std::isnan(b) || b < 0 ? 0 : saturating_cast<std::size_t>(std::trunc(b)));
    ++counts[bin];
  }
  nlohmann::json hist = nlohmann::json::array();
  for (std::size_t b = 0; b < kHistogramBins; ++b) {
    nlohmann::json e = nlohmann::json::object();
    e["freq"] = counts[b];
    // The label is the middle of the bin, so bin 0 in the example reads -19.
    e["ret"] = round2(lo + (static_cast<double>(b) + 0.5) * width);
    hist.push_back(std::move(e));
  }
  out["histogram"] = std::move(hist);
  out["initial_capital"] = k;
  out["iterations"] = static_cast<std::uint64_t>(n);
  // These two repeat values from the nested object that follows, as return_p05, return_p50 and
  // return_p95 do for return_pct. Change both forms together.
  out["max_drawdown_p50"] = dd(0.5);
  out["max_drawdown_p95"] = dd(0.95);
  out["max_drawdown_pct"] = {{"p5", dd(0.05)}, {"p50", dd(0.5)}, {"p95", dd(0.95)}};
  out["mean_return_pct"] = round2(ret(sum / nn));
  out["median_final"] = std::round(fin(0.5));
  out["prob_of_loss_pct"] = round2(static_cast<double>(losses) / nn * 100.0);
  out["return_p05"] = round2(ret(fin(0.05)));
  out["return_p50"] = round2(ret(fin(0.5)));
  out["return_p95"] = round2(ret(fin(0.95)));
  out["return_pct"] = {{"p2_5", round2(ret(fin(0.025)))},
                       {"p5", round2(ret(fin(0.05)))},
                       {"p50", round2(ret(fin(0.5)))},
                       {"p95", round2(ret(fin(0.95)))},
                       {"p97_5", round2(ret(fin(0.975)))}};
  out["risk_of_ruin_pct"] = round2(static_cast<double>(ruined) / nn * 100.0);
  out["trades"] = static_cast<std::uint64_t>(trades);
  // Read from the same path as return_p05. It turns negative when even that path ends above the
  // starting capital.
  out["value_at_risk"] = std::round(k - fin(0.05));
  return out;
}

}  // namespace

// An explicit strategy_json wins over rule keys written inline. An empty result means the request
// must bring its own pnls, or the handler refuses it.
std::optional<nlohmann::json> MonteCarloRequest::resolve_strategy() const {
  if (strategy_json) return *strategy_json;
  // Any rule key makes the inline keys a document, which the planner then reads (a short-only one included).
  if (holds_rule_keys(remainder)) return remainder;
  return std::nullopt;
}

// Draws as many trades as the input holds, with replacement, so one trade may come up several
// times and another not at all. With k = 100 and pnls {10, -20}, drawing the second twice ends at
// 60. The seed is the only source of randomness, so equal arguments give an equal path.
McPath monte_carlo_path(std::span<const double> pnls, double k, std::uint64_t path_seed) noexcept {
  ChaCha12Rng rng(path_seed);
  const std::uint64_t n = pnls.size();
  double equity = k;
  RunningDrawdown drawdown(k);
  bool ruined = false;
  for (std::uint64_t t = 0; t < n; ++t) {
    equity += pnls[rng.index_below(n)];
    drawdown.add(equity);
    // Ruin sticks: a path that touches zero and then recovers still counts as ruined, and the
    // remaining trades are still applied.
    ruined |= equity <= 0.0;
  }
  return {equity, drawdown.deepest, ruined};
}

std::expected<nlohmann::json, std::string> simulate_monte_carlo(std::span<const double> pnls, double k, std::uint64_t n,
                                                                std::uint64_t seed, const std::atomic<bool>* cancel,
                                                                std::string_view job_id) {
  // All slots exist before the workers start and each index is written by one worker, so the
  // results need no lock.
  std::vector<McPath> paths(n);
  std::atomic<std::uint64_t> stopped_at{kNotCancelled};
  tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, n, 16), [&](const tbb::blocked_range<std::uint64_t>& r) {
    for (std::uint64_t i = r.begin(); i != r.end(); ++i) {
      // Once one worker has seen the cancel flag, the others leave before their next path instead
      // of finishing their block.
      if (stopped_at.load(std::memory_order_relaxed) != kNotCancelled) return;
      if (cancel && cancel->load(std::memory_order_relaxed)) {
        std::uint64_t cur = stopped_at.load();
        // Keeps the smallest index at which a worker saw the flag. A failed exchange reloads cur,
        // so the loop ends once i is stored or a smaller index is there: with workers stopping at
        // 40 and 12, in either order, 12 remains.
        while (i < cur && !stopped_at.compare_exchange_weak(cur, i)) {
        }
        return;
      }
      paths[i] = monte_carlo_path(pnls, k, seed + i);
    }
  });
  // A cancelled run gives no partial statistics, since unvisited slots would enter them as if they
  // were results.
  if (const std::uint64_t at = stopped_at.load(); at != kNotCancelled)
    return std::unexpected(fmt::format("Job {} cancelled after {}/{} iterations", job_id, at, n));
  return build_result(paths, k, pnls.size());
}

ResearchOutcome monte_carlo_handler_cli(AppStateCli& state, const MonteCarloRequest& req,
                                        std::shared_ptr<const LoadedDataset> snapshot, const DocumentSource* source) {
  const std::optional<nlohmann::json> strategy = req.resolve_strategy();
  if (auto e = overrides_bound_error(req.settings)) {
    // An inline document's text holds the request's settings among its own keys: the first fault in the order that
    // text gives them is the answer, as on every path that reads the same body.
    if (strategy && !req.strategy_json && !req.pnls) {
      nlohmann::json whole = *strategy;
      write_settings(whole, req.settings, SettingRoute::MonteCarlo);
      auto snap = runnable_snapshot(snapshot ? snapshot : state.dataset());
      // Without a usable dataset the document is still planned, against empty bars and default
      // settings, so its own first fault can be reported. If the planner finds none, the bounds
      // error is the answer.
      auto planned =
          snap ? plan_rules_run(snap->bars, FeatureRowsView(snap->features), *snap->engine_config, whole, source)
               : plan_rules_run({}, FeatureRowsView(), EngineConfig{}, whole, source);
      if (!planned) return std::unexpected(ResearchFailure{400, std::move(planned.error().message)});
    }
    return std::unexpected(ResearchFailure{400, std::move(*e)});
  }
  // A document that runs is judged whole by the planner below, its first fault first; beside `pnls` it does not run,
  // and only its exit levels are held to their bounds.
  if (strategy && req.pnls) {
    auto risk = validate_strategy_risk_units(*strategy);
    if (!risk) return std::unexpected(ResearchFailure{400, risk.error()});
  }

  std::vector<double> trades;
  std::vector<std::string> warnings;
  double k = 100000.0;
  // Given pnls win over a strategy and need no dataset. Capital is then the request's
  // initial_capital or the default above.
  if (req.pnls) {
    trades = *req.pnls;
    if (const auto& capital = req.settings["initial_capital"]) k = *capital;
  } else {
    if (!strategy) return std::unexpected(ResearchFailure{400, "Provide strategy_json or pnls"});
    auto snap = runnable_snapshot(snapshot ? std::move(snapshot) : state.dataset());
    if (!snap) return std::unexpected(ResearchFailure{412, "No dataset loaded"});
    // run-backtest's planner before the run, which runs the plan's text.
    auto planned = plan_rules_run(snap->bars, FeatureRowsView(snap->features), *snap->engine_config, *strategy, source);
    if (!planned) return std::unexpected(ResearchFailure{400, std::move(planned.error().message)});
    warnings = planned->document_warnings();
    // The request's settings over the document's over the dataset's.
    auto doc = document_overrides(planned->normalized);
    if (!doc) return std::unexpected(ResearchFailure{400, std::move(doc.error())});
    const EngineConfig settings = resolve_engine_config(*snap->engine_config, layered(*doc, req.settings));
    // The paths start from the same capital the backtest ran with, so the trade sizes and the
    // equity they are added to belong together.
    k = settings.initial_capital;
    try {
      auto result = research_backtest(snap->bars, snap->features, settings, planned->text, planned->graph);
      if (!result) return std::unexpected(ResearchFailure{400, std::move(result.error())});
      trades.reserve(result->trades.size());
      for (const TradeResult& t : result->trades) trades.push_back(t.pnl);
    } catch (const std::exception& e) {
      return std::unexpected(ResearchFailure{500, fmt::format("backtest task failed: {}", exception_text(e))});
    }
  }
  // Refused before a job is registered. The planner's warnings go along, as they may help explain
  // why the document never traded.
  if (trades.empty()) return std::unexpected(ResearchFailure{400, "No trades to simulate", std::move(warnings)});

  // A count out of range is moved to the nearest limit, not refused.
  const std::uint64_t n =
      req.iterations ? std::clamp(*req.iterations, kMonteCarloMinPaths, kMonteCarloMaxPaths) : kMonteCarloDefaultPaths;
  // Registered only now, so the job's cancel flag covers the simulation and not the backtest
  // before it.
  auto job = state.jobs->register_job("monte_carlo", req.max_seconds);
  if (!job) return std::unexpected(ResearchFailure{429, job.error()});

  std::expected<nlohmann::json, std::string> result;
  try {
    const std::uint64_t seed = req.seed ? *req.seed : fresh_seed();
    result = simulate_monte_carlo(trades, k, n, seed, job->cancel_flag().get(), job->id());
  } catch (const std::exception& e) {
    return std::unexpected(ResearchFailure{500, fmt::format("monte-carlo task failed: {}", exception_text(e))});
  }
  if (!result) return std::unexpected(ResearchFailure{400, result.error()});

  // The event is a copy taken before the warnings are added, so listeners do not receive them, and
  // the type key stays out of the reply.
  nlohmann::json event = *result;
  event["type"] = "MONTE_CARLO";
  state.events_tx.send(to_json(event));
  // Everything the planner says of the document, once, as validate-strategy gives it.
  if (!warnings.empty()) (*result)["warnings"] = std::move(warnings);
  return std::move(*result);
}

}  // namespace zeph
