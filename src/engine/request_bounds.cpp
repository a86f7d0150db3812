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

// Only keys the settings table leaves without a rule; the others are bounded there. A cap is what real research
// stays well inside: it refuses a typo or a runaway loop before it turns into minutes of server work.
constexpr std::array kRequestBounds{
    RequestBound{"stop_loss_pct", Bound::ExitLevel},
    RequestBound{"take_profit_pct", Bound::ExitLevel},
    RequestBound{"trailing_stop_pct", Bound::ExitLevel},
    RequestBound{"max_hold_bars", Bound::Count},
    // Each indicator is a pass over every bar; the table names a few dozen kinds.
    RequestBound{"indicators", Bound::List, 500, 0, {}, "compute-features, fetch-data"},
    // Each named column (or horizon) is a pass over every bar.
    RequestBound{"features", Bound::List, 1'000, 0, "FeaturePredictivenessRequest", "feature-predictiveness"},
    RequestBound{"horizons", Bound::List, 10, 100'000, "FeaturePredictivenessRequest", "feature-predictiveness"},
    RequestBound{"features", Bound::List, 1'000, 0, "FeatureThresholdsRequest", "feature-thresholds"},
    RequestBound{"quantiles", Bound::List, 100, 0, "FeatureThresholdsRequest", "feature-thresholds"},
    RequestBound{"features", Bound::List, 1'000, 0, "FeatureLabAnalyzeRequest", "feature-lab/analyze"},
    RequestBound{"horizon", Bound::Count, 100'000, 0, "FeatureLabAnalyzeRequest", "feature-lab/analyze"},
    // Every fold needs 20 samples; more than a thousand folds say nothing a few dozen do not.
    RequestBound{"folds", Bound::Count, 1'000, 0, "FeatureLabAnalyzeRequest", "feature-lab/analyze"},
    RequestBound{"top_n", Bound::Count, 10'000, 0, "FeatureLabAnalyzeRequest", "feature-lab/analyze"},
    RequestBound{"dataset_paths", Bound::List, 100, 0, "FeatureLabAnalyzeRequest", "feature-lab/analyze"},
    // Each path resamples every trade; a million trades is more than any strategy's history holds.
    RequestBound{"pnls", Bound::List, 1'000'000, 0, "MonteCarloRequest", "monte-carlo"},
    // A sweep plans at most 1,000 rows, so no more can be ranked or stress-tested.
    RequestBound{"top_n", Bound::Count, 1'000, 0, "StrategySweepRequest", "strategy-sweep"},
    RequestBound{"robustness_top_n", Bound::Count, 1'000, 0, "StrategySweepRequest", "strategy-sweep"},
};

constexpr std::string_view kObjectForm = "a JSON object (the strategy document)";
constexpr std::string_view kObjectOrTextForm = "a JSON object (the strategy document) or its JSON text";

bool holds_for(const RequestBound& b, std::string_view key, std::string_view record) {
  return b.key == key && (b.record.empty() || b.record == record);
}

std::optional<std::string> count_error(std::string_view key, double x, std::uint64_t cap) {
  const bool whole = x >= 0.0 && std::isfinite(x) && x == std::floor(x);
  if (cap == 0) {
    if (whole) return std::nullopt;
    return fmt::format("{} must be a whole number of 0 or more, got {}", key, plain_float(x));
  }
  if (whole && x <= static_cast<double>(cap)) return std::nullopt;
  return fmt::format("{} must be a whole number from 0 to {}, got {}", key, cap, plain_float(x));
}

std::optional<std::string> list_error(const RequestBound& b, const JsonValue& list) {
  if (b.cap != 0 && list.items.size() > b.cap)
    return fmt::format("{} may hold at most {} entries, got {}", b.key, b.cap, list.items.size());
  if (b.entry_cap == 0) return std::nullopt;
  for (std::size_t i = 0; i < list.items.size(); ++i) {
    const JsonValue& v = list.items[i];
    if (!v.is_number() || v.out_of_range) continue;  // the typed reader refuses it
    if (auto e = count_error(fmt::format("{}[{}]", b.key, i), v.as_double(), b.entry_cap)) return e;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> exit_level_error(std::string_view key, double x) {
  if (!(x > 0.0) || !std::isfinite(x))
    return fmt::format("{} must be greater than 0 and expressed as a decimal fraction (0.02 = 2%)", key);
  if (!(x >= 1.0)) return std::nullopt;
  return fmt::format("{}={} means {}%, which is likely a unit mistake. Use decimal fractions: for {}% pass {}.", key,
                     plain_float(x), fixed_float(x * 100.0, 0), fixed_float(x, 2), fixed_float(x / 100.0, 6));
}

std::span<const RequestBound> request_bounds() noexcept { return kRequestBounds; }

std::optional<std::string> request_bound_error(std::string_view key, double value, std::string_view record) {
  for (const RequestBound& b : kRequestBounds) {
    if (!holds_for(b, key, record) || b.bound == Bound::List) continue;
    return b.bound == Bound::ExitLevel ? exit_level_error(key, value) : count_error(key, value, b.cap);
  }
  return setting_bound_error(key, value);
}

std::optional<JsonKeyRefusal> request_bound_refusal(const JsonValue& body, std::span<const std::string_view> fields,
                                                    std::string_view record) {
  if (body.kind != JsonValue::Kind::Object) return std::nullopt;
  for (const JsonValue::Member& m : body.members) {
    if (std::find(fields.begin(), fields.end(), m.key) == fields.end()) continue;
    // A number past the double range is the typed reader's refusal, named as every such number is.
    if (m.value.is_number() && !m.value.out_of_range) {
      if (auto e = request_bound_error(m.key, m.value.as_double(), record))
        return JsonKeyRefusal{std::move(*e), m.key_end};
    } else if (m.value.kind == JsonValue::Kind::Array) {
      for (const RequestBound& b : kRequestBounds)
        if (b.bound == Bound::List && holds_for(b, m.key, record))
          if (auto e = list_error(b, m.value)) return JsonKeyRefusal{std::move(*e), m.key_end};
    }
  }
  return std::nullopt;
}

std::string request_caps_markdown() {
  std::string out;
  for (const RequestBound& b : kRequestBounds) {
    if (b.cap == 0) continue;
    if (b.bound == Bound::List)
      out += fmt::format("- `{}` ({}): at most {} entries", b.key, b.routes, b.cap);
    else
      out += fmt::format("- `{}` ({}): at most {}", b.key, b.routes, b.cap);
    if (b.entry_cap != 0) out += fmt::format(", each at most {}", b.entry_cap);
    out += "\n";
  }
  return out;
}

std::optional<JsonKeyRefusal> strategy_json_refusal(const JsonValue& body, StrategyJsonForm form) {
  if (body.kind != JsonValue::Kind::Object) return std::nullopt;
  const JsonValue* given = body.find("strategy_json");
  if (!given || given->kind == JsonValue::Kind::Null || given->kind == JsonValue::Kind::Object) return std::nullopt;
  if (form == StrategyJsonForm::ObjectOrText && given->kind == JsonValue::Kind::String) return std::nullopt;
  const std::string_view expected = form == StrategyJsonForm::Object ? kObjectForm : kObjectOrTextForm;
  return JsonKeyRefusal{
      fmt::format("`strategy_json` must be {}, got {}", expected, detail::describe_unexpected(*given)), given->begin};
}

std::expected<nlohmann::json, std::string> read_document_text(std::string_view label, std::string_view text) {
  auto held = parse_generic(text);
  if (held) return std::move(*held);
  if (held.error().kind == JsonError::Kind::Syntax)
    return std::unexpected(fmt::format("{} is not valid JSON: {}", label, held.error().text()));
  return std::unexpected(fmt::format("{}: {}", label, held.error().text_with_path()));
}

std::optional<std::string> strategy_document_error(std::string_view key, const nlohmann::json& value) {
  if (value.is_object()) return std::nullopt;
  if (value.is_string()) {
    auto held = read_document_text(fmt::format("`{}`", key), value.get_ref<const std::string&>());
    if (held && held->is_object()) return std::nullopt;
    if (!held) return std::move(held.error());
  }
  // Described as the reader describes any value of the wrong type; only a refusal pays for the second parse.
  auto described = parse_json(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return fmt::format("`{}` must be {}, got {}", key, kObjectOrTextForm,
                     described ? detail::describe_unexpected(*described) : std::string("a value of another type"));
}

}  // namespace zeph
