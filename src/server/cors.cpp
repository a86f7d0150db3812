// Origin checks and CORS headers.
#include "server/cors.h"

#include <fmt/format.h>

#include "server/compression.h"

namespace zeph {

namespace {

// Decides from the Origin and Host headers whether a web page may use the API. CorsPolicy::early
// answers pre-flights and refusals before a handler runs, and finish adds the headers to the
// answer afterwards; both rely on origin_allowed, so they agree on who is granted. That check uses
// the address stored by set_server, which must be called first for the server's own origin to be
// recognised. The parsing helpers work on views and allocate nothing.
bool strip_prefix(std::string_view& s, std::string_view p) {
  if (s.size() < p.size() || !iequals(s.substr(0, p.size()), p)) return false;
  s.remove_prefix(p.size());
  return true;
}

// A port is one to five digits, checked as text, so "8080" passes and the nothing after a bare
// colon does not.
bool is_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// "host" or "host:port" where host is a dotted IPv4 or a bracketed IPv6 literal.
bool is_ip_literal_host(std::string_view h) {
  if (h.empty()) return false;
  // For "[::1]:8080" the bracket closes at index 4, "::1" is checked character by character, and
  // ":8080" remains as the port.
  if (h.front() == '[') {
    std::size_t close = h.find(']');
    if (close == std::string_view::npos) return false;
    for (char c : h.substr(1, close - 1))
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
    std::string_view rest = h.substr(close + 1);
    return rest.empty() || (rest.front() == ':' && is_port(rest.substr(1)));
  }
  std::size_t colon = h.find(':');
  std::string_view host = h.substr(0, colon);
  if (colon != std::string_view::npos && !is_port(h.substr(colon + 1))) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.')
      ++dots;
    else if (c < '0' || c > '9')
      return false;
  }
  return dots == 3;
}

bool is_127_address(std::string_view h) {
  int parts = 0;
  while (true) {
    std::size_t dot = h.find('.');
    std::string_view part = h.substr(0, dot);
    // At most three digits keeps the value below 1000, and leading zeros are refused because some
    // parsers read them as octal. "127.1" passes each part but ends with two parts, so it fails
    // the final count.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    int v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255 || (parts == 0 && v != 127)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    h.remove_prefix(dot + 1);
  }
  return parts == 4;
}

bool safe_method(std::string_view m) { return m == "GET" || m == "HEAD"; }

}  // namespace

bool is_loopback_origin(std::string_view origin) {
  if (!strip_prefix(origin, "http://") && !strip_prefix(origin, "https://")) return false;
  // A failed strip leaves the view unchanged, so the alternatives can be tried in turn.
  if (!strip_prefix(origin, "127.0.0.1") && !strip_prefix(origin, "localhost") && !strip_prefix(origin, "[::1]"))
    return false;
  return origin.empty() || (origin.front() == ':' && is_port(origin.substr(1)));
}

bool is_loopback_host(std::string_view host) {
  std::string_view name = host;
  if (!host.empty() && host.front() == '[') {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
  } else if (std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
  }
  std::string_view rest = host.substr(name.size());
  if (!rest.empty() && !(rest.front() == ':' && is_port(rest.substr(1)))) return false;
  return iequals(name, "localhost") || name == "[::1]" || is_127_address(name);
}

void CorsPolicy::set_server(std::string host, std::uint16_t port) {
  port_ = port;
  any_interface_ = host == "0.0.0.0" || host == "::" || host == "[::]";
  if (any_interface_) {
    own_origin_.clear();
  } else {
    bool v6 = host.find(':') != std::string::npos && host.front() != '[';
    own_origin_ = v6 ? fmt::format("http://[{}]:{}", host, port) : fmt::format("http://{}:{}", host, port);
  }
}

bool CorsPolicy::origin_allowed(std::string_view origin, std::string_view host_header) const {
  if (is_loopback_origin(origin)) return true;
  // The empty test matters on an all-interfaces bind, where an empty Origin would otherwise equal
  // the cleared own origin.
  if (!own_origin_.empty() && iequals(origin, own_origin_)) return true;
  if (any_interface_ && is_ip_literal_host(host_header)) {
    std::string_view rest = origin;
    if ((strip_prefix(rest, "http://") || strip_prefix(rest, "https://")) && iequals(rest, host_header)) return true;
  }
  return false;
}

std::optional<HttpResponse> CorsPolicy::early(const HttpRequest& req) const {
  const std::string* origin = req.headers.find("Origin");
  if (!origin) return std::nullopt;
  bool allowed = origin_allowed(*origin, req.headers.get("Host"));
  // OPTIONS without this request header is no pre-flight and falls through to the check below.
  if (req.method == "OPTIONS" && req.headers.has("Access-Control-Request-Method")) {
    if (!allowed) return status_response(403);
    HttpResponse res = status_response(200);
    res.headers.set("Access-Control-Allow-Methods", std::string(req.headers.get("Access-Control-Request-Method")));
    // Echo the requested headers, so Authorization and x-api-key pass a pre-flight.
    if (const std::string* h = req.headers.find("Access-Control-Request-Headers"))
      res.headers.set("Access-Control-Allow-Headers", *h);
    // The answer echoes these two request headers, so a cache must keep a separate copy for each
    // combination.
    append_vary(res.headers, "Access-Control-Request-Method");
    append_vary(res.headers, "Access-Control-Request-Headers");
    return res;
  }
  // A GET from a refused origin still runs, but finish leaves out the allow header and the browser
  // keeps the answer from the page.
  if (!allowed && !safe_method(req.method)) return status_response(403);
  return std::nullopt;
}

void CorsPolicy::finish(const HttpRequest& req, HttpResponse& res) const {
  // Set even when no Origin was sent, so a cache does not hand one origin's answer to another.
  append_vary(res.headers, "Origin");
  const std::string* origin = req.headers.find("Origin");
  if (origin && origin_allowed(*origin, req.headers.get("Host")))
    res.headers.set("Access-Control-Allow-Origin", *origin);
}

}  // namespace zeph
