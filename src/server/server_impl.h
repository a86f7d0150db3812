// The listener's state that its connections share: I/O contexts, pools, limits and the guard for completions that
// arrive late. For the transport's own files: it brings in Asio and Beast.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "server/server.h"

namespace zeph {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// The blocking pool: handlers' work that may block (and, made alike, the compression pool). Its threads all start
// with it: one that cannot start ends the others and the pool is not made (the failure is thrown). A thread of it
// that starts a long wait on another process's hold (a store's lock, see BlockingWait) is stood in for by a spare
// thread until the wait ends, so that one store held by a script never leaves reads and the other stores without
// threads. Spares are bounded; each leaves once the waits it stood in for are over, and one that cannot start is
// done without.
class BlockingPool {
 public:
  // `name`: the pool's threads' name at their start (see thread_started).
  BlockingPool(unsigned threads, std::string_view name);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  net::io_context& context() { return ctx_; }
  // Runs the work already posted to its end, then ends every thread.
  void join();

 private:
  static constexpr int kMaxSpares = 512;
  static void on_enter(void* pool);
  static void on_leave(void* pool);
  void run_spare();

  net::io_context ctx_;
  net::executor_work_guard<net::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  std::atomic<int> blocked_{0};
  std::mutex spares_mu_;
  std::condition_variable spares_gone_;
  int spares_ = 0;
  bool joined_ = false;
};

struct HttpServer::Impl {
  explicit Impl(unsigned io_threads) : iocs(make_contexts(io_threads)) {}
  static std::vector<std::unique_ptr<net::io_context>> make_contexts(unsigned n) {
    std::vector<std::unique_ptr<net::io_context>> v;
    for (unsigned i = 0; i < std::max(1u, n); ++i) v.push_back(std::make_unique<net::io_context>(1));
    return v;
  }

  // Declared before the io_context: sessions still queued in it are destroyed with it and touch these on the way.
  std::atomic<std::size_t> open_connections{0};
  std::atomic<std::size_t> open_streams{0};
  std::atomic<std::size_t> large_in_flight{0};
  std::atomic<bool> stopping{false};  // refuse_new_work was called
  // Completions may arrive from any thread at any time, also after the server is gone (a handler's own thread, a
  // broadcast channel that outlives the server). They post to the io threads only under this guard, and they
  // hold sessions weakly: a session awaiting an answer is kept alive here, so its last reference is always
  // dropped while the io_context still exists.
  struct Liveness {
    std::mutex mu;
    bool alive = true;
  };
  std::shared_ptr<Liveness> live = std::make_shared<Liveness>();

  std::shared_ptr<HttpApp> app;
  ServerOptions options;
  std::size_t max_connections = 0;
  std::size_t max_streams = 0;
  std::chrono::milliseconds shortest_phase{0};  // the shortest of the connection time-outs
  bool loopback_only = false;                   // bound to a loopback address: only loopback Host names are answered
  // One context per I/O thread, each run by its thread alone: connections are spread over them at accept and never
  // share a scheduler, its lock or its wake-ups with another thread's connections.
  std::vector<std::unique_ptr<net::io_context>> iocs;
  std::size_t next_ioc = 0;  // touched only by the acceptor's strand
  net::io_context& ioc() { return *iocs.front(); }
  tcp::acceptor acceptor{ioc()};
  std::unique_ptr<BlockingPool> pool;
  // Compression of large answers: fewer threads than cores, so a burst of big downloads leaves the I/O threads
  // CPU to keep answering everyone else.
  std::unique_ptr<BlockingPool> compression_pool;
  std::mutex trim_mu;
  net::steady_timer trim_timer{ioc()};
  std::vector<std::thread> threads;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  std::uint16_t port = 0;
  std::mutex stop_mu;
  std::mutex join_mu;
  bool stopped = false;

  std::mutex waiting_mu;
  std::unordered_map<const void*, std::shared_ptr<void>> waiting;

  void hold(std::shared_ptr<void> session) {
    std::lock_guard lock(waiting_mu);
    waiting.emplace(session.get(), std::move(session));
  }
  void release(const void* session) {
    std::shared_ptr<void> last;  // destroyed outside the lock
    std::lock_guard lock(waiting_mu);
    if (auto it = waiting.find(session); it != waiting.end()) {
      last = std::move(it->second);
      waiting.erase(it);
    }
  }

  // The allocator keeps freed memory of large answers for ever; once a burst of them is over, hand it back.
  void large_answer_done();

  void do_accept();
  void on_accept(beast::error_code ec, tcp::socket socket);
};

}  // namespace zeph
