// The command line's data files: bar, signal and feature CSV files and .chunk bar files; the .fchunk readers and
// the writers of the binary forms come with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "data/bar_columns.h"
#include "data/bar_file_writers.h"
#include "data/csv_reader.h"
#include "data/feature_chunks.h"
#include "engine/feature_table.h"
#include "engine/bar.h"
#include "strategy/compiled_rules.h"

namespace zeph {

struct SignalBars {
  std::vector<Bar> bars;
  std::vector<BarSignal> signals;  // one per bar
  // Signal cells that are not exactly -1, 0 or 1 (a pandas "1.0", an empty cell, a 2): the engine opens nothing
  // for them, so the command reports how many there were and the first one.
  std::size_t odd_signals = 0;
  std::string first_odd_signal;
  std::size_t first_odd_signal_row = 0;  // 1-based data row
};

// Bar CSV, read as read_bar_header says (by name, by position without a header, or refused); every error names
// the file, the data row, the column and the text.
std::expected<std::vector<Bar>, Error> load_csv_bars(const std::filesystem::path& path);
// Signal CSV: a bar CSV (bar columns as for load_csv_bars), the signal column found by its header name (exact, else
// in any letter case), and optional "take_profit" / "stop_loss" columns. A signal cell holds an integer, written
// as one or as a float with nothing after the point ("1.0", as pandas writes it).
std::expected<SignalBars, Error> load_csv_with_signals(const std::filesystem::path& path,
                                                       std::string_view signal_column);
// Feature CSV: each row holds every header name that has a number in it (a repeated name keeps the later column's
// value); a cell that is empty, NaN or text (a symbol column) holds no value, as on every path that reads features.
std::expected<FeatureTable, Error> load_csv_features(const std::filesystem::path& path);
// A bar CSV that is its own feature CSV, read once: the bars as load_csv_bars gives them (and its errors), and the
// feature table as load_csv_features gives it.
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

// A .chunk's bars for a run: floor(size / 48) records, checked as check_bar_file checks them with `order`. The
// pieces of the file are read into huge-page backed memory and checked on the pool, each by one thread as soon as
// it has read it, so the file is touched once. The bars live as long as the object.
class BarChunk {
 public:
  std::span<const Bar> bars() const { return {data_.get(), count_}; }

 private:
  friend std::expected<BarChunk, Error> read_bar_chunk(const std::filesystem::path& path, TimeOrder order);
  struct Free {
    std::size_t bytes;
    void operator()(Bar* p) const noexcept;
  };
  std::unique_ptr<Bar, Free> data_;
  std::size_t count_ = 0;
};
// The file's errors and the check's refusal (see check_bar_file) as they come; a file without bars is refused.
std::expected<BarChunk, Error> read_bar_chunk(const std::filesystem::path& path, TimeOrder order);

// The bar check of the command line's readers (see find_bar_fault) with `order` as the command needs it. The
// refusal names the file, the 1-based data row and the values.
std::expected<void, Error> check_bar_file(std::span<const Bar> bars, const std::filesystem::path& path,
                                          TimeOrder order);

// A bar CSV read row by row (the converters write each bar as it comes): columns by name where the header names
// them, else by position; each bar checked as it is read, its timestamp at least the one before (as the backtests
// ask), and a millisecond timestamp column refused at the end. Our own refusals name the file and the data row; the CSV
// reader's errors come as they are.
class BarCsvRows {
 public:
  static std::expected<BarCsvRows, Error> open(const std::filesystem::path& path);
  // The next bar; false at the end.
  std::expected<bool, Error> next(Bar& bar);

 private:
  BarCsvRows(CsvReader reader, const BarLayout& layout, std::filesystem::path path);
  CsvReader reader_;
  BarLayout layout_;
  std::filesystem::path path_;
  CsvRecord rec_;
  std::uint64_t rows_ = 0;
  std::int64_t first_ = 0;
  std::int64_t previous_ = 0;
  std::int64_t min_timestamp_ = std::numeric_limits<std::int64_t>::max();
  bool first_is_data_ = false;  // the header record is the first bar
};

// A CSV reader's error as a command reports it: the file, the 1-based data row when known, and what to do with a
// file that is not UTF-8. Texts that already name the file stay as they are.
Error csv_read_fault(Error e, const std::filesystem::path& path, std::optional<std::uint64_t> row);

// By the last extension, compared byte for byte: "chunk" is a .chunk, anything else a bar CSV.
std::expected<std::vector<Bar>, Error> load_data(const std::filesystem::path& path);
// A signal CSV; a ".chunk" path is refused ("Binary chunk files don't support signal data. Use CSV format.").
std::expected<SignalBars, Error> load_data_with_signals(const std::filesystem::path& path,
                                                        std::string_view signal_column);

// A feature CSV record as a .fchunk row, in field order: feature_cell_value of each cell, except the key field (or
// the date and the time of day read together) that holds its time, as feature_key_value reads it.
void feature_record_values(const CsvRecord& rec, const FeatureKey& key, std::vector<double>& into);

}  // namespace zeph
