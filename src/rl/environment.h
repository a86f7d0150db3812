// The single-instrument learning task: bars replayed through the trading engine with three target positions
// (flat, long, short), the observation the policy sees and the reward of one step.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_reader.h"
#include "engine/bar.h"
#include "engine/engine.h"

namespace zeph {

enum class RewardType : std::uint8_t {
  PortfolioReturn = 0,
  LogReturn = 1,
  SharpeRatio = 2,
  CalmarRatio = 3,
  RiskAdjustedReturn = 4,
};

// An absent name is "portfolio"; the text is ASCII lower-cased, never trimmed; unknown names mean PortfolioReturn
// (a saved model's "PortfolioReturn" reads so).
RewardType reward_type_from_str(std::optional<std::string_view> name);
// For a training request's reader: a `reward_type` that names no reward is refused with the names, never trained
// as the portfolio reward.
std::optional<JsonKeyRefusal> unknown_reward_type(const JsonValue& body);
std::string_view reward_type_name(RewardType r) noexcept;

inline constexpr double kRlEpsilon = 2.220446049250313e-16;

// An observation's width for a window of `window_size` bars.
inline constexpr std::size_t rl_observation_width(std::size_t window_size) { return window_size * 5 + 3; }

// The caller's held position for a prediction observation; only the sign of `direction` counts.
struct RlHeldPosition {
  double entry_price = 0.0;
  std::int32_t direction = 0;
  double quantity = 0.0;
};

// Owned by one thread. Observations are written into caller buffers of rl_observation_width(window_size) values,
// so an episode allocates nothing per step.
class RLEnvironment {
 public:
  static RLEnvironment new_for_engine(std::size_t window_size, RewardType reward_type, double initial_capital,
                                      double commission, double slippage, double reward_scale = 1.0,
                                      double risk_free_rate = 0.0);

  // Takes the bars over and reserves what the episodes will need.
  void set_bars(std::vector<Bar> bars);
  const std::vector<Bar>& bars() const noexcept { return bars_; }
  // Hands the bars back to the owner once the environment is done with them.
  std::vector<Bar> take_bars() noexcept { return std::move(bars_); }

  std::size_t window_size() const noexcept { return window_size_; }
  std::size_t width() const noexcept { return rl_observation_width(window_size_); }
  std::size_t current_step() const noexcept { return current_step_; }
  const BaseTradingEngine& engine() const noexcept { return engine_; }
  // Every step return since construction; only the rewards that read it (Sharpe, risk-adjusted) keep it.
  const std::vector<double>& returns_history() const noexcept { return returns_history_; }

  // Off: the engine keeps no trade list and no equity curve, only the money (a training's episodes read nothing
  // else). On by default, for passes that report a backtest result.
  void set_recording(bool on) noexcept {
    recording_ = on;
    engine_.keep_trade_list(on);
  }

  // Episode start: the engine reset, the step at window_size, the first observation written into `obs`.
  std::expected<void, std::string> reset(std::span<double> obs);

  struct Step {
    double reward = 0.0;
    bool done = false;
  };
  // Applies the target position `action` (1 long, 2 short, anything else flat) at the current bar, advances one
  // bar and writes the new observation into `obs`.
  Step step_discrete(std::uint32_t action, std::span<double> obs);

  void get_observation(std::span<double> obs) const;

  // The observation after the last bar, with the caller's position (if any) opened there and marked.
  std::expected<void, std::string> observation_at_last_with_position(const std::optional<RlHeldPosition>& position,
                                                                     std::span<double> obs);

 private:
  RLEnvironment(std::size_t window_size, RewardType reward_type, double initial_capital, double commission,
                double slippage, double reward_scale, double risk_free_rate);
  double reward_of(double r) const;
  void mark(const Bar& b);
  bool keeps_history() const noexcept {
    return reward_type_ == RewardType::SharpeRatio || reward_type_ == RewardType::RiskAdjustedReturn;
  }

  BaseTradingEngine engine_;
  std::vector<Bar> bars_;
  std::vector<double> log_volume_;  // ln(volume + 1) per bar, computed once
  std::vector<double> returns_history_;
  std::size_t current_step_ = 0;
  std::size_t window_size_ = 0;
  double reward_scale_ = 1.0;
  double risk_free_rate_ = 0.0;
  RewardType reward_type_ = RewardType::PortfolioReturn;
  bool recording_ = true;
};

}  // namespace zeph
