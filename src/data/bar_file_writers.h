// Writers of the binary data files: .chunk bars, .fchunk features and column lists, committed by rename.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/content_sum.h"
#include "base/error.h"
#include "base/file_pair.h"
#include "base/output_files.h"
#include "engine/bar.h"

namespace zeph {

// Streams records into a temporary file beside the target, through a buffer; commit() flushes, fsyncs and
// renames it over the target. Destroyed without commit, it removes the temporary file and leaves the target as
// it was.
class BinaryFileWriter {
 public:
  // The place the path names (output_place: links followed, special files refused).
  static std::expected<BinaryFileWriter, Error> create(const std::filesystem::path& target);
  // A place already resolved (and judged, for a request's output): the temporary file is made in its folder.
  static std::expected<BinaryFileWriter, Error> create(OutputPlace place);

  BinaryFileWriter(BinaryFileWriter&& other) noexcept;
  BinaryFileWriter& operator=(BinaryFileWriter&&) = delete;
  BinaryFileWriter(const BinaryFileWriter&) = delete;
  BinaryFileWriter& operator=(const BinaryFileWriter&) = delete;
  ~BinaryFileWriter();

  std::expected<void, Error> write(const void* data, std::size_t n);
  std::expected<void, Error> write_bar(const Bar& bar) { return write(&bar, sizeof bar); }
  std::expected<void, Error> write_value(double v) { return write(&v, sizeof v); }
  // Flushes, fsyncs and closes the temporary file without renaming it; commit() then only renames. Lets a pair
  // of files be made complete before either replaces its target.
  std::expected<void, Error> finish();
  std::expected<void, Error> commit();

  // From here on what is written is summed as it goes, so that a pair's commit need not read the file back to know
  // it (commit_pair). Called before the first write.
  void sum_contents() { sum_.emplace(); }

  std::uint64_t bytes_written() const { return written_; }
  const std::filesystem::path& temp_path() const { return temp_; }

 private:
  friend std::expected<void, PairFailure> commit_pair(BinaryFileWriter&, BinaryFileWriter&);
  BinaryFileWriter(int fd, OutputPlace place, std::string temp_name);
  std::expected<void, Error> flush();
  void start_writeback() noexcept;
  // The finished file renamed over the target, the folder then synced.
  std::expected<void, Error> rename_into_place();
  // Removes the temporary file now rather than when the writer goes.
  void discard() noexcept;

  int fd_ = -1;
  OutputPlace place_;
  std::string temp_name_;
  std::filesystem::path temp_;  // in the place's folder, for removal on termination and for temp_path()
  std::vector<char> buf_;
  std::uint64_t written_ = 0;
  std::uint64_t writeback_from_ = 0;  // bytes before this offset have been handed to the disk
  bool committed_ = false;
  bool finished_ = false;
  std::optional<ContentSum> sum_;
};

// Finishes both files, then puts both in place as one (replace_pair): every reader sees the earlier pair or the new
// one, whatever stops the replacement. A failure at any step leaves both targets as they were and no temporary file
// behind. The first file is the data, the second the file that describes it.
std::expected<void, PairFailure> commit_pair(BinaryFileWriter& first, BinaryFileWriter& second);

std::expected<void, Error> write_bar_chunk(const std::filesystem::path& path, std::span<const Bar> bars);

// The column list as a JSON array of strings: pretty (two-space indent, one name per line, no final line end)
// as the command line writes it, or compact as the server writes it.
enum class HeadersLayout { Pretty, Compact };
std::string features_headers_text(const std::vector<std::string>& names, HeadersLayout layout);
// A whole .fchunk from row-major values (values.size() a multiple of names.size()) and its command-line headers
// file; neither target is replaced unless both files were written whole.
std::expected<void, Error> write_features_chunk(const std::filesystem::path& path,
                                                const std::vector<std::string>& names,
                                                std::span<const double> values);

}  // namespace zeph
