// The records a backtest produces: why a trade closed, the closed trade, the result document and its two series,
// each with its JSON form (keys in declaration order, absent levels as null).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/bar.h"

namespace zeph {

class JsonWriter;
enum class JsonLayout;

// Why a trade or a graph position closed. "No exit" inside the engine is an empty optional, never a member. The
// engine's own rules never close for MaxHoldTime (its holding limit is MaxBarsReached); a graph strategy's
// holding limit does.
enum class ExitReason : std::uint8_t {
  None,
  TakeProfit,
  StopLoss,
  Signal,
  EndOfData,
  StrategyExit,
  MaxBarsReached,
  MaxTimeReached,
  NightExit,
  MaxDrawdown,
  MinProfitReached,
  MaxHoldTime,
};

// "TakeProfit", "MaxBarsReached", ...: the form of trade lists and graph traces.
std::string_view exit_reason_name(ExitReason r) noexcept;
// "take_profit", "max_hold_time", ...: the form of the live signal answers.
std::string_view exit_reason_event_name(ExitReason r) noexcept;

struct TradeResult {
  std::int64_t entry_time = 0;
  std::int64_t exit_time = 0;
  double entry_price = 0.0;
  double exit_price = 0.0;
  std::string side;  // "long" or "short"
  double pnl = 0.0;
  double returns = 0.0;  // percent of entry notional
  ExitReason exit_reason = ExitReason::None;
  double contract_size = 0.0;
  double quantity = 0.0;
  double commission_amount = 0.0;
  std::optional<double> take_profit;
  std::optional<double> stop_loss;
};

struct DrawdownPoint {
  std::int64_t timestamp = 0;
  double drawdown = 0.0;  // fraction below the running peak
};

struct DailyReturn {
  std::string date;         // "%Y-%m-%d", UTC
  double return_pct = 0.0;  // a fraction, despite the name
};

// Named figures of a run. Built once per run, so an ordered map costs nothing that matters and gives a stable
// member order in the JSON.
using MetricMap = std::map<std::string, double>;

struct BacktestResult {
  double initial_capital = 0.0;
  double final_capital = 0.0;
  double total_return = 0.0;
  std::uint64_t total_trades = 0;
  std::uint64_t winning_trades = 0;
  std::uint64_t losing_trades = 0;
  std::vector<double> equity_curve;
  std::vector<std::int64_t> equity_curve_timestamps;
  std::vector<TradeResult> trades;
  MetricMap metrics;
  MetricMap trade_analysis;
  double total_commission = -0.0;  // a sum that starts from negative zero
  std::vector<DrawdownPoint> drawdown_series;
  std::vector<DailyReturn> daily_returns;
};

void write_json(JsonWriter& w, ExitReason r);
void write_json(JsonWriter& w, const Bar& b);
void write_json(JsonWriter& w, const TradeResult& t);
void write_json(JsonWriter& w, const DrawdownPoint& p);
void write_json(JsonWriter& w, const DailyReturn& d);
void write_json(JsonWriter& w, const BacktestResult& r);
// The same text as write_json, handed over in pieces: whenever `text` (the string `w` writes into) has reached
// `piece` bytes, `drain` is called and must empty it. A result of millions of bars then never exists as one
// string; whatever is left in `text` at the end is the last piece.
void write_json_in_pieces(JsonWriter& w, std::string& text, const BacktestResult& r, std::size_t piece,
                          const std::function<void()>& drain);
// The same text as write_json in `layout`, handed to `sink` in document order. The long lists are formatted in
// blocks on the pool while earlier blocks are being handed over, so a result of millions of bars is written
// at the pace of the disk and never exists whole. `sink` is called from one thread at a time; once it returns
// false nothing more is formatted or handed over.
void write_json_streamed(const BacktestResult& r, JsonLayout layout,
                         const std::function<bool(std::string_view)>& sink);

}  // namespace zeph
