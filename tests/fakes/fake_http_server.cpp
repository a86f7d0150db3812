// The fake service's accept loop: poll with a short tick so the destructor can stop it without a wake-up pipe.
#include "fakes/fake_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace zeph::testing {

// Handles one connection at a time on a background thread: read the head, read the rest of the
// body, count the target, then send what the responder returns, which http_answer can build. The
// responder runs on that thread without mu_ held, so it must guard whatever it shares with the
// test. The constructor returns with the socket already listening, so clients can connect at once.
std::string http_answer(int status, const std::string& body, const std::string& extra_headers) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
}

FakeHttpServer::FakeHttpServer(Responder responder) : responder_(std::move(responder)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("fake server cannot listen");
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, when the listener and port_ are set.
  thread_ = std::thread([this] { serve(); });
}

FakeHttpServer::~FakeHttpServer() {
  stop_ = true;
  // serve() still uses the listener until the thread ends, so the join comes before the close.
  thread_.join();
  ::close(listen_fd_);
}

int FakeHttpServer::hits(const std::string& target) const {
  std::lock_guard lock(mu_);
  auto it = hits_.find(target);
  return it == hits_.end() ? 0 : it->second;
}

void FakeHttpServer::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A client silent for five seconds makes recv fail, so it cannot hold the thread, and with it
    // the destructor, for good.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string data;
    char buf[4096];
    std::size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
      // Searches all the data so far, because the blank line may be split between two reads.
      head_end = data.find("\r\n\r\n");
    }
    if (head_end == std::string::npos) {
      ::close(fd);
      continue;
    }
    FakeRequest req;
    req.head = data.substr(0, head_end);
    std::size_t sp1 = req.head.find(' ');
    std::size_t sp2 = req.head.find(' ', sp1 + 1);
    req.method = req.head.substr(0, sp1);
    req.target = req.head.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t length = 0;
    if (auto cl = req.head.find("Content-Length: "); cl != std::string::npos)
      length = std::stoul(req.head.substr(cl + 16));
    // The read that completed the head may already hold part of the body, so the loop below
    // fetches only what is left. Without a length found, it fetches nothing.
    req.body = data.substr(head_end + 4);
    while (req.body.size() < length) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.body.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mu_);
      // Counted before the answer goes out, so a client that has its reply already finds the
      // request in hits().
      ++hits_[req.target];
    }
    const std::string answer = responder_(req);
    std::size_t sent = 0;
    while (sent < answer.size()) {
      // MSG_NOSIGNAL turns a client that has hung up into a failed send instead of a SIGPIPE that
      // would end the test process.
      ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
}

}  // namespace zeph::testing
