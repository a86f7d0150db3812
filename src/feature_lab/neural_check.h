// The neural incremental-value check: does a feature column add out-of-sample value to a small price-only network
// of the forward return? Two one-hidden-layer tanh networks (returns and volatility; the same plus the feature, its
// lag and its square) are trained side by side over expanding walk-forward folds and fixed seeds.
#pragma once

#include <atomic>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace zeph {

struct NeuralFeatureConfig {
  std::uint64_t horizon = 4;
  std::uint64_t folds = 4;    // 2..8
  std::uint64_t epochs = 35;  // 5..200
  std::uint64_t seeds = 3;    // 0 runs 1; at most 7
  std::uint64_t hidden = 16;  // 4..64
  double learning_rate = 0.008;
  // Read before each seed and each epoch: once set, training stops and the result is only fit to be dropped.
  const std::atomic<bool>* cancel = nullptr;
};

struct NeuralFoldResult {
  std::uint64_t fold = 0;
  std::uint64_t train_samples = 0;
  std::uint64_t test_samples = 0;
  double baseline_mse = 0.0;
  double challenger_mse = 0.0;
  double mse_improvement = 0.0;
  double baseline_direction_accuracy = 0.0;
  double challenger_direction_accuracy = 0.0;
  double direction_lift = 0.0;
  double challenger_prediction_correlation = 0.0;
};

struct NeuralFeatureResult {
  std::string verdict;
  double score = 0.0;
  double mean_mse_improvement = 0.0;
  double mean_direction_lift = 0.0;
  double mean_prediction_correlation = 0.0;
  double positive_fold_ratio = 0.0;
  double seed_agreement = 0.0;
  std::vector<NeuralFoldResult> folds;
  std::string architecture;
  std::string explanation;
};

// Keys sorted, non-finite floats as null (by the writer).
nlohmann::json to_generic(const NeuralFeatureResult& r);

// Its own network, apart from the RL one: the feature check trains in its own summation order.
namespace feature_lab {

// A network of one tanh hidden layer and a linear output, trained by plain per-sample gradient descent.
class Mlp {
 public:
  static constexpr std::size_t kMaxHidden = 64;

  Mlp(std::size_t inputs, std::size_t hidden, std::uint64_t seed);

  // Trains in place on the first min(rows, targets) samples; `rows` holds `inputs()` values per sample.
  // `cancel`, when set, ends the training before its next epoch.
  void train(std::span<const double> rows, std::span<const double> targets, std::uint64_t epochs, double lr,
             const std::atomic<bool>* cancel = nullptr);
  double forward(std::span<const double> x) const;

  std::size_t inputs() const { return inputs_; }
  std::size_t hidden() const { return hidden_; }
  const std::vector<double>& input_weights() const { return w1_; }
  const std::vector<double>& output_weights() const { return w2_; }

 private:
  std::size_t inputs_;
  std::size_t hidden_;
  std::vector<double> w1_;  // unit by unit: w1_[j * inputs + i]
  std::vector<double> b1_;
  std::vector<double> w2_;
  double b2_ = 0.0;
};

}  // namespace feature_lab

// Scales both sets of `width`-value rows by the training rows' column means and population deviations (floored
// at 1e-9), clamped to [-8, 8].
void normalize(std::span<const double> train, std::span<const double> test, std::size_t width,
               std::vector<double>& train_out, std::vector<double>& test_out);

// One span of the expanding walk-forward plan.
struct NeuralFold {
  std::size_t train_end = 0;
  std::size_t test_end = 0;
};
std::vector<NeuralFold> neural_fold_plan(std::size_t samples, std::uint64_t folds);

// The network seed of fold k, seed index j.
constexpr std::uint64_t neural_seed(std::uint64_t fold, std::uint64_t seed_index) {
  return 10007 + 997 * fold + 97 * seed_index;
}

// The first verdict whose rule holds, from seed agreement, mean improvement, positive fold ratio and whether some
// fold improved by more than 3 %; a comparison with NaN does not hold.
struct NeuralVerdict {
  const char* verdict;
  const char* explanation;
};
NeuralVerdict neural_verdict(double seed_agreement, double mean_improvement, double positive_fold_ratio,
                             bool some_fold_above_3pct);

// The fewest aligned samples the check trains on; below it the check gives no result.
inline constexpr std::size_t kMinNeuralSamples = 200;

// Settings after their clamps.
NeuralFeatureConfig effective_neural_config(NeuralFeatureConfig c);

// Nothing when the data are too short or too few folds run. Pure; the folds' seeds run on the data-parallel pool
// and the result does not depend on the thread count.
std::optional<NeuralFeatureResult> evaluate_neural_feature(std::span<const double> closes,
                                                           std::span<const double> feature,
                                                           const NeuralFeatureConfig& config);

// Several columns against one closes sequence, in parallel; the answer keeps the list order.
std::vector<std::optional<NeuralFeatureResult>> evaluate_neural_features(
    std::span<const double> closes, const std::vector<std::vector<double>>& columns, const NeuralFeatureConfig& config);

}  // namespace zeph
