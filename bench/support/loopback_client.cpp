// Blocking socket client; one per benchmark thread.
#include "support/loopback_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace zeph::bench {

std::size_t client_loop(std::uint16_t port, std::string_view request, std::size_t count) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Ten seconds without data makes recv return -1, which ends the run with the count so far
  // instead of hanging.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::size_t done = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string in;
    char buf[16384];
    for (; done < count; ++done) {
      if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) <= 0) break;
      // npos means the headers are not complete yet; once set, the length is not parsed again for
      // this answer.
      std::size_t need = std::string::npos;
      bool broken = false;
      while (!broken) {
        std::size_t end = in.find("\r\n\r\n");
        if (end != std::string::npos && need == std::string::npos) {
          std::size_t p = in.find("content-length: ");
          if (p == std::string::npos) p = in.find("Content-Length: ");
          // Headers, the blank line's 4 bytes, then the body; 16 is the length of the field name
          // with its colon and space. With end at 80 and a length of 5, need is 89.
          need = end + 4 + std::stoul(in.substr(p + 16));
        }
        if (need != std::string::npos && in.size() >= need) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
          broken = true;
        else
          in.append(buf, static_cast<std::size_t>(n));
      }
      if (broken) break;
      // Bytes past this answer stay, as they begin the next one.
      in.erase(0, need);
    }
  }
  ::close(fd);
  return done;
}

}  // namespace zeph::bench
