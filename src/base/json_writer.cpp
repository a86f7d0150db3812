// The one JSON writer: tokens appended straight into the caller's string, no streams, no intermediate values.
#include "base/json_writer.h"

#include <array>
#include <charconv>
#include <cstring>

#include "base/number_text.h"
#include "base/unicode.h"

namespace zeph {

namespace {

// 0: copy as is; 1: needs an escape or a UTF-8 check.
constexpr auto kSpecial = [] {
  // Bytes 0x20 to 0x7F other than the quote and backslash stay 0, so DEL and '/' are copied
  // unescaped, which JSON allows.
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 1;
  return t;
}();

}  // namespace

// Ordinary bytes are not copied one at a time: they collect in a run from `run` to `i`, which is
// appended in one go when a byte has to be replaced and once more at the end. `s` must not view
// `out` itself, since growing `out` may move its text.
void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the pending unescaped run
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (!kSpecial[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      // Text from files and the network may be invalid UTF-8; a document we write must still be valid JSON,
      // so a broken sequence becomes U+FFFD instead of passing through.
      std::size_t len = utf8_sequence_length(s, i);
      if (len) {
        // A valid sequence stays in the pending run and is stepped over whole, so its continuation
        // bytes are never tested on their own.
        i += len;
        continue;
      }
      out.append(s.data() + run, i - run);
      out.append("\xEF\xBF\xBD");
      // One byte is dropped per replacement and the scan resumes at the next, so "a\xFFb" becomes
      // a, U+FFFD, b.
      ++i;
      run = i;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, 6);
      }
    }
    ++i;
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

JsonWriter::JsonWriter(std::string& out, JsonLayout layout) : out_(out), layout_(layout) {
  has_member_.reserve(16);
}

// Indents by the containers open now, so the end methods pop theirs first and the closing bracket
// lands one level left of its members.
void JsonWriter::newline_indent() {
  out_.push_back('\n');
  out_.append(has_member_.size() * 2, ' ');
}

// Puts the separator before a value or key. In {"a":1,"b":2} key a marks the object as having a
// member, 1 only clears `after_key_`, and key b finds the mark and writes the comma.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // At top level nothing separates values, so a second one would directly follow the first.
  if (has_member_.empty()) return;
  if (has_member_.back()) {
    out_.push_back(',');
  } else {
    has_member_.back() = true;
  }
  if (layout_ == JsonLayout::Pretty) newline_indent();
}

void JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  has_member_.push_back(false);
}

// Needs an open container, as back() on an empty vector is undefined. An empty one closes on the
// same line, as {}, even in the pretty layout.
void JsonWriter::end_object() {
  const bool had = has_member_.back();
  has_member_.pop_back();
  if (had && layout_ == JsonLayout::Pretty) newline_indent();
  out_.push_back('}');
}

void JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  has_member_.push_back(false);
}

void JsonWriter::end_array() {
  const bool had = has_member_.back();
  has_member_.pop_back();
  if (had && layout_ == JsonLayout::Pretty) newline_indent();
  out_.push_back(']');
}

void JsonWriter::key(std::string_view k) {
  before_value();
  append_json_string(out_, k);
  if (layout_ == JsonLayout::Pretty) {
    out_.append(": ");
  } else {
    out_.push_back(':');
  }
  // Set only after the key's own before_value(), so that the next value follows the colon without
  // comma or newline.
  after_key_ = true;
}

void JsonWriter::null() {
  before_value();
  out_.append("null");
}

void JsonWriter::value(bool v) {
  before_value();
  out_.append(v ? "true" : "false");
}

namespace {
template <class I>
void append_integer(std::string& out, I v) {
  // The longest 64-bit texts, such as -9223372036854775808, take 20 characters, so to_chars cannot
  // run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}
}  // namespace

void JsonWriter::value(std::int32_t v) {
  before_value();
  append_integer(out_, v);
}
void JsonWriter::value(std::int64_t v) {
  before_value();
  append_integer(out_, v);
}
void JsonWriter::value(std::uint32_t v) {
  before_value();
  append_integer(out_, v);
}
void JsonWriter::value(std::uint64_t v) {
  before_value();
  append_integer(out_, v);
}

void JsonWriter::value(double v) {
  before_value();
  append_json_float(out_, v);
}

void JsonWriter::value(std::string_view v) {
  before_value();
  append_json_string(out_, v);
}

// Recurses once per nesting level, so stack use grows with the depth of `v`.
void JsonWriter::value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded: null(); break;
    case T::boolean: value(v.get<bool>()); break;
    case T::number_integer: value(v.get<std::int64_t>()); break;
    case T::number_unsigned: value(v.get<std::uint64_t>()); break;
    case T::number_float: value(v.get<double>()); break;
    case T::string: value(std::string_view(v.get_ref<const std::string&>())); break;
    case T::array:
      begin_array();
      for (const auto& e : v) value(e);
      end_array();
      break;
    case T::object:
      // nlohmann's object is a std::map<std::string, ...>: iteration is already in byte order.
      begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        key(it.key());
        value(it.value());
      }
      end_object();
      break;
    case T::binary:
      begin_array();
      // JSON has no binary type, so bytes 1 and 255 are written as [1,255].
      for (auto byte : v.get_binary()) value(static_cast<std::uint32_t>(byte));
      end_array();
      break;
  }
}

// The text goes in unchecked and is not re-indented in the pretty layout.
void JsonWriter::raw(std::string_view json) {
  before_value();
  out_.append(json);
}

std::string& JsonWriter::raw_buffer() {
  before_value();
  return out_;
}

}  // namespace zeph
