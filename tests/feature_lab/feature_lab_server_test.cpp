// The feature lab as users meet it: `zeph run --api-only` on a loopback port with a scratch data folder, datasets
// loaded over the API, every route spoken to with curl and the event stream read with `curl -N`.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "base/chacha.h"
#include "test_support.h"
#include "zeph_process.h"

namespace zeph::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// --data-binary sends the body byte for byte. Every body passed in starts with a brace, which
// matters because curl would read a leading @ as a file name.
std::vector<std::string> post(const std::string& body) {
  return {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body};
}

// Bars of a random walk with a look-ahead column (`future`, the next four bars' return in per cent, which any
// probe on it profits from), a noise column and a three-valued column.
void write_dataset(const fs::path& file, std::size_t n, std::uint64_t seed) {
  // A fixed seed gives the same bars on every run, so the verdicts and trade counts asserted below
  // stay stable.
  ChaCha12Rng rng(seed);
  std::vector<double> c(n);
  double p = 100.0;
  // Each step multiplies the running price by a factor centred on 1, from 0.98 to 1.02 for a draw
  // in [0, 1), so closes stay positive and can be divided by. All closes are drawn before any
  // noise value, because the look-ahead column needs later closes.
  for (auto& v : c) v = p *= 1.0 + (rng.uniform53() - 0.5) * 0.04;
  std::string text = "timestamp,open,high,low,close,volume,future,noise,regime\n";
  for (std::size_t i = 0; i < n; ++i) {
    // A bar opens at the previous close; the first has none and opens at its own close.
    const double open = i ? c[i - 1] : c[0];
    // Written as i + 4 < n rather than i < n - 4 because the unsigned subtraction would wrap for
    // fewer than four bars. A close of 100 followed four bars later by 103 gives 3; the last four
    // bars get 0.
    const double future = i + 4 < n ? (c[i + 4] / c[i] - 1) * 100 : 0.0;
    // Timestamps are one day apart in seconds. High and low are pushed 0.1 % beyond the larger and
    // smaller of open and close, so each bar stays consistent.
    text += fmt::format("{},{},{},{},{},1000,{},{},{}\n", 1600000000 + 86400 * static_cast<std::int64_t>(i), open,
                        std::max(open, c[i]) * 1.001, std::min(open, c[i]) * 0.999, c[i], future, rng.uniform53() - 0.5,
                        i % 3);
  }
  write_text(file, text);
}

// Each test gets its own server process and its own two scratch folders, so registry and reports
// never carry over between tests. Members are destroyed in reverse order, so proc_ goes before the
// folders the process works in.
class FeatureLabServer : public ::testing::Test {
 protected:
  // Must run before any other helper, since they all dereference port_. Port 0 lets the system
  // pick a free port, which is then learned from the process. The function returns void because
  // ASSERT_TRUE requires it.
  void start(EnvOverrides extra = {}) {
    extra.emplace("HOME", home_.path().string());
    extra.emplace("XDG_DATA_HOME", (home_.path() / "data").string());
    extra.emplace("MERVO_MNEMA", "off");
    proc_ = std::make_unique<ZephProcess>(std::vector<std::string>{"run", "--port", "0", "--api-only"}, extra,
                                          work_.path());
    port_ = proc_->wait_for_port();
    ASSERT_TRUE(port_) << proc_->out() << proc_->err();
  }
  HttpResult call(const std::string& path, const std::string& body) { return curl(*port_, path, post(body)); }
  // Posts a request that should succeed and returns the "data" member of the reply. Any other
  // status records a failure with the start of both bodies and yields null, so the test carries
  // on. The parse is told not to throw, so a non-JSON reply ends up as null too.
  json ok(const std::string& path, const std::string& body) {
    HttpResult r = call(path, body);
    EXPECT_EQ(r.status, 200) << path << " " << body.substr(0, 200) << "\n" << r.body.substr(0, 600);
    const json e = json::parse(r.body, nullptr, false);
    return r.status == 200 && e.is_object() ? e["data"] : json();
  }
  // The counterpart of ok for requests that should fail: checks the status and returns the reply's
  // message for comparison. A reply that is not a JSON object comes back raw, so the failed
  // comparison shows what the server really sent.
  std::string refused(const std::string& path, const std::string& body, int status) {
    HttpResult r = call(path, body);
    EXPECT_EQ(r.status, status) << path << " " << body.substr(0, 200) << "\n" << r.body.substr(0, 400);
    const json e = json::parse(r.body, nullptr, false);
    return e.is_object() ? e.value("message", std::string("<no message>")) : r.body;
  }
  // Lies under the XDG_DATA_HOME that start sets, which is why tests can read, edit and delete the
  // server's files directly.
  fs::path store() const { return home_.path() / "data" / "mervo"; }
  fs::path registry_file() const { return store() / "feature_registry.json"; }
  json list() { return json::parse(curl(*port_, "/api/feature-lab/registry").body)["data"]; }

  TempDir home_;
  TempDir work_;
  std::unique_ptr<ZephProcess> proc_;
  std::optional<std::uint16_t> port_;
};

// Returns the first row with that name, or null if there is none, so the assertions on a missing
// row fail by comparison.
json row_of(const json& rows, const std::string& feature) {
  for (const json& r : rows)
    if (r["feature"] == feature) return r;
  return json();
}

TEST_F(FeatureLabServer, RefusalsComeBeforeAnyWork) {
  start();
  // Opened before the first request so that an event from any of the refusals would be in the
  // stream checked at the end.
  EventTap events(*port_);
  // An empty object is an acceptable body, so only the missing dataset can refuse it. The
  // malformed bodies that follow are also sent with nothing loaded and still get 422, which shows
  // the body is checked before the dataset.
  EXPECT_EQ(refused("/api/feature-lab/analyze", "{}", 412), "No dataset loaded");
  // One body per kind of mistake: a negative count, a wrong type, a string in place of a list, a
  // repeated key and a number sent as text.
  for (const char* bad : {R"({"horizon":-1})", R"({"horizon":"x"})", R"({"features":"x"})", R"({"folds":1,"folds":2})",
                          R"({"take_profit_pct":"2"})"}) {
    HttpResult r = call("/api/feature-lab/analyze", bad);
    EXPECT_EQ(r.status, 422) << bad << " " << r.body;
    EXPECT_THAT(r.body, HasSubstr("Failed to deserialize the JSON body into the target type")) << bad;
  }
  const fs::path data = work_.path() / "lab.csv";
  // The 500 bars are a factor in the sample-step total quoted in the refusal below.
  write_dataset(data, 500, 1);
  ok("/api/load-data", json{{"path", data.string()}}.dump());
  // More neural training than the limit allows (100 columns × 8 folds × 7 seeds × 2 × 200 epochs × 500 bars; names
  // the dataset lacks count too), refused before stage 1.
  json names = json::array();
  for (int i = 0; i < 100; ++i) names.push_back("f" + std::to_string(i));
  // The message also pins the caps: 9 folds, 9 seeds and 900 epochs are counted as 8, 7 and 200.
  // Uncapped, the product would be 7290000000 instead of 1120000000.
  EXPECT_EQ(
      refused(
          "/api/feature-lab/analyze",
          json{{"neural_top_k", 100}, {"folds", 9}, {"neural_seeds", 9}, {"neural_epochs", 900}, {"features", names}}
              .dump(),
          400),
      "Feature lab request too large: the neural stage would train 1120000000 sample steps (at most 1000000000). "
      "Lower neural_top_k, neural_epochs, neural_seeds or folds, or set run_neural_validation=false.");
  // The marker is sent after the refusals, so reading up to it gives a bounded stretch of stream
  // in which absence can be asserted without a timeout.
  EXPECT_THAT(events.until(mark_events(*port_, "refusals_sent")), ::testing::Not(HasSubstr("feature_lab_result")));
}

TEST_F(FeatureLabServer, AnalysisRanksProbesAndRestoresTheDataset) {
  start();
  const fs::path data = work_.path() / "lab.csv", other = work_.path() / "other.csv";
  write_dataset(data, 700, 1);
  write_dataset(other, 500, 2);
  ok("/api/load-data",
     json{{"path", data.string()}, {"initial_capital", 50000}, {"commission", 0.001}, {"slippage", 0.0005}}.dump());
  // The rules read the noise column, so this backtest also depends on the dataset's extra columns
  // being present after the analysis.
  const std::string strategy = R"({"entry_long":"noise > 0.2","exit_long":"noise < -0.2"})";
  const json before = ok("/api/run-backtest", strategy);
  // Counted after the first backtest, so the comparison at the end covers only what follows.
  const std::size_t reports = json::parse(curl(*port_, "/api/reports").body)["data"].size();

  // The whole pipeline with its defaults: the neural check runs on the three columns.
  const json full = ok("/api/feature-lab/analyze", R"({"features":["close","regime","future","noise","noise"]})");
  EXPECT_EQ(full["method"], "feature_lab_v3_linear_neural_strategy_pipeline");
  // Five names went in: the repeated noise counts once and close is not scored, leaving regime,
  // future and noise.
  EXPECT_EQ(full["scored"], 3);
  EXPECT_EQ(full["counts"]["neural_validated"], 3);
  EXPECT_EQ(full["dataset_path"], data.string());
  EXPECT_EQ(full["horizon_bars"], 4);
  EXPECT_EQ(full["registry"], nullptr);
  const json future = row_of(full["leaderboard"], "future");
  EXPECT_EQ(full["leaderboard"][0]["feature"], "future") << full["leaderboard"].dump().substr(0, 800);
  EXPECT_EQ(future["tradable_verdict"], "actually_tradable");
  EXPECT_EQ(future["verdict"], "promote");
  EXPECT_EQ(future["verdict_kind"], "strategy_validated");
  EXPECT_EQ(future["strategy_probe"]["passed"], true);
  EXPECT_GT(future["strategy_probe"]["trades"].get<int>(), 9);
  // The request gave no take profit, so this is the default, as a fraction: 0.02 is 2 %.
  EXPECT_EQ(future["strategy_probe"]["strategy_json"]["take_profit_pct"], 0.02);
  EXPECT_TRUE(future["neural_validation"].is_object());
  EXPECT_TRUE(future.contains("signal_character"));
  // Walk-forward results appear only when run_robustness is requested, as the next test does.
  EXPECT_FALSE(future["strategy_probe"].contains("walk_forward"));
  EXPECT_EQ(full["counts"]["strategy_probed"].get<std::size_t>(), full["strategy_probes"].size());

  // A cross dataset that does not load, the loaded file itself (skipped), and one that loads.
  const json cross =
      ok("/api/feature-lab/analyze", json{{"features", {"future"}},
                                          {"run_neural_validation", false},
                                          {"dataset_paths", {"/nonexistent/x.csv", data.string(), other.string()}}}
                                         .dump());
  const json probe = cross["leaderboard"][0]["strategy_probe"];
  // Three paths were given and the loaded file is skipped, so index 0 is the missing file and
  // index 1 is other.csv, in request order.
  ASSERT_EQ(probe["cross_dataset"].size(), 2u) << probe.dump();
  EXPECT_EQ(probe["cross_dataset"][0]["dataset_path"], "/nonexistent/x.csv");
  EXPECT_EQ(probe["cross_dataset"][0]["passed"], false);
  EXPECT_TRUE(probe["cross_dataset"][0].contains("error"));
  EXPECT_EQ(probe["cross_dataset"][1]["passed"], true) << probe["cross_dataset"][1].dump();
  // One file that fails to load is enough to make this false, and that lowers the verdict from
  // promote to watch even though the primary dataset and other.csv passed.
  EXPECT_EQ(probe["cross_dataset_all_passed"], false);
  EXPECT_EQ(cross["leaderboard"][0]["tradable_verdict"], "tradable_primary_only");
  EXPECT_EQ(cross["leaderboard"][0]["verdict"], "watch");
  EXPECT_EQ(cross["leaderboard"][0]["neural_validation_skip_reason"], "outside_neural_top_k");
  // Still the user's file, although other.csv was loaded in between.
  EXPECT_EQ(cross["dataset_path"], data.string());

  EventTap events(*port_);
  // The only path is the loaded file, which is skipped, so no cross result can hold the verdict
  // back. The compact form leaves the registry out even though it is requested.
  const json own = ok("/api/feature-lab/analyze", json{{"features", {"future"}},
                                                       {"run_neural_validation", false},
                                                       {"dataset_paths", {data.string()}},
                                                       {"compact", true},
                                                       {"include_registry", true}}
                                                      .dump());
  EXPECT_EQ(own["method"], "feature_lab_v3_compact");
  EXPECT_FALSE(own.contains("registry"));
  EXPECT_EQ(own["leaderboard"][0]["tradable_verdict"], "actually_tradable");
  EXPECT_EQ(own["leaderboard"][0]["strategy_probe_passed"], true);
  // Pins the exact number of keys in a compact row, so adding or dropping a field must be matched
  // here.
  EXPECT_EQ(own["leaderboard"][0].size(), 11u);
  const std::string stream = events.until(mark_events(*port_, "analysis_sent"));
  EXPECT_THAT(stream, HasSubstr(R"("event_type":"feature_lab_result")"));
  EXPECT_THAT(stream, HasSubstr("Feature Lab scored 1 columns · tradable 1 · neural edge 0 · top raw future · top "
                                "tradable future"));
  EXPECT_THAT(stream, HasSubstr(R"("status":"passed")"));

  // The user's dataset is back with its capital and costs, and no probe was archived.
  json after = ok("/api/run-backtest", strategy);
  // Compares the entire result, so a change in the bars, capital, commission or slippage that
  // alters any figure shows up.
  EXPECT_EQ(after, before);
  // The second backtest ran before this count, so it must not add a report either.
  EXPECT_EQ(json::parse(curl(*port_, "/api/reports").body)["data"].size(), reports);
}

TEST_F(FeatureLabServer, RiskUnitsRobustnessAndLimits) {
  start();
  const fs::path data = work_.path() / "lab.csv";
  write_dataset(data, 700, 3);
  ok("/api/load-data", json{{"path", data.string()}}.dump());

  // take_profit_pct 2 is 200 %: refused by name before any column is read, as a document's would be, rather than
  // grading every feature untradable on probes that could never run.
  EXPECT_EQ(refused("/api/feature-lab/analyze", R"({"run_neural_validation":false,"take_profit_pct":2})", 400),
            "take_profit_pct=2 means 200%, which is likely a unit mistake. Use decimal fractions: for 2.00% pass "
            "0.020000.");
  // Zero is raised to one for both limits: one column is probed and one row returned.
  const json units = ok("/api/feature-lab/analyze", R"({"run_neural_validation":false,"probe_top_k":0,"top_n":0})");
  EXPECT_EQ(units["probe_top_k"], 1);
  EXPECT_EQ(units["leaderboard"].size(), 1u);
  ASSERT_EQ(units["strategy_probes"].size(), 1u);

  const json robust =
      ok("/api/feature-lab/analyze", R"({"features":["future"],"run_neural_validation":false,"run_robustness":true})");
  const json probe = robust["strategy_probes"][0]["strategy_probe"];
  ASSERT_EQ(probe["passed"], true) << probe.dump();
  EXPECT_TRUE(probe["walk_forward"].is_object());
  EXPECT_TRUE(probe["monte_carlo"].is_object());
  EXPECT_EQ(probe["monte_carlo"]["iterations"], 200) << probe["monte_carlo"].dump();

  // No probe stage: no skip keys and no tradable verdicts. The registry embedded on request, entry keys sorted.
  ok("/api/feature-lab/promote", R"({"feature":"future","score":0.5})");
  const json plain = ok("/api/feature-lab/analyze",
                        R"({"run_neural_validation":false,"run_strategy_probe":false,"include_registry":true})");
  EXPECT_EQ(plain["scored"], 3);
  EXPECT_EQ(plain["registry_included"], true);
  ASSERT_EQ(plain["registry"]["entries"].size(), 1u);
  EXPECT_EQ(plain["registry"]["entries"][0]["score"], 0.5);
  for (const json& r : plain["leaderboard"]) {
    EXPECT_FALSE(r.contains("neural_validation_skipped"));
    EXPECT_FALSE(r.contains("tradable_verdict"));
  }
  EXPECT_TRUE(plain["strategy_probes"].empty());
}

TEST_F(FeatureLabServer, RegistryPromoteDemoteAndItsFile) {
  start();
  EXPECT_EQ(list(), json::parse(R"({"entries":[]})"));
  EXPECT_EQ(refused("/api/feature-lab/demote", R"({"feature":"RSI"})", 404), "feature RSI not in registry");
  EXPECT_EQ(refused("/api/feature-lab/promote", R"({"feature":"  "})", 400), "feature is required");
  // Both fields are wrong here; the blank feature is reported, so it is checked before the status.
  EXPECT_EQ(refused("/api/feature-lab/promote", R"({"feature":" ","status":"bad"})", 400), "feature is required");
  // Status ignores case, as the REJECTED and Watch requests below show, but a trailing space is
  // not trimmed.
  EXPECT_EQ(refused("/api/feature-lab/promote", R"({"feature":"a","status":"watch "})", 400),
            "status must be promoted|rejected|watch");
  for (const char* bad : {R"({"notes":"x"})", R"({"feature":"a","notes":5})", R"({"feature":"a","feature":"b"})"})
    EXPECT_EQ(call("/api/feature-lab/promote", bad).status, 422) << bad;
  // Neither listing the registry nor a refused change may create the file.
  EXPECT_FALSE(fs::exists(registry_file()));

  const json a = ok("/api/feature-lab/promote", R"({"feature":"A","score":1,"metrics_snapshot":{"b":1,"a":[2.5]}})");
  const std::int64_t at = a["entries"][0]["promoted_at"];
  EXPECT_NEAR(static_cast<double>(at), static_cast<double>(std::time(nullptr)), 30);
  // Compared byte for byte: two-space indent, sorted snapshot keys and no final newline. The
  // doubled braces are fmt escapes, and the single pair takes the timestamp. The score sent as 1
  // is stored as 1.0, while numbers in the snapshot keep the form they were sent in.
  EXPECT_EQ(slurp(registry_file()), fmt::format(R"({{
  "entries": [
    {{
      "feature": "A",
      "status": "promoted",
      "score": 1.0,
      "notes": "",
      "promoted_at": {},
      "metrics_snapshot": {{
        "a": [
          2.5
        ],
        "b": 1
      }}
    }}
  ]
}})",
                                                at));
  HttpResult raw = call("/api/feature-lab/promote", R"({"feature":"B","status":"REJECTED","notes":"n"})");
  // Checked on the raw text because parsing into json sorts the keys and would hide their order.
  // The newest entry comes first.
  EXPECT_THAT(raw.body, HasSubstr(R"("data":{"entries":[{"feature":"B","status":"rejected","score":0.0,"notes":"n",)"));
  // Promoting a known feature replaces its entry and moves it to the front. Nothing is merged, so
  // the earlier snapshot becomes null.
  ok("/api/feature-lab/promote", R"({"feature":"A","status":"Watch"})");
  json l = list();
  ASSERT_EQ(l["entries"].size(), 2u);
  EXPECT_EQ(l["entries"][0]["feature"], "A");
  EXPECT_EQ(l["entries"][0]["status"], "watch");
  EXPECT_EQ(l["entries"][0]["metrics_snapshot"], nullptr);
  EXPECT_EQ(l["entries"][1]["feature"], "B");

  // A hand-edited file: duplicates listed as they stand, unknown keys dropped by the next change.
  write_text(registry_file(),
             R"({"entries":[{"feature":"rsi","status":"watch","x":1},{"feature":"rsi","status":"promoted"},
    {"feature":"z","status":"watch","y":2}]})");
  EXPECT_EQ(list()["entries"].size(), 3u);
  // Names match by exact case, so RSI does not find rsi.
  EXPECT_EQ(refused("/api/feature-lab/demote", R"({"feature":"RSI"})", 404), "feature RSI not in registry");
  // Both rsi entries go at once, taking the list from three to one.
  EXPECT_EQ(ok("/api/feature-lab/demote", R"({"feature":"rsi"})")["entries"].size(), 1u);
  EXPECT_THAT(slurp(registry_file()), ::testing::Not(HasSubstr("\"y\"")));
  EXPECT_EQ(ok("/api/feature-lab/demote", R"({"feature":"z"})"), json::parse(R"({"entries":[]})"));
  EXPECT_EQ(slurp(registry_file()), "{\n  \"entries\": []\n}");

  // An unreadable file reads as empty and is set aside, not overwritten, by the next change.
  write_text(registry_file(), "{\"entries\": [ broken");
  EXPECT_TRUE(list()["entries"].empty());
  ok("/api/feature-lab/promote", R"({"feature":"C"})");
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(store()))
    if (e.path().filename().string().starts_with("feature_registry.json.corrupt-")) aside.push_back(e.path());
  // Asserted before aside[0] is read, since an empty list would make that access invalid.
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(slurp(aside[0]), "{\"entries\": [ broken");
  EXPECT_EQ(list()["entries"].size(), 1u);

  // Twenty overlapping promotes: every one is kept.
  std::vector<std::future<HttpResult>> calls;
  // std::launch::async gives each request its own thread, so the server has to handle overlapping
  // read-change-write cycles on one file. A lost update would leave fewer than the expected 21:
  // these twenty plus C.
  for (int i = 0; i < 20; ++i)
    calls.push_back(std::async(std::launch::async, [this, i] {
      return call("/api/feature-lab/promote", json{{"feature", "f" + std::to_string(i)}}.dump());
    }));
  for (auto& c : calls) EXPECT_EQ(c.get().status, 200);
  EXPECT_EQ(list()["entries"].size(), 21u);

  // A store folder that cannot hold the file: 500 and the reason.
  fs::remove_all(store());
  // A plain file now stands where the folder was, so the save must fail. The last check shows that
  // the failed save left it unchanged.
  write_text(store(), "not a folder");
  EXPECT_THAT(refused("/api/feature-lab/promote", R"({"feature":"D"})", 500),
              StartsWith("could not save feature_registry.json: "));
  EXPECT_EQ(slurp(store()), "not a folder");
}

TEST_F(FeatureLabServer, ApiKeyGuardsTheWritingRoutes) {
  start({{"MERVO_API_KEY", "k3y"}});
  // No dataset is loaded, yet analyze answers 401 rather than 412, so the key is checked first.
  for (const char* path : {"/api/feature-lab/analyze", "/api/feature-lab/promote", "/api/feature-lab/demote"})
    EXPECT_EQ(refused(path, R"({"feature":"a"})", 401), "Missing or invalid API key.") << path;
  // Reading the registry needs no key even when one is configured.
  EXPECT_EQ(curl(*port_, "/api/feature-lab/registry").status, 200);
  // Spelled out by hand because post adds no key header.
  HttpResult r = curl(*port_, "/api/feature-lab/promote",
                      {"-X", "POST", "-H", "Content-Type: application/json", "-H", "x-api-key: k3y", "--data-binary",
                       R"({"feature":"a"})"});
  EXPECT_EQ(r.status, 200) << r.body;
}

}  // namespace
}  // namespace zeph::testing
