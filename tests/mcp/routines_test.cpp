// The endpoint's pieces without sockets: tool results and their error flag, the argument and answer routines, the
// catalogue's invariants, the dispatcher's protocol answers, and the agent-facing texts.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "backtest_api/rules_service.h"
#include "data_api/data_api.h"
#include "engine/indicators.h"
#include "mcp/community.h"
#include "fakes/fake_http_server.h"
#include "mcp/dispatcher.h"
#include "mcp/http_client.h"
#include "mcp/instructions.h"
#include "mcp/outgoing.h"
#include "mcp/tool_result.h"
#include "mcp/transport.h"
#include "server/envelope.h"
#include "server/serve.h"
#include "server/state.h"
#include "test_support.h"

namespace zeph::testing {
namespace {

using nlohmann::json;
using ordered = nlohmann::ordered_json;

// Each outcome is turned into a full reply and parsed back, so the table compares decoded values
// rather than bytes. The first two rows pin how the body is read: the words "not available" raise
// the flag even beside a success status, while `{"status": "error"}`, with a space after its
// colon, does not.
TEST(McpToolResult, FlagFollowsMarkersStatusAndOutcomeKind) {
  struct Case {
    ToolOutcome outcome;
    // The text the agent should read, which differs from the body in two cases: an empty refused
    // body becomes its status, and the two failure kinds gain the prefix "Error: ".
    std::string text;
    bool is_error;
  };
  const Case cases[] = {
      {ToolOutcome::answer(R"({"status":"success","data":"not available"})"),
       R"({"status":"success","data":"not available"})", true},
      {ToolOutcome::answer(R"({"status": "error"})"), R"({"status": "error"})", false},
      {ToolOutcome::answer(R"({"statusCode":404})"), R"({"statusCode":404})", true},
      {ToolOutcome::answer(R"({"statusCode":503})"), R"({"statusCode":503})", true},
      {ToolOutcome::answer(""), "", false},
      // A refusal by status is a failure whatever its body says, and an empty one names its status.
      {ToolOutcome::answer(R"({"detail":"bad"})", 422), R"({"detail":"bad"})", true},
      {ToolOutcome::answer("", 401), "HTTP 401", true},
      {ToolOutcome::answer("", 302), "HTTP 302", true},
      {ToolOutcome::error("boom"), "Error: boom", true},
      {ToolOutcome::task_failure("task 3 failed: x"), "Error: task 3 failed: x", true},
  };
  for (const auto& c : cases) {
    const json reply = json::parse(mcp_result(7, c.outcome));
    EXPECT_EQ(reply["result"]["content"][0]["text"], c.text);
    EXPECT_EQ(reply["result"]["isError"], c.is_error) << c.text;
    EXPECT_EQ(reply["id"], 7);
  }
  // Compared as bytes, so the order of the keys counts: the default json type writes them sorted,
  // "id" before "jsonrpc" before "result". A default json() stands for a request without a usable
  // id and is written as null.
  EXPECT_EQ(tool_error(json(), "derive_hypothesis requires `parent_id`, `mutation`, and `title`."),
            R"({"id":null,"jsonrpc":"2.0","result":{"content":[{"text":"derive_hypothesis requires `parent_id`, )"
            R"(`mutation`, and `title`.","type":"text"}],"isError":true}})");
}

// The accepted form is one optional plus sign and decimal digits, with nothing around them.
// Whatever else is given, a blank or a fraction included, falls back to 300 seconds instead of
// failing. A number that parses is then held between 1 and 86400, which is why "0" gives 1.
TEST(McpRoutines, ForwardTimeout) {
  const std::pair<std::optional<std::string>, long> cases[] = {
      {std::nullopt, 300},
      {"", 300},
      {"abc", 300},
      {"-5", 300},
      {"20.5", 300},
      {" 20", 300},
      {"20 ", 300},
      {"0", 1},
      {"20", 20},
      {"+20", 20},
      {"++20", 300},
      {"18446744073709551615", 86400},  // fits in 64 bits: clamped to a day
      {"18446744073709551616", 300},    // does not fit
  };
  for (const auto& [text, secs] : cases) {
    // The view points into the table's own string, which outlives the call. An unset value has to
    // stay distinct from "" on the way in, even though both give 300.
    auto v = text ? std::optional<std::string_view>(*text) : std::nullopt;
    EXPECT_EQ(parse_forward_timeout(v).count(), secs) << (text ? *text : "<unset>");
  }
}

// The pairs follow the order of the key list, not of the arguments, and a key whose value is null,
// an empty array or absent leaves no trace, not even a bare `key=`.
TEST(McpRoutines, QueryStringAndPercentEncoding) {
  const json args = {{"q", "a b&c"}, {"family", json::array()}, {"status", nullptr}, {"limit", 10}};
  // Of the five keys only two survive: `family` is empty, `status` is null and `offset` was never
  // given. The blank becomes %20 rather than a plus sign, and the ampersand must be escaped or it
  // would start a new pair.
  EXPECT_EQ(query_string_from_args(args, {"q", "family", "status", "limit", "offset"}), "q=a%20b%26c&limit=10");
  EXPECT_EQ(query_string_from_args(json::object(), {"q"}), "");
  EXPECT_EQ(
      query_string_from_args(json{{"include_archived", true}, {"x", 0.5}, {"y", 2.0}}, {"include_archived", "x", "y"}),
      "include_archived=true&x=0.5&y=2.0");
  // Encoding works on UTF-8 bytes, so the single letter é gives two escapes, C3 and A9. The four
  // marks at the end are unreserved in URLs and pass unchanged.
  EXPECT_EQ(percent_encode("é/?#x~-._"), "%C3%A9%2F%3F%23x~-._");
  // The length is given because a plain literal would end at the zero byte and the string would
  // hold only "a".
  EXPECT_TRUE(has_control_character(std::string("a\0b", 3)));
  EXPECT_TRUE(has_control_character("a\x7f"));
  // The bytes of ü are above 0x7f, which a signed char holds as negative numbers; a plain "less
  // than 0x20" test on char would wrongly take them for control characters.
  EXPECT_FALSE(has_control_character("ü x"));
}

// The argument comes in two forms: an object, used as it is, or a string holding JSON, which is
// parsed. The error text tells three failures apart: text that does not parse, a value of another
// type, and a key that is absent.
TEST(McpRoutines, StrategyJsonArg) {
  EXPECT_EQ(*strategy_json_arg(json{{"strategy_json", {{"a", 1}}}}), (json{{"a", 1}}));
  // Blanks around the encoded text are accepted, and the text may hold an array, although an array
  // given directly is refused below. What kind of document it is gets no check at this step.
  EXPECT_EQ(*strategy_json_arg(json{{"strategy_json", " [1,2] "}}), (json{1, 2}));
  auto bad = strategy_json_arg(json{{"strategy_json", "{"}});
  ASSERT_FALSE(bad);
  // Only the start of the message is compared, as what follows depends on where and how the parse
  // failed.
  EXPECT_TRUE(bad.error().starts_with("strategy_json is not valid JSON: ")) << bad.error();
  // A null value counts as a wrong type, not as a missing key, so it gets this message and not the
  // "missing" one. The empty array shows that arrays are refused for their type, not for their
  // content.
  for (const json& v : {json(5), json(nullptr), json(true), json::array()})
    EXPECT_EQ(strategy_json_arg(json{{"strategy_json", v}}).error(),
              "strategy_json must be a JSON object or a JSON-encoded string");
  EXPECT_TRUE(strategy_json_arg(json::object()).error().starts_with("missing `strategy_json`"));
  // A deeply nested text is refused by the reader, not by the stack.
  EXPECT_FALSE(strategy_json_arg(json{{"strategy_json", std::string(100000, '[')}}));
}

TEST(McpRoutines, StripAndCompactBacktestAnswers) {
  // "c" has only three entries, so it stays, but its first entry is an array of 51: the walk has
  // to go into arrays that are kept, not only into objects.
  json v = {{"a", json::array()}, {"b", json::array()}, {"c", json::array({json(std::vector<int>(51, 1)), 1, 2})}};
  v["a"] = std::vector<int>(50, 1);
  v["b"] = std::vector<int>(51, 1);
  // The value is changed in place. The boundary lies between 50 entries, which stay, and 51, which
  // become an object holding the old length, so a reader can tell a removed array from an empty
  // one.
  strip_large_arrays(v);
  EXPECT_EQ(v["a"].size(), 50u);
  EXPECT_EQ(v["b"], (json{{"_omitted_array_len", 51}}));
  EXPECT_EQ(v["c"][0], (json{{"_omitted_array_len", 51}}));

  // The text is 8992 bytes long and no JSON, so there is nothing to summarise or shrink; the
  // fallback returns its first 8000 characters.
  const std::string not_json = std::string(8990, 'x') + "é";
  EXPECT_EQ(compact_backtest_json(not_json), std::string(8000, 'x'));

  const json answer = {
      {"status", "success"},
      {"data",
       {{"performance_metrics", {{"total_return", 0.25}, {"sharpe_ratio", 1.5}, {"max_drawdown", 0.1}}},
        {"trade_statistics", {{"total_trades", 1e300}, {"win_rate", 0.5}}},
        {"backtest_result", {{"final_capital", 12500.0}, {"total_commission", 0}}},
        {"equity_curve", std::vector<double>(60, 1.0)}}}};
  // The summary gathers values from three sections of "data" under shorter names. `return_pct` is
  // derived, 0.25 times 100, and the trade count of 1e300, far outside a 64-bit integer, is held
  // at INT64_MAX instead of being converted with an undefined result.
  const json out = json::parse(compact_backtest_json(answer.dump()));
  EXPECT_EQ(out["metrics"], (json{{"return_pct", 25.0},
                                  {"total_return", 0.25},
                                  {"sharpe", 1.5},
                                  {"max_drawdown", 0.1},
                                  {"trades", INT64_MAX},
                                  {"win_rate", 0.5},
                                  {"final_capital", 12500.0},
                                  {"total_commission", 0.0}}));
  EXPECT_EQ(out["data"]["equity_curve"], (json{{"_omitted_array_len", 60}}));
  // Without trade statistics nothing is summarised, yet long arrays still go.
  json partial_answer = {{"data", {{"performance_metrics", json::object()}, {"x", std::vector<int>(51, 1)}}}};
  // The performance section is present here but empty and the trade section is absent, which is
  // enough to leave "metrics" out altogether rather than add it with gaps.
  const json partial = json::parse(compact_backtest_json(partial_answer.dump()));
  EXPECT_EQ(partial["data"]["x"], (json{{"_omitted_array_len", 51}}));
  EXPECT_FALSE(partial.contains("metrics"));
}

// An answer over the limit shrinks, never cuts: it parses, keeps "metrics" (sorted after "data") and the first and
// last trades, and says how many entries it left out.
TEST(McpRoutines, CompactionShrinksInsteadOfCutting) {
  // A trade takes roughly 900 bytes, most of it the reason text. Its path of 40 entries is below
  // the 50-entry rule, so if a path comes back shorter, the size limit did it and not the array
  // rule.
  auto answer = [](std::size_t trades) {
    json list = json::array();
    for (std::size_t k = 0; k < trades; ++k)
      list.push_back({{"id", k}, {"reason", std::string(700, 'r')}, {"path", std::vector<double>(40, 0.5)}});
    return json{{"status", "success"},
                {"data",
                 {{"performance_metrics", {{"total_return", 0.5}}},
                  {"trade_statistics", {{"total_trades", trades}}},
                  {"extended_trades", list},
                  {"note", std::string(2000, 'n')}}}};
  };
  // The counts sit on both sides of two separate rules: 50 is the longest list the array rule
  // leaves alone, while 52 and 500 are removed by it. Between 1 and 50 only the size of the whole
  // text decides.
  for (std::size_t n : {1u, 33u, 45u, 50u, 52u, 500u}) {
    const std::string whole = answer(n).dump();
    const std::string text = compact_backtest_json(whole);
    // Checked before parsing and fatal, since the limit holds for every count, whichever way the
    // answer was made smaller.
    ASSERT_LE(text.size(), kCompactLimit) << n;
    const json out = json::parse(text);
    // The count comes from the trade statistics and not from the list, so it stays right when the
    // list is shortened or gone.
    EXPECT_EQ(out["metrics"]["trades"], n) << n;
    EXPECT_EQ(out["metrics"]["return_pct"], 50.0) << n;
    const json& trades = out["data"]["extended_trades"];
    if (n > 50) {
      // The array rule takes the whole list, so no first or last trade is kept here, unlike a list
      // shortened to meet the size limit.
      EXPECT_EQ(trades, (json{{"_omitted_array_len", n}}));
    } else if (whole.size() <= kCompactLimit) {
      // A text that already fits must not lose a single entry.
      EXPECT_EQ(trades, answer(n)["data"]["extended_trades"]) << n;
    } else {
      ASSERT_TRUE(trades.is_array()) << n;
      EXPECT_EQ(trades.front()["id"], 0u);
      EXPECT_EQ(trades.back()["id"], n - 1);
      // One element of the shortened list is the marker, so the trades that remain are one fewer
      // than its size.
      const std::size_t kept = trades.size() - 1;
      // The marker sits where the gap is, after the larger half of what is kept. With 5 kept out
      // of 45, three trades come from the front, the marker is at index 3 and says 40, and two
      // come from the end.
      EXPECT_EQ(trades[kept / 2 + kept % 2], (json{{"_omitted_entries", n - kept}})) << n;
      // The same number of kept entries applies to the arrays inside the trades. If 20 are kept, a
      // path of 40 becomes 20 values and a marker, 21 in all; from 40 upwards the path needs no
      // cut and has no marker.
      EXPECT_EQ(trades.front()["path"].size(), kept >= 40 ? 40u : kept + 1) << n;
    }
  }
  // What arrays cannot make small enough gives way whole, largest first; "metrics" stays, multi-byte text intact.
  json wide = answer(3);
  // One string of 50006 bytes, with three two-byte letters inside. Shortening arrays cannot reduce
  // it, so this forces the last resort.
  wide["data"]["note"] = std::string(30000, 'x') + "ééé" + std::string(20000, 'x');
  wide["small"] = "é";
  const json out = json::parse(compact_backtest_json(wide.dump()));
  // The value replaced is the whole of "data", not just the long note inside it, and the marker
  // gives the size of its compact JSON text.
  EXPECT_EQ(out["data"], (json{{"_omitted_bytes", wide["data"].dump().size() + 0}}));
  EXPECT_EQ(out["small"], "é");
  EXPECT_EQ(out["metrics"]["trades"], 3);
  // The 52 bytes are the 50 letters and their two quotes. The marker is itself 21 characters, more
  // than the 10 asked for: it is the smallest form a value can take here, so a very low limit is
  // not met exactly.
  EXPECT_EQ(json::parse(write_within(json(std::string(50, 'x')), 10)), (json{{"_omitted_bytes", 52}}));
}

// The streamed compaction must answer byte for byte what the whole parse answers, for every text: the route's
// answers and anything a broken or hostile route could send.
TEST(McpRoutines, StreamedCompactionEqualsTheWholeParse) {
  // The element count is what matters in these arrays; going through a vector makes sure the
  // number is taken as a length and not as the array's only value.
  auto ints = [](std::size_t n) { return json(std::vector<int>(n, 7)); };
  json trades = json::array();
  // Sixty trades exceed the array rule, so the whole list is dropped, and the streamed reader has
  // to pass over everything nested in it, long arrays included, without letting an inner marker
  // escape into the output.
  for (int k = 0; k < 60; ++k)
    trades.push_back({{"id", k}, {"path", ints(k % 2 ? 51 : 3)}, {"nested", {{"deep", json::array({ints(70)})}}}});
  // Built to reach the awkward paths: a "metrics" key already there for the summary to meet, a
  // null ratio, a win rate that is text, a capital of 1e300, lists of exactly 50 and 51, and long
  // arrays inside short ones.
  const json answer = {{"status", "success"},
                       {"metrics", "replaced"},
                       {"data",
                        {{"performance_metrics", {{"total_return", -0.5}, {"sharpe_ratio", nullptr}}},
                         {"trade_statistics", {{"total_trades", 60}, {"win_rate", "x"}}},
                         {"backtest_result", {{"final_capital", 1e300}, {"trades", json::array()}}},
                         {"extended_trades", trades},
                         {"fifty", ints(50)},
                         {"fifty_one", ints(51)},
                         {"kept", json::array({ints(51), json::array({ints(52)}), "s"})}}}};
  // The reader's limit and one level past it.
  const std::string deepest = std::string(kJsonMaxDepth, '[') + std::string(kJsonMaxDepth, ']');
  // One more pair of brackets goes just past the depth limit, where both implementations must give
  // up alike.
  const std::string too_deep = "[" + deepest + "]";
  // The first group varies shape, spacing, number forms, escapes, key order and length; the second
  // is malformed or unusual JSON. No expected output is written down: the whole parse supplies it,
  // so a new edge case only needs its text added. A failure prints the position in this list,
  // counted from zero.
  const std::vector<std::string> texts = {
      answer.dump(),
      answer.dump(2),
      json::array({answer, ints(51)}).dump(),
      ints(51).dump(),
      ints(50).dump(),
      R"("text")",
      "  42 ",
      R"({"a": -0, "b": -0.0, "c": 18446744073709551615, "d": 18446744073709551616, "e": -9223372036854775808,
          "f": -9223372036854775809, "g": 1e-320, "h": 1E5, "i": 0.1, "j": 1.0, "k": true, "l": null})",
      R"({"é\u00e9\ud83d\ude00\n\"": "\u0000\t/\/", "data": {"trade_statistics": {}, "performance_metrics": []}})",
      R"({"data": )" + ints(51).dump() + R"(, "performance_metrics": {}, "trade_statistics": {}})",
      json{{"t", std::string(30000, 'x') + "ééé" + std::string(20000, 'x')}}.dump(),
      "\xEF\xBB\xBF{}",
      deepest,
      too_deep,
      // Texts the strict reader refuses: the first 8000 characters come back either way.
      "",
      "   ",
      R"({"a": 1e400})",
      R"({"a": 1,})",
      R"([1, 2] x)",
      R"({"a": "\ud800"})",
      R"({"a": "\x"})",
      "{\"a\": \"\x01\"}",
      R"({"a": 01})",
      R"({"a": .5})",
      R"({"a": NaN})",
      R"({"a": 1} /* c */)",
      R"({"a": [1, 2], "a": 3, "b": )" + ints(60).dump() + R"(, "b": [4]})",
      std::string(9000, '['),
      answer.dump().substr(0, 5000),
  };
  for (std::size_t k = 0; k < texts.size(); ++k)
    EXPECT_EQ(compact_backtest_json(texts[k]), compact_backtest_json_whole(texts[k])) << "text " << k;

  // The run-backtest route's own answer on the example: hundreds of trades, curves, warnings and feature names.
  TempDir dir;
  // The state has no API key and keeps its files in the temporary directory, which is declared
  // first and therefore outlives it.
  auto app = AppStateCli::new_with_api_key(std::nullopt, dir.path());
  LoadDataRequest load;
  load.path = (source_dir() / "examples/sp500_features.csv").string();
  // Fatal, because the backtest below needs the loaded dataset, and without it the comparison
  // would say nothing about a real answer.
  ASSERT_TRUE(do_load_dataset(*app, load));
  auto doc = run_rules_into_dashboard(
      *app, json{{"entry_long", "close > sma_20"}, {"exit_long", "close < sma_20"}, {"stop_loss_pct", 0.02}}, false);
  ASSERT_TRUE(doc) << doc.error();
  // The document is thinned and wrapped in the success envelope first, because compaction works on
  // the text of an answer and not on the document.
  const std::string route_answer = success_envelope(compact_for_transport(**doc, kDefaultMaxPoints)).body;
  const std::string streamed = compact_backtest_json(route_answer);
  EXPECT_EQ(streamed, compact_backtest_json_whole(route_answer));
  // Equality alone would also hold if the strategy had hardly traded. Finding this marker proves
  // that the answer held more than 50 trades and that the long-array path really ran.
  EXPECT_NE(streamed.find(R"("extended_trades":{"_omitted_array_len":)"), std::string::npos) << streamed;

  // Every prefix and a sample of one-byte changes of a small answer: whatever breaks, both roads agree.
  const std::string small = json{
      {"data",
       {{"performance_metrics", {{"total_return", 0.1}}},
        {"trade_statistics", {{"total_trades", 2}}},
        {"curve", ints(51)},
        {"s", "é\u00e9"}}}}.dump();
  // The bound is inclusive: length 0 is the empty text and the last round is the complete answer.
  // The assertion is fatal, so the first differing length is reported instead of a long run of
  // failures.
  for (std::size_t n = 0; n <= small.size(); ++n)
    ASSERT_EQ(compact_backtest_json(small.substr(0, n)), compact_backtest_json_whole(small.substr(0, n))) << n;
  for (std::size_t at = 0; at < small.size(); ++at) {
    // The replacements are the characters that change how JSON is read: brackets, comma, quote,
    // backslash, the parts of a number and a blank. The byte C3 opens a two-byte UTF-8 letter that
    // the next byte will rarely complete, so invalid encoding is tried too.
    for (const char c : {'[', ']', '{', '}', ',', '"', '-', '0', 'e', '\\', '\xC3', ' '}) {
      // A fresh copy for each change keeps every text exactly one byte away from the valid answer.
      std::string t = small;
      t[at] = c;
      ASSERT_EQ(compact_backtest_json(t), compact_backtest_json_whole(t)) << t;
    }
  }
}

TEST(McpRoutines, CompactArticles) {
  // The two bulky fields are removed from entries that are objects; the bare 5 is no object and
  // passes through instead of causing an error. The result is written anew with sorted keys, so
  // "articles" moves ahead of "z".
  EXPECT_EQ(compact_articles(R"({"z": 1, "articles": [{"slug": "s", "content": "c", "backtestResults": {}}, 5]})"),
            R"({"articles":[{"slug":"s"},5],"z":1})");
  // An upstream error page is no JSON and is handed on unchanged, so the agent can still read what
  // went wrong.
  EXPECT_EQ(compact_articles("<html>oops</html>"), "<html>oops</html>");
  // Even without "articles" a valid text is rewritten: its keys are sorted and the double blank
  // disappears.
  EXPECT_EQ(compact_articles(R"({"b": 1,  "a": "é"})"), R"({"a":"é","b":1})");
  // With 100000 levels, a routine that recursed freely could run out of stack; the text has to
  // come back as it was.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(compact_articles(deep), deep);
}

TEST(McpCatalogue, EveryToolOnceWithTheAllowedKeywords) {
  // Parsed into the ordered type, which keeps the order of the text. The plain json type would
  // sort the keys, and the checks would no longer see the catalogue as it is written.
  const ordered result = ordered::parse(tool_catalogue_text());
  ASSERT_EQ(result.size(), 1u);
  const ordered& tools = result["tools"];
  ASSERT_FALSE(tools.empty());
  const std::set<std::string> allowed = {
      "additionalProperties", "anyOf",    "default",  "description", "enum",     "exclusiveMaximum",
      "exclusiveMinimum",     "items",    "maxItems", "maximum",     "minItems", "minimum",
      "properties",           "required", "type"};
  std::set<std::string> names;
  // The flag says what the keys of `s` are: schema keywords, which must be in the allowed set, or
  // property names, which are free. Without it a tool argument called "slug" would be refused as
  // an unknown keyword. It is a std::function because the lambda calls itself.
  std::function<void(const ordered&, bool)> check = [&](const ordered& s, bool property_map) {
    if (!s.is_object()) {
      // Arrays such as the list under "anyOf" are searched element by element; plain values end
      // the descent.
      if (s.is_array())
        for (const auto& e : s) check(e, false);
      return;
    }
    for (auto it = s.begin(); it != s.end(); ++it) {
      if (!property_map) {
        EXPECT_TRUE(allowed.count(it.key())) << it.key();
      }
      // A keyword may not have a boolean as its value, so `additionalProperties` has to be given
      // as a schema and `default` cannot be true or false.
      EXPECT_FALSE(it->is_boolean() && !property_map) << it.key();
      // The flag turns on for exactly one level. In `{"properties":{"type":{"type":"string"}}}`
      // the outer "type" is an argument's name and is not checked, while the inner one is a
      // keyword again. A property that is itself named "properties" is still read as a schema.
      check(*it, !property_map && it.key() == "properties");
    }
  };
  // A required key, of the whole call or of one of its alternatives, is one the tool declares.
  auto expect_declared = [](const ordered& t, const ordered& required) {
    for (const auto& key : required)
      EXPECT_TRUE(t["inputSchema"]["properties"].contains(key.get<std::string>())) << t["name"] << " " << key;
  };
  for (const auto& t : tools) {
    // The set refuses a second insertion of the same name, and that refusal is what reports a
    // duplicate.
    EXPECT_TRUE(names.insert(t["name"].get<std::string>()).second) << t["name"] << " listed twice";
    const ordered& schema = t["inputSchema"];
    EXPECT_EQ(schema["type"], "object");
    // Fatal, because the lookups that follow index this constant object, and indexing a constant
    // json with an absent key is undefined.
    ASSERT_TRUE(schema.contains("properties")) << t["name"];
    if (schema.contains("required")) expect_declared(t, schema["required"]);
    // A tool without alternatives yields an empty array here, so the loop simply does not run.
    for (const auto& alternative : schema.value("anyOf", ordered::array())) {
      // An alternative may hold one key and nothing more, and the next line reads it as
      // "required": alternatives choose between sets of arguments and do not describe any.
      EXPECT_EQ(alternative.size(), 1u) << t["name"];
      expect_declared(t, alternative["required"]);
    }
    check(schema, false);
  }
  // The position matters: an agent reading the list from the top meets the instructions tool
  // first.
  EXPECT_EQ(tools.front()["name"], "get_ai_instructions");
  // This tool still answers when called by name, as the key-path test in request_keys_e2e_test.cpp
  // does, but the list does not offer it to agents.
  EXPECT_FALSE(names.count("analyze_feature_lab"));
}

// The README's list of the tools is the catalogue's, in its order, wrapped as the README wraps its text.
TEST(McpCatalogue, ReadmeListsEveryToolInOrder) {
  const ordered tools = ordered::parse(tool_catalogue_text())["tools"];
  // The whole sentence is a single entry, so the wrapping below cannot break inside it, and the
  // first tool names continue on its line while there is room.
  std::vector<std::string> words = {"Its tools, in the order `tools/list` gives them:"};
  for (std::size_t i = 0; i < tools.size(); ++i)
    words.push_back("`" + tools[i]["name"].get<std::string>() + "`" + (i + 1 == tools.size() ? "." : ","));
  std::string text, line;
  for (const auto& w : words) {
    // The 1 is the blank that would join the word to the line. A line of 100 characters takes a
    // word of 19, making exactly 120, but a word of 20 starts a new line.
    if (!line.empty() && line.size() + 1 + w.size() > 120) {
      text += line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + w;
  }
  // The loop writes a line out only when the next word does not fit, so the last one is still
  // waiting here.
  text += line + "\n";
  // If the file cannot be opened the text stays empty and the search below fails, so a wrong
  // source directory does not pass unnoticed.
  std::ifstream in(std::string(ZEPH_SOURCE_DIR) + "/README.md");
  std::stringstream readme;
  readme << in.rdbuf();
  // The list is sought as one unbroken piece, so a tool added, renamed or moved, or a line wrapped
  // elsewhere, fails. The message prints the full expected text, ready to be pasted into the
  // README.
  EXPECT_NE(readme.str().find(text), std::string::npos) << "README.md's list of the MCP tools should read:\n" << text;
}

// The catalogue lists the indicator specs as the indicator table has them.
TEST(McpCatalogue, IndicatorSpecsAreTheIndicatorTables) {
  const json catalogue = json::parse(tool_catalogue_text());
  for (const auto& t : catalogue["tools"]) {
    if (t["name"] != "compute_indicators") continue;
    const std::string description = t["description"];
    // The forms are taken from the indicator code at run time, so a new indicator changes the
    // expected text without an edit here. The words around them ensure that the list is complete
    // and not part of a longer one.
    EXPECT_NE(description.find("Specs: " + indicator_forms(true) + ". "), std::string::npos)
        << description << "\nshould list: " << indicator_forms(true);
    // Leaving here makes the failure at the end reachable only when the loop found no such tool;
    // otherwise a renamed tool would let the test pass without checking anything.
    return;
  }
  ADD_FAILURE() << "no compute_indicators tool";
}

// Entries copied by hand from their descriptions, written as the catalogue must write them.
TEST(McpCatalogue, HandCopiedEntriesMatchByteForByte) {
  // Each entry must appear in the catalogue text exactly as "tools/list" sends it.
  const std::string& all = tool_catalogue_text();
  // An entry may stand anywhere in the catalogue, but inside it every byte counts, including the
  // order of keys: description, then inputSchema, then name.
  auto listed = [&](const std::string& entry) { return all.find(entry) != std::string::npos; };
  EXPECT_TRUE(listed(R"({"description":"List running and recently completed heavy jobs with elapsed time/result )"
                     R"(availability. RL training is exclusive: only one single-asset or portfolio model trains at a )"
                     R"(time.","inputSchema":{"properties":{},"type":"object"},"name":"list_jobs"})"));
  EXPECT_TRUE(
      listed(R"({"description":"Poll a heavy job by id and retrieve its retained completion/error payload after a )"
             R"(client timeout. Returns running|completed|failed|not_found.","inputSchema":{"properties":{"id":)"
             R"({"type":"string"}},"required":["id"],"type":"object"},"name":"get_job_result"})"));
  EXPECT_TRUE(
      listed(R"({"description":"Permanently delete your own MERVO community post by slug.","inputSchema":)"
             R"({"properties":{"slug":{"type":"string"}},"required":["slug"],"type":"object"},"name":"delete_post"})"));
  EXPECT_TRUE(
      listed(R"({"description":"Cancel a running heavy job by id (from list_jobs, or from the 'Engine is busy' )"
             R"(error). Cancellation is cooperative: the job stops at its next window/iteration/episode checkpoint, )"
             R"(usually within a second.","inputSchema":{"properties":{"id":{"description":"Job id, e.g. )"
             R"(job_1783529000_0","type":"string"}},"required":["id"],"type":"object"},"name":"cancel_job"})"));
}

// Gives each test its own state and context and sends request texts through the same steps: read
// the record, attach the id as it was written, dispatch. No socket is involved, so a test compares
// the returned string directly. State does carry over between calls within one test, such as the
// UI commands they queue.
class McpDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_.state = AppStateCli::new_with_api_key(std::nullopt, dir_.path());
    // A fixed plan replaces the real one, so the prompt test can spell out the text it expects.
    ctx_.research_plan = [](AppStateCli&) { return json{{"avoid", json::array()}, {"prioritize", {"a"}}}; };
  }
  std::string call(const std::string& body) {
    // A body that does not read as a request cannot be passed on, since the record is used right
    // after this check. Tests of such bodies call `read_json` themselves.
    auto req = read_json<McpRequest>(body);
    EXPECT_TRUE(req) << body;
    // The id is taken from the raw text because a parsed number loses its spelling: the reply to
    // id -0 must say -0 again.
    req->id_text = raw_request_id(body);
    return handle_mcp_request(ctx_, *req).value_or("<none>");
  }
  // Declared before the context, so it is destroyed after it: the state goes before the directory
  // it was given.
  TempDir dir_;
  McpContext ctx_;
};

// The thread that drives every call in flight only hands a large answer on: it is escaped (and a backtest
// compacted) on a worker; a small one becomes its reply where it arrived. Nothing else goes to a worker.
TEST_F(McpDispatch, LargeAnswersAreFinishedOnAWorker) {
  // Answers inside `send` itself with whatever text is set, so no network or waiting is involved
  // and the reply is complete when the routing call returns.
  struct Canned final : McpHttpSender {
    std::string text;
    void send(McpHttpCall, Done done) override { done(ToolOutcome::answer(text, 200)); }
  };
  auto canned = std::make_shared<Canned>();
  ctx_.http = canned;
  int handed_on = 0;
  // Runs the work at once on the calling thread and counts it. Simply storing it would leave the
  // reply unfinished when the test looks at it.
  ctx_.run_work = [&](std::function<void()> work) {
    ++handed_on;
    work();
  };
  // Large enough to count as a big answer, where "{}" is a small one; the test does not depend on
  // where exactly the line between them is.
  const std::string big = json{{"data", std::string(100000, 'x')}, {"status", "success"}}.dump();
  const struct {
    std::string text, tool;
    int handed_on;
  } cases[] = {{"{}", "get_metrics", 0},
               {big, "get_metrics", 1},
               {"{}", "ai_run_backtest", 0},
               {big, "ai_run_backtest", 1},
               {"{}", "execute_ui_action", 0}};
  for (const auto& c : cases) {
    canned->text = c.text;
    // The context's callback adds to this variable by reference, so it has to start from zero for
    // each case.
    handed_on = 0;
    // Each tool given only what it reads: an argument get_metrics does not list would be named in its text.
    const json args =
        c.tool == "get_metrics" ? json::object() : json{{"strategy_json", json::object()}, {"action", "a"}};
    auto reply = route_tool_call(ctx_, 1, c.tool, args);
    ASSERT_TRUE(reply);
    EXPECT_EQ(handed_on, c.handed_on) << c.tool << " " << c.text.size();
    // Only this tool hands the route's text on unchanged. The backtest tool compacts its answer
    // and the UI tool never asks the route, so their texts would not match.
    if (c.tool == "get_metrics") EXPECT_EQ(json::parse(*reply)["result"]["content"][0]["text"], c.text);
  }
}

// Compares whole replies as bytes, which also pins the sorted keys and the way the id is echoed. A
// request that is itself malformed gets the fixed answer with a null id, whereas a bad method,
// tool or parameter is answered on the request's own id.
TEST_F(McpDispatch, ProtocolAnswersAndErrors) {
  const std::string kInvalid = R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})";
  // Some rows are easy to misread. An unsupported protocol version is answered with the server's
  // own, not refused. The id 2e0 is refused although it equals 2, while -0 is accepted under a key
  // written with an escape. A request without an id gets no reply even when its tool call lacks an
  // argument, and neither does a notification that carries one. The array form lists the fields in
  // the order version, id, method, params.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2099-01-01"}})",
       R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"prompts":{},"tools":{}},"protocolVersion":)"
       R"("2024-11-05","serverInfo":{"name":"zeph-mcp","version":"0.2.17"}}})"},
      {R"({"jsonrpc":"1.0","id":2,"method":"ping"})", kInvalid},
      {R"({"jsonrpc":"2.0","id":{"b":[1]},"method":"ping"})", kInvalid},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", kInvalid},
      {R"({"jsonrpc":"2.0","id":2e0,"method":"ping"})", kInvalid},
      {R"({"jsonrpc":"2.0","\u0069d":-0,"method":"ping"})", R"({"id":-0,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"execute_ui_action","arguments":{}}})", "<none>"},
      {R"({"jsonrpc":"2.0","method":"ping"})", "<none>"},
      {R"({"jsonrpc":"2.0","id":"x","method":"notifications/initialized"})", "<none>"},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled"})", "<none>"},
      {R"({"jsonrpc":"2.0","id":3,"method":"TOOLS/LIST"})",
       R"({"error":{"code":-32601,"message":"Method not found"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/call"})",
       R"({"error":{"code":-32602,"message":"tools/call requires params {name, arguments}"},"id":9,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":"x"})",
       R"({"error":{"code":-32602,"message":"Unknown tool: ''. Call tools/list for available tools."},"id":4,"jsonrpc":"2.0"})"},
      // Params are an object or an array when given, whatever the method reads of them.
      {R"({"jsonrpc":"2.0","id":10,"method":"ping","params":"x"})",
       R"({"error":{"code":-32602,"message":"Invalid params: `params` must be an object or an array."},"id":10,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":11,"method":"initialize","params":5})",
       R"({"error":{"code":-32602,"message":"Invalid params: `params` must be an object or an array."},"id":11,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":12,"method":"ping","params":[]})", R"({"id":12,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":13,"method":"ping","params":null})", R"({"id":13,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":14,"method":"tools/call","params":{"name":"clear_unpinned_reports","arguments":[]}})",
       R"({"error":{"code":-32602,"message":"Invalid params: a tool's `arguments` must be an object."},"id":14,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":" rl_train"}})",
       R"({"error":{"code":-32602,"message":"Unknown tool: ' rl_train'. Call tools/list for available tools."},"id":5,"jsonrpc":"2.0"})"},
      {R"(["2.0",6,"prompts/list",null])",
       R"js({"id":6,"jsonrpc":"2.0","result":{"prompts":[{"description":"Initialize agent as Quant Researcher )js"
       R"js((fetches context from daemon)","name":"quant_researcher"}]}})js"},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"walk_forward","arguments":{}}})",
       R"({"id":7,"jsonrpc":"2.0","result":{"content":[{"text":"walk_forward: missing `strategy_json` — the )"
       R"(strategy rules as JSON. Call get_strategy_schema or generate_template for the format.","type":"text"}],)"
       R"("isError":true}})"},
  };
  for (const auto& [body, reply] : cases) EXPECT_EQ(call(body), reply) << body;
  // The cursor has no effect: the catalogue is sent whole, and its text goes into the reply
  // exactly as it is stored.
  EXPECT_EQ(call(R"({"jsonrpc":"2.0","id":8,"method":"tools/list","params":{"cursor":"abc"}})"),
            R"({"id":8,"jsonrpc":"2.0","result":)" + tool_catalogue_text() + "}");
  // The request record's own refusals.
  EXPECT_NE(read_json<McpRequest>(R"(["2.0",5,"tools/list"])").error().text().find("struct McpRequest with 4 elements"),
            std::string::npos);
  // The array form holds the fields of one request, so a batch, an array of request objects, is
  // not read as one.
  EXPECT_FALSE(read_json<McpRequest>(R"([{"jsonrpc":"2.0","method":"ping"}])"));
  EXPECT_FALSE(read_json<McpRequest>(R"({"jsonrpc":"2.0","method":5})"));
}

// None of these calls needs a web server: each is answered, or refused over its arguments, before
// a route would be asked. The table fixes the wording as well as the flag, since the text is what
// tells an agent how to correct its call.
TEST_F(McpDispatch, InProcessToolsCheckTheirArguments) {
  // Takes the full way through the request text, so the arguments are written out and read again
  // as they would be for a real client.
  auto tool = [&](const std::string& name, const json& args) {
    return json::parse(call(
        json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", args}}}}
            .dump()))["result"];
  };
  // A present argument of the wrong type and an absent one get different texts. An empty string
  // counts as given, so an empty `action` is queued. An option that appears both beside and inside
  // the strategy is refused even before its values are compared in the message, because either
  // could be the one meant.
  const std::tuple<std::string, json, std::string, bool> cases[] = {
      {"execute_ui_action", json::object(), "execute_ui_action requires `action` (string).", true},
      {"execute_ui_action", {{"action", ""}}, "UI action '' queued.", false},
      {"report_research_event", {{"event_type", 5}, {"title", "t"}}, "report_research_event: `event_type` must be a string.",
       true},
      {"report_research_event", {{"event_type", "note"}}, "report_research_event requires `title` (string).", true},
      {"report_research_event",
       {{"event_type", "x"}, {"title", "t"}},
       "Research event broadcast to the MERVO app.",
       false},
      {"load_dataset", {{"path", 7}}, "load_dataset: `path` must be a string.", true},
      {"load_dataset", json::object(), "load_dataset requires `path` — absolute path to a CSV or .chunk file.", true},
      {"cancel_job", {{"id", 3}}, "cancel_job: `id` must be a string.", true},
      {"cancel_job", {{"id", "job_1"}}, "No running job 'job_1'. It may have already finished — call list_jobs.", true},
      {"derive_hypothesis", {{"parent_id", "h"}, {"mutation", 1}, {"title", "t"}}, "derive_hypothesis: `mutation` must be a string.",
       true},
      {"derive_hypothesis", {{"parent_id", "h"}, {"title", "t"}}, "derive_hypothesis requires `parent_id`, `mutation`, and `title`.",
       true},
      {"ai_run_backtest", {{"strategy_json", 5}}, "ai_run_backtest: `strategy_json` must be a string or an object.", true},
      {"ai_run_backtest",
       {{"strategy_json", {{"commission", 0.1}}}, {"commission", 0.2}},
       "ai_run_backtest: `commission` is given both beside and inside `strategy_json`; give it once.",
       true},
      {"read_post", {{"slug", 5}}, "read_post: `slug` must be a string.", true},
      {"read_post", json::object(), "read_post requires a `slug`.", true},
      {"update_post", json::object(), "update_post requires `slug`.", true},
      {"delete_post", {{"slug", "a\nb"}}, "delete_post: `slug` must not contain control characters.", true},
  };
  for (const auto& [name, args, text, is_error] : cases) {
    const json r = tool(name, args);
    EXPECT_EQ(r["content"][0]["text"], text) << name << " " << args;
    EXPECT_EQ(r["isError"], is_error) << name;
  }
  // The only entry is the empty action accepted above; the call without an action left nothing in
  // the queue.
  EXPECT_EQ(ctx_.state->ui_commands.take_all(), std::vector<std::string>{""});
  const json tmpl = tool("get_post_template", {{"anything", 1}});
  EXPECT_EQ(tmpl["isError"], false);
  // The tool's text is itself a JSON document, so it needs a second parse after that of the reply.
  const json doc = json::parse(tmpl["content"][0]["text"].get<std::string>());
  // The size counts bytes and acts as a cheap check on the full template: an edit that changes its
  // length has to be made knowingly here too.
  EXPECT_EQ(doc["content_template"].get<std::string>().size(), 1047u);
  EXPECT_EQ(doc["recommended_tags"], (json{"strategy", "robustness", "{asset}", "{timeframe}"}));
}

TEST_F(McpDispatch, PromptAndInstructionTexts) {
  const json prompt =
      json::parse(call(R"({"jsonrpc":"2.0","id":2,"method":"prompts/get","params":{"name":"quant_researcher"}})"));
  EXPECT_EQ(prompt["result"]["description"], "Quant Researcher Prompt");
  const std::string text = prompt["result"]["messages"][0]["content"]["text"];
  EXPECT_EQ(prompt["result"]["messages"][0]["role"], "user");
  // The fixture's plan as it must appear in the prompt: keys sorted, indented by two blanks, and
  // an empty list kept on one line.
  const std::string plan = "{\n  \"avoid\": [],\n  \"prioritize\": [\n    \"a\"\n  ]\n}";
  // The whole text is compared because the agent acts on its wording. No dataset was loaded in
  // this test, which is why it ends with the notice that there are no features.
  EXPECT_EQ(text,
            "You are a Senior Quant Researcher.\nYour task is to determine whether robust trading evidence exists in "
            "the current dataset. NO EDGE FOUND is a successful result. For autonomous discovery prefer "
            "`start_research_autopilot`, show `switch_mode_autopilot`, and monitor `get_research_run`.\n\nMandatory "
            "Research Context Pack from Hypothesis Canvas:\n" +
                plan +
                "\n\nBefore proposing rules, state which avoid/prioritize/validate/proposed_direction items you used. "
                "Do not repeat avoid patterns unless materially changed. Report exact rules/strategy_json and "
                "validate with walk_forward + monte_carlo before promotion.\n\nAvailable indicators (features) in "
                "the loaded dataset:\nNo features available. Load a dataset first!");

  const std::string route = instructions_route_text("{}", "RSI_14, atr");
  std::vector<std::string> lines;
  // Splits at each newline and lets `s` reach the end of the text, so a final newline would yield
  // an empty last line and change the count. For "a\nb" the rounds give "a" and then "b", after
  // which `s` is past the end and the loop stops.
  for (std::size_t s = 0, e; s <= route.size(); s = e + 1) {
    e = route.find('\n', s);
    if (e == std::string::npos) e = route.size();
    lines.push_back(route.substr(s, e - s));
  }
  // Fatal, because the checks below index fixed lines; index 27 is the last of the 28.
  ASSERT_EQ(lines.size(), 28u);
  // The two arguments land on lines of their own, unchanged. A line added to the text above them
  // moves these indexes.
  EXPECT_EQ(lines[5], "{}");
  EXPECT_EQ(lines[24], "RSI_14, atr");
  // The labels are expected in this order, b, e, d, c, and not alphabetically.
  for (auto [i, label] : {std::pair{16, "6b."}, {17, "6e."}, {18, "6d."}, {19, "6c."}})
    EXPECT_TRUE(lines[i].starts_with(label)) << lines[i];
  EXPECT_EQ(lines[27],
            "For manual research, use the Research Context Pack first, then form a hypothesis, build JSON rules, "
            "validate syntax, and call `ai_run_backtest`. Optimize for falsifiability and robustness, never for "
            "producing a mandatory winner.");
  const std::string tool_text = instructions_tool_text("{}", "");
  // Thirteen newlines make fourteen lines, half the length of the route's text: the two are
  // separate texts, and an edit to one does not carry over to the other.
  EXPECT_EQ(std::count(tool_text.begin(), tool_text.end(), '\n'), 13);
  EXPECT_TRUE(tool_text.ends_with("columns before building indicator strategies."));
}

}  // namespace
}  // namespace zeph::testing

namespace zeph::testing {
namespace {

// A client that stops reading keeps its stream until a hundred replies wait; the next one ends the stream after
// the queued events, and the session is gone.
TEST(McpStreamQueue, FullQueueEndsTheStreamAfterItsEvents) {
  McpHub hub;
  auto [id, stream] = hub.open();
  // The greeting that announces the endpoint does not use up any of the hundred places, as all
  // these pushes succeed before a single poll.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(stream->push("{\"id\":" + std::to_string(i) + "}"));
  EXPECT_EQ(hub.find(id), stream);
  // The push that finds the queue full reports it by returning false, and the session can no
  // longer be looked up afterwards. The test still holds the stream itself, so what was queued can
  // be read below.
  EXPECT_FALSE(stream->push("{\"id\":100}"));
  EXPECT_EQ(hub.find(id), nullptr);
  std::string out;
  EventPoll p;
  int polls = 0;
  // Each poll appends what is ready to `out`. The limit of ten turns a stream that never ends into
  // a failed check instead of a test that hangs.
  do p = stream->poll(out, [] {});
  while (p.kind == EventPoll::Kind::Ready && ++polls < 10);
  EXPECT_EQ(p.kind, EventPoll::Kind::End);
  // The endpoint event has to come first, since a client learns from it where to post.
  EXPECT_TRUE(out.starts_with("event: endpoint\ndata: /api/mcp/messages?sessionId=" + id + "\n\n"));
  EXPECT_NE(out.find("event: message\ndata: {\"id\":99}\n\n"), std::string::npos);
  // The refused reply is lost, not delivered late: the client sees the stream end after the one
  // numbered 99.
  EXPECT_EQ(out.find("{\"id\":100}"), std::string::npos);
}

// Replies are held up to the session's byte bound, counting the write in progress; one more cuts the stream at
// once: what waits is dropped, the transport is told to close, and every request still being answered is withdrawn.
TEST(McpStreamQueue, RepliesPastTheByteBoundCutTheStreamAtOnce) {
  // These polls are driven by hand, so there is nobody to wake when more data arrives.
  const std::function<void()> no_wake = [] {};
  std::string out;
  {
    McpStream s("s1", 1000);
    std::vector<std::string> withdrawn;
    s.on_withdraw([&](const std::string& caller) { withdrawn.push_back(caller); });
    // Stands for a request still being answered. It carries a caller name for the withdrawal
    // callback and a flag that the running work can look at.
    const McpStream::Call call = s.begin_call("7");
    EXPECT_TRUE(s.push(std::string(600, 'a')));
    EXPECT_TRUE(s.push(std::string(300, 'b')));
    EXPECT_EQ(s.held_bytes(), 900u);
    EXPECT_FALSE(s.abandoned());
    // 900 bytes are waiting, and 200 more would make 1100, over the bound of 1000.
    EXPECT_FALSE(s.push(std::string(200, 'c')));
    EXPECT_EQ(s.held_bytes(), 0u);
    EXPECT_TRUE(s.abandoned());
    // The stream ends without handing out the 900 bytes that were waiting, unlike the queue limit
    // above, which still delivers its events.
    EXPECT_EQ(s.poll(out, no_wake).kind, EventPoll::Kind::End);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(withdrawn, std::vector<std::string>{call.caller});
    EXPECT_TRUE(call.withdrawn->load());
    // After the cut even a tiny reply is refused, although nothing is held any more.
    EXPECT_FALSE(s.push("{}"));
  }
  {
    McpStream s("s2", 1000);
    EXPECT_TRUE(s.push(std::string(5000, 'a')));  // alone, a reply over the bound still goes to a reading client
    EXPECT_EQ(s.poll(out, no_wake).kind, EventPoll::Kind::Ready);
    EXPECT_EQ(s.held_bytes(), 5000u);  // being written
    // Asking again tells the stream that the previous write is finished, which is when its bytes
    // stop counting.
    EXPECT_EQ(s.poll(out, no_wake).kind, EventPoll::Kind::Pending);
    EXPECT_EQ(s.held_bytes(), 0u);  // written
    EXPECT_TRUE(s.push(std::string(800, 'b')));
    EXPECT_EQ(s.poll(out, no_wake).kind, EventPoll::Kind::Ready);
    EXPECT_TRUE(s.push(std::string(300, 'c')));   // 800 being written: the client may well be reading it
    // Only what is still waiting counts against a new reply: 300 and 800 make 1100 and pass the
    // bound. The 300 before it were accepted beside the 800 being written because nothing else was
    // waiting.
    EXPECT_FALSE(s.push(std::string(800, 'd')));  // the transport has not taken 300, and 800 more would pass
    EXPECT_TRUE(s.abandoned());
  }
  {
    // Answers are admitted, never cut: past the bound an answer waits until the client has read what is ahead of
    // it, and the oldest answer arriving goes on once the client has been written everything, so three answers
    // that fill the bound between them still reach a client that reads.
    using enum Admission;
    McpStream s("s4", 1000);
    int room = 0;
    s.on_room([&] { ++room; });
    // A lower ticket means an older answer, and age decides who may go on when room is short. Here
    // `a` is the oldest and `c` the youngest.
    const std::uint64_t a = s.next_ticket(), b = s.next_ticket(), c = s.next_ticket();
    EXPECT_EQ(s.reserve(a, 400), Granted);
    // This brings what is arriving to 400 + 100 = 500, exactly half of 1000. The next two requests
    // would make it 600, so both wait, whether they come from a new answer or from one already let
    // in.
    EXPECT_EQ(s.reserve(b, 100), Granted);  // younger answers take up to half the bound
    EXPECT_EQ(s.reserve(c, 100), Wait);
    EXPECT_EQ(s.reserve(b, 100), Wait);
    EXPECT_EQ(s.reserve(a, 900), Granted);  // the oldest goes on past the bound: nothing is unwritten
    // Releasing returns everything the ticket was granted, 400 + 900, and also tells the waiting
    // answers that there is room.
    EXPECT_EQ(s.release(a), 1300u);
    EXPECT_EQ(room, 1);
    // The second argument marks a reply whose bytes were already admitted. Without it, refusing
    // the reply here would cut the stream after room had been promised.
    EXPECT_TRUE(s.push(std::string(1300, 'a'), true));  // an admitted answer's reply is taken past the bound
    EXPECT_EQ(s.reserve(b, 400), Wait);                 // b is the oldest now, but 1300 bytes are unwritten
    EXPECT_EQ(s.poll(out, no_wake).kind, EventPoll::Kind::Ready);
    EXPECT_EQ(s.reserve(b, 400), Wait);  // being written
    EXPECT_EQ(s.poll(out, no_wake).kind, EventPoll::Kind::Pending);
    EXPECT_EQ(room, 2);                     // written: the waiting answers hear of it
    // With everything written, 100 + 400 makes 500 arriving. That is the whole share younger
    // answers may use, so `c` still waits.
    EXPECT_EQ(s.reserve(b, 400), Granted);  // 500 arriving
    EXPECT_EQ(s.reserve(c, 100), Wait);
    EXPECT_FALSE(s.abandoned());
    // A client that reads nothing keeps its answers waiting, bounded, until its stream closes, which refuses them.
    EXPECT_EQ(s.release(b), 500u);
    EXPECT_TRUE(s.push(std::string(500, 'b'), true));
    // 500 unwritten and 400 arriving make 900, within the bound. Another 200 would make 1100, so
    // the next request waits.
    EXPECT_EQ(s.reserve(c, 400), Granted);  // the oldest, within the bound with 500 unwritten
    EXPECT_EQ(s.reserve(c, 200), Wait);
    s.close();
    // Waiting would never end on a closed stream, so the answer is no longer told to wait but to
    // give up. The refused amount is not counted, and the release below returns just the 400
    // granted earlier.
    EXPECT_EQ(s.reserve(c, 400), Refused);
    EXPECT_EQ(s.release(c), 400u);
  }
  // A closed stream withdraws its requests, and one begun after is withdrawn from the start.
  McpStream s("s3", 1000);
  int withdrawn = 0;
  s.on_withdraw([&](const std::string&) { ++withdrawn; });
  const auto first = s.begin_call("1");
  const auto second = s.begin_call("2");
  // Callers have to differ even within one session, because the withdrawal callback receives
  // nothing else to tell the requests apart.
  EXPECT_NE(first.caller, second.caller);
  s.close();
  EXPECT_EQ(withdrawn, 2);
  EXPECT_TRUE(s.begin_call("3").withdrawn->load());
  EXPECT_TRUE(s.ended());
}

// An answer asks for room as it grows, a MiB at a time, and one refused room is dropped with an error.
TEST(McpStreamQueue, AnAnswerIsAdmittedAsItArrives) {
  // Five bytes past three whole steps, so the last request for room covers a step that is hardly
  // used.
  const std::string body(3 * kAdmitStep + 5, 'x');
  FakeHttpServer fake([&](const FakeRequest&) { return http_answer(200, body); });
  McpHttpCall call;
  call.url = fake.base_url() + "/trades";
  std::size_t asked = 0;
  call.admit = [&](std::size_t bytes) {
    // Room is asked for in whole steps, never by the size of the piece that happened to arrive.
    EXPECT_EQ(bytes % kAdmitStep, 0u);
    asked += bytes;
    return Admission::Granted;
  };
  const ToolOutcome whole = mcp_http(call);
  ASSERT_EQ(whole.kind, ToolOutcome::Kind::Text) << whole.text;
  EXPECT_EQ(whole.text.size(), body.size());
  // Three full steps and a fourth for the remaining five bytes.
  EXPECT_EQ(asked, 4 * kAdmitStep);  // room for every byte, in whole steps

  // The callback below counts in the same variable, so the total of the first download has to be
  // cleared.
  asked = 0;
  call.admit = [&](std::size_t bytes) {
    asked += bytes;
    // The first step is granted and whatever comes after it is refused, so the refusal strikes in
    // the middle of a download and not before it begins.
    return asked <= kAdmitStep ? Admission::Granted : Admission::Refused;
  };
  const ToolOutcome refused = mcp_http(call);
  // The part already received is not passed off as an answer: the outcome is an error whose text
  // gives the reason.
  EXPECT_EQ(refused.kind, ToolOutcome::Kind::Error);
  EXPECT_NE(refused.text.find("does not fit the session's bound"), std::string::npos) << refused.text;

  // On the multi client an answer told to wait pauses, and asks again at each wake until it is given room.
  McpHttpClient client;
  // Atomic because the client may ask for room on a thread of its own while the test thread waits
  // and later reads the count.
  std::atomic<int> waits = 0;
  // The count is taken before it is raised, so the requests that see 0, 1 and 2 are told to wait
  // and all later ones are granted.
  call.admit = [&](std::size_t) { return waits++ < 3 ? Admission::Wait : Admission::Granted; };
  std::promise<ToolOutcome> answered;
  auto outcome = answered.get_future();
  // The call returns without the answer, which arrives through the promise. Meanwhile the test
  // keeps waking the client every 20 milliseconds, because a paused download does not ask again by
  // itself.
  client.send(call, [&](ToolOutcome o) { answered.set_value(std::move(o)); });
  while (outcome.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) client.wake();
  const ToolOutcome waited = outcome.get();
  ASSERT_EQ(waited.kind, ToolOutcome::Kind::Text) << waited.text;
  // Pausing and resuming must not lose or repeat a byte.
  EXPECT_EQ(waited.text, body);
  // Three waits and at least one grant. The exact number is left open, since later steps of the
  // same body ask again.
  EXPECT_GE(waits.load(), 4);
}

}  // namespace
}  // namespace zeph::testing

namespace zeph::testing {
namespace {

// The server's own calls go where it listens, never to a fixed port.
TEST(McpOwnBaseUrl, FollowsTheBoundAddress) {
  // A wildcard address is one to listen on, not one to call, so it becomes the loopback address of
  // its own family. An IPv6 address needs brackets, or its colons could not be told from the one
  // before the port. A host name is kept as it was given.
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1", "http://127.0.0.1:40123"}, {"0.0.0.0", "http://127.0.0.1:40123"},   {"::", "http://[::1]:40123"},
      {"::1", "http://[::1]:40123"},           {"localhost", "http://localhost:40123"},
  };
  for (const auto& [host, url] : cases) EXPECT_EQ(own_api_base_url(host, 40123), url) << host;
}

}  // namespace
}  // namespace zeph::testing
