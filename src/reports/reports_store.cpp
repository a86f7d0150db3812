// The reports store file and the list discipline around it.
#include "reports/reports_store.h"

#include <fmt/format.h>

#include <cstdio>
#include <new>

#include "reports/store_file.h"

namespace zeph {
namespace {

std::expected<void, std::string> check_reports_text(std::string_view text) {
  auto r = read_reports(text);
  if (!r) return std::unexpected(r.error().text_with_path());
  return {};
}

}  // namespace

std::filesystem::path reports_file_path(const std::filesystem::path& dir) {
  return store_file_path(StoreFile::Reports, dir);
}

std::expected<void, std::string> persist_reports_durable(const std::vector<Report>& reports,
                                                         const std::filesystem::path& file) {
  // The test-only fault "render reports.json ENOMEM" (base/files.h) runs out of memory here, as making the text of a
  // list of megabytes may.
  if (injected_fault("render", file)) throw std::bad_alloc();
  std::string text = stored_reports_text(reports);
  return replace_store_file(file, text, check_reports_text);
}

std::expected<void, ReportsNotSaved> commit_reports(std::vector<Report>& reports, std::vector<Report>&& before,
                                                    const std::filesystem::path& file, ReportsCap cap) {
  std::expected<void, std::string> written;
  try {
    if (cap == ReportsCap::Apply) apply_unpinned_cap(reports);
    written = persist_reports_durable(reports, file);
  } catch (...) {
    // Out of memory before the write was done: the list as it was, and the file read again at the next look, in
    // case it had already been renamed into place.
    reports = std::move(before);
    forget_seen_stamp(file);
    throw;
  }
  if (written) return {};
  ReportsNotSaved failure{written.error(), store_save_error(file, written.error())};
  std::fputs(fmt::format("⚠️ {}\n", failure.message).c_str(), stderr);
  // A write that failed after its rename (the folder's sync) left the new list in the file: the file is read again
  // whatever its stamp; one that does not read leaves the list as it was before the change.
  reports = std::move(before);
  forget_seen_stamp(file);
  refresh_reports_if_stale(reports, file);
  return std::unexpected(std::move(failure));
}

std::string report_not_archived(std::string_view what, std::string_view error) {
  return fmt::format("{} completed but its report was not archived: {}", what, error);
}

void refresh_reports_if_stale(std::vector<Report>& reports, const std::filesystem::path& file) {
  FileStamp now = file_stamp(file);
  if (!now.present) {
    if (store_file_deleted(file)) reports.clear();
    return;
  }
  if (now == seen_stamp(file)) return;
  auto text = read_store_text(file);
  if (!text) {
    remember_stamp(file, now, false, text.error());
    std::fputs(
        fmt::format("⚠️ {} could not be read ({}); keeping the reports in memory\n", file.string(), text.error())
            .c_str(),
        stderr);
    return;
  }
  auto parsed = read_reports(text->text);
  if (!parsed) {
    remember_stamp(file, text->stamp, false, parsed.error().text_with_path());
    std::fputs(fmt::format("⚠️ {} does not read ({}); keeping the reports in memory\n", file.string(),
                           parsed.error().text_with_path())
                   .c_str(),
               stderr);
    return;
  }
  reports = std::move(*parsed);
  remember_stamp(file, text->stamp, true);
}

std::vector<Report> load_reports_from_disk(const std::filesystem::path& file) {
  std::vector<Report> reports;
  forget_seen_stamp(file);
  refresh_reports_if_stale(reports, file);
  return reports;
}

void apply_unpinned_cap(std::vector<Report>& reports) {
  std::size_t unpinned = 0;
  std::size_t out = 0;
  for (std::size_t i = 0; i < reports.size(); ++i) {
    if (!reports[i].pinned && ++unpinned > kMaxUnpinnedReports) continue;
    if (out != i) reports[out] = std::move(reports[i]);
    ++out;
  }
  reports.resize(out);
}

void insert_report(std::vector<Report>& reports, Report report) {
  reports.insert(reports.begin(), std::move(report));
  apply_unpinned_cap(reports);
}

}  // namespace zeph
