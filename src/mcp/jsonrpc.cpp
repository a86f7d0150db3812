// What makes a message a JSON-RPC 2.0 request, the id's text as the agent wrote it, and the argument types the
// catalogue declares.
#include <fmt/format.h>

#include <map>

#include "base/json_reader.h"
#include "base/numeric.h"
#include "mcp/dispatcher.h"

namespace zeph {
namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_blanks(std::string_view t, std::size_t i) {
  while (i < t.size() && blank(t[i])) ++i;
  return i;
}

// Just past the string whose opening quote is at `i`.
std::size_t skip_string(std::string_view t, std::size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\')
      ++i;
    else if (t[i] == '"')
      return i + 1;
  }
  return t.size();
}

// Just past the value that starts at `i` (the text is known to be valid JSON).
std::size_t skip_value(std::string_view t, std::size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return skip_string(t, i);
  if (t[i] == '{' || t[i] == '[') {
    int depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      if (c == '"') {
        i = skip_string(t, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return t.size();
  }
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && !blank(t[i])) ++i;
  return i;
}

// A key token naming "id", escapes read as the reader reads them.
bool names_id(std::string_view key) {
  if (key == "\"id\"") return true;
  if (key.find('\\') == std::string_view::npos) return false;
  auto decoded = parse_generic(key);
  return decoded && decoded->is_string() && decoded->get_ref<const std::string&>() == "id";
}

bool integer_text(std::string_view t) {
  if (t.starts_with('-')) t.remove_prefix(1);
  if (t.empty()) return false;
  for (char c : t)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::optional<std::string> raw_request_id(std::string_view body) {
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  std::size_t i = skip_blanks(body, 0);
  if (i >= body.size()) return std::nullopt;
  if (body[i] == '[') {
    i = skip_blanks(body, skip_value(body, skip_blanks(body, i + 1)));
    if (i >= body.size() || body[i] != ',') return std::nullopt;
    i = skip_blanks(body, i + 1);
    return std::string(body.substr(i, skip_value(body, i) - i));
  }
  if (body[i] != '{') return std::nullopt;
  i = skip_blanks(body, i + 1);
  while (i < body.size() && body[i] == '"') {
    const std::size_t key_end = skip_string(body, i);
    const std::string_view key = body.substr(i, key_end - i);
    i = skip_blanks(body, key_end);
    if (i >= body.size() || body[i] != ':') return std::nullopt;
    i = skip_blanks(body, i + 1);
    const std::size_t value_end = skip_value(body, i);
    if (names_id(key)) return std::string(body.substr(i, value_end - i));
    i = skip_blanks(body, value_end);
    if (i >= body.size() || body[i] != ',') break;
    i = skip_blanks(body, i + 1);
  }
  return std::nullopt;
}

std::expected<McpRequest, std::string> read_mcp_message(std::string_view body) {
  auto parsed = parse_json(body);
  if (!parsed) {
    // A repeated member is JSON, only no request.
    const bool syntax = parsed.error().kind == JsonError::Kind::Syntax;
    return std::unexpected(jsonrpc_error(RpcId(), syntax ? -32700 : -32600,
                                         (syntax ? "Parse error: " : "Invalid Request: ") + parsed.error().text()));
  }
  const JsonValue& v = *parsed;
  // An array is the request written positionally, four values from the marker on; one of request objects (or
  // none) is a batch.
  const bool positional = v.kind == JsonValue::Kind::Array && !v.items.empty() &&
                          v.items.front().kind == JsonValue::Kind::String;
  if (v.kind == JsonValue::Kind::Array && !positional)
    return std::unexpected(jsonrpc_error(
        RpcId(), -32600, "Invalid Request: batches are not supported; post each request as a message of its own"));
  if (v.kind != JsonValue::Kind::Object && !positional)
    return std::unexpected(jsonrpc_error(RpcId(), -32600, "Invalid Request: a message is a JSON object"));
  auto request = read_json_value<McpRequest>(v);
  if (!request)
    return std::unexpected(jsonrpc_error(RpcId(), -32600, "Invalid Request: " + request.error().text_with_path()));
  request->id_text = raw_request_id(body);
  return std::move(*request);
}

bool mcp_request_is_valid(const McpRequest& request) {
  if (request.jsonrpc != "2.0") return false;
  if (request.id_text && *request.id_text == "null") return false;
  if (!request.id) return true;
  const nlohmann::json& id = *request.id;
  if (id.is_string() || id.is_number_integer()) return true;
  // An integer past every number type is read as a float; its text says what it was.
  return id.is_number_float() && request.id_text && integer_text(*request.id_text);
}

namespace {

// The JSON types a catalogue schema allows, as bits.
enum TypeBits : unsigned {
  kString = 1,
  kNumber = 2,
  kInteger = 4,
  kBoolean = 8,
  kArray = 16,
  kObject = 32,
};

unsigned type_bit(std::string_view name) {
  if (name == "string") return kString;
  if (name == "number") return kNumber;
  if (name == "integer") return kInteger;
  if (name == "boolean") return kBoolean;
  if (name == "array") return kArray;
  if (name == "object") return kObject;
  return 0;
}

unsigned type_bits(const nlohmann::json& schema) {
  auto it = schema.find("type");
  if (it == schema.end()) return 0;
  if (it->is_string()) return type_bit(it->get_ref<const std::string&>());
  unsigned bits = 0;
  if (it->is_array())
    for (const auto& t : *it)
      if (t.is_string()) bits |= type_bit(t.get_ref<const std::string&>());
  return bits;
}

bool fits(const nlohmann::json& v, unsigned bits) {
  if (bits == 0 || v.is_null()) return true;
  if (v.is_string()) return bits & kString;
  if (v.is_boolean()) return bits & kBoolean;
  if (v.is_array()) return bits & kArray;
  if (v.is_object()) return bits & kObject;
  if (v.is_number_integer()) return bits & (kNumber | kInteger);
  if (v.is_number()) {
    const double d = v.get<double>();
    // Saturating: a whole float past every 64-bit integer (1e20) is refused as no integer the routes can hold.
    return (bits & kNumber) || ((bits & kInteger) && d == static_cast<double>(saturating_cast<long long>(d)));
  }
  return true;
}

std::string type_words(unsigned bits) {
  std::vector<std::string> words;
  if (bits & kString) words.emplace_back("a string");
  if (bits & (kNumber | kInteger)) words.emplace_back(bits & kNumber ? "a number" : "an integer");
  if (bits & kBoolean) words.emplace_back("a boolean");
  if (bits & kArray) words.emplace_back("an array");
  if (bits & kObject) words.emplace_back("an object");
  return fmt::format("{}", fmt::join(words, " or "));
}

struct ArgumentType {
  std::string key;
  unsigned bits = 0;
  unsigned item_bits = 0;  // of an array's elements; 0: any
};

struct ToolArguments {
  std::vector<ArgumentType> keys;
  std::vector<ArgumentType> required;
};

using ArgumentTypes = std::map<std::string, ToolArguments, std::less<>>;

// The top-level argument types of every tool, read once from the catalogue.
const ArgumentTypes& argument_types() {
  static const ArgumentTypes types = [] {
    ArgumentTypes out;
    auto catalogue = parse_generic(tool_catalogue_text());
    if (!catalogue) return out;
    for (const auto& tool : (*catalogue)["tools"]) {
      auto& args = out[tool.value("name", std::string())];
      const auto schema = tool.find("inputSchema");
      if (schema == tool.end() || !schema->contains("properties")) continue;
      for (const auto& [key, property] : (*schema)["properties"].items()) {
        ArgumentType t{key, type_bits(property), 0};
        if (auto items = property.find("items"); items != property.end()) t.item_bits = type_bits(*items);
        if (t.bits != 0) args.keys.push_back(std::move(t));
      }
      if (auto required = schema->find("required"); required != schema->end() && required->is_array())
        for (const auto& key : *required)
          if (key.is_string() && schema->at("properties").contains(key.get<std::string>()))
            args.required.push_back(
                {key.get<std::string>(), type_bits(schema->at("properties").at(key.get<std::string>())), 0});
    }
    return out;
  }();
  return types;
}

// The catalogue entry of a tool; the two hidden feature-lab aliases take run_feature_lab's arguments.
const ToolArguments* tool_arguments(std::string_view tool) {
  const auto& types = argument_types();
  const bool alias = tool == "analyze_feature_lab" || tool == "validate_features";
  auto it = types.find(alias ? std::string_view("run_feature_lab") : tool);
  return it == types.end() ? nullptr : &it->second;
}

}  // namespace

std::optional<std::string> missing_argument_error(std::string_view tool, const nlohmann::json& arguments) {
  const ToolArguments* args = tool_arguments(tool);
  if (!args) return std::nullopt;
  for (const ArgumentType& t : args->required) {
    const bool object = arguments.is_object();
    auto value = object ? arguments.find(t.key) : arguments.end();
    if (!object || value == arguments.end() || value->is_null())
      return fmt::format("{}: `{}` is required ({}).", tool, t.key, type_words(t.bits));
  }
  return std::nullopt;
}

std::optional<std::string> argument_type_error(std::string_view tool, const nlohmann::json& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  const ToolArguments* args = tool_arguments(tool);
  if (!args) return std::nullopt;
  for (const ArgumentType& t : args->keys) {
    auto value = arguments.find(t.key);
    if (value == arguments.end()) continue;
    if (!fits(*value, t.bits)) return fmt::format("{}: `{}` must be {}.", tool, t.key, type_words(t.bits));
    if (value->is_array() && t.item_bits != 0)
      for (const auto& item : *value)
        if (!fits(item, t.item_bits))
          return fmt::format("{}: every element of `{}` must be {}.", tool, t.key, type_words(t.item_bits));
  }
  return std::nullopt;
}

}  // namespace zeph
