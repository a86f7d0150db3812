// Whole HTTP requests (request line, headers, body) from the wire bytes through the app pipeline: the request is
// parsed and limited as a connection does it, then CORS, routing, the key check, the extractors, the handler and
// compression run on it. Nothing may crash, every answer carries a real status and headers without line breaks,
// a compressed body decodes to the very answer, no request that changes something is answered as done without
// the key, and no path serves a file outside the static folder.
#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "cli/serve_commands.h"
#include "server/app.h"
#include "server/route_table.h"
#include "server/server.h"
#include "server/state.h"
#include "support/http_routes.h"
#include "support/sandbox.h"
#include "support/scratch.h"

namespace {

namespace http = boost::beast::http;

constexpr std::string_view kSecret = "zeph-fuzz-secret-outside-the-static-folder";
constexpr std::string_view kIndex = "<!doctype html><title>zeph</title>";
const std::string kScript(70'000, 'x');  // large enough to be compressed

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "http fuzz: %s\n", what);
  std::abort();
}

// The server's own table with every handler the program installs, on a state whose stores live in the scratch
// folder, plus the probe routes.
zeph::Router route_table() {
  static const auto state =
      zeph::AppStateCli::new_with_api_key(std::string(zeph::fuzz::kFuzzApiKey), zeph::fuzz::scratch_dir() / "store");
  zeph::Router router = zeph::create_api_router_cli(state, zeph::cli::installed_api_handlers());
  zeph::fuzz::add_probe_routes(router);
  return router;
}

const zeph::HttpApp& app() {
  static const zeph::HttpApp instance = [] {
    // Handlers that call outside services must never reach past this machine from a fuzz run, nor write beside
    // the user's files.
    zeph::fuzz::confine_to_scratch();
    const auto& dir = zeph::fuzz::scratch_dir();
    const auto root = dir / "static";
    std::filesystem::create_directories(root / "assets");
    zeph::fuzz::write_scratch_file(root / "index.html", kIndex);
    zeph::fuzz::write_scratch_file(root / "assets" / "app.js", kScript);
    zeph::fuzz::write_scratch_file(dir / "secret.txt", kSecret);
    zeph::AppOptions options;
    options.static_dir = root;
    options.api_key = std::string(zeph::fuzz::kFuzzApiKey);
    zeph::HttpApp a(route_table(), options);
    a.cors().set_server("127.0.0.1", 8000);
    return a;
  }();
  return instance;
}

bool carries_key(const zeph::HttpHeaders& headers) {
  const std::string key(zeph::fuzz::kFuzzApiKey);
  for (const auto& [name, value] : headers.fields()) {
    if (zeph::iequals(name, "x-api-key") && value == key) return true;
    if (zeph::iequals(name, "authorization") && value == "Bearer " + key) return true;
  }
  return false;
}

// The body as the client decodes it; nullopt when it does not decode.
std::optional<std::string> decode(std::string_view encoding, const std::string& body) {
  std::string out;
  if (encoding == "gzip" || encoding == "deflate") {
    z_stream z{};
    if (inflateInit2(&z, 15 + 32) != Z_OK) return std::nullopt;  // 15 + 32: gzip or zlib framing
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    z.avail_in = static_cast<uInt>(body.size());
    char buf[16384];
    int rc = Z_OK;
    while (rc == Z_OK) {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      rc = inflate(&z, Z_NO_FLUSH);
      out.append(buf, sizeof buf - z.avail_out);
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END || z.avail_in != 0) return std::nullopt;
    return out;
  }
  if (encoding == "br") {
    std::size_t size = std::max<std::size_t>(body.size() * 8, 1 << 16);
    for (;; size *= 4) {
      out.resize(size);
      std::size_t n = size;
      const auto rc = BrotliDecoderDecompress(body.size(), reinterpret_cast<const std::uint8_t*>(body.data()), &n,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
      if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
        out.resize(n);
        return out;
      }
      if (size > (std::size_t{1} << 28)) return std::nullopt;
    }
  }
  if (encoding == "zstd") {
    ZSTD_DStream* d = ZSTD_createDStream();
    ZSTD_inBuffer in{body.data(), body.size(), 0};
    char buf[16384];
    std::size_t rc = 1;
    while (in.pos < in.size || rc != 0) {
      ZSTD_outBuffer o{buf, sizeof buf, 0};
      rc = ZSTD_decompressStream(d, &o, &in);
      if (ZSTD_isError(rc) || (o.pos == 0 && in.pos == in.size && rc != 0)) {
        ZSTD_freeDStream(d);
        return std::nullopt;
      }
      out.append(buf, o.pos);
    }
    ZSTD_freeDStream(d);
    return out;
  }
  return std::nullopt;
}

bool has_line_break(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The probe route that is open to everyone on purpose.
bool open_route(std::string_view path) { return path == "/api/probe/open"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const zeph::HttpApp& a = app();
  boost::asio::const_buffer input(data, size);

  // The header first, under the connection's header limit; the body later under the route's own limit.
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(zeph::ServerOptions{}.header_limit));
  parser.body_limit(boost::none);
  parser.eager(false);
  boost::beast::error_code ec;
  std::size_t used = 0;
  while (!parser.is_header_done()) {
    const std::size_t n = parser.put(input + used, ec);
    used += n;
    if (ec == http::error::need_more && used < size && n > 0) continue;
    if (ec) return 0;  // malformed or cut short: answered 400 / 431 or dropped before any routing
  }

  zeph::HttpRequest req;
  const auto& msg = parser.get();
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  zeph::split_target(req);
  for (const auto& f : msg) req.headers.add(std::string(f.name_string()), std::string(f.value()));

  const bool api = req.path.rfind("/api", 0) == 0 && (req.path.size() == 4 || req.path[4] == '/');
  zeph::HttpResponse res;
  if (auto early = a.early(req)) {
    res = std::move(*early);
  } else {
    const std::size_t limit = a.body_limit(req);
    auto length = parser.content_length();
    if (length && *length > limit) {
      req.body_state = zeph::BodyState::TooLarge;
    } else if (!parser.is_done()) {
      parser.body_limit(limit);
      parser.eager(true);
      while (!parser.is_done() && !ec) {
        const std::size_t n = parser.put(input + used, ec);
        used += n;
        if (ec == http::error::need_more || (!ec && n == 0)) {
          ec = {};
          if (used >= size || n == 0) parser.put_eof(ec);  // the client closed: the body is cut short
          if (!ec && !parser.is_done()) break;
        }
      }
      if (ec == http::error::body_limit) {
        req.body_state = zeph::BodyState::TooLarge;
      } else if (ec) {
        req.body_state = zeph::BodyState::Broken;
        req.body_error = ec.message();
      } else {
        req.body = std::move(parser.get().body());
      }
    }
    res = zeph::resolve_reply(a.handle(req));
    const bool reads = req.method == "GET" || req.method == "HEAD";
    if (api && !reads && !open_route(req.path) && !carries_key(req.headers) && res.status >= 200 && res.status < 300)
      fail("a request without the key was answered as done");
  }
  const zeph::HttpResponse plain = res;
  a.finish(req, res);
  if (res.status < 100 || res.status > 599) fail("status out of range");
  // A header carrying a line break would let request text write headers or a second answer of its own.
  for (const auto& [name, value] : res.headers.fields())
    if (name.empty() || has_line_break(name) || has_line_break(value)) fail("a header holds a line break");
  if (const std::string* enc = res.headers.find("Content-Encoding")) {
    auto decoded = decode(*enc, res.body);
    if (!decoded || *decoded != plain.body) fail("a compressed body does not decode to the answer");
  }

  // Outside the API only static files answer, and the only files they may serve are the folder's own. (API
  // handlers echo request text, so the check on them could be fooled by the request itself.)
  if (!api && res.status == 200) {
    if (res.headers.has("Content-Encoding")) {
      req.headers.remove("Accept-Encoding");
      res = a.call(req);
    }
    if (!res.body.empty() && res.body != kIndex && res.body != kScript) fail("served a file outside the static folder");
  }
  return 0;
}
