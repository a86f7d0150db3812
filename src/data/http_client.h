// The one outgoing HTTP client: every call to an outside service goes through it, so each has a time-out, never
// follows a redirect and never buffers more of an answer than its caller allows.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace zeph {

struct OutgoingRequest {
  std::string method = "GET";
  std::string url;  // http or https only
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{5000};  // bounds the whole exchange, connection included
  std::size_t max_body = 1 << 20;           // a longer answer is an error, not a truncated body,
  bool keep_cut_body = false;               // unless this is set: then it is its first max_body bytes, `cut` set
};

struct OutgoingResponse {
  long status = 0;
  std::string body;
  bool cut = false;  // more arrived (or was announced) than max_body; only with keep_cut_body
};

// Any HTTP answer (whatever its status) is a value; no answer at all (refused, timed out, bad URL, a body over
// the cap unless the request keeps cut bodies) is the error text.
std::expected<OutgoingResponse, std::string> http_fetch(const OutgoingRequest& request);

}  // namespace zeph
