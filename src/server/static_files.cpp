// Static file serving with path confinement.
#include "server/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/extract.h"

namespace zeph {

namespace fs = std::filesystem;

// Chooses by the last extension alone, lowercased first, so "logo.PNG" gives image/png and
// "app.js.map" gives application/json. A name without an extension, or with one the table lacks,
// gets application/octet-stream.
std::string_view mime_type_for(const fs::path& file) {
  std::string ext = file.extension().string();
  // The cast to unsigned char matters because tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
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
  // Adding to i instead of subtracting the lengths keeps the unsigned arithmetic from wrapping
  // when the needle is longer than the text; the loop then simply does not run.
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
  // Checked again after decoding, since raw backslashes and NULs pass the encoded-form test above.
  if (decoded.find('\0') != std::string::npos || decoded.find('\\') != std::string::npos) return std::nullopt;
  fs::path rel;
  std::size_t start = 0;
  // The path is split after decoding, so ".." is judged in its decoded form. With <=, a path
  // ending in '/' yields one last empty segment, which is skipped; start then becomes size + 1 and
  // ends the loop.
  while (start <= decoded.size()) {
    std::size_t end = decoded.find('/', start);
    if (end == std::string::npos) end = decoded.size();
    std::string_view seg(decoded.data() + start, end - start);
    if (seg == "..") return std::nullopt;
    // Dropping empty segments keeps rel relative: "//a/./b" becomes "a/b". Appending an absolute
    // path with /= would replace the base instead of extending it.
    if (!seg.empty() && seg != ".") rel /= std::string(seg);
    start = end + 1;
  }
  std::error_code ec;
  // The root is made canonical too, so that the comparison below sets two link-free absolute paths
  // side by side. A root that does not exist ends here as nullopt.
  fs::path base = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  fs::path full = base / rel;
  if (fs::is_directory(full, ec)) full /= "index.html";
  fs::path real = fs::canonical(full, ec);  // follows links, so a link out of the folder is caught too
  if (ec || !fs::is_regular_file(real, ec)) return std::nullopt;
  // Compares whole path components, not characters: with base /srv/ui, the file /srv/ui-old/x
  // differs at "ui-old" and is refused, though its text starts with the same letters.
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

// Returning {} means Whole, the default kind, so callers need no separate error case. Size is the
// file's current length, and a returned Part satisfies first <= last < size.
ByteRangeAsk parse_byte_range(std::string_view h, std::uint64_t size) {
  using Kind = ByteRangeAsk::Kind;
  auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  };
  h = trim(h);
  if (h.size() < 6 || !iequals(h.substr(0, 6), "bytes=")) return {};
  std::string_view spec = trim(h.substr(6));
  if (spec.find(',') != std::string_view::npos) return {};
  const std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return {};
  // Digits only, no sign or blank inside; nullopt for an empty or overflowing text.
  auto number = [](std::string_view v) -> std::optional<std::uint64_t> {
    // Nineteen digits stay below 2^64 (about 1.8e19), so the sum cannot overflow; longer texts are
    // rejected even when they only have leading zeros.
    if (v.empty() || v.size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
  };
  const std::string_view a = trim(spec.substr(0, dash)), b = trim(spec.substr(dash + 1));
  if (a.empty()) {  // the last n bytes
    auto n = number(b);
    if (!n) return {};
    // An empty file must leave here, because size - 1 below would wrap around.
    if (*n == 0 || size == 0) return {Kind::Unsatisfiable};
    // For size 1000, "bytes=-200" gives 800 to 999, and "bytes=-5000" is cut to the whole file, 0
    // to 999.
    return {Kind::Part, size - std::min(*n, size), size - 1};
  }
  auto first = number(a);
  if (!first) return {};
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!b.empty()) {
    auto l = number(b);
    // The order of the ends is checked before clamping. For size 1000, "500-5000" becomes 500 to
    // 999 and "700-600" is malformed, while "1500-2000" passes here and is unsatisfiable below.
    if (!l || *l < *first) return {};
    last = std::min(*l, last);
  }
  // Also covers an empty file, where any first byte is past the end.
  if (*first >= size) return {Kind::Unsatisfiable};
  return {Kind::Part, *first, last};
}

namespace {

// A file part sent as it is read. A file that shrinks meanwhile cannot fill the length already sent: the
// exception closes the connection, so the client sees a short answer, never wrong bytes.
class FileBodyStream final : public BodyStream {
 public:
  FileBodyStream(int fd, std::uint64_t offset, std::uint64_t length) : fd_(fd), offset_(offset), left_(length) {}
  // The stream is the descriptor's only owner; a copy would close it twice, hence the deleted copy
  // operations.
  ~FileBodyStream() override { ::close(fd_); }
  FileBodyStream(const FileBodyStream&) = delete;
  FileBodyStream& operator=(const FileBodyStream&) = delete;

  // Appends up to `want` bytes to `out`, keeping what it already holds, and returns whether more
  // remain. The position lives in offset_ and left_, not in the descriptor, since pread leaves the
  // file offset alone.
  bool next(std::string& out, std::size_t want) override {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(want, left_));
    const std::size_t old = out.size();
    out.resize_and_overwrite(old + n, [&](char* p, std::size_t) {
      std::size_t got = 0;
      // pread may return fewer bytes than asked, so it is repeated until n are in; an interrupted
      // call is retried, and end of file or another error stops the loop.
      while (got < n) {
        const ssize_t r = ::pread(fd_, p + old + got, n - got, static_cast<off_t>(offset_ + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
      }
      // The string is cut to the bytes really read, so even when the check below throws, `out`
      // holds only file data.
      return old + got;
    });
    if (out.size() != old + n) throw std::runtime_error("the file changed while it was sent");
    offset_ += n;
    left_ -= n;
    return left_ > 0;
  }

 private:
  int fd_;
  std::uint64_t offset_;
  std::uint64_t left_;
};

}  // namespace

HttpResponse serve_static(const fs::path& root, const HttpRequest& req) {
  if (req.method != "GET" && req.method != "HEAD") return static_method_refusal();
  auto file = resolve(root, req.path);
  if (!file) return text_response(404, "Not found\n");
  const int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return status_response(404);
  // The size comes from the open descriptor, so it describes the file being read even if the path
  // is replaced meanwhile. Until the stream takes over the descriptor, each return has to close it
  // by hand.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return status_response(404);
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const ByteRangeAsk range = parse_byte_range(req.headers.get("Range"), size);
  if (range.kind == ByteRangeAsk::Kind::Unsatisfiable) {
    ::close(fd);
    HttpResponse res = status_response(416);
    res.headers.set("Content-Range", "bytes */" + std::to_string(size));
    return res;
  }
  HttpResponse res;
  res.headers.set("Content-Type", std::string(mime_type_for(*file)));
  std::uint64_t offset = 0, length = size;
  if (range.kind == ByteRangeAsk::Kind::Part) {
    res.status = 206;
    offset = range.first;
    length = range.last - range.first + 1;
    res.headers.set("Content-Range",
                    "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
                        std::to_string(size));
  }
  auto stream = std::make_shared<FileBodyStream>(fd, offset, length);  // owns the descriptor from here on
  // A part is streamed even from a small file, so its bytes match the Content-Range set above.
  if (range.kind == ByteRangeAsk::Kind::Whole && size <= kCompressedFileLimit) {
    // Small enough to read whole, so it is compressed like any other answer. A file that changed size under us
    // is sent as far as it was read.
    try {
      while (stream->next(res.body, kCompressedFileLimit)) {
      }
    } catch (const std::exception&) {
    }
    return res;
  }
  // The length must equal what the stream was built with, since that is how many bytes it yields
  // before next() returns false.
  res.stream = std::move(stream);
  res.stream_length = length;
  return res;
}

}  // namespace zeph
