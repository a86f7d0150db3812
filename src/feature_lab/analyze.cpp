// Stages 1 and 2 read the snapshot the request started from, never the state, so a load that lands meanwhile
// changes nothing they compute.
#include "feature_lab/analyze.h"

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <exception>
#include <expected>
#include <limits>
#include <optional>

#include "base/numeric.h"
#include "data/dataset_reader.h"
#include "feature_lab/feature_stats.h"
#include "feature_lab/neural_check.h"
#include "feature_lab/probe.h"
#include "feature_lab/registry.h"
#include "server/client_watch.h"
#include "server/exception_answer.h"
#include "server/jobs.h"
#include "server/state.h"
#include "server/ui_events.h"

namespace zeph {
namespace {

using nlohmann::json;

// The route's fixed network for the neural check; the request sets only its folds, epochs and seeds.
constexpr std::uint64_t kNeuralHidden = 16;
constexpr double kNeuralLearningRate = 0.008;
// Bound the two costly stages: columns trained by the neural check and rows backtested by the probe.
constexpr std::uint64_t kMaxNeuralTopK = 100;
constexpr std::uint64_t kMaxProbeTopK = 15;
// A column the network adds nothing to still counts as a linear signal from this mean fold IC (absolute) upwards.
constexpr double kMinLinearIc = 0.03;
// The shortlist size the answer recommends for the neural check (its guidance and workflow texts say 5 too).
constexpr int kRecommendedNeuralBatch = 5;
// Rejects shown whatever `top_n` is: a sample of why columns fail, not the whole list.
constexpr std::size_t kRejectSample = 10;

// A missing key and a value that is not a string both read as an empty string, so callers need no
// check of their own.
std::string text_of(const json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Compares in place through a reference, without copying the string. A missing key or a value of
// another type matches nothing, not even an empty `value`.
bool has_text(const json& row, const char* key, std::string_view value) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

double composite_of(const json& row) { return json_field_number(row, "composite", 0.0); }

// Sorts from high to low: first by `rank`, then by composite within one rank. A null `rank` leaves
// the composite alone to decide. The sort is stable, so full ties keep the order the rows came in,
// which after stage 1 goes back to the name order.
void sort_by(std::vector<json>& rows, int (*rank)(const json&)) {
  std::stable_sort(rows.begin(), rows.end(), [rank](const json& a, const json& b) {
    const int ra = rank ? rank(a) : 0, rb = rank ? rank(b) : 0;
    if (ra != rb) return ra > rb;
    // The arguments are swapped to put the larger composite first. A plain `<` would not be a
    // valid sort order if a composite were NaN.
    return total_order_less(composite_of(b), composite_of(a));
  });
}

// A row without a verdict, or with one not listed here, gets 1 and so stands above a row that the
// network examined and found to add nothing (0). Rank goes before composite: a regime_specific row
// with composite 10 precedes an unexamined one with composite 90.
int neural_rank(const json& row) {
  auto it = row.find("neural_verdict");
  if (it == row.end() || !it->is_string()) return 1;
  const auto& v = it->get_ref<const std::string&>();
  if (v == "nonlinear_incremental") return 4;
  if (v == "exploratory_incremental") return 3;
  if (v == "regime_specific") return 2;
  if (v == "no_incremental_value_over_price_baseline") return 0;
  return 1;
}

// Built like `neural_rank`: a row that was not probed gets 1, between the tradable verdicts and
// not_tradable. Sorting with this rank replaces the neural order, since ties are settled by
// composite and not by the neural verdict.
int tradable_rank(const json& row) {
  auto it = row.find("tradable_verdict");
  if (it == row.end() || !it->is_string()) return 1;
  const auto& v = it->get_ref<const std::string&>();
  if (v == "actually_tradable") return 3;
  if (v == "tradable_primary_only") return 2;
  if (v == "not_tradable") return 0;
  return 1;
}

// Two sets of steps exist: one for regime_specific and one for whatever else is passed.
// `has_guidance` decides beforehand which verdicts get here, so a new verdict has to be added
// there and, if it needs its own steps, here as well.
json action_guidance(const std::string& verdict) {
  json steps = verdict == "regime_specific"
                   ? json::array({"Use the decile/categorical response profile to identify candidate states, then "
                                  "condition them on volatility/trend/session regimes.",
                                  "Compare regime-conditioned rules with run_strategy_sweep and walk_forward.",
                                  "Use rl_train or rl_train_multi when the response changes sign across states."})
                   : json::array({"Start from response_profile.decile_response or categorical_groups instead of "
                                  "blind q25/q75 guessing.",
                                  "Test interactions/regime gates when conditional returns are non-monotonic.",
                                  "Use rl_train or rl_train_multi for shapes that cannot be expressed as one "
                                  "threshold."});
  // Every element is a pair that starts with a string, which makes nlohmann build an object from
  // this list and not an array.
  return {
      {"interpretation", "Incremental neural value does not imply that one monotonic quantile threshold will work."},
      {"where_to_look", "response_profile.decile_response / response_profile.categorical_groups in this feature row"},
      {"recommended_next_steps", std::move(steps)}};
}

// Copies the matching rows in their present order, so after a sort the best matches come first.
// With a limit of 3 and five matches the first three are returned; a limit of 0 gives an empty
// list.
std::vector<json> take_where(const std::vector<json>& rows, std::size_t limit, const char* key,
                             std::string_view value) {
  std::vector<json> out;
  for (const auto& r : rows) {
    if (out.size() >= limit) break;
    if (has_text(r, key, value)) out.push_back(r);
  }
  return out;
}

json to_array(std::vector<json> rows) {
  // Started as an array so that no rows give [] in the answer; a default-constructed json would be
  // null.
  json a = json::array();
  for (auto& r : rows) a.push_back(std::move(r));
  return a;
}

json labels() {
  return {{"raw_verdict", "statistical quality/stability/spread only — NOT a trading proof"},
          {"neural_verdict", "incremental OOS value of challenger MLP with feature versus price-only baseline"},
          {"neural_score",
           "55% clipped MSE improvement + 25% direction lift + 20% positive-fold ratio, multiplied by seed agreement"},
          {"neural_confidence",
           "nonlinear_incremental requires >=3% mean MSE improvement and >=75% fold/seed agreement; "
           "exploratory_incremental overlaps with noise and is never standalone evidence"},
          {"tradable_verdict",
           "actually_tradable | tradable_primary_only | not_tradable after real strategy backtest probe"},
          {"verdict", "final agent-facing recommendation (requires strategy probe when enabled)"}};
}

json workflow() {
  return json::array(
      {"1) run_feature_lab with run_strategy_probe=true (default) on loaded dataset",
       "2) inspect signal_character + neural_validation + neural_action_guidance: nonlinear/regime verdicts are not "
       "promises that a single threshold works",
       "3) prefer nonlinear_incremental only when fold and seed agreement are stable; never promote on neural train "
       "fit alone",
       "4) require actually_tradable / strategy_probe.passed before promotion",
       "5) optional: run_robustness=true for WFA+MC; dataset_paths for BTC/ETH/SOL cross-check",
       "6) get_feature_thresholds → run_strategy_sweep for finer grids; link best reports to hypotheses",
       "7) for large batches set run_neural_validation=false and compact=true, then neural-validate a shortlist "
       "(recommended 5)"});
}

ResearchFailure too_large(std::string message) { return {400, std::move(message)}; }

// The request's settings after their floors and clamps: the values every stage uses and the answer reports.
struct EffectiveSettings {
  std::uint64_t horizon = 1;
  std::uint64_t folds = 2;
  std::uint64_t neural_top_k = 1;
  std::uint64_t probe_top_k = 1;
  std::uint64_t top_n = 1;
};

EffectiveSettings effective_settings(const FeatureLabAnalyzeRequest& request) {
  // The values are matched to the fields by position and all have the same type, so a swapped pair
  // would still compile. For example, folds 0 becomes 2, neural_top_k 500 becomes 100 and
  // probe_top_k 0 becomes 1.
  return {std::max<std::uint64_t>(request.horizon, 1), std::max<std::uint64_t>(request.folds, 2),
          std::clamp<std::uint64_t>(request.neural_top_k, 1, kMaxNeuralTopK),
          std::clamp<std::uint64_t>(request.probe_top_k, 1, kMaxProbeTopK), std::max<std::uint64_t>(request.top_n, 1)};
}

// The asked-for columns, or every column of the dataset, without the bar's own columns, sorted and each once.
std::vector<std::string> candidate_names(const FeatureLabAnalyzeRequest& request, const FeatureTable& table) {
  // Requested names are not looked up in the table at this point, so a name the dataset lacks
  // still counts as a column in the work limits.
  std::vector<std::string> names = request.features.empty() ? dataset_columns(table) : request.features;
  std::erase_if(names, [](const std::string& n) { return is_raw_market_column(n); });
  std::sort(names.begin(), names.end());
  // `unique` drops only neighbouring equals, hence the sort before it: {b, a, b} becomes {a, b}.
  // The neural stage relies on unique names, because it finds the row for a result by its feature
  // name.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// Refuses, before any column is read, an analysis whose statistics or neural training would exceed the work limits.
std::expected<void, ResearchFailure> check_work_limits(const FeatureLabAnalyzeRequest& request,
                                                       const EffectiveSettings& settings, std::size_t columns,
                                                       std::uint64_t n_bars, const NeuralFeatureConfig& neural) {
  // The multiplication must not wrap: a wrapped product could look small and let a huge request
  // through.
  if (saturating_mul_u64(columns, n_bars) > kMaxFeatureLabCells)
    return std::unexpected(too_large(
        fmt::format("Feature lab request too large: {} columns × {} bars (at most {} cells). Pass fewer `features`.",
                    columns, n_bars, kMaxFeatureLabCells)));
  // With the neural check off, its top_k, folds, epochs and seeds cost nothing and are not held
  // against the request.
  if (!request.run_neural_validation) return {};
  // Each seed trains two networks (baseline and challenger) for every epoch over at most every bar.
  std::uint64_t steps = std::min<std::uint64_t>(settings.neural_top_k, columns);
  // Five columns with 3 folds, 2 seeds, 50 epochs and 1000 bars come to 5 * 3 * 2 * 2 * 50 * 1000
  // = 3,000,000 steps. The factors come from the effective configuration, the same one the
  // training receives, and not from the raw request.
  for (std::uint64_t f : {neural.folds, neural.seeds, std::uint64_t{2}, neural.epochs, n_bars})
    steps = saturating_mul_u64(steps, f);
  if (steps > kMaxNeuralSampleSteps)
    return std::unexpected(too_large(
        fmt::format("Feature lab request too large: the neural stage would train {} sample steps (at most {}). Lower "
                    "neural_top_k, neural_epochs, neural_seeds or folds, or set run_neural_validation=false.",
                    steps, kMaxNeuralSampleSteps)));
  return {};
}

// The analysis's job; a client that hangs up cancels it as a cancel request would: nobody would read its answer.
std::expected<JobHandle, ResearchFailure> register_analysis_job(AppStateCli& state,
                                                                const FeatureLabAnalyzeRequest& request) {
  auto job = state.jobs->register_job("feature_lab", request.max_seconds);
  // A refused registration is answered with 429 and the registry's own message; no work has been
  // done by then.
  if (!job) return std::unexpected(ResearchFailure{429, job.error()});
  // The callback keeps its own copy of the flag pointer. It must not refer to `job`, which is a
  // local that is moved out on return, while the client may hang up much later. Without a current
  // watch, a hang-up does not reach this job.
  if (auto watch = current_client_watch()) watch->on_gone([flag = job->cancel_flag()] { flag->store(true); });
  return std::move(*job);
}

// The answer for a stage that ended with the flag set, whether a cancel request or a lost client
// set it.
ResearchFailure cancelled(const JobHandle& job) {
  return {408, fmt::format("Job {} cancelled: the feature lab analysis stopped", job.id())};
}

// Stage 1: the statistics row of every column, computed in parallel and kept in name order before the sort.
std::vector<json> score_columns(const std::vector<std::string>& names, const LoadedDataset& snapshot,
                                const EffectiveSettings& settings, const JobHandle& job) {
  // One slot per name lets the parallel tasks write without a lock, as no two share an index, and
  // keeps the result independent of the order in which they finish.
  std::vector<std::optional<json>> scored(names.size());
  tbb::parallel_for(std::size_t{0}, names.size(), [&](std::size_t i) {
    // The flag is read once at the start of a column. After a cancel the remaining columns are
    // skipped and their slots stay empty, while a column already under way runs to its end.
    if (!job.cancelled())
      scored[i] = analyze_one_feature(names[i], snapshot.bars, snapshot.features, settings.horizon, settings.folds);
  });
  // Empty slots are dropped, so after a cancel this list can be partial. The handler therefore
  // tests the flag before it uses the rows.
  std::vector<json> rows;
  for (auto& r : scored)
    if (r) rows.push_back(std::move(*r));
  sort_by(rows, nullptr);
  return rows;
}

std::vector<double> closes_of(std::span<const Bar> bars) {
  std::vector<double> closes(bars.size());
  for (std::size_t i = 0; i < bars.size(); ++i) closes[i] = bars[i].close;
  return closes;
}

// One value per feature row, NaN where the row has none (and everywhere for a column the table lacks).
std::vector<double> column_values(const FeatureTable& table, const std::string& name) {
  // Filling with NaN first means the loop below writes just the present values, and an unknown
  // column needs no branch of its own.
  std::vector<double> out(table.rows(), std::numeric_limits<double>::quiet_NaN());
  if (auto col = table.find(name)) {
    const auto values = table.column(*col);
    for (std::size_t r = 0; r < table.rows(); ++r)
      if (table.present(*col, r)) out[r] = values[r];
  }
  return out;
}

// The same three verdicts that `signal_character` maps directly. Rows with another verdict get no
// guidance entry.
bool has_guidance(std::string_view verdict) {
  return verdict == "regime_specific" || verdict == "exploratory_incremental" || verdict == "nonlinear_incremental";
}

// The neural verdict decides first, and the linear measure counts only when that verdict shows no
// added value. The sign of the IC is ignored: -0.04 is "linear", 0.02 is "unconfirmed". A NaN
// fails the comparison and is "unconfirmed" too.
std::string signal_character(std::string_view verdict, const json& row) {
  if (verdict == "regime_specific") return "regime_specific";
  if (verdict == "exploratory_incremental") return "exploratory_nonlinear";
  if (verdict == "nonlinear_incremental") return "nonlinear";
  return std::fabs(json_field_number(row, "mean_ic")) >= kMinLinearIc ? "linear" : "unconfirmed";
}

void merge_neural_result(json& row, const NeuralFeatureResult& result) {
  // This key also marks the row as reached: `mark_unvalidated_rows` looks for it, so it has to be
  // set for every merged result.
  row["neural_validation"] = to_generic(result);
  row["neural_verdict"] = result.verdict;
  // JSON has no NaN or infinity, so a score that is not finite is stored as an explicit null.
  row["neural_score"] = std::isfinite(result.score) ? json(result.score) : json(nullptr);
  row["signal_character"] = signal_character(result.verdict, row);
  if (has_guidance(result.verdict)) row["neural_action_guidance"] = action_guidance(result.verdict);
}

// Stage 2: the neural check of the first `neural_top_k` rows, merged into them; the rows end in neural order.
// Answers how many results were merged.
std::expected<std::uint64_t, ResearchFailure> run_neural_stage(std::vector<json>& rows, const LoadedDataset& snapshot,
                                                               const EffectiveSettings& settings,
                                                               NeuralFeatureConfig config, const JobHandle& job) {
  // The rows arrive sorted by composite, so this prefix holds the strongest columns. `picked`,
  // `columns` and `results` share one index, and the names are copied out because the rows are
  // changed and reordered below.
  std::vector<std::string> picked;
  for (std::size_t i = 0; i < rows.size() && i < settings.neural_top_k; ++i)
    picked.push_back(text_of(rows[i], "feature"));
  std::vector<std::vector<double>> columns;
  columns.reserve(picked.size());
  for (const auto& name : picked) columns.push_back(column_values(snapshot.features, name));
  const std::vector<double> closes = closes_of(snapshot.bars);
  // `config` is this function's own copy, so the caller's stays as it was. The pointer is
  // borrowed: `job` must outlive the evaluation, which holds because the handler keeps the handle
  // until it returns.
  config.cancel = job.cancel_flag().get();
  std::vector<std::optional<NeuralFeatureResult>> results;
  try {
    // An exception thrown in here is turned into a 500 answer below instead of leaving the
    // handler, and nothing has been merged into the rows at that point.
    results = evaluate_neural_features(closes, columns, config);
  } catch (const std::exception& e) {
    return std::unexpected(
        ResearchFailure{500, fmt::format("Neural feature validation worker failed: {}", exception_text(e))});
  }
  std::uint64_t merged = 0;
  for (std::size_t i = 0; i < picked.size(); ++i) {
    // A column without a result keeps its row untouched and is not counted, so the returned number
    // can be smaller than `picked.size()`.
    if (!results[i]) continue;
    auto row = std::find_if(rows.begin(), rows.end(), [&](const json& r) { return has_text(r, "feature", picked[i]); });
    if (row == rows.end()) continue;
    merge_neural_result(*row, *results[i]);
    ++merged;
  }
  // Sorted once all results are in. The probe stage receives the rows in this order, so a neural
  // verdict influences which rows come first there.
  sort_by(rows, neural_rank);
  return merged;
}

// A non-negative JSON integer below `limit`.
bool integer_below(const json& v, std::uint64_t limit) {
  // Unsigned values are tested first because nlohmann's `is_number_integer` is true for them as
  // well, and one above 2^63 - 1 would turn negative when read as int64. The signed branch checks
  // for a negative before its cast. A float such as 150.0 is refused by both.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() < limit;
  return v.is_number_integer() && v.get<std::int64_t>() >= 0 &&
         static_cast<std::uint64_t>(v.get<std::int64_t>()) < limit;
}

// Says on every row the neural check did not reach why: too short for it, or not among the first `neural_top_k`.
void mark_unvalidated_rows(std::vector<json>& rows) {
  for (auto& row : rows) {
    if (row.contains("neural_validation")) continue;
    // A missing or unusual sample count is not taken as "few"; such a row gets the other reason.
    auto s = row.find("samples");
    const bool few = s != row.end() && integer_below(*s, kMinNeuralSamples);
    row["neural_validation_skipped"] = true;
    row["neural_validation_skip_reason"] = few ? "fewer_than_200_aligned_samples" : "outside_neural_top_k";
  }
}

// Stage 3: probes the best rows as strategies, then ranks the rows by tradability. Answers the probed rows.
std::vector<json> run_probe_stage(AppStateCli& state, const std::shared_ptr<const LoadedDataset>& snapshot,
                                  std::vector<json>& rows, const FeatureLabAnalyzeRequest& request,
                                  const EffectiveSettings& settings, const JobHandle& job) {
  // Filled by position, so the order has to follow the fields of `ProbeSettings`. The cancel flag
  // is again a borrowed pointer that is valid while `job` lives. `max_hold_bars` and the
  // take-profit and stop-loss values go on as requested, without a clamp in this file.
  ProbeSettings probe{settings.probe_top_k,   request.max_hold_bars, request.take_profit_pct, request.stop_loss_pct,
                      request.run_robustness, request.dataset_paths, job.cancel_flag().get(), request.settings};
  return run_strategy_probe_stage(state, snapshot, rows, probe);
}

struct FeatureLabCounts {
  std::uint64_t promote = 0;
  std::uint64_t watch = 0;
  std::uint64_t reject = 0;
  std::uint64_t actually_tradable = 0;
  std::uint64_t strategy_probed = 0;
  std::uint64_t neural_validated = 0;
  std::uint64_t nonlinear_incremental = 0;
  std::uint64_t regime_specific = 0;
};

// Reads the verdicts as they stand in the rows, so it has to run after the last stage that writes
// them. The numbers of probes and merged neural results are passed in because they come from the
// stages and not from a verdict.
FeatureLabCounts count_rows(const std::vector<json>& rows, std::size_t probes, std::uint64_t neural_validated) {
  // A row lacking the key counts nowhere, so promote, watch and reject need not add up to the
  // number of rows. One row can count under several keys, for instance as promote,
  // actually_tradable and nonlinear_incremental.
  auto count = [&](const char* key, std::string_view value) {
    return static_cast<std::uint64_t>(
        std::count_if(rows.begin(), rows.end(), [&](const json& r) { return has_text(r, key, value); }));
  };
  return {count("verdict", "promote"),
          count("verdict", "watch"),
          count("verdict", "reject"),
          count("tradable_verdict", "actually_tradable"),
          static_cast<std::uint64_t>(probes),
          neural_validated,
          count("neural_verdict", "nonlinear_incremental"),
          count("neural_verdict", "regime_specific")};
}

// Shared by the broadcast and both answer shapes, so that they report the same numbers under the
// same names.
json counts_json(const FeatureLabCounts& c) {
  return {{"promote", c.promote},
          {"watch", c.watch},
          {"reject", c.reject},
          {"actually_tradable", c.actually_tradable},
          {"strategy_probed", c.strategy_probed},
          {"neural_validated", c.neural_validated},
          {"nonlinear_incremental", c.nonlinear_incremental},
          {"regime_specific", c.regime_specific}};
}

// What is loaded once the probe stage has finished (it may have loaded other datasets and loaded this one back).
struct LoadedDatasetFacts {
  // Null is what the answer shows when no dataset is loaded or the loaded one has no path or
  // provenance.
  json path = nullptr;
  json provenance = nullptr;
};

LoadedDatasetFacts loaded_dataset_facts(AppStateCli& state) {
  LoadedDatasetFacts facts;
  // The state is read once and the pointer kept, so that path and provenance describe the same
  // dataset even if another load lands in between.
  const auto after = state.dataset();
  if (after && after->path) facts.path = *after->path;
  // Provenance goes through its JSON text to become a generic value; if that text does not parse,
  // the field stays null and the answer is still given.
  if (after && after->provenance)
    if (auto g = parse_generic(to_json(*after->provenance))) facts.provenance = std::move(*g);
  return facts;
}

void announce_result(AppStateCli& state, const std::vector<json>& rows, const FeatureLabCounts& counts) {
  // `rows` can be empty, for example when all requested names are raw market columns, so the size
  // is tested before the first row is read.
  const std::string top_raw = !rows.empty() && rows[0].contains("feature") && rows[0]["feature"].is_string()
                                  ? rows[0]["feature"].get<std::string>()
                                  : std::string("—");
  // The first match is the best one, because the rows were sorted by tradability and composite
  // before this call.
  const auto first_tradable = std::find_if(
      rows.begin(), rows.end(), [](const json& r) { return has_text(r, "tradable_verdict", "actually_tradable"); });
  const std::string top_tradable =
      first_tradable == rows.end() ? std::string("none") : text_of(*first_tradable, "feature");
  const std::string summary =
      fmt::format("Feature Lab scored {} columns · tradable {} · neural edge {} · top raw {} · top tradable {}",
                  rows.size(), counts.actually_tradable, counts.nonlinear_incremental, top_raw, top_tradable);
  // One tradable column is enough for "passed". With none, 2 promoted rows give "active", and with
  // neither the status is "failed".
  const std::string status = counts.actually_tradable > 0 ? "passed" : counts.promote > 0 ? "active" : "failed";
  broadcast_agent_research(state.events_tx, "feature_lab_result", "Feature Lab validation complete", summary, status,
                           counts_json(counts),
                           "Three-stage feature evidence: linear IC/stability → neural incremental vs price baseline → "
                           "real strategy probe. Promote only actually_tradable.");
}

std::vector<json> first_rows(const std::vector<json>& rows, std::size_t limit) {
  // The minimum keeps the end iterator inside the vector: a limit of 50 on 12 rows returns all 12.
  return {rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(std::min(limit, rows.size()))};
}

json compact_answer(const std::vector<json>& rows, const FeatureLabAnalyzeRequest& request,
                    const EffectiveSettings& settings, const FeatureLabCounts& counts, LoadedDatasetFacts facts) {
  // An explicit array, so that a run without rows reports an empty leaderboard and not null.
  json board = json::array();
  for (const auto& r : first_rows(rows, settings.top_n)) board.push_back(compact_feature_row(r));
  return json{{"method", "feature_lab_v3_compact"},
              {"dataset_path", std::move(facts.path)},
              {"scored", static_cast<std::uint64_t>(rows.size())},
              {"counts", counts_json(counts)},
              {"run_neural_validation", request.run_neural_validation},
              {"neural_top_k", settings.neural_top_k},
              {"recommended_neural_batch_size", kRecommendedNeuralBatch},
              {"leaderboard", std::move(board)},
              {"guidance",
               "Use compact=false for fold metrics/response profiles. Set run_neural_validation=false for a fast "
               "linear-only screen, then neural-validate a shortlist of about 5 features. Registry is available via "
               "list_promoted_features or include_registry=true."}};
}

json full_answer(AppStateCli& state, const std::vector<json>& rows, std::vector<json> probes,
                 const FeatureLabAnalyzeRequest& request, const EffectiveSettings& settings,
                 const FeatureLabCounts& counts, LoadedDatasetFacts facts) {
  // The limit applies to each list separately, and a row can be copied into several of them, for
  // example the leaderboard, promote_candidates and actually_tradable.
  const std::size_t limit = settings.top_n;
  // Stays null unless the request asks for the registry, which is then loaded anew for this
  // answer. `registry_included` lets a reader tell a registry left out from one that was asked
  // for.
  json registry = nullptr;
  if (request.include_registry)
    registry = feature_registry_to_generic(load_feature_registry(feature_registry_path(state.store)));
  return json{{"method", "feature_lab_v3_linear_neural_strategy_pipeline"},
              {"dataset_path", std::move(facts.path)},
              {"provenance", std::move(facts.provenance)},
              {"horizon_bars", settings.horizon},
              {"folds", settings.folds},
              {"scored", static_cast<std::uint64_t>(rows.size())},
              {"run_strategy_probe", request.run_strategy_probe},
              {"run_neural_validation", request.run_neural_validation},
              {"run_robustness", request.run_robustness},
              {"neural_top_k", settings.neural_top_k},
              {"probe_top_k", settings.probe_top_k},
              {"counts", counts_json(counts)},
              {"leaderboard", to_array(first_rows(rows, limit))},
              {"promote_candidates", to_array(take_where(rows, limit, "verdict", "promote"))},
              {"actually_tradable", to_array(take_where(rows, limit, "tradable_verdict", "actually_tradable"))},
              {"nonlinear_candidates", to_array(take_where(rows, limit, "neural_verdict", "nonlinear_incremental"))},
              {"regime_specific_candidates", to_array(take_where(rows, limit, "neural_verdict", "regime_specific"))},
              {"watch_candidates", to_array(take_where(rows, limit, "verdict", "watch"))},
              {"reject_sample", to_array(take_where(rows, kRejectSample, "verdict", "reject"))},
              {"strategy_probes", to_array(std::move(probes))},
              {"registry", std::move(registry)},
              {"registry_included", request.include_registry},
              {"recommended_neural_batch_size", kRecommendedNeuralBatch},
              {"labels", labels()},
              {"workflow", workflow()},
              {"note",
               "run_feature_lab does not auto-archive probe backtests (no report spam). Use save_report / "
               "run_strategy_sweep explicitly to keep evidence."}};
}

}  // namespace

// The output has the same keys for every row, with null for what the row lacks, so a reader can
// rely on the shape whichever stages ran.
json compact_feature_row(const json& row) {
  json out = json::object();
  for (const char* key : {"feature", "verdict", "tradable_verdict", "signal_character", "composite", "mean_ic",
                          "neural_verdict", "neural_score", "probe_mode", "suggested_entry_hint"}) {
    auto it = row.find(key);
    out[key] = it == row.end() ? json(nullptr) : *it;
  }
  // Three states are kept apart: true and false come from a probe, and null means that the row has
  // no probe object or that the probe has no `passed` entry.
  json passed = nullptr;
  if (auto p = row.find("strategy_probe"); p != row.end() && p->is_object())
    if (auto q = p->find("passed"); q != p->end()) passed = *q;
  out["strategy_probe_passed"] = std::move(passed);
  return out;
}

// Checks run from cheap to costly, and the job is registered once they have passed, so a refused
// request takes no job slot. The stages then work on one shared `rows` vector, each adding keys
// that later stages and the counts read.
ResearchOutcome feature_lab_analyze_handler_cli(AppStateCli& state, const FeatureLabAnalyzeRequest& request) {
  if (auto e = overrides_bound_error(JsonRecord<FeatureLabAnalyzeRequest>::overrides(request)))
    return std::unexpected(ResearchFailure{400, std::move(*e)});
  // The shared pointer keeps this dataset alive to the end of the call, even if the state moves on
  // to another one.
  const auto snapshot = state.dataset();
  if (!snapshot || snapshot->bars.empty() || snapshot->features.rows() == 0)
    return std::unexpected(ResearchFailure{412, "No dataset loaded"});
  const EffectiveSettings settings = effective_settings(request);
  const std::vector<std::string> names = candidate_names(request, snapshot->features);
  // Built before the limit check so that the check measures the very folds, epochs and seeds that
  // stage 2 will train with.
  const NeuralFeatureConfig neural_config =
      effective_neural_config({settings.horizon, settings.folds, request.neural_epochs, request.neural_seeds,
                               kNeuralHidden, kNeuralLearningRate});
  if (auto fits = check_work_limits(request, settings, names.size(), snapshot->bars.size(), neural_config); !fits)
    return std::unexpected(std::move(fits.error()));

  auto job = register_analysis_job(state, request);
  if (!job) return std::unexpected(std::move(job.error()));

  std::vector<json> rows = score_columns(names, *snapshot, settings, *job);
  // A cancelled stage may have skipped columns; the partial rows are thrown away here instead of
  // being ranked and reported.
  if (job->cancelled()) return std::unexpected(cancelled(*job));

  std::uint64_t neural_validated = 0;
  if (request.run_neural_validation) {
    auto merged = run_neural_stage(rows, *snapshot, settings, neural_config, *job);
    if (!merged) return std::unexpected(std::move(merged.error()));
    neural_validated = *merged;
  }
  // Tested after the neural stage because that stage can return normally with the flag set,
  // leaving some columns without results. A failure it reports itself is returned first, as its
  // own error.
  if (job->cancelled()) return std::unexpected(cancelled(*job));

  std::vector<json> probes;
  if (request.run_strategy_probe) {
    probes = run_probe_stage(state, snapshot, rows, request, settings, *job);
    if (job->cancelled()) return std::unexpected(cancelled(*job));
    // Sorts by the verdicts now in the rows. Without a probe stage this is skipped and the rows
    // keep the neural order, or the composite order if that stage was off too.
    sort_by(rows, tradable_rank);
    mark_unvalidated_rows(rows);
  }

  const FeatureLabCounts counts = count_rows(rows, probes.size(), neural_validated);
  // Read from the state and not from `snapshot`, so the path in the answer names the dataset that
  // is loaded now, which can differ from the one analysed if a load landed meanwhile.
  LoadedDatasetFacts facts = loaded_dataset_facts(state);
  // Reached only by runs that finished: the error and cancel paths above return earlier and
  // broadcast no result.
  announce_result(state, rows, counts);
  if (request.compact) return compact_answer(rows, request, settings, counts, std::move(facts));
  // The probes are moved out, which is why `count_rows` had to take their number beforehand.
  return full_answer(state, rows, std::move(probes), request, settings, counts, std::move(facts));
}

}  // namespace zeph
