#include "research/templates.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <queue>
#include <unordered_map>

#include "base/json_writer.h"
#include "research/placeholder_index.h"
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

// Whether it replaced anything.
bool replace_all(std::string& text, std::string_view from, std::string_view to, Budget& budget) {
  if (from.empty()) return false;
  if (budget.left && to.size() > from.size()) {
    std::size_t hits = 0;
    for (std::size_t p = text.find(from); p != std::string::npos; p = text.find(from, p + from.size())) ++hits;
    const std::size_t growth = to.size() - from.size();
    if (hits != 0 && (growth > *budget.left / hits || text.size() + hits * growth > *budget.left)) {
      budget.exceeded = true;
      return false;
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
  if (pos == 0) return false;
  out.append(text, pos, std::string::npos);
  text = std::move(out);
  return true;
}

bool is_word_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool string_has_placeholder(std::string_view s) {
  std::size_t i = 0;
  // Once no '}' follows a '{', none follows a later one: a long run of '{' is not searched to its end once for each.
  bool closes = true;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '{' && closes) {
      const std::size_t close = s.find('}', i + 1);
      if (close == std::string_view::npos) {
        closes = false;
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

bool holds_placeholder_byte(std::string_view s) { return s.find_first_of("{}$") != std::string_view::npos; }

// The placeholders of one template's parameters, and those of each of its texts once found: the template is filled
// in for every row of the grid. The template is neither changed nor moved while this is in use.
class TemplatePlaceholders {
 public:
  // `names` in byte order, as a grid or a parameter set holds them; each names a parameter by its place.
  explicit TemplatePlaceholders(std::vector<std::string_view> names) : names_(std::move(names)), index_(names_) {
    plain_names_ = std::none_of(names_.begin(), names_.end(), holds_placeholder_byte);
  }

  const std::vector<std::string_view>& names() const { return names_; }
  PlaceholderIndex& index() { return index_; }
  // No name holds a byte that placeholders are made of, so no placeholder can stand across another's edge.
  bool plain_names() const { return plain_names_; }

  // The parameter whose placeholder the whole of `s` is, the first in order when several are.
  std::optional<std::uint32_t> whole(std::string_view s) const {
    std::optional<std::uint32_t> first;
    auto consider = [&](std::string_view name) {
      const auto it = std::lower_bound(names_.begin(), names_.end(), name);
      if (it == names_.end() || *it != name) return;
      const auto at = static_cast<std::uint32_t>(it - names_.begin());
      if (!first || at < *first) first = at;
    };
    if (s.size() >= 4 && s.starts_with("{{") && s.ends_with("}}")) consider(s.substr(2, s.size() - 4));
    if (s.size() >= 2 && s.front() == '{' && s.back() == '}') consider(s.substr(1, s.size() - 2));
    if (!s.empty() && s.front() == '$') consider(s.substr(1));
    return first;
  }

  // The placeholders of a text of the template, found once for every row (see PlaceholderIndex::disjoint_hits).
  const std::optional<std::vector<PlaceholderIndex::Hit>>& hits(const std::string& text) {
    auto it = hits_.find(&text);
    if (it == hits_.end()) it = hits_.emplace(&text, index_.disjoint_hits(text)).first;
    return it->second;
  }

  // Whether a text of `value`, at any depth, holds a placeholder of each parameter.
  std::vector<char> placed_in(const nlohmann::json& value) {
    std::vector<char> placed(names_.size(), 0);
    std::vector<std::uint32_t> found;
    mark_placed(value, found);
    for (const std::uint32_t p : found) placed[p] = 1;
    return placed;
  }

 private:
  void mark_placed(const nlohmann::json& value, std::vector<std::uint32_t>& found) {
    if (value.is_object() || value.is_array()) {
      for (const auto& e : value) mark_placed(e, found);
    } else if (value.is_string()) {
      index_.params_in(value.get_ref<const std::string&>(), found);
    }
  }

  std::vector<std::string_view> names_;
  PlaceholderIndex index_;
  bool plain_names_ = true;
  std::unordered_map<const std::string*, std::optional<std::vector<PlaceholderIndex::Hit>>> hits_;
};

std::vector<std::string_view> names_of(const auto& named) {
  std::vector<std::string_view> names;
  names.reserve(named.size());
  for (const auto& [name, value] : named) names.emplace_back(name);
  return names;
}

// One row's values by the parameters' places, and their texts, each made when first needed.
class RowValues {
 public:
  explicit RowValues(const ParameterSet& params) : texts_(params.size()) {
    values_.reserve(params.size());
    for (const auto& [name, v] : params) values_.push_back(&v);
  }
  const nlohmann::json& value(std::uint32_t p) const { return *values_[p]; }
  const std::string& text(std::uint32_t p) {
    if (!texts_[p]) texts_[p] = rendered(*values_[p]);
    return *texts_[p];
  }

 private:
  std::vector<const nlohmann::json*> values_;
  std::vector<std::optional<std::string>> texts_;
};

// The text with its placeholders replaced parameter by parameter in name order, each one's three forms in turn: a
// value may hold, or make with the text beside it, a placeholder of a parameter after it, which that one then
// fills. Only the parameters found in the text at their turn are looked for.
std::optional<std::string> fill_in_turn(std::string_view s, TemplatePlaceholders& placeholders, RowValues& row,
                                        Budget& budget) {
  std::string t(s);
  std::vector<std::uint32_t> found;
  placeholders.index().params_in(t, found);
  std::priority_queue<std::uint32_t, std::vector<std::uint32_t>, std::greater<>> pending(found.begin(), found.end());
  std::uint32_t next = 0;
  while (!pending.empty()) {
    const std::uint32_t p = pending.top();
    pending.pop();
    if (p < next) continue;
    next = p + 1;
    bool changed = false;
    for (const std::string& form : param_placeholder_patterns(placeholders.names()[p])) {
      changed |= replace_all(t, form, row.text(p), budget);
      if (budget.exceeded) return std::nullopt;
    }
    if (!changed) continue;
    found.clear();
    placeholders.index().params_in(t, found);
    for (const std::uint32_t q : found)
      if (q >= next) pending.push(q);
  }
  return t;
}

// The same text in one pass, when that is sure to give what fill_in_turn gives: the placeholders share no byte,
// neither the names nor the values put in hold a byte that placeholders are made of, the budget holds at every
// step as fill_in_turn takes them, and no placeholder stands in the result (none was made across a value's edge).
// Nothing otherwise.
std::optional<std::string> fill_at_once(std::string_view s, const std::vector<PlaceholderIndex::Hit>& hits,
                                        TemplatePlaceholders& placeholders, RowValues& row, const Budget& budget) {
  for (const PlaceholderIndex::Hit& h : hits)
    if (holds_placeholder_byte(row.text(h.param))) return std::nullopt;
  if (budget.left) {
    // Each parameter's forms in turn: how many of each stand in the text, and the length after each replacement.
    std::vector<std::pair<std::uint32_t, std::uint8_t>> steps;
    steps.reserve(hits.size());
    for (const PlaceholderIndex::Hit& h : hits) steps.emplace_back(h.param, h.form);
    std::sort(steps.begin(), steps.end());
    std::size_t size = s.size();
    for (std::size_t i = 0; i < steps.size();) {
      std::size_t j = i;
      while (j < steps.size() && steps[j] == steps[i]) ++j;
      const std::size_t count = j - i;
      const std::size_t from = param_placeholder_patterns(placeholders.names()[steps[i].first])[steps[i].second].size();
      const std::size_t to = row.text(steps[i].first).size();
      if (to > from && ((to - from) > *budget.left / count || size + count * (to - from) > *budget.left))
        return std::nullopt;
      size = size + count * to - count * from;
      i = j;
    }
  }
  std::string out;
  std::size_t at = 0;
  for (const PlaceholderIndex::Hit& h : hits) {
    out.append(s, at, h.start - at);
    out += row.text(h.param);
    at = h.start + h.length;
  }
  out.append(s, at);
  if (placeholders.index().any_in(out)) return std::nullopt;
  return out;
}

nlohmann::json substitute(const nlohmann::json& value, TemplatePlaceholders& placeholders, RowValues& row,
                          Budget& budget) {
  if (budget.exceeded) return nullptr;
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = substitute(*it, placeholders, row, budget);
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : value) out.push_back(substitute(e, placeholders, row, budget));
    return out;
  }
  if (!value.is_string()) return value;
  const std::string& s = value.get_ref<const std::string&>();
  // Every placeholder holds '{' or '$': a text without either is kept as it is, and no room is made for it.
  if (s.find_first_of("{$") == std::string::npos) return s;
  if (const std::optional<std::uint32_t> p = placeholders.whole(s)) return row.value(*p);
  const auto& hits = placeholders.hits(s);
  if (hits && hits->empty()) return s;
  if (hits && placeholders.plain_names())
    if (std::optional<std::string> once = fill_at_once(s, *hits, placeholders, row, budget)) return std::move(*once);
  std::optional<std::string> filled = fill_in_turn(s, placeholders, row, budget);
  if (!filled) return nullptr;
  return std::move(*filled);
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

// One row's document: the working document filled in, with each parameter written under its own name.
nlohmann::json apply(const nlohmann::json& working, TemplatePlaceholders& placeholders, const ParameterSet& params,
                     Budget& budget) {
  RowValues row(params);
  nlohmann::json out = substitute(working, placeholders, row, budget);
  if (out.is_object()) {
    for (const auto& [name, v] : params) out[name] = v;
    if (holds_rule_keys(out)) out.erase("strategy_json");
  }
  return out;
}

// The parameters written into every row under their own names although the working document holds no such key
// and fills them in as placeholders.
std::vector<std::string> rendering_keys_of(const nlohmann::json& working, TemplatePlaceholders& placeholders) {
  std::vector<std::string> keys;
  if (!working.is_object()) return keys;
  const std::vector<char> placed = placeholders.placed_in(working);
  for (std::size_t p = 0; p < placed.size(); ++p) {
    const std::string_view name = placeholders.names()[p];
    if (placed[p] && !working.contains(name)) keys.emplace_back(name);
  }
  return keys;
}

std::optional<std::vector<GridRow>> expand(const nlohmann::json& tmpl, const ParameterGrid& grid, Budget& budget) {
  std::vector<ParameterSet> sets(1);
  for (const auto& [name, values] : grid) {
    std::vector<ParameterSet> next;
    next.reserve(sets.size() * std::max<std::size_t>(1, values.size()));
    for (ParameterSet& set : sets)
      for (std::size_t k = 0; k < values.size(); ++k) {
        // The last value takes the set itself: a grid of many one-value parameters is not copied once per name.
        ParameterSet row = k + 1 == values.size() ? std::move(set) : set;
        row.emplace_hint(row.end(), name, values[k]);
        next.push_back(std::move(row));
      }
    sets = std::move(next);
  }
  nlohmann::json unwrapped;
  const nlohmann::json& working = working_document(tmpl, unwrapped);
  TemplatePlaceholders placeholders(names_of(grid));
  const std::vector<std::string> rendering_keys = rendering_keys_of(working, placeholders);
  std::vector<GridRow> rows;
  rows.reserve(sets.size());
  for (ParameterSet& set : sets) {
    nlohmann::json strategy = apply(working, placeholders, set, budget);
    if (budget.exceeded) return std::nullopt;
    if (budget.left) {
      const std::size_t size = to_json(strategy).size();
      if (size > *budget.left) return std::nullopt;
      *budget.left -= size;
    }
    rows.push_back({std::move(strategy), std::move(set), 0, rendering_keys});
  }
  return rows;
}

}  // namespace

nlohmann::json substitute_placeholders_in_value(const nlohmann::json& value, const ParameterSet& params) {
  Budget unbounded;
  TemplatePlaceholders placeholders(names_of(params));
  RowValues row(params);
  return substitute(value, placeholders, row, unbounded);
}

nlohmann::json apply_params_to_template(const nlohmann::json& tmpl, const ParameterSet& params) {
  Budget unbounded;
  nlohmann::json unwrapped;
  const nlohmann::json& working = working_document(tmpl, unwrapped);
  TemplatePlaceholders placeholders(names_of(params));
  return apply(working, placeholders, params, unbounded);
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
  TemplatePlaceholders placeholders(names_of(grid));
  const std::vector<char> placed = placeholders.placed_in(working);
  std::vector<UnplacedParameter> out;
  std::size_t p = 0;
  for (const auto& [name, values] : grid) {
    if (!placed[p++]) out.push_back({name, working.is_object() && working.contains(name)});
  }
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
