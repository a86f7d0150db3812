// The feature registry: durable decisions about feature columns (promoted, watch, rejected) with a score, notes,
// the time of the decision and the metrics behind it, kept in `feature_registry.json` of the store folder. There
// is no copy in memory: every use reads the file, every change rewrites it whole under one process-wide lock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/files.h"
#include "base/json_reader.h"
#include "notebook/feature_registry.h"

namespace zeph {

// FeatureRegistryEntry (one decision) is the notebook's record, which its agent context pack reads too.
struct FeatureRegistry {
  std::vector<FeatureRegistryEntry> entries;  // most recent first
};
template <>
struct JsonRecord<FeatureRegistry> {
  static constexpr std::string_view name = "FeatureRegistry";
  static constexpr auto fields = std::make_tuple(json_field("entries", &FeatureRegistry::entries, JsonDefault));
};

struct FeaturePromoteRequest {
  std::string feature;
  std::string notes;
  std::optional<std::string> status;
  std::optional<double> score;
  std::optional<nlohmann::json> metrics_snapshot;
};
template <>
struct JsonRecord<FeaturePromoteRequest> {
  static constexpr std::string_view name = "FeaturePromoteRequest";
  static constexpr auto fields = std::make_tuple(
      json_field("feature", &FeaturePromoteRequest::feature),
      json_field("notes", &FeaturePromoteRequest::notes, JsonDefault),
      json_field("status", &FeaturePromoteRequest::status), json_field("score", &FeaturePromoteRequest::score),
      json_field("metrics_snapshot", &FeaturePromoteRequest::metrics_snapshot));
};

struct FeatureDemoteRequest {
  std::string feature;
};
template <>
struct JsonRecord<FeatureDemoteRequest> {
  static constexpr std::string_view name = "FeatureDemoteRequest";
  static constexpr auto fields = std::make_tuple(json_field("feature", &FeatureDemoteRequest::feature));
};

std::filesystem::path feature_registry_path(const std::filesystem::path& store = store_dir());

// The file's text as a registry, or why it does not read.
std::expected<FeatureRegistry, JsonError> read_feature_registry_text(std::string_view text);

// Never fails: a missing or unreadable file (not UTF-8, not JSON, a wrong shape, one bad entry, trailing text)
// reads as an empty registry.
FeatureRegistry load_feature_registry(const std::filesystem::path& file = feature_registry_path());

// Writes the whole registry (pretty layout) by atomic replacement; a present file that does not read is set aside
// first. The error is the system's text.
std::expected<void, std::string> persist_feature_registry(const FeatureRegistry& registry,
                                                          const std::filesystem::path& file = feature_registry_path());

// The registry as a generic value: {"entries": [...]}, each entry's keys sorted, a non-finite score as null.
nlohmann::json feature_registry_to_generic(const FeatureRegistry& registry);

// What a route answers: the status and either the registry or the refusal text.
struct RegistryOutcome {
  int status = 200;
  std::optional<FeatureRegistry> registry;
  std::string message;
};

// The promote and demote bodies: read, change and write under the file's lock. `now` is the recording time in
// Unix seconds.
RegistryOutcome promote_feature(const std::filesystem::path& file, const FeaturePromoteRequest& request,
                                std::int64_t now);
RegistryOutcome demote_feature(const std::filesystem::path& file, const FeatureDemoteRequest& request);

}  // namespace zeph
