// The three causal computations score windows in vector lanes on the data-parallel pool, with the exact per-window
// arithmetic of the one-window measures, so a column has the same bits as the literal loop over its bars. Windows
// holding an unusable value are found by walking each chunk's bars once, not by rescanning every window.
#include "patterns/features.h"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "base/files.h"
#include "base/json_writer.h"
#include "base/unicode.h"
#include "patterns/names.h"
#include "patterns/scan.h"
#include "server/envelope.h"
#include "server/exception_answer.h"
#include "server/state.h"
#include "strategy/graph_strategy.h"

namespace zeph {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::size_t kMinQuery = 10;
constexpr std::size_t kMaxQuery = 400;
constexpr std::size_t kMaxCandles = 10;
constexpr std::size_t kMaxChannels = 8;
constexpr std::size_t kWindowChunk = 2048;  // windows per pool task: a multiple of the lane count

constexpr std::string_view kAfterDataset = "available_from_timestamp is after the loaded dataset";
constexpr std::string_view kNotIncreasing = "loaded dataset timestamps must be strictly increasing";
constexpr std::string_view kChanged = "Dataset changed while pattern feature was being computed";

bool strictly_increasing(std::span<const Bar> bars) {
  for (std::size_t i = 1; i < bars.size(); ++i)
    if (!(bars[i].timestamp > bars[i - 1].timestamp)) return false;
  return true;
}

// A column of NaN, huge-page backed when large, filled before the pool writes into it.
std::vector<double> nan_column(std::size_t n) {
  std::vector<double> out;
  out.reserve(n);
  advise_huge_pages(out.data(), n * sizeof(double));
  out.resize(n, kNaN);
  return out;
}

// One shape channel of a scan: its values per bar, its z-normalised query, which values no window may hold.
struct ScanChannel {
  std::span<const double> values;
  std::span<const double> query;
  bool (*unusable)(double);
  double weight = 1.0;
};

bool not_finite(double v) { return !std::isfinite(v); }
bool not_positive_price(double v) { return !std::isfinite(v) || !(v > 0.0); }

// Scores the window that ends at every bar from `first` to the end: the weighted mean of the channels' scores,
// NaN where a channel's window holds an unusable value or is flat, or where `keep` refuses the bar. With one
// channel of weight 1 the value is that channel's score itself (S / W = s exactly).
template <class Keep>
void scan_windows(std::span<const ScanChannel> channels, std::size_t length, std::size_t first, std::size_t n,
                  double* out, const Keep& keep) {
  if (first >= n) return;
  const std::size_t count = n - first;
  const std::size_t window0 = first + 1 - length;  // start of the first computed bar's window
  const std::size_t m = channels.size();
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, (count + kWindowChunk - 1) / kWindowChunk),
        [&](const tbb::blocked_range<std::size_t>& chunks) {
          for (std::size_t c = chunks.begin(); c < chunks.end(); ++c) {
            const std::size_t k_begin = c * kWindowChunk;
            const std::size_t k_end = std::min(count, k_begin + kWindowChunk);
            // Per channel: the last unusable value at or before the bar being reached, walked forward once.
            std::array<std::ptrdiff_t, kMaxChannels> last_bad;
            std::array<std::size_t, kMaxChannels> walked;
            for (std::size_t ch = 0; ch < m; ++ch) {
              last_bad[ch] = -1;
              walked[ch] = window0 + k_begin;
            }
            auto bad_in_window = [&](std::size_t ch, std::size_t start) {
              const std::size_t end = start + length;  // exclusive
              for (; walked[ch] < end; ++walked[ch])
                if (channels[ch].unusable(channels[ch].values[walked[ch]]))
                  last_bad[ch] = static_cast<std::ptrdiff_t>(walked[ch]);
              return last_bad[ch] >= static_cast<std::ptrdiff_t>(start);
            };
            for (std::size_t k0 = k_begin; k0 < k_end; k0 += kScanLanes) {
              const std::size_t lanes = std::min(kScanLanes, k_end - k0);
              std::array<double, kScanLanes> s{}, w{}, score{};
              std::array<bool, kScanLanes> dead{};
              bool any = false;
              for (std::size_t j = 0; j < lanes; ++j) {
                dead[j] = !keep(first + k0 + j);
                any |= !dead[j];
              }
              for (std::size_t ch = 0; ch < m; ++ch) {
                // The walk must pass every bar in order, so it runs even for a block that is already dead.
                for (std::size_t j = 0; j < lanes; ++j)
                  if (bad_in_window(ch, window0 + k0 + j)) dead[j] = true;
                if (!any) continue;
                score_window_block(channels[ch].values.data(), channels[ch].query, window0 + k0, 1, lanes, nullptr,
                                   score.data());
                for (std::size_t j = 0; j < lanes; ++j) {
                  if (std::isnan(score[j])) dead[j] = true;
                  w[j] += channels[ch].weight;
                  s[j] += channels[ch].weight * score[j];
                }
              }
              for (std::size_t j = 0; j < lanes; ++j)
                if (!dead[j] && w[j] > 0.0) out[first + k0 + j] = pattern_detail::clamp_similarity(s[j] / w[j]);
            }
          }
        });
  });
}

bool keep_every_bar(std::size_t) { return true; }

// The finite values of a column: how many, the first one's index, the smallest and the largest.
struct ColumnSummary {
  std::size_t count = 0;
  std::size_t first = std::numeric_limits<std::size_t>::max();
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();
};
ColumnSummary summarize_column(std::span<const double> values) {
  return tbb::parallel_reduce(
      tbb::blocked_range<std::size_t>(0, values.size(), 1 << 16), ColumnSummary{},
      [&](const tbb::blocked_range<std::size_t>& r, ColumnSummary acc) {
        for (std::size_t i = r.begin(); i < r.end(); ++i) {
          const double v = values[i];
          if (!std::isfinite(v)) continue;
          acc.first = std::min(acc.first, i);
          ++acc.count;
          acc.min = std::min(acc.min, v);
          acc.max = std::max(acc.max, v);
        }
        return acc;
      },
      [](ColumnSummary a, const ColumnSummary& b) {
        a.count += b.count;
        a.first = std::min(a.first, b.first);
        a.min = std::min(a.min, b.min);
        a.max = std::max(a.max, b.max);
        return a;
      });
}

std::string trimmed_name(const std::optional<std::string>& name) {
  if (!name) return {};
  return std::string(trim_unicode_whitespace(*name));
}

}  // namespace

nlohmann::json pattern_feature_response_json(const PatternFeatureMaterializeResponse& r) {
  return *parse_generic(to_json(r));
}

std::size_t pattern_availability_start(std::span<const Bar> bars, std::int64_t from) {
  auto it = std::lower_bound(bars.begin(), bars.end(), from,
                             [](const Bar& b, std::int64_t t) { return b.timestamp < t; });
  return static_cast<std::size_t>(it - bars.begin());
}

std::expected<std::vector<double>, std::string> compute_causal_pattern_similarity_feature(
    std::span<const Bar> bars, std::span<const double> query_closes, std::int64_t available_from) {
  const std::size_t q = query_closes.size();
  if (q < kMinQuery || q > kMaxQuery) return std::unexpected("query_closes length must be between 10 and 400");
  for (double v : query_closes)
    if (not_positive_price(v)) return std::unexpected("query_closes must contain only finite positive prices");
  auto z = z_normalize(query_closes);
  if (!z) return std::unexpected("query_closes have no usable price variation");
  const std::size_t n = bars.size();
  if (n < q) return std::unexpected(fmt::format("dataset has {} bars but motif requires {}", n, q));
  if (!strictly_increasing(bars)) return std::unexpected(std::string(kNotIncreasing));
  const std::size_t start = pattern_availability_start(bars, available_from);
  if (start >= n) return std::unexpected(std::string(kAfterDataset));

  std::vector<double> closes = nan_column(n);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1 << 16), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i < r.end(); ++i) closes[i] = bars[i].close;
  });
  std::vector<double> out = nan_column(n);
  const ScanChannel channel{closes, *z, not_positive_price, 1.0};
  scan_windows(std::span<const ScanChannel>(&channel, 1), q, std::max(start, q - 1), n, out.data(), keep_every_bar);
  return out;
}

std::expected<std::vector<double>, std::string> compute_causal_candlestick_pattern_feature(
    std::span<const Bar> bars, std::span<const CandlestickPatternCandle> candles, std::int64_t available_from) {
  const std::size_t q = candles.size();
  if (q < 1 || q > kMaxCandles)
    return std::unexpected("candlestick combinations must contain between 1 and 10 candles");
  for (std::size_t i = 0; i < q; ++i)
    if (auto e = validate_candlestick(candles[i], i)) return std::unexpected(std::move(*e));
  const std::size_t n = bars.size();
  if (n < q) return std::unexpected(fmt::format("dataset has {} bars but candlestick pattern requires {}", n, q));
  if (!strictly_increasing(bars)) return std::unexpected(std::string(kNotIncreasing));
  const std::size_t start = pattern_availability_start(bars, available_from);
  if (start >= n) return std::unexpected(std::string(kAfterDataset));

  std::array<CandleGeometryRow, kMaxCandles> query;
  candlestick_geometry_into(candles, query.data());
  const std::span<const CandleGeometryRow> qrows(query.data(), q);
  std::vector<double> out = nan_column(n);
  const std::size_t first = std::max(start, q - 1);
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(first, n, 1024), [&](const tbb::blocked_range<std::size_t>& r) {
      std::array<CandlestickPatternCandle, kMaxCandles> window;
      std::array<CandleGeometryRow, kMaxCandles> geo;
      for (std::size_t i = r.begin(); i < r.end(); ++i) {
        bool usable = true;
        for (std::size_t k = 0; k < q && usable; ++k) {
          const Bar& b = bars[i + 1 - q + k];
          if (!std::isfinite(b.open) || !std::isfinite(b.high) || !std::isfinite(b.low) || !std::isfinite(b.close)) {
            usable = false;
            break;
          }
          // High and low widened to cover open and close, so a bar with a misplaced extreme still has a shape.
          window[k] = {b.open, std::max({b.high, b.open, b.close}), std::min({b.low, b.open, b.close}), b.close,
                       b.volume};
          usable = window[k].high - window[k].low > 1e-12;
        }
        if (!usable) continue;
        candlestick_geometry_into(std::span<const CandlestickPatternCandle>(window.data(), q), geo.data());
        out[i] = candlestick_similarity(qrows, std::span<const CandleGeometryRow>(geo.data(), q)).score;
      }
    });
  });
  return out;
}

std::expected<std::pair<std::vector<double>, std::size_t>, std::string> compute_causal_multichannel_pattern_feature(
    std::span<const Bar> bars, const FeatureTable* features, const std::map<std::string, std::vector<double>>& channels,
    const std::map<std::string, double>& channel_weights, std::span<const PatternSketchConstraint> constraints,
    std::int64_t available_from) {
  if (channels.empty()) return std::unexpected("channels must contain at least one drawn series");
  if (channels.size() > kMaxChannels) return std::unexpected("at most 8 sketch channels are supported");
  std::size_t length = 0;
  for (const auto& [name, points] : channels) length = std::max(length, points.size());
  if (length < kMinQuery || length > kMaxQuery)
    return std::unexpected("channel query length must be between 10 and 400");
  const std::size_t n = bars.size();
  if (!features || features->rows() != n) return std::unexpected("feature rows do not align with loaded bars");

  struct Prepared {
    std::vector<double> query;
    std::vector<double> values;
    double weight = 1.0;
  };
  std::vector<Prepared> prepared;
  prepared.reserve(channels.size());
  for (const auto& [name, points] : channels) {
    auto resampled = resample_pattern_sketch(points, length);
    if (!resampled) return std::unexpected(resampled.error());
    std::optional<std::vector<double>> z;
    if (resampled->size() >= 2) z = z_normalize(*resampled);
    if (!z) return std::unexpected(fmt::format("channel '{}' has no usable variation", name));
    auto values = pattern_channel_values(bars, features, name);
    if (!values) return std::unexpected(values.error());
    auto w = channel_weights.find(name);
    const double weight = w != channel_weights.end() ? w->second : default_pattern_channel_weight(name);
    if (!std::isfinite(weight) || !(weight > 0.0))
      return std::unexpected(fmt::format("weight for '{}' must be positive", name));
    prepared.push_back({std::move(*z), std::move(*values), weight});
  }
  std::map<std::string, std::vector<double>> constraint_series;
  for (const auto& c : constraints) {
    if (constraint_series.contains(c.feature)) continue;
    auto values = pattern_channel_values(bars, features, c.feature);
    if (!values) return std::unexpected(values.error());
    constraint_series.emplace(c.feature, std::move(*values));
  }
  std::vector<std::pair<const PatternSketchConstraint*, const double*>> checks;
  for (const auto& c : constraints) checks.emplace_back(&c, constraint_series.at(c.feature).data());

  const std::size_t start = pattern_availability_start(bars, available_from);
  if (start >= n) return std::unexpected(std::string(kAfterDataset));

  std::vector<ScanChannel> scan;
  for (const Prepared& p : prepared) scan.push_back({p.values, p.query, not_finite, p.weight});
  std::vector<double> out = nan_column(n);
  scan_windows(std::span<const ScanChannel>(scan), length, std::max(start, length - 1), n, out.data(),
               [&](std::size_t i) {
                 for (const auto& [c, series] : checks)
                   if (!pattern_constraint_passes(*c, series[i])) return false;
                 return true;
               });
  return std::pair{std::move(out), length};
}

std::expected<MaterializedPatternFeature, PatternFeatureFailure> materialize_pattern_feature(
    AppStateCli& state, const PatternFeatureMaterializeRequest& req, const std::function<void()>& before_publish) {
  auto fail = [](int status, std::string message) {
    return std::unexpected(PatternFeatureFailure{status, std::move(message)});
  };
  std::string name = trimmed_name(req.feature_name);
  if (!name.empty() && !valid_pattern_feature_name(name))
    return fail(400,
                "feature_name must start with a letter or underscore, contain only ASCII letters, digits, or "
                "underscores, and be at most 96 characters");
  if (auto fault = reserved_column_name_fault("feature_name", name)) return fail(400, std::move(*fault));
  if (name.empty()) {
    if (!req.candles.empty())
      name = generated_candlestick_pattern_feature_name(req.candles, req.available_from_timestamp);
    else if (!req.channels.empty())
      name = generated_composite_pattern_feature_name(req.channels, req.channel_weights, req.constraints,
                                                      req.available_from_timestamp);
    else
      name = generated_pattern_feature_name(req.query_closes, req.available_from_timestamp);
  }
  const std::shared_ptr<const LoadedDataset> snap = state.dataset();
  if (!snap) return fail(412, "No dataset loaded");
  if (!req.candles.empty() && (!req.channels.empty() || !req.query_closes.empty()))
    return fail(400, "provide exactly one query type: candles, channels, or query_closes");

  PatternFeatureMaterializeResponse resp;
  std::expected<std::vector<double>, std::string> computed;
  try {
    if (!req.candles.empty()) {
      resp.method = "frozen_candlestick_geometry_rolling_v1";
      resp.query_length = req.candles.size();
      computed = compute_causal_candlestick_pattern_feature(snap->bars, req.candles, req.available_from_timestamp);
    } else if (!req.channels.empty()) {
      resp.method = "frozen_multichannel_shape_rolling_v2";
      auto mc = compute_causal_multichannel_pattern_feature(snap->bars, &snap->features, req.channels,
                                                            req.channel_weights, req.constraints,
                                                            req.available_from_timestamp);
      if (mc) {
        resp.query_length = mc->second;
        computed = std::move(mc->first);
      } else {
        computed = std::unexpected(std::move(mc.error()));
      }
    } else {
      resp.method = "frozen_z_normalized_close_shape_rolling_v1";
      resp.query_length = req.query_closes.size();
      computed = compute_causal_pattern_similarity_feature(snap->bars, req.query_closes, req.available_from_timestamp);
    }
  } catch (const std::exception& e) {
    return fail(500, fmt::format("Pattern feature worker failed: {}", exception_text(e)));
  }
  if (!computed) return fail(400, std::move(computed.error()));

  std::vector<double>& values = *computed;
  const ColumnSummary sum = summarize_column(values);
  if (sum.count == 0) return fail(400, "No feature values could be computed after the availability boundary");
  const std::size_t first_finite = sum.first;
  resp.computed_rows = sum.count;
  resp.value_min = sum.min;
  resp.value_max = sum.max;
  resp.feature_name = name;
  resp.available_from_timestamp = req.available_from_timestamp;
  resp.first_computed_timestamp = snap->bars[first_finite].timestamp;
  resp.warmup_or_embargoed_rows = values.size() - resp.computed_rows;
  resp.example_long_condition = fmt::format("{} >= 0.90", name);
  resp.example_short_condition = resp.example_long_condition;

  if (before_publish) before_publish();
  auto held = state.lock_load();
  if (!held) return fail(500, std::move(held.error()));
  const std::shared_ptr<const LoadedDataset> current = state.dataset();
  if (!current) return fail(409, std::string(kChanged));
  if (current->generation != snap->generation) return fail(409, fmt::format("{}; retry", kChanged));
  if (current->features.rows() != values.size())
    return fail(409, "Dataset features changed while pattern feature was being computed; retry");
  const auto existing = current->features.find(name);
  const bool exists = existing && current->features.present(*existing, 0);
  if (exists && !req.overwrite)
    return fail(409, fmt::format("feature '{}' already exists; pass overwrite=true to replace it", name));
  // Bars and every other column are shared with the current snapshot; the new column is taken whole.
  LoadedDataset next = *current;
  next.features.adopt_column(name, std::move(values));
  const auto published = state.publish_dataset(*held, std::move(next), DatasetChange::SameRows);
  resp.overwritten = exists;
  return MaterializedPatternFeature{std::move(resp), published->generation};
}

HttpResponse pattern_feature_materialize_handler_cli(AppStateCli& state,
                                                     const PatternFeatureMaterializeRequest& req) {
  auto out = materialize_pattern_feature(state, req);
  if (!out) return error_envelope(out.error().status, out.error().message);
  return success_envelope(out->response);
}

}  // namespace zeph
