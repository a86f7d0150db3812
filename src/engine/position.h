// The engine's single open position and how it turns into a closed trade.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/numeric.h"
#include "engine/config.h"
#include "engine/records.h"

namespace zeph {

enum class PositionSide : std::uint8_t { None, Long, Short };

std::string_view position_side_text(PositionSide s) noexcept;  // "none", "long", "short"

// What fills pay, taken from the config in `fee_terms` alone: `Position::close_figures` is the one formula that
// charges them, for booked closes, replays and the end-of-data mark alike, so a new fee setting is a member here,
// its line in `fee_terms` and its term in that formula.
struct FeeTerms {
  double market_rate = 0.0;   // every entry leg and every exit leg but a bracket's
  double bracket_rate = 0.0;  // the exit leg of take-profit and stop-loss exits
  bool operator==(const FeeTerms&) const = default;
};
inline FeeTerms fee_terms(const EngineConfig& c) noexcept { return {c.market_fee_rate, c.bracket_fee_rate}; }

// Whether a run's fills cost anything (a fee term, a rebate included, or slippage): the one answer behind every
// zero-cost warning and research gate. Asked of the terms as a whole, so a new fee term counts once it is a member.
inline bool charges_costs(const EngineConfig& c) noexcept { return fee_terms(c) != FeeTerms{} || c.slippage > 0.0; }

// Take-profit and stop-loss exits fill at their level and pay the bracket rate.
inline bool is_bracket(ExitReason r) noexcept { return r == ExitReason::TakeProfit || r == ExitReason::StopLoss; }

struct Position {
  PositionSide side = PositionSide::None;
  double entry_price = 0.0;
  std::int64_t entry_time = 0;
  double quantity = 0.0;  // > 0 while open
  std::optional<double> take_profit;
  std::optional<double> stop_loss;
  std::int32_t direction = 0;  // 1 long, -1 short, 0 flat

  bool is_open() const noexcept { return side != PositionSide::None; }
  bool is_long() const noexcept { return side == PositionSide::Long; }
  bool is_short() const noexcept { return side == PositionSide::Short; }
  void set_flat() noexcept { *this = Position{}; }

  // Fees as `close_figures` charges them; a take-profit or stop-loss exit pays the bracket rate. A negative
  // contract size counts as 0. Returns nothing when flat; otherwise the trade, and the position becomes flat.
  std::optional<TradeResult> close_with_contract_size(std::int64_t exit_time, ExitReason reason, double exit_price,
                                                      const FeeTerms& fees, double contract_size);

  // The money of closing the open position at `exit_price`, without building the trade or closing anything.
  struct CloseFigures {
    double contract_size;  // the setting, a negative one as 0
    double commission;
    double pnl;
    double returns;
  };
  // The fees of a close: the market rate on the entry notional, the exit leg's rate (the bracket rate for a
  // take-profit or stop-loss exit) on the exit notional. Inline: the replay loops close every few bars.
  CloseFigures close_figures(double exit_price, const FeeTerms& fees, bool bracket_exit,
                             double contract_size) const noexcept {
    const double c = max_num(contract_size, 0.0);  // NaN counts as 0 as well
    const double e = entry_price;
    const double x = exit_price;
    const double q = quantity;
    const double entry_notional = e * c * q;
    const double entry_fee = fees.market_rate * entry_notional;
    const double exit_fee = (bracket_exit ? fees.bracket_rate : fees.market_rate) * x * c * q;
    const double commission = entry_fee + exit_fee;
    const double gross = is_long() ? (x - e) * c * q : (e - x) * c * q;
    const double pnl = gross - commission;
    const double returns = entry_notional != 0.0 ? pnl / entry_notional * 100.0 : 0.0;
    return {c, commission, pnl, returns};
  }
};

}  // namespace zeph
