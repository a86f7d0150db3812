// libcurl's multi interface, bound on first use like the easy calls of the data library's loader (the library is
// loaded lazily to keep every command's start fast). Without the library, curl_multi_init answers null, which the
// endpoint's client reports.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

namespace {

struct CurlMulti {
  void* handle = nullptr;
  CURLM* (*init)() = nullptr;
  CURLMcode (*cleanup)(CURLM*) = nullptr;
  CURLMcode (*add_handle)(CURLM*, CURL*) = nullptr;
  CURLMcode (*remove_handle)(CURLM*, CURL*) = nullptr;
  CURLMcode (*perform)(CURLM*, int*) = nullptr;
  CURLMsg* (*info_read)(CURLM*, int*) = nullptr;
  CURLMcode (*poll)(CURLM*, curl_waitfd*, unsigned, int, int*) = nullptr;
  CURLMcode (*wakeup)(CURLM*) = nullptr;
  CURLcode (*pause)(CURL*, int) = nullptr;

  template <class F>
  bool bind(F& f, const char* name) {
    f = reinterpret_cast<F>(::dlsym(handle, name));
    return f != nullptr;
  }

  CurlMulti() {
    // The same library object as the easy calls' (a second dlopen only counts a reference); never unloaded.
    handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return;
    const bool all = bind(init, "curl_multi_init") && bind(cleanup, "curl_multi_cleanup") &&
                     bind(add_handle, "curl_multi_add_handle") && bind(remove_handle, "curl_multi_remove_handle") &&
                     bind(perform, "curl_multi_perform") && bind(info_read, "curl_multi_info_read") &&
                     bind(poll, "curl_multi_poll") && bind(wakeup, "curl_multi_wakeup") &&
                     bind(pause, "curl_easy_pause");
    if (!all) handle = nullptr;
  }
};

const CurlMulti& curl_multi() {
  static const CurlMulti lib;  // thread-safe first use
  return lib;
}

}  // namespace

extern "C" {

CURLM* curl_multi_init() {
  const CurlMulti& lib = curl_multi();
  return lib.handle ? lib.init() : nullptr;
}

// A multi handle exists only when the library loaded, so the calls that take one need not check.
CURLMcode curl_multi_cleanup(CURLM* m) { return curl_multi().cleanup(m); }
CURLMcode curl_multi_add_handle(CURLM* m, CURL* c) { return curl_multi().add_handle(m, c); }
CURLMcode curl_multi_remove_handle(CURLM* m, CURL* c) { return curl_multi().remove_handle(m, c); }
CURLMcode curl_multi_perform(CURLM* m, int* running) { return curl_multi().perform(m, running); }
CURLMsg* curl_multi_info_read(CURLM* m, int* left) { return curl_multi().info_read(m, left); }
CURLMcode curl_multi_poll(CURLM* m, curl_waitfd* extra, unsigned n, int timeout_ms, int* ready) {
  return curl_multi().poll(m, extra, n, timeout_ms, ready);
}
CURLMcode curl_multi_wakeup(CURLM* m) { return curl_multi().wakeup(m); }
// Only transfers of a multi handle are paused, so the library is there.
CURLcode curl_easy_pause(CURL* c, int bitmask) { return curl_multi().pause(c, bitmask); }

}  // extern "C"
