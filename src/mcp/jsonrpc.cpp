// What makes a message a JSON-RPC 2.0 request, the id's text as the agent wrote it, and the argument types the
// catalogue declares.
#include <fmt/format.h>

#include "base/json_reader.h"
#include "base/json_scan.h"
#include "base/json_writer.h"
#include "base/numeric.h"
#include "mcp/dispatcher.h"

namespace zeph {
namespace {

using json_scan::skip_blanks;
using json_scan::skip_string;
using json_scan::skip_value;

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

namespace {

// The answer to JSON that is no request. A fault inside the params (a key given twice in a tool's arguments, a
// number past the double range) is the call's own mistake: answered on its id, when the id reads as one, so the
// agent waiting on it hears which value it was.
std::string refused_message(std::string_view body, const JsonError& e) {
  const bool in_params = e.path == "params" || e.path.starts_with("params.") || e.path.starts_with("params[");
  std::optional<std::string> raw_id = in_params ? raw_request_id(body) : std::nullopt;
  if (raw_id) {
    auto id = parse_json(*raw_id);
    if (!id || !(id->kind == JsonValue::Kind::String || integer_text(*raw_id))) raw_id.reset();
  }
  if (!raw_id) return jsonrpc_error(RpcId(), -32600, "Invalid Request: " + e.text_with_path());
  return jsonrpc_error(RpcId::verbatim(*raw_id), -32602, "Invalid params: " + e.text_with_path());
}

}  // namespace

std::expected<McpRequest, std::string> read_mcp_message(std::string_view body) {
  auto parsed = parse_json(body);
  if (!parsed && parsed.error().kind == JsonError::Kind::Syntax)
    return std::unexpected(jsonrpc_error(RpcId(), -32700, "Parse error: " + parsed.error().text()));
  if (!parsed) return std::unexpected(refused_message(body, parsed.error()));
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
  // The message's keys beside its four are kept for a tool that deletes, which refuses them.
  std::vector<std::string> beside_params;
  auto request = read_json_value<McpRequest>(v, {}, &beside_params);
  if (!request) return std::unexpected(refused_message(body, request.error()));
  request->id_text = raw_request_id(body);
  const JsonValue* params = positional ? (v.items.size() > 3 ? &v.items[3] : nullptr) : v.find("params");
  if (request->method == "tools/call") {
    request->unread_keys.message = std::move(beside_params);
    if (params && params->kind == JsonValue::Kind::Object)
      for (const JsonValue::Member& m : params->members)
        if (m.key != "name" && m.key != "arguments" && m.key != "_meta") request->unread_keys.params.push_back(m.key);
  }
  const JsonValue* arguments = params && params->kind == JsonValue::Kind::Object ? params->find("arguments") : nullptr;
  // Taken out of the parsed message, which is ours and read no further: no copy of a large call's arguments.
  if (arguments && arguments->kind == JsonValue::Kind::Object)
    request->arguments_sent = std::make_shared<const JsonValue>(std::move(const_cast<JsonValue&>(*arguments)));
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

// The catalogue's schemas, parsed once; each tool's argument check reads its own.
const nlohmann::json& catalogue_tools() {
  static const nlohmann::json tools = [] {
    auto catalogue = parse_generic(tool_catalogue_text());
    return catalogue ? (*catalogue)["tools"] : nlohmann::json::array();
  }();
  return tools;
}

// The input schema of a tool; the two hidden feature-lab aliases take run_feature_lab's arguments.
const nlohmann::json* tool_schema(std::string_view tool) {
  const bool alias = tool == "analyze_feature_lab" || tool == "validate_features";
  const std::string_view name = alias ? std::string_view("run_feature_lab") : tool;
  for (const auto& t : catalogue_tools()) {
    auto n = t.find("name");
    if (n == t.end() || !n->is_string() || n->get_ref<const std::string&>() != name) continue;
    auto schema = t.find("inputSchema");
    return schema == t.end() ? nullptr : &*schema;
  }
  return nullptr;
}

std::string json_text(const nlohmann::json& v) {
  std::string out;
  JsonWriter w(out);
  w.value(v);
  return out;
}

// What a value breaks of its schema (type, enum, minimum; then the same for its members and elements), as the end
// of the refusal after "{tool}: "; nothing when it keeps every rule. `path` names the value as the agent wrote it.
// A null is an absent value and breaks nothing.
std::optional<std::string> schema_error(const nlohmann::json& v, const nlohmann::json& schema, const std::string& path,
                                        bool element) {
  if (v.is_null() || !schema.is_object()) return std::nullopt;
  // Spelled only for a refusal: every element of a long list is checked under its list's path, which a key the
  // agent chose can make as long as the message.
  const auto subject = [&] { return element ? fmt::format("every element of `{}`", path) : fmt::format("`{}`", path); };
  if (const unsigned bits = type_bits(schema); !fits(v, bits))
    return fmt::format("{} must be {}.", subject(), type_words(bits));
  if (auto allowed = schema.find("enum"); allowed != schema.end() && allowed->is_array()) {
    bool listed = false;
    for (const auto& a : *allowed) listed = listed || a == v;
    if (!listed) {
      std::vector<std::string> words;
      for (const auto& a : *allowed) words.push_back(json_text(a));
      return fmt::format("{} must be one of {}.", subject(), fmt::join(words, ", "));
    }
  }
  if (v.is_number()) {
    const double d = v.get<double>();
    if (auto min = schema.find("minimum"); min != schema.end() && min->is_number() && !(d >= min->get<double>()))
      return fmt::format("{} must be at least {}.", subject(), json_text(*min));
    if (auto min = schema.find("exclusiveMinimum");
        min != schema.end() && min->is_number() && !(d > min->get<double>()))
      return fmt::format("{} must be greater than {}.", subject(), json_text(*min));
  }
  if (v.is_array()) {
    if (auto items = schema.find("items"); items != schema.end())
      for (std::size_t i = 0; i < v.size(); ++i) {
        // A scalar element is named with its list; an element's member by its place.
        const bool scalar = !v[i].is_object();
        auto wrong = scalar ? schema_error(v[i], *items, path, true)
                            : schema_error(v[i], *items, fmt::format("{}[{}]", path, i), false);
        if (wrong) return wrong;
      }
  }
  if (v.is_object()) {
    auto properties = schema.find("properties");
    auto rest = schema.find("additionalProperties");
    for (const auto& [key, member] : v.items()) {
      const nlohmann::json* rule = nullptr;
      if (properties != schema.end() && properties->is_object() && properties->contains(key))
        rule = &properties->at(key);
      else if (rest != schema.end() && rest->is_object())
        rule = &*rest;
      if (!rule) continue;
      if (auto wrong = schema_error(member, *rule, path.empty() ? key : path + "." + key, false)) return wrong;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> missing_argument_error(std::string_view tool, const nlohmann::json& arguments) {
  const nlohmann::json* schema = tool_schema(tool);
  if (!schema) return std::nullopt;
  auto required = schema->find("required");
  auto properties = schema->find("properties");
  if (required == schema->end() || !required->is_array() || properties == schema->end()) return std::nullopt;
  for (const auto& key : *required) {
    if (!key.is_string() || !properties->contains(key.get<std::string>())) continue;
    const std::string& name = key.get_ref<const std::string&>();
    auto value = arguments.is_object() ? arguments.find(name) : arguments.end();
    if (!arguments.is_object() || value == arguments.end() || value->is_null())
      return fmt::format("{}: `{}` is required ({}).", tool, name, type_words(type_bits(properties->at(name))));
  }
  return std::nullopt;
}

std::vector<std::string> unlisted_arguments(std::string_view tool, const nlohmann::json& arguments) {
  std::vector<std::string> out;
  const nlohmann::json* schema = tool_schema(tool);
  if (!schema || !arguments.is_object()) return out;
  // A schema that takes further keys has its tool read them.
  if (auto rest = schema->find("additionalProperties");
      rest != schema->end() && (rest->is_object() || (rest->is_boolean() && rest->get<bool>())))
    return out;
  auto properties = schema->find("properties");
  for (const auto& [key, value] : arguments.items())
    if (properties == schema->end() || !properties->is_object() || !properties->contains(key)) out.push_back(key);
  return out;
}

std::optional<std::string> argument_type_error(std::string_view tool, const nlohmann::json& arguments) {
  const nlohmann::json* schema = tool_schema(tool);
  if (!schema || !arguments.is_object()) return std::nullopt;
  if (auto wrong = schema_error(arguments, *schema, "", false)) return fmt::format("{}: {}", tool, *wrong);
  return std::nullopt;
}

}  // namespace zeph
