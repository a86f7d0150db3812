// Simple rules compiled once into four condition trees, replayed over the bars into one signal per bar, and the
// driver that checks a rules document, generates its signals and runs the engine on them.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/bar.h"
#include "engine/engine.h"
#include "engine/feature_table.h"
#include "engine/records.h"
#include "strategy/expression.h"
#include "strategy/json_rules.h"

namespace zeph {

// The four rules; an absent tree never fires.
struct CompiledRules {
  std::optional<Expression> entry_long;
  std::optional<Expression> exit_long;
  std::optional<Expression> entry_short;
  std::optional<Expression> exit_short;

  // Blank or absent texts leave their tree absent; the error is a failing parse's display text after its rule's key
  // ("entry_short: Invalid syntax: …"): of the rules that fail, the first that `order` names (the keys in the order a
  // document's text gives them), else the first in declaration order.
  static std::expected<CompiledRules, std::string> from_simple(const JsonRules& rules,
                                                               std::span<const std::string_view> order = {});
  // Conditions grouped by side and joined as "(a) || (b)"; nothing is trimmed or skipped.
  static std::expected<CompiledRules, std::string> from(const JsonRulesList& rules);
};

// The document's four levels, copied onto every signal.
struct BracketLevels {
  std::optional<double> take_profit;
  std::optional<double> stop_loss;
  std::optional<double> take_profit_pct;
  std::optional<double> stop_loss_pct;
};

// One signal per bar: the position the rules want (1 long, -1 short, 0 flat) with the levels. Conditions see the
// row's columns, the bar's close/high/low/open/volume/timestamp where the row has no such column, and the five
// position variables (entry_price, peak_price, bars_held, position_pnl, position_pnl_pct) of the position held
// before the bar's decision. A condition naming a value the bar lacks is false on that bar. Bars beyond the
// table's rows see no columns.
std::vector<BarSignal> generate_signals_from_rules(std::span<const Bar> bars, const FeatureTable& features,
                                                   const CompiledRules& rules, const BracketLevels& levels);

// Feature rows read in place from a row-major block of values (a mapped feature file aligned by row): the cell of
// column c on row i is values[i * width + c], and a NaN cell is absent (a feature file's NaN holds no value). Of two equal names the later column is
// the one read, as in a row's map.
struct RowMajorFeatures {
  const double* values = nullptr;
  std::size_t width = 0;
  std::size_t rows = 0;
  std::span<const std::string> names;  // width names
};

// Row-major feature rows that arrive a block at a time (a feature file read in pieces rather than mapped whole),
// with the same meaning as RowMajorFeatures.
struct RowMajorFeatureBlocks {
  std::size_t width = 0;
  std::size_t rows = 0;
  std::span<const std::string> names;  // width names
  // Fills `into` with rows [first, first + count), count * width values; the error ends the run. Both calls may
  // come from several threads at once, for blocks in any order: rules that do not read the position are worked
  // out for many blocks at once.
  std::function<std::expected<void, std::string>(std::size_t first, std::size_t count, double* into)> read;
  // Optional: sees each block once it is read, before its rows are used.
  std::function<void(std::size_t first, std::size_t count, const double* values)> inspect;
};

// The same generation as one direction per bar (1, -1 or 0): the levels are the same on every bar, so callers
// that run the engine keep them once (run_with_bars_and_directions).
std::vector<std::int8_t> generate_signal_directions(std::span<const Bar> bars, const FeatureTable& features,
                                                    const CompiledRules& rules);
std::vector<std::int8_t> generate_signal_directions(std::span<const Bar> bars, const RowMajorFeatures& features,
                                                    const CompiledRules& rules);
// The same on a range of a table's rows (row 0 of the range is bar 0), read in place.
std::vector<std::int8_t> generate_signal_directions(std::span<const Bar> bars, FeatureRowsView features,
                                                    const CompiledRules& rules);

// Text (list form) to signals for the exit optimiser: (signals, "success"), or (no signals, "JSON error: ...") /
// (no signals, "Compile error: ..."). On success prints the signal count to standard output.
std::pair<std::vector<BarSignal>, std::string> get_signals_from_rules(std::span<const Bar> bars,
                                                                      const FeatureTable& features,
                                                                      std::string_view rules_text);

// A result without trades whose metrics hold one entry, `metric`, with the value 1.
BacktestResult rules_failure_summary(double initial_capital, std::string metric);

// Where a run's advice goes. The command line prints each as a "zeph: warning: ..." line on standard error; the
// server runs many strategies per request (windows, sweep rows), where a line per run would only repeat, so it
// collects them or drops them.
struct RuleWarnings {
  bool print = true;
  std::vector<std::string>* collected = nullptr;  // when not printing: appended here, or dropped when null

  static RuleWarnings printed() { return {}; }
  static RuleWarnings quiet(std::vector<std::string>* into = nullptr) { return {false, into}; }
  void add(std::string text) const;
};

// The warning for a condition name that is neither a column, a bar value nor a position variable.
std::string condition_name_warning(std::string_view name);
// The warnings a run of `rules` on a dataset with these columns would give for its condition names, in the order
// the names first appear.
std::vector<std::string> condition_name_warnings(const CompiledRules& rules, std::span<const std::string> columns);

// Runs a simple-rules document (simple form). Never fails: a size mismatch, an unreadable document or a condition
// that does not compile gives a failure summary. Warnings go to standard error as "zeph: warning: ...": the
// document's keys and condition names. Its levels are the planner's to judge, which every path asks before a run.
BacktestResult run_with_json_rules(BaseTradingEngine& engine, std::span<const Bar> bars, const FeatureTable& features,
                                   std::string_view rules_text,
                                   std::optional<std::span<const Bar>> finer_bars = std::nullopt);
// The same run reading its features in place; the same results as with a table built from them.
BacktestResult run_with_json_rules(BaseTradingEngine& engine, std::span<const Bar> bars,
                                   const RowMajorFeatures& features, std::string_view rules_text,
                                   std::optional<std::span<const Bar>> finer_bars = std::nullopt);
// The same run reading its features a block at a time as the bars are walked, with its warnings sent where
// `warnings` says. Rows are matched to bars by position: the result is that of the run on the whole rows. A read
// that fails ends the run with a failure summary whose metric is "features_read_error:<text>".
BacktestResult run_with_json_rules(BaseTradingEngine& engine, std::span<const Bar> bars,
                                   const RowMajorFeatureBlocks& features, std::string_view rules_text,
                                   std::optional<std::span<const Bar>> finer_bars, const RuleWarnings& warnings);
// The same run on a range of a table's rows, read in place (the results of a run on the sliced table), with its
// warnings sent where `warnings` says.
BacktestResult run_with_json_rules(BaseTradingEngine& engine, std::span<const Bar> bars, FeatureRowsView features,
                                   std::string_view rules_text, std::optional<std::span<const Bar>> finer_bars,
                                   const RuleWarnings& warnings);

}  // namespace zeph
