// Formatting a result of millions of bars takes about as long as the disk takes to store it, so the two overlap:
// the buffers are written by their own thread, and direct I/O spares the copy into the page cache (which on this
// kind of machine costs as much as the disk) and the write-back of that copy at the final sync.
#include "cli/result_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/large_buffer.h"
#include "base/thread_start.h"
#include "data/data_file_io.h"

namespace zeph::cli {
namespace {

// Direct I/O wants the memory, the length and the file offset of each write in whole logical blocks; no device
// has blocks larger than a page.
constexpr std::size_t kDirectAlign = 4096;

int open_for_writing(const std::filesystem::path& path, int flags) {
  int fd;
  do fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | flags);
  while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

std::expected<std::unique_ptr<StagedFileWriter>, Error> StagedFileWriter::open(const std::filesystem::path& path) {
  bool direct = true;
  int fd = open_for_writing(path, O_DIRECT);
  if (fd < 0 && errno == EINVAL) {  // a file system without direct I/O (tmpfs, some network ones)
    direct = false;
    fd = open_for_writing(path, 0);
  }
  if (fd < 0) return std::unexpected(data_files::io_error());
  std::unique_ptr<StagedFileWriter> w(new StagedFileWriter(fd, direct));
  try {
    w->buffers_[0].data = static_cast<char*>(allocate_large(kBufferBytes, kDirectAlign));
    w->writer_ = start_thread("result-writer", [raw = w.get()] { raw->write_loop(); });
  } catch (const std::exception& e) {  // no memory for the buffers, or no thread to be had
    if (is_out_of_memory(e)) return std::unexpected(out_of_memory_error());
    return std::unexpected(Error::msg(std::string("cannot start writing the result file: ") + e.what()));
  }
  return w;
}

StagedFileWriter::StagedFileWriter(int fd, bool direct) : fd_(fd), direct_(direct) {}

StagedFileWriter::~StagedFileWriter() {
  if (writer_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    writer_.join();
  }
  if (fd_ >= 0) ::close(fd_);
  for (Buffer& b : buffers_) {
    if (b.data != nullptr) deallocate_large(b.data, kBufferBytes, kDirectAlign);
  }
}

int StagedFileWriter::write_at(const char* data, std::size_t n, std::uint64_t offset) {
  while (n > 0) {
    const ssize_t k = ::pwrite(fd_, data, n, static_cast<off_t>(offset));
    if (k < 0) {
      if (errno == EINTR) continue;
      if (errno == EINVAL && direct_) {
        // The file system opened the file for direct I/O but refuses this write: the rest goes through the cache.
        direct_ = false;
        const int flags = ::fcntl(fd_, F_GETFL);
        if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_DIRECT) != 0) return errno;
        continue;
      }
      return errno;
    }
    data += k;
    n -= static_cast<std::size_t>(k);
    offset += static_cast<std::uint64_t>(k);
  }
  return 0;
}

void StagedFileWriter::write_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return buffers_[next_to_write_].queued || stopping_; });
    Buffer& b = buffers_[next_to_write_];
    if (!b.queued) return;  // stopping, and everything handed over is written
    lock.unlock();
    if (error_.load(std::memory_order_relaxed) == 0) {
      if (const int err = write_at(b.data, b.size, b.offset); err != 0) error_.store(err, std::memory_order_relaxed);
    }
    lock.lock();
    b.queued = false;
    next_to_write_ = (next_to_write_ + 1) % kBuffers;
    changed_.notify_all();
  }
}

void StagedFileWriter::hand_over_current() {
  const int next = (current_ + 1) % kBuffers;
  {
    std::unique_lock lock(mutex_);
    buffers_[current_].queued = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !buffers_[next].queued; });
  }
  offset_ += buffers_[current_].size;
  current_ = next;
  Buffer& b = buffers_[current_];
  if (b.data == nullptr) b.data = static_cast<char*>(allocate_large(kBufferBytes, kDirectAlign));
  b.size = 0;
  b.offset = offset_;
}

bool StagedFileWriter::append(std::string_view text) {
  while (!text.empty()) {
    if (error_.load(std::memory_order_relaxed) != 0) return false;
    Buffer& b = buffers_[current_];
    const std::size_t n = std::min(text.size(), kBufferBytes - b.size);
    std::memcpy(b.data + b.size, text.data(), n);
    b.size += n;
    text.remove_prefix(n);
    if (b.size == kBufferBytes) hand_over_current();
  }
  return error_.load(std::memory_order_relaxed) == 0;
}

std::expected<void, Error> StagedFileWriter::finish() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  writer_.join();
  int err = error_.load(std::memory_order_relaxed);
  if (err == 0) {
    // The last, partial buffer: its whole blocks as the others went, then the few bytes after them, which direct
    // I/O cannot write, through the cache.
    const Buffer& b = buffers_[current_];
    const std::size_t whole = direct_ ? b.size / kDirectAlign * kDirectAlign : 0;
    err = write_at(b.data, whole, b.offset);
    if (err == 0 && direct_ && whole < b.size) {
      const int flags = ::fcntl(fd_, F_GETFL);
      if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_DIRECT) != 0) err = errno;
      direct_ = false;
    }
    if (err == 0) err = write_at(b.data + whole, b.size - whole, b.offset + whole);
  }
  if (::close(std::exchange(fd_, -1)) != 0 && err == 0) err = errno;
  if (err != 0) return std::unexpected(Error::io(data_files::os_error_text(err)));
  return {};
}

}  // namespace zeph::cli
