// The fixture and helpers of the shared-folder tests: servers on one data folder, with stores, routes and
// test-only faults and gates, and the calls their tests make.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "data/bar_files.h"
#include "fakes/background_process.h"
#include "test_support.h"
#include "zeph_process.h"

namespace zeph::testing::shared_folder {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Runs several server processes on one home and data folder and talks to them over HTTP, so a test
// can change a store through one port and check it through another. A test gets its ports from
// start_server, then calls the create, remove and listed functions of a store_routes row with any
// of them. Answers pass through send and answer_of, then id_if_ok or ids_in turn them into ids to
// compare. wait_until_locked and set_aside look at the disk instead.
const fs::path kBars = fs::path(ZEPH_SOURCE_DIR) / "examples/sp500.csv";

// Seconds and clients per server of the concurrent run: short in the suite; ZEPH_SHARED_SECONDS and
// ZEPH_SHARED_CLIENTS make the long run by hand.
inline int env_or(const char* name, int fallback) {
  // atoi gives 0 for text that doesn't start with a number, so unset, empty, "abc", "0" and "-3"
  // all give the fallback, while "12x" gives 12.
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// A GET drops `body`; other methods pass it even when empty. curl reads a --data-binary value
// starting with @ as a file name, which the JSON objects sent here never do.
inline HttpResult send(std::uint16_t port, const std::string& method, const std::string& path,
                       const std::string& body = "") {
  if (method == "GET") return curl(port, path);
  return curl(port, path, {"-X", method, "-H", "Content-Type: application/json", "--data-binary", body});
}

// With exceptions off, malformed text gives a discarded value whose is_object() is false, so
// callers test that before indexing.
inline json answer_of(const HttpResult& r) { return json::parse(r.body, nullptr, false); }

// One store as its routes change it: an item made under a unique tag (its id, or nothing when not acknowledged),
// an item removed, and the ids a listing shows.
struct StoreRoutes {
  std::string file;
  // `message`, when given, receives the answer's message (null as "").
  std::function<std::optional<std::string>(std::uint16_t, const std::string& tag, std::string* message)> create;
  std::function<bool(std::uint16_t, const std::string& id)> remove;
  std::function<std::set<std::string>(std::uint16_t)> listed;
};

// Gives nothing unless the status is 200 and `data` is an object holding `key`. A value that isn't
// a string comes back as "", which still counts as acknowledged. `message` stays untouched on any
// other status or when the body isn't an object.
inline std::optional<std::string> id_if_ok(const HttpResult& r, std::string* message, const char* key = "id") {
  if (r.status != 200) return std::nullopt;
  const json j = answer_of(r);
  if (message && j.is_object()) *message = j["message"].is_string() ? j["message"].get<std::string>() : "";
  if (!j.is_object() || !j["data"].is_object() || !j["data"].contains(key)) return std::nullopt;
  return j["data"][key].is_string() ? j["data"][key].get<std::string>() : std::string();
}

// Anything but an array gives an empty set, and repeated ids collapse into one. Each item's `key`
// must hold a string, since get throws on another type.
inline std::set<std::string> ids_in(const json& list, const char* key = "id") {
  std::set<std::string> out;
  if (list.is_array())
    for (const json& item : list) out.insert(item[key].get<std::string>());
  return out;
}

inline std::set<std::string> listed_at(std::uint16_t port, const std::string& path) {
  const json j = answer_of(send(port, "GET", path));
  return j.is_object() ? ids_in(j["data"]) : std::set<std::string>{};
}

// Each row is filled in the field order of StoreRoutes. The functions capture nothing, so one row
// serves any server's port.
inline std::vector<StoreRoutes> store_routes() {
  return {
      {"reports.json",
       [](std::uint16_t port, const std::string& tag, std::string* message) {
         return id_if_ok(
             send(port, "POST", "/api/reports", json{{"name", tag}, {"strategy_config", json::object()}}.dump()),
             message);
       },
       [](std::uint16_t port, const std::string& id) {
         return send(port, "DELETE", "/api/reports/" + id).status == 200;
       },
       [](std::uint16_t port) { return listed_at(port, "/api/reports"); }},
      {"hypotheses.json",
       [](std::uint16_t port, const std::string& tag, std::string* message) {
         return id_if_ok(send(port, "POST", "/api/hypotheses",
                              json{{"title", tag}, {"summary", "s"}, {"allow_duplicate", true}}.dump()),
                         message);
       },
       [](std::uint16_t port, const std::string& id) {
         return send(port, "DELETE", "/api/hypotheses/" + id).status == 200;
       },
       [](std::uint16_t port) { return listed_at(port, "/api/hypotheses"); }},
      {"canvas_notes.json",
       [](std::uint16_t port, const std::string& tag, std::string* message) {
         return id_if_ok(send(port, "POST", "/api/canvas-notes", json{{"title", tag}, {"body", "b"}}.dump()), message);
       },
       [](std::uint16_t port, const std::string& id) {
         return send(port, "DELETE", "/api/canvas-notes/" + id).status == 200;
       },
       [](std::uint16_t port) { return listed_at(port, "/api/canvas-notes"); }},
      {"pattern_library.json",
       [](std::uint16_t port, const std::string& tag, std::string* message) {
         const json body{{"name", tag},
                         {"feature_name", tag},
                         {"candles", {{100, 101, 91, 100.8}}},
                         {"available_from_timestamp", 5},
                         {"similarity_threshold", 0.8},
                         {"direction", "long"}};
         return id_if_ok(send(port, "POST", "/api/patterns/library", body.dump()), message);
       },
       [](std::uint16_t port, const std::string& id) {
         return send(port, "DELETE", "/api/patterns/library/" + id).status == 200;
       },
       [](std::uint16_t port) { return listed_at(port, "/api/patterns/library"); }},
      {"feature_registry.json",
       [](std::uint16_t port, const std::string& tag, std::string* message) -> std::optional<std::string> {
         // Only the presence of `entries` matters here; its value is discarded. The return type is
         // spelled out because the two returns have different types.
         if (!id_if_ok(send(port, "POST", "/api/feature-lab/promote", json{{"feature", tag}}.dump()), message,
                       "entries"))
           return std::nullopt;
         // The tag serves as the id because demote and the listing both identify an entry by its
         // feature name.
         return tag;
       },
       [](std::uint16_t port, const std::string& id) {
         return send(port, "POST", "/api/feature-lab/demote", json{{"feature", id}}.dump()).status == 200;
       },
       [](std::uint16_t port) {
         const json j = answer_of(send(port, "GET", "/api/feature-lab/registry"));
         // Entries sit one level deeper than in the other listings:
         // {"data":{"entries":[{"feature":"f1"}]}} gives {"f1"}.
         return j.is_object() ? ids_in(j["data"]["entries"], "feature") : std::set<std::string>{};
       }},
  };
}

// True once another process holds `lock` (flock), polled until `limit`.
inline bool wait_until_locked(const fs::path& lock, std::chrono::seconds limit = std::chrono::seconds(300)) {
  // The steady clock keeps the limit independent of wall clock changes. A limit of zero returns
  // false without a probe.
  for (const auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    // Without O_CREAT a lock file that doesn't exist yet is just polled again. O_CLOEXEC keeps a
    // server launched meanwhile from inheriting the descriptor and the lock with it.
    const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    // LOCK_EX also conflicts with a shared holder, and LOCK_NB makes the probe return at once. A
    // successful probe holds the lock itself for a moment, until the close below.
    const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) ::close(fd);
    if (fd >= 0 && !free) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// GoogleTest builds a new fixture for each test, so servers share folders within a test but not
// between tests.
class SharedFolder : public ::testing::Test {
 protected:
  // Must match the XDG_DATA_HOME that start_server passes.
  fs::path store() const { return home_ / "data" / "mervo"; }
  // `lock_wait_ms`: the bound on a request's waits for store locks (the documented 30 s when not given).
  std::unique_ptr<ZephProcess> start_server(std::uint16_t* port, std::optional<int> lock_wait_ms = std::nullopt) {
    EnvOverrides env{{"HOME", home_.path().string()},
                     {"XDG_DATA_HOME", (home_ / "data").string()},
                     {"MERVO_MNEMA", "off"},
                     {"ZEPH_TEST_FAULTS_FILE", (home_ / "faults").string()},
                     gates_.env()};
    if (lock_wait_ms) env["ZEPH_TEST_STORE_LOCK_WAIT_MS"] = std::to_string(*lock_wait_ms);
    // Port 0 lets the system pick a free port, so several servers can run side by side;
    // wait_for_port then learns which one.
    auto z =
        std::make_unique<ZephProcess>(std::vector<std::string>{"run", "--port", "0", "--api-only"}, env, work_.path());
    auto p = z->wait_for_port();
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. On failure the
    // test goes on with port 0 and still owns the process.
    EXPECT_TRUE(p) << z->out() << z->err();
    *port = p.value_or(0);
    return z;
  }
  std::vector<fs::path> set_aside(const std::string& name) const { return corrupt_copies(store(), name); }

  TempDir home_, work_;
  TestGates gates_;
};

}  // namespace zeph::testing::shared_folder
