// One trading action for the bar that just closed, for a caller that trades elsewhere: the strategy comes from an
// inline document, an archived report or (through hooks that later subsystems fill) a saved pattern or an RL
// policy; nothing is stored or changed on the server.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "base/json_reader.h"
#include "engine/request_bounds.h"
#include "reports/report.h"
#include "server/http.h"
#include "server/route_table.h"
#include "strategy/graph_strategy.h"

namespace zeph {

class AppStateCli;

struct SignalBarCli {
  std::optional<std::int64_t> timestamp;
  double close = 0.0;
  std::optional<double> open;
  std::optional<double> high;
  std::optional<double> low;
  std::optional<double> volume;
  std::map<std::string, double> features;
};

template <>
struct JsonRecord<SignalBarCli> {
  using R = SignalBarCli;
  static constexpr std::string_view name = "SignalBarCli";
  static constexpr auto fields =
      std::make_tuple(json_field("timestamp", &R::timestamp, JsonDefault), json_field("close", &R::close),
                      json_field("open", &R::open, JsonDefault), json_field("high", &R::high, JsonDefault),
                      json_field("low", &R::low, JsonDefault), json_field("volume", &R::volume, JsonDefault),
                      json_field("features", &R::features, JsonDefault));
};

struct SignalPositionCli {
  std::int32_t direction = 0;
  double entry_price = 0.0;
  std::optional<std::uint64_t> bars_held;
  std::optional<double> peak_price;
  std::optional<double> quantity;
  std::optional<std::int64_t> entry_time;
};

template <>
struct JsonRecord<SignalPositionCli> {
  using R = SignalPositionCli;
  static constexpr std::string_view name = "SignalPositionCli";
  static constexpr auto fields = std::make_tuple(
      json_field("direction", &R::direction), json_field("entry_price", &R::entry_price),
      json_field("bars_held", &R::bars_held, JsonDefault | JsonUsize),
      json_field("peak_price", &R::peak_price, JsonDefault), json_field("quantity", &R::quantity, JsonDefault),
      json_field("entry_time", &R::entry_time, JsonDefault));
};

struct SignalRequestCli {
  std::optional<std::string> pattern_id;
  std::optional<std::string> symbol;
  std::optional<std::string> interval;
  std::optional<std::string> report_id;
  std::optional<nlohmann::json> strategy_json;
  std::optional<SignalBarCli> bar;
  std::optional<std::vector<SignalBarCli>> bars;
  std::optional<SignalPositionCli> position;
  std::optional<double> initial_capital;
  std::optional<double> current_balance;
};

template <>
struct JsonRecord<SignalRequestCli> {
  using R = SignalRequestCli;
  static constexpr std::string_view name = "SignalRequestCli";
  static std::optional<JsonKeyRefusal> refused_key(const JsonValue& body) {
    return strategy_json_refusal(body, StrategyJsonForm::ObjectOrText);
  }
  static constexpr auto fields = std::make_tuple(
      json_field("pattern_id", &R::pattern_id, JsonDefault), json_field("symbol", &R::symbol, JsonDefault),
      json_field("interval", &R::interval, JsonDefault), json_field("report_id", &R::report_id, JsonDefault),
      json_field("strategy_json", &R::strategy_json, JsonDefault), json_field("bar", &R::bar, JsonDefault),
      json_field("bars", &R::bars, JsonDefault), json_field("position", &R::position, JsonDefault),
      json_field("initial_capital", &R::initial_capital, JsonDefault),
      json_field("current_balance", &R::current_balance, JsonDefault));
};

struct RulesSignalStrategy {
  std::string source;  // "inline", "report:{id}", "pattern:{id}"
  std::optional<std::string> name;
  std::optional<std::string> warning;
  nlohmann::json document;
};

struct RlSignalStrategy {
  std::optional<ReportCosts> costs;
  RlModel model;
  std::string report_id;
  std::string report_name;
  nlohmann::json strategy_config;
  std::optional<std::string> warning;
};

using ResolvedSignalStrategy = std::variant<RulesSignalStrategy, RlSignalStrategy>;

std::expected<ResolvedSignalStrategy, std::string> resolve_signal_strategy(const SignalRequestCli& req,
                                                                           std::span<const Report> reports);

struct SignalFailure {
  int status = 400;
  std::string message;
};

// What the saved-pattern source hands back: the rules to evaluate, the bar to evaluate them on, and the block the
// answer carries under `pattern`.
struct PatternSignalPreparation {
  RulesSignalStrategy rules;
  SignalBarCli bar;
  nlohmann::json pattern;
};

// Filled by the `zeph` target once the pattern and RL subsystems exist; an empty hook answers that the source is
// not in this build.
struct SignalHooks {
  std::function<std::expected<PatternSignalPreparation, SignalFailure>(const SignalRequestCli&, AppStateCli&)> pattern;
  std::function<HttpResponse(const SignalRequestCli&, const RlSignalStrategy&, AppStateCli&)> rl;
};

inline constexpr std::string_view kPatternSignalUnavailable =
    "Saved-pattern live signals are not available in this build yet.";
inline constexpr std::string_view kRlSignalUnavailable = "RL live signals are not available in this build yet.";

// The caller's bar as the strategy checks see it; a bar without a timestamp is stamped `now` (Unix seconds).
BarWithFeatures to_bar_with_features(const SignalBarCli& b, std::int64_t now);

// POST /api/signal. The API key is checked by the route before this runs.
HttpResponse signal_handler_cli(HttpRequest& req, AppStateCli& state, const SignalHooks& hooks);

}  // namespace zeph
