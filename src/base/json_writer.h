// The one JSON writer: compact for responses, pretty (two spaces, ": ") for files. Records are written in
// declaration order, generic values (nlohmann::json) with keys in byte order, floats in the JSON float form.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zeph {

enum class JsonLayout { Compact, Pretty };

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out, JsonLayout layout = JsonLayout::Compact);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);

  void null();
  void value(bool v);
  void value(std::int32_t v);
  void value(std::int64_t v);
  void value(std::uint32_t v);
  void value(std::uint64_t v);
  void value(double v);  // JSON float form; non-finite as null
  void value(std::string_view v);
  void value(const char* v) { value(std::string_view(v)); }
  void value(const std::string& v) { value(std::string_view(v)); }
  void value(const nlohmann::json& v);  // generic value, keys in byte order, floats in our form
  // Already-serialised compact JSON spliced in as one value (must be valid JSON).
  void raw(std::string_view json);
  // The same for a value whose text is made piece by piece: starts the value and returns the buffer to append its
  // whole compact text to, with no copy through a scratch text. Nothing else goes to the writer meanwhile.
  std::string& raw_buffer();

  template <class T>
  void value(const std::optional<T>& v) {
    if (v) value(*v); else null();
  }
  template <class T>
  void value(const std::vector<T>& v) {
    begin_array();
    for (const auto& e : v) value(e);
    end_array();
  }
  template <class T>
  void value(const std::map<std::string, T>& m) {
    begin_object();
    for (const auto& [k, e] : m) { key(k); value(e); }
    end_object();
  }
  // Any record with a write_json(JsonWriter&, const T&) found by argument-dependent lookup.
  template <class T>
    requires requires(JsonWriter& w, const T& t) { write_json(w, t); }
  void value(const T& v) {
    write_json(*this, v);
  }

  JsonLayout layout() const { return layout_; }
  // Containers open at this point: the indentation level of their members in the pretty layout.
  std::size_t depth() const { return has_member_.size(); }

  template <class T>
  void field(std::string_view k, const T& v) {
    key(k);
    value(v);
  }

 private:
  void before_value();
  void newline_indent();

  std::string& out_;
  JsonLayout layout_;
  // One entry per open container: whether it has a member yet. Kept small; no allocation after warm-up.
  std::vector<bool> has_member_;
  bool after_key_ = false;
};

// Appends a JSON string literal: escapes ", \ and control characters; non-ASCII kept as UTF-8.
void append_json_string(std::string& out, std::string_view s);

template <class T>
std::string to_json(const T& v, JsonLayout layout = JsonLayout::Compact) {
  std::string out;
  JsonWriter w(out, layout);
  w.value(v);
  return out;
}

}  // namespace zeph
