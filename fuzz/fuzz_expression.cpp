// Fuzz target for the condition language: any text either parses or is refused as invalid syntax, never crashes
// or overflows the stack, and the slot-compiled form agrees with evaluation by name.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "strategy/expression.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zeph;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto expr = ExpressionParser::parse(text);
  if (!expr) {
    if (expr.error().kind != ParseError::Kind::InvalidSyntax) std::abort();
    return 0;
  }
  std::unordered_set<std::string> names;
  ExpressionParser::collect_features(*expr, names);

  // Missing names: the error must name one of the collected features.
  auto missing = ExpressionParser::evaluate_numeric(*expr, ValueMap{});
  if (names.empty() != missing.has_value()) std::abort();
  if (!missing && !names.contains(missing.error().text)) std::abort();

  ValueMap values;
  std::vector<std::string> slot_names;
  std::vector<double> slot_values;
  double v = 0.5;
  for (const auto& n : names) {
    values.emplace(n, v);
    v = v * -3.0 + 1.0;
  }
  auto program = SlotProgram::compile(*expr, [&](std::string_view n) {
    for (std::size_t i = 0; i < slot_names.size(); ++i) {
      if (slot_names[i] == n) return static_cast<std::uint32_t>(i);
    }
    slot_names.emplace_back(n);
    slot_values.push_back(values.at(std::string(n)));
    return static_cast<std::uint32_t>(slot_names.size() - 1);
  });
  auto by_name = ExpressionParser::evaluate_numeric(*expr, values);
  if (!by_name) std::abort();
  const double by_slot = program.evaluate_numeric(slot_values.data());
  if (!(by_name.value() == by_slot || (std::isnan(*by_name) && std::isnan(by_slot)))) std::abort();
  return 0;
}
