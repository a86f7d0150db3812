// RL training runs: the plan a request asks for, the training itself, its archived report, job result and event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rl/routes.h"
#include "rl/trainer.h"
#include "server/http.h"
#include "server/jobs.h"
#include "server/state.h"

namespace zeph {

struct TrainPlan {
  DqnConfig config;
  bool compact = true;
  std::size_t train = 0;  // bars of the training part; the rest is held out when `held_out`
  bool held_out = false;
};

// Multiply-adds a training is estimated to cost (a basket, or one symbol with `shortest` its training bars), and the
// most one request may ask for (MERVO_RL_MAX_WORK, read once at start-up; 1e13 when unset).
double rl_training_work(std::uint64_t episodes, std::uint64_t shortest, std::uint64_t window_size, std::uint64_t n_in,
                        std::uint64_t n_h, std::uint64_t n_out);
std::expected<double, std::string> rl_max_work_from_env();
void set_rl_max_work(double limit) noexcept;
// The refusal of a training whose estimate is above the limit, for single symbols and baskets alike; nothing within.
std::optional<std::string> rl_work_refusal(double work);
// The estimate of a single-symbol training as planned.
double rl_single_training_work(const TrainPlan& plan);

// The verdict of a training, with or without a held-out part.
std::string_view rl_train_verdict(bool held_out, std::uint64_t episodes, double oos_return, double oos_sharpe);

// The training a request asks for on the admitted dataset: the clamped settings and where the held-out part starts.
TrainPlan plan_training(const RlTrainRequest& r, const std::shared_ptr<const LoadedDataset>& snap);

// Everything after admission: train, archive, record the job, announce, answer.
HttpResponse run_training(const std::shared_ptr<AppStateCli>& state, std::shared_ptr<const LoadedDataset> snap,
                          const TrainPlan& plan, JobHandle& job);

// A basket training on the blocking pool: load the symbols' files, plan, check the work limit, admit, train and
// answer. `names` are the request's symbol names, each once.
HttpResponse train_basket(const std::shared_ptr<AppStateCli>& state, const RlTrainMultiRequest& r,
                          std::vector<std::string> names);

}  // namespace zeph
