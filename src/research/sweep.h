// Strategy sweeps: templates expanded over a parameter grid and run on one or more datasets, ranked, the best rows
// stress-tested, and the winner and a summary archived.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "backtest_api/dashboard.h"
#include "base/json_reader.h"
#include "research/outcome.h"
#include "research/templates.h"

namespace zeph {

class AppStateCli;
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
  static constexpr auto fields =
      std::make_tuple(json_field("dataset_paths", &StrategySweepRequest::dataset_paths, JsonDefault),
                      json_field("strategy_templates", &StrategySweepRequest::strategy_templates),
                      json_field("parameter_grid", &StrategySweepRequest::parameter_grid, JsonDefault),
                      json_field("top_n", &StrategySweepRequest::top_n, JsonDefault),
                      json_field("robustness_top_n", &StrategySweepRequest::robustness_top_n, JsonDefault),
                      json_field("save_reports", &StrategySweepRequest::save_reports, JsonDefault),
                      json_field("seed", &StrategySweepRequest::seed, JsonDefault));
};

inline constexpr std::uint64_t kMaxSweepRows = 1000;
inline constexpr std::size_t kMaxSweepDocumentBytes = 64ull << 20;

// Return, Sharpe, drawdown, trades and win rate of one backtest's dashboard document.
nlohmann::json sweep_metrics_from_dashboard(const DashboardResultCli& doc);
// Is row `a` ranked before row `b`: valid first, then rows with trades, then Sharpe descending (total order).
bool sweep_row_before(const nlohmann::json& a, const nlohmann::json& b);
// The seven keys the summary report keeps of a row.
nlohmann::json compact_sweep_row(const nlohmann::json& row);

// The handler body: runs on the calling thread (rows fan out on the data-parallel pool). `cancel`, when given and
// set, stops rows that have not started and fails the sweep; the route passes none. `pinned`, when given, is the
// dataset a path equal to its own path runs on, whatever the server has loaded meanwhile.
ResearchOutcome strategy_sweep_handler_cli(AppStateCli& state, const StrategySweepRequest& request,
                                           const std::atomic<bool>* cancel = nullptr,
                                           std::shared_ptr<const LoadedDataset> pinned = nullptr);

}  // namespace zeph
