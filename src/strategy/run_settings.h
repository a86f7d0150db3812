// The engine settings a strategy document carries beside its rules, read once for every route that runs one, so
// that the same document gives the same trades wherever it is asked.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "engine/config.h"
#include "engine/engine_settings.h"

namespace zeph {

// The same values as written, unchecked: for a document that already ran.
EngineOverrides document_values(const nlohmann::json& doc);
// The refusal of one key of a document object by the settings table: a setting it cannot change (spread, execution
// timing, automatic brackets: the dataset's; contract size: the command line's), refused by name so that it never
// runs without it, or one the document reads given a value of the wrong type or out of its bounds. Nothing for a
// sound setting or any other key.
std::optional<std::string> document_setting_fault(std::string_view key, const nlohmann::json& value);
// The settings a document object reads (the settings table's); the first key in the table's order that
// document_setting_fault refuses is refused with the rule it breaks.
std::expected<EngineOverrides, std::string> document_overrides(const nlohmann::json& doc);

// A stored document as it ran: without the settings above, which documents once carried unread. Reports keep
// their documents as written and re-run them through this.
nlohmann::json as_ran(const nlohmann::json& stored);

// The dataset's settings under a document's: what a route runs the document with.
std::expected<EngineConfig, std::string> document_settings(const EngineConfig& dataset, const nlohmann::json& doc);

}  // namespace zeph
