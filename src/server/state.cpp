// Building the state: the server answers nothing before the stores are in, so they are read in parallel.
#include "server/state.h"

#include <sys/stat.h>

#include <cstdlib>
#include <future>
#include <new>

#include "base/blocking_wait.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/thread_start.h"
#include "reports/reports_store.h"

namespace zeph {

AppStateCli::AppStateCli(std::optional<std::string> key, std::filesystem::path store_folder)
    : api_key(std::move(key)), started_at(std::chrono::steady_clock::now()), store(std::move(store_folder)) {
  write_folders.data = store;
}

std::shared_ptr<AppStateCli> AppStateCli::new_with_api_key(std::optional<std::string> api_key,
                                                           const std::filesystem::path& store) {
  std::shared_ptr<AppStateCli> s(new AppStateCli(std::move(api_key), store));
  // Temporary files of writers killed mid-write would otherwise pile up beside the stores for ever.
  remove_stale_store_temporaries(store);
  // The small stores load beside the report store, which holds models and curves and dominates the start.
  auto others = std::async(std::launch::async, [&] {
    if (!thread_started("stores")) throw std::bad_alloc();  // the start fails as memory that runs out does
    s->hypotheses.value = load_hypotheses_from_disk(hypotheses_file_path(store));
    const auto runs_file = research_runs_file_path(store);
    std::vector<ResearchRun> runs = load_research_runs_from_disk(runs_file);
    if (!runs.empty()) repair_unfinished_research_runs(runs, unix_seconds_now(), runs_file);
    s->research_runs.value = std::move(runs);
    s->jobs = JobRegistry::load_persisted(store);
  });
  s->reports.value = load_reports_from_disk(reports_file_path(store));
  others.get();
  return s;
}

std::shared_ptr<AppStateCli> AppStateCli::new_scratch(std::optional<std::string> api_key) {
  std::shared_ptr<AppStateCli> s(new AppStateCli(std::move(api_key), std::filesystem::path()));
  s->jobs = JobRegistry::in_memory();
  return s;
}

std::expected<LoadLock, std::string> AppStateCli::lock_load() {
  LoadLock held(load_mutex_, std::defer_lock);
  if (held.try_lock()) return held;
  BudgetedWait wait("for another load or change of the loaded dataset");
  BlockingWait blocking;
  if (!held.try_lock_until(wait.deadline()))
    return std::unexpected(std::string(kLoadLockError) + wait_ended_text(wait, "another load or change of it held it"));
  return held;
}

std::shared_ptr<const LoadedDataset> AppStateCli::publish_dataset(const LoadLock& held, LoadedDataset next,
                                                                  DatasetChange change) {
  // A caller without the load mutex could publish over a concurrent load and lose it.
  if (!held.owns_lock() || held.mutex() != &load_mutex_) std::abort();
  std::shared_ptr<const LoadedDataset> prev = dataset_.load(std::memory_order_acquire);
  const std::uint64_t prev_gen = prev ? prev->generation : 0;
  next.generation = change == DatasetChange::NewData ? prev_gen + 1 : (prev ? prev_gen : 1);
  auto snapshot = std::make_shared<const LoadedDataset>(std::move(next));
  dataset_.store(snapshot, std::memory_order_release);
  return snapshot;
}

std::string expand_home_path(std::string_view path) {
  if (path.size() < 2 || path[0] != '~' || path[1] != '/') return std::string(path);
  const char* home = std::getenv("HOME");
  if (!home) return std::string(path);
  std::string h(home);
  while (!h.empty() && h.back() == '/') h.pop_back();
  return h + "/" + std::string(path.substr(2));
}

std::uint64_t file_mtime_nanos(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ull +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
}

}  // namespace zeph
