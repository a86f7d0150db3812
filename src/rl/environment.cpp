// Steps the engine exactly as every backtest does; the environment only adds the observation and the reward.
#include "rl/environment.h"

#include <algorithm>
#include <cmath>

namespace zeph {
namespace {

// Replays one bar series through one trading engine and turns each step into an observation and a
// reward. After set_bars, reset puts current_step_ at the first bar behind the window;
// step_discrete then trades at one bar and is rewarded by the change in equity up to the next. The
// observation joins the price window with the engine's account state, so it depends on earlier
// actions too.
constexpr char kTooFewBars[] = "Data length must be greater than window size";

// The larger of two values, a NaN operand ignored.
double max_ignoring_nan(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a < b ? b : a;
}

}  // namespace

namespace {

// Lowers ASCII letters only and knows no separators, so "Sharpe" matches but "sharpe_ratio" does
// not. The empty result lets one caller fall back to a default and the other refuse.
std::optional<RewardType> reward_named(std::string_view name) {
  std::string s(name);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (s == "portfolio" || s == "portfolioreturn") return RewardType::PortfolioReturn;
  if (s == "log" || s == "logreturn") return RewardType::LogReturn;
  if (s == "sharpe" || s == "sharperatio") return RewardType::SharpeRatio;
  if (s == "calmar" || s == "calmarratio") return RewardType::CalmarRatio;
  if (s == "risk" || s == "riskadjusted" || s == "riskadjustedreturn") return RewardType::RiskAdjustedReturn;
  return std::nullopt;
}

}  // namespace

// A missing name and an unknown one both end as PortfolioReturn; telling them apart is left to
// unknown_reward_type.
RewardType reward_type_from_str(std::optional<std::string_view> name) {
  return name ? reward_named(*name).value_or(RewardType::PortfolioReturn) : RewardType::PortfolioReturn;
}

std::optional<JsonKeyRefusal> unknown_reward_type(const JsonValue& body) {
  const JsonValue* v = body.kind == JsonValue::Kind::Object ? body.find("reward_type") : nullptr;
  // Only a string that names no reward is refused here; an absent key or a value of another kind
  // passes without a refusal.
  if (!v || v->kind != JsonValue::Kind::String || reward_named(v->s)) return std::nullopt;
  return JsonKeyRefusal{R"(`reward_type` must be one of "portfolio", "log", "sharpe", "calmar", "risk")", v->end};
}

std::string_view reward_type_name(RewardType r) noexcept {
  switch (r) {
    case RewardType::PortfolioReturn: return "PortfolioReturn";
    case RewardType::LogReturn: return "LogReturn";
    case RewardType::SharpeRatio: return "SharpeRatio";
    case RewardType::CalmarRatio: return "CalmarRatio";
    case RewardType::RiskAdjustedReturn: return "RiskAdjustedReturn";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "RiskAdjustedReturn";
}

RLEnvironment::RLEnvironment(std::size_t window_size, RewardType reward_type, double initial_capital,
                             double commission, double slippage, double reward_scale, double risk_free_rate)
    : engine_(false, std::nullopt, initial_capital, commission, slippage, 1.0),
      window_size_(window_size),
      reward_scale_(reward_scale),
      risk_free_rate_(risk_free_rate),
      reward_type_(reward_type) {}

RLEnvironment RLEnvironment::new_for_engine(std::size_t window_size, RewardType reward_type, double initial_capital,
                                            double commission, double slippage, double reward_scale,
                                            double risk_free_rate) {
  return RLEnvironment(window_size, reward_type, initial_capital, commission, slippage, reward_scale, risk_free_rate);
}

// Leaves the engine and current_step_ as they were, so reset has to follow before the next step.
void RLEnvironment::set_bars(std::vector<Bar> bars) {
  bars_ = std::move(bars);
  log_volume_.resize(bars_.size());
  for (std::size_t i = 0; i < bars_.size(); ++i) log_volume_[i] = std::log(bars_[i].volume + 1.0);
  // Two marks per step: the curve reaches its full length once and is reused by every later episode.
  if (recording_ && bars_.size() > window_size_) {
    engine_.reserve_marks(2 * (bars_.size() - window_size_));
  }
}

std::expected<void, std::string> RLEnvironment::reset(std::span<double> obs) {
  if (bars_.size() <= window_size_) return std::unexpected(kTooFewBars);
  engine_.reset();
  current_step_ = window_size_;
  // The history is not emptied here, so room for the new episode is added to what it already
  // holds.
  if (keeps_history()) returns_history_.reserve(returns_history_.size() + (bars_.size() - window_size_));
  get_observation(obs);
  return {};
}

void RLEnvironment::get_observation(std::span<double> obs) const {
  const std::size_t t = current_step_;
  const std::size_t w = window_size_;
  double c = 1.0;
  // Only the reference close is guarded against the bounds; the loop below needs window_size_ <= t
  // <= bars_.size().
  if (!bars_.empty() && t >= 1 && t - 1 < bars_.size()) {
    c = bars_[t - 1].close;
    if (c == 0.0) c = 1.0;
  }
  std::size_t k = 0;
  for (std::size_t i = t - w; i < t; ++i) {
    const Bar& b = bars_[i];
    obs[k++] = b.open / c - 1.0;
    obs[k++] = b.high / c - 1.0;
    obs[k++] = b.low / c - 1.0;
    obs[k++] = b.close / c - 1.0;
    obs[k++] = log_volume_[i];
  }
  const BaseTradingEngine& e = engine_;
  obs[k++] = e.current_equity / std::max(e.config.initial_capital, kRlEpsilon);
  const double d = e.position.is_long() ? 1.0 : e.position.is_short() ? -1.0 : 0.0;
  // Signed exposure as a share of equity: 10 units at 50 with a contract size of 1 and an equity
  // of 1,000 give 0.5 when long and -0.5 when short.
  obs[k++] = e.config.contract_size * c * e.position.quantity / std::max(e.current_equity, kRlEpsilon) * d;
  obs[k] = e.position.is_open() ? 1.0 : 0.0;
}

double RLEnvironment::reward_of(double r) const {
  const std::size_t m = returns_history_.size();
  // Divides by m - 1, so both uses first return for fewer than two stored returns.
  auto stdev = [&](double& mean) {
    double sum = 0.0;
    for (double x : returns_history_) sum += x;
    mean = sum / static_cast<double>(m);
    double sq = 0.0;
    for (double x : returns_history_) sq += (x - mean) * (x - mean);
    return std::sqrt(sq / static_cast<double>(m - 1));
  };
  switch (reward_type_) {
    case RewardType::PortfolioReturn:
    case RewardType::CalmarRatio: return 100.0 * r;
    case RewardType::LogReturn: return std::log(1.0 + r);
    case RewardType::SharpeRatio: {
      if (m < 2) return 0.0;
      double mu = 0.0;
      const double s = stdev(mu);
      if (!std::isfinite(s) || !std::isfinite(mu)) return 0.0;
      if (s <= std::fabs(mu) * 1e-9) return 0.0;
      // Takes 1/252 of the risk-free rate off the mean return: a rate of 0.0252 lowers it by
      // 0.0001.
      return (mu - risk_free_rate_ / 252.0) / s;
    }
    case RewardType::RiskAdjustedReturn: break;
  }
  if (m < 2) return 100.0 * r;
  double mu = 0.0;
  const double s = stdev(mu);
  // The return in percent less ten times the deviation: a return of 0.01 with a deviation of 0.02
  // gives 1 - 0.2 = 0.8. A NaN deviation is replaced by kRlEpsilon.
  return 100.0 * r - 10.0 * max_ignoring_nan(s, kRlEpsilon);
}

RLEnvironment::Step RLEnvironment::step_discrete(std::uint32_t action, std::span<double> obs) {
  const std::size_t n = bars_.size();
  const std::size_t t = current_step_;
  if (n == 0 || t >= n - 1) {
    std::fill(obs.begin(), obs.begin() + static_cast<std::ptrdiff_t>(width()), 0.0);
    return {0.0, true};
  }
  const Bar& b = bars_[t];
  // Actions other than 1 and 2 all mean flat.
  const std::int32_t want = action == 1 ? 1 : action == 2 ? -1 : 0;
  BaseTradingEngine& e = engine_;
  // Positions opened here carry no levels and the engine has no exit rules, so this never closes; it keeps the
  // engine's bar order.
  e.apply_exits(b);
  mark(b);
  // Read after the mark at bar t and before the transition, so what the trade does to equity
  // counts in this step's return.
  const double e0 = e.current_equity;
  // The target position as a signal at this bar's close: held, or closed and opened the other way.
  BarSignal target;
  target.direction = want;
  e.process_signal_transition(target, b);
  current_step_ = t + 1;
  const Bar& next = bars_[t + 1];
  mark(next);
  const double e1 = e.current_equity;
  const double r = e0 > 0.0 ? (e1 - e0) / e0 : 0.0;
  // Stored before reward_of runs, so its statistics include the current return.
  if (keeps_history()) returns_history_.push_back(r);
  const double reward = reward_of(r) * reward_scale_;
  get_observation(obs);
  return {reward, t + 1 >= n - 1};
}

// Called twice per step, which is where the factor 2 in set_bars comes from.
void RLEnvironment::mark(const Bar& b) {
  if (recording_)
    engine_.update_portfolio_value(b.timestamp, b.close);
  else
    engine_.mark_to_market(b.close);
}

std::expected<void, std::string> RLEnvironment::observation_at_last_with_position(
    const std::optional<RlHeldPosition>& position, std::span<double> obs) {
  const std::size_t n = bars_.size();
  if (n <= window_size_) return std::unexpected(kTooFewBars);
  engine_.reset();
  current_step_ = n;
  if (position) {
    const Bar& last = bars_[n - 1];
    // A negative quantity becomes 0, and without a positive quantity the direction stays 0,
    // whatever the caller passed.
    const double q = std::max(position->quantity, 0.0);
    std::int32_t d = 0;
    if (position->direction >= 1 && q > 0.0) d = 1;
    if (position->direction < 0 && q > 0.0) d = -1;
    engine_.assume_position(d, position->entry_price, q, last.timestamp);
    // Has to come before get_observation, whose equity ratio and exposure read the equity at the
    // last close.
    engine_.update_portfolio_value(last.timestamp, last.close);
  }
  get_observation(obs);
  return {};
}

}  // namespace zeph
