// Threads start with their per-thread state made (their stack known among it), or not at all; and every thread of
// the program starts so.
#include "base/thread_start.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <new>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/memory_reserve.h"
#include "test_support.h"

namespace zeph {
namespace {

namespace fs = std::filesystem;

// Switched on, every thread's start fails for want of memory, as it would under a memory cap.
std::atomic<bool> no_memory_for_thread_state{false};
[[maybe_unused]] const bool refuses_when_asked = on_thread_start([] {
  if (no_memory_for_thread_state.load()) throw std::bad_alloc();
});

struct NoMemoryForThreadState {
  NoMemoryForThreadState() { no_memory_for_thread_state = true; }
  ~NoMemoryForThreadState() { no_memory_for_thread_state = false; }
};

// Where its destructor ran.
struct DestroyedOn {
  std::thread::id* on;
  explicit DestroyedOn(std::thread::id* o) : on(o) {}
  DestroyedOn(DestroyedOn&& o) noexcept : on(std::exchange(o.on, nullptr)) {}
  ~DestroyedOn() {
    if (on != nullptr) *on = std::this_thread::get_id();
  }
};

// A thread knows its stack before its work runs, without having been asked: once memory is short, learning it would
// ask the system for memory inside the destructor that frees a JSON value. A thread started plainly does not, which
// shows the question learns nothing itself.
TEST(ThreadStart, AStartedThreadKnowsItsStackBeforeItsWorkRuns) {
  bool plain = true;
  std::thread([&] { plain = thread_knows_its_stack(); }).join();
  EXPECT_FALSE(plain);

  bool single = false;
  start_thread("test", [&] { single = thread_knows_its_stack(); }).join();
  EXPECT_TRUE(single);

  std::atomic<bool> detached{false};
  std::atomic<bool> done{false};
  start_detached_thread("test", [&] {
    detached = thread_knows_its_stack();
    done = true;
    done.notify_one();
  });
  done.wait(false);
  EXPECT_TRUE(detached.load());

  std::vector<std::thread> pool;
  std::atomic<int> knowing{0};
  start_threads(
      "test", pool, 3, [&](std::size_t) { return [&] { knowing += thread_knows_its_stack() ? 1 : 0; }; }, [] {});
  for (std::thread& t : pool) t.join();
  EXPECT_EQ(knowing.load(), 3);
}

// A thread that cannot make its state fails its start where its starter handles a thread that cannot start
// (std::bad_alloc, as memory that runs out): its work never runs, and what the work held is destroyed by the
// starter, whose own state is whole. A pool starts whole or not at all.
TEST(ThreadStart, AThreadWithoutMemoryForItsStateFailsItsStartAndRunsNothing) {
  NoMemoryForThreadState refused;
  bool ran = false;
  std::thread::id destroyed_on;
  EXPECT_THROW(start_thread("test", [&ran, held = DestroyedOn(&destroyed_on)] { ran = true; }), std::bad_alloc);
  EXPECT_FALSE(ran);
  EXPECT_EQ(destroyed_on, std::this_thread::get_id());

  EXPECT_THROW(start_detached_thread("test", [&] { ran = true; }), std::bad_alloc);
  EXPECT_FALSE(ran);

  std::vector<std::thread> pool;
  bool stopped = false;
  EXPECT_THROW(start_threads(
                   "test", pool, 3, [&](std::size_t) { return [&] { ran = true; }; }, [&] { stopped = true; }),
               std::bad_alloc);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(pool.empty());
}

// Every thread the program starts outside its pools starts through start_thread (base/thread_start.h): one started
// any other way would learn its stack only when memory is short, inside a destructor, and the process would end.
TEST(ThreadStart, EveryThreadOfTheProgramStartsThroughTheHelpers) {
  const fs::path src = zeph::testing::source_dir() / "src";
  static const std::regex started(R"(\bstd::j?thread\s*(\w+\s*)?[({]|\bpthread_create\b)");
  static const std::regex vector_of_threads(R"(std::vector<std::thread>\s+(\w+))");
  std::vector<std::pair<fs::path, std::string>> files;
  std::set<std::string> thread_vectors;
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    const std::string ext = e.path().extension().string();
    if (ext != ".h" && ext != ".cpp") continue;
    if (e.path() == src / "base" / "thread_start.h") continue;  // the helpers themselves
    // Only the lines that may start a thread: std::regex over whole files takes seconds under the sanitizers.
    std::string code;
    std::istringstream lines(zeph::testing::code_only(zeph::testing::slurp(e.path())));
    for (std::string line; std::getline(lines, line);)
      if (line.find("thread") != std::string::npos || line.find("emplace_back") != std::string::npos)
        code += line + "\n";
    files.emplace_back(e.path(), std::move(code));
    const std::string& kept = files.back().second;
    for (std::sregex_iterator m(kept.begin(), kept.end(), vector_of_threads), end; m != end; ++m)
      thread_vectors.insert((*m)[1].str());
  }
  ASSERT_FALSE(thread_vectors.empty());  // the pools' own: the check below looks at something
  std::string names;
  for (const std::string& n : thread_vectors) names += (names.empty() ? "" : "|") + n;
  const std::regex emplaced("\\b(" + names + ")\\s*(\\.|->)\\s*emplace_back\\s*\\(");
  for (const auto& [file, code] : files) {
    std::smatch m;
    EXPECT_FALSE(std::regex_search(code, m, started)) << fs::relative(file, src).string() << ": " << m.str();
    EXPECT_FALSE(std::regex_search(code, m, emplaced)) << fs::relative(file, src).string() << ": " << m.str();
  }
}

}  // namespace
}  // namespace zeph
