// The CSV reader: quoting, line ends, positions in its error texts, UTF-8, and the parallel reader's agreement
// with the sequential one.
#include "data/csv_reader.h"

#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "data/csv_text.h"
#include "test_support.h"

namespace zeph {
namespace {

using Rows = std::vector<std::vector<std::string>>;

struct ReadAll {
  std::vector<std::string> header;
  Rows rows;
  std::string error;
};

ReadAll read_all(CsvReader& reader) {
  ReadAll out;
  auto h = reader.header();
  if (!h) {
    out.error = h.error().message;
    return out;
  }
  for (auto f : (*h)->fields) out.header.emplace_back(f);
  CsvRecord rec;
  for (;;) {
    auto more = reader.next(rec);
    if (!more) {
      out.error = more.error().message;
      EXPECT_EQ(more.error().kind, Error::Kind::Csv);
      return out;
    }
    if (!*more) return out;
    out.rows.emplace_back(rec.fields.begin(), rec.fields.end());
  }
}

ReadAll read_text(std::string_view text) {
  CsvReader reader = CsvReader::from_text(text);
  return read_all(reader);
}

TEST(CsvReader, FieldsQuotingAndLineEnds) {
  struct Case {
    std::string text;
    std::vector<std::string> header;
    Rows rows;
  };
  const std::vector<Case> cases = {
      {"a,b\n1,2\n", {"a", "b"}, {{"1", "2"}}},
      {"a,b\r\n1,2\r\n3,4", {"a", "b"}, {{"1", "2"}, {"3", "4"}}},
      {"a,b\r1,2\r3,4\r", {"a", "b"}, {{"1", "2"}, {"3", "4"}}},
      {"a,b\n\n\r\n1,2\n\n", {"a", "b"}, {{"1", "2"}}},  // empty lines are skipped
      {" a ,b \n 1.5,2\n", {" a ", "b "}, {{" 1.5", "2"}}},  // never trimmed
      {"a,b\n\"x,y\",\"say \"\"hi\"\"\"\n", {"a", "b"}, {{"x,y", "say \"hi\""}}},
      {"a,b\n\"line1\nline2\",2\n", {"a", "b"}, {{"line1\nline2", "2"}}},
      {"a,b\nx\"y,\"\"\n", {"a", "b"}, {{"x\"y", ""}}},      // a quote inside a field is text
      {"a,b\n\"ab\"cd,2\n", {"a", "b"}, {{"abcd", "2"}}},     // text after the closing quote continues the field
      {"a,b\n1,\n", {"a", "b"}, {{"1", ""}}},
      {"a,b\n1,", {"a", "b"}, {{"1", ""}}},
      {"a,b\n\"open,2", {"a", "b"}, {}},  // unterminated quote: one field up to the end, then a length error
      {"\xEF\xBB\xBFtimestamp,x\n1,2\n", {"timestamp", "x"}, {{"1", "2"}}},
      {"a,b\n", {"a", "b"}, {}},
      {"", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ReadAll got = read_text(c.text);
    EXPECT_EQ(got.header, c.header);
    if (c.text == "a,b\n\"open,2") {
      EXPECT_EQ(got.error,
                "CSV error: record 1 (line: 2, byte: 4): found record with 1 fields, but the previous record has 2 "
                "fields");
      continue;
    }
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.rows, c.rows);
  }
}

TEST(CsvReader, ErrorPositions) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a,b\n1,2\n3\n",
       "CSV error: record 2 (line: 3, byte: 8): found record with 1 fields, but the previous record has 2 fields"},
      {"a,b\n1,2,3\n",
       "CSV error: record 1 (line: 2, byte: 4): found record with 3 fields, but the previous record has 2 fields"},
      // The record number counts the header row; lines count LF bytes, also inside quoted fields.
      {"a,b\n\"x\ny\",2\n3\n",
       "CSV error: record 2 (line: 4, byte: 12): found record with 1 fields, but the previous record has 2 fields"},
      // Empty lines before a record belong to its position.
      {"a,b\n1,2\n\n\n3\n",
       "CSV error: record 2 (line: 3, byte: 8): found record with 1 fields, but the previous record has 2 fields"},
      // With CRLF a record ends at its CR; the LF is taken up by the next record, whose position is that LF.
      {"a,b\r\n1,2\r\n3\r\n",
       "CSV error: record 2 (line: 2, byte: 9): found record with 1 fields, but the previous record has 2 fields"},
      {"a,b\n1,\xff\n",
       "CSV parse error: record 1 (line 2, field: 1, byte: 4): invalid utf-8: invalid UTF-8 in field 1 near byte "
       "index 0"},
      {"a,b\n1,2\nok\xc3\xa9,x\xe2\x82\n",
       "CSV parse error: record 2 (line 3, field: 1, byte: 8): invalid utf-8: invalid UTF-8 in field 1 near byte "
       "index 1"},
      // Surrogates and overlong forms are not UTF-8.
      {"a\n\xed\xa0\x80\n",
       "CSV parse error: record 1 (line 2, field: 0, byte: 2): invalid utf-8: invalid UTF-8 in field 0 near byte "
       "index 0"},
      {"a\n\xc0\xaf\n",
       "CSV parse error: record 1 (line 2, field: 0, byte: 2): invalid utf-8: invalid UTF-8 in field 0 near byte "
       "index 0"},
      // A length error is found before a UTF-8 error in the same record.
      {"a,b\n\xff\n",
       "CSV error: record 1 (line: 2, byte: 4): found record with 1 fields, but the previous record has 2 fields"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_text(c.text).error, c.error);
  }
  // Valid multi-byte text passes.
  EXPECT_EQ(read_text("名前,b\n\xf0\x9f\x98\x80,\xc3\xa9\n").rows, (Rows{{"\xf0\x9f\x98\x80", "\xc3\xa9"}}));
}

TEST(CsvReader, HeaderWithInvalidUtf8IsRefused) {
  CsvReader reader = CsvReader::from_text("a\xff,b\n1,2\n");
  auto h = reader.header();
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().message,
            "CSV parse error: record 0 (line 1, field: 0, byte: 0): invalid utf-8: invalid UTF-8 in field 0 near "
            "byte index 1");
}

TEST(CsvReader, FileAndBufferBoundaries) {
  testing::TempDir dir;
  // Fields and quoted line ends that straddle the 64 KiB read buffer.
  std::string text = "k,v\n";
  std::string big(70000, 'x');
  text += "\"" + big + "\n" + big + "\",1\n";
  text += "2,3\r\n";
  text += "4,5";
  testing::write_text(dir / "f.csv", text);
  auto reader = CsvReader::open(dir / "f.csv");
  ASSERT_TRUE(reader.has_value());
  ReadAll got = read_all(*reader);
  ASSERT_EQ(got.error, "");
  EXPECT_EQ(got.rows, (Rows{{big + "\n" + big, "1"}, {"2", "3"}, {"4", "5"}}));

  auto missing = CsvReader::open(dir / "nope.csv");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, Error::Kind::Io);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

// Collects whatever the parallel reader hands over, slot by slot, as a sink would.
struct CollectSink : CsvRecordSink {
  std::vector<std::string> header_fields;
  Rows rows;
  std::vector<Rows> slots;
  std::size_t batches = 0;
  std::string fail_on;  // a field value that makes the sink refuse its record

  std::expected<void, Error> header(const CsvRecord& h) override {
    for (auto f : h.fields) header_fields.emplace_back(f);
    return {};
  }
  void begin_batch(std::size_t n) override {
    slots.assign(n, {});
    ++batches;
  }
  std::expected<void, Error> record(std::size_t slot, const CsvRecord& r) override {
    if (!fail_on.empty() && r.size() > 0 && r[0] == fail_on)
      return std::unexpected(Error::msg("refused at record " + std::to_string(r.pos.record)));
    slots[slot].emplace_back(r.fields.begin(), r.fields.end());
    return {};
  }
  void end_batch(bool keep) override {
    if (!keep) return;
    for (auto& s : slots)
      for (auto& r : s) rows.push_back(std::move(r));
  }
};

TEST(CsvReader, ParallelReaderAgreesWithSequential) {
  testing::TempDir dir;
  std::mt19937_64 rng(7);
  std::string text = "timestamp,open,close\n";
  for (int i = 0; i < 60000; ++i) {
    text += std::to_string(i) + "," + std::to_string(rng() % 1000) + "." + std::to_string(rng() % 100) + ",";
    text += std::to_string(rng() % 7);
    const auto r = rng() % 10;
    text += r == 0 ? "\r\n" : r == 1 ? "\n\n" : r == 2 ? "\r" : "\n";
  }
  const auto path = dir / "bars.csv";
  testing::write_text(path, text);
  ReadAll expect = read_text(text);
  ASSERT_EQ(expect.error, "");

  for (std::size_t block : {std::size_t{4096}, std::size_t{100000}, std::size_t{32} << 20}) {
    SCOPED_TRACE(block);
    CollectSink sink;
    auto r = read_csv_parallel(path, sink, block);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(sink.header_fields, expect.header);
    EXPECT_EQ(sink.rows, expect.rows);
  }

  // Errors deep in the file come back exactly as the sequential reader words them.
  std::string bad = text;
  const std::size_t at = bad.find("\n40000,");
  bad.insert(at + 1, "1,2\n");
  testing::write_text(path, bad);
  ReadAll bad_seq = read_text(bad);
  ASSERT_NE(bad_seq.error, "");
  CollectSink sink;
  auto r = read_csv_parallel(path, sink, 100000);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, bad_seq.error);

  // A sink's refusal is reported for the first refused record in file order, with its true record number.
  testing::write_text(path, text);
  CollectSink refusing;
  refusing.fail_on = "50000";
  r = read_csv_parallel(path, refusing, 100000);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "refused at record 50001");

  // Quoted text anywhere: the rest is read sequentially, with the same records.
  std::string quoted = text + "\"7\",\"8\n9\",\"10\"\n";
  testing::write_text(path, quoted);
  ReadAll quoted_seq = read_text(quoted);
  CollectSink qsink;
  r = read_csv_parallel(path, qsink, 100000);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(qsink.rows, quoted_seq.rows);
}

// Collects what read_csv_rows hands over, each record in its row.
struct RowsCollector : CsvRowsSink {
  std::vector<std::string> header_fields;
  Rows rows;
  bool header(const CsvRecord& h) override {
    for (auto f : h.fields) header_fields.emplace_back(f);
    return true;
  }
  bool start(std::size_t n) override {
    rows.assign(n, {});
    return true;
  }
  bool record(std::size_t row, const CsvRecord& r) override {
    rows[row].assign(r.fields.begin(), r.fields.end());
    return true;
  }
};

// The fast reader gives exactly the sequential reader's records or declines; it never accepts a file the
// sequential reader refuses. From a file (read in pieces, records cut between them) and from text.
// The split search skips to line ends; it must find what a test of every byte finds, from every start.
TEST(CsvReader, SplitSearchFindsTheFirstSplitPointFromEveryStart) {
  std::mt19937_64 rng(5);
  const char alphabet[] = {'a', ',', '\n', '\r'};
  for (int round = 0; round < 200; ++round) {
    std::string text;
    const std::size_t n = rng() % 40;
    for (std::size_t i = 0; i < n; ++i) {
      // Long stretches without a line end now and then, as at a file's tail.
      if (rng() % 8 == 0) text.append(rng() % 30, 'x');
      text += alphabet[rng() % 4];
    }
    for (std::size_t from = 0; from <= text.size(); ++from) {
      std::optional<std::size_t> want;
      for (std::size_t i = from; i < text.size() && !want; ++i)
        if (is_split(text.data(), i)) want = i;
      EXPECT_EQ(first_split(text, from), want) << ::testing::PrintToString(text) << " from " << from;
    }
  }
}

TEST(CsvReader, RowsReaderAgreesWithSequentialOrDeclines) {
  testing::TempDir dir;
  std::mt19937_64 rng(11);
  // Over two of the reader's 1 MiB pieces, with every line-end form.
  std::string big = "timestamp,open,close\n";
  for (int i = 0; i < 150000; ++i) {
    big += std::to_string(i) + "," + std::to_string(rng() % 1000) + "." + std::to_string(rng() % 100) + ",";
    big += std::to_string(rng() % 7);
    const auto r = rng() % 10;
    big += r == 0 ? "\r\n" : r == 1 ? "\n\n" : r == 2 ? "\r" : "\n";
  }
  std::string big_bad = big;
  big_bad.insert(big_bad.find("\n120000,") + 1, "1,2\n");
  struct Case {
    const char* what;
    std::string text;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"large", big, true},
      {"large, a short record deep inside", big_bad, false},
      {"last record without a line end", "a,b\n1,2\n3,4", true},
      {"CR LF, body starting with LF", "a,b\r\n1,2\r\n\r\n3,4\r\n", true},
      {"CR only", "a,b\r1,2\r3,4\r", true},
      {"empty lines before and after", "a,b\n\n\n1,\n,2\n\n", true},
      {"byte-order mark", "\xEF\xBB\xBF" "a,b\n1,2\n", true},
      {"no records", "a,b\n", false},
      {"no line end after the header", "a,b", false},
      {"empty", "", false},
      {"quotes", "a,b\n\"1\",2\n", false},
      {"not ASCII", "a,b\n\xC3\xA9,2\n", false},
      {"too many fields", "a,b\n1,2,3\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ReadAll expect = read_text(c.text);
    testing::write_text(dir / "f.csv", c.text);
    RowsCollector from_file, from_text;
    const bool file_taken = read_csv_rows(dir / "f.csv", from_file);
    const bool text_taken = read_csv_text_rows(c.text, from_text);
    EXPECT_EQ(file_taken, c.taken);
    EXPECT_EQ(text_taken, c.taken);
    if (!c.taken) continue;
    ASSERT_EQ(expect.error, "");
    EXPECT_EQ(from_file.header_fields, expect.header);
    EXPECT_EQ(from_file.rows, expect.rows);
    EXPECT_EQ(from_text.rows, expect.rows);
  }
}

}  // namespace
}  // namespace zeph
