// The baseline of the start-up timings (bench/startup.sh): the least a process can do with a .chunk and its .fchunk.
// It reads both files whole, checks every bar (finite prices above zero, high and low around open and close, volume
// not negative, time not going back), and sums the closes and the last feature column.
// Usage: read_baseline <file.chunk> <file.fchunk> <feature columns> [read|map]
//   read (default): read() into a 2 MiB-aligned buffer advised for huge pages, the fastest way on a quiet machine;
//   map: a read-only mapping populated up front (MAP_POPULATE), which needs no fresh memory. bench/startup.sh runs
//   both and takes the faster as the baseline.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Bar {
  std::int64_t timestamp;
  double open, high, low, close, volume;
};

constexpr std::size_t kHuge = std::size_t{2} << 20;

const void* load(const char* path, std::size_t& size, bool map) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return nullptr;
  size = static_cast<std::size_t>(st.st_size);
  if (map) {
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    ::close(fd);
    return p == MAP_FAILED ? nullptr : p;
  }
  const std::size_t rounded = (size + kHuge - 1) & ~(kHuge - 1);
  char* raw = static_cast<char*>(::mmap(nullptr, rounded + kHuge, PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (raw == MAP_FAILED) return nullptr;
  char* buf = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(raw) + kHuge - 1) & ~(kHuge - 1));
  ::madvise(buf, rounded, MADV_HUGEPAGE);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t r = ::read(fd, buf + got, size - got);
    if (r <= 0) return nullptr;
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <file.chunk> <file.fchunk> <feature columns> [read|map]\n", argv[0]);
    return 2;
  }
  const bool map = argc > 4 && std::strcmp(argv[4], "map") == 0;
  std::size_t bar_bytes = 0, feature_bytes = 0;
  const auto* bars = static_cast<const Bar*>(load(argv[1], bar_bytes, map));
  const auto* cells = static_cast<const double*>(load(argv[2], feature_bytes, map));
  const std::size_t width = std::strtoull(argv[3], nullptr, 10);
  if (bars == nullptr || cells == nullptr || width == 0) {
    std::fprintf(stderr, "cannot read the files\n");
    return 1;
  }
  const std::size_t n = bar_bytes / sizeof(Bar);
  if (feature_bytes / 8 / width < n) {
    std::fprintf(stderr, "fewer feature rows than bars\n");
    return 1;
  }
  double closes = 0.0, feature = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const Bar& b = bars[i];
    const bool ok = std::isfinite(b.open) && std::isfinite(b.high) && std::isfinite(b.low) && std::isfinite(b.close) &&
                    std::isfinite(b.volume) && b.open > 0 && b.high > 0 && b.low > 0 && b.close > 0 &&
                    b.volume >= 0 && b.high >= b.open && b.high >= b.close && b.high >= b.low && b.low <= b.open &&
                    b.low <= b.close && (i == 0 || b.timestamp >= bars[i - 1].timestamp);
    if (!ok) {
      std::fprintf(stderr, "bad bar at row %zu\n", i + 1);
      return 1;
    }
    closes += b.close;
    const double v = cells[i * width + width - 1];
    if (v == v) feature += v;
  }
  std::printf("%zu bars, closes %.6f, feature %.6f\n", n, closes, feature);
  return 0;
}
