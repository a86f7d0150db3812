// .fchunk feature files: their column list, mapped or block reads, and the alignments of their rows to bars.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file_pair.h"  // cli_features_headers_path, server_features_headers_path
#include "base/files.h"
#include "data/mapped_file.h"
#include "engine/bar.h"
#include "engine/feature_table.h"
#include "strategy/compiled_rules.h"

namespace zeph {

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

// "rows are matched to bars by the time in column {n} ('{name}')": which column a time match reads (see
// feature_key_of), for the words of a load whose rows meet few bars or none.
std::string feature_match_text(const std::vector<std::string>& names);

// The refusal of a .fchunk whose `size` bytes are not a whole number of rows of its `columns` columns (a file cut
// short or made by hand, or a column list of another file): read anyway, its rows would be shifted or cut. The
// text names the file, its size, the row width and the column list (`headers`) that gives it. Nothing when the
// rows are whole, or when there are no columns to make rows of.
std::optional<std::string> feature_chunk_size_fault(std::string_view fchunk, std::string_view headers,
                                                    std::uint64_t size, std::size_t columns);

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

// Row i of the chunk for bar i; a NaN cell is absent, as every reader of feature files holds it. A chunk with fewer rows than bars is refused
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
// Any shape of feature file met with the bars in key order (as below), its rows read a block at a time. With
// `matched`, the number of bars that met a row.
std::expected<FeatureTable, Error> align_features_in_key_order(const FeatureRowSource& source,
                                                               std::span<const Bar> bars,
                                                               std::size_t* matched = nullptr);
// Rows matched to bars by timestamp: the key column of feature_key_of, truncated toward zero (saturating,
// NaN as 0); a later row with the same key wins; a bar without a matching row gets a row with no cells, and a NaN
// cell is absent. Rows of
// the common shape are copied as above; others are merged with the bars in key order, with no per-key allocation.
FeatureTable align_features_by_timestamp(const FeatureChunk& chunk, std::span<const Bar> bars);

}  // namespace zeph
