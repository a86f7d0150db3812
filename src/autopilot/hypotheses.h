// The autopilot's fixed hypothesis space: twelve classic rules strategies over the default indicator columns,
// the same for every run and every dataset.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

namespace zeph {

// One hypothesis record: classification "PENDING", description = title, and a copy of the strategy document.
nlohmann::json hypothesis(std::string_view id, std::string_view family, std::string_view title,
                          std::string_view rationale, const nlohmann::json& strategy);

// H01 to H12, in that order.
std::vector<nlohmann::json> quick_hypotheses();

}  // namespace zeph
