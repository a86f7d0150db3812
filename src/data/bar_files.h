// The command line's data files: bar, signal and feature CSV files, .chunk bar files and .fchunk feature files
// with their column list, the two ways of aligning .fchunk rows to bars, and the writers of the binary forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "engine/feature_table.h"
#include "engine/bar.h"
#include "strategy/compiled_rules.h"

namespace zeph {

// A whole file mapped read-only. A zero-length file maps as empty. The descriptor is closed once mapped; the
// mapping lives as long as the object.
class MappedFile {
 public:
  static std::expected<MappedFile, Error> open(const std::filesystem::path& path);

  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  const std::byte* data() const { return static_cast<const std::byte*>(addr_); }
  std::size_t size() const { return size_; }
  std::span<const std::byte> bytes() const { return {data(), size_}; }

 private:
  void* addr_ = nullptr;
  std::size_t size_ = 0;
};

struct SignalBars {
  std::vector<Bar> bars;
  std::vector<BarSignal> signals;  // one per bar
  // Signal cells that are not exactly -1, 0 or 1 (a pandas "1.0", an empty cell, a 2): the engine opens nothing
  // for them, so the command reports how many there were and the first one.
  std::size_t odd_signals = 0;
  std::string first_odd_signal;
  std::size_t first_odd_signal_row = 0;  // 1-based data row
};

// Bar CSV: columns 0..5 by position (timestamp text, then open, high, low, close, volume as numbers).
std::expected<std::vector<Bar>, Error> load_csv_bars(const std::filesystem::path& path);
// Signal CSV: a bar CSV with an integer timestamp, the signal column found by its exact header name, and optional
// "take_profit" / "stop_loss" columns.
std::expected<SignalBars, Error> load_csv_with_signals(const std::filesystem::path& path,
                                                       std::string_view signal_column);
// Feature CSV: every cell of every column is a number; each row holds every header name (a repeated name keeps
// the later column's value).
std::expected<FeatureTable, Error> load_csv_features(const std::filesystem::path& path);
// A bar CSV that is its own feature CSV, read once: the bars as load_csv_bars gives them (and its errors), and the
// feature table as load_csv_features gives it, or its error. A bar error anywhere wins over a feature error, as
// when the file is read twice, bars first.
struct CsvBarsAndFeatures {
  std::vector<Bar> bars;
  std::expected<FeatureTable, Error> features;
};
std::expected<CsvBarsAndFeatures, Error> load_csv_bars_and_features(const std::filesystem::path& path);

// One slot of a parallel CSV read into bars and feature cells (row-major), kept from batch to batch.
struct CsvBarCellsSlot {
  std::vector<Bar> bars;
  std::vector<double> cells;
  void clear() {
    bars.clear();
    cells.clear();
  }
};

// .chunk: floor(size / 48) records copied out of a read-only mapping, so the file may change afterwards.
std::expected<std::vector<Bar>, Error> load_bar_chunk(const std::filesystem::path& path);

// A .chunk used in place: floor(size / 48) bars straight from a read-only mapping, no copy. The bars live as
// long as the object.
struct BarChunk {
  MappedFile file;

  std::span<const Bar> bars() const {
    return {reinterpret_cast<const Bar*>(file.data()), file.size() / sizeof(Bar)};
  }
};
std::expected<BarChunk, Error> map_bar_chunk(const std::filesystem::path& path);

// A mapped .fchunk and its column names. Row r, column c is the float at byte (r * C + c) * 8.
struct FeatureChunk {
  MappedFile file;
  std::vector<std::string> names;

  std::size_t rows() const { return names.empty() ? 0 : file.size() / 8 / names.size(); }
  double value(std::size_t row, std::size_t col) const {
    double v;
    std::memcpy(&v, file.data() + (row * names.size() + col) * 8, sizeof v);
    return v;
  }
};

// The column-list file beside a .fchunk. The command line replaces the last extension with "fchunk.headers"
// (prices.bin -> prices.fchunk.headers); the server appends ".headers" (prices.bin -> prices.bin.headers).
std::filesystem::path cli_features_headers_path(const std::filesystem::path& fchunk);
std::filesystem::path server_features_headers_path(const std::filesystem::path& fchunk);

// Maps a .fchunk and reads its column list from the command line's headers file.
std::expected<FeatureChunk, Error> load_features_chunk(const std::filesystem::path& path);

// A .fchunk read a block of rows at a time instead of mapped whole: a run that reads each row once then touches
// one small buffer, not every page of the file (the first touch of a page costs more than copying it).
class FeatureChunkFile {
 public:
  // Opens the file and reads its column list from the command line's headers file.
  static std::expected<FeatureChunkFile, Error> open(const std::filesystem::path& path);

  const std::vector<std::string>& names() const { return names_; }
  // Whole rows in the file; 0 without columns.
  std::size_t rows() const;
  // Rows [first, first + count) into `into` (count * names().size() values, row-major). A file cut short since
  // it was opened is an error.
  std::expected<void, Error> read_rows(std::size_t first, std::size_t count, double* into) const;

 private:
  UniqueFd fd_;
  std::uint64_t size_ = 0;
  std::vector<std::string> names_;
};

// Row i of the chunk for bar i, every cell present (NaN as stored). A chunk with fewer rows than bars is refused
// with "Feature chunk has {} rows but there are {} bars"; extra rows are ignored.
std::expected<FeatureTable, Error> align_features_by_row(const FeatureChunk& chunk, std::size_t bar_count);
// The same rows read in place from the mapping, for as long as `chunk` lives; refused in the same way.
std::expected<RowMajorFeatures, Error> features_by_row_in_place(const FeatureChunk& chunk, std::size_t bar_count);
// Row-major feature rows wherever they are kept: `read` gives rows [first, first + count) (count * names.size()
// values), in `scratch` or in place; it may be called from several threads at once, each with its own scratch.
struct FeatureRowSource {
  const std::vector<std::string>& names;
  std::size_t rows = 0;
  std::function<std::expected<const double*, Error>(std::size_t first, std::size_t count,
                                                    std::vector<double>& scratch)>
      read;
};

// The common shape of a feature file, in one read: row i is bar i's (its key, as below, equals the bar's timestamp)
// and the keys rise strictly over every row, so no later row can take a bar's place. The rows are then copied
// straight into columns. Nothing (and no error) when the rows are of another shape.
std::expected<std::optional<FeatureTable>, Error> align_features_row_by_row(const FeatureRowSource& source,
                                                                           std::span<const Bar> bars);
// Rows matched to bars by timestamp: key column "timestamp", else column 0, truncated toward zero (saturating,
// NaN as 0); a later row with the same key wins; a bar without a matching row gets a row with no cells. Rows of
// the common shape are copied as above; others are merged with the bars in key order, with no per-key allocation.
FeatureTable align_features_by_timestamp(const FeatureChunk& chunk, std::span<const Bar> bars);

// Bars a backtest can trust: timestamps never go back (equal ones pass) and open, high, low and close are finite.
// The refusal names the file, the 1-based data row and the values.
std::expected<void, Error> check_backtest_bars(std::span<const Bar> bars, const std::filesystem::path& path);

// By the last extension, compared byte for byte: "chunk" is a .chunk, anything else a bar CSV.
std::expected<std::vector<Bar>, Error> load_data(const std::filesystem::path& path);
// A signal CSV; a ".chunk" path is refused ("Binary chunk files don't support signal data. Use CSV format.").
std::expected<SignalBars, Error> load_data_with_signals(const std::filesystem::path& path,
                                                        std::string_view signal_column);

// What a feature CSV cell becomes in a .fchunk: its number, else its timestamp as a float, else NaN.
double feature_cell_value(std::string_view cell);

// Streams records into a temporary file beside the target, through a buffer; commit() flushes, fsyncs and
// renames it over the target. Destroyed without commit, it removes the temporary file and leaves the target as
// it was.
class BinaryFileWriter {
 public:
  static std::expected<BinaryFileWriter, Error> create(const std::filesystem::path& target);

  BinaryFileWriter(BinaryFileWriter&& other) noexcept;
  BinaryFileWriter& operator=(BinaryFileWriter&&) = delete;
  BinaryFileWriter(const BinaryFileWriter&) = delete;
  BinaryFileWriter& operator=(const BinaryFileWriter&) = delete;
  ~BinaryFileWriter();

  std::expected<void, Error> write(const void* data, std::size_t n);
  std::expected<void, Error> write_bar(const Bar& bar) { return write(&bar, sizeof bar); }
  std::expected<void, Error> write_value(double v) { return write(&v, sizeof v); }
  // Flushes, fsyncs and closes the temporary file without renaming it; commit() then only renames. Lets a pair
  // of files be made complete before either replaces its target.
  std::expected<void, Error> finish();
  std::expected<void, Error> commit();

  std::uint64_t bytes_written() const { return written_; }
  const std::filesystem::path& temp_path() const { return temp_; }

 private:
  BinaryFileWriter(int fd, std::filesystem::path target, std::filesystem::path temp);
  std::expected<void, Error> flush();
  void start_writeback() noexcept;

  int fd_ = -1;
  std::filesystem::path target_, temp_;
  std::vector<char> buf_;
  std::uint64_t written_ = 0;
  std::uint64_t writeback_from_ = 0;  // bytes before this offset have been handed to the disk
  bool committed_ = false;
  bool finished_ = false;
};

// Finishes both files, then renames both: a failure before the renames leaves both targets as they were.
std::expected<void, Error> commit_pair(BinaryFileWriter& first, BinaryFileWriter& second);

std::expected<void, Error> write_bar_chunk(const std::filesystem::path& path, std::span<const Bar> bars);

// The column list as a JSON array of strings: pretty (two-space indent, one name per line, no final line end)
// as the command line writes it, or compact as the server writes it. Written atomically.
enum class HeadersLayout { Pretty, Compact };
std::string features_headers_text(const std::vector<std::string>& names, HeadersLayout layout);
std::expected<void, Error> write_features_headers(const std::filesystem::path& headers_path,
                                                  const std::vector<std::string>& names, HeadersLayout layout);
// A whole .fchunk from row-major values (values.size() a multiple of names.size()) and its command-line headers
// file; neither target is replaced unless both files were written whole.
std::expected<void, Error> write_features_chunk(const std::filesystem::path& path,
                                                const std::vector<std::string>& names,
                                                std::span<const double> values);

}  // namespace zeph
