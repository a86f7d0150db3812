// Reading a request into a handler's arguments. Every refusal is a plain-text answer with its status, sent before
// the handler does anything:
//
//   auto id = path_i32(req, "trade_id");     if (!id) return refuse(id.error());
//   auto q = query_record<TradesQuery>(req);  if (!q) return refuse(q.error());
//   auto body = json_body<Request>(req);      if (!body) return refuse(body.error());
//
// Query records are the same JsonRecord descriptions as JSON bodies. The form-encoded pairs are decoded ("+" is a
// space, then percent-decoding) and each value is converted by the type of the field it names: text stays text,
// integers, floats and booleans are parsed strictly (their parse message, after the key, is the refusal), anything else is given
// to the field as text. Keys that name no field are read as nothing and named in the answer as unread, like a body's;
// a key given twice is "duplicate field `k`".
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json_reader.h"
#include "engine/request_bounds.h"
#include "server/http.h"

namespace zeph {

struct Refusal {
  int status = 400;
  std::string text;
  // A setting refused by name answers in the error envelope, like every other refusal of a setting.
  bool enveloped = false;
};

// The answer of a refusal: plain text, or the error envelope when the refusal says so.
HttpResponse refuse(const Refusal& r);

// Percent-decoding only (no "+" rule), invalid escapes kept as they are.
std::string percent_decode(std::string_view s);
// Form decoding of one key or value: "+" as space, then percent-decoding, invalid UTF-8 replaced by U+FFFD.
std::string form_decode(std::string_view s);
// key=value pairs of a form-encoded text, decoded; empty pairs skipped, a pair without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view text);
// The keys of a form-encoded text, decoded, each once, in the order they first come.
std::vector<std::string> form_keys(std::string_view text);

// The query keys `names` are read: they leave the request's unread query keys.
void note_query_read(const HttpRequest& req, std::span<const std::string_view> names);
// The value of one query key for a handler that reads it alone (the first when repeated); the key is read.
std::optional<std::string> query_param(const HttpRequest& req, std::string_view key);

std::expected<std::string, Refusal> path_text(const HttpRequest& req, std::string_view name);
std::expected<std::int32_t, Refusal> path_i32(const HttpRequest& req, std::string_view name);

// "application/json" or "application/…+json", parameters allowed, case-insensitive.
bool is_json_content_type(std::string_view content_type);
// Content type and body-buffering refusals of a JSON body (nullopt: go on and parse).
std::optional<Refusal> json_body_precheck(const HttpRequest& req);
// The refusal of a body that was not read whole (over the route's limit, cut short, timed out); nullopt when it was.
std::optional<Refusal> body_read_refusal(const HttpRequest& req);

// Where the refusal of a body's reading points. A body the server wrote itself from what its sender gave (the agent
// endpoint forwarding a tool call's arguments, which names itself with kCallerHeader) holds no text the sender
// wrote: a line and column in it would point at nothing the sender can find, so the key path alone names the value.
enum class BodyPlaces : std::uint8_t { InText, KeyPathOnly };
BodyPlaces body_places(const HttpRequest& req);
// The body reader's refusal of a JSON error: 400 for text that is no JSON, 422 for a value the record cannot take,
// the error envelope for a key the record refuses by name.
Refusal json_error_refusal(const JsonError& e, BodyPlaces places);

// A record's levels, fractions, counts and lists within their declared bounds (after its types are read), so that every
// route and tool reading a request refuses the same value with the same words.
template <class T>
std::optional<Refusal> request_bounds_refusal(const JsonValue& body) {
  if constexpr (JsonDescribedRecord<T>) {
    static constexpr auto names = detail::field_names<T>();
    if (auto r = request_bound_refusal(body, std::span<const std::string_view>(names.data(), names.size()),
                                       JsonRecord<T>::name))
      return Refusal{400, std::move(r->message), true};
  }
  return std::nullopt;
}

// The one reader of a parsed request body: its record's types, then its bounds. The keys it reads nothing from go
// to `unread` when given.
template <class T>
std::expected<T, Refusal> read_request_value(const JsonValue& body, BodyPlaces places,
                                             std::vector<std::string>* unread = nullptr) {
  auto v = read_json_value<T>(body, {}, unread);
  if (!v) return std::unexpected(json_error_refusal(v.error(), places));
  if (auto r = request_bounds_refusal<T>(body)) return std::unexpected(std::move(*r));
  return std::move(*v);
}

template <class T>
std::expected<T, Refusal> read_request_text(std::string_view text, BodyPlaces places,
                                            std::vector<std::string>* unread = nullptr) {
  auto parsed = parse_json(text);
  if (!parsed) return std::unexpected(json_error_refusal(parsed.error(), places));
  return read_request_value<T>(*parsed, places, unread);
}

// The refusal of a request to a route whose default cannot be undone (HttpRequest::destroys) that carries keys
// nothing reads, in its body or its query string, taking them from the request (the refusal names them); nothing for
// any other request.
std::optional<Refusal> unread_key_refusal(const HttpRequest& req);

// The keys nothing read are kept on the request, and the answer names them (see unread_key_warnings); on a route
// whose default cannot be undone they refuse the request.
template <class T>
std::expected<T, Refusal> json_body(const HttpRequest& req) {
  if (auto r = json_body_precheck(req)) return std::unexpected(std::move(*r));
  auto v = read_request_text<T>(req.body, body_places(req), &req.unread_keys);
  if (!v) return v;
  if (auto r = unread_key_refusal(req)) return std::unexpected(std::move(*r));
  return v;
}

// For a route that reads no body: every key of a JSON object sent anyway goes to the request's unread keys, and on
// a route that deletes unless told otherwise (HttpRequest::destroys) the request is refused unless its body says
// nothing (none, blank, `{}` or `null`): a form's keys are named as unread keys are, saying where they came from,
// and any other body is refused as unreadable. Elsewhere a body that is no JSON object names nothing.
std::optional<Refusal> note_unread_body(const HttpRequest& req);

// The answer's words for keys a request's readers took nothing from, the body's then the query string's.
std::vector<std::string> unread_key_warnings(const std::vector<std::string>& keys,
                                             const std::vector<std::string>& query_keys = {});

// Where a key nothing read was, as the answer names it: the same name may be read in another place. A JSON body's
// key (or a tool's argument) is named bare; an agent's tool call may also carry keys beside its `arguments`, beside
// its message's `params`, or on the URL the message was posted to.
enum class KeyPlace : std::uint8_t { Body, Form, CallParams, Message, Query };
struct PlacedKeys {
  const std::vector<std::string>& keys;
  KeyPlace place;
};
// The words that refuse a request for keys nothing in it reads, named in the order of the lists given, where the
// request `what` ("deletes the report") would otherwise have run on its defaults. At least one key.
std::string unread_key_refusal_text(std::initializer_list<PlacedKeys> keys, std::string_view what);
// A JSON object's text with `warnings` added: appended to its top-level "warnings" list, or a list of their own.
// False, the text as it is, for any other text (plain words, a list).
bool add_answer_warnings(std::string& json_object, const std::vector<std::string>& warnings);
// The same for an answer's body; a stream or an event stream as it is.
HttpResponse with_answer_warnings(HttpResponse res, const std::vector<std::string>& warnings);

// Every refusal of json_body counts as "no body".
template <class T>
std::optional<T> optional_json_body(const HttpRequest& req) {
  auto v = json_body<T>(req);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// The body bytes; only the buffering refusals (413, broken body) apply.
std::expected<std::string_view, Refusal> raw_body(const HttpRequest& req);

namespace detail {

template <class M>
struct unwrap_optional {
  using type = M;
};
template <class M>
struct unwrap_optional<std::optional<M>> {
  using type = M;
};

// Converts one query value by the field's type; an error is the parse message.
template <class M>
std::expected<JsonValue, std::string> query_value(const std::string& text);

std::expected<JsonValue, std::string> query_bool(const std::string& text);
// An integer of the field's own width: a value out of its range is "number too large (small) to fit in target
// type", reported at the digit where it overflows, as for any integer text. `max_negative` is the magnitude of the
// type's minimum (0 for unsigned types, whose "-" is an invalid digit).
std::expected<JsonValue, std::string> query_integer(const std::string& text, bool is_signed,
                                                    std::uint64_t max_positive, std::uint64_t max_negative);
std::expected<JsonValue, std::string> query_float(const std::string& text);
JsonValue query_text(const std::string& text);

template <class M>
std::expected<JsonValue, std::string> query_value(const std::string& text) {
  using V = typename unwrap_optional<M>::type;
  if constexpr (std::is_same_v<V, bool>)
    return query_bool(text);
  else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>)
    return query_integer(text, true, static_cast<std::uint64_t>(std::numeric_limits<V>::max()),
                         static_cast<std::uint64_t>(std::numeric_limits<V>::max()) + 1);
  else if constexpr (std::is_integral_v<V>)
    return query_integer(text, false, static_cast<std::uint64_t>(std::numeric_limits<V>::max()), 0);
  else if constexpr (std::is_floating_point_v<V>)
    return query_float(text);
  else
    return query_text(text);
}

Refusal query_refusal(std::string_view message);

}  // namespace detail

template <class T>
std::expected<T, Refusal> query_record(const HttpRequest& req) {
  static constexpr auto names = detail::field_names<T>();
  note_query_read(req, std::span<const std::string_view>(names.data(), names.size()));
  JsonValue obj;
  obj.kind = JsonValue::Kind::Object;
  std::vector<std::string> seen;
  std::string error;
  for (auto& [key, value] : parse_form(req.query)) {
    bool known = false;
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& field) {
            if (known || !error.empty() || field.name != key) return;
            known = true;
            // A repeated key is refused before its second value is looked at.
            for (const auto& s : seen)
              if (s == key) {
                error = "duplicate field `" + key + "`";
                return;
              }
            seen.push_back(key);
            using M = std::remove_cvref_t<decltype(std::declval<T&>().*(field.member))>;
            auto v = detail::query_value<M>(value);
            if (!v) {
              // Named: a refusal that only says "invalid digit" leaves the caller to guess which key it meant.
              error = key + ": " + v.error();
              return;
            }
            obj.members.push_back(JsonValue::Member{key, {}, std::move(*v)});
          };
          (one(f), ...);
        },
        JsonRecord<T>::fields);
    if (!error.empty()) return std::unexpected(detail::query_refusal(error));
  }
  auto v = read_json_value<T>(obj);
  if (!v)
    return std::unexpected(detail::query_refusal(
        v.error().path.empty() ? v.error().message : v.error().path + ": " + v.error().message));
  if (auto r = request_bounds_refusal<T>(obj)) return std::unexpected(std::move(*r));
  return std::move(*v);
}

}  // namespace zeph
