// The replay self-test of a live strategy: the caller's recent bars walked once from flat with the graph run's
// accounting, giving the entries and exits the strategy would have made and where it would stand now.
#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <string_view>

#include "strategy/graph_strategy.h"

namespace zeph {

// Never fails; touches nothing but its arguments.
nlohmann::json replay_bars(const CompiledStrategy& strategy, std::span<const BarWithFeatures> bars,
                           double initial_capital);

// The strategy's risk settings as the live answers show them (position_size 1.0 when it sets none).
nlohmann::json strategy_risk_json(const CompiledStrategy& strategy);

}  // namespace zeph
