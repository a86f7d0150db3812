// The transport-free request pipeline.
#include "server/app.h"

#include <algorithm>
#include <exception>

#include "base/memory_reserve.h"
#include "reports/store_file.h"
#include "server/envelope.h"
#include "server/exception_answer.h"
#include "server/extract.h"
#include "server/static_files.h"

namespace zeph {

// Takes a request from its head to a finished answer without touching sockets. `handle` matches
// the route, applies the refusals that `head_answer` can give before the body arrives, runs the
// handler and wraps its reply, so that notices and warnings are added wherever the answer is made.
// `finish` or `finish_stream` then settles compression before the CORS headers. `call` chains the
// early answer, `handle` and `finish` for in-process callers. Routing reads `req.path`, so the
// target must have been split first.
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

std::optional<std::string> take_absolute_form(std::string& target) {
  std::size_t scheme = 0;
  for (std::string_view s : {"http://", "https://"})
    if (target.size() > s.size() && iequals(std::string_view(target).substr(0, s.size()), s)) scheme = s.size();
  if (scheme == 0) return std::nullopt;
  // With no slash or question mark the search gives npos, the largest value, so the minimum makes
  // the authority run to the end.
  const std::size_t end = std::min(target.find_first_of("/?", scheme), target.size());
  std::string authority = target.substr(scheme, end - scheme);
  std::string rest = target.substr(end);
  target = rest.starts_with('/') ? std::move(rest) : "/" + rest;
  return authority;
}

bool HttpApp::in_api(std::string_view path) const {
  const std::string& p = options_.api_prefix;
  // The prefix must end at a segment boundary: with "/api", both "/api" and "/api/x" are inside,
  // but "/apix" is not.
  return path.size() >= p.size() && path.substr(0, p.size()) == p && (path.size() == p.size() || path[p.size()] == '/');
}

std::size_t HttpApp::body_limit(const HttpRequest& head) const {
  RouteMatch m = router_.match(head.method, head.path);
  return m.kind == RouteMatch::Kind::Found ? m.route->options.body_limit : kDefaultBodyLimit;
}

std::optional<HttpResponse> HttpApp::route_refusal(const HttpRequest& req, const RouteMatch& m) const {
  // One line in the envelope the API's other refusals use: an empty body leaves a caller guessing at a typo.
  if (m.kind == RouteMatch::Kind::NotFound)
    return error_envelope(404, "No API route " + std::string(req.path) + "; GET /api/endpoints lists them");
  if (m.kind == RouteMatch::Kind::MethodNotAllowed) {
    HttpResponse res =
        error_envelope(405, "Method " + std::string(req.method) + " is not allowed on " + std::string(req.path) +
                                "; allowed: " + m.allow);
    res.headers.set("Allow", m.allow);
    return res;
  }
  // `m.route` is read without a check here, and by the callers once this function returns nothing,
  // so a match without a route must have been answered above.
  const RouteOptions& ro = m.route->options;
  bool needs_key = ro.key_check == KeyCheck::Always ||
                   (ro.key_check == KeyCheck::Writes && req.method != "GET" && req.method != "HEAD");
  // Without a configured key no request is asked for one, whatever its route says.
  if (options_.api_key && needs_key && !ensure_api_authorized(options_.api_key, req.headers))
    return ro.key_refusal ? ro.key_refusal() : unauthorized_envelope();
  return std::nullopt;
}

std::optional<HttpResponse> HttpApp::head_answer(const HttpRequest& head) const {
  if (!in_api(head.path)) {
    // What is let through here is left to `handle`, which serves the file or, without a static
    // folder, answers 404.
    if (options_.static_dir && head.method != "GET" && head.method != "HEAD") return static_method_refusal();
    return std::nullopt;
  }
  RouteMatch m = router_.match(head.method, head.path);
  if (auto refused = route_refusal(head, m)) return refused;
  if (m.route->options.json_body) {
    HttpRequest probe;  // the content-type check of the body extractor, on the head alone
    if (const std::string* ct = head.headers.find("Content-Type")) probe.headers.add("Content-Type", *ct);
    if (auto r = json_body_precheck(probe)) return refuse(*r);
  }
  return std::nullopt;
}

namespace {

// The route's own work, wherever it runs: notices left by earlier work of the thread are not its own.
Reply noting_set_asides(Reply reply) {
  // An answer that is already there was made on this thread, so its notices are collected at once;
  // blocking work must clear and collect them on the thread that runs it.
  if (auto* res = std::get_if<HttpResponse>(&reply.value)) return with_set_aside_notices(std::move(*res));
  if (auto* work = std::get_if<BlockingWork>(&reply.value))
    return Reply::blocking([work = std::move(*work)] {
      (void)take_set_aside_notices();
      return with_set_aside_notices(work());
    });
  return reply;
}

// The keys of the request's body and query string that nothing read, named in its answer wherever the answer is made.
Reply noting_unread_keys(Reply reply, const HttpRequest& req) {
  if (req.unread_keys.empty() && req.unread_query_keys.empty()) return reply;
  // Built now and moved into the closures below, so that deferred work doesn't refer back to
  // `req`.
  std::vector<std::string> warnings = unread_key_warnings(req.unread_keys, req.unread_query_keys);
  if (auto* res = std::get_if<HttpResponse>(&reply.value)) return with_answer_warnings(std::move(*res), warnings);
  if (auto* work = std::get_if<BlockingWork>(&reply.value))
    return Reply::blocking([work = std::move(*work), warnings = std::move(warnings)] {
      return with_answer_warnings(work(), warnings);
    });
  auto later = std::get<std::shared_ptr<PendingResponse>>(std::move(reply.value));
  // The caller gets this second pending response instead of the handler's own; it completes with
  // the warnings added, or is abandoned when the first one ends without an answer.
  auto named = std::make_shared<PendingResponse>();
  later->on_complete([named, warnings = std::move(warnings)](std::optional<HttpResponse> res) {
    if (!res) return named->abandon();
    try {
      named->complete(with_answer_warnings(std::move(*res), warnings));
    } catch (...) {
      named->abandon();  // the warnings could not be added: no memory for the answer
    }
  });
  return Reply::pending(std::move(named));
}

}  // namespace

Reply HttpApp::handle(HttpRequest& req) const {
  // Given back by the last request that ran out of memory, if any.
  hold_memory_reserve();
  try {
    if (in_api(req.path)) {
      RouteMatch m = router_.match(req.method, req.path);
      if (auto refused = route_refusal(req, m)) return std::move(*refused);
      req.path_params = std::move(m.params);
      (void)take_set_aside_notices();
      req.unread_keys.clear();
      // The handler has to take the keys it reads off this list before it returns:
      // `noting_unread_keys` looks at it right afterwards, even when the answer itself is made
      // later.
      req.unread_query_keys = form_keys(req.query);
      req.destroys = m.route->options.destroys;
      // A request that deletes must have been read whole: what was cut off or left unread may have said otherwise.
      if (!req.destroys.empty())
        if (auto r = body_read_refusal(req)) return refuse(*r);
      if (m.route->options.reads_no_body)
        if (auto r = note_unread_body(req)) return refuse(*r);
      Reply reply = noting_set_asides(m.route->handler(req));
      return m.route->options.bare_answer ? std::move(reply) : noting_unread_keys(std::move(reply), req);
    }
    if (!options_.static_dir) return text_response(404, "Not found: this server serves only the API under /api\n");
    if (req.method != "GET" && req.method != "HEAD") return static_method_refusal();
    // File reads block: they run on the blocking pool, never on an I/O thread.
    HttpRequest file_req;
    // The work may run after `handle` has returned, so it owns a small request with just the
    // method, path and range, and its own copy of the root.
    file_req.method = req.method;
    file_req.path = req.path;
    if (const std::string* range = req.headers.find("Range")) file_req.headers.add("Range", *range);
    return Reply::blocking([root = *options_.static_dir, file_req = std::move(file_req)] {
      return serve_static(root, file_req);
    });
  } catch (const std::exception& e) {
    // Catches what is thrown while `handle` itself runs; an exception from deferred work surfaces
    // where that work is run.
    return exception_response(e);
  }
}

void HttpApp::finish(const HttpRequest& req, HttpResponse& res) const {
  compress_response(req.headers.get("Accept-Encoding"), res, options_.levels);
  cors_.finish(req, res);
}

std::pair<ContentEncoding, int> HttpApp::finish_stream(const HttpRequest& req, HttpResponse& res) const {
  ContentEncoding e = ContentEncoding::Identity;
  // A body of known length is left alone, since compressing it would make that length wrong. The
  // size given to `compressible` is the largest possible one, so the rule against small bodies
  // doesn't apply.
  if (!res.stream_length && !res.headers.has("Content-Encoding") &&
      compressible(res.headers.get("Content-Type"), std::size_t(-1))) {
    append_vary(res.headers, "Accept-Encoding");
    e = choose_encoding(req.headers.get("Accept-Encoding"));
    if (e != ContentEncoding::Identity) res.headers.set("Content-Encoding", std::string(encoding_name(e)));
  }
  cors_.finish(req, res);
  // For Identity the level is meaningless, and `StreamCompressor` ignores it.
  return {e, level_for(e, options_.levels)};
}

bool HttpApp::finish_is_heavy(const HttpRequest& req, const HttpResponse& res) const {
  return res.body.size() >= kHeavyCompressionBytes && will_compress(req.headers.get("Accept-Encoding"), res);
}

HttpResponse HttpApp::call(HttpRequest req) const {
  // A caller that has filled in the path itself keeps its path and query.
  if (req.path.empty() && !req.target.empty()) split_target(req);
  HttpResponse res;
  if (auto early_answer = early(req)) {
    res = std::move(*early_answer);
  } else {
    // `resolve_reply` is inside the try because deferred work runs there, beyond the reach of the
    // catch in `handle`. Early answers and error answers pass through `finish` as well.
    try {
      res = resolve_reply(handle(req));
    } catch (const std::exception& e) {
      res = exception_response(e);
    }
  }
  finish(req, res);
  return res;
}

}  // namespace zeph
