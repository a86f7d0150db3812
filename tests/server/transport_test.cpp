// The real listener on an ephemeral loopback port, spoken to as clients do: raw sockets for the awkward bodies,
// curl for content negotiation, two event-stream clients.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "raw_client.h"
#include "server/app.h"
#include "server/broadcast.h"
#include "server/envelope.h"
#include "server/event_stream.h"
#include "server/extract.h"
#include "server/router.h"
#include "server/server.h"
#include "test_support.h"

namespace zeph {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::run_curl;

// Decoded from the request body by /api/probe. The defaults here do not make a key optional: a
// body without "name" is expected to be refused with 422.
struct Probe {
  std::int64_t n = 0;
  std::string name;
};

}  // namespace
}  // namespace zeph

// A specialisation has to stand in a namespace that encloses its template, so the unnamed
// namespace is closed above and opened again below. Probe can still be named as zeph::Probe from
// here.
template <>
struct zeph::JsonRecord<zeph::Probe> {
  static constexpr std::string_view name = "Probe";
  // The order of this tuple matters as well as the names: the array body [5,"b"] is expected to
  // decode by position into n = 5 and name = "b".
  static constexpr auto fields =
      std::make_tuple(zeph::json_field("n", &zeph::Probe::n), zeph::json_field("name", &zeph::Probe::name));
};

namespace zeph {
namespace {

// Every test gets its own fixture object, and so its own folder, server and port. The route
// lambdas capture this and run on the server's threads, which is why the counters are atomic and
// the gate has a mutex, and why the server must be gone before the members are.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "ui/sub");
    testing::write_text(dir_ / "ui/index.html", "<html>home</html>");
    testing::write_text(dir_ / "ui/app.js", std::string(100, 'x'));
    testing::write_text(dir_ / "ui/logo.svg", "<svg>" + std::string(200, ' ') + "</svg>");
    // Close in size to the svg, so the compression test can set one file type against the other
    // with little difference in length.
    testing::write_text(dir_ / "ui/logo.png", std::string(200, 'p'));
    testing::write_text(dir_ / "ui/sub/index.html", "sub");
    // Lies beside ui, not in it. It really exists, so a 404 for a path that climbs out of ui shows
    // that the path was refused and not merely that nothing was there.
    testing::write_text(dir_ / "secret.txt", "secret");

    Router r;
    r.get("/api/small", [](HttpRequest&) -> Reply { return text_response(200, std::string(31, 'a')); });
    r.get("/api/big", [](HttpRequest&) -> Reply { return json_response(200, big_json()); });
    // path_i32 yields either the number or an error that refuse turns into the reply: "-3" comes
    // back as "data":-3, while "abc" ends in a 400 that quotes the text.
    r.get("/api/trades/:trade_id", [](HttpRequest& req) -> Reply {
      auto id = path_i32(req, "trade_id");
      if (!id) return refuse(id.error());
      return success_envelope(std::int64_t{*id});
    });
    // Answers with the length of the body instead of the body, so the limit tests can tell that
    // megabytes arrived whole by comparing a short number.
    r.post("/api/raw", [](HttpRequest& req) -> Reply {
      auto b = raw_body(req);
      if (!b) return refuse(b.error());
      return text_response(200, std::to_string(b->size()));
    });
    // The same handler as /api/raw under a limit of 4 MiB, so any difference between the two
    // routes comes from the route options alone.
    r.post(
        "/api/raw-big",
        [](HttpRequest& req) -> Reply {
          auto b = raw_body(req);
          if (!b) return refuse(b.error());
          return text_response(200, std::to_string(b->size()));
        },
        big_body_route());
    r.post("/api/probe", [this](HttpRequest& req) -> Reply {
      // Counted before the body is decoded, so a count of zero proves the handler was never
      // entered, not just that decoding failed.
      ++handler_calls_;
      auto p = json_body<Probe>(req);
      if (!p) return refuse(p.error());
      return text_response(200, p->name + ":" + std::to_string(p->n));
    });
    r.post("/api/slow", [this](HttpRequest&) -> Reply {
      return Reply::blocking([this] {
        // Raised before the wait, so the test can see how many workers have arrived at the gate
        // while they are still held there.
        ++slow_entered_;
        std::unique_lock lock(gate_mutex_);
        // The predicate is tested under the lock before each sleep, so a gate that is already open
        // lets the worker straight through and a spurious wake-up does not. The 120 s bound keeps
        // a test that never opens the gate from holding the worker for good.
        gate_cv_.wait_for(lock, 120s, [this] { return gate_open_; });
        return text_response(200, "slow");
      });
    });
    r.get("/api/later", [](HttpRequest&) -> Reply {
      auto p = std::make_shared<PendingResponse>();
      // The thread is detached and holds its own shared_ptr, so the pending response stays alive
      // until complete() has returned, whatever has become of the request by then.
      std::thread([p] {
        std::this_thread::sleep_for(50ms);
        p->complete(text_response(200, "later"));
      }).detach();
      return Reply::pending(p);
    });
    r.get("/api/progress", [this](HttpRequest&) -> Reply {
      // The number is drawn from a fixture member each time an event is made, so progress_ tells
      // the test whether the source is still being asked for events after its client has left.
      return event_stream_response(std::make_shared<PacedEventSource>(
          [this] { return "{\"progress\":" + std::to_string(++progress_) + "}"; }, 20ms));
    });
    r.get("/api/fast", [](HttpRequest&) -> Reply { return text_response(200, "fast"); });
    r.get("/api/throws", [](HttpRequest&) -> Reply { throw std::runtime_error("x"); });
    r.get("/api/throws-blocking", [](HttpRequest&) -> Reply {
      // The return type must be spelt out: a lambda that only throws would otherwise be deduced to
      // return void.
      return Reply::blocking([]() -> HttpResponse { throw std::runtime_error("x"); });
    });
    r.get("/api/throws-streamed", [](HttpRequest&) -> Reply {
      // Throws only when the first piece of the body is asked for, after the handler has returned
      // a 200. For the client to see a 500, the status line must not go out before that first
      // piece exists.
      struct Throwing : BodyStream {
        bool next(std::string&, std::size_t) override { throw std::runtime_error("x"); }
      };
      HttpResponse res = text_response(200, "");
      res.stream = std::make_shared<Throwing>();
      return res;
    });
    r.get("/api/events", [this](HttpRequest&) -> Reply {
      return event_stream_response(std::make_shared<ChannelEventSource>(events_.subscribe(), ChannelStreamOptions{}));
    });
    AppOptions opts;
    opts.static_dir = dir_ / "ui";
    auto bound = HttpServer::bind(std::make_shared<HttpApp>(std::move(r), opts), ServerOptions{});
    // A fatal failure here leaves SetUp and skips the test body, but TearDown still runs, so it
    // has to cope with an empty server_.
    ASSERT_TRUE(bound) << bound.error();
    server_ = std::move(*bound);
    server_->start();
    port_ = server_->port();
  }
  void TearDown() override {
    // Workers still held at the gate are let go before the server is taken down; otherwise they
    // could sit there for up to 120 s.
    open_gate();
    // Reset here and not left to the destructor: events_, handler_calls_ and progress_ are
    // declared after server_, so they would be destroyed first, while handlers that use them might
    // still be running.
    server_.reset();
  }

  static RouteOptions big_body_route() {
    RouteOptions o;
    o.body_limit = 4 * 1024 * 1024;
    return o;
  }

  static std::string big_json() {
    // The text is the same on each call, so a test can build it again and compare it with a
    // decompressed answer. The first of the 2000 objects gets no leading comma; the whole comes to
    // 56,891 bytes.
    std::string s = "[";
    for (int i = 0; i < 2000; ++i)
      s += (i ? "," : "") + std::string("{\"equity\":10000.5,\"ts\":") + std::to_string(i) + "}";
    return s + "]";
  }

  // Opens a fresh connection for each call and reads one answer, so requests made this way cannot
  // disturb one another. Tests of keep-alive or pipelining hold a Client of their own instead.
  Client::Response request(std::string_view raw) {
    Client c(port_);
    c.send(raw);
    return c.response();
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // Declared first and so destroyed last: the folder outlives everything else in the fixture.
  testing::TempDir dir_;
  std::atomic<int> slow_entered_{0};
  std::mutex gate_mutex_;
  std::condition_variable gate_cv_;
  // Guarded by gate_mutex_. Nothing sets it back to false, so once it is open, later slow requests
  // in the same test pass without waiting.
  bool gate_open_ = false;
  void open_gate() {
    {
      // The flag is set under the mutex so that a worker which has just found the gate closed, but
      // is not yet asleep, cannot miss the notification. Calling this twice does no harm, and
      // TearDown relies on that.
      std::lock_guard lock(gate_mutex_);
      gate_open_ = true;
    }
    gate_cv_.notify_all();
  }
  std::unique_ptr<HttpServer> server_;
  std::uint16_t port_ = 0;
  BroadcastChannel<std::string> events_{100};
  std::atomic<int> handler_calls_{0};
  std::atomic<int> progress_{0};
};

TEST_F(TransportTest, KeepAliveHeadAndPathRefusals) {
  Client c(port_);
  ASSERT_TRUE(c.connected());
  // Both requests go out in one write, so the answers must come back in request order, and the 400
  // must leave the connection open for the requests sent after it.
  c.send(
      "GET /api/trades/-3 HTTP/1.1\r\nHost: localhost\r\n\r\nGET /api/trades/abc HTTP/1.1\r\nHost: localhost\r\n\r\n");
  auto a = c.response();
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("\"data\":-3"), std::string::npos) << a.body;
  auto b = c.response();
  EXPECT_EQ(b.status, 400);
  EXPECT_EQ(b.body, "Invalid URL: Cannot parse `abc` to a `i32`");
  EXPECT_NE(b.head.find("text/plain; charset=utf-8"), std::string::npos);

  c.send("HEAD /api/small HTTP/1.1\r\nHost: localhost\r\n\r\nGET /api/nowhere HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // The answer to HEAD announces 31 bytes but carries none. The next answer has to begin right
  // after this head; a stray body would spoil the 404 read below.
  auto head = c.response(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_NE(Client::lower(head.head).find("content-length: 31"), std::string::npos) << head.head;
  auto missing = c.response();
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find("No API route /api/nowhere"), std::string::npos) << missing.body;

  auto wrong_method = request("DELETE /api/small HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(wrong_method.status, 405);
  // Only a GET route was registered for this path, yet HEAD is listed as allowed too.
  EXPECT_NE(wrong_method.body.find("Method DELETE is not allowed on /api/small; allowed: GET, HEAD"), std::string::npos)
      << wrong_method.body;
}

TEST_F(TransportTest, BodyLimitIsExactAndRaisable) {
  // Sends a body of n bytes and returns the final answer. With expect_continue only the head goes
  // out at first, and the body follows only if the server answers 100; any other answer is left in
  // the client's buffer for response() to read.
  auto post = [&](std::string_view path, std::size_t n, bool expect_continue = false) {
    Client c(port_);
    std::string head = "POST " + std::string(path) +
                       " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(n) + "\r\n" +
                       (expect_continue ? "Expect: 100-continue\r\n" : "") + "\r\n";
    c.send(head);
    if (expect_continue) {
      std::string got = c.read_until([](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });
      if (got.starts_with("HTTP/1.1 100")) {
        // The interim 100 head is dropped here, or response() would take it for the final answer.
        c.pending().clear();
        c.send(std::string(n, 'z'));
      }
    } else {
      c.send(std::string(n, 'z'));
    }
    return c.response();
  };
  // 2 * 1024 * 1024 = 2,097,152 bytes are still accepted and one byte more is refused, which pins
  // the comparison to "greater than".
  auto exact = post("/api/raw", 2'097'152);
  EXPECT_EQ(exact.status, 200);
  EXPECT_EQ(exact.body, "2097152");
  auto over = post("/api/raw", 2'097'153);
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
  // 3,000,000 lies between the default limit of 2,097,152 and this route's 4,194,304, so it passes
  // only if the route's own limit is applied.
  EXPECT_EQ(post("/api/raw-big", 3'000'000).body, "3000000");
  auto continued = post("/api/raw", 1000, true);
  EXPECT_EQ(continued.status, 200);
  EXPECT_EQ(continued.body, "1000");
  // Too large with Expect: the answer comes at once, no 100 Continue and no body is sent.
  Client c(port_);
  c.send("POST /api/raw HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5000000\r\nExpect: 100-continue\r\n\r\n");
  auto refused = c.response();
  EXPECT_EQ(refused.status, 413);
}

TEST_F(TransportTest, ChunkedAndBrokenBodies) {
  auto chunked = request(
      "POST /api/raw HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n "
      "world\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.status, 200);
  // 5 + 6 = 11: only the chunks' data is counted, not their size lines or line ends.
  EXPECT_EQ(chunked.body, "11");

  Client big(port_);
  big.send("POST /api/raw HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n");
  std::string chunk(1 << 20, 'c');
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
  // Two chunks of 1,048,576 bytes reach the limit exactly and the third passes it. No length was
  // declared and no closing zero chunk is sent, so the server has to count as it reads and refuse
  // without seeing the end.
  for (int i = 0; i < 3; ++i) big.send(std::string(size_line) + chunk + "\r\n");
  auto over = big.response();
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");

  Client broken(port_);
  broken.send("POST /api/raw HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\nonly part");
  // Closes only the sending side: the server learns that the remaining 91 of the 100 promised
  // bytes will not come, while the client can still read the answer.
  broken.shutdown_write();
  auto r = broken.response();
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.body.starts_with("Failed to buffer the request body: ")) << r.body;
}

TEST_F(TransportTest, JsonBodyRefusals) {
  auto post = [&](std::string ct, std::string body) {
    std::string raw = "POST /api/probe HTTP/1.1\r\nHost: localhost\r\n" +
                      (ct.empty() ? "" : "Content-Type: " + ct + "\r\n") +
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return request(raw);
  };
  // text is compared as a prefix, because some messages go on with parser detail. The rows
  // separate three refusals: 415 for the type even when the body is sound, 400 for text that is
  // not JSON, and 422 for JSON of the wrong shape. Column 7 in the missing-field message is the
  // closing brace of {"n":4}.
  struct Case {
    std::string ct, body;
    int status;
    std::string text;
  } cases[] = {
      {"application/json", R"({"n":4,"name":"a","extra":[1]})", 200, "a:4"},
      {"application/vnd.probe+json; charset=utf-8", R"([5,"b"])", 200, "b:5"},
      {"text/plain", R"({"n":4,"name":"a"})", 415, "Expected request with `Content-Type: application/json`"},
      {"", R"({"n":4,"name":"a"})", 415, "Expected request with `Content-Type: application/json`"},
      {"application/json", "{", 400, "Failed to parse the request body as JSON: "},
      {"application/json", R"({"n":4})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `name` at line 1 column 7"},
      {"application/json", R"({"n":1.5,"name":"a"})", 422,
       "Failed to deserialize the JSON body into the target type: n: "},
  };
  for (const auto& c : cases) {
    auto r = post(c.ct, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_TRUE(r.body.starts_with(c.text)) << c.body << " -> " << r.body;
  }
}

TEST_F(TransportTest, BlockingWorkDoesNotHoldTheIoThreads) {
  std::vector<std::thread> slow;
  // Twice as many requests as the eight awaited below, each on its own connection.
  for (int i = 0; i < 16; ++i)
    slow.emplace_back([&] {
      auto r = request("POST /api/slow HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n");
      EXPECT_EQ(r.body, "slow");
    });
  // Every blocking worker is now held at the gate; the fast route must still answer, or the gate never opens
  // and the request runs into its socket time-out.
  testing::wait_until([&] { return slow_entered_ >= 8; });
  // Deliberately not an ASSERT: an early return here would destroy threads that have not been
  // joined, which terminates the whole program.
  EXPECT_GE(slow_entered_.load(), 8);
  auto fast = request("GET /api/fast HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(fast.body, "fast");
  // Must come before the joins, as each thread is waiting for an answer that the closed gate holds
  // back.
  open_gate();
  for (auto& t : slow) t.join();

  Client keep(port_);
  // The second answer could be ready some 50 ms before the first, yet it must be delivered after
  // it.
  keep.send("GET /api/later HTTP/1.1\r\nHost: localhost\r\n\r\nGET /api/fast HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(keep.response().body, "later");  // completed from another thread, connection kept
  EXPECT_EQ(keep.response().body, "fast");
}

// Work that throws is answered 500 with the error's text wherever it runs: on the I/O thread, on the blocking pool,
// or making a streamed body's first piece on the compression pool.
TEST_F(TransportTest, WorkThatThrowsIsAnswered500WithItsText) {
  for (const std::string path : {"/api/throws", "/api/throws-blocking", "/api/throws-streamed"}) {
    auto r = request("GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_EQ(r.body, "x") << path;
  }
}

TEST_F(TransportTest, CompressionPerEncodingWithCurl) {
  std::string plain = big_json();
  for (std::string enc : {"gzip", "deflate", "br", "zstd"}) {
    // The header narrows the offer to one encoding, --compressed makes curl decode the answer, and
    // -D - writes the head to the same output. The result is the head followed by the decoded
    // body, hence the comparison at its end. The curl in use must be able to decode all four
    // encodings.
    std::string out = run_curl("--compressed -H 'Accept-Encoding: " + enc + "' -D - " + url("/api/big"));
    std::string low = Client::lower(out);
    EXPECT_NE(low.find("content-encoding: " + enc), std::string::npos) << enc;
    EXPECT_NE(low.find("vary: accept-encoding"), std::string::npos) << enc;
    EXPECT_TRUE(out.ends_with(plain)) << enc << ": " << out.substr(0, 300);
  }
  auto small = request("GET /api/small HTTP/1.1\r\nHost: localhost\r\nAccept-Encoding: gzip\r\n\r\n");
  EXPECT_EQ(small.body, std::string(31, 'a'));
  EXPECT_EQ(Client::lower(small.head).find("content-encoding"), std::string::npos);
  auto svg = request("GET /logo.svg HTTP/1.1\r\nHost: localhost\r\nAccept-Encoding: gzip\r\n\r\n");
  EXPECT_NE(Client::lower(svg.head).find("content-encoding: gzip"), std::string::npos);
  auto png = request("GET /logo.png HTTP/1.1\r\nHost: localhost\r\nAccept-Encoding: gzip\r\n\r\n");
  EXPECT_EQ(Client::lower(png.head).find("content-encoding"), std::string::npos);
  EXPECT_NE(Client::lower(png.head).find("content-type: image/png"), std::string::npos);
}

TEST_F(TransportTest, StaticFilesStayInsideTheFolder) {
  // The targets go out over a raw socket because curl would tidy "/../" away before sending. The
  // encoded rows cover dots, slash, backslash and a zero byte; if the name were cut at that byte,
  // "/app.js%00.html" would find app.js. A body of "{" is a marker for the API's JSON error,
  // compared by its beginning only.
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/", 200, "<html>home</html>"},
      {"/sub/", 200, "sub"},
      {"/sub", 200, "sub"},
      {"/app.js", 200, std::string(100, 'x')},
      {"/nothing.js", 404, "Not found\n"},
      {"/../secret.txt", 404, "Not found\n"},
      {"/sub/../../secret.txt", 404, "Not found\n"},
      {"/%2e%2e/secret.txt", 404, "Not found\n"},
      {"/..%2fsecret.txt", 404, "Not found\n"},
      {"/..%5csecret.txt", 404, "Not found\n"},
      {"/app.js%00.html", 404, "Not found\n"},
      {"/api/missing", 404, "{"},  // never a static file under the API prefix: the API's own refusal
  };
  for (const auto& c : cases) {
    auto r = request("GET " + c.target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(r.status, c.status) << c.target;
    if (c.body == "{")
      EXPECT_TRUE(r.body.starts_with(R"({"status":"error")")) << c.target << ": " << r.body;
    else
      EXPECT_EQ(r.body, c.body) << c.target;
  }
  std::string js = run_curl("-D - -o /dev/null " + url("/app.js"));
  EXPECT_NE(Client::lower(js).find("content-type: text/javascript"), std::string::npos) << js;
  auto post = request("POST /app.js HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(post.status, 405);
}

TEST_F(TransportTest, CorsPreflightsAndForeignOrigins) {
  auto allowed = request(
      "OPTIONS /api/probe HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost:5173\r\n"
      "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: authorization,content-type\r\n\r\n");
  EXPECT_EQ(allowed.status, 200);
  std::string h = Client::lower(allowed.head);
  EXPECT_NE(h.find("access-control-allow-origin: http://localhost:5173"), std::string::npos) << allowed.head;
  EXPECT_NE(h.find("access-control-allow-headers: authorization,content-type"), std::string::npos);
  // Any path, even one without a route.
  EXPECT_EQ(request("OPTIONS /nowhere HTTP/1.1\r\nHost: localhost\r\nOrigin: http://127.0.0.1:3000\r\n"
                    "Access-Control-Request-Method: DELETE\r\n\r\n")
                .status,
            200);
  auto foreign = request(
      "OPTIONS /api/probe HTTP/1.1\r\nHost: localhost\r\nOrigin: http://evil.example\r\nAccess-Control-Request-Method: "
      "POST\r\n\r\n");
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(Client::lower(foreign.head).find("access-control-allow-origin"), std::string::npos);

  std::string body = R"({"n":1,"name":"x"})";
  // Body and content type are both sound, so the foreign origin is the only thing left to refuse.
  auto post = request(
      "POST /api/probe HTTP/1.1\r\nHost: localhost\r\nOrigin: http://evil.example\r\n"
      "Content-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(post.status, 403);
  // Covers the preflights above as well as the foreign POST. It has to stand before the next
  // request, which does enter the handler and raises the count.
  EXPECT_EQ(handler_calls_.load(), 0);
  // Errors carry the CORS headers too.
  auto err = request(
      "POST /api/probe HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost:5173\r\n"
      "Content-Type: text/plain\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_EQ(err.status, 415);
  EXPECT_NE(Client::lower(err.head).find("access-control-allow-origin: http://localhost:5173"), std::string::npos);
  auto foreign_get = request("GET /api/small HTTP/1.1\r\nHost: localhost\r\nOrigin: http://evil.example\r\n\r\n");
  // A plain GET from a foreign origin is still answered. What is withheld is the allow-origin
  // header, without which a browser does not let the page's script read the answer.
  EXPECT_EQ(foreign_get.status, 200);
  EXPECT_EQ(Client::lower(foreign_get.head).find("access-control-allow-origin"), std::string::npos);
}

TEST_F(TransportTest, EventStreamsReachEveryClientAndDropTheOneThatLeaves) {
  Client a(port_), b(port_);
  // gzip is offered on purpose: the stream must come uncompressed all the same.
  for (Client* c : {&a, &b}) c->send("GET /api/events HTTP/1.1\r\nHost: localhost\r\nAccept-Encoding: gzip\r\n\r\n");
  for (Client* c : {&a, &b}) {
    std::string head = c->read_until([](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });
    std::string low = Client::lower(head);
    EXPECT_NE(low.find("content-type: text/event-stream"), std::string::npos);
    EXPECT_NE(low.find("cache-control: no-cache"), std::string::npos);
    EXPECT_EQ(low.find("content-encoding"), std::string::npos);
  }
  // Subscriptions happen when the handler runs; wait (bounded) until both exist.
  testing::wait_until([&] { return events_.receiver_count() >= 2; });
  ASSERT_EQ(events_.receiver_count(), 2u);
  events_.send(R"({"type":"NEW_STRATEGY"})");
  for (Client* c : {&a, &b}) {
    // The buffer still holds the head, but that ends in "\r\n\r\n", which does not match "\n\n",
    // so the read goes on until an event is complete. The comparison below then shows that the
    // event directly follows the head.
    std::string got = c->read_until([](const std::string& s) { return s.ends_with("\n\n"); });
    EXPECT_TRUE(got.ends_with("\r\n\r\ndata: {\"type\":\"NEW_STRATEGY\"}\n\n")) << got;
  }
  b.close();
  testing::wait_until([&] { return events_.receiver_count() <= 1; });
  EXPECT_EQ(events_.receiver_count(), 1u);  // noticed without waiting for the next message
  events_.send("second");
  std::string got = a.read_until([](const std::string& s) { return s.ends_with("data: second\n\n"); });
  EXPECT_TRUE(got.ends_with("data: second\n\n"));
}

TEST_F(TransportTest, PacedStreamStopsWhenTheClientLeaves) {
  Client c(port_);
  c.send("GET /api/progress HTTP/1.1\r\nHost: localhost\r\n\r\n");
  auto t0 = std::chrono::steady_clock::now();
  std::string got =
      c.read_until([](const std::string& s) { return s.find("data: {\"progress\":3}\n\n") != std::string::npos; });
  EXPECT_NE(got.find("data: {\"progress\":1}\n\ndata: {\"progress\":2}\n\ndata: {\"progress\":3}\n\n"),
            std::string::npos)
      << got;
  // Three events lie two paces of 20 ms apart, so 40 ms at least. The clock is started after the
  // request is sent, and the 5 ms of slack allow for a server that was quicker than that.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 35ms);  // paced, not a burst
  c.close();
  // No more events are made for a gone client: within a bounded wait the counter stops moving (a loaded machine may
  // take a moment to notice the disconnect).
  EXPECT_TRUE(testing::wait_until([&] {
    const int seen = progress_.load();
    std::this_thread::sleep_for(100ms);  // five paces: a stream still made would have moved
    return progress_.load() == seen;
  }));
}

TEST(TransportShutdown, AnswersAndWakeUpsAfterTheServerIsGoneAreDropped) {
  // A handler's own thread and a broadcast channel can both outlive the server; what they finish later must
  // neither crash nor touch freed memory.
  auto pending = std::make_shared<PendingResponse>();
  // This and pending are declared before the server, so both are still alive when they are used
  // after it has gone.
  BroadcastChannel<std::string> channel;
  std::atomic<int> handled{0};
  Router r;
  r.get("/api/wait", [&, pending](HttpRequest&) -> Reply {
    ++handled;
    return Reply::pending(pending);
  });
  r.get("/api/events", [&](HttpRequest&) -> Reply {
    ++handled;
    return event_stream_response(std::make_shared<ChannelEventSource>(channel.subscribe(), ChannelStreamOptions{}));
  });
  auto bound = HttpServer::bind(std::make_shared<HttpApp>(std::move(r), AppOptions{}), ServerOptions{});
  ASSERT_TRUE(bound) << bound.error();
  auto server = std::move(*bound);
  server->start();
  Client waiting(server->port());
  waiting.send("GET /api/wait HTTP/1.1\r\nHost: localhost\r\n\r\n");
  Client streaming(server->port());
  streaming.send("GET /api/events HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // Both handlers must have run before the server is destroyed; otherwise there would be no
  // unanswered request or open stream to leave behind.
  testing::wait_until([&] { return handled >= 2; });
  ASSERT_EQ(handled.load(), 2);
  server.reset();
  // Nothing is compared from here on: the test passes if both late calls return without a crash.
  pending->complete(text_response(200, "late"));
  channel.send("late");
}

// A read that met the client's end leaves the next read waiting for a change that will not come: a client whose
// body was cut short by its end is gone, and its event stream must not live on.
TEST(TransportPeerEnded, AStreamAskedForWithABodyCutShortEndsAfterItsHead) {
  BroadcastChannel<std::string> channel;
  Router r;
  r.get("/api/events", [&](HttpRequest&) -> Reply {
    return event_stream_response(std::make_shared<ChannelEventSource>(channel.subscribe(), ChannelStreamOptions{}));
  });
  // A stream that lives on says so within a comment's interval.
  ServerOptions o;
  // Shortened so that a stream wrongly kept alive soon writes a comment. The read below ends at
  // that comment or when the connection closes, and the head alone must have arrived.
  o.stream_keepalive = 20ms;
  auto bound = HttpServer::bind(std::make_shared<HttpApp>(std::move(r), AppOptions{}), o);
  ASSERT_TRUE(bound) << bound.error();
  auto server = std::move(*bound);
  server->start();

  Client client(server->port());
  // Three of the ten promised bytes. The handler does not read the body, so the 200 head is still
  // expected although the request is never completed.
  client.send("GET /api/events HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\nabc");
  client.shutdown_write();
  const std::string got =
      client.read_until([](const std::string& s) { return s.find(": keep-alive") != std::string::npos; });
  ASSERT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n") && got.ends_with("\r\n\r\n")) << got;
  EXPECT_TRUE(testing::wait_until([&] { return server->connection_count() == 0; }, 60s));
  // The subscription must go with the connection, or the channel would keep counting a receiver
  // that nobody reads.
  EXPECT_EQ(channel.receiver_count(), 0u);
}

TEST(TransportBind, FailureTexts) {
  Router r;
  auto app = std::make_shared<HttpApp>(std::move(r), AppOptions{});
  auto first = HttpServer::bind(app, ServerOptions{});
  ASSERT_TRUE(first);
  ServerOptions same;
  // first stays in scope to the end of the test, so its port is still taken when the second bind
  // asks for it.
  same.port = (*first)->port();
  auto second = HttpServer::bind(std::make_shared<HttpApp>(Router{}, AppOptions{}), same);
  ASSERT_FALSE(second);
  // The text includes the system's error number, and 98 is the Linux value, so this comparison
  // holds on Linux only.
  EXPECT_EQ(second.error(), "Address already in use (os error 98) on 127.0.0.1:" + std::to_string(same.port));
  ServerOptions bad;
  // The .invalid domain is reserved and never resolves. The resolver's own wording differs between
  // systems, so only the beginning of the message is compared.
  bad.host = "no-such-host.invalid";
  auto third = HttpServer::bind(std::make_shared<HttpApp>(Router{}, AppOptions{}), bad);
  ASSERT_FALSE(third);
  EXPECT_TRUE(third.error().starts_with("failed to lookup address information: ")) << third.error();
}

}  // namespace
}  // namespace zeph
