// Health, catalogue, job routes, UI actions and research events through the whole request pipeline (HttpApp), and
// the UI event stream over a real listener on a loopback port.
#include "server/core_routes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "server/app.h"
#include "server/event_stream.h"
#include "server/router.h"
#include "server/server.h"
#include "test_support.h"
#include "zeph_process.h"

namespace zeph {
namespace {

using namespace std::chrono_literals;

// Everything the routes under test share, wired the way the server wires them.
struct CoreFixture {
  // Held through a shared_ptr, but the routes are handed the registry itself, so a job registered
  // here by a test shows up in the next request.
  std::shared_ptr<JobRegistry> jobs = JobRegistry::in_memory();
  UiCommandQueue queue;
  // Room for 100 messages. The lag tests count on this number: 101 UI actions leave a1 as the
  // oldest message, and 150 stream messages leave m50.
  EventSender events{100};
  std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
  bool keyed = false;

  // The handlers capture `this`, so the fixture must outlive the router and must not be moved.
  // They read `keyed` and `started_at` when a request runs, so a test can change either after the
  // app has been built.
  Router router() {
    Router r;
    r.get("/api/health", [this](HttpRequest& q) { return health_handler_cli(q, keyed, started_at); });
    r.get("/api/endpoints", [](HttpRequest& q) { return endpoints_handler_cli(q); });
    r.get("/api/jobs", [this](HttpRequest& q) { return list_jobs_handler_cli(q, *jobs); });
    r.get("/api/jobs/:id/result", [this](HttpRequest& q) { return job_result_handler_cli(q, *jobs); });
    r.post("/api/jobs/:id/cancel", [this](HttpRequest& q) { return cancel_job_handler_cli(q, *jobs); });
    r.get("/api/events", [this](HttpRequest& q) { return ai_events_handler_cli(q, events); });
    r.post("/api/agent-research-event", [this](HttpRequest& q) { return agent_research_event_handler_cli(q, events); });
    r.get("/api/ui_commands", [this](HttpRequest& q) { return ui_commands_handler_cli(q, queue); });
    r.post("/api/ui-action", [this](HttpRequest& q) { return ui_action_post_handler_cli(q, queue, events); });
    return r;
  }
};

// Member order matters: `app_` is built from `fx_.router()` and `rx_` subscribes to `fx_.events`,
// so `fx_` comes first. Destruction runs in reverse, which keeps the fixture alive under the
// handlers that point into it.
class CoreRoutes : public ::testing::Test {
 protected:
  HttpResponse get(const std::string& target) { return send("GET", target, ""); }
  HttpResponse post(const std::string& target, const std::string& body,
                    const std::string& content_type = "application/json") {
    return send("POST", target, body, content_type);
  }
  // Builds the request in memory and hands it to the app without a socket. Content-Type is added
  // only with a non-empty body, so a cancel, posted with "", goes out without one.
  HttpResponse send(const std::string& method, const std::string& target, const std::string& body,
                    const std::string& content_type = "application/json") {
    HttpRequest req;
    req.method = method;
    req.target = target;
    req.headers.add("Host", "127.0.0.1");
    if (!body.empty()) req.headers.add("Content-Type", content_type);
    req.body = body;
    return app_->call(std::move(req));
  }
  // The body with the envelope's timestamp (seconds, the last field) masked.
  static std::string masked(const std::string& body) {
    // The pattern needs the closing brace right after the digits: `"timestamp":1700000000}`
    // becomes `"timestamp":0}`, while a timestamp followed by another field, or one that is null,
    // stays as it is.
    return std::regex_replace(body, std::regex(R"("timestamp":\d+\})"), R"("timestamp":0})");
  }
  std::string next_event() {
    auto r = rx_.try_recv();
    if (r.kind == EventSender::Received::Kind::Lagged) r = rx_.try_recv();
    return r.kind == EventSender::Received::Kind::Value ? *r.value : std::string("<none>");
  }

  CoreFixture fx_;
  std::unique_ptr<HttpApp> app_ = std::make_unique<HttpApp>(fx_.router(), AppOptions{});
  // Subscribed before the test body runs, because a receiver sees only what is sent after it
  // subscribed.
  EventSender::Receiver rx_ = fx_.events.subscribe();
};

TEST_F(CoreRoutes, HealthIsABareRecord) {
  // The uptime is whole seconds since the start: at most the seconds this thread saw pass since it set the start (a
  // loaded machine can pause it for seconds between the two).
  const auto seconds_since = [](std::chrono::steady_clock::time_point t) {
    // The cast drops the fraction, so 5.9 s counts as 5, the same whole seconds the uptime is
    // compared in.
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t).count();
  };
  const auto uptime = [](const std::string& body) {
    std::smatch m;
    // Tied to the end of the body, so the uptime must be the last field. A body without it gives
    // -1, which fails the checks for a lower bound.
    static const std::regex kUptime(R"("uptime_seconds":(\d+)\}$)");
    return std::regex_search(body, m, kUptime) ? std::stoll(m[1]) : -1;
  };
  fx_.started_at = std::chrono::steady_clock::now();
  auto res = get("/api/health");
  const long long since_start = seconds_since(fx_.started_at);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.get("Content-Type"), "application/json");
  // The version is spelled out here and has to change along with the server's. The timestamp must
  // have ten digits, that is, seconds.
  EXPECT_TRUE(
      std::regex_match(res.body, std::regex(R"(\{"status":"ok","message":"healthy","version":"0\.2\.17",)"
                                            R"("api_key_required":false,"timestamp":\d{10},"uptime_seconds":\d+\})")))
      << res.body;
  EXPECT_GE(uptime(res.body), 0) << res.body;
  EXPECT_LE(uptime(res.body), since_start) << res.body;

  fx_.keyed = true;
  // Moving the start back gives an uptime of at least 5 without sleeping.
  fx_.started_at = std::chrono::steady_clock::now() - 5s;
  HttpRequest req;
  req.headers.add("x-api-key", "wrong");  // health never looks at a key
  // Calls the handler directly, past the app, with the fixture's current values; resolve_reply
  // turns its reply into a plain response.
  auto keyed = resolve_reply(health_handler_cli(req, fx_.keyed, fx_.started_at));
  const long long since_keyed = seconds_since(fx_.started_at);
  EXPECT_NE(keyed.body.find(R"("api_key_required":true,)"), std::string::npos);
  EXPECT_GE(uptime(keyed.body), 5) << keyed.body;
  EXPECT_LE(uptime(keyed.body), since_keyed) << keyed.body;
}

TEST_F(CoreRoutes, CatalogueMatchesTheGolden) {
  auto res = get("/api/endpoints");
  ASSERT_EQ(res.status, 200);
  // ordered_json keeps the keys in file order and compares them in that order, so a reordered
  // field fails as well as a changed one.
  const auto golden =
      nlohmann::ordered_json::parse(testing::slurp(testing::source_dir() / "tests/server/golden/endpoints.json"));
  auto got = nlohmann::ordered_json::parse(masked(res.body));
  EXPECT_EQ(
      got,
      nlohmann::ordered_json(
          {{"status", "success"}, {"data", golden}, {"message", nullptr}, {"source", "zeph-cli"}, {"timestamp", 0}}));
  EXPECT_EQ(masked(get("/api/endpoints").body), masked(res.body));
}

TEST_F(CoreRoutes, JobRoutes) {
  EXPECT_EQ(
      masked(get("/api/jobs").body),
      R"({"status":"success","data":{"jobs":[],"max_concurrent":2},"message":null,"source":"zeph-cli","timestamp":0})");

  // An id the registry does not know is not an HTTP error: the answer is 200 with a success
  // envelope, and the state is told in `data.status`.
  auto unknown = get("/api/jobs/job_7_7/result");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(
      masked(unknown.body),
      R"({"status":"success","data":{"id":"job_7_7","status":"not_found"},"message":null,"source":"zeph-cli","timestamp":0})");

  auto h = fx_.jobs->register_job("walk_forward", std::nullopt);
  ASSERT_TRUE(h);
  // Copied because the handle is moved away below while the id is still needed.
  const std::string id = h->id();
  // Cancelling twice gets the same answer, since the job counts as running for as long as its
  // handle lives.
  for (int i = 0; i < 2; ++i) {
    auto c = post("/api/jobs/" + id + "/cancel", "");
    EXPECT_EQ(c.status, 200);
    EXPECT_EQ(
        masked(c.body),
        R"({"status":"success","data":{"cancel_requested":true,"id":")" + id +
            R"(","note":"The job stops at its next checkpoint; it disappears from /api/jobs once it exits."},"message":null,"source":"zeph-cli","timestamp":0})");
  }
  EXPECT_TRUE(h->cancelled());
  auto listed = nlohmann::json::parse(get("/api/jobs").body)["data"]["jobs"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["cancel_requested"], true);
  // The result is stored while the handle still exists. The scope below then moves the handle into
  // a local that dies at the brace, which ends the job.
  h->store_result("completed", {{"pnl", 12.5}});
  { auto ended = std::move(*h); }

  // The job has ended, so there is nothing to cancel: still status 200, but with an error
  // envelope.
  auto gone = post("/api/jobs/" + id + "/cancel", "");
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(
      masked(gone.body),
      R"({"status":"error","data":null,"message":"No running job ')" + id +
          R"('. It may have already finished — call list_jobs for active jobs.","source":"zeph-cli","timestamp":0})");

  // The finished job stays listed, with a flag instead of the result itself, which is fetched
  // through its own route.
  auto jobs = nlohmann::json::parse(get("/api/jobs").body)["data"]["jobs"];
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["result_available"], true);
  EXPECT_FALSE(jobs[0].contains("result"));
  auto result = nlohmann::json::parse(get("/api/jobs/" + id + "/result").body)["data"];
  EXPECT_EQ(result["result"], nlohmann::json({{"pnl", 12.5}}));
  EXPECT_EQ(result["status"], "completed");

  // %FF decodes to a byte that never occurs in UTF-8. The refusal is plain text, not the JSON
  // envelope.
  auto bad = get("/api/jobs/%FF/result");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "Invalid URL: Invalid UTF-8 in `id`");
}

TEST_F(CoreRoutes, UiActionsQueueTheNewest100AndAreTakenOnce) {
  EXPECT_EQ(get("/api/ui_commands").body, "[]");
  // One more than the queue holds: a0 is dropped and a1 to a100 remain.
  for (int i = 0; i < 101; ++i) {
    auto res = post("/api/ui-action", R"({"action":"a)" + std::to_string(i) + R"("})");
    ASSERT_EQ(res.status, 200);
    if (i == 0) {
      EXPECT_EQ(
          masked(res.body),
          R"({"status":"success","data":null,"message":"UI action 'a0' queued.","source":"zeph-cli","timestamp":0})");
    }
  }
  EXPECT_EQ(next_event(), R"({"action":"a1","type":"UI_COMMAND"})");  // the channel too keeps the newest 100
  auto taken = nlohmann::json::parse(get("/api/ui_commands").body);
  ASSERT_EQ(taken.size(), 100u);
  EXPECT_EQ(taken.front(), "a1");
  EXPECT_EQ(taken.back(), "a100");
  // The read above emptied the queue, so a second reader gets nothing.
  EXPECT_EQ(get("/api/ui_commands").body, "[]");

  // The one-element array form, an empty action and a free-form one.
  EXPECT_EQ(post("/api/ui-action", R"(["switch_mode_dashboard"])").status, 200);
  // An empty action is accepted and queued like any other, and the unknown field `extra` is
  // ignored.
  EXPECT_NE(post("/api/ui-action", R"({"action":"","extra":1})").body.find(R"("message":"UI action '' queued.")"),
            std::string::npos);
  EXPECT_EQ(get("/api/ui_commands").body, R"(["switch_mode_dashboard",""])");
}

TEST_F(CoreRoutes, UiActionRefusalsKeepTheTransportTexts) {
  struct Case {
    std::string body, content_type;
    int status;
    std::string starts;
  };
  // Valid JSON of the wrong shape gives 422, broken JSON 400 and a wrong content type 415. Where
  // the text goes on with parser detail, only its beginning is compared.
  const std::vector<Case> cases{
      {"{}", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: missing field `action`"},
      {R"({"action":"a","action":"b"})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `action`"},
      {R"({"action":5})", "application/json", 422, "Failed to deserialize the JSON body into the target type: "},
      {R"({"action":)", "application/json", 400, "Failed to parse the request body as JSON: "},
      {R"({"action":"a"})", "text/plain", 415, "Expected request with `Content-Type: application/json`"},
  };
  for (const auto& c : cases) {
    auto res = post("/api/ui-action", c.body, c.content_type);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_TRUE(res.body.starts_with(c.starts)) << res.body;
  }
  // A refused action leaves no trace: it is neither queued nor broadcast.
  EXPECT_EQ(fx_.queue.size(), 0u);
  EXPECT_EQ(next_event(), "<none>");
}

TEST_F(CoreRoutes, ResearchEventsGetDefaultsAndRefuseNonObjects) {
  // These bodies are valid JSON, so they pass the parser and are refused by the handler, with 200
  // and an error envelope.
  for (const char* body : {"[1, 2]", R"("text")", "3", "null"}) {
    auto res = post("/api/agent-research-event", body);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(
        masked(res.body),
        R"({"status":"error","data":null,"message":"event must be a JSON object","source":"zeph-cli","timestamp":0})");
  }
  EXPECT_EQ(next_event(), "<none>");

  auto res = post("/api/agent-research-event", "{}");
  auto data = nlohmann::json::parse(res.body)["data"];
  EXPECT_EQ(data["event_type"], "note");
  EXPECT_EQ(data["title"], "Agent update");
  EXPECT_EQ(data["source"], "agent");
  EXPECT_EQ(data["type"], "AGENT_RESEARCH_EVENT");
  // A timestamp in seconds, about 1,700,000,000, would fail this bound.
  EXPECT_GT(data["timestamp"].get<std::uint64_t>(), 1'600'000'000'000u);  // milliseconds
  // The broadcast text is the returned `data` in compact form with sorted keys, so the two can be
  // compared as strings.
  EXPECT_EQ(next_event(), data.dump());

  // The caller's `type` is overwritten, but a null timestamp counts as given and a numeric title
  // is kept. Unknown fields pass through, and nested keys are sorted too: z, a becomes a, z.
  auto kept = post("/api/agent-research-event",
                   R"({"type":"UI_COMMAND","timestamp":null,"title":7,"metrics":{"z":1,"a":0.5},"note":"x"})");
  EXPECT_EQ(
      next_event(),
      R"({"event_type":"note","metrics":{"a":0.5,"z":1},"note":"x","source":"agent","timestamp":null,"title":7,"type":"AGENT_RESEARCH_EVENT"})");
  EXPECT_NE(kept.body.find(R"("data":{"event_type":"note",)"), std::string::npos);

  EXPECT_EQ(post("/api/agent-research-event", "{", "application/json").status, 400);
  EXPECT_EQ(post("/api/agent-research-event", "{}", "text/plain").status, 415);
}

TEST(UiEvents, EngineResearchEventsLeaveOutWhatIsNotGiven) {
  EventSender events(100);
  auto rx = events.subscribe();
  broadcast_agent_research(events, "pattern_discovery", "Motifs", "3 found", std::nullopt, std::nullopt, std::nullopt);
  // A JSON null is a given value and appears as `"metrics":null`; std::nullopt leaves the key out.
  broadcast_agent_research(events, "feature_lab_result", "t", "s", "keep", nlohmann::json(nullptr), "H1");
  auto first = nlohmann::json::parse(*rx.try_recv().value);
  // event_type, source, summary, timestamp, title and type; status, metrics and hypothesis are
  // absent.
  EXPECT_EQ(first.size(), 6u);
  EXPECT_EQ(first["source"], "engine");
  EXPECT_EQ(first["summary"], "3 found");
  EXPECT_TRUE(first["timestamp"].is_number_unsigned());
  auto second = *rx.try_recv().value;
  EXPECT_TRUE(std::regex_match(second, std::regex(R"(\{"event_type":"feature_lab_result","hypothesis":"H1",)"
                                                  R"("metrics":null,"source":"engine","status":"keep","summary":"s",)"
                                                  R"("timestamp":\d+,"title":"t","type":"AGENT_RESEARCH_EVENT"\})")))
      << second;
}

// The stream as the transport polls it: only later messages, each as one data line, a lag skipped silently.
TEST_F(CoreRoutes, EventStreamSubscribesWhenHandledAndSkipsLosses) {
  // Sent before the handler subscribes, so it must not show up in the stream.
  fx_.events.send("before");
  HttpRequest req;
  auto res = resolve_reply(ai_events_handler_cli(req, fx_.events));
  ASSERT_TRUE(res.events);
  EXPECT_EQ(res.headers.get("Content-Type"), "text/event-stream");
  // 150 messages into room for 100: m0 to m49 are overwritten before the first poll, so the stream
  // starts at m50.
  for (int i = 0; i < 150; ++i) fx_.events.send("m" + std::to_string(i));
  std::string out;
  // Each Ready poll adds to `out`, and the loop ends once nothing is waiting. The wake callback
  // can be empty because the test does the polling itself.
  while (res.events->poll(out, [] {}).kind == EventPoll::Kind::Ready) {
  }
  EXPECT_TRUE(out.starts_with("data: m50\n\ndata: m51\n\n")) << out.substr(0, 40);
  EXPECT_TRUE(out.ends_with("data: m149\n\n"));
  EXPECT_EQ(out.find("before"), std::string::npos);
  // Index 4 is the colon right after `data`; a leading comment line would put it at 0, a leading
  // event name at 5.
  EXPECT_EQ(out.find(':', 0), 4u);  // no comment lines, no event names
}

TEST(CoreRoutesServed, EventStreamOverTheListener) {
  // Declared before the server, so it is destroyed after it: the served handlers point into this
  // object.
  CoreFixture fx;
  auto bound = HttpServer::bind(std::make_shared<HttpApp>(fx.router(), AppOptions{}), ServerOptions{});
  ASSERT_TRUE(bound) << bound.error();
  auto& server = *bound;
  server->start();

  fx.events.send(R"({"type":"EARLY"})");
  testing::RawClient reader(server->port()), leaver(server->port());
  for (testing::RawClient* c : {&reader, &leaver})
    ASSERT_TRUE(c->send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(reader.read_until("\r\n\r\n"));
  // Both subscriptions must exist before anything is posted, or the reader could miss the event. A
  // finished response head for one client says nothing about the other.
  testing::wait_until([&] { return fx.events.receiver_count() >= 2; });
  ASSERT_EQ(fx.events.receiver_count(), 2u);
  // No event is sent between the close and the check, so the server has to notice the departure
  // without a failed write.
  leaver.close();
  testing::wait_until([&] { return fx.events.receiver_count() <= 1; });
  EXPECT_EQ(fx.events.receiver_count(), 1u);  // the gone client's subscription is dropped

  testing::RawClient poster(server->port());
  EXPECT_EQ(poster.request("POST", "/api/ui-action", R"({"action":"switch_mode_dashboard"})").status, 200);
  const std::string event = "data: {\"action\":\"switch_mode_dashboard\",\"type\":\"UI_COMMAND\"}\n\n";
  ASSERT_TRUE(reader.read_until(event)) << reader.received();
  EXPECT_NE(reader.received().find("text/event-stream"), std::string::npos);
  // The event directly follows the blank line that ends the head, so EARLY was not delivered and
  // no chunk framing surrounds the data.
  EXPECT_TRUE(reader.received().ends_with("\r\n\r\n" + event)) << reader.received();  // nothing before it
}

}  // namespace
}  // namespace zeph
