// Raw loopback HTTP client for tests.
#include "fakes/loopback_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zeph::testing {

LoopbackClient::LoopbackClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
  // Five seconds for each recv, not for a whole read_until().
  timeval tv{5, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

LoopbackClient::~LoopbackClient() { close(); }

void LoopbackClient::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close() do nothing and ends the send and read loops.
  fd_ = -1;
}

void LoopbackClient::send(std::string_view bytes) {
  while (!bytes.empty() && fd_ >= 0) {
    // May take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into an
    // error instead of a SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

const std::string& LoopbackClient::read_until(const std::function<bool(const std::string&)>& done) {
  char buf[4096];
  while (fd_ >= 0 && !done(in_)) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    in_.append(buf, static_cast<std::size_t>(n));
  }
  return in_;
}

std::string json_post(std::string_view path, std::string_view body) {
  std::string out = "POST ";
  out += path;
  out += " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\n\r\n";
  out += body;
  return out;
}

std::string plain_get(std::string_view path) {
  std::string out = "GET ";
  out += path;
  out += " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  return out;
}

LoopbackResponse exchange(std::uint16_t port, std::string_view request) {
  LoopbackClient c(port);
  LoopbackResponse r;
  if (!c.connected()) return r;
  c.send(request);
  // Never satisfied, so the read ends at the close or the time-out.
  const std::string& in = c.read_until([](const std::string&) { return false; });
  const auto end = in.find("\r\n\r\n");
  if (in.size() < 12 || end == std::string::npos) return r;
  // "HTTP/1.1 " is nine characters, so "HTTP/1.1 200" has its code at 9 to 11.
  r.status = std::stoi(in.substr(9, 3));
  r.body = in.substr(end + 4);
  return r;
}

}  // namespace zeph::testing
