// What the market looked like before recurring events (a weekly calendar slot in an IANA zone, or a fresh price
// move), grouped by the shape of the pre-event windows: clusters learned on the earlier events, frozen, then
// checked on the later ones.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/feature_table.h"
#include "patterns/measures.h"
#include "patterns/scan.h"

namespace zeph {

// Carries the request, the nested answer and the options of the event pattern analysis, with the
// JSON mapping of each type that travels. A request is clamped or refused, its events are detected
// and filtered, and the valid ones are split by time into discovery and holdout. Clusters come
// from the discovery part, and the answer holds them with their occurrences and outcomes. Each
// JsonRecord lists its fields by member pointer, so a new member must be added to the tuple as
// well to be mapped.
inline std::string default_event_trigger_type() { return "calendar"; }
inline std::string default_event_weekday() { return "friday"; }
inline std::string default_event_timezone() { return "UTC"; }
inline std::string default_event_move_direction() { return "down"; }
inline std::vector<std::string> default_event_channels() { return {"close", "RSI_14", "volume"}; }

struct EventPatternAnalysisRequest {
  // After ascii_key, "calendar", "schedule" and "weekly" choose the calendar slot, and
  // "price_move", "move", "drop" and "rally" the price move; other values are refused.
  std::string trigger_type = default_event_trigger_type();
  std::string weekday = default_event_weekday();
  std::uint32_t hour = 15;
  std::uint32_t minute = 0;
  std::string timezone = default_event_timezone();
  std::string move_direction = default_event_move_direction();
  double move_threshold_pct = 4.0;
  std::uint64_t move_lookback_bars = 24;
  std::uint64_t cooldown_bars = 24;
  // Clamped to 10 to 400. The window excludes the event bar: with 40, an event at bar 100 reads
  // bars 60 to 99.
  std::uint64_t pattern_lookback_bars = 40;
  // Blank names are dropped and the rest sorted without repeats; 1 to 8 must remain. The answer
  // uses that order, so the defaults come back as RSI_14, close, volume.
  std::vector<std::string> channels = default_event_channels();
  // Looked up by exact channel name. A channel without an entry takes its default weight, an entry
  // for a channel not requested is ignored, and a weight in use must be finite and above zero.
  std::map<std::string, double> channel_weights;
  // The last horizon after cleaning decides how many bars must follow an event, so one long
  // horizon also removes late events from the shorter horizons' outcomes.
  std::vector<std::uint64_t> forecast_horizons = default_pattern_forecast_horizons();
  // Clamped to -1 to 0.999. A holdout event joins its best cluster only when the similarity is at
  // least this.
  double cluster_similarity = 0.75;
  // Clamped to 2 to 100 and compared with discovery members alone; holdout events cannot lift a
  // cluster over it.
  std::uint64_t min_cluster_events = 3;
  std::uint64_t max_clusters = 6;
  // Refused outside 0.15 to 0.50, not clamped. Discovery gets the floor of the remaining share,
  // but at least one event: 11 events at 0.3 give 7 for discovery and 4 for holdout.
  double holdout_fraction = 0.3;
};
template <>
struct JsonRecord<EventPatternAnalysisRequest> {
  using R = EventPatternAnalysisRequest;
  static constexpr std::string_view name = "EventPatternAnalysisRequest";
  static constexpr auto fields = std::make_tuple(
      json_field("trigger_type", &R::trigger_type, JsonDefault), json_field("weekday", &R::weekday, JsonDefault),
      json_field("hour", &R::hour, JsonDefault), json_field("minute", &R::minute, JsonDefault),
      json_field("timezone", &R::timezone, JsonDefault), json_field("move_direction", &R::move_direction, JsonDefault),
      json_field("move_threshold_pct", &R::move_threshold_pct, JsonDefault),
      json_field("move_lookback_bars", &R::move_lookback_bars, JsonDefault | JsonUsize),
      json_field("cooldown_bars", &R::cooldown_bars, JsonDefault | JsonUsize),
      json_field("pattern_lookback_bars", &R::pattern_lookback_bars, JsonDefault | JsonUsize),
      json_field("channels", &R::channels, JsonDefault),
      json_field("channel_weights", &R::channel_weights, JsonDefault),
      json_field("forecast_horizons", &R::forecast_horizons, JsonDefault),
      json_field("cluster_similarity", &R::cluster_similarity, JsonDefault),
      json_field("min_cluster_events", &R::min_cluster_events, JsonDefault | JsonUsize),
      json_field("max_clusters", &R::max_clusters, JsonDefault | JsonUsize),
      json_field("holdout_fraction", &R::holdout_fraction, JsonDefault));
};

struct EventPatternOccurrence {
  std::uint64_t event_index = 0;
  std::int64_t event_timestamp = 0;
  std::string event_local_time;
  // Empty when the detection supplies no trigger values.
  std::optional<double> trigger_value_pct;
  std::int64_t pattern_start_timestamp = 0;
  // The bar just before the event; both pattern timestamps belong to bars inside the window.
  std::int64_t pattern_end_timestamp = 0;
  // One entry per horizon, in the order of the answer's forecast_horizons; the outcome statistics
  // pick them by that index. A close of 50 at the event and 52 at the horizon gives 4.0.
  std::vector<PatternForwardReturn> forward_returns;
};
template <>
struct JsonRecord<EventPatternOccurrence> {
  using R = EventPatternOccurrence;
  static constexpr std::string_view name = "EventPatternOccurrence";
  static constexpr auto fields = std::make_tuple(
      json_field("event_index", &R::event_index), json_field("event_timestamp", &R::event_timestamp),
      json_field("event_local_time", &R::event_local_time), json_field("trigger_value_pct", &R::trigger_value_pct),
      json_field("pattern_start_timestamp", &R::pattern_start_timestamp),
      json_field("pattern_end_timestamp", &R::pattern_end_timestamp),
      json_field("forward_returns", &R::forward_returns));
};

struct EventPatternCluster {
  // Starts at 1 and follows the discovery member count, largest first; ties keep the order of
  // discovery.
  std::uint64_t rank = 0;
  std::uint64_t event_count = 0;
  // The divisor is all valid events, including those in no reported cluster, so the shares need
  // not add up to 1.
  double share_of_events = 0.0;
  // Averaged over events, not over the two parts: three discovery members at 0.9 and one holdout
  // member at 0.8 give 0.875.
  double average_member_similarity = 0.0;
  std::uint64_t discovery_event_count = 0;
  std::uint64_t holdout_event_count = 0;
  double discovery_average_similarity = 0.0;
  // Empty when no holdout event joined, which keeps that case apart from a similarity of zero.
  std::optional<double> holdout_average_similarity;
  std::map<std::string, std::vector<double>> representative_channels;
  std::vector<PatternOutcomeStats> outcome_stats;
  std::vector<PatternOutcomeStats> discovery_outcome_stats;
  // Has an entry per horizon even when no holdout event joined; those are then computed from no
  // samples.
  std::vector<PatternOutcomeStats> holdout_outcome_stats;
  // Judged on the last horizon only: both mean returns must be nonzero with the same sign, over at
  // least three holdout samples. Means of 1.2 and 0.3 confirm with three samples but not with two.
  bool holdout_direction_confirmed = false;
  // Discovery members first, then holdout members, each in event order. The first
  // discovery_event_count entries are thus the discovery part, and the split statistics are cut at
  // that point.
  std::vector<EventPatternOccurrence> occurrences;
};
template <>
struct JsonRecord<EventPatternCluster> {
  using R = EventPatternCluster;
  static constexpr std::string_view name = "EventPatternCluster";
  static constexpr auto fields =
      std::make_tuple(json_field("rank", &R::rank), json_field("event_count", &R::event_count),
                      json_field("share_of_events", &R::share_of_events),
                      json_field("average_member_similarity", &R::average_member_similarity),
                      json_field("discovery_event_count", &R::discovery_event_count),
                      json_field("holdout_event_count", &R::holdout_event_count),
                      json_field("discovery_average_similarity", &R::discovery_average_similarity),
                      json_field("holdout_average_similarity", &R::holdout_average_similarity),
                      json_field("representative_channels", &R::representative_channels),
                      json_field("outcome_stats", &R::outcome_stats),
                      json_field("discovery_outcome_stats", &R::discovery_outcome_stats),
                      json_field("holdout_outcome_stats", &R::holdout_outcome_stats),
                      json_field("holdout_direction_confirmed", &R::holdout_direction_confirmed),
                      json_field("occurrences", &R::occurrences));
};

// The counts nest: 50 detected events with 5 excluded leave total_events at 45, which a holdout
// share of 0.3 splits into 31 and 14. The lookback and similarity are the values after clamping,
// so they can differ from the request.
struct EventPatternAnalysisResponse {
  std::string method = "causal_event_conditioned_multichannel_temporal_holdout_v2";
  std::string interpretation =
      "Events are detected without future bars; z-normalized Price/RSI/Volume windows ending immediately before each "
      "event are clustered on early history, then frozen centroids are evaluated on later holdout events.";
  std::string trigger_summary;
  std::uint64_t total_events = 0;
  std::uint64_t excluded_boundary_or_invalid_events = 0;
  std::vector<std::string> channels;
  std::uint64_t pattern_lookback_bars = 0;
  std::vector<std::uint64_t> forecast_horizons;
  double cluster_similarity = 0.0;
  double holdout_fraction = 0.0;
  std::uint64_t discovery_events = 0;
  std::uint64_t holdout_events = 0;
  // Counts only holdout events that joined a reported cluster; clusters pruned after discovery
  // take none.
  std::uint64_t holdout_assigned_events = 0;
  // Covers every valid event, clustered or not, and so serves as the baseline for a cluster's
  // outcome_stats.
  std::vector<PatternOutcomeStats> all_event_outcomes;
  std::vector<EventPatternCluster> clusters;
  std::vector<std::string> warnings;
  std::string next_step =
      "Inspect representative clusters, freeze one event definition and pattern, then validate it on a later "
      "chronological period without changing thresholds.";
};
template <>
struct JsonRecord<EventPatternAnalysisResponse> {
  using R = EventPatternAnalysisResponse;
  static constexpr std::string_view name = "EventPatternAnalysisResponse";
  static constexpr auto fields = std::make_tuple(
      json_field("method", &R::method), json_field("interpretation", &R::interpretation),
      json_field("trigger_summary", &R::trigger_summary), json_field("total_events", &R::total_events),
      json_field("excluded_boundary_or_invalid_events", &R::excluded_boundary_or_invalid_events),
      json_field("channels", &R::channels), json_field("pattern_lookback_bars", &R::pattern_lookback_bars),
      json_field("forecast_horizons", &R::forecast_horizons), json_field("cluster_similarity", &R::cluster_similarity),
      json_field("holdout_fraction", &R::holdout_fraction), json_field("discovery_events", &R::discovery_events),
      json_field("holdout_events", &R::holdout_events),
      json_field("holdout_assigned_events", &R::holdout_assigned_events),
      json_field("all_event_outcomes", &R::all_event_outcomes), json_field("clusters", &R::clusters),
      json_field("warnings", &R::warnings), json_field("next_step", &R::next_step));
};

// 0 for Monday up to 6 for Sunday; full English names and three-letter forms, any ASCII case, blanks around.
std::optional<unsigned> event_weekday_number(std::string_view text);

// How much discovery may compare before the request is refused: one unit is one product of a representative value
// with an event-window value. Discovery founds clusters without limit, so its cost can grow with the square of the
// discovery events.
inline constexpr std::uint64_t kEventClusteringWorkLimit = 20'000'000'000ULL;
inline constexpr std::string_view kEventClusteringTooLarge =
    "event clustering exceeds its work limit; narrow the trigger, the channels or pattern_lookback_bars";

struct EventAnalysisOptions {
  // With three channels and 40 bars, comparing one event with one cluster costs 120 units, so the
  // default limit allows about 166 million such comparisons.
  std::uint64_t work_limit = kEventClusteringWorkLimit;
  // Compare on the calling thread only (the benchmark's one-thread reference; the answer is the same).
  bool one_thread = false;
  // The vector width of the comparisons, which the processor must run (tests); the widest it runs when empty.
  std::optional<ScanIsa> isa = std::nullopt;
};

// `features` may be null (no feature rows). Touches no shared state.
std::expected<EventPatternAnalysisResponse, std::string> analyze_event_patterns_in_data(
    std::span<const Bar> bars, const FeatureTable* features, const EventPatternAnalysisRequest& req,
    const EventAnalysisOptions& options = {});

}  // namespace zeph
