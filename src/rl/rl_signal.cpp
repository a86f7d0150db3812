// The live signal's RL source.
#include "rl/rl_signal.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "rl/environment.h"
#include "rl/evaluation.h"
#include "rl/mlp.h"
#include "server/envelope.h"
#include "server/state.h"

namespace zeph {
namespace {

using nlohmann::json;

// Turns a stored policy's choice into an instruction for a caller who may already hold a position.
// The handler collects one window plus one bar from the request or the loaded dataset, builds the
// observation with the held position in it and takes the greedy output as the desired side.
// rl_action_from_desired then compares that side with the held one. A reversal takes two calls,
// because one answer either exits or enters, never both.
constexpr std::string_view kFlipNote = "Exit first; call again when flat to enter the opposite side.";

}  // namespace

// A missing position counts as flat, and a `desired` other than 1 or 2 means flat. Desired 1 gives
// "enter_long" when flat, "hold" when already long and "exit" when short; desired 0 exits any open
// position. Directions are compared with exactly 1 and -1. The returned views point to string
// literals, so they stay valid after the call.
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

HttpResponse signal_rl_handler(const SignalRequestCli& req, const RlSignalStrategy& rl, AppStateCli& state) {
  const RlModel& m = rl.model;
  // The model arrives with the strategy and not through find_model, so its shape is checked here
  // before the window size is used.
  if (std::string why = rl_model_problem(m); !why.empty())
    return error_envelope(400, fmt::format("RL model in report '{}' is malformed: {}", rl.report_id, why));
  const std::size_t w = static_cast<std::size_t>(m.window_size);
  std::vector<Bar> bars;
  // Together with the next check this leaves two cases: `bars` alone, or neither field, which
  // falls back to the loaded dataset.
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
      // Only the close is required. A bar with nothing but a close of 101 becomes a flat candle at
      // 101 with volume 0 and timestamp 0.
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
  // The request's capital wins over the report's, and 100,000 is the last resort. Commission and
  // slippage have no request override and are 0 without stored costs.
  const double capital = req.initial_capital ? *req.initial_capital : rl.costs ? rl.costs->initial_capital : 100000.0;
  const double commission = rl.costs ? rl.costs->commission : 0.0;
  const double slippage = rl.costs ? rl.costs->slippage : 0.0;
  std::optional<RlHeldPosition> held;
  // A position sent without a quantity is taken as one unit.
  if (req.position)
    held = RlHeldPosition{req.position->entry_price, req.position->direction, req.position->quantity.value_or(1.0)};

  RLEnvironment env = RLEnvironment::new_for_engine(w, RewardType::PortfolioReturn, capital, commission, slippage);
  env.set_bars(std::move(bars));
  std::vector<double> obs(env.width());
  if (auto ok = env.observation_at_last_with_position(held, obs); !ok) return error_envelope(400, ok.error());
  // Copied from the environment, which has owned the bars since set_bars.
  const Bar newest = env.bars().back();
  std::vector<double> q = rl_q_values(m, obs), p(3);
  // The index doubles as the desired code passed on below: 0 flat, 1 long, 2 short.
  const std::size_t best = rl_greedy_index(q);
  rl_softmax(q, p);
  const char* desired = best == 1 ? "long" : best == 2 ? "short" : "flat";
  auto [action, detail] = rl_action_from_desired(best, req.position ? &*req.position : nullptr);
  // Limited to entries because the detail of a "hold" is null, and assigning a key would turn it
  // into an object.
  if (action == "enter_long" || action == "enter_short") {
    detail["entry_price"] = newest.close;
    detail["signal"] = "rl_policy";
  }
  json deployment;
  // The configuration is const here, and reading an absent key of a const JSON object is
  // undefined, so presence is tested first. A stored deployment block is passed on unchanged;
  // otherwise one is built from the model's window.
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
  // The policy yields no rule signals or risk limits, so those keys are present but empty or null.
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
  // The key appears only when there is a warning, as a list with one entry.
  if (rl.warning) answer["warnings"] = json::array({*rl.warning});
  return success_envelope(answer);
}

}  // namespace zeph
