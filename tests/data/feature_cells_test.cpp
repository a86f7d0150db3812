// A feature cell without a value (empty, NaN, or text such as a symbol column) is read one way by every reader of
// feature files: the command line's CSV, its .fchunk read as a table or in place, the server's CSV and uploads,
// and the server's .chunk + .fchunk. A condition naming such a cell does not fire on its bar, even across ||.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "data/bar_files.h"
#include "data/csv_convert.h"
#include "data/dataset_reader.h"
#include "data/feature_chunks.h"
#include "strategy/compiled_rules.h"
#include "test_support.h"

namespace zeph {
namespace {

using testing::TempDir;
using testing::write_text;
namespace fs = std::filesystem;

// `a` has no value on rows 1 and 3 (empty, NaN), and `sym` is text on every row.
const char* const kFile =
    "timestamp,open,high,low,close,volume,a,sym\n"
    "1704153600,10,11,9,10,5,,SPX\n"
    "1704240000,10,11,9,10,5,2,SPX\n"
    "1704326400,10,11,9,10,5,NaN,SPX\n"
    "1704412800,10,11,9,10,5,0.5,SPX\n";

CompiledRules rules(const std::string& entry) {
  JsonRules doc;
  doc.entry_long = entry;
  doc.exit_long = "bars_held >= 1";
  return *CompiledRules::from_simple(doc);
}

using Directions = std::vector<std::int8_t>;

TEST(FeatureCells, EveryReaderLeavesACellWithoutAValueOut) {
  TempDir dir;
  const fs::path csv = dir / "data.csv", chunk = dir / "data.chunk", fchunk = dir / "data.fchunk";
  write_text(csv, kFile);
  ASSERT_TRUE(csv_to_bar_chunk(csv.string(), chunk.string(), WriteFolders{dir.path()}));
  ASSERT_TRUE(csv_to_feature_chunk(csv.string(), fchunk.string(), WriteFolders{dir.path()}));
  // data.fchunk.headers: the one name both sides give it

  auto cli_csv = load_csv_bars_and_features(csv);
  ASSERT_TRUE(cli_csv) << cli_csv.error().message;  // text and empty cells are no error
  ASSERT_TRUE(cli_csv->features);
  const std::vector<Bar> bars = cli_csv->bars;
  auto features_only = load_csv_features(csv);
  ASSERT_TRUE(features_only) << features_only.error().message;
  auto chunk_file = load_features_chunk(fchunk);
  ASSERT_TRUE(chunk_file) << chunk_file.error().message;
  auto by_row = align_features_by_row(*chunk_file, bars.size());
  ASSERT_TRUE(by_row);
  auto in_place = features_by_row_in_place(*chunk_file, bars.size());
  ASSERT_TRUE(in_place);
  auto server_csv = load_dataset_file(csv.string());
  ASSERT_TRUE(server_csv) << server_csv.error();
  auto server_chunk = load_dataset_file(chunk.string());
  ASSERT_TRUE(server_chunk) << server_chunk.error();
  auto upload = detail::read_validated_csv_parallel(testing::slurp(csv), "upload.csv", 100);
  ASSERT_TRUE(upload) << upload.error();
  const FeatureTable by_timestamp = align_features_by_timestamp(*chunk_file, bars);

  const std::vector<std::pair<std::string, const FeatureTable*>> tables = {
      {"command-line CSV", &*cli_csv->features},  {"feature CSV beside a .chunk", &*features_only},
      {".fchunk by row", &*by_row},               {".fchunk by timestamp", &by_timestamp},
      {"server CSV", &server_csv->features},      {"server .chunk + .fchunk", &server_chunk->features},
      {"upload", &upload->features}};
  for (const auto& [name, table] : tables) {
    SCOPED_TRACE(name);
    const auto a = table->find("a"), sym = table->find("sym");
    ASSERT_TRUE(a && sym);
    for (std::size_t r = 0; r < 4; ++r) {
      EXPECT_EQ(table->present(*a, r), r == 1 || r == 3) << r;
      EXPECT_FALSE(table->present(*sym, r)) << r;
    }
  }

  // The document: bars 1 and 3 enter (a has a value there), never bar 0 or 2; a condition on the text
  // column never fires.
  for (const std::string entry : {"(a > 1) || (close > 0)", "(sym > 0) || (close > 0)"}) {
    SCOPED_TRACE(entry);
    const CompiledRules compiled = rules(entry);
    const Directions want = generate_signal_directions(bars, server_csv->features, compiled);
    if (entry.starts_with("(a")) EXPECT_EQ(want, (Directions{0, 1, 0, 1}));
    else EXPECT_EQ(want, (Directions{0, 0, 0, 0}));
    for (const auto& [name, table] : tables)
      EXPECT_EQ(generate_signal_directions(bars, *table, compiled), want) << name;
    EXPECT_EQ(generate_signal_directions(bars, *in_place, compiled), want) << ".fchunk in place";
  }
}

// A feature file whose header is no header: one column of another delimiter, or numbers where the names go.
TEST(FeatureCells, ConvertFeaturesRefusesAFileWithoutColumnNames) {
  TempDir dir;
  const fs::path in = dir / "f.csv", out = dir / "f.fchunk";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"timestamp\ta\n1704153600\t1\n", ": the header is one column, 'timestamp\ta'; the file looks tab-delimited; save it with commas"},
      {"1704153600,1\n1704240000,2\n",
       ": the first row holds numbers, not column names ('1704153600', ...); a feature file needs a header row "
       "naming its columns: add one"}};
  for (const auto& [text, words] : cases) {
    write_text(in, text);
    auto written = csv_to_feature_chunk(in.string(), out.string(), WriteFolders{dir.path()});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), in.string() + words);
    EXPECT_FALSE(fs::exists(out));
  }
}

}  // namespace
}  // namespace zeph
