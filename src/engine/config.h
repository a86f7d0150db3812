// The engine's execution, cost and risk settings, and when a bar's signal is executed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zeph {

enum class SignalExecutionTiming : std::uint8_t {
  CurrentClose = 0,  // a bar's signal executes at that bar's close
  NextOpen = 1,      // at the next bar's open
  NextClose = 2,     // at the next bar's close
};

// Trims, lowers ASCII, accepts the canonical names and their aliases ("same_close", "next_bar_open", ...).
std::expected<SignalExecutionTiming, std::string> signal_execution_timing_from_str(std::string_view text);
std::string_view signal_execution_timing_text(SignalExecutionTiming t) noexcept;  // "current_close", ...
inline double signal_execution_timing_code(SignalExecutionTiming t) noexcept { return static_cast<double>(t); }

// The money settings a caller may give, bounded alike wherever they enter (command-line flags, dataset loads,
// strategy runs, portfolios, grids). A capital of zero or less makes every figure meaningless; a commission may be
// negative (a maker's rebate) but not without bound, and neither cost may reach 10 % of a fill. Each gives the rule
// a value breaks ("must be a finite number above 0"), or nothing for a usable value.
inline constexpr double kMinCommission = -0.1;
inline constexpr double kMaxCommission = 0.1;  // exclusive
inline constexpr double kMaxSlippage = 0.1;    // exclusive; the least is 0
std::optional<std::string_view> capital_rule_broken(double x) noexcept;
std::optional<std::string_view> commission_rule_broken(double x) noexcept;
std::optional<std::string_view> slippage_rule_broken(double x) noexcept;
// A contract size of zero makes every trade worth nothing, a negative one turns gains into losses and sizing into
// nonsense: neither is a size anyone means.
std::optional<std::string_view> contract_size_rule_broken(double x) noexcept;
// A spread is a cost, never a rebate; at 1000 bps (10 %) every fill would already cost what the other costs'
// bounds forbid.
inline constexpr double kMaxSpreadBps = 1000.0;  // exclusive; the least is 0
std::optional<std::string_view> spread_rule_broken(double x) noexcept;
// The fraction of equity per entry: more than all of it is leverage the engine does not model.
std::optional<std::string_view> position_size_rule_broken(double x) noexcept;
// Defaults are the values BaseTradingEngine's constructor gives the settings it does not take
// as arguments; a caller that keeps a config (the server, the command line) fills the rest itself.
struct EngineConfig {
  double initial_capital = 0.0;
  double commission = 0.0;             // per side, fraction of notional; fills read the two rates below
  double bracket_fee_rate = 0.0;       // exit leg of take-profit and stop-loss exits
  double market_fee_rate = 0.0;        // every entry leg and every other exit leg
  double slippage = 0.0;               // fraction of price on market fills; negative counts as 0
  double spread_bps = 0.0;             // half of it paid on every market fill; negative counts as 0
  double contract_size = 1.0;          // currency per price move of 1 per unit
  double risk_per_trade_pct = 0.0;     // fraction of equity lost at the stop; <= 0 off
  double max_position_notional = 0.0;  // currency; <= 0 off
  double max_exposure_pct = 1.0;       // fraction of equity; <= 0 off
  double max_gross_leverage = 1.0;     // multiple of equity; <= 0 off
  double order_size_fraction = 1.0;    // fraction of equity per entry
  SignalExecutionTiming signal_execution_timing = SignalExecutionTiming::CurrentClose;
  bool reenter_same_bar_after_stop = false;
  bool dynamic_tp_sl = false;
};

}  // namespace zeph
