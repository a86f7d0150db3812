// The agent endpoint's two routes: an event stream per agent session and the POST that hands a message to the
// dispatcher. Each stream has its own 128-bit session id; a POST naming it is answered on that stream only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mcp/dispatcher.h"
#include "mcp/http_client.h"
#include "server/event_stream.h"
#include "server/http.h"

namespace zeph {

class ApiHandlerRegistry;
class AppStateCli;

// Threads for the endpoint's computing work (a dataset load, the research plan, compacting a large answer). No task
// here waits on a route or a service: those calls are in flight on the endpoint's client meanwhile.
class McpWorkPool {
 public:
  explicit McpWorkPool(std::size_t threads);
  ~McpWorkPool();
  McpWorkPool(const McpWorkPool&) = delete;
  McpWorkPool& operator=(const McpWorkPool&) = delete;
  void submit(std::function<void()> task);

 private:
  void run();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// What a session may hold, in bytes of replies not yet written to its client and of answers its calls are still
// receiving: ZEPH_MCP_SESSION_QUEUE_BYTES, digits, at least 1; default 256 MiB.
inline constexpr std::size_t kDefaultSessionQueueBytes = std::size_t{256} << 20;
std::size_t mcp_session_queue_bytes();

// One open stream: a queue of written events between the dispatcher and the transport, bounded in replies and in
// bytes, and the requests of the session still being answered.
//
// The bytes a session holds (replies unwritten, the write in progress, answers arriving) are bounded by admitting
// answers, not by cutting the stream: an answer that would pass the bound waits, its transfer paused, until the
// client has read what is ahead of it. The oldest answer arriving goes on whenever the client has been written
// everything, so one answer larger than the bound still reaches it, and answers never wait on one another; the
// younger ones take at most half the bound between them, which keeps room for it. A
// client that reads nothing is cut by the transport's write time-out; replies made without an answer to admit
// (protocol methods, in-process tools) cut it at once when the replies waiting for the transport would pass the
// bound.
class McpStream final : public EventSource, public std::enable_shared_from_this<McpStream> {
 public:
  static constexpr std::size_t kQueueCapacity = 100;

  explicit McpStream(std::string session_id, std::size_t max_bytes = kDefaultSessionQueueBytes);
  EventPoll poll(std::string& out, const std::function<void()>& wake) override;
  bool abandoned() const override;
  // Queues one "message" event. A hundred waiting replies end the stream after them (the agent reconnects). A
  // reply whose answer was admitted (`admitted`) is always taken; another one that would take the replies waiting
  // for the transport past the byte bound cuts the stream at once, dropping what waits. False once ended.
  bool push(std::string reply, bool admitted = false);
  bool ended() const;
  // The bytes of replies taken and not yet written: the queue's and those of the write in progress.
  std::size_t held_bytes() const;
  // The number by which a request's answers ask for room; requests made earlier have smaller ones.
  std::uint64_t next_ticket();
  // Room for `bytes` more of the answers of request `ticket`.
  Admission reserve(std::uint64_t ticket, std::size_t bytes);
  // Gives back what the request's answers were given, once its reply is made (or dropped); the bytes released.
  std::size_t release(std::uint64_t ticket);
  // Runs (outside the stream's lock) when room frees while an answer waits for it; set once, before the first
  // request.
  void on_room(std::function<void()> fn);
  // The client is gone: the stream ends and every request still being answered is withdrawn, its job with it.
  void close();

  // Runs for each request withdrawn, with the caller name its calls carry (ClientWatch::caller); set once, before
  // the first request.
  void on_withdraw(std::function<void(const std::string& caller)> fn);
  struct Call {
    std::shared_ptr<std::atomic<bool>> withdrawn;
    std::string caller;  // unique to this request: the session id and a number
  };
  // The requests of this session still being answered, by their JSON-RPC id's text, so the agent can withdraw one
  // (notifications/cancelled): its flag is set, and its reply is never sent.
  Call begin_call(const std::string& id);
  // Forgets the request; true when it was withdrawn meanwhile.
  bool end_call(const std::string& id, const Call& call);
  // False when no request of that id is being answered.
  bool cancel_call(const std::string& id);

 private:
  // Under mu_: ends the stream and takes the requests still being answered, to be withdrawn outside the lock.
  std::vector<Call> end_locked(bool cut);
  // Outside mu_: the log line of a cut and the withdrawals it made.
  void report_cut(std::size_t held, std::size_t more, std::size_t dropped, const std::vector<Call>& withdrawn,
                  const std::function<void()>& wake);
  void withdraw(const std::vector<Call>& calls);
  // Under mu_: the room callback to run once the lock is released, when an answer waits.
  std::function<void()> room_freed_locked();

  mutable std::mutex mu_;
  std::string session_id_;
  std::size_t max_bytes_;
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  std::size_t writing_bytes_ = 0;
  std::map<std::uint64_t, std::size_t> arriving_;  // by ticket: room given to answers still arriving or being made
  std::size_t arriving_bytes_ = 0;
  std::uint64_t ticket_seq_ = 0;
  bool waiting_ = false;  // an answer was told to wait since room last freed
  bool started_ = false;
  bool ended_ = false;
  bool cut_ = false;
  std::function<void()> waker_;
  std::function<void()> room_fn_;
  std::uint64_t call_seq_ = 0;
  std::map<std::string, Call, std::less<>> calls_;
  std::function<void(const std::string&)> withdraw_fn_;
};

// A quiet stream's keep-alive comments are the transport's (ServerOptions::stream_keepalive), as on every other
// event stream: a second timer here would send two at each mark.
struct McpOptions {
  std::size_t work_threads = 16;
  std::size_t session_queue_bytes = mcp_session_queue_bytes();
};

// The open sessions of one server.
class McpHub {
 public:
  explicit McpHub(McpOptions options = {});
  ~McpHub();
  McpHub(const McpHub&) = delete;
  McpHub& operator=(const McpHub&) = delete;

  // A new session and its stream.
  std::pair<std::string, std::shared_ptr<McpStream>> open();
  // The live stream of a session id, or null for an unknown or ended one.
  std::shared_ptr<McpStream> find(std::string_view session_id);
  McpWorkPool& pool() { return pool_; }
  const std::shared_ptr<McpHttpClient>& http() { return http_; }
  std::size_t open_sessions();

 private:
  McpOptions options_;
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<McpStream>, std::less<>> sessions_;
  McpWorkPool pool_;
  // After the pool: shutting it down fails the calls in flight, whose answers may still go to a worker.
  std::shared_ptr<McpHttpClient> http_ = std::make_shared<McpHttpClient>();
};

Reply mcp_sse_handler(HttpRequest& req, McpHub& hub, const std::shared_ptr<AppStateCli>& state);
Reply mcp_messages_handler(HttpRequest& req, const McpContext& ctx, const std::shared_ptr<McpHub>& hub);

// The research plan of the agent context pack built from the state's reports (brought up to date) and hypotheses,
// with the memory section when the memory service answers.
nlohmann::json context_pack_research_plan(AppStateCli& state);

// Installs the two endpoint routes and the instructions route. `research_plan` builds the plan of the agent
// context pack; empty: context_pack_research_plan.
void install_mcp_routes(ApiHandlerRegistry& handlers, ResearchPlanFn research_plan = {}, McpOptions options = {});

}  // namespace zeph
