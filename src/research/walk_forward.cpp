// Windows run in parallel over spans and row ranges of the one snapshot (no copies); the summary is built from the
// unrounded per-window figures after collection, in window order, so it does not depend on the pool.
#include "research/walk_forward.h"

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "backtest_api/rules_service.h"
#include "base/json_writer.h"
#include "base/number_text.h"
#include "base/numeric.h"
#include "engine/performance.h"
#include "server/exception_answer.h"
#include "server/state.h"
#include "strategy/json_rules.h"

namespace zeph {
namespace {

// No window index reaches this value, so the first cancelled window always compares lower and is
// stored.
constexpr std::uint64_t kNotCancelled = std::numeric_limits<std::uint64_t>::max();
constexpr double kSecondsPerYear = 31'557'600.0;

// Unrounded figures of one backtest, with return and drawdown in percent points. Rounding is left
// to the JSON, so ratios and means are not built on rounded numbers.
struct SegmentRun {
  double return_pct = 0.0;
  double max_drawdown_pct = 0.0;
  double sharpe = 0.0;
  std::uint64_t trades = 0;
};

// One window's result in two forms: plain doubles that summarize adds up and sorts, and the
// rounded JSON shown under `results`.
struct WindowOutcome {
  double is_return = 0.0;
  double oos_return = 0.0;
  double is_ann = 0.0;
  double oos_ann = 0.0;
  double wfe = 0.0;
  nlohmann::json object;
};

// Backtests the `count` bars from `first` on. Bars and feature rows are cut with the same two
// numbers, which keeps each row beside its bar; the range must lie inside both.
std::expected<SegmentRun, std::string> run_segment(std::span<const Bar> bars, const FeatureTable& rows,
                                                   std::size_t first, std::size_t count, const EngineConfig& config,
                                                   std::string_view text, bool graph) {
  auto run = research_backtest(bars.subspan(first, count), FeatureRowsView(rows, first, count), config, text, graph);
  if (!run) return std::unexpected(std::move(run.error()));
  const BacktestResult& r = *run;
  SegmentRun s;
  s.return_pct = r.total_return * 100.0;
  // The peak starts at 0, so the first point is its own peak. A product with 100 keeps the order of the
  // fractions, so this is the deepest of the per-point percentages bit for bit.
  s.max_drawdown_pct = PerformanceCalculator::calculate_max_drawdown(r.equity_curve, 0.0) * 100.0;
  // A run without this metric keeps the 0 set by default, so a Sharpe of 0 can also mean that none
  // was given.
  if (auto it = r.metrics.find("sharpe_ratio"); it != r.metrics.end()) s.sharpe = it->second;
  s.trades = r.total_trades;
  return s;
}

// Nearest position of the fraction `p` in a sorted list of `m` values, without interpolation. With
// m = 4, p = 0.25 gives 0.75, so index 1, and p = 0.5 gives 1.5, so index 2. `m` must be at least
// 1, since m - 1 would wrap at 0.
std::size_t rounded_index(std::size_t m, double p) {
  return std::min<std::size_t>(m - 1, saturating_cast<std::size_t>(std::round(static_cast<double>(m - 1) * p)));
}

// Needs at least one window: it divides by the count and reads the first and last sorted values.
// The handler refuses an empty plan before it gets here.
nlohmann::json summarize(const std::vector<WindowOutcome>& outs, const WalkForwardPlan& plan, bool anchored,
                         double bar_seconds) {
  const std::size_t m = outs.size();
  const double mm = static_cast<double>(m);
  double is_sum = 0, oos_sum = 0, is_ann_sum = 0, oos_ann_sum = 0, wfe_sum = 0;
  std::uint64_t positive = 0;
  std::vector<double> wfes, oos;
  wfes.reserve(m);
  oos.reserve(m);
  nlohmann::json results = nlohmann::json::array();
  for (const WindowOutcome& o : outs) {
    is_sum += o.is_return;
    oos_sum += o.oos_return;
    is_ann_sum += o.is_ann;
    oos_ann_sum += o.oos_ann;
    wfe_sum += o.wfe;
    // A window that ends exactly flat does not count as positive.
    positive += o.oos_return > 0.0 ? 1 : 0;
    wfes.push_back(o.wfe);
    oos.push_back(o.oos_return);
    results.push_back(o.object);
  }
  // std::sort needs a strict weak order, which plain `<` does not give once a NaN is among the
  // values. The percentiles and the extremes below rely on both lists being sorted.
  std::sort(wfes.begin(), wfes.end(), total_order_less);
  std::sort(oos.begin(), oos.end(), total_order_less);
  const double mean_is = is_sum / mm, mean_oos = oos_sum / mm;
  const double mean_is_ann = is_ann_sum / mm, mean_oos_ann = oos_ann_sum / mm;

  nlohmann::json s = nlohmann::json::object();
  s["anchored"] = anchored;
  s["avg_is_return"] = round2(mean_is);
  s["avg_is_return_annualized"] = round2(mean_is_ann);
  s["avg_oos_return"] = round2(mean_oos);
  s["avg_oos_return_annualized"] = round2(mean_oos_ann);
  s["avg_wfe"] = round2(wfe_sum / mm);
  s["bar_seconds"] = bar_seconds;
  // For an even count this is the upper of the two middle values, not their mean: with 4 windows,
  // index 2.
  s["median_oos_return"] = round2(oos[m / 2]);
  s["median_wfe"] = round2(wfes[rounded_index(m, 0.5)]);
  s["oos_positive_pct"] = round2(static_cast<double>(positive) / mm * 100.0);
  s["oos_positive_windows"] = positive;
  s["results"] = std::move(results);
  s["step_size"] = plan.step;
  s["test_size"] = plan.test;
  s["train_size"] = plan.train;
  // Ratio of the means, where `avg_wfe` is the mean of the ratios. Annualized in-sample 10 and 40
  // with out-of-sample 10 and 20 give 15 / 25 = 0.6 here and (1 + 0.5) / 2 = 0.75 there. A zero
  // denominator answers 0.
  s["wfe"] = mean_is_ann == 0.0 ? 0.0 : round2(mean_oos_ann / mean_is_ann);
  s["wfe_definition"] = "annualized_oos / annualized_is (length-aware)";
  s["wfe_distribution"] = {{"max", round2(wfes.back())},
                           {"median", round2(wfes[rounded_index(m, 0.5)])},
                           {"min", round2(wfes.front())},
                           {"p25", round2(wfes[rounded_index(m, 0.25)])},
                           {"p75", round2(wfes[rounded_index(m, 0.75)])}};
  s["wfe_raw"] = mean_is == 0.0 ? 0.0 : round2(mean_oos / mean_is);
  s["windows"] = static_cast<std::uint64_t>(m);
  s["worst_oos_return"] = round2(oos.front());
  return s;
}

}  // namespace

// An explicit `strategy_json` wins over inline keys. Nothing is returned only when neither is
// present, which the handler answers with a 400.
std::optional<nlohmann::json> WalkForwardRequest::resolve_strategy() const {
  if (strategy_json) return *strategy_json;
  // Any rule key makes the inline keys a document, which the planner then reads (a short-only one included).
  if (holds_rule_keys(remainder)) return remainder;
  return std::nullopt;
}

// Sizes only: `windows` stays empty for the caller to fill, and nothing here checks that the sizes
// fit into `n`. The minimums of 20 and 10 bars apply to requested sizes as well as defaults. For n
// = 1000 the defaults are train 500, test 150 and step 150.
WalkForwardPlan plan_walk_forward(const WalkForwardRequest& req, std::uint64_t n) {
  WalkForwardPlan p;
  p.train = std::max<std::uint64_t>(req.train_size ? *req.train_size : n / 2, 20);
  // 3n/20 without the overflow of 3n for the largest counts.
  p.test = std::max<std::uint64_t>(req.test_size ? *req.test_size : (n / 20) * 3 + (n % 20) * 3 / 20, 10);
  // At least 1, because the handler divides by the step when it counts windows.
  p.step = req.step_size ? std::max<std::uint64_t>(*req.step_size, 1) : p.test;
  return p;
}

// Compounds a percent return to one year: 10 % over half a year gives 1.1^2 - 1 = 21 %. When the
// length or the return cannot be used, the return comes back unchanged.
double annualize_return(double r, std::uint64_t bars, double bar_seconds) {
  if (bars == 0 || !std::isfinite(bar_seconds) || !(bar_seconds > 0.0)) return r;
  const double years = bar_seconds * static_cast<double>(bars) / kSecondsPerYear;
  const double f = r / 100.0;
  if (!(years > 0.0) || !std::isfinite(f)) return r;
  // A loss of everything or more would give pow a base of zero or below, and a negative base with
  // a fractional exponent is NaN.
  if (f <= -1.0) return -100.0;
  return (std::pow(1.0 + f, 1.0 / years) - 1.0) * 100.0;
}

// Mean spacing from the first and last timestamps, so gaps in the data widen it: 5 bars spanning
// 14400 seconds have 4 steps of 3600. The floor of 1 second keeps the result positive for
// annualize_return.
double bar_spacing_seconds(std::span<const Bar> bars) {
  if (bars.size() <= 1) return 3600.0;
  const double span = static_cast<double>(bars.back().timestamp) - static_cast<double>(bars.front().timestamp);
  return std::max(span / static_cast<double>(bars.size() - 1), 1.0);
}

// Each task writes only its own slot of `outs` and `failures`, so neither needs a lock.
// Cancellation is looked at only before a window starts; one already running finishes.
std::expected<nlohmann::json, std::string> run_walk_forward_windows(
    std::span<const Bar> bars, const FeatureTable& rows, const EngineConfig& config, const WalkForwardPlan& plan,
    bool anchored, std::string_view text, bool graph, const std::atomic<bool>* cancel, std::string_view job_id) {
  const double bar_seconds = bar_spacing_seconds(bars);
  const std::size_t m = plan.windows.size();
  std::vector<WindowOutcome> outs(m);
  std::vector<std::string> failures(m);
  std::atomic<std::uint64_t> stopped_at{kNotCancelled};
  tbb::parallel_for(std::size_t{0}, m, [&](std::size_t i) {
    if (stopped_at.load(std::memory_order_relaxed) != kNotCancelled) return;
    if (cancel && cancel->load(std::memory_order_relaxed)) {
      // Keeps the lowest index that saw the cancellation. A failed exchange reloads `cur`, so the
      // loop ends once a lower index is stored: after 7, window 3 replaces it and window 5 does
      // not.
      std::uint64_t cur = stopped_at.load();
      while (i < cur && !stopped_at.compare_exchange_weak(cur, i)) {
      }
      return;
    }
    const WfaWindow& w = plan.windows[i];
    const std::size_t train_len = w.train_end - w.train_start;
    const std::size_t test_len = w.test_end - w.test_start;
    const auto is_run = run_segment(bars, rows, w.train_start, train_len, config, text, graph);
    // A failed training run is copied here with its error, so the test run is skipped and one
    // check below covers both.
    const auto os_run = is_run ? run_segment(bars, rows, w.test_start, test_len, config, text, graph) : is_run;
    if (!os_run) {
      failures[i] = os_run.error();
      return;
    }
    const SegmentRun& is = *is_run;
    const SegmentRun& os = *os_run;
    WindowOutcome& o = outs[i];
    o.is_return = is.return_pct;
    o.oos_return = os.return_pct;
    o.is_ann = annualize_return(is.return_pct, train_len, bar_seconds);
    o.oos_ann = annualize_return(os.return_pct, test_len, bar_seconds);
    o.wfe = o.is_ann == 0.0 ? 0.0 : o.oos_ann / o.is_ann;
    // Scaled by 100 here and divided again after rounding, which leaves two decimals: 5 / 8
    // becomes 62.5, then 63, then 0.63.
    const double raw = is.return_pct == 0.0 ? 0.0 : os.return_pct / is.return_pct * 100.0;
    nlohmann::json& obj = o.object;
    obj = nlohmann::json::object();
    obj["is_return"] = round2(is.return_pct);
    obj["is_return_annualized"] = round2(o.is_ann);
    obj["is_trades"] = is.trades;
    obj["oos_max_drawdown"] = round2(os.max_drawdown_pct);
    obj["oos_return"] = round2(os.return_pct);
    obj["oos_return_annualized"] = round2(o.oos_ann);
    obj["oos_sharpe"] = round2(os.sharpe);
    obj["oos_trades"] = os.trades;
    // The index pairs exclude their end, while the timestamp pairs name the last bar inside the
    // range, hence the `- 1`.
    obj["test"] = {w.test_start, w.test_end};
    obj["test_timestamps"] = {bars[w.test_start].timestamp, bars[w.test_end - 1].timestamp};
    obj["train"] = {w.train_start, w.train_end};
    obj["train_timestamps"] = {bars[w.train_start].timestamp, bars[w.train_end - 1].timestamp};
    obj["wfe"] = round2(o.wfe);
    obj["wfe_raw"] = std::round(raw) / 100.0;
  });
  // Cancellation is reported ahead of any window's failure. Among failures, the lowest window
  // index gives the message, whichever task finished first.
  if (const std::uint64_t at = stopped_at.load(); at != kNotCancelled)
    return std::unexpected(fmt::format("Job {} cancelled after {}/{} windows", job_id, at, m));
  // A window the engine could not run is the whole analysis's refusal, never a window without trades.
  for (std::string& f : failures)
    if (!f.empty()) return std::unexpected(std::move(f));
  return summarize(outs, plan, anchored, bar_seconds);
}

// Checks run from cheap to costly: dataset, window count, strategy, plan, and only then a job. A
// snapshot passed in takes precedence over the state's current dataset.
ResearchOutcome walk_forward_handler_cli(AppStateCli& state, const WalkForwardRequest& req,
                                         std::shared_ptr<const LoadedDataset> snapshot, const DocumentSource* source) {
  auto snap = runnable_snapshot(snapshot ? std::move(snapshot) : state.dataset());
  if (!snap) return std::unexpected(ResearchFailure{412, "No dataset loaded"});
  const std::uint64_t n = snap->bars.size();
  WalkForwardPlan plan = plan_walk_forward(req, n);
  // The window count is known before any window is built, so an absurd plan costs nothing.
  if (plan.train <= n && plan.test <= n - plan.train) {
    // The condition above compares by subtraction, so huge sizes cannot wrap and `room` cannot go
    // below zero. With n = 1000, train 500, test 150 and step 150, room is 350 and the count 350 /
    // 150 + 1 = 3. Sizes that do not fit skip this and meet the empty-plan refusal below.
    const std::uint64_t room = n - plan.train - plan.test;
    const std::uint64_t count = room / plan.step + 1;  // rolling and anchored plans alike
    if (count > kMaxWalkForwardWindows)
      return std::unexpected(ResearchFailure{
          400,
          fmt::format("walk-forward plans {} windows; maximum is {}: raise step_size", count, kMaxWalkForwardWindows)});
  }
  plan.windows = WalkForwardAnalyzer::get_windows(n, plan.train, plan.test, plan.step, req.anchored);
  if (plan.windows.empty())
    return std::unexpected(ResearchFailure{
        400, fmt::format("No walk-forward windows: train {} + test {} exceed {} bars", plan.train, plan.test, n)});

  // Only a request without any document is missing one: whatever document is given, the planner says what is wrong
  // with it, as run-backtest says it.
  const std::optional<nlohmann::json> strategy = req.resolve_strategy();
  if (!strategy)
    return std::unexpected(
        ResearchFailure{400, "Missing strategy: pass it as `strategy_json` or inline at the top level"});
  // run-backtest's planner, before any window runs: every window runs the plan's text with its settings.
  auto planned = plan_rules_run(snap->bars, FeatureRowsView(snap->features), *snap->engine_config, *strategy, source);
  if (!planned) return std::unexpected(ResearchFailure{400, std::move(planned.error().message)});

  // Registered after every check of the request, so a refused one takes no job.
  auto job = state.jobs->register_job("walk_forward", req.max_seconds);
  if (!job) return std::unexpected(ResearchFailure{429, job.error()});
  std::expected<nlohmann::json, std::string> result;
  try {
    result = run_walk_forward_windows(snap->bars, snap->features, planned->settings, plan, req.anchored, planned->text,
                                      planned->graph, job->cancel_flag().get(), job->id());
  } catch (const std::exception& e) {
    return std::unexpected(ResearchFailure{500, fmt::format("walk-forward task failed: {}", exception_text(e))});
  }
  // A cancelled run and a window the engine refused both answer 400; an exception answers 500
  // above.
  if (!result) return std::unexpected(ResearchFailure{400, result.error()});
  // The event is a copy made before the warnings are added, so its `type` stays out of the answer
  // and the warnings stay out of the event.
  nlohmann::json event = *result;
  event["type"] = "WALK_FORWARD";
  state.events_tx.send(to_json(event));
  // Everything the planner says of the document, once, as validate-strategy gives it: windows without a trade from
  // a misspelt column, or a trailing stop that no window applies, never pass without a word.
  if (std::vector<std::string> warnings = planned->document_warnings(); !warnings.empty())
    (*result)["warnings"] = std::move(warnings);
  return std::move(*result);
}

}  // namespace zeph
