// Browser access: only loopback origins (http or https, 127.0.0.1, localhost, [::1], any port) and the server's own
// origin are granted; a state-changing request from any other origin is refused before its handler.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/http.h"

namespace zeph {

class CorsPolicy {
 public:
  // The address the server is bound to; on an all-interfaces address the own origin is taken from a Host header
  // that is an IP literal (a name there could be a rebinding attack).
  void set_server(std::string host, std::uint16_t port);

  bool origin_allowed(std::string_view origin, std::string_view host_header) const;

  // A pre-flight answer, or 403 for a non-GET request from a refused origin; nullopt lets the request through.
  std::optional<HttpResponse> early(const HttpRequest& req) const;
  // Adds the CORS headers to an answer (every answer, errors included).
  void finish(const HttpRequest& req, HttpResponse& res) const;

 private:
  std::string own_origin_;  // "http://host:port"; empty on an all-interfaces bind
  bool any_interface_ = false;
  std::uint16_t port_ = 0;
};

bool is_loopback_origin(std::string_view origin);

// A Host header naming this machine's loopback interface: "localhost", a 127.x.x.x address or "[::1]", with any port.
// A server bound to loopback answers nothing else, so a foreign name that resolves to 127.0.0.1 (DNS rebinding)
// cannot turn a browser into a reader of the API.
bool is_loopback_host(std::string_view host);

}  // namespace zeph
