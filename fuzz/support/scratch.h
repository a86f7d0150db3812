// Files for targets whose code under test reads paths: one private folder per process, removed at exit, so
// parallel fuzzers and the sanitizer's re-runs never see each other's inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace zeph::fuzz {

const std::filesystem::path& scratch_dir();
// Replaces the file whole with the bytes; false when it cannot be written (the input is then skipped).
bool write_scratch_file(const std::filesystem::path& path, std::string_view bytes);

// Splits the input into parts at a separator that no part can be confused with, for targets that need several
// files or fields from one input. A part that the input does not reach is empty.
class InputParts {
 public:
  InputParts(const std::uint8_t* data, std::size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}
  std::string_view next(std::string_view separator);
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

}  // namespace zeph::fuzz
