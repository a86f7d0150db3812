// Strategy templates over a parameter grid: the cartesian product of the grid, placeholders in the template's
// strings replaced by each row's values, and the check that finds placeholders left over.
#pragma once

#include <array>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zeph {

using ParameterGrid = std::map<std::string, std::vector<nlohmann::json>>;
using ParameterSet = std::map<std::string, nlohmann::json>;

struct GridRow {
  nlohmann::json strategy;
  ParameterSet params;
  std::size_t template_index = 0;  // the template it was made from, in the request's list
  // The parameters written into `strategy` under their own names although the template holds no such key and fills
  // them in as placeholders: the template meant their values, so these keys are the rendering's, not its sender's.
  std::vector<std::string> rendering_keys;
};

// "{{name}}", "{name}", "$name", in that order.
std::array<std::string, 3> param_placeholder_patterns(std::string_view name);

nlohmann::json substitute_placeholders_in_value(const nlohmann::json& value, const ParameterSet& params);
nlohmann::json apply_params_to_template(const nlohmann::json& tmpl, const ParameterSet& params);
// Rows in nested-loop order, the last name in byte order varying fastest.
std::vector<GridRow> expand_parameter_grid(const nlohmann::json& tmpl, const ParameterGrid& grid);
bool value_has_unresolved_placeholders(const nlohmann::json& value);

// A grid parameter that no placeholder of a template uses: its value is written into every row all the same, under
// its own name. `held` when the template (the document under its `strategy_json` wrapper) has that key itself.
struct UnplacedParameter {
  std::string name;
  bool held = false;
};
// The grid's parameters, in name order, that no placeholder of the template uses.
std::vector<UnplacedParameter> unplaced_parameters(const nlohmann::json& tmpl, const ParameterGrid& grid);

// The expansion with a byte budget shared by every document it makes (their compact JSON text): nothing when the
// documents would outgrow it. A text replacement is refused before its result is built.
std::optional<std::vector<GridRow>> expand_parameter_grid_within(const nlohmann::json& tmpl, const ParameterGrid& grid,
                                                                 std::size_t& budget);

}  // namespace zeph
