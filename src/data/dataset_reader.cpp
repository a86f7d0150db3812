// The server's dataset reader: validation of bar CSV rows, .chunk copies and timestamp-aligned .fchunk features.
#include "data/dataset_reader.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>

#include "base/file_pair.h"
#include "base/files.h"
#include "base/json_reader.h"
#include "base/number_text.h"
#include "base/path_text.h"
#include "base/time_text.h"
#include "base/unicode.h"
#include "data/bar_columns.h"
#include "data/bar_files.h"
#include "data/csv_reader.h"
#include "data/provenance.h"

namespace zeph {
namespace {

// The last extension: the text after the file name's last dot, unless that dot starts the name.
std::optional<std::string_view> extension_of(std::string_view path) {
  std::string_view name = file_name_of(path);
  if (name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::string lowered_extension(std::string_view path) {
  auto ext = extension_of(path);
  if (!ext || !is_valid_utf8(*ext)) return {};
  return to_lower_unicode(*ext);
}

// "data.chunk" -> "data.fchunk": the last extension replaced.
std::string sibling_fchunk(std::string_view path) {
  std::string_view name = file_name_of(path);
  std::string_view dir = path.substr(0, static_cast<std::size_t>(name.data() - path.data()));
  auto dot = name.rfind('.');
  std::string stem(name.substr(0, (dot == std::string_view::npos || dot == 0) ? name.size() : dot));
  return fmt::format("{}{}.fchunk", dir, stem);
}

// The columns every dataset row carries, in a fixed order.
constexpr std::array<std::string_view, 6> kBarKeys = {"open", "high", "low", "close", "volume", "timestamp"};

struct BarColumns {
  std::size_t open, high, low, close, volume, timestamp;
  // The time fields of a header that names them otherwise (Date; Date and Time): columns of their own holding the
  // bar's time, as the command line's read of the CSV and the file's .fchunk hold them.
  std::array<std::size_t, 2> times{};
  std::size_t time_count = 0;

  bool is_time(std::size_t col) const {
    return std::find(times.begin(), times.begin() + time_count, col) != times.begin() + time_count;
  }
};

BarColumns add_bar_columns(FeatureTable& t, const CsvRecord* header = nullptr, const BarHeader* first = nullptr) {
  BarColumns c{};
  c.open = t.add_column(kBarKeys[0]);
  c.high = t.add_column(kBarKeys[1]);
  c.low = t.add_column(kBarKeys[2]);
  c.close = t.add_column(kBarKeys[3]);
  c.volume = t.add_column(kBarKeys[4]);
  c.timestamp = t.add_column(kBarKeys[5]);
  if (header != nullptr && first != nullptr && first->kind == BarHeader::Kind::Named)
    for (std::size_t k : {first->layout.field[0], first->layout.time_field}) {
      // The timestamp in any letter case is the bar key itself, which every row has under its lower-case name.
      if (k >= header->size() || (*header)[k].empty() || iequals_ascii((*header)[k], kBarKeys[5])) continue;
      c.times[c.time_count++] = t.add_column((*header)[k]);
    }
  return c;
}

void set_bar_cells(FeatureTable& t, const BarColumns& c, std::size_t row, const Bar& b) {
  t.set(c.open, row, b.open);
  t.set(c.high, row, b.high);
  t.set(c.low, row, b.low);
  t.set(c.close, row, b.close);
  t.set(c.volume, row, b.volume);
  t.set(c.timestamp, row, static_cast<double>(b.timestamp));
  for (std::size_t i = 0; i < c.time_count; ++i) t.set(c.times[i], row, static_cast<double>(b.timestamp));
}

// The upload limit, in plain words.
std::string over_cap_text(std::uint64_t max_bars) { return fmt::format("An upload accepts at most {} bars", max_bars); }

std::string not_enough_memory(std::string_view path, std::uint64_t bytes) {
  return fmt::format("Cannot open '{}': {} bytes are too large to load into memory", path, bytes);
}

// How many rows the file can hold at most: its line ends, counted on the pool with positioned reads that leave the
// reader's offset alone. Sizing the bars and columns once from it avoids both regrowth (a full copy) and slack
// (columns are filled as soon as they are sized). CR, LF and CRLF files count right; a file mixing CR-only with
// LF line ends may count low, and then the columns grow as they fill.
std::expected<std::size_t, std::string> count_line_ends(int fd, std::uint64_t size) {
  constexpr std::uint64_t kRange = std::uint64_t{8} << 20;
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  struct Counts {
    std::uint64_t lf = 0, cr = 0;
    int err = 0;
  };
  const Counts total = tbb::parallel_reduce(
      tbb::blocked_range<std::uint64_t>(0, (size + kRange - 1) / kRange), Counts{},
      [&](const tbb::blocked_range<std::uint64_t>& ranges, Counts acc) {
        auto buf = std::make_unique_for_overwrite<char[]>(kPiece);
        for (std::uint64_t k = ranges.begin(); k != ranges.end() && acc.err == 0; ++k) {
          const std::uint64_t end = std::min(size, (k + 1) * kRange);
          for (std::uint64_t at = k * kRange; at < end;) {
            const ssize_t n =
                ::pread(fd, buf.get(), static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, end - at)),
                        static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) acc.err = errno;
            if (n <= 0) break;  // a file that shrank meanwhile: the reader will see its end
            acc.lf += static_cast<std::uint64_t>(std::count(buf.get(), buf.get() + n, '\n'));
            acc.cr += static_cast<std::uint64_t>(std::count(buf.get(), buf.get() + n, '\r'));
            at += static_cast<std::uint64_t>(n);
          }
        }
        return acc;
      },
      [](Counts a, const Counts& b) {
        a.lf += b.lf;
        a.cr += b.cr;
        if (a.err == 0) a.err = b.err;
        return a;
      });
  if (total.err != 0) return std::unexpected(os_error_text(total.err));
  return static_cast<std::size_t>(std::max(total.lf, total.cr));
}

// The first record as every bar reader takes it (read_bar_header); a file with no record at all holds no bars.
std::expected<BarHeader, std::string> header_layout(const CsvRecord& h, std::string_view source) {
  if (h.size() == 0) return std::unexpected(no_bars_fault(source));
  auto read = read_bar_header(h, source);
  if (read && read->kind == BarHeader::Kind::Unnamed) print_notice(unnamed_header_notice(source));
  return read;
}

// The fields that are not bar columns, in file order: the feature columns. A file without a header names none.
std::vector<std::size_t> feature_fields(const CsvRecord& h, const BarHeader& first) {
  std::vector<std::size_t> fields;
  if (first.first_record_is_data()) return fields;
  for (std::size_t k = 0; k < h.size(); ++k)
    if (first.layout.column_of(k) < 0) fields.push_back(k);
  return fields;
}

// The words of the command line's check (find_bar_fault), for a load asks the same of its bars.
std::string order_fault(std::string_view source, std::uint64_t row, std::int64_t previous, std::int64_t current) {
  return bar_row_fault(source, row, time_order_fault(previous, current, TimeOrder::Increasing));
}

// One record checked as a dataset row: the six bar fields, a timestamp, five numbers, the bar check and a
// timestamp after `previous`. The message names the source, the 1-based data row and the values.
std::expected<Bar, std::string> validated_bar(const CsvRecord& rec, const BarLayout& layout, std::string_view source,
                                              std::uint64_t row, std::optional<std::int64_t> previous) {
  if (rec.size() < layout.min_fields()) return std::unexpected(short_row_fault(source, row, rec.size()));
  auto cells = parse_bar_cells(rec, layout);
  if (!cells) return std::unexpected(bar_cell_fault(source, row, layout, cells.error()));
  const Bar bar = *cells;
  if (!bar_values_ok(bar)) return std::unexpected(bar_row_fault(source, row, bar_values_fault(bar)));
  if (previous && !in_time_order(*previous, bar.timestamp, TimeOrder::Increasing))
    return std::unexpected(order_fault(source, row, *previous, bar.timestamp));
  return bar;
}

// The bars of a binary file, checked as a CSV's rows are (values, then strictly newer timestamps), with the same
// words: a .chunk holds whatever its writer put there, and a wrong bar loaded is a wrong result reported as success.
std::optional<std::string> refuse_bad_bars(std::span<const Bar> bars, std::string_view source) {
  for (std::size_t i = 0; i < bars.size(); ++i) {
    const Bar& bar = bars[i];
    if (!bar_values_ok(bar)) return bar_row_fault(source, i + 1, bar_values_fault(bar));
    if (i > 0 && !in_time_order(bars[i - 1].timestamp, bar.timestamp, TimeOrder::Increasing))
      return order_fault(source, i + 1, bars[i - 1].timestamp, bar.timestamp);
  }
  return std::nullopt;
}

// A dataset whose timestamps are all in milliseconds is refused, never read as seconds.
std::optional<std::string> refuse_milliseconds(std::span<const Bar> bars, std::string_view source) {
  if (!timestamps_look_like_milliseconds(bars)) return std::nullopt;
  return bar_row_fault(source, 1, millisecond_timestamps_fault(bars.front().timestamp));
}

// A feature cell: a number other than NaN, else absent (NaN stands for absent here).
double feature_cell(std::string_view text) { return feature_cell_value(text); }

// The validated rows of a CSV file from one parallel read. Each slot checks its own records and keeps its bars
// and feature cells in buffers kept from batch to batch; a kept batch is checked where its slots meet and then
// copied into the columns, one task per column, so no two tasks share a word of presence bits. A record that
// fails is checked again in a sequential read, which alone knows its row and gives the message.
class ValidatedRowsSink final : public SlotBuffersSink<CsvBarCellsSlot> {
 public:
  // With `max_bars`, a record beyond that many bars is refused for its number, before its fields are looked at.
  ValidatedRowsSink(std::string_view source, std::size_t expected_rows,
                    std::optional<std::uint64_t> max_bars = std::nullopt)
      : source_(source), expected_(expected_rows), max_bars_(max_bars) {}

  std::expected<void, Error> header(const CsvRecord& h) override {
    header_seen = true;
    auto first = header_layout(h, source_);
    if (!first) return fail(std::move(first.error()));
    layout_ = first->layout;
    header_is_data_ = first->first_record_is_data();
    extra_fields_ = feature_fields(h, *first);
    notice = headerless_extra_fields_notice(*first, h.size(), source_);
    FeatureTable& table = out.features;
    bar_cols_ = add_bar_columns(table, &h, &*first);
    // A repeated name lands in the same column: its fields are copied in file order, so a later number wins and
    // a later absent cell leaves the earlier one.
    extras_ = extra_fields_.size();
    for (std::size_t i = 0; i < extras_; ++i) {
      const std::size_t col = table.add_column(h[extra_fields_[i]]);
      auto it = std::find_if(groups_.begin(), groups_.end(), [&](const Group& g) { return g.column == col; });
      if (it == groups_.end()) it = groups_.insert(groups_.end(), Group{col, {}});
      it->fields.push_back(i);
    }
    out.bars.reserve(std::max<std::size_t>(expected_, 1));
    advise_huge_pages(out.bars.data(), out.bars.capacity() * sizeof(Bar));
    table.resize_rows(std::max<std::size_t>(expected_, 1));
    return {};
  }

  bool header_is_data() const override { return header_is_data_; }

  std::expected<void, Error> record(std::size_t slot, const CsvRecord& rec) override {
    if (error) return std::unexpected(Error::msg(*error));
    auto& s = slots_[slot];
    const std::uint64_t before = (exact_ ? rows_ : 0) + s.bars.size();
    if (max_bars_ && before >= *max_bars_) return exact_ ? fail(over_cap()) : std::unexpected(Error::msg(""));
    std::optional<std::int64_t> previous;
    if (!s.bars.empty())
      previous = s.bars.back().timestamp;
    else if (exact_ && !out.bars.empty())
      previous = out.bars.back().timestamp;
    auto bar = validated_bar(rec, layout_, source_, before + 1, previous);
    if (!bar) return exact_ ? fail(std::move(bar.error())) : std::unexpected(Error::msg(""));
    for (std::size_t i = 0; i < extras_; ++i) s.cells.push_back(feature_cell(rec[extra_fields_[i]]));
    s.bars.push_back(*bar);
    return {};
  }

  void end_batch(bool keep) override {
    if (!keep || error) return;
    std::size_t add = 0;
    std::optional<std::int64_t> last;
    if (!out.bars.empty()) last = out.bars.back().timestamp;
    for (std::size_t s = 0; s < used_; ++s) {
      const auto& bars = slots_[s].bars;
      if (bars.empty()) continue;
      // Slots meet here: the first bar of each must follow the last bar before it. The first fault found is the
      // first in the file, since every slot passed its own checks.
      const std::uint64_t row = rows_ + add + 1;
      if (max_bars_ && row > *max_bars_) {
        error = over_cap();
        return;
      }
      if (last && *last >= bars.front().timestamp) {
        error = order_fault(source_, row, *last, bars.front().timestamp);
        return;
      }
      last = bars.back().timestamp;
      add += bars.size();
    }
    if (add == 0) return;
    // Every row up to the cap passed its checks, so the first fault is the first row past it.
    if (max_bars_ && rows_ + add > *max_bars_) {
      error = over_cap();
      return;
    }
    FeatureTable& table = out.features;
    if (rows_ + add > table.rows()) {
      const std::size_t grown = std::max({std::size_t{1024}, table.rows() + table.rows() / 2, rows_ + add});
      out.bars.reserve(grown);
      table.resize_rows(grown);
    }
    std::vector<std::size_t> first(used_);
    for (std::size_t s = 0, at = rows_; s < used_; ++s) {
      first[s] = at;
      at += slots_[s].bars.size();
    }
    for (std::size_t s = 0; s < used_; ++s) out.bars.insert(out.bars.end(), slots_[s].bars.begin(), slots_[s].bars.end());
    // One task per column: a bar column takes the bars' values first, then any feature fields of the same name.
    const std::size_t bar_cols[] = {bar_cols_.open,  bar_cols_.high,   bar_cols_.low,
                                    bar_cols_.close, bar_cols_.volume, bar_cols_.timestamp};
    tbb::parallel_for(std::size_t{0}, table.column_count(), [&](std::size_t col) {
      const auto* bar_col = std::find(std::begin(bar_cols), std::end(bar_cols), col);
      if (bar_col != std::end(bar_cols) || bar_cols_.is_time(col)) {
        const auto field =
            bar_cols_.is_time(col) ? std::size_t{5} : static_cast<std::size_t>(bar_col - std::begin(bar_cols));
        for (std::size_t r = rows_; r < rows_ + add; ++r) {
          const Bar& b = out.bars[r];
          const double v[] = {b.open, b.high, b.low, b.close, b.volume, static_cast<double>(b.timestamp)};
          table.set(col, r, v[field]);
        }
      }
      auto g = std::find_if(groups_.begin(), groups_.end(), [&](const Group& x) { return x.column == col; });
      if (g == groups_.end()) return;
      for (std::size_t s = 0; s < used_; ++s) {
        const auto& slot = slots_[s];
        for (std::size_t k = 0; k < slot.bars.size(); ++k)
          for (std::size_t f : g->fields) {
            const double x = slot.cells[k * extras_ + f];
            if (!std::isnan(x)) table.set(col, first[s] + k, x);
          }
      }
    });
    rows_ += add;
  }

  // Rows accepted so far, the sequential batch's included: the row before a reader error.
  std::uint64_t rows_seen() const { return rows_ + (exact_ && used_ > 0 ? slots_[0].bars.size() : 0); }
  void finish() { out.features.resize_rows(out.bars.size()); }
  std::string over_cap() const { return over_cap_text(*max_bars_); }
  // A reader fault in a record past the cap: the cap refuses that record first.
  bool past_cap() const { return max_bars_ && rows_seen() >= *max_bars_; }

  bool header_seen = false;
  std::optional<std::string> error;  // the first fault in the file, once known
  std::optional<std::string> notice;  // said with the load: fields of a file without a header that are not read
  DatasetRows out;

 private:
  struct Group {
    std::size_t column;
    std::vector<std::size_t> fields;  // feature fields with this column's name, in file order
  };
  std::unexpected<Error> fail(std::string text) {
    error = text;
    return std::unexpected(Error::msg(std::move(text)));
  }

  std::string source_;
  std::size_t expected_;
  std::optional<std::uint64_t> max_bars_;
  BarLayout layout_;
  bool header_is_data_ = false;
  std::vector<std::size_t> extra_fields_;  // the feature fields, in file order
  BarColumns bar_cols_{};
  std::size_t extras_ = 0;
  std::vector<Group> groups_;
  std::size_t rows_ = 0;
};

// The common text (see read_csv_rows) validated straight into the final bars and columns, with every rule of
// ValidatedRowsSink: a row that breaks one declines the text, and the ordinary read then words the message. The
// timestamps' order is checked once every row is in, and feature cells that stayed NaN are then made absent.
class ValidatedRows final : public CsvRowsSink {
 public:
  ValidatedRows(std::string_view source, std::optional<std::uint64_t> max_bars)
      : source_(source), max_bars_(max_bars) {}

  bool header(const CsvRecord& h) override {
    auto first = read_bar_header(h, source_);
    // An unnamed header is left to the ordinary read, which gives its notice once.
    if (!first || first->kind == BarHeader::Kind::Unnamed) return false;
    layout_ = first->layout;
    header_is_data_ = first->first_record_is_data();
    extra_fields_ = feature_fields(h, *first);
    FeatureTable& table = out.features;
    bar_cols_ = add_bar_columns(table, &h, &*first);
    for (std::size_t k : extra_fields_) field_cols_.push_back(table.add_column(h[k]));
    const std::size_t bar_cols[] = {bar_cols_.open,  bar_cols_.high,   bar_cols_.low,
                                    bar_cols_.close, bar_cols_.volume, bar_cols_.timestamp};
    for (std::size_t c = 0; c < table.column_count(); ++c)
      if (std::find(std::begin(bar_cols), std::end(bar_cols), c) == std::end(bar_cols) && !bar_cols_.is_time(c))
        feature_cols_.push_back(c);
    return true;
  }

  bool header_is_data() const override { return header_is_data_; }

  bool start(std::size_t rows) override {
    if (max_bars_ && rows > *max_bars_) return false;
    out.bars.resize(rows);
    out.features.resize_rows_for_fill(rows);
    for (std::size_t c = 0; c < out.features.column_count(); ++c) cells_.push_back(out.features.fill_column(c).data());
    return true;
  }

  bool record(std::size_t row, const CsvRecord& rec) override {
    auto bar = validated_bar(rec, layout_, source_, row + 1, std::nullopt);
    if (!bar) return false;
    const Bar& b = *bar;
    out.bars[row] = b;
    // A bar column holds the bar's value and a feature column starts absent; then the feature fields in file
    // order, where a number other than NaN wins.
    for (std::size_t c : feature_cols_) cells_[c][row] = std::numeric_limits<double>::quiet_NaN();
    cells_[bar_cols_.open][row] = b.open;
    cells_[bar_cols_.high][row] = b.high;
    cells_[bar_cols_.low][row] = b.low;
    cells_[bar_cols_.close][row] = b.close;
    cells_[bar_cols_.volume][row] = b.volume;
    cells_[bar_cols_.timestamp][row] = static_cast<double>(b.timestamp);
    for (std::size_t i = 0; i < bar_cols_.time_count; ++i)
      cells_[bar_cols_.times[i]][row] = static_cast<double>(b.timestamp);
    for (std::size_t i = 0; i < field_cols_.size(); ++i) {
      const double x = feature_cell(rec[extra_fields_[i]]);
      if (!std::isnan(x)) cells_[field_cols_[i]][row] = x;
    }
    return true;
  }

  // After every row is in: false when a timestamp does not follow the one before it.
  bool finish() {
    const std::span<const Bar> bars = out.bars;
    const bool ordered = tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>(1, std::max<std::size_t>(bars.size(), 1)), true,
        [&](const tbb::blocked_range<std::size_t>& r, bool ok) {
          for (std::size_t i = r.begin(); i != r.end() && ok; ++i) ok = bars[i - 1].timestamp < bars[i].timestamp;
          return ok;
        },
        [](bool a, bool b) { return a && b; });
    if (!ordered) return false;
    FeatureTable& table = out.features;
    tbb::parallel_for(std::size_t{0}, feature_cols_.size(), [&](std::size_t k) {
      const std::size_t c = feature_cols_[k];
      for (std::size_t r = 0; r < table.rows(); ++r)
        if (std::isnan(cells_[c][r])) table.erase(c, r);
    });
    return true;
  }

  DatasetRows out;

 private:
  std::string_view source_;
  std::optional<std::uint64_t> max_bars_;
  BarLayout layout_;
  bool header_is_data_ = false;
  std::vector<std::size_t> extra_fields_;  // the feature fields, in file order
  BarColumns bar_cols_{};
  std::vector<std::size_t> field_cols_;    // per feature field: its column
  std::vector<std::size_t> feature_cols_;  // columns that are not bar columns
  std::vector<double*> cells_;
};

std::expected<DatasetFile, std::string> load_csv_dataset(std::string_view path) {
  auto fd = open_regular_file(std::string(path));
  if (!fd) return std::unexpected(fmt::format("Cannot open '{}': {}", path, fd.error()));
  struct stat st {};
  const std::uint64_t size = ::fstat(fd->get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  // A file beyond memory cannot load whole anyway; counting it first would only delay the parse's own refusal.
  std::expected<std::size_t, std::string> line_ends = 1;
  if (size <= memory_capacity_bytes()) line_ends = count_line_ends(fd->get(), size);
  if (!line_ends) return std::unexpected(fmt::format("Cannot open '{}': {}", path, line_ends.error()));
  fd = UniqueFd();
  // Every byte is digested as it is parsed: the digest describes exactly what was read even if the file changes on
  // disk meanwhile, and nothing holds the whole file.
  Sha256Stream digest;
  DatasetFile out;
  try {
    ValidatedRowsSink sink(path, *line_ends);
    auto read = read_csv_parallel(std::string(path), sink, std::size_t{32} << 20,
                                  [&digest](std::string_view bytes) { digest.update(bytes); });
    if (sink.error) return std::unexpected(std::move(*sink.error));
    if (!read) {
      // Only the reader's own faults are left: the file, the header text or a record's CSV text.
      if (!sink.header_seen)
        return std::unexpected(csv_read_fault(std::move(read.error()), std::string(path), std::nullopt).message);
      return std::unexpected(
          csv_read_fault(std::move(read.error()), std::string(path), sink.rows_seen() + 1).message);
    }
    sink.finish();
    if (auto refused = refuse_milliseconds(sink.out.bars, path)) return std::unexpected(std::move(*refused));
    out.bars = std::move(sink.out.bars);
    out.features = std::move(sink.out.features);
    out.features_notice = std::move(sink.notice);
  } catch (const std::length_error&) {
    return std::unexpected(not_enough_memory(path, size));
  }
  out.sha256 = digest.finish_hex();
  return out;
}

std::expected<DatasetFile, std::string> load_chunk_dataset(std::string_view path,
                                                           std::optional<std::string_view> features_path) {
  DatasetFile out;
  {
    auto fd = open_regular_file(std::string(path));
    if (!fd) return std::unexpected(fmt::format("Cannot open '{}': {}", path, fd.error()));
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return std::unexpected(fmt::format("mmap '{}': {}", path, os_error_text(errno)));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // The records are read straight into the bars, digesting the same bytes: no mapping that would first pull the
    // whole file into memory, and a size beyond memory is an error text, not an abort.
    if (size > memory_capacity_bytes()) return std::unexpected(not_enough_memory(path, size));
    try {
      out.bars.reserve(static_cast<std::size_t>(size / sizeof(Bar)));
    } catch (const std::length_error&) {
      return std::unexpected(not_enough_memory(path, size));
    }
    advise_huge_pages(out.bars.data(), out.bars.capacity() * sizeof(Bar));
    out.bars.resize(out.bars.capacity());
    Sha256Stream digest;
    auto* dst = reinterpret_cast<char*>(out.bars.data());
    const std::uint64_t record_bytes = out.bars.size() * sizeof(Bar);
    std::array<char, sizeof(Bar)> tail{};
    std::uint64_t got = 0;
    // Exactly the stat size is read: a file that grows meanwhile does not change what was counted.
    while (got < size) {
      char* at = got < record_bytes ? dst + got : tail.data() + (got - record_bytes);
      const std::uint64_t room = got < record_bytes ? record_bytes - got : size - got;
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(room, std::uint64_t{8} << 20));
      const ssize_t n = ::read(fd->get(), at, want);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(fmt::format("mmap '{}': {}", path, os_error_text(errno)));
      }
      if (n == 0) break;  // the file shrank: what was read is what counts
      digest.update(std::string_view(at, static_cast<std::size_t>(n)));
      got += static_cast<std::uint64_t>(n);
    }
    out.bars.resize(static_cast<std::size_t>(std::min(got, record_bytes) / sizeof(Bar)));
    out.sha256 = digest.finish_hex();
  }
  if (auto refused = refuse_milliseconds(out.bars, path)) return std::unexpected(std::move(*refused));
  if (auto refused = refuse_bad_bars(out.bars, path)) return std::unexpected(std::move(*refused));

  std::optional<std::string> fchunk;
  if (features_path) {
    fchunk = std::string(*features_path);
  } else {
    std::string sib = sibling_fchunk(path);
    std::error_code ec;
    if (std::filesystem::is_regular_file(sib, ec)) fchunk = std::move(sib);
  }
  if (fchunk) {
    auto f = load_features_chunk_aligned(*fchunk, out.bars, &out.features_notice);
    if (!f) return std::unexpected(std::move(f.error()));
    out.features = std::move(*f);
    return out;
  }
  out.features = FeatureTable(out.bars.size());
  BarColumns cols = add_bar_columns(out.features);
  for (std::size_t i = 0; i < out.bars.size(); ++i) set_bar_cells(out.features, cols, i, out.bars[i]);
  return out;
}

std::unexpected<std::string> unsupported_file_type(std::string_view ext) {
  return std::unexpected(fmt::format(
      "Unsupported file type '.{}'. Use a CSV (timestamp,open,high,low,close,volume[,indicators...]) or a .chunk "
      "from `mervo-engine convert`.",
      ext));
}

}  // namespace

std::expected<std::int64_t, std::string> parse_csv_timestamp(std::string_view text) {
  return parse_timestamp_field(text);
}

bool is_raw_market_column(std::string_view name) {
  static constexpr std::array<std::string_view, 9> raw = {"open", "high", "low",      "close",    "volume",
                                                          "time", "date", "datetime", "timestamp"};
  for (std::string_view r : raw)
    if (iequals_ascii(name, r)) return true;
  return false;
}

namespace detail {

std::expected<DatasetRows, std::string> read_validated_csv(std::string_view text, std::string_view source,
                                                           std::optional<std::uint64_t> max_bars) {
  // Size once from the line count (each record takes at least one line end). With a cap the count stops there
  // too, so an oversized upload is not scanned beyond what the cap lets through.
  std::size_t estimate = 1;
  if (!max_bars) {
    estimate += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  } else {
    const std::uint64_t cap = *max_bars;
    for (std::size_t at = text.find('\n'); at != std::string_view::npos && estimate <= cap;
         at = text.find('\n', at + 1))
      ++estimate;
    estimate = static_cast<std::size_t>(std::min<std::uint64_t>(estimate, cap));
  }
  CsvReader reader = CsvReader::from_text(text);
  return read_validated_rows(reader, source, max_bars, estimate);
}

// The parallel read itself, without the refusal of a text without bars.
std::expected<DatasetRows, std::string> read_validated_text_parallel(std::string_view text, std::string_view source,
                                                                     std::optional<std::uint64_t> max_bars);

std::expected<DatasetRows, std::string> read_validated_csv_parallel(std::string_view text, std::string_view source,
                                                                    std::optional<std::uint64_t> max_bars) {
  auto rows = read_validated_text_parallel(text, source, max_bars);
  if (rows && rows->bars.empty()) return std::unexpected(no_bars_fault(source));
  return rows;
}

std::expected<DatasetRows, std::string> read_validated_text_parallel(std::string_view text, std::string_view source,
                                                                     std::optional<std::uint64_t> max_bars) {
  std::size_t estimate = 1;
  if (max_bars) {
    // Only the header and one record past the cap are read: a longer text is cut after that many line ends (a
    // file with CR-only line ends is read whole).
    std::size_t at = 0;
    for (std::uint64_t lines = 0; lines == 0 || lines - 1 <= *max_bars;) {
      const std::size_t end = text.find('\n', at);
      if (end == std::string_view::npos) {
        at = end;
        break;
      }
      // A blank line holds no record: counted, it would cut the text before the record that passes the cap.
      if (text.substr(at, end - at).find_first_not_of('\r') != std::string_view::npos) ++lines;
      at = end + 1;
    }
    // A quoted field may hold line ends: a cut there would end a record in its middle, and the reader would read
    // something else than the text holds. Text with quotes is read whole; the cap still refuses it.
    if (at != std::string_view::npos && text.substr(0, at).find('"') == std::string_view::npos)
      text = text.substr(0, at);
    const auto line_ends = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
    estimate = static_cast<std::size_t>(std::min<std::uint64_t>(*max_bars, 1 + line_ends));
  } else {
    estimate += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  {
    ValidatedRows rows(source, max_bars);
    if (read_csv_text_rows(text, rows) && rows.finish()) {
      if (auto refused = refuse_milliseconds(rows.out.bars, source)) return std::unexpected(std::move(*refused));
      return std::move(rows.out);
    }
  }
  ValidatedRowsSink sink(source, estimate, max_bars);
  auto read = read_csv_text_parallel(text, sink);
  if (sink.error) return std::unexpected(std::move(*sink.error));
  if (!read) {
    const std::string name(source);
    if (!sink.header_seen) return std::unexpected(csv_read_fault(std::move(read.error()), name, std::nullopt).message);
    if (sink.past_cap()) return std::unexpected(sink.over_cap());
    return std::unexpected(csv_read_fault(std::move(read.error()), name, sink.rows_seen() + 1).message);
  }
  sink.finish();
  if (auto refused = refuse_milliseconds(sink.out.bars, source)) return std::unexpected(std::move(*refused));
  return std::move(sink.out);
}

std::expected<DatasetRows, std::string> read_validated_rows(CsvReader& reader, std::string_view source,
                                                            std::optional<std::uint64_t> max_bars,
                                                            std::size_t expected_rows) {
  auto header = reader.header();
  if (!header) return std::unexpected(csv_read_fault(std::move(header.error()), std::string(source), std::nullopt).message);
  const CsvRecord& h = **header;
  auto first = header_layout(h, source);
  if (!first) return std::unexpected(std::move(first.error()));
  const BarLayout* layout = &first->layout;
  const std::vector<std::size_t> extra_fields = feature_fields(h, *first);
  bool header_pending = first->first_record_is_data();

  DatasetRows out;
  FeatureTable& table = out.features;
  const BarColumns bar_cols = add_bar_columns(table, &h, &*first);
  // Feature columns resolve to table columns once; a repeated name lands in the same column, so a later cell
  // that reads as a number overwrites the earlier one and an absent later cell leaves it.
  std::vector<std::size_t> extra_cols;
  extra_cols.reserve(extra_fields.size());
  for (std::size_t k : extra_fields) extra_cols.push_back(table.add_column(h[k]));

  // Sized once from the caller's count: bars and columns are neither copied as they grow nor larger than needed.
  out.bars.reserve(std::max<std::size_t>(expected_rows, 1));
  advise_huge_pages(out.bars.data(), out.bars.capacity() * sizeof(Bar));
  table.resize_rows(std::max<std::size_t>(expected_rows, 1));

  CsvRecord next;
  std::uint64_t row = 0;
  for (;;) {
    // A file without a header: its first record, kept by the reader, is the first row.
    const CsvRecord* rec = header_pending ? &h : &next;
    std::expected<bool, Error> more = true;
    if (!header_pending) more = reader.next(next);
    header_pending = false;
    const bool at_end = more && !*more;
    if (at_end) break;
    ++row;
    if (max_bars && out.bars.size() >= *max_bars)
      return std::unexpected(over_cap_text(*max_bars));
    if (!more) return std::unexpected(csv_read_fault(std::move(more.error()), std::string(source), row).message);
    std::optional<std::int64_t> previous;
    if (!out.bars.empty()) previous = out.bars.back().timestamp;
    auto checked = validated_bar(*rec, *layout, source, row, previous);
    if (!checked) return std::unexpected(std::move(checked.error()));
    const Bar& bar = *checked;

    const std::size_t r = out.bars.size();
    if (r >= table.rows()) {
      const std::size_t grown = std::max<std::size_t>(1024, table.rows() + table.rows() / 2);
      out.bars.reserve(grown);
      table.resize_rows(grown);
    }
    set_bar_cells(table, bar_cols, r, bar);
    for (std::size_t i = 0; i < extra_cols.size(); ++i) {
      const double x = feature_cell((*rec)[extra_fields[i]]);
      if (!std::isnan(x)) table.set(extra_cols[i], r, x);
    }
    out.bars.push_back(bar);
  }
  table.resize_rows(out.bars.size());
  if (out.bars.empty()) return std::unexpected(no_bars_fault(source));
  if (auto refused = refuse_milliseconds(out.bars, source)) return std::unexpected(std::move(*refused));
  return out;
}

}  // namespace detail

std::expected<FeatureTable, std::string> load_features_chunk_aligned(std::string_view fchunk_path,
                                                                     std::span<const Bar> bars,
                                                                     std::optional<std::string>* notice) {
  // Both files are opened as one pair; once open, what they hold stays (a conversion only renames).
  const std::string headers_path = server_features_headers_path(std::filesystem::path(fchunk_path)).string();
  auto pair = hold_pair_for_reading(std::filesystem::path(fchunk_path), headers_path);
  if (!pair) return std::unexpected(std::move(pair.error()));
  auto fd = open_regular_file(std::string(fchunk_path));
  if (!fd) return std::unexpected(fmt::format("Cannot open '{}': {}", fchunk_path, fd.error()));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0)
    return std::unexpected(fmt::format("mmap '{}': {}", fchunk_path, os_error_text(errno)));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > memory_capacity_bytes())
    return std::unexpected(
        fmt::format("mmap '{}': {} bytes are too large to load into memory", fchunk_path, st.st_size));

  auto headers_text = read_file(headers_path);
  if (!headers_text)
    return std::unexpected(fmt::format("feature headers '{}': {}", headers_path, headers_text.error()));
  auto names = read_json<std::vector<std::string>>(*headers_text);
  if (!names) return std::unexpected(fmt::format("headers JSON: {}: {}", headers_path, names.error().text()));
  if (names->empty()) return std::unexpected(std::string("feature headers are empty"));
  if (auto fault = feature_chunk_size_fault(fchunk_path, headers_path, size, names->size()))
    return std::unexpected(std::move(*fault));
  *pair = PairReading();

  // The file is read in blocks, never held whole beside the columns: the common file (row i for bar i) straight
  // into the columns, a file of another shape met with the bars in key order.
  const std::size_t width = names->size();
  const int file = fd->get();
  const FeatureRowSource source{
      *names, static_cast<std::size_t>(size / 8 / width),
      [file, width](std::size_t first, std::size_t count,
                    std::vector<double>& scratch) -> std::expected<const double*, Error> {
        scratch.resize(count * width);
        const std::size_t bytes = count * width * sizeof(double);
        auto* into = reinterpret_cast<char*>(scratch.data());
        for (std::size_t done = 0; done < bytes;) {
          const ssize_t n = ::pread(file, into + done, bytes - done, static_cast<off_t>(first * width * 8 + done));
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return std::unexpected(Error::io(os_error_text(errno)));
          if (n == 0) return std::unexpected(Error::io("the file was cut short while it was read"));
          done += static_cast<std::size_t>(n);
        }
        return scratch.data();
      }};
  {
    auto direct = align_features_row_by_row(source, bars);
    if (!direct) return std::unexpected(fmt::format("mmap '{}': {}", fchunk_path, direct.error().message));
    if (*direct) return std::move(**direct);
    std::size_t matched = 0;
    auto merged = align_features_in_key_order(source, bars, &matched);
    if (!merged) return std::unexpected(fmt::format("mmap '{}': {}", fchunk_path, merged.error().message));
    // Features that meet no bar would load as columns no bar has a value in: every condition on them false,
    // without a word.
    if (matched == 0 && !bars.empty())
      return std::unexpected(fmt::format(
          "{}: no feature row matches a bar: {}, and none of its values is a bar's timestamp; give the feature "
          "file a column named timestamp holding each bar's time in Unix seconds",
          fchunk_path, feature_match_text(*names)));
    if (matched < bars.size() && notice != nullptr)
      *notice = fmt::format("{}: only {} of the {} bars have a feature row ({}); the other bars have no features",
                            fchunk_path, matched, bars.size(), feature_match_text(*names));
    return std::move(*merged);
  }
}

std::expected<DatasetFile, std::string> load_dataset_file(std::string_view path,
                                                          std::optional<std::string_view> features_path) {
  const std::string ext = lowered_extension(path);
  // A feature file given beside a CSV would be taken and never read: the CSV's own columns are its features.
  if (ext == "csv" && features_path)
    return std::unexpected(fmt::format("'{}' is a CSV, which holds its own feature columns: the feature file '{}' is "
                                       "read only beside a .chunk",
                                       path, *features_path));
  std::expected<DatasetFile, std::string> file = std::unexpected(std::string());
  if (ext == "csv")
    file = load_csv_dataset(path);
  else if (ext == "chunk")
    file = load_chunk_dataset(path, features_path);
  else
    return unsupported_file_type(ext);
  // A file without a bar is refused here, in the words every command uses, rather than by each caller.
  if (file && file->bars.empty()) return std::unexpected(no_bars_fault(path));
  return file;
}

}  // namespace zeph
