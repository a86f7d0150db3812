// The strict JSON parser behind every reader, and the message texts of the typed reader. Messages and their
// positions follow one fixed convention: a syntax error points at the byte it could not accept, a data error just
// after the value it refused (just before it for a whole list or map).
#include "base/json_reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json_list_reader.h"
#include "base/number_text.h"
#include "base/unicode.h"

namespace zeph {

namespace {

// 1 for bytes that end the fast scan of a string: quote, backslash, control characters and non-ASCII.
constexpr auto kStringSpecial = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 1;
  return t;
}();

bool is_digit(char c) { return c >= '0' && c <= '9'; }

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The values of the containers being parsed, in chunks that never move: a long list grows without a chain of
// reallocations that copy every element and touch twice the memory, and references stay valid while it grows.
template <class T>
class ChunkStack {
 public:
  ChunkStack() = default;
  ChunkStack(const ChunkStack&) = delete;
  ChunkStack& operator=(const ChunkStack&) = delete;
  ~ChunkStack() { truncate(0); }

  std::size_t size() const { return size_; }
  T& operator[](std::size_t k) { return slot(k); }

  template <class... A>
  T& emplace_back(A&&... a) {
    if (size_ == chunks_.size() * kChunk) chunks_.push_back(std::make_unique_for_overwrite<Storage[]>(kChunk));
    T* p = ::new (static_cast<void*>(&slot_storage(size_))) T(std::forward<A>(a)...);
    ++size_;
    return *p;
  }

  // Moves elements [mark, size) into out (sized exactly once) and drops them from the stack.
  void move_out(std::size_t mark, std::vector<T>& out) {
    out.reserve(size_ - mark);
    for (std::size_t k = mark; k < size_; ++k) out.push_back(std::move(slot(k)));
    truncate(mark);
  }

  void truncate(std::size_t mark) {
    while (size_ > mark) slot(--size_).~T();
  }

 private:
  // Small enough to come from the heap rather than a fresh mapping for every short document.
  static constexpr std::size_t kChunk = 256;
  struct Storage {
    alignas(T) unsigned char bytes[sizeof(T)];
  };
  Storage& slot_storage(std::size_t k) { return chunks_[k / kChunk][k % kChunk]; }
  T& slot(std::size_t k) { return *std::launder(reinterpret_cast<T*>(slot_storage(k).bytes)); }

  std::vector<std::unique_ptr<Storage[]>> chunks_;
  std::size_t size_ = 0;
};

class Parser {
 public:
  Parser(std::string_view text, int max_depth)
      : text_(text),
        p_(text.data()),
        end_(text.data() + text.size()),
        line_start_(text.data()),
        remaining_depth_(max_depth < 0 ? 1 : max_depth + 1) {}

  bool parse_document(JsonValue& out) {
    if (!parse_value(out)) return false;
    skip_ws();
    if (p_ != end_) return fail_peek("trailing characters");
    // A repeated key is told after the whole text parsed, so a syntax error anywhere still wins, as it does over
    // every record error.
    if (!repeated_key_) return true;
    if (pending_repeat_) {
      repeat_is_answer_ = true;
      return false;
    }
    return !find_repeated_key(out);
  }

  // A document whose top level is an array, each element handed to `sink` as soon as it is whole and dropped
  // after. False with nothing consumed when the top level is not an array; errors as parse_document gives them.
  bool parse_list_document(const detail::JsonListSink& sink, bool& is_list) {
    skip_ws();
    is_list = p_ < end_ && *p_ == '[';
    if (!is_list) return true;
    top_sink_ = &sink;
    JsonValue top;
    return parse_document(top);
  }

  JsonError take_error() {
    if (repeat_is_answer_) return std::move(*pending_repeat_);
    detail::set_json_error_path(err_, path_rev_);
    return std::move(err_);
  }

 private:
  JsonPos pos_at(const char* q) const {
    return {line_, static_cast<std::uint32_t>(q - line_start_)};
  }
  bool fail_at(const char* msg, const char* at) {
    err_.kind = JsonError::Kind::Syntax;
    err_.message = msg;
    err_.pos = pos_at(at);
    return false;
  }
  // The last byte consumed is the culprit.
  bool fail_here(const char* msg) { return fail_at(msg, p_); }
  // The next byte (not consumed) is the culprit.
  bool fail_peek(const char* msg) { return fail_at(msg, p_ < end_ ? p_ + 1 : p_); }

  void skip_ws() {
    while (p_ < end_) {
      const char c = *p_;
      if (c == ' ' || c == '\t' || c == '\r') {
        ++p_;
      } else if (c == '\n') {
        ++p_;
        ++line_;
        line_start_ = p_;
      } else {
        break;
      }
    }
  }

  bool ident(const char* rest) {
    for (; *rest; ++rest) {
      if (p_ == end_) return fail_here("EOF while parsing a value");
      if (*p_++ != *rest) return fail_here("expected ident");
    }
    return true;
  }

  bool parse_value(JsonValue& v) {
    skip_ws();
    if (p_ == end_) return fail_peek("EOF while parsing a value");
    v.begin = pos_at(p_);
    switch (*p_) {
      case 'n':
        ++p_;
        if (!ident("ull")) return false;
        v.kind = JsonValue::Kind::Null;
        break;
      case 't':
        ++p_;
        if (!ident("rue")) return false;
        v.kind = JsonValue::Kind::Bool;
        v.b = true;
        break;
      case 'f':
        ++p_;
        if (!ident("alse")) return false;
        v.kind = JsonValue::Kind::Bool;
        v.b = false;
        break;
      case '"':
        ++p_;
        v.kind = JsonValue::Kind::String;
        if (!parse_string(v.s)) return false;
        break;
      case '[':
        if (!parse_array(v)) return false;
        break;
      case '{':
        if (!parse_object(v)) return false;
        break;
      default:
        if (*p_ == '-' || is_digit(*p_)) {
          if (!parse_number(v)) return false;
          break;
        }
        return fail_peek("expected value");
    }
    v.end = pos_at(p_);
    return true;
  }

  bool parse_string(std::string& out) {
    out.clear();
    const char* run = p_;
    bool broken_utf8 = false;
    for (;;) {
      while (p_ < end_ && !kStringSpecial[static_cast<unsigned char>(*p_)]) ++p_;
      if (p_ == end_) return fail_here("EOF while parsing a string");
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.append(run, p_);
        ++p_;
        if (broken_utf8) return fail_here("invalid unicode code point");
        return true;
      }
      if (c >= 0x80) {
        const std::size_t len = utf8_sequence_length(text_, static_cast<std::size_t>(p_ - text_.data()));
        if (len == 0) {
          broken_utf8 = true;
          ++p_;
        } else {
          p_ += len;
        }
        continue;
      }
      if (c == '\\') {
        out.append(run, p_);
        ++p_;
        if (!parse_escape(out)) return false;
        run = p_;
        continue;
      }
      ++p_;
      if (c == '\n') {
        ++line_;
        line_start_ = p_;
      }
      return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
  }

  bool hex4(std::uint32_t& n) {
    if (end_ - p_ < 4) {
      p_ = end_;
      return fail_here("EOF while parsing a string");
    }
    n = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      const int h = hex_value(p_[k]);
      if (h < 0) ok = false;
      n = n * 16 + static_cast<std::uint32_t>(h < 0 ? 0 : h);
    }
    p_ += 4;
    if (!ok) return fail_here("invalid escape");
    return true;
  }

  bool parse_escape(std::string& out) {
    if (p_ == end_) return fail_here("EOF while parsing a string");
    const char c = *p_++;
    switch (c) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return fail_here("invalid escape");
    }
    std::uint32_t n = 0;
    if (!hex4(n)) return false;
    if (n >= 0xDC00 && n <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
    if (n < 0xD800 || n > 0xDBFF) {
      append_utf8(out, n);
      return true;
    }
    for (const char expected : {'\\', 'u'}) {
      if (p_ == end_) return fail_here("EOF while parsing a string");
      if (*p_++ != expected) return fail_here("unexpected end of hex escape");
    }
    std::uint32_t n2 = 0;
    if (!hex4(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
    append_utf8(out, 0x10000 + ((n - 0xD800) << 10) + (n2 - 0xDC00));
    return true;
  }

  bool parse_number(JsonValue& v) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) return fail_here("EOF while parsing a value");
    const char* digits = p_;
    if (*p_ == '0') {
      ++p_;
      if (p_ < end_ && is_digit(*p_)) return fail_peek("invalid number");
    } else if (is_digit(*p_)) {
      while (p_ < end_ && is_digit(*p_)) ++p_;
    } else {
      ++p_;
      return fail_here("invalid number");
    }
    const char* digits_end = p_;
    bool fraction_or_exponent = false;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      const char* first = p_;
      while (p_ < end_ && is_digit(*p_)) ++p_;
      if (p_ == first) return fail_peek(p_ < end_ ? "invalid number" : "EOF while parsing a value");
      fraction_or_exponent = true;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) return fail_here("EOF while parsing a value");
      if (!is_digit(*p_)) {
        ++p_;
        return fail_here("invalid number");
      }
      while (p_ < end_ && is_digit(*p_)) ++p_;
      fraction_or_exponent = true;
    }
    bool past_64_bits = false;
    if (!fraction_or_exponent) {
      std::uint64_t u = 0;
      auto r = std::from_chars(digits, digits_end, u);
      past_64_bits = r.ec != std::errc() || (negative && u > (std::uint64_t{1} << 63));
      if (r.ec == std::errc()) {
        if (!negative) {
          v.kind = JsonValue::Kind::UInt;
          v.u = u;
          return true;
        }
        if (u != 0 && u <= (std::uint64_t{1} << 63)) {
          v.kind = JsonValue::Kind::Int;
          v.i = static_cast<std::int64_t>(0 - u);
          return true;
        }
        // "-0" and integers beyond the 64-bit ranges are floats.
      }
    }
    double d = 0;
    auto r = std::from_chars(start, p_, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Rare: underflow reads as (signed) zero or the nearest subnormal, overflow as an infinity marked out of
      // range (still JSON: not the parser's to refuse).
      std::string copy(start, p_);
      d = std::strtod(copy.c_str(), nullptr);
    }
    v.kind = JsonValue::Kind::Float;
    v.f = d;
    v.out_of_range = std::isinf(d);
    // An integer the float only approximates is quoted in refusals as it was written.
    if (past_64_bits && !v.out_of_range) v.s.assign(start, p_);
    return true;
  }

  bool parse_array(JsonValue& v) {
    if (--remaining_depth_ == 0) return fail_peek("recursion limit exceeded");
    ++p_;
    v.kind = JsonValue::Kind::Array;
    const std::size_t mark = items_.size();
    const detail::JsonListSink* sink = std::exchange(top_sink_, nullptr);  // the top-level list only
    for (std::size_t index = 0;; ++index) {
      // A separator or end that does not come is the fault of the element being looked for.
      const auto fail_item = [&](const char* msg) {
        path_rev_.push_back({true, std::to_string(index)});
        return fail_peek(msg);
      };
      skip_ws();
      if (p_ == end_) return fail_item("EOF while parsing a list");
      if (*p_ == ']') break;
      if (index > 0) {
        if (*p_ != ',') return fail_item("expected `,` or `]`");
        ++p_;
        skip_ws();
        if (p_ == end_) return fail_item("EOF while parsing a value");
        if (*p_ == ']') return fail_item("trailing comma");
      }
      // A nested container pushes its own elements above this one; the slot itself never moves. An element handed
      // to the sink is read into one value kept for them all, so its lists keep their room from one to the next:
      // a long list of rows then costs no allocation per row.
      JsonValue& item = sink ? reused(sink_item_) : items_.emplace_back();
      if (!parse_value(item)) {
        path_rev_.push_back({true, std::to_string(index)});
        return false;
      }
      if (sink) {
        // The element is dropped after the sink: a repeated key inside it is located now, told at the end.
        if (repeated_key_ && !pending_repeat_ && find_repeated_key(item)) {
          path_rev_.push_back({true, std::to_string(index)});
          pending_repeat_ = take_error();
          path_rev_.clear();
        }
        (*sink)(index, item);
      }
    }
    ++p_;
    ++remaining_depth_;
    // Elements gather on one shared stack and move out once, so a long list costs one exact allocation.
    items_.move_out(mark, v.items);
    return true;
  }

  bool parse_object(JsonValue& v) {
    if (--remaining_depth_ == 0) return fail_peek("recursion limit exceeded");
    ++p_;
    v.kind = JsonValue::Kind::Object;
    const std::size_t mark = members_.size();
    for (bool first = true;; first = false) {
      // Until a key has been read, a failure cannot name the member it belongs to; after that it names the key.
      const auto fail_key = [&](const char* msg) {
        path_rev_.push_back({false, "?", true});
        return fail_peek(msg);
      };
      skip_ws();
      if (p_ == end_) return fail_key("EOF while parsing an object");
      if (*p_ == '}') break;
      if (!first) {
        if (*p_ != ',') return fail_key("expected `,` or `}`");
        ++p_;
        skip_ws();
        if (p_ == end_) return fail_key("EOF while parsing a value");
        if (*p_ == '}') return fail_key("trailing comma");
      }
      if (*p_ != '"') return fail_key("key must be a string");
      ++p_;
      JsonValue::Member m;
      if (!parse_string(m.key)) {
        path_rev_.push_back({false, "?", true});
        return false;
      }
      skip_ws();
      // A repeated key is reported where the reader stands after it, white space included.
      m.key_end = pos_at(p_);
      if (!repeated_key_ && members_.size() - mark <= kLinearKeys && repeats_earlier_key(mark, m.key))
        repeated_key_ = true;
      const auto fail_member = [&](const char* msg) {
        path_rev_.push_back({false, m.key});
        return fail_peek(msg);
      };
      if (p_ == end_) return fail_member("EOF while parsing an object");
      if (*p_ != ':') return fail_member("expected `:`");
      ++p_;
      if (!parse_value(m.value)) {
        path_rev_.push_back({false, m.key});
        return false;
      }
      members_.emplace_back(std::move(m));
    }
    ++p_;
    ++remaining_depth_;
    if (!repeated_key_ && members_.size() - mark > kLinearKeys) repeated_key_ = has_repeated_key(mark);
    members_.move_out(mark, v.members);
    return true;
  }

  // `v` emptied for another parse, its lists' room kept.
  static JsonValue& reused(JsonValue& v) {
    v.kind = JsonValue::Kind::Null;
    v.out_of_range = false;
    v.u = 0;
    v.s.clear();
    v.items.clear();
    v.members.clear();
    return v;
  }

  // An object's first keys are each compared with those before them as they come; a larger object is checked
  // once, sorted, when it closes (a map keyed by timestamps has hundreds of thousands).
  static constexpr std::size_t kLinearKeys = 32;

  // Whether `key` repeats a key of the members of the object being read, which stand from `mark` on (the members
  // of objects inside it have moved out by then).
  bool repeats_earlier_key(std::size_t mark, const std::string& key) {
    for (std::size_t k = mark; k < members_.size(); ++k)
      if (members_[k].key == key) return true;
    return false;
  }

  // By the keys' hashes first: sorting numbers is several times faster than sorting texts that share a prefix.
  bool has_repeated_key(std::size_t mark) {
    key_hashes_.clear();
    key_hashes_.reserve(members_.size() - mark);
    for (std::size_t k = mark; k < members_.size(); ++k)
      key_hashes_.push_back(std::hash<std::string_view>{}(members_[k].key));
    std::sort(key_hashes_.begin(), key_hashes_.end());
    if (std::adjacent_find(key_hashes_.begin(), key_hashes_.end()) == key_hashes_.end()) return false;
    std::vector<std::string_view> keys;
    keys.reserve(members_.size() - mark);
    for (std::size_t k = mark; k < members_.size(); ++k) keys.emplace_back(members_[k].key);
    std::sort(keys.begin(), keys.end());
    return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
  }

  // The first repeated key of `v` in the order of the text, as the error with the path to its object.
  bool find_repeated_key(const JsonValue& v) {
    if (v.kind == JsonValue::Kind::Array) {
      for (std::size_t k = 0; k < v.items.size(); ++k) {
        if (find_repeated_key(v.items[k])) {
          path_rev_.push_back({true, std::to_string(k)});
          return true;
        }
      }
      return false;
    }
    if (v.kind != JsonValue::Kind::Object) return false;
    std::unordered_set<std::string_view> keys;
    for (const JsonValue::Member& m : v.members) {
      if (!keys.insert(m.key).second) {
        err_.kind = JsonError::Kind::Data;
        err_.message = fmt::format("duplicate field `{}`", m.key);
        err_.pos = m.key_end;
        return true;
      }
      if (find_repeated_key(m.value)) {
        path_rev_.push_back({false, m.key});
        return true;
      }
    }
    return false;
  }

  std::string_view text_;
  const char* p_;
  const char* end_;
  const char* line_start_;
  std::uint32_t line_ = 1;
  int remaining_depth_;
  ChunkStack<JsonValue> items_;
  ChunkStack<JsonValue::Member> members_;
  JsonError err_;
  std::vector<JsonPathSegment> path_rev_;
  const detail::JsonListSink* top_sink_ = nullptr;
  JsonValue sink_item_;  // the element being handed to the sink
  // Set when any object repeats a key; which one and where is looked up only then.
  bool repeated_key_ = false;
  // A repeated key inside a list element that the sink has already taken and dropped.
  std::optional<JsonError> pending_repeat_;
  bool repeat_is_answer_ = false;
  std::vector<std::size_t> key_hashes_;
};

}  // namespace

double JsonValue::as_double() const {
  switch (kind) {
    case Kind::Int: return static_cast<double>(i);
    case Kind::UInt: return static_cast<double>(u);
    case Kind::Float: return f;
    default: return std::numeric_limits<double>::quiet_NaN();
  }
}

const JsonValue* JsonValue::find(std::string_view key) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

std::string JsonError::text() const {
  return fmt::format("{} at line {} column {}", message, pos.line, pos.column);
}

std::string JsonError::text_with_path() const {
  return fmt::format("{} at line {} column {}", text_without_position(), pos.line, pos.column);
}

std::string JsonError::text_without_position() const {
  if (path.empty()) return message;
  return fmt::format("{}: {}", path, message);
}

const JsonValue* json_value_at(const JsonValue& root, std::span<const JsonPathSegment> steps) {
  const JsonValue* at = &root;
  for (const JsonPathSegment& step : steps) {
    if (step.unknown) return nullptr;
    if (step.index) {
      if (at->kind != JsonValue::Kind::Array || step.text.empty()) return nullptr;
      std::size_t index = 0;
      for (char c : step.text) {
        if (c < '0' || c > '9' || index > at->items.size()) return nullptr;
        index = index * 10 + static_cast<std::size_t>(c - '0');
      }
      if (index >= at->items.size()) return nullptr;
      at = &at->items[index];
    } else {
      if (at->kind != JsonValue::Kind::Object) return nullptr;
      at = at->find(step.text);
      if (!at) return nullptr;
    }
  }
  return at;
}

JsonPathSegment json_key_step(std::string key) { return {false, std::move(key)}; }
JsonPathSegment json_index_step(std::size_t index) { return {true, std::to_string(index)}; }

namespace {

bool plain_key(std::string_view key) {
  if (key.empty()) return false;
  for (unsigned char c : key)
    if (c < 0x20 || c == 0x7F || c == '.' || c == '[' || c == ']' || c == '"' || c == '\\' || c == '`') return false;
  return true;
}

}  // namespace

void append_json_key_step(std::string& path, std::string_view key) {
  if (!plain_key(key)) {
    path += '[';
    append_json_string(path, key);
    path += ']';
    return;
  }
  if (!path.empty()) path += '.';
  path += key;
}

void append_json_index_step(std::string& path, std::size_t index) {
  path += '[';
  path += std::to_string(index);
  path += ']';
}

std::string json_path_text(std::span<const JsonPathSegment> steps) {
  std::string path;
  for (const JsonPathSegment& step : steps) {
    if (step.index) {
      path += '[';
      path += step.text;
      path += ']';
    } else if (step.unknown) {
      // A key that could not be read has no name to quote.
      if (!path.empty()) path += '.';
      path += step.text;
    } else {
      append_json_key_step(path, step.text);
    }
  }
  return path;
}

std::expected<JsonValue, JsonError> parse_json(std::string_view text, int max_depth) {
  Parser parser(text, max_depth);
  JsonValue v;
  if (!parser.parse_document(v)) return std::unexpected(parser.take_error());
  return v;
}

namespace detail {

std::expected<bool, JsonError> parse_json_list(std::string_view text, int max_depth, const JsonListSink& sink) {
  Parser parser(text, max_depth);
  bool is_list = false;
  if (!parser.parse_list_document(sink, is_list)) return std::unexpected(parser.take_error());
  return is_list;
}

}  // namespace detail

std::size_t json_nesting_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

nlohmann::json to_generic(const JsonValue& v) {
  using K = JsonValue::Kind;
  switch (v.kind) {
    case K::Null: return nullptr;
    case K::Bool: return v.b;
    case K::Int: return v.i;
    case K::UInt: return v.u;
    case K::Float: return v.f;
    case K::String: return v.s;
    case K::Array: {
      nlohmann::json a = nlohmann::json::array();
      a.get_ref<nlohmann::json::array_t&>().reserve(v.items.size());
      for (const auto& e : v.items) a.push_back(to_generic(e));
      return a;
    }
    case K::Object: {
      nlohmann::json o = nlohmann::json::object();
      for (const auto& m : v.members) o[m.key] = to_generic(m.value);
      return o;
    }
  }
  return nullptr;
}

namespace {

void write_in_order(JsonWriter& w, const nlohmann::json& v, const JsonValue* order) {
  using K = JsonValue::Kind;
  if (order && v.is_array() && order->kind == K::Array) {
    w.begin_array();
    for (std::size_t i = 0; i < v.size(); ++i)
      write_in_order(w, v[i], i < order->items.size() ? &order->items[i] : nullptr);
    w.end_array();
    return;
  }
  // An integer past the 64-bit ranges keeps the digits its sender wrote (the generic value holds the float it
  // rounds to), so a reader of the written text refuses it in the sender's words.
  if (order && order->kind == K::Float && !order->s.empty() && v.is_number_float() && v.get<double>() == order->f)
    return w.raw(order->s);
  if (!order || !v.is_object() || order->kind != K::Object) return w.value(v);
  // The sender's keys, sorted once, say which of the value's keys are written in the sender's order: a member
  // lookup for each key would make a wide object cost its width squared.
  std::vector<std::string_view> sent;
  sent.reserve(order->members.size());
  w.begin_object();
  for (const JsonValue::Member& m : order->members) {
    sent.push_back(m.key);
    if (auto it = v.find(m.key); it != v.end()) {
      w.key(m.key);
      write_in_order(w, *it, &m.value);
    }
  }
  std::sort(sent.begin(), sent.end());
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (std::binary_search(sent.begin(), sent.end(), std::string_view(it.key()))) continue;
    w.key(it.key());
    w.value(it.value());
  }
  w.end_object();
}

}  // namespace

std::string to_json_in_order(const nlohmann::json& value, const JsonValue* order) {
  std::string out;
  JsonWriter w(out);
  write_in_order(w, value, order);
  return out;
}

std::expected<nlohmann::json, JsonError> read_generic(const JsonValue& v) {
  detail::ReadContext c;
  if (!detail::numbers_in_range(v, c)) return std::unexpected(c.take_error());
  return to_generic(v);
}

std::expected<nlohmann::json, JsonError> parse_generic(std::string_view text, int max_depth) {
  auto v = parse_json(text, max_depth);
  if (!v) return std::unexpected(std::move(v.error()));
  return read_generic(*v);
}

namespace detail {

void set_json_error_path(JsonError& error, const std::vector<JsonPathSegment>& reversed) {
  bool only_unknown = true;
  for (const auto& seg : reversed) only_unknown = only_unknown && seg.unknown;
  error.path.clear();
  error.steps.clear();
  if (only_unknown) return;
  error.steps.assign(reversed.rbegin(), reversed.rend());
  error.path = json_path_text(error.steps);
}

std::string describe_unexpected(const JsonValue& v) {
  using K = JsonValue::Kind;
  switch (v.kind) {
    case K::Null: return "null";
    case K::Bool: return v.b ? "boolean `true`" : "boolean `false`";
    case K::Int: return fmt::format("integer `{}`", v.i);
    case K::UInt: return fmt::format("integer `{}`", v.u);
    case K::Float: {
      if (v.out_of_range) return "number out of range";
      if (!v.s.empty()) return fmt::format("integer `{}`", v.s);
      // Messages show floats positionally, never with an exponent, and always with a decimal point.
      std::string text = plain_float(v.f);
      if (text.find('.') == std::string::npos) text += ".0";
      return fmt::format("floating point `{}`", text);
    }
    case K::Array: return "sequence";
    case K::Object: return "map";
    case K::String: break;
  }
  // A string is shown quoted with its special characters escaped, so the message stays on one line.
  std::string out = "string \"";
  for (const char ch : v.s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

void ReadContext::fail(JsonError::Kind kind, std::string message, JsonPos pos) {
  error.kind = kind;
  error.message = std::move(message);
  error.pos = pos;
}

bool ReadContext::invalid_type(const JsonValue& v, std::string_view expected) {
  const bool container = v.kind == JsonValue::Kind::Array || v.kind == JsonValue::Kind::Object;
  fail(JsonError::Kind::Data, fmt::format("invalid type: {}, expected {}", describe_unexpected(v), expected),
       container ? v.begin : v.end);
  return false;
}

bool ReadContext::invalid_value(const JsonValue& v, std::string_view expected) {
  fail(JsonError::Kind::Data, fmt::format("invalid value: {}, expected {}", describe_unexpected(v), expected), v.end);
  return false;
}

bool numbers_in_range(const JsonValue& v, ReadContext& c) {
  using K = JsonValue::Kind;
  if (v.kind == K::Float && v.out_of_range) return c.invalid_value(v, "f64");
  if (v.kind == K::Array) {
    for (std::size_t k = 0; k < v.items.size(); ++k) {
      if (!numbers_in_range(v.items[k], c)) {
        c.push_index(k);
        return false;
      }
    }
  } else if (v.kind == K::Object) {
    for (const JsonValue::Member& m : v.members) {
      if (!numbers_in_range(m.value, c)) {
        c.push_key(m.key);
        return false;
      }
    }
  }
  return true;
}

bool ReadContext::nul_in_path(const JsonValue& v) {
  fail(JsonError::Kind::Data, "a file path cannot hold a NUL byte (\\u0000)", v.end);
  return false;
}

bool ReadContext::invalid_length(std::size_t n, std::string_view record, std::size_t fields, JsonPos pos) {
  fail(JsonError::Kind::Data, fmt::format("invalid length {}, expected struct {} with {} elements", n, record, fields),
       pos);
  return false;
}

bool ReadContext::missing_field(std::string_view name, JsonPos pos) {
  fail(JsonError::Kind::Data, fmt::format("missing field `{}`", name), pos);
  return false;
}

bool ReadContext::duplicate_field(std::string_view name, JsonPos pos) {
  fail(JsonError::Kind::Data, fmt::format("duplicate field `{}`", name), pos);
  return false;
}

bool ReadContext::unknown_variant(const JsonValue& v, const std::string_view* names, std::size_t n) {
  std::string msg;
  if (n == 0) {
    msg = fmt::format("unknown variant `{}`, there are no variants", v.s);
  } else if (n == 1) {
    msg = fmt::format("unknown variant `{}`, expected `{}`", v.s, names[0]);
  } else if (n == 2) {
    msg = fmt::format("unknown variant `{}`, expected `{}` or `{}`", v.s, names[0], names[1]);
  } else {
    msg = fmt::format("unknown variant `{}`, expected one of ", v.s);
    for (std::size_t k = 0; k < n; ++k) {
      if (k) msg += ", ";
      msg += fmt::format("`{}`", names[k]);
    }
  }
  fail(JsonError::Kind::Data, std::move(msg), v.end);
  return false;
}

bool ReadContext::expected_value(const JsonValue& v) {
  // An enum member is named by a string; anything else is refused where it starts, like a syntax error.
  fail(JsonError::Kind::Syntax, "expected value", JsonPos{v.begin.line, v.begin.column + 1});
  return false;
}

JsonError ReadContext::take_error() {
  set_json_error_path(error, path_rev);
  return std::move(error);
}

}  // namespace detail

}  // namespace zeph
