// The checks on a stored RL model before it is used.
#include "rl/model_checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "reports/reports_store.h"
#include "rl/mlp.h"
#include "server/envelope.h"
#include "server/state.h"

namespace zeph {

using nlohmann::json;

// Fetches a report's model and reads the symbol basket out of its strategy configuration. The
// lookup runs inside with_current_reports and yields either a copy or the HTTP error to send: 404
// for an unknown id, 400 for a report without a usable model. A basket caller then passes the
// copied configuration to stored_basket and its names to duplicate_symbol.
std::expected<FoundModel, HttpResponse> find_model(AppStateCli& state, const std::string& id) {
  return with_current_reports(
      state.reports, reports_file_path(state.store),
      [&](const std::vector<Report>& list) -> std::expected<FoundModel, HttpResponse> {
        auto it = std::find_if(list.begin(), list.end(), [&](const Report& r) { return r.id == id; });
        if (it == list.end()) return std::unexpected(error_envelope(404, fmt::format("report '{}' not found", id)));
        if (!it->rl_model) return std::unexpected(error_envelope(400, "report has no RL model"));
        // Checked before the copy, so callers may index the weight lists and size windows without
        // testing the shape again.
        if (std::string why = rl_model_problem(*it->rl_model); !why.empty())
          return std::unexpected(
              error_envelope(400, fmt::format("RL model in report '{}' is malformed: {}", id, why)));
        // Copied out so that the result does not depend on the report list after the callback
        // ends.
        return FoundModel{it->rl_model->clone(), it->name, it->costs, it->strategy_config};
      });
}

// Compares each name with those before it, so for A, B, A the match is found at the third entry.
std::string duplicate_symbol(const std::vector<std::string>& names) {
  for (std::size_t i = 0; i < names.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (names[i] == names[j]) return names[i];
  return {};
}

// Elements of the wrong type are skipped without an error, and a configuration that is no object
// gives an empty basket. The two lists can differ in length and order, so a path has to be looked
// up by name, not by index.
StoredBasket stored_basket(const json& config) {
  StoredBasket out;
  if (!config.is_object()) return out;
  if (auto it = config.find("symbols"); it != config.end() && it->is_array())
    for (const json& v : *it)
      if (v.is_string()) out.names.push_back(v.get<std::string>());
  if (auto it = config.find("symbol_paths"); it != config.end() && it->is_array())
    for (const json& v : *it) {
      if (!v.is_object()) continue;
      auto name = v.find("name"), path = v.find("path"), features = v.find("features_path");
      if (name == v.end() || !name->is_string() || path == v.end() || !path->is_string()) continue;
      RlSymbol s{name->get<std::string>(), path->get<std::string>(), std::nullopt};
      if (features != v.end() && features->is_string()) s.features_path = features->get<std::string>();
      out.paths.push_back(std::move(s));
    }
  return out;
}

}  // namespace zeph
