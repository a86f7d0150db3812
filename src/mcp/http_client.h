// Outgoing HTTP of the agent endpoint. Every call in flight is driven by one thread through libcurl's multi
// interface, so a call that waits (on a slow route, a stalled outside service) costs a socket, never a thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "mcp/tool_result.h"

namespace zeph {

// What a session says to an answer that asks for room: take it, wait until the client has read what is ahead of it
// (the transfer pauses), or stop (the session is gone).
enum class Admission : std::uint8_t { Granted, Wait, Refused };

struct McpHttpCall {
  std::string method = "GET";
  std::string url;
  std::optional<std::string> body;     // sent with "Content-Type: application/json"
  bool content_type = false;           // the header without a body (the community DELETE)
  std::optional<std::string> api_key;  // sent as "x-api-key"
  std::string caller;                  // sent as "x-zeph-caller" when not empty
  // A call to this server's own route: it carries the forward secret (server/secrets.h), so the route's answer waits
  // for it while it is paused for room, and it never goes through a proxy. Never set for a call that leaves the
  // process's own server.
  bool own_route = false;
  std::chrono::seconds timeout{300};   // the whole call
  // Naming the outside service (and the setting of its limit) turns a time-out into a message that says which
  // service did not answer within how long; empty: the client's own description.
  std::string service;
  std::string timeout_setting;
  // Set once the agent withdrew the request this call serves: the call is dropped (its connection closed, so the
  // route it reached sees its client gone) and ends with an error outcome. Null: never withdrawn.
  std::shared_ptr<const std::atomic<bool>> cancelled;
  // Asked for room before the answer grows by each step of kAdmitStep bytes, with the bytes wanted: Wait pauses the
  // transfer (the route's writes wait on the socket) and asks again once McpHttpClient::wake says room may have
  // freed; Refused drops the call (its connection closed) with an error outcome. Empty: every answer up to the cap
  // is taken.
  std::function<Admission(std::size_t bytes)> admit;
};

// The step in which a growing answer asks McpHttpCall::admit for room.
inline constexpr std::size_t kAdmitStep = std::size_t{1} << 20;

// A connection that is not up after this long (or the whole time-out, when shorter) fails the call.
inline constexpr std::chrono::seconds kConnectTimeout{10};

// One request, no redirect followed, body cut at 128 MiB and checked as UTF-8: an answer of any status is a Text
// outcome carrying its status; no answer (or an unreadable body) is an Error outcome. Blocks the calling thread,
// which nothing would wake: an answer told to wait for room is given it.
ToolOutcome mcp_http(const McpHttpCall& call);

// Where the endpoint's calls go: the real client, or a stand-in that answers without a network.
class McpHttpSender {
 public:
  using Done = std::function<void(ToolOutcome)>;
  virtual ~McpHttpSender() = default;
  // `done` runs exactly once, on the sender's own thread (or on the caller's, when the sender is stopped); it
  // must be short: anything heavy goes on to a worker.
  virtual void send(McpHttpCall call, Done done) = 0;
};

class McpHttpClient final : public McpHttpSender {
 public:
  McpHttpClient();
  ~McpHttpClient() override;
  McpHttpClient(const McpHttpClient&) = delete;
  McpHttpClient& operator=(const McpHttpClient&) = delete;

  void send(McpHttpCall call, Done done) override;
  // Ends every call in flight with an error outcome and stops the thread; later calls fail at once.
  void shutdown();
  std::size_t in_flight() const;
  // Looks at the calls in flight now rather than at the next network event: one was withdrawn, or room freed for
  // an answer that waits.
  void wake();

 private:
  struct Transfer;
  void run();

  void* multi_ = nullptr;  // CURLM*
  mutable std::mutex mu_;
  std::deque<std::unique_ptr<Transfer>> incoming_;
  std::size_t in_flight_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace zeph
