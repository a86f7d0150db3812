// Feature rows as columns: values, presence bits and the row count kept in step.
#include "engine/feature_table.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "base/files.h"

namespace zeph {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::size_t words_for(std::size_t rows) { return (rows + 63) / 64; }

// Large-buffer storage whose growth leaves new cells unwritten: resize_rows writes NaN there itself and a fill
// writes every cell, so a value-initialising pass first would only write each cell twice.
template <class T>
struct UnsetCellsAllocator : LargeBufferAllocator<T> {
  template <class U>
  struct rebind {
    using other = UnsetCellsAllocator<U>;
  };
  UnsetCellsAllocator() noexcept = default;
  template <class U>
  UnsetCellsAllocator(const UnsetCellsAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

}  // namespace

// One column's storage. Values the table filled itself live in a large-buffer vector; a computed column that was
// adopted keeps the vector it came in, so taking it copies nothing.
struct FeatureTable::Column {
  std::vector<double, UnsetCellsAllocator<double>> own;
  std::vector<double> adopted;
  bool is_adopted = false;
  std::vector<std::uint64_t> present;

  double* cells() { return is_adopted ? adopted.data() : own.data(); }
  // The values in `own`, where they can grow.
  void take_back() {
    if (!is_adopted) return;
    own.assign(adopted.begin(), adopted.end());
    std::vector<double>().swap(adopted);
    is_adopted = false;
  }
};

namespace {

void mark_all_present(std::vector<std::uint64_t>& bits, std::size_t rows) {
  std::fill(bits.begin(), bits.end(), ~std::uint64_t{0});
  if (rows % 64 != 0 && !bits.empty()) bits.back() = (std::uint64_t{1} << (rows % 64)) - 1;
}

}  // namespace

FeatureTable::FeatureTable(std::size_t rows) : rows_(rows) {}

std::optional<std::size_t> FeatureTable::find(std::string_view name) const {
  auto it = index_.find(std::string(name));
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

void FeatureTable::point_at(std::size_t col) {
  Column& c = *columns_[col];
  cells_[col] = c.cells();
  bits_[col] = c.present.data();
}

FeatureTable::Column& FeatureTable::writable(std::size_t col) {
  if (columns_[col].use_count() != 1) {
    const Column& shared = *columns_[col];
    auto copy = std::make_shared<Column>();
    copy->own.assign(cells_[col], cells_[col] + rows_);
    copy->present = shared.present;
    columns_[col] = std::move(copy);
    point_at(col);
  }
  return *columns_[col];
}

std::size_t FeatureTable::add_column(std::string_view name) {
  std::string key(name);
  if (auto it = index_.find(key); it != index_.end()) return it->second;
  const std::size_t col = names_.size();
  auto column = std::make_shared<Column>();
  column->own.assign(rows_, kNaN);
  column->present.assign(words_for(rows_), 0);
  names_.push_back(key);
  index_.emplace(std::move(key), col);
  columns_.push_back(std::move(column));
  cells_.push_back(nullptr);
  bits_.push_back(nullptr);
  point_at(col);
  return col;
}

std::size_t FeatureTable::adopt_column(std::string_view name, std::vector<double>&& values) {
  if (values.size() != rows_)
    throw std::length_error("adopted column '" + std::string(name) + "' does not have the table's row count");
  auto column = std::make_shared<Column>();
  column->adopted = std::move(values);
  column->is_adopted = true;
  column->present.resize(words_for(rows_));
  mark_all_present(column->present, rows_);
  // A new name gets an empty column first (no rows), so nothing is allocated only to be replaced.
  std::size_t col;
  if (auto existing = find(name)) {
    col = *existing;
  } else {
    const std::size_t rows = std::exchange(rows_, 0);
    col = add_column(name);
    rows_ = rows;
  }
  columns_[col] = std::move(column);
  point_at(col);
  return col;
}

bool FeatureTable::shares_column_with(const FeatureTable& other, std::size_t col) const {
  return col < columns_.size() && col < other.columns_.size() && columns_[col] == other.columns_[col];
}

void FeatureTable::resize_rows(std::size_t rows) {
  if (rows != rows_) size_columns(rows, false);
}

void FeatureTable::resize_rows_for_fill(std::size_t rows) { size_columns(rows, true); }

void FeatureTable::size_columns(std::size_t rows, bool for_fill) {
  // Columns are sized on the pool: the first touch of fresh pages is the cost here, and it spreads over threads.
  tbb::parallel_for(std::size_t{0}, columns_.size(), [&](std::size_t c) {
    Column& column = writable(c);
    column.take_back();
    auto& values = column.own;
    if (rows > values.capacity()) {
      // A large column is filled right away: huge pages make that first touch several times cheaper.
      values.reserve(rows);
      advise_huge_pages(values.data(), rows * sizeof(double));
      // A column the caller fills is mapped here, since nothing else touches it before the fill.
      if (for_fill) populate_large(values.data(), rows * sizeof(double));
    }
    auto& bits = column.present;
    if (for_fill) {
      values.resize(rows);
      bits.resize(words_for(rows));
      mark_all_present(bits, rows);
    } else {
      values.resize(rows, kNaN);
      bits.resize(words_for(rows), 0);
      // Bits past the new end must read as absent if the table grows again.
      if (rows % 64 != 0 && !bits.empty()) bits.back() &= (std::uint64_t{1} << (rows % 64)) - 1;
    }
    point_at(c);
  });
  rows_ = rows;
}

std::span<double> FeatureTable::fill_column(std::size_t col) {
  Column& column = writable(col);
  mark_all_present(column.present, rows_);
  return {column.cells(), rows_};
}

void FeatureTable::set(std::size_t col, std::size_t row, double v) {
  if (columns_[col].use_count() != 1) writable(col);
  cells_[col][row] = v;
  bits_[col][row / 64] |= std::uint64_t{1} << (row % 64);
}

void FeatureTable::erase(std::size_t col, std::size_t row) {
  if (columns_[col].use_count() != 1) writable(col);
  cells_[col][row] = kNaN;
  bits_[col][row / 64] &= ~(std::uint64_t{1} << (row % 64));
}

void FeatureTable::absent_where_nan(std::size_t col) {
  if (columns_[col].use_count() != 1) writable(col);
  const double* cells = cells_[col];
  std::uint64_t* bits = bits_[col];
  // Whole words at a time, spread over the pool: tasks never share a word.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, words_for(rows_), 1024), [&](const auto& words) {
    for (std::size_t w = words.begin(); w < words.end(); ++w) {
      const std::size_t end = std::min(rows_, (w + 1) * 64);
      std::uint64_t nan = 0;
      for (std::size_t r = w * 64; r < end; ++r) nan |= std::uint64_t{cells[r] != cells[r]} << (r % 64);
      bits[w] &= ~nan;
    }
  });
}

bool FeatureTable::present(std::size_t col, std::size_t row) const {
  return (bits_[col][row / 64] >> (row % 64)) & 1u;
}

std::vector<std::string> FeatureTable::row_keys(std::size_t row) const {
  std::vector<std::string> keys;
  if (row >= rows_) return keys;
  for (std::size_t c = 0; c < names_.size(); ++c)
    if (present(c, row)) keys.push_back(names_[c]);
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::vector<std::string> dataset_columns(const FeatureTable& table) {
  if (table.rows() == 0) return {};
  std::vector<std::string> names = table.names();
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

nlohmann::json FeatureTable::row_json(std::size_t row) const {
  nlohmann::json obj = nlohmann::json::object();
  if (row >= rows_) return obj;
  for (std::size_t c = 0; c < names_.size(); ++c) {
    if (!present(c, row)) continue;
    const double v = cells_[c][row];
    if (std::isfinite(v))
      obj[names_[c]] = v;
    else
      obj[names_[c]] = nullptr;
  }
  return obj;
}

FeatureTable FeatureTable::slice(std::size_t first, std::size_t count) const {
  first = std::min(first, rows_);
  count = std::min(count, rows_ - first);
  FeatureTable out(count);
  for (std::size_t c = 0; c < names_.size(); ++c) {
    const std::size_t col = out.add_column(names_[c]);
    std::copy_n(cells_[c] + first, count, out.cells_[col]);
    for (std::size_t r = 0; r < count; ++r)
      if (present(c, first + r)) out.bits_[col][r / 64] |= std::uint64_t{1} << (r % 64);
  }
  return out;
}

FeatureRowsView::FeatureRowsView(const FeatureTable& t, std::size_t first_row, std::size_t rows) : table(&t) {
  first = std::min(first_row, t.rows());
  count = std::min(rows, t.rows() - first);
}

}  // namespace zeph
