// Four blocks are computed together, word by word across the blocks, so the compiler can keep the four lanes in
// vector registers; the output order is still block by block.
#include "base/chacha.h"

namespace zeph {
namespace {

// Computes ChaCha output four blocks at a time and fills the generator's buffer with it. The
// constructor turns the seed into the key, and each refill runs four_blocks with that key, the
// running counter, nonce zero and 12 rounds. The static blocks function runs the same kernel on a
// caller's inputs, so checking it also checks the code behind the draws.
constexpr std::uint32_t rotl(std::uint32_t v, int c) noexcept { return (v << c) | (v >> (32 - c)); }

constexpr std::size_t kLanes = 4;
using Lanes = std::uint32_t[kLanes];

inline void quarter(Lanes& a, Lanes& b, Lanes& c, Lanes& d) noexcept {
  for (std::size_t l = 0; l < kLanes; ++l) {
    a[l] += b[l];
    d[l] = rotl(d[l] ^ a[l], 16);
    c[l] += d[l];
    b[l] = rotl(b[l] ^ c[l], 12);
    a[l] += b[l];
    d[l] = rotl(d[l] ^ a[l], 8);
    c[l] += d[l];
    b[l] = rotl(b[l] ^ c[l], 7);
  }
}

void four_blocks(const std::array<std::uint32_t, 8>& key, std::uint64_t counter, std::uint64_t nonce, int rounds,
                 std::uint32_t* out) noexcept {
  alignas(64) std::uint32_t init[16][kLanes];
  constexpr std::uint32_t sigma[4] = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
  for (std::size_t l = 0; l < kLanes; ++l) {
    for (int i = 0; i < 4; ++i) init[i][l] = sigma[i];
    for (int i = 0; i < 8; ++i) init[4 + i][l] = key[i];
    // Added in 64 bits before the split, so a carry reaches the high word: counter 0xFFFFFFFF
    // gives lane 1 a low word of 0 and a high word of 1.
    const std::uint64_t ctr = counter + l;
    init[12][l] = static_cast<std::uint32_t>(ctr);
    init[13][l] = static_cast<std::uint32_t>(ctr >> 32);
    init[14][l] = static_cast<std::uint32_t>(nonce);
    init[15][l] = static_cast<std::uint32_t>(nonce >> 32);
  }
  alignas(64) std::uint32_t x[16][kLanes];
  for (int i = 0; i < 16; ++i)
    for (std::size_t l = 0; l < kLanes; ++l) x[i][l] = init[i][l];
  // Each pass does a column round and then a diagonal round, so 12 rounds take six passes and an
  // odd count is rounded up.
  for (int r = 0; r < rounds; r += 2) {
    quarter(x[0], x[4], x[8], x[12]);
    quarter(x[1], x[5], x[9], x[13]);
    quarter(x[2], x[6], x[10], x[14]);
    quarter(x[3], x[7], x[11], x[15]);
    quarter(x[0], x[5], x[10], x[15]);
    quarter(x[1], x[6], x[11], x[12]);
    quarter(x[2], x[7], x[8], x[13]);
    quarter(x[3], x[4], x[9], x[14]);
  }
  // Turns the word-by-lane layout back into whole blocks: word 3 of lane 2 lands at out[35].
  for (std::size_t l = 0; l < kLanes; ++l)
    for (int i = 0; i < 16; ++i) out[l * 16 + i] = x[i][l] + init[i][l];
}

}  // namespace

ChaCha12Rng::ChaCha12Rng(std::uint64_t seed) noexcept {
  std::uint64_t state = seed;
  for (auto& word : key_) {
    state = state * 6364136223846793005ULL + 11634580027462260723ULL;
    const auto xorshifted = static_cast<std::uint32_t>(((state ^ (state >> 18)) >> 27));
    const auto rot = static_cast<int>(state >> 59);
    // The mask matters when rot is 0: a shift by 32 would be undefined, while a shift by 0 leaves
    // the word unchanged.
    word = (xorshifted >> rot) | (xorshifted << ((32 - rot) & 31));
  }
}

void ChaCha12Rng::blocks(const std::array<std::uint32_t, 8>& key, std::uint64_t counter, std::uint64_t nonce,
                         int rounds, std::uint32_t* out, std::size_t count) {
  alignas(64) std::uint32_t tmp[16 * kLanes];
  for (std::size_t b = 0; b < count; b += kLanes) {
    four_blocks(key, counter + b, nonce, rounds, tmp);
    // The kernel always writes four blocks, so a short last group is cut here: for count 6 the
    // second pass copies two, and out needs room for exactly count * 16 words.
    const std::size_t n = count - b < kLanes ? count - b : kLanes;
    for (std::size_t i = 0; i < n * 16; ++i) out[b * 16 + i] = tmp[i];
  }
}

void ChaCha12Rng::refill() noexcept {
  four_blocks(key_, counter_, 0, 12, buffer_.data());
  // Moves past the four blocks just made, so the next refill continues the stream instead of
  // repeating it.
  counter_ += kBlocksPerRefill;
  pos_ = 0;
}

}  // namespace zeph
