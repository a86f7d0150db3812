// Where a request may have the server write, as an attacker on the same machine meets it: `zeph run` on a scratch
// data folder, its temporary folder ($TMPDIR) and one --allow-write folder in the test's own scratch space, spoken to
// with curl and through the official MCP SDK. Every target a refusal protects is a scratch file in a folder the
// server was not given: a guard that failed could only damage the test's own files.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/store_files.h"
#include "fakes/fake_exchange.h"
#include "test_support.h"
#include "zeph_process.h"

namespace zeph::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kClients = fs::path(ZEPH_SOURCE_DIR) / "tests/mcp";
constexpr std::int64_t kFirstCandleMs = 1704067200000;  // 2024-01-01, ms
constexpr std::int64_t kCandleMs = 3600000;

std::string guarded_bars_csv(int rows) {
  std::string s = "timestamp,open,high,low,close,volume,rsi\n";
  for (int i = 0; i < rows; ++i)
    s += std::to_string(1700000000 + i * 3600) + ",100,102,98,101,7," + std::to_string(20 + i) + "\n";
  return s;
}

// The `message` of an answer envelope; empty when the text is no such envelope.
std::string message_of(const std::string& text) {
  const json answer = json::parse(text, nullptr, false);
  return answer.is_object() ? answer.value("message", "") : "";
}
std::string status_of(const std::string& text) {
  const json answer = json::parse(text, nullptr, false);
  return answer.is_object() ? answer.value("status", "") : "";
}

TEST(WriteFolders, OutputsOutsideTheAllowedFoldersOrOnTheStoresAreRefusedAndNothingChanges) {
  TempDir home_dir, elsewhere;
  const fs::path home = fs::canonical(home_dir.path());
  const fs::path tmp = home / "tmp", allowed = home / "allowed", store = home / "data" / "mervo";
  const fs::path outside = fs::canonical(elsewhere.path());  // no folder the server was given
  for (const fs::path& d : {tmp, allowed, store / "datasets", outside / "sub"}) fs::create_directories(d);
  write_text(outside / "victim.chunk", "precious bars");
  write_text(outside / "victim.csv", "precious candles");
  write_text(outside / "sub" / "victim.fchunk.headers", "precious headers");
  const fs::path input = outside / "bars.csv";  // reading stays free: the input lives outside
  write_text(input, guarded_bars_csv(30));

  FakeExchange fx(kFirstCandleMs, kCandleMs, 20);
  const std::string exchange = fx.serve();
  ASSERT_FALSE(exchange.empty());
  ZephProcess server({"run", "--port", "0", "--api-only", "--allow-write", allowed.string()},
                     {{"HOME", home.string()},
                      {"XDG_DATA_HOME", (home / "data").string()},
                      {"TMPDIR", tmp.string()},
                      {"ZEPH_MARKET_DATA_URL", exchange},
                      {"MERVO_MNEMA", "off"}});
  const auto port = server.wait_for_port();
  ASSERT_TRUE(port) << server.err();
  const auto post = [&](const std::string& route, const json& body) {
    return curl(*port, route, {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body.dump()});
  };
  // The stores hold something to lose.
  ASSERT_EQ(post("/api/hypotheses", {{"title", "Gap fade"}}).status, 200);
  ASSERT_EQ(post("/api/canvas-notes", {{"title", "n"}, {"body", "b"}}).status, 200);
  ASSERT_TRUE(fs::exists(store_file_path(StoreFile::Hypotheses, store)));

  // Links planted inside the allowed folders that lead out, or onto a store file.
  fs::create_symlink(outside / "victim.chunk", tmp / "link.chunk");
  fs::create_directory_symlink(outside, tmp / "out");
  fs::create_symlink(outside / "sub" / "victim.fchunk.headers", allowed / "feat.fchunk.headers");
  fs::create_symlink(store_file_path(StoreFile::Reports, store), tmp / "reports.chunk");
  const std::string candles = "BTCUSDT_1h_" + std::to_string((kFirstCandleMs + 19 * kCandleMs) / 1000) + ".csv";
  fs::create_symlink(outside / "victim.csv", store / "datasets" / candles);

  const std::string flag_hint = "; start zeph run with --allow-write <DIR> to allow another folder";
  const std::string folders =
      "the data folder " + store.string() + ", the temporary folder " + tmp.string() + ", " + allowed.string();
  const auto out_of_bounds = [&](const std::string& asked, const fs::path& real) {
    const std::string resolves = real.string() == asked ? "" : "it resolves to " + real.string() + ", ";
    return "create '" + asked + "': " + resolves + "outside the folders this server may write to (" + folders + ")" +
           flag_hint;
  };
  const auto on_a_store = [&](const std::string& asked, const fs::path& real, std::string_view owner) {
    const std::string lead = real.string() == asked ? "it is " : "it resolves to " + real.string() + ", ";
    return "create '" + asked + "': " + lead + "a file of the server's own stores (" + std::string(owner) +
           "), which no request may write over";
  };

  struct Case {
    json body;
    std::string message;
  };
  const std::string victim = (outside / "victim.chunk").string();
  const std::string via_dots =
      (tmp / ".." / ".." / outside.lexically_relative(home.parent_path()) / "new.chunk").string();
  const std::string headers_out = (allowed / "feat.fchunk").string();
  std::vector<Case> cases = {
      {{{"output", victim}}, out_of_bounds(victim, victim)},
      {{{"output", via_dots}}, out_of_bounds(via_dots, outside / "new.chunk")},
      // "~" is the server's home: the answer names the path it expanded to.
      {{{"output", "~/new.chunk"}}, out_of_bounds((home / "new.chunk").string(), home / "new.chunk")},
      {{{"output", (tmp / "link.chunk").string()}}, out_of_bounds((tmp / "link.chunk").string(), victim)},
      {{{"output", (tmp / "out" / "new.chunk").string()}},
       out_of_bounds((tmp / "out" / "new.chunk").string(), outside / "new.chunk")},
      // The features form's column list would land outside through its link: neither file is made.
      {{{"output", headers_out}, {"features", true}},
       out_of_bounds(headers_out + ".headers", outside / "sub" / "victim.fchunk.headers")},
      {{{"output", (tmp / "reports.chunk").string()}},
       on_a_store((tmp / "reports.chunk").string(), store_file_path(StoreFile::Reports, store), "reports.json")},
  };
  // Every store's file, lock, temporary and set-aside copy, from the stores' own table.
  for (const StoreFileRow& row : kStoreFiles)
    for (const std::string suffix : {"", ".lock", ".tmp-1-1", ".corrupt-1700000000000"}) {
      const fs::path p = store / (std::string(row.name) + suffix);
      cases.push_back({{{"output", p.string()}}, on_a_store(p.string(), p, row.name)});
    }
  // A writer's temporary file in the store folder is a store's write in progress, whatever its name does not say.
  for (const fs::path& p : {store / ".zeph.tmp-1-1", store / "datasets" / ".zeph.tmp-1-1"})
    cases.push_back({{{"output", p.string()}}, on_a_store(p.string(), p, "a temporary file")});
  for (Case& c : cases) c.body["input"] = input.string();

  const auto before_home = folder_tree(home), before_outside = folder_tree(outside);
  for (const Case& c : cases) {
    const auto r = post("/api/convert", c.body);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(status_of(r.body), "error") << r.body;
    EXPECT_EQ(message_of(r.body), c.message) << r.body;
  }
  // The candle download's file name carries the request's symbol: judged the same way.
  const auto fetched = post("/api/fetch-data", {{"symbol", "BTCUSDT"}, {"bars", 5}});
  EXPECT_EQ(fetched.status, 400) << fetched.body;
  const std::string candle_path = (store / "datasets" / candles).string();
  EXPECT_EQ(message_of(fetched.body),
            "Cannot write " + candle_path + ": it resolves to " + (outside / "victim.csv").string() +
                ", outside the folders this server may write to (" + folders + ")" + flag_hint)
      << fetched.body;

  EXPECT_EQ(folder_tree(home), before_home);
  EXPECT_EQ(folder_tree(outside), before_outside);

  // Inside the allowed folders the route writes as before: the temporary folder is $TMPDIR's, the data folder takes
  // datasets, a --allow-write folder takes both forms, and a link between allowed folders stays a link.
  fs::create_symlink(allowed / "target.chunk", tmp / "to-allowed.chunk");
  const std::vector<std::pair<json, fs::path>> written = {
      {{{"output", (tmp / "sp500.chunk").string()}}, tmp / "sp500.chunk"},
      {{{"output", (store / "datasets" / "d.chunk").string()}}, store / "datasets" / "d.chunk"},
      {{{"output", (allowed / "f.fchunk").string()}, {"features", true}}, allowed / "f.fchunk.headers"},
      {{{"output", (tmp / "to-allowed.chunk").string()}}, allowed / "target.chunk"},
  };
  for (auto [body, file] : written) {
    body["input"] = input.string();
    const auto r = post("/api/convert", body);
    EXPECT_EQ(status_of(r.body), "success") << r.body;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << file;
  }
  EXPECT_EQ(fs::file_size(tmp / "sp500.chunk"), 30u * 48u);
  EXPECT_EQ(fs::read_symlink(tmp / "to-allowed.chunk"), allowed / "target.chunk");
  EXPECT_EQ(slurp(allowed / "f.fchunk.headers"), R"(["timestamp","open","high","low","close","volume","rsi"])");
  EXPECT_EQ(folder_tree(outside), before_outside);

  // The same refusals reach an agent through convert_dataset, and change nothing there either. Last: without the
  // MCP clients the test skips here, after everything else has been checked.
  if (auto missing = mcp_clients_missing()) GTEST_SKIP() << *missing;
  const auto before_calls_home = folder_tree(home), before_calls_outside = folder_tree(outside);
  json calls = json::array();
  for (const Case& c : cases) calls.push_back({{"name", "convert_dataset"}, {"arguments", c.body}});
  const auto r = run_command(
      {"node", "sdk_calls.mjs", "http://127.0.0.1:" + std::to_string(*port) + "/api/mcp/sse", "", calls.dump()},
      kClients);
  ASSERT_EQ(r.status, 0) << r.err;
  const json results = json::parse(r.out);
  ASSERT_EQ(results.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(results[i]["isError"], true) << results[i];
    EXPECT_EQ(message_of(results[i].value("text", "")), cases[i].message) << results[i];
  }
  EXPECT_EQ(folder_tree(home), before_calls_home);
  EXPECT_EQ(folder_tree(outside), before_calls_outside);
}

}  // namespace
}  // namespace zeph::testing
