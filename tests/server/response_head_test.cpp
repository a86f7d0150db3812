// The heads the transport writes itself against the bytes Beast's serializer writes for the same answer.
#include "server/response_head.h"

#include <gtest/gtest.h>

#include <boost/beast/http.hpp>
#include <sstream>

namespace zeph {
namespace {

namespace http = boost::beast::http;

// The message the transport built with Beast for every answer, serialized; only the head is compared.
std::string beast_head(const HttpResponse& res, bool keep, bool with_length) {
  // Builds the reference in the same order each time: status, the answer's own fields, then the
  // connection and length fields.
  http::response<http::string_body> out;
  out.version(11);
  out.result(static_cast<unsigned>(res.status));
  for (const auto& [k, v] : res.headers.fields()) out.insert(k, v);
  out.body() = res.body;
  // For HTTP/1.1, staying open is the default and adds no field, while false writes Connection:
  // close.
  out.keep_alive(keep);
  if (with_length) out.set(http::field::content_length, std::to_string(res.body.size()));
  std::ostringstream os;
  os << out;
  std::string text = os.str();
  // The stream holds the body too. The cut falls after the blank line, whose four bytes belong to
  // the head.
  return text.substr(0, text.find("\r\n\r\n") + 4);
}

// The fields are taken by value so that their strings can be moved into the response.
HttpResponse answer(int status, std::vector<std::pair<std::string, std::string>> fields, std::string body = "{}") {
  HttpResponse res;
  res.status = status;
  res.body = std::move(body);
  for (auto& [k, v] : fields) res.headers.add(std::move(k), std::move(v));
  return res;
}

TEST(ResponseHead, SameBytesAsBeast) {
  struct Case {
    HttpResponse res;
    bool keep;
    bool with_length;
  };
  // Covers padded and blank field values, answers without a length such as 204, 304 and 101, and
  // status codes with no standard reason phrase, such as 299 and 999.
  const std::vector<Case> cases = {
      {answer(200, {{"Content-Type", "application/json"}, {"Vary", "Origin"}}), true, true},
      {answer(200, {{"content-type", "text/plain; charset=utf-8"}}, std::string(70000, 'x')), false, true},
      {answer(404, {{"X-Odd", "  padded\t "}, {"Empty", " \t"}, {"Access-Control-Allow-Origin", "http://localhost"}}),
       true, true},
      {answer(204, {{"Allow", "GET, HEAD"}}, ""), true, false},
      {answer(304, {}, ""), false, false},
      {answer(101, {{"Upgrade", "x"}}, ""), true, false},
      {answer(299, {}, "odd status"), true, true},
      {answer(503, {{"Retry-After", "1"}}, ""), false, true},
      {answer(999, {}), true, true},
  };
  for (const auto& c : cases) {
    // Starts with old text so that a formatter which appended instead of replacing would fail the
    // comparison.
    std::string ours = "left over from the last answer";
    ASSERT_TRUE(format_response_head(ours, c.res, c.keep, c.with_length)) << c.res.status;
    EXPECT_EQ(ours, beast_head(c.res, c.keep, c.with_length)) << c.res.status;
  }
}

// Beast groups repeated fields and replaces its own; those answers stay with it.
TEST(ResponseHead, LeavesRepeatsConnectionAndLengthToBeast) {
  // Vary and vary differ only in letter case and still count as a repeat. The status must have
  // three digits, so 99 and 1000 are declined too.
  const std::vector<HttpResponse> cases = {
      answer(200, {{"Vary", "Origin"}, {"Content-Type", "text/plain"}, {"vary", "Accept-Encoding"}}),
      answer(200, {{"Connection", "upgrade"}}),
      answer(200, {{"content-length", "5"}}),
      answer(1000, {}),
      answer(99, {}),
  };
  for (const auto& res : cases) {
    std::string out;
    // False tells the caller that no head was made here and Beast has to write this answer.
    EXPECT_FALSE(format_response_head(out, res, true, true)) << res.status;
  }
}

}  // namespace
}  // namespace zeph
