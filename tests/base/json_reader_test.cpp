// The strict parser and the typed record reader: values, error texts with positions and paths, null policies,
// capture of unknown keys.
#include "base/json_reader.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>

#include "base/json_list_reader.h"

namespace zeph {

// Read and written by name through the table below, not by its number.
enum class Color { Red, Green, Blue };
// Pairs each value with its JSON name for both directions. The order of the pairs is visible to
// users: the error for an unknown name lists them as they stand here, `Red`, `Green`, `Blue`.
template <>
struct JsonEnum<Color> {
  static constexpr std::array names{std::pair{Color::Red, std::string_view("Red")},
                                    std::pair{Color::Green, std::string_view("Green")},
                                    std::pair{Color::Blue, std::string_view("Blue")}};
};

// Has one field of each basic kind: required, defaulted and optional.
struct Foo {
  std::string name;
  // The 3 is what a reader leaves in place when the key is missing or null.
  std::int64_t count = 3;
  // Needs no default flag: an optional may be missing or null, and either way stays empty.
  std::optional<double> level;
};
// Describes the record to reader and writer alike. The name appears in errors as "struct Foo"; the
// order of the fields is the order of the array form and of the written keys, so moving a field
// changes what ["y", -4, null] means.
template <>
struct JsonRecord<Foo> {
  static constexpr std::string_view name = "Foo";
  static constexpr auto fields = std::make_tuple(
      json_field("name", &Foo::name), json_field("count", &Foo::count, JsonDefault), json_field("level", &Foo::level));
};

// The element type of a list inside another record, so its errors carry an index in their path.
struct Rule {
  std::string condition;
  // Differs from zero so that a default which was kept can be told from a number that was merely
  // zeroed.
  std::int32_t n = 7;
};
// The condition has no flag and is therefore required, and null is refused for it; n falls back to
// 7 for a missing key and for null.
template <>
struct JsonRecord<Rule> {
  static constexpr std::string_view name = "Rule";
  static constexpr auto fields = std::make_tuple(json_field("condition", &Rule::condition),
                                                 json_field("n", &Rule::n, JsonNullAsDefault | JsonDefault));
};

// Brings together the value types the reader has to handle: a list of records, an enum, two
// unsigned widths, a map, a boolean and a list of floats.
struct Strategy {
  std::vector<Rule> entry_rules;
  std::optional<Color> color;
  // Must hold the full unsigned 64-bit range: the tests read 18446744073709551615 into it.
  std::uint64_t size = 0;
  std::uint32_t small = 0;
  std::map<std::string, double> weights;
  bool on = false;
  std::vector<double> series;
};
// Seven fields, so the array form needs exactly seven elements. JsonUsize alters the type named in
// errors: -1 for size is "expected usize", while the unflagged small says "expected u32".
template <>
struct JsonRecord<Strategy> {
  static constexpr std::string_view name = "Strategy";
  static constexpr auto fields = std::make_tuple(
      json_field("entry_rules", &Strategy::entry_rules, JsonDefault), json_field("color", &Strategy::color),
      json_field("size", &Strategy::size, JsonDefault | JsonUsize), json_field("small", &Strategy::small, JsonDefault),
      json_field("weights", &Strategy::weights, JsonDefault), json_field("on", &Strategy::on, JsonDefault),
      json_field("series", &Strategy::series, JsonDefault));
};

// The outermost record of the nested tests; paths in its errors start at strategy or id.
struct Request {
  Strategy strategy;
  std::string id;
};
// The strategy is required and id may be left out, so {"id":"x"} is refused and {"strategy":{}} is
// not.
template <>
struct JsonRecord<Request> {
  static constexpr std::string_view name = "Request";
  static constexpr auto fields =
      std::make_tuple(json_field("strategy", &Request::strategy), json_field("id", &Request::id, JsonDefault));
};

// One known key and a place for whatever else the object holds.
struct Captured {
  std::string kind;
  // Becomes an object even when there was nothing to capture, so a caller can look up keys without
  // testing for null.
  nlohmann::json rest;
};
// The captured member is no key of its own: unknown keys go into it, and on writing they come back
// beside kind, not under "rest". Since captured values need names, this record has no array form.
template <>
struct JsonRecord<Captured> {
  static constexpr std::string_view name = "Captured";
  static constexpr auto fields =
      std::make_tuple(json_field("kind", &Captured::kind), json_field("rest", &Captured::rest, JsonCapture));
};

// Fields whose null means something of its own keep it: a clear, a NaN, a generic null; and one whose default acts.
struct NullMeanings {
  // Tells three cases apart: the outer optional is empty when the key is missing, the inner one is
  // empty when the key is null, and both are filled for a string.
  std::optional<std::optional<std::string>> link;
  // A missing key leaves 2, but null gives NaN, so the two stay distinguishable.
  double level = 2;
  // An empty object when the key is missing, and a JSON null when the key is given as null.
  nlohmann::json extra = nlohmann::json::object();
  bool dry_run = false;
};
// Each field may be left out, so {} reads; they differ in what null does. JsonNullRefused takes
// away the usual rule that null counts as a missing key, which matters where silently using the
// default would act on something the sender did not say.
template <>
struct JsonRecord<NullMeanings> {
  static constexpr std::string_view name = "NullMeanings";
  static constexpr auto fields =
      std::make_tuple(json_field("link", &NullMeanings::link, JsonDefault),
                      json_field("level", &NullMeanings::level, JsonDefault | JsonNullAsNaN),
                      json_field("extra", &NullMeanings::extra, JsonDefault),
                      json_field("dry_run", &NullMeanings::dry_run, JsonDefault | JsonNullRefused));
};

// A generic value whose text its reader reads itself, as the agent endpoint's id.
struct KeptId {
  nlohmann::json id;
};
// JsonOutOfRangeKept lets a number past the double range through as an infinite float; without the
// flag a generic value refuses it.
template <>
struct JsonRecord<KeptId> {
  static constexpr std::string_view name = "KeptId";
  static constexpr auto fields = std::make_tuple(json_field("id", &KeptId::id, JsonOutOfRangeKept));
};

namespace {

// Gives a text for success too, so a case that is wrongly accepted fails as a plain comparison
// that shows "<no error>", and error() is not called on a result that holds a value.
template <class T>
std::string error_of(std::string_view text) {
  auto r = read_json<T>(text);
  if (r) return "<no error>";
  return r.error().text_with_path();
}

// The kind follows from sign and range: integers without a minus are UInt up to 2^64 - 1, negative
// ones are Int down to -2^63, and one step past the unsigned limit becomes a Float. 2^64 is a
// power of two and so is exact as a double, which is why it can be compared with equality.
TEST(JsonParse, NumbersKeepTheirKindAtFullRange) {
  auto v = parse_json("[18446744073709551615, -9223372036854775808, 18446744073709551616, -0, 0, 1.5e3, 1E-400]");
  ASSERT_TRUE(v) << v.error().text();
  const auto& it = v->items;
  ASSERT_EQ(it.size(), 7u);
  EXPECT_EQ(it[0].kind, JsonValue::Kind::UInt);
  EXPECT_EQ(it[0].u, 18446744073709551615ull);
  EXPECT_EQ(it[1].kind, JsonValue::Kind::Int);
  EXPECT_EQ(it[1].i, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(it[2].kind, JsonValue::Kind::Float);
  EXPECT_EQ(it[2].f, 18446744073709551616.0);
  // An integer has no negative zero, so -0 has to be a Float to keep its sign, while a plain 0
  // stays a UInt.
  EXPECT_EQ(it[3].kind, JsonValue::Kind::Float);
  EXPECT_TRUE(std::signbit(it[3].f));
  EXPECT_EQ(it[4].kind, JsonValue::Kind::UInt);
  EXPECT_EQ(it[5].f, 1500.0);
  // 1E-400 is too small for a double and becomes zero without an error; only numbers too large are
  // marked out of range.
  EXPECT_EQ(it[6].f, 0.0);
}

// A number past the double range is JSON: the parser takes it, and every reader of numbers refuses it by its path
// (a generic value, a float, an integer, a capture), unless the field keeps it for its text.
TEST(JsonParse, NumbersPastTheDoubleRangeAreRefusedByTheirReaders) {
  // 10^399 written out, 400 characters long. It has neither exponent nor point, so it covers the
  // path of an integer literal that ends up past the double range.
  const std::string digits400 = "1" + std::string(399, '0');
  for (const std::string& text : {std::string("1e400"), std::string("-1E400"), digits400, "-" + digits400}) {
    auto v = parse_json(text);
    ASSERT_TRUE(v) << text << ": " << v.error().text();
    EXPECT_EQ(v->kind, JsonValue::Kind::Float);
    EXPECT_TRUE(v->out_of_range);
    EXPECT_TRUE(std::isinf(v->f));
    EXPECT_EQ(std::signbit(v->f), text.starts_with('-'));
  }
  struct Case {
    std::string text;
    std::string error;  // the generic reader's, or the record's when `record` is set
    bool record;
  };
  // The columns point at the last character of the number. In the second case 20 characters stand
  // before it and it is 400 long, hence column 420.
  const std::vector<Case> cases = {
      {"{\"a\":[1, 1e400]}", "a[1]: invalid value: number out of range, expected f64 at line 1 column 14", false},
      {"{\"name\":\"x\",\"level\":" + digits400 + "}",
       "level: invalid value: number out of range, expected f64 at line 1 column 420", true},
      {"{\"name\":\"x\",\"count\":-1e999}",
       "count: invalid value: number out of range, expected i64 at line 1 column 26", true},
  };
  for (const Case& c : cases) {
    // The lambda is called on the spot so that both readers give one string: a record case goes
    // through error_of, the others through the generic reader.
    const std::string got = c.record ? error_of<Foo>(c.text) : [&] {
      auto g = parse_generic(c.text);
      return g ? std::string("<no error>") : g.error().text_with_path();
    }();
    EXPECT_EQ(got, c.error) << c.text;
  }
  // Where a string is expected the number has the wrong type whatever its size, so the text says
  // "invalid type", not "invalid value".
  auto as_string = read_json<Rule>(R"({"condition":1e400})");
  ASSERT_FALSE(as_string);
  EXPECT_EQ(as_string.error().text_with_path(),
            "condition: invalid type: number out of range, expected a string at line 1 column 18");
  // The range check reaches down into a free-form member, and the path goes on inside it: extra,
  // then x, then the index.
  EXPECT_EQ(error_of<NullMeanings>(R"({"extra":{"x":[1e400]}})"),
            "extra.x[0]: invalid value: number out of range, expected f64 at line 1 column 20");
  // A captured key is named directly, without the name of the member that would have held it.
  EXPECT_EQ(error_of<Captured>(R"({"kind":"k","big":1e400})"),
            "big: invalid value: number out of range, expected f64 at line 1 column 23");
  // The flag keeps the value but not its digits: the generic value is an infinite float, so
  // whoever needs the number as it was sent has to take it from the text.
  auto kept = read_json<KeptId>("{\"id\":" + digits400 + "}");
  ASSERT_TRUE(kept) << kept.error().text_with_path();
  EXPECT_TRUE(kept->id.is_number_float());
  EXPECT_TRUE(std::isinf(kept->id.get<double>()));
}

TEST(JsonParse, StringsAndGenericValues) {
  // The generic value sorts its keys, so "a" is written before "b" although it was sent second.
  auto g = parse_generic(R"({"b":"last","a":[true,null,-1,2.5]})");
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_EQ(g->dump(), R"({"a":[true,null,-1,2.5],"b":"last"})");
  auto v = parse_json(R"({"k":"\u00e9\ud83d\ude00\n\/","j":1})");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->members.size(), 2u);
  EXPECT_EQ(v->members[0].value.s, "\xC3\xA9\xF0\x9F\x98\x80\n/");
  // The parsed value keeps its members in the order of the text, yet they can still be looked up
  // by key.
  EXPECT_EQ(v->find("j")->u, 1u);
}

// A generic value keeps no key order; written back in the order of the value its sender wrote, a reader meets its
// keys as the sender gave them, at every depth. Keys the sender did not give follow in byte order; a value whose
// shape the sent one does not share is written as it is.
TEST(JsonParse, GenericValuesWrittenInTheirSendersOrder) {
  // Each object has its keys out of byte order (z before a, y before b, q before c), so sorted
  // output would differ from the sender's order at both depths.
  const auto sent = parse_json(R"({"z": 1, "a": [{"y": 1, "b": 2}, 3], "m": {"q": 1, "c": 2}, "s": {"k": 1}})");
  ASSERT_TRUE(sent);
  nlohmann::json v = to_generic(*sent);
  // The edits cover a key that was sent and is now gone, a new key at the top, a new one inside an
  // object, and an object replaced by an array.
  v.erase("z");
  v["added"] = true;
  v["m"]["0"] = 0;
  v["s"] = nlohmann::json::array({{{"w", 1}, {"d", 2}}});
  // Key "0" sorts before "c" but was not sent, so it follows q and c. The value of s was sent as
  // an object and is now an array, so there is no order to borrow and its keys come out sorted, d
  // before w.
  EXPECT_EQ(to_json_in_order(v, &*sent),
            R"({"a":[{"y":1,"b":2},3],"m":{"q":1,"c":2,"0":0},"s":[{"d":2,"w":1}],"added":true})");
  // Without a sent value there is no order to follow, and the result equals the ordinary writing.
  EXPECT_EQ(to_json_in_order(v, nullptr), to_json(v));
}

// A repeated key is no value at all, whoever reads the text: the generic reader, a record, a long list, a store.
TEST(JsonParse, RepeatedKeysAreRefusedWhereTheyStand) {
  // An object of 40 different keys, k0 to k39, which must read, and the same with k7 given again
  // at the end, which must not.
  std::string wide = "{";
  for (int k = 0; k < 40; ++k) wide += fmt::format("\"k{}\":{},", k, k);
  const std::string wide_repeat = wide + "\"k7\":0}";
  // Turns the last comma into the closing brace. This has to come after wide_repeat is built,
  // because that text goes on behind the comma.
  wide.back() = '}';
  const struct {
    std::string text;
    std::string expected;  // text_with_path(), empty when the text reads
  } cases[] = {
      {R"({"entry_long": "rsi_14 < 30", "entry_long": "rsi_14 < 40"})",
       "duplicate field `entry_long` at line 1 column 42"},
      {R"({"a":{"b":[1,{"c":1,"d":2,"c" :3}]}})", "a.b[1]: duplicate field `c` at line 1 column 30"},
      // The first repeat in the text, not the first object to close.
      {R"({"a":1,"a":{"x":1,"x":2}})", "duplicate field `a` at line 1 column 10"},
      // A syntax error anywhere still wins, as over every data error.
      {R"({"a":1,"a":2,)", "EOF while parsing a value at line 1 column 13"},
      {R"({"a":{"k":1},"b":{"k":1},"c":[{"k":1},{"k":1}]})", ""},
      {R"({"":1,"\u0061":2,"a":3})", "duplicate field `a` at line 1 column 20"},
      {wide, ""},
      {wide_repeat, "duplicate field `k7` at line 1 column " + std::to_string(wide_repeat.size() - 3)},
  };
  for (const auto& c : cases) {
    // Both entries must agree on text and position, so a change in how one of them looks for
    // repeats shows up here.
    auto g = parse_generic(c.text);
    auto v = parse_json(c.text);
    if (c.expected.empty()) {
      EXPECT_TRUE(g && v) << c.text;
      continue;
    }
    ASSERT_FALSE(g) << c.text;
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(g.error().text_with_path(), c.expected) << c.text;
    EXPECT_EQ(v.error().text_with_path(), c.expected) << c.text;
    const bool syntax = c.expected.starts_with("EOF");
    // A repeated key is well-formed JSON with unusable content, hence a Data error; only the
    // unfinished text counts as Syntax.
    EXPECT_EQ(v.error().kind, syntax ? JsonError::Kind::Syntax : JsonError::Kind::Data) << c.text;
  }
  // A record's free-form member and a list read element by element refuse it alike.
  auto r = read_json<std::vector<nlohmann::json>>(R"([{"a":1},{"b":{"c":1,"c":2}}])");
  // The path leads to the object that holds the repeat, [1].b, and the message names the key.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text_with_path(), "[1].b: duplicate field `c` at line 1 column 24");
  // The good element after the bad one does not matter: the list as a whole is refused, with the
  // index of the element in the path.
  auto list = read_json_list<nlohmann::json>(R"([{"a":1},{"b":{"c":1,"c":2}},{"d":1}])");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().text_with_path(), "[1].b: duplicate field `c` at line 1 column 24");
  // The repeat stands in the first element and the text breaks off only at its end, yet the syntax
  // error is the one reported. A list reader that returned at its first data error would break
  // this.
  auto list_syntax = read_json_list<nlohmann::json>(R"([{"a":1,"a":2},{"d":1},)");
  ASSERT_FALSE(list_syntax);
  EXPECT_EQ(list_syntax.error().kind, JsonError::Kind::Syntax);
}

TEST(JsonParse, SyntaxErrorsWithPositions) {
  const struct {
    std::string in;
    const char* text;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[x]", "expected value at line 1 column 2"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"[\n\"a\nb\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 3 column 0"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
      {"{\n  \"a\": [1,\n    2,,\n]}", "expected value at line 3 column 7"},
  };
  for (const auto& c : cases) {
    auto v = parse_json(c.in);
    ASSERT_FALSE(v) << c.in;
    EXPECT_EQ(v.error().kind, JsonError::Kind::Syntax);
    EXPECT_EQ(v.error().text(), c.text) << c.in;
  }
  // A syntax error deep inside a document names where it happened: a missing separator names the element or
  // member it was looking for, "?" standing for a key that could not be read.
  const struct {
    // An index names the element being looked for, not the last one read: [1,2,] fails at a[2].
    // Directly in the top object an unreadable key adds no step, so {"a":1,} has no path, whereas
    // the same mistake one level down gives "s.?".
    std::string in;
    const char* text;
  } path_cases[] = {
      {R"({"strategy":{"entry_rules":[{"condition":tru}]}})",
       "strategy.entry_rules[0].condition: expected ident at line 1 column 45"},
      {R"({"a":[1,2,]})", "a[2]: trailing comma at line 1 column 11"},
      {R"({"a":[1 2]})", "a[1]: expected `,` or `]` at line 1 column 9"},
      {R"({"a":[)", "a[0]: EOF while parsing a list at line 1 column 6"},
      {R"({"s":{"a" 1}})", "s.a: expected `:` at line 1 column 11"},
      {R"({"s":{"a")", "s.a: EOF while parsing an object at line 1 column 9"},
      {R"({"s":{"a":1,}})", "s.?: trailing comma at line 1 column 13"},
      {R"([{"a":1 "b":2}])", "[0].?: expected `,` or `}` at line 1 column 9"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"a":1,"b)", "EOF while parsing a string at line 1 column 9"},
  };
  for (const auto& c : path_cases) {
    auto v = parse_json(c.in);
    ASSERT_FALSE(v) << c.in;
    EXPECT_EQ(v.error().text_with_path(), c.text) << c.in;
  }
}

TEST(JsonParse, DepthIsCapped) {
  // 128 arrays and objects inside one another read (the top one counts); the 129th is refused where it opens.
  const std::string ok = std::string(kJsonMaxDepth, '[') + std::string(kJsonMaxDepth, ']');
  EXPECT_TRUE(parse_json(ok));
  // Wraps the number from the inside out, one object per round, so the text ends up exactly
  // kJsonMaxDepth objects deep.
  std::string objects = "1";
  for (int i = 0; i < kJsonMaxDepth; ++i) objects = "{\"a\":" + objects + "}";
  EXPECT_TRUE(parse_json(objects));
  // One array around a text that is just allowed, so only the limit can be the reason for the
  // refusal.
  const std::string deep = "[" + ok + "]";
  auto v = parse_json(deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "recursion limit exceeded");
  // The text starts with 129 opening brackets in a row, so the column is also the depth at which
  // the parser stopped.
  EXPECT_EQ(v.error().pos.column, 129u);
  // Objects count toward the limit as arrays do.
  EXPECT_FALSE(parse_json("{\"a\":" + objects + "}"));
  EXPECT_FALSE(parse_json(std::string(100000, '{')));  // no stack overflow on hostile input

  // Store readers take what a request plus its wrapping can reach, through the typed reader as well.
  const std::string store_deep = std::string(kStoreJsonMaxDepth, '[') + std::string(kStoreJsonMaxDepth, ']');
  // The limit is an argument of the call: the same text reads with the store limit and fails with
  // the default one, which also shows that the store limit is the larger.
  EXPECT_TRUE(parse_json(store_deep, kStoreJsonMaxDepth));
  EXPECT_FALSE(parse_json(store_deep));
  EXPECT_TRUE(read_json<nlohmann::json>(store_deep, {.max_depth = kStoreJsonMaxDepth}));
  // One level more than the store limit, to show that the typed reader passes the limit on and
  // does not lift it altogether.
  EXPECT_FALSE(read_json<nlohmann::json>("[" + store_deep + "]", {.max_depth = kStoreJsonMaxDepth}));
  EXPECT_FALSE(parse_json(std::string(100000, '['), kStoreJsonMaxDepth));
}

TEST(JsonParse, NestingDepthOfTextMatchesTheParser) {
  // The depth is that of the deepest point, not the number of brackets: [[], [[]], []] has four
  // inner arrays but gives 3.
  struct Case {
    std::string text;
    std::size_t depth;
  };
  // In the third case the escaped quote does not end the key, so the two brackets after it are
  // still text; what nests is object, array, object, array, which makes 4.
  const std::vector<Case> cases = {
      {"1", 0},
      {R"("[[[{{")", 0},  // brackets inside strings do not nest
      {R"({"a\"[[": [1, {"b": []}]})", 4},
      {R"([[], [[]], []])", 3},
      {std::string(kStoreJsonMaxDepth - 1, '[') + std::string(kStoreJsonMaxDepth - 1, ']'),
       std::size_t(kStoreJsonMaxDepth - 1)},
  };
  for (const auto& c : cases) EXPECT_EQ(json_nesting_depth(c.text), c.depth) << c.text;
}

TEST(JsonRecordRead, ObjectAndArrayForms) {
  // Keys may come in any order, the integer 2 is accepted for a float, and an unknown key is
  // skipped with everything in it.
  auto a = read_json<Foo>(R"({"level": 2, "name": "x", "unknown": {"deep": [1]}})");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->name, "x");
  EXPECT_EQ(a->count, 3);  // missing -> default
  EXPECT_EQ(a->level, 2.0);

  // Elements go to the fields in declared order, and null in the third place leaves the optional
  // empty.
  auto b = read_json<Foo>(R"(["y", -4, null])");
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->name, "y");
  EXPECT_EQ(b->count, -4);
  EXPECT_FALSE(b->level);

  // The object and array forms may be mixed: the second rule is an array inside a request written
  // as an object.
  auto s = read_json<Request>(
      R"({"strategy":{"entry_rules":[{"condition":"a"},["b",2],{"condition":"c","n":null}],"color":"Blue",
          "size":18446744073709551615,"weights":{"x":1,"y":2.5},"on":true,"series":[1,2.5,-0.0]}})");
  ASSERT_TRUE(s) << s.error().text_with_path();
  const auto& st = s->strategy;
  ASSERT_EQ(st.entry_rules.size(), 3u);
  EXPECT_EQ(st.entry_rules[1].condition, "b");
  EXPECT_EQ(st.entry_rules[1].n, 2);
  EXPECT_EQ(st.entry_rules[2].n, 7);  // null -> default
  EXPECT_EQ(st.color, Color::Blue);
  EXPECT_EQ(st.size, 18446744073709551615ull);
  EXPECT_EQ(st.weights.at("y"), 2.5);
  EXPECT_TRUE(st.on);
  EXPECT_EQ(st.series, (std::vector<double>{1, 2.5, -0.0}));
}

// The keys no field reads, with the path to each: what a request's answer names. A capture member and a free-form
// value read everything under them; the array form has no keys.
TEST(JsonRecordRead, KeysNothingReadsAreListedWithTheirPaths) {
  // A refused record gives "<refused>" instead of an empty list, so it cannot pass for a text in
  // which every key was read.
  const auto unread_of = [](std::string_view text) {
    std::vector<std::string> unread;
    auto v = parse_json(text);
    EXPECT_TRUE(v) << text;
    return v && read_json_value<Request>(*v, {}, &unread) ? unread : std::vector<std::string>{"<refused>"};
  };
  // The paths come in the order of the text, inner keys before the outer ones that follow them.
  // "colour" is close to a real field, but the reader leaves color empty and only lists the key.
  EXPECT_EQ(unread_of(R"({"strategy":{"entry_rules":[{"condition":"a"},{"condition":"b","m":1}],"colour":"Red"},
                          "idd":"x","id":"y"})"),
            (std::vector<std::string>{"strategy.entry_rules[1].m", "strategy.colour", "idd"}));
  // A key whose name spells other steps (or none) is bracketed, so it never reads as a place inside another key.
  EXPECT_EQ(unread_of(R"({"strategy":{"entry_rules":[{"condition":"a","a.b":1,"":2}]},"strategy.colour":1})"),
            (std::vector<std::string>{R"(strategy.entry_rules[0]["a.b"])", R"(strategy.entry_rules[0][""])",
                                      R"(["strategy.colour"])"}));
  // The keys of a map are data, so "any" counts as read.
  EXPECT_EQ(unread_of(R"({"strategy":{"weights":{"any":1}},"id":"y"})"), std::vector<std::string>{});
  EXPECT_EQ(unread_of(R"({"strategy":{"entry_rules":[["a",1]]}})"), std::vector<std::string>{});
  std::vector<std::string> unread;
  // The record would list "other" as unread if it had no capture member; here the key goes into
  // rest and the list stays empty.
  auto captured = read_json_value<Captured>(*parse_json(R"({"kind":"k","other":1})"), {}, &unread);
  ASSERT_TRUE(captured);
  EXPECT_TRUE(unread.empty());
  EXPECT_EQ(captured->rest, (nlohmann::json{{"other", 1}}));
}

// The column depends on what is refused. A number, string, boolean or null is pointed at by its
// last character: in {"name": 5} that is 10. An array or object is pointed at by the character
// before it opens, a missing field by the closing brace of its object, and a wrong number of
// elements by the closing bracket. A repeated key is reported just before its colon, so a space
// there moves it from column 18 to 19.
TEST(JsonRecordRead, ErrorTextsPositionsAndPaths) {
  const struct {
    std::string text;
    std::string expected;
  } foo_cases[] = {
      {R"({"count": 1})", "missing field `name` at line 1 column 12"},
      {"{\n  \"count\": 1\n}", "missing field `name` at line 3 column 1"},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":"a","name" : "b"})", "duplicate field `name` at line 1 column 19"},
      {R"({"name": 5})", "name: invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"name": null})", "name: invalid type: null, expected a string at line 1 column 13"},
      {R"({"name":"a","count":1.5})", "count: invalid type: floating point `1.5`, expected i64 at line 1 column 23"},
      {R"({"name":"a","count":1.0})", "count: invalid type: floating point `1.0`, expected i64 at line 1 column 23"},
      // Floats in messages are positional with a decimal point, whatever the JSON float form would write.
      {R"({"name":"a","count":1e20})",
       "count: invalid type: floating point `100000000000000000000.0`, expected i64 at line 1 column 24"},
      {R"({"name":"a","count":1.5e-7})",
       "count: invalid type: floating point `0.00000015`, expected i64 at line 1 column 26"},
      {R"({"name":"a","count":-0})", "count: invalid type: floating point `-0.0`, expected i64 at line 1 column 22"},
      {R"({"name":"a","count":9223372036854775808})",
       "count: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 39"},
      // Integers past the 64-bit ranges are quoted as written, not as the float that approximates them.
      {R"({"name":"a","count":123456789012345678901234567890})",
       "count: invalid value: integer `123456789012345678901234567890`, expected i64 at line 1 column 50"},
      {R"({"name":"a","count":-9223372036854775809})",
       "count: invalid value: integer `-9223372036854775809`, expected i64 at line 1 column 40"},
      {R"({"name":123456789012345678901234567890})",
       "name: invalid type: integer `123456789012345678901234567890`, expected a string at line 1 column 38"},
      {R"({"name":"a","count":"3"})", "count: invalid type: string \"3\", expected i64 at line 1 column 23"},
      {R"({"name":"a","count":true})", "count: invalid type: boolean `true`, expected i64 at line 1 column 24"},
      {R"({"name":"a","level":[1]})", "level: invalid type: sequence, expected f64 at line 1 column 20"},
      {R"({"name":"a\"\n","level":{}})", "level: invalid type: map, expected f64 at line 1 column 24"},
      {R"("abc")", "invalid type: string \"abc\", expected struct Foo at line 1 column 5"},
      {R"(12)", "invalid type: integer `12`, expected struct Foo at line 1 column 2"},
      {R"([])", "invalid length 0, expected struct Foo with 3 elements at line 1 column 2"},
      {R"(["a"])", "invalid length 1, expected struct Foo with 3 elements at line 1 column 5"},
      {R"(["a",1,null,4])", "invalid length 4, expected struct Foo with 3 elements at line 1 column 14"},
      {R"(["a","x"])", "[1]: invalid type: string \"x\", expected i64 at line 1 column 8"},
      {R"({"name":"a"} x)", "trailing characters at line 1 column 14"},
  };
  for (const auto& c : foo_cases) EXPECT_EQ(error_of<Foo>(c.text), c.expected) << c.text;

  // The same rules inside lists, maps and inner records, where the path has to name each step.
  // Integers are checked against the width of the field: 4294967296 is one past the largest u32,
  // and 3000000000 exceeds an i32.
  const struct {
    std::string text;
    std::string expected;
  } nested_cases[] = {
      {R"({"strategy":{"size":-1}})", "strategy.size: invalid value: integer `-1`, expected usize at line 1 column 22"},
      {R"({"strategy":{"small":-5}})", "strategy.small: invalid value: integer `-5`, expected u32 at line 1 column 23"},
      {R"({"strategy":{"small":4294967296}})",
       "strategy.small: invalid value: integer `4294967296`, expected u32 at line 1 column 31"},
      {R"({"strategy":{"entry_rules":[{"condition":"x","n":3000000000}]}})",
       "strategy.entry_rules[0].n: invalid value: integer `3000000000`, expected i32 at line 1 column 59"},
      {R"({"strategy":{"entry_rules":[{"condition":"x"},{"condition":5}]}})",
       "strategy.entry_rules[1].condition: invalid type: integer `5`, expected a string at line 1 column 60"},
      {R"({"strategy":{"entry_rules":[{"condition":"x"},{}]}})",
       "strategy.entry_rules[1]: missing field `condition` at line 1 column 48"},
      {R"({"strategy":{"entry_rules":{}}})",
       "strategy.entry_rules: invalid type: map, expected a sequence at line 1 column 27"},
      {R"({"strategy":{"color":"Pink"}})",
       "strategy.color: unknown variant `Pink`, expected one of `Red`, `Green`, `Blue` at line 1 column 27"},
      {R"({"strategy":{"color":5}})", "strategy.color: expected value at line 1 column 22"},
      {R"({"strategy":{"weights":{"a":1,"b":"x"}}})",
       "strategy.weights.b: invalid type: string \"x\", expected f64 at line 1 column 37"},
      {R"({"strategy":{"weights":[]}})",
       "strategy.weights: invalid type: sequence, expected a map at line 1 column 23"},
      {R"({"strategy":{"on":1}})", "strategy.on: invalid type: integer `1`, expected a boolean at line 1 column 19"},
      {R"({"strategy":{"series":[1,null]}})",
       "strategy.series[1]: invalid type: null, expected f64 at line 1 column 29"},
      {R"({"strategy":[[],null,0,0,{},false,[],1]})",
       "strategy: invalid length 8, expected struct Strategy with 7 elements at line 1 column 39"},
      {R"({"id":"x"})", "missing field `strategy` at line 1 column 10"},
  };
  for (const auto& c : nested_cases) EXPECT_EQ(error_of<Request>(c.text), c.expected) << c.text;

  // The kind tells a caller whether the text itself is broken or is good JSON that does not fit
  // the record.
  auto syntax = read_json<Foo>("{\"name\":");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().kind, JsonError::Kind::Syntax);
  auto data = read_json<Foo>("{}");
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().kind, JsonError::Kind::Data);
  // The missing field belongs to the top record, so there are no steps and both texts are the
  // same.
  EXPECT_EQ(data.error().text_with_path(), data.error().text());
}

// A refusal's steps lead back to the value refused, whatever keys beside it spell: a key holding '.' or '[' is one
// step of its own, and never stands in for the keys and indices its text spells.
TEST(JsonRecordRead, ErrorStepsLeadToTheRefusedValue) {
  // Each text has a key that spells a path, placed before or after the real one or inside the map
  // itself. In the first, the odd key holds a valid string while the value refused is the nested
  // 5, so following the printed path as text could end at the wrong value.
  const std::string cases[] = {
      R"({"strategy.entry_rules[1].condition": "x", "strategy": {"entry_rules": [{"condition": "x"}, {"condition": 5}]}})",
      R"({"strategy": {"entry_rules": [{"condition": "x"}, {"condition": 5}]}, "strategy.entry_rules[1].condition": 5})",
      R"({"strategy.weights": {"a.b": 7}, "strategy": {"weights": {"x": 1, "a.b": "y"}}})",
  };
  for (const std::string& text : cases) {
    auto read = read_json<Request>(text);
    ASSERT_FALSE(read) << text;
    const JsonError& e = read.error();
    const auto parsed = parse_json(text);
    ASSERT_TRUE(parsed);
    // Walks the steps through a separate parse of the same text, so it depends on the steps alone
    // and not on anything the reader kept.
    const JsonValue* at = json_value_at(*parsed, e.steps);
    ASSERT_NE(at, nullptr) << e.text_with_path();
    // The reader points just after the value it refused: the value the steps lead to ends there.
    EXPECT_EQ(std::pair(at->end.line, at->end.column), std::pair(e.pos.line, e.pos.column)) << e.text_with_path();
  }
  // The refusal spells the odd key's place as the warnings do: bracketed, never as the nested path it imitates.
  EXPECT_EQ(read_json<Request>(cases[2]).error().path, R"(strategy.weights["a.b"])");
  const auto parsed = parse_json(R"({"a.b": 1, "a": {"b": [2]}})");
  ASSERT_TRUE(parsed);
  // One step is one whole key, whatever characters it has; the next three paths spell similar
  // places with separate steps.
  const JsonPathSegment dotted[] = {json_key_step("a.b")};
  const JsonPathSegment nested[] = {json_key_step("a"), json_key_step("b"), json_index_step(0)};
  // The list under b has one element, so index 1 is just past its end.
  const JsonPathSegment past_end[] = {json_key_step("a"), json_key_step("b"), json_index_step(1)};
  // Asks for a key inside a number, which has none.
  const JsonPathSegment into_number[] = {json_key_step("a.b"), json_key_step("b")};
  EXPECT_EQ(json_value_at(*parsed, dotted)->u, 1u);
  EXPECT_EQ(json_value_at(*parsed, nested)->u, 2u);
  // A path that leads nowhere gives a null pointer, so callers have to test it before they use the
  // value.
  EXPECT_EQ(json_value_at(*parsed, past_end), nullptr);
  EXPECT_EQ(json_value_at(*parsed, into_number), nullptr);
}

// A key that may be left out may be given as null, with the same outcome, in both forms and at any depth; a
// required key given null is still refused by name.
TEST(JsonRecordRead, NullIsAbsentForAKeyThatMayBeLeftOut) {
  // The texts give null in an object within an object, in an array within an object, and in an
  // object within an array. The last also leaves out the strategy's other keys, so null and
  // missing are checked side by side.
  for (const char* text : {R"({"strategy":{"entry_rules":null,"color":null,"size":null,"small":null,"weights":null,)"
                           R"("on":null,"series":null},"id":null})",
                           R"({"strategy":[null,null,null,null,null,null,null]})",
                           R"([{"entry_rules":[{"condition":"c","n":null}]},null])"}) {
    auto r = read_json<Request>(text);
    ASSERT_TRUE(r) << text << ": " << r.error().text_with_path();
    EXPECT_EQ(r->strategy.size, 0u);
    EXPECT_TRUE(r->strategy.weights.empty());
    EXPECT_TRUE(r->id.empty());
    // Does something only for the third text, since the first two leave the list of rules empty.
    for (const auto& rule : r->strategy.entry_rules) EXPECT_EQ(rule.n, 7);
  }
  auto foo = read_json<Foo>(R"({"name":"a","count":null})");
  ASSERT_TRUE(foo);
  EXPECT_EQ(foo->count, 3);
  EXPECT_EQ(error_of<Request>(R"({"strategy":{"entry_rules":[{"condition":null}]}})"),
            "strategy.entry_rules[0].condition: invalid type: null, expected a string at line 1 column 45");

  // For these three fields null is a statement, not an absence: link is set to "nothing", level
  // becomes NaN rather than 2, and extra becomes null rather than an empty object.
  auto n = read_json<NullMeanings>(R"({"link":null,"level":null,"extra":null})");
  ASSERT_TRUE(n) << n.error().text_with_path();
  EXPECT_TRUE(n->link && !*n->link);
  EXPECT_TRUE(std::isnan(n->level));
  EXPECT_TRUE(n->extra.is_null());
  // With the keys missing, the members keep their initial values, which is the other half of each
  // distinction.
  auto absent = read_json<NullMeanings>("{}");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->link);
  EXPECT_EQ(absent->level, 2);
  EXPECT_EQ(error_of<NullMeanings>(R"({"dry_run":null})"),
            "dry_run: invalid type: null, expected a boolean at line 1 column 15");
}

TEST(JsonRecordRead, NullFloatsAsNaNForStores) {
  // By default null is no float; the option has to be asked for, since NaN cannot be written as a
  // JSON number and comes back from the writer as null.
  EXPECT_FALSE(read_json<Strategy>(R"({"series":[null]})"));
  auto s = read_json<Strategy>(R"({"series":[1,null],"weights":{"a":null}})", {.null_float_as_nan = true});
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_TRUE(std::isnan(s->series[1]));
  EXPECT_TRUE(std::isnan(s->weights.at("a")));
  // The option does not reach an optional float: there null already means absent, and turning it
  // into NaN would make a missing level look present.
  auto f = read_json<Foo>(R"({"name":"a","level":null})", {.null_float_as_nan = true});
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->level);  // an optional stays absent
}

TEST(JsonRecordRead, CaptureOfUnknownKeys) {
  // The unknown keys stand on both sides of the known one, so capturing must not depend on where
  // kind is.
  auto c = read_json<Captured>(R"({"z":[1.5],"kind":"k","a":2})");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->kind, "k");
  EXPECT_EQ(c->rest, (nlohmann::json{{"a", 2}, {"z", {1.5}}}));
  // Written back at the same level, known field first, then the captured keys in byte order: a
  // before z, although z was sent first.
  EXPECT_EQ(to_json(*c), R"({"kind":"k","a":2,"z":[1.5]})");
  // An array has no keys to capture, so it is refused at once, at column 0, before its elements
  // are looked at.
  EXPECT_EQ(error_of<Captured>(R"(["k"])"), "invalid type: sequence, expected struct Captured at line 1 column 0");
  EXPECT_EQ(error_of<Captured>(R"({"kind":"k","kind":"j"})"), "duplicate field `kind` at line 1 column 18");
  // The rule against repeats covers captured keys as well as fields; otherwise the second "a"
  // would silently replace the first.
  EXPECT_EQ(error_of<Captured>(R"({"kind":"k","a":{"x":1},"a":2})"), "duplicate field `a` at line 1 column 27");
  auto empty = read_json<Captured>(R"({"kind":"k"})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->rest.is_object());
}

TEST(JsonRecordWrite, DescribedRecordsRoundTrip) {
  Request r;
  r.id = "r1";
  r.strategy.entry_rules = {{"a > 1", 2}};
  r.strategy.color = Color::Green;
  r.strategy.size = 10;
  r.strategy.weights = {{"w", 0.5}};
  // Three forms the writer has to get right: a short exponent for 1e16, ".0" on a whole number so
  // that it stays a float when read again, and null for NaN.
  r.strategy.series = {1e16, 100000.0, NAN};
  const std::string text = to_json(r);
  EXPECT_EQ(text, R"({"strategy":{"entry_rules":[{"condition":"a > 1","n":2}],"color":"Green","size":10,"small":0,)"
                  R"("weights":{"w":0.5},"on":false,"series":[1e16,100000.0,null]},"id":"r1"})");
  // The option is needed because the NaN was written as null, which a plain read of the list would
  // refuse.
  auto back = read_json<Request>(text, {.null_float_as_nan = true});
  ASSERT_TRUE(back) << back.error().text();
  // Compares the texts rather than the records, since NaN is not equal to itself and the lists
  // would differ.
  EXPECT_EQ(to_json(*back), text);
  // An empty optional is written as null, not left out, so the keys of a record do not depend on
  // its values.
  EXPECT_EQ(to_json(Foo{"n", 1, std::nullopt}), R"({"name":"n","count":1,"level":null})");
}

}  // namespace
}  // namespace zeph
