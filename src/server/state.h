// The research server's one shared state. Handlers hold it through a shared pointer (copying the pointer is the
// per-request "clone"); each part sits behind its own lock, and the loaded dataset is an immutable snapshot that
// readers take without any lock and writers replace whole under the one load mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/write_guard.h"
#include "data/provenance.h"
#include "engine/bar.h"
#include "engine/config.h"
#include "engine/feature_table.h"
#include "engine/shared_bars.h"
#include "notebook/notebook.h"
#include "reports/report.h"
#include "server/jobs.h"
#include "server/research_run.h"
#include "server/ui_events.h"

namespace zeph {

// Records that later work defines; the state only holds them.
struct DashboardResultCli;
struct GraphDashboardExtras;

// One loaded dataset, never changed once published: a request keeps its snapshot alive for as long as it works on
// it, so a load that lands meanwhile never shows it a half-replaced dataset. Bars and feature columns are shared
// between snapshots: copying one to publish more columns or other costs copies no rows.
struct LoadedDataset {
  SharedBars bars;
  FeatureTable features;  // row i belongs to bar i
  std::optional<std::vector<Bar>> intrabar_bars;
  std::optional<EngineConfig> engine_config;
  std::optional<std::string> path;              // none for start-up data
  std::optional<DatasetProvenance> provenance;  // none for start-up data
  std::optional<nlohmann::json> load_request;   // the load request it came from; none for start-up data
  std::optional<std::string> features_notice;   // the .fchunk's rows met only some bars: said with the load
  // Changes when other data is loaded (a load, an upload, a load-back); kept when the same rows are republished
  // with more columns or other costs, so work keyed on it knows whether its rows are still the loaded ones.
  std::uint64_t generation = 0;
};

// The hold of the loaded dataset by one of its writers (AppStateCli::lock_load), and how its refusal begins.
using LoadLock = std::unique_lock<std::timed_mutex>;
inline constexpr std::string_view kLoadLockError = "could not change the loaded dataset: ";

enum class DatasetChange : std::uint8_t {
  NewData,   // another dataset: a new generation
  SameRows,  // the same rows with merged columns, materialised features or other costs: same generation
};

// A value with the lock that guards it. A change of a store takes its list's lock after the file's, within its
// wait budget (lock_store_list): a timed mutex.
template <class T>
struct Guarded {
  mutable std::timed_mutex mu;
  T value{};
};

class AppStateCli {
 public:
  // Loads the stores of `store` (reports, hypotheses, research runs with the restart repair, completed jobs).
  // Never fails: a missing store is empty, an unreadable one is empty and named on stderr.
  static std::shared_ptr<AppStateCli> new_with_api_key(std::optional<std::string> api_key,
                                                       const std::filesystem::path& store = store_dir());
  // A state for work that must leave no trace: no store read or written (its folder is empty), a job registry that
  // keeps its results in memory, channels nobody listens to. Runs made on it store nothing but their result there.
  static std::shared_ptr<AppStateCli> new_scratch(std::optional<std::string> api_key);

  AppStateCli(const AppStateCli&) = delete;
  AppStateCli& operator=(const AppStateCli&) = delete;

  // --- loaded dataset ---
  // The current snapshot, or null before the first load. Never blocks.
  std::shared_ptr<const LoadedDataset> dataset() const { return dataset_.load(std::memory_order_acquire); }
  // Every writer of the dataset holds this across reading the current snapshot and publishing the next, and never
  // across a wait for anything else (a store's lock): work that touches no store never queues behind one. Taken
  // within the calling thread's wait budget and announced to its pool (base/blocking_wait.h); the error: "could not
  // change the loaded dataset: another load or change of it held it for 30 s" (or what the budget had left).
  std::expected<LoadLock, std::string> lock_load();
  // Publishes `next` (its generation is set here). `held` must be the lock of lock_load().
  std::shared_ptr<const LoadedDataset> publish_dataset(const LoadLock& held, LoadedDataset next, DatasetChange change);

  // --- the other parts, each behind its own lock ---
  Guarded<std::shared_ptr<const DashboardResultCli>> current_result;
  Guarded<std::shared_ptr<const GraphDashboardExtras>> graph_extras;  // nothing fills it yet
  Guarded<std::vector<Report>> reports;
  Guarded<std::vector<Hypothesis>> hypotheses;
  Guarded<std::vector<ResearchRun>> research_runs;
  // One autopilot start or upload at a time. Held across the wait for the runs' file lock, so it is taken within the
  // request's wait budget as that file's list is (lock_store_list): a start queued behind others still answers in it.
  std::timed_mutex sandbox_lock;

  std::atomic<std::uint64_t> optimize_progress{0};
  std::atomic<std::uint64_t> optimize_total{0};

  UiCommandQueue ui_commands;
  EventSender events_tx{100};
  EventSender mcp_tx{100};
  std::shared_ptr<JobRegistry> jobs;

  const std::optional<std::string> api_key;  // an empty text is a key (one that nothing matches)
  const std::chrono::steady_clock::time_point started_at;
  const std::filesystem::path store;
  // Where a request may have a file written (its output path judged by guarded_output_place): the store folder, the
  // temporary folder, and the folders `run --allow-write` names, set before serving starts.
  WriteFolders write_folders;
  // The server's own API for in-process forwarders; set to the bound port before serving starts.
  std::string api_base_url = "http://127.0.0.1:8142";

 private:
  AppStateCli(std::optional<std::string> key, std::filesystem::path store_folder);

  mutable std::timed_mutex load_mutex_;
  std::atomic<std::shared_ptr<const LoadedDataset>> dataset_;
};

// "~/x" with the home folder ($HOME without its trailing slashes); anything else unchanged.
std::string expand_home_path(std::string_view path);
// Modification time in nanoseconds since the Unix epoch; 0 when it cannot be read or lies before the epoch.
std::uint64_t file_mtime_nanos(const std::filesystem::path& path);

}  // namespace zeph
