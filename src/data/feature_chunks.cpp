// .fchunk feature files: the column list, mapped and block reads, and the row-by-row and key-order alignments.
#include "data/feature_chunks.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <new>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include "base/file_pair.h"
#include "base/files.h"
#include "base/json_reader.h"
#include "data/bar_columns.h"
#include "data/csv_reader.h"
#include "data/data_file_io.h"

namespace zeph {

using data_files::io_error;
using data_files::read_fully;

std::string feature_match_text(const std::vector<std::string>& names) {
  const std::size_t key = feature_key_of(names).field;
  return fmt::format("rows are matched to bars by the time in column {} ('{}')", key + 1,
                     key < names.size() ? names[key] : std::string());
}

std::optional<std::string> feature_chunk_size_fault(std::string_view fchunk, std::string_view headers,
                                                    std::uint64_t size, std::size_t columns) {
  const std::uint64_t row = std::uint64_t{columns} * sizeof(double);
  if (row == 0 || size % row == 0) return std::nullopt;
  return fmt::format(
      "{} is damaged: its size, {} bytes, is not a whole number of rows of {} bytes (the {} columns of {}); convert "
      "the features again",
      fchunk, size, row, columns, headers);
}

namespace {

// Each failure names the headers file: the command reports it as about the .fchunk, which is not the file at fault.
std::expected<std::vector<std::string>, Error> read_cli_feature_headers(const std::filesystem::path& fchunk) {
  const auto headers_path = cli_features_headers_path(fchunk);
  std::error_code ec;
  if (!std::filesystem::exists(headers_path, ec) || ec)
    return std::unexpected(Error::msg(
        fmt::format("Feature chunk headers (.fchunk.headers) not found (looked for {})", headers_path.string())));
  auto text = read_file(headers_path);
  if (!text) return std::unexpected(about_file(Error::io(text.error()), headers_path.native()));
  auto names = read_json<std::vector<std::string>>(*text);
  if (!names) return std::unexpected(Error::json(fmt::format("{}: {}", headers_path.string(), names.error().text())));
  return std::move(*names);
}

}  // namespace

std::expected<FeatureChunk, Error> load_features_chunk(const std::filesystem::path& path) {
  // Both files are opened as one pair; once open, what they hold stays (a conversion only renames).
  auto pair = hold_pair_for_reading(path, cli_features_headers_path(path));
  if (!pair) return std::unexpected(Error::msg(std::move(pair.error())));
  auto map = MappedFile::open(path);
  if (!map) return std::unexpected(map.error());
  auto names = read_cli_feature_headers(path);
  if (!names) return std::unexpected(names.error());
  if (auto fault = feature_chunk_size_fault(path.native(), cli_features_headers_path(path).native(), map->size(),
                                            names->size()))
    return std::unexpected(Error::msg(std::move(*fault)));
  FeatureChunk out;
  out.file = std::move(*map);
  out.names = std::move(*names);
  return out;
}

std::expected<FeatureChunkFile, Error> FeatureChunkFile::open(const std::filesystem::path& path) {
  auto pair = hold_pair_for_reading(path, cli_features_headers_path(path));
  if (!pair) return std::unexpected(Error::msg(std::move(pair.error())));
  auto fd = open_regular_file(path);
  if (!fd) return std::unexpected(Error::io(std::move(fd.error())));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(io_error());
  auto names = read_cli_feature_headers(path);
  if (!names) return std::unexpected(names.error());
  if (auto fault = feature_chunk_size_fault(path.native(), cli_features_headers_path(path).native(),
                                            static_cast<std::uint64_t>(st.st_size), names->size()))
    return std::unexpected(Error::msg(std::move(*fault)));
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
  for (std::size_t c = 0; c < table.column_count(); ++c) table.absent_where_nan(c);
  return table;
}

std::expected<RowMajorFeatures, Error> features_by_row_in_place(const FeatureChunk& chunk, std::size_t bar_count) {
  if (auto r = check_rows_for_bars(chunk, bar_count); !r) return std::unexpected(r.error());
  return RowMajorFeatures{reinterpret_cast<const double*>(chunk.file.data()), chunk.names.size(), bar_count,
                          chunk.names};
}

namespace {

// The key of a row: its time column (feature_key_of) truncated toward zero (saturating, NaN as 0).
std::size_t key_column(const std::vector<std::string>& names) { return feature_key_of(names).field; }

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
  std::vector<std::size_t> table_col(width);
  std::vector<char> repeated(width, 0);  // an earlier column has the same name
  for (std::size_t c = 0; c < width; ++c) {
    table_col[c] = table.add_column(names[c]);
    dest[c] = table.fill_column(table_col[c]).data();
    for (std::size_t e = 0; e < c; ++e) repeated[c] |= table_col[e] == table_col[c];
  }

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
        // A NaN cell holds no value: its bit is cleared here, in the one pass (blocks never share a bits word). Of
        // two equal names the later column's cell is the one kept, its bit included.
        if (r < n)
          for (std::size_t c = 0; c < width; ++c) {
            if (row[c] != row[c])
              table.erase(table_col[c], r);
            else if (repeated[c])
              table.set(table_col[c], r, row[c]);
            else
              dest[c][r] = row[c];
          }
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
// keys once from where a search put it. The rows are read a block at a time, twice (keys, then the matched rows),
// so the file is never held whole beside the table.
std::expected<FeatureTable, Error> align_by_key_order(const FeatureRowSource& source, std::span<const Bar> bars,
                                                      std::size_t* matched) {
  if (matched != nullptr) *matched = 0;
  const std::vector<std::string>& names = source.names;
  const std::size_t width = names.size();
  const std::size_t rows = source.rows;
  const std::size_t n = bars.size();
  FeatureTable table(n);
  std::vector<std::size_t> cols(width);
  for (std::size_t c = 0; c < width; ++c) cols[c] = table.add_column(names[c]);
  if (width == 0 || rows == 0 || n == 0) return table;
  const std::size_t key = key_column(names);

  std::atomic<bool> failed{false};
  std::optional<Error> error;
  const auto read = [&](std::size_t first, std::size_t count, std::vector<double>& scratch) -> const double* {
    if (failed.load(std::memory_order_relaxed)) return nullptr;
    auto got = source.read(first, count, scratch);
    if (got) return *got;
    if (!failed.exchange(true)) error = std::move(got.error());
    return nullptr;
  };

  // Keys with their rows, in (key, row) order: the last entry of a run of equal keys is the winning row.
  struct Keyed {
    std::int64_t key;
    std::size_t row;
  };
  std::vector<Keyed> keyed(rows);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, rows, kAlignBlockRows), [&](const auto& range) {
    std::vector<double> scratch;
    const double* values = read(range.begin(), range.size(), scratch);
    if (values == nullptr) return;
    for (std::size_t r = range.begin(); r < range.end(); ++r)
      keyed[r] = {saturating_cast<std::int64_t>(values[(r - range.begin()) * width + key]), r};
  });
  if (error) return std::unexpected(std::move(*error));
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
  if (matched != nullptr) *matched = n - static_cast<std::size_t>(std::count(match.begin(), match.end(), rows));

  // Bars in blocks of whole bits words, so no two tasks write one word: the tasks take block numbers, never a
  // range cut by the scheduler (which halves a range anywhere, inside a word too). A block whose rows lie close
  // together (the usual case) reads them in one span; scattered rows are read one by one.
  const std::size_t bar_blocks = (n + kAlignBlockRows - 1) / kAlignBlockRows;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, bar_blocks, 1), [&](const auto& range) {
    std::vector<double> scratch;
    for (std::size_t b = range.begin(); b < range.end(); ++b) {
      const std::size_t begin = b * kAlignBlockRows;
      const std::size_t end = std::min(n, begin + kAlignBlockRows);
      std::size_t lo = rows, hi = 0;
      for (std::size_t i = begin; i < end; ++i)
        if (match[i] != rows) {
          lo = std::min(lo, match[i]);
          hi = std::max(hi, match[i]);
        }
      if (lo == rows) continue;
      const bool span = hi - lo < 2 * kAlignBlockRows;
      const double* block = span ? read(lo, hi - lo + 1, scratch) : nullptr;
      if (span && block == nullptr) return;
      for (std::size_t i = begin; i < end; ++i) {
        if (match[i] == rows) continue;
        const double* row = span ? block + (match[i] - lo) * width : read(match[i], 1, scratch);
        if (row == nullptr) return;
        // A NaN cell holds no value, as in a feature CSV; of two equal names the later column's cell is the one
        // kept, as in the row-by-row read.
        for (std::size_t c = 0; c < width; ++c) {
          if (row[c] == row[c])
            table.set(cols[c], i, row[c]);
          else
            table.erase(cols[c], i);
        }
      }
    }
  });
  if (error) return std::unexpected(std::move(*error));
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

std::expected<FeatureTable, Error> align_features_in_key_order(const FeatureRowSource& source,
                                                               std::span<const Bar> bars, std::size_t* matched) {
  return align_by_key_order(source, bars, matched);
}

FeatureTable align_features_by_timestamp(const FeatureChunk& chunk, std::span<const Bar> bars) {
  const auto* values = reinterpret_cast<const double*>(chunk.file.data());
  const std::size_t width = chunk.names.size();
  const FeatureRowSource source{chunk.names, chunk.rows(),
                                [values, width](std::size_t first, std::size_t, std::vector<double>&)
                                    -> std::expected<const double*, Error> { return values + first * width; }};
  // Reading a mapping cannot fail.
  if (auto table = align_features_row_by_row(source, bars); table && *table) return std::move(**table);
  return std::move(*align_by_key_order(source, bars, nullptr));
}

}  // namespace zeph
