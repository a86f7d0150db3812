// Segment trie with literal-first matching and backtracking to parameters.
#include "server/router.h"

#include <stdexcept>

namespace zeph {

// One position in a path. A node has at most one parameter child, and `param_name` sits on the
// parent, so patterns sharing that position must agree on the name.
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::string param_name;
  std::unique_ptr<Node> param;
  std::map<std::string, Route, std::less<>> methods;  // empty: not an end of a pattern
};

namespace {

// The returned views point into `path`, which must outlive them. A path without a leading slash
// gives no segments, while a trailing slash adds an empty one: "/a/" gives "a" and "".
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  std::size_t start = 1;
  while (true) {
    std::size_t end = path.find('/', start);
    out.push_back(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

Router::Router() : root_(std::make_unique<Node>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Router& Router::add(std::string_view method, std::string_view pattern, Handler handler, RouteOptions options) {
  Node* node = root_.get();
  bool literal = true;
  for (std::string_view seg : split_path(pattern)) {
    if (!seg.empty() && seg.front() == ':') {
      literal = false;
      std::string name(seg.substr(1));
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param_name = name;
      } else if (node->param_name != name) {
        // Two names for one position would make the captured name depend on registration order.
        throw std::logic_error("conflicting parameter names in route " + std::string(pattern));
      }
      node = node->param.get();
    } else {
      auto it = node->literals.find(seg);
      if (it == node->literals.end()) it = node->literals.emplace(std::string(seg), std::make_unique<Node>()).first;
      node = it->second.get();
    }
  }
  // Adding the same method to the same pattern again replaces the earlier route.
  node->methods[std::string(method)] = Route{std::move(handler), options};
  // The raw node pointer stays good as the trie grows or the router is moved, because each node is
  // its own heap allocation.
  if (literal && node != root_.get()) exact_.emplace(std::string(pattern), node);
  return *this;
}

namespace {

// Depth-first search that falls back to the parameter when the literal branch dead-ends. With
// "/reports/verify" and "/reports/:id/open" added, "/reports/verify/open" first enters `verify`,
// finds no `open` there, then matches with id = "verify".
const Router::Node* find_node(const Router::Node* node, const std::vector<std::string_view>& segs, std::size_t i,
                              std::vector<std::pair<std::string, std::string>>& params) {
  if (i == segs.size()) return node->methods.empty() ? nullptr : node;
  if (auto it = node->literals.find(segs[i]); it != node->literals.end()) {
    if (const auto* hit = find_node(it->second.get(), segs, i + 1, params)) return hit;
  }
  // An empty segment is never captured, so "/reports/" does not match "/reports/:id".
  if (node->param && !segs[i].empty()) {
    params.emplace_back(node->param_name, std::string(segs[i]));
    if (const auto* hit = find_node(node->param.get(), segs, i + 1, params)) return hit;
    // Undoes this capture so that a failed branch leaves nothing in `params` for the caller's next
    // attempt.
    params.pop_back();
  }
  return nullptr;
}

}  // namespace

RouteMatch Router::match(std::string_view method, std::string_view path) const {
  RouteMatch m;
  const Node* node = nullptr;
  if (auto hit = exact_.find(path); hit != exact_.end()) {
    node = hit->second;
  } else {
    auto segs = split_path(path);
    if (segs.empty()) return m;
    node = find_node(root_.get(), segs, 0, m.params);
  }
  if (!node) {
    m.params.clear();
    return m;
  }
  auto it = node->methods.find(method);
  if (it == node->methods.end() && method == "HEAD") it = node->methods.find(std::string_view("GET"));
  // The path alone picked the node, so a method missing here is not looked for on a competing
  // parameter pattern.
  if (it == node->methods.end()) {
    m.kind = RouteMatch::Kind::MethodNotAllowed;
    m.params.clear();
    // The map iterates in name order, which keeps the Allow text independent of registration
    // order.
    for (const auto& [name, route] : node->methods) {
      if (!m.allow.empty()) m.allow += ", ";
      m.allow += name;
      if (name == "GET" && !node->methods.contains(std::string_view("HEAD"))) m.allow += ", HEAD";
    }
    return m;
  }
  m.kind = RouteMatch::Kind::Found;
  // Points into the trie, so the match must not outlive the router's nodes.
  m.route = &it->second;
  return m;
}

}  // namespace zeph
