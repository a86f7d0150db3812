// Static file serving with path confinement.
#include "server/static_files.h"

#include <fstream>
#include <string>
#include <vector>

#include "server/extract.h"

namespace zeph {

namespace fs = std::filesystem;

std::string_view mime_type_for(const fs::path& file) {
  std::string ext = file.extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr Entry table[] = {
      {".html", "text/html"},
      {".htm", "text/html"},
      {".css", "text/css"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".txt", "text/plain"},
      {".csv", "text/csv"},
      {".xml", "text/xml"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
      {".webmanifest", "application/manifest+json"},
  };
  for (const auto& e : table)
    if (e.ext == ext) return e.type;
  return "application/octet-stream";
}

namespace {

bool contains_icase(std::string_view hay, std::string_view needle) {
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i)
    if (iequals(hay.substr(i, needle.size()), needle)) return true;
  return false;
}

// The file a request path names inside `root`, or nullopt when the path is not acceptable.
std::optional<fs::path> resolve(const fs::path& root, std::string_view raw_path) {
  // Encoded separators and NUL would let a segment smuggle a path step past the checks below.
  if (contains_icase(raw_path, "%2f") || contains_icase(raw_path, "%5c") || contains_icase(raw_path, "%00"))
    return std::nullopt;
  std::string decoded = percent_decode(raw_path);
  if (decoded.find('\0') != std::string::npos || decoded.find('\\') != std::string::npos) return std::nullopt;
  fs::path rel;
  std::size_t start = 0;
  while (start <= decoded.size()) {
    std::size_t end = decoded.find('/', start);
    if (end == std::string::npos) end = decoded.size();
    std::string_view seg(decoded.data() + start, end - start);
    if (seg == "..") return std::nullopt;
    if (!seg.empty() && seg != ".") rel /= std::string(seg);
    start = end + 1;
  }
  std::error_code ec;
  fs::path base = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  fs::path full = base / rel;
  if (fs::is_directory(full, ec)) full /= "index.html";
  fs::path real = fs::canonical(full, ec);  // follows links, so a link out of the folder is caught too
  if (ec || !fs::is_regular_file(real, ec)) return std::nullopt;
  auto [b, r] = std::mismatch(base.begin(), base.end(), real.begin(), real.end());
  if (b != base.end()) return std::nullopt;
  return real;
}

}  // namespace

HttpResponse static_method_refusal() {
  HttpResponse res = text_response(405, "Method not allowed: the web UI's files are read with GET or HEAD\n");
  res.headers.set("Allow", "GET, HEAD");
  return res;
}

HttpResponse serve_static(const fs::path& root, const HttpRequest& req) {
  if (req.method != "GET" && req.method != "HEAD") return static_method_refusal();
  auto file = resolve(root, req.path);
  if (!file) return text_response(404, "Not found\n");
  std::ifstream in(*file, std::ios::binary);
  if (!in) return status_response(404);
  std::error_code ec;
  auto size = fs::file_size(*file, ec);
  if (ec) return status_response(404);
  HttpResponse res;
  res.body.resize(static_cast<std::size_t>(size));
  in.read(res.body.data(), static_cast<std::streamsize>(size));
  // A file that changed size under us is sent as far as it was read.
  res.body.resize(static_cast<std::size_t>(in.gcount()));
  res.headers.set("Content-Type", std::string(mime_type_for(*file)));
  return res;
}

}  // namespace zeph
