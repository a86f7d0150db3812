// The answer envelope of the JSON API ({status, data, message, source, timestamp}, all five keys always written)
// and the optional API-key check of the routes that start work for a remote caller.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/ids.h"
#include "base/json_writer.h"
#include "server/http.h"

namespace zeph {

template <class T>
struct ApiResponseCli {
  std::string status;
  std::optional<T> data;
  std::optional<std::string> message;
  std::string source = "zeph-cli";
  std::int64_t timestamp = 0;

  static ApiResponseCli success(T payload) {
    ApiResponseCli r;
    r.status = "success";
    r.data = std::move(payload);
    r.timestamp = unix_seconds_now();
    return r;
  }
  static ApiResponseCli error(std::string text) {
    ApiResponseCli r;
    r.status = "error";
    r.message = std::move(text);
    r.timestamp = unix_seconds_now();
    return r;
  }
};

template <class T>
void write_json(JsonWriter& w, const ApiResponseCli<T>& r) {
  w.begin_object();
  w.field("status", r.status);
  w.key("data");
  if (r.data)
    w.value(*r.data);
  else
    w.null();
  w.field("message", r.message);
  w.field("source", r.source);
  w.field("timestamp", r.timestamp);
  w.end_object();
}

template <class T>
HttpResponse envelope_response(int status, const ApiResponseCli<T>& env) {
  return json_response(status, to_json(env));
}

// Status 200 with a success envelope around the payload.
template <class T>
HttpResponse success_envelope(const T& payload) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.field("status", "success");
  w.key("data");
  w.value(payload);
  w.key("message");
  w.null();
  w.field("source", "zeph-cli");
  w.field("timestamp", unix_seconds_now());
  w.end_object();
  return json_response(200, std::move(out));
}

// A success envelope whose payload is already-written JSON text.
HttpResponse success_envelope_raw(std::string_view data_json, int status = 200);
// A success envelope with a message and no data.
HttpResponse success_message(std::string_view message, int status = 200);
// An error envelope with the handler's chosen status.
HttpResponse error_envelope(int status, std::string_view message);

// A success envelope without a message of its own given `warning` as its message ("warning: <warning>"); any other
// answer as it is.
HttpResponse with_warning(HttpResponse res, std::string_view warning);
// The store files that this thread's work set aside (take_set_aside_notices) named in its answer, as with_warning
// does: a route says so, not only standard error.
HttpResponse with_set_aside_notices(HttpResponse res);

// Allowed when no key is configured; otherwise the "x-api-key" header, else "Authorization: Bearer <key>", must
// hold exactly the key (compared in constant time). Reads nothing else and prints nothing.
bool ensure_api_authorized(const std::optional<std::string>& api_key, const HttpHeaders& headers);

// What a route without an answer of its own sends when the key check refuses.
HttpResponse unauthorized_envelope();

}  // namespace zeph
