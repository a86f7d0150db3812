// An agent session over a raw socket: the event stream read byte for byte, messages posted with curl to the path
// the stream announced.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "zeph_process.h"

namespace zeph::testing {

// A loopback connection that keeps everything it read, for waiting on conditions over an event stream.
class StreamSocket {
 public:
  explicit StreamSocket(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) close();
  }
  ~StreamSocket() { close(); }
  StreamSocket(const StreamSocket&) = delete;
  StreamSocket& operator=(const StreamSocket&) = delete;
  bool send(const std::string& bytes) {
    return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Reads until `done(received())` holds (true), or `limit` passes or the peer closes (false).
  bool wait(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done(in_)) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (fd_ < 0 || left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[16384];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        ended_ = true;
        return false;
      }
      in_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  bool read_until(const std::string& needle, std::chrono::milliseconds limit) {
    return wait([&](const std::string& in) { return in.find(needle) != std::string::npos; }, limit);
  }
  const std::string& received() const { return in_; }
  // The peer closed the stream (or reset it): a wait saw its end, not its limit.
  bool ended() const { return ended_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool ended_ = false;
  std::string in_;
};

class McpSession {
 public:
  explicit McpSession(std::uint16_t port, const std::string& extra_headers = {}) : port_(port), stream_(port) {
    stream_.send("GET /api/mcp/sse HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers + "\r\n");
    if (!stream_.read_until("\n\n", std::chrono::seconds(120))) return;
    std::smatch m;
    static const std::regex kEndpoint("event: endpoint\ndata: (/api/mcp/messages\\?sessionId=([0-9a-f]{32}))\n\n");
    if (std::regex_search(stream_.received(), m, kEndpoint)) {
      endpoint_ = m[1];
      id_ = m[2];
    }
  }
  const std::string& endpoint() const { return endpoint_; }
  const std::string& session_id() const { return id_; }
  StreamSocket& stream() { return stream_; }

  // Posts a body to this session's path (or `path` when given); the POST's own answer.
  HttpResult post(const std::string& body, const std::string& content_type = "application/json",
                  std::vector<std::string> extra = {}) {
    std::vector<std::string> a = {"-X", "POST", "-H", "Content-Type: " + content_type, "--data-binary", body};
    a.insert(a.end(), extra.begin(), extra.end());
    return curl(port_, endpoint_, a);
  }
  // The reply event with this numeric id, waited for on the stream.
  nlohmann::json reply(long id, std::chrono::milliseconds limit = std::chrono::seconds(300)) {
    const std::string needle = "\"id\":" + std::to_string(id) + ",\"jsonrpc\":\"2.0\"";
    auto whole = [&](const std::string& in) {
      const std::size_t at = in.find(needle);
      return at != std::string::npos && in.find("\n\n", at) != std::string::npos;
    };
    if (!stream_.wait(whole, limit)) return nullptr;
    const std::string& in = stream_.received();
    const std::size_t at = in.find(needle);
    const std::size_t line = in.rfind("data: ", at);
    return nlohmann::json::parse(in.substr(line + 6, in.find('\n', at) - line - 6));
  }
  // A tools/call posted to this session (with curl's `extra` arguments: a key's header) and its reply.
  nlohmann::json call_tool(long id, const std::string& name, const nlohmann::json& arguments,
                           std::vector<std::string> extra = {}) {
    post(nlohmann::json{{"jsonrpc", "2.0"},
                        {"id", id},
                        {"method", "tools/call"},
                        {"params", {{"name", name}, {"arguments", arguments}}}}
             .dump(),
         "application/json", std::move(extra));
    return reply(id);
  }

 private:
  std::uint16_t port_;
  StreamSocket stream_;
  std::string endpoint_;
  std::string id_;
};

// Loads `bars` bars that rise and fall in turn and runs a strategy that holds each rise: a trade every two bars, so
// get_trades answers about 380 bytes a trade. The status of the first request that fails, or 200.
inline int load_and_trade_zigzag(std::uint16_t port, const std::filesystem::path& csv, int bars) {
  {
    std::ofstream out(csv);
    out << "timestamp,open,high,low,close,volume\n";
    for (int i = 0; i < bars; ++i) out << 1600000000 + 60 * i << (i % 2 == 0 ? ",100,102,99,101,5\n" : ",101,102,99,100,5\n");
  }
  auto post = [&](const std::string& path, const nlohmann::json& body) {
    return curl(port, path, {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body.dump()})
        .status;
  };
  if (int s = post("/api/load-data", {{"path", csv.string()}}); s != 200) return s;
  return post("/api/run-backtest", {{"entry_long", "close > open"}, {"exit_long", "close < open"}});
}

// The text and flag of a tool result reply.
inline std::string tool_text(const nlohmann::json& reply) { return reply["result"]["content"][0]["text"]; }
inline bool tool_failed(const nlohmann::json& reply) { return reply["result"]["isError"]; }

}  // namespace zeph::testing
