// Request and response helpers shared by handlers and the transport.
#include "server/http.h"

#include <algorithm>
#include <new>

#include "server/event_stream.h"

namespace zeph {

namespace {
// Maps only ASCII A-Z, whatever the locale: 'C' becomes 'c', while digits, '-' and bytes above 127
// pass unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// The new field goes to the end, not to the old one's place: setting "a" on fields A, B leaves B,
// a.
void HttpHeaders::set(std::string_view name, std::string value) {
  remove(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void HttpHeaders::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return iequals(f.first, name); });
}

// The pointer refers into fields_, so adding, setting or removing a field can leave it dangling.
const std::string* HttpHeaders::find(std::string_view name) const {
  for (const auto& f : fields_)
    if (iequals(f.first, name)) return &f.second;
  return nullptr;
}

// Unlike header names, parameter names must match in case; the first match wins.
const std::string* HttpRequest::path_param(std::string_view name) const {
  for (const auto& p : path_params)
    if (p.first == name) return &p.second;
  return nullptr;
}

HttpResponse status_response(int status) {
  HttpResponse r;
  r.status = status;
  return r;
}

HttpResponse text_response(int status, std::string text) {
  HttpResponse r;
  r.status = status;
  r.headers.set("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(text);
  return r;
}

HttpResponse json_response(int status, std::string json) {
  HttpResponse r;
  r.status = status;
  r.headers.set("Content-Type", "application/json");
  r.body = std::move(json);
  return r;
}

HttpResponse event_stream_response(std::shared_ptr<EventSource> source) {
  HttpResponse r;
  r.status = 200;
  r.headers.set("Content-Type", "text/event-stream");
  r.headers.set("Cache-Control", "no-cache");
  r.events = std::move(source);
  return r;
}

void PendingResponse::complete(HttpResponse response) { settle(std::move(response)); }

void PendingResponse::abandon() noexcept { settle(std::nullopt); }

// Either hands the outcome to a continuation already registered, or keeps it in value_ or
// abandoned_ for a later on_complete() or wait(). An empty response means abandoned.
void PendingResponse::settle(std::optional<HttpResponse> response) noexcept {
  std::function<void(std::optional<HttpResponse>)> fn;
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    if (fn_) {
      // Taken out under the lock but called after it is released, so a continuation that uses this
      // object again does not deadlock on mu_.
      fn = std::move(fn_);
      fn_ = nullptr;
    } else if (response) {
      value_ = std::move(response);
    } else {
      abandoned_ = true;
    }
  }
  if (fn) fn(std::move(response));
  cv_.notify_all();
}

void PendingResponse::on_complete(std::function<void(std::optional<HttpResponse>)> fn) {
  std::optional<HttpResponse> ready;
  {
    std::lock_guard lock(mu_);
    if (value_) {
      // Moved out because the response has a single taker; reset() is needed since a moved-from
      // optional still counts as holding a value.
      ready = std::move(value_);
      value_.reset();
    } else if (!abandoned_) {
      fn_ = std::move(fn);
      return;
    }
  }
  fn(std::move(ready));
}

HttpResponse PendingResponse::wait() {
  std::unique_lock lock(mu_);
  // The predicate covers an outcome that came before the wait as well as spurious wakeups.
  cv_.wait(lock, [&] { return value_.has_value() || abandoned_; });
  if (!value_) throw std::bad_alloc();
  HttpResponse r = std::move(*value_);
  value_.reset();
  return r;
}

void collect_stream(HttpResponse& res) {
  if (!res.stream) return;
  // Taking the stream out first leaves res an ordinary response with a plain body.
  std::shared_ptr<BodyStream> stream = std::move(res.stream);
  res.stream_length.reset();
  res.body.clear();
  // Each call appends about 1 MiB (1 << 20 bytes); the one returning false may append the last
  // text too.
  while (stream->next(res.body, std::size_t{1} << 20)) {
  }
}

HttpResponse resolve_reply(Reply reply) {
  HttpResponse res;
  if (auto* r = std::get_if<HttpResponse>(&reply.value))
    res = std::move(*r);
  else if (auto* w = std::get_if<BlockingWork>(&reply.value))
    res = (*w)();
  else
    res = std::get<std::shared_ptr<PendingResponse>>(reply.value)->wait();
  // Applies to all three kinds of reply, since any of them can carry a streamed body.
  collect_stream(res);
  return res;
}

}  // namespace zeph
