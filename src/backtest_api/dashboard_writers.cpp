// Writes the dashboard document: its records, the document in streamed steps, and the key-sorted forms.
#include "backtest_api/dashboard.h"

#include <span>
#include <string_view>

#include "base/json_writer.h"
#include "base/number_text.h"

namespace zeph {

// Turns the dashboard's records into JSON in three ways: whole, as queued steps, and with sorted
// keys. The whole form nests one write_json per record, while dashboard_json_steps queues small
// closures that later write the same members in the same order, one list element at a time. Both
// end in write_dashboard_tail, which closes the document's object. Since the order of the calls is
// the order of the keys, a member added to a record needs its place in the plain writer and, where
// the record has one, in the sorted writer.
void write_json(JsonWriter& w, const BarOHLCCli& b) {
  w.begin_object();
  w.field("timestamp", b.timestamp);
  w.field("open", b.open);
  w.field("high", b.high);
  w.field("low", b.low);
  w.field("close", b.close);
  w.field("volume", b.volume);
  w.end_object();
}

void write_json(JsonWriter& w, const IntrabarPointCli& p) {
  w.begin_object();
  w.field("timestamp", p.timestamp);
  w.field("price", p.price);
  w.field("unrealized_pnl", p.unrealized_pnl);
  w.field("price_change_from_entry", p.price_change_from_entry);
  w.field("price_change_pct_from_entry", p.price_change_pct_from_entry);
  w.end_object();
}

// Keys follow the order in which the record declares its members. The optional levels, path and
// bars are handed to the writer untested, so how an empty one looks is settled by JsonWriter, not
// here.
void write_json(JsonWriter& w, const ExtendedTradeInfoCli& t) {
  w.begin_object();
  w.field("trade_id", t.trade_id);
  w.field("open_time", t.open_time);
  w.field("close_time", t.close_time);
  w.field("entry_price", t.entry_price);
  w.field("exit_price", t.exit_price);
  w.field("side", t.side);
  w.field("profit", t.profit);
  w.field("returns", t.returns);
  w.field("exit_reason", t.exit_reason);
  w.field("duration_bars", t.duration_bars);
  w.field("price_change", t.price_change);
  w.field("price_change_pct", t.price_change_pct);
  w.field("contract_size", t.contract_size);
  w.field("quantity", t.quantity);
  w.field("commission_amount", t.commission_amount);
  w.field("take_profit", t.take_profit);
  w.field("stop_loss", t.stop_loss);
  w.field("intrabar_data", t.intrabar_data);
  w.field("max_favorable_excursion", t.max_favorable_excursion);
  w.field("max_adverse_excursion", t.max_adverse_excursion);
  w.field("max_favorable_excursion_signed", t.max_favorable_excursion_signed);
  w.field("max_adverse_excursion_signed", t.max_adverse_excursion_signed);
  w.field("entry_bar_ohlc", t.entry_bar_ohlc);
  w.field("exit_bar_ohlc", t.exit_bar_ohlc);
  w.end_object();
}

// The same members appear in write_json_sorted in another order; a metric added to one form only
// would make the two views disagree.
void write_json(JsonWriter& w, const PerformanceMetricsCli& m) {
  w.begin_object();
  w.field("total_return", m.total_return);
  w.field("annual_return", m.annual_return);
  w.field("sharpe_ratio", m.sharpe_ratio);
  w.field("sortino_ratio", m.sortino_ratio);
  w.field("calmar_ratio", m.calmar_ratio);
  w.field("max_drawdown", m.max_drawdown);
  w.field("volatility", m.volatility);
  w.field("downside_volatility", m.downside_volatility);
  w.field("var_95", m.var_95);
  w.field("cvar_95", m.cvar_95);
  w.field("profit_factor", m.profit_factor);
  w.field("recovery_factor", m.recovery_factor);
  w.field("ulcer_index", m.ulcer_index);
  w.field("information_ratio", m.information_ratio);
  w.field("treynor_ratio", m.treynor_ratio);
  w.field("tracking_error", m.tracking_error);
  w.field("jensen_alpha", m.jensen_alpha);
  w.field("modified_sharpe_ratio", m.modified_sharpe_ratio);
  w.field("max_drawdown_duration_days", m.max_drawdown_duration_days);
  w.field("sterling_ratio", m.sterling_ratio);
  w.field("burke_ratio", m.burke_ratio);
  w.field("omega_ratio", m.omega_ratio);
  w.field("kestner_ratio", m.kestner_ratio);
  w.field("total_commission", m.total_commission);
  w.field("commission_pct_of_capital", m.commission_pct_of_capital);
  w.field("avg_commission_per_trade", m.avg_commission_per_trade);
  w.field("commission_impact_on_returns", m.commission_impact_on_returns);
  w.end_object();
}

void write_json(JsonWriter& w, const TradeStatisticsCli& s) {
  w.begin_object();
  w.field("total_trades", s.total_trades);
  w.field("winning_trades", s.winning_trades);
  w.field("losing_trades", s.losing_trades);
  w.field("win_rate", s.win_rate);
  w.field("avg_win", s.avg_win);
  w.field("avg_loss", s.avg_loss);
  w.field("avg_trade", s.avg_trade);
  w.field("largest_win", s.largest_win);
  w.field("largest_loss", s.largest_loss);
  w.field("max_consecutive_wins", s.max_consecutive_wins);
  w.field("max_consecutive_losses", s.max_consecutive_losses);
  w.field("avg_trade_duration", s.avg_trade_duration);
  w.field("avg_bars_in_trade", s.avg_bars_in_trade);
  w.field("expectancy", s.expectancy);
  w.field("kelly_criterion", s.kelly_criterion);
  w.end_object();
}

void write_json(JsonWriter& w, const EquityPointCli& p) {
  w.begin_object();
  w.field("timestamp", p.timestamp);
  w.field("equity", p.equity);
  w.field("returns", p.returns);
  w.field("cumulative_returns", p.cumulative_returns);
  w.end_object();
}

void write_json(JsonWriter& w, const DrawdownPointCli& p) {
  w.begin_object();
  w.field("timestamp", p.timestamp);
  w.field("drawdown", p.drawdown);
  w.field("drawdown_pct", p.drawdown_pct);
  w.field("peak_equity", p.peak_equity);
  w.field("current_equity", p.current_equity);
  w.end_object();
}

void write_json(JsonWriter& w, const MonthlyReturnCli& m) {
  w.begin_object();
  w.field("year", m.year);
  w.field("month", m.month);
  w.field("return_pct", m.return_pct);
  w.field("trades_count", m.trades_count);
  w.end_object();
}

namespace {

// Callers name the point type themselves, because a template argument for the span cannot be
// deduced from a vector.
template <class P>
void write_list(JsonWriter& w, std::span<const P> points) {
  w.begin_array();
  for (const auto& p : points) write_json(w, p);
  w.end_array();
}

}  // namespace

namespace {

// The members after the curves, and the document's end: small, written the same way whole or in steps.
void write_dashboard_tail(JsonWriter& w, const DashboardResultCli& d) {
  w.field("monthly_returns", d.monthly_returns);
  w.field("trade_statistics", d.trade_statistics);
  w.field("mode", d.mode);
  // The key appears only when a total is set, so a reader can take its presence as the sign that
  // the trade list was cut.
  if (d.trades_truncated_total) w.field("trades_truncated_total", *d.trades_truncated_total);
  w.field("exit_diagnostics", d.exit_diagnostics);
  // Closes the object that the caller opened, so nothing of the document may be written after this
  // function.
  w.end_object();
}

}  // namespace

// The order of members here must match dashboard_json_steps, or the streamed text would differ
// from the whole one.
void write_json(JsonWriter& w, const DashboardResultCli& d) {
  w.begin_object();
  w.field("backtest_result", d.backtest_result);
  w.field("extended_trades", d.extended_trades);
  w.field("performance_metrics", d.performance_metrics);
  w.key("equity_curve");
  write_list<EquityPointCli>(w, d.equity_curve);
  w.key("drawdown_curve");
  write_list<DrawdownPointCli>(w, d.drawdown_curve);
  write_dashboard_tail(w, d);
}

namespace {

// Queues a list as an opening step, one call per element and a closing step. Nothing is written
// yet: the size is read now but the elements later, so the list must neither change nor go away
// before the steps have run. The key is held as a view, which is fine for the string literals
// passed here but not for a temporary string.
template <class List>
void list_steps(JsonSteps& s, std::string_view key, const List& list) {
  s.then([key](JsonWriter& w) {
    w.key(key);
    w.begin_array();
  });
  // Only the element at `i` is written per call, so a long curve need not be turned into text in
  // one go.
  s.each(list.size(), [&list](JsonWriter& w, std::size_t i) { w.value(list[i]); });
  s.then([](JsonWriter& w) { w.end_array(); });
}

// Member for member the text of write_json(BacktestResult), with its per-bar lists written element by element.
void backtest_result_steps(JsonSteps& s, const BacktestResult& r) {
  // Capturing `r` by reference binds to the caller's result, not to this function's parameter, so
  // the step stays valid after the return for as long as the document lives.
  s.then([&r](JsonWriter& w) {
    w.begin_object();
    w.field("initial_capital", r.initial_capital);
    w.field("final_capital", r.final_capital);
    w.field("total_return", r.total_return);
    w.field("total_trades", r.total_trades);
    w.field("winning_trades", r.winning_trades);
    w.field("losing_trades", r.losing_trades);
  });
  list_steps(s, "equity_curve", r.equity_curve);
  list_steps(s, "equity_curve_timestamps", r.equity_curve_timestamps);
  list_steps(s, "trades", r.trades);
  // The plain members are split into two groups because the trades come before them and the
  // drawdown series after; merging the groups would change the key order.
  s.then([&r](JsonWriter& w) {
    w.field("metrics", r.metrics);
    w.field("trade_analysis", r.trade_analysis);
    w.field("total_commission", r.total_commission);
  });
  list_steps(s, "drawdown_series", r.drawdown_series);
  list_steps(s, "daily_returns", r.daily_returns);
  // Ends the object begun in the first step of this function, so the steps have to run in the
  // order they were queued.
  s.then([](JsonWriter& w) { w.end_object(); });
}

}  // namespace

void dashboard_json_steps(JsonSteps& s, const DashboardResultCli& d) {
  s.then([](JsonWriter& w) {
    w.begin_object();
    // The key is left without its value here; the first step queued by backtest_result_steps opens
    // the object that supplies it.
    w.key("backtest_result");
  });
  backtest_result_steps(s, d.backtest_result);
  list_steps(s, "extended_trades", d.extended_trades);
  s.then([&d](JsonWriter& w) { w.field("performance_metrics", d.performance_metrics); });
  list_steps(s, "equity_curve", d.equity_curve);
  list_steps(s, "drawdown_curve", d.drawdown_curve);
  // Must be queued last, since the tail also closes the whole document.
  s.then([&d](JsonWriter& w) { write_dashboard_tail(w, d); });
}

namespace {

void write_bar_sorted(JsonWriter& w, const std::optional<BarOHLCCli>& b) {
  // The caller has already written the key, so a missing bar still needs a value after it.
  if (!b) return w.null();
  w.begin_object();
  w.field("close", b->close);
  w.field("high", b->high);
  w.field("low", b->low);
  w.field("open", b->open);
  w.field("timestamp", b->timestamp);
  w.field("volume", b->volume);
  w.end_object();
}

}  // namespace

// Sorting is done by hand through the order of the calls, and nested records need it as well: the
// bars and path points are written here in sorted form because their write_json keeps the declared
// order, with the timestamp first.
void write_json_sorted(JsonWriter& w, const ExtendedTradeInfoCli& t) {
  w.begin_object();
  w.field("close_time", t.close_time);
  w.field("commission_amount", t.commission_amount);
  w.field("contract_size", t.contract_size);
  w.field("duration_bars", t.duration_bars);
  w.key("entry_bar_ohlc");
  write_bar_sorted(w, t.entry_bar_ohlc);
  w.field("entry_price", t.entry_price);
  w.key("exit_bar_ohlc");
  write_bar_sorted(w, t.exit_bar_ohlc);
  w.field("exit_price", t.exit_price);
  w.field("exit_reason", t.exit_reason);
  w.key("intrabar_data");
  // A trade without a path gives null, while a path that is present but empty gives an empty
  // array.
  if (!t.intrabar_data) {
    w.null();
  } else {
    w.begin_array();
    for (const auto& p : *t.intrabar_data) {
      w.begin_object();
      // A key that is the beginning of another sorts before it, so `price` precedes
      // `price_change_from_entry`, and `from` then precedes `pct`.
      w.field("price", p.price);
      w.field("price_change_from_entry", p.price_change_from_entry);
      w.field("price_change_pct_from_entry", p.price_change_pct_from_entry);
      w.field("timestamp", p.timestamp);
      w.field("unrealized_pnl", p.unrealized_pnl);
      w.end_object();
    }
    w.end_array();
  }
  // The plain excursion comes before its `_signed` twin by the same prefix rule, and `adverse`
  // before `favorable`, the reverse of the declared order.
  w.field("max_adverse_excursion", t.max_adverse_excursion);
  w.field("max_adverse_excursion_signed", t.max_adverse_excursion_signed);
  w.field("max_favorable_excursion", t.max_favorable_excursion);
  w.field("max_favorable_excursion_signed", t.max_favorable_excursion_signed);
  w.field("open_time", t.open_time);
  w.field("price_change", t.price_change);
  w.field("price_change_pct", t.price_change_pct);
  w.field("profit", t.profit);
  w.field("quantity", t.quantity);
  w.field("returns", t.returns);
  w.field("side", t.side);
  w.field("stop_loss", t.stop_loss);
  w.field("take_profit", t.take_profit);
  w.field("trade_id", t.trade_id);
  w.end_object();
}

// A new metric belongs at its byte-order place, not at the end. For example, `cvar_95` follows the
// `commission_` keys because v is above o, and `total_return` precedes `tracking_error` because o
// is below r.
void write_json_sorted(JsonWriter& w, const PerformanceMetricsCli& m) {
  w.begin_object();
  w.field("annual_return", m.annual_return);
  w.field("avg_commission_per_trade", m.avg_commission_per_trade);
  w.field("burke_ratio", m.burke_ratio);
  w.field("calmar_ratio", m.calmar_ratio);
  w.field("commission_impact_on_returns", m.commission_impact_on_returns);
  w.field("commission_pct_of_capital", m.commission_pct_of_capital);
  w.field("cvar_95", m.cvar_95);
  w.field("downside_volatility", m.downside_volatility);
  w.field("information_ratio", m.information_ratio);
  w.field("jensen_alpha", m.jensen_alpha);
  w.field("kestner_ratio", m.kestner_ratio);
  w.field("max_drawdown", m.max_drawdown);
  w.field("max_drawdown_duration_days", m.max_drawdown_duration_days);
  w.field("modified_sharpe_ratio", m.modified_sharpe_ratio);
  w.field("omega_ratio", m.omega_ratio);
  w.field("profit_factor", m.profit_factor);
  w.field("recovery_factor", m.recovery_factor);
  w.field("sharpe_ratio", m.sharpe_ratio);
  w.field("sortino_ratio", m.sortino_ratio);
  w.field("sterling_ratio", m.sterling_ratio);
  w.field("total_commission", m.total_commission);
  w.field("total_return", m.total_return);
  w.field("tracking_error", m.tracking_error);
  w.field("treynor_ratio", m.treynor_ratio);
  w.field("ulcer_index", m.ulcer_index);
  w.field("var_95", m.var_95);
  w.field("volatility", m.volatility);
  w.end_object();
}

// Holds the same four members as the plain form, but the timestamp moves from first to last.
void write_json_sorted(JsonWriter& w, const EquityPointCli& p) {
  w.begin_object();
  w.field("cumulative_returns", p.cumulative_returns);
  w.field("equity", p.equity);
  w.field("returns", p.returns);
  w.field("timestamp", p.timestamp);
  w.end_object();
}

// Here `drawdown` stays ahead of `drawdown_pct`, while `current_equity` moves from last to first.
void write_json_sorted(JsonWriter& w, const DrawdownPointCli& p) {
  w.begin_object();
  w.field("current_equity", p.current_equity);
  w.field("drawdown", p.drawdown);
  w.field("drawdown_pct", p.drawdown_pct);
  w.field("peak_equity", p.peak_equity);
  w.field("timestamp", p.timestamp);
  w.end_object();
}

// The month comes first and the year last, so a reader should go by key and not by position.
void write_json_sorted(JsonWriter& w, const MonthlyReturnCli& m) {
  w.begin_object();
  w.field("month", m.month);
  w.field("return_pct", m.return_pct);
  w.field("trades_count", m.trades_count);
  w.field("year", m.year);
  w.end_object();
}

}  // namespace zeph
