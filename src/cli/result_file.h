// The bytes of a long result file, written in one sequential stream through a few large buffers while the text is
// still being formatted.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/error.h"

namespace zeph::cli {

// Appends text to a file that was just created empty, a buffer of kBufferBytes at a time: a full buffer goes to
// a thread of its own, which writes it while the next one fills. The buffers are aligned, so the file system may
// take them straight from memory (direct I/O) instead of copying them into its cache first; where it refuses,
// the same writes go through the cache. Durability is the caller's: nothing here syncs.
class StagedFileWriter {
 public:
  static constexpr std::size_t kBufferBytes = std::size_t{4} << 20;

  // Opens `path` (an existing, empty regular file) for writing.
  static std::expected<std::unique_ptr<StagedFileWriter>, Error> open(const std::filesystem::path& path);
  StagedFileWriter(const StagedFileWriter&) = delete;
  StagedFileWriter& operator=(const StagedFileWriter&) = delete;
  ~StagedFileWriter();

  // False once a write has failed; finish() then says why.
  bool append(std::string_view text);
  // Writes what is left and closes the file.
  std::expected<void, Error> finish();

 private:
  static constexpr int kBuffers = 3;
  struct Buffer {
    char* data = nullptr;
    std::size_t size = 0;
    std::uint64_t offset = 0;  // where it goes in the file
    bool queued = false;       // handed to the writer thread and not yet written
  };

  explicit StagedFileWriter(int fd, bool direct);
  void write_loop();
  // Writes [data, data + n) at `offset`; 0 or the error number.
  int write_at(const char* data, std::size_t n, std::uint64_t offset);
  void hand_over_current();

  int fd_ = -1;
  bool direct_ = false;  // changed by one thread at a time: the writer thread, then finish() once it has ended
  Buffer buffers_[kBuffers];
  int current_ = 0;
  std::uint64_t offset_ = 0;  // of the current buffer's first byte

  std::mutex mutex_;
  std::condition_variable changed_;
  int next_to_write_ = 0;
  bool stopping_ = false;
  std::atomic<int> error_{0};  // the first failed write's error number
  std::thread writer_;
};

}  // namespace zeph::cli
