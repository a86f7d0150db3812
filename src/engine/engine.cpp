// The trading engine: signal transitions, fills, sizing, exits, closes, equity marks, run loops and the result.
#include "engine/engine.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "base/numeric.h"
#include "engine/performance.h"

namespace zeph {
namespace {

// max(v, 0) that also maps NaN to 0.
inline double non_negative(double v) noexcept { return max_num(v, 0.0); }

// `v` where `keep`, else -0.0, in bit operations the compiler cannot turn back into a branch (a conditional
// add of a double it does). Adding the result to a sum leaves it exactly as skipping the add would.
inline double value_or_negative_zero(bool keep, double v) noexcept {
  const std::uint64_t mask = std::uint64_t{0} - static_cast<std::uint64_t>(keep);
  constexpr std::uint64_t kNegativeZero = std::uint64_t{1} << 63;
  return std::bit_cast<double>((std::bit_cast<std::uint64_t>(v) & mask) | (kNegativeZero & ~mask));
}

// A refused entry size: NaN, with the reason passed back beside it.
inline double refused(RiskRejection& refusal, RiskRejection why) noexcept {
  refusal = why;
  return std::numeric_limits<double>::quiet_NaN();
}

inline bool is_bracket(ExitReason r) noexcept { return r == ExitReason::TakeProfit || r == ExitReason::StopLoss; }

// The trailing reference after one held bar, moved as ExitController::update moves it.
inline double trailed_best(double best, bool is_long, const Bar& bar) noexcept {
  if (best == 0.0) best = bar.close;
  if (is_long) return max_num(max_num(best, bar.high), bar.low);
  const double b = best == 0.0 ? NAN : best;
  return min_num(min_num(b, bar.high), bar.low);
}

// A held bar's exit when the trailing stop is the only rule: the trailing stop (when `trail`, at best * factor),
// then the brackets in check_basic_exits' order. Reason None when nothing fires.
inline ExitHit held_bar_exit(bool is_long, const Bar& bar, bool trail, double best, double trail_factor,
                             const std::optional<double>& stop, const std::optional<double>& take) noexcept {
  if (is_long) {
    if (trail && bar.close <= best * trail_factor) return {ExitReason::StopLoss, bar.close};
    if (stop && bar.open <= *stop) return {ExitReason::StopLoss, bar.open};
    if (take && bar.open >= *take) return {ExitReason::TakeProfit, bar.open};
    if (stop && bar.low <= *stop) return {ExitReason::StopLoss, *stop};
    if (take && bar.high >= *take) return {ExitReason::TakeProfit, *take};
  } else {
    if (trail && bar.close >= best * trail_factor) return {ExitReason::StopLoss, bar.close};
    if (stop && bar.open >= *stop) return {ExitReason::StopLoss, bar.open};
    if (take && bar.open <= *take) return {ExitReason::TakeProfit, bar.open};
    if (stop && bar.high >= *stop) return {ExitReason::StopLoss, *stop};
    if (take && bar.low <= *take) return {ExitReason::TakeProfit, *take};
  }
  return {ExitReason::None, 0.0};
}

}  // namespace

std::string_view risk_rejection_code(RiskRejection r) noexcept {
  static constexpr std::array<std::string_view, kRiskRejectionCount> codes = {
      "insufficient_equity",
      "invalid_entry_price",
      "invalid_order_size_fraction",
      "max_exposure_pct",
      "max_gross_leverage",
      "max_position_notional",
      "risk_per_trade_requires_stop_loss",
      "invalid_stop_loss_distance",
      "risk_budget_exhausted",
      "risk_per_trade_pct",
      "position_size_below_minimum",
  };
  auto i = static_cast<std::size_t>(r);
  return i < codes.size() ? codes[i] : std::string_view("position_size_below_minimum");
}

BaseTradingEngine::BaseTradingEngine(bool dynamic_tp_sl, std::optional<ExitController> controller,
                                     double initial_capital, double commission, double slippage, double contract_size)
    : exit_controller(std::move(controller)) {
  config.initial_capital = initial_capital;
  config.commission = commission;
  config.bracket_fee_rate = commission;
  config.market_fee_rate = commission;
  config.slippage = slippage;
  config.contract_size = contract_size;
  config.dynamic_tp_sl = dynamic_tp_sl;
  current_equity = initial_capital;
  equity_curve.push_back(initial_capital);
}

void BaseTradingEngine::reset() {
  current_equity = config.initial_capital;
  realized_pnl = 0.0;
  trades.clear();  // capacity kept: a second run on the same engine reuses it
  equity_curve.clear();
  equity_curve.push_back(config.initial_capital);
  equity_curve_timestamps.clear();
  position.set_flat();
  risk_rejections.fill(0);
  synthetic_brackets_applied = 0;
  brackets_dropped_invalid = 0;
  peak_position_notional = 0.0;
  peak_leverage = 0.0;
  current_bar_index = 0;
  exit_tallies = ExitTallies{};
  trades_booked = 0;
  unlisted = UnlistedTrades{};
}

std::vector<BarSignal> BaseTradingEngine::align_signals_to_execution_timing(std::span<const BarSignal> signals) const {
  if (config.signal_execution_timing == SignalExecutionTiming::CurrentClose || signals.empty())
    return {signals.begin(), signals.end()};
  std::vector<BarSignal> out;
  out.reserve(signals.size());
  out.emplace_back();
  out.insert(out.end(), signals.begin(), signals.end() - 1);
  return out;
}

// ---- entries ----

void BaseTradingEngine::process_signal_transition(const BarSignal& signal, const Bar& bar, const Bar* signal_bar) {
  const std::int32_t d = signal.direction;
  if ((position.is_long() && d == 1) || (position.is_short() && d == -1)) return;  // hold; new levels ignored
  const double p = price_base(bar);
  if (position.is_open()) {
    exit_tallies.all += 1;
    exit_tallies.signal += 1;
    close_and_book(bar.timestamp, ExitReason::Signal, p);
  }
  if (d == 0) return;
  open_position_with_levels(signal, bar, signal_bar);
  if (exit_controller) exit_controller->begin_position(bar.timestamp, p);
}

void BaseTradingEngine::open_position_with_levels(const BarSignal& signal, const Bar& bar, const Bar* signal_bar) {
  const auto at = [](const std::optional<double>& v) { return v ? &*v : nullptr; };
  open_with_levels(signal.direction, bar, signal_bar, at(signal.take_profit_pct), at(signal.take_profit),
                   at(signal.stop_loss_pct), at(signal.stop_loss));
}

void BaseTradingEngine::open_with_levels(std::int32_t d, const Bar& bar, const Bar* signal_bar,
                                         const double* take_profit_pct, const double* take_profit,
                                         const double* stop_loss_pct, const double* stop_loss) {
  open_into(position, current_equity, peak_position_notional, peak_leverage, d, bar, signal_bar, take_profit_pct,
            take_profit, stop_loss_pct, stop_loss);
}

void BaseTradingEngine::open_into(Position& pos, double equity, double& peak_notional, double& peak_lev,
                                  std::int32_t d, const Bar& bar, const Bar* signal_bar,
                                  const double* take_profit_pct, const double* take_profit,
                                  const double* stop_loss_pct, const double* stop_loss) {
  if (d != 1 && d != -1) return;
  const bool is_long = d == 1;
  const double fill = market_fill(is_long, price_base(bar));

  // Levels as a value and a flag rather than optionals: an optional built in parts and then copied whole makes
  // the processor wait for the parts, and entries come every few bars.
  bool has_tp = false, has_sl = false;
  double tp = 0.0, sl = 0.0;
  if (take_profit_pct) {
    has_tp = true;
    tp = is_long ? fill * (1.0 + *take_profit_pct) : fill * (1.0 - *take_profit_pct);
  } else if (take_profit) {
    has_tp = true;
    tp = *take_profit;
  }
  if (stop_loss_pct) {
    has_sl = true;
    sl = is_long ? fill * (1.0 - *stop_loss_pct) : fill * (1.0 + *stop_loss_pct);
  } else if (stop_loss) {
    has_sl = true;
    sl = *stop_loss;
  }
  // A level on the wrong side of the fill would book an instant profit (or loss) that never existed. A NaN level
  // compares false and stays; it simply never fires.
  if (has_sl && (is_long ? sl >= fill : sl <= fill)) {
    has_sl = false;
    brackets_dropped_invalid += 1;
  }
  if (has_tp && (is_long ? tp <= fill : tp >= fill)) {
    has_tp = false;
    brackets_dropped_invalid += 1;
  }

  RiskRejection refusal{};
  const double size = position_size_on(equity, has_sl, fill, has_sl ? sl : 0.0, refusal);
  if (std::isnan(size)) {
    record_risk_rejection(refusal);
    return;
  }

  pos.side = is_long ? PositionSide::Long : PositionSide::Short;
  pos.entry_price = fill;
  pos.entry_time = bar.timestamp;
  pos.quantity = size;
  if (has_tp) {
    pos.take_profit.emplace(tp);
  } else {
    pos.take_profit.reset();
  }
  if (has_sl) {
    pos.stop_loss.emplace(sl);
  } else {
    pos.stop_loss.reset();
  }
  pos.direction = d;

  if (config.dynamic_tp_sl && !has_tp && !has_sl) {
    // A fill at the open precedes its bar's low, high and close: levels drawn from them would know the bar's
    // move before it happened.
    const bool at_open = config.signal_execution_timing == SignalExecutionTiming::NextOpen;
    const Bar* ranged = at_open ? signal_bar : &bar;
    const double r = ranged ? ranged->high - ranged->low : 0.0;
    if (std::isfinite(r) && r > kEpsilon) {
      const double base = at_open ? fill : bar.close;
      pos.take_profit = is_long ? base + 2.0 * r : base - 2.0 * r;
      pos.stop_loss = is_long ? base - r : base + r;
      synthetic_brackets_applied += 1;
    }
  }
  note_exposure_into(fill, size, equity, peak_notional, peak_lev);
}

std::expected<double, RiskRejection> BaseTradingEngine::calculate_position_size(bool has_valid_stop_loss,
                                                                                double entry_price,
                                                                                double stop_loss) const {
  RiskRejection refusal{};
  const double size = position_size_on(current_equity, has_valid_stop_loss, entry_price, stop_loss, refusal);
  if (std::isnan(size)) return std::unexpected(refusal);
  return size;
}

double BaseTradingEngine::position_size_on(double equity, bool has_valid_stop_loss, double entry_price,
                                          double stop_loss, RiskRejection& refusal) const noexcept {
  // Only a positive finite equity sizes, and it is then its own non-negative part: tested on the equity itself
  // rather than on max(equity, 0), which every entry's size would wait for.
  if (!(equity > 0.0) || std::isinf(equity)) return refused(refusal, RiskRejection::InsufficientEquity);
  const double cs = max_num(config.contract_size, kEpsilon);
  const double unit = entry_price * cs;
  if (!(unit > 0.0) || std::isinf(unit)) return refused(refusal, RiskRejection::InvalidEntryPrice);
  // The whole equity and no cap or risk rule that can bind (the default settings): the quotient is the size.
  // Answered here, apart from the rules, so that the path from the equity to the size stays in registers; with
  // the rules' paths beside it the compiler kept both in memory.
  const bool nothing_binds =
      config.order_size_fraction == 1.0 && !(config.max_exposure_pct > 0.0 && config.max_exposure_pct != 1.0) &&
      !(config.max_gross_leverage > 0.0 && config.max_gross_leverage != 1.0) &&
      !(config.max_position_notional > 0.0) && !(config.risk_per_trade_pct > 0.0);
  if (nothing_binds) [[likely]] {
    const double quantity = equity / unit;
    if (std::isfinite(quantity) && quantity > kEpsilon) [[likely]]
      return quantity;
    return refused(refusal, RiskRejection::PositionSizeBelowMinimum);
  }
  return size_under_rules(equity, has_valid_stop_loss, entry_price, stop_loss, cs, unit, refusal);
}

double BaseTradingEngine::size_under_rules(double e, bool has_valid_stop_loss, double entry_price,
                                           double stop_loss, double cs, double unit,
                                           RiskRejection& refusal) const noexcept {
  // The whole equity (the default) is the equity itself: the product would be exact, and it lies on the path
  // from one trade's close to the next entry's size, which a replay that trades every bar waits for.
  const double budget = config.order_size_fraction == 1.0 ? e : e * config.order_size_fraction;
  if (!(budget > 0.0)) return refused(refusal, RiskRejection::InvalidOrderSizeFraction);
  double quantity = budget / unit;
  std::optional<RiskRejection> binding;

  // A cap equal to the budget (the default settings make both the equity) divides to the same quantity: the
  // divisions are most of an entry's cost, so equal operands reuse the quotient. A cap factor equal to the order
  // fraction makes the very product of the budget (times 1 is exact), which can neither refuse nor bind: the
  // check is skipped on the settings alone, off the path from the equity to the size.
  if (config.max_exposure_pct > 0.0 && config.max_exposure_pct != config.order_size_fraction) {
    const double cap = e * config.max_exposure_pct;
    if (!(cap > 0.0)) return refused(refusal, RiskRejection::MaxExposurePct);
    const double q = cap == budget ? budget / unit : cap / unit;
    if (q < quantity) {
      quantity = q;
      binding = RiskRejection::MaxExposurePct;
    }
  }
  if (config.max_gross_leverage > 0.0 && config.max_gross_leverage != config.order_size_fraction) {
    const double cap = e * config.max_gross_leverage;
    if (!(cap > 0.0)) return refused(refusal, RiskRejection::MaxGrossLeverage);
    const double q = cap == budget ? budget / unit : cap / unit;
    if (q < quantity) {
      quantity = q;
      binding = RiskRejection::MaxGrossLeverage;
    }
  }
  if (config.max_position_notional > 0.0) {
    const double q = config.max_position_notional / unit;
    if (q < quantity) {
      quantity = q;
      binding = RiskRejection::MaxPositionNotional;
    }
  }
  if (config.risk_per_trade_pct > 0.0) {
    if (!has_valid_stop_loss) return refused(refusal, RiskRejection::RiskPerTradeRequiresStopLoss);
    const double distance = std::fabs(entry_price - stop_loss) * cs;
    if (!(distance > 0.0) || std::isinf(distance)) return refused(refusal, RiskRejection::InvalidStopLossDistance);
    const double risk_budget = e * config.risk_per_trade_pct;
    if (!(risk_budget > 0.0)) return refused(refusal, RiskRejection::RiskBudgetExhausted);
    const double q = risk_budget / distance;
    if (q < quantity) {
      if (!std::isfinite(q) || !(q > kEpsilon)) return refused(refusal, RiskRejection::RiskPerTradePct);
      return q;
    }
  }
  if (std::isfinite(quantity) && quantity > kEpsilon) return quantity;
  return refused(refusal, binding.value_or(RiskRejection::PositionSizeBelowMinimum));
}

void BaseTradingEngine::record_risk_rejection(RiskRejection code) noexcept {
  risk_rejections[static_cast<std::size_t>(code)] += 1;
}

std::uint64_t BaseTradingEngine::risk_rejections_total() const noexcept {
  std::uint64_t total = 0;
  for (auto c : risk_rejections) total += c;
  return total;
}

void BaseTradingEngine::book_pnl(double pnl) noexcept {
  realized_pnl += pnl;
  current_equity = config.initial_capital + realized_pnl;
}

void BaseTradingEngine::record_trade(TradeResult trade) {
  book_pnl(trade.pnl);
  trades_booked += 1;
  if (keep_trades) trades.push_back(std::move(trade));
}

// ---- exits ----

void BaseTradingEngine::update_exit_controller(const Bar& bar) noexcept {
  if (exit_controller && position.is_open()) exit_controller->update(position, bar);
}

std::optional<ExitHit> BaseTradingEngine::check_basic_exits(const Bar& bar) const noexcept {
  if (!position.is_open()) return std::nullopt;
  if (exit_controller) {
    if (auto r = exit_controller->should_exit(position, bar, bar.close, config.contract_size))
      return ExitHit{*r, bar.close};
  }
  const auto& sl = position.stop_loss;
  const auto& tp = position.take_profit;
  if (position.is_long()) {
    if (sl && bar.open <= *sl) return ExitHit{ExitReason::StopLoss, bar.open};
    if (tp && bar.open >= *tp) return ExitHit{ExitReason::TakeProfit, bar.open};
    if (sl && bar.low <= *sl) return ExitHit{ExitReason::StopLoss, *sl};
    if (tp && bar.high >= *tp) return ExitHit{ExitReason::TakeProfit, *tp};
  } else if (position.is_short()) {
    if (sl && bar.open >= *sl) return ExitHit{ExitReason::StopLoss, bar.open};
    if (tp && bar.open <= *tp) return ExitHit{ExitReason::TakeProfit, bar.open};
    if (sl && bar.high >= *sl) return ExitHit{ExitReason::StopLoss, *sl};
    if (tp && bar.low <= *tp) return ExitHit{ExitReason::TakeProfit, *tp};
  }
  return std::nullopt;
}

std::optional<IntrabarExitHit> BaseTradingEngine::process_intrabar_exits(const Bar& main,
                                                                         std::span<const Bar> finer) const noexcept {
  if (!position.is_open() || finer.empty()) return std::nullopt;
  const auto& sl = position.stop_loss;
  const auto& tp = position.take_profit;
  if (!sl && !tp) {
    // Only the controller's rules can fire, judged on the main bar.
    if (auto hit = check_basic_exits(main)) return IntrabarExitHit{hit->reason, hit->price, main.timestamp};
    return std::nullopt;
  }
  for (const Bar& fb : finer) {
    if (fb.timestamp == position.entry_time) continue;
    if (position.is_long()) {
      if (sl && fb.low <= *sl) return IntrabarExitHit{ExitReason::StopLoss, *sl, fb.timestamp};
      if (tp && fb.high >= *tp) return IntrabarExitHit{ExitReason::TakeProfit, *tp, fb.timestamp};
    } else if (position.is_short()) {
      if (sl && fb.high >= *sl) return IntrabarExitHit{ExitReason::StopLoss, *sl, fb.timestamp};
      if (tp && fb.low <= *tp) return IntrabarExitHit{ExitReason::TakeProfit, *tp, fb.timestamp};
    }
  }
  return std::nullopt;
}

double BaseTradingEngine::exit_fill(ExitReason reason, double raw_price) const noexcept {
  if (is_bracket(reason)) return raw_price;
  // Leaving a long sells, leaving a short buys.
  return market_fill(!position.is_long(), raw_price);
}

double BaseTradingEngine::market_fill(bool buy, double p) const noexcept {
  const double s = non_negative(config.spread_bps);
  const double k = non_negative(config.slippage);
  // Half the spread is paid on each side, hence 20000 rather than 10000. Without a spread (the default) the
  // spread term of a finite non-zero price is a signed zero that leaves the price as it is, so its division,
  // the dearest step of a fill, is skipped.
  const bool no_spread = s == 0.0 && std::isfinite(p) && p != 0.0;
  const double base = no_spread ? p : buy ? p + p * s / 20000.0 : p - p * s / 20000.0;
  return buy ? base + std::fabs(p) * k : base - std::fabs(p) * k;
}

std::optional<TradeResult> BaseTradingEngine::close_position_internal(std::int64_t exit_time, ExitReason reason,
                                                                      double raw_price) {
  if (!position.is_open()) return std::nullopt;
  const double exit_rate = is_bracket(reason) ? config.bracket_fee_rate : config.market_fee_rate;
  return position.close_with_contract_size(exit_time, reason, exit_fill(reason, raw_price), config.market_fee_rate,
                                           exit_rate, config.contract_size);
}

void BaseTradingEngine::close_and_book(std::int64_t exit_time, ExitReason reason, double raw_price) {
  if (!position.is_open()) return;
  const double exit_rate = is_bracket(reason) ? config.bracket_fee_rate : config.market_fee_rate;
  const double fill = exit_fill(reason, raw_price);
  if (keep_trades) {
    const Position::CloseFigures f =
        position.close_figures(fill, config.market_fee_rate, exit_rate, config.contract_size);
    // The trade close_with_contract_size and record_trade would book, built where the list keeps it: a run closes
    // every few bars, and moving a trade through two temporaries cost more than the rest of the close.
    // Every member from its argument: an empty trade first would be zeroed whole only to be overwritten.
    trades.emplace_back(position.entry_time, exit_time, position.entry_price, fill,
                        position.is_long() ? std::string("long", 4) : std::string("short", 5), f.pnl, f.returns,
                        reason, f.contract_size, position.quantity, f.commission, position.take_profit,
                        position.stop_loss);
    position.set_flat();
    book_pnl(f.pnl);
    trades_booked += 1;
    return;
  }
  // Only the count and the money: the same booking without a trade to throw away (nor its return).
  const Position::CloseFigures f =
      position.close_figures(fill, config.market_fee_rate, exit_rate, config.contract_size);
  position.set_flat();
  book_pnl(f.pnl);
  trades_booked += 1;
  count_unlisted(unlisted, f);
}

void BaseTradingEngine::count_unlisted(UnlistedTrades& into, const Position::CloseFigures& f) noexcept {
  // Without branches: a trade's sign is known only at the end of the chain from the last trade, and is a coin
  // toss, so a branch on it was mispredicted late about every other close. Each sum takes the P&L or -0.0,
  // which leaves it exactly as it was.
  const double pnl = f.pnl;
  const bool win = pnl > 0.0;
  const bool loss = pnl < 0.0;
  into.winning += win ? 1 : 0;
  into.losing += loss ? 1 : 0;
  into.win_pnl += value_or_negative_zero(win, pnl);
  into.loss_pnl += value_or_negative_zero(loss, pnl);
  into.commission += f.commission;
}

void BaseTradingEngine::tally_close(ExitReason reason) noexcept {
  exit_tallies.all += 1;
  switch (reason) {
    case ExitReason::Signal:
      exit_tallies.signal += 1;
      break;
    case ExitReason::MaxBarsReached:
      exit_tallies.max_bars += 1;
      break;
    case ExitReason::MaxTimeReached:
      exit_tallies.max_time += 1;
      break;
    case ExitReason::NightExit:
      exit_tallies.night += 1;
      break;
    case ExitReason::MaxDrawdown:
      exit_tallies.max_drawdown += 1;
      break;
    case ExitReason::MinProfitReached:
      exit_tallies.min_profit += 1;
      break;
    default:
      break;
  }
}

// ---- runs ----

void BaseTradingEngine::reserve_for_run(std::size_t bars) {
  if (keep_curves) {
    equity_curve.reserve(bars + 1);
    equity_curve_timestamps.reserve(bars);
  }
  if (!keep_trades) return;
  // Trades are far fewer than bars in any strategy worth running. Reserved pages that are never written cost
  // nothing; beyond this guess the list grows geometrically (a few reallocations per run, none once an engine
  // has run before, since reset keeps the capacity).
  trades.reserve(std::min<std::size_t>(bars, bars / 8 + 64));
}

template <class SignalAt>
void BaseTradingEngine::run_loop(std::span<const Bar> bars, std::size_t n, SignalAt&& signal_at) {
  reset();
  reserve_for_run(n);
  const SignalExecutionTiming timing = config.signal_execution_timing;
  const bool shifted = timing != SignalExecutionTiming::CurrentClose;
  const bool next_open = timing == SignalExecutionTiming::NextOpen;
  const BarSignal empty{};
  std::int32_t pending = 0;  // direction closed on the previous bar (next_open only)
  // Most bars hold the position they have; process_signal_transition would return at once for them, so the run
  // checks that here and saves the call.
  auto holds = [this](std::int32_t d) { return (position.is_long() && d == 1) || (position.is_short() && d == -1); };

  for (std::size_t i = 0; i < n; ++i) {
    current_bar_index = i;
    const Bar& bar = bars[i];
    // Same as indexing align_signals_to_execution_timing(signals), without copying the signals.
    const BarSignal& sig = shifted ? (i == 0 ? empty : signal_at(i - 1)) : signal_at(i);
    const bool reenter = config.reenter_same_bar_after_stop;

    if (next_open) {
      const Bar* signal_bar = i > 0 ? &bars[i - 1] : nullptr;
      if (!(pending != 0 && sig.direction == pending && !reenter) && !holds(sig.direction)) {
        process_signal_transition(sig, bar, signal_bar);
      }
      pending = 0;
    }
    if (position.is_open() && exit_controller) exit_controller->update(position, bar);
    std::int32_t closed = 0;
    if (position.is_open()) {
      if (auto hit = check_basic_exits(bar)) {
        closed = position.is_long() ? 1 : -1;
        tally_close(hit->reason);
        close_and_book(bar.timestamp, hit->reason, hit->price);
      }
    }
    if (next_open) {
      if (closed != 0) pending = closed;
    } else if (!(closed != 0 && sig.direction == closed && !reenter) && !holds(sig.direction)) {
      process_signal_transition(sig, bar);
    }
    update_portfolio_value(bar.timestamp, bar.close);
  }

  // The end-of-data close uses the last bar of the whole list, even when fewer signals than bars were given.
  if (!bars.empty() && position.is_open()) {
    exit_tallies.all += 1;
    close_and_book(bars.back().timestamp, ExitReason::EndOfData, bars.back().close);
  }
}

template <class SignalAt>
void BaseTradingEngine::run_intrabar_loop(std::span<const Bar> bars, std::span<const Bar> finer, std::size_t n,
                                          SignalAt&& signal_at) {
  reset();
  reserve_for_run(n);
  const SignalExecutionTiming timing = config.signal_execution_timing;
  const bool shifted = timing != SignalExecutionTiming::CurrentClose;
  const bool next_open = timing == SignalExecutionTiming::NextOpen;
  const BarSignal empty{};
  std::int32_t pending = 0;
  std::size_t j = 0;  // first finer bar not yet assigned to a window

  for (std::size_t i = 0; i < n; ++i) {
    current_bar_index = i;
    const Bar& bar = bars[i];
    const BarSignal& sig = shifted ? (i == 0 ? empty : signal_at(i - 1)) : signal_at(i);
    const bool reenter = config.reenter_same_bar_after_stop;

    const std::int64_t end = i + 1 < bars.size() ? bars[i + 1].timestamp : saturating_add(bar.timestamp, 3600);
    std::size_t k = j;
    while (k < finer.size() && finer[k].timestamp < end) ++k;
    const std::span<const Bar> window = finer.subspan(j, k - j);

    if (next_open) {
      const Bar* signal_bar = i > 0 ? &bars[i - 1] : nullptr;
      if (!(pending != 0 && sig.direction == pending && !reenter)) {
        if (window.empty()) {
          process_signal_transition(sig, bar, signal_bar);
        } else {
          // Executes at the open of the first finer bar, at its time.
          const Bar exec{window.front().timestamp, window.front().open, bar.high, bar.low, bar.close, bar.volume};
          process_signal_transition(sig, exec, signal_bar);
        }
      }
      pending = 0;
    }
    if (position.is_open() && exit_controller) exit_controller->update(position, bar);
    std::int32_t closed = 0;
    if (position.is_open()) {
      if (auto hit = process_intrabar_exits(bar, window); hit && hit->timestamp != position.entry_time) {
        closed = position.is_long() ? 1 : -1;
        tally_close(hit->reason);
        close_and_book(hit->timestamp, hit->reason, hit->price);
      }
    }
    if (next_open) {
      if (closed != 0) pending = closed;
    } else if (!(closed != 0 && sig.direction == closed && !reenter)) {
      process_signal_transition(sig, bar);
    }
    update_portfolio_value(bar.timestamp, bar.close);
    j = k;
  }

  if (!bars.empty() && position.is_open()) {
    exit_tallies.all += 1;
    std::int64_t when;
    if (!finer.empty()) {
      when = finer.back().timestamp;
    } else if (bars.size() >= 2) {
      when = saturating_add(bars.back().timestamp, saturating_sub(bars[1].timestamp, bars[0].timestamp));
    } else {
      when = saturating_add(bars.back().timestamp, 3600);
    }
    close_and_book(when, ExitReason::EndOfData, bars.back().close);
  }
}

BacktestResult BaseTradingEngine::run_with_bars_and_signals(std::span<const Bar> bars,
                                                            std::span<const BarSignal> signals) {
  run_loop(bars, std::min(bars.size(), signals.size()),
           [&](std::size_t i) -> const BarSignal& { return signals[i]; });
  return take_backtest_result();
}

BacktestResult BaseTradingEngine::run_intrabar_with_bars_and_signals(std::span<const Bar> bars,
                                                                     std::span<const Bar> finer,
                                                                     std::span<const BarSignal> signals) {
  run_intrabar_loop(bars, finer, std::min(bars.size(), signals.size()),
                    [&](std::size_t i) -> const BarSignal& { return signals[i]; });
  return take_backtest_result();
}

BacktestResult BaseTradingEngine::run_with_bars_and_directions(std::span<const Bar> bars,
                                                               std::span<const std::int8_t> directions,
                                                               const BarSignal& levels) {
  BarSignal current = levels;
  run_loop(bars, std::min(bars.size(), directions.size()), [&](std::size_t i) -> const BarSignal& {
    current.direction = directions[i];
    return current;
  });
  return take_backtest_result();
}

BacktestResult BaseTradingEngine::run_intrabar_with_bars_and_directions(std::span<const Bar> bars,
                                                                        std::span<const Bar> finer,
                                                                        std::span<const std::int8_t> directions,
                                                                        const BarSignal& levels) {
  BarSignal current = levels;
  run_intrabar_loop(bars, finer, std::min(bars.size(), directions.size()), [&](std::size_t i) -> const BarSignal& {
    current.direction = directions[i];
    return current;
  });
  return take_backtest_result();
}

// The optimiser's case of replay_exit_point: the controller's one rule is the trailing stop and no trade is
// kept. A grid point trades nearly every bar, so its time is the chain from one close to the next entry's size
// (fees, P&L, equity, budget, quantity) and the mark. The position, the money, the peaks and the trailing
// reference live in locals for the whole replay and go back to the engine once at the end: stored and reloaded
// across bars, each link of that chain waited for memory as well. A function of its own, flattened apart from
// the general loop, so that the registers are shared among this loop's values only.
[[gnu::flatten, gnu::noinline]] void BaseTradingEngine::replay_point_in_locals(std::span<const Bar> bars,
                                                                             std::span<const BarSignal> signals,
                                                                             ExitController* ctl,
                                                                             const ReplayFactors& k,
                                                                             RunningEquityFigures& figures) {
  const std::size_t n = bars.size();
  Position pos = position;
  double realized = realized_pnl;
  double equity = current_equity;
  double peak_notional = peak_position_notional;
  double peak_lev = peak_leverage;
  std::uint64_t booked = trades_booked;
  UnlistedTrades tally = unlisted;
  RunningEquityFigures::Drawdown drawdown = figures.drawdown_state();
  std::uint64_t signal_closes = 0;
  double best = ctl ? ctl->best_price : 0.0;
  std::uint64_t held_bars = ctl ? ctl->bars_in_position : 0;
  std::int64_t held_since = ctl ? ctl->entry_timestamp : 0;
  const double initial = config.initial_capital;
  const double c = config.contract_size;
  const double entry_rate = config.market_fee_rate;
  const double bracket_rate = config.bracket_fee_rate;
  // The factors of a mark's exposure that hold for the whole point, or the whole position, worked out once: the
  // contract size and the quantity as note_exposure_into counts them, and the money before the open position's
  // P&L (the mark adds it to initial + realized, in that order).
  const double exposure_size = max_num(c, 0.0);
  double exposure_quantity = max_num(pos.quantity, 0.0);
  double settled = initial + realized;
  // close_and_book without the list, on the locals.
  const auto close = [&](ExitReason why, double raw) {
    const bool bracket = is_bracket(why);
    const double fill = bracket ? raw : market_fill(!pos.is_long(), raw);
    const Position::CloseFigures f =
        pos.close_figures(fill, entry_rate, bracket ? bracket_rate : entry_rate, c);
    pos.set_flat();
    realized += f.pnl;
    equity = initial + realized;
    settled = equity;
    booked += 1;
    count_unlisted(tally, f);
  };
  for (std::size_t i = 0; i < n; ++i) {
    const Bar& bar = bars[i];
    const std::int32_t d = signals[i].direction;
    if (pos.is_open()) {
      const bool is_long = pos.is_long();
      if (ctl) {
        held_bars += 1;
        best = trailed_best(best, is_long, bar);
      }
      const ExitHit hit = held_bar_exit(is_long, bar, k.trail, best, is_long ? k.trail_long : k.trail_short,
                                        pos.stop_loss, pos.take_profit);
      if (hit.reason != ExitReason::None) close(hit.reason, hit.price);
    }
    const bool holds = (pos.is_long() && d == 1) || (pos.is_short() && d == -1);
    if (!holds) {
      const double p = price_base(bar);
      if (pos.is_open()) {
        signal_closes += 1;
        close(ExitReason::Signal, p);
      }
      if (d != 0) {
        const BarSignal& sig = signals[i];
        const auto at = [](const std::optional<double>& v) { return v ? &*v : nullptr; };
        const double cl = bar.close;
        const bool own = d == 1 || d == -1;
        const double take = d == 1 ? cl * k.tp_long : cl * k.tp_short;
        const double stop = d == 1 ? cl * k.sl_long : cl * k.sl_short;
        open_into(pos, equity, peak_notional, peak_lev, d, bar, i > 0 ? &bars[i - 1] : nullptr,
                  at(sig.take_profit_pct), k.has_tp && own ? &take : at(sig.take_profit), at(sig.stop_loss_pct),
                  k.has_sl && own ? &stop : at(sig.stop_loss));
        exposure_quantity = max_num(pos.quantity, 0.0);
        if (ctl) held_bars = 0, held_since = bar.timestamp, best = p;
      }
    }
    // mark_to_market on the locals.
    double unrealized = 0.0;
    if (pos.is_long()) {
      unrealized = c * (bar.close - pos.entry_price) * pos.quantity;
    } else if (pos.is_short()) {
      unrealized = c * (pos.entry_price - bar.close) * pos.quantity;
    }
    equity = settled + unrealized;
    if (pos.is_open())
      note_notional_into(max_num(bar.close, 0.0) * exposure_quantity * exposure_size, equity, peak_notional,
                         peak_lev);
    drawdown.add(equity);
    figures.add_day_end(bar.timestamp, equity);
  }
  figures.set_drawdown_state(drawdown);
  if (n > 0) current_bar_index = n - 1;
  position = pos;
  realized_pnl = realized;
  current_equity = equity;
  peak_position_notional = peak_notional;
  peak_leverage = peak_lev;
  trades_booked = booked;
  unlisted = tally;
  exit_tallies.all += signal_closes;
  exit_tallies.signal += signal_closes;
  if (ctl) {
    ctl->best_price = best;
    ctl->bars_in_position = held_bars;
    ctl->entry_timestamp = held_since;
  }
}

// Flattened: the entries and exits it reaches are inlined, since in a tight grid most bars close or open.
[[gnu::flatten]] void BaseTradingEngine::replay_exit_point(std::span<const Bar> bars,
                                                           std::span<const BarSignal> signals,
                                                           std::optional<double> tp, std::optional<double> sl,
                                                           RunningEquityFigures& figures) {
  // The bars that only hold a position are stepped here when the controller's one rule is the trailing stop
  // (the optimiser's case): its update and check, then the brackets, in check_basic_exits' order. The per-point
  // factors are the very subexpressions the engine evaluates per bar, so every product rounds as it does there.
  ExitController* const ctl = exit_controller ? &*exit_controller : nullptr;
  const bool inline_exits = !ctl || (!ctl->max_bars && !ctl->max_time_minutes && !ctl->night_exit.value_or(false) &&
                                     !ctl->max_drawdown_pct && !ctl->min_profit_pct);
  const std::optional<double> trailing = ctl ? ctl->trailing_stop_pct : std::nullopt;
  const bool trail = trailing.has_value();
  const double trail_long = trail ? 1.0 - *trailing / 100.0 : 0.0;
  const double trail_short = trail ? 1.0 + *trailing / 100.0 : 0.0;
  const double tp_long = tp ? 1.0 + *tp / 100.0 : 0.0;
  const double tp_short = tp ? 1.0 - *tp / 100.0 : 0.0;
  const double sl_long = sl ? 1.0 - *sl / 100.0 : 0.0;
  const double sl_short = sl ? 1.0 + *sl / 100.0 : 0.0;

  const std::size_t n = std::min(bars.size(), signals.size());
  if (inline_exits && !keep_trades) {
    replay_point_in_locals(bars.first(n), signals.first(n), ctl,
                           {trail, trail_long, trail_short, tp_long, tp_short, sl_long, sl_short, tp.has_value(),
                            sl.has_value()},
                           figures);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    current_bar_index = i;
    const Bar& bar = bars[i];
    const std::int32_t d = signals[i].direction;
    if (position.is_open() && !inline_exits) {
      update_exit_controller(bar);
      if (auto hit = check_basic_exits(bar)) close_and_book(bar.timestamp, hit->reason, hit->price);
    } else if (position.is_open()) {
      const bool is_long = position.is_long();
      if (ctl) {
        ctl->bars_in_position += 1;
        ctl->best_price = trailed_best(ctl->best_price, is_long, bar);
      }
      const ExitHit hit = held_bar_exit(is_long, bar, trail, trail ? ctl->best_price : 0.0,
                                        is_long ? trail_long : trail_short, position.stop_loss,
                                        position.take_profit);
      if (hit.reason != ExitReason::None) close_and_book(bar.timestamp, hit.reason, hit.price);
    }
    // Also right after an exit on this bar: a signal still asking for that side reopens. A signal for the side
    // already held changes nothing, so its levels are only built when it can act.
    const bool holds = (position.is_long() && d == 1) || (position.is_short() && d == -1);
    if (!holds) {
      // process_signal_transition written out, with the point's levels in place of the signal's absolute ones
      // and no signal built for them; the signal's fractions stay and win at entry.
      const double p = price_base(bar);
      if (position.is_open()) {
        exit_tallies.all += 1;
        exit_tallies.signal += 1;
        close_and_book(bar.timestamp, ExitReason::Signal, p);
      }
      if (d != 0) {
        const BarSignal& sig = signals[i];
        const auto at = [](const std::optional<double>& v) { return v ? &*v : nullptr; };
        const double c = bar.close;
        const bool own = d == 1 || d == -1;
        const double take = d == 1 ? c * tp_long : c * tp_short;
        const double stop = d == 1 ? c * sl_long : c * sl_short;
        open_with_levels(d, bar, i > 0 ? &bars[i - 1] : nullptr, at(sig.take_profit_pct),
                         tp && own ? &take : at(sig.take_profit),
                         at(sig.stop_loss_pct), sl && own ? &stop : at(sig.stop_loss));
        if (ctl) ctl->begin_position(bar.timestamp, p);
      }
    }
    figures.add(bar.timestamp, mark_to_market(bar.close));
  }
}

void BaseTradingEngine::update_portfolio_value(std::int64_t timestamp, double price) {
  const double equity = mark_to_market(price);
  if (!keep_curves) return;
  equity_curve.push_back(equity);
  equity_curve_timestamps.push_back(timestamp);
}

BacktestResult BaseTradingEngine::generate_backtest_result(std::optional<PriceMark> mark) const {
  BacktestResult r;
  r.trades.reserve(trades.size() + 1);
  r.trades = trades;
  r.equity_curve = equity_curve;
  r.equity_curve_timestamps = equity_curve_timestamps;
  complete_result(r, mark);
  return r;
}

BacktestResult BaseTradingEngine::take_backtest_result() {
  BacktestResult r;
  r.trades = std::move(trades);
  r.equity_curve = std::move(equity_curve);
  r.equity_curve_timestamps = std::move(equity_curve_timestamps);
  trades.clear();
  equity_curve.clear();
  equity_curve_timestamps.clear();
  r.drawdown_series = std::move(spare_drawdown_);
  spare_drawdown_.clear();
  complete_result(r, std::nullopt);
  return r;
}

void BaseTradingEngine::recycle(BacktestResult&& spent) noexcept {
  // A list larger than the engine's own takes its place, with the engine's contents; the rest is freed with
  // `spent`. Nothing of the engine's state changes.
  auto take = [](auto& mine, auto& theirs) {
    if (theirs.capacity() <= mine.capacity()) return;
    theirs.clear();
    try {
      theirs.insert(theirs.end(), std::make_move_iterator(mine.begin()), std::make_move_iterator(mine.end()));
    } catch (...) {
      return;
    }
    std::swap(mine, theirs);
  };
  take(trades, spent.trades);
  take(equity_curve, spent.equity_curve);
  take(equity_curve_timestamps, spent.equity_curve_timestamps);
  take(spare_drawdown_, spent.drawdown_series);
}

void BaseTradingEngine::complete_result(BacktestResult& r, std::optional<PriceMark> mark) const {
  if (mark && position.is_open()) {
    const double c = config.contract_size;
    const double e = position.entry_price;
    const double q = position.quantity;
    const double p = mark->price;
    const double gross = position.is_long() ? c * q * (p - e) : c * q * (e - p);
    const double commission = config.market_fee_rate * p * q * c + config.market_fee_rate * e * q * c;
    TradeResult t;
    t.entry_time = position.entry_time;
    t.exit_time = mark->timestamp;
    t.entry_price = e;
    t.exit_price = p;
    t.side = position_side_text(position.side);
    t.pnl = gross - commission;
    // A fraction here, unlike the percentage of every booked trade.
    t.returns = e == 0.0 ? 0.0 : gross / (c * q * e);
    t.exit_reason = ExitReason::Signal;
    t.contract_size = non_negative(c);
    t.quantity = q;
    t.commission_amount = commission;
    t.take_profit = position.take_profit;
    t.stop_loss = position.stop_loss;
    r.trades.push_back(std::move(t));
  }

  // Trades booked without the list come first: they were booked before any mark's trade.
  // One pass over the list for the counts, the commission and the win / loss sums of the averages (the list is
  // the largest part of a busy run's memory), in list order as the calculator would sum them.
  r.winning_trades = unlisted.winning;
  r.losing_trades = unlisted.losing;
  double total_commission = unlisted.commission;
  double win_sum = -0.0, loss_sum = -0.0;
  std::uint64_t wins = 0, losses = 0;
  for (const auto& t : r.trades) {
    if (t.pnl > 0.0) {
      wins += 1;
      win_sum += t.pnl;
    } else if (t.pnl < 0.0) {
      losses += 1;
      loss_sum += t.pnl;
    }
    total_commission += t.commission_amount;
  }
  r.winning_trades += wins;
  r.losing_trades += losses;

  if (keep_curves) {
    PerformanceReport perf;
    perf.drawdown_series = std::move(r.drawdown_series);
    PerformanceCalculator::calculate_performance_into(perf, {}, r.equity_curve, r.equity_curve_timestamps,
                                                      config.initial_capital);
    if (!r.trades.empty()) {
      perf.trade_analysis["avg_win"] = win_sum / static_cast<double>(std::max<std::uint64_t>(wins, 1));
      perf.trade_analysis["avg_loss"] = loss_sum / static_cast<double>(std::max<std::uint64_t>(losses, 1));
    }
    r.metrics = std::move(perf.metrics);
    r.trade_analysis = std::move(perf.trade_analysis);
    r.drawdown_series = std::move(perf.drawdown_series);
    r.daily_returns = std::move(perf.daily_returns);
  } else {
    r.equity_curve.clear();
    r.equity_curve_timestamps.clear();
    r.drawdown_series.clear();
  }

  const SignalExecutionTiming timing = config.signal_execution_timing;
  r.metrics["signal_execution_timing_code"] = signal_execution_timing_code(timing);
  r.metrics["risk_rejections_total"] = static_cast<double>(risk_rejections_total());
  r.metrics["synthetic_brackets_applied"] = static_cast<double>(synthetic_brackets_applied);
  r.metrics["brackets_dropped_invalid"] = static_cast<double>(brackets_dropped_invalid);
  r.metrics["peak_position_notional"] = peak_position_notional;
  r.metrics["peak_leverage"] = peak_leverage;
  r.trade_analysis[std::string("signal_execution_timing:") + std::string(signal_execution_timing_text(timing))] = 1.0;
  for (std::size_t c = 0; c < kRiskRejectionCount; ++c) {
    if (risk_rejections[c] == 0) continue;
    r.trade_analysis[std::string("risk_rejection:") + std::string(risk_rejection_code(static_cast<RiskRejection>(c)))] =
        static_cast<double>(risk_rejections[c]);
  }

  r.initial_capital = config.initial_capital;
  r.final_capital = current_equity;
  r.total_return = (r.final_capital - r.initial_capital) / r.initial_capital;
  r.total_trades = r.trades.size() + (keep_trades ? 0 : trades_booked);
  r.total_commission = total_commission;
}

}  // namespace zeph
