// The Feature Lab registry as the notebook reads it: its entries, their best figures and whether cards use them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/files.h"
#include "base/json_reader.h"
#include "notebook/notebook.h"

namespace zeph {

struct FeatureRegistryEntry {
  std::string feature;
  std::string status;
  double score = 0.0;
  std::string notes;
  std::int64_t promoted_at = 0;
  nlohmann::json metrics_snapshot;
};

template <>
struct JsonRecord<FeatureRegistryEntry> {
  static constexpr std::string_view name = "FeatureRegistryEntry";
  static constexpr auto fields = std::make_tuple(
      json_field("feature", &FeatureRegistryEntry::feature), json_field("status", &FeatureRegistryEntry::status),
      json_field("score", &FeatureRegistryEntry::score, JsonDefault),
      json_field("notes", &FeatureRegistryEntry::notes, JsonDefault),
      json_field("promoted_at", &FeatureRegistryEntry::promoted_at, JsonDefault),
      json_field("metrics_snapshot", &FeatureRegistryEntry::metrics_snapshot, JsonDefault));
};

// "feature_registry.json" of the store folder in file order; a missing or unreadable file reads as empty.
std::vector<FeatureRegistryEntry> read_feature_registry(const std::filesystem::path& store = store_dir());

std::optional<nlohmann::json> feature_best_entry(const nlohmann::json& metrics_snapshot);
bool feature_used_by_hypotheses(const std::vector<Hypothesis>& cards, std::string_view feature);

}  // namespace zeph
