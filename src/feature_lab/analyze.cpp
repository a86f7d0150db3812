// Stages 1 and 2 read the snapshot the request started from, never the state, so a load that lands meanwhile
// changes nothing they compute.
#include "feature_lab/analyze.h"

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <exception>
#include <optional>

#include "base/numeric.h"
#include "data/dataset_reader.h"
#include "feature_lab/feature_stats.h"
#include "feature_lab/neural_check.h"
#include "feature_lab/probe.h"
#include "feature_lab/registry.h"
#include "server/client_watch.h"
#include "server/state.h"
#include "server/ui_events.h"

namespace zeph {
namespace {

using nlohmann::json;

constexpr std::size_t kRejectSample = 10;
constexpr std::uint64_t kNeuralHidden = 16;
constexpr double kNeuralLearningRate = 0.008;

std::string text_of(const json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool has_text(const json& row, const char* key, std::string_view value) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

double composite_of(const json& row) { return json_field_number(row, "composite", 0.0); }

void sort_by(std::vector<json>& rows, int (*rank)(const json&)) {
  std::stable_sort(rows.begin(), rows.end(), [rank](const json& a, const json& b) {
    const int ra = rank ? rank(a) : 0, rb = rank ? rank(b) : 0;
    if (ra != rb) return ra > rb;
    return total_order_less(composite_of(b), composite_of(a));
  });
}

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

int tradable_rank(const json& row) {
  auto it = row.find("tradable_verdict");
  if (it == row.end() || !it->is_string()) return 1;
  const auto& v = it->get_ref<const std::string&>();
  if (v == "actually_tradable") return 3;
  if (v == "tradable_primary_only") return 2;
  if (v == "not_tradable") return 0;
  return 1;
}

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
  return {
      {"interpretation", "Incremental neural value does not imply that one monotonic quantile threshold will work."},
      {"where_to_look", "response_profile.decile_response / response_profile.categorical_groups in this feature row"},
      {"recommended_next_steps", std::move(steps)}};
}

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

}  // namespace

json compact_feature_row(const json& row) {
  json out = json::object();
  for (const char* key : {"feature", "verdict", "tradable_verdict", "signal_character", "composite", "mean_ic",
                          "neural_verdict", "neural_score", "probe_mode", "suggested_entry_hint"}) {
    auto it = row.find(key);
    out[key] = it == row.end() ? json(nullptr) : *it;
  }
  json passed = nullptr;
  if (auto p = row.find("strategy_probe"); p != row.end() && p->is_object())
    if (auto q = p->find("passed"); q != p->end()) passed = *q;
  out["strategy_probe_passed"] = std::move(passed);
  return out;
}

ResearchOutcome feature_lab_analyze_handler_cli(AppStateCli& state, const FeatureLabAnalyzeRequest& request) {
  const auto snapshot = state.dataset();
  if (!snapshot || snapshot->bars.empty() || snapshot->features.rows() == 0)
    return std::unexpected(ResearchFailure{412, "No dataset loaded"});
  const auto& bars = snapshot->bars;
  const auto& table = snapshot->features;

  const std::uint64_t horizon = std::max<std::uint64_t>(request.horizon, 1);
  const std::uint64_t folds = std::max<std::uint64_t>(request.folds, 2);
  const std::uint64_t neural_top_k = std::clamp<std::uint64_t>(request.neural_top_k, 1, 100);
  const std::uint64_t probe_top_k = std::clamp<std::uint64_t>(request.probe_top_k, 1, 15);
  const std::uint64_t top_n = std::max<std::uint64_t>(request.top_n, 1);

  std::vector<std::string> names = request.features.empty() ? dataset_columns(table) : request.features;
  std::erase_if(names, [](const std::string& n) { return is_raw_market_column(n); });
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());

  const std::uint64_t n_bars = bars.size();
  if (saturating_mul_u64(names.size(), n_bars) > kMaxFeatureLabCells)
    return std::unexpected(too_large(
        fmt::format("Feature lab request too large: {} columns × {} bars (at most {} cells). Pass fewer `features`.",
                    names.size(), n_bars, kMaxFeatureLabCells)));
  const NeuralFeatureConfig neural_config = effective_neural_config(
      {horizon, folds, request.neural_epochs, request.neural_seeds, kNeuralHidden, kNeuralLearningRate});
  if (request.run_neural_validation) {
    std::uint64_t steps = std::min<std::uint64_t>(neural_top_k, names.size());
    for (std::uint64_t f : {neural_config.folds, neural_config.seeds, std::uint64_t{2}, neural_config.epochs, n_bars})
      steps = saturating_mul_u64(steps, f);
    if (steps > kMaxNeuralSampleSteps)
      return std::unexpected(too_large(
          fmt::format("Feature lab request too large: the neural stage would train {} sample steps (at most {}). Lower "
                      "neural_top_k, neural_epochs, neural_seeds or folds, or set run_neural_validation=false.",
                      steps, kMaxNeuralSampleSteps)));
  }

  auto job = state.jobs->register_job("feature_lab", request.max_seconds);
  if (!job) return std::unexpected(ResearchFailure{429, job.error()});
  const std::atomic<bool>* cancel = job->cancel_flag().get();
  // A client that hangs up cancels the analysis as a cancel request would: nobody would read its answer.
  if (auto watch = current_client_watch()) watch->on_gone([flag = job->cancel_flag()] { flag->store(true); });
  const auto stopped = [&] { return cancel->load(std::memory_order_relaxed); };
  const auto cancelled = [&] {
    return ResearchFailure{408, fmt::format("Job {} cancelled: the feature lab analysis stopped", job->id())};
  };

  // Stage 1: columns in parallel, kept in name order.
  std::vector<std::optional<json>> scored(names.size());
  tbb::parallel_for(std::size_t{0}, names.size(), [&](std::size_t i) {
    if (!stopped()) scored[i] = analyze_one_feature(names[i], bars, table, horizon, folds);
  });
  if (stopped()) return std::unexpected(cancelled());
  std::vector<json> rows;
  for (auto& r : scored)
    if (r) rows.push_back(std::move(*r));
  scored.clear();
  sort_by(rows, nullptr);

  // Stage 2.
  std::uint64_t neural_validated = 0;
  if (request.run_neural_validation) {
    std::vector<std::string> picked;
    for (std::size_t i = 0; i < rows.size() && i < neural_top_k; ++i) picked.push_back(text_of(rows[i], "feature"));
    std::vector<double> closes(bars.size());
    for (std::size_t i = 0; i < bars.size(); ++i) closes[i] = bars[i].close;
    std::vector<std::vector<double>> columns(picked.size());
    for (std::size_t i = 0; i < picked.size(); ++i) {
      auto col = table.find(picked[i]);
      columns[i].assign(table.rows(), std::numeric_limits<double>::quiet_NaN());
      if (col) {
        const auto values = table.column(*col);
        for (std::size_t r = 0; r < table.rows(); ++r)
          if (table.present(*col, r)) columns[i][r] = values[r];
      }
    }
    std::vector<std::optional<NeuralFeatureResult>> results;
    NeuralFeatureConfig stoppable = neural_config;
    stoppable.cancel = cancel;
    try {
      results = evaluate_neural_features(closes, columns, stoppable);
    } catch (const std::exception& e) {
      return std::unexpected(
          ResearchFailure{500, fmt::format("Neural feature validation worker failed: {}", e.what())});
    }
    for (std::size_t i = 0; i < picked.size(); ++i) {
      if (!results[i]) continue;
      auto row =
          std::find_if(rows.begin(), rows.end(), [&](const json& r) { return has_text(r, "feature", picked[i]); });
      if (row == rows.end()) continue;
      const NeuralFeatureResult& res = *results[i];
      (*row)["neural_validation"] = to_generic(res);
      (*row)["neural_verdict"] = res.verdict;
      (*row)["neural_score"] = std::isfinite(res.score) ? json(res.score) : json(nullptr);
      std::string character;
      if (res.verdict == "regime_specific")
        character = "regime_specific";
      else if (res.verdict == "exploratory_incremental")
        character = "exploratory_nonlinear";
      else if (res.verdict == "nonlinear_incremental")
        character = "nonlinear";
      else
        character = std::fabs(json_field_number(*row, "mean_ic")) >= 0.03 ? "linear" : "unconfirmed";
      (*row)["signal_character"] = character;
      if (res.verdict == "regime_specific" || res.verdict == "exploratory_incremental" ||
          res.verdict == "nonlinear_incremental")
        (*row)["neural_action_guidance"] = action_guidance(res.verdict);
      ++neural_validated;
    }
    sort_by(rows, neural_rank);
  }
  if (stopped()) return std::unexpected(cancelled());

  // Stage 3.
  std::vector<json> probes;
  if (request.run_strategy_probe) {
    ProbeSettings settings{probe_top_k,           request.max_hold_bars,  request.take_profit_pct,
                           request.stop_loss_pct, request.run_robustness, request.dataset_paths, cancel};
    probes = run_strategy_probe_stage(state, snapshot, rows, settings);
    if (stopped()) return std::unexpected(cancelled());
    sort_by(rows, tradable_rank);
    for (auto& row : rows) {
      if (row.contains("neural_validation")) continue;
      auto s = row.find("samples");
      const bool few = s != row.end() && ((s->is_number_unsigned() && s->get<std::uint64_t>() < 200) ||
                                          (s->is_number_integer() && !s->is_number_unsigned() &&
                                           s->get<std::int64_t>() >= 0 && s->get<std::int64_t>() < 200));
      row["neural_validation_skipped"] = true;
      row["neural_validation_skip_reason"] = few ? "fewer_than_200_aligned_samples" : "outside_neural_top_k";
    }
  }

  auto count = [&](const char* key, std::string_view value) {
    return static_cast<std::uint64_t>(
        std::count_if(rows.begin(), rows.end(), [&](const json& r) { return has_text(r, key, value); }));
  };
  json counts = {{"promote", count("verdict", "promote")},
                 {"watch", count("verdict", "watch")},
                 {"reject", count("verdict", "reject")},
                 {"actually_tradable", count("tradable_verdict", "actually_tradable")},
                 {"strategy_probed", static_cast<std::uint64_t>(probes.size())},
                 {"neural_validated", neural_validated},
                 {"nonlinear_incremental", count("neural_verdict", "nonlinear_incremental")},
                 {"regime_specific", count("neural_verdict", "regime_specific")}};

  const auto after = state.dataset();
  const json dataset_path = after && after->path ? json(*after->path) : json(nullptr);
  json provenance = nullptr;
  if (after && after->provenance)
    if (auto g = parse_generic(to_json(*after->provenance))) provenance = std::move(*g);

  const std::uint64_t tradable = counts["actually_tradable"].get<std::uint64_t>();
  const auto tradable_rows = take_where(rows, rows.size(), "tradable_verdict", "actually_tradable");
  const std::string top_raw = !rows.empty() && rows[0].contains("feature") && rows[0]["feature"].is_string()
                                  ? rows[0]["feature"].get<std::string>()
                                  : std::string("—");
  const std::string top_tradable = tradable_rows.empty() ? std::string("none") : text_of(tradable_rows[0], "feature");
  const std::string summary =
      fmt::format("Feature Lab scored {} columns · tradable {} · neural edge {} · top raw {} · top tradable {}",
                  rows.size(), tradable, counts["nonlinear_incremental"].get<std::uint64_t>(), top_raw, top_tradable);
  const std::string status = tradable > 0 ? "passed" : counts["promote"].get<std::uint64_t>() > 0 ? "active" : "failed";
  broadcast_agent_research(state.events_tx, "feature_lab_result", "Feature Lab validation complete", summary, status,
                           counts,
                           "Three-stage feature evidence: linear IC/stability → neural incremental vs price baseline → "
                           "real strategy probe. Promote only actually_tradable.");

  const std::size_t limit = top_n;
  std::vector<json> leaderboard(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(std::min(limit, rows.size())));
  if (request.compact) {
    json board = json::array();
    for (const auto& r : leaderboard) board.push_back(compact_feature_row(r));
    return json{{"method", "feature_lab_v3_compact"},
                {"dataset_path", dataset_path},
                {"scored", static_cast<std::uint64_t>(rows.size())},
                {"counts", counts},
                {"run_neural_validation", request.run_neural_validation},
                {"neural_top_k", neural_top_k},
                {"recommended_neural_batch_size", 5},
                {"leaderboard", std::move(board)},
                {"guidance",
                 "Use compact=false for fold metrics/response profiles. Set run_neural_validation=false for a fast "
                 "linear-only screen, then neural-validate a shortlist of about 5 features. Registry is available via "
                 "list_promoted_features or include_registry=true."}};
  }
  json registry = nullptr;
  if (request.include_registry)
    registry = feature_registry_to_generic(load_feature_registry(feature_registry_path(state.store)));
  return json{{"method", "feature_lab_v3_linear_neural_strategy_pipeline"},
              {"dataset_path", dataset_path},
              {"provenance", std::move(provenance)},
              {"horizon_bars", horizon},
              {"folds", folds},
              {"scored", static_cast<std::uint64_t>(rows.size())},
              {"run_strategy_probe", request.run_strategy_probe},
              {"run_neural_validation", request.run_neural_validation},
              {"run_robustness", request.run_robustness},
              {"neural_top_k", neural_top_k},
              {"probe_top_k", probe_top_k},
              {"counts", counts},
              {"leaderboard", to_array(std::move(leaderboard))},
              {"promote_candidates", to_array(take_where(rows, limit, "verdict", "promote"))},
              {"actually_tradable", to_array(take_where(rows, limit, "tradable_verdict", "actually_tradable"))},
              {"nonlinear_candidates", to_array(take_where(rows, limit, "neural_verdict", "nonlinear_incremental"))},
              {"regime_specific_candidates", to_array(take_where(rows, limit, "neural_verdict", "regime_specific"))},
              {"watch_candidates", to_array(take_where(rows, limit, "verdict", "watch"))},
              {"reject_sample", to_array(take_where(rows, kRejectSample, "verdict", "reject"))},
              {"strategy_probes", to_array(std::move(probes))},
              {"registry", std::move(registry)},
              {"registry_included", request.include_registry},
              {"recommended_neural_batch_size", 5},
              {"labels", labels()},
              {"workflow", workflow()},
              {"note",
               "run_feature_lab does not auto-archive probe backtests (no report spam). Use save_report / "
               "run_strategy_sweep explicitly to keep evidence."}};
}

}  // namespace zeph
