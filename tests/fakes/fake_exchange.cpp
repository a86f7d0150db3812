// Loopback fake of the exchange's klines endpoint.
#include "fakes/fake_exchange.h"

#include <arpa/inet.h>
#include <fmt/core.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "server/extract.h"

namespace zeph::testing {

// Computes candles from their index instead of storing them. answer() turns a target into a reply
// and works without a socket; serve() opens the listener and starts a thread running loop(), which
// reads a request, passes its target to answer() and writes the reply. mu_ guards the list of
// targets, which that thread and the test may both use.
FakeExchange::FakeExchange(std::int64_t first_open_ms, std::int64_t step_ms, std::size_t candles)
    : first_open_ms_(first_open_ms), step_ms_(step_ms), candles_(candles) {}

FakeExchange::~FakeExchange() {
  // The thread must have ended before the listener is closed, since loop() polls it. It is not
  // joinable if serve() was not called or could not listen.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::vector<std::string> FakeExchange::targets() const {
  std::lock_guard lock(mu_);
  return targets_;
}

FakeReply FakeExchange::answer(const std::string& target) {
  {
    // Recorded before the path is checked, so targets answered with an error are listed too.
    std::lock_guard lock(mu_);
    targets_.push_back(target);
  }
  const auto q = target.find('?');
  if (target.substr(0, q) != "/api/v3/klines") return {404, "{\"code\":-1,\"msg\":\"not found\"}"};
  std::map<std::string, std::string> params;
  if (q != std::string::npos)
    for (auto& [k, v] : parse_form(std::string_view(target).substr(q + 1))) params[k] = v;
  const std::string symbol = params["symbol"];
  if (symbol == "BADSYMBOL") return {400, "{\"code\":-1121,\"msg\":\"Invalid symbol.\"}"};
  if (symbol == "PLAINERROR") return {500, "upstream exploded"};
  if (symbol == "MOVED") return {302, "", {{"Location", "http://127.0.0.1:1/elsewhere"}}};
  if (symbol == "NOTALIST") return {200, "{\"rows\":[]}"};

  const std::size_t limit = params.contains("limit") ? std::stoul(params["limit"]) : 500;
  // Index range of candles whose open time lies within [startTime, endTime].
  auto index_at_or_after = [&](std::int64_t ms) -> std::size_t {
    if (ms <= first_open_ms_) return 0;
    // Rounds up to the next candle: with a step of 60000, 1 ms after the first open gives (1 +
    // 59999) / 60000 = 1, and so does exactly 60000 ms.
    const std::int64_t k = (ms - first_open_ms_ + step_ms_ - 1) / step_ms_;
    return static_cast<std::size_t>(std::min<std::int64_t>(k, static_cast<std::int64_t>(candles_)));
  };
  std::size_t lo = 0, hi = candles_;  // [lo, hi)
  if (params.contains("startTime")) lo = index_at_or_after(std::stoll(params["startTime"]));
  // endTime is inclusive, hence the + 1: the open time of candle 3 gives index 4, and the
  // exclusive hi keeps candle 3.
  if (params.contains("endTime")) hi = std::min(hi, index_at_or_after(std::stoll(params["endTime"]) + 1));
  // An endTime before startTime becomes an empty range and answers "[]".
  if (hi < lo) hi = lo;
  // Without startTime the page holds the newest candles: hi 1000 and limit 500 give 500 to 999.
  // With it, the page runs forward from lo.
  if (!params.contains("startTime"))
    lo = hi > limit ? hi - limit : 0;
  else if (symbol != "ONEPAGE")
    hi = std::min(hi, lo + limit);

  std::string body = "[";
  for (std::size_t k = lo; k < hi; ++k) {
    if (k > lo) body += ',';
    const std::int64_t open = first_open_ms_ + static_cast<std::int64_t>(k) * step_ms_;
    // Candle 4 gets open 102, high 103, low 101, close 102.25 and volume 14, so a test can tell
    // from a row which candle it is.
    const double o = 100.0 + static_cast<double>(k) * 0.5;
    if (symbol == "NUMBERS") {
      body += fmt::format("[{},{},{},{},{},{},{}]", open, o, o + 1, o - 1, o + 0.25, 10 + k, open + step_ms_ - 1);
    } else {
      body += fmt::format("[{},\"{}\",\"{}\",\"{}\",\"{}\",\"{}\",{},\"0\",1,\"0\",\"0\",\"0\"]", open, o, o + 1, o - 1,
                          o + 0.25, 10 + k, open + step_ms_ - 1);
    }
  }
  body += "]";
  return {200, std::move(body)};
}

std::string FakeExchange::serve() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which getsockname reads back for the returned
  // address.
  addr.sin_port = 0;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0)
    return {};
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  thread_ = std::thread([this] { loop(); });
  return fmt::format("http://127.0.0.1:{}", ntohs(addr.sin_port));
}

void FakeExchange::loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit lets the loop look at stop_ again when nobody connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // One request per connection, read with a deadline so a silent client cannot hold the fake.
    std::string req;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536 &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd c{fd, POLLIN, 0};
      if (::poll(&c, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<std::size_t>(n));
    }
    const auto sp1 = req.find(' ');
    // With no first space, npos + 1 would wrap to 0 and search from the start, so npos is passed
    // on and leads to the 400 reply.
    const auto sp2 = sp1 == std::string::npos ? sp1 : req.find(' ', sp1 + 1);
    FakeReply r = sp2 == std::string::npos ? FakeReply{400, "bad request"} : answer(req.substr(sp1 + 1, sp2 - sp1 - 1));
    std::string out =
        fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n", r.status, r.body.size());
    out += r.status == 200 || r.status == 400 ? "Content-Type: application/json\r\n" : "Content-Type: text/plain\r\n";
    for (auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
    out += "\r\n" + r.body;
    std::size_t off = 0;
    while (off < out.size()) {
      // A write may take only part of the reply, so off tracks where the next one continues.
      const ssize_t n = ::write(fd, out.data() + off, out.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
}

}  // namespace zeph::testing
