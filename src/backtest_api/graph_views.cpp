// Each view derives its whole answer under the slot's lock, so a producer replacing the trace never shows it half.
#include "backtest_api/graph_views.h"

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "base/json_writer.h"
#include "server/envelope.h"
#include "server/extract.h"
#include "server/state.h"

namespace zeph {
namespace {

// Runs `make` on the stored trace while the lock is held, with three outcomes. An empty slot
// answers 404 with kNoGraphTrace; a `make` that returns false answers a plain 404, and whatever it
// wrote is dropped; otherwise the JSON in `out` is wrapped as a success. `out` owns its text, so
// the wrapping can wait until the lock is released.
template <class F>
Reply with_trace(AppStateCli& state, F&& make) {
  std::string out;
  {
    std::lock_guard lock(state.graph_extras.mu);
    if (!state.graph_extras.value) return error_envelope(404, kNoGraphTrace);
    JsonWriter w(out);
    if (!make(state.graph_extras.value->trace, w)) return status_response(404);
  }
  return success_envelope_raw(out);
}

}  // namespace

Reply graph_overview_handler_cli(HttpRequest&, AppStateCli& state) {
  return with_trace(state, [](const graph::GraphExecutionTrace& t, JsonWriter& w) {
    // The ordered map makes the counts come out sorted by type name, whatever the order of the
    // nodes.
    std::map<std::string, std::uint64_t> counts;
    for (const auto& n : t.nodes) ++counts[std::string(n.type_name())];
    w.begin_object();
    w.field("metadata", t.metadata);
    w.field("node_counts", counts);
    w.field("edge_count", static_cast<std::uint64_t>(t.edges.size()));
    w.field("trade_count", static_cast<std::uint64_t>(t.get_trades().size()));
    w.end_object();
    return true;
  });
}

Reply graph_trades_handler_cli(HttpRequest&, AppStateCli& state) {
  return with_trace(state, [](const graph::GraphExecutionTrace& t, JsonWriter& w) {
    w.begin_array();
    for (const auto& tr : t.get_trades()) {
      w.begin_object();
      w.field("entry_id", tr.entry.id);
      w.field("exit_id", tr.exit.id);
      w.field("entry_time", tr.entry.time);
      w.field("exit_time", tr.exit.time);
      w.field("entry_price", tr.entry.price);
      w.field("exit_price", tr.exit.price);
      w.field("pnl", tr.exit.pnl);
      w.field("direction", tr.entry.direction);
      w.end_object();
    }
    w.end_array();
    return true;
  });
}

Reply graph_trade_path_handler_cli(HttpRequest& req, AppStateCli& state) {
  auto entry_id = path_text(req, "entry_id");
  if (!entry_id) return refuse(entry_id.error());
  return with_trace(state, [&](const graph::GraphExecutionTrace& t, JsonWriter& w) {
    // This local copy must live as long as `trade`, which points into it.
    const auto trades = t.get_trades();
    const graph::Trade* trade = nullptr;
    for (const auto& tr : trades)
      if (tr.entry.id == *entry_id) {
        trade = &tr;
        break;
      }
    if (!trade) return false;

    // A breadth-first walk from both ends of the trade, each at depth 0. The insert test keeps one
    // id from being queued twice when entry and exit are the same node.
    std::set<std::string> seen{*entry_id};
    std::deque<std::pair<std::string, int>> queue{{*entry_id, 0}};
    if (seen.insert(trade->exit.id).second) queue.emplace_back(trade->exit.id, 0);
    while (!queue.empty()) {
      auto [id, depth] = std::move(queue.front());
      queue.pop_front();
      for (const auto& e : t.edges) {
        // Edges are followed both ways, so causes and consequences of a node are both found.
        const std::string* other = e.from == id ? &e.to : e.to == id ? &e.from : nullptr;
        if (!other) continue;
        // The insert runs before the depth test, so nodes taken at depth 2 still add their
        // neighbours without queueing them. The reach is thus three edges: in a chain
        // entry-a-b-c-d, c is included and d is not.
        if (seen.insert(*other).second && depth <= 1) queue.emplace_back(*other, depth + 1);
      }
    }

    w.begin_object();
    w.key("summary");
    w.begin_object();
    w.field("entry_id", *entry_id);
    w.field("exit_id", trade->exit.id);
    w.field("pnl", trade->exit.pnl);
    w.field("direction", trade->entry.direction);
    w.end_object();
    w.key("nodes");
    w.begin_array();
    // Nodes and edges keep the trace's own order, not the order of the walk.
    for (const auto& n : t.nodes)
      if (seen.contains(n.id())) graph::write_json(w, n);
    w.end_array();
    w.key("edges");
    w.begin_array();
    for (const auto& e : t.edges)
      if (seen.contains(e.from) && seen.contains(e.to)) graph::write_json(w, e);
    w.end_array();
    w.end_object();
    return true;
  });
}

}  // namespace zeph
