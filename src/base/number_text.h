// Every text form of a number that the system prints or parses. One helper per form, used everywhere, so a
// message, a CSV cell and a JSON document never disagree about the same value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zeph {

// JSON float form: shortest round-trip digits; whole numbers keep ".0" (100000.0); an exponent for
// |v| >= 1e16 or 0 < |v| < 1e-5 (1e16, 1.5e-7, -2.5e-6); -0.0 kept; NaN and infinities as null.
void append_json_float(std::string& out, double v);
std::string json_float(double v);
// The same form written at `out`, which has room for kJsonFloatMaxChars; returns the end of the text.
inline constexpr std::size_t kJsonFloatMaxChars = 32;
char* write_json_float(char* out, double v);

// Plain form for messages, generated names and CSV cells: shortest round-trip digits, never an exponent,
// whole numbers without a fraction (150), NaN / inf / -inf as words.
void append_plain_float(std::string& out, double v);
std::string plain_float(double v);

// Fixed decimals ("{:.N}"), rounded from the exact binary value; NaN / inf / -inf as words.
std::string fixed_float(double v, int decimals);

// Rounds half away from zero to `decimals` places (the round2 of research results): (v * 10^d).round() / 10^d.
double round_half_away(double v, int decimals);
inline double round2(double v) { return round_half_away(v, 2); }

// Strict decimal float: optional sign, digits with optional fraction and exponent, or inf / infinity / nan in
// any letter case. Overflow gives +-inf, underflow 0. Errors: "invalid float literal",
// "cannot parse float from empty string".
std::expected<double, std::string> parse_float_strict(std::string_view text);

// Strict decimal integers: optional "+" or "-" (only "+" for unsigned), digits only. Errors:
// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type", "number too small to fit in target type".
std::expected<std::int64_t, std::string> parse_i64_strict(std::string_view text);
std::expected<std::int32_t, std::string> parse_i32_strict(std::string_view text);
std::expected<std::uint64_t, std::string> parse_u64_strict(std::string_view text);

}  // namespace zeph
