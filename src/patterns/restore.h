// Rebuilding a pattern experiment's feature column before its report runs again (open, equity, drift check): the
// report routes call this through their hook, so they need not depend on the pattern code.
#pragma once

#include <expected>
#include <string>

#include "reports/report.h"

namespace zeph {

class AppStateCli;

// For a report whose research kind is "pattern_experiment" (the caller has checked that): re-materialises its
// stored pattern spec into the loaded dataset, replacing a column of the same name. Nothing, or the failure text.
std::expected<void, std::string> restore_pattern_report_feature(AppStateCli& state, const Report& report);

}  // namespace zeph
