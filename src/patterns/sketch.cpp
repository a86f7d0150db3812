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

// Turns a sketch request into ranked matches: each sketch becomes a z-scored query of one common
// length, is paired with the loaded series of the same name, and each candidate window gets the
// weighted mean of its channel similarities. The search function runs the steps in order: choose
// sketches, prepare channels, load constraint columns, check the bars, plan, scan, select,
// describe. The plan must precede the scan, because scoring and match building index bars from its
// sizes without checking again. Channels are read-only during the parallel scan, and failures
// travel back as strings.
struct Channel {
  std::string name;
  std::vector<double> sketch;
  std::vector<double> resampled;
  std::vector<double> query;
  double weight = 0.0;
  std::vector<double> series;
  std::vector<std::uint32_t> missing_before;  // non-finite values before each index (n + 1 entries)
};

// A running count lets the scan test a whole window with one comparison: a window [s, s + len) is
// complete when p[s + len] equals p[s]. For {1, NaN, 3} the result is {0, 0, 1, 1}, so the two
// values from index 1 hold one gap (1 - 0) and the single value at index 2 holds none (1 - 1).
std::vector<std::uint32_t> missing_prefix(std::span<const double> series) {
  std::vector<std::uint32_t> p(series.size() + 1, 0);
  for (std::size_t i = 0; i < series.size(); ++i) p[i + 1] = p[i] + (std::isfinite(series[i]) ? 0 : 1);
  return p;
}

// One marker covers every reason a window drops out. It compares false with the threshold, so the
// selection passes over it without a separate flag array.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The request's sizes are clamped silently to these bounds: they bound the window every comparison reads, the
// answer's size and the scan's work.
constexpr std::uint64_t kMinQueryLength = 10;
constexpr std::uint64_t kMaxQueryLength = 400;
constexpr std::size_t kMaxSketchChannels = 8;  // more are refused
constexpr std::uint64_t kMinTopK = 1;
constexpr std::uint64_t kMaxTopK = 100;
constexpr std::uint64_t kMinStride = 1;
constexpr std::uint64_t kMaxStride = 100;
constexpr double kMinTailFraction = 0.1;  // the share of the latest bars no match may reach, kept for validation
constexpr double kMaxTailFraction = 0.5;
constexpr double kQueryCloseLevel = 100.0;  // the z-scored sketch, shifted to read as closes around this level
constexpr std::size_t kFewMatches = 4;      // this many matches or fewer: the answer warns the evidence is thin
constexpr std::size_t kBlocksPerTask = 32;  // window blocks per pool task in the scan

// The sketches by channel name: the drawn channels, with the preset (or the drawn points) as "close" unless a
// "close" channel is drawn.
std::expected<std::map<std::string, std::vector<double>>, std::string> working_sketches(
    const PatternSketchRequest& req) {
  // Shared by both preset branches, so an unknown name is refused even where a drawn "close" would
  // have displaced the preset.
  const char* unknown_preset = "unknown preset; use spike, crash, v_reversal, or pump_dump";
  std::map<std::string, std::vector<double>> working = req.channels;
  // Points are read only when no channel is drawn, and they win over a preset. A single point does
  // not count as a sketch: the choice then falls to the preset, or to the error.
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
  // Counted after the preset has joined: eight drawn channels without a "close", plus a preset,
  // make nine and are refused.
  if (working.size() > kMaxSketchChannels) return std::unexpected("at most 8 sketch channels are supported");
  return working;
}

// Each sketch resampled to the query length and z-scored, with its weight and the loaded values it is compared to.
std::expected<std::vector<Channel>, std::string> prepare_channels(std::map<std::string, std::vector<double>> working,
                                                                  std::size_t len, const PatternSketchRequest& req,
                                                                  std::span<const Bar> bars,
                                                                  const FeatureTable* features) {
  // The map is walked in key order, which gives the channels the fixed order that the weighted
  // sums depend on.
  std::vector<Channel> channels;
  channels.reserve(working.size());
  for (auto& [name, sketch] : working) {
    Channel ch;
    ch.name = name;
    auto resampled = resample_pattern_sketch(sketch, len);
    if (!resampled) return std::unexpected(resampled.error());
    // Fewer than two values have no shape to normalise, so they take the same error path as a
    // sketch that z_normalize rejects.
    auto z = resampled->size() >= 2 ? z_normalize(*resampled) : std::nullopt;
    if (!z) return std::unexpected(fmt::format("channel '{}' must contain visible vertical variation", name));
    auto w = req.channel_weights.find(name);
    // A weight supplied for a name that is not among the sketches is never looked up, so it has no
    // effect and raises no error.
    ch.weight = w == req.channel_weights.end() ? default_pattern_channel_weight(name) : w->second;
    // Zero is refused as well as negative and non-finite values, which keeps the divisor of the
    // combined score above zero.
    if (!(std::isfinite(ch.weight) && ch.weight > 0.0))
      return std::unexpected(fmt::format("weight for '{}' must be positive", name));
    auto series = pattern_channel_values(bars, features, name);
    if (!series) return std::unexpected(series.error());
    // The moves come last because resampling reads the sketch and normalising reads the resampled
    // values. The map was passed by value, so emptying it here leaves the caller's request intact.
    ch.sketch = std::move(sketch);
    ch.resampled = std::move(*resampled);
    ch.query = std::move(*z);
    ch.series = std::move(*series);
    // Built from the stored series, so it must follow the move above; reading the moved-from local
    // would count nothing.
    ch.missing_before = missing_prefix(ch.series);
    channels.push_back(std::move(ch));
  }
  return channels;
}

// The query as closes: the first of "close" and "price" that is drawn.
void write_close_query(PatternSketchQuery& query, const std::vector<Channel>& channels) {
  // With both drawn, "close" wins and the break keeps "price" from being appended to it. With
  // neither drawn, both output vectors stay empty. A z-score of -1.5 is written as 98.5.
  for (const char* close_name : {"close", "price"}) {
    auto it = std::find_if(channels.begin(), channels.end(), [&](const Channel& c) { return c.name == close_name; });
    if (it == channels.end()) continue;
    query.input_points = it->sketch;
    for (double z : it->query) query.query_closes.push_back(z + kQueryCloseLevel);
    break;
  }
}

// The loaded values of every constrained feature, once each.
std::expected<std::map<std::string, std::vector<double>>, std::string> constraint_series(
    const PatternSketchRequest& req, std::span<const Bar> bars, const FeatureTable* features) {
  std::map<std::string, std::vector<double>> out;
  for (const auto& c : req.constraints) {
    // Checked before the duplicate test, so a second constraint on an already loaded feature still
    // has its operator validated.
    if (!is_pattern_constraint_operator(c.op))
      return std::unexpected(fmt::format("unsupported constraint operator '{}'", c.op));
    if (out.contains(c.feature)) continue;
    auto series = pattern_channel_values(bars, features, c.feature);
    if (!series) return std::unexpected(series.error());
    out.emplace(c.feature, std::move(*series));
  }
  return out;
}

// Returns the reason for refusal, or nothing when the bars can be used. Closes must be positive
// because forward returns divide by them. The comparison is written as a negation so that anything
// but a true "greater than" is refused.
std::optional<std::string> refused_bars(std::span<const Bar> bars) {
  for (const Bar& b : bars)
    if (!std::isfinite(b.close) || !(b.close > 0.0))
      return "loaded dataset contains non-finite or non-positive close prices";
  // Starting at 1 gives each bar a predecessor, so an empty or one-bar input passes here. Equal
  // timestamps are refused, not only backward steps.
  for (std::size_t i = 1; i < bars.size(); ++i)
    if (!(bars[i].timestamp > bars[i - 1].timestamp)) return "loaded dataset timestamps must be strictly increasing";
  return std::nullopt;
}

// The scan's sizes after their clamps: which windows are candidates and how far apart matches must lie.
struct ScanPlan {
  std::size_t len = 0;
  std::uint64_t top_k = 0;
  double min_sim = 0.0;
  std::uint64_t stride = 0;
  double tail = 0.0;
  std::vector<std::uint64_t> horizons;
  // The longest horizon, which decides how many bars after a window must still lie before the
  // tail.
  std::uint64_t h_max = 0;
  // Also the number of bars one match uses, its window plus its longest outcome, so matches this
  // far apart share no bar.
  std::uint64_t separation = 0;
  // First bar of the reserved tail; neither a window nor its outcomes may read it or anything
  // later.
  std::size_t end = 0;
  // Number of candidate windows; window k starts at bar k * stride.
  std::size_t eligible = 0;
};

// Works from sizes alone and reads no prices. The clamped values are kept in the plan because the
// response reports them in place of the requested ones.
std::expected<ScanPlan, std::string> plan_scan(std::size_t n, std::size_t len, const PatternSketchRequest& req) {
  ScanPlan p;
  p.len = len;
  p.top_k = std::clamp<std::uint64_t>(req.top_k, kMinTopK, kMaxTopK);
  p.min_sim = std::clamp(req.min_similarity, -1.0, 1.0);
  p.stride = std::clamp<std::uint64_t>(req.candidate_stride, kMinStride, kMaxStride);
  p.tail = std::clamp(req.reserve_tail_fraction, kMinTailFraction, kMaxTailFraction);
  auto horizons = clean_forecast_horizons(req.forecast_horizons);
  if (!horizons) return std::unexpected(horizons.error());
  p.horizons = std::move(*horizons);
  // Taking the last entry as the maximum relies on the cleaned list being non-empty and in
  // ascending order.
  p.h_max = p.horizons.back();
  p.separation = len + p.h_max;
  p.end = reserved_tail_start(n, p.tail);
  // Besides refusing short data, this protects the unsigned subtraction below, which would wrap to
  // a huge window count if the end lay before the separation.
  if (!(p.end > p.separation))
    return std::unexpected(
        fmt::format("not enough data before the reserved tail: need more than {} research bars", p.separation));
  // With end 800, length 40 and longest horizon 20, the separation is 60 and stride 1 gives 741
  // windows. The last starts at 740, ends at 779 and has its furthest outcome at 799, one bar
  // before the tail. Stride 3 gives 740 / 3 + 1 = 247 windows, the last starting at 738.
  p.eligible = (p.end - p.separation) / p.stride + 1;
  return p;
}

// The combined score of every candidate window, NaN where a channel is missing, the score is below the threshold
// or a constraint fails at the window's last bar.
LargeVector<double> score_windows(const std::vector<Channel>& channels,
                                  std::span<const PatternSketchConstraint> constraints,
                                  std::span<const std::vector<double>* const> constraint_columns, const ScanPlan& p) {
  const std::size_t len = p.len, stride = p.stride, eligible = p.eligible;
  LargeVector<double> scores(eligible);
  // Rounded up so a partial block is kept: 20 windows make 3 blocks, the last with 4 lanes.
  const std::size_t blocks = (eligible + kScanLanes - 1) / kScanLanes;
  // While this thread waits for the loop, isolation keeps it from picking up unrelated tasks of an
  // enclosing parallel region.
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, blocks, kBlocksPerTask), [&](const tbb::blocked_range<std::size_t>& r) {
          // Scratch arrays belong to one task, and each block writes only its own range of scores,
          // so the tasks need no lock.
          std::array<double, kScanLanes> sims, sum, weight;
          std::array<bool, kScanLanes> usable;
          for (std::size_t b = r.begin(); b < r.end(); ++b) {
            const std::size_t w0 = b * kScanLanes;
            const std::size_t lanes = std::min(kScanLanes, eligible - w0);
            // Reset for every block, since the arrays are reused and would otherwise carry sums
            // and masks over from the previous eight windows.
            sum.fill(0.0);
            weight.fill(0.0);
            usable.fill(true);
            for (const Channel& ch : channels) {
              // Null statistics are passed, so no precomputed means or deviations are supplied.
              // Windows with gaps are scored too, and their results are discarded by the mask
              // below.
              score_window_block(ch.series.data(), ch.query, w0 * stride, stride, lanes, nullptr, sims.data());
              for (std::size_t j = 0; j < lanes; ++j) {
                const std::size_t s = (w0 + j) * stride;
                // A lane once marked unusable stays so for the remaining channels: a window must
                // be complete and not flat in every channel, and a missing channel is not averaged
                // around.
                if (ch.missing_before[s + len] != ch.missing_before[s] || std::isnan(sims[j])) usable[j] = false;
                if (!usable[j]) continue;
                sum[j] += ch.weight * sims[j];
                weight[j] += ch.weight;
              }
            }
            for (std::size_t j = 0; j < lanes; ++j) {
              double score = kNaN;
              if (usable[j] && weight[j] > 0.0) {
                // Dividing by the summed weights keeps the score on the similarity scale. Weights
                // 2 and 1 with similarities 0.9 and 0.6 give (1.8 + 0.6) / 3 = 0.8.
                score = sum[j] / weight[j];
                if (!(score >= p.min_sim)) score = kNaN;
              }
              if (!std::isnan(score)) {
                const std::size_t e = (w0 + j) * stride + len - 1;
                // All constraints must hold; the first failure settles the window. Column c
                // belongs to constraint c, so both lists must keep the same order.
                for (std::size_t c = 0; c < constraints.size(); ++c)
                  if (!pattern_constraint_passes(constraints[c], (*constraint_columns[c])[e])) {
                    score = kNaN;
                    break;
                  }
              }
              scores[w0 + j] = score;
            }
          }
        });
  });
  return scores;
}

// Rebuilds the details of one selected window, which the scan does not store. It relies on w being
// below the plan's eligible count, which keeps every bar index below the reserved tail.
PatternSketchMatch match_at(std::size_t w, std::uint64_t rank, std::span<const Bar> bars,
                            const std::vector<Channel>& channels, std::span<const PatternSketchConstraint> constraints,
                            std::span<const std::vector<double>* const> constraint_columns, double score,
                            const ScanPlan& p) {
  const std::size_t len = p.len;
  // The argument is a window number, not a bar index: window 5 at stride 3 and length 40 covers
  // bars 15 to 54.
  const std::size_t s = w * p.stride;
  const std::size_t e = s + len - 1;
  PatternSketchMatch m;
  m.rank = rank;
  m.start_index = s;
  m.end_index = e;
  m.start_timestamp = bars[s].timestamp;
  m.end_timestamp = bars[e].timestamp;
  m.similarity = score;
  for (const Channel& ch : channels) {
    const std::span<const double> window(ch.series.data() + s, len);
    // The one-window function reproduces the scan's bits, so these per-channel values agree with
    // the combined score.
    m.channel_similarities.emplace(ch.name, pattern_series_similarity(ch.query, window).value_or(kNaN));
    m.channel_values.emplace(ch.name, std::vector<double>(window.begin(), window.end()));
  }
  // Two constraints on one feature leave a single entry; both would give the same value, as they
  // read the same column at the same bar.
  for (std::size_t c = 0; c < constraints.size(); ++c)
    m.constraint_values.emplace(constraints[c].feature, (*constraint_columns[c])[e]);
  // Percent change from the window's last close: 50 rising to 51.5 gives 3.0.
  for (std::uint64_t h : p.horizons)
    m.forward_returns.push_back({h, 100.0 * (bars[e + h].close / bars[e].close - 1.0)});
  // Both ends are included, so there are h_max + 1 closes and the first is the window's own last
  // close.
  for (std::size_t i = e; i <= e + p.h_max; ++i) m.forward_closes.push_back(bars[i].close);
  return m;
}

std::vector<std::string> sketch_warnings(std::size_t matches) {
  std::vector<std::string> warnings = {
      "A hand-drawn shape is exogenous, but choosing it after inspecting results still creates selection bias.",
      "Match outcomes describe the research region only; the reserved dataset tail remains untouched for "
      "validation."};
  if (matches <= kFewMatches)
    warnings.push_back(fmt::format(
        "Only {} independent matches passed the threshold; treat the direction as insufficient evidence.", matches));
  return warnings;
}

}  // namespace

// Sketches, weights and constraints are examined before the bars, so a faulty request is reported
// ahead of faulty data.
std::expected<PatternSketchResponse, std::string> search_pattern_sketch_in_data(std::span<const Bar> bars,
                                                                                const FeatureTable* features,
                                                                                const PatternSketchRequest& req) {
  const std::size_t len = std::clamp<std::uint64_t>(req.query_length, kMinQueryLength, kMaxQueryLength);
  auto working = working_sketches(req);
  if (!working) return std::unexpected(working.error());
  PatternSketchResponse resp;
  // Any drawn channel makes the source "multi_channel", even when a preset supplied the close. The
  // preset branch is reached only with a preset set, since the sketch choice has already failed
  // otherwise.
  resp.query.source = !req.channels.empty()    ? "multi_channel"
                      : req.points.size() >= 2 ? "drawn"
                                               : "preset:" + req.preset.value_or("");
  const auto channels = prepare_channels(std::move(*working), len, req, bars, features);
  if (!channels) return std::unexpected(channels.error());
  write_close_query(resp.query, *channels);
  const auto constrained = constraint_series(req, bars, features);
  if (!constrained) return std::unexpected(constrained.error());
  // Looked up once, not per window.
  std::vector<const std::vector<double>*> constraint_columns;
  // The pointers refer into the map, which is const and outlives the scan. Every constrained
  // feature was inserted above, so the lookup finds each one.
  for (const auto& c : req.constraints) constraint_columns.push_back(&constrained->at(c.feature));
  if (auto refused = refused_bars(bars)) return std::unexpected(std::move(*refused));
  const auto plan = plan_scan(bars.size(), len, req);
  if (!plan) return std::unexpected(plan.error());
  const ScanPlan& p = *plan;

  const LargeVector<double> scores = score_windows(*channels, req.constraints, constraint_columns, p);
  std::uint64_t rank = 0;
  // Ranks start at 1 and follow the taking order, best score first.
  for (std::uint32_t w : select_separated(scores, p.min_sim, p.stride, p.separation, p.top_k))
    resp.matches.push_back(match_at(w, ++rank, bars, *channels, req.constraints, constraint_columns, scores[w], p));

  for (const Channel& ch : *channels) {
    resp.query.channels.emplace(ch.name, ch.resampled);
    resp.query.channel_weights.emplace(ch.name, ch.weight);
  }
  resp.query.constraints = req.constraints;
  // Filled by position, so this order must match the member order of PatternSketchParameters.
  resp.parameters = {len, p.horizons, p.top_k, p.min_sim, p.stride, p.tail, p.end, p.separation};
  resp.eligible_windows = p.eligible;
  resp.outcome_stats = pattern_outcome_stats(std::span<const PatternSketchMatch>(resp.matches), p.horizons);
  resp.directional_bias = pattern_directional_bias(resp.outcome_stats);
  // Outcomes read bars up to the one just before this, so the result uses nothing from this bar
  // onward.
  resp.feature_available_from_timestamp = bars[p.end].timestamp;
  resp.warnings = sketch_warnings(resp.matches.size());
  return resp;
}

}  // namespace zeph
