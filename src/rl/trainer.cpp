// The training loop keeps every buffer it needs from the first step on: observations live once in a ring the
// replay buffer indexes by logical position, so a step costs no allocation and memory stays bounded.
#include "rl/trainer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/chacha.h"
#include "base/json_writer.h"
#include "engine/performance.h"

namespace zeph {
namespace {

struct Transition {
  std::uint64_t state_index = 0;
  std::uint64_t next_index = 0;
  double reward = 0.0;
  std::uint32_t action = 0;
  bool done = false;
};

// Observations by logical position (counted from the last emptying). With a bounded replay buffer only the
// positions its entries can still name are kept: C transitions span at most 2C + 1 observations plus the one being
// written, so a ring of 2C + 2 slots never overwrites a reachable one. An unbounded buffer (capacity 0) keeps all.
class ObservationStore {
 public:
  ObservationStore(std::size_t width, std::uint64_t replay_capacity, std::uint64_t expected_total)
      : width_(width), slots_(replay_capacity == 0 ? 0 : 2 * replay_capacity + 2) {
    const std::uint64_t keep = slots_ == 0 ? expected_total : std::min<std::uint64_t>(slots_, expected_total);
    data_.reserve(static_cast<std::size_t>(keep) * width_);
  }
  std::uint64_t count() const noexcept { return count_; }
  // The slot of the next logical position.
  std::span<double> append() {
    const std::size_t slot = static_cast<std::size_t>(slots_ == 0 ? count_ : count_ % slots_);
    if ((slot + 1) * width_ > data_.size()) data_.resize((slot + 1) * width_);
    ++count_;
    return {data_.data() + slot * width_, width_};
  }
  std::span<const double> at(std::uint64_t logical) const {
    const std::size_t slot = static_cast<std::size_t>(slots_ == 0 ? logical : logical % slots_);
    return {data_.data() + slot * width_, width_};
  }
  void clear() noexcept { count_ = 0; }

 private:
  std::size_t width_;
  std::uint64_t slots_;
  std::uint64_t count_ = 0;
  std::vector<double> data_;
};

// The replay buffer: a ring of `capacity` entries (unbounded for 0); entry i is the i-th oldest.
class ReplayBuffer {
 public:
  ReplayBuffer(std::uint64_t capacity, std::uint64_t expected) : cap_(capacity) {
    buf_.reserve(static_cast<std::size_t>(cap_ == 0 ? expected : std::min(cap_, expected)));
  }
  std::size_t size() const noexcept { return len_; }
  void push(const Transition& t) {
    if (cap_ == 0) {
      buf_.push_back(t);
      ++len_;
      return;
    }
    if (len_ == cap_) {
      head_ = (head_ + 1) % cap_;
      --len_;
    }
    const std::size_t slot = static_cast<std::size_t>((head_ + len_) % cap_);
    if (slot == buf_.size())
      buf_.push_back(t);
    else
      buf_[slot] = t;
    ++len_;
  }
  const Transition& at(std::size_t i) const {
    return cap_ == 0 ? buf_[i] : buf_[static_cast<std::size_t>((head_ + i) % cap_)];
  }
  void clear() noexcept {
    head_ = 0;
    len_ = 0;
    if (cap_ == 0) buf_.clear();
  }

 private:
  std::uint64_t cap_;
  std::vector<Transition> buf_;
  std::size_t head_ = 0;
  std::size_t len_ = 0;
};

std::string progress_event(std::uint64_t episode, double epsilon, double reward, std::uint64_t total) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.field("episode", episode);
  w.field("epsilon", epsilon);
  w.field("reward", reward);
  w.field("total", total);
  w.field("type", "RL_PROGRESS");
  w.end_object();
  return out;
}

bool is_set(const std::atomic<bool>* flag) { return flag && flag->load(std::memory_order_relaxed); }

// The backtest figures of a finished pass, read the same way for the trainer's and the stored model's replays.
template <class Out>
void fill_pass_figures(const RLEnvironment& env, Out& out) {
  const auto& bars = env.bars();
  const Bar& last = bars[std::min(bars.size() - 1, env.current_step())];
  BacktestResult r = env.engine().generate_backtest_result(PriceMark{last.timestamp, last.close});
  out.equity_curve = std::move(r.equity_curve);
  out.total_return = r.total_return;
  out.final_capital = r.final_capital;
  out.trades = r.total_trades;
  out.win_rate = r.total_trades > 0
                     ? static_cast<double>(r.winning_trades) / static_cast<double>(r.total_trades) * 100.0
                     : 0.0;
  auto it = r.metrics.find("sharpe_ratio");
  out.sharpe = it == r.metrics.end() ? 0.0 : it->second;
}

MultiAssetRLEnvironment basket_environment(RlBasket basket, const DqnConfig& cfg) {
  std::vector<std::string> names;
  names.reserve(basket.size());
  for (const auto& [name, bars] : basket) names.push_back(name);
  MultiAssetRLEnvironment env = MultiAssetRLEnvironment::new_for_engine(
      std::move(names), static_cast<std::size_t>(cfg.window_size), cfg.reward_type, cfg.initial_capital,
      cfg.commission, cfg.slippage, 1.0, 0.0);
  for (auto& [name, bars] : basket) env.set_bars(name, std::move(bars));
  return env;
}

// Why a basket cannot be trained on before anything is built, or empty.
std::string basket_problem(const RlBasket& basket) {
  if (basket.empty()) return "no symbols provided";
  if (basket.size() > kRlMaxBasket) return "multi-asset RL supports up to 4 symbols (joint action space)";
  for (std::size_t i = 0; i < basket.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (basket[i].first == basket[j].first)
        return fmt::format("duplicate symbol '{}': each symbol can appear only once in a basket", basket[i].first);
  return {};
}

std::uint64_t pow3(std::size_t n) {
  std::uint64_t v = 1;
  for (std::size_t i = 0; i < n; ++i) v *= 3;
  return v;
}

// Steps between looks at the cancel flag inside an episode: a look per step would cost more than the step.
constexpr std::uint64_t kCancelCheckSteps = 256;

// What both trainers carry from step to step: the random stream, the online network and its slower-moving target,
// the replay buffer and the networks' scratch.
struct DqnLearner {
  const DqnConfig& cfg;
  ChaCha12Rng rng;
  Mlp online;
  Mlp target;
  ReplayBuffer buffer;
  std::vector<double> hidden, q;
  std::uint64_t global_step = 0;

  DqnLearner(const DqnConfig& config, std::size_t width, std::uint64_t n_actions, std::uint64_t expected_transitions)
      : cfg(config),
        rng(config.seed),
        online(Mlp::create(width, static_cast<std::size_t>(config.hidden), static_cast<std::size_t>(n_actions), rng)),
        target(online),
        buffer(config.replay_capacity, expected_transitions),
        hidden(online.n_h),
        q(n_actions) {}

  bool cancelled_now(const std::atomic<bool>* cancel) const {
    return global_step % kCancelCheckSteps == 0 && is_set(cancel);
  }

  // Epsilon-greedy: a random action with probability epsilon, else the online network's best for `obs`.
  std::uint32_t choose(std::span<const double> obs, double epsilon, std::uint64_t n_actions) {
    if (rng.uniform53() < epsilon) return static_cast<std::uint32_t>(rng.index_below(n_actions));
    online.forward(obs, hidden, q);
    return static_cast<std::uint32_t>(rl_greedy_index(q));
  }

  // Once the buffer holds a batch, trains the online network on a batch drawn from it: each transition's value is
  // its reward plus the discounted best value the target network sees in its next state. `observe(i)` answers the
  // observation at logical position i.
  template <class Observe>
  void learn(Observe&& observe) {
    if (cfg.batch_size == 0 || buffer.size() < cfg.batch_size) return;
    for (std::uint64_t b = 0; b < cfg.batch_size; ++b) {
      const Transition& tr = buffer.at(static_cast<std::size_t>(rng.index_below(buffer.size())));
      double y = tr.reward;
      if (!tr.done) {
        target.forward(observe(tr.next_index), hidden, q);
        y = tr.reward + cfg.gamma * q[rl_greedy_index(q)];
      }
      online.train_step(observe(tr.state_index), tr.action, y, cfg.lr);
    }
  }

  // Counts the step; every `target_update` steps the target takes the online weights.
  void count_step() {
    ++global_step;
    if (cfg.target_update != 0 && global_step % cfg.target_update == 0) target.copy_weights_from(online);
  }
};

// The exploration rate, decayed linearly over the episodes, and the reward of each episode.
struct EpisodeLog {
  std::vector<double> reward_curve;
  double epsilon;
  double epsilon_end;
  double decay;
  double best = -std::numeric_limits<double>::infinity();

  explicit EpisodeLog(const DqnConfig& cfg)
      : epsilon(cfg.epsilon_start),
        epsilon_end(cfg.epsilon_end),
        decay(cfg.episodes >= 2 ? (cfg.epsilon_start - cfg.epsilon_end) / static_cast<double>(cfg.episodes) : 0.0) {
    reward_curve.reserve(static_cast<std::size_t>(cfg.episodes));
  }

  void finish(std::uint64_t episode, double reward, const RlEventSink& events, std::uint64_t total) {
    reward_curve.push_back(reward);
    if (reward > best) best = reward;
    epsilon = std::max(epsilon - decay, epsilon_end);
    if (events) events(progress_event(episode + 1, epsilon, reward, total));
  }
};

std::string cancelled_after(std::uint64_t episode, const DqnConfig& cfg) {
  return fmt::format("Training cancelled after {}/{} episodes", episode, cfg.episodes);
}
std::string cancelled_during(std::uint64_t episode, std::uint64_t step) {
  return fmt::format("Training cancelled during episode {} at step {}", episode + 1, step);
}

// Past this many buffers' worth of observations the store and the buffer are emptied at an episode's end: it bounds
// the training's memory, and learning resumes once a batch of new transitions exists.
constexpr std::uint64_t kStoreBoundInBuffers = 3;

bool time_to_empty(const DqnConfig& cfg, std::uint64_t stored) {
  return cfg.replay_capacity == 0 ? stored > 0 : stored > kStoreBoundInBuffers * cfg.replay_capacity;
}

// The basket trainer's per-step room; `sig` views the first n signals.
struct BasketScratch {
  std::vector<double> obs, sampled;
  std::array<std::int32_t, kRlMaxBasket> signals{};
  std::span<std::int32_t> sig;

  BasketScratch(std::size_t width, std::size_t n) : obs(width), sampled(width), sig(signals.data(), n) {}
  BasketScratch(const BasketScratch&) = delete;
  BasketScratch& operator=(const BasketScratch&) = delete;
};

// One episode on the basket; answers its reward. A transition names its observations by step (the next one is
// always the state's step + 1), and the batch rebuilds them from the environment's bars.
std::expected<double, std::string> basket_episode(MultiAssetRLEnvironment& env, DqnLearner& learner, BasketScratch& s,
                                                  std::uint64_t n_actions, double epsilon, std::uint64_t episode,
                                                  const std::atomic<bool>* cancel, std::uint64_t& stored) {
  if (auto ok = env.reset_rs(s.obs); !ok) return std::unexpected(ok.error());
  ++stored;
  const auto observe = [&](std::uint64_t step) {
    env.observation_at_step(static_cast<std::size_t>(step), s.sampled);
    return std::span<const double>(s.sampled);
  };
  double reward = 0.0;
  for (;;) {
    if (learner.cancelled_now(cancel)) return std::unexpected(cancelled_during(episode, learner.global_step));
    const std::uint32_t action = learner.choose(s.obs, epsilon, n_actions);
    decode_joint(action, s.sig);
    const std::uint64_t state = env.current_step();
    const MultiAssetRLEnvironment::Step step = env.step_signals(s.sig, s.obs);
    ++stored;
    learner.buffer.push(Transition{state, state + 1, step.reward, action, step.done});
    learner.learn(observe);
    learner.count_step();
    reward += step.reward;
    if (step.done) return reward;
  }
}

// The trained network's greedy passes over the training basket and the held-out one, and the model.
std::expected<MultiTrainOutcome, std::string> basket_outcome(const Mlp& online, EpisodeLog& log, RlBasket in_sample,
                                                             std::optional<RlBasket> test, const DqnConfig& cfg,
                                                             std::size_t n, std::uint64_t n_actions) {
  MultiTrainOutcome out;
  auto in = greedy_eval_multi(online, std::move(in_sample), cfg);
  if (!in) return std::unexpected(in.error());
  out.in_sample = std::move(*in);
  if (test && !test->empty()) {
    auto held = greedy_eval_multi(online, std::move(*test), cfg);
    if (!held) return std::unexpected(held.error());
    out.out_of_sample = std::move(*held);
  }
  out.model = online.to_model(static_cast<std::size_t>(cfg.window_size), cfg.reward_type);
  out.reward_curve = std::move(log.reward_curve);
  out.episodes = cfg.episodes;
  out.n_symbols = n;
  out.n_actions = n_actions;
  out.best_episode_reward = log.best;
  out.final_epsilon = log.epsilon;
  return out;
}

}  // namespace

std::expected<TrainOutcome, std::string> train_dqn(std::vector<Bar> train_bars, std::optional<std::vector<Bar>> test_bars,
                                                   const DqnConfig& cfg, const std::atomic<bool>* cancel,
                                                   const RlEventSink& events, std::uint64_t total) {
  const std::size_t w = static_cast<std::size_t>(cfg.window_size);
  const std::size_t n_train = train_bars.size();
  RLEnvironment env = RLEnvironment::new_for_engine(w, cfg.reward_type, cfg.initial_capital, cfg.commission,
                                                    cfg.slippage, 1.0, 0.0);
  env.set_recording(false);
  env.set_bars(std::move(train_bars));
  if (n_train <= w + 1) return std::unexpected("dataset too small for the chosen window_size");

  const std::size_t width = rl_observation_width(w);
  const std::uint64_t steps_per_episode = n_train - 1 - w;
  DqnLearner learner(cfg, width, 3, cfg.episodes * steps_per_episode);
  ObservationStore store(width, cfg.replay_capacity, cfg.episodes * (steps_per_episode + 1));
  EpisodeLog log(cfg);
  const auto observe = [&](std::uint64_t logical) { return store.at(logical); };

  for (std::uint64_t e = 0; e < cfg.episodes; ++e) {
    if (is_set(cancel)) return std::unexpected(cancelled_after(e, cfg));
    std::uint64_t state = store.count();
    if (auto ok = env.reset(store.append()); !ok) return std::unexpected(ok.error());
    double episode_reward = 0.0;
    for (;;) {
      if (learner.cancelled_now(cancel)) return std::unexpected(cancelled_during(e, learner.global_step));
      const std::uint32_t action = learner.choose(store.at(state), log.epsilon, 3);
      const std::uint64_t next = store.count();
      const RLEnvironment::Step step = env.step_discrete(action, store.append());
      learner.buffer.push(Transition{state, next, step.reward, action, step.done});
      learner.learn(observe);
      learner.count_step();
      episode_reward += step.reward;
      state = next;
      if (step.done) break;
    }
    log.finish(e, episode_reward, events, total);
    if (time_to_empty(cfg, store.count())) {
      store.clear();
      learner.buffer.clear();
    }
  }

  // A model with a NaN or infinite weight answers nothing useful and would not read back from the store.
  if (!learner.online.all_finite()) return std::unexpected(std::string(kRlDiverged));

  TrainOutcome out;
  out.train_bars = n_train;
  out.test_bars = test_bars ? test_bars->size() : 0;
  out.in_sample = greedy_eval(learner.online, env.take_bars(), cfg);
  if (test_bars && test_bars->size() > w + 1) {
    out.out_of_sample = greedy_eval(learner.online, std::move(*test_bars), cfg);
  }
  out.model = learner.online.to_model(w, cfg.reward_type);
  out.reward_curve = std::move(log.reward_curve);
  out.episodes = cfg.episodes;
  out.best_episode_reward = log.best;
  out.final_epsilon = log.epsilon;
  return out;
}

PolicyEval greedy_eval(const Mlp& network, std::vector<Bar> bars, const DqnConfig& cfg) {
  const std::size_t w = static_cast<std::size_t>(cfg.window_size);
  PolicyEval out;
  if (bars.size() <= w + 1) return out;
  RLEnvironment env = RLEnvironment::new_for_engine(w, cfg.reward_type, cfg.initial_capital, cfg.commission,
                                                    cfg.slippage, 1.0, 0.0);
  env.set_bars(std::move(bars));
  std::vector<double> obs(env.width()), hidden(network.n_h), q(network.n_out);
  if (!env.reset(obs)) return out;
  for (;;) {
    network.forward(obs, hidden, q);
    const std::size_t a = rl_greedy_index(q);
    ++out.actions[std::min<std::size_t>(a, 2)];
    if (env.step_discrete(static_cast<std::uint32_t>(a), obs).done) break;
  }
  fill_pass_figures(env, out);
  return out;
}

std::expected<SavedModelEval, std::string> evaluate_saved_model(const RlModel& model, std::vector<Bar> bars,
                                                                double initial_capital, double commission,
                                                                double slippage) {
  if (model.n_out != 3) return std::unexpected("single-asset evaluation requires a model with flat/long/short actions");
  const std::size_t w = static_cast<std::size_t>(model.window_size);
  RLEnvironment env = RLEnvironment::new_for_engine(w, reward_type_from_str(model.reward_type), initial_capital,
                                                    commission, slippage, 1.0, 0.0);
  const std::size_t n = bars.size();
  env.set_bars(std::move(bars));
  if (n <= w + 1) return std::unexpected(fmt::format("dataset too small for model window_size {}", model.window_size));
  std::vector<double> obs(env.width()), hidden(model.n_h), q(3), p(3);
  if (auto ok = env.reset(obs); !ok) return std::unexpected(ok.error());
  SavedModelEval out;
  out.min_confidence = 1.0;
  double sum = 0.0;
  for (;;) {
    rl_q_values(model, obs, hidden, q);
    const std::size_t a = rl_greedy_index(q);
    ++out.actions[a];
    rl_softmax(q, p);
    const double c = p[a];
    if (c < 0.4) ++out.low_confidence_steps;
    const bool done = env.step_discrete(static_cast<std::uint32_t>(a), obs).done;
    sum += c;
    if (!std::isnan(c) && c < out.min_confidence) out.min_confidence = c;
    ++out.steps;
    if (done) break;
  }
  fill_pass_figures(env, out);
  out.mean_confidence = out.steps > 0 ? sum / static_cast<double>(out.steps) : 0.0;
  if (out.steps == 0) out.min_confidence = 0.0;
  return out;
}

std::expected<MultiTrainOutcome, std::string> train_dqn_multi(RlBasket train, std::optional<RlBasket> test,
                                                              const DqnConfig& cfg, const std::atomic<bool>* cancel,
                                                              const RlEventSink& events, std::uint64_t total) {
  if (std::string why = basket_problem(train); !why.empty()) return std::unexpected(std::move(why));
  const std::size_t n = train.size();
  const std::uint64_t n_actions = pow3(n);
  const std::size_t w = static_cast<std::size_t>(cfg.window_size);
  RlBasket in_sample_copy = train;
  MultiAssetRLEnvironment env = basket_environment(std::move(train), cfg);
  env.set_recording(false);
  const std::size_t l = env.min_len();
  if (l <= w + 1) return std::unexpected(std::string(kRlBasketTooShort));

  const std::uint64_t steps_per_episode = l - 1 - w;
  DqnLearner learner(cfg, env.width(), n_actions, cfg.episodes * steps_per_episode);
  EpisodeLog log(cfg);
  BasketScratch scratch(env.width(), n);
  std::uint64_t stored = 0;  // observations the store would hold, for the same emptying rule as train_dqn
  for (std::uint64_t e = 0; e < cfg.episodes; ++e) {
    if (is_set(cancel)) return std::unexpected(cancelled_after(e, cfg));
    auto reward = basket_episode(env, learner, scratch, n_actions, log.epsilon, e, cancel, stored);
    if (!reward) return std::unexpected(reward.error());
    log.finish(e, *reward, events, total);
    if (time_to_empty(cfg, stored)) {
      stored = 0;
      learner.buffer.clear();
    }
  }

  if (!learner.online.all_finite()) return std::unexpected(std::string(kRlDiverged));
  return basket_outcome(learner.online, log, std::move(in_sample_copy), std::move(test), cfg, n, n_actions);
}

std::expected<PolicyEval, std::string> greedy_eval_multi(const Mlp& network, RlBasket basket, const DqnConfig& cfg) {
  const std::size_t w = static_cast<std::size_t>(cfg.window_size);
  const std::size_t n = basket.size();
  MultiAssetRLEnvironment env = basket_environment(std::move(basket), cfg);
  PolicyEval out;
  if (env.min_len() <= w + 1) return out;
  std::vector<double> obs(env.width()), hidden(network.n_h), q(network.n_out);
  if (auto ok = env.reset_rs(obs); !ok) return std::unexpected(ok.error());
  std::array<std::int32_t, kRlMaxBasket> signals{};
  const std::span<std::int32_t> sig(signals.data(), std::min(n, kRlMaxBasket));
  for (;;) {
    network.forward(obs, hidden, q);
    decode_joint(rl_greedy_index(q), sig);
    for (std::int32_t s : sig) ++out.actions[s == 1 ? 1 : s == -1 ? 2 : 0];
    if (env.step_signals(sig, obs).done) break;
  }
  env.close_open_positions();
  std::uint64_t winners = 0;
  double profit = 0.0;
  for (std::size_t i = 0; i < env.size(); ++i) {
    const BaseTradingEngine& e = env.engine(i);
    out.trades += e.trades.size();
    for (const TradeResult& t : e.trades)
      if (t.pnl > 0.0) ++winners;
    profit += e.current_equity - e.config.initial_capital;
  }
  out.total_return = profit / std::max(cfg.initial_capital * static_cast<double>(std::max<std::size_t>(n, 1)), kRlEpsilon);
  out.final_capital = cfg.initial_capital * (1.0 + out.total_return);
  out.win_rate = out.trades > 0 ? static_cast<double>(winners) / static_cast<double>(out.trades) * 100.0 : 0.0;
  return out;
}

double rl_max_drawdown(const std::vector<double>& curve) {
  // The first point is its own peak; the depth is given as a fall (at most 0), and no fall as +0.
  return 0.0 - PerformanceCalculator::calculate_max_drawdown(curve, -std::numeric_limits<double>::infinity());
}

}  // namespace zeph
