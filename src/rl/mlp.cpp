// Network arithmetic in the one summation order that makes a seed reproduce a run bit for bit.
#include "rl/mlp.h"

#include <algorithm>
#include <cmath>

namespace zeph {
namespace {

// Runs and trains a two-layer network whose weights lie in flat row-major lists: a row of w1 feeds
// one hidden unit and a row of w2 feeds one output. A training step runs the forward pass into its
// scratch buffers, then corrects the row of the chosen action and the hidden units that were
// active. A stored model gets the same arithmetic through rl_q_values, so a change to one loop's
// order belongs in the other too. The greedy index and the softmax then turn the outputs into a
// choice and its probabilities.
double max_ignoring_nan(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a < b ? b : a;
}

}  // namespace

Mlp Mlp::create(std::size_t n_in, std::size_t n_h, std::size_t n_out, ChaCha12Rng& rng) {
  Mlp m;
  m.n_in = n_in;
  m.n_h = n_h;
  m.n_out = n_out;
  m.w1.resize(n_in * n_h);
  m.b1.assign(n_h, 0.0);
  m.w2.resize(n_h * n_out);
  m.b2.assign(n_out, 0.0);
  // Spreads the weights between -s1 and s1, narrower for wider inputs: a window of 30 bars has 153
  // inputs, so s1 is about 0.114. The draws for w1 must stay ahead of those for w2, or the same
  // seed gives another network.
  const double s1 = std::sqrt(2.0 / static_cast<double>(n_in));
  for (double& w : m.w1) w = (2.0 * rng.uniform53() - 1.0) * s1;
  const double s2 = std::sqrt(1.0 / static_cast<double>(n_h));
  for (double& w : m.w2) w = (2.0 * rng.uniform53() - 1.0) * s2;
  m.hidden_.resize(n_h);
  m.q_.resize(n_out);
  return m;
}

void Mlp::forward(std::span<const double> x, std::span<double> hidden, std::span<double> q) const {
  for (std::size_t j = 0; j < n_h; ++j) {
    const double* row = w1.data() + j * n_in;
    double s = b1[j];
    for (std::size_t i = 0; i < n_in; ++i) s += row[i] * x[i];
    // A NaN sum fails the comparison and becomes 0 here, just like a negative one.
    hidden[j] = s > 0.0 ? s : 0.0;
  }
  for (std::size_t k = 0; k < n_out; ++k) {
    const double* row = w2.data() + k * n_h;
    double s = b2[k];
    for (std::size_t j = 0; j < n_h; ++j) s += row[j] * hidden[j];
    q[k] = s;
  }
}

double Mlp::train_step(std::span<const double> x, std::size_t action, double target, double lr) {
  if (hidden_.size() != n_h || q_.size() != n_out) {  // a network assembled field by field
    hidden_.resize(n_h);
    q_.resize(n_out);
  }
  forward(x, hidden_, q_);
  // Clipping bounds the step: a value of 3.0 against a target of 0.5 is an error of 2.5, cut to 1,
  // so with lr = 0.01 the bias moves by 0.01 and the returned loss is 0.5.
  double err = q_[action] - target;
  if (err < -1.0) err = -1.0;
  if (err > 1.0) err = 1.0;
  const double g = lr * err;
  double* w2row = w2.data() + action * n_h;
  for (std::size_t j = 0; j < n_h; ++j) {
    // The hidden layer's gradient needs the output weight as it was in the forward pass, so it is
    // kept before being overwritten.
    const double old = w2row[j];
    w2row[j] = old - g * hidden_[j];
    // An inactive unit has a zero ReLU gradient, so its input weights and bias stay as they are.
    if (hidden_[j] > 0.0) {
      const double d = lr * (err * old);
      double* row = w1.data() + j * n_in;
      for (std::size_t i = 0; i < n_in; ++i) row[i] -= d * x[i];
      b1[j] -= d;
    }
  }
  b2[action] -= g;
  return err * (err * 0.5);
}

RlModel Mlp::to_model(std::size_t window_size, RewardType reward_type) const {
  RlModel m;
  m.n_in = n_in;
  m.n_h = n_h;
  m.n_out = n_out;
  m.w1 = w1;
  m.b1 = b1;
  m.w2 = w2;
  m.b2 = b2;
  m.window_size = window_size;
  m.reward_type = std::string(reward_type_name(reward_type));
  return m;
}

// std::copy checks no sizes, so lists shorter than the source's would be written past their end.
void Mlp::copy_weights_from(const Mlp& o) {
  std::copy(o.w1.begin(), o.w1.end(), w1.begin());
  std::copy(o.b1.begin(), o.b1.end(), b1.begin());
  std::copy(o.w2.begin(), o.w2.end(), w2.begin());
  std::copy(o.b2.begin(), o.b2.end(), b2.begin());
}

bool Mlp::all_finite() const {
  for (const auto* v : {&w1, &b1, &w2, &b2})
    for (double x : *v)
      if (!std::isfinite(x)) return false;
  return true;
}

void rl_q_values(const RlModel& m, std::span<const double> obs, std::span<double> hidden, std::span<double> q) {
  // Surplus observation values are ignored and absent ones act as zeros; the row stride remains
  // n_in either way.
  const std::size_t used = std::min<std::size_t>(obs.size(), m.n_in);
  for (std::size_t j = 0; j < m.n_h; ++j) {
    const double* row = m.w1.data() + j * m.n_in;
    double s = m.b1[j];
    for (std::size_t i = 0; i < used; ++i) s += row[i] * obs[i];
    hidden[j] = s > 0.0 ? s : 0.0;
  }
  for (std::size_t k = 0; k < m.n_out; ++k) {
    const double* row = m.w2.data() + k * m.n_h;
    double s = m.b2[k];
    for (std::size_t j = 0; j < m.n_h; ++j) s += row[j] * hidden[j];
    q[k] = s;
  }
}

std::vector<double> rl_q_values(const RlModel& m, std::span<const double> obs) {
  std::vector<double> hidden(m.n_h), q(m.n_out);
  rl_q_values(m, obs, hidden, q);
  return q;
}

std::string rl_model_problem(const RlModel& m) {
  // Comes first because rl_q_values indexes the lists by these sizes without any check of its own.
  if (!m.sizes_match()) return "its weight lists do not match n_in, n_h and n_out";
  if (m.window_size == 0) return "window_size is 0";
  // Every trained shape has n_in >= 5 x window_size; a larger window would size observations past the weights.
  if (m.window_size > m.n_in / 5) return "window_size does not fit n_in";
  for (const auto* v : {&m.w1, &m.b1, &m.w2, &m.b2})
    for (double x : *v)
      if (!std::isfinite(x)) return "it holds a non-finite weight";
  return {};
}

std::size_t rl_greedy_index(std::span<const double> q) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < q.size(); ++i)
    if (q[i] > q[best]) best = i;
  return best;
}

void rl_softmax(std::span<const double> q, std::span<double> p) {
  double m = -INFINITY;
  for (double v : q) m = max_ignoring_nan(m, v);
  double s = 0.0;
  for (std::size_t i = 0; i < q.size(); ++i) {
    // With the maximum subtracted the largest exponent is 0, so values like 1000 and 999 give 1
    // and 0.368 instead of overflowing, and end as about 0.73 and 0.27.
    p[i] = std::exp(q[i] - m);
    s += p[i];
  }
  const double denom = max_ignoring_nan(s, kRlEpsilon);
  for (double& v : p) v /= denom;
}

}  // namespace zeph
