// Every route of the API past the door: a small dataset is loaded once through the load route and a backtest run on
// it, then each input picks a row of the route table and fills its path parameter, query and body. The handler
// runs to its answer as the server would run it (blocking work inline, pending answers awaited). Nothing may crash
// or leak, every answer has a real status, and every answer that calls itself JSON is one JSON document.
//
// Input: one byte choosing the row, then "<path parameter>?<query>" up to the first line break, then the body.
// "@/" names the scratch folder of files (the dataset is "@/bars.csv"); "@hyp", "@rpt" and "@rl" stand for the ids
// of a card, a backtest report and an RL model report made at start-up. Inputs that name another absolute path are
// skipped, and so are outputs outside the scratch folder (a handler would write there); outside services point at
// a closed loopback port; heavy work gets small bounds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_reader.h"
#include "cli/serve_commands.h"
#include "reports/report.h"
#include "rl/training_runs.h"
#include "server/app.h"
#include "server/route_table.h"
#include "server/state.h"
#include "support/http_routes.h"
#include "support/sandbox.h"
#include "support/scratch.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "routes fuzz: %s %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Grid searches and trainings stay well inside the fuzzer's time-out on a sanitizer build.
constexpr std::uint64_t kMaxGridPoints = 64;
constexpr double kRlMaxWork = 1e8;
constexpr std::size_t kBars = 160;

struct Fixture {
  std::shared_ptr<zeph::AppStateCli> state;
  std::unique_ptr<zeph::HttpApp> app;
  std::shared_ptr<const zeph::LoadedDataset> dataset;  // what each input starts from
  std::shared_ptr<const zeph::DashboardResultCli> result;
  std::vector<std::pair<std::string, std::string>> ids;  // token, id

  Fixture() {
    const auto& files = zeph::fuzz::confine_to_scratch();
    // The handlers' progress lines would drown the fuzzer's own.
    if (!std::freopen("/dev/null", "w", stdout)) fail("stdout");
    if (!zeph::fuzz::write_sample_dataset(files / "bars.csv", kBars)) fail("cannot write the dataset");
    zeph::set_rl_max_work(kRlMaxWork);
    state =
        zeph::AppStateCli::new_with_api_key(std::string(zeph::fuzz::kFuzzApiKey), zeph::fuzz::scratch_dir() / "store");
    state->api_base_url = std::string(zeph::fuzz::kClosedLoopbackUrl);
    zeph::AppOptions options;
    options.api_key = std::string(zeph::fuzz::kFuzzApiKey);
    app = std::make_unique<zeph::HttpApp>(
        zeph::create_api_router_cli(state, zeph::cli::installed_api_handlers(kMaxGridPoints)), options);
    must("POST", "/api/load-data", zeph::fuzz::with_files_folder(R"({"path":"@/bars.csv"})"));
    must("POST", "/api/run-backtest",
         R"({"entry_long":"sma_5 > close && rsi_14 < 70","exit_long":"rsi_14 > 80","stop_loss_pct":0.05})");
    must("POST", "/api/rl/train", R"({"episodes":1,"window_size":8,"hidden":4,"seed":1})");
    const auto card = zeph::parse_generic(must("POST", "/api/hypotheses", R"({"title":"dip","summary":"rsi dips"})"));
    ids.emplace_back("@hyp", (*card)["data"]["id"].get<std::string>());
    {
      std::lock_guard lock(state->reports.mu);
      for (const zeph::Report& r : state->reports.value) ids.emplace_back(r.rl_model ? "@rl" : "@rpt", r.id);
    }
    // Pinned, so inputs that clear the unpinned reports leave them to the next inputs.
    for (const auto& [token, id] : ids)
      if (token != "@hyp") must("PATCH", ("/api/reports/" + id).c_str(), R"({"pinned":true})");
    if (ids.size() != 3) fail("the start-up card and reports are not all there");
    dataset = state->dataset();
    std::lock_guard lock(state->current_result.mu);
    result = state->current_result.value;
    if (!dataset || !result) fail("the start-up load or backtest left nothing");
  }

  zeph::HttpResponse call(std::string method, std::string target, std::string body) const {
    zeph::HttpRequest req;
    req.method = std::move(method);
    req.target = std::move(target);
    zeph::split_target(req);
    req.headers.add("Host", "127.0.0.1");
    req.headers.add("Content-Type", "application/json");
    req.headers.add("x-api-key", std::string(zeph::fuzz::kFuzzApiKey));
    req.body = std::move(body);
    zeph::HttpResponse res = zeph::resolve_reply(app->handle(req));
    app->finish(req, res);
    return res;
  }

  std::string must(const char* method, const char* target, std::string body) const {
    auto res = call(method, target, std::move(body));
    if (res.status != 200 || res.body.find("\"error\"") != std::string::npos) fail(target, res.body);
    return res.body;
  }

  // The input's text with its tokens replaced.
  std::string expand(std::string_view text) const {
    std::string out = zeph::fuzz::with_files_folder(text);
    for (const auto& [token, id] : ids)
      for (std::size_t at = out.find(token); at != std::string::npos; at = out.find(token, at + id.size()))
        out.replace(at, token.size(), id);
    return out;
  }

  // Each input starts from the loaded dataset and the start-up backtest, whatever the input before it changed.
  void reset() {
    if (state->dataset() != dataset) {
      // Nothing else holds the load here, so the wait cannot run out.
      auto held = state->lock_load();
      if (!held) std::abort();
      dataset = state->publish_dataset(*held, *dataset, zeph::DatasetChange::NewData);
    }
    std::lock_guard lock(state->current_result.mu);
    state->current_result.value = result;
  }
};

// The row's path with its `:name` segments replaced by `param`.
std::string fill_path(std::string_view pattern, std::string_view param) {
  std::string out = "/api";
  std::size_t at = 0;
  while (at < pattern.size()) {
    const std::size_t colon = pattern.find(':', at);
    if (colon == std::string_view::npos) {
      out.append(pattern.substr(at));
      break;
    }
    out.append(pattern.substr(at, colon - at));
    out.append(param);
    at = pattern.find('/', colon);
    if (at == std::string_view::npos) break;
  }
  return out;
}

// Every text in the value starts with the scratch folder of files.
bool all_texts_inside(const nlohmann::json& v, const std::string& folder) {
  if (v.is_string()) return v.get_ref<const std::string&>().starts_with(folder);
  if (v.is_structured())
    for (const auto& item : v)
      if (!all_texts_inside(item, folder)) return false;
  return true;
}

bool json_answer(const zeph::HttpResponse& res) {
  const std::string* type = res.headers.find("Content-Type");
  return type && type->starts_with("application/json") && !res.headers.has("Content-Encoding");
}

// Percent-encoded path characters in a query would decode past the text check.
bool encodes_path_characters(std::string_view query) {
  for (std::size_t at = query.find('%'); at != std::string_view::npos && at + 2 < query.size() + 0;
       at = query.find('%', at + 1)) {
    if (at + 2 >= query.size()) break;
    const char a = query[at + 1], b = static_cast<char>(query[at + 2] | 0x20);
    if ((a == '2' && (b == 'e' || b == 'f')) || (a == '7' && b == 'e') || (a == '5' && b == 'c')) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  if (size == 0) return 0;
  const zeph::ApiRoute& row = zeph::kApiRoutes[data[0] % zeph::kApiRouteCount];
  zeph::fuzz::InputParts parts(data + 1, size - 1);
  const std::string_view head = parts.next("\n");
  const std::string_view body = parts.rest();
  const std::size_t mark = head.find('?');
  const std::string_view param = head.substr(0, mark);
  const std::string_view query = mark == std::string_view::npos ? std::string_view() : head.substr(mark + 1);
  if (zeph::fuzz::names_outside(head) || zeph::fuzz::names_outside(body) || encodes_path_characters(query)) return 0;
  // The agent endpoint forwards to the server's own address, which is closed here; fuzz_mcp drives its tools.
  if (row.path.starts_with("/mcp/")) return 0;

  std::string text = fixture.expand(body);
  // Conversion writes the file its request names: only into the scratch folder.
  if (row.path == "/convert") {
    auto request = zeph::parse_generic(text);
    if (request && !all_texts_inside(*request, zeph::fuzz::confine_to_scratch().native() + "/")) return 0;
  }

  fixture.reset();
  std::string target = fill_path(row.path, fixture.expand(param));
  if (mark != std::string_view::npos) target.append("?").append(fixture.expand(query));
  const zeph::HttpResponse res = fixture.call(std::string(row.method), target, std::move(text));
  if (res.status < 100 || res.status > 599) fail("status out of range", target);
  if (!res.events && json_answer(res) && !zeph::parse_generic(res.body))
    fail("an answer that says it is JSON does not parse:", res.body.substr(0, 2000));
  return 0;
}
