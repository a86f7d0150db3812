// The checks on a stored RL model before it is used: the report holding it, its shape, its basket of symbols.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "reports/report.h"
#include "reports/rl_model.h"
#include "rl/routes.h"
#include "server/http.h"

namespace zeph {

class AppStateCli;

// A report's model, copied out under the reports lock after the file has been re-read if another process changed
// it; the failure is the answer to send.
struct FoundModel {
  RlModel model;
  std::string name;
  std::optional<ReportCosts> costs;
  nlohmann::json strategy_config;
};

std::expected<FoundModel, HttpResponse> find_model(AppStateCli& state, const std::string& id);

// The first name that appears twice, or "" when each appears once.
std::string duplicate_symbol(const std::vector<std::string>& names);

// The stored symbol names (string elements of `symbols`) and paths (elements with string `name` and `path`).
struct StoredBasket {
  std::vector<std::string> names;
  std::vector<RlSymbol> paths;
};

StoredBasket stored_basket(const nlohmann::json& config);

}  // namespace zeph
