// Fuzz target for the timestamp rule: any text gives an integer or "Unsupported timestamp format: " with the text;
// integers pass through unchanged, and a date-time that is accepted reads back from its own UTC form.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/number_text.h"
#include "base/time_text.h"
#include "data/bar_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ts = zeph::parse_timestamp_field(text);
  if (!ts) {
    if (ts.error() != "Unsupported timestamp format: " + std::string(text)) std::abort();
    if (zeph::parse_i64_strict(text)) std::abort();
    return 0;
  }
  if (auto i = zeph::parse_i64_strict(text)) {
    if (*i != *ts) std::abort();
    return 0;
  }
  // Years 1 to 9999 have a four-digit form that the rule reads back to the same second.
  if (*ts >= -62135596800 && *ts <= 253402300799) {
    auto again = zeph::parse_timestamp_field(zeph::format_utc_datetime(*ts));
    if (!again || *again != *ts) std::abort();
  }
  // A .fchunk's key cell in a time column holding the same text stores the same instant; outside a time column a
  // date text holds no value.
  zeph::CsvRecord rec;
  rec.fields.push_back(text);
  zeph::FeatureKey time_key;
  time_key.time_column = true;
  if (zeph::feature_key_value(rec, time_key) != static_cast<double>(*ts) && !zeph::parse_float_strict(text))
    std::abort();
  const double untimed = zeph::feature_key_value(rec, {});
  if (!zeph::parse_float_strict(text) && untimed == untimed) std::abort();
  return 0;
}
