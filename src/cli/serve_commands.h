// The two ways the command line starts the research server: `run`, and the dashboard after a rules backtest.
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <memory>

#include "base/error.h"
#include "cli/command_line.h"
#include "backtest_api/dashboard.h"
#include "server/route_table.h"

namespace zeph::cli {

// Every handler library installs its routes here: the one place that links them all into the route table.
ApiHandlerRegistry installed_api_handlers(std::uint64_t max_grid_points = 100'000);

// Serves until the server stops. A failure that the driver has already printed (the platform error line) comes
// back as an Error with an empty message: the command ends with status 1 and no second line.
std::expected<void, Error> run_platform(const RunArgs& args, std::ostream& out, std::ostream& err);

// Serves `document` as the current result of a fresh state on MERVO_BIND_HOST (default loopback) with
// MERVO_API_KEY, if set.
std::expected<void, Error> launch_dashboard_cli(std::shared_ptr<const DashboardResultCli> document, std::uint16_t port,
                                                std::ostream& out, std::ostream& err);

}  // namespace zeph::cli
