// Dataset provenance: the file's SHA-256, the optional ".meta.json" sidecar and the record's JSON form.
#include "data/provenance.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "base/crypto_setup.h"
#include "base/files.h"

namespace zeph {
namespace {

// Ties a dataset to its exact bytes: a SHA-256 digest is computed or supplied, compared with the
// one a JSON sidecar may declare, and stored with the row count, time range and columns. Both
// dataset_provenance functions go through build(), differing only in the callable that yields the
// digest. The file hash, the in-memory hash and the incremental stream share new_sha256() and
// hex_digest(), so equal bytes give equal text whichever way they arrive. Descriptors and digest
// contexts sit in owning types, which lets the early error returns release them.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Null means that the context could not be allocated or initialised; each user tests for it before
// hashing.
MdCtx new_sha256() {
  require_crypto();
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return nullptr;
  return ctx;
}

// Finalising ends the context's digest, so this is called once per context, after the last update.
// Each byte becomes two lower-case characters, high half first: 0xAF gives "af", and the 32 bytes
// of SHA-256 give 64 characters.
std::string hex_digest(EVP_MD_CTX* ctx) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(len * 2, '0');
  for (unsigned i = 0; i < len; ++i) {
    out[2 * i] = digits[md[i] >> 4];
    out[2 * i + 1] = digits[md[i] & 0xF];
  }
  return out;
}

// Streams the file through SHA-256 in 64 KiB pieces: the dataset's size is not limited by memory.
std::expected<std::string, std::string> sha256_file(std::string_view path) {
  auto opened = open_regular_file(std::string(path));
  if (!opened) return std::unexpected(fmt::format("cannot hash dataset: {}", opened.error()));
  // From here the descriptor belongs to f, which closes it on each return below.
  Fd f{opened->release()};
  MdCtx ctx = new_sha256();
  if (!ctx) return std::unexpected(std::string("cannot hash dataset: SHA-256 unavailable"));
  auto buf = std::make_unique<unsigned char[]>(64 * 1024);
  for (;;) {
    ssize_t n = ::read(f.fd, buf.get(), 64 * 1024);
    if (n < 0) {
      // A read interrupted by a signal has consumed nothing and is simply repeated.
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("cannot hash dataset: {}", os_error_text(errno)));
    }
    if (n == 0) break;
    // Only the n bytes just read are hashed, since a read may return less than the buffer holds.
    EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<std::size_t>(n));
  }
  return hex_digest(ctx.get());
}

// The sidecar's content; nullopt when there is none (absent, or not a regular file).
std::expected<std::optional<JsonValue>, std::string> read_sidecar(const std::string& meta_path) {
  std::error_code ec;
  // With the error_code form a failed look does not throw; it counts as no sidecar.
  if (!std::filesystem::is_regular_file(meta_path, ec)) return std::optional<JsonValue>{};
  // Read through the regular-file check as well: the name may have been swapped for a FIFO since the look.
  auto text = read_file(meta_path);
  if (!text) return std::unexpected(fmt::format("cannot open dataset metadata: {}", text.error()));
  auto parsed = parse_json(*text);
  if (!parsed) return std::unexpected(fmt::format("invalid dataset metadata {}: {}", meta_path, parsed.error().text()));
  return std::optional<JsonValue>(std::move(*parsed));
}

// A null object, a missing key and a value that is not a string all give nullopt, so callers need
// no checks of their own.
std::optional<std::string> string_member(const JsonValue* obj, std::string_view key) {
  if (!obj) return std::nullopt;
  const JsonValue* v = obj->find(key);
  if (!v || v->kind != JsonValue::Kind::String) return std::nullopt;
  return v->s;
}

// Order of the steps matters: a broken sidecar is reported before the dataset is hashed.
template <class Hash>
std::expected<DatasetProvenance, std::string> build(std::string_view path, Hash&& hash, std::uint64_t row_count,
                                                    std::optional<std::int64_t> first_timestamp,
                                                    std::optional<std::int64_t> last_timestamp,
                                                    std::vector<std::string> columns) {
  const std::string meta_path = dataset_metadata_path(path);
  auto sidecar = read_sidecar(meta_path);
  if (!sidecar) return std::unexpected(std::move(sidecar.error()));
  // Valid JSON that is not an object leaves obj null: it declares nothing, and the record is built
  // as if there were no sidecar. The pointer refers into `sidecar`, which must outlive its uses.
  const JsonValue* obj = (*sidecar && (*sidecar)->kind == JsonValue::Kind::Object) ? &**sidecar : nullptr;

  std::expected<std::string, std::string> computed = hash();
  if (!computed) return std::unexpected(std::move(computed.error()));

  std::optional<std::string> declared = string_member(obj, "csv_sha256");
  // The second key is consulted only when the first is absent or not a string; if both are
  // present, "csv_sha256" decides alone.
  if (!declared) declared = string_member(obj, "dataset_sha256");
  // The texts are compared exactly, letter case included. A sidecar without a digest passes,
  // because there is nothing to compare.
  if (declared && *declared != *computed)
    return std::unexpected(
        fmt::format("dataset metadata hash mismatch: sidecar declares {}, actual file is {}", *declared, *computed));

  DatasetProvenance p;
  p.dataset_sha256 = std::move(*computed);
  p.feature_spec_version = string_member(obj, "feature_spec_version");
  p.feature_spec_hash = string_member(obj, "feature_spec_hash");
  p.generator_sha256 = string_member(obj, "generator_sha256");
  p.row_count = row_count;
  p.first_timestamp = first_timestamp;
  p.last_timestamp = last_timestamp;
  p.columns = std::move(columns);
  // Set only when the sidecar was an object, so a path here means that its members were looked at.
  if (obj) p.metadata_path = meta_path;
  return p;
}

}  // namespace

void write_json(JsonWriter& w, const DatasetProvenance& p) {
  w.begin_object();
  w.field("dataset_sha256", p.dataset_sha256);
  w.field("feature_spec_version", p.feature_spec_version);
  w.field("feature_spec_hash", p.feature_spec_hash);
  w.field("generator_sha256", p.generator_sha256);
  w.field("row_count", p.row_count);
  w.field("first_timestamp", p.first_timestamp);
  w.field("last_timestamp", p.last_timestamp);
  w.field("columns", p.columns);
  w.field("metadata_path", p.metadata_path);
  w.end_object();
}

std::string dataset_metadata_path(std::string_view dataset_path) {
  std::string s(dataset_path);
  s += ".meta.json";
  return s;
}

std::string sha256_hex(std::string_view bytes) {
  MdCtx ctx = new_sha256();
  if (!ctx) return {};
  // Large buffers go through in 64 KiB pieces like the file hash; the result is the same either way.
  constexpr std::size_t piece = 64 * 1024;
  // The last piece is whatever remains: 150000 bytes go in as 65536, 65536 and 18928. Empty input
  // skips the loop and yields the digest of an empty message.
  for (std::size_t off = 0; off < bytes.size(); off += piece)
    EVP_DigestUpdate(ctx.get(), bytes.data() + off, std::min(piece, bytes.size() - off));
  return hex_digest(ctx.get());
}

// Defined ahead of the defaulted moves and destructor below, since deleting a Ctx through its
// owning pointer needs the complete type.
struct Sha256Stream::Ctx {
  MdCtx md = new_sha256();
};

Sha256Stream::Sha256Stream() : ctx_(std::make_unique<Ctx>()) {}
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;
Sha256Stream::~Sha256Stream() = default;

// Bytes are ignored when there is no live context: after a move away, after finish_hex(), or when
// set-up failed.
void Sha256Stream::update(std::string_view bytes) {
  if (ctx_ && ctx_->md && !bytes.empty()) EVP_DigestUpdate(ctx_->md.get(), bytes.data(), bytes.size());
}

// Dropping the context makes the stream single-use: a second call returns an empty string instead
// of finalising twice.
std::string Sha256Stream::finish_hex() {
  if (!ctx_ || !ctx_->md) return {};
  std::string out = hex_digest(ctx_->md.get());
  ctx_->md.reset();
  return out;
}

std::expected<DatasetProvenance, std::string> dataset_provenance(std::string_view path, std::uint64_t row_count,
                                                                 std::optional<std::int64_t> first_timestamp,
                                                                 std::optional<std::int64_t> last_timestamp,
                                                                 std::vector<std::string> columns) {
  // The lambda runs inside build(), after the sidecar has been read, so capturing `path` by
  // reference is sound.
  return build(
      path, [&] { return sha256_file(path); }, row_count, first_timestamp, last_timestamp, std::move(columns));
}

std::expected<DatasetProvenance, std::string> dataset_provenance_with_digest(
    std::string_view path, std::string computed_sha256, std::uint64_t row_count,
    std::optional<std::int64_t> first_timestamp, std::optional<std::int64_t> last_timestamp,
    std::vector<std::string> columns) {
  // The dataset is not read here; the caller's digest is taken as the computed one and still has
  // to match the sidecar's. The lambda moves the string out, which relies on build() calling it
  // just once.
  return build(
      path, [&]() -> std::expected<std::string, std::string> { return std::move(computed_sha256); }, row_count,
      first_timestamp, last_timestamp, std::move(columns));
}

}  // namespace zeph
