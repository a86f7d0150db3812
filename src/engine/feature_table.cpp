// Feature rows as columns: values, presence bits and the row count kept in step.
#include "engine/feature_table.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/files.h"

namespace zeph {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::size_t words_for(std::size_t rows) { return (rows + 63) / 64; }

}  // namespace

FeatureTable::FeatureTable(std::size_t rows) : rows_(rows) {}

std::optional<std::size_t> FeatureTable::find(std::string_view name) const {
  auto it = index_.find(std::string(name));
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

std::size_t FeatureTable::add_column(std::string_view name) {
  std::string key(name);
  if (auto it = index_.find(key); it != index_.end()) return it->second;
  const std::size_t col = names_.size();
  names_.push_back(key);
  index_.emplace(std::move(key), col);
  values_.emplace_back(rows_, kNaN);
  present_.emplace_back(words_for(rows_), 0);
  return col;
}

void FeatureTable::resize_rows(std::size_t rows) {
  for (std::size_t c = 0; c < values_.size(); ++c) {
    if (rows > values_[c].capacity()) {
      // A large column is filled right away: huge pages make that first touch several times cheaper.
      values_[c].reserve(rows);
      advise_huge_pages(values_[c].data(), rows * sizeof(double));
    }
    values_[c].resize(rows, kNaN);
    auto& bits = present_[c];
    bits.resize(words_for(rows), 0);
    // Bits past the new end must read as absent if the table grows again.
    if (rows % 64 != 0 && !bits.empty()) bits.back() &= (std::uint64_t{1} << (rows % 64)) - 1;
  }
  rows_ = rows;
}

std::span<double> FeatureTable::fill_column(std::size_t col) {
  auto& bits = present_[col];
  std::fill(bits.begin(), bits.end(), ~std::uint64_t{0});
  if (rows_ % 64 != 0 && !bits.empty()) bits.back() = (std::uint64_t{1} << (rows_ % 64)) - 1;
  return values_[col];
}

void FeatureTable::set(std::size_t col, std::size_t row, double v) {
  values_[col][row] = v;
  present_[col][row / 64] |= std::uint64_t{1} << (row % 64);
}

void FeatureTable::erase(std::size_t col, std::size_t row) {
  values_[col][row] = kNaN;
  present_[col][row / 64] &= ~(std::uint64_t{1} << (row % 64));
}

bool FeatureTable::present(std::size_t col, std::size_t row) const {
  return (present_[col][row / 64] >> (row % 64)) & 1u;
}

std::vector<std::string> FeatureTable::row_keys(std::size_t row) const {
  std::vector<std::string> keys;
  if (row >= rows_) return keys;
  for (std::size_t c = 0; c < names_.size(); ++c)
    if (present(c, row)) keys.push_back(names_[c]);
  std::sort(keys.begin(), keys.end());
  return keys;
}

nlohmann::json FeatureTable::row_json(std::size_t row) const {
  nlohmann::json obj = nlohmann::json::object();
  if (row >= rows_) return obj;
  for (std::size_t c = 0; c < names_.size(); ++c) {
    if (!present(c, row)) continue;
    const double v = values_[c][row];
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
    std::copy_n(values_[c].begin() + static_cast<std::ptrdiff_t>(first), count, out.values_[col].begin());
    for (std::size_t r = 0; r < count; ++r)
      if (present(c, first + r)) out.present_[col][r / 64] |= std::uint64_t{1} << (r % 64);
  }
  return out;
}

FeatureRowsView::FeatureRowsView(const FeatureTable& t, std::size_t first_row, std::size_t rows) : table(&t) {
  first = std::min(first_row, t.rows());
  count = std::min(rows, t.rows() - first);
}

}  // namespace zeph
