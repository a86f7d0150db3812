// The JSON writer: float form, layouts, string escaping and generic values.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "base/number_text.h"

namespace zeph {
namespace {

// The table pins both ends of the plain form: 1e15 and 0.00001 are still written out, while 1e16
// and 9.99e-6 take an exponent. Whole numbers in the plain form keep a ".0", zero keeps its sign,
// and NaN and the infinities, for which JSON has no number, come out as null.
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

// The form laid out from std::to_chars's shortest scientific text: the reference the fast path must match byte for
// byte, since stored files and digests hold these texts.
std::string json_float_by_to_chars(double v) {
  if (!std::isfinite(v)) return "null";
  // The longest shortest-form text of a double is 24 characters (sign, 17 digits, point, "e",
  // sign, three exponent digits), so to_chars cannot run out of room and its error code is not
  // looked at.
  char sci[40];
  const char* end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
  std::string_view text(sci, static_cast<std::size_t>(end - sci));
  std::string out;
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  // This test holds for -0.0 too, whose minus sign is already in the result by now.
  if (v == 0) return out + "0.0";
  const std::size_t e = text.find('e');
  std::string digits;
  // Collects the significant digits without the point: "1.2345e+20" gives "12345", with the
  // exponent 20 read below.
  for (char c : text.substr(0, e))
    if (c != '.') digits += c;
  int exp = 0;
  // from_chars accepts a minus sign but not a plus, so a "+" is stepped over together with the
  // "e", while "e-07" is read from its minus.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exp);
  // The place of the decimal point counted from the first digit: 123.456 is 1.23456e+02, so n is 6
  // and point is 3.
  const int n = static_cast<int>(digits.size()), point = exp + 1;
  // Exponents of 16 and up, or -6 and down, take the exponent form. 1e16 has point 17 and 9.99e-6
  // has point -5; 0.00001 has point -4 and stays plain.
  if (point > 16 || point <= -5) {
    out += digits[0];
    if (n > 1) out += "." + digits.substr(1);
    // to_string drops the plus sign and the padding zero of to_chars, so "1.5e-07" ends as
    // "1.5e-7".
    return out + "e" + std::to_string(exp);
  }
  // No fraction digits remain. 100000.0 has the single digit "1" and point 6, so five zeros follow
  // it; -42.0 needs none.
  if (point >= n) return out + digits + std::string(static_cast<std::size_t>(point - n), '0') + ".0";
  if (point > 0) return out + digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  // 0.000012345 has point -4, so four zeros go between "0." and the digits. For 0.1 the point is 0
  // and none are added.
  return out + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
}

TEST(JsonFloat, SameTextAsTheShortestDigitsOfToChars) {
  std::vector<double> values;
  // Every binary exponent, subnormals included, at a power of two and beside it (where the rounding interval of
  // the shortest digits is uneven), and every decimal exponent at its power of ten, its multiples and beside them.
  for (int e = -1074; e <= 1023; ++e) {
    // The ends of the range reach special values as well: below 2^-1074 the neighbour is zero, and
    // 3 * 2^1023 overflows to infinity, which must give "null" on both sides.
    const double p = std::ldexp(1.0, e);
    values.insert(values.end(), {p, std::nextafter(p, 0.0), std::nextafter(p, INFINITY), 3 * p});
  }
  for (int e = -324; e <= 308; ++e) {
    const double p = std::pow(10.0, e);
    for (int k = 1; k <= 9; ++k) values.push_back(k * p);
    values.insert(values.end(), {std::nextafter(p, 0.0), std::nextafter(p, INFINITY)});
  }
  // Where the layout changes (1e16 and 1e-5), values of 17 digits, money and the numbers a run produces.
  values.insert(values.end(), {9999999999999998.0, 1e16, 1e16 + 2, 0.00001, 0.0000099999999999999991, 1e21,
                               1e-7, 0.1 + 0.2, 1.0 / 3.0, 2.0 / 3.0, 237005236524.79242, 99597.41320799217,
                               std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::min(),
                               std::numeric_limits<double>::max(), std::numeric_limits<double>::epsilon()});
  // The fixed seed makes each run draw the same values, so a failure can be repeated.
  std::mt19937_64 gen(46);
  for (int i = 0; i < 50000; ++i) {
    values.push_back(std::bit_cast<double>(gen()));  // any sign, exponent and fraction
    // Four-decimal amounts below 1e9, scaled by a factor close to one so that their shortest text
    // tends to need many more digits.
    values.push_back(static_cast<double>(gen() % 10000000000000) / 1e4 * 1.0000001);
    values.push_back(static_cast<double>(gen() % 100000000) / 100.0);
  }
  int wrong = 0;
  char buf[kJsonFloatMaxChars];
  for (double v : values) {
    for (double x : {v, -v}) {
      const std::string expected = json_float_by_to_chars(x);
      // write_json_float returns the end of what it wrote, so the length comes from that pointer.
      // The buffer is reused and may hold the tail of a longer, earlier text.
      const std::string_view got(buf, static_cast<std::size_t>(write_json_float(buf, x) - buf));
      // The count goes up on each mismatch, but only the first ten are printed. The bits are shown
      // as an integer, which identifies the exact double.
      if (got != expected && ++wrong <= 10) ADD_FAILURE() << std::bit_cast<std::uint64_t>(x) << ": " << got << " vs " << expected;
      if (json_float(x) != got && ++wrong <= 10) ADD_FAILURE() << "append form differs for " << expected;
    }
  }
  EXPECT_EQ(wrong, 0);
}

struct Point {
  std::int64_t t;
  double v;
  std::optional<double> level;
  std::vector<std::string> tags;
};
// The writer's header cannot know Point, so to_json reaches this overload through
// argument-dependent lookup; it has to stay in the namespace of Point. Fields appear in the order
// of these calls.
void write_json(JsonWriter& w, const Point& p) {
  w.begin_object();
  w.field("t", p.t);
  w.field("v", p.v);
  w.field("level", p.level);
  w.field("tags", p.tags);
  w.end_object();
}

TEST(JsonWriter, CompactAndPrettyLayouts) {
  // The first point has an empty optional and an empty list, the second has both filled, so null
  // and [] are laid out beside a number and a nested list.
  std::vector<Point> pts{{1, 2.0, std::nullopt, {}}, {-3, 0.5, 7.0, {"a", "b"}}};
  // A std::map is walked in key order, so "empty" is written ahead of "points" although it is
  // listed second.
  std::map<std::string, std::vector<Point>> doc{{"points", pts}, {"empty", {}}};
  EXPECT_EQ(to_json(doc),
            R"({"empty":[],"points":[{"t":1,"v":2.0,"level":null,"tags":[]},{"t":-3,"v":0.5,"level":7.0,"tags":["a","b"]}]})");
  // Pretty indents by two spaces a level, keeps an empty container on one line and ends without a
  // newline.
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
  // This value fits no signed 64-bit integer and no double holds it exactly, so it passes only if
  // unsigned values have their own path.
  w.value(std::numeric_limits<std::uint64_t>::max());
  w.value(std::int32_t{-7});
  w.value(true);
  w.null();
  // The text goes in unchanged, yet the comma before it still comes from the writer.
  w.raw(R"({"x":1})");
  w.end_array();
  EXPECT_EQ(out, R"([-9223372036854775808,18446744073709551615,-7,true,null,{"x":1}])");
}

TEST(JsonWriter, RawBufferTakesTheSeparatorsOfAValue) {
  for (JsonLayout layout : {JsonLayout::Compact, JsonLayout::Pretty}) {
    std::string raw_out, piece_out;
    JsonWriter a(raw_out, layout), b(piece_out, layout);
    // Both writers get the same calls except where one hands finished JSON to raw and the other
    // appends it in pieces to the string from raw_buffer.
    for (JsonWriter* w : {&a, &b}) {
      w->begin_object();
      w->field("n", 1);
      w->key("list");
      if (w == &a)
        w->raw(R"([1,"x"])");
      else
        w->raw_buffer().append("[1,").append(R"("x"])");
      // This key needs a comma before it, so the writer must count the text appended through
      // raw_buffer as a complete value.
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
    // A std::string rather than a C string, so that the case with a NUL byte keeps all three of
    // its bytes.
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
  // The bytes ED A0 80 would encode a surrogate, which UTF-8 forbids, so they count as three bad
  // bytes and give three replacement characters.
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(JsonWriter, GenericValuesSortedWithOurFloats) {
  // Nested braces become an object when each element is a pair led by a string; {1, 2.0} is not of
  // that kind and becomes an array.
  nlohmann::json j = {{"zeta", 1e16},     {"alpha", 100000.0}, {"Beta", -5},
                      {"b", 7u},          {"nan", NAN},        {"nested", {{"y", 1.5e-7}, {"x", {1, 2.0}}}},
                      {"s", "\xC3\xA9"}};
  // Keys sort by byte value, which puts the capital "Beta" before "alpha". The integer 1 and the
  // float 2.0 in "x" keep their different forms.
  EXPECT_EQ(to_json(j),
            R"({"Beta":-5,"alpha":100000.0,"b":7,"nan":null,"nested":{"x":[1,2.0],"y":1.5e-7},"s":"é","zeta":1e16})");
  EXPECT_EQ(to_json(nlohmann::json::object(), JsonLayout::Pretty), "{}");
  EXPECT_EQ(to_json(nlohmann::json{{"a", nlohmann::json::array()}}, JsonLayout::Pretty), "{\n  \"a\": []\n}");
}

}  // namespace
}  // namespace zeph
