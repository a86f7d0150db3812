// Speed of the exit-grid route: a 100-point grid on 1 M bars sent to a running server over loopback, beside the
// same points run without the server in the same run, at one pool thread and at all cores. A grid point is the
// run run-backtest makes of the body with the point's levels, so the baseline is that run per point on reused
// engines, spread over the pool: the fastest simple way to the same answers. The figure is grid points x bars
// per second, and the ratio route / baseline. For the record, the library optimiser's replay of one fixed signal
// list over the same grid (a lighter computation, which the route made before its points were runs) is timed too.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "backtest_api/exit_grid.h"
#include "backtest_api/research_routes.h"
#include "engine/engine_settings.h"
#include "engine/optimizer.h"
#include "server/app.h"
#include "server/server.h"
#include "server/state.h"
#include "strategy/compiled_rules.h"
#include "strategy/graph_run.h"
#include "support/synthetic.h"

namespace {

using namespace zeph;

constexpr std::size_t kBars = 1'000'000;
constexpr double kPoints = 100.0;

const char kRules[] =
    R"({"entry_rules":[{"condition":"f0 > 0.6","direction":1},{"condition":"f0 < 0.4","direction":-1}],)"
    R"("exit_rules":[{"condition":"f0 > 0.45 && f0 < 0.55","direction":0}]})";

std::shared_ptr<const LoadedDataset> dataset() {
  static std::shared_ptr<const LoadedDataset> cached = [] {
    LoadedDataset d;
    const auto bars = bench::make_bars(kBars);
    d.bars.reserve(kBars);
    d.features = FeatureTable(kBars);
    const std::size_t col = d.features.add_column("f0");
    std::uint64_t x = 88172645463325252ull;
    for (std::size_t i = 0; i < kBars; ++i) {
      const auto& b = bars[i];
      d.bars.push_back({b.timestamp, b.open, b.high, b.low, b.close, b.volume});
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      d.features.set(col, i, static_cast<double>(x >> 11) / 9007199254740992.0);
    }
    EngineConfig c;
    c.initial_capital = 100000;
    c.commission = 0.0005;
    d.engine_config = c;
    return std::make_shared<const LoadedDataset>(std::move(d));
  }();
  return cached;
}

std::string grid_request() {
  const std::string body =
      std::string(R"({"tp_range":{"start":0.01,"end":0.1,"step":0.01},"sl_range":{"start":0.01,"end":0.1,"step":0.01},)") +
      R"("ts_range":{"start":0,"end":0,"step":0},)" + std::string(kRules + 1);
  return "POST /api/optimize-exits HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The route's points without the server: the body compiled once, then per point the graph walk with that
// point's levels and the engine's run over it, in parallel over the points. Each thread keeps one engine (its
// lists handed back after every run) and one walk buffer for the whole benchmark, so no point pays for fresh pages.
double direct_seconds(const LoadedDataset& d) {
  struct Worker {
    std::optional<BaseTradingEngine> engine;
    std::vector<std::int8_t> directions;
  };
  static tbb::enumerable_thread_specific<Worker> workers;
  const auto t0 = std::chrono::steady_clock::now();
  auto base = CompiledStrategy::from_json_string(kRules);
  ParamSpec r;
  r.start = 0.01, r.end = 0.1, r.step = 0.01;  // the request's ranges, as the route plans them
  const auto plan = plan_grid(r, r, std::nullopt, 100'000);
  tbb::parallel_for(std::size_t{0}, plan->points, [&](std::size_t i) {
    CompiledStrategy point = *base;
    point.config.take_profit_pct = plan->tp[i / plan->sl.size()];
    point.config.stop_loss_pct = plan->sl[i % plan->sl.size()];
    Worker& w = workers.local();
    if (!w.engine) w.engine.emplace(make_engine(*d.engine_config));
    BaseTradingEngine& engine = *w.engine;
    generate_graph_directions(d.bars, FeatureRowsView(d.features), point, engine.config.initial_capital, w.directions);
    engine.config.order_size_fraction = point.config.position_size.value_or(1.0);
    BacktestResult result = engine.run_with_bars_and_directions(d.bars, w.directions, graph_signal_levels(point.config));
    benchmark::DoNotOptimize(result.total_return);
    engine.recycle(std::move(result));
  });
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The library optimiser: signals from the rules once, then each point a replay of them with its levels.
double replay_seconds(const LoadedDataset& d) {
  const auto t0 = std::chrono::steady_clock::now();
  auto [signals, status] = get_signals_from_rules(d.bars, d.features, kRules);
  OptimizationEngine opt;
  opt.settings = *d.engine_config;
  ParamSpec r;
  r.start = 1.0, r.end = 10.0, r.step = 1.0;  // per cent
  ParamSpec zero;
  auto res = opt.optimize_exits(d.bars, signals, r, r, zero);
  benchmark::DoNotOptimize(res);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One request on a fresh connection; true when a whole 200 answer came back. A grid on a busy machine can take
// far longer than the shared benchmark client waits, so this one waits up to two minutes.
bool post_once(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{120, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  std::string in;
  char buf[65536];
  std::size_t need = std::string::npos;
  while (ok) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
    const auto head = in.find("\r\n\r\n");
    if (need == std::string::npos && head != std::string::npos) {
      const auto cl = in.find("Content-Length: ");
      need = head + 4 + (cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16)));
    }
    if (need != std::string::npos && in.size() >= need) break;
  }
  ::close(fd);
  return ok && in.starts_with("HTTP/1.1 200") && need != std::string::npos && in.size() >= need;
}

void BM_SignalGridRoute(benchmark::State& state) {
  const auto threads = static_cast<std::size_t>(state.range(0));
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism,
                            threads == 0 ? std::thread::hardware_concurrency() : threads);
  auto snap = dataset();
  auto app_state = AppStateCli::new_with_api_key(std::nullopt, std::filesystem::temp_directory_path());
  {
    auto held = app_state->lock_load();
    app_state->publish_dataset(*held, LoadedDataset(*snap), DatasetChange::NewData);
  }
  ApiHandlerRegistry handlers;
  install_exit_research_routes(handlers, 100'000);
  auto app = std::make_shared<HttpApp>(create_api_router_cli(app_state, handlers), AppOptions{});
  auto server = HttpServer::bind(app, ServerOptions{});
  if (!server) {
    state.SkipWithError(server.error().c_str());
    return;
  }
  (*server)->start();
  const std::uint16_t port = (*server)->port();
  const std::string request = grid_request();

  // Route, baseline and replay alternate, so all see the same share of a noisy machine.
  double busy = 0.0, direct = 0.0, replay = 0.0;
  std::size_t answered = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    answered += post_once(port, request) ? 1 : 0;
    busy += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.PauseTiming();
    direct += direct_seconds(*snap);
    replay += replay_seconds(*snap);
    state.ResumeTiming();
  }
  // A refused request would answer at once; the counters prove every grid ran all its points.
  if (answered != static_cast<std::size_t>(state.iterations()) || app_state->optimize_progress.load() != 100)
    state.SkipWithError("a grid request was not answered with a full grid");
  const double work = kPoints * static_cast<double>(kBars) * static_cast<double>(state.iterations());
  const double rate = work / busy;
  const double baseline = work / direct;
  state.counters["route_point_bars_per_s"] = rate;
  state.counters["direct_point_bars_per_s"] = baseline;
  state.counters["ratio_to_direct"] = rate / baseline;
  state.counters["signal_replay_point_bars_per_s"] = work / replay;
}
// 0: all cores.
BENCHMARK(BM_SignalGridRoute)->Arg(1)->Arg(0)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
