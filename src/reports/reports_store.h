// The reports store: "reports.json" in the store folder, written whole and durably after every change, reloaded
// when another process changed it, and the one way every creator adds a report (front insert + unpinned cap).
// Callers hold the reports lock across refresh, change and persist; these functions take no lock of their own.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "reports/report.h"

namespace zeph {

inline constexpr std::size_t kMaxUnpinnedReports = 200;

std::filesystem::path reports_file_path(const std::filesystem::path& dir = store_dir());

// Writes the list as the whole new content (pretty JSON) through a temporary file, fsync and rename. An
// unreadable file in the way is set aside first. The error is the system's text.
std::expected<void, std::string> persist_reports_durable(const std::vector<Report>& reports,
                                                         const std::filesystem::path& file = reports_file_path());

// The same for callers that cannot act on a failure: it is reported on stderr; the list in memory keeps the
// change and the file catches up at the next successful write.
void persist_reports(const std::vector<Report>& reports, const std::filesystem::path& file = reports_file_path());

// The write of a route that answers its failure: on failure the list goes back to what the file holds (what a
// restart would read) and the error is "could not save reports.json: <system error>".
std::expected<void, std::string> save_reports(std::vector<Report>& reports,
                                              const std::filesystem::path& file = reports_file_path());

// The answer of a run that is done but whose report did not reach the store: "<what> completed but its report was
// not archived: <error>".
std::string report_not_archived(std::string_view what, std::string_view error);

// Replaces the list whole with the file's content when the file changed since this process last saw it. A
// missing file changes nothing; a file that does not read leaves the list as it is and is not tried again until
// it changes once more.
void refresh_reports_if_stale(std::vector<Report>& reports, const std::filesystem::path& file = reports_file_path());

// Start-up read: the file's list, or empty when it is missing or does not read. Remembers what it saw.
std::vector<Report> load_reports_from_disk(const std::filesystem::path& file = reports_file_path());

// Keeps every pinned report and the first kMaxUnpinnedReports unpinned ones in list order.
void apply_unpinned_cap(std::vector<Report>& reports);
// Inserts at the front (newest first) and applies the cap. Every creator of reports goes through here.
void insert_report(std::vector<Report>& reports, Report report);

}  // namespace zeph
