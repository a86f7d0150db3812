// Big answers streamed beside small ones: health requests/s while 16 clients download a 100 MB JSON answer
// (gzip, as browsers ask) against health alone in the same run; resident memory while 150 clients ask for that
// answer and never read it; and health requests/s against a minimal epoll loop answering the same bytes, the
// fastest simple server there is.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "server/app.h"
#include "server/envelope.h"
#include "server/json_stream.h"
#include "server/server.h"
#include "support/timing.h"

namespace {

using namespace zeph;

// Both requests are arrays, so sizeof less one is the length to send, without the NUL.
const char kHealth[] = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip\r\n\r\n";
const char kBig[] = "GET /api/big HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip\r\n\r\n";
constexpr std::size_t kPoints = 1'000'000;  // about 100 MB of text, like a million-bar equity curve

// Two routes with opposite needs: health builds a tiny document whole, while the big one describes
// its answer as steps to be written out piece by piece.
Router router() {
  Router r;
  r.get("/api/health", [](HttpRequest&) -> Reply {
    nlohmann::json h = {{"status", "ok"}, {"bars", 525600}};
    return success_envelope(h);
  });
  r.get("/api/big", [](HttpRequest&) -> Reply {
    // The steps run in the order they are added: open the array, write the records, close it. Each
    // record is computed from its index alone, so no million-element vector has to stay in memory
    // behind the answer.
    JsonSteps s;
    s.then([](JsonWriter& w) { w.begin_array(); });
    s.each(kPoints, [](JsonWriter& w, std::size_t i) {
      // Index 100 gives cumulative_returns 0.00001, equity 100037, returns (3 - 48) * 1e-5 =
      // -0.00045 and timestamp 1,600,006,000.
      const double t = static_cast<double>(i);
      w.begin_object();
      w.field("cumulative_returns", t * 1e-7);
      w.field("equity", 100000.0 + t * 0.37);
      w.field("returns", (static_cast<double>(i % 97) - 48.0) * 1e-5);
      w.field("timestamp", static_cast<std::int64_t>(1'600'000'000 + i * 60));
      w.end_object();
    });
    s.then([](JsonWriter& w) { w.end_array(); });
    // The steps are moved into the reply, which needs them after this handler has returned.
    return streamed_envelope(std::move(s), nullptr);
  });
  return r;
}

// Opens a blocking loopback connection and returns its descriptor, which the caller must close, or
// -1 when connecting fails. An rcvbuf of 0 keeps the system's default buffer.
int connect_to(std::uint16_t port, int rcvbuf = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Set before connect, because TCP settles the window scaling in the handshake from the buffer
  // size.
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  // A recv that gets nothing for 30 s returns -1, so a stalled server can't hang the benchmark for
  // good.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One whole chunked download on its own connection; false when it broke off.
bool download(std::uint16_t port, const std::atomic<bool>& stop) {
  int fd = connect_to(port);
  if (fd < 0) return false;
  bool done = false;
  if (::send(fd, kBig, sizeof kBig - 1, MSG_NOSIGNAL) > 0) {
    std::vector<char> buf(1 << 16);
    // Holds just the last 16 bytes received. The end mark of a chunked body is 7 bytes here and
    // may be split between two reads, say 3 and 4, so looking at the newest buffer alone could
    // miss it.
    std::string tail;
    // Tested between reads, so a 100 MB download ends soon after stop is set. It then returns
    // false and is not counted as whole.
    while (!stop) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      tail.append(buf.data(), static_cast<std::size_t>(n));
      if (tail.size() > 16) tail.erase(0, tail.size() - 16);
      if (tail.ends_with("\r\n0\r\n\r\n")) {
        done = true;
        break;
      }
    }
  }
  ::close(fd);
  return done;
}

// Keep-alive load the way wrk makes it: a few client threads, each driving its share of the connections through one
// epoll loop with one request in flight per connection, so the load costs far less than any server it measures (a
// thread per connection would spend the machine on switching between clients). The clock starts once every
// connection is open. Counts whole answers per second.
double health_rate(std::uint16_t port, std::size_t connections, std::chrono::milliseconds phase, unsigned threads = 4) {
  // A start gate: each driver reports ready once its connections are made, then spins on go. The
  // deadline is a plain variable; it may be read without a lock because it is written before go is
  // set and read after go is seen.
  std::atomic<unsigned> ready{0};
  std::atomic<bool> go{false};
  std::chrono::steady_clock::time_point deadline;
  std::atomic<std::size_t> answered{0};
  auto drive = [&](std::size_t share) {
    struct Conn {
      int fd = -1;
      std::string in;
    };
    // Never resized after this, and the index of a connection is what epoll hands back as its
    // data.
    std::vector<Conn> conns(share);
    int ep = ::epoll_create1(0);
    for (std::size_t i = 0; i < share; ++i) {
      conns[i].fd = connect_to(port);
      if (conns[i].fd < 0) continue;
      // Without TCP_NODELAY a small request could be held back until earlier data is acknowledged,
      // which would add waiting that isn't the server's.
      int one = 1;
      ::setsockopt(conns[i].fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = i;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, conns[i].fd, &ev);
    }
    ++ready;
    while (!go) std::this_thread::yield();
    // Puts one request in flight on each connection. After this a new one is sent only when a
    // whole answer has been taken off, so the number in flight stays at one.
    for (auto& c : conns)
      if (c.fd >= 0) ::send(c.fd, kHealth, sizeof kHealth - 1, MSG_NOSIGNAL);
    std::size_t done = 0;
    epoll_event evs[256];
    char buf[16384];
    while (std::chrono::steady_clock::now() < deadline) {
      // Waits at most 20 ms, so the deadline is noticed even when the server is silent.
      int n = ::epoll_wait(ep, evs, 256, 20);
      for (int e = 0; e < n; ++e) {
        Conn& c = conns[evs[e].data.u64];
        // The sockets are blocking, so MSG_DONTWAIT keeps one connection from stalling the others.
        // Bytes beyond the buffer are reported again on the next wait, as epoll is level-triggered
        // here.
        ssize_t r = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r <= 0) {
          // errno means something only when recv returned -1; a 0 is the peer closing and falls
          // through to the removal.
          if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
          ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);  // a broken connection stops counting
          continue;
        }
        c.in.append(buf, static_cast<std::size_t>(r));
        while (true) {
          std::size_t end = c.in.find("\r\n\r\n");
          if (end == std::string::npos) break;
          std::size_t p = c.in.find("content-length: ");
          // Tries the capitalised spelling when the lower-case name is absent or lies past the end
          // of the head, where it would belong to the body or a later answer.
          if (p == std::string::npos || p > end) p = c.in.find("Content-Length: ");
          // Both spellings are 16 characters long, so p + 16 is the first digit, and stoul stops
          // at the line end. A head ending at 116 with a length of 80 needs 116 + 4 + 80 = 200
          // bytes.
          const std::size_t need = end + 4 + std::stoul(c.in.substr(p + 16));
          // The body is still incomplete: the bytes stay in c.in until the next read adds to them.
          if (c.in.size() < need) break;
          c.in.erase(0, need);
          ++done;
          ::send(c.fd, kHealth, sizeof kHealth - 1, MSG_NOSIGNAL);
        }
      }
    }
    for (auto& c : conns)
      if (c.fd >= 0) ::close(c.fd);
    ::close(ep);
    // Each driver counts in its own variable and adds to the shared one once, so the threads don't
    // contend over it during the measurement.
    answered += done;
  };
  std::vector<std::thread> ts;
  // The remainder goes to the first threads: 10 connections over 4 threads become 3, 3, 2 and 2.
  for (unsigned t = 0; t < threads; ++t) ts.emplace_back(drive, connections / threads + (t < connections % threads));
  while (ready < threads) std::this_thread::yield();
  const auto t0 = std::chrono::steady_clock::now();
  // Must be written before go is set, since a driver compares the clock with it as soon as it is
  // released.
  deadline = t0 + phase;
  go = true;
  for (auto& t : ts) t.join();
  return static_cast<double>(answered) / zeph::bench::seconds_since(t0);
}

// Returns null after marking the benchmark as skipped, so callers just check and leave. The server
// is already started when returned.
std::unique_ptr<HttpServer> start_server(benchmark::State& state) {
  auto server = HttpServer::bind(std::make_shared<HttpApp>(router(), AppOptions{}), ServerOptions{});
  if (!server) {
    state.SkipWithError(server.error().c_str());
    return nullptr;
  }
  (*server)->start();
  // The move is explicit because the pointer sits inside the bind result, and a return moves by
  // itself only from a local variable.
  return std::move(*server);
}

void BM_HealthDuringStreamedDownloads(benchmark::State& state) {
  auto server = start_server(state);
  if (!server) return;
  const std::uint16_t port = server->port();
  double alone = 0, loaded = 0;
  std::size_t downloads = 0;
  for (auto _ : state) {
    alone = health_rate(port, 32, std::chrono::seconds(3));
    // Seen both by the loop around download() and inside it, so the threads stop in mid-answer
    // instead of finishing 100 MB each.
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> fetched{0};
    std::vector<std::thread> ds;
    for (int d = 0; d < 16; ++d)
      ds.emplace_back([&] {
        while (!stop) fetched += download(port, stop) ? 1 : 0;
      });
    // Half a second for the downloads to get under way before the loaded rate is taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    loaded = health_rate(port, 32, std::chrono::seconds(3));
    stop = true;
    for (auto& t : ds) t.join();
    downloads = fetched;
  }
  state.counters["alone_per_s"] = alone;
  state.counters["loaded_per_s"] = loaded;
  state.counters["ratio_loaded_to_alone"] = loaded / alone;
  state.counters["whole_downloads"] = static_cast<double>(downloads);
}
BENCHMARK(BM_HealthDuringStreamedDownloads)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_PeakRssOfNonReaders(benchmark::State& state) {
  auto server = start_server(state);
  if (!server) return;
  const std::uint16_t port = server->port();
  const auto clients = static_cast<std::size_t>(state.range(0));
  double before = 0, peak = 0;
  for (auto _ : state) {
    before = zeph::bench::rss_mb();
    std::vector<int> fds;
    for (std::size_t c = 0; c < clients; ++c) {
      // A small receive buffer leaves the kernel little room on the client side, so the unread
      // answer presses back on the server sooner.
      int fd = connect_to(port, 4096);
      if (fd < 0) continue;
      ::send(fd, kBig, sizeof kBig - 1, MSG_NOSIGNAL);
      // Kept open and never read, so the answers stay pending while memory is sampled.
      fds.push_back(fd);
    }
    // Thirty samples 100 ms apart, about 3 s, keeping the highest. Server and clients share this
    // process, so the figure includes the clients' own small share.
    for (int i = 0; i < 30; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      peak = std::max(peak, zeph::bench::rss_mb());
    }
    for (int fd : fds) ::close(fd);
  }
  state.counters["rss_before_mb"] = before;
  state.counters["rss_peak_mb"] = peak;
  state.counters["above_idle_mb"] = peak - before;
}
BENCHMARK(BM_PeakRssOfNonReaders)->Arg(150)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The fastest simple server: one epoll loop per thread over a shared listening socket, answering every request
// head with the same bytes the real server sends for health.
class EpollLoop {
 public:
  EpollLoop(std::string answer, unsigned threads) : answer_(std::move(answer)) {
    // Non-blocking, since run() accepts until the call reports that no connection is left.
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Zero-initialised, so the port is 0 and the system chooses one; getsockname below reads it
    // back for port().
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 4096);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, when the socket is listening and the answer is in place, because run() uses
    // both at once.
    for (unsigned t = 0; t < threads; ++t) threads_.emplace_back([this] { run(); });
  }
  ~EpollLoop() {
    // The loops see this within their 50 ms wait. They are joined before the listening socket is
    // closed, as they still use it.
    stop_ = true;
    for (auto& t : threads_) t.join();
    ::close(listen_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void run() {
    int ep = ::epoll_create1(0);
    epoll_event lev{};
    // Every thread watches the same listening socket. EPOLLEXCLUSIVE keeps a new connection from
    // waking all of them when one is enough.
    lev.events = EPOLLIN | EPOLLEXCLUSIVE;
    lev.data.fd = listen_;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, listen_, &lev);
    // Unfinished request heads, indexed by descriptor and private to this thread. Descriptors must
    // stay below 65,536.
    std::vector<std::string> pending(65536);
    epoll_event evs[256];
    char buf[16384];
    while (!stop_) {
      int n = ::epoll_wait(ep, evs, 256, 50);
      for (int i = 0; i < n; ++i) {
        int fd = evs[i].data.fd;
        if (fd == listen_) {
          int c;
          // Takes all waiting connections, until accept4 returns -1. An accepted socket joins this
          // thread's epoll set alone, so its bytes are handled by one thread.
          while ((c = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) {
            int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = c;
            ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev);
          }
          continue;
        }
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0) {
          ::close(fd);
          // The system reuses descriptor numbers, so half a head left here would be glued to the
          // next connection's first request.
          pending[static_cast<std::size_t>(fd)].clear();
          continue;
        }
        std::string& in = pending[static_cast<std::size_t>(fd)];
        in.append(buf, static_cast<std::size_t>(r));
        std::size_t end;
        // Answers once per complete head, also when several arrive in one read, and keeps a
        // partial one for later. The end of the head is the end of the request because these GETs
        // have no body.
        while ((end = in.find("\r\n\r\n")) != std::string::npos) {
          in.erase(0, end + 4);
          ::send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        }
      }
    }
    ::close(ep);
  }

  std::string answer_;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

void BM_HealthAgainstEpollLoop(benchmark::State& state) {
  const auto clients = static_cast<std::size_t>(state.range(0));
  auto server = start_server(state);
  if (!server) return;
  // The real server's answer, byte for byte, for the loop to send.
  std::string answer;
  {
    int fd = connect_to(server->port());
    ::send(fd, kHealth, sizeof kHealth - 1, MSG_NOSIGNAL);
    char buf[4096];
    while (true) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
      std::size_t end = answer.find("\r\n\r\n");
      std::size_t p = answer.find("content-length: ");
      if (p == std::string::npos) p = answer.find("Content-Length: ");
      // The connection is kept alive, so waiting for its end would block until the receive
      // timeout. Reading stops once the head and the announced number of body bytes are there.
      if (end != std::string::npos && p != std::string::npos && answer.size() >= end + 4 + std::stoul(answer.substr(p + 16)))
        break;
    }
    ::close(fd);
  }
  // The epoll loop gets one thread per core, and 2 when the count is 1 or unknown.
  const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  // Short slices taken in turn, both servers up throughout: on a shared machine the load of other work drifts over
  // seconds, and a ratio of two long runs taken one after the other measures that drift as much as the servers.
  constexpr int kSlices = 8;
  std::vector<double> ours, bare, ratio;
  for (auto _ : state) {
    EpollLoop loop(answer, threads);
    for (int i = 0; i < kSlices; ++i) {
      // Eight pairs of half-second slices make about 8 s of load for each client count.
      const double o = health_rate(server->port(), clients, std::chrono::milliseconds(500));
      const double b = health_rate(loop.port(), clients, std::chrono::milliseconds(500));
      ours.push_back(o);
      bare.push_back(b);
      // Taken per pair, so a slow moment that covers both slices mostly cancels out. The reported
      // median of these ratios needn't equal the ratio of the two medians.
      ratio.push_back(o / b);
    }
  }
  // Takes its vector by value, so sorting leaves the caller's order alone. Eight values average
  // elements 3 and 4; with five, both indices are 2 and the middle one is returned. An empty list
  // gives 0.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : (v[(v.size() - 1) / 2] + v[v.size() / 2]) / 2;
  };
  state.counters["server_per_s"] = median(ours);
  state.counters["epoll_loop_per_s"] = median(bare);
  state.counters["ratio_to_epoll_loop"] = median(ratio);
}
// With the four driver threads of health_rate these are 16, 64 and 250 connections per thread.
BENCHMARK(BM_HealthAgainstEpollLoop)->Arg(64)->Arg(256)->Arg(1000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
