// The connection code over a real loopback socket: a server in this process (the whole route table and the probe
// routes, no dataset) takes each input as the bytes one client sends on one connection, then the client's end of
// sending. Keep-alive, pipelining, "Expect: 100-continue", chunked bodies, body limits, early answers with their
// draining, event streams and the close all run as they do under `zeph run`. The server must answer with
// well-formed HTTP, close the connection once the client is done, and hold no connection afterwards.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "cli/serve_commands.h"
#include "server/app.h"
#include "server/route_table.h"
#include "server/server.h"
#include "server/state.h"
#include "support/http_routes.h"
#include "support/sandbox.h"
#include "support/scratch.h"

namespace {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "session fuzz: %s %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Far below the fuzzer's per-input time-out; the server's own phases are shorter still, so a connection the client
// has finished with ends well within it however the input left the server.
constexpr auto kBound = std::chrono::seconds(10);

struct Fixture {
  std::unique_ptr<zeph::HttpServer> server;

  Fixture() {
    zeph::fuzz::confine_to_scratch();
    if (!std::freopen("/dev/null", "w", stdout)) fail("stdout");
    const auto& dir = zeph::fuzz::scratch_dir();
    std::filesystem::create_directories(dir / "static");
    zeph::fuzz::write_scratch_file(dir / "static" / "index.html", "<!doctype html><title>zeph</title>");
    zeph::fuzz::write_scratch_file(dir / "static" / "big.js", std::string(100'000, 'x'));
    auto state = zeph::AppStateCli::new_with_api_key(std::string(zeph::fuzz::kFuzzApiKey), dir / "session-store");
    state->api_base_url = std::string(zeph::fuzz::kClosedLoopbackUrl);
    zeph::Router router = zeph::create_api_router_cli(state, zeph::cli::installed_api_handlers(64));
    zeph::fuzz::add_probe_routes(router);
    zeph::AppOptions options;
    options.static_dir = dir / "static";
    options.api_key = std::string(zeph::fuzz::kFuzzApiKey);
    auto app = std::make_shared<zeph::HttpApp>(std::move(router), options);
    zeph::ServerOptions o;
    o.io_threads = 2;
    o.blocking_threads = 2;
    o.compression_threads = 1;
    o.max_connections = 64;
    o.header_timeout = o.body_timeout = o.idle_timeout = o.write_timeout = std::chrono::milliseconds(2000);
    o.linger_timeout = std::chrono::milliseconds(1000);
    o.stream_keepalive = std::chrono::milliseconds(50);
    auto bound = zeph::HttpServer::bind(app, o);
    if (!bound) fail("bind", bound.error());
    server = std::move(*bound);
    server->start();
  }
};

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  // The fuzzer's own timer signal interrupts the call, not the connection, which is made on: wait for it.
  if (errno != EINTR) fail("connect:", std::strerror(errno));
  pollfd p{fd, POLLOUT, 0};
  const auto until = Clock::now() + kBound;
  while (p.revents == 0 && Clock::now() < until) ::poll(&p, 1, 100);
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
  if (p.revents == 0 || error != 0) fail("connect:", p.revents == 0 ? "no connection" : std::strerror(error));
  return fd;
}

// Sends everything, then the end of sending, while reading what comes back until the server closes.
std::string converse(int fd, std::string_view bytes) {
  std::string got;
  std::size_t sent = 0;
  bool shut = false;
  const auto until = Clock::now() + kBound;
  char buf[16384];
  for (;;) {
    if (!shut && sent == bytes.size()) {
      ::shutdown(fd, SHUT_WR);
      shut = true;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) fail("the connection is still open after the client finished:", got.substr(0, 400));
    if (::poll(&p, 1, static_cast<int>(left)) < 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;  // the fuzzer's timer signal
      if (n <= 0) return got;  // closed (or reset after an early answer)
      got.append(buf, static_cast<std::size_t>(n));
      if (got.size() > (64u << 20)) fail("the answer does not end");
    }
    if (!shut && (p.revents & POLLOUT)) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {  // the server closed its reading side: what it answered is still to read
        sent = bytes.size();
        continue;
      }
      sent += static_cast<std::size_t>(n);
    }
  }
}

// The answers as a client reads them: each one a whole HTTP response, the last one possibly cut by the close.
void check_answers(std::string_view got, std::string_view sent) {
  // A HEAD answer announces a length it does not send; a reader has to know the request to read it.
  if (sent.find("HEAD") != std::string_view::npos) return;
  std::size_t used = 0;
  while (used < got.size()) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.header_limit(1 << 20);
    boost::beast::error_code ec;
    while (!parser.is_done()) {
      const std::size_t n = parser.put(boost::asio::buffer(got.data() + used, got.size() - used), ec);
      used += n;
      if (ec == http::error::need_more) ec = {};
      if (ec) break;
      if (n > 0 && used < got.size()) continue;
      // No progress on all that is left: a body that lasts until the close ends here, anything else (a head
      // without its end among them) was cut by it.
      parser.put_eof(ec);
      if (ec == http::error::partial_message) return;
      break;
    }
    if (ec) fail("a malformed answer:", got.substr(0, 2000));
    const int status = parser.get().result_int();
    if (status < 100 || status > 599) fail("status out of range", got.substr(0, 400));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const int fd = connect_to(fixture.server->port());
  const std::string got = converse(fd, bytes);
  ::close(fd);
  check_answers(got, bytes);
  // The server lets go of the connection once both sides are done.
  const auto until = Clock::now() + kBound;
  while (fixture.server->connection_count() != 0) {
    if (Clock::now() > until) fail("a connection is still counted after it closed");
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return 0;
}
