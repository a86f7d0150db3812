// Plain loops in a fixed order: a feature's result is a function of its inputs and the fold and seed indices only,
// so the (fold, seed) trainings may run on any threads and are combined afterwards in index order.
#include "feature_lab/neural_check.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "base/chacha.h"
#include "base/correlation.h"

namespace zeph {

using feature_lab::Mlp;
namespace {

using nlohmann::json;

// Rows are stored flat and split by these widths, so each width must equal the number of values
// collect_samples appends per sample.
constexpr std::size_t kBaseWidth = 3;
// This is also the capacity of the fixed arrays in normalize, so it must stay the larger of the
// two widths.
constexpr std::size_t kChallengerWidth = 6;
constexpr std::size_t kMinBars = 240;
// Weight decay, applied at every sample step to both weight layers and to neither bias.
constexpr double kDecay = 0.0001;
constexpr const char* kArchitecture =
    "baseline[returns,vol] vs challenger[baseline,feature,lag,feature²] · MLP(tanh) · expanding walk-forward";

// The scaled draw can round up to hi, so such a value is drawn again to keep the range half open.
// Needs lo < hi, or the loop never ends.
double uniform_in(ChaCha12Rng& rng, double lo, double hi) {
  for (;;) {
    const double v = lo + (hi - lo) * rng.uniform52();
    if (v < hi) return v;
  }
}

// Reads the sign bit, so +0.0 counts as positive and -0.0 as negative; there is no third result
// for zero.
int sign_of(double v) { return std::signbit(v) ? -1 : 1; }

// The result of one (fold, seed) training. fold_result also uses the type as its running sum,
// which relies on the zero defaults.
struct SeedOutcome {
  double base_mse = 0.0, chal_mse = 0.0, base_acc = 0.0, chal_acc = 0.0, corr = 0.0;
};

// One fold's row-major matrices and targets. All seeds of the fold read them at the same time, so
// they must not change once the trainings start.
struct FoldData {
  NeuralFold span;
  std::vector<double> base_train, base_test, chal_train, chal_test, y_train, y_test;
};

// Scores a trained network on the test span and leaves its predictions in `pred` for the
// correlation. Needs at least one target; the fold plan keeps only spans of more than 10.
void test_metrics(const Mlp& net, std::span<const double> rows, std::span<const double> y, std::vector<double>& pred,
                  double& mse, double& acc) {
  const std::size_t n = y.size(), width = net.inputs();
  pred.resize(n);
  double se = 0.0;
  std::size_t hits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double p = net.forward(rows.subspan(i * width, width));
    pred[i] = p;
    se += (p - y[i]) * (p - y[i]);
    // A NaN has a sign bit too and could match by chance, so it counts as a miss. It still counts
    // in the divisor, and a NaN prediction turns the squared error into NaN.
    if (!std::isnan(p) && !std::isnan(y[i]) && sign_of(p) == sign_of(y[i])) ++hits;
  }
  mse = se / static_cast<double>(n);
  acc = static_cast<double>(hits) / static_cast<double>(n);
}

// The network's predictions against the outcomes. A side whose deviation is at most 1e-8 counts as constant
// here, not only an exactly constant one: a network that has learnt nothing predicts nearly one value, and the
// correlation of that rounding noise with the outcomes means nothing.
double correlation(std::span<const double> p, std::span<const double> y) {
  const double n = static_cast<double>(p.size());
  const CoMoments m = co_moments(p.size(), [&](std::size_t i) { return p[i]; }, [&](std::size_t i) { return y[i]; });
  // A diverged network's NaN stays unknown (null in the answer) rather than the 0 of a flat one.
  if (std::isnan(m.sxx) || std::isnan(m.syy)) return std::numeric_limits<double>::quiet_NaN();
  if (std::sqrt(m.sxx / n) <= 1e-8 || std::sqrt(m.syy / n) <= 1e-8) return 0.0;
  return pearson_of(m);
}

// Trains baseline and challenger on the same rows, targets and seed, so the comparison turns on
// the inputs. The weights still differ, because the widths change both the number of draws and
// their range.
SeedOutcome run_seed(const FoldData& f, std::size_t k, std::size_t j, const NeuralFeatureConfig& c) {
  const std::uint64_t seed = neural_seed(k, j);
  Mlp base(kBaseWidth, c.hidden, seed);
  Mlp chal(kChallengerWidth, c.hidden, seed);
  SeedOutcome o;
  // After a cancel the outcome is a placeholder: zeros here, or the metrics of partly trained
  // networks if the flag rises during training. With both errors zero it does not count as a win
  // for the challenger.
  if (c.cancel && c.cancel->load(std::memory_order_relaxed)) return o;
  base.train(f.base_train, f.y_train, c.epochs, c.learning_rate, c.cancel);
  chal.train(f.chal_train, f.y_train, c.epochs, c.learning_rate, c.cancel);
  std::vector<double> pb, pc;
  test_metrics(base, f.base_test, f.y_test, pb, o.base_mse, o.base_acc);
  test_metrics(chal, f.chal_test, f.y_test, pc, o.chal_mse, o.chal_acc);
  o.corr = correlation(pc, f.y_test);
  return o;
}

json fold_json(const NeuralFoldResult& f) {
  json o = json::object();
  o["fold"] = f.fold;
  o["train_samples"] = f.train_samples;
  o["test_samples"] = f.test_samples;
  o["baseline_mse"] = f.baseline_mse;
  o["challenger_mse"] = f.challenger_mse;
  o["mse_improvement"] = f.mse_improvement;
  o["baseline_direction_accuracy"] = f.baseline_direction_accuracy;
  o["challenger_direction_accuracy"] = f.challenger_direction_accuracy;
  o["direction_lift"] = f.direction_lift;
  o["challenger_prediction_correlation"] = f.challenger_prediction_correlation;
  return o;
}

}  // namespace

// The order of the assignments does not reach the output, because nlohmann::json keeps object keys
// sorted; the folds array does keep fold order.
json to_generic(const NeuralFeatureResult& r) {
  json o = json::object();
  o["verdict"] = r.verdict;
  o["score"] = r.score;
  o["mean_mse_improvement"] = r.mean_mse_improvement;
  o["mean_direction_lift"] = r.mean_direction_lift;
  o["mean_prediction_correlation"] = r.mean_prediction_correlation;
  o["positive_fold_ratio"] = r.positive_fold_ratio;
  o["seed_agreement"] = r.seed_agreement;
  json folds = json::array();
  for (const auto& f : r.folds) folds.push_back(fold_json(f));
  o["folds"] = std::move(folds);
  o["architecture"] = r.architecture;
  o["explanation"] = r.explanation;
  return o;
}

// The width is capped because train keeps the activations in an array of kMaxHidden. The weight
// sizes are computed from hidden_, so the class must declare hidden_ before them.
feature_lab::Mlp::Mlp(std::size_t inputs, std::size_t hidden, std::uint64_t seed)
    : inputs_(inputs), hidden_(std::min(hidden, kMaxHidden)), w1_(hidden_ * inputs), b1_(hidden_, 0.0), w2_(hidden_) {
  // One stream fills the hidden weights first and the output weights second; changing that order
  // changes the result of every seed.
  ChaCha12Rng rng(seed);
  // The range shrinks with the width so that the summed input of a hidden unit keeps a similar
  // spread: about ±0.82 for 3 inputs and ±0.58 for 6.
  const double s = std::sqrt(2.0 / static_cast<double>(inputs));
  for (double& v : w1_) v = uniform_in(rng, -s, s);
  for (double& v : w2_) v = uniform_in(rng, -0.2, 0.2);
}

// Repeats the forward pass inside train, which also keeps the activations; a change to one must be
// made in the other.
double feature_lab::Mlp::forward(std::span<const double> x) const {
  double out = b2_;
  for (std::size_t j = 0; j < hidden_; ++j) {
    const double* w = &w1_[j * inputs_];
    double sum = 0.0;
    for (std::size_t i = 0; i < inputs_; ++i) sum += w[i] * x[i];
    out += w2_[j] * std::tanh(b1_[j] + sum);
  }
  return out;
}

// Stochastic gradient descent on the squared error, one sample at a time in the given order
// without shuffling, so equal inputs give equal weights. A cancel is seen between epochs and
// leaves the weights as they then stand.
void feature_lab::Mlp::train(std::span<const double> rows, std::span<const double> targets, std::uint64_t epochs,
                             double lr, const std::atomic<bool>* cancel) {
  const std::size_t n = std::min(rows.size() / std::max<std::size_t>(inputs_, 1), targets.size());
  std::array<double, kMaxHidden> act{};
  for (std::uint64_t e = 0; e < epochs; ++e) {
    if (cancel && cancel->load(std::memory_order_relaxed)) return;
    for (std::size_t s = 0; s < n; ++s) {
      const double* x = &rows[s * inputs_];
      double out = b2_;
      for (std::size_t j = 0; j < hidden_; ++j) {
        const double* w = &w1_[j * inputs_];
        double sum = 0.0;
        for (std::size_t i = 0; i < inputs_; ++i) sum += w[i] * x[i];
        act[j] = std::tanh(b1_[j] + sum);
        out += w2_[j] * act[j];
      }
      // Limits the pull of one sample: an error of 7 moves the weights as an error of 3 would. A
      // NaN passes through the clamp and spreads to the weights.
      const double err = std::clamp(out - targets[s], -3.0, 3.0);
      for (std::size_t j = 0; j < hidden_; ++j) {
        // The hidden layer's gradient needs the output weight that produced this prediction, so it
        // is saved before the next line overwrites it.
        const double wj = w2_[j];
        w2_[j] = wj - lr * (err * act[j] + kDecay * wj);
        // 1 - act² is the slope of tanh, so a saturated unit hardly learns: at an activation of
        // 0.99 the factor is about 0.02.
        const double d = err * wj * (1.0 - act[j] * act[j]);
        double* w = &w1_[j * inputs_];
        for (std::size_t i = 0; i < inputs_; ++i) w[i] -= lr * (d * x[i] + kDecay * w[i]);
        b1_[j] -= lr * d;
      }
      b2_ -= lr * err;
    }
  }
}

// Standardises each column with the mean and deviation of the training rows alone, and applies the
// same two numbers to the test rows, so the test span has no influence on the scaling. `width`
// must be from 1 to kChallengerWidth.
void normalize(std::span<const double> train, std::span<const double> test, std::size_t width,
               std::vector<double>& train_out, std::vector<double>& test_out) {
  const std::size_t n = train.size() / width, m = test.size() / width;
  std::array<double, kChallengerWidth> mean{}, dev{};
  for (std::size_t c = 0; c < width; ++c) {
    double sum = 0.0;
    for (std::size_t r = 0; r < n; ++r) sum += train[r * width + c];
    mean[c] = n ? sum / static_cast<double>(n) : 0.0;
    double var = 0.0;
    for (std::size_t r = 0; r < n; ++r) var += (train[r * width + c] - mean[c]) * (train[r * width + c] - mean[c]);
    // With the floor, a column constant in training scales to 0 there. Any visible departure in
    // the test rows then hits the clamp: mean 2 and test value 2.5 give 8.
    dev[c] = std::max(n ? std::sqrt(var / static_cast<double>(n)) : 0.0, 1e-9);
  }
  auto scale = [&](std::span<const double> in, std::size_t rows, std::vector<double>& out) {
    out.resize(rows * width);
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t c = 0; c < width; ++c)
        out[r * width + c] = std::clamp((in[r * width + c] - mean[c]) / dev[c], -8.0, 8.0);
  };
  scale(train, n, train_out);
  scale(test, m, test_out);
}

// Expanding windows: training always starts at sample 0 and covers at least the first half, and
// each fold tests the block right after it. For 500 samples and 4 folds the blocks hold 62
// samples: 250-312, 312-374, 374-436 and 436-498, the last 2 staying unused.
std::vector<NeuralFold> neural_fold_plan(std::size_t n, std::uint64_t folds) {
  std::vector<NeuralFold> plan;
  const std::size_t start = n / 2;
  const std::size_t size = std::max<std::size_t>((n - start) / std::max<std::uint64_t>(folds, 1), 20);
  for (std::uint64_t k = 0; k < folds; ++k) {
    const std::size_t train_end = start + k * size;
    const std::size_t test_end = std::min(n, train_end + size);
    // A test block needs more than 10 samples, so the plan can be shorter than requested. 100
    // samples and 4 folds give blocks of 20 from 50 and 70; the third would hold only 10 and ends
    // the plan.
    if (test_end <= train_end + 10) break;
    plan.push_back({train_end, test_end});
  }
  return plan;
}

// `sa` is the seed agreement, `mi` the mean error improvement and `pr` the share of folds that
// improved. The first matching tier wins, so the order matters: 0.7, 0.05 and 0.75 miss the first
// tier on agreement and land in the second. NaN fails every comparison and falls to the last line.
NeuralVerdict neural_verdict(double sa, double mi, double pr, bool some_fold_above_3pct) {
  if (sa >= 0.75 && mi >= 0.03 && pr >= 0.75)
    return {"nonlinear_incremental", "Candidate consistently improves the price-only neural baseline out of sample."};
  if (sa >= 0.6 && mi >= 0.01 && pr >= 0.6)
    return {"exploratory_incremental",
            "Exploratory only: this tier overlaps materially with pure-noise features and is not evidence by itself."};
  // Tested before the loss tier, so a feature with one strong fold is called regime specific even
  // when its mean improvement is below -0.02.
  if (pr < 0.5 && some_fold_above_3pct)
    return {"regime_specific", "Useful in some time folds but not stable enough for promotion."};
  if (mi < -0.02)
    return {"no_incremental_value_over_price_baseline",
            "No incremental value for this small returns+volatility MLP; this does not invalidate independent "
            "rule-based trading evidence."};
  return {"no_incremental_value", "No reliable incremental nonlinear value over the price-only baseline."};
}

// Out-of-range values are pulled to the nearest limit, so 0 folds become 2. Horizon, learning rate
// and cancel flag pass through unchanged; evaluate_neural_feature rejects an unusable horizon
// itself.
NeuralFeatureConfig effective_neural_config(NeuralFeatureConfig c) {
  c.folds = std::clamp<std::uint64_t>(c.folds, 2, 8);
  c.epochs = std::clamp<std::uint64_t>(c.epochs, 5, 200);
  c.seeds = std::clamp<std::uint64_t>(c.seeds, 1, 7);
  c.hidden = std::clamp<std::uint64_t>(c.hidden, 4, Mlp::kMaxHidden);
  return c;
}

namespace {

// Every sample needs this many earlier closes: the four-bar return and the four one-bar returns of the volatility.
constexpr std::size_t kLookback = 4;
// Standardised training targets are clipped so a few extreme returns cannot dominate the gradient steps.
constexpr double kTargetClamp = 5.0;
// Floors a deviation or error used as a divisor, so a constant span never divides by zero.
constexpr double kMinDeviation = 1e-9;
// A fold improving the error by more than this marks the feature as useful in some regime.
constexpr double kRegimeFoldImprovement = 0.03;
// The score: 55 % mean error improvement (full at 8 %), 25 % direction lift (full at 4 points), 20 % positive
// folds, all scaled by the seed agreement.
constexpr double kScoreImprovementWeight = 0.55;
constexpr double kFullScoreImprovement = 0.08;
constexpr double kScoreLiftWeight = 0.25;
constexpr double kFullScoreLift = 0.04;
constexpr double kScorePositiveFoldWeight = 0.2;

// Baseline rows (returns, volatility), challenger rows (the same, the feature, its lag, its square) and targets.
struct NeuralSamples {
  // Parallel arrays: sample i is base[3i..3i+2], chal[6i..6i+5] and y[i], so a sample must be
  // added to all three or to none.
  std::vector<double> base, chal, y;
};

// Builds samples in time order from closes `c` and feature `f`, with horizon `h` and `m` usable
// bars. Skipped bars leave no gap, so neighbouring samples need not be neighbouring bars. Needs h
// < m, or the unsigned reserve sizes wrap.
NeuralSamples collect_samples(std::span<const double> c, std::span<const double> f, std::size_t h, std::size_t m) {
  NeuralSamples s;
  s.base.reserve((m - h) * kBaseWidth);
  s.chal.reserve((m - h) * kChallengerWidth);
  s.y.reserve(m - h);
  // Runs from the first bar with enough history to the last with a close h bars ahead: 240 bars
  // and horizon 4 give t from 4 to 235, at most 232 samples.
  for (std::size_t t = kLookback; t + h < m; ++t) {
    // The negated comparison also rejects a NaN close, which `c[t] <= 0.0` would let through.
    if (!(c[t] > 0.0) || !std::isfinite(f[t]) || !std::isfinite(f[t - 1])) continue;
    const double r1 = c[t] / c[t - 1] - 1.0;
    const double r4 = c[t] / c[t - kLookback] - 1.0;
    double sq = 0.0;
    for (std::size_t k = 0; k < kLookback; ++k) {
      const double a = c[t - k] / c[t - k - 1] - 1.0;
      sq += a * a;
    }
    // Root mean square of the four one-bar returns, without subtracting their mean; the 0.25 is 1
    // / kLookback and must change with it.
    const double vol = std::sqrt(0.25 * sq);
    const double target = c[t + h] / c[t] - 1.0;
    // Catches the infinities and NaNs that a zero or missing earlier close produces, before
    // anything is appended.
    if (!std::isfinite(r1) || !std::isfinite(r4) || !std::isfinite(vol) || !std::isfinite(target)) continue;
    s.base.insert(s.base.end(), {r1, r4, vol});
    s.chal.insert(s.chal.end(), {r1, r4, vol, f[t], f[t - 1], f[t] * f[t]});
    s.y.push_back(target);
  }
  return s;
}

// The fold's inputs scaled by its training span, and its targets standardised by the training targets.
FoldData prepare_fold(const NeuralSamples& s, const NeuralFold& span) {
  const std::span<const double> bs(s.base), cs(s.chal), ys(s.y);
  FoldData d;
  d.span = span;
  const std::size_t tr = span.train_end, te = span.test_end - span.train_end;
  normalize(bs.subspan(0, tr * kBaseWidth), bs.subspan(tr * kBaseWidth, te * kBaseWidth), kBaseWidth, d.base_train,
            d.base_test);
  normalize(cs.subspan(0, tr * kChallengerWidth), cs.subspan(tr * kChallengerWidth, te * kChallengerWidth),
            kChallengerWidth, d.chal_train, d.chal_test);
  double mean = 0.0;
  for (std::size_t i = 0; i < tr; ++i) mean += ys[i];
  mean /= static_cast<double>(tr);
  double var = 0.0;
  for (std::size_t i = 0; i < tr; ++i) var += (ys[i] - mean) * (ys[i] - mean);
  const double dev = std::max(std::sqrt(var / static_cast<double>(tr)), kMinDeviation);
  d.y_train.resize(tr);
  for (std::size_t i = 0; i < tr; ++i) d.y_train[i] = std::clamp((ys[i] - mean) / dev, -kTargetClamp, kTargetClamp);
  d.y_test.resize(te);
  // Test targets are not clipped, so extreme moves count in full in the error. Their sign says
  // whether the return was above or below the training mean, not whether the price rose, and
  // direction accuracy is measured on that.
  for (std::size_t i = 0; i < te; ++i) d.y_test[i] = (ys[tr + i] - mean) / dev;
  return d;
}

// Fold k's record from its seeds' outcomes; counts the seeds whose challenger beat the baseline into `wins`.
NeuralFoldResult fold_result(std::size_t k, const NeuralFold& span, std::span<const SeedOutcome> seeds,
                             std::size_t& wins) {
  SeedOutcome mean;
  for (const SeedOutcome& o : seeds) {
    mean.base_mse += o.base_mse;
    mean.chal_mse += o.chal_mse;
    mean.base_acc += o.base_acc;
    mean.chal_acc += o.chal_acc;
    mean.corr += o.corr;
    // A tie or a NaN error is not a win. `wins` is never reset here, because the caller sums it
    // over all folds.
    if (o.chal_mse < o.base_mse) ++wins;
  }
  const double sd = static_cast<double>(seeds.size());
  NeuralFoldResult fr;
  fr.fold = k + 1;
  fr.train_samples = span.train_end;
  fr.test_samples = span.test_end - span.train_end;
  fr.baseline_mse = mean.base_mse / sd;
  fr.challenger_mse = mean.chal_mse / sd;
  fr.baseline_direction_accuracy = mean.base_acc / sd;
  fr.challenger_direction_accuracy = mean.chal_acc / sd;
  fr.challenger_prediction_correlation = mean.corr / sd;
  // Relative to the baseline's error: 1.00 falling to 0.95 gives 0.05, and a worse challenger
  // gives a negative value.
  fr.mse_improvement = (fr.baseline_mse - fr.challenger_mse) / std::max(fr.baseline_mse, kMinDeviation);
  fr.direction_lift = fr.challenger_direction_accuracy - fr.baseline_direction_accuracy;
  return fr;
}

// The fold means, ratios, score and verdict over every fold's seeds (`seeds` outcomes a fold, fold by fold).
NeuralFeatureResult aggregate(const std::vector<NeuralFold>& plan, std::span<const SeedOutcome> outcomes,
                              std::size_t seeds) {
  // Folds weigh equally in the means below, whatever their test size. The plan must not be empty,
  // since its size is a divisor.
  NeuralFeatureResult r;
  std::size_t wins = 0, positive = 0;
  bool some_fold_above = false;
  const std::size_t G = plan.size();
  for (std::size_t k = 0; k < G; ++k) {
    const NeuralFoldResult fr = fold_result(k, plan[k], outcomes.subspan(k * seeds, seeds), wins);
    r.mean_mse_improvement += fr.mse_improvement;
    r.mean_direction_lift += fr.direction_lift;
    r.mean_prediction_correlation += fr.challenger_prediction_correlation;
    if (fr.mse_improvement > 0.0) ++positive;
    if (fr.mse_improvement > kRegimeFoldImprovement) some_fold_above = true;
    r.folds.push_back(fr);
  }
  const double gd = static_cast<double>(G);
  r.mean_mse_improvement /= gd;
  r.mean_direction_lift /= gd;
  r.mean_prediction_correlation /= gd;
  r.positive_fold_ratio = static_cast<double>(positive) / gd;
  // Share of all trainings in which the challenger won: 9 wins over 4 folds of 3 seeds give 0.75.
  r.seed_agreement = static_cast<double>(wins) / (gd * static_cast<double>(seeds));
  // The clamps stop a negative mean from lowering the score below its other parts. Agreement 0.75,
  // improvement 0.04, lift 0.01 and positive ratio 0.75 give 0.75 * (0.275 + 0.0625 + 0.15), about
  // 0.366.
  r.score = r.seed_agreement *
            (kScoreImprovementWeight * std::clamp(r.mean_mse_improvement / kFullScoreImprovement, 0.0, 1.0) +
             kScoreLiftWeight * std::clamp(r.mean_direction_lift / kFullScoreLift, 0.0, 1.0) +
             kScorePositiveFoldWeight * r.positive_fold_ratio);
  const NeuralVerdict v =
      neural_verdict(r.seed_agreement, r.mean_mse_improvement, r.positive_fold_ratio, some_fold_above);
  r.verdict = v.verdict;
  r.explanation = v.explanation;
  r.architecture = kArchitecture;
  return r;
}

}  // namespace

// Collects samples, plans and prepares the folds, trains, then aggregates. Returns nothing when
// the bars, horizon, samples or folds do not suffice, which differs from a poor verdict.
std::optional<NeuralFeatureResult> evaluate_neural_feature(std::span<const double> c, std::span<const double> f,
                                                           const NeuralFeatureConfig& config) {
  const NeuralFeatureConfig cfg = effective_neural_config(config);
  const std::size_t m = std::min(c.size(), f.size());
  const std::uint64_t h = cfg.horizon;
  // h >= m is tested before the sum, because a huge unsigned horizon would wrap in h + kLookback
  // and look small.
  if (m < kMinBars || h == 0 || h >= m || h + kLookback >= m) return std::nullopt;

  const NeuralSamples samples = collect_samples(c, f, h, m);
  if (samples.y.size() < kMinNeuralSamples) return std::nullopt;
  const auto plan = neural_fold_plan(samples.y.size(), cfg.folds);
  if (plan.size() < 2) return std::nullopt;
  std::vector<FoldData> data;
  data.reserve(plan.size());
  for (const NeuralFold& span : plan) data.push_back(prepare_fold(samples, span));

  // The (fold, seed) trainings in parallel; each outcome lands in its own slot, so the combination below keeps
  // index order.
  const std::size_t S = cfg.seeds, G = plan.size();
  // Sized before the loop so that tasks write separate elements without a lock. Slot t is fold t /
  // S and seed t % S: with 3 seeds, slot 7 is fold index 2, seed index 1, the layout aggregate
  // slices by.
  std::vector<SeedOutcome> outcomes(G * S);
  tbb::parallel_for(std::size_t{0}, G * S,
                    [&](std::size_t t) { outcomes[t] = run_seed(data[t / S], t / S, t % S, cfg); });
  return aggregate(plan, outcomes, S);
}

std::vector<std::optional<NeuralFeatureResult>> evaluate_neural_features(
    std::span<const double> closes, const std::vector<std::vector<double>>& columns,
    const NeuralFeatureConfig& config) {
  // One slot per column, in column order; a column that cannot be evaluated leaves its own slot
  // empty and does not shift the others.
  std::vector<std::optional<NeuralFeatureResult>> out(columns.size());
  tbb::parallel_for(std::size_t{0}, columns.size(),
                    [&](std::size_t i) { out[i] = evaluate_neural_feature(closes, columns[i], config); });
  return out;
}

}  // namespace zeph
