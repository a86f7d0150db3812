// Query strings into records: any query either fills the record or is refused with the extractor's message,
// never crashes. Each field holds exactly what the shared strict parsers make of its decoded text, decoded keys
// and values are always valid UTF-8, the keys a refusal names are the decoded ones, each once, in the order they
// first come, and a record's text fields survive percent-encoding back into a query.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/number_text.h"
#include "base/unicode.h"
#include "server/extract.h"

namespace zeph {

// One field of every kind a query record can have.
struct QueryProbe {
  std::string text;
  std::optional<std::string> name;
  std::int32_t limit = 0;
  std::int64_t from = 0;
  std::uint64_t count = 0;
  std::optional<std::uint32_t> page;
  double scale = 0.0;
  std::optional<double> level;
  bool flag = false;
  std::optional<bool> pinned;
  std::vector<std::string> tags;  // not a query type: its text must be refused, never crash
};

template <>
struct JsonRecord<QueryProbe> {
  static constexpr std::string_view name = "QueryProbe";
  static constexpr auto fields = std::make_tuple(
      json_field("text", &QueryProbe::text, JsonDefault), json_field("name", &QueryProbe::name, JsonDefault),
      json_field("limit", &QueryProbe::limit, JsonDefault), json_field("from", &QueryProbe::from, JsonDefault),
      json_field("count", &QueryProbe::count, JsonDefault), json_field("page", &QueryProbe::page, JsonDefault),
      json_field("scale", &QueryProbe::scale, JsonDefault), json_field("level", &QueryProbe::level, JsonDefault),
      json_field("flag", &QueryProbe::flag, JsonDefault), json_field("pinned", &QueryProbe::pinned, JsonDefault),
      json_field("tags", &QueryProbe::tags, JsonDefault));
};

}  // namespace zeph

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "query fuzz: %s\n", what);
  std::abort();
}

bool same(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

template <class T, class Parse>
void expect_integer(const std::string& text, T got, Parse parse) {
  auto want = parse(text);
  if (!want || static_cast<T>(*want) != got || *want != static_cast<decltype(*want)>(got)) fail("integer field");
}

// The field named `key` against its decoded text.
void check_field(const zeph::QueryProbe& p, const std::string& key, const std::string& value) {
  if (key == "text" && p.text != value) fail("text field");
  if (key == "name" && p.name != value) fail("optional text field");
  if (key == "limit") expect_integer(value, p.limit, zeph::parse_i32_strict);
  if (key == "from") expect_integer(value, p.from, zeph::parse_i64_strict);
  if (key == "count") expect_integer(value, p.count, zeph::parse_u64_strict);
  if (key == "page") {
    auto want = zeph::parse_u64_strict(value);
    if (!p.page || !want || *want != *p.page) fail("optional u32 field");
  }
  if (key == "scale" || key == "level") {
    auto want = zeph::parse_float_strict(value);
    const double got = key == "scale" ? p.scale : p.level.value_or(-1.0);
    if (!want || !same(*want, got) || (key == "level" && !p.level)) fail("float field");
  }
  if (key == "flag" && p.flag != (value == "true")) fail("bool field");
  if (key == "pinned" && p.pinned != (value == "true")) fail("optional bool field");
  if (key == "tags") fail("a list field was filled from a query");
}

std::string encode(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

zeph::HttpRequest request(std::string query) {
  zeph::HttpRequest req;
  req.method = "GET";
  req.query = std::move(query);
  req.target = "/api/probe?" + req.query;
  req.path = "/api/probe";
  return req;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto pairs = zeph::parse_form(text);
  for (const auto& [k, v] : pairs)
    if (!zeph::is_valid_utf8(k) || !zeph::is_valid_utf8(v)) fail("decoded text is not UTF-8");
  // The keys as the refusals name them: the decoded keys, each once, in the order they first come.
  std::vector<std::string> first_comings;
  for (const auto& [k, v] : pairs)
    if (std::find(first_comings.begin(), first_comings.end(), k) == first_comings.end()) first_comings.push_back(k);
  if (zeph::form_keys(text) != first_comings) fail("form keys");

  auto probe = zeph::query_record<zeph::QueryProbe>(request(std::string(text)));
  if (!probe) {
    if (probe.error().status != 400 || probe.error().text.rfind("Failed to deserialize query string: ", 0) != 0)
      fail("refusal text");
    return 0;
  }
  std::vector<std::string> seen;
  for (const auto& [k, v] : pairs) {
    for (const auto& s : seen)
      if (s == k) fail("a repeated key was accepted");
    static constexpr std::string_view known[] = {"text",  "name",  "limit", "from",   "count", "page",
                                                 "scale", "level", "flag",  "pinned", "tags"};
    for (auto n : known)
      if (k == n) seen.push_back(k);
    check_field(*probe, k, v);
  }

  // Text fields written back as a query read the same.
  std::string again = "text=" + encode(probe->text);
  if (probe->name) again += "&name=" + encode(*probe->name);
  auto back = zeph::query_record<zeph::QueryProbe>(request(again));
  if (!back || back->text != probe->text || back->name != probe->name) fail("text round trip");
  return 0;
}
