// Family labels, the family summary, strategy labels and automatic report names.
#include "reports/families.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>

namespace zeph {
namespace {

// Only the id, name, strategy config and kind are set, so metrics such as the return stay at their
// defaults unless a test assigns them.
Report with_strategy(nlohmann::json doc, std::string kind = "backtest") {
  Report r;
  r.id = "r";
  r.name = "n";
  r.strategy_config = std::move(doc);
  r.kind = std::move(kind);
  return r;
}

TEST(ReportFamilies, Classification) {
  using J = nlohmann::json;
  struct Case {
    J doc;
    const char* kind;
    const char* family;
  };
  // Tokens are lowercased, deduplicated and sorted before the label is built, so "SMA_50 > sma_50"
  // counts once. At most three are spelled out: "e > d and c > b and a > 1" has five names and
  // reads "a + b + c + 2 more". Rule entries that are not objects, or whose condition is absent or
  // not text, are skipped without losing the later ones. With no token at all, kind "rl" gives
  // "RL" and other kinds, "rl_multi" included, give "Rules".
  const Case cases[] = {
      {J{{"entry_rules", {{{"condition", "RSI_14 < 30 and Close > SMA_50"}}}}}, "backtest", "close + rsi_14 + sma_50"},
      {J{{"entry_long", "close > 0 and true"}}, "backtest", "close"},
      {J{{"entry_long", "SMA_50 > sma_50"}}, "backtest", "sma_50"},
      // Numbers, stop words and names starting with "_" or a digit give no tokens: the exit side is tried.
      {J{{"entry_long", "30 > 20 and TRUE or _x > 1x"}, {"exit_long", "atr > 2"}}, "backtest", "atr"},
      // Entry tokens win over exit tokens.
      {J{{"entry_long", "rsi < 30"}, {"exit_long", "atr > 2"}}, "backtest", "rsi"},
      {J{{"entry_rules", {1, {{"x", "y"}}, {{"condition", 5}}, {{"condition", "vol > 1"}}}}}, "backtest", "vol"},
      {J{{"entry_long", "a > b and c > d"}}, "backtest", "a + b + c + 1 more"},
      {J{{"entry_long", "e > d and c > b and a > 1"}}, "backtest", "a + b + c + 2 more"},
      {J{{"entry_long", "a > b and c > 0"}}, "backtest", "a + b + c"},
      {J{{"entry_long", "not ( rsi.x > é1 )"}}, "backtest", "not + rsi + x"},
      {J::array({"entry_long"}), "rl", "RL"},
      {J::object(), "rl_multi", "Rules"},
      {J{{"other", "rsi > 1"}}, "backtest", "Rules"},
      {J(nullptr), "rl", "RL"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_report_family(with_strategy(c.doc, c.kind)), c.family) << c.doc;

  // The keys are passed with the exit side first, yet the result is one merged, sorted list: "B"
  // is lowercased and the "a" found on both sides appears once.
  auto tokens = report_condition_features_for_keys(
      with_strategy(J{{"exit_rules", {{{"condition", "B > a"}}}}, {"entry_long", "a > c"}}),
      {"exit_rules", "entry_long"});
  EXPECT_EQ(tokens, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(ReportFamilies, SummaryOrdersByMeanReturnThenLabel) {
  using J = nlohmann::json;
  std::vector<Report> rs;
  auto add = [&](const char* cond, double ret, double sharpe, double win) {
    Report r = with_strategy(J{{"entry_long", cond}});
    r.return_pct = ret;
    r.sharpe = sharpe;
    r.win_rate = win;
    rs.push_back(r);
  };
  add("zeta > 1", 5.0, 1.0, 0.5);
  add("beta > 1", 1.0, 0.0, 0.0);
  add("beta > 2", 3.0, 2.0, 1.0);  // beta: mean 2
  add("alpha > 1", 5.0, 3.0, 0.25);
  add("nan > 1", std::numeric_limits<double>::quiet_NaN(), 0.0, 0.0);
  // This report keeps its default return, which must rank below beta's 2.0 but above the NaN
  // family.
  rs.push_back(with_strategy(J::object(), "rl"));

  auto rows = reports_by_family_summary(rs);
  // Six reports fall into five families because the two beta conditions share one token.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0], (ReportFamilySummary{"alpha", 1, 5.0, 3.0, 0.25}));
  EXPECT_EQ(rows[1].family, "zeta");  // equal mean: ascending label order
  // Each metric is averaged over the group: return (1 + 3) / 2 = 2, Sharpe (0 + 2) / 2 = 1, win
  // rate (0 + 1) / 2 = 0.5.
  EXPECT_EQ(rows[2], (ReportFamilySummary{"beta", 2, 2.0, 1.0, 0.5}));
  EXPECT_EQ(rows[3].family, "RL");
  EXPECT_EQ(rows[4].family, "nan");  // an undefined mean return goes last
}

TEST(StrategyLabel, EntryExitAndCuts) {
  using J = nlohmann::json;
  EXPECT_EQ(
      strategy_label(J{{"entry_rules", {{{"condition", "a > 1"}}, {{"condition", "b < 2"}}}}, {"exit_long", "c > 3"}}),
      "a > 1 | b < 2 → c > 3");
  // An empty rule list does not count as an entry side, so the single-condition key is used
  // instead.
  EXPECT_EQ(strategy_label(J{{"entry_rules", J::array()}, {"entry_long", "x > 1"}}), "x > 1");
  EXPECT_EQ(strategy_label(J{{"entry_long", ""}, {"exit_rules", {{{"condition", "y"}}}}}), "→ y");

  std::string long_cond(100, 'a');
  std::string cut = strategy_label(J{{"entry_long", long_cond}});
  // Text over 80 characters keeps its first 77 and gains one ellipsis character, so the result is
  // 78 long.
  EXPECT_EQ(cut, std::string(77, 'a') + "…");
  // Counted in characters, not bytes.
  std::string accents;
  for (int i = 0; i < 80; ++i) accents += "é";
  // Eighty characters is the longest text left whole, although these take 160 bytes in UTF-8. One
  // more triggers the cut below.
  EXPECT_EQ(strategy_label(J{{"entry_long", accents}}), accents);
  std::string accents81 = accents + "é";
  std::string expect77;
  for (int i = 0; i < 77; ++i) expect77 += "é";
  EXPECT_EQ(strategy_label(J{{"entry_long", accents81}}), expect77 + "…");

  // The fallback carries the current time, so only its shape can be checked.
  std::regex fallback(R"(Strategy \d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
  EXPECT_TRUE(std::regex_match(strategy_label(J{{"entry_long", 5}}), fallback));
  EXPECT_TRUE(std::regex_match(strategy_label(J::array()), fallback));
}

TEST(AutoReportName, CostSuffix) {
  nlohmann::json doc{{"entry_long", "rsi < 30"}, {"exit_long", "rsi > 70"}};
  EXPECT_EQ(auto_report_name(doc, {100000.0, 0.001, 0.0005}), "rsi < 30 → rsi > 70 · c=0.001000 s=0.000500");
  EXPECT_EQ(auto_report_name(doc, {5.0, 0.0, 0.0}), "rsi < 30 → rsi > 70");
  // A cost as tiny as 1e-16 counts as zero, while one real cost is enough to print both, as the
  // next case shows.
  EXPECT_EQ(auto_report_name(doc, {5.0, 1e-16, 0.0}), "rsi < 30 → rsi > 70");
  EXPECT_EQ(auto_report_name(doc, {5.0, 0.0, 0.0001}), "rsi < 30 → rsi > 70 · c=0.000000 s=0.000100");
  // The suffix is added after the cut, so a long condition can never push the costs out of the
  // name.
  std::string long_name = auto_report_name(nlohmann::json{{"entry_long", std::string(90, 'x')}}, {0, 0.5, 0});
  EXPECT_EQ(long_name, std::string(77, 'x') + "… · c=0.500000 s=0.000000");
}

}  // namespace
}  // namespace zeph
