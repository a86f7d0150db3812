// The research stores as users meet them when the disk fails them: `zeph run` on a loopback port with a scratch data
// folder, curl for every route. Full disks come from a small tmpfs where the machine lets the test mount one, and
// from the file layer's test-only fault switch everywhere; unreadable files from chmod 000 (the server started
// without the capabilities that let root read anything) and from injected EIO.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <cstring>
#include <array>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "data/bar_files.h"
#include "mcp/mcp_session.h"
#include "test_support.h"
#include "zeph_process.h"

namespace zeph::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const fs::path kSp500 = fs::path(ZEPH_SOURCE_DIR) / "examples/sp500.csv";
const std::string kNoSpace = "No space left on device (os error 28)";

const std::string kPattern =
    R"({"name":"Hammer","candles":[[100,101,91,100.8]],"available_from_timestamp":5,"similarity_threshold":0.8,)"
    R"("direction":"long"})";

class StoreFailures : public ::testing::Test {
 protected:
  fs::path data_home() const { return home_ / "data"; }
  fs::path store() const { return data_home() / "mervo"; }
  fs::path faults() const { return home_ / "faults"; }
  void start() {
    zeph_.reset();
    EnvOverrides env{{"HOME", home_.path().string()},
                     {"XDG_DATA_HOME", data_home().string()},
                     {"MERVO_MNEMA", "off"},
                     {"ZEPH_TEST_FAULTS_FILE", faults().string()}};
    zeph_ =
        std::make_unique<ZephProcess>(std::vector<std::string>{"run", "--port", "0", "--api-only"}, env, work_.path());
    port_ = zeph_->wait_for_port();
    ASSERT_TRUE(port_) << zeph_->out() << zeph_->err();
  }
  // Each line "<read|write> <file name> <error>" holds while it is in the file; an empty text lifts every fault.
  void set_faults(const std::string& lines) { write_text(faults(), lines); }
  HttpResult call(const std::string& method, const std::string& path, const std::string& body = "{}") {
    if (method == "GET") return curl(*port_, path);
    return curl(*port_, path, {"-X", method, "-H", "Content-Type: application/json", "--data-binary", body});
  }
  json data(const std::string& method, const std::string& path, const std::string& body = "{}") {
    HttpResult r = call(method, path, body);
    EXPECT_EQ(r.status, 200) << method << " " << path << "\n" << r.body;
    json j = json::parse(r.body, nullptr, false);
    return j.is_object() ? j["data"] : json();
  }
  // What every listing shows, for comparison before and after.
  std::map<std::string, json> listings() {
    std::map<std::string, json> out;
    for (const char* path : {"/api/reports", "/api/hypotheses", "/api/canvas-notes", "/api/canvas-settings",
                             "/api/research/autopilot", "/api/feature-lab/registry", "/api/patterns/library",
                             "/api/jobs"})
      out[path] = data("GET", path);
    return out;
  }
  // What a fresh server on the same folder shows; the server stays restarted.
  std::map<std::string, json> listings_after_restart() {
    start();
    return listings();
  }
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    // The lock files beside the stores hold no research, only the count of writes other processes look at.
    for (const auto& e : fs::directory_iterator(store()))
      if (e.path().extension() != ".lock") out[e.path().filename().string()] = slurp(e.path());
    return out;
  }
  // Polls the run until it ends and its mark is gone: the mark goes only once the run's end is on disk.
  json wait_run(const std::string& id) {
    // The run's own budget (300 s) ends it; the bound only keeps a broken build from hanging.
    if (!wait_until([&] { return !fs::exists(store() / "research_runs.json.live" / id); }, std::chrono::minutes(10),
                    std::chrono::milliseconds(20)))
      ADD_FAILURE() << "run " << id << " never ended";
    return data("GET", "/api/research/autopilot/" + id);
  }
  std::vector<fs::path> set_aside(const std::string& name) const { return corrupt_copies(store(), name); }

  // One store of each kind with something in it, through the routes; the ids of the report, card and note.
  std::array<std::string, 3> seed() {
    data("POST", "/api/load-data", json{{"path", kSp500.string()}}.dump());
    std::string report = data("POST", "/api/reports", R"({"strategy_config":{"entry_long":"close > open"}})")["id"];
    data("POST", "/api/run-backtest", R"({"entry_long":"close > 0","stop_loss":1,"take_profit":1000000000})");
    std::string card = data("POST", "/api/hypotheses", R"({"title":"t","summary":"s"})")["id"];
    std::string note = data("POST", "/api/canvas-notes", R"({"title":"n","body":"b"})")["id"];
    data("POST", "/api/canvas-settings", R"({"exclude_rl":true})");
    data("POST", "/api/feature-lab/promote", R"({"feature":"f1"})");
    data("POST", "/api/patterns/library", kPattern);
    return {report, card, note};
  }

  TempDir home_, work_;
  std::unique_ptr<ZephProcess> zeph_;
  std::optional<std::uint16_t> port_;
};


TEST_F(StoreFailures, FailedWritesAnswer500AndLeaveFileAndListingAsTheyWere) {
  start();
  const auto [report, card, note] = seed();
  const auto files_before = files();
  const auto shown_before = listings();
  set_faults(
      "write reports.json ENOSPC\nwrite hypotheses.json ENOSPC\nwrite canvas_notes.json ENOSPC\n"
      "write canvas_settings.json ENOSPC\nwrite research_runs.json ENOSPC\nwrite feature_registry.json ENOSPC\n"
      "write pattern_library.json ENOSPC\n");
  struct Case {
    std::string method, path, body, file;  // `file`: the end of the message
  };
  const auto saving = [](const std::string& file) { return "could not save " + file + ": " + kNoSpace; };
  const std::vector<Case> cases = {
      {"POST", "/api/reports", R"({"strategy_config":{}})", saving("reports.json")},
      {"PATCH", "/api/reports/" + report, R"({"name":"renamed","pinned":true})", saving("reports.json")},
      {"DELETE", "/api/reports/" + report, "", saving("reports.json")},
      {"POST", "/api/run-backtest", R"({"entry_long":"close > open"})", saving("reports.json")},
      {"POST", "/api/hypotheses", R"({"title":"t2","summary":"s2"})", saving("hypotheses.json")},
      {"PATCH", "/api/hypotheses/" + card, R"({"status":"rejected"})", saving("hypotheses.json")},
      {"DELETE", "/api/hypotheses/" + card, "", saving("hypotheses.json")},
      {"POST", "/api/canvas-notes", R"({"title":"n2","body":"b2"})", saving("canvas_notes.json")},
      {"PATCH", "/api/canvas-notes/" + note, R"({"title":"renamed"})", saving("canvas_notes.json")},
      {"DELETE", "/api/canvas-notes/" + note, "", saving("canvas_notes.json")},
      {"POST", "/api/canvas-settings", R"({"exclude_rl":false})", saving("canvas_settings.json")},
      {"POST", "/api/research/autopilot", "{}", saving("research_runs.json")},
      {"POST", "/api/feature-lab/promote", R"({"feature":"f2"})", saving("feature_registry.json")},
      {"POST", "/api/patterns/library", kPattern, saving("pattern_library.json")},
  };
  for (const Case& c : cases) {
    HttpResult r = call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 500) << c.method << " " << c.path << "\n" << r.body;
    const json e = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(e.is_object()) << r.body;
    EXPECT_EQ(e["status"], "error");
    EXPECT_TRUE(e["message"].get<std::string>().ends_with(c.file))
        << c.method << " " << c.path << ": " << e["message"];
  }
  EXPECT_EQ(files(), files_before);
  EXPECT_EQ(listings(), shown_before);

  set_faults("");
  start();
  EXPECT_EQ(listings(), shown_before);
  EXPECT_EQ(files(), files_before);
}

// A report change whose write of the list runs out of memory half way (the change made in memory, the file not yet
// written) fails as running out of memory does, and the list the server shows is the one on disk: a list left
// changed would show what a restart does not, and the next write would save it.
TEST_F(StoreFailures, AReportChangeWhoseWriteRunsOutOfMemoryShowsWhatIsOnDisk) {
  start();
  const std::string report = data("POST", "/api/reports", R"({"strategy_config":{"entry_long":"close > open"}})")["id"];
  data("POST", "/api/reports", R"({"strategy_config":{}})");
  const std::string file_before = slurp(store() / "reports.json");
  const json shown_before = data("GET", "/api/reports");
  ASSERT_EQ(shown_before.size(), 2u);
  set_faults("render reports.json ENOMEM\n");
  const std::vector<std::array<std::string, 3>> changes = {
      {"POST", "/api/reports", R"({"strategy_config":{}})"},
      {"PATCH", "/api/reports/" + report, R"({"name":"renamed","pinned":true})"},
      {"DELETE", "/api/reports/" + report, ""},
  };
  for (const auto& [method, path, body] : changes) {
    const HttpResult r = call(method, path, body);
    EXPECT_EQ(r.status, 500) << method << " " << path << "\n" << r.body;
    EXPECT_NE(r.body.find("out of memory"), std::string::npos) << method << " " << path << "\n" << r.body;
    EXPECT_EQ(data("GET", "/api/reports"), shown_before) << method << " " << path;
  }
  EXPECT_EQ(slurp(store() / "reports.json"), file_before);
  set_faults("");
  EXPECT_EQ(listings_after_restart()["/api/reports"], shown_before);
}

// Research that archives as a side effect (a load re-stamping the reports, a sweep, a pattern experiment, RL
// training) says so when its store write fails, and leaves what the server shows equal to what a restart shows.
TEST_F(StoreFailures, ResearchWhoseArchiveFailsSaysSoAndShowsWhatIsOnDisk) {
  start();
  const auto [report, card, note] = seed();
  const std::vector<Bar> bars = *load_csv_bars(kSp500);
  json closes = json::array();
  for (std::size_t i = 100; i < 120; ++i) closes.push_back(bars[i].close);
  const json experiment = {{"query_closes", closes},          {"available_from_timestamp", 1293840000},
                           {"direction", "long"},             {"similarity_threshold", 0.5},
                           {"max_hold_bars", 10},             {"commission", 0.0005},
                           {"slippage", 0.0005}};
  json linked = experiment;
  linked["update_canvas"] = true;
  linked["hypothesis_id"] = card;
  const auto saving = [](const std::string& file) { return "could not save " + file + ": " + kNoSpace; };
  struct Case {
    std::string path, body, fault_file, message;
    std::string also_faulted = {};  // a second file the disk refuses
  };
  const std::vector<Case> cases = {
      {"/api/load-data", json{{"path", kSp500.string()}}.dump(), "reports.json",
       "Dataset loaded but its reports were not re-stamped: " + saving("reports.json")},
      {"/api/strategy-sweep", R"({"strategy_templates":[{"entry_long":"close > open"}],"top_n":1})", "reports.json",
       "Sweep completed but its report was not archived: " + saving("reports.json")},
      {"/api/patterns/experiment", experiment.dump(), "reports.json",
       "Pattern experiment completed but Report could not be saved: " + saving("reports.json")},
      // The report is archived; the card's link to it is what fails.
      {"/api/patterns/experiment", linked.dump(), "hypotheses.json",
       "Pattern experiment completed but its report was not linked to the card: " + saving("hypotheses.json")},
      {"/api/patterns/discover", R"({"persist_top":2,"top_n":5})", "hypotheses.json",
       "Pattern discovery completed but 2 of its 2 canvas drafts were not saved: " + saving("hypotheses.json")},
      // The job is listed as failed without a result, the same after a restart when its record could be saved.
      {"/api/rl/train", R"({"episodes":1,"window_size":10})", "reports.json",
       "Training completed, but the model could not be saved: " + saving("reports.json")},
      {"/api/rl/train", R"({"episodes":1,"window_size":10})", "reports.json",
       "Training completed, but the model could not be saved: " + saving("reports.json"), "completed_jobs.json"},
  };
  for (const Case& c : cases) {
    const std::string before = slurp(store() / c.fault_file);
    const json jobs_before = data("GET", "/api/jobs")["jobs"];
    set_faults("write " + c.fault_file + " ENOSPC\n" +
               (c.also_faulted.empty() ? "" : "write " + c.also_faulted + " ENOSPC\n"));
    HttpResult r = call("POST", c.path, c.body);
    set_faults("");
    EXPECT_EQ(r.status, 500) << c.path << "\n" << r.body.substr(0, 400);
    const json e = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(e.is_object()) << r.body.substr(0, 400);
    EXPECT_EQ(e["message"], c.message) << c.path;
    EXPECT_EQ(slurp(store() / c.fault_file), before) << c.path;
    auto shown = listings();
    if (c.path == "/api/rl/train" && !c.also_faulted.empty()) {
      // Not even the job's own record could be saved: it is not listed, as a restart cannot list it.
      EXPECT_EQ(shown.at("/api/jobs")["jobs"], jobs_before);
    } else if (c.path == "/api/rl/train") {
      const json jobs = shown.at("/api/jobs")["jobs"];
      ASSERT_EQ(jobs.size(), jobs_before.size() + 1) << jobs;
      EXPECT_EQ(jobs.back()["status"], "failed");
      EXPECT_EQ(jobs.back()["result_available"], false);
      EXPECT_EQ(data("GET", "/api/jobs/" + jobs.back()["id"].get<std::string>() + "/result")["result"]["error"],
                "trained model could not be saved: could not save reports.json: " + kNoSpace);
    }
    EXPECT_EQ(shown, listings_after_restart()) << c.path;
    data("POST", "/api/load-data", json{{"path", kSp500.string()}}.dump());
  }
}

// A research run whose task cannot start (its thread's stack refused, as under a memory cap) fails for that reason,
// in the listing as on disk: it is no run whose process died, since its mark is held until its failure is written.
TEST_F(StoreFailures, AResearchRunWhoseTaskCannotStartFailsForItsOwnReason) {
  start();
  data("POST", "/api/load-data", json{{"path", kSp500.string()}}.dump());
  set_faults("start research EAGAIN\n");
  const json queued = data("POST", "/api/research/autopilot", "{}");
  set_faults("");
  const json run = wait_run(queued["id"]);
  EXPECT_EQ(run["status"], "failed") << run;
  EXPECT_EQ(run["error"],
            "Research task failed: out of memory: this work needed more memory than the server could get and was "
            "stopped; ask for less (fewer strategies, iterations or bars)");
  EXPECT_EQ(json::parse(slurp(store() / "research_runs.json")), data("GET", "/api/research/autopilot"));
  EXPECT_EQ(listings_after_restart()["/api/research/autopilot"][0], run);
}

// What an RL training's job record met is in the training's answer, which runs on a thread of its own: a file its
// write set aside is named, and a lock file that cannot be opened fails the record (nothing is written without
// the lock) and leaves the job unlisted, as a restart shows it.
TEST_F(StoreFailures, RlTrainingSaysWhatItsJobRecordMet) {
  start();
  data("POST", "/api/load-data", json{{"path", kSp500.string()}}.dump());
  const std::string body = R"({"episodes":1,"window_size":10})";
  data("POST", "/api/rl/train", body);
  const fs::path file = store() / "completed_jobs.json";
  const auto message_of = [](const HttpResult& r) {
    const json j = json::parse(r.body, nullptr, false);
    return j.is_object() && j["message"].is_string() ? j["message"].get<std::string>() : std::string("(none)");
  };
  const auto job_ids = [&] {
    std::vector<std::string> ids;
    const json jobs = data("GET", "/api/jobs");
    for (const json& j : jobs["jobs"]) ids.push_back(j["id"]);
    return ids;
  };

  write_text(file, "{\"not\": [a store");
  HttpResult r = call("POST", "/api/rl/train", body);
  EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
  const auto aside = set_aside("completed_jobs.json");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(message_of(r).starts_with("warning: completed_jobs.json could not be read (")) << message_of(r);
  EXPECT_TRUE(message_of(r).ends_with("it was set aside as " + aside[0].filename().string())) << message_of(r);

  const std::string before = slurp(file);
  const std::vector<std::string> listed_before = job_ids();
  fs::remove(store() / "completed_jobs.json.lock");
  fs::create_directory(store() / "completed_jobs.json.lock");
  r = call("POST", "/api/rl/train", body);
  EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
  EXPECT_TRUE(
      message_of(r).starts_with("warning: the model is saved, but its job is not listed: could not save "
                                "completed_jobs.json: could not lock "))
      << message_of(r);
  EXPECT_EQ(slurp(file), before);
  EXPECT_EQ(job_ids(), listed_before);
  fs::remove(store() / "completed_jobs.json.lock");
  start();
  EXPECT_EQ(job_ids(), listed_before);
}

// A small file system on `at` for as long as it lives; `mounted` false where the machine allows no mount.
struct SmallDisk {
  explicit SmallDisk(const fs::path& where) : at(where) {
    fs::create_directories(at);
    mounted = ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=2m") == 0;
    if (!mounted) why = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted) ::umount2(at.c_str(), MNT_DETACH);
  }
  // Fills what is left with files of one page each, then frees `pages` of them: just so much still fits.
  void fill_leaving(int pages) const {
    const fs::path dir = at / "filler";
    fs::create_directories(dir);
    const std::string page(4096, 'x');
    int made = 0;
    for (;; ++made) {
      const fs::path f = dir / std::to_string(made);
      std::FILE* out = std::fopen(f.c_str(), "we");
      if (out == nullptr) break;
      const bool whole = std::fwrite(page.data(), 1, page.size(), out) == page.size();
      if (std::fclose(out) != 0 || !whole) {
        fs::remove(f);
        break;
      }
    }
    for (int i = 0; i < pages && made > 0; ++i) fs::remove(dir / std::to_string(--made));
  }
  fs::path at;
  bool mounted = false;
  std::string why;
};

// An agent's load is told the same as the route's: the dataset stands, the re-stamp that did not reach the disk is
// a failed call, and the reports shown are those on disk.
TEST_F(StoreFailures, AgentLoadWhoseReportsAreNotSavedSaysSo) {
  start();
  seed();
  const std::string before = slurp(store() / "reports.json");
  const json shown = data("GET", "/api/reports");
  McpSession agent(*port_);
  ASSERT_FALSE(agent.endpoint().empty());
  set_faults("write reports.json ENOSPC\n");
  const json r = agent.call_tool(1, "load_dataset", {{"path", kSp500.string()}});
  set_faults("");
  EXPECT_EQ(tool_text(r), "Dataset loaded but its reports were not re-stamped: could not save reports.json: " + kNoSpace);
  EXPECT_TRUE(tool_failed(r));
  EXPECT_EQ(slurp(store() / "reports.json"), before);
  EXPECT_EQ(data("GET", "/api/reports"), shown);
  EXPECT_EQ(data("GET", "/api/dataset-info")["provenance"]["row_count"], 5105);
}

// A verify that ran reports of another file and could not save their stamps still loads the user's dataset back.
TEST_F(StoreFailures, VerifyWhoseStampsAreNotSavedGivesTheDatasetBack) {
  start();
  const fs::path other = work_.path() / "other.csv";  // the first 1,000 bars of the usual file
  const std::string whole = slurp(kSp500);
  std::size_t cut = 0;
  for (int line = 0; line < 1001; ++line) cut = whole.find('\n', cut) + 1;
  write_text(other, whole.substr(0, cut));
  data("POST", "/api/load-data", json{{"path", other.string()}}.dump());
  data("POST", "/api/run-backtest", R"({"entry_long":"close > open","exit_long":"close < open"})");
  data("POST", "/api/load-data", json{{"path", kSp500.string()}}.dump());
  set_faults("write reports.json ENOSPC\n");
  HttpResult r = call("POST", "/api/reports/verify");
  set_faults("");
  EXPECT_EQ(r.status, 500) << r.body.substr(0, 400);
  EXPECT_EQ(data("GET", "/api/dataset-info")["total_bars"], 5105);
}

TEST_F(StoreFailures, FullFileSystemAnswers500AndLosesNothing) {
  SmallDisk disk(data_home());
  if (!disk.mounted) GTEST_SKIP() << "no tmpfs mount here: " << disk.why;
  start();
  const std::string card = data("POST", "/api/hypotheses", R"({"title":"t","summary":"s"})")["id"];
  data("POST", "/api/canvas-notes", R"({"title":"n","body":"b"})");
  const auto files_before = files();
  const auto shown_before = listings();
  disk.fill_leaving(0);
  for (const auto& [method, path, body, file] :
       std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
           {"POST", "/api/hypotheses", R"({"title":"t2","summary":"s2"})", "hypotheses.json"},
           {"DELETE", "/api/hypotheses/" + card, "", "hypotheses.json"},
           {"POST", "/api/canvas-notes", R"({"title":"n2","body":"b2"})", "canvas_notes.json"}}) {
    HttpResult r = call(method, path, body);
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(json::parse(r.body)["message"], "could not save " + file + ": " + kNoSpace);
  }
  EXPECT_EQ(files(), files_before);
  EXPECT_EQ(listings(), shown_before);
  fs::remove_all(data_home() / "filler");
  start();
  EXPECT_EQ(listings(), shown_before);
}

// Room for a run's "queued" record and not for its verdict: the run fails, from the record the disk holds, and
// says why; the server shows what the file holds and what a restart shows.
TEST_F(StoreFailures, AutopilotWhoseVerdictDoesNotFitFailsOnDiskAsInMemory) {
  SmallDisk disk(data_home());
  if (!disk.mounted) GTEST_SKIP() << "no tmpfs mount here: " << disk.why;
  start();
  data("POST", "/api/load-data", json{{"path", kSp500.string()}}.dump());
  // Two pages for the run's records, one for the lock file its first change makes beside the store.
  disk.fill_leaving(3);
  const json queued = data("POST", "/api/research/autopilot", "{}");
  ASSERT_EQ(queued["status"], "queued");
  const json run = wait_run(queued["id"]);
  EXPECT_EQ(run["status"], "failed");
  EXPECT_NE(run["error"].get<std::string>().find(kNoSpace), std::string::npos) << run["error"];
  EXPECT_EQ(run["progress"]["phase"], "failed");
  const json listed = data("GET", "/api/research/autopilot");
  EXPECT_EQ(json::parse(slurp(store() / "research_runs.json")), listed);
  const auto shown = listings();
  EXPECT_EQ(shown, listings_after_restart());
}

// Each store with a known content, made unreadable at start and readable again before the next write: the file is
// set aside byte for byte, and the write lands beside it.
struct StoreWrite {
  std::string file, initial, method, path, body;
  // Read once at start and kept in memory; the others are read by every request that uses them.
  bool in_memory() const {
    return file == "reports.json" || file == "hypotheses.json" || file == "research_runs.json";
  }
};
std::vector<StoreWrite> store_writes() {
  return {
      {"reports.json", R"([{"id":"r1","name":"kept","created_at":1,"strategy_config":{}}])", "POST", "/api/reports",
       R"({"strategy_config":{}})"},
      {"hypotheses.json", R"([{"id":"h1","title":"kept","summary":""}])", "POST", "/api/hypotheses",
       R"({"title":"new","summary":""})"},
      {"research_runs.json", "[]", "POST", "/api/research/autopilot", "{}"},
      {"canvas_notes.json", R"([{"id":"n1","note_type":"idea","title":"kept","body":""}])", "POST",
       "/api/canvas-notes", R"({"title":"new","body":""})"},
      {"canvas_settings.json", R"({"exclude_rl":true})", "POST", "/api/canvas-settings", R"({"focus_node_id":"x"})"},
      {"feature_registry.json",
       R"({"entries":[{"feature":"kept","status":"promoted","score":1.0,"notes":null,"promoted_at":1,)"
       R"("metrics_snapshot":null}]})",
       "POST", "/api/feature-lab/promote", R"({"feature":"new"})"},
      {"pattern_library.json", "[]", "POST", "/api/patterns/library", kPattern},
  };
}

void check_set_aside_and_written(const std::vector<StoreWrite>& writes,
                                 const std::function<std::vector<fs::path>(const std::string&)>& set_aside,
                                 const fs::path& store) {
  for (const StoreWrite& w : writes) {
    const auto aside = set_aside(w.file);
    ASSERT_EQ(aside.size(), 1u) << w.file;
    EXPECT_EQ(slurp(aside[0]), w.initial) << w.file;
    EXPECT_TRUE(fs::exists(store / w.file)) << w.file;
  }
}

TEST_F(StoreFailures, StoresUnreadableAtStartAreSetAsideWholeBeforeTheFirstWrite) {
  // Made unreadable by an injected EIO, and by permissions where the server can be started without the power to
  // read any file.
  for (const bool by_permissions : {false, true}) {
    SCOPED_TRACE(by_permissions ? "chmod 000" : "EIO");
    zeph_.reset();
    fs::remove_all(store());
    fs::create_directories(store());
    const auto writes = store_writes();
    for (const StoreWrite& w : writes) write_text(store() / w.file, w.initial);
    if (by_permissions) {
      // Root reads anything; a server started without these capabilities meets permissions as any user does.
      if (::geteuid() == 0 && (::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE) != 0 ||
                               ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH) != 0))
        GTEST_SKIP() << "cannot start the server without the power to read any file";
      for (const StoreWrite& w : writes) fs::permissions(store() / w.file, fs::perms::none);
    } else {
      std::string lines;
      for (const StoreWrite& w : writes) lines += "read " + w.file + " EIO\n";
      set_faults(lines);
    }
    start();
    // Looked at while unreadable (the stores kept in no memory are read per request).
    for (const char* path : {"/api/canvas-notes", "/api/canvas-settings", "/api/feature-lab/registry",
                             "/api/patterns/library"})
      call("GET", path);
    EXPECT_TRUE(data("GET", "/api/reports").empty());
    EXPECT_TRUE(data("GET", "/api/research/autopilot").empty());
    // A store read per request is written by a request that could not read it; the others once the files read
    // again, as they were on disk all along.
    for (const StoreWrite& w : writes)
      if (!w.in_memory()) data(w.method, w.path, w.body);
    set_faults("");
    for (const StoreWrite& w : writes)
      fs::permissions(store() / w.file, fs::perms::owner_read | fs::perms::owner_write);
    // The load re-stamps the reports: a write like any other.
    data("POST", "/api/load-data", json{{"path", kSp500.string()}}.dump());
    for (const StoreWrite& w : writes)
      if (w.in_memory()) data(w.method, w.path, w.body);
    check_set_aside_and_written(writes, [this](const std::string& n) { return set_aside(n); }, store());
    EXPECT_NE(zeph_->err().find("research_runs.json could not be read"), std::string::npos) << zeph_->err();
  }
}

TEST_F(StoreFailures, StoresUnreadableWhileServingAreSetAsideWholeBeforeTheNextWrite) {
  start();
  fs::create_directories(store());
  const auto writes = store_writes();
  // The stores read per request, each read and then written by requests that cannot read it.
  std::vector<StoreWrite> per_request;
  for (const StoreWrite& w : writes)
    if (!w.in_memory()) per_request.push_back(w);
  for (const StoreWrite& w : per_request) write_text(store() / w.file, w.initial);
  std::string lines;
  for (const StoreWrite& w : per_request) lines += "read " + w.file + " EIO\n";
  set_faults(lines);
  for (const char* path : {"/api/canvas-notes", "/api/canvas-settings", "/api/feature-lab/registry",
                           "/api/patterns/library"})
    call("GET", path);
  for (const StoreWrite& w : per_request) data(w.method, w.path, w.body);
  set_faults("");
  check_set_aside_and_written(per_request, [this](const std::string& n) { return set_aside(n); }, store());
}

// The two stores kept in memory from start-up, met with a directory in their place at start, the real file put
// back while serving, then changed by another process, then overwritten with bytes that do not read: nothing of
// any of them is lost, and the server lists what a restart lists.
struct OutsideStore {
  std::string file;
  std::function<json(const std::string& id)> record;  // one record of another process
  std::function<void()> write;                        // a change of ours that rewrites the file
  std::function<std::set<std::string>(const json&)> ids;  // of the file's or the listing's records
};

TEST_F(StoreFailures, StoresChangedFromOutsideAreMergedOrSetAsideBeforeTheNextWrite) {
  const auto run_ids = [](const json& runs) {
    std::set<std::string> out;
    for (const json& r : runs) out.insert(r["id"].get<std::string>());
    return out;
  };
  const std::vector<OutsideStore> stores = {
      {"completed_jobs.json",
       [](const std::string& id) {
         return json{{"kind", "rl_train"}, {"finished_at", 5}, {"status", "completed"}, {"result", {{"id", id}}}};
       },
       [this] { data("POST", "/api/rl/train", R"({"episodes":1,"window_size":10})"); },
       [](const json& jobs) {
         std::set<std::string> out;
         for (const auto& [id, job] : jobs.items()) out.insert(id);
         return out;
       }},
      {"research_runs.json",
       [](const std::string& id) {
         return json{{"id", id},        {"created_at", 1},      {"updated_at", 2},         {"started_at", 1},
                     {"completed_at", 2}, {"status", "completed"}, {"goal", "discover"}, {"budget", "quick"},
                     {"seed", 42},      {"mervo_version", "0.2.17"}};
       },
       [this] { wait_run(data("POST", "/api/research/autopilot", "{}")["id"]); }, run_ids},
  };
  const auto listed_ids = [&](const OutsideStore& st) {
    if (st.file == "research_runs.json") return run_ids(data("GET", "/api/research/autopilot"));
    std::set<std::string> out;
    const json jobs = data("GET", "/api/jobs");
    for (const json& j : jobs["jobs"]) out.insert(j["id"].get<std::string>());
    return out;
  };
  // A short slice keeps each run and training quick: only their writes matter here.
  const fs::path slice = work_ / "slice.csv";
  {
    const std::string all = slurp(kSp500);
    std::size_t end = 0;
    for (int line = 0; line < 601 && end != std::string::npos; ++line) end = all.find('\n', end + 1);
    write_text(slice, all.substr(0, end + 1));
  }
  for (const OutsideStore& st : stores) {
    SCOPED_TRACE(st.file);
    zeph_.reset();
    fs::remove_all(store());
    fs::create_directories(store() / st.file);
    start();
    data("POST", "/api/load-data", json{{"path", slice.string()}}.dump());
    const fs::path file = store() / st.file;
    fs::remove_all(file);  // where the start left it
    const bool object = st.file == "completed_jobs.json";
    json outside = object ? json::object() : json::array();
    const auto add = [&](const std::string& id) {
      if (object)
        outside[id] = st.record(id);
      else
        outside.insert(outside.begin(), st.record(id));
      write_text(file, outside.dump(2));
    };
    add("outside_1");  // put back while serving
    st.write();
    std::set<std::string> ids = st.ids(json::parse(slurp(file)));
    EXPECT_TRUE(ids.contains("outside_1")) << slurp(file).substr(0, 300);
    EXPECT_EQ(ids.size(), 2u);

    outside = json::parse(slurp(file));
    add("outside_2");  // another process adds its own
    st.write();
    ids = st.ids(json::parse(slurp(file)));
    EXPECT_TRUE(ids.contains("outside_1") && ids.contains("outside_2")) << slurp(file).substr(0, 300);
    EXPECT_EQ(ids.size(), 4u);
    EXPECT_EQ(listed_ids(st), ids);

    const std::string garbage = "{\"not\": [a store";
    write_text(file, garbage);
    st.write();
    std::vector<fs::path> aside;  // the directory of the start may lie aside too
    for (const fs::path& p : set_aside(st.file))
      if (fs::is_regular_file(p)) aside.push_back(p);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(slurp(aside[0]), garbage);
    ids = st.ids(json::parse(slurp(file)));
    EXPECT_EQ(ids.size(), 5u);
    const auto shown = listings();
    EXPECT_EQ(shown, listings_after_restart());
  }
}

TEST_F(StoreFailures, InventoryIsJsonWithOneTwoAndManyReports) {
  start();
  data("POST", "/api/load-data", json{{"path", kSp500.string()}}.dump());
  auto inventory_total = [&] {
    HttpResult r = call("GET", "/api/reports/inventory");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.find('\0'), std::string::npos);
    const json e = json::parse(r.body, nullptr, false);
    EXPECT_FALSE(e.is_discarded()) << r.body.size();
    return e.is_discarded() ? -1 : e["data"]["hygiene"]["total"].get<int>();
  };
  data("POST", "/api/run-backtest", R"({"entry_long":"close > 0","stop_loss":1,"take_profit":1000000000})");
  EXPECT_EQ(inventory_total(), 1);
  data("POST", "/api/reports", R"({"strategy_config":{}})");
  EXPECT_EQ(inventory_total(), 2);
  for (int i = 0; i < 198; ++i) data("POST", "/api/reports", R"({"strategy_config":{"entry_long":"close > open"}})");
  EXPECT_EQ(inventory_total(), 200);
}

}  // namespace
}  // namespace zeph::testing
