// A features conversion stopped at each step of replacing its .fchunk and column list (SIGKILL, SIGTERM), from the
// command line and from POST /api/convert, and what every reader of the pair then reads: the earlier pair or the new
// one, whole, or a refusal naming the file; never a mix read as success.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/files.h"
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

// What changed between two folder_tree()s, by name: empty when nothing did.
std::string tree_changes(const std::map<std::string, std::string>& before,
                         const std::map<std::string, std::string>& after) {
  std::string out;
  for (const auto& [name, what] : before)
    if (!after.contains(name))
      out += " removed " + name + ";";
    else if (after.at(name) != what)
      out += " changed " + name + ";";
  for (const auto& [name, what] : after)
    if (!before.contains(name)) out += " added " + name + ";";
  return out;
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
                                                         {"ZEPH_TEST_FAULTS_FILE", str(faults_)},
                                                         {"ZEPH_TEST_STORE_LOCK_WAIT_MS", "2000"}});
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

  std::vector<std::string> rules_args(const fs::path& dir) const {
    return {"rules-backtest",
            "--data",
            str(dir / "m.chunk"),
            "--features-chunk",
            str(dir / "m.fchunk"),
            "--rules",
            str(inputs_ / "rules.json"),
            "-o",
            str(results_ / "result.json")};
  }
  std::vector<std::string> convert_args(const std::string& which, const fs::path& dir) const {
    return {"convert-features", "-i", str(inputs_ / (which + ".csv")), "-o", str(dir / "m.fchunk")};
  }
  CommandResult run_rules(const fs::path& dir) {
    return run_zeph(rules_args(dir), {},
                    {"ZEPH_TEST_FAULTS_FILE=" + str(faults_), "ZEPH_TEST_STORE_LOCK_WAIT_MS=2000"});
  }
  CommandResult convert_new(const fs::path& dir) {
    return run_zeph(convert_args("new", dir), {}, {"ZEPH_TEST_STORE_LOCK_WAIT_MS=2000"});
  }
  // The new features converted over the pair in `dir` by `writer` (the route: the reading server's): empty when it
  // succeeded, what it said otherwise.
  std::string convert_new_by(Writer writer, const fs::path& dir) {
    if (writer == Writer::CommandLine) {
      const auto r = convert_new(dir);
      return r.status == 0 ? std::string() : r.err;
    }
    const json body{{"input", str(inputs_ / "new.csv")}, {"output", str(dir / "m.fchunk")}, {"features", true}};
    const HttpResult r = curl(reader_port_, "/api/convert",
                              {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body.dump()});
    return json::parse(r.body, nullptr, false).value("status", "") == "success" ? std::string() : r.body;
  }
  // A command that meets another process's hold of the pair (bound: 2 s), given a deadline of its own: one that
  // ignored the bound fails here, by name, instead of hanging the suite.
  CommandResult run_with_deadline(const std::vector<std::string>& args) {
    ZephProcess p(args, {{"ZEPH_TEST_FAULTS_FILE", str(faults_)}, {"ZEPH_TEST_STORE_LOCK_WAIT_MS", "2000"}});
    if (const auto status = p.wait_exit(kPastTheBound)) return {*status, p.out(), p.err()};
    ::kill(p.pid(), SIGKILL);
    (void)p.wait_exit(std::chrono::seconds(60));
    ADD_FAILURE() << args[0] << " still waited " << kPastTheBound.count() << " s after its 2 s bound: " << p.err();
    return {-1, p.out(), p.err()};
  }
  static constexpr std::chrono::seconds kPastTheBound{20};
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

  // A .chunk with its features named (`features`), or found beside it; `extra`: further curl arguments.
  HttpResult load_data(const fs::path& dir, bool sibling, const std::vector<std::string>& extra = {},
                       const std::string& features = "m.fchunk") {
    json body{{"path", str(dir / "m.chunk")}};
    if (!sibling) body["features_path"] = str(dir / features);
    std::vector<std::string> args{"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body.dump()};
    args.insert(args.end(), extra.begin(), extra.end());
    return curl(reader_port_, "/api/load-data", args);
  }

  // What a reader made of the pair in `dir`: "old", "new", "refused" (naming the file and its record, which lies in
  // `record_dir` when given, saying to convert again; `said` then gets the refusal), or what else it did.
  std::string read_with(int reader, const fs::path& dir, std::string* said = nullptr, const fs::path& record_dir = {}) {
    const std::string file = str(dir / "m.fchunk");
    const auto refused = [&](const std::string& text) {
      return text.find(file + ": a features conversion stopped part-way") != std::string::npos &&
             text.find(str((record_dir.empty() ? dir : record_dir) / ".zeph.tmp-pair-")) != std::string::npos &&
             text.find("convert the features again") != std::string::npos;
    };
    if (reader == 0) {
      fs::remove(results_ / "result.json");
      const auto r = run_rules(dir);
      if (said != nullptr) *said = r.err;
      if (r.status == 1 && refused(r.err)) return "refused";
      if (r.status != 0 || !r.err.empty()) return "command line: status " + std::to_string(r.status) + ": " + r.err;
      const double n = trades();
      return n == old_.trades ? "old" : n == new_.trades ? "new" : "command line: " + std::to_string(n) + " trades";
    }
    const HttpResult load = load_data(dir, reader == 2);
    const json body = json::parse(load.body, nullptr, false);
    const bool has_message = body.is_object() && body.contains("message") && body["message"].is_string();
    if (said != nullptr) *said = has_message ? body["message"].get<std::string>() : load.body;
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

  // The `stop` of a writer killed where it is held (kill -9: nothing of its own runs after).
  static void kill_writer(ZephProcess& p, const TestGates&) { ::kill(p.pid(), SIGKILL); }

  // Starts a conversion of the new features over the pair in `dir` (its features file `output`), held at `step`;
  // `stop` then ends it (or lets it go on). The writer's exit status.
  int convert_held_at(Writer writer, const std::string& step, const fs::path& dir,
                      const std::function<void(ZephProcess&, const TestGates&)>& stop,
                      const std::string& output = "m.fchunk") {
    TestGates gates;
    gates.close(step);
    const std::vector<std::string> args =
        writer == Writer::CommandLine
            ? std::vector<std::string>{"convert-features", "-i", str(inputs_ / "new.csv"), "-o", str(dir / output)}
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
      const json body{{"input", str(inputs_ / "new.csv")}, {"output", str(dir / output)}, {"features", true}};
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

  // One file of the pair in `dir` moved into its subfolder o/, a relative link left in its place: the column list
  // (m.fchunk.headers -> o/cols.json) or the .fchunk (m.fchunk -> o/real.fchunk). The folder where the pair's record
  // then lies: beside the .fchunk's target.
  enum class Linked { None, Headers, Fchunk };
  static fs::path link_into_subfolder(const fs::path& dir, Linked linked) {
    if (linked == Linked::None) return dir;
    fs::create_directory(dir / "o");
    const std::string file = linked == Linked::Headers ? "m.fchunk.headers" : "m.fchunk";
    const std::string target = linked == Linked::Headers ? "cols.json" : "real.fchunk";
    fs::rename(dir / file, dir / "o" / target);
    fs::create_symlink(fs::path("o") / target, dir / file);
    return linked == Linked::Headers ? dir : dir / "o";
  }
  static const char* linked_name(Linked linked) {
    return linked == Linked::None      ? "one folder"
           : linked == Linked::Headers ? "the column list a link into o/"
                                       : "the .fchunk a link into o/";
  }
  // The writers' temporaries in `dir` and its subfolders o/ and p/.
  static std::set<fs::path> temporaries(const fs::path& dir) {
    std::set<fs::path> out;
    for (const fs::path& folder : {dir, dir / "o", dir / "p"})
      if (fs::exists(folder))
        for (const std::string& e : entries(folder))
          if (e.starts_with(".zeph.tmp-")) out.insert(folder / e);
    return out;
  }
  static fs::path record_in(const fs::path& folder) {
    for (const std::string& e : entries(folder))
      if (e.starts_with(".zeph.tmp-pair-")) return folder / e;
    return {};
  }
  // The column list moved to p/ since the stop, its name in `dir` a link to it there (of a column list that was a
  // link into o/, the link pointed elsewhere).
  static void move_column_list(const fs::path& dir) {
    const fs::path headers = dir / "m.fchunk.headers";
    fs::create_directory(dir / "p");
    fs::copy_file(fs::canonical(headers), dir / "p" / "cols.json");
    fs::remove(headers);
    fs::create_symlink(fs::path("p") / "cols.json", headers);
  }

  // A stopped replacement's record as another writer would have left it: as an earlier version wrote it (the
  // other folder by absolute path), of the first form (the files named by inode: never settled), or not one at all.
  enum class RecordForm { Written, Absolute, FirstForm, Unreadable };
  static const char* form_name(RecordForm form) {
    return form == RecordForm::Written     ? "the record as written"
           : form == RecordForm::Absolute  ? "a record naming the other folder by absolute path"
           : form == RecordForm::FirstForm ? "a record of the first form"
                                           : "a record that does not read";
  }
  static void rewrite_record(const fs::path& record, RecordForm form) {
    if (form == RecordForm::Written) return;
    if (form == RecordForm::Unreadable) return write_text(record, "\x01not a record at all\n");
    // NUL-separated fields: the magic, the .fchunk, its temporary, its new and earlier forms, the other folder, the
    // column list, its temporary, its new and earlier forms, whether the earlier pair was whole.
    std::vector<std::string> fields;
    const std::string text = slurp(record);
    for (std::size_t at = 0, end; (end = text.find('\0', at)) != std::string::npos; at = end + 1)
      fields.push_back(text.substr(at, end - at));
    ASSERT_EQ(fields.size(), 11u);
    if (form == RecordForm::Absolute) fields[5] = str(fs::canonical(record.parent_path() / fields[5]));
    if (form == RecordForm::FirstForm)
      fields = {"zeph file pair 1", fields[1], fields[2], "4242", "4243", fields[5], fields[6], fields[7], "4244"};
    std::string out;
    for (const std::string& f : fields) out += f + '\0';
    write_text(record, out);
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
// of the replacement is left beside it. A copy of the folder made meanwhile (new inodes, as cp -a, a backup's
// restore or a move across file systems make them) is judged by what its files hold, the same way.
TEST_F(FeaturePair, AKillAtAnyStepLeavesAWholePairForEveryReader) {
  const std::string pair_files = "m.chunk m.fchunk m.fchunk.headers";
  for (const Writer writer : {Writer::CommandLine, Writer::Route}) {
    for (std::size_t s = 0; s < kSteps.size(); ++s) {
      SCOPED_TRACE(std::string(name_of(writer)) + " killed at " + kSteps[s]);
      TempDir dir, copies;
      prepare(dir.path());
      const int status = convert_held_at(writer, kSteps[s], dir.path(), kill_writer);
      EXPECT_EQ(status, 128 + SIGKILL);
      bool recorded = false;
      for (const std::string& e : entries(dir.path())) recorded |= e.starts_with(".zeph.tmp-pair-");
      EXPECT_TRUE(recorded) << "the kill left no stopped replacement to settle";
      const fs::path copy = copies / "copy";
      if (writer == Writer::CommandLine) ASSERT_EQ(run_command({"cp", "-a", str(dir.path()), str(copy)}).status, 0);

      const std::string whole = s == 0 ? "old" : "new";
      for (const fs::path& folder : {copy, dir.path()}) {
        if (!fs::exists(folder)) continue;
        SCOPED_TRACE(folder == copy ? "the copy" : "the folder itself");
        write_text(faults_, "write m.fchunk EROFS\n");
        for (int reader = 0; reader < 3; ++reader)
          EXPECT_EQ(read_with(reader, folder), s == 1 ? "refused" : whole) << reader_name(reader) << ", read only";
        write_text(faults_, "");
        // Each step has another reader settle it.
        for (int k = 0; k < 3; ++k) {
          const int reader = static_cast<int>((s + k) % 3);
          EXPECT_EQ(read_with(reader, folder), whole) << reader_name(reader);
        }
        std::string left;
        for (const std::string& e : entries(folder)) left += (left.empty() ? "" : " ") + e;
        EXPECT_EQ(left, pair_files);
      }
    }
  }
}

// The server names a features file's column list by appending ".headers" (f.bin, f.bin.headers), where the command
// line replaces the extension (f.fchunk.headers): a pair of the server's names, stopped at each step of its
// replacement, is settled by the server's reader under its own names, which reads that pair whole and leaves nothing
// of the replacement beside it.
TEST_F(FeaturePair, AServerPairNotNamedFchunkIsSettledByItsReader) {
  for (std::size_t s = 0; s < kSteps.size(); ++s) {
    SCOPED_TRACE("killed at " + kSteps[s]);
    TempDir dir;
    fs::copy_file(inputs_ / "m.chunk", dir / "m.chunk");
    const json earlier{{"input", str(inputs_ / "old.csv")}, {"output", str(dir / "f.bin")}, {"features", true}};
    const HttpResult made = curl(reader_port_, "/api/convert",
                                 {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", earlier.dump()});
    ASSERT_EQ(json::parse(made.body, nullptr, false).value("status", ""), "success") << made.body;
    ASSERT_EQ(entries(dir.path()), (std::set<std::string>{"f.bin", "f.bin.headers", "m.chunk"}));
    EXPECT_EQ(convert_held_at(Writer::Route, kSteps[s], dir.path(), kill_writer, "f.bin"), 128 + SIGKILL);
    ASSERT_FALSE(record_in(dir.path()).empty()) << "the kill left no stopped replacement to settle";
    const HttpResult load = load_data(dir.path(), false, {}, "f.bin");
    ASSERT_EQ(load.status, 200) << load.body;
    const Pair& whole = s == 0 ? old_ : new_;
    EXPECT_EQ(json::parse(load.body)["data"]["columns"], whole.columns) << load.body;
    EXPECT_EQ(served_trades(), whole.served_trades);
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"f.bin", "f.bin.headers", "m.chunk"}));
  }
}

// A record that does not read (cut short, overwritten, not a file at all) beside a half-replaced pair still says a
// replacement stopped, only no longer which files belong together; so does one whose kept files a clean-up removed.
// Every reader refuses, naming the record; the owner's next conversion replaces both files and leaves nothing of the
// stopped one behind.
TEST_F(FeaturePair, ARecordThatCannotBeSettledIsRefusedUntilTheOwnerConvertsAgain) {
  const std::vector<std::pair<std::string, std::function<void(const fs::path& record)>>> damages = {
      {"cut short", [](const fs::path& r) { fs::resize_file(r, fs::file_size(r) / 2); }},
      {"garbage", [](const fs::path& r) { write_text(r, "\x01not a record at all\n"); }},
      {"a FIFO", [](const fs::path& r) { fs::remove(r), ::mkfifo(r.c_str(), 0600); }},
      {"its kept files removed",
       [](const fs::path& r) {
         for (const auto& e : fs::directory_iterator(r.parent_path()))
           if (e.path().filename().string().starts_with(".zeph.tmp-") && e.path() != r) fs::remove(e.path());
       }},
  };
  for (const auto& [damage, apply] : damages) {
    SCOPED_TRACE("record " + damage);
    TempDir dir;
    prepare(dir.path());
    convert_held_at(Writer::CommandLine, "pair-data-replaced", dir.path(), kill_writer);
    fs::path record;
    for (const std::string& e : entries(dir.path()))
      if (e.starts_with(".zeph.tmp-pair-")) record = dir / e;
    ASSERT_FALSE(record.empty());
    apply(record);
    for (int reader = 0; reader < 3; ++reader)
      EXPECT_EQ(read_with(reader, dir.path()), "refused") << reader_name(reader);
    const auto again = convert_new(dir.path());
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"m.chunk", "m.fchunk", "m.fchunk.headers"}));
    for (int reader = 0; reader < 3; ++reader) EXPECT_EQ(read_with(reader, dir.path()), "new") << reader_name(reader);
  }
}

// Another process that keeps the pair locked (a conversion stuck on a dead disk, a user's own flock) is waited for
// within a bound, then named: readers and writers alike fail rather than hang.
TEST_F(FeaturePair, APairHeldByAnotherProcessIsRefusedAfterABoundedWait) {
  TempDir dir;
  prepare(dir.path());
  UniqueFd held(::open((dir / "m.fchunk").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  const std::string busy = str(dir / "m.fchunk") + ": another process has held this features pair for 2 s";
  const auto reading = run_with_deadline(rules_args(dir.path()));
  ASSERT_EQ(reading.status, 1) << reading.err;
  EXPECT_NE(reading.err.find(busy), std::string::npos) << reading.err;
  const auto writing = run_with_deadline(convert_args("new", dir.path()));
  ASSERT_EQ(writing.status, 1) << writing.err;
  EXPECT_NE(writing.err.find(busy), std::string::npos) << writing.err;
  const HttpResult load = load_data(dir.path(), false, {"--max-time", std::to_string(kPastTheBound.count())});
  EXPECT_EQ(load.status, 400) << "no answer within " << kPastTheBound.count() << " s of a 2 s bound";
  EXPECT_NE(load.body.find(busy), std::string::npos) << load.body;
  held = UniqueFd();
  EXPECT_EQ(read_with(0, dir.path()), "old");
}

// A record of another user's is never acted on (planted in a shared folder, it could name any of our files to
// rename or remove): the mix it describes is refused as it stands, naming the user who can settle it; a server's
// start-up sweep of its data folder keeps the files the record names; the record stays until its own user reads.
TEST_F(FeaturePair, AnotherUsersRecordIsNeverActedOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  TempDir home;
  const fs::path dir = home / "data" / "mervo" / "datasets";
  fs::create_directories(dir);
  prepare(dir);
  convert_held_at(Writer::CommandLine, "pair-data-replaced", dir, kill_writer);
  fs::path record;
  for (const std::string& e : entries(dir))
    if (e.starts_with(".zeph.tmp-pair-")) record = dir / e;
  ASSERT_FALSE(record.empty());
  ASSERT_EQ(::chown(record.c_str(), 65534, 65534), 0);
  const auto before = folder_tree(dir);
  EXPECT_EQ(read_with(0, dir), "refused");
  const HttpResult load = load_data(dir, false);
  EXPECT_EQ(load.status, 400);
  EXPECT_NE(load.body.find("could not be set right (another user's conversion left it)"), std::string::npos)
      << load.body;
  EXPECT_NE(load.body.find("(uid 65534), whose conversion left the record, can settle it"), std::string::npos)
      << load.body;
  {
    ZephProcess server({"run", "--api-only", "--port", "0"},
                       {{"HOME", str(home.path())}, {"XDG_DATA_HOME", str(home / "data")}});
    ASSERT_TRUE(server.wait_for_port()) << server.err();
    EXPECT_NE(server.err().find(record.string()), std::string::npos) << server.err();
  }
  EXPECT_EQ(folder_tree(dir), before);
  ASSERT_EQ(::chown(record.c_str(), 0, 0), 0);
  EXPECT_EQ(read_with(2, dir), "new");
  EXPECT_FALSE(fs::exists(record));
}

// SIGTERM while the replacement is held at each step: the signal waits for the renames (the command line), or the
// server's stop lets the request finish within its grace; the new pair is whole and no temporary is left.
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
        }
        gates.open(step);
      });
      EXPECT_EQ(status, writer == Writer::CommandLine ? 128 + SIGTERM : 0);
      EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"m.chunk", "m.fchunk", "m.fchunk.headers"}));
      for (int reader = 0; reader < 3; ++reader) EXPECT_EQ(read_with(reader, dir.path()), "new") << reader_name(reader);
    }
  }
}

// A replacement under way never keeps the server from ending. A second SIGTERM ends it at once; a replacement held
// past the stop's grace gets a bounded while more, then the process ends. Either way as after a kill: the record
// stays and the next reader settles it. One that goes on meanwhile finishes, its own inner steps not waiting for the
// ending they are part of.
TEST_F(FeaturePair, AReplacementUnderWayNeverKeepsTheServerFromEnding) {
  struct Case {
    std::string name, step, gone;
    std::function<void(ZephProcess&, const TestGates&)> stop;
    int status;
    bool record_left;
  };
  const auto ending = [](ZephProcess& p) {
    return wait_until([&] { return p.err().find("ending now") != std::string::npos; });
  };
  const std::vector<Case> cases = {
      {"a second SIGTERM", "pair-data-replaced", "new",
       [](ZephProcess& p, const TestGates&) {
         ::kill(p.pid(), SIGTERM);
         EXPECT_TRUE(wait_until([&] { return p.err().find("zeph: stopping") != std::string::npos; })) << p.err();
         ::kill(p.pid(), SIGTERM);
       },
       128 + SIGTERM, true},
      {"held past the grace", "pair-data-replaced", "new",
       [&](ZephProcess& p, const TestGates&) {
         ::kill(p.pid(), SIGTERM);
         EXPECT_TRUE(ending(p)) << p.err();
       },
       0, true},
      {"going on once the server is ending", "pair-holding", "new",
       [&](ZephProcess& p, const TestGates& gates) {
         ::kill(p.pid(), SIGTERM);
         EXPECT_TRUE(ending(p)) << p.err();
         gates.open("pair-holding");
       },
       0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    prepare(dir.path());
    EXPECT_EQ(convert_held_at(Writer::Route, c.step, dir.path(), c.stop), c.status);
    bool recorded = false;
    for (const std::string& e : entries(dir.path())) recorded |= e.starts_with(".zeph.tmp-pair-");
    EXPECT_EQ(recorded, c.record_left);
    for (int reader = 0; reader < 3; ++reader) EXPECT_EQ(read_with(reader, dir.path()), c.gone) << reader_name(reader);
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"m.chunk", "m.fchunk", "m.fchunk.headers"}));
  }
}

// A reader that opens the pair while another process replaces it waits for the replacement to end, then reads the
// new pair whole (not the new .fchunk beside the earlier column list, which the folder holds meanwhile).
TEST_F(FeaturePair, AReaderWaitsForAReplacementUnderWay) {
  TempDir dir;
  prepare(dir.path());
  const int status =
      convert_held_at(Writer::CommandLine, "pair-data-replaced", dir.path(), [&](ZephProcess&, const TestGates& gates) {
        // The reader says when its wait for the pair's lock begins.
        TestGates waiting;
        waiting.close("pair-lock-waiting");
        ZephProcess reader({"rules-backtest", "--data", str(dir / "m.chunk"), "--features-chunk", str(dir / "m.fchunk"),
                            "--rules", str(inputs_ / "rules.json"), "-o", str(results_ / "result.json")},
                           {waiting.env()});
        EXPECT_TRUE(waiting.wait_held("pair-lock-waiting")) << reader.err();
        EXPECT_FALSE(reader.wait_exit(std::chrono::seconds(0))) << "read without waiting: " << reader.err();
        gates.open("pair-data-replaced");
        EXPECT_EQ(reader.wait_exit(std::chrono::seconds(600)), 0) << reader.err();
        EXPECT_EQ(reader.err(), "");
      });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(trades(), new_.trades);
}

// A file changed after a stop at any step (a user's edit, another version restored over it) matches neither version
// the record names, even at the size of one of them: every reader refuses, naming the record, and leaves the folder
// byte for byte as it was, the record and the temporaries it names included, for the owner to judge.
TEST_F(FeaturePair, AFileChangedAfterAStopIsRefusedAndLeftAsItIs) {
  TempDir versions;
  for (const std::string which : {"old", "new"}) {
    fs::create_directory(versions / which);
    ASSERT_EQ(run_zeph(convert_args(which, versions / which)).status, 0);
  }
  const auto one_byte_changed = [&](const std::string& which, const std::string& file) {
    std::string bytes = slurp(versions / which / file);
    bytes[bytes.size() / 2] ^= 0x01;
    return bytes;
  };
  const std::vector<std::pair<std::string, std::function<std::string(const fs::path&, const std::string&)>>> changes = {
      {"the earlier file with one byte changed",
       [&](const fs::path&, const std::string& f) { return one_byte_changed("old", f); }},
      {"the new file with one byte changed",
       [&](const fs::path&, const std::string& f) { return one_byte_changed("new", f); }},
      {"one byte longer", [](const fs::path& at, const std::string&) { return slurp(at) + "\n"; }},
  };
  for (const std::string& step : kSteps) {
    TempDir stopped;
    prepare(stopped.path());
    convert_held_at(Writer::CommandLine, step, stopped.path(), kill_writer);
    for (const std::string file : {"m.fchunk", "m.fchunk.headers"}) {
      for (const auto& [change, bytes] : changes) {
        SCOPED_TRACE("stopped at " + step + ", then " + file + ": " + change);
        TempDir copies;
        const fs::path dir = copies / "pair";
        ASSERT_EQ(run_command({"cp", "-a", str(stopped.path()), str(dir)}).status, 0);
        write_text(dir / file, bytes(dir / file, file));
        const auto before = folder_tree(dir);
        for (int reader = 0; reader < 3; ++reader) {
          std::string said;
          EXPECT_EQ(read_with(reader, dir, &said), "refused") << reader_name(reader) << ": " << said;
          EXPECT_NE(said.find("(" + file + " holds neither the earlier file nor the new one)"), std::string::npos)
              << reader_name(reader) << ": " << said;
        }
        EXPECT_EQ(tree_changes(before, folder_tree(dir)), "");
      }
    }
  }
}

// The server's start-up sweep of dead writers' temporaries keeps every file a stopped replacement's record names,
// wherever the record lies: in its data folder (one it cannot settle, here a folder it may not write, as any user
// can make it), or beside the target of a link (the .fchunk a link out of the data folder, or the column list a link
// into it, from another folder); the owner's next read then finishes the new pair.
TEST_F(FeaturePair, TheStartUpSweepKeepsWhatARecordNames) {
  enum class Layout { InTheDataFolder, FchunkLinkedOut, HeadersLinkedIn };
  for (const Layout layout : {Layout::InTheDataFolder, Layout::FchunkLinkedOut, Layout::HeadersLinkedIn}) {
    SCOPED_TRACE(layout == Layout::InTheDataFolder   ? "a record in the data folder, left unsettled"
                 : layout == Layout::FchunkLinkedOut ? "the .fchunk a link out of the data folder"
                                                     : "the column list a link into the data folder");
    TempDir home, elsewhere;
    const fs::path data_folder = home / "data" / "mervo" / "datasets";
    fs::create_directories(data_folder);
    // The folder the pair is read and converted through.
    const fs::path dir = layout == Layout::HeadersLinkedIn ? elsewhere.path() : data_folder;
    prepare(dir);
    if (layout == Layout::FchunkLinkedOut) {
      fs::rename(dir / "m.fchunk", elsewhere / "m.fchunk");
      fs::create_symlink(elsewhere / "m.fchunk", dir / "m.fchunk");
    } else if (layout == Layout::HeadersLinkedIn) {
      fs::rename(dir / "m.fchunk.headers", data_folder / "columns.json");
      fs::create_symlink(data_folder / "columns.json", dir / "m.fchunk.headers");
    }
    convert_held_at(Writer::CommandLine, "pair-data-replaced", dir, kill_writer);
    const auto before = folder_tree(data_folder), before_elsewhere = folder_tree(elsewhere.path());
    if (layout == Layout::InTheDataFolder) write_text(faults_, "write m.fchunk EROFS\n");
    {
      ZephProcess server(
          {"run", "--api-only", "--port", "0"},
          {{"HOME", str(home.path())}, {"XDG_DATA_HOME", str(home / "data")}, {"ZEPH_TEST_FAULTS_FILE", str(faults_)}});
      ASSERT_TRUE(server.wait_for_port()) << server.err();
      if (layout == Layout::InTheDataFolder)
        EXPECT_NE(server.err().find(str(dir / ".zeph.tmp-pair-")), std::string::npos) << server.err();
    }
    write_text(faults_, "");
    EXPECT_EQ(tree_changes(before, folder_tree(data_folder)), "");
    EXPECT_EQ(tree_changes(before_elsewhere, folder_tree(elsewhere.path())), "");
    EXPECT_EQ(read_with(0, dir), "new");
    for (const fs::path& folder : {data_folder, elsewhere.path()})
      for (const std::string& e : entries(folder)) EXPECT_FALSE(e.starts_with(".zeph.tmp-")) << folder / e;
  }
}

// A writer killed before its commit (kill -9, a crash) leaves its two temporaries, each as large as the file it was
// to replace, beside each file: of a linked pair, one in the folder the link leads into. The next conversion of the
// pair, from either side, removes them from both folders.
TEST_F(FeaturePair, TheNextConversionRemovesWhatAKilledWriterLeft) {
  for (const Linked linked : {Linked::None, Linked::Headers, Linked::Fchunk})
    for (const Writer killed : {Writer::CommandLine, Writer::Route}) {
      SCOPED_TRACE(std::string(linked_name(linked)) + ", " + name_of(killed) + " killed, then the other converts");
      TempDir dir;
      prepare(dir.path());
      link_into_subfolder(dir.path(), linked);
      const auto tree = folder_tree(dir.path());
      convert_held_at(killed, "pair-holding", dir.path(), kill_writer);
      const std::set<fs::path> left = temporaries(dir.path());
      EXPECT_EQ(left.size(), 2u);
      if (linked != Linked::None)
        EXPECT_EQ(
            std::count_if(left.begin(), left.end(), [&](const fs::path& t) { return t.parent_path() == dir / "o"; }), 1)
            << "one temporary in the folder the link leads into";
      EXPECT_EQ(convert_new_by(killed == Writer::Route ? Writer::CommandLine : Writer::Route, dir.path()), "");
      EXPECT_EQ(temporaries(dir.path()), std::set<fs::path>{});
      std::set<std::string> names, names_before;
      for (const auto& [name, what] : folder_tree(dir.path())) names.insert(name);
      for (const auto& [name, what] : tree) names_before.insert(name);
      EXPECT_EQ(names, names_before);
      EXPECT_EQ(read_with(0, dir.path()), "new");
    }
}

// A pair that spans two folders (its column list or its .fchunk a relative link into o/), stopped after the .fchunk
// took its place and copied with cp -a: the copy is judged by its own files alone, and reading it changes nothing of
// the original, o/ included. A record names the other folder from its own, so a copy of both is settled within
// itself; one that an earlier version wrote names it by absolute path, the original's: a reader of the copy then
// changes nothing and reads only a whole pair, here none, so it refuses. Converting the copy again ends it whole and
// takes nothing of the original, whose record still names its kept column list; the original then settles by itself.
TEST_F(FeaturePair, ACopyOfALinkedPairIsJudgedByItsOwnFiles) {
  for (const Linked linked : {Linked::Headers, Linked::Fchunk}) {
    for (const bool earlier_record : {false, true}) {
      SCOPED_TRACE(std::string(linked_name(linked)) +
                   (earlier_record ? ", a record as the earlier version wrote it" : ""));
      TempDir base;
      const fs::path dir = base / "W", copy = base / "W-copy";
      fs::create_directory(dir);
      prepare(dir);
      const fs::path record_dir = link_into_subfolder(dir, linked);
      EXPECT_EQ(convert_held_at(Writer::CommandLine, "pair-data-replaced", dir, kill_writer), 128 + SIGKILL);
      const fs::path record = record_in(record_dir);
      ASSERT_FALSE(record.empty());
      if (earlier_record) rewrite_record(record, RecordForm::Absolute);
      ASSERT_EQ(run_command({"cp", "-a", str(dir), str(copy)}).status, 0);
      const fs::path copy_record_dir = (copy / record_dir.lexically_relative(dir)).lexically_normal();
      const auto before = folder_tree(dir);
      for (int reader = 0; reader < 3; ++reader) {
        std::string said;
        EXPECT_EQ(read_with(reader, copy, &said, copy_record_dir), earlier_record ? "refused" : "new")
            << reader_name(reader) << ": " << said;
        if (earlier_record)
          EXPECT_NE(said.find("its record names the column list " + str(fs::canonical(dir))), std::string::npos)
              << said;
      }
      EXPECT_EQ(tree_changes(before, folder_tree(dir)), "");
      if (!earlier_record) EXPECT_EQ(temporaries(copy), std::set<fs::path>{});
      EXPECT_EQ(convert_new_by(Writer::CommandLine, copy), "");
      EXPECT_EQ(temporaries(copy), std::set<fs::path>{});
      EXPECT_EQ(read_with(0, copy), "new");
      EXPECT_EQ(tree_changes(before, folder_tree(dir)), "");
      EXPECT_EQ(read_with(0, dir, nullptr, record_dir), "new");
      EXPECT_EQ(temporaries(dir), std::set<fs::path>{});
    }
  }
}

// A pair that spans two folders, stopped once its record was made, then converted again by its owner: whatever form
// the record has (as written; an earlier version's, naming the other folder by absolute path; the first form, naming
// the files by inode; one that does not read) and wherever the column list has gone since (where it was, or moved to
// p/ with its link pointed there), the pair ends whole and nothing of the stopped replacement stays, the copy of the
// column list it kept beside the column list of then (a .zeph.tmp-kept-… in another folder than the .fchunk)
// included. Only a record that does not read cannot say where that copy lies once the column list has moved: it
// stays there.
TEST_F(FeaturePair, ConvertingAgainRemovesWhatAStoppedReplacementKept) {
  int turn = 0;
  for (const Linked linked : {Linked::Headers, Linked::Fchunk})
    for (const RecordForm form :
         {RecordForm::Written, RecordForm::Absolute, RecordForm::FirstForm, RecordForm::Unreadable})
      for (const bool moved : {false, true}) {
        // Each writer converts again, after a stop at each step that leaves a kept copy, in turn.
        const Writer writer = turn % 2 == 0 ? Writer::CommandLine : Writer::Route;
        const std::string& step = kSteps[static_cast<std::size_t>(turn / 2 % 2)];
        ++turn;
        SCOPED_TRACE(std::string(linked_name(linked)) + ", stopped at " + step + ", " + form_name(form) +
                     (moved ? ", the column list moved since" : "") + ", then " + name_of(writer));
        TempDir dir;
        prepare(dir.path());
        const fs::path record_dir = link_into_subfolder(dir.path(), linked);
        EXPECT_EQ(convert_held_at(Writer::CommandLine, step, dir.path(), kill_writer), 128 + SIGKILL);
        std::set<fs::path> kept;
        for (const fs::path& t : temporaries(dir.path()))
          if (t.filename().string().starts_with(".zeph.tmp-kept-")) kept.insert(t);
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept.begin()->parent_path(), linked == Linked::Headers ? dir / "o" : dir.path());
        rewrite_record(record_in(record_dir), form);
        if (moved) move_column_list(dir.path());
        EXPECT_EQ(convert_new_by(writer, dir.path()), "");
        EXPECT_EQ(temporaries(dir.path()), form == RecordForm::Unreadable && moved ? kept : std::set<fs::path>{});
        EXPECT_EQ(read_with(0, dir.path()), "new");
      }
}

// A pair whose column list is a link into another folder h/, its .fchunk's folder copied alone (cp -a) while a
// writer of the original is held at each step: the copy's link still reaches h/, so its column list is the
// original's, and a reader of the copy settles the record copied with it: it puts the writer's new column list in
// place, or removes it when the copy still holds the earlier .fchunk. The writer, from the command line or the route,
// then ends as its pair ended: done when the new pair is whole, otherwise a failure that says what happened, the
// earlier pair back. Either way every reader reads that pair and nothing of the replacement stays in any folder.
TEST_F(FeaturePair, AWriterWhoseColumnListAReaderOfACopySettledEndsAsItsPairEnded) {
  struct Case {
    std::string step, copy_reads;
    bool done;
  };
  const Case cases[] = {{"pair-recorded", "old", false},
                        {"pair-data-replaced", "new", true},
                        {"pair-described-replaced", "new", true}};
  for (const Writer writer : {Writer::CommandLine, Writer::Route})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name_of(writer)) + " held at " + c.step);
      TempDir base;
      const fs::path dir = base / "W", copy = base / "W-copy", shared = base / "h";
      fs::create_directory(dir);
      fs::create_directory(shared);
      prepare(dir);
      fs::rename(dir / "m.fchunk.headers", shared / "cols.json");
      fs::create_symlink(fs::path("..") / "h" / "cols.json", dir / "m.fchunk.headers");

      TestGates gates;
      gates.close(c.step);
      TempDir home;
      ZephProcess p(writer == Writer::CommandLine
                        ? convert_args("new", dir)
                        : std::vector<std::string>{"run", "--api-only", "--port", "0", "--allow-write", str(base.path())},
                    {gates.env(), {"HOME", str(home.path())}, {"XDG_DATA_HOME", str(home / "data")}});
      std::future<HttpResult> answer;
      if (writer == Writer::Route) {
        const auto port = p.wait_for_port();
        ASSERT_TRUE(port) << p.err();
        const json body{{"input", str(inputs_ / "new.csv")}, {"output", str(dir / "m.fchunk")}, {"features", true}};
        answer = std::async(std::launch::async, [port, text = body.dump()] {
          return curl(*port, "/api/convert",
                      {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", text});
        });
      }
      ASSERT_TRUE(gates.wait_held(c.step)) << p.err();
      ASSERT_EQ(run_command({"cp", "-a", str(dir), str(copy)}).status, 0);
      for (int reader = 0; reader < 3; ++reader)
        EXPECT_EQ(read_with(reader, copy, nullptr, copy), c.copy_reads) << "the copy, " << reader_name(reader);
      gates.open(c.step);

      std::string said;
      if (writer == Writer::CommandLine) {
        const auto status = p.wait_exit(std::chrono::seconds(600));
        EXPECT_EQ(status, c.done ? 0 : 1) << p.err();
        said = p.err();
      } else {
        const HttpResult r = answer.get();
        const json body = json::parse(r.body, nullptr, false);
        EXPECT_EQ(body.value("status", ""), c.done ? "success" : "error") << r.body;
        said = r.body;
        ::kill(p.pid(), SIGTERM);
        EXPECT_EQ(p.wait_exit(std::chrono::seconds(600)), 0) << p.err();
      }
      if (!c.done) {
        EXPECT_NE(said.find(str(fs::canonical(shared) / "cols.json") +
                            ": another process moved the new column list away from its temporary file"),
                  std::string::npos)
            << said;
        EXPECT_NE(said.find("the earlier pair is kept: convert the features again"), std::string::npos) << said;
      }
      for (int reader = 0; reader < 3; ++reader)
        EXPECT_EQ(read_with(reader, dir), c.done ? "new" : "old") << "the original, " << reader_name(reader);
      for (const fs::path& folder : {dir, copy, shared})
        for (const std::string& e : entries(folder)) EXPECT_FALSE(e.starts_with(".zeph.tmp-")) << folder / e;
    }
}

// Two pairs whose column lists are links into one folder h/, both stopped with a kept copy there: the owner of the one
// whose record does not read converts it again, which removes its own kept copy and never the other's, which that
// pair's record still names; the other then settles by itself.
TEST_F(FeaturePair, ConvertingAgainKeepsWhatAnotherPairsRecordNames) {
  TempDir base;
  const fs::path shared = base / "h";
  fs::create_directory(shared);
  std::map<std::string, fs::path> kept;
  for (const std::string pair : {"a", "b"}) {
    const fs::path dir = base / pair;
    fs::create_directory(dir);
    prepare(dir);
    fs::rename(dir / "m.fchunk.headers", shared / (pair + ".json"));
    fs::create_symlink(fs::path("..") / "h" / (pair + ".json"), dir / "m.fchunk.headers");
    const auto before = entries(shared);
    EXPECT_EQ(convert_held_at(Writer::CommandLine, "pair-data-replaced", dir, kill_writer), 128 + SIGKILL);
    for (const std::string& e : entries(shared))
      if (!before.contains(e)) kept[pair] = shared / e;
    ASSERT_TRUE(kept.contains(pair));
  }
  rewrite_record(record_in(base / "a"), RecordForm::Unreadable);
  EXPECT_EQ(convert_new_by(Writer::CommandLine, base / "a"), "");
  EXPECT_FALSE(fs::exists(kept["a"]));
  EXPECT_TRUE(fs::exists(kept["b"]));
  EXPECT_EQ(read_with(0, base / "a"), "new");
  EXPECT_EQ(read_with(0, base / "b"), "new");
  for (const std::string& e : entries(shared)) EXPECT_FALSE(e.starts_with(".zeph.tmp-")) << e;
}

// A writer that records its replacement, puts its .fchunk in place and dies while another writer of the folder is
// held inside its sweep of dead writers' temporaries, before it judges which writers are dead: the dead writer's
// temporaries are judged dead, and the sweep, reading the records only after that, removes nothing the record
// names; the pair reads whole.
TEST_F(FeaturePair, AWriterThatDiesInsideAnotherWritersSweepKeepsItsPair) {
  TempDir dir;
  prepare(dir.path());
  TestGates sweeping;
  sweeping.close("sweep-judging");
  ZephProcess second({"convert-features", "-i", str(inputs_ / "old.csv"), "-o", str(dir / "other.fchunk")},
                     {sweeping.env()});
  ASSERT_TRUE(sweeping.wait_held("sweep-judging")) << second.err();
  EXPECT_EQ(convert_held_at(Writer::CommandLine, "pair-data-replaced", dir.path(), kill_writer), 128 + SIGKILL);
  sweeping.open("sweep-judging");
  EXPECT_EQ(second.wait_exit(std::chrono::seconds(600)), 0) << second.err();
  for (int reader = 0; reader < 3; ++reader) EXPECT_EQ(read_with(reader, dir.path()), "new") << reader_name(reader);
  EXPECT_EQ(entries(dir.path()),
            (std::set<std::string>{"m.chunk", "m.fchunk", "m.fchunk.headers", "other.fchunk", "other.fchunk.headers"}));
}

// A folder at a stopped replacement's record name counts as a record that does not read: another conversion in the
// folder and the server's start-up sweep keep every file the folder holds, and readers refuse naming it. No record
// can be renamed over a folder: converting the pair again is refused, saying to remove it, and once it is gone, ends
// whole.
TEST_F(FeaturePair, AFolderAtARecordsNameKeepsEveryFileOfItsFolder) {
  TempDir home;
  const fs::path dir = home / "data" / "mervo" / "datasets";
  fs::create_directories(dir);
  prepare(dir);
  convert_held_at(Writer::CommandLine, "pair-data-replaced", dir, kill_writer);
  const fs::path record = record_in(dir);
  ASSERT_FALSE(record.empty());
  fs::remove(record);
  fs::create_directory(record);
  const auto before = folder_tree(dir);
  const auto other = run_zeph({"convert-features", "-i", str(inputs_ / "old.csv"), "-o", str(dir / "other.fchunk")});
  EXPECT_EQ(other.status, 0) << other.err;
  {
    ZephProcess server({"run", "--api-only", "--port", "0"},
                       {{"HOME", str(home.path())}, {"XDG_DATA_HOME", str(home / "data")}});
    ASSERT_TRUE(server.wait_for_port()) << server.err();
  }
  auto after = folder_tree(dir);
  after.erase("other.fchunk");
  after.erase("other.fchunk.headers");
  EXPECT_EQ(tree_changes(before, after), "");
  const std::string remove = "remove the folder " + str(record) + ", then convert the features again";
  for (int reader = 0; reader < 3; ++reader) {
    std::string said;
    EXPECT_EQ(read_with(reader, dir, &said), "refused") << reader_name(reader);
    EXPECT_NE(said.find(remove), std::string::npos) << reader_name(reader) << ": " << said;
  }
  const auto held = folder_tree(dir);
  const auto refused = convert_new(dir);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find(remove), std::string::npos) << refused.err;
  EXPECT_EQ(tree_changes(held, folder_tree(dir)), "");
  fs::remove(record);
  const auto again = convert_new(dir);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(entries(dir),
            (std::set<std::string>{"m.chunk", "m.fchunk", "m.fchunk.headers", "other.fchunk", "other.fchunk.headers"}));
  for (int reader = 0; reader < 3; ++reader) EXPECT_EQ(read_with(reader, dir), "new") << reader_name(reader);
}

// Two writers of one pair: the one held before its commit is alive, so the other's clean-up leaves its temporaries
// alone; both finish, one after the other (the second waits for the first's hold of the folder).
TEST_F(FeaturePair, ALiveWritersTemporariesAreNeverRemoved) {
  TempDir dir;
  prepare(dir.path());
  TestGates first_gates, second_gates;
  first_gates.close("pair-holding");
  ZephProcess first(convert_args("new", dir.path()), {first_gates.env()});
  ASSERT_TRUE(first_gates.wait_held("pair-holding")) << first.err();
  const std::set<std::string> held = entries(dir.path());
  // The second has cleaned up by the time it begins to wait for the first.
  second_gates.close("pair-lock-waiting");
  ZephProcess second(convert_args("old", dir.path()), {second_gates.env()});
  ASSERT_TRUE(second_gates.wait_held("pair-lock-waiting")) << second.err();
  for (const std::string& e : held) EXPECT_TRUE(fs::exists(dir / e)) << e;
  first_gates.open("pair-holding");
  EXPECT_EQ(first.wait_exit(std::chrono::seconds(600)), 0) << first.err();
  EXPECT_EQ(second.wait_exit(std::chrono::seconds(600)), 0) << second.err();
  EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"m.chunk", "m.fchunk", "m.fchunk.headers"}));
  EXPECT_EQ(read_with(0, dir.path()), "old");
}

}  // namespace
}  // namespace zeph::testing
