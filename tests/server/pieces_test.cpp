// The transport-free parts of the server: routing, extractors, envelope, API key, CORS, compression choice,
// broadcast channel and event framing.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "server/app.h"
#include "server/broadcast.h"
#include "server/compression.h"
#include "server/cors.h"
#include "server/envelope.h"
#include "server/event_stream.h"
#include "server/extract.h"
#include "server/router.h"

namespace zeph {
namespace {

// Opening of the JSON error envelope, cut right after the quote that starts the message. The
// Router table uses it both as a prefix to look for and as a marker for "refused, whatever the
// wording".
const std::string kRefusal = R"({"status":"error","data":null,"message":")";

// A record with one required string, a flag that may be left out, and optionals of several number
// types, so one type can drive the query, JSON body and unread-key tests.
struct TemplateQueryProbe {
  std::string type;
  std::optional<std::int64_t> limit;
  bool flag = false;
  std::optional<double> level;
  std::optional<std::int32_t> page;
};

}  // namespace
}  // namespace zeph

template <>
struct zeph::JsonRecord<zeph::TemplateQueryProbe> {
  static constexpr std::string_view name = "TemplateQueryProbe";
  // A key without JsonDefault whose member is not an optional must be present, so leaving out
  // `type` is an error. `flag` carries JsonDefault and stays false when absent, and the three
  // optionals stay empty.
  static constexpr auto fields =
      std::make_tuple(zeph::json_field("type", &zeph::TemplateQueryProbe::type),
                      zeph::json_field("limit", &zeph::TemplateQueryProbe::limit),
                      zeph::json_field("flag", &zeph::TemplateQueryProbe::flag, zeph::JsonDefault),
                      zeph::json_field("level", &zeph::TemplateQueryProbe::level),
                      zeph::json_field("page", &zeph::TemplateQueryProbe::page));
};

namespace zeph {
namespace {

// Builds a handler that answers with its own name and the path parameters it was given, so the
// body proves which route ran and what it captured, as in "get id=rpt_1". The name is captured by
// value because the handler outlives this call.
Handler tag(std::string name) {
  return [name](HttpRequest& req) -> Reply {
    std::string body = name;
    for (const auto& [k, v] : req.path_params) body += " " + k + "=" + v;
    return text_response(200, body);
  };
}

TEST(Router, LiteralWinsOverParameterAndMethodsAreChecked) {
  Router r;
  // The parameter route is added before its literal rival under /api/reports but after it under
  // /api/research/autopilot, so the literal has to win in either order of registration.
  r.get("/api/reports/:id", tag("get"))
      .del("/api/reports/:id", tag("del"))
      .get("/api/reports/inventory", tag("inventory"))
      .post("/api/research/autopilot/upload", tag("upload"))
      .get("/api/research/autopilot/:id", tag("run"))
      .get("/api/graph/trades/:entry_id/path", tag("path"))
      .get("/api/graph/trades", tag("trades"));
  HttpApp app(std::move(r), AppOptions{});
  // A body equal to kRefusal is compared as a prefix, any other in full. The HEAD row expects the
  // GET handler's text, since call() hands back the body even for HEAD. The row ending in ?x=1
  // shows that the query takes no part in matching, while a trailing slash does and gives 404.
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/api/reports/inventory", 200, "inventory"},
      {"GET", "/api/reports/rpt_1", 200, "get id=rpt_1"},
      {"DELETE", "/api/reports/rpt_1", 200, "del id=rpt_1"},
      {"HEAD", "/api/reports/rpt_1", 200, "get id=rpt_1"},
      {"POST", "/api/reports/rpt_1", 405, kRefusal},
      {"DELETE", "/api/reports/inventory", 405, kRefusal},
      // The literal path wins even for a method only the parameter route has.
      {"GET", "/api/research/autopilot/upload", 405, kRefusal},
      {"GET", "/api/research/autopilot/rr_1", 200, "run id=rr_1"},
      {"GET", "/api/graph/trades/7/path?x=1", 200, "path entry_id=7"},
      {"GET", "/api/graph/trades", 200, "trades"},
      {"GET", "/api/graph/trades/", 404, kRefusal},
      {"GET", "/api/nothing", 404, kRefusal},
      {"GET", "/api", 404, kRefusal},
      {"GET", "/index.html", 404, "Not found: this server serves only the API under /api\n"},  // no static folder
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.method = c.method;
    req.target = c.target;
    HttpResponse res = app.call(req);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    // A refused route or method says so in one line of the error envelope.
    if (c.body == kRefusal)
      EXPECT_TRUE(res.body.starts_with(kRefusal)) << c.method << " " << c.target << ": " << res.body;
    else
      EXPECT_EQ(res.body, c.body) << c.method << " " << c.target;
  }
}

// Stores the value still percent-encoded, because decoding is the job of the path_* extractors
// under test.
HttpRequest with_param(std::string name, std::string raw) {
  HttpRequest req;
  req.path_params.emplace_back(std::move(name), std::move(raw));
  return req;
}

TEST(Extract, PathParameters) {
  // An encoded slash decodes to a plain character inside the value, so %2F yields "a b/c" as one
  // parameter.
  EXPECT_EQ(*path_text(with_param("id", "a%20b%2Fc"), "id"), "a b/c");
  // The byte FF can't occur in UTF-8. A path parameter refuses it with a 400 that names the
  // parameter, whereas parse_form below replaces it and goes on.
  auto bad = path_text(with_param("id", "%FF"), "id");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().status, 400);
  EXPECT_EQ(bad.error().text, "Invalid URL: Invalid UTF-8 in `id`");

  EXPECT_EQ(*path_i32(with_param("trade_id", "-3"), "trade_id"), -3);
  EXPECT_EQ(*path_i32(with_param("trade_id", "2147483647"), "trade_id"), 2147483647);
  // 2147483648 is one above the largest 32-bit value accepted just before. Overflow, a fraction,
  // letters and an empty value all get the same wording, with the raw text quoted.
  for (std::string s : {"abc", "2147483648", "1.5", ""}) {
    auto r = path_i32(with_param("trade_id", s), "trade_id");
    ASSERT_FALSE(r) << s;
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().text, "Invalid URL: Cannot parse `" + s + "` to a `i32`");
  }
}

TEST(Extract, FormDecoding) {
  // The text splits into seven pieces at the ampersands, and the empty one between b and c is
  // dropped, which leaves six pairs. A plus sign means a space, and a key without an equals sign
  // gets an empty value.
  auto pairs = parse_form("a=1+2&b=%41%42&&c&d=%zz&e=%E2%82%AC&f=%FF");
  ASSERT_EQ(pairs.size(), 6u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"a", "1 2"}));
  EXPECT_EQ(pairs[1].second, "AB");
  EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"c", ""}));
  // An escape that isn't two hex digits is kept as written instead of failing the whole form.
  EXPECT_EQ(pairs[3].second, "%zz");
  EXPECT_EQ(pairs[4].second, "\xE2\x82\xAC");
  // These three bytes are U+FFFD, the replacement character, which stands in for the invalid byte
  // FF.
  EXPECT_EQ(pairs[5].second, "\xEF\xBF\xBD");
}

// Each key once, as decoded, in the order it first comes; empty pairs name nothing.
TEST(Extract, FormKeys) {
  using Keys = std::vector<std::string>;
  // Keys are compared after decoding: %61 repeats a, and a+b equals a%20b. An empty name before an
  // equals sign still counts as a key, once. A lone % stays as it is and so matches %25. %FF and
  // %FE both decode to U+FFFD and therefore merge into one key.
  struct Case {
    std::string text;
    Keys keys;
  } cases[] = {
      {"a=1&a=2&%61=3&b&a+b=1&a%20b=2", {"a", "b", "a b"}},
      {"&&b=1&&a&b&", {"b", "a"}},
      {"=1&=2&%=x&%25=y", {"", "%"}},
      {"%FF=1&%FE=2&x=%FF", {"\xEF\xBF\xBD", "x"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(form_keys(c.text), c.keys) << c.text;
}

TEST(Extract, QueryRecords) {
  // Fills req.query directly, so only the record reader is exercised, without the app splitting a
  // target first.
  auto read = [](std::string q) {
    HttpRequest req;
    req.query = std::move(q);
    return query_record<TemplateQueryProbe>(req);
  };
  // Both the plus sign and %65, an e, are decoded before the value is stored, and a key the record
  // doesn't have is passed over without an error.
  auto ok = read("type=mean+rev%65rsion&limit=-5&flag=true&unknown=1&level=2.5");
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->type, "mean reversion");
  EXPECT_EQ(ok->limit, -5);
  EXPECT_TRUE(ok->flag);
  EXPECT_EQ(ok->level, 2.5);
  // The smallest values of both widths must be read without overflow, although their magnitudes
  // are one larger than the largest positive values.
  auto edges = read("type=x&page=-2147483648&limit=-9223372036854775808");
  ASSERT_TRUE(edges) << edges.error().text;
  EXPECT_EQ(edges->page, -2147483648);
  // Taken from numeric_limits because 9223372036854775808 doesn't fit a signed 64-bit literal, so
  // the minimum can't be written as that number with a minus sign.
  EXPECT_EQ(edges->limit, std::numeric_limits<std::int64_t>::min());
  auto minimal = read("type=x");
  ASSERT_TRUE(minimal);
  EXPECT_FALSE(minimal->limit);
  EXPECT_FALSE(minimal->flag);

  // The number 30000000000x pins down left-to-right reading: its first ten digits already exceed
  // 2147483647, so overflow is reported before the x is reached. In `ten` the first character is
  // wrong, so the digit error comes instead.
  struct Case {
    std::string query, text;
  } cases[] = {
      {"type=a&type=b", "duplicate field `type`"},
      {"", "missing field `type`"},
      {"type=a&limit=ten", "limit: invalid digit found in string"},
      {"type=a&flag=yes", "flag: provided string was not `true` or `false`"},
      {"type=a&level=abc", "level: invalid float literal"},
      // The repeat is refused before its value is read.
      {"type=a&limit=1&limit=x", "duplicate field `limit`"},
      // Integers are read at the field's own width.
      {"type=a&page=2147483648", "page: number too large to fit in target type"},
      {"type=a&page=-2147483649", "page: number too small to fit in target type"},
      {"type=a&page=30000000000x", "page: number too large to fit in target type"},
      {"type=a&page=", "page: cannot parse integer from empty string"},
  };
  for (const auto& c : cases) {
    auto r = read(c.query);
    ASSERT_FALSE(r) << c.query;
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().text, "Failed to deserialize query string: " + c.text) << c.query;
  }
}

TEST(Extract, OptionalBodyTreatsEveryRefusalAsAbsent) {
  HttpRequest req;
  req.headers.add("Content-Type", "application/json");
  req.body = R"({"type":"t"})";
  EXPECT_EQ(optional_json_body<TemplateQueryProbe>(req)->type, "t");
  // In turn: broken JSON, an object without the required `type`, an array where an object is
  // needed, and no text. Each gives an empty optional instead of an error.
  for (std::string body : {"{", "{}", "[]", ""}) {
    req.body = body;
    EXPECT_FALSE(optional_json_body<TemplateQueryProbe>(req)) << body;
  }
  // The same body that was read at the start now counts as absent, which shows that the content
  // type alone can decide it.
  req.headers = {};
  req.body = R"({"type":"t"})";
  EXPECT_FALSE(optional_json_body<TemplateQueryProbe>(req));
}

TEST(Extract, JsonContentTypes) {
  // Letter case and parameters such as a charset don't matter, and a subtype ending in +json is
  // accepted too.
  for (std::string ok : {"application/json", "Application/JSON; charset=utf-8", "application/vnd.api+json"})
    EXPECT_TRUE(is_json_content_type(ok)) << ok;
  // The subtype must be exactly json or end in exactly +json, so jsonx and +json2 fail, and the
  // main type must be application, so text/json fails.
  for (std::string no : {"text/plain", "application/jsonx", "application/+json2", "json", "", "text/json"})
    EXPECT_FALSE(is_json_content_type(no)) << no;

  HttpRequest req;
  req.body = "{}";
  // The precheck returns the refusal itself, so an empty result means the body may be parsed. With
  // no Content-Type header the answer is 415 even though the body is valid JSON.
  EXPECT_EQ(json_body_precheck(req)->status, 415);
  EXPECT_EQ(json_body_precheck(req)->text, "Expected request with `Content-Type: application/json`");
  req.headers.add("content-type", "application/json");
  EXPECT_FALSE(json_body_precheck(req));
  // The body text is still "{}" here; the refusal comes from the recorded state, not from looking
  // at the bytes.
  req.body_state = BodyState::TooLarge;
  EXPECT_EQ(json_body_precheck(req)->status, 413);
  EXPECT_EQ(json_body_precheck(req)->text, "Failed to buffer the request body: length limit exceeded");
  // For a broken read the transport's own error text is appended to the fixed wording, and
  // raw_body reports it without parsing anything.
  req.body_state = BodyState::Broken;
  req.body_error = "partial message";
  EXPECT_EQ(raw_body(req).error().text, "Failed to buffer the request body: partial message");
}

// An answer names the keys its request's reader left unread in its top-level `warnings` list, after the route's own;
// text and lists stay as they are, and nested lists of the same name are not the answer's.
TEST(Extract, UnreadKeysAreNamedInTheAnswersWarnings) {
  const std::vector<std::string> w = unread_key_warnings({"stop_los_pct"});
  ASSERT_EQ(w, std::vector<std::string>{"unknown field `stop_los_pct` is ignored: nothing in this request reads it"});
  const std::string said = R"("unknown field `stop_los_pct` is ignored: nothing in this request reads it")";
  // A missing list is added as the last member, while an existing one is extended after its own
  // entries. The braces and brackets inside strings must not be taken for structure, existing
  // spaces are kept, and "{ }" needs no comma before its first member. A body that isn't an object
  // comes back untouched.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"status":"success","data":{"warnings":["inner"]},"message":null})",
       R"({"status":"success","data":{"warnings":["inner"]},"message":null,"warnings":[)" + said + "]}"},
      {R"({"a":"}","warnings":["own"],"b":[1,{"c":"]"}]})",
       R"({"a":"}","warnings":["own",)" + said + R"(],"b":[1,{"c":"]"}]})"},
      {R"({"warnings": [ ]})", R"({"warnings": [ )" + said + "]}"},
      {"{ }", "{ \"warnings\":[" + said + "]}"},
      {"[1]", "[1]"},
      {"no such route", "no such route"},
  };
  for (const auto& [body, expected] : cases) {
    HttpResponse res;
    res.body = body;
    EXPECT_EQ(with_answer_warnings(res, w).body, expected) << body;
    // Uses the same res as the line above, so it also shows that the first call changed only its
    // returned answer, not the one passed in.
    EXPECT_EQ(with_answer_warnings(res, {}).body, body);
  }

  // The body extractor keeps them on the request, with the path of a nested one.
  HttpRequest req;
  req.headers.add("Content-Type", "application/json");
  // The misspelled key doesn't fail the read, because the required `type` is there as well. It is
  // recorded on the request, from where the answer's warnings can be made.
  req.body = R"({"type":"t","tpye":"u"})";
  ASSERT_TRUE(json_body<TemplateQueryProbe>(req));
  EXPECT_EQ(req.unread_keys, std::vector<std::string>{"tpye"});
}

TEST(Envelope, KeysInOrderAndNulls) {
  HttpResponse ok = success_envelope(std::int64_t{5});
  EXPECT_EQ(ok.headers.get("Content-Type"), "application/json");
  // The comparison stops at the timestamp key because its value changes from run to run.
  EXPECT_TRUE(ok.body.starts_with(R"({"status":"success","data":5,"message":null,"source":"zeph-cli","timestamp":)"))
      << ok.body;
  HttpResponse err = error_envelope(404, "Report not found");
  EXPECT_EQ(err.status, 404);
  EXPECT_TRUE(err.body.starts_with(
      R"({"status":"error","data":null,"message":"Report not found","source":"zeph-cli","timestamp":)"))
      << err.body;
  auto env = ApiResponseCli<std::string>::error("x");
  // The clock is read after the envelope is built, so the second may have ticked over in between;
  // a difference of one is therefore allowed.
  std::int64_t now = unix_seconds_now();
  EXPECT_LE(std::abs(env.timestamp - now), 1);
  EXPECT_TRUE(to_json(env).starts_with(R"({"status":"error","data":null,"message":"x",)"));
}

TEST(ApiKey, HeaderRules) {
  std::optional<std::string> key = "s3cret";
  // An x-api-key with a usable value decides alone: a wrong one is refused even beside a good
  // bearer token. A blank one, or one with bytes outside ASCII, is passed over and Authorization
  // is asked instead. Whitespace around the key is trimmed, but the key and the word Bearer must
  // match in letter case.
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool allowed;
  } cases[] = {
      {{}, false},
      {{{"X-Api-Key", "s3cret"}}, true},
      {{{"x-api-key", "s3cret \t"}}, true},
      {{{"x-api-key", "S3CRET"}}, false},
      {{{"Authorization", "Bearer s3cret"}}, true},
      {{{"Authorization", "Bearer  s3cret"}}, true},
      {{{"Authorization", "bearer s3cret"}}, false},
      {{{"Authorization", "Token s3cret"}}, false},
      {{{"Authorization", "Bearer "}}, false},
      {{{"x-api-key", "wrong"}, {"Authorization", "Bearer s3cret"}}, false},
      {{{"x-api-key", "  "}, {"Authorization", "Bearer s3cret"}}, true},
      {{{"x-api-key", "s3cret\xC3\xA9"}, {"Authorization", "Bearer s3cret"}}, true},
      {{{"Authorization", "Bearer s3cret\xC3\xA9"}}, false},
      {{{"x-api-key", "s3cre"}}, false},
  };
  for (const auto& c : cases) {
    HttpHeaders h;
    std::string label;
    for (const auto& [k, v] : c.headers) {
      h.add(k, v);
      label += k + ": " + v + "; ";
    }
    EXPECT_EQ(ensure_api_authorized(key, h), c.allowed) << label;
    // nullopt means that no key is configured, and then each of these header sets is let through,
    // the wrong ones included.
    EXPECT_TRUE(ensure_api_authorized(std::nullopt, h));
  }
  HttpHeaders any;
  any.add("x-api-key", "");
  EXPECT_FALSE(ensure_api_authorized(std::string(), any));  // an empty configured key refuses everything
  EXPECT_EQ(unauthorized_envelope().status, 401);
}

TEST(ApiKey, EnforcedBeforeHandlersAsEachRouteAsks) {
  Router r;
  // By default a route asks for the key on POST but not on GET or HEAD. This option makes a GET
  // route ask as well, which the event stream route uses.
  RouteOptions always;
  always.key_check = KeyCheck::Always;
  RouteOptions bare;
  // Changes only what a refusal looks like; when the key is asked for stays at the default.
  bare.key_refusal = [] { return status_response(401); };
  r.get("/api/health", tag("health"))
      .post("/api/reports", tag("create"))
      .get("/api/reports", tag("list"))
      .get("/api/mcp/sse", tag("sse"), always)
      .post("/api/run-backtest", tag("run"), bare);
  AppOptions opts;
  opts.api_key = "k1";
  HttpApp keyed(std::move(r), opts);
  // An empty key means that no header is sent. The last row expects 404 rather than 401 for a POST
  // without a key, so the route is looked up before the key is checked.
  struct Case {
    std::string method, target, key;
    int status;
    std::string body_start;
  } cases[] = {
      {"GET", "/api/health", "", 200, "health"},
      {"GET", "/api/reports", "", 200, "list"},
      {"HEAD", "/api/reports", "", 200, "list"},
      {"POST", "/api/reports", "", 401, R"({"status":"error","data":null,"message":"Missing or invalid API key.")"},
      {"POST", "/api/reports", "k2", 401, R"({"status":"error")"},
      {"POST", "/api/reports", "k1", 200, "create"},
      {"GET", "/api/mcp/sse", "", 401, R"({"status":"error")"},
      {"GET", "/api/mcp/sse", "k1", 200, "sse"},
      {"POST", "/api/run-backtest", "", 401, ""},  // the route's own bare answer
      {"POST", "/api/run-backtest", "k1", 200, "run"},
      {"POST", "/api/nothing", "", 404, R"({"status":"error","data":null,"message":"No API route /api/nothing)"},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.method = c.method;
    req.target = c.target;
    if (!c.key.empty()) req.headers.add("x-api-key", c.key);
    HttpResponse res = keyed.call(req);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target << " " << c.key;
    EXPECT_TRUE(res.body.starts_with(c.body_start)) << c.method << " " << c.target << ": " << res.body;
    // Every string starts with an empty prefix, so the check above proves nothing for this row and
    // the body has to be compared outright.
    if (c.body_start.empty()) {
      EXPECT_EQ(res.body, "") << c.target;
    }
  }

  Router open_router;
  open_router.post("/api/reports", tag("create"));
  HttpApp open(std::move(open_router), AppOptions{});
  HttpRequest req;
  req.method = "POST";
  req.target = "/api/reports";
  EXPECT_EQ(open.call(req).status, 200);  // no key configured: nothing is asked
}

TEST(Cors, OriginsAndPreflights) {
  CorsPolicy p;
  p.set_server("127.0.0.1", 8142);
  // Once the server is bound to loopback, a loopback origin is accepted on other ports and over
  // https too, so a page from a local development server can call the API.
  for (std::string o : {"http://127.0.0.1", "http://localhost:5173", "https://[::1]:3000", "http://127.0.0.1:8142"})
    EXPECT_TRUE(p.origin_allowed(o, "")) << o;
  // The host is compared whole, so a name that merely begins with a loopback address or localhost
  // is refused. So are an origin with a path after the port, and a LAN address while the server
  // listens on loopback.
  for (std::string o : {"http://evil.com", "http://127.0.0.1.evil.com", "http://localhost.evil.com:80", "null",
                        "http://127.0.0.1:80/x", "file://", "http://192.168.1.5:8142"})
    EXPECT_FALSE(p.origin_allowed(o, "")) << o;

  // With a wildcard bind address the second argument, the request's Host value, comes into play:
  // an origin equal to it is accepted when the host is a numeric address.
  CorsPolicy lan;
  lan.set_server("0.0.0.0", 8142);
  EXPECT_TRUE(lan.origin_allowed("http://192.168.1.5:8142", "192.168.1.5:8142"));
  EXPECT_FALSE(lan.origin_allowed("http://rebind.example:8142", "rebind.example:8142"));  // names could rebind

  HttpRequest pre;
  pre.method = "OPTIONS";
  pre.headers.add("Origin", "http://localhost:5173");
  pre.headers.add("Access-Control-Request-Method", "POST");
  pre.headers.add("Access-Control-Request-Headers", "authorization, content-type");
  // A response from early() ends the request there, while an empty result lets it go on to the
  // routes. finish() then runs on whichever answer results, so the headers are checked after both
  // calls.
  auto ok = p.early(pre);
  ASSERT_TRUE(ok);
  p.finish(pre, *ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->headers.get("Access-Control-Allow-Origin"), "http://localhost:5173");
  EXPECT_EQ(ok->headers.get("Access-Control-Allow-Headers"), "authorization, content-type");
  EXPECT_EQ(ok->headers.get("Access-Control-Allow-Methods"), "POST");

  HttpRequest post;
  post.method = "POST";
  post.headers.add("Origin", "http://evil.com");
  // A foreign origin is stopped before a POST can change anything. The GET below is let through,
  // but finish() leaves out the allow header, and without it a browser keeps the answer from the
  // calling page.
  EXPECT_EQ(p.early(post)->status, 403);
  post.method = "GET";
  EXPECT_FALSE(p.early(post));
  HttpResponse res;
  p.finish(post, res);
  EXPECT_FALSE(res.headers.has("Access-Control-Allow-Origin"));
}

TEST(Compression, EncodingChoiceAndPredicate) {
  // The highest q value wins, so gzip at 0.8 beats br at 0.5. Among equals zstd comes first, then
  // br, and q=0 rules an encoding out. Names ignore letter case, x-gzip means gzip, and an unknown
  // name or an empty header leaves the body uncompressed.
  struct Case {
    std::string accept;
    ContentEncoding want;
  } cases[] = {
      {"", ContentEncoding::Identity},
      {"gzip", ContentEncoding::Gzip},
      {"gzip, deflate, br, zstd", ContentEncoding::Zstd},
      {"gzip, deflate, br", ContentEncoding::Br},
      {"deflate", ContentEncoding::Deflate},
      {"br;q=0.5, gzip;q=0.8", ContentEncoding::Gzip},
      {"zstd;q=0, gzip", ContentEncoding::Gzip},
      {"*", ContentEncoding::Zstd},
      {"*;q=0, identity", ContentEncoding::Identity},
      {"GZIP", ContentEncoding::Gzip},
      {"x-gzip", ContentEncoding::Gzip},
      {"compress", ContentEncoding::Identity},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_encoding(c.accept), c.want) << c.accept;

  // The size limit is inclusive at 32 bytes. Images are skipped except SVG, which is text, and a
  // missing content type doesn't prevent compression.
  EXPECT_FALSE(compressible("application/json", 31));
  EXPECT_TRUE(compressible("application/json", 32));
  EXPECT_FALSE(compressible("application/grpc+proto", 1000));
  EXPECT_FALSE(compressible("image/png", 1000));
  EXPECT_TRUE(compressible("image/svg+xml", 1000));
  EXPECT_FALSE(compressible("text/event-stream", 1000));
  EXPECT_TRUE(compressible("", 1000));
}

// A thread answers repeated small bodies from the last one it compressed: every answer must still be exactly what
// compressing its own body with its own encoding and level gives, whatever came before it.
TEST(Compression, RepeatedSmallAnswersKeepTheirOwnBytes) {
  // The two bodies have the same length and differ only in the last digit of the timestamp, so a
  // reuse check that looked at size or at the opening bytes would return the wrong one.
  const std::string a = R"({"status":"success","data":{"bars":525600},"message":null,"timestamp":1})";
  const std::string b = R"({"status":"success","data":{"bars":525600},"message":null,"timestamp":2})";
  // The order of the rows matters. After a plain repeat, the next rows change the body, the level
  // or the encoding, so each must miss the remembered answer. Then the first combination returns,
  // and a 20000-byte body comes last.
  struct Case {
    std::string body;
    std::string accept;
    int gzip_level;
  } cases[] = {
      {a, "gzip", 1}, {a, "gzip", 1}, {b, "gzip", 1}, {a, "gzip", 6}, {a, "deflate", 1},
      {a, "zstd", 1}, {a, "br", 1},   {a, "gzip", 1}, {std::string(20000, 'x'), "gzip", 1},
  };
  for (const auto& c : cases) {
    HttpResponse res = json_response(200, c.body);
    CompressionLevels levels;
    levels.gzip = c.gzip_level;
    compress_response(c.accept, res, levels);
    const ContentEncoding e = choose_encoding(c.accept);
    // compress_body is called directly with the level for the chosen encoding, which gives the
    // bytes expected when nothing is reused.
    EXPECT_EQ(res.body, compress_body(e, c.body, level_for(e, levels))) << c.accept << " " << c.body.substr(0, 20);
    EXPECT_EQ(res.headers.get("Content-Encoding"), encoding_name(e));
  }
}

TEST(Broadcast, LaggingReceiverLosesOldestAndLearnsHowMany) {
  BroadcastChannel<int> ch(100);
  // send() returns how many receivers the message went to. Those who subscribe later don't see it,
  // so the first value below is 1, not 0.
  EXPECT_EQ(ch.send(0), 0u);  // nobody listening: dropped
  auto slow = ch.subscribe();
  auto fast = ch.subscribe();
  // The fast receiver reads after each send and never falls behind. The slow one reads nothing, so
  // of 150 values the channel of 100 keeps 51 to 150 for it.
  for (int i = 1; i <= 150; ++i) {
    EXPECT_EQ(ch.send(i), 2u);
    auto r = fast.try_recv();
    ASSERT_EQ(r.kind, BroadcastChannel<int>::Received::Kind::Value);
    EXPECT_EQ(*r.value, i);
  }
  // The loss is reported once, before any value: 150 sent less 100 kept is 50 missed. Reading then
  // resumes at the oldest value still held, 51.
  auto r = slow.try_recv();
  EXPECT_EQ(r.kind, BroadcastChannel<int>::Received::Kind::Lagged);
  EXPECT_EQ(r.missed, 50u);
  for (int i = 51; i <= 150; ++i) EXPECT_EQ(*slow.try_recv().value, i);
  EXPECT_EQ(slow.try_recv().kind, BroadcastChannel<int>::Received::Kind::Empty);

  int woken = 0;
  // False means that nothing is waiting and the callback is now registered. The first send uses it
  // up, so the second doesn't call it again.
  EXPECT_FALSE(slow.ready_or_wake([&] { ++woken; }));
  ch.send(151);
  ch.send(152);
  EXPECT_EQ(woken, 1);  // one-shot
  EXPECT_TRUE(slow.ready_or_wake([&] { ++woken; }));
  { auto gone = std::move(fast); }
  // Moving a receiver hands over its subscription, and destroying the new owner ends it, so only
  // the slow receiver is left.
  EXPECT_EQ(ch.receiver_count(), 1u);
}

TEST(EventStream, FramingAndChannelSource) {
  std::string out;
  // An empty event name leaves out the event line. Data with line breaks gets one data line for
  // each part, with \r\n taken as a single break, and a blank line closes the event.
  append_sse_event(out, "", "{\"a\":1}");
  append_sse_event(out, "message", "one\ntwo\r\nthree");
  EXPECT_EQ(out, "data: {\"a\":1}\n\nevent: message\ndata: one\ndata: two\ndata: three\n\n");

  BroadcastChannel<std::string> ch(3);
  ChannelStreamOptions opts;
  opts.event_name = "message";
  // These events go out before anything from the channel, so the first poll is Ready although
  // nothing has been sent yet.
  opts.first_events = {{"endpoint", "/api/mcp/messages"}};
  opts.end_on_lag = true;
  ChannelEventSource src(ch.subscribe(), opts);
  bool woke = false;
  std::string buf;
  EXPECT_EQ(src.poll(buf, [&] { woke = true; }).kind, EventPoll::Kind::Ready);
  EXPECT_EQ(buf, "event: endpoint\ndata: /api/mcp/messages\n\n");
  buf.clear();
  // Pending registers the callback, and it has run by the time send() returns, as the next check
  // requires.
  EXPECT_EQ(src.poll(buf, [&] { woke = true; }).kind, EventPoll::Kind::Pending);
  ch.send("r1");
  EXPECT_TRUE(woke);
  EXPECT_EQ(src.poll(buf, [] {}).kind, EventPoll::Kind::Ready);
  EXPECT_EQ(buf, "event: message\ndata: r1\n\n");
  // Five messages into a channel of three lose the oldest two. Because end_on_lag is set, the next
  // poll ends the stream instead of carrying on with a gap.
  for (int i = 0; i < 5; ++i) ch.send("x");
  EXPECT_EQ(src.poll(buf, [] {}).kind, EventPoll::Kind::End);  // fell behind: the stream ends

  // An hour's pace: the second poll comes within it however long this thread is paused between the two.
  int n = 0;
  PacedEventSource paced([&] { return std::to_string(++n); }, std::chrono::hours(1));
  buf.clear();
  EXPECT_EQ(paced.poll(buf, [] {}).kind, EventPoll::Kind::Ready);
  EXPECT_EQ(buf, "data: 1\n\n");
  // Nothing is due yet, so the poll returns the time left to wait, more than zero and at most the
  // full hour.
  auto later = paced.poll(buf, [] {});
  EXPECT_EQ(later.kind, EventPoll::Kind::Later);
  EXPECT_GT(later.delay.count(), 0);
  EXPECT_LE(later.delay, std::chrono::hours(1));
}

}  // namespace
}  // namespace zeph
