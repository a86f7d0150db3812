// The trading engine: signal transitions, fills, sizing, exits, closes, equity marks and run loops.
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

// The first exit of a held bar, in the one order every loop keeps: the rule exits judged at the close (`rule`,
// the reason or None, worked out by the caller before the levels), then a gap through a level fills at the open,
// then a level touched inside the bar fills at the level; a bar reaching both levels is a stop-loss. Reason None
// when nothing fires.
[[gnu::always_inline]] inline ExitHit first_exit(bool is_long, const Bar& bar, ExitReason rule,
                                                 const std::optional<double>& stop,
                                                 const std::optional<double>& take) noexcept {
  if (rule != ExitReason::None) return {rule, bar.close};
  if (is_long) {
    if (stop && bar.open <= *stop) return {ExitReason::StopLoss, bar.open};
    if (take && bar.open >= *take) return {ExitReason::TakeProfit, bar.open};
    if (stop && bar.low <= *stop) return {ExitReason::StopLoss, *stop};
    if (take && bar.high >= *take) return {ExitReason::TakeProfit, *take};
  } else {
    if (stop && bar.open >= *stop) return {ExitReason::StopLoss, bar.open};
    if (take && bar.open <= *take) return {ExitReason::TakeProfit, bar.open};
    if (stop && bar.high >= *stop) return {ExitReason::StopLoss, *stop};
    if (take && bar.low <= *take) return {ExitReason::TakeProfit, *take};
  }
  return {ExitReason::None, 0.0};
}

}  // namespace

// ---- entries ----

void BaseTradingEngine::process_signal_transition(const BarSignal& signal, const Bar& bar, const Bar* signal_bar) {
  MemberBook b{*this};
  transition_in(b, signal, bar, signal_bar, nullptr);
}

template <class Book>
[[gnu::always_inline]] inline void BaseTradingEngine::transition_in(Book& b, const BarSignal& signal, const Bar& bar,
                                                                    const Bar* signal_bar,
                                                                    const ReplayFactors* point) {
  const std::int32_t d = signal.direction;
  Position& pos = b.pos();
  // Hold, new levels ignored. The held direction (0 when flat) times the signal's is 1 exactly when the signal
  // asks for the side already held: one compare, where the two-part test gave the compiler branches to split
  // apart, and whether a bar holds is a coin toss in a busy grid.
  if (std::int64_t{pos.direction} * d == 1) return;
  const double p = price_base(bar);
  if (pos.is_open()) {
    b.count_signal_close();
    close_in(b, bar.timestamp, ExitReason::Signal, p);
  }
  if (d == 0) return;
  const auto at = [](const std::optional<double>& v) { return v ? &*v : nullptr; };
  const double* take = at(signal.take_profit);
  const double* stop = at(signal.stop_loss);
  // A point's levels (from the fill, like a document's fractions) only for an entry that can act; a signal's win.
  double point_take = 0.0, point_stop = 0.0;
  if (point && (d == 1 || d == -1)) {
    const double c = market_fill(d == 1, p);
    point_take = d == 1 ? c * point->tp_long : c * point->tp_short;
    point_stop = d == 1 ? c * point->sl_long : c * point->sl_short;
    if (point->has_tp) take = &point_take;
    if (point->has_sl) stop = &point_stop;
  }
  open_into(pos, b.equity(), b.peak_notional(), b.peak_lev(), d, bar, signal_bar, at(signal.take_profit_pct), take,
            at(signal.stop_loss_pct), stop);
  b.entered(bar.timestamp, p);
}

inline void BaseTradingEngine::open_into(Position& pos, double equity, double& peak_notional, double& peak_lev,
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

[[gnu::always_inline]] std::optional<ExitHit> BaseTradingEngine::check_basic_exits(const Bar& bar) const noexcept {
  if (!position.is_open()) return std::nullopt;
  const ExitReason rule = exit_controller
                              ? exit_controller->should_exit(position, bar, bar.close, config.contract_size)
                                    .value_or(ExitReason::None)
                              : ExitReason::None;
  const ExitHit hit = first_exit(position.is_long(), bar, rule, position.stop_loss, position.take_profit);
  if (hit.reason == ExitReason::None) return std::nullopt;
  return hit;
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

double BaseTradingEngine::exit_fill(bool is_long, ExitReason reason, double raw_price) const noexcept {
  if (is_bracket(reason)) return raw_price;
  // Leaving a long sells, leaving a short buys.
  return market_fill(!is_long, raw_price);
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
  return position.close_with_contract_size(exit_time, reason, exit_fill(position.is_long(), reason, raw_price),
                                           fee_terms(config), config.contract_size);
}

void BaseTradingEngine::close_and_book(std::int64_t exit_time, ExitReason reason, double raw_price) {
  if (!position.is_open()) return;
  MemberBook b{*this};
  close_in(b, exit_time, reason, raw_price);
}

template <class Book>
[[gnu::always_inline]] inline void BaseTradingEngine::close_in(Book& b, std::int64_t exit_time, ExitReason reason,
                                                               double raw_price) {
  Position& pos = b.pos();
  const bool bracket = is_bracket(reason);
  const double fill = exit_fill(pos.is_long(), reason, raw_price);
  const Position::CloseFigures f = pos.close_figures(fill, b.fees(), bracket, b.contract_size());
  b.list(exit_time, reason, fill, f);
  pos.set_flat();
  b.settle(f.pnl);
}

// ---- the engine's members as a book ----

inline FeeTerms BaseTradingEngine::MemberBook::fees() const noexcept { return fee_terms(e.config); }

inline void BaseTradingEngine::MemberBook::list(std::int64_t exit_time, ExitReason reason, double fill,
                                                const Position::CloseFigures& f) {
  if (!e.keep_trades) {
    count_unlisted(e.unlisted, f);
    return;
  }
  // The trade close_with_contract_size and record_trade would book, built where the list keeps it: a run closes
  // every few bars, and moving a trade through two temporaries cost more than the rest of the close.
  // Every member from its argument: an empty trade first would be zeroed whole only to be overwritten.
  const Position& pos = e.position;
  e.trades.emplace_back(pos.entry_time, exit_time, pos.entry_price, fill,
                        pos.is_long() ? std::string("long", 4) : std::string("short", 5), f.pnl, f.returns, reason,
                        f.contract_size, pos.quantity, f.commission, pos.take_profit, pos.stop_loss);
}

inline void BaseTradingEngine::MemberBook::settle(double pnl) noexcept {
  e.book_pnl(pnl);
  e.trades_booked += 1;
}

inline void BaseTradingEngine::MemberBook::count_signal_close() noexcept {
  e.exit_tallies.all += 1;
  e.exit_tallies.signal += 1;
}

inline void BaseTradingEngine::MemberBook::entered(std::int64_t timestamp, double price_base) noexcept {
  if (e.exit_controller) e.exit_controller->begin_position(timestamp, price_base);
}

inline ExitHit BaseTradingEngine::MemberBook::exit_on(const Bar& bar) noexcept {
  e.update_exit_controller(bar);
  return e.check_basic_exits(bar).value_or(ExitHit{ExitReason::None, 0.0});
}

inline void BaseTradingEngine::MemberBook::at_bar(std::size_t i) noexcept { e.current_bar_index = i; }

inline void BaseTradingEngine::MemberBook::marked(std::int64_t timestamp, double equity,
                                                  RunningEquityFigures& figures) {
  figures.add(timestamp, equity);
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
  if (keep_curves) reserve_marks(bars);
  if (!keep_trades) return;
  // Trades are far fewer than bars in any strategy worth running. Reserved pages that are never written cost
  // nothing; beyond this guess the list grows geometrically (a few reallocations per run, none once an engine
  // has run before, since reset keeps the capacity).
  trades.reserve(std::min<std::size_t>(bars, bars / 8 + 64));
}

// Exits judged on each main bar itself, gap rule included.
class BaseTradingEngine::MainBars {
 public:
  explicit MainBars(const BaseTradingEngine& e) : e_(e) {}
  void enter(std::span<const Bar>, std::size_t) noexcept {}
  const Bar& execution_bar(const Bar& bar) const noexcept { return bar; }
  // Forced inline, with check_basic_exits: the run loop judges every held bar with it, and clang made it a call.
  [[gnu::always_inline]] std::optional<IntrabarExitHit> exit(const Bar& bar) const noexcept {
    if (auto hit = e_.check_basic_exits(bar)) return IntrabarExitHit{hit->reason, hit->price, bar.timestamp};
    return std::nullopt;
  }
  void leave() noexcept {}
  std::int64_t end_of_data(std::span<const Bar> bars) const noexcept { return bars.back().timestamp; }

 private:
  const BaseTradingEngine& e_;
};

// Exits judged on the finer bars of each main bar's window, which runs to the next main bar's timestamp (the
// last one's to its own timestamp + 3600).
class BaseTradingEngine::FinerBars {
 public:
  FinerBars(BaseTradingEngine& e, std::span<const Bar> finer) : e_(e), finer_(finer) {}
  void enter(std::span<const Bar> bars, std::size_t i) noexcept {
    const std::int64_t end =
        i + 1 < bars.size() ? bars[i + 1].timestamp : saturating_add(bars[i].timestamp, 3600);
    k_ = j_;
    while (k_ < finer_.size() && finer_[k_].timestamp < end) ++k_;
    window_ = finer_.subspan(j_, k_ - j_);
  }
  // A next-open signal executes at the open of the window's first finer bar, at its time.
  const Bar& execution_bar(const Bar& bar) noexcept {
    if (window_.empty()) return bar;
    exec_ = Bar{window_.front().timestamp, window_.front().open, bar.high, bar.low, bar.close, bar.volume};
    return exec_;
  }
  std::optional<IntrabarExitHit> exit(const Bar& bar) noexcept {
    // No finer bar: no exit of any kind is judged on this bar, which is counted for the run's warning.
    if (window_.empty()) {
      e_.unchecked_exit_bars.note(bar.timestamp);
      return std::nullopt;
    }
    auto hit = e_.process_intrabar_exits(bar, window_);
    if (hit && hit->timestamp == e_.position.entry_time) return std::nullopt;
    return hit;
  }
  void leave() noexcept { j_ = k_; }
  std::int64_t end_of_data(std::span<const Bar> bars) const noexcept {
    if (!finer_.empty()) return finer_.back().timestamp;
    if (bars.size() >= 2)
      return saturating_add(bars.back().timestamp, saturating_sub(bars[1].timestamp, bars[0].timestamp));
    return saturating_add(bars.back().timestamp, 3600);
  }

 private:
  BaseTradingEngine& e_;
  std::span<const Bar> finer_;
  std::span<const Bar> window_;
  std::size_t j_ = 0;  // first finer bar not yet assigned to a window
  std::size_t k_ = 0;
  Bar exec_{};
};

template <class Source>
[[gnu::always_inline]] inline std::int32_t BaseTradingEngine::apply_exits_from(Source& source, const Bar& bar) {
  update_exit_controller(bar);
  if (!position.is_open()) return 0;
  const auto hit = source.exit(bar);
  if (!hit) return 0;
  const std::int32_t closed = position.is_long() ? 1 : -1;
  tally_close(hit->reason);
  close_and_book(hit->timestamp, hit->reason, hit->price);
  return closed;
}

std::int32_t BaseTradingEngine::apply_exits(const Bar& bar) {
  MainBars source(*this);
  return apply_exits_from(source, bar);
}

template <class Source, class SignalAt, class Mark>
void BaseTradingEngine::run_loop(std::span<const Bar> bars, std::size_t n, Source source, SignalAt&& signal_at,
                                 Mark&& mark) {
  reset();
  reserve_for_run(n);
  const SignalExecutionTiming timing = config.signal_execution_timing;
  const bool shifted = timing != SignalExecutionTiming::CurrentClose;
  const bool next_open = timing == SignalExecutionTiming::NextOpen;
  const BarSignal empty{};
  std::int32_t pending = 0;  // direction closed on the previous bar (next_open only)
  // Most bars hold the position they have, a side or flat under a 0 (the held direction is 0 when flat);
  // process_signal_transition would return at once for them, so the run checks that here and saves the call.
  auto holds = [this](std::int32_t d) { return position.direction == d; };

  for (std::size_t i = 0; i < n; ++i) {
    current_bar_index = i;
    const Bar& bar = bars[i];
    // Same as indexing align_signals_to_execution_timing(signals), without copying the signals.
    const BarSignal& sig = shifted ? (i == 0 ? empty : signal_at(i - 1)) : signal_at(i);
    const bool reenter = config.reenter_same_bar_after_stop;
    source.enter(bars, i);

    if (next_open) {
      const Bar* signal_bar = i > 0 ? &bars[i - 1] : nullptr;
      if (!(pending != 0 && sig.direction == pending && !reenter) && !holds(sig.direction)) {
        process_signal_transition(sig, source.execution_bar(bar), signal_bar);
      }
      pending = 0;
    }
    const std::int32_t closed = apply_exits_from(source, bar);
    if (next_open) {
      if (closed != 0) pending = closed;
    } else if (!(closed != 0 && sig.direction == closed && !reenter) && !holds(sig.direction)) {
      process_signal_transition(sig, bar);
    }
    mark(bar.timestamp, bar.close);
    source.leave();
  }

  // The end-of-data close uses the last bar of the whole list, even when fewer signals than bars were given.
  if (!bars.empty() && position.is_open()) {
    exit_tallies.all += 1;
    close_and_book(source.end_of_data(bars), ExitReason::EndOfData, bars.back().close);
  }
}

BacktestResult BaseTradingEngine::run_with_bars_and_signals(std::span<const Bar> bars,
                                                            std::span<const BarSignal> signals) {
  run_loop(bars, std::min(bars.size(), signals.size()), MainBars(*this),
           [&](std::size_t i) -> const BarSignal& { return signals[i]; });
  return take_backtest_result();
}

BacktestResult BaseTradingEngine::run_intrabar_with_bars_and_signals(std::span<const Bar> bars,
                                                                     std::span<const Bar> finer,
                                                                     std::span<const BarSignal> signals) {
  run_loop(bars, std::min(bars.size(), signals.size()), FinerBars(*this, finer),
           [&](std::size_t i) -> const BarSignal& { return signals[i]; });
  return take_backtest_result();
}

BacktestResult BaseTradingEngine::run_with_bars_and_directions(std::span<const Bar> bars,
                                                               std::span<const std::int8_t> directions,
                                                               const BarSignal& levels) {
  BarSignal current = levels;
  run_loop(bars, std::min(bars.size(), directions.size()), MainBars(*this), [&](std::size_t i) -> const BarSignal& {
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
  run_loop(bars, std::min(bars.size(), directions.size()), FinerBars(*this, finer),
           [&](std::size_t i) -> const BarSignal& {
    current.direction = directions[i];
    return current;
  });
  return take_backtest_result();
}

BaseTradingEngine::ReplayFactors BaseTradingEngine::replay_factors(const ExitController* ctl, std::optional<double> tp,
                                                                  std::optional<double> sl) noexcept {
  // The per-point factors are the very subexpressions the engine evaluates per bar, so every product rounds as
  // it does there.
  const std::optional<double> trailing = ctl ? ctl->trailing_stop_pct : std::nullopt;
  const bool trail = trailing.has_value();
  return {trail,
          trail ? ExitController::trailing_factor(true, *trailing) : 0.0,
          trail ? ExitController::trailing_factor(false, *trailing) : 0.0,
          tp ? 1.0 + *tp / 100.0 : 0.0,
          tp ? 1.0 - *tp / 100.0 : 0.0,
          sl ? 1.0 - *sl / 100.0 : 0.0,
          sl ? 1.0 + *sl / 100.0 : 0.0,
          tp.has_value(),
          sl.has_value()};
}

bool BaseTradingEngine::runs_in_pieces() const noexcept {
  const ExitController* const ctl = exit_controller ? &*exit_controller : nullptr;
  const bool trailing_only = !ctl || (!ctl->max_bars && !ctl->max_time_minutes && !ctl->night_exit.value_or(false) &&
                                      !ctl->max_drawdown_pct && !ctl->min_profit_pct);
  return trailing_only && !keep_trades;
}

void BaseTradingEngine::begin_directions_run(RunningEquityFigures& figures) {
  reset();
  figures.reset(config.initial_capital);
  pending_close_ = 0;
}

void BaseTradingEngine::run_directions_piece(std::span<const Bar> bars, std::size_t first, std::size_t last,
                                             std::span<const std::int8_t> directions, const BarSignal& levels,
                                             RunningEquityFigures& figures) {
  ExitController* const ctl = exit_controller ? &*exit_controller : nullptr;
  // Only the trailing factors are read: the levels are the signal's fractions, as the run loop takes them.
  directions_in_locals(bars, first, last, directions, levels, ctl, replay_factors(ctl, std::nullopt, std::nullopt),
                       figures);
}

void BaseTradingEngine::finish_directions_run(std::span<const Bar> bars) {
  // The end-of-data close prices the last bar of the whole list, as the run loop does.
  if (!bars.empty() && position.is_open()) {
    exit_tallies.all += 1;
    close_and_book(bars.back().timestamp, ExitReason::EndOfData, bars.back().close);
  }
}

void BaseTradingEngine::run_directions_into(std::span<const Bar> bars, std::optional<std::span<const Bar>> finer,
                                            std::span<const std::int8_t> directions, const BarSignal& levels,
                                            RunningEquityFigures& figures) {
  if (!finer && runs_in_pieces()) {
    begin_directions_run(figures);
    run_directions_piece(bars, 0, std::min(bars.size(), directions.size()), directions, levels, figures);
    finish_directions_run(bars);
    return;
  }
  const bool curves = keep_curves;
  keep_curves = false;
  figures.reset(config.initial_capital);
  BarSignal current = levels;
  auto signal_at = [&](std::size_t i) -> const BarSignal& {
    current.direction = directions[i];
    return current;
  };
  // The mark without the curve's points: the figures take the equity the curve would have held.
  auto mark = [&](std::int64_t timestamp, double price) { figures.add(timestamp, mark_to_market(price)); };
  const std::size_t n = std::min(bars.size(), directions.size());
  if (finer)
    run_loop(bars, n, FinerBars(*this, *finer), signal_at, mark);
  else
    run_loop(bars, n, MainBars(*this), signal_at, mark);
  keep_curves = curves;
}

// ---- the exit optimiser's replay ----

// The replay's state in locals: the position, the money, the peaks, the trailing reference and the counts,
// taken from the engine at the start and handed back at the end. The controller's one rule here is the trailing
// stop, and no trade is listed.
struct BaseTradingEngine::LocalBook {
  LocalBook(const BaseTradingEngine& e, const ExitController* ctl, const ReplayFactors& k,
            const RunningEquityFigures& figures)
      : position(e.position),
        realized(e.realized_pnl),
        equity_now(e.current_equity),
        peak_notional_now(e.peak_position_notional),
        peak_lev_now(e.peak_leverage),
        booked(e.trades_booked),
        tally(e.unlisted),
        drawdown(figures.drawdown_state()),
        controlled(ctl != nullptr),
        best(ctl ? ctl->best_price : 0.0),
        held_bars(ctl ? ctl->bars_in_position : 0),
        held_since(ctl ? ctl->entry_timestamp : 0),
        factors(k),
        initial(e.config.initial_capital),
        size(e.config.contract_size),
        fee_terms_(fee_terms(e.config)),
        exposure_size_(max_num(size, 0.0)),
        exposure_quantity_(max_num(position.quantity, 0.0)),
        settled_(initial + realized) {}

  Position position;
  double realized, equity_now, peak_notional_now, peak_lev_now;
  std::uint64_t booked;
  UnlistedTrades tally;
  RunningEquityFigures::Drawdown drawdown;
  double last_mark = std::numeric_limits<double>::quiet_NaN();
  std::uint64_t signal_closes = 0;
  bool controlled;
  double best;
  std::uint64_t held_bars;
  std::int64_t held_since;
  // A copy: read through a reference, every factor was loaded again after each store the compiler could not
  // tell apart from it.
  const ReplayFactors factors;
  // Settings that hold for the whole point, and the factors of a mark's exposure that hold for the whole point
  // or the whole position, with the money before the open position's P&L (the mark adds it to initial +
  // realized, in that order), worked out once.
  const double initial, size;
  const FeeTerms fee_terms_;
  const double exposure_size_;
  double exposure_quantity_, settled_;

  Position& pos() noexcept { return position; }
  double& equity() noexcept { return equity_now; }
  double& peak_notional() noexcept { return peak_notional_now; }
  double& peak_lev() noexcept { return peak_lev_now; }
  double contract_size() const noexcept { return size; }
  double exposure_size() const noexcept { return exposure_size_; }
  double exposure_quantity() const noexcept { return exposure_quantity_; }
  double settled() const noexcept { return settled_; }
  const FeeTerms& fees() const noexcept { return fee_terms_; }
  void list(std::int64_t, ExitReason, double, const Position::CloseFigures& f) noexcept { count_unlisted(tally, f); }
  void settle(double pnl) noexcept {
    realized += pnl;
    equity_now = initial + realized;
    settled_ = equity_now;
    booked += 1;
  }
  void count_signal_close() noexcept { signal_closes += 1; }
  void entered(std::int64_t timestamp, double price_base) noexcept {
    exposure_quantity_ = max_num(position.quantity, 0.0);
    if (controlled) held_bars = 0, held_since = timestamp, best = price_base;
  }
  // The controller's update and its trailing stop, then the levels: update_exit_controller and
  // check_basic_exits with the trailing stop as the only rule.
  [[gnu::always_inline]] ExitHit exit_on(const Bar& bar) noexcept {
    const bool is_long = position.is_long();
    if (controlled) {
      held_bars += 1;
      best = ExitController::moved_best(best, is_long, bar);
    }
    // Per side, each with its side a constant: with the side a value, clang judged the trailing stop without
    // branches and shuffled a dozen registers around it on every held bar.
    if (is_long) {
      const bool trailed = factors.trail && ExitController::trailing_hit(true, bar.close, best, factors.trail_long);
      return first_exit(true, bar, trailed ? ExitReason::StopLoss : ExitReason::None, position.stop_loss,
                        position.take_profit);
    }
    const bool trailed = factors.trail && ExitController::trailing_hit(false, bar.close, best, factors.trail_short);
    return first_exit(false, bar, trailed ? ExitReason::StopLoss : ExitReason::None, position.stop_loss,
                      position.take_profit);
  }
  void at_bar(std::size_t) noexcept {}
  [[gnu::always_inline]] void marked(std::int64_t timestamp, double equity, RunningEquityFigures& figures) {
    // A mark equal to the last one (every bar of a flat stretch) leaves the peak and the deepest fall as they
    // are: skipped, it keeps a division and the chain of maxima off those bars. NaN is never equal, so it adds.
    if (!(equity == last_mark)) {
      drawdown.add(equity);
      last_mark = equity;
    }
    figures.add_day_end(timestamp, equity);
  }

  void hand_back(BaseTradingEngine& e, ExitController* ctl, RunningEquityFigures& figures) const {
    figures.set_drawdown_state(drawdown);
    e.position = position;
    e.realized_pnl = realized;
    e.current_equity = equity_now;
    e.peak_position_notional = peak_notional_now;
    e.peak_leverage = peak_lev_now;
    e.trades_booked = booked;
    e.unlisted = tally;
    e.exit_tallies.all += signal_closes;
    e.exit_tallies.signal += signal_closes;
    if (ctl) {
      ctl->best_price = best;
      ctl->bars_in_position = held_bars;
      ctl->entry_timestamp = held_since;
    }
  }
};

template <class Book>
[[gnu::always_inline]] inline void BaseTradingEngine::replay_bars(Book& b, std::span<const Bar> bars,
                                                                  std::span<const BarSignal> signals,
                                                                  const ReplayFactors& k,
                                                                  RunningEquityFigures& figures) {
  for (std::size_t i = 0; i < bars.size(); ++i) {
    b.at_bar(i);
    const Bar& bar = bars[i];
    if (b.pos().is_open()) {
      const ExitHit hit = b.exit_on(bar);
      if (hit.reason != ExitReason::None) close_in(b, bar.timestamp, hit.reason, hit.price);
    }
    // Also right after an exit on this bar: a signal still asking for that side reopens.
    transition_in(b, signals[i], bar, i > 0 ? &bars[i - 1] : nullptr, &k);
    b.marked(bar.timestamp, mark_in(b, bar.close), figures);
  }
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
  LocalBook book(*this, ctl, k, figures);
  replay_bars(book, bars, signals, book.factors, figures);
  if (!bars.empty()) current_bar_index = bars.size() - 1;
  book.hand_back(*this, ctl, figures);
}

// Flattened: the entries and exits it reaches are inlined, since in a tight grid most bars close or open.
[[gnu::flatten]] void BaseTradingEngine::replay_exit_point(std::span<const Bar> bars,
                                                           std::span<const BarSignal> signals,
                                                           std::optional<double> tp, std::optional<double> sl,
                                                           RunningEquityFigures& figures) {
  ExitController* const ctl = exit_controller ? &*exit_controller : nullptr;
  const ReplayFactors k = replay_factors(ctl, tp, sl);
  const std::size_t n = std::min(bars.size(), signals.size());
  // The locals serve when the trailing stop is the controller's only rule (the optimiser's case) and no trade
  // is listed; any other replay steps the engine's own state.
  const bool trailing_only = !ctl || (!ctl->max_bars && !ctl->max_time_minutes && !ctl->night_exit.value_or(false) &&
                                      !ctl->max_drawdown_pct && !ctl->min_profit_pct);
  if (trailing_only && !keep_trades) {
    replay_point_in_locals(bars.first(n), signals.first(n), ctl, k, figures);
    return;
  }
  MemberBook book{*this};
  replay_bars(book, bars.first(n), signals.first(n), k, figures);
}

template <class Book>
[[gnu::always_inline]] inline void BaseTradingEngine::direction_bars(Book& b, std::span<const Bar> bars,
                                                                     std::size_t first, std::size_t last,
                                                                     std::span<const std::int8_t> directions,
                                                                     const BarSignal& levels,
                                                                     RunningEquityFigures& figures) {
  // run_loop's steps, bar for bar; see there.
  const SignalExecutionTiming timing = config.signal_execution_timing;
  const bool shifted = timing != SignalExecutionTiming::CurrentClose;
  const bool next_open = timing == SignalExecutionTiming::NextOpen;
  const bool reenter = config.reenter_same_bar_after_stop;
  BarSignal sig = levels;
  std::int32_t pending = pending_close_;
  // A direction 0 acts alike with levels or without, so the shifted run's empty first signal is the levels'.
  const auto direction_at = [&] [[gnu::always_inline]] (std::size_t i) -> std::int32_t {
    return shifted ? (i == 0 ? 0 : directions[i - 1]) : directions[i];
  };
  // What follows a bar's exits: the signal at the close (under next_open the side just closed waits for the next
  // bar instead), then the mark.
  const auto after_exits = [&] [[gnu::always_inline]] (const Bar& bar, std::int32_t d, std::int32_t closed) {
    if (next_open) {
      if (closed != 0) pending = closed;
    } else if (!(closed != 0 && d == closed && !reenter) && std::int64_t{b.pos().direction} * d != 1) {
      sig.direction = d;
      transition_in(b, sig, bar, nullptr, nullptr);
    }
    b.marked(bar.timestamp, mark_in(b, bar.close), figures);
  };
  // Most bars belong to one of two stretches, in which a bar's steps come down to a few: flat under a 0 signal
  // (no exit to judge, and a 0 opens nothing: the mark alone), and held under the held side's signal (the exits,
  // the mark). Each runs as a loop of its own, in which the position stays as it is and only those steps are left,
  // with few values live: in the one loop of every step, clang kept the position's and the figures' values in
  // memory and moved registers around on every bar. Any other bar takes every step, below.
  const auto held_stretch = [&] [[gnu::always_inline]] (std::size_t& i) {
    const std::int32_t held = b.pos().direction;
    const std::size_t from = i;
    for (; i < last && direction_at(i) == held; ++i) {
      b.at_bar(i);
      const Bar& bar = bars[i];
      const ExitHit hit = b.exit_on(bar);
      if (hit.reason != ExitReason::None) {
        const std::int32_t closed = b.pos().is_long() ? 1 : -1;
        close_in(b, bar.timestamp, hit.reason, hit.price);
        after_exits(bar, held, closed);
        ++i;
        return;
      }
      b.marked(bar.timestamp, mark_in(b, bar.close), figures);
    }
    // Under next_open a held side's signal clears the close waiting from the bar before.
    if (next_open && i != from) pending = 0;
  };
  std::size_t i = first;
  while (i < last) {
    if (!b.pos().is_open()) {
      const std::size_t from = i;
      for (; i < last && direction_at(i) == 0; ++i) {
        b.at_bar(i);
        b.marked(bars[i].timestamp, mark_in(b, bars[i].close), figures);
      }
      if (next_open && i != from) pending = 0;
    } else if (b.pos().is_long()) {
      held_stretch(i);  // once per side: each copy is compiled for its side, a constant in its exits and marks
    } else {
      held_stretch(i);
    }
    if (i == last) break;
    b.at_bar(i);
    const Bar& bar = bars[i];
    const std::int32_t d = direction_at(i);
    sig.direction = d;
    if (next_open) {
      if (!(pending != 0 && d == pending && !reenter) && std::int64_t{b.pos().direction} * d != 1)
        transition_in(b, sig, bar, i > 0 ? &bars[i - 1] : nullptr, nullptr);
      pending = 0;
    }
    std::int32_t closed = 0;
    if (b.pos().is_open()) {
      const ExitHit hit = b.exit_on(bar);
      if (hit.reason != ExitReason::None) {
        closed = b.pos().is_long() ? 1 : -1;
        close_in(b, bar.timestamp, hit.reason, hit.price);
      }
    }
    after_exits(bar, d, closed);
    ++i;
  }
  pending_close_ = pending;
}

[[gnu::flatten, gnu::noinline]] void BaseTradingEngine::directions_in_locals(
    std::span<const Bar> bars, std::size_t first, std::size_t last, std::span<const std::int8_t> directions,
    const BarSignal& levels, ExitController* ctl, const ReplayFactors& k, RunningEquityFigures& figures) {
  LocalBook book(*this, ctl, k, figures);
  direction_bars(book, bars, first, last, directions, levels, figures);
  if (last > first) current_bar_index = last - 1;
  book.hand_back(*this, ctl, figures);
}

}  // namespace zeph
