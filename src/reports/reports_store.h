// The reports store: "reports.json" in the store folder, written whole and durably after every change, reloaded
// when another process changed it. Every caller reads and changes the list in memory through
// with_current_reports and change_reports, which hold the list's lock across refresh, change and write; the
// functions below them take no lock of their own.
#pragma once

#include <cstddef>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <mutex>
#include <type_traits>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "reports/report.h"
#include "reports/store_file.h"

namespace zeph {

inline constexpr std::size_t kMaxUnpinnedReports = 200;

std::filesystem::path reports_file_path(const std::filesystem::path& dir = store_dir());

// Writes the list as the whole new content (pretty JSON) through a temporary file, fsync and rename. An
// unreadable file in the way is set aside first. The error is the system's text.
std::expected<void, std::string> persist_reports_durable(const std::vector<Report>& reports,
                                                         const std::filesystem::path& file = reports_file_path());

// The answer of a run that is done but whose report did not reach the store: "<what> completed but its report was
// not archived: <error>".
std::string report_not_archived(std::string_view what, std::string_view error);

// Replaces the list whole with the file's content when the file changed since this process last saw it. A file
// deleted since empties the list; a file that does not read leaves the list as it is and is not tried again until
// it changes once more.
void refresh_reports_if_stale(std::vector<Report>& reports, const std::filesystem::path& file = reports_file_path());

// Start-up read: the file's list, or empty when it is missing or does not read. Remembers what it saw.
std::vector<Report> load_reports_from_disk(const std::filesystem::path& file = reports_file_path());

// Keeps every pinned report and the first kMaxUnpinnedReports unpinned ones in list order.
void apply_unpinned_cap(std::vector<Report>& reports);
// Inserts at the front (newest first) and applies the cap.
void insert_report(std::vector<Report>& reports, Report report);

// A change to the list that did not reach the file.
struct ReportsNotSaved {
  std::string error;    // the system's text
  std::string message;  // "could not save reports.json: <error>", what a route answers
};

// Whether a change is followed by the unpinned cap. An addition is; a removal or a re-stamp leaves a list read
// from the file as long as it is, so that deleting one report never drops others a hand-made file held.
enum class ReportsCap : bool { Leave, Apply };

// The write that ends a change, under the list's lock: the cap when asked, then the durable write. On failure the
// list goes back to `before` (the list as it was before the change) and then to the file's list when the file
// reads, so memory shows what a restart would; the failure is told on stderr.
std::expected<void, ReportsNotSaved> commit_reports(std::vector<Report>& reports, std::vector<Report>&& before,
                                                    const std::filesystem::path& file, ReportsCap cap);

// Reads the list as the file holds it now: under the list's lock (`locked` is the state's guarded list: `mu` and
// `value`), after reloading a file another process changed. `read` takes the list and gives what the caller keeps.
template <class Locked, class Read>
auto with_current_reports(Locked& locked, const std::filesystem::path& file, Read&& read) {
  std::lock_guard lock(locked.mu);
  refresh_reports_if_stale(locked.value, file);
  return read(std::as_const(locked.value));
}

// A copy of the current list.
template <class Locked>
std::vector<Report> current_reports(Locked& locked, const std::filesystem::path& file) {
  return with_current_reports(locked, file, [](const std::vector<Report>& reports) { return reports; });
}

// The one way the list changes. Under the file's lock (lock_store_file), then the list's: reloads a file another
// process changed, applies `change`
// (list -> std::expected<T, E>; an error value refuses the change), applies the cap when asked, writes the list
// durably. A refusal leaves list and file as they were, whatever `change` did before refusing; a failed write
// leaves the list equal to the file and answers `not_saved(const ReportsNotSaved&)`, which gives the caller's E.
template <class Locked, class Change, class NotSaved>
auto change_reports(Locked& locked, const std::filesystem::path& file, ReportsCap cap, Change&& change,
                    NotSaved&& not_saved) -> std::invoke_result_t<Change&, std::vector<Report>&> {
  // The file's lock first: while it waits for another process, readers of the list keep answering.
  auto file_lock = lock_store_file(file);
  auto list_lock = file_lock ? lock_store_list(locked.mu, file) : std::unexpected(std::move(file_lock.error()));
  if (!list_lock) {
    const std::string message = store_save_error(file, list_lock.error());
    std::fputs(("⚠️ " + message + "\n").c_str(), stderr);
    return std::unexpected(not_saved(ReportsNotSaved{list_lock.error(), message}));
  }
  std::vector<Report>& reports = locked.value;
  refresh_reports_if_stale(reports, file);
  std::vector<Report> before = reports;
  // A change that runs out of memory half way (a report moved out of the list and not yet put back) leaves the list
  // as the file holds it: a later write would make the file lose that report.
  auto result = [&] {
    try {
      return change(reports);
    } catch (...) {
      reports = std::move(before);
      throw;
    }
  }();
  if (!result) {
    reports = std::move(before);
    return result;
  }
  if (auto saved = commit_reports(reports, std::move(before), file, cap); !saved)
    return std::unexpected(not_saved(saved.error()));
  return result;
}

// A new report put first in the list, the cap applied, the list written: `change_reports` with one insertion.
template <class Locked, class NotSaved>
auto add_report(Locked& locked, const std::filesystem::path& file, Report report, NotSaved&& not_saved)
    -> std::expected<void, std::invoke_result_t<NotSaved&, const ReportsNotSaved&>> {
  using Result = std::expected<void, std::invoke_result_t<NotSaved&, const ReportsNotSaved&>>;
  return change_reports(
      locked, file, ReportsCap::Apply,
      [&](std::vector<Report>& reports) -> Result {
        reports.insert(reports.begin(), std::move(report));
        return {};
      },
      std::forward<NotSaved>(not_saved));
}

}  // namespace zeph
