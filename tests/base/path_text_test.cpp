// The file name of a path, read from its text: the stored form keeps an empty name after a trailing slash, the
// extension and symbol checks look through trailing slashes.
#include "base/path_text.h"

#include <gtest/gtest.h>

#include <string_view>

namespace zeph {
namespace {

TEST(PathText, FileNameWithAndWithoutTrailingSlashes) {
  struct Case {
    std::string_view path, segment, name;
  };
  const Case cases[] = {
      {"", "", ""},
      {"bars.csv", "bars.csv", "bars.csv"},
      {"/data/sp500/bars.csv", "bars.csv", "bars.csv"},
      {"data//bars.csv", "bars.csv", "bars.csv"},
      {"data/bars/", "", "bars"},
      {"data/bars///", "", "bars"},
      {"/", "", ""},
      {"//", "", ""},
      {"a/..", "..", ".."},
      {"online://3f2a/ETHUSDT_1h.csv", "ETHUSDT_1h.csv", "ETHUSDT_1h.csv"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(last_path_segment(c.path), c.segment) << c.path;
    EXPECT_EQ(file_name_of(c.path), c.name) << c.path;
  }
}

}  // namespace
}  // namespace zeph
