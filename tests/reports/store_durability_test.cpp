// Stores under hard conditions: writers killed mid-write, the temporaries they leave, and documents nested as deeply
// as a request may be.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json_reader.h"
#include "notebook/notebook.h"
#include "reports/reports_store.h"
#include "test_support.h"

extern char** environ;

namespace zeph {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

constexpr const char* kChildDirVar = "ZEPH_STORE_KILL_DIR";

Report make(std::string id, nlohmann::json config = nlohmann::json::object()) {
  Report r;
  r.id = std::move(id);
  r.name = "n";
  r.created_at = 1;
  r.pinned = true;  // the unpinned cap must not be what removes a report here
  r.strategy_config = std::move(config);
  return r;
}

// `levels` nested objects: {"a":{"a":...{"a":1}...}}.
std::string nested(int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += R"({"a":)";
  s += "1";
  s.append(static_cast<std::size_t>(levels), '}');
  return s;
}

std::vector<fs::path> temporaries(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().filename().string().find(".tmp-") != std::string::npos) out.push_back(e.path());
  return out;
}

pid_t reaped_child_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

TEST(StoreDepth, DeepestAcceptedConfigReadsBackAfterRestart) {
  // The deepest strategy_config a request body (itself one level) can carry: one level more is refused.
  const std::string body = R"({"strategy_config":)" + nested(kJsonMaxDepth - 1) + "}";
  auto request = parse_generic(body);
  ASSERT_TRUE(request) << request.error().text();
  ASSERT_FALSE(parse_generic(R"({"strategy_config":)" + nested(kJsonMaxDepth) + "}"));

  TempDir dir;
  const fs::path file = reports_file_path(dir.path());
  std::vector<Report> reports{make("deep", (*request)["strategy_config"]), make("flat")};
  ASSERT_TRUE(persist_reports_durable(reports, file));

  const std::vector<Report> reloaded = load_reports_from_disk(file);
  ASSERT_EQ(reloaded.size(), 2u);
  EXPECT_EQ(reloaded, reports);
  EXPECT_EQ(reports_to_generic(reloaded)[0]["strategy_config"], (*request)["strategy_config"]);
  EXPECT_TRUE(temporaries(dir.path()).empty());
}

TEST(StoreDepth, DocumentNoReaderTakesBackIsRefusedAtWriteAndNeverEmptiesTheStore) {
  TempDir dir;
  const fs::path file = reports_file_path(dir.path());
  ASSERT_TRUE(persist_reports_durable({make("kept")}, file));

  // Inside the list and the report it nests exactly one level more than a store reader takes.
  auto too_deep = parse_generic(nested(kStoreJsonMaxDepth - 1), kStoreJsonMaxDepth);
  ASSERT_TRUE(too_deep);
  const std::vector<Report> reports{make("deep", *too_deep), make("kept")};
  auto written = persist_reports_durable(reports, file);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("nests"), std::string::npos) << written.error();

  const std::vector<Report> reloaded = load_reports_from_disk(file);
  ASSERT_EQ(reloaded.size(), 1u);
  EXPECT_EQ(reloaded[0].id, "kept");
  // An empty list from the converter would be sent or stored as "no reports".
  EXPECT_THROW(reports_to_generic(reports), std::runtime_error);
  auto deeper = parse_generic(nested(kStoreJsonMaxDepth), kStoreJsonMaxDepth);
  ASSERT_TRUE(deeper);
  EXPECT_THROW(report_to_generic(make("deeper", *deeper)), std::runtime_error);
}

TEST(StaleTemporaries, OnlyFilesOfDeadWritersAreRemoved) {
  TempDir dir;
  TempDir outside;
  const pid_t dead = reaped_child_pid();
  const std::string own = std::to_string(::getpid());
  const std::string gone = std::to_string(dead);

  write_text(dir / "reports.json", "[]");
  write_text(dir / ("reports.json.tmp-" + gone + "-0"), "[half");
  fs::create_directories(dir / "jobs");
  write_text(dir / "jobs" / ("job.json.tmp-" + gone + "-7"), "{");
  // The earlier file of a pair that a dead writer was replacing, set beside its temporary (no record names it).
  write_text(dir / (".zeph.tmp-" + gone + "-2-old"), "x");
  write_text(outside / "precious", "x");
  fs::create_symlink(outside / "precious", dir / ("link.json.tmp-" + gone + "-1"));
  const std::vector<std::string> kept = {
      "reports.json.tmp-" + own + "-3",  // this process may be writing it right now
      "reports.json.tmp-" + gone,        // not a name the writer makes
      "reports.json.tmp-x-1",           ".tmp-" + gone + "-1", "reports.json.tmp-" + gone + "-1-old",
  };
  for (const auto& name : kept) write_text(dir / name, "x");

  EXPECT_EQ(remove_stale_store_temporaries(dir.path()), 3u);
  EXPECT_FALSE(fs::exists(dir / ("reports.json.tmp-" + gone + "-0")));
  EXPECT_FALSE(fs::exists(dir / (".zeph.tmp-" + gone + "-2-old")));
  EXPECT_FALSE(fs::exists(dir / "jobs" / ("job.json.tmp-" + gone + "-7")));
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
  EXPECT_TRUE(fs::is_symlink(dir / ("link.json.tmp-" + gone + "-1")));
  EXPECT_EQ(testing::slurp(outside / "precious"), "x");
  EXPECT_EQ(testing::slurp(dir / "reports.json"), "[]");
  EXPECT_EQ(remove_stale_store_temporaries(dir / "missing"), 0u);
}

// In a folder of the user's (a conversion's output folder) only this program's own temporaries of dead writers go:
// a file of the user's that merely looks like an earlier version's temporary stays, and so does the column list a
// stopped replacement set aside under a name no sweep removes.
TEST(StaleTemporaries, AUsersFolderLosesOnlyDeadWritersOwnTemporaries) {
  TempDir dir;
  const std::string gone = std::to_string(reaped_child_pid());
  write_text(dir / (".zeph.tmp-" + gone + "-0"), "half");
  write_text(dir / (".zeph.tmp-" + gone + "-1-old"), "x");
  const std::vector<std::string> kept = {"sales.tmp-" + gone + "-12", ".zeph.tmp-kept-00000000000000ff",
                                         ".zeph.tmp-" + std::to_string(::getpid()) + "-4"};
  for (const auto& name : kept) write_text(dir / name, "x");
  EXPECT_EQ(remove_stale_temporaries(dir.path(), {}), 2u);
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
}

// Anything at a stopped replacement's record name counts as a record that does not read, which keeps every temporary
// of its folder: a folder, a FIFO or a link there as much as a damaged file, for a writer's sweep and the start-up's.
TEST(StaleTemporaries, AnythingAtARecordsNameKeepsEveryTemporaryOfItsFolder) {
  const std::string gone = std::to_string(reaped_child_pid());
  const std::vector<std::pair<std::string, void (*)(const fs::path&)>> kinds = {
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link", [](const fs::path& p) { fs::create_symlink("elsewhere", p); }},
      {"a damaged record", [](const fs::path& p) { write_text(p, "zeph file pair 2"); }},
  };
  for (const auto& [kind, make] : kinds) {
    SCOPED_TRACE(kind);
    TempDir dir;
    const fs::path temporary = dir / (".zeph.tmp-" + gone + "-0");
    write_text(temporary, "x");
    make(dir / ".zeph.tmp-pair-0123456789abcdef");
    EXPECT_EQ(remove_stale_temporaries(dir.path(), {}), 0u);
    EXPECT_EQ(remove_stale_store_temporaries(dir.path()), 0u);
    EXPECT_TRUE(fs::exists(temporary));
  }
}

TEST(StoreFiles, FifoInAStoresPlaceNeitherBlocksStartUpNorIsLost) {
  TempDir dir;
  const fs::path file = reports_file_path(dir.path());
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_TRUE(load_reports_from_disk(file).empty());
  auto text = read_file(file);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "not a regular file (a FIFO)");
  // The next write sets the odd file aside instead of writing into it.
  ASSERT_TRUE(persist_reports_durable({make("a")}, file));
  EXPECT_EQ(load_reports_from_disk(file).size(), 1u);
}

// The writer that the kill test starts and kills: it continues the stores where the last one stopped and says
// "ack N" only after report N and hypothesis N are both durably written.
TEST(StoreKillChild, Writer) {
  const char* dir_text = std::getenv(kChildDirVar);
  if (dir_text == nullptr) GTEST_SKIP() << "runs only as the child of the kill test";
  const fs::path dir(dir_text);
  std::vector<Report> reports = load_reports_from_disk(reports_file_path(dir));
  std::vector<Hypothesis> hypotheses = load_hypotheses_from_disk(hypotheses_file_path(dir));
  // Large enough that a write takes a while, so kills land inside writes as well as between them.
  nlohmann::json config = nlohmann::json::array();
  for (int i = 0; i < 1000; ++i) config.push_back(i * 0.5);
  auto add_hypothesis = [&] {
    Hypothesis h;
    h.id = "h" + std::to_string(hypotheses.size());
    h.title = "t";
    h.summary = "s";
    hypotheses.push_back(h);
  };
  // A kill between the two writes leaves the hypotheses one behind.
  while (hypotheses.size() < reports.size()) add_hypothesis();
  const std::size_t first = reports.size();
  for (std::size_t n = first; n < first + 100000; ++n) {
    insert_report(reports, make("r" + std::to_string(n), config));
    ASSERT_TRUE(persist_reports_durable(reports, reports_file_path(dir)));
    add_hypothesis();
    persist_hypotheses(hypotheses, hypotheses_file_path(dir));
    std::printf("ack %zu\n", n);
    std::fflush(stdout);
  }
}

struct Child {
  pid_t pid = -1;
  int out = -1;
};

Child start_writer(const fs::path& dir) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kChildDirVar) + "=" + dir.string());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=StoreKillChild.Writer";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  Child c;
  const int rc = ::posix_spawn(&c.pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) throw std::runtime_error("spawn");
  c.out = pipe_fds[0];
  return c;
}

// Reads the child's output until `until` acks have arrived in total (any count when negative: to the end), the
// pipe closes or the deadline passes. Returns the highest ack seen.
long read_acks(int fd, std::string& pending, long highest, int want, std::chrono::steady_clock::time_point deadline) {
  int seen = 0;
  while (want < 0 || seen < want) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
      const std::string line = pending.substr(0, nl);
      if (line.rfind("ack ", 0) == 0) {
        highest = std::max(highest, std::stol(line.substr(4)));
        ++seen;
      }
    }
  }
  return highest;
}

TEST(StoreKill, KilledWritersLoseNothingAcknowledgedAndTheNextStartLeavesNoTemporary) {
  TempDir dir;
  std::mt19937 rng(15);
  long acked = -1;
  int kills_with_temporary = 0;
  std::size_t temporaries_before = 0;
  for (int round = 0; round < 30; ++round) {
    Child child = start_writer(dir.path());
    std::string pending;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    acked = read_acks(child.out, pending, acked, 1 + static_cast<int>(rng() % 3), deadline);
    if (round % 2 == 0) {
      ::usleep(static_cast<useconds_t>(rng() % 4000));
    } else {
      // Half the kills aim inside a write: as soon as the writer's temporary file shows up.
      const std::string marker = ".tmp-" + std::to_string(child.pid) + "-";
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      auto writing = [&] {
        for (const auto& p : temporaries(dir.path()))
          if (p.filename().string().find(marker) != std::string::npos) return true;
        return false;
      };
      while (!writing() && std::chrono::steady_clock::now() < until) ::usleep(100);
    }
    ::kill(child.pid, SIGKILL);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    // Acks written before the kill still count.
    acked = read_acks(child.out, pending, acked, -1, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    ::close(child.out);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended on its own in round " << round;
    ASSERT_GE(acked, round) << "the writer made no progress in round " << round;

    // Every file is whole and holds everything acknowledged.
    auto reports_text = read_file(reports_file_path(dir.path()));
    ASSERT_TRUE(reports_text) << reports_text.error();
    auto reports = read_reports(*reports_text);
    ASSERT_TRUE(reports) << "round " << round << ": " << reports.error().text();
    std::set<std::string> ids;
    for (const auto& r : *reports) ids.insert(r.id);
    auto hypotheses_text = read_file(hypotheses_file_path(dir.path()));
    ASSERT_TRUE(hypotheses_text) << hypotheses_text.error();
    auto hypotheses = read_hypotheses(*hypotheses_text);
    ASSERT_TRUE(hypotheses) << "round " << round << ": " << hypotheses.error().text();
    for (long n = 0; n <= acked; ++n) {
      ASSERT_TRUE(ids.count("r" + std::to_string(n))) << "acknowledged report r" << n << " lost in round " << round;
      ASSERT_LT(static_cast<std::size_t>(n), hypotheses->size());
      ASSERT_EQ((*hypotheses)[static_cast<std::size_t>(n)].id, "h" + std::to_string(n));
    }
    const std::size_t now_left = temporaries(dir.path()).size();
    kills_with_temporary += now_left > temporaries_before ? 1 : 0;
    temporaries_before = now_left;
  }
  // No stale file was removed between rounds, so whatever the kills left is still there for the next start.
  const std::size_t left = temporaries(dir.path()).size();
  EXPECT_GT(left, 0u) << "no kill landed inside a write, so the clean-up was not put to the test";
  EXPECT_EQ(remove_stale_store_temporaries(dir.path()), left);
  EXPECT_TRUE(temporaries(dir.path()).empty());
  EXPECT_GE(load_reports_from_disk(reports_file_path(dir.path())).size(), static_cast<std::size_t>(acked + 1));
  RecordProperty("kills_that_left_a_temporary", kills_with_temporary);
}

}  // namespace
}  // namespace zeph
