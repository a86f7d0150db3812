// An Aho-Corasick automaton over every placeholder of every name: a text is read once, each byte a step of the
// automaton (amortised), whatever the number of names.
#include "research/placeholder_index.h"

#include <array>
#include <deque>

#include "research/templates.h"

namespace zeph {

// Lays the patterns into a trie whose root is node 0, then links each node to the longest proper
// suffix of its text that is also in the trie. Nodes refer to each other by index, which stays
// valid while nodes_ grows. The children lists serve only this build.
PlaceholderIndex::PlaceholderIndex(const std::vector<std::string_view>& names) {
  nodes_.emplace_back();
  std::vector<std::vector<std::pair<unsigned char, std::uint32_t>>> children(1);
  for (std::uint32_t p = 0; p < names.size(); ++p) {
    const std::array<std::string, 3> forms = param_placeholder_patterns(names[p]);
    for (std::uint8_t f = 0; f < forms.size(); ++f) {
      std::uint32_t node = 0;
      for (const char ch : forms[f]) {
        const auto c = static_cast<unsigned char>(ch);
        std::uint32_t next = child(node, c);
        if (next == kNone) {
          next = static_cast<std::uint32_t>(nodes_.size());
          nodes_.emplace_back();
          nodes_.back().depth = nodes_[node].depth + 1;
          children.emplace_back();
          children[node].emplace_back(c, next);
          // The byte takes the low eight bits, so no two edges share a key: node 3 with '{' (123)
          // gives 3 * 256 + 123 = 891.
          edges_.emplace(std::uint64_t{node} << 8 | c, next);
        }
        node = next;
      }
      nodes_[node].ends.emplace_back(p, f);
    }
  }
  // Filled before the first call to step, which falls back on it; bytes that start no placeholder
  // keep 0, the root.
  for (const auto& [c, node] : children[0]) from_root_[c] = node;
  // Fail links breadth first: a node's link is found from its parent's, which is shallower.
  std::deque<std::uint32_t> queue;
  // The root's children keep fail 0: computed through step, their link would lead back to
  // themselves.
  for (const auto& [c, node] : children[0]) queue.push_back(node);
  while (!queue.empty()) {
    const std::uint32_t node = queue.front();
    queue.pop_front();
    for (const auto& [c, next] : children[node]) {
      const std::uint32_t fail = step(nodes_[node].fail, c);
      nodes_[next].fail = fail;
      // The fail node is shallower and was queued earlier, so its own next_end is already final.
      nodes_[next].next_end = first_end(fail);
      queue.push_back(next);
    }
  }
  seen_.assign(nodes_.size(), 0);
}

std::uint32_t PlaceholderIndex::child(std::uint32_t node, unsigned char c) const {
  const auto it = edges_.find(std::uint64_t{node} << 8 | c);
  return it == edges_.end() ? kNone : it->second;
}

std::uint32_t PlaceholderIndex::step(std::uint32_t node, unsigned char c) const {
  // Each fail link shortens the match and each byte lengthens it by at most one, so a scan follows
  // no more links than the text has bytes.
  while (node != 0) {
    if (const std::uint32_t next = child(node, c); next != kNone) return next;
    node = nodes_[node].fail;
  }
  return from_root_[c];
}

bool PlaceholderIndex::any_in(std::string_view text) const {
  std::uint32_t node = 0;
  for (const char ch : text) {
    node = step(node, static_cast<unsigned char>(ch));
    if (first_end(node) != kNone) return true;
  }
  return false;
}

void PlaceholderIndex::params_in(std::string_view text, std::vector<std::uint32_t>& out) {
  if (++scan_ == 0) {  // the marks wrapped: none of them is this scan's
    seen_.assign(seen_.size(), 0);
    scan_ = 1;
  }
  std::uint32_t node = 0;
  for (const char ch : text) {
    node = step(node, static_cast<unsigned char>(ch));
    // Below a node reported in this scan, every node was reported with it.
    for (std::uint32_t end = first_end(node); end != kNone && seen_[end] != scan_; end = nodes_[end].next_end) {
      seen_[end] = scan_;
      for (const auto& [param, form] : nodes_[end].ends) out.push_back(param);
    }
  }
}

std::optional<std::vector<PlaceholderIndex::Hit>> PlaceholderIndex::disjoint_hits(std::string_view text) const {
  std::vector<Hit> hits;
  std::uint32_t node = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    node = step(node, static_cast<unsigned char>(text[i]));
    const std::uint32_t end = first_end(node);
    if (end == kNone) continue;
    // Two placeholders ending on one byte overlap.
    if (nodes_[end].next_end != kNone || nodes_[end].ends.size() != 1) return std::nullopt;
    const auto [param, form] = nodes_[end].ends.front();
    const Hit hit{i + 1 - nodes_[end].depth, nodes_[end].depth, param, form};
    // Hits are kept in order and apart, so comparing with the last is enough. In "x{{a}}" the
    // fifth byte ends "{a}" at start 2, then the sixth ends "{{a}}" at 6 - 5 = 1, which replaces
    // it.
    if (!hits.empty() && hit.start < hits.back().start + hits.back().length) {
      const Hit& inner = hits.back();
      if (!(form == 0 && inner.form == 1 && inner.param == param && inner.start == hit.start + 1)) return std::nullopt;
      hits.pop_back();
      // The longer form starts one byte earlier and can reach into the hit before: with names "x{"
      // and "a", the text "$x{{a}}" has "$x{" and "{{a}}" sharing its third byte.
      if (!hits.empty() && hit.start < hits.back().start + hits.back().length) return std::nullopt;
    }
    hits.push_back(hit);
  }
  return hits;
}

}  // namespace zeph
