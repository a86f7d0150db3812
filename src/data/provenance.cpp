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

namespace zeph {
namespace {

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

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

MdCtx new_sha256() {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return nullptr;
  return ctx;
}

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
  Fd f{::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return std::unexpected(fmt::format("cannot hash dataset: {}", os_error_text(errno)));
  MdCtx ctx = new_sha256();
  if (!ctx) return std::unexpected(std::string("cannot hash dataset: SHA-256 unavailable"));
  auto buf = std::make_unique<unsigned char[]>(64 * 1024);
  for (;;) {
    ssize_t n = ::read(f.fd, buf.get(), 64 * 1024);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("cannot hash dataset: {}", os_error_text(errno)));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<std::size_t>(n));
  }
  return hex_digest(ctx.get());
}

// The sidecar's content; nullopt when there is none (absent, or not a regular file).
std::expected<std::optional<JsonValue>, std::string> read_sidecar(const std::string& meta_path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(meta_path, ec)) return std::optional<JsonValue>{};
  Fd f{::open(meta_path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return std::unexpected(fmt::format("cannot open dataset metadata: {}", os_error_text(errno)));
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("cannot open dataset metadata: {}", os_error_text(errno)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  auto parsed = parse_json(text);
  if (!parsed) return std::unexpected(fmt::format("invalid dataset metadata {}: {}", meta_path, parsed.error().text()));
  return std::optional<JsonValue>(std::move(*parsed));
}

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
  const JsonValue* obj = (*sidecar && (*sidecar)->kind == JsonValue::Kind::Object) ? &**sidecar : nullptr;

  std::expected<std::string, std::string> computed = hash();
  if (!computed) return std::unexpected(std::move(computed.error()));

  std::optional<std::string> declared = string_member(obj, "csv_sha256");
  if (!declared) declared = string_member(obj, "dataset_sha256");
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
  for (std::size_t off = 0; off < bytes.size(); off += piece)
    EVP_DigestUpdate(ctx.get(), bytes.data() + off, std::min(piece, bytes.size() - off));
  return hex_digest(ctx.get());
}

std::expected<DatasetProvenance, std::string> dataset_provenance(std::string_view path, std::uint64_t row_count,
                                                                 std::optional<std::int64_t> first_timestamp,
                                                                 std::optional<std::int64_t> last_timestamp,
                                                                 std::vector<std::string> columns) {
  return build(
      path, [&] { return sha256_file(path); }, row_count, first_timestamp, last_timestamp, std::move(columns));
}

std::expected<DatasetProvenance, std::string> dataset_provenance_with_digest(
    std::string_view path, std::string computed_sha256, std::uint64_t row_count,
    std::optional<std::int64_t> first_timestamp, std::optional<std::int64_t> last_timestamp,
    std::vector<std::string> columns) {
  return build(
      path, [&]() -> std::expected<std::string, std::string> { return std::move(computed_sha256); }, row_count,
      first_timestamp, last_timestamp, std::move(columns));
}

}  // namespace zeph
