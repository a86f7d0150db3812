// The notebook routes as users meet them: `zeph run` on a loopback port with a scratch data folder, curl for every
// route, and the fake memory service for probe, advisory, recall and learning notes.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>
#include <tuple>

#include "base/json_writer.h"
#include "fakes/fake_mnema.h"
#include "notebook/notebook.h"
#include "reports/report.h"
#include "test_support.h"
#include "zeph_process.h"

namespace zeph::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Drives a real server process through curl and checks both its JSON answers and the files it
// leaves in the store folder. A test that needs existing cards, notes or reports writes them
// first, then calls start(), and only then sends requests, because the request helpers use the
// port that start() finds. The helpers build on one another: call() gives the raw status and body,
// envelope() expects a 200 and parses it, and data() takes the payload out. The last four tests
// put a fake memory service beside the server and check what reaches it and what comes back in the
// answers.
class NotebookServer : public ::testing::Test {
 protected:
  // start() points XDG_DATA_HOME at home_/data, so this is the folder where the tests seed files
  // and look for what the server wrote.
  fs::path store() const { return home_ / "data" / "mervo"; }
  // A test that passes its own map replaces the default argument whole, so the "off" entry is gone
  // unless the test sets MERVO_MNEMA itself. The function returns void because ASSERT_TRUE needs
  // that.
  void start(EnvOverrides extra = {{"MERVO_MNEMA", "off"}}) {
    EnvOverrides env{{"HOME", home_.path().string()}, {"XDG_DATA_HOME", (home_ / "data").string()}};
    // Entries from the test are assigned last, so they win over the two folder settings above.
    for (auto& [k, v] : extra) env[k] = v;
    // Port 0 asks the system for a free port, so tests running side by side do not collide; the
    // real number is known only once the process has reported it.
    zeph_ =
        std::make_unique<ZephProcess>(std::vector<std::string>{"run", "--port", "0", "--api-only"}, env, work_.path());
    port_ = zeph_->wait_for_port();
    ASSERT_TRUE(port_) << zeph_->out() << zeph_->err();
  }
  // Takes the body as raw text so that tests can send broken JSON or a wrong content type. A GET
  // ignores both body and type; the default "{}" gives action routes without arguments a valid
  // JSON body.
  HttpResult call(const std::string& method, const std::string& path, const std::string& body = "{}",
                  const std::string& type = "application/json") {
    if (method == "GET") return curl(*port_, path);
    return curl(*port_, path, {"-X", method, "-H", "Content-Type: " + type, "--data-binary", body});
  }
  // Refusals such as a near-duplicate title also come with status 200, so the caller must look at
  // "status" inside the envelope. Parsing does not throw: an answer that is not a JSON object
  // becomes null, and the caller's own checks then fail with a readable message.
  json envelope(const std::string& method, const std::string& path, const json& body = json::object()) {
    HttpResult r = call(method, path, body.dump());
    EXPECT_EQ(r.status, 200) << method << " " << path << "\n" << r.body;
    json j = json::parse(r.body, nullptr, false);
    return j.is_object() ? j : json();
  }
  // If the envelope is null or has no "data", indexing it yields null, whose size() is 0.
  json data(const std::string& method, const std::string& path, const json& body = json::object()) {
    return envelope(method, path, body)["data"];
  }
  // Creates the folder itself, because it is called before the server has run.
  void write_store(const std::string& name, const std::string& text) {
    fs::create_directories(store());
    write_text(store() / name, text);
  }

  // Members are destroyed in reverse order, so the process object goes before the two folders it
  // was started with.
  TempDir home_, work_;
  std::unique_ptr<ZephProcess> zeph_;
  // Empty until start() succeeds; call() dereferences it without a check.
  std::optional<std::uint16_t> port_;
};

// A report with a single entry rule and a fixed 5 trades. The name is built from the id, so
// "rpt_d" becomes "run rpt_d", which the drift test expects word for word in its note.
Report report(std::string id, std::string condition, double ret, double sharpe) {
  Report r;
  r.id = std::move(id);
  r.name = "run " + r.id;
  r.created_at = 1700000000;
  r.strategy_config = json{{"entry_rules", json::array({json{{"condition", condition}}})}};
  r.return_pct = ret;
  r.sharpe = sharpe;
  r.trades = 5;
  return r;
}

// One server carries the whole test, so later counts depend on the cards created earlier.
TEST_F(NotebookServer, CardsGuardFilterPatchDelete) {
  start();
  json first = envelope("POST", "/api/hypotheses", {{"title", "RSI oversold bounce"}, {"summary", "buy dips"}});
  EXPECT_EQ(first["status"], "success");
  EXPECT_EQ(first["message"], nullptr);
  EXPECT_EQ(first["data"]["status"], "active");
  EXPECT_EQ(first["data"]["next_experiment"], nullptr);
  const std::string id = first["data"]["id"];

  // Differs from the first title only in case and punctuation, and still counts as the same idea.
  // The refusal has null data and names the existing card and its id.
  json dup = envelope("POST", "/api/hypotheses", {{"title", "rsi-oversold bounce!"}});
  EXPECT_EQ(dup["status"], "error");
  EXPECT_EQ(dup["data"], nullptr);
  EXPECT_EQ(dup["message"],
            "near-duplicate of existing hypothesis 'RSI oversold bounce' (id " + id +
                "). Use derive_hypothesis with parent_id + a one-line mutation to evolve it, update_hypothesis to "
                "amend it, or pass allow_duplicate=true if this is genuinely a new idea.");
  EXPECT_EQ(envelope("POST", "/api/hypotheses", {{"title", "x"}, {"parent_id", "nope"}})["message"],
            "parent_id 'nope' not found; call list_hypotheses for valid ids");
  // A missing title and a repeated key are well-formed JSON with unacceptable content, hence 422;
  // the cut-off body is a syntax error, hence 400; a type other than JSON gives 415.
  EXPECT_EQ(call("POST", "/api/hypotheses", R"({"summary":"no title"})").status, 422);
  EXPECT_EQ(call("POST", "/api/hypotheses", R"({"title":"a","title":"b"})").status, 422);
  EXPECT_EQ(call("POST", "/api/hypotheses", R"({"title":)").status, 400);
  EXPECT_EQ(call("POST", "/api/hypotheses", R"({"title":"t"})", "text/plain").status, 415);
  EXPECT_EQ(data("GET", "/api/hypotheses").size(), 1u) << "refusals store nothing";

  // The same title passes here because parent_id marks the card as a derivation of the first one.
  json derived = data("POST", "/api/hypotheses",
                      {{"title", "RSI oversold bounce"}, {"parent_id", id}, {"status", "watch"}, {"family", "rsi"}});
  EXPECT_EQ(derived["parent_id"], id);
  data("POST", "/api/hypotheses", {{"title", "Volume breakout"}, {"status", "promising"}, {"summary", "RSI filter"}});
  // An empty status is stored as it is and does not fall back to "active"; the "?status=" query
  // below relies on this card.
  data("POST", "/api/hypotheses", {{"title", "Gap fade"}, {"status", ""}});
  data("POST", "/api/hypotheses", {{"title", "Rejected thing"}, {"status", "Rejected"}});

  struct Case {
    std::string query;
    std::size_t count;
  };
  // Five cards exist now: active, watch, promising, empty and "Rejected". Status matching is exact
  // in case but tolerates a space after the comma, so "promising, watch" finds 2 and "Promising"
  // none. An empty status selects the one card with an empty status, whereas an empty q filters
  // nothing. "q=rsi" ignores case and also searches summaries: two titles plus the summary "RSI
  // filter" make 3.
  for (const Case& c : std::vector<Case>{{"?status=promising,%20watch", 2},
                                         {"?status=Promising", 0},
                                         {"?status=", 1},
                                         {"?q=rsi", 3},
                                         {"?q=", 5},
                                         {"?family=rsi", 1},
                                         {"?limit=0", 0},
                                         {"?offset=2&limit=2", 2},
                                         {"?offset=9", 0}})
    EXPECT_EQ(data("GET", "/api/hypotheses" + c.query).size(), c.count) << c.query;
  // A negative limit and a repeated query key are refused outright; the server neither clamps the
  // one nor picks a value for the other.
  EXPECT_EQ(call("GET", "/api/hypotheses?limit=-1").status, 400);
  EXPECT_EQ(call("GET", "/api/hypotheses?q=a&q=b").status, 400);

  // Patch: absent keeps, null keeps (clears next_experiment only), "" clears parent and mutation.
  json p = data("PATCH", "/api/hypotheses/" + derived["id"].get<std::string>(),
                {{"next_experiment", "run wf"}, {"mutation", "tighter"}, {"title", nullptr}});
  EXPECT_EQ(p["next_experiment"], "run wf");
  EXPECT_EQ(p["title"], "RSI oversold bounce");
  p = data("PATCH", "/api/hypotheses/" + derived["id"].get<std::string>(),
           {{"next_experiment", nullptr}, {"parent_id", ""}, {"mutation", ""}});
  EXPECT_EQ(p["next_experiment"], nullptr);
  // A cleared parent or mutation drops out of the answer, while a cleared next_experiment stays as
  // an explicit null.
  EXPECT_FALSE(p.contains("parent_id"));
  EXPECT_FALSE(p.contains("mutation"));
  // An unknown id gives a bare 404 with an empty body, not an envelope, so call() is used here and
  // not envelope().
  HttpResult missing = call("PATCH", "/api/hypotheses/hyp_none", "{}");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "");

  // Nothing is removed because the status was stored as "Rejected" with a capital, which does not
  // match "rejected".
  EXPECT_EQ(data("POST", "/api/hypotheses/clear-rejected"), json::parse(R"({"remaining":5,"removed":0})"));
  EXPECT_EQ(data("DELETE", "/api/hypotheses/" + id), json::parse(R"({"remaining":4,"removed":1})"));
  // Deleting the same id again is no error: it answers success with removed 0 and the count
  // unchanged.
  EXPECT_EQ(data("DELETE", "/api/hypotheses/" + id), json::parse(R"({"remaining":4,"removed":0})"));
  // The file on disk must agree with the answers: 5 cards less the 1 deleted.
  EXPECT_EQ(read_hypotheses(slurp(store() / "hypotheses.json"))->size(), 4u);
}

// The store is seeded at exactly 1000 cards, so one more has to push an old one out.
TEST_F(NotebookServer, CardCapKeepsTheNewCard) {
  std::vector<Hypothesis> cards;
  for (int i = 0; i < 1000; ++i) {
    Hypothesis h;
    h.id = "c" + std::to_string(i);
    h.title = "card number " + std::to_string(i);
    h.summary = "s";
    h.status = "active";
    cards.push_back(h);
  }
  write_store("hypotheses.json", to_json(cards, JsonLayout::Pretty));
  start();
  // The new card is itself "rejected", which shows that even such a card is not the one dropped to
  // make room.
  json made = envelope("POST", "/api/hypotheses", {{"title", "Brand new idea"}, {"status", "rejected"}});
  ASSERT_EQ(made["status"], "success");
  const std::string id = made["data"]["id"];
  auto stored = read_hypotheses(slurp(store() / "hypotheses.json"));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1000u);
  // New cards go to the front and the cut is made at the back: after the insert c999 is gone and
  // c998 is last.
  EXPECT_EQ(stored->front().id, id);
  EXPECT_EQ(stored->back().id, "c998");
}

// The first half uses the note limit of 300 in the same way as the card cap; the second half
// follows one settings object through several writes.
TEST_F(NotebookServer, CanvasNotesAndSettings) {
  std::vector<CanvasNote> notes;
  for (int i = 0; i < 300; ++i) {
    CanvasNote n;
    n.id = "n" + std::to_string(i);
    n.note_type = "idea";
    n.title = "t";
    n.body = "b";
    notes.push_back(n);
  }
  write_store("canvas_notes.json", to_json(notes, JsonLayout::Pretty));
  start();
  json made = data("POST", "/api/canvas-notes", {{"title", "T"}, {"body", "B"}});
  EXPECT_EQ(made["note_type"], "idea");
  EXPECT_EQ(made["hypothesis_id"], nullptr);
  // A new note gets one time for both fields.
  EXPECT_EQ(made["created_at"], made["updated_at"]);
  json listed = data("GET", "/api/canvas-notes");
  ASSERT_EQ(listed.size(), 300u);
  EXPECT_EQ(listed[0]["id"], made["id"]);
  // The seeded notes ran from n0 to n299; the new one took the first place, so n299 fell off the
  // end.
  EXPECT_EQ(listed[299]["id"], "n298");
  // Notes need a JSON object, so an array is refused here, unlike the settings route further down.
  EXPECT_EQ(call("POST", "/api/canvas-notes", R"(["idea","only title"])").status, 422);

  const std::string path = "/api/canvas-notes/" + made["id"].get<std::string>();
  EXPECT_EQ(data("PATCH", path, {{"hypothesis_id", "h1"}, {"tags", {"a"}}})["hypothesis_id"], "h1");
  // A null title keeps the title, and the absent hypothesis_id keeps "h1". The next patch shows
  // that null does clear hypothesis_id, so null means different things for different keys.
  EXPECT_EQ(data("PATCH", path, {{"title", nullptr}})["hypothesis_id"], "h1");
  json cleared = data("PATCH", path, {{"hypothesis_id", nullptr}});
  EXPECT_EQ(cleared["hypothesis_id"], nullptr);
  EXPECT_EQ(cleared["title"], "T");
  // Kept to compare byte for byte, so that a patch of an unknown note is shown not to rewrite the
  // file.
  const std::string before = slurp(store() / "canvas_notes.json");
  HttpResult missing = call("PATCH", "/api/canvas-notes/none", "{}");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "");
  EXPECT_EQ(slurp(store() / "canvas_notes.json"), before);
  EXPECT_EQ(data("DELETE", "/api/canvas-notes/none"), json::parse(R"({"remaining":300,"removed":0})"));
  EXPECT_EQ(data("DELETE", path), json::parse(R"({"remaining":299,"removed":1})"));

  // Settings: any body shape answers the settings; only well-typed keys change them.
  EXPECT_FALSE(fs::exists(store() / "canvas_settings.json"));
  EXPECT_EQ(data("GET", "/api/canvas-settings"),
            json::parse(R"({"exclude_rl":false,"focus_node_id":null,"highlight_node_ids":[]})"));
  // Reading the settings answers the defaults without creating the file; it appears only after the
  // writes below.
  EXPECT_FALSE(fs::exists(store() / "canvas_settings.json"));
  struct Case {
    std::string method;
    std::string body;
    std::string want;
  };
  // The cases run in order against the same server, so each expected value includes what earlier
  // cases set. The mixed list keeps its strings and drops 1 and null. The string "false" is no
  // boolean and "x" no list, so both settings stay. A focus_node_id of 0 is the exception: it
  // resets the focus to null.
  for (const Case& c : std::vector<Case>{
           {"POST", "{}", R"({"exclude_rl":false,"focus_node_id":null,"highlight_node_ids":[]})"},
           {"PATCH", R"({"exclude_rl":true,"highlight_node_ids":["a",1,null,"b"],"focus_node_id":"n"})",
            R"({"exclude_rl":true,"focus_node_id":"n","highlight_node_ids":["a","b"]})"},
           {"PATCH", R"({"exclude_rl":"false","highlight_node_ids":"x"})",
            R"({"exclude_rl":true,"focus_node_id":"n","highlight_node_ids":["a","b"]})"},
           {"POST", "[1,2]", R"({"exclude_rl":true,"focus_node_id":"n","highlight_node_ids":["a","b"]})"},
           {"POST", "null", R"({"exclude_rl":true,"focus_node_id":"n","highlight_node_ids":["a","b"]})"},
           {"PATCH", R"({"focus_node_id":0})",
            R"({"exclude_rl":true,"focus_node_id":null,"highlight_node_ids":["a","b"]})"},
       }) {
    HttpResult r = call(c.method, "/api/canvas-settings", c.body);
    ASSERT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(json::parse(r.body)["data"], json::parse(c.want)) << c.body;
  }
  EXPECT_TRUE(fs::exists(store() / "canvas_settings.json"));
}

// Running each action twice shows that a repeat adds nothing new. r1 and r2 are winning RSI rules;
// r3 to r5 are losing moving-average rules.
TEST_F(NotebookServer, AnalysisAndCurationRunTwice) {
  std::vector<Report> reports{report("r1", "rsi_14 < 30", 6, 1.0), report("r2", "rsi_14 < 20", 4, 0.8),
                              report("r3", "close > sma_50", -2, -0.3), report("r4", "close > sma_20", -1, -0.1),
                              report("r5", "close > sma_50", -4, -0.5)};
  write_store("reports.json", to_json(reports, JsonLayout::Pretty));
  start();
  json first = data("POST", "/api/hypotheses/analyze");
  ASSERT_GE(first["created_count"].get<int>(), 1);
  EXPECT_EQ(first["created"].size(), first["created_count"].get<std::size_t>());
  // The store held no cards before, so the total equals the number just created.
  EXPECT_EQ(first["total_hypotheses"], first["created_count"]);
  EXPECT_TRUE(first["map"]["summary"].is_object());
  EXPECT_TRUE(first["context"]["research_plan"].is_object());
  json second = data("POST", "/api/hypotheses/analyze");
  EXPECT_EQ(second["created_count"], 0);
  EXPECT_EQ(second["created"], json::array());
  EXPECT_EQ(second["total_hypotheses"], first["total_hypotheses"]);

  // A note made by hand, which curation has to leave alone.
  data("POST", "/api/canvas-notes", {{"title", "keep me"}, {"body", "hand-written"}});
  json c1 = data("POST", "/api/hypotheses/curate");
  json c2 = data("POST", "/api/hypotheses/curate");
  EXPECT_EQ(c2["curation"]["archived_count"], 0);
  json notes = data("GET", "/api/canvas-notes");
  // Two notes after two curations: the brief and the hand-written one. The second run therefore
  // leaves a single brief in place, listed first.
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0]["id"], c2["curation"]["brief"]["note_id"]);
  EXPECT_EQ(notes[0]["note_type"], "agent_brief");
  EXPECT_EQ(notes[1]["title"], "keep me");
  EXPECT_TRUE(c2["map"].contains("nodes"));

  json map = data("GET", "/api/hypotheses/map?include_archived=true&limit=1");
  EXPECT_EQ(map["summary"]["map_limit"], 1);
  // The flag accepts "true" but not "yes"; an unknown word is refused and not read as false.
  EXPECT_EQ(call("GET", "/api/hypotheses/map?include_archived=yes").status, 400);
  json suggestions = data("GET", "/api/hypotheses/suggestions");
  ASSERT_EQ(suggestions.size(), 1u);
  // Only the two RSI reports form a suggestion, although their thresholds differ (30 and 20); the
  // three losing reports give none.
  EXPECT_EQ(suggestions[0]["report_ids"], json::array({"r1", "r2"}));
  json pack = data("GET", "/api/hypotheses/context");
  // start() switched the memory service off by default, so the plan has no "brain" part.
  EXPECT_FALSE(pack["research_plan"].contains("brain"));
  EXPECT_EQ(pack["metric_summary"]["report_count"], 5);
}

// Waits (bounded) until the fake has received `n` learning notes.
std::vector<std::string> learned_at_least(const FakeMnema& fake, std::size_t n) {
  // A timeout is not reported here; the caller's check on the number of notes catches it.
  wait_until([&] { return fake.learned().size() >= n; });
  return fake.learned();
}

TEST_F(NotebookServer, MemoryServiceProbeAdvisoryRecallAndNotes) {
  FakeMnema fake;
  fake.set_search(json::array({json{{"id", 4},
                                    {"category", "idea-map"},
                                    {"semantic_similarity", 0.78},
                                    {"tags", "status:rejected"},
                                    {"reward", 0.2},
                                    {"content", "tried it"}}})
                      .dump());
  // The two slashes at the end of the address must not reach the request path: the search seen
  // further down begins with a single slash.
  start({{"MERVO_MNEMA", std::nullopt}, {"MERVO_MNEMA_URL", fake.base_url() + "//"}});
  // Waits for the probe to arrive before the first card is posted, since the advisory depends on
  // the service being counted as present.
  wait_until([&] { return fake.hits("/ready") > 0; });
  EXPECT_EQ(fake.hits("/ready"), 1) << "probed once at start";

  json made = envelope("POST", "/api/hypotheses", {{"title", "Quiet idea"}, {"family", "rsi"}});
  // The warning is built from the canned hit: the tag "status:rejected" gives REJECTED, the reward
  // 0.2 is printed as 0.20, and the content closes the sentence.
  EXPECT_EQ(made["message"],
            "MNEMA: a semantically similar idea is already in memory and was REJECTED — check it before spending a "
            "backtest (measured reward 0.20): tried it");
  // The title is followed by an encoded space even though the card has no summary, and the family
  // "rsi" is not part of the query.
  EXPECT_EQ(fake.searches().back(), "/brain/knowledge/search?query=Quiet%20idea%20&limit=3&scope=trading");

  // Notes go out in order through one worker: the first to arrive is the next card's, so a default "active" card
  // sent none.
  data("POST", "/api/hypotheses", {{"title", "Loud idea"}, {"status", "promising"}, {"family", "RSI, Mean"}});
  auto notes = learned_at_least(fake, 1);
  ASSERT_EQ(notes.size(), 1u) << "a default \"active\" card is not worth a note";
  json note = json::parse(notes[0]);
  // Commas separate tags, so the one inside the family becomes a space; with the space already
  // there that makes two. The family is lower-cased for the tag, while the text below keeps it as
  // typed.
  EXPECT_EQ(note["tags"], "mervo,idea-map,hypothesis,family:rsi  mean,status:promising");
  EXPECT_EQ(note["reward"], 0.4);
  EXPECT_EQ(note["text"],
            "Idea Map: trading hypothesis 'Loud idea' (family RSI, Mean, unknown dataset) moved created -> promising. "
            ". no linked backtest report (status change without measured evidence)");

  const std::string id = made["data"]["id"];
  // The move to "watch" sends no note. Because notes arrive in order, the second one would
  // otherwise describe this step and not the rejection.
  data("PATCH", "/api/hypotheses/" + id, {{"status", "watch"}});
  data("PATCH", "/api/hypotheses/" + id, {{"status", "rejected"}});
  notes = learned_at_least(fake, 2);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_NE(json::parse(notes[1])["text"].get<std::string>().find("moved watch -> rejected"), std::string::npos);

  // Recall: the pack's first family card gives the first query; the hits become research_plan.brain.
  json pack = data("GET", "/api/hypotheses/context");
  ASSERT_TRUE(pack["research_plan"].contains("brain")) << pack["research_plan"].dump();
  EXPECT_EQ(pack["research_plan"]["brain"]["facts"][0]["gist"], "tried it");
}

TEST_F(NotebookServer, DriftedReportSendsADriftNote) {
  FakeMnema fake;
  Report stale = report("rpt_d", "close > 0", 999.0, 9.0);  // numbers the re-run cannot give
  // Points at a real data file so that the report can be run again.
  stale.dataset_path = (source_dir() / "examples/sp500.csv").string();
  // Replaces the configuration that report() filled in, which holds nothing but an entry rule.
  stale.strategy_config = json::parse(R"({"entry_long":"close > 0","stop_loss":1,"take_profit":1000000000})");
  write_store("reports.json", to_json(std::vector<Report>{stale}, JsonLayout::Pretty));
  start({{"MERVO_MNEMA", std::nullopt}, {"MERVO_MNEMA_URL", fake.base_url()}});
  json verified = data("POST", "/api/reports/verify");
  ASSERT_EQ(verified["drifted"], 1) << verified.dump();
  auto notes = learned_at_least(fake, 1);
  ASSERT_EQ(notes.size(), 1u);
  json note = json::parse(notes[0]);
  EXPECT_EQ(note["tags"], "idea-map,drift,report");
  EXPECT_EQ(note["reward"], 0.85);
  // Only the start is compared, because it holds the stored figures (999.0 printed as 999.00, 9.0
  // as 9.000); the figures of the re-run follow and are left open.
  EXPECT_TRUE(note["text"].get<std::string>().starts_with(
      "DRIFT SENTINEL (drifted): archived MERVO report 'run rpt_d' (rpt_d) is no longer reproducible — stored "
      "999.00% return, sharpe 9.000, 5 trades; re-run gives "))
      << note["text"];
}

TEST_F(NotebookServer, SwitchedOffBridgeSendsNothing) {
  FakeMnema fake;
  // Capitals and surrounding spaces do not matter for "off". The address still points to a working
  // fake, so a request sent despite the switch would be seen.
  start({{"MERVO_MNEMA", " OFF "}, {"MERVO_MNEMA_URL", fake.base_url()}});
  // A promising card is the kind that sends a note when the bridge is on, so the empty lists below
  // mean something.
  json made = envelope("POST", "/api/hypotheses", {{"title", "Loud idea"}, {"status", "promising"}, {"family", "f"}});
  EXPECT_EQ(made["message"], nullptr);
  data("GET", "/api/hypotheses/context");
  // There is no event to wait for when nothing should happen, so a fixed pause gives background
  // requests time to show up before the counts are read.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(fake.hits("/ready"), 0);
  EXPECT_TRUE(fake.searches().empty());
  EXPECT_TRUE(fake.learned().empty());
}

TEST_F(NotebookServer, StalledServiceKeepsAnswersWithinTheTimeOuts) {
  FakeMnema fake;
  // Must come before start(), so that the probe itself is held back.
  fake.hold();
  start({{"MERVO_MNEMA", std::nullopt}, {"MERVO_MNEMA_URL", fake.base_url()}});
  // The probe at start times out (0.4 s), so the service counts as absent and nothing else waits on it: each
  // answer comes while the service still holds every request it was sent.
  for (const auto& [method, path, body] :
       {std::tuple{"POST", "/api/hypotheses", json{{"title", "Stalled idea"}, {"status", "promising"}}},
        std::tuple{"GET", "/api/hypotheses/context", json::object()},
        std::tuple{"POST", "/api/hypotheses/analyze", json::object()}}) {
    EXPECT_EQ(envelope(method, path, body)["status"], "success") << path;
    EXPECT_EQ(fake.answered(), 0) << path << " waited for the stalled service";
  }
}

}  // namespace
}  // namespace zeph::testing
