// The saved pattern library through its route bodies on a scratch store: the save's checks in order, the upsert,
// order and cap, delete, unreadable files, and concurrent saves.
#include "patterns/library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/json_reader.h"
#include "patterns/names.h"
#include "test_support.h"

namespace zeph {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

struct Answer {
  int status;
  json body;
  std::string text;
};
Answer answer(const HttpResponse& r) { return {r.status, json::parse(r.body), r.body}; }

SavePatternSignalRequest request(const json& body) {
  auto r = read_json<SavePatternSignalRequest>(body.dump());
  EXPECT_TRUE(r) << r.error().text();
  return *r;
}

json candle_body(std::string name = "Hammer") {
  return {{"name", name},
          {"candles", {{100, 101, 91, 100.8}}},
          {"available_from_timestamp", 1700000000},
          {"similarity_threshold", 0.8},
          {"direction", "long"}};
}

class PatternLibrary : public ::testing::Test {
 protected:
  Answer save(const json& body) { return answer(pattern_library_save_handler_cli(dir_.path(), request(body))); }
  json list() { return answer(pattern_library_list_handler_cli(dir_.path())).body["data"]; }
  fs::path file() const { return pattern_library_path(dir_.path()); }
  testing::TempDir dir_;
};

TEST_F(PatternLibrary, SaveChecksRunInOrderAndWriteNothing) {
  const std::vector<double> two = {1, 2};
  json channels8 = json::object();
  for (int i = 0; i < 8; ++i) channels8["c" + std::to_string(i)] = two;
  json channels9 = channels8;
  channels9["c8"] = two;
  struct Case {
    json patch;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"name", " \u3000 "}}, "name must contain between 1 and 80 characters"},
      {{{"name", std::string(81, 'x')}}, "name must contain between 1 and 80 characters"},
      {{{"channels", {{"close", two}}}}, "provide exactly one pattern type: candles or channels"},
      {{{"candles", json::array()}}, "provide exactly one pattern type: candles or channels"},
      {{{"candles", json::array()}, {"channels", channels9}}, "channels must contain at most 8 sketches"},
      {{{"candles", json::array()}, {"channels", {{"b", {1}}, {"a", two}}}},
       "channel 'b' must contain 2..400 finite values"},
      {{{"candles", json::array()}, {"channels", {{"a", std::vector<double>(401, 1.0)}}}},
       "channel 'a' must contain 2..400 finite values"},
      {{{"candles", std::vector<json>(11, {100, 101, 91, 100.8})}},
       "candlestick combinations must contain between 1 and 10 candles"},
      {{{"candles", {{100, 101, 91, 100.8}, {100, 100.5, 99, 101}}}},
       "candle 2 is invalid: high must cover open/close and low must be below them"},
      {{{"similarity_threshold", 1.000001}}, "similarity_threshold must be between -1 and 1"},
      {{{"direction", "up"}}, "direction must be bullish, bearish, long, or short"},
      {{{"max_hold_bars", 0}}, "max_hold_bars must be between 1 and 10000"},
      {{{"max_hold_bars", 10001}}, "max_hold_bars must be between 1 and 10000"},
      {{{"position_size", 0}}, "position_size must be greater than 0 and at most 1"},
      {{{"stop_loss_pct", 1}}, "stop_loss_pct must be a decimal fraction greater than 0 and less than 1"},
      {{{"take_profit_pct", 0}}, "take_profit_pct must be a decimal fraction greater than 0 and less than 1"},
      {{{"feature_name", "9lives"}}, "feature_name is not expression-safe"},
      {{{"feature_name", "a-b"}}, "feature_name is not expression-safe"},
      {{{"id", "has blank"}}, "id must use only letters, numbers, underscores, or hyphens"},
      {{{"id", std::string(97, 'a')}}, "id must use only letters, numbers, underscores, or hyphens"},
      // The first failing check wins: a bad name before a bad direction.
      {{{"name", ""}, {"direction", "up"}}, "name must contain between 1 and 80 characters"},
  };
  for (const auto& c : cases) {
    json body = candle_body();
    body.update(c.patch);
    const Answer a = save(body);
    EXPECT_EQ(a.status, 400) << body.dump();
    EXPECT_EQ(a.body["message"], c.message) << body.dump();
  }
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(PatternLibrary, SavedEntryKeepsTheContractAndTheEdgesThatPass) {
  json body = candle_body();
  body["name"] = " " + std::string(79, 'n') + "\u00e9 ";  // 80 characters, 81 bytes
  body["direction"] = " Bullish ";
  body["similarity_threshold"] = -1;
  body["stop_loss_pct"] = 0.5;
  body["id"] = "   ";
  const Answer a = save(body);
  ASSERT_EQ(a.status, 200) << a.body;
  const json& e = a.body["data"];
  EXPECT_EQ(e["name"], std::string(79, 'n') + "\u00e9");
  EXPECT_EQ(e["direction"], "bullish");
  EXPECT_EQ(e["max_hold_bars"], 24);
  EXPECT_EQ(e["position_size"], 1.0);
  EXPECT_EQ(e["take_profit_pct"], nullptr);
  const std::vector<CandlestickPatternCandle> hammer = {{100, 101, 91, 100.8, {}}};
  EXPECT_EQ(e["feature_name"], generated_candlestick_pattern_feature_name(hammer, 1700000000));
  EXPECT_THAT(e["id"].get<std::string>(),
              ::testing::MatchesRegex("pattern_[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"));
  std::vector<std::string> keys;
  for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
  const std::string& text = a.text;
  EXPECT_LT(text.find("\"id\""), text.find("\"name\""));
  EXPECT_LT(text.find("\"updated_at\""), text.find("\"channels\""));
  EXPECT_LT(text.find("\"symbol\""), text.find("\"dataset_sha256\""));
  EXPECT_EQ(keys.size(), 19u);

  json sketch = candle_body("Sketch");
  sketch.erase("candles");
  json channels8 = json::object();
  for (int i = 0; i < 7; ++i) channels8["c" + std::to_string(i)] = {1, 2};
  channels8["close"] = std::vector<double>(400, 1.0);
  sketch["channels"] = channels8;
  sketch["similarity_threshold"] = 1;
  sketch["position_size"] = 1;
  sketch["channel_weights"] = {{"close", 2.0}};
  sketch["constraints"] = {{"rsi", ">", 50}};
  const Answer s = save(sketch);
  ASSERT_EQ(s.status, 200) << s.body;
  EXPECT_THAT(s.body["data"]["feature_name"].get<std::string>(), ::testing::StartsWith("pattern_composite_"));
  json ten = candle_body("Ten");
  ten["candles"] = std::vector<json>(10, {100, 101, 91, 100.8, 5});
  EXPECT_EQ(save(ten).status, 200);

  // The file: pretty, most recent first, no newline at the end, and it lists back the same.
  const std::string file_text = testing::slurp(file());
  EXPECT_EQ(file_text.substr(0, 6), "[\n  {\n");
  EXPECT_NE(file_text.back(), '\n');
  const json listed = list();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["name"], "Ten");
  EXPECT_EQ(listed[1], s.body["data"]);
  EXPECT_EQ(listed[2], e);
}

TEST_F(PatternLibrary, UpsertOrderCapAndDelete) {
  json a = candle_body("A");
  a["id"] = "alpha";
  a["feature_name"] = "feat_a";
  json b = candle_body("B");
  b["id"] = "beta";
  b["feature_name"] = "feat_b";
  ASSERT_EQ(save(a).status, 200);
  ASSERT_EQ(save(b).status, 200);
  // A new id with a known feature name replaces that entry and keeps its id.
  json again = candle_body("A2");
  again["id"] = "gamma";
  again["feature_name"] = " feat_a ";
  EXPECT_EQ(save(again).body["data"]["id"], "alpha");
  json l = list();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0]["name"], "A2");
  EXPECT_EQ(l[1]["id"], "beta");
  // A save by id moves the entry to the front.
  b["name"] = "B2";
  EXPECT_EQ(save(b).body["data"]["id"], "beta");
  EXPECT_EQ(list()[0]["name"], "B2");

  const std::string before = testing::slurp(file());
  for (const std::string id : {"nope", "BETA", " beta"}) {
    const Answer d = answer(pattern_library_delete_handler_cli(dir_.path(), id));
    EXPECT_EQ(d.status, 404);
    EXPECT_EQ(d.body["message"], "pattern signal not found");
  }
  EXPECT_EQ(testing::slurp(file()), before);
  const Answer d = answer(pattern_library_delete_handler_cli(dir_.path(), "beta"));
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.body["data"], "beta");
  EXPECT_EQ(list().size(), 1u);

  for (int i = 0; i < 200; ++i) {
    json c = candle_body("P" + std::to_string(i));
    c["feature_name"] = "f" + std::to_string(i);
    ASSERT_EQ(save(c).status, 200);
  }
  l = list();
  ASSERT_EQ(l.size(), 200u);
  EXPECT_EQ(l[0]["name"], "P199");
  EXPECT_EQ(l[199]["name"], "P0");  // "A2", the least recently saved, is gone
}

TEST_F(PatternLibrary, UnreadableFilesListEmptyAndAreSetAsideBeforeASave) {
  const json entry = {{"id", "x"},
                      {"name", "X"},
                      {"feature_name", "fx"},
                      {"created_at", 1},
                      {"updated_at", 2},
                      {"available_from_timestamp", 3},
                      {"similarity_threshold", nullptr},
                      {"direction", "short"}};
  testing::write_text(file(), json::array({entry}).dump());
  const json l = list();
  ASSERT_EQ(l.size(), 1u);  // missing defaults and a null float (NaN) still read
  EXPECT_EQ(l[0]["max_hold_bars"], 24);
  EXPECT_EQ(l[0]["position_size"], 1.0);
  EXPECT_EQ(l[0]["similarity_threshold"], nullptr);

  json broken = entry;
  broken.erase("created_at");
  const std::string bad = json::array({entry, broken}).dump();
  testing::write_text(file(), bad);
  EXPECT_EQ(list(), json::array());
  EXPECT_EQ(answer(pattern_library_delete_handler_cli(dir_.path(), "x")).status, 404);
  EXPECT_EQ(testing::slurp(file()), bad);
  ASSERT_EQ(save(candle_body()).status, 200);
  EXPECT_EQ(list().size(), 1u);
  std::vector<fs::path> aside;
  for (const auto& f : fs::directory_iterator(dir_.path()))
    if (f.path().filename().string().starts_with("pattern_library.json.corrupt-")) aside.push_back(f.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(testing::slurp(aside[0]), bad);
}

TEST_F(PatternLibrary, ConcurrentSavesKeepEveryEntry) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&, i] {
      json c = candle_body("C" + std::to_string(i));
      c["feature_name"] = "conc_" + std::to_string(i);
      if (save(c).status == 200) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 20);
  EXPECT_EQ(list().size(), 20u);
}

}  // namespace
}  // namespace zeph
