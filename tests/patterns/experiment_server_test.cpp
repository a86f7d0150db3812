// Pattern features and the pattern experiment as users meet them: `zeph run` on a loopback port with a scratch data
// folder, the S&P 500 example loaded over the API, curl for the routes, headless Chromium's EventSource for the
// experiment's event, the stores read back from the data folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "data/bar_files.h"
#include "engine/settings_registry.h"
#include "fakes/headless_browser.h"
#include "test_support.h"
#include "zeph_process.h"

namespace zeph::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The server loads this file by path and the tests read the same file directly, so expected values
// come from the very bars the server holds.
const std::string kPlain = (fs::path(ZEPH_SOURCE_DIR) / "examples/sp500.csv").string();
// The start of 2011 in UTC, as Unix seconds. The tests use it as the time from which a pattern may
// be applied; earlier bars must not receive a value.
constexpr std::int64_t k2011 = 1293840000;

// Each test starts its own server with its own folders. A test must call start() before any
// request, because the helpers use the port without checking it, and load() before anything that
// needs bars.
class ExperimentServer : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, which is then read back from the process. The ASSERT
  // at the end leaves this function but not the calling test, so a failed start is followed by
  // further errors there.
  void start(EnvOverrides extra = {}, std::vector<std::string> args = {"run", "--port", "0", "--api-only"}) {
    // emplace does not replace an existing key, so a value that the test passes in wins over these
    // defaults.
    extra.emplace("HOME", home_.path().string());
    extra.emplace("XDG_DATA_HOME", (home_.path() / "data").string());
    extra.emplace("MERVO_MNEMA", "off");
    proc_ = std::make_unique<ZephProcess>(args, extra, work_.path());
    port_ = proc_->wait_for_port();
    ASSERT_TRUE(port_) << proc_->out() << proc_->err();
  }
  // Status and parsed envelope.
  std::pair<int, json> post(const std::string& path, const json& body) {
    // Sent without an API key, which the test of the configured key relies on.
    HttpResult r =
        curl(*port_, path, {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body.dump()});
    // With these arguments a body that is not JSON gives a discarded value and no exception. The
    // callers therefore check for an object before they look inside.
    return {r.status, json::parse(r.body, nullptr, false)};
  }
  // Returns the data part of the envelope. A wrong status marks the test as failed but does not
  // stop it, and the caller may get a null value; tests that read deep into the answer assert that
  // it is an object first.
  json ok(const std::string& path, const json& body) {
    auto [status, env] = post(path, body);
    EXPECT_EQ(status, 200) << path << " " << env.dump().substr(0, 400);
    return env.is_object() ? env["data"] : json();
  }
  // Returns the message so that the caller can compare the full text, while the status is checked
  // here. The placeholder keeps a missing message visible in the failure output.
  std::string refused(const std::string& path, const json& body, int status) {
    auto [got, env] = post(path, body);
    EXPECT_EQ(got, status) << path << " " << env.dump().substr(0, 400);
    return env.is_object() && env["message"].is_string() ? env["message"].get<std::string>() : "<no message>";
  }
  void load() { ok("/api/load-data", {{"path", kPlain}}); }
  // Reads the store from disk and not through the API, so the tests see what was really saved.
  json reports_file() const { return json::parse(slurp(home_.path() / "data/mervo/reports.json")); }
  std::vector<std::string> columns() {
    return json::parse(curl(*port_, "/api/dataset-info").body)["data"]["columns"].get<std::vector<std::string>>();
  }

  // Members are destroyed in reverse order. Declaring the folders before the process means that
  // the process object goes first, while its folders still exist.
  TempDir home_;
  TempDir work_;
  std::unique_ptr<ZephProcess> proc_;
  std::optional<std::uint16_t> port_;
  const std::vector<Bar> bars_ = *load_csv_bars(kPlain);
};

// Takes n closes beginning at index from: 200 and 30 give bars 200 to 229. The caller must keep
// the range inside the data, as the index is not checked.
json query_closes(const std::vector<Bar>& bars, std::size_t from, std::size_t n) {
  json out = json::array();
  for (std::size_t i = from; i < from + n; ++i) out.push_back(bars[i].close);
  return out;
}

TEST_F(ExperimentServer, MaterialisesEveryQueryKindUnderItsName) {
  start();
  const json closes = {{"query_closes", query_closes(bars_, 200, 30)}, {"available_from_timestamp", k2011}};
  // The body is valid, so the refusal comes from the missing dataset. The malformed body that
  // follows gets 422 although no dataset is loaded either, which shows that the body is read
  // first.
  EXPECT_EQ(refused("/api/patterns/materialize", closes, 412), "No dataset loaded");
  EXPECT_EQ(curl(*port_, "/api/patterns/materialize",
                 {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", R"({"query_closes":[]})"})
                .status,
            422);  // the extractor refuses a body without its availability time
  load();

  const json a = ok("/api/patterns/materialize", closes);
  EXPECT_THAT(a["feature_name"].get<std::string>(), StartsWith("pattern_similarity_"));
  // The prefix has 19 characters, which leaves 12 for the generated ending.
  EXPECT_EQ(a["feature_name"].get<std::string>().size(), 31u);
  EXPECT_EQ(a["method"], "frozen_z_normalized_close_shape_rolling_v1");
  EXPECT_GE(a["first_computed_timestamp"].get<std::int64_t>(), k2011);  // nothing before the boundary
  // Each bar is counted exactly once, either as computed or as left out for warm-up or for lying
  // before the availability time.
  EXPECT_EQ(a["computed_rows"].get<std::uint64_t>() + a["warmup_or_embargoed_rows"].get<std::uint64_t>(),
            bars_.size());
  // The generated name follows from the query, so repeating the request meets the column it made
  // before. Replacing that column has to be asked for explicitly.
  EXPECT_EQ(refused("/api/patterns/materialize", closes, 409),
            "feature '" + a["feature_name"].get<std::string>() + "' already exists; pass overwrite=true to replace it");
  json again = closes;
  again["overwrite"] = true;
  EXPECT_EQ(ok("/api/patterns/materialize", again)["overwritten"], true);

  // A query of two candles, available from time 0 so that no bar is held back by the boundary. The
  // spaces around the name are there to show that it is trimmed.
  const json candles = {{"candles", json::array({{{"open", 100}, {"high", 104}, {"low", 99}, {"close", 103}},
                                                 {{"open", 103}, {"high", 103.5}, {"low", 97}, {"close", 98}}})},
                        {"available_from_timestamp", 0},
                        {"feature_name", " engulf_2 "}};
  const json b = ok("/api/patterns/materialize", candles);
  EXPECT_EQ(b["feature_name"], "engulf_2");
  EXPECT_EQ(b["method"], "frozen_candlestick_geometry_rolling_v1");
  EXPECT_EQ(b["first_computed_timestamp"], bars_[1].timestamp);  // the first full window from the first bar on

  // Drawn channels may come with closes and a constraint and still count as one query. The
  // channels may also differ in length, here 12 points for the close and 5 for the rsi.
  const json sketch = {{"channels", {{"close", {1, 2, 3, 2, 1, 2, 3, 4, 5, 6, 5, 4}}, {"rsi", {30, 40, 50, 60, 70}}}},
                       {"query_closes", query_closes(bars_, 0, 12)},
                       {"constraints", json::array({{{"feature", "rsi_14"}, {"operator", "<"}, {"value", 70}}})},
                       {"available_from_timestamp", k2011}};
  const json c = ok("/api/patterns/materialize", sketch);
  EXPECT_THAT(c["feature_name"].get<std::string>(), StartsWith("pattern_composite_"));
  EXPECT_EQ(c["method"], "frozen_multichannel_shape_rolling_v2");
  EXPECT_EQ(c["query_length"], 12);

  // Candles together with channels are two kinds of query in one body, and the server refuses to
  // choose between them.
  json both = candles;
  both["channels"] = sketch["channels"];
  EXPECT_EQ(refused("/api/patterns/materialize", both, 400),
            "provide exactly one query type: candles, channels, or query_closes");
  EXPECT_EQ(refused("/api/patterns/materialize",
                    {{"query_closes", query_closes(bars_, 0, 20)}, {"available_from_timestamp", std::int64_t{1000000000000}}}, 400),
            "available_from_timestamp is after the loaded dataset");
  // An answer could name a column that was not added, so the names are also looked up in the
  // dataset itself.
  const auto cols = columns();
  for (const auto& name : {a["feature_name"], b["feature_name"], c["feature_name"]})
    EXPECT_NE(std::find(cols.begin(), cols.end(), name.get<std::string>()), cols.end()) << name;
}

TEST_F(ExperimentServer, ExperimentsArchiveOneReportLinkTheirCardAndRestoreAfterAReload) {
  start();
  load();
  // Counted before the experiment, so that the later check measures what this one request adds.
  const auto before = reports_file().size();
  const json long_req = {{"query_closes", query_closes(bars_, 100, 20)},
                         {"available_from_timestamp", k2011},
                         {"direction", "long"},
                         {"similarity_threshold", 0.5},
                         {"commission", 0.0005},
                         {"slippage", 0.0005},
                         {"max_hold_bars", 10}};
  const json x = ok("/api/patterns/experiment", long_req);
  ASSERT_TRUE(x.is_object());
  // The baseline holds long over the slice: buy and hold less the round trip's costs.
  std::size_t start_i = 0;
  while (bars_[start_i].timestamp < k2011) ++start_i;
  // The return in percent from the first bar inside the window to the last bar: a rise from 100 to
  // 150 gives 50. The tolerance of 3 points leaves room for trading costs.
  const double hold = (bars_.back().close / bars_[start_i].close - 1.0) * 100.0;
  EXPECT_NEAR(x["directional_baseline"]["metrics"]["return_pct"].get<double>(), hold, 3.0);
  // The window opens at the first bar at or after the availability time and runs to the end of the
  // data.
  EXPECT_EQ(x["evaluation_window"]["start_index_in_loaded_dataset"], start_i);
  EXPECT_EQ(x["evaluation_window"]["bars"], bars_.size() - start_i);
  EXPECT_EQ(x["reasons"].size(), 9u);
  EXPECT_EQ(x["report"]["kind"], "backtest");
  EXPECT_EQ(x["report"]["research"]["kind"], "pattern_experiment");
  EXPECT_EQ(x["report"]["research"]["pattern_spec"]["feature_name"], x["feature"]["feature_name"]);
  EXPECT_TRUE(x["probe"]["trades"].is_number_integer());
  EXPECT_EQ(x["report"]["costs"]["commission"], 0.0005);
  // The experiment records every setting a report records, as its runs used it: the strategy's value where the
  // strategy gives one, the report's costs otherwise.
  for (const SettingSpec& s : engine_settings()) {
    // Settings that reports do not record need not appear in the experiment, so they are skipped.
    if (!s.recorded) continue;
    const std::string key(s.key);
    // The strategy is asked first. The contains check is needed because the answer is const here,
    // and reading a missing key from a const object is not allowed by the JSON library.
    const json& used = x["strategy_json"].contains(key) ? x["strategy_json"][key] : x["report"]["costs"][key];
    EXPECT_EQ(x["frozen_parameters"][key], used) << key;
    EXPECT_EQ(x["report"]["research"]["frozen_parameters"][key], used) << key;
  }
  const json stored = reports_file();
  ASSERT_EQ(stored.size(), before + 1) << "one report, the runs archive nothing";
  // The newest report stands first in the file.
  EXPECT_EQ(stored[0]["id"], x["report"]["id"]);
  EXPECT_FALSE(fs::exists(home_.path() / "data/mervo/completed_jobs.json"));

  // The same frozen pattern again: its generated column exists.
  EXPECT_THAT(refused("/api/patterns/experiment", long_req, 409), StartsWith("feature 'pattern_similarity_"));

  // The card starts with one piece of evidence, to show that the experiment appends to the list
  // and does not replace it.
  const json card = ok("/api/hypotheses", {{"title", "Tops after a rally fade"}, {"evidence", {"seed"}}});
  // The direction is given as "bearish" on purpose. The entry rule checked below must then carry
  // the short signal.
  const json short_req = {{"query_closes", query_closes(bars_, 300, 20)},
                          {"available_from_timestamp", k2011},
                          {"direction", "bearish"},
                          {"similarity_threshold", 0.6},
                          {"commission", 0.0005},
                          {"run_robustness", false},
                          {"update_canvas", true},
                          {"hypothesis_id", card["id"]}};
  const json y = ok("/api/patterns/experiment", short_req);
  ASSERT_TRUE(y.is_object());
  const json& update = y["canvas_update"];
  EXPECT_THAT(update["status"].get<std::string>(), ::testing::AnyOf("watch", "promoted", "rejected"));
  // One seed entry plus the nine reasons make ten. The seed stays at index 0, so the last reason,
  // index 8, lands at index 9 with its prefix.
  ASSERT_EQ(update["evidence"].size(), 10u);
  EXPECT_EQ(update["evidence"][0], "seed");
  EXPECT_EQ(update["evidence"][9], "pattern experiment: " + y["reasons"][8].get<std::string>());
  EXPECT_EQ(update["report_ids"], json::array({y["report"]["id"]}));
  EXPECT_EQ(y["strategy_json"]["entry_rules"][0]["signal"], "pattern_short");
  // The answer and the saved card must agree, so the link to the report is also checked in the
  // file.
  const json cards = json::parse(slurp(home_.path() / "data/mervo/hypotheses.json"));
  EXPECT_EQ(cards[0]["report_ids"], update["report_ids"]);
  EXPECT_EQ(cards[0]["status"], update["status"]);

  // A reload drops the column; re-running the report's equity rebuilds it.
  load();
  // The name is kept from the experiment's answer, because it has to be looked up in the columns
  // both before and after the rebuild.
  const std::string feature = y["feature"]["feature_name"];
  auto cols = columns();
  EXPECT_EQ(std::find(cols.begin(), cols.end(), feature), cols.end());
  // The request has an empty body, so what is needed to rebuild the column has to come from the
  // stored report.
  const json eq = ok("/api/reports/" + y["report"]["id"].get<std::string>() + "/equity", json::object());
  EXPECT_FALSE(eq["equity_curve"].empty());
  // The list is fetched again because the earlier copy was taken before the column was rebuilt.
  cols = columns();
  EXPECT_NE(std::find(cols.begin(), cols.end(), feature), cols.end());
}

// A condition reads the bar's own values and the strategy variables before any column, so a pattern column under
// one of their names would be traded as the bar's close, the drawdown, … Every route that names a pattern column
// refuses those names before any work, and nothing is added, archived or saved.
TEST_F(ExperimentServer, PatternColumnsMayNotTakeTheNameOfABarValueOrAVariable) {
  start();
  load();
  // Whole documents are kept, not just their sizes, so a replaced or altered report would also be
  // noticed.
  const auto reports_before = reports_file();
  const auto columns_before = columns();
  // Candles may also be written as plain arrays of open, high, low and close. These are the same
  // two candles that another test gives as objects.
  const json candles = json::array({{100, 104, 99, 103}, {103, 103.5, 97, 98}});
  // Overwriting is allowed here and in the next body, so a refusal cannot come from a column that
  // already exists and must be about the name.
  const json experiment = {{"candles", candles},           {"available_from_timestamp", k2011},
                           {"direction", "short"},         {"similarity_threshold", 0.85},
                           {"overwrite_feature", true}};
  const json materialize = {{"candles", candles}, {"available_from_timestamp", k2011}, {"overwrite", true}};
  const json saved_signal = {{"name", "Engulfing"},
                             {"candles", candles},
                             {"available_from_timestamp", k2011},
                             {"similarity_threshold", 0.85},
                             {"direction", "short"}};
  const std::string bar = "is the name of a bar column, which strategy conditions read in place of a feature column; "
                          "choose another name";
  const std::string variable =
      "is the name of a strategy variable, which strategy conditions read in place of a feature column; choose "
      "another name";
  // Holds the name as sent, the name as it must appear in the message and the reason expected
  // after it. The first two differ when the sent name has spaces around it.
  struct Name {
    std::string given, shown, why;
  };
  const std::vector<Name> names = {{"close", "close", bar},
                                   {" timestamp ", "timestamp", bar},  // trimmed as every name is
                                   {"volume", "volume", bar},
                                   {"bars_held", "bars_held", variable},
                                   {"current_drawdown", "current_drawdown", variable}};
  for (const auto& [path, body] : {std::pair{"/api/patterns/experiment", experiment},
                                   {"/api/patterns/materialize", materialize}, {"/api/patterns/library", saved_signal}})
    for (const Name& n : names) {
      // Works on a copy, so that the name from one round does not stay in the body for the next.
      json named = body;
      named["feature_name"] = n.given;
      EXPECT_EQ(refused(path, named, 400), "feature_name '" + n.shown + "' " + n.why) << path << " " << n.given;
    }
  EXPECT_EQ(reports_file(), reports_before);
  EXPECT_EQ(columns(), columns_before);
  // The library file has not been created at all, so the refused signals left no trace on disk.
  EXPECT_FALSE(fs::exists(home_.path() / "data/mervo/pattern_library.json"));
  // The same pattern under a name of its own runs.
  json own = experiment;
  // Nothing but the name differs from the refused request, which shows that the rest of the body
  // was acceptable.
  own["feature_name"] = "engulf_y";
  EXPECT_EQ(ok("/api/patterns/experiment", own)["feature"]["feature_name"], "engulf_y");
}

// The Monte Carlo block feeds the verdict, so it is seeded (42 unless the request says otherwise): the same request
// gives the same answer, and the answer and the archived report say which seed made it.
TEST_F(ExperimentServer, TheSameRequestGivesTheSameAnswer) {
  start();
  load();
  // The request is sent several times, and each run after the first meets the column made before
  // it. Without permission to overwrite, those runs would be refused with 409.
  json req = {{"query_closes", query_closes(bars_, 100, 20)},
              {"available_from_timestamp", k2011},
              {"direction", "long"},
              {"similarity_threshold", 0.5},
              {"commission", 0.0005},
              {"slippage", 0.0005},
              {"max_hold_bars", 10},
              {"monte_carlo_iterations", 200},
              {"overwrite_feature", true}};
  // What may differ between two runs of one request: the report's identity and time, and whether the column was
  // there before.
  auto comparable = [](json x) {
    // The argument is a copy, so erasing fields leaves the original answer whole for the later
    // checks. The overwritten flag occurs twice, in the answer and again in the archived report,
    // and both have to go.
    x["report"].erase("id");
    x["report"].erase("created_at");
    x["feature"].erase("overwritten");
    x["report"]["research"]["feature"].erase("overwritten");
    return x;
  };
  const json a = ok("/api/patterns/experiment", req);
  // Without this check, two answers that both lack the Monte Carlo block would compare equal and
  // prove nothing about the seed.
  ASSERT_TRUE(a.is_object() && a["monte_carlo"].is_object()) << a.dump().substr(0, 400);
  EXPECT_EQ(a["seed"], 42);
  EXPECT_EQ(a["report"]["research"]["seed"], 42);
  const json b = ok("/api/patterns/experiment", req);
  // Compared through a plain truth check so that a failure prints just the differing fields and
  // not two complete answers.
  EXPECT_TRUE(comparable(a) == comparable(b)) << json::diff(comparable(a), comparable(b)).dump();

  req["seed"] = 7;
  const json c = ok("/api/patterns/experiment", req);
  EXPECT_EQ(c["seed"], 7);
  // A new seed must change the resampled figures, while the trades of the probe stay the same
  // because they do not depend on it.
  EXPECT_NE(c["monte_carlo"], a["monte_carlo"]);
  EXPECT_EQ(c["probe"], a["probe"]);  // only the resampling moved
  EXPECT_EQ(reports_file()[0]["research"]["seed"], 7);

  // The seed cannot be negative. The status is 422, as for other bodies that do not fit the
  // request's shape.
  req["seed"] = -1;
  EXPECT_EQ(post("/api/patterns/experiment", req).first, 422);
}

TEST_F(ExperimentServer, AConfiguredKeyGuardsBothRoutes) {
  // No dataset is loaded on purpose. A request with the right key then gets 412, which shows that
  // it passed the key check and reached the next one, while a request without the key stops at
  // 401.
  start({{"MERVO_API_KEY", "k-123"}});
  for (const char* path : {"/api/patterns/materialize", "/api/patterns/experiment"}) {
    // One body serves both routes, so it includes the direction that the experiment uses.
    const json body = {{"query_closes", query_closes(bars_, 0, 20)}, {"available_from_timestamp", 0},
                       {"direction", "long"}};
    EXPECT_EQ(refused(path, body, 401), "Missing or invalid API key.") << path;
    HttpResult keyed = curl(*port_, path,
                            {"-X", "POST", "-H", "Content-Type: application/json", "-H", "x-api-key: k-123",
                             "--data-binary", body.dump()});
    EXPECT_EQ(keyed.status, 412) << path << keyed.body;
  }
}

// The page reports that it is ready only after its event stream is open, so the test cannot start
// the experiment too early and miss the event. It sends the first matching event back as an action
// and closes the stream first, so there is a single echo.
constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>experiment</title></head><body><script>
const post = (action) => fetch('/api/ui-action', {
  method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify({action})});
const stream = new EventSource('/api/events');
stream.onopen = () => post('page_ready');
stream.onmessage = (e) => {
  if (JSON.parse(e.data).event_type !== 'pattern_experiment_completed') return;
  stream.close();
  post('echo:' + e.data);
};
</script></body></html>
)";

TEST_F(ExperimentServer, ChromiumReceivesTheExperimentEvent) {
  if (chromium_executable().empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh)";
  // The page is written before the server starts, into the folder that the server runs in. This
  // test also leaves out the flag that limits the server to its API, since the browser has to load
  // the page from it.
  fs::create_directories(work_ / "dist");
  write_text(work_ / "dist/index.html", kPage);
  start({}, {"run", "--port", "0"});
  TempDir browser_dir;
  auto browser = open_headless_page("http://127.0.0.1:" + std::to_string(*port_) + "/", browser_dir.path());
  ASSERT_TRUE(browser->started());
  // The experiment must wait for this signal. An event sent before the stream is open might not
  // reach the page.
  ASSERT_TRUE(wait_for_action(*port_, "page_ready", 300s)) << browser->output();
  load();
  // The direction is given as "1", another accepted spelling. Robustness runs are switched off,
  // which is why the summary checked at the end must say that they are incomplete.
  const json x = ok("/api/patterns/experiment", {{"query_closes", query_closes(bars_, 100, 20)},
                                                  {"available_from_timestamp", k2011},
                                                  {"direction", "1"},
                                                  {"similarity_threshold", 0.5},
                                                  {"run_robustness", false}});
  auto echo = wait_for_action(*port_, "echo:", 300s);
  ASSERT_TRUE(echo) << browser->output() << proc_->err();
  // Skips the five characters of the "echo:" prefix; what remains is the event exactly as the
  // browser received it.
  const json e = json::parse(echo->substr(5));
  EXPECT_EQ(e["type"], "AGENT_RESEARCH_EVENT");
  EXPECT_EQ(e["title"], "Pattern experiment \u00b7 " + x["verdict"].get<std::string>());
  const std::string verdict = x["verdict"];
  // The event passes on just two verdicts under their own names. Any other verdict is shown as
  // "failed".
  EXPECT_EQ(e["status"], verdict == "promoted" || verdict == "rejected" ? verdict : "failed");
  EXPECT_EQ(e["metrics"]["report_id"], x["report"]["id"]);
  EXPECT_TRUE(e["metrics"]["trades"].is_number_integer());
  EXPECT_THAT(e["summary"].get<std::string>(),
              StartsWith("Frozen pattern validated on post-availability window \u00b7 return "));
  EXPECT_THAT(e["summary"].get<std::string>(), ::testing::EndsWith(" trades \u00b7 WFA/MC incomplete"));
}

}  // namespace
}  // namespace zeph::testing
