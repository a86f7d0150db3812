// The bar record and the per-bar signal: the two inputs of every backtest.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>

namespace zeph {

// One time step. Its layout is the 48-byte record of the .chunk file, so a mapped file is an array of bars.
struct Bar {
  std::int64_t timestamp = 0;
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  double volume = 0.0;
};
static_assert(sizeof(Bar) == 48 && std::is_standard_layout_v<Bar> && std::is_trivially_copyable_v<Bar>);

// What one bar asks of the engine. Fractions (_pct) win over absolute levels.
struct BarSignal {
  std::optional<double> take_profit;
  std::optional<double> stop_loss;
  std::optional<double> take_profit_pct;
  std::optional<double> stop_loss_pct;
  std::int32_t direction = 0;  // 1 long, -1 short, 0 flat; anything else closes and opens nothing
};

}  // namespace zeph
