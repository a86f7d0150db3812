// The layout of a batch of events in vector lanes and the comparison kernels that read it, one per vector width.
#pragma once

#include <array>
#include <cstddef>

#include "patterns/scan.h"

namespace zeph::event_detail {

constexpr std::size_t kLanes = 8;
// Below this many products a batch is compared on the calling thread: a pool round trip would cost more.
constexpr std::size_t kParallelProducts = 1 << 15;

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

// The first i of [0, n) with the largest x[i] + off[i] (an off of -inf leaves an entry out), or n when every entry
// is left out. Ties go to the earlier entry, whatever the vector width.
std::size_t first_max_scalar(const double* x, const double* off, std::size_t n);

using LaneScorer = void (*)(const LaneBatch&, const double* const*, bool, std::size_t, std::size_t, double* const*);
using LaneTopK = void (*)(const LaneBatch&, const double* const*, std::size_t, std::size_t, std::size_t,
                          const LaneTops&);

struct LaneKernel {
  LaneScorer run;
  LaneTopK tops;
  std::size_t width;
  std::size_t (*first_max)(const double*, const double*, std::size_t) = first_max_scalar;
};

// The kernels of the given vector width.
LaneKernel lane_kernel(ScanIsa isa);

}  // namespace zeph::event_detail
