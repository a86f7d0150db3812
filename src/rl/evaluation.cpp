// RL evaluation and prediction of stored models.
#include "rl/evaluation.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/path_text.h"
#include "data/dataset_reader.h"
#include "rl/basket_environment.h"
#include "rl/environment.h"
#include "rl/mlp.h"
#include "rl/model_checks.h"
#include "rl/trainer.h"
#include "server/envelope.h"
#include "server/state.h"

namespace zeph {
namespace {

using nlohmann::json;

// Answers three kinds of request about a stored model by looking it up, gathering bars from the
// request, a file or the loaded dataset, and shaping the result as a JSON envelope. Evaluation
// replays the model over the whole series and grades the outcome. The two predictions keep just
// the last window plus one bar, build a single observation from it and report the greedy action.
// Failures return early as error envelopes, so the later steps can rely on a well-formed model.
// The order of the network's outputs (flat, long, short) ties the action counts, probabilities and
// signals together.
Bar to_bar(const PredictBar& b) { return Bar{b.timestamp, b.open, b.high, b.low, b.close, b.volume}; }

// Falls back to the whole path when the last segment is empty, so a file answer still carries a
// label.
std::string file_label(const std::string& path) {
  const std::string_view name = last_path_segment(path);
  return std::string(name.empty() ? std::string_view(path) : name);
}

}  // namespace

// Reads indexes 0 to 2 unchecked, so the span must hold at least three values in the network's
// output order.
json triple(std::span<const double> v) { return json{{"flat", v[0]}, {"long", v[1]}, {"short", v[2]}}; }

// The size comparison comes before the subtraction because an unsigned difference would wrap for a
// short list. With 100 bars and keep = 31, `from` is 69 and bars 69 to 99 are copied; the source
// is left as it was.
std::vector<Bar> tail(std::span<const Bar> bars, std::size_t keep) {
  const std::size_t from = bars.size() > keep ? bars.size() - keep : 0;
  return {bars.begin() + static_cast<std::ptrdiff_t>(from), bars.end()};
}

// `total_return` is a fraction, so 0.1 means 10 %. A return of exactly 0 already fails. A return
// of 0.15 with a Sharpe of 1.2 is "promising" at 20 trades but "needs_more_evidence" at 19. A NaN
// return with a non-negative Sharpe fails both comparisons and also ends as "needs_more_evidence".
std::string_view rl_evaluate_verdict(double total_return, double sharpe, std::uint64_t trades) {
  if (total_return <= 0.0 || sharpe < 0.0) return "failed";
  if (total_return > 0.1 && sharpe >= 1.0 && trades > 19) return "promising";
  return "needs_more_evidence";
}

// The bars come from the first source present: inline bars, then a path, then the loaded dataset.
HttpResponse evaluate_report_model(const std::shared_ptr<AppStateCli>& state, const RlEvaluateRequest& req) {
  auto found = find_model(*state, req.id);
  if (!found) return std::move(found.error());
  const RlModel& m = found->model;
  // The counts below are read as flat, long and short, which only a three-output network can
  // supply.
  if (m.n_out != 3)
    return error_envelope(
        400, "this is a multi-asset (portfolio) model; use rl_predict_multi/API workflow for portfolio models");
  std::vector<Bar> bars;
  std::string label;
  // Taken before the source is chosen because the costs below are read from it even when the bars
  // come from elsewhere. Holding the shared pointer keeps the dataset alive while it is copied.
  std::shared_ptr<const LoadedDataset> snap = state->dataset();
  if (req.bars) {
    // An episode starts at step window_size, so one bar beyond the window is needed to act on:
    // with a window of 30, 30 bars are refused and 31 accepted.
    if (req.bars->size() <= m.window_size)
      return error_envelope(400,
                            fmt::format("need at least {} bars, got {}", m.window_size + 1, req.bars->size()));
    bars.reserve(req.bars->size());
    for (const PredictBar& b : *req.bars) bars.push_back(to_bar(b));
    label = "inline bars";
  } else if (req.path) {
    const std::string path = expand_home_path(*req.path);
    std::optional<std::string> features;
    if (req.features_path) features = expand_home_path(*req.features_path);
    // The optional view points into `features`, which therefore has to stay alive until the load
    // returns.
    auto file = load_dataset_file(path, features ? std::optional<std::string_view>(*features) : std::nullopt);
    if (!file) return error_envelope(400, fmt::format("dataset load failed: {}", file.error()));
    bars = std::move(file->bars);
    label = file_label(path);
  } else {
    if (!snap) return error_envelope(412, "No dataset loaded (or pass path/bars)");
    label = "loaded dataset";
    if (snap->path) {
      const std::string_view name = last_path_segment(*snap->path);
      if (!name.empty()) label = name;
    }
    // A copy, because the snapshot is shared and the evaluation takes its bars over.
    bars = snap->bars;
  }
  // These defaults hold when no dataset is loaded or it carries no engine configuration: 100,000
  // of capital and free trading.
  double capital = 100'000.0, commission = 0.0, slippage = 0.0;
  if (snap && snap->engine_config) {
    capital = snap->engine_config->initial_capital;
    commission = snap->engine_config->commission;
    slippage = snap->engine_config->slippage;
  }
  // Counted before the move on the next line leaves `bars` without its contents.
  const std::size_t n = bars.size();
  auto ev = evaluate_saved_model(m, std::move(bars), capital, commission, slippage);
  if (!ev) return error_envelope(400, ev.error());
  const SavedModelEval& e = *ev;
  const double dd = rl_max_drawdown(e.equity_curve);
  // The floor of 1 turns the percentages into 0 instead of 0/0 when no action was taken. Counts of
  // 50, 30 and 20 give 50, 30 and 20 %, with `active_pct` at 50 for long and short together.
  const double total = static_cast<double>(std::max<std::uint64_t>(e.actions[0] + e.actions[1] + e.actions[2], 1));
  auto pct = [&](std::uint64_t v) { return static_cast<double>(v) / total * 100.0; };
  json data{
      {"verdict", rl_evaluate_verdict(e.total_return, e.sharpe, e.trades)},
      {"report_id", req.id},
      {"model", found->name},
      {"dataset", label},
      {"bars", n},
      {"window_size", m.window_size},
      {"reward_type", m.reward_type},
      {"total_return", e.total_return},
      {"return_pct", e.total_return * 100.0},
      {"sharpe", e.sharpe},
      {"max_drawdown", dd},
      {"max_drawdown_pct", dd * 100.0},
      {"trades", e.trades},
      {"win_rate", e.win_rate},
      {"final_capital", e.final_capital},
      {"actions",
       {{"flat", e.actions[0]},
        {"long", e.actions[1]},
        {"short", e.actions[2]},
        {"flat_pct", pct(e.actions[0])},
        {"long_pct", pct(e.actions[1])},
        {"short_pct", pct(e.actions[2])},
        {"active_pct", pct(e.actions[1] + e.actions[2])}}},
      {"confidence",
       {{"avg", e.mean_confidence},
        {"min", e.min_confidence},
        {"low_confidence_steps", e.low_confidence_steps},
        {"steps", e.steps},
        {"low_confidence_pct", e.steps > 0 ? static_cast<double>(e.low_confidence_steps) /
                                                 static_cast<double>(e.steps) * 100.0
                                           : 0.0}}}};
  // An absent `compact` counts as true, so the curve, which grows with the number of bars, is sent
  // only on an explicit false.
  if (!req.compact.value_or(true)) data["equity_curve"] = e.equity_curve;
  return success_envelope(data);
}

// Asks for the action after the newest bar as if no position were held, since the request's
// observation is built with an empty position.
HttpResponse predict_report_model(const std::shared_ptr<AppStateCli>& state, const RlPredictRequest& req) {
  auto found = find_model(*state, req.id);
  if (!found) return std::move(found.error());
  const RlModel& m = found->model;
  if (m.n_out != 3)
    return error_envelope(400, "this is a multi-asset (portfolio) model; single-symbol prediction is not applicable");
  const std::size_t w = static_cast<std::size_t>(m.window_size);
  std::vector<Bar> bars;
  if (req.bars) {
    if (req.bars->size() <= w)
      return error_envelope(400, fmt::format("need at least {} bars, got {}", w + 1, req.bars->size()));
    // The check above keeps this subtraction from wrapping. For a window of 30 and 100 bars it
    // starts at 69, leaving 31 bars.
    const std::size_t from = req.bars->size() - (w + 1);
    for (std::size_t i = from; i < req.bars->size(); ++i) bars.push_back(to_bar((*req.bars)[i]));
  } else {
    auto snap = state->dataset();
    if (!snap) return error_envelope(412, "No dataset loaded (or pass a `bars` batch)");
    bars = tail(snap->bars, w + 1);
  }
  // The environment is used for one observation and never stepped, so no reward is asked of it and
  // the model's own reward type is not needed.
  RLEnvironment env = RLEnvironment::new_for_engine(w, RewardType::PortfolioReturn, 100'000.0, 0.0, 0.0);
  env.set_bars(std::move(bars));
  std::vector<double> obs(env.width());
  if (auto ok = env.observation_at_last_with_position(std::nullopt, obs); !ok) return error_envelope(400, ok.error());
  // Read back from the environment because `bars` has been moved into it.
  const std::int64_t as_of = env.bars().back().timestamp;
  std::vector<double> q = rl_q_values(m, obs), p(3);
  // A tie goes to the lower index, so equal values for flat and long give flat.
  const std::size_t best = rl_greedy_index(q);
  // Turns the action values into shares that sum to 1; the share of the chosen action is reported
  // as confidence. Values of 0, 1 and 0 give long about 0.58 and the others about 0.21 each.
  rl_softmax(q, p);
  const char* action = best == 1 ? "long" : best == 2 ? "short" : "flat";
  return success_envelope(json{{"action", action},
                               {"as_of_timestamp", as_of},
                               {"confidence", p[best]},
                               {"model", found->name},
                               {"probabilities", triple(p)},
                               {"q_values", triple(q)},
                               {"report_id", req.id},
                               {"signal", best == 1 ? 1 : best == 2 ? -1 : 0},
                               {"window_size", m.window_size}});
}

// The order of the stored names is the order of everything that follows: the series, the decoded
// codes and the signals in the answer.
HttpResponse predict_basket_model(const std::shared_ptr<AppStateCli>& state, const RlPredictMultiRequest& req) {
  auto found = find_model(*state, req.id);
  if (!found) return std::move(found.error());
  const RlModel& m = found->model;
  StoredBasket stored = stored_basket(found->strategy_config);
  if (stored.names.empty()) return error_envelope(400, "not a multi-asset model");
  // A hand-edited basket with a repeated name would let one series stand for two symbols.
  if (std::string dup = duplicate_symbol(stored.names); !dup.empty())
    return error_envelope(400,
                          fmt::format("duplicate symbol '{}': each symbol can appear only once in a basket", dup));
  const std::size_t n = stored.names.size();
  const std::size_t w = static_cast<std::size_t>(m.window_size);
  auto too_few = [&](const std::string& name, std::size_t c) {
    return error_envelope(400, fmt::format("'{}': need at least {} bars, got {}", name, w + 1, c));
  };
  std::vector<std::vector<Bar>> series;
  for (const std::string& name : stored.names) {
    if (req.symbols) {
      // Matching by name lets the request list its symbols in any order; names outside the stored
      // basket are ignored.
      auto it = std::find_if(req.symbols->begin(), req.symbols->end(),
                             [&](const RlPredictSymbol& s) { return s.name == name; });
      if (it == req.symbols->end()) return error_envelope(400, fmt::format("missing bars for symbol '{}'", name));
      // A first check on each series alone. The symbols may share fewer bars than each one has, so
      // the shared count is tested again after the alignment.
      if (it->bars.size() <= w) return too_few(name, it->bars.size());
      std::vector<Bar> all;
      all.reserve(it->bars.size());
      for (const PredictBar& b : it->bars) all.push_back(to_bar(b));
      series.push_back(std::move(all));
    } else {
      auto it = std::find_if(stored.paths.begin(), stored.paths.end(),
                             [&](const RlSymbol& s) { return s.name == name; });
      if (it == stored.paths.end())
        return error_envelope(400, fmt::format("no stored dataset path for symbol '{}'", name));
      auto file = load_dataset_file(it->path, it->features_path ? std::optional<std::string_view>(*it->features_path)
                                                                : std::nullopt);
      if (!file) return error_envelope(400, file.error());
      if (file->bars.size() <= w) return too_few(name, file->bars.size());
      series.push_back(std::move(file->bars));
    }
  }
  // The windows end at the newest moment every symbol has, as the training paired them. Bars without an order in
  // time (request bars sent without timestamps) can only be taken as given.
  std::vector<std::vector<Bar>*> ptrs;
  // The pointers refer to elements of `series`, so the outer vector must not be resized until the
  // alignment is done.
  for (std::vector<Bar>& s : series) ptrs.push_back(&s);
  if (auto span = align_on_shared_timestamps(ptrs); span && span->shared <= w)
    return error_envelope(400, fmt::format("the symbols {}: the model's window needs {} shared bars",
                                           describe_shared_span(stored.names, *span), w + 1));
  // Cutting has to follow the alignment. If one symbol ran two bars past another, cutting each to
  // w + 1 first would leave only w - 1 bars in common.
  for (std::vector<Bar>& s : series) s = tail(s, w + 1);
  // After an alignment the series end at the same moment, so the first one speaks for all;
  // otherwise this is simply the first symbol's last timestamp.
  const std::int64_t as_of = series.front().back().timestamp;
  MultiAssetRLEnvironment env =
      MultiAssetRLEnvironment::new_for_engine(stored.names, w, RewardType::PortfolioReturn, 100'000.0, 0.0, 0.0);
  for (std::size_t i = 0; i < n; ++i) env.set_bars(stored.names[i], std::move(series[i]));
  std::vector<double> obs(env.width());
  if (auto ok = env.observation_at_last(obs); !ok) return error_envelope(400, ok.error());
  std::vector<double> q = rl_q_values(m, obs);
  // One output stands for one combination of three positions per symbol: 9 for two symbols, 27 for
  // three. The comparison comes before decoding, so the greedy index is known to lie within those
  // combinations.
  std::uint64_t expected = 1;
  for (std::size_t i = 0; i < n; ++i) expected *= 3;
  if (q.size() != expected) return error_envelope(400, "model action space does not match symbol count");
  const std::size_t a = rl_greedy_index(q);
  // One code per symbol, with -1 for short, unlike the single-symbol network where short is output
  // index 2.
  const std::vector<std::int32_t> codes = decode_joint(a, n);
  json signals = json::array();
  for (std::size_t i = 0; i < n; ++i)
    signals.push_back(json{{"action", codes[i] == 1 ? "long" : codes[i] == -1 ? "short" : "flat"},
                           {"signal", codes[i]},
                           {"symbol", stored.names[i]}});
  return success_envelope(json{{"action_index", a},
                               {"as_of_timestamp", as_of},
                               {"model", found->name},
                               {"report_id", req.id},
                               {"signals", signals},
                               {"window_size", m.window_size}});
}

}  // namespace zeph
