// Scratch files of the fuzz targets.
#include "support/scratch.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

namespace zeph::fuzz {

namespace {

struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    // Memory-backed when the machine has it: on a disk every written input costs the fuzzer most of its speed.
    std::error_code ec;
    const std::filesystem::path shm = "/dev/shm";
    const auto base = std::filesystem::is_directory(shm, ec) && ::access(shm.c_str(), W_OK) == 0
                          ? shm
                          : std::filesystem::temp_directory_path();
    path = base / ("zeph_fuzz_" + std::to_string(::getpid()));
    std::filesystem::create_directories(path, ec);
    if (ec) {
      std::fprintf(stderr, "cannot create %s: %s\n", path.c_str(), ec.message().c_str());
      std::abort();
    }
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

const std::filesystem::path& scratch_dir() {
  static const ScratchDir dir;
  return dir.path;
}

bool write_scratch_file(const std::filesystem::path& path, std::string_view bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

std::string_view InputParts::next(std::string_view separator) {
  const std::size_t at = rest_.find(separator);
  std::string_view part = rest_.substr(0, at);
  rest_ = at == std::string_view::npos ? std::string_view() : rest_.substr(at + separator.size());
  return part;
}

}  // namespace zeph::fuzz
