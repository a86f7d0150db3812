// The README's table of derived figures, row by row: each figure an answer computes from other figures is
// recomputed here by the table's words from the parts the answer (or the runs behind it) holds, never by the code
// that computes it, and compared by value. A row of the table without a case here fails by name.
#include <gmock/gmock.h>

#include "base/chacha.h"
#include "settings_paths.h"

namespace zeph::testing::settings_paths {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Rounds to two decimals with halves away from zero, so 12.346 becomes 1234.6, then 1235, then
// 12.35. Expected figures pass through it once, after the last operation on the unrounded parts,
// which is why the checks can compare with exact equality.
double r2(double v) { return std::round(v * 100.0) / 100.0; }
// The element of a sorted list at p, by the table's index rule.
template <class T>
T at(const std::vector<T>& list, double p) {
  // The list must not be empty, since size() - 1 would wrap around. The position is the rounded
  // share of the last index, with no averaging of neighbours: four elements at 0.5 give 1.5,
  // rounded to index 2, the upper of the two middle ones.
  return list[std::min<std::size_t>(list.size() - 1,
                                    static_cast<std::size_t>(std::round(static_cast<double>(list.size() - 1) * p)))];
}
// Adds from left to right. Floating-point sums depend on the order, so a list handed over in
// another order may miss an exact comparison by the last bit. An empty list gives NaN.
double mean(const std::vector<double>& v) {
  double s = 0.0;
  for (double x : v) s += x;
  return s / static_cast<double>(v.size());
}
// Works on its own copy, so the lists in the parts keep their window or path order for the checks
// that run later.
std::vector<double> sorted(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The table's rows as "route | figure".
std::vector<std::string> readme_rows() {
  // Reads only between the table's heading and the next second-level heading. A further
  // third-level heading does not end the section, because its third character is '#' and not a
  // space.
  std::istringstream in(slurp(fs::path(ZEPH_SOURCE_DIR) / "README.md"));
  std::vector<std::string> rows;
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line == "### Derived figures") inside = true;
    if (!inside) continue;
    if (line.starts_with("## ")) break;
    // Only lines whose first cell starts with a route in backticks are rows; this passes over the
    // table's header and separator lines as well as prose.
    if (!line.starts_with("| `/")) continue;
    // Cuts out the first two cells: in "| `/api/x` | `wfe` | text |" a and b are the separators
    // around `wfe`, and the result is "`/api/x` | `wfe`". Without a third cell b is npos and the
    // second piece runs to the end of the line.
    const std::size_t a = line.find(" | "), b = line.find(" | ", a + 3);
    rows.push_back(line.substr(2, a - 2) + " | " + line.substr(a + 3, b - a - 3));
  }
  return rows;
}

// One row's check: `route | figure` and what it compares.
template <class Parts>
struct Case {
  // Must equal the text of the README's first two cells character for character, backticks
  // included, because the completeness test compares whole strings.
  std::string row;
  std::function<void(const Parts&)> check;
};

// ---- walk-forward: the answer and each window's run-backtest runs on its rows, unrounded
struct WalkForwardParts {
  json answer;
  // Percent values, one element per window and all in window order, so index i means the same
  // window in each list and in the answer's results.
  std::vector<double> is, oos, is_ann, oos_ann, wfe;
  std::vector<double> window_wfe;  // as the windows show them (rounded)
  double bar_seconds = 0.0;
  std::vector<Bar> bars;
};
// Has to stand before the case list below: objects at namespace scope are initialised in the order
// of their definitions, and the list builds its row names from this string.
const std::string kWf = "`/api/walk-forward` | ";
const std::vector<Case<WalkForwardParts>> kWalkForwardCases = {
    {kWf + "window `is_return_annualized`, `oos_return_annualized`",
     [](const WalkForwardParts& p) {
       for (std::size_t i = 0; i < p.is.size(); ++i) {
         EXPECT_EQ(p.answer["results"][i]["is_return_annualized"], r2(p.is_ann[i])) << "window " << i;
         EXPECT_EQ(p.answer["results"][i]["oos_return_annualized"], r2(p.oos_ann[i])) << "window " << i;
       }
     }},
    {kWf + "window `wfe`",
     [](const WalkForwardParts& p) {
       // The ratio was formed from unrounded annualised returns and is rounded only here. Dividing
       // the two rounded figures a window shows could give another second decimal.
       for (std::size_t i = 0; i < p.is.size(); ++i) EXPECT_EQ(p.answer["results"][i]["wfe"], r2(p.wfe[i]));
     }},
    {kWf + "window `wfe_raw`",
     [](const WalkForwardParts& p) {
       // Uses the plain window returns. Training and test windows differ in length, so this ratio
       // generally differs from the annualised one. A training return of exactly zero yields 0 in
       // place of a division by zero.
       for (std::size_t i = 0; i < p.is.size(); ++i)
         EXPECT_EQ(p.answer["results"][i]["wfe_raw"], r2(p.is[i] == 0.0 ? 0.0 : p.oos[i] / p.is[i]));
     }},
    {kWf + "`bar_seconds`",
     [](const WalkForwardParts& p) {
       EXPECT_EQ(p.answer["bar_seconds"], mean_bar_seconds(p.bars));
     }},
    {kWf + "`windows`", [](const WalkForwardParts& p) { EXPECT_EQ(p.answer["windows"], p.answer["results"].size()); }},
    {kWf + "`avg_is_return`, `avg_oos_return`, `avg_is_return_annualized`, `avg_oos_return_annualized`",
     [](const WalkForwardParts& p) {
       // Averages are taken over unrounded windows. Three windows of 0.004, 0.004 and 0.008
       // average 0.0053 and show 0.01, while their rounded values 0.00, 0.00 and 0.01 would
       // average to 0.00.
       EXPECT_EQ(p.answer["avg_is_return"], r2(mean(p.is)));
       EXPECT_EQ(p.answer["avg_oos_return"], r2(mean(p.oos)));
       EXPECT_EQ(p.answer["avg_is_return_annualized"], r2(mean(p.is_ann)));
       EXPECT_EQ(p.answer["avg_oos_return_annualized"], r2(mean(p.oos_ann)));
     }},
    {kWf + "`avg_wfe`", [](const WalkForwardParts& p) { EXPECT_EQ(p.answer["avg_wfe"], r2(mean(p.wfe))); }},
    {kWf + "`median_oos_return`",
     [](const WalkForwardParts& p) {
       // With four windows this is index 2, the third smallest, not the mean of the middle pair.
       // It picks the same position as the rounded index used for the median of the efficiencies,
       // for odd and even counts alike.
       EXPECT_EQ(p.answer["median_oos_return"], r2(sorted(p.oos)[p.oos.size() / 2]));
     }},
    {kWf + "`worst_oos_return`",
     [](const WalkForwardParts& p) { EXPECT_EQ(p.answer["worst_oos_return"], r2(sorted(p.oos).front())); }},
    {kWf + "`oos_positive_windows`",
     [](const WalkForwardParts& p) {
       // Strictly above zero: a window that ends flat does not count as positive.
       EXPECT_EQ(p.answer["oos_positive_windows"], std::count_if(p.oos.begin(), p.oos.end(), [](double r) {
                   return r > 0.0;
                 }));
     }},
    {kWf + "`oos_positive_pct`",
     [](const WalkForwardParts& p) {
       const auto positive = std::count_if(p.oos.begin(), p.oos.end(), [](double r) { return r > 0.0; });
       EXPECT_EQ(p.answer["oos_positive_pct"],
                 r2(static_cast<double>(positive) / static_cast<double>(p.oos.size()) * 100.0));
     }},
    {kWf + "`wfe`",
     [](const WalkForwardParts& p) {
       // A ratio of averages, unlike `avg_wfe`, which averages the ratios. Annualised training
       // returns of 10 and 2 with test returns of 5 and 2 give 3.5 / 6 = 0.58 here, but (0.5 + 1)
       // / 2 = 0.75 there.
       EXPECT_EQ(p.answer["wfe"], mean(p.is_ann) == 0.0 ? 0.0 : r2(mean(p.oos_ann) / mean(p.is_ann)));
     }},
    {kWf + "`wfe_raw`",
     [](const WalkForwardParts& p) {
       EXPECT_EQ(p.answer["wfe_raw"], mean(p.is) == 0.0 ? 0.0 : r2(mean(p.oos) / mean(p.is)));
     }},
    {kWf + "`median_wfe`, `wfe_distribution`",
     [](const WalkForwardParts& p) {
       // With four windows the quartile positions are 0.75 and 2.25, rounded to 1 and 2, so p75
       // and the median name the same window. That is expected from the index rule on so short a
       // list.
       const std::vector<double> w = sorted(p.wfe);
       EXPECT_EQ(p.answer["median_wfe"], r2(at(w, 0.5)));
       EXPECT_EQ(p.answer["wfe_distribution"], json({{"max", r2(w.back())},
                                                     {"median", r2(at(w, 0.5))},
                                                     {"min", r2(w.front())},
                                                     {"p25", r2(at(w, 0.25))},
                                                     {"p75", r2(at(w, 0.75))}}));
     }},
};

// ---- Monte Carlo: the answer and its paths, drawn again from the seeded generator
struct MonteCarloParts {
  json answer;
  double k = 0.0;
  std::size_t trades = 0;
  // Finals are account values and drawdowns are positive fractions of the running peak. The mean
  // is summed over the finals in this order, while the percentiles sort their own copies.
  std::vector<double> finals, drawdowns;  // in path order
  std::size_t ruined = 0;
};
// Return in percent of the starting capital, which must not be zero: a final of 1300 from 1000 is
// 30. With a positive capital it rises with the final, so percentiles may be picked on finals and
// converted afterwards.
double ret_of(const MonteCarloParts& p, double final) { return (final - p.k) / p.k * 100.0; }
const std::string kMc = "`/api/monte-carlo` | ";
const std::vector<Case<MonteCarloParts>> kMonteCarloCases = {
    {kMc + "the paths",
     [](const MonteCarloParts& p) {
       // The drawing itself: the paths drawn again fall into the answer's bins as many to a bin.
       const std::vector<double> f = sorted(p.finals);
       // Forty equal bins span the lowest to the highest return. The floor on the width prevents 0
       // / 0 when all paths end alike; they then fall into bin 0.
       const double lo = ret_of(p, f.front()), width = std::max((ret_of(p, f.back()) - lo) / 40.0, 1e-9);
       // The highest return computes to bin 40 and is pulled back into 39. With returns from -100
       // to 300 the width is 10, so a return of 0 falls into bin 10 and 300 into bin 39.
       std::vector<std::uint64_t> freq(40), got;
       for (double x : p.finals)
         ++freq[std::min<std::size_t>(39, static_cast<std::size_t>(std::trunc((ret_of(p, x) - lo) / width)))];
       for (const json& bin : p.answer["histogram"]) got.push_back(bin["freq"]);
       EXPECT_EQ(got, freq);
     }},
    {kMc + "`trades`, `iterations`",
     [](const MonteCarloParts& p) {
       EXPECT_EQ(p.answer["trades"], p.trades);
       EXPECT_EQ(p.answer["iterations"], p.finals.size());
     }},
    {kMc + "`return_pct` (`p2_5`, `p5`, `p50`, `p95`, `p97_5`), `return_p05`, `return_p50`, `return_p95`",
     [](const MonteCarloParts& p) {
       const std::vector<double> f = sorted(p.finals);
       // For 120 paths the positions are 119 times the share, rounded: 3, 6, 60, 113 and 116 for
       // the five percentiles, counted from the lowest final.
       auto q = [&](double x) { return r2(ret_of(p, at(f, x))); };
       EXPECT_EQ(p.answer["return_pct"],
                 json({{"p2_5", q(0.025)}, {"p5", q(0.05)}, {"p50", q(0.5)}, {"p95", q(0.95)}, {"p97_5", q(0.975)}}));
       // The flat fields repeat three of the nested percentiles and have to agree with them to the
       // last digit.
       EXPECT_EQ(p.answer["return_p05"], q(0.05));
       EXPECT_EQ(p.answer["return_p50"], q(0.5));
       EXPECT_EQ(p.answer["return_p95"], q(0.95));
     }},
    {kMc + "`median_final`",
     [](const MonteCarloParts& p) { EXPECT_EQ(p.answer["median_final"], std::round(at(sorted(p.finals), 0.5))); }},
    {kMc + "`mean_return_pct`",
     [](const MonteCarloParts& p) { EXPECT_EQ(p.answer["mean_return_pct"], r2(ret_of(p, mean(p.finals)))); }},
    {kMc + "`max_drawdown_pct` (`p5`, `p50`, `p95`), `max_drawdown_p50`, `max_drawdown_p95`",
     [](const MonteCarloParts& p) {
       // Drawdowns are positive, so the high percentile is the bad end here, the reverse of the
       // returns.
       const std::vector<double> d = sorted(p.drawdowns);
       auto q = [&](double x) { return r2(at(d, x) * 100.0); };
       EXPECT_EQ(p.answer["max_drawdown_pct"], json({{"p5", q(0.05)}, {"p50", q(0.5)}, {"p95", q(0.95)}}));
       EXPECT_EQ(p.answer["max_drawdown_p50"], q(0.5));
       EXPECT_EQ(p.answer["max_drawdown_p95"], q(0.95));
     }},
    {kMc + "`prob_of_loss_pct`",
     [](const MonteCarloParts& p) {
       // A path that ends exactly on the starting capital is not a loss.
       const auto losses = std::count_if(p.finals.begin(), p.finals.end(), [&](double f) { return f < p.k; });
       EXPECT_EQ(p.answer["prob_of_loss_pct"], r2(static_cast<double>(losses) / static_cast<double>(p.finals.size()) *
                                                  100.0));
     }},
    {kMc + "`risk_of_ruin_pct`",
     [](const MonteCarloParts& p) {
       EXPECT_EQ(p.answer["risk_of_ruin_pct"],
                 r2(static_cast<double>(p.ruined) / static_cast<double>(p.finals.size()) * 100.0));
     }},
    {kMc + "`value_at_risk`",
     [](const MonteCarloParts& p) {
       // Expressed as a loss in whole currency units: positive when the path at the 5% position
       // ends below the capital, negative when even that path gains.
       EXPECT_EQ(p.answer["value_at_risk"], std::round(p.k - at(sorted(p.finals), 0.05)));
     }},
    {kMc + "`conditional_var`",
     [](const MonteCarloParts& p) {
       const std::vector<double> f = sorted(p.finals);
       // The worst twentieth of the paths, and at least one path when there are fewer than twenty.
       // For 120 paths these are positions 0 to 5, while the value at risk reads position 6, just
       // outside this tail.
       const std::size_t m = std::max<std::size_t>(1, f.size() / 20);
       EXPECT_EQ(p.answer["conditional_var"], std::round(p.k - mean(std::vector<double>(f.begin(), f.begin() + m))));
     }},
    {kMc + "`histogram`",
     [](const MonteCarloParts& p) {
       const std::vector<double> f = sorted(p.finals);
       const double lo = ret_of(p, f.front()), hi = ret_of(p, f.back());
       const double width = std::max((hi - lo) / 40.0, 1e-9);
       std::vector<std::uint64_t> freq(40);
       for (double x : p.finals)
         ++freq[std::min<std::size_t>(39, static_cast<std::size_t>(std::trunc((ret_of(p, x) - lo) / width)))];
       // Each bin is labelled with the return at its centre, computed from the unrounded width.
       // With a lowest return of -100 and a width of 10, the first label is -95. Empty bins are
       // listed too, so the array has forty entries whatever the paths.
       json want = json::array();
       for (std::size_t b = 0; b < 40; ++b)
         want.push_back({{"freq", freq[b]}, {"ret", r2(lo + (static_cast<double>(b) + 0.5) * width)}});
       EXPECT_EQ(p.answer["histogram"], want);
     }},
};

// ---- portfolio: the answer and its members' run-backtest curves
struct PortfolioParts {
  json answer;
  double capital = 0.0;
  std::vector<double> given_weights;
  // The outer index is the member in request order, the inner one the bar. Members may have curves
  // of different lengths.
  std::vector<std::vector<double>> equity, returns;  // by member
};
std::vector<double> combined_curve(const PortfolioParts& p) {
  double total = 0.0;
  for (double w : p.given_weights) total += w;
  std::size_t len = p.equity[0].size();
  for (const auto& e : p.equity) len = std::min(len, e.size());
  std::vector<double> v(len, 0.0);
  for (std::size_t i = 0; i < p.equity.size(); ++i)
    for (std::size_t k = 0; k < len; ++k) v[k] += p.given_weights[i] / total * (p.equity[i][k] / p.equity[i][0]);
  for (double& x : v) x *= p.capital;
  return v;
}
const std::string kPf = "`/api/portfolio` | ";
const std::vector<Case<PortfolioParts>> kPortfolioCases = {
    {kPf + "`weights`, `strategies[].weight`",
     [](const PortfolioParts& p) {
       double total = 0.0;
       for (double w : p.given_weights) total += w;
       for (std::size_t i = 0; i < p.given_weights.size(); ++i) {
         EXPECT_EQ(p.answer["weights"][i], p.given_weights[i] / total);
         EXPECT_EQ(p.answer["strategies"][i]["weight"], p.given_weights[i] / total);
       }
     }},
    {kPf + "`portfolio.bars`, `portfolio.final_equity`",
     [](const PortfolioParts& p) {
       const std::vector<double> v = combined_curve(p);
       EXPECT_EQ(p.answer["portfolio"]["bars"], v.size());
       // The sum over members may be formed in another order, so this compares within a tolerance
       // that grows with the capital: 0.00005 for 50000. The bar count above it has to match
       // exactly.
       EXPECT_NEAR(p.answer["portfolio"]["final_equity"].get<double>(), v.back(), 1e-9 * p.capital);
     }},
    {kPf + "`portfolio.total_return`",
     [](const PortfolioParts& p) {
       const std::vector<double> v = combined_curve(p);
       EXPECT_NEAR(p.answer["portfolio"]["total_return"].get<double>(), v.back() / v.front() - 1.0, 1e-12);
     }},
    {kPf + "`portfolio.sharpe_ratio`",
     [](const PortfolioParts& p) {
       const std::vector<double> v = combined_curve(p);
       std::vector<double> r;
       // A curve of n bars yields n - 1 simple returns.
       for (std::size_t k = 0; k + 1 < v.size(); ++k) r.push_back(v[k + 1] / v[k] - 1.0);
       const double m = mean(r);
       double var = 0.0;
       for (double x : r) var += (x - m) * (x - m);
       // Sample variance, divided by one less than the number of returns, so at least three bars
       // are needed. The ratio subtracts no risk-free rate and is scaled by the square root of 252
       // whatever the spacing of the bars.
       var /= static_cast<double>(r.size() - 1);
       EXPECT_NEAR(p.answer["portfolio"]["sharpe_ratio"].get<double>(), m / std::sqrt(var) * std::sqrt(252.0), 1e-9);
     }},
    {kPf + "`portfolio.max_drawdown`",
     [](const PortfolioParts& p) {
       // The first positive value replaces the zero peak before any division. The result is zero
       // or negative: values of 100, 120 and 90 give 90 / 120 - 1 = -0.25, and a curve that never
       // falls gives 0.
       double peak = 0.0, lowest = 0.0;
       for (double x : combined_curve(p)) {
         peak = std::max(peak, x);
         lowest = std::min(lowest, x / peak - 1.0);
       }
       EXPECT_NEAR(p.answer["portfolio"]["max_drawdown"].get<double>(), lowest, 1e-12);
     }},
    {kPf + "`correlation.matrix`",
     [](const PortfolioParts& p) {
       for (std::size_t i = 0; i < p.returns.size(); ++i)
         for (std::size_t j = 0; j < p.returns.size(); ++j) {
           // Each pair is cut to the shorter of its own two members, not to the shortest of all,
           // so a short third member does not shrink the overlap of two long ones.
           const std::size_t n = std::min(p.returns[i].size(), p.returns[j].size());
           const std::vector<double> a(p.returns[i].begin(), p.returns[i].begin() + n);
           const std::vector<double> b(p.returns[j].begin(), p.returns[j].begin() + n);
           const double ma = mean(a), mb = mean(b);
           double sab = 0.0, saa = 0.0, sbb = 0.0;
           for (std::size_t k = 0; k < n; ++k) {
             sab += (a[k] - ma) * (b[k] - mb);
             saa += (a[k] - ma) * (a[k] - ma);
             sbb += (b[k] - mb) * (b[k] - mb);
           }
           // A member whose returns never vary has no variance, and its correlation is defined as
           // 0, even with itself on the diagonal. The others are rounded to three decimals.
           const double r = saa > 0.0 && sbb > 0.0 ? sab / (std::sqrt(saa) * std::sqrt(sbb)) : 0.0;
           EXPECT_EQ(p.answer["correlation"]["matrix"][i][j], std::round(r * 1000.0) / 1000.0) << i << ", " << j;
         }
     }},
};

// ---- strategy sweep: the answer, the request's plan and run-backtest's run of every row's document
struct SweepParts {
  json answer;
  std::size_t planned = 0, top_n = 0;
  // Keyed by the dumped document. Objects keep their keys sorted, so equal documents dump to equal
  // text and rows that share a document share one run.
  std::map<std::string, json> runs;  // run-backtest's, by the row's document
};
// Validity decides first, then having a trade at all, then the Sharpe ratio. A valid row that
// never traded therefore ranks below a traded one with a negative ratio. Rows equal in all three
// rank above each other in neither direction.
bool sweep_before(const json& a, const json& b) {  // the table's rank rule: true when `a` ranks above `b`
  if (a["valid"] != b["valid"]) return a["valid"].get<bool>();
  const bool ta = a["trades"].get<std::int64_t>() >= 1, tb = b["trades"].get<std::int64_t>() >= 1;
  if (ta != tb) return ta;
  const double lowest = std::numeric_limits<double>::lowest();
  // A ratio that is null counts as the lowest finite double, so such a row sinks to the end of its
  // group.
  const double sa = a["sharpe"].is_number() ? a["sharpe"].get<double>() : lowest;
  const double sb = b["sharpe"].is_number() ? b["sharpe"].get<double>() : lowest;
  return sa > sb;
}
const std::string kSw = "`/api/strategy-sweep` | ";
const std::vector<Case<SweepParts>> kSweepCases = {
    {kSw + "row `return_pct`, `max_drawdown`, `max_drawdown_pct`, `sharpe`",
     [](const SweepParts& p) {
       for (const json& row : p.answer["rows"]) {
         // Invalid rows have no run in the map, and looking one up would throw.
         if (!row["valid"].get<bool>()) continue;
         const json want = row_figures(p.runs.at(row["strategy_json"].dump()));
         for (const char* key : {"return_pct", "max_drawdown", "max_drawdown_pct", "sharpe"})
           EXPECT_EQ(row[key], want[key]) << key << " of " << row["params"].dump();
       }
     }},
    {kSw + "`rows` (their order)",
     [](const SweepParts& p) {
       const json& rows = p.answer["rows"];
       // Checking neighbours is enough because the rank rule is transitive. It asks only that no
       // row ranks above its predecessor, so ties may stand in either order.
       for (std::size_t i = 0; i + 1 < rows.size(); ++i)
         EXPECT_FALSE(sweep_before(rows[i + 1], rows[i])) << "row " << i + 1 << " ranks above row " << i;
     }},
    {kSw + "`top_rows`",
     [](const SweepParts& p) {
       // Takes the rows in their ranked order and skips those that are invalid or without trades.
       // A requested count of 0 still allows one row.
       json want = json::array();
       for (const json& row : p.answer["rows"])
         if (row["valid"].get<bool>() && row["trades"].get<std::int64_t>() >= 1 &&
             want.size() < std::max<std::size_t>(p.top_n, 1))
           want.push_back(row);
       EXPECT_EQ(p.answer["top_rows"], want);
     }},
    {kSw + "`valid_with_trades`",
     [](const SweepParts& p) {
       std::size_t n = 0;
       for (const json& row : p.answer["rows"]) n += row["valid"].get<bool>() && row["trades"] >= 1 ? 1 : 0;
       EXPECT_EQ(p.answer["valid_with_trades"], n);
     }},
    {kSw + "`iterations`", [](const SweepParts& p) { EXPECT_EQ(p.answer["iterations"], p.planned); }},
};

// ---- pattern experiment: the answer's own blocks
struct ExperimentParts {
  json answer;
};
const std::string kEx = "`/api/patterns/experiment` | ";
// One of the two figures is enough, and it must be strictly better; equality on both does not beat
// the baseline.
bool beats(const json& a) {
  const json &probe = a["probe"], &base = a["directional_baseline"]["metrics"];
  return probe["return_pct"].get<double>() > base["return_pct"].get<double>() ||
         probe["sharpe"].get<double>() > base["sharpe"].get<double>();
}
// When no walk-forward block is present the value is not an object, and the check fails before any
// field is read. The share of positive windows may be exactly 60, while both returns must exceed
// zero.
bool wf_passes(const json& wf) {
  return wf.is_object() && wf["avg_oos_return"].get<double>() > 0.0 && wf["median_oos_return"].get<double>() > 0.0 &&
         wf["oos_positive_pct"].get<double>() >= 60.0;
}
// The bounds differ in kind: a ruin risk of exactly 5 passes, but a loss probability of exactly 50
// or a low-end return of exactly -10 fails.
bool mc_passes(const json& mc) {
  return mc.is_object() && mc["risk_of_ruin_pct"].get<double>() <= 5.0 && mc["prob_of_loss_pct"].get<double>() < 50.0 &&
         mc["return_p05"].get<double>() > -10.0;
}
// The required bar count never drops below 20, even if the request asks for fewer, and the probe
// needs ten trades besides.
bool enough(const json& a) {
  const json& w = a["evaluation_window"];
  return w["bars"].get<std::uint64_t>() >= std::max<std::uint64_t>(w["minimum_required_bars"].get<std::uint64_t>(), 20) &&
         a["probe"]["trades"].get<std::int64_t>() >= 10;
}
const std::vector<Case<ExperimentParts>> kExperimentCases = {
    {kEx + "`directional_baseline.beats_on_return_or_sharpe`",
     [](const ExperimentParts& p) {
       EXPECT_EQ(p.answer["directional_baseline"]["beats_on_return_or_sharpe"], beats(p.answer));
     }},
    {kEx + "`walk_forward_pass`",
     [](const ExperimentParts& p) { EXPECT_EQ(p.answer["walk_forward_pass"], wf_passes(p.answer["walk_forward"])); }},
    {kEx + "`monte_carlo_pass`",
     [](const ExperimentParts& p) { EXPECT_EQ(p.answer["monte_carlo_pass"], mc_passes(p.answer["monte_carlo"])); }},
    {kEx + "`robustness_complete`",
     [](const ExperimentParts& p) {
       const json& a = p.answer;
       // A block may be present while a warning still reports a failed call, so the warnings are
       // searched by prefix as well as the blocks checked for being objects.
       bool errors = false;
       for (const json& w : a["warnings"])
         errors = errors || w.get<std::string>().starts_with("walk_forward HTTP") ||
                  w.get<std::string>().starts_with("monte_carlo HTTP");
       EXPECT_EQ(a["robustness_complete"],
                 enough(a) && !errors && a["walk_forward"].is_object() && a["monte_carlo"].is_object());
     }},
    {kEx + "`verdict`",
     [](const ExperimentParts& p) {
       const json& a = p.answer;
       const json& probe = a["probe"];
       const bool probe_passes = probe["return_pct"].get<double>() > 0.0 && probe["sharpe"].get<double>() > 0.0 &&
                                 probe["max_drawdown_pct"].get<double>() <= 40.0 && beats(a);
       const json& costs = a["frozen_parameters"];
       // One non-zero cost is enough to count as charged.
       const bool costs_charged = costs["commission"].get<double>() != 0.0 || costs["slippage"].get<double>() != 0.0;
       // The first matching condition wins, so their order is part of the definition. A losing
       // probe on too few bars is "needs_more_data", not "rejected", and a probe without costs is
       // "needs_costs" even if its robustness is incomplete too. Only a complete run reaches the
       // final choice.
       const std::string want = !enough(a)                          ? "needs_more_data"
                                : !probe_passes                     ? "rejected"
                                : !costs_charged                    ? "needs_costs"
                                : !a["robustness_complete"].get<bool>() ? "needs_robustness"
                                : wf_passes(a["walk_forward"]) && mc_passes(a["monte_carlo"]) ? "promoted"
                                                                                               : "rejected";
       EXPECT_EQ(a["verdict"], want);
     }},
};

// ---- autopilot: a finished run's entries
struct AutopilotParts {
  json run;
};
const std::string kAp = "`/api/research/autopilot/<id>` | ";
// A cost the run does not list counts as zero; the run is frictionless only when both are zero.
bool frictionless(const json& run) {
  return run["costs"].value("commission", 0.0) == 0.0 && run["costs"].value("slippage", 0.0) == 0.0;
}
// Tests for the object, the key and a numeric value before reading, since indexing a constant
// object by an absent key is undefined. Callers pass fallbacks that count against the candidate,
// such as a ruin risk of 100.
double num(const json& o, const char* key, double fallback) {
  return o.is_object() && o.contains(key) && o[key].is_number() ? o[key].get<double>() : fallback;
}
const std::vector<Case<AutopilotParts>> kAutopilotCases = {
    {kAp + "screening `classification`",
     [](const AutopilotParts& p) {
       // The entries validated later passed the screening: a screening entry keeps its class.
       for (const json& e : p.run["hypotheses"]) {
         const json& m = e["metrics"];
         // The validity test comes first, so an invalid entry is rejected before its other figures
         // are read. Exactly 30 trades, a Sharpe ratio of 0.25 and a drawdown of 40 still pass; a
         // return of zero does not.
         const bool rejected = !m["valid"].get<bool>() || m["trades"].get<std::int64_t>() < 30 ||
                               !(m["return_pct"].get<double>() > 0.0) || num(m, "sharpe", -1e300) < 0.25 ||
                               m["max_drawdown_pct"].get<double>() > 40.0;
         if (e["stage"] == "screening")
           EXPECT_EQ(e["classification"], rejected ? "REJECTED" : "CANDIDATE") << e["id"];
         else
           EXPECT_FALSE(rejected) << e["id"] << " was validated without passing the screening";
       }
     }},
    {kAp + "`evidence_score`",
     [](const AutopilotParts& p) {
       for (const json& e : p.run["hypotheses"]) {
         if (e["stage"] != "robustness") continue;
         const json &m = e["metrics"], &wf = m["walk_forward"], &mc = m["monte_carlo"];
         const double ruin = num(mc, "risk_of_ruin_pct", 100.0), p05 = num(mc, "return_p05", -100.0);
         // Each part lies between 0 and 1. A Sharpe ratio of 1.2 gives 0.6, 75% positive windows
         // 0.75, an efficiency of 0.5 itself, a low-end return of -2 gives 0.5, 50 trades 0.25 and
         // charged costs 1. These sum to 3.6, a total of 0.6.
         const json want = {
             {"backtest_quality", std::min(std::max(num(m, "sharpe", 0.0), 0.0) * 0.5, 1.0)},
             {"oos_stability", std::clamp(num(wf, "oos_positive_pct", 0.0) / 100.0, 0.0, 1.0)},
             {"wfe_quality", std::clamp(num(wf, "wfe", 0.0), 0.0, 1.0)},
             {"monte_carlo_robustness", ruin <= 5.0 && p05 > 0.0 ? 1.0 : p05 > -5.0 ? 0.5 : 0.0},
             {"trade_count", std::min(m["trades"].get<double>() / 200.0, 1.0)},
             {"cost_model_quality", frictionless(p.run) ? 0.0 : 1.0}};
         double total = 0.0;  // in the table's order
         // The keys are spelled out because iterating the object would visit them alphabetically,
         // and another order of addition could change the last bit of a total that is compared
         // exactly.
         for (const char* key : {"backtest_quality", "oos_stability", "wfe_quality", "monte_carlo_robustness",
                                 "trade_count", "cost_model_quality"})
           total += want[key].get<double>();
         const json& got = e["evidence_score"];
         for (const auto& [key, v] : want.items()) EXPECT_EQ(got[key], v) << key;
         EXPECT_EQ(got["total"], total / 6.0);
       }
     }},
    {kAp + "robustness `classification`",
     [](const AutopilotParts& p) {
       for (const json& e : p.run["hypotheses"]) {
         if (e["stage"] != "robustness") continue;
         const json &m = e["metrics"], &wf = m["walk_forward"], &mc = m["monte_carlo"];
         const double pos = num(wf, "oos_positive_pct", 0.0), wfe = num(wf, "wfe", 0.0);
         const double ruin = num(mc, "risk_of_ruin_pct", 100.0), p05 = num(mc, "return_p05", -100.0);
         // The overfit conditions come first and override good Monte Carlo figures. With costs
         // charged, 75% positive windows, an efficiency of 0.4 and everything else in range, the
         // entry is "WATCH", because 0.4 passes the 0.3 bound but misses 0.5. Absent Monte Carlo
         // figures allow "WATCH" at best through their fallbacks.
         const std::string want =
             pos < 50.0 || num(wf, "avg_oos_return", 0.0) <= 0.0 || wfe < 0.3 ? "OVERFIT"
             : frictionless(p.run) || ruin > 5.0 || p05 <= 0.0 || m["trades"].get<double>() < 50.0 || pos < 60.0 ||
                     wfe < 0.5
                 ? "WATCH"
                 : "PROMOTED";
         EXPECT_EQ(e["classification"], want) << e["id"];
       }
     }},
    {kAp + "`verdict.classification`, `verdict.best_candidate`, `summary` counts",
     [](const AutopilotParts& p) {
       std::map<std::string, std::uint64_t> count;
       json best = nullptr;
       for (const json& e : p.run["hypotheses"]) {
         if (e["stage"] != "robustness") continue;
         ++count[e["classification"].get<std::string>()];
         // With equal totals the later entry replaces the earlier one. When no entry reached
         // robustness the value stays null, and the run must then report null as well.
         if (best.is_null() || e["evidence_score"]["total"].get<double>() >= best["evidence_score"]["total"].get<double>())
           best = e;
       }
       // One promoted entry decides the run's verdict, however many others failed. Looking up a
       // class that never occurred creates a zero count, so the comparisons below hold for it too.
       EXPECT_EQ(p.run["verdict"]["classification"], count["PROMOTED"] > 0 ? "PROMOTED"
                                                      : count["WATCH"] > 0  ? "WATCH"
                                                                            : "NO_EDGE");
       EXPECT_EQ(p.run["verdict"]["best_candidate"], best);
       const json& s = p.run["summary"];
       EXPECT_EQ(s.value("candidates_promoted", std::uint64_t{0}), count["PROMOTED"]);
       EXPECT_EQ(s.value("candidates_watch", std::uint64_t{0}), count["WATCH"]);
       EXPECT_EQ(s.value("candidates_overfit", std::uint64_t{0}), count["OVERFIT"]);
     }},
};

template <class Parts>
void add_rows(std::set<std::string>& rows, const std::vector<Case<Parts>>& cases) {
  // The set refuses a repeated name, which would otherwise hide that two cases claim one row.
  for (const Case<Parts>& c : cases) EXPECT_TRUE(rows.insert(c.row).second) << "two cases for " << c.row;
}
template <class Parts>
void check_all(const std::vector<Case<Parts>>& cases, const Parts& parts) {
  for (const Case<Parts>& c : cases) {
    // Adds the row's name to each failure inside the check, since many checks compare bare values.
    SCOPED_TRACE(c.row);
    c.check(parts);
  }
}

// A row without a case is a figure nobody recomputes; a case without a row is a definition nobody can read.
TEST(DerivedFigures, EveryRowOfTheReadmesTableHasACase) {
  std::set<std::string> cases;
  add_rows(cases, kWalkForwardCases);
  add_rows(cases, kMonteCarloCases);
  add_rows(cases, kPortfolioCases);
  add_rows(cases, kSweepCases);
  add_rows(cases, kExperimentCases);
  add_rows(cases, kAutopilotCases);
  const std::vector<std::string> rows = readme_rows();
  // Without rows the loop below would pass with nothing compared, for instance after the heading
  // was renamed.
  ASSERT_GT(rows.size(), 20u) << "README.md has no table of derived figures under \"### Derived figures\"";
  for (const std::string& row : rows) EXPECT_TRUE(cases.contains(row)) << "no test recomputes the README's row " << row;
  for (const std::string& c : cases)
    EXPECT_NE(std::find(rows.begin(), rows.end(), c), rows.end()) << "a case for a row the README lacks: " << c;
}

// Four windows of a strategy with trades on both sides of zero: each window's figures run again alone.
TEST_F(SettingsPaths, DerivedWalkForwardFiguresFollowTheirDefinitions) {
  const json doc = kGraph;
  load(slice_, json::object());
  WalkForwardParts p;
  p.answer = call("/api/walk-forward", {{"strategy_json", doc}, {"train_size", 150}, {"test_size", 100}});
  p.bars = *load_csv_bars(slice_);
  // Stops here on a wrong window count, before the checks index the results by window.
  ASSERT_EQ(p.answer["results"].size(), 4u) << p.answer.dump().substr(0, 300);
  p.bar_seconds = p.answer["bar_seconds"].get<double>();
  for (const json& w : p.answer["results"]) {
    const json is = reference_on_rows(w["train"], json::object(), doc);
    const json os = reference_on_rows(w["test"], json::object(), doc);
    p.is.push_back(is["total_return"].get<double>() * 100.0);
    p.oos.push_back(os["total_return"].get<double>() * 100.0);
    // The second number of a range is exclusive: 0 and 150 make 150 bars.
    auto bars = [](const json& range) { return range[1].get<double>() - range[0].get<double>(); };
    // Reads the return just appended, so the two plain returns have to be pushed before their
    // annualised forms.
    p.is_ann.push_back(annualized_pct(p.is.back(), bars(w["train"]), p.bar_seconds));
    p.oos_ann.push_back(annualized_pct(p.oos.back(), bars(w["test"]), p.bar_seconds));
    p.wfe.push_back(p.is_ann.back() == 0.0 ? 0.0 : p.oos_ann.back() / p.is_ann.back());
  }
  check_all(kWalkForwardCases, p);
}

// Paths of seven trade results from a small capital, so that some paths gain, some lose and some are ruined.
TEST_F(SettingsPaths, DerivedMonteCarloFiguresFollowTheirDefinitions) {
  const std::vector<double> pnls = {-600.0, 450.0, -300.0, 200.0, 800.0, -700.0, 100.0};
  MonteCarloParts p;
  p.k = 1000.0;
  p.trades = pnls.size();
  const std::uint64_t seed = 11;
  p.answer = call("/api/monte-carlo", {{"pnls", pnls}, {"initial_capital", p.k}, {"seed", seed}, {"iterations", 120}});
  for (std::uint64_t i = 0; i < 120; ++i) {
    // Each path has its own generator, seeded with the seed plus the path's number, so its draws
    // do not depend on the other paths. Here the seeds run from 11 to 130.
    ChaCha12Rng rng(seed + i);
    double equity = p.k, peak = p.k, deepest = 0.0;
    bool ruined = false;
    for (std::size_t t = 0; t < pnls.size(); ++t) {
      // Draws with replacement, as many times as there are trades, so a path may take one result
      // twice and miss another.
      equity += pnls[rng.index_below(pnls.size())];
      peak = std::max(peak, equity);
      deepest = std::max(deepest, peak > 0.0 ? (peak - equity) / peak : 0.0);
      // Ruin sticks while the path goes on. Draws of -600, -700 and 800 lead from 1000 to 400,
      // -300 and 500: the path counts as ruined although it ends above zero, and its drawdown is
      // 1.3, more than the whole peak.
      ruined = ruined || equity <= 0.0;
    }
    p.finals.push_back(equity);
    p.drawdowns.push_back(deepest);
    p.ruined += ruined ? 1 : 0;
  }
  // With no ruined path, or with all of them ruined, the ruin figure would be a trivial 0 or 100
  // and would show little about the counting.
  ASSERT_GT(p.ruined, 0u);
  ASSERT_LT(p.ruined, 120u);
  check_all(kMonteCarloCases, p);
}

// Three members with unequal weights: two of one curve length, and run-backtest's curves of each.
TEST_F(SettingsPaths, DerivedPortfolioFiguresFollowTheirDefinitions) {
  load(slice_, json::object());
  PortfolioParts p;
  p.capital = 50000.0;
  p.given_weights = {1.0, 3.0, 2.0};
  const std::vector<json> docs = {kSimple, kGraph, path_strategies()[2]};
  p.answer = call("/api/portfolio", {{"strategies", docs}, {"weights", p.given_weights}, {"initial_capital", p.capital}});
  for (const json& doc : docs) {
    // These runs are not given the portfolio's capital; the combined curve divides each by its
    // first value, so a member's own starting amount cancels out.
    const json run = call("/api/run-backtest", doc);
    std::vector<double> e, r;
    for (const json& point : run["equity_curve"]) {
      e.push_back(point["equity"].get<double>());
      r.push_back(point["returns"].get<double>());
    }
    p.equity.push_back(std::move(e));
    p.returns.push_back(std::move(r));
  }
  check_all(kPortfolioCases, p);
}

// Two templates over a two-value grid, one of them with a placeholder the grid does not fill.
TEST_F(SettingsPaths, DerivedSweepFiguresFollowTheirDefinitions) {
  load(slice_, json::object());
  const json simple = with(kSimple, {{"stop_loss_pct", "{sl}"}});
  const json unresolved = with(kSimple, {{"take_profit_pct", "{tp}"}});
  SweepParts p;
  p.top_n = 2;
  // Each of the three templates is planned for both grid values, including templates that do not
  // use the placeholder.
  p.planned = 3 * 2;
  p.answer = call("/api/strategy-sweep", {{"strategy_templates", {simple, kGraph, unresolved}},
                                          {"parameter_grid", {{"sl", {0.01, 0.03}}}},
                                          {"top_n", p.top_n},
                                          {"robustness_top_n", 0},
                                          {"save_reports", false}});
  ASSERT_EQ(p.answer["rows"].size(), p.planned) << p.answer.dump().substr(0, 300);
  for (const json& row : p.answer["rows"])
    if (row["valid"].get<bool>()) p.runs.emplace(row["strategy_json"].dump(), reference(row["strategy_json"]));
  check_all(kSweepCases, p);
}

// Experiments with and without costs and robustness, so that the verdict takes more than one branch.
TEST_F(SettingsPaths, DerivedExperimentGatesAndVerdictsFollowTheirDefinitions) {
  const std::vector<Bar> bars = *load_csv_bars(slice_);
  json closes = json::array();
  // The query is the closes of bars 100 to 119, and the pattern becomes available only at bar 150,
  // after the query's last bar.
  for (std::size_t i = 100; i < 120; ++i) closes.push_back(bars[i].close);
  load(slice_, json::object());
  std::set<std::string> verdicts;
  // Promoted, needs costs, needs robustness, needs more data, and the other side rejected.
  for (const json& extra : {json{{"commission", 0.0005}, {"slippage", 0.0005}}, json::object(),
                            json{{"commission", 0.0005}, {"run_robustness", false}},
                            json{{"commission", 0.0005}, {"min_post_availability_bars", 5000}},
                            json{{"commission", 0.0005}, {"direction", "long"}}}) {
    SCOPED_TRACE(extra.dump());
    ExperimentParts p{call("/api/patterns/experiment", with({{"query_closes", closes},
                                                             {"available_from_timestamp", bars[150].timestamp},
                                                             {"direction", "short"},
                                                             {"similarity_threshold", 0.5},
                                                             {"min_post_availability_bars", 100},
                                                             {"monte_carlo_iterations", 100},
                                                             {"overwrite_feature", true}},
                                                            extra))};
    // An answer without a verdict is recorded as an empty string, which then fails the comparison
    // of the whole set below.
    verdicts.insert(p.answer.value("verdict", ""));
    check_all(kExperimentCases, p);
  }
  EXPECT_EQ(verdicts, std::set<std::string>({"promoted", "needs_costs", "needs_robustness", "needs_more_data",
                                             "rejected"}))
      << "the experiments took too few branches of the verdict";
}

// One finished run with costs, whose survivors went through walk-forward and Monte Carlo.
TEST_F(SettingsPaths, DerivedAutopilotVerdictsFollowTheirDefinitions) {
  load(slice_, json::object());
  AutopilotParts p{autopilot_run({{"commission", 0.0005}, {"slippage", 0.0001}, {"seed", 3}})};
  ASSERT_EQ(p.run["status"], "completed") << p.run.dump().substr(0, 600);
  check_all(kAutopilotCases, p);
  // The robustness checks skip entries of other stages, so they would pass unseen if no candidate
  // had got that far.
  EXPECT_TRUE(std::any_of(p.run["hypotheses"].begin(), p.run["hypotheses"].end(),
                          [](const json& e) { return e["stage"] == "robustness"; }))
      << "no candidate reached robustness: its rows went unchecked";
}

}  // namespace
}  // namespace zeph::testing::settings_paths
