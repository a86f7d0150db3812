// Streaming CSV reader shared by every CSV form: comma, header row, double-quote quoting with doubled quotes,
// CR / LF / CRLF line ends, UTF-8, no trimming, every record with the header's field count. It reads through a
// small buffer; only the current record is in memory.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zeph {

// The longest record (raw bytes, line end included) any reader accepts; a longer one is a Csv error naming where
// the record starts.
inline constexpr std::uint64_t kCsvMaxRecordBytes = std::uint64_t{64} << 20;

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

// Where a sequential read can pick up again: the position of the next record and the header's field count.
struct CsvResume {
  CsvPosition pos;
  std::size_t expected_fields = 0;
};

class CsvReader {
 public:
  // Opens a file (Io error with the system's text) or reads from text held by the caller.
  static std::expected<CsvReader, Error> open(const std::filesystem::path& path);
  static CsvReader from_text(std::string_view text);
  // Text held by the caller, continued at a resume point inside it (header already read).
  static CsvReader from_text_at(std::string_view text, const CsvResume& resume);
  // Reads from an open descriptor, which the reader then owns. `on_read` sees every byte read from it, once and
  // in order, as it arrives: a caller can digest exactly the bytes that were parsed.
  static CsvReader from_fd(int fd, std::function<void(std::string_view)> on_read = {});
  // Opens a file and continues at a resume point (header already read); positions continue from there.
  static std::expected<CsvReader, Error> open_at(const std::filesystem::path& path, const CsvResume& resume,
                                                 std::function<void(std::string_view)> on_read = {});

  CsvReader(CsvReader&&) noexcept;
  CsvReader& operator=(CsvReader&&) noexcept;
  ~CsvReader();

  // The header row (read on first use; empty for an empty input).
  std::expected<const CsvRecord*, Error> header();

  // Next data record; false at the end. A record whose field count differs from the header row's is a Csv error:
  // "CSV error: record {} (line: {}, byte: {}): found record with {} fields, but the previous record has {} fields".
  // Invalid UTF-8 is a Csv error as well.
  std::expected<bool, Error> next(CsvRecord& record);

  // Where the next record would start.
  CsvResume resume_point() const;

 private:
  struct Impl;
  explicit CsvReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Receives the records of read_csv_parallel. Data records arrive in batches of slots: slots of one batch may be
// filled concurrently (each slot by one thread, its records in file order); slot order is file order. A batch
// that is not kept is read again, sequentially, into a batch of one slot.
class CsvRecordSink {
 public:
  virtual ~CsvRecordSink() = default;
  virtual std::expected<void, Error> header(const CsvRecord& header) = 0;
  // Asked after header(): true when the first record is data (a file without a header). It then comes to
  // record() first, alone in a sequential batch.
  virtual bool header_is_data() const { return false; }
  virtual void begin_batch(std::size_t slots) = 0;
  // A batch of one slot read sequentially: its records carry exact positions.
  virtual void begin_sequential() { begin_batch(1); }
  // A failure during a parallel batch makes the reader redo the batch sequentially, so the error that is finally
  // returned is the first in file order, with exact positions.
  virtual std::expected<void, Error> record(std::size_t slot, const CsvRecord& record) = 0;
  // keep: append the batch's slots in order; otherwise drop them.
  virtual void end_batch(bool keep) = 0;
};

// A sink whose slots keep their buffers from batch to batch (`Slot` has clear()), with the batch's slot count and
// whether its records carry exact positions.
template <class Slot>
class SlotBuffersSink : public CsvRecordSink {
 public:
  void begin_batch(std::size_t slots) override {
    if (slots_.size() < slots) slots_.resize(slots);
    for (auto& s : slots_) s.clear();
    used_ = slots;
    exact_ = false;
  }
  void begin_sequential() override {
    begin_batch(1);
    exact_ = true;
  }

 protected:
  std::vector<Slot> slots_;
  std::size_t used_ = 0;
  bool exact_ = false;
};

// Receives the records of read_csv_rows: the record count first, so the final buffers are sized once, then every
// record with its 0-based data row, from several threads at once (each row exactly once, rows of one thread in
// file order; `record` must not wait for work on the pool). Any `false` declines the file: the caller then reads
// it with read_csv_parallel.
class CsvRowsSink {
 public:
  virtual ~CsvRowsSink() = default;
  virtual bool header(const CsvRecord& header) = 0;
  // As for CsvRecordSink: the first record is then row 0 and is counted in `start`.
  virtual bool header_is_data() const { return false; }
  virtual bool start(std::size_t rows) = 0;
  virtual bool record(std::size_t row, const CsvRecord& record) = 0;
};

// The common file read the fastest way: when everything after the header is ASCII without quotes, every record
// has the header's field count and none comes near kCsvMaxRecordBytes, the records of ranges of the file are
// counted on the pool and each range is then parsed straight into its rows. True when every record went to the
// sink; false, with nothing reported, for any other file (an error included), which read_csv_parallel then reads
// with its exact results and errors. The file is read in pieces by each task, never held whole.
bool read_csv_rows(const std::filesystem::path& path, CsvRowsSink& sink);
// The same over text held by the caller.
bool read_csv_text_rows(std::string_view text, CsvRowsSink& sink);

// Reads a whole CSV file into `sink` with the same results and errors as CsvReader, using the thread pool on
// quote-free stretches of the file (split at line ends); files with quotes fall back to one sequential pass.
// Memory use is bounded by the block size, whatever the file size. Record positions are exact only in errors.
// `on_parsed`, when given, sees the bytes the records came from, once each and in file order (the whole file when
// the read succeeds), so a digest of them describes what was parsed even if the file changes meanwhile.
std::expected<void, Error> read_csv_parallel(const std::filesystem::path& path, CsvRecordSink& sink,
                                             std::size_t block_bytes = std::size_t{32} << 20,
                                             const std::function<void(std::string_view)>& on_parsed = {});
// The same over text held by the caller (an upload): blocks are views of the text, nothing is copied.
std::expected<void, Error> read_csv_text_parallel(std::string_view text, CsvRecordSink& sink,
                                                  std::size_t block_bytes = std::size_t{32} << 20);

}  // namespace zeph
