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
#include "test_support.h"

namespace zeph {
namespace {

using testing::TempDir;
using testing::write_text;
using namespace testing::bar_shapes;

struct Read {
  std::optional<std::vector<Bar>> bars;
  std::string error;
};

// Every reader of bar files, as its command or route uses it (the empty-file refusal included).
std::vector<std::pair<std::string, std::function<Read(const std::filesystem::path&)>>> entry_points(
    const std::filesystem::path& scratch) {
  auto checked = [](const std::filesystem::path& p, std::expected<std::vector<Bar>, Error> bars) -> Read {
    if (!bars) return {std::nullopt, bars.error().message};
    if (auto c = check_bar_file(*bars, p, TimeOrder::NonDecreasing); !c) return {std::nullopt, c.error().message};
    return {std::move(*bars), {}};
  };
  auto server = [](std::expected<std::vector<Bar>, std::string> bars) -> Read {
    if (!bars) return {std::nullopt, bars.error()};
    if (bars->empty()) return {std::nullopt, "Dataset is empty (no rows parsed)."};
    return {std::move(*bars), {}};
  };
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
         const auto out = scratch / "out.chunk";
         auto rows = csv_to_bar_chunk(p.string(), out.string());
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
      if (std::string_view(shape.refusal) == "no") continue;  // empty: the server's own word, checked elsewhere
      EXPECT_NE(r.error.find(path.string()), std::string::npos) << r.error;
      EXPECT_NE(r.error.find(shape.refusal), std::string::npos) << r.error;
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
    ASSERT_TRUE(bars);
    auto c = check_bar_file(*bars, path, TimeOrder::Any);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message, path.string() +
                                     ": the file holds no bars (it is empty or has a header but no data rows); a bar "
                                     "file needs at least one row of timestamp, open, high, low, close, volume");
    auto rows = csv_to_bar_chunk(path.string(), (dir / "none.chunk").string());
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
                   "1704499200,10,11,9,10,5,0.5\n");
  auto data = load_csv_with_signals(path, "signal");
  ASSERT_TRUE(data) << data.error().message;
  ASSERT_EQ(data->signals.size(), 5u);
  const int want[] = {1, -1, 0, 0, 0};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(data->signals[i].direction, want[i]) << i;
  EXPECT_EQ(data->odd_signals, 2u);  // the empty cell (a NaN) and 0.5
  EXPECT_EQ(data->first_odd_signal_row, 4u);

  write_text(path, "timestamp;open;high;low;close;volume;signal\n1704153600;10;11;9;10;5;1\n");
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
}

}  // namespace
}  // namespace zeph
