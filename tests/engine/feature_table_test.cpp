// The column feature table: absent cells and NaN cells stay apart through every operation.
#include "engine/feature_table.h"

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

}  // namespace
}  // namespace zeph
