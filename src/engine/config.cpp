// Text forms of the execution timing.
#include "engine/config.h"

#include <fmt/format.h>

#include <cmath>
#include <tuple>

#include "base/number_text.h"
#include "base/unicode.h"
#include "engine/settings_registry.h"

namespace zeph {

// Matching is exact after trimming and lowering, so empty text is refused like an unknown name,
// and the error quotes the normalized text rather than the raw input.
std::expected<SignalExecutionTiming, std::string> signal_execution_timing_from_str(std::string_view text) {
  // Settings arrive from JSON and the command line, where a pasted no-break space is as much padding as a blank.
  const std::string s = to_lower_unicode(trim_unicode_whitespace(text));
  if (s == "current_close" || s == "same_close" || s == "same_bar_close") return SignalExecutionTiming::CurrentClose;
  if (s == "next_open" || s == "next_bar_open") return SignalExecutionTiming::NextOpen;
  if (s == "next_close" || s == "next_bar_close") return SignalExecutionTiming::NextClose;
  return std::unexpected(
      fmt::format("unsupported signal_execution_timing '{}', expected current_close, next_open, or next_close", s));
}

// The finite test is needed beside the comparison because positive infinity would pass x > 0. The
// returned view points at a literal, so it never dangles.
std::optional<std::string_view> capital_rule_broken(double x) noexcept {
  if (std::isfinite(x) && x > 0.0) return std::nullopt;
  return "must be a finite number above 0";
}

// The lower bound is included and the upper is not: -0.1 passes, 0.1 is refused. The message
// spells both limits out, so it must change together with the constants.
std::optional<std::string_view> commission_rule_broken(double x) noexcept {
  if (std::isfinite(x) && x >= kMinCommission && x < kMaxCommission) return std::nullopt;
  return "must be a finite number in [-0.1, 0.1)";
}

std::optional<std::string_view> slippage_rule_broken(double x) noexcept {
  if (std::isfinite(x) && x >= 0.0 && x < kMaxSlippage) return std::nullopt;
  return "must be a finite number in [0, 0.1)";
}

// Shares the capital rule and its wording, so a change there also changes what contract sizes are
// accepted.
std::optional<std::string_view> contract_size_rule_broken(double x) noexcept { return capital_rule_broken(x); }

// Zero passes and 1000 is refused; the message repeats kMaxSpreadBps as text.
std::optional<std::string_view> spread_rule_broken(double x) noexcept {
  if (std::isfinite(x) && x >= 0.0 && x < kMaxSpreadBps) return std::nullopt;
  return "must be a finite number in [0, 1000)";
}

// Here the upper end is included: 1.0, all of the equity, passes, while 0 is refused.
std::optional<std::string_view> position_size_rule_broken(double x) noexcept {
  if (std::isfinite(x) && x > 0.0 && x <= 1.0) return std::nullopt;
  return "must be a finite fraction in (0, 1]";
}

// Gives the canonical names, which signal_execution_timing_from_str reads back to the same value;
// a value outside the enum comes out as "current_close".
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
