// Job admission, cancel flags, the time-limit watchdog and the durable store of completed jobs.
#include "server/jobs.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <limits>
#include <thread>
#include <utility>

#include "base/files.h"
#include "base/ids.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/test_gate.h"
#include "base/thread_start.h"
#include "reports/store_file.h"
#include "server/client_watch.h"

template <>
struct zeph::JsonRecord<zeph::CompletedJob> {
  static constexpr std::string_view name = "CompletedJob";
  static constexpr auto fields =
      std::make_tuple(json_field("kind", &CompletedJob::kind), json_field("finished_at", &CompletedJob::finished_at),
                      json_field("status", &CompletedJob::status), json_field("result", &CompletedJob::result),
                      json_field("result_available", &CompletedJob::result_available, JsonDefault));
};

namespace zeph {

namespace {

constexpr std::string_view kStoppingRefusal = "The server is stopping; no new job starts";
constexpr std::string_view kStoppedError = "Server stopped before this job completed";

nlohmann::json error_result(std::string_view message) {
  nlohmann::json result = nlohmann::json::object();
  result["error"] = std::string(message);
  return result;
}

// Whole Unix seconds; a clock before 1970 reads 0.
std::uint64_t now_seconds() { return static_cast<std::uint64_t>(std::max<std::int64_t>(0, unix_seconds_now())); }

std::uint64_t elapsed_since(std::uint64_t now, std::uint64_t started) { return now > started ? now - started : 0; }

// Keeps the `cap` most recently finished jobs (ties by id), in one pass however far over the cap the list is; the
// jobs cut go to `cut`, so that a write that fails can put them back.
template <class Map>
void trim_to_newest(Map& jobs, std::size_t cap, std::vector<typename Map::node_type>& cut) {
  if (jobs.size() <= cap) return;
  std::vector<typename Map::iterator> order;
  order.reserve(jobs.size());
  for (auto it = jobs.begin(); it != jobs.end(); ++it) order.push_back(it);
  const auto newer = [](const auto& a, const auto& b) {
    return a->second.finished_at != b->second.finished_at ? a->second.finished_at > b->second.finished_at
                                                          : a->first > b->first;
  };
  std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(cap), order.end(), newer);
  for (auto it = order.begin() + static_cast<std::ptrdiff_t>(cap); it != order.end(); ++it)
    cut.push_back(jobs.extract(*it));
}

// One thread serves every time limit of the registry; it holds only weak references to the flags, so a job that
// ended long ago costs a queue entry and nothing more.
class Watchdog {
 public:
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void arm(std::uint64_t seconds, std::weak_ptr<std::atomic<bool>> flag) {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    // A limit the clock cannot represent is one that never comes; adding it would wrap into the past.
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
    if (room <= 0 || seconds >= static_cast<std::uint64_t>(room)) return;
    const auto deadline = now + std::chrono::seconds(static_cast<std::int64_t>(seconds));
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
      // Limits far beyond their job's end would otherwise pile up in a server that runs for months.
      std::erase_if(queue_, [](const auto& entry) { return entry.second.expired(); });
      queue_.emplace(deadline, std::move(flag));
      if (!thread_.joinable()) thread_ = start_thread("deadline", [this] { run(); });
    }
    cv_.notify_all();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      // A copy: while this waits, arm() may erase the entry (its job ended), and the wait reads its deadline again.
      const auto deadline = first->first;
      if (std::chrono::steady_clock::now() < deadline) {
        cv_.wait_until(lock, deadline);
        continue;
      }
      if (auto flag = first->second.lock()) flag->store(true, std::memory_order_relaxed);
      queue_.erase(first);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::weak_ptr<std::atomic<bool>>> queue_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

struct JobRegistry::Impl {
  struct Entry {
    std::string kind;
    std::shared_ptr<std::atomic<bool>> cancel;
    std::uint64_t started_at = 0;
    std::string caller;
    bool recorded = false;  // its outcome was stored
  };
  // Callers withdrawn lately, oldest first; a request reaches its route within moments, so a short memory will do.
  static constexpr std::size_t kWithdrawnKept = 256;
  std::deque<std::string> withdrawn;

  mutable std::mutex running_mu;
  std::map<std::string, Entry, std::less<>> running;

  // One change of the file at a time, from its refresh to its write (or its undoing), under the file's lock
  // (lock_store_file, which serialises this process's threads too); the disk write itself runs outside
  // completed_mu, so listing never waits for it, nor for another process's hold of the file.
  mutable std::mutex completed_mu;
  std::map<std::string, CompletedJob, std::less<>> completed;

  std::atomic<std::uint64_t> seq{0};
  std::atomic<bool> stopping{false};
  Watchdog watchdog;

  std::string describe(const std::string& id, const Entry& e, std::uint64_t now) const {
    return fmt::format("{} ({}, {}s)", id, e.kind, elapsed_since(now, e.started_at));
  }

  // Under completed_mu: the file's jobs merged in when it changed since this process last saw it (none left when it
  // was deleted); of one id in both, the later finish wins.
  void refresh_if_stale(const std::filesystem::path& file) {
    if (file.empty()) return;
    if (!file_stamp(file).present) {
      if (store_file_deleted(file)) completed.clear();
      return;
    }
    auto jobs = reread_changed_store(file, "completed jobs", read_completed_jobs);
    if (!jobs) return;
    for (auto& [id, job] : *jobs) {
      auto it = completed.find(id);
      if (it == completed.end())
        completed.emplace(id, std::move(job));
      else if (job.finished_at > it->second.finished_at)
        it->second = std::move(job);
    }
  }
};

// ---- JobHandle ----

JobHandle::JobHandle(std::string id, std::string kind, std::shared_ptr<std::atomic<bool>> cancel,
                     std::shared_ptr<JobRegistry> registry)
    : id_(std::move(id)), kind_(std::move(kind)), cancel_(std::move(cancel)), registry_(std::move(registry)) {}

JobHandle::JobHandle(JobHandle&& o) noexcept
    : id_(std::move(o.id_)),
      kind_(std::move(o.kind_)),
      cancel_(std::move(o.cancel_)),
      registry_(std::move(o.registry_)),
      gate_passed_(o.gate_passed_.load()) {}

JobHandle& JobHandle::operator=(JobHandle&& o) noexcept {
  if (this != &o) {
    release();
    id_ = std::move(o.id_);
    kind_ = std::move(o.kind_);
    cancel_ = std::move(o.cancel_);
    registry_ = std::move(o.registry_);
    gate_passed_ = o.gate_passed_.load();
  }
  return *this;
}

void JobHandle::hold_at_test_gate() const {
  if (gate_passed_.exchange(true) || !registry_) return;
  test_gate("job_" + kind_, cancel_.get());
}

bool JobHandle::server_stopping() const { return registry_ && registry_->stopping(); }

JobHandle::~JobHandle() { release(); }

void JobHandle::release() {
  if (!registry_) return;
  registry_->remove_running(id_);
  registry_.reset();
}

std::expected<void, std::string> JobHandle::store_result(std::string status, nlohmann::json result) {
  if (!registry_) return {};
  return registry_->store(id_, std::move(status), std::move(result));
}

std::expected<void, std::string> JobHandle::fail(std::string_view message) {
  return store_result("failed", error_result(message));
}

std::expected<void, std::string> JobHandle::fail_without_result(std::string_view message) {
  if (!registry_) return {};
  return registry_->store(id_, "failed", error_result(message), false);
}

// ---- The store file ----

std::expected<std::map<std::string, CompletedJob>, std::string> read_completed_jobs(std::string_view text) {
  auto jobs = read_json<std::map<std::string, CompletedJob>>(text, JsonReadOptions{.max_depth = kStoreJsonMaxDepth});
  if (!jobs) return std::unexpected(jobs.error().text_with_path());
  return std::move(*jobs);
}

// The record's keys as they always were; "result_available" only for a job without its result.
void write_json(JsonWriter& w, const CompletedJob& job) {
  w.begin_object();
  w.field("kind", job.kind);
  w.field("finished_at", job.finished_at);
  w.field("status", job.status);
  w.field("result", job.result);
  if (!job.result_available) w.field("result_available", false);
  w.end_object();
}

std::string completed_jobs_text(const std::map<std::string, CompletedJob, std::less<>>& jobs) {
  std::string text;
  JsonWriter w(text, JsonLayout::Pretty);
  w.begin_object();
  for (const auto& [id, job] : jobs) w.field(id, job);
  w.end_object();
  return text;
}

// ---- JobRegistry ----

JobRegistry::JobRegistry(std::filesystem::path path) : path_(std::move(path)), impl_(std::make_unique<Impl>()) {}

JobRegistry::~JobRegistry() = default;

std::shared_ptr<JobRegistry> JobRegistry::in_memory() {
  return std::shared_ptr<JobRegistry>(new JobRegistry(std::filesystem::path()));
}

std::shared_ptr<JobRegistry> JobRegistry::load_persisted(const std::filesystem::path& store_dir) {
  auto reg = std::shared_ptr<JobRegistry>(new JobRegistry(store_file_path(StoreFile::CompletedJobs, store_dir)));
  const auto& file = reg->path_;
  std::error_code ec;
  if (!std::filesystem::exists(file, ec) && !ec) return reg;
  auto text = read_store_text(file);
  std::string why;
  if (!text) {
    why = text.error();
  } else if (auto jobs = read_completed_jobs(text->text); !jobs) {
    why = std::move(jobs.error());
  } else {
    remember_stamp(file, text->stamp, true);
    // A list over the cap (from elsewhere) is cut to it at the first write, not before: until then it reads as is.
    for (auto& [id, job] : *jobs) reg->impl_->completed.emplace(id, std::move(job));
    return reg;
  }
  // Set aside at once; should that fail, the store writer tries again before the first write and writes nothing
  // while the file is in the way.
  remember_stamp(file, file_stamp(file), false, why);
  if (!set_aside_corrupt(file, why).empty()) remember_stamp(file, FileStamp{}, true);
  return reg;
}

std::expected<JobHandle, std::string> JobRegistry::register_job(std::string kind,
                                                                std::optional<std::uint64_t> max_seconds) {
  return admit(std::move(kind), max_seconds, /*rl=*/false);
}

std::expected<JobHandle, std::string> JobRegistry::register_rl(std::string kind,
                                                               std::optional<std::uint64_t> max_seconds) {
  return admit(std::move(kind), max_seconds, /*rl=*/true);
}

std::expected<JobHandle, std::string> JobRegistry::admit(std::string kind, std::optional<std::uint64_t> max_seconds,
                                                         bool rl) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::string id;
  {
    std::lock_guard lock(impl_->running_mu);
    const std::uint64_t now = now_seconds();
    if (impl_->stopping.load()) return std::unexpected(std::string(kStoppingRefusal));
    if (rl) {
      for (const auto& [rid, e] : impl_->running)
        if (e.kind.starts_with("rl_train"))
          return std::unexpected(fmt::format(
              "RL training is already running: {}. Only one RL model can train at a time; wait or cancel it "
              "with cancel_job.",
              impl_->describe(rid, e, now)));
    }
    if (impl_->running.size() >= kMaxRunning) {
      if (rl)
        return std::unexpected(
            std::string("Engine is busy: all heavy-job slots are in use. Cancel a job or wait for it to finish."));
      std::vector<std::string> parts;
      parts.reserve(impl_->running.size());
      for (const auto& [rid, e] : impl_->running) parts.push_back(impl_->describe(rid, e, now));
      std::sort(parts.begin(), parts.end());
      return std::unexpected(fmt::format(
          "Engine is busy: {} heavy job(s) already running: {}. Cancel one with cancel_job or wait for it to "
          "finish.",
          impl_->running.size(), fmt::join(parts, ", ")));
    }
    id = make_record_id("job_", impl_->seq);
    std::string caller;
    if (auto watch = current_client_watch()) caller = watch->caller();
    if (!caller.empty() &&
        std::find(impl_->withdrawn.begin(), impl_->withdrawn.end(), caller) != impl_->withdrawn.end())
      cancel->store(true, std::memory_order_relaxed);
    impl_->running.insert_or_assign(id, Impl::Entry{kind, cancel, now_seconds(), std::move(caller)});
  }
  std::weak_ptr<std::atomic<bool>> flag = cancel;
  // Made first: a time limit that cannot be armed (its thread cannot start) ends the job, not its slot.
  JobHandle handle(std::move(id), std::move(kind), std::move(cancel), shared_from_this());
  if (max_seconds) impl_->watchdog.arm(std::max<std::uint64_t>(*max_seconds, 1), std::move(flag));
  return handle;
}

void JobRegistry::stop_all() {
  std::lock_guard lock(impl_->running_mu);
  impl_->stopping.store(true);
  for (auto& [id, e] : impl_->running) e.cancel->store(true, std::memory_order_relaxed);
}

bool JobRegistry::stopping() const { return impl_->stopping.load(); }

std::size_t JobRegistry::record_still_running_as_stopped() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(impl_->running_mu);
    for (const auto& [id, e] : impl_->running)
      if (!e.recorded) ids.push_back(id);
  }
  for (const std::string& id : ids) (void)store(id, "stopped", error_result(kStoppedError));
  return ids.size();
}

bool JobRegistry::cancel(std::string_view id) {
  std::lock_guard lock(impl_->running_mu);
  auto it = impl_->running.find(id);
  if (it == impl_->running.end()) return false;
  it->second.cancel->store(true, std::memory_order_relaxed);
  return true;
}

bool JobRegistry::cancel_caller(std::string_view caller) {
  if (caller.empty()) return false;
  std::lock_guard lock(impl_->running_mu);
  if (impl_->withdrawn.size() >= Impl::kWithdrawnKept) impl_->withdrawn.pop_front();
  impl_->withdrawn.emplace_back(caller);
  bool found = false;
  for (auto& [id, e] : impl_->running)
    if (e.caller == caller) {
      e.cancel->store(true, std::memory_order_relaxed);
      found = true;
    }
  return found;
}

std::optional<std::string> JobRegistry::job_of_caller(std::string_view caller) const {
  if (caller.empty()) return std::nullopt;
  std::lock_guard lock(impl_->running_mu);
  for (const auto& [id, e] : impl_->running)
    if (e.caller == caller) return id;
  return std::nullopt;
}

std::vector<nlohmann::json> JobRegistry::list() const {
  const std::uint64_t now = now_seconds();
  std::vector<nlohmann::json> out;
  {
    std::lock_guard lock(impl_->running_mu);
    for (const auto& [id, e] : impl_->running)
      out.push_back({{"id", id},
                     {"kind", e.kind},
                     {"status", "running"},
                     {"started_at", e.started_at},
                     {"elapsed_seconds", elapsed_since(now, e.started_at)},
                     {"cancel_requested", e.cancel->load(std::memory_order_relaxed)}});
  }
  {
    std::lock_guard lock(impl_->completed_mu);
    impl_->refresh_if_stale(path_);
    for (const auto& [id, c] : impl_->completed)
      out.push_back({{"id", id},
                     {"kind", c.kind},
                     {"status", c.status},
                     {"finished_at", c.finished_at},
                     {"result_available", c.result_available}});
  }
  auto key = [](const nlohmann::json& j) -> std::uint64_t {
    for (const char* k : {"started_at", "finished_at"})
      if (auto it = j.find(k); it != j.end() && it->is_number_unsigned()) return it->get<std::uint64_t>();
    return 0;
  };
  std::stable_sort(out.begin(), out.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
  return out;
}

nlohmann::json JobRegistry::get_result(std::string_view id) const {
  {
    std::lock_guard lock(impl_->running_mu);
    if (auto it = impl_->running.find(id); it != impl_->running.end())
      return {{"id", it->first},
              {"kind", it->second.kind},
              {"status", "running"},
              {"elapsed_seconds", elapsed_since(now_seconds(), it->second.started_at)},
              {"cancel_requested", it->second.cancel->load(std::memory_order_relaxed)}};
  }
  {
    std::lock_guard lock(impl_->completed_mu);
    impl_->refresh_if_stale(path_);
    if (auto it = impl_->completed.find(id); it != impl_->completed.end())
      return {{"id", it->first},
              {"kind", it->second.kind},
              {"status", it->second.status},
              {"finished_at", it->second.finished_at},
              {"result", it->second.result}};
  }
  return {{"id", std::string(id)}, {"status", "not_found"}};
}

void JobRegistry::remove_running(const std::string& id) {
  bool unrecorded = false;
  {
    std::lock_guard lock(impl_->running_mu);
    auto it = impl_->running.find(id);
    unrecorded = it != impl_->running.end() && !it->second.recorded;
  }
  // Only RL trainings record an outcome of their own; a job of any other kind that the stop cut short would
  // otherwise leave no trace of it.
  if (unrecorded && impl_->stopping.load()) {
    try {
      (void)store(id, "stopped", error_result(kStoppedError));
    } catch (const std::exception& e) {  // called from a handle's destructor: nothing may escape
      std::fputs(fmt::format("⚠️ job {} could not be recorded as stopped: {}\n", id, e.what()).c_str(), stderr);
    }
  }
  std::lock_guard lock(impl_->running_mu);
  impl_->running.erase(id);
}

std::expected<void, std::string> JobRegistry::store(const std::string& id, std::string status, nlohmann::json result,
                                                    bool result_available) {
  std::string kind = "unknown";
  {
    std::lock_guard lock(impl_->running_mu);
    if (auto it = impl_->running.find(id); it != impl_->running.end()) {
      kind = it->second.kind;
      it->second.recorded = true;
    }
  }
  // A job that gave up because the server is stopping was stopped, whatever its own code calls that.
  if (impl_->stopping.load() && status != "completed") status = "stopped";
  CompletedJob job{std::move(kind), now_seconds(), std::move(status), std::move(result), result_available};
  std::optional<StoreLock> file_lock;
  const auto log = [](const std::string& error) { std::fputs(fmt::format("⚠️ {}\n", error).c_str(), stderr); };
  if (!path_.empty()) {
    // Every change of the file takes its lock: a write without it could replace another process's jobs.
    auto taken = lock_store_file(path_);
    if (!taken) {
      std::string error = store_save_error(path_, taken.error());
      log(error);
      return std::unexpected(std::move(error));
    }
    file_lock.emplace(std::move(*taken));
  }
  // What the change replaced and cut, to put back when the file does not take it.
  std::optional<CompletedJob> replaced;
  std::vector<decltype(impl_->completed)::node_type> cut;
  std::string text;
  {
    std::lock_guard lock(impl_->completed_mu);
    impl_->refresh_if_stale(path_);
    if (auto it = impl_->completed.find(id); it != impl_->completed.end()) replaced = std::move(it->second);
    impl_->completed.insert_or_assign(id, std::move(job));
    trim_to_newest(impl_->completed, kMaxCompleted, cut);
    if (path_.empty()) return {};
    text = completed_jobs_text(impl_->completed);
  }
  const auto check = [](std::string_view old) -> std::expected<void, std::string> {
    auto jobs = read_completed_jobs(old);
    if (!jobs) return std::unexpected(std::move(jobs.error()));
    return {};
  };
  auto written = replace_store_file(path_, text, check);
  if (written) return {};
  const std::string error = store_save_error(path_, written.error());
  log(error);
  // A job whose outcome the disk refused is never shown as a success with a result: it is listed as failed
  // without one, a record of a few bytes, which may still fit where the result did not.
  {
    std::lock_guard lock(impl_->completed_mu);
    auto it = impl_->completed.find(id);
    if (it == impl_->completed.end()) return {};  // trimmed at once: the file never held it either way
    CompletedJob& kept = it->second;
    const bool explained = kept.status == "failed" && kept.result.is_object() && kept.result.contains("error");
    if (!explained) kept.result = error_result(fmt::format("the job's result could not be saved: {}", error));
    kept.status = "failed";
    kept.result_available = false;
    text = completed_jobs_text(impl_->completed);
  }
  written = replace_store_file(path_, text, check);
  if (written) return {};
  log(store_save_error(path_, written.error()));
  // Nothing of the change is on disk: the list goes back to what the file holds, so that what is listed now is
  // what a restart lists.
  std::lock_guard lock(impl_->completed_mu);
  if (replaced)
    impl_->completed.insert_or_assign(id, std::move(*replaced));
  else
    impl_->completed.erase(id);
  for (auto& node : cut) impl_->completed.insert(std::move(node));
  return std::unexpected(error);
}

}  // namespace zeph
