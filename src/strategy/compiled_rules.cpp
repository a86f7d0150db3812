// Compiling simple rules, generating their per-bar signals, and the simple-rules run driver.
#include "strategy/compiled_rules.h"

#include <fmt/format.h>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <unordered_map>

#include "base/text.h"

namespace zeph {

namespace {

std::expected<std::optional<Expression>, std::string> parse_rule(const std::optional<std::string>& text) {
  if (!text) return std::optional<Expression>();
  auto e = ExpressionParser::parse(*text);
  if (!e) return std::unexpected(e.error().display());
  return std::optional<Expression>(std::move(*e));
}

// Where a name's value comes from on each bar, resolved once per run.
enum class Source : std::uint8_t {
  // Position variables: always present, never shadowed by a column.
  EntryPrice,
  PeakPrice,
  BarsHeld,
  PositionPnl,
  PositionPnlPct,
  Column,       // a feature column without a bar fallback: missing where the cell is absent
  ColumnOrBar,  // a timestamp column: the cell where present, else the bar's timestamp
  BarOnly,      // a bar value with no column of that name
  Missing,      // no bar ever has it
};
enum class BarField : std::uint8_t { Close, High, Low, Open, Volume, Timestamp };

struct SlotSource {
  Source kind = Source::Missing;
  BarField field = BarField::Close;
  std::size_t column = 0;
  const double* values = nullptr;
};

double bar_value(const Bar& bar, BarField f) {
  switch (f) {
    case BarField::Close:
      return bar.close;
    case BarField::High:
      return bar.high;
    case BarField::Low:
      return bar.low;
    case BarField::Open:
      return bar.open;
    case BarField::Volume:
      return bar.volume;
    case BarField::Timestamp:
      return static_cast<double>(bar.timestamp);
  }
  return 0.0;
}

std::optional<BarField> bar_field_of(std::string_view name) {
  if (name == "close") return BarField::Close;
  if (name == "high") return BarField::High;
  if (name == "low") return BarField::Low;
  if (name == "open") return BarField::Open;
  if (name == "volume") return BarField::Volume;
  if (name == "timestamp") return BarField::Timestamp;
  return std::nullopt;
}

std::optional<Source> position_variable_of(std::string_view name) {
  if (name == "entry_price") return Source::EntryPrice;
  if (name == "peak_price") return Source::PeakPrice;
  if (name == "bars_held") return Source::BarsHeld;
  if (name == "position_pnl") return Source::PositionPnl;
  if (name == "position_pnl_pct") return Source::PositionPnlPct;
  return std::nullopt;
}

// How a rule set reads a range of a feature table's rows: contiguous columns with presence bits.
struct TableColumns {
  FeatureRowsView view;

  std::size_t rows() const { return view.count; }
  std::optional<std::size_t> find(std::string_view name) const {
    if (view.table == nullptr) return std::nullopt;
    return view.table->find(name);
  }
  const double* base(std::size_t col) const { return view.table->column(col).data() + view.first; }
  std::size_t stride() const { return 1; }
  bool present(std::size_t col, std::size_t row, double) const { return view.table->present(col, view.first + row); }
};

// How a rule set reads row-major features in place, one row every `width` values. They come from a feature file,
// where a NaN cell holds no value: it is absent, as a table read from the same file holds it.
struct RowMajorColumns {
  const RowMajorFeatures& features;

  std::size_t rows() const { return features.rows; }
  std::optional<std::size_t> find(std::string_view name) const {
    // The later of two equal names is the one a row's map keeps.
    for (std::size_t c = features.names.size(); c-- > 0;)
      if (features.names[c] == name) return c;
    return std::nullopt;
  }
  // A run without feature columns has no values at all: no offset from a null pointer.
  const double* base(std::size_t col) const { return features.values ? features.values + col : nullptr; }
  std::size_t stride() const { return features.width; }
  bool present(std::size_t, std::size_t, double value) const { return value == value; }
};

struct BoundRule {
  bool active = false;  // has a tree that some bar could satisfy
  SlotProgram program;
};

// The four rules of a set, in the order a RuleSet keeps them.
enum RuleIndex : unsigned { kEntryLong, kExitLong, kEntryShort, kExitShort };

// One bar's decision from the position held before it, asking `fires(rule)` only of the rules it reads: an exit
// while in a position, an entry (long first) while flat; a bar that exits does not enter. The new state (1 long,
// -1 short, 0 flat) is the bar's direction.
template <class Fires>
int decide(int& state, const Fires& fires) {
  if (state == 1) {
    if (fires(kExitLong)) state = 0;
  } else if (state == -1) {
    if (fires(kExitShort)) state = 0;
  } else if (fires(kEntryLong)) {
    state = 1;
  } else if (fires(kEntryShort)) {
    state = -1;
  }
  return state;
}

// The four rules bound to one set of feature columns: every name a slot, every slot a source.
template <class Columns>
class RuleSet {
 public:
  RuleSet(const CompiledRules& rules, Columns columns)
      : table_(columns), rows_(columns.rows()), stride_(columns.stride()) {
    rules_[kEntryLong] = bind(rules.entry_long);
    rules_[kExitLong] = bind(rules.exit_long);
    rules_[kEntryShort] = bind(rules.entry_short);
    rules_[kExitShort] = bind(rules.exit_short);
    values_.assign(sources_.size(), 0.0);
  }

  // Names that are neither a column, a bar value nor a position variable, in order of first appearance.
  std::vector<std::string> missing_names() const {
    std::vector<std::pair<std::uint32_t, std::string>> found;
    for (const auto& [name, slot] : slot_by_name_)
      if (sources_[slot].kind == Source::Missing) found.emplace_back(slot, name);
    std::sort(found.begin(), found.end());
    std::vector<std::string> names;
    for (auto& f : found) names.push_back(std::move(f.second));
    return names;
  }

  // Whether any condition reads the position (entry_price, bars_held, …), which only a walk in bar order knows.
  bool reads_position() const {
    return std::any_of(sources_.begin(), sources_.end(), [](const SlotSource& s) {
      return s.kind == Source::EntryPrice || s.kind == Source::PeakPrice || s.kind == Source::BarsHeld ||
             s.kind == Source::PositionPnl || s.kind == Source::PositionPnlPct;
    });
  }

  const BoundRule& rule(RuleIndex k) const { return rules_[k]; }

  // The rule as a condition on bar i; a value the bar lacks makes it false, as a failed evaluation does.
  bool fires(const BoundRule& rule, std::size_t i, const Bar& bar, const std::array<double, 5>& position) {
    if (!rule.active) return false;
    for (std::uint32_t s : rule.program.slots()) {
      const SlotSource& src = sources_[s];
      switch (src.kind) {
        case Source::EntryPrice:
        case Source::PeakPrice:
        case Source::BarsHeld:
        case Source::PositionPnl:
        case Source::PositionPnlPct:
          values_[s] = position[static_cast<std::size_t>(src.kind)];
          break;
        case Source::Column: {
          if (i >= rows_) return false;
          const double v = src.values[(i - first_row_) * stride_];
          if (!table_.present(src.column, i, v)) return false;
          values_[s] = v;
          break;
        }
        case Source::ColumnOrBar: {
          const double v = i < rows_ ? src.values[(i - first_row_) * stride_] : 0.0;
          values_[s] = (i < rows_ && table_.present(src.column, i, v)) ? v : bar_value(bar, src.field);
          break;
        }
        case Source::BarOnly:
          values_[s] = bar_value(bar, src.field);
          break;
        case Source::Missing:
          return false;
      }
    }
    return rule.program.evaluate(values_.data());
  }

  // What fires() answers for bars [first, first + count) (bars[k] is bar first + k), for every rule at once as
  // the bits of out[k], bit 1 << k for rule k of RuleIndex. Only for rules that do not read
  // the position (reads_position()); the rows are taken a stretch at a time, each operator over the whole stretch.
  void rule_bits_block(std::size_t first, std::size_t count, const Bar* bars, std::int8_t* out) {
    if (slot_columns_.empty() && !sources_.empty()) {
      std::size_t depth = 1;
      for (const BoundRule& r : rules_) depth = std::max(depth, r.program.stack_depth());
      slot_rows_.resize(sources_.size() * kEvalRows);
      slot_present_.resize(sources_.size() * kEvalRows);
      stack_.resize(depth * kEvalRows);
      for (std::size_t s = 0; s < sources_.size(); ++s) slot_columns_.push_back(slot_rows_.data() + s * kEvalRows);
    }
    for (std::size_t done = 0; done < count; done += kEvalRows) {
      const std::size_t n = std::min(kEvalRows, count - done);
      gather(first + done, n, bars + done);
      std::fill_n(out + done, n, std::int8_t{0});
      for (std::size_t r = 0; r < rules_.size(); ++r) {
        const BoundRule& rule = rules_[r];
        if (!rule.active) continue;
        std::array<std::uint8_t, kEvalRows> ok;
        std::fill_n(ok.begin(), n, std::uint8_t{1});
        for (std::uint32_t s : rule.program.slots()) {
          const std::uint8_t* present = slot_present_.data() + s * kEvalRows;
          for (std::size_t k = 0; k < n; ++k) ok[k] &= present[k];
        }
        std::array<double, kEvalRows> value;
        rule.program.evaluate_block(slot_columns_.data(), n, value.data(), stack_.data());
        const auto bit = static_cast<std::int8_t>(1 << r);
        for (std::size_t k = 0; k < n; ++k)
          out[done + k] = static_cast<std::int8_t>(out[done + k] | ((ok[k] && value[k] != 0.0) ? bit : 0));
      }
    }
  }

  // Row-major rows that arrive a block at a time: from now on row `first` is at `values` (stride as before), and
  // only rows of that block are asked for.
  void rebase(const double* values, std::size_t first) {
    first_row_ = first;
    for (SlotSource& src : sources_) {
      if (src.kind == Source::Column || src.kind == Source::ColumnOrBar) src.values = values + src.column;
    }
  }

 private:
  BoundRule bind(const std::optional<Expression>& expr) {
    BoundRule r;
    if (!expr) return r;
    r.program = SlotProgram::compile(*expr, [&](std::string_view name) { return slot_of(name); });
    r.active = true;
    for (std::uint32_t s : r.program.slots()) {
      if (sources_[s].kind == Source::Missing) r.active = false;
    }
    return r;
  }

  // Hashed, so that a condition with many distinct names compiles in linear time.
  std::uint32_t slot_of(std::string_view name) {
    if (auto it = slot_by_name_.find(name); it != slot_by_name_.end()) return it->second;
    SlotSource src;
    const auto column = table_.find(name);
    const auto field = bar_field_of(name);
    if (auto pv = position_variable_of(name)) {
      src.kind = *pv;
    } else if (column && field && *field != BarField::Timestamp) {
      // A feature file's own price or volume column (a .fchunk, a sibling CSV) never stands in for the bar's: the
      // fills, the graph strategies and the grids all read the bar, so a condition does too.
      src.kind = Source::BarOnly;
      src.field = *field;
    } else if (column && field) {
      src = {Source::ColumnOrBar, *field, *column, table_.base(*column)};
    } else if (column) {
      src = {Source::Column, BarField::Close, *column, table_.base(*column)};
    } else if (field) {
      src.kind = Source::BarOnly;
      src.field = *field;
    }
    const auto slot = static_cast<std::uint32_t>(sources_.size());
    slot_by_name_.emplace(std::string(name), slot);
    sources_.push_back(src);
    return slot;
  }

  // Every slot's value on bars [first, first + n) with whether the bar has it, as fires() reads them.
  void gather(std::size_t first, std::size_t n, const Bar* bars) {
    for (std::size_t s = 0; s < sources_.size(); ++s) {
      const SlotSource& src = sources_[s];
      double* value = slot_rows_.data() + s * kEvalRows;
      std::uint8_t* present = slot_present_.data() + s * kEvalRows;
      const auto cell = [&](std::size_t i) { return i < rows_ ? src.values[(i - first_row_) * stride_] : 0.0; };
      switch (src.kind) {
        case Source::Column:
          for (std::size_t k = 0; k < n; ++k) {
            value[k] = cell(first + k);
            present[k] = first + k < rows_ && table_.present(src.column, first + k, value[k]);
          }
          break;
        case Source::ColumnOrBar:
          for (std::size_t k = 0; k < n; ++k) {
            const double v = cell(first + k);
            const bool has = first + k < rows_ && table_.present(src.column, first + k, v);
            value[k] = has ? v : bar_value(bars[k], src.field);
            present[k] = 1;
          }
          break;
        case Source::BarOnly:
          for (std::size_t k = 0; k < n; ++k) value[k] = bar_value(bars[k], src.field);
          std::fill_n(present, n, std::uint8_t{1});
          break;
        default:  // no bar has it (the position is never read here)
          std::fill_n(value, n, 0.0);
          std::fill_n(present, n, std::uint8_t{0});
          break;
      }
    }
  }

  static constexpr std::size_t kEvalRows = 256;

  Columns table_;
  std::size_t rows_;
  std::size_t stride_;
  std::size_t first_row_ = 0;  // the row that src.values points at
  std::unordered_map<std::string, std::uint32_t, ValueMapHash, std::equal_to<>> slot_by_name_;
  std::vector<SlotSource> sources_;
  std::vector<double> values_;
  std::array<BoundRule, 4> rules_;
  // rule_bits_block's rows, made on its first use: each slot's values and presence, and the evaluation's stack.
  std::vector<double> slot_rows_;
  std::vector<std::uint8_t> slot_present_;
  std::vector<const double*> slot_columns_;
  std::vector<double> stack_;
};

std::string join_conditions(const std::vector<const std::string*>& conditions) {
  if (conditions.size() == 1) return *conditions[0];
  std::string text = "(";
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    if (i) text += ") || (";
    text += *conditions[i];
  }
  text += ")";
  return text;
}

}  // namespace

std::expected<CompiledRules, std::string> CompiledRules::from_simple(const JsonRules& rules,
                                                                     std::span<const std::string_view> order) {
  auto field = [](const std::optional<std::string>& text) -> std::optional<std::string> {
    if (!text || trim_unicode_whitespace(*text).empty()) return std::nullopt;
    return text;
  };
  constexpr std::array<std::string_view, 4> kKeys = {"entry_long", "exit_long", "entry_short", "exit_short"};
  std::array<std::expected<std::optional<Expression>, std::string>, 4> parsed = {
      parse_rule(field(rules.entry_long)), parse_rule(field(rules.exit_long)), parse_rule(field(rules.entry_short)),
      parse_rule(field(rules.exit_short))};
  // A failure names its rule's key: a document has four, and the first of them its text holds is the one named.
  auto failed = [&](std::string_view key) -> std::optional<std::string> {
    const auto at = static_cast<std::size_t>(std::find(kKeys.begin(), kKeys.end(), key) - kKeys.begin());
    if (at == kKeys.size() || parsed[at]) return std::nullopt;
    return fmt::format("{}: {}", key, parsed[at].error());
  };
  for (std::string_view key : order)
    if (auto e = failed(key)) return std::unexpected(std::move(*e));
  for (std::string_view key : kKeys)
    if (auto e = failed(key)) return std::unexpected(std::move(*e));
  CompiledRules out;
  out.entry_long = std::move(*parsed[0]);
  out.exit_long = std::move(*parsed[1]);
  out.entry_short = std::move(*parsed[2]);
  out.exit_short = std::move(*parsed[3]);
  return out;
}

std::expected<CompiledRules, std::string> CompiledRules::from(const JsonRulesList& rules) {
  std::vector<const std::string*> entry_long, exit_long, entry_short, exit_short;
  for (const JsonRule& r : rules.entry_rules) {
    if (r.direction == 1)
      entry_long.push_back(&r.condition);
    else if (r.direction == -1)
      entry_short.push_back(&r.condition);
  }
  if (rules.entry_long) entry_long.push_back(&*rules.entry_long);
  for (const JsonRule& r : rules.exit_rules) {
    if (r.direction == 0 || r.direction == 1) exit_long.push_back(&r.condition);
    if (r.direction == 0 || r.direction == -1) exit_short.push_back(&r.condition);
  }
  if (rules.exit_long) exit_long.push_back(&*rules.exit_long);

  auto text_of = [](const std::vector<const std::string*>& list) -> std::optional<std::string> {
    if (list.empty()) return std::nullopt;
    return join_conditions(list);
  };
  CompiledRules out;
  auto el = parse_rule(text_of(entry_long));
  if (!el) return std::unexpected(el.error());
  auto xl = parse_rule(text_of(exit_long));
  if (!xl) return std::unexpected(xl.error());
  auto es = parse_rule(text_of(entry_short));
  if (!es) return std::unexpected(es.error());
  auto xs = parse_rule(text_of(exit_short));
  if (!xs) return std::unexpected(xs.error());
  out.entry_long = std::move(*el);
  out.exit_long = std::move(*xl);
  out.entry_short = std::move(*es);
  out.exit_short = std::move(*xs);
  return out;
}

namespace {

// The position the rules want, bar after bar: the rule set and the simulated position its conditions read.
template <class Columns>
class DirectionWalk {
 public:
  DirectionWalk(const CompiledRules& rules, Columns columns) : set_(rules, columns) {}

  RuleSet<Columns>& rules() { return set_; }

  // Bars must come in order, each once.
  std::int8_t next(std::size_t i, const Bar& bar) {
    if (state_ == 1 && bar.high > extreme_price_) extreme_price_ = bar.high;
    if (state_ == -1 && bar.low < extreme_price_) extreme_price_ = bar.low;
    if (state_ != 0) {
      bars_held_ += 1.0;
      const double pnl =
          state_ == 1 ? (bar.close - entry_price_) / entry_price_ : (entry_price_ - bar.close) / entry_price_;
      position_ = {entry_price_, extreme_price_, bars_held_, pnl, pnl * 100.0};
    } else {
      position_ = {};
    }

    // Evaluation has no side effects, so only the rules the decision reads are evaluated.
    const int before = state_;
    decide(state_, [&](RuleIndex k) { return set_.fires(set_.rule(k), i, bar, position_); });
    if (before == 0 && state_ != 0) {
      entry_price_ = bar.close;
      extreme_price_ = state_ == 1 ? bar.high : bar.low;
      bars_held_ = 0.0;
    }
    return static_cast<std::int8_t>(state_);
  }

 private:
  RuleSet<Columns> set_;
  int state_ = 0;  // 1 long, -1 short, 0 flat
  double entry_price_ = 0.0;
  double extreme_price_ = 0.0;
  double bars_held_ = 0.0;
  std::array<double, 5> position_{};  // entry_price, peak_price, bars_held, position_pnl, position_pnl_pct
};

// Rules that do not read the position give each bar the same results whatever the walk did before it, so they
// are worked out for all bars at once on the pool, a bit for each rule, and the walk then only follows the bits.
// Below this many bars the walk reads the rows itself: the pool would cost more than it saves.
constexpr std::size_t kParallelRuleRows = std::size_t{1} << 15;
// Bars per task of the table path: enough that copying the rule set for it costs nothing by comparison.
constexpr std::size_t kRuleTaskRows = std::size_t{1} << 13;

// Each bar's rule bits replaced by its direction, decided as the walk decides.
void follow_rule_bits(std::span<std::int8_t> directions) {
  int state = 0;
  for (std::int8_t& d : directions) {
    const auto bits = static_cast<unsigned>(d);
    d = static_cast<std::int8_t>(decide(state, [bits](RuleIndex k) { return ((bits >> k) & 1u) != 0; }));
  }
}

template <class Columns>
std::vector<std::int8_t> directions_from(std::span<const Bar> bars, Columns columns, const CompiledRules& rules) {
  std::vector<std::int8_t> directions(bars.size());
  DirectionWalk<Columns> walk(rules, columns);
  if (bars.size() >= kParallelRuleRows && !walk.rules().reads_position()) {
    const RuleSet<Columns>& bound = walk.rules();
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, bars.size(), kRuleTaskRows), [&](const auto& range) {
      RuleSet<Columns> set = bound;
      set.rule_bits_block(range.begin(), range.size(), bars.data() + range.begin(), directions.data() + range.begin());
    });
    follow_rule_bits(directions);
    return directions;
  }
  for (std::size_t i = 0; i < bars.size(); ++i) directions[i] = walk.next(i, bars[i]);
  return directions;
}

// Rows per block of a feature file read in pieces: a buffer of a few hundred KiB stays in cache and is reused
// for every block, so the file's pages are never touched by the program itself.
constexpr std::size_t kBlockBytes = std::size_t{256} << 10;
constexpr std::size_t kTaskBlockBytes = std::size_t{64} << 10;

// The rows of block [first, first + count) that the file has, read and shown to the caller's check.
std::size_t rows_in_file(const RowMajorFeatureBlocks& features, std::size_t first, std::size_t count) {
  // Rows past the file's end are never read: the conditions see no columns there.
  return first < features.rows ? std::min(count, features.rows - first) : 0;
}

std::expected<void, std::string> read_block(const RowMajorFeatureBlocks& features, std::size_t first,
                                            std::size_t have, double* into) {
  if (have == 0 || features.width == 0) return {};
  if (auto r = features.read(first, have, into); !r) return r;
  if (features.inspect) features.inspect(first, have, into);
  return {};
}

std::expected<std::vector<std::int8_t>, std::string> directions_from_blocks(std::span<const Bar> bars,
                                                                            const RowMajorFeatureBlocks& features,
                                                                            const CompiledRules& rules) {
  std::vector<std::int8_t> directions(bars.size());
  const std::size_t width = std::max<std::size_t>(features.width, 1);
  const std::size_t block_rows = std::max<std::size_t>(kBlockBytes / 8 / width, 1);
  std::vector<double> block(features.width == 0 ? 0 : block_rows * features.width);
  // The view's values are only read through rebase; until the first block nothing is read.
  const RowMajorFeatures shape{block.data(), features.width, features.rows, features.names};
  DirectionWalk<RowMajorColumns> walk(rules, RowMajorColumns{shape});
  if (bars.size() >= kParallelRuleRows && !walk.rules().reads_position()) {
    // Each thread reads its blocks into a buffer of its own, kept from block to block; smaller blocks than the
    // walk's, since every thread's buffer is fresh memory.
    const std::size_t task_rows = std::max<std::size_t>(kTaskBlockBytes / 8 / width, 1);
    const std::size_t task_values = features.width == 0 ? 0 : task_rows * features.width;
    const std::size_t blocks = (bars.size() + task_rows - 1) / task_rows;
    struct Scratch {
      std::vector<double> values;
      std::optional<RuleSet<RowMajorColumns>> set;
    };
    tbb::enumerable_thread_specific<Scratch> scratch;
    // Every block is read even after one fails, so that the error told is the earliest block's, as in order.
    std::vector<std::optional<std::string>> errors(blocks);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, blocks, 1), [&](const auto& range) {
      Scratch& s = scratch.local();
      if (!s.set) {
        s.values.resize(task_values);
        s.set.emplace(walk.rules());
      }
      for (std::size_t b = range.begin(); b < range.end(); ++b) {
        const std::size_t first = b * task_rows;
        const std::size_t count = std::min(task_rows, bars.size() - first);
        if (auto r = read_block(features, first, rows_in_file(features, first, count), s.values.data()); !r) {
          errors[b] = std::move(r.error());
          continue;
        }
        s.set->rebase(s.values.data(), first);
        s.set->rule_bits_block(first, count, bars.data() + first, directions.data() + first);
      }
    });
    for (std::optional<std::string>& e : errors)
      if (e) return std::unexpected(std::move(*e));
    follow_rule_bits(directions);
    return directions;
  }
  for (std::size_t first = 0; first < bars.size(); first += block_rows) {
    const std::size_t count = std::min(block_rows, bars.size() - first);
    if (auto r = read_block(features, first, rows_in_file(features, first, count), block.data()); !r)
      return std::unexpected(r.error());
    walk.rules().rebase(block.data(), first);
    for (std::size_t i = first; i < first + count; ++i) directions[i] = walk.next(i, bars[i]);
  }
  return directions;
}

}  // namespace

std::vector<std::int8_t> generate_signal_directions(std::span<const Bar> bars, const FeatureTable& features,
                                                    const CompiledRules& rules) {
  return directions_from(bars, TableColumns{features}, rules);
}

std::vector<std::int8_t> generate_signal_directions(std::span<const Bar> bars, FeatureRowsView features,
                                                    const CompiledRules& rules) {
  return directions_from(bars, TableColumns{features}, rules);
}

std::vector<std::int8_t> generate_signal_directions(std::span<const Bar> bars, const RowMajorFeatures& features,
                                                    const CompiledRules& rules) {
  return directions_from(bars, RowMajorColumns{features}, rules);
}

std::vector<BarSignal> generate_signals_from_rules(std::span<const Bar> bars, const FeatureTable& features,
                                                   const CompiledRules& rules, const BracketLevels& levels) {
  BarSignal signal;
  signal.take_profit = levels.take_profit;
  signal.stop_loss = levels.stop_loss;
  signal.take_profit_pct = levels.take_profit_pct;
  signal.stop_loss_pct = levels.stop_loss_pct;
  const std::vector<std::int8_t> directions = generate_signal_directions(bars, features, rules);
  std::vector<BarSignal> signals(directions.size(), signal);
  for (std::size_t i = 0; i < directions.size(); ++i) signals[i].direction = directions[i];
  return signals;
}

std::pair<std::vector<BarSignal>, std::string> get_signals_from_rules(std::span<const Bar> bars,
                                                                      const FeatureTable& features,
                                                                      std::string_view rules_text) {
  auto rules = read_list_rules(rules_text);
  if (!rules) return {{}, "JSON error: " + rules.error().text_with_path()};
  auto compiled = CompiledRules::from(*rules);
  if (!compiled) return {{}, "Compile error: " + compiled.error()};
  const BracketLevels levels{rules->take_profit, rules->stop_loss, rules->take_profit_pct, rules->stop_loss_pct};
  std::vector<BarSignal> signals = generate_signals_from_rules(bars, features, *compiled, levels);
  std::size_t non_zero = 0;
  for (const BarSignal& s : signals) non_zero += s.direction != 0;
  write_log_lines(stdout, fmt::format("📡 Generated {} signals ({} non-zero)\n", signals.size(), non_zero));
  return {std::move(signals), "success"};
}

void RuleWarnings::add(std::string text) const {
  if (print)
    fmt::print(stderr, "zeph: warning: {}\n", text);
  else if (collected != nullptr)
    collected->push_back(std::move(text));
}

BacktestResult rules_failure_summary(double initial_capital, std::string metric) {
  BacktestResult r;
  r.initial_capital = initial_capital;
  r.final_capital = initial_capital;
  r.total_return = 0.0;
  r.total_commission = 0.0;
  r.equity_curve = {initial_capital};
  r.metrics.emplace(std::move(metric), 1.0);
  return r;
}

namespace {

std::vector<std::string> missing_condition_names(const CompiledRules& rules, FeatureRowsView features) {
  return RuleSet(rules, TableColumns{features}).missing_names();
}
std::vector<std::string> missing_condition_names(const CompiledRules& rules, const RowMajorFeatures& features) {
  return RuleSet(rules, RowMajorColumns{features}).missing_names();
}
std::vector<std::string> missing_condition_names(const CompiledRules& rules, const RowMajorFeatureBlocks& features) {
  const RowMajorFeatures shape{nullptr, features.width, features.rows, features.names};
  return RuleSet(rules, RowMajorColumns{shape}).missing_names();
}

std::expected<std::vector<std::int8_t>, std::string> directions_for(std::span<const Bar> bars, FeatureRowsView features,
                                                                    const CompiledRules& rules) {
  return generate_signal_directions(bars, features, rules);
}
std::expected<std::vector<std::int8_t>, std::string> directions_for(std::span<const Bar> bars,
                                                                    const RowMajorFeatures& features,
                                                                    const CompiledRules& rules) {
  return generate_signal_directions(bars, features, rules);
}
std::expected<std::vector<std::int8_t>, std::string> directions_for(std::span<const Bar> bars,
                                                                    const RowMajorFeatureBlocks& features,
                                                                    const CompiledRules& rules) {
  return directions_from_blocks(bars, features, rules);
}

template <class Features>
BacktestResult run_rules_document(BaseTradingEngine& engine, std::span<const Bar> bars, const Features& features,
                                  std::size_t feature_rows, std::string_view rules_text,
                                  std::optional<std::span<const Bar>> finer_bars, const RuleWarnings& warnings) {
  const double initial_capital = engine.config.initial_capital;
  if (feature_rows != bars.size()) return rules_failure_summary(initial_capital, "features_size_mismatch");

  const auto generic = parse_generic(rules_text);
  std::optional<std::string> rules_warning;
  // The reader would take an array field by field in order, so `[]` would run as a strategy that never trades and
  // `["close > 0"]` as one nobody wrote: a document that is not an object is refused, not run.
  if (generic && !generic->is_object()) {
    auto inspection = inspect_simple_rules(*generic);
    rules_warning = inspection ? std::string("strategy must be a JSON object") : std::move(inspection.error());
    warnings.add(*rules_warning);
    return rules_failure_summary(initial_capital, "rules_warning:" + *rules_warning);
  }

  auto rules = read_simple_rules(rules_text);
  if (!rules) return rules_failure_summary(initial_capital, "json_error:" + rules.error().text_with_path());
  // What the simple format leaves unread is said once the document reads, as every other path says it: a key of
  // the wrong type is the reader's refusal alone, not also "no entry rule".
  if (generic) {
    if (auto inspection = inspect_simple_rules(*generic); !inspection) {
      rules_warning = std::move(inspection.error());
      warnings.add(*rules_warning);
    } else {
      for (std::string& w : inspection->warnings) warnings.add(std::move(w));
    }
  }

  auto compiled = CompiledRules::from_simple(*rules);
  if (!compiled) return rules_failure_summary(initial_capital, "compile_error:" + compiled.error());
  for (const std::string& name : missing_condition_names(*compiled, features))
    warnings.add(condition_name_warning(name));

  BarSignal levels;
  levels.take_profit = rules->take_profit;
  levels.stop_loss = rules->stop_loss;
  levels.take_profit_pct = rules->take_profit_pct;
  levels.stop_loss_pct = rules->stop_loss_pct;
  const auto directions = directions_for(bars, features, *compiled);
  if (!directions) return rules_failure_summary(initial_capital, "features_read_error:" + directions.error());
  BacktestResult result = finer_bars
                              ? engine.run_intrabar_with_bars_and_directions(bars, *finer_bars, *directions, levels)
                              : engine.run_with_bars_and_directions(bars, *directions, levels);
  if (rules_warning) result.metrics["rules_warning:" + *rules_warning] = 1.0;
  return result;
}

}  // namespace

std::string condition_name_warning(std::string_view name) {
  return fmt::format(
      "condition name `{}` is not a column of the data, a bar value or a position variable; a condition that reads "
      "it never fires",
      name);
}

std::vector<std::string> condition_name_warnings(const CompiledRules& rules, std::span<const std::string> columns) {
  const RowMajorFeatures shape{nullptr, columns.size(), 0, columns};
  std::vector<std::string> out;
  for (const std::string& name : missing_condition_names(rules, shape)) out.push_back(condition_name_warning(name));
  return out;
}

BacktestResult run_with_json_rules(BaseTradingEngine& engine, std::span<const Bar> bars, const FeatureTable& features,
                                   std::string_view rules_text, std::optional<std::span<const Bar>> finer_bars) {
  return run_rules_document(engine, bars, FeatureRowsView(features), features.rows(), rules_text, finer_bars,
                            RuleWarnings::printed());
}

BacktestResult run_with_json_rules(BaseTradingEngine& engine, std::span<const Bar> bars,
                                   const RowMajorFeatures& features, std::string_view rules_text,
                                   std::optional<std::span<const Bar>> finer_bars) {
  return run_rules_document(engine, bars, features, features.rows, rules_text, finer_bars, RuleWarnings::printed());
}

BacktestResult run_with_json_rules(BaseTradingEngine& engine, std::span<const Bar> bars, FeatureRowsView features,
                                   std::string_view rules_text, std::optional<std::span<const Bar>> finer_bars,
                                   const RuleWarnings& warnings) {
  return run_rules_document(engine, bars, features, features.rows(), rules_text, finer_bars, warnings);
}

BacktestResult run_with_json_rules(BaseTradingEngine& engine, std::span<const Bar> bars,
                                   const RowMajorFeatureBlocks& features, std::string_view rules_text,
                                   std::optional<std::span<const Bar>> finer_bars, const RuleWarnings& warnings) {
  return run_rules_document(engine, bars, features, features.rows, rules_text, finer_bars, warnings);
}

}  // namespace zeph
