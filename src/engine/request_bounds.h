// The bounds of the levels, fractions, counts and lists a request gives beside (or instead of) a strategy document,
// each declared once. A key that is also an engine setting takes the settings table's rule, so a request's commission
// or capital is held to what a document's is; the keys only requests and documents share (exit levels, the holding
// limit) and the caps on a request's counts and lists are declared here. The shared request readers apply them to
// every field a request record reads; the README's list of caps and the tests iterate the same rows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json_reader.h"

namespace zeph {

// The refusal of an exit distance (`stop_loss_pct`, `take_profit_pct`, …) that is not a decimal fraction in (0, 1):
// a value of 1 or more is told as the unit mistake it almost always is (3 read as 300 %).
std::optional<std::string> exit_level_error(std::string_view key, double x);

enum class Bound : std::uint8_t {
  ExitLevel,  // a decimal fraction in (0, 1)
  Count,      // a whole number of 0 or more, at most `cap` when it has one
  List,       // at most `cap` entries, each (when `entry_cap` is set) a whole number of 0 to `entry_cap`
};

struct RequestBound {
  std::string_view key;
  Bound bound;
  std::uint64_t cap = 0;        // 0: none
  std::uint64_t entry_cap = 0;  // a List's entries; 0: none here
  // The request record (its reader's name) the row holds for; empty: every record with the key.
  std::string_view record = {};
  // Where the key is given, paths under /api: the README's list, and where the tests send a value past the cap.
  std::string_view routes = {};
};

// Every row; the caps' rows are the ones with a `cap`.
std::span<const RequestBound> request_bounds() noexcept;

// "<key> …" when `value` breaks the bound of `key` (a request field or a document setting) in a request read as
// `record`; nothing when `key` has no bound there or `value` keeps it.
std::optional<std::string> request_bound_error(std::string_view key, double value, std::string_view record = {});

// The first member of `body` (an object) that is one of `fields`, holds a number or a list, and breaks its key's
// bound for `record`.
std::optional<JsonKeyRefusal> request_bound_refusal(const JsonValue& body, std::span<const std::string_view> fields,
                                                    std::string_view record = {});

// The README's list of the caps: one line per capped key.
std::string request_caps_markdown();

// What a request's `strategy_json` may be: the document itself, or (where a route reads it) its JSON text.
enum class StrategyJsonForm : bool { Object, ObjectOrText };
// "`strategy_json` must be …, got <value>" for a given, non-null `strategy_json` of another JSON type.
std::optional<JsonKeyRefusal> strategy_json_refusal(const JsonValue& body, StrategyJsonForm form);
// A document a request gives as JSON text, read by the one parser. `label` is the key as the message names it
// ("strategy_json"): text that is not JSON is "<label> is not valid JSON: …"; JSON holding a value no reader takes
// (a number past the double range, a key given twice) names its path in the document, as a document given as an
// object does ("<label>: take_profit_pct: invalid value: …").
std::expected<nlohmann::json, std::string> read_document_text(std::string_view label, std::string_view text);
// The same rule for a document a request gives under `key` as a value of its own (a report's `strategy_config`):
// "`<key>` must be a JSON object (the strategy document) or its JSON text, got <value>" for any other value, null
// included, and for text that does not hold a JSON object.
std::optional<std::string> strategy_document_error(std::string_view key, const nlohmann::json& value);

}  // namespace zeph
