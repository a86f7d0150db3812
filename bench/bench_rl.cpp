// Speed of the learning loops beside the simplest loops doing the same arithmetic: environment steps over 1 M bars
// with random actions against a bare loop of the same marks, fills and observation values; DQN training at
// 103 x 64 x 3 with batches of 32 against a flat-array loop of the same forward passes and gradient steps.
// Baskets: four symbols' environment steps against a bare loop of the same four marks and the observation; one
// training run of the widest basket network (4,002 x 512 x 81) against a flat-array loop of the same arithmetic,
// with seconds per 10^10 multiply-adds (what the training work cap is set from) and the process's peak memory.
// Each reports speed_ratio (steps/s of the real loop / steps/s of the bare one).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <vector>

#include "base/chacha.h"
#include "rl/basket_environment.h"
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

// The basket step without the engines: per symbol mark, flip at the close, mark the next bar; the basket value
// before and after; then the observation of every symbol's window and the two constants.
double bare_basket_episode(const std::array<std::vector<Bar>, 4>& bars, const std::array<std::vector<double>, 4>& lv,
                           const std::vector<std::uint8_t>& joint, std::size_t w, std::vector<double>& obs) {
  const double init = 100000.0;
  std::array<double, 4> realized{}, entry{}, qty{};
  std::array<int, 4> dir{};
  auto equity = [&](std::size_t s, double p) {
    return init + realized[s] +
           (dir[s] == 1 ? (p - entry[s]) * qty[s] : dir[s] == -1 ? (entry[s] - p) * qty[s] : 0.0);
  };
  double sum = 0;
  const std::size_t n = bars[0].size();
  for (std::size_t t = w, k = 0; t + 1 < n; ++t, ++k) {
    double v0 = init, v1 = init;
    std::uint32_t a = joint[k];
    for (std::size_t s = 0; s < 4; ++s) {
      const double c = bars[s][t].close;
      v0 += equity(s, c) - init;
      const std::uint32_t d = a % 3;
      a /= 3;
      const int want = d == 1 ? 1 : d == 2 ? -1 : 0;
      if (want != dir[s]) {
        if (dir[s] != 0) realized[s] += dir[s] == 1 ? (c - entry[s]) * qty[s] : (entry[s] - c) * qty[s];
        dir[s] = 0;
        if (want != 0) {
          entry[s] = c;
          qty[s] = (init + realized[s]) / c;
          dir[s] = want;
        }
      }
    }
    for (std::size_t s = 0; s < 4; ++s) v1 += equity(s, bars[s][t + 1].close) - init;
    sum += 100.0 * (v1 - v0) / v0;
    std::size_t j = 0;
    for (std::size_t s = 0; s < 4; ++s) {
      const double ref = bars[s][t].close;
      for (std::size_t i = t + 1 - w; i <= t; ++i) {
        const Bar& b = bars[s][i];
        obs[j++] = b.open / ref - 1.0;
        obs[j++] = b.high / ref - 1.0;
        obs[j++] = b.low / ref - 1.0;
        obs[j++] = b.close / ref - 1.0;
        obs[j++] = lv[s][i];
      }
    }
    obs[j++] = 1.0;
    obs[j] = 0.0;
  }
  return sum;
}

std::array<std::vector<Bar>, 4> basket_bars(std::size_t n) {
  std::array<std::vector<Bar>, 4> out;
  const std::vector<Bar> base = bars_of(n + 3 * 997);
  for (std::size_t s = 0; s < 4; ++s) out[s].assign(base.begin() + s * 997, base.begin() + s * 997 + n);
  return out;
}

void BM_BasketEnvironmentSteps(benchmark::State& state) {
  constexpr std::size_t kBars = 250'000, kWindow = 20;
  const auto bars = basket_bars(kBars);
  ChaCha12Rng rng(5);
  std::vector<std::uint8_t> joint(kBars);
  for (auto& a : joint) a = static_cast<std::uint8_t>(rng.index_below(81));
  auto env = MultiAssetRLEnvironment::new_for_engine({"A", "B", "C", "D"}, kWindow, RewardType::PortfolioReturn,
                                                     100000, 0, 0);
  env.set_recording(false);
  std::array<std::vector<double>, 4> lv;
  for (std::size_t s = 0; s < 4; ++s) {
    env.set_bars(std::string(1, static_cast<char>('A' + s)), bars[s]);
    lv[s].resize(kBars);
    for (std::size_t i = 0; i < kBars; ++i) lv[s][i] = std::log(bars[s][i].volume + 1.0);
  }
  std::vector<double> obs(env.width()), bare_obs(env.width());
  double env_s = 0, bare_s = 0;
  std::size_t steps = 0;
  bool env_first = true;
  for (auto _ : state) {
    auto run_env = [&] {
      const auto t0 = Clock::now();
      (void)env.reset_rs(obs);
      std::array<std::int32_t, 4> sig{};
      double sum = 0;
      for (std::size_t k = 0;; ++k) {
        decode_joint(joint[k], sig);
        const auto s = env.step_signals(sig, obs);
        sum += s.reward;
        if (s.done) break;
      }
      benchmark::DoNotOptimize(sum);
      env_s += seconds_since(t0);
    };
    auto run_bare = [&] {
      const auto t0 = Clock::now();
      benchmark::DoNotOptimize(bare_basket_episode(bars, lv, joint, kWindow, bare_obs));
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
BENCHMARK(BM_BasketEnvironmentSteps)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// The widest network's learning on flat arrays, sizes at run time: per step `batch` target passes, online passes
// and gradient steps over stored observations.
void bare_wide_learning(std::size_t steps, std::size_t batch, std::size_t ni, std::size_t nh, std::size_t no,
                        Mlp& net, const Mlp& target, const std::vector<double>& xs, std::size_t rows,
                        ChaCha12Rng& rng) {
  std::vector<double> h(nh), q(no);
  auto fwd = [&](const double* x, const Mlp& m) {
    for (std::size_t j = 0; j < nh; ++j) {
      double s = m.b1[j];
      const double* row = m.w1.data() + j * ni;
      for (std::size_t i = 0; i < ni; ++i) s += row[i] * x[i];
      h[j] = s > 0 ? s : 0;
    }
    for (std::size_t k = 0; k < no; ++k) {
      double s = m.b2[k];
      const double* row = m.w2.data() + k * nh;
      for (std::size_t j = 0; j < nh; ++j) s += row[j] * h[j];
      q[k] = s;
    }
  };
  for (std::size_t s = 0; s < steps; ++s)
    for (std::size_t b = 0; b < batch; ++b) {
      const std::size_t r = static_cast<std::size_t>(rng.index_below(rows - 1));
      const double* x = xs.data() + r * ni;
      fwd(x + ni, target);
      const double y = 0.1 + 0.99 * *std::max_element(q.begin(), q.end());
      fwd(x, net);
      const std::size_t a = r % no;
      const double err = std::clamp(q[a] - y, -1.0, 1.0);
      const double g = 0.001 * err;
      for (std::size_t j = 0; j < nh; ++j) {
        const double old = net.w2[a * nh + j];
        net.w2[a * nh + j] = old - g * h[j];
        if (h[j] > 0) {
          const double d = 0.001 * (err * old);
          double* row = net.w1.data() + j * ni;
          for (std::size_t i = 0; i < ni; ++i) row[i] -= d * x[i];
          net.b1[j] -= d;
        }
      }
      net.b2[a] -= g;
    }
}

void BM_BasketTrainWidest(benchmark::State& state) {
  constexpr std::size_t kWindow = 200, kSteps = 64, kBars = kWindow + 1 + kSteps, kHidden = 512, kOut = 81;
  const auto bars = basket_bars(kBars);
  DqnConfig cfg;
  cfg.episodes = 1;
  cfg.window_size = kWindow;
  cfg.hidden = kHidden;
  cfg.epsilon_start = 0.0;
  cfg.epsilon_end = 0.0;
  RlBasket basket;
  for (std::size_t s = 0; s < 4; ++s) basket.emplace_back(std::string(1, static_cast<char>('A' + s)), bars[s]);
  const std::size_t ni = rl_basket_width(4, kWindow);
  const std::size_t learning_steps = kSteps - (cfg.batch_size - 1);
  // The bare loop's inputs: the same observations, stored flat.
  auto env = MultiAssetRLEnvironment::new_for_engine({"A", "B", "C", "D"}, kWindow, RewardType::PortfolioReturn,
                                                     100000, 0, 0);
  for (std::size_t s = 0; s < 4; ++s) env.set_bars(basket[s].first, bars[s]);
  std::vector<double> xs(ni * (kSteps + 1));
  for (std::size_t k = 0; k <= kSteps; ++k) env.observation_at_step(kWindow + k, {xs.data() + k * ni, ni});
  double train_s = 0, bare_s = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto out = train_dqn_multi(basket, std::nullopt, cfg, nullptr, {}, 1);
    train_s += seconds_since(t0);
    benchmark::DoNotOptimize(out);
    // The in-sample greedy pass is timed apart and removed: the bare loop has none.
    ChaCha12Rng other(1);
    const Mlp probe = Mlp::create(ni, kHidden, kOut, other);
    t0 = Clock::now();
    benchmark::DoNotOptimize(greedy_eval_multi(probe, basket, cfg));
    train_s -= seconds_since(t0);

    ChaCha12Rng rng(42);
    Mlp net = Mlp::create(ni, kHidden, kOut, rng);
    const Mlp target = net;
    t0 = Clock::now();
    bare_wide_learning(learning_steps, cfg.batch_size, ni, kHidden, kOut, net, target, xs, kSteps + 1, rng);
    bare_s += seconds_since(t0);
    benchmark::DoNotOptimize(net.w1.data());
  }
  const double n = static_cast<double>(kSteps * state.iterations());
  // Multiply-adds of the learning steps: per sample one target pass, one online pass and a backward pass of
  // about one more.
  const double per_pass = static_cast<double>(ni * kHidden + kHidden * kOut);
  const double madds = static_cast<double>(learning_steps * state.iterations()) * cfg.batch_size * 3.0 * per_pass;
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["train_steps_per_s"] = n / train_s;
  state.counters["bare_steps_per_s"] = n / bare_s;
  state.counters["speed_ratio"] = bare_s / train_s;
  state.counters["train_s_per_1e10_madds"] = train_s / madds * 1e10;
  state.counters["peak_rss_mb"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_BasketTrainWidest)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
