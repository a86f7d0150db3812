// What the settings path tests share: the example data slices, the two strategy documents, one case per
// setting of the table at its example value, and a fixture that serves them from `zeph run` on a loopback port.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>

#include "base/json_writer.h"
#include "base/number_text.h"
#include "cli/dashboard_export.h"
#include "data/bar_files.h"
#include "engine/engine_settings.h"
#include "engine/settings_registry.h"
#include "fakes/fake_exchange.h"
#include "test_support.h"
#include "zeph_process.h"

namespace zeph::testing::settings_paths {

namespace fs = std::filesystem;
using nlohmann::json;

inline const fs::path kData = fs::path(ZEPH_SOURCE_DIR) / "examples/sp500_features.csv";
inline const fs::path kSignals = fs::path(ZEPH_SOURCE_DIR) / "examples/sp500_signals.csv";
inline const fs::path kIntraday = fs::path(ZEPH_SOURCE_DIR) / "examples/sp500_intraday.csv";

inline std::vector<std::string> post(const std::string& body) {
  return {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body};
}

// Rows [first, first + count) of the example data, with its header.
inline void write_slice(const fs::path& to, std::size_t first, std::size_t count, const fs::path& from = kData) {
  std::istringstream in(slurp(from));
  std::string line, out;
  std::getline(in, line);
  out += line + "\n";
  for (std::size_t i = 0; i < first + count && std::getline(in, line); ++i)
    if (i >= first) out += line + "\n";
  write_text(to, out);
}

inline const json kSimple = json::parse(
    R"({"entry_long":"sma_20 > sma_50 && rsi_14 < 70","exit_long":"sma_20 < sma_50","stop_loss_pct":0.01})");
inline const json kGraph = json::parse(R"({"entry_rules":[{"condition":"rsi_14 < 40","direction":1},
  {"condition":"rsi_14 > 62","direction":-1}],"exit_rules":[{"condition":"rsi_14 > 55 && position_pnl_pct > 0"},
  {"condition":"rsi_14 > 70"}],"stop_loss_pct":0.02,"take_profit_pct":0.04})");

// One setting changed from its default, where a user gives it: on the load, or in the document.
struct SettingCase {
  std::string name;  // "commission (load)", "commission (document)"
  std::string key;
  json load;
  json doc;
  bool graph_only = false;
};

// The setting's example value as JSON.
inline json example_of(const SettingSpec& s) {
  const std::string text(s.example);
  const json parsed = json::parse(text, nullptr, false);
  return parsed.is_discarded() ? json(text) : parsed;
}

// Every setting of the table a server run takes, at its example value, in each place the table says it is given
// (the load, the document, or both); a new setting is a new case here without a line of this file.
inline std::vector<SettingCase> setting_cases() {
  std::vector<SettingCase> cases = {{"none", "", json::object(), json::object()}};
  for (const SettingSpec& s : engine_settings()) {
    if (s.example.empty()) continue;
    const std::string key(s.key);
    const json value = {{key, example_of(s)}};
    const bool graph_only = s.document_note.find("graph") != std::string_view::npos;
    if (s.load) cases.push_back({key + " (load)", key, value, json::object(), graph_only});
    if (s.document == DocumentUse::Read) cases.push_back({key + " (document)", key, json::object(), value, graph_only});
  }
  return cases;
}
inline const std::vector<SettingCase> kCases = setting_cases();

// A value outside the setting's rule, found among values that break some rule.
inline std::optional<double> broken_value(const SettingSpec& s) {
  if (!s.rule) return std::nullopt;
  for (double v : {-1e9, 1e12, 0.0, 1.5, -0.5})
    if (s.rule(v)) return v;
  return std::nullopt;
}

// The README's definitions of a window's figures, written here apart from the code that computes them: the bars'
// mean spacing, at least 1 s, and a return in percent over `bars` such bars as a yearly rate.
inline double mean_bar_seconds(const std::vector<Bar>& bars) {
  const double span = static_cast<double>(bars.back().timestamp - bars.front().timestamp);
  return std::max(1.0, span / static_cast<double>(bars.size() - 1));
}
inline double annualized_pct(double pct, double bars, double bar_seconds) {
  if (pct / 100.0 <= -1.0) return -100.0;
  return (std::pow(1.0 + pct / 100.0, 1.0 / (bar_seconds * bars / 31'557'600.0)) - 1.0) * 100.0;
}

class SettingsPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    write_slice(slice_, 0, 600);
    write_slice(window_, 0, 300);
    write_slice(signals_, 0, 1500, kSignals);
    write_slice(intraday_, 0, 4500, kIntraday);  // three bars to each day of the signal rows
    EnvOverrides env{{"HOME", home_.path().string()},
                     {"XDG_DATA_HOME", (home_.path() / "data").string()},
                     {"MERVO_MNEMA", "off"},
                     {"ZEPH_MARKET_DATA_URL", exchange_url_}};
    server_ =
        std::make_unique<ZephProcess>(std::vector<std::string>{"run", "--port", "0", "--api-only"}, env, work_.path());
    port_ = server_->wait_for_port();
    ASSERT_TRUE(port_) << server_->err();
  }
  json call(const std::string& path, const json& body, int status = 200) {
    HttpResult r = curl(*port_, path, post(body.dump()));
    EXPECT_EQ(r.status, status) << path << " " << body.dump() << "\n" << r.body.substr(0, 400);
    json answer = json::parse(r.body, nullptr, false);
    return r.status == 200 && answer.is_object() && answer.contains("data") ? answer["data"] : answer;
  }
  void load(const fs::path& file, const json& options) {
    json body = options;
    body["path"] = file.string();
    call("/api/load-data", body);
    last_load_ = body;
  }
  // A load, unless the last one was of the same file with the same options: for tests whose runs change the
  // loaded dataset only by loading (run-backtest, the research routes without their own settings).
  void ensure_loaded(const fs::path& file, const json& options) {
    json body = options;
    body["path"] = file.string();
    if (body != last_load_) load(file, options);
  }
  // An autopilot run of `request`, awaited to its end (so that no other run shares the server with it): the run
  // as its detail route shows it, or null when it was refused.
  json autopilot_run(const json& request) {
    const std::string id = call("/api/research/autopilot", request).value("id", "");
    if (id.empty()) return nullptr;
    json run;
    const bool ended = wait_until(
        [&] {
          run = json::parse(curl(*port_, "/api/research/autopilot/" + id).body)["data"];
          return run["status"] == "completed" || run["status"] == "failed";
        },
        std::chrono::minutes(10), std::chrono::milliseconds(100));
    EXPECT_TRUE(ended) << "autopilot run " << id << " never ended";
    return run;
  }
  // run-backtest's result: return, trade count, final capital and each trade's P&L.
  // The reports archived since the last call, on `data`.
  std::vector<std::string> new_reports(const fs::path& data) {
    std::vector<std::string> out;
    const json reports = json::parse(curl(*port_, "/api/reports").body);
    for (const json& r : reports["data"])
      if (seen_reports_.insert(r.value("id", "")).second && r.value("dataset_path", "") == data.string())
        out.push_back(r.value("id", ""));
    return out;
  }
  json reference(const json& doc) {
    const json d = call("/api/run-backtest", doc);
    const json& r = d["backtest_result"];
    json pnls = json::array();
    for (const json& t : d["extended_trades"]) pnls.push_back(t["profit"]);
    return {{"total_return", r["total_return"]},
            {"initial_capital", r["initial_capital"]},
            {"trades", r["total_trades"]},
            {"pnls", pnls},
            {"metrics", r["metrics"]},
            {"performance", d["performance_metrics"]},
            {"statistics", d["trade_statistics"]}};
  }
  // run-backtest of `doc` on the slice's rows [range[0], range[1]) alone, loaded with `options`.
  json reference_on_rows(const json& range, const json& options, const json& doc) {
    const std::size_t first = range[0], end = range[1];
    write_slice(rows_, first, end - first);
    load(rows_, options);
    return reference(doc);
  }
  // A walk-forward of `doc` on the slice, loaded with `options`.
  struct WalkForwardCase {
    json wf, options, doc;
    std::string where;
  };
  // Every window of each walk-forward, in-sample and out-of-sample, is run-backtest on that window's rows alone
  // with the same settings: each of its figures is that run's. A window's rows are loaded once for all the cases
  // that load them alike, and those cases run on them side by side.
  void expect_windows_are_runs(const std::vector<WalkForwardCase>& cases) {
    const std::vector<Bar> bars = *load_csv_bars(slice_);
    const double spacing = mean_bar_seconds(bars);
    std::map<std::pair<std::string, std::string>, std::set<std::string>> docs;  // (rows, load) -> documents
    for (const WalkForwardCase& c : cases) {
      ASSERT_GE(c.wf["results"].size(), 2u) << c.where << " " << c.wf.dump().substr(0, 300);
      for (const json& w : c.wf["results"])
        for (const char* part : {"train", "test"}) docs[{w[part].dump(), c.options.dump()}].insert(c.doc.dump());
    }
    std::map<std::string, json> runs;  // by rows, load and document
    for (const auto& [at, group] : docs) {
      const json range = json::parse(at.first);
      write_slice(rows_, range[0], range[1].get<std::size_t>() - range[0].get<std::size_t>());
      load(rows_, json::parse(at.second));
      for (const std::string& doc : group) runs[at.first + at.second + doc] = reference(json::parse(doc));
    }
    for (const WalkForwardCase& c : cases)
      for (const json& w : c.wf["results"]) {
        SCOPED_TRACE(c.where + ", window of rows " + w["train"].dump() + " then " + w["test"].dump());
        const json& is = runs.at(w["train"].dump() + c.options.dump() + c.doc.dump());
        const json& os = runs.at(w["test"].dump() + c.options.dump() + c.doc.dump());
        const double is_pct = is["total_return"].get<double>() * 100.0;
        const double os_pct = os["total_return"].get<double>() * 100.0;
        const double is_ann = annualized_pct(is_pct, w["train"][1].get<double>() - w["train"][0].get<double>(), spacing);
        const double os_ann = annualized_pct(os_pct, w["test"][1].get<double>() - w["test"][0].get<double>(), spacing);
        const json want = {
            {"is_return", round2(is_pct)},
            {"is_return_annualized", round2(is_ann)},
            {"is_trades", is["trades"]},
            {"oos_max_drawdown", round2(os["metrics"].value("max_drawdown", 0.0) * 100.0)},
            {"oos_return", round2(os_pct)},
            {"oos_return_annualized", round2(os_ann)},
            {"oos_sharpe", round2(os["metrics"].value("sharpe_ratio", 0.0))},
            {"oos_trades", os["trades"]},
            {"wfe", round2(is_ann == 0.0 ? 0.0 : os_ann / is_ann)},
            {"wfe_raw", std::round(is_pct == 0.0 ? 0.0 : os_pct / is_pct * 100.0) / 100.0}};
        json figures = w;
        for (const char* place : {"train", "test", "train_timestamps", "test_timestamps"}) figures.erase(place);
        EXPECT_EQ(figures, want);
      }
  }

  TempDir home_, work_;
  // fetch-data's source: a rising hourly history.
  testing::FakeExchange exchange_{1704067200000, 3600000, 400};
  std::string exchange_url_ = exchange_.serve();
  fs::path slice_ = work_.path() / "slice.csv";
  fs::path window_ = work_.path() / "window.csv";
  fs::path rows_ = work_.path() / "rows.csv";
  fs::path signals_ = work_.path() / "signals.csv";
  fs::path intraday_ = work_.path() / "intraday.csv";
  std::unique_ptr<ZephProcess> server_;
  std::optional<std::uint16_t> port_;
  std::set<std::string> seen_reports_;
  json last_load_;
};

// A sweep row's figures (and a probe's, which shows the same ones) of run-backtest's run `ref` (`reference`).
inline json row_figures(const json& ref) {
  const json& performance = ref["performance"];
  const double drawdown = std::fabs(performance["max_drawdown"].get<double>());
  return {{"return_pct", ref["total_return"].get<double>() * 100.0},
          {"total_return", ref["total_return"]},
          {"sharpe", ref["metrics"].value("sharpe_ratio", performance["sharpe_ratio"])},
          {"sharpe_dashboard", performance["sharpe_ratio"]},
          {"max_drawdown", drawdown},
          {"max_drawdown_pct", drawdown * 100.0},
          {"trades", ref["statistics"]["total_trades"]},
          {"win_rate_pct", ref["statistics"]["win_rate"]}};
}

inline json with(json doc, const json& extra) {
  doc.update(extra);
  return doc;
}

// The strategies every setting is tried on: both document forms, and a simple one without levels of its own,
// whose positions take the automatic brackets.
inline std::vector<json> path_strategies() {
  json bare = kSimple;
  bare.erase("stop_loss_pct");
  return {kSimple, kGraph, bare};
}

}  // namespace zeph::testing::settings_paths
