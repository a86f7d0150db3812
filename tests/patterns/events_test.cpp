// Event-pattern analysis on small fixtures: the request's refusals in their order, price-move detection with its
// cooldown, calendar slots in a zone with daylight saving, and the clustering against a plain one-event-at-a-time
// reimplementation with the one-window similarity (bit for bit, with the pool on).
#include "patterns/events.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "base/json_reader.h"

namespace zeph {
namespace {

// Only the close and volume vary: a close of 100 gives open 100, high 101 and low 99. Tests that
// rescale a close must rebuild the other prices to keep this shape.
Bar bar_at(std::int64_t ts, double close, double volume) { return {ts, close, close + 1, close - 1, close, volume}; }

// Noisy random-walk bars one `step` apart, volume varying.
std::vector<Bar> walk_bars(std::size_t n, std::uint64_t seed, std::int64_t start = 1609459200,
                           std::int64_t step = 3600) {
  // A fixed seed makes every run of the test see the same bars. The standard fixes the generator's
  // numbers but not the distributions' algorithms, so another standard library may give a
  // different walk from the same seed.
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> move(0.0, 0.004);
  std::uniform_real_distribution<double> vol(500, 1500);
  std::vector<Bar> bars;
  double p = 100.0;
  for (std::size_t i = 0; i < n; ++i) {
    // Multiplying by an exponential keeps the price above zero however long the walk is. A draw of
    // 0.004 moves 100 to about 100.40. The move is drawn in its own statement ahead of the volume,
    // so the order in which the two use the generator is fixed.
    p *= std::exp(move(gen));
    bars.push_back(bar_at(start + static_cast<std::int64_t>(i) * step, p, vol(gen)));
  }
  return bars;
}

// Uses EXPECT because a function that returns a value cannot use ASSERT. When the text does not
// parse, the test is marked failed and carries on with a default request, so later failures in the
// same test may only follow from this one.
EventPatternAnalysisRequest request(const std::string& json) {
  auto r = read_json<EventPatternAnalysisRequest>(json);
  EXPECT_TRUE(r) << json << ": " << (r ? "" : r.error().text());
  return r ? *r : EventPatternAnalysisRequest{};
}

// Folds both outcomes into one string so that a table of cases needs a single comparison. The
// marker for an answer cannot be mistaken for one of the expected refusal texts.
std::string refusal(std::span<const Bar> bars, const std::string& json) {
  auto r = analyze_event_patterns_in_data(bars, nullptr, request(json));
  return r ? std::string("<answered>") : r.error();
}

// The request can be written as an object with named keys or as an array whose values are taken by
// position, and both forms fill what is left out with the same defaults.
TEST(EventPatterns, RequestReadsDefaultsArraysAndRefusesNulls) {
  const auto d = request("{}");
  EXPECT_EQ(d.trigger_type, "calendar");
  EXPECT_EQ(d.weekday, "friday");
  EXPECT_EQ(d.hour, 15u);
  EXPECT_EQ(d.timezone, "UTC");
  // The request keeps the channels in this order. Sorting and removal of duplicates happen later,
  // in the analysis, as the test of cleaned values shows.
  EXPECT_EQ(d.channels, (std::vector<std::string>{"close", "RSI_14", "volume"}));
  EXPECT_EQ(d.forecast_horizons, (std::vector<std::uint64_t>{4, 12, 24}));
  // Three positions are filled: trigger type, weekday and hour. The minute after them was not
  // given and stays at its default of 0.
  const auto a = request(R"(["move", "mon", 3])");
  EXPECT_EQ(a.trigger_type, "move");
  EXPECT_EQ(a.weekday, "mon");
  EXPECT_EQ(a.hour, 3u);
  EXPECT_EQ(a.minute, 0u);
  // A negative number for an unsigned field, a fraction for a whole one and a key given twice are
  // all parse errors. They fail here and do not reach the analysis with its own refusal texts.
  for (const char* bad :
       {R"({"hour":-1})", R"({"minute":1.5})", R"({"hour":1,"hour":2})"})
    EXPECT_FALSE(read_json<EventPatternAnalysisRequest>(bad)) << bad;
  // A null is a key left out.
  EXPECT_EQ(request(R"({"hour":null,"channels":null})").channels, d.channels);
  // An empty array is a request with every position left out, so it reads like an empty object.
  EXPECT_TRUE(read_json<EventPatternAnalysisRequest>("[]"));
  // Seventeen values in field order, from the trigger type to the holdout fraction, and then one
  // extra. An array that is too long is refused as a whole; the surplus value is not dropped.
  std::string eighteen = R"(["calendar","friday",15,0,"UTC","down",4.0,24,24,40,["close"],{},[4],0.75,3,6,0.3,1])";
  EXPECT_FALSE(read_json<EventPatternAnalysisRequest>(eighteen));
}

// Days count from Monday as 0 to Sunday as 6. Case and a leading space do not matter, and both the
// three-letter form and the full name are known, but a shorter prefix such as "fr" gives no
// number.
TEST(EventPatterns, WeekdayNames) {
  EXPECT_EQ(event_weekday_number("Fri"), 4u);
  EXPECT_EQ(event_weekday_number(" friday"), 4u);
  EXPECT_EQ(event_weekday_number("SUNDAY"), 6u);
  EXPECT_EQ(event_weekday_number("mon"), 0u);
  EXPECT_EQ(event_weekday_number("fr"), std::nullopt);
  EXPECT_EQ(event_weekday_number(""), std::nullopt);
}

// The checks run in a fixed order and the first one to fail supplies the text. Cases with two
// faults pin that order: a holdout of 0.6 with a horizon of 0 reports the holdout, and hour 24
// with weekday "fr" reports the hour.
TEST(EventPatterns, RefusalsInTheirOrder) {
  const auto bars = walk_bars(400, 1);
  // Each entry pairs a request with its exact refusal. The window case asks for 400 bars before
  // and 300 after an event, which 400 bars cannot hold. Zone names are matched exactly: wrong
  // case, a leading space, a path and "localtime" are all unknown, while trigger types tolerate
  // spaces and capitals.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"holdout_fraction":0.1})", "holdout_fraction must be between 0.15 and 0.50"},
      {R"({"holdout_fraction":0.6,"forecast_horizons":[0]})", "holdout_fraction must be between 0.15 and 0.50"},
      {R"({"forecast_horizons":[0]})", "forecast_horizons must contain a positive value"},
      {R"({"pattern_lookback_bars":400,"forecast_horizons":[300]})",
       "not enough bars for the requested pre-event and forward windows"},
      {R"({"channels":["", "  "]})", "channels must contain between 1 and 8 feature names"},
      {R"({"channels":["a","b","c","d","e","f","g","h","i"]})", "channels must contain between 1 and 8 feature names"},
      {R"({"channels":["ema_20"]})", "channel 'ema_20' is not loaded"},
      {R"({"channel_weights":{"close":0}})", "weight for 'close' must be positive"},
      {R"({"channel_weights":{"volume":-1}})", "weight for 'volume' must be positive"},
      {R"({"trigger_type":"sideways"})", "trigger_type must be calendar or price_move"},
      {R"({"hour":24,"weekday":"fr"})", "calendar hour/minute is invalid"},
      {R"({"minute":60})", "calendar hour/minute is invalid"},
      {R"({"weekday":"fr"})", "weekday must be Monday..Sunday"},
      {R"({"timezone":"europe/zurich"})", "unknown IANA timezone 'europe/zurich'; example: Europe/Zurich"},
      {R"({"timezone":"localtime"})", "unknown IANA timezone 'localtime'; example: Europe/Zurich"},
      {R"({"timezone":"../../etc/passwd"})", "unknown IANA timezone '../../etc/passwd'; example: Europe/Zurich"},
      {R"({"timezone":" UTC"})", "unknown IANA timezone ' UTC'; example: Europe/Zurich"},
      {R"({"trigger_type":"move","move_direction":"sideways"})", "move_direction must be down or up"},
      {R"({"trigger_type":"move","move_threshold_pct":0})", "move_threshold_pct must be in (0, 90]"},
      {R"({"trigger_type":"move","move_threshold_pct":90.5})", "move_threshold_pct must be in (0, 90]"},
  };
  for (const auto& [json, message] : cases) EXPECT_EQ(refusal(bars, json), message) << json;
  // Only the selected kind's fields are read; the edges of the ranges pass.
  for (const char* fine : {R"({"move_threshold_pct":0,"move_direction":"sideways"})",
                           R"({"trigger_type":" Weekly ","timezone":"Europe/Zurich"})",
                           R"({"trigger_type":"move","hour":99,"timezone":"Mars/Base","move_threshold_pct":90})",
                           R"({"holdout_fraction":0.15})", R"({"holdout_fraction":0.5})",
                           R"({"channels":["close"],"min_cluster_events":1})"})
    EXPECT_EQ(refusal(bars, fine), "<answered>") << fine;
  // 64 bars do not hold a 40-bar window and 24 forward bars; 65 do.
  EXPECT_EQ(refusal(std::span(bars).first(64), "{}"),
            "not enough bars for the requested pre-event and forward windows");
  // The smallest history that is accepted is 40 bars before the event, the event's own bar and 24
  // bars after it: 40 + 1 + 24 = 65.
  EXPECT_EQ(refusal(std::span(bars).first(65), "{}"), "<answered>");
}

TEST(EventPatterns, CleanedValuesAndTexts) {
  const auto bars = walk_bars(400, 2);
  // Out-of-range values are adjusted here and not refused. The horizons 500, 12, 12 and 0 become
  // 12 and 300: the zero goes, the repeat goes, 500 is cut to 300 and the rest is sorted. A
  // similarity of 1.0 becomes 0.999 and a lookback of 5 becomes 10.
  auto r = analyze_event_patterns_in_data(bars, nullptr, request(R"({"channels":["volume","close","close"],
      "forecast_horizons":[500,12,12,0],"cluster_similarity":1.0,"pattern_lookback_bars":5})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->channels, (std::vector<std::string>{"close", "volume"}));
  EXPECT_EQ(r->forecast_horizons, (std::vector<std::uint64_t>{12, 300}));
  EXPECT_EQ(r->cluster_similarity, 0.999);
  EXPECT_EQ(r->pattern_lookback_bars, 10u);
  EXPECT_EQ(r->trigger_summary, "every friday at 15:00 (UTC)");

  // The bars fall on full hours, so none can match 03:07. Having no events is still an answer with
  // warnings, not a refusal.
  auto d = analyze_event_patterns_in_data(bars, nullptr, request(R"({"weekday":"Sun","hour":3,"minute":7})"));
  ASSERT_TRUE(d);
  // The order is by character code, which puts the capital R of RSI_14 before the lower-case
  // names. The reference clustering further down depends on this order.
  EXPECT_EQ(d->channels, (std::vector<std::string>{"RSI_14", "close", "volume"}));
  EXPECT_EQ(d->trigger_summary, "every Sun at 03:07 (UTC)");
  EXPECT_EQ(d->total_events, 0u);
  EXPECT_EQ(d->discovery_events, 0u);
  // The two warnings about the missing events and clusters come last, so their positions depend on
  // the number of warnings before them.
  ASSERT_EQ(d->warnings.size(), 5u);
  EXPECT_EQ(d->warnings[3], "Only 0 valid events were found; statistical confidence is low.");
  EXPECT_EQ(d->warnings[4], "No cluster contained at least 3 events at similarity 0.75.");

  // The word "rally" selects price moves but does not set the direction, which stays at the
  // default "down". The summary also shows the defaults for threshold, lookback and cooldown.
  auto m = analyze_event_patterns_in_data(bars, nullptr, request(R"({"trigger_type":"rally"})"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->trigger_summary, "first down move >= 4.00% over 24 bars (cooldown 24 bars)");
}

// Closes of 100 with a little noise, a 24-bar drop of 5 % at bars 30..35, a fresh crossing at 40 (inside the
// cooldown), and fresh ones at 54 and 80.
TEST(EventPatterns, PriceMovesTakeTheFirstBarOfAMoveAndRespectTheCooldown) {
  std::vector<Bar> bars;
  for (std::size_t i = 0; i < 100; ++i) {
    double c = 100.0;
    // Bars 36 to 39 are back near 100, which makes bar 40 a new crossing and not a continuation.
    // Against the close 24 bars earlier, 95 is a fall of about 5 percent, past the default
    // threshold of 4.
    if ((i >= 30 && i <= 35) || i == 40) c = 95.0;
    if (i == 54 || i == 80) c = 90.0;
    // Adds 0.00 to 0.04 in a repeating pattern. Without it the ten closes before bar 30 would all
    // be 100, with zero spread to divide by when the window is z-normalized.
    c += 0.01 * static_cast<double>((i * 7) % 5);
    bars.push_back(bar_at(1000 + 60 * static_cast<std::int64_t>(i), c, 10));
  }
  // A similarity threshold of -1 lets every event join the first cluster, so the occurrence list
  // of that cluster shows all detected events.
  auto r = analyze_event_patterns_in_data(
      bars, nullptr,
      request(R"({"trigger_type":"move","channels":["close"],"pattern_lookback_bars":10,"forecast_horizons":[4],
                  "cluster_similarity":-1,"min_cluster_events":2})"));
  ASSERT_TRUE(r) << r.error();
  // The event at bar 30 blocks bar 40 but not bar 54, which lies exactly 24 bars later: the
  // cooldown ends on that bar.
  EXPECT_EQ(r->total_events, 3u);
  EXPECT_EQ(r->excluded_boundary_or_invalid_events, 0u);
  // The split follows time: the two earlier events build the clusters, and the last one is held
  // out and then assigned to a finished cluster. That is why the cluster lists three occurrences.
  EXPECT_EQ(r->discovery_events, 2u);
  EXPECT_EQ(r->holdout_assigned_events, 1u);
  ASSERT_EQ(r->clusters.size(), 1u);
  const auto& occ = r->clusters[0].occurrences;
  ASSERT_EQ(occ.size(), 3u);
  EXPECT_EQ(occ[0].event_index, 30u);
  EXPECT_EQ(occ[1].event_index, 54u);
  EXPECT_EQ(occ[2].event_index, 80u);
  // The move is measured from the close 24 bars back, bar 6 for the event at bar 30. The
  // comparison is exact, so the formula here must keep the same order of operations as the
  // analysis.
  EXPECT_EQ(*occ[0].trigger_value_pct, 100.0 * (bars[30].close / bars[6].close - 1.0));
  // Bar 30 has timestamp 1000 + 60 * 30 = 2800 seconds, which is 46 minutes and 40 seconds past
  // midnight.
  EXPECT_EQ(occ[0].event_local_time, "1970-01-01T00:46:40+00:00");
  // The ten-bar window covers bars 20 to 29 and stops before the event, so the bar that triggers
  // the event is not part of its own pattern.
  EXPECT_EQ(occ[0].pattern_start_timestamp, bars[20].timestamp);
  EXPECT_EQ(occ[0].pattern_end_timestamp, bars[29].timestamp);
  EXPECT_EQ(occ[0].forward_returns[0].return_pct, 100.0 * (bars[34].close / bars[30].close - 1.0));
  // Without a cooldown the crossing at 40 counts too.
  auto all = analyze_event_patterns_in_data(
      bars, nullptr, request(R"({"trigger_type":"move","channels":["close"],"pattern_lookback_bars":10,
                               "forecast_horizons":[4],"cooldown_bars":0})"));
  ASSERT_TRUE(all);
  // The events are now 30, 40, 54 and 80. Bars 31 to 35 still do not count, because the bar before
  // each of them already met the threshold.
  EXPECT_EQ(all->total_events, 4u);
}

// Hourly bars over January and July: Friday 15:00 in Zurich is 14:00 UTC in winter and 13:00 UTC in summer.
TEST(EventPatterns, CalendarSlotsFollowTheZonesOffset) {
  std::vector<Bar> bars = walk_bars(24 * 40, 3, 1609459200);  // 2021-01-01
  const auto summer = walk_bars(24 * 40, 4, 1625097600);      // 2021-07-01
  // The second walk starts again near 100. Scaling its first close to the last winter close avoids
  // an artificial price jump where the two spans meet.
  const double scale = bars.back().close / summer.front().close;
  for (Bar b : summer) {
    b.close *= scale;
    b.open = b.close, b.high = b.close + 1, b.low = b.close - 1;
    bars.push_back(b);
  }
  // Completes a JSON object that the caller has opened. The caller's part must hold at least one
  // key and no closing brace, because this text starts with a comma and ends with the brace.
  const std::string every = R"(,"cluster_similarity":-1,"min_cluster_events":2,"max_clusters":1})";
  auto zurich = analyze_event_patterns_in_data(bars, nullptr, request(R"({"timezone":"Europe/Zurich")" + every));
  ASSERT_TRUE(zurich) << zurich.error();
  ASSERT_EQ(zurich->clusters.size(), 1u);
  std::size_t winter = 0, summer_count = 0;
  for (const auto& o : zurich->clusters[0].occurrences) {
    EXPECT_EQ((o.event_timestamp / 60) % 60, 0);
    if (o.event_local_time.ends_with("T15:00:00+01:00")) ++winter;
    if (o.event_local_time.ends_with("T15:00:00+02:00")) ++summer_count;
  }
  // Every event must carry local time 15:00 with one of the two offsets. An event placed at a
  // fixed UTC hour would miss both counts in one of the seasons.
  EXPECT_EQ(winter + summer_count, zurich->total_events);
  // Each 40-day span contains six Fridays, but 1 January has only 14 bars before its slot, too few
  // for the 40-bar window. The bound of four leaves room for events lost at the edges.
  EXPECT_GE(winter, 4u);
  EXPECT_GE(summer_count, 4u);
  EXPECT_EQ(zurich->clusters[0].occurrences.size(), zurich->total_events);

  auto utc = analyze_event_patterns_in_data(bars, nullptr, request(R"({"hour":14)" + every));
  ASSERT_TRUE(utc);
  for (const auto& o : utc->clusters[0].occurrences) EXPECT_TRUE(o.event_local_time.ends_with("T14:00:00+00:00"));
}

// Long hourly history: on the pool the bars are scanned in runs, and the events must come out as one pass finds
// them, in order, across the daylight-saving changes.
TEST(EventPatterns, CalendarScanOnThePoolMatchesOnePass) {
  const auto bars = walk_bars(40000, 6, 1609459200);  // hourly from 2021-01-01, about 4.5 years
  // Thursday 19:00 in New York is Friday 00:00 UTC in winter and Thursday 23:00 UTC in summer, so
  // the weekday has to be taken from local time and not from the UTC date.
  const auto req = request(R"({"timezone":"America/New_York","weekday":"thursday","hour":19,
      "cluster_similarity":-1,"min_cluster_events":2,"max_clusters":1})");
  auto pool = analyze_event_patterns_in_data(bars, nullptr, req);
  auto one = analyze_event_patterns_in_data(bars, nullptr, req, {.one_thread = true});
  ASSERT_TRUE(pool) << pool.error();
  ASSERT_TRUE(one);
  // Comparing the serialized answers covers every field they contain, including the order of the
  // events.
  EXPECT_EQ(to_json(*pool), to_json(*one));
  // One Thursday 19:00 a week, bar for bar.
  EXPECT_GE(pool->total_events, 235u);
  std::size_t summer = 0;
  const auto& first = pool->clusters.at(0);
  for (const auto& o : first.occurrences) {
    EXPECT_TRUE(o.event_local_time.ends_with("T19:00:00-05:00") || o.event_local_time.ends_with("T19:00:00-04:00"))
        << o.event_local_time;
    // Counting the summer offset shows that the scan really crossed clock changes. The check above
    // would also pass if all events had the winter offset.
    summer += o.event_local_time.ends_with("-04:00") ? 1 : 0;
  }
  EXPECT_GT(summer, 100u);
}

// The clustering as the analysis defines it, one event and one cluster at a time with the one-window similarity.
struct ReferenceCluster {
  // One series per channel: the running mean of the z-normalized windows of all members so far.
  // The mean itself is not normalized again.
  std::vector<std::vector<double>> rep;
  // Positions in the list of events, not bar indices; the bar is found through that list.
  std::vector<std::size_t> members;
  // The similarity of each member at the moment it joined, before it changed the mean. The founder
  // counts as 1.0.
  std::vector<double> sims;
};

// A greedy single pass, so the result depends on the order of the events. Every event index must
// be at least len, and every window must be one that z_normalize accepts, because its result is
// used without a check.
std::vector<ReferenceCluster> reference_discovery(const std::vector<std::vector<double>>& series,
                                                  const std::vector<double>& weights,
                                                  const std::vector<std::size_t>& events, std::size_t len,
                                                  double threshold) {
  std::vector<ReferenceCluster> clusters;
  for (std::size_t pos = 0; pos < events.size(); ++pos) {
    std::vector<std::vector<double>> windows;
    for (const auto& s : series)
      windows.push_back(*z_normalize(std::span<const double>(s.data() + events[pos] - len, len)));
    std::optional<std::size_t> best;
    double best_sim = 0;
    for (std::size_t c = 0; c < clusters.size(); ++c) {
      double sum = 0, w = 0;
      for (std::size_t k = 0; k < series.size(); ++k) {
        auto s = pattern_series_similarity(clusters[c].rep[k], windows[k]);
        // A channel without a similarity adds neither to the sum nor to the weight, so the average
        // is taken over the remaining channels. If none remains, the weight is zero and the
        // cluster is passed over.
        if (!s) continue;
        sum += weights[k] * *s;
        w += weights[k];
      }
      if (!(w > 0)) continue;
      // The strict comparison gives a tie to the cluster founded first.
      if (!best || sum / w > best_sim) best = c, best_sim = sum / w;
    }
    if (best && best_sim >= threshold) {
      auto& cl = clusters[*best];
      // The member count is read before the new event is added. With one member at 2 and a new
      // value of 4 the mean becomes (2 * 1 + 4) / 2 = 3. Rewriting the formula could change the
      // last bits and break the exact comparison.
      const double m = static_cast<double>(cl.members.size());
      for (std::size_t k = 0; k < series.size(); ++k)
        for (std::size_t i = 0; i < len; ++i) cl.rep[k][i] = (cl.rep[k][i] * m + windows[k][i]) / (m + 1);
      cl.members.push_back(pos);
      cl.sims.push_back(best_sim);
    } else {
      clusters.push_back({windows, {pos}, {1.0}});
    }
  }
  return clusters;
}

TEST(EventPatterns, ClusteringMatchesTheOneAtATimeDefinitionBitForBit) {
  const auto bars = walk_bars(30000, 5);
  // Many fresh small moves: several hundred discovery events, most founding a cluster of their own, so the
  // comparisons run on the pool.
  const std::string json = R"({"trigger_type":"move","move_threshold_pct":0.8,"move_lookback_bars":6,
      "cooldown_bars":20,"cluster_similarity":0.5,"min_cluster_events":2,"max_clusters":20})";
  auto r = analyze_event_patterns_in_data(bars, nullptr, request(json));
  ASSERT_TRUE(r) << r.error();
  // Guards the fixture: with fewer events the run might not reach the size at which the pool is
  // used.
  ASSERT_GT(r->discovery_events, 600u);
  auto one = analyze_event_patterns_in_data(bars, nullptr, request(json), {.one_thread = true});
  ASSERT_TRUE(one);
  EXPECT_EQ(to_json(*r), to_json(*one));
  // Every vector width this processor runs gives the same bits, on the pool and on one thread.
  for (ScanIsa isa : {ScanIsa::sse2, ScanIsa::avx, ScanIsa::avx512}) {
    // The comparison relies on the enumerators being declared from narrow to wide. Wider sets than
    // this processor supports must be skipped, since their instructions could not run.
    if (isa > best_scan_isa()) continue;
    for (bool one_thread : {false, true}) {
      auto at = analyze_event_patterns_in_data(bars, nullptr, request(json), {.one_thread = one_thread, .isa = isa});
      ASSERT_TRUE(at);
      EXPECT_EQ(to_json(*at), to_json(*r)) << static_cast<int>(isa) << " " << one_thread;
    }
  }

  // Given in the sorted order that the analysis uses. Floating-point sums depend on the order of
  // their terms, so another order could change the last bits.
  const std::vector<std::string> names = {"RSI_14", "close", "volume"};
  std::vector<std::vector<double>> series;
  std::vector<double> weights;
  for (const auto& n : names) {
    series.push_back(*pattern_channel_values(bars, nullptr, n));
    weights.push_back(default_pattern_channel_weight(n));
  }
  // The valid events, from the answer's own event list: every cluster member, plus the ones no cluster kept, are
  // recovered by re-running detection through a request that keeps every event in one cluster.
  auto every = analyze_event_patterns_in_data(
      bars, nullptr,
      request(R"({"trigger_type":"move","move_threshold_pct":0.8,"move_lookback_bars":6,"cooldown_bars":20,
                  "cluster_similarity":-1,"min_cluster_events":2,"max_clusters":1})"));
  ASSERT_TRUE(every);
  std::vector<std::size_t> events;
  for (const auto& o : every->clusters[0].occurrences) events.push_back(o.event_index);
  // Makes sure that the single cluster really holds all events. The list is then cut to the
  // discovery part, which comes first in time.
  ASSERT_EQ(events.size(), r->total_events);
  events.resize(r->discovery_events);

  auto ref = reference_discovery(series, weights, events, 40, 0.5);
  // The sort must be stable so that clusters of equal size stay in founding order. Sorting also
  // has to come before the cut to 20, so that the largest clusters survive.
  std::stable_sort(ref.begin(), ref.end(),
                   [](const auto& a, const auto& b) { return a.members.size() > b.members.size(); });
  std::erase_if(ref, [](const auto& c) { return c.members.size() < 2; });
  if (ref.size() > 20) ref.resize(20);
  ASSERT_EQ(ref.size(), r->clusters.size());
  ASSERT_FALSE(ref.empty());
  for (std::size_t c = 0; c < ref.size(); ++c) {
    const auto& got = r->clusters[c];
    // Holdout events follow the discovery members in the occurrence list, so the loop below
    // compares just the leading part.
    ASSERT_EQ(got.discovery_event_count, ref[c].members.size()) << c;
    for (std::size_t j = 0; j < ref[c].members.size(); ++j)
      EXPECT_EQ(got.occurrences[j].event_index, events[ref[c].members[j]]) << c;
    double sum = 0;
    // Adds in joining order, with the founder's 1.0 included: a founder and one member that joined
    // at 0.6 average 0.8.
    for (double s : ref[c].sims) sum += s;
    EXPECT_EQ(got.discovery_average_similarity, sum / static_cast<double>(ref[c].members.size())) << c;
    for (std::size_t k = 0; k < names.size(); ++k)
      EXPECT_EQ(got.representative_channels.at(names[k]), ref[c].rep[k]) << c << " " << names[k];
  }
}

TEST(EventPatterns, DiscoveryStopsAtItsWorkLimit) {
  const auto bars = walk_bars(3000, 6);
  const auto req = request(R"({"trigger_type":"move","move_threshold_pct":0.8,"move_lookback_bars":6,
      "cooldown_bars":5})");
  // The limit is lowered far enough that even this small history exceeds it. The same request
  // under the default limit is answered at the end, which shows that the refusal comes from the
  // limit alone.
  auto r = analyze_event_patterns_in_data(bars, nullptr, req, {.work_limit = 100000});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kEventClusteringTooLarge);
  EXPECT_TRUE(analyze_event_patterns_in_data(bars, nullptr, req));
}

}  // namespace
}  // namespace zeph
