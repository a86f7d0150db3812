// Test clients of the real listener: a raw loopback socket for byte-exact requests, and curl.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace zeph::testing {

// A connected loopback socket with a receive time-out, so no test can hang. The time-out is long enough for an
// answer that queues behind heavy work on two loaded cores under the sanitizers: it is no bound on the answer.
class Client {
 public:
  // `rcvbuf` > 0 shrinks the receive buffer, so a client that stops reading stalls the server's write quickly.
  explicit Client(std::uint16_t port, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool connected() const { return connected_; }
  void send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

  // Reads until `pred` holds for what arrived, the peer closes, or the time-out.
  std::string read_until(const std::function<bool(const std::string&)>& pred) {
    char buf[65536];
    while (!pred(in_)) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      in_.append(buf, static_cast<std::size_t>(n));
    }
    return in_;
  }
  // One response with a Content-Length; takes it out of the buffer.
  struct Response {
    int status = 0;
    std::string head;
    std::string body;
  };
  // A HEAD answer announces a length but carries no body.
  Response response(bool head_only = false) {
    read_until([](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });
    Response r;
    std::size_t end = in_.find("\r\n\r\n");
    if (end == std::string::npos) return r;
    r.head = in_.substr(0, end + 2);
    r.status = std::stoi(r.head.substr(9, 3));
    std::size_t length = 0;
    if (!head_only)
      if (auto p = lower(r.head).find("content-length: "); p != std::string::npos)
        length = std::stoul(r.head.substr(p + 16));
    read_until([&](const std::string& s) { return s.size() >= end + 4 + length; });
    r.body = in_.substr(end + 4, length);
    in_.erase(0, std::min(in_.size(), end + 4 + length));
    return r;
  }
  void set_receive_timeout(std::chrono::milliseconds t) {
    timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>(t.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // Reads on (keeping what arrives) until the peer closes or resets the connection; false when it is still open
  // at the receive time-out.
  bool wait_closed() {
    char buf[65536];
    while (true) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        in_.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      return n == 0 || errno == ECONNRESET;
    }
  }
  int fd() const { return fd_; }
  bool peer_closed() {
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }
  std::string& pending() { return in_; }
  static std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string in_;
};

// Standard output of a shell command.
inline std::string run_command(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The bound only keeps a hung server from hanging the test: a sanitizer build on a busy machine can take many
// seconds to make a multi-megabyte body.
inline std::string run_curl(const std::string& args) { return run_command("curl -s --max-time 60 " + args + " 2>&1"); }

}  // namespace zeph::testing
