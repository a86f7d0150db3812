// A service that takes connections and holds them.
#include "fakes/stalling_service.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace zeph::testing {

// Listens on a free loopback port and gives each accepted connection a thread of its own, which
// keeps it open in silence or feeds it an endless body. The threads poll with a time-out and look
// at stop_ between polls, which is how the destructor ends them.
StallingService::StallingService(Mode mode, std::chrono::milliseconds pace) : mode_(mode), pace_(pace) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 lets the kernel choose; getsockname reads the choice back.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listen_fd_, 512) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("bind");
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

StallingService::~StallingService() {
  stop_ = true;
  // The accepting thread goes first: after this join nothing adds to held_.
  thread_.join();
  std::lock_guard lock(mu_);
  for (auto& t : held_) t.join();
  ::close(listen_fd_);
}

void StallingService::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    std::lock_guard lock(mu_);
    held_.emplace_back([this, fd] { hold(fd); });
  }
}

void StallingService::hold(int fd) {
  bool headed = false;
  while (!stop_) {
    pollfd p{fd, POLLIN, 0};
    // Also the pacing: with nothing to read, the poll lasts one `pace_`.
    if (::poll(&p, 1, static_cast<int>(pace_.count())) > 0) {
      char buf[4096];
      if (::recv(fd, buf, sizeof buf, 0) <= 0) break;  // the caller gave up
    }
    if (mode_ == Mode::Silent) continue;
    static constexpr char kHead[] = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n[";
    // Spaces after "[" are legal JSON, so the body looks unfinished rather than broken.
    const bool sent = headed ? ::send(fd, " ", 1, MSG_NOSIGNAL) == 1
                             : ::send(fd, kHead, sizeof kHead - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kHead - 1);
    if (!sent) break;
    headed = true;
  }
  ::close(fd);
}

}  // namespace zeph::testing
