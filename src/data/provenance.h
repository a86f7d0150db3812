// The identity of a loaded dataset: digest of the exact file, the sidecar's declarations, row count, first and
// last timestamp and the feature column names. Archived reports and dataset answers carry a copy of it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace zeph {

struct DatasetProvenance {
  std::optional<std::string> dataset_sha256;
  std::optional<std::string> feature_spec_version;
  std::optional<std::string> feature_spec_hash;
  std::optional<std::string> generator_sha256;
  std::uint64_t row_count = 0;
  std::optional<std::int64_t> first_timestamp;
  std::optional<std::int64_t> last_timestamp;
  std::vector<std::string> columns;
  std::optional<std::string> metadata_path;

  bool operator==(const DatasetProvenance&) const = default;
};

// Stored reports may hold the object or a positional array of up to nine values; anything missing reads as
// null, 0 or an empty list, so older reports stay readable.
template <>
struct JsonRecord<DatasetProvenance> {
  static constexpr std::string_view name = "DatasetProvenance";
  static constexpr auto fields =
      std::make_tuple(json_field("dataset_sha256", &DatasetProvenance::dataset_sha256, JsonDefault),
                      json_field("feature_spec_version", &DatasetProvenance::feature_spec_version, JsonDefault),
                      json_field("feature_spec_hash", &DatasetProvenance::feature_spec_hash, JsonDefault),
                      json_field("generator_sha256", &DatasetProvenance::generator_sha256, JsonDefault),
                      json_field("row_count", &DatasetProvenance::row_count, JsonDefault),
                      json_field("first_timestamp", &DatasetProvenance::first_timestamp, JsonDefault),
                      json_field("last_timestamp", &DatasetProvenance::last_timestamp, JsonDefault),
                      json_field("columns", &DatasetProvenance::columns, JsonDefault),
                      json_field("metadata_path", &DatasetProvenance::metadata_path, JsonDefault));
  static constexpr JsonForms forms = JsonForms::ObjectOrArray;
};

// All nine keys in order, absent values as null.
void write_json(JsonWriter& w, const DatasetProvenance& p);

// "<dataset path>.meta.json"
std::string dataset_metadata_path(std::string_view dataset_path);

// Lower-case hexadecimal SHA-256 of a byte range.
std::string sha256_hex(std::string_view bytes);

// SHA-256 fed piece by piece, for bytes that are digested as they are read.
class Sha256Stream {
 public:
  Sha256Stream();
  Sha256Stream(Sha256Stream&&) noexcept;
  Sha256Stream& operator=(Sha256Stream&&) noexcept;
  ~Sha256Stream();
  void update(std::string_view bytes);
  // Lower-case hexadecimal digest of everything fed so far; the stream is finished afterwards.
  std::string finish_hex();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// Hashes the file at `path` and applies its optional sidecar (declared digest checked exactly; the three
// declaration texts copied). Reads files only.
std::expected<DatasetProvenance, std::string> dataset_provenance(std::string_view path, std::uint64_t row_count,
                                                                 std::optional<std::int64_t> first_timestamp,
                                                                 std::optional<std::int64_t> last_timestamp,
                                                                 std::vector<std::string> columns);

// The same with the digest of the bytes the caller actually parsed (the dataset reader hashes what it reads), so
// the record can never describe a file that changed on disk between parsing and hashing.
std::expected<DatasetProvenance, std::string> dataset_provenance_with_digest(
    std::string_view path, std::string computed_sha256, std::uint64_t row_count,
    std::optional<std::int64_t> first_timestamp, std::optional<std::int64_t> last_timestamp,
    std::vector<std::string> columns);

}  // namespace zeph
