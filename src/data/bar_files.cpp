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

// One bar from the layout's fields, or the refusal of its first unreadable cell, naming the file, the 1-based data
// row, the column and the text.
std::expected<Bar, Error> parse_bar(const CsvRecord& rec, const BarLayout& layout, const std::filesystem::path& path,
                                    std::uint64_t row) {
  auto bar = parse_bar_cells(rec, layout);
  if (!bar) return std::unexpected(Error::msg(bar_cell_fault(path.native(), row, layout, bar.error())));
  return *bar;
}

// Names for the fields of a file without a header: the bar columns. The fields after them have no name, so no
// feature column, as on every path that reads features (headerless_extra_fields_notice says so).
std::vector<std::string> headerless_names(std::size_t width) {
  std::vector<std::string> names;
  for (std::size_t k = 0; k < std::min(width, kBarColumnNames.size()); ++k) names.emplace_back(kBarColumnNames[k]);
  return names;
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

// A read without bars marks its key fields (kKeyField): they hold the time the bars would have, as the same file's
// .fchunk holds it, so a condition on a time column reads one value whichever way the features came.
constexpr int kKeyField = -2;
FeatureKey key_fields(const CsvRecord& names, std::vector<int>& which) {
  const FeatureKey key = feature_key_of(names);
  if (key.field < which.size()) which[key.field] = kKeyField;
  if (key.time_field < which.size()) which[key.time_field] = kKeyField;
  return key;
}

// A field's feature value, by what the field holds (see bar_columns_of_fields and key_fields).
[[gnu::always_inline]] inline double field_value(int which, const Bar& bar, const CsvRecord& rec, std::size_t k,
                                                 const FeatureKey& key) {
  if (which >= 0) return bar_field_cell(bar, which, rec[k]);
  if (which == kKeyField) return feature_key_value(rec, key);
  return feature_cell_value(rec[k]);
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

// What a read takes from a file's first record: how the bars are read and the names of the feature columns.
struct FirstRecord {
  BarHeader bars;
  std::vector<std::string> headerless;  // the names of a file without a header

  std::expected<void, std::string> read(const CsvRecord& header, bool want_bars, std::string_view source) {
    if (!want_bars) {
      // A file without a header is read as the bars of the same file are: its first record is data.
      if (auto r = read_bar_header(header, source); r && r->first_record_is_data()) {
        bars = *r;
        headerless = headerless_names(header.size());
        return {};
      }
      if (auto fault = feature_header_fault(header, source)) return std::unexpected(std::move(*fault));
      return {};
    }
    auto read = read_bar_header(header, source);
    if (!read) return std::unexpected(std::move(read.error()));
    bars = *read;
    if (bars.first_record_is_data()) headerless = headerless_names(header.size());
    return {};
  }
  CsvRecord names(const CsvRecord& header) const {
    if (!bars.first_record_is_data()) return header;
    CsvRecord named;
    named.fields.assign(headerless.begin(), headerless.end());
    return named;
  }
};

// What one read of a bar CSV gives, as much of it as was asked for.
struct CsvColumns {
  struct Want {
    bool bars = false;
    bool features = false;
  };
  std::vector<Bar> bars;
  FeatureTable table;
  BarHeader::Kind kind = BarHeader::Kind::Named;
  std::size_t width = 0;  // fields per record
};

// The common file (see read_csv_rows) parsed straight into the final bars and columns, sized once from the
// record count: no per-range buffers, nothing copied, no cell written twice. Any record it would have to refuse
// declines the file, and the ordinary read then gives the exact error.
class CsvColumnsRows final : public CsvRowsSink {
 public:
  explicit CsvColumnsRows(CsvColumns::Want want) : want_(want) {}

  bool header(const CsvRecord& header) override {
    width_ = header.size();
    if (!first_.read(header, want_.bars, "")) return false;
    layout_ = first_.bars.layout;
    if (want_.bars && width_ < layout_.min_fields()) return false;
    which_ = bar_columns_of_fields(layout_, width_, want_.bars);
    if (want_.features) copies_ = add_feature_columns(out.table, first_.names(header));
    if (!want_.bars) key_ = key_fields(first_.names(header), which_);
    return true;
  }
  bool header_is_data() const override { return first_.bars.first_record_is_data(); }

  bool start(std::size_t rows) override {
    if (want_.bars) {
      out.bars.reserve(rows);
      // The pages are mapped on the pool, so their first clearing is spread over threads; the vector's own
      // zeroing then runs over mapped pages.
      auto* base = reinterpret_cast<char*>(out.bars.data());
      const std::size_t bytes = rows * sizeof(Bar);
      // Up to a huge page there is nothing to spread, and a small file's command never starts the pool.
      if (bytes > kHugePageBytes) {
        tbb::parallel_for(std::size_t{0}, (bytes + kHugePageBytes - 1) / kHugePageBytes, [&](std::size_t i) {
          populate_large(base + i * kHugePageBytes, std::min(kHugePageBytes, bytes - i * kHugePageBytes));
        });
      } else {
        populate_large(base, bytes);
      }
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
      auto parsed = parse_bar_cells(rec, layout_);
      if (!parsed) return false;
      bar = *parsed;
      out.bars[row] = bar;
    }
    if (!want_.features) return true;
    for (std::size_t k = 0; k < width_; ++k) {
      if (to_[k] != nullptr) to_[k][row] = field_value(which_[k], bar, rec, k, key_);
    }
    return true;
  }

  std::size_t width() const { return width_; }

  CsvColumns out;
  FirstRecord first_;

 private:
  CsvColumns::Want want_;
  std::size_t width_ = 0;
  BarLayout layout_;
  std::vector<int> which_;  // per field: the bar column it holds, or -1
  FeatureKey key_;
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
    header_seen = true;
    width_ = header.size();
    if (auto r = first.read(header, want_.bars, path_.native()); !r) return std::unexpected(Error::msg(r.error()));
    layout_ = first.bars.layout;
    which_ = bar_columns_of_fields(layout_, width_, want_.bars);
    if (want_.features) copies_ = add_feature_columns(table, first.names(header));
    if (!want_.bars) key_ = key_fields(first.names(header), which_);
    return {};
  }
  bool header_is_data() const override { return first.bars.first_record_is_data(); }

  std::expected<void, Error> record(std::size_t slot, const CsvRecord& rec) override {
    auto& s = slots_[slot];
    if (want_.bars) {
      // Errors are only final in a sequential batch, whose positions are exact.
      const std::uint64_t row = rec.pos.record + (header_is_data() ? 1 : 0);
      if (rec.size() < layout_.min_fields())
        return std::unexpected(Error::msg(short_row_fault(path_.native(), row, rec.size())));
      auto bar = parse_bar(rec, layout_, path_, row);
      if (!bar) return std::unexpected(std::move(bar.error()));
      s.bars.push_back(*bar);
    }
    if (!want_.features) return {};
    const std::size_t at = s.cells.size();
    s.cells.resize(at + width_);
    const Bar none{};
    const Bar& bar = want_.bars ? s.bars.back() : none;
    for (std::size_t k = 0; k < width_; ++k) s.cells[at + k] = field_value(which_[k], bar, rec, k, key_);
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

  // Rows kept so far, the sequential batch's included: the row before a reader error.
  std::size_t rows_seen() const { return rows_ + (exact_ && used_ > 0 ? rows_of(slots_[0]) : 0); }
  std::size_t width() const { return width_; }

  std::vector<Bar> bars;
  FeatureTable table;
  FirstRecord first;
  bool header_seen = false;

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
  FeatureKey key_;
  std::vector<FieldCopy> copies_;
  std::size_t rows_ = 0, capacity_ = 0;
  std::vector<double*> dest_;
};

// One read of the file into what `want` names: straight into the final buffers when the file allows, else one
// parallel read through per-range buffers, which alone reports errors.
std::expected<CsvColumns, Error> read_csv_columns(const std::filesystem::path& path, CsvColumns::Want want) {
  CsvColumns out;
  bool read = false;
  {
    CsvColumnsRows rows(want);
    if (read_csv_rows(path, rows)) {
      out = std::move(rows.out);
      out.kind = rows.first_.bars.kind;
      out.width = rows.width();
      read = true;
    }
  }
  if (!read) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    CsvColumnsSink sink(want, ec ? 0 : size, path);
    sink.set_batch_bytes_hint(ec ? 0 : std::min<std::uint64_t>(size, std::uint64_t{32} << 20));
    if (auto r = read_csv_parallel(path, sink); !r) {
      // A feature file's own errors already carry their record and field.
      if (!want.bars) return std::unexpected(std::move(r.error()));
      std::optional<std::uint64_t> row;
      if (sink.header_seen) row = sink.rows_seen() + 1;
      return std::unexpected(csv_read_fault(std::move(r.error()), path, row));
    }
    sink.finish();
    out.bars = std::move(sink.bars);
    out.table = std::move(sink.table);
    out.kind = sink.first.bars.kind;
    out.width = sink.width();
  }
  if (want.bars && out.kind == BarHeader::Kind::Unnamed) print_notice(unnamed_header_notice(path.native()));
  if (want.features && out.kind == BarHeader::Kind::None) {
    BarHeader first;
    first.kind = out.kind;
    if (auto notice = headerless_extra_fields_notice(first, out.width, path.native())) print_notice(*notice);
  }
  if (want.features)
    for (std::size_t c = 0; c < out.table.column_count(); ++c) out.table.absent_where_nan(c);
  return out;
}

// A named column: the exact name first, else the name in any ASCII letter case.
std::optional<std::size_t> column_index(const CsvRecord& header, std::string_view name) {
  for (std::size_t k = 0; k < header.size(); ++k)
    if (header[k] == name) return k;
  for (std::size_t k = 0; k < header.size(); ++k)
    if (iequals_ascii(header[k], name)) return k;
  return std::nullopt;
}

std::string signal_column_fault(const CsvRecord& header, const std::filesystem::path& path, std::string_view column) {
  std::string found;
  for (std::size_t k = 0; k < header.size(); ++k) {
    if (k > 0) found += ", ";
    found += header[k];
  }
  std::string text = fmt::format("{}: Signal column '{}' not found; the columns are: {}", path.native(), column, found);
  if (const std::string advice = delimiter_advice(header); !advice.empty()) text += "; " + advice;
  // A file with a space after every comma: its numbers read, but its names keep the spaces, so say so here.
  for (std::size_t k = 0; k < header.size(); ++k) {
    std::string_view name = header[k];
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (name.size() != header[k].size() && iequals_ascii(name, column)) {
      text += fmt::format(
          "; column {} is '{}': column names are read as written, spaces included, so save the file without "
          "spaces after its commas",
          k + 1, header[k]);
      break;
    }
  }
  return text;
}

// A signal cell as the integer it holds: "1" and also "1.0" or "-1.0" as pandas writes integers in a float
// column. Nothing for text, an empty cell (a NaN) or a number with a fraction.
std::optional<std::int32_t> signal_cell_value(std::string_view cell) {
  cell = number_cell_text(cell);
  if (auto i = parse_i32_strict(cell)) return *i;
  auto v = parse_float_strict(cell);
  if (!v || !std::isfinite(*v) || std::trunc(*v) != *v || std::fabs(*v) > 2147483647.0) return std::nullopt;
  return static_cast<std::int32_t>(*v);
}

}  // namespace

// A reader's error as the command reports it: the file, the data row, and what to do for a file that is not
// UTF-8. Texts that already name the file stay as they are.
Error csv_read_fault(Error e, const std::filesystem::path& path, std::optional<std::uint64_t> row) {
  if (e.kind == Error::Kind::Io) return about_file(std::move(e), path.native());
  if (e.message.starts_with(path.native())) return e;
  std::string text = row ? fmt::format("{}: data row {}: {}", path.native(), *row, e.message)
                         : fmt::format("{}: {}", path.native(), e.message);
  if (e.message.find("invalid utf-8") != std::string::npos)
    text += "; the file is not UTF-8 text (UTF-16 or Latin-1?): save it as UTF-8";
  return Error::msg(std::move(text));
}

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
  out.features = std::move(read->table);
  return out;
}

std::expected<SignalBars, Error> load_csv_with_signals(const std::filesystem::path& path,
                                                       std::string_view signal_column) {
  auto reader = CsvReader::open(path);
  if (!reader) return std::unexpected(about_file(reader.error(), path.native()));
  auto header = reader->header();
  if (!header) return std::unexpected(csv_read_fault(header.error(), path, std::nullopt));
  const CsvRecord& h = **header;
  auto first = read_bar_header(h, path.native());
  // A file without a single bar is refused as every bar reader refuses it (after a header it cannot read, as they
  // do), before anything is said of a column it could not have held.
  CsvRecord rec;
  auto more = reader->next(rec);
  if (!more) return std::unexpected(csv_read_fault(std::move(more.error()), path, 1));
  if (!*more && first && !first->first_record_is_data())
    return std::unexpected(Error::msg(no_bars_fault(path.native())));
  const auto signal_idx = column_index(h, signal_column);
  if (!signal_idx) return std::unexpected(Error::msg(signal_column_fault(h, path, signal_column)));
  const auto tp_idx = column_index(h, "take_profit");
  const auto sl_idx = column_index(h, "stop_loss");
  if (!first) return std::unexpected(Error::msg(std::move(first.error())));
  const BarLayout layout = first->layout;
  // Read by position, the six bar fields come first: a signal column among them would be read as a price too.
  if (first->kind != BarHeader::Kind::Named && h.size() < 7)
    return std::unexpected(Error::msg(fmt::format(
        "{}: CSV record must have at least 7 fields (OHLCV + signal), got {}", path.native(), h.size())));
  if (first->kind == BarHeader::Kind::Unnamed) print_notice(unnamed_header_notice(path.native()));

  auto level = [](std::string_view cell) -> std::optional<double> {
    auto v = fast_float(cell);
    if (!v || std::isnan(*v)) return std::nullopt;
    return *v;
  };

  SignalBars out;
  for (; more && *more; more = reader->next(rec)) {
    const std::uint64_t row = out.bars.size() + 1;
    if (rec.size() < layout.min_fields()) return std::unexpected(Error::msg(short_row_fault(path.native(), row, rec.size())));
    auto parsed = parse_bar(rec, layout, path, row);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    BarSignal s;
    const std::string_view cell = rec[*signal_idx];
    auto dir = signal_cell_value(cell);
    s.direction = dir.value_or(0);
    if (!dir || *dir < -1 || *dir > 1) {
      if (out.odd_signals++ == 0) {
        out.first_odd_signal = cell;
        out.first_odd_signal_row = row;
      }
    }
    if (tp_idx) s.take_profit = level(rec[*tp_idx]);
    if (sl_idx) s.stop_loss = level(rec[*sl_idx]);
    out.bars.push_back(*parsed);
    out.signals.push_back(s);
  }
  if (!more) return std::unexpected(csv_read_fault(std::move(more.error()), path, out.bars.size() + 1));
  return out;
}

std::expected<FeatureTable, Error> load_csv_features(const std::filesystem::path& path) {
  auto read = read_csv_columns(path, {.features = true});
  if (!read) return std::unexpected(read.error());
  return std::move(read->table);
}

// ---- binary readers ----

namespace {

std::unexpected<Error> too_large_to_load(const std::filesystem::path& path) {
  return std::unexpected(Error::msg(fmt::format("'{}' is too large to load into memory", path.native())));
}

}  // namespace

std::expected<std::vector<Bar>, Error> load_bar_chunk(const std::filesystem::path& path) {
  // The bars are allocated before the file is mapped: a file larger than memory is refused at once instead of
  // being paged in whole first.
  const auto too_large = [&] { return too_large_to_load(path); };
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

namespace {

// The bars are read and checked a piece at a time on the pool, each piece by one thread: its read fills fresh
// huge pages (which that thread clears, alongside the others) and its check follows while the bars are in cache.
// Mapping the file instead costs a fault for every few pages, which the kernel takes one thread at a time.
// 131,072 bars are 6 MiB, whole huge pages.
constexpr std::size_t kPieceBars = std::size_t{1} << 17;

// What a piece's read and check found: the bars it read (fewer than asked where the file ended early), whether
// they pass (the time order inside it included), whether every timestamp looks like milliseconds, and its edge
// timestamps for the order across pieces.
struct PieceCheck {
  std::size_t read = 0;
  bool ok = true;
  bool millis = true;
  std::int64_t first = 0, last = 0;
  std::optional<Error> error;
};

}  // namespace

void BarChunk::Free::operator()(Bar* p) const noexcept { deallocate_large(p, bytes, alignof(Bar)); }

std::expected<BarChunk, Error> read_bar_chunk(const std::filesystem::path& path, TimeOrder order) {
  auto fd = open_regular_file(path);
  if (!fd) return std::unexpected(Error::io(std::move(fd.error())));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(io_error());
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::size_t n = static_cast<std::size_t>(size / sizeof(Bar));
  BarChunk out;
  // A file larger than memory is refused before anything is read.
  if (size > memory_capacity_bytes()) return too_large_to_load(path);
  if (n > 0) {
    try {
      const std::size_t bytes = n * sizeof(Bar);
      out.data_ = std::unique_ptr<Bar, BarChunk::Free>(static_cast<Bar*>(allocate_large(bytes, alignof(Bar))),
                                                       BarChunk::Free{bytes});
    } catch (const std::bad_alloc&) {
      return too_large_to_load(path);
    }
  }
  Bar* bars = out.data_.get();
  const std::size_t pieces = (n + kPieceBars - 1) / kPieceBars;
  std::vector<PieceCheck> checks(pieces);
  const auto check_piece = [&](std::size_t p) {
    PieceCheck& c = checks[p];
    const std::size_t begin = p * kPieceBars;
    const std::size_t want = std::min(n, begin + kPieceBars) - begin;
    auto got = read_fully(fd->get(), bars + begin, want * sizeof(Bar), std::uint64_t{begin} * sizeof(Bar));
    if (!got) {
      c.error = std::move(got.error());
      return;
    }
    c.read = *got / sizeof(Bar);
    const std::size_t end = begin + c.read;
    if (end == begin) return;
    // The same tests as find_bar_fault, folded without branches; a file that fails any is looked at again.
    bool ok = true, millis = true;
    for (std::size_t i = begin; i < end; ++i) {
      const Bar& b = bars[i];
      ok &= bar_values_ok(b);
      ok &= i == begin || in_time_order(bars[i - 1].timestamp, b.timestamp, order);
      millis &= b.timestamp >= kMillisecondTimestampFloor;
    }
    c.ok = ok;
    c.millis = millis;
    c.first = bars[begin].timestamp;
    c.last = bars[end - 1].timestamp;
  };
  if (pieces > 1) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, pieces, 1), [&](const auto& range) {
      for (std::size_t p = range.begin(); p < range.end(); ++p) check_piece(p);
    });
  } else if (pieces == 1) {
    check_piece(0);
  }
  // A file that shrank while it was read ends at its last whole record, as a plain read of it would.
  bool ok = true, millis = true;
  std::size_t count = 0;
  for (std::size_t p = 0; p < pieces; ++p) {
    if (checks[p].error) return std::unexpected(std::move(*checks[p].error));
    if (checks[p].read == 0) break;
    ok &= checks[p].ok && (p == 0 || in_time_order(checks[p - 1].last, checks[p].first, order));
    millis &= checks[p].millis;
    count += checks[p].read;
    if (checks[p].read < kPieceBars) break;
  }
  out.count_ = count;
  // The refusal itself (and that of a file without bars) comes from the one bar check.
  if (!ok || millis) {
    if (auto c = check_bar_file(out.bars(), path, order); !c) return std::unexpected(c.error());
  }
  return out;
}

std::expected<void, Error> check_bar_file(std::span<const Bar> bars, const std::filesystem::path& path,
                                          TimeOrder order) {
  if (bars.empty()) return std::unexpected(Error::msg(no_bars_fault(path.native())));
  auto fault = find_bar_fault(bars, order);
  if (!fault) return {};
  return std::unexpected(Error::msg(bar_row_fault(path.native(), fault->row, fault->text)));
}

std::expected<BarCsvRows, Error> BarCsvRows::open(const std::filesystem::path& path) {
  // A path the caller names: a FIFO would hold the thread in open() until some writer came, for ever.
  auto fd = open_regular_file(path);
  if (!fd) return std::unexpected(Error::io(std::move(fd.error())));
  std::expected<CsvReader, Error> reader = CsvReader::from_fd(fd->release());
  auto header = reader->header();
  if (!header) return std::unexpected(csv_read_fault(header.error(), path, std::nullopt));
  auto first = read_bar_header(**header, path.native());
  if (!first) return std::unexpected(Error::msg(std::move(first.error())));
  if (first->kind == BarHeader::Kind::Unnamed) print_notice(unnamed_header_notice(path.native()));
  BarCsvRows rows(std::move(*reader), first->layout, path);
  rows.first_is_data_ = first->first_record_is_data();
  return rows;
}

BarCsvRows::BarCsvRows(CsvReader reader, const BarLayout& layout, std::filesystem::path path)
    : reader_(std::move(reader)), layout_(layout), path_(std::move(path)) {}

std::expected<bool, Error> BarCsvRows::next(Bar& bar) {
  const CsvRecord* rec = &rec_;
  if (first_is_data_) {
    // The header record is kept by the reader until the end: the first bar of a file without a header.
    first_is_data_ = false;
    auto header = reader_.header();
    if (!header) return std::unexpected(csv_read_fault(header.error(), path_, std::nullopt));
    rec = *header;
  } else {
    auto more = reader_.next(rec_);
    if (!more) return std::unexpected(csv_read_fault(std::move(more.error()), path_, rows_ + 1));
    if (!*more) {
      if (rows_ == 0) return std::unexpected(Error::msg(no_bars_fault(path_.native())));
      if (min_timestamp_ >= kMillisecondTimestampFloor)
        return std::unexpected(
            Error::msg(fmt::format("{}: data row 1: {}", path_.string(), millisecond_timestamps_fault(first_))));
      return false;
    }
  }
  const std::uint64_t row = rows_ + 1;
  if (rec->size() < layout_.min_fields())
    return std::unexpected(Error::msg(short_row_fault(path_.native(), row, rec->size())));
  auto parsed = parse_bar(*rec, layout_, path_, row);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (!bar_values_ok(*parsed))
    return std::unexpected(
        Error::msg(fmt::format("{}: data row {}: {}", path_.native(), row, bar_values_fault(*parsed))));
  // A backtest refuses bars out of time order: a file converted so would only be refused later, or loaded by a
  // reader that does not look.
  if (rows_ > 0 && !in_time_order(previous_, parsed->timestamp, TimeOrder::NonDecreasing))
    return std::unexpected(Error::msg(fmt::format("{}: data row {}: {}", path_.native(), row,
                                                  time_order_fault(previous_, parsed->timestamp,
                                                                   TimeOrder::NonDecreasing))));
  bar = *parsed;
  previous_ = bar.timestamp;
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

void feature_record_values(const CsvRecord& rec, const FeatureKey& key, std::vector<double>& into) {
  into.clear();
  for (auto cell : rec.fields) into.push_back(feature_cell_value(cell));
  const double value = feature_key_value(rec, key);
  if (key.field < into.size()) into[key.field] = value;
  if (key.time_field < into.size()) into[key.time_field] = value;
}

}  // namespace zeph
