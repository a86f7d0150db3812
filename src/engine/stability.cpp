// Parameter importance and walk-forward window plans.
#include "engine/stability.h"

#include <cmath>

namespace zeph {

SensitivityResult SensitivityEngine::analyze_importance(std::map<std::string, std::vector<double>> values_by_param,
                                                        double base) {
  SensitivityResult out;
  double total = 0.0;
  for (const auto& [name, values] : values_by_param) {
    double dev = 0.0;
    if (!values.empty()) {
      double sum = 0.0;
      for (double v : values) sum += std::fabs(v - base);
      dev = sum / static_cast<double>(values.size());
      total += dev;
    }
    out.performance_variance[name] = dev;
  }
  // A NaN total fails this test too: then no share is meaningful and every importance is 0.
  const bool shares = total > 0.0;
  for (const auto& [name, dev] : out.performance_variance) {
    out.importance_scores[name] = shares ? dev / total * 100.0 : 0.0;
  }
  return out;
}

std::vector<WfaWindow> WalkForwardAnalyzer::get_windows(std::uint64_t n, std::uint64_t train, std::uint64_t test,
                                                        std::uint64_t step, bool anchored) {
  std::vector<WfaWindow> out;
  if (step == 0) step = 1;  // a zero step would repeat the first window for ever
  // Written as subtractions so that sizes near 2^64 cannot wrap.
  if (train > n || test > n - train) return out;
  if (!anchored) {
    const std::uint64_t last = n - train - test;  // largest offset whose window fits
    for (std::uint64_t o = 0;; o += step) {
      out.push_back({o, o + train, o + train, o + train + test});
      if (last - o < step) break;
    }
  } else {
    const std::uint64_t last = n - test;  // largest train end whose test range fits
    for (std::uint64_t e = train;; e += step) {
      out.push_back({0, e, e, e + test});
      if (last - e < step) break;
    }
  }
  return out;
}

}  // namespace zeph
