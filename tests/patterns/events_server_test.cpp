// Event-pattern analysis and saved-pattern live signals as users meet them: `zeph run` on a loopback port with a
// scratch data folder, the S&P 500 daily bars loaded over the API, curl for every call, the research event read
// from /api/events.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <thread>

#include "data/bar_files.h"
#include "test_support.h"
#include "zeph_process.h"

namespace zeph::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Loads daily bars into a running server, asks it for event analyses and live signals, and checks
// the answers against values worked out again from the same CSV file or by hand. A test calls
// start() first and load() before an analysis that should succeed, because analyses are refused
// while no dataset is loaded. Successful calls go through ok(), which yields the payload, and
// rejected ones through refused(), which yields status and message. The analysis test also listens
// to the event stream from before the first analysis, so that it can count what was announced.
const std::string kPlain = (fs::path(ZEPH_SOURCE_DIR) / "examples/sp500.csv").string();

// Holds one server per test. The process is declared after its folders and is therefore destroyed
// before them.
class EventServer : public ::testing::Test {
 protected:
  // emplace() does not replace an existing key, so values passed by a test win over these three
  // defaults. Here the memory service stays off even when a test passes other settings.
  void start(EnvOverrides extra = {}) {
    extra.emplace("HOME", home_.path().string());
    extra.emplace("XDG_DATA_HOME", (home_.path() / "data").string());
    extra.emplace("MERVO_MNEMA", "off");
    proc_ = std::make_unique<ZephProcess>(std::vector<std::string>{"run", "--port", "0", "--api-only"}, extra,
                                          work_.path());
    port_ = proc_->wait_for_port();
    ASSERT_TRUE(port_) << proc_->out() << proc_->err();
  }
  // The extra arguments are appended to the curl command, for example a header with the API key.
  HttpResult call(const std::string& path, const std::string& body, std::vector<std::string> more = {}) {
    std::vector<std::string> a = {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body};
    a.insert(a.end(), more.begin(), more.end());
    return curl(*port_, path, a);
  }
  // Expects a 200 but does not stop the test: a body that is no object, or has no "data", gives
  // null. Only the first 400 characters of a failed answer are printed, as an analysis can be
  // long.
  json ok(const std::string& path, const std::string& body) {
    HttpResult r = call(path, body);
    EXPECT_EQ(r.status, 200) << path << " " << body << "\n" << r.body.substr(0, 400);
    const json e = json::parse(r.body, nullptr, false);
    return e.is_object() ? e.value("data", json()) : json();
  }
  // Returns both parts as a pair so that one comparison covers them. A body that is no JSON object
  // is returned raw, which shows in the failure message what came instead.
  std::pair<int, std::string> refused(const std::string& path, const std::string& body) {
    HttpResult r = call(path, body);
    const json e = json::parse(r.body, nullptr, false);
    return {r.status, e.is_object() ? e.value("message", std::string("<no message>")) : r.body};
  }
  json events(const std::string& body) { return ok("/api/patterns/events", body); }
  void load() { ok("/api/load-data", json{{"path", kPlain}}.dump()); }

  TempDir home_;
  TempDir work_;
  std::unique_ptr<ZephProcess> proc_;
  std::optional<std::uint16_t> port_;
};

// Flattens the clusters into one list, in cluster order and not in time order. at() throws if a
// key is missing, so a changed answer shape fails the test.
std::vector<json> occurrences(const json& data) {
  std::vector<json> out;
  for (const auto& c : data.at("clusters"))
    for (const auto& o : c.at("occurrences")) out.push_back(o);
  return out;
}

TEST_F(EventServer, EventsOnTheDailySp500) {
  start();
  EXPECT_EQ(refused("/api/patterns/events", "{}"), std::make_pair(412, std::string("No dataset loaded")));
  // Still no dataset at this point: the 422 shows that the fields are checked before the dataset
  // is looked for, while the null minute passes that check and reaches the 412.
  EXPECT_EQ(call("/api/patterns/events", R"({"hour":-1})").status, 422);
  EXPECT_EQ(call("/api/patterns/events", R"({"minute":null})").status, 412);  // a null is a key left out
  load();
  // Opened before the first successful analysis so that its event is not missed.
  EventTap tap(*port_);

  // The bars are stamped at midnight UTC: the default Friday 15:00 slot never occurs.
  const json none = events("{}");
  EXPECT_EQ(none.at("trigger_summary"), "every friday at 15:00 (UTC)");
  EXPECT_EQ(none.at("total_events"), 0);
  EXPECT_EQ(none.at("channels"), json({"RSI_14", "close", "volume"}));
  EXPECT_EQ(none.at("warnings").back(), "No cluster contained at least 3 events at similarity 0.75.");

  const std::vector<Bar> bars = *load_csv_bars(kPlain);
  std::size_t fridays = 0;
  // Days since 1970 plus 3, modulo 7, counts from Monday as 0: day 0 gives 3, a Thursday, and day
  // 1 gives 4, a Friday.
  for (const Bar& b : bars) fridays += (b.timestamp / 86400 + 3) % 7 == 4 ? 1 : 0;  // 1970-01-01 was a Thursday
  // Every Friday bar, except those too close to either end for a 40-bar window and 24 forward bars.
  const json all = events(R"({"hour":0,"cluster_similarity":-1,"min_cluster_events":2,"max_clusters":1})");
  EXPECT_EQ(all.at("trigger_summary"), "every friday at 00:00 (UTC)");
  // A Friday is either analysed or excluded, so the two counts must add up to the number taken
  // from the file.
  EXPECT_EQ(
      all.at("total_events").get<std::size_t>() + all.at("excluded_boundary_or_invalid_events").get<std::size_t>(),
      fridays);
  EXPECT_GT(all.at("total_events").get<std::size_t>(), 900u);
  for (const auto& o : occurrences(all))
    EXPECT_TRUE(o.at("event_local_time").get<std::string>().ends_with("T00:00:00+00:00"));

  // Thursday evening in New York: 19:00 in winter (UTC-5), 20:00 in summer (UTC-4), together every Friday.
  std::size_t detected = 0;
  // Friday midnight UTC is still Thursday evening in New York, so the same bars are found under
  // two local hours, depending on daylight saving time.
  for (const auto& [hour, offset] : {std::pair{19, std::string("T19:00:00-05:00")}, {20, "T20:00:00-04:00"}}) {
    const json ny = events(json{
        {"weekday", "Thursday"},
        {"hour", hour},
        {"timezone", "America/New_York"},
        {"cluster_similarity", -1},
        {"min_cluster_events", 2},
        {"max_clusters", 1}}.dump());
    EXPECT_EQ(ny.at("trigger_summary"), fmt::format("every Thursday at {}:00 (America/New_York)", hour));
    const auto occ = occurrences(ny);
    // Similarity -1 with a single cluster lets every event join it, so the flattened list is as
    // long as the total.
    EXPECT_EQ(occ.size(), ny.at("total_events").get<std::size_t>());
    EXPECT_GT(occ.size(), 300u) << hour;
    for (const auto& o : occ) {
      const std::string local = o.at("event_local_time");
      EXPECT_TRUE(local.ends_with(offset)) << local;
      // The stored time stays at midnight UTC; only the local time is shifted.
      EXPECT_EQ(o.at("event_timestamp").get<std::int64_t>() % 86400, 0);
      // A calendar trigger measures no price move, so the value is null.
      EXPECT_EQ(o.at("trigger_value_pct"), json());
    }
    detected +=
        ny.at("total_events").get<std::size_t>() + ny.at("excluded_boundary_or_invalid_events").get<std::size_t>();
  }
  // Winter and summer events together, with the excluded ones, must give each Friday exactly once.
  EXPECT_EQ(detected, fridays);
  // Time zone names are matched with their exact capitals.
  EXPECT_EQ(refused("/api/patterns/events", R"({"timezone":"america/new_york"})"),
            std::make_pair(400, std::string("unknown IANA timezone 'america/new_york'; example: Europe/Zurich")));

  // Falling 5 % moves over 5 days: the first day of each move, at least `cooldown` days apart.
  std::size_t previous = 0;
  // Runs the same search with a short and a long cooldown; the long one must leave fewer events.
  for (int cooldown : {1, 30}) {
    const json moves = events(json{
        {"trigger_type", "move"},
        {"move_threshold_pct", 5},
        {"move_lookback_bars", 5},
        {"cooldown_bars", cooldown},
        {"cluster_similarity", -1},
        {"min_cluster_events", 2},
        {"max_clusters", 1}}.dump());
    EXPECT_EQ(moves.at("trigger_summary"),
              fmt::format("first down move >= 5.00% over 5 bars (cooldown {} bars)", cooldown));
    auto occ = occurrences(moves);
    ASSERT_GT(occ.size(), 5u);
    // The distance check below compares neighbours, so the events must be in time order first.
    std::sort(occ.begin(), occ.end(), [](const json& a, const json& b) { return a["event_index"] < b["event_index"]; });
    for (std::size_t j = 0; j < occ.size(); ++j) {
      const std::size_t e = occ[j].at("event_index");
      // A close of 95 five bars after a close of 100 gives about -0.05, which just meets the 5 %
      // threshold. The index cannot fall below zero here, because an event needs a 40-bar window
      // before it.
      const double move = bars[e].close / bars[e - 5].close - 1.0;
      EXPECT_LE(move, -0.05);
      // One bar earlier the five-bar move must still have been smaller than 5 %.
      EXPECT_GT(bars[e - 1].close / bars[e - 6].close - 1.0, -0.05) << "not the first bar of its move: " << e;
      // Compared exactly, without tolerance, so the server has to calculate the percentage in the
      // same way.
      EXPECT_EQ(occ[j].at("trigger_value_pct").get<double>(), 100.0 * move);
      if (j > 0) EXPECT_GE(e - occ[j - 1].at("event_index").get<std::size_t>(), static_cast<std::size_t>(cooldown));
      EXPECT_TRUE(occ[j].at("event_local_time").get<std::string>().ends_with("+00:00"));
    }
    if (cooldown == 30) EXPECT_LT(occ.size(), previous);
    previous = occ.size();
  }

  // One research event per answered analysis, none for the refusals.
  const std::string stream = tap.until(mark_events(*port_, "analyses_sent"));
  std::size_t sent = 0;
  // Walks through the "data: " lines of the stream; the 6 skips that prefix, and the text runs to
  // the end of the line.
  for (std::size_t pos = 0; (pos = stream.find("data: ", pos)) != std::string::npos; ++pos) {
    const json e = json::parse(stream.substr(pos + 6, stream.find('\n', pos) - pos - 6), nullptr, false);
    if (!e.is_object() || e.value("event_type", "") != "pattern_event_analysis") continue;
    // Counts every matching event but checks the details of the first, which belongs to the
    // default request without events.
    if (++sent != 1) continue;
    EXPECT_EQ(e.at("title"), "Event pattern analysis");
    EXPECT_EQ(e.at("summary"), "0 valid events \u00b7 0 clusters \u00b7 no recurring clusters");
    EXPECT_EQ(e.at("status"), "active");
    EXPECT_EQ(e.at("metrics"), json({{"clusters", 0}, {"discovery_events", 0}, {"events", 0}, {"holdout_events", 0}}));
    EXPECT_EQ(e.at("hypothesis"), "every friday at 15:00 (UTC)");
  }
  // The default slot, the midnight Fridays, two New York hours and two cooldowns make six.
  EXPECT_EQ(sent, 6u);
}

// Without the key the answer is 401; with it the request gets as far as the missing dataset and
// its 412. No data needs to be loaded to tell the two apart.
TEST_F(EventServer, EventsNeedTheKeyWhenOneIsConfigured) {
  start({{"MERVO_API_KEY", "s3cret"}});
  EXPECT_EQ(refused("/api/patterns/events", "{}"), std::make_pair(401, std::string("Missing or invalid API key.")));
  EXPECT_EQ(call("/api/patterns/events", "{}", {"-H", "x-api-key: s3cret"}).status, 412);
}

// A one-candle pattern and a live candle whose similarity is worked out by hand: saved 10/12/9/11 (mean range 3),
// live 100/104/99/103 (mean range 5). Components differ by 4/15 (body, close path), 2/15 (both wicks) and 0
// (range, gap); with one candle each similarity is exp(-|difference|).
TEST_F(EventServer, SavedCandlestickPatternDrivesTheLiveSignal) {
  start();
  // The six weights add up to 1. The bare 0.14 and 0.10 belong to range and gap, whose difference
  // is 0 and whose similarity is therefore 1.
  const double expected = 0.28 * std::exp(-4.0 / 15) + 0.14 * std::exp(-2.0 / 15) + 0.14 * std::exp(-2.0 / 15) + 0.14 +
                          0.10 + 0.20 * std::exp(-4.0 / 15);
  ASSERT_NEAR(expected, 0.8527, 1e-4);
  // The thresholds lie on either side of 0.8527, so the same candle must match "live_lo" at 0.85
  // and miss "live_hi" at 0.86.
  for (const auto& [id, threshold] : {std::pair{"live_hi", 0.86}, {"live_lo", 0.85}}) {
    const json saved =
        ok("/api/patterns/library", json{{"id", id},
                                         {"name", std::string("Hammer ") + id},
                                         {"feature_name", std::string("f_") + id},
                                         {"candles", {{{"open", 10}, {"high", 12}, {"low", 9}, {"close", 11}}}},
                                         {"available_from_timestamp", 0},
                                         {"similarity_threshold", threshold},
                                         {"direction", "bullish"},
                                         {"stop_loss_pct", 0.02},
                                         {"symbol", "SPX"}}
                                        .dump());
    // Stops the test here, because the signal calls below need both patterns to be saved.
    ASSERT_EQ(saved.value("id", ""), id);
  }
  const json bar = {{"timestamp", 1700000000}, {"open", 100}, {"high", 104}, {"low", 99}, {"close", 103}};
  // The symbol is sent in lower case although the pattern was saved with "SPX"; case makes no
  // difference.
  const json lo = ok("/api/signal", json{{"pattern_id", "live_lo"}, {"symbol", "spx"}, {"bar", bar}}.dump());
  EXPECT_EQ(lo.at("action"), "enter_long");
  EXPECT_NEAR(lo.at("pattern").at("similarity").get<double>(), expected, 1e-12);
  EXPECT_EQ(lo.at("pattern").at("matched"), true);
  EXPECT_EQ(lo.at("strategy_source"), "pattern:live_lo");
  EXPECT_EQ(lo.at("strategy_name"), "Hammer live_lo");
  // Entry is at the close of the live bar, and the stop lies 2 % below it: 103 * 0.98 = 100.94.
  EXPECT_EQ(lo.at("detail").at("entry_price"), 103.0);
  EXPECT_EQ(lo.at("detail").at("stop_loss_price"), 103.0 * (1 - 0.02));
  EXPECT_EQ(lo.at("detail").at("signal"), "pattern:live_lo");
  EXPECT_EQ(lo.at("timestamp"), 1700000000);

  const json hi = ok("/api/signal", json{{"pattern_id", "live_hi"}, {"symbol", "SPX"}, {"bar", bar}}.dump());
  // A missed threshold is a normal answer with "hold" and no trade detail, not an error.
  EXPECT_EQ(hi.at("action"), "hold");
  EXPECT_EQ(hi.at("pattern").at("matched"), false);
  EXPECT_EQ(hi.at("detail"), json());

  // An unknown pattern is reported as 404 even though the request has no bar either.
  EXPECT_EQ(refused("/api/signal", R"({"pattern_id":"gone"})"),
            std::make_pair(404, std::string("Pattern 'gone' not found. See GET /api/patterns/library.")));
  EXPECT_EQ(refused("/api/signal", json{{"pattern_id", "live_lo"}, {"symbol", "SPX-1"}, {"bar", bar}}.dump()),
            std::make_pair(400, std::string("Pattern 'live_lo' was researched for symbol='SPX', got 'SPX-1'.")));
  // Naming a pattern and a report together is refused, and the unknown report "x" is not
  // mentioned.
  EXPECT_EQ(refused("/api/signal", json{{"pattern_id", "live_lo"}, {"report_id", "x"}}.dump()),
            std::make_pair(400, std::string("Provide pattern_id, report_id, or strategy_json \u2014 exactly one "
                                            "strategy source.")));
}

}  // namespace
}  // namespace zeph::testing
