// The server's dataset reader: a validated bar CSV with feature columns, or a .chunk with its .fchunk features
// aligned by timestamp. Every bar is checked before any is accepted, and the file's digest is taken from the very
// bytes that were parsed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/bar.h"
#include "engine/feature_table.h"

namespace zeph {

// Bars and their feature rows, always of the same length: feature row i belongs to bar i.
struct DatasetRows {
  std::vector<Bar> bars;
  FeatureTable features;
};

struct DatasetFile {
  std::vector<Bar> bars;
  FeatureTable features;
  // SHA-256 (lower-case hex) of the dataset file's bytes exactly as they were parsed: the CSV text or the whole
  // .chunk file, never the .fchunk. Hand it to dataset_provenance_with_digest.
  std::string sha256;
  // Said with the load's answer: the .fchunk's rows met only some of the bars, or a CSV without a header has fields
  // after its bar columns that no feature column takes.
  std::optional<std::string> features_notice;
};

// Chooses the reader by the path's last extension, lower-cased: "csv" or "chunk"; anything else is refused.
// `features_path` is read beside a .chunk (otherwise its sibling "<stem>.fchunk" when that exists); given beside a
// CSV it is refused.
std::expected<DatasetFile, std::string> load_dataset_file(std::string_view path,
                                                          std::optional<std::string_view> features_path = {});

// Feature rows for `bars` from a .fchunk (names from "<fchunk path>.headers"), matched by timestamp: the key column
// of feature_key_of; a later row with the same key wins; a bar without a matching row gets an empty row. Refused
// when no row matches any bar; when only some bars match, `notice` receives how many.
std::expected<FeatureTable, std::string> load_features_chunk_aligned(std::string_view fchunk_path,
                                                                     std::span<const Bar> bars,
                                                                     std::optional<std::string>* notice = nullptr);

// The data files' timestamp rule: an integer unchanged, a date text as Unix seconds (UTC).
std::expected<std::int64_t, std::string> parse_csv_timestamp(std::string_view text);

// True for the bar and time columns (open, high, low, close, volume, time, date, datetime, timestamp) in any
// ASCII letter case; feature columns are everything else.
bool is_raw_market_column(std::string_view name);

class CsvReader;

namespace detail {
// The validating CSV reader over any CSV source; `expected_rows` sizes the result once (more rows still fit). A
// source without a single bar is refused.
std::expected<DatasetRows, std::string> read_validated_rows(CsvReader& reader, std::string_view source,
                                                            std::optional<std::uint64_t> max_bars,
                                                            std::size_t expected_rows);
// The validating CSV reader over text held in memory (a text without a bar refused). `source` names the input in
// its messages; with
// `max_bars`, a record beyond that many bars is refused before it is looked at.
std::expected<DatasetRows, std::string> read_validated_csv(std::string_view text, std::string_view source,
                                                           std::optional<std::uint64_t> max_bars);
// The same rules and messages as read_validated_csv, read by the parallel reader.
std::expected<DatasetRows, std::string> read_validated_csv_parallel(std::string_view text, std::string_view source,
                                                                    std::optional<std::uint64_t> max_bars);
}  // namespace detail

}  // namespace zeph
