// The reports file: durable replacement, reload on outside change, set-aside of unreadable files, the cap.
#include "reports/reports_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "reports/store_file.h"
#include "test_support.h"

namespace zeph {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::TempDir;
using testing::write_text;

Report make(std::string id, bool pinned = false) {
  Report r;
  r.id = std::move(id);
  r.name = "n";
  r.created_at = 1;
  r.pinned = pinned;
  r.strategy_config = nlohmann::json::object();
  return r;
}

std::vector<std::string> ids(const std::vector<Report>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.id);
  return out;
}

std::vector<fs::path> set_aside_files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".corrupt-") != std::string::npos) out.push_back(e.path());
  return out;
}

TEST(ReportsStore, FirstWriteCreatesFolderAndFile) {
  TempDir tmp;
  const fs::path file = reports_file_path(tmp / "mervo");
  EXPECT_EQ(file.filename(), "reports.json");
  std::vector<Report> list{make("a")};
  refresh_reports_if_stale(list, file);  // no file: nothing changes
  EXPECT_EQ(ids(list), std::vector<std::string>{"a"});
  ASSERT_TRUE(persist_reports_durable({}, file));
  EXPECT_EQ(slurp(file), "[]");
  ASSERT_TRUE(persist_reports_durable(list, file));
  EXPECT_EQ(ids(*read_reports(slurp(file))), std::vector<std::string>{"a"});
}

TEST(ReportsStore, OwnWriteIsNotReloadedOutsideChangeIs) {
  TempDir tmp;
  const fs::path file = reports_file_path(tmp.path());
  std::vector<Report> list{make("a"), make("b")};
  ASSERT_TRUE(persist_reports_durable(list, file));
  list.push_back(make("memory-only"));
  refresh_reports_if_stale(list, file);
  EXPECT_EQ(list.size(), 3u);

  // Another process replaces the file: same size and the same modification time, but a new inode.
  const auto before = fs::last_write_time(file);
  std::string text = slurp(file);
  text.replace(text.find("\"b\""), 3, "\"c\"");
  write_text(tmp / "other.json", text);
  fs::last_write_time(tmp / "other.json", before);
  fs::rename(tmp / "other.json", file);
  refresh_reports_if_stale(list, file);
  EXPECT_EQ(ids(list), (std::vector<std::string>{"a", "c"}));

  // An in-place edit of another length.
  write_text(file, "[]");
  refresh_reports_if_stale(list, file);
  EXPECT_TRUE(list.empty());
}

TEST(ReportsStore, UnreadableFileKeepsListIsNotRetriedAndIsSetAsideBeforeTheNextWrite) {
  TempDir tmp;
  const fs::path file = reports_file_path(tmp.path());
  std::vector<Report> list{make("a")};
  ASSERT_TRUE(persist_reports_durable(list, file));
  write_text(file, "[{\"id\": broken");

  ::testing::internal::CaptureStderr();
  refresh_reports_if_stale(list, file);
  std::string first = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ids(list), std::vector<std::string>{"a"});
  EXPECT_NE(first.find("reports.json"), std::string::npos);

  ::testing::internal::CaptureStderr();
  refresh_reports_if_stale(list, file);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // the same bad file is not tried again

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(persist_reports_durable(list, file));
  std::string on_write = ::testing::internal::GetCapturedStderr();
  auto aside = set_aside_files(tmp.path());
  ASSERT_EQ(aside.size(), 1u) << on_write;
  EXPECT_EQ(slurp(aside[0]), "[{\"id\": broken");
  EXPECT_NE(on_write.find(aside[0].filename().string()), std::string::npos);
  EXPECT_EQ(ids(*read_reports(slurp(file))), std::vector<std::string>{"a"});

  // Our own file is trusted: the next write replaces it without another set-aside.
  ASSERT_TRUE(persist_reports_durable(list, file));
  EXPECT_EQ(set_aside_files(tmp.path()).size(), 1u);
}

TEST(ReportsStore, StartUpWithUnparsableFileGivesEmptyListAndNeverLosesTheFile) {
  TempDir tmp;
  const fs::path file = reports_file_path(tmp.path());
  write_text(file, R"([{"id":"a","name":"n","created_at":1.5,"strategy_config":{}}])");
  ::testing::internal::CaptureStderr();
  auto list = load_reports_from_disk(file);
  EXPECT_TRUE(list.empty());
  insert_report(list, make("new"));
  ASSERT_TRUE(persist_reports_durable(list, file));
  ::testing::internal::GetCapturedStderr();
  auto aside = set_aside_files(tmp.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_NE(slurp(aside[0]).find("1.5"), std::string::npos);
  EXPECT_EQ(ids(load_reports_from_disk(file)), std::vector<std::string>{"new"});
}

TEST(ReportsStore, ValidOutsideFileIsReplacedWithoutSetAside) {
  TempDir tmp;
  const fs::path file = reports_file_path(tmp.path());
  write_text(file, "[]");
  std::vector<Report> list{make("a")};
  ASSERT_TRUE(persist_reports_durable(list, file));  // last writer wins; a readable file is not kept
  EXPECT_TRUE(set_aside_files(tmp.path()).empty());
  EXPECT_EQ(ids(*read_reports(slurp(file))), std::vector<std::string>{"a"});
}

// The server state's guarded list, as the change operation takes it.
struct LockedList {
  std::mutex mu;
  std::vector<Report> value;
};

std::string not_saved_message(const ReportsNotSaved& failure) { return failure.message; }

// Adds a report; the change cannot refuse.
std::expected<void, std::string> add(LockedList& list, const fs::path& file, Report r) {
  return add_report(list, file, std::move(r), not_saved_message);
}

TEST(ReportsChange, ChangesStartFromTheFileAndOnlyAdditionsAreCapped) {
  TempDir tmp;
  const fs::path file = reports_file_path(tmp.path());
  LockedList list;
  list.value = {make("stale-in-memory")};
  // Another process wrote 250 unpinned reports (more than the cap, as a hand-made file may hold).
  std::vector<Report> outside;
  for (int i = 0; i < 250; ++i) outside.push_back(make("u" + std::to_string(i)));
  write_text(file, to_json(outside, JsonLayout::Pretty));

  auto removed = change_reports(
      list, file, ReportsCap::Leave,
      [](std::vector<Report>& reports) -> std::expected<std::size_t, std::string> {
        std::erase_if(reports, [](const Report& r) { return r.id == "u0"; });
        return reports.size();
      },
      not_saved_message);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 249u);  // the other process's reports are all there, none trimmed by a removal
  EXPECT_EQ(ids(*read_reports(slurp(file))), ids(list.value));

  ASSERT_TRUE(add(list, file, make("new")));
  ASSERT_EQ(list.value.size(), 200u);
  EXPECT_EQ(list.value.front().id, "new");
  EXPECT_EQ(list.value.back().id, "u199");
  EXPECT_EQ(ids(*read_reports(slurp(file))), ids(list.value));
}

TEST(ReportsChange, RefusedChangeLeavesListAndFileAsTheyWere) {
  TempDir tmp;
  const fs::path file = reports_file_path(tmp.path());
  LockedList list;
  ASSERT_TRUE(add(list, file, make("a")));
  ASSERT_TRUE(add(list, file, make("b")));
  const std::string text = slurp(file);
  const auto stamp = file_stamp(file);

  bool not_saved_called = false;
  auto refused = change_reports(
      list, file, ReportsCap::Apply,
      [](std::vector<Report>& reports) -> std::expected<void, std::string> {
        reports.clear();  // a change half made when the caller finds it must refuse
        return std::unexpected("not found");
      },
      [&](const ReportsNotSaved& failure) {
        not_saved_called = true;
        return failure.message;
      });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "not found");
  EXPECT_FALSE(not_saved_called);
  EXPECT_EQ(ids(list.value), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(slurp(file), text);
  EXPECT_EQ(file_stamp(file), stamp);

  // Memory that runs out half way through a change (a report moved out, not yet put back) leaves the list whole: a
  // later write would otherwise make the file lose the report.
  EXPECT_THROW(change_reports(
                   list, file, ReportsCap::Apply,
                   [](std::vector<Report>& reports) -> std::expected<void, std::string> {
                     Report moved = std::move(reports.back());
                     reports.pop_back();
                     throw std::bad_alloc();
                   },
                   [](const ReportsNotSaved& failure) { return failure.message; }),
               std::bad_alloc);
  EXPECT_EQ(ids(list.value), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(slurp(file), text);
}

TEST(ReportsChange, FailedWriteLeavesTheListEqualToTheFileAndSaysWhy) {
  TempDir tmp;
  const fs::path file = reports_file_path(tmp.path());
  LockedList list;
  ASSERT_TRUE(add(list, file, make("a")));
  const std::string old_text = slurp(file);
  // A stale temporary file of a crashed writer is never read.
  write_text(tmp / "reports.json.tmp", "[{\"id\":");

  Report big = make("big");
  big.name = std::string(4096, 'x');
  // The file-size limit makes the temporary file's write fail part-way, as a full disk would.
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old_limit;
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  ::testing::internal::CaptureStderr();
  auto added = add(list, file, big);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(added);
  EXPECT_TRUE(added.error().starts_with("could not save reports.json: ")) << added.error();
  EXPECT_NE(err.find(added.error()), std::string::npos) << err;
  EXPECT_EQ(slurp(file), old_text);
  EXPECT_EQ(ids(list.value), ids(*read_reports(old_text)));

  // The next change writes over the old file without setting it aside.
  ASSERT_TRUE(add(list, file, big));
  EXPECT_EQ(ids(*read_reports(slurp(file))), (std::vector<std::string>{"big", "a"}));
  EXPECT_TRUE(set_aside_files(tmp.path()).empty());
}

TEST(ReportsStore, FolderThatCannotBeMadeGivesTheSystemText) {
  TempDir tmp;
  write_text(tmp / "blocker", "x");
  auto r = persist_reports_durable({}, reports_file_path(tmp / "blocker" / "mervo"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
}

TEST(ReportsStore, UnpinnedCapSparesPinnedReports) {
  std::vector<Report> list;
  for (int i = 0; i < 200; ++i) list.push_back(make("u" + std::to_string(i)));
  list.insert(list.begin() + 10, make("p1", true));
  list.push_back(make("p2", true));

  insert_report(list, make("new"));
  EXPECT_EQ(list.size(), 203u - 1);
  EXPECT_EQ(list.front().id, "new");
  EXPECT_EQ(list.back().id, "p2");
  EXPECT_EQ(list[list.size() - 2].id, "u198");  // u199, the oldest unpinned, went
  EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const Report& r) { return r.pinned; }), 2);

  insert_report(list, make("pinned-new", true));
  EXPECT_EQ(list.size(), 203u);
  EXPECT_EQ(list.front().id, "pinned-new");
}

TEST(ReportsStore, OversizedFileLoadsWholeAndIsTrimmedAtNextAddition) {
  TempDir tmp;
  const fs::path file = reports_file_path(tmp.path());
  std::vector<Report> many;
  for (int i = 0; i < 250; ++i) many.push_back(make("u" + std::to_string(i)));
  write_text(file, to_json(many, JsonLayout::Pretty));
  auto list = load_reports_from_disk(file);
  ASSERT_EQ(list.size(), 250u);
  insert_report(list, make("new"));
  ASSERT_EQ(list.size(), 200u);
  EXPECT_EQ(list[0].id, "new");
  EXPECT_EQ(list[199].id, "u198");
}

TEST(ReportsStore, FileAboveTheSizeLimitIsNotReadAndIsSetAsideWholeBeforeTheNextWrite) {
  TempDir tmp;
  const fs::path file = reports_file_path(tmp.path());
  write_text(file, "[");
  fs::resize_file(file, kStoreFileMaxBytes + 1);  // sparse: no disk or memory spent on it
  ::testing::internal::CaptureStderr();
  auto list = load_reports_from_disk(file);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(list.empty());
  EXPECT_NE(said.find("more than the 256 MiB a store file may hold"), std::string::npos) << said;
  insert_report(list, make("new"));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(persist_reports_durable(list, file));
  ::testing::internal::GetCapturedStderr();
  const auto aside = set_aside_files(tmp.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(fs::file_size(aside[0]), kStoreFileMaxBytes + 1);
  EXPECT_EQ(ids(load_reports_from_disk(file)), std::vector<std::string>{"new"});
}

}  // namespace
}  // namespace zeph
