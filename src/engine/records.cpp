// JSON forms of the backtest records.
#include "engine/records.h"

#include <array>

#include "base/json_writer.h"

namespace zeph {

std::string_view exit_reason_name(ExitReason r) noexcept {
  static constexpr std::array<std::string_view, 11> names = {
      "None",           "TakeProfit",     "StopLoss",  "Signal",      "EndOfData",       "StrategyExit",
      "MaxBarsReached", "MaxTimeReached", "NightExit", "MaxDrawdown", "MinProfitReached"};
  auto i = static_cast<std::size_t>(r);
  return i < names.size() ? names[i] : std::string_view("None");
}

void write_json(JsonWriter& w, ExitReason r) { w.value(exit_reason_name(r)); }

void write_json(JsonWriter& w, const Bar& b) {
  w.begin_object();
  w.field("timestamp", b.timestamp);
  w.field("open", b.open);
  w.field("high", b.high);
  w.field("low", b.low);
  w.field("close", b.close);
  w.field("volume", b.volume);
  w.end_object();
}

void write_json(JsonWriter& w, const TradeResult& t) {
  w.begin_object();
  w.field("entry_time", t.entry_time);
  w.field("exit_time", t.exit_time);
  w.field("entry_price", t.entry_price);
  w.field("exit_price", t.exit_price);
  w.field("side", t.side);
  w.field("pnl", t.pnl);
  w.field("returns", t.returns);
  w.key("exit_reason");
  write_json(w, t.exit_reason);
  w.field("contract_size", t.contract_size);
  w.field("quantity", t.quantity);
  w.field("commission_amount", t.commission_amount);
  w.field("take_profit", t.take_profit);
  w.field("stop_loss", t.stop_loss);
  w.end_object();
}

void write_json(JsonWriter& w, const DrawdownPoint& p) {
  w.begin_object();
  w.field("timestamp", p.timestamp);
  w.field("drawdown", p.drawdown);
  w.end_object();
}

void write_json(JsonWriter& w, const DailyReturn& d) {
  w.begin_object();
  w.field("date", d.date);
  w.field("return_pct", d.return_pct);
  w.end_object();
}

void write_json(JsonWriter& w, const BacktestResult& r) {
  w.begin_object();
  w.field("initial_capital", r.initial_capital);
  w.field("final_capital", r.final_capital);
  w.field("total_return", r.total_return);
  w.field("total_trades", r.total_trades);
  w.field("winning_trades", r.winning_trades);
  w.field("losing_trades", r.losing_trades);
  w.field("equity_curve", r.equity_curve);
  w.field("equity_curve_timestamps", r.equity_curve_timestamps);
  w.field("trades", r.trades);
  w.field("metrics", r.metrics);
  w.field("trade_analysis", r.trade_analysis);
  w.field("total_commission", r.total_commission);
  w.field("drawdown_series", r.drawdown_series);
  w.field("daily_returns", r.daily_returns);
  w.end_object();
}

}  // namespace zeph
