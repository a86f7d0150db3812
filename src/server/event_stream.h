// Server-sent event streams. A stream is a pull source that the transport polls whenever the client can take more;
// a source with nothing to say hands back a waker or a delay instead of holding a thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/broadcast.h"

namespace zeph {

// Appends one event: an "event:" line when `name` is not empty, one "data:" line per line of `data`, a blank line.
void append_sse_event(std::string& out, std::string_view name, std::string_view data);

struct EventPoll {
  enum class Kind : std::uint8_t {
    Ready,    // text was appended; poll again once it is written
    Pending,  // nothing now; the source calls the waker when it may have more
    Later,    // nothing now; poll again after `delay`
    End,      // the stream is over (text appended in this call is still sent)
  };
  Kind kind = Kind::Pending;
  std::chrono::milliseconds delay{0};
};

class EventSource {
 public:
  virtual ~EventSource() = default;
  // `wake` may be called from any thread, any number of times; the transport polls again after it.
  virtual EventPoll poll(std::string& out, const std::function<void()>& wake) = 0;
  // True once the source has given up on its client: the transport then closes at once, dropping even what it is
  // writing (a client that stopped reading would otherwise hold that until the write time-out). Checked on a wake.
  virtual bool abandoned() const { return false; }
};

struct ChannelStreamOptions {
  std::string event_name;  // empty: data-only events
  // Events written before the first message (the MCP endpoint announcement), as (name, data).
  std::vector<std::pair<std::string, std::string>> first_events;
  // A receiver that fell behind: skip the lost messages silently, or end the stream.
  bool end_on_lag = false;
  std::size_t max_batch = 64;  // messages per poll, so one busy stream cannot hog a write
};

// Forwards every message of a broadcast channel, as one event each. The receiver is dropped with the source, that
// is as soon as the transport notices the client is gone.
class ChannelEventSource final : public EventSource {
 public:
  ChannelEventSource(BroadcastChannel<std::string>::Receiver rx, ChannelStreamOptions options)
      : rx_(std::move(rx)), options_(std::move(options)) {}
  EventPoll poll(std::string& out, const std::function<void()>& wake) override;

 private:
  BroadcastChannel<std::string>::Receiver rx_;
  ChannelStreamOptions options_;
  bool started_ = false;
};

// One data-only event from `make_data` at once, then one at most every `interval`, made only when the client
// asks for the next one, so nothing queues behind a slow client.
class PacedEventSource final : public EventSource {
 public:
  PacedEventSource(std::function<std::string()> make_data, std::chrono::milliseconds interval)
      : make_data_(std::move(make_data)), interval_(interval) {}
  EventPoll poll(std::string& out, const std::function<void()>& wake) override;

 private:
  std::function<std::string()> make_data_;
  std::chrono::milliseconds interval_;
  bool started_ = false;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace zeph
