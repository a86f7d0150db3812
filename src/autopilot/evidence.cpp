// Missing or mistyped evidence always counts against a hypothesis: every default below is the unfavourable one.
#include "autopilot/evidence.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "base/number_text.h"

namespace zeph {
namespace {

using json = nlohmann::json;

double number_at(const json& obj, const char* key, double fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? it->get<double>() : fallback;
}

std::uint64_t trade_count(const SweepRow& row) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, row.metrics.trades));
}

bool holds_error(const json& v) { return v.is_object() && v.contains("error"); }

}  // namespace

std::optional<std::string> screen_reason(const SweepRow& row) {
  if (!row.valid) return row.error.empty() ? std::string("invalid strategy") : row.error;
  const std::uint64_t trades = trade_count(row);
  const double ret = row.metrics.return_pct;
  const double sharpe = row.metrics.sharpe.value_or(-std::numeric_limits<double>::infinity());
  const double dd = row.metrics.max_drawdown_pct;
  if (trades < 30) return fmt::format("Too few trades: {} < 30", trades);
  if (!(ret > 0.0)) return fmt::format("Non-positive net return: {}%", fixed_float(ret, 2));
  if (sharpe < 0.25) return fmt::format("Weak backtest Sharpe: {} < 0.25", fixed_float(sharpe, 2));
  if (dd > 40.0) return fmt::format("Excessive max drawdown: {}% > 40%", fixed_float(dd, 2));
  return std::nullopt;
}

ValidationVerdict validation_classification(const SweepRow& row, bool frictionless) {
  static const json kNoKeys = json::object();
  const json* wf = row.walk_forward ? &*row.walk_forward : &kNoKeys;
  const json* mc = row.monte_carlo ? &*row.monte_carlo : &kNoKeys;
  const double cost_quality = frictionless ? 0.0 : 1.0;
  if (holds_error(*wf) || holds_error(*mc)) {
    return {"WATCH", "Robustness tools were unavailable; candidate cannot be promoted.",
            json{{"backtest_quality", 0.5},
                 {"oos_stability", 0.0},
                 {"wfe_quality", 0.0},
                 {"monte_carlo_robustness", 0.0},
                 {"trade_count", 0.5},
                 {"cost_model_quality", cost_quality},
                 {"total", 0.25}}};
  }
  const double wfe = number_at(*wf, "wfe", 0.0);
  const double avg_oos = number_at(*wf, "avg_oos_return", 0.0);
  const double oos_pos = number_at(*wf, "oos_positive_pct", 0.0);
  const double p05 = number_at(*mc, "return_p05", -100.0);
  const double ruin = number_at(*mc, "risk_of_ruin_pct", 100.0);
  const double sharpe = row.metrics.sharpe.value_or(0.0);
  const double trades = static_cast<double>(row.metrics.trades);

  const double backtest_quality = std::min(std::max(sharpe, 0.0) * 0.5, 1.0);
  const double oos_stability = std::clamp(oos_pos / 100.0, 0.0, 1.0);
  const double wfe_quality = std::clamp(wfe, 0.0, 1.0);
  const double mc_robustness = (ruin <= 5.0 && p05 > 0.0) ? 1.0 : (p05 > -5.0 ? 0.5 : 0.0);
  const double trade_score = std::min(trades / 200.0, 1.0);
  const double total =
      (backtest_quality + oos_stability + wfe_quality + mc_robustness + trade_score + cost_quality) / 6.0;
  json scores{{"backtest_quality", backtest_quality},
              {"oos_stability", oos_stability},
              {"wfe_quality", wfe_quality},
              {"monte_carlo_robustness", mc_robustness},
              {"trade_count", trade_score},
              {"cost_model_quality", cost_quality},
              {"total", total}};

  if (oos_pos < 50.0 || avg_oos <= 0.0 || wfe < 0.3)
    return {"OVERFIT",
            fmt::format("In-sample performance did not survive OOS: avg OOS {}%, WFE {}, positive windows {}%.",
                        fixed_float(avg_oos, 2), fixed_float(wfe, 2), fixed_float(oos_pos, 0)),
            std::move(scores)};
  if (frictionless)
    return {"WATCH", "Signal survived OOS, but costs are frictionless; promotion is forbidden.", std::move(scores)};
  if (ruin > 5.0 || p05 <= 0.0 || trades < 50.0 || oos_pos < 60.0 || wfe < 0.5)
    return {"WATCH",
            fmt::format("Some evidence survived, but promotion gates were not all met (WFE {}, MC p5 {}%, ruin {}%).",
                        fixed_float(wfe, 2), fixed_float(p05, 2), fixed_float(ruin, 2)),
            std::move(scores)};
  return {"PROMOTED",
          "Candidate passed OOS, Monte Carlo, trade-count and cost gates. It still requires independent research "
          "before production use.",
          std::move(scores)};
}

}  // namespace zeph
