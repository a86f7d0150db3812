// The read-only mapping of a whole file.
#include "data/mapped_file.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "base/files.h"
#include "data/data_file_io.h"

namespace zeph {

using data_files::io_error;

// Turns a path into a read-only view of the file's bytes, owned by one object at a time. open()
// takes the size from fstat, maps that many bytes and closes the descriptor on each path out; the
// moves hand the mapping over and the destructor unmaps it.
std::expected<MappedFile, Error> MappedFile::open(const std::filesystem::path& path) {
  // Only a regular file maps: a FIFO would block the open and a device has no end.
  auto regular = open_regular_file(path);
  if (!regular) return std::unexpected(Error::io(std::move(regular.error())));
  const int fd = regular->release();
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // The error is built before close(), which may itself change errno.
    Error e = io_error();
    ::close(fd);
    return std::unexpected(e);
  }
  MappedFile out;
  const auto size = static_cast<std::size_t>(st.st_size);
  // mmap refuses a length of zero, so an empty file keeps the null address and size 0.
  if (size > 0) {
    void* addr = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (addr == MAP_FAILED) {
      Error e = io_error();
      ::close(fd);
      return std::unexpected(e);
    }
    out.addr_ = addr;
    out.size_ = size;
  }
  ::close(fd);
  return out;
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : addr_(std::exchange(other.addr_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    // The mapping held so far is released first, or overwriting addr_ would leak it.
    if (addr_) ::munmap(addr_, size_);
    addr_ = std::exchange(other.addr_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (addr_) ::munmap(addr_, size_);
}

}  // namespace zeph
