// Graph strategies: the document (entry rules, exit rules, risk settings) and its readers, the compiled form, and
// the entry and exit checks of one bar against the bar's features, its prices, the portfolio and the open
// position. These checks work on named value maps for callers that hold one bar at a time; the per-bar run binds
// the same names to slots once (graph_run.h).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/json_reader.h"
#include "strategy/expression.h"
#include "strategy/graph_trace.h"

namespace zeph {

inline constexpr std::string_view kDefaultExitReason = "exit";
inline std::string default_exit_reason() { return std::string(kDefaultExitReason); }

struct EntryRule {
  std::string condition;
  std::string signal;                     // name of the emitted signal; generated when empty
  std::optional<std::int32_t> direction;  // 1 long, -1 short; absent: derived from the signal name
};

struct ExitRule {
  std::string condition;
  std::string reason = std::string(kDefaultExitReason);  // a label for messages only
};

struct StrategyConfig {
  std::vector<EntryRule> entry_rules;  // in priority order
  std::vector<ExitRule> exit_rules;
  std::optional<double> stop_loss_pct;    // fraction of the entry price
  std::optional<double> take_profit_pct;  // fraction of the entry price
  std::optional<std::uint64_t> max_hold_bars;
  std::optional<double> position_size;  // fraction of the balance per entry; absent means 1
};

template <>
struct JsonRecord<EntryRule> {
  static constexpr std::string_view name = "EntryRule";
  static constexpr auto fields = std::make_tuple(json_field("condition", &EntryRule::condition),
                                                 json_field("signal", &EntryRule::signal, JsonDefault),
                                                 json_field("direction", &EntryRule::direction));
};

template <>
struct JsonRecord<ExitRule> {
  static constexpr std::string_view name = "ExitRule";
  static constexpr auto fields = std::make_tuple(json_field("condition", &ExitRule::condition),
                                                 json_field("reason", &ExitRule::reason, JsonDefault));
};

template <>
struct JsonRecord<StrategyConfig> {
  static constexpr std::string_view name = "StrategyConfig";
  static constexpr auto fields = std::make_tuple(json_field("entry_rules", &StrategyConfig::entry_rules),
                                                 json_field("exit_rules", &StrategyConfig::exit_rules),
                                                 json_field("stop_loss_pct", &StrategyConfig::stop_loss_pct),
                                                 json_field("take_profit_pct", &StrategyConfig::take_profit_pct),
                                                 json_field("max_hold_bars", &StrategyConfig::max_hold_bars, JsonUsize),
                                                 json_field("position_size", &StrategyConfig::position_size));
};

std::expected<StrategyConfig, JsonError> read_strategy_config(std::string_view text);
std::expected<EntryRule, JsonError> read_entry_rule(std::string_view text);
std::expected<ExitRule, JsonError> read_exit_rule(std::string_view text);

// The 24 names a condition may use besides the feature columns, in value-map order. The first 19 are in both
// checks' maps; the last five (the open position's values) only in the exit check's.
inline constexpr std::size_t kGraphBuiltinCount = 24;
inline constexpr std::size_t kGraphEntryBuiltinCount = 19;
extern const std::array<std::string_view, kGraphBuiltinCount> kGraphBuiltinNames;
// Index of a built-in name, if it is one.
std::optional<std::size_t> graph_builtin_index(std::string_view name);

// One warning for each feature column named like a position or portfolio variable (`bars_held`,
// `current_balance`, …): conditions read the variable in its place, so the column would be loaded and never read.
// Every path that loads features for strategies says these, so a column is never hidden without a word.
std::vector<std::string> hidden_feature_column_warnings(std::span<const std::string> columns);

// Why a column that a route adds to the loaded dataset may not be called `name` (given in the request field `key`),
// if it may not: a condition reads the bar's own values and the strategy variables (the built-ins above, and the
// bar's timestamp wherever a row lacks the cell) in place of a column of that name, so a strategy written on the new
// column would trade on something else.
std::optional<std::string> reserved_column_name_fault(std::string_view key, std::string_view name);

// One bar as the checks see it.
struct BarWithFeatures {
  ValueMap features;
  std::int64_t timestamp = 0;
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  double volume = 0.0;
};

// The open position as the exit check sees it; owned and updated by the caller. All zero while flat.
struct PositionSnapshot {
  double entry_price = 0.0;
  double peak_price = 0.0;
  std::int64_t entry_time = 0;
  double quantity = 0.0;
  std::uint64_t bars_held = 0;
  std::int32_t direction = 0;
  bool is_open = false;
};

// Running portfolio values of a graph run (drawdowns are fractions).
struct PortfolioState {
  double current_balance = 0.0;
  double initial_capital = 0.0;
  double total_pnl = 0.0;
  double realized_pnl = 0.0;
  double unrealized_pnl = 0.0;
  double current_drawdown = 0.0;
  double max_drawdown = 0.0;
  double peak_balance = 0.0;
  double current_position_pnl = 0.0;
  std::uint64_t total_trades = 0;
  double win_rate = 0.0;
  double profit_factor = 0.0;
  double sharpe_ratio = 0.0;

  // Balance, initial capital and peak at `initial_capital`; everything else 0.
  static PortfolioState with_capital(double initial_capital);
};

struct EntrySignal {
  std::string signal;
  ValueMap values;  // the map the rule was evaluated against
  double strength = 1.0;
  std::int32_t direction = 0;
};

using ExitList = std::vector<std::pair<double, ExitReason>>;

// The built-in values of one check, indexed like kGraphBuiltinNames. Without `position` (the entry check) the
// position entries are 0 and unrealized_pnl is the portfolio's; with it, the exit check's values.
std::array<double, kGraphBuiltinCount> graph_builtin_values(double open, double high, double low, double close,
                                                            double volume, const PortfolioState& portfolio,
                                                            const PositionSnapshot* position);

struct CompiledEntryCondition {
  Expression expression;
  std::string signal;                     // the rule's, or long_{i} / short_{i} / entry_{i}
  std::optional<std::int32_t> direction;  // as in the rule
};

struct CompiledExitCondition {
  Expression expression;
  std::string reason;
};

// Direction of a fired entry: the rule's when given, else -1 when the lower-cased signal name contains "short",
// else 1.
std::int32_t entry_direction(const CompiledEntryCondition& rule);

// A graph rule whose condition does not parse: its list, its place there, and the failure after the rule's key path
// ("exit_rules[1].condition: Invalid syntax: …").
struct GraphRuleFault {
  std::string_view list;  // "entry_rules" or "exit_rules"
  std::size_t index = 0;
  std::string message;
};

class CompiledStrategy {
 public:
  // Parses every condition; the failures of all that do not parse, entry rules first. Feature names are not checked.
  static std::expected<CompiledStrategy, std::vector<GraphRuleFault>> compile(StrategyConfig config);
  // compile's first failure.
  static std::expected<CompiledStrategy, std::string> from_config(StrategyConfig config);
  // The error is the JSON reader's message after its key path, or from_config's.
  static std::expected<CompiledStrategy, std::string> from_json_string(std::string_view text);

  // Entry signals of the rules that fire on this bar, in document order. A name missing from the map makes its
  // rule not fire; other evaluation errors are written to standard error and skip the rule.
  std::vector<EntrySignal> check_entry_signals(const BarWithFeatures& bar, const PortfolioState& portfolio) const;
  // Exit rules (whether or not a position is open), then, for an open position, stop-loss, take-profit and the
  // holding limit.
  ExitList check_exit_signals(const BarWithFeatures& bar, const PositionSnapshot& position,
                              const PortfolioState& portfolio) const;

  // Every name the conditions read, built-ins included.
  std::unordered_set<std::string> referenced_features() const;
  // Referenced names that are neither available columns nor built-ins, sorted byte-wise.
  std::vector<std::string> unknown_features(std::span<const std::string> available) const;

  StrategyConfig config;
  std::vector<CompiledEntryCondition> entry_conditions;
  std::vector<CompiledExitCondition> exit_conditions;
};

}  // namespace zeph
