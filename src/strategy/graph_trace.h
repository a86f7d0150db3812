// The execution graph of a graph strategy: entry, exit, signal, feature, pattern and metric nodes linked by edges,
// their JSON forms, and the pairing of entries with the exits that close them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/records.h"

namespace zeph {
class JsonWriter;
}

namespace zeph::graph {

struct EntryNode {
  std::string id;
  std::int64_t time = 0;
  double price = 0.0;
  double quantity = 0.0;
  std::int32_t direction = 0;
  std::optional<std::string> signal_id;
};

struct ExitNode {
  std::string id;
  std::int64_t time = 0;
  double price = 0.0;
  double pnl = 0.0;
  ExitReason reason = ExitReason::StrategyExit;
  std::string entry_id;  // id of the entry node this exit closes
};

struct SignalNode {
  std::string id;
  std::string name;
  double strength = 0.0;
  std::int64_t time = 0;
  std::map<std::string, double> features;
};

struct FeatureNode {
  std::string id;
  std::string name;
  double value = 0.0;
  std::int64_t time = 0;
};

struct PatternNode {
  std::string id;
  std::string label;
  double confidence = 0.0;
  std::int64_t time = 0;
  std::vector<std::string> features;
};

struct MetricNode {
  std::string id;
  std::string name;
  double value = 0.0;
  std::int64_t time = 0;
  std::string context;
};

// One node of the six kinds; the alternatives are in the kinds' declaration order.
struct Node {
  std::variant<EntryNode, ExitNode, SignalNode, FeatureNode, PatternNode, MetricNode> kind;

  const std::string& id() const;
  std::int64_t time() const;
  std::string_view type_name() const;  // "Entry", "Exit", ...
};

struct Edge {
  std::string from;
  std::string to;
  std::optional<std::string> label;
  std::optional<double> weight;
};

struct Trade {
  EntryNode entry;
  ExitNode exit;
};

struct GraphExecutionTrace {
  std::vector<Node> nodes;  // in recording order
  std::vector<Edge> edges;
  std::map<std::string, std::string> metadata;

  // One trade per exit node, in node order, when the first node carrying the exit's entry_id is an entry.
  std::vector<Trade> get_trades() const;
};

// Written only, never read: {"type": kind, then the kind's fields}; non-finite floats and absent values as null.
// An exit's reason is written as the engine writes it.
void write_json(JsonWriter& w, const Node& n);
void write_json(JsonWriter& w, const Edge& e);

}  // namespace zeph::graph
