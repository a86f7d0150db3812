// Templates of the typed reader and of the default writer for described records (included by json_reader.h).
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

namespace zeph {

template <class T>
concept JsonDescribedRecord = requires { JsonRecord<T>::fields; };
template <class E>
concept JsonDescribedEnum = std::is_enum_v<E> && requires { JsonEnum<E>::names; };

namespace detail {

// Fills the error's path (text and steps) from the segments collected while unwinding, innermost first.
void set_json_error_path(JsonError& error, const std::vector<JsonPathSegment>& reversed);
std::string describe_unexpected(const JsonValue& v);
struct ReadContext;
// False, with the refusal and its path in `c`, when `v` holds a number past the double range anywhere.
bool numbers_in_range(const JsonValue& v, ReadContext& c);

// State of one typed read: the options, and the first error with its path collected while unwinding.
struct ReadContext {
  JsonReadOptions options;
  JsonError error;
  std::vector<JsonPathSegment> path_rev;
  // When set, receives the path of every key of a record's object form that no field, `read_other` or capture
  // takes; `here` is the path of the value being read, kept only then.
  std::vector<std::string>* unread = nullptr;
  std::string here;

  void fail(JsonError::Kind kind, std::string message, JsonPos pos);
  bool invalid_type(const JsonValue& v, std::string_view expected);
  bool invalid_value(const JsonValue& v, std::string_view expected);
  bool invalid_length(std::size_t n, std::string_view record, std::size_t fields, JsonPos pos);
  bool missing_field(std::string_view name, JsonPos pos);
  bool duplicate_field(std::string_view name, JsonPos pos);
  bool unknown_variant(const JsonValue& v, const std::string_view* names, std::size_t n);
  bool expected_value(const JsonValue& v);
  bool nul_in_path(const JsonValue& v);
  void push_key(std::string_view key) { path_rev.push_back({false, std::string(key)}); }
  void push_index(std::size_t i) { path_rev.push_back({true, std::to_string(i)}); }
  JsonError take_error();
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
inline constexpr bool kAlwaysFalse = false;

// Flags that still mean something for the elements of a list or map.
inline constexpr unsigned kInheritedFlags = JsonNullAsNaN | JsonUsize | JsonFilePath;

template <class I>
constexpr std::string_view integer_name(unsigned flags) {
  if constexpr (std::is_signed_v<I>) {
    switch (sizeof(I)) {
      case 1: return "i8";
      case 2: return "i16";
      case 4: return "i32";
      default: return "i64";
    }
  } else {
    if (flags & JsonUsize) return "usize";
    switch (sizeof(I)) {
      case 1: return "u8";
      case 2: return "u16";
      case 4: return "u32";
      default: return "u64";
    }
  }
}

template <class I>
bool read_integer(const JsonValue& v, I& out, ReadContext& c, unsigned flags) {
  using K = JsonValue::Kind;
  if (v.kind == K::UInt) {
    if (v.u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
      out = static_cast<I>(v.u);
      return true;
    }
    return c.invalid_value(v, integer_name<I>(flags));
  }
  // A number past the double range, or an integer past the 64-bit ones: a number, only not one the type holds.
  if (v.kind == K::Float && (v.out_of_range || !v.s.empty())) return c.invalid_value(v, integer_name<I>(flags));
  if (v.kind == K::Int) {
    if constexpr (std::is_signed_v<I>) {
      if (v.i >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
        out = static_cast<I>(v.i);
        return true;
      }
    }
    return c.invalid_value(v, integer_name<I>(flags));
  }
  return c.invalid_type(v, integer_name<I>(flags));
}

template <class T>
bool read_into(const JsonValue& v, T& out, ReadContext& c, unsigned flags);

template <class E>
bool read_enum(const JsonValue& v, E& out, ReadContext& c) {
  constexpr auto& names = JsonEnum<E>::names;
  if (v.kind != JsonValue::Kind::String) return c.expected_value(v);
  for (const auto& [e, name] : names) {
    if (name == v.s) {
      out = e;
      return true;
    }
  }
  std::array<std::string_view, std::tuple_size_v<std::remove_cvref_t<decltype(names)>>> list{};
  for (std::size_t k = 0; k < list.size(); ++k) list[k] = names[k].second;
  return c.unknown_variant(v, list.data(), list.size());
}

template <class T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(JsonRecord<T>::fields)>>;
}

template <class T>
constexpr auto field_names() {
  return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; },
                    JsonRecord<T>::fields);
}

template <class T>
constexpr auto field_flags() {
  return std::apply([](const auto&... f) { return std::array<unsigned, sizeof...(f)>{f.flags...}; },
                    JsonRecord<T>::fields);
}

template <class T>
constexpr bool record_has_capture() {
  for (unsigned f : field_flags<T>()) {
    if (f & JsonCapture) return true;
  }
  return false;
}

template <class T>
constexpr JsonForms record_forms() {
  if constexpr (record_has_capture<T>()) {
    return JsonForms::ObjectOnly;
  } else if constexpr (requires { JsonRecord<T>::forms; }) {
    return JsonRecord<T>::forms;
  } else {
    return JsonForms::ObjectOrArray;
  }
}

// Calls f(field) for the field at a run-time index.
template <class T, class F>
bool with_field(std::size_t idx, F&& f) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    bool ok = true;
    (void)((I == idx ? (ok = f(std::get<I>(JsonRecord<T>::fields)), true) : false) || ...);
    return ok;
  }(std::make_index_sequence<field_count<T>()>{});
}

template <class M>
constexpr bool field_may_be_missing(unsigned flags) {
  return (flags & (JsonDefault | JsonCapture)) != 0 || IsOptional<M>::value;
}

// Whether a null given for this field leaves its default. A key that may be left out may also be given as null:
// one rule for every request and record. Types that read a null themselves keep it (an optional's "absent", an
// optional of an optional's explicit clear, a float written as null for NaN, a generic value), and a field whose
// default is destructive may refuse a null rather than guess (JsonNullRefused).
template <class M>
bool null_keeps_default(unsigned flags, const ReadContext& c) {
  if (flags & JsonNullAsDefault) return true;
  if (!(flags & JsonDefault) || (flags & JsonNullRefused)) return false;
  if constexpr (IsOptional<M>::value || std::is_same_v<M, nlohmann::json>) {
    return false;
  } else if constexpr (std::is_floating_point_v<M>) {
    return !(flags & JsonNullAsNaN) && !c.options.null_float_as_nan;
  } else {
    return true;
  }
}

template <class T, class M>
bool read_field(const JsonValue& v, T& out, const JsonField<T, M>& field, ReadContext& c) {
  if (v.kind == JsonValue::Kind::Null && null_keeps_default<M>(field.flags, c)) return true;
  return read_into(v, out.*(field.member), c, field.flags);
}

template <class T>
bool read_record(const JsonValue& v, T& out, ReadContext& c) {
  using R = JsonRecord<T>;
  constexpr std::size_t n = field_count<T>();
  static constexpr auto names = field_names<T>();
  static constexpr auto flags = field_flags<T>();
  using K = JsonValue::Kind;
  if (v.kind == K::Object) {
    if constexpr (requires { R::refused_key(v); }) {
      if (std::optional<JsonKeyRefusal> refused = R::refused_key(v)) {
        c.fail(JsonError::Kind::Refused, std::move(refused->message), refused->pos);
        return false;
      }
    }
    std::array<bool, n> seen{};
    nlohmann::json* capture = nullptr;
    std::size_t capture_idx = n;
    for (std::size_t k = 0; k < n; ++k) {
      if (flags[k] & JsonCapture) capture_idx = k;
    }
    if (capture_idx < n) {
      with_field<T>(capture_idx, [&](const auto& field) {
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(out.*(field.member))>, nlohmann::json>) {
          capture = &(out.*(field.member));
          *capture = nlohmann::json::object();
        }
        return true;
      });
    }
    // Keys taken by `read_other`: each once, as a field is.
    std::vector<std::string_view> taken_keys;
    for (const auto& m : v.members) {
      std::size_t idx = n;
      for (std::size_t k = 0; k < n; ++k) {
        if (names[k] == m.key && !(flags[k] & JsonCapture)) {
          idx = k;
          break;
        }
      }
      if (idx == n) {
        // A record may read keys that are no field of its own (a request's settings, read from the settings
        // table), with the same typed errors.
        if constexpr (requires(bool& taken) { R::read_other(out, m, c, taken); }) {
          bool taken = false;
          if (!R::read_other(out, m, c, taken)) {
            c.push_key(m.key);
            return false;
          }
          if (taken) {
            if (std::find(taken_keys.begin(), taken_keys.end(), m.key) != taken_keys.end())
              return c.duplicate_field(m.key, m.key_end);
            taken_keys.push_back(m.key);
            continue;
          }
        }
        if (capture) {
          if (!numbers_in_range(m.value, c)) {
            c.push_key(m.key);
            return false;
          }
          (*capture)[m.key] = to_generic(m.value);
        } else if (c.unread) {
          std::string path = c.here;
          append_json_key_step(path, m.key);
          c.unread->push_back(std::move(path));
        }
        continue;
      }
      if (seen[idx]) return c.duplicate_field(names[idx], m.key_end);
      seen[idx] = true;
      const std::size_t here_mark = c.here.size();
      if (c.unread) append_json_key_step(c.here, m.key);
      const bool ok = with_field<T>(idx, [&](const auto& field) { return read_field(m.value, out, field, c); });
      if (c.unread) c.here.resize(here_mark);
      if (!ok) {
        c.push_key(m.key);
        return false;
      }
    }
    // A capture that holds a document only when no other field gives one: its keys are unread otherwise.
    if constexpr (requires(std::vector<std::string>& keys) { R::unread_captured(out, keys); }) {
      if (c.unread) {
        std::vector<std::string> keys;
        R::unread_captured(out, keys);
        for (const std::string& key : keys) {
          std::string path = c.here;
          append_json_key_step(path, key);
          c.unread->push_back(std::move(path));
        }
      }
    }
    for (std::size_t k = 0; k < n; ++k) {
      if (seen[k]) continue;
      const bool may_be_missing = with_field<T>(k, [&](const auto& field) {
        using M = std::remove_cvref_t<decltype(out.*(field.member))>;
        return field_may_be_missing<M>(field.flags);
      });
      if (!may_be_missing) return c.missing_field(names[k], v.end);
    }
    return true;
  }
  if (v.kind == K::Array && record_forms<T>() == JsonForms::ObjectOrArray) {
    // Elements after the fields, for a record that reads them (`read_other_item`, `other_item_count`).
    std::size_t others = 0;
    if constexpr (requires { R::other_item_count(); }) others = R::other_item_count();
    // Too many elements is well-formed JSON that does not fit the record: a data error like too few, rather
    // than the "trailing characters" syntax error a streaming reader would stumble on.
    if (v.items.size() > n + others) return c.invalid_length(v.items.size(), R::name, n + others, v.end);
    // Which element is which: the fields, then the others, unless the record places others among its fields.
    auto slot = [&](std::size_t k) {
      if constexpr (requires { R::array_slot(k); })
        return R::array_slot(k);
      else
        return JsonArraySlot{k >= n, k >= n ? k - n : k};
    };
    for (std::size_t k = 0; k < v.items.size(); ++k) {
      const JsonArraySlot at = slot(k);
      bool ok = true;
      if constexpr (requires { R::read_other_item(out, k, v.items[k], c); }) {
        if (at.other) ok = R::read_other_item(out, at.index, v.items[k], c);
      }
      if (!at.other)
        ok = with_field<T>(at.index, [&](const auto& field) { return read_field(v.items[k], out, field, c); });
      if (!ok) {
        c.push_index(k);
        return false;
      }
    }
    for (std::size_t k = v.items.size(); k < n + others; ++k) {
      const JsonArraySlot at = slot(k);
      if (!at.other && !(flags[at.index] & JsonDefault))
        return c.invalid_length(v.items.size(), R::name, n + others, v.end);
    }
    return true;
  }
  std::string expected = "struct ";
  expected += R::name;
  return c.invalid_type(v, expected);
}

template <class T>
bool read_into(const JsonValue& v, T& out, ReadContext& c, unsigned flags) {
  using K = JsonValue::Kind;
  if constexpr (std::is_same_v<T, bool>) {
    if (v.kind != K::Bool) return c.invalid_type(v, "a boolean");
    out = v.b;
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    return read_integer(v, out, c, flags);
  } else if constexpr (std::is_floating_point_v<T>) {
    switch (v.kind) {
      case K::Float:
        if (v.out_of_range) return c.invalid_value(v, sizeof(T) == 4 ? "f32" : "f64");
        if constexpr (sizeof(T) < sizeof(double)) {
          // Past a float's range the conversion itself would be undefined.
          if (std::isfinite(v.f) && std::fabs(v.f) > static_cast<double>(std::numeric_limits<T>::max()))
            return c.invalid_value(v, "f32");
        }
        out = static_cast<T>(v.f);
        return true;
      case K::UInt: out = static_cast<T>(v.u); return true;
      case K::Int: out = static_cast<T>(v.i); return true;
      case K::Null:
        if ((flags & JsonNullAsNaN) || c.options.null_float_as_nan) {
          out = std::numeric_limits<T>::quiet_NaN();
          return true;
        }
        [[fallthrough]];
      default: return c.invalid_type(v, sizeof(T) == 4 ? "f32" : "f64");
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.kind != K::String) return c.invalid_type(v, "a string");
    if ((flags & JsonFilePath) && v.s.find('\0') != std::string::npos) return c.nul_in_path(v);
    out = v.s;
    return true;
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    if (!(flags & JsonOutOfRangeKept) && !numbers_in_range(v, c)) return false;
    out = to_generic(v);
    return true;
  } else if constexpr (IsOptional<T>::value) {
    if (v.kind == K::Null) {
      // An optional of an optional keeps an explicit null apart from a missing key: null engages the outer one.
      if constexpr (IsOptional<typename T::value_type>::value)
        out.emplace();
      else
        out.reset();
      return true;
    }
    typename T::value_type inner{};
    if (!read_into(v, inner, c, flags)) return false;
    out = std::move(inner);
    return true;
  } else if constexpr (IsVector<T>::value) {
    using E = typename T::value_type;
    if (v.kind != K::Array) return c.invalid_type(v, "a sequence");
    out.clear();
    out.resize(v.items.size());
    const std::size_t here_mark = c.here.size();
    for (std::size_t k = 0; k < v.items.size(); ++k) {
      bool ok;
      if constexpr (std::is_same_v<E, bool>) {
        bool e = false;
        ok = read_into(v.items[k], e, c, flags & kInheritedFlags);
        out[k] = e;
      } else {
        if constexpr (JsonDescribedRecord<E>) {
          if (c.unread) append_json_index_step(c.here, k);
        }
        ok = read_into(v.items[k], out[k], c, flags & kInheritedFlags);
        c.here.resize(here_mark);
      }
      if (!ok) {
        c.push_index(k);
        return false;
      }
    }
    return true;
  } else if constexpr (IsStringMap<T>::value) {
    if (v.kind != K::Object) return c.invalid_type(v, "a map");
    out.clear();
    for (const auto& m : v.members) {
      typename T::mapped_type e{};
      if (!read_into(m.value, e, c, flags & kInheritedFlags)) {
        c.push_key(m.key);
        return false;
      }
      out.insert_or_assign(m.key, std::move(e));
    }
    return true;
  } else if constexpr (JsonDescribedEnum<T>) {
    return read_enum(v, out, c);
  } else if constexpr (JsonDescribedRecord<T>) {
    return read_record(v, out, c);
  } else {
    static_assert(kAlwaysFalse<T>, "type has no JSON reading rule: describe it with JsonRecord or JsonEnum");
  }
}

}  // namespace detail

template <class T>
std::expected<T, JsonError> read_json_value(const JsonValue& v, JsonReadOptions options,
                                            std::vector<std::string>* unread) {
  detail::ReadContext c;
  c.options = options;
  c.unread = unread;
  T out{};
  if (!detail::read_into(v, out, c, 0)) return std::unexpected(c.take_error());
  return out;
}

template <class T>
std::expected<T, JsonError> read_json(std::string_view text, JsonReadOptions options) {
  auto v = parse_json(text, options.max_depth);
  if (!v) return std::unexpected(std::move(v.error()));
  return read_json_value<T>(*v, options);
}

// ---- Default writing of described records and enums (found by argument-dependent lookup through JsonWriter) ----

template <class E>
  requires JsonDescribedEnum<E>
void write_json(JsonWriter& w, const E& e) {
  for (const auto& [member, name] : JsonEnum<E>::names) {
    if (member == e) {
      w.value(name);
      return;
    }
  }
  w.null();
}

template <class T>
  requires JsonDescribedRecord<T>
void write_json(JsonWriter& w, const T& v) {
  w.begin_object();
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              const auto& member = v.*(field.member);
              if constexpr (std::is_same_v<std::remove_cvref_t<decltype(member)>, nlohmann::json>) {
                if (field.flags & JsonCapture) {
                  if (member.is_object()) {
                    for (auto it = member.begin(); it != member.end(); ++it) w.field(it.key(), it.value());
                  }
                  return;
                }
              }
              w.field(field.name, member);
            }(),
            ...);
      },
      JsonRecord<T>::fields);
  w.end_object();
}

}  // namespace zeph
