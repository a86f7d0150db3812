#include "engine/request_bounds.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "base/number_text.h"
#include "engine/settings_registry.h"

namespace zeph {
namespace {

enum class Bound : std::uint8_t { ExitLevel, Count };

struct RequestBound {
  std::string_view key;
  Bound bound;
};

// Only keys the settings table leaves without a rule; the others are bounded there.
constexpr std::array kRequestBounds{
    RequestBound{"stop_loss_pct", Bound::ExitLevel},
    RequestBound{"take_profit_pct", Bound::ExitLevel},
    RequestBound{"trailing_stop_pct", Bound::ExitLevel},
    RequestBound{"max_hold_bars", Bound::Count},
};

std::optional<std::string> count_error(std::string_view key, double x) {
  if (x >= 0.0 && std::isfinite(x) && x == std::floor(x)) return std::nullopt;
  return fmt::format("{} must be a whole number of 0 or more, got {}", key, plain_float(x));
}

}  // namespace

std::optional<std::string> exit_level_error(std::string_view key, double x) {
  if (!(x > 0.0) || !std::isfinite(x))
    return fmt::format("{} must be greater than 0 and expressed as a decimal fraction (0.02 = 2%)", key);
  if (!(x >= 1.0)) return std::nullopt;
  return fmt::format("{}={} means {}%, which is likely a unit mistake. Use decimal fractions: for {}% pass {}.", key,
                     plain_float(x), fixed_float(x * 100.0, 0), fixed_float(x, 2), fixed_float(x / 100.0, 6));
}

std::optional<std::string> request_bound_error(std::string_view key, double value) {
  for (const RequestBound& b : kRequestBounds) {
    if (b.key != key) continue;
    return b.bound == Bound::ExitLevel ? exit_level_error(key, value) : count_error(key, value);
  }
  return setting_bound_error(key, value);
}

std::optional<JsonKeyRefusal> request_bound_refusal(const JsonValue& body, std::span<const std::string_view> fields) {
  if (body.kind != JsonValue::Kind::Object) return std::nullopt;
  for (const JsonValue::Member& m : body.members) {
    if (!m.value.is_number() || std::find(fields.begin(), fields.end(), m.key) == fields.end()) continue;
    if (auto e = request_bound_error(m.key, m.value.as_double())) return JsonKeyRefusal{std::move(*e), m.key_end};
  }
  return std::nullopt;
}

std::optional<JsonKeyRefusal> strategy_json_refusal(const JsonValue& body, StrategyJsonForm form) {
  if (body.kind != JsonValue::Kind::Object) return std::nullopt;
  const JsonValue* given = body.find("strategy_json");
  if (!given || given->kind == JsonValue::Kind::Null || given->kind == JsonValue::Kind::Object) return std::nullopt;
  if (form == StrategyJsonForm::ObjectOrText && given->kind == JsonValue::Kind::String) return std::nullopt;
  const std::string_view expected = form == StrategyJsonForm::Object
                                         ? "a JSON object (the strategy document)"
                                         : "a JSON object (the strategy document) or its JSON text";
  return JsonKeyRefusal{fmt::format("`strategy_json` must be {}, got {}", expected, detail::describe_unexpected(*given)), given->begin};
}

}  // namespace zeph
