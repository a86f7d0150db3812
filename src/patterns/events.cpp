// Event pattern analysis: events, channel series, discovery then holdout, outcomes and the answer.
// Event windows are never stored: each is re-derived from its channel series when it is needed (validity, discovery,
// holdout), so memory stays at the series however many events a trigger finds. Discovery is sequential by nature
// (each event sees the clusters the earlier ones left); its parallel part compares events with every cluster on
// the pool, and the best is always taken in cluster order by strictly higher similarity, which keeps the earlier
// cluster on ties and gives the same answer on any number of threads.
#include "patterns/events.h"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/number_text.h"
#include "base/unicode.h"
#include "patterns/event_detection.h"
#include "patterns/event_discovery.h"
#include "patterns/page_ahead.h"

namespace zeph {

namespace {

using namespace pattern_detail;
using namespace event_detail;

// The request's sizes are clamped silently to these bounds (a holdout share outside its range, or more channels,
// is refused): they bound the per-event window every comparison reads and the size of the answer.
constexpr std::uint64_t kMinLookbackBars = 10;
constexpr std::uint64_t kMaxLookbackBars = 400;
constexpr double kMinClusterSimilarity = -1.0;
constexpr double kMaxClusterSimilarity = 0.999;  // 1 would let only identical windows join a cluster
constexpr std::uint64_t kMinClusterEvents = 2;   // a single discovery member is never reported as a cluster
constexpr std::uint64_t kMaxClusterEvents = 100;
constexpr std::uint64_t kMinReportedClusters = 1;
constexpr std::uint64_t kMaxReportedClusters = 20;
constexpr double kMinHoldoutFraction = 0.15;  // the share of the events, latest last, kept out of discovery
constexpr double kMaxHoldoutFraction = 0.50;
constexpr std::size_t kMaxChannels = 8;
constexpr std::size_t kFewEvents = 10;       // fewer valid events: the answer warns of low confidence
constexpr std::size_t kValidityGrain = 256;  // events per pool task when the windows are checked
constexpr std::size_t kHoldoutGrain = 64;    // holdout events per pool task (each loads its own view)

PatternOutcomeStats outcome_at(std::span<const EventPatternOccurrence> occ, std::size_t h_index, std::uint64_t h) {
  std::vector<double> values;
  values.reserve(occ.size());
  for (const auto& o : occ) values.push_back(o.forward_returns[h_index].return_pct);
  return pattern_outcome_stats_of(std::move(values), h);
}

// Calls fn(first, last) over [0, n): at once on the calling thread, or in blocks of `grain` on the pool.
template <class Fn>
void for_blocks(std::size_t n, std::size_t grain, bool one_thread, const Fn& fn) {
  if (one_thread) {
    fn(std::size_t{0}, n);
    return;
  }
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain),
                      [&](const tbb::blocked_range<std::size_t>& r) { fn(r.begin(), r.end()); });
  });
}

// The request's sizes after their clamps, and the cleaned horizons.
struct AnalysisPlan {
  std::size_t len = 0;
  double threshold = 0.0;
  std::size_t min_members = 0;
  std::size_t max_clusters = 0;
  std::vector<std::uint64_t> horizons;
  std::size_t h_max = 0;
};

std::expected<AnalysisPlan, std::string> plan_analysis(std::size_t n, const EventPatternAnalysisRequest& req) {
  AnalysisPlan p;
  p.len = std::clamp<std::uint64_t>(req.pattern_lookback_bars, kMinLookbackBars, kMaxLookbackBars);
  p.threshold = std::clamp(req.cluster_similarity, kMinClusterSimilarity, kMaxClusterSimilarity);
  p.min_members = std::clamp<std::uint64_t>(req.min_cluster_events, kMinClusterEvents, kMaxClusterEvents);
  p.max_clusters = std::clamp<std::uint64_t>(req.max_clusters, kMinReportedClusters, kMaxReportedClusters);
  if (!(std::isfinite(req.holdout_fraction) && req.holdout_fraction >= kMinHoldoutFraction &&
        req.holdout_fraction <= kMaxHoldoutFraction))
    return std::unexpected("holdout_fraction must be between 0.15 and 0.50");
  auto cleaned = clean_forecast_horizons(req.forecast_horizons);
  if (!cleaned) return std::unexpected("forecast_horizons must contain a positive value");
  p.horizons = std::move(*cleaned);
  p.h_max = p.horizons.back();
  if (!(n > p.len + p.h_max)) return std::unexpected("not enough bars for the requested pre-event and forward windows");
  return p;
}

// The non-blank channel names, sorted and without repeats.
std::expected<std::vector<std::string>, std::string> channel_names(const EventPatternAnalysisRequest& req) {
  std::vector<std::string> names;
  for (const std::string& c : req.channels)
    if (!trim_unicode_whitespace(c).empty()) names.push_back(c);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  if (names.empty() || names.size() > kMaxChannels)
    return std::unexpected("channels must contain between 1 and 8 feature names");
  return names;
}

struct SeriesAndEvents {
  std::vector<Channel> chs;
  Detected det;
};

// The channel series (into `block`, which the channels then view) and the detected events. They are independent:
// on the pool each series and the detection are tasks of their own, and the refusals are then taken in their order.
// The series share one block of huge pages: a bar-long vector each would fault its fresh 4 KiB pages in one by
// one, which costs here several times computing the values.
std::expected<SeriesAndEvents, std::string> series_and_events(std::span<const Bar> bars, const FeatureTable* features,
                                                              const EventPatternAnalysisRequest& req,
                                                              const std::vector<std::string>& names,
                                                              const EventAnalysisOptions& options,
                                                              Unfilled<double>& block) {
  const std::size_t n = bars.size();
  const std::string kind = ascii_key(req.trigger_type);
  const bool calendar = kind == "calendar" || kind == "schedule" || kind == "weekly";
  const bool moves = kind == "price_move" || kind == "move" || kind == "drop" || kind == "rally";
  block.reserve(names.size() * n);
  const auto series_of = [&](std::size_t k) { return std::span<double>(block.data() + k * n, n); };
  std::vector<std::expected<void, std::string>> series(names.size());
  std::expected<Detected, std::string> detected;
  const auto detect = [&] {
    if (calendar) {
      detected = detect_calendar(bars, req, !options.one_thread);
    } else if (moves) {
      detected = detect_price_moves(bars, req);
    }
  };
  const auto compute = [&](std::size_t k) {
    series[k] = pattern_channel_values_into(bars, features, names[k], series_of(k));
  };
  if (options.one_thread) {
    detect();
    for (std::size_t k = 0; k < names.size(); ++k) compute(k);
  } else {
    tbb::this_task_arena::isolate([&] {
      tbb::task_group tasks;
      tasks.run(detect);
      for (std::size_t k = 1; k < names.size(); ++k) tasks.run([&compute, k] { compute(k); });
      compute(0);
      tasks.wait();
    });
  }
  SeriesAndEvents out;
  out.chs.reserve(names.size());
  for (std::size_t k = 0; k < names.size(); ++k) {
    const std::string& name = names[k];
    if (!series[k]) return std::unexpected(series[k].error());
    double w = default_pattern_channel_weight(name);
    if (auto it = req.channel_weights.find(name); it != req.channel_weights.end()) w = it->second;
    if (!(std::isfinite(w) && w > 0.0)) return std::unexpected(fmt::format("weight for '{}' must be positive", name));
    out.chs.push_back({name, w, series_of(k)});
  }
  if (!calendar && !moves) return std::unexpected("trigger_type must be calendar or price_move");
  if (!detected) return std::unexpected(detected.error());
  out.det = std::move(*detected);
  return out;
}

// The events kept, in bar order, with their trigger values (none for calendar events).
struct ValidEvents {
  std::vector<std::size_t> events;
  std::vector<std::optional<double>> triggers;
};

// Valid events: inside the boundaries, every channel's window finite and not flat.
ValidEvents valid_events(const Detected& det, const std::vector<Channel>& chs, const AnalysisPlan& p, std::size_t n,
                         const EventAnalysisOptions& options) {
  const std::size_t len = p.len;
  const std::size_t detected_count = det.events.size();
  std::vector<unsigned char> valid(detected_count, 0);
  const auto check = [&](std::size_t j) {
    const std::size_t e = det.events[j];
    if (e < len || e + p.h_max >= n) return;
    for (const Channel& ch : chs) {
      const double* x = ch.series.data() + (e - len);
      for (std::size_t i = 0; i < len; ++i)
        if (!std::isfinite(x[i])) return;
      const double m = window_mean(x, len);
      if (!usable_deviation(window_deviation(x, len, m))) return;
    }
    valid[j] = 1;
  };
  for_blocks(detected_count, kValidityGrain, options.one_thread, [&](std::size_t first, std::size_t last) {
    for (std::size_t j = first; j < last; ++j) check(j);
  });
  ValidEvents v;
  for (std::size_t j = 0; j < detected_count; ++j) {
    if (!valid[j]) continue;
    v.events.push_back(det.events[j]);
    v.triggers.push_back(det.trigger.empty() ? std::nullopt : std::optional<double>(det.trigger[j]));
  }
  return v;
}

// The clock remembers the offset period it last met, so every thread that writes occurrences has its own.
EventPatternOccurrence occurrence_at(LocalClock& clock, std::span<const Bar> bars, const ValidEvents& v,
                                     std::size_t pos, const AnalysisPlan& p) {
  const std::size_t e = v.events[pos];
  EventPatternOccurrence o;
  o.event_index = e;
  o.event_timestamp = bars[e].timestamp;
  o.event_local_time = rfc3339(clock, bars[e].timestamp);
  o.trigger_value_pct = v.triggers[pos];
  o.pattern_start_timestamp = bars[e - p.len].timestamp;
  o.pattern_end_timestamp = bars[e - 1].timestamp;
  o.forward_returns.reserve(p.horizons.size());
  for (const std::uint64_t h : p.horizons)
    o.forward_returns.push_back({h, 100.0 * (bars[e + h].close / bars[e].close - 1.0)});
  return o;
}

// The outcomes of all events per horizon; they do not depend on the clusters.
std::vector<PatternOutcomeStats> all_event_outcomes(std::span<const Bar> bars, std::span<const std::size_t> events,
                                                    std::span<const std::uint64_t> horizons) {
  std::vector<PatternOutcomeStats> out;
  std::vector<double> values(events.size());
  for (std::size_t hi = 0; hi < horizons.size(); ++hi) {
    for (std::size_t pos = 0; pos < events.size(); ++pos) {
      const std::size_t e = events[pos];
      values[pos] = 100.0 * (bars[e + horizons[hi]].close / bars[e].close - 1.0);
    }
    out.push_back(pattern_outcome_stats_of(values, horizons[hi]));
  }
  return out;
}

// The temporal split, in floats as specified: D = min(N, max(floor((1 - f) N), 1)), and 0 without events.
std::size_t discovery_count(std::size_t total, double holdout_fraction) {
  const double tf = static_cast<double>(total);
  return total == 0 ? 0
                    : static_cast<std::size_t>(std::min(tf, std::max(std::floor((1.0 - holdout_fraction) * tf), 1.0)));
}

// Rank by discovery members (stable), prune those below the least, keep the first K, with their members in event
// order.
Clusters kept_clusters(const Discovered& cl, std::size_t min_members, std::size_t max_clusters) {
  std::vector<std::size_t> order(cl.size());
  for (std::size_t c = 0; c < order.size(); ++c) order[c] = c;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return cl.counts[a] > cl.counts[b]; });
  std::erase_if(order, [&](std::size_t c) { return cl.counts[c] < min_members; });
  if (order.size() > max_clusters) order.resize(max_clusters);
  Clusters kept;
  kept.stride = cl.stride;
  std::vector<std::uint32_t> kept_slot(cl.size(), 0);  // 1 + the kept index
  for (std::size_t c : order) {
    const double* rep = cl.reps.data() + c * cl.stride;
    kept.reps.insert(kept.reps.end(), rep, rep + cl.stride);
    kept.members.emplace_back().reserve(cl.counts[c]);
    kept.sims.emplace_back().reserve(cl.counts[c]);
    kept_slot[c] = static_cast<std::uint32_t>(kept.size());
  }
  for (std::size_t pos = 0; pos < cl.cluster_of.size(); ++pos) {
    const std::uint32_t slot = kept_slot[cl.cluster_of[pos]];
    if (slot == 0) continue;
    kept.members[slot - 1].push_back(pos);
    kept.sims[slot - 1].push_back(cl.similarity_of[pos]);
  }
  kept.holdout.resize(kept.size());
  kept.holdout_sims.resize(kept.size());
  return kept;
}

// Holdout: the clusters are frozen, so the events are independent of each other. Gives how many joined a cluster.
std::uint64_t assign_holdout(Clusters& kept, const std::vector<Channel>& chs, std::span<const std::size_t> events,
                             std::size_t discovery, const AnalysisPlan& p, const EventAnalysisOptions& options) {
  const std::size_t holdout_count = events.size() - discovery;
  std::vector<Best> assigned(holdout_count);
  for_blocks(holdout_count, kHoldoutGrain, options.one_thread, [&](std::size_t first, std::size_t last) {
    EventView hv(chs.size(), p.len);
    for (std::size_t j = first; j < last; ++j) {
      hv.load(chs, events[discovery + j]);
      if (kept.size() > 0 && hv.weight_total > 0.0)
        assigned[j] = best_in_range(hv, chs, kept.reps.data(), kept.stride, 0, kept.size());
    }
  });
  std::uint64_t joined = 0;
  for (std::size_t j = 0; j < holdout_count; ++j) {
    const Best& b = assigned[j];
    if (b.cluster == SIZE_MAX || !(b.similarity >= p.threshold)) continue;
    kept.holdout[b.cluster].push_back(discovery + j);
    kept.holdout_sims[b.cluster].push_back(b.similarity);
    ++joined;
  }
  return joined;
}

// One kept cluster's summary: its sizes, similarities, representative, occurrences and outcomes.
void summarise_cluster(EventPatternCluster& out, std::size_t c, const Clusters& kept, const std::vector<Channel>& chs,
                       std::span<const Bar> bars, const ValidEvents& v, const AnalysisPlan& p,
                       const date::time_zone* zone) {
  LocalClock clock(zone);
  const std::size_t total = v.events.size();
  const std::vector<std::uint64_t>& horizons = p.horizons;
  out.rank = c + 1;
  const std::size_t dcount = kept.members[c].size(), hcount = kept.holdout[c].size();
  out.event_count = dcount + hcount;
  out.share_of_events = static_cast<double>(out.event_count) / static_cast<double>(std::max<std::size_t>(total, 1));
  double dsum = 0.0, hsum = 0.0;
  for (double s : kept.sims[c]) dsum += s;
  for (double s : kept.holdout_sims[c]) hsum += s;
  out.average_member_similarity = (dsum + hsum) / static_cast<double>(std::max<std::uint64_t>(out.event_count, 1));
  out.discovery_event_count = dcount;
  out.holdout_event_count = hcount;
  out.discovery_average_similarity = dsum / static_cast<double>(std::max<std::size_t>(dcount, 1));
  if (hcount > 0) out.holdout_average_similarity = hsum / static_cast<double>(hcount);
  const double* rep = kept.reps.data() + c * kept.stride;
  for (std::size_t k = 0; k < chs.size(); ++k)
    out.representative_channels.emplace(chs[k].name, std::vector<double>(rep + k * p.len, rep + (k + 1) * p.len));
  out.occurrences.reserve(out.event_count);
  for (std::size_t pos : kept.members[c]) out.occurrences.push_back(occurrence_at(clock, bars, v, pos, p));
  for (std::size_t pos : kept.holdout[c]) out.occurrences.push_back(occurrence_at(clock, bars, v, pos, p));
  const std::span<const EventPatternOccurrence> all(out.occurrences);
  for (std::size_t hi = 0; hi < horizons.size(); ++hi) {
    out.outcome_stats.push_back(outcome_at(all, hi, horizons[hi]));
    out.discovery_outcome_stats.push_back(outcome_at(all.first(dcount), hi, horizons[hi]));
    out.holdout_outcome_stats.push_back(outcome_at(all.subspan(dcount), hi, horizons[hi]));
  }
  const PatternOutcomeStats& d = out.discovery_outcome_stats.back();
  const PatternOutcomeStats& h = out.holdout_outcome_stats.back();
  out.holdout_direction_confirmed = d.mean_return_pct != 0.0 && h.mean_return_pct != 0.0 &&
                                    (d.mean_return_pct > 0.0) == (h.mean_return_pct > 0.0) && h.samples > 2;
}

std::vector<std::string> analysis_warnings(std::size_t total, bool no_clusters, const AnalysisPlan& p) {
  std::vector<std::string> warnings = {
      "Event-conditioned clusters are descriptive research evidence; event definitions and cluster thresholds still "
      "create selection bias.",
      "The pre-event window ends before the event bar; forward returns begin from the event bar close.",
      "Cluster centroids are learned only on the earlier discovery events and remain frozen while later holdout "
      "events are assigned."};
  if (total < kFewEvents)
    warnings.push_back(fmt::format("Only {} valid events were found; statistical confidence is low.", total));
  if (no_clusters)
    warnings.push_back(fmt::format("No cluster contained at least {} events at similarity {}.", p.min_members,
                                   fixed_float(p.threshold, 2)));
  return warnings;
}

}  // namespace

std::expected<EventPatternAnalysisResponse, std::string> analyze_event_patterns_in_data(
    std::span<const Bar> bars, const FeatureTable* features, const EventPatternAnalysisRequest& req,
    const EventAnalysisOptions& options) {
  const auto plan = plan_analysis(bars.size(), req);
  if (!plan) return std::unexpected(plan.error());
  const AnalysisPlan& p = *plan;
  const auto names = channel_names(req);
  if (!names) return std::unexpected(names.error());
  Unfilled<double> block;
  const auto inputs = series_and_events(bars, features, req, *names, options, block);
  if (!inputs) return std::unexpected(inputs.error());
  const std::vector<Channel>& chs = inputs->chs;
  const ValidEvents v = valid_events(inputs->det, chs, p, bars.size(), options);
  const std::size_t total = v.events.size();

  EventPatternAnalysisResponse resp;
  resp.trigger_summary = inputs->det.summary;
  resp.total_events = total;
  resp.excluded_boundary_or_invalid_events = inputs->det.events.size() - total;
  resp.channels = *names;
  resp.pattern_lookback_bars = p.len;
  resp.forecast_horizons = p.horizons;
  resp.cluster_similarity = p.threshold;
  resp.holdout_fraction = req.holdout_fraction;
  // The outcomes of all events do not depend on the clusters: on the pool they are computed beside discovery.
  const auto all_outcomes = [&] { resp.all_event_outcomes = all_event_outcomes(bars, v.events, p.horizons); };
  tbb::task_group beside;
  if (options.one_thread) {
    all_outcomes();
  } else {
    beside.run(all_outcomes);
  }
  const std::size_t discovery = discovery_count(total, req.holdout_fraction);
  auto discovered = discover(chs, std::span(v.events).first(discovery), p.len, p.threshold, options);
  beside.wait();
  if (!discovered) return std::unexpected(discovered.error());
  Clusters kept = kept_clusters(*discovered, p.min_members, p.max_clusters);
  discovered = Discovered{};
  resp.holdout_assigned_events = assign_holdout(kept, chs, v.events, discovery, p, options);

  // The kept clusters' summaries are independent of each other: on the pool each is written by its own task.
  resp.clusters.resize(kept.size());
  for_blocks(kept.size(), 1, options.one_thread, [&](std::size_t first, std::size_t last) {
    for (std::size_t c = first; c < last; ++c)
      summarise_cluster(resp.clusters[c], c, kept, chs, bars, v, p, inputs->det.zone);
  });
  resp.discovery_events = discovery;
  resp.holdout_events = total - discovery;
  resp.warnings = analysis_warnings(total, resp.clusters.empty(), p);
  return resp;
}

}  // namespace zeph
