// The registry of heavy background jobs: at most two at a time and one RL training among them, each with a cancel
// flag the job polls at its checkpoints, and the stored outcomes of finished trainings, kept across restarts.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zeph {

struct CompletedJob {
  std::string kind;
  std::uint64_t finished_at = 0;
  std::string status;
  nlohmann::json result;
  // False for a job whose result could not be kept (its model, or its own record, was refused by the disk): it is
  // listed as a failure without a result, and `result` only says why. Stored only when false.
  bool result_available = true;
};

// The text of "completed_jobs.json" (an object of completed jobs by id), or why it does not read.
std::expected<std::map<std::string, CompletedJob>, std::string> read_completed_jobs(std::string_view text);
std::string completed_jobs_text(const std::map<std::string, CompletedJob, std::less<>>& jobs);

class JobRegistry;

// Owned by the job's code; releasing it (on every path) takes the job off the running list.
class JobHandle {
 public:
  JobHandle(JobHandle&& o) noexcept;
  JobHandle& operator=(JobHandle&& o) noexcept;
  JobHandle(const JobHandle&) = delete;
  JobHandle& operator=(const JobHandle&) = delete;
  ~JobHandle();

  const std::string& id() const { return id_; }
  bool cancelled() const {
    pass_test_gate();
    return cancel_ && cancel_->load(std::memory_order_relaxed);
  }
  // Shared with the registry and the time-limit watchdog; job code may hand it to inner loops.
  const std::shared_ptr<std::atomic<bool>>& cancel_flag() const {
    pass_test_gate();
    return cancel_;
  }
  // Whether the server is stopping: a job it cuts short answers as the requests it refuses meanwhile do (503).
  bool server_stopping() const;

  // The error ("could not save completed_jobs.json: …") when the outcome could not be saved in any form: the job is
  // then not listed, as a restart would not list it.
  std::expected<void, std::string> store_result(std::string status, nlohmann::json result);
  // Stores status "failed" with the result {"error": message}.
  std::expected<void, std::string> fail(std::string_view message);
  // The same for a job whose result could not be saved: listed without a result.
  std::expected<void, std::string> fail_without_result(std::string_view message);

 private:
  friend class JobRegistry;
  JobHandle(std::string id, std::string kind, std::shared_ptr<std::atomic<bool>> cancel,
            std::shared_ptr<JobRegistry> registry);
  void release();
  // Test-only: the job's first look at its cancel flag, on the thread that does its work, waits at the test gate
  // "job_<kind>" (test_gate) until the test opens it or the job is cancelled, so that a test meets the job running
  // however fast the machine is. Inert without a gate folder.
  void pass_test_gate() const {
    if (!gate_passed_.load(std::memory_order_relaxed)) hold_at_test_gate();
  }
  void hold_at_test_gate() const;

  std::string id_;
  std::string kind_;
  std::shared_ptr<std::atomic<bool>> cancel_;
  std::shared_ptr<JobRegistry> registry_;
  mutable std::atomic<bool> gate_passed_{false};
};

class JobRegistry : public std::enable_shared_from_this<JobRegistry> {
 public:
  static constexpr std::size_t kMaxRunning = 2;
  static constexpr std::size_t kMaxCompleted = 32;

  // Completed jobs from "<store_dir>/completed_jobs.json"; every stored result rewrites that file. A file that
  // exists but does not read is set aside and the registry starts empty. A file that changes afterwards (another
  // process, a file put back) is read again before the list is shown or changed, its jobs merged with ours; one
  // that does not read then is set aside before the next write. A stored outcome the disk refuses leaves its job
  // listed as failed without a result, written so at once when that smaller record fits; when it does not, or the
  // file's lock cannot be taken, the list stays as the file holds it.
  static std::shared_ptr<JobRegistry> load_persisted(const std::filesystem::path& store_dir);
  // A registry that keeps its completed jobs in memory only.
  static std::shared_ptr<JobRegistry> in_memory();

  JobRegistry(const JobRegistry&) = delete;
  JobRegistry& operator=(const JobRegistry&) = delete;
  ~JobRegistry();

  // The error is the refusal text that the registering route answers with 429.
  std::expected<JobHandle, std::string> register_job(std::string kind, std::optional<std::uint64_t> max_seconds);
  std::expected<JobHandle, std::string> register_rl(std::string kind, std::optional<std::uint64_t> max_seconds);

  // True when a running job with that id was found and flagged.
  bool cancel(std::string_view id);
  // A job is admitted for the caller that the request registering it named (ClientWatch::caller). Withdrawing a
  // caller flags its running jobs and any it registers later: the withdrawal may arrive while its request is still
  // on its way to the route. True when a running job was flagged.
  bool cancel_caller(std::string_view caller);
  // The running job admitted for that caller, if any.
  std::optional<std::string> job_of_caller(std::string_view caller) const;
  // A stopping server: every running job is asked to stop (its cancel flag, as cancel does), later registrations
  // are refused, and an outcome a job records from now on that is not a completion is recorded as "stopped". A job
  // of any kind that ends from now on without recording an outcome is recorded as "stopped" too, so that every job
  // the stop cut short is listed so after a restart (within the kMaxCompleted newest).
  void stop_all();
  bool stopping() const;
  // At the end of the stop's grace: the jobs still running are recorded as "stopped" with the error "Server stopped
  // before this job completed". How many were.
  std::size_t record_still_running_as_stopped();
  // Running and completed jobs, oldest first.
  std::vector<nlohmann::json> list() const;
  nlohmann::json get_result(std::string_view id) const;

  // Empty for an in-memory registry.
  const std::filesystem::path& completed_jobs_path() const { return path_; }

  struct Impl;

 private:
  friend class JobHandle;
  explicit JobRegistry(std::filesystem::path path);

  // Count check, id and insertion under one hold of the running lock, so two registrations never share a slot.
  std::expected<JobHandle, std::string> admit(std::string kind, std::optional<std::uint64_t> max_seconds, bool rl);
  std::expected<void, std::string> store(const std::string& id, std::string status, nlohmann::json result,
                                         bool result_available = true);
  void remove_running(const std::string& id);

  std::filesystem::path path_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zeph
