// Streaming CSV reader shared by every CSV form: comma, header row, double-quote quoting with doubled quotes,
// CR / LF / CRLF line ends, UTF-8, no trimming, every record with the header's field count. It reads through a
// small buffer; only the current record is in memory.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zeph {

// Where a record starts: record number (0-based, the header row is record 0), line (1-based), byte offset.
struct CsvPosition {
  std::uint64_t record = 0;
  std::uint64_t line = 1;
  std::uint64_t byte = 0;
};

// One record. The views stay valid until the next call to CsvReader::next.
struct CsvRecord {
  std::vector<std::string_view> fields;
  CsvPosition pos;
  std::size_t size() const { return fields.size(); }
  std::string_view operator[](std::size_t i) const { return fields[i]; }
};

class CsvReader {
 public:
  // Opens a file (Io error with the system's text) or reads from text held by the caller.
  static std::expected<CsvReader, Error> open(const std::filesystem::path& path);
  static CsvReader from_text(std::string_view text);

  CsvReader(CsvReader&&) noexcept;
  CsvReader& operator=(CsvReader&&) noexcept;
  ~CsvReader();

  // The header row (read on first use; empty for an empty input).
  std::expected<const CsvRecord*, Error> header();

  // Next data record; false at the end. A record whose field count differs from the header row's is a Csv error:
  // "CSV error: record {} (line: {}, byte: {}): found record with {} fields, but the previous record has {} fields".
  // Invalid UTF-8 is a Csv error as well.
  std::expected<bool, Error> next(CsvRecord& record);

 private:
  struct Impl;
  explicit CsvReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zeph
