// Answers that grow with the data, on the real listener: bodies sent while they are made (every encoding, HTTP/1.0,
// HEAD), work that stops with a client that leaves or stops reading, files in parts, the drained early refusal and
// the keep-alive comments of a quiet event stream.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "raw_client.h"
#include "server/app.h"
#include "server/broadcast.h"
#include "server/event_stream.h"
#include "server/extract.h"
#include "server/json_stream.h"
#include "server/router.h"
#include "server/server.h"
#include "test_support.h"

namespace zeph {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::run_curl;

// `n` points as steps: the streamed answer must equal this text written at once.
JsonSteps points(std::size_t n) {
  JsonSteps s;
  s.then([](JsonWriter& w) { w.begin_array(); });
  s.each(n, [](JsonWriter& w, std::size_t i) {
    w.begin_object();
    w.field("equity", 10000.0 + static_cast<double>(i) * 0.25);
    w.field("timestamp", static_cast<std::int64_t>(1'600'000'000 + i * 60));
    w.end_object();
  });
  s.then([](JsonWriter& w) { w.end_array(); });
  return s;
}

// Pieces of 'x' up to a GiB, counting what was made.
class EndlessBody final : public BodyStream {
 public:
  explicit EndlessBody(std::atomic<std::uint64_t>& made) : made_(made) {}
  bool next(std::string& out, std::size_t want) override {
    out.append(want, 'x');
    made_ += want;
    return made_ < (std::uint64_t{1} << 30);
  }

 private:
  std::atomic<std::uint64_t>& made_;
};

// Decodes a chunked body; nullopt when the framing is broken or the last chunk is missing.
std::optional<std::string> dechunk(std::string_view s) {
  std::string out;
  while (true) {
    std::size_t eol = s.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    std::size_t n = std::stoul(std::string(s.substr(0, eol)), nullptr, 16);
    s.remove_prefix(eol + 2);
    if (n == 0) return s == "\r\n" ? std::optional(out) : std::nullopt;
    if (s.size() < n + 2 || s.substr(n, 2) != "\r\n") return std::nullopt;
    out.append(s.substr(0, n));
    s.remove_prefix(n + 2);
  }
}

class StreamingTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kBig = 200'000;  // points: several megabytes of text

  void SetUp() override {
    std::filesystem::create_directories(dir_ / "ui");
    small_file_ = std::string(5000, '\0');
    for (std::size_t i = 0; i < small_file_.size(); ++i) small_file_[i] = static_cast<char>('a' + i % 26);
    big_file_.resize(9 << 20);  // above the size that is compressed
    for (std::size_t i = 0; i < big_file_.size(); ++i) big_file_[i] = static_cast<char>((i * 7919) >> 5);
    testing::write_text(dir_ / "ui/small.txt", small_file_);
    testing::write_text(dir_ / "ui/big.js", big_file_);

    Router r;
    r.get("/api/points", [](HttpRequest& req) -> Reply {
      HttpResponse res = json_response(200, {});
      res.stream = points(req.query == "small" ? 3 : kBig).stream(nullptr);
      return res;
    });
    r.get("/api/endless", [this](HttpRequest&) -> Reply {
      HttpResponse res = text_response(200, {});
      res.stream = std::make_shared<EndlessBody>(made_);
      return res;
    });
    r.post("/api/upload", [](HttpRequest& req) -> Reply {
      auto b = raw_body(req);
      if (!b) return refuse(b.error());
      return text_response(200, std::to_string(b->size()));
    });
    r.get("/api/events", [this](HttpRequest&) -> Reply {
      return event_stream_response(std::make_shared<ChannelEventSource>(events_.subscribe(), ChannelStreamOptions{}));
    });
    AppOptions opts;
    opts.static_dir = dir_ / "ui";
    ServerOptions so;
    so.stream_keepalive = 300ms;
    auto bound = HttpServer::bind(std::make_shared<HttpApp>(std::move(r), opts), so);
    ASSERT_TRUE(bound) << bound.error();
    server_ = std::move(*bound);
    server_->start();
    port_ = server_->port();
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // Waits (bounded) until the endless body stops growing; the amount made by then.
  std::uint64_t settled_made() {
    std::uint64_t seen = made_.load();
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(100ms);
      if (made_.load() == seen) return seen;
      seen = made_.load();
    }
    return seen;
  }

  testing::TempDir dir_;
  std::string small_file_, big_file_;
  std::atomic<std::uint64_t> made_{0};
  BroadcastChannel<std::string> events_{100};
  std::unique_ptr<HttpServer> server_;
  std::uint16_t port_ = 0;
};

TEST_F(StreamingTest, StreamedBodyIsTheWholeTextInEveryEncoding) {
  const std::string whole = points(kBig).render();
  ASSERT_GT(whole.size(), 4u << 20);
  for (std::string enc : {"identity", "gzip", "deflate", "br", "zstd"}) {
    std::string out = run_curl("--compressed -H 'Accept-Encoding: " + enc + "' -D - " + url("/api/points"));
    std::string low = Client::lower(out.substr(0, out.find("\r\n\r\n")));
    EXPECT_NE(low.find("transfer-encoding: chunked"), std::string::npos) << enc;
    EXPECT_EQ(low.find("content-length"), std::string::npos) << enc;
    EXPECT_NE(low.find("vary: accept-encoding"), std::string::npos) << enc;
    EXPECT_EQ(low.find("content-encoding: " + enc) != std::string::npos, enc != "identity") << enc;
    EXPECT_TRUE(out.ends_with("\r\n\r\n" + whole)) << enc << ": " << out.substr(0, 300);
  }

  // Raw: the chunked framing itself, then the same connection keeps serving; HEAD sends the head only.
  Client c(port_);
  c.send("GET /api/points HTTP/1.1\r\nHost: localhost\r\n\r\n");
  std::string got = c.read_until([](const std::string& s) { return s.ends_with("\r\n0\r\n\r\n"); });
  std::size_t end = got.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(dechunk(std::string_view(got).substr(end + 4)), whole);
  c.pending().clear();
  c.send("HEAD /api/points HTTP/1.1\r\nHost: localhost\r\n\r\nGET /api/points?small HTTP/1.1\r\nHost: localhost\r\n\r\n");
  auto head = c.response(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_NE(Client::lower(head.head).find("transfer-encoding: chunked"), std::string::npos);
  // A body that fits one piece is an ordinary answer.
  auto small = c.response();
  EXPECT_EQ(small.body, points(3).render());
  EXPECT_NE(Client::lower(small.head).find("content-length: " + std::to_string(small.body.size())),
            std::string::npos);

  // HTTP/1.0 knows no chunks: the body ends with the connection.
  Client old(port_);
  old.send("GET /api/points HTTP/1.0\r\nHost: localhost\r\n\r\n");
  ASSERT_TRUE(old.wait_closed());
  std::string all = old.pending();
  end = all.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_NE(Client::lower(all.substr(0, end)).find("connection: close"), std::string::npos);
  EXPECT_EQ(all.substr(end + 4), whole);
}

TEST_F(StreamingTest, WorkStopsWithAClientThatLeavesOrStopsReading) {
  {
    Client c(port_);
    c.send("GET /api/endless HTTP/1.1\r\nHost: localhost\r\n\r\n");
    c.read_until([](const std::string& s) { return s.size() > 1'000'000; });
    ::linger lg{1, 0};  // a reset, as a browser tab that is closed
    ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  const std::uint64_t after_reset = settled_made();
  EXPECT_LT(after_reset, 64u << 20);

  made_ = 0;
  Client idle(port_, 4096);
  idle.send("GET /api/endless HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // On a busy machine the first piece can take longer than one settling interval to start.
  EXPECT_TRUE(testing::wait_until([&] { return made_.load() > 0; }));
  // What is made is bounded by the pieces in flight and the kernel's socket buffers, not by the answer's size.
  const std::uint64_t stalled = settled_made();
  EXPECT_GT(stalled, 0u);
  EXPECT_LT(stalled, 64u << 20);
}

TEST_F(StreamingTest, ManyCompressedDownloadsLeftHalfWayAndAServerThatGoes) {
  std::vector<std::thread> ts;
  for (int t = 0; t < 16; ++t)
    ts.emplace_back([this, t] {
      for (int round = 0; round < 3; ++round) {
        Client c(port_);
        c.send("GET /api/points HTTP/1.1\r\nHost: localhost\r\nAccept-Encoding: " +
               std::string(t % 2 ? "gzip" : "zstd") + "\r\n\r\n");
        const std::size_t want = 1000u * static_cast<std::size_t>(1 + t + 16 * round);
        c.read_until([want](const std::string& s) { return s.size() > want; });
      }
    });
  for (auto& t : ts) t.join();
  Client c(port_);
  c.send("GET /api/points?small HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(c.response().body, points(3).render());
  // Downloads still being made while the server is destroyed (TearDown) must not touch it afterwards.
  std::vector<std::unique_ptr<Client>> open;
  for (int t = 0; t < 4; ++t) {
    open.push_back(std::make_unique<Client>(port_));
    open.back()->send("GET /api/points HTTP/1.1\r\nHost: localhost\r\nAccept-Encoding: gzip\r\n\r\n");
  }
  // Each download is under way (its first bytes came) and left unread.
  for (auto& c : open) c->read_until([](const std::string& s) { return !s.empty(); });
  server_.reset();
}

TEST_F(StreamingTest, FilesInPartsAndWhole) {
  struct Case {
    std::string file, range;
    int status;
    std::string body;           // expected body
    std::string content_range;  // expected header value, empty: none
  };
  const std::string big_size = std::to_string(big_file_.size());
  const std::vector<Case> cases = {
      {"small.txt", "bytes=100-199", 206, small_file_.substr(100, 100), "bytes 100-199/5000"},
      {"small.txt", "bytes=-10", 206, small_file_.substr(4990), "bytes 4990-4999/5000"},
      {"small.txt", "bytes=4990-", 206, small_file_.substr(4990), "bytes 4990-4999/5000"},
      {"small.txt", "bytes=4990-99999", 206, small_file_.substr(4990), "bytes 4990-4999/5000"},
      {"small.txt", "bytes=5000-", 416, "", "bytes */5000"},
      {"small.txt", "bytes=1-2,5-6", 200, small_file_, ""},
      {"small.txt", "items=1-2", 200, small_file_, ""},
      {"small.txt", "bytes=9-3", 200, small_file_, ""},
      {"big.js", "", 200, big_file_, ""},
      {"big.js", "bytes=100-199", 206, big_file_.substr(100, 100), "bytes 100-199/" + big_size},
      {"big.js", "bytes=262000-1900000", 206, big_file_.substr(262000, 1900000 - 262000 + 1),
       "bytes 262000-1900000/" + big_size},
  };
  for (const Case& k : cases) {
    Client c(port_);
    std::string req = "GET /" + k.file + " HTTP/1.1\r\nHost: localhost\r\nAccept-Encoding: gzip\r\n";
    if (!k.range.empty()) req += "Range: " + k.range + "\r\n";
    c.send(req + "\r\n");
    auto r = c.response();
    const std::string low = Client::lower(r.head);
    EXPECT_EQ(r.status, k.status) << k.file << " " << k.range;
    // Parts and large files are sent as they are; only a small whole file is compressed.
    const bool compressed = low.find("content-encoding: gzip") != std::string::npos;
    EXPECT_EQ(compressed, k.file == "small.txt" && k.status == 200) << k.file << " " << k.range;
    if (!compressed) {
      EXPECT_TRUE(r.body == k.body) << k.file << " " << k.range << ": " << r.body.size() << " bytes";
    }
    if (k.content_range.empty())
      EXPECT_EQ(low.find("content-range"), std::string::npos) << k.range;
    else
      EXPECT_NE(low.find("content-range: " + k.content_range), std::string::npos) << k.range << "\n" << r.head;
  }
}

TEST_F(StreamingTest, EarlyRefusalIsReadBeforeTheConnectionCloses) {
  // The whole body is sent before the answer is read, as simple clients do: without draining, the unread rest
  // makes the kernel reset the connection and the answer is lost.
  const std::string body(3'000'000, 'b');
  for (int i = 0; i < 10; ++i) {
    Client c(port_);
    c.send("POST /api/upload HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/octet-stream\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n");
    c.send(body);
    auto r = c.response();
    EXPECT_EQ(r.status, 413) << i;
    EXPECT_FALSE(r.body.empty()) << i;
    EXPECT_TRUE(c.wait_closed()) << i;
  }
}

TEST_F(StreamingTest, QuietStreamSendsKeepAliveComments) {
  Client c(port_);
  c.send("GET /api/events HTTP/1.1\r\nHost: localhost\r\n\r\n");
  std::string head = c.read_until([](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });
  ASSERT_NE(head.find("text/event-stream"), std::string::npos);
  std::string got = c.read_until([](const std::string& s) { return s.find("\r\n\r\n: keep-alive\n\n") != std::string::npos; });
  ASSERT_NE(got.find("\r\n\r\n: keep-alive\n\n"), std::string::npos) << got;
  // The stream still carries events after a comment, and comments resume after them.
  ASSERT_TRUE(testing::wait_until([&] { return events_.receiver_count() >= 1; }));
  events_.send("hello");
  got = c.read_until([](const std::string& s) { return s.find("data: hello\n\n: keep-alive\n\n") != std::string::npos; });
  EXPECT_NE(got.find("data: hello\n\n: keep-alive\n\n"), std::string::npos) << got;
}

}  // namespace
}  // namespace zeph
