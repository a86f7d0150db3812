// Readers of the command line's bar, signal and feature CSV files and of .chunk bar files.
#include "data/bar_files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <optional>
#include <utility>
#include <cerrno>
#include <charconv>
#include <limits>
#include <new>
#include <system_error>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include "base/files.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/large_buffer.h"
#include "base/number_text.h"
#include "base/numeric.h"
#include "base/time_text.h"
#include "data/bar_columns.h"
#include "data/csv_reader.h"
#include "data/data_file_io.h"
#include "data/plain_decimal.h"

namespace zeph {

static_assert(std::endian::native == std::endian::little, "the binary files are little-endian and read in place");

using data_files::io_error;
using data_files::read_fully;

namespace {

// The common shapes of the bar columns (plain decimal integers and decimals without a '+' sign) parse with
// from_chars directly; anything else, and every failure, goes through the shared strict parsers. For these
// shapes the strict parsers accept exactly what from_chars accepts in full and give the same value (they are
// built on it), so the result is the same either way, only sooner.
inline bool plain_number_chars(std::string_view s, bool allow_fraction) {
  if (s.empty() || s.size() > 40) return false;
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || c == '-' ||
                    (allow_fraction && (c == '.' || c == 'e' || c == 'E' || c == '+'));
    if (!ok) return false;
  }
  return s.front() != '+';
}

std::expected<std::int64_t, std::string> fast_timestamp(std::string_view s) {
  std::int64_t v;
  if (plain_number_chars(s, false)) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return v;
  }
  return parse_timestamp_field(s);
}

std::expected<double, std::string> fast_float(std::string_view s) {
  if (auto plain = parse_plain_decimal(s)) return *plain;
  double v;
  if (plain_number_chars(s, true)) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return v;
  }
  return parse_float_strict(s);
}

// One bar from the layout's fields. A refused timestamp is a Message naming the text and the forms that are read
// (the readers place it at its row); a refused number is the strict parser's Number error.
std::expected<Bar, Error> parse_bar(const CsvRecord& rec, const BarLayout& layout) {
  Bar b;
  const std::string_view ts_text = rec[layout.field[0]];
  auto ts = fast_timestamp(ts_text);
  if (!ts) return std::unexpected(Error::msg(timestamp_text_fault(ts_text)));
  b.timestamp = *ts;
  double* dst[5] = {&b.open, &b.high, &b.low, &b.close, &b.volume};
  for (std::size_t k = 0; k < 5; ++k) {
    auto v = fast_float(rec[layout.field[k + 1]]);
    if (!v) return std::unexpected(Error::number(v.error()));
    *dst[k] = *v;
  }
  return b;
}

// A bar error at its row: our own texts gain the file and the 1-based data row; the library's keep their form.
Error at_row(Error e, const std::filesystem::path& path, std::uint64_t row) {
  if (e.kind != Error::Kind::Message) return e;
  e.message = fmt::format("{}: data row {}: {}", path.string(), row, e.message);
  return e;
}

// The feature value of a field that is also a bar column: the bar's own parse, so the same value. A timestamp
// keeps its number as written and, given as a date, its Unix seconds.
double bar_field_cell(const Bar& bar, int column, std::string_view text) {
  if (column == 0) {
    if (auto x = fast_float(text)) return *x;
  }
  return bar_column_value(bar, column);
}

// Per field: the bar column it holds (when bars are read), or -1.
std::vector<int> bar_columns_of_fields(const BarLayout& layout, std::size_t width, bool bars) {
  std::vector<int> which(width, -1);
  if (bars)
    for (std::size_t k = 0; k < width; ++k) which[k] = layout.column_of(k);
  return which;
}

std::string feature_cell_error(const CsvRecord& rec, std::size_t field, const std::string& why) {
  return fmt::format("CSV deserialize error: record {} (line: {}, byte: {}): field {}: {}", rec.pos.record,
                     rec.pos.line, rec.pos.byte, field, why);
}

// Where a feature field goes: the table's column of its header name.
struct FieldCopy {
  std::size_t field, column;
};

// The header's names as columns of `table`, in header order. Of two fields with one name the later one's cells
// are kept: only it is copied.
std::vector<FieldCopy> add_feature_columns(FeatureTable& table, const CsvRecord& header) {
  const std::size_t width = header.size();
  std::vector<std::size_t> col(width);
  for (std::size_t k = 0; k < width; ++k) col[k] = table.add_column(header[k]);
  std::vector<FieldCopy> copies;
  for (std::size_t k = 0; k < width; ++k) {
    bool last = true;
    for (std::size_t j = k + 1; j < width && last; ++j) last = col[j] != col[k];
    if (last) copies.push_back({k, col[k]});
  }
  return copies;
}

// What one read of a bar CSV gives, as much of it as was asked for.
struct CsvColumns {
  struct Want {
    bool bars = false;
    bool features = false;
  };
  std::vector<Bar> bars;
  FeatureTable table;
  std::optional<Error> feature_error;  // the first feature cell that is not a number, when bars are wanted too
};

// The common file (see read_csv_rows) parsed straight into the final bars and columns, sized once from the
// record count: no per-range buffers, nothing copied, no cell written twice. Any record it would have to refuse
// declines the file, and the ordinary read then gives the exact error.
class CsvColumnsRows final : public CsvRowsSink {
 public:
  explicit CsvColumnsRows(CsvColumns::Want want) : want_(want) {}

  bool header(const CsvRecord& header) override {
    width_ = header.size();
    layout_ = bar_layout(header);
    if (want_.bars && width_ < layout_.min_fields()) return false;
    which_ = bar_columns_of_fields(layout_, width_, want_.bars);
    if (want_.features) copies_ = add_feature_columns(out.table, header);
    return true;
  }

  bool start(std::size_t rows) override {
    if (want_.bars) {
      out.bars.reserve(rows);
      // The pages are mapped on the pool, so their first clearing is spread over threads; the vector's own
      // zeroing then runs over mapped pages.
      auto* base = reinterpret_cast<char*>(out.bars.data());
      const std::size_t bytes = rows * sizeof(Bar);
      tbb::parallel_for(std::size_t{0}, (bytes + kHugePageBytes - 1) / kHugePageBytes, [&](std::size_t i) {
        populate_large(base + i * kHugePageBytes, std::min(kHugePageBytes, bytes - i * kHugePageBytes));
      });
      out.bars.resize(rows);
    }
    if (want_.features) {
      out.table.resize_rows_for_fill(rows);
      to_.assign(width_, nullptr);
      for (const FieldCopy& c : copies_) to_[c.field] = out.table.fill_column(c.column).data();
    }
    return true;
  }

  bool record(std::size_t row, const CsvRecord& rec) override {
    Bar bar;
    if (want_.bars) {
      auto parsed = parse_bar(rec, layout_);
      if (!parsed) return false;
      bar = *parsed;
      out.bars[row] = bar;
    }
    if (!want_.features) return true;
    for (std::size_t k = 0; k < width_; ++k) {
      double v;
      if (which_[k] >= 0) {
        v = bar_field_cell(bar, which_[k], rec[k]);
      } else {
        auto x = fast_float(rec[k]);
        if (!x) return false;
        v = *x;
      }
      if (to_[k] != nullptr) to_[k][row] = v;
    }
    return true;
  }

  CsvColumns out;

 private:
  CsvColumns::Want want_;
  std::size_t width_ = 0;
  BarLayout layout_;
  std::vector<int> which_;  // per field: the bar column it holds, or -1
  std::vector<FieldCopy> copies_;
  std::vector<double*> to_;  // per field: its column's cells, or null for a field a later one of its name replaces
};

// Bars and feature columns of a CSV file from one parallel read. Each slot of a batch parses into its own buffers,
// kept from batch to batch; a kept batch is then copied into the final bars and columns, which are sized once from
// the first batch's density (huge pages) and grow only if that estimate falls short.
class CsvColumnsSink final : public SlotBuffersSink<CsvBarCellsSlot> {
 public:
  using Want = CsvColumns::Want;
  CsvColumnsSink(Want want, std::uint64_t file_size, std::filesystem::path path)
      : want_(want), file_size_(file_size), path_(std::move(path)) {}

  std::expected<void, Error> header(const CsvRecord& header) override {
    width_ = header.size();
    layout_ = bar_layout(header);
    which_ = bar_columns_of_fields(layout_, width_, want_.bars);
    if (want_.features) copies_ = add_feature_columns(table, header);
    return {};
  }

  std::expected<void, Error> record(std::size_t slot, const CsvRecord& rec) override {
    auto& s = slots_[slot];
    if (want_.bars) {
      if (rec.size() < layout_.min_fields())
        return std::unexpected(Error::msg(fmt::format("CSV record must have at least 6 fields, got {}", rec.size())));
      auto bar = parse_bar(rec, layout_);
      if (!bar) return std::unexpected(at_row(std::move(bar.error()), path_, rec.pos.record));
      s.bars.push_back(*bar);
    }
    if (!want_.features || feature_error) return {};
    const std::size_t at = s.cells.size();
    s.cells.resize(at + width_);
    for (std::size_t k = 0; k < width_; ++k) {
      if (which_[k] >= 0) {
        s.cells[at + k] = bar_field_cell(s.bars.back(), which_[k], rec[k]);
        continue;
      }
      auto v = fast_float(rec[k]);
      if (v) {
        s.cells[at + k] = *v;
        continue;
      }
      // The error needs the record's exact position, which only a sequential read has: a parallel batch is read
      // again that way. With bars wanted as well, a bar error further on is the one reported (the bars are read
      // first), so the feature error waits while the bars go on.
      if (!exact_) return std::unexpected(Error::msg(""));
      Error e = Error::csv(feature_cell_error(rec, k, v.error()));
      if (!want_.bars) return std::unexpected(std::move(e));
      feature_error = std::move(e);
      s.cells.resize(at);
      return {};
    }
    return {};
  }

  void end_batch(bool keep) override {
    if (!keep) return;
    std::size_t add = 0;
    for (std::size_t s = 0; s < used_; ++s) add += rows_of(slots_[s]);
    if (add == 0) return;
    if (rows_ == 0) reserve(estimate(add));
    if (rows_ + add > capacity_) reserve(std::max(rows_ + add, capacity_ + capacity_ / 2));
    std::vector<std::size_t> first(used_);
    for (std::size_t s = 0, at = rows_; s < used_; ++s) {
      first[s] = at;
      at += rows_of(slots_[s]);
    }
    tbb::parallel_for(std::size_t{0}, used_, [&](std::size_t s) {
      const auto& slot = slots_[s];
      if (want_.bars) std::copy(slot.bars.begin(), slot.bars.end(), bars.begin() + first[s]);
      if (!want_.features || width_ == 0) return;
      const std::size_t rows = slot.cells.size() / width_;
      for (const FieldCopy& c : copies_) {
        double* to = dest_[c.column] + first[s];
        const double* from = slot.cells.data() + c.field;
        for (std::size_t r = 0; r < rows; ++r) to[r] = from[r * width_];
      }
    });
    rows_ += add;
  }

  // Trims the results to the rows read.
  void finish() {
    if (want_.bars) bars.resize(rows_);
    if (want_.features) table.resize_rows(rows_);
  }
  void set_batch_bytes_hint(std::uint64_t n) { batch_bytes_hint_ = n; }

  std::vector<Bar> bars;
  FeatureTable table;
  std::optional<Error> feature_error;  // the first feature cell that is not a number, when bars are wanted too

 private:
  std::size_t rows_of(const CsvBarCellsSlot& s) const {
    return want_.bars ? s.bars.size() : (width_ == 0 ? 0 : s.cells.size() / width_);
  }
  // Rows for the whole file from the first batch's bytes per row, a little over so it is not outgrown.
  std::size_t estimate(std::size_t rows) const {
    if (batch_bytes_hint_ == 0) return rows;
    const double per_row = static_cast<double>(batch_bytes_hint_) / static_cast<double>(rows);
    return std::max(rows, static_cast<std::size_t>(static_cast<double>(file_size_) / per_row * 1.02) + 16);
  }
  void reserve(std::size_t rows) {
    if (want_.bars) {
      if (bars.capacity() < rows) {
        std::vector<Bar> grown;
        grown.reserve(rows);
        advise_huge_pages(grown.data(), rows * sizeof(Bar));
        grown.assign(bars.begin(), bars.begin() + static_cast<std::ptrdiff_t>(rows_));
        bars.swap(grown);
      }
      bars.resize(rows);
    }
    if (want_.features) {
      table.resize_rows(rows);
      dest_.resize(table.column_count());
      for (std::size_t c = 0; c < dest_.size(); ++c) dest_[c] = table.fill_column(c).data();
    }
    capacity_ = rows;
  }

  Want want_;
  std::uint64_t file_size_;
  std::filesystem::path path_;
  std::uint64_t batch_bytes_hint_ = 0;
  std::size_t width_ = 0;
  BarLayout layout_;
  std::vector<int> which_;  // per field: the bar column it holds, or -1
  std::vector<FieldCopy> copies_;
  std::size_t rows_ = 0, capacity_ = 0;
  std::vector<double*> dest_;
};

// One read of the file into what `want` names: straight into the final buffers when the file allows, else one
// parallel read through per-range buffers, which alone reports errors.
std::expected<CsvColumns, Error> read_csv_columns(const std::filesystem::path& path, CsvColumns::Want want) {
  {
    CsvColumnsRows rows(want);
    if (read_csv_rows(path, rows)) return std::move(rows.out);
  }
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  CsvColumnsSink sink(want, ec ? 0 : size, path);
  sink.set_batch_bytes_hint(ec ? 0 : std::min<std::uint64_t>(size, std::uint64_t{32} << 20));
  if (auto r = read_csv_parallel(path, sink); !r) return std::unexpected(r.error());
  sink.finish();
  CsvColumns out;
  out.bars = std::move(sink.bars);
  out.table = std::move(sink.table);
  out.feature_error = std::move(sink.feature_error);
  return out;
}

std::optional<std::size_t> column_index(const CsvRecord& header, std::string_view name) {
  for (std::size_t k = 0; k < header.size(); ++k)
    if (header[k] == name) return k;
  return std::nullopt;
}

}  // namespace

// ---- CSV readers ----

std::expected<std::vector<Bar>, Error> load_csv_bars(const std::filesystem::path& path) {
  auto read = read_csv_columns(path, {.bars = true});
  if (!read) return std::unexpected(read.error());
  return std::move(read->bars);
}

std::expected<CsvBarsAndFeatures, Error> load_csv_bars_and_features(const std::filesystem::path& path) {
  auto read = read_csv_columns(path, {.bars = true, .features = true});
  if (!read) return std::unexpected(read.error());
  CsvBarsAndFeatures out;
  out.bars = std::move(read->bars);
  if (read->feature_error)
    out.features = std::unexpected(std::move(*read->feature_error));
  else
    out.features = std::move(read->table);
  return out;
}

std::expected<SignalBars, Error> load_csv_with_signals(const std::filesystem::path& path,
                                                       std::string_view signal_column) {
  auto reader = CsvReader::open(path);
  if (!reader) return std::unexpected(reader.error());
  auto header = reader->header();
  if (!header) return std::unexpected(header.error());
  const auto signal_idx = column_index(**header, signal_column);
  if (!signal_idx)
    return std::unexpected(Error::msg(fmt::format("Signal column '{}' not found", signal_column)));
  const auto tp_idx = column_index(**header, "take_profit");
  const auto sl_idx = column_index(**header, "stop_loss");
  const std::optional<BarLayout> by_name = bar_layout_by_name(**header);
  const BarLayout layout = by_name.value_or(BarLayout{});

  auto level = [](std::string_view cell) -> std::optional<double> {
    auto v = parse_float_strict(cell);
    if (!v || std::isnan(*v)) return std::nullopt;
    return *v;
  };

  SignalBars out;
  CsvRecord rec;
  for (;;) {
    auto more = reader->next(rec);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (!by_name && rec.size() < 7)
      return std::unexpected(
          Error::msg(fmt::format("CSV record must have at least 7 fields (OHLCV + signal), got {}", rec.size())));
    auto parsed = parse_bar(rec, layout);
    if (!parsed) return std::unexpected(at_row(std::move(parsed.error()), path, out.bars.size() + 1));
    const Bar& b = *parsed;
    BarSignal s;
    const std::string_view cell = rec[*signal_idx];
    auto dir = parse_i32_strict(cell);
    s.direction = dir ? *dir : 0;
    if (!dir || *dir < -1 || *dir > 1) {
      if (out.odd_signals++ == 0) {
        out.first_odd_signal = cell;
        out.first_odd_signal_row = out.bars.size() + 1;
      }
    }
    if (tp_idx) s.take_profit = level(rec[*tp_idx]);
    if (sl_idx) s.stop_loss = level(rec[*sl_idx]);
    out.bars.push_back(b);
    out.signals.push_back(s);
  }
  return out;
}

std::expected<FeatureTable, Error> load_csv_features(const std::filesystem::path& path) {
  auto read = read_csv_columns(path, {.features = true});
  if (!read) return std::unexpected(read.error());
  return std::move(read->table);
}

// ---- binary readers ----

std::expected<std::vector<Bar>, Error> load_bar_chunk(const std::filesystem::path& path) {
  // The bars are allocated before the file is mapped: a file larger than memory is refused at once instead of
  // being paged in whole first.
  const auto too_large = [&] {
    return std::unexpected(Error::msg(fmt::format("'{}' is too large to load into memory", path.native())));
  };
  std::vector<Bar> bars;
  try {
    std::error_code ec;
    if (const auto size = std::filesystem::file_size(path, ec); !ec) {
      if (size > memory_capacity_bytes()) return too_large();
      bars.reserve(size / sizeof(Bar));
    }
    auto fd = open_regular_file(path);
    if (!fd) return std::unexpected(Error::io(std::move(fd.error())));
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return std::unexpected(io_error());
    // One read into the vector: mapping the file first and copying out of the mapping touches every page twice,
    // and each first touch of a page costs more than copying it. The file is only read here: a file that changes
    // later cannot touch the bars.
    bars.resize(static_cast<std::size_t>(st.st_size) / sizeof(Bar));
    auto got = read_fully(fd->get(), bars.data(), bars.size() * sizeof(Bar));
    if (!got) return std::unexpected(got.error());
    bars.resize(*got / sizeof(Bar));  // a file that shrank meanwhile ends at its last whole record
  } catch (const std::bad_alloc&) {
    return too_large();
  } catch (const std::length_error&) {
    return too_large();
  }
  return bars;
}

std::expected<BarChunk, Error> map_bar_chunk(const std::filesystem::path& path) {
  auto map = MappedFile::open(path);
  if (!map) return std::unexpected(map.error());
  return BarChunk{std::move(*map)};
}

std::expected<void, Error> check_bar_file(std::span<const Bar> bars, const std::filesystem::path& path,
                                          TimeOrder order) {
  auto fault = find_bar_fault(bars, order);
  if (!fault) return {};
  return std::unexpected(Error::msg(fmt::format("{}: data row {}: {}", path.string(), fault->row, fault->text)));
}

std::expected<BarCsvRows, Error> BarCsvRows::open(const std::filesystem::path& path) {
  // A path the caller names: a FIFO would hold the thread in open() until some writer came, for ever.
  auto fd = open_regular_file(path);
  if (!fd) return std::unexpected(Error::io(std::move(fd.error())));
  std::expected<CsvReader, Error> reader = CsvReader::from_fd(fd->release());
  auto header = reader->header();
  if (!header) return std::unexpected(header.error());
  const BarLayout layout = bar_layout(**header);
  return BarCsvRows(std::move(*reader), layout, path);
}

BarCsvRows::BarCsvRows(CsvReader reader, const BarLayout& layout, std::filesystem::path path)
    : reader_(std::move(reader)), layout_(layout), path_(std::move(path)) {}

std::expected<bool, Error> BarCsvRows::next(Bar& bar) {
  auto more = reader_.next(rec_);
  if (!more) return std::unexpected(more.error());
  if (!*more) {
    if (rows_ > 0 && min_timestamp_ >= kMillisecondTimestampFloor)
      return std::unexpected(
          Error::msg(fmt::format("{}: data row 1: {}", path_.string(), millisecond_timestamps_fault(first_))));
    return false;
  }
  const std::uint64_t row = rows_ + 1;
  if (rec_.size() < layout_.min_fields())
    return std::unexpected(Error::msg(
        fmt::format("{}: data row {}: a bar needs at least 6 fields (timestamp,open,high,low,close,volume), got {}",
                    path_.string(), row, rec_.size())));
  auto parsed = parse_bar(rec_, layout_);
  if (!parsed) {
    Error e = std::move(parsed.error());
    if (e.kind == Error::Kind::Number) {
      // The strict parser's reason, with the column and the text it refused.
      for (std::size_t c = 1; c < kBarColumnNames.size(); ++c) {
        const std::string_view text = rec_[layout_.field[c]];
        if (auto v = parse_float_strict(text); !v) {
          e = Error::msg(fmt::format("{} '{}' is not a number ({})", kBarColumnNames[c], text, v.error()));
          break;
        }
      }
    }
    return std::unexpected(at_row(std::move(e), path_, row));
  }
  if (!bar_values_ok(*parsed)) return std::unexpected(at_row(Error::msg(bar_values_fault(*parsed)), path_, row));
  bar = *parsed;
  if (rows_ == 0) first_ = bar.timestamp;
  min_timestamp_ = std::min(min_timestamp_, bar.timestamp);
  rows_ = row;
  return true;
}

std::expected<std::vector<Bar>, Error> load_data(const std::filesystem::path& path) {
  if (path.extension() == ".chunk") return load_bar_chunk(path);
  return load_csv_bars(path);
}

std::expected<SignalBars, Error> load_data_with_signals(const std::filesystem::path& path,
                                                        std::string_view signal_column) {
  if (path.extension() == ".chunk")
    return std::unexpected(Error::msg("Binary chunk files don't support signal data. Use CSV format."));
  return load_csv_with_signals(path, signal_column);
}

double feature_cell_value(std::string_view cell) {
  if (auto v = parse_float_strict(cell)) return *v;
  if (auto ts = parse_timestamp_field(cell)) return static_cast<double>(*ts);
  return std::numeric_limits<double>::quiet_NaN();
}

}  // namespace zeph
