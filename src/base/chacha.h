// The seeded random source shared by every stochastic research tool: ChaCha with 12 rounds, its key expanded
// from a 64-bit seed by eight PCG32 steps, so one seed gives one stream of bytes on every machine.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zeph {

class ChaCha12Rng {
 public:
  explicit ChaCha12Rng(std::uint64_t seed) noexcept;

  std::uint32_t next_u32() noexcept {
    if (pos_ == kBufferWords) refill();
    return buffer_[pos_++];
  }
  // Two consecutive words, the first as the low half.
  std::uint64_t next_u64() noexcept {
    if (pos_ + 2 <= kBufferWords) {
      const std::uint64_t lo = buffer_[pos_];
      const std::uint64_t hi = buffer_[pos_ + 1];
      pos_ += 2;
      return lo | (hi << 32);
    }
    const std::uint64_t lo = next_u32();
    return lo | (static_cast<std::uint64_t>(next_u32()) << 32);
  }
  // Uniform in [0, n) by widening multiplication with rejection; n must be at least 1.
  std::uint64_t index_below(std::uint64_t n) noexcept {
    const std::uint64_t zone = (n << __builtin_clzll(n)) - 1;
    for (;;) {
      const unsigned __int128 m = static_cast<unsigned __int128>(next_u64()) * n;
      if (static_cast<std::uint64_t>(m) <= zone) return static_cast<std::uint64_t>(m >> 64);
    }
  }
  // [0, 1) from the upper 52 bits of one draw.
  double uniform52() noexcept { return static_cast<double>(next_u64() >> 12) * 0x1p-52; }
  // [0, 1) from the upper 53 bits of one draw.
  double uniform53() noexcept { return static_cast<double>(next_u64() >> 11) * 0x1p-53; }

  // The raw block function (key words, 64-bit block counter, 64-bit nonce) for `blocks` consecutive blocks, with
  // `rounds` rounds; exposed so the block function can be checked against published vectors.
  static void blocks(const std::array<std::uint32_t, 8>& key, std::uint64_t counter, std::uint64_t nonce, int rounds,
                     std::uint32_t* out, std::size_t blocks);

 private:
  static constexpr std::size_t kBlocksPerRefill = 4;
  static constexpr std::size_t kBufferWords = 16 * kBlocksPerRefill;
  void refill() noexcept;

  std::array<std::uint32_t, 8> key_{};
  std::uint64_t counter_ = 0;
  std::array<std::uint32_t, kBufferWords> buffer_{};
  std::size_t pos_ = kBufferWords;
};

}  // namespace zeph
