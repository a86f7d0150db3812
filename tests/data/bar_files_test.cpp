// The command line's data files: bar, signal and feature CSV readers, .chunk and .fchunk files, alignment of
// feature rows, the choice of reader by extension, and the writers.
#include "data/bar_files.h"
#include "base/time_text.h"
#include "data/dataset_reader.h"
#include "data/plain_decimal.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <algorithm>
#include <charconv>
#include <random>
#include <limits>
#include <string>
#include <vector>

#include "test_support.h"

namespace zeph {
namespace {

using testing::TempDir;
using testing::write_text;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

void write_bytes(const std::filesystem::path& p, const void* data, std::size_t n) {
  write_text(p, std::string(static_cast<const char*>(data), n));
}

void write_doubles(const std::filesystem::path& p, const std::vector<double>& v) {
  write_bytes(p, v.data(), v.size() * sizeof(double));
}

TEST(BarCsv, ReadsBarsByPosition) {
  TempDir dir;
  write_text(dir / "b.csv",
             "when,o,h,l,c,v,extra\n"
             "1700000000,1,2,0.5,1.5,10,x\n"
             "2024-01-01 00:00:00,nan,inf,-inf,1e3,0,\n"
             "2024-01-01T00:00:00+01:00,1,1,1,1,1,y\n"
             "1969-12-31 23:59:59.5,1,1,1,1,1,z\n");
  auto bars = load_csv_bars(dir / "b.csv");
  ASSERT_TRUE(bars.has_value()) << bars.error().message;
  ASSERT_EQ(bars->size(), 4u);
  EXPECT_EQ((*bars)[0].timestamp, 1700000000);
  EXPECT_EQ((*bars)[0].low, 0.5);
  EXPECT_EQ((*bars)[1].timestamp, 1704067200);
  EXPECT_TRUE(std::isnan((*bars)[1].open));  // the command line keeps NaN and infinities as they come
  EXPECT_EQ((*bars)[1].high, kInf);
  EXPECT_EQ((*bars)[1].low, -kInf);
  EXPECT_EQ((*bars)[1].close, 1000.0);
  EXPECT_EQ((*bars)[2].timestamp, 1704063600);
  EXPECT_EQ((*bars)[3].timestamp, -1);
}

// A refusal as the readers word it: "{path}" stands for the file, FORMS for the timestamp forms in parentheses.
std::string expected_message(std::string message, const std::filesystem::path& path) {
  if (auto at = message.find("{path}"); at != std::string::npos) message.replace(at, 6, path.string());
  if (auto at = message.find("FORMS"); at != std::string::npos)
    message.replace(at, 5, fmt::format("({})", timestamp_forms()));
  return message;
}

TEST(BarCsv, Errors) {
  struct Case {
    std::string text;
    Error::Kind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a,b,c,d,e\n1,2,3,4,5\n", Error::Kind::Message,
       "{path}: data row 1: a bar needs at least 6 fields (timestamp,open,high,low,close,volume), got 5"},
      {"t,o,h,l,c,v\n1,1,1,1,1,1\n2024/01/01,1,1,1,1,1\n", Error::Kind::Message,
       "{path}: data row 2, column 1 (timestamp): '2024/01/01' is not a timestamp FORMS"},
      {"t,o,h,l,c,v\n,1,1,1,1,1\n", Error::Kind::Message,
       "{path}: data row 1, column 1 (timestamp): '' is not a timestamp FORMS"},
      {"t,o,h,l,c,v\n1,1, 2 2,1,1,1\n", Error::Kind::Message,
       "{path}: data row 1, column 3 (high): ' 2 2' is not a number (invalid float literal)"},
      {"t,o,h,l,c,v\n1,1,2,1,1,\n", Error::Kind::Message,
       "{path}: data row 1, column 6 (volume): '' is not a number (the cell is empty; every bar needs all six "
       "values)"},
      {"t,o,h,l,c,v\n1,1,1,1,1,1\n2,1,1\n", Error::Kind::Message,
       "{path}: data row 2: CSV error: record 2 (line: 3, byte: 24): found record with 3 fields, but the previous "
       "record has 6 fields"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_text(dir / "b.csv", c.text);
    auto bars = load_csv_bars(dir / "b.csv");
    ASSERT_FALSE(bars.has_value());
    EXPECT_EQ(bars.error().kind, c.kind);
    EXPECT_EQ(bars.error().message, expected_message(c.message, dir / "b.csv"));
  }
  write_text(dir / "h.csv", "a,b,c,d,e\n");
  auto none = load_csv_bars(dir / "h.csv");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  auto missing = load_csv_bars(dir / "missing.csv");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, Error::Kind::Io);
}

TEST(BarCsv, LargeFileInParallelKeepsOrderAndFirstError) {
  TempDir dir;
  std::string text = "timestamp,open,high,low,close,volume\n";
  const int n = 300000;
  for (int i = 0; i < n; ++i) text += std::to_string(i) + "," + std::to_string(i) + ".5,2,1,1.5,7\n";
  write_text(dir / "big.csv", text);
  auto bars = load_csv_bars(dir / "big.csv");
  ASSERT_TRUE(bars.has_value()) << bars.error().message;
  ASSERT_EQ(bars->size(), static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ((*bars)[i].timestamp, i);
    ASSERT_EQ((*bars)[i].open, i + 0.5);
  }
  // Two bad rows: the first in file order is reported.
  std::string bad = text;
  bad.replace(bad.find("\n250000,") + 1, 6, "x50000");
  bad.replace(bad.find("\n200000,") + 1, 6, "200000,1,1,1,1,1,1\n1");
  write_text(dir / "big.csv", bad);
  auto failed = load_csv_bars(dir / "big.csv");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message.substr(0, (dir / "big.csv").string().size() + 44),
            (dir / "big.csv").string() + ": data row 200001: CSV error: record 200001 ");
}

TEST(SignalCsv, SignalsAndLevels) {
  TempDir dir;
  write_text(dir / "s.csv",
             "timestamp,open,high,low,close,volume,signal,take_profit,stop_loss\n"
             "1,1,2,0.5,1.5,10,1.0,abc,0.9\n"
             "2,1,2,0.5,1.5,10,-1,nan,\n"
             "+3,1,2,0.5,1.5,10,+2,1.7,0.8\n"
             "-4,1,2,0.5,1.5,10,,1e1,x\n"
             "5,1,2,0.5,1.5,10,3000000000,inf,1\n");
  auto got = load_csv_with_signals(dir / "s.csv", "signal");
  ASSERT_TRUE(got.has_value()) << got.error().message;
  ASSERT_EQ(got->bars.size(), 5u);
  ASSERT_EQ(got->signals.size(), 5u);
  const std::vector<int> directions = {1, -1, 2, 0, 0};  // "1.0" is the integer pandas wrote
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(got->signals[i].direction, directions[i]) << i;
  EXPECT_EQ(got->bars[2].timestamp, 3);
  EXPECT_EQ(got->bars[3].timestamp, -4);
  EXPECT_FALSE(got->signals[0].take_profit.has_value());
  EXPECT_EQ(got->signals[0].stop_loss, 0.9);
  EXPECT_FALSE(got->signals[1].take_profit.has_value());  // NaN gives no level
  EXPECT_FALSE(got->signals[1].stop_loss.has_value());
  EXPECT_EQ(got->signals[2].take_profit, 1.7);
  EXPECT_EQ(got->signals[3].take_profit, 10.0);
  EXPECT_FALSE(got->signals[3].stop_loss.has_value());
  EXPECT_EQ(got->signals[4].take_profit, kInf);
  EXPECT_FALSE(got->signals[0].take_profit_pct.has_value());

  // The signal column may be one of the bar columns; bars are still read by position.
  auto by_close = load_csv_with_signals(dir / "s.csv", "close");
  ASSERT_TRUE(by_close.has_value());
  EXPECT_EQ(by_close->signals[0].direction, 0);  // "1.5" is not an integer
}

TEST(SignalCsv, Errors) {
  struct Case {
    std::string text;
    std::string column;
    Error::Kind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"t,o,h,l,c,v,signal\n2024-01-01 00:00:00,1,1,1,1,1,1\n1/2/2024,1,1,1,1,1,1\n", "signal", Error::Kind::Message,
       "{path}: data row 2, column 1 (timestamp): '1/2/2024' is not a timestamp FORMS"},
      {"t,o,h,l,c,v,signal\n,1,1,1,1,1,1\n", "signal", Error::Kind::Message,
       "{path}: data row 1, column 1 (timestamp): '' is not a timestamp FORMS"},
      {"t,o,h,l,c,v,signal\n99999999999999999999,1,1,1,1,1,1\n", "signal", Error::Kind::Message,
       "{path}: data row 1, column 1 (timestamp): '99999999999999999999' is not a timestamp FORMS"},
      {"t,o,h,l,c,v,signal\n1,1,1,1,1,1,1\n", "sig", Error::Kind::Message,
       "{path}: Signal column 'sig' not found; the columns are: t, o, h, l, c, v, signal"},
      // A file without bars says so, not that a column it could not have held is missing.
      {"", "signal", Error::Kind::Message,
       "{path}: the file holds no bars (it is empty or has a header but no data rows); a bar file needs at least one "
       "row of timestamp, open, high, low, close, volume"},
      {"t,o,h,l,c,signal\n1,1,1,1,1,1\n", "signal", Error::Kind::Message,
       "{path}: CSV record must have at least 7 fields (OHLCV + signal), got 6"},
      {"t,o,h,l,c,v,signal\n1,1,x,1,1,1,1\n", "signal", Error::Kind::Message,
       "{path}: data row 1, column 3 (high): 'x' is not a number (invalid float literal)"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_text(dir / "s.csv", c.text);
    auto got = load_csv_with_signals(dir / "s.csv", c.column);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_EQ(got.error().message, expected_message(c.message, dir / "s.csv"));
  }
}

TEST(FeatureCsv, EveryCellUnderItsHeaderName) {
  TempDir dir;
  // A name given twice is refused: a condition on it could read only one of the two columns.
  write_text(dir / "f.csv", "timestamp,rsi,x,rsi\n1,10,nan,11\n2,20,-inf,21\n");
  auto twice = load_csv_features(dir / "f.csv");
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message, (dir / "f.csv").string() +
                                       ": the header names the column 'rsi' twice (columns 2 and 4); give every "
                                       "column its own name");
  write_text(dir / "f.csv", "timestamp,x,rsi\n1,nan,11\n2,-inf,21\n");
  auto t = load_csv_features(dir / "f.csv");
  ASSERT_TRUE(t.has_value()) << t.error().message;
  EXPECT_EQ(t->rows(), 2u);
  EXPECT_EQ(t->row_keys(0), (std::vector<std::string>{"rsi", "timestamp"}));
  const auto rsi = *t->find("rsi"), x = *t->find("x");
  EXPECT_EQ(t->value(rsi, 0), 11.0);
  EXPECT_EQ(t->value(rsi, 1), 21.0);
  EXPECT_FALSE(t->present(x, 0));  // a NaN cell holds no value, as on the server
  EXPECT_TRUE(t->present(x, 1));   // an infinite one does
  EXPECT_EQ(t->value(x, 1), -std::numeric_limits<double>::infinity());

  // Cells that are no number (an empty cell, text) hold no value either; the read goes on. A date in the time
  // column is that time, as the file's .fchunk holds it.
  write_text(dir / "f.csv", "timestamp,a,sym\r\n1,2,SPX\r\n2024-01-01 00:00:00,,SPX\r\n");
  auto r = load_csv_features(dir / "f.csv");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  const auto ts = *r->find("timestamp"), a = *r->find("a"), sym = *r->find("sym");
  EXPECT_EQ(r->value(ts, 0), 1.0);
  EXPECT_EQ(r->value(a, 0), 2.0);
  EXPECT_EQ(r->value(ts, 1), 1704067200.0);
  EXPECT_FALSE(r->present(a, 1));
  EXPECT_FALSE(r->present(sym, 0));
  EXPECT_FALSE(r->present(sym, 1));
}

// One read for both gives what the two readers give apart: the same bars, the same table, and the same error in
// the same precedence (a bar error anywhere before a feature error). The file spans many parallel segments.
TEST(FeatureCsv, BarsAndFeaturesFromOneReadMatchTwoReads) {
  TempDir dir;
  std::string text = "timestamp,open,high,low,close,volume,e,g,f\n";
  for (int i = 0; i < 60000; ++i)
    text += std::to_string(1000 + i) + ",1.5,2,1,1.25,7," + std::to_string(i) + ".5,nan," + std::to_string(-i) + "\n";
  auto with = [&](std::initializer_list<std::pair<int, std::string>> rows) {
    std::string t = text;
    for (const auto& [row, line] : rows) {
      std::size_t at = 0;
      for (int k = 0; k <= row; ++k) at = t.find('\n', at) + 1;  // start of data row `row` (0-based)
      t.replace(at, t.find('\n', at) - at, line);
    }
    return t;
  };
  struct Case {
    const char* what;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"clean", text},
      {"text cell late in the file", with({{41234, "42234,1.5,2,1,1.25,7,1,x,2"}})},
      {"text cell, then a bar error", with({{5, "1005,1.5,2,1,1.25,7,1,x,2"}, {50000, "51000,1.5,2,1,y,7,1,1,1"}})},
      {"bar error, then a text cell", with({{7, "1007,1.5,2,1,y,7,1,1,1"}, {9, "1009,1.5,2,1,1.25,7,1,x,2"}})},
      {"a short record", with({{30000, "31000,1"}})},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_text(dir / "d.csv", c.text);
    auto one = load_csv_bars_and_features(dir / "d.csv");
    auto bars = load_csv_bars(dir / "d.csv");
    ASSERT_EQ(one.has_value(), bars.has_value());
    if (!bars) {
      EXPECT_EQ(one.error().message, bars.error().message);
      continue;
    }
    EXPECT_EQ(one->bars.size(), bars->size());
    if (!bars->empty()) {
      EXPECT_EQ(0, std::memcmp(one->bars.data(), bars->data(), bars->size() * sizeof(Bar)));
    }
    auto features = load_csv_features(dir / "d.csv");
    ASSERT_TRUE(one->features.has_value());
    ASSERT_TRUE(features.has_value()) << features.error().message;
    const FeatureTable& t = *one->features;
    ASSERT_EQ(t.rows(), features->rows());
    ASSERT_EQ(t.names(), features->names());
    for (std::size_t col = 0; col < t.column_count(); ++col)
      for (std::size_t r = 0; r < t.rows(); ++r) {
        ASSERT_EQ(t.present(col, r), features->present(col, r)) << t.names()[col] << " row " << r;
        ASSERT_EQ(t.present(col, r), t.names()[col] != "g") << t.names()[col] << " row " << r;  // g is all NaN
        const double a = t.value(col, r), b = features->value(col, r);
        ASSERT_EQ(0, std::memcmp(&a, &b, sizeof a)) << t.names()[col] << " row " << r;
      }
  }
  // A text cell deep in a parallel segment holds no value; `f` beside it is read as ever.
  write_text(dir / "d.csv", cases[1].text);
  auto late = load_csv_features(dir / "d.csv");
  ASSERT_TRUE(late.has_value()) << late.error().message;
  EXPECT_FALSE(late->present(*late->find("g"), 41234));
  EXPECT_EQ(late->value(*late->find("f"), 41234), 2.0);
  // Every cell is read in place.
  write_text(dir / "d.csv", text);
  auto t = load_csv_features(dir / "d.csv");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->value(*t->find("f"), 59999), -59999.0);
  EXPECT_EQ(t->value(*t->find("timestamp"), 12345), 13345.0);
}

// The short cut for plain decimals gives from_chars' value to the bit, and leaves every other text to it.
TEST(PlainDecimal, SameBitsAsFromCharsOrDeclines) {
  auto from_chars_value = [](std::string_view s) {
    double v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    EXPECT_TRUE(r.ec == std::errc() && r.ptr == s.data() + s.size()) << s;
    return v;
  };
  auto same_bits = [&](std::string_view s) {
    const auto got = parse_plain_decimal(s);
    ASSERT_TRUE(got.has_value()) << s;
    const double want = from_chars_value(s);
    EXPECT_EQ(0, std::memcmp(&*got, &want, sizeof want)) << s;
  };
  for (const char* s : {"0", "-0", "-0.0", "1", "0.1", "0.3", "100.2904", "-123.456", "9007199254740992",
                        "0.0000000000000000000001", "1577836800", "0007.50", "900719925474099.2"})
    same_bits(s);
  std::mt19937_64 rng(5);
  for (int i = 0; i < 200000; ++i) {
    std::string s = rng() % 4 == 0 ? "-" : "";
    s += std::to_string(rng() % (std::uint64_t{1} << (rng() % 54)));
    const int fraction = static_cast<int>(rng() % 12);
    if (fraction > 0) {
      s.insert(s.size() - std::min<std::size_t>(s.size() - (s[0] == '-'), fraction), ".");
      if (s[s[0] == '-'] == '.') s.insert(s[0] == '-' ? 1 : 0, "0");
    }
    same_bits(s);
  }
  for (const char* s : {"", "-", ".5", "1.", "1e5", "+1", "1.2.3", "--1", " 1", "1 ", "nan", "inf", "0x10",
                        "9007199254740993", "12345678901234567890", "1.00000000000000000000001"})
    EXPECT_FALSE(parse_plain_decimal(s).has_value()) << s;
}

// The short cut for plain integers (timestamps) gives from_chars' value, and leaves every other text to it.
TEST(PlainInteger, SameAsFromCharsOrDeclines) {
  auto same_value = [](std::string_view s) {
    std::int64_t want = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), want);
    ASSERT_TRUE(r.ec == std::errc() && r.ptr == s.data() + s.size()) << s;
    EXPECT_EQ(parse_plain_integer(s), want) << s;
  };
  for (const char* s : {"0", "-0", "7", "-7", "1577836800", "000123", "999999999999999999", "-999999999999999999"})
    same_value(s);
  std::mt19937_64 rng(7);
  for (int i = 0; i < 100000; ++i)
    same_value((rng() % 4 == 0 ? "-" : "") + std::to_string(rng() % (std::uint64_t{1} << (rng() % 60))));
  for (const char* s : {"", "-", "+1", "1.0", "1e3", " 1", "1 ", "--1", "1-", "0x1", "1234567890123456789"})
    EXPECT_FALSE(parse_plain_integer(s).has_value()) << s;
}

TEST(ChunkFile, RecordCountAndRoundTrip) {
  TempDir dir;
  std::vector<Bar> bars = {{1, 1.0, 2.0, 0.5, 1.5, 10.0}, {2, 2.0, 3.0, 1.5, 2.5, 20.0}, {3, kNaN, 0, -1, 4, 0}};
  std::string raw(reinterpret_cast<const char*>(bars.data()), 3 * sizeof(Bar));

  for (auto [size, count] : {std::pair{100, 2}, {47, 0}, {0, 0}, {144, 3}}) {
    SCOPED_TRACE(size);
    write_text(dir / "d.chunk", raw.substr(0, size));
    auto got = load_bar_chunk(dir / "d.chunk");
    ASSERT_TRUE(got.has_value()) << got.error().message;
    ASSERT_EQ(got->size(), static_cast<std::size_t>(count));
    if (count >= 2) {
      EXPECT_EQ((*got)[1].timestamp, 2);
      EXPECT_EQ((*got)[1].volume, 20.0);
    }
  }

  // The bars are a copy: rewriting the file afterwards does not change them.
  write_text(dir / "d.chunk", raw);
  auto held = load_bar_chunk(dir / "d.chunk");
  ASSERT_TRUE(held.has_value());
  write_text(dir / "d.chunk", "");
  EXPECT_EQ((*held)[2].close, 4.0);

  ASSERT_TRUE(write_bar_chunk(dir / "w.chunk", bars).has_value());
  EXPECT_EQ(testing::slurp(dir / "w.chunk"), raw);
  auto back = load_data(dir / "w.chunk");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->size(), 3u);
  EXPECT_TRUE(std::isnan((*back)[2].open));

  auto missing = load_bar_chunk(dir / "none.chunk");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, Error::Kind::Io);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

// The run's read of a .chunk maps and checks it a piece at a time on the pool: its bars and its verdict are those
// of the plain read and the one bar check, also for faults at and across the pieces' edges (131,072 bars each).
TEST(ChunkFile, CheckedReadMatchesReadThenCheck) {
  TempDir dir;
  constexpr std::size_t kBars = 300'000;
  std::vector<Bar> good(kBars);
  for (std::size_t i = 0; i < kBars; ++i) {
    const double p = 100.0 + static_cast<double>(i % 997) * 0.01;
    good[i] = {1'600'000'000 + static_cast<std::int64_t>(i) * 60, p, p + 1.0, p - 1.0, p + 0.5, 10.0};
  }
  struct Case {
    const char* name;
    std::function<void(std::vector<Bar>&)> change;
    std::size_t cut = 0;  // bytes left off the end
    TimeOrder order = TimeOrder::NonDecreasing;
  };
  const std::vector<Case> cases = {
      {"valid, a partial record at the end", [](std::vector<Bar>&) {}, 20},
      {"time back across a piece edge", [](std::vector<Bar>& b) { b[131'072].timestamp = b[131'071].timestamp - 1; }},
      {"equal times across an edge, strictly increasing asked",
       [](std::vector<Bar>& b) { b[262'144].timestamp = b[262'143].timestamp; }, 0, TimeOrder::Increasing},
      {"two faults: the earlier one, in a later piece's first bar",
       [](std::vector<Bar>& b) {
         b[131'072].high = b[131'072].low - 1.0;
         b[290'000].close = kNaN;
       }},
      {"a fault in the last bar", [](std::vector<Bar>& b) { b.back().volume = -1.0; }},
      {"millisecond timestamps",
       [](std::vector<Bar>& b) {
         for (Bar& x : b) x.timestamp *= 1000;
       }},
      {"no whole record", [](std::vector<Bar>& b) { b.resize(1); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bar> bars = good;
    c.change(bars);
    std::string raw(reinterpret_cast<const char*>(bars.data()), bars.size() * sizeof(Bar));
    raw.resize(raw.size() - c.cut);
    write_text(dir / "d.chunk", raw);
    auto plain = load_bar_chunk(dir / "d.chunk");
    ASSERT_TRUE(plain.has_value());
    auto expected = check_bar_file(*plain, dir / "d.chunk", c.order);
    auto got = read_bar_chunk(dir / "d.chunk", c.order);
    ASSERT_EQ(got.has_value(), expected.has_value()) << (got ? expected.error().message : got.error().message);
    if (!got) {
      EXPECT_EQ(got.error().message, expected.error().message);
      continue;
    }
    ASSERT_EQ(got->bars().size(), plain->size());
    EXPECT_EQ(std::memcmp(got->bars().data(), plain->data(), plain->size() * sizeof(Bar)), 0);
  }
  auto missing = read_bar_chunk(dir / "none.chunk", TimeOrder::NonDecreasing);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, Error::Kind::Io);
}

TEST(DataByExtension, ChunkOnlyForLowerCaseExtension) {
  TempDir dir;
  write_text(dir / "bars.CHUNK", "t,o,h,l,c,v\n5,1,2,0.5,1.5,10\n");
  auto csv = load_data(dir / "bars.CHUNK");
  ASSERT_TRUE(csv.has_value()) << csv.error().message;
  ASSERT_EQ(csv->size(), 1u);
  EXPECT_EQ((*csv)[0].timestamp, 5);

  auto refused = load_data_with_signals(dir / "bars.chunk", "signal");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Error::Kind::Message);
  EXPECT_EQ(refused.error().message, "Binary chunk files don't support signal data. Use CSV format.");
  write_text(dir / "s.Chunk", "t,o,h,l,c,v,signal\n5,1,2,0.5,1.5,10,1\n");
  auto signals = load_data_with_signals(dir / "s.Chunk", "signal");
  ASSERT_TRUE(signals.has_value());
  EXPECT_EQ(signals->signals[0].direction, 1);
}

TEST(FeatureChunkFile, HeadersNamingOnBothSides) {
  struct Case {
    std::string fchunk, cli, server;
  };
  const std::vector<Case> cases = {
      {"/d/data.fchunk", "/d/data.fchunk.headers", "/d/data.fchunk.headers"},
      {"/d/prices.bin", "/d/prices.fchunk.headers", "/d/prices.bin.headers"},
      {"/d/noext", "/d/noext.fchunk.headers", "/d/noext.headers"},
      {"/d.x/a.b.c", "/d.x/a.b.fchunk.headers", "/d.x/a.b.c.headers"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cli_features_headers_path(c.fchunk).string(), c.cli);
    EXPECT_EQ(server_features_headers_path(c.fchunk).string(), c.server);
  }
}

TEST(FeatureChunkFile, RowsAndHeaders) {
  TempDir dir;
  std::vector<double> v = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  write_doubles(dir / "f.fchunk", v);
  auto missing = load_features_chunk(dir / "f.fchunk");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "Feature chunk headers (.fchunk.headers) not found (looked for " +
                                         (dir / "f.fchunk.headers").string() + ")");

  // 80 bytes, 3 columns: no whole number of rows, so the file is damaged, whichever way it is read.
  write_text(dir / "f.fchunk.headers", "[ \"timestamp\" ,\n\"a\",\"b\" ]");
  const std::string damaged = (dir / "f.fchunk").string() +
                              " is damaged: its size, 80 bytes, is not a whole number of rows of 24 bytes (the 3 "
                              "columns of " +
                              (dir / "f.fchunk.headers").string() + "); convert the features again";
  auto torn = load_features_chunk(dir / "f.fchunk");
  ASSERT_FALSE(torn.has_value());
  EXPECT_EQ(torn.error().message, damaged);
  auto torn_blocks = FeatureChunkFile::open(dir / "f.fchunk");
  ASSERT_FALSE(torn_blocks.has_value());
  EXPECT_EQ(torn_blocks.error().message, damaged);
  v.pop_back();
  write_doubles(dir / "f.fchunk", v);
  auto chunk = load_features_chunk(dir / "f.fchunk");
  ASSERT_TRUE(chunk.has_value()) << chunk.error().message;
  EXPECT_EQ(chunk->rows(), 3u);
  EXPECT_EQ(chunk->value(2, 2), 9.0);

  write_text(dir / "f.fchunk.headers", "[\"a\", 1]");
  auto bad = load_features_chunk(dir / "f.fchunk");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, Error::Kind::Json);

  write_text(dir / "f.fchunk.headers", "[]");
  auto empty = load_features_chunk(dir / "f.fchunk");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->rows(), 0u);
}

TEST(FeatureChunkFile, RowIndexAlignment) {
  TempDir dir;
  write_doubles(dir / "f.fchunk", {1, kNaN, 2, 20, 3, 30});
  write_text(dir / "f.fchunk.headers", R"(["timestamp","x"])");
  auto chunk = load_features_chunk(dir / "f.fchunk");
  ASSERT_TRUE(chunk.has_value());

  auto two = align_features_by_row(*chunk, 2);  // extra rows are ignored
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->rows(), 2u);
  const auto x = *two->find("x");
  EXPECT_FALSE(two->present(x, 0));  // a NaN cell holds no value
  EXPECT_EQ(two->value(x, 1), 20.0);

  auto short_chunk = align_features_by_row(*chunk, 4);
  ASSERT_FALSE(short_chunk.has_value());
  EXPECT_EQ(short_chunk.error().message, "Feature chunk has 3 rows but there are 4 bars");

  // An empty column list gives every bar an empty row instead of a refusal.
  write_text(dir / "f.fchunk.headers", "[]");
  auto none = load_features_chunk(dir / "f.fchunk");
  ASSERT_TRUE(none.has_value());
  auto empty_rows = align_features_by_row(*none, 4);
  ASSERT_TRUE(empty_rows.has_value());
  EXPECT_EQ(empty_rows->rows(), 4u);
  EXPECT_EQ(empty_rows->column_count(), 0u);
}

TEST(FeatureChunkFile, TimestampAlignment) {
  TempDir dir;
  // Key column "timestamp" is the second column here; a repeated key keeps the later row.
  write_doubles(dir / "f.fchunk", {0.1, 100, 0.2, 200, 0.3, 100, kNaN, 300, 0.5, 1e300, 0.6, kNaN});
  write_text(dir / "f.fchunk.headers", R"(["x","timestamp"])");
  auto chunk = load_features_chunk(dir / "f.fchunk");
  ASSERT_TRUE(chunk.has_value());
  std::vector<Bar> bars(5);
  bars[0].timestamp = 100;
  bars[1].timestamp = 150;
  bars[2].timestamp = 300;
  bars[3].timestamp = std::numeric_limits<std::int64_t>::max();  // 1e300 saturates
  bars[4].timestamp = 0;                                          // NaN key reads as 0
  FeatureTable t = align_features_by_timestamp(*chunk, bars);
  ASSERT_EQ(t.rows(), 5u);
  const auto x = *t.find("x"), ts = *t.find("timestamp");
  EXPECT_EQ(t.value(x, 0), 0.3);
  EXPECT_EQ(t.value(ts, 0), 100.0);
  EXPECT_TRUE(t.row_keys(1).empty());
  EXPECT_FALSE(t.present(x, 2));  // a NaN cell holds no value
  EXPECT_EQ(t.value(x, 3), 0.5);
  EXPECT_EQ(t.value(x, 4), 0.6);
  EXPECT_FALSE(t.present(ts, 4));

  // Without a "timestamp" column or a time-named one, the first column is the key.
  write_text(dir / "f.fchunk.headers", R"(["k","Timestamp"])");
  EXPECT_EQ(feature_key_of(std::vector<std::string>{"k", "Timestamp"}).field, 1u);
  write_text(dir / "f.fchunk.headers", R"(["k","v"])");
  write_doubles(dir / "f.fchunk", {-7.9, 1, 150, 2});
  auto chunk2 = load_features_chunk(dir / "f.fchunk");
  ASSERT_TRUE(chunk2.has_value());
  bars[0].timestamp = -7;  // truncation toward zero
  FeatureTable t2 = align_features_by_timestamp(*chunk2, bars);
  EXPECT_EQ(t2.value(*t2.find("v"), 0), 1.0);
  EXPECT_EQ(t2.value(*t2.find("v"), 1), 2.0);
  EXPECT_TRUE(t2.row_keys(2).empty());
}

// Files large enough to span several blocks of the reader, in shapes near the row-for-row one, each compared cell
// by cell with a plain map from key to its last row.
TEST(FeatureChunkFile, TimestampAlignmentMatchesAPlainMap) {
  constexpr std::size_t kRows = 40000;
  struct Shape {
    const char* what;
    std::function<void(std::vector<Bar>&, std::vector<double>&)> change;  // rows: (value, timestamp) pairs
  };
  const std::vector<Shape> shapes = {
      {"row for row", [](auto&, auto&) {}},
      {"a later extra row repeats a bar's key", [](auto&, auto& v) { v.insert(v.end(), {-1.0, v[30000 * 2 + 1]}); }},
      {"two rows share a key across a block edge", [](auto&, auto& v) { v[16384 * 2 + 1] = v[16383 * 2 + 1]; }},
      {"a key off by one", [](auto&, auto& v) { v[20000 * 2 + 1] += 1; }},
      {"fewer rows than bars", [](auto&, auto& v) { v.resize(v.size() - 20); }},
      {"bars repeat a timestamp", [](auto& b, auto&) { b[5].timestamp = b[4].timestamp; }},
      {"bars in falling order", [](auto& b, auto&) { std::reverse(b.begin(), b.end()); }},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.what);
    std::vector<Bar> bars(kRows);
    std::vector<double> values;
    for (std::size_t i = 0; i < kRows; ++i) {
      bars[i].timestamp = 1000 + static_cast<std::int64_t>(i) * 60;
      values.insert(values.end(), {static_cast<double>(i) + 0.5, static_cast<double>(bars[i].timestamp)});
    }
    shape.change(bars, values);
    TempDir dir;
    write_doubles(dir / "f.fchunk", values);
    write_text(dir / "f.fchunk.headers", R"(["x","timestamp"])");
    auto chunk = load_features_chunk(dir / "f.fchunk");
    ASSERT_TRUE(chunk.has_value());
    std::map<std::int64_t, std::size_t> last;
    for (std::size_t r = 0; r < chunk->rows(); ++r) last[static_cast<std::int64_t>(chunk->value(r, 1))] = r;

    // Mapped, as the command line reads it, and read a block at a time, as the server loads it.
    auto served = load_features_chunk_aligned((dir / "f.fchunk").string(), bars);
    ASSERT_TRUE(served.has_value()) << served.error();
    for (const FeatureTable& t : {align_features_by_timestamp(*chunk, bars), *served}) {
      ASSERT_EQ(t.rows(), bars.size());
      std::size_t mismatches = 0;
      for (std::size_t i = 0; i < bars.size(); ++i) {
        auto it = last.find(bars[i].timestamp);
        for (std::size_t c = 0; c < 2; ++c) {
          const bool want = it != last.end();
          if (t.present(c, i) != want || (want && t.value(c, i) != chunk->value(it->second, c))) ++mismatches;
        }
      }
      EXPECT_EQ(mismatches, 0u);
    }
  }
}

// A pair whose second file cannot take its place once the first has taken its own (a folder planted at its name
// since the writers began): the first target gets back what stood there, or goes when it is new, and no temporary
// file stays. With nothing in the way, both are replaced together.
TEST(Writers, PairIsReplacedWholeOrNotAtAll) {
  namespace fs = std::filesystem;
  for (const bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "over an earlier pair" : "a new pair");
    TempDir dir;
    const fs::path data = dir / "x.fchunk", headers = dir / "x.fchunk.headers";
    if (earlier) {
      write_text(data, "earlier data");
      write_text(headers, "[\"earlier\"]");
    }
    const auto pair = [&] {
      auto d = BinaryFileWriter::create(data).value();
      auto h = BinaryFileWriter::create(headers).value();
      EXPECT_TRUE(d.write_value(1.5).has_value());
      EXPECT_TRUE(h.write("[\"f\"]", 5).has_value());
      return std::pair{std::move(d), std::move(h)};
    };
    {
      auto [d, h] = pair();
      fs::remove(headers);
      fs::create_directories(headers / "inside");
      auto before = testing::folder_tree(dir.path());
      std::erase_if(before, [](const auto& entry) { return entry.first.starts_with(".zeph.tmp-"); });
      auto r = commit_pair(d, h);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().file, 1u);
      EXPECT_EQ(r.error().error.message, "Is a directory (os error 21)");
      EXPECT_EQ(testing::folder_tree(dir.path()), before);
    }
    fs::remove_all(headers);
    if (earlier) write_text(headers, "[\"earlier\"]");
    auto [d, h] = pair();
    ASSERT_TRUE(commit_pair(d, h).has_value());
    EXPECT_EQ(testing::folder_tree(dir.path()),
              (std::map<std::string, std::string>{{"x.fchunk", "file " + std::string("\0\0\0\0\0\0\xf8\x3f", 8)},
                                                  {"x.fchunk.headers", "file [\"f\"]"}}));
  }
}

// The column list reached through a link into another folder (the server's writer follows links): both files are
// replaced, the link stays a link, and neither folder keeps anything of the replacement. Both readers then read the
// new pair whole.
TEST(Writers, PairAcrossTwoFoldersIsReplacedWhole) {
  namespace fs = std::filesystem;
  TempDir data_dir, headers_dir;
  const fs::path data = data_dir / "x.fchunk";
  write_text(headers_dir / "real.headers", "[\"earlier\"]");
  write_text(data, "earlier!");
  fs::create_symlink(headers_dir / "real.headers", data_dir / "x.fchunk.headers");
  const std::vector<double> values = {1, 2};
  ASSERT_TRUE(write_features_chunk(data, {"timestamp", "f"}, values).has_value());
  EXPECT_EQ(testing::folder_tree(headers_dir.path()),
            (std::map<std::string, std::string>{{"real.headers", "file [\n  \"timestamp\",\n  \"f\"\n]"}}));
  EXPECT_TRUE(fs::is_symlink(data_dir / "x.fchunk.headers"));
  EXPECT_EQ(std::distance(fs::directory_iterator(data_dir.path()), {}), 2);
  auto chunk = load_features_chunk(data);
  ASSERT_TRUE(chunk.has_value()) << chunk.error().message;
  EXPECT_EQ(chunk->names, (std::vector<std::string>{"timestamp", "f"}));
  auto served = load_features_chunk_aligned(data.string(), std::vector<Bar>{Bar{1, 1, 1, 1, 1, 1}});
  ASSERT_TRUE(served.has_value()) << served.error();
  EXPECT_EQ(served->column_count(), 2u);
}

TEST(Writers, TemporaryFileAndHeaders) {
  TempDir dir;
  write_text(dir / "out.chunk", "old");
  {
    auto w = BinaryFileWriter::create(dir / "out.chunk");
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE(w->write_bar(Bar{1, 1, 1, 1, 1, 1}).has_value());
    EXPECT_TRUE(std::filesystem::exists(w->temp_path()));
    EXPECT_EQ(w->temp_path().parent_path(), dir.path());
  }  // abandoned: the target is untouched and no temporary file remains
  EXPECT_EQ(testing::slurp(dir / "out.chunk"), "old");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  {
    auto w = BinaryFileWriter::create(dir / "out.chunk");
    ASSERT_TRUE(w.has_value());
    for (int i = 0; i < 5000; ++i) ASSERT_TRUE(w->write_bar(Bar{i, 1, 2, 3, 4, 5}).has_value());
    ASSERT_TRUE(w->commit().has_value());
  }
  auto bars = load_bar_chunk(dir / "out.chunk");
  ASSERT_TRUE(bars.has_value());
  ASSERT_EQ(bars->size(), 5000u);
  EXPECT_EQ(bars->back().timestamp, 4999);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  // A replaced file keeps the permissions the user gave it: a private file must not become readable to others.
  std::filesystem::permissions(dir / "out.chunk", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_TRUE(write_bar_chunk(dir / "out.chunk", std::vector<Bar>{Bar{1, 1, 1, 1, 1, 1}}).has_value());
  EXPECT_EQ(std::filesystem::status(dir / "out.chunk").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  EXPECT_EQ(features_headers_text({"timestamp", "a\"b"}, HeadersLayout::Pretty), "[\n  \"timestamp\",\n  \"a\\\"b\"\n]");
  EXPECT_EQ(features_headers_text({"timestamp", "a"}, HeadersLayout::Compact), "[\"timestamp\",\"a\"]");
  EXPECT_EQ(features_headers_text({}, HeadersLayout::Pretty), "[]");

  const std::vector<double> values = {1, 2, kNaN, 4};
  ASSERT_TRUE(write_features_chunk(dir / "x.bin", {"timestamp", "f"}, values).has_value());
  EXPECT_EQ(testing::slurp(dir / "x.fchunk.headers"), "[\n  \"timestamp\",\n  \"f\"\n]");
  auto chunk = load_features_chunk(dir / "x.bin");
  ASSERT_TRUE(chunk.has_value()) << chunk.error().message;
  EXPECT_EQ(chunk->rows(), 2u);
  EXPECT_TRUE(std::isnan(chunk->value(1, 0)));

  // A date text is a time in the key column only: in any other column it holds no value, as in a CSV read.
  EXPECT_EQ(feature_cell_value("1.5"), 1.5);
  EXPECT_TRUE(std::isnan(feature_cell_value("2024-01-02 03:04:05")));
  EXPECT_TRUE(std::isnan(feature_cell_value("n/a")));
  CsvRecord rec;
  rec.fields = {"2024-01-02 03:04:05", "2024-01-02"};
  EXPECT_EQ(feature_key_value(rec, {0, BarLayout::kNoField, true}), 1704164645.0);
  EXPECT_EQ(feature_key_value(rec, {1, BarLayout::kNoField, true}), 1704153600.0);
  // The first column of a header that names no time column is a feature column: its date texts hold no value.
  EXPECT_TRUE(std::isnan(feature_key_value(rec, {})));
  CsvRecord header;
  header.fields = {"day", "feat"};
  EXPECT_FALSE(feature_key_of(header).time_column);
  header.fields = {"feat", "Date"};
  EXPECT_TRUE(feature_key_of(header).time_column);
}

}  // namespace
}  // namespace zeph
