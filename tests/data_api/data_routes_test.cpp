// The dataset routes called in-process through the router: answers, refusals, what a load changes (and what a
// failed one leaves), report re-stamping, the load notice, concurrent loads and indicator merges.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "data/provenance.h"
#include "data_api/data_api.h"
#include "fakes/fake_exchange.h"
#include "reports/reports_store.h"
#include "server/app.h"
#include "test_support.h"

namespace zeph {
namespace {

using nlohmann::json;
using testing::slurp;
using testing::TempDir;
using testing::write_text;

// Bars with one value per extra column (30 + i mod 40 for each).
std::string bar_csv(int rows, int start = 1700000000, const std::string& extra_header = ",rsi") {
  // Rows are an hour apart, with the open at c, high c + 1, low c - 1 and close c + 0.25, so each
  // bar stays within its own range. Row 5 has c = 100 + 5 - 1 = 104 and a close of 104.25.
  std::string s = "timestamp,open,high,low,close,volume" + extra_header + "\n";
  // One comma stands for one extra column, so the header text must begin with a comma: ",rsi"
  // gives 1 and ",x,y" gives 2. Without the leading comma the name would run into "volume" and the
  // rows would have the wrong width.
  const auto extra = std::count(extra_header.begin(), extra_header.end(), ',');
  for (int i = 0; i < rows; ++i) {
    const double c = 100.0 + (i % 7) - (i % 3) * 0.5;
    s += std::to_string(start + i * 3600) + "," + std::to_string(c) + "," + std::to_string(c + 1) + "," +
         std::to_string(c - 1) + "," + std::to_string(c + 0.25) + ",10";
    // Extra columns in the same row share one value. It wraps after 40 rows: row 29 holds 59, row
    // 39 holds 69 and row 40 is back at 30. The expected thresholds below depend on this.
    for (long k = 0; k < extra; ++k) s += "," + std::to_string(30 + i % 40);
    s += "\n";
  }
  return s;
}

// Runs the dataset routes with no socket: call() builds a request by hand and passes it straight
// to the router. Test files go in `dir` and the app's own files in `dir/store`. Members are
// destroyed in reverse order, so the app goes first, then this reference to the state, and the
// folder last; keep `dir` declared first.
struct Server {
  TempDir dir;
  std::shared_ptr<AppStateCli> state;
  std::unique_ptr<HttpApp> app;
  explicit Server(KlinesGet get = market_data_get()) {
    state = AppStateCli::new_with_api_key(std::nullopt, dir / "store");
    ApiHandlerRegistry reg;
    // The handlers go into the registry before the router is built from it. `get` is moved away
    // here and must not be used afterwards.
    install_data_routes(reg, std::move(get));
    app = std::make_unique<HttpApp>(create_api_router_cli(state, reg), AppOptions{});
  }
  // `text` is the raw reply and `body` its parsed form. `body` stays a JSON null when the reply
  // does not parse, so tests of key order or of 422 wording look at `text`.
  struct Answer {
    int status;
    json body;
    std::string text;
  };
  Answer call(const std::string& method, const std::string& path, const std::string& body = "",
              const std::string& content_type = "application/json") const {
    HttpRequest req;
    req.method = method;
    req.target = path;
    req.headers.add("Host", "127.0.0.1");
    // A POST carries a content type even when its body is empty, so call("POST", path) sends an
    // empty body declared as JSON. A GET without a body gets neither.
    if (!body.empty() || method == "POST") {
      req.headers.add("Content-Type", content_type);
      req.body = body;
    }
    // Splits the target set above, so it has to run after `target` is assigned and before the
    // request is moved into the app.
    split_target(req);
    HttpResponse res = app->call(std::move(req));
    Answer a{res.status, json(), res.body};
    // A reply that is not JSON is no failure at this point; the caller decides through `status`
    // and `text`.
    try {
      a.body = json::parse(res.body);
    } catch (...) {
    }
    return a;
  }
  Answer load(const std::filesystem::path& p, const std::string& more = "") const {
    // dump() quotes and escapes the path. `more` is pasted in raw before the closing brace, so it
    // must start with a comma, as in ",\"commission\":0.001".
    return call("POST", "/api/load-data", "{\"path\":" + json(p.string()).dump() + more + "}");
  }
};

// Checks the error envelope with an exact message. The status is passed separately because several
// routes report a failure with status 200. The reply must be a JSON object: value() throws on
// anything else, a null body included.
void expect_error(const Server::Answer& a, int status, const std::string& message) {
  EXPECT_EQ(a.status, status) << a.text;
  EXPECT_EQ(a.body.value("status", ""), "error") << a.text;
  EXPECT_EQ(a.body.value("message", ""), message) << a.text;
}

TEST(DataRoutes, NoDatasetAnswers) {
  Server s;
  // With nothing loaded, the info and compute routes answer 200 with an error envelope, while the
  // two analysis routes answer 412.
  expect_error(s.call("GET", "/api/dataset-info"), 200, "No dataset loaded");
  expect_error(s.call("POST", "/api/feature-predictiveness", "{}"), 412, "No dataset loaded");
  expect_error(s.call("POST", "/api/feature-thresholds", "{\"features\":[\"a\"]}"), 412, "No dataset loaded");
  expect_error(s.call("POST", "/api/compute-features"), 200, "No dataset loaded");
  // The request check comes before the dataset is looked at.
  for (const char* bad : {"{\"features\":[]}", "{\"features\":[\"a\"],\"quantiles\":[1.5]}",
                          "{\"features\":[\"a\"],\"quantiles\":[-0.1]}"})
    expect_error(s.call("POST", "/api/feature-thresholds", bad), 400,
                 "features are required and quantiles must be between 0 and 1");
  auto missing = s.call("POST", "/api/load-data", "{\"features_path\":\"x\"}");
  EXPECT_EQ(missing.status, 422);
  EXPECT_NE(missing.text.find("missing field `path`"), std::string::npos) << missing.text;
  // Written as text because a json object cannot hold the same key twice; building it with the
  // library would drop one of the two paths before it was sent.
  auto twice = s.call("POST", "/api/load-data", "{\"path\":\"a\",\"path\":\"b\"}");
  EXPECT_EQ(twice.status, 422);
  EXPECT_NE(twice.text.find("duplicate field `path`"), std::string::npos) << twice.text;
}

TEST(DataRoutes, LoadAnswersAndAnnounces) {
  Server s;
  // Neither the CSV nor the requests below give a symbol. The BTCUSDT expected from the thresholds
  // route matches the first part of this file name.
  write_text(s.dir / "BTCUSDT_1h_1.csv", bar_csv(30));
  // Subscribed before the load, so that the notice sent during it is waiting in this receiver when
  // it is read further down.
  auto events = s.state->events_tx.subscribe();
  // The stray key "x" has to be ignored, not refused: the load must still answer 200.
  auto a = s.load(s.dir / "BTCUSDT_1h_1.csv",
                  ",\"commission\":0.001,\"signal_execution_timing\":\"next_open\",\"dynamic_tp_sl\":true,\"x\":1");
  ASSERT_EQ(a.status, 200) << a.text;
  const json& d = a.body["data"];
  std::vector<std::string> keys;
  for (auto& [k, v] : d.items()) keys.push_back(k);
  // The whole key list is compared, so a field added to the answer, such as a warnings list, fails
  // here.
  EXPECT_EQ(keys, (std::vector<std::string>{"columns", "first_timestamp", "intrabar_rows", "last_timestamp", "path",
                                            "provenance", "rows"}));
  // The answer is written in this key order, not merely parsed into it.
  EXPECT_LT(a.text.find("\"columns\""), a.text.find("\"first_timestamp\""));
  EXPECT_EQ(d["rows"], 30);
  EXPECT_EQ(d["intrabar_rows"], 0);
  EXPECT_EQ(d["columns"], json({"close", "high", "low", "open", "rsi", "timestamp", "volume"}));
  // The hash covers the raw bytes of the file, not the parsed bars.
  EXPECT_EQ(d["provenance"]["dataset_sha256"], sha256_hex(slurp(s.dir / "BTCUSDT_1h_1.csv")));

  auto snap = s.state->dataset();
  ASSERT_TRUE(snap && snap->engine_config);
  // The request sets just `commission`, yet the market and bracket fee rates must take the same
  // 0.001. The capital was not sent and comes out as 100000.
  EXPECT_EQ(snap->engine_config->commission, 0.001);
  EXPECT_EQ(snap->engine_config->market_fee_rate, 0.001);
  EXPECT_EQ(snap->engine_config->bracket_fee_rate, 0.001);
  EXPECT_EQ(snap->engine_config->initial_capital, 100000.0);
  EXPECT_EQ(snap->engine_config->signal_execution_timing, SignalExecutionTiming::NextOpen);
  EXPECT_TRUE(snap->engine_config->dynamic_tp_sl);
  ASSERT_TRUE(snap->load_request);
  EXPECT_EQ((*snap->load_request)["commission"], 0.001);

  auto received = events.try_recv();
  ASSERT_TRUE(received.value);
  const std::string notice = *received.value;
  // The notice is compared as text up to its provenance and again from its rows to the end, which
  // pins the key order without spelling out the provenance. If that key were absent, substr would
  // return the whole notice and the comparison would fail.
  EXPECT_EQ(notice.substr(0, notice.find("\"provenance\"")),
            "{\"columns\":[\"close\",\"high\",\"low\",\"open\",\"rsi\",\"timestamp\",\"volume\"],\"path\":" +
                json((s.dir / "BTCUSDT_1h_1.csv").string()).dump() + ",");
  EXPECT_TRUE(notice.ends_with(",\"rows\":30,\"type\":\"DATA_LOADED\"}")) << notice;

  auto info = s.call("GET", "/api/dataset-info");
  ASSERT_EQ(info.status, 200);
  EXPECT_EQ(info.body["data"]["total_bars"], 30);
  EXPECT_EQ(info.body["data"]["provenance"], d["provenance"]);

  // "nope" is no column of the file. It is left out of the answer and does not make the request
  // fail.
  auto th = s.call("POST", "/api/feature-thresholds", "{\"features\":[\"rsi\",\"nope\"],\"quantiles\":[0,1]}");
  ASSERT_EQ(th.status, 200) << th.text;
  EXPECT_EQ(th.body["data"]["symbol"], "BTCUSDT");
  // The 30 rows hold rsi 30 to 59, so quantile 0 is the minimum 30 and quantile 1 the maximum 59.
  // Quantiles become string keys.
  EXPECT_EQ(th.body["data"]["thresholds"], json::parse("{\"rsi\":{\"0\":30.0,\"1\":59.0}}"));
  auto pr = s.call("POST", "/api/feature-predictiveness", "{\"features\":[\"rsi\"],\"horizons\":[1]}");
  ASSERT_EQ(pr.status, 200) << pr.text;
  EXPECT_EQ(pr.body["data"]["method"], "pearson_and_quintile_forward_returns");
  // With a horizon of 1 the last of the 30 bars has no later bar to measure a return against,
  // which leaves 29 samples.
  EXPECT_EQ(pr.body["data"]["analyses"][0]["samples"], 29);
}

// The refusal text that follows the file's path; the tests put the path in front of it.
constexpr const char* kNoBars =
    ": the file holds no bars (it is empty or has a header but no data rows); a bar file needs at least one row of "
    "timestamp, open, high, low, close, volume";

TEST(DataRoutes, FailedLoadsKeepThePreviousDataset) {
  Server s;
  write_text(s.dir / "good.csv", bar_csv(25));
  ASSERT_EQ(s.load(s.dir / "good.csv").status, 200);
  write_text(s.dir / "header.csv", "timestamp,open,high,low,close,volume\n");
  // The content is valid bar CSV, so the refusal expected below comes from the file's extension.
  write_text(s.dir / "data.txt", bar_csv(3));
  write_text(s.dir / "signed.csv", bar_csv(5));
  // A sidecar is found by adding ".meta.json" to the data file's full name. Its declared hash
  // cannot match, and the message must quote both values.
  write_text(s.dir / "signed.csv.meta.json", "{\"csv_sha256\":\"00\"}");
  const std::string actual = sha256_hex(slurp(s.dir / "signed.csv"));
  // Each case fails at a different point: no bars, an unknown timing, a sidecar mismatch, and a
  // good main file with an empty intrabar file. The last shows that a valid main file is not
  // published when its companion fails.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"path\":" + json((s.dir / "header.csv").string()).dump() + "}", (s.dir / "header.csv").string() + kNoBars},
      {"{\"path\":" + json((s.dir / "good.csv").string()).dump() + ",\"signal_execution_timing\":\"later\"}",
       "signal_execution_timing: unsupported signal_execution_timing 'later', expected current_close, next_open, or "
       "next_close"},
      {"{\"path\":" + json((s.dir / "signed.csv").string()).dump() + "}",
       "dataset metadata hash mismatch: sidecar declares 00, actual file is " + actual},
      {"{\"path\":" + json((s.dir / "good.csv").string()).dump() +
           ",\"intrabar_path\":" + json((s.dir / "header.csv").string()).dump() + "}",
       (s.dir / "header.csv").string() + kNoBars},
  };
  // Later checks compare the snapshot itself, not its content, so publishing an equal copy would
  // also count as a change.
  auto previous = s.state->dataset();
  for (const auto& [body, message] : cases) {
    expect_error(s.call("POST", "/api/load-data", body), 400, message);
    EXPECT_EQ(s.state->dataset(), previous);
  }
  // Unreadable and unsupported files: the reader's own texts, also 400.
  for (const auto& p : {s.dir / "missing.csv", s.dir / "data.txt"}) {
    auto a = s.load(p);
    EXPECT_EQ(a.status, 400) << a.text;
    EXPECT_FALSE(a.body.value("message", "").empty());
    EXPECT_EQ(s.state->dataset(), previous);
  }
  EXPECT_EQ(s.call("GET", "/api/dataset-info").body["data"]["total_bars"], 25);
}

TEST(DataRoutes, TildePathsExpandBelowHome) {
  Server s;
  std::filesystem::create_directories(s.dir / "home");
  write_text(s.dir / "home" / "d.csv", bar_csv(22));
  const char* old = std::getenv("HOME");
  // Copied at once, because setenv may invalidate the pointer getenv returned. The null check on
  // `old` still tells an unset HOME from an empty one when it is restored.
  const std::string saved = old ? old : "";
  ::setenv("HOME", (s.dir / "home/").c_str(), 1);
  auto a = s.call("POST", "/api/load-data", "{\"path\":\"~/d.csv\"}");
  auto c = s.call("POST", "/api/convert", "{\"input\":\"~/d.csv\",\"output\":\"~/d.fchunk\",\"features\":true}");
  // HOME belongs to the whole process, so it is put back before the first ASSERT, which would
  // leave the function on failure and let the temporary value reach later tests.
  if (old)
    ::setenv("HOME", saved.c_str(), 1);
  else
    ::unsetenv("HOME");
  ASSERT_EQ(a.status, 200) << a.text;
  // HOME was set with a trailing slash, so this also checks that the expansion does not produce a
  // double one.
  EXPECT_EQ(a.body["data"]["path"], (s.dir / "home" / "d.csv").string());
  ASSERT_EQ(c.body["status"], "success") << c.text;
  EXPECT_EQ(c.body["data"]["headers_file"], (s.dir / "home" / "d.fchunk.headers").string());
}

TEST(DataRoutes, LoadRestampsReportsAndKeepsAnUnreadableStore) {
  TempDir seed;
  const std::string hash = "spec-A";
  // Without a spec the report gets no provenance key at all, which differs from having a hash that
  // does not match.
  auto report = [](std::string id, std::string validity, std::optional<std::string> spec) {
    json r = {{"id", id}, {"name", id}, {"created_at", 0}, {"validity", validity}, {"strategy_config", json::object()}};
    if (spec) r["provenance"] = {{"feature_spec_hash", *spec}};
    return r;
  };
  json list = json::array({report("none", "valid_current_pipeline", std::nullopt), report("same", "historical", hash),
                           report("other", "historical", "spec-B"), report("rej", "rejected", hash),
                           report("rej2", "rejected", "spec-B"), report("pro", "promoted", hash),
                           report("pro2", "promoted", "spec-B")});
  Server s;
  std::filesystem::create_directories(s.dir / "store");
  write_text(s.dir / "store" / "reports.json", list.dump());
  write_text(s.dir / "d.csv", bar_csv(21));
  // Gives the dataset the spec hash "spec-A", against which the stored reports are judged. It
  // declares no file hash, so there is none to mismatch.
  write_text(s.dir / "d.csv.meta.json", "{\"feature_spec_hash\":\"spec-A\"}");
  ASSERT_EQ(s.load(s.dir / "d.csv").status, 200);
  json stored = json::parse(slurp(s.dir / "store" / "reports.json"));
  std::map<std::string, std::string> got;
  for (auto& r : stored) got[r["id"]] = r["validity"];
  // No hash gives historical, an equal hash makes a historical report valid again, and a different
  // one marks drift. Rejected reports keep their state either way; promoted ones keep it only
  // while the hash matches.
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"none", "historical"},
                                                     {"same", "valid_current_pipeline"},
                                                     {"other", "invalidated_feature_drift"},
                                                     {"rej", "rejected"},
                                                     {"rej2", "rejected"},
                                                     {"pro", "promoted"},
                                                     {"pro2", "invalidated_feature_drift"}}));

  // A store that does not read is set aside whole before the load writes its list.
  Server t;
  std::filesystem::create_directories(t.dir / "store");
  write_text(t.dir / "store" / "reports.json", "[{\"id\": broken");
  write_text(t.dir / "d.csv", bar_csv(21));
  ASSERT_EQ(t.load(t.dir / "d.csv").status, 200);
  bool kept = false;
  // The end of the set-aside name is not fixed, so the folder is searched by prefix and the
  // content compared byte for byte.
  for (auto& e : std::filesystem::directory_iterator(t.dir / "store"))
    if (e.path().filename().string().starts_with("reports.json.corrupt-")) kept = slurp(e.path()) == "[{\"id\": broken";
  EXPECT_TRUE(kept);
  EXPECT_EQ(json::parse(slurp(t.dir / "store" / "reports.json")), json::array());
}

TEST(DataRoutes, ConcurrentLoadsPublishWholeDatasets) {
  Server s;
  write_text(s.dir / "a.csv", bar_csv(40, 1700000000));
  // The two files differ in row count, start time and column count (7 against 6 + 2 = 8), so an
  // answer mixing parts of both matches neither pattern below.
  write_text(s.dir / "b.csv", bar_csv(60, 1600000000, ",x,y"));
  const std::string a = (s.dir / "a.csv").string(), b = (s.dir / "b.csv").string();
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, seen{0};
  std::thread poller([&] {
    while (!done) {
      auto info = s.call("GET", "/api/dataset-info");
      // Until the first load is published the route answers an error; such polls are not counted.
      if (info.body.value("status", "") != "success") continue;
      const json& d = info.body["data"];
      ++seen;
      const bool is_a = d["total_bars"] == 40 && d["start_time"] == 1700000000 && d["provenance"]["row_count"] == 40 &&
                        d["columns"].size() == 7;
      const bool is_b = d["total_bars"] == 60 && d["start_time"] == 1600000000 && d["provenance"]["row_count"] == 60 &&
                        d["columns"].size() == 8;
      if (!is_a && !is_b) ++bad;
    }
  });
  std::vector<std::thread> loaders;
  for (int i = 0; i < 20; ++i)
    loaders.emplace_back([&, i] {
      if (s.load(i % 2 ? a : b).status != 200) ++bad;
    });
  // Loaders are joined before `done` is set, so the poller keeps reading while they work. It is
  // joined as well before the locals it captures by reference go away.
  for (auto& t : loaders) t.join();
  done = true;
  poller.join();
  EXPECT_EQ(bad, 0);
  EXPECT_GT(seen, 0);
  // Each successful load raises the generation by one, so 20 loads from a fresh state must end at
  // exactly 20; a lost update would leave it lower.
  EXPECT_EQ(s.state->dataset()->generation, 20u);
}

TEST(DataRoutes, ComputeFeaturesMergesAllOrNothing) {
  Server s;
  // The file brings its own RSI_14 column, so that the computed one has to replace it.
  write_text(s.dir / "d.csv", bar_csv(80, 1700000000, ",RSI_14"));
  ASSERT_EQ(s.load(s.dir / "d.csv").status, 200);
  const auto before = s.state->dataset();

  // A body that is not JSON, sent as plain text, is not refused: it selects the default
  // indicators.
  auto all = s.call("POST", "/api/compute-features", "not json", "text/plain");
  ASSERT_EQ(all.body["status"], "success") << all.text;
  EXPECT_EQ(all.body["data"]["added"].size(), 17u);  // the 11 default specs make 17 columns
  EXPECT_EQ(all.body["data"]["added"][0], "RSI_14");
  EXPECT_TRUE(all.body["data"]["note"].get<std::string>().starts_with("Indicators are merged"));
  const json cols = all.body["data"]["columns"];
  EXPECT_TRUE(std::is_sorted(cols.begin(), cols.end()));
  EXPECT_EQ(std::count(cols.begin(), cols.end(), "RSI_14"), 1);  // the file's column, replaced
  auto after = s.state->dataset();
  EXPECT_EQ(after->generation, before->generation);  // same rows, more columns
  // The new snapshot copied no rows: the bars and the file's other columns are the same storage.
  EXPECT_TRUE(after->bars.shares_rows_with(before->bars));
  EXPECT_TRUE(after->features.shares_column_with(before->features, *before->features.find("close")));
  // Row 40 of the file's column holds 30 (30 + 40 mod 40), so a different value shows that the
  // computed series took its place.
  EXPECT_NE(after->features.value(*after->features.find("RSI_14"), 40),
            before->features.value(*before->features.find("RSI_14"), 40));
  // The set's name is matched without regard to case, and columns already present are reported as
  // added again.
  EXPECT_EQ(s.call("POST", "/api/compute-features", "{\"indicators\":[\"DeFaUlT\"]}").body["data"]["added"].size(),
            17u);

  auto one = s.call("POST", "/api/compute-features", "{\"indicators\":[\"SMA_5\"]}");
  EXPECT_EQ(one.body["data"]["added"], json({"SMA_5"}));
  // A bad spec anywhere in the list merges nothing.
  const auto kept = s.state->dataset();
  // The valid spec comes first, so merging one by one would leave an SMA_7 column behind.
  auto bad = s.call("POST", "/api/compute-features", "{\"indicators\":[\"SMA_7\",\"NOPE_3\"]}");
  EXPECT_EQ(bad.status, 200);
  EXPECT_EQ(bad.body["status"], "error");
  EXPECT_EQ(s.state->dataset(), kept);
  // A new load drops computed columns.
  ASSERT_EQ(s.load(s.dir / "d.csv").status, 200);
  EXPECT_FALSE(s.state->dataset()->features.find("SMA_5").has_value());
}

TEST(DataRoutes, ConvertRoute) {
  Server s;
  write_text(s.dir / "d.csv", bar_csv(3));
  const std::string out = (s.dir / "d.chunk").string();
  // The request is also accepted as an array, with its values in the order input, output.
  auto ok =
      s.call("POST", "/api/convert", "[" + json((s.dir / "d.csv").string()).dump() + "," + json(out).dump() + "]");
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body["data"], json({{"output", out}, {"rows", 3}}));
  // The header is not the usual one, yet the message says "close": the name comes from the fifth
  // position. Rows are counted from 1, after the header.
  write_text(s.dir / "bad.csv", "t,o,h,l,c,v\n1,1,1,1,x,1\n");
  auto bad = s.call("POST", "/api/convert",
                    "{\"input\":" + json((s.dir / "bad.csv").string()).dump() +
                        ",\"output\":" + json((s.dir / "bad.chunk").string()).dump() + "}");
  expect_error(bad, 200,
               (s.dir / "bad.csv").string() + ": data row 1, column 5 (close): 'x' is not a number (invalid float literal)");
  EXPECT_FALSE(std::filesystem::exists(s.dir / "bad.chunk"));
  // "yes" is a string where a boolean is expected, so the request is refused with 422 and not with
  // the 200 envelope of a failed conversion.
  EXPECT_EQ(s.call("POST", "/api/convert", "{\"input\":\"a\",\"output\":\"b\",\"features\":\"yes\"}").status, 422);
}

TEST(DataRoutes, FetchFromTheFakeExchange) {
  // Start and step are in milliseconds: 1,500 hourly candles.
  testing::FakeExchange fx(1704067200000, 3600000, 1500);
  const std::string url = fx.serve();
  ASSERT_FALSE(url.empty());
  ::setenv("ZEPH_MARKET_DATA_URL", url.c_str(), 1);
  Server s;
  auto a = s.call("POST", "/api/fetch-data", "{\"symbol\":\"btc-usdt\",\"bars\":1500,\"indicators\":[\"RSI_14\"]}");
  ASSERT_EQ(a.status, 200) << a.text;
  const json& d = a.body["data"];
  EXPECT_EQ(d["rows"], 1500);
  EXPECT_EQ(d["symbol"], "BTCUSDT");
  EXPECT_EQ(d["interval"], "1h");
  EXPECT_EQ(d["source"], url);
  EXPECT_EQ(d["features_added"], json({"RSI_14"}));
  EXPECT_EQ(d["columns"], json({"RSI_14", "close", "high", "low", "open", "timestamp", "volume"}));
  // The file is named after its last candle in seconds: 1704067200 + 1499 * 3600 = 1709463600. The
  // LL suffix matters, since 1499 * 3600000 does not fit in an int.
  const std::string name = "BTCUSDT_1h_" + std::to_string((1704067200000 + 1499 * 3600000LL) / 1000) + ".csv";
  EXPECT_EQ(d["path"], (s.dir / "store" / "datasets" / name).string());
  // At 1,000 candles a page, 1,500 bars take two requests.
  EXPECT_EQ(fx.targets().size(), 2u);

  const auto previous = s.state->dataset();
  expect_error(s.call("POST", "/api/fetch-data", "{\"symbol\":\"BADSYMBOL\"}"), 400,
               "Market data API HTTP 400: Invalid symbol.");
  // A redirect is reported as an error and not followed.
  expect_error(s.call("POST", "/api/fetch-data", "{\"symbol\":\"MOVED\"}"), 400, "Market data API HTTP 302: ");
  expect_error(s.call("POST", "/api/fetch-data", "{\"symbol\":\"b\",\"start\":\"2030-01-01\"}"), 400,
               "No klines returned for B 1h \u2014 check the symbol and date range.");
  // Intervals are case-sensitive, as 1m and 1M are both in the list.
  expect_error(s.call("POST", "/api/fetch-data", "{\"symbol\":\"b\",\"interval\":\"1H\"}"), 400,
               "Unsupported interval '1H'. Use one of: 1m 3m 5m 15m 30m 1h 2h 4h 6h 8h 12h 1d 3d 1w 1M");
  EXPECT_EQ(s.state->dataset(), previous);
  // A page over the body cap arrives cut and is refused, not parsed as a shorter list.
  Server capped(market_data_get(4096));
  expect_error(capped.call("POST", "/api/fetch-data", "{\"symbol\":\"b\",\"bars\":1500}"), 400,
               "Bad klines response: body exceeds 4096 bytes");
  EXPECT_EQ(capped.state->dataset(), nullptr);
  ::setenv("ZEPH_MARKET_DATA_URL", "http://127.0.0.1:1", 1);
  // `s` was built while the variable still held the fake exchange's address, so this failure shows
  // that the address is read on each request and not at construction.
  auto down = s.call("POST", "/api/fetch-data", "{\"symbol\":\"b\"}");
  EXPECT_EQ(down.status, 400);
  EXPECT_TRUE(down.body.value("message", "").starts_with("Market data API unreachable: ")) << down.text;
  ::unsetenv("ZEPH_MARKET_DATA_URL");
}

}  // namespace
}  // namespace zeph
