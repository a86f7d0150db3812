// RL as users meet it: `zeph run --port 0` with a scratch data folder and an API key, bars loaded over the API,
// every route spoken to with curl, reports seeded through the store writer, events read from /api/events.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/chacha.h"
#include "base/number_text.h"
#include "fakes/background_process.h"
#include "fakes/headless_browser.h"
#include "reports/reports_store.h"
#include "rl/mlp.h"
#include "test_support.h"
#include "zeph_process.h"

namespace zeph::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Handed to the server as MERVO_API_KEY and sent by call() as the x-api-key header. The script in
// kEventsPage spells the same text out literally, so the two have to change together.
const std::string kKey = "rl-test-key";

// A zig-zag with drift: enough movement for trades, valid bar geometry.
std::vector<Bar> zigzag(std::size_t n) {
  std::vector<Bar> bars;
  for (std::size_t i = 0; i < n; ++i) {
    // The term (i * 7) % 5 cycles through 0, 2, 4, 1, 3, so the closes start 98, 100.3, 102.6,
    // 99.9, 102.2 and drift up by 0.3 a bar. Open, high and low are fixed offsets from the close,
    // which keeps low < open < close < high.
    const double c = 100.0 + 0.3 * static_cast<double>(i) + ((i * 7) % 5) - 2.0;
    bars.push_back(Bar{static_cast<std::int64_t>(1'700'000'000 + 3600 * i), c - 0.4, c + 1.1, c - 1.3, c,
                       1000.0 + 13.0 * static_cast<double>(i % 11)});
  }
  return bars;
}

// fmt prints a double with the shortest digits that read back as the same value. The golden test
// depends on this: it computes from the bars in memory and compares exactly with what the server
// computed from the file.
std::string csv_of(const std::vector<Bar>& bars) {
  std::string s = "timestamp,open,high,low,close,volume\n";
  for (const Bar& b : bars)
    s += fmt::format("{},{},{},{},{},{}\n", b.timestamp, b.open, b.high, b.low, b.close, b.volume);
  return s;
}

// Gives a test its own home and work folders and one server process. start() is called by the test
// rather than from SetUp, so that a test can first seed reports.json or write the page to serve;
// the request helpers need the port that start() finds. Most checks go through ok() and refused(),
// while call() leaves the status to the caller.
class RlServer : public ::testing::Test {
 protected:
  // Has to agree with the XDG_DATA_HOME set in start(), since tests seed reports here before the
  // server runs and read its output here afterwards.
  fs::path store() const { return home_.path() / "data" / "mervo"; }
  void start() {
    EnvOverrides env{{"HOME", home_.path().string()},
                     {"XDG_DATA_HOME", (home_.path() / "data").string()},
                     {"MERVO_API_KEY", kKey},
                     gates_.env()};
    // Port 0 lets the system pick a free port, so servers of tests running side by side do not
    // collide; the number actually taken comes back through wait_for_port().
    proc_ = std::make_unique<ZephProcess>(std::vector<std::string>{"run", "--port", "0"}, env, work_.path());
    port_ = proc_->wait_for_port();
    ASSERT_TRUE(port_) << proc_->out() << proc_->err();
  }
  // Makes no expectation about the status, so it can run on another thread while a training is
  // held, with the reply judged later. `more` is appended after the fixed curl options.
  HttpResult call(const std::string& path, const std::string& body, std::vector<std::string> more = {}) {
    std::vector<std::string> a = {
        "-X", "POST", "-H", "Content-Type: application/json", "-H", "x-api-key: " + kKey, "--data-binary", body};
    a.insert(a.end(), more.begin(), more.end());
    return curl(*port_, path, a);
  }
  // Unwraps the reply's "data". Another status is recorded as a failure without ending the test,
  // and a null value comes back; the golden test therefore asserts is_object() before it reads
  // fields.
  json ok(const std::string& path, const json& body) {
    HttpResult r = call(path, body.dump());
    EXPECT_EQ(r.status, 200) << path << " " << body.dump().substr(0, 200) << "\n" << r.body.substr(0, 400);
    return r.status == 200 ? json::parse(r.body)["data"] : json();
  }
  // Parses without exceptions, so a reply that is not a JSON object is returned as raw text and
  // shows up in the caller's failed comparison instead of ending the test with a parse error.
  std::string refused(const std::string& path, const json& body, int status) {
    HttpResult r = call(path, body.dump());
    EXPECT_EQ(r.status, status) << path << " " << body.dump().substr(0, 200) << "\n" << r.body.substr(0, 400);
    const json e = json::parse(r.body, nullptr, false);
    return e.is_object() ? e.value("message", std::string("<no message>")) : r.body;
  }
  // `name` may contain folders, as in "series/btc_1h.csv", and matters beyond the file: reports
  // and evaluations carry it as the dataset's name. `extra` holds further request fields such as
  // the commission and is taken by value because the path is added to it.
  void load(const std::vector<Bar>& bars, const std::string& name = "bars.csv", json extra = json::object()) {
    const fs::path f = work_.path() / name;
    fs::create_directories(f.parent_path());
    write_text(f, csv_of(bars));
    extra["path"] = f.string();
    ok("/api/load-data", extra);
  }
  // Reads the file on disk rather than asking the API, so it shows what was really persisted. The
  // newest report comes first, which is why tests look at index 0 after a training.
  json reports_file() { return json::parse(slurp(store() / "reports.json")); }
  json job_result(const std::string& id) {
    return json::parse(curl(*port_, "/api/jobs/" + id + "/result").body)["data"];
  }
  // Taken as a snapshot before a training is launched; new_rl_job() then recognises the new one as
  // the id that is not in the snapshot.
  std::set<std::string> rl_job_ids() {
    std::set<std::string> ids;
    const json listed = json::parse(curl(*port_, "/api/jobs").body);
    for (const json& j : listed["data"]["jobs"])
      if (j["kind"] == "rl_train") ids.insert(j["id"]);
    return ids;
  }
  // The id of the training admitted after `known` was taken, waiting for its admission.
  std::string new_rl_job(const std::set<std::string>& known) {
    // Admission happens while the launching request is still waiting for its reply, so the job
    // list is polled. After 300 seconds the empty string comes back, which callers assert against.
    for (const auto until = std::chrono::steady_clock::now() + 300s; std::chrono::steady_clock::now() < until;) {
      for (const std::string& id : rl_job_ids())
        if (!known.count(id)) return id;
      std::this_thread::sleep_for(50ms);
    }
    return "";
  }
  // The lambda stores each reply in `r`, so what is returned is the last one polled, and no
  // further request is needed after the wait.
  json wait_finished(const std::string& id) {
    json r;
    wait_until([&] { return (r = job_result(id))["status"] != "running"; }, 600s, 100ms);
    return r;
  }

  // Members are destroyed in reverse order, so the server process object goes before the gates and
  // the folders it was given. Keep proc_ declared after them.
  TempDir home_;
  TempDir work_;
  TestGates gates_;
  std::unique_ptr<ZephProcess> proc_;
  // Empty until start() has run; the request helpers dereference it without a check.
  std::optional<std::uint16_t> port_;
};

// The environment of the golden, written out by hand: no costs, sizing from the whole equity, two marks a step.
struct HandAccount {
  // `dir` is 1 for long, -1 for short and 0 for flat. close() leaves `entry` and `qty` at their
  // old values, so they mean something only while `dir` is not 0.
  double init = 100000.0, realized = 0.0, entry = 0.0, qty = 0.0;
  int dir = 0, trades = 0, wins = 0;
  // Marks the open position at `price`. Short 1000 units from 100, marked at 98, adds (100 - 98) *
  // 1000 = 2000 to the capital.
  double equity(double price) const {
    const double u = dir == 1 ? (price - entry) * qty : dir == -1 ? (entry - price) * qty : 0.0;
    return init + realized + u;
  }
  // Needs an open position: with `dir` at 0 the short formula would be applied to stale values. A
  // result of exactly zero counts as a trade but not as a win.
  void close(double price) {
    const double pnl = dir == 1 ? (price - entry) * qty : (entry - price) * qty;
    realized += pnl;
    ++trades;
    if (pnl > 0) ++wins;
    dir = 0;
  }
  // One step toward `want` at `now`, marked again at `next`; the step return.
  double step(int want, double now, double next) {
    // Taken before the trade, yet the trade does not disturb it: without costs, closing and
    // opening at `now` leave equity as it was. The return is thus purely the move from `now` to
    // `next`.
    const double e0 = equity(now);
    if (want != dir) {
      if (dir != 0) close(now);
      if (want != 0) {
        entry = now;
        // Runs after close(), so a reversal is sized with the profit or loss just booked. The max
        // keeps a lost account from opening a negative quantity. If `want` equals `dir`, the old
        // quantity stays and nothing is resized.
        qty = std::max(init + realized, 0.0) / now;
        dir = want;
      }
    }
    return (equity(next) - e0) / e0;
  }
};

// Builds 5 * w + 3 inputs: five per bar, then equity ratio, signed exposure and a position flag.
// That makes 53 for a window of 10 and 28 for a window of 5. The window is bars t - w to t - 1, so
// the bar at whose close the step trades is not visible; t must be at least w.
std::vector<double> observation(const std::vector<Bar>& bars, std::size_t t, std::size_t w, const HandAccount& a) {
  std::vector<double> o;
  const double c = bars[t - 1].close;
  for (std::size_t i = t - w; i < t; ++i)
    for (double v : {bars[i].open, bars[i].high, bars[i].low, bars[i].close}) o.push_back(v / c - 1.0);
  // The loop above pushed four prices per bar; this one slips the log volume in after each close,
  // at index 5k + 4, so 4, 9, 14. It has to go from left to right, because each insertion shifts
  // the later bars into the place the next index expects.
  for (std::size_t i = t - w, k = 0; i < t; ++i, ++k) o.insert(o.begin() + static_cast<long>(k * 5 + 4), std::log(bars[i].volume + 1.0));
  const double eq = a.equity(c);
  o.push_back(eq / a.init);
  // The explicit test for flat is needed because `qty` survives a close. Multiplying by `dir`
  // makes a short's exposure negative.
  o.push_back(a.dir == 0 ? 0.0 : c * a.qty / eq * a.dir);
  o.push_back(a.dir == 0 ? 0.0 : 1.0);
  return o;
}

// Mean over sample deviation (divisor n - 1) of the returns so far, not annualised. Fewer than two
// returns have no deviation and give 0.
double sharpe_of(const std::vector<double>& h) {
  if (h.size() < 2) return 0.0;
  double sum = 0;
  for (double x : h) sum += x;
  const double mu = sum / static_cast<double>(h.size());
  double sq = 0;
  for (double x : h) sq += (x - mu) * (x - mu);
  const double s = std::sqrt(sq / static_cast<double>(h.size() - 1));
  // The bound is relative to the mean, so returns that differ only by rounding give 0 instead of a
  // huge ratio. Returns that are all zero also end here, since 0 <= 0, which avoids dividing 0 by
  // 0.
  if (s <= std::fabs(mu) * 1e-9) return 0.0;
  return mu / s;
}

// Replays a one-episode training in the test process, from the same generator and bars, and
// compares weights, rewards and the greedy pass with the server's reply and archive. The second
// half checks that a run which does learn is repeatable.
TEST_F(RlServer, GoldenTrainingBeforeAnyLearningAndRepeatableLearning) {
  start();
  const auto bars = zigzag(40);
  load(bars);
  for (const std::string reward : {"portfolio", "sharpe"}) {
    // A split of 1.0 leaves no test bars, hence the null out_of_sample, and compact=false brings
    // the equity curve. No seed or hidden size is sent, so the 42 and 64 used below are the
    // server's defaults.
    const json r = ok("/api/rl/train", {{"episodes", 1}, {"window_size", 10}, {"train_split", 1.0},
                                        {"reward_type", reward}, {"compact", false}});
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r["train_bars"], 40);
    EXPECT_EQ(r["test_bars"], 0);
    EXPECT_TRUE(r["out_of_sample"].is_null());
    EXPECT_EQ(r["verdict"], "needs_more_training");

    // 29 steps never fill a batch of 32: the archived weights are the generator's first draws.
    ChaCha12Rng rng(42);
    // Creating the network advances `rng` to the point where the episode starts. The action loop
    // below must go on with this same object; a freshly seeded one would yield other actions.
    const Mlp net = Mlp::create(53, 64, 3, rng);
    const json report = reports_file()[0];
    EXPECT_EQ(report["id"], r["report_id"]);
    EXPECT_EQ(report["kind"], "rl");
    EXPECT_EQ(report["rl_model"]["w1"].get<std::vector<double>>(), net.w1);
    EXPECT_EQ(report["rl_model"]["w2"].get<std::vector<double>>(), net.w2);
    EXPECT_EQ(report["name"], reward == "sharpe" ? "RL DQN · 1 ep · SharpeRatio" : "RL DQN · 1 ep · PortfolioReturn");
    EXPECT_EQ(report["dataset_name"], "bars.csv");
    EXPECT_EQ(report["costs"]["initial_capital"], 100000.0);

    // Epsilon 1 the whole episode: every action is the generator's next integer draw.
    HandAccount acct;
    std::vector<double> history;
    double episode = 0;
    // Starts at the first bar with ten before it and stops one short of the end, because a step is
    // marked again at the next close: t runs from 10 to 38, which is 29 steps.
    for (std::size_t t = 10; t + 1 < bars.size(); ++t) {
      (void)rng.uniform53();
      // A step spends two draws: the discarded uniform number belongs to the choice between
      // exploring and exploiting, and this one picks the action. Leaving out the first would shift
      // the actions that follow.
      const auto a = rng.index_below(3);
      const double ret = acct.step(a == 1 ? 1 : a == 2 ? -1 : 0, bars[t].close, bars[t + 1].close);
      history.push_back(ret);
      // The Sharpe reward is the ratio over the episode's returns up to this step, added again at
      // each step; the portfolio reward is the step's return in percent.
      episode += reward == "sharpe" ? sharpe_of(history) : 100.0 * ret;
    }
    EXPECT_EQ(r["reward_curve"], json::array({episode})) << reward;

    // In-sample: the greedy pass of those weights.
    HandAccount g;
    std::array<int, 3> counts{};
    std::vector<double> hidden(64), q(3);
    for (std::size_t t = 10; t + 1 < bars.size(); ++t) {
      // The observation is built before g.step(), so it describes the account as it stood before
      // this step's trade.
      net.forward(observation(bars, t, 10, g), hidden, q);
      const auto a = rl_greedy_index(q);
      ++counts[a];
      g.step(a == 1 ? 1 : a == 2 ? -1 : 0, bars[t].close, bars[t + 1].close);
    }
    // Read before the position is closed. With no costs, closing at the same price does not change
    // the capital; the close below is there so that the last position counts in `trades`.
    const double final_capital = g.equity(bars.back().close);
    if (g.dir != 0) g.close(bars.back().close);
    const json& in = r["in_sample"];
    EXPECT_EQ(in["actions"], json({{"flat", counts[0]}, {"long", counts[1]}, {"short", counts[2]}}));
    EXPECT_DOUBLE_EQ(in["final_capital"].get<double>(), final_capital);
    EXPECT_DOUBLE_EQ(in["total_return"].get<double>(), (final_capital - 100000.0) / 100000.0);
    EXPECT_EQ(in["trades"], g.trades);
    // The starting value plus two marks for each of the 29 steps, 59 points.
    EXPECT_EQ(in["equity_curve"].size(), 1 + 2 * 29u);
    // The report's drawdown: the deepest fall of that curve below its running peak, in positive percent points.
    double peak = 0, deepest = 0;
    for (double v : in["equity_curve"]) {
      peak = std::max(peak, v);
      deepest = std::max(deepest, (peak - v) / peak);
    }
    EXPECT_DOUBLE_EQ(report["max_dd"].get<double>(), deepest * 100.0) << reward;
  }

  // A run that learns (54 steps an episode, batches from step 32 on), twice: the same run bit for bit.
  load(zigzag(60), "sixty.csv");
  const json body{{"episodes", 3}, {"window_size", 5}, {"hidden", 16}, {"train_split", 1.0}, {"seed", 7}};
  const json a = ok("/api/rl/train", body), b = ok("/api/rl/train", body);
  EXPECT_EQ(a["reward_curve"], b["reward_curve"]);
  EXPECT_EQ(a["in_sample"], b["in_sample"]);
  const json file = reports_file();
  // Newest first: index 0 is the archive of `b`, index 1 that of `a`.
  EXPECT_EQ(file[0]["rl_model"], file[1]["rl_model"]);
  ChaCha12Rng rng(7);
  // Without this, the equalities above would also hold if neither run had learned anything: the
  // archived weights must differ from the first draws for seed 7.
  EXPECT_NE(file[0]["rl_model"]["w1"].get<std::vector<double>>(), Mlp::create(28, 16, 3, rng).w1);
}

// One long scenario on a single server. Its steps build on each other: the 110 bars loaded early
// stay the dataset for the later trainings, and the report counts start from the seeded list.
TEST_F(RlServer, TrainingRouteSplitsAdmitsCancelsAndArchives) {
  // 200 unpinned reports and two pinned ones already on disk.
  {
    std::vector<Report> seeded;
    for (int i = 0; i < 202; ++i) {
      Report r;
      r.id = fmt::format("rpt_seed_{}", i);
      r.name = r.id;
      r.pinned = i == 3 || i == 150;
      seeded.push_back(r);
    }
    fs::create_directories(store());
    ASSERT_TRUE(persist_reports_durable(seeded, store() / "reports.json"));
  }
  start();
  // Nothing is loaded yet, so a request with the key gets 412. The same request without the key
  // gets 401, which shows that the key is checked before the dataset.
  EXPECT_EQ(refused("/api/rl/train", json::object(), 412), "No dataset loaded");
  EXPECT_EQ(curl(*port_, "/api/rl/train", {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", "{}"})
                .status,
            401);
  load(zigzag(110), "series/btc_1h.csv", {{"commission", 0.0005}});

  // Zero episodes are raised to 1. Of the 110 bars, 0.8 * 110 = 88 train and the other 22 test.
  const json split = ok("/api/rl/train", {{"episodes", 0}});  // defaults: window 20, split 0.8
  EXPECT_EQ(split["episodes"], 1);
  EXPECT_EQ(split["train_bars"], 88);
  EXPECT_EQ(split["test_bars"], 22);
  EXPECT_TRUE(split["out_of_sample"].is_object());
  EXPECT_FALSE(split["in_sample"].contains("equity_curve"));
  EXPECT_THAT(std::string(split["verdict"]), ::testing::AnyOf("undertrained_or_overfit", "needs_more_training"));
  json file = reports_file();
  ASSERT_EQ(file.size(), 202u);  // new + 199 unpinned + 2 pinned
  EXPECT_EQ(file[0]["id"], split["report_id"]);
  EXPECT_EQ(file[0]["name"], "RL DQN · 1 ep · PortfolioReturn · c=0.000500 s=0.000000");
  EXPECT_EQ(file[0]["dataset_path"], (work_.path() / "series/btc_1h.csv").string());
  EXPECT_EQ(file[0]["validity"], "valid_current_pipeline");
  // The default window of 20 plus the bar that is traded on.
  EXPECT_EQ(file[0]["strategy_config"]["deployment"]["input"]["bars"], "OHLCV array, length >= 21");
  EXPECT_GE(file[0]["max_dd"].get<double>(), 0.0);
  EXPECT_EQ(file.back()["id"], "rpt_seed_200");  // the last unpinned one is gone
  // The new report at index 0 moves the seeds down by one, and pinned ones keep their place in the
  // list.
  EXPECT_EQ(file[4]["id"], "rpt_seed_3");
  const json listed = json::parse(curl(*port_, "/api/reports").body)["data"];
  EXPECT_EQ(listed.size(), 202u);

  // Too small a training part fails the job; clamps apply.
  EXPECT_EQ(refused("/api/rl/train", {{"window_size", 500}}, 400), "dataset too small for the chosen window_size");
  EXPECT_EQ(reports_file().size(), 202u);

  // A training (held before its first episode until it is stopped) holds the one RL slot until cancelled.
  gates_.close("rl_train");
  // The snapshot must come before the launch, or the new job could already be in it and
  // new_rl_job() would wait in vain.
  auto known = rl_job_ids();
  auto first = std::async(std::launch::async, [&] { return call("/api/rl/train", R"({"episodes":2000})"); });
  // Waiting for admission settles who holds the slot; otherwise the one-episode request below
  // might get there first.
  const std::string id = new_rl_job(known);
  ASSERT_FALSE(id.empty());
  EXPECT_THAT(refused("/api/rl/train", {{"episodes", 1}}, 429),
              StartsWith(fmt::format("RL training is already running: {} (rl_train, ", id)));
  call("/api/jobs/" + id + "/cancel", "{}");
  const HttpResult cancelled = first.get();
  EXPECT_EQ(cancelled.status, 400);
  EXPECT_THAT(cancelled.body, HasSubstr("Training cancelled "));
  EXPECT_THAT(job_result(id)["result"]["error"].get<std::string>(), StartsWith("Training cancelled "));

  // The time limit cancels the same way.
  EXPECT_THAT(refused("/api/rl/train", {{"episodes", 2000}, {"max_seconds", 0}}, 400), StartsWith("Training cancelled "));

  // A client that stops waiting does not stop the training: it goes once its training is admitted, held at the
  // gate.
  EventTap events(*port_);
  known = rl_job_ids();
  // The client is a curl process of its own so that it can be stopped mid-request. The gate closed
  // for the cancelled training has not been reopened, so this training is held too.
  auto client = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{"/usr/bin/curl", "-s", "-X", "POST", "-H", "Content-Type: application/json", "-H",
                               "x-api-key: " + kKey, "--data-binary", R"({"episodes":8})",
                               "http://127.0.0.1:" + std::to_string(*port_) + "/api/rl/train"},
      work_.path() / "gone.log");
  ASSERT_TRUE(client->started());
  const std::string job = new_rl_job(known);
  ASSERT_FALSE(job.empty());
  // Stopping the client before the gate opens guarantees that it is gone while the training still
  // has its episodes to run. The outcome is then read from the job, as nobody receives the reply.
  client->stop();
  gates_.open("rl_train");
  const json done = wait_finished(job);
  ASSERT_EQ(done["status"], "completed") << done.dump();
  EXPECT_EQ(reports_file()[0]["id"], done["result"]["report_id"]);
  const std::string seen = events.until(R"("type":"RL_TRAINED")");
  EXPECT_THAT(seen, HasSubstr("\"type\":\"RL_TRAINED\""));
  EXPECT_THAT(seen, HasSubstr(fmt::format("\"report_id\":\"{}\"", done["result"]["report_id"].get<std::string>())));

  // Data loaded while a training runs changes neither what it trains on nor what its report records.
  known = rl_job_ids();
  gates_.close("rl_train");
  // This training is admitted and held with the 110 bars; the load that follows arrives before its
  // first episode. Training on the new 150 bars would show as 120 training bars instead of 88.
  auto during = std::async(std::launch::async, [&] { return call("/api/rl/train", R"({"episodes":6})"); });
  ASSERT_FALSE(new_rl_job(known).empty());
  load(zigzag(150), "other.csv", {{"commission", 0.0}});
  gates_.open("rl_train");
  const HttpResult trained = during.get();
  ASSERT_EQ(trained.status, 200) << trained.body;
  EXPECT_EQ(json::parse(trained.body)["data"]["train_bars"], 88);
  const json newest = reports_file()[0];
  EXPECT_EQ(newest["dataset_path"], (work_.path() / "series/btc_1h.csv").string());
  EXPECT_EQ(newest["costs"]["commission"], 0.0005);
}

// One symbol is bounded like a basket: a training estimated past MERVO_RL_MAX_WORK is refused before admission,
// in the basket's words. Here 2,000 episodes (the clamp) of 15,949 steps through a 253 × 256 × 3 network.
TEST_F(RlServer, SingleSymbolTrainingPastTheWorkLimitIsRefused) {
  start();
  load(zigzag(20000));
  // The steps come from 0.8 * 20000 = 16000 training bars, less the window of 50 and the last bar.
  // The product is about 2.03e14, above the limit of 1e13, and small enough to be an exact double,
  // so its printed text can be compared.
  const double work = 2000.0 * 15949 * (253.0 * 256 + 256.0 * 3) * 97;
  EXPECT_EQ(refused("/api/rl/train", {{"episodes", 1000000000}, {"window_size", 50}, {"hidden", 256}}, 400),
            fmt::format("training too large: about {} multiply-adds, above the limit of {} (MERVO_RL_MAX_WORK); use "
                        "fewer episodes or symbols, or a smaller window_size or hidden",
                        plain_float(work), plain_float(1e13)));
  // A refusal before admission leaves no job behind, unlike a training that fails while running.
  EXPECT_TRUE(rl_job_ids().empty());
}

// Two trainings that must leave the 200 seeded reports as they were: one ends with unusable
// weights, the other finishes but cannot be written to disk.
TEST_F(RlServer, FailedSaveKeepsTheListAndDivergenceStoresNothing) {
  {
    std::vector<Report> seeded;
    for (int i = 0; i < 200; ++i) {
      Report r;
      r.id = fmt::format("rpt_seed_{}", i);
      seeded.push_back(r);
    }
    fs::create_directories(store());
    ASSERT_TRUE(persist_reports_durable(seeded, store() / "reports.json"));
  }
  start();
  // Prices that swing by 600 orders of magnitude overflow the observation: the network cannot stay finite.
  std::vector<Bar> wild;
  for (int i = 0; i < 40; ++i) {
    // With 1e300 over 1e-300 the price ratio would be 1e600, beyond the largest double of about
    // 1.8e308, so inputs become infinite. The window of 5 gives 34 steps an episode, enough to
    // fill a batch of 32 and carry this into the weights.
    const double p = i % 2 ? 1e-300 : 1e300;
    wild.push_back(Bar{i, p, p, p, p, 0.0});
  }
  load(wild, "wild.csv");
  EXPECT_EQ(refused("/api/rl/train", {{"window_size", 5}, {"episodes", 2}, {"train_split", 1.0}}, 400),
            "training diverged: the trained network has non-finite weights; lower lr or check the data's price scale");
  EXPECT_EQ(reports_file().size(), 200u);

  // Replaces the wild prices with ordinary ones, so that the next training gets as far as saving.
  load(zigzag(40));
  // The store folder becomes a plain file: every write fails.
  fs::rename(store(), home_.path() / "data" / "moved");
  write_text(store(), "not a folder");
  const std::string msg = refused("/api/rl/train", {{"window_size", 5}, {"episodes", 1}}, 500);
  EXPECT_THAT(msg, StartsWith("Training completed, but the model could not be saved: "));
  const json listed = json::parse(curl(*port_, "/api/reports").body)["data"];
  // The list served from memory must have been rolled back as well: without that it would start
  // with the unsaved report and lack the last seed.
  ASSERT_EQ(listed.size(), 200u);
  EXPECT_EQ(listed.back()["id"], "rpt_seed_199");  // the report the cap would have dropped is back
  // Nor could its job's record be saved: it is not listed, as a restart could not list it; the diverged training's
  // job, read before the folder went, is.
  const json jobs = json::parse(curl(*port_, "/api/jobs").body)["data"]["jobs"];
  ASSERT_EQ(jobs.size(), 1u) << jobs;
  EXPECT_THAT(job_result(jobs.back()["id"])["result"]["error"].get<std::string>(), StartsWith("training diverged"));
}

// A model small enough to compute by hand: hidden 0 reads the equity ratio, hidden 1 the has-position flag.
// Flat: Q = (0, 1, 0.5); holding: Q = (2, equity ratio, equity ratio / 2).
RlModel hand_model() {
  RlModel m;
  // 13 inputs are 2 bars of five values plus the three account values, so the account starts at
  // input 10.
  m.n_in = 13, m.n_h = 2, m.n_out = 3, m.window_size = 2, m.reward_type = "PortfolioReturn";
  m.w1.assign(26, 0.0);
  m.w1[10] = 1.0;
  // The weights are stored one hidden unit after another, 13 each, so 13 + 12 is input 12 of
  // hidden unit 1. The prices, volumes and the exposure at input 11 keep weight 0 and cannot
  // influence the result.
  m.w1[13 + 12] = 1.0;
  m.b1 = {0.0, 0.0};
  // Two weights per action, in the order flat, long, short: flat takes twice the position flag,
  // long the equity ratio, short half of it.
  m.w2 = {0.0, 2.0, 1.0, 0.0, 0.5, 0.0};
  m.b2 = {0.0, 0.0, 0.0};
  return m;
}

// Subtracting the largest value keeps the exponentials at or below 1, so they cannot overflow, and
// leaves the proportions unchanged. For (0, 1, 0.5) the result is about (0.186, 0.506, 0.307).
std::array<double, 3> softmax3(double a, double b, double c) {
  const double m = std::max({a, b, c});
  const double s = std::exp(a - m) + std::exp(b - m) + std::exp(c - m);
  return {std::exp(a - m) / s, std::exp(b - m) / s, std::exp(c - m) / s};
}

// Seeds one usable model and four reports that must be refused, then runs prediction, evaluation
// and the live signal on it. The model ignores prices, so the expected decisions follow from the
// account alone.
TEST_F(RlServer, PredictEvaluateAndSignalOnAHandMadeModel) {
  {
    std::vector<Report> seeded(5);
    seeded[0].id = "rpt_hand", seeded[0].name = "hand", seeded[0].kind = "rl", seeded[0].rl_model = hand_model();
    seeded[1].id = "rpt_plain", seeded[1].name = "plain";
    seeded[2].id = "rpt_bad", seeded[2].kind = "rl", seeded[2].rl_model = hand_model();
    // Five output weights where 2 * 3 = 6 are needed, so the lists no longer match the sizes.
    seeded[2].rl_model->w2.pop_back();
    seeded[3].id = "rpt_multi", seeded[3].kind = "rl", seeded[3].rl_model = hand_model();
    // The lists below are resized to fit nine outputs, so this model is well formed and is refused
    // for being multi-asset, not for being malformed.
    seeded[3].rl_model->n_out = 9;
    seeded[3].rl_model->w2.assign(18, 0.0);
    seeded[3].rl_model->b2.assign(9, 0.0);
    seeded[4].id = "rpt_zero", seeded[4].kind = "rl", seeded[4].rl_model = hand_model();
    seeded[4].rl_model->window_size = 0;
    fs::create_directories(store());
    ASSERT_TRUE(persist_reports_durable(seeded, store() / "reports.json"));
  }
  start();
  // Three accepted forms of a bar: an object without timestamp and volume, a full object, and an
  // array of timestamp, open, high, low, close. The newest bar therefore has timestamp 7 and close
  // 12.
  const json three = json::parse(R"([{"open":10,"high":11,"low":9,"close":10},
      {"timestamp":5,"open":10,"high":12,"low":9,"close":11,"volume":3}, [7, 11, 13, 10, 12]])");
  const auto p = softmax3(0, 1, 0.5);

  const json pred = ok("/api/rl/predict", {{"id", "rpt_hand"}, {"bars", three}});
  EXPECT_EQ(pred, json({{"action", "long"}, {"as_of_timestamp", 7}, {"confidence", p[1]}, {"model", "hand"},
                        {"probabilities", {{"flat", p[0]}, {"long", p[1]}, {"short", p[2]}}},
                        {"q_values", {{"flat", 0.0}, {"long", 1.0}, {"short", 0.5}}}, {"report_id", "rpt_hand"},
                        {"signal", 1}, {"window_size", 2}}));
  struct Refusal {
    std::string path;
    json body;
    int status;
    std::string message;
  };
  // No dataset is loaded during these cases. The broken and multi-asset models still get their own
  // 400 rather than 412, so the model is checked before the bars. A null `bars` counts as not
  // given, an empty list as given but too short.
  for (const Refusal& c : std::vector<Refusal>{
           {"/api/rl/predict", {{"id", "RPT_HAND"}}, 404, "report 'RPT_HAND' not found"},
           {"/api/rl/predict", {{"id", "rpt_plain"}}, 400, "report has no RL model"},
           {"/api/rl/predict", {{"id", "rpt_bad"}}, 400,
            "RL model in report 'rpt_bad' is malformed: its weight lists do not match n_in, n_h and n_out"},
           {"/api/rl/evaluate", {{"id", "rpt_zero"}}, 400, "RL model in report 'rpt_zero' is malformed: window_size is 0"},
           {"/api/rl/predict", {{"id", "rpt_multi"}}, 400,
            "this is a multi-asset (portfolio) model; single-symbol prediction is not applicable"},
           {"/api/rl/evaluate", {{"id", "rpt_multi"}}, 400,
            "this is a multi-asset (portfolio) model; use rl_predict_multi/API workflow for portfolio models"},
           {"/api/rl/predict", {{"id", "rpt_hand"}, {"bars", json::array()}}, 400, "need at least 3 bars, got 0"},
           {"/api/rl/predict", {{"id", "rpt_hand"}, {"bars", nullptr}}, 412, "No dataset loaded (or pass a `bars` batch)"},
           {"/api/rl/evaluate", {{"id", "rpt_hand"}}, 412, "No dataset loaded (or pass path/bars)"},
           {"/api/rl/evaluate", {{"id", "rpt_hand"}, {"bars", three}}, 400, "dataset too small for model window_size 2"},
           {"/api/rl/evaluate", {{"id", "rpt_hand"}, {"path", "~/none.csv"}}, 400, "dataset load failed: "},
           {"/api/signal", {{"report_id", "rpt_hand"}, {"bars", {three[0], three[1]}}}, 400,
            "RL needs at least 3 bars in `bars`, got 2."},
           {"/api/signal", {{"report_id", "rpt_hand"}}, 412,
            "RL report needs OHLCV history: pass `bars` with at least 3 bars, or load_dataset first."},
           {"/api/signal", {{"report_id", "rpt_hand"}, {"bar", {{"close", 1}}}, {"bars", three}}, 400,
            "RL signal: provide either `bars` (OHLCV history, preferred) or omit `bar` \u2014 not both."},
           {"/api/signal", {{"report_id", "rpt_zero"}, {"bars", three}}, 400,
            "RL model in report 'rpt_zero' is malformed: window_size is 0"},
       })
    EXPECT_THAT(refused(c.path, c.body, c.status), StartsWith(c.message)) << c.path << " " << c.body.dump();

  // Evaluation over four bars: long at 11 (bar 2), one step, closed at bar 3's close of 9.9.
  json four = three;
  // A window of 2 needs four bars for one step: two to observe, one to trade at and one to mark
  // at. With three bars the evaluation was refused above.
  four.push_back({{"timestamp", 9}, {"open", 12}, {"high", 12}, {"low", 9}, {"close", 9.9}});
  const json ev = ok("/api/rl/evaluate", {{"id", "rpt_hand"}, {"bars", four}, {"compact", false}});
  // The account buys 100000 / 12 = 8333.33 units at 12 and ends at 9.9, a loss of 17500, so the
  // return is -0.175.
  const double ret = (9.9 - 12.0) * (100000.0 / 12.0) / 100000.0;
  EXPECT_EQ(ev["dataset"], "inline bars");
  EXPECT_EQ(ev["bars"], 4);
  EXPECT_EQ(ev["verdict"], "failed");
  EXPECT_EQ(ev["trades"], 1);
  EXPECT_EQ(ev["win_rate"], 0.0);
  EXPECT_DOUBLE_EQ(ev["total_return"].get<double>(), ret);
  // Here the drawdown is a negative fraction, equal to the return because the single step only
  // falls; the archived max_dd checked in the other tests is not negative.
  EXPECT_DOUBLE_EQ(ev["max_drawdown"].get<double>(), ret);
  EXPECT_EQ(ev["actions"], json({{"flat", 0}, {"long", 1}, {"short", 0}, {"flat_pct", 0.0}, {"long_pct", 100.0},
                                 {"short_pct", 0.0}, {"active_pct", 100.0}}));
  EXPECT_EQ(ev["confidence"]["avg"], p[1]);
  EXPECT_EQ(ev["confidence"]["steps"], 1);
  EXPECT_EQ(ev["equity_curve"].size(), 3u);

  // The live signal: flat caller, bars without timestamps.
  json untimed = three;
  // Without a timestamp on the newest bar the signal reports 0. That bar is also cut down to its
  // close, which is enough to be accepted and sets the entry price of 12.
  untimed[1].erase("timestamp");
  untimed[2] = {{"close", 12}};
  const json enter = ok("/api/signal", {{"report_id", "rpt_hand"}, {"bars", untimed}});
  EXPECT_EQ(enter["action"], "enter_long");
  EXPECT_EQ(enter["detail"], json({{"direction", 1}, {"entry_price", 12.0}, {"signal", "rl_policy"}}));
  EXPECT_EQ(enter["timestamp"], 0);
  EXPECT_EQ(enter["rl"]["confidence"], p[1]);
  EXPECT_EQ(enter["deployment"]["observation"], "ohlcv_window_plus_account");
  EXPECT_EQ(enter["warnings"].size(), 1u);
  EXPECT_EQ(enter["strategy_source"], "report:rpt_hand");

  // Holding long from 10 with 2 units on 100000: equity ratio (100000 + 4) / 100000.
  const json held = ok("/api/signal", {{"report_id", "rpt_hand"}, {"bars", untimed},
                                       {"position", {{"direction", 1}, {"entry_price", 10}, {"quantity", 2}}}});
  const double ratio = (100000.0 + (12.0 - 10.0) * 2.0) / 100000.0;
  // Holding raises flat to Q = 2 against 1.00004 for long, so the policy wants flat and the
  // caller's long position is to be left.
  EXPECT_EQ(held["action"], "exit");
  EXPECT_EQ(held["detail"], json({{"desired", "flat"}, {"reason", "rl_policy_flat"}}));
  EXPECT_EQ(held["rl"]["q_values"], json({{"flat", 2.0}, {"long", ratio}, {"short", ratio * 0.5}}));
  // A quantity of 0 opens nothing in the observation, yet the direction still drives the mapping.
  const json zero_qty = ok("/api/signal", {{"report_id", "rpt_hand"}, {"bars", untimed},
                                           {"position", {{"direction", 1}, {"entry_price", 10}, {"quantity", 0}}}});
  // The observation sees no position, so Q is (0, 1, 0.5) and the policy wants long. The caller
  // already states direction 1, so there is nothing to do.
  EXPECT_EQ(zero_qty["action"], "hold");
  EXPECT_EQ(zero_qty["rl"]["desired"], "long");

  // Loaded data: the newest bars of the dataset, named by its file.
  load(zigzag(30), "btc_1h.csv");
  const json from_loaded = ok("/api/rl/evaluate", {{"id", "rpt_hand"}});
  EXPECT_EQ(from_loaded["dataset"], "btc_1h.csv");
  EXPECT_FALSE(from_loaded.contains("equity_curve"));
  // No bars are sent, so the prediction uses the loaded dataset, and its timestamp is that of the
  // last bar.
  EXPECT_EQ(ok("/api/rl/predict", {{"id", "rpt_hand"}})["as_of_timestamp"], zigzag(30).back().timestamp);
  // A path under the home folder: the same bars, labelled by the file's name.
  write_text(home_.path() / "eth.csv", csv_of(zigzag(30)));
  // The `~` resolves to home_ because start() set HOME for the server.
  json by_path = ok("/api/rl/evaluate", {{"id", "rpt_hand"}, {"path", "~/eth.csv"}});
  EXPECT_EQ(by_path["dataset"], "eth.csv");
  // Only the label may differ between the two sources; with it made equal, the whole replies can
  // be compared.
  by_path["dataset"] = "btc_1h.csv";
  EXPECT_EQ(by_path, from_loaded);
}

// Posts "open" once the stream is connected, collects progress and completion in order of arrival,
// then posts them as one "done:" action. The stream is closed first, since an EventSource left
// open would reconnect. Episodes must count from 1: a 0 is falsy in `m.episode || m.report_id` and
// would fall through to the report id.
const char* kEventsPage = R"(<!doctype html><html><body><script>
const post = (action) => fetch('/api/ui-action', {method: 'POST',
  headers: {'Content-Type': 'application/json', 'x-api-key': 'rl-test-key'}, body: JSON.stringify({action})});
const seen = [];
const stream = new EventSource('/api/events');
stream.onopen = () => post('open');
stream.onmessage = (e) => {
  const m = JSON.parse(e.data);
  if (m.type === 'RL_PROGRESS' || m.type === 'RL_TRAINED') seen.push(m.type + ':' + (m.episode || m.report_id));
  if (m.type === 'RL_TRAINED') { stream.close(); post('done:' + seen.join(',')); }
};
</script></body></html>
)";

// Checks the event stream with a real EventSource: the page reports through the UI action queue,
// which the test polls with wait_for_action().
TEST_F(RlServer, ChromiumSeesProgressThenCompletion) {
  if (chromium_executable().empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh)";
  fs::create_directories(work_.path() / "dist");
  // Written before start() into the work folder the server is given, so that the page is there
  // when the browser asks for "/".
  write_text(work_.path() / "dist/index.html", kEventsPage);
  start();
  load(zigzag(40));
  TempDir browser_dir;
  auto browser = open_headless_page("http://127.0.0.1:" + std::to_string(*port_) + "/", browser_dir.path());
  ASSERT_TRUE(wait_for_action(*port_, "open"));
  // Sent only after the page has reported its stream open; an earlier training could emit progress
  // that the page would miss.
  const json r = ok("/api/rl/train", {{"episodes", 2}, {"window_size", 5}});
  const auto done = wait_for_action(*port_, "done:");
  ASSERT_TRUE(done);
  // Compares the whole sequence, so a missing, repeated or reordered event fails, and ties the
  // event's report id to the one in the training's reply.
  EXPECT_EQ(*done, fmt::format("done:RL_PROGRESS:1,RL_PROGRESS:2,RL_TRAINED:{}", r["report_id"].get<std::string>()));
}

}  // namespace
}  // namespace zeph::testing
