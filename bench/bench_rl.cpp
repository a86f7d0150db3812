// Speed of the learning loops beside the simplest loops doing the same arithmetic: environment steps over 1 M bars
// with random actions against a bare loop of the same marks, fills and observation values; DQN training at
// 103 x 64 x 3 with batches of 32 against a flat-array loop of the same forward passes and gradient steps.
// Each reports speed_ratio (steps/s of the real loop / steps/s of the bare one).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "base/chacha.h"
#include "rl/environment.h"
#include "rl/trainer.h"
#include "support/synthetic.h"
#include "support/timing.h"

using zeph::bench::seconds_since;

namespace {
using namespace zeph;
using Clock = std::chrono::steady_clock;

std::vector<Bar> bars_of(std::size_t n) {
  std::vector<Bar> out;
  out.reserve(n);
  for (const auto& b : bench::make_bars(n)) out.push_back({b.timestamp, b.open, b.high, b.low, b.close, b.volume});
  return out;
}

// The environment's step without the engine: mark, flip the position at the close, mark the next bar, write the
// observation (volume logarithms taken once per bar, as the environment does).
double bare_episode(const std::vector<Bar>& bars, const std::vector<double>& log_volume,
                    const std::vector<std::uint8_t>& actions, std::size_t w, std::vector<double>& obs) {
  const double init = 100000.0;
  double realized = 0, entry = 0, qty = 0, sum = 0;
  int dir = 0;
  auto equity = [&](double p) {
    return init + realized + (dir == 1 ? (p - entry) * qty : dir == -1 ? (entry - p) * qty : 0.0);
  };
  for (std::size_t t = w, k = 0; t + 1 < bars.size(); ++t, ++k) {
    const double c = bars[t].close;
    const double e0 = equity(c);
    const int want = actions[k] == 1 ? 1 : actions[k] == 2 ? -1 : 0;
    if (want != dir) {
      if (dir != 0) realized += dir == 1 ? (c - entry) * qty : (entry - c) * qty;
      dir = 0;
      if (want != 0) {
        entry = c;
        qty = (init + realized) / c;
        dir = want;
      }
    }
    const double e1 = equity(bars[t + 1].close);
    sum += 100.0 * (e1 - e0) / e0;
    const double ref = bars[t].close;
    std::size_t j = 0;
    for (std::size_t i = t + 1 - w; i <= t; ++i) {
      const Bar& b = bars[i];
      obs[j++] = b.open / ref - 1.0;
      obs[j++] = b.high / ref - 1.0;
      obs[j++] = b.low / ref - 1.0;
      obs[j++] = b.close / ref - 1.0;
      obs[j++] = log_volume[i];
    }
    obs[j++] = e1 / init;
    obs[j++] = ref * qty / e1 * dir;
    obs[j] = dir != 0 ? 1.0 : 0.0;
  }
  return sum;
}

void BM_EnvironmentSteps(benchmark::State& state) {
  constexpr std::size_t kBars = 1'000'000, kWindow = 20;
  const std::vector<Bar> bars = bars_of(kBars);
  ChaCha12Rng rng(5);
  std::vector<std::uint8_t> actions(kBars);
  for (auto& a : actions) a = static_cast<std::uint8_t>(rng.index_below(3));
  // The training environment, as the trainer runs it: no trade list or equity curve kept.
  RLEnvironment env = RLEnvironment::new_for_engine(kWindow, RewardType::PortfolioReturn, 100000, 0, 0);
  env.set_recording(false);
  env.set_bars(bars);
  std::vector<double> log_volume(kBars);
  for (std::size_t i = 0; i < kBars; ++i) log_volume[i] = std::log(bars[i].volume + 1.0);
  std::vector<double> obs(env.width()), bare_obs(env.width());
  double env_s = 0, bare_s = 0;
  std::size_t steps = 0;
  bool env_first = true;
  for (auto _ : state) {
    auto run_env = [&] {
      const auto t0 = Clock::now();
      (void)env.reset(obs);
      double sum = 0;
      for (std::size_t k = 0;; ++k) {
        const auto s = env.step_discrete(actions[k], obs);
        sum += s.reward;
        if (s.done) break;
      }
      benchmark::DoNotOptimize(sum);
      env_s += seconds_since(t0);
    };
    auto run_bare = [&] {
      const auto t0 = Clock::now();
      benchmark::DoNotOptimize(bare_episode(bars, log_volume, actions, kWindow, bare_obs));
      bare_s += seconds_since(t0);
    };
    if (env_first) {
      run_env();
      run_bare();
    } else {
      run_bare();
      run_env();
    }
    env_first = !env_first;
    steps += kBars - 1 - kWindow;
  }
  state.counters["env_steps_per_s"] = static_cast<double>(steps) / env_s;
  state.counters["bare_steps_per_s"] = static_cast<double>(steps) / bare_s;
  state.counters["speed_ratio"] = bare_s / env_s;
}
BENCHMARK(BM_EnvironmentSteps)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

// The learning arithmetic on flat arrays: per step, `batch` target forward passes and gradient steps.
void bare_learning(std::size_t steps, std::size_t batch, std::vector<double>& w1, std::vector<double>& b1,
                   std::vector<double>& w2, std::vector<double>& b2, const std::vector<double>& tw1,
                   const std::vector<double>& tb1, const std::vector<double>& tw2, const std::vector<double>& tb2,
                   const std::vector<double>& xs, std::size_t rows, ChaCha12Rng& rng) {
  constexpr std::size_t ni = 103, nh = 64, no = 3;
  double h[nh], q[no];
  auto fwd = [&](const double* x, const double* W1, const double* B1, const double* W2, const double* B2) {
    for (std::size_t j = 0; j < nh; ++j) {
      double s = B1[j];
      for (std::size_t i = 0; i < ni; ++i) s += W1[j * ni + i] * x[i];
      h[j] = s > 0 ? s : 0;
    }
    for (std::size_t k = 0; k < no; ++k) {
      double s = B2[k];
      for (std::size_t j = 0; j < nh; ++j) s += W2[k * nh + j] * h[j];
      q[k] = s;
    }
  };
  for (std::size_t s = 0; s < steps; ++s)
    for (std::size_t b = 0; b < batch; ++b) {
      const std::size_t r = static_cast<std::size_t>(rng.index_below(rows - 1));
      const double* x = xs.data() + r * ni;
      fwd(x + ni, tw1.data(), tb1.data(), tw2.data(), tb2.data());
      const double y = 0.1 + 0.99 * std::max({q[0], q[1], q[2]});
      fwd(x, w1.data(), b1.data(), w2.data(), b2.data());
      const std::size_t a = r % 3;
      double err = std::clamp(q[a] - y, -1.0, 1.0);
      const double g = 0.001 * err;
      for (std::size_t j = 0; j < nh; ++j) {
        const double old = w2[a * nh + j];
        w2[a * nh + j] = old - g * h[j];
        if (h[j] > 0) {
          const double d = 0.001 * (err * old);
          for (std::size_t i = 0; i < ni; ++i) w1[j * ni + i] -= d * x[i];
          b1[j] -= d;
        }
      }
      b2[a] -= g;
    }
}

void BM_TrainSteps(benchmark::State& state) {
  constexpr std::size_t kBars = 3000, kWindow = 20;
  const std::vector<Bar> bars = bars_of(kBars);
  DqnConfig cfg;
  cfg.episodes = 1;
  cfg.window_size = kWindow;
  cfg.epsilon_start = 0.0;
  cfg.epsilon_end = 0.0;
  const std::size_t steps = kBars - 1 - kWindow;
  const std::size_t learning_steps = steps - (cfg.batch_size - 1);
  // The bare loop's inputs: observations of the same bars, so the hidden units are active alike.
  RLEnvironment env = RLEnvironment::new_for_engine(kWindow, RewardType::PortfolioReturn, 100000, 0, 0);
  env.set_bars(bars);
  std::vector<double> xs(rl_observation_width(kWindow) * (steps + 1));
  (void)env.reset({xs.data(), rl_observation_width(kWindow)});
  for (std::size_t k = 1; k <= steps; ++k)
    env.step_discrete(static_cast<std::uint32_t>(k % 3), {xs.data() + k * rl_observation_width(kWindow), 103});
  double train_s = 0, bare_s = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto out = train_dqn(bars, std::nullopt, cfg, nullptr, {}, 1);
    train_s += seconds_since(t0);
    benchmark::DoNotOptimize(out);
    // Greedy in-sample pass of the trainer: timed apart and removed, the bare loop has none.
    ChaCha12Rng other(1);
    const Mlp probe = Mlp::create(103, 64, 3, other);
    t0 = Clock::now();
    benchmark::DoNotOptimize(greedy_eval(probe, bars, cfg));
    train_s -= seconds_since(t0);

    ChaCha12Rng rng(42);
    Mlp net = Mlp::create(103, 64, 3, rng);
    Mlp target = net;
    t0 = Clock::now();
    bare_learning(learning_steps, cfg.batch_size, net.w1, net.b1, net.w2, net.b2, target.w1, target.b1, target.w2,
                  target.b2, xs, steps + 1, rng);
    bare_s += seconds_since(t0);
    benchmark::DoNotOptimize(net.w1.data());
  }
  const double n = static_cast<double>(steps * state.iterations());
  state.counters["train_steps_per_s"] = n / train_s;
  state.counters["bare_steps_per_s"] = n / bare_s;
  state.counters["speed_ratio"] = bare_s / train_s;
}
BENCHMARK(BM_TrainSteps)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
