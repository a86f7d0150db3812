// The rules-backtest driver. Bars come from a CSV or .chunk file; feature rows from a .fchunk aligned by row, the
// CSV beside a .chunk, or the bar CSV itself. The document's shape picks the graph or the simple-rules run.
#include "cli/rules_backtest.h"

#include <chrono>
#include <ostream>

#include "backtest_api/dashboard.h"
#include "base/files.h"
#include "base/text.h"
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

std::expected<std::vector<Bar>, Error> load_bars(const fs::path& p) {
  return is_chunk(p) ? load_bar_chunk(p) : load_csv_bars(p);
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

std::expected<void, Error> rules_backtest(const RulesArgs& a, std::ostream& out, std::ostream& err) {
  out << "🧠 Starting rules-based backtest..." << std::endl;
  const auto start = Clock::now();
  if (a.output) {
    const fs::path* intrabar = a.intrabar_data ? &*a.intrabar_data : nullptr;
    const fs::path* features = a.features_chunk ? &*a.features_chunk : nullptr;
    if (auto r = refuse_overwriting_input(*a.output, {&a.data, &a.rules_file, intrabar, features}); !r) return r;
  }

  auto bars = load_bars(a.data);
  if (!bars) return std::unexpected(bars.error());
  auto features = load_feature_rows(a, bars->size());
  if (!features) return std::unexpected(features.error());

  std::optional<std::vector<Bar>> finer;
  if (a.intrabar_data) {
    auto f = load_bars(*a.intrabar_data);
    if (!f) return std::unexpected(f.error());
    finer = std::move(*f);
  }
  std::optional<std::span<const Bar>> finer_span;
  if (finer) {
    finer_span = std::span<const Bar>(*finer);
  } else if (a.use_intrabar_resolution) {
    finer_span = std::span<const Bar>(*bars);
  }

  auto text = read_file(a.rules_file);
  if (!text) return std::unexpected(Error::io(text.error()));

  BaseTradingEngine engine(a.dynamic_tp_sl, std::nullopt, a.capital, a.commission, a.slippage, a.contract_size);
  const BacktestResult result = is_graph_format_str(*text)
                                    ? run_with_graph_strategy_rules(engine, *bars, *features, *text, finer_span)
                                    : run_with_json_rules(engine, *bars, *features, *text, finer_span);
  const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);

  print_results(result, out);
  out << "⏱️  Rules backtest completed in " << format_elapsed(took) << "\n";
  if (a.output) {
    if (auto r = save_results(result, *a.output, out); !r) return r;
  }
  if (a.dashboard) {
    DashboardGeneratorCli gen{a.capital, a.commission, a.slippage, a.contract_size, finer_span.has_value()};
    auto doc = std::make_shared<const DashboardResultCli>(gen.generate_dashboard(result, *bars, finer_span));
    out.flush();
    return launch_dashboard_cli(std::move(doc), a.dashboard_port, out, err);
  }
  return {};
}

}  // namespace zeph::cli
