// The server at the limits of its process, as the release build meets them: an address space that runs out, and
// descriptors that run out. The sanitizers reserve terabytes of address space and open descriptors of their own, so
// these tests exist only in a build without them (./test.sh builds one configured as the release is).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "test_support.h"
#include "zeph_process.h"

namespace zeph::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kData = fs::path(ZEPH_SOURCE_DIR) / "examples/sp500_features.csv";

std::vector<std::string> post(const std::string& body) {
  return {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body};
}

class ServerLimits : public ::testing::Test {
 protected:
  void start(std::vector<std::string> more = {}, EnvOverrides env = {}) {
    std::vector<std::string> args{"run", "--port", "0", "--api-only"};
    args.insert(args.end(), more.begin(), more.end());
    env.emplace("HOME", home_.path().string());
    env.emplace("XDG_DATA_HOME", (home_.path() / "data").string());
    env.emplace("MERVO_MNEMA", "off");
    // One malloc arena: each further one reserves 64 MiB of address space that a request can grow into unseen by a
    // cap, so the caps here would be no tighter than that.
    env.emplace("MALLOC_ARENA_MAX", "1");
    zeph_ = std::make_unique<ZephProcess>(args, env, work_.path());
    port_ = zeph_->wait_for_port();
    ASSERT_TRUE(port_) << "no banner; stderr:\n" << zeph_->err();
  }
  HttpResult call(const std::string& path, const std::string& body) { return curl(*port_, path, post(body)); }
  HttpResult get(const std::string& path) { return curl(*port_, path); }

  // Caps the server's address space at what it has now and `room` more; the cap goes with the object.
  class AddressCap {
   public:
    AddressCap(pid_t pid, std::uint64_t room) : pid_(pid) {
      ok_ = ::prlimit(pid_, RLIMIT_AS, nullptr, &open_) == 0;
      rlimit tight = open_;
      tight.rlim_cur = (status_kib(pid_, "VmSize:") * 1024) + room;
      ok_ = ok_ && ::prlimit(pid_, RLIMIT_AS, &tight, nullptr) == 0;
    }
    ~AddressCap() { ::prlimit(pid_, RLIMIT_AS, &open_, nullptr); }
    bool ok() const { return ok_; }

   private:
    pid_t pid_;
    rlimit open_{};
    bool ok_ = false;
  };

  TempDir home_, work_;
  std::unique_ptr<ZephProcess> zeph_;
  std::optional<std::uint16_t> port_;
};

std::string portfolio(std::size_t n) {
  json strategies = json::array();
  for (std::size_t i = 0; i < n; ++i) strategies.push_back({{"entry_long", "close > open"}});
  return json{{"strategies", strategies}}.dump();
}

std::string sweep(std::size_t rows) {
  json grid = json::array();
  for (std::size_t i = 1; i <= rows; ++i) grid.push_back(0.001 * static_cast<double>(i));
  return json{{"strategy_templates",
               {{{"entry_long", "sma_20 > sma_50"}, {"exit_long", "sma_20 < sma_50"}, {"stop_loss_pct", "{sl}"}}}},
              {"parameter_grid", {{"sl", grid}}},
              {"robustness_top_n", 0}}
      .dump();
}

// A grid of n × n take-profit and stop-loss levels and `trailing` trailing stops, `step` apart.
std::string exit_grid(double step, int n, int trailing) {
  auto range = [](double start, double end, double by) { return json{{"start", start}, {"end", end}, {"step", by}}; };
  return json{{"entry_rules", {{{"condition", "close > open"}, {"direction", 1}}}},
              {"exit_rules", {{{"condition", "close < open"}}}},
              {"tp_range", range(step, n * step, step)},
              {"sl_range", range(step, n * step, step)},
              {"ts_range", range(0.0, (trailing - 1) * step, step)}}
      .dump();
}

std::string walk_forward(std::uint64_t train, std::uint64_t test) {
  return json{{"strategy_json", {{"entry_long", "sma_20 > sma_50"}, {"exit_long", "sma_20 < sma_50"}}},
              {"train_size", train},
              {"test_size", test},
              {"step_size", test}}
      .dump();
}

// A CSV of `rows` one-minute bars.
void write_bars(const fs::path& file, std::size_t rows) {
  std::ofstream out(file);
  out << "timestamp,open,high,low,close,volume\n";
  for (std::size_t i = 0; i < rows; ++i) out << 1'500'000'000 + 60 * i << ",100.0,101.0,99.0,100.5,10\n";
}

constexpr std::string_view kOutOfMemory =
    "out of memory: this work needed more memory than the server could get and was stopped; ask for less (fewer "
    "strategies, iterations or bars)";

// A request whose work needs more memory than the server can get fails alone with the out-of-memory answer: the
// server answers the next request, keeps its stores, a job held meanwhile finishes, and the same work runs once
// memory is there again. Each route allocates by the request's size.
TEST_F(ServerLimits, WorkThatRunsOutOfMemoryFailsAloneAndTheServerGoesOn) {
  const fs::path big_csv = work_ / "big.csv";
  write_bars(big_csv, 1'000'000);
  struct Case {
    std::string route;
    std::string big;    // needs far more than the room the cap leaves
    std::string small;  // the same work, small enough for any machine
    bool envelope = true;  // optimize-exits answers every failure with a bare status
    std::uint64_t room = 16u << 20;  // what the cap leaves beyond the server's size
  };
  const std::vector<Case> cases = {
      {"/api/portfolio", portfolio(1000), portfolio(2)},
      {"/api/strategy-sweep", sweep(999), sweep(2), true, 1u << 20},  // the largest sweep needs a few MiB
      {"/api/walk-forward", walk_forward(100, 1), walk_forward(1000, 1000)},
      {"/api/sensitivity", exit_grid(0.001, 100, 10), exit_grid(0.02, 3, 2)},
      {"/api/optimize-exits", exit_grid(0.001, 100, 10), exit_grid(0.02, 3, 2), false},
      {"/api/rl/train", json{{"episodes", 1}, {"hidden", 1'000'000}, {"window_size", 200}}.dump(),
       json{{"episodes", 1}, {"hidden", 8}, {"window_size", 10}}.dump()},
      {"/api/load-data", json{{"path", big_csv.string()}}.dump(), json{{"path", kData.string()}}.dump()},
  };
  TestGates gates;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    // A server of its own for each route: what a failure leaves behind in the heap changes where the next one fails.
    start({"--data", kData.string()}, {gates.env()});
    // Every pool has its threads before the cap: what runs out is the request's own memory. (The route's own small
    // run comes after: run before, it would leave free memory behind that hides a failure's unwinding.)
    ASSERT_EQ(call("/api/portfolio", portfolio(2)).status, 200);
    if (&c == &cases.front())
      ASSERT_EQ(call("/api/hypotheses", R"({"title":"kept","summary":"through every failure"})").status, 200);
    gates.close("job_monte_carlo");
    auto held = std::async(std::launch::async, [&] {
      return call("/api/monte-carlo", R"({"entry_long":"sma_20 > sma_50","exit_long":"sma_20 < sma_50","seed":1})");
    });
    ASSERT_TRUE(gates.wait_held("job_monte_carlo", 1 + (&c - cases.data())));
    {
      AddressCap cap(zeph_->pid(), c.room);
      ASSERT_TRUE(cap.ok());
      HttpResult r = call(c.route, c.big);
      EXPECT_EQ(r.status, 500) << r.body.substr(0, 300);
      if (c.envelope)
        EXPECT_THAT(r.body, ::testing::HasSubstr(kOutOfMemory));
      else
        EXPECT_EQ(r.body, "");
      EXPECT_EQ(get("/api/health").status, 200);
    }
    HttpResult again = call(c.route, c.small);
    EXPECT_EQ(again.status, 200) << again.body.substr(0, 300);
    gates.open("job_monte_carlo");
    EXPECT_EQ(held.get().status, 200);
    HttpResult cards = get("/api/hypotheses");
    EXPECT_EQ(cards.status, 200);
    EXPECT_THAT(cards.body, ::testing::HasSubstr("through every failure"));
    zeph_.reset();
  }
}

// Requests that run out of memory side by side while other clients' small requests go on: the big ones are held at
// their gates until the cap is set and then let go together. Each fails alone, the server lives, no small request
// gets a wrong answer, and once the cap is lifted the same server answers the big work's small form and the small
// requests as before.
TEST_F(ServerLimits, RequestsThatRunOutOfMemoryTogetherFailAloneWhileSmallOnesAreAnswered) {
  TestGates gates;
  start({"--data", kData.string()}, {gates.env()});
  struct Small {
    std::string path;
    std::string body;  // empty: a GET
    HttpResult before;
  };
  std::vector<Small> smalls = {{"/api/dataset-info", "", {}},
                               {"/api/strategy-schema", "", {}},
                               {"/api/features", "", {}},
                               {"/api/validate-strategy", R"({"entry_long":"sma_20 > sma_50"})", {}},
                               {"/api/patterns/candlesticks", R"({"preset":"hammer"})", {}}};
  auto ask = [&](const Small& s) { return s.body.empty() ? get(s.path) : call(s.path, s.body); };
  // Every pool has its threads before the cap.
  ASSERT_EQ(call("/api/portfolio", portfolio(2)).status, 200);
  for (Small& s : smalls) {
    s.before = ask(s);
    ASSERT_EQ(s.before.status, 200) << s.path << ": " << s.before.body.substr(0, 300);
  }
  gates.close("portfolio");
  gates.close("exit_grid");
  auto big_portfolio = std::async(std::launch::async, [&] { return call("/api/portfolio", portfolio(1000)); });
  auto big_grid =
      std::async(std::launch::async, [&] { return call("/api/optimize-exits", exit_grid(0.001, 100, 10)); });
  ASSERT_TRUE(gates.wait_held("portfolio"));
  ASSERT_TRUE(gates.wait_held("exit_grid"));
  {
    AddressCap cap(zeph_->pid(), 64u << 20);
    ASSERT_TRUE(cap.ok());
    constexpr int kClients = 6;
    std::atomic<bool> bigs_done{false};
    std::atomic<int> answered{0};
    std::vector<std::future<std::vector<std::string>>> clients;
    for (int c = 0; c < kClients; ++c)
      clients.push_back(std::async(std::launch::async, [&, c] {
        std::vector<std::string> wrong;
        // On until the big requests have failed, and a round of every small request after that.
        for (bool last = false; !last;) {
          last = bigs_done.load();
          for (std::size_t i = 0; i < smalls.size(); ++i) {
            const Small& s = smalls[(i + c) % smalls.size()];
            const HttpResult r = ask(s);
            // While the big ones hold all memory a small one may fail too, but only as work that ran out does, or
            // by a connection closed at once when not even its answer could be made; never with another answer.
            const bool same = r.status == s.before.status && mask_timestamps(r.body) == mask_timestamps(s.before.body);
            const bool ran_out = r.status == 0 || (r.status == 500 && r.body.find(kOutOfMemory) != std::string::npos);
            if (!same && !ran_out)
              wrong.push_back(s.path + " answered " + std::to_string(r.status) + ": " + r.body.substr(0, 200));
            ++answered;
          }
        }
        return wrong;
      }));
    // The clients are under way when the big requests go on together.
    ASSERT_TRUE(wait_until([&] { return answered.load() >= kClients; }));
    gates.open("portfolio");
    gates.open("exit_grid");
    const HttpResult failed_portfolio = big_portfolio.get();
    const HttpResult failed_grid = big_grid.get();
    bigs_done = true;
    for (auto& client : clients)
      for (const std::string& w : client.get()) ADD_FAILURE() << w;
    // Each big one ran out: its own answer, or, where not even that could be made, its connection closed at once.
    if (failed_portfolio.status != 0) {
      EXPECT_EQ(failed_portfolio.status, 500) << failed_portfolio.body.substr(0, 300);
      EXPECT_THAT(failed_portfolio.body, ::testing::HasSubstr(kOutOfMemory));
    }
    if (failed_grid.status != 0) {
      EXPECT_EQ(failed_grid.status, 500);
      EXPECT_EQ(failed_grid.body, "");
    }
  }
  // The server lived through it (under the cap even its health answer may find no memory, as the small ones may).
  ASSERT_EQ(get("/api/health").status, 200) << "stderr:\n" << zeph_->err();
  EXPECT_EQ(call("/api/optimize-exits", exit_grid(0.02, 3, 2)).status, 200);
  for (const Small& s : smalls) {
    const HttpResult after = ask(s);
    EXPECT_EQ(after.status, s.before.status) << s.path;
    EXPECT_EQ(mask_timestamps(after.body), mask_timestamps(s.before.body)) << s.path;
  }
}

// A graph document of `rules` entry rules.
std::string many_rules(std::size_t rules, const std::string& condition = "close > open") {
  json entry = json::array();
  for (std::size_t i = 0; i < rules; ++i) entry.push_back({{"condition", condition}, {"direction", 1}});
  return json{{"entry_rules", entry}, {"exit_rules", json::array()}}.dump();
}

// Capped at exactly its own size after a few everyday requests, with an event stream open, the server cannot take
// a large run, and ends nothing: each of its threads made its per-thread state when it started, as none could get
// memory for it under the cap. Once the cap is lifted it answers as before. With one malloc arena, as the other
// capped servers here, and under the server's own policy (an arena per core), where a thread's arena is its own.
TEST_F(ServerLimits, ACapAtTheServersOwnSizeEndsNothing) {
  for (const bool own_policy : {false, true}) {
    SCOPED_TRACE(own_policy ? "the server's own malloc policy" : "one malloc arena");
    start({"--data", kData.string()},
          {{"MALLOC_ARENA_MAX", own_policy ? std::nullopt : std::optional<std::string>("1")}});
    const EventTap events(*port_);
    const std::string run = R"({"entry_long":"sma_20 > sma_50","exit_long":"sma_20 < sma_50"})";
    const HttpResult before = call("/api/run-backtest", run);
    ASSERT_EQ(before.status, 200);
    ASSERT_EQ(call("/api/hypotheses", R"({"title":"kept","summary":"through the cap"})").status, 200);
    ASSERT_EQ(call("/api/monte-carlo", R"({"entry_long":"sma_20 > sma_50","exit_long":"sma_20 < sma_50","seed":1})")
                  .status,
              200);
    ASSERT_EQ(call("/api/portfolio", portfolio(2)).status, 200);
    {
      AddressCap cap(zeph_->pid(), 0);
      ASSERT_TRUE(cap.ok());
      // Whether anything can be answered at all under this cap depends on the heap: any answer, or none, will do.
      (void)call("/api/run-backtest", many_rules(20'000));
      (void)call("/api/run-backtest", run);
    }
    ASSERT_EQ(get("/api/health").status, 200) << "stderr:\n" << zeph_->err();
    const HttpResult after = call("/api/run-backtest", run);
    EXPECT_EQ(after.status, 200);
    EXPECT_EQ(mask_timestamps(after.body), mask_timestamps(before.body));
    zeph_.reset();
  }
}

// The same large document run again and again, each time under a cap a little above the server's size, while six
// clients ask their small questions: the server frees large JSON values on its normal path as memory runs short (the
// report the run refreshes, the request's document once it is answered, the clients' documents), and freeing one asks
// for memory. Each run is answered as the first was, or fails as work that ran out; the server lives through every
// round, under the allocator's own policy, and answers as before once the cap is lifted.
TEST_F(ServerLimits, TheSameLargeDocumentRunAgainUnderACapEndsNothing) {
  const fs::path bars = work_ / "bars.csv";
  write_bars(bars, 300);
  start({"--data", bars.string()}, {{"MALLOC_ARENA_MAX", std::nullopt}});
  // 50,000 rules, just under the 2 MiB a request may carry.
  const std::string document = many_rules(50'000, "close>open");
  ASSERT_LT(document.size(), std::size_t{2} << 20);
  // Sent whole at once: a connection closed unanswered then reads as no status, never as the 100 Continue before it.
  std::vector<std::string> send = post(document);
  send.insert(send.end(), {"-H", "Expect:"});
  auto run = [&] { return curl(*port_, "/api/run-backtest", send); };
  const HttpResult first = run();
  ASSERT_EQ(first.status, 200) << first.body.substr(0, 300);
  const std::string small = R"({"entry_long":"close > open"})";
  const HttpResult small_before = call("/api/validate-strategy", small);
  ASSERT_EQ(small_before.status, 200);
  auto ran_out = [](const HttpResult& r) {
    return r.status == 0 || (r.status == 500 && r.body.find(kOutOfMemory) != std::string::npos);
  };
  std::atomic<bool> done{false};
  std::vector<std::future<std::vector<std::string>>> clients;
  for (int c = 0; c < 6; ++c)
    clients.push_back(std::async(std::launch::async, [&] {
      std::vector<std::string> wrong;
      while (!done.load()) {
        const HttpResult r = call("/api/validate-strategy", small);
        if (!ran_out(r) && (r.status != 200 || mask_timestamps(r.body) != mask_timestamps(small_before.body)))
          wrong.push_back("validate-strategy answered " + std::to_string(r.status) + ": " + r.body.substr(0, 200));
      }
      return wrong;
    }));
  int answered = 0, refused = 0;
  for (std::uint64_t mib = 0; mib <= 96; mib += 8) {
    SCOPED_TRACE(mib);
    AddressCap cap(zeph_->pid(), mib << 20);
    ASSERT_TRUE(cap.ok());
    const HttpResult r = run();
    if (ran_out(r)) {
      ++refused;
    } else {
      ++answered;
      EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
      EXPECT_EQ(mask_timestamps(r.body), mask_timestamps(first.body));
    }
    // The cap stays while the request's own values are freed after its answer, and a round of small questions.
    (void)get("/api/health");
    ASSERT_FALSE(zeph_->wait_exit(std::chrono::seconds(0))) << "stderr:\n" << zeph_->err();
  }
  done = true;
  for (auto& client : clients)
    for (const std::string& w : client.get()) ADD_FAILURE() << w;
  ASSERT_EQ(get("/api/health").status, 200) << "stderr:\n" << zeph_->err();
  // The spread met both ends: runs that ran out, and runs that were answered under the cap.
  EXPECT_GT(refused, 0);
  EXPECT_GT(answered, 0);
  EXPECT_EQ(mask_timestamps(run().body), mask_timestamps(first.body));
}

// Under its own malloc policy (no arena setting of the user's), the server keeps to one malloc arena per core:
// each arena reserves 64 MiB of address space, which a cap counts, and glibc alone would give most of its dozens of
// threads one each. Once its pools have run work, its size is a one-arena server's and at most an arena per core.
TEST_F(ServerLimits, UnderItsOwnPolicyTheServerKeepsToAnArenaPerCore) {
  const auto size_after_work = [&](std::optional<std::string> arena_max) -> std::uint64_t {
    start({"--data", kData.string()}, {{"MALLOC_ARENA_MAX", std::move(arena_max)}});
    EXPECT_EQ(call("/api/portfolio", portfolio(2)).status, 200);
    EXPECT_EQ(call("/api/monte-carlo", R"({"entry_long":"sma_20 > sma_50","exit_long":"sma_20 < sma_50","seed":1})")
                  .status,
              200);
    const std::uint64_t kib = status_kib(zeph_->pid(), "VmSize:");
    zeph_.reset();
    return kib;
  };
  const std::uint64_t one_arena = size_after_work("1");
  const std::uint64_t own_policy = size_after_work(std::nullopt);
  const std::uint64_t arenas = std::max(2u, std::thread::hardware_concurrency());
  // The further arenas, and one arena's room for what else tells the two servers apart.
  EXPECT_LE(own_policy, one_arena + arenas * (64u << 10))
      << "one arena: " << one_arena << " KiB; own policy: " << own_policy << " KiB; cores: " << arenas;
}

// Capped at its own size and a little room at its first answer, before anything was asked of it, the server already
// has every thread it will need: work that needs the parallel workers (a load, a pattern search) runs, or runs out of
// memory as any work does, and the server goes on. A thread that could only start there would fail inside TBB, which
// ends the process.
TEST_F(ServerLimits, ACapAtTheFirstAnswerFindsEveryThreadThere) {
  for (const std::uint64_t room : {std::uint64_t{0}, std::uint64_t{8} << 20, std::uint64_t{16} << 20}) {
    SCOPED_TRACE(room);
    start();
    ASSERT_EQ(get("/api/health").status, 200);
    const std::vector<std::pair<std::string, std::string>> work = {
        {"/api/load-data", json{{"path", kData.string()}}.dump()},
        {"/api/patterns/candlesticks", R"({"preset":"hammer"})"}};
    {
      AddressCap cap(zeph_->pid(), room);
      ASSERT_TRUE(cap.ok());
      bool loaded = true;
      for (const auto& [route, body] : work) {
        const HttpResult r = call(route, body);
        // Its answer, or running out: the envelope, or a connection closed when not even that could be made. A
        // search after a load that ran out has no dataset.
        const bool ran_out = r.status == 0 || (r.status == 500 && r.body.find(kOutOfMemory) != std::string::npos);
        const bool answer = r.status == (loaded ? 200 : 412);
        EXPECT_TRUE(answer || ran_out) << route << " answered " << r.status << ": " << r.body.substr(0, 300);
        loaded = loaded && r.status == 200;
      }
    }
    ASSERT_EQ(get("/api/health").status, 200) << "stderr:\n" << zeph_->err();
    for (const auto& [route, body] : work) EXPECT_EQ(call(route, body).status, 200) << route;
    zeph_.reset();
  }
}

// Started under a cap on its address space, the server either starts whole and answers, or ends at once with status
// 1 and the one out-of-memory line, wherever in its start the cap is met (the libraries' pools, the blocking and
// compression pools, the parallel workers, the I/O threads): never by a signal, which the core limit of 0 keeps from
// leaving a core file. The caps are spread from half the size of the same server at its first answer to a little
// above it, under the allocator's own policy.
TEST_F(ServerLimits, AStartUnderAnyCapAnswersOrEndsWithTheOutOfMemoryLine) {
  const EnvOverrides env = {{"HOME", home_.path().string()},
                            {"XDG_DATA_HOME", (home_.path() / "data").string()},
                            {"MALLOC_ARENA_MAX", std::nullopt}};
  const std::vector<std::string> args = {"run", "--port", "0", "--api-only"};
  std::uint64_t size = 0;
  {
    ZephProcess whole(args, env, work_.path());
    const auto port = whole.wait_for_port();
    ASSERT_TRUE(port) << whole.err();
    ASSERT_EQ(curl(*port, "/api/health").status, 200);
    size = status_kib(whole.pid(), "VmSize:") * 1024;
  }
  const std::string kLine = R"(Error: "out of memory: the input is too large for this machine or malformed")";
  constexpr int kCaps = 32;
  int answered = 0, refused = 0;
  for (int i = 0; i <= kCaps; ++i) {
    const std::uint64_t cap = size / 2 + (size / 2 + (std::uint64_t{32} << 20)) * i / kCaps;
    SCOPED_TRACE(cap);
    ZephProcess p(args, env, work_.path(), {"prlimit", "--as=" + std::to_string(cap), "--core=0", "--"});
    const auto port = p.wait_for_port(std::chrono::seconds(60));
    if (port && curl(*port, "/api/health", {"--max-time", "60"}).status == 200) {
      ++answered;
      continue;
    }
    const auto status = p.wait_exit(std::chrono::seconds(60));
    ASSERT_TRUE(status) << "neither answered nor ended; stderr:\n" << p.err();
    EXPECT_EQ(*status, 1) << p.err();
    const std::string err = p.err();
    EXPECT_TRUE(err.ends_with(kLine + "\n")) << err;
    EXPECT_EQ(err.find("out of memory"), err.rfind("out of memory")) << err;
    ++refused;
  }
  // The spread met both ends.
  EXPECT_GT(answered, 0);
  EXPECT_GT(refused, 0);
}

// A crypto library that cannot be set up (a cap met inside its setup, here made certain by the test-only faults)
// ends a server's start with the out-of-memory line and status 1, whichever step failed: left to its first use (the
// server's forward secret, as it binds), the half-made library read through a null lock and the start ended by a
// signal. A command that never uses the library runs on with every allocation of the library refused: it does not
// set it up, nor touch it at all. Tested on the binary users run, whose crypto library is linked in whole.
TEST_F(ServerLimits, ACryptoLibraryThatCannotBeSetUpEndsAServersStartAndNoOtherCommandTouchesIt) {
  const fs::path root(ZEPH_SOURCE_DIR);
  const std::string bars = (root / "examples/sp500.csv").string(), features = kData.string();
  const std::string rules = (root / "examples/rules_simple.json").string();
  const std::string chunk = (work_.path() / "sp500.chunk").string();
  const std::string fchunk = (work_.path() / "sp500.fchunk").string();
  const fs::path faults = work_.path() / "faults";
  auto zeph = [&](const std::vector<std::string>& args) {
    return std::make_unique<ZephProcess>(args,
                                         EnvOverrides{{"HOME", home_.path().string()},
                                                      {"XDG_DATA_HOME", (home_.path() / "data").string()},
                                                      {"MERVO_MNEMA", "off"},
                                                      {"ZEPH_TEST_FAULTS_FILE", faults.string()}},
                                         work_.path(), std::vector<std::string>{"prlimit", "--core=0", "--"});
  };
  const std::vector<std::vector<std::string>> servers = {
      {"run", "--port", "0", "--api-only"},
      {"run", "--port", "0", "--api-only", "--data", features},
      {"rules-backtest", "--data", features, "--rules", rules, "--dashboard", "--dashboard-port", "0"}};
  for (const char* fault : {"crypto", "crypto-init", "crypto-context", "crypto-random", "crypto-sha256"}) {
    write_text(faults, std::string("setup ") + fault + " ENOMEM\n");
    for (const auto& args : servers) {
      SCOPED_TRACE(std::string(fault) + ": " + args[0] + " " + args.back());
      auto p = zeph(args);
      const std::optional<int> status = p->wait_exit();
      EXPECT_EQ(status, 1) << p->out() << p->err();
      if (!status) continue;  // it served: the process ends with the test
      EXPECT_EQ(p->err(), "Error: \"out of memory: the input is too large for this machine or malformed\"\n");
      // The backtest's summary comes first; a server prints nothing before it is set up.
      if (args[0] == "run") EXPECT_EQ(p->out(), "");
    }
  }
  write_text(faults, "setup crypto ENOMEM\n");
  const std::vector<std::vector<std::string>> others = {
      {"--version"},
      {"info", "--data", bars},
      {"convert", "-i", features, "-o", chunk},
      {"convert-features", "-i", features, "-o", fchunk},
      {"backtest", "--data", (root / "examples/sp500_signals.csv").string()},
      {"rules-backtest", "--data", chunk, "--features-chunk", fchunk, "--rules", rules},
      {"rules-backtest", "--data", features, "--rules", rules}};
  for (const auto& args : others) {
    SCOPED_TRACE(args[0] + " " + args.back());
    auto p = zeph(args);
    EXPECT_EQ(p->wait_exit(), 0) << p->out() << p->err();
    EXPECT_EQ(p->err().find("out of memory"), std::string::npos) << p->err();
  }
}

// The CPU time the process has used, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // up to utime, the 14th field
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A server out of descriptors leaves waiting connections in the backlog and tries again later, rather than spinning
// on a failing accept; once descriptors are free again, it answers.
TEST_F(ServerLimits, AcceptBacksOffWhenDescriptorsRunOut) {
  start();
  const pid_t pid = zeph_->pid();
  rlimit open{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &open), 0);
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  auto used = [&] {
    return static_cast<rlim_t>(std::distance(fs::directory_iterator(fds), fs::directory_iterator()));
  };
  rlimit tight = open;
  tight.rlim_cur = used() + 2;
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);
  std::vector<int> clients;
  for (int i = 0; i < 16; ++i)
    if (const int fd = connect_to(*port_); fd >= 0) clients.push_back(fd);
  // The server has taken what descriptors it could, and the rest of the clients wait in the backlog.
  ASSERT_TRUE(wait_until([&] { return used() >= tight.rlim_cur; }));
  const double before = cpu_seconds(pid);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double after = cpu_seconds(pid);
  for (int fd : clients) ::close(fd);
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &open, nullptr), 0);
  // A spinning accept loop burns a core for the whole half second.
  EXPECT_LT(after - before, 0.25);
  EXPECT_EQ(get("/api/health").status, 200);
}

}  // namespace
}  // namespace zeph::testing
