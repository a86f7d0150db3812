// The bar-by-bar trading engine every backtest runs through: one position at a time, fills with spread and
// slippage, sizing under risk caps, take-profit / stop-loss / rule exits, equity marks and the result document.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/numeric.h"
#include "engine/bar.h"
#include "engine/config.h"
#include "engine/exit_controller.h"
#include "engine/position.h"
#include "engine/records.h"
#include "engine/unchecked_exits.h"

namespace zeph {

class RunningEquityFigures;

// Why an entry could not be sized. Written as its code ("max_exposure_pct", ...).
enum class RiskRejection : std::uint8_t {
  InsufficientEquity,
  InvalidEntryPrice,
  InvalidOrderSizeFraction,
  MaxExposurePct,
  MaxGrossLeverage,
  MaxPositionNotional,
  RiskPerTradeRequiresStopLoss,
  InvalidStopLossDistance,
  RiskBudgetExhausted,
  RiskPerTradePct,
  PositionSizeBelowMinimum,
};
inline constexpr std::size_t kRiskRejectionCount = 11;
std::string_view risk_rejection_code(RiskRejection r) noexcept;

// An exit found on a bar: the reason and the raw price (the level, the gap open, or the close for rule exits).
struct ExitHit {
  ExitReason reason;
  double price;
};
// An exit found among finer bars, with the timestamp at which it happened.
struct IntrabarExitHit {
  ExitReason reason;
  double price;
  std::int64_t timestamp;
};

// A mark-to-market point for generate_backtest_result: close what is still open at this price, in the result only.
struct PriceMark {
  std::int64_t timestamp;
  double price;
};

// Counts of closes, kept for the run loops and the learning environments; no result reports them.
struct ExitTallies {
  std::uint64_t all = 0;
  std::uint64_t signal = 0;
  std::uint64_t max_bars = 0;
  std::uint64_t max_time = 0;
  std::uint64_t night = 0;
  std::uint64_t max_drawdown = 0;
  std::uint64_t min_profit = 0;
};

// One engine is one run's state; it is single-threaded and shares nothing. Settings live in `config` and may be
// changed between construction and a run; the run operations read them at each use.
class BaseTradingEngine {
 public:
  // Arguments in the historical order of the engine's factory. Nothing is validated: odd values only act when
  // used. Fee rates both start at `commission`; every other setting takes the EngineConfig default.
  BaseTradingEngine(bool dynamic_tp_sl, std::optional<ExitController> exit_controller, double initial_capital,
                    double commission, double slippage, double contract_size);

  // Back to a fresh run: equity, trades, curves, position, refusals, counts and peaks. Settings and the exit
  // controller (rules and per-position state) stay.
  void reset();

  // Signals shifted to the bar on which they execute: a copy under current_close; under next_open / next_close
  // element 0 is the empty signal and element i is input i - 1. The run loops index the same way without a copy.
  std::vector<BarSignal> align_signals_to_execution_timing(std::span<const BarSignal> signals) const;

  // Applies one signal executing on `bar` (at its open under next_open, else at its close): hold, close, reverse
  // or open. `signal_bar` is the bar the signal was read from, the last one closed before a next-open fill.
  void process_signal_transition(const BarSignal& signal, const Bar& bar, const Bar* signal_bar = nullptr);
  // Quantity for an entry, or the refusal. Pure: reads the settings and current_equity only.
  std::expected<double, RiskRejection> calculate_position_size(bool has_valid_stop_loss, double entry_price,
                                                               double stop_loss) const;
  void record_risk_rejection(RiskRejection code) noexcept;
  // Books a closed trade: realized_pnl, current_equity = initial + realized, and the trade list.
  void record_trade(TradeResult trade);

  // The exit controller's per-bar update (bar count, best price); call at the start of a bar's exit step while a
  // position is open. Does nothing without a controller or when flat.
  void update_exit_controller(const Bar& bar) noexcept;
  // Rule exits at the bar's close first, then gap / in-bar stop-loss and take-profit (a bar touching both is a
  // stop-loss).
  std::optional<ExitHit> check_basic_exits(const Bar& bar) const noexcept;
  // Levels judged against the finer bars of `main` (no gap rule); without levels, the rule exits of the main bar.
  std::optional<IntrabarExitHit> process_intrabar_exits(const Bar& main, std::span<const Bar> finer) const noexcept;
  // A bar's exit step while a position is open, as every run makes it: the controller's update, then the first
  // exit of check_basic_exits tallied and booked. Returns the side closed (1 long, -1 short), or 0.
  std::int32_t apply_exits(const Bar& bar);
  // Fixes the exit fill and fee rates and closes the position; the caller books the trade with record_trade.
  std::optional<TradeResult> close_position_internal(std::int64_t exit_time, ExitReason reason, double raw_price);
  // Adds one close to the tallies: all closes, and the reason's own count where it has one.
  void tally_close(ExitReason reason) noexcept;
  // close_position_internal then record_trade of the trade, as every loop books an exit.
  void close_and_book(std::int64_t exit_time, ExitReason reason, double raw_price);

  BacktestResult run_with_bars_and_signals(std::span<const Bar> bars, std::span<const BarSignal> signals);
  // `finer` bars in time order; each main bar's window runs to the next main bar's timestamp (the last one's
  // to its own timestamp + 3600).
  BacktestResult run_intrabar_with_bars_and_signals(std::span<const Bar> bars, std::span<const Bar> finer,
                                                    std::span<const BarSignal> signals);

  // The same runs with one direction per bar and one set of levels (`levels`, its direction unused) shared by
  // every bar: what rule-driven generation produces, at one byte per bar instead of a whole BarSignal.
  BacktestResult run_with_bars_and_directions(std::span<const Bar> bars, std::span<const std::int8_t> directions,
                                              const BarSignal& levels);
  BacktestResult run_intrabar_with_bars_and_directions(std::span<const Bar> bars, std::span<const Bar> finer,
                                                       std::span<const std::int8_t> directions,
                                                       const BarSignal& levels);

  // run_with_bars_and_directions (or, with `finer`, its intrabar form) for a caller that reads only the run's
  // figures (an exit grid's points): the same bars, fills and closes, end-of-data close included, with each bar's
  // mark fed to `figures` instead of the curves, and the trades counted, not listed (unless keep_trades is set).
  // The engine's state afterwards is the full run's; detail::point_result reads its figures from it.
  void run_directions_into(std::span<const Bar> bars, std::optional<std::span<const Bar>> finer,
                           std::span<const std::int8_t> directions, const BarSignal& levels,
                           RunningEquityFigures& figures);

  // The same run in pieces, for a caller running several points over the same bars a block at a time (so that
  // the block's bars are read from cache by every point): begin, then the bars [first, last) of `bars` piece by
  // piece in order, then finish with the end-of-data close. Only where run_in_pieces() holds (a controller whose
  // one rule is the trailing stop, or none, and no trade list), on the main bars.
  bool runs_in_pieces() const noexcept;
  void begin_directions_run(RunningEquityFigures& figures);
  void run_directions_piece(std::span<const Bar> bars, std::size_t first, std::size_t last,
                            std::span<const std::int8_t> directions, const BarSignal& levels,
                            RunningEquityFigures& figures);
  void finish_directions_run(std::span<const Bar> bars);

  // Marks the open position to `price` and appends one equity point.
  void update_portfolio_value(std::int64_t timestamp, double price);
  // The exit optimiser's replay of one grid point over the engine's current state (reset by the caller, with the
  // controller and keep_trades set): per bar the controller update and exits, then the signal with the point's
  // levels (per cent, measured from the entry's fill) in place of its absolute ones, then the mark, fed to
  // `figures`. No end-of-data close. Values are those of update_exit_controller, check_basic_exits,
  // process_signal_transition and mark_to_market stepped bar by bar.
  void replay_exit_point(std::span<const Bar> bars, std::span<const BarSignal> signals,
                         std::optional<double> take_profit_pct, std::optional<double> stop_loss_pct,
                         RunningEquityFigures& figures);

  // The same mark without the equity point, for loops that keep running figures instead of the curve (the exit
  // optimiser); returns the new current_equity. Inline: every bar of every run and grid point marks.
  double mark_to_market(double price) noexcept;
  // The result document of the run so far; never changes the engine.
  BacktestResult generate_backtest_result(std::optional<PriceMark> mark = std::nullopt) const;
  // The same document without a mark, built by moving the trades and the equity curve out of the engine instead
  // of copying them (they are the bulk of a long run's memory); the engine keeps every other part of its state.
  // The run loops end with it.
  BacktestResult take_backtest_result();
  // Hands a result the caller is done with back to the engine: its next runs fill the same lists again instead
  // of fresh memory, which costs more than the run itself on long histories. For callers that run many times
  // (sweeps, windows, repeated requests).
  void recycle(BacktestResult&& spent) noexcept;

  // Reserves the equity curve for `marks` more points, so that a caller marking bar by bar allocates nothing.
  void reserve_marks(std::size_t marks);
  // Whether booked trades are kept in `trades` (see keep_trades).
  void keep_trade_list(bool on) noexcept { keep_trades = on; }
  // Takes over a position opened elsewhere (a caller's held position): direction 1 or -1, at `entry_price` and
  // `quantity` as given, without levels, fill costs or sizing; any other direction leaves the engine flat.
  void assume_position(std::int32_t direction, double entry_price, double quantity, std::int64_t entry_time) noexcept;

  std::uint64_t risk_rejections_total() const noexcept;
  std::uint64_t risk_rejection_count(RiskRejection code) const noexcept {
    return risk_rejections[static_cast<std::size_t>(code)];
  }

  // State, public like the settings: the learning environments and the exit optimiser step the engine through
  // the operations above and read it directly.
  EngineConfig config;
  Position position;
  std::optional<ExitController> exit_controller;
  std::vector<TradeResult> trades;
  std::vector<double> equity_curve;
  std::vector<std::int64_t> equity_curve_timestamps;
  double current_equity = 0.0;
  double realized_pnl = 0.0;
  // Count per refusal code; a code with count 0 has never been refused.
  std::array<std::uint64_t, kRiskRejectionCount> risk_rejections{};
  std::uint64_t synthetic_brackets_applied = 0;
  std::uint64_t brackets_dropped_invalid = 0;
  double peak_position_notional = 0.0;
  double peak_leverage = 0.0;
  std::uint64_t current_bar_index = 0;
  ExitTallies exit_tallies;
  // Main bars of an intrabar run that held a position but had no finer bar in their window, so that no exit was
  // judged on them; the callers of intrabar runs warn of them.
  UncheckedExitBars unchecked_exit_bars;
  // Trades booked since the last reset, and whether record_trade keeps them in `trades`: a replay that reports
  // only their count (the exit optimiser's points) turns the list off and saves building it on every close.
  std::uint64_t trades_booked = 0;
  bool keep_trades = true;
  // Figures of the trades booked while `keep_trades` was off, in booking order, so that a result without the list
  // still counts and sums them as the list would.
  struct UnlistedTrades {
    std::uint64_t winning = 0;
    std::uint64_t losing = 0;
    double win_pnl = -0.0;
    double loss_pnl = -0.0;
    double commission = -0.0;
  };
  UnlistedTrades unlisted;
  // Whether a run keeps its equity curve and timestamps. A caller that reads only the summary of a run (capital,
  // trade counts) turns it off and saves the per-bar lists; the result then has no curves, drawdown series or
  // daily returns, and none of the performance figures (max_drawdown, sharpe_ratio, avg_win, avg_loss) rather
  // than figures of an empty curve.
  bool keep_curves = true;

 private:
  double price_base(const Bar& bar) const noexcept {
    return config.signal_execution_timing == SignalExecutionTiming::NextOpen ? bar.open : bar.close;
  }
  static constexpr double kEpsilon = 2.220446049250313e-16;  // f64 machine epsilon
  static constexpr double kBelowOne = 1.0 - 0x1.0p-50;
  static constexpr double kNormalFloor = 0x1.0p-1000;
  // The same with the equity and the peaks passed in, so that a replay holding them in locals keeps them there.
  void note_exposure_into(double price, double quantity, double equity_now, double& peak_notional,
                          double& peak_lev) const noexcept {
    note_notional_into(max_num(price, 0.0) * max_num(quantity, 0.0) * max_num(config.contract_size, 0.0),
                       equity_now, peak_notional, peak_lev);
  }
  // The same with the notional worked out by the caller, which may keep its per-position factors.
  static void note_notional_into(double notional, double equity_now, double& peak_notional,
                                 double& peak_lev) noexcept {
    if (!std::isfinite(notional)) return;
    const double equity = max_num(equity_now, kEpsilon);
    peak_notional = max_num(peak_notional, notional);
    // Most marks are below the peak leverage, and the division costs more than the rest of the mark. A notional
    // at or under `bound` (a few roundings below peak * equity, and not subnormal) gives a true quotient below
    // the peak, which cannot round above it: the peak stays exactly as the division would leave it.
    // Nor can a notional within the equity once the peak is at least 1 (all-equity sizing marks near 1).
    // Two branches in this order: written as one `a | b`, a compiler is free to test the parts in either order,
    // and with the equity test first (a coin toss in a busy grid) the exit optimiser's replay ran a fifth slower.
    const double bound = peak_lev * equity * kBelowOne;
    if ((notional <= bound) & (bound > kNormalFloor)) return;
    if ((notional <= equity) & (peak_lev >= 1.0)) return;
    peak_lev = max_num(peak_lev, notional / equity);
  }
  // The exit fill of a long or short position: the raw price for take-profit and stop-loss, else after spread and
  // slippage.
  double exit_fill(bool is_long, ExitReason reason, double raw_price) const noexcept;
  // A market fill at `price` after spread and slippage, paid upwards when buying.
  double market_fill(bool buy, double price) const noexcept;
  // Opens `pos` in `direction` (1 or -1) if the entry can be sized on `equity`; the caller closes any open position
  // first. Each level is absent when null, so that a replay giving its own absolute levels builds no signal for
  // each entry; the peaks are passed in, so that the exit optimiser's replay keeps the position, the equity and
  // the peaks in locals across bars instead of storing and reloading the engine's.
  // Automatic brackets (dynamic_tp_sl, for an entry without levels of its own) span r = high - low: 2r to the
  // take-profit, r to the stop. At a close they are measured from that close with that bar's range; a next-open
  // fill comes before its bar's range and close exist, so they are measured from the fill with the range of
  // `signal_bar`, and without one there are none.
  // Forced inline: clang's flatten inlines only the calls written in the flattened function itself, not those
  // inside the rules it inlines, and an entry left as a call put the replay's locals back in memory.
  [[gnu::always_inline]] void open_into(Position& pos, double equity, double& peak_notional, double& peak_lev,
                                        std::int32_t direction, const Bar& bar, const Bar* signal_bar,
                                        const double* take_profit_pct, const double* take_profit,
                                        const double* stop_loss_pct, const double* stop_loss);
  // calculate_position_size on a given equity, as a plain number: the quantity, or NaN with the refusal in
  // `refusal` (a size is finite and positive). On the path from one trade's close to the next entry's size, a
  // double stays in a register where the expected's union went through memory and the integer registers.
  double position_size_on(double equity, bool has_valid_stop_loss, double entry_price, double stop_loss,
                          RiskRejection& refusal) const noexcept;
  // Its part under the caps, the fraction and the risk rule, given the equity, the contract size and the entry's
  // unit value. Kept out of line: inlined beside the plain path, it took that path's registers.
  [[gnu::noinline]] double size_under_rules(double e, bool has_valid_stop_loss, double entry_price, double stop_loss,
                                            double cs, double unit, RiskRejection& refusal) const noexcept;
  // The per-point factors of replay_exit_point: whether the trailing stop is on and its factor for each side,
  // and the point's take-profit and stop-loss as factors of the entry's fill.
  struct ReplayFactors {
    bool trail;
    double trail_long, trail_short, tp_long, tp_short, sl_long, sl_short;
    bool has_tp, has_sl;
  };
  // The factors of a controller's trailing stop and of a point's levels (per cent; absent: off).
  static ReplayFactors replay_factors(const ExitController* ctl, std::optional<double> tp,
                                      std::optional<double> sl) noexcept;
  void replay_point_in_locals(std::span<const Bar> bars, std::span<const BarSignal> signals, ExitController* ctl,
                              const ReplayFactors& k, RunningEquityFigures& figures);
  // run_directions_into's case of a controller whose one rule is the trailing stop, on the main bars, without a
  // trade list: the run loop's steps over the replay's locals.
  void directions_in_locals(std::span<const Bar> bars, std::size_t first, std::size_t last,
                            std::span<const std::int8_t> directions, const BarSignal& levels, ExitController* ctl,
                            const ReplayFactors& k, RunningEquityFigures& figures);
  // The direction closed on the last bar run, for a next-open run continued by the next piece.
  std::int32_t pending_close_ = 0;

  // ---- the bar rules, each written once ----
  // Every rule below is a template over the "book", the state it changes: the engine's own members
  // (MemberBook, for the run loops, the public operations and the general replay), or the replay's locals
  // (LocalBook, in engine.cpp), which keep the position, the money and the peaks in registers across a grid
  // point's bars. Forced inline, so that each loop compiles as if the rule were written out for its state.
  struct MemberBook;
  struct LocalBook;
  // The mark: the open position's P&L at `price` on top of the settled money, and the exposure peaks.
  template <class Book>
  [[gnu::always_inline]] double mark_in(Book& b, double price) noexcept;
  // The close of the open position at `raw_price`: the fill, the fees, the P&L, booked by the book.
  template <class Book>
  [[gnu::always_inline]] void close_in(Book& b, std::int64_t exit_time, ExitReason reason, double raw_price);
  // A signal executing on `bar`: hold, or close at the execution price and open in its direction. With `point`,
  // its take-profit and stop-loss (factors of the entry's fill) replace the signal's absolute levels.
  template <class Book>
  [[gnu::always_inline]] void transition_in(Book& b, const BarSignal& signal, const Bar& bar, const Bar* signal_bar,
                                            const ReplayFactors* point);
  // The replay of one grid point over `b`: exits of a held bar, the signal, the mark.
  template <class Book>
  [[gnu::always_inline]] void replay_bars(Book& b, std::span<const Bar> bars, std::span<const BarSignal> signals,
                                          const ReplayFactors& k, RunningEquityFigures& figures);
  // The run loop of run_with_bars_and_directions over `b` (execution timing, re-entry after a stop, the
  // end-of-data close), each bar's mark fed to `figures`.
  template <class Book>
  [[gnu::always_inline]] void direction_bars(Book& b, std::span<const Bar> bars, std::size_t first, std::size_t last,
                                             std::span<const std::int8_t> directions, const BarSignal& levels,
                                             RunningEquityFigures& figures);
  // The counts and sums of a close booked while the trade list is off.
  static void count_unlisted(UnlistedTrades& into, const Position::CloseFigures& f) noexcept;
  void book_pnl(double pnl) noexcept;
  void reserve_for_run(std::size_t bars);
  // Lists of a recycled result waiting for the next one.
  std::vector<DrawdownPoint> spare_drawdown_;
  // Everything of the result that follows from its trades and curves, which `r` already holds.
  void complete_result(BacktestResult& r, std::optional<PriceMark> mark) const;
  // The loop behind every run; signal_at(i) is the signal of bar i before alignment, n the bars run. `Source`
  // says where exits are judged: on the main bars, or on the finer bars of each main bar's window.
  class MainBars;
  class FinerBars;
  template <class Source>
  [[gnu::always_inline]] std::int32_t apply_exits_from(Source& source, const Bar& bar);
  // `mark(timestamp, price)` ends each bar: update_portfolio_value, or a caller's running figures.
  template <class Source, class SignalAt, class Mark>
  void run_loop(std::span<const Bar> bars, std::size_t n, Source source, SignalAt&& signal_at, Mark&& mark);
  template <class Source, class SignalAt>
  void run_loop(std::span<const Bar> bars, std::size_t n, Source source, SignalAt&& signal_at) {
    run_loop(bars, n, std::move(source), signal_at,
             [this](std::int64_t timestamp, double price) { update_portfolio_value(timestamp, price); });
  }
};

// The engine's own state as a book.
struct BaseTradingEngine::MemberBook {
  BaseTradingEngine& e;
  Position& pos() noexcept { return e.position; }
  double& equity() noexcept { return e.current_equity; }
  double& peak_notional() noexcept { return e.peak_position_notional; }
  double& peak_lev() noexcept { return e.peak_leverage; }
  double contract_size() const noexcept { return e.config.contract_size; }
  double exposure_size() const noexcept { return max_num(e.config.contract_size, 0.0); }
  double exposure_quantity() const noexcept { return max_num(e.position.quantity, 0.0); }
  double settled() const noexcept { return e.config.initial_capital + e.realized_pnl; }
  // Defined in engine.cpp, where the rules that call them live.
  FeeTerms fees() const noexcept;
  void list(std::int64_t exit_time, ExitReason reason, double fill, const Position::CloseFigures& f);
  void settle(double pnl) noexcept;
  void count_signal_close() noexcept;
  void entered(std::int64_t timestamp, double price_base) noexcept;
  ExitHit exit_on(const Bar& bar) noexcept;
  void at_bar(std::size_t i) noexcept;
  void marked(std::int64_t timestamp, double equity, RunningEquityFigures& figures);
};

template <class Book>
[[gnu::always_inline]] inline double BaseTradingEngine::mark_in(Book& b, double price) noexcept {
  const Position& pos = b.pos();
  double unrealized = 0.0;
  const double c = b.contract_size();
  if (pos.is_long()) {
    unrealized = c * (price - pos.entry_price) * pos.quantity;
  } else if (pos.is_short()) {
    unrealized = c * (pos.entry_price - price) * pos.quantity;
  }
  const double equity = b.settled() + unrealized;
  b.equity() = equity;
  if (pos.is_open())
    note_notional_into(max_num(price, 0.0) * b.exposure_quantity() * b.exposure_size(), equity, b.peak_notional(),
                       b.peak_lev());
  return equity;
}

inline double BaseTradingEngine::mark_to_market(double price) noexcept {
  MemberBook b{*this};
  return mark_in(b, price);
}

// Inline: the run loops mark every bar, and as a call it had the loop reload the engine's state after each bar.
[[gnu::always_inline]] inline void BaseTradingEngine::update_portfolio_value(std::int64_t timestamp, double price) {
  const double equity = mark_to_market(price);
  if (!keep_curves) return;
  equity_curve.push_back(equity);
  equity_curve_timestamps.push_back(timestamp);
}

}  // namespace zeph
