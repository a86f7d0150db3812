// The research autopilot as users meet it: `zeph run --port 0` with an API key and a scratch data folder, runs
// started and followed with curl, the research events read by headless Chromium's EventSource, uploads of CSV
// bodies, and the run store across a restart.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "autopilot/hypotheses.h"
#include "base/json_writer.h"
#include "data/provenance.h"
#include "engine/settings_registry.h"
#include "fakes/headless_browser.h"
#include "server/research_run.h"
#include "test_support.h"
#include "zeph_process.h"

namespace zeph::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr const char* kKey = "k3y";

// The page collects this server's research events and posts them back once a run's verdict or failure arrived.
constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>autopilot</title></head><body><script>
const post = (action) => fetch('/api/ui-action', {method: 'POST',
  headers: {'Content-Type': 'application/json', 'x-api-key': 'k3y'}, body: JSON.stringify({action})});
const seen = [];
const stream = new EventSource('/api/events');
stream.onopen = () => post('page_ready');
stream.onmessage = (e) => {
  const m = JSON.parse(e.data);
  if (m.type !== 'AGENT_RESEARCH_EVENT' || m.source !== 'autopilot') return;
  seen.push(m);
  if (m.event_type === 'autopilot_verdict' || m.event_type === 'autopilot_failed') {
    stream.close();
    post('events:' + JSON.stringify(seen));
  }
};
</script></body></html>
)";

struct Csv {
  std::vector<std::int64_t> ts;
  std::vector<double> close;
};

Csv read_csv(const fs::path& p) {
  Csv c;
  std::istringstream in(slurp(p));
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> f;
    std::stringstream ls(line);
    for (std::string cell; std::getline(ls, cell, ',');) f.push_back(cell);
    c.ts.push_back(std::stoll(f[0]));
    c.close.push_back(std::stod(f[4]));
  }
  return c;
}

double pstd(const std::vector<double>& v, std::size_t from, std::size_t to) {
  if (from >= to) return 0.0;
  double m = 0;
  for (std::size_t i = from; i < to; ++i) m += v[i];
  m /= static_cast<double>(to - from);
  double s = 0;
  for (std::size_t i = from; i < to; ++i) s += (v[i] - m) * (v[i] - m);
  return std::sqrt(s / static_cast<double>(to - from));
}

// The profile's numbers from the file itself.
void expect_profile_of(const json& p, const Csv& c) {
  std::vector<std::int64_t> d;
  for (std::size_t i = 1; i < c.ts.size(); ++i)
    if (c.ts[i] > c.ts[i - 1]) d.push_back(c.ts[i] - c.ts[i - 1]);
  std::vector<std::int64_t> sorted = d;
  std::sort(sorted.begin(), sorted.end());
  const std::int64_t typical = sorted[sorted.size() / 2];
  std::int64_t missing = 0;
  for (auto x : d) missing += std::max<std::int64_t>(x / typical - 1, 0);
  std::vector<double> r;
  for (std::size_t i = 1; i < c.close.size(); ++i)
    if (c.close[i - 1] > 0) r.push_back(c.close[i] / c.close[i - 1] - 1);
  EXPECT_EQ(p["bars"], c.ts.size());
  EXPECT_EQ(p["start_time"], c.ts.front());
  EXPECT_EQ(p["end_time"], c.ts.back());
  EXPECT_EQ(p["missing_intervals"], missing);
  EXPECT_EQ(p["data_quality"], missing ? "gaps_detected" : "ok");
  EXPECT_DOUBLE_EQ(p["return_volatility_per_bar"].get<double>(), pstd(r, 0, r.size()));
  EXPECT_DOUBLE_EQ(p["first_half_volatility"].get<double>(), pstd(r, 0, r.size() / 2));
  EXPECT_DOUBLE_EQ(p["second_half_volatility"].get<double>(), pstd(r, r.size() / 2, r.size()));
  EXPECT_DOUBLE_EQ(p["trend_return_pct"].get<double>(), (c.close.back() / c.close.front() - 1) * 100);
  EXPECT_TRUE(p["ohlcv_available"].get<bool>());
  EXPECT_TRUE(p["volume_available"].get<bool>());
  const auto cols = p["columns"].get<std::vector<std::string>>();
  EXPECT_TRUE(std::is_sorted(cols.begin(), cols.end()));
  for (const char* k :
       {"ATR_14",      "BB_Lower", "BB_Middle", "BB_Upper", "EMA_12",    "EMA_26",  "MACD",    "MACD_Hist",
        "MACD_Signal", "ROC_10",   "RSI_14",    "SMA_20",   "SMA_50",    "Stoch_D", "Stoch_K", "Volume_SMA_20",
        "close",       "high",     "low",       "open",     "timestamp", "volume"})
    EXPECT_NE(std::find(cols.begin(), cols.end(), k), cols.end()) << k;
}

double num(const json& o, const char* k, double fallback) {
  return o.is_object() && o.contains(k) && o[k].is_number() ? o[k].get<double>() : fallback;
}

// The screening gates, written out again from their thresholds.
std::string screen_of(const json& m) {
  if (m.value("valid", false) != true) return m.value("error", std::string("invalid strategy"));
  const auto trades = m["trades"].is_number_integer() ? m["trades"].get<std::int64_t>() : 0;
  if (trades < 30) return fmt::format("Too few trades: {} < 30", trades);
  if (num(m, "return_pct", 0) <= 0) return fmt::format("Non-positive net return: {:.2f}%", num(m, "return_pct", 0));
  if (num(m, "sharpe", -INFINITY) < 0.25)
    return fmt::format("Weak backtest Sharpe: {:.2f} < 0.25", num(m, "sharpe", -INFINITY));
  if (num(m, "max_drawdown_pct", 100) > 40)
    return fmt::format("Excessive max drawdown: {:.2f}% > 40%", num(m, "max_drawdown_pct", 100));
  return "Passed explicit cheap-screen gates";
}

std::string class_of(const json& m) {
  const json wf = m.value("walk_forward", json::object()), mc = m.value("monte_carlo", json::object());
  if (wf.contains("error") || mc.contains("error")) return "WATCH";
  const double wfe = num(wf, "wfe", 0), oos = num(wf, "avg_oos_return", 0), pos = num(wf, "oos_positive_pct", 0);
  const double p05 = num(mc, "return_p05", -100), ruin = num(mc, "risk_of_ruin_pct", 100);
  if (pos < 50 || oos <= 0 || wfe < 0.3) return "OVERFIT";
  if (ruin > 5 || p05 <= 0 || num(m, "trades", 0) < 50 || pos < 60 || wfe < 0.5) return "WATCH";
  return "PROMOTED";
}

// Each entry names its hypothesis and carries that hypothesis's strategy document as backtested.
void expect_entries_explained(const json& run) {
  const auto hyps = quick_hypotheses();
  std::set<std::string> ids;
  for (const json& e : run["hypotheses"]) {
    const json& m = e["metrics"];
    const std::string id = e["id"];
    ids.insert(id);
    const json& h = hyps.at(std::stoul(id.substr(1)) - 1);
    json doc = m["strategy_json"];
    EXPECT_EQ(doc["autopilot_hypothesis_id"], id);
    EXPECT_EQ(doc["autopilot_title"], h["title"]);
    EXPECT_EQ(e["title"], h["title"]);
    doc.erase("autopilot_hypothesis_id");
    doc.erase("autopilot_title");
    EXPECT_EQ(doc, h["strategy_json"]) << id;
    EXPECT_EQ(m["valid"], true) << id << " " << m;
    if (e["stage"] == "screening") {
      EXPECT_EQ(e.size(), 6u);
      const std::string reason = screen_of(m);
      EXPECT_EQ(e["reason"], reason) << id;
      EXPECT_EQ(e["classification"], reason == "Passed explicit cheap-screen gates" ? "CANDIDATE" : "REJECTED");
    } else {
      EXPECT_EQ(e["stage"], "robustness");
      EXPECT_EQ(screen_of(m), "Passed explicit cheap-screen gates") << id;
      EXPECT_EQ(e["classification"], class_of(m)) << id << " " << m;
      EXPECT_TRUE(e["evidence_score"]["total"].is_number());
    }
  }
  EXPECT_EQ(ids.size(), 12u);
}

std::vector<std::string> event_types(const json& events) {
  std::vector<std::string> out;
  for (const json& e : events) out.push_back(e["event_type"]);
  return out;
}

class AutopilotServer : public ::testing::Test {
 protected:
  fs::path store() const { return home_.path() / "data" / "mervo"; }
  fs::path runs_file() const { return store() / "research_runs.json"; }

  void start(bool api_only = true) {
    proc_.reset();
    std::vector<std::string> args = {"run", "--port", "0"};
    if (api_only) args.push_back("--api-only");
    proc_ = std::make_unique<ZephProcess>(args,
                                          EnvOverrides{{"HOME", home_.path().string()},
                                                       {"XDG_DATA_HOME", (home_.path() / "data").string()},
                                                       {"MERVO_MNEMA", "off"},
                                                       {"MERVO_API_KEY", kKey},
                                                       gates_.env()},
                                          work_.path());
    port_ = proc_->wait_for_port();
    ASSERT_TRUE(port_) << proc_->out() << proc_->err();
  }
  HttpResult send(const std::string& method, const std::string& path, const std::string& body = "",
                  std::vector<std::string> more = {}) {
    std::vector<std::string> a = {"-X", method};
    if (!body.empty()) {
      a.insert(a.end(), {"--data-binary", body});
      if (body[0] != '@') a.insert(a.end(), {"-H", "Content-Type: application/json"});
    }
    a.insert(a.end(), more.begin(), more.end());
    return curl(*port_, path, a);
  }
  HttpResult post(const std::string& path, const std::string& body, std::vector<std::string> more = {}) {
    more.insert(more.end(), {"-H", std::string("x-api-key: ") + kKey});
    return send("POST", path, body, more);
  }
  json data_of(const HttpResult& r) {
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 500);
    return r.status == 200 ? json::parse(r.body)["data"] : json();
  }
  std::string message_of(const HttpResult& r) {
    const json e = json::parse(r.body, nullptr, false);
    return e.is_object() ? e.value("message", std::string()) : r.body;
  }
  json list() { return data_of(send("GET", "/api/research/autopilot")); }
  json detail(const std::string& id) { return data_of(send("GET", "/api/research/autopilot/" + id)); }
  // Polls the detail route until the run ends; the phases it passed through, in order of first sight.
  json wait_done(const std::string& id, std::vector<std::string>* phases = nullptr) {
    json run;
    std::int64_t last_update = 0;
    // The run's own budget (300 s) ends it; the bound only keeps a broken build from hanging.
    for (const auto until = std::chrono::steady_clock::now() + 600s; std::chrono::steady_clock::now() < until;) {
      run = detail(id);
      EXPECT_GE(run["updated_at"].get<std::int64_t>(), last_update);
      last_update = run["updated_at"];
      const std::string phase = run["progress"].value("phase", "");
      if (phases && (phases->empty() || phases->back() != phase)) phases->push_back(phase);
      if (run["status"] == "completed" || run["status"] == "failed") return run;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "run " << id << " never ended: " << run.dump().substr(0, 500);
    return run;
  }
  std::optional<std::string> wait_for_action(const std::string& prefix, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto res = curl(*port_, "/api/ui_commands");
      if (res.status == 200)
        for (const auto& a : json::parse(res.body, nullptr, false))
          if (a.is_string() && a.get<std::string>().starts_with(prefix)) return a.get<std::string>();
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }
  // The pretty file equals the list route, and our own reader and writer reproduce it byte for byte.
  void expect_file_is_the_list() {
    const std::string text = slurp(runs_file());
    EXPECT_EQ(json::parse(text), list());
    auto runs = read_research_runs(text);
    ASSERT_TRUE(runs) << runs.error().text_with_path();
    EXPECT_EQ(to_json(*runs, JsonLayout::Pretty), text);
    EXPECT_THAT(text, HasSubstr("[\n  {\n    \"id\": \"rr_"));
  }

  TempDir home_;
  TempDir work_;
  TestGates gates_;
  std::unique_ptr<ZephProcess> proc_;
  std::optional<std::uint16_t> port_;
};

TEST_F(AutopilotServer, ResearchesTheLoadedDatasetToAnExplainedVerdict) {
  fs::create_directories(store());
  write_text(runs_file(), "[{\"id\": ");  // an unreadable store found at start is kept aside, not overwritten
  fs::create_directories(work_ / "dist");
  write_text(work_ / "dist/index.html", kPage);
  const fs::path data = work_ / "SPXUSDT_1d.csv";
  fs::copy_file(source_dir() / "examples/sp500.csv", data);
  start(false);
  EXPECT_THAT(proc_->err(), HasSubstr("research_runs.json"));
  EXPECT_EQ(list(), json::array());

  std::unique_ptr<BackgroundProcess> browser;
  TempDir browser_dir;
  if (!chromium_executable().empty()) {
    browser = open_headless_page("http://127.0.0.1:" + std::to_string(*port_) + "/", browser_dir.path());
    ASSERT_TRUE(wait_for_action("page_ready", 300s)) << browser->output();
  } else {
    ADD_FAILURE() << "chromium is not installed (scripts/install-deps.sh)";
  }

  data_of(post("/api/load-data", json{{"path", data.string()}}.dump()));
  const json queued = data_of(post("/api/research/autopilot", "{}"));
  const std::string id = queued["id"];
  EXPECT_THAT(id, ::testing::MatchesRegex("rr_[0-9]{13}_[0-9]+"));
  EXPECT_EQ(id_counter(id), 0u);
  EXPECT_EQ(queued["status"], "queued");
  EXPECT_TRUE(queued["dataset_path"].is_null());
  EXPECT_EQ(
      queued["progress"],
      json({{"completed", 0}, {"message", "Research queued"}, {"percent", 0}, {"phase", "queued"}, {"total", 6}}));
  // A queued run lists the recorded settings its request reads (the research costs by default) ...
  json requested = {{"units", "fraction_per_fill"}};
  for (const SettingSpec* s : route_settings(SettingRoute::Autopilot))
    if (s->recorded) requested[std::string(s->key)] = queued["costs"].value(std::string(s->key), json());
  EXPECT_EQ(queued["costs"], requested);
  EXPECT_EQ(queued["costs"]["commission"], 0.0005);
  EXPECT_EQ(queued["costs"]["slippage"], 0.0001);
  EXPECT_EQ(queued["created_at"], queued["updated_at"]);
  EXPECT_EQ(queued.size(), 23u);

  std::vector<std::string> phases;
  const json run = wait_done(id, &phases);
  ASSERT_EQ(run["status"], "completed") << run.dump().substr(0, 800);
  const std::vector<std::string> order = {"queued",     "dataset", "hypotheses", "screening",
                                          "robustness", "verdict", "complete"};
  auto at = order.begin();
  for (const auto& p : phases) {
    at = std::find(at, order.end(), p);
    EXPECT_NE(at, order.end()) << "phase out of order: " << p;
  }
  EXPECT_EQ(phases.back(), "complete");

  // ... and once it has laid them over the dataset's settings, every setting a report records, as a report would.
  for (const SettingSpec& setting : engine_settings()) {
    if (!setting.recorded) continue;
    const std::string key(setting.key);
    const json used = requested.contains(key) ? requested[key] : setting_json(setting, *setting_default(setting));
    EXPECT_EQ(run["costs"][key], used) << key;
  }
  for (const auto& [key, value] : run["costs"].items())
    EXPECT_TRUE(key == "units" || (find_setting(key) && find_setting(key)->recorded)) << key;

  EXPECT_EQ(run["dataset_path"], data.string());
  const json& profile = run["dataset_profile"];
  expect_profile_of(profile, read_csv(data));
  EXPECT_EQ(profile["symbol"], "SPXUSDT");
  EXPECT_EQ(profile["timeframe"], "1d");
  expect_entries_explained(run);

  // The S&P 500 daily bars give no survivor with these gates: the verdict says so plainly.
  std::uint64_t rejected = 0;
  for (const json& e : run["hypotheses"]) rejected += e["classification"] == "REJECTED";
  const json& summary = run["summary"];
  EXPECT_EQ(summary["hypotheses_generated"], 12);
  EXPECT_EQ(summary["hypotheses_rejected"], rejected);
  EXPECT_EQ(run["trace"][0],
            json({{"phase", "screening"}, {"rejected", rejected}, {"survived", 12 - rejected}, {"tested", 12}}));
  ASSERT_EQ(rejected, 12u) << "the example now has survivors: the robustness checks below no longer apply";
  EXPECT_EQ(run["trace"].size(), 1u);
  EXPECT_EQ(summary["candidates_validated"], 0);
  EXPECT_FALSE(summary.contains("frictionless_costs"));
  EXPECT_EQ(run["verdict"]["classification"], "NO_EDGE");
  EXPECT_EQ(run["verdict"]["headline"], "NO EDGE FOUND");
  EXPECT_EQ(run["verdict"]["disclaimer"], "This is a valid research result, not a system failure.");
  EXPECT_EQ(run["progress"]["message"], "No edge found");
  EXPECT_EQ(run["research_budget_used"]["screening_backtests"], 12);
  EXPECT_EQ(run["research_budget_used"]["validation_candidates"], 0);
  EXPECT_LE(summary["runtime_ms"], run["research_budget_used"]["runtime_ms"]);
  EXPECT_EQ(run["report_ids"], json::array());
  EXPECT_LE(run["started_at"], run["completed_at"]);
  EXPECT_EQ(detail(id), list()[0]);

  if (browser) {
    auto posted = wait_for_action("events:", 300s);
    ASSERT_TRUE(posted) << browser->output();
    const json events = json::parse(posted->substr(7));
    EXPECT_EQ(event_types(events),
              std::vector<std::string>({"autopilot_dataset_profiled", "autopilot_hypotheses_generated",
                                        "autopilot_screening_complete", "autopilot_verdict"}));
    for (const json& e : events) {
      EXPECT_EQ(e["run_id"], id);
      EXPECT_EQ(e["type"], "AGENT_RESEARCH_EVENT");
      EXPECT_GT(e["timestamp"].get<std::int64_t>(), run["created_at"].get<std::int64_t>() * 999);
    }
    const std::size_t generated = profile["columns"].size() - 6;
    EXPECT_EQ(events[0]["summary"], fmt::format("5105 bars · 1d · {} generated features", generated));
    EXPECT_EQ(events[0]["metrics"], profile);
    EXPECT_EQ(events[1]["metrics"], json({{"count", 12}}));
    EXPECT_EQ(events[2]["summary"], "12 rejected · 0 candidates earned robustness testing");
    EXPECT_EQ(events[2]["metrics"], json({{"rejected", 12}, {"survived", 0}, {"tested", 12}}));
    EXPECT_EQ(events[3]["summary"], "NO EDGE FOUND — no candidate survived screening.");
    EXPECT_EQ(events[3]["status"], "rejected");
    EXPECT_EQ(events[3]["metrics"], summary);
  }

  expect_file_is_the_list();
  bool set_aside = false;
  for (const auto& f : fs::directory_iterator(store()))
    if (f.path().filename().string().starts_with("research_runs.json.corrupt-"))
      set_aside = slurp(f.path()) == "[{\"id\": ";
  EXPECT_TRUE(set_aside);

  // A finished run does not block the next; null as `dataset_id` means the loaded dataset.
  EXPECT_EQ(
      data_of(post("/api/research/autopilot", R"({"dataset_id":null,"goal":"find_something_interesting"})"))["goal"],
      "find_something_interesting");
}

TEST_F(AutopilotServer, UploadsAreCheckedThenResearchedInTheSandbox) {
  start();
  auto csv_rows = [](std::size_t n, double amplitude) {
    std::string s = "timestamp,open,high,low,close,volume\n";
    double prev = 100;
    for (std::size_t i = 0; i < n; ++i) {
      const double c = 100 * (1 + amplitude * std::sin(2 * M_PI * static_cast<double>(i) / 20));
      s += fmt::format("{},{:.4f},{:.4f},{:.4f},{:.4f},{}\n", 1600000000 + 3600 * i, prev, std::max(prev, c) * 1.002,
                       std::min(prev, c) * 0.998, c, 1000 + 10 * (i % 7));
      prev = c;
    }
    return s;
  };
  auto file_of = [&](const std::string& name, const std::string& text) {
    write_text(work_ / name, text);
    return "@" + (work_ / name).string();
  };
  const std::string upload = "/api/research/autopilot/upload";
  const std::string size_error = "CSV must be between 1 byte and 2500000 bytes";
  const std::string sine = csv_rows(600, 0.08);

  // Refusals, each leaving the server without a dataset.
  EXPECT_EQ(send("POST", upload).status, 401);
  EXPECT_EQ(message_of(send("POST", upload, file_of("s.csv", sine))), "Missing or invalid API key.");
  struct Refused {
    std::string body;
    int status;
    std::string message;
  };
  const std::vector<Refused> refusals = {
      {"", 413, size_error},
      {file_of("big.csv", std::string(2'500'001, 'x')), 413, size_error},
      {file_of("fits.csv", csv_rows(10001, 0.08).substr(0, 2'300'000)), 400,
       "An upload accepts at most 10000 bars"},
      {file_of("few.csv", csv_rows(499, 0.08)), 400, "Quick Research needs at least 500 bars; uploaded 499"},
      {file_of("head.csv", "time,open,high,low,close\n1,1,1,1,1\n"), 400,
       "Uploaded CSV: the header names the bar columns timestamp, open, high, low, close but not volume; a "
       "bar file needs timestamp, open, high, low, close and volume columns (by these names in any order "
       "and letter case; the time column may also be called time, date, datetime or open_time), or no "
       "header at all"},
      // Far enough into a file of several parallel segments that only exact row counting names it.
      {file_of("late.csv", csv_rows(3000, 0.08) + "1700000000,1,1,1\n" + csv_rows(10, 0.08).substr(37)), 400,
       "Uploaded CSV: data row 3001: CSV error: record 3001 (line: 3002, byte: " +
           std::to_string(csv_rows(3000, 0.08).size()) +
           "): found record with 4 fields, but the previous record has 6 fields"},
  };
  for (const auto& r : refusals) {
    HttpResult res = r.body.empty() ? post(upload, "", {"-H", "Content-Length: 0"}) : post(upload, r.body);
    EXPECT_EQ(res.status, r.status) << r.message << " " << res.body.substr(0, 300);
    EXPECT_EQ(message_of(res), r.message);
  }
  EXPECT_EQ(send("POST", upload + "?filename=a&filename=b", "", {"-H", "x-api-key: k3y"}).status, 400);
  EXPECT_EQ(message_of(post("/api/research/autopilot", "{}")), "Upload or select a dataset first");

  // While it runs (held until both are answered), neither route starts another.
  gates_.close("autopilot");
  const json queued = data_of(post(upload + "?filename=..%2Fx%2FBTC%20USDT_1h.csv", file_of("sine.csv", sine)));
  EXPECT_EQ(queued["status"], "queued");
  EXPECT_TRUE(queued["dataset_path"].is_null());
  ASSERT_TRUE(gates_.wait_held("autopilot"));
  const HttpResult busy = post(upload, file_of("sine.csv", sine));
  const HttpResult busy_start = post("/api/research/autopilot", "{}");
  gates_.open("autopilot");
  const json run = wait_done(queued["id"]);
  ASSERT_EQ(run["status"], "completed") << run.dump().substr(0, 800);
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(message_of(busy), "The online sandbox is busy with another Quick Research run. Try again shortly.");
  EXPECT_EQ(busy_start.status, 409);
  EXPECT_EQ(message_of(busy_start), "A Research Autopilot run is already active");

  EXPECT_EQ(run["dataset_path"], "online://" + sha256_hex(sine).substr(0, 16) + "/BTCUSDT_1h.csv");
  EXPECT_EQ(run["dataset_profile"]["symbol"], "BTCUSDT");
  EXPECT_EQ(run["dataset_profile"]["timeframe"], "1h");
  EXPECT_EQ(run["dataset_profile"]["bars"], 600);
  expect_entries_explained(run);

  // The oscillation lets reversion ideas survive: the validation path in full.
  std::uint64_t rejected = 0, candidates = 0, promoted = 0, watch = 0, overfit = 0, validated = 0;
  const json* best = nullptr;
  for (const json& e : run["hypotheses"]) {
    rejected += e["classification"] == "REJECTED";
    candidates += e["classification"] == "CANDIDATE";
    if (e["stage"] != "robustness") continue;
    ++validated;
    promoted += e["classification"] == "PROMOTED";
    watch += e["classification"] == "WATCH";
    overfit += e["classification"] == "OVERFIT";
    if (!best || e["evidence_score"]["total"].get<double>() >= (*best)["evidence_score"]["total"].get<double>())
      best = &e;
  }
  ASSERT_GT(validated, 0u);
  EXPECT_EQ(validated + candidates + rejected, 12u);
  const json& summary = run["summary"];
  EXPECT_EQ(summary, json({{"hypotheses_generated", 12},
                           {"hypotheses_rejected", rejected},
                           {"candidates_validated", validated},
                           {"candidates_promoted", promoted},
                           {"candidates_watch", watch},
                           {"candidates_overfit", overfit},
                           {"runtime_ms", summary["runtime_ms"]},
                           {"frictionless_costs", false}}));
  EXPECT_EQ(run["trace"], json::parse(fmt::format(
                              R"([{{"phase":"screening","rejected":{},"survived":{},"tested":12}},
                                  {{"phase":"robustness","validated":{},"overfit":{},"watch":{},"promoted":{}}}])",
                              rejected, validated + candidates, validated, overfit, watch, promoted)));
  const char* code = promoted ? "PROMOTED" : watch ? "WATCH" : "NO_EDGE";
  EXPECT_EQ(run["verdict"]["classification"], code);
  EXPECT_EQ(run["verdict"]["best_candidate"], *best);
  EXPECT_EQ(run["progress"]["message"], run["verdict"]["headline"]);
  EXPECT_EQ(run["research_budget_used"]["validation_candidates"], validated);
  EXPECT_EQ(run["research_budget_used"]["monte_carlo_iterations_per_candidate"], 500);
  ASSERT_FALSE(run["report_ids"].empty());
  const json reports = data_of(send("GET", "/api/reports"));
  for (const json& rid : run["report_ids"])
    EXPECT_TRUE(std::any_of(reports.begin(), reports.end(), [&](const json& r) { return r["id"] == rid; })) << rid;

  // The upload stays the loaded dataset, with the run's costs in its engine settings.
  const json again = data_of(post("/api/research/autopilot", "{}"));
  EXPECT_EQ(wait_done(again["id"])["dataset_path"], run["dataset_path"]);
  expect_file_is_the_list();
}

TEST_F(AutopilotServer, StartRefusalsAndRunsThatFail) {
  start();
  const std::string route = "/api/research/autopilot";
  EXPECT_EQ(send("POST", route, "{}").status, 401);
  const struct {
    std::string body;
    int status;
    std::string message;
  } refusals[] = {
      {R"({"budget":"quick ","goal":"x"})", 400, "Only budget=quick is implemented in the MVP"},
      {R"({"budget":"deep"})", 400, "Only budget=quick is implemented in the MVP"},
      {R"({"goal":"Discover"})", 400, "MVP goal must be discover"},
      {"{}", 412, "Upload or select a dataset first"},
      {"[]", 412, "Upload or select a dataset first"},
      {R"({"budget":"QUICK","dataset_path":null})", 412, "Upload or select a dataset first"},
  };
  for (const auto& r : refusals) {
    HttpResult res = post(route, r.body);
    EXPECT_EQ(res.status, r.status) << r.body << " " << res.body;
    EXPECT_EQ(message_of(res), r.message) << r.body;
  }
  for (const char* bad : {R"({"dataset_path":"a","dataset_id":"b"})", R"([null,"discover","quick",42,0.1,0.1,1])",
                          R"({"seed":-1})", R"({"commission":"0.1"})"}) {
    HttpResult res = post(route, bad);
    EXPECT_EQ(res.status, 422) << bad << " " << res.body;
    EXPECT_THAT(res.body, HasSubstr("Failed to deserialize the JSON body into the target type")) << bad;
  }
  EXPECT_THAT(post(route, R"({"dataset_path":"a","dataset_id":"b"})").body,
              HasSubstr("duplicate field `dataset_path`"));
  EXPECT_EQ(curl(*port_, route,
                 {"-X", "POST", "--data-binary", "{}", "-H", "Content-Type: text/plain", "-H", "x-api-key: k3y"})
                .status,
            415);
  EXPECT_EQ(list(), json::array());

  // A path that does not load: the loader's own text ends the run; the progress never left "queued".
  const std::string missing = (work_ / "missing.csv").string();
  const std::string load_error = message_of(post("/api/load-data", json{{"path", missing}}.dump()));
  ASSERT_FALSE(load_error.empty());
  EventTap events(*port_);
  const json first = data_of(post(route, json{{"dataset_id", missing}}.dump()));
  EXPECT_EQ(id_counter(first["id"]), 0u);
  EXPECT_EQ(first["dataset_path"], missing);
  const json failed = wait_done(first["id"]);
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["error"], load_error);
  EXPECT_EQ(failed["progress"], json({{"message", load_error}, {"percent", 100}, {"phase", "failed"}}));
  EXPECT_TRUE(failed["started_at"].is_number());

  // A negative commission within the bounds of every load (a maker's rebate) is a run like any other: it does not
  // fail for it.
  data_of(post("/api/load-data", json{{"path", (source_dir() / "examples/sp500.csv").string()}}.dump()));
  const json second = data_of(post(route, R"([null,"discover","quick",7,-0.0001])"));
  EXPECT_EQ(id_counter(second["id"]), 1u);
  EXPECT_EQ(second["seed"], 7);
  EXPECT_EQ(second["costs"]["commission"], -0.0001);
  EXPECT_EQ(second["costs"]["slippage"], 0.0001);
  const json rebate = wait_done(second["id"]);
  EXPECT_EQ(rebate["status"], "completed") << rebate.dump();
  // The run's costs stay in the dataset until the next load.
  data_of(post("/api/load-data", json{{"path", (source_dir() / "examples/sp500.csv").string()}}.dump()));

  std::vector<json> failures;
  const std::string stream = events.until(mark_events(*port_, "runs_ended", {"-H", std::string("x-api-key: ") + kKey}));
  for (std::size_t pos = 0; (pos = stream.find("data: ", pos)) != std::string::npos; ++pos) {
    const json e = json::parse(stream.substr(pos + 6, stream.find('\n', pos) - pos - 6), nullptr, false);
    if (e.is_object() && e.value("event_type", "") == "autopilot_failed") failures.push_back(e);
  }
  ASSERT_EQ(failures.size(), 1u) << stream;
  for (json& e : failures) {
    EXPECT_TRUE(e["timestamp"].is_number_integer());
    e.erase("timestamp");
  }
  EXPECT_EQ(failures[0], json({{"event_type", "autopilot_failed"},
                               {"run_id", first["id"]},
                               {"source", "autopilot"},
                               {"status", "failed"},
                               {"summary", load_error},
                               {"title", "Research stopped"},
                               {"type", "AGENT_RESEARCH_EVENT"}}));

  // Costs a load would refuse are refused before a run exists: no run, and the dataset keeps its costs (a run on
  // it pays no commission, as loaded).
  const std::string frictionless = R"({"entry_long":"close > 0","exit_long":"close < 0"})";
  const json before = data_of(post("/api/run-backtest", frictionless))["performance_metrics"];
  for (const auto& [bad, message] : std::vector<std::pair<std::string, std::string>>{
           {R"({"commission":0.1})", "commission must be a finite number in [-0.1, 0.1), got 0.1"},
           {R"({"commission":-0.5,"dataset_path":"x"})", "commission must be a finite number in [-0.1, 0.1), got -0.5"},
           {R"({"slippage":-0.01})", "slippage must be a finite number in [0, 0.1), got -0.01"}}) {
    HttpResult res = post(route, bad);
    EXPECT_EQ(res.status, 400) << bad << " " << res.body;
    EXPECT_EQ(message_of(res), message) << bad;
  }
  EXPECT_EQ(list().size(), 2u);
  const json after = data_of(post("/api/run-backtest", frictionless))["performance_metrics"];
  EXPECT_EQ(after["total_commission"], 0.0);
  EXPECT_EQ(after, before);
  expect_file_is_the_list();
}

TEST_F(AutopilotServer, RestartFailsUnfinishedRunsAndTheListKeepsOneHundred) {
  fs::create_directories(store());
  json runs = json::array();
  runs.push_back(json{{"id", "rr_left_running"},
                      {"created_at", 10},
                      {"updated_at", 11},
                      {"started_at", 10},
                      {"status", "running"},
                      {"goal", "discover"},
                      {"budget", "quick"},
                      {"seed", 42},
                      {"mervo_version", "0.2.17"},
                      {"progress", {{"phase", "screening"}}}});
  runs.push_back(json{{"id", "rr_minimal"},
                      {"created_at", 1},
                      {"updated_at", 2},
                      {"status", "completed"},
                      {"goal", "discover"},
                      {"budget", "quick"},
                      {"seed", 1},
                      {"mervo_version", "0.2.17"}});
  for (int i = 2; i < 100; ++i)
    runs.push_back(json::array(
        {fmt::format("rr_old_{}", i), 1, 1, nullptr, nullptr, "completed", "discover", "quick", i, "0.2.17"}));
  const std::string before = runs.dump(2);
  write_text(runs_file(), before);
  start();

  const json listed = list();
  ASSERT_EQ(listed.size(), 100u);
  const json& repaired = listed[0];
  EXPECT_EQ(repaired["status"], "failed");
  EXPECT_EQ(repaired["error"], "Research engine restarted before this run completed");
  EXPECT_EQ(repaired["completed_at"], repaired["updated_at"]);
  EXPECT_GT(repaired["updated_at"].get<std::int64_t>(), 11);
  EXPECT_EQ(repaired["progress"], json({{"phase", "screening"}}));
  EXPECT_EQ(detail("rr_left_running"), repaired);
  EXPECT_EQ(slurp(runs_file()), before);  // repaired in memory only

  const json minimal = detail("rr_minimal");
  for (const char* k : {"started_at", "completed_at", "costs", "dataset_path", "dataset_profile", "limits",
                        "thresholds", "progress", "summary", "verdict", "research_budget_used", "error"})
    EXPECT_TRUE(minimal[k].is_null()) << k;
  for (const char* k : {"hypotheses", "trace", "report_ids"}) EXPECT_EQ(minimal[k], json::array()) << k;
  EXPECT_EQ(listed[99]["id"], "rr_old_99");

  for (const std::string bad : {"rr_nope", "rr_minimal%20", "RR_MINIMAL"}) {
    HttpResult r = send("GET", "/api/research/autopilot/" + bad);
    EXPECT_EQ(r.status, 404) << bad;
    EXPECT_EQ(r.body, "") << bad;
  }

  data_of(post("/api/load-data", json{{"path", (source_dir() / "examples/sp500.csv").string()}}.dump()));
  const json fresh = data_of(post("/api/research/autopilot", "{}"));
  const json after = list();
  ASSERT_EQ(after.size(), 100u);
  EXPECT_EQ(after[0]["id"], fresh["id"]);
  EXPECT_EQ(after[1]["status"], "failed");
  EXPECT_EQ(after[99]["id"], "rr_old_98");
  const json file = json::parse(slurp(runs_file()));
  ASSERT_EQ(file.size(), 100u);
  EXPECT_EQ(file[1]["status"], "failed");
  EXPECT_EQ(file[99]["id"], "rr_old_98");
  wait_done(fresh["id"]);
}

}  // namespace
}  // namespace zeph::testing
