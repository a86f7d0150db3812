// The twelve hypotheses; every condition reads only columns the run computes itself before screening.
#include "autopilot/hypotheses.h"

#include <cstdint>
#include <string>

namespace zeph {
namespace {

using json = nlohmann::json;

// Turns a constant table of rule strings into the JSON records that a research run screens.
// quick_hypotheses walks the table in order, strategy_document wraps each row's three conditions
// and holding limit in a strategy with the same size, stop and target for every idea, and
// hypothesis adds the labels around it. Nothing here is computed from market data or kept between
// calls, so every call returns equal, freshly built records.
json strategy_document(const char* long_rule, const char* short_rule, const char* exit_rule, std::int64_t max_hold) {
  // Entries carry a direction, 1 for long and -1 for short, but the exit carries none. One exit
  // condition therefore has to make sense for both sides, as H01's band around 50 does whether RSI
  // comes up from 28 or down from 72.
  return json{{"entry_rules", json::array({json{{"condition", long_rule}, {"direction", 1}},
                                           json{{"condition", short_rule}, {"direction", -1}}})},
              {"exit_rules", json::array({json{{"condition", exit_rule}}})},
              {"max_hold_bars", max_hold},
              {"position_size", 1.0},
              {"stop_loss_pct", 0.025},
              {"take_profit_pct", 0.05}};
}

// Rows are filled by position and seven of the eight fields are plain strings, so two swapped
// values still compile. The pointers refer to string literals and own nothing.
struct Idea {
  const char* id;
  const char* family;
  const char* title;
  const char* long_rule;
  const char* short_rule;
  const char* exit_rule;
  // Holding limit in bars, written out as max_hold_bars.
  std::int64_t max_hold;
  const char* reasoning;
};

// The bounds are strict: with BB_Middle at 100, H05 exits only between 99.8 and 100.2, and with
// Volume_SMA_20 at 1000, H06 needs a volume above 1250. The pipeline reports a fixed count of
// twelve, so adding or removing a row means changing that count and its messages too.
constexpr Idea kIdeas[] = {
    {"H01", "mean_reversion", "RSI exhaustion reversion", "RSI_14 < 28", "RSI_14 > 72", "RSI_14 > 48 && RSI_14 < 52",
     48, "Extreme RSI may mean-revert toward neutral."},
    {"H02", "mean_reversion", "Bollinger band reversion", "close < BB_Lower", "close > BB_Upper",
     "close > BB_Middle * 0.995 && close < BB_Middle * 1.005", 72,
     "Band excursions may revert toward the rolling mean."},
    {"H03", "momentum", "EMA trend continuation", "EMA_12 > EMA_26 && close > EMA_12",
     "EMA_12 < EMA_26 && close < EMA_12", "EMA_12 > EMA_26 && close < EMA_26 || EMA_12 < EMA_26 && close > EMA_26", 96,
     "Fast/slow EMA alignment may identify persistent direction."},
    {"H04", "momentum", "MACD continuation", "MACD > MACD_Signal && MACD_Hist > 0",
     "MACD < MACD_Signal && MACD_Hist < 0", "MACD_Hist > -0.01 && MACD_Hist < 0.01", 72,
     "MACD confirmation may isolate directional continuation."},
    {"H05", "breakout", "Bollinger range breakout", "close > BB_Upper && ROC_10 > 0", "close < BB_Lower && ROC_10 < 0",
     "close > BB_Middle * 0.998 && close < BB_Middle * 1.002", 48, "Price leaving a volatility envelope may continue."},
    {"H06", "volume_price", "Volume-confirmed breakout", "close > BB_Upper && volume > Volume_SMA_20 * 1.25",
     "close < BB_Lower && volume > Volume_SMA_20 * 1.25", "close > BB_Middle * 0.998 && close < BB_Middle * 1.002", 48,
     "A range break with above-normal volume may be more credible."},
    {"H07", "momentum", "Rate-of-change continuation", "ROC_10 > 2", "ROC_10 < -2", "ROC_10 > -0.25 && ROC_10 < 0.25",
     36, "Large signed ten-bar returns may persist briefly."},
    {"H08", "mean_reversion", "Rate-of-change snapback", "ROC_10 < -3", "ROC_10 > 3", "ROC_10 > -0.5 && ROC_10 < 0.5",
     36, "Large signed ten-bar returns may reverse after exhaustion."},
    {"H09", "mean_reversion", "Stochastic exhaustion", "Stoch_K < 18 && Stoch_D < 22", "Stoch_K > 82 && Stoch_D > 78",
     "Stoch_K > 45 && Stoch_K < 55", 36, "Extreme stochastic readings may precede a snapback."},
    {"H10", "trend", "SMA trend regime", "close > SMA_20 && SMA_20 > SMA_50", "close < SMA_20 && SMA_20 < SMA_50",
     "close > SMA_20 * 0.998 && close < SMA_20 * 1.002", 120, "Price and medium trend alignment may filter noise."},
    {"H11", "volatility_expansion", "ATR expansion continuation", "ATR_14 > close * 0.015 && ROC_10 > 1",
     "ATR_14 > close * 0.015 && ROC_10 < -1", "ROC_10 > -0.2 && ROC_10 < 0.2", 48,
     "High range and directional momentum may identify expansion."},
    {"H12", "regime", "Trend pullback", "EMA_12 > EMA_26 && RSI_14 < 42", "EMA_12 < EMA_26 && RSI_14 > 58",
     "RSI_14 > 48 && RSI_14 < 52", 72, "A pullback inside an established EMA trend may offer continuation."},
};

}  // namespace

json hypothesis(std::string_view id, std::string_view family, std::string_view title, std::string_view rationale,
                const json& strategy) {
  // The pipeline looks up id, title and strategy_json by these exact names and falls back to null
  // or an empty strategy when one is absent, so a renamed key would not fail loudly.
  return json{{"classification", "PENDING"}, {"description", title},      {"family", family}, {"id", id},
              {"reasoning", rationale},      {"strategy_json", strategy}, {"title", title}};
}

std::vector<json> quick_hypotheses() {
  std::vector<json> out;
  out.reserve(std::size(kIdeas));
  // Table order becomes record order, which is also the order of the sweep templates.
  for (const Idea& s : kIdeas)
    out.push_back(hypothesis(s.id, s.family, s.title, s.reasoning,
                             strategy_document(s.long_rule, s.short_rule, s.exit_rule, s.max_hold)));
  return out;
}

}  // namespace zeph
