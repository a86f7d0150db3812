// Registry file work. Every change holds the file's lock, which every process takes, from the read to the rename,
// so overlapping promotes and demotes never lose each other's entries.
#include "feature_lab/registry.h"

#include <fmt/format.h>

#include <mutex>

#include "base/unicode.h"
#include "reports/store_file.h"

namespace zeph {
namespace {

// Keeps the feature registry file: reads it into a FeatureRegistry, changes that value and writes
// it back whole. Promote and demote take the same path: lock, load, drop the feature's present
// entries, then save and answer with the new registry. Reading and checking text before a write go
// through one parser, so both judge a file by the same rules. Nothing stays in memory between
// calls except the stamp and read result given to remember_stamp.
constexpr JsonReadOptions kRegistryRead{.null_float_as_nan = true, .max_depth = kStoreJsonMaxDepth};

std::expected<void, std::string> check_registry_text(std::string_view text) {
  auto r = read_feature_registry_text(text);
  if (!r) return std::unexpected(r.error().text_with_path());
  return {};
}

// Compares names exactly, case and spaces included, and drops every match, so duplicates in the
// file go together. The result tells whether there was at least one.
bool remove_feature(FeatureRegistry& reg, const std::string& feature) {
  return std::erase_if(reg.entries, [&](const FeatureRegistryEntry& e) { return e.feature == feature; }) > 0;
}

// Takes the registry by value so it can be moved into the answer once written; a failed write
// answers 500 without a registry.
RegistryOutcome saved(const std::filesystem::path& file, FeatureRegistry reg) {
  if (auto w = persist_feature_registry(reg, file); !w)
    return {500, std::nullopt, store_save_error(file, w.error())};
  return {200, std::move(reg), {}};
}

}  // namespace

std::expected<FeatureRegistry, JsonError> read_feature_registry_text(std::string_view text) {
  return read_json<FeatureRegistry>(text, kRegistryRead);
}

std::filesystem::path feature_registry_path(const std::filesystem::path& store) {
  return store_file_path(StoreFile::FeatureRegistry, store);
}

FeatureRegistry load_feature_registry(const std::filesystem::path& file) {
  auto text = read_store_text(file);
  if (!text) {
    // Even a failed read is recorded with its reason, because the caller gets only an empty
    // registry and cannot tell this from a file with no entries.
    remember_stamp(file, file_stamp(file), false, text.error());
    return {};
  }
  auto reg = read_feature_registry_text(text->text);
  // Records the stamp that came with the text, not a newly taken one, so the verdict belongs to
  // the content that was parsed.
  remember_stamp(file, text->stamp, reg.has_value(), reg ? std::string() : reg.error().text_with_path());
  return reg ? std::move(*reg) : FeatureRegistry{};
}

std::expected<void, std::string> persist_feature_registry(const FeatureRegistry& registry,
                                                          const std::filesystem::path& file) {
  return replace_store_file(file, to_json(registry, JsonLayout::Pretty), check_registry_text);
}

nlohmann::json feature_registry_to_generic(const FeatureRegistry& registry) {
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& e : registry.entries) {
    nlohmann::json o = nlohmann::json::object();
    o["feature"] = e.feature;
    o["status"] = e.status;
    // JSON has no NaN or infinity. Both branches are built as json values because the conditional
    // needs one common type.
    o["score"] = std::isfinite(e.score) ? nlohmann::json(e.score) : nlohmann::json(nullptr);
    o["notes"] = e.notes;
    o["promoted_at"] = e.promoted_at;
    o["metrics_snapshot"] = e.metrics_snapshot;
    entries.push_back(std::move(o));
  }
  return nlohmann::json{{"entries", std::move(entries)}};
}

RegistryOutcome promote_feature(const std::filesystem::path& file, const FeaturePromoteRequest& request,
                                std::int64_t now) {
  // Trimming serves only this test: the name is stored as given, so " rsi " and "rsi" are separate
  // features.
  if (trim_unicode_whitespace(request.feature).empty()) return {400, std::nullopt, "feature is required"};
  const std::string status = to_lower_unicode(request.status.value_or("promoted"));
  if (status != "promoted" && status != "rejected" && status != "watch")
    return {400, std::nullopt, "status must be promoted|rejected|watch"};
  auto lock = lock_store_file(file);
  if (!lock) return {500, std::nullopt, store_save_error(file, lock.error())};
  FeatureRegistry reg = load_feature_registry(file);
  // Removing first makes a repeated promotion replace the old decision: with [a, b], promoting b
  // gives [b, a]. The result is ignored because a new feature has nothing to remove.
  remove_feature(reg, request.feature);
  FeatureRegistryEntry entry;
  entry.feature = request.feature;
  entry.status = status;
  entry.score = request.score.value_or(0.0);
  entry.notes = request.notes;
  entry.promoted_at = now;
  // A missing snapshot is stored as JSON null.
  entry.metrics_snapshot = request.metrics_snapshot.value_or(nullptr);
  reg.entries.insert(reg.entries.begin(), std::move(entry));
  return saved(file, std::move(reg));
}

RegistryOutcome demote_feature(const std::filesystem::path& file, const FeatureDemoteRequest& request) {
  auto lock = lock_store_file(file);
  if (!lock) return {500, std::nullopt, store_save_error(file, lock.error())};
  FeatureRegistry reg = load_feature_registry(file);
  // Returns before any write, so an unknown feature leaves the file as it was.
  if (!remove_feature(reg, request.feature))
    return {404, std::nullopt, fmt::format("feature {} not in registry", request.feature)};
  return saved(file, std::move(reg));
}

}  // namespace zeph
