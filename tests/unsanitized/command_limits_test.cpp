// A command under a cap on its address space, as the release build meets it: wherever its memory runs out, it ends
// as the README says, with one line, status 1 and nothing left beside its output.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "zeph_process.h"

namespace zeph::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOutOfMemoryLine =
    "Error: \"out of memory: the input is too large for this machine or malformed\"\n";

// A command capped from the size it has before any of it has begun, up half a MiB at a time until it succeeds 16 times
// in a row: its memory runs out at every step of its way. Each such end is status 1, the one out-of-memory line and
// no temporary beside its output `out` (made in `work`); each success leaves the output.
void expect_one_line_at_every_cap(const std::vector<std::string>& args, const TempDir& work, const fs::path& out) {
  // The pool as on a machine of eight cores, in every run (see eight_processors.cpp).
  const std::string preload = ZEPH_EIGHT_PROCESSORS;
  std::uint64_t start_kib = 0;
  {
    TestGates gates;
    gates.close("command-start");
    ZephProcess command(args, {gates.env(), {"LD_PRELOAD", preload}});
    ASSERT_TRUE(gates.wait_held("command-start")) << command.err();
    start_kib = status_kib(command.pid(), "VmSize:");
    gates.open("command-start");
    ASSERT_EQ(command.wait_exit(std::chrono::seconds(600)), 0) << command.err();
  }
  ASSERT_GT(start_kib, 0u);
  std::vector<std::string> faults;
  int failed = 0;
  for (std::uint64_t cap = start_kib, in_a_row = 0; in_a_row < 16; cap += 512) {
    ASSERT_LT(cap, start_kib + (1u << 20)) << "not done within 1 GiB above its size";
    fs::remove(out);
    std::vector<std::string> capped{"prlimit", "--as=" + std::to_string(cap * 1024), ZEPH_BINARY};
    capped.insert(capped.end(), args.begin(), args.end());
    const CommandResult r = run_command(capped, work.path(), {"LD_PRELOAD=" + preload});
    if (r.status == 0) {
      ++in_a_row;
      if (!fs::exists(out)) faults.push_back("cap " + std::to_string(cap) + " KiB: success without its output");
      continue;
    }
    in_a_row = 0;
    ++failed;
    std::string left;
    for (const auto& e : fs::directory_iterator(work.path()))
      if (const std::string name = e.path().filename().string();
          name.starts_with(".zeph.tmp-") || name == out.filename().string())
        left += " " + name;
    // Each cap is judged by what its own run left.
    for (const auto& e : fs::directory_iterator(work.path()))
      if (e.path().filename().string().starts_with(".zeph.tmp-")) fs::remove(e.path());
    if (r.status != 1 || r.err != kOutOfMemoryLine || !left.empty())
      faults.push_back("cap " + std::to_string(cap) + " KiB: status " + std::to_string(r.status) + ", left" +
                       (left.empty() ? " nothing" : left) + ", stderr:\n" + r.err);
  }
  EXPECT_GT(failed, 0) << "no cap made the command run out of memory";
  for (std::size_t i = 0; i < faults.size() && i < 5; ++i) ADD_FAILURE() << faults[i];
  EXPECT_EQ(faults.size(), 0u);
}

// Wherever its memory runs out: its first allocations, a worker thread the command's own thread cannot start, one
// that a worker cannot start (nothing above that worker catches it), a worker's own allocations, the reading of an
// input file whole (a rules file of 2 MB), the work and its output.
TEST(CommandLimits, ACommandThatRunsOutOfMemoryAnywhereEndsWithItsOneLineAndNoTemporary) {
  TempDir work;
  {
    std::ofstream bars(work / "bars.csv");
    bars << "timestamp,open,high,low,close,volume,signal\n";
    for (int i = 0; i < 20'000; ++i)
      bars << 1'500'000'000 + 60 * i << ",100.0,101.0,99.0,100.5,10," << ((i / 50) % 2 == 0 ? 1 : -1) << "\n";
  }
  {
    // A rules file of 2 MB that is cheap to run: the reading of it whole is where its size counts, and a step of the
    // caps falls inside that one allocation; what the spaces cost past it is nothing.
    std::ofstream bars(work / "few.csv");
    bars << "timestamp,open,high,low,close,volume,f\n";
    for (int i = 0; i < 200; ++i) bars << 1'500'000'000 + 60 * i << ",100.0,101.0,99.0,100.5,10," << i % 7 << "\n";
    std::ofstream rules(work / "rules2mb.json");
    rules << "{\"entry_rules\": [{\"condition\": \"f > 3\", \"direction\": 1}]," << std::string(2'000'000, ' ')
          << "\"exit_rules\": [{\"condition\": \"f < 1\"}]}\n";
  }
  ASSERT_GT(fs::file_size(work / "rules2mb.json"), 2'000'000u);
  const fs::path out = work / "out.json";
  const std::vector<std::vector<std::string>> commands = {
      {"backtest", "--data", (work / "bars.csv").string(), "-o", out.string()},
      {"rules-backtest", "--data", (work / "few.csv").string(), "-r", (work / "rules2mb.json").string(), "-o",
       out.string()},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0]);
    expect_one_line_at_every_cap(args, work, out);
  }
}

}  // namespace
}  // namespace zeph::testing
