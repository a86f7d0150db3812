// The pattern routes as users meet them: `zeph run` on a loopback port with a scratch data folder, the S&P 500
// example loaded over the API, every route spoken to with curl, events read from /api/events (curl and headless
// Chromium's EventSource), hypothesis cards read back from hypotheses.json.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/json_writer.h"
#include "data/bar_files.h"
#include "fakes/headless_browser.h"
#include "patterns/analogues.h"
#include "patterns/candlesticks.h"
#include "patterns/discovery.h"
#include "patterns/sketch.h"
#include "test_support.h"
#include "zeph_process.h"

namespace zeph::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The server loads this file by path and the test reads the same file in its own process, which is
// what allows their answers to be compared.
const std::string kPlain = (fs::path(ZEPH_SOURCE_DIR) / "examples/sp500.csv").string();

// Builds the curl arguments for a JSON POST. The extra arguments go at the end, which is how a
// test adds its API key header; --data-binary sends the body without changing it.
std::vector<std::string> post(const std::string& body, std::vector<std::string> more = {}) {
  std::vector<std::string> a = {"-X", "POST",       "-H", "Content-Type: application/json", "--data-binary",
                                body, "--max-time", "120"};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// The envelope's data exactly as written (key order included).
std::string raw_data(const std::string& body) {
  // The data is cut out as text because parsing and dumping it again could change key order and
  // number format, which the callers compare. The tail is searched from the end, so the same text
  // inside the data would not cut it short. Any other body comes back behind a marker, which makes
  // a failed comparison show what was received.
  const std::string head = R"({"status":"success","data":)";
  const std::size_t end = body.rfind(R"(,"message":null,"source":"zeph-cli")");
  if (!body.starts_with(head) || end == std::string::npos) return "<not a success envelope> " + body.substr(0, 300);
  return body.substr(head.size(), end - head.size());
}

// Picks the events of one type out of raw event-stream text, in the order received. Text that does
// not parse gives a discarded value instead of an exception and is skipped. If the last line has
// no newline, end is npos: substr then runs to the end of the text and the next find stops the
// loop.
std::vector<json> research_events(const std::string& stream, const std::string& event_type) {
  std::vector<json> out;
  std::size_t pos = 0;
  while ((pos = stream.find("data: ", pos)) != std::string::npos) {
    const std::size_t end = stream.find('\n', pos);
    const json e = json::parse(stream.substr(pos + 6, end - pos - 6), nullptr, false);
    if (e.is_object() && e.value("event_type", "") == event_type) out.push_back(e);
    pos = end;
  }
  return out;
}

// A test calls start() first and then load() if it needs bars, because the request helpers use the
// port that start() finds. The server is a separate process, so the tests see its state through
// HTTP answers, events and the files under store().
class PatternServer : public ::testing::Test {
 protected:
  // Port 0 lets the system choose a free port, which is then read back from the process. Both home
  // variables point into the scratch folder to keep the server off the user's own data. emplace
  // does not replace an existing key, so a value passed in extra wins over these defaults.
  void start(EnvOverrides extra = {}, std::vector<std::string> args = {"run", "--port", "0", "--api-only"}) {
    extra.emplace("HOME", home_.path().string());
    extra.emplace("XDG_DATA_HOME", (home_.path() / "data").string());
    extra.emplace("MERVO_MNEMA", "off");
    proc_ = std::make_unique<ZephProcess>(args, extra, work_.path());
    port_ = proc_->wait_for_port();
    ASSERT_TRUE(port_) << proc_->out() << proc_->err();
  }
  HttpResult call(const std::string& path, const std::string& body, std::vector<std::string> more = {}) {
    return curl(*port_, path, post(body, std::move(more)));
  }
  // The data of a 200 answer, as written.
  std::string ok(const std::string& path, const std::string& body) {
    // The status is checked with EXPECT, so the data is still returned after a failure; a body
    // that is not a success envelope then shows up in the caller's comparison.
    HttpResult r = call(path, body);
    EXPECT_EQ(r.status, 200) << path << " " << body << "\n" << r.body.substr(0, 400);
    return raw_data(r.body);
  }
  // Returns the message of the error envelope, or the raw body if it is not a JSON object, so that
  // a comparison against the expected text shows what came instead.
  std::string refused(const std::string& path, const std::string& body, int status) {
    HttpResult r = call(path, body);
    EXPECT_EQ(r.status, status) << path << " " << body << "\n" << r.body.substr(0, 400);
    const json e = json::parse(r.body, nullptr, false);
    return e.is_object() ? e.value("message", std::string("<no message>")) : r.body;
  }
  // Needs a started server. The search routes work on the dataset loaded here and answer 412 until
  // there is one.
  void load() { ok("/api/load-data", json{{"path", kPlain}}.dump()); }
  fs::path store() const { return home_.path() / "data" / "mervo"; }

  TempDir home_;
  TempDir work_;
  // Declared after the two folders and so destroyed before them, since members are destroyed in
  // reverse order. The process object is gone by the time its home and working folders are
  // removed.
  std::unique_ptr<ZephProcess> proc_;
  std::optional<std::uint16_t> port_;
};

TEST_F(PatternServer, SearchesAnswerAsTheirBodiesOnTheLoadedDataset) {
  start();
  // The tap is opened before the first request, so an event sent by one of the refused searches
  // would be in its text.
  EventTap before(*port_);
  for (const char* route :
       {"/api/patterns/analogues", "/api/patterns/candlesticks", "/api/patterns/sketch", "/api/patterns/discover"})
    EXPECT_EQ(refused(route, "{}", 412), "No dataset loaded") << route;
  // The extractors refuse before the handler, even with no dataset.
  HttpResult bad = call("/api/patterns/analogues", R"({"top_k":"many"})");
  // A wrong value type gets 422 even though no dataset is loaded, while a valid body gets 412.
  // That difference proves that the body is read before the dataset is looked up.
  EXPECT_EQ(bad.status, 422);
  EXPECT_THAT(bad.body, HasSubstr("top_k"));
  EXPECT_EQ(call("/api/patterns/sketch", R"({"query_length":null})").status, 412);  // a null is a key left out
  // A key given twice is refused instead of letting one of the two values win. On the next line,
  // text that is not JSON at all gets 400.
  EXPECT_EQ(call("/api/patterns/discover", R"({"top_n":1,"top_n":2})").status, 422);
  EXPECT_EQ(call("/api/patterns/candlesticks", "{", {}).status, 400);
  // Without the header that post() adds, curl labels the body as form data, and the route refuses
  // that content type.
  EXPECT_EQ(curl(*port_, "/api/patterns/analogues", {"-X", "POST", "--data-binary", "{}"}).status, 415);

  load();
  EXPECT_EQ(refused("/api/patterns/analogues", R"({"forecast_horizons":[0,0]})", 400),
            "forecast_horizons must contain at least one positive horizon");
  EXPECT_EQ(refused("/api/patterns/candlesticks", R"({"preset":"marubozu"})", 400).substr(0, 25),
            "unknown candlestick prese");
  EXPECT_EQ(refused("/api/patterns/sketch", R"({"channels":{"macd":[1,2,3]}})", 400), "channel 'macd' is not loaded");
  // The marker is sent after the refusals and the stream is read up to it. The absence of a search
  // event is therefore shown by order in the stream and not by waiting for some time.
  EXPECT_EQ(before.until(mark_events(*port_, "refusals_sent")).find("AGENT_RESEARCH_EVENT"), std::string::npos)
      << "a refused search sends no event";

  // Each answer is the search body's answer on the same bars, byte for byte.
  const std::vector<Bar> bars = *load_csv_bars(kPlain);
  // A second tap is opened after the refusals and the load, so that one() below can demand exactly
  // one event of each search type.
  EventTap events(*port_);
  // The repeated 4 and the oversized 1000 are sent on purpose: the event summary below must show
  // the horizons as [4, 24, 300], that is sorted, without duplicates and capped.
  const std::string analogue_body = R"({"query_length":30,"forecast_horizons":[24,4,4,1000],"top_k":7})";
  PatternAnalogueRequest a;
  a.query_length = 30;
  a.forecast_horizons = {24, 4, 4, 1000};
  a.top_k = 7;
  EXPECT_EQ(ok("/api/patterns/analogues", analogue_body), to_json(*find_pattern_analogues_in_bars(bars, a)));

  CandlestickPatternRequest c;
  // The preset is found despite its blanks and capitals, yet the event's hypothesis repeats it as
  // sent. This is why the expected text there has a blank before the closing bracket.
  c.preset = " Morning-Star ";
  c.forecast_horizons = {500, 12, 12};
  EXPECT_EQ(ok("/api/patterns/candlesticks", R"({"preset":" Morning-Star ","forecast_horizons":[500,12,12]})"),
            to_json(*search_candlestick_patterns_in_bars(bars, c)));

  PatternSketchRequest s;
  // The preset brings in the close channel next to the drawn rsi, so the event must list close and
  // rsi. The operator is sent with blanks and capitals to show that it is normalised.
  s.preset = "V";
  s.channels = {{"rsi", {30, 70, 40}}};
  s.constraints = {{"volume", " GTE ", 0, {}}};
  EXPECT_EQ(
      ok("/api/patterns/sketch",
         R"({"preset":"V","channels":{"rsi":[30,70,40]},"constraints":[{"feature":"volume","operator":" GTE ","value":0}]})"),
      to_json(*search_pattern_sketch_in_data(bars, nullptr, s)));

  PatternHypothesisDiscoveryRequest d;
  d.top_n = 3;
  EXPECT_EQ(ok("/api/patterns/discover", R"({"top_n":3})"), to_json(*discover_pattern_hypotheses_in_bars(bars, d)));

  // Reading up to a marker sent after the four searches gives a stream that holds their events,
  // without guessing a delay.
  const std::string stream = events.until(mark_events(*port_, "searches_sent"));
  // Fails if a search sent no event or more than one. With none it returns a null value, so the
  // checks that follow report failures instead of reading past an empty vector.
  auto one = [&](const std::string& type) {
    auto all = research_events(stream, type);
    EXPECT_EQ(all.size(), 1u) << type << "\n" << stream.substr(0, 2000);
    return all.empty() ? json() : all[0];
  };
  const json ae = one("pattern_analogues_search");
  EXPECT_EQ(ae["title"], "Pattern analogues found");
  EXPECT_THAT(
      ae["summary"].get<std::string>(),
      ::testing::MatchesRegex("[0-9]+ historical shape matches \u00b7 bias [a-z_]+ \u00b7 horizons \\[4, 24, 300\\]"));
  EXPECT_EQ(ae["metrics"]["query_length"], 30);
  EXPECT_EQ(ae["status"], "active");
  EXPECT_EQ(ae["source"], "engine");
  const json ce = one("pattern_candlestick_search");
  EXPECT_EQ(ce["hypothesis"],
            "Scale-free OHLC geometry search (preset: Morning-Star ); freeze candles + threshold before validation.");
  EXPECT_THAT(ce["summary"].get<std::string>(), ::testing::StartsWith("3-candle search \u00b7 "));
  EXPECT_EQ(ce["metrics"]["combination_length"], 3);
  const json se = one("pattern_sketch_search");
  EXPECT_THAT(se["summary"].get<std::string>(), ::testing::StartsWith("Sketch channels [close+rsi] \u00b7 "));
  EXPECT_EQ(se["metrics"]["channels"], json::array({"close", "rsi"}));
  const json de = one("pattern_discovery");
  EXPECT_THAT(de["summary"].get<std::string>(), HasSubstr(" canvas drafts saved"));
  // The request did not set persist_top, so no draft may be saved, although the summary still has
  // its phrase about saved drafts.
  EXPECT_EQ(de["metrics"]["persisted"], 0);
}

TEST_F(PatternServer, DiscoverySavesItsTopDraftsAsHypothesisCards) {
  start();
  load();
  // Five candidates are asked for but two saved, which leaves a third candidate to show what an
  // unsaved one looks like.
  const json r = json::parse(call("/api/patterns/discover", R"({"persist_top":2,"top_n":5})").body)["data"];
  ASSERT_EQ(r["persisted_hypothesis_ids"].size(), 2u) << r.dump().substr(0, 500);
  const json cards = json::parse(slurp(store() / "hypotheses.json"));
  ASSERT_EQ(cards.size(), 2u);
  // Follows one id through three places: the candidate, the answer's list of saved ids and the
  // card on disk. The ids must be in candidate order.
  for (int i = 0; i < 2; ++i) {
    const json& cand = r["candidates"][i];
    EXPECT_EQ(cand["persisted_hypothesis_id"], r["persisted_hypothesis_ids"][i]);
    // The card is looked up by id, so the test does not depend on the order in which the store
    // writes its cards.
    const json* card = nullptr;
    for (const auto& c : cards)
      if (c["id"] == cand["persisted_hypothesis_id"]) card = &c;
    ASSERT_NE(card, nullptr);
    EXPECT_EQ((*card)["title"], cand["canvas_draft"]["title"]);
    EXPECT_EQ((*card)["status"], "active");
    EXPECT_EQ((*card)["family"], "Historical Pattern");
    EXPECT_EQ((*card)["evidence"], cand["canvas_draft"]["evidence"]);
    EXPECT_EQ((*card)["flags"], cand["canvas_draft"]["flags"]);
  }
  // An unsaved candidate lacks the key altogether; it is not written as null.
  EXPECT_FALSE(r["candidates"][2].contains("persisted_hypothesis_id"));
  // Saving the same motifs again makes second cards: duplicates are allowed.
  call("/api/patterns/discover", R"({"persist_top":2,"top_n":5})");
  EXPECT_EQ(json::parse(slurp(store() / "hypotheses.json")).size(), 4u);
}

// A random walk as a CSV file that the load route accepts.
std::string walk_csv(std::size_t n) {
  std::string csv = "timestamp,open,high,low,close,volume\n";
  double p = 100.0;
  for (std::size_t i = 0; i < n; ++i) {
    // The step depends on the index alone, so the file is the same in every run. Bar 0 moves by
    // -0.7 * 1.0, from 100 to 99.3; the next bar opens at that close.
    const double next = p + ((i * 7919) % 13 < 6 ? -0.7 : 0.8) * (1.0 + static_cast<double>(i % 5) / 10.0);
    // High and low lie 0.5 outside the larger and smaller of open and close, so each candle is
    // well formed. For bar 0 that gives a high of 100.5 and a low of 98.8. Timestamps are one day
    // apart.
    csv += fmt::format("{},{},{},{},{},1000\n", 1600000000 + 86400 * static_cast<std::int64_t>(i), p,
                       std::max(p, next) + 0.5, std::min(p, next) - 0.5, next);
    p = next;
  }
  return csv;
}

TEST_F(PatternServer, MotifAnchorsFollowTheLoadedLength) {
  start();
  struct Case {
    std::size_t bars;
    int status;
    std::string expect;  // the message, or the anchors evaluated
  };
  // 486 and 487 bars are the two sides of the limit: one bar more turns the refusal into a single
  // anchor. At 500 bars there are eleven.
  for (const auto& c : std::vector<Case>{
           {486, 400,
            "dataset too short for discovery: need at least 468 bars for q=40, horizon=12, and 8 independent matches"},
           {487, 200, "1"},
           {500, 200, "11"}}) {
    const fs::path f = work_ / ("walk" + std::to_string(c.bars) + ".csv");
    write_text(f, walk_csv(c.bars));
    // The same server takes one file after another, so a correct count also shows that a new load
    // replaces the earlier dataset.
    ok("/api/load-data", json{{"path", f.string()}}.dump());
    HttpResult r = call("/api/patterns/discover", "{}");
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 300);
    const json e = json::parse(r.body);
    if (c.status == 400)
      EXPECT_EQ(e["message"], c.expect);
    else
      EXPECT_EQ(std::to_string(e["data"]["anchors_evaluated"].get<int>()), c.expect);
  }
}

TEST_F(PatternServer, LibraryRoutesAndTheApiKey) {
  // Setting the key in the server's environment makes the saving, deleting and search routes ask
  // for it. The requests without a key must all end in 401.
  start({{"MERVO_API_KEY", "s3cret"}});
  const std::string body =
      R"({"name":"Hammer","candles":[[100,101,91,100.8]],"available_from_timestamp":5,"similarity_threshold":0.8,)"
      R"("direction":"long"})";
  HttpResult no_key = call("/api/patterns/library", body);
  EXPECT_EQ(no_key.status, 401);
  EXPECT_THAT(no_key.body, HasSubstr("Missing or invalid API key."));
  EXPECT_EQ(call("/api/patterns/analogues", "{}").status, 401);
  EXPECT_EQ(curl(*port_, "/api/patterns/library/x", {"-X", "DELETE"}).status, 401);
  // The refusal has to come before anything is stored, so the library file must not exist yet.
  EXPECT_FALSE(fs::exists(store() / "pattern_library.json"));

  const std::vector<std::string> key = {"-H", "x-api-key: s3cret"};
  HttpResult saved = call("/api/patterns/library", body, key);
  ASSERT_EQ(saved.status, 200) << saved.body;
  const std::string data = raw_data(saved.body);
  // Id and times are matched by form because they can differ between runs, while the feature name
  // is fixed. The candle sent as four numbers comes back as an object with a null volume, and
  // settings left out of the request appear with their defaults, such as 24 bars of holding time.
  EXPECT_THAT(
      data, ::testing::MatchesRegex(
                R"(\{"id":"pattern_[0-9a-f]{32}","name":"Hammer","feature_name":"candlestick_similarity_b55e881afb2d",)"
                R"("created_at":[0-9]+,"updated_at":[0-9]+,"channels":\{\},"candles":\[\{"open":100.0,"high":101.0,)"
                R"("low":91.0,"close":100.8,"volume":null\}\],"channel_weights":\{\},"constraints":\[\],)"
                R"("available_from_timestamp":5,"similarity_threshold":0.8,"direction":"long","max_hold_bars":24,)"
                R"("stop_loss_pct":null,"take_profit_pct":null,"position_size":1.0,"symbol":null,"interval":null,)"
                R"("dataset_sha256":null\})"));
  const std::string id = json::parse(data)["id"];
  HttpResult listed = curl(*port_, "/api/patterns/library");  // the list stays open
  EXPECT_EQ(listed.status, 200);
  // The listed entry must equal the answer to the save character for character, so both routes
  // write a pattern in the same way.
  EXPECT_EQ(raw_data(listed.body), "[" + data + "]");
  // This body has the required fields but neither candles nor channels, so it decodes and is
  // refused with 400 by the pattern rules. The body with just a name further down fails earlier,
  // with 422.
  HttpResult bad = call("/api/patterns/library",
                        R"({"name":"x","available_from_timestamp":5,"similarity_threshold":0.8,)"
                        R"("direction":"long"})",
                        key);
  EXPECT_EQ(bad.status, 400);
  EXPECT_THAT(bad.body, HasSubstr("provide exactly one pattern type: candles or channels"));
  EXPECT_EQ(call("/api/patterns/library", R"({"name":"x"})", key).status, 422);

  std::vector<std::string> del = {"-X", "DELETE", "-H", "x-api-key: s3cret"};
  // The key is valid here, so the 404 is about the unknown id and not about access.
  HttpResult missing = curl(*port_, "/api/patterns/library/nope", del);
  EXPECT_EQ(missing.status, 404);
  EXPECT_THAT(missing.body, HasSubstr("pattern signal not found"));
  HttpResult gone = curl(*port_, "/api/patterns/library/" + id, del);
  EXPECT_EQ(gone.status, 200);
  // A successful delete answers with the removed id as a JSON string, and the list is empty again
  // afterwards.
  EXPECT_EQ(raw_data(gone.body), "\"" + id + "\"");
  EXPECT_EQ(raw_data(curl(*port_, "/api/patterns/library").body), "[]");
}

// The page reports back through the ui-action route, which the test can wait on. It posts
// page_ready once its event stream is open, then echoes the text of the first analogue event. It
// closes the stream before the echo so that no later event is echoed as well.
constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>patterns</title></head><body><script>
const post = (action) => fetch('/api/ui-action', {
  method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify({action})});
const stream = new EventSource('/api/events');
stream.onopen = () => post('page_ready');
stream.onmessage = (e) => {
  if (JSON.parse(e.data).event_type !== 'pattern_analogues_search') return;
  stream.close();
  post('echo:' + e.data);
};
</script></body></html>
)";

TEST_F(PatternServer, ChromiumReceivesTheSearchEvent) {
  if (chromium_executable().empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh)";
  // The page is placed under dist in the server's working folder and the server is started without
  // --api-only, so that it serves the page itself. Page and API then share one origin.
  fs::create_directories(work_ / "dist");
  write_text(work_ / "dist/index.html", kPage);
  start({}, {"run", "--port", "0"});
  TempDir browser_dir;
  auto browser = open_headless_page("http://127.0.0.1:" + std::to_string(*port_) + "/", browser_dir.path());
  ASSERT_TRUE(browser->started());
  // The search must wait for this action. An event sent before the page's stream is open could be
  // missed, and the wait for the echo would then run into its time limit.
  ASSERT_TRUE(wait_for_action(*port_, "page_ready", 300s)) << browser->output();
  load();
  ok("/api/patterns/analogues", R"({"top_k":3})");
  auto echo = wait_for_action(*port_, "echo:", 300s);
  ASSERT_TRUE(echo) << browser->output() << proc_->err();
  // Drops the five characters of "echo:" to leave the event JSON as the browser received it.
  const json e = json::parse(echo->substr(5));
  EXPECT_EQ(e["type"], "AGENT_RESEARCH_EVENT");
  EXPECT_EQ(e["title"], "Pattern analogues found");
  EXPECT_EQ(e["hypothesis"], "Historical close-shape analogues are discovery evidence, not a trade signal.");
  EXPECT_THAT(e["summary"].get<std::string>(), HasSubstr(" historical shape matches \u00b7 bias "));
  // The three matches come from top_k. The request does not set the other two values, so they show
  // the defaults in use.
  EXPECT_EQ(e["metrics"], json({{"matches", 3}, {"min_similarity", 0.6}, {"query_length", 40}}));
}

}  // namespace
}  // namespace zeph::testing
