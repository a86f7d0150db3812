// Error texts and whole reads shared by the data files' readers and writers.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/error.h"
#include "base/files.h"

namespace zeph::data_files {

inline std::string os_error_text(int err) { return zeph::os_error_text(err); }

inline Error io_error() { return Error::io(os_error_text(errno)); }

// Reads up to `bytes` from the current offset (or from `offset` with pread), retrying short reads; the count read
// is below `bytes` only at the end of the file.
inline std::expected<std::size_t, Error> read_fully(int fd, void* into, std::size_t bytes,
                                             std::optional<std::uint64_t> offset = std::nullopt) {
  auto* p = static_cast<char*>(into);
  std::size_t done = 0;
  while (done < bytes) {
    // Linux reads at most about 2 GiB per call.
    const std::size_t want = std::min<std::size_t>(bytes - done, std::size_t{1} << 30);
    const ssize_t n = offset ? ::pread(fd, p + done, want, static_cast<off_t>(*offset + done))
                             : ::read(fd, p + done, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error());
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace zeph::data_files
