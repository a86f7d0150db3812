// The engine settings a strategy document carries beside its rules, read once for every route that runs one, so
// that the same document gives the same trades wherever it is asked.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/config.h"
#include "engine/engine_settings.h"

namespace zeph {

// The same values as written, unchecked: for a document that already ran.
EngineOverrides document_values(const nlohmann::json& doc);
// `initial_capital`, `commission`, `slippage`, `position_size` (a fraction in (0, 1]) and
// `reenter_same_bar_after_stop` of a document object; a value out of its bounds is refused with the rule it
// breaks. Keys of another type are left to the document's own reader, as run-backtest always did.
std::expected<EngineOverrides, std::string> document_overrides(const nlohmann::json& doc);

// The dataset's settings under a document's: what a route runs the document with.
std::expected<EngineConfig, std::string> document_settings(const EngineConfig& dataset, const nlohmann::json& doc);

}  // namespace zeph
