// Builds the dashboard document from a finished run: trades with their bars, equity and drawdown curves, monthly
// returns, trade statistics and exit diagnostics.
#include "backtest_api/dashboard.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>

#include "base/json_writer.h"
#include "base/number_text.h"
#include "base/numeric.h"
#include "base/time_text.h"

namespace zeph {
namespace {

// Below this many bars the document is built on the calling thread: a task costs more than the work.
constexpr std::size_t kParallelBars = std::size_t{1} << 15;

}  // namespace

namespace {

std::uint64_t bits_of(double v) { return std::bit_cast<std::uint64_t>(v); }

std::int64_t absolute_gap(const Bar& a, const Bar& b) {
  const std::int64_t d = saturating_sub(b.timestamp, a.timestamp);
  return d == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max() : (d < 0 ? -d : d);
}

// Regular bars: when the first non-zero gap makes up more than half of the non-zero gaps, it covers the middle of
// their sorted order, so it is their median without a copy of every gap.
struct RegularGap {
  std::size_t nonzero = 0, same = 0;
  std::int64_t first = 0;

  void add(std::int64_t gap) {
    if (gap == 0) return;
    if (nonzero++ == 0) first = gap;
    same += gap == first;
  }
  // The interval bar_interval gives, when the gaps settle it.
  std::optional<std::int64_t> median() const {
    if (nonzero == 0) return 60;
    if (same > nonzero / 2) return std::max<std::int64_t>(first, 1);
    return std::nullopt;
  }
};

}  // namespace

std::int64_t bar_interval(std::span<const Bar> bars) {
  if (bars.size() < 2) return 60;
  RegularGap regular;
  for (std::size_t i = 1; i < bars.size(); ++i) regular.add(absolute_gap(bars[i - 1], bars[i]));
  if (auto g = regular.median()) return *g;

  std::vector<std::int64_t, CurveAllocator<std::int64_t>> gaps;
  gaps.reserve(bars.size() - 1);
  for (std::size_t i = 1; i < bars.size(); ++i) {
    const std::int64_t a = absolute_gap(bars[i - 1], bars[i]);
    if (a != 0) gaps.push_back(a);
  }
  auto mid = gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2);
  std::nth_element(gaps.begin(), mid, gaps.end());
  return std::max<std::int64_t>(*mid, 1);
}

double median_of(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end(), total_order_less);
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

namespace {

bool is_long(const std::string& side) { return side == "long"; }

// The bar stamped exactly `t`, if any.
std::optional<BarOHLCCli> bar_at(std::span<const Bar> bars, std::int64_t t) {
  auto it = std::upper_bound(bars.begin(), bars.end(), t, [](std::int64_t v, const Bar& b) { return v < b.timestamp; });
  if (it == bars.begin()) return std::nullopt;
  --it;
  if (it->timestamp != t) return std::nullopt;
  return BarOHLCCli{it->timestamp, it->open, it->high, it->low, it->close, it->volume};
}

std::span<const Bar>::iterator first_at_or_after(std::span<const Bar> bars, std::int64_t t) {
  return std::lower_bound(bars.begin(), bars.end(), t, [](const Bar& b, std::int64_t v) { return b.timestamp < v; });
}

ExtendedTradeInfoCli extend_trade(const TradeResult& tr, std::int32_t id, std::span<const Bar> bars,
                                  const std::optional<std::span<const Bar>>& intrabar, std::int64_t interval) {
  ExtendedTradeInfoCli t;
  const bool lng = is_long(tr.side);
  t.trade_id = id;
  t.open_time = tr.entry_time;
  t.close_time = tr.exit_time;
  t.entry_price = tr.entry_price;
  t.exit_price = tr.exit_price;
  t.side = tr.side;
  t.profit = tr.pnl;
  t.returns = tr.returns;
  t.exit_reason = std::string(exit_reason_name(tr.exit_reason));
  t.price_change = lng ? tr.exit_price - tr.entry_price : tr.entry_price - tr.exit_price;
  t.price_change_pct = tr.entry_price != 0.0 ? t.price_change / tr.entry_price : 0.0;
  t.contract_size = tr.contract_size;
  t.quantity = tr.quantity;
  t.commission_amount = tr.commission_amount;
  t.take_profit = tr.take_profit;
  t.stop_loss = tr.stop_loss;
  t.entry_bar_ohlc = bar_at(bars, tr.entry_time);
  t.exit_bar_ohlc = bar_at(bars, tr.exit_time);

  double fav = 0.0, adv = 0.0;
  if (intrabar && !intrabar->empty()) {
    std::vector<IntrabarPointCli> path;
    for (auto it = first_at_or_after(*intrabar, tr.entry_time); it != intrabar->end() && it->timestamp <= tr.exit_time;
         ++it) {
      IntrabarPointCli p;
      p.timestamp = it->timestamp;
      p.price = it->close;
      p.price_change_from_entry = lng ? p.price - tr.entry_price : tr.entry_price - p.price;
      p.price_change_pct_from_entry = tr.entry_price != 0.0 ? p.price_change_from_entry / tr.entry_price : 0.0;
      p.unrealized_pnl = tr.contract_size * (tr.quantity * p.price_change_from_entry);
      fav = std::max(fav, p.price_change_from_entry);
      adv = std::min(adv, p.price_change_from_entry);
      path.push_back(p);
    }
    t.intrabar_data = std::move(path);
  } else {
    for (auto it = first_at_or_after(bars, tr.entry_time); it != bars.end() && it->timestamp <= tr.exit_time; ++it) {
      if (lng) {
        fav = std::max(fav, it->high - tr.entry_price);
        adv = std::min(adv, it->low - tr.entry_price);
      } else {
        fav = std::max(fav, tr.entry_price - it->low);
        adv = std::min(adv, tr.entry_price - it->high);
      }
    }
    if (intrabar) t.intrabar_data = std::vector<IntrabarPointCli>{};
  }
  t.max_favorable_excursion_signed = fav;
  t.max_adverse_excursion_signed = adv;
  t.max_favorable_excursion = std::fabs(fav);
  t.max_adverse_excursion = std::fabs(adv);
  t.duration_bars = std::max<std::int64_t>(saturating_sub(tr.exit_time, tr.entry_time) / interval, 0);
  return t;
}

// Month by month returns, one point at a time: the calendar is consulted once per month rather than once per point.
class MonthlyReturns {
 public:
  void add(const EquityPointCli& p) {
    // Within the month of the point before: two comparisons of the stamp, no calendar.
    if (in_run_ && p.timestamp >= first_second_ && p.timestamp < end_second_) {
      end_ = p.equity;
      changed_ += p.returns != 0.0;
      return;
    }
    // The calendar's range: about 262,000 years either side of year 0, as day numbers.
    constexpr std::int64_t kMaxDays = 95'000'000;
    const std::int64_t days = day_number(p.timestamp);
    if (days > kMaxDays || days < -kMaxDays) return;
    if (!in_run_ || days < month_first_ || days >= month_end_) {
      const CivilDate d = civil_from_days(days);
      month_first_ = days - static_cast<std::int64_t>(d.day) + 1;
      const bool december = d.month == 12;
      month_end_ = days_from_civil(december ? d.year + 1 : d.year, december ? 1 : d.month + 1, 1);
      first_second_ = month_first_ * 86400;
      end_second_ = month_end_ * 86400;
      if (!in_run_ || d.year != year_ || d.month != month_) {
        flush();
        in_run_ = true;
        year_ = d.year;
        month_ = d.month;
        start_ = p.equity;
        changed_ = 0;
      }
    }
    end_ = p.equity;
    if (p.returns != 0.0) ++changed_;
  }

  // Every month but the last (still running), in calendar order.
  std::vector<MonthlyReturnCli> finish() {
    flush();
    std::stable_sort(out_.begin(), out_.end(), [](const MonthlyReturnCli& a, const MonthlyReturnCli& b) {
      return a.year != b.year ? a.year < b.year : a.month < b.month;
    });
    if (!out_.empty()) out_.pop_back();
    return std::move(out_);
  }

 private:
  void flush() {
    if (!in_run_) return;
    MonthlyReturnCli m;
    m.year = static_cast<std::int32_t>(year_);
    m.month = static_cast<std::int32_t>(month_);
    m.return_pct = start_ > 0.0 ? (end_ - start_) / start_ * 100.0 : 0.0;
    m.trades_count = changed_;
    out_.push_back(m);
  }

  std::vector<MonthlyReturnCli> out_;
  bool in_run_ = false;
  std::int64_t year_ = 0;
  unsigned month_ = 0;
  double start_ = 0.0, end_ = 0.0;
  std::int32_t changed_ = 0;
  std::int64_t month_first_ = 1, month_end_ = 0;
  std::int64_t first_second_ = 0, end_second_ = 0;  // the same month in Unix seconds
};

// The equity curve, one point per bar, and the spacing of the bars: the one pass that every later part waits for,
// so it does nothing else. Trades enter and leave an open list; only the open list is scanned per bar. The curve is
// appended rather than sized first, so no page is written twice.
RegularGap equity_curve(const std::vector<TradeResult>& trades, std::span<const Bar> bars, double capital,
                        double contract_size, EquityCurveCli& equity_out) {
  equity_out.clear();
  equity_out.reserve(bars.size());
  std::vector<std::uint32_t> by_entry(trades.size()), by_exit(trades.size());
  std::iota(by_entry.begin(), by_entry.end(), 0u);
  std::iota(by_exit.begin(), by_exit.end(), 0u);
  std::stable_sort(by_entry.begin(), by_entry.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return trades[a].entry_time < trades[b].entry_time; });
  std::stable_sort(by_exit.begin(), by_exit.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return trades[a].exit_time < trades[b].exit_time; });
  // The side of a trade is text: read once per trade, not once per bar it is open.
  struct OpenTrade {
    std::uint32_t id;
    bool long_side;
    double entry_price;
    double units;  // contract size x quantity
  };
  std::vector<OpenTrade> open;
  open.reserve(std::min<std::size_t>(trades.size(), 64));
  // The next entry and exit stamps, so that a bar without an event costs two comparisons.
  constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::max();
  const auto entry_at = [&](std::size_t i) { return i < by_entry.size() ? trades[by_entry[i]].entry_time : kNone; };
  const auto exit_at = [&](std::size_t i) { return i < by_exit.size() ? trades[by_exit[i]].exit_time : kNone; };
  std::size_t ei = 0, xi = 0;
  std::int64_t next_entry = entry_at(0), next_exit = exit_at(0);
  double realised = capital, previous = capital, cumulative = 0.0;
  RegularGap gaps;
  for (std::size_t b = 0; b < bars.size(); ++b) {
    const Bar& bar = bars[b];
    if (b > 0) gaps.add(absolute_gap(bars[b - 1], bar));
    if (next_entry <= bar.timestamp) {
      while (ei < by_entry.size() && trades[by_entry[ei]].entry_time <= bar.timestamp) {
        const std::uint32_t id = by_entry[ei++];
        const TradeResult& t = trades[id];
        open.push_back({id, is_long(t.side), t.entry_price, contract_size * t.quantity});
      }
      next_entry = entry_at(ei);
    }
    if (next_exit <= bar.timestamp) {
      while (xi < by_exit.size() && trades[by_exit[xi]].exit_time <= bar.timestamp) {
        const std::uint32_t id = by_exit[xi++];
        auto it = std::find_if(open.begin(), open.end(), [id](const OpenTrade& o) { return o.id == id; });
        if (it != open.end()) {
          *it = open.back();
          open.pop_back();
        }
        realised += trades[id].pnl;
      }
      next_exit = exit_at(xi);
    }
    double open_profit = 0.0;
    for (const OpenTrade& t : open) {
      const double move = t.long_side ? bar.close - t.entry_price : t.entry_price - bar.close;
      open_profit += t.units * move;
    }
    const double equity = realised + open_profit;
    const double r = previous > 0.0 ? (equity - previous) / previous : 0.0;
    cumulative += r;
    equity_out.push_back(EquityPointCli{bar.timestamp, equity, r, cumulative});
    previous = equity;
  }
  return gaps;
}

// Bars per chunk of the drawdown curve.
constexpr std::size_t kDrawdownChunk = std::size_t{1} << 16;

// The drawdown point of every bar, against a running peak that starts at the capital. A running maximum comes out
// the same in any grouping (the first of equal values stays, as one after the other), so on the pool each chunk
// of bars first finds its own highest equity, and then, starting from the peak of the chunks before it, writes
// its points.
void drawdown_curve(std::span<const EquityPointCli> pts, double capital, DrawdownCurveCli& out, bool parallel) {
  const std::size_t n = pts.size();
  out.resize(n);
  const std::size_t chunks = parallel ? std::max<std::size_t>((n + kDrawdownChunk - 1) / kDrawdownChunk, 1) : 1;
  const std::size_t size = (n + chunks - 1) / chunks;
  const auto each_chunk = [&](auto&& f) {
    if (chunks == 1) return f(0);
    tbb::parallel_for(std::size_t{0}, chunks, [&](std::size_t c) { f(c); });
  };
  std::vector<double> start(chunks, capital);
  if (chunks > 1) {
    std::vector<double> highest(chunks, -std::numeric_limits<double>::infinity());
    each_chunk([&](std::size_t c) {
      double top = highest[c];
      for (std::size_t i = c * size; i < std::min(n, (c + 1) * size); ++i) top = std::max(top, pts[i].equity);
      highest[c] = top;
    });
    for (std::size_t c = 1; c < chunks; ++c) start[c] = std::max(start[c - 1], highest[c - 1]);
  }
  each_chunk([&](std::size_t c) {
    double peak = start[c];
    // The fraction below the peak repeats while equity and peak stay: divided once per change.
    std::uint64_t fraction_equity = bits_of(std::numeric_limits<double>::quiet_NaN()), fraction_peak = fraction_equity;
    double fraction = 0.0;
    for (std::size_t i = c * size; i < std::min(n, (c + 1) * size); ++i) {
      const double equity = pts[i].equity;
      peak = std::max(peak, equity);
      const double dd = equity - peak;
      double dd_pct = 0.0;
      if (peak > 0.0) {
        if (bits_of(equity) != fraction_equity || bits_of(peak) != fraction_peak) {
          fraction_equity = bits_of(equity);
          fraction_peak = bits_of(peak);
          fraction = dd / peak;
        }
        dd_pct = fraction * 100.0;
      }
      out[i] = DrawdownPointCli{pts[i].timestamp, dd, dd_pct, peak, equity};
    }
  });
}

// What the document's own metrics read of every point besides the calculator's figures: the mean return and the
// spread around it, the largest return and the months.
struct CurveSums {
  double returns_sum = 0.0;
  double largest_return = 0.0;  // in magnitude
  double squares = 0.0;         // around the mean
  std::vector<MonthlyReturnCli> months;
};

void return_sums(std::span<const EquityPointCli> pts, CurveSums& sums) {
  double sum = 0.0, largest = 0.0;
  for (const auto& p : pts) {
    sum += p.returns;
    largest = std::max(largest, std::fabs(p.returns));
  }
  sums.returns_sum = sum;
  sums.largest_return = largest;
  if (pts.empty()) return;
  const double mean = sum / static_cast<double>(pts.size());
  double sq = 0.0;
  for (const auto& p : pts) sq += (p.returns - mean) * (p.returns - mean);
  sums.squares = sq;
}

std::vector<MonthlyReturnCli> monthly_returns(std::span<const EquityPointCli> pts) {
  MonthlyReturns months;
  for (const auto& p : pts) months.add(p);
  return months.finish();
}

TradeStatisticsCli trade_statistics(const std::vector<TradeResult>& trades, std::int64_t interval) {
  TradeStatisticsCli s;
  const std::int32_t n = saturating_cast<std::int32_t>(static_cast<double>(trades.size()));
  s.total_trades = n;
  if (n < 1) return s;
  double win_sum = 0.0, loss_sum = 0.0, all_sum = 0.0, duration_sum = 0.0;
  double largest_win = 0.0, largest_loss = 0.0;
  std::int32_t wins = 0, losses = 0, win_run = 0, loss_run = 0;
  for (const auto& t : trades) {
    all_sum += t.pnl;
    duration_sum += static_cast<double>(saturating_sub(t.exit_time, t.entry_time));
    if (t.pnl > 0.0) {
      ++wins;
      win_sum += t.pnl;
      largest_win = std::max(largest_win, t.pnl);
      ++win_run;
      loss_run = 0;
    } else if (t.pnl < 0.0) {
      ++losses;
      loss_sum += t.pnl;
      largest_loss = std::min(largest_loss, t.pnl);
      ++loss_run;
      win_run = 0;
    } else {
      win_run = loss_run = 0;
    }
    s.max_consecutive_wins = std::max(s.max_consecutive_wins, win_run);
    s.max_consecutive_losses = std::max(s.max_consecutive_losses, loss_run);
  }
  const double nd = static_cast<double>(n);
  s.winning_trades = wins;
  s.losing_trades = losses;
  s.win_rate = wins / nd * 100.0;
  s.avg_win = wins > 0 ? win_sum / wins : 0.0;
  s.avg_loss = losses > 0 ? loss_sum / losses : 0.0;
  s.avg_trade = all_sum / nd;
  s.largest_win = largest_win;
  s.largest_loss = largest_loss;
  s.avg_trade_duration = duration_sum / nd;
  s.avg_bars_in_trade = s.avg_trade_duration / static_cast<double>(interval);
  const double w = s.win_rate / 100.0;
  s.expectancy = w * s.avg_win + (1.0 - w) * s.avg_loss;
  // Kelly's fraction W - (1 - W) / R with R the win/loss size ratio; undefined without both winners and losers.
  if (wins > 0 && losses > 0 && s.avg_loss != 0.0) {
    const double ratio = s.avg_win / std::fabs(s.avg_loss);
    s.kelly_criterion = w - (1.0 - w) / ratio;
  }
  return s;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lo = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lo(a[i]) != lo(b[i])) return false;
  }
  return true;
}

// Bars a trade was held, counted on the bars themselves: calendar time over the bar interval counts weekends and
// holidays of daily bars as bars. A time between two bars (a finer bar's) belongs to the bar before it.
double held_bars(std::span<const Bar> bars, std::int64_t open_time, std::int64_t close_time) {
  const auto bar_of = [&](std::int64_t t) {
    auto it = std::upper_bound(bars.begin(), bars.end(), t,
                               [](std::int64_t v, const Bar& b) { return v < b.timestamp; });
    return it - bars.begin();
  };
  return static_cast<double>(std::max<std::ptrdiff_t>(bar_of(close_time) - bar_of(open_time), 0));
}

ExitDiagnosticsCli exit_diagnostics(const std::vector<ExtendedTradeInfoCli>& trades, std::span<const Bar> bars) {
  ExitDiagnosticsCli d;
  const std::size_t total = trades.size();
  d.total_trades = total;
  if (total == 0) {
    d.warnings.emplace_back("No trades were produced; exit behavior cannot be validated.");
    return d;
  }
  std::map<std::string, std::vector<double>> pnls;
  std::vector<double> holds;
  holds.reserve(total);
  for (const auto& t : trades) {
    pnls[t.exit_reason].push_back(t.profit);
    ++d.side_counts[t.side];
    holds.push_back(held_bars(bars, t.open_time, t.close_time));
  }
  const double td = static_cast<double>(total);
  std::uint64_t tp = 0, sl = 0, sig = 0;
  for (auto& [reason, values] : pnls) {
    ExitReasonDiagnosticsCli r;
    r.count = values.size();
    const double sum = std::accumulate(values.begin(), values.end(), 0.0);
    r.share_pct = round2(static_cast<double>(r.count) / td * 100.0);
    r.total_pnl = round2(sum);
    r.mean_pnl = round2(sum / static_cast<double>(r.count));
    r.median_pnl = round2(median_of(values));
    if (iequals_ascii(reason, "TakeProfit")) tp += r.count;
    if (iequals_ascii(reason, "StopLoss")) sl += r.count;
    if (iequals_ascii(reason, "Signal") || iequals_ascii(reason, "StrategyExit")) sig += r.count;
    d.by_reason.emplace(reason, r);
  }
  d.take_profit_hit_rate_pct = round2(static_cast<double>(tp) / td * 100.0);
  d.stop_loss_hit_rate_pct = round2(static_cast<double>(sl) / td * 100.0);
  d.signal_exit_rate_pct = round2(static_cast<double>(sig) / td * 100.0);
  d.average_hold_bars = round2(std::accumulate(holds.begin(), holds.end(), 0.0) / td);
  d.median_hold_bars = round2(median_of(std::move(holds)));
  if (tp + sl == 0) {
    d.warnings.emplace_back(sig == total
                                ? "All trades exited by signal; configured TP/SL may be non-binding or absent. "
                                  "Check decimal-fraction units (0.02 = 2%)."
                                : "No TakeProfit or StopLoss exits occurred. Verify exit distances and "
                                  "decimal-fraction units.");
  }
  return d;
}

// Seconds in a 365-day year: how many bars of the run's interval make a year.
constexpr double kSecondsPerYear = 31'536'000.0;
// A deviation of the returns below this share of their largest is the rounding of a flat curve, not risk: the
// Sharpe ratio is left out rather than made huge by it.
constexpr double kFlatDeviationShare = 1e-9;
// Commission shares of the profit are left at 0 for a run that made or lost less than a cent.
constexpr double kLeastProfit = 0.01;

// The equity curve comes first: the pass that writes it also settles the bar interval of regular bars. Meanwhile
// the drawdown curve takes its room (the vector zeroes it, a pass of its own over memory). Answers the interval.
std::int64_t equity_curve_and_interval(const BacktestResult& result, std::span<const Bar> bars, double capital,
                                       double contract_size, bool parallel, DashboardResultCli& doc) {
  RegularGap gaps;
  const auto equity = [&] { gaps = equity_curve(result.trades, bars, capital, contract_size, doc.equity_curve); };
  if (parallel)
    tbb::this_task_arena::isolate(
        [&] { tbb::parallel_invoke(equity, [&] { doc.drawdown_curve.resize(bars.size()); }); });
  else
    equity();
  if (bars.size() < 2) return 60;
  const auto regular = gaps.median();
  return regular ? *regular : bar_interval(bars);
}

// The trades with their bars, their exit diagnostics and their statistics.
void trade_parts(const BacktestResult& result, std::span<const Bar> bars, std::optional<std::span<const Bar>> intrabar,
                 std::int64_t interval, bool parallel, DashboardResultCli& doc) {
  const std::size_t count = result.trades.size();
  doc.extended_trades.resize(count);
  const auto extend = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
      doc.extended_trades[i] = extend_trade(
          result.trades[i], saturating_cast<std::int32_t>(static_cast<double>(i) + 1.0), bars, intrabar, interval);
  };
  if (parallel)
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, 16),
                      [&](const tbb::blocked_range<std::size_t>& r) { extend(r.begin(), r.end()); });
  else
    extend(0, count);
  doc.exit_diagnostics = exit_diagnostics(doc.extended_trades, bars);
  doc.trade_statistics = trade_statistics(result.trades, interval);
}

// What the document's own figures read besides the curves: the calculator's figures, the deepest fall below the
// points' running peak and the sums over every point's return.
struct CurveFigures {
  PerformanceMetrics calc;
  double deepest = 0.0;
  CurveSums sums;
};

// Everything else reads the finished curves and trades, each part writing its own members; long runs do the parts
// at once on the pool (isolated, so a waiting thread never takes up an unrelated outer task).
CurveFigures document_parts(const BacktestResult& result, std::span<const Bar> bars,
                            std::optional<std::span<const Bar>> intrabar, std::int64_t interval, double capital,
                            bool parallel, DashboardResultCli& doc) {
  const auto& pts = doc.equity_curve;
  // The calculator's scratch comes from the curve blocks, which the next run of this length takes again.
  const MetricsScratchSize room = DashboardGenerator::scratch_size(pts.size());
  const CurveScratch<double> logs(room.logs);
  const CurveScratch<std::int64_t> lowest(room.lowest);
  CurveFigures f;
  const auto figures = [&] {
    f.calc = DashboardGenerator::calculate_performance_metrics(result, pts, static_cast<double>(interval),
                                                               MetricsScratch{logs.span(), lowest.span()}, f.deepest);
  };
  const auto curve_sums = [&] { return_sums(pts, f.sums); };
  const auto months = [&] { doc.monthly_returns = monthly_returns(pts); };
  const auto drawdowns = [&] { drawdown_curve(pts, capital, doc.drawdown_curve, parallel); };
  const auto trades = [&] { trade_parts(result, bars, intrabar, interval, parallel, doc); };
  if (parallel) {
    tbb::this_task_arena::isolate([&] { tbb::parallel_invoke(figures, drawdowns, curve_sums, months, trades); });
  } else {
    figures();
    drawdowns();
    curve_sums();
    months();
    trades();
  }
  return f;
}

// The calculator's figures below are replaced here on purpose. The calculator's are report figures: percentages
// rounded to 2 places, Sharpe on returns in excess of a 2 % rate over the sample deviation, the annual return
// compounded over the calendar span, total return and commission shares taken from the curve's first point.
// This document keeps its own long-standing forms: the risk figures unrounded, as fractions (drawdown negative),
// the mean of every point's return over their population deviation with no risk-free rate, the annual return as
// periods times that mean, the run's own total return, commission shares of the starting capital and of the
// run's profit. /api/run-backtest and /api/dashboard-data answer with them in these units (the README's table
// of units), and the archived reports built from this document store them, so they stay as they are.
void document_risk_figures(const BacktestResult& result, std::span<const EquityPointCli> pts, const CurveFigures& f,
                           std::int64_t interval, PerformanceMetricsCli& m) {
  if (!pts.empty()) {
    const double periods = std::max(kSecondsPerYear / static_cast<double>(interval), 1.0);
    const double n = static_cast<double>(pts.size());
    const double mean = f.sums.returns_sum / n;
    const double sd = std::sqrt(f.sums.squares / n);
    if (sd > kFlatDeviationShare * f.sums.largest_return) m.sharpe_ratio = std::sqrt(periods) * mean / sd;
    m.volatility = std::sqrt(periods) * sd;
    m.annual_return = periods * mean;
    // The deepest fall below the running peak of the points themselves (which, unlike the drawdown curve's,
    // starts at the first point rather than at the capital): the calculator's, unrounded.
    m.max_drawdown = f.deepest;
  }
  m.total_return = result.total_return;
}

void document_commission_figures(const BacktestResult& result, std::span<const EquityPointCli> pts,
                                 PerformanceMetricsCli& m) {
  const double c = result.total_commission;
  m.total_commission = round2(c);
  // The floor only keeps a run without capital from dividing by zero.
  const double base = std::max({result.initial_capital, pts.empty() ? 0.0 : pts.front().equity, 1e-12});
  m.commission_pct_of_capital = round2(c / base * 100.0);
  m.avg_commission_per_trade = result.total_trades > 0 ? round2(c / static_cast<double>(result.total_trades)) : 0.0;
  const double pnl = std::fabs(result.final_capital - result.initial_capital);
  m.commission_impact_on_returns = pnl > kLeastProfit ? round2(c / pnl * 100.0) : 0.0;
}

// The calculator's figures the document takes as they are.
void calculator_figures(const PerformanceMetrics& calc, PerformanceMetricsCli& m) {
  m.sortino_ratio = calc.sortino_ratio;
  m.modified_sharpe_ratio = calc.modified_sharpe_ratio;
  m.calmar_ratio = calc.calmar_ratio;
  m.downside_volatility = calc.downside_volatility;
  m.var_95 = calc.var_95;
  m.cvar_95 = calc.cvar_95;
  m.profit_factor = calc.profit_factor;
  m.recovery_factor = calc.recovery_factor;
  m.ulcer_index = calc.ulcer_index;
  m.information_ratio = calc.information_ratio;
  m.treynor_ratio = calc.treynor_ratio;
  m.tracking_error = calc.tracking_error;
  m.jensen_alpha = calc.jensen_alpha;
  m.max_drawdown_duration_days = calc.max_drawdown_duration_days;
  m.sterling_ratio = calc.sterling_ratio;
  m.burke_ratio = calc.burke_ratio;
  m.omega_ratio = calc.omega_ratio;
  m.kestner_ratio = calc.kestner_ratio;
}

}  // namespace

DashboardResultCli DashboardGeneratorCli::generate_dashboard(BacktestResult result, std::span<const Bar> bars,
                                                             std::optional<std::span<const Bar>> intrabar,
                                                             std::optional<std::string_view> mode) const {
  DashboardResultCli doc;
  const bool parallel = bars.size() >= kParallelBars;
  const std::int64_t interval = equity_curve_and_interval(result, bars, initial_capital, contract_size, parallel, doc);
  const CurveFigures figures = document_parts(result, bars, intrabar, interval, initial_capital, parallel, doc);
  PerformanceMetricsCli& m = doc.performance_metrics;
  document_risk_figures(result, doc.equity_curve, figures, interval, m);
  document_commission_figures(result, doc.equity_curve, m);
  calculator_figures(figures.calc, m);
  doc.mode = mode ? std::string(*mode) : std::string("standard");
  doc.backtest_result = std::move(result);
  return doc;
}

}  // namespace zeph
