// Trace records of graph strategies: node accessors, trade pairing and the JSON forms.
#include "strategy/graph_trace.h"

#include "base/json_writer.h"

namespace zeph::graph {

// The lambda names its reference return type because a plain `auto` return would copy the string
// and leave the caller with a dangling reference. The result points into the held node, so it
// lasts until this node is destroyed or its kind is reassigned.
const std::string& Node::id() const {
  return std::visit([](const auto& n) -> const std::string& { return n.id; }, kind);
}

std::int64_t Node::time() const {
  return std::visit([](const auto& n) { return n.time; }, kind);
}

std::string_view Node::type_name() const {
  // Indexed by the variant's position, so an ExitNode at index 1 gives "Exit". A kind added or
  // moved in the variant needs the same change here, or the index picks a wrong name or runs past
  // the array.
  static constexpr std::string_view names[] = {"Entry", "Exit", "Signal", "Feature", "Pattern", "Metric"};
  return names[kind.index()];
}

// Scans all nodes again for each exit, so an entry may stand after its exit, and two exits naming
// one entry give two trades, each with its own copy of it. An exit whose id matches no node gives
// none.
std::vector<Trade> GraphExecutionTrace::get_trades() const {
  std::vector<Trade> trades;
  for (const Node& n : nodes) {
    const auto* exit = std::get_if<ExitNode>(&n.kind);
    if (!exit) continue;
    for (const Node& m : nodes) {
      if (m.id() != exit->entry_id) continue;
      // Only the first node with that id counts, whatever its kind.
      if (const auto* entry = std::get_if<EntryNode>(&m.kind)) trades.push_back({*entry, *exit});
      break;
    }
  }
  return trades;
}

namespace {

// The overloads write only fields; the caller opens and closes the object around them.
void write_fields(JsonWriter& w, const EntryNode& n) {
  w.field("id", n.id);
  w.field("time", n.time);
  w.field("price", n.price);
  w.field("quantity", n.quantity);
  w.field("direction", n.direction);
  w.field("signal_id", n.signal_id);
}

void write_fields(JsonWriter& w, const ExitNode& n) {
  w.field("id", n.id);
  w.field("time", n.time);
  w.field("price", n.price);
  w.field("pnl", n.pnl);
  w.key("reason");
  write_json(w, n.reason);
  w.field("entry_id", n.entry_id);
}

void write_fields(JsonWriter& w, const SignalNode& n) {
  w.field("id", n.id);
  w.field("name", n.name);
  w.field("strength", n.strength);
  w.field("time", n.time);
  w.field("features", n.features);
}

void write_fields(JsonWriter& w, const FeatureNode& n) {
  w.field("id", n.id);
  w.field("name", n.name);
  w.field("value", n.value);
  w.field("time", n.time);
}

void write_fields(JsonWriter& w, const PatternNode& n) {
  w.field("id", n.id);
  w.field("label", n.label);
  w.field("confidence", n.confidence);
  w.field("time", n.time);
  w.field("features", n.features);
}

void write_fields(JsonWriter& w, const MetricNode& n) {
  w.field("id", n.id);
  w.field("name", n.name);
  w.field("value", n.value);
  w.field("time", n.time);
  w.field("context", n.context);
}

}  // namespace

void write_json(JsonWriter& w, const Node& n) {
  w.begin_object();
  w.field("type", n.type_name());
  // The overload is picked by the held type, so a new kind without its own write_fields fails to
  // compile.
  std::visit([&](const auto& k) { write_fields(w, k); }, n.kind);
  w.end_object();
}

// Unlike a node, an edge gets no type key, and its ends are written as held, without looking them
// up among the nodes.
void write_json(JsonWriter& w, const Edge& e) {
  w.begin_object();
  w.field("from", e.from);
  w.field("to", e.to);
  w.field("label", e.label);
  w.field("weight", e.weight);
  w.end_object();
}

}  // namespace zeph::graph
