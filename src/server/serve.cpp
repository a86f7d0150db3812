// Server start-up shared by both start paths.
#include "server/serve.h"

#include <fmt/format.h>
#include <poll.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "base/blocking_wait.h"
#include "base/output_files.h"
#include "base/thread_start.h"
#include "notebook/mnema_bridge.h"
#include "reports/store_file.h"
#include "server/research_run.h"

namespace zeph {

std::string own_api_base_url(std::string_view host, std::uint16_t port) {
  // The server's own calls go where it listens; an all-interfaces bind is reached on its loopback address.
  if (host.empty() || host == "0.0.0.0") return fmt::format("http://127.0.0.1:{}", port);
  if (host == "::" || host == "[::]") return fmt::format("http://[::1]:{}", port);
  if (host.find(':') != std::string_view::npos && !host.starts_with('['))
    return fmt::format("http://[{}]:{}", host, port);
  return fmt::format("http://{}:{}", host, port);
}

namespace {

// Test-only: ZEPH_TEST_WRITE_TIMEOUT_MS, where a test set it when the process started, shortens the write time-out
// (a positive count of milliseconds), so a test passes it in seconds.
std::optional<std::chrono::milliseconds> test_write_timeout() {
  const char* v = std::getenv("ZEPH_TEST_WRITE_TIMEOUT_MS");
  if (v == nullptr) return std::nullopt;
  char* end = nullptr;
  const long long ms = std::strtoll(v, &end, 10);
  if (end == v || *end != '\0' || ms <= 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

}  // namespace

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
  if (auto shorter = test_write_timeout()) transport.write_timeout = *shorter;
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
  try {
    start_detached_thread("probe", [] {
      try {
        (void)mnema_bridge().ensure_probed();
      } catch (const std::exception&) {
      }
    });
  } catch (const std::exception&) {
    // Only a head start: without its thread (or memory for the thread's state, or for the probe itself) the memory
    // service is probed at its first use, never the server given up.
  }
}

namespace {

// How long a stopping server lets requests under way finish, and store writes waiting for a lock keep waiting.
constexpr auto kStopGrace = std::chrono::seconds(5);
constexpr auto kStoreWaitsOnStop = std::chrono::seconds(2);
// How long a stop past the grace still lets a pair replacement under way finish its renames (on a slow or network
// disk they can take seconds); one cut short leaves its record, as a kill would.
constexpr auto kHoldsOnStop = std::chrono::seconds(5);

// Whether a research run of this process is still queued or running: its task has a thread of its own.
bool own_research_run_active(AppStateCli& state) {
  const auto file = research_runs_file_path(state.store);
  std::lock_guard lock(state.research_runs.mu);
  for (const ResearchRun& r : state.research_runs.value)
    if ((r.status == "queued" || r.status == "running") && in_progress_here(file, r.id)) return true;
  return false;
}

// The clean stop of a service manager's SIGTERM or a Ctrl-C: new work refused, running jobs asked to stop, store
// writes waiting for a lock cut short, the answers under way given time to go out; jobs that did not end in time are
// recorded as stopped. True when nothing of this process is left at work.
bool stop_cleanly(AppStateCli& state, HttpServer& server) {
  std::fputs("zeph: stopping: new requests are refused; finishing the requests under way\n", stderr);
  server.refuse_new_work();
  state.jobs->stop_all();
  cut_store_waits(kStoreWaitsOnStop);
  const bool answered = server.wait_for_answers(kStopGrace);
  const std::size_t stopped = state.jobs->record_still_running_as_stopped();
  if (stopped > 0) std::fprintf(stderr, "zeph: %zu job(s) recorded as stopped\n", stopped);
  return answered && stopped == 0 && !own_research_run_active(state);
}

}  // namespace

std::expected<void, std::string> run_server_cli_with_options(const std::shared_ptr<AppStateCli>& state,
                                                             const ApiHandlerRegistry& handlers,
                                                             const ServeOptionsCli& options, std::ostream& out) {
  auto bound = bind_server_cli(state, handlers, options);
  if (!bound) return std::unexpected(std::move(bound.error()));
  const int stop_fd = stop_requests_on_termination();
  print_server_banner(out, options, bound->port, state->api_key.has_value());
  std::atomic<bool> done{false};
  bool clean = true;
  // Every thread the server needs exists before it takes its first connection: one that cannot start then is a
  // start that failed (out of memory), never a running server that ends later.
  std::thread stopper;
  if (stop_fd >= 0)
    stopper = start_thread("stopper", [&] {
      pollfd p{stop_fd, POLLIN, 0};
      while (!done.load()) {
        if (::poll(&p, 1, 200) <= 0 || (p.revents & POLLIN) == 0) continue;
        clean = stop_cleanly(*state, *bound->server);
        bound->server->stop();
        return;
      }
    });
  try {
    bound->server->start();
  } catch (...) {
    done = true;
    if (stopper.joinable()) stopper.join();
    throw;
  }
  start_memory_probe();
  bound->server->wait();
  done = true;
  if (stopper.joinable()) stopper.join();
  if (!clean) {
    // Work that did not end in time (a computation that never looks at its cancel flag, a research run's thread)
    // would hold the pools' join or race the exit's destructors: every acknowledged write is on disk by now, so
    // the process ends here, as a signal would end it: between two renames of a pair never, and with the
    // temporaries of the writes still under way removed.
    out.flush();
    std::fflush(nullptr);
    end_process_between_holds(0, kHoldsOnStop, "zeph: work still under way after the grace; ending now\n");
  }
  return {};
}

}  // namespace zeph
