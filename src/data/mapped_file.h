// A whole file mapped read-only, for the binary data files read in place.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>

#include "base/error.h"

namespace zeph {

// A whole file mapped read-only. A zero-length file maps as empty. The descriptor is closed once mapped; the
// mapping lives as long as the object.
class MappedFile {
 public:
  static std::expected<MappedFile, Error> open(const std::filesystem::path& path);

  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  const std::byte* data() const { return static_cast<const std::byte*>(addr_); }
  std::size_t size() const { return size_; }
  std::span<const std::byte> bytes() const { return {data(), size_}; }

 private:
  void* addr_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace zeph
