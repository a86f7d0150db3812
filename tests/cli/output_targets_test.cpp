// Every output option of the file commands against a FIFO, a device node and a symbolic link: the special file
// stays what it was and the command refuses it, a link gets the result in the file it names. A command stopped by
// SIGTERM leaves no temporary file behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "zeph_process.h"

namespace zeph::testing {
namespace {

namespace fs = std::filesystem;

std::string example(const char* name) { return (source_dir() / "examples" / name).string(); }

// Each output option with a command line that writes it; "{out}" is the output under test.
struct OutputOption {
  const char* name;
  std::vector<std::string> args;
};

std::vector<OutputOption> output_options(const fs::path& dir) {
  const std::string ok = (dir / "ok.json").string();
  return {
      {"convert -o", {"convert", "-i", example("sp500.csv"), "-o", "{out}"}},
      {"convert-features -o", {"convert-features", "-i", example("sp500_features.csv"), "-o", "{out}"}},
      {"backtest -o", {"backtest", "--data", example("sp500_signals.csv"), "-o", "{out}"}},
      {"intrabar-backtest -o",
       {"intrabar-backtest", "-m", example("sp500_signals.csv"), "-i", example("sp500_intraday.csv"), "-o", "{out}"}},
      {"dashboard -o", {"dashboard", "-d", example("sp500_signals.csv"), "-o", "{out}"}},
      {"dashboard --export-trades",
       {"dashboard", "-d", example("sp500_signals.csv"), "-o", ok, "--export-trades", "{out}"}},
      {"rules-backtest --output",
       {"rules-backtest", "--data", example("sp500_features.csv"), "--rules", example("rules_simple.json"), "--output",
        "{out}"}},
  };
}

std::vector<std::string> with_output(std::vector<std::string> args, const fs::path& out) {
  for (auto& a : args)
    if (a == "{out}") a = out.string();
  return args;
}

std::vector<std::string> temporaries(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().filename().string().find(".tmp-") != std::string::npos) found.push_back(e.path().string());
  return found;
}

TEST(OutputTargets, SpecialFilesAreRefusedAndStayWhatTheyAre) {
  for (const OutputOption& option : output_options(TempDir().path())) {
    TempDir dir;
    const fs::path fifo = dir / "fifo", device = dir / "null";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0) << "mknod needs root";
    // A reader is waiting on the FIFO, as a pipeline would have one.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    auto fixed = output_options(dir.path());
    const auto& args = std::find_if(fixed.begin(), fixed.end(), [&](const auto& o) {
                         return std::string(o.name) == option.name;
                       })->args;
    for (const auto& [target, kind] : {std::pair{fifo, "a FIFO"}, std::pair{device, "a character device"}}) {
      SCOPED_TRACE(std::string(option.name) + " into " + kind);
      auto r = run_zeph(with_output(args, target));
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_NE(r.err.find(target.string() + ": not a regular file (" + kind + ")"), std::string::npos) << r.err;
      struct stat st {};
      ASSERT_EQ(::lstat(target.c_str(), &st), 0);
      EXPECT_TRUE(target == fifo ? S_ISFIFO(st.st_mode) : S_ISCHR(st.st_mode));
    }
    ::close(reader);
    EXPECT_TRUE(temporaries(dir.path()).empty());
  }
}

TEST(OutputTargets, ASymlinkIsFollowedAndStays) {
  for (const OutputOption& option : output_options(TempDir().path())) {
    SCOPED_TRACE(option.name);
    TempDir dir;
    fs::create_directory(dir / "real");
    write_text(dir / "real" / "target", "old");
    fs::create_symlink("real/target", dir / "link");
    auto fixed = output_options(dir.path());
    const auto& args = std::find_if(fixed.begin(), fixed.end(), [&](const auto& o) {
                         return std::string(o.name) == option.name;
                       })->args;
    auto r = run_zeph(with_output(args, dir / "link"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
    EXPECT_EQ(fs::read_symlink(dir / "link"), "real/target");
    EXPECT_GT(fs::file_size(dir / "real" / "target"), 3u);
    EXPECT_TRUE(temporaries(dir.path()).empty());
  }
}

// Commands fed by a FIFO that never ends (a conversion streaming into its temporary file, a backtest holding the
// temporary that claims its output), stopped with SIGTERM once the temporary exists.
TEST(OutputTargets, SigtermRemovesTheTemporaryFile) {
  for (const char* command : {"convert-features", "backtest"}) {
    SCOPED_TRACE(command);
    TempDir dir;
    const fs::path in = dir / "in.csv", out = dir / "out.bin";
    ASSERT_EQ(::mkfifo(in.c_str(), 0644), 0);
    const std::string input_option = std::string(command) == "backtest" ? "--data" : "-i";
    ::signal(SIGPIPE, SIG_IGN);  // the command may be gone while this test still writes
    ZephProcess zeph({command, input_option, in.string(), "-o", out.string()}, {});
    const int writer = ::open(in.c_str(), O_WRONLY);  // waits for the command to open it
    ASSERT_GE(writer, 0);
    const std::string header = "timestamp,open,high,low,close,volume,signal\n";
    ASSERT_EQ(::write(writer, header.data(), header.size()), static_cast<ssize_t>(header.size()));
    std::string rows;
    for (int i = 0; i < 2000; ++i) rows += std::to_string(1704153600 + i) + ",10,11,9,10,5,1\n";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    std::vector<std::string> temps;
    while (std::chrono::steady_clock::now() < deadline) {
      ASSERT_EQ(::write(writer, rows.data(), rows.size()), static_cast<ssize_t>(rows.size()));
      temps = temporaries(dir.path());
      if (!temps.empty()) break;
    }
    ASSERT_FALSE(temps.empty()) << zeph.err();
    ASSERT_EQ(::kill(zeph.pid(), SIGTERM), 0);
    EXPECT_EQ(zeph.wait_exit(), 128 + SIGTERM);  // the signal still ends the process, as without the handler
    ::close(writer);
    const std::vector<std::string> left = temporaries(dir.path());
    EXPECT_TRUE(left.empty()) << left.size() << " left, first: " << (left.empty() ? "" : left[0]);
    EXPECT_FALSE(fs::exists(out));
  }
}

}  // namespace
}  // namespace zeph::testing
