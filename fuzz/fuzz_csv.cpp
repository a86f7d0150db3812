// Fuzz target for the CSV reader and the bar loader: any bytes either read or fail with the reader's error, never
// crash or read out of bounds; the parallel reader agrees with the sequential one record for record and error for
// error, and the fast reader gives its records or declines; load_csv_bars gives the bars (or the error) that the
// shared strict parsers give, from the columns the header names (any order, any case, each once) or else the first
// six; the server's readers, where they accept the text, give the same bars and agree with each other.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>
#include <array>
#include <optional>

#include "base/number_text.h"
#include "base/time_text.h"
#include "data/bar_columns.h"
#include "data/bar_files.h"
#include "data/csv_reader.h"
#include "data/dataset_reader.h"
#include "support/scratch.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;

struct Outcome {
  std::vector<std::string> header;
  Rows rows;
  std::string error;
};

Outcome read_sequential(std::string_view text) {
  Outcome out;
  zeph::CsvReader reader = zeph::CsvReader::from_text(text);
  auto h = reader.header();
  if (!h) {  // the parallel reader needs a readable header row, as every reader with column names does
    out.error = h.error().message;
    return out;
  }
  for (auto f : (*h)->fields) out.header.emplace_back(f);
  zeph::CsvRecord rec;
  for (;;) {
    auto more = reader.next(rec);
    if (!more) {
      out.error = more.error().message;
      return out;
    }
    if (!*more) return out;
    if (rec.size() != (*h)->size()) std::abort();
    out.rows.emplace_back(rec.fields.begin(), rec.fields.end());
  }
}

struct Sink : zeph::CsvRecordSink {
  Outcome out;
  std::vector<Rows> slots;
  std::expected<void, zeph::Error> header(const zeph::CsvRecord& h) override {
    for (auto f : h.fields) out.header.emplace_back(f);
    return {};
  }
  void begin_batch(std::size_t n) override { slots.assign(n, {}); }
  std::expected<void, zeph::Error> record(std::size_t slot, const zeph::CsvRecord& r) override {
    slots[slot].emplace_back(r.fields.begin(), r.fields.end());
    return {};
  }
  void end_batch(bool keep) override {
    if (!keep) return;
    for (auto& s : slots)
      for (auto& r : s) out.rows.push_back(std::move(r));
  }
};

// What the fast reader hands over, each record in its row.
struct FastRows : zeph::CsvRowsSink {
  Outcome out;
  bool header(const zeph::CsvRecord& h) override {
    for (auto f : h.fields) out.header.emplace_back(f);
    return true;
  }
  bool start(std::size_t n) override {
    out.rows.assign(n, {});
    return true;
  }
  bool record(std::size_t row, const zeph::CsvRecord& r) override {
    out.rows[row].assign(r.fields.begin(), r.fields.end());
    return true;
  }
};

const std::filesystem::path& scratch() {
  static const std::filesystem::path p = zeph::fuzz::scratch_dir() / "input.csv";
  return p;
}

bool same_double(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool same_bars(const std::vector<zeph::Bar>& a, const std::vector<zeph::Bar>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].timestamp != b[i].timestamp || !same_double(a[i].open, b[i].open) ||
        !same_double(a[i].high, b[i].high) || !same_double(a[i].low, b[i].low) ||
        !same_double(a[i].close, b[i].close) || !same_double(a[i].volume, b[i].volume))
      return false;
  }
  return true;
}

std::string folded(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The field of each bar column: the first header name equal to it without ASCII case, when all six are named.
std::optional<std::array<std::size_t, 6>> named_fields(const std::vector<std::string>& header) {
  static const char* const kNames[] = {"timestamp", "open", "high", "low", "close", "volume"};
  std::array<std::size_t, 6> at{};
  for (std::size_t c = 0; c < 6; ++c) {
    std::size_t k = 0;
    while (k < header.size() && folded(header[k]) != kNames[c]) ++k;
    if (k == header.size()) return std::nullopt;
    at[c] = k;
  }
  return at;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Outcome seq = read_sequential(text);

  if (!zeph::fuzz::write_scratch_file(scratch(), text)) return 0;
  Sink sink;
  auto r = zeph::read_csv_parallel(scratch(), sink, 4096);
  if (r.has_value() != seq.error.empty()) std::abort();
  if (!r && r.error().message != seq.error) std::abort();
  if (r && sink.out.header != seq.header) std::abort();
  if (r && sink.out.rows != seq.rows) std::abort();

  // The fast reader takes only what the sequential one reads without an error, and gives the same records.
  for (bool from_file : {true, false}) {
    FastRows rows;
    const bool taken = from_file ? zeph::read_csv_rows(scratch(), rows) : zeph::read_csv_text_rows(text, rows);
    if (taken && (!seq.error.empty() || rows.out.header != seq.header || rows.out.rows != seq.rows)) std::abort();
  }

  // The bar loader against the strict parsers applied to the sequential records.
  auto bars = zeph::load_csv_bars(scratch());
  const auto by_name = named_fields(seq.header);
  const std::array<std::size_t, 6> field = by_name.value_or(std::array<std::size_t, 6>{0, 1, 2, 3, 4, 5});
  // Which named headers the loaders refuse (a bar column named twice under any of its names, a feature named twice,
  // two time columns) and where they find the columns is the header rule's, with its own table test: the model
  // takes its verdict, and models the rows only where the rule reads the six fields the model found.
  std::optional<std::string> header_refusal;
  bool modelled = by_name.has_value();
  if (by_name) {
    zeph::CsvRecord first;
    for (const auto& f : seq.header) first.fields.emplace_back(f);
    auto verdict = zeph::read_bar_header(first, "input.csv");
    if (!verdict)
      header_refusal = std::move(verdict.error());
    else if (verdict->layout.split_time() || verdict->layout.field != *by_name)
      modelled = false;
  }
  std::string expect_error;
  std::vector<zeph::Bar> expect;
  for (const auto& row : seq.rows) {
    if (!by_name && row.size() < 6) {
      expect_error = "CSV record must have at least 6 fields, got " + std::to_string(row.size());
      break;
    }
    zeph::Bar b;
    // A cell is read without the white space around it, as pandas reads a number: a date too.
    auto ts = zeph::parse_timestamp_field(zeph::number_cell_text(row[field[0]]));
    if (!ts) {
      expect_error = scratch().string() + ": data row " + std::to_string(expect.size() + 1) + ": " + ts.error() +
                     " (" + std::string(zeph::timestamp_forms()) + ")";
      break;
    }
    b.timestamp = *ts;
    double* dst[5] = {&b.open, &b.high, &b.low, &b.close, &b.volume};
    for (std::size_t k = 0; k < 5 && expect_error.empty(); ++k) {
      auto v = zeph::parse_float_strict(zeph::number_cell_text(row[field[k + 1]]));
      if (!v)
        expect_error = v.error();
      else
        *dst[k] = *v;
    }
    if (!expect_error.empty()) break;
    expect.push_back(b);
  }
  if (expect_error.empty()) expect_error = seq.error;  // the reader's own error comes after every good record
  if (header_refusal) expect_error = *header_refusal;

  // The server's readers: the same answer from both, and where they accept the text, the command line's bars.
  auto served = zeph::detail::read_validated_csv(text, "upload", std::nullopt);
  auto served_parallel = zeph::detail::read_validated_csv_parallel(text, "upload", std::nullopt);
  if (served.has_value() != served_parallel.has_value()) std::abort();
  if (!served && served.error() != served_parallel.error()) std::abort();
  // Below, the model reads a header that names the six bar columns; which other first rows are a header, data or a
  // refusal is the header rule's own table test.
  if (!modelled) return 0;
  if (served && (!same_bars(served->bars, served_parallel->bars) || !expect_error.empty() ||
                 !same_bars(served->bars, expect)))
    std::abort();

  // Refused where the strict parsers refuse a record; the text of the refusal (file, data row, column, value and
  // advice) is the readers' own tests' to pin.
  if (!expect_error.empty()) {
    if (bars) std::abort();
    return 0;
  }
  if (!bars || !same_bars(*bars, expect)) std::abort();
  return 0;
}
