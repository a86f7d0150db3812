// libFuzzer target: the strict parser, the generic conversion, the typed reader of a small record, and the writer
// on whatever reads back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json_reader.h"

namespace zeph {
struct FuzzRule {
  std::string condition;
  std::int32_t n = 0;
  std::optional<double> level;
  std::vector<std::uint64_t> counts;
  std::map<std::string, double> weights;
  nlohmann::json extra;
};
template <>
struct JsonRecord<FuzzRule> {
  static constexpr std::string_view name = "FuzzRule";
  static constexpr auto fields = std::make_tuple(
      json_field("condition", &FuzzRule::condition), json_field("n", &FuzzRule::n, JsonDefault | JsonNullAsDefault),
      json_field("level", &FuzzRule::level), json_field("counts", &FuzzRule::counts, JsonDefault),
      json_field("weights", &FuzzRule::weights, JsonDefault), json_field("extra", &FuzzRule::extra, JsonDefault));
};
}  // namespace zeph

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = zeph::parse_json(text);
  if (v) {
    // A parsed value makes a generic one unless it holds a number past the double range, refused by its path.
    auto generic = zeph::read_generic(*v);
    if (!generic && generic.error().message != "invalid value: number out of range, expected f64") __builtin_trap();
    const std::string once = zeph::to_json(generic ? *generic : zeph::to_generic(*v));
    // What we write must parse again and write the same text.
    auto again = zeph::parse_generic(once);
    if (!again || zeph::to_json(*again) != once) __builtin_trap();
    auto r = zeph::read_json_value<zeph::FuzzRule>(*v, {.null_float_as_nan = true});
    if (r)
      (void)zeph::to_json(*r, zeph::JsonLayout::Pretty);
    else
      (void)r.error().text_with_path();
  } else {
    (void)v.error().text_with_path();
  }
  return 0;
}
