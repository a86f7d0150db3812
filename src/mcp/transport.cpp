// Sessions, streams and the two endpoint routes.
#include "mcp/transport.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <array>

#include "mcp/instructions.h"
#include "mcp/tool_result.h"
#include "notebook/context_pack.h"
#include "notebook/mnema_bridge.h"
#include "reports/reports_store.h"
#include "server/cors.h"
#include "server/envelope.h"
#include "server/extract.h"
#include "server/route_table.h"
#include "server/state.h"

namespace zeph {

// ---- work pool ----

McpWorkPool::McpWorkPool(std::size_t threads) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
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

McpStream::McpStream(std::string endpoint_path) : endpoint_(std::move(endpoint_path)) {}

EventPoll McpStream::poll(std::string& out, const std::function<void()>& wake) {
  std::lock_guard lock(mu_);
  bool wrote = false;
  if (!started_) {
    started_ = true;
    append_sse_event(out, "endpoint", endpoint_);
    wrote = true;
  }
  for (std::size_t n = 0; n < 64 && !queue_.empty(); ++n) {
    append_sse_event(out, "message", queue_.front());
    queue_.pop_front();
    wrote = true;
  }
  if (!queue_.empty()) return {EventPoll::Kind::Ready, {}};
  if (ended_) return {EventPoll::Kind::End, {}};
  if (wrote) return {EventPoll::Kind::Ready, {}};
  waker_ = wake;
  return {EventPoll::Kind::Pending, {}};
}

bool McpStream::push(std::string_view reply) {
  std::function<void()> wake;
  bool taken;
  {
    std::lock_guard lock(mu_);
    if (ended_) return false;
    if (queue_.size() >= kQueueCapacity) {
      ended_ = true;  // a client this far behind has lost track; it reconnects
      taken = false;
    } else {
      queue_.emplace_back(reply);
      taken = true;
    }
    wake = std::move(waker_);
    waker_ = nullptr;
  }
  if (wake) wake();
  return taken;
}

bool McpStream::ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

std::shared_ptr<std::atomic<bool>> McpStream::begin_call(const std::string& id) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  calls_[id] = flag;
  return flag;
}

bool McpStream::end_call(const std::string& id, const std::shared_ptr<std::atomic<bool>>& flag) {
  std::lock_guard lock(mu_);
  // An agent that reused the id for a newer request keeps that one's entry.
  if (auto it = calls_.find(id); it != calls_.end() && it->second == flag) calls_.erase(it);
  return flag->load();
}

bool McpStream::cancel_call(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = calls_.find(id);
  if (it == calls_.end()) return false;
  it->second->store(true);
  return true;
}

// ---- hub ----

namespace {

std::string random_session_id() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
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
  auto stream = std::make_shared<McpStream>("/api/mcp/messages?sessionId=" + id);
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

Reply mcp_sse_handler(HttpRequest& req, McpHub& hub) {
  if (foreign_origin(req)) return error_envelope(403, "Origin not allowed.");
  auto [id, stream] = hub.open();
  return event_stream_response(std::move(stream));
}

Reply mcp_messages_handler(HttpRequest& req, const McpContext& ctx, const std::shared_ptr<McpHub>& hub) {
  if (foreign_origin(req)) return error_envelope(403, "Origin not allowed.");
  auto request = json_body<McpRequest>(req);
  if (!request) return refuse(request.error());
  // A reply without a session would have to go to every open stream, where another agent waiting on the same id
  // takes it as its own: such a message is refused before anything runs.
  std::optional<std::string> session_id;
  for (auto& [key, value] : parse_form(req.query))
    if (key == "sessionId") {
      session_id = std::move(value);
      break;
    }
  if (!session_id) return text_response(400, "sessionId is required");
  std::shared_ptr<McpStream> stream = hub->find(*session_id);
  if (!stream) return text_response(404, "Unknown or closed MCP session.");
  // The POST answers once the reply is on its stream. Until then nothing holds a thread: the dispatcher answers
  // protocol methods at once, hands requests to the endpoint's client and computing work to its workers.
  if (request->method == "notifications/cancelled" && request->params && request->params->is_object())
    if (auto it = request->params->find("requestId"); it != request->params->end() && stream->cancel_call(it->dump()))
      hub->http()->wake();
  auto pending = std::make_shared<PendingResponse>();
  McpContext with_hub = ctx;
  with_hub.http = hub->http();
  // A request (not a notification) can be withdrawn until its reply is ready.
  std::string call_id;
  std::shared_ptr<std::atomic<bool>> withdrawn;
  if (request->id && !request->id->is_null() && !request->method.starts_with("notifications/")) {
    call_id = request->id->dump();
    withdrawn = stream->begin_call(call_id);
    with_hub.cancelled = withdrawn;
  }
  // Weak: a call still in flight when the server stops must not keep the hub (and its client) alive.
  with_hub.run_work = [weak = std::weak_ptr<McpHub>(hub)](std::function<void()> work) {
    if (auto h = weak.lock())
      h->pool().submit(std::move(work));
    else
      work();
  };
  dispatch_mcp_request(with_hub, *request,
                       [stream, pending, call_id, withdrawn](std::optional<std::string> reply) {
                         const bool dropped = withdrawn && stream->end_call(call_id, withdrawn);
                         if (reply && !dropped) stream->push(*reply);
                         pending->complete(status_response(202));
                       });
  return Reply::pending(std::move(pending));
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
      .install(
          "GET", "/mcp/sse",
          [hub](const State&) -> Handler { return [hub](HttpRequest& req) { return mcp_sse_handler(req, *hub); }; })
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
