// The rules-backtest driver. Bars come from a CSV or .chunk file; feature rows from a .fchunk aligned by row, the
// CSV beside a .chunk, or the bar CSV itself. The document's shape picks the graph or the simple-rules run.
#include "cli/rules_backtest.h"

#include <chrono>
#include <ostream>

#include "base/files.h"
#include "base/text.h"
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
  return out;
}

std::expected<FeatureTable, Error> load_feature_rows(const RulesArgs& a, std::size_t bar_count) {
  if (a.features_chunk) {
    auto chunk = load_features_chunk(*a.features_chunk);
    if (!chunk) return std::unexpected(chunk.error());
    // A chunk shorter than the bars is refused here rather than read past its end.
    return align_features_by_row(*chunk, bar_count);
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

}  // namespace

std::expected<void, Error> rules_backtest(const RulesArgs& a, std::ostream& out) {
  out << "🧠 Starting rules-based backtest..." << std::endl;
  const auto start = Clock::now();
  if (a.output) {
    const fs::path* intrabar = a.intrabar_data ? &*a.intrabar_data : nullptr;
    const fs::path* features = a.features_chunk ? &*a.features_chunk : nullptr;
    if (auto r = refuse_overwriting_input(*a.output, {&a.data, &a.rules_file, intrabar, features}); !r) return r;
  }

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
  } else {
    auto features = load_feature_rows(a, bars.size());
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

  print_results(result, out);
  out << "⏱️  Rules backtest completed in " << format_elapsed(took) << "\n";
  if (a.output) {
    if (auto r = save_results(result, *a.output, out); !r) return r;
  }
  if (a.dashboard) {
    out.flush();
    return std::unexpected(Error::msg("The web dashboard is not available in this build"));
  }
  return {};
}

}  // namespace zeph::cli
