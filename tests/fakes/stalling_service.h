// An outside service that holds its callers: it takes every connection and either never answers (silent) or
// answers one byte at a time, never finishing (trickle), until it is destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zeph::testing {

class StallingService {
 public:
  enum class Mode { Silent, Trickle };
  // `pace`: the time between two bytes of a trickled answer.
  explicit StallingService(Mode mode, std::chrono::milliseconds pace = std::chrono::milliseconds(100));
  ~StallingService();
  StallingService(const StallingService&) = delete;
  StallingService& operator=(const StallingService&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Connections taken so far.
  int connections() const { return connections_.load(); }

 private:
  void serve();
  void hold(int fd);

  Mode mode_;
  std::chrono::milliseconds pace_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<std::thread> held_;
  std::thread thread_;
};

}  // namespace zeph::testing
