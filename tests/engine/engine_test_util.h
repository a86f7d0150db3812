// Small builders shared by the engine tests.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/bar.h"
#include "engine/engine.h"

namespace zeph::testing {

// The high and low are taken as given, not checked against the open and close, so a test may build
// any shape it needs.
inline Bar bar(std::int64_t ts, double o, double h, double l, double c, double v = 1.0) { return {ts, o, h, l, c, v}; }
// All four prices are equal, so the range is zero and the fill price is the same whether a fill
// uses the open or the close.
inline Bar flat_bar(std::int64_t ts, double p) { return {ts, p, p, p, p, 1.0}; }

// Levels left out stay unset, which is different from zero. The percent arguments are fractions of
// the fill: 0.02 on a long filled at 100 puts the target at 102.
inline BarSignal sig(std::int32_t direction, std::optional<double> tp = std::nullopt,
                     std::optional<double> sl = std::nullopt, std::optional<double> tp_pct = std::nullopt,
                     std::optional<double> sl_pct = std::nullopt) {
  BarSignal s;
  s.direction = direction;
  s.take_profit = tp;
  s.stop_loss = sl;
  s.take_profit_pct = tp_pct;
  s.stop_loss_pct = sl_pct;
  return s;
}

// A frictionless engine: capital 100000, no fees, no slippage, contract size 1, no synthetic brackets.
inline BaseTradingEngine plain_engine(double capital = 100000.0) {
  return BaseTradingEngine(false, std::nullopt, capital, 0.0, 0.0, 1.0);
}

// Writes the position straight into the engine, so sizing, costs and level checks are all bypassed
// and an already open position is replaced without a trade. The last field is the direction and
// must agree with the side.
inline void open_long(BaseTradingEngine& e, double entry, double qty, std::optional<double> tp,
                      std::optional<double> sl, std::int64_t t = 0) {
  e.position = Position{PositionSide::Long, entry, t, qty, tp, sl, 1};
}
inline void open_short(BaseTradingEngine& e, double entry, double qty, std::optional<double> tp,
                       std::optional<double> sl, std::int64_t t = 0) {
  e.position = Position{PositionSide::Short, entry, t, qty, tp, sl, -1};
}

}  // namespace zeph::testing
