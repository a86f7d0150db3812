// A tool's arguments as the tools read them, and the compact text they send on.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/json_writer.h"

namespace zeph::mcp {

// The argument `key`, with any value (null included); none when absent or when the arguments are no object.
inline const nlohmann::json* member(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// The argument `key` when it is a string.
inline const std::string* string_member(const nlohmann::json& args, std::string_view key) {
  const nlohmann::json* m = member(args, key);
  return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

// A value as the server writes JSON: compact, floats in its one form.
inline std::string compact(const nlohmann::json& v) {
  std::string out;
  JsonWriter w(out);
  w.value(v);
  return out;
}

}  // namespace zeph::mcp
