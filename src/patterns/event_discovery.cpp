// Event clustering: batched discovery, its comparisons on the pool and the settling of each batch in event order.
#include "patterns/event_discovery.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>

#include "patterns/event_lanes.h"
#include "patterns/page_ahead.h"

namespace zeph::event_detail {
namespace {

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

}  // namespace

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

namespace {

// The runners-up to a block's best cluster for one event, by higher similarity then lower index (none past the
// block's size); the first of the kTops unchanged since the snapshot is the best of the block's unchanged clusters.
// Settling reads them only where a block changed, so they lie apart from the best ones, which it reads for every
// block.
using RunnersUp = std::array<Best, kTops - 1>;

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

// Every event pays the clusters that exist when it is settled, so C clusters cost at least C (C - 1) / 2 x stride
// of the work limit: that bounds how many there can be whatever the number of events.
std::size_t most_clusters(std::uint64_t work_limit, std::size_t stride, std::size_t events) {
  const double bound = (1.0 + std::sqrt(1.0 + 8.0 * static_cast<double>(work_limit) /
                                                  static_cast<double>(std::max<std::size_t>(stride, 1)))) /
                       2.0;
  return std::min<std::size_t>(events, static_cast<std::size_t>(bound) + 1);
}

// Batch after batch on the calling thread. False when the work limit was reached.
bool discover_on_one_thread(Discovery& d, const std::vector<Channel>& chs, std::span<const std::size_t> events,
                            std::size_t len, LaneKernel kernel, std::size_t most) {
  const std::size_t stride = chs.size() * len;
  const std::size_t batches = (events.size() + kBatch - 1) / kBatch;
  std::vector<std::size_t> carried;
  bool within_limit = true;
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
  return within_limit;
}

// Batch k settles in buffer k mod 3 while batch k + 1 is compared in the next and batch k + 2 loads in the last.
// False when the work limit was reached.
bool discover_pipelined(Discovery& d, const std::vector<Channel>& chs, std::span<const std::size_t> events,
                        std::size_t len, LaneKernel kernel, std::size_t most) {
  const std::size_t stride = chs.size() * len;
  std::vector<std::size_t> carried;
  bool within_limit = true;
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
  return within_limit;
}

}  // namespace

std::expected<Discovered, std::string> discover(const std::vector<Channel>& chs, std::span<const std::size_t> events,
                                                std::size_t len, double threshold,
                                                const EventAnalysisOptions& options) {
  Discovery d(chs, len, threshold, options.work_limit);
  const LaneKernel kernel = lane_kernel(options.isa.value_or(best_scan_isa()));
  const std::size_t most = most_clusters(options.work_limit, chs.size() * len, events.size());
  d.reserve(most);
  d.clusters().cluster_of.reserve(events.size());
  d.clusters().similarity_of.reserve(events.size());
  const bool within_limit = options.one_thread ? discover_on_one_thread(d, chs, events, len, kernel, most)
                                               : discover_pipelined(d, chs, events, len, kernel, most);
  if (!within_limit) return std::unexpected(std::string(kEventClusteringTooLarge));
  return std::move(d.clusters());
}

}  // namespace zeph::event_detail
