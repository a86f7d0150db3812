// Feature rows held as columns: one vector of doubles per name, a presence bitmap per column and an explicit row
// count. A cell can be absent (the row's map has no such key) or present with any value, NaN included; the two are
// never confused. Names resolve to a column index once, when a strategy compiles; per-bar code reads by index.
// Columns are shared between copies of a table: a copy costs pointers, and the first write to a shared column
// copies that column alone, so a dataset snapshot with a few more columns shares every earlier one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/large_buffer.h"

namespace zeph {

class FeatureTable {
 public:
  FeatureTable() = default;
  explicit FeatureTable(std::size_t rows);

  std::size_t rows() const { return rows_; }
  std::size_t column_count() const { return names_.size(); }
  bool empty() const { return rows_ == 0; }
  const std::vector<std::string>& names() const { return names_; }

  // Column index of a name, if any column has it.
  std::optional<std::size_t> find(std::string_view name) const;
  // Index of the named column, created (all cells absent) when new.
  std::size_t add_column(std::string_view name);
  // Grows or shrinks every column; new cells are absent.
  void resize_rows(std::size_t rows);

  // Sets the row count with every cell of every column present and no value written yet: for a caller that
  // writes every cell next (through fill_column), so no cell is written twice. Fresh storage is mapped on the pool.
  void resize_rows_for_fill(std::size_t rows);
  // Every cell of the column present; the span is for the caller to fill with the values (NaN allowed).
  std::span<double> fill_column(std::size_t col);
  // Takes a computed column whole, every cell present (NaN allowed), in place of any column of that name; no cell
  // is copied. Throws std::length_error unless values.size() == rows().
  std::size_t adopt_column(std::string_view name, std::vector<double>&& values);
  void set(std::size_t col, std::size_t row, double v);  // present with v (NaN allowed)
  void erase(std::size_t col, std::size_t row);          // absent
  // Every NaN cell of the column absent: a file's empty or NaN cell holds no value, whoever reads it.
  void absent_where_nan(std::size_t col);
  bool present(std::size_t col, std::size_t row) const;
  // The cell's value; NaN when absent. Use present() where the difference matters.
  double value(std::size_t col, std::size_t row) const { return cells_[col][row]; }
  std::span<const double> column(std::size_t col) const { return {cells_[col], rows_}; }
  // True when column `col` of both tables is the same storage (no copy was made between them).
  bool shares_column_with(const FeatureTable& other, std::size_t col) const;

  // Keys of one row's map in byte order (row 0's keys are what callers call "columns").
  std::vector<std::string> row_keys(std::size_t row) const;
  // One row as a generic JSON object (keys in byte order, non-finite values as null).
  nlohmann::json row_json(std::size_t row) const;
  // Rows [first, first + count) as a new table with the same columns.
  FeatureTable slice(std::size_t first, std::size_t count) const;

 private:
  std::size_t rows_ = 0;
  std::vector<std::string> names_;
  std::unordered_map<std::string, std::size_t> index_;
  struct Column;
  // Column c's storage, copied first when another table shares it.
  Column& writable(std::size_t col);
  void point_at(std::size_t col);
  // Every column to `rows`: new cells absent and NaN, or (for_fill) present and left for the caller to write.
  void size_columns(std::size_t rows, bool for_fill);

  std::vector<std::shared_ptr<Column>> columns_;  // written only while this table is the one holder
  std::vector<double*> cells_;                    // columns_[c]'s values, NaN where absent
  std::vector<std::uint64_t*> bits_;              // columns_[c]'s bits: bit r set, the cell is present
};

// The dataset's columns as every route reports and checks them: each column the table has, in byte order, whether
// or not row 0 (or any row) holds a value in it. Indicator columns start with warm-up NaN, so the keys of the first
// row would hide nearly every feature a real file has. Nothing for a table without rows.
std::vector<std::string> dataset_columns(const FeatureTable& table);

// A non-owning range of a table's rows, for runs over a window of the loaded dataset: no copy is made until a
// consumer that needs a table of its own asks for one. The table must outlive the view.
struct FeatureRowsView {
  const FeatureTable* table = nullptr;
  std::size_t first = 0;
  std::size_t count = 0;

  FeatureRowsView() = default;
  FeatureRowsView(const FeatureTable& t) : table(&t), first(0), count(t.rows()) {}  // NOLINT: the whole table
  FeatureRowsView(const FeatureTable& t, std::size_t first_row, std::size_t rows);   // clamped to the table

  std::size_t rows() const { return count; }
  bool whole() const { return table != nullptr && first == 0 && count == table->rows(); }
};

}  // namespace zeph
