// Store locks held by another process, as users meet them: reads keep answering while writes wait, one bound
// covers all of a request's waits (queued behind others or not, and saying what it waited for), work that touches no
// store does not wait, and the stop lists every running job as stopped.
#include <condition_variable>

#include "shared_folder_fixture.h"

namespace zeph::testing::shared_folder {
namespace {

using Clock = std::chrono::steady_clock;

long long ms_since(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// Whether some process holds the lock file (flock), as the script's `flock` does once it runs.
bool lock_held_elsewhere(const fs::path& lock) {
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

// `flock <store>.lock sleep …` until stopped: the hold of a script, released when the test says.
std::unique_ptr<BackgroundProcess> hold_lock(const fs::path& store_file, const fs::path& log) {
  fs::create_directories(store_file.parent_path());
  const fs::path lock = store_file.string() + ".lock";
  auto holder = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{"/usr/bin/flock", lock.string(), "sleep", "600"}, log);
  EXPECT_TRUE(wait_until([&] { return lock_held_elsewhere(lock); })) << lock;
  return holder;
}

std::string message_of(const HttpResult& r) {
  const json j = answer_of(r);
  return j.is_object() && j["message"].is_string() ? j["message"].get<std::string>() : r.body.substr(0, 300);
}

// A script holds one store's lock while six clients keep writing to that store. Every read of that store and of
// the others answers throughout (a read never waits behind a write that waits for the script): the reads are made
// while the writes are held where they wait, so none of them can have given up first, however slow the machine.
// Every waiting write then fails at the bound, saying so; what was acknowledged once the script let go is listed,
// also after a restart. ZEPH_LOCK_BOUND_MS runs it by hand with the documented 30 s.
TEST_F(SharedFolder, ReadsNeverWaitBehindWritesThatWaitForAScriptsLock) {
  const int bound_ms = env_or("ZEPH_LOCK_BOUND_MS", 2000);
  constexpr int kWriters = 6;
  struct Case {
    std::string file;
    std::string write_path;
    std::function<json(const std::string& tag)> body;
    std::string list_path;
  };
  const std::vector<Case> cases = {
      {"reports.json", "/api/reports",
       [](const std::string& tag) {
         return json{{"name", tag}, {"strategy_config", json::object()}};
       },
       "/api/reports"},
      {"hypotheses.json", "/api/hypotheses",
       [](const std::string& tag) {
         return json{{"title", tag}, {"summary", "s"}, {"allow_duplicate", true}};
       },
       "/api/hypotheses"},
      // Only one run is active at a time: the waiting starts fail, the first one after the release is listed. The
      // starts wait for each other on the server's one start at a time, not in the store's queue.
      {"research_runs.json", "/api/research/autopilot", [](const std::string&) { return json::object(); },
       "/api/research/autopilot"},
  };
  std::size_t held_waits = 0, held_queued = 0;  // arrivals at the gates so far, every case's
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    fs::remove_all(store());
    std::uint16_t port = 0;
    auto server = start_server(&port, bound_ms);
    ASSERT_TRUE(port);
    ASSERT_EQ(send(port, "POST", "/api/load-data", json{{"path", kBars.string()}}.dump()).status, 200);
    const auto report = id_if_ok(send(port, "POST", "/api/reports", R"({"strategy_config":{}})"), nullptr);
    ASSERT_TRUE(report);
    ASSERT_TRUE(id_if_ok(send(port, "POST", "/api/hypotheses", R"({"title":"t","summary":"s"})"), nullptr));
    // Every read route of every store (a run's own route answers 404 for an id that is not there).
    const std::vector<std::pair<std::string, int>> reads = {{"/api/reports", 200},
                                                            {"/api/reports/" + *report, 200},
                                                            {"/api/reports/inventory", 200},
                                                            {"/api/hypotheses", 200},
                                                            {"/api/hypotheses/context", 200},
                                                            {"/api/hypotheses/map", 200},
                                                            {"/api/research/autopilot", 200},
                                                            {"/api/research/autopilot/rr_0_0", 404},
                                                            {"/api/canvas-notes", 200},
                                                            {"/api/canvas-settings", 200},
                                                            {"/api/feature-lab/registry", 200},
                                                            {"/api/patterns/library", 200},
                                                            {"/api/jobs", 200}};

    auto holder = hold_lock(store() / c.file, work_ / "holder.log");
    struct Write {
      int status = 0;
      long long ms = 0;
      std::string message;
    };
    std::mutex mu;
    std::vector<Write> waited;  // writes sent and answered while the script held the lock
    std::set<std::string> acknowledged;
    std::atomic<bool> released{false}, stop{false};
    // The write that meets the script's hold waits at the gate, and the ones queued behind it at theirs.
    gates_.close("store_lock_wait");
    gates_.close("store_lock_queue");
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
      writers.emplace_back([&, w] {
        for (int n = 0; !stop.load(); ++n) {
          const bool during_hold = !released.load();
          const auto sent = Clock::now();
          const HttpResult r =
              send(port, "POST", c.write_path, c.body("w" + std::to_string(w) + "_" + std::to_string(n)).dump());
          const long long took = ms_since(sent);
          std::lock_guard lock(mu);
          if (auto id = id_if_ok(r, nullptr)) acknowledged.insert(*id);
          if (during_hold && !released.load()) waited.push_back({r.status, took, message_of(r)});
          if (r.status != 500) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      });
    EXPECT_TRUE(gates_.wait_held("store_lock_wait", ++held_waits)) << "a write waits for the script by now";
    if (c.file != "research_runs.json") {
      held_queued += kWriters - 1;
      EXPECT_TRUE(gates_.wait_held("store_lock_queue", held_queued)) << "the other writes are queued by now";
    }
    for (int round = 0; round < 2; ++round)
      for (const auto& [path, status] : reads) {
        const HttpResult r = send(port, "GET", path);
        EXPECT_EQ(r.status, status) << path << " " << r.body.substr(0, 200);
      }
    gates_.open("store_lock_queue");
    gates_.open("store_lock_wait");
    // The writers keep trying; once each of them could have been answered while the script holds on, it lets go.
    EXPECT_TRUE(wait_until([&] {
      std::lock_guard lock(mu);
      return waited.size() >= static_cast<std::size_t>(kWriters);
    }));
    {
      std::lock_guard lock(mu);
      released = true;
    }
    holder->stop();
    // The writers carry on after the release until a change of theirs is acknowledged.
    wait_until([&] {
      std::lock_guard lock(mu);
      return !acknowledged.empty();
    });
    stop = true;
    for (auto& t : writers) t.join();
    ASSERT_FALSE(waited.empty());
    long long slowest_write = 0;
    for (const Write& w : waited) {
      slowest_write = std::max(slowest_write, w.ms);
      EXPECT_EQ(w.status, 500) << w.message;
      EXPECT_NE(w.message.find("could not save " + c.file + ": could not lock "), std::string::npos) << w.message;
      // Whether it waited for the script, in the queue, or both, the write says it gave up at the bound.
      EXPECT_NE(w.message.find(" " + std::to_string(bound_ms / 1000) + " s"), std::string::npos) << w.message;
    }
    EXPECT_FALSE(acknowledged.empty()) << "no write went through after the release";
    std::printf("%s: bound %d ms: %zu waiting writes within %lld ms, %zu acknowledged after the release\n",
                c.file.c_str(), bound_ms, waited.size(), slowest_write, acknowledged.size());
    const auto expect_listed = [&](const char* when) {
      const std::set<std::string> listed = listed_at(port, c.list_path);
      for (const std::string& id : acknowledged) EXPECT_TRUE(listed.contains(id)) << id << " " << when;
    };
    expect_listed("afterwards");
    server.reset();
    server = start_server(&port, bound_ms);
    expect_listed("after a restart");
    server.reset();
  }
}

// A request whose changes meet two held stores (an RL training's report and its job's record; a pattern
// experiment's card and its report) waits for them within one bound in all, not one bound per store: the first
// store's wait takes the whole bound, and the second store's wait says the request had used up its time, so it did
// not wait again.
TEST_F(SharedFolder, ARequestWritingTwoHeldStoresWaitsOneBoundInAll) {
  const int bound_ms = env_or("ZEPH_LOCK_BOUND_MS", 2000);
  std::ostringstream bound_s;  // as the server writes it: "3", "30", "2.5"
  bound_s << bound_ms / 1000.0;
  std::uint16_t port = 0;
  auto server = start_server(&port, bound_ms);
  ASSERT_TRUE(port);
  ASSERT_EQ(send(port, "POST", "/api/load-data", json{{"path", kBars.string()}}.dump()).status, 200);
  const std::string card = *id_if_ok(send(port, "POST", "/api/hypotheses", R"({"title":"t","summary":"s"})"), nullptr);
  const std::vector<Bar> bars = *load_csv_bars(kBars);
  json closes = json::array();
  for (std::size_t i = 100; i < 120; ++i) closes.push_back(bars[i].close);
  const json basket = {
      {"symbols", {{{"name", "A"}, {"path", kBars.string()}}, {{"name", "B"}, {"path", kBars.string()}}}},
      {"episodes", 1},
      {"window_size", 10},
      {"hidden", 8},
      {"train_split", 1.0}};
  const std::string lock_of = "could not lock " + store().string() + "/";
  const std::string whole_bound = "another process has held it for " + bound_s.str() + " s";
  const std::string none_left = "another process has held it, and this request had already waited the " +
                                bound_s.str() + " s it may wait for store locks";
  struct Case {
    std::string path;
    json body;
    std::vector<std::string> held;  // the stores it writes
    std::string message;            // its answer
    std::string second;             // the second store's wait, as the answer or the server's log says it
  };
  const std::string rl_answer =
      "Training completed, but the model could not be saved: could not save reports.json: " + lock_of +
      "reports.json.lock: " + whole_bound;
  const std::string job_record =
      "could not save completed_jobs.json: " + lock_of + "completed_jobs.json.lock: " + none_left;
  const std::vector<Case> cases = {
      {"/api/rl/train",
       {{"episodes", 1}, {"window_size", 10}, {"hidden", 8}, {"train_split", 1.0}},
       {"reports.json", "completed_jobs.json"},
       rl_answer,
       job_record},
      {"/api/rl/train-multi", basket, {"reports.json", "completed_jobs.json"}, rl_answer, job_record},
      // The card is patched first, then the report is archived.
      {"/api/patterns/experiment",
       {{"query_closes", closes},
        {"available_from_timestamp", 1293840000},
        {"direction", "long"},
        {"similarity_threshold", 0.5},
        {"max_hold_bars", 10},
        {"commission", 0.0005},
        {"slippage", 0.0005},
        {"update_canvas", true},
        {"hypothesis_id", card},
        {"overwrite_feature", true}},
       {"reports.json", "hypotheses.json"},
       "Pattern experiment completed but Report could not be saved: could not save reports.json: " + lock_of +
           "reports.json.lock: " + none_left,
       " s for another process's hold of hypotheses.json.lock)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto sent = Clock::now();
    const HttpResult free = send(port, "POST", c.path, c.body.dump());
    const long long free_ms = ms_since(sent);
    ASSERT_EQ(free.status, 200) << free.body.substr(0, 300);
    std::vector<std::unique_ptr<BackgroundProcess>> holders;
    for (const std::string& file : c.held) holders.push_back(hold_lock(store() / file, work_ / (file + ".log")));
    const std::size_t err_before = server->err().size();
    sent = Clock::now();
    const HttpResult held = send(port, "POST", c.path, c.body.dump());
    const long long held_ms = ms_since(sent);
    holders.clear();
    EXPECT_EQ(held.status, 500) << held.body.substr(0, 300);
    EXPECT_TRUE(message_of(held).starts_with(c.message)) << message_of(held);
    // Waiting once per store would have the second store's wait take a bound of its own; it took none.
    const std::string said = message_of(held) + "\n" + server->err().substr(err_before);
    EXPECT_NE(said.find(c.second), std::string::npos) << said;
    std::printf("%s: %lld ms with both stores held, %lld ms without (bound %d ms)\n", c.path.c_str(), held_ms, free_ms,
                bound_ms);
  }
}

struct Answer {
  int status = 0;
  long long ms = 0;
  std::string message;
};

// A request sent on a thread of its own; its answer, and how long it took, once joined.
class Sent {
 public:
  Sent(std::uint16_t port, std::string path, std::string body, std::atomic<int>* answered = nullptr)
      : thread_([this, port, path = std::move(path), body = std::move(body), answered] {
          const auto sent = Clock::now();
          const HttpResult r =
              curl(port, path,
                   {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body, "--max-time", "300"});
          answer_ = {r.status, ms_since(sent), message_of(r)};
          if (answered) ++*answered;
        }) {}
  const Answer& get() {
    if (thread_.joinable()) thread_.join();
    return answer_;
  }
  ~Sent() { get(); }

 private:
  Answer answer_;
  std::thread thread_;
};

json pattern_body(const std::vector<Bar>& bars) {
  json closes = json::array();
  for (std::size_t i = 100; i < 120; ++i) closes.push_back(bars[i].close);
  return {{"query_closes", closes}, {"available_from_timestamp", 1293840000},
          {"direction", "long"},    {"similarity_threshold", 0.5},
          {"max_hold_bars", 10},    {"commission", 0.0005},
          {"slippage", 0.0005},     {"overwrite_feature", true}};
}

// Three loads and a pattern experiment queue behind a script's hold of the reports' lock: each answers 500 having
// waited one bound of its own, not after the ones before it (the first for the script, the others in the queue
// behind it, as each says); compute-features and patterns/materialize, which touch no store, answer while the
// changes wait. Each change is held where it waits until all of them are there, so the order does not depend on the
// machine's speed.
TEST_F(SharedFolder, ChangesQueuedBehindAHeldStoreEachWaitOneBound) {
  const int bound_ms = env_or("ZEPH_LOCK_BOUND_MS", 2000);
  std::ostringstream bound_s;  // as the server writes it
  bound_s << bound_ms / 1000.0;
  std::uint16_t port = 0;
  auto server = start_server(&port, bound_ms);
  ASSERT_TRUE(port);
  const std::string load = json{{"path", kBars.string()}}.dump();
  ASSERT_EQ(send(port, "POST", "/api/load-data", load).status, 200);
  const std::string experiment = pattern_body(*load_csv_bars(kBars)).dump();
  ASSERT_EQ(send(port, "POST", "/api/patterns/experiment", experiment).status, 200);

  auto holder = hold_lock(store() / "reports.json", work_ / "holder.log");
  std::atomic<int> answered{0};
  gates_.close("store_lock_wait");
  gates_.close("store_lock_queue");
  // The first load waits for the script's hold before the others are sent.
  std::vector<std::unique_ptr<Sent>> loads;
  loads.push_back(std::make_unique<Sent>(port, "/api/load-data", load, &answered));
  ASSERT_TRUE(gates_.wait_held("store_lock_wait"));
  // The experiment is queued for the reports before the later loads are sent: a load landing while it computes
  // would end it as changed under it.
  Sent queued_experiment(port, "/api/patterns/experiment", experiment, &answered);
  ASSERT_TRUE(gates_.wait_held("store_lock_queue", 1));

  // Sent while the first load and the experiment wait, and before the later loads: a load publishes its dataset at
  // once and waits only for the reports, so one landing while materialize computes would end it as changed under it.
  const HttpResult features = send(port, "POST", "/api/compute-features", R"({"indicators":["SMA_5"]})");
  const json closes = json::parse(experiment)["query_closes"];
  const HttpResult materialized =
      send(port, "POST", "/api/patterns/materialize",
           json{{"query_closes", closes}, {"available_from_timestamp", 1293840000}, {"overwrite", true}}.dump());
  EXPECT_EQ(answered.load(), 0) << "compute-features and materialize answered only after a queued change";
  EXPECT_EQ(features.status, 200) << features.body.substr(0, 300);
  EXPECT_EQ(materialized.status, 200) << materialized.body.substr(0, 300);
  // One at a time: two loads that met at the load lock would have the second wait there first, and its wait for the
  // reports would then have only the rest of the bound (saying so), not a bound of its own.
  for (std::size_t held = 2; held <= 3; ++held) {
    loads.push_back(std::make_unique<Sent>(port, "/api/load-data", load, &answered));
    ASSERT_TRUE(gates_.wait_held("store_lock_queue", held));
  }
  // The queued changes run out of their time while the first load still holds the queue; then the first load runs
  // out of its own.
  gates_.open("store_lock_queue");
  EXPECT_TRUE(wait_until([&] { return answered.load() == 3; }));
  gates_.open("store_lock_wait");

  const std::string cannot_lock =
      "Dataset loaded but its reports were not re-stamped: could not save reports.json: "
      "could not lock " +
      (store() / "reports.json.lock").string() + ": ";
  const std::string whole_bound = " for " + bound_s.str() + " s";
  for (std::size_t i = 0; i < loads.size(); ++i) {
    SCOPED_TRACE(i);
    const Answer& a = loads[i]->get();
    EXPECT_EQ(a.status, 500) << a.message;
    EXPECT_TRUE(a.message.starts_with(cannot_lock)) << a.message;
    // The first waited for the script itself; the others name the queue they waited in; each a whole bound of its
    // own, no more and no less.
    if (i == 0)
      EXPECT_EQ(a.message, cannot_lock + "another process has held it" + whole_bound);
    else
      EXPECT_EQ(a.message, cannot_lock +
                               "queued behind this server's other changes of it, which wait for another "
                               "process's hold," +
                               whole_bound);
    std::printf("load %zu: %lld ms, bound %d ms: %s\n", i, a.ms, bound_ms, a.message.c_str());
  }
  const Answer& e = queued_experiment.get();
  EXPECT_EQ(e.status, 500) << e.message;
  EXPECT_EQ(e.message,
            "Pattern experiment completed but Report could not be saved: could not save reports.json: could not lock " +
                (store() / "reports.json.lock").string() +
                ": queued behind this server's other changes of it, which wait for another process's hold," +
                whole_bound);
  std::printf("experiment: %lld ms: %s\n", e.ms, e.message.c_str());
  holder.reset();
  // The loads' datasets stand; once the script lets go, a load re-stamps the reports again.
  EXPECT_EQ(send(port, "POST", "/api/load-data", load).status, 200);
}

// A script holds the reports' lock while more loads queue for it than the blocking pool has threads: reads of
// every store answer before the hold ends, and every load goes through once it has.
TEST_F(SharedFolder, ReadsAnswerWhileMoreLoadsQueueThanThePoolHasThreads) {
  // Longer than the test: the loads are still waiting when the reads are made, whatever the machine's speed.
  std::uint16_t port = 0;
  auto server = start_server(&port, 900'000);
  ASSERT_TRUE(port);
  const std::string load = json{{"path", kBars.string()}}.dump();
  ASSERT_EQ(send(port, "POST", "/api/load-data", load).status, 200);
  ASSERT_TRUE(id_if_ok(send(port, "POST", "/api/reports", R"({"strategy_config":{}})"), nullptr));
  ASSERT_TRUE(id_if_ok(send(port, "POST", "/api/hypotheses", R"({"title":"t","summary":"s"})"), nullptr));

  auto holder = hold_lock(store() / "reports.json", work_ / "holder.log");
  std::atomic<bool> released{false};
  std::mutex release_mu;
  std::condition_variable release_cv;
  // Reads that cannot answer while the hold lasts would wait for good: the hold ends by itself after a while, and
  // the reads' answers then come after its end, which the test refuses.
  std::thread watchdog([&] {
    std::unique_lock lock(release_mu);
    release_cv.wait_for(lock, std::chrono::seconds(600), [&] { return released.load(); });
    released = true;
    holder->stop();
  });
  const int pool = static_cast<int>(std::max(8u, 4 * std::thread::hardware_concurrency()));
  const int queued = pool + 8;
  std::atomic<int> answered{0};
  gates_.close("store_lock_wait");
  std::vector<std::unique_ptr<Sent>> loads;
  for (int i = 0; i < queued; ++i) loads.push_back(std::make_unique<Sent>(port, "/api/load-data", load, &answered));
  EXPECT_TRUE(gates_.wait_held("store_lock_wait"));
  gates_.open("store_lock_wait");
  EXPECT_TRUE(wait_for_sockets(server->pid(), 1 + queued)) << "the loads reached the server";

  const std::vector<std::string> reads = {
      "/api/reports",          "/api/hypotheses",           "/api/canvas-notes",      "/api/canvas-settings",
      "/api/patterns/library", "/api/feature-lab/registry", "/api/research/autopilot"};
  for (const std::string& path : reads) {
    const HttpResult r = send(port, "GET", path);
    EXPECT_EQ(r.status, 200) << path << " " << r.body.substr(0, 200);
    EXPECT_FALSE(released.load()) << path << " answered only once the hold had ended";
  }
  EXPECT_EQ(answered.load(), 0) << "a load answered while the script still held the lock";
  {
    std::lock_guard lock(release_mu);
    released = true;
  }
  release_cv.notify_all();
  watchdog.join();
  for (auto& l : loads) {
    const Answer& a = l->get();
    EXPECT_EQ(a.status, 200) << a.message;
  }
}

// SIGTERM while jobs of every kind run (two at a time, one RL training among them; the test's gate keeps each
// running until the stop cancels it): each is listed "stopped" after the restart, an RL training cut short answers
// 503 as new requests do, and the server exits 0. A store write that waited for a script's lock when the stop came
// answers 500 saying how long it waited, not the whole bound.
TEST_F(SharedFolder, SigtermListsEveryKindOfRunningJobAsStopped) {
  const std::string features = (fs::path(ZEPH_SOURCE_DIR) / "examples/sp500_features.csv").string();
  const json strategy = {{"entry_long", "close > open"}, {"exit_long", "close < open"}};
  const json range = {{"start", 0.01}, {"end", 0.02}, {"step", 0.01}};
  const json grid = {{"entry_rules", {{{"condition", "rsi_14 < 45"}, {"direction", 1}}}},
                     {"exit_rules", {{{"condition", "rsi_14 > 70"}, {"direction", 1}}}},
                     {"tp_range", range},
                     {"sl_range", range}};
  struct Job {
    std::string kind, path;
    json body;
  };
  const std::vector<Job> kinds = {
      {"optimize_exits", "/api/optimize-exits", grid},
      {"sensitivity", "/api/sensitivity", grid},
      {"monte_carlo", "/api/monte-carlo", {{"strategy_json", strategy}}},
      {"walk_forward", "/api/walk-forward", {{"strategy_json", strategy}}},
      {"portfolio",
       "/api/portfolio",
       {{"strategies", {strategy, {{"entry_long", "sma_20 > sma_50"}, {"exit_long", "sma_20 < sma_50"}}}}}},
      {"feature_lab",
       "/api/feature-lab/analyze",
       {{"features", {"rsi_14"}}, {"run_neural_validation", false}, {"run_strategy_probe", false}}},
      {"rl_train_multi",
       "/api/rl/train-multi",
       {{"symbols", {{{"name", "A"}, {"path", kBars.string()}}, {{"name", "B"}, {"path", kBars.string()}}}},
        {"episodes", 5},
        {"window_size", 10},
        {"hidden", 8}}},
      {"rl_train", "/api/rl/train", {{"episodes", 5}, {"window_size", 10}, {"hidden", 8}}},
  };
  const std::vector<std::pair<std::size_t, std::size_t>> rounds = {{0, 7}, {1, 2}, {3, 4}, {5, 6}};
  std::map<std::string, std::string> stopped;  // job id -> kind
  std::uint16_t port = 0;
  for (const auto& [first, second] : rounds) {
    const Job* pair[] = {&kinds[first], &kinds[second]};
    SCOPED_TRACE(pair[0]->kind + " and " + pair[1]->kind);
    for (const Job* job : pair) gates_.close("job_" + job->kind);
    auto server = start_server(&port);
    ASSERT_TRUE(port);
    ASSERT_EQ(send(port, "POST", "/api/load-data", json{{"path", features}}.dump()).status, 200);
    std::vector<std::future<HttpResult>> answers;
    for (const Job* job : pair)
      answers.push_back(
          std::async(std::launch::async, [&, job] { return send(port, "POST", job->path, job->body.dump()); }));
    std::map<std::string, std::string> running;  // kind -> id
    wait_until(
        [&] {
          const json jobs = answer_of(send(port, "GET", "/api/jobs"))["data"]["jobs"];
          for (const json& j : jobs)
            if (j["status"] == "running") running[j["kind"].get<std::string>()] = j["id"].get<std::string>();
          return running.size() >= 2;
        },
        std::chrono::minutes(5), std::chrono::milliseconds(50));
    ASSERT_EQ(running.size(), 2u) << "both jobs should be running";
    // In the first round, a write that waits for a script's hold of its store when the stop comes.
    std::unique_ptr<BackgroundProcess> holder;
    std::future<HttpResult> waiting;
    if (first == 0) {
      holder = hold_lock(store() / "reports.json", work_ / "holder.log");
      gates_.close("store_lock_wait");
      waiting = std::async(std::launch::async,
                           [&] { return send(port, "POST", "/api/reports", R"({"strategy_config":{}})"); });
      // The write has met the script's hold and waits for it.
      EXPECT_TRUE(gates_.wait_held("store_lock_wait"));
      gates_.open("store_lock_wait");
    }
    ASSERT_EQ(::kill(server->pid(), SIGTERM), 0);
    const auto status = server->wait_exit(std::chrono::seconds(300));
    ASSERT_TRUE(status) << "still running after SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status << "\n" << server->err();
    for (std::size_t i = 0; i < 2; ++i) {
      const HttpResult r = answers[i].get();
      if (pair[i]->kind.starts_with("rl_train"))
        EXPECT_EQ(r.status, 503) << message_of(r);
      else
        EXPECT_NE(r.status, 200) << message_of(r);
      stopped[running.at(pair[i]->kind)] = pair[i]->kind;
    }
    if (holder) {
      const HttpResult r = waiting.get();
      EXPECT_EQ(r.status, 500);
      const std::string message = message_of(r);
      EXPECT_TRUE(message.starts_with("could not save reports.json: could not lock ")) << message;
      EXPECT_TRUE(message.ends_with(" s, and the server is stopping")) << message;
      EXPECT_EQ(message.find("for 30 s"), std::string::npos) << message;
      holder.reset();
    }
    for (const Job* job : pair) gates_.open("job_" + job->kind);
    server = start_server(&port);
    ASSERT_TRUE(port);
    // Every job the stops cut short so far, this round's and the earlier ones'.
    std::map<std::string, json> listed;
    const json jobs = answer_of(send(port, "GET", "/api/jobs"))["data"]["jobs"];
    for (const json& j : jobs) listed[j["id"].get<std::string>()] = j;
    for (const auto& [id, kind] : stopped) {
      ASSERT_TRUE(listed.contains(id)) << kind << " " << id << " is not listed after the restart";
      EXPECT_EQ(listed[id]["kind"], kind);
      EXPECT_EQ(listed[id]["status"], "stopped") << kind;
    }
  }
  EXPECT_EQ(stopped.size(), kinds.size());
}

}  // namespace
}  // namespace zeph::testing::shared_folder
