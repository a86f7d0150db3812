// Server start-up shared by both start paths.
#include "server/serve.h"

#include <fmt/format.h>

#include <thread>

#include "notebook/mnema_bridge.h"

namespace zeph {

std::string own_api_base_url(std::string_view host, std::uint16_t port) {
  // The server's own calls go where it listens; an all-interfaces bind is reached on its loopback address.
  if (host.empty() || host == "0.0.0.0") return fmt::format("http://127.0.0.1:{}", port);
  if (host == "::" || host == "[::]") return fmt::format("http://[::1]:{}", port);
  if (host.find(':') != std::string_view::npos && !host.starts_with('['))
    return fmt::format("http://[{}]:{}", host, port);
  return fmt::format("http://{}:{}", host, port);
}

std::expected<BoundServerCli, std::string> bind_server_cli(const std::shared_ptr<AppStateCli>& state,
                                                           const ApiHandlerRegistry& handlers,
                                                           const ServeOptionsCli& options) {
  if (!options.api_only && !options.static_dir)
    return std::unexpected(std::string("dist_dir is required when api_only=false"));
  AppOptions app_options;
  app_options.api_key = state->api_key;
  if (!options.api_only) app_options.static_dir = options.static_dir;
  auto app = std::make_shared<HttpApp>(create_api_router_cli(state, handlers), std::move(app_options));

  ServerOptions transport = options.transport;
  transport.host = options.host;
  transport.port = options.port;
  auto bound = HttpServer::bind(std::move(app), transport);
  if (!bound) return std::unexpected(std::move(bound.error()));
  BoundServerCli out;
  out.port = (*bound)->port();
  out.server = std::move(*bound);
  state->api_base_url = own_api_base_url(options.host, out.port);
  return out;
}

void print_server_banner(std::ostream& out, const ServeOptionsCli& options, std::uint16_t bound_port,
                         bool key_required) {
  const std::string& host = options.host;
  // An IPv6 literal needs brackets inside a URL.
  const std::string url_host = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  out << fmt::format("🚀 KIVU Platform server listening on port {}", bound_port) << std::endl;
  if (!options.api_only && options.static_dir) {
    out << fmt::format("📁 Static: {}", options.static_dir->string()) << std::endl;
    out << fmt::format("🌐 http://{}:{}/", url_host, bound_port) << std::endl;
  }
  out << fmt::format("🔐 MERVO_API_KEY required: {}", key_required ? "true" : "false") << std::endl;
  out << fmt::format("🩺 GET  http://{}:{}/api/health", url_host, bound_port) << std::endl;
  out << fmt::format("🚀 POST http://{}:{}/api/run-backtest", url_host, bound_port) << std::endl;
}

void start_memory_probe() {
  std::thread([] { (void)mnema_bridge().ensure_probed(); }).detach();
}

std::expected<void, std::string> run_server_cli_with_options(const std::shared_ptr<AppStateCli>& state,
                                                             const ApiHandlerRegistry& handlers,
                                                             const ServeOptionsCli& options, std::ostream& out) {
  auto bound = bind_server_cli(state, handlers, options);
  if (!bound) return std::unexpected(std::move(bound.error()));
  print_server_banner(out, options, bound->port, state->api_key.has_value());
  start_memory_probe();
  bound->server->start();
  bound->server->wait();
  return {};
}

}  // namespace zeph
