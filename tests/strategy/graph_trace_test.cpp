// Graph execution traces: pairing entries with exits, and the JSON forms of nodes, edges and exit reasons.
#include "strategy/graph_trace.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json_writer.h"

namespace zeph::graph {
namespace {

// The entry opens at time 10, price 100 with quantity 2 and direction 1, and has no signal id.
// With the exit built below at price 110, that makes (110 - 100) * 2 = 20, the pnl the exit node
// carries.
Node entry_node(std::string id) { return {EntryNode{std::move(id), 10, 100.0, 2.0, 1, std::nullopt}}; }
Node exit_node(std::string id, std::string entry_id) {
  return {ExitNode{std::move(id), 20, 110.0, 20.0, ExitReason::StopLoss, std::move(entry_id)}};
}

// Exit x2 names e9, an id no node has, so it yields no trade and four nodes give two trades. Exits
// x1 and x3 both name e1 and each gets a trade of its own, in node order.
TEST(GraphTrace, TradesPairTheFirstNodeWithTheEntryId) {
  GraphExecutionTrace t;
  t.nodes = {entry_node("e1"), exit_node("x1", "e1"), exit_node("x2", "e9"), exit_node("x3", "e1")};
  auto trades = t.get_trades();
  ASSERT_EQ(trades.size(), 2u);
  EXPECT_EQ(trades[0].entry.id, "e1");
  EXPECT_EQ(trades[0].exit.id, "x1");
  EXPECT_EQ(trades[1].exit.id, "x3");

  // The id lookup stops at the first node that bears the id, whatever its kind. Here a feature
  // node holds e1 ahead of the entry, so x1 finds no entry and no trade results.
  GraphExecutionTrace shadowed;
  shadowed.nodes = {{FeatureNode{"e1", "rsi", 30.0, 5}}, entry_node("e1"), exit_node("x1", "e1")};
  EXPECT_TRUE(shadowed.get_trades().empty());
}

TEST(GraphTrace, JsonForms) {
  EXPECT_EQ(to_json(exit_node("x1", "e1")),
            R"({"type":"Exit","id":"x1","time":20,"price":110.0,"pnl":20.0,"reason":"StopLoss","entry_id":"e1"})");
  Node e = entry_node("e1");
  // JSON has no NaN, so the quantity must come out as null, just as the unset signal_id does.
  std::get<EntryNode>(e.kind).quantity = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(to_json(e),
            R"({"type":"Entry","id":"e1","time":10,"price":100.0,"quantity":null,"direction":1,"signal_id":null})");
  EXPECT_EQ(to_json(Node{SignalNode{"s", "long_0", 1.0, 3, {{"rsi", 25.5}}}}),
            R"({"type":"Signal","id":"s","name":"long_0","strength":1.0,"time":3,"features":{"rsi":25.5}})");
  // The feature names keep the order they were given, b before a; they are not sorted.
  EXPECT_EQ(to_json(Node{PatternNode{"p", "hammer", 0.75, 4, {"b", "a"}}}),
            R"({"type":"Pattern","id":"p","label":"hammer","confidence":0.75,"time":4,"features":["b","a"]})");
  EXPECT_EQ(to_json(Node{MetricNode{"m", "sharpe", 1.5, 5, "run"}}),
            R"({"type":"Metric","id":"m","name":"sharpe","value":1.5,"time":5,"context":"run"})");
  EXPECT_EQ(to_json(Node{FeatureNode{"f", "rsi", 30.0, 6}}),
            R"({"type":"Feature","id":"f","name":"rsi","value":30.0,"time":6})");
  EXPECT_EQ(to_json(Edge{"a", "b", std::nullopt, std::nullopt}), R"({"from":"a","to":"b","label":null,"weight":null})");
  // Infinity has no JSON form either and turns into null, while the label beside it is kept.
  EXPECT_EQ(to_json(Edge{"a", "b", "why", std::numeric_limits<double>::infinity()}),
            R"({"from":"a","to":"b","label":"why","weight":null})");
  EXPECT_EQ(to_json(ExitReason::MaxHoldTime), R"("MaxHoldTime")");
}

}  // namespace
}  // namespace zeph::graph
