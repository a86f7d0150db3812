// Feature probes: the smallest graph strategy that trades one feature (a value-group probe for categorical
// features, a quartile probe otherwise), and the stage that backtests the best candidates, optionally stress-tests
// them and re-runs them on other datasets, and grades them.
#pragma once

#include <atomic>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "engine/settings_registry.h"

namespace zeph {

class AppStateCli;
struct LoadedDataset;

// Pure; never fails. Keys of every object come out sorted.
nlohmann::json build_feature_probe_strategy(std::string_view feature, const nlohmann::json& row,
                                            std::int64_t max_hold_bars, double mean_ic, double take_profit_pct,
                                            double stop_loss_pct);

// A JSON number as a double (integers converted); `fallback` for anything else.
double json_number_or(const nlohmann::json& v, double fallback);
// The number under `key` of an object, `fallback` when missing or not a number.
double json_field_number(const nlohmann::json& obj, std::string_view key, double fallback = 0.0);

struct ProbeSettings {
  std::uint64_t probe_top_k = 5;
  std::int64_t max_hold_bars = 48;
  double take_profit_pct = 0.02;
  double stop_loss_pct = 0.015;
  bool run_robustness = false;
  std::vector<std::string> dataset_paths;
  // Read before each probe: once set, the remaining probes are skipped.
  const std::atomic<bool>* cancel = nullptr;
  // The request's other settings, written into each probe's document.
  EngineOverrides settings;
};

// Probes the first `probe_top_k` promote or watch rows on `snapshot` (the dataset the request analysed), replacing
// each probed row in `rows` and returning the probed rows in order. Failures are written into the rows. Cross
// datasets are loaded into the state and the dataset loaded before them is loaded back with its own settings.
std::vector<nlohmann::json> run_strategy_probe_stage(AppStateCli& state,
                                                     const std::shared_ptr<const LoadedDataset>& snapshot,
                                                     std::vector<nlohmann::json>& rows, const ProbeSettings& settings);

}  // namespace zeph
