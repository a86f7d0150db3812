// The store lists are read one element at a time (the whole file never becomes one parsed tree). That reader must
// give exactly what reading the whole tree gives: the same records, or the same refusal at the same place.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "server/research_run.h"
#include "base/json_list_reader.h"
#include "base/json_reader.h"
#include "notebook/notebook.h"
#include "patterns/library.h"
#include "reports/report.h"
#include "test_support.h"

namespace zeph::testing {
namespace {

namespace fs = std::filesystem;

constexpr JsonReadOptions kStore{.max_depth = kStoreJsonMaxDepth};

// Records compare through their written text: a float stored as null reads as NaN, which equals nothing.
template <class T>
void expect_same_reading(std::string_view text, const std::string& what) {
  auto whole = read_json<std::vector<T>>(text, kStore);
  auto listed = read_json_list<T>(text, kStore);
  ASSERT_EQ(whole.has_value(), listed.has_value())
      << what << ": " << (whole ? listed.error().text_with_path() : whole.error().text_with_path());
  if (whole) {
    EXPECT_EQ(to_json(*listed), to_json(*whole)) << what;
  } else {
    EXPECT_EQ(listed.error().text_with_path(), whole.error().text_with_path()) << what;
    EXPECT_EQ(listed.error().kind, whole.error().kind) << what;
  }
}

template <class T>
void expect_same_on_all(const std::vector<std::pair<std::string, std::string>>& texts) {
  for (const auto& [name, text] : texts) expect_same_reading<T>(text, name);
}

std::vector<std::pair<std::string, std::string>> texts() {
  const std::string report =
      R"({"id":"rpt_1","name":"a","created_at":1,"strategy_config":{"entry_long":"close > open"},"return_pct":null})";
  const std::string card = R"({"id":"hyp_1","title":"t","summary":"s","created_at":1,"updated_at":2})";
  std::vector<std::pair<std::string, std::string>> out = {
      {"empty list", "[]"},
      {"white space around", " \n\t[\n]\n "},
      {"object, not a list", R"({"id":"rpt_1"})"},
      {"scalar", "42"},
      {"empty text", ""},
      {"one report", "[" + report + "]"},
      {"two reports over lines", "[\n  " + report + ",\n  " + report + "\n]"},
      {"a card", "[" + card + "]"},
      {"an element of the wrong type", "[" + report + ", 7]"},
      {"a missing field in the second element", "[" + report + R"(, {"id":"x"}])"},
      // A syntax error after a refused element wins, as when the whole tree is parsed first.
      {"refused element, then a syntax error", "[" + report + R"(, {"id":"x"}, {)"},
      {"trailing comma", "[" + report + ",]"},
      {"trailing characters", "[" + report + "] x"},
      {"unclosed list", "[" + report},
      {"missing comma", "[" + report + " " + report + "]"},
      {"nested lists", "[[1], [2]]"},
      {"too deep", std::string(300, '[') + std::string(300, ']')},
      {"duplicate key", R"([{"id":"a","id":"b","name":"n","created_at":1,"strategy_config":null}])"},
  };
  // Every seed of the store fuzz targets: real store files and the odd texts found so far.
  for (const char* corpus : {"fuzz/corpus/fuzz_stores", "fuzz/corpus/fuzz_store_files"}) {
    const fs::path dir = fs::path(ZEPH_SOURCE_DIR) / corpus;
    for (const auto& e : fs::directory_iterator(dir)) out.emplace_back(e.path().string(), slurp(e.path()));
  }
  return out;
}

TEST(StoreListReader, GivesWhatTheWholeTreeReaderGivesForEveryStoreList) {
  const auto all = texts();
  ASSERT_GT(all.size(), 20u);
  expect_same_on_all<Report>(all);
  expect_same_on_all<Hypothesis>(all);
  expect_same_on_all<CanvasNote>(all);
  expect_same_on_all<ResearchRun>(all);
  expect_same_on_all<SavedPatternSignal>(all);
}

}  // namespace
}  // namespace zeph::testing
