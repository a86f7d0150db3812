// Sessions, streams and the two endpoint routes.
#include "mcp/transport.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/crypto_setup.h"
#include "base/test_gate.h"
#include "base/thread_start.h"
#include "mcp/instructions.h"
#include "mcp/tool_result.h"
#include "notebook/context_pack.h"
#include "notebook/mnema_bridge.h"
#include "reports/reports_store.h"
#include "server/cors.h"
#include "server/envelope.h"
#include "server/extract.h"
#include "server/jobs.h"
#include "server/route_table.h"
#include "server/state.h"

namespace zeph {

// ---- work pool ----

McpWorkPool::McpWorkPool(std::size_t threads) {
  start_threads(
      "mcp", threads_, threads, [this](std::size_t) { return [this] { run(); }; },
      [this] {
        std::lock_guard lock(mu_);
        stop_ = true;
        cv_.notify_all();
      });
}

McpWorkPool::~McpWorkPool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void McpWorkPool::submit(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void McpWorkPool::run() {
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

// ---- streams ----

std::size_t mcp_session_queue_bytes() {
  const char* v = std::getenv("ZEPH_MCP_SESSION_QUEUE_BYTES");
  if (!v || !*v) return kDefaultSessionQueueBytes;
  std::size_t n = 0;
  for (const char* c = v; *c; ++c) {
    if (*c < '0' || *c > '9' || n > (SIZE_MAX - 9) / 10) return kDefaultSessionQueueBytes;
    n = n * 10 + static_cast<std::size_t>(*c - '0');
  }
  return std::max<std::size_t>(n, 1);
}

McpStream::McpStream(std::string session_id, std::size_t max_bytes)
    : session_id_(std::move(session_id)), max_bytes_(max_bytes) {}

// Events go out in batches of about this many bytes, so a batch of large replies is never copied whole.
constexpr std::size_t kBatchBytes = 256 * 1024;

EventPoll McpStream::poll(std::string& out, const std::function<void()>& wake) {
  std::function<void()> room;
  EventPoll result;
  {
    std::lock_guard lock(mu_);
    // Asked again: what was handed out last time is written, and its room is free.
    if (writing_bytes_ > 0) room = room_freed_locked();
    writing_bytes_ = 0;
    waker_ = wake;
    if (cut_) return {EventPoll::Kind::End, {}};
    const std::size_t before = out.size();
    if (!started_) {
      started_ = true;
      append_sse_event(out, "endpoint", "/api/mcp/messages?sessionId=" + session_id_);
    }
    for (std::size_t n = 0; n < 64 && !queue_.empty() && out.size() - before < kBatchBytes; ++n) {
      append_sse_event(out, "message", queue_.front());
      queued_bytes_ -= queue_.front().size();
      writing_bytes_ += queue_.front().size();
      queue_.pop_front();
    }
    const bool wrote = out.size() > before;
    if (!queue_.empty() || (!ended_ && wrote))
      result = {EventPoll::Kind::Ready, {}};
    else if (ended_)
      result = {EventPoll::Kind::End, {}};
    else
      result = {EventPoll::Kind::Pending, {}};
  }
  if (room) room();
  return result;
}

bool McpStream::abandoned() const {
  std::lock_guard lock(mu_);
  return cut_;
}

std::function<void()> McpStream::room_freed_locked() {
  if (!waiting_) return {};
  waiting_ = false;
  return room_fn_;
}

bool McpStream::push(std::string reply, bool admitted) {
  std::function<void()> wake;
  std::vector<Call> withdrawn;
  bool taken = false;
  std::size_t held = 0;
  std::size_t dropped = 0;
  {
    std::lock_guard lock(mu_);
    if (ended_) return false;
    // Only replies the transport has not taken count here: one being written to a reader (an admitted answer may
    // be larger than the bound) says nothing about whether the client reads.
    held = queued_bytes_;
    if (!admitted && held > 0 && held + reply.size() > max_bytes_) {
      dropped = queue_.size() + 1;
      withdrawn = end_locked(true);
    } else if (queue_.size() >= kQueueCapacity) {
      ended_ = true;  // a client this far behind has lost track; it reconnects
    } else {
      queued_bytes_ += reply.size();
      queue_.push_back(std::move(reply));
      taken = true;
    }
    wake = waker_;
  }
  if (dropped > 0) {
    report_cut(held, reply.size(), dropped, withdrawn, wake);
  } else if (wake) {
    wake();
  }
  return taken;
}

void McpStream::report_cut(std::size_t held, std::size_t more, std::size_t dropped, const std::vector<Call>& withdrawn,
                           const std::function<void()>& wake) {
  std::fputs(fmt::format("mcp session {}: stream cut, its client is not reading: {} bytes of replies waiting and "
                         "{} more would pass the {}-byte bound (ZEPH_MCP_SESSION_QUEUE_BYTES); {} replies dropped, {} "
                         "calls withdrawn\n",
                         session_id_, held, more, max_bytes_, dropped, withdrawn.size())
                 .c_str(),
             stderr);
  withdraw(withdrawn);
  if (wake) wake();
}

std::uint64_t McpStream::next_ticket() {
  std::lock_guard lock(mu_);
  return ++ticket_seq_;
}

Admission McpStream::reserve(std::uint64_t ticket, std::size_t bytes) {
  // Test-only: while this gate is closed every answer waits as for room, so a test holds a call paused for as long
  // as it needs.
  const bool held = test_gate_closed("mcp_answer_room");
  std::lock_guard lock(mu_);
  if (ended_) return Admission::Refused;
  if (held) {
    waiting_ = true;
    return Admission::Wait;
  }
  const std::size_t unwritten = queued_bytes_ + writing_bytes_;
  const std::size_t total = unwritten + arriving_bytes_ + bytes;
  // The oldest answer arriving goes on once everything before it is written, so answers never wait on each other
  // and one larger than the bound still reaches a client that reads; younger ones leave it half the bound.
  const bool first = arriving_.empty() || arriving_.begin()->first >= ticket;
  const bool admitted = first ? unwritten == 0 || total <= max_bytes_ : total <= max_bytes_ / 2;
  if (!admitted) {
    waiting_ = true;
    return Admission::Wait;
  }
  arriving_[ticket] += bytes;
  arriving_bytes_ += bytes;
  return Admission::Granted;
}

std::size_t McpStream::release(std::uint64_t ticket) {
  std::function<void()> room;
  std::size_t bytes = 0;
  {
    std::lock_guard lock(mu_);
    auto it = arriving_.find(ticket);
    if (it == arriving_.end()) return 0;
    bytes = it->second;
    arriving_bytes_ -= std::min(bytes, arriving_bytes_);
    arriving_.erase(it);
    room = room_freed_locked();
  }
  if (room) room();
  return bytes;
}

void McpStream::on_room(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  room_fn_ = std::move(fn);
}

bool McpStream::ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

std::size_t McpStream::held_bytes() const {
  std::lock_guard lock(mu_);
  return queued_bytes_ + writing_bytes_;
}

std::vector<McpStream::Call> McpStream::end_locked(bool cut) {
  ended_ = true;
  if (cut) {
    cut_ = true;
    std::deque<std::string>().swap(queue_);
    queued_bytes_ = 0;
  }
  std::vector<Call> calls;
  calls.reserve(calls_.size());
  for (auto& [id, call] : calls_) calls.push_back(std::move(call));
  calls_.clear();
  return calls;
}

void McpStream::close() {
  std::vector<Call> calls;
  std::function<void()> room;
  std::size_t unwritten = 0;
  std::size_t waiting = 0;
  {
    std::lock_guard lock(mu_);
    unwritten = queued_bytes_ + writing_bytes_;
    waiting = arriving_.size();
    calls = end_locked(false);
    waker_ = nullptr;
    // Answers waiting for room hear that there is none to come.
    room = room_freed_locked();
  }
  // A client gone with replies unwritten was not reading them (the write time-out, or its own hang-up).
  if (unwritten > 0 && !calls.empty())
    std::fputs(fmt::format("mcp session {}: stream closed with {} bytes of replies unwritten and {} answers "
                           "arriving; {} calls withdrawn\n",
                           session_id_, unwritten, waiting, calls.size())
                   .c_str(),
               stderr);
  withdraw(calls);
  if (room) room();
}

void McpStream::withdraw(const std::vector<Call>& calls) {
  if (calls.empty()) return;
  std::function<void(const std::string&)> fn;
  {
    std::lock_guard lock(mu_);
    fn = withdraw_fn_;
  }
  for (const auto& call : calls) {
    call.withdrawn->store(true);
    if (fn) fn(call.caller);
  }
}

void McpStream::on_withdraw(std::function<void(const std::string& caller)> fn) {
  std::lock_guard lock(mu_);
  withdraw_fn_ = std::move(fn);
}

McpStream::Call McpStream::begin_call(const std::string& id) {
  Call call{std::make_shared<std::atomic<bool>>(false), {}};
  std::lock_guard lock(mu_);
  call.caller = fmt::format("{}-{}", session_id_, ++call_seq_);
  // A stream already over answers nobody: the request is withdrawn before it starts.
  if (ended_)
    call.withdrawn->store(true);
  else
    calls_[id] = call;
  return call;
}

bool McpStream::end_call(const std::string& id, const Call& call) {
  std::lock_guard lock(mu_);
  // An agent that reused the id for a newer request keeps that one's entry.
  if (auto it = calls_.find(id); it != calls_.end() && it->second.withdrawn == call.withdrawn) calls_.erase(it);
  return call.withdrawn->load();
}

bool McpStream::cancel_call(const std::string& id) {
  std::vector<Call> calls;
  {
    std::lock_guard lock(mu_);
    auto it = calls_.find(id);
    if (it == calls_.end()) return false;
    calls.push_back(it->second);
    calls_.erase(it);
  }
  withdraw(calls);
  return true;
}

namespace {

// The transport's hold on a stream: dropped when the client has gone, which closes the session at once, though
// calls still in flight keep the stream itself.
class McpStreamReader final : public EventSource {
 public:
  explicit McpStreamReader(std::shared_ptr<McpStream> stream) : stream_(std::move(stream)) {}
  ~McpStreamReader() override { stream_->close(); }
  McpStreamReader(const McpStreamReader&) = delete;
  McpStreamReader& operator=(const McpStreamReader&) = delete;
  EventPoll poll(std::string& out, const std::function<void()>& wake) override { return stream_->poll(out, wake); }
  bool abandoned() const override { return stream_->abandoned(); }

 private:
  std::shared_ptr<McpStream> stream_;
};

}  // namespace

// ---- hub ----

namespace {

std::string random_session_id() {
  std::array<unsigned char, 16> bytes{};
  if (!random_bytes(bytes))
    throw std::runtime_error("no random bytes for a session id");
  std::string hex;
  hex.reserve(32);
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

}  // namespace

McpHub::McpHub(McpOptions options) : options_(options), pool_(options.work_threads) {}

McpHub::~McpHub() { http_->shutdown(); }

std::pair<std::string, std::shared_ptr<McpStream>> McpHub::open() {
  std::string id = random_session_id();
  auto stream = std::make_shared<McpStream>(id, options_.session_queue_bytes);
  std::lock_guard lock(mu_);
  // Sessions whose stream is gone leave here, so the map stays as large as the streams that are open.
  std::erase_if(sessions_, [](const auto& entry) {
    auto s = entry.second.lock();
    return !s || s->ended();
  });
  sessions_[id] = stream;
  return {std::move(id), std::move(stream)};
}

std::shared_ptr<McpStream> McpHub::find(std::string_view session_id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return nullptr;
  auto s = it->second.lock();
  if (!s || s->ended()) return nullptr;
  return s;
}

std::size_t McpHub::open_sessions() {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (auto& [id, weak] : sessions_)
    if (auto s = weak.lock(); s && !s->ended()) ++n;
  return n;
}

// ---- routes ----

namespace {

bool foreign_origin(const HttpRequest& req) {
  const std::string* origin = req.headers.find("origin");
  if (!origin) return false;
  if (is_loopback_origin(*origin)) return false;
  const std::string_view host = req.headers.get("host");
  return !(*origin == "http://" + std::string(host) || *origin == "https://" + std::string(host));
}

}  // namespace

Reply mcp_sse_handler(HttpRequest& req, McpHub& hub, const std::shared_ptr<AppStateCli>& state) {
  if (foreign_origin(req)) return error_envelope(403, "Origin not allowed.");
  auto [id, stream] = hub.open();
  // A withdrawn request stops the job its route started, as POST /api/jobs/<id>/cancel would, and its call in
  // flight, whose route may be no job at all.
  stream->on_withdraw([jobs = std::weak_ptr<JobRegistry>(state->jobs),
                       http = std::weak_ptr<McpHttpClient>(hub.http())](const std::string& caller) {
    if (auto j = jobs.lock()) j->cancel_caller(caller);
    if (auto h = http.lock()) h->wake();
  });
  // Answers paused for room ask again as soon as the client has read what was ahead of them.
  stream->on_room([http = std::weak_ptr<McpHttpClient>(hub.http())] {
    if (auto h = http.lock()) h->wake();
  });
  return event_stream_response(std::make_shared<McpStreamReader>(std::move(stream)));
}

namespace {

std::optional<std::string> session_of(const HttpRequest& req) { return query_param(req, "sessionId"); }

}  // namespace

Reply mcp_messages_handler(HttpRequest& req, const McpContext& ctx, const std::shared_ptr<McpHub>& hub) {
  if (foreign_origin(req)) return error_envelope(403, "Origin not allowed.");
  if (auto r = json_body_precheck(req)) return refuse(*r);
  // A reply without a session would have to go to every open stream, where another agent waiting on the same id
  // takes it as its own: such a message is refused before anything runs.
  std::optional<std::string> session_id = session_of(req);
  if (!session_id) return text_response(400, "sessionId is required");
  std::shared_ptr<McpStream> stream = hub->find(*session_id);
  if (!stream) return text_response(404, "Unknown or closed MCP session.");
  // A body that is no request is answered like any message: its JSON-RPC error on the session's stream.
  auto request = read_mcp_message(req.body);
  if (!request) {
    stream->push(std::move(request.error()));
    return status_response(202);
  }
  // The session id is all the transport reads of the URL: a tool that deletes refuses the rest.
  request->unread_keys.query = req.unread_query_keys;
  if (request->method == "notifications/cancelled" && request->params && request->params->is_object())
    if (auto it = request->params->find("requestId"); it != request->params->end()) stream->cancel_call(it->dump());
  McpContext with_hub = ctx;
  with_hub.http = hub->http();
  // A request (not a notification) can be withdrawn until its reply is ready.
  std::string call_id;
  McpStream::Call call;
  if (request->id && mcp_request_is_valid(*request)) {
    call_id = request->id->dump();
    call = stream->begin_call(call_id);
    with_hub.cancelled = call.withdrawn;
    with_hub.caller = call.caller;
  }
  // The request's answers ask its session for room, which is handed back when its reply is queued or dropped.
  const std::uint64_t ticket = stream->next_ticket();
  with_hub.admit = [weak = std::weak_ptr<McpStream>(stream), ticket](std::size_t bytes) {
    auto s = weak.lock();
    return s ? s->reserve(ticket, bytes) : Admission::Refused;
  };
  // Weak: a call still in flight when the server stops must not keep the hub (and its client) alive.
  with_hub.run_work = [weak = std::weak_ptr<McpHub>(hub)](std::function<void()> work) {
    if (auto h = weak.lock())
      h->pool().submit(std::move(work));
    else
      work();
  };
  // The POST is answered now, whatever the call takes: the reply travels on the stream, and a client's wait for
  // the POST's answer (Node's fetch gives up on headers after 300 s) never bounds a call.
  dispatch_mcp_request(with_hub, *request, [stream, call_id, call, ticket](std::optional<std::string> reply) {
    const bool admitted = stream->release(ticket) > 0;
    const bool dropped = call.withdrawn && stream->end_call(call_id, call);
    if (reply && !dropped) stream->push(std::move(*reply), admitted);
  });
  return status_response(202);
}

nlohmann::json context_pack_research_plan(AppStateCli& state) {
  // Each list is copied under its own lock, released before the next; the pack and the memory lookup run on copies.
  std::vector<Report> reports = current_reports(state.reports, reports_file_path(state.store));
  std::vector<Hypothesis> cards;
  {
    std::lock_guard lock(state.hypotheses.mu);
    cards = state.hypotheses.value;
  }
  AgentContextPack pack = build_agent_context_pack(reports, cards, state.store);
  attach_brain_section(pack);
  return std::move(pack.research_plan);
}

void install_mcp_routes(ApiHandlerRegistry& handlers, ResearchPlanFn research_plan, McpOptions options) {
  if (!research_plan) research_plan = context_pack_research_plan;
  auto hub = std::make_shared<McpHub>(options);
  using State = std::shared_ptr<AppStateCli>;
  handlers
      .install("GET", "/mcp/sse",
               [hub](const State& s) -> Handler {
                 return [hub, s](HttpRequest& req) { return mcp_sse_handler(req, *hub, s); };
               })
      .install("POST", "/mcp/messages",
               [hub, research_plan](const State& s) -> Handler {
                 McpContext ctx{.state = s, .research_plan = research_plan};
                 return [hub, ctx](HttpRequest& req) { return mcp_messages_handler(req, ctx, hub); };
               })
      .install("GET", "/ai-instructions", [research_plan](const State& s) -> Handler {
        McpContext ctx{.state = s, .research_plan = research_plan};
        return [ctx](HttpRequest& req) { return ai_instructions_handler_cli(req, ctx); };
      });
}

}  // namespace zeph
