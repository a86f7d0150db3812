// RL training runs, single-symbol and basket: plans, archived reports, job results and events.
#include "base/test_gate.h"
#include "rl/training_runs.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/ids.h"
#include "base/number_text.h"
#include "base/path_text.h"
#include "data/dataset_reader.h"
#include "reports/reports_store.h"
#include "rl/basket_environment.h"
#include "rl/environment.h"
#include "rl/mlp.h"
#include "server/envelope.h"
#include "server/exception_answer.h"

namespace zeph {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Turns one evaluation into the JSON shape shared by answers and events. With compact set, the
// equity_curve key is left out altogether rather than sent as null. total_return stays a fraction
// here (0.12 for 12 percent), while the report figures built elsewhere multiply it by 100.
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

// Becomes the strategy_config of a single-symbol report, so the stored report itself tells a
// caller how to query the model. The bar count asked for is one more than the window: window_size
// 20 yields "length >= 21".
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

// Out-of-range request values are moved to the nearer bound, not refused: an lr of 5 trains with
// 1.0.
double clamp(double v, double lo, double hi) {
  if (v < lo) v = lo;
  if (v > hi) v = hi;
  return v;
}

// The integer twin of clamp, with the same quiet correction: 0 episodes becomes 1 and 5000 becomes
// 2000.
std::uint64_t clamp_u(std::uint64_t v, std::uint64_t lo, std::uint64_t hi) { return std::min(std::max(v, lo), hi); }

// Puts a trained model's report first in the list and writes the list; on a failed write the list stays as the
// file holds it, the job fails and the answer to send comes back.
std::optional<HttpResponse> archive_trained_report(AppStateCli& state, Report report, JobHandle& job) {
  // The report is moved away here, so callers copy its id beforehand. The lambda reduces a failed
  // save to its message, which then serves both the job's error and the answer.
  auto added = add_report(state.reports, reports_file_path(state.store), std::move(report),
                          [](const ReportsNotSaved& failure) { return failure.message; });
  // An empty optional means success, and the caller goes on to record the result. A filled one
  // means the job has already been failed, so the caller must return that answer and store nothing
  // more.
  if (added) return std::nullopt;
  job.fail_without_result(fmt::format("trained model could not be saved: {}", added.error()));
  return error_envelope(500, fmt::format("Training completed, but the model could not be saved: {}", added.error()));
}

// A training that did not produce a model fails its job; one the server's stop cut short is answered as the
// requests refused during the stop are (503), any other as the request's own failure (400).
HttpResponse training_failed(JobHandle& job, const std::string& error) {
  job.fail(error);
  // Both conditions are needed for 503: a job cancelled while the server keeps running, or one
  // that fails by itself during a stop, gets 400.
  return error_envelope(job.cancelled() && job.server_stopping() ? 503 : 400, error);
}

// The model is archived by now; a job record the disk refused is said in the answer, never passed over.
HttpResponse job_recorded(HttpResponse answer, const std::expected<void, std::string>& recorded) {
  // The failed record does not turn the answer into an error, because the report with its model is
  // already stored and its id is in the answer.
  if (recorded) return answer;
  return with_warning(std::move(answer),
                      fmt::format("the model is saved, but its job is not listed: {}", recorded.error()));
}

// Process-wide ceiling on estimated training work, written by set_rl_max_work and read by
// rl_work_refusal. Relaxed ordering is enough because the number guards no other data. The start
// value equals what rl_max_work_from_env returns when the variable is unset.
std::atomic<double> g_rl_max_work{1e13};

// Forces the compact form, since a basket evaluation carries no equity curve to send.
json basket_summary(const PolicyEval& e) { return eval_summary(e, true); }

// What train_basket prepares and run_multi_training consumes. train, test and names must keep one
// symbol order: position decides a symbol's digit in the joint action, and names are matched to
// the alignment's counts by index.
struct MultiPlan {
  DqnConfig config;
  RlBasket train;
  // Empty when no held-out part could be cut; the figures then come from the in-sample evaluation.
  std::optional<RlBasket> test;
  std::vector<std::string> names;
  json symbol_paths;
  json common_span;  // null when every file had the same timestamps
};

// Aligns the basket's series in place on the timestamps every symbol has; the refusal names the file's symbol.
std::expected<BasketSpan, std::string> align_basket(RlBasket& basket) {
  // Holds pointers into the basket, so the alignment edits the bars where they are. The basket
  // must not gain or lose entries while these pointers are in use.
  std::vector<std::vector<Bar>*> series;
  for (auto& [name, bars] : basket) series.push_back(&bars);
  // On failure the error carries a series index. It can be used directly on the basket because the
  // pointers were pushed in basket order.
  auto span = align_on_shared_timestamps(series);
  if (!span)
    return std::unexpected(fmt::format("{}: bar {} is not newer than the bar before it",
                                       basket[span.error().series].first, span.error().bar));
  return *span;
}

// Describes the shared stretch for both the report and the answer. names must follow the order in
// which the series were aligned, as dropped(i) is looked up by position, and must be distinct, as
// the counts are keyed by name.
json common_span_json(const std::vector<std::string>& names, const BasketSpan& span) {
  json dropped = json::object();
  for (std::size_t i = 0; i < names.size(); ++i) dropped[names[i]] = span.dropped(i);
  return json{{"bars", span.shared},
              {"first_timestamp", span.first},
              {"last_timestamp", span.last},
              {"bars_dropped", std::move(dropped)}};
}

// Trains, archives, records the job, announces and answers, in that order, so no result or event
// can mention a report id that was not saved. It takes the plan by value because the bar series
// are moved into the trainer; config, names and paths stay readable afterwards.
HttpResponse run_multi_training(const std::shared_ptr<AppStateCli>& state, MultiPlan plan, JobHandle& job) {
  const DqnConfig& cfg = plan.config;
  test_gate("rl_train", job.cancel_flag().get());
  auto outcome = train_dqn_multi(std::move(plan.train), std::move(plan.test), cfg, job.cancel_flag().get(),
                                 [state](std::string e) { state->events_tx.send(std::move(e)); }, cfg.episodes);
  if (!outcome) return training_failed(job, outcome.error());
  MultiTrainOutcome& out = *outcome;
  // The held-out evaluation supplies the report's figures whenever there is one, so that in-sample
  // results do not stand in for unseen data.
  const PolicyEval& eval = out.out_of_sample ? *out.out_of_sample : out.in_sample;

  std::string joined;
  for (const std::string& n : plan.names) joined += (joined.empty() ? "" : ", ") + n;
  RunReport run;
  run.kind = "rl";
  run.name = fmt::format("RL Portfolio \u00b7 {} assets \u00b7 {} ep", out.n_symbols, out.episodes);
  run.strategy_config = json{{"type", "rl_multi"},
                             {"symbols", plan.names},
                             {"symbol_paths", plan.symbol_paths},
                             {"episodes", out.episodes},
                             {"window_size", out.model.window_size},
                             {"reward_type", out.model.reward_type}};
  // Present just when the alignment dropped bars, so a reader can tell that the model saw less
  // than the full files.
  if (!plan.common_span.is_null()) run.strategy_config["common_span"] = plan.common_span;
  // A basket pass keeps no equity curve, so no drawdown. No one dataset, no provenance: "historical".
  run.figures = RunFigures{eval.total_return * 100.0, eval.sharpe, 0.0, eval.trades, eval.win_rate};
  Report report = report_from_run(make_report_id(), std::move(run));
  report.dataset_name = joined;
  report.rl_model = out.model;
  // Copied before the report is moved into the archive; the answer and the event still need it.
  const std::string report_id = report.id;
  if (auto failed = archive_trained_report(*state, std::move(report), job)) return std::move(*failed);

  // The verdict here rests on the episode count alone: 49 gives needs_more_training and 50 gives
  // candidate_requires_validation, whatever the evaluation returned.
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
  if (!plan.common_span.is_null()) data["common_span"] = plan.common_span;
  // A failure to record is kept for the answer's warning and does not hold back the event.
  auto recorded = job.store_result("completed", data);
  // A copy, so that the type key reaches listeners without appearing in the answer.
  json event = data;
  event["type"] = "RL_TRAINED";
  state->events_tx.send(to_json(event));
  return job_recorded(success_envelope(data), recorded);
}

}  // namespace

// Works out configuration and split without copying a bar or starting anything, so the cost of a
// run can be estimated from the plan before it is admitted. Fields absent from the request keep
// the DqnConfig defaults. snap must not be null.
TrainPlan plan_training(const RlTrainRequest& r, const std::shared_ptr<const LoadedDataset>& snap) {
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
  // Capital and costs come from the dataset's engine settings, not from the request. Without such
  // settings the defaults hold: 100,000 of capital and no costs.
  if (snap->engine_config) {
    c.initial_capital = snap->engine_config->initial_capital;
    c.commission = snap->engine_config->commission;
    c.slippage = snap->engine_config->slippage;
  }
  plan.compact = r.compact.value_or(true);
  // With the default 0.8 and window 20, 1000 bars split into 800 and 200, both above 21, so 200
  // are held out. With 100 bars the parts are 80 and 20; 20 is not above 21, so nothing is held
  // out and all 100 are trained on.
  const double split = r.train_split ? clamp(*r.train_split, 0.3, 1.0) : 0.8;
  const std::size_t n = snap->bars.size();
  const double kf = split * static_cast<double>(n);
  // The cast drops the fraction, so a partial bar falls to the held-out side: 0.8 of 101 bars is
  // 80.8, giving 80 and 21.
  const std::size_t k = static_cast<std::size_t>(kf);
  const std::size_t w = static_cast<std::size_t>(c.window_size);
  // Each part must hold more than a window and one bar. A split of 0.999 or more counts as a
  // request to train on everything.
  plan.held_out = !(split >= 0.999 || k <= w + 1 || n - k <= w + 1);
  plan.train = plan.held_out ? k : n;
  return plan;
}

// Everything after admission: train, archive, record the job, announce, answer.
HttpResponse run_training(const std::shared_ptr<AppStateCli>& state, std::shared_ptr<const LoadedDataset> snap,
                          const TrainPlan& plan, JobHandle& job) {
  const DqnConfig& cfg = plan.config;
  const auto& all = snap->bars;
  // Copied, not moved, because the dataset is shared and const. Both ranges meet at plan.train, so
  // no bar is in both parts and the held-out bars are the later ones.
  std::vector<Bar> train(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(plan.train));
  std::optional<std::vector<Bar>> test;
  if (plan.held_out) test.emplace(all.begin() + static_cast<std::ptrdiff_t>(plan.train), all.end());
  test_gate("rl_train", job.cancel_flag().get());
  auto outcome = train_dqn(std::move(train), std::move(test), cfg, job.cancel_flag().get(),
                           [state](std::string e) { state->events_tx.send(std::move(e)); }, cfg.episodes);
  if (!outcome) return training_failed(job, outcome.error());
  TrainOutcome& out = *outcome;
  // Held-out figures go into the report when they exist, in-sample ones otherwise.
  const PolicyEval& eval = out.out_of_sample ? *out.out_of_sample : out.in_sample;

  // The dataset the model was trained on is the one admitted, whatever was loaded since.
  std::optional<ReportCosts> costs;
  // Left empty when the dataset has no engine settings, even though training then ran with the
  // default capital and zero costs.
  if (snap->engine_config)
    costs = ReportCosts{snap->engine_config->initial_capital, snap->engine_config->commission,
                        snap->engine_config->slippage};
  std::string suffix;
  // Costs enter the name if either is above zero: commission 0.0005 with no slippage adds
  // "c=0.000500 s=0.000000".
  if (costs && (costs->commission > 0.0 || costs->slippage > 0.0))
    suffix = fmt::format(" \u00b7 c={:.6f} s={:.6f}", costs->commission, costs->slippage);
  RunReport run;
  run.kind = "rl";
  run.name = fmt::format("RL DQN \u00b7 {} ep \u00b7 {}{}", out.episodes, out.model.reward_type, suffix);
  run.dataset_path = snap->path;
  run.provenance = snap->provenance;
  run.strategy_config = policy_description(out.model, out.episodes);
  // The evaluation measures a fall as a negative fraction; reports hold its depth in percent points.
  run.figures = RunFigures{eval.total_return * 100.0, eval.sharpe, rl_max_drawdown(eval.equity_curve) * 100.0,
                           eval.trades, eval.win_rate};
  Report report = report_from_run(make_report_id(), std::move(run));
  // A single-symbol training is stamped as of the current pipeline, whatever its provenance holds.
  report.validity = "valid_current_pipeline";
  report.rl_model = out.model;
  report.costs = costs;
  // Taken now because the next step moves the report away.
  const std::string report_id = report.id;

  if (auto failed = archive_trained_report(*state, std::move(report), job)) return std::move(*failed);

  // Guards each read of the held-out evaluation below. The zeros passed to the verdict in its
  // absence have no effect, as rl_train_verdict returns before looking at them.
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
  auto recorded = job.store_result("completed", data);
  json event = data;
  event["type"] = "RL_TRAINED";
  // Listeners get the event without the long curves, while the answer and the job record keep
  // whatever the compact setting left in. Assigning null also creates the key when the summary was
  // compact.
  event["in_sample"]["equity_curve"] = nullptr;
  // The check matters because indexing a JSON null by key would turn it into an object, and a
  // missing held-out evaluation would then look like a present one.
  if (event["out_of_sample"].is_object()) event["out_of_sample"]["equity_curve"] = nullptr;
  state->events_tx.send(to_json(event));
  return job_recorded(success_envelope(data), recorded);
}

// The order of the tests sets the priority: a held-out loss is reported before a short run. Ten
// episodes with return -0.02 give undertrained_or_overfit; ten with 0.05 and sharpe 0.8 give
// needs_more_training; fifty with the same figures give candidate_requires_validation. A return of
// exactly 0 fails, while a sharpe of exactly 0 passes.
std::string_view rl_train_verdict(bool held_out, std::uint64_t episodes, double oos_return, double oos_sharpe) {
  if (!held_out) return episodes < 50 ? "needs_more_training" : "in_sample_only";
  if (oos_return <= 0.0 || oos_sharpe < 0.0) return "undertrained_or_overfit";
  if (episodes < 50) return "needs_more_training";
  return "candidate_requires_validation";
}

// Estimates a run's multiply-adds from its sizes. For 50 episodes, 1000 bars, window 20 and a
// 10-64-3 network: 979 steps, 640 + 192 = 832 per pass, and about 3.95e9 after the final factor.
// The products are taken in double, so large requests cannot wrap round to a small number.
double rl_training_work(std::uint64_t episodes, std::uint64_t shortest, std::uint64_t window_size, std::uint64_t n_in,
                        std::uint64_t n_h, std::uint64_t n_out) {
  // The comparison comes first because the subtraction is unsigned: 21 bars with window 20 give 0
  // steps, and fewer would wrap to a huge count.
  const double steps = shortest > window_size + 1 ? static_cast<double>(shortest - 1 - window_size) : 0.0;
  const double per_pass = static_cast<double>(n_in) * static_cast<double>(n_h) +
                          static_cast<double>(n_h) * static_cast<double>(n_out);
  return static_cast<double>(episodes) * steps * per_pass * 97.0;
}

// Reads the limit without applying it; set_rl_max_work does that. An unset variable gives the
// default, but one set to an empty text is an error.
std::expected<double, std::string> rl_max_work_from_env() {
  const char* v = std::getenv("MERVO_RL_MAX_WORK");
  if (!v) return 1e13;
  const std::string text(v);
  char* end = nullptr;
  const double d = std::strtod(text.c_str(), &end);
  // The end pointer must reach the end of the text, so "1e12" is accepted and "1e12x" refused.
  // strtod also understands "inf" and "nan", which the finite check turns away.
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(d) || d <= 0.0)
    return std::unexpected(
        fmt::format("MERVO_RL_MAX_WORK must be a positive number of multiply-adds, got '{}'", text));
  return d;
}

void set_rl_max_work(double limit) noexcept { g_rl_max_work.store(limit, std::memory_order_relaxed); }

// Returns the refusal text, or nothing when the work may go ahead; work exactly at the limit
// passes.
std::optional<std::string> rl_work_refusal(double work) {
  // Loaded once, so the limit in the message is the one the work was compared with, even if
  // another thread changes it meanwhile.
  const double limit = g_rl_max_work.load(std::memory_order_relaxed);
  if (!(work > limit)) return std::nullopt;
  return fmt::format("training too large: about {} multiply-adds, above the limit of {} (MERVO_RL_MAX_WORK); use "
                     "fewer episodes or symbols, or a smaller window_size or hidden",
                     plain_float(work), plain_float(limit));
}

// Counts the training bars, not the whole dataset, so a held-out part does not add to the
// estimate. The 3 outputs are flat, long and short.
double rl_single_training_work(const TrainPlan& plan) {
  const DqnConfig& c = plan.config;
  return rl_training_work(c.episodes, plan.train, c.window_size,
                          rl_observation_width(static_cast<std::size_t>(c.window_size)), c.hidden, 3);
}

// Loads, aligns, splits and sizes the basket before registering a job, so a refused request leaves
// no job behind. r.symbols must hold at least one symbol, and names must list them in the same
// order.
HttpResponse train_basket(const std::shared_ptr<AppStateCli>& state, const RlTrainMultiRequest& r,
                          std::vector<std::string> names) {
  MultiPlan plan;
  plan.names = std::move(names);
  plan.symbol_paths = json::array();
  for (const RlSymbol& s : r.symbols) {
    const std::string path = expand_home_path(s.path);
    std::optional<std::string> features;
    if (s.features_path) features = expand_home_path(*s.features_path);
    // The first file that fails to load ends the whole request, with its symbol's name in front of
    // the error.
    auto file = load_dataset_file(path, features ? std::optional<std::string_view>(*features) : std::nullopt);
    if (!file) return error_envelope(400, fmt::format("{}: {}", s.name, file.error()));
    plan.train.emplace_back(s.name, std::move(file->bars));
    plan.symbol_paths.push_back(
        json{{"name", s.name}, {"path", path}, {"features_path", features ? json(*features) : json(nullptr)}});
  }
  // Epsilon, capital and costs are not set here, so a basket trains with the defaults for them,
  // including zero commission and slippage.
  DqnConfig& c = plan.config;
  if (r.episodes) c.episodes = clamp_u(*r.episodes, 1, 2000);
  if (r.hidden) c.hidden = clamp_u(*r.hidden, 8, 512);
  if (r.lr) c.lr = clamp(*r.lr, 0.00001, 1.0);
  if (r.gamma) c.gamma = clamp(*r.gamma, 0.0, 0.999);
  if (r.window_size) c.window_size = clamp_u(*r.window_size, 2, 200);
  c.reward_type = reward_type_from_str(r.reward_type);
  if (r.seed) c.seed = *r.seed;

  // Step i of a basket is one moment for every symbol: only the timestamps all files share are traded.
  auto span = align_basket(plan.train);
  if (!span) return error_envelope(400, span.error());
  const std::size_t w = static_cast<std::size_t>(c.window_size);
  if (span->any_dropped()) {
    // With window 20, 21 shared bars are refused and 22 go on.
    if (span->shared <= w + 1)
      return error_envelope(400,
                            fmt::format("the symbols {}: training with window_size {} needs more than {} shared bars",
                                        describe_shared_span(plan.names, *span), w, w + 1));
    plan.common_span = common_span_json(plan.names, *span);
  }

  // The held-out part exists only when every symbol can give both parts more than a window and a bar.
  const double split = r.train_split ? clamp(*r.train_split, 0.3, 1.0) : 0.8;
  // One symbol with too short a part switches the held-out evaluation off for the entire basket;
  // all series are then trained on in full.
  bool held_out = split < 0.999;
  for (const auto& [name, bars] : plan.train) {
    const std::size_t m = bars.size();
    const std::size_t k = static_cast<std::size_t>(split * static_cast<double>(m));
    if (k <= w + 1 || m - k <= w + 1) held_out = false;
  }
  if (held_out) {
    plan.test.emplace();
    for (auto& [name, bars] : plan.train) {
      // Uses the same expression as the check above, so the cut falls exactly where it was tested.
      // The tail is copied out before resize discards it.
      const std::size_t k = static_cast<std::size_t>(split * static_cast<double>(bars.size()));
      plan.test->emplace_back(name, std::vector<Bar>(bars.begin() + static_cast<std::ptrdiff_t>(k), bars.end()));
      bars.resize(k);
    }
  }

  // Measured after the split, so the estimate covers the training part.
  std::size_t shortest = plan.train.front().second.size();
  for (const auto& [name, bars] : plan.train) shortest = std::min(shortest, bars.size());
  // Each symbol multiplies the joint actions by three positions: 2 symbols need 9 outputs and 4
  // need 81, which is why the refusal suggests fewer symbols.
  std::uint64_t n_out = 1;
  for (std::size_t i = 0; i < plan.train.size(); ++i) n_out *= 3;
  const double work =
      rl_training_work(c.episodes, shortest, c.window_size, rl_basket_width(plan.train.size(), w), c.hidden, n_out);
  if (auto refused = rl_work_refusal(work)) return error_envelope(400, *refused);

  // A job that cannot be registered is answered with 429, and no training starts.
  auto job = state->jobs->register_rl("rl_train_multi", r.max_seconds);
  if (!job) return error_envelope(429, job.error());
  JobHandle handle = std::move(*job);
  HttpResponse answer;
  try {
    // The plan is moved in and must not be read afterwards.
    answer = run_multi_training(state, std::move(plan), handle);
  } catch (const std::exception& e) {
    // An exception from training or archiving ends here: the job is marked failed and the caller
    // gets a 500.
    handle.fail(fmt::format("RL worker panicked: {}", exception_text(e)));
    answer = error_envelope(500, exception_text(e));
  }
  // The handle leaves the running set before the answer goes out.
  { JobHandle done = std::move(handle); }
  return answer;
}

}  // namespace zeph
