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

PatternOutcomeStats outcome_at(std::span<const EventPatternOccurrence> occ, std::size_t h_index, std::uint64_t h) {
  std::vector<double> values;
  values.reserve(occ.size());
  for (const auto& o : occ) values.push_back(o.forward_returns[h_index].return_pct);
  return pattern_outcome_stats_of(std::move(values), h);
}

}  // namespace

std::expected<EventPatternAnalysisResponse, std::string> analyze_event_patterns_in_data(
    std::span<const Bar> bars, const FeatureTable* features, const EventPatternAnalysisRequest& req,
    const EventAnalysisOptions& options) {
  const std::size_t len = std::clamp<std::uint64_t>(req.pattern_lookback_bars, 10, 400);
  const double threshold = std::clamp(req.cluster_similarity, -1.0, 0.999);
  const std::size_t min_members = std::clamp<std::uint64_t>(req.min_cluster_events, 2, 100);
  const std::size_t max_clusters = std::clamp<std::uint64_t>(req.max_clusters, 1, 20);

  if (!(std::isfinite(req.holdout_fraction) && req.holdout_fraction >= 0.15 && req.holdout_fraction <= 0.50))
    return std::unexpected("holdout_fraction must be between 0.15 and 0.50");
  auto cleaned = clean_forecast_horizons(req.forecast_horizons);
  if (!cleaned) return std::unexpected("forecast_horizons must contain a positive value");
  const std::vector<std::uint64_t> horizons = std::move(*cleaned);
  const std::size_t h_max = horizons.back();
  const std::size_t n = bars.size();
  if (!(n > len + h_max)) return std::unexpected("not enough bars for the requested pre-event and forward windows");

  std::vector<std::string> names;
  for (const std::string& c : req.channels)
    if (!trim_unicode_whitespace(c).empty()) names.push_back(c);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  if (names.empty() || names.size() > 8) return std::unexpected("channels must contain between 1 and 8 feature names");

  // The channel series and the events are independent: on the pool each series and the detection are tasks of
  // their own, and the refusals are then taken in their order. The series share one block of huge pages: a
  // bar-long vector each would fault its fresh 4 KiB pages in one by one, which costs here several times
  // computing the values.
  const std::string kind = ascii_key(req.trigger_type);
  const bool calendar = kind == "calendar" || kind == "schedule" || kind == "weekly";
  const bool moves = kind == "price_move" || kind == "move" || kind == "drop" || kind == "rally";
  Unfilled<double> block;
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
  std::vector<Channel> chs;
  chs.reserve(names.size());
  for (std::size_t k = 0; k < names.size(); ++k) {
    const std::string& name = names[k];
    if (!series[k]) return std::unexpected(series[k].error());
    double w = default_pattern_channel_weight(name);
    if (auto it = req.channel_weights.find(name); it != req.channel_weights.end()) w = it->second;
    if (!(std::isfinite(w) && w > 0.0)) return std::unexpected(fmt::format("weight for '{}' must be positive", name));
    chs.push_back({name, w, series_of(k)});
  }
  if (!calendar && !moves) return std::unexpected("trigger_type must be calendar or price_move");
  if (!detected) return std::unexpected(detected.error());
  const Detected& det = *detected;

  // Valid events: inside the boundaries, every channel's window finite and not flat.
  const std::size_t detected_count = det.events.size();
  std::vector<unsigned char> valid(detected_count, 0);
  const auto check = [&](std::size_t j) {
    const std::size_t e = det.events[j];
    if (e < len || e + h_max >= n) return;
    for (const Channel& ch : chs) {
      const double* x = ch.series.data() + (e - len);
      for (std::size_t i = 0; i < len; ++i)
        if (!std::isfinite(x[i])) return;
      const double m = window_mean(x, len);
      if (!usable_deviation(window_deviation(x, len, m))) return;
    }
    valid[j] = 1;
  };
  if (options.one_thread) {
    for (std::size_t j = 0; j < detected_count; ++j) check(j);
  } else {
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, detected_count, 256),
                        [&](const tbb::blocked_range<std::size_t>& r) {
                          for (std::size_t j = r.begin(); j < r.end(); ++j) check(j);
                        });
    });
  }
  std::vector<std::size_t> events;
  std::vector<std::optional<double>> triggers;
  for (std::size_t j = 0; j < detected_count; ++j) {
    if (!valid[j]) continue;
    events.push_back(det.events[j]);
    triggers.push_back(det.trigger.empty() ? std::nullopt : std::optional<double>(det.trigger[j]));
  }
  const std::size_t total = events.size();

  // The clock remembers the offset period it last met, so every thread that writes occurrences has its own.
  const auto occurrence = [&](LocalClock& clock, std::size_t pos) {
    const std::size_t e = events[pos];
    EventPatternOccurrence o;
    o.event_index = e;
    o.event_timestamp = bars[e].timestamp;
    o.event_local_time = rfc3339(clock, bars[e].timestamp);
    o.trigger_value_pct = triggers[pos];
    o.pattern_start_timestamp = bars[e - len].timestamp;
    o.pattern_end_timestamp = bars[e - 1].timestamp;
    o.forward_returns.reserve(horizons.size());
    for (const std::uint64_t h : horizons)
      o.forward_returns.push_back({h, 100.0 * (bars[e + h].close / bars[e].close - 1.0)});
    return o;
  };

  EventPatternAnalysisResponse resp;
  resp.trigger_summary = det.summary;
  resp.total_events = total;
  resp.excluded_boundary_or_invalid_events = detected_count - total;
  resp.channels = names;
  resp.pattern_lookback_bars = len;
  resp.forecast_horizons = horizons;
  resp.cluster_similarity = threshold;
  resp.holdout_fraction = req.holdout_fraction;
  // The outcomes of all events do not depend on the clusters: on the pool they are computed beside discovery.
  const auto all_outcomes = [&] {
    std::vector<double> values(total);
    for (std::size_t hi = 0; hi < horizons.size(); ++hi) {
      for (std::size_t pos = 0; pos < total; ++pos) {
        const std::size_t e = events[pos];
        values[pos] = 100.0 * (bars[e + horizons[hi]].close / bars[e].close - 1.0);
      }
      resp.all_event_outcomes.push_back(pattern_outcome_stats_of(values, horizons[hi]));
    }
  };
  tbb::task_group beside;
  if (options.one_thread) {
    all_outcomes();
  } else {
    beside.run(all_outcomes);
  }

  // The temporal split, in floats as specified: D = min(N, max(floor((1 - f) N), 1)), and 0 without events.
  const double tf = static_cast<double>(total);
  const std::size_t discovery =
      total == 0 ? 0
                 : static_cast<std::size_t>(std::min(tf, std::max(std::floor((1.0 - req.holdout_fraction) * tf), 1.0)));

  auto discovered = discover(chs, std::span(events).first(discovery), len, threshold, options);
  beside.wait();
  if (!discovered) return std::unexpected(discovered.error());
  Discovered cl = std::move(*discovered);

  // Rank by discovery members (stable), prune, keep the first K.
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
  cl = Discovered{};

  // Holdout: the clusters are frozen, so the events are independent of each other.
  const std::size_t holdout_count = total - discovery;
  std::vector<Best> assigned(holdout_count);
  const auto assign = [&](std::size_t first, std::size_t last) {
    EventView hv(chs.size(), len);
    for (std::size_t j = first; j < last; ++j) {
      hv.load(chs, events[discovery + j]);
      if (kept.size() > 0 && hv.weight_total > 0.0)
        assigned[j] = best_in_range(hv, chs, kept.reps.data(), kept.stride, 0, kept.size());
    }
  };
  if (options.one_thread) {
    assign(0, holdout_count);
  } else {
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, holdout_count, 64),
                        [&](const tbb::blocked_range<std::size_t>& r) { assign(r.begin(), r.end()); });
    });
  }
  for (std::size_t j = 0; j < holdout_count; ++j) {
    const Best& b = assigned[j];
    if (b.cluster == SIZE_MAX || !(b.similarity >= threshold)) continue;
    kept.holdout[b.cluster].push_back(discovery + j);
    kept.holdout_sims[b.cluster].push_back(b.similarity);
    ++resp.holdout_assigned_events;
  }

  // The kept clusters' summaries are independent of each other: on the pool each is written by its own task.
  resp.clusters.resize(kept.size());
  const auto summarise = [&](std::size_t c) {
    LocalClock clock(det.zone);
    EventPatternCluster& out = resp.clusters[c];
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
      out.representative_channels.emplace(chs[k].name, std::vector<double>(rep + k * len, rep + (k + 1) * len));
    out.occurrences.reserve(out.event_count);
    for (std::size_t pos : kept.members[c]) out.occurrences.push_back(occurrence(clock, pos));
    for (std::size_t pos : kept.holdout[c]) out.occurrences.push_back(occurrence(clock, pos));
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
  };
  if (options.one_thread) {
    for (std::size_t c = 0; c < kept.size(); ++c) summarise(c);
  } else {
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, kept.size(), 1),
                        [&](const tbb::blocked_range<std::size_t>& r) {
                          for (std::size_t c = r.begin(); c < r.end(); ++c) summarise(c);
                        });
    });
  }

  resp.discovery_events = discovery;
  resp.holdout_events = holdout_count;
  resp.warnings = {
      "Event-conditioned clusters are descriptive research evidence; event definitions and cluster thresholds still "
      "create selection bias.",
      "The pre-event window ends before the event bar; forward returns begin from the event bar close.",
      "Cluster centroids are learned only on the earlier discovery events and remain frozen while later holdout "
      "events are assigned."};
  if (total < 10)
    resp.warnings.push_back(fmt::format("Only {} valid events were found; statistical confidence is low.", total));
  if (resp.clusters.empty())
    resp.warnings.push_back(fmt::format("No cluster contained at least {} events at similarity {}.", min_members,
                                        fixed_float(threshold, 2)));
  return resp;
}

}  // namespace zeph
