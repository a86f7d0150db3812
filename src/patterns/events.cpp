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
#include <tbb/task_group.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>

#include "base/large_buffer.h"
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
  std::span<const double> series;  // one value per bar
};

struct Detected {
  std::vector<std::size_t> events;
  std::vector<double> trigger;  // price moves only
  std::string summary;
  const date::time_zone* zone = nullptr;  // calendar events; null means UTC
};

// On the pool the bars are read in runs side by side, each with a clock of its own, and the runs' events are
// joined in bar order: a single pass over the bars is held up by memory while the channel series read them too.
std::expected<Detected, std::string> detect_calendar(std::span<const Bar> bars, const EventPatternAnalysisRequest& req,
                                                     bool pool) {
  if (req.hour > 23 || req.minute > 59) return std::unexpected("calendar hour/minute is invalid");
  const auto weekday = event_weekday_number(req.weekday);
  if (!weekday) return std::unexpected("weekday must be Monday..Sunday");
  Detected d;
  d.zone = find_zone(req.timezone);
  if (d.zone == nullptr)
    return std::unexpected(fmt::format("unknown IANA timezone '{}'; example: Europe/Zurich", req.timezone));
  const std::int64_t slot = static_cast<std::int64_t>(req.hour) * 60 + req.minute;
  const auto scan = [&](std::size_t first, std::size_t last, std::vector<std::size_t>& out) {
    LocalClock clock(d.zone);
    for (std::size_t i = first; i < last; ++i) {
      const auto l = clock.local(bars[i].timestamp);
      if (!l) continue;
      const std::int64_t days = floor_div(l->first, 86400);
      const std::int64_t sod = l->first - days * 86400;
      const std::int64_t wd = ((days + 3) % 7 + 7) % 7;  // 1970-01-01 was a Thursday
      if (wd == static_cast<std::int64_t>(*weekday) && sod / 60 == slot) out.push_back(i);
    }
  };
  constexpr std::size_t kRun = std::size_t{1} << 14;
  const std::size_t runs = (bars.size() + kRun - 1) / kRun;
  if (!pool || runs < 2) {
    scan(0, bars.size(), d.events);
  } else {
    std::vector<std::vector<std::size_t>> found(runs);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, runs, 1), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t k = r.begin(); k < r.end(); ++k)
        scan(k * kRun, std::min(bars.size(), (k + 1) * kRun), found[k]);
    });
    std::size_t all = 0;
    for (const auto& f : found) all += f.size();
    d.events.reserve(all);
    for (const auto& f : found) d.events.insert(d.events.end(), f.begin(), f.end());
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

// The order in which clusters win: higher similarity, then the earlier cluster (what taking them in cluster order
// by strictly higher similarity gives). Nothing ranks below no cluster.
bool ranks_before(const Best& a, const Best& b) {
  if (a.cluster == SIZE_MAX) return false;
  if (b.cluster == SIZE_MAX) return true;
  return a.similarity > b.similarity || (a.similarity == b.similarity && a.cluster < b.cluster);
}

// The event's similarities to `lanes` (at most kLanes) representatives (each channels x length values), side by
// side, each with its own sums in index order: the arithmetic of pattern_series_similarity with the window side
// normalised once per event.
void score_clusters(const EventView& ev, const std::vector<Channel>& chs, const double* const* reps, std::size_t lanes,
                    double* out) {
  const std::size_t len = ev.length;
  const double n = static_cast<double>(len);
  double sum[kLanes] = {};
  for (std::size_t k = 0; k < ev.channels; ++k) {
    if (!ev.usable[k]) continue;
    const double* z = ev.zz.data() + k * len;
    const double* q[kLanes];
    for (std::size_t j = 0; j < lanes; ++j) q[j] = reps[j] + k * len;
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

// Clusters [first, first + lanes) of a cluster-major array.
void score_group(const EventView& ev, const std::vector<Channel>& chs, const double* reps, std::size_t stride,
                 std::size_t first, std::size_t lanes, double* out) {
  const double* q[kLanes];
  for (std::size_t j = 0; j < lanes; ++j) q[j] = reps + (first + j) * stride;
  score_clusters(ev, chs, q, lanes, out);
}

// The best of clusters [first, last) by strictly higher similarity in cluster order.
Best best_in_range(const EventView& ev, const std::vector<Channel>& chs, const double* reps, std::size_t stride,
                   std::size_t first, std::size_t last) {
  Best best;
  double sims[kLanes];
  for (std::size_t c0 = first; c0 < last; c0 += kLanes) {
    const std::size_t lanes = std::min(kLanes, last - c0);
    score_group(ev, chs, reps, stride, c0, lanes, sims);
    for (std::size_t j = 0; j < lanes; ++j)
      if (best.cluster == SIZE_MAX || sims[j] > best.similarity) best = {c0 + j, sims[j]};
  }
  return best;
}

// What discovery leaves: every cluster's representative and size, and per discovery event its cluster and
// similarity (flat, so that founding or joining a cluster allocates nothing while the batch settles).
struct Discovered {
  std::size_t stride = 0;
  LargeVector<double> reps;  // cluster-major, channels x length each
  std::vector<std::size_t> counts;
  std::vector<std::uint32_t> cluster_of;
  std::vector<double> similarity_of;
  std::size_t size() const { return counts.size(); }
};

// The clusters kept for the answer, with their members in event order.
struct Clusters {
  std::size_t stride = 0;
  LargeVector<double> reps;  // cluster-major, channels x length each
  std::vector<std::vector<std::size_t>> members;
  std::vector<std::vector<double>> sims;
  std::vector<std::vector<std::size_t>> holdout;
  std::vector<std::vector<double>> holdout_sims;
  std::size_t size() const { return members.size(); }
};

// Discovery in batches of events. The clusters that exist at some point (the batch's snapshot) are compared with
// every event of the batch at once: the batch's events lie side by side in vector lanes, and each group of
// representatives is read once for all of them. Then the batch's events are settled one by one in order, as the
// definition has it: a cluster changed or founded since the snapshot is compared again with its current
// representative, every other one keeps the similarity the comparison found (of which a block of the snapshot
// keeps per event only its few best), and the best is taken in cluster order by strictly higher similarity. The
// answer is that of the one-event-at-a-time definition, bit for bit, whatever the snapshot, the batch sizes and the
// vector width (each lane sums its products in index order, and nothing is contracted).
// On the pool the comparisons of the next batch run while this one settles, so settling costs no time of its own
// and the pool is entered once per batch: the next batch's snapshot is then taken before this batch settles, and
// its settling compares again what this one changed. Settling changes the representatives that the running
// comparisons read in a copy, written back when they are done.
constexpr std::size_t kBatch = 128;
// On the pool, a batch holds about one event per this many clusters (whole vectors, at least two, at most kBatch).
constexpr std::size_t kClustersPerLane = 16;
constexpr std::size_t kBlock = 4 * kLanes;
// Loading a later batch beside a comparison goes in runs of this many lanes (whole vectors): an event costs about
// as much to load as to settle, so a whole batch in one task would hold up the comparison while clusters are few.
constexpr std::size_t kLoadLanes = 2 * kLanes;

typedef double Lanes2 __attribute__((vector_size(2 * sizeof(double))));
typedef double Lanes4 __attribute__((vector_size(4 * sizeof(double))));
typedef double Lanes8 __attribute__((vector_size(8 * sizeof(double))));

// A batch's events side by side, one per lane, in groups of kLaneGroup lanes: group g holds, for every row r
// (channel k, index i at r = k * length + i), its lanes' values in one cache line at (g x rows + r) x kLaneGroup.
// A comparison thus reads an event vector's rows one line after the next, which the processor fetches ahead
// (rows of all kBatch lanes lay a kilobyte apart, and analyses ran 4 % slower on one thread and on all).
// A lane whose channel is not usable (or that holds no event) reads zeros and is masked out.
constexpr std::size_t kLaneGroup = 8;
// Whole groups per batch and per loading run (which then share no line), and whole vectors of every width.
static_assert(kBatch % kLaneGroup == 0 && kLoadLanes % kLaneGroup == 0 && kLaneGroup % 8 == 0);
// Where row `row` of lane `lane` lies, for `rows` rows per lane.
constexpr std::size_t lane_at(std::size_t rows, std::size_t row, std::size_t lane) {
  return ((lane / kLaneGroup) * rows + row) * kLaneGroup + lane % kLaneGroup;
}
struct LaneBatch {
  std::size_t channels = 0, length = 0;
  const double* zz = nullptr;       // kBatch / kLaneGroup groups of channels x length rows of kLaneGroup
  const double* usable = nullptr;   // channels rows of kBatch: 1 or 0
  const double* weights = nullptr;  // channels
  const double* total = nullptr;    // kBatch: the event's total weight (1 in lanes without one)
};

// How many of a block's best clusters per event its comparison keeps: settling compares an event with the block
// again only where all of them changed since the snapshot.
constexpr std::size_t kTops = 3;

// Where the comparison of a block leaves, per event lane, its kTops best representatives in order (by strictly
// higher similarity in order, so the earlier one first on ties) and their indices in the block as doubles (-1
// where there is none).
struct LaneTops {
  std::array<double*, kTops> value{};
  std::array<double*, kTops> index{};
};

// Similarities of G representatives with the E x W events of lanes [e, e + E x W), into r[g][x].
template <class V, std::size_t W, std::size_t G, std::size_t E>
[[gnu::always_inline]] inline void tile_similarities(const LaneBatch& lb, const double* const* reps, std::size_t e,
                                                     V (&r)[G][E]) {
  const std::size_t len = lb.length;
  const double n = static_cast<double>(len);
  V sum[G][E];
#pragma GCC unroll 8
  for (std::size_t g = 0; g < G; ++g)
#pragma GCC unroll 4
    for (std::size_t x = 0; x < E; ++x) sum[g][x] = V{};
  for (std::size_t k = 0; k < lb.channels; ++k) {
    V dot[G][E];
#pragma GCC unroll 8
    for (std::size_t g = 0; g < G; ++g)
#pragma GCC unroll 4
      for (std::size_t x = 0; x < E; ++x) dot[g][x] = V{};
    const double* z[E];
#pragma GCC unroll 4
    for (std::size_t x = 0; x < E; ++x) z[x] = lb.zz + lane_at(lb.channels * len, k * len, e + x * W);
    const std::size_t off = k * len;
    for (std::size_t i = 0; i < len; ++i) {
      V zi[E];
#pragma GCC unroll 4
      for (std::size_t x = 0; x < E; ++x) std::memcpy(&zi[x], z[x] + i * kLaneGroup, sizeof(V));
#pragma GCC unroll 8
      for (std::size_t g = 0; g < G; ++g) {
        const double q = reps[g][off + i];
#pragma GCC unroll 4
        for (std::size_t x = 0; x < E; ++x) dot[g][x] += q * zi[x];
      }
    }
    const double w = lb.weights[k];
#pragma GCC unroll 4
    for (std::size_t x = 0; x < E; ++x) {
      V use;
      std::memcpy(&use, lb.usable + k * kBatch + e + x * W, sizeof(V));
      const auto on = use != 0.0;
#pragma GCC unroll 8
      for (std::size_t g = 0; g < G; ++g) {
        const V v = dot[g][x] / n;
        const V clamped = v < -1.0 ? V{} - 1.0 : (v > 1.0 ? V{} + 1.0 : v);
        sum[g][x] = on ? sum[g][x] + w * clamped : sum[g][x];
      }
    }
  }
#pragma GCC unroll 4
  for (std::size_t x = 0; x < E; ++x) {
    V total;
    std::memcpy(&total, lb.total + e + x * W, sizeof(V));
#pragma GCC unroll 8
    for (std::size_t g = 0; g < G; ++g) r[g][x] = sum[g][x] / total;
  }
}

template <class V, std::size_t W, std::size_t G, std::size_t E>
[[gnu::always_inline]] inline void score_tile(const LaneBatch& lb, const double* const* reps, std::size_t e,
                                              double* const* out) {
  V r[G][E];
  tile_similarities<V, W, G, E>(lb, reps, e, r);
#pragma GCC unroll 4
  for (std::size_t x = 0; x < E; ++x)
#pragma GCC unroll 8
    for (std::size_t g = 0; g < G; ++g) std::memcpy(out[g] + e + x * W, &r[g][x], sizeof(V));
}

// kLanes representatives, or one (`single`: settling's comparisons after a change), with lanes [e0, e1).
template <class V, std::size_t W>
[[gnu::always_inline]] inline void score_lanes(const LaneBatch& lb, const double* const* reps, bool single,
                                               std::size_t e0, std::size_t e1, double* const* out) {
  std::size_t e = e0;
  if (single) {
    for (; e + 4 * W <= e1; e += 4 * W) score_tile<V, W, 1, 4>(lb, reps, e, out);
    for (; e < e1; e += W) score_tile<V, W, 1, 1>(lb, reps, e, out);
    return;
  }
  for (; e < e1; e += W) score_tile<V, W, kLanes, 1>(lb, reps, e, out);
}

// The two best of `count` representatives (at most kBlock; a multiple of kLanes given, the ones past `count` only
// compared, never taken) for lanes [e0, e1), kept in vectors while the block's groups pass.
template <class V, std::size_t W>
[[gnu::always_inline]] inline void top_lanes(const LaneBatch& lb, const double* const* reps, std::size_t count,
                                             std::size_t e0, std::size_t e1, const LaneTops& tops) {
  for (std::size_t e = e0; e < e1; e += W) {
    V top[kTops], at[kTops];
#pragma GCC unroll 4
    for (std::size_t t = 0; t < kTops; ++t) {
      top[t] = V{} - HUGE_VAL;
      at[t] = V{} - 1.0;
    }
    for (std::size_t g0 = 0; g0 < count; g0 += kLanes) {
      V r[kLanes][1];
      tile_similarities<V, W, kLanes, 1>(lb, reps + g0, e, r);
      const std::size_t valid = std::min(kLanes, count - g0);
#pragma GCC unroll 8
      for (std::size_t g = 0; g < kLanes; ++g) {
        if (g >= valid) break;
        const V x = r[g][0];
        const V index = V{} + static_cast<double>(g0 + g);
        // The list stays sorted, so x enters after every entry it does not beat and the rest move down one.
        decltype(x > x) above[kTops];
#pragma GCC unroll 4
        for (std::size_t t = 0; t < kTops; ++t) above[t] = x > top[t];
#pragma GCC unroll 4
        for (std::size_t t = kTops - 1; t > 0; --t) {
          top[t] = above[t - 1] ? top[t - 1] : (above[t] ? x : top[t]);
          at[t] = above[t - 1] ? at[t - 1] : (above[t] ? index : at[t]);
        }
        top[0] = above[0] ? x : top[0];
        at[0] = above[0] ? index : at[0];
      }
    }
#pragma GCC unroll 4
    for (std::size_t t = 0; t < kTops; ++t) {
      std::memcpy(tops.value[t] + e, &top[t], sizeof(V));
      std::memcpy(tops.index[t] + e, &at[t], sizeof(V));
    }
  }
}

void score_lanes_sse2(const LaneBatch& lb, const double* const* reps, bool single, std::size_t e0, std::size_t e1,
                      double* const* out) {
  score_lanes<Lanes2, 2>(lb, reps, single, e0, e1, out);
}
__attribute__((target("avx"))) void score_lanes_avx(const LaneBatch& lb, const double* const* reps, bool single,
                                                    std::size_t e0, std::size_t e1, double* const* out) {
  score_lanes<Lanes4, 4>(lb, reps, single, e0, e1, out);
}
__attribute__((target("avx512f"))) void score_lanes_avx512(const LaneBatch& lb, const double* const* reps, bool single,
                                                           std::size_t e0, std::size_t e1, double* const* out) {
  score_lanes<Lanes8, 8>(lb, reps, single, e0, e1, out);
}
void top_sse2(const LaneBatch& lb, const double* const* reps, std::size_t count, std::size_t e0, std::size_t e1,
              const LaneTops& tops) {
  top_lanes<Lanes2, 2>(lb, reps, count, e0, e1, tops);
}
__attribute__((target("avx"))) void top_avx(const LaneBatch& lb, const double* const* reps, std::size_t count,
                                            std::size_t e0, std::size_t e1, const LaneTops& tops) {
  top_lanes<Lanes4, 4>(lb, reps, count, e0, e1, tops);
}
__attribute__((target("avx512f"))) void top_avx512(const LaneBatch& lb, const double* const* reps, std::size_t count,
                                                   std::size_t e0, std::size_t e1, const LaneTops& tops) {
  top_lanes<Lanes8, 8>(lb, reps, count, e0, e1, tops);
}

// The first i of [0, n) with the largest x[i] + off[i] (an off of -inf leaves an entry out), or n when every entry
// is left out. Ties go to the earlier entry, whatever the vector width.
std::size_t first_max_scalar(const double* x, const double* off, std::size_t n) {
  std::size_t at = n;
  double m = -HUGE_VAL;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = x[i] + off[i];
    if (v > m) {
      m = v;
      at = i;
    }
  }
  return at;
}
__attribute__((target("avx512f"))) std::size_t first_max_avx512(const double* x, const double* off, std::size_t n) {
  const std::size_t whole = n / 8 * 8;
  Lanes8 m = Lanes8{} - HUGE_VAL, a, o;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::memcpy(&a, x + i, sizeof a);
    std::memcpy(&o, off + i, sizeof o);
    const Lanes8 v = a + o;
    m = v > m ? v : m;
  }
  double top = -HUGE_VAL;
  for (std::size_t g = 0; g < 8; ++g) top = std::max(top, m[g]);
  for (std::size_t i = whole; i < n; ++i) top = std::max(top, x[i] + off[i]);
  if (!(top > -HUGE_VAL)) return n;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::memcpy(&a, x + i, sizeof a);
    std::memcpy(&o, off + i, sizeof o);
    const auto eq = a + o == top;
    for (std::size_t g = 0; g < 8; ++g)
      if (eq[g]) return i + g;
  }
  for (std::size_t i = whole; i < n; ++i)
    if (x[i] + off[i] == top) return i;
  return n;
}

using LaneScorer = void (*)(const LaneBatch&, const double* const*, bool, std::size_t, std::size_t, double* const*);
using LaneTopK = void (*)(const LaneBatch&, const double* const*, std::size_t, std::size_t, std::size_t,
                          const LaneTops&);

struct LaneKernel {
  LaneScorer run;
  LaneTopK tops;
  std::size_t width;
  std::size_t (*first_max)(const double*, const double*, std::size_t) = first_max_scalar;
};

LaneKernel lane_kernel(ScanIsa isa) {
  switch (isa) {
    case ScanIsa::avx512:
      return {score_lanes_avx512, top_avx512, 8, first_max_avx512};
    case ScanIsa::avx:
      return {score_lanes_avx, top_avx, 4};
    case ScanIsa::sse2:
      break;
  }
  return {score_lanes_sse2, top_sse2, 2};
}

// The runners-up to a block's best cluster for one event, by higher similarity then lower index (none past the
// block's size); the first of the kTops unchanged since the snapshot is the best of the block's unchanged clusters.
// Settling reads them only where a block changed, so they lie apart from the best ones, which it reads for every
// block.
using RunnersUp = std::array<Best, kTops - 1>;

// Maps the pages of the first `bytes` of a large buffer (`room` bytes from `base`) now, whole huge pages at a time,
// by a thread with nothing else to do: the first touch of a huge page costs its clearing, which would otherwise
// hold up the thread that writes first. `mark` is how far it is mapped; threads that raise it at once map disjoint
// ranges.
void populate_ahead(std::byte* base, std::size_t room, std::atomic<std::size_t>& mark, std::size_t bytes) {
  if (room < kLargeBufferBytes) return;
  const std::size_t want = std::min(room, (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes);
  std::size_t from = mark.load(std::memory_order_relaxed);
  while (from < want && !mark.compare_exchange_weak(from, want, std::memory_order_relaxed)) {
  }
  if (from < want) populate_large(base + from, want - from);
}

// Room for entries written before anything reads them (a comparison's, a channel series): never filled ahead,
// so no thread pays for touching it but the ones that write. From a quarter MiB it is rounded up to the size that
// gets huge pages, whose first touch costs far less than that of small pages.
template <class T>
class Unfilled {
 public:
  void reserve(std::size_t n) {
    std::size_t bytes = n * sizeof(T);
    if (bytes >= kLargeBufferBytes / 16) bytes = std::max(bytes, kLargeBufferBytes);
    if (bytes <= bytes_) return;
    data_.reset();
    bytes_ = 0;
    populated_.store(0, std::memory_order_relaxed);
    data_ = std::unique_ptr<T, Free>(static_cast<T*>(allocate_large(bytes, alignof(T))), Free{bytes});
    bytes_ = bytes;
  }
  // The entries are not kept when it grows: a snapshot is compared in full before it is read.
  void resize(std::size_t n) {
    if (n * sizeof(T) > bytes_) reserve(n);
  }
  // The pages of the first n entries mapped ahead (see populate_ahead).
  void populate(std::size_t n) {
    populate_ahead(reinterpret_cast<std::byte*>(data_.get()), bytes_, populated_, n * sizeof(T));
  }
  T& operator[](std::size_t i) { return data_.get()[i]; }
  const T& operator[](std::size_t i) const { return data_.get()[i]; }
  T* data() { return data_.get(); }

 private:
  struct Free {
    std::size_t bytes = 0;
    void operator()(T* p) const noexcept { deallocate_large(p, bytes, alignof(T)); }
  };
  std::unique_ptr<T, Free> data_;
  std::size_t bytes_ = 0;
  std::atomic<std::size_t> populated_{0};
};

// Work done beside a comparison on the pool, in `parts` independent tasks.
struct Ahead {
  std::function<void(std::size_t)> run;
  std::size_t parts = 0;
};

// One batch's events and, per event and block of the snapshot, its kTops best clusters there. The similarities
// themselves are not kept: settling needs one only where all of a block's best changed since the snapshot, and
// then compares that event with the block again through the same kernel, which gives them bit for bit.
class BatchScores {
 public:
  std::size_t start = 0, count = 0, snapshot = 0, blocks = 0;
  std::vector<EventView> views;
  // Settling reads an event's best of each block that changed since the snapshot, and the next event's after it:
  // those lie side by side block by block. The similarities are read per event across all blocks.
  Unfilled<Best> block_best;       // event j, block b: b * kBatch + j
  Unfilled<double> block_sim;      // its similarity, j * blocks + b
  Unfilled<RunnersUp> block_next;  // the same, b * kBatch + j

  BatchScores(const std::vector<Channel>& chs, std::size_t len, LaneKernel kernel)
      : views(kBatch, EventView(chs.size(), len)),
        kernel_(kernel),
        zz_(chs.size() * len * kBatch),
        usable_(chs.size() * kBatch),
        weights_(chs.size()),
        total_(kBatch) {
    for (std::size_t k = 0; k < chs.size(); ++k) weights_[k] = chs[k].weight;
    lanes_ = {chs.size(), len, zz_.data(), usable_.data(), weights_.data(), total_.data()};
  }

  // The batch's events, side by side. Independent of the clusters, so it can be done ahead: `assign` says which
  // events it holds, `load` fills lanes [j0, j1) of them (runs of whole vectors share no cache line, so they can
  // be loaded apart).
  void assign(std::size_t first, std::size_t size, std::size_t available) {
    start = first;
    count = std::min({size, kBatch, available - first});
  }
  // Lanes up to the widest vector past the last event read as no event; the ones after are never read.
  std::size_t lanes() const { return std::min(kBatch, (count + kLanes - 1) / kLanes * kLanes); }
  void load(const std::vector<Channel>& chs, std::span<const std::size_t> events, std::size_t j0, std::size_t j1) {
    const std::size_t len = lanes_.length;
    for (std::size_t j = j0; j < j1; ++j) {
      const bool event = j < count;
      if (event) views[j].load(chs, events[start + j]);
      total_[j] = event && views[j].weight_total > 0.0 ? views[j].weight_total : 1.0;
      for (std::size_t k = 0; k < lanes_.channels; ++k) {
        const bool use = event && views[j].usable[k];
        usable_[k * kBatch + j] = use ? 1.0 : 0.0;
        const double* z = views[j].zz.data() + k * len;
        double* row = zz_.data() + lane_at(lanes_.channels * len, k * len, j);
        for (std::size_t i = 0; i < len; ++i) row[i * kLaneGroup] = use ? z[i] : 0.0;
      }
    }
  }

  // Compare with the first `clusters` clusters next (the comparison fills every entry).
  void take_snapshot(std::size_t clusters) {
    snapshot = clusters;
    blocks = (clusters + kBlock - 1) / kBlock;
    block_best.resize(blocks * kBatch);
    block_sim.resize(count * blocks);
    block_next.resize(blocks * kBatch);
  }

  // Room for the largest snapshot up front, so the buffers never move batch by batch.
  void reserve(std::size_t clusters) {
    const std::size_t tops = kBatch * ((clusters + kBlock - 1) / kBlock);
    block_best.reserve(tops);
    block_sim.reserve(tops);
    block_next.reserve(tops);
  }
  // The pages of snapshots of up to `clusters` mapped ahead (see Unfilled::populate): buffer `which` of the
  // three, or all of them.
  void populate(std::size_t clusters) {
    for (std::size_t which = 0; which < 3; ++which) populate(which, clusters);
  }
  void populate(std::size_t which, std::size_t clusters) {
    const std::size_t tops = kBatch * ((clusters + kBlock - 1) / kBlock);
    if (which == 0) block_best.populate(tops);
    if (which == 1) block_sim.populate(tops);
    if (which == 2) block_next.populate(tops);
  }

  // Similarities of up to kLanes representatives with the events of lanes [e0, e1), into out[g][j]. Missing
  // representatives repeat the first.
  void score(const double* const* reps, std::size_t groups, std::size_t e0, std::size_t e1, double* const* out) const {
    const double* r[kLanes] = {};
    double* o[kLanes] = {};
    alignas(64) double scratch[kBatch];
    for (std::size_t g = 0; g < kLanes; ++g) {
      r[g] = g < groups ? reps[g] : reps[0];
      o[g] = g < groups ? out[g] : scratch;
    }
    kernel_.run(lanes_, r, groups == 1, e0, e1, o);
  }
  // ... with events [first, count).
  void score_from(const double* const* reps, std::size_t groups, std::size_t first, double* const* out) const {
    const std::size_t w = kernel_.width;
    score(reps, groups, first / w * w, (count + w - 1) / w * w, out);
  }
  // ... with event j alone (and the others that share its vector).
  void score_event(const double* const* reps, std::size_t groups, std::size_t j, double* const* out) const {
    const std::size_t w = kernel_.width;
    score(reps, groups, j / w * w, j / w * w + w, out);
  }

  // Blocks [b0, b1) of the snapshot.
  void score_blocks(const double* reps, std::size_t stride, std::size_t b0, std::size_t b1) {
    const std::size_t w = kernel_.width, e1 = (count + w - 1) / w * w;
    // The kernels store whole vectors into these: on cache lines, or every store straddles two wherever the
    // stack happens to start.
    alignas(64) double value[kTops][kBatch];
    alignas(64) double index[kTops][kBatch];
    LaneTops tops;
    for (std::size_t t = 0; t < kTops; ++t) {
      tops.value[t] = value[t];
      tops.index[t] = index[t];
    }
    for (std::size_t b = b0; b < b1; ++b) {
      const std::size_t c0 = b * kBlock, n = std::min(kBlock, snapshot - c0);
      const double* r[kBlock];
      for (std::size_t g = 0; g < kBlock; ++g) r[g] = reps + (c0 + (g < n ? g : 0)) * stride;
      kernel_.tops(lanes_, r, n, 0, e1, tops);
      for (std::size_t j = 0; j < count; ++j) {
        const auto at = [&](std::size_t t) {
          return index[t][j] >= 0.0 ? Best{c0 + static_cast<std::size_t>(index[t][j]), value[t][j]} : Best{};
        };
        block_best[b * kBatch + j] = at(0);
        block_sim[j * blocks + b] = index[0][j] >= 0.0 ? value[0][j] : -HUGE_VAL;
        RunnersUp& next = block_next[b * kBatch + j];
        for (std::size_t t = 1; t < kTops; ++t) next[t - 1] = at(t);
      }
    }
  }

  // On the pool, `ahead` (loading a later batch) and the founders' comparisons run as more tasks beside the
  // blocks, the first ones, so that they never end the phase late.
  void score_all(const double* reps, std::size_t stride, bool pool, const Ahead& ahead = Ahead(),
                 bool founders = false) {
    founders_ready = founders;
    const std::size_t groups = founders ? (count + kLanes - 1) / kLanes : 0;
    if (!pool || count * snapshot * stride < kParallelProducts) {
      score_blocks(reps, stride, 0, blocks);
      for (std::size_t g = 0; g < groups; ++g) score_founders(g);
      for (std::size_t p = 0; p < ahead.parts; ++p) ahead.run(p);
      return;
    }
    const std::size_t before = ahead.parts + groups;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, blocks + before),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        std::size_t i = r.begin();
                        for (; i < ahead.parts && i < r.end(); ++i) ahead.run(i);
                        for (; i < before && i < r.end(); ++i) score_founders(i - ahead.parts);
                        if (i < r.end()) score_blocks(reps, stride, i - before, r.end() - before);
                      });
  }

  // The similarities of the batch's later events to the windows of events [g x kLanes, (g + 1) x kLanes), the
  // clusters they would found: what settling compares again after founding one, bit for bit (the same kernel, the
  // same representative values).
  void score_founders(std::size_t g) {
    const std::size_t j0 = g * kLanes, n = std::min(kLanes, count - j0);
    const double* r[kLanes] = {};
    double* o[kLanes] = {};
    for (std::size_t x = 0; x < n; ++x) {
      r[x] = views[j0 + x].window.data();
      o[x] = founders_.data() + (j0 + x) * kBatch;
    }
    const std::size_t w = kernel_.width;
    score(r, n, (j0 + 1) / w * w, (count + w - 1) / w * w, o);
  }
  // Whether the last comparison left the founders' similarities: founder_row(j)[i] is event i's to the window of
  // event j, for i > j.
  bool founders_ready = false;
  const double* founder_row(std::size_t j) const { return founders_.data() + j * kBatch; }
  std::size_t first_max(const double* x, const double* off, std::size_t n) const {
    return kernel_.first_max(x, off, n);
  }

 private:
  LaneKernel kernel_;
  // Both are written before they are read (see load and score_founders): left unfilled, their pages are first
  // touched by the threads that load and compare, not while the buffers are made.
  FillLaterVector<double> founders_ = FillLaterVector<double>(kBatch * kBatch);  // event-major, kBatch each
  FillLaterVector<double> zz_;
  LargeVector<double> usable_;
  std::vector<double> weights_;
  LargeVector<double> total_;
  LaneBatch lanes_;
};

class Discovery {
 public:
  Discovery(const std::vector<Channel>& chs, std::size_t len, double threshold, std::uint64_t work_limit)
      : threshold_(threshold), work_limit_(work_limit), stride_(chs.size() * len), pending_(kBatch * stride_) {
    cl_.stride = stride_;
    unchanged_.reserve(kBlock);
  }

  Discovered& clusters() { return cl_; }

  // Before a batch settles: every cluster changed or founded since its snapshot gets a column, its similarities
  // to the batch's events with its current representative, valid for the events after its last change. The
  // clusters are the ones changed since the snapshot by earlier batches (`carried`) and the ones founded since;
  // representatives [0, frozen) are changed in the pending copy from now on. On the pool the columns are
  // compared side by side.
  void begin(const BatchScores& b, std::span<const std::size_t> carried, std::size_t frozen, bool pool) {
    batch_ = &b;
    frozen_ = frozen;
    // Only the entries the last settling set are cleared: the arrays are as long as the clusters.
    for (std::size_t c : column_clusters_) column_[c] = 0;
    if (column_.size() < frozen + b.count) column_.resize(frozen + b.count, 0);
    columns_.clear();
    column_clusters_.clear();
    block_head_.assign(b.blocks, 0);
    block_off_.assign(b.blocks, 0.0);
    changed_blocks_.clear();
    next_in_block_.clear();
    if (pending_slot_.size() < frozen) pending_slot_.resize(frozen, 0);
    for (std::size_t c : carried) track(c);
    for (std::size_t c = b.snapshot; c < frozen; ++c) track(c);
    const std::size_t groups = (column_clusters_.size() + kLanes - 1) / kLanes;
    const auto group = [&](std::size_t a) {
      rescore(std::span<const std::size_t>(column_clusters_)
                  .subspan(a * kLanes)
                  .first(std::min(kLanes, column_clusters_.size() - a * kLanes)),
              0);
    };
    if (pool && groups > 1 && groups * kLanes * b.count * stride_ >= kParallelProducts) {
      // Isolated, so that this thread, which settles next, takes up no other work while it waits for them.
      tbb::this_task_arena::isolate([&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, groups, 1), [&](const tbb::blocked_range<std::size_t>& r) {
          for (std::size_t a = r.begin(); a < r.end(); ++a) group(a);
        });
      });
    } else {
      for (std::size_t a = 0; a < groups; ++a) group(a);
    }
  }

  // Settles the batch's events in order. False when the work limit is reached.
  bool settle() {
    const BatchScores& b = *batch_;
    const std::size_t s = b.snapshot, stride = stride_, frozen = frozen_;
    for (std::size_t j = 0; j < b.count; ++j) {
      const std::uint64_t cost = static_cast<std::uint64_t>(cl_.size()) * stride;
      if (cost > work_limit_ - work_) return false;
      work_ += cost;
      const EventView& ev = b.views[j];
      Best best;
      if (ev.weight_total > 0.0) {
        // The blocks with no change since the snapshot at once: their best kept, the first on ties. Then the
        // changed ones; the order of the blocks no longer matters once every comparison breaks ties by index.
        const std::size_t m = b.first_max(&b.block_sim[j * b.blocks], block_off_.data(), b.blocks);
        if (m < b.blocks) best = b.block_best[m * kBatch + j];
        for (std::uint32_t bl : changed_blocks_) {
          const Best& first = b.block_best[bl * kBatch + j];
          // The best of the block's unchanged clusters against its changed ones, by higher similarity, then lower
          // index, which is what taking them in order by strictly higher similarity gives.
          const std::size_t c0 = bl * kBlock, c1 = std::min(s, (bl + 1) * kBlock);
          Best top = first;
          const auto take = [&](std::size_t c, double sim) {
            if (top.cluster == SIZE_MAX || sim > top.similarity || (sim == top.similarity && c < top.cluster))
              top = {c, sim};
          };
          if (top.cluster != SIZE_MAX && column_[top.cluster]) {
            // The next best kept, unless it changed too; none when the block has no cluster left unchanged.
            const RunnersUp& next = b.block_next[bl * kBatch + j];
            std::size_t t = 0;
            while (t < next.size() && next[t].cluster != SIZE_MAX && column_[next[t].cluster]) ++t;
            top = t < next.size() ? next[t] : Best{};
            if (t == next.size()) {
              unchanged_.clear();
              for (std::size_t c = c0; c < c1; ++c)
                if (!column_[c]) unchanged_.push_back(c);
              for (std::size_t a = 0; a < unchanged_.size(); a += kLanes) {
                const std::size_t lanes = std::min(kLanes, unchanged_.size() - a);
                const double* r[kLanes] = {};
                double* o[kLanes] = {};
                for (std::size_t g = 0; g < lanes; ++g) {
                  r[g] = rep_of(unchanged_[a + g]);
                  o[g] = again_[g].data();
                }
                b.score_event(r, lanes, j, o);
                for (std::size_t g = 0; g < lanes; ++g) take(unchanged_[a + g], again_[g][j]);
              }
            }
          }
          for (std::uint32_t t = block_head_[bl]; t; t = next_in_block_[t - 1])
            take(column_clusters_[t - 1], columns_[(t - 1) * kBatch + j]);
          if (ranks_before(top, best)) best = top;
        }
        for (std::size_t c = s; c < cl_.size(); ++c) {
          const Best x{c, columns_[(column_[c] - 1) * kBatch + j]};
          if (ranks_before(x, best)) best = x;
        }
      }
      std::size_t c = best.cluster;
      const bool joins = c != SIZE_MAX && best.similarity >= threshold_;
      if (joins) {
        double* rep = cl_.reps.data() + c * stride;
        if (c < frozen) {
          if (!pending_slot_[c]) {
            double* copy = pending_.data() + pending_list_.size() * stride;
            std::copy(rep, rep + stride, copy);
            pending_list_.push_back(c);
            pending_slot_[c] = static_cast<std::uint32_t>(pending_list_.size());
          }
          rep = pending_.data() + (pending_slot_[c] - 1) * stride;
        }
        const double m = static_cast<double>(cl_.counts[c]);
        for (std::size_t i = 0; i < stride; ++i) rep[i] = (rep[i] * m + ev.window[i]) / (m + 1.0);
        ++cl_.counts[c];
        cl_.similarity_of.push_back(best.similarity);
      } else {
        c = cl_.size();
        cl_.reps.insert(cl_.reps.end(), ev.window.begin(), ev.window.end());
        cl_.counts.push_back(1);
        cl_.similarity_of.push_back(1.0);
      }
      cl_.cluster_of.push_back(static_cast<std::uint32_t>(c));
      track(c);
      if (j + 1 < b.count) {
        // A cluster this event founded is its window: the comparison may have given its column already.
        if (!joins && b.founders_ready) {
          const double* row = b.founder_row(j);
          std::copy(row + j + 1, row + b.count, columns_.data() + (column_[c] - 1) * kBatch + j + 1);
        } else {
          rescore(std::span<const std::size_t>(&c, 1), j + 1);
        }
      }
    }
    return true;
  }

  const double* rep_of(std::size_t c) const {
    if (c < frozen_ && pending_slot_[c]) return pending_.data() + (pending_slot_[c] - 1) * stride_;
    return cl_.reps.data() + c * stride_;
  }

  void track(std::size_t c) {
    if (column_[c]) return;
    column_clusters_.push_back(c);
    column_[c] = static_cast<std::uint32_t>(column_clusters_.size());
    columns_.resize(column_clusters_.size() * kBatch);
    // The snapshot's blocks keep a list of their changed clusters (slots + 1, 0 ending it).
    next_in_block_.push_back(0);
    if (c < batch_->snapshot) {
      const std::size_t bl = c / kBlock;
      if (!block_head_[bl]) {
        changed_blocks_.push_back(static_cast<std::uint32_t>(bl));
        block_off_[bl] = -HUGE_VAL;
      }
      next_in_block_.back() = block_head_[bl];
      block_head_[bl] = column_[c];
    }
  }

  // Columns of the given clusters (at most kLanes) for events [first, count).
  void rescore(std::span<const std::size_t> cs, std::size_t first) {
    const double* r[kLanes] = {};
    double* o[kLanes] = {};
    for (std::size_t g = 0; g < cs.size(); ++g) {
      r[g] = rep_of(cs[g]);
      o[g] = columns_.data() + (column_[cs[g]] - 1) * kBatch;
    }
    batch_->score_from(r, cs.size(), first, o);
  }

  // After the comparisons that read the representatives are done: the changed copies replace them, and their
  // clusters are the ones the next batch's settling must compare again.
  void write_back(std::vector<std::size_t>& carried) {
    carried.assign(pending_list_.begin(), pending_list_.end());
    for (std::size_t slot = 0; slot < pending_list_.size(); ++slot)
      std::copy_n(pending_.data() + slot * stride_, stride_, cl_.reps.data() + pending_list_[slot] * stride_);
    for (std::size_t c : pending_list_) pending_slot_[c] = 0;
    pending_list_.clear();
  }

  // Room for every cluster discovery can found, so founding one never moves the representatives a comparison is
  // reading, and never fills fresh pages a few at a time.
  void reserve(std::size_t clusters) {
    cl_.reps.reserve(clusters * stride_);
    cl_.counts.reserve(clusters);
    reps_room_ = {reinterpret_cast<std::byte*>(cl_.reps.data()), cl_.reps.capacity() * sizeof(double)};
    reps_populated_.store(0, std::memory_order_relaxed);
  }
  // The representatives' pages for up to `clusters` clusters mapped ahead (see populate_ahead), beside the
  // settling that writes them: this reads only the room as last reserved, never the vector the settling grows.
  void populate(std::size_t clusters) {
    populate_ahead(reps_room_.data(), reps_room_.size(), reps_populated_, clusters * stride_ * sizeof(double));
  }
  void make_room(std::size_t more) {
    if (cl_.reps.capacity() < (cl_.size() + more) * stride_) reserve(2 * (cl_.size() + more));
  }

 private:
  double threshold_;
  std::uint64_t work_limit_;
  std::uint64_t work_ = 0;
  std::size_t stride_;
  Discovered cl_;
  std::span<std::byte> reps_room_;  // the representatives' whole capacity, as last reserved
  std::atomic<std::size_t> reps_populated_{0};
  LargeVector<double> pending_;  // copies of changed representatives, slot-major
  std::vector<std::uint32_t> pending_slot_;
  std::vector<std::size_t> pending_list_;
  std::vector<std::uint32_t> column_;
  LargeVector<double> columns_;  // slot-major, kBatch each
  std::vector<std::size_t> column_clusters_;
  std::vector<std::uint32_t> block_head_, next_in_block_, changed_blocks_;
  std::vector<double> block_off_;  // per snapshot block: 0, or -inf once a cluster of it changed
  std::vector<std::size_t> unchanged_;
  const BatchScores* batch_ = nullptr;
  std::size_t frozen_ = 0;
  alignas(64) std::array<std::array<double, kBatch>, kLanes> again_{};
};

std::expected<Discovered, std::string> discover(const std::vector<Channel>& chs, std::span<const std::size_t> events,
                                                std::size_t len, double threshold,
                                                const EventAnalysisOptions& options) {
  Discovery d(chs, len, threshold, options.work_limit);
  const std::size_t stride = chs.size() * len;
  const std::size_t batches = (events.size() + kBatch - 1) / kBatch;
  const LaneKernel kernel = lane_kernel(options.isa.value_or(best_scan_isa()));
  // Every event pays the clusters that exist when it is settled, so C clusters cost at least C (C - 1) / 2 x stride
  // of the work limit: that bounds how many there can be whatever the number of events.
  const double bound = (1.0 + std::sqrt(1.0 + 8.0 * static_cast<double>(options.work_limit) /
                                                  static_cast<double>(std::max<std::size_t>(stride, 1)))) /
                       2.0;
  const std::size_t most = std::min<std::size_t>(events.size(), static_cast<std::size_t>(bound) + 1);
  d.reserve(most);
  d.clusters().cluster_of.reserve(events.size());
  d.clusters().similarity_of.reserve(events.size());
  std::vector<std::size_t> carried;
  bool within_limit = true;
  if (options.one_thread) {
    BatchScores b(chs, len, kernel);
    b.reserve(most);
    for (std::size_t k = 0; k < batches && within_limit; ++k) {
      b.assign(k * kBatch, kBatch, events.size());
      b.load(chs, events, 0, b.lanes());
      b.take_snapshot(d.clusters().size());
      b.score_all(d.clusters().reps.data(), stride, false);
      d.begin(b, {}, d.clusters().size(), false);
      within_limit = d.settle();
      d.write_back(carried);
    }
  } else {
    // Batch k settles in buffer k mod 3 while batch k + 1 is compared in the next and batch k + 2 loads in the last.
    std::array<BatchScores, 3> bufs{BatchScores(chs, len, kernel), BatchScores(chs, len, kernel),
                                    BatchScores(chs, len, kernel)};
    for (BatchScores& b : bufs) b.reserve(most);
    // Settling a batch costs its thread about the square of its size, comparing it the size times the clusters
    // on all threads: while there are few clusters, smaller batches keep settling from holding up the rest.
    const auto batch_size = [](std::size_t clusters) {
      const std::size_t want = clusters / kClustersPerLane;
      return std::clamp<std::size_t>((want + kLanes - 1) / kLanes * kLanes, 2 * kLanes, kBatch);
    };
    // Beside each comparison a later batch is loaded, and the pages that the next few batches write first are
    // mapped: the clearing of a fresh huge page would otherwise hold up the comparison or the settling.
    std::size_t loaded = 0;
    const auto soon = [&](std::size_t clusters) { return std::min(most, clusters + 4 * kBatch); };
    const auto load_next = [&](BatchScores& b, std::size_t clusters) {
      std::size_t lanes = 0;
      if (loaded < events.size()) {
        b.assign(loaded, batch_size(clusters), events.size());
        loaded += b.count;
        lanes = b.lanes();
      }
      Ahead ahead;
      ahead.parts = std::max<std::size_t>(1, (lanes + kLoadLanes - 1) / kLoadLanes);
      ahead.run = [&b, &chs, &d, events, lanes, upto = soon(clusters)](std::size_t part) {
        const std::size_t j0 = part * kLoadLanes;
        if (j0 < lanes) b.load(chs, events, j0, std::min(lanes, j0 + kLoadLanes));
        if (part == 0) {
          b.populate(upto);
          d.populate(upto);
        }
      };
      return ahead;
    };
    tbb::this_task_arena::isolate([&] {
      tbb::task_group group;
      // The first batches meet the first pages of every buffer at once: those are mapped side by side while
      // they start (a thread that needs a page sooner maps it itself).
      tbb::task_group early;
      for (std::size_t i = 0; i <= bufs.size() * 3; ++i)
        early.run([&, i] {
          if (i == bufs.size() * 3) {
            d.populate(soon(0));
          } else {
            bufs[i / 3].populate(i % 3, soon(0));
          }
        });
      for (std::size_t k = 0; k < 2; ++k) {
        const Ahead load = load_next(bufs[k], 0);
        for (std::size_t p = 0; p < load.parts; ++p) load.run(p);
      }
      bufs[0].take_snapshot(0);
      for (std::size_t k = 0; bufs[k % 3].count > 0 && within_limit; ++k) {
        BatchScores& cur = bufs[k % 3];
        BatchScores& next = bufs[(k + 1) % 3];
        BatchScores& later = bufs[(k + 2) % 3];
        const std::size_t frozen = d.clusters().size();
        d.make_room(cur.count);
        const double* reps = d.clusters().reps.data();
        // The pool compares the next batch while this thread settles: settling holds up the rest whenever it
        // takes longer, so it starts at once rather than when a thread of the pool takes it up. The threads that
        // find no block to compare help with its columns first.
        Ahead ahead;
        if (next.count > 0) {
          next.take_snapshot(frozen);
          ahead = load_next(later, frozen);
          group.run([&] { next.score_all(reps, stride, true, ahead, true); });
        }
        d.begin(cur, carried, frozen, true);
        within_limit = d.settle();
        group.wait();
        cur.count = 0;
        d.write_back(carried);
      }
      early.wait();
    });
  }
  if (!within_limit) return std::unexpected(std::string(kEventClusteringTooLarge));
  return std::move(d.clusters());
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
