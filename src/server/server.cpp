// The listener: binding, the acceptor and its connection cap, the I/O threads and the pools; each connection is a
// Session (session.h).
#include "server/server.h"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>
#include <tbb/task_scheduler_observer.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/blocking_wait.h"
#include "base/thread_start.h"
#include "server/secrets.h"
#include "server/server_impl.h"
#include "server/session.h"

namespace zeph {

namespace {

std::string os_error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category())
    return fmt::format("{} (os error {})", std::strerror(ec.value()), ec.value());
  return ec.message();
}

// "127.0.0.1:8000", "[::1]:8000": the address and port as a user would type them.
std::string endpoint_text(const tcp::endpoint& ep) {
  const std::string address = ep.address().to_string();
  return ep.address().is_v6() ? fmt::format("[{}]:{}", address, ep.port()) : fmt::format("{}:{}", address, ep.port());
}

// TBB's workers run request work too: each makes its per-thread state when it joins the default arena.
class ThreadStartObserver : public tbb::task_scheduler_observer {
 public:
  void on_scheduler_entry(bool) override { (void)thread_started("tbb"); }
};

// Made once and kept for good. Observing starts TBB's scheduler; one that fails half-way for want of memory leaves
// the observer half-registered, which its destructor cannot undo (it follows a null list): such an observer is left
// as it is, and the failure thrown.
void observe_thread_starts() {
  static ThreadStartObserver* const observer = [] {
    auto* o = new ThreadStartObserver;
    o->observe(true);
    return o;
  }();
  (void)observer;
}

// TBB starts its worker threads when parallel work first asks for them, two at a time, each new one starting the
// next two; one that cannot start is thrown into the work that asked, or, started by a worker, ends the process. So
// all of them are asked for at once while the server starts: a server that cannot have them does not start, and one
// that has them never starts another (TBB keeps its workers for good). Each piece holds its thread until every
// thread has one (then all of them were there together), within a bound for a machine slow to bring them all.
void start_parallel_workers() {
  static std::atomic<bool> all_started{false};  // by an earlier server of this process
  const int threads = tbb::this_task_arena::max_concurrency();
  if (threads < 2 || all_started.load()) return;
  std::mutex mu;
  std::condition_variable all_in;
  int arrived = 0;
  bool made = true;
  bool together = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  tbb::parallel_for(
      tbb::blocked_range<int>(0, threads, 1),
      [&](const tbb::blocked_range<int>&) {
        // A worker makes its per-thread state as it joins (see ThreadStartObserver); asked again, it says whether it
        // could. Named apart, so a worker whose state this call makes (one that joined without making it) is seen.
        const bool state = thread_started("tbb-unobserved");
        std::unique_lock lock(mu);
        made = made && state;
        if (++arrived == threads) {
          together = std::chrono::steady_clock::now() < until;
          all_in.notify_all();
        }
        all_in.wait_until(lock, until, [&] { return arrived >= threads; });
      },
      tbb::simple_partitioner());
  if (!made) throw std::bad_alloc();
  all_started = together;
}

}  // namespace

void set_server_allocator_policy() {
#if defined(__GLIBC__)
  static const bool once = [] {
    // glibc raises its mmap threshold to the largest block freed so far (up to 32 MiB), after which multi-megabyte
    // answers come from per-thread arenas whose free tops are never handed back, not even by malloc_trim: a daemon
    // that served a burst of large answers would keep that memory for good. A fixed threshold gives every block of
    // a megabyte or more its own mapping, returned when it is freed.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    // glibc gives a thread that meets contention an arena of its own, up to eight per core, each reserving 64 MiB
    // of address space: with dozens of threads the server's address space grew with each request until a cap on it
    // refused every request. One arena per core keeps it bounded; a setting of the user's own is kept.
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (std::getenv("MALLOC_ARENA_MAX") == nullptr &&
        (tunables == nullptr || std::string_view(tunables).find("arena_max") == std::string_view::npos))
      ::mallopt(M_ARENA_MAX, static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));
    return true;
  }();
  (void)once;
#endif
}

BlockingPool::BlockingPool(unsigned threads, std::string_view name) : guard_(net::make_work_guard(ctx_)) {
  const BlockingHooks hooks{&BlockingPool::on_enter, &BlockingPool::on_leave, this};
  auto body = [this, hooks] {
    set_blocking_hooks(hooks);
    for (;;) {
      try {
        ctx_.run();
        return;
      } catch (const std::exception& e) {
        // Work that failed past its own catch: the pool's thread goes on.
        std::fprintf(stderr, "blocking pool: %s\n", e.what());
      }
    }
  };
  start_threads(
      name, threads_, std::max(1u, threads), [&](std::size_t) { return body; },
      [this] {
        guard_.reset();
        ctx_.stop();
      });
}

BlockingPool::~BlockingPool() { join(); }

void BlockingPool::join() {
  {
    std::lock_guard lock(spares_mu_);
    if (joined_) return;
    joined_ = true;
  }
  guard_.reset();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  std::unique_lock lock(spares_mu_);
  spares_gone_.wait(lock, [this] { return spares_ == 0; });
}

void BlockingPool::on_enter(void* p) {
  auto* pool = static_cast<BlockingPool*>(p);
  const int blocked = ++pool->blocked_;
  std::lock_guard lock(pool->spares_mu_);
  if (pool->joined_ || pool->spares_ >= blocked || pool->spares_ >= kMaxSpares) return;
  try {
    start_detached_thread("spare", [pool] { pool->run_spare(); });
    ++pool->spares_;
  } catch (const std::exception&) {
    // No thread to spare (or no memory for its state): the work waits for a thread of the pool, as it would have
    // without spares.
  }
}

void BlockingPool::on_leave(void* p) { --static_cast<BlockingPool*>(p)->blocked_; }

void BlockingPool::run_spare() {
  // A spare's own waits are stood in for too.
  set_blocking_hooks({&BlockingPool::on_enter, &BlockingPool::on_leave, this});
  for (;;) {
    try {
      ctx_.run_one_for(std::chrono::milliseconds(200));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "blocking pool: %s\n", e.what());
    }
    std::lock_guard lock(spares_mu_);
    // Once fewer threads wait than spares stand in, or the pool has run out of work for good, this one leaves.
    if (ctx_.stopped() || spares_ > blocked_.load()) {
      --spares_;
      spares_gone_.notify_all();
      return;
    }
  }
}

void HttpServer::Impl::large_answer_done() {
  if (--large_in_flight != 0) return;
  std::lock_guard lock(live->mu);
  if (!live->alive) return;
  std::lock_guard trim_lock(trim_mu);
  // Restarting the delay coalesces a burst into one trim after its last answer.
  trim_timer.expires_after(std::chrono::milliseconds(200));
  trim_timer.async_wait([this](beast::error_code ec) {
    if (ec || large_in_flight != 0) return;
#if defined(__GLIBC__)
    net::post(pool->context(), [] { ::malloc_trim(0); });
#endif
  });
}

void HttpServer::Impl::do_accept() {
  net::io_context& target = *iocs[next_ioc++ % iocs.size()];
  acceptor.async_accept(target,
                        [this](beast::error_code ec, tcp::socket socket) { on_accept(ec, std::move(socket)); });
}

void HttpServer::Impl::on_accept(beast::error_code ec, tcp::socket socket) {
  if (ec == net::error::operation_aborted) return;
  if (ec && ec != net::error::connection_aborted) {
    // Out of file descriptors or memory: the pending connection stays queued and the next accept would fail at
    // once, so wait a moment instead of spinning.
    auto backoff = std::make_shared<net::steady_timer>(acceptor.get_executor(), std::chrono::milliseconds(50));
    backoff->async_wait([this, backoff](beast::error_code wait_ec) {
      if (!wait_ec) do_accept();
    });
    return;
  }
  if (!ec) {
    if (open_connections.load() >= max_connections) {
      static constexpr std::string_view kBusy =
          "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      ::send(socket.native_handle(), kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      beast::error_code ignored;
      socket.close(ignored);
    } else {
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      try {
        std::make_shared<detail::Session>(std::move(socket), *this)->start();
      } catch (const std::exception& e) {
        // No memory for the connection: it is closed at once (its socket goes with the failed session), and the
        // accept below is armed again whatever happened, or the server would stop taking connections.
        std::fprintf(stderr, "connection closed: %s\n", e.what());
      }
    }
  }
  do_accept();
}

namespace {

// Descriptors this process holds now (its I/O contexts, pools, the listener, open files); 0 when unknown.
std::size_t descriptors_in_use() {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return ec ? 0 : n;
}

std::size_t default_max_connections() {
  rlimit rl{};
  std::size_t cap = 4096;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    // Only what is left under the limit can become connections, and part of that is kept for data files, stores
    // and outgoing calls: a cap the descriptors run out before would leave new clients waiting, not refused.
    const std::size_t limit = static_cast<std::size_t>(rl.rlim_cur);
    const std::size_t held = descriptors_in_use();
    const std::size_t fds = limit > held ? limit - held : 0;
    cap = std::min(cap, fds > 512 ? fds - 256 : fds / 2);
  }
  return std::max<std::size_t>(cap, 1);
}

}  // namespace

std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::bind(std::shared_ptr<HttpApp> app,
                                                                         const ServerOptions& options) {
  set_server_allocator_policy();
  if (!thread_started("main")) throw std::bad_alloc();
  observe_thread_starts();
  unsigned io_threads = options.io_threads ? options.io_threads : std::max(2u, std::thread::hardware_concurrency());
  auto impl = std::make_unique<Impl>(io_threads);
  impl->app = std::move(app);
  impl->options = options;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  std::string host = options.host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string port_text = std::to_string(options.port);
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &found);
  if (rc != 0) {
    // A system failure of the lookup is reported as the system error itself, like a failed bind.
    if (rc == EAI_SYSTEM) {
      int err = errno;
      return std::unexpected(fmt::format("{} (os error {})", std::strerror(err), err));
    }
    return std::unexpected(std::string("failed to lookup address information: ") + ::gai_strerror(rc));
  }
  std::vector<tcp::endpoint> endpoints;
  for (addrinfo* a = found; a; a = a->ai_next) {
    tcp::endpoint ep;
    if (a->ai_addrlen > ep.capacity()) continue;
    std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
    ep.resize(a->ai_addrlen);
    endpoints.push_back(ep);
  }
  ::freeaddrinfo(found);
  if (endpoints.empty()) return std::unexpected(std::string("could not resolve to any address"));

  std::string last_error;
  for (const auto& ep : endpoints) {
    beast::error_code ec;
    // A strand: several accepts are kept outstanding, and their completions re-arm them one at a time.
    tcp::acceptor acc(net::make_strand(impl->ioc()));
    if (!acc.open(ep.protocol(), ec) && !acc.set_option(net::socket_base::reuse_address(true), ec) &&
        !acc.bind(ep, ec) && !acc.listen(net::socket_base::max_listen_connections, ec)) {
      impl->acceptor = std::move(acc);
      impl->port = impl->acceptor.local_endpoint().port();
      impl->loopback_only = impl->acceptor.local_endpoint().address().is_loopback();
      break;
    }
    // Which address was taken (or refused): a host name may stand for several.
    last_error = fmt::format("{} on {}", os_error_text(ec), endpoint_text(ep));
  }
  if (!impl->acceptor.is_open()) return std::unexpected(last_error);

  impl->app->cors().set_server(options.host, impl->port);
  (void)own_forward_secret();  // made now, so no request waits on the system's random source for it
  unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  unsigned blocking = options.blocking_threads ? options.blocking_threads : std::max(8u, 4 * hw);
  impl->pool = std::make_unique<BlockingPool>(blocking, "blocking");
  unsigned compression = options.compression_threads ? options.compression_threads : std::max(1u, hw / 2);
  impl->compression_pool = std::make_unique<BlockingPool>(compression, "compression");
  start_parallel_workers();
  impl->shortest_phase = std::min({options.header_timeout, options.body_timeout, options.idle_timeout,
                                   options.write_timeout, options.linger_timeout});
  // An I/O context opens its reactor's descriptors with its first timer or socket: open them all now, so the
  // connection cap counts them.
  for (auto& c : impl->iocs) net::steady_timer touch(*c);
  impl->max_connections = options.max_connections ? options.max_connections : default_max_connections();
  impl->max_streams =
      options.max_streams ? options.max_streams : std::max<std::size_t>(impl->max_connections / 2, 1);
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
  stop();
  impl_->compression_pool->join();
  impl_->pool->join();
  {
    std::lock_guard lock(impl_->live->mu);
    impl_->live->alive = false;
  }
  std::unordered_map<const void*, std::shared_ptr<void>> waiting;
  {
    std::lock_guard lock(impl_->waiting_mu);
    waiting.swap(impl_->waiting);
  }
}

std::uint16_t HttpServer::port() const { return impl_->port; }

std::size_t HttpServer::connection_count() const { return impl_->open_connections.load(); }

void HttpServer::start() {
  // A stop that came first (a signal while the server started) is kept; one that comes now waits for the start.
  std::lock_guard lock(impl_->stop_mu);
  if (impl_->stopped) return;
  const auto n = static_cast<unsigned>(impl_->iocs.size());
  for (auto& c : impl_->iocs) impl_->guards.push_back(net::make_work_guard(*c));
  start_threads(
      "io", impl_->threads, n,
      [this](std::size_t i) {
        return [this, i] {
          while (true) {
            try {
              impl_->iocs[i]->run();
              return;
            } catch (const std::exception& e) {
              // A handler escaped its own catch; keep serving the other connections.
              std::fprintf(stderr, "server thread: %s\n", e.what());
            }
          }
        };
      },
      [this] {
        for (auto& c : impl_->iocs) c->stop();
      });
  // Connections are taken once every I/O thread runs, so no request is answered by a server that then fails to
  // start. Several accepts outstanding, so a crowd of new connections is not taken in one at a time.
  net::post(impl_->acceptor.get_executor(), [impl = impl_.get(), n] {
    for (unsigned i = 0; i < std::min(n, 8u); ++i) impl->do_accept();
  });
}

void HttpServer::wait() {
  // One thread may wait here while another stops the server (which waits too): the joins take turns.
  std::lock_guard lock(impl_->join_mu);
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
}

void HttpServer::stop() {
  {
    std::lock_guard lock(impl_->stop_mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  impl_->guards.clear();
  for (auto& c : impl_->iocs) c->stop();
  wait();
}

void HttpServer::refuse_new_work() {
  impl_->stopping.store(true);
  // The acceptor belongs to its strand: closed there, its pending accepts end as aborted.
  net::post(impl_->acceptor.get_executor(), [impl = impl_.get()] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
  });
}

bool HttpServer::wait_for_answers(std::chrono::milliseconds grace) {
  const auto until = std::chrono::steady_clock::now() + grace;
  const auto busy = [this] {
    std::lock_guard lock(impl_->waiting_mu);
    return !impl_->waiting.empty();
  };
  while (busy()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // An answer handed back is written by its I/O thread within moments.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return true;
}

void HttpServer::post_blocking(std::function<void()> work) { net::post(impl_->pool->context(), std::move(work)); }

}  // namespace zeph
