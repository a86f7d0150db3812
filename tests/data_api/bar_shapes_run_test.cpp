// The files people bring, each read by the commands and by the running server alike (or refused by every one of
// them with the file and what to do), and fetch-data's target that is not a regular file, as users meet them:
// the zeph binary and `zeph run` spoken to with curl.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstring>
#include <limits>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "bar_shapes.h"
#include "feature_shapes.h"
#include "base/time_text.h"
#include "engine/bar.h"
#include "fakes/fake_exchange.h"
#include "test_support.h"
#include "zeph_process.h"

namespace zeph::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace bar_shapes;

class BarShapesRun : public ::testing::Test {
 public:
  void start(EnvOverrides extra = {}) {
    extra.emplace("HOME", home_.path().string());
    extra.emplace("XDG_DATA_HOME", (home_.path() / "data").string());
    zeph_ = std::make_unique<ZephProcess>(std::vector<std::string>{"run", "--port", "0", "--api-only"}, extra,
                                          work_.path());
    port_ = zeph_->wait_for_port().value_or(0);
    ASSERT_NE(port_, 0) << zeph_->out() << zeph_->err();
  }
  json post(const std::string& path, const json& body) const {
    auto r = curl(port_, path, {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body.dump()});
    json parsed = json::parse(r.body, nullptr, false);
    parsed["http_status"] = r.status;
    return parsed;
  }

  // The bars of `rows` (after the header) as work_/bars.csv, converted to work_/data.chunk; the .chunk's path.
  fs::path bars_chunk(const std::string& rows) const {
    const fs::path bars = work_ / "bars.csv", chunk = work_ / "data.chunk";
    write_text(bars, "timestamp,open,high,low,close,volume\n" + rows);
    EXPECT_EQ(run_zeph({"convert", "-i", bars.string(), "-o", chunk.string()}).status, 0);
    return chunk;
  }

  TempDir home_, work_;
  std::unique_ptr<ZephProcess> zeph_;
  std::uint16_t port_ = 0;
};

std::vector<Bar> chunk_bars(const fs::path& p) {
  const std::string bytes = slurp(p);
  std::vector<Bar> bars(bytes.size() / sizeof(Bar));
  std::memcpy(bars.data(), bytes.data(), bars.size() * sizeof(Bar));
  return bars;
}

// What the commands and the routes made of one shape.
struct Answers {
  CommandResult info, convert;
  json load, route;
  fs::path file, cli_chunk, route_chunk;
};

TEST_F(BarShapesRun, CommandsAndRoutesReadEachShapeAlike) {
  start();
  const auto all = shapes();
  // Each shape in its own folder, the commands of several at once: a start under the sanitizers is most of the time.
  std::vector<Answers> answers(all.size());
  auto ask = [&](std::size_t i) {
    Answers& a = answers[i];
    const fs::path dir = work_ / std::to_string(i);
    fs::create_directory(dir);
    a.file = dir / "bars.csv";
    a.cli_chunk = dir / "cli.chunk";
    a.route_chunk = dir / "route.chunk";
    write_text(a.file, all[i].text);
    a.info = run_zeph({"info", "-d", a.file.string()});
    a.convert = run_zeph({"convert", "-i", a.file.string(), "-o", a.cli_chunk.string()});
  };
  for (std::size_t first = 0; first < all.size(); first += 6) {
    std::vector<std::thread> batch;
    for (std::size_t i = first; i < std::min(all.size(), first + 6); ++i) batch.emplace_back(ask, i);
    for (auto& t : batch) t.join();
  }
  // Loads run one at a time on the server: asked in turn.
  for (Answers& a : answers) {
    a.load = post("/api/load-data", {{"path", a.file.string()}});
    a.route = post("/api/convert", {{"input", a.file.string()}, {"output", a.route_chunk.string()}});
  }

  for (std::size_t i = 0; i < all.size(); ++i) {
    const Shape& shape = all[i];
    const Answers& a = answers[i];
    SCOPED_TRACE(shape.name);
    if (shape.refusal == nullptr) {
      ASSERT_EQ(a.info.status, 0) << a.info.err;
      EXPECT_NE(a.info.out.find("Total Bars: 3\n  First Timestamp: " + std::to_string(shape.first) +
                                "\n  Last Timestamp: " + std::to_string(shape.last) + "\n"),
                std::string::npos)
          << a.info.out;
      ASSERT_EQ(a.convert.status, 0) << a.convert.err;
      ASSERT_EQ(a.load.value("status", ""), "success") << a.load.dump();
      EXPECT_EQ(a.load["data"].value("rows", 0), 3) << a.load.dump();
      ASSERT_EQ(a.route.value("status", ""), "success") << a.route.dump();
      const auto bars = chunk_bars(a.cli_chunk);
      ASSERT_EQ(bars.size(), 3u);
      EXPECT_EQ(bars[0].timestamp, shape.first);
      EXPECT_EQ(bars[1].timestamp, shape.first + (shape.last - shape.first) / 2);
      EXPECT_EQ(bars[0].open, kOpen);
      EXPECT_EQ(bars[0].close, kClose);
      EXPECT_EQ(bars[0].volume, kVolume);
      EXPECT_EQ(slurp(a.route_chunk), slurp(a.cli_chunk));  // one reading, whoever reads
      continue;
    }
    EXPECT_EQ(a.info.status, 1);
    EXPECT_EQ(a.convert.status, 1);
    EXPECT_FALSE(fs::exists(a.cli_chunk));
    EXPECT_EQ(a.load.value("status", ""), "error") << a.load.dump();
    EXPECT_EQ(a.route.value("status", ""), "error") << a.route.dump();
    EXPECT_FALSE(fs::exists(a.route_chunk));
    for (const std::string& text :
         {a.info.err, a.convert.err, a.load.value("message", ""), a.route.value("message", "")}) {
      EXPECT_NE(text.find(a.file.string()), std::string::npos) << text;
      EXPECT_NE(text.find(shape.refusal), std::string::npos) << text;
    }
  }
}

// A document run on the command line (CSV, and .chunk + .fchunk) and on the server (the CSV loaded, and the .chunk
// with its .fchunk loaded): the trades and the final capital of each.
struct RunFigures {
  std::string where;
  int trades = -1;
  double final_capital = 0;
};

std::vector<RunFigures> run_everywhere(BarShapesRun& t, const fs::path& csv, const json& doc, const fs::path& dir) {
  std::vector<RunFigures> runs;
  const fs::path rules = dir / "rules.json", chunk = dir / "data.chunk", fchunk = dir / "data.fchunk";
  write_text(rules, doc.dump());
  EXPECT_EQ(run_zeph({"convert", "-i", csv.string(), "-o", chunk.string()}).status, 0);
  EXPECT_EQ(run_zeph({"convert-features", "-i", csv.string(), "-o", fchunk.string()}).status, 0);
  const std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
      {"rules-backtest CSV", {"--data", csv.string()}},
      {"rules-backtest .chunk", {"--data", chunk.string(), "--features-chunk", fchunk.string()}}};
  for (const auto& [where, data] : commands) {
    std::vector<std::string> args = {"rules-backtest", "--rules", rules.string(), "--no-dynamic-tp-sl", "--output",
                                     (dir / "result.json").string()};
    args.insert(args.end(), data.begin(), data.end());
    const auto r = run_zeph(args);
    EXPECT_EQ(r.status, 0) << where << r.err;
    const json file = json::parse(slurp(dir / "result.json"));
    runs.push_back({where, file.value("total_trades", -1), file.value("final_capital", 0.0)});
  }
  for (const fs::path& data : {csv, chunk}) {
    const json load = t.post("/api/load-data", {{"path", data.string()}});
    EXPECT_EQ(load.value("status", ""), "success") << load.dump();
    const json run = t.post("/api/run-backtest", doc);
    EXPECT_EQ(run.value("status", ""), "success") << run.dump();
    runs.push_back({"run-backtest after loading " + data.filename().string(),
                    run["data"]["trade_statistics"].value("total_trades", -1),
                    run["data"]["backtest_result"].value("final_capital", 0.0)});
  }
  return runs;
}

TEST_F(BarShapesRun, AFeatureCellWithoutAValueReadsAlikeOnEveryPath) {
  start();
  const fs::path small = work_ / "small", sp500 = work_ / "sp500";
  fs::create_directories(small);
  fs::create_directories(sp500);
  // `a` is empty on data row 1 and NaN on row 3; `sym` is text: neither holds a value, so (a > 1) fails as a whole
  // there and the entries are bars 1 and 3 only.
  const fs::path four = small / "data.csv";
  write_text(four,
             "timestamp,open,high,low,close,volume,a,sym\n1704153600,100,101,99,100,5,,SPX\n"
             "1704240000,100,102,99,101,5,2,SPX\n1704326400,101,103,100,102,5,NaN,SPX\n"
             "1704412800,102,104,101,103,5,0.5,SPX\n");
  const json small_doc = {{"entry_long", "(a > 1) || (close > 0)"}, {"exit_long", "bars_held >= 1"}};
  const auto small_runs = run_everywhere(*this, four, small_doc, small);
  const fs::path examples = fs::path(ZEPH_SOURCE_DIR) / "examples";
  fs::copy_file(examples / "sp500_features.csv", sp500 / "data.csv");
  const json sp500_doc = {{"entry_long", "(sma_50 < close) || (sma_20 > close)"}, {"exit_long", "bars_held >= 1"}};
  const auto sp500_runs = run_everywhere(*this, sp500 / "data.csv", sp500_doc, sp500);

  for (const auto* runs : {&small_runs, &sp500_runs}) {
    ASSERT_EQ(runs->size(), 4u);
    for (const RunFigures& r : *runs) {
      SCOPED_TRACE(r.where);
      EXPECT_EQ(r.trades, runs->front().trades);
      EXPECT_DOUBLE_EQ(r.final_capital, runs->front().final_capital);
    }
  }
  EXPECT_EQ(small_runs.front().trades, 2);
  EXPECT_GT(sp500_runs.front().trades, 100);
}

// The same bars with their timestamps split into a date column and a time column, as many vendors export them:
// every backtest gives the result of the timestamp file.
std::string split_date_and_time(const std::string& csv) {
  std::string out = "Date,Time,Open,High,Low,Close,Volume";
  std::size_t at = csv.find('\n');
  const std::string header = csv.substr(0, at);
  // Columns after the six bar columns (the signal) stay as they are.
  std::size_t after = 0;
  for (int commas = 0; commas < 6 && after != std::string::npos; ++commas) after = header.find(',', after + (commas > 0));
  if (after != std::string::npos) out += header.substr(after);
  out += "\n";
  for (++at; at < csv.size();) {
    const std::size_t end = csv.find('\n', at);
    const std::string line = csv.substr(at, end - at);
    const std::size_t comma = line.find(',');
    const std::string stamp = format_utc_datetime(std::stoll(line.substr(0, comma)));  // 2000-01-03T08:00:00Z
    out += stamp.substr(0, 10) + "," + stamp.substr(11, 8) + line.substr(comma) + "\n";
    at = end + 1;
  }
  return out;
}

TEST_F(BarShapesRun, DateAndTimeColumnsGiveTheResultOfTheTimestampFile) {
  const fs::path examples = fs::path(ZEPH_SOURCE_DIR) / "examples";
  const fs::path signals = work_ / "signals.csv", intraday = work_ / "intraday.csv";
  write_text(signals, split_date_and_time(slurp(examples / "sp500_signals.csv")));
  write_text(intraday, split_date_and_time(slurp(examples / "sp500_intraday.csv")));
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> runs = {
      {{"backtest", "--data", (examples / "sp500_signals.csv").string()}, {"backtest", "--data", signals.string()}},
      {{"intrabar-backtest", "-m", (examples / "sp500_signals.csv").string(), "-i",
        (examples / "sp500_intraday.csv").string()},
       {"intrabar-backtest", "-m", signals.string(), "-i", intraday.string()}}};
  for (const auto& [usual, split] : runs) {
    SCOPED_TRACE(usual.front());
    std::vector<std::string> a = usual, b = split;
    a.insert(a.end(), {"-o", (work_ / "usual.json").string()});
    b.insert(b.end(), {"-o", (work_ / "split.json").string()});
    const auto ra = run_zeph(a), rb = run_zeph(b);
    ASSERT_EQ(ra.status, 0) << ra.err;
    ASSERT_EQ(rb.status, 0) << rb.err;
    EXPECT_EQ(slurp(work_ / "split.json"), slurp(work_ / "usual.json"));
  }
}

TEST_F(BarShapesRun, BinaryBarsAreCheckedAsTheirCsvIs) {
  start();
  // Newest first: convert refuses it, as the backtests do, on the command line and through the route.
  const fs::path newest = work_ / "newest.csv", out = work_ / "newest.chunk";
  write_text(newest, "timestamp,open,high,low,close,volume\n1704326400," + kRows2 + "1704240000," + kRows2);
  const auto converted = run_zeph({"convert", "-i", newest.string(), "-o", out.string()});
  EXPECT_EQ(converted.status, 1);
  const std::string order = newest.string() +
                            ": data row 2: timestamp 1704240000 is smaller than 1704326400 on the row before; bars "
                            "must be in time order";
  EXPECT_NE(converted.err.find(order), std::string::npos) << converted.err;
  const json route = post("/api/convert", {{"input", newest.string()}, {"output", out.string()}});
  EXPECT_EQ(route.value("message", ""), order) << route.dump();
  EXPECT_FALSE(fs::exists(out));

  // A .chunk written elsewhere with bars no CSV load would pass: the server refuses each naming the row, as the
  // command line does.
  const Bar good{1704153600, 10, 11, 9, 10, 5};
  struct Case {
    const char* name;
    Bar second;
    const char* words;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"out of order", {1704067200, 10, 11, 9, 10, 5}, "data row 2: timestamp 1704067200 is not after 1704153600 on the row before"},
      {"NaN close", {1704240000, 10, 11, 9, nan, 5}, "data row 2: close is NaN"},
      {"high below low", {1704240000, 10, 8, 9, 10, 5}, "data row 2: high 8 is below"},
      {"negative open", {1704240000, -10, 11, 9, 10, 5}, "data row 2: open is -10"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path chunk = work_ / (std::string(c.name) + ".chunk");
    const Bar bars[] = {good, c.second};
    write_text(chunk, std::string(reinterpret_cast<const char*>(bars), sizeof bars));
    const json load = post("/api/load-data", {{"path", chunk.string()}});
    EXPECT_EQ(load.value("status", ""), "error") << load.dump();
    EXPECT_EQ(load.value("message", "").find(chunk.string() + ": " + c.words), 0u) << load.dump();
    const auto cli = run_zeph({"rules-backtest", "--data", chunk.string(), "--rules",
                               (fs::path(ZEPH_SOURCE_DIR) / "examples/rules_simple.json").string()});
    EXPECT_EQ(cli.status, 1);
    EXPECT_NE(cli.err.find(chunk.string() + ": data row 2: "), std::string::npos) << cli.err;
  }
}

TEST_F(BarShapesRun, ConvertFeaturesRefusesAFileWithoutColumnNames) {
  start();
  const std::pair<const char*, const char*> cases[] = {
      {"timestamp\ta\n1704153600\t1\n", "the file looks tab-delimited; save it with commas"},
      {"1704153600,1\n1704240000,2\n", "the first row holds numbers, not column names"}};
  for (const auto& [text, words] : cases) {
    const fs::path in = work_ / "features.csv", out = work_ / "features.fchunk";
    write_text(in, text);
    const auto cli = run_zeph({"convert-features", "-i", in.string(), "-o", out.string()});
    EXPECT_EQ(cli.status, 1);
    EXPECT_NE(cli.err.find(in.string() + ": "), std::string::npos) << cli.err;
    EXPECT_NE(cli.err.find(words), std::string::npos) << cli.err;
    const json route = post("/api/convert", {{"input", in.string()}, {"output", out.string()}, {"features", true}});
    EXPECT_EQ(route.value("status", ""), "error") << route.dump();
    EXPECT_NE(route.value("message", "").find(words), std::string::npos) << route.dump();
    EXPECT_FALSE(fs::exists(out));
  }
}

// Each feature shape run by the rules on every path that reads features: the command line's CSV, its .chunk with
// the converted .fchunk and with the sibling CSV, and the server's load of the CSV and of the route-converted
// .chunk + .fchunk. The same trades everywhere without a warning, or a refusal everywhere.
TEST_F(BarShapesRun, EveryPathReadsEachFeatureShapeAlikeOrRefusesIt) {
  start();
  using feature_shapes::FeatureShape;
  const auto all = feature_shapes::feature_shapes();
  for (std::size_t i = 0; i < all.size(); ++i) {
    const FeatureShape& shape = all[i];
    SCOPED_TRACE(shape.name);
    const fs::path dir = work_ / ("f" + std::to_string(i));
    fs::create_directory(dir);
    const fs::path csv = dir / "data.csv", chunk = dir / "data.chunk", fchunk = dir / "data.fchunk",
                   rules = dir / "rules.json", result = dir / "result.json";
    // The route's .fchunk beside its .chunk: a load of the .chunk takes it.
    const fs::path route_chunk = dir / "route.chunk", route_fchunk = dir / "route.fchunk";
    write_text(csv, shape.text);
    const json doc = {{"entry_long", shape.entry}, {"exit_long", "bars_held >= 1"}};
    write_text(rules, doc.dump());

    const auto convert = run_zeph({"convert", "-i", csv.string(), "-o", chunk.string()});
    const auto convert_features = run_zeph({"convert-features", "-i", csv.string(), "-o", fchunk.string()});
    const json route = post("/api/convert", {{"input", csv.string()}, {"output", route_chunk.string()}});
    const json route_features = post(
        "/api/convert", {{"input", csv.string()}, {"output", route_fchunk.string()}, {"features", true}});
    auto rules_backtest = [&](std::vector<std::string> data) {
      std::vector<std::string> args = {"rules-backtest", "--rules", rules.string(), "--no-dynamic-tp-sl", "--output",
                                       result.string()};
      args.insert(args.end(), data.begin(), data.end());
      fs::remove(result);
      return run_zeph(args);
    };
    struct Path {
      std::string where;
      CommandResult cli;
      json load;
    };
    std::vector<Path> paths;
    paths.push_back({"rules-backtest CSV", rules_backtest({"--data", csv.string()}), {}});
    const int csv_trades = fs::exists(result) ? json::parse(slurp(result)).value("total_trades", -1) : -1;
    paths.push_back({"load-data CSV", {}, post("/api/load-data", {{"path", csv.string()}})});
    const json csv_run = post("/api/run-backtest", doc);

    if (shape.refusal != nullptr) {
      EXPECT_EQ(convert.status, 1);
      EXPECT_EQ(convert_features.status, 1) << convert_features.out;
      EXPECT_EQ(route.value("status", ""), "error") << route.dump();
      EXPECT_EQ(route_features.value("status", ""), "error") << route_features.dump();
      EXPECT_FALSE(fs::exists(route_fchunk));
      EXPECT_EQ(paths[0].cli.status, 1);
      EXPECT_EQ(paths[1].load.value("status", ""), "error") << paths[1].load.dump();
      if (*shape.refusal == '\0') continue;  // a file without bars: the load's own words, checked elsewhere
      for (const std::string& text :
           {convert.err, paths[0].cli.err, route.value("message", ""), paths[1].load.value("message", "")}) {
        EXPECT_NE(text.find(csv.string()), std::string::npos) << text;
        EXPECT_NE(text.find(shape.refusal), std::string::npos) << text;
      }
      continue;
    }
    ASSERT_EQ(convert.status, 0) << convert.err;
    ASSERT_EQ(convert_features.status, 0) << convert_features.err;
    ASSERT_EQ(route_features.value("status", ""), "success") << route_features.dump();
    ASSERT_EQ(paths[1].load.value("status", ""), "success") << paths[1].load.dump();
    std::vector<std::pair<std::string, int>> trades = {
        {"rules-backtest CSV", csv_trades},
        {"run-backtest after loading the CSV", csv_run["data"]["trade_statistics"].value("total_trades", -1)}};
    for (const auto& [where, data] :
         std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"rules-backtest .chunk + .fchunk", {"--data", chunk.string(), "--features-chunk", fchunk.string()}},
             {"rules-backtest .chunk + sibling CSV", {"--data", chunk.string()}}}) {
      const auto r = rules_backtest(data);
      EXPECT_EQ(r.status, 0) << where << r.err;
      EXPECT_EQ(r.err.find("warning"), std::string::npos) << where << r.err;
      trades.emplace_back(where, fs::exists(result) ? json::parse(slurp(result)).value("total_trades", -1) : -1);
    }
    ASSERT_EQ(route.value("status", ""), "success") << route.dump();
    const json chunk_load = post("/api/load-data", {{"path", route_chunk.string()}});
    ASSERT_EQ(chunk_load.value("status", ""), "success") << chunk_load.dump();
    EXPECT_FALSE(chunk_load["data"].contains("warnings")) << chunk_load.dump();
    const json chunk_run = post("/api/run-backtest", doc);
    trades.emplace_back("run-backtest after loading the .chunk + .fchunk",
                        chunk_run["data"]["trade_statistics"].value("total_trades", -1));
    for (const auto& [where, n] : trades) EXPECT_EQ(n, shape.trades) << where;
  }
}

// A .chunk's features that meet none of its bars are refused naming the column the rows were matched by; features
// that meet some of them load with a warning that counts them.
TEST_F(BarShapesRun, FeatureRowsThatMeetFewBarsAreSaidSo) {
  start();
  const fs::path bars = work_ / "bars.csv", chunk = work_ / "bars.chunk";
  write_text(bars, "timestamp,open,high,low,close,volume\n1704153600,100,101,99,100,5\n1704240000,100,102,99,101,5\n");
  ASSERT_EQ(run_zeph({"convert", "-i", bars.string(), "-o", chunk.string()}).status, 0);
  struct Case {
    const char* features;
    const char* words;  // nullptr: loaded with a warning
  };
  const Case cases[] = {
      // No column is named as a time: the first is a feature column, whose date texts hold no value, not keys.
      {"day,feat\n2024-01-02,1\n2024-01-03,2\n",
       ": no feature row matches a bar: rows are matched to bars by the time in column 1 ('day')"},
      {"feat,timestamp\n1,1704153600\n2,1704000000\n", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.features);
    const fs::path csv = work_ / "features.csv", fchunk = work_ / "features.fchunk";
    write_text(csv, c.features);
    ASSERT_EQ(run_zeph({"convert-features", "-i", csv.string(), "-o", fchunk.string()}).status, 0);
    const json load = post("/api/load-data", {{"path", chunk.string()}, {"features_path", fchunk.string()}});
    if (c.words != nullptr) {
      EXPECT_EQ(load.value("status", ""), "error") << load.dump();
      EXPECT_EQ(load.value("message", "").find(fchunk.string() + c.words), 0u) << load.dump();
      EXPECT_NE(load.value("message", "").find("a column named timestamp"), std::string::npos) << load.dump();
      continue;
    }
    ASSERT_EQ(load.value("status", ""), "success") << load.dump();
    EXPECT_EQ(load["data"]["warnings"].dump(),
              json::array({fchunk.string() + ": only 1 of the 2 bars have a feature row (rows are matched to bars "
                                             "by the time in column 2 ('timestamp')); the other bars have no "
                                             "features"})
                  .dump());
  }
}

// A feature file's own close column (a .fchunk, the CSV beside a .chunk) never stands in for the bars' close: a
// condition on close reads the bar's on the command line and the server, in both strategy forms and both grids.
TEST_F(BarShapesRun, AFeatureFilesOwnCloseNeverStandsInForTheBars) {
  start();
  const fs::path chunk = bars_chunk("1704153600,100,101,99,100,5\n1704240000,100,102,99,101,5\n"
                                    "1704326400,101,103,100,102,5\n1704412800,102,104,101,103,5\n");
  const fs::path fchunk = work_ / "data.fchunk", sibling = work_ / "data.csv", simple = work_ / "simple.json",
                 graph = work_ / "graph.json";
  // Its close is three times the bars': read in their place, "close > 150" would enter on every bar.
  write_text(sibling, "timestamp,close,feat\n1704153600,300,1\n1704240000,303,1\n1704326400,306,1\n1704412800,309,1\n");
  ASSERT_EQ(run_zeph({"convert-features", "-i", sibling.string(), "-o", fchunk.string()}).status, 0);
  const json simple_doc = {{"entry_long", "close > 150 && feat > 0"}, {"exit_long", "bars_held >= 1"}};
  const json graph_doc = {{"entry_rules", {{{"condition", "close > 150 && feat > 0"}, {"direction", 1}}}},
                          {"exit_rules", {{{"condition", "bars_held >= 1"}}}}};
  write_text(simple, simple_doc.dump());
  write_text(graph, graph_doc.dump());

  std::vector<std::pair<std::string, int>> trades;
  for (const fs::path& rules : {simple, graph})
    for (const auto& [where, data] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {".chunk + .fchunk", {"--data", chunk.string(), "--features-chunk", fchunk.string()}},
             {".chunk + sibling CSV", {"--data", chunk.string()}}}) {
      std::vector<std::string> args = {"rules-backtest", "--rules", rules.string(), "--output",
                                       (work_ / "result.json").string()};
      args.insert(args.end(), data.begin(), data.end());
      const auto r = run_zeph(args);
      EXPECT_EQ(r.status, 0) << where << r.err;
      trades.emplace_back("rules-backtest " + rules.stem().string() + " " + where,
                          json::parse(slurp(work_ / "result.json")).value("total_trades", -1));
    }
  const json load = post("/api/load-data", {{"path", chunk.string()}, {"features_path", fchunk.string()}});
  ASSERT_EQ(load.value("status", ""), "success") << load.dump();
  for (const json& doc : {simple_doc, graph_doc}) {
    const json run = post("/api/run-backtest", doc);
    trades.emplace_back(std::string("run-backtest ") + (doc.contains("entry_rules") ? "graph" : "simple"),
                        run["data"]["trade_statistics"].value("total_trades", -1));
  }
  json grid = graph_doc;
  grid["tp_range"] = {{"start", 0.02}, {"end", 0.02}, {"step", 0.01}};
  grid["sl_range"] = {{"start", 0.01}, {"end", 0.01}, {"step", 0.01}};
  const json graph_grid = post("/api/optimize-exits", grid);
  grid["ts_range"] = {{"start", 0.0}, {"end", 0.0}, {"step", 1.0}};
  const json signal_grid = post("/api/optimize-exits", grid);
  for (const auto& [where, answer] : {std::pair{"graph grid", graph_grid}, std::pair{"signal grid", signal_grid}}) {
    ASSERT_EQ(answer.value("status", ""), "success") << where << answer.dump();
    trades.emplace_back(where, answer["data"]["results"][0].value("total_trades", -1));
  }
  for (const auto& [where, n] : trades) EXPECT_EQ(n, 0) << where;
}

// A .fchunk whose size is not a whole number of rows of its column list's columns (a value too many, cut inside a row
// or a value, the column list of another file) is refused as damaged by every reader, naming the file, its size and
// the row width: rules-backtest with simple rules (the file read a block at a time) and with a graph document (the
// file mapped), and the server's load given the .fchunk and finding it beside the .chunk. Read anyway, every row
// after the tear would hold its neighbours' values.
TEST_F(BarShapesRun, AFeatureChunkOfPartRowsIsRefusedAsDamagedByEveryReader) {
  start();
  const fs::path chunk =
      bars_chunk("1704153600,100,101,99,100,5\n1704240000,100,102,99,101,5\n1704326400,101,103,100,102,5\n");
  const fs::path fchunk = work_ / "data.fchunk", headers = work_ / "data.fchunk.headers",
                 simple = work_ / "simple.json", graph = work_ / "graph.json";
  write_text(work_ / "features.csv", "timestamp,f,g\n1704153600,1,2\n1704240000,0,2\n1704326400,1,2\n");
  write_text(simple, json({{"entry_long", "f > 0"}, {"exit_long", "f < 1"}}).dump());
  write_text(graph, json({{"entry_rules", {{{"condition", "f > 0"}, {"direction", 1}}}},
                          {"exit_rules", {{{"condition", "f < 1"}}}}})
                        .dump());
  struct Case {
    const char* what;
    std::function<void()> damage;
    std::uintmax_t size;
    std::size_t columns;
  };
  const Case cases[] = {
      {"a value too many", [&] { write_text(fchunk, slurp(fchunk) + std::string(8, '\0')); }, 80, 3},
      {"cut inside a row", [&] { fs::resize_file(fchunk, 64); }, 64, 3},
      {"cut inside a value", [&] { fs::resize_file(fchunk, 69); }, 69, 3},
      {"the column list of another file", [&] { write_text(headers, R"(["timestamp","f"])"); }, 72, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(run_zeph({"convert-features", "-i", (work_ / "features.csv").string(), "-o", fchunk.string()}).status,
              0);
    c.damage();
    ASSERT_EQ(fs::file_size(fchunk), c.size);
    const std::string damaged =
        fmt::format("{} is damaged: its size, {} bytes, is not a whole number of rows of {} bytes (the {} columns of "
                    "{}); convert the features again",
                    fchunk.string(), c.size, c.columns * 8, c.columns, headers.string());
    for (const fs::path& rules : {simple, graph}) {
      const auto r = run_zeph({"rules-backtest", "--data", chunk.string(), "--features-chunk", fchunk.string(),
                               "--rules", rules.string()});
      EXPECT_EQ(r.status, 1) << rules.stem();
      EXPECT_EQ(r.err, "Error: \"" + damaged + "\"\n") << rules.stem();
    }
    for (const bool named : {true, false}) {
      json body = {{"path", chunk.string()}};
      if (named) body["features_path"] = fchunk.string();
      const json load = post("/api/load-data", body);
      EXPECT_EQ(load.value("http_status", 0), 400) << load.dump();
      EXPECT_EQ(load.value("message", ""), damaged) << (named ? "features_path" : "beside the .chunk");
    }
  }
}

// A file without a header has no names for its fields after the bar columns: no path reads them as features, and
// the command line and the loads say so.
TEST_F(BarShapesRun, FieldsAfterTheBarsOfAFileWithoutAHeaderAreNoFeatures) {
  start();
  const fs::path csv = work_ / "bare.csv", rules = work_ / "rules.json";
  write_text(csv, "1704153600,100,101,99,100,5,0.9,0.1\n1704240000,100,102,99,101,5,0.9,0.1\n"
                  "1704326400,101,103,100,102,5,0.9,0.1\n");
  const std::string notice = csv.string() +
                             ": the file has no header, so its fields after the six bar columns (columns 7 to 8) have "
                             "no names and are not read as features; add a header line naming the columns to use them";
  const json doc = {{"entry_long", "column_7 > 0.5"}, {"exit_long", "bars_held >= 1"}};
  write_text(rules, doc.dump());
  const auto cli = run_zeph({"rules-backtest", "--rules", rules.string(), "--data", csv.string(), "--output",
                             (work_ / "result.json").string()});
  ASSERT_EQ(cli.status, 0) << cli.err;
  EXPECT_NE(cli.err.find("zeph: notice: " + notice), std::string::npos) << cli.err;
  EXPECT_EQ(json::parse(slurp(work_ / "result.json")).value("total_trades", -1), 0);

  const json load = post("/api/load-data", {{"path", csv.string()}});
  ASSERT_EQ(load.value("status", ""), "success") << load.dump();
  EXPECT_EQ(load["data"]["warnings"], json::array({notice})) << load.dump();
  EXPECT_EQ(load["data"]["columns"].dump().find("column_7"), std::string::npos) << load.dump();
  const json run = post("/api/run-backtest", doc);
  EXPECT_EQ(run["data"]["trade_statistics"].value("total_trades", -1), 0) << run.dump();
  EXPECT_NE(run["data"]["warnings"].dump().find("condition name `column_7` is not a column"), std::string::npos)
      << run.dump();

  ZephProcess startup({"run", "--port", "0", "--api-only", "--data", csv.string()},
                      {{"HOME", home_.path().string()}, {"XDG_DATA_HOME", (home_.path() / "data2").string()}},
                      work_.path());
  ASSERT_TRUE(startup.wait_for_port()) << startup.err();
  EXPECT_NE(startup.err().find("zeph: warning: " + notice), std::string::npos) << startup.err();
}

// The downloaded candles go to a fixed name in the datasets folder: what sits there already is never replaced
// unless it is a regular file, and a link there is written through.
TEST_F(BarShapesRun, FetchDataKeepsWhatIsNotARegularFile) {
  constexpr std::int64_t kStart = 1704067200000, kHour = 3600000;
  FakeExchange fx(kStart, kHour, 200);
  const std::string url = fx.serve();
  ASSERT_FALSE(url.empty());
  start({{"ZEPH_MARKET_DATA_URL", url}});
  const fs::path datasets = home_ / "data" / "mervo" / "datasets";
  fs::create_directories(datasets);
  const fs::path target = datasets / ("ETHUSDT_1h_" + std::to_string((kStart + 199 * kHour) / 1000) + ".csv");
  const json ask = {{"symbol", "ETHUSDT"}, {"bars", 50}};

  ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
  json fifo = post("/api/fetch-data", ask);
  EXPECT_EQ(fifo.value("status", ""), "error") << fifo.dump();
  EXPECT_EQ(fifo.value("message", ""), "Cannot write " + target.string() + ": not a regular file (a FIFO)");
  EXPECT_TRUE(fs::is_fifo(target));
  fs::remove(target);

  ASSERT_EQ(::mknod(target.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
  json device = post("/api/fetch-data", ask);
  EXPECT_EQ(device.value("message", ""), "Cannot write " + target.string() + ": not a regular file (a character device)");
  EXPECT_TRUE(fs::is_character_file(target));
  fs::remove(target);

  const fs::path real = work_ / "kept.csv";
  write_text(real, "old");
  fs::create_symlink(real, target);
  json linked = post("/api/fetch-data", ask);
  ASSERT_EQ(linked.value("status", ""), "success") << linked.dump();
  EXPECT_TRUE(fs::is_symlink(target));
  EXPECT_TRUE(slurp(real).starts_with("timestamp,open,high,low,close,volume\n"));
}

}  // namespace
}  // namespace zeph::testing
