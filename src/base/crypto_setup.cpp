// The crypto library's setup at the program's start (see crypto_setup.h).
#include "base/crypto_setup.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstddef>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "base/files.h"

namespace zeph {
namespace {

void* refuse_malloc(std::size_t, const char*, int) { return nullptr; }
void* refuse_realloc(void*, std::size_t, const char*, int) { return nullptr; }
void free_block(void* p, const char*, int) { std::free(p); }

}  // namespace

bool set_up_crypto() noexcept {
  try {
    // Taken only before the library's first allocation, which nothing earlier in the program makes: were it too
    // late, the setup would succeed and the test asking for the fault would see the program run on.
    if (injected_fault("setup", std::string_view("crypto")))
      (void)CRYPTO_set_mem_functions(&refuse_malloc, &refuse_realloc, &free_block);
  } catch (const std::exception&) {  // no memory to read the fault list: nothing can be set up either
    return false;
  }
  // The default context is what every call without one of its own uses; the first to ask makes it, once, and a
  // failure there leaves it half made for good. The random generator and the digest the program uses are made
  // with it, so that their first use is here too.
  if (OPENSSL_init_crypto(0, nullptr) != 1 || OSSL_LIB_CTX_get0_global_default() == nullptr) return false;
  unsigned char draw[16];
  if (RAND_bytes(draw, sizeof draw) != 1) return false;
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_free(sha256);
  return sha256 != nullptr;
}

}  // namespace zeph
