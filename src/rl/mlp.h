// The Q network: one ReLU hidden layer and a linear output per action, in plain float64 loops whose sums run in
// index order (the order fixes the bits of every result), plus what evaluation needs of a stored model.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "base/chacha.h"
#include "reports/rl_model.h"
#include "rl/environment.h"

namespace zeph {

class Mlp {
 public:
  // Weights drawn from `rng` (w1 row by row, then w2), biases zero.
  static Mlp create(std::size_t n_in, std::size_t n_h, std::size_t n_out, ChaCha12Rng& rng);

  // Q values of `x` (at least n_in values) into `q` (n_out values); the hidden layer goes to `hidden` (n_h).
  void forward(std::span<const double> x, std::span<double> hidden, std::span<double> q) const;
  // One clipped-error gradient step towards `target` for output `action`; returns the half squared clipped error.
  double train_step(std::span<const double> x, std::size_t action, double target, double lr);

  RlModel to_model(std::size_t window_size, RewardType reward_type) const;
  // Copies the weights of `other` (same sizes) without allocating.
  void copy_weights_from(const Mlp& other);
  bool all_finite() const;

  std::size_t n_in = 0, n_h = 0, n_out = 0;
  std::vector<double> w1, b1, w2, b2;

 private:
  std::vector<double> hidden_, q_;  // scratch of train_step
};

// Q values of a stored model; the hidden sums read the first min(obs.size(), n_in) inputs. `hidden` holds n_h
// values and `q` n_out. The model must be well-formed (rl_model_problem).
void rl_q_values(const RlModel& m, std::span<const double> obs, std::span<double> hidden, std::span<double> q);
std::vector<double> rl_q_values(const RlModel& m, std::span<const double> obs);

// Why a stored model cannot be evaluated (lists that disagree with the sizes, a zero window, a non-finite
// weight), or empty when it can.
std::string rl_model_problem(const RlModel& m);

// The first strictly greatest value's index (0 for fewer than two values; a NaN never wins).
std::size_t rl_greedy_index(std::span<const double> q);
// Softmax of `q` with its NaN-ignoring maximum subtracted, into `p`.
void rl_softmax(std::span<const double> q, std::span<double> p);

}  // namespace zeph
