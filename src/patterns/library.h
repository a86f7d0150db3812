// The saved pattern library: frozen candle combinations and multi-channel sketches with their trading contract,
// kept in pattern_library.json (most recently saved first, at most 200). No copy lives in memory; every change is
// a locked read-modify-write of the whole file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "patterns/measures.h"
#include "server/http.h"

namespace zeph {

// Defines the stored pattern, the request that saves one, and the functions that read, write and
// serve the library. Each struct is paired with a JsonRecord specialization that ties its JSON
// keys to its members. A request passes the save handler's checks and is copied field by field
// into a stored entry, which adds the two timestamps and a settled id and feature name. Live
// evaluation later loads the entries and picks one by id.
struct SavedPatternSignal {
  std::string id;
  std::string name;
  // Acts as a second key: a save whose id matches nothing replaces the entry with the same feature
  // name. Live evaluation stores the similarity score under it.
  std::string feature_name;
  // Unix seconds of the first save; later saves of the same entry keep it and move only
  // updated_at.
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  // Values by channel name. A save fills either this or candles, never both, and an entry with
  // empty candles is refused for live evaluation.
  std::map<std::string, std::vector<double>> channels;
  // At most 10 on save. Their number is also how many recent candles a live evaluation needs.
  std::vector<CandlestickPatternCandle> candles;
  std::map<std::string, double> channel_weights;
  std::vector<PatternSketchConstraint> constraints;
  std::int64_t available_from_timestamp = 0;
  // From -1 to 1 on save. The comparison is >=, so a score equal to the threshold matches.
  double similarity_threshold = 0.0;
  // Saved in lower case as bullish, bearish, long or short; live evaluation maps the words to 1 or
  // -1.
  std::string direction;
  std::uint64_t max_hold_bars = 24;
  // A fraction strictly between 0 and 1, so 0.02 and not 2. When empty, the live rules document
  // carries null under this key.
  std::optional<double> stop_loss_pct;
  std::optional<double> take_profit_pct;
  // Greater than 0 and at most 1; unlike the stop and the target, 1 itself is allowed.
  double position_size = 1.0;
  // When set, a live request must name the same symbol up to ASCII case; when empty, no symbol is
  // demanded. The interval follows the same rule.
  std::optional<std::string> symbol;
  std::optional<std::string> interval;
  std::optional<std::string> dataset_sha256;
};
template <>
struct JsonRecord<SavedPatternSignal> {
  static constexpr std::string_view name = "SavedPatternSignal";
  // These keys are the on-disk format, so renaming one changes how existing library files read.
  // The id, both names, both timestamps, available_from_timestamp, similarity_threshold and
  // direction are listed without JsonDefault.
  static constexpr auto fields =
      std::make_tuple(json_field("id", &SavedPatternSignal::id), json_field("name", &SavedPatternSignal::name),
                      json_field("feature_name", &SavedPatternSignal::feature_name),
                      json_field("created_at", &SavedPatternSignal::created_at),
                      json_field("updated_at", &SavedPatternSignal::updated_at),
                      json_field("channels", &SavedPatternSignal::channels, JsonDefault),
                      json_field("candles", &SavedPatternSignal::candles, JsonDefault),
                      json_field("channel_weights", &SavedPatternSignal::channel_weights, JsonDefault),
                      json_field("constraints", &SavedPatternSignal::constraints, JsonDefault),
                      json_field("available_from_timestamp", &SavedPatternSignal::available_from_timestamp),
                      json_field("similarity_threshold", &SavedPatternSignal::similarity_threshold),
                      json_field("direction", &SavedPatternSignal::direction),
                      json_field("max_hold_bars", &SavedPatternSignal::max_hold_bars, JsonDefault),
                      json_field("stop_loss_pct", &SavedPatternSignal::stop_loss_pct, JsonDefault),
                      json_field("take_profit_pct", &SavedPatternSignal::take_profit_pct, JsonDefault),
                      json_field("position_size", &SavedPatternSignal::position_size, JsonDefault),
                      json_field("symbol", &SavedPatternSignal::symbol, JsonDefault),
                      json_field("interval", &SavedPatternSignal::interval, JsonDefault),
                      json_field("dataset_sha256", &SavedPatternSignal::dataset_sha256, JsonDefault));
};

// The save request as sent, before any check: the stored fields without the timestamps, and with
// id and feature_name optional. A field added here reaches the file only if the save handler
// copies it too.
struct SavePatternSignalRequest {
  // Absent or blank means no id was chosen: the entry is then matched by feature name, or gets a
  // random id.
  std::optional<std::string> id;
  std::string name;
  // Absent or blank asks for a name generated from the pattern's own data.
  std::optional<std::string> feature_name;
  // Exactly one of channels and candles may be filled: up to 8 channels of 2 to 400 finite values,
  // or up to 10 candles.
  std::map<std::string, std::vector<double>> channels;
  std::vector<CandlestickPatternCandle> candles;
  std::map<std::string, double> channel_weights;
  std::vector<PatternSketchConstraint> constraints;
  std::int64_t available_from_timestamp = 0;
  double similarity_threshold = 0.0;
  // Surrounding whitespace and upper case are accepted and normalized by the save.
  std::string direction;
  // Carries the same initial value as the stored struct; change the two together. A save accepts 1
  // to 10000.
  std::uint64_t max_hold_bars = 24;
  std::optional<double> stop_loss_pct;
  std::optional<double> take_profit_pct;
  double position_size = 1.0;
  std::optional<std::string> symbol;
  std::optional<std::string> interval;
  std::optional<std::string> dataset_sha256;
};
template <>
struct JsonRecord<SavePatternSignalRequest> {
  static constexpr std::string_view name = "SavePatternSignalRequest";
  // Only name, available_from_timestamp, similarity_threshold and direction are listed without
  // JsonDefault here.
  static constexpr auto fields = std::make_tuple(
      json_field("id", &SavePatternSignalRequest::id, JsonDefault), json_field("name", &SavePatternSignalRequest::name),
      json_field("feature_name", &SavePatternSignalRequest::feature_name, JsonDefault),
      json_field("channels", &SavePatternSignalRequest::channels, JsonDefault),
      json_field("candles", &SavePatternSignalRequest::candles, JsonDefault),
      json_field("channel_weights", &SavePatternSignalRequest::channel_weights, JsonDefault),
      json_field("constraints", &SavePatternSignalRequest::constraints, JsonDefault),
      json_field("available_from_timestamp", &SavePatternSignalRequest::available_from_timestamp),
      json_field("similarity_threshold", &SavePatternSignalRequest::similarity_threshold),
      json_field("direction", &SavePatternSignalRequest::direction),
      json_field("max_hold_bars", &SavePatternSignalRequest::max_hold_bars, JsonDefault),
      json_field("stop_loss_pct", &SavePatternSignalRequest::stop_loss_pct, JsonDefault),
      json_field("take_profit_pct", &SavePatternSignalRequest::take_profit_pct, JsonDefault),
      json_field("position_size", &SavePatternSignalRequest::position_size, JsonDefault),
      json_field("symbol", &SavePatternSignalRequest::symbol, JsonDefault),
      json_field("interval", &SavePatternSignalRequest::interval, JsonDefault),
      json_field("dataset_sha256", &SavePatternSignalRequest::dataset_sha256, JsonDefault));
};

// Applied by the save handler alone. A longer file still loads in full and is cut at the next
// save.
inline constexpr std::size_t kPatternLibraryCap = 200;

std::filesystem::path pattern_library_path(const std::filesystem::path& store = store_dir());
// The entries in file order; a missing, unreadable or invalid file reads as an empty library.
// The file's text as the library's entries, or why it does not read (not UTF-8, not JSON, a wrong shape).
std::expected<std::vector<SavedPatternSignal>, std::string> read_pattern_library(std::string_view text);
// Reads the file anew on each call and takes no lock. An empty result does not tell a missing file
// from an invalid one.
std::vector<SavedPatternSignal> load_pattern_library(const std::filesystem::path& store = store_dir());
// Writes exactly the given list, without applying the cap. Hold the store file lock from the load
// to this call.
std::expected<void, std::string> persist_pattern_library(const std::vector<SavedPatternSignal>& entries,
                                                         const std::filesystem::path& store = store_dir());

// The route bodies (the envelope answers of the three library routes).
HttpResponse pattern_library_list_handler_cli(const std::filesystem::path& store);
// Answers with the stored entry, so the client learns the id and feature name that were settled
// on.
HttpResponse pattern_library_save_handler_cli(const std::filesystem::path& store, const SavePatternSignalRequest& req);
// Answers with the deleted id, or 404 when no entry has it.
HttpResponse pattern_library_delete_handler_cli(const std::filesystem::path& store, std::string_view id);

}  // namespace zeph
