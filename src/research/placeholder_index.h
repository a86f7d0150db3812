// The placeholders of a parameter grid ("{{name}}", "{name}" and "$name" for every name) found in a text in one pass
// over it, so a template costs its length however many parameters the grid holds, not its length times their number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zeph {

class PlaceholderIndex {
 public:
  struct Hit {
    std::size_t start = 0;
    std::size_t length = 0;
    std::uint32_t param = 0;  // its place in the names the index was made from
    std::uint8_t form = 0;    // its place in param_placeholder_patterns: "{{name}}", "{name}", "$name"
  };

  explicit PlaceholderIndex(const std::vector<std::string_view>& names);

  // Whether some placeholder stands in `text`.
  bool any_in(std::string_view text) const;
  // The parameters with a placeholder in `text`, each once, appended to `out` in no order.
  void params_in(std::string_view text, std::vector<std::uint32_t>& out);
  // Every placeholder of `text`, left to right, when no two share a byte, but for the "{name}" inside a "{{name}}"
  // of the same name (which it leaves to that one); nothing when some do.
  std::optional<std::vector<Hit>> disjoint_hits(std::string_view text) const;

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;
  struct Node {
    std::uint32_t fail = 0;
    std::uint32_t depth = 0;
    // The next node down the fail links (itself left out) where a placeholder ends.
    std::uint32_t next_end = kNone;
    // The (parameter, form) pairs whose placeholder ends here: two names may spell one placeholder ("a" and "{a}"
    // both give "{{a}}").
    std::vector<std::pair<std::uint32_t, std::uint8_t>> ends;
  };

  std::uint32_t child(std::uint32_t node, unsigned char c) const;
  std::uint32_t step(std::uint32_t node, unsigned char c) const;
  // The first node at or below `node` on the fail links where a placeholder ends.
  std::uint32_t first_end(std::uint32_t node) const { return nodes_[node].ends.empty() ? nodes_[node].next_end : node; }

  std::vector<Node> nodes_;
  std::unordered_map<std::uint64_t, std::uint32_t> edges_;  // node << 8 | byte
  // Every placeholder starts with '{' or '$': the scan leaves the root only there.
  std::uint32_t from_root_[256] = {};
  // Which scan last reported a node, so params_in reports each once.
  std::vector<std::uint32_t> seen_;
  std::uint32_t scan_ = 0;
};

}  // namespace zeph
