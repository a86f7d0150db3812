// The static user interface: a request path names a file below the folder, a folder answers with its index.html,
// and nothing outside the folder is ever served.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "server/http.h"

namespace zeph {

std::string_view mime_type_for(const std::filesystem::path& file);

// 405 with "Allow: GET, HEAD".
HttpResponse static_method_refusal();

// Files up to this size are read whole and compressed like other answers when their type allows; larger ones are
// sent as they are read, never compressed (a full compression pass per request would cost more than it saves).
inline constexpr std::uint64_t kCompressedFileLimit = std::uint64_t{8} << 20;

// What a "Range" header asks of a file of `size` bytes. Only one range of bytes is answered with a part; several
// ranges, another unit or a malformed header get the whole file, as if there were no header.
struct ByteRangeAsk {
  enum class Kind : std::uint8_t { Whole, Part, Unsatisfiable } kind = Kind::Whole;
  std::uint64_t first = 0;  // Part: the first and last byte, inclusive
  std::uint64_t last = 0;
};
ByteRangeAsk parse_byte_range(std::string_view header, std::uint64_t size);

// GET and HEAD only (405 otherwise); 404 for anything that is not a readable file inside `root`. A single byte
// range is answered 206 with those bytes (416 when it starts past the end).
HttpResponse serve_static(const std::filesystem::path& root, const HttpRequest& req);

}  // namespace zeph
