// Closing a position into a trade: fees, profit and return.
#include "engine/position.h"

#include <cmath>

#include "base/numeric.h"

namespace zeph {

std::string_view position_side_text(PositionSide s) noexcept {
  switch (s) {
    case PositionSide::Long:
      return "long";
    case PositionSide::Short:
      return "short";
    case PositionSide::None:
      break;
  }
  return "none";
}

std::optional<TradeResult> Position::close_with_contract_size(std::int64_t exit_time, ExitReason reason,
                                                              double exit_price, const FeeTerms& fees,
                                                              double contract_size) {
  if (!is_open()) return std::nullopt;
  const CloseFigures f = close_figures(exit_price, fees, is_bracket(reason), contract_size);
  TradeResult t;
  t.entry_time = entry_time;
  t.exit_time = exit_time;
  t.entry_price = entry_price;
  t.exit_price = exit_price;
  // Built from a literal of known length: the copy is inlined instead of a library call on every close.
  t.side = is_long() ? std::string("long", 4) : std::string("short", 5);
  t.pnl = f.pnl;
  t.returns = f.returns;
  t.exit_reason = reason;
  t.contract_size = f.contract_size;
  t.quantity = quantity;
  t.commission_amount = f.commission;
  t.take_profit = take_profit;
  t.stop_loss = stop_loss;
  set_flat();
  return t;
}

}  // namespace zeph
