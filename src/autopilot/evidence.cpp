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

// Only a JSON integer that is not negative counts; a float such as 45.0 does not.
std::uint64_t trade_count(const json& row) {
  auto it = row.find("trades");
  if (it == row.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) return static_cast<std::uint64_t>(std::max<std::int64_t>(0, it->get<std::int64_t>()));
  return 0;
}

bool holds_error(const json& v) { return v.is_object() && v.contains("error"); }

}  // namespace

bool costs_are_frictionless(double commission, double slippage) {
  return std::fabs(commission) < 1e-15 && std::fabs(slippage) < 1e-15;
}

std::optional<std::string> screen_reason(const json& row) {
  if (!row.is_object()) return std::string("invalid strategy");
  auto valid = row.find("valid");
  if (valid == row.end() || !valid->is_boolean() || !valid->get<bool>()) {
    auto err = row.find("error");
    if (err != row.end() && err->is_string()) return err->get<std::string>();
    return std::string("invalid strategy");
  }
  const std::uint64_t trades = trade_count(row);
  const double ret = number_at(row, "return_pct", 0.0);
  const double sharpe = number_at(row, "sharpe", -std::numeric_limits<double>::infinity());
  const double dd = number_at(row, "max_drawdown_pct", 100.0);
  if (trades < 30) return fmt::format("Too few trades: {} < 30", trades);
  if (!(ret > 0.0)) return fmt::format("Non-positive net return: {}%", fixed_float(ret, 2));
  if (sharpe < 0.25) return fmt::format("Weak backtest Sharpe: {} < 0.25", fixed_float(sharpe, 2));
  if (dd > 40.0) return fmt::format("Excessive max drawdown: {}% > 40%", fixed_float(dd, 2));
  return std::nullopt;
}

ValidationVerdict validation_classification(const json& row, bool frictionless) {
  static const json kNoKeys = json::object();
  const json* wf = &kNoKeys;
  const json* mc = &kNoKeys;
  if (row.is_object()) {
    if (auto it = row.find("walk_forward"); it != row.end()) wf = &*it;
    if (auto it = row.find("monte_carlo"); it != row.end()) mc = &*it;
  }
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
  const double sharpe = number_at(row, "sharpe", 0.0);
  const double trades = number_at(row, "trades", 0.0);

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
