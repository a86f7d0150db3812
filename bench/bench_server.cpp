// Server throughput: requests per second on a small JSON route over many keep-alive connections, and compression
// speed per encoding and level on dashboard-like JSON. Each figure comes with its simplest counterpart in the same
// run (the pipeline called in-process; a plain copy of the body) and the ratio between them.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json_writer.h"
#include "server/app.h"
#include "server/compression.h"
#include "server/envelope.h"
#include "server/server.h"
#include "support/loopback_client.h"
#include "support/synthetic.h"
#include "support/timing.h"

namespace {

using namespace zeph;

// The payload of the small route. Its values are constants, so each request serialises the same
// data and a difference between two runs can't come from the answer's size.
struct Health {
  std::string status = "ok";
  std::int64_t bars = 525600;
  double uptime = 1234.5;
};
void write_json(JsonWriter& w, const Health& h) {
  w.begin_object();
  w.field("status", h.status);
  w.field("bars", h.bars);
  w.field("uptime", h.uptime);
  w.end_object();
}

// Builds a fresh router for each caller, which then moves it into its own app. The handler
// serialises a new Health on each call instead of returning a ready string, so the JSON writing is
// part of what both the socket and the in-process figures measure.
Router small_router() {
  Router r;
  r.get("/api/health", [](HttpRequest&) -> Reply { return success_envelope(Health{}); });
  return r;
}

// Declared as an array, not a pointer, so that sizeof kRequest - 1 is the request's length without
// the closing NUL. There is no Connection header: HTTP/1.1 keeps the connection open by default,
// which the keep-alive loops depend on.
const char kRequest[] = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip\r\n\r\n";

// With 64 connections one iteration asks for 64 * 400 = 25,600 answers, with 256 connections
// 102,400. A larger number spreads the cost of starting the client threads over more requests.
constexpr std::size_t kRequestsPerConnection = 400;

// The app is held by a shared_ptr because two users drive the same object: the server, through
// sockets, and the in-process loop, by direct calls. Both rates therefore come from one router
// with one set of options.
void BM_KeepAliveSmallJson(benchmark::State& state) {
  const auto connections = static_cast<std::size_t>(state.range(0));
  auto app = std::make_shared<HttpApp>(small_router(), AppOptions{});
  auto server = HttpServer::bind(app, ServerOptions{});
  if (!server) {
    state.SkipWithError(server.error().c_str());
    return;
  }
  (*server)->start();
  std::uint16_t port = (*server)->port();
  // The simplest loop doing the same work: the whole pipeline called in-process, on as many threads as the server.
  double in_process_rate;
  {
    // hardware_concurrency() may return 0 when the count is unknown; the max turns that, and a
    // single core, into 2 threads. With 8 cores the loop makes 8 * 20,000 = 160,000 calls.
    unsigned threads = std::max(2u, std::thread::hardware_concurrency());
    constexpr std::size_t kCalls = 20000;
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> ts;
    for (unsigned t = 0; t < threads; ++t)
      ts.emplace_back([&] {
        // Each thread owns its request, since handlers receive it by non-const reference. Only the
        // app is shared between the threads. The request is built once, outside the inner loop, so
        // its set-up hardly weighs on the rate.
        HttpRequest req;
        req.method = "GET";
        req.target = "/api/health";
        req.headers.add("Accept-Encoding", "gzip");
        for (std::size_t i = 0; i < kCalls; ++i) benchmark::DoNotOptimize(app->call(req));
      });
    for (auto& t : ts) t.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    in_process_rate = static_cast<double>(threads * kCalls) / secs;
  }
  // Answers are summed over all iterations and divided by the wall time of the whole loop, so
  // thread start and join count against the server's rate.
  std::size_t total = 0;
  auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::atomic<std::size_t> answered{0};
    std::vector<std::thread> clients;
    for (std::size_t c = 0; c < connections; ++c)
      clients.emplace_back([&] { answered += zeph::bench::client_loop(port, kRequest, kRequestsPerConnection); });
    for (auto& t : clients) t.join();
    // Read only after the joins, when no client can still add to the counter.
    total += answered;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
  state.counters["requests_per_s"] = static_cast<double>(total) / secs;
  state.counters["in_process_per_s"] = in_process_rate;
  // A rate of 100,000 per second over sockets against 400,000 in-process gives 0.25: the transport
  // then costs three quarters of the throughput.
  state.counters["ratio_to_in_process"] = static_cast<double>(total) / secs / in_process_rate;
}
// Real time is needed because the requests are made by other threads while this one mostly sleeps
// in join(); its own CPU time would say next to nothing about the load.
BENCHMARK(BM_KeepAliveSmallJson)->Arg(64)->Arg(256)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same answers without sockets: the ceiling the transport is measured against.
void BM_InProcessSmallJson(benchmark::State& state) {
  // One thread and one reused request, with no server started. DoNotOptimize keeps the reply alive
  // for the compiler, which could otherwise drop work whose result is unused.
  HttpApp app(small_router(), AppOptions{});
  HttpRequest req;
  req.method = "GET";
  req.target = "/api/health";
  req.headers.add("Host", "127.0.0.1");
  req.headers.add("Accept-Encoding", "gzip");
  for (auto _ : state) benchmark::DoNotOptimize(app.call(req));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InProcessSmallJson);

// Dashboard-like JSON: an array of bar and equity records with full-precision floats.
const std::string& dashboard_json(std::size_t target_bytes) {
  // The text is built on the first call and handed out by reference afterwards. A later call for a
  // larger size would overwrite this same string under earlier callers' references; the callers
  // here all pass kBody, so that size must stay common to them.
  static std::string cached;
  if (cached.size() >= target_bytes) return cached;
  // Sized on a guess of about 120 bytes a record: for 20,971,520 bytes this asks for 174,762 + 1 =
  // 174,763 bars.
  auto bars = zeph::bench::make_bars(target_bytes / 120 + 1);
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("equity_curve");
  w.begin_array();
  double equity = 10000.0;
  for (const auto& b : bars) {
    // Checked between records, so an object is never cut in half: the text may run past the target
    // by one record and the closing brackets, but remains valid JSON.
    if (out.size() >= target_bytes) break;
    // A running sum, so equity carries a long fraction that changes from record to record. A bar
    // that closes 0.5 above its open adds 1.5.
    equity += (b.close - b.open) * 3.0;
    w.begin_object();
    w.field("timestamp", b.timestamp);
    w.field("close", b.close);
    w.field("equity", equity);
    // The bar's range as a fraction of its high, kept at or below zero: a low of 98 under a high
    // of 100 gives -0.02.
    w.field("drawdown", std::min(0.0, (b.low - b.high) / b.high));
    w.end_object();
  }
  w.end_array();
  w.end_object();
  cached = std::move(out);
  return cached;
}

// 20 * 2^20 = 20,971,520 bytes. The counter name ms_per_20MB relies on this size.
constexpr std::size_t kBody = 20u << 20;

// Range 0 is the encoding's enum value and range 1 the level, in the order compress_args registers
// them.
void BM_Compress(benchmark::State& state) {
  auto enc = static_cast<ContentEncoding>(state.range(0));
  int level = static_cast<int>(state.range(1));
  const std::string& body = dashboard_json(kBody);
  std::size_t out_size = 0;
  // The yardstick is the mean of five copies. Each includes allocating and freeing the string, and
  // the DoNotOptimize on its data stops the compiler from leaving the copy out.
  auto copy_start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) {
    std::string copy(body);
    benchmark::DoNotOptimize(copy.data());
  }
  double copy_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - copy_start).count() / 5;
  // Summed by hand around compress_body alone. The framework's own time also contains the
  // destruction of the result, so the two differ slightly.
  double secs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    std::string z = compress_body(enc, body, level);
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    out_size = z.size();
    benchmark::DoNotOptimize(z.data());
  }
  state.counters["ms_per_20MB"] = secs / static_cast<double>(state.iterations()) * 1000.0;
  // A mean of 0.2 s to compress against 0.004 s to copy gives 50.
  state.counters["ratio_to_copy"] = secs / static_cast<double>(state.iterations()) / copy_secs;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.SetLabel(std::string(encoding_name(enc)) + " level " + std::to_string(level));
  // Uses the size from the last iteration, which is enough because the input is the same each
  // time. 0.1 means the body shrank to a tenth.
  state.counters["ratio_to_input"] = static_cast<double>(out_size) / static_cast<double>(body.size());
}

// A plain copy of the same body: what "no compression" costs, to read the throughputs against.
void BM_CopyBody(benchmark::State& state) {
  const std::string& body = dashboard_json(kBody);
  for (auto _ : state) {
    std::string copy(body);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_CopyBody)->Unit(benchmark::kMillisecond);

// Registers 3 + 2 + 3 + 3 = 11 runs. Args takes plain integers, so the enum travels as a number
// and BM_Compress casts it back.
void compress_args(benchmark::internal::Benchmark* b) {
  auto e = [](ContentEncoding x) { return static_cast<std::int64_t>(x); };
  for (int l : {1, 3, 6}) b->Args({e(ContentEncoding::Gzip), l});
  for (int l : {1, 6}) b->Args({e(ContentEncoding::Deflate), l});
  for (int l : {1, 3, 5}) b->Args({e(ContentEncoding::Br), l});
  for (int l : {1, 3, 6}) b->Args({e(ContentEncoding::Zstd), l});
}
BENCHMARK(BM_Compress)->Apply(compress_args)->Unit(benchmark::kMillisecond);

// A small route's requests/s while 16 clients keep fetching a 20 MB answer compressed with gzip, as a ratio to the
// same route alone in the same run; and the resident memory before such a burst and a moment after it.
void BM_SmallRouteDuringLargeDownloads(benchmark::State& state) {
  // The handler below captures this reference. It stays valid while the server runs because the
  // string is a static inside dashboard_json, not a local of this function.
  const std::string& big = dashboard_json(kBody);
  Router r = small_router();
  // The answer is copied on the blocking pool, as a real dashboard handler builds its document there.
  r.get("/api/big", [&big](HttpRequest&) -> Reply {
    // Each download gets its own 20 MB copy, so 16 at once can hold some 320 MB of plain text
    // before any compressed output. The memory counters below show how that rises and falls.
    return Reply::blocking([&big] { return json_response(200, std::string(big)); });
  });
  auto server = HttpServer::bind(std::make_shared<HttpApp>(std::move(r), AppOptions{}), ServerOptions{});
  if (!server) {
    state.SkipWithError(server.error().c_str());
    return;
  }
  (*server)->start();
  std::uint16_t port = (*server)->port();
  constexpr std::size_t kSmallClients = 32;
  constexpr std::size_t kDownloaders = 16;
  constexpr auto kPhase = std::chrono::seconds(3);
  const std::string big_request = "GET /api/big HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip\r\n\r\n";

  // SIZE_MAX lifts the request limit, so the deadline alone ends each client. The divisor is the
  // time really taken up to the last join, not the nominal three seconds.
  auto small_rate = [&] {
    auto t0 = std::chrono::steady_clock::now();
    std::atomic<std::size_t> answered{0};
    std::vector<std::thread> clients;
    for (std::size_t c = 0; c < kSmallClients; ++c)
      clients.emplace_back([&] { answered += zeph::bench::client_loop(port, kRequest, SIZE_MAX, t0 + kPhase); });
    for (auto& t : clients) t.join();
    return static_cast<double>(answered) / zeph::bench::seconds_since(t0);
  };

  double alone = 0, loaded = 0, before = 0, after = 0, peak = 0;
  std::size_t downloads = 0;
  for (auto _ : state) {
    alone = small_rate();
    // Taken after the small-route run, so the baseline already contains what the server and its
    // connections needed for light traffic.
    before = zeph::bench::rss_mb();
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> fetched{0};
    std::vector<std::thread> downloaders;
    for (std::size_t d = 0; d < kDownloaders; ++d)
      downloaders.emplace_back([&] {
        while (!stop) fetched += zeph::bench::client_loop(port, big_request, 1);
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the downloads get going
    loaded = small_rate();
    // Sampled before stop is set, so the downloaders are still at work.
    peak = zeph::bench::rss_mb();
    stop = true;
    // A downloader looks at stop only between downloads, so each join may wait for one whole
    // answer; that answer still counts in fetched.
    for (auto& t : downloaders) t.join();
    downloads = fetched;
    // Gives the server a second to release the finished answers' buffers before memory is read
    // again.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    after = zeph::bench::rss_mb();
  }
  state.counters["alone_per_s"] = alone;
  state.counters["loaded_per_s"] = loaded;
  state.counters["ratio_loaded_to_alone"] = loaded / alone;
  state.counters["downloads"] = static_cast<double>(downloads);
  state.counters["rss_before_mb"] = before;
  state.counters["rss_peak_mb"] = peak;
  state.counters["rss_after_mb"] = after;
  // With 40 MB before, the limit is 2 * 40 + 64 = 144 MB, so 100 MB afterwards gives about 0.69.
  state.counters["rss_after_to_limit"] = after / (2 * before + 64);  // at most 1: within twice idle + 64 MB
}
// One iteration already lasts over 7.5 s: two phases of 3 s, a half-second lead and a one-second
// pause.
BENCHMARK(BM_SmallRouteDuringLargeDownloads)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// A crowd of new connections at once: the time from sending a request to its first answer byte, worst and median
// over 1,000 connections opened together, against the same requests made one connection at a time.
void BM_FirstByteUnderConnectionBurst(benchmark::State& state) {
  auto server = HttpServer::bind(std::make_shared<HttpApp>(small_router(), AppOptions{}), ServerOptions{});
  if (!server) {
    state.SkipWithError(server.error().c_str());
    return;
  }
  (*server)->start();
  std::uint16_t port = (*server)->port();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  constexpr std::size_t kConnections = 1000;
  using clock = std::chrono::steady_clock;
  // Blocks until one byte arrives. A closed connection (0) and a timeout or error (-1) both give
  // false. The rest of the answer stays unread and goes with the socket when it is closed.
  auto first_byte = [&](int fd) {
    char c;
    return ::recv(fd, &c, 1, 0) == 1;
  };
  double one_at_a_time_ms = 0, worst_ms = 0, median_ms = 0;
  for (auto _ : state) {
    // The baseline covers the full life of each connection: socket, connect, send, first byte and
    // close. A total of 250 ms over 1,000 connections is 0.25 ms each.
    auto t0 = clock::now();
    for (std::size_t i = 0; i < kConnections; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      timeval tv{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) > 0)
        first_byte(fd);
      ::close(fd);
    }
    one_at_a_time_ms = zeph::bench::seconds_since(t0) * 1000.0 / kConnections;

    // Connected and sent from a few threads at once; one watcher notes when each answer starts arriving.
    std::vector<double> waits(kConnections, -1.0);
    // Indexed by connection. An opener fills sent[i] and fds[i] before it registers the socket, so
    // both are set by the time the watcher gets an event carrying i.
    std::vector<clock::time_point> sent(kConnections);
    std::vector<int> fds(kConnections, -1);
    int ep = ::epoll_create1(0);
    // Started before the openers, so that no early answer waits for the watcher and looks slower
    // than it was.
    std::thread watcher([&] {
      std::size_t seen = 0;
      epoll_event evs[256];
      auto give_up = clock::now() + std::chrono::seconds(20);
      while (seen < kConnections && clock::now() < give_up) {
        // The 100 ms limit brings the loop back to its deadline check even when nothing arrives.
        int n = ::epoll_wait(ep, evs, 256, 100);
        // One reading serves the whole batch of up to 256 events, so time spent handling the first
        // ones is not added to the later ones.
        auto now = clock::now();
        for (int e = 0; e < n; ++e) {
          std::uint32_t i = evs[e].data.u32;
          waits[i] = std::chrono::duration<double, std::milli>(now - sent[i]).count();
          ::epoll_ctl(ep, EPOLL_CTL_DEL, fds[i], nullptr);
          // Counts connections, not events: the socket has just been taken out of the epoll set,
          // so the unread answer can't report it again.
          ++seen;
        }
      }
    });
    std::vector<std::thread> openers;
    constexpr std::size_t kThreads = 8;
    for (std::size_t t = 0; t < kThreads; ++t)
      openers.emplace_back([&, t] {
        // The threads take interleaved indices: thread 0 has 0, 8, 16 and so on, thread 7 has 7,
        // 15, 23. That is 125 connections each, and no two openers write the same element.
        for (std::size_t i = t; i < kConnections; i += kThreads) {
          int fd = ::socket(AF_INET, SOCK_STREAM, 0);
          fds[i] = fd;
          // Read before connect, so a wait includes the handshake and any time spent in the listen
          // queue.
          sent[i] = clock::now();
          // A failed connect leaves waits[i] at -1 and is never registered. The watcher then can't
          // reach its full count and runs until its 20 s are over.
          if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
          epoll_event ev{};
          ev.events = EPOLLIN | EPOLLRDHUP;
          ev.data.u32 = static_cast<std::uint32_t>(i);
          ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
          ::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL);
        }
      });
    // Order matters: the watcher uses ep and fds, so it must end before either is closed. The
    // sockets stay open until then, which keeps the whole burst connected at once.
    for (auto& th : openers) th.join();
    watcher.join();
    ::close(ep);
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
    // The exact comparison works because -1.0 is stored untouched and a steady clock can't yield a
    // negative wait.
    std::size_t unanswered = static_cast<std::size_t>(std::count(waits.begin(), waits.end(), -1.0));
    if (unanswered > 0) state.SkipWithError("some connections got no answer within 20 s");
    // After the ascending sort the last element is the worst wait and element 500 of the 1,000,
    // the upper of the two middle ones, is the median.
    std::sort(waits.begin(), waits.end());
    worst_ms = waits.back();
    median_ms = waits[waits.size() / 2];
  }
  state.counters["one_at_a_time_ms"] = one_at_a_time_ms;
  state.counters["burst_median_ms"] = median_ms;
  state.counters["burst_worst_ms"] = worst_ms;
  state.counters["worst_to_one_at_a_time"] = worst_ms / one_at_a_time_ms;
}
BENCHMARK(BM_FirstByteUnderConnectionBurst)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
