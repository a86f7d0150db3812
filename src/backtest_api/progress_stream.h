// The pacing of the optimisation progress stream, with the clock passed in so the interval can be checked without
// waiting on the wall clock.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "server/event_stream.h"

namespace zeph {

// One data-only event at once, then one at most every `interval`, made only when the client asks for the next.
class ProgressEventSource final : public EventSource {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  ProgressEventSource(std::function<std::string()> make_data, std::chrono::milliseconds interval, Now now)
      : make_data_(std::move(make_data)), interval_(interval), now_(std::move(now)) {}

  EventPoll poll(std::string& out, const std::function<void()>&) override {
    const auto t = now_();
    if (started_ && t - last_ < interval_) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(interval_ - (t - last_));
      return {EventPoll::Kind::Later, left};
    }
    started_ = true;
    last_ = t;
    append_sse_event(out, {}, make_data_());
    return {EventPoll::Kind::Ready, {}};
  }

 private:
  std::function<std::string()> make_data_;
  std::chrono::milliseconds interval_;
  Now now_;
  bool started_ = false;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace zeph
