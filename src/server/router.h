// Method-and-path routing. A pattern is "/"-separated segments, `:name` capturing one segment; where a literal and
// a parameter compete at the same position the literal wins. HEAD is answered by the GET handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/http.h"

namespace zeph {

// The largest request body a route buffers unless it asks for more.
inline constexpr std::size_t kDefaultBodyLimit = 2'097'152;

// Which requests of a route must carry the configured API key (when one is configured).
enum class KeyCheck : std::uint8_t {
  Writes,  // every method but GET and HEAD
  Always,  // every method (the agent endpoint's stream too)
  Never,
};

struct RouteOptions {
  std::size_t body_limit = kDefaultBodyLimit;
  KeyCheck key_check = KeyCheck::Writes;
  // The route's own answer to a missing or wrong key; empty: 401 with the "Missing or invalid API key." envelope.
  std::function<HttpResponse()> key_refusal;
  // The handler reads a required JSON body: a request announcing another content type is refused with 415 before
  // its body is sent (no "100 Continue"), just as the body extractor would refuse it afterwards.
  bool json_body = false;
  // The handler reads no body: the keys of a JSON object sent anyway are the request's unread keys.
  bool reads_no_body = false;
  // What the request does by default that cannot be undone: a key nothing reads refuses it (see ApiRoute::destroys).
  std::string_view destroys{};
  // The answer is a bare record of the route's own (not the envelope): it never gains a list of warnings.
  bool bare_answer = false;
};

struct Route {
  Handler handler;
  RouteOptions options;
};

struct RouteMatch {
  enum class Kind : std::uint8_t { Found, NotFound, MethodNotAllowed } kind = Kind::NotFound;
  const Route* route = nullptr;
  std::vector<std::pair<std::string, std::string>> params;  // raw segments
  std::string allow;  // MethodNotAllowed: the path's methods for the Allow header ("GET, HEAD, POST")
};

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Adds one method to a pattern; a pattern collects its methods across calls.
  Router& add(std::string_view method, std::string_view pattern, Handler handler, RouteOptions options = {});
  Router& get(std::string_view p, Handler h, RouteOptions o = {}) { return add("GET", p, std::move(h), o); }
  Router& post(std::string_view p, Handler h, RouteOptions o = {}) { return add("POST", p, std::move(h), o); }
  Router& patch(std::string_view p, Handler h, RouteOptions o = {}) { return add("PATCH", p, std::move(h), o); }
  Router& del(std::string_view p, Handler h, RouteOptions o = {}) { return add("DELETE", p, std::move(h), o); }

  // `path` is the raw request path (no query).
  RouteMatch match(std::string_view method, std::string_view path) const;

  struct Node;  // internal trie node

 private:
  struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unique_ptr<Node> root_;
  // Patterns without parameters, by their text: most requests are found with one hash look-up and no allocation.
  // A literal path always wins over parameters, so this answers exactly what the trie would.
  std::unordered_map<std::string, const Node*, PathHash, std::equal_to<>> exact_;
};

}  // namespace zeph
