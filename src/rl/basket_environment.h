// The basket learning task: up to four bar series replayed side by side, one trading engine per symbol, one target
// direction per symbol at each step, and the basket's value as what the reward measures.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/bar.h"
#include "engine/engine.h"
#include "rl/environment.h"

namespace zeph {

inline constexpr std::size_t kRlMaxBasket = 4;

// An observation's width for a basket of `n` symbols and a window of `window_size` bars.
inline constexpr std::size_t rl_basket_width(std::size_t n, std::size_t window_size) { return n * window_size * 5 + 2; }

// One signal per symbol for a joint action: its base-3 digits, least significant first, 0 flat, 1 long, 2 short,
// as 0, +1, -1. Writes `out.size()` signals.
void decode_joint(std::uint64_t joint, std::span<std::int32_t> out) noexcept;
std::vector<std::int32_t> decode_joint(std::uint64_t joint, std::size_t n);

// What aligning a basket on its shared timestamps kept: the common span and what each symbol lost, in basket order.
struct BasketSpan {
  std::size_t shared = 0;  // timestamps every series has, each now at the same index in every series
  std::int64_t first = 0;  // first and last shared timestamp (0 when none is shared)
  std::int64_t last = 0;
  struct Series {
    std::size_t read = 0;  // bars before alignment
    std::int64_t first = 0, last = 0;
  };
  std::vector<Series> series;
  std::size_t dropped(std::size_t i) const noexcept { return series[i].read - shared; }
  bool any_dropped() const noexcept;
};

// Keeps in every series only the bars whose timestamp all of them have, in one merge pass over the sorted
// timestamps, so that index i of every series is the same moment. Series whose timestamps all agree come back
// untouched. Refused (nothing changed) when a series is empty or its timestamps do not strictly increase: the
// failure is that series' index and the 1-based position of the first bar out of order (0 for an empty series).
struct UnorderedSeries {
  std::size_t series = 0;
  std::size_t bar = 0;
};
std::expected<BasketSpan, UnorderedSeries> align_on_shared_timestamps(std::span<std::vector<Bar>* const> series);

// "share only 15 bar timestamps, from … to … (bars dropped: A 500, B 1985)" or, with none shared, each
// symbol's own span; `names` are in the series' order.
std::string describe_shared_span(std::span<const std::string> names, const BasketSpan& span);

// Owned by one thread. Bar i of every symbol belongs to step i: callers align the series on their shared
// timestamps first (align_on_shared_timestamps). Symbol names must be distinct (the callers refuse repeats); each
// symbol is an index into parallel arrays, so a step looks nothing up by name. An observation depends on the step
// alone, so it can be rebuilt from the step index.
class MultiAssetRLEnvironment {
 public:
  static MultiAssetRLEnvironment new_for_engine(std::vector<std::string> symbols, std::size_t window_size,
                                                RewardType reward_type, double initial_capital, double commission,
                                                double slippage, double reward_scale = 1.0,
                                                double risk_free_rate = 0.0);

  // Takes the series of the symbol `name` over; false when the basket has no such symbol.
  bool set_bars(std::string_view name, std::vector<Bar> bars);

  const std::vector<std::string>& symbols() const noexcept { return symbols_; }
  std::size_t size() const noexcept { return symbols_.size(); }
  std::size_t window_size() const noexcept { return window_size_; }
  std::size_t width() const noexcept { return rl_basket_width(symbols_.size(), window_size_); }
  std::size_t current_step() const noexcept { return current_step_; }
  // The common length: the shortest series (0 for a symbol without one, or an empty basket).
  std::size_t min_len() const noexcept;
  const BaseTradingEngine& engine(std::size_t i) const noexcept { return engines_[i]; }
  const std::vector<Bar>& bars(std::size_t i) const noexcept { return bars_[i]; }
  // initial capital plus every engine's realised and unrealised profit and loss
  double basket_value() const noexcept;

  // Off: the engines keep no trade list (a training's episodes read only the money). On by default.
  void set_recording(bool on) noexcept;

  // Episode start: engines reset, the step at window_size, the return history emptied, the first observation
  // written into `obs` (width() values).
  std::expected<void, std::string> reset_rs(std::span<double> obs);

  struct Step {
    double reward = 0.0;
    bool done = false;
  };
  // One signal per symbol (+1 long, -1 short, 0 flat; any other value closes and opens nothing).
  Step step_signals(std::span<const std::int32_t> signals, std::span<double> obs);

  void get_observation(std::span<double> obs) const { observation_at_step(current_step_, obs); }
  // The observation as it reads at step `t` (window_size <= t <= min_len()).
  void observation_at_step(std::size_t t, std::span<double> obs) const;

  // The observation after the last common bar with every engine flat.
  std::expected<void, std::string> observation_at_last(std::span<double> obs);

  // Closes every held position at the current common bar and books it.
  void close_open_positions();

 private:
  MultiAssetRLEnvironment(std::vector<std::string> symbols, std::size_t window_size, RewardType reward_type,
                          double initial_capital, double commission, double slippage, double reward_scale);
  double reward_of(double r) const;
  bool keeps_history() const noexcept { return reward_type_ == RewardType::SharpeRatio; }

  std::vector<std::string> symbols_;
  std::vector<BaseTradingEngine> engines_;
  std::vector<std::vector<Bar>> bars_;
  std::vector<std::vector<double>> log_volume_;  // ln(volume + 1) per bar, computed once
  std::vector<double> returns_history_;
  std::size_t current_step_ = 0;
  std::size_t window_size_ = 0;
  double initial_capital_ = 0.0;
  double reward_scale_ = 1.0;
  RewardType reward_type_ = RewardType::PortfolioReturn;
};

}  // namespace zeph
