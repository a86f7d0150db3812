// Whether the client of the request whose blocking work runs on this thread is still there, for work that can stop
// early (a cancellable job) instead of computing for minutes for nobody.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zeph {

// The request header by which a caller of the API names itself (the agent endpoint, one name per tool call).
inline constexpr std::string_view kCallerHeader = "x-zeph-caller";

class ClientWatch {
 public:
  ClientWatch() = default;
  // `caller`: what the request named itself with (kCallerHeader), so that the jobs it starts can be found by it.
  explicit ClientWatch(std::string caller) : caller_(std::move(caller)) {}
  const std::string& caller() const { return caller_; }
  // Runs `fn` once the client has gone (at once when it already has); at most once per watch.
  void on_gone(std::function<void()> fn);
  void mark_gone();

 private:
  std::string caller_;
  std::mutex mu_;
  bool gone_ = false;
  std::vector<std::function<void()>> fns_;
};

// The watch of the request whose blocking work this thread is running; null outside the transport (in-process
// callers, tests), where nobody can go away.
std::shared_ptr<ClientWatch> current_client_watch();

// Set by the transport around one request's blocking work.
class ClientWatchScope {
 public:
  explicit ClientWatchScope(std::shared_ptr<ClientWatch> watch);
  ~ClientWatchScope();
  ClientWatchScope(const ClientWatchScope&) = delete;
  ClientWatchScope& operator=(const ClientWatchScope&) = delete;

 private:
  std::shared_ptr<ClientWatch> previous_;
};

}  // namespace zeph
