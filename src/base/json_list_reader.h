// Reading a long JSON list (a store file) without holding it as one parsed tree: each element becomes its record as
// soon as it is parsed, and its parsed tree is dropped, so reading takes the text and the records, not the text, a
// tree several times its size and the records.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string_view>
#include <vector>

#include "base/json_reader.h"

namespace zeph {

namespace detail {
// Each element of a top-level array, with its index, as soon as it is parsed; the value is dropped after the call.
using JsonListSink = std::function<void(std::size_t, const JsonValue&)>;
// Parses `text` as parse_json does (the same refusals, at the same places), handing the elements of a top-level
// array to `sink` and keeping none of them. False, with nothing handed on, when the top level is not an array.
std::expected<bool, JsonError> parse_json_list(std::string_view text, int max_depth, const JsonListSink& sink);
}  // namespace detail

// read_json<std::vector<T>>, element by element: the same records, or the same refusal. A top level that is not an
// array is read by read_json itself.
template <class T>
std::expected<std::vector<T>, JsonError> read_json_list(std::string_view text, JsonReadOptions options = {}) {
  std::vector<T> out;
  detail::ReadContext c;
  c.options = options;
  bool refused = false;
  // The first element that does not read is the answer, unless a syntax error comes anywhere after it, as in the
  // whole-tree reader: the rest is still parsed, only no longer read into records.
  auto parsed = detail::parse_json_list(text, options.max_depth, [&](std::size_t k, const JsonValue& item) {
    if (refused) return;
    if (!detail::read_into(item, out.emplace_back(), c, 0)) {
      c.push_index(k);
      refused = true;
    }
  });
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (!*parsed) return read_json<std::vector<T>>(text, options);
  if (refused) return std::unexpected(c.take_error());
  return out;
}

}  // namespace zeph
