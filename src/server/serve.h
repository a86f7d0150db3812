// Starting the research server: the app around the installed API routes, the bind, the banner and the memory
// service probe. Both start paths (`run` and the dashboard after a rules backtest) end here.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "server/route_table.h"
#include "server/server.h"
#include "server/state.h"

namespace zeph {

struct ServeOptionsCli {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8000;  // 0: an ephemeral port
  bool api_only = false;
  std::optional<std::filesystem::path> static_dir;
  ServerOptions transport;  // thread counts and limits; host and port above win
};

struct BoundServerCli {
  std::unique_ptr<HttpServer> server;
  std::uint16_t port = 0;  // the one actually bound
};

// Builds the app and binds it, then points the state's own base URL at the bound port (before anything is served,
// so every handler sees the final value). Errors: "dist_dir is required when api_only=false", the bind's text.
// "http://host:port" for the server's own calls: 0.0.0.0 as 127.0.0.1, :: as [::1], IPv6 literals bracketed.
std::string own_api_base_url(std::string_view host, std::uint16_t port);

std::expected<BoundServerCli, std::string> bind_server_cli(const std::shared_ptr<AppStateCli>& state,
                                                           const ApiHandlerRegistry& handlers,
                                                           const ServeOptionsCli& options);

// The start lines, flushed: a log file shows them while the server runs.
void print_server_banner(std::ostream& out, const ServeOptionsCli& options, std::uint16_t bound_port,
                         bool key_required);

// Probes the memory service once on a thread of its own, so serving never waits for it.
void start_memory_probe();

// Bind, banner, probe, serve until the server is stopped. Returns only on a bind failure (the error) or after
// stop (success).
std::expected<void, std::string> run_server_cli_with_options(const std::shared_ptr<AppStateCli>& state,
                                                             const ApiHandlerRegistry& handlers,
                                                             const ServeOptionsCli& options, std::ostream& out);

}  // namespace zeph
