// The dataset routes as a user meets them: the real `zeph run` over a scratch store, spoken to with curl, the
// candle download against the fake exchange on loopback, and the load notice read by headless Chromium.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "data/provenance.h"
#include "base/time_text.h"
#include "fakes/fake_exchange.h"
#include "fakes/headless_browser.h"
#include "sanitizers.h"
#include "zeph_process.h"
#include "test_support.h"

namespace zeph::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::int64_t kStart = 1704067200000;  // 2024-01-01
constexpr std::int64_t kHour = 3600000;

std::string bars_csv(int rows, long start = 1700000000, bool rsi = true) {
  std::string s = std::string("timestamp,open,high,low,close,volume") + (rsi ? ",rsi" : "") + "\n";
  for (int i = 0; i < rows; ++i) {
    const double c = 100.0 + (i % 9) * 0.75;
    s += std::to_string(start + i * 3600L) + "," + std::to_string(c) + "," + std::to_string(c + 2) + "," +
         std::to_string(c - 2) + "," + std::to_string(c + 0.5) + ",7" + (rsi ? "," + std::to_string(20 + i % 60) : "") +
         "\n";
  }
  return s;
}

class RunData : public ::testing::Test {
 protected:
  void start(EnvOverrides extra = {}, std::vector<std::string> args = {"run", "--port", "0", "--api-only"}) {
    extra.emplace("HOME", home_.path().string());
    extra.emplace("XDG_DATA_HOME", (home_.path() / "data").string());
    zeph_ = std::make_unique<ZephProcess>(args, extra, work_.path());
    port_ = zeph_->wait_for_port().value_or(0);
    ASSERT_NE(port_, 0) << zeph_->out() << zeph_->err();
  }
  fs::path store() const { return home_.path() / "data" / "mervo"; }
  HttpResult post(const std::string& path, const std::string& body) const {
    return curl(port_, path, {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body});
  }
  HttpResult load(const fs::path& p, const std::string& more = "") const {
    return post("/api/load-data", "{\"path\":" + json(p.string()).dump() + more + "}");
  }
  static json body(const HttpResult& r) { return json::parse(r.body, nullptr, false); }
  void expect_error(const HttpResult& r, int status, const std::string& message) const {
    EXPECT_EQ(r.status, status) << r.body;
    const json b = body(r);
    EXPECT_EQ(b.value("status", ""), "error") << r.body;
    EXPECT_EQ(b.value("message", ""), message) << r.body;
  }
  // The keys of the answer's data object, in the order they were written.
  static std::vector<std::string> data_keys(const HttpResult& r) {
    std::vector<std::string> keys;
    const auto parsed = nlohmann::ordered_json::parse(r.body);
    for (auto& [k, v] : parsed["data"].items()) keys.push_back(k);
    return keys;
  }

  TempDir home_, work_;
  std::unique_ptr<ZephProcess> zeph_;
  std::uint16_t port_ = 0;
};

TEST_F(RunData, RoutesAndRefusalsOverCurl) {
  start();
  // Nothing loaded yet: each route's own status.
  expect_error(curl(port_, "/api/dataset-info"), 200, "No dataset loaded");
  expect_error(post("/api/feature-predictiveness", "{}"), 412, "No dataset loaded");
  expect_error(post("/api/feature-thresholds", "{\"features\":[\"rsi\"]}"), 412, "No dataset loaded");
  expect_error(post("/api/feature-thresholds", "{\"features\":[\"rsi\"],\"quantiles\":[2]}"), 400,
               "features are required and quantiles must be between 0 and 1");
  expect_error(post("/api/compute-features", "{}"), 200, "No dataset loaded");

  write_text(work_ / "ETHUSDT_1h_9.csv", bars_csv(40));
  auto loaded = load(work_ / "ETHUSDT_1h_9.csv");
  ASSERT_EQ(loaded.status, 200) << loaded.body;
  EXPECT_EQ(data_keys(loaded), (std::vector<std::string>{"columns", "first_timestamp", "intrabar_rows",
                                                         "last_timestamp", "path", "provenance", "rows"}));
  const json d = body(loaded)["data"];
  EXPECT_EQ(d["provenance"]["dataset_sha256"], sha256_hex(slurp(work_ / "ETHUSDT_1h_9.csv")));

  // Every failure answers its text and leaves the loaded dataset in place.
  write_text(work_ / "header.csv", "timestamp,open,high,low,close,volume\n");
  write_text(work_ / "bars.txt", bars_csv(3));
  write_text(work_ / "signed.csv", bars_csv(3));
  write_text(work_ / "signed.csv.meta.json", "{\"dataset_sha256\":\"ff\"}");
  auto missing = post("/api/load-data", "{}");
  EXPECT_EQ(missing.status, 422);
  EXPECT_NE(missing.body.find("missing field `path`"), std::string::npos) << missing.body;
  expect_error(load(work_ / "header.csv"), 400,
               (work_ / "header.csv").string() +
                   ": the file holds no bars (it is empty or has a header but no data rows); a bar file needs at least "
                   "one row of timestamp, open, high, low, close, volume");
  expect_error(load(work_ / "ETHUSDT_1h_9.csv", ",\"signal_execution_timing\":\"soon\""), 400,
               "signal_execution_timing: unsupported signal_execution_timing 'soon', expected current_close, "
               "next_open, or next_close");
  expect_error(
      load(work_ / "signed.csv"), 400,
      "dataset metadata hash mismatch: sidecar declares ff, actual file is " + sha256_hex(slurp(work_ / "signed.csv")));
  for (const fs::path& p : {work_ / "nope.csv", work_ / "bars.txt"}) {
    auto r = load(p);
    EXPECT_EQ(r.status, 400) << r.body;
  }
  auto info = curl(port_, "/api/dataset-info");
  ASSERT_EQ(info.status, 200);
  EXPECT_EQ(data_keys(info), (std::vector<std::string>{"columns", "end_time", "price_max", "price_min", "provenance",
                                                       "start_time", "total_bars"}));
  EXPECT_EQ(body(info)["data"]["provenance"], d["provenance"]);

  auto th = post("/api/feature-thresholds", "{\"features\":[\"rsi\"],\"quantiles\":[0.5,1,0]}");
  ASSERT_EQ(th.status, 200) << th.body;
  EXPECT_EQ(data_keys(th),
            (std::vector<std::string>{"by_symbol", "dataset_path", "provenance", "symbol", "thresholds"}));
  EXPECT_EQ(body(th)["data"]["symbol"], "ETHUSDT");
  EXPECT_NE(th.body.find("\"thresholds\":{\"rsi\":{\"0\":20.0,\"0.5\":39.5,\"1\":59.0}}"), std::string::npos)
      << th.body;
  auto pr = post("/api/feature-predictiveness", "{\"horizons\":[1]}");
  ASSERT_EQ(pr.status, 200) << pr.body;
  EXPECT_EQ(data_keys(pr), (std::vector<std::string>{"analyses", "method"}));
  EXPECT_EQ(body(pr)["data"]["analyses"].size(), 7u);  // the six bar columns and rsi

  auto cf = post("/api/compute-features", "{\"indicators\":[\"RSI_14\"]}");
  ASSERT_EQ(body(cf)["status"], "success") << cf.body;
  EXPECT_EQ(data_keys(cf), (std::vector<std::string>{"added", "columns", "note"}));
  EXPECT_EQ(body(cf)["data"]["added"], json({"RSI_14"}));
  // A body that is not JSON is served with the default set, whose SMA_50 needs more than these 40 bars: the
  // indicator's refusal comes back as an error envelope with status 200.
  auto cf_text = curl(port_, "/api/compute-features",
                      {"-X", "POST", "-H", "Content-Type: text/plain", "--data-binary", "not json"});
  expect_error(cf_text, 200, "Invalid period '50' in indicator spec 'SMA_50'");

  // Intrabar bars of another period meet none of the dataset's bars: refused, naming both files and their spans.
  // Bars that meet a few of them load, with the notice in the answer's warnings.
  const fs::path eth = work_ / "ETHUSDT_1h_9.csv";
  write_text(work_ / "later.csv", bars_csv(10, 1700000000L + 2000000000L, false));
  auto later = load(eth, ",\"intrabar_path\":" + json((work_ / "later.csv").string()).dump());
  EXPECT_EQ(later.status, 400) << later.body;
  EXPECT_TRUE(body(later).value("message", "").starts_with(
      "intrabar data " + (work_ / "later.csv").string() + " does not overlap the main data " + eth.string() +
      ": the intrabar file has 10 bars from 3700000000 (2087-04-01T01:46:40Z) to 3700032400"))
      << later.body;
  EXPECT_EQ(body(curl(port_, "/api/dataset-info"))["data"]["provenance"], d["provenance"]);
  write_text(work_ / "few.csv", bars_csv(5, 1700000000L, false));
  auto few = load(eth, ",\"intrabar_path\":" + json((work_ / "few.csv").string()).dump());
  ASSERT_EQ(few.status, 200) << few.body;
  EXPECT_EQ(data_keys(few), (std::vector<std::string>{"columns", "first_timestamp", "intrabar_rows", "last_timestamp",
                                                      "path", "provenance", "rows", "warnings"}));
  EXPECT_TRUE(body(few)["data"]["warnings"][0].get<std::string>().starts_with(
      "intrabar data " + (work_ / "few.csv").string() + " covers only 5 of the 40 main bars of " + eth.string()))
      << few.body;
}

TEST_F(RunData, ConvertThenLoadGivesTheSameBars) {
  start();
  write_text(work_ / "d.csv", bars_csv(30));
  const fs::path chunk = work_ / "d.chunk", fchunk = work_ / "d.fchunk";
  auto c1 = post("/api/convert", json({{"input", (work_ / "d.csv").string()}, {"output", chunk.string()}}).dump());
  ASSERT_EQ(c1.status, 200);
  EXPECT_EQ(data_keys(c1), (std::vector<std::string>{"output", "rows"}));
  auto c2 = post("/api/convert",
                 json({{"input", (work_ / "d.csv").string()}, {"output", fchunk.string()}, {"features", true}}).dump());
  EXPECT_EQ(data_keys(c2), (std::vector<std::string>{"columns", "headers_file", "output", "rows"}));
  EXPECT_EQ(body(c2)["data"]["headers_file"], fchunk.string() + ".headers");

  auto from_csv = body(load(work_ / "d.csv"))["data"];
  auto csv_info = body(curl(port_, "/api/dataset-info"))["data"];
  auto from_chunk = body(load(chunk))["data"];
  auto chunk_info = body(curl(port_, "/api/dataset-info"))["data"];
  EXPECT_EQ(from_chunk["rows"], from_csv["rows"]);
  EXPECT_EQ(from_chunk["first_timestamp"], from_csv["first_timestamp"]);
  EXPECT_EQ(from_chunk["last_timestamp"], from_csv["last_timestamp"]);
  for (const char* k : {"price_min", "price_max", "total_bars", "start_time", "end_time"})
    EXPECT_EQ(chunk_info[k], csv_info[k]) << k;
  auto th_chunk = post("/api/feature-thresholds", "{\"features\":[\"rsi\",\"close\"]}");
  ASSERT_TRUE(load(work_ / "d.csv").status == 200);
  auto th_csv = post("/api/feature-thresholds", "{\"features\":[\"rsi\",\"close\"]}");
  EXPECT_EQ(body(th_chunk)["data"]["thresholds"], body(th_csv)["data"]["thresholds"]);

  // A failing row: an error envelope with status 200 and no output file.
  write_text(work_ / "bad.csv", "timestamp,open,high,low,close,volume\n1,1,1,1,1,1\n2,1,1,1,oops,1\n");
  auto bad = post("/api/convert",
                  json({{"input", (work_ / "bad.csv").string()}, {"output", (work_ / "bad.chunk").string()}}).dump());
  expect_error(bad, 200,
               (work_ / "bad.csv").string() + ": data row 2, column 5 (close): 'oops' is not a number (invalid float literal)");
  EXPECT_FALSE(fs::exists(work_ / "bad.chunk"));
}

// A features conversion replaces its pair whole or not at all. Output names up to the folder's limit convert (the
// column list's "<output>.headers" at the limit itself), over nothing and over an earlier pair; a column list that
// cannot be written once the data file is whole (a full disk), or whose name is past the limit, leaves the folder
// exactly as it was.
TEST_F(RunData, FeatureConversionWritesItsPairWholeOrNotAtAll) {
  const fs::path faults = home_ / "faults";
  write_text(faults, "");
  start({{"ZEPH_TEST_FAULTS_FILE", faults.string()}});
  write_text(work_ / "f.csv", "timestamp,rsi\n1700000000,55.5\n1700003600,60\n");
  std::string data(4 * sizeof(double), '\0');
  const double values[] = {1700000000, 55.5, 1700003600, 60};
  std::memcpy(data.data(), values, data.size());
  const auto name_max = static_cast<std::size_t>(::pathconf(work_.path().c_str(), _PC_NAME_MAX));
  const auto named = [](std::size_t bytes) { return std::string(bytes - 7, 'n') + ".fchunk"; };
  const auto convert = [&](const fs::path& out) {
    return post("/api/convert",
                json({{"input", (work_ / "f.csv").string()}, {"output", out.string()}, {"features", true}}).dump());
  };
  for (const std::size_t bytes : {std::size_t{240}, name_max - 8}) {
    for (const bool earlier : {false, true}) {
      SCOPED_TRACE(std::to_string(bytes) + (earlier ? " bytes over an earlier pair" : " bytes"));
      const fs::path out = work_ / named(bytes);
      if (earlier) {
        write_text(out, "earlier");
        write_text(out.string() + ".headers", "[\"earlier\"]");
      }
      const auto r = convert(out);
      ASSERT_EQ(body(r).value("status", ""), "success") << r.body;
      EXPECT_EQ(slurp(out), data);
      EXPECT_EQ(slurp(out.string() + ".headers"), "[\"timestamp\",\"rsi\"]");
      fs::remove(out);
      fs::remove(out.string() + ".headers");
    }
  }
  EXPECT_EQ(folder_tree(work_.path()).size(), 1u);  // the input alone: no temporary file stays

  const fs::path out = work_ / "pair.fchunk";
  write_text(faults, "write pair.fchunk.headers ENOSPC\n");
  for (const bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "over an earlier pair" : "a new pair");
    if (earlier) {
      write_text(out, "earlier");
      write_text(out.string() + ".headers", "[\"earlier\"]");
    }
    const auto before = folder_tree(work_.path());
    expect_error(convert(out), 200, "write '" + out.string() + ".headers': No space left on device (os error 28)");
    EXPECT_EQ(folder_tree(work_.path()), before);
  }
  const fs::path too_long = work_ / named(name_max - 5);
  const auto before = folder_tree(work_.path());
  expect_error(convert(too_long), 200, "create '" + too_long.string() + ".headers': File name too long (os error 36)");
  EXPECT_EQ(folder_tree(work_.path()), before);
}

// The same bars with their columns in another order and letter case, or with dates for timestamps, load as the
// usual file does; millisecond timestamps are refused, never read as seconds.
TEST_F(RunData, ColumnsByNameAndDatesLoadAsTheUsualFile) {
  start();
  const std::string usual = bars_csv(30, 1704067200);
  write_text(work_ / "usual.csv", usual);
  std::string reordered = "rsi,Close,volume,TIMESTAMP,low,Open,high\n",
              dated = "timestamp,open,high,low,close,volume,rsi\n", ms = dated;
  std::istringstream in(usual);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::vector<std::string> c;
    for (std::size_t at = 0;;) {
      const std::size_t comma = line.find(',', at);
      c.push_back(line.substr(at, comma - at));
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
    reordered += c[6] + "," + c[4] + "," + c[5] + "," + c[0] + "," + c[3] + "," + c[1] + "," + c[2] + "\n";
    const std::string rest = line.substr(line.find(','));
    dated += format_utc_datetime(std::stoll(c[0])) + rest + "\n";
    ms += c[0] + "000" + rest + "\n";
  }
  write_text(work_ / "reordered.csv", reordered);
  write_text(work_ / "dated.csv", dated);
  write_text(work_ / "ms.csv", ms);

  auto snapshot = [&](const fs::path& p) {
    auto r = load(p);
    EXPECT_EQ(r.status, 200) << p << ": " << r.body;
    json info = body(curl(port_, "/api/dataset-info"))["data"];
    info.erase("provenance");
    auto th = post("/api/feature-thresholds", "{\"features\":[\"rsi\",\"close\",\"high\",\"timestamp\"]}");
    return json({{"info", info}, {"thresholds", body(th)["data"]["thresholds"]}});
  };
  const json want = snapshot(work_ / "usual.csv");
  EXPECT_EQ(want["info"]["total_bars"], 30);
  EXPECT_EQ(snapshot(work_ / "reordered.csv"), want);
  EXPECT_EQ(snapshot(work_ / "dated.csv"), want);

  auto refused = load(work_ / "ms.csv");
  EXPECT_EQ(refused.status, 400) << refused.body;
  const std::string message = body(refused).value("message", "");
  EXPECT_NE(message.find("ms.csv: data row 1: timestamp 1704067200000 looks like milliseconds"), std::string::npos)
      << message;
  EXPECT_NE(message.find("Unix seconds"), std::string::npos) << message;
}

TEST_F(RunData, FetchFromTheFakeExchange) {
  FakeExchange fx(kStart, kHour, 2500);
  const std::string url = fx.serve();
  ASSERT_FALSE(url.empty());
  start({{"ZEPH_MARKET_DATA_URL", url}});

  // Backward: 1,500 candles in two pages, then RSI on the download.
  auto back = post("/api/fetch-data", "{\"symbol\":\"eth-usdt\",\"bars\":1500,\"indicators\":[\"RSI_14\"]}");
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(data_keys(back),
            (std::vector<std::string>{"columns", "features_added", "first_timestamp", "interval", "intrabar_rows",
                                      "last_timestamp", "path", "provenance", "rows", "source", "symbol"}));
  const json b = body(back)["data"];
  EXPECT_EQ(b["rows"], 1500);
  EXPECT_EQ(b["first_timestamp"], (kStart + 1000 * kHour) / 1000);
  EXPECT_EQ(b["source"], url);
  EXPECT_EQ(b["features_added"], json({"RSI_14"}));
  EXPECT_EQ(b["columns"][0], "RSI_14");
  const fs::path file =
      store() / "datasets" / ("ETHUSDT_1h_" + std::to_string((kStart + 2499 * kHour) / 1000) + ".csv");
  EXPECT_EQ(b["path"], file.string());
  EXPECT_TRUE(slurp(file).starts_with("timestamp,open,high,low,close,volume\n"));
  EXPECT_EQ(fx.targets().size(), 2u);

  // Forward from a date: pages continue at the 1,000-row edge; the third (500 rows) ends the download.
  auto fwd = post("/api/fetch-data", "{\"symbol\":\"BTCUSDT\",\"interval\":\"1h\",\"start\":\"2024-01-01\"}");
  ASSERT_EQ(fwd.status, 200) << fwd.body;
  EXPECT_EQ(body(fwd)["data"]["rows"], 2500);
  EXPECT_EQ(body(fwd)["data"]["first_timestamp"], kStart / 1000);
  auto t = fx.targets();
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t[3], "/api/v3/klines?symbol=BTCUSDT&interval=1h&limit=1000&startTime=" +
                      std::to_string(kStart + 999 * kHour + 1));

  const auto before = curl(port_, "/api/dataset-info").body;
  expect_error(post("/api/fetch-data", "{\"symbol\":\"BADSYMBOL\"}"), 400, "Market data API HTTP 400: Invalid symbol.");
  expect_error(post("/api/fetch-data", "{\"symbol\":\"MOVED\"}"), 400, "Market data API HTTP 302: ");
  expect_error(post("/api/fetch-data", "{\"symbol\":\"btc\",\"start\":\"2031-01-01\"}"), 400,
               "No klines returned for BTC 1h \u2014 check the symbol and date range.");
  expect_error(post("/api/fetch-data", "{\"symbol\":\"btc\",\"start\":1.5}"), 400,
               "Time must be 'YYYY-MM-DD' or a unix timestamp");
  EXPECT_EQ(curl(port_, "/api/dataset-info").body.substr(0, 200), before.substr(0, 200));
}

// A "Key:" line of a process's /proc status, in bytes (VmRSS:, VmHWM:).
std::uint64_t status_bytes(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string word; in >> word;) {
    if (word == key) {
      std::uint64_t kib = 0;
      in >> kib;
      return kib * 1024;
    }
    in.ignore(1 << 16, '\n');
  }
  return 0;
}

// One candle page is read in memory proportional to it: a page of 200,001 rows (a real one holds at most 1,000, and
// this one is large enough that the allocators' own slack does not count) raises the server's peak by a few times
// the page, where a parsed tree of it took thirty times and more.
TEST_F(RunData, ALargeCandlePageTakesMemoryInProportionToIt) {
  constexpr std::size_t kRows = 200'001;
  FakeExchange fx(kStart, kHour, kRows);
  const std::string url = fx.serve();
  ASSERT_FALSE(url.empty());
  const std::size_t page =
      FakeExchange(kStart, kHour, kRows)
          .answer("/api/v3/klines?symbol=ONEPAGE&interval=1h&limit=1000&startTime=" + std::to_string(kStart))
          .body.size();
  EnvOverrides env{{"ZEPH_MARKET_DATA_URL", url}};
  if (built_with_address_sanitizer()) {
    // The sanitizer keeps freed memory out of use for a while (up to 256 MB): what it holds is its own, not the
    // download's. Without that, its allocator reuses memory as the system's does.
    const char* given = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = (given != nullptr && *given != '\0' ? std::string(given) + ":" : "") + "quarantine_size_mb=0";
  }
  start(env);
  const pid_t pid = zeph_->pid();
  write_text("/proc/" + std::to_string(pid) + "/clear_refs", "5");  // the peak starts again from the size now
  const std::uint64_t idle = status_bytes(pid, "VmRSS:");

  // The first 1,000 candles are kept: what is measured is the page's read, not the file and the load after it.
  const auto r = post("/api/fetch-data", json({{"symbol", "ONEPAGE"}, {"start", kStart}, {"bars", 1000}}).dump());
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 500);
  EXPECT_EQ(body(r)["data"]["rows"], 1000);
  const std::uint64_t peak = status_bytes(pid, "VmHWM:");
  std::printf("one page of %zu rows, %.1f MB: the peak grew by %.1f MB\n", kRows, double(page) / 1e6,
              double(peak - idle) / 1e6);
  EXPECT_LT(peak - idle, 8 * page);
}

// Paths that are not files: a FIFO as the input is refused at once however many ask (no thread waits in open() for
// a writer that never comes), and a FIFO or a device as the output is refused and left where it is.
TEST_F(RunData, ConvertRefusesWhatIsNotARegularFile) {
  start();
  const fs::path fifo = work_ / "in.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string out = (work_ / "out.chunk").string();
  std::vector<std::future<HttpResult>> asks;
  for (int i = 0; i < 40; ++i)
    asks.push_back(std::async(std::launch::async, [&] {
      return post("/api/convert", json({{"input", fifo.string()}, {"output", out}}).dump());
    }));
  for (auto& a : asks) expect_error(a.get(), 200, "open '" + fifo.string() + "': not a regular file (a FIFO)");
  EXPECT_EQ(curl(port_, "/api/hypotheses").status, 200);
  write_text(work_ / "d.csv", bars_csv(30));
  EXPECT_EQ(load(work_ / "d.csv").status, 200);
  EXPECT_FALSE(fs::exists(out));

  const std::string csv = (work_ / "d.csv").string();
  const fs::path out_fifo = work_ / "out.fifo";
  ASSERT_EQ(::mkfifo(out_fifo.c_str(), 0600), 0);
  expect_error(post("/api/convert", json({{"input", csv}, {"output", out_fifo.string()}}).dump()), 200,
               "create '" + out_fifo.string() + "': not a regular file (a FIFO)");
  EXPECT_TRUE(fs::is_fifo(out_fifo));
  const fs::path headers = work_ / "f.fchunk.headers";
  ASSERT_EQ(::mkfifo(headers.c_str(), 0600), 0);
  expect_error(
      post("/api/convert",
           json({{"input", csv}, {"output", (work_ / "f.fchunk").string()}, {"features", true}}).dump()),
      200, "create '" + headers.string() + "': not a regular file (a FIFO)");
  EXPECT_TRUE(fs::is_fifo(headers));
  EXPECT_FALSE(fs::exists(work_ / "f.fchunk"));
  // A device lies outside every folder the server may write to: refused for that before its kind matters.
  if (fs::is_character_file("/dev/full")) {
    auto full = post("/api/convert", json({{"input", csv}, {"output", "/dev/full"}}).dump());
    EXPECT_EQ(body(full).value("status", ""), "error") << full.body;
    EXPECT_TRUE(body(full).value("message", "").starts_with(
        "create '/dev/full': outside the folders this server may write to (the data folder " + store().string()))
        << full.body;
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
  }
}

// A feature column named like a position or portfolio variable is read by no condition: the load says so in its
// warnings, naming the column and the variable, and `run --data` says the same on its start-up lines.
TEST_F(RunData, FeatureColumnsHiddenByVariablesAreNamedOnTheLoad) {
  std::string csv = "timestamp,open,high,low,close,volume,position_pnl,total_trades,rsi\n";
  for (int i = 0; i < 30; ++i) csv += std::to_string(1700000000 + i * 3600) + ",100,101,99,100.5,7,1,2,3\n";
  write_text(work_ / "hidden.csv", csv);
  const std::vector<std::string> warnings = {
      "feature column 'position_pnl' has the name of the position variable `position_pnl`, which simple rules and "
      "graph exit rules read in its place; rename the column to use it in a strategy",
      "feature column 'total_trades' has the name of the portfolio variable `total_trades`, which graph strategy "
      "conditions read in its place; rename the column to use it in a strategy"};
  start({}, {"run", "--port", "0", "--api-only", "--data", (work_ / "hidden.csv").string()});
  for (const std::string& w : warnings)
    EXPECT_NE(zeph_->err().find("zeph: warning: " + w + "\n"), std::string::npos) << zeph_->err();
  auto loaded = load(work_ / "hidden.csv");
  ASSERT_EQ(loaded.status, 200) << loaded.body;
  EXPECT_EQ(body(loaded)["data"]["warnings"], json(warnings));
}

// The system opens a path only up to its first NUL byte: a path that holds one would read or overwrite another file
// than the caller named. Every route that takes a path refuses it, naming the key, and touches no file.
TEST_F(RunData, PathsHoldingANulByteAreRefusedByName) {
  start();
  write_text(work_ / "d.csv", bars_csv(30));
  const std::string csv = (work_ / "d.csv").string();
  ASSERT_EQ(load(work_ / "d.csv").status, 200);
  const json before = body(curl(port_, "/api/dataset-info"))["data"]["provenance"];
  write_text(work_ / "nulprobe.csv", "kept");
  const std::string nul("\0", 1);
  const std::string cut = (work_ / "nulprobe.csv").string();
  const std::string sma = R"({"entry_long":"close > 100","exit_long":"close < 100"})";
  struct Case {
    std::string route;
    json body;
    std::string key;
  } cases[] = {
      {"/api/convert", {{"input", csv}, {"output", cut + nul + ".chunk"}}, "output"},
      {"/api/convert", {{"input", csv + nul + "x"}, {"output", (work_ / "o.chunk").string()}}, "input"},
      {"/api/load-data", {{"path", csv + nul + "/../../etc/x.csv"}}, "path"},
      {"/api/load-data", {{"path", csv}, {"features_path", cut + nul + ".fchunk"}}, "features_path"},
      {"/api/load-data", {{"path", csv}, {"intrabar_path", csv + nul}}, "intrabar_path"},
      {"/api/strategy-sweep",
       {{"dataset_paths", {csv, csv + nul}}, {"strategy_templates", {json::parse(sma)}}},
       "dataset_paths[1]"},
      {"/api/feature-lab/analyze", {{"dataset_paths", {csv + nul}}}, "dataset_paths[0]"},
      {"/api/reports",
       {{"name", "n"}, {"strategy_config", json::parse(sma)}, {"dataset_path", csv + nul}},
       "dataset_path"},
      {"/api/research/autopilot", {{"dataset_path", csv + nul}}, "dataset_path"},
      {"/api/rl/evaluate", {{"id", "rl_x"}, {"path", csv + nul}}, "path"},
      {"/api/rl/train-multi", {{"symbols", {{{"name", "a"}, {"path", csv + nul}}}}}, "symbols[0].path"},
  };
  for (const Case& c : cases) {
    auto r = post(c.route, c.body.dump());
    EXPECT_EQ(r.status, 422) << c.route << " " << r.body;
    EXPECT_NE(r.body.find(c.key + ": a file path cannot hold a NUL byte (\\u0000)"), std::string::npos)
        << c.route << " " << r.body;
  }
  EXPECT_EQ(slurp(work_ / "nulprobe.csv"), "kept");
  EXPECT_FALSE(fs::exists(work_ / "o.chunk"));
  EXPECT_EQ(body(curl(port_, "/api/dataset-info"))["data"]["provenance"], before);
}

TEST_F(RunData, ConcurrentLoadsWhileDatasetInfoIsPolled) {
  start();
  write_text(work_ / "a.csv", bars_csv(50, 1700000000));
  write_text(work_ / "b.csv", bars_csv(70, 1600000000, false));
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0}, polled{0};
  std::thread poller([&] {
    for (int i = 0; i < 2000 && !done; ++i) {
      const json info = body(curl(port_, "/api/dataset-info"));
      if (info.value("status", "") != "success") continue;
      const json& d = info["data"];
      ++polled;
      const bool a = d["total_bars"] == 50 && d["start_time"] == 1700000000 && d["columns"].size() == 7 &&
                     d["provenance"]["row_count"] == 50;
      const bool b = d["total_bars"] == 70 && d["start_time"] == 1600000000 && d["columns"].size() == 6 &&
                     d["provenance"]["row_count"] == 70;
      if (!a && !b) ++mixed;
    }
  });
  std::vector<std::thread> loaders;
  std::atomic<int> failed{0};
  for (int i = 0; i < 20; ++i)
    loaders.emplace_back([&, i] {
      if (load(work_ / (i % 2 ? "a.csv" : "b.csv")).status != 200) ++failed;
    });
  for (auto& l : loaders) l.join();
  done = true;
  poller.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(mixed, 0);
  EXPECT_GT(polled, 0);
}

// The page opens the event stream, then asks for the load itself and posts the notice back as a UI action.
constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>load</title></head><body><script>
const post = (path, body) => fetch(path, {
  method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify(body)});
const stream = new EventSource('/api/events');
stream.onopen = () => post('/api/load-data', {path: DATASET});
stream.onmessage = (e) => {
  if (JSON.parse(e.data).type !== 'DATA_LOADED') return;
  stream.close();
  post('/api/ui-action', {action: 'echo:' + e.data});
};
</script></body></html>
)";

TEST_F(RunData, LoadRestampsReportsAndReachesTheBrowser) {
  if (chromium_executable().empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh)";
  auto report = [](std::string id, std::string validity, std::optional<std::string> spec) {
    json r = {{"id", id}, {"name", id}, {"created_at", 1}, {"validity", validity}, {"strategy_config", json::object()}};
    if (spec) r["provenance"] = {{"feature_spec_hash", *spec}};
    return r;
  };
  fs::create_directories(store());
  write_text(store() / "reports.json",
             json::array({report("plain", "valid_current_pipeline", std::nullopt), report("same", "historical", "v1"),
                          report("drift", "historical", "v0"), report("rejected", "rejected", "v1"),
                          report("promoted", "promoted", "v1"), report("promoted-drift", "promoted", "v0")})
                 .dump());
  write_text(work_ / "d.csv", bars_csv(30));
  write_text(work_ / "d.csv.meta.json", "{\"feature_spec_hash\":\"v1\"}");
  fs::create_directories(work_ / "dist");
  std::string page = kPage;
  page.replace(page.find("DATASET"), 7, json((work_ / "d.csv").string()).dump());
  write_text(work_ / "dist" / "index.html", page);
  start({}, {"run", "--port", "0"});

  TempDir browser_dir;
  auto browser = open_headless_page("http://127.0.0.1:" + std::to_string(port_) + "/", browser_dir.path());
  ASSERT_TRUE(browser->started());
  std::optional<std::string> echo;
  for (auto until = std::chrono::steady_clock::now() + 300s; !echo && std::chrono::steady_clock::now() < until;) {
    auto res = curl(port_, "/api/ui_commands");
    for (const auto& a : json::parse(res.body, nullptr, false))
      if (a.is_string() && a.get_ref<const std::string&>().starts_with("echo:")) echo = a.get<std::string>().substr(5);
    if (!echo) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(echo) << "no DATA_LOADED came back from the page\n" << browser->output() << zeph_->err();
  const json notice = json::parse(*echo);
  EXPECT_EQ(notice["type"], "DATA_LOADED");
  EXPECT_EQ(notice["rows"], 30);
  EXPECT_EQ(notice["path"], (work_ / "d.csv").string());
  EXPECT_EQ(notice["provenance"]["feature_spec_hash"], "v1");

  std::map<std::string, std::string> validity;
  for (const auto& r : json::parse(slurp(store() / "reports.json"))) validity[r["id"]] = r["validity"];
  EXPECT_EQ(validity, (std::map<std::string, std::string>{{"plain", "historical"},
                                                          {"same", "valid_current_pipeline"},
                                                          {"drift", "invalidated_feature_drift"},
                                                          {"rejected", "rejected"},
                                                          {"promoted", "promoted"},
                                                          {"promoted-drift", "invalidated_feature_drift"}}));
}

}  // namespace
}  // namespace zeph::testing
