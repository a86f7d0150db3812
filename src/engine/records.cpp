// JSON forms of the backtest records.
#include "engine/records.h"

#include <array>
#include <charconv>

#include "base/json_writer.h"
#include "base/number_text.h"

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

namespace {

// Calls the drain between two elements of a long list once the text has grown past a piece.
struct PieceDrain {
  std::string* text = nullptr;
  std::size_t piece = 0;
  const std::function<void()>* drain = nullptr;

  void check() const {
    if (drain != nullptr && text->size() >= piece) (*drain)();
  }
};

template <class T>
void list_field(JsonWriter& w, std::string_view key, const std::vector<T>& list, const PieceDrain& d) {
  w.key(key);
  w.begin_array();
  for (const T& e : list) {
    w.value(e);
    d.check();
  }
  w.end_array();
}

void append_element(std::string& text, double v, const std::string&) { append_json_float(text, v); }
void append_element(std::string& text, std::int64_t v, const std::string&) {
  char buf[24];
  text.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
}
// `frame`: the text around a point's two numbers, split at '\0' (see point_frame).
void append_element(std::string& text, const DrawdownPoint& p, const std::string& frame) {
  const std::size_t first = frame.find('\0'), second = frame.find('\0', first + 1);
  text.append(frame, 0, first);
  append_element(text, p.timestamp, frame);
  text.append(frame, first + 1, second - first - 1);
  append_json_float(text, p.drawdown);
  text.append(frame, second + 1, std::string::npos);
}

// What the writer puts around a drawdown point's two numbers at this depth, with '\0' where they go.
std::string point_frame(const JsonWriter& w) {
  const bool pretty = w.layout() == JsonLayout::Pretty;
  const std::string inner = pretty ? "\n" + std::string((w.depth() + 1) * 2, ' ') : "";
  const std::string outer = pretty ? "\n" + std::string(w.depth() * 2, ' ') : "";
  const char* colon = pretty ? ": " : ":";
  std::string frame = "{" + inner + "\"timestamp\"" + colon;
  frame += '\0';
  frame += "," + inner + "\"drawdown\"" + colon;
  frame += '\0';
  frame += outer + "}";
  return frame;
}

// The long lists of a result written a piece at a time: every element after the first is formatted straight into
// the text, with the separator the writer would put before it, instead of token by token through the writer.
template <class T>
void long_list_field(JsonWriter& w, std::string_view key, const std::vector<T>& list, const PieceDrain& d) {
  if (d.drain == nullptr || list.empty()) return list_field(w, key, list, d);
  w.key(key);
  w.begin_array();
  w.value(list.front());  // the writer now knows the list has a member
  std::string& text = *d.text;
  const std::string separator =
      w.layout() == JsonLayout::Pretty ? ",\n" + std::string(w.depth() * 2, ' ') : std::string(",");
  const std::string frame = point_frame(w);
  for (std::size_t i = 1; i < list.size(); ++i) {
    text.append(separator);
    append_element(text, list[i], frame);
    d.check();
  }
  w.end_array();
}

void write_result(JsonWriter& w, const BacktestResult& r, const PieceDrain& d) {
  w.begin_object();
  w.field("initial_capital", r.initial_capital);
  w.field("final_capital", r.final_capital);
  w.field("total_return", r.total_return);
  w.field("total_trades", r.total_trades);
  w.field("winning_trades", r.winning_trades);
  w.field("losing_trades", r.losing_trades);
  long_list_field(w, "equity_curve", r.equity_curve, d);
  long_list_field(w, "equity_curve_timestamps", r.equity_curve_timestamps, d);
  list_field(w, "trades", r.trades, d);
  w.field("metrics", r.metrics);
  w.field("trade_analysis", r.trade_analysis);
  w.field("total_commission", r.total_commission);
  long_list_field(w, "drawdown_series", r.drawdown_series, d);
  list_field(w, "daily_returns", r.daily_returns, d);
  w.end_object();
}

}  // namespace

void write_json(JsonWriter& w, const BacktestResult& r) { write_result(w, r, PieceDrain{}); }

void write_json_in_pieces(JsonWriter& w, std::string& text, const BacktestResult& r, std::size_t piece,
                          const std::function<void()>& drain) {
  write_result(w, r, PieceDrain{&text, piece, &drain});
}

}  // namespace zeph
