// Response compression: gzip, deflate (zlib format), br and zstd, chosen from the request's Accept-Encoding.
// Bodies under 32 bytes, gRPC, images other than SVG and event streams stay as they are.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "server/http.h"

namespace zeph {

enum class ContentEncoding : std::uint8_t { Identity, Gzip, Deflate, Br, Zstd };

std::string_view encoding_name(ContentEncoding e);

// Levels chosen by measurement on multi-megabyte JSON answers (bench/bench_server.cpp).
struct CompressionLevels {
  int gzip = 1;
  int deflate = 1;
  int br = 1;
  int zstd = 1;
};

// The best encoding the client accepts (highest q; ties go to zstd, br, gzip, deflate); Identity when none.
ContentEncoding choose_encoding(std::string_view accept_encoding);

// Whether a response of that content type and body size may be compressed at all.
bool compressible(std::string_view content_type, std::size_t body_size);

std::string compress_body(ContentEncoding e, std::string_view body, int level);

// Whether compress_response would compress this answer for that Accept-Encoding.
bool will_compress(std::string_view accept_encoding, const HttpResponse& res);

// Compresses `res` in place when the predicate allows and the client accepts an encoding; adds
// "Vary: Accept-Encoding" to every answer that the predicate allows.
void compress_response(std::string_view accept_encoding, HttpResponse& res, const CompressionLevels& levels);

// Compresses a body handed over in pieces, with the same encoder settings as compress_body; each call appends what
// the encoder has ready so far, and the call with `last` ends the encoded stream.
class StreamCompressor {
 public:
  StreamCompressor(ContentEncoding e, int level);
  ~StreamCompressor();
  StreamCompressor(const StreamCompressor&) = delete;
  StreamCompressor& operator=(const StreamCompressor&) = delete;

  void feed(std::string_view in, std::string& out, bool last);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The level a CompressionLevels gives an encoding.
int level_for(ContentEncoding e, const CompressionLevels& levels);

// Appends a token to the Vary header.
void append_vary(HttpHeaders& headers, std::string_view token);

}  // namespace zeph
