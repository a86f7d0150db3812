// Two passes over the bars (intervals, returns), one selection of the median interval, plain sequential sums.
#include "autopilot/profile.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "base/path_text.h"
#include "base/unicode.h"
#include "server/extract.h"
#include "server/http.h"

namespace zeph {
namespace {

using json = nlohmann::json;

// Population standard deviation: the mean of the squared deviations, divided by the count.
double population_std(std::span<const double> v) {
  // An empty span has no mean: dividing by a zero count would give NaN, so callers get 0.0 when
  // there are no returns.
  if (v.empty()) return 0.0;
  double sum = 0.0;
  for (double x : v) sum += x;
  const double mean = sum / static_cast<double>(v.size());
  double sq = 0.0;
  for (double x : v) sq += (x - mean) * (x - mean);
  return std::sqrt(sq / static_cast<double>(v.size()));
}

// Only exact matches, in seconds, get a short name. Any other interval keeps its number, so 120
// becomes "120s", and the 0 of a dataset without increasing timestamps becomes "0s".
std::string timeframe_label(std::uint64_t interval) {
  switch (interval) {
    case 60:
      return "1m";
    case 180:
      return "3m";
    case 300:
      return "5m";
    case 900:
      return "15m";
    case 1800:
      return "30m";
    case 3600:
      return "1h";
    case 7200:
      return "2h";
    case 14400:
      return "4h";
    case 21600:
      return "6h";
    case 28800:
      return "8h";
    case 43200:
      return "12h";
    case 86400:
      return "1d";
    case 604800:
      return "1w";
    default:
      return fmt::format("{}s", interval);
  }
}

// Ignores case, so "Volume" satisfies a search for "volume".
bool has_column(const std::vector<std::string>& columns, std::string_view name) {
  for (const std::string& c : columns)
    if (iequals(c, name)) return true;
  return false;
}

}  // namespace

std::optional<std::string_view> path_file_name(std::string_view path) {
  while (true) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // Removing the dot exposes the slash before it, so the loop must strip slashes again: "a/b/./"
    // shrinks to "a/b/.", then "a/b/", then "a/b". A lone "." shrinks to nothing and ends as no
    // name.
    if (path == "." || path.ends_with("/.")) {
      path.remove_suffix(1);
      continue;
    }
    break;
  }
  std::string_view name = last_path_segment(path);
  if (name.empty() || name == "..") return std::nullopt;
  return name;
}

// For "data/binance_btcusdt-1h.csv" the pieces are tried from the left: "BINANCE" fails and
// "BTCUSDT" is returned, so the rest of the name is never looked at.
std::optional<std::string> symbol_from_path(std::string_view dataset_path) {
  auto name = path_file_name(dataset_path);
  if (!name || !is_valid_utf8(*name)) return std::nullopt;
  std::string_view rest = *name;
  while (true) {
    const auto cut = rest.find_first_of("-._");
    // Without a further separator `cut` is npos and the substring is the whole remainder, so the
    // last piece is tested before the search gives up.
    std::string upper = to_upper_unicode(rest.substr(0, cut));
    if (upper.ends_with("USDT")) return upper;
    if (cut == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(cut + 1);
  }
}

BarProfile profile_bars(std::span<const Bar> bars) {
  BarProfile p;
  const std::size_t n_bars = bars.size();
  p.bars = static_cast<std::uint64_t>(n_bars);
  if (n_bars > 0) {
    // First and last by position, not by smallest and largest timestamp; both stay unset without
    // bars.
    p.start_time = bars.front().timestamp;
    p.end_time = bars.back().timestamp;
  }
  std::vector<std::uint64_t> diffs;
  // The size is unsigned, so subtracting 1 from an empty dataset's count would wrap to a huge
  // reservation.
  diffs.reserve(n_bars > 0 ? n_bars - 1 : 0);
  for (std::size_t i = 1; i < n_bars; ++i)
    if (bars[i].timestamp > bars[i - 1].timestamp)
      // Unsigned, so a span wider than the signed range still comes out right.
      diffs.push_back(static_cast<std::uint64_t>(bars[i].timestamp) -
                      static_cast<std::uint64_t>(bars[i - 1].timestamp));
  if (!diffs.empty()) {
    // Only the median's place needs to be in sorted order; the missing count is a sum over all intervals, so it
    // does not mind their order.
    const auto mid = diffs.begin() + static_cast<std::ptrdiff_t>(diffs.size() / 2);
    // With an even count this picks the upper of the two middle values: intervals 60, 60, 180, 180
    // give 180, with no averaging.
    std::nth_element(diffs.begin(), mid, diffs.end());
    // Never zero, because only strictly increasing timestamps contributed an interval; the
    // division below relies on that.
    const std::uint64_t typical = *mid;
    p.typical_interval = typical;
    for (std::uint64_t d : diffs) {
      // Whole multiples only: with a typical interval of 60, a step of 180 gives 3 and counts two
      // missing bars, while 119 gives 1 and counts none.
      const std::uint64_t q = d / typical;
      // The intervals sum to at most the whole span, so the count cannot wrap.
      if (q >= 2) p.missing_intervals += q - 1;
    }
  }

  std::vector<double> returns;
  returns.reserve(n_bars > 0 ? n_bars - 1 : 0);
  // A return needs a positive previous close as its divisor; other pairs are skipped, so there may
  // be fewer returns than bars minus one.
  for (std::size_t i = 1; i < n_bars; ++i)
    if (bars[i - 1].close > 0.0) returns.push_back(bars[i].close / bars[i - 1].close - 1.0);
  const std::span<const double> all(returns);
  // The halves split the returns, not the bars, and an odd one goes to the second half: five
  // returns divide into two and three.
  const std::size_t half = returns.size() / 2;
  p.volatility = population_std(all);
  p.first_half_volatility = returns.size() < 2 ? 0.0 : population_std(all.first(half));
  p.second_half_volatility = population_std(all.subspan(half));

  // Compares only the first and last closes, so 100 to 110 gives 10 percent whatever happened
  // between.
  if (n_bars > 0 && bars.front().close > 0.0)
    p.trend_return_pct = (bars.back().close / bars.front().close - 1.0) * 100.0;
  return p;
}

json profile_dataset_from(const BarProfile& p, const std::vector<std::string>& columns,
                          std::optional<std::string_view> dataset_path) {
  // Stays JSON null when there is no path or its file name yields no symbol.
  json symbol = nullptr;
  if (dataset_path)
    if (auto s = symbol_from_path(*dataset_path)) symbol = std::move(*s);

  const bool volume = has_column(columns, "volume");
  const bool ohlcv = volume && has_column(columns, "open") && has_column(columns, "high") &&
                     has_column(columns, "low") && has_column(columns, "close");
  // Zero missing intervals reads as "ok", which also covers datasets with too few bars to have any
  // interval.
  return json{{"bars", p.bars},
              {"columns", columns},
              {"data_quality", p.missing_intervals == 0 ? "ok" : "gaps_detected"},
              {"end_time", p.end_time ? json(*p.end_time) : json(nullptr)},
              {"first_half_volatility", p.first_half_volatility},
              {"missing_intervals", p.missing_intervals},
              {"ohlcv_available", ohlcv},
              {"return_volatility_per_bar", p.volatility},
              {"second_half_volatility", p.second_half_volatility},
              {"start_time", p.start_time ? json(*p.start_time) : json(nullptr)},
              {"symbol", std::move(symbol)},
              {"timeframe", timeframe_label(p.typical_interval)},
              {"trend_return_pct", p.trend_return_pct},
              {"volume_available", volume}};
}

json profile_dataset(std::span<const Bar> bars, const std::vector<std::string>& columns,
                     std::optional<std::string_view> dataset_path) {
  return profile_dataset_from(profile_bars(bars), columns, dataset_path);
}

}  // namespace zeph
