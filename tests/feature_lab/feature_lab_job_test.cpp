// The feature lab analysis as a job, seen from outside: listed while it runs, stopped by a cancel or its time limit,
// and then really stopped (the server's CPU time, read from /proc, stands still) with its slot free again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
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
using namespace std::chrono_literals;

// User plus system CPU seconds the process has used so far.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(text.substr(text.rfind(')') + 2));  // fields after the command name, from field 3
  std::string field;
  double ticks = 0.0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Bars long enough that the neural stage trains for minutes on every core, even in an optimised build (two minutes
// on two loaded cores), so an analysis is still at work whenever these tests cancel it or let it go.
void write_long_dataset(const fs::path& p, std::size_t n) {
  std::ofstream out(p);
  out << "timestamp,open,high,low,close,volume,f1\n";
  double price = 100.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double step = std::sin(static_cast<double>(i) * 0.37) * 0.5 + std::cos(static_cast<double>(i) * 0.011);
    const double open = price;
    price = std::max(1.0, price + step);
    out << 1'000'000 + i * 60 << ',' << open << ',' << std::max(open, price) + 0.5 << ','
        << std::min(open, price) - 0.5 << ',' << price << ",1000," << std::sin(static_cast<double>(i + 3) * 0.37)
        << '\n';
  }
}

class FeatureLabJob : public ::testing::Test {
 protected:
  void SetUp() override {
    write_long_dataset(work_.path() / "long.csv", 200'000);
    EnvOverrides env{{"HOME", home_.path().string()},
                     {"XDG_DATA_HOME", (home_.path() / "data").string()},
                     {"MERVO_MNEMA", "off"}};
    proc_ = std::make_unique<ZephProcess>(std::vector<std::string>{"run", "--port", "0", "--api-only"}, env,
                                          work_.path());
    port_ = proc_->wait_for_port();
    ASSERT_TRUE(port_) << proc_->err();
    ASSERT_EQ(post("/api/load-data", {{"path", (work_.path() / "long.csv").string()}}).status, 200);
  }
  HttpResult post(const std::string& path, const json& body) {
    return curl(*port_, path, {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body.dump()});
  }
  static json analysis(json extra = json::object()) {
    json body = {{"features", {"f1"}},     {"run_neural_validation", true}, {"neural_top_k", 1},
                 {"neural_epochs", 200},   {"neural_seeds", 3},             {"folds", 4},
                 {"run_strategy_probe", false}};
    body.update(extra);
    return body;
  }
  std::future<HttpResult> analyze(json extra = json::object()) {
    return std::async(std::launch::async,
                      [this, body = analysis(std::move(extra))] { return post("/api/feature-lab/analyze", body); });
  }
  std::vector<json> running() {
    const json data = json::parse(curl(*port_, "/api/jobs").body)["data"];
    std::vector<json> out;
    for (const auto& j : data["jobs"].is_array() ? data["jobs"] : data)
      if (j.value("kind", "") == "feature_lab" && j.value("status", "") == "running") out.push_back(j);
    return out;
  }
  // The server's CPU use over one second (a measuring window, not a wait).
  double busy_cores() {
    const double a = cpu_seconds(proc_->pid());
    std::this_thread::sleep_for(1s);
    return cpu_seconds(proc_->pid()) - a;
  }
  // True once the server works (more than a tenth of a core), or once it stands still (under a fifth of one),
  // measured second by second until `limit`: pool threads finish the step they are in before they see a cancel, and
  // a loaded machine stretches that step.
  bool becomes_busy(std::chrono::seconds limit = 300s) {
    return wait_until([&] { return busy_cores() > 0.1; }, limit);
  }
  bool becomes_idle(std::chrono::seconds limit = 300s) {
    return wait_until([&] { return busy_cores() < 0.2; }, limit);
  }
  // The analysis job, once it is listed as running.
  std::vector<json> wait_running() {
    std::vector<json> jobs;
    wait_until([&] { return !(jobs = running()).empty(); });
    return jobs;
  }

  TempDir home_, work_;
  std::unique_ptr<ZephProcess> proc_;
  std::optional<std::uint16_t> port_;
};

TEST_F(FeatureLabJob, ACancelledAnalysisStopsAndFreesItsSlot) {
  auto answer = analyze();
  const std::vector<json> jobs = wait_running();
  ASSERT_EQ(jobs.size(), 1u) << "the analysis is listed as a running job";
  EXPECT_TRUE(becomes_busy()) << "the analysis was working when it was cancelled";

  // The answer comes long before the analysis could have ended by itself (minutes).
  ASSERT_EQ(post("/api/jobs/" + jobs[0]["id"].get<std::string>() + "/cancel", json::object()).status, 200);
  ASSERT_EQ(answer.wait_for(600s), std::future_status::ready);
  const HttpResult r = answer.get();
  EXPECT_EQ(r.status, 408) << r.body;
  EXPECT_NE(r.body.find("cancelled"), std::string::npos) << r.body;
  EXPECT_TRUE(running().empty());
  EXPECT_TRUE(becomes_idle()) << "nothing keeps computing for the cancelled analysis";
}

TEST_F(FeatureLabJob, AClientThatHangsUpStopsItsAnalysis) {
  // The client closes its connection once the analysis is at work, as a user pressing Ctrl-C would.
  RawClient client(*port_);
  const std::string body = analysis().dump();
  ASSERT_TRUE(client.send("POST /api/feature-lab/analyze HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                          "application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body));
  ASSERT_EQ(wait_running().size(), 1u) << "the analysis is listed as a running job";
  EXPECT_TRUE(becomes_busy()) << "the analysis was working when its client left";
  client.close();
  // Within seconds on a quiet machine, long before the analysis could have ended by itself (minutes).
  EXPECT_TRUE(wait_until([&] { return running().empty(); })) << "the analysis stops once its client has left";
  EXPECT_TRUE(becomes_idle()) << "nothing keeps computing for a client that has gone";
}

TEST_F(FeatureLabJob, TheTimeLimitStopsAnAnalysis) {
  // The analysis takes minutes and nobody cancels it or leaves: a cancelled answer (408, not the finished 200) can
  // only be the one-second limit's.
  auto answer = analyze({{"max_seconds", 1}});
  ASSERT_EQ(answer.wait_for(600s), std::future_status::ready);
  const HttpResult r = answer.get();
  EXPECT_EQ(r.status, 408) << r.body;
  EXPECT_NE(r.body.find("cancelled"), std::string::npos) << r.body;
  EXPECT_TRUE(running().empty());
  EXPECT_TRUE(becomes_idle());
}

}  // namespace
}  // namespace zeph::testing
