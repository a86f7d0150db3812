// Simple-rules documents: readers of both forms, the graph-format test, the inspection and the bracket check.
#include "strategy/json_rules.h"

#include <gtest/gtest.h>

#include <limits>

namespace zeph {
namespace {

// What counts is that the whole text parses as one object and that `entry_rules` is a key at its
// top level. The value does not matter, so null qualifies, while the same key inside an array or a
// document followed by stray text does not.
TEST(JsonRules, GraphFormatIsAnObjectWithEntryRules) {
  struct Case {
    const char* text;
    bool graph;
  } cases[] = {
      {R"({"entry_rules": null})", true},
      {R"({"a": 1, "entry_rules": []})", true},
      // A repeated key makes the text no document at all, so it is no graph document either.
      {R"({"entry_rules": 1, "entry_rules": 2})", false},
      {R"([{"entry_rules": null}])", false},
      {"42", false},
      {"not json", false},
      {R"({"entry_rules": null} x)", false},
      {R"({"entry_long": "close > open"})", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_graph_format_str(c.text), c.graph) << c.text;
}

// Folds the result into one string so that a table row can state the whole outcome: "ERR " and the
// message, or "OK" with each warning after " | ". Comparing that string also pins the number and
// the order of the warnings.
std::string inspect(const char* text) {
  auto r = inspect_simple_rules(nlohmann::json::parse(text));
  if (!r) return "ERR " + r.error();
  std::string out = "OK";
  for (const auto& w : r->warnings) out += " | " + w;
  return out;
}

// A document that is not an object is refused first, then graph-only fields, and a missing entry
// rule after that. The graph fields are named in a fixed order: `edges` stands before `exit_rules`
// in the document and in the alphabet, yet the message puts `exit_rules` first.
TEST(JsonRules, Inspection) {
  const std::string graph_tail =
      " belong(s) to the graph strategy format and is ignored by the simple format, so the strategy would run without "
      "it. Use the graph format (an `entry_rules` array with `take_profit_pct`/`stop_loss_pct`), or the simple "
      "format's own fields: entry_long, exit_long, entry_short, exit_short, take_profit, stop_loss, take_profit_pct, "
      "stop_loss_pct.";
  const std::string no_entry =
      "ERR no entry rule: expected `entry_long` and/or `entry_short`. A strategy with no entry condition never opens "
      "a position, and used to be reported as a valid zero-trade run.";
  // An entry rule counts only as a string with something other than white space in it, so the
  // number 5 or a lone U+3000 opens nothing. One usable side is enough: 5 for `entry_long` passes
  // when `entry_short` is " a ". Unknown fields are reported in byte order, which puts `Name`
  // before `foo`, and `commission` and `tags` raise no warning.
  struct Case {
    const char* text;
    std::string expected;
  } cases[] = {
      {"[]", "ERR strategy must be a JSON object"},
      {"null", "ERR strategy must be a JSON object"},
      {R"({"entry_long": "close > open", "nodes": []})", "ERR `nodes`" + graph_tail},
      {R"({"edges": [], "exit_rules": [], "entry_long": "x"})", "ERR `exit_rules`, `edges`" + graph_tail},
      {R"({"entry_long": "   ", "entry_short": 5})", no_entry},
      {R"({"entry_long": "\u3000\n", "exit_long": "x"})", no_entry},
      {R"({"exit_long": "close < open"})", no_entry},
      {R"({"entry_short": "close > open"})", "OK"},
      // Settings every path reads from a document of either form.
      {R"({"entry_long": "x", "position_size": 0.5, "reenter_same_bar_after_stop": true})", "OK"},
      {R"({"entry_long": 5, "entry_short": " a "})", "OK"},
      {R"({"entry_long": "x", "commission": 0.1, "foo": 1, "Name": 2, "tags": []})",
       "OK | unknown field `Name` is ignored by the simple rules format | unknown field `foo` is ignored by the simple "
       "rules format"},
  };
  for (const auto& c : cases) EXPECT_EQ(inspect(c.text), c.expected) << c.text;
}

// Only the two ends are trimmed; the space inside "a b" stays. The set goes beyond ASCII: no-break
// space, line separator and ideographic space are all removed.
TEST(JsonRules, TrimUnicodeWhiteSpace) {
  EXPECT_EQ(trim_unicode_whitespace("\u00a0\t a b \u2028\u3000"), "a b");
  EXPECT_EQ(trim_unicode_whitespace("\u200b"), "\u200b");  // zero-width space is not white space
  EXPECT_EQ(trim_unicode_whitespace(" \r\n"), "");
}

// The range of these bars is [90, 110], with the low from the first bar and the high from the
// second. The NaN in the third bar must be passed over and not spoil the range.
std::vector<Bar> price_range_bars() {
  return {{1, 100, 105, 90, 100, 1},
          {2, 100, 110, 95, 101, 1},
          {3, 100, std::numeric_limits<double>::quiet_NaN(), 99, 100, 1}};
}

TEST(JsonRules, UnreachableBracketLevels) {
  const auto bars = price_range_bars();
  JsonRules r;
  r.take_profit = 150;
  r.stop_loss = 80;
  // Both levels miss [90, 110], 150 from above and 80 from below, and the take-profit warning
  // comes first.
  auto w = unreachable_bracket_levels(r, bars);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0],
            "`take_profit` is 150, which lies outside the data's price range [90, 110] and can never trigger. This "
            "field is an absolute price level. If 150 was meant as a percentage, use `take_profit_pct` — it is a "
            "fraction of the entry price, so 0.03 means 3%.");
  // The expected text is exactly 70 characters long, so this compares the start of the warning and
  // leaves its advice unchecked.
  EXPECT_EQ(w[1].substr(0, 70), "`stop_loss` is 80, which lies outside the data's price range [90, 110]");

  // The bounds are inclusive: a level equal to the highest or lowest price can still be touched.
  JsonRules edge;
  edge.take_profit = 110;
  edge.stop_loss = 90;
  EXPECT_TRUE(unreachable_bracket_levels(edge, bars).empty());
  // A percentage field is no price level, so even 150 is not held against the range.
  JsonRules pct;
  pct.take_profit_pct = 150;
  EXPECT_TRUE(unreachable_bracket_levels(pct, bars).empty());
  // A NaN level lies neither inside nor outside the range and gives no warning.
  JsonRules nan_level;
  nan_level.take_profit = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(unreachable_bracket_levels(nan_level, bars).empty());
  // Without bars there is no range to compare with, so levels that warned above now pass in
  // silence.
  EXPECT_TRUE(unreachable_bracket_levels(r, {}).empty());
  // A fraction put in the price field lies far below 90 and is reported, printed as 0.5 without
  // padding. The at(0) throws, and so fails the test, if no warning came back.
  JsonRules frac;
  frac.stop_loss = 0.5;
  EXPECT_NE(unreachable_bracket_levels(frac, bars).at(0).find("is 0.5, which"), std::string::npos);
}

TEST(JsonRules, Readers) {
  // An array is read by position, with `entry_long` as its first field. Fields past the end of the
  // array stay unset.
  auto simple = read_simple_rules(R"(["close > open"])");
  ASSERT_TRUE(simple) << simple.error().text();
  EXPECT_EQ(simple->entry_long, "close > open");
  EXPECT_FALSE(simple->exit_long || simple->entry_short || simple->take_profit);

  // A null field reads the same as an absent one, and the reader lets an unknown field such as
  // `other` through; warning about those is the job of the inspection.
  auto nulls = read_simple_rules(R"({"entry_long": null, "take_profit": null, "other": [1]})");
  ASSERT_TRUE(nulls) << nulls.error().text();
  EXPECT_FALSE(nulls->entry_long || nulls->take_profit);

  // Each rule may be an object or a positional array, and both may stand in one list. A rule that
  // gives no direction gets 0.
  auto list = read_list_rules(
      R"({"entry_rules": [{"condition": "a > 1", "direction": 1}, ["b > 2"]], "exit_rules": [{"condition": "c"}],
          "stop_loss_pct": 0.02, "exit_long": "d"})");
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->entry_rules.size(), 2u);
  EXPECT_EQ(list->entry_rules[1].condition, "b > 2");
  EXPECT_EQ(list->entry_rules[1].direction, 0);
  EXPECT_EQ(list->exit_rules.at(0).direction, 0);
  EXPECT_EQ(list->stop_loss_pct, 0.02);
  EXPECT_EQ(list->exit_long, "d");

  // The rule is read here from an already parsed value, whereas the refusals below hand over text.
  auto value = parse_json(R"({"condition": "x", "direction": -1})");
  ASSERT_TRUE(value);
  EXPECT_EQ(read_json_rule(*value)->direction, -1);

  struct Refusal {
    std::string error;
    const char* expected_start;
  };
  // The messages separate the shape from the content: an empty array is "invalid length 0", an
  // object without its condition is "missing field". For the direction, 2147483648 is one more
  // than a signed 32-bit integer holds and is an invalid value, while 1.5 is not an integer and is
  // an invalid type.
  const Refusal refusals[] = {
      {read_simple_rules(R"({"entry_long": "a", "entry_long": "b"})").error().text(), "duplicate field `entry_long`"},
      {read_simple_rules("42").error().text(), "invalid type: integer `42`, expected struct JsonRules"},
      {read_simple_rules(R"({"entry_long": 5})").error().text(), "invalid type: integer `5`, expected"},
      {read_list_rules("[[], [], 1, 2, 3, 4, 5, 6, 7]").error().text(), "invalid length 9, expected"},
      {read_json_rule(R"({"direction": 1})").error().text(), "missing field `condition`"},
      {read_json_rule("[]").error().text(), "invalid length 0, expected"},
      {read_json_rule(R"({"condition": "x", "direction": 2147483648})").error().text(), "invalid value"},
      {read_json_rule(R"({"condition": "x", "direction": 1.5})").error().text(), "invalid type"},
  };
  // rfind with position 0 can match only at the very start, so this is a prefix test; the rest of
  // each message is left open.
  for (const auto& r : refusals) EXPECT_EQ(r.error.rfind(r.expected_start, 0), 0u) << r.error;
}

}  // namespace
}  // namespace zeph
