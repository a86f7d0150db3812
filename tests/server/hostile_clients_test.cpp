// The listener under clients that misbehave on purpose: oversized metadata, ambiguous framing, slow or silent peers,
// too many connections, foreign Host names, and the small protocol points browsers and proxies rely on. Time-outs
// are short here so every wait stays bounded.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "raw_client.h"
#include "server/app.h"
#include "server/broadcast.h"
#include "server/envelope.h"
#include "server/event_stream.h"
#include "server/extract.h"
#include "server/router.h"
#include "server/secrets.h"
#include "server/server.h"
#include "test_support.h"

namespace zeph {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::run_curl;

constexpr auto kShort = 300ms;

// Polls `pred` for up to `limit`; the bound only keeps a broken build from hanging, whatever the machine's load.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 300'000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class HostileClientTest : public ::testing::Test {
 protected:
  void SetUp() override { start(ServerOptions{}); }

  void start(ServerOptions so, std::optional<std::string> api_key = std::nullopt) {
    server_.reset();
    std::filesystem::create_directories(dir_ / "ui");
    testing::write_text(dir_ / "ui/index.html", "<html>home</html>");
    testing::write_text(dir_ / "ui/big.js", big_text(300 * 1024));
    testing::write_text(
        dir_ / "ui/stream.html",
        "<html><body><script>let opens = 0, got = '';"
        "const es = new EventSource('/api/events');"
        "es.onopen = () => { opens++; show(); };"
        "es.onmessage = (e) => { if (!got.includes(e.data)) got += e.data; show(); };"
        "function show() { document.body.setAttribute('data-state', 'opens=' + opens + ' got=' + got); }"
        // The browser takes its snapshot at the load event, which this image holds back.
        "</script><img src='/api/hold'></body></html>");
    Router r;
    r.get("/api/small", [](HttpRequest&) -> Reply { return text_response(200, "small"); });
    r.get("/api/huge", [this](HttpRequest&) -> Reply { return text_response(200, huge_); });
    r.get("/api/headers", [](HttpRequest& req) -> Reply {
      std::string seen;
      for (const auto& [name, value] : req.headers.fields()) seen += name + ": " + value + "\n";
      return text_response(200, std::move(seen));
    });
    r.get("/api/large-json", [](HttpRequest&) -> Reply { return json_response(200, big_text(1u << 20)); });
    r.post("/api/raw", [](HttpRequest& req) -> Reply {
      auto b = raw_body(req);
      if (!b) return refuse(b.error());
      return text_response(200, std::to_string(b->size()));
    });
    r.del("/api/raw", [](HttpRequest&) -> Reply { return status_response(204); });
    r.post(
        "/api/json",
        [this](HttpRequest& req) -> Reply {
          if (req.body_state == BodyState::Complete) ++handler_calls_;
          return text_response(200, "ok");
        },
        json_route());
    r.get("/api/hold", [this](HttpRequest&) -> Reply {
      auto p = std::make_shared<PendingResponse>();
      std::lock_guard lock(hold_mu_);
      hold_ = p;
      return Reply::pending(p);
    });
    r.get("/api/events", [this](HttpRequest&) -> Reply {
      return event_stream_response(std::make_shared<ChannelEventSource>(events_.subscribe(), ChannelStreamOptions{}));
    });
    AppOptions opts;
    opts.static_dir = dir_ / "ui";
    opts.api_key = std::move(api_key);
    auto bound = HttpServer::bind(std::make_shared<HttpApp>(std::move(r), opts), so);
    ASSERT_TRUE(bound) << bound.error();
    server_ = std::move(*bound);
    server_->start();
    port_ = server_->port();
  }
  void TearDown() override { server_.reset(); }

  // The time-outs of the tests about them, short so those tests are quick. The other tests keep the server's own:
  // a loaded machine may pause a client between two steps of a request for longer than these.
  static ServerOptions short_timeouts() {
    ServerOptions so;
    so.header_timeout = so.body_timeout = so.idle_timeout = so.write_timeout = kShort;
    return so;
  }

  static RouteOptions json_route() {
    RouteOptions o;
    o.json_body = true;
    return o;
  }

  static std::string big_text(std::size_t n) {
    std::string s;
    s.reserve(n);
    while (s.size() < n) s += "{\"equity\":10000.5,\"ts\":" + std::to_string(s.size()) + "},";
    s.resize(n);
    return s;
  }

  Client::Response request(std::string_view raw) {
    Client c(port_);
    c.send(raw);
    return c.response();
  }

  testing::TempDir dir_;
  std::unique_ptr<HttpServer> server_;
  std::uint16_t port_ = 0;
  BroadcastChannel<std::string> events_{100};
  std::atomic<int> handler_calls_{0};
  std::string huge_;
  std::mutex hold_mu_;
  std::shared_ptr<PendingResponse> hold_;
};

TEST_F(HostileClientTest, MetadataBeyondTheReadBufferIsRefusedAndClosed) {
  std::string big(200 * 1024, 'a');
  struct Case {
    std::string name, head, tail;
    int status;
  } cases[] = {
      {"header line", "GET /api/small HTTP/1.1\r\nHost: localhost\r\nX-Big: ", "\r\n\r\n", 431},
      {"chunk extension", "POST /api/raw HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=",
       "\r\nhello\r\n0\r\n\r\n", 400},
      {"trailer",
       "POST /api/raw HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-T: ",
       "\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    Client cl(port_);
    // Sent in pieces like a client streaming it; the answer comes long before the 200 KB are through.
    cl.send(c.head);
    for (std::size_t off = 0; off < big.size(); off += 16 * 1024) cl.send(std::string_view(big).substr(off, 16 * 1024));
    cl.send(c.tail);
    auto r = cl.response();
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_NE(Client::lower(r.head).find("connection: close"), std::string::npos) << c.name;
    EXPECT_TRUE(cl.wait_closed()) << c.name;
  }
  // Many small chunks with modest extensions stay within bounds and are read.
  std::string body = "POST /api/raw HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 200; ++i) body += "1;e=" + std::string(1000, 'x') + "\r\nz\r\n";
  body += "0\r\nX-Trailer: yes\r\n\r\n";
  EXPECT_EQ(request(body).body, "200");
}

// Metadata is bounded at the header limit at every size past it, sent whole (so the read that brings the head brings
// it too) or streamed: a trailer field too long for the parser to store once went unanswered until the time-out.
TEST_F(HostileClientTest, MetadataPastTheHeaderLimitIsRefusedAtEverySize) {
  const std::size_t limit = ServerOptions{}.header_limit;
  const std::string chunked = "POST /api/raw HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
  // A request whose metadata is `size` bytes: the head; the first chunk-size line; or the CRLF that ends the first
  // chunk's data, the last chunk and its trailer.
  using Make = std::function<std::string(std::size_t)>;
  const Make head = [](std::size_t size) {
    const std::string start = "GET /api/small HTTP/1.1\r\nHost: localhost\r\nX-Big: ";
    return start + std::string(size - start.size() - 4, 'h') + "\r\n\r\n";
  };
  const Make extension = [&](std::size_t size) {
    return chunked + "5;e=" + std::string(size - 6, 'e') + "\r\nhello\r\n0\r\n\r\n";
  };
  const Make trailer = [&](std::size_t size) {
    return chunked + "5\r\nhello\r\n0\r\nX-T: " + std::string(size - 14, 't') + "\r\n\r\n";
  };
  struct Case {
    std::string what;
    const Make& make;
    std::size_t size;
    int status;
  };
  const std::vector<Case> cases = {
      {"head", head, limit + 1, 431},
      {"head", head, 73'700, 431},
      {"extension", extension, limit, 200},
      {"extension", extension, limit + 1, 400},
      {"extension", extension, 73'700, 400},
      {"trailer", trailer, limit, 200},
      {"trailer", trailer, limit + 1, 400},
      {"trailer", trailer, 14 + 65'533, 400},  // the longest field value the parser stores
      {"trailer", trailer, 14 + 65'534, 400},
      {"trailer", trailer, 14 + 73'700, 400},
      {"trailer", trailer, 80'000, 400},
  };
  for (const auto& c : cases) {
    for (const bool streamed : {false, true}) {
      const std::string name = c.what + " " + std::to_string(c.size) + (streamed ? " streamed" : " whole");
      const std::string raw = c.make(c.size);
      Client cl(port_);
      if (streamed) {
        for (std::size_t off = 0; off < raw.size(); off += 16 * 1024)
          cl.send(std::string_view(raw).substr(off, 16 * 1024));
      } else {
        cl.send(raw);
      }
      const auto r = cl.response();
      ASSERT_EQ(r.status, c.status) << name;
      if (c.status == 200) {
        EXPECT_EQ(r.body, "5") << name;
        continue;
      }
      if (c.status == 400) {
        EXPECT_EQ(r.body, "Failed to buffer the request body: chunk metadata too large") << name;
      }
      EXPECT_NE(Client::lower(r.head).find("connection: close"), std::string::npos) << name;
      EXPECT_TRUE(cl.wait_closed()) << name;
    }
  }
}

TEST_F(HostileClientTest, TransferEncodingThatDoesNotEndInChunkedIsRefused) {
  // The "body" is a complete second request: it must never be answered.
  const std::string smuggled = "GET /api/small HTTP/1.1\r\nHost: localhost\r\n\r\n";
  struct Case {
    std::string version, te;
    int status;
  } cases[] = {
      {"1.1", "gzip", 400},
      {"1.1", "identity", 400},
      {"1.1", "chunked, identity", 400},
      {"1.1", "chunked, chunked", 400},
      {"1.1", "gzip, chunked", 501},
      {"1.0", "chunked", 400},
  };
  for (const auto& c : cases) {
    Client cl(port_);
    cl.send("POST /api/raw HTTP/" + c.version + "\r\nHost: localhost\r\nTransfer-Encoding: " + c.te + "\r\n\r\n" +
            smuggled);
    auto r = cl.response();
    EXPECT_EQ(r.status, c.status) << c.te;
    EXPECT_TRUE(cl.wait_closed()) << c.te;
    EXPECT_EQ(cl.pending().find("small"), std::string::npos) << c.te;
  }
  // Content-Length together with Transfer-Encoding, in either order.
  for (std::string head :
       {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n"}) {
    Client cl(port_);
    cl.send("POST /api/raw HTTP/1.1\r\nHost: localhost\r\n" + head + "\r\n0\r\n\r\n" + smuggled);
    EXPECT_EQ(cl.response().status, 400) << head;
    EXPECT_TRUE(cl.wait_closed()) << head;
  }
}

TEST_F(HostileClientTest, SlowAndIdleClientsAreDropped) {
  start(short_timeouts());
  // A header trickling in a byte at a time is cut off at the header time-out, however long it keeps trickling
  // (here for up to a minute, hundreds of times the time-out).
  Client loris(port_);
  loris.send("GET /api/small HTTP/1.1\r\nHost: localhost\r\n");
  bool cut = false;
  for (int i = 0; i < 3000 && !cut; ++i) {
    if (::send(loris.fd(), "X", 1, MSG_NOSIGNAL) != 1) cut = true;
    std::this_thread::sleep_for(20ms);
    char c;
    if (::recv(loris.fd(), &c, 1, MSG_DONTWAIT) == 0) cut = true;
  }
  EXPECT_TRUE(cut);

  // A body that stops arriving.
  Client stalled(port_);
  stalled.send("POST /api/raw HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\nonly part");
  EXPECT_TRUE(stalled.wait_closed());

  // A kept-alive connection that sends nothing more.
  Client idle(port_);
  idle.send("GET /api/small HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(idle.response().body, "small");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.wait_closed());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);

  // A connection that never sends a byte.
  Client silent(port_);
  EXPECT_TRUE(silent.wait_closed());
  EXPECT_TRUE(eventually([&] { return server_->connection_count() == 0; }));
}

TEST_F(HostileClientTest, AClientThatStopsReadingReleasesItsAnswer) {
  start(short_timeouts());
  huge_ = big_text(16u << 20);
  Client reader(port_, 4096);
  reader.send("GET /api/huge HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return server_->connection_count() == 1; }));
  // Never read while the server writes: the write makes no progress, and after the write time-out the connection
  // goes, with the 16 MB it pinned.
  EXPECT_TRUE(eventually([&] { return server_->connection_count() == 0; }));
  reader.wait_closed();
  EXPECT_LT(reader.pending().size(), std::size_t{16} << 20);

  // An event stream outlives the idle time-out: it has nothing to read by design.
  Client stream(port_);
  stream.send("GET /api/events HTTP/1.1\r\nHost: localhost\r\n\r\n");
  stream.read_until([](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });
  ASSERT_TRUE(eventually([&] { return events_.receiver_count() == 1; }));
  std::this_thread::sleep_for(3 * kShort);
  events_.send("still-here");
  std::string got = stream.read_until([](const std::string& s) { return s.ends_with("data: still-here\n\n"); });
  EXPECT_TRUE(got.ends_with("data: still-here\n\n")) << got;
}

// The server's own forward holds an answer paused while its agent's session has no room: the answer of a request
// that carries the forward secret waits on its reader past the write and idle time-outs for as long as the reader
// has not taken it, whether its write stalled or it was all handed to the kernel. The same header with any other
// value is as if absent, and that reader is cut as before. No handler ever sees the header, and the wait ends with
// its request.
TEST_F(HostileClientTest, OnlyTheServersOwnForwardOutwaitsTheTimeOuts) {
  start(short_timeouts());
  huge_ = big_text(16u << 20);
  const std::string secret = own_forward_secret();
  ASSERT_EQ(secret.size(), 64u);
  std::string near = secret;
  near.back() = near.back() == '0' ? '1' : '0';
  const std::string field = std::string(kOwnForwardHeader) + ": ";
  for (const std::string& line : {std::string(), field + "\r\n", field + near + "\r\n", field + secret + "0\r\n",
                                  field + secret.substr(1) + "\r\n", "X-Zeph-Forward: " + near + "\r\n"}) {
    {
      Client echo(port_);
      echo.send("GET /api/headers HTTP/1.1\r\nHost: localhost\r\n" + line + "\r\n");
      EXPECT_EQ(echo.response().body, "Host: localhost\n") << line;
    }
    ASSERT_TRUE(eventually([&] { return server_->connection_count() == 0; }));
    Client reader(port_, 4096);
    reader.send("GET /api/huge HTTP/1.1\r\nHost: localhost\r\n" + line + "\r\n");
    ASSERT_TRUE(eventually([&] { return server_->connection_count() == 1; })) << line;
    EXPECT_TRUE(eventually([&] { return server_->connection_count() == 0; }, 20s)) << line;
    reader.wait_closed();
    EXPECT_LT(reader.pending().size(), std::size_t{16} << 20) << line;
  }
  {
    Client echo(port_);
    echo.send("GET /api/headers HTTP/1.1\r\nHost: localhost\r\n" + field + secret + "\r\n\r\n");
    EXPECT_EQ(echo.response().body, "Host: localhost\n");
  }
  ASSERT_TRUE(eventually([&] { return server_->connection_count() == 0; }));
  // A write that stalls, and an answer the kernel took whole (a megabyte) but the reader has not.
  for (const std::string path : {"/api/huge", "/api/large-json"}) {
    Client forward(port_, 4096);
    forward.send("GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" + field + secret + "\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return server_->connection_count() == 1; })) << path;
    std::this_thread::sleep_for(10 * kShort);
    EXPECT_EQ(server_->connection_count(), 1u) << path;
    const auto r = forward.response();
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body.size(), path == "/api/huge" ? huge_.size() : std::size_t{1} << 20) << path;
    // The next request on the connection, without the secret, is anyone's.
    forward.send("GET /api/huge HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_TRUE(eventually([&] { return server_->connection_count() == 0; }, 20s)) << path;
  }
}

TEST_F(HostileClientTest, ConnectionsBeyondTheCapAreTurnedAway) {
  ServerOptions so;
  so.max_connections = 4;
  so.idle_timeout = 10s;
  start(so);
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<Client>(port_));
    held.back()->send("GET /api/small HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(held.back()->response().status, 200);
  }
  Client extra(port_);
  extra.send("GET /api/small HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(extra.response().status, 503);
  EXPECT_TRUE(extra.wait_closed());
  held.pop_back();
  ASSERT_TRUE(eventually([&] { return server_->connection_count() < 4; }));
  EXPECT_EQ(request("GET /api/small HTTP/1.1\r\nHost: localhost\r\n\r\n").status, 200);
}

// A body that always makes a little progress never trips the time-out without progress; once its grace is over it
// must keep the minimum pace, or it is cut with 408. A body at a reasonable pace is read however long it takes.
TEST_F(HostileClientTest, ABodyBehindTheMinimumPaceIsCut) {
  ServerOptions so;
  // The time-out without progress is far beyond the test: only the pace can cut the trickle.
  so.header_timeout = so.body_timeout = so.idle_timeout = so.write_timeout = 600s;
  so.body_grace = 1s;
  so.body_min_rate = 500;
  start(so);
  Client trickle(port_);
  trickle.send("POST /api/raw HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000\r\n\r\n");
  const auto t0 = std::chrono::steady_clock::now();
  bool answered = false;
  for (int i = 0; i < 1000 && !answered; ++i) {  // one byte each 100 ms: 10 bytes a second
    trickle.send("x");
    std::this_thread::sleep_for(100ms);
    char c;
    answered = ::recv(trickle.fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
  }
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(answered);
  EXPECT_EQ(trickle.response().status, 408);
  EXPECT_GE(took, 900ms);

  Client steady(port_);
  steady.send("POST /api/raw HTTP/1.1\r\nHost: localhost\r\nContent-Length: 40000\r\n\r\n");
  // 2000 bytes each 100 ms, for twice the grace: forty times the minimum, so a loaded machine that stretches the
  // client's pauses many times over still keeps the pace.
  for (int i = 0; i < 20; ++i) {
    steady.send(std::string(2000, 'y'));
    std::this_thread::sleep_for(100ms);
  }
  const auto r = steady.response();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "40000");
}

// Event streams have a cap of their own below the connection cap: one over it is refused at once, and plain
// requests still get a connection.
TEST_F(HostileClientTest, EventStreamsCannotTakeEveryConnection) {
  ServerOptions so;
  so.max_connections = 6;  // streams: half of it
  so.header_timeout = so.body_timeout = so.idle_timeout = so.write_timeout = 10s;
  start(so);
  std::vector<std::unique_ptr<Client>> streams;
  for (int i = 0; i < 3; ++i) {
    streams.push_back(std::make_unique<Client>(port_));
    streams.back()->send("GET /api/events HTTP/1.1\r\nHost: localhost\r\n\r\n");
    const std::string head =
        streams.back()->read_until([](const std::string& in) { return in.find("\r\n\r\n") != std::string::npos; });
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  }
  ASSERT_TRUE(eventually([&] { return events_.receiver_count() == 3; }));
  Client over(port_);
  over.send("GET /api/events HTTP/1.1\r\nHost: localhost\r\n\r\n");
  const auto refused = over.response();
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "Too many open event streams; close one and try again");
  EXPECT_TRUE(over.wait_closed());
  EXPECT_EQ(events_.receiver_count(), 3u);
  std::vector<std::unique_ptr<Client>> plain;
  for (int i = 0; i < 2; ++i) {
    plain.push_back(std::make_unique<Client>(port_));
    plain.back()->send("GET /api/small HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(plain.back()->response().body, "small");
  }
  // A stream that leaves frees its slot.
  streams.pop_back();
  ASSERT_TRUE(eventually([&] { return events_.receiver_count() == 2; }));
  Client again(port_);
  again.send("GET /api/events HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_TRUE(again.read_until([](const std::string& in) { return in.find("\r\n\r\n") != std::string::npos; })
                  .starts_with("HTTP/1.1 200"));
}

TEST_F(HostileClientTest, OnlyLoopbackHostNamesOnALoopbackBind) {
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {"localhost", 200},
      {"LocalHost:8080", 200},
      {"127.0.0.1", 200},
      {"127.1.2.3:99", 200},
      {"[::1]", 200},
      {"[::1]:5173", 200},
      {"evil.test", 403},
      {"evil.test:8080", 403},
      {"localhost.evil.test", 403},
      {"127.0.0.1.evil.test", 403},
      {"127.0.0.256", 403},
      {"128.0.0.1", 403},
      {"[::2]", 403},
      {"localhost:http", 403},
      {"", 403},
  };
  for (const auto& c : cases) {
    auto r = request("GET /api/small HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n");
    EXPECT_EQ(r.status, c.status) << c.host;
  }
  // What a browser sends after a rebinding attack: a foreign name resolved to 127.0.0.1. Static files too.
  std::string port = std::to_string(port_);
  std::string out = run_curl("-o /dev/null -w '%{http_code}' --resolve evil.test:" + port +
                             ":127.0.0.1 http://evil.test:" + port + "/");
  EXPECT_EQ(out, "403");
  EXPECT_EQ(run_curl("-o /dev/null -w '%{http_code}' http://localhost:" + port + "/"), "200");

  // Bound to all interfaces the server is meant to be reached by other names.
  ServerOptions any;
  any.host = "0.0.0.0";
  start(any);
  EXPECT_EQ(request("GET /api/small HTTP/1.1\r\nHost: zeph.lan:8142\r\n\r\n").status, 200);
}

// The attack as a browser carries it out: a foreign name that resolves to 127.0.0.1.
TEST_F(HostileClientTest, BrowserOnARebindingNameReadsNothing) {
  if (std::system("command -v chromium >/dev/null 2>&1") != 0) GTEST_SKIP() << "chromium is not installed";
  auto page = [&](const std::string& host, const std::string& path) {
    return testing::run_command(
        "timeout 200 chromium --headless --no-sandbox --disable-gpu --user-data-dir=" + (dir_ / "chromium").string() +
        " --host-resolver-rules='MAP evil.test 127.0.0.1' --dump-dom http://" + host + ":" + std::to_string(port_) +
        path + " 2>/dev/null");
  };
  EXPECT_NE(page("localhost", "/").find("home"), std::string::npos);
  EXPECT_NE(page("localhost", "/api/small").find("small"), std::string::npos);
  EXPECT_EQ(page("evil.test", "/").find("home"), std::string::npos);
  EXPECT_EQ(page("evil.test", "/api/small").find("small"), std::string::npos);
  // The same browser does reach a server bound to all interfaces by that name: the name did resolve above.
  ServerOptions any;
  any.host = "0.0.0.0";
  start(any);
  EXPECT_NE(page("evil.test", "/api/small").find("small"), std::string::npos);
}

TEST_F(HostileClientTest, BrowserEventStreamLivesThroughSilence) {
  if (std::system("command -v chromium >/dev/null 2>&1") != 0) GTEST_SKIP() << "chromium is not installed";
  start(short_timeouts());
  std::string dom;
  std::thread browser([&] {
    dom = testing::run_command(
        "timeout 200 chromium --headless --no-sandbox --disable-gpu --user-data-dir=" + (dir_ / "chromium").string() +
        " --dump-dom http://localhost:" + std::to_string(port_) + "/stream.html 2>/dev/null");
  });
  // Chromium can take a minute to start on a loaded machine.
  bool subscribed = eventually([&] { return events_.receiver_count() >= 1; }, 150'000ms);
  if (subscribed) {
    // Several idle time-outs of silence, then messages. A stream closed in the silence would be reopened by
    // EventSource, which the page counts.
    std::this_thread::sleep_for(4 * kShort);
    for (int i = 0; i < 20; ++i) {
      events_.send("after-silence");
      std::this_thread::sleep_for(50ms);
    }
  }
  eventually(
      [&] {
        std::lock_guard lock(hold_mu_);
        return hold_ != nullptr;
      },
      150'000ms);
  {
    std::lock_guard lock(hold_mu_);
    if (hold_) hold_->complete(status_response(404));
  }
  browser.join();
  ASSERT_TRUE(subscribed);
  EXPECT_NE(dom.find("data-state=\"opens=1 got=after-silence\""), std::string::npos) << dom;
}

TEST_F(HostileClientTest, ProtocolConformance) {
  auto not_allowed = request("PATCH /api/raw HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(not_allowed.status, 405);
  EXPECT_NE(Client::lower(not_allowed.head).find("allow: delete, post\r\n"), std::string::npos) << not_allowed.head;
  auto get_only = request("POST /api/small HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n");
  EXPECT_NE(Client::lower(get_only.head).find("allow: get, head\r\n"), std::string::npos) << get_only.head;
  auto static_post = request("POST /index.html HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(static_post.status, 405);
  EXPECT_NE(Client::lower(static_post.head).find("allow: get, head\r\n"), std::string::npos);

  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"GET /api/small HTTP/1.1\r\n\r\n", 400},
      {"GET /api/small HTTP/1.1\r\nHost: localhost\r\nHost: localhost\r\n\r\n", 400},
      {"GET /api/small HTTP/1.0\r\nHost: localhost\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {"GET /api/small HTTP/1.0\r\n\r\n", 200},
  };
  for (const auto& c : cases) EXPECT_EQ(request(c.request).status, c.status) << c.request;
}

TEST_F(HostileClientTest, NoContinueWhenTheHeadDecidesTheAnswer) {
  start(ServerOptions{}, std::string("k3y"));
  auto expect = [&](std::string head) {
    Client c(port_);
    c.send(head + "Expect: 100-continue\r\n\r\n");
    std::string got = c.read_until([](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });
    return got.substr(0, 12);
  };
  const std::string json = "Content-Type: application/json\r\nx-api-key: k3y\r\nContent-Length: 2\r\n";
  struct Case {
    std::string head, first_line;
  } cases[] = {
      {"POST /api/json HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: 2\r\n",
       "HTTP/1.1 401"},
      {"POST /api/json HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/plain\r\nx-api-key: k3y\r\n"
       "Content-Length: 2\r\n",
       "HTTP/1.1 415"},
      {"POST /api/raw HTTP/1.1\r\nHost: localhost\r\nx-api-key: k3y\r\nContent-Length: 9000000\r\n", "HTTP/1.1 413"},
      {"POST /api/nowhere HTTP/1.1\r\nHost: localhost\r\n" + json, "HTTP/1.1 404"},
      {"POST /api/json HTTP/1.1\r\nHost: localhost\r\n" + json, "HTTP/1.1 100"},
  };
  for (const auto& c : cases) EXPECT_EQ(expect(c.head), c.first_line) << c.head;
  // With the body sent after the 100, the request completes as usual.
  Client ok(port_);
  ok.send("POST /api/json HTTP/1.1\r\nHost: localhost\r\n" + json + "Expect: 100-continue\r\n\r\n");
  ok.read_until([](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });
  ok.pending().clear();
  ok.send("{}");
  EXPECT_EQ(ok.response().body, "ok");
  EXPECT_EQ(handler_calls_.load(), 1);  // only this one: every refused head stopped before the handler
}

TEST_F(HostileClientTest, LargeAnswersAreCompressedOffTheIoThreads) {
  for (std::string enc : {"gzip", "zstd"}) {
    std::string out = run_curl("--compressed -H 'Accept-Encoding: " + enc +
                               "' -D - http://127.0.0.1:" + std::to_string(port_) + "/api/large-json");
    EXPECT_NE(Client::lower(out).find("content-encoding: " + enc), std::string::npos) << enc;
    EXPECT_TRUE(out.ends_with(big_text(1u << 20))) << enc;
  }
  std::string js =
      run_curl("--compressed -H 'Accept-Encoding: br' -D - http://127.0.0.1:" + std::to_string(port_) + "/big.js");
  EXPECT_NE(Client::lower(js).find("content-encoding: br"), std::string::npos);
  EXPECT_TRUE(js.ends_with(big_text(300 * 1024)));
  // HEAD of a compressed answer announces the compressed length and sends no body.
  Client head(port_);
  head.send("HEAD /api/large-json HTTP/1.1\r\nHost: localhost\r\nAccept-Encoding: gzip\r\n\r\n");
  auto h = head.response(true);
  EXPECT_EQ(h.status, 200);
  EXPECT_NE(Client::lower(h.head).find("content-encoding: gzip"), std::string::npos);
  head.send("GET /api/small HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(head.response().body, "small");
}

}  // namespace
}  // namespace zeph
