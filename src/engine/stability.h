// Robustness tools: each parameter's share of a performance figure's movement, and the train/test windows of a
// walk-forward analysis. Both are stateless.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zeph {

struct SensitivityResult {
  std::map<std::string, double> importance_scores;     // per cent of the total deviation
  std::map<std::string, double> performance_variance;  // mean absolute deviation from the base
};

class SensitivityEngine {
 public:
  static SensitivityResult analyze_importance(std::map<std::string, std::vector<double>> values_by_param,
                                              double base_performance);
};

// Bars [train_start, train_end) train, [test_start, test_end) test; test_start == train_end.
struct WfaWindow {
  std::uint64_t train_start = 0;
  std::uint64_t train_end = 0;
  std::uint64_t test_start = 0;
  std::uint64_t test_end = 0;
  friend bool operator==(const WfaWindow&, const WfaWindow&) = default;
};

class WalkForwardAnalyzer {
 public:
  // Whole windows only, in increasing order; an impossible plan is empty. A step of 0 is taken as 1. Rolling
  // windows keep the train length and slide by `step`; anchored ones start at bar 0 and grow by `step`.
  static std::vector<WfaWindow> get_windows(std::uint64_t bars, std::uint64_t train, std::uint64_t test,
                                            std::uint64_t step, bool anchored);
};

}  // namespace zeph
