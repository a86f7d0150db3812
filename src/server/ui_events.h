// The UI event channel that /api/events streams to browsers, and the bounded queue of UI actions that a client
// that was not connected fetches later.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/broadcast.h"

namespace zeph {

// Messages are compact JSON objects with a "type" field; capacity 100.
using EventSender = BroadcastChannel<std::string>;

class UiCommandQueue {
 public:
  static constexpr std::size_t kCapacity = 100;

  // Keeps the kCapacity newest.
  void push(std::string action);
  // Every queued action, oldest first; the queue is left empty.
  std::vector<std::string> take_all();
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::string> actions_;
};

// Queues the action, then sends {"action", "type": "UI_COMMAND"} on the channel.
void enqueue_ui_action(UiCommandQueue& queue, const EventSender& events, std::string action);

// Sends an "AGENT_RESEARCH_EVENT" from the engine; absent optionals are left out of the message.
void broadcast_agent_research(const EventSender& events, std::string_view event_type, std::string_view title,
                              std::string_view summary, std::optional<std::string> status,
                              std::optional<nlohmann::json> metrics, std::optional<std::string> hypothesis);

}  // namespace zeph
