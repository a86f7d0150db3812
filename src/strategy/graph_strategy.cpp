// Reading and compiling graph strategies, and the by-name entry and exit checks of one bar.
#include "strategy/graph_strategy.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

namespace zeph {

// Turns a strategy document into a form that can be checked bar by bar. JSON text is read into a
// StrategyConfig, compile parses each condition into an expression, and the two check methods
// evaluate those expressions against a map of named values built for one bar. That map starts as
// the bar's feature columns and has the built-in values written over them, so a built-in wins a
// name clash. The order of the names below is shared state: graph_builtin_values fills its array
// by the same positions, and the boundaries at 5 and 19 split bar, portfolio and position values,
// so a name can't be moved alone.
const std::array<std::string_view, kGraphBuiltinCount> kGraphBuiltinNames = {
    "open",
    "high",
    "low",
    "close",
    "volume",
    "current_balance",
    "initial_capital",
    "total_return_pct",
    "current_drawdown",
    "max_drawdown",
    "peak_balance",
    "total_trades",
    "win_rate",
    "profit_factor",
    "sharpe_ratio",
    "total_pnl",
    "realized_pnl",
    "unrealized_pnl",
    "current_position_pnl",
    "entry_price",
    "peak_price",
    "bars_held",
    "position_pnl_pct",
    "position_pnl",
};

namespace {
// Named because graph_builtin_values may write this slot more than once: first with the
// portfolio's figure, then with the position's when a position is passed.
constexpr std::size_t kUnrealizedPnl = 17;
constexpr std::size_t kFirstVariable = 5;  // after open, high, low, close, volume: the bars' own values
}

std::optional<std::size_t> graph_builtin_index(std::string_view name) {
  // The match is exact and case-sensitive: "close" gives 3, "Close" gives no index.
  for (std::size_t i = 0; i < kGraphBuiltinNames.size(); ++i) {
    if (kGraphBuiltinNames[i] == name) return i;
  }
  return std::nullopt;
}

std::vector<std::string> hidden_feature_column_warnings(std::span<const std::string> columns) {
  std::vector<std::string> out;
  for (const std::string& column : columns) {
    const auto b = graph_builtin_index(column);
    // Columns named like the bar's own values (index 0 to 4) pass without a warning. Of the rest,
    // index 19 splits the wording: bars_held (21) gets the position message, win_rate (12) the
    // portfolio one.
    if (!b || *b < kFirstVariable) continue;
    // The position's values are read in place of the column by simple rules and by graph exit rules; the
    // portfolio's by graph rules alone.
    out.push_back(*b >= kGraphEntryBuiltinCount
                      ? fmt::format("feature column '{}' has the name of the position variable `{}`, which simple "
                                    "rules and graph exit rules read in its place; rename the column to use it in a "
                                    "strategy",
                                    column, column)
                      : fmt::format("feature column '{}' has the name of the portfolio variable `{}`, which graph "
                                    "strategy conditions read in its place; rename the column to use it in a strategy",
                                    column, column));
  }
  return out;
}

std::optional<std::string> reserved_column_name_fault(std::string_view key, std::string_view name) {
  const auto b = graph_builtin_index(name);
  // Simple rules read the bar's timestamp where a row has no cell of that name, so a sparse column would mix the two.
  if (name == "timestamp" || (b && *b < kFirstVariable))
    return fmt::format("{} '{}' is the name of a bar column, which strategy conditions read in place of a feature "
                       "column; choose another name",
                       key, name);
  // The bar names have already returned above, so an index found here is 5 or more.
  if (b)
    return fmt::format("{} '{}' is the name of a strategy variable, which strategy conditions read in place of a "
                       "feature column; choose another name",
                       key, name);
  return std::nullopt;
}

// The accepted keys come from the JsonRecord specialisations in the header. Conditions are still
// plain text after this step; a malformed one only shows up in compile.
std::expected<StrategyConfig, JsonError> read_strategy_config(std::string_view text) {
  return read_json<StrategyConfig>(text);
}
std::expected<EntryRule, JsonError> read_entry_rule(std::string_view text) { return read_json<EntryRule>(text); }
std::expected<ExitRule, JsonError> read_exit_rule(std::string_view text) { return read_json<ExitRule>(text); }

PortfolioState PortfolioState::with_capital(double initial_capital) {
  PortfolioState p;
  p.current_balance = initial_capital;
  // graph_builtin_values divides by this value for total_return_pct, so it has to be set before
  // the state is used in a check.
  p.initial_capital = initial_capital;
  p.peak_balance = initial_capital;
  return p;
}

std::array<double, kGraphBuiltinCount> graph_builtin_values(double open, double high, double low, double close,
                                                            double volume, const PortfolioState& p,
                                                            const PositionSnapshot* position) {
  std::array<double, kGraphBuiltinCount> v{};
  v[0] = open;
  v[1] = high;
  v[2] = low;
  v[3] = close;
  v[4] = volume;
  v[5] = p.current_balance;
  v[6] = p.initial_capital;
  // A percentage, unlike the drawdowns in the next slots, which are fractions: a balance of 10500
  // on a capital of 10000 gives 5.
  v[7] = (p.current_balance - p.initial_capital) / p.initial_capital * 100.0;
  v[8] = p.current_drawdown;
  v[9] = p.max_drawdown;
  v[10] = p.peak_balance;
  v[11] = static_cast<double>(p.total_trades);
  v[12] = p.win_rate;
  v[13] = p.profit_factor;
  v[14] = p.sharpe_ratio;
  v[15] = p.total_pnl;
  v[16] = p.realized_pnl;
  v[kUnrealizedPnl] = p.unrealized_pnl;
  v[18] = p.current_position_pnl;
  if (position) {
    // With a position passed, the portfolio's unrealized figure is dropped even when the position
    // is closed; slots 19 to 23 then keep the zeros from the array's initialisation.
    v[kUnrealizedPnl] = 0.0;
    if (position->is_open) {
      const double e = position->entry_price;
      // Profit as a fraction of the entry price, positive when the trade gains. A short from 100
      // with a close of 95 gives 0.05, so position_pnl_pct is 5, position_pnl is 0.05 (not money),
      // and with a quantity of 2 unrealized_pnl is 10.
      const double f = position->direction < 0 ? (e - close) / e : (close - e) / e;
      v[19] = e;
      v[20] = position->peak_price;
      v[21] = static_cast<double>(position->bars_held);
      v[22] = f * 100.0;
      v[23] = f;
      v[kUnrealizedPnl] = e * f * position->quantity;
    }
  }
  return v;
}

std::int32_t entry_direction(const CompiledEntryCondition& rule) {
  if (rule.direction) return *rule.direction;
  std::string lower(rule.signal);
  // Only ASCII letters lower-case to the letters of "short", so an ASCII fold decides the same as a full one.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The match may be anywhere in the name: "Go_SHORT_2" gives -1. A name without it, such as a
  // generated "entry_0", counts as long.
  return lower.find("short") != std::string::npos ? -1 : 1;
}

std::expected<CompiledStrategy, std::vector<GraphRuleFault>> CompiledStrategy::compile(StrategyConfig config) {
  CompiledStrategy s;
  std::vector<GraphRuleFault> faults;
  s.entry_conditions.reserve(config.entry_rules.size());
  for (std::size_t i = 0; i < config.entry_rules.size(); ++i) {
    const EntryRule& rule = config.entry_rules[i];
    auto expr = ExpressionParser::parse(rule.condition);
    if (!expr) {
      // A bad condition doesn't stop the loop, so one call reports every fault. The index is the
      // rule's place in the document.
      faults.push_back({"entry_rules", i, fmt::format("entry_rules[{}].condition: {}", i, expr.error().display())});
      continue;
    }
    std::string name = rule.signal;
    if (name.empty()) {
      // An absent direction compares unequal to both 1 and -1 and falls through to "entry". Rule 2
      // with direction -1 and no signal becomes "short_2".
      const char* prefix = rule.direction == 1 ? "long" : rule.direction == -1 ? "short" : "entry";
      name = fmt::format("{}_{}", prefix, i);
    }
    s.entry_conditions.push_back({std::move(*expr), std::move(name), rule.direction});
  }
  s.exit_conditions.reserve(config.exit_rules.size());
  for (std::size_t i = 0; i < config.exit_rules.size(); ++i) {
    const ExitRule& rule = config.exit_rules[i];
    auto expr = ExpressionParser::parse(rule.condition);
    if (!expr) {
      faults.push_back({"exit_rules", i, fmt::format("exit_rules[{}].condition: {}", i, expr.error().display())});
      continue;
    }
    s.exit_conditions.push_back({std::move(*expr), rule.reason});
  }
  // All or nothing: a returned strategy has one compiled condition per document rule, at the same
  // index.
  if (!faults.empty()) return std::unexpected(std::move(faults));
  // Moved only after both loops, because their rule references point into config.
  s.config = std::move(config);
  return s;
}

std::expected<CompiledStrategy, std::string> CompiledStrategy::from_config(StrategyConfig config) {
  auto compiled = compile(std::move(config));
  // compile returns an error only with at least one fault in it, so front() has an element.
  if (!compiled) return std::unexpected(std::move(compiled.error().front().message));
  return std::move(*compiled);
}

std::expected<CompiledStrategy, std::string> CompiledStrategy::from_json_string(std::string_view text) {
  auto config = read_strategy_config(text);
  if (!config) return std::unexpected(config.error().text_with_path());
  return from_config(std::move(*config));
}

namespace {

ValueMap value_map(const BarWithFeatures& bar, const PortfolioState& portfolio, const PositionSnapshot* position) {
  ValueMap values = bar.features;
  const auto builtins = graph_builtin_values(bar.open, bar.high, bar.low, bar.close, bar.volume, portfolio, position);
  // An entry check leaves the five position names out instead of supplying zeros. An entry
  // condition on entry_price thus finds the name missing and doesn't fire, unless a feature column
  // has that name.
  const std::size_t count = position ? kGraphBuiltinCount : kGraphEntryBuiltinCount;
  for (std::size_t i = 0; i < count; ++i) values.insert_or_assign(std::string(kGraphBuiltinNames[i]), builtins[i]);
  return values;
}

}  // namespace

std::vector<EntrySignal> CompiledStrategy::check_entry_signals(const BarWithFeatures& bar,
                                                               const PortfolioState& portfolio) const {
  std::vector<EntrySignal> signals;
  const ValueMap values = value_map(bar, portfolio, nullptr);
  for (const CompiledEntryCondition& rule : entry_conditions) {
    auto fired = ExpressionParser::evaluate(rule.expression, values);
    if (!fired) {
      // A missing name is an expected outcome and stays silent; only other errors are printed.
      if (fired.error().kind != ParseError::Kind::UnknownFeature) {
        fmt::print(stderr, "Error evaluating entry condition '{}': {}\n", rule.signal, fired.error().debug());
      }
      continue;
    }
    // Each signal gets its own copy of the whole value map, so the cost grows with the number of
    // rules that fire.
    if (*fired) signals.push_back({rule.signal, values, 1.0, entry_direction(rule)});
  }
  return signals;
}

ExitList CompiledStrategy::check_exit_signals(const BarWithFeatures& bar, const PositionSnapshot& position,
                                              const PortfolioState& portfolio) const {
  ExitList exits;
  const ValueMap values = value_map(bar, portfolio, &position);
  for (const CompiledExitCondition& rule : exit_conditions) {
    auto fired = ExpressionParser::evaluate(rule.expression, values);
    if (!fired) {
      if (fired.error().kind != ParseError::Kind::UnknownFeature) {
        fmt::print(stderr, "Error evaluating exit condition '{}': {}\n", rule.reason, fired.error().debug());
      }
      continue;
    }
    // Fills at the close. The rule's own reason text isn't passed on; callers see only
    // StrategyExit. Nothing ends the check early, so one bar can return several exits.
    if (*fired) exits.emplace_back(bar.close, ExitReason::StrategyExit);
  }
  // A flat snapshot has entry price 0 and direction 0, so the levels below would be 0 and any
  // positive high would count as a stop hit.
  if (!position.is_open) return exits;

  const double e = position.entry_price;
  const bool is_long = position.direction > 0;
  if (config.stop_loss_pct) {
    const double sl = *config.stop_loss_pct;
    // The setting is a fraction despite its name: 0.02 on an entry at 100 puts the stop at 98 for
    // a long and 102 for a short. The exit carries the level itself as its price, not the bar's
    // low or high.
    const double level = is_long ? e * (1.0 - sl) : e * (1.0 + sl);
    if (is_long ? bar.low <= level : bar.high >= level) exits.emplace_back(level, ExitReason::StopLoss);
  }
  if (config.take_profit_pct) {
    const double tp = *config.take_profit_pct;
    const double level = is_long ? e * (1.0 + tp) : e * (1.0 - tp);
    // A wide bar can reach both levels. For a long from 100 with 0.02 and 0.05, a low of 97 and a
    // high of 106 add the stop at 98 first, then the target at 105.
    if (is_long ? bar.high >= level : bar.low <= level) exits.emplace_back(level, ExitReason::TakeProfit);
  }
  // The limit is inclusive: with 3, the exit appears once bars_held is 3 and on each later check
  // while the position stays open.
  if (config.max_hold_bars && position.bars_held >= *config.max_hold_bars) {
    exits.emplace_back(bar.close, ExitReason::MaxHoldTime);
  }
  return exits;
}

std::unordered_set<std::string> CompiledStrategy::referenced_features() const {
  // The set merges names used by several rules or by both lists.
  std::unordered_set<std::string> names;
  for (const auto& rule : entry_conditions) ExpressionParser::collect_features(rule.expression, names);
  for (const auto& rule : exit_conditions) ExpressionParser::collect_features(rule.expression, names);
  return names;
}

std::vector<std::string> CompiledStrategy::unknown_features(std::span<const std::string> available) const {
  // Both lists can be as long as a request: the names are sorted once and searched, never scanned per feature.
  std::vector<std::string_view> known(available.begin(), available.end());
  std::sort(known.begin(), known.end());
  std::vector<std::string> unknown;
  for (const std::string& name : referenced_features()) {
    // Built-ins are accepted whichever list reads them, so a position name in an entry rule isn't
    // reported here.
    if (graph_builtin_index(name)) continue;
    if (std::binary_search(known.begin(), known.end(), std::string_view(name))) continue;
    unknown.push_back(name);
  }
  // The set's iteration order is unspecified; sorting makes the result repeatable.
  std::sort(unknown.begin(), unknown.end());
  return unknown;
}

}  // namespace zeph
