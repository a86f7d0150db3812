// One data folder shared by several writers, as users meet it: two `zeph run` on the same XDG_DATA_HOME with
// concurrent curl clients, a script that changes a store under the documented lock, and files deleted, spoiled or
// made unreadable from outside. Whatever a server acknowledged is listed by every server and after a restart.
#include "shared_folder_fixture.h"

namespace zeph::testing::shared_folder {
namespace {

// Each client makes items in every store in turn and removes its oldest once it keeps more than a few, so the
// stores stay under their caps however long it runs: afterwards every server lists exactly the items that were
// acknowledged and not removed, also after a restart.
TEST_F(SharedFolder, TwoServersWithConcurrentClientsLoseNothing) {
  const int seconds = env_or("ZEPH_SHARED_SECONDS", 3);
  const int clients = env_or("ZEPH_SHARED_CLIENTS", 2);
  std::uint16_t ports[2];
  auto a = start_server(&ports[0]);
  auto b = start_server(&ports[1]);
  ASSERT_TRUE(ports[0] && ports[1]);
  const auto stores = store_routes();
  struct Outcome {
    std::mutex mu;
    std::vector<std::set<std::string>> kept, removed;
    std::vector<std::size_t> acknowledged;
    std::vector<std::string> failures;
  } outcome;
  outcome.kept.resize(stores.size());
  outcome.removed.resize(stores.size());
  outcome.acknowledged.resize(stores.size());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int server = 0; server < 2; ++server)
    for (int client = 0; client < clients; ++client)
      threads.emplace_back([&, server, client] {
        constexpr std::size_t kKeep = 4;
        // Enough rounds that every store keeps items and removes one, however slow the machine.
        const int at_least = static_cast<int>(stores.size() * (kKeep + 1));
        std::vector<std::vector<std::string>> mine(stores.size());
        for (int n = 0; n < at_least || std::chrono::steady_clock::now() < until; ++n) {
          const std::size_t s = static_cast<std::size_t>(n) % stores.size();
          const std::string tag = "s" + std::to_string(server) + "_c" + std::to_string(client) + "_n" + std::to_string(n);
          const auto id = stores[s].create(ports[server], tag, nullptr);
          std::lock_guard lock(outcome.mu);
          if (!id) {
            outcome.failures.push_back(stores[s].file + " create " + tag);
            continue;
          }
          ++outcome.acknowledged[s];
          outcome.kept[s].insert(*id);
          mine[s].push_back(*id);
          if (mine[s].size() <= kKeep) continue;
          const std::string oldest = mine[s].front();
          mine[s].erase(mine[s].begin());
          outcome.mu.unlock();
          const bool removed = stores[s].remove(ports[server], oldest);
          outcome.mu.lock();
          if (!removed) {
            outcome.failures.push_back(stores[s].file + " remove " + oldest);
            continue;
          }
          outcome.kept[s].erase(oldest);
          outcome.removed[s].insert(oldest);
        }
      });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(outcome.failures.empty()) << outcome.failures.size() << " refused, first: " << outcome.failures[0];

  const auto check = [&](const char* when) {
    for (std::size_t s = 0; s < stores.size(); ++s)
      for (const std::uint16_t port : ports) {
        const std::set<std::string> listed = stores[s].listed(port);
        std::size_t lost = 0, back = 0;
        for (const std::string& id : outcome.kept[s]) lost += !listed.contains(id);
        for (const std::string& id : outcome.removed[s]) back += listed.contains(id);
        EXPECT_EQ(lost, 0u) << when << ", " << stores[s].file << " on port " << port << ": " << lost << " of "
                            << outcome.kept[s].size() << " kept items missing";
        EXPECT_EQ(back, 0u) << when << ", " << stores[s].file << ": " << back << " removed items back";
        EXPECT_EQ(listed.size(), outcome.kept[s].size()) << when << ", " << stores[s].file;
      }
  };
  for (std::size_t s = 0; s < stores.size(); ++s)
    std::printf("%s: %zu acknowledged, %zu removed, %zu kept\n", stores[s].file.c_str(), outcome.acknowledged[s],
                outcome.removed[s].size(), outcome.kept[s].size());
  check("afterwards");
  a.reset();
  b.reset();
  a = start_server(&ports[0]);
  b = start_server(&ports[1]);
  check("after a restart");
}

// Two servers started together make their first ids in the same millisecond: pairs of creations fired at once, one
// on each server, still get distinct ids, each server's delete removes its own item only, and every RL job of both
// is listed and kept.
TEST_F(SharedFolder, ItemsAndJobsMadeAtOnceOnTwoServersGetDistinctIds) {
  std::uint16_t ports[2];
  auto a = start_server(&ports[0]);
  auto b = start_server(&ports[1]);
  ASSERT_TRUE(ports[0] && ports[1]);
  const auto stores = store_routes();
  constexpr int kPairs = 30;
  // Stores whose items the server names (patterns are named at random, the registry by the caller).
  for (const StoreRoutes& st : {stores[0], stores[1], stores[2]}) {
    SCOPED_TRACE(st.file);
    std::vector<std::string> made[2];
    std::barrier together(2);
    std::vector<std::thread> sides;
    for (int side = 0; side < 2; ++side)
      sides.emplace_back([&, side] {
        for (int n = 0; n < kPairs; ++n) {
          together.arrive_and_wait();
          const auto id = st.create(ports[side], "p" + std::to_string(side) + "_" + std::to_string(n), nullptr);
          made[side].push_back(id.value_or(""));
        }
      });
    for (auto& t : sides) t.join();
    std::set<std::string> all;
    for (const auto& side : made)
      for (const std::string& id : side) {
        EXPECT_FALSE(id.empty()) << "a creation was refused";
        all.insert(id);
      }
    EXPECT_EQ(all.size(), 2u * kPairs) << "ids shared by both servers";
    for (const std::uint16_t port : ports) EXPECT_EQ(st.listed(port), all);
    // Server A removes its items; B's stay, on both servers.
    for (const std::string& id : made[0]) EXPECT_TRUE(st.remove(ports[0], id)) << id;
    const std::set<std::string> theirs(made[1].begin(), made[1].end());
    for (const std::uint16_t port : ports) EXPECT_EQ(st.listed(port), theirs);
  }

  // RL jobs: fewer pairs than the completed list keeps (32).
  constexpr int kJobPairs = 12;
  for (const std::uint16_t port : ports)
    ASSERT_EQ(send(port, "POST", "/api/load-data", json{{"path", kBars.string()}}.dump()).status, 200);
  std::vector<std::string> jobs;
  std::mutex jobs_mu;
  std::barrier together(2);
  std::vector<std::thread> sides;
  for (int side = 0; side < 2; ++side)
    sides.emplace_back([&, side] {
      for (int n = 0; n < kJobPairs; ++n) {
        together.arrive_and_wait();
        const HttpResult r = send(ports[side], "POST", "/api/rl/train",
                                  R"({"episodes":1,"window_size":10,"hidden":8,"train_split":1.0})");
        const json j = answer_of(r);
        std::lock_guard lock(jobs_mu);
        if (r.status == 200 && j.is_object() && j["data"].is_object())
          jobs.push_back(j["data"]["job_id"].get<std::string>());
        else
          ADD_FAILURE() << r.status << " " << r.body.substr(0, 300);
      }
    });
  for (auto& t : sides) t.join();
  const std::set<std::string> distinct(jobs.begin(), jobs.end());
  EXPECT_EQ(distinct.size(), 2u * kJobPairs) << "job ids shared by both servers";
  const json in_file = json::parse(slurp(store() / "completed_jobs.json"));
  for (const std::uint16_t port : ports) {
    const json listed = answer_of(send(port, "GET", "/api/jobs"))["data"]["jobs"];
    for (const std::string& id : distinct) {
      EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [&](const json& j) { return j["id"] == id; }))
          << id << " not listed on port " << port;
      EXPECT_TRUE(in_file.contains(id)) << id << " not in completed_jobs.json";
    }
  }
}

// A deleted research_runs.json is an empty store, as every other store: the running server lists none of its runs,
// and its next run writes only itself, which a restart shows alone.
TEST_F(SharedFolder, DeletedResearchRunsFileIsNotWrittenBack) {
  std::uint16_t port = 0;
  auto server = start_server(&port);
  ASSERT_TRUE(port);
  ASSERT_EQ(send(port, "POST", "/api/load-data", json{{"path", kBars.string()}}.dump()).status, 200);
  const auto run_to_end = [&] {
    const json started = answer_of(send(port, "POST", "/api/research/autopilot", "{}"));
    const std::string id = started["data"]["id"].get<std::string>();
    // Ended once its mark is gone: the mark goes only after the end is on disk. The run's own budget ends it within
    // five minutes, whatever the machine.
    EXPECT_TRUE(wait_until([&] { return !fs::exists(store() / "research_runs.json.live" / id); },
                           std::chrono::minutes(10), std::chrono::milliseconds(20)))
        << "run " << id << " never ended";
    const json run = answer_of(send(port, "GET", "/api/research/autopilot/" + id))["data"];
    EXPECT_TRUE(run["status"] == "completed" || run["status"] == "failed") << run.dump().substr(0, 300);
    return id;
  };
  const auto listed = [&] {
    std::set<std::string> ids;
    const json runs = answer_of(send(port, "GET", "/api/research/autopilot"));
    for (const json& r : runs["data"]) ids.insert(r["id"]);
    return ids;
  };
  run_to_end();
  run_to_end();
  EXPECT_EQ(listed().size(), 2u);
  fs::remove(store() / "research_runs.json");
  EXPECT_TRUE(listed().empty());
  const std::string third = run_to_end();
  EXPECT_EQ(listed(), std::set<std::string>{third});
  EXPECT_EQ(ids_in(json::parse(slurp(store() / "research_runs.json"))), std::set<std::string>{third});
  server.reset();
  server = start_server(&port);
  EXPECT_EQ(listed(), std::set<std::string>{third});
}

// A run another live server works on is that server's, not a crashed one: a server started while it runs lists it
// as the file has it, and never shows it failed, even when the run ends (its end written, then its mark let go)
// between the peer's read of the file and its look at the run's mark. Both reads are held there: one of a list the
// peer holds already, one of the file changed since the peer last read it.
TEST_F(SharedFolder, PeerRunInProgressIsNotShownAsFailed) {
  std::uint16_t port_a = 0, port_b = 0;
  auto a = start_server(&port_a);
  ASSERT_TRUE(port_a);
  // A record left running by a process that died: its mark is gone with it.
  fs::create_directories(store());
  write_text(store() / "research_runs.json",
             R"([{"id":"rr_1_1","created_at":1,"updated_at":1,"status":"running","goal":"discover",)"
             R"("budget":"quick","seed":42,"mervo_version":"0"}])");
  fs::create_directories(store() / "research_runs.json.live");
  write_text(store() / "research_runs.json.live" / "rr_1_1", "");
  ASSERT_EQ(send(port_a, "POST", "/api/load-data", json{{"path", kBars.string()}}.dump()).status, 200);
  const auto status_on = [](std::uint16_t port, const std::string& id) {
    const json run = answer_of(send(port, "GET", "/api/research/autopilot/" + id))["data"];
    return run.is_object() ? run["status"].get<std::string>() : std::string("absent");
  };
  std::unique_ptr<ZephProcess> b;
  // A's run, held in progress at its start until `read_on_b` is held on B between its read and the look at the
  // mark; then the run ends, and only then the read goes on. What it answers is the run as B lists it.
  const auto ended_while_b_reads = [&](std::size_t round, const std::function<json(const std::string& id)>& read_on_b) {
    gates_.close("autopilot");
    const json started = answer_of(send(port_a, "POST", "/api/research/autopilot", "{}"));
    EXPECT_TRUE(started["data"].is_object()) << started.dump();
    const std::string id = started["data"].value("id", "");
    EXPECT_TRUE(gates_.wait_held("autopilot", round));
    if (!b) {
      b = start_server(&port_b);
      EXPECT_TRUE(port_b);
      const std::string first = status_on(port_b, id);
      EXPECT_TRUE(first == "queued" || first == "running") << first;
    }
    gates_.close("research_run_marks");
    auto on_b = std::async(std::launch::async, [&] { return read_on_b(id); });
    EXPECT_TRUE(gates_.wait_held("research_run_marks", round));
    gates_.open("autopilot");
    // Ended once A shows its end and its mark is gone: the mark goes only after the end is on disk.
    EXPECT_TRUE(wait_until([&] {
      return !fs::exists(store() / "research_runs.json.live" / id) && status_on(port_a, id) == "completed";
    }, std::chrono::minutes(10)));
    gates_.open("research_run_marks");
    const json run = on_b.get();
    EXPECT_EQ(run["status"], "completed") << run.dump().substr(0, 200) << " … " << run["error"];
    return id;
  };
  // B's list is the file as it is (B read it at its start): only the marks are looked at.
  ended_while_b_reads(1, [&](const std::string& id) {
    return answer_of(curl(port_b, "/api/research/autopilot/" + id, {"--max-time", "900"}))["data"];
  });
  // The file changed since B last read it (A's next run was added): B reads it again, then looks at the marks.
  ended_while_b_reads(2, [&](const std::string& id) {
    json found;
    const json runs = answer_of(curl(port_b, "/api/research/autopilot", {"--max-time", "900"}))["data"];
    for (const json& r : runs)
      if (r["id"] == id) found = r;
    return found;
  });
  // The dead process's run is failed as after a restart, on both servers.
  for (const std::uint16_t port : {port_a, port_b}) EXPECT_EQ(status_on(port, "rr_1_1"), "failed") << port;
}

// A server killed while its run is in progress releases the run: a peer that listed it in progress reads it back
// failed at once, by its list and by its id, though nobody writes the file.
TEST_F(SharedFolder, PeerRunOfAKilledServerReadsBackFailed) {
  std::uint16_t port_a = 0, port_b = 0;
  auto a = start_server(&port_a);
  auto b = start_server(&port_b);
  ASSERT_TRUE(port_a && port_b);
  ASSERT_EQ(send(port_a, "POST", "/api/load-data", json{{"path", kBars.string()}}.dump()).status, 200);
  gates_.close("autopilot");
  const json started = answer_of(send(port_a, "POST", "/api/research/autopilot", "{}"));
  ASSERT_TRUE(started["data"].is_object()) << started.dump();
  const std::string id = started["data"]["id"];
  ASSERT_TRUE(gates_.wait_held("autopilot"));
  const auto status_on_b = [&] {
    return answer_of(send(port_b, "GET", "/api/research/autopilot/" + id))["data"]["status"];
  };
  EXPECT_TRUE(status_on_b() == "queued" || status_on_b() == "running") << status_on_b();
  const std::string file_before = slurp(store() / "research_runs.json");
  ASSERT_EQ(::kill(a->pid(), SIGKILL), 0);
  ASSERT_TRUE(a->wait_exit());
  EXPECT_EQ(status_on_b(), "failed");
  const json run = answer_of(send(port_b, "GET", "/api/research/autopilot/" + id))["data"];
  EXPECT_EQ(run["error"], "Research engine restarted before this run completed") << run.dump().substr(0, 400);
  bool listed = false;
  const json runs = answer_of(send(port_b, "GET", "/api/research/autopilot"));
  for (const json& r : runs["data"])
    if (r["id"] == id) {
      listed = true;
      EXPECT_EQ(r["status"], "failed");
    }
  EXPECT_TRUE(listed) << runs.dump().substr(0, 600);
  EXPECT_EQ(slurp(store() / "research_runs.json"), file_before) << "the read wrote the file";
  gates_.open("autopilot");
}

// A script that holds a store's lock for long: every change waiting for it answers within the bound on a request's
// waits (all its waits together, however many wait before it), and reads and other stores keep answering, even with
// more waiting changes than the server has blocking threads. ZEPH_LOCK_BOUND_MS runs it by hand with the documented
// 30 s. The reads are made while every writer is held where it waits, so none can have given up before them however
// slow the machine; each writer's answer names the bound it gave up at. How long that took on the client's clock
// (curl and a loaded machine included) is only printed.
TEST_F(SharedFolder, LongHeldLockBoundsEveryWaitAndLeavesTheRestAnswering) {
  const int bound_ms = env_or("ZEPH_LOCK_BOUND_MS", 3000);
  const int writers = env_or("ZEPH_LOCK_WRITERS", 48);  // more than the 32 blocking threads of an 8-core machine
  std::uint16_t port = 0;
  auto server = start_server(&port, bound_ms);
  ASSERT_TRUE(port);
  const auto stores = store_routes();
  ASSERT_TRUE(stores[1].create(port, "before", nullptr));
  ASSERT_TRUE(stores[0].create(port, "a report", nullptr));
  const fs::path lock = store() / "hypotheses.json.lock";
  using Ms = std::chrono::milliseconds;
  struct Answer {
    int status = 0;
    std::string message;
    long long ms = 0;
  };
  std::atomic<int> answered{0};
  // Every writer at once, each on a thread of its own; `all` joins them and gives their answers.
  const auto send_writers = [&](const std::string& round) {
    auto answers = std::make_shared<std::vector<Answer>>(static_cast<std::size_t>(writers));
    auto threads = std::make_shared<std::vector<std::thread>>();
    for (int i = 0; i < writers; ++i)
      threads->emplace_back([&, answers, round, i] {
        const auto sent = std::chrono::steady_clock::now();
        const HttpResult r =
            send(port, "POST", "/api/hypotheses",
                 json{{"title", round + std::to_string(i)}, {"summary", "s"}, {"allow_duplicate", true}}.dump());
        const json j = answer_of(r);
        (*answers)[static_cast<std::size_t>(i)] = {
            r.status, j.is_object() && j["message"].is_string() ? j["message"].get<std::string>() : "",
            std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - sent).count()};
        ++answered;
      });
    return [answers, threads] {
      for (auto& t : *threads) t.join();
      return *answers;
    };
  };
  // Each writer gave up at the bound on its waits, saying so: queued writers spend part of the bound waiting for each
  // other, so the message may name what was left of it; either way it names the bound.
  const auto expect_bounded = [&](const std::vector<Answer>& answers, const char* round) {
    long long slowest = 0;
    for (const Answer& a : answers) {
      slowest = std::max(slowest, a.ms);
      EXPECT_EQ(a.status, 500) << round << ": " << a.message;
      EXPECT_NE(a.message.find("could not save hypotheses.json: could not lock"), std::string::npos) << a.message;
      EXPECT_NE(a.message.find(" " + std::to_string(bound_ms / 1000) + " s"), std::string::npos) << a.message;
    }
    std::printf("%s: %d waiting writes answered within %lld ms, bound %d ms\n", round, writers, slowest, bound_ms);
  };

  {
    BackgroundProcess holder({"/usr/bin/flock", lock.string(), "sleep", "600"}, work_ / "holder.log");
    ASSERT_TRUE(holder.started());
    ASSERT_TRUE(wait_until_locked(lock));
    // One writer waits for the script's hold, the others are queued behind it: each is held there.
    gates_.close("store_lock_wait");
    gates_.close("store_lock_queue");
    auto held = send_writers("held");
    EXPECT_TRUE(gates_.wait_held("store_lock_wait", 1));
    EXPECT_TRUE(gates_.wait_held("store_lock_queue", static_cast<std::size_t>(writers - 1)));
    // Reads, and changes of other stores, while every writer waits: queued behind the writers, none would answer.
    for (int round = 0; round < 3; ++round) {
      EXPECT_EQ(send(port, "GET", "/api/reports").status, 200);
      EXPECT_TRUE(stores[2].create(port, "note_" + std::to_string(round), nullptr));
    }
    EXPECT_EQ(answered.load(), 0) << "a writer answered while it was held";
    gates_.open("store_lock_queue");
    gates_.open("store_lock_wait");
    expect_bounded(held(), "held where they wait");
    EXPECT_TRUE(holder.running()) << "the writers waited for the release";
  }
  // Every writer again, waiting as it goes, for a hold that now ends by itself after forty bounds: the writers'
  // bounds, running at the same time, end every wait long before it; one bound after another would not.
  BackgroundProcess ending({"/usr/bin/flock", lock.string(), "sleep", std::to_string(40 * bound_ms / 1000)},
                           work_ / "ending.log");
  ASSERT_TRUE(ending.started());
  ASSERT_TRUE(wait_until_locked(lock));
  expect_bounded(send_writers("free")(), "waiting freely");
  EXPECT_TRUE(ending.running()) << "a writer was answered only once the hold had ended";
  ending.stop();
  EXPECT_TRUE(stores[1].create(port, "after", nullptr));
}

// SIGTERM while clients write: the server refuses new work, lets the requests under way end, records a running job
// as stopped and exits 0; every write it acknowledged is there after a restart.
TEST_F(SharedFolder, SigtermWhileWritingKeepsEveryAcknowledgedWriteAndExitsZero) {
  std::uint16_t port = 0;
  auto server = start_server(&port);
  ASSERT_TRUE(port);
  ASSERT_EQ(send(port, "POST", "/api/load-data", json{{"path", kBars.string()}}.dump()).status, 200);
  const auto stores = store_routes();
  // A training held in progress until the stop cancels it, on its own thread.
  gates_.close("rl_train");
  std::optional<HttpResult> training;
  std::thread trainer(
      [&] { training = send(port, "POST", "/api/rl/train", R"({"episodes":2000,"window_size":30,"hidden":64})"); });
  std::mutex mu;
  std::vector<std::set<std::string>> acknowledged(3);
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < 6; ++c)
    clients.emplace_back([&, c] {
      for (int n = 0; !stop.load(); ++n) {
        const std::size_t s = static_cast<std::size_t>(n + c) % 3;
        if (auto id = stores[s].create(port, "c" + std::to_string(c) + "_" + std::to_string(n), nullptr)) {
          std::lock_guard lock(mu);
          acknowledged[s].insert(*id);
        }
      }
    });
  // The signal comes once the training is held and every store has taken writes.
  EXPECT_TRUE(gates_.wait_held("rl_train"));
  EXPECT_TRUE(wait_until([&] {
    std::lock_guard lock(mu);
    return std::all_of(acknowledged.begin(), acknowledged.end(), [](const auto& ids) { return ids.size() >= 3; });
  }));
  std::string running_job;
  const json jobs = answer_of(send(port, "GET", "/api/jobs"));
  for (const json& j : jobs["data"]["jobs"])
    if (j["status"] == "running") running_job = j["id"];
  EXPECT_FALSE(running_job.empty()) << "the training should be running";
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(server->pid(), SIGTERM), 0);
  // The training is held at its gate for good: a server that waited for it would never exit.
  const auto status = server->wait_exit(std::chrono::seconds(300));
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled).count();
  stop = true;
  for (auto& t : clients) t.join();
  trainer.join();
  ASSERT_TRUE(status) << "still running after SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status << "\n" << server->err();
  std::printf("stopped %lld ms after SIGTERM; acknowledged: %zu reports, %zu cards, %zu notes\n",
              static_cast<long long>(took), acknowledged[0].size(), acknowledged[1].size(), acknowledged[2].size());
  server = start_server(&port);
  for (std::size_t s = 0; s < 3; ++s) {
    const std::set<std::string> listed = stores[s].listed(port);
    std::size_t lost = 0;
    for (const std::string& id : acknowledged[s]) lost += !listed.contains(id);
    EXPECT_EQ(lost, 0u) << stores[s].file << ": of " << acknowledged[s].size() << " acknowledged";
  }
  if (!running_job.empty()) {
    const json job = answer_of(send(port, "GET", "/api/jobs/" + running_job + "/result"))["data"];
    EXPECT_EQ(job["status"], "stopped") << job.dump().substr(0, 300);
  }
}

// A script that appends cards with jq under `flock hypotheses.json.lock`, as the README shows, while a client adds
// cards through the server: every card of both is in the file and in the listing.
TEST_F(SharedFolder, ScriptTakingTheDocumentedLockLosesNothing) {
  const int items = env_or("ZEPH_SHARED_SCRIPT_ITEMS", 40);
  std::uint16_t port = 0;
  auto server = start_server(&port);
  ASSERT_TRUE(port);
  const auto cards = store_routes()[1];
  // The script may come first: it starts the store itself when there is no file yet.
  write_text(work_ / "append.sh", R"(mkdir -p "$1" && cd "$1" || exit 1
for i in $(seq 1 "$2"); do
  export CARD="{\"id\":\"outside_$i\",\"title\":\"o$i\",\"summary\":\"s\"}"
  flock hypotheses.json.lock sh -c '{ cat hypotheses.json 2>/dev/null || echo "[]"; } | jq ". + [$CARD]" \
                                    > hypotheses.json.new && mv hypotheses.json.new hypotheses.json' || exit 1
  sleep 0.02
done
)");
  std::atomic<bool> done{false};
  std::set<std::string> ours;
  std::thread client([&] {
    for (int n = 0; !done.load(); ++n)
      if (auto id = cards.create(port, "route_" + std::to_string(n), nullptr)) ours.insert(*id);
  });
  const int rc = std::system(
      ("bash '" + (work_ / "append.sh").string() + "' '" + store().string() + "' " + std::to_string(items)).c_str());
  done = true;
  client.join();
  ASSERT_EQ(rc, 0);
  const std::set<std::string> listed = cards.listed(port);
  const std::set<std::string> in_file = ids_in(json::parse(slurp(store() / "hypotheses.json")));
  int outside_lost = 0;
  for (int i = 1; i <= items; ++i)
    outside_lost += !listed.contains("outside_" + std::to_string(i)) || !in_file.contains("outside_" + std::to_string(i));
  EXPECT_EQ(outside_lost, 0) << "of " << items << " outside cards";
  int ours_lost = 0;
  for (const std::string& id : ours) ours_lost += !listed.contains(id) || !in_file.contains(id);
  EXPECT_EQ(ours_lost, 0) << "of " << ours.size() << " cards through the server";
  std::printf("outside cards: %d, cards through the server: %zu\n", items, ours.size());
}

// The rule for a store file touched from outside, the same in every store: deleted, the store is empty (nothing
// written back); unreadable (bad bytes), the next change sets it aside and its answer names the new file; a store
// kept in memory keeps what it last read, the others start empty.
TEST_F(SharedFolder, OutsideDeletionEmptiesAndUnreadableFileIsSetAsideWithAWarning) {
  std::uint16_t port = 0;
  auto server = start_server(&port);
  ASSERT_TRUE(port);
  for (const StoreRoutes& st : store_routes()) {
    SCOPED_TRACE(st.file);
    const bool in_memory = st.file == "reports.json" || st.file == "hypotheses.json";
    const fs::path file = store() / st.file;
    ASSERT_TRUE(st.create(port, "gone_1", nullptr));
    fs::remove(file);
    EXPECT_TRUE(st.listed(port).empty());
    const auto kept = st.create(port, "kept_1", nullptr);
    ASSERT_TRUE(kept);
    EXPECT_EQ(st.listed(port), std::set<std::string>{*kept});

    const std::string garbage = "{\"not\": [a store";
    write_text(file, garbage);
    std::string message;
    const auto after = st.create(port, "after_1", &message);
    ASSERT_TRUE(after);
    const auto aside = set_aside(st.file);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(slurp(aside[0]), garbage);
    EXPECT_TRUE(message.starts_with("warning: " + st.file + " could not be read (")) << message;
    EXPECT_TRUE(message.ends_with("it was set aside as " + aside[0].filename().string())) << message;
    std::set<std::string> expected{*after};
    if (in_memory) expected.insert(*kept);
    EXPECT_EQ(st.listed(port), expected);
    fs::remove(aside[0]);
  }
}

// A permission change is seen like an edit: a server that can no longer read the file sets it aside at its next
// change instead of writing over it with the file's mode 000.
TEST_F(SharedFolder, FileMadeUnreadableByItsModeIsSetAsideNotReplaced) {
  // Root reads anything; a server started without these capabilities meets permissions as any user does.
  if (::geteuid() == 0 &&
      (::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE) != 0 || ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH) != 0))
    GTEST_SKIP() << "cannot start the server without the power to read any file";
  std::uint16_t port = 0;
  auto server = start_server(&port);
  ASSERT_TRUE(port);
  const auto stores = store_routes();
  for (const StoreRoutes& st : {stores[0], stores[1]}) {
    SCOPED_TRACE(st.file);
    const fs::path file = store() / st.file;
    const auto first = st.create(port, "before_mode", nullptr);
    ASSERT_TRUE(first);
    fs::permissions(file, fs::perms::none);
    std::string message;
    const auto second = st.create(port, "after_mode", &message);
    ASSERT_TRUE(second);
    const auto aside = set_aside(st.file);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_NE(message.find("set aside as " + aside[0].filename().string()), std::string::npos) << message;
    struct stat now {};
    ASSERT_EQ(::stat(file.c_str(), &now), 0);
    EXPECT_NE(now.st_mode & 0777, 0u);
    EXPECT_EQ(st.listed(port), (std::set<std::string>{*first, *second}));
  }
}

// An upload whose run cannot be recorded leaves the dataset that was loaded; once the record saves, it replaces it.
TEST_F(SharedFolder, UploadWhoseRunIsNotSavedKeepsTheLoadedDataset) {
  std::uint16_t port = 0;
  auto server = start_server(&port);
  ASSERT_TRUE(port);
  ASSERT_EQ(send(port, "POST", "/api/load-data", json{{"path", kBars.string()}}.dump()).status, 200);
  std::string csv = "timestamp,open,high,low,close,volume\n";
  for (int i = 0; i < 1499; ++i) {
    const double p = 100 + (i % 37) * 0.5;
    csv += std::to_string(1700000000 + 3600 * i) + "," + std::to_string(p) + "," + std::to_string(p + 1) + "," +
           std::to_string(p - 1) + "," + std::to_string(p + 0.25) + ",1000\n";
  }
  write_text(work_ / "upload.csv", csv);
  const auto upload = [&] {
    return curl(port, "/api/research/autopilot/upload?filename=u.csv",
                {"-X", "POST", "--data-binary", "@" + (work_ / "upload.csv").string()});
  };
  const auto bars = [&] { return answer_of(send(port, "GET", "/api/dataset-info"))["data"]["total_bars"]; };
  write_text(home_ / "faults", "write research_runs.json ENOSPC\n");
  const HttpResult refused = upload();
  EXPECT_EQ(refused.status, 500);
  EXPECT_NE(refused.body.find("could not save research_runs.json"), std::string::npos) << refused.body;
  EXPECT_EQ(bars(), 5105);
  write_text(home_ / "faults", "");
  EXPECT_EQ(upload().status, 200);
  EXPECT_EQ(bars(), 1499);
}

}  // namespace
}  // namespace zeph::testing::shared_folder
