// Bar files with feature columns as people bring them (pandas' index column, a symbol column first, the time columns
// last, date texts in a feature column, repeated names...), for the tests that read each through every path that
// reads features: the same feature values and trades on every one, or a refusal on every one.
#pragma once

#include <string>
#include <vector>

namespace zeph::testing::feature_shapes {

// Four daily bars (2024-01-02 .. 2024-01-05) whose `feat` is 2, 0, 2, 0: "feat > 1" enters on the first and the
// third, and an exit after one bar makes two trades.
inline constexpr const char* kEntry = "feat > 1";

struct FeatureShape {
  const char* name;
  std::string text;
  // Accepted: the entry condition and the trades it makes on every path.
  const char* entry = kEntry;
  int trades = 2;
  // Refused: words every refusal of a bar reader carries (nullptr: accepted; "" refused in any words).
  const char* refusal = nullptr;
};

inline std::vector<FeatureShape> feature_shapes() {
  return {
      // A server load once matched these rows by column 0, pandas' row numbers: no feature met a bar.
      {"pandas index column first",
       ",Date,Open,High,Low,Close,Volume,feat\n0,2024-01-02,100,101,99,100,5,2\n1,2024-01-03,100,102,99,101,5,0\n"
       "2,2024-01-04,101,103,100,102,5,2\n3,2024-01-05,102,104,101,103,5,0\n"},
      {"symbol column first",
       "symbol,Date,Open,High,Low,Close,Volume,feat\nSPX,2024-01-02,100,101,99,100,5,2\n"
       "SPX,2024-01-03,100,102,99,101,5,0\nSPX,2024-01-04,101,103,100,102,5,2\nSPX,2024-01-05,102,104,101,103,5,0\n"},
      {"date and time columns last",
       "Open,High,Low,Close,Volume,feat,Date,Time\n100,101,99,100,5,2,2024-01-02,14:30:00\n"
       "100,102,99,101,5,0,2024-01-03,14:30:00\n101,103,100,102,5,2,2024-01-04,14:30:00\n"
       "102,104,101,103,5,0,2024-01-05,14:30:00\n"},
      // The date column of a split time is a feature holding the bar's time on every path: the third bar only.
      {"a condition on the date column of a split time",
       "Date,Time,Open,High,Low,Close,Volume,feat\n2024-01-02,14:30:00,100,101,99,100,5,2\n"
       "2024-01-03,14:30:00,100,102,99,101,5,0\n2024-01-04,14:30:00,101,103,100,102,5,2\n"
       "2024-01-05,14:30:00,102,104,101,103,5,0\n",
       "(feat > 1) && (Date > 1704300000)", 1},
      // A date text in a feature column holds no value, in a .fchunk too: the third bar does not enter.
      {"a date text in a feature cell",
       "timestamp,open,high,low,close,volume,feat\n1704153600,100,101,99,100,5,2\n1704240000,100,102,99,101,5,0\n"
       "1704326400,101,103,100,102,5,2024-03-15\n1704412800,102,104,101,103,5,0\n",
       kEntry, 1},
      // Spaces and tabs around a number are skipped, as pandas skips them.
      {"padded feature cells",
       "timestamp,open,high,low,close,volume,feat\n1704153600,100,101,99,100,5, 2\n1704240000,100,102,99,101,5,0\n"
       "1704326400,101,103,100,102,5,\t2\n1704412800,102,104,101,103,5,0 \n"},
      // The bars would read one close and a condition on close the other.
      {"a bar column named twice",
       "timestamp,open,high,low,close,volume,feat,close\n1704153600,100,101,99,100,5,2,300\n"
       "1704240000,100,102,99,101,5,0,300\n",
       "close > 150", 0, "the header names the column 'close' twice (columns 5 and 8); give every column its own name"},
      {"a repeated feature name",
       "timestamp,open,high,low,close,volume,feat,feat\n1704153600,100,101,99,100,5,2,\n"
       "1704240000,100,102,99,101,5,0,\n",
       kEntry, 0, "the header names the column 'feat' twice (columns 7 and 8); give every column its own name"},
      {"no header and an empty cell in the first row",
       "1704153600,100,101,99,,5,2\n1704240000,100,102,99,101,5,0\n", kEntry, 0,
       "'' is not a number (the cell is empty; every bar needs all six values)"},
      {"a header alone", "timestamp,open,high,low,close,volume,feat\n", kEntry, 0, ""},
  };
}

}  // namespace zeph::testing::feature_shapes
