// The transport-free request pipeline.
#include "server/app.h"

#include <exception>

#include "server/envelope.h"
#include "server/static_files.h"

namespace zeph {

HttpApp::HttpApp(Router router, AppOptions options) : router_(std::move(router)), options_(std::move(options)) {}

void split_target(HttpRequest& req) {
  std::size_t q = req.target.find('?');
  if (q == std::string::npos) {
    req.path = req.target;
    req.query.clear();
  } else {
    req.path = req.target.substr(0, q);
    req.query = req.target.substr(q + 1);
  }
}

bool HttpApp::in_api(std::string_view path) const {
  const std::string& p = options_.api_prefix;
  return path.size() >= p.size() && path.substr(0, p.size()) == p && (path.size() == p.size() || path[p.size()] == '/');
}

std::size_t HttpApp::body_limit(const HttpRequest& head) const {
  RouteMatch m = router_.match(head.method, head.path);
  return m.kind == RouteMatch::Kind::Found ? m.route->options.body_limit : kDefaultBodyLimit;
}

Reply HttpApp::handle(HttpRequest& req) const {
  try {
    if (in_api(req.path)) {
      RouteMatch m = router_.match(req.method, req.path);
      if (m.kind == RouteMatch::Kind::NotFound) return status_response(404);
      if (m.kind == RouteMatch::Kind::MethodNotAllowed) return status_response(405);
      const RouteOptions& ro = m.route->options;
      bool needs_key = ro.key_check == KeyCheck::Always ||
                       (ro.key_check == KeyCheck::Writes && req.method != "GET" && req.method != "HEAD");
      if (options_.api_key && needs_key && !ensure_api_authorized(options_.api_key, req.headers))
        return ro.key_refusal ? ro.key_refusal() : unauthorized_envelope();
      req.path_params = std::move(m.params);
      return m.route->handler(req);
    }
    if (!options_.static_dir) return status_response(404);
    return serve_static(*options_.static_dir, req);
  } catch (const std::exception& e) {
    return text_response(500, e.what());
  }
}

void HttpApp::finish(const HttpRequest& req, HttpResponse& res) const {
  compress_response(req.headers.get("Accept-Encoding"), res, options_.levels);
  cors_.finish(req, res);
}

HttpResponse HttpApp::call(HttpRequest req) const {
  if (req.path.empty() && !req.target.empty()) split_target(req);
  HttpResponse res;
  if (auto early_answer = early(req)) {
    res = std::move(*early_answer);
  } else {
    try {
      res = resolve_reply(handle(req));
    } catch (const std::exception& e) {
      res = text_response(500, e.what());
    }
  }
  finish(req, res);
  return res;
}

}  // namespace zeph
