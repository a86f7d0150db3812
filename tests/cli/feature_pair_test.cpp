// A features conversion stopped at each step of replacing its .fchunk and column list (SIGKILL, SIGTERM), from the
// command line and from POST /api/convert, and what every reader of the pair then reads: the earlier pair or the new
// one, whole, or a refusal naming the file; never a mix read as success.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <set>

#include "test_support.h"
#include "zeph_process.h"

namespace zeph::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string str(const fs::path& p) { return p.string(); }

// The steps of a replacement, where a test gate holds it: after its record is on disk, after the .fchunk took its
// place, after the column list took its own.
const std::vector<std::string> kSteps = {"pair-recorded", "pair-data-replaced", "pair-described-replaced"};

enum class Writer { CommandLine, Route };
const char* name_of(Writer w) { return w == Writer::CommandLine ? "convert-features" : "POST /api/convert"; }

// Whether `sig` is pending for process `pid`, held back by it.
bool signal_pending(pid_t pid, int sig) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("ShdPnd:") || line.starts_with("SigPnd:"))
      if ((std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1) return true;
  return false;
}

// Whether process `pid` waits for a file lock.
bool waits_for_a_lock(pid_t pid) {
  std::ifstream in("/proc/locks");
  const std::string id = " " + std::to_string(pid) + " ";
  for (std::string line; std::getline(in, line);)
    if (line.find("->") != std::string::npos && line.find(id) != std::string::npos) return true;
  return false;
}

std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

class FeaturePair : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string bars = "timestamp,open,high,low,close,volume\n", old_rows = "timestamp,x\n",
                new_rows = "timestamp,y,x,z\n";
    for (int i = 0; i < 40; ++i) {
      const std::string t = std::to_string(1'704'067'200 + i * 86'400);
      bars += t + "," + std::to_string(100 + i) + "," + std::to_string(102 + i) + "," + std::to_string(99 + i) + "," +
              std::to_string(101 + i) + ",10\n";
      // Read with the other pair's column list, either file gives rows whose times are not the bars'.
      old_rows += t + "," + std::to_string(i % 2) + "\n";
      new_rows += t + ",7," + std::to_string((i / 10) % 2 == 0 ? 1 : 0) + ",7\n";
    }
    write_text(inputs_ / "bars.csv", bars);
    write_text(inputs_ / "old.csv", old_rows);
    write_text(inputs_ / "new.csv", new_rows);
    write_text(inputs_ / "rules.json", R"({"entry_long": "x > 0.5", "exit_long": "x < 0.5"})");
    ASSERT_EQ(run_zeph({"convert", "-i", str(inputs_ / "bars.csv"), "-o", str(inputs_ / "m.chunk")}).status, 0);
    write_text(faults_, "");
    reader_ = std::make_unique<ZephProcess>(std::vector<std::string>{"run", "--api-only", "--port", "0"},
                                            EnvOverrides{{"HOME", str(home_.path())},
                                                         {"XDG_DATA_HOME", str(home_ / "data")},
                                                         {"ZEPH_TEST_FAULTS_FILE", str(faults_)}});
    reader_port_ = reader_->wait_for_port().value_or(0);
    ASSERT_NE(reader_port_, 0) << reader_->err();
    // The proven path: each pair converted whole in a folder of its own, and read there.
    for (const char* which : {"old", "new"}) {
      TempDir ref;
      fs::copy_file(inputs_ / "m.chunk", ref / "m.chunk");
      ASSERT_EQ(run_zeph({"convert-features", "-i", str(inputs_ / (std::string(which) + ".csv")), "-o",
                          str(ref / "m.fchunk")})
                    .status,
                0);
      const auto cli = run_rules(ref.path());
      ASSERT_EQ(cli.status, 0) << cli.err;
      ASSERT_EQ(cli.err, "");
      const HttpResult load = load_data(ref.path(), false);
      ASSERT_EQ(load.status, 200) << load.body;
      const json d = json::parse(load.body)["data"];
      ASSERT_FALSE(d.contains("warnings")) << d;
      Pair& pair = std::string(which) == "old" ? old_ : new_;
      pair.trades = trades();
      pair.columns = d["columns"];
      pair.served_trades = served_trades();
    }
    // Read with the other pair's column list, either file holds values no whole pair has.
    ASSERT_NE(old_.trades, new_.trades);
    ASSERT_NE(old_.served_trades, new_.served_trades);
    ASSERT_NE(old_.columns, new_.columns);
  }

  // A folder holding the bars and the earlier pair, about to be converted again.
  void prepare(const fs::path& dir) {
    fs::copy_file(inputs_ / "m.chunk", dir / "m.chunk");
    ASSERT_EQ(run_zeph({"convert-features", "-i", str(inputs_ / "old.csv"), "-o", str(dir / "m.fchunk")}).status, 0);
  }

  CommandResult run_rules(const fs::path& dir) {
    return run_zeph({"rules-backtest", "--data", str(dir / "m.chunk"), "--features-chunk", str(dir / "m.fchunk"),
                     "--rules", str(inputs_ / "rules.json"), "-o", str(results_ / "result.json")},
                    {}, {"ZEPH_TEST_FAULTS_FILE=" + str(faults_)});
  }
  double trades() const { return json::parse(slurp(results_ / "result.json"))["total_trades"]; }

  // The trades of the rules on the server's loaded dataset.
  double served_trades() {
    const HttpResult run =
        curl(reader_port_, "/api/run-backtest",
             {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", slurp(inputs_ / "rules.json")});
    const json body = json::parse(run.body, nullptr, false);
    if (run.status != 200 || !body.contains("data")) return -1;
    return body["data"]["trade_statistics"].value("total_trades", -1.0);
  }

  // A .chunk with its features named, or found beside it.
  HttpResult load_data(const fs::path& dir, bool sibling) {
    json body{{"path", str(dir / "m.chunk")}};
    if (!sibling) body["features_path"] = str(dir / "m.fchunk");
    return curl(reader_port_, "/api/load-data",
                {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body.dump()});
  }

  // What a reader made of the pair in `dir`: "old", "new", "refused" (naming the file, saying to convert again), or
  // what else it did.
  std::string read_with(int reader, const fs::path& dir) {
    const std::string file = str(dir / "m.fchunk");
    const auto refused = [&](const std::string& text) {
      return text.find(file + ": a features conversion stopped part-way") != std::string::npos &&
             text.find("convert the features again") != std::string::npos;
    };
    if (reader == 0) {
      fs::remove(results_ / "result.json");
      const auto r = run_rules(dir);
      if (r.status == 1 && refused(r.err)) return "refused";
      if (r.status != 0 || !r.err.empty()) return "command line: status " + std::to_string(r.status) + ": " + r.err;
      const double n = trades();
      return n == old_.trades ? "old" : n == new_.trades ? "new" : "command line: " + std::to_string(n) + " trades";
    }
    const HttpResult load = load_data(dir, reader == 2);
    const json body = json::parse(load.body, nullptr, false);
    if (load.status == 400 && refused(body.value("message", ""))) return "refused";
    if (load.status != 200 || body["data"].contains("warnings")) return "load-data: " + load.body;
    const json& columns = body["data"]["columns"];
    const double n = served_trades();
    for (const auto& [name, pair] : {std::pair{"old", &old_}, std::pair{"new", &new_}})
      if (columns == pair->columns && n == pair->served_trades) return name;
    return "load-data: " + load.body + ", then " + std::to_string(n) + " trades";
  }
  static const char* reader_name(int reader) {
    return reader == 0 ? "rules-backtest" : reader == 1 ? "load-data with features_path" : "load-data, sibling";
  }

  // Starts a conversion of the new features over the pair in `dir`, held at `step`; `stop` then ends it (or lets
  // it go on). The writer's exit status.
  int convert_held_at(Writer writer, const std::string& step, const fs::path& dir,
                      const std::function<void(ZephProcess&, const TestGates&)>& stop) {
    TestGates gates;
    gates.close(step);
    const std::vector<std::string> args =
        writer == Writer::CommandLine
            ? std::vector<std::string>{"convert-features", "-i", str(inputs_ / "new.csv"), "-o", str(dir / "m.fchunk")}
            : std::vector<std::string>{"run", "--api-only", "--port", "0", "--allow-write", str(dir)};
    TempDir home;
    ZephProcess p(args, {gates.env(), {"HOME", str(home.path())}, {"XDG_DATA_HOME", str(home / "data")}});
    std::future<HttpResult> answer;
    if (writer == Writer::Route) {
      const auto port = p.wait_for_port();
      if (!port) {
        ADD_FAILURE() << p.err();
        return -1;
      }
      const json body{{"input", str(inputs_ / "new.csv")}, {"output", str(dir / "m.fchunk")}, {"features", true}};
      answer = std::async(std::launch::async, [port, text = body.dump()] {
        return curl(*port, "/api/convert",
                    {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", text});
      });
    }
    EXPECT_TRUE(gates.wait_held(step)) << p.err();
    stop(p, gates);
    const auto status = p.wait_exit(std::chrono::seconds(600));
    if (answer.valid()) answer.get();
    return status.value_or(-1);
  }

  TempDir inputs_, results_, home_;
  fs::path faults_ = results_ / "faults";
  std::unique_ptr<ZephProcess> reader_;
  std::uint16_t reader_port_ = 0;
  // What each pair gives when read whole: the command line's trades, the server's columns and trades.
  struct Pair {
    double trades = 0;
    json columns;
    double served_trades = 0;
  };
  Pair old_, new_;
};

// Killed at each step: a reader that may not write the folder reads the pair when it is whole (before the .fchunk
// moved, and once both did) and refuses the mix in between; the first reader that may write finishes the
// replacement once the .fchunk is in place and undoes it before; every reader then reads that pair, and nothing
// of the replacement is left beside it.
TEST_F(FeaturePair, AKillAtAnyStepLeavesAWholePairForEveryReader) {
  const std::string pair_files = "m.chunk m.fchunk m.fchunk.headers";
  for (const Writer writer : {Writer::CommandLine, Writer::Route}) {
    for (std::size_t s = 0; s < kSteps.size(); ++s) {
      SCOPED_TRACE(std::string(name_of(writer)) + " killed at " + kSteps[s]);
      TempDir dir;
      prepare(dir.path());
      const int status = convert_held_at(writer, kSteps[s], dir.path(),
                                         [](ZephProcess& p, const TestGates&) { ::kill(p.pid(), SIGKILL); });
      EXPECT_EQ(status, 128 + SIGKILL);
      bool recorded = false;
      for (const std::string& e : entries(dir.path())) recorded |= e.starts_with(".zeph.tmp-pair-");
      EXPECT_TRUE(recorded) << "the kill left no stopped replacement to settle";

      const std::string whole = s == 0 ? "old" : "new";
      write_text(faults_, "write m.fchunk EROFS\n");
      for (int reader = 0; reader < 3; ++reader)
        EXPECT_EQ(read_with(reader, dir.path()), s == 1 ? "refused" : whole) << reader_name(reader) << ", read only";
      write_text(faults_, "");
      // Each step has another reader settle it.
      for (int k = 0; k < 3; ++k) {
        const int reader = static_cast<int>((s + k) % 3);
        EXPECT_EQ(read_with(reader, dir.path()), whole) << reader_name(reader);
      }
      std::string left;
      for (const std::string& e : entries(dir.path())) left += (left.empty() ? "" : " ") + e;
      EXPECT_EQ(left, pair_files);
    }
  }
}

// A record of another user's is never acted on (planted in a shared folder, it could name any of our files to
// rename or remove): the mix it describes is refused as it stands, and the record stays until its own user reads.
TEST_F(FeaturePair, AnotherUsersRecordIsNeverActedOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  TempDir dir;
  prepare(dir.path());
  convert_held_at(Writer::CommandLine, "pair-data-replaced", dir.path(),
                  [](ZephProcess& p, const TestGates&) { ::kill(p.pid(), SIGKILL); });
  fs::path record;
  for (const std::string& e : entries(dir.path()))
    if (e.starts_with(".zeph.tmp-pair-")) record = dir / e;
  ASSERT_FALSE(record.empty());
  ASSERT_EQ(::chown(record.c_str(), 65534, 65534), 0);
  const auto before = folder_tree(dir.path());
  EXPECT_EQ(read_with(0, dir.path()), "refused");
  const HttpResult load = load_data(dir.path(), false);
  EXPECT_EQ(load.status, 400);
  EXPECT_NE(load.body.find("could not be set right (another user's conversion left it)"), std::string::npos)
      << load.body;
  EXPECT_EQ(folder_tree(dir.path()), before);
  ASSERT_EQ(::chown(record.c_str(), 0, 0), 0);
  EXPECT_EQ(read_with(2, dir.path()), "new");
  EXPECT_FALSE(fs::exists(record));
}

// SIGTERM (twice, for the server: the second ends it at once) while the replacement is held at each step: the
// signal waits for the renames, the new pair is whole and no temporary is left.
TEST_F(FeaturePair, SigtermWaitsForTheReplacementAndLeavesNoTemporary) {
  for (const Writer writer : {Writer::CommandLine, Writer::Route}) {
    for (const std::string& step : kSteps) {
      SCOPED_TRACE(std::string(name_of(writer)) + " stopped at " + step);
      TempDir dir;
      prepare(dir.path());
      const int status = convert_held_at(writer, step, dir.path(), [&](ZephProcess& p, const TestGates& gates) {
        ::kill(p.pid(), SIGTERM);
        if (writer == Writer::CommandLine) {
          // Blocked while it replaces the pair: the kernel keeps it pending.
          EXPECT_TRUE(
              wait_until([&] { return signal_pending(p.pid(), SIGTERM) || p.wait_exit(std::chrono::seconds(0)); }));
          EXPECT_FALSE(p.wait_exit(std::chrono::seconds(0))) << "ended by the signal inside the replacement";
        } else {
          EXPECT_TRUE(wait_until([&] { return p.err().find("zeph: stopping") != std::string::npos; })) << p.err();
          ::kill(p.pid(), SIGTERM);
        }
        gates.open(step);
      });
      // The server may also have ended by itself, the replacement and its answer done, before the second signal
      // came; the folder is the same either way.
      if (writer == Writer::CommandLine || status != 0) EXPECT_EQ(status, 128 + SIGTERM);
      EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"m.chunk", "m.fchunk", "m.fchunk.headers"}));
      for (int reader = 0; reader < 3; ++reader) EXPECT_EQ(read_with(reader, dir.path()), "new") << reader_name(reader);
    }
  }
}

// A reader that opens the pair while another process replaces it waits for the replacement to end, then reads the
// new pair whole (not the new .fchunk beside the earlier column list, which the folder holds meanwhile).
TEST_F(FeaturePair, AReaderWaitsForAReplacementUnderWay) {
  TempDir dir;
  prepare(dir.path());
  const int status =
      convert_held_at(Writer::CommandLine, "pair-data-replaced", dir.path(), [&](ZephProcess&, const TestGates& gates) {
        ZephProcess reader({"rules-backtest", "--data", str(dir / "m.chunk"), "--features-chunk", str(dir / "m.fchunk"),
                            "--rules", str(inputs_ / "rules.json"), "-o", str(results_ / "result.json")},
                           {});
        EXPECT_TRUE(
            wait_until([&] { return waits_for_a_lock(reader.pid()) || reader.wait_exit(std::chrono::seconds(0)); }));
        EXPECT_FALSE(reader.wait_exit(std::chrono::seconds(0))) << "read without waiting: " << reader.err();
        gates.open("pair-data-replaced");
        EXPECT_EQ(reader.wait_exit(std::chrono::seconds(600)), 0) << reader.err();
        EXPECT_EQ(reader.err(), "");
      });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(trades(), new_.trades);
}

}  // namespace
}  // namespace zeph::testing
