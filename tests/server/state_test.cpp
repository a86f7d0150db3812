// The server state: what it loads from the stores at start, the restart repair of research runs, unreadable
// files set aside instead of overwritten, and the dataset snapshot that readers hold while writers replace it.
#include "server/state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/ids.h"
#include "reports/reports_store.h"
#include "server/research_run.h"
#include "test_support.h"

namespace zeph {
namespace {

using testing::corrupt_copies;
using testing::slurp;
using testing::TempDir;
using testing::write_text;
namespace fs = std::filesystem;

// Writes store files into a temporary folder, opens the state over that folder, then compares the
// lists in memory with the bytes left on disk. The helper here supplies run records for this,
// pasting id and status in unescaped and fixing both timestamps at 100, so a record that was
// repaired shows by its changed time. The dataset tests follow one path: take the load lock,
// publish with that lock in hand, then read a snapshot. The record reader and the path helpers are
// called directly, with no state at all.
std::string run_json(const std::string& id, const std::string& status) {
  return R"({"id":")" + id + R"(","created_at":100,"updated_at":100,"status":")" + status +
         R"(","goal":"g","budget":"quick","seed":42,"mervo_version":"0.2.17"})";
}

TEST(ServerState, EmptyStoreFolderGivesEmptyListsAndKeepsAnEmptyKey) {
  TempDir dir;
  // The store path is a child of the temporary folder that has not been created, so the last check
  // can tell whether opening the state made it.
  auto s = AppStateCli::new_with_api_key(std::string(), dir.path() / "mervo");
  EXPECT_TRUE(s->reports.value.empty());
  EXPECT_TRUE(s->hypotheses.value.empty());
  EXPECT_TRUE(s->research_runs.value.empty());
  ASSERT_TRUE(s->jobs);
  EXPECT_TRUE(s->jobs->list().empty());
  ASSERT_TRUE(s->api_key.has_value());  // an empty key is still a key
  EXPECT_EQ(*s->api_key, "");
  EXPECT_EQ(s->api_base_url, "http://127.0.0.1:8142");
  // A null snapshot means nothing has been published yet; readers have to test for it.
  EXPECT_EQ(s->dataset(), nullptr);
  EXPECT_FALSE(fs::exists(dir.path() / "mervo"));  // reading creates nothing
}

TEST(ServerState, LoadsStoresAndRepairsUnfinishedRunsInMemoryOnly) {
  TempDir dir;
  const fs::path store = dir.path();
  Report r;
  r.id = "rpt_1_0";
  r.name = "first";
  ASSERT_TRUE(persist_reports_durable({r}, reports_file_path(store)));
  write_text(store / "hypotheses.json", R"([{"id":"hyp_1_0","title":"t","summary":"s"}])");
  // Two statuses that must be repaired, one that differs only in its capital letter and one
  // already finished, so one load shows both sides of the rule.
  const std::string runs_text = "[" + run_json("rr_a", "running") + "," + run_json("rr_b", "queued") + "," +
                                run_json("rr_c", "Running") + "," + run_json("rr_d", "completed") + "]";
  write_text(store / "research_runs.json", runs_text);

  // Read before the state is built, so the completion time given by the repair cannot be earlier
  // than this.
  const std::int64_t before = unix_seconds_now();
  auto s = AppStateCli::new_with_api_key(std::nullopt, store);
  ASSERT_EQ(s->reports.value.size(), 1u);
  EXPECT_EQ(s->reports.value[0].name, "first");
  ASSERT_EQ(s->hypotheses.value.size(), 1u);
  EXPECT_EQ(s->hypotheses.value[0].id, "hyp_1_0");

  const auto& runs = s->research_runs.value;
  ASSERT_EQ(runs.size(), 4u);
  for (int i : {0, 1}) {
    EXPECT_EQ(runs[i].status, "failed");
    EXPECT_EQ(runs[i].error, "Research engine restarted before this run completed");
    ASSERT_TRUE(runs[i].completed_at);
    EXPECT_GE(*runs[i].completed_at, before);
    // Both fields carry the same moment: a repaired run moves from the stored 100 to its
    // completion time.
    EXPECT_EQ(runs[i].updated_at, *runs[i].completed_at);
  }
  EXPECT_EQ(runs[2].status, "Running");  // the comparison is exact
  // Still 100: a run that is not repaired keeps its old time as well as its status.
  EXPECT_EQ(runs[2].updated_at, 100);
  EXPECT_EQ(runs[3].status, "completed");
  EXPECT_FALSE(runs[3].error);
  EXPECT_EQ(slurp(store / "research_runs.json"), runs_text);  // the repair is not written back
  EXPECT_FALSE(s->api_key);
}

// Each store that does not read starts empty, keeps its bytes until the store is next written, and is then moved
// aside rather than replaced.
TEST(ServerState, UnreadableStoresStartEmptyAndAreSetAsideBeforeTheNextWrite) {
  TempDir dir;
  const fs::path store = dir.path();
  // The three files fail in different ways: valid JSON of the wrong shape, JSON that is cut off,
  // and a list with one incomplete record.
  write_text(store / "reports.json", R"({"not":"a list"})");
  write_text(store / "hypotheses.json", "[{");
  // The first record is complete and the second has only an id. One bad record rejects the whole
  // list, so rr_x is not kept either.
  write_text(store / "research_runs.json", "[" + run_json("rr_x", "running") + ",{\"id\":\"rr_y\"}]");

  ::testing::internal::CaptureStderr();
  auto s = AppStateCli::new_with_api_key(std::nullopt, store);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(s->reports.value.empty());
  EXPECT_TRUE(s->hypotheses.value.empty());
  EXPECT_TRUE(s->research_runs.value.empty());
  for (const char* name : {"reports.json", "hypotheses.json", "research_runs.json"}) {
    EXPECT_NE(err.find((store / name).string()), std::string::npos) << name << " not named in: " << err;
    // Loading alone moves nothing; the set-aside copy must appear only with the writes below.
    EXPECT_TRUE(corrupt_copies(store, name).empty()) << name;
  }

  ::testing::internal::CaptureStderr();
  // Even an empty list has to go through the set-aside step, or saving it would wipe out the bytes
  // that could not be read.
  ASSERT_TRUE(persist_reports_durable(s->reports.value, reports_file_path(store)));
  persist_hypotheses(s->hypotheses.value, hypotheses_file_path(store));
  ASSERT_TRUE(persist_research_runs(s->research_runs.value, research_runs_file_path(store)));
  ::testing::internal::GetCapturedStderr();
  for (const char* name : {"reports.json", "hypotheses.json", "research_runs.json"}) {
    auto copies = corrupt_copies(store, name);
    ASSERT_EQ(copies.size(), 1u) << name;
    EXPECT_EQ(slurp(store / name), "[]") << name;
  }
  EXPECT_EQ(slurp(corrupt_copies(store, "reports.json")[0]), R"({"not":"a list"})");
}

TEST(ServerState, CompletedJobsKeepTheNewest32AcrossARestart) {
  TempDir dir;
  {
    auto s = AppStateCli::new_with_api_key(std::nullopt, dir.path());
    // One job more than the limit of 32, each finished before the next is registered.
    for (int i = 0; i < 33; ++i) {
      auto job = s->jobs->register_rl("rl_train", std::nullopt);
      ASSERT_TRUE(job) << job.error();
      job->store_result("completed", nlohmann::json{{"episode", i}});
    }
    EXPECT_EQ(s->jobs->list().size(), 32u);
  }
  // The first state is destroyed at the end of the block above, so these jobs can only come from
  // the store folder.
  auto restarted = AppStateCli::new_with_api_key(std::nullopt, dir.path());
  auto jobs = restarted->jobs->list();
  ASSERT_EQ(jobs.size(), 32u);
  for (const auto& j : jobs) EXPECT_EQ(j["status"], "completed");
}

TEST(ResearchRunRecord, ReaderFormsAndRoundTrip) {
  // Object form: every key after `mervo_version` may be left out.
  auto obj = read_research_runs("[" + run_json("rr_1", "completed") + "]");
  ASSERT_TRUE(obj) << obj.error().text_with_path();
  const ResearchRun& r = (*obj)[0];
  EXPECT_FALSE(r.started_at);
  EXPECT_TRUE(r.costs.is_null());
  EXPECT_TRUE(r.hypotheses.empty());
  EXPECT_FALSE(r.error);

  // Positional form: ten values are enough, fewer are not, more than 23 never.
  EXPECT_TRUE(read_research_runs(R"([["rr_2",1,2,null,null,"queued","g","quick",7,"0.2.17"]])"));
  // Nine values: the version at the end is missing, and the error reports the length found.
  auto short_form = read_research_runs(R"([["rr_2",1,2,null,null,"queued","g","quick",7]])");
  ASSERT_FALSE(short_form);
  EXPECT_NE(short_form.error().text_with_path().find("invalid length 9"), std::string::npos)
      << short_form.error().text_with_path();
  std::string long_form = R"([["rr_2",1,2,null,null,"queued","g","quick",7,"v")";
  // Ten values and 14 nulls make 24, one over the limit of 23.
  for (int i = 0; i < 14; ++i) long_form += ",null";
  EXPECT_FALSE(read_research_runs(long_form + "]]"));

  // A run without its seed makes the whole file unreadable.
  EXPECT_FALSE(read_research_runs(R"([{"id":"a","created_at":1,"updated_at":1,"status":"s","goal":"g",)"
                                  R"("budget":"b","mervo_version":"v"}])"));

  // A copy with nested JSON, lists and an error filled in, while the start time stays unset, so
  // the round trip covers both given and absent values.
  ResearchRun full = r;
  full.progress = nlohmann::json{{"phase", "queued"}, {"percent", 0}};
  full.hypotheses = {nlohmann::json{{"id", "h1"}}};
  full.report_ids = {"rpt_1"};
  full.error = "boom";
  const std::string pretty = to_json(std::vector<ResearchRun>{full}, JsonLayout::Pretty);
  // An absent optional is written as null and an empty list as [], so the keys stay in the file.
  EXPECT_NE(pretty.find("\n    \"started_at\": null,"), std::string::npos) << pretty;
  EXPECT_NE(pretty.find("\"trace\": []"), std::string::npos) << pretty;
  auto back = read_research_runs(pretty);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[0], full);
}

TEST(ServerState, DatasetSnapshotsAreReplacedWholeAndCountGenerations) {
  TempDir dir;
  auto s = AppStateCli::new_with_api_key(std::nullopt, dir.path());
  LoadedDataset first;
  first.bars.resize(3);
  {
    auto held = s->lock_load();
    s->publish_dataset(*held, std::move(first), DatasetChange::NewData);
  }
  auto reader = s->dataset();  // a request in flight
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->generation, 1u);

  // Copies the published snapshot, generation 1 included, and changes the copy; the object the
  // reader holds is not edited.
  LoadedDataset same = *reader;
  same.engine_config = EngineConfig{};
  {
    auto held = s->lock_load();
    s->publish_dataset(*held, std::move(same), DatasetChange::SameRows);
  }
  // Publishing with SameRows swaps in the new settings but leaves the generation at 1; NewData
  // below raises it to 2.
  EXPECT_EQ(s->dataset()->generation, 1u);
  EXPECT_TRUE(s->dataset()->engine_config);

  LoadedDataset other;
  other.bars.resize(5);
  {
    auto held = s->lock_load();
    s->publish_dataset(*held, std::move(other), DatasetChange::NewData);
  }
  EXPECT_EQ(s->dataset()->generation, 2u);
  EXPECT_EQ(s->dataset()->bars.size(), 5u);
  EXPECT_EQ(reader->bars.size(), 3u);  // the earlier snapshot is untouched
  EXPECT_FALSE(reader->engine_config);
}

TEST(ServerState, ConcurrentReadersNeverSeeAMixedDataset) {
  TempDir dir;
  auto s = AppStateCli::new_with_api_key(std::nullopt, dir.path());
  std::atomic<bool> stop{false};
  std::atomic<int> mismatches{0};
  std::thread reader([&] {
    while (!stop) {
      auto d = s->dataset();
      // Each published dataset has as many bars as feature rows, so unequal counts would mean
      // parts of two datasets. The null test covers the time before the first publish.
      if (d && d->bars.size() != static_cast<std::size_t>(d->features.rows())) ++mismatches;
    }
  });
  for (int i = 1; i <= 200; ++i) {
    LoadedDataset d;
    d.bars.resize(static_cast<std::size_t>(i));
    d.features = FeatureTable(static_cast<std::size_t>(i));
    // Taken anew in each round and released at the end of the loop body, after the publish.
    auto held = s->lock_load();
    s->publish_dataset(*held, std::move(d), DatasetChange::NewData);
  }
  // Must come before the join, since the reader loops until it sees this flag.
  stop = true;
  reader.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(s->dataset()->generation, 200u);
}

TEST(ServerState, HomePathsAndModificationTimes) {
  struct Case {
    const char* home;  // nullptr: unset
    const char* in;
    const char* out;
  };
  // Only a leading "~/" is expanded, and the join gives a single slash: HOME "/" turns
  // "~/data.csv" into "/data.csv". A bare "~", another user's "~bob", a "~" further in and an
  // unset HOME leave the text as it was.
  const Case cases[] = {
      {"/Users/u/", "~", "~"},          {"/Users/u/", "~/", "/Users/u/"},
      {"/", "~/data.csv", "/data.csv"}, {nullptr, "~/data.csv", "~/data.csv"},
      {"/h", "~bob/x", "~bob/x"},       {"/h", "rel/~/x", "rel/~/x"},
  };
  const char* saved = std::getenv("HOME");
  // Copied into a string because setenv and unsetenv may invalidate the pointer that getenv
  // returned.
  const std::string saved_home = saved ? saved : "";
  for (const Case& c : cases) {
    if (c.home)
      ::setenv("HOME", c.home, 1);
    else
      ::unsetenv("HOME");
    EXPECT_EQ(expand_home_path(c.in), c.out) << c.in << " with HOME " << (c.home ? c.home : "unset");
  }
  if (saved) ::setenv("HOME", saved_home.c_str(), 1);

  TempDir dir;
  // Zero stands for a path that is not there; no error is raised.
  EXPECT_EQ(file_mtime_nanos(dir / "missing"), 0u);
  EXPECT_GT(file_mtime_nanos(dir.path()), 0u);  // a folder has one too
}

}  // namespace
}  // namespace zeph
