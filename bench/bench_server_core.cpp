// The research server's own cost on top of the transport, each figure beside its simplest counterpart in the same
// run: requests per second of GET /api/health and /api/jobs through the state, the route table and the real
// handlers against a bare route of the transport that answers the same bytes (target ratio >= 0.8); and the time
// from a start over a full store to the first health answer against parsing the same store files in a loop
// (target ratio <= 1.3).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json_reader.h"
#include "reports/reports_store.h"
#include "server/research_run.h"
#include "server/serve.h"
#include "support/loopback_client.h"
#include "support/timing.h"

namespace {

using namespace zeph;
namespace fs = std::filesystem;

// One call of rate() asks for 32 * 300 = 9,600 answers.
constexpr std::size_t kConnections = 32;
constexpr std::size_t kRequestsPerConnection = 300;

// Sends no Accept-Encoding, so neither server is asked to compress and the comparison stays on
// routing and handlers. The path is copied into a string because operator+ may not accept a
// string_view.
std::string request_for(std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// A directory that lives as long as the object. Declare it before whatever uses the store: locals
// are destroyed in reverse order, so the directory then goes last.
struct ScratchDir {
  fs::path path;
  ScratchDir() {
    // A random number in the name keeps benchmarks running at the same time out of each other's
    // store.
    std::random_device rd;
    path = fs::temp_directory_path() / ("zeph-bench-" + std::to_string(rd()));
    fs::create_directories(path);
  }
  ~ScratchDir() {
    // With an error_code remove_all reports a failure instead of throwing, and an exception
    // leaving a destructor would end the program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Answers per second of `connections` keep-alive clients, each sending the same request.
double rate(std::uint16_t port, const std::string& request) {
  std::atomic<std::size_t> answered{0};
  // The clock starts before the threads do, so connecting counts too. Both servers are measured
  // through this function and bear that cost alike.
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (std::size_t c = 0; c < kConnections; ++c)
    clients.emplace_back([&] { answered += bench::client_loop(port, request, kRequestsPerConnection); });
  for (auto& t : clients) t.join();
  return static_cast<double>(answered) / bench::seconds_since(t0);
}

// The server as `run --api-only --port 0` starts it, serving.
std::expected<BoundServerCli, std::string> serve_core(const std::shared_ptr<AppStateCli>& app_state) {
  ApiHandlerRegistry handlers;
  install_core_routes(handlers);
  ServeOptionsCli options;
  // Port 0 lets the system pick a free port; callers read the real one from the returned
  // bound->port.
  options.port = 0;
  options.api_only = true;
  auto bound = bind_server_cli(app_state, handlers, options);
  // Only a successful bind is started. An error goes back unchanged for the caller to report.
  if (bound) bound->server->start();
  return bound;
}

// Range 0 selects the path: 0 is health, 1 is the job list. Both servers run throughout, and each
// iteration loads the bare one and then the full one.
void BM_RouterVsBareRoute(benchmark::State& state) {
  const std::string path = state.range(0) == 0 ? "/api/health" : "/api/jobs";
  ScratchDir store;
  auto app_state = AppStateCli::new_with_api_key(std::nullopt, store.path);
  // Four finished jobs, so that /api/jobs has entries to serialise.
  for (int i = 0; i < 4; ++i) {
    auto job = app_state->jobs->register_rl("rl_train", std::nullopt);
    if (job) job->store_result("completed", nlohmann::json{{"episodes", i}});
  }
  auto full = serve_core(app_state);
  if (!full) {
    state.SkipWithError(full.error().c_str());
    return;
  }

  // The bare route: the transport with one route answering the bytes the full route gave, made once.
  HttpRequest probe;
  probe.method = "GET";
  probe.target = path;
  probe.headers.add("Host", "127.0.0.1");
  ApiHandlerRegistry handlers;
  install_core_routes(handlers);
  // A second app over the same state, called in-process once, just to obtain the body. It must
  // come after the jobs are stored, or the bare route would answer with a different list.
  auto reference = std::make_shared<HttpApp>(create_api_router_cli(app_state, handlers), AppOptions{});
  const std::string body = reference->call(probe).body;
  Router bare_router;
  // The body is captured by value, so the handler owns its text for as long as the router lives.
  bare_router.get(path, [body](HttpRequest&) -> Reply { return json_response(200, body); });
  auto bare = HttpServer::bind(std::make_shared<HttpApp>(std::move(bare_router), AppOptions{}), ServerOptions{});
  if (!bare) {
    state.SkipWithError(bare.error().c_str());
    return;
  }
  (*bare)->start();

  const std::string request = request_for(path);
  double full_rate = 0, bare_rate = 0;
  for (auto _ : state) {
    // Rates are summed here and divided by n for the counters. In the ratio n cancels out: bare
    // sums of 330,000 and full sums of 297,000 give 0.9.
    bare_rate += rate((*bare)->port(), request);
    full_rate += rate(full->port, request);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["full_per_s"] = full_rate / n;
  state.counters["bare_per_s"] = bare_rate / n;
  state.counters["ratio_full_to_bare"] = full_rate / bare_rate;
}
BENCHMARK(BM_RouterVsBareRoute)->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// A store as a long-time user has it: 200 reports (20 carrying a 100,000-weight model), 1,000 hypotheses, 100
// research runs and 32 completed jobs.
void write_store(const fs::path& dir) {
  // The fixed seed gives the same numbers in each run. The draws come from one sequence, so adding
  // or moving a u(rng) call changes every value after it.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<Report> reports;
  for (int i = 0; i < 200; ++i) {
    Report r;
    // Number 5 becomes rpt_1700000000005_5, so ids are unique and rise with the index.
    r.id = "rpt_" + std::to_string(1700000000000 + i) + "_" + std::to_string(i);
    r.name = "strategy " + std::to_string(i);
    r.created_at = 1700000000 + i;
    r.strategy_config = nlohmann::json{{"entry_rules", nlohmann::json::array({{{"condition", "rsi_14 < 30"}}})},
                                       {"stop_loss_pct", 0.02}};
    r.return_pct = u(rng) * 50;
    r.sharpe = u(rng) * 3;
    r.trades = static_cast<std::uint64_t>(i * 3);
    // True for 0, 10, up to 190, which makes the 20 reports with a model.
    if (i % 10 == 0) {
      RlModel m;
      m.n_in = 250;
      m.n_h = 396;
      m.n_out = 3;
      // 250 * 396 = 99,000 weights here and 3 * 396 = 1,188 in w2, together 100,188. The sizes
      // must follow n_in, n_h and n_out.
      m.w1.resize(m.n_in * m.n_h);
      for (double& w : m.w1) w = u(rng);
      m.b1.assign(m.n_h, 0.01);
      m.w2.resize(m.n_out * m.n_h);
      for (double& w : m.w2) w = u(rng);
      m.b2.assign(m.n_out, 0.0);
      m.window_size = 50;
      m.reward_type = "pnl";
      r.kind = "rl";
      r.rl_model = std::move(m);
    }
    reports.push_back(std::move(r));
  }
  (void)persist_reports_durable(reports, reports_file_path(dir));

  std::vector<Hypothesis> hyps;
  for (int i = 0; i < 1000; ++i) {
    Hypothesis h;
    h.id = "hyp_" + std::to_string(i);
    h.title = "Mean reversion after gap " + std::to_string(i);
    h.summary = "Price tends to revert after an opening gap larger than two ATRs on liquid names.";
    // Multiples of 3 are validated: 334 of the 1,000, leaving 666 in testing.
    h.status = i % 3 ? "testing" : "validated";
    h.family = "mean_reversion";
    h.report_ids = {"rpt_1", "rpt_2"};
    h.evidence = {"sharpe 1.2 on 2015-2020", "fails in 2008"};
    h.created_at = h.updated_at = 1700000000 + i;
    hyps.push_back(std::move(h));
  }
  persist_hypotheses(hyps, hypotheses_file_path(dir));

  std::vector<ResearchRun> runs;
  for (int i = 0; i < 100; ++i) {
    ResearchRun r;
    r.id = "rr_" + std::to_string(i);
    r.created_at = r.updated_at = 1700000000 + i;
    // The first run is left as running, so the store also holds an unfinished one.
    r.status = i == 0 ? "running" : "completed";
    r.goal = "find an edge";
    r.budget = "quick";
    r.seed = 42;
    r.mervo_version = "0.2.17";
    // Twelve entries per run, 1,200 in all, matching the count in the summary below.
    for (int h = 0; h < 12; ++h)
      r.hypotheses.push_back(nlohmann::json{{"id", h}, {"verdict", "rejected"}, {"sharpe", u(rng)}});
    r.summary = nlohmann::json{{"hypotheses_generated", 12}};
    runs.push_back(std::move(r));
  }
  (void)persist_research_runs(runs, research_runs_file_path(dir));

  // The jobs go through the registry, not a hand-written file, so the store holds them in the
  // registry's own format.
  auto jobs = JobRegistry::load_persisted(dir);
  for (int i = 0; i < 32; ++i) {
    auto job = jobs->register_rl("rl_train", std::nullopt);
    if (job) job->store_result("completed", nlohmann::json{{"episodes", 20}, {"oos_sharpe", u(rng)}});
  }
}

// The store is written once, before any clock starts. Parsing is timed first, then each iteration
// builds a new state and server over the same directory.
void BM_StartupToFirstHealth(benchmark::State& state) {
  ScratchDir store;
  write_store(store.path);
  const std::string health = request_for("/api/health");

  // The simplest loop doing the same reading: each store file read and parsed, one after another.
  double parse_secs = 0, reports_secs = 0;
  constexpr int kParseRounds = 3;
  for (int i = 0; i < kParseRounds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    // The results of read_file are dereferenced unchecked here and below, so write_store must have
    // produced all four files first.
    benchmark::DoNotOptimize(read_reports(*read_file(reports_file_path(store.path))));
    // Measured from the same t0 as parse_secs, so the reports' share is contained in the total,
    // not added to it.
    reports_secs += bench::seconds_since(t0);
    benchmark::DoNotOptimize(read_hypotheses(*read_file(hypotheses_file_path(store.path))));
    benchmark::DoNotOptimize(read_research_runs(*read_file(research_runs_file_path(store.path))));
    benchmark::DoNotOptimize(parse_generic(*read_file(store.path / "completed_jobs.json")));
    parse_secs += bench::seconds_since(t0);
  }
  // From here on parse_secs is the mean of one round, while reports_secs remains a sum and is
  // divided where it is reported.
  parse_secs /= kParseRounds;

  double start_secs = 0, state_secs = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto app_state = AppStateCli::new_with_api_key(std::nullopt, store.path);
    // A partial time within start_secs: what remains of the start is binding, connecting and the
    // first answer.
    state_secs += bench::seconds_since(t0);
    auto bound = serve_core(app_state);
    if (!bound) {
      state.SkipWithError(bound.error().c_str());
      return;
    }
    if (bench::client_loop(bound->port, health, 1) != 1) state.SkipWithError("no health answer");
    // Read before the server and state are destroyed at the end of the iteration, so shutdown
    // stays out of start_ms.
    start_secs += bench::seconds_since(t0);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["start_ms"] = start_secs / n * 1000;
  state.counters["state_ms"] = state_secs / n * 1000;
  state.counters["parse_ms"] = parse_secs * 1000;
  state.counters["parse_reports_ms"] = reports_secs / kParseRounds * 1000;
  // A mean start of 650 ms against 500 ms of parsing gives 1.3, just at the target.
  state.counters["ratio_start_to_parse"] = start_secs / n / parse_secs;
}
BENCHMARK(BM_StartupToFirstHealth)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
