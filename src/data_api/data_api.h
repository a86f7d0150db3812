// The dataset routes of the research server: loading a dataset with its provenance, describing it, feature
// predictiveness and thresholds, CSV conversion, candle download and indicator columns. Every writer of the
// dataset holds the state's load mutex and publishes one new snapshot; readers work on the snapshot they took.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json_reader.h"
#include "data/klines.h"
#include "engine/settings_registry.h"
#include "server/extract.h"
#include "server/route_table.h"
#include "server/state.h"

namespace zeph {

// The load request; the dataset's settings stand at the top level beside the other keys.
struct LoadDataRequest {
  std::string path;
  std::optional<std::string> features_path;
  std::optional<std::string> intrabar_path;
  // Every setting a load takes (the settings table's); `run --data` gives its flags' here.
  EngineOverrides settings;
};
template <>
struct JsonRecord<LoadDataRequest> : RouteSettingsRecord<LoadDataRequest, SettingRoute::LoadData> {
  static constexpr std::string_view name = "LoadDataRequest";
  static constexpr auto fields =
      std::make_tuple(json_field("path", &LoadDataRequest::path, JsonFilePath),
                      json_field("features_path", &LoadDataRequest::features_path, JsonFilePath),
                      json_field("intrabar_path", &LoadDataRequest::intrabar_path, JsonFilePath));
  static constexpr JsonForms forms = JsonForms::ObjectOnly;
};
void write_json(JsonWriter& w, const LoadDataRequest& r);

// The load a JSON body asks for, read as POST /api/load-data reads it (MCP load_dataset hands its arguments here, in
// the server's own writing of them), or the refusal naming the offending key. The keys it reads nothing from go to
// `unread`.
std::expected<LoadDataRequest, Refusal> read_load_data_request(std::string_view body, BodyPlaces places,
                                                               std::vector<std::string>* unread);

struct ComputeFeaturesRequest {
  std::optional<std::vector<std::string>> indicators;
};
template <>
struct JsonRecord<ComputeFeaturesRequest> {
  static constexpr std::string_view name = "ComputeFeaturesRequest";
  static constexpr auto fields = std::make_tuple(json_field("indicators", &ComputeFeaturesRequest::indicators));
};

// The load's answer object (columns, first_timestamp, intrabar_rows, last_timestamp, path, provenance, rows, and
// `warnings` only when there is one).
std::string load_summary_json(const LoadedDataset& d);

// The notice for intrabar bars that meet fewer than half of the dataset's bars (a load whose intrabar bars meet
// none is refused).
std::optional<std::string> intrabar_coverage_notice(const LoadedDataset& d);

// What a load says beside its success, in this order: feature rows that met only some bars, feature columns that
// a position or portfolio variable hides, intrabar bars that cover few bars. The answer's `warnings` and the
// start-up lines of `run` both come from here.
std::vector<std::string> load_warnings(const LoadedDataset& d);

// Loads, publishes, re-stamps and persists the reports, sends DATA_LOADED; returns the published snapshot (its
// load_request is the request). A failure changes nothing. The reports re-stamped for the new dataset are written
// like any store change: when that fails the dataset still stands, the list goes back to the file's, the failure is
// told on stderr and, when `restamp_error` is given, put there.
std::expected<std::shared_ptr<const LoadedDataset>, std::string> do_load_dataset(
    AppStateCli& state, const LoadDataRequest& request, std::string* restamp_error = nullptr);
// The answer of a load that stands although the reports it re-stamped are not on disk.
std::string reports_not_restamped(std::string_view error);

// Loads back the dataset `before` after research that loaded other files through the state: the same load request,
// so files, capital, costs and execution settings stay (a snapshot no request made is published again as it was).
// A failed load is told on standard error under `who`; nothing happens without `before`.
void restore_loaded_dataset(AppStateCli& state, const std::shared_ptr<const LoadedDataset>& before,
                            std::string_view who);

// Default set when the list is absent, empty, or just "default" in any case.
std::vector<std::string> indicator_spec_list(const std::optional<std::vector<std::string>>& specs);

struct MergedFeatures {
  std::shared_ptr<const LoadedDataset> snapshot;
  std::vector<std::string> added;
};
// Computes the indicators on the loaded bars and publishes the rows with the columns merged, all or none.
std::expected<MergedFeatures, std::string> compute_and_merge_features(
    AppStateCli& state, const std::optional<std::vector<std::string>>& specs);

// Report validity after a load whose dataset has `feature_spec_hash`.
std::string restamped_validity(const Report& report, const std::optional<std::string>& feature_spec_hash);

// The candle download's network call through the server's outgoing client; a page over `body_cap` bytes comes back
// cut (and is refused by the paging).
KlinesGet market_data_get(std::size_t body_cap = kResponseBodyCap);

// Installs the seven dataset routes.
void install_data_routes(ApiHandlerRegistry& handlers, KlinesGet get = market_data_get());

}  // namespace zeph
