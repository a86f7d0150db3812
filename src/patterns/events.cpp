// Event windows are never stored: each is re-derived from its channel series when it is needed (validity, discovery,
// holdout), so memory stays at the series however many events a trigger finds. Discovery is sequential by nature
// (each event sees the clusters the earlier ones left); its parallel part compares events with every cluster on
// the pool, and the best is always taken in cluster order by strictly higher similarity, which keeps the earlier
// cluster on ties and gives the same answer on any number of threads.
// The date library is the Debian build (system zone database, string_view names); its settings must match here.
#define USE_OS_TZDB 1
#define HAS_STRING_VIEW 1
#define ONLY_C_LOCALE 1
#include "patterns/events.h"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>

#include "base/number_text.h"
#include "base/unicode.h"
#include "patterns/scan.h"
#include "server/envelope.h"
#include "server/state.h"
#include "server/ui_events.h"

namespace zeph {

namespace {

using namespace pattern_detail;

// 0001-01-01T00:00:00Z .. 9999-12-31T23:59:59Z: the instants an RFC 3339 date can name.
constexpr std::int64_t kFirstSecond = -62135596800LL;
constexpr std::int64_t kLastSecond = 253402300799LL;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The zone of an exact database name. "localtime" is the machine's own setting, not a zone name a request may use.
const date::time_zone* find_zone(const std::string& name) {
  if (name == "localtime") return nullptr;
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Local wall time of instants met in ascending order, asking the database only when the offset period changes.
class LocalClock {
 public:
  explicit LocalClock(const date::time_zone* zone) : zone_(zone) {}

  // Local seconds since the epoch and the offset, or nothing outside the representable range.
  std::optional<std::pair<std::int64_t, std::int64_t>> local(std::int64_t t) {
    if (t < kFirstSecond || t > kLastSecond) return std::nullopt;
    std::int64_t offset = 0;
    if (zone_ != nullptr) {
      if (!valid_ || t < begin_ || t >= end_) {
        const date::sys_info info = zone_->get_info(date::sys_seconds{std::chrono::seconds{t}});
        begin_ = info.begin.time_since_epoch().count();
        end_ = info.end.time_since_epoch().count();
        offset_ = info.offset.count();
        valid_ = true;
      }
      offset = offset_;
    }
    const std::int64_t l = t + offset;
    if (l < kFirstSecond || l > kLastSecond) return std::nullopt;
    return std::pair{l, offset};
  }

 private:
  const date::time_zone* zone_;
  bool valid_ = false;
  std::int64_t begin_ = 0, end_ = 0, offset_ = 0;
};

std::string rfc3339(LocalClock& clock, std::int64_t t) {
  auto l = clock.local(t);
  if (!l) return {};
  const std::int64_t days = floor_div(l->first, 86400);
  const std::int64_t sod = l->first - days * 86400;
  const date::year_month_day ymd{date::sys_days{date::days{days}}};
  const std::int64_t off = l->second;
  const std::int64_t a = off < 0 ? -off : off;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), sod / 3600,
                     (sod % 3600) / 60, sod % 60, off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

struct Channel {
  std::string name;
  double weight = 0.0;
  std::vector<double> series;
};

struct Detected {
  std::vector<std::size_t> events;
  std::vector<double> trigger;  // price moves only
  std::string summary;
  const date::time_zone* zone = nullptr;  // calendar events; null means UTC
};

std::expected<Detected, std::string> detect_calendar(std::span<const Bar> bars,
                                                     const EventPatternAnalysisRequest& req) {
  if (req.hour > 23 || req.minute > 59) return std::unexpected("calendar hour/minute is invalid");
  const auto weekday = event_weekday_number(req.weekday);
  if (!weekday) return std::unexpected("weekday must be Monday..Sunday");
  Detected d;
  d.zone = find_zone(req.timezone);
  if (d.zone == nullptr)
    return std::unexpected(fmt::format("unknown IANA timezone '{}'; example: Europe/Zurich", req.timezone));
  LocalClock clock(d.zone);
  const std::int64_t slot = static_cast<std::int64_t>(req.hour) * 60 + req.minute;
  for (std::size_t i = 0; i < bars.size(); ++i) {
    const auto l = clock.local(bars[i].timestamp);
    if (!l) continue;
    const std::int64_t days = floor_div(l->first, 86400);
    const std::int64_t sod = l->first - days * 86400;
    const std::int64_t wd = ((days + 3) % 7 + 7) % 7;  // 1970-01-01 was a Thursday
    if (wd == static_cast<std::int64_t>(*weekday) && sod / 60 == slot) d.events.push_back(i);
  }
  d.summary = fmt::format("every {} at {:02}:{:02} ({})", req.weekday, req.hour, req.minute, req.timezone);
  return d;
}

std::expected<Detected, std::string> detect_price_moves(std::span<const Bar> bars,
                                                        const EventPatternAnalysisRequest& req) {
  const std::string word = ascii_key(req.move_direction);
  bool falling = false;
  if (word == "down" || word == "drop") {
    falling = true;
  } else if (word != "up" && word != "rally") {
    return std::unexpected("move_direction must be down or up");
  }
  if (!(std::isfinite(req.move_threshold_pct) && req.move_threshold_pct > 0.0 && req.move_threshold_pct <= 90.0))
    return std::unexpected("move_threshold_pct must be in (0, 90]");
  const double p = req.move_threshold_pct / 100.0;
  const std::size_t b = std::clamp<std::uint64_t>(req.move_lookback_bars, 1, 10000);
  const std::size_t c = std::clamp<std::uint64_t>(req.cooldown_bars, 1, 100000);
  Detected d;
  const auto move = [&](std::size_t i) { return bars[i].close / bars[i - b].close - 1.0; };
  const auto crosses = [&](double r) { return falling ? r <= -p : r >= p; };
  bool recorded = false;
  std::size_t last = 0;
  for (std::size_t i = b; i < bars.size(); ++i) {
    const double r = move(i);
    if (!crosses(r)) continue;
    if (i > b && crosses(move(i - 1))) continue;
    if (recorded && i - last < c) continue;
    d.events.push_back(i);
    d.trigger.push_back(100.0 * r);
    recorded = true;
    last = i;
  }
  d.summary = fmt::format("first {} move >= {}% over {} bars (cooldown {} bars)", word,
                          fixed_float(req.move_threshold_pct, 2), b, c);
  return d;
}

// ---- clustering ----

constexpr std::size_t kLanes = 8;
// Below this many products a batch is compared on the calling thread: a pool round trip would cost more.
constexpr std::size_t kParallelProducts = 1 << 15;

// One event as the similarity sees it: per channel its window (z-normalised) and that window normalised once more
// (what pattern_series_similarity computes from the window side); a channel whose second normalisation is not
// usable gives no similarity for any cluster, so the event's total weight W is the same for every cluster.
struct EventView {
  std::size_t channels = 0, length = 0;
  std::vector<double> window;  // channels x length
  std::vector<double> zz;      // channels x length
  std::vector<unsigned char> usable;
  double weight_total = 0.0;

  EventView(std::size_t c, std::size_t l) : channels(c), length(l), window(c * l), zz(c * l), usable(c) {}

  void load(const std::vector<Channel>& chs, std::size_t e) {
    weight_total = 0.0;
    for (std::size_t k = 0; k < channels; ++k) {
      const double* x = chs[k].series.data() + (e - length);
      const double m = window_mean(x, length);
      const double s = window_deviation(x, length, m);
      double* w = window.data() + k * length;
      for (std::size_t i = 0; i < length; ++i) w[i] = (x[i] - m) / s;
      const double m2 = window_mean(w, length);
      const double s2 = window_deviation(w, length, m2);
      usable[k] = usable_deviation(s2) ? 1 : 0;
      if (!usable[k]) continue;
      double* z = zz.data() + k * length;
      for (std::size_t i = 0; i < length; ++i) z[i] = (w[i] - m2) / s2;
      weight_total += chs[k].weight;
    }
  }
};

struct Best {
  std::size_t cluster = SIZE_MAX;
  double similarity = 0.0;
};

// The event's similarities to `lanes` (at most kLanes) clusters of `reps` (each channels x length values), side by
// side, each with its own sums in index order: the arithmetic of pattern_series_similarity with
// the window side normalised once per event.
void score_clusters(const EventView& ev, const std::vector<Channel>& chs, const double* reps,
                    const std::size_t* clusters, std::size_t lanes, double* out) {
  const std::size_t len = ev.length, stride = ev.channels * len;
  const double n = static_cast<double>(len);
  double sum[kLanes] = {};
  for (std::size_t k = 0; k < ev.channels; ++k) {
    if (!ev.usable[k]) continue;
    const double* z = ev.zz.data() + k * len;
    const double* q[kLanes];
    for (std::size_t j = 0; j < lanes; ++j) q[j] = reps + clusters[j] * stride + k * len;
    double dot[kLanes] = {};
    if (lanes == kLanes) {
      for (std::size_t i = 0; i < len; ++i) {
        const double zi = z[i];
        for (std::size_t j = 0; j < kLanes; ++j) dot[j] += q[j][i] * zi;
      }
    } else {
      for (std::size_t i = 0; i < len; ++i)
        for (std::size_t j = 0; j < lanes; ++j) dot[j] += q[j][i] * z[i];
    }
    for (std::size_t j = 0; j < lanes; ++j) sum[j] += chs[k].weight * clamp_similarity(dot[j] / n);
  }
  for (std::size_t j = 0; j < lanes; ++j) out[j] = sum[j] / ev.weight_total;
}

void score_group(const EventView& ev, const std::vector<Channel>& chs, const double* reps, std::size_t first,
                 std::size_t lanes, double* out) {
  std::size_t idx[kLanes];
  for (std::size_t j = 0; j < lanes; ++j) idx[j] = first + j;
  score_clusters(ev, chs, reps, idx, lanes, out);
}

// The best of clusters [first, last) by strictly higher similarity in cluster order.
Best best_in_range(const EventView& ev, const std::vector<Channel>& chs, const double* reps, std::size_t first,
                   std::size_t last) {
  Best best;
  double sims[kLanes];
  for (std::size_t c0 = first; c0 < last; c0 += kLanes) {
    const std::size_t lanes = std::min(kLanes, last - c0);
    score_group(ev, chs, reps, c0, lanes, sims);
    for (std::size_t j = 0; j < lanes; ++j)
      if (best.cluster == SIZE_MAX || sims[j] > best.similarity) best = {c0 + j, sims[j]};
  }
  return best;
}

struct Clusters {
  std::size_t stride = 0;
  LargeVector<double> reps;  // cluster-major, channels x length each
  std::vector<std::vector<std::size_t>> members;
  std::vector<std::vector<double>> sims;
  std::vector<std::vector<std::size_t>> holdout;
  std::vector<std::vector<double>> holdout_sims;
  std::size_t size() const { return members.size(); }
};

// Discovery in batches of events. The clusters that exist when a batch starts are compared with every event of the
// batch at once on the pool (each block of clusters stays in cache while the batch's events pass over it, and the
// pool is entered once per batch, not once per event). Then the batch's events are settled one by one in order, as
// the definition has it: a cluster that an earlier event of the batch changed or founded is compared again with
// its current representative, every other one keeps its precomputed similarity, and the best is taken in cluster
// order by strictly higher similarity. The answer is that of the one-event-at-a-time definition, bit for bit.
constexpr std::size_t kBatch = 32;
constexpr std::size_t kBlock = 4 * kLanes;

std::expected<Clusters, std::string> discover(const std::vector<Channel>& chs, std::span<const std::size_t> events,
                                              std::size_t len, double threshold, const EventAnalysisOptions& options) {
  Clusters cl;
  cl.stride = chs.size() * len;
  std::vector<EventView> views(kBatch, EventView(chs.size(), len));
  LargeVector<double> sims;      // batch event j, cluster c: j * nc0 + c
  std::vector<Best> block_best;  // batch event j, block b: j * blocks + b
  std::vector<std::uint32_t> changed;
  std::vector<unsigned char> changed_block;
  std::vector<std::size_t> changed_list, again;
  std::vector<double> resim;
  std::uint64_t work = 0;
  for (std::size_t start = 0; start < events.size(); start += kBatch) {
    const std::size_t nb = std::min(kBatch, events.size() - start);
    for (std::size_t j = 0; j < nb; ++j) views[j].load(chs, events[start + j]);
    const std::size_t nc0 = cl.size();
    const std::size_t blocks = (nc0 + kBlock - 1) / kBlock;
    sims.resize(nb * nc0);
    block_best.assign(nb * blocks, Best{});
    // Cluster-major: a lane group of representatives is read once and scored against every event of the batch.
    const auto score_blocks = [&](std::size_t b0, std::size_t b1) {
      for (std::size_t b = b0; b < b1; ++b)
        for (std::size_t c0 = b * kBlock; c0 < std::min(nc0, (b + 1) * kBlock); c0 += kLanes) {
          const std::size_t lanes = std::min(kLanes, nc0 - c0);
          for (std::size_t j = 0; j < nb; ++j) {
            if (!(views[j].weight_total > 0.0)) continue;
            double* out = sims.data() + j * nc0 + c0;
            score_group(views[j], chs, cl.reps.data(), c0, lanes, out);
            Best& bb = block_best[j * blocks + b];
            for (std::size_t l = 0; l < lanes; ++l)
              if (bb.cluster == SIZE_MAX || out[l] > bb.similarity) bb = {c0 + l, out[l]};
          }
        }
    };
    if (options.one_thread || nb * nc0 * cl.stride < kParallelProducts) {
      score_blocks(0, blocks);
    } else {
      tbb::this_task_arena::isolate([&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, blocks),
                          [&](const tbb::blocked_range<std::size_t>& r) { score_blocks(r.begin(), r.end()); });
      });
    }

    changed.assign(nc0, 0);
    changed_block.assign(blocks, 0);
    changed_list.clear();
    for (std::size_t j = 0; j < nb; ++j) {
      const std::size_t pos = start + j;
      const std::uint64_t cost = static_cast<std::uint64_t>(cl.size()) * cl.stride;
      if (cost > options.work_limit - work) return std::unexpected(std::string(kEventClusteringTooLarge));
      work += cost;
      const EventView& ev = views[j];
      Best best;
      const auto consider = [&](std::size_t c, double sim) {
        if (best.cluster == SIZE_MAX || sim > best.similarity) best = {c, sim};
      };
      if (ev.weight_total > 0.0) {
        // Clusters this batch changed or founded, compared again with their current representatives; changed[c]
        // holds 1 + the slot of cluster c in that list.
        again.assign(changed_list.begin(), changed_list.end());
        for (std::size_t c = nc0; c < cl.size(); ++c) again.push_back(c);
        resim.resize(again.size());
        for (std::size_t a = 0; a < again.size(); a += kLanes)
          score_clusters(ev, chs, cl.reps.data(), again.data() + a, std::min(kLanes, again.size() - a),
                         resim.data() + a);
        for (std::size_t b = 0; b < blocks; ++b) {
          if (!changed_block[b]) {
            const Best& bb = block_best[j * blocks + b];
            if (bb.cluster != SIZE_MAX) consider(bb.cluster, bb.similarity);
            continue;
          }
          for (std::size_t c = b * kBlock; c < std::min(nc0, (b + 1) * kBlock); ++c)
            consider(c, changed[c] ? resim[changed[c] - 1] : sims[j * nc0 + c]);
        }
        for (std::size_t a = changed_list.size(); a < again.size(); ++a) consider(again[a], resim[a]);
      }
      if (best.cluster != SIZE_MAX && best.similarity >= threshold) {
        double* rep = cl.reps.data() + best.cluster * cl.stride;
        const double m = static_cast<double>(cl.members[best.cluster].size());
        for (std::size_t i = 0; i < cl.stride; ++i) rep[i] = (rep[i] * m + ev.window[i]) / (m + 1.0);
        cl.members[best.cluster].push_back(pos);
        cl.sims[best.cluster].push_back(best.similarity);
        if (best.cluster < nc0 && !changed[best.cluster]) {
          changed_list.push_back(best.cluster);
          changed[best.cluster] = static_cast<std::uint32_t>(changed_list.size());
          changed_block[best.cluster / kBlock] = 1;
        }
      } else {
        cl.reps.insert(cl.reps.end(), ev.window.begin(), ev.window.end());
        cl.members.push_back({pos});
        cl.sims.push_back({1.0});
      }
    }
  }
  return cl;
}

PatternOutcomeStats outcome_at(std::span<const EventPatternOccurrence> occ, std::size_t h_index, std::uint64_t h) {
  std::vector<double> values;
  values.reserve(occ.size());
  for (const auto& o : occ) values.push_back(o.forward_returns[h_index].return_pct);
  return pattern_outcome_stats_of(std::move(values), h);
}

}  // namespace

std::optional<unsigned> event_weekday_number(std::string_view text) {
  static constexpr std::array<std::string_view, 7> kFull = {"monday", "tuesday",  "wednesday", "thursday",
                                                            "friday", "saturday", "sunday"};
  const std::string key = ascii_key(text);
  for (unsigned i = 0; i < kFull.size(); ++i)
    if (key == kFull[i] || key == kFull[i].substr(0, 3)) return i;
  return std::nullopt;
}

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

  std::vector<Channel> chs;
  chs.reserve(names.size());
  for (const std::string& name : names) {
    auto series = pattern_channel_values(bars, features, name);
    if (!series) return std::unexpected(series.error());
    double w = default_pattern_channel_weight(name);
    if (auto it = req.channel_weights.find(name); it != req.channel_weights.end()) w = it->second;
    if (!(std::isfinite(w) && w > 0.0)) return std::unexpected(fmt::format("weight for '{}' must be positive", name));
    chs.push_back({name, w, std::move(*series)});
  }

  const std::string kind = ascii_key(req.trigger_type);
  std::expected<Detected, std::string> detected;
  if (kind == "calendar" || kind == "schedule" || kind == "weekly") {
    detected = detect_calendar(bars, req);
  } else if (kind == "price_move" || kind == "move" || kind == "drop" || kind == "rally") {
    detected = detect_price_moves(bars, req);
  } else {
    return std::unexpected("trigger_type must be calendar or price_move");
  }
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

  LocalClock clock(det.zone);
  const auto occurrence = [&](std::size_t pos) {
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
  {
    std::vector<double> values(total);
    for (std::size_t hi = 0; hi < horizons.size(); ++hi) {
      for (std::size_t pos = 0; pos < total; ++pos) {
        const std::size_t e = events[pos];
        values[pos] = 100.0 * (bars[e + horizons[hi]].close / bars[e].close - 1.0);
      }
      resp.all_event_outcomes.push_back(pattern_outcome_stats_of(values, horizons[hi]));
    }
  }

  // The temporal split, in floats as specified: D = min(N, max(floor((1 - f) N), 1)), and 0 without events.
  const double tf = static_cast<double>(total);
  const std::size_t discovery =
      total == 0 ? 0
                 : static_cast<std::size_t>(std::min(tf, std::max(std::floor((1.0 - req.holdout_fraction) * tf), 1.0)));

  auto discovered = discover(chs, std::span(events).first(discovery), len, threshold, options);
  if (!discovered) return std::unexpected(discovered.error());
  Clusters cl = std::move(*discovered);

  // Rank by discovery members (stable), prune, keep the first K.
  std::vector<std::size_t> order(cl.size());
  for (std::size_t c = 0; c < order.size(); ++c) order[c] = c;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return cl.members[a].size() > cl.members[b].size(); });
  std::erase_if(order, [&](std::size_t c) { return cl.members[c].size() < min_members; });
  if (order.size() > max_clusters) order.resize(max_clusters);
  Clusters kept;
  kept.stride = cl.stride;
  for (std::size_t c : order) {
    const double* rep = cl.reps.data() + c * cl.stride;
    kept.reps.insert(kept.reps.end(), rep, rep + cl.stride);
    kept.members.push_back(std::move(cl.members[c]));
    kept.sims.push_back(std::move(cl.sims[c]));
  }
  kept.holdout.resize(kept.size());
  kept.holdout_sims.resize(kept.size());
  cl = Clusters{};

  // Holdout: the clusters are frozen, so the events are independent of each other.
  const std::size_t holdout_count = total - discovery;
  std::vector<Best> assigned(holdout_count);
  const auto assign = [&](std::size_t first, std::size_t last) {
    EventView hv(chs.size(), len);
    for (std::size_t j = first; j < last; ++j) {
      hv.load(chs, events[discovery + j]);
      if (kept.size() > 0 && hv.weight_total > 0.0)
        assigned[j] = best_in_range(hv, chs, kept.reps.data(), 0, kept.size());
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

  for (std::size_t c = 0; c < kept.size(); ++c) {
    EventPatternCluster out;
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
    for (std::size_t pos : kept.members[c]) out.occurrences.push_back(occurrence(pos));
    for (std::size_t pos : kept.holdout[c]) out.occurrences.push_back(occurrence(pos));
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
    resp.clusters.push_back(std::move(out));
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

HttpResponse event_pattern_analysis_handler_cli(const AppStateCli& state, const EventPatternAnalysisRequest& req) {
  const std::shared_ptr<const LoadedDataset> ds = state.dataset();
  if (!ds) return error_envelope(412, "No dataset loaded");
  std::expected<EventPatternAnalysisResponse, std::string> result;
  try {
    const bool rows = ds->features.rows() > 0 || ds->features.column_count() > 0;
    result = analyze_event_patterns_in_data(ds->bars, rows ? &ds->features : nullptr, req);
  } catch (const std::exception& e) {
    return error_envelope(500, fmt::format("Event pattern worker failed: {}", e.what()));
  }
  if (!result) return error_envelope(400, result.error());
  const EventPatternAnalysisResponse& r = *result;
  std::string first = "no recurring clusters";
  bool confirmed = false;
  for (const auto& c : r.clusters) confirmed = confirmed || c.holdout_direction_confirmed;
  if (!r.clusters.empty()) {
    const auto& c = r.clusters.front();
    first = fmt::format("cluster #{} \u00b7 {} discovery + {} holdout \u00b7 {}", c.rank, c.discovery_event_count,
                        c.holdout_event_count, c.holdout_direction_confirmed ? "holdout confirmed" : "not confirmed");
  }
  nlohmann::json metrics = {{"clusters", r.clusters.size()},
                            {"discovery_events", r.discovery_events},
                            {"events", r.total_events},
                            {"holdout_events", r.holdout_events}};
  broadcast_agent_research(
      state.events_tx, "pattern_event_analysis", "Event pattern analysis",
      fmt::format("{} valid events \u00b7 {} clusters \u00b7 {}", r.total_events, r.clusters.size(), first),
      confirmed ? "passed" : "active", std::move(metrics), r.trigger_summary);
  return success_envelope(r);
}

}  // namespace zeph
