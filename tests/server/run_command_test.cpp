// `zeph run` as a user meets it: the real binary on an ephemeral loopback port over a scratch store, spoken to
// with curl and raw sockets.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "fakes/fake_http_server.h"
#include "test_support.h"
#include "zeph_process.h"

namespace zeph::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::vector<std::string> kJson = {"-H", "Content-Type: application/json"};

std::vector<std::string> post(const std::string& body, std::vector<std::string> more = {}) {
  std::vector<std::string> a = {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

class RunServer : public ::testing::Test {
 protected:
  fs::path store() const { return home_ / "data" / "mervo"; }
  EnvOverrides env(EnvOverrides extra = {}) const {
    extra.emplace("HOME", home_.path().string());
    extra.emplace("XDG_DATA_HOME", (home_.path() / "data").string());
    return extra;
  }
  // Starts `run` and waits for its banner.
  std::unique_ptr<ZephProcess> start(std::vector<std::string> args, EnvOverrides extra = {}, fs::path cwd = {}) {
    args.insert(args.begin(), "run");
    auto p = std::make_unique<ZephProcess>(args, env(std::move(extra)), cwd.empty() ? work_.path() : cwd);
    port_ = p->wait_for_port();
    EXPECT_TRUE(port_) << "no banner; stdout:\n" << p->out() << "\nstderr:\n" << p->err();
    return p;
  }
  TempDir home_;
  TempDir work_;
  std::optional<std::uint16_t> port_;
};

TEST_F(RunServer, HealthCatalogueBannerAndNoStaticFolderWhenApiOnly) {
  FakeHttpServer memory([](const FakeRequest& r) { return http_answer(r.target == "/ready" ? 200 : 404, "{}"); });
  auto p =
      start({"--port", "0", "--api-only"}, {{"MERVO_MNEMA", std::nullopt}, {"MERVO_MNEMA_URL", memory.base_url()}});
  ASSERT_TRUE(port_);
  const std::string out = p->out();
  const std::string port = std::to_string(*port_);
  EXPECT_NE(out.find("🔐 MERVO_API_KEY required: false"), std::string::npos) << out;
  EXPECT_NE(out.find("🩺 GET  http://127.0.0.1:" + port + "/api/health"), std::string::npos) << out;
  EXPECT_NE(out.find("🚀 POST http://127.0.0.1:" + port + "/api/run-backtest"), std::string::npos) << out;
  EXPECT_EQ(out.find("📁 Static:"), std::string::npos);
  const std::string err = p->err();
  EXPECT_NE(err.find("🚀 [KIVU] Launching interactive No-Code platform..."), std::string::npos) << err;
  EXPECT_NE(err.find("ℹ️  No startup dataset; waiting for data via POST /api/load-data."), std::string::npos);
  EXPECT_NE(err.find("⏱️  Ready in "), std::string::npos);
  EXPECT_EQ(err.find("Serving UI from"), std::string::npos);

  HttpResult health = curl(*port_, "/api/health");
  ASSERT_EQ(health.status, 200);
  json h = json::parse(health.body);
  EXPECT_EQ(h["status"], "ok");
  EXPECT_EQ(h["message"], "healthy");
  EXPECT_EQ(h["version"], "0.2.17");
  EXPECT_EQ(h["api_key_required"], false);
  EXPECT_TRUE(h["uptime_seconds"].is_number_unsigned());

  HttpResult endpoints = curl(*port_, "/api/endpoints");
  ASSERT_EQ(endpoints.status, 200);
  auto got = nlohmann::ordered_json::parse(mask_timestamps(endpoints.body));
  auto want = nlohmann::ordered_json::parse(slurp(fs::path(ZEPH_SOURCE_DIR) / "tests/server/golden/endpoints.json"));
  ASSERT_EQ(got["data"]["endpoints"].size(), 35u);
  EXPECT_EQ(got["status"], "success");
  EXPECT_TRUE(got["message"].is_null());
  EXPECT_EQ(got["source"], "zeph-cli");
  EXPECT_EQ(got["timestamp"], 0);
  EXPECT_EQ(got["data"], want) << got["data"].dump(2);

  EXPECT_EQ(curl(*port_, "/").status, 404);
  EXPECT_EQ(curl(*port_, "/api/dashboard-data").status, 404);  // a route whose handler comes later

  // The memory service is probed once in the background; serving never waited for it.
  wait_until([&] { return memory.hits("/ready") > 0; });
  EXPECT_EQ(memory.hits("/ready"), 1);
}

TEST_F(RunServer, JobRoutesOverSeededCompletedJobs) {
  fs::create_directories(store());
  write_text(store() / "completed_jobs.json", R"({
  "job_2000_1": {"kind": "rl_train", "finished_at": 2000, "status": "failed", "result": {"error": "boom"}},
  "job_1000_0": {"kind": "rl_train_multi", "finished_at": 1000, "status": "completed", "result": {"sharpe": 1.5}}
})");
  auto p = start({"--port", "0", "--api-only"});
  ASSERT_TRUE(port_);

  json list = json::parse(curl(*port_, "/api/jobs").body);
  EXPECT_EQ(list["status"], "success");
  EXPECT_EQ(list["data"]["max_concurrent"], 2);
  ASSERT_EQ(list["data"]["jobs"].size(), 2u);
  EXPECT_EQ(list["data"]["jobs"][0]["id"], "job_1000_0");  // oldest first
  EXPECT_EQ(list["data"]["jobs"][0]["result_available"], true);
  EXPECT_FALSE(list["data"]["jobs"][0].contains("result"));
  EXPECT_EQ(list["data"]["jobs"][1]["status"], "failed");

  json one = json::parse(curl(*port_, "/api/jobs/job_1000_0/result").body);
  EXPECT_EQ(one["data"]["result"]["sharpe"], 1.5);
  EXPECT_EQ(one["data"]["kind"], "rl_train_multi");

  json missing = json::parse(curl(*port_, "/api/jobs/job_9/result").body);
  EXPECT_EQ(missing["data"], (json{{"id", "job_9"}, {"status", "not_found"}}));

  HttpResult cancel = curl(*port_, "/api/jobs/job_1000_0/cancel", {"-X", "POST"});
  EXPECT_EQ(cancel.status, 200);
  json c = json::parse(cancel.body);
  EXPECT_EQ(c["status"], "error");
  EXPECT_EQ(c["message"],
            "No running job 'job_1000_0'. It may have already finished — call list_jobs for active jobs.");
}

TEST_F(RunServer, UiActionsKeepTheNewestHundredAndResearchEventsReachTheStream) {
  auto p = start({"--port", "0", "--api-only"});
  ASSERT_TRUE(port_);

  RawClient stream(*port_);
  ASSERT_TRUE(stream.send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n"));
  ASSERT_TRUE(stream.read_until("\r\n\r\n"));
  EXPECT_NE(stream.received().find("text/event-stream"), std::string::npos) << stream.received();

  RawClient client(*port_);
  for (int i = 1; i <= 101; ++i) {
    HttpResult r = client.request("POST", "/api/ui-action", R"({"action":"a)" + std::to_string(i) + "\"}");
    ASSERT_EQ(r.status, 200) << i << r.body;
    if (i == 1) {
      EXPECT_NE(r.body.find("\"message\":\"UI action 'a1' queued.\""), std::string::npos) << r.body;
    }
  }
  json queued = json::parse(client.request("GET", "/api/ui_commands").body);
  ASSERT_EQ(queued.size(), 100u);
  EXPECT_EQ(queued.front(), "a2");
  EXPECT_EQ(queued.back(), "a101");
  EXPECT_EQ(client.request("GET", "/api/ui_commands").body, "[]");
  HttpResult no_action = client.request("POST", "/api/ui-action", "{}");
  EXPECT_EQ(no_action.status, 422);
  EXPECT_NE(no_action.body.find("missing field `action`"), std::string::npos) << no_action.body;

  HttpResult not_object = client.request("POST", "/api/agent-research-event", "[1,2]");
  EXPECT_EQ(not_object.status, 200);
  EXPECT_NE(not_object.body.find("\"message\":\"event must be a JSON object\""), std::string::npos);
  HttpResult event = client.request("POST", "/api/agent-research-event", R"({"title":"Found it","type":"UI_COMMAND"})");
  ASSERT_EQ(event.status, 200);
  json ev = json::parse(event.body)["data"];
  EXPECT_EQ(ev["type"], "AGENT_RESEARCH_EVENT");
  EXPECT_EQ(ev["event_type"], "note");
  EXPECT_EQ(ev["source"], "agent");

  ASSERT_TRUE(stream.read_until("Found it")) << stream.received();
  const std::string seen = stream.received();
  EXPECT_NE(seen.find("data: {\"action\":\"a101\",\"type\":\"UI_COMMAND\"}"), std::string::npos);
  EXPECT_EQ(seen.find("[1,2]"), std::string::npos);
  stream.close();  // a client that goes away mid-stream leaves the server serving
  EXPECT_EQ(client.request("GET", "/api/health").status, 200);
}

TEST_F(RunServer, ApiKeyMatrixAndForeignOrigins) {
  auto p = start({"--port", "0", "--api-only"}, {{"MERVO_API_KEY", "s3cret-key"}});
  ASSERT_TRUE(port_);
  EXPECT_NE(p->out().find("🔐 MERVO_API_KEY required: true"), std::string::npos);

  struct Case {
    const char* name;
    std::vector<std::string> headers;
    int status;
  };
  const Case cases[] = {
      {"no key", {}, 401},
      {"x-api-key", {"-H", "x-api-key: s3cret-key"}, 200},
      {"bearer", {"-H", "Authorization: Bearer s3cret-key"}, 200},
      {"wrong x-api-key, right bearer", {"-H", "x-api-key: nope", "-H", "Authorization: Bearer s3cret-key"}, 401},
      {"lower-case bearer", {"-H", "Authorization: bearer s3cret-key"}, 401},
  };
  for (const Case& c : cases) {
    HttpResult r = curl(*port_, "/api/ui-action", post(R"({"action":"x"})", c.headers));
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 401) {
      EXPECT_NE(r.body.find("Missing or invalid API key."), std::string::npos) << c.name;
    }
  }
  EXPECT_EQ(curl(*port_, "/api/jobs").status, 200);  // reads stay open
  json h = json::parse(curl(*port_, "/api/health").body);
  EXPECT_EQ(h["api_key_required"], true);

  // A page from another site cannot make the browser change anything, key or not.
  HttpResult foreign =
      curl(*port_, "/api/ui-action",
           post(R"({"action":"x"})", {"-H", "x-api-key: s3cret-key", "-H", "Origin: http://evil.example"}));
  EXPECT_EQ(foreign.status, 403);
  HttpResult local =
      curl(*port_, "/api/ui-action",
           post(R"({"action":"x"})", {"-H", "x-api-key: s3cret-key", "-H", "Origin: http://localhost:5173"}));
  EXPECT_EQ(local.status, 200);

  EXPECT_EQ(p->out().find("s3cret-key"), std::string::npos);
  EXPECT_EQ(p->err().find("s3cret-key"), std::string::npos);
}

TEST_F(RunServer, PortInUseEndsWithStatusOne) {
  auto first = start({"--port", "0", "--api-only"});
  ASSERT_TRUE(port_);
  ZephProcess second({"run", "--port", std::to_string(*port_), "--api-only", "--bind-host", "127.0.0.1"}, env(),
                     work_.path());
  auto status = second.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  // The address and port it tried, so the user knows which one to free or change.
  EXPECT_NE(second.err().find("KIVU Platform error: Address already in use (os error 98) on 127.0.0.1:" +
                              std::to_string(*port_) + "\n"),
            std::string::npos)
      << second.err();
  EXPECT_EQ(second.err().find("Error:"), std::string::npos) << second.err();
  EXPECT_EQ(second.out().find("listening on port"), std::string::npos);
}

TEST_F(RunServer, ServesTheStaticFolderUnlessApiOnly) {
  fs::create_directories(work_ / "dist");
  fs::create_directories(work_ / "lumira/dist");
  write_text(work_ / "lumira/dist/index.html", "<html>lumira</html>");
  write_text(work_ / "dist/index.html", "<html>dist</html>");
  {
    auto p = start({"--port", "0"});
    ASSERT_TRUE(port_);
    const std::string dir = (work_ / "lumira/dist").string();
    EXPECT_NE(p->err().find("📁 Serving UI from: " + dir), std::string::npos) << p->err();
    EXPECT_NE(p->out().find("📁 Static: " + dir), std::string::npos) << p->out();
    EXPECT_NE(p->out().find("🌐 http://127.0.0.1:" + std::to_string(*port_) + "/"), std::string::npos);
    HttpResult index = curl(*port_, "/");
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(index.body, "<html>lumira</html>");
  }
  auto p = start({"--port", "0", "--api-only"});
  ASSERT_TRUE(port_);
  EXPECT_EQ(curl(*port_, "/").status, 404);
  EXPECT_EQ(curl(*port_, "/index.html").status, 404);
  EXPECT_EQ(curl(*port_, "/api/health").status, 200);
}

TEST_F(RunServer, StartupDataFromBinaryFilesAndTheRulesFile) {
  const fs::path csv = fs::path(ZEPH_SOURCE_DIR) / "examples/sp500_features.csv";
  const fs::path chunk = work_ / "sp500.chunk";
  const fs::path fchunk = work_ / "sp500.fchunk";
  ASSERT_EQ(run_zeph({"convert", "-i", csv.string(), "-o", chunk.string()}).status, 0);
  ASSERT_EQ(run_zeph({"convert-features", "-i", csv.string(), "-o", fchunk.string()}).status, 0);
  const std::size_t bars = fs::file_size(chunk) / 48;

  // A rules file that cannot be read stops the command before anything is bound.
  ZephProcess bad({"run", "--port", "0", "--api-only", "--data", chunk.string(), "--features-chunk", fchunk.string(),
                   "--rules", (work_ / "missing.json").string()},
                  env(), work_.path());
  auto status = bad.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_NE(bad.err().find((work_ / "missing.json").string()), std::string::npos) << bad.err();
  EXPECT_EQ(bad.out().find("listening on port"), std::string::npos);

  const fs::path rules = fs::path(ZEPH_SOURCE_DIR) / "examples/rules_simple.json";
  auto p = start({"--port", "0", "--api-only", "--data", chunk.string(), "--features-chunk", fchunk.string(), "--rules",
                  rules.string(), "--signal-execution-timing", "next_open"});
  ASSERT_TRUE(port_);
  EXPECT_NE(p->err().find("📊 Loaded startup dataset: " + std::to_string(bars) + " bars"), std::string::npos)
      << p->err();
  EXPECT_NE(p->err().find("📜 Loading initial rules from " + rules.string()), std::string::npos);
  EXPECT_EQ(curl(*port_, "/api/health").status, 200);

  // Without data a rules file has nothing to run on: refused before anything starts, rather than taken and ignored.
  ZephProcess q({"run", "--port", "0", "--api-only", "--rules", (work_ / "missing.json").string()}, env(),
                work_.path());
  EXPECT_EQ(q.wait_exit(), 2);
  EXPECT_NE(q.err().find("error: --rules does not apply to this command without --data"), std::string::npos) << q.err();
}

TEST_F(RunServer, BadTimingIsAUsageErrorBeforeAnythingRuns) {
  // Without start-up data the timing has nothing to act on: refused as the other run settings are.
  ZephProcess alone({"run", "--port", "0", "--signal-execution-timing", "next_open"}, env(), work_.path());
  EXPECT_EQ(alone.wait_exit(), 2);
  EXPECT_NE(alone.err().find("error: --signal-execution-timing does not apply to this command without --data"),
            std::string::npos)
      << alone.err();

  // A timing by any but its exact name is a usage error: nothing loads and nothing is served.
  const std::string data = (fs::path(ZEPH_SOURCE_DIR) / "examples/sp500.csv").string();
  ZephProcess p({"run", "--port", "0", "--data", data, "--signal-execution-timing", "Next_Open"}, env(), work_.path());
  EXPECT_EQ(p.wait_exit(), 2);
  const std::string err = p.err();
  EXPECT_NE(
      err.find(
          "error: Unsupported signal execution timing 'Next_Open', expected current_close, next_open, or next_close"),
      std::string::npos)
      << err;
  EXPECT_EQ(err.find("📁"), std::string::npos) << err;
  EXPECT_EQ(err.find("Loaded startup dataset"), std::string::npos) << err;
}

TEST_F(RunServer, DashboardAfterRulesBacktestBindsLoopbackAndHonoursTheKey) {
  const fs::path root(ZEPH_SOURCE_DIR);
  ZephProcess p({"rules-backtest", "--data", (root / "examples/sp500_features.csv").string(), "--rules",
                 (root / "examples/rules_simple.json").string(), "--dashboard", "--dashboard-port", "0"},
                env({{"MERVO_API_KEY", "k1"}}), work_.path());
  auto port = p.wait_for_port();
  ASSERT_TRUE(port) << p.out() << p.err();
  const std::string out = p.out();
  EXPECT_NE(out.find("📁 No UI folder at " + (work_ / "lumira/dist").string() + "; serving the API only"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("🩺 GET  http://127.0.0.1:"), std::string::npos) << out;
  EXPECT_NE(out.find("🔐 MERVO_API_KEY required: true"), std::string::npos);
  EXPECT_EQ(curl(*port, "/api/health").status, 200);
  EXPECT_EQ(curl(*port, "/api/ui-action", post(R"({"action":"x"})")).status, 401);

  ZephProcess second(
      {"rules-backtest", "--data", (root / "examples/sp500_features.csv").string(), "--rules",
       (root / "examples/rules_simple.json").string(), "--dashboard", "--dashboard-port", std::to_string(*port)},
      env(), work_.path());
  auto status = second.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_NE(second.err().find("Dashboard server error: Address already in use"), std::string::npos) << second.err();
}

// The descriptor limit a child started meanwhile inherits; the test's own is restored at the end of the scope.
class ChildDescriptorLimit {
 public:
  explicit ChildDescriptorLimit(rlim_t n) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit tight = saved_;
    tight.rlim_cur = n;
    ::setrlimit(RLIMIT_NOFILE, &tight);
  }
  ~ChildDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// Plain requests on connections kept open, until one is refused; how many were answered first (-1: none refused
// among `most`, or one got neither answer).
int answered_before_refusal(std::uint16_t port, std::vector<std::unique_ptr<RawClient>>& held, int most) {
  for (int i = 0; i < most; ++i) {
    held.push_back(std::make_unique<RawClient>(port));
    const HttpResult r = held.back()->request("GET", "/api/health");
    if (r.status == 503) return i;
    if (r.status != 200) return -1;
  }
  return -1;
}

// Under a low descriptor limit the connection cap is reached before the descriptors run out, so one client too
// many hears 503 at once instead of waiting in the backlog; event streams, with their own smaller cap, never take
// every connection.
TEST_F(RunServer, ConnectionAndStreamCapsFollowTheDescriptorLimit) {
  // Each I/O thread (one per hardware thread) holds three descriptors: a large machine needs more than 48 to start.
  if (std::thread::hardware_concurrency() <= 8) {
    std::unique_ptr<ZephProcess> p;
    {
      ChildDescriptorLimit limit(48);
      p = start({"--port", "0", "--api-only"}, {{"MERVO_MNEMA", "off"}});
    }
    ASSERT_TRUE(port_);
    std::vector<std::unique_ptr<RawClient>> held;
    const int answered = answered_before_refusal(*port_, held, 40);
    EXPECT_GT(answered, 0) << p->err();
    held.clear();
    EXPECT_EQ(curl(*port_, "/api/health").status, 200) << p->err();
  }
  std::unique_ptr<ZephProcess> p;
  {
    ChildDescriptorLimit limit(256);
    p = start({"--port", "0", "--api-only"}, {{"MERVO_MNEMA", "off"}});
  }
  ASSERT_TRUE(port_);
  std::vector<std::unique_ptr<RawClient>> streams;
  int open = 0;
  bool refused = false;
  for (int i = 0; i < 200 && !refused; ++i) {
    streams.push_back(std::make_unique<RawClient>(*port_));
    streams.back()->send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(streams.back()->read_until("\r\n\r\n")) << i;
    const std::string& head = streams.back()->received();
    refused = head.starts_with("HTTP/1.1 503");
    if (!refused) ++open;
  }
  EXPECT_TRUE(refused);
  EXPECT_GT(open, 10);
  // Every stream slot taken: plain requests still get in, and on a connection of their own as well.
  EXPECT_EQ(curl(*port_, "/api/health").status, 200);
  std::vector<std::unique_ptr<RawClient>> plain;
  EXPECT_EQ(answered_before_refusal(*port_, plain, 3), -1);
  for (auto& c : plain) EXPECT_TRUE(c->received().starts_with("HTTP/1.1 200")) << c->received();
}

// Every thread of the server's pools makes its per-thread state as it starts, before its work can meet a memory cap
// that would refuse it, ending the process (base/thread_start.h): each pool's starts are counted, and a start counts
// only once the thread knows its stack. The server answers only once its own pools all run, so their counts are
// there by then, as are those of its own threads (the stop request's, the agents' HTTP client's); TBB's workers have
// made theirs as they joined its start-up pass, which counts apart any it had to make itself. Spare threads start
// when a pool thread waits (here on a job held at its gate), a job's time limit starts the deadline thread, and a
// server that ends has joined them.
TEST_F(RunServer, EveryPoolsThreadsMakeTheirStateAsTheyStart) {
  TestGates gates;
  for (const std::string pool : {"main", "io", "blocking", "compression", "spare", "tbb", "tbb-unobserved", "stopper",
                                 "mcp-http", "probe", "deadline"})
    gates.close("thread-started-" + pool);
  gates.close("job_monte_carlo");
  auto p = start({"--port", "0", "--api-only", "--data", (source_dir() / "examples/sp500_features.csv").string()},
                 {gates.env()});
  ASSERT_TRUE(port_);
  ASSERT_EQ(curl(*port_, "/api/health").status, 200);
  for (const std::string pool : {"main", "io", "blocking", "compression", "stopper", "mcp-http"})
    EXPECT_GT(gates.held("thread-started-" + pool), 0u) << pool;
  EXPECT_TRUE(gates.wait_held("thread-started-probe"));
  ASSERT_EQ(gates.held("thread-started-tbb-unobserved"), 0u) << "TBB workers joined without making their state";
  auto held = std::async(std::launch::async, [&] {
    return curl(*port_, "/api/monte-carlo",
                post(R"({"entry_long":"sma_20 > sma_50","exit_long":"sma_20 < sma_50","max_seconds":600})"));
  });
  ASSERT_TRUE(gates.wait_held("job_monte_carlo"));
  EXPECT_GT(gates.held("thread-started-deadline"), 0u);
  gates.open("job_monte_carlo");
  EXPECT_EQ(held.get().status, 200);
  EXPECT_TRUE(gates.wait_held("thread-started-tbb"));
  EXPECT_EQ(gates.held("thread-started-tbb-unobserved"), 0u);
  ::kill(p->pid(), SIGTERM);
  EXPECT_EQ(p->wait_exit(), 0) << p->err();
  EXPECT_GT(gates.held("thread-started-spare"), 0u);
}

// Compressing only saves bytes on the wire: an answer whose compression fails (no memory for the encoder's state or
// its output) goes out as the work made it, plain and saying so (no Content-Encoding), in every encoding; once
// compressing works again the same answer is compressed.
TEST_F(RunServer, AnAnswerWhoseCompressionFailsGoesOutPlain) {
  const fs::path faults = work_ / "faults";
  write_text(faults, "");
  auto p = start({"--port", "0", "--api-only"}, {{"ZEPH_TEST_FAULTS_FILE", faults.string()}});
  ASSERT_TRUE(port_);
  const HttpResult plain = curl(*port_, "/api/endpoints");
  ASSERT_EQ(plain.status, 200);
  const auto encoding_of = [](const HttpResult& r) {
    std::smatch m;
    static const std::regex header("\r\ncontent-encoding: *([^\r]*)", std::regex::icase);
    return std::regex_search(r.headers, m, header) ? m[1].str() : std::string("none");
  };
  ASSERT_EQ(encoding_of(plain), "none");
  for (const std::string encoding : {"gzip", "deflate", "br", "zstd"}) {
    SCOPED_TRACE(encoding);
    write_text(faults, "compress " + encoding + " ENOMEM\n");
    const HttpResult failed = curl(*port_, "/api/endpoints", {"-H", "Accept-Encoding: " + encoding});
    EXPECT_EQ(failed.status, 200);
    EXPECT_EQ(encoding_of(failed), "none");
    // The envelope's timestamp is the second it was made in; the rest is the same answer.
    EXPECT_EQ(mask_timestamps(failed.body), mask_timestamps(plain.body));
    write_text(faults, "");
    const HttpResult compressed = curl(*port_, "/api/endpoints", {"-H", "Accept-Encoding: " + encoding});
    EXPECT_EQ(encoding_of(compressed), encoding);
    EXPECT_NE(compressed.body, plain.body);
  }
}

// A proxy's absolute-form target is served as its path; its authority passes the Host check as a Host would.
TEST_F(RunServer, AbsoluteFormTargetsAreServedAsTheirPath) {
  auto p = start({"--port", "0", "--api-only"});
  ASSERT_TRUE(port_);
  const std::string base = "http://127.0.0.1:" + std::to_string(*port_);
  RawClient c(*port_);
  HttpResult r = c.request("GET", base + "/api/health");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(c.request("GET", base + "/api/endpoints?x=1").status, 200);
  EXPECT_EQ(c.request("GET", "HTTP://localhost:1/api/health").status, 200);
  EXPECT_EQ(RawClient(*port_).request("GET", "http://evil.example/api/health").status, 403);
  EXPECT_EQ(RawClient(*port_).request("GET", base + "/api/nothing").status, 404);
}

// A head, and a chunked body's framing, is judged whole however its bytes arrive: lines ending in a bare LF are
// refused at once, not after a time-out waiting for a CRLF that never comes; proper ones in pieces are served.
TEST_F(RunServer, AHeadInPiecesIsAnsweredAsInOne) {
  auto p = start({"--port", "0", "--api-only"});
  ASSERT_TRUE(port_);
  const std::string kChunkedHead =
      "POST /api/compute-features HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::vector<std::string> pieces;
    std::string status_line;
  };
  const std::vector<Case> cases = {
      {{"GET /api/health HTTP/1.1\nHost: localhost\n\n"}, "HTTP/1.1 400"},
      {{"GET /api/health HTTP/1.1\nHost: localhost\n", "\n"}, "HTTP/1.1 400"},
      {{"GET /api/health HTTP/1.1\r\nHost: localhost\n", "\n"}, "HTTP/1.1 400"},
      {{"GET /api/he", "alth HTTP/1.1\r\nHost: localhost\r\n\r", "\n"}, "HTTP/1.1 200"},
      {{kChunkedHead + "2\n{}\n0\n\n"}, "HTTP/1.1 400"},
      {{kChunkedHead, "2\r", "\n{}", "\n0\r\n\r\n"}, "HTTP/1.1 400"},
      {{kChunkedHead + "2\r\n{}\r\n0\r\n", "X-Trailer: t\n\r\n"}, "HTTP/1.1 400"},
      {{kChunkedHead + "2\r", "\n{}\r", "\n0\r\n", "\r\n"}, "HTTP/1.1 200"},
  };
  for (const Case& c : cases) {
    RawClient client(*port_);
    for (const std::string& piece : c.pieces) {
      ASSERT_TRUE(client.send(piece));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(client.read_until("\r\n\r\n")) << c.pieces[0];
    EXPECT_TRUE(client.received().starts_with(c.status_line)) << c.pieces[0] << "\n" << client.received();
  }
}

// The ways an answer made on another thread comes back to its connection: from the blocking pool, from the
// compression pool that starts a streamed body, and from a job's own thread completing its pending answer later.
struct HandBack {
  std::string what;
  std::string target;
  std::string body;  // empty: a GET
};
const HandBack kHandBacks[] = {
    {"blocking work", "/api/equity-curve", ""},
    {"a streamed body", "/api/equity-curve?full=1", ""},
    {"a pending answer", "/api/rl/train", R"({"episodes":1,"window_size":10})"},
};

// A stop after answers handed back ends as soon as they are out: none of them still holds its connection, so the
// stop never waits out its grace.
TEST_F(RunServer, AStopAfterAnswersHandedBackEndsWithoutWaitingOutTheGrace) {
  const fs::path root = ZEPH_SOURCE_DIR;
  auto zeph = start({"--port", "0", "--api-only", "--data", (root / "examples/sp500_features.csv").string(), "--rules",
                     (root / "examples/rules_simple.json").string()});
  ASSERT_TRUE(port_);
  for (const HandBack& c : kHandBacks)
    EXPECT_EQ((c.body.empty() ? curl(*port_, c.target) : curl(*port_, c.target, post(c.body))).status, 200) << c.what;
  ::kill(zeph->pid(), SIGTERM);
  EXPECT_EQ(zeph->wait_exit(), 0);
  EXPECT_EQ(zeph->err().find("after the grace"), std::string::npos) << zeph->err();
}

// An answer made on another thread that cannot be handed back to its connection (made to fail at a test gate, as
// a hand-back that finds no memory fails) closes that connection at once, whichever thread made the answer. Nothing
// is left held, so a stop then ends without waiting out its grace for them.
TEST_F(RunServer, AnAnswerThatCannotBeHandedBackClosesItsConnectionAtOnce) {
  const fs::path root = ZEPH_SOURCE_DIR;
  TestGates gates;
  auto zeph = start({"--port", "0", "--api-only", "--data", (root / "examples/sp500_features.csv").string(), "--rules",
                     (root / "examples/rules_simple.json").string()},
                    {gates.env()});
  ASSERT_TRUE(port_);
  gates.close("hand-back-fails");
  std::size_t failed = 0;
  for (const HandBack& c : kHandBacks) {
    SCOPED_TRACE(c.what);
    RawClient client(*port_);
    const std::string head = (c.body.empty() ? "GET " : "POST ") + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    ASSERT_TRUE(client.send(c.body.empty() ? head + "\r\n"
                                           : head + "Content-Type: application/json\r\nContent-Length: " +
                                                 std::to_string(c.body.size()) + "\r\n\r\n" + c.body));
    // The work takes what it takes; once its answer has failed to go back, the client hears at once.
    ASSERT_TRUE(gates.wait_held("hand-back-fails", ++failed));
    EXPECT_TRUE(client.wait_closed(std::chrono::seconds(5)));
    EXPECT_EQ(client.received(), "");
  }
  gates.open("hand-back-fails");
  EXPECT_EQ(curl(*port_, "/api/health").status, 200);
  ::kill(zeph->pid(), SIGTERM);
  const auto status = zeph->wait_exit(std::chrono::seconds(60));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(zeph->err().find("after the grace"), std::string::npos) << zeph->err();
}

}  // namespace
}  // namespace zeph::testing
