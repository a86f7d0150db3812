// Handlers of the sample route table: each reads its request through the real extractors and answers through the
// real envelope, so the target drives the code every route shares.
#include "support/http_routes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "base/json_writer.h"
#include "notebook/notebook.h"
#include "reports/report.h"
#include "server/envelope.h"
#include "server/extract.h"
#include "strategy/compiled_rules.h"
#include "strategy/graph_strategy.h"
#include "strategy/json_rules.h"

namespace zeph {

struct TradesQuery {
  std::optional<std::uint32_t> page;
  std::optional<std::uint32_t> limit;
  std::optional<std::string> side;
  bool include_open = false;
  std::optional<double> min_return;
};

template <>
struct JsonRecord<TradesQuery> {
  static constexpr std::string_view name = "TradesQuery";
  static constexpr auto fields = std::make_tuple(json_field("page", &TradesQuery::page, JsonDefault),
                                                 json_field("limit", &TradesQuery::limit, JsonDefault),
                                                 json_field("side", &TradesQuery::side, JsonDefault),
                                                 json_field("include_open", &TradesQuery::include_open, JsonDefault),
                                                 json_field("min_return", &TradesQuery::min_return, JsonDefault));
};

}  // namespace zeph

namespace zeph::fuzz {

namespace {

Reply trades(HttpRequest& req) {
  auto id = path_i32(req, "trade_id");
  if (!id) return refuse(id.error());
  auto q = query_record<TradesQuery>(req);
  if (!q) return refuse(q.error());
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.field("trade_id", *id);
  w.field("page", q->page);
  w.field("limit", q->limit);
  w.field("side", q->side);
  w.field("include_open", q->include_open);
  w.field("min_return", q->min_return);
  w.end_object();
  return success_envelope_raw(out);
}

Reply report_by_id(HttpRequest& req) {
  auto id = path_text(req, "id");
  if (!id) return refuse(id.error());
  if (id->rfind("rpt_", 0) != 0) return error_envelope(404, "Report not found: " + *id);
  return success_envelope(*id);
}

Reply create_report(HttpRequest& req) {
  auto report = json_body<Report>(req);
  if (!report) return refuse(report.error());
  return success_envelope_raw(to_json(*report));
}

Reply delete_report(HttpRequest& req) {
  auto id = path_text(req, "id");
  if (!id) return refuse(id.error());
  return success_message("Report deleted");
}

Reply update_note(HttpRequest& req) {
  auto id = path_text(req, "id");
  if (!id) return refuse(id.error());
  auto note = json_body<CanvasNote>(req);
  if (!note) return refuse(note.error());
  return success_envelope_raw(to_json(*note));
}

Reply validate_rules(HttpRequest& req) {
  auto rules = json_body<JsonRulesList>(req);
  if (!rules) return refuse(rules.error());
  auto compiled = CompiledRules::from(*rules);
  if (!compiled) return error_envelope(400, compiled.error());
  return success_message("Rules compile");
}

// Strategy documents arrive as raw text and compile on the blocking pool, as backtests do.
Reply validate_strategy(HttpRequest& req) {
  auto body = raw_body(req);
  if (!body) return refuse(body.error());
  return Reply::blocking([text = std::string(*body)] {
    auto compiled = CompiledStrategy::from_json_string(text);
    if (!compiled) return error_envelope(400, compiled.error());
    return success_message("Strategy compiles");
  });
}

// An upload with a small limit whose refusal of a missing key is its own answer.
Reply upload(HttpRequest& req) {
  auto body = raw_body(req);
  if (!body) return refuse(body.error());
  return success_envelope(body->size());
}

Reply settings(HttpRequest&) {
  auto p = std::make_shared<PendingResponse>();
  std::thread([p] { p->complete(success_envelope_raw(to_json(CanvasSettings{}))); }).join();
  return Reply::pending(p);
}

}  // namespace

void add_probe_routes(Router& r) {
  RouteOptions open;
  open.key_check = KeyCheck::Never;
  RouteOptions upload_options;
  upload_options.body_limit = 256;
  upload_options.key_check = KeyCheck::Always;
  upload_options.key_refusal = [] { return error_envelope(403, "Upload needs the API key"); };
  r.get(
       "/api/probe/open", [](HttpRequest&) -> Reply { return success_message("ok"); }, open)
      .post(
          "/api/probe/open", [](HttpRequest&) -> Reply { return success_message("ok"); }, open)
      .get("/api/probe/trades/:trade_id", trades)
      .get("/api/probe/reports/:id", report_by_id)
      .del("/api/probe/reports/:id", delete_report)
      .post("/api/probe/reports", create_report)
      .patch("/api/probe/notes/:id", update_note)
      .post("/api/probe/rules", validate_rules)
      .post("/api/probe/strategy", validate_strategy)
      .get("/api/probe/settings", settings)
      .post("/api/probe/upload", upload, upload_options);
}

}  // namespace zeph::fuzz
