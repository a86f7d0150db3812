// Strategy sweeps: templates expanded over a parameter grid and run on one or more datasets, ranked, the best rows
// stress-tested, and the winner and a summary archived.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "backtest_api/dashboard.h"
#include "base/json_reader.h"
#include "engine/settings_registry.h"
#include "research/outcome.h"
#include "research/templates.h"

namespace zeph {

class AppStateCli;
struct DocumentSource;
struct LoadedDataset;

struct StrategySweepRequest {
  std::vector<std::string> dataset_paths;
  std::vector<nlohmann::json> strategy_templates;
  ParameterGrid parameter_grid;
  std::uint64_t top_n = 10;
  std::uint64_t robustness_top_n = 0;
  bool save_reports = true;
  std::optional<std::uint64_t> seed;
};
template <>
struct JsonRecord<StrategySweepRequest> {
  static constexpr std::string_view name = "StrategySweepRequest";
  // A setting this route does not read is refused by name, never dropped.
  static std::optional<JsonKeyRefusal> refused_key(const JsonValue& body) {
    return unread_setting_of<StrategySweepRequest>(body, SettingRoute::StrategySweep);
  }
  static constexpr auto fields =
      std::make_tuple(json_field("dataset_paths", &StrategySweepRequest::dataset_paths, JsonDefault | JsonFilePath),
                      json_field("strategy_templates", &StrategySweepRequest::strategy_templates),
                      json_field("parameter_grid", &StrategySweepRequest::parameter_grid, JsonDefault),
                      json_field("top_n", &StrategySweepRequest::top_n, JsonDefault),
                      json_field("robustness_top_n", &StrategySweepRequest::robustness_top_n, JsonDefault),
                      json_field("save_reports", &StrategySweepRequest::save_reports, JsonDefault),
                      json_field("seed", &StrategySweepRequest::seed, JsonDefault));
};

inline constexpr std::uint64_t kMaxSweepRows = 1000;
inline constexpr std::size_t kMaxSweepDocumentBytes = 64ull << 20;
// Monte Carlo iterations of each stress-tested row (what the autopilot's budget record reports).
inline constexpr std::uint64_t kSweepMonteCarloIterations = 500;

// What one backtest of a sweep row gave. Percent figures are percent points; `total_return` is a fraction.
struct SweepMetrics {
  double return_pct = 0.0;
  double total_return = 0.0;
  std::optional<double> sharpe;            // none when the run gives none (written as null)
  std::optional<double> sharpe_dashboard;  // the dashboard's own Sharpe, kept beside the engine's
  double max_drawdown = 0.0;               // positive fraction
  double max_drawdown_pct = 0.0;
  std::int64_t trades = 0;
  double win_rate_pct = 0.0;
};

// One row of a sweep: one template with one set of grid values on one dataset. An invalid row never ran: its
// figures are zeros and `error` says why.
struct SweepRow {
  std::optional<std::string> dataset_path;  // none: the loaded dataset has no path (written as null)
  nlohmann::json provenance;                // the dataset's provenance document, or null
  nlohmann::json strategy_json;
  ParameterSet params;
  bool valid = false;
  std::string error;
  SweepMetrics metrics;
  std::optional<nlohmann::json> walk_forward;  // stress-tested rows only: the answer or its error
  std::optional<nlohmann::json> monte_carlo;
};

// The ids written by a sweep that archives: the best row's backtest report, then the summary.
struct SweepArchive {
  nlohmann::json saved = nlohmann::json::array();
  nlohmann::json best_id = nullptr;
  nlohmann::json summary_id = nullptr;
};

struct SweepResult {
  std::uint64_t planned = 0;  // rows the request expands to
  std::uint64_t skipped_unresolved = 0;
  std::vector<SweepRow> rows;  // every row, in rank order
  std::vector<SweepRow> top;   // the best valid rows with trades, the first `robustness` of them stress-tested
  std::uint64_t valid_with_trades = 0;
  std::uint64_t robustness = 0;
  bool save_reports = true;
  SweepArchive archive;
  // What the templates' documents draw (keys nothing reads, condition names no column matches, levels) and the grid
  // parameters a template's rows write as keys nothing reads, each once per template however many of its rows draw
  // it, after the template's place ("strategy_templates[0]: …").
  std::vector<std::string> warnings;
};

// Return, Sharpe, drawdown, trades and win rate of one backtest's dashboard document.
SweepMetrics sweep_metrics_of(const DashboardResultCli& doc);
nlohmann::json sweep_metrics_from_dashboard(const DashboardResultCli& doc);
// Is row `a` ranked before row `b`: valid first, then rows with trades, then Sharpe descending (total order).
bool sweep_row_before(const SweepRow& a, const SweepRow& b);
// A row as the answer and the stored runs show it.
nlohmann::json sweep_row_json(SweepRow row);
// The seven keys the summary report keeps of a row.
nlohmann::json compact_sweep_row(const SweepRow& row);

// The sweep itself, on the calling thread (rows fan out on the data-parallel pool). `cancel`, when given and set,
// stops rows that have not started and fails the sweep; the route passes none. `pinned`, when given, is the
// dataset a path equal to its own path runs on, whatever the server has loaded meanwhile. `templates`, when given,
// is the list of templates as the request wrote it: each row's document is read in its template's key order.
std::expected<SweepResult, ResearchFailure> run_strategy_sweep(AppStateCli& state, const StrategySweepRequest& request,
                                                               const std::atomic<bool>* cancel = nullptr,
                                                               std::shared_ptr<const LoadedDataset> pinned = nullptr,
                                                               const DocumentSource* templates = nullptr);
// The route's answer of a sweep.
nlohmann::json sweep_answer(SweepResult result);

// The handler body: `run_strategy_sweep` answered as the route answers.
ResearchOutcome strategy_sweep_handler_cli(AppStateCli& state, const StrategySweepRequest& request,
                                           const std::atomic<bool>* cancel = nullptr,
                                           std::shared_ptr<const LoadedDataset> pinned = nullptr,
                                           const DocumentSource* templates = nullptr);

}  // namespace zeph
