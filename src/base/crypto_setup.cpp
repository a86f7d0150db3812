// The crypto library's setup before its first use (see crypto_setup.h).
#include "base/crypto_setup.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstddef>
#include <cstdlib>
#include <exception>
#include <new>
#include <string_view>

#include "base/files.h"

namespace zeph {
namespace {

void* refuse_malloc(std::size_t, const char*, int) { return nullptr; }
void* refuse_realloc(void*, std::size_t, const char*, int) { return nullptr; }
void free_block(void* p, const char*, int) { std::free(p); }

// A step of the setup: what the library's call answers, or a failure when a test listed the step's fault.
template <class Call>
bool step(std::string_view fault, Call call) {
  if (injected_fault("setup", fault)) return false;
  return call();
}

bool set_up_once() noexcept {
  try {
    // The default context is what every call without one of its own uses; the first to ask makes it, once, and a
    // failure there leaves it half made for good. The random generator and the digest the program uses are made
    // with it, so that their first use is here too.
    if (!step("crypto-init", [] { return OPENSSL_init_crypto(0, nullptr) == 1; })) return false;
    if (!step("crypto-context", [] { return OSSL_LIB_CTX_get0_global_default() != nullptr; })) return false;
    if (!step("crypto-random", [] {
          unsigned char draw[16];
          return RAND_bytes(draw, sizeof draw) == 1;
        }))
      return false;
    return step("crypto-sha256", [] {
      EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
      EVP_MD_free(sha256);
      return sha256 != nullptr;
    });
  } catch (const std::exception&) {  // no memory to read the fault list: nothing can be set up either
    return false;
  }
}

}  // namespace

bool set_up_crypto() noexcept {
  static const bool ready = set_up_once();
  return ready;
}

void require_crypto() {
  if (!set_up_crypto()) throw std::bad_alloc();
}

bool random_bytes(std::span<unsigned char> out) {
  require_crypto();
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

void install_crypto_faults() noexcept {
  try {
    // Before the library's first allocation, which nothing in the program makes before its start is done: were it
    // too late, the library would be served as usual and the test asking for the fault would see the program run on.
    if (injected_fault("setup", std::string_view("crypto")))
      (void)CRYPTO_set_mem_functions(&refuse_malloc, &refuse_realloc, &free_block);
  } catch (const std::exception&) {  // no memory to read the fault list: nothing is installed
  }
}

}  // namespace zeph
