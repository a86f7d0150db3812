// Byte-level tests the CSV readers share: field ends, split points between records, plain ASCII.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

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
