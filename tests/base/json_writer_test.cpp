// The JSON writer: float form, layouts, string escaping and generic values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json_writer.h"
#include "base/number_text.h"

namespace zeph {
namespace {

TEST(JsonFloat, FormTable) {
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {100000.0, "100000.0"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1.5e-7, "1.5e-7"},
      {-2.5e-6, "-2.5e-6"},
      {0.00001, "0.00001"},
      {0.000012345, "0.000012345"},
      {9.99e-6, "9.99e-6"},
      {1e23, "1e23"},
      {1.2345e20, "1.2345e20"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123.456, "123.456"},
      {-42.0, "-42.0"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_float(c.v), c.text) << c.text;
}

struct Point {
  std::int64_t t;
  double v;
  std::optional<double> level;
  std::vector<std::string> tags;
};
void write_json(JsonWriter& w, const Point& p) {
  w.begin_object();
  w.field("t", p.t);
  w.field("v", p.v);
  w.field("level", p.level);
  w.field("tags", p.tags);
  w.end_object();
}

TEST(JsonWriter, CompactAndPrettyLayouts) {
  std::vector<Point> pts{{1, 2.0, std::nullopt, {}}, {-3, 0.5, 7.0, {"a", "b"}}};
  std::map<std::string, std::vector<Point>> doc{{"points", pts}, {"empty", {}}};
  EXPECT_EQ(to_json(doc),
            R"({"empty":[],"points":[{"t":1,"v":2.0,"level":null,"tags":[]},{"t":-3,"v":0.5,"level":7.0,"tags":["a","b"]}]})");
  EXPECT_EQ(to_json(doc, JsonLayout::Pretty),
            "{\n"
            "  \"empty\": [],\n"
            "  \"points\": [\n"
            "    {\n"
            "      \"t\": 1,\n"
            "      \"v\": 2.0,\n"
            "      \"level\": null,\n"
            "      \"tags\": []\n"
            "    },\n"
            "    {\n"
            "      \"t\": -3,\n"
            "      \"v\": 0.5,\n"
            "      \"level\": 7.0,\n"
            "      \"tags\": [\n"
            "        \"a\",\n"
            "        \"b\"\n"
            "      ]\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(to_json(std::map<std::string, int>{}, JsonLayout::Pretty), "{}");
}

TEST(JsonWriter, IntegersAtFullRange) {
  std::string out;
  JsonWriter w(out);
  w.begin_array();
  w.value(std::numeric_limits<std::int64_t>::min());
  w.value(std::numeric_limits<std::uint64_t>::max());
  w.value(std::int32_t{-7});
  w.value(true);
  w.null();
  w.raw(R"({"x":1})");
  w.end_array();
  EXPECT_EQ(out, R"([-9223372036854775808,18446744073709551615,-7,true,null,{"x":1}])");
}

TEST(JsonWriter, RawBufferTakesTheSeparatorsOfAValue) {
  for (JsonLayout layout : {JsonLayout::Compact, JsonLayout::Pretty}) {
    std::string raw_out, piece_out;
    JsonWriter a(raw_out, layout), b(piece_out, layout);
    for (JsonWriter* w : {&a, &b}) {
      w->begin_object();
      w->field("n", 1);
      w->key("list");
      if (w == &a)
        w->raw(R"([1,"x"])");
      else
        w->raw_buffer().append("[1,").append(R"("x"])");
      w->key("after");
      w->begin_array();
      w->value(2);
      if (w == &a) w->raw("{}"); else w->raw_buffer() += "{}";
      w->end_array();
      w->end_object();
    }
    EXPECT_EQ(piece_out, raw_out);
    if (layout == JsonLayout::Compact) EXPECT_EQ(piece_out, R"({"n":1,"list":[1,"x"],"after":[2,{}]})");
  }
}

TEST(JsonWriter, StringEscaping) {
  const struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80", "\"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      // Broken UTF-8 must not leak into a document: each bad byte becomes U+FFFD.
      {"a\xFF" "b\xC3", "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(JsonWriter, GenericValuesSortedWithOurFloats) {
  nlohmann::json j = {{"zeta", 1e16},     {"alpha", 100000.0}, {"Beta", -5},
                      {"b", 7u},          {"nan", NAN},        {"nested", {{"y", 1.5e-7}, {"x", {1, 2.0}}}},
                      {"s", "\xC3\xA9"}};
  EXPECT_EQ(to_json(j),
            R"({"Beta":-5,"alpha":100000.0,"b":7,"nan":null,"nested":{"x":[1,2.0],"y":1.5e-7},"s":"é","zeta":1e16})");
  EXPECT_EQ(to_json(nlohmann::json::object(), JsonLayout::Pretty), "{}");
  EXPECT_EQ(to_json(nlohmann::json{{"a", nlohmann::json::array()}}, JsonLayout::Pretty), "{\n  \"a\": []\n}");
}

}  // namespace
}  // namespace zeph
