// Extractor refusals and the form / percent decoding behind them.
#include "server/extract.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <optional>

#include "base/json_scan.h"
#include "base/number_text.h"
#include "base/unicode.h"
#include "server/client_watch.h"
#include "server/envelope.h"

namespace zeph {

HttpResponse refuse(const Refusal& r) {
  return r.enveloped ? error_envelope(r.status, r.text) : text_response(r.status, r.text);
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = static_cast<unsigned char>(s[i]) < 0x80 ? 1 : utf8_sequence_length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string form_decode(std::string_view s) {
  // Most keys are plain ASCII words: a body of hundreds of thousands of them is decoded without three copies each.
  if (std::all_of(s.begin(), s.end(),
                  [](char c) { return c != '+' && c != '%' && static_cast<unsigned char>(c) < 0x80; }))
    return std::string(s);
  std::string plus(s);
  for (char& c : plus)
    if (c == '+') c = ' ';
  return lossy_utf8(percent_decode(plus));
}

namespace {

// Calls fn(key, value) with the raw (still encoded) text of each non-empty pair; a pair without "=" has no value.
template <class F>
void for_each_form_pair(std::string_view text, F&& fn) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view pair = text.substr(start, end - start);
    if (!pair.empty()) {
      std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos)
        fn(pair, std::optional<std::string_view>());
      else
        fn(pair.substr(0, eq), std::optional<std::string_view>(pair.substr(eq + 1)));
    }
    start = end + 1;
  }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  for_each_form_pair(text, [&](std::string_view key, std::optional<std::string_view> value) {
    out.emplace_back(form_decode(key), value ? form_decode(*value) : std::string());
  });
  return out;
}

std::vector<std::string> form_keys(std::string_view text) {
  std::vector<std::string> decoded;
  decoded.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '&')) + 1);
  for_each_form_pair(
      text, [&](std::string_view key, std::optional<std::string_view>) { decoded.push_back(form_decode(key)); });
  // A form of 2 MiB holds a few hundred thousand keys: where each first comes is found by sorting them by hash, and
  // only keys of one hash by text, never by comparing each key with every key kept before it. Keys made to share a
  // hash then cost a sort of their texts, not a hash table's walk through all of them for each.
  std::vector<std::pair<std::size_t, std::size_t>> by_hash(decoded.size());
  for (std::size_t i = 0; i < decoded.size(); ++i) by_hash[i] = {std::hash<std::string_view>{}(decoded[i]), i};
  std::sort(by_hash.begin(), by_hash.end());
  std::vector<char> first(decoded.size(), 1);
  for (std::size_t a = 0; a < by_hash.size();) {
    std::size_t b = a + 1;
    while (b < by_hash.size() && by_hash[b].first == by_hash[a].first) ++b;
    if (b - a > 1) {
      std::sort(by_hash.begin() + a, by_hash.begin() + b, [&](const auto& x, const auto& y) {
        const int order = decoded[x.second].compare(decoded[y.second]);
        return order < 0 || (order == 0 && x.second < y.second);
      });
      for (std::size_t k = a + 1; k < b; ++k)
        if (decoded[by_hash[k].second] == decoded[by_hash[k - 1].second]) first[by_hash[k].second] = 0;
    }
    a = b;
  }
  // The first comings close up in place, in their order.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < decoded.size(); ++i)
    if (first[i]) {
      if (kept != i) decoded[kept] = std::move(decoded[i]);
      ++kept;
    }
  decoded.resize(kept);
  return decoded;
}

void note_query_read(const HttpRequest& req, std::span<const std::string_view> names) {
  std::erase_if(req.unread_query_keys,
                [&](const std::string& key) { return std::find(names.begin(), names.end(), key) != names.end(); });
}

std::optional<std::string> query_param(const HttpRequest& req, std::string_view key) {
  note_query_read(req, std::span<const std::string_view>(&key, 1));
  for (auto& [k, value] : parse_form(req.query))
    if (k == key) return std::move(value);
  return std::nullopt;
}

namespace {

std::expected<std::string, Refusal> decoded_param(const HttpRequest& req, std::string_view name) {
  const std::string* raw = req.path_param(name);
  // A handler asking for a parameter its pattern does not have is a programming error; answer it plainly.
  if (!raw) return std::unexpected(Refusal{500, "No path parameter `" + std::string(name) + "`"});
  std::string decoded = percent_decode(*raw);
  if (!is_valid_utf8(decoded))
    return std::unexpected(Refusal{400, "Invalid URL: Invalid UTF-8 in `" + std::string(name) + "`"});
  return decoded;
}

}  // namespace

std::expected<std::string, Refusal> path_text(const HttpRequest& req, std::string_view name) {
  return decoded_param(req, name);
}

std::expected<std::int32_t, Refusal> path_i32(const HttpRequest& req, std::string_view name) {
  auto text = decoded_param(req, name);
  if (!text) return std::unexpected(std::move(text.error()));
  auto v = parse_i32_strict(*text);
  if (!v) return std::unexpected(Refusal{400, "Invalid URL: Cannot parse `" + *text + "` to a `i32`"});
  return *v;
}

namespace {

// A Content-Type's media type, without its parameters and the blanks around it.
std::string_view media_type(std::string_view content_type) {
  std::string_view media = content_type.substr(0, content_type.find(';'));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  return media;
}

}  // namespace

bool is_json_content_type(std::string_view ct) {
  const std::string_view media = media_type(ct);
  std::size_t slash = media.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = media.substr(0, slash), sub = media.substr(slash + 1);
  if (!iequals(type, "application")) return false;
  if (iequals(sub, "json")) return true;
  return sub.size() > 5 && iequals(sub.substr(sub.size() - 5), "+json");
}

std::optional<Refusal> body_read_refusal(const HttpRequest& req) {
  switch (req.body_state) {
    case BodyState::Complete:
      return std::nullopt;
    case BodyState::TooLarge:
      return Refusal{413, "Failed to buffer the request body: length limit exceeded"};
    case BodyState::Broken:
      return Refusal{400, "Failed to buffer the request body: " + req.body_error};
  }
  return std::nullopt;
}

std::optional<Refusal> json_body_precheck(const HttpRequest& req) {
  const std::string* ct = req.headers.find("Content-Type");
  if (!ct || !is_json_content_type(*ct)) return Refusal{415, "Expected request with `Content-Type: application/json`"};
  return body_read_refusal(req);
}

BodyPlaces body_places(const HttpRequest& req) {
  return req.headers.has(kCallerHeader) ? BodyPlaces::KeyPathOnly : BodyPlaces::InText;
}

Refusal json_error_refusal(const JsonError& e, BodyPlaces places) {
  if (e.kind == JsonError::Kind::Refused) return Refusal{400, e.message, true};
  const std::string said = places == BodyPlaces::InText ? e.text_with_path() : e.text_without_position();
  if (e.kind == JsonError::Kind::Syntax) return Refusal{400, "Failed to parse the request body as JSON: " + said};
  return Refusal{422, "Failed to deserialize the JSON body into the target type: " + said};
}

std::expected<std::string_view, Refusal> raw_body(const HttpRequest& req) {
  if (auto r = body_read_refusal(req)) return std::unexpected(std::move(*r));
  return std::string_view(req.body);
}

namespace {

using json_scan::skip_blanks;
using json_scan::skip_string;
using json_scan::skip_value;

}  // namespace

namespace {

void append_key_name(std::string& out, const std::string& key, KeyPlace place) {
  out += '`';
  out += key;
  switch (place) {
    case KeyPlace::Query:
      out += "` (in the query string)";
      return;
    case KeyPlace::Form:
      out += "` (in the form body)";
      return;
    case KeyPlace::CallParams:
      out += "` (in the call's params, beside `arguments`)";
      return;
    case KeyPlace::Message:
      out += "` (in the message, beside `params`)";
      return;
    case KeyPlace::Body:
      break;
  }
  out += '`';
}

std::string key_name(const std::string& key, KeyPlace place) {
  std::string out;
  append_key_name(out, key, place);
  return out;
}

// A body a form encoder would write: `application/x-www-form-urlencoded`, or `k=v` pairs sent under another type
// (curl's `-d dry_run=true` with a JSON type named beside it). An encoder escapes blanks, quotes, brackets and
// braces, so JSON text, however broken, never reads as one.
bool is_form_body(const HttpRequest& req) {
  if (iequals(media_type(req.headers.get("Content-Type")), "application/x-www-form-urlencoded")) return true;
  std::string_view text = req.body;
  while (!text.empty() && json_scan::blank(text.back())) text.remove_suffix(1);
  if (text.empty()) return false;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || std::string_view("{}[]\"\\").find(c) != std::string_view::npos) return false;
  }
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('&', start), text.size());
    const std::string_view pair = text.substr(start, end - start);
    if (!pair.empty() && (pair.find('=') == std::string_view::npos || pair.front() == '=')) return false;
    start = end + 1;
  }
  return true;
}

// What a JSON value is, in the words of a refusal of a body that should have been an object.
std::string_view json_kind_name(const JsonValue& v) {
  switch (v.kind) {
    case JsonValue::Kind::Array:
      return "a list";
    case JsonValue::Kind::String:
      return "a string";
    case JsonValue::Kind::Bool:
      return "a boolean";
    case JsonValue::Kind::Null:
      return "null";
    case JsonValue::Kind::Object:
      return "an object";
    default:
      return "a number";
  }
}

// The refusal of a body that a route that deletes could not read as saying nothing.
Refusal unreadable_body_refusal(const HttpRequest& req, std::string_view why) {
  return Refusal{
      400,
      fmt::format("the request body could not be read ({}), and this request {}; nothing was done", why, req.destroys),
      true};
}

}  // namespace

std::optional<Refusal> note_unread_body(const HttpRequest& req) {
  if (req.body_state != BodyState::Complete || skip_blanks(req.body, 0) == req.body.size())
    return unread_key_refusal(req);
  auto parsed = parse_json(req.body);
  if (parsed && parsed->kind == JsonValue::Kind::Object) {
    for (JsonValue::Member& m : parsed->members) req.unread_keys.push_back(std::move(m.key));
    return unread_key_refusal(req);
  }
  // Elsewhere a body that is no JSON object names nothing, as it always has: running on it deletes nothing.
  if (req.destroys.empty()) return std::nullopt;
  if (parsed && parsed->kind == JsonValue::Kind::Null) return unread_key_refusal(req);
  if (!parsed && is_form_body(req)) {
    const std::vector<std::string> keys = form_keys(req.body);
    if (!keys.empty()) {
      Refusal r{
          400,
          unread_key_refusal_text(
              {{req.unread_keys, KeyPlace::Body}, {keys, KeyPlace::Form}, {req.unread_query_keys, KeyPlace::Query}},
              req.destroys),
          true};
      req.unread_query_keys.clear();
      return r;
    }
  }
  if (parsed) return unreadable_body_refusal(req, fmt::format("it is {}, not a JSON object", json_kind_name(*parsed)));
  const JsonError& e = parsed.error();
  return unreadable_body_refusal(
      req, "it does not parse as JSON: " +
               (body_places(req) == BodyPlaces::InText ? e.text_with_path() : e.text_without_position()));
}

std::vector<std::string> unread_key_warnings(const std::vector<std::string>& keys,
                                             const std::vector<std::string>& query_keys) {
  std::vector<std::string> out;
  out.reserve(keys.size() + query_keys.size());
  for (const auto* list : {&keys, &query_keys})
    for (const std::string& key : *list)
      out.push_back("unknown field " + key_name(key, list == &query_keys ? KeyPlace::Query : KeyPlace::Body) +
                    " is ignored: nothing in this request reads it");
  return out;
}

std::string unread_key_refusal_text(std::initializer_list<PlacedKeys> keys, std::string_view what) {
  std::size_t count = 0;
  // A form body can name a few hundred thousand keys: the words are written once into room made for all of them.
  std::size_t room = what.size() + 128;
  for (const PlacedKeys& list : keys) {
    count += list.keys.size();
    for (const std::string& key : list.keys) room += key.size() + 48;
  }
  const bool one = count == 1;
  std::string text;
  text.reserve(room);
  text += one ? "unknown field " : "unknown fields ";
  bool first = true;
  for (const PlacedKeys& list : keys)
    for (const std::string& key : list.keys) {
      if (!first) text += ", ";
      first = false;
      append_key_name(text, key, list.place);
    }
  fmt::format_to(std::back_inserter(text),
                 " {} refused: nothing in this request reads {}, and this request {}; nothing was done",
                 one ? "is" : "are", one ? "it" : "them", what);
  return text;
}

std::optional<Refusal> unread_key_refusal(const HttpRequest& req) {
  if (req.destroys.empty() || (req.unread_keys.empty() && req.unread_query_keys.empty())) return std::nullopt;
  Refusal r{400,
            unread_key_refusal_text({{req.unread_keys, KeyPlace::Body}, {req.unread_query_keys, KeyPlace::Query}},
                                    req.destroys),
            true};
  req.unread_keys.clear();
  req.unread_query_keys.clear();
  return r;
}

namespace {

std::string warning_items(const std::vector<std::string>& warnings) {
  std::string items;
  for (const std::string& w : warnings) {
    if (!items.empty()) items += ',';
    items += nlohmann::json(w).dump();
  }
  return items;
}

// A JSON object made while it is sent (the streamed envelope, whose top level has no list of its own), with a
// `warnings` list of its own at its end: each piece goes on but for a closing brace at its end, held back until the
// next piece shows whether the object goes on after it.
class WarningsAtTheEnd final : public BodyStream {
 public:
  WarningsAtTheEnd(std::shared_ptr<BodyStream> inner, std::string items)
      : inner_(std::move(inner)), items_(std::move(items)) {}

  bool next(std::string& out, std::size_t want) override {
    const std::size_t from = out.size();
    out += held_;
    held_.clear();
    const bool more = inner_->next(out, want);
    std::size_t end = out.size();
    while (end > from && json_scan::blank(out[end - 1])) --end;
    if (end == from) return more;  // nothing but blanks: what is held and what was sent stay as they are
    if (out[end - 1] != '}') {
      last_ = out[end - 1];
      return more;
    }
    // The object is empty when what stands before its closing brace is its opening one.
    std::size_t before = end - 1;
    while (before > from && json_scan::blank(out[before - 1])) --before;
    const char last = before > from ? out[before - 1] : last_;
    if (!more) {
      out.insert(end - 1, (last == '{' ? "\"warnings\":[" : ",\"warnings\":[") + items_ + "]");
      return false;
    }
    held_ = out.substr(end - 1);
    out.resize(end - 1);
    last_ = last;
    return true;
  }

 private:
  std::shared_ptr<BodyStream> inner_;
  std::string items_;
  std::string held_;
  char last_ = 0;  // the last character sent before what is held
};

}  // namespace

HttpResponse with_answer_warnings(HttpResponse res, const std::vector<std::string>& warnings) {
  if (warnings.empty() || res.events) return res;
  if (!res.stream) {
    add_answer_warnings(res.body, warnings);
  } else if (!res.stream_length && is_json_content_type(res.headers.get("Content-Type"))) {
    res.stream = std::make_shared<WarningsAtTheEnd>(std::move(res.stream), warning_items(warnings));
  }
  return res;
}

bool add_answer_warnings(std::string& body, const std::vector<std::string>& warnings) {
  if (warnings.empty()) return true;
  std::size_t i = skip_blanks(body, 0);
  if (i >= body.size() || body[i] != '{') return false;
  const std::string items = warning_items(warnings);
  // The answer's own top-level list, when it has one, takes them after its own.
  i = skip_blanks(body, i + 1);
  while (i < body.size() && body[i] == '"') {
    const std::size_t key_end = skip_string(body, i);
    const bool is_warnings = std::string_view(body).substr(i, key_end - i) == "\"warnings\"";
    i = skip_blanks(body, key_end);
    if (i >= body.size() || body[i] != ':') return false;
    i = skip_blanks(body, i + 1);
    const std::size_t value_end = skip_value(body, i);
    if (is_warnings && body[i] == '[') {
      const bool empty = body[skip_blanks(body, i + 1)] == ']';
      body.insert(value_end - 1, empty ? items : "," + items);
      return true;
    }
    i = skip_blanks(body, value_end);
    if (i >= body.size() || body[i] != ',') break;
    i = skip_blanks(body, i + 1);
  }
  const std::size_t close = body.rfind('}');
  if (close == std::string::npos) return false;
  const bool empty = skip_blanks(body, body.find('{') + 1) == close;
  body.insert(close, (empty ? "\"warnings\":[" : ",\"warnings\":[") + items + "]");
  return true;
}

namespace detail {

std::expected<JsonValue, std::string> query_bool(const std::string& text) {
  JsonValue v;
  v.kind = JsonValue::Kind::Bool;
  if (text == "true")
    v.b = true;
  else if (text == "false")
    v.b = false;
  else
    return std::unexpected(std::string("provided string was not `true` or `false`"));
  return v;
}

std::expected<JsonValue, std::string> query_integer(const std::string& text, bool is_signed,
                                                    std::uint64_t max_positive, std::uint64_t max_negative) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  std::string_view digits = text;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    if (text.size() == 1) return std::unexpected(std::string("invalid digit found in string"));
    if (text.front() == '+') {
      digits.remove_prefix(1);
    } else if (is_signed) {
      negative = true;
      digits.remove_prefix(1);
    }
  }
  const std::uint64_t limit = negative ? max_negative : max_positive;
  std::uint64_t magnitude = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    if (__builtin_mul_overflow(magnitude, std::uint64_t{10}, &magnitude) ||
        __builtin_add_overflow(magnitude, static_cast<std::uint64_t>(c - '0'), &magnitude) || magnitude > limit)
      return std::unexpected(std::string(negative ? "number too small to fit in target type"
                                                  : "number too large to fit in target type"));
  }
  JsonValue v;
  if (negative && magnitude != 0) {
    v.kind = JsonValue::Kind::Int;
    v.i = static_cast<std::int64_t>(0 - magnitude);  // magnitude <= 2^63: two's complement gives the value
  } else {
    v.kind = JsonValue::Kind::UInt;
    v.u = magnitude;
  }
  return v;
}

std::expected<JsonValue, std::string> query_float(const std::string& text) {
  auto p = parse_float_strict(text);
  if (!p) return std::unexpected(p.error());
  JsonValue v;
  v.kind = JsonValue::Kind::Float;
  v.f = *p;
  return v;
}

JsonValue query_text(const std::string& text) {
  JsonValue v;
  v.kind = JsonValue::Kind::String;
  v.s = text;
  return v;
}

Refusal query_refusal(std::string_view message) {
  return Refusal{400, "Failed to deserialize query string: " + std::string(message)};
}

}  // namespace detail
}  // namespace zeph
