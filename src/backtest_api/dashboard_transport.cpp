// The dashboard's transport copy: LTTB-thinned curves and a capped trade list.
#include "backtest_api/dashboard.h"

#include <algorithm>
#include <cmath>

namespace zeph {

// Shrinks a finished dashboard into a smaller copy for sending, leaving the input as it is.
// compact_for_transport copies the members it keeps one by one, caps the trade list and hands each
// curve to downsample. That splits the points into two columns of numbers, asks lttb_indices which
// positions to keep and copies those points unaltered. The selection keeps the first and last
// point and takes one from each bucket between them: the one forming the largest triangle with the
// point kept before it and the mean of the next bucket.
std::vector<std::size_t> lttb_indices(std::span<const double> xs, std::span<const double> ys, std::uint64_t threshold) {
  const std::size_t len = std::min(xs.size(), ys.size());
  std::vector<std::size_t> out;
  // The early return also keeps the divisor threshold - 2 above 0 further down.
  if (threshold >= len || threshold <= 2) {
    out.resize(len);
    std::iota(out.begin(), out.end(), std::size_t{0});
    return out;
  }
  const std::size_t buckets = static_cast<std::size_t>(threshold) - 2;
  out.reserve(static_cast<std::size_t>(threshold));
  // With 12 points and a threshold of 7, this is 10 / 5 = 2: the five buckets are 1-2, 3-4, 5-6,
  // 7-8 and 9-10, with 0 and 11 kept outright. Bucket 0 is judged against the mean of 3-4, the
  // last one against point 11 alone.
  const double every = static_cast<double>(len - 2) / static_cast<double>(threshold - 2);
  std::size_t a = 0;
  out.push_back(0);
  for (std::size_t i = 0; i < buckets; ++i) {
    const std::size_t start = std::min(static_cast<std::size_t>(every * static_cast<double>(i + 1)) + 1, len - 1);
    const std::size_t end = std::min(static_cast<std::size_t>(every * static_cast<double>(i + 2)) + 1, len);
    const std::size_t count = std::max<std::size_t>(end > start ? end - start : 0, 1);
    double ax = 0.0, ay = 0.0;
    for (std::size_t k = start; k < end; ++k) {
      ax += xs[k];
      ay += ys[k];
    }
    ax /= static_cast<double>(count);
    ay /= static_cast<double>(count);
    const std::size_t from = std::min(static_cast<std::size_t>(every * static_cast<double>(i)) + 1, len - 1);
    const std::size_t to = std::min(std::max(start, from + 1), len);
    // Starting below 0 lets a flat stretch, where each area is 0, still choose its first point. A
    // NaN area never compares greater, so it cannot be chosen over `from`.
    double best = -1.0;
    std::size_t chosen = from;
    for (std::size_t j = from; j < to; ++j) {
      // Twice the triangle's area: the areas are only compared, so the half is left off.
      const double area = std::fabs((xs[a] - ax) * (ys[j] - ys[a]) - (ay - ys[a]) * (xs[a] - xs[j]));
      if (area > best) {
        best = area;
        chosen = j;
      }
    }
    out.push_back(chosen);
    a = chosen;
  }
  out.push_back(len - 1);
  return out;
}

namespace {

template <class Out, class P, class Y>
Out downsample(std::span<const P> points, std::uint64_t max_points, Y y_of) {
  // A limit of 0, 1 or 2 also gives the whole curve, by way of lttb_indices.
  if (max_points >= points.size()) return Out(points.begin(), points.end());
  std::vector<double, CurveAllocator<double>> xs(points.size()), ys(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    xs[i] = static_cast<double>(points[i].timestamp);
    ys[i] = y_of(points[i]);
  }
  const auto idx = lttb_indices(xs, ys, max_points);
  Out out;
  out.reserve(idx.size());
  for (std::size_t i : idx) out.push_back(points[i]);
  return out;
}

}  // namespace

EquityCurveCli downsample_equity_curve(std::span<const EquityPointCli> points, std::uint64_t max_points) {
  return downsample<EquityCurveCli>(points, max_points, [](const EquityPointCli& p) { return p.equity; });
}

// Judged by the percentage and apart from the equity curve, so the two thinned curves need not
// share timestamps.
DrawdownCurveCli downsample_drawdown_curve(std::span<const DrawdownPointCli> points, std::uint64_t max_points) {
  return downsample<DrawdownCurveCli>(points, max_points, [](const DrawdownPointCli& p) { return p.drawdown_pct; });
}

DashboardResultCli compact_for_transport(const DashboardResultCli& doc, std::uint64_t max_points) {
  DashboardResultCli out;
  const BacktestResult& r = doc.backtest_result;
  BacktestResult& c = out.backtest_result;
  // The result's own equity curve, its timestamps, trades and drawdown series are not copied; the
  // daily returns are.
  c.initial_capital = r.initial_capital;
  c.final_capital = r.final_capital;
  c.total_return = r.total_return;
  c.total_trades = r.total_trades;
  c.winning_trades = r.winning_trades;
  c.losing_trades = r.losing_trades;
  c.metrics = r.metrics;
  c.trade_analysis = r.trade_analysis;
  c.total_commission = r.total_commission;
  c.daily_returns = r.daily_returns;

  const std::size_t kept = std::min(doc.extended_trades.size(), kTransportTradeCap);
  // A total the document already carries survives when its list fits the cap. 12,000 trades become
  // 10,000 with a total of 12,000, and compacting that copy again still reports 12,000.
  out.trades_truncated_total = doc.trades_truncated_total;
  if (doc.extended_trades.size() > kTransportTradeCap) out.trades_truncated_total = doc.extended_trades.size();
  out.extended_trades.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) {
    const ExtendedTradeInfoCli& t = doc.extended_trades[i];
    // Copy around the intrabar path rather than copying it and dropping it.
    ExtendedTradeInfoCli k;
    // A member added to the trade record must be added here too, or the copy carries its default.
    k.trade_id = t.trade_id;
    k.open_time = t.open_time;
    k.close_time = t.close_time;
    k.entry_price = t.entry_price;
    k.exit_price = t.exit_price;
    k.side = t.side;
    k.profit = t.profit;
    k.returns = t.returns;
    k.exit_reason = t.exit_reason;
    k.duration_bars = t.duration_bars;
    k.price_change = t.price_change;
    k.price_change_pct = t.price_change_pct;
    k.contract_size = t.contract_size;
    k.quantity = t.quantity;
    k.commission_amount = t.commission_amount;
    k.take_profit = t.take_profit;
    k.stop_loss = t.stop_loss;
    k.max_favorable_excursion = t.max_favorable_excursion;
    k.max_adverse_excursion = t.max_adverse_excursion;
    k.max_favorable_excursion_signed = t.max_favorable_excursion_signed;
    k.max_adverse_excursion_signed = t.max_adverse_excursion_signed;
    k.entry_bar_ohlc = t.entry_bar_ohlc;
    k.exit_bar_ohlc = t.exit_bar_ohlc;
    out.extended_trades.push_back(std::move(k));
  }
  out.performance_metrics = doc.performance_metrics;
  out.equity_curve = downsample_equity_curve(doc.equity_curve, max_points);
  out.drawdown_curve = downsample_drawdown_curve(doc.drawdown_curve, max_points);
  out.monthly_returns = doc.monthly_returns;
  out.trade_statistics = doc.trade_statistics;
  out.mode = doc.mode;
  out.exit_diagnostics = doc.exit_diagnostics;
  return out;
}


}  // namespace zeph
