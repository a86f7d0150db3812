// The job registry in-process: admission rules and their refusal texts, ids, cancel flags, the time-limit
// watchdog, stored outcomes and the file that keeps them across restarts.
#include "server/jobs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/json_reader.h"
#include "test_support.h"

namespace zeph {
namespace {

using namespace std::chrono_literals;
using zeph::testing::TempDir;

// Elapsed times in refusal texts read 0s, or 1s when a second boundary passed during the test.
std::string settled(const std::string& text) { return std::regex_replace(text, std::regex(", [01]s\\)"), ", 0s)"); }

// The registry's own counter in a job id, without the process's part of its number.
std::string seq_of(const std::string& id) { return std::to_string(zeph::testing::id_counter(id)); }

std::vector<std::filesystem::path> entries_of(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  // The lock file beside the store is there by design; only store files and what was set aside count here.
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() != ".lock") out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(JobRegistry, TwoSlotsWithBusyTextAndIdsThatSkipRefusals) {
  auto reg = JobRegistry::in_memory();
  auto a = reg->register_job("monte_carlo", std::nullopt);
  auto b = reg->register_job("walk_forward", std::nullopt);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->id().starts_with("job_"));
  EXPECT_EQ(seq_of(a->id()), "0");
  EXPECT_EQ(seq_of(b->id()), "1");

  auto third = reg->register_job("sensitivity", std::nullopt);
  ASSERT_FALSE(third);
  std::vector<std::string> described{a->id() + " (monte_carlo, 0s)", b->id() + " (walk_forward, 0s)"};
  std::sort(described.begin(), described.end());
  EXPECT_EQ(settled(third.error()), "Engine is busy: 2 heavy job(s) already running: " + described[0] + ", " +
                                        described[1] + ". Cancel one with cancel_job or wait for it to finish.");
  EXPECT_EQ(reg->list().size(), 2u);

  { auto released = std::move(*a); }
  auto c = reg->register_rl("rl_train", std::nullopt);
  ASSERT_TRUE(c);
  EXPECT_EQ(seq_of(c->id()), "2");  // the refusal took no number
}

TEST(JobRegistry, OneRlTrainingAtATime) {
  auto reg = JobRegistry::in_memory();
  auto rl = reg->register_rl("rl_train_multi", std::nullopt);
  ASSERT_TRUE(rl);
  auto second_rl = reg->register_rl("rl_train", std::nullopt);
  ASSERT_FALSE(second_rl);
  EXPECT_EQ(settled(second_rl.error()),
            "RL training is already running: " + rl->id() +
                " (rl_train_multi, 0s). Only one RL model can train at a time; wait or cancel it "
                "with cancel_job.");
  auto other = reg->register_job("optimize_exits", std::nullopt);  // register does not look for RL trainings
  ASSERT_TRUE(other);
  EXPECT_FALSE(reg->register_job("sensitivity", std::nullopt));
  EXPECT_TRUE(reg->register_rl("rl_train", std::nullopt).error().starts_with("RL training is already running: "));

  auto reg2 = JobRegistry::in_memory();
  auto x = reg2->register_job("monte_carlo", std::nullopt);
  auto y = reg2->register_job("walk_forward", std::nullopt);
  auto refused = reg2->register_rl("rl_train", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Engine is busy: all heavy-job slots are in use. Cancel a job or wait for it to finish.");
}

TEST(JobRegistry, ConcurrentRegistrationsNeverShareASlot) {
  auto reg = JobRegistry::in_memory();
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  std::vector<std::optional<JobHandle>> kept(16);
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([&, t] {
      auto h = (t % 2) ? reg->register_rl("rl_train", std::nullopt) : reg->register_job("monte_carlo", std::nullopt);
      if (h) {
        admitted.fetch_add(1);
        kept[static_cast<std::size_t>(t)].emplace(std::move(*h));
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(admitted.load(), 2);
  EXPECT_EQ(reg->list().size(), 2u);
}

TEST(JobRegistry, CancelListResultAndRelease) {
  auto reg = JobRegistry::in_memory();
  EXPECT_TRUE(reg->list().empty());
  EXPECT_FALSE(reg->cancel("job_1_0"));
  std::string id;
  {
    const auto registered = std::chrono::steady_clock::now();
    // Whole seconds of the wall clock since registration (one more where a second began in between): a loaded
    // machine may pause this thread for a while.
    const auto at_most = [&] {
      return 1 + static_cast<std::uint64_t>(
                     std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - registered)
                         .count());
    };
    auto h = reg->register_job("optimize_exits", std::nullopt);
    ASSERT_TRUE(h);
    id = h->id();
    EXPECT_FALSE(h->cancelled());
    EXPECT_TRUE(reg->cancel(id));
    EXPECT_TRUE(reg->cancel(id));  // twice is harmless
    EXPECT_TRUE(h->cancelled());

    auto listed = reg->list();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["cancel_requested"], true);
    EXPECT_EQ(listed[0]["status"], "running");
    EXPECT_EQ(listed[0]["kind"], "optimize_exits");
    EXPECT_LE(listed[0]["elapsed_seconds"].get<std::uint64_t>(), at_most());
    auto running = reg->get_result(id);
    EXPECT_LE(running["elapsed_seconds"].get<std::uint64_t>(), at_most());
    running["elapsed_seconds"] = 0u;
    EXPECT_EQ(running.dump(), nlohmann::json({{"cancel_requested", true},
                                              {"elapsed_seconds", 0u},
                                              {"id", id},
                                              {"kind", "optimize_exits"},
                                              {"status", "running"}})
                                  .dump());
  }
  EXPECT_EQ(reg->get_result(id), nlohmann::json({{"id", id}, {"status", "not_found"}}));
  EXPECT_FALSE(reg->cancel(id));
  EXPECT_TRUE(reg->list().empty());
}

TEST(JobRegistry, StoredOutcomesOutliveTheirHandle) {
  auto reg = JobRegistry::in_memory();
  std::string ok_id, failed_id;
  {
    auto ok = reg->register_rl("rl_train", std::nullopt);
    ASSERT_TRUE(ok);
    ok_id = ok->id();
    ok->store_result("completed", {{"reward", 1.5}});
    // Stored but not yet released: listed once running and once completed, and reported as running.
    EXPECT_EQ(reg->list().size(), 2u);
    EXPECT_EQ(reg->get_result(ok_id)["status"], "running");
  }
  {
    auto bad = reg->register_rl("rl_train_multi", std::nullopt);
    ASSERT_TRUE(bad);
    failed_id = bad->id();
    bad->fail("no data loaded");
  }
  auto r = reg->get_result(failed_id);
  EXPECT_EQ(r["status"], "failed");
  EXPECT_EQ(r["kind"], "rl_train_multi");
  EXPECT_EQ(r["result"], nlohmann::json({{"error", "no data loaded"}}));
  EXPECT_EQ(reg->get_result(ok_id)["result"], nlohmann::json({{"reward", 1.5}}));

  auto listed = reg->list();
  ASSERT_EQ(listed.size(), 2u);
  for (const auto& j : listed) {
    EXPECT_EQ(j["result_available"], true);
    EXPECT_FALSE(j.contains("result"));
  }
  EXPECT_FALSE(reg->cancel(ok_id));  // completed jobs cannot be cancelled
}

// Thirty-two old records on disk, then one new outcome: the oldest goes, and a fresh registry on the same folder
// sees exactly what the first one kept.
TEST(JobRegistry, KeepsTheNewest32AcrossARestart) {
  TempDir dir;
  nlohmann::json seeded = nlohmann::json::object();
  for (int i = 1; i <= 32; ++i)
    seeded["job_1000_" + std::to_string(i)] = {
        {"kind", "rl_train"}, {"finished_at", 1000 + i}, {"status", "completed"}, {"result", {{"n", i}}}};
  // The positional form is read too.
  seeded["job_1000_5"] = nlohmann::json::array({"rl_train", 1005, "failed", {{"error", "x"}}});
  zeph::testing::write_text(dir / "completed_jobs.json", seeded.dump(2));

  auto reg = JobRegistry::load_persisted(dir.path());
  EXPECT_EQ(reg->completed_jobs_path(), dir / "completed_jobs.json");
  EXPECT_EQ(reg->list().size(), 32u);
  EXPECT_EQ(reg->get_result("job_1000_5")["status"], "failed");
  std::string fresh;
  {
    auto h = reg->register_rl("rl_train", std::nullopt);
    ASSERT_TRUE(h);
    fresh = h->id();
    EXPECT_EQ(seq_of(fresh), "0");
    h->store_result("completed", {{"sharpe", 0.25}, {"path", nullptr}});
  }
  EXPECT_EQ(reg->list().size(), 32u);
  EXPECT_EQ(reg->get_result("job_1000_1")["status"], "not_found");

  auto reloaded = JobRegistry::load_persisted(dir.path());
  EXPECT_EQ(reloaded->list(), reg->list());
  EXPECT_EQ(reloaded->get_result(fresh)["result"], nlohmann::json({{"path", nullptr}, {"sharpe", 0.25}}));
  EXPECT_EQ(entries_of(dir.path()), std::vector<std::filesystem::path>{"completed_jobs.json"});

  const std::string text = zeph::testing::slurp(dir / "completed_jobs.json");
  EXPECT_TRUE(text.starts_with("{\n  \"job_1000_10\": {\n    \"kind\": \"rl_train\",\n")) << text.substr(0, 80);
  EXPECT_FALSE(text.ends_with("\n"));

  // A larger file is not cut when it loads; the first outcome stored cuts it to the newest 32, in one go.
  TempDir big;
  for (int i = 33; i <= 100; ++i) seeded["job_1000_" + std::to_string(i)] = seeded["job_1000_2"];
  zeph::testing::write_text(big / "completed_jobs.json", seeded.dump());
  auto big_reg = JobRegistry::load_persisted(big.path());
  EXPECT_EQ(big_reg->list().size(), 100u);
  std::string stored;
  {
    auto h = big_reg->register_rl("rl_train", std::nullopt);
    stored = h->id();
    h->store_result("completed", 1);
  }
  EXPECT_EQ(big_reg->list().size(), 32u);
  EXPECT_EQ(big_reg->get_result(stored)["status"], "completed");
  EXPECT_EQ(JobRegistry::load_persisted(big.path())->list().size(), 32u);
  EXPECT_EQ(big_reg->get_result("job_1000_32")["status"], "completed");  // finished last among the seeded
  EXPECT_EQ(big_reg->get_result("job_1000_2")["status"], "not_found");
}

TEST(JobRegistry, AnUnreadableFileIsSetAsideBeforeItIsReplaced) {
  const std::vector<std::pair<const char*, std::string>> cases{
      {"record without result", R"({"job_1_0": {"kind": "rl_train", "finished_at": 1, "status": "completed"}})"},
      {"array at the top", R"([{"kind": "rl_train", "finished_at": 1, "status": "completed", "result": 1}])"},
      {"not JSON", "{\"job_1_0\": "},
      {"duplicate field", R"({"a": {"kind": "k", "kind": "k", "finished_at": 1, "status": "s", "result": 1}})"},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    TempDir dir;
    zeph::testing::write_text(dir / "completed_jobs.json", content);
    ::testing::internal::CaptureStderr();
    auto reg = JobRegistry::load_persisted(dir.path());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(reg->list().empty());
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find((dir / "completed_jobs.json").string()), std::string::npos) << err;

    auto files = entries_of(dir.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].string().starts_with("completed_jobs.json.corrupt-")) << files[0];
    EXPECT_EQ(zeph::testing::slurp(dir / files[0].string()), content);

    reg->register_rl("rl_train", std::nullopt)->fail("boom");
    EXPECT_EQ(entries_of(dir.path()).size(), 2u);
    EXPECT_EQ(zeph::testing::slurp(dir / files[0].string()), content);
  }
  TempDir empty;
  ::testing::internal::CaptureStderr();
  auto none = JobRegistry::load_persisted(empty / "not-yet");  // a missing file is no failure
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  none->register_rl("rl_train", std::nullopt)->store_result("completed", 1);
  EXPECT_EQ(JobRegistry::load_persisted(empty / "not-yet")->list().size(), 1u);  // folder created on write
}

// A job whose record no write could save is not listed, as a restart could not list it; the failure is said.
TEST(JobRegistry, AFailedWriteIsReportedAndTheListStaysAsTheFile) {
  TempDir dir;
  zeph::testing::write_text(dir / "blocker", "a file where the store folder should be");
  auto reg = JobRegistry::load_persisted(dir / "blocker");
  ::testing::internal::CaptureStderr();
  const auto stored = reg->register_rl("rl_train", std::nullopt)->store_result("completed", {{"x", 1}});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("completed_jobs.json"), std::string::npos) << err;
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().starts_with("could not save completed_jobs.json: ")) << stored.error();
  EXPECT_TRUE(reg->list().empty());
}

// A job without its result keeps that mark across a restart, and a job another process added to the file while
// this one served is merged in rather than written over.
TEST(JobRegistry, AMissingResultAndAnOutsideJobSurviveTheNextWriteAndARestart) {
  TempDir dir;
  const auto file = dir / "completed_jobs.json";
  auto reg = JobRegistry::load_persisted(dir.path());
  reg->register_rl("rl_train", std::nullopt)->fail_without_result("trained model could not be saved: full");
  nlohmann::json outside = nlohmann::json::parse(zeph::testing::slurp(file));
  outside["job_outside"] = {{"kind", "rl_train"}, {"finished_at", 1}, {"status", "completed"}, {"result", 7}};
  zeph::testing::write_text(file, outside.dump(2));
  reg->register_job("monte_carlo", std::nullopt)->store_result("completed", 1);
  const auto listed = reg->list();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["id"], "job_outside");
  std::size_t without = 0;
  for (const auto& j : listed) without += j["result_available"] == false;
  EXPECT_EQ(without, 1u);
  EXPECT_EQ(JobRegistry::load_persisted(dir.path())->list(), listed);
}

// Outcomes stored from many threads at once: the file ends with the newest snapshot, which holds them all.
TEST(JobRegistry, ConcurrentStoresLeaveTheNewestFile) {
  TempDir dir;
  auto reg = JobRegistry::load_persisted(dir.path());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 4; ++i) {
        std::optional<JobHandle> h;
        while (!h) {
          auto r = reg->register_job("monte_carlo", std::nullopt);
          if (r)
            h.emplace(std::move(*r));
          else
            std::this_thread::yield();
        }
        h->store_result("completed", i);
      }
    });
  for (auto& th : threads) th.join();
  auto reloaded = JobRegistry::load_persisted(dir.path());
  EXPECT_EQ(reloaded->list().size(), 32u);
  EXPECT_EQ(reloaded->list(), reg->list());
}

TEST(JobRegistry, TimeLimits) {
  auto reg = JobRegistry::in_memory();
  const auto t0 = std::chrono::steady_clock::now();
  auto zero = reg->register_job("monte_carlo", 0);
  auto huge = reg->register_job("walk_forward", std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(zero && huge);
  EXPECT_FALSE(zero->cancelled());
  EXPECT_TRUE(testing::wait_until([&] { return zero->cancelled(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
  EXPECT_FALSE(huge->cancelled());

  // Limits near the clock's edge never wrap into an instant cancel either, and a job that ends early is unaffected.
  // The limits are served in the order they come due: once a later one-second limit has cancelled its job, a limit
  // wrapped into the past would have cancelled its own before.
  auto reg2 = JobRegistry::in_memory();
  auto edge = reg2->register_job("walk_forward", std::uint64_t{9'300'000'000});
  auto brief = reg2->register_job("monte_carlo", 1);
  ASSERT_TRUE(edge && brief);
  { auto done = std::move(*brief); }
  {
    auto later = reg2->register_job("sensitivity", 1);
    ASSERT_TRUE(later);
    EXPECT_TRUE(testing::wait_until([&] { return later->cancelled(); }));
  }
  EXPECT_FALSE(edge->cancelled());
  EXPECT_EQ(reg2->list().size(), 1u);
}

}  // namespace
}  // namespace zeph
