// One total-order sort of the column's finite cells serves every ordered view the row needs: the distinct-value
// count (the rounding key is monotone in the value), the quintiles, the median, the thresholds and the profile.
// Ties keep their bar order, which is what a stable sort of the samples by value gives.
#include "feature_lab/feature_stats.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "base/number_text.h"
#include "base/numeric.h"
#include "engine/quantile.h"

namespace zeph {
namespace {

using nlohmann::json;

constexpr std::size_t kMinSamples = 40;
constexpr std::size_t kSamplesPerFold = 20;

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
Workspace& workspace() {
  thread_local Workspace w;
  return w;
}

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

std::int64_t unique_key(double v) { return saturating_cast<std::int64_t>(std::round(v * 100000000.0)); }

double pearson(std::span<const FeatureSample> s) {
  double mx = 0.0, my = 0.0;
  for (const auto& p : s) {
    mx += p.x;
    my += p.y;
  }
  mx /= static_cast<double>(s.size());
  my /= static_cast<double>(s.size());
  double sxy = 0.0, sxx = 0.0, syy = 0.0;
  for (const auto& p : s) {
    const double dx = p.x - mx, dy = p.y - my;
    sxy += dx * dy;
    sxx += dx * dx;
    syy += dy * dy;
  }
  if (!(sxx > 0.0) || !(syy > 0.0)) return 0.0;
  return sxy / (std::sqrt(sxx) * std::sqrt(syy));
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
  return clamp01(0.3 * quality + 0.35 * stability + 0.35 * tradability);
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

json feature_response_profile(std::string_view feature, std::span<const FeatureSample> sorted) {
  const std::size_t n = sorted.size();
  struct Group {
    double value;
    std::uint64_t count;
    double sum;
  };
  std::vector<Group> groups;
  groups.reserve(n);  // untouched pages cost nothing; the walk below then never reallocates
  for (const auto& s : sorted) {
    if (!groups.empty() && groups.back().value == s.x) {
      ++groups.back().count;
      groups.back().sum += s.y;
    } else {
      groups.push_back({s.x, 1, s.y});
    }
  }
  Group mode{0.0, 0, 0.0};
  for (const auto& g : groups)
    if (g.count >= mode.count) mode = g;
  const double mode_fraction = static_cast<double>(mode.count) / static_cast<double>(std::max<std::size_t>(n, 1));
  const bool categorical = mode_fraction >= 0.7 || groups.size() <= 10;

  json deciles = json::array();
  for (std::size_t i = 0; i < 10; ++i) {
    const std::size_t lo = i * n / 10, hi = (i + 1) * n / 10;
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

  json cats = json::array();
  const double nd = static_cast<double>(n);
  if (groups.size() <= 10) {
    for (const auto& g : groups)
      cats.push_back(group_entry(feature, g.value, g.value, true, g.count, static_cast<double>(g.count) / nd,
                                 g.sum * 100.0 / static_cast<double>(g.count)));
  } else if (mode_fraction >= 0.7) {
    cats.push_back(group_entry(feature, mode.value, mode.value, true, mode.count, mode_fraction,
                               mode.sum * 100.0 / static_cast<double>(mode.count)));
    double rest_sum = 0.0;
    for (const auto& s : sorted)
      if (s.x != mode.value) rest_sum += s.y;
    const std::uint64_t rest = n - mode.count;
    cats.push_back(group_entry(feature, nullptr, mode.value, false, rest, static_cast<double>(rest) / nd,
                               rest == 0 ? 0.0 : rest_sum * 100.0 / static_cast<double>(rest)));
  }

  json p = json::object();
  p["analysis_mode"] = categorical ? "categorical" : "continuous";
  p["unique_values"] = static_cast<std::uint64_t>(groups.size());
  p["mode_value"] = mode.value;
  p["mode_fraction"] = mode_fraction;
  p["decile_response"] = std::move(deciles);
  p["categorical_groups"] = std::move(cats);
  return p;
}

std::optional<json> analyze_one_feature(std::string_view feature, std::span<const Bar> bars, const FeatureTable& rows,
                                        std::uint64_t horizon, std::uint64_t folds) {
  if (horizon == 0 || horizon >= bars.size()) return std::nullopt;
  const std::size_t h = horizon;
  const std::size_t n = std::min<std::size_t>(rows.rows(), bars.size());
  const auto col = rows.find(feature);
  Workspace& w = workspace();

  // Every finite cell in total order (ties by bar), and the forward return of each bar that makes a sample.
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

  // Quality.
  json quality_metrics = json::object();
  double quality = 0.0;
  if (rows.rows() == 0) {
    quality_metrics["error"] = "empty";
  } else {
    std::uint64_t unique = 0;
    std::int64_t last = 0;
    for (std::size_t k = 0; k < w.order.size(); ++k) {
      const std::int64_t key = unique_key(from_total_order_key(w.order[k].key));
      if (k == 0 || key != last) ++unique;
      last = key;
    }
    const double finite_ratio = static_cast<double>(w.order.size()) / static_cast<double>(n);
    quality_metrics["finite_ratio"] = finite_ratio;
    quality_metrics["coverage"] = finite_ratio;
    quality_metrics["unique_count"] = unique;
    quality_metrics["constant"] = unique < 2;
    quality = clamp01((unique < 2 ? 0.0 : 0.2) + 0.45 * finite_ratio +
                      0.35 * std::min(static_cast<double>(unique) / 50.0, 1.0));
  }

  // Samples in time order and in value order.
  w.samples.clear();
  w.sorted.clear();
  if (col) {
    const auto values = rows.column(*col);
    for (std::size_t i = 0; i < n; ++i)
      if (!std::isnan(w.y_of_row[i])) w.samples.push_back({values[i], w.y_of_row[i]});
    for (const auto& e : w.order)
      if (!std::isnan(w.y_of_row[e.row])) w.sorted.push_back({values[e.row], w.y_of_row[e.row]});
  }
  const std::size_t N = w.samples.size();
  json row = json::object();
  row["feature"] = std::string(feature);
  row["quality"] = quality;
  row["quality_metrics"] = std::move(quality_metrics);
  row["samples"] = static_cast<std::uint64_t>(N);
  if (N < kMinSamples) {
    row["composite"] = 0.3 * quality;
    row["reason"] = "insufficient aligned samples for forward-return analysis";
    row["stability"] = 0.0;
    row["tradability"] = 0.0;
    row["verdict"] = "reject";
    return row;
  }

  // Folds and stability.
  const std::size_t F = std::max<std::uint64_t>(folds, 2);
  json stability_metrics = json::object();
  double stability = 0.0;
  if (N / kSamplesPerFold < F) {
    stability_metrics["error"] = "insufficient samples for folds";
    stability_metrics["samples"] = static_cast<std::uint64_t>(N);
  } else {
    const std::size_t m = N / F;
    json ics = json::array();
    std::vector<double> ic(F);
    for (std::size_t k = 0; k < F; ++k) {
      const std::size_t lo = k * m, hi = k + 1 == F ? N : (k + 1) * m;
      ic[k] = pearson(std::span<const FeatureSample>(w.samples).subspan(lo, hi - lo));
      ics.push_back(ic[k]);
    }
    const FoldStability fs = fold_stability(ic);
    stability = fs.stability;
    stability_metrics["fold_ics"] = std::move(ics);
    stability_metrics["mean_ic"] = fs.mean_ic;
    stability_metrics["std_ic"] = fs.std_ic;
    stability_metrics["sign_consistency"] = fs.sign_consistency;
  }

  // Quintiles, from the value-ordered samples.
  json quintiles = json::array();
  double first_q = 0.0, last_q = 0.0;
  for (std::size_t k = 0; k < 5; ++k) {
    const std::size_t lo = k * N / 5, hi = (k + 1) * N / 5;
    double sum = 0.0;
    for (std::size_t i = lo; i < hi; ++i) sum += w.sorted[i].y;
    const double q = sum / static_cast<double>(hi - lo) * 100.0;
    if (k == 0) first_q = q;
    if (k == 4) last_q = q;
    quintiles.push_back(q);
  }
  const double top_minus_bottom = last_q - first_q;
  const double spread_score = std::min(std::fabs(top_minus_bottom), 1.0);

  // Turnover around the (upper) median, in time order.
  w.sorted_x.resize(N);
  for (std::size_t i = 0; i < N; ++i) w.sorted_x[i] = w.sorted[i].x;
  const double median = w.sorted_x[N / 2];
  std::size_t flips = 0;
  for (std::size_t i = 1; i < N; ++i)
    if ((w.samples[i].x >= median) != (w.samples[i - 1].x >= median)) ++flips;
  const double flip_rate = static_cast<double>(flips) / static_cast<double>(N - 1);
  const double turnover = turnover_score(flip_rate);
  const double tradability = clamp01(0.6 * spread_score + 0.4 * turnover);

  const double composite = composite_score(quality, stability, tradability);
  const std::string_view verdict = raw_feature_verdict(quality, stability, tradability);

  // The sorted values are already in the order quantile_sorted would put them in.
  json thresholds = json::object();
  thresholds["q25"] = quantile_of_sorted(w.sorted_x, 0.25);
  thresholds["q50"] = quantile_of_sorted(w.sorted_x, 0.5);
  thresholds["q75"] = quantile_of_sorted(w.sorted_x, 0.75);
  thresholds["q90"] = quantile_of_sorted(w.sorted_x, 0.9);

  json profile = feature_response_profile(feature, w.sorted);
  const std::string mode = profile["analysis_mode"].get<std::string>();
  const json* mic = stability_metrics.contains("mean_ic") ? &stability_metrics["mean_ic"] : nullptr;
  const double mean_ic = mic && mic->is_number() ? mic->get<double>() : 0.0;

  json tradability_metrics = json::object();
  tradability_metrics["quintile_forward_return_pct"] = std::move(quintiles);
  tradability_metrics["top_minus_bottom_pct"] = top_minus_bottom;
  tradability_metrics["median_cross_flip_rate"] = flip_rate;
  tradability_metrics["turnover_score"] = turnover;
  tradability_metrics["spread_score"] = spread_score;

  row["composite"] = composite;
  row["horizon_bars"] = horizon;
  row["mean_ic"] = std::isfinite(mean_ic) ? mean_ic : 0.0;
  row["probe_mode"] = mode;
  row["raw_verdict"] = std::string(verdict);
  row["response_profile"] = std::move(profile);
  row["stability"] = stability;
  row["stability_metrics"] = std::move(stability_metrics);
  row["suggested_entry_hint"] =
      mode == "categorical"
          ? "Use response_profile.categorical_groups for exact-value conditions on " + std::string(feature) +
                "; do not use collapsed quantiles"
          : "Prefer response_profile deciles with stable conditional returns; use get_feature_thresholds for {q} on " +
                std::string(feature);
  row["thresholds"] = std::move(thresholds);
  row["tradability"] = tradability;
  row["tradability_metrics"] = std::move(tradability_metrics);
  row["verdict"] = std::string(verdict);
  row["verdict_kind"] = "raw_predictive";
  return row;
}

}  // namespace zeph
