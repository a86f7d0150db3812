// Replacing a store file: what a writer keeps of the file it replaced is let go soon after, and never the data.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "reports/store_file.h"
#include "test_support.h"

namespace zeph {
namespace {

namespace fs = std::filesystem;

// This process's descriptors that refer to anything under `dir` (a replaced file reads "<path> (deleted)").
int descriptors_under(const fs::path& dir) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    const auto target = fs::read_symlink(e.path(), link_ec);
    if (!link_ec && target.string().starts_with(dir.string() + "/")) ++n;
  }
  return n;
}

TEST(StoreReplace, ReplacedFilesAreLetGoAndEachWriteLandsWhole) {
  testing::TempDir dir;
  const fs::path file = dir / "store.json";
  const auto ok = [](std::string_view) { return std::expected<void, std::string>(); };
  for (int i = 0; i < 40; ++i) {
    const std::string text = "[" + std::string(static_cast<std::size_t>(1000 * (i + 1)), ' ') + std::to_string(i) + "]";
    ASSERT_TRUE(replace_store_file(file, text, ok).has_value());
    ASSERT_EQ(testing::slurp(file), text);
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  while (descriptors_under(dir.path()) > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(descriptors_under(dir.path()), 0);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace zeph
