// Dataset summary, feature predictiveness and feature thresholds.
#include "data/feature_stats.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/correlation.h"
#include "base/number_text.h"
#include "base/numeric.h"
#include "base/path_text.h"
#include "base/unicode.h"
#include "engine/quantile.h"

namespace zeph {

// The start and end times come from the first and last bar, so the bars must already be in time
// order; only the price range scans them all. A null provenance pointer is written as a JSON null,
// so the key is present either way.
std::optional<std::string> dataset_info_json(std::span<const Bar> bars, const FeatureTable& features,
                                             const DatasetProvenance* provenance) {
  if (bars.empty()) return std::nullopt;
  // Starting from the opposite infinities lets the first real number replace them: lows of 5, NaN
  // and 3 take lo through 5, 5 and 3.
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  // fmin / fmax skip a NaN operand, which is the rule for the price range.
  for (const Bar& b : bars) {
    lo = std::fmin(lo, b.low);
    hi = std::fmax(hi, b.high);
  }
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.field("columns", dataset_columns(features));
  w.field("end_time", bars.back().timestamp);
  w.field("price_max", hi);  // not finite (every high NaN) is written as null
  w.field("price_min", lo);
  w.key("provenance");
  if (provenance)
    w.value(*provenance);
  else
    w.null();
  w.field("start_time", bars.front().timestamp);
  w.field("total_bars", static_cast<std::uint64_t>(bars.size()));
  w.end_object();
  return out;
}

// ---- predictiveness ----

void write_json(JsonWriter& w, const FeatureAnalysis& a) {
  // The quintile array runs from the group with the lowest feature values to the group with the
  // highest.
  w.begin_object();
  w.field("correlation", a.correlation);
  w.field("feature", a.feature);
  w.field("horizon_bars", a.horizon_bars);
  w.key("quintile_forward_return_pct");
  w.begin_array();
  for (double q : a.quintile_forward_return_pct) w.value(q);
  w.end_array();
  w.field("samples", a.samples);
  w.field("top_minus_bottom_pct", a.top_minus_bottom_pct);
  w.end_object();
}

namespace {

// x is the feature's value at a bar, y the return from that bar's close to the close h bars later,
// as a fraction.
struct Sample {
  double x;
  double y;
};

// One (feature, horizon) over a reused sample buffer; false when fewer than 20 samples.
bool analyse(std::span<const Bar> bars, std::span<const double> column, std::uint64_t h, std::vector<Sample>& samples,
             FeatureAnalysis& out) {
  // Needs h < n_bars, which the caller checks: the subtraction below is unsigned and would wrap.
  // With 100 bars and h = 12, i stops at 87, so bars[i + h] ends at bar 99.
  const std::size_t n_bars = bars.size();
  samples.clear();
  // An absent cell reads as NaN, so the finiteness test also skips rows without the name.
  const std::size_t last = std::min<std::size_t>(n_bars - h, column.size());
  for (std::size_t i = 0; i < last; ++i) {
    const double x = column[i];
    const double c0 = bars[i].close;
    // Written as a negated comparison so that a NaN close is skipped along with zero and negative
    // ones, before it is used as a divisor.
    if (!std::isfinite(x) || !(c0 > 0.0)) continue;
    // A close of 100 followed by 103 gives 0.03; the factor of 100 is applied only to the quintile
    // means.
    const double y = bars[i + h].close / c0 - 1.0;
    if (!std::isfinite(y)) continue;
    samples.push_back({x, y});
  }
  const std::size_t n = samples.size();
  if (n < 20) return false;

  out.correlation = pearson_correlation(
      n, [&](std::size_t i) { return samples[i].x; }, [&](std::size_t i) { return samples[i].y; });

  // A stable sort keeps equal feature values in bar order, so ties that straddle a quintile border
  // are split the same way on every run.
  std::stable_sort(samples.begin(), samples.end(),
                   [](const Sample& a, const Sample& b) { return total_order_less(a.x, b.x); });
  for (std::size_t k = 0; k < 5; ++k) {
    // Integer borders spread the remainder over the groups: 23 samples are cut at 0, 4, 9, 13, 18
    // and 23. With at least 20 samples each group holds four or more, so the mean below never
    // divides by zero.
    const std::size_t from = k * n / 5;
    const std::size_t to = k == 4 ? n : (k + 1) * n / 5;
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i) sum += samples[i].y;
    out.quintile_forward_return_pct[k] = sum / static_cast<double>(to - from) * 100.0;
  }
  out.top_minus_bottom_pct = out.quintile_forward_return_pct[4] - out.quintile_forward_return_pct[0];
  out.horizon_bars = h;
  out.samples = n;
  return true;
}

// Strength ignores the sign, so -0.4 ranks above 0.3. NaN has to become a number because the sort
// needs a consistent ordering, and as 0 it ranks with the weakest.
double rank_key(double correlation) { return std::isnan(correlation) ? 0.0 : std::fabs(correlation); }

}  // namespace

// Names are sorted and made unique, but horizons are used as given, so a repeated horizon yields
// repeated entries. A pair that cannot be analysed leaves its slot empty and drops out of the
// answer.
std::vector<FeatureAnalysis> feature_predictiveness(std::span<const Bar> bars, const FeatureTable& features,
                                                    const FeaturePredictivenessRequest& request) {
  std::vector<std::string> names = request.features.empty() ? dataset_columns(features) : request.features;
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  const std::vector<std::uint64_t> horizons =
      request.horizons.empty() ? std::vector<std::uint64_t>{1, 4, 12} : request.horizons;

  // One slot per (feature, horizon) in the order the answer lists ties; filled in parallel per feature.
  std::vector<std::optional<FeatureAnalysis>> slots(names.size() * horizons.size());
  // Each task writes only its own run of slots, so no lock is needed: with three horizons, feature
  // 2 owns slots 6 to 8. The sample buffer belongs to the task and is reused across its horizons.
  tbb::parallel_for(std::size_t{0}, names.size(), [&](std::size_t f) {
    const auto col = features.find(names[f]);
    if (!col) return;
    const auto column = features.column(*col);
    std::vector<Sample> samples;
    samples.reserve(bars.size());
    for (std::size_t j = 0; j < horizons.size(); ++j) {
      const std::uint64_t h = horizons[j];
      // Keeps the precondition of analyse, and drops horizon 0, which would compare a close with
      // itself.
      if (h == 0 || h >= bars.size()) continue;
      FeatureAnalysis a;
      a.feature = names[f];
      if (analyse(bars, column, h, samples, a)) slots[f * horizons.size() + j] = std::move(a);
    }
  });

  std::vector<FeatureAnalysis> out;
  for (auto& s : slots)
    if (s) out.push_back(std::move(*s));
  // Slots were gathered in feature, then horizon order, and the stable sort preserves that order
  // among equal strengths.
  std::stable_sort(out.begin(), out.end(), [](const FeatureAnalysis& a, const FeatureAnalysis& b) {
    return rank_key(a.correlation) > rank_key(b.correlation);
  });
  return out;
}

std::string feature_predictiveness_json(const std::vector<FeatureAnalysis>& analyses) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.field("analyses", analyses);
  w.field("method", "pearson_and_quintile_forward_returns");
  w.end_object();
  return out;
}

// ---- thresholds ----

bool thresholds_request_valid(const FeatureThresholdsRequest& request) {
  if (request.features.empty()) return false;
  // An empty quantile list passes; each feature with finite values then gets an empty entry.
  return std::all_of(request.quantiles.begin(), request.quantiles.end(), [](double q) { return q >= 0.0 && q <= 1.0; });
}

// keys[i] is the text of quantiles[i]; the tasks share this list and only read it.
FeatureThresholds feature_thresholds(const FeatureTable& features, const FeatureThresholdsRequest& request) {
  std::vector<std::string> keys;
  keys.reserve(request.quantiles.size());
  for (double q : request.quantiles) keys.push_back(plain_float(q));

  // A feature named twice gives the same entry; compute each name once.
  std::vector<std::string> names = request.features;
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());

  std::vector<std::optional<std::map<std::string, double>>> entries(names.size());
  tbb::parallel_for(std::size_t{0}, names.size(), [&](std::size_t f) {
    const auto col = features.find(names[f]);
    if (!col) return;
    const auto column = features.column(*col);
    std::vector<double> values;
    values.reserve(column.size());
    for (double v : column)  // absent cells read as NaN
      if (std::isfinite(v)) values.push_back(v);
    if (values.empty()) return;
    // quantile_of_sorted relies on this order, and one sort serves all the quantiles.
    sort_total_order(values);
    std::map<std::string, double> entry;
    for (std::size_t i = 0; i < keys.size(); ++i) entry[keys[i]] = quantile_of_sorted(values, request.quantiles[i]);
    entries[f] = std::move(entry);
  });

  // The map is filled after the parallel loop because std::map does not allow concurrent inserts;
  // the tasks wrote to separate entries instead.
  FeatureThresholds out;
  for (std::size_t f = 0; f < names.size(); ++f)
    if (entries[f]) out.emplace(names[f], std::move(*entries[f]));
  return out;
}

// For "1h_BTCUSDT_x.csv" the pieces are "1h", "BTCUSDT" and "x.csv", and the second is returned.
// The extension stays on the last piece, so "1h_BTCUSDT.csv" gives nothing.
std::optional<std::string> symbol_from_dataset_path(std::string_view path) {
  const std::string_view name = file_name_of(path);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  if (!is_valid_utf8(name)) return std::nullopt;
  std::size_t start = 0;
  for (;;) {
    const auto end = name.find('_', start);
    const std::string_view piece = name.substr(start, end == std::string_view::npos ? end : end - start);
    if (piece.size() >= 4 && piece.ends_with("USDT")) return std::string(piece);
    if (end == std::string_view::npos) return std::nullopt;
    start = end + 1;
  }
}

std::string feature_thresholds_json(const FeatureThresholdsRequest& request, const FeatureThresholds& thresholds,
                                    const std::optional<std::string>& dataset_path,
                                    const DatasetProvenance* provenance) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.field("by_symbol", request.by_symbol);
  w.field("dataset_path", dataset_path);
  w.key("provenance");
  if (provenance)
    w.value(*provenance);
  else
    w.null();
  // The symbol is derived from the path alone, so it is absent without a path or when no piece of
  // the file name fits.
  w.field("symbol", dataset_path ? symbol_from_dataset_path(*dataset_path) : std::nullopt);
  w.field("thresholds", thresholds);
  w.end_object();
  return out;
}

}  // namespace zeph
