// Every folder of src/ includes only from itself and the folders listed above it in README's layout.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace zeph {
namespace {

// A file that can't be opened gives an empty string rather than an error, so an unreadable README
// surfaces as the empty order the test asserts on.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The folders in the order the layout lists them: its lines that start with "src/<name>/".
std::vector<std::string> layout_order(const std::string& readme) {
  std::vector<std::string> order;
  const std::size_t section = readme.find("\n## Layout\n");
  if (section == std::string::npos) return order;
  const std::size_t open = readme.find("\n```\n", section);
  // Starting 5 characters on skips the opening fence, which would otherwise match again as the
  // closing one.
  const std::size_t close = open == std::string::npos ? open : readme.find("\n```\n", open + 5);
  if (close == std::string::npos) return order;
  std::istringstream lines(readme.substr(open + 5, close - open - 5));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("src/", 0) != 0) continue;
    // Index 4 is just past "src/": for "src/cli/" the slash is at 7, so substr(4, 3) gives "cli".
    // A line with no second slash names no folder and is skipped.
    const std::size_t slash = line.find('/', 4);
    if (slash != std::string::npos) order.push_back(line.substr(4, slash - 4));
  }
  return order;
}

TEST(IncludeOrder, NoFolderIncludesOneListedBelowIt) {
  const std::filesystem::path root = testing::source_dir();
  const std::vector<std::string> order = layout_order(read_text(root / "README.md"));
  ASSERT_FALSE(order.empty()) << "README.md has no layout section listing src/ folders";
  std::map<std::string, std::size_t> rank;
  // A lower rank means listed earlier; emplace keeps the first position if a folder is listed
  // twice.
  for (std::size_t i = 0; i < order.size(); ++i) rank.emplace(order[i], i);

  std::size_t files = 0;
  for (const auto& dir : std::filesystem::directory_iterator(root / "src")) {
    if (!dir.is_directory()) continue;
    const std::string folder = dir.path().filename().string();
    const auto mine = rank.find(folder);
    ASSERT_NE(mine, rank.end()) << "src/" << folder << "/ is missing from README.md's layout";
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      const std::string ext = entry.path().extension().string();
      if (ext != ".h" && ext != ".cpp") continue;
      ++files;
      std::istringstream lines(read_text(entry.path()));
      for (std::string line; std::getline(lines, line);) {
        if (line.rfind("#include \"", 0) != 0) continue;
        // The prefix is 10 characters long, so "#include "cli/x.h"" has its slash at 13 and yields
        // "cli". Without a slash there is no folder to compare.
        const std::size_t slash = line.find('/', 10);
        if (slash == std::string::npos) continue;
        const std::string target = line.substr(10, slash - 10);
        const auto theirs = rank.find(target);
        if (theirs == rank.end()) continue;  // not a folder of src/
        // Equal ranks pass because a folder may include from itself.
        EXPECT_LE(theirs->second, mine->second)
            << "src/" << folder << "/" << entry.path().filename().string() << " includes " << line.substr(9)
            << ", a folder listed below src/" << folder << "/ in README.md's layout";
      }
    }
  }
  // Without this floor, a scan that found few or no sources would pass having checked almost
  // nothing.
  EXPECT_GT(files, 100u);
}

}  // namespace
}  // namespace zeph
