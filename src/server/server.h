// The HTTP/1.1 listener: keep-alive, HEAD, "Expect: 100-continue", per-route body limits and event streams, on an
// I/O context served by several threads, with a separate blocking pool for handlers' long work.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "server/app.h"

namespace zeph {

struct ServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;         // 0: an ephemeral port (see HttpServer::port)
  unsigned io_threads = 0;        // 0: one per hardware thread (at least 2)
  unsigned blocking_threads = 0;  // 0: 4 per hardware thread (at least 8)
  std::size_t header_limit = 64 * 1024;
  // What a hostile or stalled client may hold. The header time-out runs from the first byte of a request to the end
  // of its header; the body time-out and the write time-out allow that long without progress; the idle time-out
  // closes a kept-alive connection that sends nothing (event streams are exempt, they only write).
  std::chrono::milliseconds header_timeout{30'000};
  std::chrono::milliseconds body_timeout{30'000};
  // A body must also keep an average pace: after `body_grace` it may take one more second for every
  // `body_min_rate` bytes received, and a body behind that is cut with 408 (a trickle that always makes a little
  // progress would otherwise hold its connection for ever).
  std::chrono::milliseconds body_grace{30'000};
  std::size_t body_min_rate = 500;
  std::chrono::milliseconds idle_timeout{60'000};
  std::chrono::milliseconds write_timeout{60'000};
  // After an answer that closes the connection, the rest of the request is read and dropped for at most this
  // long and this many bytes: closing with unread data makes the kernel reset the connection, and the client
  // would lose the answer (a 413 among them) before reading it.
  std::chrono::milliseconds linger_timeout{5'000};
  std::size_t linger_bytes = 64u << 20;
  // An event stream that wrote nothing for this long sends a comment, so proxies and browsers keep it open.
  std::chrono::milliseconds stream_keepalive{15'000};
  // Open connections beyond this are answered 503 and closed at once; 0: 4096, or fewer when the file descriptors
  // left under the limit (those the process holds when it binds taken off) are fewer.
  std::size_t max_connections = 0;
  // Event streams stay open for as long as their clients like: beyond this many, a new one is answered 503 at
  // once, so streams never take every connection; 0: half the connection cap (at least 1).
  std::size_t max_streams = 0;
  // Threads that compress large answers, away from the I/O threads; 0: half the hardware threads (at least 1).
  unsigned compression_threads = 0;
};

// The allocator's settings for a long-running server; set before its first threads start (bind sets it too).
void set_server_allocator_policy();

class HttpServer {
 public:
  // Resolves `host` and binds the first of its addresses that accepts; errors are the system's texts
  // ("Address already in use (os error 98)", "could not resolve to any address"). The app's own origin is set
  // from the bound address.
  static std::expected<std::unique_ptr<HttpServer>, std::string> bind(std::shared_ptr<HttpApp> app,
                                                                      const ServerOptions& options);
  ~HttpServer();  // stops serving and joins every thread
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  // Connections currently open (accepted and not yet closed).
  std::size_t connection_count() const;
  // Starts the I/O threads and returns.
  void start();
  // Blocks until stop() (serving normally lasts until the process ends).
  void wait();
  void stop();
  // Runs on the blocking pool.
  void post_blocking(std::function<void()> work);
  // The start of a clean stop: no new connection is taken, and a request that arrives on an open one is answered
  // 503 and its connection closed.
  void refuse_new_work();
  // Waits, up to `grace`, until no request is awaiting its answer (work on the pools, a job's thread), then a moment
  // more for the answers being written. False when some were still at work.
  bool wait_for_answers(std::chrono::milliseconds grace);

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zeph
