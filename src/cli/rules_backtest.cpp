// The rules-backtest driver. Bars come from a CSV or .chunk file; feature rows from a .fchunk aligned by row, the
// CSV beside a .chunk, or the bar CSV itself. The document's shape picks the graph or the simple-rules run.
#include "cli/rules_backtest.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string_view>

#include "backtest_api/dashboard.h"
#include "backtest_api/rules_service.h"
#include "base/files.h"
#include "base/json_reader.h"
#include "base/number_text.h"
#include "base/text.h"
#include "cli/dashboard_export.h"
#include "cli/outputs.h"
#include "cli/serve_commands.h"
#include "cli/summary.h"
#include "data/bar_files.h"
#include "engine/engine.h"
#include "engine/engine_settings.h"
#include "strategy/compiled_rules.h"
#include "strategy/graph_run.h"
#include "strategy/graph_strategy.h"
#include "strategy/json_rules.h"
#include "strategy/run_settings.h"

namespace zeph::cli {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool is_chunk(const fs::path& p) { return p.extension() == ".chunk"; }

// Bars from a .chunk are read and checked in one pass (read_bar_chunk); CSV bars are parsed into a vector.
struct LoadedBars {
  BarChunk chunk;
  std::vector<Bar> parsed;
  std::span<const Bar> bars;
  // A CSV that is also the feature source is read once for both; its feature rows (or their error) wait here
  // until the features are asked for.
  std::optional<std::expected<FeatureTable, Error>> features;
};

std::expected<LoadedBars, Error> load_bars(const fs::path& p, bool with_features = false) {
  LoadedBars out;
  if (is_chunk(p)) {
    auto chunk = read_bar_chunk(p, TimeOrder::NonDecreasing);
    if (!chunk) return std::unexpected(about_file(chunk.error(), p.native()));
    out.chunk = std::move(*chunk);
    out.bars = out.chunk.bars();
    return out;
  }
  if (with_features) {
    auto parsed = load_csv_bars_and_features(p);
    if (!parsed) return std::unexpected(about_file(parsed.error(), p.native()));
    out.parsed = std::move(parsed->bars);
    out.features = std::move(parsed->features);
    out.bars = out.parsed;
  } else {
    auto parsed = load_csv_bars(p);
    if (!parsed) return std::unexpected(about_file(parsed.error(), p.native()));
    out.parsed = std::move(*parsed);
    out.bars = out.parsed;
  }
  if (auto c = check_bar_file(out.bars, p, TimeOrder::NonDecreasing); !c) return std::unexpected(c.error());
  return out;
}

// Rows are matched to bars by position; a feature file made from other bars would feed every condition values of
// other days without any other sign, so the first row whose own timestamp disagrees is named. Rows are checked as
// they are read (by the run, a block at a time, all at once from a mapping, or from a table read whole); the
// warning is printed once.
class RowTimestampCheck {
 public:
  // `what` names the file in the warning ("feature chunk", "feature CSV").
  RowTimestampCheck(const std::vector<std::string>& names, std::span<const Bar> bars, fs::path path,
                    std::string_view what = "feature chunk")
      : names_(names), bars_(bars), path_(std::move(path)), what_(what), key_(feature_key_of(names).field) {}

  // Rows that this check covers: every row that has a bar.
  std::size_t rows_to_check(std::size_t file_rows) const {
    return names_.empty() ? 0 : std::min(file_rows, bars_.size());
  }
  // The rows before this one have all been checked.
  std::size_t checked() const { return checked_; }

  // Rows [first, first + count) in row-major order. Blocks may come in any order, from several threads at once.
  void block(std::size_t first, std::size_t count, const double* values) {
    const std::size_t width = names_.size();
    scan(first, count, [&](std::size_t i) { return values[(i - first) * width + key_]; });
  }

  // Every row of a table whose columns are `names` (the key column's absent cells hold no time).
  void table(const FeatureTable& t) {
    const auto column = names_.empty() ? std::nullopt : t.find(names_[key_]);
    scan(0, t.rows(), [&](std::size_t i) {
      return column && t.present(*column, i) ? t.column(*column)[i] : std::numeric_limits<double>::quiet_NaN();
    });
  }

  void print(std::ostream& err) {
    if (!mismatch_ || printed_) return;
    printed_ = true;
    const auto [i, v] = *mismatch_;
    err << "zeph: warning: " << what_ << " " << path_.string() << ": row " << i + 1 << " has " << names_[key_] << " "
        << plain_float(v) << " but bar " << i + 1 << " has timestamp " << bars_[i].timestamp
        << "; rows are matched to bars by position, so conditions may read another bar's features\n";
  }

  // The first disagreeing row is known: one was found, and every row before it has been checked.
  bool settled() const { return mismatch_ && mismatch_->first < checked_; }

 private:
  template <class KeyOf>
  void scan(std::size_t first, std::size_t count, KeyOf key_of) {
    if (names_.empty()) return;
    const std::size_t end = std::min(first + count, bars_.size());
    std::optional<std::pair<std::size_t, double>> found;
    for (std::size_t i = first; i < end; ++i) {
      const double v = key_of(i);
      // Compared as floats: the chunk stores the timestamp as one, rounded the same way.
      if (v != static_cast<double>(bars_[i].timestamp)) {
        found = {i, v};
        break;
      }
    }
    const std::lock_guard lock(mutex_);
    if (found && (!mismatch_ || found->first < mismatch_->first)) mismatch_ = found;
    // The checked rows run on from the start as far as the blocks seen so far meet.
    if (first > checked_) {
      auto& to = ahead_[first];
      to = std::max(to, end);
      return;
    }
    checked_ = std::max(checked_, end);
    for (auto it = ahead_.begin(); it != ahead_.end() && it->first <= checked_; it = ahead_.erase(it))
      checked_ = std::max(checked_, it->second);
  }

  const std::vector<std::string>& names_;
  std::span<const Bar> bars_;
  fs::path path_;
  std::string_view what_;
  std::size_t key_;  // the time column a server's load matches the rows by
  std::mutex mutex_;
  std::size_t checked_ = 0;
  std::map<std::size_t, std::size_t> ahead_;  // blocks seen past checked_: first row -> end
  std::optional<std::pair<std::size_t, double>> mismatch_;
  bool printed_ = false;
};

void warn_misaligned_rows(const FeatureChunk& chunk, std::span<const Bar> bars, const fs::path& path,
                          std::ostream& err) {
  RowTimestampCheck check(chunk.names, bars, path);
  const std::size_t n = check.rows_to_check(chunk.rows());
  if (n > 0) check.block(0, n, reinterpret_cast<const double*>(chunk.file.data()));
  check.print(err);
}

// Checks the rows a run did not read (it stopped early or never started) and prints the warning, once.
std::expected<void, Error> finish_row_check(RowTimestampCheck& check, const FeatureChunkFile& file, std::ostream& err) {
  const std::size_t width = file.names().size();
  const std::size_t n = check.rows_to_check(file.rows());
  if (width > 0 && !check.settled() && check.checked() < n) {
    const std::size_t block_rows = std::max<std::size_t>((std::size_t{256} << 10) / 8 / width, 1);
    std::vector<double> block(block_rows * width);
    for (std::size_t first = check.checked(); first < n && !check.settled(); first += block_rows) {
      const std::size_t count = std::min(block_rows, n - first);
      if (auto r = file.read_rows(first, count, block.data()); !r) return r;
      check.block(first, count, block.data());
    }
  }
  check.print(err);
  return {};
}

// A feature file without a single row is named as such, as the bar files are, rather than as a count that differs
// from the bars'. A .fchunk without columns holds no rows either, and needs none: every bar's row is empty.
std::expected<void, Error> has_feature_rows(std::size_t rows, std::size_t columns, const fs::path& path) {
  if (rows > 0 || columns == 0) return {};
  return std::unexpected(Error::msg(no_feature_rows_fault(path.native())));
}

std::expected<FeatureTable, Error> load_feature_rows(const RulesArgs& a, LoadedBars& loaded, std::ostream& err) {
  const std::span<const Bar> bars = loaded.bars;
  if (loaded.features) return std::move(*loaded.features);
  if (a.features_chunk) {
    auto chunk = load_features_chunk(*a.features_chunk);
    if (!chunk) return std::unexpected(about_file(chunk.error(), a.features_chunk->native()));
    if (auto r = has_feature_rows(chunk->rows(), chunk->names.size(), *a.features_chunk); !r)
      return std::unexpected(r.error());
    // A chunk shorter than the bars is refused here rather than read past its end.
    auto table = align_features_by_row(*chunk, bars.size());
    if (table) warn_misaligned_rows(*chunk, bars, *a.features_chunk, err);
    return table;
  }
  if (is_chunk(a.data)) {
    fs::path sibling = a.data;
    sibling.replace_extension("csv");
    std::error_code ec;
    if (!fs::exists(sibling, ec)) {
      return std::unexpected(Error::msg(fmt::format(
          "CSV features are required when using binary bars unless --features-chunk is provided (looked for {})",
          sibling.string())));
    }
    auto rows = load_csv_features(sibling);
    if (!rows) return std::unexpected(about_file(rows.error(), sibling.native()));
    if (auto r = has_feature_rows(rows->rows(), 1, sibling); !r) return std::unexpected(r.error());
    // Another count fails the run, naming both; rows of the same count are told apart by their times alone.
    if (rows->rows() == bars.size()) {
      RowTimestampCheck check(rows->names(), bars, sibling, "feature CSV");
      check.table(*rows);
      check.print(err);
    }
    return rows;
  }
  auto rows = load_csv_features(a.data);
  if (!rows) return std::unexpected(about_file(rows.error(), a.data.native()));
  return rows;
}

// The run drivers answer a document or feature table they cannot use with a result without trades whose metrics
// name the problem (the server shows those); here that is a failure, not a run that made no trades.
std::optional<std::string> run_failure(const BacktestResult& r, const RulesArgs& a, std::size_t rows,
                                       std::size_t bars) {
  const std::string rules = a.rules_file.string();
  for (const auto& [name, value] : r.metrics) {
    auto after = [&](std::string_view prefix) -> std::optional<std::string_view> {
      if (name.size() < prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
      return std::string_view(name).substr(prefix.size());
    };
    if (auto t = after("features_read_error:")) {
      return fmt::format("feature chunk {} could not be read: {}", a.features_chunk ? a.features_chunk->string() : "",
                         *t);
    }
    if (name == "features_size_mismatch") {
      return fmt::format("the feature rows ({}) and the bars ({}) differ in count, so the rules were not run", rows,
                         bars);
    }
    if (auto t = after("json_error:")) return fmt::format("rules file {} does not read: {}", rules, *t);
    if (auto t = after("compile_error:")) return fmt::format("rules file {} does not compile: {}", rules, *t);
    if (auto t = after("graph_strategy_parse_error:")) {
      return fmt::format("graph strategy {} does not read or compile: {}", rules, *t);
    }
  }
  return std::nullopt;
}

// The result file is checked before anything is read: it may not overwrite an input, and it must be writable.
std::expected<OutputClaims, Error> claim_output(const RulesArgs& a) {
  if (a.output) {
    const fs::path* intrabar = a.intrabar_data ? &*a.intrabar_data : nullptr;
    const fs::path* features = a.features_chunk ? &*a.features_chunk : nullptr;
    if (auto r = refuse_overwriting_input(*a.output, {&a.data, &a.rules_file, intrabar, features}); !r) {
      return std::unexpected(r.error());
    }
  }
  return OutputClaims::claim({{"--output", a.output ? &*a.output : nullptr}});
}

// Where the run's feature rows come from: a chunk that simple rules read a block at a time as the run walks the
// bars (without mapping it or building a table of every column), or a table of every row. Filled in place and
// never moved: the row check holds on to the chunk's column names.
struct FeatureSource {
  std::optional<FeatureChunkFile> chunk;
  std::optional<RowTimestampCheck> row_check;
  std::optional<FeatureTable> table;

  FeatureSource() = default;
  FeatureSource(const FeatureSource&) = delete;
  FeatureSource& operator=(const FeatureSource&) = delete;

  // The rows the run will not read are checked before any failure is reported, as when they were checked first.
  std::expected<void, Error> settle_rows(std::ostream& err) {
    return row_check ? finish_row_check(*row_check, *chunk, err) : std::expected<void, Error>{};
  }
};

std::expected<void, Error> open_features(const RulesArgs& a, LoadedBars& loaded, bool graph, std::ostream& err,
                                         FeatureSource& into) {
  const std::span<const Bar> bars = loaded.bars;
  if (a.features_chunk && !graph) {
    auto c = FeatureChunkFile::open(*a.features_chunk);
    if (!c) return std::unexpected(about_file(c.error(), a.features_chunk->native()));
    into.chunk = std::move(*c);
    if (auto r = has_feature_rows(into.chunk->rows(), into.chunk->names().size(), *a.features_chunk); !r) return r;
    // A chunk shorter than the bars is refused here rather than read past its end.
    if (into.chunk->rows() < bars.size() && !into.chunk->names().empty()) {
      return std::unexpected(
          Error::msg(fmt::format("Feature chunk has {} rows but there are {} bars", into.chunk->rows(), bars.size())));
    }
    into.row_check.emplace(into.chunk->names(), bars, *a.features_chunk);
    return {};
  }
  auto features = load_feature_rows(a, loaded, err);
  if (!features) return std::unexpected(features.error());
  into.table = std::move(*features);
  return {};
}

// The intrabar bars, when given, and their overlap with the main bars checked.
std::expected<std::optional<LoadedBars>, Error> load_finer_bars(const RulesArgs& a, std::span<const Bar> bars,
                                                                FeatureSource& features, std::ostream& err) {
  if (!a.intrabar_data) return std::nullopt;
  auto f = load_bars(*a.intrabar_data);
  if (!f) {
    if (auto r = features.settle_rows(err); !r) return std::unexpected(r.error());
    return std::unexpected(f.error());
  }
  if (auto r = check_intrabar_overlap(bars, f->bars, a.data, *a.intrabar_data, err); !r) {
    if (auto settled = features.settle_rows(err); !settled) return std::unexpected(settled.error());
    return std::unexpected(r.error());
  }
  return std::optional<LoadedBars>(std::move(*f));
}

// The bars exits are resolved on: the intrabar file's, or the main bars themselves when intrabar resolution is
// asked for without one.
std::optional<std::span<const Bar>> exit_bars(const std::optional<LoadedBars>& finer, const RulesArgs& a,
                                              std::span<const Bar> bars) {
  if (finer) return finer->bars;
  if (a.use_intrabar_resolution) return bars;
  return std::nullopt;
}

// The run's summary of a document it cannot read or compile (the result file records it; run_failure words it), for
// the planner's refusal of such a document; none for the planner's other refusals.
std::optional<std::string> unrunnable_metric(const RulesRefusal& refusal, bool graph) {
  auto after = [&](std::string_view prefix, std::string_view metric) -> std::optional<std::string> {
    if (!refusal.message.starts_with(prefix)) return std::nullopt;
    return fmt::format("{}{}", metric, std::string_view(refusal.message).substr(prefix.size()));
  };
  if (refusal.kind == RulesRefusalKind::Syntax) return after("strategy parse error: ", "json_error:");
  if (refusal.kind != RulesRefusalKind::Compilation) return std::nullopt;
  if (graph) return after("strategy parse error: ", "graph_strategy_parse_error:");
  return after("strategy compile error: ", "compile_error:");
}

// The server's planner, asked before the run with the one reading of the file, in the file's own order: it judges
// the document as every server path does and names its first fault (plan_rules_run), and its settings over the
// command's flags are the run's, so that a document makes the same trades here as over HTTP. A document whose rules
// do not read or compile is worded as the run words it and still leaves its result file; every other refusal is the
// planner's text after "rules file F: ". What the planner says of a sound document is printed here, each once, as
// every server path answers it: its levels (exits so wide they may never bind, absolute levels beyond every price of
// the bars, a trailing stop no run applies) and, for a graph document, the keys its reader leaves unread (the simple
// run says its own keys and condition names as it reads them).
std::expected<RulesRunPlan, Error> plan_document(const RulesArgs& a, std::string_view text, const nlohmann::json& doc,
                                                 bool graph, std::span<const Bar> bars, FeatureSource& features,
                                                 std::ostream& out, std::ostream& err) {
  const FeatureRowsView rows = features.table ? FeatureRowsView(*features.table) : FeatureRowsView();
  const EngineConfig command = command_engine_config(a.settings);
  const std::optional<DocumentSource> file = document_text_source(text);
  auto plan = plan_rules_run(bars, rows, command, doc, file ? &*file : nullptr);
  if (plan) {
    std::vector<std::string> said = graph ? plan->document_warnings() : std::move(plan->warnings);
    for (std::string& w : said) RuleWarnings::printed().add(std::move(w));
    return std::move(*plan);
  }
  // The rows the run will not read are checked before the refusal, as a run that failed would have read them.
  if (auto r = features.settle_rows(err); !r) return std::unexpected(r.error());
  const std::optional<std::string> metric = unrunnable_metric(plan.error(), graph);
  if (!metric)
    return std::unexpected(Error::msg(fmt::format("rules file {}: {}", a.rules_file.string(), plan.error().message)));
  const auto settings = document_settings(command, doc);
  const BacktestResult unrunnable =
      rules_failure_summary(settings ? settings->initial_capital : command.initial_capital, *metric);
  if (a.output)
    if (auto r = save_results(unrunnable, *a.output, out); !r) return std::unexpected(r.error());
  return std::unexpected(Error::msg(*run_failure(unrunnable, a, 0, bars.size())));
}

// Without a result file or a dashboard only the summary is read: the run keeps neither the trade list nor the
// per-bar curves, which on long histories cost more than the run itself.
void prepare_engine(BaseTradingEngine& engine, bool summary_only, std::size_t bars) {
  if (summary_only) {
    engine.keep_trades = false;
    engine.keep_curves = false;
  } else {
    // Room for a trade every other bar, taken once: pages never written cost nothing, while a list that outgrows
    // its room copies every trade so far into fresh memory, which on millions of bars costs more than the copy.
    engine.trades.reserve(bars / 2 + 64);
  }
}

// Runs the document: a graph strategy on the feature table, simple rules on the chunk's blocks or on the table.
std::expected<BacktestResult, Error> run_rules(BaseTradingEngine& engine, std::span<const Bar> bars,
                                               FeatureSource& features, const std::string& text, bool graph,
                                               std::optional<std::span<const Bar>> finer_span, std::ostream& err) {
  if (graph) return run_with_graph_strategy_rules(engine, bars, *features.table, text, finer_span);
  if (!features.chunk) return run_with_json_rules(engine, bars, *features.table, text, finer_span);
  FeatureChunkFile& chunk = *features.chunk;
  RowMajorFeatureBlocks blocks;
  blocks.width = chunk.names().size();
  blocks.rows = bars.size();
  blocks.names = chunk.names();
  blocks.read = [&](std::size_t first, std::size_t count, double* into) -> std::expected<void, std::string> {
    if (auto r = chunk.read_rows(first, count, into); !r) return std::unexpected(r.error().describe());
    return {};
  };
  blocks.inspect = [&](std::size_t first, std::size_t count, const double* values) {
    features.row_check->block(first, count, values);
  };
  // The run's warnings follow the row check's, which can only be complete once the run has read the rows.
  std::vector<std::string> warnings;
  BacktestResult result = run_with_json_rules(engine, bars, blocks, text, finer_span, RuleWarnings::quiet(&warnings));
  if (auto r = features.settle_rows(err); !r) return std::unexpected(r.error());
  for (std::string& w : warnings) RuleWarnings::printed().add(std::move(w));
  return result;
}

// The summary and the time taken, the result file, and the dashboard when asked for.
std::expected<void, Error> report_run(const RulesArgs& a, const BacktestResult& result, const BaseTradingEngine& engine,
                                      bool summary_only, std::chrono::nanoseconds took, std::span<const Bar> bars,
                                      std::optional<std::span<const Bar>> finer_span, std::ostream& out,
                                      std::ostream& err) {
  if (summary_only) {
    print_results(result, PnlSums{engine.unlisted.win_pnl, engine.unlisted.loss_pnl}, out);
  } else {
    print_results(result, out);
  }
  out << "⏱️  Rules backtest completed in " << format_elapsed(took) << "\n";
  if (a.output) {
    if (auto r = save_results(result, *a.output, out); !r) return r;
  }
  if (a.dashboard) {
    const EngineConfig& c = engine.config;
    DashboardGeneratorCli gen{c.initial_capital, c.commission, c.slippage, c.contract_size, finer_span.has_value()};
    auto doc = std::make_shared<const DashboardResultCli>(gen.generate_dashboard(result, bars, finer_span));
    out.flush();
    return launch_dashboard_cli(std::move(doc), a.dashboard_port, out, err);
  }
  return {};
}

}  // namespace

std::expected<void, Error> rules_backtest(const RulesArgs& a, std::ostream& out, std::ostream& err) {
  out << "🧠 Starting rules-based backtest..." << std::endl;
  const auto start = Clock::now();
  auto claims = claim_output(a);
  if (!claims) return std::unexpected(claims.error());

  auto loaded = load_bars(a.data, !a.features_chunk && !is_chunk(a.data));
  if (!loaded) return std::unexpected(loaded.error());
  const std::span<const Bar> bars = loaded->bars;

  // The rules are read before the features, whose source depends on the document's shape. A bad rules file is
  // still reported only once every data file has loaded.
  auto text = read_file(a.rules_file);
  const bool graph = text && is_graph_format_str(*text);
  FeatureSource features;
  if (auto r = open_features(a, *loaded, graph, err, features); !r) return r;
  const std::vector<std::string> names = features.chunk ? features.chunk->names() : dataset_columns(*features.table);
  for (const std::string& w : hidden_feature_column_warnings(names)) err << "zeph: warning: " << w << "\n";
  auto finer = load_finer_bars(a, bars, features, err);
  if (!finer) return std::unexpected(finer.error());
  const std::optional<std::span<const Bar>> finer_span = exit_bars(*finer, a, bars);
  // The main bars judged as finer bars lose the gap rule, so this is not the run without the switch: said, lest
  // the user take the switch alone for a harmless one.
  if (a.use_intrabar_resolution && !a.intrabar_data)
    err << "zeph: notice: --use-intrabar-resolution without --intrabar-data takes the main bars as the finer bars, "
           "on which a take-profit or stop-loss fills at its level even when the bar opens beyond it (without the "
           "switch such a bar fills at its open), so results can differ from a run without it; give "
           "--intrabar-data FILE for finer exits\n";
  if (!text) {
    if (auto r = features.settle_rows(err); !r) return r;
    return std::unexpected(about_file(Error::io(text.error()), a.rules_file.native()));
  }

  // One reading of the document for its settings and the planner: a value it cannot hold (a number past the
  // double range, wherever it stands) fails the run as the run's own reader fails, naming its key, never read as
  // absent.
  const auto doc = parse_generic(*text);
  if (!doc) {
    if (auto r = features.settle_rows(err); !r) return r;
    const BacktestResult unread =
        rules_failure_summary(command_engine_config(a.settings).initial_capital,
                              "json_error:" + doc.error().text_with_path());
    if (a.output)
      if (auto r = save_results(unread, *a.output, out); !r) return r;
    return std::unexpected(Error::msg(*run_failure(unread, a, 0, bars.size())));
  }
  auto plan = plan_document(a, *text, *doc, graph, bars, features, out, err);
  if (!plan) return std::unexpected(plan.error());
  BaseTradingEngine engine = make_engine(plan->settings);
  const bool summary_only = !a.output && !a.dashboard;
  prepare_engine(engine, summary_only, bars.size());
  auto result = run_rules(engine, bars, features, *text, graph, finer_span, err);
  if (!result) return std::unexpected(result.error());
  warn_unchecked_exits(engine.unchecked_exit_bars, err);
  const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);

  // A run that could not use its document or features still leaves its result file, then fails with the reason.
  const std::size_t rows = features.chunk ? bars.size() : features.table->rows();
  if (auto failure = run_failure(*result, a, rows, bars.size())) {
    if (a.output) {
      if (auto r = save_results(*result, *a.output, out); !r) return r;
    }
    return std::unexpected(Error::msg(std::move(*failure)));
  }
  return report_run(a, *result, engine, summary_only, took, bars, finer_span, out, err);
}

}  // namespace zeph::cli
