// Drivers of `run` and `rules-backtest --dashboard`: start-up data, the state, the static folder, then serving.
#include "cli/serve_commands.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <ostream>

#include "autopilot/routes.h"
#include "backtest_api/dashboard.h"
#include "backtest_api/exit_grid.h"
#include "backtest_api/research_routes.h"
#include "backtest_api/routes.h"
#include "backtest_api/rules_service.h"
#include "base/files.h"
#include "base/json_reader.h"
#include "base/text.h"
#include "cli/dashboard_export.h"
#include "data/bar_files.h"
#include "data_api/data_api.h"
#include "feature_lab/routes.h"
#include "mcp/transport.h"
#include "notebook/mnema_bridge.h"
#include "notebook_api/notebook_api.h"
#include "patterns/restore.h"
#include "patterns/live_signal.h"
#include "patterns/routes.h"
#include "reports_api/reports_api.h"
#include "research/routes.h"
#include "rl/routes.h"
#include "rl/rl_signal.h"
#include "rl/training_runs.h"
#include "server/serve.h"
#include "server/server.h"
#include "strategy/compiled_rules.h"
#include "strategy/graph_run.h"
#include "strategy/json_rules.h"

namespace zeph::cli {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path working_dir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? fs::path(".") : cwd;
}

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

fs::path choose_static_dir() {
  const fs::path cwd = working_dir();
  for (const char* candidate : {"mervo/lumira/dist", "lumira/dist", "dist"})
    if (entry_exists(cwd / candidate)) return cwd / candidate;
  return cwd / "lumira/dist";
}

LoadDataRequest startup_load_request(const RunArgs& a) {
  LoadDataRequest r;
  r.path = a.data->string();
  if (a.features_chunk) r.features_path = a.features_chunk->string();
  if (a.intrabar_data) r.intrabar_path = a.intrabar_data->string();
  r.settings = a.settings;
  // The exact name was checked at launch.
  if (auto t = signal_execution_timing_from_str(a.signal_execution_timing))
    r.settings["signal_execution_timing"] = signal_execution_timing_code(*t);
  return r;
}

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::expected<void, Error> run_platform(const RunArgs& a, std::ostream& out, std::ostream& err) {
  err << "🚀 [KIVU] Launching interactive No-Code platform..." << std::endl;
  set_server_allocator_policy();
  const auto start = Clock::now();
  auto grid_cap = max_grid_points_from_env();
  if (!grid_cap) return std::unexpected(Error::msg(grid_cap.error()));
  auto rl_work_cap = rl_max_work_from_env();
  if (!rl_work_cap) return std::unexpected(Error::msg(rl_work_cap.error()));
  set_rl_max_work(*rl_work_cap);

  if (!a.data) err << "ℹ️  No startup dataset; waiting for data via POST /api/load-data." << std::endl;

  // A folder that is not there now could only be made later by whoever got there first: refused at launch, and
  // each one is judged by its real path, as the outputs are.
  std::vector<fs::path> allow_write;
  for (const fs::path& dir : a.allow_write) {
    auto real = allowed_write_folder(dir);
    if (!real)
      return std::unexpected(
          Error::msg(fmt::format("Cannot use {} {}: {}", kAllowWriteFlag, dir.string(), real.error())));
    allow_write.push_back(std::move(*real));
  }

  auto state = AppStateCli::new_with_api_key(a.api_key);
  state->api_base_url = fmt::format("http://127.0.0.1:{}", a.port);
  state->write_folders.extra = std::move(allow_write);

  const fs::path static_dir = choose_static_dir();
  if (!a.api_only) {
    if (entry_exists(static_dir))
      err << fmt::format("📁 Serving UI from: {}", static_dir.string()) << std::endl;
    else
      err << fmt::format("📁 No UI folder (mervo/lumira/dist, lumira/dist or dist under {}); serving the API only",
                         working_dir().string())
          << std::endl;
  }

  std::shared_ptr<const LoadedDataset> startup;
  if (a.data) {
    // The same loader as POST /api/load-data: path, provenance, columns and engine settings come out alike, so a
    // strategy gives the same trades whichever way its dataset was loaded.
    auto loaded = do_load_dataset(*state, startup_load_request(a));
    if (!loaded) return std::unexpected(Error::msg(loaded.error()));
    startup = std::move(*loaded);
    err << fmt::format("📊 Loaded startup dataset: {} bars", startup->bars.size()) << std::endl;
    for (const std::string& w : load_warnings(*startup)) err << "zeph: warning: " << w << std::endl;
  }

  err << "⏱️  Ready in "
      << format_elapsed(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start)) << std::endl;

  if (startup && a.rules_file) {
    // Read before binding: a rules file named on the command line that cannot be read is the user's mistake to
    // hear about at once, not after a server came up without the result they asked for.
    auto text = read_file(*a.rules_file);
    if (!text)
      return std::unexpected(
          Error::msg(fmt::format("Cannot read the rules file {}: {}", a.rules_file->string(), text.error())));
    err << fmt::format("📜 Loading initial rules from {}", a.rules_file->string()) << std::endl;
    // The run run-backtest makes of the same document on this dataset: its costs, spread and timing included.
    auto document = parse_generic(*text);
    // JSON holding a value no reader takes (a number past the double range) is named by its key.
    if (!document)
      return std::unexpected(Error::msg(
          document.error().kind == JsonError::Kind::Syntax
              ? fmt::format("The rules file {} is not JSON: {}", a.rules_file->string(), document.error().text())
              : fmt::format("The rules file {} does not read: {}", a.rules_file->string(),
                            document.error().text_with_path())));
    std::optional<std::span<const Bar>> finer;
    if (startup->intrabar_bars) finer = std::span<const Bar>(*startup->intrabar_bars);
    const std::optional<DocumentSource> file = document_text_source(*text);
    auto run = run_rules_on_snapshot(startup->bars, FeatureRowsView(startup->features), *startup->engine_config, finer,
                                     *document, file ? &*file : nullptr);
    if (!run)
      return std::unexpected(
          Error::msg(fmt::format("The rules file {} cannot run: {}", a.rules_file->string(), run.error())));
    for (const std::string& w : run->rule_warnings) err << "zeph: warning: " << w << std::endl;
    warn_unchecked_exits(run->unchecked_exits, err);
    auto doc = std::make_shared<const DashboardResultCli>(std::move(run->document));
    {
      std::lock_guard lock(state->current_result.mu);
      state->current_result.value = std::move(doc);
      err << "✅ Initial backtest completed" << std::endl;
    }
  }

  ServeOptionsCli options;
  options.host = a.bind_host;
  options.port = a.port;
  // Without a UI folder `/` could only answer an empty 404: the server says so once and serves the API alone.
  options.api_only = a.api_only || !entry_exists(static_dir);
  options.static_dir = static_dir;
  auto served = run_server_cli_with_options(state, installed_api_handlers(*grid_cap), options, out);
  mnema_bridge().stop_notes();  // joins the learning-note worker before the process ends
  if (!served) {
    err << fmt::format("KIVU Platform error: {}", served.error()) << std::endl;
    return std::unexpected(Error::msg(""));
  }
  return {};
}

std::expected<void, Error> launch_dashboard_cli(std::shared_ptr<const DashboardResultCli> document, std::uint16_t port,
                                                std::ostream& out, std::ostream& err) {
  const fs::path cwd = working_dir();
  fs::path dir = cwd / "lumira/dist";
  if (!entry_exists(dir) && cwd.has_parent_path() && cwd.parent_path().has_parent_path()) {
    const fs::path b = cwd.parent_path().parent_path() / "lumira/dist";
    if (entry_exists(b)) dir = b;
  }
  const bool has_ui = entry_exists(dir);
  if (has_ui)
    out << fmt::format("📁 Serving static files from: {}", dir.string()) << std::endl;
  else
    out << fmt::format("📁 No UI folder at {}; serving the API only", dir.string()) << std::endl;

  std::optional<std::string> key = env_value("MERVO_API_KEY");
  auto state = AppStateCli::new_with_api_key(std::move(key));
  {
    std::lock_guard lock(state->current_result.mu);
    state->current_result.value = std::move(document);
  }

  ServeOptionsCli options;
  std::optional<std::string> host = env_value("MERVO_BIND_HOST");
  options.host = host && !host->empty() ? *host : "127.0.0.1";
  options.port = port;
  options.api_only = !has_ui;
  options.static_dir = dir;
  auto served = run_server_cli_with_options(state, installed_api_handlers(), options, out);
  mnema_bridge().stop_notes();  // joins the learning-note worker before the process ends
  if (!served) {
    err << fmt::format("Dashboard server error: {}", served.error()) << std::endl;
    return std::unexpected(Error::msg(""));
  }
  return {};
}

ApiHandlerRegistry installed_api_handlers(std::uint64_t max_grid_points) {
  ApiHandlerRegistry handlers;
  install_core_routes(handlers);
  install_data_routes(handlers);
  install_backtest_routes(handlers);
  SignalHooks hooks;
  hooks.pattern = prepare_pattern_signal_cli;
  hooks.rl = signal_rl_handler;
  install_exit_research_routes(handlers, max_grid_points, std::move(hooks));
  ReportHooks report_hooks;
  report_hooks.restore_pattern_feature = restore_pattern_report_feature;
  report_hooks.drift_note = [](const Report& r, const std::string& verdict, const nlohmann::json& stamp) {
    learn_report_drift(mnema_bridge(), r, verdict, stamp);
  };
  install_report_routes(handlers, std::move(report_hooks));
  install_notebook_routes(handlers);
  install_strategy_research_routes(handlers);
  install_autopilot_routes(handlers);
  install_rl_routes(handlers);
  install_feature_lab_routes(handlers);
  install_mcp_routes(handlers);
  install_pattern_routes(handlers);
  return handlers;
}

}  // namespace zeph::cli
