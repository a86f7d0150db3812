// Server-sent event framing and the two stream sources (broadcast channel, paced snapshot).
#include "server/event_stream.h"

namespace zeph {

void append_sse_event(std::string& out, std::string_view name, std::string_view data) {
  if (!name.empty()) {
    out += "event: ";
    out += name;
    out += '\n';
  }
  // Every line of the data gets its own "data:" line; CR LF, CR and LF all end a line for the client.
  std::size_t start = 0;
  while (true) {
    std::size_t end = data.find_first_of("\r\n", start);
    out += "data: ";
    out += data.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    out += '\n';
    if (end == std::string_view::npos) break;
    start = end + 1;
    if (data[end] == '\r' && start < data.size() && data[start] == '\n') ++start;
  }
  out += '\n';
}

EventPoll ChannelEventSource::poll(std::string& out, const std::function<void()>& wake) {
  bool wrote = false;
  if (!started_) {
    started_ = true;
    for (const auto& [name, data] : options_.first_events) append_sse_event(out, name, data);
    wrote = !options_.first_events.empty();
  }
  using Kind = BroadcastChannel<std::string>::Received::Kind;
  for (std::size_t n = 0; n < options_.max_batch;) {
    auto r = rx_.try_recv();
    if (r.kind == Kind::Value) {
      append_sse_event(out, options_.event_name, *r.value);
      wrote = true;
      ++n;
    } else if (r.kind == Kind::Lagged) {
      if (options_.end_on_lag) return {EventPoll::Kind::End, {}};
    } else if (r.kind == Kind::Closed) {
      return {EventPoll::Kind::End, {}};
    } else {
      if (wrote) return {EventPoll::Kind::Ready, {}};
      // Register, then look once more: a message sent between try_recv and registration would otherwise wait.
      if (rx_.ready_or_wake(wake)) continue;
      return {EventPoll::Kind::Pending, {}};
    }
  }
  return {EventPoll::Kind::Ready, {}};
}

EventPoll PacedEventSource::poll(std::string& out, const std::function<void()>&) {
  auto now = std::chrono::steady_clock::now();
  if (started_ && now - last_ < interval_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(interval_ - (now - last_));
    return {EventPoll::Kind::Later, left + std::chrono::milliseconds(1)};
  }
  started_ = true;
  last_ = now;
  append_sse_event(out, {}, make_data_());
  return {EventPoll::Kind::Ready, {}};
}

}  // namespace zeph
