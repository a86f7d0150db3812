// Text forms of the execution timing.
#include "engine/config.h"

#include <fmt/format.h>

namespace zeph {

std::expected<SignalExecutionTiming, std::string> signal_execution_timing_from_str(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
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
