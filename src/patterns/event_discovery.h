// Event clustering: each event's normalised windows, discovery of clusters over the earlier events and the best
// frozen cluster of a later one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "base/large_buffer.h"
#include "patterns/events.h"
#include "patterns/measures.h"

namespace zeph::event_detail {

using namespace pattern_detail;

// One channel of the events' windows: a series with one value per bar and its weight in the similarity.
struct Channel {
  std::string name;
  double weight = 0.0;
  std::span<const double> series;  // one value per bar
};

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

// The best of clusters [first, last) by strictly higher similarity in cluster order.
Best best_in_range(const EventView& ev, const std::vector<Channel>& chs, const double* reps, std::size_t stride,
                   std::size_t first, std::size_t last);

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

// Discovery over the events in order, within the options' work limit (refused with kEventClusteringTooLarge).
std::expected<Discovered, std::string> discover(const std::vector<Channel>& chs, std::span<const std::size_t> events,
                                                std::size_t len, double threshold,
                                                const EventAnalysisOptions& options);

}  // namespace zeph::event_detail
