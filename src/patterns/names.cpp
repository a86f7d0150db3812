// Names are a prefix and the first 12 hex digits of a SHA-256 over the raw little-endian bytes of the pattern, with
// nothing between the parts: the layout is a contract with stored reports and libraries, so it never changes.
#include "patterns/names.h"

#include <bit>
#include <cstring>

#include "data/provenance.h"

namespace zeph {

namespace {

void put_f64(std::string& bytes, double v) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
}
void put_i64(std::string& bytes, std::int64_t v) { put_f64(bytes, std::bit_cast<double>(v)); }

std::string named(std::string_view prefix, const std::string& bytes) {
  return std::string(prefix) + sha256_hex(bytes).substr(0, 12);
}

}  // namespace

std::string generated_pattern_feature_name(std::span<const double> query_closes, std::int64_t available_from) {
  std::string bytes;
  bytes.reserve(query_closes.size() * 8 + 8);
  for (double v : query_closes) put_f64(bytes, v);
  put_i64(bytes, available_from);
  return named("pattern_similarity_", bytes);
}

std::string generated_candlestick_pattern_feature_name(std::span<const CandlestickPatternCandle> candles,
                                                       std::int64_t available_from) {
  std::string bytes;
  for (const auto& c : candles) {
    put_f64(bytes, c.open);
    put_f64(bytes, c.high);
    put_f64(bytes, c.low);
    put_f64(bytes, c.close);
  }
  put_i64(bytes, available_from);
  return named("candlestick_similarity_", bytes);
}

std::string generated_composite_pattern_feature_name(const std::map<std::string, std::vector<double>>& channels,
                                                     const std::map<std::string, double>& channel_weights,
                                                     std::span<const PatternSketchConstraint> constraints,
                                                     std::int64_t available_from) {
  std::string bytes;
  // std::map orders its keys as memcmp does: byte order, a prefix before its extensions.
  for (const auto& [name, points] : channels) {
    bytes += name;
    for (double v : points) put_f64(bytes, v);
    auto w = channel_weights.find(name);
    put_f64(bytes, w == channel_weights.end() ? 1.0 : w->second);
  }
  for (const auto& c : constraints) {
    bytes += c.feature;
    bytes += c.op;
    put_f64(bytes, c.value);
    if (c.value2) put_f64(bytes, *c.value2);
  }
  put_i64(bytes, available_from);
  return named("pattern_composite_", bytes);
}

bool valid_pattern_feature_name(std::string_view name) {
  if (name.empty() || name.size() > 96) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name[0])) return false;
  for (char c : name.substr(1))
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

}  // namespace zeph
