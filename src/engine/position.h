// The engine's single open position and how it turns into a closed trade.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/numeric.h"
#include "engine/records.h"

namespace zeph {

enum class PositionSide : std::uint8_t { None, Long, Short };

std::string_view position_side_text(PositionSide s) noexcept;  // "none", "long", "short"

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

  // Fees: entry rate on the entry notional, exit rate on the exit notional. A negative contract size counts as 0.
  // Returns nothing when flat; otherwise the trade, and the position becomes flat.
  std::optional<TradeResult> close_with_contract_size(std::int64_t exit_time, ExitReason reason, double exit_price,
                                                      double entry_fee_rate, double exit_fee_rate,
                                                      double contract_size);

  // The money of closing the open position at `exit_price`, without building the trade or closing anything.
  struct CloseFigures {
    double contract_size;  // the setting, a negative one as 0
    double commission;
    double pnl;
    double returns;
  };
  // Inline: the replay loops close every few bars.
  CloseFigures close_figures(double exit_price, double entry_fee_rate, double exit_fee_rate,
                             double contract_size) const noexcept {
    const double c = max_num(contract_size, 0.0);  // NaN counts as 0 as well
    const double e = entry_price;
    const double x = exit_price;
    const double q = quantity;
    const double entry_notional = e * c * q;
    const double entry_fee = entry_fee_rate * entry_notional;
    const double exit_fee = exit_fee_rate * x * c * q;
    const double commission = entry_fee + exit_fee;
    const double gross = is_long() ? (x - e) * c * q : (e - x) * c * q;
    const double pnl = gross - commission;
    const double returns = entry_notional != 0.0 ? pnl / entry_notional * 100.0 : 0.0;
    return {c, commission, pnl, returns};
  }
};

}  // namespace zeph
