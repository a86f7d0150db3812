// What a route handler sees and answers: a parsed request and a response (body or event stream), free of any
// socket or HTTP library type, so handlers are plain functions that tests and in-process callers can call directly.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zeph {

class EventSource;

// Header fields in arrival order; names compare without regard to case.
class HttpHeaders {
 public:
  void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // Replaces every field of that name with one.
  void set(std::string_view name, std::string value);
  void remove(std::string_view name);
  // The first field of that name.
  const std::string* find(std::string_view name) const;
  std::string_view get(std::string_view name) const {
    const std::string* v = find(name);
    return v ? std::string_view(*v) : std::string_view();
  }
  bool has(std::string_view name) const { return find(name) != nullptr; }
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool iequals(std::string_view a, std::string_view b);

// How reading the body went. The transport never buffers more than the route's limit: a longer body is left
// unread (TooLarge) and the connection closes after the answer.
enum class BodyState : std::uint8_t { Complete, TooLarge, Broken };

struct HttpRequest {
  std::string method;  // "GET", "POST", ... as sent
  std::string target;  // path and query as sent
  std::string path;    // raw (still percent-encoded) path
  std::string query;   // text after "?", empty when none
  HttpHeaders headers;
  std::string body;
  BodyState body_state = BodyState::Complete;
  std::string body_error;  // the transport's text when Broken
  // Captured `:name` segments, raw (percent-decoding is the extractor's job).
  std::vector<std::pair<std::string, std::string>> path_params;
  // The body's keys that its reader read nothing from ("stop_los_pct", "grid[0].sl"), as the body extractor found
  // them: the answer names each, so a misspelt setting never runs on its default without a word.
  mutable std::vector<std::string> unread_keys;
  // The query string's keys that nothing read, named like the body's: every key of the query until the route's
  // query reader takes the ones it knows.
  mutable std::vector<std::string> unread_query_keys;
  // What the route does by default that cannot be undone ("deletes the report"), from its row; empty for the rest.
  // On such a route a key nothing reads, in the body or the query string, refuses the request instead
  // (unread_key_refusal), and so does a body that was not read whole, or that a route reading none could not read
  // as saying nothing (note_unread_body).
  std::string_view destroys{};

  const std::string* path_param(std::string_view name) const;
};

// A body made while it is sent, for answers that grow with the data. The transport asks for the next piece only
// when the client has taken the one before, so an answer holds a few pieces in memory whatever its size, and a
// client that goes away stops the work at the next piece. Pieces are made on the blocking pool, one call at a time;
// an exception ends the answer by closing the connection.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Appends about `want` bytes (or more) to `out`; false once the body is complete, with this call's text the end.
  virtual bool next(std::string& out, std::size_t want) = 0;
};

struct HttpResponse {
  int status = 200;
  HttpHeaders headers;
  std::string body;
  // Set for an event stream: the body is produced by the source as long as the client stays.
  std::shared_ptr<EventSource> events;
  // Set for a streamed body (`body` is then unused). A body that fits one piece is sent like any other.
  std::shared_ptr<BodyStream> stream;
  // The streamed body's exact length when known before it is made (a file): sent with that Content-Length and
  // never compressed. Unknown lengths go out chunked and compressed like other answers.
  std::optional<std::uint64_t> stream_length;
};

// Makes a streamed body whole (for in-process callers and small answers).
void collect_stream(HttpResponse& res);

// Bare status with an empty body.
HttpResponse status_response(int status);
// "text/plain; charset=utf-8".
HttpResponse text_response(int status, std::string text);
// "application/json"; `json` is already-written JSON text.
HttpResponse json_response(int status, std::string json);
// Event stream: "text/event-stream", "Cache-Control: no-cache".
HttpResponse event_stream_response(std::shared_ptr<EventSource> source);

// A response completed later, from any thread, exactly once (later completions are ignored).
class PendingResponse {
 public:
  void complete(HttpResponse response);
  // No answer can be made (memory ran out even for the failure's answer): the connection waiting for it is closed.
  void abandon() noexcept;
  // The transport's continuation, given the response or nothing when it was abandoned; runs at once when that is
  // already known. It must not throw: it runs on the thread that completes.
  void on_complete(std::function<void(std::optional<HttpResponse>)> fn);
  // Blocks until completed (for in-process callers, never on an I/O thread); an abandoned one throws
  // std::bad_alloc, as the memory that ran out would have.
  HttpResponse wait();

 private:
  void settle(std::optional<HttpResponse> response) noexcept;

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<HttpResponse> value_;
  std::function<void(std::optional<HttpResponse>)> fn_;
  bool done_ = false;
  bool abandoned_ = false;
};

// Work that may block (a backtest, a file scan, an outgoing call): the transport runs it on the blocking pool,
// never on an I/O thread.
using BlockingWork = std::function<HttpResponse()>;

// What a handler returns: a response now, work for the blocking pool, or a response that someone completes later.
struct Reply {
  std::variant<HttpResponse, BlockingWork, std::shared_ptr<PendingResponse>> value;

  Reply(HttpResponse r) : value(std::move(r)) {}  // NOLINT: implicit on purpose, handlers `return response;`
  static Reply blocking(BlockingWork work) { return Reply(std::move(work)); }
  static Reply pending(std::shared_ptr<PendingResponse> p) { return Reply(std::move(p)); }

 private:
  explicit Reply(BlockingWork w) : value(std::move(w)) {}
  explicit Reply(std::shared_ptr<PendingResponse> p) : value(std::move(p)) {}
};

// For in-process callers: runs blocking work inline and waits for a pending response.
HttpResponse resolve_reply(Reply reply);

using Handler = std::function<Reply(HttpRequest&)>;

}  // namespace zeph
