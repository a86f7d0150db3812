// Help for writing strategies: the fixed schema of the entry/exit-rule document, two starter templates, and the
// verdict on a document before anything runs it.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>

#include "base/json_reader.h"
#include "engine/config.h"
#include "engine/feature_table.h"

namespace zeph {

class AppStateCli;

struct TemplateQuery {
  std::optional<std::string> type;
};
template <>
struct JsonRecord<TemplateQuery> {
  static constexpr std::string_view name = "TemplateQuery";
  static constexpr auto fields = std::make_tuple(json_field("type", &TemplateQuery::type));
};

nlohmann::json strategy_schema_document();
// The graph template for exactly "graph", the rules template otherwise.
nlohmann::json strategy_template_document(const TemplateQuery& query);
// The verdict object on a payload run-backtest would take: "valid" exactly when a run of it on the dataset whose
// rows and settings are given would start, else the refusal that run gives. No rows: nothing loaded, so feature
// names go unchecked.
nlohmann::json validate_strategy_document(const nlohmann::json& body, FeatureRowsView rows,
                                          const EngineConfig& config);
nlohmann::json validate_strategy_handler_cli(AppStateCli& state, const nlohmann::json& body);

}  // namespace zeph
