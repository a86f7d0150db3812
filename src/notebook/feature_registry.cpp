// Reading the Feature Lab registry for the notebook.
#include "notebook/feature_registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "notebook/logic_helpers.h"

using namespace std::string_view_literals;

namespace zeph {

using json = nlohmann::json;
using namespace notebook_detail;

// Takes two shapes: an object with an "entries" member, or an array whose single item is the entry
// list, so {"entries": [...]} and [[...]] read alike. Failure at any step gives an empty list, not
// an error.
std::vector<FeatureRegistryEntry> read_feature_registry(const std::filesystem::path& store) {
  struct Registry {
    std::vector<FeatureRegistryEntry> entries;
  };
  auto text = read_file(store_file_path(StoreFile::FeatureRegistry, store));
  if (!text) return {};
  auto doc = parse_json(*text);
  if (!doc) return {};
  const JsonValue* entries = nullptr;
  if (doc->kind == JsonValue::Kind::Object) {
    // A repeated key makes the registry unreadable, as any record.
    std::size_t seen = 0;
    for (const auto& m : doc->members)
      if (m.key == "entries") {
        ++seen;
        entries = &m.value;
      }
    if (seen > 1) return {};
    if (!entries) return {};
  } else if (doc->kind == JsonValue::Kind::Array) {
    if (doc->items.empty()) return {};
    if (doc->items.size() > 1) return {};
    entries = &doc->items[0];
  } else {
    return {};
  }
  // The list is read as a whole: when that fails, no entries are kept.
  auto list = read_json_value<std::vector<FeatureRegistryEntry>>(*entries);
  return list ? std::move(*list) : std::vector<FeatureRegistryEntry>{};
}

// ---------------------------------------------------------------- context pack

std::optional<json> feature_best_entry(const json& snapshot) {
  if (!snapshot.is_object()) return std::nullopt;
  auto pit = snapshot.find("response_profile");
  if (pit == snapshot.end()) return std::nullopt;
  const json& p = *pit;
  std::string f;
  if (auto it = snapshot.find("feature"); it != snapshot.end() && it->is_string()) f = it->get<std::string>();
  // Scans one list of the profile for the entry with the largest absolute mean forward return,
  // passing over entries without a numeric mean or a usable condition.
  auto pick = [&](const char* list, auto&& condition_of) -> std::optional<json> {
    if (!p.is_object()) return std::nullopt;
    auto it = p.find(list);
    if (it == p.end() || !it->is_array()) return std::nullopt;
    std::optional<json> best;
    double best_mag = 0.0;
    for (const json& e : *it) {
      if (!e.is_object()) continue;
      auto m = e.find("mean_forward_return_pct");
      if (m == e.end() || !m->is_number()) continue;
      auto cond = condition_of(e);
      if (!cond) continue;
      const double v = m->get<double>();
      // Magnitude decides, so a strong negative response can win, and a tie goes to the later
      // entry: of 1.2, -3.0 and 3.0 the last is kept.
      if (!best || std::fabs(v) >= best_mag) {
        best = json{{"condition", *cond}, {"mean_forward_return_pct", *m}};
        best_mag = std::fabs(v);
      }
    }
    return best;
  };
  auto cat = pick("categorical_groups", [](const json& e) -> std::optional<std::string> {
    auto c = e.find("condition");
    if (c == e.end() || !c->is_string()) return std::nullopt;
    return c->get<std::string>();
  });
  // Any usable categorical group takes precedence, even over a decile with a larger response.
  if (cat) return cat;
  return pick("decile_response", [&](const json& e) -> std::optional<std::string> {
    auto lo = e.find("feature_min");
    auto hi = e.find("feature_max");
    if (lo == e.end() || hi == e.end() || !lo->is_number() || !hi->is_number()) return std::nullopt;
    // Deciles carry no condition text of their own, so one is made from the bounds, both
    // inclusive.
    return fmt::format("{} >= {} && {} <= {}", f, plain_float(lo->get<double>()), f, plain_float(hi->get<double>()));
  });
}

// A card uses the feature when every run of the lower-cased name occurs somewhere in its title,
// family or summary, in any order. With runs "rsi" and "14", a card titled "14 bar RSI" matches.
bool feature_used_by_hypotheses(const std::vector<Hypothesis>& cards, std::string_view feature) {
  std::vector<std::string> runs;
  const std::string lower = to_lower_unicode(feature);
  for_each_run(lower, false, [&](std::string_view r) { runs.emplace_back(r); });
  // all_of over no runs is true, which would make every unarchived card a match.
  if (runs.empty()) return false;
  for (const Hypothesis& h : cards) {
    if (h.status == "archived"sv) continue;
    const std::string text = to_lower_unicode(h.title + " " + h.family + " " + h.summary);
    // A plain substring search, so a run also matches inside a longer word. All runs must be found
    // in the same card.
    if (std::all_of(runs.begin(), runs.end(), [&](const std::string& r) { return text.find(r) != std::string::npos; }))
      return true;
  }
  return false;
}

}  // namespace zeph
