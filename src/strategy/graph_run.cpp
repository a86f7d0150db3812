// The graph strategy run: names bound to slots once, the bookkeeping replay bar by bar, and the engine run.
#include "strategy/graph_run.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "strategy/compiled_rules.h"
#include "strategy/graph_replay.h"

namespace zeph {
namespace {

// The document's levels and holding limit, judged at the close against the walk's position.
bool level_exit(const StrategyConfig& config, const Bar& bar, const PositionSnapshot& position) {
  if (!position.is_open) return false;
  const double e = position.entry_price;
  const bool is_long = position.direction > 0;
  if (config.stop_loss_pct) {
    const double sl = *config.stop_loss_pct;
    if (is_long ? bar.low <= e * (1.0 - sl) : bar.high >= e * (1.0 + sl)) return true;
  }
  if (config.take_profit_pct) {
    const double tp = *config.take_profit_pct;
    if (is_long ? bar.high >= e * (1.0 + tp) : bar.low <= e * (1.0 - tp)) return true;
  }
  return config.max_hold_bars && position.bars_held >= *config.max_hold_bars;
}

// Where a slot's value comes from on each bar.
struct SlotSource {
  enum class Kind : std::uint8_t { Builtin, Column, Missing };
  Kind kind = Kind::Missing;
  std::size_t index = 0;           // built-in index or column
  const double* values = nullptr;  // the column's cells
};

struct BoundRule {
  SlotProgram program;
  bool can_fire = true;  // false when a name is missing on every bar
  std::int32_t direction = 0;
};

// The conditions of one check (entry or exit) bound to a feature table: each distinct name is resolved once, to a
// built-in of that check's value map or to a column, so a bar is read by index only.
class BoundCheck {
 public:
  BoundCheck(FeatureRowsView rows, std::size_t builtin_count) : rows_(rows), builtin_count_(builtin_count) {}

  BoundRule bind(const Expression& expr) {
    BoundRule rule;
    rule.program = SlotProgram::compile(expr, [&](std::string_view name) { return slot_of(name); });
    for (std::uint32_t s : rule.program.slots()) {
      if (sources_[s].kind == SlotSource::Kind::Missing) rule.can_fire = false;
    }
    values_.assign(sources_.size(), 0.0);
    return rule;
  }

  // The condition on bar `row`; a cell the row lacks makes it false, as an unknown name does in the value map.
  bool fires(const BoundRule& rule, std::size_t row, const std::array<double, kGraphBuiltinCount>& builtins) {
    if (!rule.can_fire) return false;
    for (std::uint32_t s : rule.program.slots()) {
      const SlotSource& src = sources_[s];
      if (src.kind == SlotSource::Kind::Builtin) {
        values_[s] = builtins[src.index];
      } else {
        if (!rows_.table->present(src.index, rows_.first + row)) return false;
        values_[s] = src.values[row];
      }
    }
    return rule.program.evaluate(values_.data());
  }

  // Whether a bound name is a built-in beyond the bar's own prices (the portfolio's or the position's figures),
  // whose value depends on what the strategy did before.
  bool reads_state() const {
    for (const SlotSource& src : sources_)
      if (src.kind == SlotSource::Kind::Builtin && src.index >= kBarBuiltinCount) return true;
    return false;
  }

 private:
  // open, high, low, close, volume lead the built-ins.
  static constexpr std::size_t kBarBuiltinCount = 5;

  std::uint32_t slot_of(std::string_view name) {
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] == name) return static_cast<std::uint32_t>(i);
    }
    SlotSource src;
    // Built-ins hide columns of the same name; position names are built-ins of the exit check only.
    if (auto b = graph_builtin_index(name); b && *b < builtin_count_) {
      src.kind = SlotSource::Kind::Builtin;
      src.index = *b;
    } else if (auto c = rows_.table ? rows_.table->find(name) : std::nullopt) {
      src.kind = SlotSource::Kind::Column;
      src.index = *c;
      src.values = rows_.table->column(*c).data() + rows_.first;
    }
    names_.emplace_back(name);
    sources_.push_back(src);
    return static_cast<std::uint32_t>(names_.size() - 1);
  }

  FeatureRowsView rows_;
  std::size_t builtin_count_;
  std::vector<std::string> names_;
  std::vector<SlotSource> sources_;
  std::vector<double> values_;
};

class CompiledChecks {
 public:
  CompiledChecks(const CompiledStrategy& s, FeatureRowsView table)
      : config_(s.config), entry_(table, kGraphEntryBuiltinCount), exit_(table, kGraphBuiltinCount) {
    for (const auto& rule : s.entry_conditions) {
      entries_.push_back(entry_.bind(rule.expression));
      entries_.back().direction = entry_direction(rule);
    }
    for (const auto& rule : s.exit_conditions) exits_.push_back(exit_.bind(rule.expression));
  }

  // Direction of the first entry rule that fires, in document order.
  // Both forced inline in the walk's loop, which runs them on every bar: clang kept them out of line.
  [[gnu::always_inline]] std::optional<std::int32_t> first_entry(std::size_t i, const Bar& bar,
                                                                 const PortfolioState& portfolio) {
    if (entries_.empty()) return std::nullopt;
    const auto builtins = graph_builtin_values(bar.open, bar.high, bar.low, bar.close, bar.volume, portfolio, nullptr);
    for (const BoundRule& rule : entries_) {
      if (entry_.fires(rule, i, builtins)) return rule.direction;
    }
    return std::nullopt;
  }

  // Whether the exit list of check_exit_signals would be non-empty.
  [[gnu::always_inline]] bool any_exit(std::size_t i, const Bar& bar, const PositionSnapshot& position,
                                       const PortfolioState& portfolio) {
    if (!exits_.empty()) {
      const auto builtins =
          graph_builtin_values(bar.open, bar.high, bar.low, bar.close, bar.volume, portfolio, &position);
      for (const BoundRule& rule : exits_) {
        if (exit_.fires(rule, i, builtins)) return true;
      }
    }
    return level_exit(config_, bar, position);
  }

  bool reads_state() const { return entry_.reads_state() || exit_.reads_state(); }

 private:
  const StrategyConfig& config_;
  BoundCheck entry_, exit_;
  std::vector<BoundRule> entries_, exits_;
};

// The rule results of every bar, for a strategy whose conditions read only bars and columns: what CompiledChecks
// answers on that bar, whatever the position and the portfolio.
struct BarRuleTable {
  static constexpr std::uint8_t kEntry = 1, kExit = 2;
  std::vector<std::int32_t> entry_direction;
  std::vector<std::uint8_t> fires;
};

BarRuleTable tabulate_rules(std::span<const Bar> bars, CompiledChecks& checks) {
  BarRuleTable t;
  t.entry_direction.resize(bars.size());
  t.fires.resize(bars.size());
  const PortfolioState portfolio = PortfolioState::with_capital(1.0);
  const PositionSnapshot flat{};
  for (std::size_t i = 0; i < bars.size(); ++i) {
    std::uint8_t f = 0;
    if (auto d = checks.first_entry(i, bars[i], portfolio)) {
      f |= BarRuleTable::kEntry;
      t.entry_direction[i] = *d;
    }
    // Flat, so only the exit rules can answer.
    if (checks.any_exit(i, bars[i], flat, portfolio)) f |= BarRuleTable::kExit;
    t.fires[i] = f;
  }
  return t;
}

// The walk of walk_directions with each bar's rule results read from the table, bar for bar the same directions,
// written for a grid's many walks: only what the directions depend on is kept (the side held, the entry's close,
// the bars held), and a point's level prices are worked out once per entry, in the very expressions level_exit
// evaluates on every bar.
void walk_tabulated(std::span<const Bar> bars, const BarRuleTable& table, const StrategyConfig& config,
                    std::vector<std::int8_t>& out) {
  const std::size_t n = bars.size();
  out.resize(n);
  std::int8_t* const dir = out.data();
  const std::uint8_t* const fires = table.fires.data();
  const std::int32_t* const entry_direction = table.entry_direction.data();
  const bool has_sl = config.stop_loss_pct.has_value(), has_tp = config.take_profit_pct.has_value();
  const double sl = config.stop_loss_pct.value_or(0.0), tp = config.take_profit_pct.value_or(0.0);
  const bool has_limit = config.max_hold_bars.has_value();
  const std::uint64_t limit = config.max_hold_bars.value_or(0);
  auto code = [](std::int32_t d) {
    return d == 1 || d == -1 || d == 0 ? static_cast<std::int8_t>(d) : std::int8_t{2};
  };
  std::size_t i = 0;
  while (i < n) {
    if (!(fires[i] & BarRuleTable::kEntry)) {
      dir[i++] = 0;
      continue;
    }
    // Open at bar i's close; a side that is not long is judged as a short, as level_exit judges it.
    std::int32_t d = entry_direction[i];
    for (;;) {
      const double e = bars[i].close;
      const bool is_long = d > 0;
      const double stop = is_long ? e * (1.0 - sl) : e * (1.0 + sl);
      const double take = is_long ? e * (1.0 + tp) : e * (1.0 - tp);
      const std::int8_t held = code(d);
      dir[i++] = held;
      std::uint64_t bars_held = 0;
      bool closed = false;
      for (; i < n; ++i) {
        const Bar& bar = bars[i];
        ++bars_held;
        const bool exit =
            (fires[i] & BarRuleTable::kExit) ||
            (has_sl && (is_long ? bar.low <= stop : bar.high >= stop)) ||
            (has_tp && (is_long ? bar.high >= take : bar.low <= take)) || (has_limit && bars_held >= limit);
        if (exit) {
          closed = true;
          break;
        }
        dir[i] = held;
      }
      if (!closed) break;
      // Closed at bar i's close: an entry to any side but the one closed opens there.
      if ((fires[i] & BarRuleTable::kEntry) && entry_direction[i] != d) {
        d = entry_direction[i];
        continue;
      }
      dir[i++] = 0;
      break;
    }
  }
}

// The checks of CompiledStrategy on value maps built per bar from the table row.
class ByNameChecks {
 public:
  ByNameChecks(const CompiledStrategy& s, FeatureRowsView rows) : strategy_(s), rows_(rows) {}

  std::optional<std::int32_t> first_entry(std::size_t i, const Bar& bar, const PortfolioState& portfolio) {
    auto signals = strategy_.check_entry_signals(with_features(i, bar), portfolio);
    if (signals.empty()) return std::nullopt;
    return signals.front().direction;
  }
  bool any_exit(std::size_t i, const Bar& bar, const PositionSnapshot& position, const PortfolioState& portfolio) {
    return !strategy_.check_exit_signals(with_features(i, bar), position, portfolio).empty();
  }

 private:
  BarWithFeatures with_features(std::size_t i, const Bar& bar) const {
    BarWithFeatures b;
    const FeatureTable* table = rows_.table;
    for (std::size_t c = 0; table != nullptr && c < table->column_count(); ++c) {
      const std::size_t row = rows_.first + i;
      if (table->present(c, row)) b.features.insert_or_assign(table->names()[c], table->value(c, row));
    }
    b.features.try_emplace("open", bar.open);
    b.features.try_emplace("high", bar.high);
    b.features.try_emplace("low", bar.low);
    b.features.try_emplace("close", bar.close);
    b.features.try_emplace("volume", bar.volume);
    b.timestamp = bar.timestamp;
    b.open = bar.open;
    b.high = bar.high;
    b.low = bar.low;
    b.close = bar.close;
    b.volume = bar.volume;
    return b;
  }

  const CompiledStrategy& strategy_;
  FeatureRowsView rows_;
};

// The signal of the bar a position opens on: its direction and the levels the settings put around the close.
BarSignal entry_signal(BarSignal holding, std::int32_t direction, double close, const StrategyConfig& config) {
  BarSignal entry = holding;
  entry.direction = direction;
  if (config.take_profit_pct) {
    const double tp = *config.take_profit_pct;
    entry.take_profit = direction > 0 ? close * (1.0 + tp) : close * (1.0 - tp);
  }
  if (config.stop_loss_pct) {
    const double sl = *config.stop_loss_pct;
    entry.stop_loss = direction > 0 ? close * (1.0 - sl) : close * (1.0 + sl);
  }
  return entry;
}

// One signal per bar from the walk: the held direction, the entry bar's levels, nothing while flat.
struct SignalSteps {
  const StrategyConfig& config;
  const GraphReplayBook& book;
  std::vector<BarSignal>& records;
  BarSignal holding;

  void held(std::size_t) {
    holding.direction = book.direction;
    records.push_back(holding);
  }
  void closed(std::size_t, const Bar&, double) {}
  void flat(std::size_t) { records.push_back(BarSignal{}); }
  void opened(std::size_t, const Bar& bar) {
    records.push_back(entry_signal(holding, book.direction, bar.close, config));
  }
};

template <class Checks>
std::vector<BarSignal> replay(std::span<const Bar> bars, const StrategyConfig& config, double initial_capital,
                              Checks& checks) {
  std::vector<BarSignal> records;
  records.reserve(bars.size());
  GraphReplayBook book(initial_capital);
  SignalSteps steps{config, book, records, BarSignal{}};
  steps.holding.take_profit_pct = config.take_profit_pct;
  steps.holding.stop_loss_pct = config.stop_loss_pct;
  walk_graph(bars, config, book, checks, steps);
  return records;
}

// The same walk at one byte per bar. Every signal above carries the document's level fractions beside its
// direction, and the engine reads an entry's absolute levels only where no fraction is given, so a direction per
// bar with graph_signal_levels is the same signal list. A direction the engine neither holds nor opens (anything
// but -1, 0 and 1) is written as 2, which it treats alike.
struct DirectionSteps {
  const GraphReplayBook& book;
  std::int8_t* out;

  void write(std::size_t i) {
    const std::int32_t d = book.direction;
    out[i] = d == 1 || d == -1 || d == 0 ? static_cast<std::int8_t>(d) : std::int8_t{2};
  }
  void held(std::size_t i) { write(i); }
  void closed(std::size_t, const Bar&, double) {}
  void flat(std::size_t i) { out[i] = 0; }
  void opened(std::size_t i, const Bar&) { write(i); }
};

template <class Checks>
void walk_directions(std::span<const Bar> bars, const StrategyConfig& config, double initial_capital, Checks& checks,
                     std::vector<std::int8_t>& out) {
  out.resize(bars.size());
  GraphReplayBook book(initial_capital);
  DirectionSteps steps{book, out.data()};
  walk_graph(bars, config, book, checks, steps);
}

BacktestResult run_directions(BaseTradingEngine& engine, std::span<const Bar> bars,
                              std::span<const std::int8_t> directions, const StrategyConfig& config,
                              std::optional<std::span<const Bar>> finer_bars) {
  engine.config.order_size_fraction = config.position_size.value_or(1.0);
  const BarSignal levels = graph_signal_levels(config);
  return finer_bars ? engine.run_intrabar_with_bars_and_directions(bars, *finer_bars, directions, levels)
                    : engine.run_with_bars_and_directions(bars, directions, levels);
}

}  // namespace

BarSignal graph_signal_levels(const StrategyConfig& config) {
  BarSignal levels;
  levels.take_profit_pct = config.take_profit_pct;
  levels.stop_loss_pct = config.stop_loss_pct;
  return levels;
}

void generate_graph_directions(std::span<const Bar> bars, FeatureRowsView features, const CompiledStrategy& strategy,
                               double initial_capital, std::vector<std::int8_t>& out) {
  CompiledChecks checks(strategy, features);
  walk_directions(bars, strategy.config, initial_capital, checks, out);
}

struct GraphLevelGrid::Rules {
  std::optional<BarRuleTable> table;
};

GraphLevelGrid::GraphLevelGrid(std::span<const Bar> bars, FeatureRowsView features, const CompiledStrategy& strategy)
    : bars_(bars), features_(features), rules_(std::make_unique<Rules>()) {
  CompiledChecks checks(strategy, features);
  if (!checks.reads_state() && features.rows() == bars.size()) rules_->table = tabulate_rules(bars, checks);
}

GraphLevelGrid::~GraphLevelGrid() = default;

bool GraphLevelGrid::tabulated() const { return rules_->table.has_value(); }

bool GraphLevelGrid::walk(const CompiledStrategy& point, double initial_capital,
                          std::vector<std::int8_t>& directions) const {
  if (features_.rows() != bars_.size()) return false;
  if (rules_->table) {
    walk_tabulated(bars_, *rules_->table, point.config, directions);
  } else {
    generate_graph_directions(bars_, features_, point, initial_capital, directions);
  }
  return true;
}

BacktestResult GraphLevelGrid::run(BaseTradingEngine& engine, const CompiledStrategy& point,
                                   std::optional<std::span<const Bar>> finer_bars,
                                   std::vector<std::int8_t>& directions) const {
  const double initial_capital = engine.config.initial_capital;
  if (!walk(point, initial_capital, directions)) return rules_failure_summary(initial_capital, "features_size_mismatch");
  return run_directions(engine, bars_, directions, point.config, finer_bars);
}

std::vector<BarSignal> generate_graph_signals(std::span<const Bar> bars, const FeatureTable& features,
                                              const CompiledStrategy& strategy, double initial_capital,
                                              GraphEvaluation evaluation) {
  return generate_graph_signals(bars, FeatureRowsView(features), strategy, initial_capital, evaluation);
}

std::vector<BarSignal> generate_graph_signals(std::span<const Bar> bars, FeatureRowsView features,
                                              const CompiledStrategy& strategy, double initial_capital,
                                              GraphEvaluation evaluation) {
  if (evaluation == GraphEvaluation::ByName) {
    ByNameChecks checks(strategy, features);
    return replay(bars, strategy.config, initial_capital, checks);
  }
  CompiledChecks checks(strategy, features);
  return replay(bars, strategy.config, initial_capital, checks);
}

BacktestResult run_with_graph_strategy_rules(BaseTradingEngine& engine, std::span<const Bar> bars,
                                             const FeatureTable& features, std::string_view strategy_text,
                                             std::optional<std::span<const Bar>> finer_bars) {
  return run_with_graph_strategy_rules(engine, bars, FeatureRowsView(features), strategy_text, finer_bars);
}

BacktestResult run_with_graph_strategy_rules(BaseTradingEngine& engine, std::span<const Bar> bars,
                                             FeatureRowsView features, std::string_view strategy_text,
                                             std::optional<std::span<const Bar>> finer_bars) {
  const double initial_capital = engine.config.initial_capital;
  if (features.rows() != bars.size()) return rules_failure_summary(initial_capital, "features_size_mismatch");
  auto strategy = CompiledStrategy::from_json_string(strategy_text);
  if (!strategy) return rules_failure_summary(initial_capital, "graph_strategy_parse_error:" + strategy.error());
  return run_compiled_graph_strategy(engine, bars, features, *strategy, finer_bars);
}

BacktestResult run_compiled_graph_strategy(BaseTradingEngine& engine, std::span<const Bar> bars,
                                           FeatureRowsView features, const CompiledStrategy& strategy,
                                           std::optional<std::span<const Bar>> finer_bars) {
  const double initial_capital = engine.config.initial_capital;
  if (features.rows() != bars.size()) return rules_failure_summary(initial_capital, "features_size_mismatch");
  std::vector<std::int8_t> directions;
  generate_graph_directions(bars, features, strategy, initial_capital, directions);
  return run_directions(engine, bars, directions, strategy.config, finer_bars);
}

}  // namespace zeph
