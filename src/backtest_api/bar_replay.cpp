// The live replay walks the caller's bars as the graph backtest does (one walk, one bookkeeping), with the
// strategy's checks on the bars' own values. The balance history of the graph loop is left out because no value
// a replay's conditions can read depends on it (its Sharpe ratio is never updated).
#include "backtest_api/bar_replay.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "strategy/graph_replay.h"

namespace zeph {

nlohmann::json strategy_risk_json(const CompiledStrategy& strategy) {
  const StrategyConfig& c = strategy.config;
  nlohmann::json risk = nlohmann::json::object();
  risk["max_hold_bars"] = c.max_hold_bars ? nlohmann::json(*c.max_hold_bars) : nlohmann::json(nullptr);
  risk["position_size"] = c.position_size.value_or(1.0);
  risk["stop_loss_pct"] = c.stop_loss_pct ? nlohmann::json(*c.stop_loss_pct) : nlohmann::json(nullptr);
  risk["take_profit_pct"] = c.take_profit_pct ? nlohmann::json(*c.take_profit_pct) : nlohmann::json(nullptr);
  return risk;
}

namespace {

// The strategy's own checks on the caller's bars, each keeping what its last call found for the events.
struct CallerBarChecks {
  const CompiledStrategy& strategy;
  ExitList exits;
  std::string signal;

  std::optional<std::int32_t> first_entry(std::size_t, const BarWithFeatures& bar, const PortfolioState& pf) {
    std::vector<EntrySignal> entries = strategy.check_entry_signals(bar, pf);
    if (entries.empty()) return std::nullopt;
    signal = std::move(entries.front().signal);
    return entries.front().direction;
  }
  bool any_exit(std::size_t, const BarWithFeatures& bar, const PositionSnapshot& pos, const PortfolioState& pf) {
    exits = strategy.check_exit_signals(bar, pos, pf);
    return !exits.empty();
  }
};

// An event for each entry and exit: the exit at the level its first rule named, booked at the close.
struct EventSteps {
  const GraphReplayBook& book;
  const CallerBarChecks& checks;
  nlohmann::json events = nlohmann::json::array();

  void held(std::size_t) {}
  void flat(std::size_t) {}
  void closed(std::size_t i, const BarWithFeatures& bar, double pnl) {
    nlohmann::json ev = nlohmann::json::object();
    ev["action"] = "exit";
    ev["bar_index"] = static_cast<std::uint64_t>(i);
    ev["pnl"] = pnl;
    ev["price"] = checks.exits.front().first;
    ev["reason"] = std::string(exit_reason_event_name(checks.exits.front().second));
    ev["timestamp"] = bar.timestamp;
    events.push_back(std::move(ev));
  }
  void opened(std::size_t i, const BarWithFeatures& bar) {
    nlohmann::json ev = nlohmann::json::object();
    ev["action"] = book.direction > 0 ? "enter_long" : "enter_short";
    ev["bar_index"] = static_cast<std::uint64_t>(i);
    ev["price"] = bar.close;
    ev["signal"] = checks.signal;
    ev["timestamp"] = bar.timestamp;
    events.push_back(std::move(ev));
  }
};

}  // namespace

nlohmann::json replay_bars(const CompiledStrategy& strategy, std::span<const BarWithFeatures> bars,
                           double initial_capital) {
  GraphReplayBook book(initial_capital);
  CallerBarChecks checks{strategy, {}, {}};
  EventSteps steps{book, checks};
  walk_graph(bars, strategy.config, book, checks, steps);

  nlohmann::json out = nlohmann::json::object();
  out["bars_evaluated"] = static_cast<std::uint64_t>(bars.size());
  out["events"] = std::move(steps.events);
  out["final_balance"] = book.pf.current_balance;
  if (book.in_position) {
    out["final_position"] = {{"bars_held", book.bars_held},
                             {"direction", book.direction},
                             {"entry_price", book.entry_price},
                             {"peak_price", book.peak_price}};
  } else {
    out["final_position"] = nullptr;
  }
  out["mode"] = "replay";
  out["risk"] = strategy_risk_json(strategy);
  out["trades_closed"] = book.wins + book.losses;
  return out;
}

}  // namespace zeph
