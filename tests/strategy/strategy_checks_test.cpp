// The risk-unit and feature-name checks applied to a caller's strategy before any run.
#include "strategy/strategy_checks.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zeph {
namespace {

using nlohmann::json;

// The values are fractions, so 2 is read as 200% and the message proposes 2 / 100 = 0.020000. From
// the cases, 1 is already an error, 0.3 and 0.5 only warn, and 0.25 passes without a word. Null
// counts as unset, and a document that is not an object has nothing to check. The stop loss is
// looked at first: with 3 and 5 both wrong, only its error is returned.
TEST(RiskUnits, ErrorsAndWarnings) {
  struct Case {
    const char* doc;
    std::vector<std::string> warnings;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"stop_loss_pct": 2})",
       {},
       "stop_loss_pct=2 means 200%, which is likely a unit mistake. Use decimal fractions: for 2.00% pass 0.020000."},
      {R"({"take_profit_pct": 1})",
       {},
       "take_profit_pct=1 means 100%, which is likely a unit mistake. Use decimal fractions: for 1.00% pass "
       "0.010000."},
      {R"({"take_profit_pct": 0.3})",
       {"take_profit_pct=0.3 means 30.0%; this exit may be non-binding for many strategies."},
       ""},
      {R"({"stop_loss_pct": 0.3, "take_profit_pct": 0.5})",
       {"stop_loss_pct=0.3 means 30.0%; this exit may be non-binding for many strategies.",
        "take_profit_pct=0.5 means 50.0%; this exit may be non-binding for many strategies."},
       ""},
      {R"({"take_profit_pct": 0.25, "stop_loss_pct": null})", {}, ""},
      {R"({"stop_loss_pct": -0.01})",
       {},
       "stop_loss_pct must be greater than 0 and expressed as a decimal fraction (0.02 = 2%)"},
      {R"({"stop_loss_pct": 0})",
       {},
       "stop_loss_pct must be greater than 0 and expressed as a decimal fraction (0.02 = 2%)"},
      {R"({"stop_loss_pct": "0.02"})", {}, R"(stop_loss_pct must be a decimal fraction (0.02 = 2%), not "0.02")"},
      {R"({"take_profit_pct": true})", {}, "take_profit_pct must be a decimal fraction (0.02 = 2%), not true"},
      {R"({"take_profit_pct": 5, "stop_loss_pct": 3})",
       {},
       "stop_loss_pct=3 means 300%, which is likely a unit mistake. Use decimal fractions: for 3.00% pass 0.030000."},
      {R"([1, 2])", {}, ""},
  };
  for (const auto& c : cases) {
    auto r = validate_strategy_risk_units(json::parse(c.doc));
    // An empty error string marks a row that must pass, and only then are its warnings compared.
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.doc << ": " << r.error();
      EXPECT_EQ(*r, c.warnings) << c.doc;
    } else {
      ASSERT_FALSE(r) << c.doc;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(GraphFeatures, CompilesFirstThenNamesUnknownColumnsSorted) {
  // The condition names zeta before alpha, but the message lists them sorted. `close` is not
  // reported although the table has no such column, since it is a price of the bar and not a
  // feature.
  const std::string doc =
      R"({"entry_rules":[{"condition":"zeta > 1 && rsi < 30 && alpha > 0 && close > 0","direction":1}],"exit_rules":[]})";
  FeatureTable rows(3);
  rows.set(rows.add_column("rsi"), 0, 50.0);
  EXPECT_EQ(check_graph_strategy_features(doc, rows), "strategy references unknown feature(s): alpha, zeta");
  // A column is known whether or not the window's first row holds a value in it (indicator warm-up).
  FeatureTable sparse(3);
  // The only value sits in row 2. The first view covers rows 0 and 1 and sees no value, the second
  // covers row 2 alone, and `rsi` is known in both.
  sparse.set(sparse.add_column("rsi"), 2, 1.0);
  EXPECT_EQ(check_graph_strategy_features(doc, FeatureRowsView(sparse, 0, 2)),
            "strategy references unknown feature(s): alpha, zeta");
  EXPECT_EQ(check_graph_strategy_features(doc, FeatureRowsView(sparse, 2, 1)),
            "strategy references unknown feature(s): alpha, zeta");
  // A table without columns gives nothing to check names against, so the same unknown names pass.
  EXPECT_EQ(check_graph_strategy_features(doc, FeatureTable{}), std::nullopt);
  // The document is compiled before the table is looked at, so a parse error shows even with an
  // empty table.
  auto bad = check_graph_strategy_features("not json", FeatureTable{});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->rfind("strategy parse error: ", 0), 0u) << *bad;
  // Having the `entry_rules` key is not enough here: a null in its place is refused.
  EXPECT_TRUE(check_graph_strategy_features(R"({"entry_rules": null})", rows));
}

}  // namespace
}  // namespace zeph
