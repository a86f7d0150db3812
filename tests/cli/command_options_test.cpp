// Every option each command declares, taken from the command table itself, given to the real zeph: it changes
// what the command does, or the command refuses it. An option that is accepted and then read by nothing fails here.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "cli/command_line.h"
#include "test_support.h"
#include "zeph_process.h"

namespace zeph::testing {
namespace {

namespace fs = std::filesystem;
using cli::DeclaredOption;

// Five bars whose signals trade, a feature column the rules read, and a bar that reaches a take-profit.
const char* kOptionBars =
    "timestamp,open,high,low,close,volume,signal,f\n"
    "1704067200,100,101,99,100,10,1,1\n"
    "1704153600,100,103,99,102,10,1,1\n"
    "1704240000,102,104,101,103,10,0,0\n"
    "1704326400,103,104,100,101,10,-1,-1\n"
    "1704412800,101,102,98,99,10,-1,-1\n";
const char* kOptionRules = R"({"entry_long": "f > 0", "exit_long": "f < 0"})";

// A loopback port that was free a moment ago.
std::uint16_t free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// What one invocation did: its status (or that it served) and what it said and wrote, with times masked.
struct Outcome {
  std::optional<int> status;  // none: it served
  std::optional<std::uint16_t> port;
  std::string seen;
};

class CommandOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(dir_ / "bars.csv", kOptionBars);
    write_text(dir_ / "rules.json", kOptionRules);
    // Every required option is given, and the result file where there is one (some settings show only there); a
    // new required option fails here until it is.
    base_ = {
        {"convert", {{"--input", csv()}, {"--output", out("x.chunk")}}},
        {"convert-features", {{"--input", csv()}, {"--output", out("x.fchunk")}}},
        {"backtest", {{"--data", csv()}, {"--output", out("r.json")}}},
        {"intrabar-backtest", {{"--main-data", csv()}, {"--intrabar-data", csv()}, {"--output", out("r.json")}}},
        {"rules-backtest", {{"--data", csv()}, {"--rules", (dir_ / "rules.json").string()}, {"--output", out("r.json")}}},
        {"dashboard", {{"--data", csv()}, {"--output", out("d.json")}}},
        {"run", {{"--port", "0"}}},
        {"info", {{"--data", csv()}}},
    };
  }

  std::string csv() const { return (dir_ / "bars.csv").string(); }
  std::string out(const std::string& name) const { return (dir_ / "out" / name).string(); }

  // The value an option takes when another option needs it.
  static std::string needed_value(const std::string& name, const std::string& csv) {
    return name == "--dashboard" ? "" : csv;
  }

  std::vector<std::string> argv(const std::string& command, const std::map<std::string, std::string>& options) const {
    std::vector<std::string> a{command};
    for (const auto& [name, value] : options) {
      a.push_back(name);
      if (!value.empty()) a.push_back(value);
    }
    return a;
  }

  static std::string masked(std::string text) {
    text = std::regex_replace(text, std::regex(" in [0-9][^\n]*"), " in T");
    return std::regex_replace(text, std::regex("\"generated_at\": [0-9]+"), "\"generated_at\": 0");
  }

  Outcome outcome(const std::string& command, const std::map<std::string, std::string>& options) {
    fs::remove_all(dir_ / "out");
    fs::create_directories(dir_ / "out");
    Outcome o;
    const auto args = argv(command, options);
    if (command == "run" || options.contains("--dashboard")) {
      ZephProcess p(args,
                    {{"HOME", (dir_ / "home").string()},
                     {"XDG_DATA_HOME", (dir_ / "home/data").string()},
                     {"MERVO_MNEMA", "off"}},
                    dir_.path());
      o.port = p.wait_for_port();
      if (!o.port) {
        o.status = p.wait_exit();
        o.seen = masked(p.out()) + "|" + p.err();
        return o;
      }
      // Served: what a user of the server meets.
      o.seen = p.err().find("📁") != std::string::npos ? "ui line" : "no ui line";
      if (command == "run") {
        o.seen += " keyless POST " +
                  std::to_string(curl(*o.port, "/api/load-data",
                                      {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", "{}"})
                                     .status);
        if (options.contains("--data")) {
          auto run = curl(*o.port, "/api/run-backtest",
                          {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", kOptionRules});
          const auto doc = nlohmann::json::parse(run.body, nullptr, false);
          o.seen += " run " + doc.value(nlohmann::json::json_pointer("/data/backtest_result"), nlohmann::json()).dump();
        }
      }
      return o;
    }
    auto r = run_zeph(args);
    o.status = r.status;
    o.seen = masked(r.out) + "|" + r.err;
    for (const auto& e : fs::directory_iterator(dir_ / "out")) o.seen += "|" + masked(slurp(e.path()));
    return o;
  }

  TempDir dir_;
  std::map<std::string, std::map<std::string, std::string>> base_;
};

TEST_F(CommandOptions, EveryDeclaredOptionIsReadOrRefused) {
  // `--dashboard` alone serves on its default port, 8000: held here (or by anyone else), the command fails to bind
  // it and says so, which is all this test needs to see, instead of serving on a port others may use.
  const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(8000);
  if (::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) ::listen(held, 1);

  const auto declared = cli::declared_options();
  std::set<std::string> commands;
  for (const DeclaredOption& d : declared) {
    SCOPED_TRACE(d.command + " " + d.name);
    ASSERT_TRUE(base_.contains(d.command)) << "no base invocation for the command";
    commands.insert(d.command);
    auto options = base_[d.command];
    if (d.required) ASSERT_TRUE(options.contains(d.name)) << "the base invocation lacks a required option";
    const std::string probe_path = (dir_ / "no-such-dir-probe" / "probe.csv").string();
    std::string probe;
    switch (d.kind) {
      case DeclaredOption::Kind::Path:
        probe = probe_path;
        break;
      case DeclaredOption::Kind::Text:
        // A timing is one of its three names, any other text a usage error: the probe is one it does not default to.
        probe = d.name == "--signal-execution-timing" ? "next_open" : "probe_text";
        break;
      case DeclaredOption::Kind::Number:
        probe = "0.05";
        break;
      case DeclaredOption::Kind::Port:
        probe = std::to_string(free_port());
        break;
      case DeclaredOption::Kind::Switch:
        break;
    }

    if (d.refused) {
      options[d.name] = probe;
      const Outcome o = outcome(d.command, options);
      EXPECT_EQ(o.status, 2) << o.seen;
      EXPECT_NE(o.seen.find("error: " + d.name + " does not apply to this command: "), std::string::npos) << o.seen;
      continue;
    }
    if (!d.needs.empty()) {
      auto alone = options;
      alone[d.name] = probe;
      const Outcome o = outcome(d.command, alone);
      EXPECT_EQ(o.status, 2) << o.seen;
      EXPECT_NE(o.seen.find("error: " + d.name + " does not apply to this command without " + d.needs),
                std::string::npos)
          << o.seen;
      options[d.needs] = needed_value(d.needs, csv());
    }

    auto reference = options;
    reference.erase(d.name);
    if (!d.opposite.empty()) reference[d.opposite] = "";
    options[d.name] = probe;
    const Outcome given = outcome(d.command, options);
    switch (d.kind) {
      case DeclaredOption::Kind::Path:
        EXPECT_EQ(given.status, 1) << given.seen;
        EXPECT_NE(given.seen.find("no-such-dir-probe"), std::string::npos) << given.seen;
        break;
      case DeclaredOption::Kind::Port:
        EXPECT_EQ(given.port, static_cast<std::uint16_t>(std::stoi(probe))) << given.seen;
        break;
      default: {
        const Outcome without = outcome(d.command, reference);
        if (d.states_default) {
          // A switch that is on by default and has no off form says what always holds.
          EXPECT_EQ(given.status, without.status);
          EXPECT_EQ(given.seen, without.seen);
        } else {
          EXPECT_TRUE(given.status != without.status || given.seen != without.seen)
              << "the option changed nothing: " << given.seen;
        }
      }
    }
  }
  EXPECT_EQ(commands.size(), base_.size());
  ::close(held);
}

}  // namespace
}  // namespace zeph::testing
