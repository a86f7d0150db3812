// The RL server tests' view through headless Chromium: a page posts what its EventSource saw as UI actions, and
// the test reads them back from the server's command queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "zeph_process.h"

namespace zeph::testing {

// The first queued UI action that starts with `prefix`, polled for at most a minute.
inline std::optional<std::string> wait_for_action(std::uint16_t port, const std::string& prefix) {
  for (int i = 0; i < 600; ++i) {
    auto res = curl(port, "/api/ui_commands");
    if (res.status == 200)
      for (const auto& a : nlohmann::json::parse(res.body, nullptr, false))
        if (a.is_string() && a.get<std::string>().starts_with(prefix)) return a.get<std::string>();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

}  // namespace zeph::testing
