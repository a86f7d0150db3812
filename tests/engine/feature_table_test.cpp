// The column feature table: absent cells and NaN cells stay apart through every operation.
#include "engine/feature_table.h"
#include "engine/shared_bars.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zeph {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(FeatureTable, AbsentAndNaNAreDifferent) {
  FeatureTable t(3);
  const std::size_t rsi = t.add_column("rsi");
  const std::size_t close = t.add_column("close");
  EXPECT_EQ(t.add_column("rsi"), rsi);  // a repeated name is the same column
  EXPECT_EQ(t.find("close"), close);
  EXPECT_FALSE(t.find("Close").has_value());

  t.set(rsi, 0, kNaN);
  t.set(close, 0, 1.5);
  t.set(close, 1, 2.5);
  t.set(close, 1, 3.5);  // later value wins
  EXPECT_TRUE(t.present(rsi, 0));
  EXPECT_TRUE(std::isnan(t.value(rsi, 0)));
  EXPECT_FALSE(t.present(rsi, 1));
  EXPECT_EQ(t.value(close, 1), 3.5);

  EXPECT_EQ(t.row_keys(0), (std::vector<std::string>{"close", "rsi"}));
  EXPECT_EQ(t.row_keys(1), (std::vector<std::string>{"close"}));
  EXPECT_TRUE(t.row_keys(2).empty());
  EXPECT_EQ(t.row_json(0).dump(), R"({"close":1.5,"rsi":null})");
  EXPECT_EQ(t.row_json(2).dump(), "{}");

  t.erase(close, 1);
  EXPECT_FALSE(t.present(close, 1));
  EXPECT_TRUE(t.row_keys(1).empty());
}

TEST(FeatureTable, ResizeAndSlice) {
  FeatureTable t(130);
  const std::size_t a = t.add_column("a");
  for (std::size_t r = 0; r < 130; ++r) t.set(a, r, static_cast<double>(r));
  // Shrinking and growing again leaves the new rows absent, also inside a partly used bitmap word.
  t.resize_rows(70);
  t.resize_rows(200);
  EXPECT_EQ(t.rows(), 200u);
  EXPECT_TRUE(t.present(a, 69));
  for (std::size_t r = 70; r < 200; ++r) ASSERT_FALSE(t.present(a, r)) << r;

  // A column added after rows exist starts all absent.
  const std::size_t b = t.add_column("b");
  t.set(b, 65, kNaN);
  FeatureTable s = t.slice(60, 10);
  EXPECT_EQ(s.rows(), 10u);
  EXPECT_EQ(s.names(), t.names());
  EXPECT_EQ(s.value(0, 0), 60.0);
  EXPECT_TRUE(s.present(0, 9));
  EXPECT_FALSE(t.slice(65, 10).present(0, 5));  // row 70 was cut away
  EXPECT_TRUE(s.present(1, 5));
  EXPECT_TRUE(std::isnan(s.value(1, 5)));
  EXPECT_FALSE(s.present(1, 4));
  EXPECT_EQ(t.slice(190, 50).rows(), 10u);
  EXPECT_EQ(t.slice(500, 5).rows(), 0u);
}

TEST(FeatureTable, FilledColumnIsPresentUpToTheRowCountOnly) {
  FeatureTable t(70);  // the last bitmap word is partly used
  const std::size_t c = t.add_column("c");
  auto cells = t.fill_column(c);
  ASSERT_EQ(cells.size(), 70u);
  for (std::size_t r = 0; r < 70; ++r) cells[r] = static_cast<double>(r);
  cells[3] = kNaN;
  EXPECT_TRUE(t.present(c, 3));
  EXPECT_TRUE(std::isnan(t.value(c, 3)));
  EXPECT_EQ(t.value(c, 69), 69.0);
  t.resize_rows(140);
  EXPECT_TRUE(t.present(c, 69));
  for (std::size_t r = 70; r < 140; ++r) ASSERT_FALSE(t.present(c, r)) << r;
}

// Copies share columns; every kind of write through one copy leaves the other as it was.
TEST(FeatureTable, CopiesShareColumnsUntilOneIsWritten) {
  FeatureTable base(70);
  const std::size_t a = base.add_column("a");
  const std::size_t b = base.add_column("b");
  for (std::size_t r = 0; r < 70; ++r) base.set(a, r, static_cast<double>(r));
  base.set(b, 1, 5.0);

  FeatureTable copy = base;
  EXPECT_TRUE(copy.shares_column_with(base, a));
  copy.set(a, 0, -1.0);
  copy.erase(b, 1);
  EXPECT_FALSE(copy.shares_column_with(base, a));
  EXPECT_EQ(base.value(a, 0), 0.0);
  EXPECT_TRUE(base.present(b, 1));
  EXPECT_EQ(copy.value(a, 0), -1.0);
  EXPECT_FALSE(copy.present(b, 1));

  FeatureTable filled = base;
  filled.fill_column(b)[2] = 7.0;
  FeatureTable grown = base;
  grown.resize_rows(140);
  EXPECT_EQ(filled.value(b, 2), 7.0);
  EXPECT_TRUE(std::isnan(base.value(b, 2)));
  EXPECT_FALSE(base.present(b, 2));
  EXPECT_EQ(base.rows(), 70u);
  EXPECT_EQ(grown.value(a, 69), 69.0);
  EXPECT_FALSE(grown.present(a, 70));
}

TEST(FeatureTable, AdoptedColumnIsTakenWholeAndBehavesLikeAFilledOne) {
  FeatureTable t(70);
  const std::size_t a = t.add_column("a");
  t.set(a, 3, 1.0);
  std::vector<double> computed(70, 2.0);
  computed[5] = kNaN;
  const double* storage = computed.data();
  EXPECT_EQ(t.adopt_column("a", std::move(computed)), a);  // replaces the column of that name
  EXPECT_EQ(t.column(a).data(), storage);                    // nothing was copied
  EXPECT_EQ(t.value(a, 3), 2.0);
  EXPECT_TRUE(t.present(a, 5));
  EXPECT_TRUE(std::isnan(t.value(a, 5)));
  const std::size_t c = t.adopt_column("c", std::vector<double>(70, 4.0));
  EXPECT_EQ(t.names(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(t.find("c"), c);
  EXPECT_THROW(t.adopt_column("d", std::vector<double>(69, 0.0)), std::length_error);
  EXPECT_FALSE(t.find("d").has_value());

  FeatureTable before = t;
  t.set(c, 0, 9.0);  // a write to an adopted column shared with a copy
  t.resize_rows(130);
  EXPECT_EQ(before.value(c, 0), 4.0);
  EXPECT_EQ(t.value(c, 0), 9.0);
  EXPECT_EQ(t.value(a, 69), 2.0);
  EXPECT_FALSE(t.present(a, 70));
  EXPECT_EQ(t.slice(60, 20).value(1, 9), 4.0);
}

TEST(SharedBars, CopiesShareRowsUntilOneIsWritten) {
  SharedBars bars(std::vector<Bar>{{1, 1, 1, 1, 1, 1}, {2, 2, 2, 2, 2, 2}});
  const SharedBars copy = bars;
  EXPECT_TRUE(copy.shares_rows_with(bars));
  const std::span<const Bar> view = copy;  // reading never copies
  EXPECT_EQ(view.data(), bars.data());
  bars[0].close = 9;  // the writer gets rows of its own
  bars.push_back({3, 3, 3, 3, 3, 3});
  EXPECT_FALSE(copy.shares_rows_with(bars));
  EXPECT_EQ(copy.size(), 2u);
  EXPECT_EQ(copy.front().close, 1.0);
  EXPECT_EQ(bars.size(), 3u);
  EXPECT_EQ(bars[0].close, 9.0);
  const std::vector<Bar>& as_vector = copy;
  EXPECT_EQ(as_vector.back().timestamp, 2);
  SharedBars none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(std::span<const Bar>(none).size(), 0u);
}

}  // namespace
}  // namespace zeph
