// The agent context pack: active cards, top, rejected and robust reports, next experiments and lineage insights.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json_writer.h"
#include "notebook/feature_registry.h"
#include "notebook/map.h"
#include "notebook/notebook.h"
#include "reports/report.h"

namespace zeph {

// The cards and reports shown point into the lists the pack was built from: write it out before those lists change.
struct AgentContextPack {
  std::int64_t generated_at = 0;
  std::string objective;
  nlohmann::json research_plan = nlohmann::json::object();
  std::vector<std::string> constraints;
  std::vector<const Hypothesis*> active_hypotheses;
  std::vector<const Report*> top_reports;
  std::vector<const Report*> rejected_patterns;
  std::vector<const Report*> robust_candidates;
  std::vector<std::string> next_experiments;
  nlohmann::json metric_summary = nlohmann::json::object();
  nlohmann::json lineage_insights = nlohmann::json::object();
  std::vector<nlohmann::json> promoted_features;
};

// The wire form: a generic value, so every object in it (embedded reports and cards too) has sorted keys.
nlohmann::json agent_context_pack_to_generic(const AgentContextPack& pack);
void write_json(JsonWriter& w, const AgentContextPack& pack);

// Built afresh from the lists (store order) and the registry file of `store`; changes nothing.
AgentContextPack build_agent_context_pack(const std::vector<Report>& reports, const std::vector<Hypothesis>& cards,
                                          const std::filesystem::path& store = store_dir(),
                                          const HypothesisMap* map = nullptr);
// `map`, when given, is a map built from these same lists (an unfiltered one or not): a caller that builds both
// classifies the reports and weighs lineage once. The pack reads its family labels and lineage figures, and fills
// in the figures the map did not need, so it is not shared with another thread meanwhile.
AgentContextPack build_agent_context_pack(const std::vector<Report>& reports, const std::vector<Hypothesis>& cards,
                                          const std::vector<FeatureRegistryEntry>& registry, std::int64_t now_s,
                                          const HypothesisMap* map = nullptr);

}  // namespace zeph
