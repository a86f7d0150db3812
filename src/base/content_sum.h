// What a file holds, as far as telling two versions of it apart goes: its size and a 64-bit sum of its bytes.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zeph {

struct FileForm {
  std::uint64_t size = 0;
  std::uint64_t sum = 0;
  bool operator==(const FileForm&) const = default;
};

// A sum in four lanes of 64-bit multiply-rotate rounds, so that summing a large file keeps pace with reading it
// from the cache, or with writing it. Bytes are added in order, in pieces of any size. It tells a version of a file
// from another and from damage, not from a forgery.
class ContentSum {
 public:
  void add(const unsigned char* p, std::size_t n) {
    total_ += n;
    if (tail_n_ > 0) {
      const std::size_t take = std::min(n, tail_.size() - tail_n_);
      std::memcpy(tail_.data() + tail_n_, p, take);
      tail_n_ += take;
      p += take;
      n -= take;
      if (tail_n_ < tail_.size()) return;
      stripe(tail_.data());
      tail_n_ = 0;
    }
    for (; n >= 32; p += 32, n -= 32) stripe(p);
    std::memcpy(tail_.data(), p, n);
    tail_n_ = n;
  }
  std::uint64_t value() const {
    std::uint64_t h = std::rotl(v_[0], 1) + std::rotl(v_[1], 7) + std::rotl(v_[2], 12) + std::rotl(v_[3], 18);
    for (const std::uint64_t v : v_) h = (h ^ round(0, v)) * kP1 + kP4;
    h += total_;
    std::size_t i = 0;
    for (; i + 8 <= tail_n_; i += 8) h = std::rotl(h ^ round(0, load(tail_.data() + i)), 27) * kP1 + kP4;
    for (; i < tail_n_; ++i) h = std::rotl(h ^ (tail_[i] * kP5), 11) * kP1;
    h ^= h >> 33;
    h *= kP2;
    h ^= h >> 29;
    h *= kP3;
    return h ^ (h >> 32);
  }

 private:
  static constexpr std::uint64_t kP1 = 0x9E3779B185EBCA87ull, kP2 = 0xC2B2AE3D27D4EB4Full, kP3 = 0x165667B19E3779F9ull,
                                 kP4 = 0x85EBCA77C2B2AE63ull, kP5 = 0x27D4EB2F165667C5ull;
  static std::uint64_t load(const unsigned char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  static std::uint64_t round(std::uint64_t acc, std::uint64_t in) { return std::rotl(acc + in * kP2, 31) * kP1; }
  void stripe(const unsigned char* p) {
    for (int k = 0; k < 4; ++k) v_[k] = round(v_[k], load(p + 8 * k));
  }
  std::uint64_t v_[4] = {kP1 + kP2, kP2, 0, 0 - kP1};
  std::uint64_t total_ = 0;
  std::array<unsigned char, 32> tail_{};
  std::size_t tail_n_ = 0;
};

}  // namespace zeph
