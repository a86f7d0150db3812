// The pattern measures. Every loop sums in index order: the scans rely on reproducing these bits window by window.
#include "patterns/measures.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/number_text.h"
#include "base/numeric.h"
#include "engine/indicators.h"
#include "server/http.h"

namespace zeph {

using namespace pattern_detail;

std::optional<std::vector<double>> z_normalize(std::span<const double> values) {
  for (double v : values)
    if (!std::isfinite(v)) return std::nullopt;
  if (values.empty()) return std::nullopt;
  const double mean = window_mean(values.data(), values.size());
  const double sd = window_deviation(values.data(), values.size(), mean);
  if (!usable_deviation(sd)) return std::nullopt;
  std::vector<double> z(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) z[i] = (values[i] - mean) / sd;
  return z;
}

std::optional<double> pattern_series_similarity(std::span<const double> query, std::span<const double> window) {
  if (window.size() < 2) return std::nullopt;
  for (double v : window)
    if (!std::isfinite(v)) return std::nullopt;
  const double mean = window_mean(window.data(), window.size());
  const double sd = window_deviation(window.data(), window.size(), mean);
  if (!usable_deviation(sd)) return std::nullopt;
  if (query.size() != window.size()) return std::nullopt;
  return window_score(query.data(), window.data(), window.size(), mean, sd);
}

std::optional<double> pattern_shape_similarity(std::span<const double> query, std::span<const Bar> window) {
  if (query.size() != window.size() || window.empty()) return std::nullopt;
  std::vector<double> closes(window.size());
  for (std::size_t i = 0; i < window.size(); ++i) {
    const double c = window[i].close;
    if (!std::isfinite(c) || !(c > 0.0)) return std::nullopt;
    closes[i] = c;
  }
  const double mean = window_mean(closes.data(), closes.size());
  const double sd = window_deviation(closes.data(), closes.size(), mean);
  if (!usable_deviation(sd)) return std::nullopt;
  return window_score(query.data(), closes.data(), closes.size(), mean, sd);
}

// ---- candles ----

void candlestick_geometry_into(std::span<const CandlestickPatternCandle> candles, CandleGeometryRow* out) {
  if (candles.empty()) return;
  double range_sum = 0.0;
  for (const auto& c : candles) range_sum += c.high - c.low;
  const double r = max_num(range_sum / static_cast<double>(candles.size()), 1e-12);
  const double ref = candles[0].open;
  for (std::size_t i = 0; i < candles.size(); ++i) {
    const auto& c = candles[i];
    const double prev_close = i == 0 ? c.open : candles[i - 1].close;
    const double top = max_num(c.open, c.close);
    const double bottom = min_num(c.open, c.close);
    out[i] = {(c.close - c.open) / r, (c.high - top) / r,        (bottom - c.low) / r,
              (c.high - c.low) / r,   (c.open - prev_close) / r, (c.close - ref) / r};
  }
}

std::vector<CandleGeometryRow> candlestick_geometry(std::span<const CandlestickPatternCandle> candles) {
  std::vector<CandleGeometryRow> rows(candles.size());
  candlestick_geometry_into(candles, rows.data());
  return rows;
}

std::map<std::string, double> CandlestickSimilarity::component_map() const {
  std::map<std::string, double> m;
  for (std::size_t k = 0; k < kCandleComponents; ++k) m.emplace(std::string(kCandleComponentNames[k]), components[k]);
  return m;
}

CandlestickSimilarity candlestick_similarity(std::span<const CandleGeometryRow> query,
                                             std::span<const CandleGeometryRow> window) {
  CandlestickSimilarity out;
  const std::size_t n = std::min(query.size(), window.size());
  const double m = static_cast<double>(query.size());
  for (std::size_t k = 0; k < kCandleComponents; ++k) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double d = query[i][k] - window[i][k];
      s += d * d;
    }
    out.components[k] = std::exp(-std::sqrt(s / m));
  }
  double score = 0.0;
  for (std::size_t k = 0; k < kCandleComponents; ++k) score += kCandleComponentWeights[k] * out.components[k];
  out.score = score < 0.0 ? 0.0 : (score > 1.0 ? 1.0 : score);
  return out;
}

std::optional<std::string> validate_candlestick(const CandlestickPatternCandle& c, std::size_t position) {
  const std::size_t number = position + 1;
  if (!std::isfinite(c.open) || !std::isfinite(c.high) || !std::isfinite(c.low) || !std::isfinite(c.close))
    return fmt::format("candle {} must contain finite OHLC values", number);
  if (c.high < std::max(c.open, c.close) || c.low > std::min(c.open, c.close))
    return fmt::format("candle {} is invalid: high must cover open/close and low must be below them", number);
  if (c.high <= c.low) return fmt::format("candle {} must have a positive high-low range", number);
  if (c.volume && (!std::isfinite(*c.volume) || *c.volume < 0.0))
    return fmt::format("candle {} volume must be finite and non-negative", number);
  return std::nullopt;
}

std::expected<CandlestickSimilarity, std::string> candlestick_similarity_for_window(
    std::span<const CandlestickPatternCandle> query, std::span<const CandlestickPatternCandle> window) {
  if (query.empty() || query.size() > 10)
    return std::unexpected("candlestick combinations must contain between 1 and 10 candles");
  if (window.size() != query.size())
    return std::unexpected(
        fmt::format("live candlestick window requires {} candles, got {}", query.size(), window.size()));
  for (std::size_t i = 0; i < query.size(); ++i)
    if (auto e = validate_candlestick(query[i], i)) return std::unexpected(std::move(*e));
  for (std::size_t i = 0; i < window.size(); ++i)
    if (auto e = validate_candlestick(window[i], i)) return std::unexpected(std::move(*e));
  const auto q = candlestick_geometry(query);
  const auto w = candlestick_geometry(window);
  return candlestick_similarity(q, w);
}

// ---- channels ----

std::string ascii_key(std::string_view text) {
  std::size_t b = 0, e = text.size();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (b < e && blank(text[b])) ++b;
  while (e > b && blank(text[e - 1])) --e;
  std::string out(text.substr(b, e - b));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

namespace {

// Per row: the exact-case column when the row has it, else the first case-insensitive match in name byte order.
std::vector<double> feature_column_values(const FeatureTable& table, std::string_view wanted) {
  std::vector<std::size_t> cols;
  if (auto exact = table.find(wanted)) cols.push_back(*exact);
  std::vector<std::size_t> loose;
  for (std::size_t c = 0; c < table.column_count(); ++c)
    if (table.names()[c] != wanted && iequals(table.names()[c], wanted)) loose.push_back(c);
  std::sort(loose.begin(), loose.end(),
            [&](std::size_t a, std::size_t b) { return table.names()[a] < table.names()[b]; });
  cols.insert(cols.end(), loose.begin(), loose.end());
  std::vector<double> out(table.rows(), std::numeric_limits<double>::quiet_NaN());
  if (cols.empty()) return out;
  if (cols.size() == 1) {
    const std::size_t c = cols[0];
    for (std::size_t r = 0; r < table.rows(); ++r) out[r] = table.present(c, r) ? table.value(c, r) : out[r];
    return out;
  }
  for (std::size_t r = 0; r < table.rows(); ++r)
    for (std::size_t c : cols)
      if (table.present(c, r)) {
        out[r] = table.value(c, r);
        break;
      }
  return out;
}

// RSI 14 of the closes into `out` (one per bar), NaN until it is defined. The indicator's arithmetic, except that an
// average loss within 1e-12 already counts as none.
void computed_rsi(std::span<const Bar> bars, std::span<double> out) {
  wilder_rsi_into(bars.size(), 14, 1e-12, [bars](std::size_t i) { return bars[i].close; }, out);
}

bool has_rows(const FeatureTable* f) { return f != nullptr && (f->rows() > 0 || f->column_count() > 0); }

bool is_bar_channel(const std::string& key) { return key == "close" || key == "price" || key == "volume"; }
bool is_rsi_channel(const std::string& key) { return key == "rsi" || key == "rsi_14"; }

void bar_channel(std::span<const Bar> bars, const std::string& key, std::span<double> out) {
  const bool volume = key == "volume";
  for (std::size_t i = 0; i < bars.size(); ++i) out[i] = volume ? bars[i].volume : bars[i].close;
}

// The features' rsi_14 column, when they hold one with more than 14 values; otherwise rsi is computed.
std::optional<std::vector<double>> loaded_rsi(std::span<const Bar> bars, const FeatureTable* features) {
  if (!has_rows(features) || features->rows() != bars.size()) return std::nullopt;
  std::vector<double> col = feature_column_values(*features, "rsi_14");
  std::size_t finite = 0;
  for (double v : col) finite += std::isfinite(v) ? 1 : 0;
  if (finite > 14) return col;
  return std::nullopt;
}

// Any other channel: a feature column with at least one finite value.
std::expected<std::vector<double>, std::string> feature_channel(std::span<const Bar> bars,
                                                                const FeatureTable* features,
                                                                std::string_view channel) {
  if (!has_rows(features)) return std::unexpected(fmt::format("channel '{}' is not loaded", channel));
  if (features->rows() != bars.size()) return std::unexpected("feature rows do not align with loaded bars");
  std::vector<double> col = feature_column_values(*features, channel);
  if (std::none_of(col.begin(), col.end(), [](double v) { return std::isfinite(v); }))
    return std::unexpected(fmt::format("channel '{}' is not loaded", channel));
  return col;
}

}  // namespace

std::expected<std::vector<double>, std::string> pattern_channel_values(std::span<const Bar> bars,
                                                                       const FeatureTable* features,
                                                                       std::string_view channel) {
  const std::string key = ascii_key(channel);
  if (is_bar_channel(key)) {
    std::vector<double> out(bars.size());
    bar_channel(bars, key, out);
    return out;
  }
  if (is_rsi_channel(key)) {
    if (auto col = loaded_rsi(bars, features)) return std::move(*col);
    std::vector<double> out(bars.size());
    computed_rsi(bars, out);
    return out;
  }
  return feature_channel(bars, features, channel);
}

std::expected<void, std::string> pattern_channel_values_into(std::span<const Bar> bars, const FeatureTable* features,
                                                             std::string_view channel, std::span<double> out) {
  const std::string key = ascii_key(channel);
  if (is_bar_channel(key)) {
    bar_channel(bars, key, out);
    return {};
  }
  std::expected<std::vector<double>, std::string> col;
  if (is_rsi_channel(key)) {
    if (auto loaded = loaded_rsi(bars, features)) {
      col = std::move(*loaded);
    } else {
      computed_rsi(bars, out);
      return {};
    }
  } else {
    col = feature_channel(bars, features, channel);
  }
  if (!col) return std::unexpected(col.error());
  std::copy(col->begin(), col->end(), out.begin());
  return {};
}

double default_pattern_channel_weight(std::string_view channel) {
  std::string k(channel);
  for (char& c : k)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (k == "close" || k == "price") return 0.55;
  if (k == "rsi" || k == "rsi_14") return 0.30;
  if (k == "volume") return 0.15;
  return 1.0;
}

std::expected<std::vector<double>, std::string> resample_pattern_sketch(std::span<const double> points,
                                                                        std::size_t target_length) {
  if (points.size() < 2) return std::unexpected("points must contain at least two values, or preset must be provided");
  if (points.size() > 2000 || std::any_of(points.begin(), points.end(), [](double v) { return !std::isfinite(v); }))
    return std::unexpected("points must contain at most 2000 finite values");
  if (target_length == 1) return std::vector<double>{points[0]};
  std::vector<double> out(target_length);
  const double span = static_cast<double>(points.size() - 1);
  for (std::size_t i = 0; i < target_length; ++i) {
    const double p = static_cast<double>(i) * span / static_cast<double>(target_length - 1);
    const double lo_f = std::floor(p), hi_f = std::ceil(p);
    const std::size_t lo = static_cast<std::size_t>(lo_f), hi = static_cast<std::size_t>(hi_f);
    if (lo == hi) {
      out[i] = points[lo];
    } else {
      const double t = p - lo_f;
      out[i] = (1.0 - t) * points[lo] + t * points[hi];
    }
  }
  return out;
}

std::optional<std::vector<double>> pattern_sketch_preset(std::string_view name) {
  std::string k = ascii_key(name);
  std::replace(k.begin(), k.end(), '-', '_');
  if (k == "spike") return std::vector<double>{0.28, 0.30, 0.32, 0.35, 1.0, 0.38, 0.33};
  if (k == "crash" || k == "collapse") return std::vector<double>{0.76, 0.74, 0.72, 0.68, 0.08, 0.18, 0.22};
  if (k == "v" || k == "v_reversal") return std::vector<double>{0.78, 0.68, 0.42, 0.08, 0.38, 0.68, 0.82};
  if (k == "pump_dump" || k == "pump_and_dump") return std::vector<double>{0.22, 0.26, 0.38, 0.90, 1.0, 0.48, 0.12};
  return std::nullopt;
}

bool is_pattern_constraint_operator(std::string_view op) {
  static constexpr std::array<std::string_view, 12> known = {
      ">", "<", "=", ">=", "<=", "==", "gt", "lt", "eq", "gte", "lte", "between"};
  const std::string k = ascii_key(op);
  return std::find(known.begin(), known.end(), k) != known.end();
}

bool pattern_constraint_passes(const PatternSketchConstraint& c, double x) {
  if (!std::isfinite(x) || !std::isfinite(c.value)) return false;
  const std::string op = ascii_key(c.op);
  if (op == ">" || op == "gt") return x > c.value;
  if (op == "<" || op == "lt") return x < c.value;
  if (op == ">=" || op == "gte") return x >= c.value;
  if (op == "<=" || op == "lte") return x <= c.value;
  if (op == "=" || op == "==" || op == "eq") return std::abs(x - c.value) <= 1e-9;
  if (op == "between") {
    if (!c.value2) return false;
    // std::min / std::max with a NaN second bound would answer by argument order; a NaN bound never passes.
    if (std::isnan(*c.value2)) return false;
    return std::min(c.value, *c.value2) <= x && x <= std::max(c.value, *c.value2);
  }
  return false;
}

// ---- statistics ----

double pattern_quantile(std::span<const double> sorted, double q) {
  if (sorted.empty()) return 0.0;
  if (sorted.size() == 1) return sorted[0];
  q = q < 0.0 ? 0.0 : (q > 1.0 ? 1.0 : q);
  const double p = q * static_cast<double>(sorted.size() - 1);
  const double lo_f = std::floor(p), hi_f = std::ceil(p);
  const std::size_t lo = static_cast<std::size_t>(lo_f), hi = static_cast<std::size_t>(hi_f);
  if (lo == hi) return sorted[lo];
  const double t = p - lo_f;
  return (1.0 - t) * sorted[lo] + t * sorted[hi];
}

PatternOutcomeStats pattern_outcome_stats_of(std::vector<double> values, std::uint64_t horizon) {
  std::stable_sort(values.begin(), values.end(), total_order_less);
  PatternOutcomeStats s;
  s.horizon_bars = horizon;
  s.samples = values.size();
  if (values.empty()) return s;
  const double n = static_cast<double>(values.size());
  double sum = 0.0;
  std::size_t positive = 0;
  for (double v : values) {
    sum += v;
    positive += v > 0.0 ? 1 : 0;
  }
  s.mean_return_pct = sum / n;
  if (values.size() >= 2) {
    double ss = 0.0;
    for (double v : values) {
      const double d = v - s.mean_return_pct;
      ss += d * d;
    }
    s.stdev_return_pct = std::sqrt(ss / (n - 1.0));
  }
  s.positive_probability = static_cast<double>(positive) / n;
  s.median_return_pct = pattern_quantile(values, 0.5);
  s.p10_return_pct = pattern_quantile(values, 0.1);
  s.p90_return_pct = pattern_quantile(values, 0.9);
  return s;
}

std::string pattern_directional_bias(std::span<const PatternOutcomeStats> stats) {
  if (stats.empty() || stats.back().samples < 5) return "insufficient_evidence";
  const auto& s = stats.back();
  if (s.positive_probability >= 0.6 && s.mean_return_pct > 0.0) return "bullish_hypothesis";
  if (s.positive_probability <= 0.4 && s.mean_return_pct < 0.0) return "bearish_hypothesis";
  return "mixed";
}

std::vector<std::uint64_t> default_pattern_forecast_horizons() { return {4, 12, 24}; }

std::expected<std::vector<std::uint64_t>, std::string> clean_forecast_horizons(
    std::span<const std::uint64_t> horizons) {
  // A request may repeat horizons a million times: mark the at most 300 distinct values instead of copying them.
  std::array<bool, 301> seen{};
  for (std::uint64_t h : horizons)
    if (h != 0) seen[std::min<std::uint64_t>(h, 300)] = true;
  std::vector<std::uint64_t> out;
  for (std::uint64_t h = 1; h <= 300; ++h)
    if (seen[h]) out.push_back(h);
  if (out.empty()) return std::unexpected("forecast_horizons must contain at least one positive horizon");
  return out;
}

std::string horizon_list_text(std::span<const std::uint64_t> horizons) {
  std::string out = "[";
  for (std::size_t i = 0; i < horizons.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(horizons[i]);
  }
  return out + "]";
}

std::string signed_fixed(double v, int decimals) {
  std::string s = fixed_float(v, decimals);
  if (!s.empty() && s[0] != '-' && std::isfinite(v)) s.insert(s.begin(), '+');
  return s;
}

std::string underscores_as_blanks(std::string_view text) {
  std::string s(text);
  std::replace(s.begin(), s.end(), '_', ' ');
  return s;
}

}  // namespace zeph
