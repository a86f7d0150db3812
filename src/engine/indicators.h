// Technical indicators over a bar series and the short indicator spec texts ("RSI_14", "BB_20_2", "MACD") that
// name them. Every column is as long as the bars and holds NaN wherever the indicator is not yet defined.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/bar.h"

namespace zeph {

struct IndicatorColumn {
  std::string name;
  std::vector<double> values;
};

// Columns in spec order; the first bad spec fails the whole call. Names are not deduplicated.
std::expected<std::vector<IndicatorColumn>, std::string> compute_indicators(std::span<const Bar> bars,
                                                                            std::span<const std::string> specs);

// Single indicators: a list of the input's length. Too few values (or a period of 0) give all NaN.
std::vector<double> sma(std::span<const double> values, std::size_t period);
std::vector<double> ema(std::span<const double> values, std::size_t period);
std::vector<double> rsi(std::span<const double> values, std::size_t period);
std::vector<double> roc(std::span<const double> values, std::size_t period);
std::vector<double> atr(std::span<const Bar> bars, std::size_t period);

// Wilder's RSI over `period`: out[i] for the n inputs value(0) … value(n - 1), NaN before index `period` (all NaN
// when period is 0 or at least n). The first value averages the first `period` changes; each later one smooths them
// by (period - 1) / period. It reads 100 while the average loss is at or below `no_loss`: the indicator takes only
// an exact zero for no loss, the pattern channels anything within 1e-12. A NaN change counts as a loss.
template <class Value>
void wilder_rsi_into(std::size_t n, std::size_t period, double no_loss, const Value& value, std::span<double> out) {
  std::fill(out.begin(), out.end(), std::numeric_limits<double>::quiet_NaN());
  if (period == 0 || period >= n) return;
  const double pd = static_cast<double>(period);
  double gain = 0.0, loss = 0.0;
  for (std::size_t i = 1; i <= period; ++i) {
    const double d = value(i) - value(i - 1);
    if (d > 0.0) {
      gain += d;
    } else {
      loss += -d;
    }
  }
  double g = gain / pd, l = loss / pd;
  auto rsi_of = [no_loss](double g_, double l_) { return l_ <= no_loss ? 100.0 : 100.0 - 100.0 / (g_ / l_ + 1.0); };
  out[period] = rsi_of(g, l);
  for (std::size_t i = period + 1; i < n; ++i) {
    const double d = value(i) - value(i - 1);
    const double up = d > 0.0 ? d : 0.0;
    const double down = d > 0.0 ? 0.0 : -d;
    g = ((pd - 1.0) * g + up) / pd;
    l = ((pd - 1.0) * l + down) / pd;
    out[i] = rsi_of(g, l);
  }
}

// Multi-column indicators append their columns to `out`.
void bollinger_into(std::span<const double> closes, std::size_t period, double multiplier,
                    std::vector<IndicatorColumn>& out);
// Fails with "MACD fast period (f) must be < slow period (s)" unless fast < slow.
std::expected<void, std::string> macd_into(std::span<const double> closes, std::size_t fast, std::size_t slow,
                                           std::size_t signal, std::vector<IndicatorColumn>& out);
void stoch_into(std::span<const Bar> bars, std::size_t k_period, std::size_t d_period,
                std::vector<IndicatorColumn>& out);

// ---- the indicator table: each spec form is one row, which parsing, computing and every listing of the forms read

// The bar columns the indicators read, each taken out of the bars once per call and only when asked for.
class IndicatorInputs {
 public:
  explicit IndicatorInputs(std::span<const Bar> bars) : bars_(bars) {}
  std::span<const Bar> bars() const { return bars_; }
  std::span<const double> closes();
  std::span<const double> volumes();

 private:
  std::span<const Bar> bars_;
  std::vector<double> closes_;
  std::vector<double> volumes_;
};

// A window read as a count: 1 to the number of bars. A multiplier: any decimal float, infinities and NaN included.
enum class IndicatorParamKind : std::uint8_t { Period, Multiplier };

struct IndicatorParam {
  std::string_view name;  // as the list of forms shows it
  IndicatorParamKind kind = IndicatorParamKind::Period;
};

// Which of a row's parameters a spec may leave out.
enum class IndicatorParamsGiven : std::uint8_t {
  All,        // none: "RSI_n"
  AllOrNone,  // all of them together: "MACD[_fast_slow_signal]"
  Leading,    // any trailing run: "BB[_n[_k]]"
};

// A spec's parameter values by position; a position holds a period or a multiplier as its row says.
struct IndicatorArgs {
  std::array<std::size_t, 3> period{};
  double multiplier = 0.0;
};

struct IndicatorKind {
  std::string_view name;    // the spec's leading parts, upper case ("VOLUME_SMA")
  std::string_view column;  // a one-column indicator's name before "_{period}"; empty: the function names them
  std::array<IndicatorParam, 3> params{};
  std::size_t param_count = 0;
  IndicatorParamsGiven given = IndicatorParamsGiven::All;
  IndicatorArgs fallback{};  // what a spec leaves out; never checked against the bars
  std::expected<void, std::string> (*compute)(IndicatorInputs& in, const IndicatorArgs& args, std::string_view column,
                                              std::vector<IndicatorColumn>& out) = nullptr;
  std::string_view description;  // what the tool catalogue says after the form; empty when the column is the spec
};

std::span<const IndicatorKind> indicator_kinds();

// The forms in table order, "RSI_n, SMA_n, …, STOCH[_k_d]"; `described`: each followed by its description in
// parentheses where it has one, as the tool catalogue lists them.
std::string indicator_forms(bool described);

}  // namespace zeph
