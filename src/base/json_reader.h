// The one JSON reader. A strict parser that keeps signed, unsigned and float numbers apart at full 64-bit range,
// refuses nothing that JSON allows, caps nesting (128 unless told otherwise), and records positions, so that every
// refusal can say where it happened ("missing field `x` at line 1 column 17"). On top, records are described once,
// declaratively, and read from an object or from a positional array.
//
// Describing a record:
//
//   struct Foo { std::string name; std::int64_t count = 3; std::optional<double> level; nlohmann::json rest; };
//   template <> struct zeph::JsonRecord<Foo> {
//     static constexpr std::string_view name = "Foo";
//     static constexpr auto fields = std::make_tuple(
//         zeph::json_field("name", &Foo::name),                        // required: "missing field `name`"
//         zeph::json_field("count", &Foo::count, zeph::JsonDefault),   // missing -> value of a default Foo
//         zeph::json_field("level", &Foo::level));                     // std::optional: missing or null -> nullopt
//     static constexpr zeph::JsonForms forms = zeph::JsonForms::ObjectOrArray;  // default when omitted
//   };
//
// Specialise JsonRecord right after the struct, before anything reads or writes it.
//
// Flags: JsonDefault (missing, or missing at the end of the array form, takes the member's value in a
// value-initialised record; so does null, unless the member's type reads null itself: std::optional,
// nlohmann::json, a float read with the NaN rule), JsonNullRefused (with JsonDefault: null is refused, for a field
// whose default would act on a value the caller may not have meant), JsonNullAsDefault (null takes the default
// whatever the type), JsonCapture (the member, an nlohmann::json,
// receives every key that is not a field as one object, and is written back inline; such records read from objects
// only), JsonNullAsNaN (a float member, or the floats inside it, reads null as NaN), JsonUsize (an unsigned member
// that the messages call `usize`; std::size_t and std::uint64_t are one type here), JsonFilePath (a text, or the
// texts of a list, that names a file: one holding a NUL byte is refused, since the system would open the file
// its text names only up to that byte), JsonOutOfRangeKept (a generic member keeps a number past the double range as
// an infinity instead of refusing it, for a value whose text the caller reads itself). Unknown keys are otherwise ignored, or listed for the caller
// (read_json_value's `unread`). Field types: bool, the integer types (fractions refused, unsigned refuses
// negatives, range checked), double (accepts integers), std::string, nlohmann::json (any value), std::optional<T>
// (missing or null -> nullopt in the object form), std::optional<std::optional<T>> (missing -> nullopt, null -> an
// empty inner value), std::vector<T>, std::map<std::string, T>, enums with a JsonEnum<E> specialisation (read and
// written as the member's name), and nested records.
//
//   enum class Side { Long, Short };
//   template <> struct zeph::JsonEnum<Side> {
//     static constexpr std::array names{std::pair{Side::Long, std::string_view("long")},
//                                       std::pair{Side::Short, std::string_view("short")}};
//   };
//
// Reading: read_json<Foo>(text) or read_json_value<Foo>(parsed), optionally with JsonReadOptions
// {.null_float_as_nan = true} (stores: a float our writer wrote as null reads back as NaN). Errors are JsonError
// values: text() is "message at line L column C"; text_with_path() puts "a.b[0].c: " before it. Record errors come
// after the whole text parsed, so a syntax error anywhere wins over a data error before it.
//
// write_json for a described record writes every field in order (nullopt as null, capture members inline); records
// with other rules define their own write_json(JsonWriter&, const Foo&) beside the type.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json_writer.h"

namespace zeph {

struct JsonPos {
  std::uint32_t line = 1;
  std::uint32_t column = 0;
};

// One parsed value with the position just after it (where serde-style messages point).
// Only the member that belongs to `kind` is meaningful (the scalars share storage: big documents are many values).
struct JsonValue {
  enum class Kind : std::uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };
  struct Member;
  Kind kind = Kind::Null;
  // Kind::Float: a number past the double range (f is an infinity of its sign). Still JSON, so the parser takes it;
  // every reader of numbers refuses it by its path, or reads its text itself. An infinity from elsewhere (a query
  // string's "inf") is no such number.
  bool out_of_range = false;
  union {
    std::uint64_t u = 0;  // Kind::UInt (non-negative integers)
    std::int64_t i;       // Kind::Int (negative integers; "-0" is the float -0.0)
    double f;             // Kind::Float (also integers beyond the 64-bit ranges, whose text is kept in `s`)
    bool b;               // Kind::Bool
  };
  std::string s;                 // Kind::String; for Kind::Float, an integer past the 64-bit ranges as written
  std::vector<JsonValue> items;  // Kind::Array
  std::vector<Member> members;   // Kind::Object, in document order (parsed text never repeats a key)
  JsonPos begin;                 // just before the first byte (where messages about a whole list or map point)
  JsonPos end;

  bool is_number() const { return kind == Kind::Int || kind == Kind::UInt || kind == Kind::Float; }
  double as_double() const;                           // NaN when not a number
  const JsonValue* find(std::string_view key) const;  // last member with that key
};
struct JsonValue::Member {
  std::string key;
  JsonPos key_end;
  JsonValue value;
};

// One step of a key path: an object member's key, or an array's index (its digits).
struct JsonPathSegment {
  bool index = false;  // "[text]" rather than ".text"
  std::string text;
  // An object member whose key could not be read: shown as "?", and a path made only of these is no path.
  bool unknown = false;
};

struct JsonError {
  // Refused: a key the record names and refuses (a setting that its reader does not honour), told as the caller's
  // mistake rather than a shape the record cannot take.
  enum class Kind { Syntax, Data, Refused };
  Kind kind = Kind::Syntax;
  std::string path;     // "strategy.entry_rules[0].condition"; empty when unknown
  // The same path as the reader walked it, root first. The text alone cannot tell a key holding '.' or '[' from
  // the keys and indices it spells, so a value is found again by these.
  std::vector<JsonPathSegment> steps;
  std::string message;  // without the position
  JsonPos pos;

  // "message at line L column C"
  std::string text() const;
  // "path: message at line L column C" (the path and ": " left out when empty)
  std::string text_with_path() const;
  // "path: message": for a value read from another text than the one its sender wrote, where the position would
  // point at nothing the sender can find.
  std::string text_without_position() const;
};

// The value that `steps` lead to inside `root`, one step at a time (a key of an object, an index of an array), or
// null when they lead nowhere there. A key is matched whole: one that only spells like a path ("a[0].b" beside `a`)
// is never taken for the value that path names.
const JsonValue* json_value_at(const JsonValue& root, std::span<const JsonPathSegment> steps);
JsonPathSegment json_key_step(std::string key);
JsonPathSegment json_index_step(std::size_t index);

// A key path as refusals and warnings spell it: "a.b[0].c". A key that would read as other steps or as none (one
// holding `.`, `[`, `]`, a quote, a backslash, a backtick or a control character, or the empty key) is written as
// a JSON string in brackets, `entry_rules[0]["a.b"]`, `[""]`, so a top-level key named "entry_rules[0].condition"
// is never spelled like the value at that path.
std::string json_path_text(std::span<const JsonPathSegment> steps);
void append_json_key_step(std::string& path, std::string_view key);
void append_json_index_step(std::string& path, std::size_t index);

// Nesting limits. Requests and outside documents stop at kJsonMaxDepth. A store file wraps what a request sent in
// a few levels of its own records, so its readers allow more: whatever the server accepted must read back.
inline constexpr int kJsonMaxDepth = 128;
inline constexpr int kStoreJsonMaxDepth = 256;

// Parses exactly one JSON value (every text that JSON allows: a number past the double range is a value, which the
// readers of numbers refuse by its path); anything but white space after it is "trailing characters". A limit of N
// takes at most N arrays and objects inside one another (the top one counts: `[[1]]` is two deep); more is "recursion
// limit exceeded", at the bracket that goes one deeper. A key given twice in one object is "duplicate field `k`" (a
// data error: the text is JSON, only not one value), at the second key, with the path of its object; like a record's
// errors it comes after the whole text parsed. Every reader of outside JSON comes through here, so no path runs one of
// the two values.
std::expected<JsonValue, JsonError> parse_json(std::string_view text, int max_depth = kJsonMaxDepth);

// How deeply the arrays and objects of a JSON text nest (0 for a scalar), without parsing it: a cheap check that a
// text about to be stored stays within what its reader accepts. Brackets inside strings do not count.
std::size_t json_nesting_depth(std::string_view text);

// A generic value (objects with keys in byte order). to_generic keeps a number past the double range as an
// infinity; read_generic, like every typed read of a generic field, refuses it by its path ("a.b[2]: invalid
// value: number out of range, expected f64 at line L column C"), so no such number turns into another one.
nlohmann::json to_generic(const JsonValue& v);
// The generic value's compact text with each object's keys in the order that `order` (the value as its sender
// wrote it, followed key by key and item by item) holds them; keys `order` lacks come after, in byte order. A
// generic value keeps no order of its own: a document handed on to a reader in this form is read in its sender's
// order, so every path meets its first fault first; an integer past the 64-bit ranges is written with the digits
// `order` holds for it. Without `order`, byte order throughout.
std::string to_json_in_order(const nlohmann::json& value, const JsonValue* order);
std::expected<nlohmann::json, JsonError> read_generic(const JsonValue& v);
std::expected<nlohmann::json, JsonError> parse_generic(std::string_view text, int max_depth = kJsonMaxDepth);

// ---- Declarative records ----

enum class JsonForms { ObjectOrArray, ObjectOnly };
enum JsonFieldFlags : unsigned {
  JsonRequired = 0,
  JsonDefault = 1u << 0,
  JsonNullAsDefault = 1u << 1,
  JsonCapture = 1u << 2,
  JsonNullAsNaN = 1u << 3,
  JsonUsize = 1u << 4,
  JsonNullRefused = 1u << 5,
  JsonFilePath = 1u << 6,
  JsonOutOfRangeKept = 1u << 7,
};

struct JsonReadOptions {
  // Every float (f64) read accepts null as NaN: what our writer writes for a non-finite float reads back.
  bool null_float_as_nan = false;
  // Store readers pass kStoreJsonMaxDepth.
  int max_depth = kJsonMaxDepth;
};

template <class T>
struct JsonRecord;  // specialise per record (see above)

template <class E>
struct JsonEnum;  // specialise: static constexpr std::array<std::pair<E, std::string_view>, N> names;

// A record's optional `static bool read_other(T& out, const JsonValue::Member& m, detail::ReadContext& c,
// bool& taken)` is asked about every key of the object form that is no field: it sets `taken` when it read the
// key, and returns false (the error in `c`) for a value it refuses. In the array form, such a record may take
// `other_item_count()` more elements after its fields through `read_other_item(out, index, value, c)`; with
// `array_slot(k)` it says which field or other element stands at place k instead (the others among the fields).
// A key taken by `read_other` twice is a duplicate field, as a field's is.
//
// A record whose capture member is read only in some cases (an inline document, when no field gives one) says which
// captured keys went unread through an optional `static void unread_captured(const T& out,
// std::vector<std::string>& keys)`, asked after the object form is read (see read_json_value's `unread`).
//
// What a record's optional `refused_key(const JsonValue& object)` gives for a key it will not take: the message
// (which names the key) and where the key stands. Records without that function take every key they do not know.
struct JsonArraySlot {
  bool other = false;     // an element `read_other_item` reads, rather than a field
  std::size_t index = 0;  // the field's place in `fields`, or the other element's
};

struct JsonKeyRefusal {
  std::string message;
  JsonPos pos;
};

template <class T, class M>
struct JsonField {
  std::string_view name;
  M T::*member;
  unsigned flags;
};

template <class T, class M>
constexpr JsonField<T, M> json_field(std::string_view name, M T::*member, unsigned flags = JsonRequired) {
  return {name, member, flags};
}

// Reads a record (or any supported type) from text or from a parsed value. Errors carry the path and position.
template <class T>
std::expected<T, JsonError> read_json(std::string_view text, JsonReadOptions options = {});
// With `unread`, the path of each key that the record reads nothing from is added there, spelled as json_path_text
// spells it ("a.b", "rows[2].x", `rows[2]["x.y"]`): keys of
// a record without a capture member, that no field and no `read_other` takes. Without it they are ignored.
template <class T>
std::expected<T, JsonError> read_json_value(const JsonValue& v, JsonReadOptions options = {},
                                            std::vector<std::string>* unread = nullptr);

}  // namespace zeph

#include "base/json_reader_impl.h"
