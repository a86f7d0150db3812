// Readers and writers of the command line's data files.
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
#include "base/number_text.h"
#include "base/numeric.h"
#include "base/time_text.h"
#include "data/csv_reader.h"

namespace zeph {

static_assert(std::endian::native == std::endian::little, "the binary files are little-endian and read in place");

namespace {

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::error_code(err, std::generic_category()).message(), err);
}

Error io_error() { return Error::io(os_error_text(errno)); }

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
  double v;
  if (plain_number_chars(s, true)) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return v;
  }
  return parse_float_strict(s);
}

std::expected<Bar, Error> parse_bar(const CsvRecord& rec) {
  Bar b;
  auto ts = fast_timestamp(rec[0]);
  if (!ts) return std::unexpected(Error::msg(ts.error()));
  b.timestamp = *ts;
  double* dst[5] = {&b.open, &b.high, &b.low, &b.close, &b.volume};
  for (std::size_t k = 0; k < 5; ++k) {
    auto v = fast_float(rec[k + 1]);
    if (!v) return std::unexpected(Error::number(v.error()));
    *dst[k] = *v;
  }
  return b;
}

std::string feature_cell_error(const CsvRecord& rec, std::size_t field, const std::string& why) {
  return fmt::format("CSV deserialize error: record {} (line: {}, byte: {}): field {}: {}", rec.pos.record,
                     rec.pos.line, rec.pos.byte, field, why);
}

// Bars and feature columns of a CSV file from one parallel read. Each slot of a batch parses into its own buffers,
// kept from batch to batch; a kept batch is then copied into the final bars and columns, which are sized once from
// the first batch's density (huge pages) and grow only if that estimate falls short.
class CsvColumnsSink final : public SlotBuffersSink<CsvBarCellsSlot> {
 public:
  struct Want {
    bool bars = false;
    bool features = false;
  };
  CsvColumnsSink(Want want, std::uint64_t file_size) : want_(want), file_size_(file_size) {}

  std::expected<void, Error> header(const CsvRecord& header) override {
    width_ = header.size();
    if (!want_.features) return {};
    // Of two columns with one name the later one's cells are kept: only it is copied.
    std::vector<std::size_t> col(width_);
    for (std::size_t k = 0; k < width_; ++k) col[k] = table.add_column(header[k]);
    for (std::size_t k = 0; k < width_; ++k) {
      bool last = true;
      for (std::size_t j = k + 1; j < width_ && last; ++j) last = col[j] != col[k];
      if (last) copies_.push_back({k, col[k]});
    }
    return {};
  }

  std::expected<void, Error> record(std::size_t slot, const CsvRecord& rec) override {
    auto& s = slots_[slot];
    if (want_.bars) {
      if (rec.size() < 6)
        return std::unexpected(Error::msg(fmt::format("CSV record must have at least 6 fields, got {}", rec.size())));
      auto bar = parse_bar(rec);
      if (!bar) return std::unexpected(bar.error());
      s.bars.push_back(*bar);
    }
    if (!want_.features || feature_error) return {};
    const std::size_t at = s.cells.size();
    s.cells.resize(at + width_);
    // Fields 1..5 of a bar already parsed are its prices and volume: the same parse, so the same values.
    static constexpr double Bar::*kParsed[] = {&Bar::open, &Bar::high, &Bar::low, &Bar::close, &Bar::volume};
    for (std::size_t k = 0; k < width_; ++k) {
      if (want_.bars && k >= 1 && k <= 5) {
        s.cells[at + k] = s.bars.back().*kParsed[k - 1];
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
      for (const Copy& c : copies_) {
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
  struct Copy {
    std::size_t field, column;
  };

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
  std::uint64_t batch_bytes_hint_ = 0;
  std::size_t width_ = 0;
  std::vector<Copy> copies_;
  std::size_t rows_ = 0, capacity_ = 0;
  std::vector<double*> dest_;
};

// One parallel read of the file into what `want` names.
std::expected<CsvColumnsSink, Error> read_csv_columns(const std::filesystem::path& path, CsvColumnsSink::Want want) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  CsvColumnsSink sink(want, ec ? 0 : size);
  sink.set_batch_bytes_hint(ec ? 0 : std::min<std::uint64_t>(size, std::uint64_t{32} << 20));
  if (auto r = read_csv_parallel(path, sink); !r) return std::unexpected(r.error());
  sink.finish();
  return sink;
}

std::optional<std::size_t> column_index(const CsvRecord& header, std::string_view name) {
  for (std::size_t k = 0; k < header.size(); ++k)
    if (header[k] == name) return k;
  return std::nullopt;
}

}  // namespace

// ---- MappedFile ----

std::expected<MappedFile, Error> MappedFile::open(const std::filesystem::path& path) {
  // Only a regular file maps: a FIFO would block the open and a device has no end.
  auto regular = open_regular_file(path);
  if (!regular) return std::unexpected(Error::io(std::move(regular.error())));
  const int fd = regular->release();
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    Error e = io_error();
    ::close(fd);
    return std::unexpected(e);
  }
  MappedFile out;
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size > 0) {
    void* addr = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (addr == MAP_FAILED) {
      Error e = io_error();
      ::close(fd);
      return std::unexpected(e);
    }
    out.addr_ = addr;
    out.size_ = size;
  }
  ::close(fd);
  return out;
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : addr_(std::exchange(other.addr_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    if (addr_) ::munmap(addr_, size_);
    addr_ = std::exchange(other.addr_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (addr_) ::munmap(addr_, size_);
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
    if (rec.size() < 7)
      return std::unexpected(
          Error::msg(fmt::format("CSV record must have at least 7 fields (OHLCV + signal), got {}", rec.size())));
    Bar b;
    auto ts = parse_i64_strict(rec[0]);
    if (!ts) return std::unexpected(Error::number(ts.error()));
    b.timestamp = *ts;
    double* dst[5] = {&b.open, &b.high, &b.low, &b.close, &b.volume};
    for (std::size_t k = 0; k < 5; ++k) {
      auto v = parse_float_strict(rec[k + 1]);
      if (!v) return std::unexpected(Error::number(v.error()));
      *dst[k] = *v;
    }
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

namespace {

// Reads up to `bytes` from the current offset (or from `offset` with pread), retrying short reads; the count read
// is below `bytes` only at the end of the file.
std::expected<std::size_t, Error> read_fully(int fd, void* into, std::size_t bytes,
                                             std::optional<std::uint64_t> offset = std::nullopt) {
  auto* p = static_cast<char*>(into);
  std::size_t done = 0;
  while (done < bytes) {
    // Linux reads at most about 2 GiB per call.
    const std::size_t want = std::min<std::size_t>(bytes - done, std::size_t{1} << 30);
    const ssize_t n = offset ? ::pread(fd, p + done, want, static_cast<off_t>(*offset + done))
                             : ::read(fd, p + done, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error());
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace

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

std::filesystem::path cli_features_headers_path(const std::filesystem::path& fchunk) {
  std::filesystem::path p = fchunk;
  p.replace_extension("fchunk.headers");
  return p;
}

std::filesystem::path server_features_headers_path(const std::filesystem::path& fchunk) {
  std::filesystem::path p = fchunk;
  p += ".headers";
  return p;
}

namespace {

std::expected<std::vector<std::string>, Error> read_cli_feature_headers(const std::filesystem::path& fchunk) {
  const auto headers_path = cli_features_headers_path(fchunk);
  std::error_code ec;
  if (!std::filesystem::exists(headers_path, ec) || ec)
    return std::unexpected(Error::msg("Feature chunk headers (.fchunk.headers) not found"));
  auto text = read_file(headers_path);
  if (!text) return std::unexpected(Error::io(text.error()));
  auto names = read_json<std::vector<std::string>>(*text);
  if (!names) return std::unexpected(Error::json(names.error().text()));
  return std::move(*names);
}

}  // namespace

std::expected<FeatureChunk, Error> load_features_chunk(const std::filesystem::path& path) {
  auto map = MappedFile::open(path);
  if (!map) return std::unexpected(map.error());
  auto names = read_cli_feature_headers(path);
  if (!names) return std::unexpected(names.error());
  FeatureChunk out;
  out.file = std::move(*map);
  out.names = std::move(*names);
  return out;
}

std::expected<FeatureChunkFile, Error> FeatureChunkFile::open(const std::filesystem::path& path) {
  auto fd = open_regular_file(path);
  if (!fd) return std::unexpected(Error::io(std::move(fd.error())));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(io_error());
  auto names = read_cli_feature_headers(path);
  if (!names) return std::unexpected(names.error());
  FeatureChunkFile out;
  out.fd_ = std::move(*fd);
  out.size_ = static_cast<std::uint64_t>(st.st_size);
  out.names_ = std::move(*names);
  return out;
}

std::size_t FeatureChunkFile::rows() const {
  return names_.empty() ? 0 : static_cast<std::size_t>(size_ / 8 / names_.size());
}

std::expected<void, Error> FeatureChunkFile::read_rows(std::size_t first, std::size_t count, double* into) const {
  const std::size_t row_bytes = names_.size() * 8;
  const std::size_t bytes = count * row_bytes;
  auto got = read_fully(fd_.get(), into, bytes, std::uint64_t{first} * row_bytes);
  if (!got) return std::unexpected(got.error());
  if (*got != bytes) {
    // The file was cut short after it was opened.
    return std::unexpected(Error::msg(fmt::format("Feature chunk has {} rows but there are {} bars",
                                                  first + *got / row_bytes, first + count)));
  }
  return {};
}

namespace {

// A chunk shorter than the bars is refused rather than read past its end. Without columns every bar's row is
// simply empty: there is nothing to read past.
std::expected<void, Error> check_rows_for_bars(const FeatureChunk& chunk, std::size_t bar_count) {
  const std::size_t rows = chunk.rows();
  if (rows < bar_count && !chunk.names.empty())
    return std::unexpected(
        Error::msg(fmt::format("Feature chunk has {} rows but there are {} bars", rows, bar_count)));
  return {};
}

}  // namespace

std::expected<FeatureTable, Error> align_features_by_row(const FeatureChunk& chunk, std::size_t bar_count) {
  if (auto r = check_rows_for_bars(chunk, bar_count); !r) return std::unexpected(r.error());
  FeatureTable table(bar_count);
  const std::size_t width = chunk.names.size();
  // In file order, so that of two equal names the later column is written last.
  std::vector<double*> dest(width);
  for (std::size_t c = 0; c < width; ++c) dest[c] = table.fill_column(table.add_column(chunk.names[c])).data();
  if (width == 0 || bar_count == 0) return table;
  // The file is row-major: one pass over the rows fills every column, in blocks spread over the pool.
  const double* values = reinterpret_cast<const double*>(chunk.file.data());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, bar_count, 1 << 16), [&](const auto& range) {
    for (std::size_t r = range.begin(); r < range.end(); ++r) {
      const double* row = values + r * width;
      for (std::size_t c = 0; c < width; ++c) dest[c][r] = row[c];
    }
  });
  return table;
}

std::expected<RowMajorFeatures, Error> features_by_row_in_place(const FeatureChunk& chunk, std::size_t bar_count) {
  if (auto r = check_rows_for_bars(chunk, bar_count); !r) return std::unexpected(r.error());
  return RowMajorFeatures{reinterpret_cast<const double*>(chunk.file.data()), chunk.names.size(), bar_count,
                          chunk.names};
}

namespace {

// The key of a row: its timestamp column truncated toward zero (saturating, NaN as 0).
std::size_t key_column(const std::vector<std::string>& names) {
  for (std::size_t c = 0; c < names.size(); ++c)
    if (names[c] == "timestamp") return c;
  return 0;
}

constexpr std::size_t kAlignBlockRows = std::size_t{1} << 14;  // a multiple of 64: blocks never share a bits word

// The common case, tried in one pass that also fills the table: row i of the file is bar i's (its key equals the
// bar's timestamp) and the keys rise strictly over every row of the file, so no later row with the same key could
// take a bar's place. The columns are then the file's columns, copied as they are read. False (and the table
// undefined) when the file is not of that shape.
std::expected<bool, Error> try_align_row_by_row(const FeatureRowSource& source, std::span<const Bar> bars,
                                                FeatureTable& table) {
  const std::vector<std::string>& names = source.names;
  const std::size_t width = names.size();
  const std::size_t rows = source.rows;
  const std::size_t n = bars.size();
  if (rows < n || width == 0) return false;
  const std::size_t key = key_column(names);
  // In file order, so that of two equal names the later column is written last.
  std::vector<double*> dest(width);
  for (std::size_t c = 0; c < width; ++c) dest[c] = table.fill_column(table.add_column(names[c])).data();

  const std::size_t blocks = (rows + kAlignBlockRows - 1) / kAlignBlockRows;
  struct Edge {
    std::int64_t first = 0, last = 0;
  };
  std::vector<Edge> edges(blocks);
  std::atomic<bool> fits{true};
  std::atomic<bool> failed{false};
  std::optional<Error> error;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, blocks, 1), [&](const auto& range) {
    std::vector<double> scratch;
    for (std::size_t b = range.begin(); b < range.end() && fits.load(std::memory_order_relaxed); ++b) {
      const std::size_t first = b * kAlignBlockRows;
      const std::size_t count = std::min(kAlignBlockRows, rows - first);
      auto block = source.read(first, count, scratch);
      if (!block) {
        if (!failed.exchange(true)) error = std::move(block.error());
        fits = false;
        return;
      }
      const double* values = *block;
      std::int64_t prev = 0;
      for (std::size_t k = 0; k < count; ++k) {
        const std::size_t r = first + k;
        const double* row = values + k * width;
        const auto ts = saturating_cast<std::int64_t>(row[key]);
        if ((k > 0 && ts <= prev) || (r < n && ts != bars[r].timestamp)) {
          fits = false;
          return;
        }
        prev = ts;
        if (k == 0) edges[b].first = ts;
        if (r < n)
          for (std::size_t c = 0; c < width; ++c) dest[c][r] = row[c];
      }
      edges[b].last = prev;
    }
  });
  if (error) return std::unexpected(std::move(*error));
  if (!fits) return false;
  for (std::size_t b = 1; b < blocks; ++b)
    if (edges[b].first <= edges[b - 1].last) return false;
  return true;
}

// Any other shape: the bars meet the rows in key order, the later of two rows with one key winning. Rows whose keys
// already rise (the usual case when the file is not row for row) need no sort; each range of sorted bars walks the
// keys once from where a search put it.
FeatureTable align_by_key_order(const FeatureChunk& chunk, std::span<const Bar> bars) {
  const std::vector<std::string>& names = chunk.names;
  const std::size_t width = names.size();
  const std::size_t rows = chunk.rows();
  const auto* values = reinterpret_cast<const double*>(chunk.file.data());
  const std::size_t n = bars.size();
  FeatureTable table(n);
  std::vector<std::size_t> cols(width);
  for (std::size_t c = 0; c < width; ++c) cols[c] = table.add_column(names[c]);
  if (width == 0 || rows == 0 || n == 0) return table;
  const std::size_t key = key_column(names);

  // Keys with their rows, in (key, row) order: the last entry of a run of equal keys is the winning row.
  struct Keyed {
    std::int64_t key;
    std::size_t row;
  };
  std::vector<Keyed> keyed(rows);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, rows, kAlignBlockRows), [&](const auto& range) {
    for (std::size_t r = range.begin(); r < range.end(); ++r)
      keyed[r] = {saturating_cast<std::int64_t>(values[r * width + key]), r};
  });
  const auto by_key = [](const Keyed& a, const Keyed& b) { return a.key < b.key || (a.key == b.key && a.row < b.row); };
  if (!std::is_sorted(keyed.begin(), keyed.end(), by_key)) tbb::parallel_sort(keyed.begin(), keyed.end(), by_key);

  // The winning row of each bar, or `rows` when no row has its timestamp.
  std::vector<std::size_t> match(n, rows);
  const auto winner = [&](std::size_t after, std::int64_t ts) {
    // `after` is one past the last entry with key <= ts.
    return after > 0 && keyed[after - 1].key == ts ? keyed[after - 1].row : rows;
  };
  const auto upper = [&](std::int64_t ts) {
    return static_cast<std::size_t>(
        std::upper_bound(keyed.begin(), keyed.end(), ts, [](std::int64_t t, const Keyed& e) { return t < e.key; }) -
        keyed.begin());
  };
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kAlignBlockRows), [&](const auto& range) {
    std::size_t at = upper(bars[range.begin()].timestamp);
    match[range.begin()] = winner(at, bars[range.begin()].timestamp);
    for (std::size_t i = range.begin() + 1; i < range.end(); ++i) {
      const std::int64_t ts = bars[i].timestamp;
      if (ts < bars[i - 1].timestamp) {
        at = upper(ts);  // bars out of order: search again
      } else {
        while (at < rows && keyed[at].key <= ts) ++at;
      }
      match[i] = winner(at, ts);
    }
  });
  std::vector<Keyed>().swap(keyed);

  // Bars in blocks of whole bits words, so no two tasks write one word.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kAlignBlockRows), [&](const auto& range) {
    for (std::size_t i = range.begin(); i < range.end(); ++i) {
      if (match[i] == rows) continue;
      const double* row = values + match[i] * width;
      for (std::size_t c = 0; c < width; ++c) table.set(cols[c], i, row[c]);
    }
  });
  return table;
}

}  // namespace

std::expected<std::optional<FeatureTable>, Error> align_features_row_by_row(const FeatureRowSource& source,
                                                                           std::span<const Bar> bars) {
  FeatureTable table(bars.size());
  auto fits = try_align_row_by_row(source, bars, table);
  if (!fits) return std::unexpected(std::move(fits.error()));
  if (!*fits) return std::nullopt;
  return std::optional<FeatureTable>(std::move(table));
}

FeatureTable align_features_by_timestamp(const FeatureChunk& chunk, std::span<const Bar> bars) {
  const auto* values = reinterpret_cast<const double*>(chunk.file.data());
  const std::size_t width = chunk.names.size();
  const FeatureRowSource source{chunk.names, chunk.rows(),
                                [values, width](std::size_t first, std::size_t, std::vector<double>&)
                                    -> std::expected<const double*, Error> { return values + first * width; }};
  // Reading a mapping cannot fail.
  if (auto table = align_features_row_by_row(source, bars); table && *table) return std::move(**table);
  return align_by_key_order(chunk, bars);
}

std::expected<void, Error> check_backtest_bars(std::span<const Bar> bars, const std::filesystem::path& path) {
  for (std::size_t i = 0; i < bars.size(); ++i) {
    const Bar& b = bars[i];
    if (i > 0 && b.timestamp < bars[i - 1].timestamp) {
      return std::unexpected(Error::msg(fmt::format(
          "{}: data row {}: timestamp {} is smaller than {} on the row before; bars must be in time order",
          path.string(), i + 1, b.timestamp, bars[i - 1].timestamp)));
    }
    if (std::isfinite(b.open) && std::isfinite(b.high) && std::isfinite(b.low) && std::isfinite(b.close)) continue;
    const std::pair<const char*, double> prices[] = {
        {"open", b.open}, {"high", b.high}, {"low", b.low}, {"close", b.close}};
    for (const auto& [field, value] : prices) {
      if (std::isfinite(value)) continue;
      return std::unexpected(Error::msg(fmt::format(
          "{}: data row {}: {} is {} (open {}, high {}, low {}, close {}); prices must be finite numbers",
          path.string(), i + 1, field, plain_float(value), plain_float(b.open), plain_float(b.high),
          plain_float(b.low), plain_float(b.close))));
    }
  }
  return {};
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

// ---- writers ----

BinaryFileWriter::BinaryFileWriter(int fd, std::filesystem::path target, std::filesystem::path temp)
    : fd_(fd), target_(std::move(target)), temp_(std::move(temp)) {
  buf_.reserve(64 * 1024);
}

BinaryFileWriter::BinaryFileWriter(BinaryFileWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      buf_(std::move(other.buf_)),
      written_(other.written_),
      writeback_from_(other.writeback_from_),
      committed_(std::exchange(other.committed_, true)),
      finished_(other.finished_) {}

BinaryFileWriter::~BinaryFileWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
}

std::expected<BinaryFileWriter, Error> BinaryFileWriter::create(const std::filesystem::path& target) {
  static std::atomic<std::uint64_t> sequence{0};
  // A folder as the target would only fail at the rename, after all the work.
  struct stat old_st {};
  const bool exists = ::stat(target.c_str(), &old_st) == 0;
  if (exists && S_ISDIR(old_st.st_mode)) return std::unexpected(Error::io(os_error_text(EISDIR)));
  std::filesystem::path temp = target;
  // Its own letter, so it never meets a temporary of the shared atomic writer made for the same target.
  temp += fmt::format(".tmp-{}-b{}", ::getpid(), sequence.fetch_add(1));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);  // less the umask
  if (fd < 0) return std::unexpected(io_error());
  // A replaced file keeps its permissions: a file the user made private stays private.
  if (exists && S_ISREG(old_st.st_mode)) ::fchmod(fd, old_st.st_mode & 07777);
  return BinaryFileWriter(fd, target, std::move(temp));
}

std::expected<void, Error> BinaryFileWriter::flush() {
  std::size_t off = 0;
  while (off < buf_.size()) {
    const ssize_t n = ::write(fd_, buf_.data() + off, buf_.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error());
    }
    off += static_cast<std::size_t>(n);
  }
  buf_.clear();
  start_writeback();
  return {};
}

std::expected<void, Error> BinaryFileWriter::write(const void* data, std::size_t n) {
  if (fd_ < 0) return std::unexpected(Error::io(os_error_text(EBADF)));
  const char* p = static_cast<const char*>(data);
  if (buf_.size() + n > buf_.capacity()) {
    if (auto r = flush(); !r) return r;
  }
  if (n >= buf_.capacity()) {
    // Large blocks go straight to the file: copying them through the buffer gains nothing.
    while (n > 0) {
      const ssize_t k = ::write(fd_, p, n);
      if (k < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(io_error());
      }
      p += k;
      n -= static_cast<std::size_t>(k);
      written_ += static_cast<std::uint64_t>(k);
    }
    start_writeback();
    return {};
  } else {
    buf_.insert(buf_.end(), p, p + n);
  }
  written_ += n;
  return {};
}

void BinaryFileWriter::start_writeback() noexcept {
  // Large files are handed to the disk as they grow rather than all at the final fsync, so the disk works while
  // the rest is still being formatted. Only a hint: the fsync still decides.
  constexpr std::uint64_t kWriteback = std::uint64_t{8} << 20;
  if (written_ - writeback_from_ < kWriteback) return;
  ::sync_file_range(fd_, static_cast<off_t>(writeback_from_), static_cast<off_t>(written_ - writeback_from_),
                    SYNC_FILE_RANGE_WRITE);
  writeback_from_ = written_;
}

std::expected<void, Error> BinaryFileWriter::finish() {
  if (finished_) return {};
  if (fd_ < 0) return std::unexpected(Error::io(os_error_text(EBADF)));
  if (auto r = flush(); !r) return r;
  if (::fsync(fd_) != 0) return std::unexpected(io_error());
  if (::close(std::exchange(fd_, -1)) != 0) return std::unexpected(io_error());
  finished_ = true;
  return {};
}

std::expected<void, Error> BinaryFileWriter::commit() {
  if (auto r = finish(); !r) return r;
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return std::unexpected(io_error());
  committed_ = true;
  // The rename is durable only once the folder is synced.
  std::filesystem::path dir = target_.parent_path();
  if (dir.empty()) dir = ".";
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::expected<void, Error> commit_pair(BinaryFileWriter& first, BinaryFileWriter& second) {
  if (auto r = first.finish(); !r) return r;
  if (auto r = second.finish(); !r) return r;
  if (auto r = first.commit(); !r) return r;
  return second.commit();
}

std::expected<void, Error> write_bar_chunk(const std::filesystem::path& path, std::span<const Bar> bars) {
  auto w = BinaryFileWriter::create(path);
  if (!w) return std::unexpected(w.error());
  if (auto r = w->write(bars.data(), bars.size_bytes()); !r) return r;
  return w->commit();
}

std::string features_headers_text(const std::vector<std::string>& names, HeadersLayout layout) {
  std::string out = "[";
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k > 0) out += ',';
    if (layout == HeadersLayout::Pretty) out += "\n  ";
    append_json_string(out, names[k]);
  }
  if (layout == HeadersLayout::Pretty && !names.empty()) out += '\n';
  out += ']';
  return out;
}

std::expected<void, Error> write_features_headers(const std::filesystem::path& headers_path,
                                                  const std::vector<std::string>& names, HeadersLayout layout) {
  if (auto r = write_file_atomic(headers_path, features_headers_text(names, layout)); !r)
    return std::unexpected(Error::io(r.error()));
  return {};
}

std::expected<void, Error> write_features_chunk(const std::filesystem::path& path,
                                                const std::vector<std::string>& names,
                                                std::span<const double> values) {
  auto w = BinaryFileWriter::create(path);
  if (!w) return std::unexpected(w.error());
  auto h = BinaryFileWriter::create(cli_features_headers_path(path));
  if (!h) return std::unexpected(h.error());
  if (auto r = w->write(values.data(), values.size_bytes()); !r) return r;
  const std::string headers = features_headers_text(names, HeadersLayout::Pretty);
  if (auto r = h->write(headers.data(), headers.size()); !r) return r;
  return commit_pair(*w, *h);
}

}  // namespace zeph
