// The server's CSV converters: bar CSV to a .chunk of 48-byte records, any numeric CSV to a .fchunk with its
// column-name file. Both stream one record at a time into a temporary file beside the target and rename it only
// once every row converted, so a failed conversion leaves the earlier target (and its column-name file) as it was.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json_reader.h"
#include "base/write_guard.h"

namespace zeph {

struct ConvertRequest {
  std::string input;
  std::string output;
  bool features = false;
};
template <>
struct JsonRecord<ConvertRequest> {
  static constexpr std::string_view name = "ConvertRequest";
  static constexpr auto fields = std::make_tuple(json_field("input", &ConvertRequest::input, JsonFilePath),
                                                 json_field("output", &ConvertRequest::output, JsonFilePath),
                                                 json_field("features", &ConvertRequest::features, JsonDefault));
};

// The output is a request's: it is written only where `folders` allow (guarded_output_place), and refused before
// anything is read or created otherwise ("create '{}': " and the guard's refusal).
// Rows written, or the error text ("open '{}': {}", "create '{}': {}", "row {}: {}",
// "row {} needs >=6 columns (OHLCV), got {}", "row {} col {} not a number", or a write error alone).
std::expected<std::uint64_t, std::string> csv_to_bar_chunk(std::string_view input, std::string_view output,
                                                           const WriteFolders& folders);

struct FeatureChunkWritten {
  std::uint64_t rows = 0;
  std::vector<std::string> columns;  // header names in file order
};
// Writes "<output>.headers" as a compact JSON array beside the data file; the two replace their targets together
// or not at all, and a failure at any step leaves both as they were. A cell that is no number is NaN, except
// in the key column (see feature_key_of), which holds its time. Refused as convert-features refuses: a header
// that names no columns or one twice, a file without rows.
// Both files are judged by `folders` before either is created.
std::expected<FeatureChunkWritten, std::string> csv_to_feature_chunk(std::string_view input, std::string_view output,
                                                                     const WriteFolders& folders);

// The convert answer's data object for paths already expanded: {output, rows} for bars,
// {columns, headers_file, output, rows} for features.
std::expected<std::string, std::string> convert_csv_file(const std::string& input, const std::string& output,
                                                         bool features, const WriteFolders& folders);

}  // namespace zeph
