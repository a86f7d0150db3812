// One-shot compression with zlib, brotli and zstd.
#include "server/compression.h"

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <array>
#include <new>
#include <stdexcept>

#include "base/files.h"
#include "base/thread_start.h"

namespace zeph {

// Chooses a content encoding from the client's Accept-Encoding header and compresses answers with
// it, whole through `compress_response` or piece by piece through `StreamCompressor`. Bodies that
// gain nothing or must not change are ruled out first. Whole bodies use zlib and zstd states that
// each thread keeps between answers, while a `StreamCompressor` owns its state for the length of
// one stream. A whole body that fails to compress is sent uncompressed, but a failure in a stream
// is thrown to the caller of `feed`.
std::string_view encoding_name(ContentEncoding e) {
  switch (e) {
    case ContentEncoding::Gzip:
      return "gzip";
    case ContentEncoding::Deflate:
      return "deflate";
    case ContentEncoding::Br:
      return "br";
    case ContentEncoding::Zstd:
      return "zstd";
    case ContentEncoding::Identity:
      break;
  }
  return "identity";
}

namespace {

std::string_view trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// q value in thousandths; a malformed q counts as 0 (not acceptable).
int parse_q(std::string_view params) {
  // Skips other parameters until a q is found; without one the value is 1000. For "q=0.85" the
  // leading 0 gives 0, then 8 adds 800 and 5 adds 50, making 850.
  while (!params.empty()) {
    std::size_t semi = params.find(';');
    std::string_view p = trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || p[1] != '=') continue;
    std::string_view v = p.substr(2);
    if (v.empty() || (v[0] != '0' && v[0] != '1')) return 0;
    int q = (v[0] - '0') * 1000;
    if (v.size() > 1) {
      if (v[1] != '.') return 0;
      int scale = 100;
      // Reads at most three decimals, at indexes 2 to 4, since a thousandth is the smallest step;
      // anything after them is ignored.
      for (std::size_t i = 2; i < v.size() && i < 5; ++i) {
        if (v[i] < '0' || v[i] > '9') return 0;
        q += (v[i] - '0') * scale;
        scale /= 10;
      }
    }
    // The digits alone could reach 1999: "1.5" adds up to 1500 and is therefore treated as
    // malformed.
    return q > 1000 ? 0 : q;
  }
  return 1000;
}

// One deflate state per thread and format, reset between answers: initialising zlib allocates a few hundred
// kilobytes, which would dominate the cost of compressing a small answer.
struct ZlibStream {
  z_stream zs{};
  // A negative level means that `zs` holds no initialised state, so there is nothing to end.
  int level = -1;
  int window_bits = 0;
  ~ZlibStream() {
    if (level >= 0) deflateEnd(&zs);
  }
};

struct GzipTag;
struct DeflateTag;
// The two tags give each thread separate gzip and deflate streams, so answers alternating between
// the formats don't force a new initialisation each time.
ZlibStream& gzip_stream() { return thread_own<ZlibStream, GzipTag>(); }
ZlibStream& zlib_stream() { return thread_own<ZlibStream, DeflateTag>(); }

void zlib_compress(std::string& out, std::string_view body, int level, int window_bits) {
  ZlibStream& st = window_bits > 15 ? gzip_stream() : zlib_stream();
  // Level and window are fixed when the state is initialised, so a change of either needs a new
  // one; otherwise a reset is enough.
  if (st.level != level || st.window_bits != window_bits) {
    if (st.level >= 0) deflateEnd(&st.zs);
    st.zs = z_stream{};
    // Marked as empty before initialising: if that fails, neither the destructor nor the next call
    // ends a state that doesn't exist.
    st.level = -1;
    if (deflateInit2(&st.zs, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::runtime_error("zlib initialisation failed");
    st.level = level;
    st.window_bits = window_bits;
  } else {
    deflateReset(&st.zs);
  }
  // zlib counts its input in a 32-bit field, which a larger body would silently wrap.
  if (body.size() > 0xFFFFFFFFu) throw std::runtime_error("body too large for zlib");
  z_stream& zs = st.zs;
  int rc = Z_OK;
  // Written in place without zero-filling the worst-case size first: only the pages the output reaches are
  // touched, so a large answer costs its compressed size in memory, not its bound.
  out.resize_and_overwrite(deflateBound(&zs, static_cast<uLong>(body.size())), [&](char* p, std::size_t n) {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    zs.avail_in = static_cast<uInt>(body.size());
    zs.next_out = reinterpret_cast<Bytef*>(p);
    zs.avail_out = static_cast<uInt>(n);
    // The output has room for the worst case, so a single finishing call must reach the end of the
    // stream; any other result counts as failure. It is thrown only after the callback, which must
    // not throw.
    rc = deflate(&zs, Z_FINISH);
    return rc == Z_STREAM_END ? static_cast<std::size_t>(zs.total_out) : 0;
  });
  if (rc != Z_STREAM_END) {
    // The state is dropped after a failure, and level -1 makes the next answer initialise it
    // afresh.
    deflateEnd(&zs);
    st.level = -1;
    throw std::runtime_error("zlib compression failed");
  }
}

// Made at a thread's first zstd answer: a thread touched at its start holds none yet.
struct ZstdContext {
  ZSTD_CCtx* cctx = nullptr;
  // Freeing a null context does nothing, so a thread that never used zstd needs no check.
  ~ZstdContext() { ZSTD_freeCCtx(cctx); }
};

}  // namespace

ContentEncoding choose_encoding(std::string_view accept) {
  // Index by preference: zstd, br, gzip, deflate.
  constexpr std::array<ContentEncoding, 4> order{ContentEncoding::Zstd, ContentEncoding::Br, ContentEncoding::Gzip,
                                                 ContentEncoding::Deflate};
  // -1 means not named in the header, which differs from 0, named and refused: only an unnamed
  // encoding takes the value of "*".
  std::array<int, 4> q{-1, -1, -1, -1};
  int star = -1;
  while (!accept.empty()) {
    std::size_t comma = accept.find(',');
    std::string_view item = accept.substr(0, comma);
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    std::size_t semi = item.find(';');
    std::string_view token = trim(item.substr(0, semi));
    int qv = parse_q(semi == std::string_view::npos ? std::string_view() : item.substr(semi + 1));
    if (token == "*") {
      star = qv;
      continue;
    }
    for (std::size_t i = 0; i < order.size(); ++i)
      if (iequals(token, encoding_name(order[i])) || (order[i] == ContentEncoding::Gzip && iequals(token, "x-gzip")))
        q[i] = std::max(q[i], qv);
  }
  ContentEncoding best = ContentEncoding::Identity;
  int best_q = 0;
  // The strict comparison lets the earlier entry win a tie: "gzip, br" gives both 1000 and picks
  // br. With "gzip, br;q=0.8, *;q=0.1" zstd gets 100 from the star, br 800 and gzip 1000, so gzip
  // wins. If nothing is above 0 the answer stays Identity.
  for (std::size_t i = 0; i < order.size(); ++i) {
    int qi = q[i] >= 0 ? q[i] : star;
    if (qi > best_q) {
      best_q = qi;
      best = order[i];
    }
  }
  return best;
}

bool compressible(std::string_view ct, std::size_t body_size) {
  if (body_size < 32) return false;
  // Compares the start only, so parameters such as a charset after the type don't matter.
  auto starts = [&](std::string_view p) { return ct.size() >= p.size() && iequals(ct.substr(0, p.size()), p); };
  if (starts("application/grpc")) return false;
  if (starts("image/") && !starts("image/svg+xml")) return false;
  if (starts("text/event-stream")) return false;
  return true;
}

std::string compress_body(ContentEncoding e, std::string_view body, int level) {
  std::string out;
  switch (e) {
    case ContentEncoding::Gzip:
      // 15 is zlib's largest window, 32 KiB, and adding 16 asks for a gzip header and trailer.
      // Plain 15 gives the zlib wrapper, which is what HTTP means by deflate.
      zlib_compress(out, body, level, 15 + 16);
      break;
    case ContentEncoding::Deflate:
      zlib_compress(out, body, level, 15);
      break;
    case ContentEncoding::Br: {
      std::size_t bound = BrotliEncoderMaxCompressedSize(body.size());
      // Brotli reports a bound of 0 when the size can't be computed.
      if (bound == 0) bound = body.size() + 1024;
      bool ok = false;
      out.resize_and_overwrite(bound, [&](char* p, std::size_t n) {
        // `n` goes in as the room available and comes back as the bytes written.
        ok = BrotliEncoderCompress(level, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, body.size(),
                                   reinterpret_cast<const uint8_t*>(body.data()), &n, reinterpret_cast<uint8_t*>(p));
        return ok ? n : 0;
      });
      if (!ok) throw std::runtime_error("brotli compression failed");
      break;
    }
    case ContentEncoding::Zstd: {
      ZstdContext& ctx = thread_own<ZstdContext>();
      if (ctx.cctx == nullptr && (ctx.cctx = ZSTD_createCCtx()) == nullptr) throw std::bad_alloc();
      std::size_t rc = 0;
      out.resize_and_overwrite(ZSTD_compressBound(body.size()), [&](char* p, std::size_t n) {
        rc = ZSTD_compressCCtx(ctx.cctx, p, n, body.data(), body.size(), level);
        // The callback must not throw, so the error code is kept in `rc` and raised once the
        // string is valid again.
        return ZSTD_isError(rc) ? 0 : rc;
      });
      if (ZSTD_isError(rc)) throw std::runtime_error(ZSTD_getErrorName(rc));
      break;
    }
    case ContentEncoding::Identity:
      out.assign(body);
      break;
  }
  return out;
}

int level_for(ContentEncoding e, const CompressionLevels& levels) {
  return e == ContentEncoding::Gzip      ? levels.gzip
         : e == ContentEncoding::Deflate ? levels.deflate
         : e == ContentEncoding::Br      ? levels.br
                                         : levels.zstd;
}

struct StreamCompressor::State {
  // Tells which of the members below is in use; the destructor needs it for `zs`, which has no
  // null value to test.
  ContentEncoding e = ContentEncoding::Identity;
  z_stream zs{};
  BrotliEncoderState* br = nullptr;
  ZSTD_CCtx* zstd = nullptr;
};

// When a constructor throws, its destructor doesn't run, so a case may throw only while its
// library has left nothing to free.
StreamCompressor::StreamCompressor(ContentEncoding e, int level) : state_(std::make_unique<State>()) {
  State& st = *state_;
  st.e = e;
  switch (e) {
    case ContentEncoding::Gzip:
    case ContentEncoding::Deflate:
      if (deflateInit2(&st.zs, level, Z_DEFLATED, e == ContentEncoding::Gzip ? 15 + 16 : 15, 8,
                       Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("zlib initialisation failed");
      break;
    case ContentEncoding::Br:
      st.br = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
      if (st.br == nullptr) throw std::runtime_error("brotli initialisation failed");
      BrotliEncoderSetParameter(st.br, BROTLI_PARAM_QUALITY, static_cast<uint32_t>(level));
      BrotliEncoderSetParameter(st.br, BROTLI_PARAM_LGWIN, BROTLI_DEFAULT_WINDOW);
      BrotliEncoderSetParameter(st.br, BROTLI_PARAM_MODE, BROTLI_MODE_TEXT);
      break;
    case ContentEncoding::Zstd:
      st.zstd = ZSTD_createCCtx();
      if (st.zstd == nullptr) throw std::runtime_error("zstd initialisation failed");
      ZSTD_CCtx_setParameter(st.zstd, ZSTD_c_compressionLevel, level);
      break;
    case ContentEncoding::Identity:
      break;
  }
}

StreamCompressor::~StreamCompressor() {
  State& st = *state_;
  if (st.e == ContentEncoding::Gzip || st.e == ContentEncoding::Deflate) deflateEnd(&st.zs);
  if (st.br != nullptr) BrotliEncoderDestroyInstance(st.br);
  if (st.zstd != nullptr) ZSTD_freeCCtx(st.zstd);
}

// Appends to `out` and keeps what is already there. The encoder may hold input back, so a piece
// can add no bytes at all. The final call must pass `last`, with an empty piece if need be, or the
// stream stays incomplete; nothing may be fed after it.
void StreamCompressor::feed(std::string_view in, std::string& out, bool last) {
  // Output grows in steps of this much; what the step leaves unused is cut off again.
  constexpr std::size_t kStep = 64 * 1024;
  State& st = *state_;
  switch (st.e) {
    case ContentEncoding::Gzip:
    case ContentEncoding::Deflate: {
      z_stream& zs = st.zs;
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
      zs.avail_in = static_cast<uInt>(in.size());
      if (in.size() > 0xFFFFFFFFu) throw std::runtime_error("piece too large for zlib");
      int rc = Z_OK;
      // A completely filled step may mean that more output is waiting, so the loop goes on. On the
      // last piece it also goes on until zlib reports the end of the stream.
      do {
        const std::size_t old = out.size();
        out.resize(old + kStep);
        zs.next_out = reinterpret_cast<Bytef*>(out.data() + old);
        zs.avail_out = static_cast<uInt>(kStep);
        rc = deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
        // `avail_out` is now the unused part of the step: with 40 KiB of the 64 left over, 24 KiB
        // are kept.
        out.resize(old + kStep - zs.avail_out);
        // Other codes are no failure here: when the previous step was filled exactly, zlib may
        // answer that it could make no progress, and the loop then ends.
        if (rc == Z_STREAM_ERROR) throw std::runtime_error("zlib compression failed");
      } while (zs.avail_out == 0 || (last && rc != Z_STREAM_END));
      break;
    }
    case ContentEncoding::Br: {
      std::size_t avail_in = in.size();
      const auto* next_in = reinterpret_cast<const uint8_t*>(in.data());
      const BrotliEncoderOperation op = last ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS;
      while (true) {
        const std::size_t old = out.size();
        out.resize(old + kStep);
        std::size_t avail_out = kStep;
        auto* next_out = reinterpret_cast<uint8_t*>(out.data() + old);
        const bool ok = BrotliEncoderCompressStream(st.br, op, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.resize(old + kStep - avail_out);
        if (!ok) throw std::runtime_error("brotli compression failed");
        // Stops only once the input is used up and no output is waiting; the last piece must also
        // have written the end of the stream.
        if (avail_in == 0 && !BrotliEncoderHasMoreOutput(st.br) && (!last || BrotliEncoderIsFinished(st.br))) break;
      }
      break;
    }
    case ContentEncoding::Zstd: {
      ZSTD_inBuffer input{in.data(), in.size(), 0};
      while (true) {
        const std::size_t old = out.size();
        out.resize(old + kStep);
        ZSTD_outBuffer output{out.data() + old, kStep, 0};
        const std::size_t rc = ZSTD_compressStream2(st.zstd, &output, &input, last ? ZSTD_e_end : ZSTD_e_continue);
        out.resize(old + output.pos);
        if (ZSTD_isError(rc)) throw std::runtime_error(ZSTD_getErrorName(rc));
        // When ending, `rc` is the number of bytes still to be flushed, so 0 means that the frame
        // is complete. Otherwise it is enough that the input has been consumed.
        if (last ? rc == 0 : input.pos == input.size) break;
      }
      break;
    }
    case ContentEncoding::Identity:
      out.append(in);
      break;
  }
}

void append_vary(HttpHeaders& headers, std::string_view token) {
  // An existing "Origin" becomes "Origin, Accept-Encoding". The token isn't looked for first, so
  // it should be added once per answer.
  const std::string* v = headers.find("Vary");
  if (!v) {
    headers.add("Vary", std::string(token));
    return;
  }
  std::string joined = *v + ", " + std::string(token);
  headers.set("Vary", std::move(joined));
}

namespace {

// Small answers polled again and again (health, job lists, a dashboard's figures) compress to the same bytes every
// time: each thread keeps the last small body it compressed with the result, so a repeat costs a comparison rather
// than a compression, whose set-up alone clears tens of kilobytes of deflate state.
constexpr std::size_t kRepeatBytes = 16 * 1024;
struct LastCompressed {
  // The result may be reused only while this is set and encoding, level and body all match.
  bool valid = false;
  ContentEncoding encoding = ContentEncoding::Identity;
  int level = 0;
  std::string body;
  std::string out;
};

[[maybe_unused]] const bool touched_at_thread_start =
    on_thread_start([] {
      (void)gzip_stream();
      (void)zlib_stream();
      (void)thread_own<ZstdContext>();
      (void)thread_own<LastCompressed>();
    });

// A part of a file (206) is sent as the bytes it names.
bool left_as_is(const HttpResponse& res) {
  // Events and streams have no whole body to compress here, and a body already encoded would be
  // encoded twice.
  return res.events || res.stream || res.status == 206 || res.headers.has("Content-Encoding");
}

}  // namespace

bool will_compress(std::string_view accept_encoding, const HttpResponse& res) {
  // Must apply the same tests as `compress_response`, since `finish_is_heavy` relies on it to
  // foresee that work.
  return !left_as_is(res) &&
         compressible(res.headers.get("Content-Type"), res.body.size()) &&
         choose_encoding(accept_encoding) != ContentEncoding::Identity;
}

void compress_response(std::string_view accept_encoding, HttpResponse& res, const CompressionLevels& levels) {
  if (left_as_is(res)) return;
  if (!compressible(res.headers.get("Content-Type"), res.body.size())) return;
  // Added even when Identity is chosen below: the answer depends on the header either way, and a
  // cache must not give one client's form to another.
  append_vary(res.headers, "Accept-Encoding");
  ContentEncoding e = choose_encoding(accept_encoding);
  if (e == ContentEncoding::Identity) return;
  const int level = level_for(e, levels);
  std::string out;
  try {
    // A test makes compressing fail, as running out of memory for its state or its output would.
    if (injected_fault("compress", encoding_name(e))) throw std::bad_alloc();
    if (res.body.size() <= kRepeatBytes) {
      LastCompressed& last = thread_own<LastCompressed>();
      // Compares the whole body rather than a hash, so a hit can't return the bytes of another
      // answer.
      if (last.valid && last.encoding == e && last.level == level && last.body == res.body) {
        out = last.out;
      } else {
        out = compress_body(e, res.body, level);
        last.valid = false;  // a throwing copy leaves nothing half-updated behind
        last.body = res.body;
        last.out = out;
        last.encoding = e;
        last.level = level;
        last.valid = true;
      }
    } else {
      out = compress_body(e, res.body, level);
    }
    // Set only after compressing has succeeded, so the fallback below never labels a plain body as
    // encoded.
    res.headers.set("Content-Encoding", std::string(encoding_name(e)));
  } catch (const std::exception&) {
    // Compressing only saves bytes on the wire: when it fails (no memory for its state or its output), the answer
    // the work made goes out as it is rather than being lost to a failure after the work succeeded.
    return;
  }
  // Replaced last, outside the try: until here the original body is intact for the fallback.
  res.body = std::move(out);
}

}  // namespace zeph
