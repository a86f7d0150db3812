// The graph strategy's walk over bars from flat: the bookkeeping of the one position it holds and the order of a
// bar's steps (mark, hold, exit check, close, entry check, open). The backtest's signals and the live replay's
// events are both made by this walk, so a strategy enters and leaves on the same bars wherever it is asked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "strategy/graph_strategy.h"

namespace zeph {

// It enters and leaves at the close and keeps the portfolio figures the checks read. The engine, not this book,
// fills a backtest's trades.
struct GraphReplayBook {
  PortfolioState pf;
  PositionSnapshot snap;
  bool in_position = false;
  std::int32_t direction = 0;
  double entry_price = 0.0, peak_price = 0.0, quantity = 0.0;
  std::uint64_t bars_held = 0, wins = 0, losses = 0;

  explicit GraphReplayBook(double initial_capital) : pf(PortfolioState::with_capital(initial_capital)) {}

  // Mark to market at the close, the open position with its direction (a short's gain raises the balance).
  void mark(double close) {
    const double position_pnl = in_position ? quantity * (close - entry_price) * direction : 0.0;
    pf.current_position_pnl = position_pnl;
    pf.unrealized_pnl = position_pnl;
    pf.current_balance = pf.initial_capital + pf.realized_pnl + position_pnl;
    if (pf.current_balance > pf.peak_balance) {
      pf.peak_balance = pf.current_balance;
      pf.current_drawdown = 0.0;
    } else {
      pf.current_drawdown = (pf.peak_balance - pf.current_balance) / pf.peak_balance;
      if (pf.current_drawdown > pf.max_drawdown) pf.max_drawdown = pf.current_drawdown;
    }
    pf.total_pnl = pf.realized_pnl + pf.unrealized_pnl;
  }

  // The held position's best price so far and its age, as the exit checks see them. A side that is not long
  // is followed as a short.
  template <class B>
  void hold(const B& bar) {
    if (direction > 0) {
      if (bar.high > peak_price) peak_price = bar.high;
    } else if (peak_price == 0.0 || bar.low < peak_price) {
      peak_price = bar.low;
    }
    ++bars_held;
    snap.peak_price = peak_price;
    snap.bars_held = bars_held;
  }

  // Closed at the close whatever level the exit named; the booked result.
  double close_at(double close) {
    const double pnl = quantity * (close - entry_price) * direction;
    pf.realized_pnl += pnl;
    pf.total_trades += 1;
    pf.current_position_pnl = 0.0;
    pf.unrealized_pnl = 0.0;
    pf.current_balance = pf.initial_capital + pf.realized_pnl;
    // `pnl >= 0` is false for NaN: a trade whose result is unknown is not counted as a win.
    if (pnl >= 0.0)
      ++wins;
    else
      ++losses;
    pf.win_rate = static_cast<double>(wins) / static_cast<double>(wins + losses);
    in_position = false;
    direction = 0;
    entry_price = peak_price = quantity = 0.0;
    snap = PositionSnapshot{};
    return pnl;
  }

  template <class B>
  void open_at(const B& bar, std::int32_t d, double size) {
    in_position = true;
    direction = d;
    // An unknown (NaN) balance sizes like a spent one: nothing, rather than a NaN quantity that would make every
    // later balance, and every condition that reads one, NaN.
    quantity = size * (pf.current_balance > 0.0 ? pf.current_balance : 0.0) / bar.close;
    entry_price = peak_price = bar.close;
    bars_held = 0;
    snap = {bar.close, bar.close, bar.timestamp, quantity, 0, direction, true};
  }
};

// The walk. `checks` answers first_entry(i, bar, portfolio) -> optional direction of the first entry rule that
// fires, and any_exit(i, bar, position, portfolio) -> whether an exit rule, a level or the holding limit fires.
// `steps` is told what each bar did: held(i), closed(i, bar, pnl), opened(i, bar), flat(i) (no position after
// the bar, closed on it or not).
template <class B, class Checks, class Steps>
void walk_graph(std::span<const B> bars, const StrategyConfig& config, GraphReplayBook& book, Checks& checks,
                Steps& steps) {
  const double size = config.position_size.value_or(1.0);
  for (std::size_t i = 0; i < bars.size(); ++i) {
    const B& bar = bars[i];
    book.mark(bar.close);
    bool closed = false;
    std::int32_t closed_direction = 0;
    if (book.in_position) {
      book.hold(bar);
      if (!checks.any_exit(i, bar, book.snap, book.pf)) {
        steps.held(i);
        continue;
      }
      closed = true;
      closed_direction = book.direction;
      steps.closed(i, bar, book.close_at(bar.close));
    }
    const std::optional<std::int32_t> d = checks.first_entry(i, bar, book.pf);
    if (!d || (closed && *d == closed_direction)) {
      steps.flat(i);
      continue;
    }
    book.open_at(bar, *d, size);
    steps.opened(i, bar);
  }
}

}  // namespace zeph
