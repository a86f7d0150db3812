// The rules-backtest driver. Bars come from a CSV or .chunk file; feature rows from a .fchunk aligned by row, the
// CSV beside a .chunk, or the bar CSV itself. The document's shape picks the graph or the simple-rules run.
#include "cli/rules_backtest.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <ostream>
#include <string_view>

#include "backtest_api/dashboard.h"
#include "base/files.h"
#include "base/json_reader.h"
#include "base/number_text.h"
#include "base/text.h"
#include "cli/outputs.h"
#include "cli/serve_commands.h"
#include "cli/summary.h"
#include "data/bar_files.h"
#include "engine/engine.h"
#include "strategy/compiled_rules.h"
#include "strategy/graph_run.h"
#include "strategy/json_rules.h"

namespace zeph::cli {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool is_chunk(const fs::path& p) { return p.extension() == ".chunk"; }

// Bars from a .chunk are used in place from its mapping; CSV bars are parsed into a vector.
struct LoadedBars {
  BarChunk chunk;
  std::vector<Bar> parsed;
  std::span<const Bar> bars;
};

std::expected<LoadedBars, Error> load_bars(const fs::path& p) {
  LoadedBars out;
  if (is_chunk(p)) {
    auto chunk = map_bar_chunk(p);
    if (!chunk) return std::unexpected(chunk.error());
    out.chunk = std::move(*chunk);
    out.bars = out.chunk.bars();
  } else {
    auto parsed = load_csv_bars(p);
    if (!parsed) return std::unexpected(parsed.error());
    out.parsed = std::move(*parsed);
    out.bars = out.parsed;
  }
  if (auto c = check_backtest_bars(out.bars, p); !c) return std::unexpected(c.error());
  return out;
}

// Rows are matched to bars by position; a chunk made from other bars would feed every condition values of other
// days without any other sign, so the first row whose own timestamp disagrees is named.
void warn_misaligned_rows(const FeatureChunk& chunk, std::span<const Bar> bars, const fs::path& path,
                          std::ostream& err) {
  if (chunk.names.empty()) return;
  std::size_t key = 0;
  for (std::size_t c = 0; c < chunk.names.size(); ++c) {
    if (chunk.names[c] == "timestamp") {
      key = c;
      break;
    }
  }
  const std::size_t n = std::min(chunk.rows(), bars.size());
  for (std::size_t i = 0; i < n; ++i) {
    const double v = chunk.value(i, key);
    // Compared as floats: the chunk stores the timestamp as one, rounded the same way.
    if (v == static_cast<double>(bars[i].timestamp)) continue;
    err << "zeph: warning: feature chunk " << path.string() << ": row " << i + 1 << " has " << chunk.names[key] << " "
        << plain_float(v) << " but bar " << i + 1 << " has timestamp " << bars[i].timestamp
        << "; rows are matched to bars by position, so conditions may read another bar's features\n";
    return;
  }
}

std::expected<FeatureTable, Error> load_feature_rows(const RulesArgs& a, std::span<const Bar> bars,
                                                     std::ostream& err) {
  if (a.features_chunk) {
    auto chunk = load_features_chunk(*a.features_chunk);
    if (!chunk) return std::unexpected(chunk.error());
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
      return std::unexpected(
          Error::msg("CSV features are required when using binary bars unless --features-chunk is provided"));
    }
    return load_csv_features(sibling);
  }
  return load_csv_features(a.data);
}

// The run drivers answer a document or feature table they cannot use with a result without trades whose metrics
// name the problem (the server shows those); here that is a failure, not a run that made no trades.
std::optional<std::string> run_failure(const BacktestResult& r, const RulesArgs& a, std::string_view text,
                                       std::size_t rows, std::size_t bars) {
  const std::string rules = a.rules_file.string();
  for (const auto& [name, value] : r.metrics) {
    auto after = [&](std::string_view prefix) -> std::optional<std::string_view> {
      if (name.size() < prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
      return std::string_view(name).substr(prefix.size());
    };
    if (name == "features_size_mismatch") {
      return fmt::format("the feature rows ({}) and the bars ({}) differ in count, so the rules were not run", rows,
                         bars);
    }
    if (auto t = after("json_error:")) return fmt::format("rules file {} does not read: {}", rules, *t);
    if (auto t = after("compile_error:")) return fmt::format("rules file {} does not compile: {}", rules, *t);
    if (auto t = after("graph_strategy_parse_error:")) {
      return fmt::format("graph strategy {} does not read or compile: {}", rules, *t);
    }
    // The run has already printed the finding in full as a warning.
    if (auto t = after("rules_warning:"); t && t->starts_with("no entry rule")) {
      return fmt::format("rules file {} has no entry rule: expected `entry_long` and/or `entry_short`", rules);
    }
  }
  // The graph run accepts an empty entry list and simply never trades.
  if (auto doc = parse_json(text); doc && doc->kind == JsonValue::Kind::Object) {
    const JsonValue* entries = doc->find("entry_rules");
    if (entries != nullptr && entries->kind == JsonValue::Kind::Array && entries->items.empty()) {
      return fmt::format("graph strategy {}: no entry rule: `entry_rules` is empty, so no position is ever opened",
                         rules);
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<void, Error> rules_backtest(const RulesArgs& a, std::ostream& out, std::ostream& err) {
  out << "🧠 Starting rules-based backtest..." << std::endl;
  const auto start = Clock::now();
  if (a.output) {
    const fs::path* intrabar = a.intrabar_data ? &*a.intrabar_data : nullptr;
    const fs::path* features = a.features_chunk ? &*a.features_chunk : nullptr;
    if (auto r = refuse_overwriting_input(*a.output, {&a.data, &a.rules_file, intrabar, features}); !r) return r;
  }
  auto claims = OutputClaims::claim({{"--output", a.output ? &*a.output : nullptr}});
  if (!claims) return std::unexpected(claims.error());

  auto loaded = load_bars(a.data);
  if (!loaded) return std::unexpected(loaded.error());
  const std::span<const Bar> bars = loaded->bars;

  // The rules are read before the features: simple rules read a feature chunk in place, without building a
  // table of every column. A bad rules file is still reported only once every data file has loaded.
  auto text = read_file(a.rules_file);
  const bool graph = text && is_graph_format_str(*text);
  std::optional<FeatureChunk> chunk;
  std::optional<RowMajorFeatures> in_place;
  std::optional<FeatureTable> table;
  if (a.features_chunk && !graph) {
    auto c = load_features_chunk(*a.features_chunk);
    if (!c) return std::unexpected(c.error());
    chunk = std::move(*c);
    auto view = features_by_row_in_place(*chunk, bars.size());
    if (!view) return std::unexpected(view.error());
    in_place = *view;
    warn_misaligned_rows(*chunk, bars, *a.features_chunk, err);
  } else {
    auto features = load_feature_rows(a, bars, err);
    if (!features) return std::unexpected(features.error());
    table = std::move(*features);
  }

  std::optional<LoadedBars> finer;
  if (a.intrabar_data) {
    auto f = load_bars(*a.intrabar_data);
    if (!f) return std::unexpected(f.error());
    finer = std::move(*f);
  }
  std::optional<std::span<const Bar>> finer_span;
  if (finer) {
    finer_span = finer->bars;
  } else if (a.use_intrabar_resolution) {
    finer_span = bars;
  }

  if (!text) return std::unexpected(Error::io(text.error()));

  BaseTradingEngine engine(a.dynamic_tp_sl, std::nullopt, a.capital, a.commission, a.slippage, a.contract_size);
  const BacktestResult result = graph      ? run_with_graph_strategy_rules(engine, bars, *table, *text, finer_span)
                                : in_place ? run_with_json_rules(engine, bars, *in_place, *text, finer_span)
                                           : run_with_json_rules(engine, bars, *table, *text, finer_span);
  const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);

  const std::size_t rows = in_place ? in_place->rows : table->rows();
  if (auto failure = run_failure(result, a, *text, rows, bars.size())) {
    if (a.output) {
      if (auto r = save_results(result, *a.output, out); !r) return r;
    }
    return std::unexpected(Error::msg(std::move(*failure)));
  }
  print_results(result, out);
  out << "⏱️  Rules backtest completed in " << format_elapsed(took) << "\n";
  if (a.output) {
    if (auto r = save_results(result, *a.output, out); !r) return r;
  }
  if (a.dashboard) {
    DashboardGeneratorCli gen{a.capital, a.commission, a.slippage, a.contract_size, finer_span.has_value()};
    auto doc = std::make_shared<const DashboardResultCli>(gen.generate_dashboard(result, bars, finer_span));
    out.flush();
    return launch_dashboard_cli(std::move(doc), a.dashboard_port, out, err);
  }
  return {};
}

}  // namespace zeph::cli
