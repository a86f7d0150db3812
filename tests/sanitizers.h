// Whether this build runs under AddressSanitizer, for the tests of limits it cannot run under.
#pragma once

namespace zeph::testing {

// AddressSanitizer reserves terabytes of address space and opens descriptors of its own: tests of those limits need
// a build without it. g++ says it sanitizes with a macro, clang only through __has_feature.
constexpr bool built_with_address_sanitizer() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

}  // namespace zeph::testing
