// The agent endpoint's costs, each against the simplest loop doing the same work:
//   tools/list dispatch vs copying the cached catalogue text (target: at most 2x);
//   get_dataset_info and get_metrics through a session (POST, forward, reply event) vs the same GET on a keep-alive
//   connection (target: at most 3x the latency);
//   ai_run_backtest on 1 M bars vs POST /api/run-backtest of the same document by a client in the same run
//   (target: at most 1.2x its time);
//   64 sessions x 100 pings, each dispatched and answered on its own stream, vs broadcasting 100 ready texts to
//   64 receivers that frame them, the same 6400 deliveries (target: at least half its rate).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>

#include "cli/serve_commands.h"
#include "data_api/data_api.h"
#include "mcp/dispatcher.h"
#include "mcp/outgoing.h"
#include "mcp/transport.h"
#include "server/broadcast.h"
#include "server/event_stream.h"
#include "server/route_table.h"
#include "server/serve.h"
#include "server/state.h"
#include "support/synthetic.h"
#include "support/timing.h"

namespace zeph {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct ScratchDir {
  fs::path path;
  ScratchDir() {
    std::random_device rd;
    path = fs::temp_directory_path() / ("zeph-bench-mcp-" + std::to_string(rd()));
    fs::create_directories(path);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

McpRequest request_of(std::string method, long id) {
  McpRequest r;
  r.jsonrpc = "2.0";
  r.id = nlohmann::json(id);
  r.method = std::move(method);
  return r;
}

void BM_ToolsListDispatchVsCopy(benchmark::State& state) {
  ScratchDir store;
  McpContext ctx{.state = AppStateCli::new_with_api_key(std::nullopt, store.path)};
  const McpRequest req = request_of("tools/list", 1);
  double dispatch_s = 0, copy_s = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto reply = handle_mcp_request(ctx, req);
    benchmark::DoNotOptimize(reply);
    dispatch_s += bench::seconds_since(t0);
    t0 = Clock::now();
    std::string copy = tool_catalogue_text();
    benchmark::DoNotOptimize(copy);
    copy_s += bench::seconds_since(t0);
  }
  state.counters["dispatch_us"] = dispatch_s * 1e6 / static_cast<double>(state.iterations());
  state.counters["copy_us"] = copy_s * 1e6 / static_cast<double>(state.iterations());
  state.counters["ratio"] = dispatch_s / copy_s;
}
BENCHMARK(BM_ToolsListDispatchVsCopy);

// ---- over loopback ----

class Conn {
 public:
  explicit Conn(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fd_ = -1;
    buf_.resize(1 << 16);
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool send(std::string_view bytes) { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) > 0; }
  // Reads until `needle` is in the buffer; returns the offset just past it and keeps the rest.
  bool read_past(std::string_view needle) {
    while (true) {
      if (auto at = in_.find(needle); at != std::string::npos) {
        in_.erase(0, at + needle.size());
        return true;
      }
      const ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), 0);
      if (n <= 0) return false;
      in_.append(buf_.data(), static_cast<std::size_t>(n));
    }
  }
  std::string& in() { return in_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string in_;
  std::vector<char> buf_;
};

// Reads one whole answer with a Content-Length body off a keep-alive connection.
bool read_length_answer(Conn& c) {
  while (true) {
    std::string& in = c.in();
    const auto end = in.find("\r\n\r\n");
    if (end != std::string::npos) {
      auto p = in.find("content-length: ");
      if (p == std::string::npos || p > end) p = in.find("Content-Length: ");
      const std::size_t need = end + 4 + std::stoul(in.substr(p + 16));
      if (in.size() >= need) {
        in.erase(0, need);
        return true;
      }
    }
    char buf[65536];
    const ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
  }
}

// A server on a loopback port over a generated dataset, with every route of `zeph run`.
struct BenchServer {
  ScratchDir store;
  std::shared_ptr<AppStateCli> app;
  std::optional<BoundServerCli> bound;
  std::string error;

  explicit BenchServer(std::size_t bars) {
    const fs::path csv = store.path / "bars.csv";
    { std::ofstream(csv) << bench::make_bar_csv(bars, 4); }
    app = AppStateCli::new_with_api_key(std::nullopt, store.path);
    LoadDataRequest load;
    load.path = csv.string();
    if (auto loaded = do_load_dataset(*app, load); !loaded) {
      error = loaded.error();
      return;
    }
    ServeOptionsCli options;
    options.port = 0;
    options.api_only = true;
    auto b = bind_server_cli(app, cli::installed_api_handlers(), options);
    if (!b) {
      error = b.error();
      return;
    }
    bound.emplace(std::move(*b));
    bound->server->start();
  }
  ~BenchServer() {
    if (bound) bound->server->stop();
  }
  std::uint16_t port() const { return bound->port; }
};

constexpr std::string_view kStrategy = R"({"entry_long":"close > open","exit_long":"close < open"})";

McpHttpCall own_post(const AppStateCli& app, std::string path, std::string body) {
  McpHttpCall call;
  call.method = "POST";
  call.url = app.api_base_url + path;
  call.body = std::move(body);
  return call;
}

// One tool through a session (POST, forward, reply event) against its route's GET on a keep-alive connection.
void session_vs_get(benchmark::State& state, std::size_t bars, std::string_view tool, std::string_view path) {
  BenchServer server(bars);
  if (!server.error.empty()) {
    state.SkipWithError(server.error.c_str());
    return;
  }
  const auto& app = server.app;
  if (mcp_http(own_post(*app, "/api/run-backtest", std::string(kStrategy))).http_status != 200) {
    state.SkipWithError("the backtest failed");
    return;
  }
  const std::uint16_t port = server.port();
  Conn stream(port), poster(port), getter(port);
  stream.send("GET /api/mcp/sse HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  if (!stream.read_past("sessionId=")) {
    state.SkipWithError("no endpoint event");
    return;
  }
  const std::string session = stream.in().substr(0, 32);
  const std::string get = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", path);
  double mcp_s = 0, get_s = 0;
  long id = 0;
  for (auto _ : state) {
    ++id;
    const std::string body =
        fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"{}"}}}})", id, tool);
    const std::string post = "POST /api/mcp/messages?sessionId=" + session +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body;
    auto t0 = Clock::now();
    poster.send(post);
    const bool ok = stream.read_past("\"id\":" + std::to_string(id) + ",") && stream.read_past("\n\n") &&
                    read_length_answer(poster);
    mcp_s += bench::seconds_since(t0);
    t0 = Clock::now();
    const bool ok2 = getter.send(get) && read_length_answer(getter);
    get_s += bench::seconds_since(t0);
    if (!ok || !ok2) {
      state.SkipWithError("a request failed");
      break;
    }
  }
  // Where the time goes: the server's own call alone, as a forward makes it.
  McpHttpCall direct;
  direct.url = app->api_base_url + std::string(path);
  const auto d0 = Clock::now();
  for (int i = 0; i < 200; ++i) benchmark::DoNotOptimize(mcp_http(direct));
  state.counters["forward_us"] = bench::seconds_since(d0) * 1e6 / 200;
  state.counters["mcp_us"] = mcp_s * 1e6 / static_cast<double>(state.iterations());
  state.counters["get_us"] = get_s * 1e6 / static_cast<double>(state.iterations());
  state.counters["ratio"] = mcp_s / get_s;
}

void BM_DatasetInfoViaSessionVsGet(benchmark::State& state) {
  session_vs_get(state, 20000, "get_dataset_info", "/api/dataset-info");
}
BENCHMARK(BM_DatasetInfoViaSessionVsGet)->Iterations(2000)->UseRealTime();

void BM_MetricsViaSessionVsGet(benchmark::State& state) {
  session_vs_get(state, 20000, "get_metrics", "/api/performance-metrics");
}
BENCHMARK(BM_MetricsViaSessionVsGet)->Iterations(2000)->UseRealTime();

// The agent's backtest (forward, then the answer compacted) against a client posting the same document.
void BM_AiRunBacktestVsPost(benchmark::State& state) {
  BenchServer server(1'000'000);
  if (!server.error.empty()) {
    state.SkipWithError(server.error.c_str());
    return;
  }
  McpContext ctx{.state = server.app};
  const nlohmann::json args = {{"strategy_json", nlohmann::json::parse(kStrategy)}};
  const McpHttpCall post = own_post(*server.app, "/api/run-backtest", std::string(kStrategy));
  // One run before the clock starts: the first run of a fresh server pays for first-touching the curve blocks and
  // engine buffers that later runs reuse, and would otherwise be charged to whichever side goes first. Its answer
  // shows where the tool's extra time goes: compacting it, and its size.
  {
    const ToolOutcome answer = mcp_http(post);
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(compact_backtest_json(answer.text));
    state.counters["compact_ms"] = bench::seconds_since(t0) * 1e3;
    state.counters["answer_mb"] = static_cast<double>(answer.text.size()) / 1e6;
  }
  double tool_s = 0, post_s = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto reply = route_tool_call(ctx, 1, "ai_run_backtest", args);
    benchmark::DoNotOptimize(reply);
    tool_s += bench::seconds_since(t0);
    t0 = Clock::now();
    ToolOutcome direct = mcp_http(post);
    benchmark::DoNotOptimize(direct);
    post_s += bench::seconds_since(t0);
    if (!reply || reply->find(R"("isError":false)") == std::string::npos || direct.http_status != 200) {
      state.SkipWithError("a run failed");
      break;
    }
  }
  state.counters["tool_ms"] = tool_s * 1e3 / static_cast<double>(state.iterations());
  state.counters["post_ms"] = post_s * 1e3 / static_cast<double>(state.iterations());
  state.counters["ratio"] = tool_s / post_s;
}
BENCHMARK(BM_AiRunBacktestVsPost)->Iterations(3)->UseRealTime();

void BM_SessionPingsVsBroadcast(benchmark::State& state) {
  constexpr int kSessions = 64, kPings = 100;
  ScratchDir store;
  McpContext ctx{.state = AppStateCli::new_with_api_key(std::nullopt, store.path)};
  McpHub hub;
  std::vector<std::shared_ptr<McpStream>> streams;
  for (int i = 0; i < kSessions; ++i) streams.push_back(hub.open().second);
  std::vector<McpRequest> pings;
  std::vector<std::string> texts;
  for (int i = 0; i < kPings; ++i) {
    pings.push_back(request_of("ping", i));
    texts.push_back(*handle_mcp_request(ctx, pings.back()));
  }
  BroadcastChannel<std::string> channel(100);
  std::vector<BroadcastChannel<std::string>::Receiver> receivers;
  for (int i = 0; i < kSessions; ++i) receivers.push_back(channel.subscribe());
  const std::function<void()> no_wake = [] {};
  std::string out;
  out.reserve(1 << 16);
  double session_s = 0, broadcast_s = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int p = 0; p < kPings; ++p)
      for (auto& s : streams) s->push(*handle_mcp_request(ctx, pings[static_cast<std::size_t>(p)]));
    for (auto& s : streams) {
      out.clear();
      while (s->poll(out, no_wake).kind == EventPoll::Kind::Ready) {
      }
      benchmark::DoNotOptimize(out);
    }
    session_s += bench::seconds_since(t0);
    t0 = Clock::now();
    // The same deliveries the simplest way: each text sent once to a channel that every stream reads and frames.
    for (const auto& t : texts) channel.send(t);
    for (auto& r : receivers) {
      out.clear();
      for (auto v = r.try_recv(); v.kind != decltype(v)::Kind::Empty; v = r.try_recv())
        if (v.value) append_sse_event(out, "message", *v.value);
      benchmark::DoNotOptimize(out);
    }
    broadcast_s += bench::seconds_since(t0);
  }
  state.counters["pings_per_s"] = kSessions * kPings * static_cast<double>(state.iterations()) / session_s;
  state.counters["broadcast_per_s"] = kSessions * kPings * static_cast<double>(state.iterations()) / broadcast_s;
  state.counters["rate_ratio"] = broadcast_s / session_s;
}
BENCHMARK(BM_SessionPingsVsBroadcast)->UseRealTime();

}  // namespace
}  // namespace zeph
