// The dashboard document of one finished backtest: its records and writers, the generator that builds it from the
// engine's result and the bars, and the smaller transport copy with LTTB-thinned curves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backtest_api/curve_buffers.h"
#include "engine/bar.h"
#include "engine/dashboard_metrics.h"
#include "engine/records.h"
#include "reports/exit_diagnostics.h"
#include "server/json_stream.h"

namespace zeph {

class JsonWriter;

struct BarOHLCCli {
  std::int64_t timestamp = 0;
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  double volume = 0.0;
};

struct IntrabarPointCli {
  std::int64_t timestamp = 0;
  double price = 0.0;
  double unrealized_pnl = 0.0;
  double price_change_from_entry = 0.0;
  double price_change_pct_from_entry = 0.0;
};

struct ExtendedTradeInfoCli {
  std::int32_t trade_id = 0;
  std::int64_t open_time = 0;
  std::int64_t close_time = 0;
  double entry_price = 0.0;
  double exit_price = 0.0;
  std::string side;
  double profit = 0.0;
  double returns = 0.0;
  std::string exit_reason;
  std::int64_t duration_bars = 0;
  double price_change = 0.0;
  double price_change_pct = 0.0;
  double contract_size = 0.0;
  double quantity = 0.0;
  double commission_amount = 0.0;
  std::optional<double> take_profit;
  std::optional<double> stop_loss;
  std::optional<std::vector<IntrabarPointCli>> intrabar_data;
  double max_favorable_excursion = 0.0;
  double max_adverse_excursion = 0.0;
  double max_favorable_excursion_signed = 0.0;
  double max_adverse_excursion_signed = 0.0;
  std::optional<BarOHLCCli> entry_bar_ohlc;
  std::optional<BarOHLCCli> exit_bar_ohlc;
};

struct PerformanceMetricsCli {
  double total_return = 0.0;
  double annual_return = 0.0;
  std::optional<double> sharpe_ratio;
  std::optional<double> sortino_ratio;
  double calmar_ratio = 0.0;
  double max_drawdown = 0.0;
  double volatility = 0.0;
  double downside_volatility = 0.0;
  double var_95 = 0.0;
  double cvar_95 = 0.0;
  double profit_factor = 0.0;
  double recovery_factor = 0.0;
  double ulcer_index = 0.0;
  double information_ratio = 0.0;
  double treynor_ratio = 0.0;
  double tracking_error = 0.0;
  double jensen_alpha = 0.0;
  std::optional<double> modified_sharpe_ratio;
  double max_drawdown_duration_days = 0.0;
  double sterling_ratio = 0.0;
  double burke_ratio = 0.0;
  double omega_ratio = 0.0;
  double kestner_ratio = 0.0;
  double total_commission = 0.0;
  double commission_pct_of_capital = 0.0;
  double avg_commission_per_trade = 0.0;
  double commission_impact_on_returns = 0.0;
};

struct TradeStatisticsCli {
  std::int32_t total_trades = 0;
  std::int32_t winning_trades = 0;
  std::int32_t losing_trades = 0;
  double win_rate = 0.0;
  double avg_win = 0.0;
  double avg_loss = 0.0;
  double avg_trade = 0.0;
  double largest_win = 0.0;
  double largest_loss = 0.0;
  std::int32_t max_consecutive_wins = 0;
  std::int32_t max_consecutive_losses = 0;
  double avg_trade_duration = 0.0;
  double avg_bars_in_trade = 0.0;
  double expectancy = 0.0;
  double kelly_criterion = 0.0;
};

struct DrawdownPointCli {
  std::int64_t timestamp = 0;
  double drawdown = 0.0;
  double drawdown_pct = 0.0;
  double peak_equity = 0.0;
  double current_equity = 0.0;
};

struct MonthlyReturnCli {
  std::int32_t year = 0;
  std::int32_t month = 0;
  double return_pct = 0.0;
  std::int32_t trades_count = 0;
};

// One point per bar: pooled storage (see curve_buffers.h).
using EquityCurveCli = std::vector<EquityPointCli, CurveAllocator<EquityPointCli>>;
using DrawdownCurveCli = std::vector<DrawdownPointCli, CurveAllocator<DrawdownPointCli>>;

struct DashboardResultCli {
  BacktestResult backtest_result;
  std::vector<ExtendedTradeInfoCli> extended_trades;
  PerformanceMetricsCli performance_metrics;
  EquityCurveCli equity_curve;
  DrawdownCurveCli drawdown_curve;
  std::vector<MonthlyReturnCli> monthly_returns;
  TradeStatisticsCli trade_statistics;
  std::string mode = "standard";
  std::optional<std::uint64_t> trades_truncated_total;  // left out of the JSON when absent
  ExitDiagnosticsCli exit_diagnostics;
};

void write_json(JsonWriter& w, const BarOHLCCli& b);
void write_json(JsonWriter& w, const IntrabarPointCli& p);
void write_json(JsonWriter& w, const ExtendedTradeInfoCli& t);
void write_json(JsonWriter& w, const PerformanceMetricsCli& m);
void write_json(JsonWriter& w, const TradeStatisticsCli& s);
void write_json(JsonWriter& w, const EquityPointCli& p);
void write_json(JsonWriter& w, const DrawdownPointCli& p);
void write_json(JsonWriter& w, const MonthlyReturnCli& m);
void write_json(JsonWriter& w, const DashboardResultCli& d);

// The text of write_json(DashboardResultCli) as steps that write it piece by piece (for streamed answers); the
// steps read `d`, which must outlive them.
void dashboard_json_steps(JsonSteps& steps, const DashboardResultCli& d);

// The same records with their keys in byte order, as the views that answer generic values show them. Written
// straight to text: a curve of millions of points never becomes a tree of generic values.
void write_json_sorted(JsonWriter& w, const ExtendedTradeInfoCli& t);
void write_json_sorted(JsonWriter& w, const PerformanceMetricsCli& m);
void write_json_sorted(JsonWriter& w, const EquityPointCli& p);
void write_json_sorted(JsonWriter& w, const DrawdownPointCli& p);
void write_json_sorted(JsonWriter& w, const MonthlyReturnCli& m);

// The generator's settings. Only the capital and the contract size shape the document itself.
struct DashboardGeneratorCli {
  double initial_capital = 100000.0;
  double commission = 0.0;
  double slippage = 0.0;
  double contract_size = 1.0;
  bool has_intrabar = false;

  // A pure computation: every input gives a document. Bars and intrabar bars must be in ascending time order.
  DashboardResultCli generate_dashboard(BacktestResult result, std::span<const Bar> bars,
                                        std::optional<std::span<const Bar>> intrabar_bars,
                                        std::optional<std::string_view> mode = std::nullopt) const;
};

// The median bar spacing (upper median of the non-zero gaps), at least 1; 60 without a positive gap.
std::int64_t bar_interval(std::span<const Bar> bars);
// Middle of the ascending values, the mean of the two middle ones for an even count; 0 for none.
double median_of(std::vector<double> values);

inline constexpr std::size_t kTransportTradeCap = 10'000;
inline constexpr std::uint64_t kDefaultMaxPoints = 2'000;

// Largest-triangle-three-buckets selection: exactly `threshold` ascending indices, or every index when the
// threshold is at least the length or at most 2.
std::vector<std::size_t> lttb_indices(std::span<const double> xs, std::span<const double> ys, std::uint64_t threshold);
EquityCurveCli downsample_equity_curve(std::span<const EquityPointCli> points, std::uint64_t max_points);
DrawdownCurveCli downsample_drawdown_curve(std::span<const DrawdownPointCli> points, std::uint64_t max_points);

// The transport copy: no duplicated bulky arrays, at most 10,000 trades without intrabar paths, thinned curves.
// Copies only what it keeps.
DashboardResultCli compact_for_transport(const DashboardResultCli& doc, std::uint64_t max_points);

}  // namespace zeph
