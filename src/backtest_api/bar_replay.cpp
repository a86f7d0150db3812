// The open position is marked with its direction (a short's gain raises the balance), as the graph backtest's
// marking does; the balance history of the graph loop is left out because no value a replay's conditions can read
// depends on it (its Sharpe ratio is never updated).
#include "backtest_api/bar_replay.h"

#include <algorithm>
#include <cstdint>

namespace zeph {

std::string_view live_exit_reason(graph::ExitReason r) noexcept {
  switch (r) {
    case graph::ExitReason::TakeProfit:
      return "take_profit";
    case graph::ExitReason::StopLoss:
      return "stop_loss";
    case graph::ExitReason::StrategyExit:
      return "strategy_exit";
    case graph::ExitReason::EndOfData:
      return "end_of_data";
    case graph::ExitReason::MaxHoldTime:
      return "max_hold_time";
  }
  return "strategy_exit";
}

nlohmann::json strategy_risk_json(const CompiledStrategy& strategy) {
  const StrategyConfig& c = strategy.config;
  nlohmann::json risk = nlohmann::json::object();
  risk["max_hold_bars"] = c.max_hold_bars ? nlohmann::json(*c.max_hold_bars) : nlohmann::json(nullptr);
  risk["position_size"] = c.position_size.value_or(1.0);
  risk["stop_loss_pct"] = c.stop_loss_pct ? nlohmann::json(*c.stop_loss_pct) : nlohmann::json(nullptr);
  risk["take_profit_pct"] = c.take_profit_pct ? nlohmann::json(*c.take_profit_pct) : nlohmann::json(nullptr);
  return risk;
}

nlohmann::json replay_bars(const CompiledStrategy& strategy, std::span<const BarWithFeatures> bars,
                           double initial_capital) {
  PortfolioState pf = PortfolioState::with_capital(initial_capital);
  PositionSnapshot pos;
  std::uint64_t wins = 0, losses = 0;
  const double size = strategy.config.position_size.value_or(1.0);
  nlohmann::json events = nlohmann::json::array();

  for (std::size_t i = 0; i < bars.size(); ++i) {
    const BarWithFeatures& bar = bars[i];
    const double close = bar.close;
    const double mark =
        pos.is_open ? pos.quantity * (close - pos.entry_price) * static_cast<double>(pos.direction) : 0.0;
    pf.current_position_pnl = mark;
    pf.unrealized_pnl = mark;
    pf.current_balance = mark + pf.initial_capital + pf.realized_pnl;
    if (pf.current_balance > pf.peak_balance) {
      pf.peak_balance = pf.current_balance;
      pf.current_drawdown = 0.0;
    } else {
      pf.current_drawdown = (pf.peak_balance - pf.current_balance) / pf.peak_balance;
      if (pf.current_drawdown > pf.max_drawdown) pf.max_drawdown = pf.current_drawdown;
    }
    pf.total_pnl = pf.realized_pnl + mark;

    bool closed_here = false;
    std::int32_t closed_direction = 0;
    if (pos.is_open) {
      pos.bars_held += 1;
      if (pos.direction > 0 && bar.high > pos.peak_price) pos.peak_price = bar.high;
      if (pos.direction < 0 && (pos.peak_price == 0.0 || bar.low < pos.peak_price)) pos.peak_price = bar.low;
      const ExitList exits = strategy.check_exit_signals(bar, pos, pf);
      if (exits.empty()) continue;
      const double pnl = pos.quantity * (close - pos.entry_price) * static_cast<double>(pos.direction);
      pf.total_trades += 1;
      pf.current_position_pnl = 0.0;
      pf.unrealized_pnl = 0.0;
      pf.realized_pnl += pnl;
      pf.current_balance = pf.realized_pnl + pf.initial_capital;
      // `pnl >= 0` is false for NaN: a trade whose result is unknown is not counted as a win.
      if (pnl >= 0.0)
        ++wins;
      else
        ++losses;
      pf.win_rate = static_cast<double>(wins) / static_cast<double>(wins + losses);
      nlohmann::json ev = nlohmann::json::object();
      ev["action"] = "exit";
      ev["bar_index"] = static_cast<std::uint64_t>(i);
      ev["pnl"] = pnl;
      ev["price"] = exits.front().first;
      ev["reason"] = std::string(live_exit_reason(exits.front().second));
      ev["timestamp"] = bar.timestamp;
      events.push_back(std::move(ev));
      closed_here = true;
      closed_direction = pos.direction;
      pos = PositionSnapshot{};
    }

    const std::vector<EntrySignal> entries = strategy.check_entry_signals(bar, pf);
    if (entries.empty()) continue;
    const EntrySignal& first = entries.front();
    if (closed_here && first.direction == closed_direction) continue;
    pos.quantity = size * std::max(pf.current_balance, 0.0) / close;
    pos.entry_price = close;
    pos.peak_price = close;
    pos.entry_time = bar.timestamp;
    pos.bars_held = 0;
    pos.direction = first.direction;
    pos.is_open = true;
    nlohmann::json ev = nlohmann::json::object();
    ev["action"] = first.direction > 0 ? "enter_long" : "enter_short";
    ev["bar_index"] = static_cast<std::uint64_t>(i);
    ev["price"] = close;
    ev["signal"] = first.signal;
    ev["timestamp"] = bar.timestamp;
    events.push_back(std::move(ev));
  }

  nlohmann::json out = nlohmann::json::object();
  out["bars_evaluated"] = static_cast<std::uint64_t>(bars.size());
  out["events"] = std::move(events);
  out["final_balance"] = pf.current_balance;
  if (pos.is_open) {
    out["final_position"] = {{"bars_held", pos.bars_held},
                             {"direction", pos.direction},
                             {"entry_price", pos.entry_price},
                             {"peak_price", pos.peak_price}};
  } else {
    out["final_position"] = nullptr;
  }
  out["mode"] = "replay";
  out["risk"] = strategy_risk_json(strategy);
  out["trades_closed"] = wins + losses;
  return out;
}

}  // namespace zeph
