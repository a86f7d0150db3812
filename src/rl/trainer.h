// Deep-Q training of a single-instrument policy, its greedy evaluation, and the replay of a stored model.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/bar.h"
#include "reports/rl_model.h"
#include "rl/basket_environment.h"
#include "rl/environment.h"
#include "rl/mlp.h"

namespace zeph {

struct DqnConfig {
  std::uint64_t episodes = 50;
  std::uint64_t hidden = 64;
  double lr = 0.001;
  double gamma = 0.99;
  double epsilon_start = 1.0;
  double epsilon_end = 0.05;
  std::uint64_t batch_size = 32;
  std::uint64_t replay_capacity = 10'000;
  std::uint64_t target_update = 500;
  std::uint64_t window_size = 20;
  double initial_capital = 100'000.0;
  double commission = 0.0;
  double slippage = 0.0;
  std::uint64_t seed = 42;
  RewardType reward_type = RewardType::PortfolioReturn;
};

struct PolicyEval {
  std::vector<double> equity_curve;
  double total_return = 0.0;
  double sharpe = 0.0;
  std::uint64_t trades = 0;
  double win_rate = 0.0;
  double final_capital = 0.0;
  std::array<std::uint64_t, 3> actions{};  // flat, long, short
};

struct TrainOutcome {
  std::vector<double> reward_curve;
  PolicyEval in_sample;
  RlModel model;
  std::optional<PolicyEval> out_of_sample;
  std::uint64_t episodes = 0;
  double best_episode_reward = 0.0;
  double final_epsilon = 0.0;
  std::uint64_t train_bars = 0;
  std::uint64_t test_bars = 0;
};

struct SavedModelEval {
  std::vector<double> equity_curve;
  double total_return = 0.0;
  double sharpe = 0.0;
  std::uint64_t trades = 0;
  double win_rate = 0.0;
  double final_capital = 0.0;
  std::array<std::uint64_t, 3> actions{};
  double mean_confidence = 0.0;
  double min_confidence = 0.0;
  std::uint64_t low_confidence_steps = 0;
  std::uint64_t steps = 0;
};

inline constexpr std::string_view kRlDiverged =
    "training diverged: the trained network has non-finite weights; lower lr or check the data's price scale";

// Receives each progress event's compact JSON text; may be empty.
using RlEventSink = std::function<void(std::string)>;

// `cancel` is read (relaxed) at every episode start and every 256 global steps.
std::expected<TrainOutcome, std::string> train_dqn(std::vector<Bar> train_bars, std::optional<std::vector<Bar>> test_bars,
                                                   const DqnConfig& config, const std::atomic<bool>* cancel,
                                                   const RlEventSink& events, std::uint64_t total);

PolicyEval greedy_eval(const Mlp& network, std::vector<Bar> bars, const DqnConfig& config);

std::expected<SavedModelEval, std::string> evaluate_saved_model(const RlModel& model, std::vector<Bar> bars,
                                                                double initial_capital, double commission,
                                                                double slippage);

// A basket: (symbol name, its bars) in the order that fixes the digits of a joint action.
using RlBasket = std::vector<std::pair<std::string, std::vector<Bar>>>;

struct MultiTrainOutcome {
  std::vector<double> reward_curve;
  PolicyEval in_sample;  // no equity curve, sharpe 0; actions count one per symbol per step
  RlModel model;
  std::optional<PolicyEval> out_of_sample;
  std::uint64_t episodes = 0;
  std::uint64_t n_symbols = 0;
  std::uint64_t n_actions = 0;
  double best_episode_reward = 0.0;
  double final_epsilon = 0.0;
};

inline constexpr std::string_view kRlBasketTooShort = "a symbol's series is too short for the chosen window_size";

// The basket twin of train_dqn: joint actions over 3^n outputs, the same generator draws, buffers and checkpoints.
// Replay entries hold step indices; an observation is rebuilt from its step when sampled (same values, same bits).
std::expected<MultiTrainOutcome, std::string> train_dqn_multi(RlBasket train, std::optional<RlBasket> test,
                                                              const DqnConfig& config, const std::atomic<bool>* cancel,
                                                              const RlEventSink& events, std::uint64_t total);

std::expected<PolicyEval, std::string> greedy_eval_multi(const Mlp& network, RlBasket basket, const DqnConfig& config);

// The deepest relative fall of a curve from its running peak: 0 or negative.
double rl_max_drawdown(const std::vector<double>& curve);

}  // namespace zeph
