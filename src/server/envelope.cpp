// Envelope writing and the API-key check.
#include "server/envelope.h"

#include <chrono>
#include <new>

#include "base/error.h"
#include "reports/store_file.h"
#include "server/exception_answer.h"
#include "server/secrets.h"

namespace zeph {

namespace {

// Writes the JSON envelope, turns exceptions into answers and checks the API key. The success and
// error helpers share one writer, whose key order and compact text with_warning depends on: it
// edits the finished body by searching for that exact tail. Changing the keys, their order or the
// source value here means changing the search text there too. Exceptions go from failure_answer
// through exception_response, which picks the format.
HttpResponse envelope_text(int status, std::string_view st, std::string_view data_json,
                           std::optional<std::string_view> message) {
  std::string out;
  // A message can name every key of a large request: its room is made once rather than doubled up to its size.
  out.reserve(data_json.size() + (message ? message->size() : 0) + 128);
  JsonWriter w(out);
  w.begin_object();
  w.field("status", st);
  w.key("data");
  // Empty text stands for no data. Other text is inserted unchecked, so it must already be valid
  // JSON.
  if (data_json.empty())
    w.null();
  else
    w.raw(data_json);
  w.key("message");
  if (message)
    w.value(*message);
  else
    w.null();
  w.field("source", "zeph-cli");
  w.field("timestamp", unix_seconds_now());
  w.end_object();
  return json_response(status, std::move(out));
}

bool header_text_ok(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

std::string_view trim_blank(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

}  // namespace

HttpResponse success_envelope_raw(std::string_view data_json, int status) {
  return envelope_text(status, "success", data_json.empty() ? "null" : data_json, std::nullopt);
}

HttpResponse success_message(std::string_view message, int status) {
  return envelope_text(status, "success", {}, message);
}

HttpResponse error_envelope(int status, std::string_view message) {
  return envelope_text(status, "error", {}, message);
}

std::string exception_text(const std::exception& e) {
  // A thread that could not start is memory too: its stack is what the cap refused.
  if (is_out_of_memory(e))
    return "out of memory: this work needed more memory than the server could get and was stopped; ask for less "
           "(fewer strategies, iterations or bars)";
  return e.what();
}

HttpResponse exception_response(const std::exception& e) {
  // Running out of memory is answered as an envelope with advice, other exceptions as plain text.
  if (is_out_of_memory(e)) return error_envelope(500, exception_text(e));
  return text_response(500, e.what());
}

// Building the answer allocates and can itself throw, which would end the process in a noexcept
// function; an empty result tells the caller that no answer could be made.
std::optional<HttpResponse> failure_answer(const std::exception& e) noexcept {
  try {
    return exception_response(e);
  } catch (...) {
    return std::nullopt;
  }
}

HttpResponse unauthorized_envelope() { return error_envelope(401, "Missing or invalid API key."); }

bool ensure_api_authorized(const std::optional<std::string>& api_key, const HttpHeaders& headers) {
  if (!api_key) return true;
  if (const std::string* x = headers.find("x-api-key"); x && header_text_ok(*x)) {
    std::string_view candidate = trim_blank(*x);
    // A non-blank x-api-key decides alone: if it is wrong, a correct Bearer token does not help. A
    // blank one falls through to Authorization.
    if (!candidate.empty()) return constant_time_equal(candidate, *api_key);
  }
  const std::string* auth = headers.find("Authorization");
  if (!auth || auth->empty() || !header_text_ok(*auth) || auth->size() < 7) return false;
  // The scheme is matched with exact case and one space, seven characters in all; further blanks
  // are trimmed from the token.
  if (std::string_view(*auth).substr(0, 7) != "Bearer ") return false;
  std::string_view candidate = trim_blank(std::string_view(*auth).substr(7));
  if (candidate.empty()) return false;
  return constant_time_equal(candidate, *api_key);
}

HttpResponse with_warning(HttpResponse res, std::string_view warning) {
  constexpr std::string_view kNoMessage = R"(,"message":null,"source":"zeph-cli","timestamp":)";
  // Searching from the end finds the envelope's own message, even when the payload contains the
  // same text. Envelopes that already carry a message do not end this way and keep it.
  const std::size_t at = res.body.rfind(kNoMessage);
  if (at == std::string::npos) return res;
  const std::string quoted = nlohmann::json("warning: " + std::string(warning)).dump();
  constexpr std::size_t kNull = std::string_view(R"(,"message":)").size();
  // The prefix ,"message": is 11 characters long, so the four replaced from there are the word
  // null.
  res.body.replace(at + kNull, 4, quoted);
  return res;
}

HttpResponse with_set_aside_notices(HttpResponse res) {
  // Notices belong to the thread that did the work, so this must run on that same thread. Two
  // notices "a" and "b" give "warning: a; b".
  const std::vector<std::string> notices = take_set_aside_notices();
  if (notices.empty()) return res;
  std::string text;
  for (std::size_t i = 0; i < notices.size(); ++i) text += (i > 0 ? "; " : "") + notices[i];
  return with_warning(std::move(res), text);
}

}  // namespace zeph
