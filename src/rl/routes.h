// The reinforcement-learning routes (train, evaluate, predict, basket train and predict) and their request records.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "backtest_api/live_signal.h"
#include "base/json_reader.h"
#include "engine/settings_registry.h"
#include "rl/environment.h"
#include "server/http.h"
#include "server/route_table.h"

namespace zeph {

// Declares the JSON bodies that the five RL routes accept and the handlers that answer them. Each
// request struct is paired with a JsonRecord specialization that maps body keys to members, and a
// handler parses its body before doing anything else, refusing one that does not fit. Optional
// members carry a key's absence on to the planning and model code instead of settling a default
// here. Single training answers from its own thread through a pending reply, while the other four
// routes run as blocking work. install_rl_routes ties the handlers to their paths and to the
// shared state.
class AppStateCli;

// One caller-supplied bar: the timestamp counts as 0 and the volume as 0 when absent.
struct PredictBar {
  std::int64_t timestamp = 0;
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  double volume = 0.0;
};

template <>
struct JsonRecord<PredictBar> {
  using R = PredictBar;
  static constexpr std::string_view name = "PredictBar";
  // The key and the member are tied only here: a member added to the struct without a json_field
  // entry is not read from the body and keeps its initializer.
  static constexpr auto fields = std::make_tuple(
      json_field("timestamp", &R::timestamp, JsonDefault), json_field("open", &R::open),
      json_field("high", &R::high), json_field("low", &R::low), json_field("close", &R::close),
      json_field("volume", &R::volume, JsonDefault));
};

struct RlTrainRequest {
  std::optional<std::uint64_t> episodes;
  std::optional<std::uint64_t> hidden;
  std::optional<double> lr;
  // Weight of the future in the trainer's learning target: with a reward of 1.0, a gamma of 0.9
  // and a best next value of 2.0 the target is 2.8. A step that ends the episode uses the reward
  // alone.
  std::optional<double> gamma;
  // The trainer lowers epsilon after each episode by (start - end) / episodes and never below the
  // end value: from 1.0 to 0.1 over 9 episodes it falls by 0.1 each time. With fewer than 2
  // episodes the decay is 0.
  std::optional<double> epsilon_start;
  std::optional<double> epsilon_end;
  // The trainer needs more than window_size + 1 training bars. A window of 20 needs at least 22,
  // and 100 bars then give 100 - 1 - 20 = 79 steps per episode.
  std::optional<std::uint64_t> window_size;
  std::optional<std::string> reward_type;
  // Starts the trainer's single random stream, which serves the initial weights, the exploration
  // and the replay draws, so an extra draw anywhere shifts all later ones.
  std::optional<std::uint64_t> seed;
  std::optional<double> train_split;
  // Handed to the job registry when the training is admitted, not to the training loop, which only
  // watches a cancel flag.
  std::optional<std::uint64_t> max_seconds;
  std::optional<bool> compact;
};

template <>
struct JsonRecord<RlTrainRequest> {
  using R = RlTrainRequest;
  static constexpr std::string_view name = "RlTrainRequest";
  // A setting this route does not read is refused by name, never dropped.
  static std::optional<JsonKeyRefusal> refused_key(const JsonValue& body) {
    // Runs first, so a body with both an unknown reward type and an unread setting is refused for
    // the reward type.
    if (auto wrong = unknown_reward_type(body)) return wrong;
    return unread_setting_of<RlTrainRequest>(body, SettingRoute::RlTrain);
  }
  // JsonUsize marks the three counts that the trainer casts to std::size_t; the seed stays a plain
  // 64-bit value.
  static constexpr auto fields = std::make_tuple(
      json_field("episodes", &R::episodes, JsonDefault | JsonUsize), json_field("hidden", &R::hidden, JsonDefault | JsonUsize),
      json_field("lr", &R::lr, JsonDefault), json_field("gamma", &R::gamma, JsonDefault),
      json_field("epsilon_start", &R::epsilon_start, JsonDefault),
      json_field("epsilon_end", &R::epsilon_end, JsonDefault),
      json_field("window_size", &R::window_size, JsonDefault | JsonUsize),
      json_field("reward_type", &R::reward_type, JsonDefault), json_field("seed", &R::seed, JsonDefault),
      json_field("train_split", &R::train_split, JsonDefault),
      json_field("max_seconds", &R::max_seconds, JsonDefault), json_field("compact", &R::compact, JsonDefault));
};

struct RlEvaluateRequest {
  std::string id;
  std::optional<std::string> path;
  std::optional<std::string> features_path;
  // Absent and empty are different states here, and the handler passes either on unchecked.
  std::optional<std::vector<PredictBar>> bars;
  std::optional<bool> compact;
};

template <>
struct JsonRecord<RlEvaluateRequest> {
  using R = RlEvaluateRequest;
  static constexpr std::string_view name = "RlEvaluateRequest";
  // A setting this route does not read is refused by name, never dropped.
  static std::optional<JsonKeyRefusal> refused_key(const JsonValue& body) {
    return unread_setting_of<RlEvaluateRequest>(body, SettingRoute::RlEvaluate);
  }
  static constexpr auto fields =
      std::make_tuple(json_field("id", &R::id), json_field("path", &R::path, JsonDefault | JsonFilePath),
                      json_field("features_path", &R::features_path, JsonDefault | JsonFilePath),
                      json_field("bars", &R::bars, JsonDefault), json_field("compact", &R::compact, JsonDefault));
};

struct RlPredictRequest {
  std::string id;
  std::optional<std::vector<PredictBar>> bars;
};

template <>
struct JsonRecord<RlPredictRequest> {
  using R = RlPredictRequest;
  static constexpr std::string_view name = "RlPredictRequest";
  static constexpr auto fields =
      std::make_tuple(json_field("id", &R::id), json_field("bars", &R::bars, JsonDefault));
};

// Names must be unique within a basket; the route's duplicate check looks at names only, not at
// paths.
struct RlSymbol {
  std::string name;
  std::string path;
  std::optional<std::string> features_path;
};

template <>
struct JsonRecord<RlSymbol> {
  using R = RlSymbol;
  static constexpr std::string_view name = "RlSymbol";
  static constexpr auto fields =
      std::make_tuple(json_field("name", &R::name), json_field("path", &R::path, JsonFilePath),
                      json_field("features_path", &R::features_path, JsonDefault | JsonFilePath));
};

struct RlTrainMultiRequest {
  // The handler refuses an empty list, then one above kRlMaxBasket, then a repeated name, all
  // before blocking work is queued. The cap matters because the joint action space is 3^n: 2
  // symbols give 9 network outputs, 4 give 81.
  std::vector<RlSymbol> symbols;
  std::optional<std::uint64_t> episodes;
  std::optional<std::uint64_t> hidden;
  std::optional<double> lr;
  std::optional<double> gamma;
  std::optional<std::uint64_t> window_size;
  std::optional<std::string> reward_type;
  std::optional<double> train_split;
  std::optional<std::uint64_t> seed;
  std::optional<std::uint64_t> max_seconds;
};

template <>
struct JsonRecord<RlTrainMultiRequest> {
  using R = RlTrainMultiRequest;
  static constexpr std::string_view name = "RlTrainMultiRequest";
  // A setting this route does not read is refused by name, never dropped.
  static std::optional<JsonKeyRefusal> refused_key(const JsonValue& body) {
    if (auto wrong = unknown_reward_type(body)) return wrong;
    return unread_setting_of<RlTrainMultiRequest>(body, SettingRoute::RlTrainMulti);
  }
  static constexpr auto fields = std::make_tuple(
      json_field("symbols", &R::symbols), json_field("episodes", &R::episodes, JsonDefault | JsonUsize),
      json_field("hidden", &R::hidden, JsonDefault | JsonUsize), json_field("lr", &R::lr, JsonDefault),
      json_field("gamma", &R::gamma, JsonDefault), json_field("window_size", &R::window_size, JsonDefault | JsonUsize),
      json_field("reward_type", &R::reward_type, JsonDefault), json_field("train_split", &R::train_split, JsonDefault),
      json_field("seed", &R::seed, JsonDefault), json_field("max_seconds", &R::max_seconds, JsonDefault));
};

struct RlPredictSymbol {
  std::string name;
  // Not optional, unlike the bars of a single prediction: each symbol listed brings its own.
  std::vector<PredictBar> bars;
};

template <>
struct JsonRecord<RlPredictSymbol> {
  using R = RlPredictSymbol;
  static constexpr std::string_view name = "RlPredictSymbol";
  static constexpr auto fields = std::make_tuple(json_field("name", &R::name), json_field("bars", &R::bars));
};

struct RlPredictMultiRequest {
  std::string id;
  std::optional<std::vector<RlPredictSymbol>> symbols;
};

template <>
struct JsonRecord<RlPredictMultiRequest> {
  using R = RlPredictMultiRequest;
  static constexpr std::string_view name = "RlPredictMultiRequest";
  static constexpr auto fields =
      std::make_tuple(json_field("id", &R::id), json_field("symbols", &R::symbols, JsonDefault));
};

// Answers 412 without a dataset, 400 when the planned work is too large and 429 when the registry
// does not admit the job, in that order, so a refused plan never takes the training slot.
Reply rl_train_handler_cli(HttpRequest& req, const std::shared_ptr<AppStateCli>& state);
// The parsed body is moved into the queued closure, which therefore needs nothing from req once
// the handler has returned.
Reply rl_evaluate_handler_cli(HttpRequest& req, const std::shared_ptr<AppStateCli>& state);
Reply rl_predict_handler_cli(HttpRequest& req, const std::shared_ptr<AppStateCli>& state);
Reply rl_train_multi_handler_cli(HttpRequest& req, const std::shared_ptr<AppStateCli>& state);
Reply rl_predict_multi_handler_cli(HttpRequest& req, const std::shared_ptr<AppStateCli>& state);

// Each installed handler holds its own shared_ptr copy of the state, which keeps the state alive
// as long as the handler exists.
void install_rl_routes(ApiHandlerRegistry& handlers);

}  // namespace zeph
