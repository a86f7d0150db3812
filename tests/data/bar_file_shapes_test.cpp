// The files people bring (exports of Yahoo, yfinance, exchanges and TradingView, files without a header, other
// encodings and delimiters) read alike by every reader of bars: the same bars, or a refusal naming the file, the
// row and what to do.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "data/bar_files.h"
#include "data/csv_convert.h"
#include "data/dataset_reader.h"
#include "bar_shapes.h"
#include "feature_shapes.h"
#include "test_support.h"

namespace zeph {
namespace {

using testing::TempDir;
using testing::write_text;
using namespace testing::bar_shapes;

// One of the two is set: bars on success, error on refusal. Some readers fail with an Error and
// others with a plain string, and this common form lets one test body judge them all.
struct Read {
  std::optional<std::vector<Bar>> bars;
  std::string error;
};

// Every reader of bar files, as its command or route uses it (the empty-file refusal included).
std::vector<std::pair<std::string, std::function<Read(const std::filesystem::path&)>>> entry_points(
    const std::filesystem::path& scratch) {
  // The file check is run here, after the read, so an empty file is refused although the read
  // itself succeeds. Equal neighbouring times pass; a step back in time does not.
  auto checked = [](const std::filesystem::path& p, std::expected<std::vector<Bar>, Error> bars) -> Read {
    if (!bars) return {std::nullopt, bars.error().message};
    if (auto c = check_bar_file(*bars, p, TimeOrder::NonDecreasing); !c) return {std::nullopt, c.error().message};
    return {std::move(*bars), {}};
  };
  // These readers hand back their refusal as finished text, and no check_bar_file is added: what
  // they accept is judged as it comes.
  auto server = [](std::expected<std::vector<Bar>, std::string> bars) -> Read {
    if (!bars) return {std::nullopt, bars.error()};
    return {std::move(*bars), {}};
  };
  // The entries capture by copy, because the helper lambdas above end with this call while the
  // returned functions run later.
  return {
      {"info, backtests", [=](const auto& p) { return checked(p, load_data(p)); }},
      {"rules-backtest",
       [=](const auto& p) {
         auto r = load_csv_bars_and_features(p);
         if (!r) return checked(p, std::unexpected(r.error()));
         return checked(p, std::move(r->bars));
       }},
      {"convert, convert route",
       [=](const auto& p) -> Read {
         // The converter gives no bars, only a file, so the bars are read back from the chunk it
         // wrote. That read copies them, which is why the file can be removed before they are
         // returned.
         const auto out = scratch / "out.chunk";
         auto rows = csv_to_bar_chunk(p.string(), out.string(), WriteFolders{scratch});
         if (!rows) return {std::nullopt, rows.error()};
         auto bars = load_bar_chunk(out);
         std::filesystem::remove(out);
         return {std::move(*bars), {}};
       }},
      {"load-data, RL files",
       [=](const auto& p) {
         auto r = load_dataset_file(p.string());
         if (!r) return server(std::unexpected(r.error()));
         return server(std::move(r->bars));
       }},
      {"upload",
       [=](const auto& p) {
         // The upload works on the file's contents; the path is passed beside them because the
         // refusals must still name the file.
         auto r = detail::read_validated_csv_parallel(testing::slurp(p), p.string(), 10000);
         if (!r) return server(std::unexpected(r.error()));
         return server(std::move(r->bars));
       }},
      {"sequential server reader",
       [=](const auto& p) {
         auto r = detail::read_validated_csv(testing::slurp(p), p.string(), std::nullopt);
         if (!r) return server(std::unexpected(r.error()));
         return server(std::move(r->bars));
       }},
  };
}

TEST(BarFileShapes, EveryReaderReadsEachShapeAlikeOrRefusesIt) {
  TempDir dir;
  for (const Shape& shape : shapes()) {
    const auto path = dir / "bars.csv";
    write_text(path, shape.text);
    for (const auto& [entry, read] : entry_points(dir.path())) {
      SCOPED_TRACE(std::string(shape.name) + " through " + entry);
      const Read r = read(path);
      if (shape.refusal == nullptr) {
        ASSERT_TRUE(r.bars) << r.error;
        // The accepted shapes share the number of bars and the prices checked below; the first and
        // last times may differ from shape to shape, so those come from the shape.
        ASSERT_EQ(r.bars->size(), 3u);
        EXPECT_EQ(r.bars->front().timestamp, shape.first);
        EXPECT_EQ(r.bars->back().timestamp, shape.last);
        EXPECT_LT(r.bars->front().timestamp, (*r.bars)[1].timestamp);
        EXPECT_EQ(r.bars->front().open, kOpen);
        EXPECT_EQ(r.bars->front().close, kClose);
        EXPECT_EQ(r.bars->front().volume, kVolume);
        EXPECT_EQ(r.bars->back().close, 181.91);
        continue;
      }
      ASSERT_FALSE(r.bars) << "read " << r.bars->size() << " bars";
      // A refusal must name the file and give the shape's own reason, so a failure for some other
      // cause does not pass as the expected one.
      EXPECT_NE(r.error.find(path.string()), std::string::npos) << r.error;
      EXPECT_NE(r.error.find(shape.refusal), std::string::npos) << r.error;
      // Row 0 marks a refusal that is not tied to a data row. Otherwise either wording counts: for
      // row 2, "data row 2" or "row 2:".
      if (shape.row > 0) {
        const bool named_row = r.error.find(fmt::format("data row {}", shape.row)) != std::string::npos ||
                               r.error.find(fmt::format("row {}:", shape.row)) != std::string::npos;
        EXPECT_TRUE(named_row) << r.error;
      }
    }
  }
}

TEST(BarFileShapes, CommandsRefuseAFileWithoutBars) {
  TempDir dir;
  for (const char* text : {"", "timestamp,open,high,low,close,volume\n"}) {
    const auto path = dir / "none.csv";
    write_text(path, text);
    auto bars = load_data(path);
    // Reading such a file succeeds with no bars; the refusal comes from check_bar_file, and even
    // TimeOrder::Any does not waive it. A caller that skips the check would go on with an empty
    // list.
    ASSERT_TRUE(bars);
    auto c = check_bar_file(*bars, path, TimeOrder::Any);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message, path.string() +
                                     ": the file holds no bars (it is empty or has a header but no data rows); a bar "
                                     "file needs at least one row of timestamp, open, high, low, close, volume");
    // The converter refuses such a file by itself, so its message must match the check's word for
    // word, and no chunk may be left at the target.
    auto rows = csv_to_bar_chunk(path.string(), (dir / "none.chunk").string(), WriteFolders{dir.path()});
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error(), c.error().message);
    EXPECT_FALSE(std::filesystem::exists(dir / "none.chunk"));
  }
}

TEST(BarFileShapes, SignalCellsAndTheSignalColumn) {
  TempDir dir;
  const auto path = dir / "signals.csv";
  write_text(path, "Timestamp,Open,High,Low,Close,Volume,Signal\n"
                   "1704153600,10,11,9,10,5,1.0\n"
                   "1704240000,10,11,9,10,5,-1.0\n"
                   "1704326400,10,11,9,10,5,0.0\n"
                   "1704412800,10,11,9,10,5,\n"
                   "1704499200,10,11,9,10,5,0.5\n"
                   "1704585600,10,11,9,10,5, -1\t\n");
  // The header says Signal and the call asks for signal: the column is found although the case of
  // its letters differs. Odd rows are counted from 1 without the header, so the empty cell is row
  // 4.
  auto data = load_csv_with_signals(path, "signal");
  ASSERT_TRUE(data) << data.error().message;
  ASSERT_EQ(data->signals.size(), 6u);
  const int want[] = {1, -1, 0, 0, 0, -1};  // spaces around a number are skipped, as pandas skips them
  // 1.0 and -1.0 read as the integers 1 and -1, while 0.5 is not rounded: it gives direction 0 and
  // counts as odd, unlike the 0.0 in the third row, which is a real zero signal.
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(data->signals[i].direction, want[i]) << i;
  EXPECT_EQ(data->odd_signals, 2u);  // the empty cell (a NaN) and 0.5
  EXPECT_EQ(data->first_odd_signal_row, 4u);

  write_text(path, "timestamp;open;high;low;close;volume;signal\n1704153600;10;11;9;10;5;1\n");
  // Columns are split at commas, so the whole header is one column name here: the message lists it
  // as a single entry and adds the hint about semicolons.
  auto semicolons = load_csv_with_signals(path, "signal");
  ASSERT_FALSE(semicolons);
  EXPECT_EQ(semicolons.error().message,
            path.string() + ": Signal column 'signal' not found; the columns are: "
                            "timestamp;open;high;low;close;volume;signal; the file looks semicolon-delimited; save it "
                            "with commas");

  write_text(path, "timestamp,open,high,low,close,volume,position\n1704153600,10,11,9,10,5,1\n");
  auto missing = load_csv_with_signals(path, "signal");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, path.string() + ": Signal column 'signal' not found; the columns are: "
                                                     "timestamp, open, high, low, close, volume, position");

  // A space after every comma: the spaces are named, as the readers of the bars name them.
  write_text(path, "timestamp, open, high, low, close, volume, signal\n1704153600, 10, 11, 9, 10, 5, 1\n");
  auto spaced = load_csv_with_signals(path, "signal");
  ASSERT_FALSE(spaced);
  EXPECT_NE(spaced.error().message.find("; column 7 is ' signal': column names are read as written, spaces included, "
                                        "so save the file without spaces after its commas"),
            std::string::npos)
      << spaced.error().message;
}

// Every reader of feature columns, as its command or route uses it: the table it gives for a bar CSV, or its refusal.
std::vector<std::pair<std::string, std::function<std::expected<FeatureTable, std::string>(const std::filesystem::path&)>>>
feature_readers(const std::filesystem::path& scratch) {
  // Fits the readers whose error is already a string and whose result holds the table in features;
  // it moves the table out of its own copy of the result.
  auto text = [](auto r) -> std::expected<FeatureTable, std::string> {
    if (!r) return std::unexpected(r.error());
    return std::move(r->features);
  };
  return {
      {"rules-backtest CSV",
       [](const auto& p) -> std::expected<FeatureTable, std::string> {
         // This read can fail at two levels: the outer error refuses the whole read, the inner one
         // the features alone. Both must be checked, as good bars may come with refused features.
         auto r = load_csv_bars_and_features(p);
         if (!r) return std::unexpected(r.error().message);
         if (!r->features) return std::unexpected(r->features.error().message);
         return std::move(*r->features);
       }},
      {".chunk with its sibling CSV",
       [](const auto& p) -> std::expected<FeatureTable, std::string> {
         auto r = load_csv_features(p);
         if (!r) return std::unexpected(r.error().message);
         return std::move(*r);
       }},
      {"load-data CSV", [=](const auto& p) { return text(load_dataset_file(p.string())); }},
      {"upload", [=](const auto& p) { return text(detail::read_validated_csv_parallel(testing::slurp(p), p.string(), 10000)); }},
      {"sequential server reader",
       [=](const auto& p) { return text(detail::read_validated_csv(testing::slurp(p), p.string(), std::nullopt)); }},
      {"convert route, then load-data .chunk",
       [=](const auto& p) -> std::expected<FeatureTable, std::string> {
         // Both outputs share the stem conv, because the load is given only the .chunk and must
         // find the features beside it. So both conversions have to succeed before the load.
         const auto chunk = scratch / "conv.chunk", fchunk = scratch / "conv.fchunk";
         const WriteFolders folders{scratch};
         if (auto bars = csv_to_bar_chunk(p.string(), chunk.string(), folders); !bars)
           return std::unexpected(bars.error());
         if (auto f = csv_to_feature_chunk(p.string(), fchunk.string(), folders); !f) return std::unexpected(f.error());
         auto r = load_dataset_file(chunk.string());
         std::filesystem::remove(chunk);
         std::filesystem::remove(fchunk);
         return text(std::move(r));
       }},
  };
}

TEST(BarFileShapes, EveryFeatureReaderReadsEachShapeAlikeOrRefusesIt) {
  TempDir dir;
  for (const auto& shape : testing::feature_shapes::feature_shapes()) {
    // A file without bars is refused by the commands and the load on their count (the run test asks them).
    if (shape.refusal != nullptr && *shape.refusal == '\0') continue;
    const auto path = dir / "features.csv";
    write_text(path, shape.text);
    // The first reader to accept a shape sets the table that the later ones are compared with. It
    // is declared inside the loop, so each shape starts without one.
    std::optional<FeatureTable> want;
    for (const auto& [entry, read] : feature_readers(dir.path())) {
      SCOPED_TRACE(std::string(shape.name) + " through " + entry);
      auto r = read(path);
      if (shape.refusal != nullptr) {
        // The sibling CSV's read takes no bars: only a refusal of its header is its own.
        const bool header_fault = std::string_view(shape.refusal).find("twice") != std::string_view::npos;
        if (entry == ".chunk with its sibling CSV" && !header_fault) continue;
        ASSERT_FALSE(r) << "read " << r->rows() << " rows";
        EXPECT_NE(r.error().find(shape.refusal), std::string::npos) << r.error();
        continue;
      }
      ASSERT_TRUE(r) << r.error();
      ASSERT_EQ(r->rows(), 4u);
      if (!want) {
        want = std::move(*r);
        continue;
      }
      // The feature and the time columns the conditions name hold one reading on every path.
      for (const char* name : {"feat", "Date", "Time"}) {
        // A column must be found on both sides or on neither; a shape need not have all three
        // names.
        const auto w = want->find(name), got = r->find(name);
        ASSERT_EQ(got.has_value(), w.has_value()) << name;
        if (!w) continue;
        for (std::size_t row = 0; row < 4; ++row) {
          // Presence is compared before the value, and the value only where there is one: a
          // missing cell may be held as a NaN, which equals nothing, not even itself.
          ASSERT_EQ(r->present(*got, row), want->present(*w, row)) << name << " row " << row;
          if (want->present(*w, row)) EXPECT_EQ(r->value(*got, row), want->value(*w, row)) << name << " row " << row;
        }
      }
    }
    // The CLI's reading itself: the date text holds no value, and a time column holds the bar's time.
    if (want && want->find("feat")) {
      const std::size_t feat = *want->find("feat");
      EXPECT_TRUE(want->present(feat, 0));
      EXPECT_EQ(want->present(feat, 2), std::string_view(shape.name) != "a date text in a feature cell");
    }
    // The Date column holds the full time of the bar, not just its day: with a Time column beside
    // it row 0 gives 1704205800, which is 52200 seconds, or 14 hours 30 minutes, after the
    // midnight 1704153600 that the date alone gives.
    if (want && want->find("Date"))
      EXPECT_EQ(want->value(*want->find("Date"), 0), want->find("Time") ? 1704205800.0 : 1704153600.0);
  }
}

}  // namespace
}  // namespace zeph
