// Basket policies as users meet them: `zeph run --port 0` with a scratch store and an API key, bar files written
// to disk, every route spoken to with curl, the archived report read back from reports.json.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/chacha.h"
#include "base/number_text.h"
#include "base/time_text.h"
#include "data/bar_files.h"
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

// Works out by hand what basket training and prediction should answer and compares that with the
// server. wave makes the bars, basket_observation turns them into the network's input,
// digit_signal splits a joint action into one position per symbol, and HandAccount follows the
// money of each. The fixture's start() launches the process and fills port_; symbol() writes a bar
// file and gives the request entry for it, and call, which adds the key, carries the requests of
// ok and refused. Stored reports are read newest first, so index 0 is the latest training. Seeded
// reports and the browser's page must be on disk before start().
const std::string kKey = "basket-test-key";

// A drifting zig-zag whose shape depends on `phase`, so two symbols of a basket move apart.
// Hourly from `first`.
std::vector<Bar> wave(std::size_t n, double base, std::size_t phase, std::int64_t first = 1'700'000'000) {
  std::vector<Bar> bars;
  for (std::size_t i = 0; i < n; ++i) {
    // A slow rise plus a jump that repeats every five bars. With base 100 and phase 0 the closes
    // run 98, 100.2, 102.4, 99.6; the high and low are set around the close so that each bar is
    // consistent.
    const double c = base + 0.2 * static_cast<double>(i) + static_cast<double>(((i + phase) * 7) % 5) - 2.0;
    bars.push_back(Bar{first + static_cast<std::int64_t>(3600 * i), c - 0.4, c + 1.1, c - 1.3, c,
                       500.0 + 17.0 * static_cast<double>((i + phase) % 13)});
  }
  return bars;
}

class BasketServer : public ::testing::Test {
 protected:
  fs::path store() const { return home_.path() / "data" / "mervo"; }
  void start(EnvOverrides extra = {}) {
    EnvOverrides env{
        {"HOME", home_.path().string()}, {"XDG_DATA_HOME", (home_.path() / "data").string()}, {"MERVO_API_KEY", kKey},
        gates_.env()};
    env.insert(extra.begin(), extra.end());
    // Started without --api-only, because the browser test loads the page at /, which it places in
    // dist under this working folder.
    proc_ = std::make_unique<ZephProcess>(std::vector<std::string>{"run", "--port", "0"}, env, work_.path());
    port_ = proc_->wait_for_port();
    ASSERT_TRUE(port_) << proc_->out() << proc_->err();
  }
  // The key goes with each request made here; the test for a missing key has to use curl directly.
  HttpResult call(const std::string& path, const std::string& body) {
    return curl(
        *port_, path,
        {"-X", "POST", "-H", "Content-Type: application/json", "-H", "x-api-key: " + kKey, "--data-binary", body});
  }
  json ok(const std::string& path, const json& body) {
    HttpResult r = call(path, body.dump());
    EXPECT_EQ(r.status, 200) << path << " " << body.dump().substr(0, 300) << "\n" << r.body.substr(0, 400);
    // A null value stands for a failed request, which is why tests follow up with
    // ASSERT_TRUE(r.is_object()) before reading members.
    return r.status == 200 ? json::parse(r.body)["data"] : json();
  }
  std::string refused(const std::string& path, const json& body, int status) {
    HttpResult r = call(path, body.dump());
    EXPECT_EQ(r.status, status) << path << " " << body.dump().substr(0, 300) << "\n" << r.body.substr(0, 400);
    // A body that is not a JSON object is returned whole, so the failed comparison shows it.
    const json e = json::parse(r.body, nullptr, false);
    return e.is_object() ? e.value("message", std::string("<no message>")) : r.body;
  }
  // Writes a CSV for the symbol and returns its request entry.
  json symbol(const std::string& name, const std::vector<Bar>& bars) {
    const fs::path f = work_.path() / (name + ".csv");
    std::string s = "timestamp,open,high,low,close,volume\n";
    // fmt prints a double with the fewest digits that read back to the same value, so the server
    // works on exactly the prices used in the hand calculations.
    for (const Bar& b : bars)
      s += fmt::format("{},{},{},{},{},{}\n", b.timestamp, b.open, b.high, b.low, b.close, b.volume);
    write_text(f, s);
    return json{{"name", name}, {"path", f.string()}};
  }
  json reports_file() { return json::parse(slurp(store() / "reports.json")); }
  // Jobs that have ended are listed too, so an unchanged count means that no job was admitted in
  // between, not merely that none is running.
  std::size_t job_count() { return json::parse(curl(*port_, "/api/jobs").body)["data"]["jobs"].size(); }
  // Asks every 50 ms for a running job of this kind and gives its id, or an empty string after 300
  // seconds, which callers must check before using it.
  std::string running_job(const std::string& kind) {
    for (const auto until = std::chrono::steady_clock::now() + 300s; std::chrono::steady_clock::now() < until;) {
      const json listed = json::parse(curl(*port_, "/api/jobs").body);
      for (const json& j : listed["data"]["jobs"])
        if (j["kind"] == kind && j["status"] == "running") return j["id"];
      std::this_thread::sleep_for(50ms);
    }
    return "";
  }

  // Declared before the process, so the folders and gates are destroyed after it.
  TempDir home_;
  TempDir work_;
  TestGates gates_;
  std::unique_ptr<ZephProcess> proc_;
  std::optional<std::uint16_t> port_;
};

// One symbol's account, written out by hand: no costs, sizing from the whole equity.
struct HandAccount {
  // `init` stays fixed and `realized` sums the closed results; `entry` and `qty` mean something
  // only while `dir` is 1 (long) or -1 (short).
  double init = 100000.0, realized = 0.0, entry = 0.0, qty = 0.0;
  int dir = 0, trades = 0, wins = 0;
  // Capital, closed results and the open position's gain at this price. With 1000 units entered at
  // 100, a price of 102 gives 102000 for a long and 98000 for a short.
  double equity(double price) const {
    const double u = dir == 1 ? (price - entry) * qty : dir == -1 ? (entry - price) * qty : 0.0;
    return init + realized + u;
  }
  // Needs an open position: any direction but 1 is reckoned as a short. A result of exactly zero
  // counts as a trade but not as a win.
  void close(double price) {
    const double pnl = dir == 1 ? (price - entry) * qty : (entry - price) * qty;
    realized += pnl;
    ++trades;
    if (pnl > 0) ++wins;
    dir = 0;
  }
  void go(int want, double now) {
    // Holding the same direction changes nothing: the size stays as it was at entry and no trade
    // is counted.
    if (want == dir) return;
    // A reversal closes first, so that the new position is sized with the result just realised.
    if (dir != 0) close(now);
    if (want != 0) {
      entry = now;
      // The whole equity is spent: 102000 at a price of 102 buys 1000 units. An account at or
      // below zero buys none, where a negative size would turn the position around.
      qty = std::max(init + realized, 0.0) / now;
      dir = want;
    }
  }
};

// Reads the joint action as a number in base 3, with symbol 0 as the lowest digit; 0 is flat, 1
// long and 2 short. Action 7 is 1 + 2 x 3, so symbol 0 goes long and symbol 1 short.
int digit_signal(std::uint64_t joint, std::size_t i) {
  for (std::size_t k = 0; k < i; ++k) joint /= 3;
  const auto d = joint % 3;
  return d == 1 ? 1 : d == 2 ? -1 : 0;
}

// For each symbol in turn, the w bars before t with five values each, then two values for the
// whole basket. Two symbols with a window of 10 give 2 x 10 x 5 + 2 = 102 inputs. t must be at
// least w, since t - w is unsigned.
std::vector<double> basket_observation(const std::vector<std::vector<Bar>>& series, std::size_t t, std::size_t w) {
  std::vector<double> o;
  for (const auto& bars : series) {
    // Prices are measured against the latest close in the window, so the last bar's close is
    // always 0 and symbols with different price levels look alike.
    const double c = bars[t - 1].close;
    for (std::size_t i = t - w; i < t; ++i)
      for (double v : {bars[i].open / c - 1, bars[i].high / c - 1, bars[i].low / c - 1, bars[i].close / c - 1,
                       std::log(bars[i].volume + 1.0)})
        o.push_back(v);
  }
  // The two closing values are constants here, whatever positions are held.
  o.push_back(1.0);
  o.push_back(0.0);
  return o;
}

TEST_F(BasketServer, GoldenBasketBeforeAnyLearning) {
  start();
  const std::vector<std::vector<Bar>> series{wave(40, 100.0, 0), wave(40, 60.0, 3)};
  const json r = ok("/api/rl/train-multi", {{"symbols", {symbol("AAA", series[0]), symbol("BBB", series[1])}},
                                            {"episodes", 1},
                                            {"window_size", 10},
                                            {"hidden", 8},
                                            {"train_split", 1.0}});
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["n_symbols"], 2);
  EXPECT_EQ(r["n_actions"], 9);
  // A train_split of 1.0 keeps nothing back, so there is no held-out part to report on.
  EXPECT_TRUE(r["out_of_sample"].is_null());
  EXPECT_EQ(r["verdict"], "needs_more_training");
  EXPECT_EQ(r["minimum_recommended_episodes"], 50);
  EXPECT_FALSE(r.contains("common_span"));  // the files' hours agree: nothing was aligned away

  // 29 steps never fill a batch of 32: the archived weights are the generator's first draws.
  ChaCha12Rng rng(42);
  // 102 inputs as basket_observation builds them, 8 hidden and 3 x 3 = 9 joint actions. The
  // request names no seed, so 42 pins the default. The same generator goes on to draw the actions
  // below, so the network must be created first.
  const Mlp net = Mlp::create(102, 8, 9, rng);
  const json report = reports_file()[0];
  EXPECT_EQ(report["id"], r["report_id"]);
  // Compared without a tolerance: the weights must survive being written to JSON and read back to
  // the last bit.
  EXPECT_EQ(report["rl_model"]["w1"].get<std::vector<double>>(), net.w1);
  EXPECT_EQ(report["rl_model"]["w2"].get<std::vector<double>>(), net.w2);
  EXPECT_EQ(report["rl_model"]["n_out"], 9);

  // Epsilon stays 1: every joint action is the generator's next integer draw below 9.
  std::array<HandAccount, 2> acct;
  double episode = 0;
  // Starts once a full window lies behind t and stops while a next close exists: t runs from 10 to
  // 38, which is 29 steps.
  for (std::size_t t = 10; t + 1 < 40; ++t) {
    (void)rng.uniform53();
    // The uniform number drawn just before is thrown away, since with epsilon 1 it cannot change
    // the choice. It still has to be drawn, or the action draws would fall out of step with the
    // server's.
    const auto a = rng.index_below(9);
    // The basket's value is one capital of 100000 plus the gains of both symbols, not the sum of
    // two accounts.
    double v0 = 100000.0, v1 = 100000.0;
    for (std::size_t s = 0; s < 2; ++s) v0 += acct[s].equity(series[s][t].close) - 100000.0;
    // Positions change at the close of bar t and are valued at the close of t + 1, so the step's
    // reward comes from the position just chosen.
    for (std::size_t s = 0; s < 2; ++s) acct[s].go(digit_signal(a, s), series[s][t].close);
    for (std::size_t s = 0; s < 2; ++s) v1 += acct[s].equity(series[s][t + 1].close) - 100000.0;
    // The reward is the percentage change: from 100000 to 100500 adds 0.5.
    episode += 100.0 * ((v1 - v0) / v0);
  }
  ASSERT_EQ(r["reward_curve"].size(), 1u);
  EXPECT_DOUBLE_EQ(r["reward_curve"][0].get<double>(), episode);

  // In-sample: the greedy pass of those weights, one action count per symbol per step, closed at the end.
  std::array<HandAccount, 2> g;
  std::array<int, 3> counts{};
  std::vector<double> hidden(8), q(9);
  for (std::size_t t = 10; t + 1 < 40; ++t) {
    // The untrained network can be used here because no learning step changed the weights.
    net.forward(basket_observation(series, t, 10), hidden, q);
    const auto a = rl_greedy_index(q);
    for (std::size_t s = 0; s < 2; ++s) {
      const int sig = digit_signal(a, s);
      // Slots are flat, long and short, so signal -1 goes to slot 2.
      ++counts[sig == 1 ? 1 : sig == -1 ? 2 : 0];
      g[s].go(sig, series[s][t].close);
    }
  }
  double profit = 0;
  int trades = 0, wins = 0;
  for (std::size_t s = 0; s < 2; ++s) {
    // The last decision falls on bar 38, so a position may still be open; it is closed at the
    // close of bar 39 and counted as a trade.
    if (g[s].dir != 0) g[s].close(series[s].back().close);
    profit += g[s].realized;
    trades += g[s].trades;
    wins += g[s].wins;
  }
  const json& in = r["in_sample"];
  EXPECT_EQ(in["actions"], json({{"flat", counts[0]}, {"long", counts[1]}, {"short", counts[2]}}));
  EXPECT_EQ(counts[0] + counts[1] + counts[2], 2 * 29);
  // Equity is capital plus realised results: the same sum to the last few bits, far below a cent.
  EXPECT_NEAR(in["total_return"].get<double>(), profit / 200000.0, 1e-14);
  // The return is measured on both capitals, 200000, but the final capital is given on a base of
  // 100000: a profit of 1000 is a return of 0.005 and a final capital of 100500.
  EXPECT_NEAR(in["final_capital"].get<double>(), 100000.0 * (1 + profit / 200000.0), 1e-8);
  EXPECT_EQ(in["trades"], trades);
  // Win rate is in percent, and 0 rather than a division by zero when nothing was traded.
  EXPECT_DOUBLE_EQ(in["win_rate"].get<double>(), trades ? 100.0 * wins / trades : 0.0);
  EXPECT_EQ(in["sharpe"], 0.0);
  EXPECT_FALSE(in.contains("equity_curve"));

  // The report names the basket and keeps what a prediction needs to read the files again.
  EXPECT_EQ(report["name"], "RL Portfolio · 2 assets · 1 ep");
  EXPECT_EQ(report["dataset_name"], "AAA, BBB");
  EXPECT_EQ(report["kind"], "rl");
  EXPECT_EQ(report["validity"], "historical");
  EXPECT_EQ(report["sharpe"], 0.0);
  EXPECT_EQ(report["max_dd"], 0.0);
  // Either form is accepted, since a field left out and a null field mean the same to a reader of
  // the report.
  EXPECT_TRUE(!report.contains("costs") || report["costs"].is_null());
  EXPECT_TRUE(!report.contains("dataset_path") || report["dataset_path"].is_null());
  // The report gives percent points where the answer gives a fraction: 0.005 there is 0.5 here.
  EXPECT_NEAR(report["return_pct"].get<double>(), profit / 200000.0 * 100.0, 1e-12);
  EXPECT_EQ(report["strategy_config"],
            json({{"type", "rl_multi"},
                  {"symbols", {"AAA", "BBB"}},
                  {"symbol_paths",
                   {{{"name", "AAA"}, {"path", (work_.path() / "AAA.csv").string()}, {"features_path", nullptr}},
                    {{"name", "BBB"}, {"path", (work_.path() / "BBB.csv").string()}, {"features_path", nullptr}}}},
                  {"episodes", 1},
                  {"window_size", 10},
                  {"reward_type", "PortfolioReturn"}}));

  // The same request learns the same way twice, bit for bit.
  const json body{{"symbols", {symbol("AAA", wave(60, 100.0, 0)), symbol("BBB", wave(60, 60.0, 3))}},
                  {"episodes", 3},
                  {"window_size", 5},
                  {"hidden", 8},
                  {"train_split", 1.0},
                  {"seed", 9}};
  // Here each episode has 54 steps (60 bars, window 5), more than a batch of 32, so the learning
  // steps must repeat exactly as well as the draws.
  const json a = ok("/api/rl/train-multi", body), b = ok("/api/rl/train-multi", body);
  EXPECT_EQ(a["reward_curve"], b["reward_curve"]);
  EXPECT_EQ(a["in_sample"], b["in_sample"]);
  // The two newest reports are the two runs just made.
  EXPECT_EQ(reports_file()[0]["rl_model"], reports_file()[1]["rl_model"]);
}

TEST_F(BasketServer, SplitRefusalsWorkBoundAndOneTrainingAtATime) {
  start();
  // Each symbol splits at its own length; the held-out basket exists only when every symbol has both parts.
  const json held =
      ok("/api/rl/train-multi", {{"symbols", {symbol("L", wave(300, 100.0, 0)), symbol("S", wave(250, 50.0, 2))}},
                                 {"episodes", 1},
                                 {"hidden", 8}});
  // Sums the action counts. With the default window of 20, steps run from t = 20 while t + 1 is
  // below n, so a part of n bars gives n - 21 actions per symbol.
  const auto total = [](const json& e) { return e["flat"].get<int>() + e["long"].get<int>() + e["short"].get<int>(); };
  EXPECT_EQ(total(held["in_sample"]["actions"]), 2 * (200 - 21));  // shortest training part: 200 bars
  // 20 percent of 250 is 50 bars, so 29 steps and 58 actions for the two symbols.
  EXPECT_EQ(total(held["out_of_sample"]["actions"]), 2 * (50 - 21));
  const json whole =
      ok("/api/rl/train-multi", {{"symbols", {symbol("L", wave(300, 100.0, 0)), symbol("S", wave(100, 50.0, 2))}},
                                 {"episodes", 1},
                                 {"hidden", 8}});
  EXPECT_TRUE(whole["out_of_sample"].is_null());  // 100 gives 80/20: 20 is not above 21
  // With no held-out part the shorter symbol's 100 bars are all used for training: 79 steps, 158
  // actions.
  EXPECT_EQ(total(whole["in_sample"]["actions"]), 2 * (100 - 21));
  // A home-relative path is read from the home folder and recorded expanded.
  json home = symbol("H", wave(60, 100.0, 0));
  // Moved rather than copied, so the file can be found only if "~" is expanded to the HOME given
  // to the server.
  fs::rename(std::string(home["path"]), home_.path() / "H.csv");
  home["path"] = "~/H.csv";
  const json one = ok("/api/rl/train-multi", {{"symbols", {home}}, {"episodes", 1}});
  // One symbol leaves three joint actions, 3 to the power of 1.
  EXPECT_EQ(one["n_actions"], 3);
  EXPECT_EQ(reports_file()[0]["name"], "RL Portfolio · 1 assets · 1 ep");
  EXPECT_EQ(reports_file()[0]["strategy_config"]["symbol_paths"][0]["path"], (home_.path() / "H.csv").string());

  const std::size_t jobs = job_count();
  const json a = symbol("A", wave(60, 10.0, 0)), b = symbol("B", wave(60, 20.0, 1));
  json missing = a;
  missing["name"] = "M";
  missing["path"] = (work_.path() / "nope.csv").string();
  write_text(work_.path() / "E.csv", "timestamp,open,high,low,close,volume\n");
  const json empty{{"name", "E"}, {"path", (work_.path() / "E.csv").string()}};
  EXPECT_EQ(refused("/api/rl/train-multi", {{"symbols", json::array()}}, 400), "no symbols provided");
  // The five entries are also duplicates of each other and name a file that does not exist, so
  // this fixes the order of the checks: the count comes first.
  EXPECT_EQ(refused("/api/rl/train-multi", {{"symbols", {missing, missing, missing, missing, missing}}}, 400),
            "up to 4 symbols supported");
  EXPECT_EQ(refused("/api/rl/train-multi", {{"symbols", {a, b, a}}}, 400),
            "duplicate symbol 'A': each symbol can appear only once in a basket");
  // The symbol's name in front tells which of the three files could not be read.
  EXPECT_THAT(refused("/api/rl/train-multi", {{"symbols", {a, missing, b}}}, 400), StartsWith("M: "));
  EXPECT_EQ(refused("/api/rl/train-multi", {{"symbols", {a, empty}}}, 400),
            "E: " + (work_.path() / "E.csv").string() +
                ": the file holds no bars (it is empty or has a header but no data rows); a bar file needs at least "
                "one row of timestamp, open, high, low, close, volume");
  // A body without symbols has the wrong shape and gives 422, while the empty list above is well
  // formed and gives 400.
  EXPECT_EQ(call("/api/rl/train-multi", R"({"episodes":1})").status, 422);
  EXPECT_EQ(job_count(), jobs);  // none of these admitted a job
  // Sent without the key: the 401 has to come before the body is judged, which would itself be
  // refused.
  EXPECT_EQ(
      curl(*port_, "/api/rl/train-multi", {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", "{}"})
          .status,
      401);

  // Too short for the window: the admitted job fails with the trainer's text.
  EXPECT_EQ(refused("/api/rl/train-multi", {{"symbols", {a, b}}, {"window_size", 100}}, 400),
            "a symbol's series is too short for the chosen window_size");
  // Unlike the refusals above this one is found inside the job, so the job list grows by one.
  EXPECT_EQ(job_count(), jobs + 1);

  // The work bound, before admission: 4 symbols, widest hidden layer, 219 steps an episode.
  json four = json::array();
  for (int i = 0; i < 4; ++i) four.push_back(symbol(fmt::format("W{}", i), wave(300, 40.0 + i, i)));
  // 80 percent of 300 bars is 240, less 21 gives 219 steps; 402 is 4 symbols x 20 bars x 5 values
  // + 2, and 81 is 3 to the power of 4. The product is about 1.05e13, just over the limit of 1e13.
  const double work = 2000.0 * 219 * (402.0 * 512 + 512.0 * 81) * 97;
  EXPECT_EQ(refused("/api/rl/train-multi", {{"symbols", four}, {"episodes", 2000}, {"hidden", 512}}, 400),
            fmt::format("training too large: about {} multiply-adds, above the limit of {} (MERVO_RL_MAX_WORK); use "
                        "fewer episodes or symbols, or a smaller window_size or hidden",
                        plain_float(work), plain_float(1e13)));
  EXPECT_EQ(job_count(), jobs + 1);

  // A running basket training (held before its first episode until it is stopped) holds the one RL slot against
  // both kinds until cancelled.
  gates_.close("rl_train");
  // The request does not return until its job ends, so it runs on another thread while the slot is
  // tested.
  auto first = std::async(std::launch::async, [&] {
    return call("/api/rl/train-multi", json{{"symbols", {a, b}}, {"episodes", 2000}, {"hidden", 8}}.dump());
  });
  const std::string id = running_job("rl_train_multi");
  ASSERT_FALSE(id.empty());
  EXPECT_THAT(refused("/api/rl/train-multi", {{"symbols", {a}}}, 429),
              StartsWith(fmt::format("RL training is already running: {} (rl_train_multi, ", id)));
  // /api/rl/train is given a dataset here, so that the busy slot is the only reason left to refuse
  // it; the single-asset training further down uses it too.
  ok("/api/load-data", {{"path", a["path"]}});
  EXPECT_THAT(refused("/api/rl/train", {{"episodes", 1}}, 429), StartsWith("RL training is already running: "));
  call("/api/jobs/" + id + "/cancel", "{}");
  const HttpResult cancelled = first.get();
  EXPECT_EQ(cancelled.status, 400);
  EXPECT_THAT(cancelled.body, HasSubstr("Training cancelled "));
  const json result = json::parse(curl(*port_, "/api/jobs/" + id + "/result").body)["data"];
  // A cancelled job is recorded as failed, and its result can still be fetched afterwards.
  EXPECT_EQ(result["status"], "failed");

  // And a single-asset training holds it against a basket.
  auto single = std::async(std::launch::async, [&] { return call("/api/rl/train", R"({"episodes":2000})"); });
  const std::string sid = running_job("rl_train");
  ASSERT_FALSE(sid.empty());
  EXPECT_THAT(refused("/api/rl/train-multi", {{"symbols", {a}}}, 429),
              StartsWith(fmt::format("RL training is already running: {} (rl_train, ", sid)));
  call("/api/jobs/" + sid + "/cancel", "{}");
  EXPECT_EQ(single.get().status, 400);
  gates_.open("rl_train");
}

// Two hourly files whose bars start 500 hours apart: step i is the same hour for both symbols, the 1,500 shared
// hours are all that is traded, and the answer and the report say what was left out.
TEST_F(BasketServer, OffsetFilesTrainOnTheirSharedHoursAndSaySo) {
  start();
  const std::int64_t t0 = 1'700'000'000, shift = 500 * 3600;
  // Counted in hours from t0, the first file covers 0 to 1999 and the second 500 to 2499. They
  // share 500 to 1999, so one loses its first 500 bars and the other its last 500.
  const std::vector<Bar> a = wave(2000, 100.0, 0, t0), b = wave(2000, 60.0, 3, t0 + shift);
  json body{{"episodes", 1}, {"window_size", 10}, {"hidden", 8}, {"seed", 5}};
  body["symbols"] = {symbol("AAA", a), symbol("BBB", b)};
  const json r = ok("/api/rl/train-multi", body);
  ASSERT_TRUE(r.is_object());
  const json span{{"bars", 1500},
                  {"first_timestamp", t0 + shift},
                  {"last_timestamp", a.back().timestamp},
                  {"bars_dropped", {{"AAA", 500}, {"BBB", 500}}}};
  EXPECT_EQ(r["common_span"], span);
  const json report = reports_file()[0];
  EXPECT_EQ(report["strategy_config"]["common_span"], span);
  const auto total = [](const json& e) { return e["flat"].get<int>() + e["long"].get<int>() + e["short"].get<int>(); };
  // 80 percent of 1500 is 1200 and leaves 300. With a window of 10 each part loses 11 bars, giving
  // 1189 and 289 steps per symbol.
  EXPECT_EQ(total(r["in_sample"]["actions"]), 2 * (1200 - 11));  // the split is taken of the shared hours
  EXPECT_EQ(total(r["out_of_sample"]["actions"]), 2 * (300 - 11));

  // Exactly the training of two files cut by hand to those hours.
  body["symbols"] = {symbol("CUT_A", {a.begin() + 500, a.end()}), symbol("CUT_B", {b.begin(), b.begin() + 1500})};
  const json cut = ok("/api/rl/train-multi", body);
  EXPECT_FALSE(cut.contains("common_span"));
  for (const char* key : {"reward_curve", "in_sample", "out_of_sample", "best_episode_reward"})
    EXPECT_EQ(r[key], cut[key]) << key;
  // Index 0 is now the report of the cut files; `report` was read earlier and still holds the
  // first training.
  EXPECT_EQ(reports_file()[0]["rl_model"], report["rl_model"]);

  // The prediction reads the same files and ends both windows at the last shared hour.
  const json predicted = ok("/api/rl/predict-multi", {{"id", r["report_id"]}});
  // The second file runs on for 500 more hours, but the prediction may not go past the last hour
  // that both have.
  EXPECT_EQ(predicted["as_of_timestamp"], a.back().timestamp);
  json cut_predicted = ok("/api/rl/predict-multi", {{"id", cut["report_id"]}});
  // The names are the one intended difference, so they are made equal before the signals are
  // compared.
  for (std::size_t s = 0; s < 2; ++s) cut_predicted["signals"][s]["symbol"] = s == 0 ? "AAA" : "BBB";
  for (const char* key : {"action_index", "as_of_timestamp", "signals"}) EXPECT_EQ(predicted[key], cut_predicted[key]);
}

TEST_F(BasketServer, TooFewSharedHoursAreRefusedWithTheFiguresBeforeAnyJob) {
  start();
  const std::int64_t t0 = 1'700'000'000, h = 3600;
  const json a = symbol("AAA", wave(60, 100.0, 0, t0));
  const std::size_t jobs = job_count();
  // AAA covers hours 0 to 59 and BBB 45 to 104, so they share 45 to 59: 15 hours, with 45 bars
  // dropped from each.
  EXPECT_EQ(refused("/api/rl/train-multi", {{"symbols", {a, symbol("BBB", wave(60, 60.0, 3, t0 + 45 * h))}}}, 400),
            fmt::format("the symbols share only 15 bar timestamps, from {} to {} (bars dropped: AAA 45, BBB 45): "
                        "training with window_size 20 needs more than 21 shared bars",
                        format_utc_datetime(t0 + 45 * h), format_utc_datetime(t0 + 59 * h)));
  // BBB starts at hour 60, one hour after AAA's last bar, so not one timestamp is shared and the
  // text lists each file's own span instead.
  EXPECT_EQ(refused("/api/rl/train-multi", {{"symbols", {a, symbol("BBB", wave(30, 60.0, 3, t0 + 60 * h))}}}, 400),
            fmt::format("the symbols share no bar timestamp (AAA: 60 bars from {} to {}; BBB: 30 bars from {} to {}): "
                        "training with window_size 20 needs more than 21 shared bars",
                        format_utc_datetime(t0), format_utc_datetime(t0 + 59 * h), format_utc_datetime(t0 + 60 * h),
                        format_utc_datetime(t0 + 89 * h)));
  EXPECT_EQ(job_count(), jobs);
  // 22 shared hours are enough for a window of 20; too few for a held-out part, so all of them train.
  const json r = ok("/api/rl/train-multi",
                    {{"symbols", {a, symbol("BBB", wave(60, 60.0, 3, t0 + 38 * h))}}, {"episodes", 1}, {"hidden", 8}});
  // Hours 38 to 59 are 22 bars, the smallest number above 21, which leaves a single training step.
  EXPECT_EQ(r["common_span"]["bars"], 22);
  EXPECT_TRUE(r["out_of_sample"].is_null());
}

// A features file is read where the loader reads one: for a .chunk symbol a missing file is that symbol's refusal;
// beside a CSV symbol, which holds its own feature columns, any features file is refused.
TEST_F(BasketServer, FeaturesFileOfChunkSymbolsIsCheckedAndOfCsvSymbolsRecorded) {
  start();
  const fs::path chunk = work_.path() / "C.chunk";
  const std::vector<Bar> bars = wave(60, 30.0, 4);
  ASSERT_TRUE(write_bar_chunk(chunk, bars));
  // Only the path is made up here; no such file is written.
  const fs::path missing = work_.path() / "C.fchunk";
  const json a = symbol("A", wave(60, 10.0, 0));
  const std::size_t jobs = job_count();
  EXPECT_EQ(
      refused("/api/rl/train-multi",
              {{"symbols", {a, {{"name", "C"}, {"path", chunk.string()}, {"features_path", missing.string()}}}}}, 400),
      fmt::format("C: Cannot open '{}': No such file or directory (os error 2)", missing.string()));
  // The same file named home-relative: the message names the expanded path.
  fs::copy_file(chunk, home_.path() / "C.chunk");
  // The .chunk itself was copied to the home folder, so the features file is the only one that
  // cannot be opened.
  EXPECT_EQ(
      refused("/api/rl/train-multi",
              {{"symbols", {{{"name", "C"}, {"path", "~/C.chunk"}, {"features_path", "~/C.fchunk"}}, a}}}, 400),
      fmt::format("C: Cannot open '{}': No such file or directory (os error 2)", (home_.path() / "C.fchunk").string()));
  EXPECT_EQ(job_count(), jobs);

  // A CSV holds its own feature columns: a features file beside a CSV symbol would be taken and never read, so it is
  // refused by the loader as on every other path, naming both files.
  json csv = symbol("B", wave(60, 20.0, 1));
  // This file does not exist, yet the refusal is about the pairing with a CSV, so that is judged
  // before any attempt to open it.
  csv["features_path"] = "~/nowhere.fchunk";
  EXPECT_EQ(refused("/api/rl/train-multi", {{"symbols", {{{"name", "C"}, {"path", chunk.string()}}, csv}}}, 400),
            fmt::format("B: '{}' is a CSV, which holds its own feature columns: the feature file '{}' is read only "
                        "beside a .chunk",
                        csv["path"].get<std::string>(), (home_.path() / "nowhere.fchunk").string()));
  EXPECT_EQ(job_count(), jobs);

  // Without the features file the .chunk trains beside the CSV symbol.
  csv.erase("features_path");
  const json r = ok("/api/rl/train-multi",
                    {{"symbols", {{{"name", "C"}, {"path", chunk.string()}}, csv}}, {"episodes", 1}, {"hidden", 8}});
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["n_symbols"], 2);
  const json paths = reports_file()[0]["strategy_config"]["symbol_paths"];
  EXPECT_EQ(paths[0], json({{"name", "C"}, {"path", chunk.string()}, {"features_path", nullptr}}));
  // A symbol without a features file is recorded with an explicit null, for the CSV as well as for
  // the .chunk.
  EXPECT_EQ(paths[1]["features_path"], nullptr);
}

// Posts "open" once the stream is connected, so the test can hold back the training until the page
// is listening. It then notes each progress event, and on RL_TRAINED closes the stream and posts
// the whole list after "done:". The key written in the script must stay equal to kKey, or the
// posts are refused.
const char* kBasketEventsPage = R"(<!doctype html><html><body><script>
const post = (action) => fetch('/api/ui-action', {method: 'POST',
  headers: {'Content-Type': 'application/json', 'x-api-key': 'basket-test-key'}, body: JSON.stringify({action})});
const seen = [];
const stream = new EventSource('/api/events');
stream.onopen = () => post('open');
stream.onmessage = (e) => {
  const m = JSON.parse(e.data);
  if (m.type === 'RL_PROGRESS') seen.push(m.type + ':' + m.episode + '/' + m.total);
  if (m.type === 'RL_TRAINED') {
    seen.push([m.type, m.n_symbols, m.n_actions, m.episodes, m.report_id].join(':'));
    stream.close();
    post('done:' + seen.join(','));
  }
};
</script></body></html>
)";

TEST_F(BasketServer, ChromiumSeesBasketProgressThenCompletion) {
  if (chromium_executable().empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh)";
  fs::create_directories(work_.path() / "dist");
  // start() runs the server in work_, so this file is the page it serves at /.
  write_text(work_.path() / "dist/index.html", kBasketEventsPage);
  start();
  // Declared before the browser so that the profile folder outlives it.
  TempDir browser_dir;
  auto browser = open_headless_page("http://127.0.0.1:" + std::to_string(*port_) + "/", browser_dir.path());
  // Training must not start before the page listens, or the first progress event could be missed.
  ASSERT_TRUE(wait_for_action(*port_, "open"));
  const json r =
      ok("/api/rl/train-multi", {{"symbols", {symbol("X", wave(60, 10.0, 0)), symbol("Y", wave(60, 20.0, 1))}},
                                 {"episodes", 2},
                                 {"window_size", 5},
                                 {"hidden", 8}});
  ASSERT_TRUE(r.is_object());
  const auto done = wait_for_action(*port_, "done:");
  ASSERT_TRUE(done);
  // Two episodes give two progress events in order, then 2 symbols, 9 joint actions, 2 episodes
  // and the id of the saved report.
  EXPECT_EQ(*done,
            fmt::format("done:RL_PROGRESS:1/2,RL_PROGRESS:2/2,RL_TRAINED:2:9:2:{}", r["report_id"].get<std::string>()));
}

TEST_F(BasketServer, StartRefusesAWorkLimitThatIsNotAPositiveNumber) {
  // Besides plain text, zero and a negative number, "1e13x" checks that a valid number followed by
  // other characters is refused as a whole.
  for (const char* bad : {"abc", "0", "-5", "1e13x"}) {
    // Built directly instead of through start(), which asserts that a port is announced; here the
    // process has to exit with an error.
    ZephProcess p({"run", "--port", "0"},
                  {{"HOME", home_.path().string()},
                   {"XDG_DATA_HOME", (home_.path() / "data").string()},
                   {"MERVO_RL_MAX_WORK", bad}},
                  work_.path());
    const auto status = p.wait_exit();
    ASSERT_TRUE(status) << bad;
    EXPECT_NE(*status, 0) << bad;
    EXPECT_THAT(p.err() + p.out(), HasSubstr("MERVO_RL_MAX_WORK must be a positive number")) << bad;
  }
  // With a limit of 1000 even one episode on one symbol is too much, which shows that the variable
  // is really applied.
  start({{"MERVO_RL_MAX_WORK", "1000"}});
  EXPECT_THAT(refused("/api/rl/train-multi", {{"symbols", {symbol("A", wave(60, 10.0, 0))}}, {"episodes", 1}}, 400),
              StartsWith("training too large: about "));
}

TEST_F(BasketServer, DivergenceAndAFailedSaveArchiveNothing) {
  start();
  // One symbol whose prices swing by 600 orders of magnitude, on the calm one's hours: the network cannot stay
  // finite.
  std::vector<Bar> wild = wave(40, 50.0, 0);
  for (std::size_t i = 0; i < wild.size(); ++i) {
    // Dividing one bar's price by the next one's gives 1e600, far above the largest double of
    // about 1.8e308, so the network's inputs become infinite.
    const double p = i % 2 ? 1e-300 : 1e300;
    wild[i] = Bar{wild[i].timestamp, p, p, p, p, 0.0};
  }
  const json calm = symbol("CALM", wave(40, 50.0, 0));
  // 40 bars with a window of 5 give 34 steps an episode, enough to fill a batch of 32, so the
  // weights are really updated and can go bad.
  EXPECT_EQ(
      refused("/api/rl/train-multi",
              {{"symbols", {calm, symbol("WILD", wild)}}, {"window_size", 5}, {"episodes", 2}, {"train_split", 1.0}},
              400),
      "training diverged: the trained network has non-finite weights; lower lr or check the data's price scale");
  // Either no file was written or it holds an empty list; both mean that nothing was archived.
  EXPECT_FALSE(fs::exists(store() / "reports.json") && !reports_file().empty());

  // One good save first, so the list has an entry that must outlast the failure below.
  ok("/api/rl/train-multi", {{"symbols", {calm}}, {"window_size", 5}, {"episodes", 1}});
  ASSERT_EQ(reports_file().size(), 1u);
  // The store folder becomes a plain file: every write fails, and the list keeps only what was saved.
  fs::rename(store(), home_.path() / "data" / "moved");
  write_text(store(), "not a folder");
  // 500 rather than 400: the request was fine and the training finished, but the server could not
  // store it.
  EXPECT_THAT(refused("/api/rl/train-multi", {{"symbols", {calm}}, {"window_size", 5}, {"episodes", 1}}, 500),
              StartsWith("Training completed, but the model could not be saved: "));
  // The reports file is no longer at its path, so this is the list the server holds, and the
  // unsaved model must not be in it.
  EXPECT_EQ(json::parse(curl(*port_, "/api/reports").body)["data"].size(), 1u);
}

TEST_F(BasketServer, PredictMultiFromStoredFilesAndFromRequestBars) {
  const std::vector<std::vector<Bar>> series{wave(50, 100.0, 0), wave(45, 60.0, 3)};
  {
    // A single-asset model and a basket whose outputs do not match its symbols, beside the trained one.
    std::vector<Report> seeded(3);
    RlModel m;
    // The sizes agree with the weights below: 13 inputs x 1 hidden unit give 13 values in w1, 1 x
    // 3 outputs give 3 in w2, and there is one bias per hidden unit and per output.
    m.n_in = 13, m.n_h = 1, m.n_out = 3, m.window_size = 2, m.reward_type = "PortfolioReturn";
    m.w1.assign(13, 0.1), m.b1 = {0.0}, m.w2 = {1, 2, 3}, m.b2 = {0, 0, 0};
    seeded[0].id = "rpt_single", seeded[0].kind = "rl", seeded[0].rl_model = m;
    seeded[1].id = "rpt_mismatch", seeded[1].kind = "rl", seeded[1].rl_model = m;
    // Two symbols would need 3 x 3 = 9 outputs, and this model has 3.
    seeded[1].strategy_config = json{{"symbols", {"X", "Y"}}};
    seeded[2].id = "rpt_nan", seeded[2].kind = "rl", seeded[2].rl_model = m;
    // A single weight that is not a number is enough for the whole model to be refused as
    // malformed.
    seeded[2].rl_model->w1[0] = std::nan("");
    seeded[2].strategy_config = json{{"symbols", {"X"}}};
    fs::create_directories(store());
    ASSERT_TRUE(persist_reports_durable(seeded, store() / "reports.json"));
  }
  start();
  const json trained = ok("/api/rl/train-multi", {{"symbols", {symbol("AAA", series[0]), symbol("BBB", series[1])}},
                                                  {"episodes", 2},
                                                  {"window_size", 5},
                                                  {"hidden", 8},
                                                  {"train_split", 1.0}});
  const std::string id = trained["report_id"];
  const json stored = reports_file()[0]["rl_model"];
  RlModel model;
  // The network is rebuilt from the stored report, so the hand calculation uses the very weights
  // the server will load.
  model.n_in = stored["n_in"], model.n_h = stored["n_h"], model.n_out = stored["n_out"];
  model.w1 = stored["w1"].get<std::vector<double>>(), model.b1 = stored["b1"].get<std::vector<double>>();
  model.w2 = stored["w2"].get<std::vector<double>>(), model.b2 = stored["b2"].get<std::vector<double>>();
  ASSERT_EQ(model.n_out, 9u);

  // By hand: both windows end at the last hour both files have, AAA's bar 44 (both kept series are 6 bars long).
  const std::vector<std::vector<Bar>> kept{{series[0].begin() + 39, series[0].begin() + 45},
                                           {series[1].end() - 6, series[1].end()}};
  // With t = 6 and w = 5 the observation covers the last five of the six bars, including the
  // newest one, bar 44, whose close is the reference for prices.
  const std::vector<double> q = rl_q_values(model, basket_observation(kept, 6, 5));
  const std::size_t best = rl_greedy_index(q);
  auto signal_of = [&](std::size_t s) {
    const int v = digit_signal(best, s);
    return json{{"action", v == 1    ? "long"
                           : v == -1 ? "short"
                                     : "flat"},
                {"signal", v},
                {"symbol", s == 0 ? "AAA" : "BBB"}};
  };
  // The whole answer is compared, so a field added to it or left out makes the test fail.
  const json want{{"action_index", best},
                  {"as_of_timestamp", series[1].back().timestamp},
                  {"model", "RL Portfolio · 2 assets · 2 ep"},
                  {"report_id", id},
                  {"signals", {signal_of(0), signal_of(1)}},
                  {"window_size", 5}};
  EXPECT_EQ(ok("/api/rl/predict-multi", {{"id", id}}), want);

  // Each bar becomes an array of six numbers: timestamp, open, high, low, close, volume.
  auto bars_of = [](const std::vector<Bar>& bars) {
    json out = json::array();
    for (const Bar& b : bars) out.push_back({b.timestamp, b.open, b.high, b.low, b.close, b.volume});
    return out;
  };
  const json given{{"name", "BBB"}, {"bars", bars_of(series[1])}}, extra{{"name", "ZZZ"}, {"bars", json::array()}},
      first{{"name", "AAA"}, {"bars", bars_of(series[0])}},
      repeated{{"name", "AAA"}, {"bars", bars_of(wave(20, 5.0, 1))}};
  // The bars arrive as BBB, ZZZ, AAA and a second AAA. The answer must still follow the model's
  // own order, ignore the unknown ZZZ, although it has no bars, and use the first AAA.
  EXPECT_EQ(ok("/api/rl/predict-multi", {{"id", id}, {"symbols", {given, extra, first, repeated}}}), want);

  struct Refusal {
    json body;
    int status;
    std::string message;
  };
  // Bars sent without timestamps cannot be put in time order: they pair as given, each ending at its own last one.
  auto untimed = [](const std::vector<Bar>& bars) {
    json out = json::array();
    for (const Bar& b : bars)
      out.push_back({{"open", b.open}, {"high", b.high}, {"low", b.low}, {"close", b.close}, {"volume", b.volume}});
    return out;
  };
  const json as_given =
      ok("/api/rl/predict-multi",
         {{"id", id},
          {"symbols",
           {{{"name", "AAA"}, {"bars", untimed(series[0])}}, {{"name", "BBB"}, {"bars", untimed(series[1])}}}}});
  // AAA now ends at its own bar 49 while BBB ends at bar 44; with timestamps both would have ended
  // at bar 44.
  const std::vector<std::vector<Bar>> ends{{series[0].end() - 6, series[0].end()}, kept[1]};
  EXPECT_EQ(as_given["action_index"], rl_greedy_index(rl_q_values(model, basket_observation(ends, 6, 5))));
  // Without timestamps there is no hour to name, so 0 is given.
  EXPECT_EQ(as_given["as_of_timestamp"], 0);

  // Five bars, one fewer than the window of 5 plus 1 that the model needs.
  const json three{{"name", "AAA"}, {"bars", bars_of(wave(5, 1.0, 0))}};
  // Starts at AAA's bar 47, so only bars 47, 48 and 49 are shared: AAA loses 47 bars and BBB 17 of
  // its 20.
  const json late{{"name", "BBB"}, {"bars", bars_of(wave(20, 1.0, 0, series[0][47].timestamp))}};
  // rpt_mismatch appears twice on purpose: with bars sent it gets as far as the check of its
  // outputs, and without them it already fails because it has no stored path.
  const Refusal refusals[] = {
      {{{"id", "RPT_X"}}, 404, "report 'RPT_X' not found"},
      {{{"id", "rpt_single"}}, 400, "not a multi-asset model"},
      {{{"id", id}, {"symbols", json::array()}}, 400, "missing bars for symbol 'AAA'"},
      {{{"id", id}, {"symbols", {three, given}}}, 400, "'AAA': need at least 6 bars, got 5"},
      {{{"id", id}, {"symbols", {first, late}}},
       400,
       fmt::format("the symbols share only 3 bar timestamps, from {} to {} (bars dropped: AAA 47, BBB 17): the "
                   "model's window needs 6 shared bars",
                   format_utc_datetime(series[0][47].timestamp), format_utc_datetime(series[0][49].timestamp))},
      {{{"id", "rpt_mismatch"},
        {"symbols", {{{"name", "X"}, {"bars", bars_of(series[0])}}, {{"name", "Y"}, {"bars", bars_of(series[1])}}}}},
       400,
       "model action space does not match symbol count"},
      {{{"id", "rpt_mismatch"}}, 400, "no stored dataset path for symbol 'X'"},
  };
  for (const Refusal& r : refusals) EXPECT_EQ(refused("/api/rl/predict-multi", r.body, r.status), r.message) << r.body;
  EXPECT_THAT(refused("/api/rl/predict-multi", {{"id", "rpt_nan"}}, 400), HasSubstr("malformed"));

  // A stored file that has gone answers the loader's message.
  fs::remove(work_.path() / "BBB.csv");
  // The same id was answered from this file earlier, so the refusal shows that the files are read
  // anew for each prediction.
  EXPECT_THAT(refused("/api/rl/predict-multi", {{"id", id}}, 400), HasSubstr("BBB.csv"));
}

}  // namespace
}  // namespace zeph::testing
