// The bounds of the levels, fractions and counts a request gives beside (or instead of) a strategy document, each
// declared once. A key that is also an engine setting takes the settings table's rule, so a request's commission or
// capital is held to what a document's is; the keys only requests and documents share (exit levels, the holding
// limit) are declared here. The shared request readers apply them to every field a request record reads.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json_reader.h"

namespace zeph {

// The refusal of an exit distance (`stop_loss_pct`, `take_profit_pct`, …) that is not a decimal fraction in (0, 1):
// a value of 1 or more is told as the unit mistake it almost always is (3 read as 300 %).
std::optional<std::string> exit_level_error(std::string_view key, double x);

// "<key> …" when `value` breaks the bound of `key` (a request field or a document setting); nothing when `key` has
// no bound or `value` keeps it.
std::optional<std::string> request_bound_error(std::string_view key, double value);

// The first member of `body` (an object) that is one of `fields`, holds a number, and breaks its key's bound.
std::optional<JsonKeyRefusal> request_bound_refusal(const JsonValue& body, std::span<const std::string_view> fields);

// What a request's `strategy_json` may be: the document itself, or (where a route reads it) its JSON text.
enum class StrategyJsonForm : bool { Object, ObjectOrText };
// "`strategy_json` must be …, got <value>" for a given, non-null `strategy_json` of another JSON type.
std::optional<JsonKeyRefusal> strategy_json_refusal(const JsonValue& body, StrategyJsonForm form);

}  // namespace zeph
