// Everything an answer goes through apart from sockets: CORS (outermost), routing under the API prefix or the
// static folder, the handler, then compression. The transport calls it in steps; in-process callers use `call`.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "server/compression.h"
#include "server/cors.h"
#include "server/http.h"
#include "server/router.h"

namespace zeph {

struct AppOptions {
  std::string api_prefix = "/api";
  // Static user interface; nullopt serves the API only (every other path answers 404).
  std::optional<std::filesystem::path> static_dir;
  CompressionLevels levels;
  // When set, API requests must carry it as their routes ask (RouteOptions::key_check) before any handler runs.
  std::optional<std::string> api_key;
};

class HttpApp {
 public:
  // `router` holds full paths ("/api/health").
  HttpApp(Router router, AppOptions options);

  CorsPolicy& cors() { return cors_; }
  const CorsPolicy& cors() const { return cors_; }

  // Before the body is read: a pre-flight answer or a refused origin.
  std::optional<HttpResponse> early(const HttpRequest& head) const { return cors_.early(head); }
  // How many body bytes the matched route buffers.
  std::size_t body_limit(const HttpRequest& head) const;
  // The answer that the head alone decides for a request whose body is not yet sent (unknown route, method not
  // allowed, missing API key, a JSON route given another content type); nullopt when the body is needed.
  std::optional<HttpResponse> head_answer(const HttpRequest& head) const;
  // Routing and the handler; a handler's exception becomes a 500 with its text. Static files are read as blocking
  // work.
  Reply handle(HttpRequest& req) const;
  // Compression and CORS headers, on every answer.
  void finish(const HttpRequest& req, HttpResponse& res) const;
  // `finish` for a streamed body: CORS headers and, for a body of unknown length that the client may take
  // compressed, the encoding (named in its headers) and level to compress it with piece by piece.
  std::pair<ContentEncoding, int> finish_stream(const HttpRequest& req, HttpResponse& res) const;
  // Whether `finish` would compress a body large enough to keep an I/O thread busy for long.
  bool finish_is_heavy(const HttpRequest& req, const HttpResponse& res) const;

  // The whole pipeline without a socket (for in-process callers and tests); blocks on deferred work.
  HttpResponse call(HttpRequest req) const;

 private:
  bool in_api(std::string_view path) const;
  // Not found, method not allowed or a refused API key, in the order the handler path checks them.
  std::optional<HttpResponse> route_refusal(const HttpRequest& req, const RouteMatch& m) const;

  Router router_;
  AppOptions options_;
  CorsPolicy cors_;
};

// Bodies from this size on are compressed off the I/O threads.
inline constexpr std::size_t kHeavyCompressionBytes = 64 * 1024;

// Splits a request target into path and query.
void split_target(HttpRequest& req);

// A target in absolute form ("http://127.0.0.1:8000/api/health?x=1", as proxies send it) is rewritten to the
// origin form it names ("/api/health?x=1") and its authority returned; any other target is left as it is.
std::optional<std::string> take_absolute_form(std::string& target);

}  // namespace zeph
