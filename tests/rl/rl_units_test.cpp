// The learning pieces on their own: network arithmetic against independent goldens, the environment's steps and
// rewards, the trainer's determinism and bounded memory, and the live action mapping.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/chacha.h"
#include "rl/environment.h"
#include "rl/evaluation.h"
#include "rl/mlp.h"
#include "rl/routes.h"
#include "rl/rl_signal.h"
#include "rl/training_runs.h"
#include "rl/trainer.h"

namespace zeph {
namespace {

using nlohmann::json;

// Checks the learning code by exact comparison with hand-worked or replayed results. `ramp`
// supplies the price bars: with the default step its closes rise from bar to bar (100.5, 100.75,
// 101.75, 103.5, ...), so a long gains and a short loses, and the sign of a reward or open profit
// is known beforehand. The tests climb from network arithmetic through environment steps to whole
// training runs, where `small_config` sets the sizes, and end with saved-model evaluation and
// signal mapping. Most sizes follow from the observation layout: five values per window bar, then
// equity ratio, open profit and a position value, so window 3 gives 18 inputs.
std::vector<Bar> ramp(std::size_t n, double start = 100.0, double step = 1.0) {
  std::vector<Bar> bars;
  for (std::size_t i = 0; i < n; ++i) {
    const double c = start + step * static_cast<double>(i) + (i % 3 == 0 ? 0.5 : -0.25);
    bars.push_back(Bar{static_cast<std::int64_t>(1000 + i), c - 0.2, c + 1.0, c - 1.0, c, 10.0 + static_cast<double>(i)});
  }
  return bars;
}

TEST(RlNetwork, InitialisationMatchesIndependentGoldens) {
  ChaCha12Rng rng(42);
  const Mlp m = Mlp::create(103, 64, 3, rng);
  EXPECT_EQ(m.w1[0], 0.0074013694505111775);
  EXPECT_EQ(m.w2[0], -0.049336044991697775);
  // The draw count is 103 * 64 + 64 * 3, one per weight; biases take none. A changed count would
  // shift every later draw from the same generator and so change seeded training runs.
  EXPECT_EQ(rng.next_u64(), 0x3eaa83a104f7e484ULL);  // exactly 6784 draws consumed
  const double s1 = std::sqrt(2.0 / 103.0);
  for (double w : m.w1) EXPECT_TRUE(w >= -s1 && w < s1);
  for (double b : m.b1) EXPECT_EQ(b, 0.0);

  // With zero input and zero biases nothing reaches the outputs, whatever the random weights are.
  std::vector<double> zero(103, 0.0), hidden(64), q(3);
  m.forward(zero, hidden, q);
  for (double v : q) EXPECT_EQ(v, 0.0);
}

TEST(RlNetwork, GradientStepClipsErrorAndSkipsDeadUnits) {
  // Two hidden units: unit 0 live (pre-activation 1), unit 1 dead (-1).
  auto make = [] {
    Mlp m;
    m.n_in = 2, m.n_h = 2, m.n_out = 2;
    // Weights are stored row by row, one row per receiving unit: hidden unit 0 reads {1, 0} and
    // unit 1 reads {-1, 0}. In `w2`, action 1 owns {2, 3}, at indexes 2 and 3.
    m.w1 = {1.0, 0.0, -1.0, 0.0};
    m.b1 = {0.0, 0.0};
    m.w2 = {0.5, 0.25, 2.0, 3.0};
    m.b2 = {0.0, 0.0};
    return m;
  };
  const std::vector<double> x = {1.0, 2.0};
  Mlp a = make(), b = make();
  // q[1] = 2.0; raw error 5 and 1 move the weights alike and both return 0.5.
  EXPECT_EQ(a.train_step(x, 1, -3.0, 0.1), 0.5);
  EXPECT_EQ(b.train_step(x, 1, 1.0, 0.1), 0.5);
  EXPECT_EQ(a.w1, b.w1);
  EXPECT_EQ(a.w2, b.w2);
  EXPECT_EQ(a.w2[2], 2.0 - 0.1 * 1.0);
  // The factor 2.0 is the output weight before this step's update. Propagating the error through
  // the already updated `w2[2]` of 1.9 would give a different result.
  EXPECT_EQ(a.w1[0], 1.0 - 0.1 * 2.0 * 1.0);
  EXPECT_EQ(a.w1[1], 0.0 - 0.1 * 2.0 * 2.0);
  EXPECT_EQ(a.w2[3], 3.0);                          // dead unit: no movement
  EXPECT_EQ(a.w1[2], -1.0);
  EXPECT_EQ(a.b1[1], 0.0);
  EXPECT_EQ(a.w2[0], 0.5);                          // the other action's row is untouched
  Mlp c = make();
  // An error inside the clip range is used as it is: 2 - 1.75 = 0.25, and 0.25 * 0.25 / 2 =
  // 0.03125.
  EXPECT_EQ(c.train_step(x, 1, 1.75, 0.1), 0.03125);
}

TEST(RlNetwork, StoredModelQValuesChecksAndChoices) {
  RlModel m;
  m.n_in = 8, m.n_h = 1, m.n_out = 3, m.window_size = 1, m.reward_type = "PortfolioReturn";
  m.w1 = {1.0, 1.0, 0, 0, 0, 0, 0, 0};
  m.b1 = {-0.5};
  m.w2 = {1.0, 2.0, 3.0};
  m.b2 = {0.0, 0.1, 0.2};
  EXPECT_EQ(rl_model_problem(m), "");
  // An observation shorter than `n_in` is accepted. The hidden unit gets 1 + 1 - 0.5 = 1.5, the 99
  // meets a zero weight, and the outputs are 1.5 * 1, 1.5 * 2 + 0.1 and 1.5 * 3 + 0.2.
  EXPECT_EQ(rl_q_values(m, std::vector<double>{1.0, 1.0, 99.0}), (std::vector<double>{1.5, 3.1, 4.7}));
  // With no input the hidden sum is -0.5, which the activation cuts to 0, so just the output
  // biases remain.
  EXPECT_EQ(rl_q_values(m, std::vector<double>{}), (std::vector<double>{0.0, 0.1, 0.2}));

  RlModel bad = m;
  bad.w2.pop_back();
  EXPECT_NE(rl_model_problem(bad), "");
  bad = m;
  bad.window_size = 0;
  EXPECT_EQ(rl_model_problem(bad), "window_size is 0");
  // The largest 64-bit value makes 5 * window + 3 wrap around, and the check must still report a
  // misfit.
  bad.window_size = ~0ULL;
  EXPECT_EQ(rl_model_problem(bad), "window_size does not fit n_in");
  bad = m;
  bad.b1[0] = NAN;
  EXPECT_EQ(rl_model_problem(bad), "it holds a non-finite weight");

  struct Case {
    std::vector<double> q;
    std::size_t best;
  };
  // Ties go to the lowest index. A NaN in first place keeps index 0, because no comparison with
  // NaN is true.
  for (const Case& c : {Case{{1, 1, 0}, 0}, Case{{0, 2, 2}, 1}, Case{{NAN, 5, 1}, 0}, Case{{0, 0, 10}, 2}})
    EXPECT_EQ(rl_greedy_index(c.q), c.best);
  std::vector<double> p(3);
  rl_softmax(std::vector<double>{0.5, 0.5, 0.2}, p);
  EXPECT_NEAR(p[0], 0.3649, 1e-4);
  EXPECT_NEAR(p[2], 0.2703, 1e-4);
  rl_softmax(std::vector<double>{7, 7, 7}, p);
  EXPECT_EQ(p[1], 1.0 / 3.0);
}

TEST(RlEnvironment, StepsMarksTradesAndRewards) {
  std::vector<double> obs(rl_observation_width(3));
  // w + 1 bars: the first step is already the end.
  RLEnvironment tiny = RLEnvironment::new_for_engine(3, RewardType::PortfolioReturn, 1000, 0, 0);
  tiny.set_bars(ramp(4));
  ASSERT_TRUE(tiny.reset(obs));
  auto s = tiny.step_discrete(1, obs);
  EXPECT_TRUE(s.done);
  // No later bar exists to mark a position against, so the final step earns nothing and leaves a
  // zeroed observation.
  EXPECT_EQ(s.reward, 0.0);
  for (double v : obs) EXPECT_EQ(v, 0.0);
  RLEnvironment none = RLEnvironment::new_for_engine(3, RewardType::PortfolioReturn, 1000, 0, 0);
  none.set_bars(ramp(3));
  EXPECT_EQ(none.reset(obs).error(), "Data length must be greater than window size");

  const auto bars = ramp(8);
  RLEnvironment env = RLEnvironment::new_for_engine(3, RewardType::PortfolioReturn, 1000, 0, 0);
  env.set_bars(bars);
  ASSERT_TRUE(env.reset(obs));
  // Index 13 is field 3 (close) of the third window bar. Prices are stated relative to the newest
  // close, so this term is zero by construction.
  EXPECT_EQ(obs[3 * 5 - 2], 0.0);  // newest close term
  EXPECT_EQ(obs[15], 1.0);         // equity ratio
  s = env.step_discrete(1, obs);   // long at bar 3's close
  const double q = 1000.0 / bars[3].close;
  // The whole capital goes in at 103.5 and is marked at 103.75, a reward of about 0.24 percent.
  // The formula is left unsimplified because EXPECT_EQ compares doubles exactly and a shorter form
  // could round differently.
  EXPECT_EQ(s.reward, 100.0 * (((1000.0 + (bars[4].close - bars[3].close) * q) - 1000.0) / 1000.0));
  EXPECT_GT(obs[16], 0.0);
  EXPECT_EQ(obs[17], 1.0);
  env.step_discrete(1, obs);  // holding: no trade
  EXPECT_TRUE(env.engine().trades.empty());
  env.step_discrete(2, obs);  // reversal: close, then short on the same bar
  ASSERT_EQ(env.engine().trades.size(), 1u);
  EXPECT_EQ(env.engine().trades[0].exit_reason, ExitReason::Signal);
  // The short opens at bar 5's close of 104.75 and is marked at bar 6's 106.5, hence the loss.
  EXPECT_LT(obs[16], 0.0);
  env.step_discrete(7, obs);  // unknown action: flat
  EXPECT_EQ(env.engine().trades.size(), 2u);
  EXPECT_EQ(obs[17], 0.0);

  // Calmar rewards equal portfolio rewards; Sharpe starts at 0 and reads earlier episodes; risk starts at 100r.
  auto rewards = [&](RewardType t, int episodes) {
    // One environment serves all the episodes of a call, so whatever `reset` does not clear
    // carries over into the next episode.
    RLEnvironment e = RLEnvironment::new_for_engine(3, t, 1000, 0, 0);
    e.set_bars(bars);
    std::vector<double> out;
    for (int ep = 0; ep < episodes; ++ep) {
      (void)e.reset(obs);
      for (std::uint32_t a = 0;; a = (a + 1) % 3) {
        // The actions run 1, 1, 2, 1: enter long, hold, reverse, reverse again. With 8 bars and
        // window 3, decisions fall on bars 3 to 6, so an episode has four steps and index 4 below
        // opens the second.
        auto st = e.step_discrete(a == 0 ? 1 : a, obs);
        out.push_back(st.reward);
        if (st.done) break;
      }
    }
    return out;
  };
  EXPECT_EQ(rewards(RewardType::CalmarRatio, 1), rewards(RewardType::PortfolioReturn, 1));
  const auto sharpe = rewards(RewardType::SharpeRatio, 2);
  EXPECT_EQ(sharpe[0], 0.0);
  EXPECT_NE(sharpe[4], 0.0);  // first step of episode two sees episode one's returns
  EXPECT_EQ(rewards(RewardType::RiskAdjustedReturn, 1)[0], rewards(RewardType::PortfolioReturn, 1)[0]);
}

TEST(RlEnvironment, PredictionObservationAndRewardNames) {
  const auto bars = ramp(6);
  std::vector<double> obs(rl_observation_width(4));
  // Builds a fresh environment for each position and returns a copy of the shared `obs` buffer, so
  // earlier results survive later calls.
  auto at_last = [&](std::optional<RlHeldPosition> p) {
    RLEnvironment env = RLEnvironment::new_for_engine(4, RewardType::PortfolioReturn, 1000, 0, 0);
    env.set_bars(bars);
    EXPECT_TRUE(env.observation_at_last_with_position(p, obs));
    return obs;
  };
  const auto flat = at_last(std::nullopt);
  EXPECT_EQ(flat[20], 1.0);
  EXPECT_EQ(flat[0], bars[2].open / bars[5].close - 1.0);  // the last four bars
  // A direction of zero or a quantity of zero is enough to be treated as holding nothing.
  for (auto p : {RlHeldPosition{100, 0, 2}, RlHeldPosition{100, 1, 0}}) {
    const auto o = at_last(p);
    EXPECT_EQ(o[21], 0.0);
    EXPECT_EQ(o[22], 0.0);
  }
  const auto lo = at_last(RlHeldPosition{100, 1, 2});
  // The sign of the direction decides the side, so -3 counts as a short.
  const auto sh = at_last(RlHeldPosition{100, -3, 2});
  EXPECT_GT(lo[21], 0.0);
  EXPECT_LT(sh[21], 0.0);
  EXPECT_EQ(lo[22], 1.0);

  struct Case {
    std::optional<std::string_view> name;
    RewardType code;
  };
  // Matching ignores case but not underscores; unknown or absent names fall back to
  // PortfolioReturn instead of failing.
  for (const Case& c : {Case{"Sharpe", RewardType::SharpeRatio}, Case{"SHARPERATIO", RewardType::SharpeRatio},
                        Case{"sharpe_ratio", RewardType::PortfolioReturn}, Case{" log", RewardType::PortfolioReturn},
                        Case{std::nullopt, RewardType::PortfolioReturn}, Case{"LogReturn", RewardType::LogReturn},
                        Case{"riskadjusted", RewardType::RiskAdjustedReturn}, Case{"Calmar", RewardType::CalmarRatio}})
    EXPECT_EQ(reward_type_from_str(c.name), c.code) << (c.name ? *c.name : "<absent>");
}

// The sizes are small enough for a short run to reach the awkward paths: 30 bars give 26 steps an
// episode, so 10 replay slots overflow within the first one, and a target copy every 7 steps falls
// at varying points of the episodes.
DqnConfig small_config() {
  DqnConfig c;
  c.episodes = 4;
  c.hidden = 8;
  c.window_size = 3;
  c.batch_size = 4;
  c.replay_capacity = 10;
  c.target_update = 7;
  c.lr = 0.01;
  c.initial_capital = 1000;
  return c;
}

TEST(RlTrainer, SameSeedSameRunAndCancelTexts) {
  std::vector<std::string> ev1, ev2;
  auto a = train_dqn(ramp(30), ramp(12, 130), small_config(), nullptr, [&](std::string e) { ev1.push_back(e); }, 4);
  auto b = train_dqn(ramp(30), ramp(12, 130), small_config(), nullptr, [&](std::string e) { ev2.push_back(e); }, 4);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->model, b->model);
  EXPECT_EQ(a->reward_curve, b->reward_curve);
  EXPECT_EQ(ev1, ev2);
  ASSERT_EQ(ev1.size(), 4u);
  const json first = json::parse(ev1[0]);
  EXPECT_EQ(first["episode"], 1);
  EXPECT_EQ(first["type"], "RL_PROGRESS");
  // The events must be compact JSON, without spaces.
  EXPECT_EQ(ev1[0].find(' '), std::string::npos);
  ASSERT_TRUE(a->out_of_sample);
  EXPECT_EQ(a->out_of_sample->equity_curve, b->out_of_sample->equity_curve);
  EXPECT_NEAR(a->final_epsilon, 0.05, 1e-12);

  // Held-out bars too few: no out-of-sample pass, but the count is reported.
  auto c = train_dqn(ramp(30), ramp(4), small_config(), nullptr, {}, 4);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->out_of_sample);
  EXPECT_EQ(c->test_bars, 4u);

  // The flag is already set when training starts, so cancellation must be noticed before the first
  // episode completes.
  std::atomic<bool> stop{true};
  EXPECT_EQ(train_dqn(ramp(30), std::nullopt, small_config(), &stop, {}, 4).error(),
            "Training cancelled after 0/4 episodes");
  std::size_t sent = 0;
  EXPECT_EQ(train_dqn(ramp(4), std::nullopt, small_config(), nullptr, [&](std::string) { ++sent; }, 4).error(),
            "dataset too small for the chosen window_size");
  // The size check has to come before any progress is reported.
  EXPECT_EQ(sent, 0u);
}

// Emptying at 3 x capacity must give the same run as the plain growing store the rule was written for; a run
// that never empties exercises the ring's reuse of unreachable slots.
TEST(RlTrainer, BoundedObservationStoreKeepsResults) {
  DqnConfig ring = small_config();
  ring.episodes = 12;
  ring.replay_capacity = 40;  // 27 observations an episode: the 82-slot ring wraps before the store empties at 120
  auto a = train_dqn(ramp(30), std::nullopt, ring, nullptr, {}, 12);
  ASSERT_TRUE(a);
  // Reference: the same run with a store that keeps every observation, built from the public pieces.
  ChaCha12Rng rng(ring.seed);
  RLEnvironment env = RLEnvironment::new_for_engine(3, RewardType::PortfolioReturn, 1000, 0, 0);
  env.set_bars(ramp(30));
  Mlp online = Mlp::create(18, 8, 3, rng), target = online;
  std::vector<std::vector<double>> store;
  struct T {
    // `s` and `n` are indexes into `store` for the observations before and after the step. Indexes
    // stay valid when the vector reallocates, whereas pointers would not.
    std::size_t s, n;
    double r;
    std::uint32_t a;
    bool d;
  };
  std::deque<T> buf;
  std::vector<double> hidden(8), q(3), obs(18);
  double eps = ring.epsilon_start;
  const double decay = (ring.epsilon_start - ring.epsilon_end) / 12.0;
  std::uint64_t step = 0;
  std::vector<double> curve;
  for (int e = 0; e < 12; ++e) {
    (void)env.reset(obs);
    store.push_back(obs);
    std::size_t st = store.size() - 1;
    double total = 0;
    for (;;) {
      std::uint32_t act;
      // This draw happens on every step, and the action draw follows just when exploring, so a
      // greedy step uses fewer draws.
      if (rng.uniform53() < eps) {
        act = static_cast<std::uint32_t>(rng.index_below(3));
      } else {
        online.forward(store[st], hidden, q);
        act = static_cast<std::uint32_t>(rl_greedy_index(q));
      }
      auto r = env.step_discrete(act, obs);
      store.push_back(obs);
      // Evicting before the push keeps the buffer at no more than 40 transitions.
      if (buf.size() == 40) buf.pop_front();
      buf.push_back({st, store.size() - 1, r.reward, act, r.done});
      if (buf.size() >= 4)
        for (int k = 0; k < 4; ++k) {
          const T& t = buf[rng.index_below(buf.size())];
          // A final transition has no future, so its target is the bare reward; the others add the
          // discounted best value from the slower-moving target network.
          double y = t.r;
          if (!t.d) {
            target.forward(store[t.n], hidden, q);
            y = t.r + ring.gamma * q[rl_greedy_index(q)];
          }
          // Weights change after each sample, so later samples of the same batch already see the
          // updated network.
          online.train_step(store[t.s], t.a, y, ring.lr);
        }
      // The count runs on across episodes, and the copy is taken after the step's learning.
      if (++step % 7 == 0) target = online;
      total += r.reward;
      st = store.size() - 1;
      if (r.done) break;
    }
    curve.push_back(total);
    eps = std::max(eps - decay, ring.epsilon_end);
    // Five episodes store 5 * 27 = 135 observations, so emptying happens after episodes 5 and 10.
    // Both containers must go together, since the transitions hold indexes into the store.
    if (store.size() > 120) {
      store.clear();
      buf.clear();
    }
  }
  EXPECT_EQ(a->reward_curve, curve);
  EXPECT_EQ(a->model.w1, online.w1);
  EXPECT_EQ(a->model.w2, online.w2);
}

TEST(RlTrainer, SavedModelEvaluationConfidence) {
  RlModel m;
  m.n_in = 18, m.n_h = 1, m.n_out = 3, m.window_size = 3, m.reward_type = "logreturn";
  // Zero input weights and a bias of 1 fix the hidden unit at 1, so the outputs are `w2` itself
  // whatever the bars hold.
  m.w1.assign(18, 0.0);
  m.b1 = {1.0};
  m.w2 = {0.0, 0.0, 10.0};
  m.b2 = {0.0, 0.0, 0.0};
  auto e = evaluate_saved_model(m, ramp(5), 1000, 0, 0);  // window + 2 bars: one step
  ASSERT_TRUE(e);
  EXPECT_EQ(e->steps, 1u);
  EXPECT_EQ(e->actions[2], 1u);
  // Softmax of {0, 0, 10} gives e^10 / (e^10 + 2), about 0.99991.
  EXPECT_NEAR(e->mean_confidence, 0.99991, 1e-5);
  EXPECT_EQ(e->mean_confidence, e->min_confidence);
  EXPECT_EQ(e->low_confidence_steps, 0u);
  m.w2 = {0.0, 0.0, 0.0};
  e = evaluate_saved_model(m, ramp(10), 1000, 0, 0);
  // Three equal outputs choose index 0 by the tie rule, each with confidence 1/3, which counts as
  // low.
  EXPECT_EQ(e->actions[0], e->steps);
  EXPECT_EQ(e->low_confidence_steps, e->steps);
  EXPECT_EQ(e->min_confidence, 1.0 / 3.0);
  EXPECT_EQ(evaluate_saved_model(m, ramp(4), 1000, 0, 0).error(), "dataset too small for model window_size 3");
  // `w2` no longer fits this output count either, yet the message about the actions is the one
  // expected.
  m.n_out = 9;
  EXPECT_EQ(evaluate_saved_model(m, ramp(10), 1000, 0, 0).error(),
            "single-asset evaluation requires a model with flat/long/short actions");
  // The fall from the peak of 120 to 90 is -30 / 120; the later high of 130 does not erase it.
  EXPECT_EQ(rl_max_drawdown({100, 120, 90, 130}), -0.25);
  EXPECT_EQ(rl_max_drawdown({}), 0.0);
  // No fall is +0, as the answers write it, not -0.
  EXPECT_FALSE(std::signbit(rl_max_drawdown({100, 120, 130})));
}

TEST(RlSignal, ActionMappingTable) {
  auto pos = [](std::int32_t d) {
    SignalPositionCli p;
    p.direction = d;
    p.entry_price = 5;
    p.quantity = 3;
    return p;
  };
  // `odd` has a direction that is neither 1 nor -1. The table expects it to be closed even when
  // long is wanted, not held as a long.
  const SignalPositionCli flat = pos(0), lng = pos(1), sht = pos(-1), odd = pos(2);
  struct Case {
    std::uint64_t desired;
    const SignalPositionCli* p;
    std::string action;
    json detail;
  };
  const json enter_long{{"signal", "rl_policy"}, {"direction", 1}};
  // A reversal is never done in one answer: the action is an exit, and the note asks for another
  // call once flat.
  const json flip_short{{"reason", "rl_policy_flip"}, {"desired", "short"},
                        {"note", "Exit first; call again when flat to enter the opposite side."}};
  const json flip_long{{"reason", "rl_policy_flip"}, {"desired", "long"},
                       {"note", "Exit first; call again when flat to enter the opposite side."}};
  const json to_flat{{"reason", "rl_policy_flat"}, {"desired", "flat"}};
  for (const Case& c : std::vector<Case>{
           {1, nullptr, "enter_long", enter_long},
           {1, &flat, "enter_long", enter_long},
           {2, nullptr, "enter_short", json{{"signal", "rl_policy"}, {"direction", -1}}},
           {2, &sht, "hold", nullptr},
           {2, &lng, "exit", flip_short},
           {1, &lng, "hold", nullptr},
           {1, &sht, "exit", flip_long},
           {0, nullptr, "hold", nullptr},
           {3, &flat, "hold", nullptr},
           {0, &lng, "exit", to_flat},
           {3, &sht, "exit", to_flat},
           {1, &odd, "exit", flip_long},
           {0, &odd, "exit", to_flat},
       }) {
    // An absent position behaves like a flat one, and desired value 3 is treated as flat, like 0.
    // A hold carries a JSON null as its detail.
    auto [action, detail] = rl_action_from_desired(c.desired, c.p);
    EXPECT_EQ(action, c.action) << c.desired;
    EXPECT_EQ(detail, c.detail) << c.desired;
  }
  struct V {
    double ret, sharpe;
    std::uint64_t trades;
    std::string verdict;
  };
  // A good return and Sharpe with 19 trades still lack evidence, while a negative return or a
  // negative Sharpe fails however many trades there are.
  for (const V& v : {V{0.15, 1.2, 25, "promising"}, V{0.15, 1.2, 19, "needs_more_evidence"},
                     V{0.08, 2, 40, "needs_more_evidence"}, V{-0.01, 3, 40, "failed"}, V{0.05, -0.3, 40, "failed"}})
    EXPECT_EQ(rl_evaluate_verdict(v.ret, v.sharpe, v.trades), v.verdict);
  // With held-out results, a return of exactly zero already counts against the model, even beside
  // a positive Sharpe.
  EXPECT_EQ(rl_train_verdict(true, 50, 0.0, 1.0), "undertrained_or_overfit");
  EXPECT_EQ(rl_train_verdict(true, 50, 0.02, -0.1), "undertrained_or_overfit");
  EXPECT_EQ(rl_train_verdict(true, 40, 0.02, 0.5), "needs_more_training");
  EXPECT_EQ(rl_train_verdict(true, 50, 0.02, 0.5), "candidate_requires_validation");
  // Without held-out results the two zero figures do not condemn the model; 49 episodes are too
  // few, and 50 earn no more than an in-sample verdict.
  EXPECT_EQ(rl_train_verdict(false, 49, 0, 0), "needs_more_training");
  EXPECT_EQ(rl_train_verdict(false, 50, 0, 0), "in_sample_only");
}

}  // namespace
}  // namespace zeph
