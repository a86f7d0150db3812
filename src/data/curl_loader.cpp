// libcurl is loaded on first use, not at start: with its TLS, Kerberos and LDAP libraries it is some thirty shared
// objects, and mapping and relocating them at every start cost each command ~25 ms although only a few ever make
// an HTTP call. The entry points this program uses are defined here under their own names and forward to the
// library once it is loaded, so the callers stay plain libcurl code. When it cannot be loaded, curl_easy_init
// answers null and the other entry points an error, which every caller already reports.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

namespace {

struct CurlLibrary {
  void* handle = nullptr;
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  void (*easy_reset)(CURL*) = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;

  template <class F>
  bool bind(F& f, const char* name) {
    f = reinterpret_cast<F>(::dlsym(handle, name));
    return f != nullptr;
  }

  CurlLibrary() {
    // The soname of the libcurl ABI this program is built against; never unloaded.
    handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return;
    const bool all = bind(global_init, "curl_global_init") && bind(easy_init, "curl_easy_init") &&
                     bind(easy_cleanup, "curl_easy_cleanup") && bind(easy_reset, "curl_easy_reset") &&
                     bind(easy_setopt, "curl_easy_setopt") && bind(easy_perform, "curl_easy_perform") &&
                     bind(easy_getinfo, "curl_easy_getinfo") && bind(easy_strerror, "curl_easy_strerror") &&
                     bind(slist_append, "curl_slist_append") && bind(slist_free_all, "curl_slist_free_all");
    if (!all) handle = nullptr;
  }
  bool loaded() const { return handle != nullptr; }
};

const CurlLibrary& curl_library() {
  static const CurlLibrary lib;  // thread-safe first use
  return lib;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  const CurlLibrary& lib = curl_library();
  return lib.loaded() ? lib.global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  const CurlLibrary& lib = curl_library();
  return lib.loaded() ? lib.easy_init() : nullptr;
}

// A handle exists only when the library loaded, so the calls that take one need not check.
void curl_easy_cleanup(CURL* c) { curl_library().easy_cleanup(c); }
void curl_easy_reset(CURL* c) { curl_library().easy_reset(c); }
CURLcode curl_easy_perform(CURL* c) { return curl_library().easy_perform(c); }

// libcurl declares these with an enumeration as the last named parameter, and so must we. va_start only needs that
// parameter's place, which an enumeration whose values fit an int holds as an int does (libcurl does the same).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wvarargs"
CURLcode curl_easy_setopt(CURL* c, CURLoption option, ...) {
  // libcurl reads the one argument after the option by the type that the option's number range names.
  va_list ap;
  va_start(ap, option);
  const CurlLibrary& lib = curl_library();
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = lib.easy_setopt(c, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = lib.easy_setopt(c, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = lib.easy_setopt(c, option, va_arg(ap, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = lib.easy_setopt(c, option, va_arg(ap, curl_off_t));
  } else {
    rc = lib.easy_setopt(c, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

CURLcode curl_easy_getinfo(CURL* c, CURLINFO info, ...) {
  // Every query writes through one pointer.
  va_list ap;
  va_start(ap, info);
  const CURLcode rc = curl_library().easy_getinfo(c, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}
#pragma GCC diagnostic pop

const char* curl_easy_strerror(CURLcode rc) {
  const CurlLibrary& lib = curl_library();
  return lib.loaded() ? lib.easy_strerror(rc) : "libcurl (libcurl.so.4) could not be loaded";
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  const CurlLibrary& lib = curl_library();
  return lib.loaded() ? lib.slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  const CurlLibrary& lib = curl_library();
  if (lib.loaded()) lib.slist_free_all(list);
}

}  // extern "C"
