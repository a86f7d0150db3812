// The server's dataset reader: refused files with their messages, feature rows, .chunk and aligned .fchunk.
#include "data/dataset_reader.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/time_text.h"
#include "data/bar_files.h"
#include "data/provenance.h"
#include "test_support.h"

namespace zeph {
namespace {

using testing::TempDir;
using testing::write_text;

// Ends without a line break, so a test can add feature names before closing the header: kHead +
// ",f,g\n" gives eight columns, the six bar columns first.
const std::string kHead = "timestamp,open,high,low,close,volume";
// The one {} takes the extension without its dot. The text is an ordinary string, not a
// compile-time constant, so it has to go through fmt::runtime when it is filled in.
const std::string kUnsupported =
    "Unsupported file type '.{}'. Use a CSV (timestamp,open,high,low,close,volume[,indicators...]) or a .chunk from "
    "`mervo-engine convert`.";

// Gives nullopt both for a column the table lacks and for a cell that is absent in that row. A
// test that must tell the two apart asks t.find or t.row_keys directly.
std::optional<double> cell(const FeatureTable& t, std::string_view name, std::size_t row) {
  auto c = t.find(name);
  if (!c || !t.present(*c, row)) return std::nullopt;
  return t.value(*c, row);
}

// The raw memory of the bars, one after another with no header, which is how the tests write a
// .chunk. It doubles as a bit-for-bit comparison of two bar vectors, stricter than comparing the
// numbers.
std::string bytes_of(const std::vector<Bar>& bars) {
  return std::string(reinterpret_cast<const char*>(bars.data()), bars.size() * sizeof(Bar));
}

std::string f64_bytes(const std::vector<double>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(double));
}

// One bad file and the full text expected for it. The name in `file` matters as much as the
// content, because its extension is checked too; `what` only labels a failure.
struct Refused {
  const char* what;
  const char* file;
  std::string content;
  std::string message;  // "{path}" stands for the path handed in
};

// Compares whole messages, so a change of wording, of the row number or of which fault comes first
// shows up here. Data rows are counted from 1 and leave out the header.
TEST(DatasetReader, RefusedFilesNameTheFirstFault) {
  // A header and one valid bar, so in the extension cases nothing but the file name can be the
  // reason for the refusal.
  const std::string two_rows = kHead + "\n1,10,11,9,10,5\n";
  const std::vector<Refused> cases = {
      {"text extension", "d.txt", two_rows, fmt::format(fmt::runtime(kUnsupported), "txt")},
      {"no extension", "data", two_rows, fmt::format(fmt::runtime(kUnsupported), "")},
      {"dot file", ".csv", two_rows, fmt::format(fmt::runtime(kUnsupported), "")},
      {"upper-case unknown", "d.TSV", two_rows, fmt::format(fmt::runtime(kUnsupported), "tsv")},
      {"five names", "d.csv", "timestamp,open,high,low,close\n1,10,11,9,10\n",
       "{path}: the header names the bar columns timestamp, open, high, low, close but not volume; a bar file needs timestamp, open, high, low, "
       "close and volume columns (by these names in any order and letter case; the time column may also be called "
       "time, date, datetime or open_time), or no header at all"},
      {"volume not named", "d.csv", "timestamp,high,open,low,close,qty\n1,10,11,9,10,5\n",
       "{path}: the header names the bar columns timestamp, open, high, low, close but not volume; a bar file needs timestamp, open, high, low, "
       "close and volume columns (by these names in any order and letter case; the time column may also be called "
       "time, date, datetime or open_time), or no header at all"},
      {"empty file", "d.csv", "",
       "{path}: the file holds no bars (it is empty or has a header but no data rows); a bar file needs at least one "
       "row of timestamp, open, high, low, close, volume"},
      {"slashed date", "d.csv", kHead + "\n01/02/2024,10,11,9,10,5\n",
       "{path}: data row 1, column 1 (timestamp): '01/02/2024' is not a timestamp FORMS"},
      {"time without seconds", "d.csv", kHead + "\n1,10,11,9,10,5\n2024-01-01T00:00,10,11,9,10,5\n",
       "{path}: data row 2, column 1 (timestamp): '2024-01-01T00:00' is not a timestamp FORMS"},
      {"milliseconds", "d.csv", kHead + "\n946857600000,10,11,9,10,5\n946944000000,10,11,9,10,5\n",
       "{path}: data row 1: timestamp 946857600000 looks like milliseconds (every timestamp is at least 100000000000); "
       "timestamps must be Unix seconds: divide them by 1000"},
      {"word in open of row 3", "d.csv", kHead + "\n1,10,11,9,10,5\n2,10,11,9,10,5\n3,abc,11,9,10,5\n",
       "{path}: data row 3, column 2 (open): 'abc' is not a number (invalid float literal)"},
      {"empty volume", "d.csv", kHead + "\n1,10,11,9,10,\n",
       "{path}: data row 1, column 6 (volume): '' is not a number (the cell is empty; every bar needs all six values)"},
      {"padded text", "d.csv", kHead + "\n1,10,11,9, 1 0,5\n",
       "{path}: data row 1, column 5 (close): ' 1 0' is not a number (invalid float literal)"},
      {"open 0", "d.csv", kHead + "\n1,0,11,9,10,5\n",
       "{path}: data row 1: open is 0 (open 0, high 11, low 9, close 10); prices must be "
       "above 0"},
      {"high below close", "d.csv", kHead + "\n1,10,11,9,10,5\n2,10,10.5,9,11,5\n",
       "{path}: data row 2: high 10.5 is below close 11 (open 10, high 10.5, low 9, "
       "close 11); the high must be at least the open, the close and the low"},
      {"low above open", "d.csv", kHead + "\n1,10,11,10.5,10.8,5\n",
       "{path}: data row 1: low 10.5 is above open 10 (open 10, high 11, low 10.5, close "
       "10.8); the low must be at most the open and the close"},
      {"NaN close", "d.csv", kHead + "\n1,10,11,9,NaN,5\n",
       "{path}: data row 1: close is NaN (open 10, high 11, low 9, close NaN); prices "
       "must be finite numbers"},
      {"infinite high", "d.csv", kHead + "\n1,10,inf,9,10,5\n",
       "{path}: data row 1: high is inf (open 10, high inf, low 9, close 10); prices "
       "must be finite numbers"},
      {"negative volume", "d.csv", kHead + "\n1,10,11,9,10,-1\n",
       "{path}: data row 1: volume is -1 (open 10, high 11, low 9, close 10, volume -1); "
       "volume must be a finite number of at least 0"},
      {"equal timestamps", "d.csv", kHead + "\n5,10,11,9,10,5\n5,10,11,9,10,5\n",
       "{path}: data row 2: timestamp 5 is not after 5 on the row before; bars must be in time order"},
      {"older timestamp", "d.csv", kHead + "\n5,10,11,9,10,5\n6,10,11,9,10,5\n4,10,11,9,10,5\n",
       "{path}: data row 3: timestamp 4 is not after 6 on the row before; bars must be in time order"},
      {"reordered header, high below low", "d.csv", "close,low,high,open,volume,timestamp\n10,9,8.5,10,5,1\n",
       "{path}: data row 1: high 8.5 is below open 10 (open 10, high 8.5, low 9, close "
       "10); the high must be at least the open, the close and the low"},
      {"record longer than the header", "d.csv", kHead + "\n1,10,11,9,10,5\n2,10,11,9,10,5,7\n",
       "{path}: data row 2: CSV error: record 2 (line: 3, byte: 52): found record with 7 fields, but the previous "
       "record has 6 fields"},
  };
  for (const Refused& c : cases) {
    // A new folder for each case keeps files of earlier cases from lying beside the one under
    // test.
    TempDir dir;
    const std::string path = (dir / c.file).string();
    write_text(path, c.content);
    auto r = load_dataset_file(path);
    // ASSERT rather than EXPECT, since r.error() below may only be read when the load failed.
    ASSERT_FALSE(r.has_value()) << c.what;
    // Worked on as a copy because the cases are const.
    std::string want = c.message;
    // The 6 is the length of "{path}". The extension messages do not name the path, so finding no
    // mark is normal.
    if (auto at = want.find("{path}"); at != std::string::npos) want.replace(at, 6, path);
    // FORMS stands for the bracketed list of accepted timestamp forms. It is taken from
    // timestamp_forms() so that these cases need no edit when the list changes.
    if (auto at = want.find("FORMS"); at != std::string::npos)
      want.replace(at, 5, fmt::format("({})", timestamp_forms()));
    EXPECT_EQ(r.error(), want) << c.what;
  }
}

// The CSV and the .chunk path must give the same words for a missing file, with the path as the
// caller wrote it.
TEST(DatasetReader, UnreadableFilesGiveTheSystemText) {
  TempDir dir;
  for (const char* name : {"missing.csv", "missing.chunk"}) {
    const std::string path = (dir / name).string();
    auto r = load_dataset_file(path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), fmt::format("Cannot open '{}': No such file or directory (os error 2)", path));
  }
}

// Names that look like data files but are not regular files: each is refused at once with a clear text, and a
// file larger than the machine's memory is refused before anything is allocated or paged in.
TEST(DatasetReader, NonRegularAndOversizedPathsAreRefusedWithoutBlocking) {
  // Several of these cases would hang or exhaust memory, not just fail, if the check on the kind
  // or size of file came after the open or the read.
  TempDir dir;
  const std::vector<Bar> bars = {{1, 1, 1, 1, 1, 1}, {2, 1, 1, 1, 1, 1}};
  const std::string fifo_csv = (dir / "x.csv").string();
  // No process opens the other end of this FIFO, so an ordinary blocking open for reading would
  // wait forever.
  ASSERT_EQ(::mkfifo(fifo_csv.c_str(), 0600), 0);
  const std::string zero_csv = (dir / "zero.csv").string();
  const std::string zero_chunk = (dir / "zero.chunk").string();
  // The link has a data file's name, but its target never reaches an end of file, so reading it to
  // the end would not finish. The check must therefore look at the target, not at the link.
  std::filesystem::create_symlink("/dev/zero", zero_csv);
  std::filesystem::create_symlink("/dev/zero", zero_chunk);
  const std::string folder_csv = (dir / "folder.csv").string();
  std::filesystem::create_directory(folder_csv);

  // A valid .chunk, needed so that the feature cases get past the bars and fail on the feature
  // file itself.
  const std::string chunk = (dir / "ok.chunk").string();
  write_text(chunk, bytes_of(bars));
  const std::string fifo_fchunk = (dir / "f.fchunk").string();
  ASSERT_EQ(::mkfifo(fifo_fchunk.c_str(), 0600), 0);
  const std::string fchunk = (dir / "g.fchunk").string();
  // Here the .fchunk is a regular file and only its .headers companion is a FIFO, so both files
  // need the check.
  write_text(fchunk, f64_bytes({1.0}));
  ASSERT_EQ(::mkfifo((fchunk + ".headers").c_str(), 0600), 0);

  const std::string huge = (dir / "huge.chunk").string();
  // resize_file works only on an existing file, hence the empty one first.
  write_text(huge, "");
  // 1 << 42 is 4398046511104, the byte count the expected message quotes.
  std::filesystem::resize_file(huge, std::uintmax_t{1} << 42);  // sparse: takes no space

  struct Case {
    std::string path;
    // Empty means the load is called with the path alone.
    std::optional<std::string> features;
    std::string want;
  };
  const std::vector<Case> cases = {
      {fifo_csv, {}, fmt::format("Cannot open '{}': not a regular file (a FIFO)", fifo_csv)},
      {zero_csv, {}, fmt::format("Cannot open '{}': not a regular file (a character device)", zero_csv)},
      {zero_chunk, {}, fmt::format("Cannot open '{}': not a regular file (a character device)", zero_chunk)},
      {folder_csv, {}, fmt::format("Cannot open '{}': Is a directory (os error 21)", folder_csv)},
      {chunk, fifo_fchunk, fmt::format("Cannot open '{}': not a regular file (a FIFO)", fifo_fchunk)},
      {chunk, fchunk, fmt::format("feature headers '{}.headers': not a regular file (a FIFO)", fchunk)},
      {huge, {}, fmt::format("Cannot open '{}': 4398046511104 bytes are too large to load into memory", huge)},
  };
  for (const auto& c : cases) {
    auto r = c.features ? load_dataset_file(c.path, *c.features) : load_dataset_file(c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error(), c.want);
  }

  // The command line's binary readers refuse the same way.
  auto cli_fifo = load_bar_chunk(fifo_fchunk);
  ASSERT_FALSE(cli_fifo.has_value());
  // This text leaves out the path, unlike the dataset reader's "Cannot open '...'" form for the
  // same file.
  EXPECT_EQ(cli_fifo.error().message, "not a regular file (a FIFO)");
  auto cli_huge = load_bar_chunk(huge);
  ASSERT_FALSE(cli_huge.has_value());
  // Names the path but not the size, again unlike the dataset reader's message for this file.
  EXPECT_EQ(cli_huge.error().message, fmt::format("'{}' is too large to load into memory", huge));
}

TEST(DatasetReader, CsvFeatureRowsKeepAbsentApartFromValues) {
  TempDir dir;
  // The upper-case extension is deliberate: .CSV must be taken like .csv.
  const std::string path = (dir / "Prices.CSV").string();
  // The three rows write their times in three forms, one minute apart: text without an offset,
  // text with +00:00, and Unix seconds. The feature cells cover a number, an empty cell, a word,
  // NaN and inf.
  write_text(path,
             "Timestamp,OPEN,High,low,Close,Volume,rsi,note,rsi_next\n"
             "2024-01-01 00:00:00,10,11,9,10.5,0,55.5,x,\n"
             "2024-01-01T00:01:00+00:00,10,11,9,10,7,,n/a,60\n"
             "1704067320,10,11,9,10,7,NaN,inf,nan\n");
  // A feature file beside a CSV would be taken and never read: refused, naming both.
  auto beside = load_dataset_file(path, "f.fchunk");
  ASSERT_FALSE(beside.has_value());
  EXPECT_EQ(beside.error(), "'" + path + "' is a CSV, which holds its own feature columns: the feature file 'f.fchunk' "
                            "is read only beside a .chunk");
  auto r = load_dataset_file(path);
  ASSERT_TRUE(r.has_value()) << r.error();
  const FeatureTable& f = r->features;
  ASSERT_EQ(r->bars.size(), 3u);
  ASSERT_EQ(f.rows(), 3u);
  // 1704067200 is midnight UTC on 2024-01-01, so a time written without an offset is read as UTC,
  // not as local time.
  EXPECT_EQ(r->bars[0].timestamp, 1704067200);
  EXPECT_EQ(r->bars[1].timestamp, 1704067260);
  EXPECT_EQ(r->bars[0].volume, 0.0);  // volume 0 is a valid bar

  // The six bar keys are always present, lower-case, whatever the header's spelling.
  EXPECT_EQ(f.row_keys(0), (std::vector<std::string>{"close", "high", "low", "open", "rsi", "timestamp", "volume"}));
  // The timestamp is also a feature, held as a double of Unix seconds even where the file spelled
  // it as a date.
  EXPECT_EQ(cell(f, "timestamp", 0), 1704067200.0);
  EXPECT_EQ(cell(f, "open", 2), 10.0);
  // Lookup by name is exact, and the header's own spelling must not survive as a second column
  // beside the lower-case key.
  EXPECT_FALSE(f.find("Close").has_value());

  // Row 0: rsi 55.5, rsi_next empty.
  EXPECT_EQ(cell(f, "rsi", 0), 55.5);
  EXPECT_EQ(cell(f, "close", 0), 10.5);
  // "x" is not a number: absent in row 0 only.
  EXPECT_EQ(cell(f, "note", 0), std::nullopt);
  // Row 1: rsi empty, rsi_next 60.
  EXPECT_EQ(cell(f, "rsi", 1), std::nullopt);
  EXPECT_EQ(cell(f, "rsi_next", 1), 60.0);
  EXPECT_EQ(cell(f, "close", 1), 10.0);
  EXPECT_EQ(cell(f, "note", 1), std::nullopt);
  // Row 2: NaN cells are absent, inf stays.
  EXPECT_EQ(cell(f, "rsi", 2), std::nullopt);
  // Infinity is a value in a feature column, although the same cell in a price column makes the
  // file refused.
  EXPECT_EQ(cell(f, "note", 2), std::numeric_limits<double>::infinity());
  EXPECT_EQ(cell(f, "close", 2), 10.0);

  // The digest covers the file's bytes as stored, header included, not the parsed values.
  EXPECT_EQ(r->sha256, sha256_hex(testing::slurp(path)));
}

// The file streams through a small buffer, and the bars and columns are sized from its line ends: every line-end
// style, a count that comes out low (CR-only rows before LF rows) and files far larger than the buffer must give
// every row once, in order, with the digest of exactly the file's bytes.
TEST(DatasetReader, StreamedCsvOfAnyLineEndsAndSize) {
  TempDir dir;
  // Each row can be worked out from its index: timestamp 1000 + i, volume i, f = i % 7. `first`
  // lets a second block carry on the count, since a timestamp that went back would be refused.
  auto rows = [](std::size_t n, std::size_t first, const char* end) {
    std::string s;
    for (std::size_t i = first; i < first + n; ++i)
      s += fmt::format("{},10,11,9,10.5,{},{}{}", 1000 + i, i, i % 7, end);
    return s;
  };
  struct Case {
    const char* what;
    std::string text;
    std::size_t bars;
  };
  // In the mixed case the text holds 9000 line feeds for 12000 bars, so storage sized from them is
  // too small and must grow without losing rows. The CRLF case spells out its third row by hand to
  // leave off the line end, using the values the lambda would give for i = 2.
  const std::vector<Case> cases = {
      {"LF", kHead + ",f\n" + rows(3, 0, "\n"), 3},
      {"CRLF, no final line end", kHead + ",f\r\n" + rows(2, 0, "\r\n") + "1002,10,11,9,10.5,2,2", 3},
      {"CR only", kHead + ",f\r" + rows(3, 0, "\r"), 3},
      {"CR rows then LF rows", kHead + ",f\r" + rows(3000, 0, "\r") + rows(9000, 3000, "\n"), 12000},
      {"many buffers", kHead + ",f\n" + rows(200000, 0, "\n"), 200000},
  };
  for (const auto& c : cases) {
    const std::string path = (dir / "s.csv").string();
    write_text(path, c.text);
    auto r = load_dataset_file(path);
    ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error();
    // Must stop the test on a mismatch, because the checks below index the last expected bar.
    ASSERT_EQ(r->bars.size(), c.bars) << c.what;
    EXPECT_EQ(r->features.rows(), c.bars) << c.what;
    EXPECT_EQ(r->sha256, sha256_hex(c.text)) << c.what;
    // For the mixed case last is 11999, which gives timestamp 12999, volume 11999 and f = 11999 %
    // 7 = 1. A lost, repeated or swapped row would shift these.
    const std::size_t last = c.bars - 1;
    EXPECT_EQ(r->bars[last].timestamp, static_cast<std::int64_t>(1000 + last)) << c.what;
    EXPECT_EQ(cell(r->features, "volume", last), static_cast<double>(last)) << c.what;
    EXPECT_EQ(cell(r->features, "f", last), static_cast<double>(last % 7)) << c.what;
  }
}

// A file large enough to be read in parallel segments names the same first fault, with the same row, as the
// sequential reader of the same text; a quoted file, read sequentially, as well.
TEST(DatasetReader, ParallelReadNamesTheSameFirstFault) {
  TempDir dir;
  constexpr int kRows = 60000;
  std::vector<std::string> lines;
  // Every third row has "x" in g, which is not a number, so the two readers must also agree on
  // which cells are absent. Row i has timestamp 1000 + i, which the replacement lines below rely
  // on.
  for (int i = 0; i < kRows; ++i)
    lines.push_back(fmt::format("{},10,11,9,10.5,{},{}.25,{}", 1000 + i, i, i, i % 3 == 0 ? "x" : "1"));
  struct Case {
    const char* what;
    std::vector<std::pair<int, std::string>> rows;  // 0-based data row, replacement line
  };
  // Each replacement keeps its row's timestamp unless the timestamp is the fault: row 30001 still
  // starts with 31001. That case has a high below its open and, 9999 rows later, a word for a
  // price; the earlier row must be named although the two faults are of different kinds. In the
  // quoted case the cell in row 100 is valid, and the volume of -1 in row 50000 is the fault.
  const std::vector<Case> cases = {
      {"clean", {}},
      {"bad timestamp late", {{52345, "soon,10,11,9,10.5,1,1,1"}}},
      {"geometry, then a bad number", {{30001, "31001,10,9,11,10,1,1,1"}, {40000, "41000,10,y,9,10,1,1,1"}}},
      {"timestamps restart", {{29000, "500,10,11,9,10.5,1,1,1"}}},
      {"short record", {{12345, "13345,10"}}},
      {"too many fields", {{45000, "46000,10,11,9,10.5,1,1,1,1"}}},
      {"quoted cell", {{100, "1100,10,11,9,10.5,1,\"2\",1"}, {50000, "51000,10,11,9,10.5,-1,1,1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A copy, so that one case's replacements do not carry over to the next.
    std::vector<std::string> rows = lines;
    for (const auto& [row, line] : c.rows) rows[static_cast<std::size_t>(row)] = line;
    std::string text = kHead + ",f,g\n";
    for (const auto& line : rows) text += line + "\n";
    const std::string path = (dir / "big.csv").string();
    write_text(path, text);
    auto file = load_dataset_file(path);
    // The reference reads the same text from memory. It is given the path only so that its
    // messages name the same file.
    auto reference = detail::read_validated_csv(text, path, std::nullopt);
    // When just one of the two fails, the expression prints the error of that one; asking the
    // other for an error would be invalid.
    ASSERT_EQ(file.has_value(), reference.has_value()) << (file ? reference.error() : file.error());
    if (!file) {
      EXPECT_EQ(file.error(), reference.error());
      continue;
    }
    EXPECT_EQ(file->sha256, sha256_hex(text));
    ASSERT_EQ(file->bars.size(), reference->bars.size());
    // Compares bytes, so even a difference in the last bit of a price is found.
    EXPECT_EQ(bytes_of(file->bars), bytes_of(reference->bars));
    const FeatureTable& a = file->features;
    const FeatureTable& b = reference->features;
    // Columns are compared by index below, which means something only if names and their order
    // agree.
    ASSERT_EQ(a.names(), b.names());
    ASSERT_EQ(a.rows(), b.rows());
    // Differences are counted and checked once, so a fault that spreads over 60000 rows gives one
    // failure line. Values are compared only where both tables hold one, because an absent cell
    // has no value to compare.
    std::size_t differ = 0;
    for (std::size_t col = 0; col < a.column_count(); ++col)
      for (std::size_t r = 0; r < a.rows(); ++r)
        if (a.present(col, r) != b.present(col, r) || (a.present(col, r) && a.value(col, r) != b.value(col, r)))
          ++differ;
    EXPECT_EQ(differ, 0u);
  }
}

TEST(DatasetReader, FilesWithoutBarsAreRefusedNamingThem) {
  TempDir dir;
  const std::string path = (dir / "d.csv").string(), chunk = (dir / "d.chunk").string();
  write_text(path, kHead + ",f1\n");
  // Less than one whole Bar, and an incomplete bar at the end counts for nothing, so this file is
  // as empty as the CSV that has only a header.
  write_text(chunk, std::string(47, '\0'));
  for (const std::string& p : {path, chunk}) {
    auto r = load_dataset_file(p);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), p + ": the file holds no bars (it is empty or has a header but no data rows); a bar file "
                             "needs at least one row of timestamp, open, high, low, close, volume");
  }
}

TEST(DatasetReader, ChunkWithoutFeaturesCarriesItsOwnCheckedValues) {
  TempDir dir;
  // The mixed-case extension must still lead to the .chunk reader.
  const std::string path = (dir / "d.Chunk").string();
  // Prices a CSV would refuse are refused in a .chunk too, with the CSV's words.
  std::vector<Bar> bars = {{100, 0.0, 1.0, -1.0, 0.5, 2.0}, {50, 10.0, 11.0, 9.0, 10.0, -3.0}};
  write_text(path, bytes_of(bars));
  // The first bar has an open of 0 and a negative low; the second goes back in time and has a
  // negative volume. Only the first fault of the first row is reported.
  auto refused = load_dataset_file(path);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), path + ": data row 1: open is 0 (open 0, high 1, low -1, close "
                                    "0.5); prices must be above 0");
  // Good bars are taken as they are; 4 trailing bytes are ignored but hashed.
  bars = {{100, 10.0, 11.0, 9.0, 10.0, 2.0}, {150, 10.0, 11.0, 9.0, 10.0, 3.0}};
  // The explicit length of 4 makes the tail independent of any terminator.
  const std::string bytes = bytes_of(bars) + std::string("\x01\x02\x03\x04", 4);
  write_text(path, bytes);
  auto r = load_dataset_file(path);
  ASSERT_TRUE(r.has_value()) << r.error();
  // The memcmp below reads two bars from the result, so the count must hold first.
  ASSERT_EQ(r->bars.size(), 2u);
  EXPECT_EQ(std::memcmp(r->bars.data(), bars.data(), 2 * sizeof(Bar)), 0);
  // With no feature file to be found, the bar's own six values become the features, so rules can
  // still read the prices.
  EXPECT_EQ(r->features.row_keys(1), (std::vector<std::string>{"close", "high", "low", "open", "timestamp", "volume"}));
  EXPECT_EQ(cell(r->features, "timestamp", 1), 150.0);
  EXPECT_EQ(cell(r->features, "volume", 1), 3.0);
  // Covers all the bytes written, including the 4 that yield no bar.
  EXPECT_EQ(r->sha256, sha256_hex(bytes));

}

TEST(DatasetReader, ChunkFeaturesAlignByTimestamp) {
  TempDir dir;
  const std::string chunk = (dir / "d.chunk").string();
  std::vector<Bar> bars = {{100, 1, 1, 1, 1, 1}, {200, 1, 1, 1, 1, 1}, {300, 1, 1, 1, 1, 1}};
  write_text(chunk, bytes_of(bars));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Columns f, timestamp, f: the later f wins, and a NaN there holds no value. Key 200 twice: the later row wins.
  write_text((dir / "d.fchunk").string(), f64_bytes({1.0, 100.0, 2.0, 3.0, 200.0, 4.0, 5.0, 200.9, nan}));
  write_text((dir / "d.fchunk.headers").string(), R"(["f", "timestamp", "f"])");

  // No feature path is given: d.fchunk is found because it shares the .chunk's folder and stem.
  auto r = load_dataset_file(chunk);
  ASSERT_TRUE(r.has_value()) << r.error();
  const FeatureTable& f = r->features;
  ASSERT_EQ(f.rows(), 3u);
  EXPECT_EQ(cell(f, "f", 0), 2.0);
  EXPECT_EQ(cell(f, "timestamp", 0), 100.0);
  // The NaN hides what it replaces: neither the 5 from the first f column nor the 4 from the
  // earlier row for key 200 may show through.
  EXPECT_FALSE(cell(f, "f", 1).has_value());  // the later f is NaN: no value
  // Matching drops the fraction, so 200.9 belongs to the bar at 200, but the cell keeps the number
  // as stored.
  EXPECT_EQ(cell(f, "timestamp", 1), 200.9);
  EXPECT_TRUE(f.row_keys(2).empty());                // no row for 300
  EXPECT_FALSE(f.find("open").has_value());          // the bar's own values are not added
  EXPECT_EQ(r->sha256, sha256_hex(bytes_of(bars)));  // the .fchunk is not part of the digest

  // An explicit features path wins over the sibling; without a "timestamp" column, column 0 is the key.
  const std::string other = (dir / "other.bin").string();
  // Two values under two names make a single row, keyed 300. The file's extension plays no part
  // when its path is given.
  write_text(other, f64_bytes({300.0, 7.0}));
  write_text(other + ".headers", R"(["ts","g"])");
  auto e = load_dataset_file(chunk, other);
  ASSERT_TRUE(e.has_value()) << e.error();
  // Row 2 is the bar with timestamp 300, the only key in this file.
  EXPECT_EQ(cell(e->features, "g", 2), 7.0);
  // The sibling d.fchunk still exists and has a row for the bar at 100, so an empty row here shows
  // that it was not read or merged in.
  EXPECT_TRUE(e->features.row_keys(0).empty());
}

// The steps build on one another: the same .fchunk stays in place while its .headers file goes
// from missing to empty list to wrong element type, and the last state is used again at the end.
TEST(DatasetReader, FeatureChunkFaults) {
  TempDir dir;
  std::vector<Bar> bars = {{1, 1, 1, 1, 1, 1}};
  const std::string fchunk = (dir / "f.fchunk").string();
  write_text(fchunk, f64_bytes({1.0}));

  auto missing = load_features_chunk_aligned(fchunk, bars);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            fmt::format("feature headers '{}.headers': No such file or directory (os error 2)", fchunk));

  write_text(fchunk + ".headers", "[]");
  EXPECT_EQ(load_features_chunk_aligned(fchunk, bars).error(), "feature headers are empty");

  // Valid JSON, but a column name must be a string.
  write_text(fchunk + ".headers", "[1]");
  auto bad = load_features_chunk_aligned(fchunk, bars);
  ASSERT_FALSE(bad.has_value());
  // rfind with position 0 tests for a prefix. Only the prefix is fixed; the detail after it is
  // left open.
  EXPECT_EQ(bad.error().rfind("headers JSON: ", 0), 0u) << bad.error();

  const std::string absent = (dir / "none.fchunk").string();
  EXPECT_EQ(load_features_chunk_aligned(absent, bars).error(),
            fmt::format("Cannot open '{}': No such file or directory (os error 2)", absent));

  // A failing features step fails the whole load.
  const std::string chunk = (dir / "f.chunk").string();
  write_text(chunk, bytes_of(bars));
  // "headers JSON: " is 14 characters long, so this puts together the same text as bad.error().
  // The load must pass the message on unchanged, adding no path, and must not fall back to bars
  // without features.
  EXPECT_EQ(load_dataset_file(chunk, fchunk).error(), "headers JSON: " + bad.error().substr(14));
}

TEST(DatasetReader, RawMarketColumns) {
  // Letter case does not matter, and the time column's other names count as well.
  for (const char* yes : {"Close", "DateTime", "open", "HIGH", "low", "volume", "time", "date", "timestamp"})
    EXPECT_TRUE(is_raw_market_column(yes)) << yes;
  // Only a whole name matches: a prefix, a plural or a leading space is enough to make it an
  // ordinary feature column.
  for (const char* no : {"close_sma", " close", "", "closes", "ts"}) EXPECT_FALSE(is_raw_market_column(no)) << no;
}

}  // namespace
}  // namespace zeph
