// The report routes as users meet them: `zeph run` on a loopback port with a scratch data folder, the S&P 500
// example loaded over HTTP, curl for every route and headless Chromium's EventSource for the open announcements.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/json_writer.h"
#include "fakes/headless_browser.h"
#include "notebook/notebook.h"
#include "reports/report.h"
#include "test_support.h"
#include "zeph_process.h"

namespace zeph::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

const fs::path kSp500 = fs::path(ZEPH_SOURCE_DIR) / "examples/sp500.csv";
constexpr double kFirstClose = 1455.22, kSecondClose = 1399.42, kLastClose = 2874.5601;
const json kBuyAndHold = json::parse(R"({"entry_long":"close > 0","stop_loss":1,"take_profit":1000000000})");

std::vector<std::string> with_body(const std::string& method, const std::string& body) {
  return {"-X", method, "-H", "Content-Type: application/json", "--data-binary", body};
}

Report stored(std::string id, json strategy = kBuyAndHold) {
  Report r;
  r.id = std::move(id);
  r.name = "name of " + r.id;
  r.created_at = 1700000000;
  r.dataset_path = kSp500.string();
  r.strategy_config = std::move(strategy);
  return r;
}

class ReportServer : public ::testing::Test {
 protected:
  fs::path store() const { return home_ / "data" / "mervo"; }
  fs::path reports_file() const { return store() / "reports.json"; }
  // Another process's write: the server sees it through the file's new modification time.
  void write_reports(const std::vector<Report>& reports) {
    fs::create_directories(store());
    write_text(reports_file(), to_json(reports));
  }
  void write_cards(const std::vector<Hypothesis>& cards) {
    fs::create_directories(store());
    write_text(store() / "hypotheses.json", to_json(cards));
  }
  void start(bool api_only = true) {
    std::vector<std::string> args{"run", "--port", "0"};
    if (api_only) args.push_back("--api-only");
    EnvOverrides env{
        {"HOME", home_.path().string()}, {"XDG_DATA_HOME", (home_ / "data").string()}, {"MERVO_MNEMA", "off"}};
    zeph_ = std::make_unique<ZephProcess>(args, env, work_.path());
    port_ = zeph_->wait_for_port();
    ASSERT_TRUE(port_) << zeph_->out() << zeph_->err();
  }
  HttpResult call(const std::string& method, const std::string& path, const std::string& body = "{}") {
    if (method == "GET") return curl(*port_, path);
    return curl(*port_, path, with_body(method, body));
  }
  json data(const std::string& method, const std::string& path, const std::string& body = "{}") {
    HttpResult r = call(method, path, body);
    EXPECT_EQ(r.status, 200) << method << " " << path << "\n" << r.body;
    json j = json::parse(r.body, nullptr, false);
    return j.is_object() ? j["data"] : json();
  }
  void load_sp500() { ASSERT_EQ(call("POST", "/api/load-data", json{{"path", kSp500.string()}}.dump()).status, 200); }
  json reports() { return data("GET", "/api/reports"); }

  TempDir home_, work_;
  std::unique_ptr<ZephProcess> zeph_;
  std::optional<std::uint16_t> port_;
};

void expect_bare(const HttpResult& r, int status, const std::string& what) {
  EXPECT_EQ(r.status, status) << what << "\n" << r.body;
  EXPECT_EQ(r.body, "") << what;
}

// A saved report's document is one a re-run can read, as MCP's save_report requires: anything else is refused by
// name in both body forms and archives nothing, while reports stored with such values keep reading.
TEST_F(ReportServer, SavedDocumentsMustBeStrategyDocuments) {
  Report odd = stored("rpt_odd", 42);
  write_reports({odd, stored("rpt_null", nullptr)});
  start();
  const std::string must = "`strategy_config` must be a JSON object (the strategy document) or its JSON text, got ";
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"strategy_config":42})", must + "integer `42`"},
      {R"({"strategy_config":true})", must + "boolean `true`"},
      {R"({"strategy_config":null})", must + "null"},
      {R"({"strategy_config":[1]})", must + "sequence"},
      {R"({"strategy_config":"42"})", must + "string \"42\""},
      {R"({"strategy_config":"not json"})", "`strategy_config` is not valid JSON: "},
      {R"([null, 42])", must + "integer `42`"},
  };
  for (const auto& [body, message] : refused) {
    HttpResult r = call("POST", "/api/reports", body);
    EXPECT_EQ(r.status, 400) << body << " " << r.body;
    const json e = json::parse(r.body, nullptr, false);
    EXPECT_EQ(e.value("status", ""), "error") << body << " " << r.body;
    EXPECT_THAT(e.value("message", ""), StartsWith(message)) << body;
    if (!message.ends_with(' ')) {
      EXPECT_EQ(e.value("message", ""), message) << body;
    }
  }
  EXPECT_EQ(reports().size(), 2u);
  // The document itself, or its JSON text, is archived as given.
  EXPECT_EQ(data("POST", "/api/reports", R"({"strategy_config":"{\"entry_long\":\"close > 0\"}"})")["strategy_config"],
            "{\"entry_long\":\"close > 0\"}");
  EXPECT_EQ(data("POST", "/api/reports", R"([null, {"entry_long":"close > 0"}])")["strategy_config"],
            json::parse(R"({"entry_long":"close > 0"})"));
  const json all = reports();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[2]["strategy_config"], 42);
  EXPECT_EQ(all[3]["strategy_config"], nullptr);
  EXPECT_EQ(data("GET", "/api/reports/rpt_odd")["strategy_config"], 42);
}

TEST_F(ReportServer, ArchiveRoutesAndTheirBareStatuses) {
  start();
  // Refused bodies change nothing and take no id number.
  EXPECT_EQ(call("POST", "/api/reports", R"({"name":"x"})").status, 422);
  EXPECT_EQ(curl(*port_, "/api/reports", {"-X", "POST", "--data-binary", "{}"}).status, 415);
  EXPECT_EQ(call("POST", "/api/reports", "{").status, 400);

  // No dataset and no run: zero metrics, no provenance, no costs, the strategy's label as the name.
  json first = data("POST", "/api/reports", R"({"strategy_config":{"entry_long":"close > open"}})");
  EXPECT_EQ(id_counter(first["id"]), 0u) << first["id"];
  EXPECT_EQ(first["name"], "close > open");
  EXPECT_EQ(first["validity"], "historical");
  EXPECT_EQ(first["provenance"], nullptr);
  EXPECT_FALSE(first.contains("costs"));
  for (const char* k : {"return_pct", "sharpe", "max_dd", "win_rate"}) EXPECT_EQ(first[k], 0.0) << k;
  // Without a dataset path nothing is loaded for it, and nothing is loaded yet.
  for (const char* route : {"/open", "/equity"}) {
    HttpResult r = call("POST", "/api/reports/" + first["id"].get<std::string>() + route);
    EXPECT_EQ(r.status, 412) << route;
    EXPECT_EQ(json::parse(r.body)["message"], "No dataset loaded") << route;
  }

  // With a dataset and a current run: costs and provenance from the load, metrics from the run unless given.
  load_sp500();
  json run = data("POST", "/api/run-backtest", kBuyAndHold.dump());
  json second = data("POST", "/api/reports", R"({"name":"","strategy_config":{},"sharpe":0,"wfe":1.5})");
  EXPECT_EQ(second["name"], "");
  EXPECT_EQ(second["sharpe"], 0.0);
  EXPECT_EQ(second["wfe"], 1.5);
  EXPECT_EQ(second["costs"],
            json::parse(R"({"commission":0.0,"dynamic_tp_sl":false,"initial_capital":100000.0,"position_size":1.0,)"
                        R"("reenter_same_bar_after_stop":false,"signal_execution_timing":"current_close",)"
                        R"("slippage":0.0,"spread_bps":0.0})"));
  EXPECT_EQ(second["trades"], 1);
  EXPECT_NEAR(second["return_pct"].get<double>(), (kLastClose / kFirstClose - 1) * 100, 1e-6);
  const std::string id = second["id"];
  EXPECT_EQ(reports()[0]["id"], id);  // newest first

  expect_bare(call("GET", "/api/reports/nope"), 404, "read of a missing id");
  EXPECT_EQ(data("GET", "/api/reports/" + id)["id"], id);

  struct PatchCase {
    std::string patch;
    int status;
  };
  for (const PatchCase& c :
       std::vector<PatchCase>{{R"({"validity":"Promoted","name":"changed"})", 400}, {R"({"validity":"valid"})", 400}})
    expect_bare(call("PATCH", "/api/reports/" + id, c.patch), c.status, c.patch);
  expect_bare(call("PATCH", "/api/reports/nope", "{}"), 404, "patch of a missing id");
  EXPECT_EQ(data("GET", "/api/reports/" + id)["name"], "");
  json patched = data("PATCH", "/api/reports/" + id,
                      R"({"pinned":true,"name":"kept","wfe":null,"validity":"invalidated_feature_drift"})");
  EXPECT_EQ(patched["pinned"], true);
  EXPECT_EQ(patched["name"], "kept");
  EXPECT_EQ(patched["wfe"], 1.5);
  expect_bare(call("PATCH", "/api/reports/" + id, R"({"validity":"promoted"})"), 409, "promote a drifted report");

  // Links: a card saved by another process, linked twice; missing report or card is a bare 404.
  Hypothesis card;
  card.id = "hyp_1";
  card.title = "t";
  card.created_at = card.updated_at = 1;
  write_cards({card});
  const std::string link = "/api/reports/" + id + "/link-hypothesis";
  json once = data("POST", link, R"({"hypothesis_id":"hyp_1"})");
  json twice = data("POST", link, R"(["hyp_1"])");
  EXPECT_EQ(once, twice);
  EXPECT_EQ(once, json({{"hypothesis_id", "hyp_1"}, {"report_id", id}, {"report_ids", {id}}}));
  expect_bare(call("POST", "/api/reports/nope/link-hypothesis", R"({"hypothesis_id":"hyp_1"})"), 404, "no report");
  expect_bare(call("POST", link, R"({"hypothesis_id":"hyp_2"})"), 404, "no card");
  EXPECT_EQ(call("POST", link, "{}").status, 422);

  // Clear keeps the pinned report (the run archived one more); delete removes it, twice answers removed 0.
  EXPECT_EQ(data("POST", "/api/reports/clear-unpinned"), json({{"remaining", 1}, {"removed", 2}}));
  EXPECT_EQ(data("DELETE", "/api/reports/" + id), json({{"remaining", 0}, {"removed", 1}}));
  EXPECT_EQ(data("DELETE", "/api/reports/" + id), json({{"remaining", 0}, {"removed", 0}}));
  EXPECT_EQ(slurp(reports_file()), "[]");
}

// One unit for a report's drawdown, whoever writes it: percent points, positive, as return_pct beside it.
TEST_F(ReportServer, DrawdownIsPercentPointsForTheArchiveTheFallbackAndAGivenValue) {
  start();
  ASSERT_EQ(call("POST", "/api/load-data", json{{"path", (fs::path(ZEPH_SOURCE_DIR) / "examples/sp500_features.csv")}}
                                               .dump())
                .status,
            200);
  const json rules = json::parse(R"({"entry_long":"sma_20 > sma_50","exit_long":"sma_20 < sma_50"})");
  const json run = data("POST", "/api/run-backtest", rules.dump());
  EXPECT_EQ(run["trade_statistics"]["total_trades"], 57);
  const json archive = reports()[0];
  const json fallback = data("POST", "/api/reports", json{{"name", "fallback"}, {"strategy_config", rules}}.dump());
  const json given = data("POST", "/api/reports",
                          json{{"name", "given"}, {"strategy_config", rules}, {"return_pct", 6.0}, {"max_dd", 4.0}}.dump());
  EXPECT_NEAR(archive["max_dd"].get<double>(), 30.95, 0.005);
  EXPECT_DOUBLE_EQ(fallback["max_dd"].get<double>(), archive["max_dd"].get<double>());
  EXPECT_EQ(given["max_dd"], 4.0);

  // The evidence lines print each as it is stored.
  const json analyzed = data("POST", "/api/hypotheses/analyze");
  std::vector<std::string> lines;
  for (const json& card : analyzed["created"])
    for (const json& line : card["evidence"]) lines.push_back(line);
  const std::string name = archive["name"];
  EXPECT_THAT(lines, UnorderedElementsAre(AllOf(StartsWith(name + ": "), HasSubstr(", DD 30.95%, 57 trades")),
                                          AllOf(StartsWith("fallback: "), HasSubstr(", DD 30.95%, 57 trades")),
                                          AllOf(StartsWith("given: 6.00% return, "), HasSubstr(", DD 4.00%, "))));

  // A drawdown given with a sign is a depth all the same.
  EXPECT_EQ(data("POST", "/api/reports", json{{"strategy_config", rules}, {"max_dd", -4.0}}.dump())["max_dd"], 4.0);

  // The store marks the archive as written in points, so a restart reads every figure as it was answered.
  const json before = reports();
  const json file = json::parse(slurp(reports_file()));
  ASSERT_EQ(file.size(), 4u);
  EXPECT_EQ(file[3]["max_dd_unit"], "percent");  // the archive, and only in the file
  EXPECT_FALSE(file[0].contains("max_dd_unit"));
  EXPECT_FALSE(before[3].contains("max_dd_unit"));
  zeph_.reset();
  start();
  EXPECT_EQ(reports(), before);
}

// A store written before drawdowns had one unit reads in percent points where the record shows its writer; the
// next write keeps them so, and a restart does not convert them twice.
TEST_F(ReportServer, EarlierStoresReadTheirDrawdownsInPercentPoints) {
  Report rl = stored("rpt_rl");
  rl.kind = "rl";
  rl.max_dd = -0.25;
  Report archive = stored("rpt_archive");
  archive.exit_diagnostics = ExitDiagnosticsCli{};
  archive.max_dd = 0.3095;
  Report sweep = stored("rpt_sweep", json{{"kind", "sweep_summary"}, {"top_rows", {{{"max_drawdown_pct", 12.5}}}}});
  sweep.kind = "sweep_summary";
  sweep.max_dd = 0.125;
  Report given = stored("rpt_given");  // saved by a caller in a unit nobody can tell: left as it is
  given.max_dd = 0.5;
  write_reports({rl, archive, sweep, given});
  start();
  auto drawdowns = [&] {
    std::map<std::string, double> dd;
    for (const json& r : reports()) dd[r["id"]] = r["max_dd"];
    return dd;
  };
  const std::map<std::string, double> want{
      {"rpt_rl", 25.0}, {"rpt_archive", 0.3095 * 100.0}, {"rpt_sweep", 12.5}, {"rpt_given", 0.5}};
  EXPECT_EQ(drawdowns(), want);
  data("PATCH", "/api/reports/rpt_given", R"({"pinned":true})");  // any write puts the whole list to the file
  zeph_.reset();
  start();
  EXPECT_EQ(drawdowns(), want);
}

TEST_F(ReportServer, UnpinnedCapSparesPinnedReportsAndThePatchedOne) {
  std::vector<Report> many;
  for (int i = 0; i < 3; ++i) {
    many.push_back(stored("pin" + std::to_string(i)));
    many.back().pinned = true;
  }
  for (int i = 0; i < 201; ++i) many.push_back(stored("u" + std::to_string(i)));
  many.push_back(stored("last_pin"));
  many.back().pinned = true;
  write_reports(many);
  start();
  auto unpinned = [&](const json& list) {
    std::size_t n = 0;
    for (const json& r : list) n += r["pinned"] == false;
    return n;
  };
  json created = data("POST", "/api/reports", R"({"strategy_config":{}})");
  json list = reports();
  EXPECT_EQ(list.size(), 204u);
  EXPECT_EQ(unpinned(list), 200u);
  EXPECT_EQ(list[0]["id"], created["id"]);
  EXPECT_EQ(list.back()["id"], "last_pin");

  // Unpinning the last report: the answer shows it, and it stays; the last other unpinned one makes room.
  json patched = data("PATCH", "/api/reports/last_pin", R"({"pinned":false})");
  EXPECT_EQ(patched["id"], "last_pin");
  list = reports();
  EXPECT_EQ(list.size(), 203u);
  EXPECT_EQ(unpinned(list), 200u);
  EXPECT_EQ(list.back()["id"], "last_pin");
  EXPECT_EQ(list[list.size() - 2]["id"], "u197");
}

// Collects the stream's UI commands and report announcements; once a report is announced, posts the log back.
constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>open</title></head><body><script>
const post = (action) => fetch('/api/ui-action', {
  method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify({action})});
const seen = [];
const stream = new EventSource('/api/events');
stream.onopen = () => post('page_ready');
stream.onmessage = (e) => {
  const m = JSON.parse(e.data);
  if (m.type === 'UI_COMMAND' && m.action === 'switch_mode_dashboard') seen.push('switch');
  if (m.type === 'NEW_STRATEGY') seen.push('new_strategy');
  if (m.type === 'OPEN_REPORT') { seen.push('open:' + m.id + ':' + m.name); stream.close(); post('log:' + JSON.stringify(seen)); }
};
</script></body></html>
)";

double last_equity(const json& curve) { return curve.back()["equity"].get<double>(); }

TEST_F(ReportServer, OpenAndEquityRerunBuyAndHoldWithoutArchiving) {
  Report whole = stored("whole");
  Report window = stored("window");
  window.research = json{{"evaluation_window", {{"start_timestamp", 946900000}}}};  // between the first two bars
  window.costs = ReportCosts{50000, 0, 0};
  Report beyond = stored("beyond");
  beyond.research = json{{"evaluation_window", {{"start_timestamp", 4000000000}}}};
  Report rl = stored("rl", json{{"n_in", 3}});
  rl.kind = "rl";
  Report pattern = stored("pattern");
  pattern.research = json{{"kind", "pattern_experiment"}, {"pattern_spec", {{"available_from_timestamp", 1}}}};
  Report lost = stored("lost");
  lost.dataset_path = (work_ / "missing.csv").string();
  json capital_doc = kBuyAndHold;
  capital_doc["initial_capital"] = 50000;
  Report capital = stored("capital", capital_doc);
  // Archived before documents were refused for naming settings held elsewhere: still re-run, those keys unread.
  json older_doc = kBuyAndHold;
  older_doc["spread_bps"] = 30;
  older_doc["contract_size"] = 5;
  Report older = stored("older", older_doc);
  write_reports({whole, window, beyond, rl, pattern, lost, capital, older});
  fs::create_directories(work_ / "dist");
  write_text(work_ / "dist/index.html", kPage);
  start(false);
  const std::string before = reports().dump();

  // Equity: loads the report's dataset itself; a window starts at the next bar and runs with the report's costs.
  json eq = data("POST", "/api/reports/whole/equity");
  EXPECT_EQ(eq["id"], "whole");
  EXPECT_EQ(eq["name"], "name of whole");
  EXPECT_LE(eq["equity_curve"].size(), 2000u);
  EXPECT_NEAR(last_equity(eq["equity_curve"]), 100000 * kLastClose / kFirstClose, 1e-6);
  EXPECT_EQ(data("POST", "/api/reports/older/equity")["equity_curve"], eq["equity_curve"]);
  json weq = data("POST", "/api/reports/window/equity");
  EXPECT_NEAR(last_equity(weq["equity_curve"]), 50000 * kLastClose / kSecondClose, 1e-6);
  EXPECT_EQ(weq["equity_curve"][0]["timestamp"], 946944000);
  // The document's own capital wins over the engine settings in the equity re-run.
  EXPECT_NEAR(last_equity(data("POST", "/api/reports/capital/equity")["equity_curve"]),
              50000 * kLastClose / kFirstClose, 1e-6);

  // Open with a browser listening: the switch command comes before the announcement.
  if (!chromium_executable().empty()) {
    TempDir browser_dir;
    auto browser = open_headless_page("http://127.0.0.1:" + std::to_string(*port_) + "/", browser_dir.path());
    ASSERT_TRUE(browser->started());
    ASSERT_TRUE(wait_for_action(*port_, "page_ready", 300s)) << browser->output();
    json opened = data("POST", "/api/reports/window/open");
    EXPECT_NEAR(last_equity(opened["equity_curve"]), 50000 * kLastClose / kSecondClose, 1e-6);
    auto log = wait_for_action(*port_, "log:", 300s);
    ASSERT_TRUE(log) << browser->output();
    EXPECT_EQ(json::parse(log->substr(4)), json({"new_strategy", "switch", "open:window:name of window"}));
  } else {
    ADD_FAILURE() << "chromium is not installed (scripts/install-deps.sh)";
  }
  json opened = data("POST", "/api/reports/whole/open");
  EXPECT_NEAR(last_equity(opened["equity_curve"]), 100000 * kLastClose / kFirstClose, 1e-6);
  EXPECT_NEAR(last_equity(data("GET", "/api/equity-curve")), 100000 * kLastClose / kFirstClose, 1e-6);
  EXPECT_EQ(data("POST", "/api/reports/older/open")["equity_curve"], opened["equity_curve"]);

  // A window past the last bar answers; so do reports that cannot run.
  HttpResult empty = call("POST", "/api/reports/beyond/equity");
  EXPECT_EQ(empty.status, 200) << empty.body;
  HttpResult empty_open = call("POST", "/api/reports/beyond/open");
  EXPECT_TRUE(empty_open.status == 200 || empty_open.status == 412) << empty_open.body;
  HttpResult rl_open = call("POST", "/api/reports/rl/open");
  EXPECT_EQ(rl_open.status, 412);
  EXPECT_EQ(json::parse(rl_open.body)["message"],
            "strategy has no entry rules: pass graph-style `entry_rules` or "
            "simple-style `entry_long` / `entry_short` at the top level of the request body");
  EXPECT_EQ(call("POST", "/api/reports/rl/equity").status, 200);

  struct Refused {
    std::string path;
    int status;
    std::string message;
  };
  const std::vector<Refused> refused{
      {"/api/reports/nope/open", 404, "report 'nope' not found"},
      {"/api/reports/nope/equity", 404, "report 'nope' not found"},
      {"/api/reports/pattern/open", 412,
       "Pattern feature restore HTTP 400: query_closes length must be between 10 and 400"},
      {"/api/reports/pattern/equity", 412,
       "Pattern feature restore HTTP 400: query_closes length must be between 10 and 400"},
  };
  for (const Refused& r : refused) {
    HttpResult res = call("POST", r.path);
    EXPECT_EQ(res.status, r.status) << r.path;
    EXPECT_EQ(json::parse(res.body)["message"], r.message) << r.path;
  }
  HttpResult lost_open = call("POST", "/api/reports/lost/open");
  EXPECT_EQ(lost_open.status, 400);
  EXPECT_TRUE(json::parse(lost_open.body)["message"].get<std::string>().starts_with("dataset load failed: "));

  // Nothing above archived, moved or refreshed a report.
  EXPECT_EQ(reports().dump(), before);
}

TEST_F(ReportServer, PruneDryRunMatchesTheRealRunAndForeignCardsProtect) {
  auto weak = [](std::string id) {
    Report r = stored(id, json{{"entry_long", "close > " + id}});
    r.sharpe = 0.1;
    r.return_pct = 1;
    r.trades = 10;
    return r;
  };
  Report good = stored("good");
  good.sharpe = 1;
  good.return_pct = 5;
  good.trades = 10;
  Report copy = good;
  copy.id = "copy";
  Report pinned = weak("pinned");
  pinned.pinned = true;
  write_reports({good, copy, weak("weak"), weak("cited"), pinned});
  start();
  // Written while the server runs, by another process: it must still protect "cited".
  Hypothesis card;
  card.id = "hyp_x";
  card.report_ids = {"cited"};
  write_cards({card});

  const std::string file_before = slurp(reports_file());
  // A misspelt `dry_run` deletes nothing: the request is refused naming the key and what it would have done.
  const HttpResult typo = call("POST", "/api/reports/prune-garbage", R"({"dryrun":true})");
  EXPECT_EQ(typo.status, 400);
  EXPECT_EQ(json::parse(typo.body)["status"], "error");
  EXPECT_EQ(json::parse(typo.body)["message"],
            "unknown field `dryrun` is refused: nothing in this request reads it, and this request deletes the reports "
            "it prunes unless `dry_run` is true; nothing was done");
  EXPECT_EQ(slurp(reports_file()), file_before);
  json dry = data("POST", "/api/reports/prune-garbage", R"({"dry_run":true,"min_sharpe":null})");
  EXPECT_EQ(slurp(reports_file()), file_before);
  json real = data("POST", "/api/reports/prune-garbage", "{}");
  EXPECT_EQ(dry["dry_run"], true);
  EXPECT_EQ(real["dry_run"], false);
  dry.erase("dry_run");
  real.erase("dry_run");
  EXPECT_EQ(dry, real);
  EXPECT_EQ(real["removed_ids"], json::parse(R"({"bad_metrics":["weak"],"duplicates":["copy"],"feature_drift":[]})"));
  EXPECT_EQ(real["preserved_hypothesis_linked"], json({"cited"}));
  EXPECT_EQ(real["preserved_pinned"], 1);
  EXPECT_EQ(real["remaining"], 3);
  EXPECT_EQ(real["total_removed"], 2);
  std::vector<std::string> left;
  for (const json& r : reports()) left.push_back(r["id"]);
  EXPECT_EQ(left, (std::vector<std::string>{"good", "cited", "pinned"}));
  EXPECT_EQ(call("POST", "/api/reports/prune-garbage", R"({"dry_run":null})").status, 422);
  EXPECT_EQ(curl(*port_, "/api/reports/prune-garbage", {"-X", "POST", "-H", "Content-Type: application/json"}).status,
            400);
}

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

TEST_F(ReportServer, VerifyGivesOneVerdictPerReport) {
  start();
  load_sp500();
  data("POST", "/api/run-backtest", kBuyAndHold.dump());  // archives the stable report with its true figures
  auto list = read_reports(slurp(reports_file()));
  ASSERT_TRUE(list && list->size() == 1);
  Report stable = (*list)[0];
  Report drifted = stable;
  drifted.id = "drifted";
  drifted.return_pct += 50;
  Report no_trades = stable;
  no_trades.id = "bad_strategy";
  no_trades.strategy_config = json{{"entry_long", "close >"}};
  Report rl = stored("rl");
  rl.kind = "rl";
  Report no_path = stored("no_path");
  no_path.dataset_path.reset();
  Report lost = stored("lost");
  lost.dataset_path = "/nonexistent/bars.csv";
  Report pattern = stored("pattern");
  pattern.research = json{{"kind", "pattern_experiment"}};
  Report untouched = stored("untouched");
  untouched.last_verified = json{{"keep", true}};
  write_reports({rl, stable, drifted, no_path, lost, no_trades, pattern, untouched});

  json all =
      data("POST", "/api/reports/verify",
           json{{"ids", {"pattern", "lost", "bad_strategy", "drifted", stable.id, "no_path", "rl", "ghost"}}}.dump());
  std::vector<std::pair<std::string, std::string>> got;
  for (const json& e : all["results"]) got.emplace_back(e["id"], e["drift"]);
  // Skipped first, then one group per path text in text order; where the example's absolute path falls against
  // "/nonexistent/..." depends on where the tree is checked out.
  std::vector<std::pair<std::string, std::string>> want{{"rl", "skipped"}, {"no_path", "skipped"}};
  const std::vector<std::pair<std::string, std::string>> example_group{
      {"pattern", "broken"}, {stable.id, "stable"}, {"drifted", "drifted"}, {"bad_strategy", "broken"}};
  const bool lost_first = *lost.dataset_path < *stable.dataset_path;
  if (lost_first) want.emplace_back("lost", "unverifiable");
  want.insert(want.end(), example_group.begin(), example_group.end());
  if (!lost_first) want.emplace_back("lost", "unverifiable");
  EXPECT_EQ(got, want);
  EXPECT_EQ(all["verified"], 5);
  EXPECT_EQ(all["stable"], 1);
  EXPECT_EQ(all["drifted"], 1);
  EXPECT_EQ(all["broken"], 2);
  EXPECT_EQ(all["unverifiable"], 1);
  EXPECT_EQ(all["skipped"], 2);
  for (const json& e : all["results"]) {
    if (e["id"] == stable.id) {
      EXPECT_EQ(e["fresh"]["trades"], 1);
    } else if (e["id"] == "bad_strategy") {
      EXPECT_EQ(e["fresh"], nullptr);
    }
  }

  std::optional<std::int64_t> at;
  for (const json& r : reports()) {
    const std::string id = r["id"];
    if (id == "rl" || id == "no_path") {
      EXPECT_FALSE(r.contains("last_verified")) << id;
    } else if (id == "untouched") {
      EXPECT_EQ(r["last_verified"], json({{"keep", true}}));
    } else {
      ASSERT_TRUE(r.contains("last_verified")) << id;
      if (!at) at = r["last_verified"]["at"].get<std::int64_t>();
      EXPECT_EQ(r["last_verified"]["at"], *at) << id;
    }
    if (id == "pattern") {
      EXPECT_EQ(r["last_verified"]["reason"], "Pattern Report is missing research.pattern_spec");
    } else if (id == "lost") {
      EXPECT_TRUE(r["last_verified"]["reason"].get<std::string>().starts_with("dataset load failed: "));
    }
  }

  // An empty selection answers zeros and still rewrites the store.
  const ino_t before = inode_of(reports_file());
  json none = data("POST", "/api/reports/verify", R"({"ids":[]})");
  EXPECT_EQ(none, json::parse(R"({"broken":0,"drifted":0,"results":[],"skipped":0,"stable":0,"unverifiable":0,)"
                              R"("verified":0})"));
  EXPECT_NE(inode_of(reports_file()), before);
}

TEST_F(ReportServer, ApiKeyGuardsEveryChange) {
  fs::create_directories(store());
  std::vector<std::string> args{"run", "--port", "0", "--api-only"};
  zeph_ = std::make_unique<ZephProcess>(args,
                                        EnvOverrides{{"HOME", home_.path().string()},
                                                     {"XDG_DATA_HOME", (home_ / "data").string()},
                                                     {"MERVO_MNEMA", "off"},
                                                     {"MERVO_API_KEY", "sesame"}},
                                        work_.path());
  port_ = zeph_->wait_for_port();
  ASSERT_TRUE(port_);
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"POST", "/api/reports"},
                                                        {"PATCH", "/api/reports/x"},
                                                        {"DELETE", "/api/reports/x"},
                                                        {"POST", "/api/reports/clear-unpinned"},
                                                        {"POST", "/api/reports/verify"},
                                                        {"POST", "/api/reports/prune-garbage"},
                                                        {"POST", "/api/reports/x/open"}})
    EXPECT_EQ(call(method, path).status, 401) << method << " " << path;
  EXPECT_EQ(call("GET", "/api/reports/inventory").status, 200);
  auto ok =
      curl(*port_, "/api/reports/clear-unpinned",
           {"-X", "POST", "-H", "x-api-key: sesame", "-H", "Content-Type: application/json", "--data-binary", "{}"});
  EXPECT_EQ(ok.status, 200);
}

}  // namespace
}  // namespace zeph::testing

namespace zeph::testing {
namespace {

// An archived run re-runs with the settings it ran with, whatever is loaded now: open and equity after a load
// without costs, verify after another file was loaded (which loads the report's file with defaults).
TEST_F(ReportServer, ArchivedRunsReRunWithTheSettingsTheyRanWith) {
  start();
  const json strategy = {{"entry_long", "close > open"}, {"exit_long", "close < open"}};
  ASSERT_EQ(call("POST", "/api/load-data", json{{"path", kSp500.string()}, {"commission", 0.002}, {"slippage", 0.001}}.dump())
                .status,
            200);
  const json ran = data("POST", "/api/run-backtest", strategy.dump());
  const json archived = reports()[0];
  EXPECT_EQ(archived["costs"]["commission"], 0.002);
  EXPECT_EQ(archived["costs"]["slippage"], 0.001);
  const std::string id = archived["id"];
  load_sp500();  // no costs now
  const json opened = data("POST", "/api/reports/" + id + "/open");
  EXPECT_EQ(opened["backtest_result"]["final_capital"], ran["backtest_result"]["final_capital"]);
  EXPECT_EQ(opened["backtest_result"]["total_commission"], ran["backtest_result"]["total_commission"]);
  EXPECT_GT(opened["backtest_result"]["total_commission"].get<double>(), 0.0);
  const json eq = data("POST", "/api/reports/" + id + "/equity");
  EXPECT_NEAR(last_equity(eq["equity_curve"]), ran["backtest_result"]["final_capital"].get<double>(), 1e-6);

  // Spread and timing of the load are recorded too: after another file, verify loads this one and finds it stable.
  ASSERT_EQ(call("POST", "/api/load-data",
                 json{{"path", kSp500.string()}, {"spread_bps", 20}, {"signal_execution_timing", "next_open"}}.dump())
                .status,
            200);
  data("POST", "/api/run-backtest", strategy.dump());
  const json spread = reports()[0];
  EXPECT_EQ(spread["costs"]["spread_bps"], 20.0);
  EXPECT_EQ(spread["costs"]["signal_execution_timing"], "next_open");
  ASSERT_EQ(call("POST", "/api/load-data",
                 json{{"path", (fs::path(ZEPH_SOURCE_DIR) / "examples/sp500_features.csv").string()}}.dump())
                .status,
            200);
  const json verified =
      data("POST", "/api/reports/verify", json{{"ids", {spread["id"], id}}}.dump());
  ASSERT_EQ(verified["results"].size(), 2u) << verified.dump();
  for (const json& r : verified["results"]) EXPECT_EQ(r["drift"], "stable") << r.dump();
}

}  // namespace
}  // namespace zeph::testing
