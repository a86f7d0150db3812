// The server's CSV converters: what they write, what they refuse, and that a failure leaves no partial output.
#include "data/csv_convert.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "data/bar_files.h"
#include "data/dataset_reader.h"
#include "test_support.h"

namespace zeph {
namespace {

using testing::slurp;
using testing::TempDir;
using testing::write_text;

std::vector<double> doubles_of(const std::filesystem::path& p) {
  const std::string bytes = slurp(p);
  std::vector<double> v(bytes.size() / 8);
  std::memcpy(v.data(), bytes.data(), v.size() * 8);
  return v;
}

TEST(CsvConvert, BarsToChunk) {
  TempDir dir;
  write_text(dir / "in.csv",
             "timestamp,open,high,low,close,volume,signal\n"
             "2024-01-02 03:04:05,1,2,0.5,1.5,10,1\n"
             "1704164700,2,2.5,1.5,2,1e3,0\n");
  auto rows = csv_to_bar_chunk((dir / "in.csv").string(), (dir / "out.chunk").string(), WriteFolders{dir.path()});
  ASSERT_TRUE(rows.has_value()) << rows.error();
  EXPECT_EQ(*rows, 2u);
  auto bars = load_bar_chunk(dir / "out.chunk");
  ASSERT_TRUE(bars.has_value());
  ASSERT_EQ(bars->size(), 2u);
  EXPECT_EQ((*bars)[0].timestamp, 1704164645);
  EXPECT_EQ((*bars)[0].close, 1.5);
  EXPECT_EQ((*bars)[1].open, 2.0);
  EXPECT_EQ((*bars)[1].high, 2.5);
  EXPECT_EQ((*bars)[1].volume, 1000.0);
  EXPECT_EQ(std::filesystem::file_size(dir / "out.chunk"), 96u);
  // Nothing but the target is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

TEST(CsvConvert, FeaturesToFchunk) {
  TempDir dir;
  write_text(dir / "f.csv", "timestamp,rsi,label\n2024-01-02 03:04:05,55.5,n/a\n7,,1e-3\n");
  const std::string out = (dir / "f.bin").string();
  auto w = csv_to_feature_chunk((dir / "f.csv").string(), out, WriteFolders{dir.path()});
  ASSERT_TRUE(w.has_value()) << w.error();
  EXPECT_EQ(w->rows, 2u);
  EXPECT_EQ(w->columns, (std::vector<std::string>{"timestamp", "rsi", "label"}));
  auto v = doubles_of(out);
  ASSERT_EQ(v.size(), 6u);
  EXPECT_EQ(v[0], 1704164645.0);
  EXPECT_EQ(v[1], 55.5);
  EXPECT_TRUE(std::isnan(v[2]));
  EXPECT_TRUE(std::isnan(v[4]));
  EXPECT_EQ(v[5], 0.001);
  EXPECT_EQ(slurp(out + ".headers"), "[\"timestamp\",\"rsi\",\"label\"]");

  // A file without rows is refused, as convert-features refuses it: an empty .fchunk meets no bar.
  for (const char* text : {"a,b\n", ""}) {
    write_text(dir / "h.csv", text);
    auto none = convert_csv_file((dir / "h.csv").string(), (dir / "h.fchunk").string(), true, WriteFolders{dir.path()});
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(),
              (dir / "h.csv").string() + ": the file holds no data rows (it is empty or has a header alone)");
    EXPECT_FALSE(std::filesystem::exists(dir / "h.fchunk"));
    EXPECT_FALSE(std::filesystem::exists(dir / "h.fchunk.headers"));
  }
  write_text(dir / "empty.csv", "");
  // A bar file without bars is refused, as by every command and by the load.
  auto empty_bars =
      convert_csv_file((dir / "empty.csv").string(), (dir / "e.chunk").string(), false, WriteFolders{dir.path()});
  ASSERT_FALSE(empty_bars.has_value());
  EXPECT_TRUE(empty_bars.error().starts_with((dir / "empty.csv").string() + ": the file holds no bars"))
      << empty_bars.error();
  EXPECT_FALSE(std::filesystem::exists(dir / "e.chunk"));
}

TEST(CsvConvert, RefusalsLeaveEarlierOutputUntouched) {
  TempDir dir;
  const std::string out = (dir / "out.chunk").string();
  write_text(out, "earlier");
  write_text(out + ".headers", "[\"earlier\"]");
  struct Case {
    std::string csv;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"t,o,h,l,c,v\n1,1,1,1,1,1\n2,1,1,1,abc,1\n",
       "{in}: data row 2, column 5 (close): 'abc' is not a number (invalid float literal)"},
      {"t,o,h,l,c,v\n1,x,1,1,1,1\n",
       "{in}: data row 1, column 2 (open): 'x' is not a number (invalid float literal)"},
      {"t,o,h,l,c\n1,1,1,1,1\n",
       "{in}: data row 1: a bar needs at least 6 fields (timestamp,open,high,low,close,volume), got 5"},
      {"t,o,h,l,c,v\n2024-13-45,1,1,1,1,1\n",
       "{in}: data row 1, column 1 (timestamp): '2024-13-45' is not a timestamp (expected Unix seconds (an "
       "integer) or a UTC date: YYYY-MM-DD, YYYY-MM-DD HH:MM:SS or YYYY-MM-DDTHH:MM:SS[Z])"},
      {"t,o,h,l,c,v\n1,2,1,1,1,1\n",
       "{in}: data row 1: high 1 is below open 2 (open 2, high 1, low 1, close 1); the high must be at least the "
       "open, the close and the low"},
      {"t,o,h,l,c,v\n1700000000000,1,1,1,1,1\n",
       "{in}: data row 1: timestamp 1700000000000 looks like milliseconds (every timestamp is at least "
       "100000000000); timestamps must be Unix seconds: divide them by 1000"},
      {"t,o,h,l,c,v\n1,1,1,1,1,1\n2,1,1\n",
       "{in}: data row 2: CSV error: record 2 (line: 3, byte: 24): found record with 3 fields, but the previous "
       "record has 6 fields"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.csv);
    write_text(dir / "in.csv", c.csv);
    auto r = csv_to_bar_chunk((dir / "in.csv").string(), out, WriteFolders{dir.path()});
    ASSERT_FALSE(r.has_value());
    std::string want = c.message;
    if (auto at = want.find("{in}"); at != std::string::npos) want.replace(at, 4, (dir / "in.csv").string());
    EXPECT_EQ(r.error(), want);
    EXPECT_EQ(slurp(out), "earlier");
  }
  // A short row fails the feature conversion too; neither its data nor its column-name file is replaced.
  write_text(dir / "in.csv", "a,b\n1,2\n3\n");
  auto f = csv_to_feature_chunk((dir / "in.csv").string(), out, WriteFolders{dir.path()});
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(f.error().starts_with("row 2: CSV error: ")) << f.error();
  EXPECT_EQ(slurp(out), "earlier");
  EXPECT_EQ(slurp(out + ".headers"), "[\"earlier\"]");
  // No temporary file stays behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 3);

  auto missing = csv_to_bar_chunk((dir / "none.csv").string(), out, WriteFolders{dir.path()});
  EXPECT_EQ(missing.error(), "open '" + (dir / "none.csv").string() + "': No such file or directory (os error 2)");
  const std::string nowhere = (dir / "no" / "out.chunk").string();
  auto uncreatable = csv_to_bar_chunk((dir / "in.csv").string(), nowhere, WriteFolders{dir.path()});
  EXPECT_EQ(uncreatable.error(), "create '" + nowhere + "': No such file or directory (os error 2)");

  // The input itself as the output, or as the feature column-name file, is refused and stays as it was.
  write_text(dir / "self.csv", "t,o,h,l,c,v\n1,1,1,1,1,1\n");
  const std::string self = (dir / "self.csv").string();
  auto same = csv_to_bar_chunk(self, self, WriteFolders{dir.path()});
  EXPECT_EQ(same.error(), "Output path " + self + " is the input file " + self + "; refusing to overwrite it");
  write_text(dir / "x.headers", "t,o\n1,2\n");
  auto as_headers = csv_to_feature_chunk((dir / "x.headers").string(), (dir / "x").string(), WriteFolders{dir.path()});
  EXPECT_FALSE(as_headers.has_value());
  EXPECT_EQ(slurp(dir / "x.headers"), "t,o\n1,2\n");
  EXPECT_EQ(slurp(self), "t,o,h,l,c,v\n1,1,1,1,1,1\n");
}

// The longest name this folder takes (NAME_MAX, 255 on the usual file systems).
std::size_t name_max(const std::filesystem::path& dir) {
  return static_cast<std::size_t>(::pathconf(dir.c_str(), _PC_NAME_MAX));
}

// A file name of exactly `bytes` bytes.
std::string name_of(std::size_t bytes, std::string_view ending) {
  return std::string(bytes - ending.size(), 'n') + std::string(ending);
}

// Any name the folder takes converts: the temporary files are named for no output, so none makes a legal name too
// long. The feature pair's column list ("<output>.headers") must fit as well, so its longest output is 8 bytes
// shorter; over nothing and over an earlier pair, the folder then holds the input and the pair alone.
TEST(CsvConvert, OutputNamesUpToTheFolderLimitConvert) {
  TempDir dir;
  const std::size_t longest = name_max(dir.path());
  ASSERT_GE(longest, 64u);
  write_text(dir / "f.csv", "timestamp,rsi\n1700000000,55.5\n1700003600,60\n");
  const WriteFolders folders{dir.path()};
  for (const std::size_t bytes : {std::size_t{240}, longest - 8}) {
    for (const bool earlier : {false, true}) {
      SCOPED_TRACE(std::to_string(bytes) + (earlier ? " bytes over an earlier pair" : " bytes"));
      const std::string out = (dir / name_of(bytes, ".fchunk")).string();
      if (earlier) {
        write_text(out, "earlier");
        write_text(out + ".headers", "[\"earlier\"]");
      }
      auto w = csv_to_feature_chunk((dir / "f.csv").string(), out, folders);
      ASSERT_TRUE(w.has_value()) << w.error();
      EXPECT_EQ(doubles_of(out), (std::vector<double>{1700000000, 55.5, 1700003600, 60}));
      EXPECT_EQ(slurp(out + ".headers"), "[\"timestamp\",\"rsi\"]");
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 3);
      std::filesystem::remove(out);
      std::filesystem::remove(out + ".headers");
    }
  }
  write_text(dir / "b.csv", "timestamp,open,high,low,close,volume\n1700000000,1,2,0.5,1.5,10\n");
  const std::string bars = (dir / name_of(longest, ".chunk")).string();
  auto rows = csv_to_bar_chunk((dir / "b.csv").string(), bars, folders);
  ASSERT_TRUE(rows.has_value()) << rows.error();
  EXPECT_EQ(std::filesystem::file_size(bars), sizeof(Bar));
}

// A pair that cannot be written whole is refused before either file is made: a column list whose name is past the
// folder's limit while the data file's fits, or a folder standing at the column list's name.
TEST(CsvConvert, APairThatCannotBeWrittenLeavesTheFolderAsItWas) {
  TempDir dir;
  write_text(dir / "f.csv", "timestamp,rsi\n1700000000,55.5\n");
  const WriteFolders folders{dir.path()};
  const std::string too_long = (dir / name_of(name_max(dir.path()) - 5, ".fchunk")).string();
  const std::string beside_folder = (dir / "x.fchunk").string();
  std::filesystem::create_directories(beside_folder + ".headers/inside");
  struct Case {
    std::string output;
    bool earlier;
    std::string message;
  };
  const std::vector<Case> cases = {
      {too_long, false, "create '" + too_long + ".headers': File name too long (os error 36)"},
      {beside_folder, false, "create '" + beside_folder + ".headers': Is a directory (os error 21)"},
      {beside_folder, true, "create '" + beside_folder + ".headers': Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output + (c.earlier ? " over an earlier file" : ""));
    if (c.earlier) write_text(c.output, "earlier");
    const auto before = testing::folder_tree(dir.path());
    auto w = csv_to_feature_chunk((dir / "f.csv").string(), c.output, folders);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error(), c.message);
    EXPECT_EQ(testing::folder_tree(dir.path()), before);
  }
}

TEST(CsvConvert, ConvertedFilesLoadAsTheSameDataset) {
  TempDir dir;
  write_text(dir / "d.csv",
             "timestamp,open,high,low,close,volume,rsi\n"
             "1700000000,100,101,99,100.5,10,40\n"
             "1700003600,100.5,102,100,101.25,12,55.5\n"
             "1700007200,101.25,101.5,98,99,9,30\n");
  auto csv = load_dataset_file((dir / "d.csv").string());
  ASSERT_TRUE(csv.has_value()) << csv.error();
  const WriteFolders folders{dir.path()};
  ASSERT_TRUE(convert_csv_file((dir / "d.csv").string(), (dir / "d.chunk").string(), false, folders).has_value());
  ASSERT_TRUE(convert_csv_file((dir / "d.csv").string(), (dir / "d.fchunk").string(), true, folders).has_value());
  auto bin = load_dataset_file((dir / "d.chunk").string());
  ASSERT_TRUE(bin.has_value()) << bin.error();
  ASSERT_EQ(bin->bars.size(), csv->bars.size());
  for (std::size_t i = 0; i < csv->bars.size(); ++i) {
    EXPECT_EQ(std::memcmp(&bin->bars[i], &csv->bars[i], sizeof(Bar)), 0) << i;
    const auto a = csv->features.find("rsi");
    const auto b = bin->features.find("rsi");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(bin->features.value(*b, i), csv->features.value(*a, i));
  }
}

}  // namespace
}  // namespace zeph
