// Route bodies of the RL subsystem. A training runs on a thread of its own (one at a time, admitted by the job
// registry) and finishes its report, job result and event even when the client has gone; evaluations and
// predictions run on the blocking pool over copies, holding no lock while they compute.
#include "rl/routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cmath>
#include <filesystem>
#include <thread>

#include "base/ids.h"
#include "base/number_text.h"
#include "data/dataset_reader.h"
#include "reports/reports_store.h"
#include "rl/environment.h"
#include "rl/mlp.h"
#include "rl/trainer.h"
#include "server/envelope.h"
#include "server/extract.h"
#include "server/state.h"

namespace zeph {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view kFlipNote = "Exit first; call again when flat to enter the opposite side.";

Bar to_bar(const PredictBar& b) { return Bar{b.timestamp, b.open, b.high, b.low, b.close, b.volume}; }

json triple(std::span<const double> v) { return json{{"flat", v[0]}, {"long", v[1]}, {"short", v[2]}}; }

json eval_summary(const PolicyEval& e, bool compact) {
  json o{{"total_return", e.total_return},
         {"sharpe", e.sharpe},
         {"win_rate", e.win_rate},
         {"final_capital", e.final_capital},
         {"trades", e.trades},
         {"actions", {{"flat", e.actions[0]}, {"long", e.actions[1]}, {"short", e.actions[2]}}}};
  if (!compact) o["equity_curve"] = e.equity_curve;
  return o;
}

// A report's model, copied out under the reports lock after the file has been re-read if another process changed
// it; the failure is the answer to send.
struct FoundModel {
  RlModel model;
  std::string name;
  std::optional<ReportCosts> costs;
  json strategy_config;
};

std::expected<FoundModel, HttpResponse> find_model(AppStateCli& state, const std::string& id) {
  std::lock_guard lock(state.reports.mu);
  refresh_reports_if_stale(state.reports.value, reports_file_path(state.store));
  const auto& list = state.reports.value;
  auto it = std::find_if(list.begin(), list.end(), [&](const Report& r) { return r.id == id; });
  if (it == list.end()) return std::unexpected(error_envelope(404, fmt::format("report '{}' not found", id)));
  if (!it->rl_model) return std::unexpected(error_envelope(400, "report has no RL model"));
  if (std::string why = rl_model_problem(*it->rl_model); !why.empty())
    return std::unexpected(error_envelope(400, fmt::format("RL model in report '{}' is malformed: {}", id, why)));
  return FoundModel{it->rl_model->clone(), it->name, it->costs, it->strategy_config};
}

// The last `keep` bars of a list (all when shorter): an observation after the last bar reads nothing older.
std::vector<Bar> tail(std::span<const Bar> bars, std::size_t keep) {
  const std::size_t from = bars.size() > keep ? bars.size() - keep : 0;
  return {bars.begin() + static_cast<std::ptrdiff_t>(from), bars.end()};
}

std::string file_label(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  return name.empty() ? path : name;
}

std::string text_after_last_slash(const std::string& p) {
  const std::size_t at = p.rfind('/');
  return at == std::string::npos ? p : p.substr(at + 1);
}

json policy_description(const RlModel& m, std::uint64_t episodes) {
  return json{
      {"type", "rl"},
      {"episodes", episodes},
      {"window_size", m.window_size},
      {"reward_type", m.reward_type},
      {"n_in", m.n_in},
      {"deployment",
       {{"kind", "rl"},
        {"live_endpoint", "POST /api/signal"},
        {"also", "POST /api/rl/predict"},
        {"report_id_field", "report_id"},
        {"input",
         {{"bars", fmt::format("OHLCV array, length >= {}", m.window_size + 1)},
          {"position", "optional {direction:1|-1, entry_price, quantity?}"},
          {"features_required", json::array()},
          {"features_note",
           "Caller does NOT compute indicators \u2014 engine builds obs from OHLCV window + account state."}}},
        {"action_space", {"enter_long", "enter_short", "exit", "hold"}},
        {"desired_map", {{"0", "flat"}, {"1", "long"}, {"2", "short"}}},
        {"promote",
         {"rl_evaluate on held-out data with real fees", "pin_report when gates pass",
          "copy reports.json to headless server volume",
          "trading agent polls /api/signal with report_id + bars each closed candle"}}}}};
}

double clamp(double v, double lo, double hi) {
  if (v < lo) v = lo;
  if (v > hi) v = hi;
  return v;
}

std::uint64_t clamp_u(std::uint64_t v, std::uint64_t lo, std::uint64_t hi) { return std::min(std::max(v, lo), hi); }

struct TrainPlan {
  DqnConfig config;
  bool compact = true;
  std::size_t train = 0;  // bars of the training part; the rest is held out when `held_out`
  bool held_out = false;
};

// Puts a trained model's report first in the list and writes the list; on a failed write the list is left exactly
// as it was (the unpinned report the cap drops included), the job fails and the answer to send comes back.
std::optional<HttpResponse> archive_trained_report(AppStateCli& state, Report report, JobHandle& job) {
  std::lock_guard lock(state.reports.mu);
  const fs::path file = reports_file_path(state.store);
  refresh_reports_if_stale(state.reports.value, file);
  std::vector<Report> before = state.reports.value;
  insert_report(state.reports.value, std::move(report));
  if (auto saved = persist_reports_durable(state.reports.value, file); !saved) {
    state.reports.value = std::move(before);
    job.fail(fmt::format("trained model could not be saved: {}", saved.error()));
    return error_envelope(500, fmt::format("Training completed, but the model could not be saved: {}", saved.error()));
  }
  return std::nullopt;
}

// Everything after admission: train, archive, record the job, announce, answer.
HttpResponse run_training(const std::shared_ptr<AppStateCli>& state, std::shared_ptr<const LoadedDataset> snap,
                          const TrainPlan& plan, JobHandle& job) {
  const DqnConfig& cfg = plan.config;
  const auto& all = snap->bars;
  std::vector<Bar> train(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(plan.train));
  std::optional<std::vector<Bar>> test;
  if (plan.held_out) test.emplace(all.begin() + static_cast<std::ptrdiff_t>(plan.train), all.end());
  auto outcome = train_dqn(std::move(train), std::move(test), cfg, job.cancel_flag().get(),
                           [state](std::string e) { state->events_tx.send(std::move(e)); }, cfg.episodes);
  if (!outcome) {
    job.fail(outcome.error());
    return error_envelope(400, outcome.error());
  }
  TrainOutcome& out = *outcome;
  const PolicyEval& eval = out.out_of_sample ? *out.out_of_sample : out.in_sample;

  // The dataset the model was trained on is the one admitted, whatever was loaded since.
  Report report;
  report.id = make_report_id();
  std::optional<ReportCosts> costs;
  if (snap->engine_config)
    costs = ReportCosts{snap->engine_config->initial_capital, snap->engine_config->commission,
                        snap->engine_config->slippage};
  std::string suffix;
  if (costs && (costs->commission > 0.0 || costs->slippage > 0.0))
    suffix = fmt::format(" \u00b7 c={:.6f} s={:.6f}", costs->commission, costs->slippage);
  report.name = fmt::format("RL DQN \u00b7 {} ep \u00b7 {}{}", out.episodes, out.model.reward_type, suffix);
  report.created_at = unix_seconds_now();
  report.pinned = false;
  report.dataset_path = snap->path;
  if (snap->path) report.dataset_name = text_after_last_slash(*snap->path);
  report.provenance = snap->provenance;
  report.validity = "valid_current_pipeline";
  report.strategy_config = policy_description(out.model, out.episodes);
  report.return_pct = eval.total_return * 100.0;
  report.sharpe = eval.sharpe;
  report.max_dd = rl_max_drawdown(eval.equity_curve);
  report.trades = eval.trades;
  report.win_rate = eval.win_rate;
  report.kind = "rl";
  report.rl_model = out.model;
  report.costs = costs;
  const std::string report_id = report.id;

  if (auto failed = archive_trained_report(*state, std::move(report), job)) return std::move(*failed);

  const bool held = out.out_of_sample.has_value();
  json data{{"job_id", job.id()},
            {"verdict", rl_train_verdict(held, out.episodes, held ? out.out_of_sample->total_return : 0.0,
                                         held ? out.out_of_sample->sharpe : 0.0)},
            {"training_guidance",
             {{"minimum_recommended_episodes", 50},
              {"note",
               "Very short DQN runs (for example 5 episodes) are smoke tests, not converged policies. Prefer long "
               "jobs plus get_job_result polling."}}},
            {"report_id", report_id},
            {"episodes", out.episodes},
            {"reward_curve", out.reward_curve},
            {"best_episode_reward", out.best_episode_reward},
            {"final_epsilon", out.final_epsilon},
            {"train_bars", out.train_bars},
            {"test_bars", out.test_bars},
            {"in_sample", eval_summary(out.in_sample, plan.compact)},
            {"out_of_sample", held ? eval_summary(*out.out_of_sample, plan.compact) : json(nullptr)}};
  job.store_result("completed", data);
  json event = data;
  event["type"] = "RL_TRAINED";
  event["in_sample"]["equity_curve"] = nullptr;
  if (event["out_of_sample"].is_object()) event["out_of_sample"]["equity_curve"] = nullptr;
  state->events_tx.send(to_json(event));
  return success_envelope(data);
}

}  // namespace

std::string_view rl_train_verdict(bool held_out, std::uint64_t episodes, double oos_return, double oos_sharpe) {
  if (!held_out) return episodes < 50 ? "needs_more_training" : "in_sample_only";
  if (oos_return <= 0.0 || oos_sharpe < 0.0) return "undertrained_or_overfit";
  if (episodes < 50) return "needs_more_training";
  return "candidate_requires_validation";
}

std::string_view rl_evaluate_verdict(double total_return, double sharpe, std::uint64_t trades) {
  if (total_return <= 0.0 || sharpe < 0.0) return "failed";
  if (total_return > 0.1 && sharpe >= 1.0 && trades > 19) return "promising";
  return "needs_more_evidence";
}

std::pair<std::string_view, json> rl_action_from_desired(std::uint64_t desired, const SignalPositionCli* position) {
  const std::int32_t h = position ? position->direction : 0;
  if (desired == 1 || desired == 2) {
    const bool is_long = desired == 1;
    if (h == 0)
      return {is_long ? "enter_long" : "enter_short", json{{"signal", "rl_policy"}, {"direction", is_long ? 1 : -1}}};
    if (h == (is_long ? 1 : -1)) return {"hold", nullptr};
    return {"exit", json{{"reason", "rl_policy_flip"}, {"desired", is_long ? "long" : "short"}, {"note", kFlipNote}}};
  }
  if (h == 0) return {"hold", nullptr};
  return {"exit", json{{"reason", "rl_policy_flat"}, {"desired", "flat"}}};
}

Reply rl_train_handler_cli(HttpRequest& http, const std::shared_ptr<AppStateCli>& state) {
  auto body = json_body<RlTrainRequest>(http);
  if (!body) return refuse(body.error());
  const RlTrainRequest& r = *body;
  std::shared_ptr<const LoadedDataset> snap = state->dataset();
  if (!snap) return error_envelope(412, "No dataset loaded");

  TrainPlan plan;
  DqnConfig& c = plan.config;
  if (r.episodes) c.episodes = clamp_u(*r.episodes, 1, 2000);
  if (r.hidden) c.hidden = clamp_u(*r.hidden, 8, 512);
  if (r.lr) c.lr = clamp(*r.lr, 0.00001, 1.0);
  if (r.gamma) c.gamma = clamp(*r.gamma, 0.0, 0.999);
  if (r.epsilon_start) c.epsilon_start = clamp(*r.epsilon_start, 0.0, 1.0);
  if (r.epsilon_end) c.epsilon_end = clamp(*r.epsilon_end, 0.0, 1.0);
  if (r.window_size) c.window_size = clamp_u(*r.window_size, 2, 200);
  c.reward_type = reward_type_from_str(r.reward_type);
  if (r.seed) c.seed = *r.seed;
  if (snap->engine_config) {
    c.initial_capital = snap->engine_config->initial_capital;
    c.commission = snap->engine_config->commission;
    c.slippage = snap->engine_config->slippage;
  }
  plan.compact = r.compact.value_or(true);
  const double split = r.train_split ? clamp(*r.train_split, 0.3, 1.0) : 0.8;
  const std::size_t n = snap->bars.size();
  const double kf = split * static_cast<double>(n);
  const std::size_t k = static_cast<std::size_t>(kf);
  const std::size_t w = static_cast<std::size_t>(c.window_size);
  plan.held_out = !(split >= 0.999 || k <= w + 1 || n - k <= w + 1);
  plan.train = plan.held_out ? k : n;

  auto job = state->jobs->register_rl("rl_train", r.max_seconds);
  if (!job) return error_envelope(429, job.error());

  auto pending = std::make_shared<PendingResponse>();
  try {
    std::thread([state, snap = std::move(snap), plan, job = std::move(*job), pending]() mutable {
      HttpResponse answer;
      try {
        answer = run_training(state, snap, plan, job);
      } catch (const std::exception& e) {
        job.fail(fmt::format("RL worker panicked: {}", e.what()));
        answer = error_envelope(500, e.what());
      }
      // The handle leaves the running set before the answer goes out, so a caller may start the next training
      // as soon as it has this one's answer.
      { JobHandle done = std::move(job); }
      pending->complete(std::move(answer));
    }).detach();
  } catch (const std::exception& e) {
    return error_envelope(500, fmt::format("RL supervisor task failed: {}", e.what()));
  }
  return Reply::pending(pending);
}

Reply rl_evaluate_handler_cli(HttpRequest& http, const std::shared_ptr<AppStateCli>& state) {
  auto body = json_body<RlEvaluateRequest>(http);
  if (!body) return refuse(body.error());
  return Reply::blocking([state, req = std::move(*body)]() mutable -> HttpResponse {
    auto found = find_model(*state, req.id);
    if (!found) return std::move(found.error());
    const RlModel& m = found->model;
    if (m.n_out != 3)
      return error_envelope(
          400, "this is a multi-asset (portfolio) model; use rl_predict_multi/API workflow for portfolio models");
    std::vector<Bar> bars;
    std::string label;
    std::shared_ptr<const LoadedDataset> snap = state->dataset();
    if (req.bars) {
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
      auto file = load_dataset_file(path, features ? std::optional<std::string_view>(*features) : std::nullopt);
      if (!file) return error_envelope(400, fmt::format("dataset load failed: {}", file.error()));
      bars = std::move(file->bars);
      label = file_label(path);
    } else {
      if (!snap) return error_envelope(412, "No dataset loaded (or pass path/bars)");
      label = "loaded dataset";
      if (snap->path) {
        const std::string name = fs::path(*snap->path).filename().string();
        if (!name.empty()) label = name;
      }
      bars = snap->bars;
    }
    double capital = 100'000.0, commission = 0.0, slippage = 0.0;
    if (snap && snap->engine_config) {
      capital = snap->engine_config->initial_capital;
      commission = snap->engine_config->commission;
      slippage = snap->engine_config->slippage;
    }
    const std::size_t n = bars.size();
    auto ev = evaluate_saved_model(m, std::move(bars), capital, commission, slippage);
    if (!ev) return error_envelope(400, ev.error());
    const SavedModelEval& e = *ev;
    const double dd = rl_max_drawdown(e.equity_curve);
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
    if (!req.compact.value_or(true)) data["equity_curve"] = e.equity_curve;
    return success_envelope(data);
  });
}

Reply rl_predict_handler_cli(HttpRequest& http, const std::shared_ptr<AppStateCli>& state) {
  auto body = json_body<RlPredictRequest>(http);
  if (!body) return refuse(body.error());
  return Reply::blocking([state, req = std::move(*body)]() -> HttpResponse {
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
      const std::size_t from = req.bars->size() - (w + 1);
      for (std::size_t i = from; i < req.bars->size(); ++i) bars.push_back(to_bar((*req.bars)[i]));
    } else {
      auto snap = state->dataset();
      if (!snap) return error_envelope(412, "No dataset loaded (or pass a `bars` batch)");
      bars = tail(snap->bars, w + 1);
    }
    RLEnvironment env = RLEnvironment::new_for_engine(w, RewardType::PortfolioReturn, 100'000.0, 0.0, 0.0);
    env.set_bars(std::move(bars));
    std::vector<double> obs(env.width());
    if (auto ok = env.observation_at_last_with_position(std::nullopt, obs); !ok) return error_envelope(400, ok.error());
    const std::int64_t as_of = env.bars().back().timestamp;
    std::vector<double> q = rl_q_values(m, obs), p(3);
    const std::size_t best = rl_greedy_index(q);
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
  });
}

HttpResponse signal_rl_handler(const SignalRequestCli& req, const RlSignalStrategy& rl, AppStateCli& state) {
  const RlModel& m = rl.model;
  if (std::string why = rl_model_problem(m); !why.empty())
    return error_envelope(400, fmt::format("RL model in report '{}' is malformed: {}", rl.report_id, why));
  const std::size_t w = static_cast<std::size_t>(m.window_size);
  std::vector<Bar> bars;
  if (req.bar && !req.bars)
    return error_envelope(
        400, fmt::format("RL policies need a rolling OHLCV window of at least {} bars. Pass `bars` (chronological), "
                         "not a single `bar`. Features in bar.features are ignored \u2014 the model builds its "
                         "observation from OHLCV only.",
                         w + 1));
  if (req.bar && req.bars)
    return error_envelope(
        400, "RL signal: provide either `bars` (OHLCV history, preferred) or omit `bar` \u2014 not both.");
  if (req.bars) {
    const auto& given = *req.bars;
    if (given.size() <= w)
      return error_envelope(400, fmt::format("RL needs at least {} bars in `bars`, got {}.", w + 1, given.size()));
    // Only the last window and the newest bar enter the observation.
    for (std::size_t i = given.size() - (w + 1); i < given.size(); ++i) {
      const SignalBarCli& b = given[i];
      bars.push_back(Bar{b.timestamp.value_or(0), b.open.value_or(b.close), b.high.value_or(b.close),
                         b.low.value_or(b.close), b.close, b.volume.value_or(0.0)});
    }
  } else {
    auto snap = state.dataset();
    if (!snap)
      return error_envelope(
          412, fmt::format(
                   "RL report needs OHLCV history: pass `bars` with at least {} bars, or load_dataset first.", w + 1));
    if (snap->bars.size() <= w)
      return error_envelope(
          400, fmt::format("Loaded dataset has {} bars; need > {} (window_size+1).", snap->bars.size(), w));
    bars = tail(snap->bars, w + 1);
  }
  const double capital = req.initial_capital ? *req.initial_capital : rl.costs ? rl.costs->initial_capital : 100000.0;
  const double commission = rl.costs ? rl.costs->commission : 0.0;
  const double slippage = rl.costs ? rl.costs->slippage : 0.0;
  std::optional<RlHeldPosition> held;
  if (req.position)
    held = RlHeldPosition{req.position->entry_price, req.position->direction, req.position->quantity.value_or(1.0)};

  RLEnvironment env = RLEnvironment::new_for_engine(w, RewardType::PortfolioReturn, capital, commission, slippage);
  env.set_bars(std::move(bars));
  std::vector<double> obs(env.width());
  if (auto ok = env.observation_at_last_with_position(held, obs); !ok) return error_envelope(400, ok.error());
  const Bar newest = env.bars().back();
  std::vector<double> q = rl_q_values(m, obs), p(3);
  const std::size_t best = rl_greedy_index(q);
  rl_softmax(q, p);
  const char* desired = best == 1 ? "long" : best == 2 ? "short" : "flat";
  auto [action, detail] = rl_action_from_desired(best, req.position ? &*req.position : nullptr);
  if (action == "enter_long" || action == "enter_short") {
    detail["entry_price"] = newest.close;
    detail["signal"] = "rl_policy";
  }
  json deployment;
  if (rl.strategy_config.is_object() && rl.strategy_config.contains("deployment")) {
    deployment = rl.strategy_config["deployment"];
  } else {
    deployment = json{{"kind", "rl"},
                      {"observation", "ohlcv_window_plus_account"},
                      {"window_size", m.window_size},
                      {"action_space", {"flat", "long", "short"}},
                      {"features_required", json::array()},
                      {"note", "Caller supplies OHLCV bars only; engine builds the observation."}};
  }
  json answer{{"action", action},
              {"detail", detail},
              {"kind", "rl"},
              {"report_id", rl.report_id},
              {"strategy_source", fmt::format("report:{}", rl.report_id)},
              {"strategy_name", rl.report_name},
              {"timestamp", newest.timestamp},
              {"rl",
               {{"desired", desired},
                {"confidence", p[best]},
                {"q_values", triple(q)},
                {"probabilities", triple(p)},
                {"window_size", m.window_size},
                {"reward_type", m.reward_type}}},
              {"deployment", deployment},
              {"entry_signals", json::array()},
              {"exit_signals", json::array()},
              {"risk",
               {{"stop_loss_pct", nullptr},
                {"take_profit_pct", nullptr},
                {"max_hold_bars", nullptr},
                {"position_size", nullptr}}}};
  if (rl.warning) answer["warnings"] = json::array({*rl.warning});
  return success_envelope(answer);
}

namespace {

std::atomic<double> g_rl_max_work{1e13};

std::string duplicate_symbol(const std::vector<std::string>& names) {
  for (std::size_t i = 0; i < names.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (names[i] == names[j]) return names[i];
  return {};
}

json basket_summary(const PolicyEval& e) { return eval_summary(e, true); }

struct MultiPlan {
  DqnConfig config;
  RlBasket train;
  std::optional<RlBasket> test;
  std::vector<std::string> names;
  json symbol_paths;
};

HttpResponse run_multi_training(const std::shared_ptr<AppStateCli>& state, MultiPlan plan, JobHandle& job) {
  const DqnConfig& cfg = plan.config;
  auto outcome = train_dqn_multi(std::move(plan.train), std::move(plan.test), cfg, job.cancel_flag().get(),
                                 [state](std::string e) { state->events_tx.send(std::move(e)); }, cfg.episodes);
  if (!outcome) {
    job.fail(outcome.error());
    return error_envelope(400, outcome.error());
  }
  MultiTrainOutcome& out = *outcome;
  const PolicyEval& eval = out.out_of_sample ? *out.out_of_sample : out.in_sample;

  std::string joined;
  for (const std::string& n : plan.names) joined += (joined.empty() ? "" : ", ") + n;
  Report report;
  report.id = make_report_id();
  report.name = fmt::format("RL Portfolio \u00b7 {} assets \u00b7 {} ep", out.n_symbols, out.episodes);
  report.created_at = unix_seconds_now();
  report.dataset_name = joined;
  report.validity = "historical";
  report.strategy_config = json{{"type", "rl_multi"},
                                {"symbols", plan.names},
                                {"symbol_paths", plan.symbol_paths},
                                {"episodes", out.episodes},
                                {"window_size", out.model.window_size},
                                {"reward_type", out.model.reward_type}};
  report.return_pct = eval.total_return * 100.0;
  report.sharpe = eval.sharpe;
  report.max_dd = 0.0;  // a basket pass keeps no equity curve
  report.trades = eval.trades;
  report.win_rate = eval.win_rate;
  report.kind = "rl";
  report.rl_model = out.model;
  const std::string report_id = report.id;
  if (auto failed = archive_trained_report(*state, std::move(report), job)) return std::move(*failed);

  json data{{"best_episode_reward", out.best_episode_reward},
            {"episodes", out.episodes},
            {"in_sample", basket_summary(out.in_sample)},
            {"job_id", job.id()},
            {"minimum_recommended_episodes", 50},
            {"n_actions", out.n_actions},
            {"n_symbols", out.n_symbols},
            {"out_of_sample", out.out_of_sample ? basket_summary(*out.out_of_sample) : json(nullptr)},
            {"report_id", report_id},
            {"reward_curve", out.reward_curve},
            {"verdict", out.episodes < 50 ? "needs_more_training" : "candidate_requires_validation"}};
  job.store_result("completed", data);
  json event = data;
  event["type"] = "RL_TRAINED";
  state->events_tx.send(to_json(event));
  return success_envelope(data);
}

// The stored symbol names (string elements of `symbols`) and paths (elements with string `name` and `path`).
struct StoredBasket {
  std::vector<std::string> names;
  std::vector<RlSymbol> paths;
};

StoredBasket stored_basket(const json& config) {
  StoredBasket out;
  if (!config.is_object()) return out;
  if (auto it = config.find("symbols"); it != config.end() && it->is_array())
    for (const json& v : *it)
      if (v.is_string()) out.names.push_back(v.get<std::string>());
  if (auto it = config.find("symbol_paths"); it != config.end() && it->is_array())
    for (const json& v : *it) {
      if (!v.is_object()) continue;
      auto name = v.find("name"), path = v.find("path"), features = v.find("features_path");
      if (name == v.end() || !name->is_string() || path == v.end() || !path->is_string()) continue;
      RlSymbol s{name->get<std::string>(), path->get<std::string>(), std::nullopt};
      if (features != v.end() && features->is_string()) s.features_path = features->get<std::string>();
      out.paths.push_back(std::move(s));
    }
  return out;
}

}  // namespace

double rl_basket_training_work(std::uint64_t episodes, std::uint64_t shortest, std::uint64_t window_size,
                               std::uint64_t n_in, std::uint64_t n_h, std::uint64_t n_out) {
  const double steps = shortest > window_size + 1 ? static_cast<double>(shortest - 1 - window_size) : 0.0;
  const double per_pass = static_cast<double>(n_in) * static_cast<double>(n_h) +
                          static_cast<double>(n_h) * static_cast<double>(n_out);
  return static_cast<double>(episodes) * steps * per_pass * 97.0;
}

std::expected<double, std::string> rl_max_work_from_env() {
  const char* v = std::getenv("MERVO_RL_MAX_WORK");
  if (!v) return 1e13;
  const std::string text(v);
  char* end = nullptr;
  const double d = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(d) || d <= 0.0)
    return std::unexpected(
        fmt::format("MERVO_RL_MAX_WORK must be a positive number of multiply-adds, got '{}'", text));
  return d;
}

void set_rl_max_work(double limit) noexcept { g_rl_max_work.store(limit, std::memory_order_relaxed); }

Reply rl_train_multi_handler_cli(HttpRequest& http, const std::shared_ptr<AppStateCli>& state) {
  auto body = json_body<RlTrainMultiRequest>(http);
  if (!body) return refuse(body.error());
  RlTrainMultiRequest& r = *body;
  if (r.symbols.empty()) return error_envelope(400, "no symbols provided");
  if (r.symbols.size() > kRlMaxBasket) return error_envelope(400, "up to 4 symbols supported");
  std::vector<std::string> names;
  for (const RlSymbol& s : r.symbols) names.push_back(s.name);
  if (std::string dup = duplicate_symbol(names); !dup.empty())
    return error_envelope(400,
                          fmt::format("duplicate symbol '{}': each symbol can appear only once in a basket", dup));

  return Reply::blocking([state, r = std::move(r), names = std::move(names)]() mutable -> HttpResponse {
    MultiPlan plan;
    plan.names = std::move(names);
    plan.symbol_paths = json::array();
    for (const RlSymbol& s : r.symbols) {
      const std::string path = expand_home_path(s.path);
      std::optional<std::string> features;
      if (s.features_path) features = expand_home_path(*s.features_path);
      auto file = load_dataset_file(path, features ? std::optional<std::string_view>(*features) : std::nullopt);
      if (!file) return error_envelope(400, fmt::format("{}: {}", s.name, file.error()));
      if (file->bars.empty()) return error_envelope(400, fmt::format("{}: empty dataset", s.name));
      plan.train.emplace_back(s.name, std::move(file->bars));
      plan.symbol_paths.push_back(
          json{{"name", s.name}, {"path", path}, {"features_path", features ? json(*features) : json(nullptr)}});
    }
    DqnConfig& c = plan.config;
    if (r.episodes) c.episodes = clamp_u(*r.episodes, 1, 2000);
    if (r.hidden) c.hidden = clamp_u(*r.hidden, 8, 512);
    if (r.lr) c.lr = clamp(*r.lr, 0.00001, 1.0);
    if (r.gamma) c.gamma = clamp(*r.gamma, 0.0, 0.999);
    if (r.window_size) c.window_size = clamp_u(*r.window_size, 2, 200);
    c.reward_type = reward_type_from_str(r.reward_type);
    if (r.seed) c.seed = *r.seed;

    // The held-out part exists only when every symbol can give both parts more than a window and a bar.
    const double split = r.train_split ? clamp(*r.train_split, 0.3, 1.0) : 0.8;
    const std::size_t w = static_cast<std::size_t>(c.window_size);
    bool held_out = split < 0.999;
    for (const auto& [name, bars] : plan.train) {
      const std::size_t m = bars.size();
      const std::size_t k = static_cast<std::size_t>(split * static_cast<double>(m));
      if (k <= w + 1 || m - k <= w + 1) held_out = false;
    }
    if (held_out) {
      plan.test.emplace();
      for (auto& [name, bars] : plan.train) {
        const std::size_t k = static_cast<std::size_t>(split * static_cast<double>(bars.size()));
        plan.test->emplace_back(name, std::vector<Bar>(bars.begin() + static_cast<std::ptrdiff_t>(k), bars.end()));
        bars.resize(k);
      }
    }

    std::size_t shortest = plan.train.front().second.size();
    for (const auto& [name, bars] : plan.train) shortest = std::min(shortest, bars.size());
    std::uint64_t n_out = 1;
    for (std::size_t i = 0; i < plan.train.size(); ++i) n_out *= 3;
    const double work = rl_basket_training_work(c.episodes, shortest, c.window_size,
                                                rl_basket_width(plan.train.size(), w), c.hidden, n_out);
    const double limit = g_rl_max_work.load(std::memory_order_relaxed);
    if (work > limit)
      return error_envelope(
          400, fmt::format("training too large: about {} multiply-adds, above the limit of {} (MERVO_RL_MAX_WORK); "
                           "use fewer episodes or symbols, or a smaller window_size or hidden",
                           plain_float(work), plain_float(limit)));

    auto job = state->jobs->register_rl("rl_train_multi", r.max_seconds);
    if (!job) return error_envelope(429, job.error());
    JobHandle handle = std::move(*job);
    HttpResponse answer;
    try {
      answer = run_multi_training(state, std::move(plan), handle);
    } catch (const std::exception& e) {
      handle.fail(fmt::format("RL worker panicked: {}", e.what()));
      answer = error_envelope(500, e.what());
    }
    // The handle leaves the running set before the answer goes out.
    { JobHandle done = std::move(handle); }
    return answer;
  });
}

Reply rl_predict_multi_handler_cli(HttpRequest& http, const std::shared_ptr<AppStateCli>& state) {
  auto body = json_body<RlPredictMultiRequest>(http);
  if (!body) return refuse(body.error());
  return Reply::blocking([state, req = std::move(*body)]() -> HttpResponse {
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
        auto it = std::find_if(req.symbols->begin(), req.symbols->end(),
                               [&](const RlPredictSymbol& s) { return s.name == name; });
        if (it == req.symbols->end()) return error_envelope(400, fmt::format("missing bars for symbol '{}'", name));
        if (it->bars.size() <= w) return too_few(name, it->bars.size());
        std::vector<Bar> kept;
        kept.reserve(w + 1);
        for (std::size_t i = it->bars.size() - (w + 1); i < it->bars.size(); ++i) kept.push_back(to_bar(it->bars[i]));
        series.push_back(std::move(kept));
      } else {
        auto it = std::find_if(stored.paths.begin(), stored.paths.end(),
                               [&](const RlSymbol& s) { return s.name == name; });
        if (it == stored.paths.end())
          return error_envelope(400, fmt::format("no stored dataset path for symbol '{}'", name));
        auto file = load_dataset_file(it->path, it->features_path ? std::optional<std::string_view>(*it->features_path)
                                                                  : std::nullopt);
        if (!file) return error_envelope(400, file.error());
        if (file->bars.size() <= w) return too_few(name, file->bars.size());
        series.push_back(tail(file->bars, w + 1));
      }
    }
    const std::int64_t as_of = series.front().back().timestamp;
    MultiAssetRLEnvironment env =
        MultiAssetRLEnvironment::new_for_engine(stored.names, w, RewardType::PortfolioReturn, 100'000.0, 0.0, 0.0);
    for (std::size_t i = 0; i < n; ++i) env.set_bars(stored.names[i], std::move(series[i]));
    std::vector<double> obs(env.width());
    if (auto ok = env.observation_at_last(obs); !ok) return error_envelope(400, ok.error());
    std::vector<double> q = rl_q_values(m, obs);
    std::uint64_t expected = 1;
    for (std::size_t i = 0; i < n; ++i) expected *= 3;
    if (q.size() != expected) return error_envelope(400, "model action space does not match symbol count");
    const std::size_t a = rl_greedy_index(q);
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
  });
}

void install_rl_routes(ApiHandlerRegistry& handlers) {
  using State = std::shared_ptr<AppStateCli>;
  auto bind = [](Reply (*fn)(HttpRequest&, const State&)) {
    return [fn](const State& s) -> Handler { return [s, fn](HttpRequest& req) { return fn(req, s); }; };
  };
  handlers.install("POST", "/rl/train", bind(rl_train_handler_cli))
      .install("POST", "/rl/evaluate", bind(rl_evaluate_handler_cli))
      .install("POST", "/rl/predict", bind(rl_predict_handler_cli))
      .install("POST", "/rl/train-multi", bind(rl_train_multi_handler_cli))
      .install("POST", "/rl/predict-multi", bind(rl_predict_multi_handler_cli));
}

}  // namespace zeph
