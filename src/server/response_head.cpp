// Status line and fields of a plain answer, as Beast writes them.
#include "server/response_head.h"

#include <boost/beast/http/status.hpp>
#include <charconv>
#include <string_view>

namespace zeph {

namespace {

// The result is a view into the caller's characters; a value of blanks alone becomes empty.
std::string_view trim_ows(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

}  // namespace

bool format_response_head(std::string& out, const HttpResponse& res, bool keep, bool with_length) {
  if (res.status < 100 || res.status > 999) return false;
  const auto& fields = res.headers.fields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string& name = fields[i].first;
    if (iequals(name, "Connection") || iequals(name, "Content-Length")) return false;
    // Compares each name with those before it, ignoring case, so "Vary" and "vary" count as
    // repeated.
    for (std::size_t j = 0; j < i; ++j)
      if (iequals(name, fields[j].first)) return false;
  }
  // Every refusal returns above this point, so `out` keeps its old content when the answer is
  // false.
  out.clear();
  const auto code = static_cast<unsigned>(res.status);
  // The range check guarantees exactly three digits: 404 gives 404 / 100 = 4, 404 / 10 % 10 = 0
  // and 404 % 10 = 4.
  const char line[] = {'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', static_cast<char>('0' + code / 100),
                       static_cast<char>('0' + code / 10 % 10), static_cast<char>('0' + code % 10), ' '};
  out.append(line, sizeof line);
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(code));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& [name, value] : fields) {
    out += name;
    out += ": ";
    out += trim_ows(value);
    out += "\r\n";
  }
  if (!keep) out += "Connection: close\r\n";
  if (with_length) {
    // A 64-bit size has at most 20 digits, so the conversion cannot run out of room and its error
    // code needs no check.
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, res.body.size());
    out += "Content-Length: ";
    out.append(digits, r.ptr);
    out += "\r\n";
  }
  // The empty line ends the head, whichever fields were written.
  out += "\r\n";
  return true;
}

}  // namespace zeph
