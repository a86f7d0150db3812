// A stand-in for the exchange's public klines endpoint: a fixed candle history answered page by page as the real
// endpoint does (startTime / endTime / limit), with a few symbols that answer errors, served over loopback HTTP
// or called in-process.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zeph::testing {

struct FakeReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers = {};
};

// Candle k (0-based) opens at first_open_ms + k * step_ms. Symbols: "BADSYMBOL" answers 400 with an exchange
// error object, "PLAINERROR" 500 with a text body, "MOVED" 302 to another host, "NUMBERS" rows with numeric
// prices, "NOTALIST" a JSON object, "ONEPAGE" the whole history from startTime in one page whatever the limit (a page
// far larger than any the exchange sends); anything else the history.
class FakeExchange {
 public:
  FakeExchange(std::int64_t first_open_ms, std::int64_t step_ms, std::size_t candles);
  ~FakeExchange();
  FakeExchange(const FakeExchange&) = delete;
  FakeExchange& operator=(const FakeExchange&) = delete;

  // The answer to one request target ("/api/v3/klines?symbol=...").
  FakeReply answer(const std::string& target);
  // Starts serving on 127.0.0.1 (ephemeral port); returns "http://127.0.0.1:<port>".
  std::string serve();
  // Every target answered so far, in order.
  std::vector<std::string> targets() const;

 private:
  void loop();

  std::int64_t first_open_ms_, step_ms_;
  std::size_t candles_;
  mutable std::mutex mu_;
  std::vector<std::string> targets_;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace zeph::testing
