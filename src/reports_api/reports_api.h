// The report routes of the research server: the archive read and changed over HTTP, re-runs of archived reports
// (open on the dashboard, equity curve, drift check), the agents' inventory and pruning. Every handler does its work
// on the blocking pool: each one reads or rewrites the store files, and the re-runs take a dataset snapshot and hold
// no state lock while they run.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "reports/report.h"
#include "server/http.h"
#include "server/route_table.h"

namespace zeph {

class AppStateCli;

// What later subsystems lend the report routes. An empty hook keeps the built-in behaviour: a pattern experiment
// cannot be restored yet, and drift notes go nowhere.
struct ReportHooks {
  // Rebuilds a pattern experiment's feature column in the loaded dataset.
  std::function<std::expected<void, std::string>(AppStateCli&, const Report&)> restore_pattern_feature;
  // Told of every drifted or broken verdict: the report as selected, the verdict, its stamp. Must return at once.
  std::function<void(const Report&, const std::string&, const nlohmann::json&)> drift_note;
};

inline constexpr std::string_view kPatternRestoreMissing =
    "Pattern feature restore is not available in this build yet.";

// Nothing to do for a report that is not a pattern experiment; otherwise the hook's answer.
std::expected<void, std::string> restore_report_research_feature(AppStateCli& state, const Report& report,
                                                                 const ReportHooks& hooks);

using StatePtr = std::shared_ptr<AppStateCli>;

Reply reports_list_handler_cli(HttpRequest& req, const StatePtr& state);
Reply reports_create_handler_cli(HttpRequest& req, const StatePtr& state);
Reply report_get_handler_cli(HttpRequest& req, const StatePtr& state);
Reply report_patch_handler_cli(HttpRequest& req, const StatePtr& state);
Reply report_delete_handler_cli(HttpRequest& req, const StatePtr& state);
Reply reports_clear_unpinned_handler_cli(HttpRequest& req, const StatePtr& state);
Reply report_link_hypothesis_handler_cli(HttpRequest& req, const StatePtr& state);
Reply report_open_handler_cli(HttpRequest& req, const StatePtr& state, const ReportHooks& hooks);
Reply report_equity_handler_cli(HttpRequest& req, const StatePtr& state, const ReportHooks& hooks);
Reply reports_inventory_handler_cli(HttpRequest& req, const StatePtr& state);
Reply reports_prune_garbage_handler_cli(HttpRequest& req, const StatePtr& state);
Reply reports_verify_handler_cli(HttpRequest& req, const StatePtr& state, const ReportHooks& hooks);

// The drift check's work after the body is read, for in-process callers and the benchmark: the answer data, or
// the status and text of a failed request.
struct VerifyFailure {
  int status = 500;
  std::string message;
};
std::expected<nlohmann::json, VerifyFailure> verify_reports(AppStateCli& state,
                                                            const std::optional<std::vector<std::string>>& ids,
                                                            const ReportHooks& hooks);

void install_report_routes(ApiHandlerRegistry& handlers, ReportHooks hooks = {});

}  // namespace zeph
