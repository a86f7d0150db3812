// The experiment runs as one blocking task: materialisation, both runs and the robustness bodies are called inline
// (their parallel work goes to the data-parallel pool), so concurrent experiments never wait on a pool they occupy.
// The two backtests run on views of the loaded snapshot and touch no state; walk-forward and Monte Carlo run on a
// scratch state: nothing of theirs is archived or persisted, and the only store writes are the one report and the
// card.
#include "patterns/experiment.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/engine_settings.h"
#include "backtest_api/rules_service.h"
#include "base/ids.h"
#include "base/json_writer.h"
#include "base/number_text.h"
#include "base/path_text.h"
#include "base/unicode.h"
#include "notebook/cards.h"
#include "notebook/notebook.h"
#include "notebook_api/notebook_api.h"
#include "reports/reports_store.h"
#include "research/monte_carlo.h"
#include "research/sweep.h"
#include "research/walk_forward.h"
#include "server/envelope.h"
#include "server/state.h"
#include "server/ui_events.h"
#include "strategy/strategy_checks.h"

namespace zeph {
namespace {

using json = nlohmann::json;

// The gates, as the answer's "criteria" states them to the user.
// The shortest slice an experiment runs on, and the floor of the wanted bars.
constexpr std::uint64_t kMinPostBars = 20;
// This minimum is read in three places that must agree: the probe gate, the robustness
// precondition and the handler's decision to start the robustness runs. The criteria text repeats
// it as a literal 10.
constexpr std::uint64_t kMinTrades = 10;  // fewer trades: needs more data, neither promoted nor rejected
// Percent units: 40.0 means 40%. The request's stop_loss_pct and take_profit_pct are fractions
// below 1 despite their names, so the two scales must not be mixed.
constexpr double kMaxProbeDrawdownPct = 40.0;
constexpr double kMinPositiveOosWindowsPct = 60.0;  // share of walk-forward windows with a positive OOS return
constexpr double kMaxRiskOfRuinPct = 5.0;
constexpr double kMaxProbabilityOfLossPct = 50.0;  // strictly below: a coin flip does not pass
constexpr double kMinReturnP05 = -10.0;            // the 5th-percentile Monte Carlo return, percent
// Sent with status 412 from two places: the validation before any work, and the second look at the
// dataset after materialisation. The later dereference of the path in build_report relies on that
// second check.
constexpr std::string_view kNoDurablePath =
    "The loaded dataset has no durable path, so a reproducible Pattern Report cannot be archived. Load or fetch a "
    "dataset first.";
constexpr std::string_view kExperimentChanged = "Dataset changed while the pattern experiment was running; retry";

// Trims Unicode whitespace and lowers ASCII letters only, so " Long " becomes "long" and gives 1.
// The match is on the whole word: "+1", "up" or an empty text give nullopt, which validate_request
// turns into a 400.
std::optional<int> direction_sign(std::string_view text) {
  std::string t(trim_unicode_whitespace(text));
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (t == "1" || t == "long" || t == "bullish") return 1;
  if (t == "-1" || t == "short" || t == "bearish") return -1;
  return std::nullopt;
}

// Returns the message of the first check that fails, or nullopt when all pass, so a request with
// several bad values reports one at a time. The order of the checks is therefore visible to
// callers.
std::optional<std::string> refused_value(const PatternExperimentRequest& r) {
  // The finite test comes first because NaN compares false with everything: fabs(NaN) > 1.0 would
  // not refuse it. Both ends are allowed, so -1 and 1 pass.
  if (!std::isfinite(r.similarity_threshold) || std::fabs(r.similarity_threshold) > 1.0)
    return "similarity_threshold must be finite and between -1 and 1";
  if (r.max_hold_bars < 1 || r.max_hold_bars > 10000) return "max_hold_bars must be between 1 and 10000";
  if (!std::isfinite(r.position_size) || !(r.position_size > 0.0) || r.position_size > 1.0)
    return "position_size must be greater than 0 and at most 1";
  // Absent values skip the check and stay absent. The unit is a fraction: 0.05 is a 5% stop and
  // passes, while 5 is refused, as are 0 and 1 themselves.
  for (const auto& [key, v] : {std::pair{"stop_loss_pct", r.stop_loss_pct}, {"take_profit_pct", r.take_profit_pct}})
    if (v && (!std::isfinite(*v) || !(*v > 0.0) || *v >= 1.0))
      return fmt::format("{} must be a decimal fraction greater than 0 and less than 1", key);
  // Unlike the stops, zero is a legal cost here; it is handled later by the needs_costs verdict
  // and a warning. The upper end is open, so 0.1 is refused and 0.0999 passes.
  for (const auto& [key, v] : {std::pair{"commission", r.commission}, {"slippage", r.slippage}})
    if (v && (!std::isfinite(*v) || *v < 0.0 || *v >= 0.1))
      return fmt::format("{} must be a decimal fraction between 0 and 0.1", key);
  // The handler dereferences hypothesis_id whenever update_canvas is set, without testing it
  // again, so this check is what makes that dereference valid.
  if (r.update_canvas && (!r.hypothesis_id || r.hypothesis_id->empty()))
    return "hypothesis_id is required when update_canvas=true";
  return std::nullopt;
}

// Returns the fallback for a non-object, a missing key and a value that is not a number (a JSON
// null or a string, for instance), so the caller's fallback decides whether absence counts against
// the run.
double number_or(const json& obj, std::string_view key, double fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? it->get<double>() : fallback;
}

// The key holds a JSON number that satisfies `pred`.
template <class Pred>
bool number_meets(const json& obj, std::string_view key, Pred pred) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() && pred(it->get<double>());
}

// Keeps an absent value visible as an explicit null in the output, instead of dropping the key or
// writing 0, which would read as a real setting.
json optional_number(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }

// The last return serves needs_robustness and would also catch an unknown verdict. A new verdict
// therefore needs its own branch here, as well as in next_step and card_next_experiment, and an
// entry in the list of verdict_semantics.
const char* semantics(std::string_view verdict) {
  if (verdict == "promoted") return "positive probe, baseline comparison, walk-forward, and Monte Carlo passed";
  if (verdict == "rejected") return "fixed candidate failed the probe or completed robustness gates";
  if (verdict == "needs_more_data") return "too few post-availability bars or trades";
  if (verdict == "needs_costs") return "probe passed without non-zero commission or slippage";
  return "probe passed but WFA/MC was disabled, unavailable, or incomplete";
}

// Builds the whole legend, not just the entry of the verdict reached, so a reader of the answer
// can compare the result with the alternatives.
json verdict_semantics() {
  json out = json::object();
  for (const char* v : {"promoted", "rejected", "needs_more_data", "needs_costs", "needs_robustness"})
    out[v] = semantics(v);
  return out;
}

// These sentences are literals and are not built from the constants. Changing a gate, say
// kMaxProbeDrawdownPct from 40 to 30, needs the same edit here, or the answer and the archived
// record would state a limit that was not applied.
json criteria() {
  return {{"probe",
           "trades >= 10, return > 0, Sharpe > 0, max drawdown <= 40%, and beats directional baseline on return or "
           "Sharpe"},
          {"walk_forward", "avg and median OOS return > 0, positive OOS windows >= 60%"},
          {"monte_carlo", "risk of ruin <= 5%, probability of loss < 50%, 5th-percentile return > -10%"}};
}

std::string next_step(std::string_view verdict) {
  if (verdict == "promoted")
    return "Confirm on another dataset/regime and inspect trade timing before any deployment decision.";
  if (verdict == "rejected") return "Keep the frozen result as negative evidence; do not retune on this OOS segment.";
  if (verdict == "needs_more_data")
    return "Load more data after feature availability without changing the motif or threshold.";
  if (verdict == "needs_costs")
    return "Rerun the same frozen candidate with realistic non-zero commission and slippage.";
  return "Complete walk-forward and Monte Carlo on the same frozen candidate before any promotion decision.";
}

// Coarser than next_step: the three needs_* verdicts share the last text, because the card shows
// them under the one status "watch".
std::string card_next_experiment(std::string_view verdict) {
  if (verdict == "promoted")
    return "Run cross-dataset confirmation and monitor live signal frequency before deployment.";
  if (verdict == "rejected")
    return "Do not retune on the same OOS segment; archive or discover a materially different motif.";
  return "Gather more post-availability history or complete walk-forward and Monte Carlo validation without "
         "changing the frozen threshold.";
}

// Only the two final verdicts become a card status of their own; needs_more_data, needs_costs and
// needs_robustness leave the question open and map to "watch".
std::string card_status(std::string_view verdict) {
  if (verdict == "promoted" || verdict == "rejected") return std::string(verdict);
  return "watch";
}

// Goes through the record's own serialisation and parses it back, so the generic JSON has the
// shape that to_json defines and no second field list has to be kept in step with the record.
json record_generic(const auto& record) { return *parse_generic(to_json(record)); }

json records_generic(const auto& records) {
  json out = json::array();
  for (const auto& r : records) out.push_back(record_generic(r));
  return out;
}

// Archives the report at the front of the list. On a failed write the list stays as the file holds it, the
// reports the cap dropped included, so a failure loses nothing of what was stored.
std::expected<void, std::string> archive_report(AppStateCli& state, const Report& report) {
  return add_report(state.reports, reports_file_path(state.store), report,
                    [](const ReportsNotSaved& failure) { return failure.message; });
}

// Appends the report to the card, reloading the cards first; the card's whole list, nothing when it is gone, or
// the store's error when the link could not be written (the cards then go back to what the file holds).
std::expected<std::optional<std::vector<std::string>>, std::string> link_report(AppStateCli& state,
                                                                                const std::string& card_id,
                                                                                const std::string& report_id) {
  const auto file = hypotheses_file_path(state.store);
  // The returned lock stays in scope until the function ends, so the reload, the search, the
  // change and the save form one step. Releasing it earlier would let another change slip in
  // between the reload and the write.
  auto file_lock = begin_hypotheses_change(state.hypotheses.mu, state.hypotheses.value, file);
  if (!file_lock) return std::unexpected(file_lock.error());
  auto it = std::find_if(state.hypotheses.value.begin(), state.hypotheses.value.end(),
                         [&](const Hypothesis& h) { return h.id == card_id; });
  if (it == state.hypotheses.value.end()) return std::nullopt;
  // A report that is already listed gives the same nullopt as a missing card: nothing is written,
  // updated_at stays as it was, and the caller leaves its canvas update alone.
  if (std::find(it->report_ids.begin(), it->report_ids.end(), report_id) != it->report_ids.end()) return std::nullopt;
  it->report_ids.push_back(report_id);
  it->updated_at = unix_seconds_now();
  // Copied before the save, because a failed save can put the stored list back to what the file
  // holds; after that call the iterator must not be relied on.
  std::vector<std::string> ids = it->report_ids;
  if (auto saved = save_hypotheses(state.hypotheses.value, file); !saved) return std::unexpected(saved.error());
  return ids;
}

// Failures come back as an object with an "error" key instead of stopping the experiment: the runs
// are already done, and the report is still archived. The caller places the result in the answer
// as canvas_update, whichever form it has.
json patch_card(AppStateCli& state, const std::string& card_id, const std::string& verdict,
                const std::vector<std::string>& reasons) {
  // The card is copied out so that it can be used after the lock is gone. The inner block ends the
  // lock before patch_hypothesis_card is called on the same state.
  std::optional<Hypothesis> card;
  {
    std::lock_guard lock(state.hypotheses.mu);
    // Refreshing first makes the evidence copied below start from the stored list, so lines added
    // to the file since the last load are carried over when the patch replaces the list.
    refresh_hypotheses_if_stale(state.hypotheses.value, hypotheses_file_path(state.store));
    for (const Hypothesis& h : state.hypotheses.value)
      if (h.id == card_id) {
        card = h;
        break;
      }
  }
  if (!card) return {{"error", "hypothesis_id not found"}};
  HypothesisPatch patch;
  patch.status = card_status(verdict);
  // The patch carries the full evidence list and not an addition, so the existing entries must be
  // copied in first or they would be lost. Each experiment then appends its nine reasons, and a
  // rerun appends nine more.
  std::vector<std::string> evidence = card->evidence;
  for (const std::string& r : reasons) evidence.push_back(fmt::format("pattern experiment: {}", r));
  patch.evidence = std::move(evidence);
  patch.next_experiment = std::optional<std::string>(card_next_experiment(verdict));
  auto answer = patch_hypothesis_card(state, card_id, patch);
  // Two layers can fail: no answer at all is reported with the 404 text, and an answer without
  // data with the 500 text. Both must be ruled out before the card is dereferenced.
  if (!answer) return {{"error", "Canvas update HTTP 404"}};
  if (!answer->data) return {{"error", "Canvas update HTTP 500"}};
  return hypothesis_to_generic(*answer->data);
}

}  // namespace

// Builds the frozen candidate as a single threshold rule. With feature "f" and threshold 0.85 the
// condition reads "f >= 0.85000000": the threshold goes into text with 8 decimals, so finer digits
// do not reach the engine. There are no exit rules; the document leaves exits to the holding limit
// and the optional stop and target.
json pattern_experiment_strategy(std::string_view feature_name, int direction, std::uint64_t max_hold_bars,
                                 std::optional<double> stop_loss_pct, std::optional<double> take_profit_pct,
                                 double similarity_threshold, double position_size) {
  json rule = {{"condition", fmt::format("{} >= {}", feature_name, fixed_float(similarity_threshold, 8))},
               {"direction", direction > 0 ? 1 : -1},
               {"signal", direction > 0 ? "pattern_long" : "pattern_short"}};
  return {{"entry_rules", json::array({rule})},
          {"exit_rules", json::array()},
          {"max_hold_bars", max_hold_bars},
          {"position_size", position_size},
          {"stop_loss_pct", optional_number(stop_loss_pct)},
          {"take_profit_pct", optional_number(take_profit_pct)}};
}

// The yardstick for the probe: same direction and position size, but an entry condition that holds
// on every bar with a positive price, and no stop or target. Beating it means the pattern's timing
// added something over simply being in the market in that direction.
json pattern_directional_baseline_strategy(int direction, std::uint64_t post_availability_bars, double position_size) {
  json rule = {{"condition", "close > 0"},
               {"direction", direction > 0 ? 1 : -1},
               {"signal", direction > 0 ? "directional_long_baseline" : "directional_short_baseline"}};
  // The limit is one more than the slice has bars, so a 300-bar slice gets 301 and a position
  // cannot reach it inside the slice. The largest value is kept as it is, since adding 1 would
  // wrap to 0.
  const std::uint64_t hold = post_availability_bars == std::numeric_limits<std::uint64_t>::max()
                                 ? post_availability_bars
                                 : post_availability_bars + 1;
  return {{"entry_rules", json::array({rule})},
          {"exit_rules", json::array()},
          {"max_hold_bars", hold},
          {"position_size", position_size}};
}

// Reads one metrics row into typed figures, with fallbacks that fail the probe's gates: 0 for
// return and Sharpe, which must be above 0, and 100 for drawdown, which must not exceed 40.
PatternRunFigures read_pattern_run(const json& row) {
  PatternRunFigures f;
  if (row.is_object()) {
    auto t = row.find("trades");
    if (t != row.end()) {
      // JSON keeps unsigned and signed integers apart, so both are accepted as long as the value
      // is not negative. A negative count or a floating-point number such as 12.0 leaves the field
      // at its default.
      if (t->is_number_unsigned())
        f.trades = t->get<std::uint64_t>();
      else if (t->is_number_integer() && t->get<std::int64_t>() >= 0)
        f.trades = static_cast<std::uint64_t>(t->get<std::int64_t>());
    }
  }
  f.return_pct = number_or(row, "return_pct", 0.0);
  f.sharpe = number_or(row, "sharpe", 0.0);
  f.max_drawdown_pct = number_or(row, "max_drawdown_pct", 100.0);
  f.win_rate_pct = number_or(row, "win_rate_pct", 0.0);
  return f;
}

// A null block or a missing or non-numeric key fails the test, so a run that did not happen cannot
// pass. With 5 windows, 3 positive ones give 60% and pass; 2 give 40% and fail. The two returns
// must be strictly positive.
bool walk_forward_passes(const json& wf) {
  return number_meets(wf, "avg_oos_return", [](double v) { return v > 0.0; }) &&
         number_meets(wf, "median_oos_return", [](double v) { return v > 0.0; }) &&
         number_meets(wf, "oos_positive_pct", [](double v) { return v >= kMinPositiveOosWindowsPct; });
}

// The ends differ by gate: a risk of ruin of exactly 5 passes, while a probability of loss of
// exactly 50 and a 5th-percentile return of exactly -10 fail. As with walk-forward, an absent
// figure is a failure.
bool monte_carlo_passes(const json& mc) {
  return number_meets(mc, "risk_of_ruin_pct", [](double v) { return v <= kMaxRiskOfRuinPct; }) &&
         number_meets(mc, "prob_of_loss_pct", [](double v) { return v < kMaxProbabilityOfLossPct; }) &&
         number_meets(mc, "return_p05", [](double v) { return v > kMinReturnP05; });
}

// Computes only from the evidence passed in and changes nothing, which lets the handler call it
// twice: once to decide whether robustness runs are worth starting, and once more for the final
// verdict when their blocks are filled.
PatternGates judge_pattern_experiment(const PatternEvidence& e) {
  PatternGates g;
  g.trades = e.probe.trades;
  g.return_pct = e.probe.return_pct;
  g.sharpe = e.probe.sharpe;
  g.max_drawdown_pct = e.probe.max_drawdown_pct;
  g.baseline_return_pct = e.baseline.return_pct;
  g.baseline_sharpe = e.baseline.sharpe;
  // One better figure is enough. A probe with return 4 and Sharpe 0.8 beats a baseline with return
  // 6 and Sharpe 0.5 on Sharpe alone. Equal figures do not count as better.
  g.beats_on_return_or_sharpe = g.return_pct > g.baseline_return_pct || g.sharpe > g.baseline_sharpe;
  g.has_explicit_costs = charges_costs(e.costs);
  // The wanted number of bars can raise the floor of 20 but not lower it: a wish for 5 still needs
  // 20, and a wish for 250 makes a 180-bar slice insufficient.
  g.enough_bars = e.post_availability_bars >= std::max(e.minimum_required_bars, kMinPostBars);
  g.probe_pass = g.return_pct > 0.0 && g.trades >= kMinTrades && g.sharpe > 0.0 &&
                 g.max_drawdown_pct <= kMaxProbeDrawdownPct && g.beats_on_return_or_sharpe;
  g.walk_forward_pass = walk_forward_passes(e.walk_forward);
  g.monte_carlo_pass = monte_carlo_passes(e.monte_carlo);
  // Complete means that both runs were asked for, could start and returned a block, not that they
  // passed. One refused run makes it false, even when the other one passed its gate.
  g.robustness_complete = e.run_robustness && g.enough_bars && g.trades >= kMinTrades && e.robustness_errors.empty() &&
                          !e.walk_forward.is_null() && !e.monte_carlo.is_null();
  // The order decides the verdict, as the first match wins. Too little data comes before
  // everything, so 6 losing trades are not a rejection. A failed probe is rejected even without
  // costs. Past that, a good probe with zero costs gives needs_costs, one whose robustness is off
  // or broke gives needs_robustness, and only a complete set of runs can lead to promotion or to a
  // rejection on robustness.
  if (!g.enough_bars || g.trades < kMinTrades)
    g.verdict = "needs_more_data";
  else if (!g.probe_pass)
    g.verdict = "rejected";
  else if (!g.has_explicit_costs)
    g.verdict = "needs_costs";
  else if (!e.run_robustness || !g.robustness_complete)
    g.verdict = "needs_robustness";
  else if (g.walk_forward_pass && g.monte_carlo_pass)
    g.verdict = "promoted";
  else
    g.verdict = "rejected";
  return g;
}

// The order and wording are output: the same lines go into the answer, the archived record and,
// with a prefix, the card's evidence. A pass flag of "false" can also mean that the run did not
// take place, since the gates treat a null block as failed.
std::vector<std::string> pattern_experiment_reasons(const PatternGates& g, std::uint64_t post_bars) {
  auto flag = [](bool b) { return b ? "true" : "false"; };
  return {fmt::format("post-availability bars: {}", post_bars),
          fmt::format("fixed-threshold trades: {}", g.trades),
          fmt::format("return: {}%", signed_fixed(g.return_pct, 3)),
          fmt::format("sharpe: {}", fixed_float(g.sharpe, 3)),
          fmt::format("max drawdown: {}%", fixed_float(g.max_drawdown_pct, 3)),
          fmt::format("directional baseline return: {}%", signed_fixed(g.baseline_return_pct, 3)),
          fmt::format("beats baseline on return or Sharpe: {}", flag(g.beats_on_return_or_sharpe)),
          fmt::format("walk-forward pass: {}", flag(g.walk_forward_pass)),
          fmt::format("Monte Carlo pass: {}", flag(g.monte_carlo_pass))};
}

namespace {

HttpResponse refusal(const ResearchFailure& f) { return error_envelope(f.status, f.message); }

// The index of the first bar at or after the availability time, or the refusal when the slice from it is shorter
// than the smallest an experiment runs on.
std::expected<std::size_t, ResearchFailure> post_availability_start(std::span<const Bar> bars, std::int64_t from) {
  // Bars from this index on are the only ones the experiment may trade. The subtraction is
  // unsigned, so it relies on the index not exceeding the number of bars. With 500 bars and a
  // start of 485, 15 remain and the request is refused.
  const std::size_t start = pattern_availability_start(bars, from);
  const std::size_t after = bars.size() - start;
  if (after < kMinPostBars)
    return std::unexpected(ResearchFailure{
        400, fmt::format("Only {} bars are available after feature availability; need at least 20", after)});
  return start;
}

// The checks that come before anything is computed or changed: the request's own values, then a dataset that can be
// archived against and has a slice long enough. Gives the direction sign.
std::expected<int, ResearchFailure> validate_request(const AppStateCli& state, const PatternExperimentRequest& req) {
  // The cheap checks on the request come before the dataset is looked at, so a bad value gives a
  // 400 even when nothing is loaded, and the missing dataset shows as a 412 only once the request
  // itself is sound.
  const std::optional<int> sign = direction_sign(req.direction);
  if (!sign) return std::unexpected(ResearchFailure{400, "direction must be bullish/long or bearish/short"});
  if (auto refused = refused_value(req)) return std::unexpected(ResearchFailure{400, std::move(*refused)});
  // The experiment's own clamps above are the narrower; a setting it reads from the table alone has the table's.
  if (auto e = overrides_bound_error(JsonRecord<PatternExperimentRequest>::overrides(req)))
    return std::unexpected(ResearchFailure{400, std::move(*e)});
  // Holding the shared pointer keeps this snapshot alive during the checks, even if another load
  // replaces the dataset. It is not the one the runs use: the handler fetches the dataset again
  // after materialisation.
  const std::shared_ptr<const LoadedDataset> first = state.dataset();
  if (!first) return std::unexpected(ResearchFailure{412, "No dataset loaded"});
  if (!first->engine_config) return std::unexpected(ResearchFailure{412, "No dataset engine configuration loaded"});
  if (!first->path) return std::unexpected(ResearchFailure{412, std::string(kNoDurablePath)});
  // The index is thrown away here; only the refusal matters. Testing the length now keeps a
  // request that could not run from adding a feature column first. The handler computes the index
  // again on the dataset it really trades.
  if (auto start = post_availability_start(first->bars, req.available_from_timestamp); !start)
    return std::unexpected(std::move(start.error()));
  return *sign;
}

std::expected<MaterializedPatternFeature, ResearchFailure> materialize_for(AppStateCli& state,
                                                                           const PatternExperimentRequest& req) {
  // Carries over only what defines the pattern and its column. The threshold, direction, costs and
  // sizing stay out, since the column holds similarity values and the threshold is applied later
  // by the strategy's entry condition.
  PatternFeatureMaterializeRequest spec;
  spec.query_closes = req.query_closes;
  spec.channels = req.channels;
  spec.channel_weights = req.channel_weights;
  spec.constraints = req.constraints;
  spec.candles = req.candles;
  spec.available_from_timestamp = req.available_from_timestamp;
  spec.feature_name = req.feature_name;
  spec.overwrite = req.overwrite_feature;
  auto materialized = materialize_pattern_feature(state, spec);
  if (!materialized)
    return std::unexpected(
        ResearchFailure{materialized.error().status, materialized.error().message.empty()
                                                         ? std::string("Pattern materialization failed")
                                                         : materialized.error().message});
  return std::move(*materialized);
}

// The runs must trade the rows the column was computed on: another load meanwhile ends the experiment.
std::expected<std::shared_ptr<const LoadedDataset>, ResearchFailure> dataset_with_column(
    const AppStateCli& state, const MaterializedPatternFeature& materialized) {
  std::shared_ptr<const LoadedDataset> data = state.dataset();
  if (!data || !data->engine_config) return std::unexpected(ResearchFailure{412, "No dataset loaded"});
  const auto column = data->features.find(materialized.response.feature_name);
  // A different generation means that the rows were replaced after the column was computed, so
  // trading on would mix two datasets. A missing column, or one without a value at row 0, is
  // treated alike: a 409 that tells the caller to retry.
  if (data->generation != materialized.generation || !column || !data->features.present(*column, 0))
    return std::unexpected(ResearchFailure{409, std::string(kExperimentChanged)});
  // Bars and feature rows are later cut with the same start index, so row i of both must be the
  // same bar. Unequal lengths would shift or overrun the signals.
  if (data->features.rows() != data->bars.size())
    return std::unexpected(ResearchFailure{409, "feature rows do not align with loaded bars"});
  if (!data->path) return std::unexpected(ResearchFailure{412, std::string(kNoDurablePath)});
  return data;
}

// The request's costs and any other setting it gives over the loaded dataset's; its sizing and holding limit stand
// in the traded document.
EngineConfig effective_config(const EngineConfig& loaded, const PatternExperimentRequest& req) {
  // Works on a copy of the request's overrides. Position size and holding limit are cleared
  // because each strategy document carries its own; the baseline's holding limit in particular
  // differs from the request's, so one shared setting could not serve both runs.
  EngineOverrides given = JsonRecord<PatternExperimentRequest>::overrides(req);
  given["position_size"].reset();
  given["max_hold_bars"].reset();
  return resolve_engine_config(loaded, given);
}

// One backtest over the slice, on views of the loaded rows with the effective costs; it touches no server state.
std::expected<std::shared_ptr<const DashboardResultCli>, ResearchFailure> run_on_slice(const LoadedDataset& data,
                                                                                       std::size_t start,
                                                                                       const EngineConfig& effective,
                                                                                       const json& strategy) {
  // Bars and features are viewed from the same start and for the same count, which keeps signal
  // and price on one row. For 500 bars and a start of 120, both views cover 380 rows. The views
  // own nothing, so the dataset must outlive the call.
  const std::span<const Bar> bars = std::span<const Bar>(data.bars).subspan(start);
  auto run = run_rules_on_snapshot(bars, FeatureRowsView(data.features, start, bars.size()), effective, std::nullopt,
                                   strategy);
  if (!run) return std::unexpected(ResearchFailure{400, std::move(run.error())});
  return std::make_shared<const DashboardResultCli>(std::move(run->document));
}

// Folds the failure into one line, for example "monte_carlo HTTP 400: unknown error" when the
// message is empty. These lines end up among the warnings, and a single one is enough to make
// robustness incomplete.
std::string robustness_error(std::string_view run, const ResearchFailure& f) {
  return fmt::format("{} HTTP {}: {}", run, f.status, f.message.empty() ? std::string("unknown error") : f.message);
}

// Walk-forward and Monte Carlo of the frozen strategy on a temporary state: it holds their jobs (and time limits)
// and takes their events, so the server's registry and stream see none of them. A refused run leaves its block null
// and its reason among the robustness errors.
void run_robustness(PatternEvidence& ev, const AppStateCli& state, const LoadedDataset& data, std::size_t start,
                    const EngineConfig& effective, const json& strategy, const DashboardResultCli& probe,
                    const PatternExperimentRequest& req) {
  // The scratch state lives only as long as this function. The blocks wanted from it are moved
  // into the evidence before it goes away.
  const std::shared_ptr<AppStateCli> scratch = AppStateCli::new_scratch(state.api_key);
  // The windows need a dataset of their own: the slice, copied once.
  auto slice = std::make_shared<LoadedDataset>();
  // Cutting the copy at the availability index keeps the earlier history out of the walk-forward
  // windows as well, which would otherwise include bars that the discovery may have used. The
  // feature rows are cut to the same length so they stay aligned.
  slice->bars = std::vector<Bar>(data.bars.begin() + static_cast<std::ptrdiff_t>(start), data.bars.end());
  slice->features = data.features.slice(start, slice->bars.size());
  // The slice gets the effective configuration and not the loaded one, so the windows are run with
  // the same costs and overrides as the probe.
  slice->engine_config = effective;
  WalkForwardRequest wf;
  wf.strategy_json = strategy;
  wf.anchored = false;
  wf.max_seconds = 60;
  // A refusal is recorded and the function goes on, so Monte Carlo still gets its turn and the
  // answer can show one block although the other failed.
  if (auto wfo = walk_forward_handler_cli(*scratch, wf, slice))
    ev.walk_forward = std::move(*wfo);
  else
    ev.robustness_errors.push_back(robustness_error("walk_forward", wfo.error()));
  MonteCarloRequest mc;
  std::vector<double> pnls;
  // Monte Carlo works on the profit and loss of the probe's own trades; it does not run the
  // strategy again. The handler starts it only with at least 10 trades, so the list is not empty
  // here.
  for (const TradeResult& t : probe.backtest_result.trades) pnls.push_back(t.pnl);
  mc.pnls = std::move(pnls);
  // The number of paths is pulled into the allowed range and not refused, so a request far above
  // the maximum runs with the maximum.
  mc.iterations = std::clamp(req.monte_carlo_iterations, kMonteCarloMinPaths, kMonteCarloMaxPaths);
  // The trade results are amounts that came from this starting capital, so the simulation must
  // begin from the same figure for its percentages to match the probe's. The request's seed, set
  // below, is echoed in the answer and the record so that the draw can be repeated.
  mc.settings["initial_capital"] = probe.backtest_result.initial_capital;
  mc.max_seconds = 60;
  mc.seed = req.seed;
  if (auto mco = monte_carlo_handler_cli(*scratch, mc, slice))
    ev.monte_carlo = std::move(*mco);
  else
    ev.robustness_errors.push_back(robustness_error("monte_carlo", mco.error()));
}

// The first three lines are present in every answer. The cost warning follows when nothing is
// charged, and the robustness errors come last, so a reader can see why the verdict stopped at
// needs_robustness.
std::vector<std::string> experiment_warnings(const EngineConfig& effective, const PatternEvidence& ev) {
  std::vector<std::string> warnings = {
      "The similarity threshold is frozen for this experiment; no OOS threshold sweep was performed.",
      "All reported performance starts at feature_available_from_timestamp; discovery history is excluded.",
      "Promotion is research promotion, not authorization for live trading."};
  if (!charges_costs(effective))
    warnings.emplace_back(
        "Commission and slippage are both zero; promoted verdicts under frictionless costs should not be trusted.");
  warnings.insert(warnings.end(), ev.robustness_errors.begin(), ev.robustness_errors.end());
  return warnings;
}

// The blocks the answer and the report's research record both carry.
struct ExperimentBlocks {
  // Points at one of the string literals chosen in experiment_blocks, which live as long as the
  // program, so copying the struct is fine. A pointer into a temporary string would dangle.
  const char* method = nullptr;
  json feature;
  json evaluation_window;
  json frozen_parameters;
  json directional_baseline;
  std::vector<std::string> reasons;
  std::vector<std::string> warnings;
};

ExperimentBlocks experiment_blocks(const PatternExperimentRequest& req, int sign,
                                   const PatternFeatureMaterializeResponse& feature, const LoadedDataset& data,
                                   std::size_t start, const EngineConfig& effective, const json& baseline,
                                   const PatternEvidence& ev, const PatternGates& g) {
  ExperimentBlocks b;
  // Candles take precedence over channels, and channels over the plain close series, so a request
  // that gives both candles and channels is labelled as a candlestick experiment.
  b.method = !req.candles.empty()    ? "post_availability_candlestick_pattern_experiment_v1"
             : !req.channels.empty() ? "post_availability_multichannel_pattern_experiment_v2"
                                     : "post_availability_fixed_threshold_pattern_experiment_v1";
  b.feature = pattern_feature_response_json(feature);
  // The start index is also the number of excluded bars, because indexes count from 0: a start of
  // 120 leaves out bars 0 to 119. Reading the first and last bar needs a non-empty slice, which
  // the check for 20 bars guarantees.
  b.evaluation_window = {{"start_index_in_loaded_dataset", static_cast<std::uint64_t>(start)},
                         {"start_timestamp", data.bars[start].timestamp},
                         {"end_timestamp", data.bars.back().timestamp},
                         {"bars", ev.post_availability_bars},
                         {"excluded_pre_availability_bars", static_cast<std::uint64_t>(start)},
                         {"minimum_required_bars", ev.minimum_required_bars}};
  // Every setting a report records, as the runs used it: the request's own parameters (its position size, which
  // the strategy carries) stand over the effective configuration's.
  b.frozen_parameters = recorded_settings_json(recorded_settings(effective));
  // Merged after the recorded settings, because update overwrites keys of the same name. In the
  // other order, the configuration's holding limit or position size could replace the values that
  // the strategy traded with.
  b.frozen_parameters.update({{"direction", sign > 0 ? "bullish" : "bearish"},
                              {"similarity_threshold", req.similarity_threshold},
                              {"max_hold_bars", req.max_hold_bars},
                              {"stop_loss_pct", optional_number(req.stop_loss_pct)},
                              {"take_profit_pct", optional_number(req.take_profit_pct)},
                              {"position_size", req.position_size},
                              {"has_explicit_costs", g.has_explicit_costs}});
  b.directional_baseline = {{"strategy_json", baseline},
                            {"metrics", ev.baseline_row},
                            {"beats_on_return_or_sharpe", g.beats_on_return_or_sharpe}};
  b.reasons = pattern_experiment_reasons(g, ev.post_availability_bars);
  b.warnings = experiment_warnings(effective, ev);
  return b;
}

json pattern_spec_json(const PatternExperimentRequest& req, const std::string& feature_name) {
  // Takes the feature name from the materialised column and not from the request, so the record
  // names the column that the strategy's condition really refers to.
  json pattern_spec = {{"query_closes", req.query_closes},
                       {"channels", json(req.channels)},
                       {"channel_weights", json(req.channel_weights)},
                       {"constraints", records_generic(req.constraints)},
                       {"candles", records_generic(req.candles)},
                       {"available_from_timestamp", req.available_from_timestamp},
                       {"feature_name", feature_name}};
  // Sets an explicit empty object, so that the key has a defined shape when no channels were
  // given, independent of how the empty container converts.
  if (req.channels.empty()) pattern_spec["channels"] = json::object();
  if (req.channel_weights.empty()) pattern_spec["channel_weights"] = json::object();
  return pattern_spec;
}

json research_record(const PatternExperimentRequest& req, const std::string& feature_name, const ExperimentBlocks& b,
                     const PatternEvidence& ev, const PatternGates& g) {
  // Holds what is needed to judge or repeat the experiment: the pattern, the frozen settings, the
  // seed, the criteria and each gate's outcome. A robustness block that did not run stays null
  // beside its false pass flag. The traded strategy is not repeated here; build_report stores it
  // in the report itself.
  return {{"kind", "pattern_experiment"},
          {"method", b.method},
          {"verdict", g.verdict},
          {"pattern_id", req.pattern_id ? json(*req.pattern_id) : json(nullptr)},
          {"pattern_spec", pattern_spec_json(req, feature_name)},
          {"feature", b.feature},
          {"evaluation_window", b.evaluation_window},
          {"frozen_parameters", b.frozen_parameters},
          {"directional_baseline", b.directional_baseline},
          {"walk_forward", ev.walk_forward},
          {"walk_forward_pass", g.walk_forward_pass},
          {"monte_carlo", ev.monte_carlo},
          {"monte_carlo_pass", g.monte_carlo_pass},
          {"robustness_complete", g.robustness_complete},
          {"seed", req.seed},
          {"criteria", criteria()},
          {"reasons", b.reasons},
          {"warnings", b.warnings}};
}

// The one report an experiment archives: the probe's figures, the verdict as its standing where it gave one.
Report build_report(const std::string& report_id, const PatternExperimentRequest& req,
                    const PatternFeatureMaterializeResponse& feature, int sign, const LoadedDataset& data,
                    const PatternGates& g, const json& research, const PatternEvidence& ev,
                    const DashboardResultCli& probe, const json& strategy, const EngineConfig& effective) {
  RunReport run;
  run.kind = "backtest";
  // A name of nothing but whitespace counts as no name. The default then reads like "Pattern · 3
  // candles · Long", or has the feature's name in the middle when no candles were given.
  const std::string given = req.report_name ? std::string(trim_unicode_whitespace(*req.report_name)) : std::string();
  run.name = !given.empty() ? given
                            : fmt::format("Pattern \u00b7 {} \u00b7 {}",
                                          !req.candles.empty() ? fmt::format("{} candles", req.candles.size())
                                                               : feature.feature_name,
                                          sign > 0 ? "Long" : "Short");
  run.dataset_path = *data.path;
  run.provenance = data.provenance;
  run.strategy_config = strategy;
  // Taken from the gates and the probe, so the report shows the very figures the verdict was
  // reached on, and not those of the baseline or the walk-forward windows.
  run.figures = RunFigures{g.return_pct, g.sharpe, g.max_drawdown_pct, g.trades,
                           ev.probe.win_rate_pct};
  Report report = report_from_run(report_id, std::move(run));
  // The experiment's verdict is the report's standing where it gave one.
  if (g.verdict == "promoted" || g.verdict == "rejected") report.validity = g.verdict;
  report.exit_diagnostics = probe.exit_diagnostics;
  if (!ev.walk_forward.is_null()) report.wfa_details = ev.walk_forward;
  report.research = research;
  // The predicate accepts any value, so this only asks whether the key holds a number. The guard
  // is needed because indexing a const JSON value with a missing key is undefined, and a null
  // block has no keys at all.
  if (number_meets(ev.walk_forward, "wfe", [](double) { return true; }))
    report.wfe = ev.walk_forward["wfe"].get<double>();
  if (number_meets(ev.monte_carlo, "risk_of_ruin_pct", [](double) { return true; }))
    report.risk_of_ruin = ev.monte_carlo["risk_of_ruin_pct"].get<double>();
  report.costs = report_costs_of(effective);
  return report;
}

// Appends the archived report to the card the experiment updated; the card's list joins the canvas update.
std::expected<void, ResearchFailure> link_card(AppStateCli& state, const std::string& card_id,
                                               const std::string& report_id, json& canvas_update) {
  // The result has two layers: an error means that the link could not be written, while an empty
  // optional means that the card is gone or already lists the report. Only the first stops the
  // answer with a 500.
  auto linked = link_report(state, card_id, report_id);
  // The report stands, but the card that should point to it does not: the answer says so, as a run whose report
  // missed the archive does.
  if (!linked)
    return std::unexpected(ResearchFailure{
        500,
        fmt::format("Pattern experiment completed but its report was not linked to the card: {}", linked.error())});
  if (*linked) {
    // Setting a key needs an object, so any other value is replaced by an empty one first. An
    // existing object, the patched card or an error alike, keeps its other keys.
    if (!canvas_update.is_object()) canvas_update = json::object();
    canvas_update["report_ids"] = **linked;
  }
  return {};
}

void announce_experiment(AppStateCli& state, const PatternGates& g, double similarity_threshold,
                         const std::string& report_id) {
  // The event knows only three outcomes, so the needs_* verdicts are sent as "failed", although
  // the card shows them as "watch". The exact verdict goes along in the title and the metrics.
  const std::string status = g.verdict == "promoted" ? "promoted" : g.verdict == "rejected" ? "rejected" : "failed";
  json metrics = {{"verdict", g.verdict},
                  {"return_pct", g.return_pct},
                  {"sharpe", g.sharpe},
                  {"trades", g.trades},
                  {"max_drawdown_pct", g.max_drawdown_pct},
                  {"similarity_threshold", similarity_threshold},
                  {"report_id", report_id}};
  // The handler gets here only after the report was archived and any link written, so a listener
  // that follows the report id in the metrics finds a stored report.
  broadcast_agent_research(
      state.events_tx, "pattern_experiment_completed", fmt::format("Pattern experiment \u00b7 {}", g.verdict),
      fmt::format("Frozen pattern validated on post-availability window \u00b7 return {}% \u00b7 sharpe {} \u00b7 {} "
                  "trades \u00b7 WFA/MC {}",
                  fixed_float(g.return_pct, 2), fixed_float(g.sharpe, 2), g.trades,
                  g.robustness_complete ? "complete" : "incomplete"),
      status, std::move(metrics),
      "Causal pattern experiment: materialize \u2192 post-availability slice \u2192 production engine + costs + "
      "optional robustness.");
}

json experiment_answer(const PatternExperimentRequest& req, const ExperimentBlocks& b, json canvas_update,
                       const PatternEvidence& ev, const PatternGates& g, const Report& report, const json& strategy) {
  // The criteria, the next step and the verdict legend are written out with the result, so a
  // client can explain the verdict without knowing the gates. canvas_update is null when no card
  // update was asked for, and otherwise holds the card or an error.
  return {{"canvas_update", std::move(canvas_update)},
          {"criteria", criteria()},
          {"directional_baseline", b.directional_baseline},
          {"evaluation_window", b.evaluation_window},
          {"feature", b.feature},
          {"frozen_parameters", b.frozen_parameters},
          {"method", b.method},
          {"monte_carlo", ev.monte_carlo},
          {"monte_carlo_pass", g.monte_carlo_pass},
          {"next_step", next_step(g.verdict)},
          {"probe", ev.probe_row},
          {"reasons", b.reasons},
          {"report", report_to_generic(report)},
          {"robustness_complete", g.robustness_complete},
          {"seed", req.seed},
          {"strategy_json", strategy},
          {"verdict", g.verdict},
          {"verdict_semantics", verdict_semantics()},
          {"walk_forward", ev.walk_forward},
          {"walk_forward_pass", g.walk_forward_pass},
          {"warnings", b.warnings}};
}

}  // namespace

// Each step returns its own refusal at once, and the order matters: validation precedes the
// materialisation, which changes the state, and both backtests precede any write to the card or
// the reports. A refusal after materialisation does not remove the column here.
HttpResponse pattern_experiment_handler_cli(AppStateCli& state, const PatternExperimentRequest& req) {
  const auto sign = validate_request(state, req);
  if (!sign) return refusal(sign.error());
  const auto materialized = materialize_for(state, req);
  if (!materialized) return refusal(materialized.error());
  const PatternFeatureMaterializeResponse& feature = materialized->response;
  // Fetched anew because the snapshot seen during validation need not contain the new column. This
  // pointer is held to the end of the function, so all runs, the record and the report describe
  // the same rows even if another dataset is loaded meanwhile.
  const auto loaded = dataset_with_column(state, *materialized);
  if (!loaded) return refusal(loaded.error());
  const std::shared_ptr<const LoadedDataset>& data = *loaded;
  const EngineConfig effective = effective_config(*data->engine_config, req);
  // Computed again on the snapshot that is traded, and from here on the single start index for the
  // backtests, the robustness slice and the evaluation window.
  const auto start = post_availability_start(data->bars, req.available_from_timestamp);
  if (!start) return refusal(start.error());
  const std::uint64_t post = data->bars.size() - *start;

  const json strategy = pattern_experiment_strategy(feature.feature_name, *sign, req.max_hold_bars, req.stop_loss_pct,
                                                    req.take_profit_pct, req.similarity_threshold, req.position_size);
  // Checked on the finished document before the first backtest, so a stop or target in the wrong
  // unit is refused with a 400 instead of producing figures.
  if (auto risk = validate_strategy_risk_units(strategy); !risk) return error_envelope(400, risk.error());
  const json baseline = pattern_directional_baseline_strategy(*sign, post, req.position_size);
  const auto probe = run_on_slice(*data, *start, effective, strategy);
  if (!probe) return refusal(probe.error());
  // Same slice and same effective configuration as the probe, so differences come from the
  // strategy documents alone. Without a baseline there is nothing to compare with, so its failure
  // ends the experiment.
  const auto base = run_on_slice(*data, *start, effective, baseline);
  if (!base) return refusal(base.error());

  PatternEvidence ev;
  // The full rows are kept for the answer and the record, while the typed figures read from them
  // feed the gates, so what is shown and what is judged come from one source.
  ev.probe_row = sweep_metrics_from_dashboard(**probe);
  ev.baseline_row = sweep_metrics_from_dashboard(**base);
  ev.probe = read_pattern_run(ev.probe_row);
  ev.baseline = read_pattern_run(ev.baseline_row);
  ev.post_availability_bars = post;
  ev.minimum_required_bars = std::max(req.min_post_availability_bars, kMinPostBars);
  ev.costs = effective;
  ev.run_robustness = req.run_robustness;
  // A first judgement with both robustness blocks still null. Only the bar and trade counts are
  // used from it; its verdict is provisional and is not reported.
  const PatternGates before_robustness = judge_pattern_experiment(ev);
  // Other probe failures do not prevent the robustness runs: a losing probe with 25 trades still
  // gets them, and the record then shows their blocks although the verdict is already bound to be
  // rejected.
  if (req.run_robustness && before_robustness.enough_bars && before_robustness.trades >= kMinTrades)
    run_robustness(ev, state, *data, *start, effective, strategy, **probe, req);
  // Judged again on the completed evidence. Everything written or sent below uses this result, so
  // the card, report, event and answer cannot disagree on the verdict.
  const PatternGates g = judge_pattern_experiment(ev);
  const ExperimentBlocks blocks = experiment_blocks(req, *sign, feature, *data, *start, effective, baseline, ev, g);

  // The id is fixed before the card is touched: the card, the report and the answer all name it.
  const std::string report_id = make_report_id();
  json canvas_update = nullptr;
  // The card is patched before the report is built. An error here is kept in canvas_update and
  // does not stop the archiving; an unknown card is met again by link_card, which then leaves the
  // error object as it is.
  if (req.update_canvas) canvas_update = patch_card(state, *req.hypothesis_id, g.verdict, blocks.reasons);
  const Report report =
      build_report(report_id, req, feature, *sign, *data, g, research_record(req, feature.feature_name, blocks, ev, g),
                   ev, **probe, strategy, effective);
  // When the archive fails, the handler stops before linking and announcing, so no card or event
  // names a report that was not stored. The status and evidence already patched into the card
  // stay.
  if (auto archived = archive_report(state, report); !archived)
    return error_envelope(
        500, fmt::format("Pattern experiment completed but Report could not be saved: {}", archived.error()));
  // Linking has to follow the archiving, since the card should only point to a report that exists.
  // If the link fails, the report remains stored, but the caller gets the 500 and no event is
  // sent.
  if (req.update_canvas)
    if (auto linked = link_card(state, *req.hypothesis_id, report_id, canvas_update); !linked)
      return refusal(linked.error());

  announce_experiment(state, g, req.similarity_threshold, report_id);
  return success_envelope(experiment_answer(req, blocks, std::move(canvas_update), ev, g, report, strategy));
}

}  // namespace zeph
