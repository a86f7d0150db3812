#include "research/templates.h"

#include <algorithm>

#include "base/json_writer.h"
#include "strategy/json_rules.h"

namespace zeph {
namespace {

// A value as it reads inside a longer text: strings without quotes, everything else as compact JSON.
std::string rendered(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  return to_json(v);
}

struct Budget {
  std::size_t* left = nullptr;  // null: unbounded
  bool exceeded = false;
};

void replace_all(std::string& text, std::string_view from, std::string_view to, Budget& budget) {
  if (from.empty()) return;
  if (budget.left && to.size() > from.size()) {
    std::size_t hits = 0;
    for (std::size_t p = text.find(from); p != std::string::npos; p = text.find(from, p + from.size())) ++hits;
    const std::size_t growth = to.size() - from.size();
    if (hits != 0 && (growth > *budget.left / hits || text.size() + hits * growth > *budget.left)) {
      budget.exceeded = true;
      return;
    }
  }
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  if (pos == 0) return;
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

bool is_word_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool string_has_placeholder(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '{') {
      const std::size_t close = s.find('}', i + 1);
      if (close == std::string_view::npos) {
        ++i;
        continue;
      }
      std::string_view inner = s.substr(i + 1, close - i - 1);
      while (!inner.empty() && inner.front() == '{') inner.remove_prefix(1);
      while (!inner.empty() && inner.back() == '{') inner.remove_suffix(1);
      while (!inner.empty() && inner.front() == '}') inner.remove_prefix(1);
      while (!inner.empty() && inner.back() == '}') inner.remove_suffix(1);
      if (!inner.empty() && std::all_of(inner.begin(), inner.end(), [](char b) { return is_word_byte(b); }))
        return true;
      i = close + 1;
    } else if (c == '$') {
      if (i + 1 == s.size()) return false;
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next == '_' || (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z')) return true;
      ++i;
    } else {
      ++i;
    }
  }
  return false;
}

}  // namespace

std::array<std::string, 3> param_placeholder_patterns(std::string_view name) {
  const std::string n(name);
  return {"{{" + n + "}}", "{" + n + "}", "$" + n};
}

namespace {

nlohmann::json substitute(const nlohmann::json& value, const ParameterSet& params, Budget& budget) {
  if (budget.exceeded) return nullptr;
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = substitute(*it, params, budget);
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : value) out.push_back(substitute(e, params, budget));
    return out;
  }
  if (!value.is_string()) return value;
  const std::string& s = value.get_ref<const std::string&>();
  for (const auto& [name, v] : params)
    for (const std::string& form : param_placeholder_patterns(name))
      if (s == form) return v;
  std::string t = s;
  for (const auto& [name, v] : params) {
    const std::string text = rendered(v);
    for (const std::string& form : param_placeholder_patterns(name)) {
      replace_all(t, form, text, budget);
      if (budget.exceeded) return nullptr;
    }
  }
  return t;
}

// Whether a text of `value` (at any depth) holds one of the placeholders of `name`.
bool names_placeholder(const nlohmann::json& value, const std::string& name) {
  if (value.is_object() || value.is_array()) {
    for (const auto& e : value)
      if (names_placeholder(e, name)) return true;
    return false;
  }
  if (!value.is_string()) return false;
  const std::string& s = value.get_ref<const std::string&>();
  for (const std::string& form : param_placeholder_patterns(name))
    if (s.find(form) != std::string::npos) return true;
  return false;
}

// The document the placeholders are filled in: the one under `strategy_json` (with the wrapper's other keys where it
// lacks them) when the template wraps a strategy there, else the template itself. `unwrapped` holds it when made.
const nlohmann::json& working_document(const nlohmann::json& tmpl, nlohmann::json& unwrapped) {
  if (!tmpl.is_object()) return tmpl;
  auto inner = tmpl.find("strategy_json");
  if (inner == tmpl.end() || !inner->is_object() || !(holds_rule_keys(*inner) || inner->contains("nodes"))) return tmpl;
  unwrapped = *inner;
  for (auto it = tmpl.begin(); it != tmpl.end(); ++it)
    if (it.key() != "strategy_json" && !unwrapped.contains(it.key())) unwrapped[it.key()] = *it;
  return unwrapped;
}

nlohmann::json apply(const nlohmann::json& tmpl, const ParameterSet& params, Budget& budget,
                     std::vector<std::string>* rendering_keys = nullptr) {
  nlohmann::json unwrapped;
  const nlohmann::json* working = &working_document(tmpl, unwrapped);
  nlohmann::json out = substitute(*working, params, budget);
  if (out.is_object()) {
    for (const auto& [name, v] : params) {
      if (rendering_keys && working->is_object() && !working->contains(name) && names_placeholder(*working, name))
        rendering_keys->push_back(name);
      out[name] = v;
    }
    if (holds_rule_keys(out)) out.erase("strategy_json");
  }
  return out;
}

std::optional<std::vector<GridRow>> expand(const nlohmann::json& tmpl, const ParameterGrid& grid, Budget& budget) {
  std::vector<ParameterSet> sets(1);
  for (const auto& [name, values] : grid) {
    std::vector<ParameterSet> next;
    next.reserve(sets.size() * std::max<std::size_t>(1, values.size()));
    for (const ParameterSet& set : sets)
      for (const nlohmann::json& v : values) {
        ParameterSet row = set;
        row[name] = v;
        next.push_back(std::move(row));
      }
    sets = std::move(next);
  }
  std::vector<GridRow> rows;
  rows.reserve(sets.size());
  for (ParameterSet& set : sets) {
    std::vector<std::string> rendering_keys;
    nlohmann::json strategy = apply(tmpl, set, budget, &rendering_keys);
    if (budget.exceeded) return std::nullopt;
    if (budget.left) {
      const std::size_t size = to_json(strategy).size();
      if (size > *budget.left) return std::nullopt;
      *budget.left -= size;
    }
    rows.push_back({std::move(strategy), std::move(set), 0, std::move(rendering_keys)});
  }
  return rows;
}

}  // namespace

nlohmann::json substitute_placeholders_in_value(const nlohmann::json& value, const ParameterSet& params) {
  Budget unbounded;
  return substitute(value, params, unbounded);
}

nlohmann::json apply_params_to_template(const nlohmann::json& tmpl, const ParameterSet& params) {
  Budget unbounded;
  return apply(tmpl, params, unbounded);
}

std::vector<GridRow> expand_parameter_grid(const nlohmann::json& tmpl, const ParameterGrid& grid) {
  Budget unbounded;
  return std::move(*expand(tmpl, grid, unbounded));
}

std::optional<std::vector<GridRow>> expand_parameter_grid_within(const nlohmann::json& tmpl, const ParameterGrid& grid,
                                                                 std::size_t& budget) {
  Budget b{&budget};
  return expand(tmpl, grid, b);
}

std::vector<UnplacedParameter> unplaced_parameters(const nlohmann::json& tmpl, const ParameterGrid& grid) {
  nlohmann::json unwrapped;
  const nlohmann::json& working = working_document(tmpl, unwrapped);
  std::vector<UnplacedParameter> out;
  for (const auto& [name, values] : grid)
    if (!names_placeholder(working, name)) out.push_back({name, working.is_object() && working.contains(name)});
  return out;
}

bool value_has_unresolved_placeholders(const nlohmann::json& value) {
  if (value.is_object() || value.is_array()) {
    for (const auto& e : value)
      if (value_has_unresolved_placeholders(e)) return true;
    return false;
  }
  return value.is_string() && string_has_placeholder(value.get_ref<const std::string&>());
}

}  // namespace zeph
