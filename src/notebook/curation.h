// Curation: archiving duplicate and evidence-free cards, and the curation brief among the canvas notes.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "notebook/notebook.h"
#include "reports/report.h"

namespace zeph {

std::string normalize_hypothesis_key(const Hypothesis& card);
// Archives duplicates and evidence-free cards, replaces the curation brief at the front of the notes; returns the
// curation result.
nlohmann::json curate_hypotheses_and_notes(const std::vector<Report>& reports, std::vector<Hypothesis>& cards,
                                           std::vector<CanvasNote>& notes, std::int64_t now_s);

}  // namespace zeph
