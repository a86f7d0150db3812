// A raw HTTP client on a loopback socket, for tests that need to hold a connection open, read a stream by hand or
// walk away mid-stream. Every read has a time-out, so no test can hang.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace zeph::testing {

class LoopbackClient {
 public:
  explicit LoopbackClient(std::uint16_t port);
  ~LoopbackClient();
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  bool connected() const { return connected_; }
  void close();
  void send(std::string_view bytes);
  // Reads until `done` holds for everything received so far, the peer closes, or the time-out.
  const std::string& read_until(const std::function<bool(const std::string&)>& done);
  const std::string& received() const { return in_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string in_;
};

// Whole requests with "Connection: close".
std::string json_post(std::string_view path, std::string_view body);
std::string plain_get(std::string_view path);

struct LoopbackResponse {
  int status = 0;  // 0: no answer
  std::string body;
};
// Sends one "Connection: close" request and reads the answer until the server closes.
LoopbackResponse exchange(std::uint16_t port, std::string_view request);

}  // namespace zeph::testing
