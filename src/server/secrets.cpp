// Secret comparison and the forward secret.
#include "server/secrets.h"

#include <array>

#include "base/crypto_setup.h"

namespace zeph {

// Compares secrets without stopping at the first difference, and checks header values that way
// against one random value kept for the whole process.
bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // A differing bit, once set, stays set: 'a' ^ 'c' leaves 0x02 whatever follows.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

const std::string& own_forward_secret() {
  // Concurrent first callers wait for one initialisation; a failure's empty string is kept too,
  // never retried.
  static const std::string secret = [] {
    std::array<unsigned char, 32> bytes{};
    if (!random_bytes(bytes)) return std::string();
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * bytes.size());
    for (unsigned char b : bytes) {
      // High half first: 0xa7 becomes "a7".
      hex += kHex[b >> 4];
      hex += kHex[b & 0xf];
    }
    return hex;
  }();
  return secret;
}

bool is_own_forward(std::string_view value) {
  const std::string& secret = own_forward_secret();
  // Without the empty check, an empty value would equal an empty secret and pass.
  return !secret.empty() && constant_time_equal(value, secret);
}

}  // namespace zeph
