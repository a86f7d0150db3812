// Help for writing strategies: the fixed schema of the entry/exit-rule document, two starter templates, and the
// verdict on a document before anything runs it.
#pragma once

#include <array>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>

#include "base/json_reader.h"
#include "engine/bar.h"
#include "engine/config.h"
#include "engine/feature_table.h"

namespace zeph {

class AppStateCli;
struct DocumentSource;

// The two starter documents, named as the agent tool's `template_type` names them: any other name is refused by
// the query reader, so a misspelt "grpah" never hands back the other template as if asked for.
enum class TemplateType { Rules, Graph };
template <>
struct JsonEnum<TemplateType> {
  static constexpr std::array names{std::pair{TemplateType::Rules, std::string_view("rules")},
                                    std::pair{TemplateType::Graph, std::string_view("graph")}};
};

struct TemplateQuery {
  std::optional<TemplateType> type;
};
template <>
struct JsonRecord<TemplateQuery> {
  static constexpr std::string_view name = "TemplateQuery";
  static constexpr auto fields = std::make_tuple(json_field("type", &TemplateQuery::type));
};

nlohmann::json strategy_schema_document();
// The graph template for "graph", the rules template for "rules" or no type.
nlohmann::json strategy_template_document(const TemplateQuery& query);
// The verdict object on a payload run-backtest would take: "valid" exactly when a run of it on the dataset whose
// bars, rows and settings are given would start, else the refusal that run gives. No rows: nothing loaded, so
// feature names go unchecked (and levels, without bars). `source`: the text the payload was sent in, where a
// refusal points.
nlohmann::json validate_strategy_document(const nlohmann::json& body, std::span<const Bar> bars, FeatureRowsView rows,
                                          const EngineConfig& config, const DocumentSource* source = nullptr);
nlohmann::json validate_strategy_handler_cli(AppStateCli& state, const nlohmann::json& body,
                                             const DocumentSource* source = nullptr);

}  // namespace zeph
