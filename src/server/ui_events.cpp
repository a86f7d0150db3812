// The UI command queue and the two builders of UI event messages.
#include "server/ui_events.h"

#include <algorithm>
#include <utility>

#include "base/ids.h"
#include "base/json_writer.h"

namespace zeph {

// Appending and trimming share one lock, so no other thread sees more than kCapacity actions; the
// 101st push drops the oldest.
void UiCommandQueue::push(std::string action) {
  std::lock_guard lock(mu_);
  actions_.push_back(std::move(action));
  while (actions_.size() > kCapacity) actions_.pop_front();
}

std::vector<std::string> UiCommandQueue::take_all() {
  std::deque<std::string> taken;
  {
    std::lock_guard lock(mu_);
    // Swapping keeps the lock for a constant-time step; the strings are moved into the vector
    // after it is released. An action pushed meanwhile lands in the emptied queue and waits for
    // the next call.
    taken.swap(actions_);
  }
  return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

// A snapshot only: another thread may change the count as soon as the lock is released.
std::size_t UiCommandQueue::size() const {
  std::lock_guard lock(mu_);
  return actions_.size();
}

void enqueue_ui_action(UiCommandQueue& queue, const EventSender& events, std::string action) {
  // The message is written before the queue takes the text; the send happens after the queue's lock is gone.
  std::string message;
  JsonWriter w(message);
  w.begin_object();
  w.field("action", action);
  w.field("type", "UI_COMMAND");
  w.end_object();
  queue.push(std::move(action));
  events.send(std::move(message));
}

void broadcast_agent_research(const EventSender& events, std::string_view event_type, std::string_view title,
                              std::string_view summary, std::optional<std::string> status,
                              std::optional<nlohmann::json> metrics, std::optional<std::string> hypothesis) {
  // The clock value is raised to at least 0 before the cast, as a negative one would turn into a
  // huge unsigned timestamp.
  nlohmann::json event = {{"type", "AGENT_RESEARCH_EVENT"},
                          {"event_type", event_type},
                          {"title", title},
                          {"summary", summary},
                          {"timestamp", static_cast<std::uint64_t>(std::max<std::int64_t>(0, unix_millis_now()))},
                          {"source", "engine"}};
  // An absent optional adds no key at all, rather than a null value.
  if (status) event["status"] = std::move(*status);
  if (metrics) event["metrics"] = std::move(*metrics);
  if (hypothesis) event["hypothesis"] = std::move(*hypothesis);
  events.send(to_json(event));
}

}  // namespace zeph
