// Text forms of the execution timing.
#include "engine/config.h"

#include <fmt/format.h>

namespace zeph {

namespace {

// Byte length of the Unicode White_Space character encoded at the start of s, or 0. Settings arrive from JSON
// and the command line, where a pasted no-break space is as much padding as a blank.
std::size_t space_prefix(std::string_view s) noexcept {
  const auto b = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  const unsigned c0 = b(0);
  if (c0 == ' ' || (c0 >= 0x09 && c0 <= 0x0D)) return 1;
  if (c0 == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c0 == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c0 == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;                                                // U+2000..200A, U+2028, U+2029, U+202F
  if (c0 == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c0 == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Byte length of the White_Space character that ends s, or 0.
std::size_t space_suffix(std::string_view s) noexcept {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    if (space_prefix(s.substr(s.size() - len)) == len) return len;
  }
  return 0;
}

}  // namespace

std::expected<SignalExecutionTiming, std::string> signal_execution_timing_from_str(std::string_view text) {
  while (std::size_t l = space_prefix(text)) text.remove_prefix(l);
  while (std::size_t l = space_suffix(text)) text.remove_suffix(l);
  std::string s(text);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (s == "current_close" || s == "same_close" || s == "same_bar_close") return SignalExecutionTiming::CurrentClose;
  if (s == "next_open" || s == "next_bar_open") return SignalExecutionTiming::NextOpen;
  if (s == "next_close" || s == "next_bar_close") return SignalExecutionTiming::NextClose;
  return std::unexpected(
      fmt::format("unsupported signal_execution_timing '{}', expected current_close, next_open, or next_close", s));
}

std::string_view signal_execution_timing_text(SignalExecutionTiming t) noexcept {
  switch (t) {
    case SignalExecutionTiming::NextOpen:
      return "next_open";
    case SignalExecutionTiming::NextClose:
      return "next_close";
    case SignalExecutionTiming::CurrentClose:
      break;
  }
  return "current_close";
}

}  // namespace zeph
