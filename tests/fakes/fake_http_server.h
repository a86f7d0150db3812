// A tiny HTTP/1.1 server on an ephemeral loopback port, standing in for an outside service (the memory service,
// later the exchange and the knowledge base). One request per connection; the responder writes the whole answer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace zeph::testing {

struct FakeRequest {
  std::string method;
  std::string target;
  std::string head;  // request line and headers
  std::string body;
};

class FakeHttpServer {
 public:
  // Returns the raw answer bytes (status line, headers, body); an empty text closes without answering.
  using Responder = std::function<std::string(const FakeRequest&)>;

  explicit FakeHttpServer(Responder responder);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Requests seen so far for a target (path and query as sent).
  int hits(const std::string& target) const;

 private:
  void serve();

  Responder responder_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::map<std::string, int> hits_;
  std::thread thread_;
};

// "HTTP/1.1 <status> X" with Content-Length, Connection: close and the extra header lines ("Name: value\r\n").
std::string http_answer(int status, const std::string& body, const std::string& extra_headers = {});

}  // namespace zeph::testing
