// Steps every engine of the basket exactly as the single-instrument environment steps its one engine; what is
// the basket's own is the value the reward measures and the observation that carries no account state.
#include "rl/basket_environment.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/time_text.h"

namespace zeph {

// Replays several bar series as one trading task, with one engine per symbol and a single basket
// value behind the reward. Series go through align_on_shared_timestamps first, because each step
// reads the same index in all of them. After set_bars and reset_rs, each step_signals call trades
// at one bar and measures the result at the next. current_step_ picks the bar to trade, the end of
// the observation window and the bar at which close_open_positions settles.
bool BasketSpan::any_dropped() const noexcept {
  return std::any_of(series.begin(), series.end(), [&](const Series& s) { return s.read != shared; });
}

// Checks every series in full before moving a bar, then walks one cursor per series and compacts
// the matches in place. Timestamps 1, 2, 4 and 2, 3, 4 match at 2 in the first round and at 4 in
// the second, so each series ends as 2, 4.
std::expected<BasketSpan, UnorderedSeries> align_on_shared_timestamps(std::span<std::vector<Bar>* const> series) {
  BasketSpan out;
  out.series.reserve(series.size());
  for (std::size_t s = 0; s < series.size(); ++s) {
    const std::vector<Bar>& bars = *series[s];
    if (bars.empty()) return std::unexpected(UnorderedSeries{s, 0});
    for (std::size_t i = 1; i < bars.size(); ++i)
      if (bars[i].timestamp <= bars[i - 1].timestamp) return std::unexpected(UnorderedSeries{s, i + 1});
    out.series.push_back({bars.size(), bars.front().timestamp, bars.back().timestamp});
  }
  const std::size_t n = series.size();
  if (n == 0) return out;
  // Every cursor moves forward only; a shared bar is compacted towards the front of its own series.
  std::vector<std::size_t> at(n, 0);
  std::size_t kept = 0;
  bool exhausted = false;
  while (!exhausted) {
    std::int64_t t = (*series[0])[at[0]].timestamp;
    // The latest bar under the cursors is the earliest moment still possible for all. A series
    // without a bar there moves beyond t, which raises the next round's target, so the loop cannot
    // stall.
    for (std::size_t s = 1; s < n; ++s) t = std::max(t, (*series[s])[at[s]].timestamp);
    bool everywhere = true;
    for (std::size_t s = 0; s < n && !exhausted; ++s) {
      const std::vector<Bar>& bars = *series[s];
      std::size_t& i = at[s];
      while (i < bars.size() && bars[i].timestamp < t) ++i;
      exhausted = i == bars.size();
      everywhere = everywhere && !exhausted && bars[i].timestamp == t;
    }
    if (!everywhere) continue;
    if (kept == 0) out.first = t;
    out.last = t;
    for (std::size_t s = 0; s < n; ++s) {
      std::vector<Bar>& bars = *series[s];
      // kept never exceeds at[s], so only bars already passed are overwritten; while the two are
      // equal nothing is copied.
      if (at[s] != kept) bars[kept] = bars[at[s]];
      exhausted = ++at[s] == bars.size() || exhausted;
    }
    ++kept;
  }
  for (std::size_t s = 0; s < n; ++s) series[s]->resize(kept);
  out.shared = kept;
  return out;
}

std::string describe_shared_span(std::span<const std::string> names, const BasketSpan& span) {
  std::string text;
  // span.first and span.last are still 0 here and no real dates, so each series' own range is
  // listed instead.
  if (span.shared == 0) {
    text = "share no bar timestamp (";
    for (std::size_t i = 0; i < span.series.size(); ++i)
      text += fmt::format("{}{}: {} bars from {} to {}", i ? "; " : "", names[i], span.series[i].read,
                          format_utc_datetime(span.series[i].first), format_utc_datetime(span.series[i].last));
    return text + ")";
  }
  text = fmt::format("share only {} bar timestamps, from {} to {} (bars dropped:", span.shared,
                     format_utc_datetime(span.first), format_utc_datetime(span.last));
  for (std::size_t i = 0; i < span.series.size(); ++i)
    text += fmt::format("{} {} {}", i ? "," : "", names[i], span.dropped(i));
  return text + ")";
}

// Peels off one base-3 digit per symbol: 5 is 2 + 1 * 3, so two symbols get -1 and +1. Digits
// beyond the size of out are dropped, so 9 for two symbols reads as flat for both.
void decode_joint(std::uint64_t joint, std::span<std::int32_t> out) noexcept {
  for (std::int32_t& s : out) {
    const std::uint64_t d = joint % 3;
    s = d == 1 ? 1 : d == 2 ? -1 : 0;
    joint /= 3;
  }
}

std::vector<std::int32_t> decode_joint(std::uint64_t joint, std::size_t n) {
  std::vector<std::int32_t> out(n);
  decode_joint(joint, out);
  return out;
}

// Each engine starts with the full initial_capital, not a share of it; basket_value corrects for
// that. symbols_ must stay declared before bars_ and log_volume_, which take their sizes from it.
MultiAssetRLEnvironment::MultiAssetRLEnvironment(std::vector<std::string> symbols, std::size_t window_size,
                                                 RewardType reward_type, double initial_capital, double commission,
                                                 double slippage, double reward_scale)
    : symbols_(std::move(symbols)),
      bars_(symbols_.size()),
      log_volume_(symbols_.size()),
      window_size_(window_size),
      initial_capital_(initial_capital),
      reward_scale_(reward_scale),
      reward_type_(reward_type) {
  engines_.reserve(symbols_.size());
  for (std::size_t i = 0; i < symbols_.size(); ++i)
    engines_.emplace_back(false, std::nullopt, initial_capital, commission, slippage, 1.0);
}

MultiAssetRLEnvironment MultiAssetRLEnvironment::new_for_engine(std::vector<std::string> symbols,
                                                                std::size_t window_size, RewardType reward_type,
                                                                double initial_capital, double commission,
                                                                double slippage, double reward_scale,
                                                                double /*risk_free_rate: no reward reads it*/) {
  return MultiAssetRLEnvironment(std::move(symbols), window_size, reward_type, initial_capital, commission, slippage,
                                 reward_scale);
}

bool MultiAssetRLEnvironment::set_bars(std::string_view name, std::vector<Bar> bars) {
  auto it = std::find(symbols_.begin(), symbols_.end(), name);
  if (it == symbols_.end()) return false;
  const std::size_t i = static_cast<std::size_t>(it - symbols_.begin());
  bars_[i] = std::move(bars);
  log_volume_[i].resize(bars_[i].size());
  // Rebuilt with the bars so that both arrays share their indexes. The + 1 makes a volume of 0
  // give 0 instead of minus infinity.
  for (std::size_t k = 0; k < bars_[i].size(); ++k) log_volume_[i][k] = std::log(bars_[i][k].volume + 1.0);
  return true;
}

std::size_t MultiAssetRLEnvironment::min_len() const noexcept {
  if (bars_.empty()) return 0;
  std::size_t l = bars_[0].size();
  for (const auto& b : bars_) l = std::min(l, b.size());
  return l;
}

// Counts the starting capital once and adds each engine's gain: two engines that began at 10,000
// and stand at 10,500 and 9,800 make 10,300.
double MultiAssetRLEnvironment::basket_value() const noexcept {
  double v = initial_capital_;
  for (const BaseTradingEngine& e : engines_) v += e.current_equity - e.config.initial_capital;
  return v;
}

void MultiAssetRLEnvironment::set_recording(bool on) noexcept {
  for (BaseTradingEngine& e : engines_) e.keep_trade_list(on);
}

// Refuses before touching any engine, so a failed reset leaves the previous episode as it was.
// With a window of 10, 11 bars pass but the first step ends at once; 12 bars give one rewarded
// step.
std::expected<void, std::string> MultiAssetRLEnvironment::reset_rs(std::span<double> obs) {
  for (std::size_t i = 0; i < symbols_.size(); ++i) {
    if (bars_[i].empty()) return std::unexpected(fmt::format("missing data for symbol {}", symbols_[i]));
    if (bars_[i].size() <= window_size_) return std::unexpected(fmt::format("data for {} is too short", symbols_[i]));
  }
  for (BaseTradingEngine& e : engines_) e.reset();
  current_step_ = window_size_;
  returns_history_.clear();
  if (keeps_history()) returns_history_.reserve(min_len());
  get_observation(obs);
  return {};
}

// Writes symbol after symbol, oldest bar first, with prices relative to the close of bar t - 1: at
// a close of 50, a high of 55 becomes 0.1. Bar t, the next to be traded, is left out.
void MultiAssetRLEnvironment::observation_at_step(std::size_t t, std::span<double> obs) const {
  const std::size_t w = window_size_;
  std::size_t k = 0;
  for (std::size_t s = 0; s < bars_.size(); ++s) {
    const std::vector<Bar>& bars = bars_[s];
    const double* lv = log_volume_[s].data();
    double c = bars[t - 1].close;
    if (c == 0.0) c = 1.0;
    for (std::size_t i = t - w; i < t; ++i) {
      const Bar& b = bars[i];
      obs[k++] = b.open / c - 1.0;
      obs[k++] = b.high / c - 1.0;
      obs[k++] = b.low / c - 1.0;
      obs[k++] = b.close / c - 1.0;
      obs[k++] = lv[i];
    }
  }
  obs[k++] = initial_capital_ / 100000.0;
  obs[k] = 0.0;
}

double MultiAssetRLEnvironment::reward_of(double r) const {
  switch (reward_type_) {
    case RewardType::LogReturn:
      return std::log(1.0 + r);
    // Uses the sample deviation, hence the minimum of two returns: 0.01 and 0.03 give 0.02 /
    // 0.0141, about 1.41.
    case RewardType::SharpeRatio: {
      const std::size_t m = returns_history_.size();
      if (m < 2) return 0.0;
      double sum = 0.0;
      for (double x : returns_history_) sum += x;
      const double mu = sum / static_cast<double>(m);
      double sq = 0.0;
      for (double x : returns_history_) sq += (x - mu) * (x - mu);
      const double s = std::sqrt(sq / static_cast<double>(m - 1));
      // Returns that are equal up to rounding would divide by almost nothing; <= also catches a
      // mean and deviation that are both 0.
      if (!std::isfinite(s) || !std::isfinite(mu) || s <= std::fabs(mu) * 1e-9) return 0.0;
      return mu / s;
    }
    default:
      return 100.0 * r;
  }
}

MultiAssetRLEnvironment::Step MultiAssetRLEnvironment::step_signals(std::span<const std::int32_t> signals,
                                                                    std::span<double> obs) {
  const std::size_t l = min_len();
  const std::size_t t = current_step_;
  // l == 0 is tested first because l - 1 would wrap around. The step needs bar t + 1 for its
  // result, so at the last bar nothing trades and obs is zeroed.
  if (l == 0 || t >= l - 1) {
    std::fill(obs.begin(), obs.begin() + static_cast<std::ptrdiff_t>(width()), 0.0);
    return {0.0, true};
  }
  const std::size_t n = engines_.size();
  for (std::size_t i = 0; i < n; ++i) {
    BaseTradingEngine& e = engines_[i];
    const Bar& b = bars_[i][t];
    // Positions opened here carry no levels and the engines no exit rules, so this never closes; it keeps the
    // engine's bar order.
    e.apply_exits(b);
    e.mark_to_market(b.close);
  }
  // Taken after every engine is marked at bar t and before any of them trades, so the effect of
  // the trades themselves falls into this step's return.
  const double v0 = basket_value();
  for (std::size_t i = 0; i < n; ++i) {
    BaseTradingEngine& e = engines_[i];
    const Bar& b = bars_[i][t];
    BarSignal target;
    target.direction = signals[i];
    e.process_signal_transition(target, b);
  }
  current_step_ = t + 1;
  for (std::size_t i = 0; i < n; ++i) engines_[i].mark_to_market(bars_[i][t + 1].close);
  const double v1 = basket_value();
  // A basket worth nothing or less before the step has no return, as one instrument's equity has none: a tiny floor
  // in its place made rewards of 1e20 and more, which swamped what the network learned.
  const double r = v0 > 0.0 ? (v1 - v0) / v0 : 0.0;
  if (keeps_history()) returns_history_.push_back(r);
  const double reward = reward_of(r) * reward_scale_;
  get_observation(obs);
  return {reward, t + 1 >= l - 1};
}

std::expected<void, std::string> MultiAssetRLEnvironment::observation_at_last(std::span<double> obs) {
  const std::size_t l = min_len();
  if (l <= window_size_) return std::unexpected("a symbol series is too short for the window");
  for (BaseTradingEngine& e : engines_) e.reset();
  current_step_ = l;
  get_observation(obs);
  return {};
}

void MultiAssetRLEnvironment::close_open_positions() {
  const std::size_t l = min_len();
  // The clamp is needed because observation_at_last leaves current_step_ at l, one past the last
  // common bar.
  const std::size_t t = l == 0 ? 0 : std::min(current_step_, l - 1);
  for (std::size_t i = 0; i < engines_.size(); ++i) {
    BaseTradingEngine& e = engines_[i];
    if (!e.position.is_open()) continue;
    const Bar& b = bars_[i][t];
    e.close_and_book(b.timestamp, ExitReason::Signal, b.close);
  }
}

}  // namespace zeph
