// Byte-level tests the CSV readers share: field ends, split points between records, plain ASCII.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace zeph {

// Bytes that end an unquoted field.
struct SpecialTable {
  bool v[256] = {};
  constexpr SpecialTable() {
    v[static_cast<unsigned char>(',')] = true;
    v[static_cast<unsigned char>('\r')] = true;
    v[static_cast<unsigned char>('\n')] = true;
  }
};
inline constexpr SpecialTable kSpecial;

// A split point is a byte right after a record's first line-end byte (CR or LF) that follows field text: the
// tokenizer is then between records, exactly as a sequential read would be there.
inline bool is_split(const char* d, std::size_t p) {
  return p >= 2 && (d[p - 1] == '\n' || d[p - 1] == '\r') && d[p - 2] != '\n' && d[p - 2] != '\r';
}

// The first split point i of `v` with from <= i < v.size(). Line ends are found with memchr: a search that starts
// in a long record without one (a file's last bytes, say) runs at memory speed instead of a test per byte, and
// every range of a parallel read may start one.
inline std::optional<std::size_t> first_split(std::string_view v, std::size_t from) {
  const char* d = v.data();
  const std::size_t n = v.size();
  std::size_t j = from == 0 ? 0 : from - 1;  // the line-end byte just before a split point
  while (j + 1 < n) {
    const void* lf = std::memchr(d + j, '\n', n - 1 - j);
    const std::size_t lf_at = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - d) : n - 1;
    const void* cr = std::memchr(d + j, '\r', lf_at - j);
    const std::size_t end_at = cr ? static_cast<std::size_t>(static_cast<const char*>(cr) - d) : lf_at;
    if (end_at >= n - 1) return std::nullopt;
    if (end_at + 1 >= from && is_split(d, end_at + 1)) return end_at + 1;
    j = end_at + 1;
  }
  return std::nullopt;
}

inline bool is_ascii(const char* p, std::size_t n) {
  std::uint64_t acc = 0;
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + k, 8);
    acc |= w;
  }
  for (; k < n; ++k) acc |= static_cast<unsigned char>(p[k]);
  return (acc & 0x8080808080808080ull) == 0;
}

}  // namespace zeph
