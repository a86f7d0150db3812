// The live signal's RL source: a stored policy's action on the caller's latest bars and position.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "backtest_api/live_signal.h"
#include "server/http.h"

namespace zeph {

class AppStateCli;

// What a trader should do now given what the policy wants to hold (1 long, 2 short, else flat) and what the
// trader holds: "hold", "enter_long", "enter_short" or "exit", with details (null or an object).
std::pair<std::string_view, nlohmann::json> rl_action_from_desired(std::uint64_t desired,
                                                                   const SignalPositionCli* position);

// The live signal's RL source (installed as SignalHooks::rl).
HttpResponse signal_rl_handler(const SignalRequestCli& req, const RlSignalStrategy& rl, AppStateCli& state);

}  // namespace zeph
