// One total-order sort of the column's finite cells serves every ordered view the row needs: the distinct-value
// count (the rounding key is monotone in the value), the quintiles, the median, the thresholds and the profile.
// Ties keep their bar order, which is what a stable sort of the samples by value gives.
#include "feature_lab/feature_stats.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "base/correlation.h"
#include "base/number_text.h"
#include "base/numeric.h"
#include "base/thread_start.h"
#include "engine/quantile.h"

namespace zeph {
namespace {

using nlohmann::json;

// Fewer aligned samples than this give only the short row: too few to split into folds and quintiles.
constexpr std::size_t kMinSamples = 40;
// Each fold's information coefficient needs at least this many samples, else stability is not measured.
constexpr std::size_t kSamplesPerFold = 20;
// Distinct values are counted after rounding to 8 decimal places, so float noise does not pass for variety.
constexpr double kUniqueKeyScale = 100000000.0;
// Quality: a non-constant column earns the base, then coverage and variety (full at 50 distinct values) add theirs.
constexpr double kNonConstantQuality = 0.2;
constexpr double kCoverageWeight = 0.45;
constexpr double kVarietyWeight = 0.35;
constexpr double kFullVarietyValues = 50.0;
// The short row's composite is the quality term alone, at its weight in the composite score.
constexpr double kQualityWeight = 0.3;
constexpr double kStabilityWeight = 0.35;
constexpr double kTradabilityWeight = 0.35;
// Tradability: the quintile spread (full at one percentage point between the extreme quintiles) and turnover.
constexpr std::size_t kQuintiles = 5;
constexpr double kFullSpreadPct = 1.0;
constexpr double kSpreadWeight = 0.6;
constexpr double kTurnoverWeight = 0.4;
// The response profile: deciles of the value order; a column with few distinct values, or one dominant value, is
// described by its values rather than by cut points.
constexpr std::size_t kDeciles = 10;
constexpr std::size_t kMaxCategories = 10;
constexpr double kCategoricalModeShare = 0.7;

struct SortEntry {
  std::int64_t key;  // total_order_key: integer order is the IEEE total order
  std::uint64_t row;
};

// Buffers reused by every call on a thread, so a lab run over many long columns touches fresh memory once.
struct Workspace {
  std::vector<SortEntry> order;
  std::vector<double> y_of_row;  // forward return of a sample row, NaN for other rows
  std::vector<FeatureSample> samples;
  std::vector<FeatureSample> sorted;
  std::vector<double> sorted_x;
};
Workspace& workspace() { return thread_own<Workspace>(); }
[[maybe_unused]] const bool touched_at_thread_start =
    on_thread_start([] { (void)workspace(); });

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

std::int64_t unique_key(double v) { return saturating_cast<std::int64_t>(std::round(v * kUniqueKeyScale)); }

double pearson(std::span<const FeatureSample> s) {
  return pearson_correlation(
      s.size(), [&](std::size_t i) { return s[i].x; }, [&](std::size_t i) { return s[i].y; });
}

}  // namespace

double turnover_score(double rate) {
  if (rate < 0.02) return 0.1;
  if (rate <= 0.6) return std::min(4.0 * rate, 1.0);
  return std::max(0.0, 1.0 - (rate - 0.6) / 0.4);
}

FoldStability fold_stability(std::span<const double> ics) {
  FoldStability r;
  const double f = static_cast<double>(ics.size());
  double sum = 0.0;
  std::size_t positive = 0;
  for (double v : ics) {
    sum += v;
    if (v > 0.0) ++positive;
  }
  r.mean_ic = sum / f;
  double var = 0.0;
  for (double v : ics) var += (v - r.mean_ic) * (v - r.mean_ic);
  r.std_ic = std::sqrt(var / f);
  const double abs_mean = std::fabs(r.mean_ic);
  const double dispersion =
      abs_mean > 0.000001 ? 0.45 * clamp01(1.0 - 0.5 * std::min(r.std_ic / (abs_mean + 0.000001), 2.0)) : 0.0;
  const double base = clamp01(std::min(abs_mean / 0.15, 1.0) * 0.55 + dispersion);
  r.sign_consistency = static_cast<double>(std::max(positive, ics.size() - positive)) / f;
  r.stability = clamp01(base * (0.5 + 0.5 * r.sign_consistency));
  return r;
}

double composite_score(double quality, double stability, double tradability) {
  return clamp01(kQualityWeight * quality + kStabilityWeight * stability + kTradabilityWeight * tradability);
}

std::string_view raw_feature_verdict(double quality, double stability, double tradability) {
  if (quality < 0.4) return "reject";
  const double composite = composite_score(quality, stability, tradability);
  if (tradability >= 0.3 && stability >= 0.35 && composite >= 0.55) return "promote";
  return composite >= 0.35 ? "watch" : "reject";
}

namespace {

json group_entry(std::string_view feature, const json& value, double cond_value, bool equal, std::uint64_t count,
                 double fraction, double mean_pct) {
  json g = json::object();
  g["value"] = value;
  g["condition"] = feature_condition(feature, equal ? "==" : "!=", cond_value);
  g["exit_condition"] = feature_condition(feature, equal ? "!=" : "==", cond_value);
  g["samples"] = count;
  g["sample_fraction"] = fraction;
  g["mean_forward_return_pct"] = mean_pct;
  return g;
}

}  // namespace

std::string feature_condition(std::string_view feature, std::string_view op, double value) {
  std::string out;
  out.reserve(feature.size() + op.size() + 26);
  out.append(feature).append(" ").append(op).append(" ");
  append_plain_float(out, value);
  return out;
}

namespace {

struct ValueGroup {
  double value;
  std::uint64_t count;
  double sum;
};

// Runs of exactly equal values of the sorted samples, the most frequent of them (the later one on a tie) and
// whether the column reads as categorical.
struct ValueGroups {
  std::vector<ValueGroup> groups;
  ValueGroup mode{0.0, 0, 0.0};
  double mode_fraction = 0.0;
  bool categorical = false;
};

ValueGroups value_groups(std::span<const FeatureSample> sorted) {
  ValueGroups out;
  out.groups.reserve(sorted.size());  // untouched pages cost nothing; the walk below then never reallocates
  for (const auto& s : sorted) {
    if (!out.groups.empty() && out.groups.back().value == s.x) {
      ++out.groups.back().count;
      out.groups.back().sum += s.y;
    } else {
      out.groups.push_back({s.x, 1, s.y});
    }
  }
  for (const auto& g : out.groups)
    if (g.count >= out.mode.count) out.mode = g;
  out.mode_fraction =
      static_cast<double>(out.mode.count) / static_cast<double>(std::max<std::size_t>(sorted.size(), 1));
  out.categorical = out.mode_fraction >= kCategoricalModeShare || out.groups.size() <= kMaxCategories;
  return out;
}

json decile_response(std::span<const FeatureSample> sorted) {
  const std::size_t n = sorted.size();
  json deciles = json::array();
  for (std::size_t i = 0; i < kDeciles; ++i) {
    const std::size_t lo = i * n / kDeciles, hi = (i + 1) * n / kDeciles;
    if (hi <= lo) continue;
    double sum = 0.0;
    for (std::size_t k = lo; k < hi; ++k) sum += sorted[k].y;
    json d = json::object();
    d["bucket"] = static_cast<std::uint64_t>(i + 1);
    d["feature_min"] = sorted[lo].x;
    d["feature_max"] = sorted[hi - 1].x;
    d["samples"] = static_cast<std::uint64_t>(hi - lo);
    d["mean_forward_return_pct"] = sum * 100.0 / static_cast<double>(hi - lo);
    deciles.push_back(std::move(d));
  }
  return deciles;
}

// One group per value when there are few; else the dominant value against all others; else none.
json categorical_groups(std::string_view feature, std::span<const FeatureSample> sorted, const ValueGroups& v) {
  json cats = json::array();
  const std::size_t n = sorted.size();
  const double nd = static_cast<double>(n);
  const ValueGroup& mode = v.mode;
  if (v.groups.size() <= kMaxCategories) {
    for (const auto& g : v.groups)
      cats.push_back(group_entry(feature, g.value, g.value, true, g.count, static_cast<double>(g.count) / nd,
                                 g.sum * 100.0 / static_cast<double>(g.count)));
  } else if (v.mode_fraction >= kCategoricalModeShare) {
    cats.push_back(group_entry(feature, mode.value, mode.value, true, mode.count, v.mode_fraction,
                               mode.sum * 100.0 / static_cast<double>(mode.count)));
    double rest_sum = 0.0;
    for (const auto& s : sorted)
      if (s.x != mode.value) rest_sum += s.y;
    const std::uint64_t rest = n - mode.count;
    cats.push_back(group_entry(feature, nullptr, mode.value, false, rest, static_cast<double>(rest) / nd,
                               rest == 0 ? 0.0 : rest_sum * 100.0 / static_cast<double>(rest)));
  }
  return cats;
}

json profile_json(std::string_view feature, std::span<const FeatureSample> sorted, const ValueGroups& v) {
  json p = json::object();
  p["analysis_mode"] = v.categorical ? "categorical" : "continuous";
  p["unique_values"] = static_cast<std::uint64_t>(v.groups.size());
  p["mode_value"] = v.mode.value;
  p["mode_fraction"] = v.mode_fraction;
  p["decile_response"] = decile_response(sorted);
  p["categorical_groups"] = categorical_groups(feature, sorted, v);
  return p;
}

struct QualityStats {
  bool empty = true;  // no feature rows at all
  double finite_ratio = 0.0;
  std::uint64_t unique = 0;
  double score = 0.0;
};

struct StabilityStats {
  std::uint64_t samples = 0;
  std::vector<double> fold_ics;  // empty when there were too few samples for the folds
  FoldStability folds;           // meaningful only with fold_ics
  double score() const { return fold_ics.empty() ? 0.0 : folds.stability; }
  double mean_ic() const { return fold_ics.empty() || !std::isfinite(folds.mean_ic) ? 0.0 : folds.mean_ic; }
};

struct TradabilityStats {
  std::array<double, kQuintiles> quintile_pct{};
  double top_minus_bottom = 0.0;
  double spread_score = 0.0;
  double flip_rate = 0.0;
  double turnover = 0.0;
  double score = 0.0;
};

// Every finite cell in total order (ties by bar), and the forward return of each bar that makes a sample.
void order_finite_cells(Workspace& w, const FeatureTable& rows, std::optional<std::size_t> col,
                        std::span<const Bar> bars, std::size_t h, std::size_t n) {
  w.order.clear();
  w.order.reserve(n);
  w.samples.reserve(n);
  w.sorted.reserve(n);
  w.y_of_row.assign(n, std::numeric_limits<double>::quiet_NaN());
  if (col) {
    const auto values = rows.column(*col);
    for (std::size_t i = 0; i < n; ++i) {
      const double x = values[i];
      if (!std::isfinite(x) || !rows.present(*col, i)) continue;
      w.order.push_back({total_order_key(x), i});
      if (i + h < n && bars[i].close > 0.0) {
        const double y = bars[i + h].close / bars[i].close - 1.0;
        if (std::isfinite(y)) w.y_of_row[i] = y;
      }
    }
  }
  std::sort(w.order.begin(), w.order.end(),
            [](const SortEntry& a, const SortEntry& b) { return a.key != b.key ? a.key < b.key : a.row < b.row; });
}

QualityStats quality_of(std::span<const SortEntry> order, std::size_t feature_rows, std::size_t n) {
  QualityStats q;
  if (feature_rows == 0) return q;
  q.empty = false;
  std::int64_t last = 0;
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::int64_t key = unique_key(from_total_order_key(order[k].key));
    if (k == 0 || key != last) ++q.unique;
    last = key;
  }
  q.finite_ratio = static_cast<double>(order.size()) / static_cast<double>(n);
  q.score = clamp01((q.unique < 2 ? 0.0 : kNonConstantQuality) + kCoverageWeight * q.finite_ratio +
                    kVarietyWeight * std::min(static_cast<double>(q.unique) / kFullVarietyValues, 1.0));
  return q;
}

json quality_json(const QualityStats& q) {
  json m = json::object();
  if (q.empty) {
    m["error"] = "empty";
    return m;
  }
  m["finite_ratio"] = q.finite_ratio;
  m["coverage"] = q.finite_ratio;
  m["unique_count"] = q.unique;
  m["constant"] = q.unique < 2;
  return m;
}

// The samples in time order and in value order.
void collect_samples(Workspace& w, const FeatureTable& rows, std::optional<std::size_t> col, std::size_t n) {
  w.samples.clear();
  w.sorted.clear();
  if (!col) return;
  const auto values = rows.column(*col);
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isnan(w.y_of_row[i])) w.samples.push_back({values[i], w.y_of_row[i]});
  for (const auto& e : w.order)
    if (!std::isnan(w.y_of_row[e.row])) w.sorted.push_back({values[e.row], w.y_of_row[e.row]});
}

json short_row(std::string_view feature, const QualityStats& quality, std::size_t samples) {
  json row = json::object();
  row["feature"] = std::string(feature);
  row["quality"] = quality.score;
  row["quality_metrics"] = quality_json(quality);
  row["samples"] = static_cast<std::uint64_t>(samples);
  row["composite"] = kQualityWeight * quality.score;
  row["reason"] = "insufficient aligned samples for forward-return analysis";
  row["stability"] = 0.0;
  row["tradability"] = 0.0;
  row["verdict"] = "reject";
  return row;
}

// The information coefficient of each contiguous time fold, the last one taking the remainder.
StabilityStats stability_of(std::span<const FeatureSample> samples, std::uint64_t folds) {
  const std::size_t N = samples.size();
  const std::size_t F = std::max<std::uint64_t>(folds, 2);
  StabilityStats s;
  s.samples = N;
  if (N / kSamplesPerFold < F) return s;
  const std::size_t m = N / F;
  s.fold_ics.resize(F);
  for (std::size_t k = 0; k < F; ++k) {
    const std::size_t lo = k * m, hi = k + 1 == F ? N : (k + 1) * m;
    s.fold_ics[k] = pearson(samples.subspan(lo, hi - lo));
  }
  s.folds = fold_stability(s.fold_ics);
  return s;
}

json stability_json(const StabilityStats& s) {
  json m = json::object();
  if (s.fold_ics.empty()) {
    m["error"] = "insufficient samples for folds";
    m["samples"] = s.samples;
    return m;
  }
  m["fold_ics"] = s.fold_ics;
  m["mean_ic"] = s.folds.mean_ic;
  m["std_ic"] = s.folds.std_ic;
  m["sign_consistency"] = s.folds.sign_consistency;
  return m;
}

// Quintile spread from the value-ordered samples, turnover around the (upper) median in time order.
TradabilityStats tradability_of(std::span<const FeatureSample> samples, std::span<const FeatureSample> sorted,
                                std::span<const double> sorted_x) {
  const std::size_t N = samples.size();
  TradabilityStats t;
  for (std::size_t k = 0; k < kQuintiles; ++k) {
    const std::size_t lo = k * N / kQuintiles, hi = (k + 1) * N / kQuintiles;
    double sum = 0.0;
    for (std::size_t i = lo; i < hi; ++i) sum += sorted[i].y;
    t.quintile_pct[k] = sum / static_cast<double>(hi - lo) * 100.0;
  }
  t.top_minus_bottom = t.quintile_pct[kQuintiles - 1] - t.quintile_pct[0];
  t.spread_score = std::min(std::fabs(t.top_minus_bottom), kFullSpreadPct);
  const double median = sorted_x[N / 2];
  std::size_t flips = 0;
  for (std::size_t i = 1; i < N; ++i)
    if ((samples[i].x >= median) != (samples[i - 1].x >= median)) ++flips;
  t.flip_rate = static_cast<double>(flips) / static_cast<double>(N - 1);
  t.turnover = turnover_score(t.flip_rate);
  t.score = clamp01(kSpreadWeight * t.spread_score + kTurnoverWeight * t.turnover);
  return t;
}

json tradability_json(const TradabilityStats& t) {
  json m = json::object();
  m["quintile_forward_return_pct"] = t.quintile_pct;
  m["top_minus_bottom_pct"] = t.top_minus_bottom;
  m["median_cross_flip_rate"] = t.flip_rate;
  m["turnover_score"] = t.turnover;
  m["spread_score"] = t.spread_score;
  return m;
}

// The sorted values are already in the order quantile_sorted would put them in.
json thresholds_json(std::span<const double> sorted_x) {
  json thresholds = json::object();
  thresholds["q25"] = quantile_of_sorted(sorted_x, 0.25);
  thresholds["q50"] = quantile_of_sorted(sorted_x, 0.5);
  thresholds["q75"] = quantile_of_sorted(sorted_x, 0.75);
  thresholds["q90"] = quantile_of_sorted(sorted_x, 0.9);
  return thresholds;
}

std::string entry_hint(bool categorical, std::string_view feature) {
  return categorical ? "Use response_profile.categorical_groups for exact-value conditions on " + std::string(feature) +
                           "; do not use collapsed quantiles"
                     : "Prefer response_profile deciles with stable conditional returns; use get_feature_thresholds "
                       "for {q} on " +
                           std::string(feature);
}

json full_row(std::string_view feature, std::uint64_t horizon, const QualityStats& quality,
              const StabilityStats& stability, const TradabilityStats& tradability, const Workspace& w) {
  const double composite = composite_score(quality.score, stability.score(), tradability.score);
  const std::string_view verdict = raw_feature_verdict(quality.score, stability.score(), tradability.score);
  const ValueGroups groups = value_groups(w.sorted);
  json row = json::object();
  row["feature"] = std::string(feature);
  row["quality"] = quality.score;
  row["quality_metrics"] = quality_json(quality);
  row["samples"] = static_cast<std::uint64_t>(w.samples.size());
  row["composite"] = composite;
  row["horizon_bars"] = horizon;
  row["mean_ic"] = stability.mean_ic();
  row["probe_mode"] = groups.categorical ? "categorical" : "continuous";
  row["raw_verdict"] = std::string(verdict);
  row["response_profile"] = profile_json(feature, w.sorted, groups);
  row["stability"] = stability.score();
  row["stability_metrics"] = stability_json(stability);
  row["suggested_entry_hint"] = entry_hint(groups.categorical, feature);
  row["thresholds"] = thresholds_json(w.sorted_x);
  row["tradability"] = tradability.score;
  row["tradability_metrics"] = tradability_json(tradability);
  row["verdict"] = std::string(verdict);
  row["verdict_kind"] = "raw_predictive";
  return row;
}

}  // namespace

json feature_response_profile(std::string_view feature, std::span<const FeatureSample> sorted) {
  return profile_json(feature, sorted, value_groups(sorted));
}

std::optional<json> analyze_one_feature(std::string_view feature, std::span<const Bar> bars, const FeatureTable& rows,
                                        std::uint64_t horizon, std::uint64_t folds) {
  if (horizon == 0 || horizon >= bars.size()) return std::nullopt;
  const std::size_t n = std::min<std::size_t>(rows.rows(), bars.size());
  const auto col = rows.find(feature);
  Workspace& w = workspace();

  order_finite_cells(w, rows, col, bars, horizon, n);
  const QualityStats quality = quality_of(w.order, rows.rows(), n);
  collect_samples(w, rows, col, n);
  const std::size_t N = w.samples.size();
  if (N < kMinSamples) return short_row(feature, quality, N);

  const StabilityStats stability = stability_of(w.samples, folds);
  w.sorted_x.resize(N);
  for (std::size_t i = 0; i < N; ++i) w.sorted_x[i] = w.sorted[i].x;
  const TradabilityStats tradability = tradability_of(w.samples, w.sorted, w.sorted_x);
  return full_row(feature, horizon, quality, stability, tradability, w);
}

}  // namespace zeph
