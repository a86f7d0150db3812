// Channels are prepared and summed in name byte order, so the combined score of a window has one fixed value. The
// scan takes blocks of windows side by side per channel (the same lanes as the analogue scan), masks the windows
// that touch a missing value, and checks constraints only where the score reached the threshold.
#include "patterns/sketch.h"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>

#include "patterns/candlesticks.h"
#include "patterns/scan.h"

namespace zeph {

namespace {

struct Channel {
  std::string name;
  std::vector<double> sketch;
  std::vector<double> resampled;
  std::vector<double> query;
  double weight = 0.0;
  std::vector<double> series;
  std::vector<std::uint32_t> missing_before;  // non-finite values before each index (n + 1 entries)
};

std::vector<std::uint32_t> missing_prefix(std::span<const double> series) {
  std::vector<std::uint32_t> p(series.size() + 1, 0);
  for (std::size_t i = 0; i < series.size(); ++i) p[i + 1] = p[i] + (std::isfinite(series[i]) ? 0 : 1);
  return p;
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

std::expected<PatternSketchResponse, std::string> search_pattern_sketch_in_data(std::span<const Bar> bars,
                                                                                const FeatureTable* features,
                                                                                const PatternSketchRequest& req) {
  const std::size_t len = std::clamp<std::uint64_t>(req.query_length, 10, 400);
  const char* unknown_preset = "unknown preset; use spike, crash, v_reversal, or pump_dump";

  std::map<std::string, std::vector<double>> working = req.channels;
  if (working.empty()) {
    if (req.points.size() >= 2) {
      working.emplace("close", req.points);
    } else if (req.preset) {
      auto p = pattern_sketch_preset(*req.preset);
      if (!p) return std::unexpected(unknown_preset);
      working.emplace("close", std::move(*p));
    } else {
      return std::unexpected("provide points, preset, or at least one channel sketch");
    }
  } else if (req.preset) {
    auto p = pattern_sketch_preset(*req.preset);
    if (!p) return std::unexpected(unknown_preset);
    working.emplace("close", std::move(*p));  // kept out when "close" is drawn
  }
  if (working.size() > 8) return std::unexpected("at most 8 sketch channels are supported");

  PatternSketchResponse resp;
  resp.query.source = !req.channels.empty()    ? "multi_channel"
                      : req.points.size() >= 2 ? "drawn"
                                               : "preset:" + req.preset.value_or("");

  std::vector<Channel> channels;
  channels.reserve(working.size());
  for (auto& [name, sketch] : working) {
    Channel ch;
    ch.name = name;
    auto resampled = resample_pattern_sketch(sketch, len);
    if (!resampled) return std::unexpected(resampled.error());
    auto z = resampled->size() >= 2 ? z_normalize(*resampled) : std::nullopt;
    if (!z) return std::unexpected(fmt::format("channel '{}' must contain visible vertical variation", name));
    auto w = req.channel_weights.find(name);
    ch.weight = w == req.channel_weights.end() ? default_pattern_channel_weight(name) : w->second;
    if (!(std::isfinite(ch.weight) && ch.weight > 0.0))
      return std::unexpected(fmt::format("weight for '{}' must be positive", name));
    auto series = pattern_channel_values(bars, features, name);
    if (!series) return std::unexpected(series.error());
    ch.sketch = std::move(sketch);
    ch.resampled = std::move(*resampled);
    ch.query = std::move(*z);
    ch.series = std::move(*series);
    ch.missing_before = missing_prefix(ch.series);
    channels.push_back(std::move(ch));
  }
  for (const char* close_name : {"close", "price"}) {
    auto it = std::find_if(channels.begin(), channels.end(), [&](const Channel& c) { return c.name == close_name; });
    if (it == channels.end()) continue;
    resp.query.input_points = it->sketch;
    for (double z : it->query) resp.query.query_closes.push_back(z + 100.0);
    break;
  }

  std::map<std::string, std::vector<double>> constraint_series;
  for (const auto& c : req.constraints) {
    if (!is_pattern_constraint_operator(c.op))
      return std::unexpected(fmt::format("unsupported constraint operator '{}'", c.op));
    if (constraint_series.contains(c.feature)) continue;
    auto series = pattern_channel_values(bars, features, c.feature);
    if (!series) return std::unexpected(series.error());
    constraint_series.emplace(c.feature, std::move(*series));
  }
  // Looked up once, not per window.
  std::vector<const std::vector<double>*> constraint_columns;
  for (const auto& c : req.constraints) constraint_columns.push_back(&constraint_series.at(c.feature));

  for (const Bar& b : bars)
    if (!std::isfinite(b.close) || !(b.close > 0.0))
      return std::unexpected("loaded dataset contains non-finite or non-positive close prices");
  for (std::size_t i = 1; i < bars.size(); ++i)
    if (!(bars[i].timestamp > bars[i - 1].timestamp))
      return std::unexpected("loaded dataset timestamps must be strictly increasing");

  const std::uint64_t top_k = std::clamp<std::uint64_t>(req.top_k, 1, 100);
  const double min_sim = std::clamp(req.min_similarity, -1.0, 1.0);
  const std::uint64_t stride = std::clamp<std::uint64_t>(req.candidate_stride, 1, 100);
  const double tail = std::clamp(req.reserve_tail_fraction, 0.1, 0.5);
  auto horizons = clean_forecast_horizons(req.forecast_horizons);
  if (!horizons) return std::unexpected(horizons.error());
  const std::uint64_t h_max = horizons->back();
  const std::uint64_t separation = len + h_max;
  const std::size_t end = reserved_tail_start(bars.size(), tail);
  if (!(end > separation))
    return std::unexpected(
        fmt::format("not enough data before the reserved tail: need more than {} research bars", separation));
  const std::size_t eligible = (end - separation) / stride + 1;

  LargeVector<double> scores(eligible);
  const std::size_t blocks = (eligible + kScanLanes - 1) / kScanLanes;
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, blocks, 32), [&](const tbb::blocked_range<std::size_t>& r) {
      std::array<double, kScanLanes> sims, sum, weight;
      std::array<bool, kScanLanes> usable;
      for (std::size_t b = r.begin(); b < r.end(); ++b) {
        const std::size_t w0 = b * kScanLanes;
        const std::size_t lanes = std::min(kScanLanes, eligible - w0);
        sum.fill(0.0);
        weight.fill(0.0);
        usable.fill(true);
        for (const Channel& ch : channels) {
          score_window_block(ch.series.data(), ch.query, w0 * stride, stride, lanes, nullptr, sims.data());
          for (std::size_t j = 0; j < lanes; ++j) {
            const std::size_t s = (w0 + j) * stride;
            if (ch.missing_before[s + len] != ch.missing_before[s] || std::isnan(sims[j])) usable[j] = false;
            if (!usable[j]) continue;
            sum[j] += ch.weight * sims[j];
            weight[j] += ch.weight;
          }
        }
        for (std::size_t j = 0; j < lanes; ++j) {
          double score = kNaN;
          if (usable[j] && weight[j] > 0.0) {
            score = sum[j] / weight[j];
            if (!(score >= min_sim)) score = kNaN;
          }
          if (!std::isnan(score)) {
            const std::size_t e = (w0 + j) * stride + len - 1;
            for (std::size_t c = 0; c < req.constraints.size(); ++c)
              if (!pattern_constraint_passes(req.constraints[c], (*constraint_columns[c])[e])) {
                score = kNaN;
                break;
              }
          }
          scores[w0 + j] = score;
        }
      }
    });
  });

  std::uint64_t rank = 0;
  for (std::uint32_t w : select_separated(scores, min_sim, stride, separation, top_k)) {
    const std::size_t s = static_cast<std::size_t>(w) * stride;
    const std::size_t e = s + len - 1;
    PatternSketchMatch m;
    m.rank = ++rank;
    m.start_index = s;
    m.end_index = e;
    m.start_timestamp = bars[s].timestamp;
    m.end_timestamp = bars[e].timestamp;
    m.similarity = scores[w];
    for (const Channel& ch : channels) {
      const std::span<const double> window(ch.series.data() + s, len);
      m.channel_similarities.emplace(ch.name, pattern_series_similarity(ch.query, window).value_or(kNaN));
      m.channel_values.emplace(ch.name, std::vector<double>(window.begin(), window.end()));
    }
    for (std::size_t c = 0; c < req.constraints.size(); ++c)
      m.constraint_values.emplace(req.constraints[c].feature, (*constraint_columns[c])[e]);
    for (std::uint64_t h : *horizons)
      m.forward_returns.push_back({h, 100.0 * (bars[e + h].close / bars[e].close - 1.0)});
    for (std::size_t i = e; i <= e + h_max; ++i) m.forward_closes.push_back(bars[i].close);
    resp.matches.push_back(std::move(m));
  }

  for (const Channel& ch : channels) {
    resp.query.channels.emplace(ch.name, ch.resampled);
    resp.query.channel_weights.emplace(ch.name, ch.weight);
  }
  resp.query.constraints = req.constraints;
  resp.parameters = {len, *horizons, top_k, min_sim, stride, tail, end, separation};
  resp.eligible_windows = eligible;
  resp.outcome_stats = pattern_outcome_stats(std::span<const PatternSketchMatch>(resp.matches), *horizons);
  resp.directional_bias = pattern_directional_bias(resp.outcome_stats);
  resp.feature_available_from_timestamp = bars[end].timestamp;
  resp.warnings = {
      "A hand-drawn shape is exogenous, but choosing it after inspecting results still creates selection bias.",
      "Match outcomes describe the research region only; the reserved dataset tail remains untouched for "
      "validation."};
  if (resp.matches.size() <= 4)
    resp.warnings.push_back(
        fmt::format("Only {} independent matches passed the threshold; treat the direction as insufficient evidence.",
                    resp.matches.size()));
  return resp;
}

}  // namespace zeph
