// The notebook's pure builders and the memory bridge, without a server: the duplicate guard, the card cap, patch
// tri-states, goldens of the map, the context pack, cluster cards, the curation brief and the learning notes, and
// the bridge against the fake memory service with clocks the test moves.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/json_writer.h"
#include "fakes/fake_mnema.h"
#include "notebook/analysis.h"
#include "notebook/canvas.h"
#include "notebook/cards.h"
#include "notebook/context_pack.h"
#include "notebook/curation.h"
#include "notebook/feature_registry.h"
#include "notebook/map.h"
#include "notebook/mnema_bridge.h"
#include "test_support.h"

namespace zeph {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::FakeMnema;

// Compares with tests/notebook_api/golden/<name>; ZEPH_UPDATE_GOLDEN=1 rewrites the file instead.
void expect_golden(const std::string& name, const std::string& got) {
  // The path is taken from the source tree, so an update run rewrites the golden in place, and a
  // new golden needs no registration anywhere else.
  const fs::path file = testing::source_dir() / "tests/notebook_api/golden" / name;
  // Only the presence of the variable counts, not its value: setting it to 0 also rewrites. In
  // that mode nothing is compared, so the goldens must be read through before they are kept.
  if (std::getenv("ZEPH_UPDATE_GOLDEN")) {
    testing::write_text(file, got + "\n");
    return;
  }
  std::string want = testing::slurp(file);
  // Drops the single newline that the update branch adds after the text. One at most is removed,
  // so a newline that belongs to the result itself still has to match.
  if (!want.empty() && want.back() == '\n') want.pop_back();
  EXPECT_EQ(got, want) << name;
}

// Goes through the project's own writer and not json::dump, so these goldens share their layout
// with those written straight from the structs.
std::string pretty(const json& j) { return to_json(j, JsonLayout::Pretty); }

// The figures are passed by position and convert into each other without a warning: return,
// Sharpe, drawdown, then the trade count, then the win rate. Walk-forward and verification fields
// stay unset, and a test that needs them sets them afterwards.
Report report(std::string id, std::string name, json strategy, double ret, double sharpe, double dd,
              std::uint64_t trades, double win) {
  Report r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.created_at = 1700000000;
  r.strategy_config = std::move(strategy);
  r.return_pct = ret;
  r.sharpe = sharpe;
  r.max_dd = dd;
  r.trades = trades;
  r.win_rate = win;
  return r;
}

Hypothesis card(std::string id, std::string title, std::string status, std::string family = {},
                std::vector<std::string> reports = {}) {
  Hypothesis h;
  h.id = std::move(id);
  h.title = std::move(title);
  // Reads h.title and not the parameter, which was moved from two lines above and no longer holds
  // a dependable text.
  h.summary = "summary of " + h.title;
  h.status = std::move(status);
  h.family = std::move(family);
  h.report_ids = std::move(reports);
  // Both times start out equal, so a later updated_at in a test comes from an explicit assignment
  // or from the code under test.
  h.created_at = h.updated_at = 1700000000;
  return h;
}

// One entry rule with one condition. Two reports built with different thresholds, such as 30 and
// 25, differ only in that number.
json rsi(const std::string& c) { return json{{"entry_rules", json::array({json{{"condition", c}}})}}; }

// Four reports in three families (one a shell), cards with lineage and a dangling reference, two notes.
struct Fixture {
  // The lists are public and each test builds its own Fixture, so a test may add cards or let the
  // curation rewrite them without touching another test. Adding to the constructor changes several
  // goldens at once, as well as the counts and indexes tests rely on.
  std::vector<Report> reports;
  std::vector<Hypothesis> cards;
  std::vector<CanvasNote> notes;
  Fixture() {
    reports.push_back(report("rpt_1", "RSI dip A", rsi("rsi_14 < 30"), 12, 1.2, 5, 10, 60));
    reports.back().wfe = 0.6;
    reports.back().last_verified = json{{"drift", "stable"}};
    reports.push_back(report("rpt_2", "RSI dip B", rsi("rsi_14 < 25"), 8, 0.8, 4, 8, 55));
    reports.back().wfe = 0.9;
    reports.push_back(report("rpt_3", "SMA trend", json{{"entry_long", "close > sma_50"}}, -3, -0.2, 9, 5, 40));
    reports.back().last_verified = json{{"drift", "drifted"}};
    reports.push_back(report("rpt_4", "Shell", json::object(), 1, 0.1, 2, 12, 50));

    // rpt_gone matches no report: the card has one live reference and one dangling reference,
    // while h3 below has nothing but the dangling one.
    cards.push_back(card("h1", "RSI dip", "promising", "rsi", {"rpt_1", "rpt_gone"}));
    cards.back().next_experiment = "walk-forward the dip";
    cards.back().lessons = {"dips work in ranges"};
    Hypothesis child = card("h2", "RSI dip tight stop", "active", "rsi", {"rpt_2"});
    child.parent_id = "h1";
    child.mutation = "tighter stop";
    // 500 seconds later than the other cards, so h2 is the one card here whose update time differs
    // from its creation time.
    child.updated_at = 1700000500;
    cards.push_back(child);
    cards.push_back(card("h3", "Old idea", "archived", "", {"rpt_gone"}));
    // A child whose parent has a report but which has none itself, the untested side of a lineage
    // comparison.
    Hypothesis orphan = card("h4", "Untested child", "watch", "");
    orphan.parent_id = "h1";
    cards.push_back(orphan);

    CanvasNote linked;
    linked.id = "n1";
    linked.note_type = "idea";
    linked.title = "Why dips";
    linked.body = "mean reversion";
    linked.hypothesis_id = "h1";
    linked.report_ids = {"rpt_1"};
    linked.tags = {"rsi", "x"};
    // Linked to no card and no report, unlike n1. The filter test relies on it: n1 has to stay and
    // n2 has to go.
    CanvasNote loose;
    loose.id = "n2";
    loose.note_type = "concern";
    loose.title = "Costs";
    loose.body = "frictionless runs";
    notes = {linked, loose};
  }
};

std::vector<FeatureRegistryEntry> registry() {
  // The first and last entries carry null metrics, the middle two a response profile each, one by
  // deciles and one by groups, so both shapes and their absence are covered.
  FeatureRegistryEntry used{"rsi_14", "promoted", 0.9, "used already", 1, json()};
  FeatureRegistryEntry cross{"ema_12_26_cross",
                             "watch",
                             1.5,
                             "deciles",
                             2,
                             json::parse(R"({"feature":"ema_12_26_cross","response_profile":{"decile_response":[
                               {"feature_min":0,"feature_max":1.5,"mean_forward_return_pct":2},
                               {"feature_min":1.5,"feature_max":3,"mean_forward_return_pct":-3}]}})")};
  // The second group has a number where a condition text belongs and no return at all. It must be
  // passed over without spoiling the valid group beside it.
  FeatureRegistryEntry vol{
      "volume_z", "promoted", 0.4, "", 3, json::parse(R"({"response_profile":{"categorical_groups":[
                             {"condition":"volume_z > 2","mean_forward_return_pct":1.5},{"condition":7}]}})")};
  FeatureRegistryEntry gone{"x_1", "rejected", 5, "", 4, json()};
  return {used, cross, vol, gone};
}

TEST(HypothesisCards, TitleSimilarity) {
  struct Case {
    const char* existing;
    const char* candidate;
    double want;
  };
  // The score is shared words over all distinct words: four shared out of five gives 0.8. Words of
  // two bytes are left out, so "MA cross up" against "EMA cross up" leaves one shared word, cross,
  // out of two, hence 0.5, and "ab cd" scores 0 even against itself. "né" counts where "ne" does
  // not, since é takes two bytes in UTF-8.
  const Case cases[] = {
      {"RSI oversold bounce", "rsi-oversold bounce!", 1.0},
      {"alpha beta gamma delta", "alpha beta gamma delta epsilon", 0.8},
      {"MA cross up", "EMA cross up", 0.5},
      {"ab cd", "ab cd", 0.0},
      {"né", "NÉ", 1.0},
      {"ne", "ne", 0.0},
      {"rsi_14 up", "RSI_14", 1.0},
      {"ＲＳＩ ２０２４", "rsi 2024", 0.0},  // full-width letters lower-case to other code points
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(hypothesis_title_similarity(c.existing, c.candidate), c.want)
        << c.existing << " | " << c.candidate;
}

TEST(HypothesisCards, CreateRefusals) {
  const std::vector<Hypothesis> cards{card("h1", "RSI oversold bounce", "active"),
                                      card("h2", "Volume breakout", "archived")};
  HypothesisCreate dup;
  dup.title = "rsi-oversold bounce!";
  // value_or turns a missing refusal into an empty text, so the check fails with a readable
  // difference instead of reading an empty optional.
  EXPECT_EQ(hypothesis_create_refusal(cards, dup).value_or(""),
            "near-duplicate of existing hypothesis 'RSI oversold bounce' (id h1). Use derive_hypothesis with "
            "parent_id + a one-line mutation to evolve it, update_hypothesis to amend it, or pass "
            "allow_duplicate=true if this is genuinely a new idea.");
  HypothesisCreate allowed = dup;
  allowed.allow_duplicate = true;
  EXPECT_FALSE(hypothesis_create_refusal(cards, allowed));
  // Naming an existing parent lifts the duplicate guard, because a derived card is expected to
  // resemble the card it comes from.
  HypothesisCreate derived = dup;
  derived.parent_id = "h1";
  EXPECT_FALSE(hypothesis_create_refusal(cards, derived));
  // The title is still a near-duplicate here, yet the refusal speaks of the parent: an unknown
  // parent_id is reported in its own right and does not fall back to the duplicate message.
  derived.parent_id = "h9";
  EXPECT_EQ(hypothesis_create_refusal(cards, derived).value_or(""),
            "parent_id 'h9' not found; call list_hypotheses for valid ids");
  // Equals h2's title apart from case, but h2 is archived, and closed cards do not block a new
  // one.
  HypothesisCreate archived_copy;
  archived_copy.title = "volume breakout";
  EXPECT_FALSE(hypothesis_create_refusal(cards, archived_copy));
}

TEST(HypothesisCards, AddingAtTheFrontIsInsertAndCap) {
  // Lists below, at and over the cap; at the cap the evicted card sits at block edges, first, last or nowhere.
  struct Case {
    std::size_t size;
    std::vector<std::size_t> archived;
  };
  // The cap is 1000, so index 999 is the last card. 127, 128 and 129 lie around a multiple of 128.
  // With 129 and 700 both archived, the one nearer the end, 700, has to go. The last case starts
  // two over the cap, so three cards must leave: the archived one and then two from the end.
  const Case cases[] = {{3, {}},          {kMaxHypotheses, {}},    {kMaxHypotheses, {0}},
                        {kMaxHypotheses, {127}}, {kMaxHypotheses, {128}}, {kMaxHypotheses, {129, 700}},
                        {kMaxHypotheses, {999}}, {kMaxHypotheses + 2, {5}}};
  for (const Case& c : cases) {
    std::vector<Hypothesis> cards;
    for (std::size_t i = 0; i < c.size; ++i) {
      const bool archived = std::find(c.archived.begin(), c.archived.end(), i) != c.archived.end();
      cards.push_back(card("c" + std::to_string(i), "title " + std::to_string(i), archived ? "archived" : "active"));
      // A distinct report list per card lets the comparison catch a card whose fields were mixed
      // up with a neighbour's while the list was shifted.
      cards.back().report_ids = {"r" + std::to_string(i)};
    }
    // The expected list is made the plain way, insert and then cap, from a copy taken before the
    // function under test changes the original.
    auto want = cards;
    want.insert(want.begin(), card("new", "t", "rejected"));
    // The 1 spares the card just inserted. It is rejected, so without that it would itself be a
    // candidate for eviction whenever no other closed card stands behind it.
    apply_hypothesis_cap(want, 1);
    add_hypothesis_at_front(cards, card("new", "t", "rejected"));
    EXPECT_EQ(cards, want) << c.size << " cards, first archived " << (c.archived.empty() ? -1 : int(c.archived[0]));
  }
}

TEST(HypothesisCards, NearDuplicateAmongManyCardsIsTheFirstOne) {
  // Duplicates in several blocks of a full list: the refusal names the first open one in card order; closed cards,
  // non-ASCII titles and titles sharing most but not enough words are weighed as one by one.
  std::vector<Hypothesis> cards;
  // The filler titles share no word with the titles asked about below, so only the cards rewritten
  // next can come near the threshold.
  for (std::size_t i = 0; i < kMaxHypotheses; ++i)
    cards.push_back(card("c" + std::to_string(i), "Card " + std::to_string(i) + " breakout volume", "active"));
  cards[40].title = "Momentum squeeze release";
  // Card 40 has the very words that are asked for and comes first, but it is closed, so the search
  // has to go on past it.
  cards[40].status = "rejected";
  // Against "momentum squeeze release" this shares one word out of seven. It is here for the
  // threshold checks further down.
  cards[300].title = "alpha beta gamma delta momentum";
  cards[640].title = "MOMENTUM-squeeze release!";
  cards[900].title = "momentum squeeze release";
  cards[950].title = "Momentum squeeze release né";
  HypothesisCreate dup;
  dup.title = "momentum squeeze release";
  EXPECT_NE(hypothesis_create_refusal(cards, dup).value_or("").find("(id c640)"), std::string::npos);
  // Closing each match in turn uncovers the next one in card order: 640, then 900, then nothing
  // but card 950, which falls short.
  cards[640].status = "archived";
  EXPECT_NE(hypothesis_create_refusal(cards, dup).value_or("").find("(id c900)"), std::string::npos);
  cards[900].status = "archived";
  EXPECT_FALSE(hypothesis_create_refusal(cards, dup));  // 3 of 4 words: 0.75
  // With the extra word the title equals card 950's, so the same card that was too far off at 0.75
  // is now a full match.
  dup.title = "momentum squeeze release né";
  EXPECT_NE(hypothesis_create_refusal(cards, dup).value_or("").find("(id c950)"), std::string::npos);
  dup.title = "alpha beta gamma";  // 3 of 5: 0.6
  EXPECT_FALSE(hypothesis_create_refusal(cards, dup));
  // 0.8 already refuses, so the threshold is inclusive. The title has one word fewer than card
  // 300's, four shared out of five.
  dup.title = "Alpha beta gamma delta";  // 4 of 5: 0.8, just enough
  EXPECT_NE(hypothesis_create_refusal(cards, dup).value_or("").find("(id c300)"), std::string::npos);
  // Containing all of card 300's words is not enough: the two extra words enlarge the total to
  // seven, and the score drops below 0.8.
  dup.title = "alpha beta gamma delta momentum epsilon zeta";  // 5 of 7: 0.71
  EXPECT_FALSE(hypothesis_create_refusal(cards, dup));
}

TEST(HypothesisCards, CapSparesTheRequestsOwnCards) {
  // Archives the card at the given index. Passing kMaxHypotheses matches no index and so gives a
  // full list of active cards.
  auto full = [](std::size_t archived_at) {
    std::vector<Hypothesis> cards;
    for (std::size_t i = 0; i < kMaxHypotheses; ++i)
      cards.push_back(card("c" + std::to_string(i), "t", i == archived_at ? "archived" : "active"));
    return cards;
  };
  // A new "rejected" card is the only rejected one: it stays, the last card goes.
  auto cards = full(kMaxHypotheses);
  cards.insert(cards.begin(), card("new", "t", "rejected"));
  // 1001 cards with the first spared: no other card is closed, so the last one, c999, is dropped
  // and c998 becomes the end.
  apply_hypothesis_cap(cards, 1);
  ASSERT_EQ(cards.size(), kMaxHypotheses);
  EXPECT_EQ(cards.front().id, "new");
  EXPECT_EQ(cards.back().id, "c998");
  // An archived card in the middle goes first.
  cards = full(500);
  cards.insert(cards.begin(), card("new", "t", "active"));
  apply_hypothesis_cap(cards, 1);
  // c999 survives because the archived c500 has already brought the list back to the cap.
  EXPECT_EQ(cards.back().id, "c999");
  EXPECT_TRUE(std::none_of(cards.begin(), cards.end(), [](const Hypothesis& h) { return h.id == "c500"; }));
  // Curation's cap: rejected cards nearest the end first, then the last ones.
  cards = full(kMaxHypotheses);
  for (int i = 0; i < 5; ++i) cards.push_back(card("extra" + std::to_string(i), "t", "active"));
  // 1005 cards are five over the cap. The three rejected ones go first, then extra4 and extra3,
  // which leaves extra2 at the end.
  cards[10].status = cards[20].status = cards[30].status = "rejected";
  apply_hypothesis_cap(cards);
  ASSERT_EQ(cards.size(), kMaxHypotheses);
  EXPECT_EQ(cards.back().id, "extra2");
  EXPECT_TRUE(std::none_of(cards.begin(), cards.end(), [](const Hypothesis& h) { return h.status == "rejected"; }));
}

TEST(HypothesisCards, CapOfAListFarOverItTakesTheCardsOneAtATimeWould) {
  // The cards going one at a time, as a list one over the cap loses them.
  const auto one_at_a_time = [](std::vector<Hypothesis> cards, std::size_t spared) {
    // The second condition ends the loop when only spared cards are left, even above the cap. In
    // the case with 1200 spared, 1500 cards shrink to 1200 and not to 1000.
    while (cards.size() > kMaxHypotheses && cards.size() > spared) {
      std::size_t victim = cards.size() - 1;
      // The test runs before the decrement, so the body sees the indexes from size - 1 down to
      // spared, and the unsigned counter cannot wrap when spared is 0.
      for (std::size_t i = cards.size(); i-- > spared;)
        if (cards[i].status == "rejected" || cards[i].status == "archived") {
          victim = i;
          break;
        }
      cards.erase(cards.begin() + static_cast<std::ptrdiff_t>(victim));
    }
    return cards;
  };
  struct Case {
    std::size_t size, closed_every, spared;
  };
  // The cases differ in whether the closed cards suffice. At 4000 cards with every seventh closed,
  // 572 closed cards go and 2428 open ones follow from the end. With 1000000 only card 0 is
  // closed, so it goes along with the last 39. With every card closed and 5 spared, simply the
  // last 10 go.
  for (const Case c : {Case{kMaxHypotheses + 3000, 7, 0}, Case{kMaxHypotheses + 3000, 2, 1},
                       Case{kMaxHypotheses + 40, 1000000, 0}, Case{kMaxHypotheses + 500, 3, 1200},
                       Case{kMaxHypotheses + 10, 1, 5}}) {
    std::vector<Hypothesis> cards;
    for (std::size_t i = 0; i < c.size; ++i)
      cards.push_back(card("c" + std::to_string(i), "t",
                           i % c.closed_every == 0 ? (i % 2 ? "rejected" : "archived") : "active"));
    auto want = one_at_a_time(cards, c.spared);
    apply_hypothesis_cap(cards, c.spared);
    EXPECT_EQ(cards, want) << c.size << " cards, every " << c.closed_every << " closed, " << c.spared << " spared";
  }
}

TEST(HypothesisCards, PatchTriStates) {
  Hypothesis h = card("h1", "Title", "active");
  h.next_experiment = "next";
  h.parent_id = "p";
  h.mutation = "m";
  // Patches one card again and again, so each expectation below builds on the patches before it.
  // The ASSERT leaves only the lambda: after a failed read the test goes on with the card
  // unchanged.
  auto apply = [&](const char* body) {
    auto p = read_json<HypothesisPatch>(body);
    ASSERT_TRUE(p) << p.error().text();
    apply_hypothesis_patch(h, *p, 42);
  };
  // A null title leaves the title as it was, whereas for next_experiment, checked further down,
  // null means clear.
  apply(R"({"title":null,"next_experiment":"later"})");
  EXPECT_EQ(h.title, "Title");
  EXPECT_EQ(h.next_experiment, "later");
  EXPECT_EQ(h.updated_at, 42);
  // An absent field is the third state: it leaves the value alone, unlike null.
  apply("{}");
  EXPECT_EQ(h.next_experiment, "later");
  // For parent_id an empty text clears the link just as null does for next_experiment, so no card
  // ends up with an empty parent.
  apply(R"({"next_experiment":null,"parent_id":"","mutation":"other"})");
  EXPECT_FALSE(h.next_experiment);
  EXPECT_FALSE(h.parent_id);
  EXPECT_EQ(h.mutation, "other");
  // A value of the wrong type fails the whole read, and so does a repeated key on the next line.
  // Neither is settled by quietly taking one value.
  EXPECT_FALSE(read_json<HypothesisPatch>(R"({"next_experiment":1})"));
  EXPECT_FALSE(read_json<HypothesisPatch>(R"({"status":"a","status":"b"})"));

  CanvasNote n;
  n.hypothesis_id = "h1";
  auto note_patch = [&](const char* body) {
    auto p = read_json<CanvasNotePatch>(body);
    ASSERT_TRUE(p) << p.error().text();
    apply_canvas_note_patch(n, *p, 7);
  };
  note_patch(R"({"title":"T"})");
  EXPECT_EQ(n.hypothesis_id, "h1");
  // Notes differ from cards here: an empty hypothesis_id is stored as an empty text, and only null
  // removes the link.
  note_patch(R"({"hypothesis_id":""})");
  EXPECT_EQ(n.hypothesis_id, "");
  note_patch(R"({"hypothesis_id":null})");
  EXPECT_FALSE(n.hypothesis_id);
}

TEST(HypothesisMapBuilder, FixtureGoldenAndFilters) {
  Fixture f;
  HypothesisMap m = build_hypothesis_map_from(f.reports, f.cards, f.notes, HypothesisMapQuery{});
  expect_golden("map_fixture.json", to_json(m, JsonLayout::Pretty));

  HypothesisMap empty = build_hypothesis_map_from({}, {}, {}, HypothesisMapQuery{});
  // Spelled out in full so that an empty store still yields every counter and list, with zeros in
  // place of left-out keys, and integrity.ok is true when there is nothing to check.
  EXPECT_EQ(to_json(empty.summary),
            R"({"active_hypotheses":0,"archived_hypotheses":0,"drift":{"broken":0,"drifted":0,"drifted_reports":[],)"
            R"("stable":0,"unverifiable":0,"unverified":0},"families":{},"hidden_by_family":{},"hypotheses":0,)"
            R"("integrity":{"missing_report_refs":[],"ok":true,"shell_reports":[]},"map_limit":150,)"
            R"("matching_hypotheses":0,"notes":0,"profitable_reports":0,"reports":0,"robust_reports":0,)"
            R"("shown_hypotheses":0})");

  HypothesisMapQuery q;
  q.q = "";
  // A limit of 0 does not mean unlimited or none: it is raised to 1, as map_limit shows below.
  q.limit = 0;
  HypothesisMap filtered = build_hypothesis_map_from(f.reports, f.cards, f.notes, q);
  EXPECT_EQ(filtered.hypotheses.size(), 1u);
  EXPECT_EQ(filtered.hypotheses[0]->id, "h1");  // "promising" ranks first
  EXPECT_EQ(filtered.summary.map_limit, 1u);
  // h2 and h4 match but fall beyond the limit, and they are counted under their families. The
  // archived h3 is not counted, as it never matched.
  EXPECT_EQ(to_json(filtered.summary.hidden_by_family), R"j({"(no family)":1,"rsi":1})j");
  ASSERT_EQ(filtered.notes.size(), 1u);  // a filter in force hides notes linked to no card
  EXPECT_EQ(filtered.notes[0]->id, "n1");

  q = {};
  // The status filter is a comma-separated list whose blanks are trimmed: h2 is active and h1
  // promising, which gives two cards.
  q.status = " active , promising";
  q.include_archived = true;
  EXPECT_EQ(build_hypothesis_map_from(f.reports, f.cards, f.notes, q).hypotheses.size(), 2u);
  q.status = "archived";
  EXPECT_EQ(build_hypothesis_map_from(f.reports, f.cards, f.notes, q).hypotheses.size(), 1u);
  // Without include_archived the archived card stays hidden even when the status filter asks for
  // exactly that status.
  q.include_archived.reset();
  EXPECT_EQ(build_hypothesis_map_from(f.reports, f.cards, f.notes, q).hypotheses.size(), 0u);
}

TEST(HypothesisMapBuilder, LineageDelta) {
  // The child's Sharpe is lower, 0.8 against 1.0, and its walk-forward figure higher, 0.9 against
  // 0.6, so the two measures disagree about which card is better.
  std::vector<Report> reports{report("p", "p", json(), 1, 1.0, 0, 1, 0), report("c", "c", json(), 1, 0.8, 0, 1, 0)};
  reports[0].wfe = 0.6;
  reports[1].wfe = 0.9;
  Hypothesis parent = card("hp", "P", "active", "", {"p"});
  Hypothesis child = card("hc", "C", "active", "", {"c"});
  json d = lineage_delta(parent, child, reports);
  // Compared with a tolerance because 0.8 - 1.0 and 0.9 - 0.6 are not exact in binary floating
  // point.
  EXPECT_NEAR(d["delta_sharpe"].get<double>(), -0.2, 1e-12);
  EXPECT_NEAR(d["delta_wfe"].get<double>(), 0.3, 1e-12);
  // Improved although the Sharpe fell by 0.2: the gain of 0.3 in the walk-forward figure outweighs
  // it.
  EXPECT_EQ(d["improved"], true);
  EXPECT_EQ(d["untested"], false);
  // With no report on the child there are no deltas at all, only the flag. When it is the parent
  // that lacks them, a note says so as well.
  EXPECT_EQ(lineage_delta(parent, card("x", "X", "active"), reports), json::parse(R"({"untested":true})"));
  EXPECT_EQ(lineage_delta(card("y", "Y", "active"), child, reports),
            json::parse(R"({"note":"parent has no linked reports","untested":true})"));
}

TEST(AgentContext, EmptyStoreGolden) {
  // The time is passed in, which keeps the golden the same from run to run.
  AgentContextPack pack = build_agent_context_pack({}, {}, {}, 1700000000);
  expect_golden("context_empty.json", to_json(pack, JsonLayout::Pretty));
}

TEST(AgentContext, FixtureWithRegistryGolden) {
  Fixture f;
  testing::TempDir store;
  // The entries go through a real file, so this test covers the reader as well as the pack.
  json file{{"entries", json::array()}};
  for (const FeatureRegistryEntry& e : registry())
    file["entries"].push_back(json{{"feature", e.feature},
                                   {"status", e.status},
                                   {"score", e.score},
                                   {"notes", e.notes},
                                   {"promoted_at", e.promoted_at},
                                   {"metrics_snapshot", e.metrics_snapshot}});
  testing::write_text(store.path() / "feature_registry.json", file.dump(2));
  // Checked first, because a file that failed to read gives an empty registry, and a golden
  // rewritten in that state would silently lose its features.
  ASSERT_EQ(read_feature_registry(store.path()).size(), 4u);
  AgentContextPack pack = build_agent_context_pack(f.reports, f.cards, store.path());
  // This form of the call takes no time, so the stamp is blanked before the comparison.
  pack.generated_at = 0;
  expect_golden("context_fixture.json", to_json(pack, JsonLayout::Pretty));

  // An unreadable registry is an empty one.
  testing::write_text(store.path() / "feature_registry.json", R"({"entries":[{"feature":"a"}]})");
  // The entry has nothing but its feature name, and that is enough to give up the whole file: the
  // result is empty and not a partial list.
  EXPECT_TRUE(read_feature_registry(store.path()).empty());
}

// The pack is written straight to text; it must stay byte for byte the generic form, whose objects order their
// keys by decoded text at every depth, escaped and non-ASCII keys included.
TEST(HypothesisMap, CompactTextEscapesOddTextsLikeTheWriter) {
  // Texts that need escaping at every offset of an eight-byte block, non-ASCII and broken UTF-8, in ids, labels,
  // families and notes: the compact text reads as the same document as the pretty one, which the writer escapes.
  Fixture f;
  // Used bare, "01234567\x" has its backslash at offset 8, the first byte of the second block, and
  // "0123456" plus a control byte has it at offset 7, the last byte of the first. The prefixes
  // added below shift the same characters to other offsets.
  const std::string odd[] = {"quote\"d", "01234567\\x", "tab\there", "0123456\x01", "é lan", std::string("bad \xff byte"),
                             "plain_enough_id_000"};
  for (std::size_t i = 0; i < std::size(odd); ++i) {
    f.reports.push_back(report("r" + odd[i], "name " + odd[i], json::object(), 5, 1, 1, 3, 50));
    f.cards.push_back(card("h" + odd[i], "title " + odd[i], "active", "fam " + odd[i], {"r" + odd[i]}));
    CanvasNote n;
    n.id = "n" + odd[i];
    n.note_type = odd[i];
    n.title = odd[i];
    n.body = odd[i];
    n.hypothesis_id = "h" + odd[i];
    n.report_ids = {"r" + odd[i]};
    n.tags = {odd[i]};
    f.notes.push_back(n);
  }
  const HypothesisMap m = build_hypothesis_map_from(f.reports, f.cards, f.notes, HypothesisMapQuery{});
  const std::string compact = to_json(m);
  // The parser throws on malformed UTF-8, so this also shows that the lone 0xff byte does not
  // reach the output as it is. Comparing documents and not texts leaves the layout out of it.
  EXPECT_EQ(json::parse(compact), json::parse(to_json(m, JsonLayout::Pretty)));
  // Comparing the two layouts would miss a mistake they share, so two escaped node ids are also
  // looked up literally, one with a quote and one with a control character.
  EXPECT_NE(compact.find(R"("hypothesis:hquote\"d")"), std::string::npos);
  EXPECT_NE(compact.find(R"("report:r0123456\u0001")"), std::string::npos);
}

TEST(AgentContext, CardsWithEveryOptionalFieldMatchTheGenericForm) {
  Fixture f;
  // The Fixture has neither of these reports, its ids all start with rpt_, so the card reaches the
  // pack with dangling references only.
  Hypothesis full = card("hfull", "Every field", "watch", "macd", {"r1", "gone"});
  full.evidence = {"e \"1\""};
  full.flags = {"stale"};
  full.lessons = {"one", "two"};
  full.mutation = "tighter stop";
  full.parent_id = "h1";
  // The two cards complement each other: this one fills the other optional fields and leaves
  // next_experiment out, the bare one has nothing but next_experiment.
  full.next_experiment = std::nullopt;
  Hypothesis bare = card("hbare", "Bare", "active");
  bare.next_experiment = "try é";
  // Put in front of the fixture's cards, with a check below that at least two cards are shown, so
  // the comparison is not made on an empty list.
  f.cards.insert(f.cards.begin(), {full, bare});
  const AgentContextPack pack = build_agent_context_pack(f.reports, f.cards, {}, 1700000000);
  ASSERT_GE(pack.active_hypotheses.size(), 2u);
  // The generic form serves as the reference for the hand-written text. A field added to one and
  // not to the other shows up here, in both layouts.
  EXPECT_EQ(to_json(pack), to_json(agent_context_pack_to_generic(pack)));
  EXPECT_EQ(to_json(pack, JsonLayout::Pretty), to_json(agent_context_pack_to_generic(pack), JsonLayout::Pretty));
}

TEST(AgentContext, DirectTextMatchesTheGenericForm) {
  Fixture f;
  // The keys are chosen to tell the orders apart. Decoded, a"q comes before a# because the quote
  // is 0x22 and # is 0x23. Sorted by escaped text the backslash, 0x5c, would put it after. Nested
  // objects, an escaped tab as a key and a negative zero test the same code at depth.
  json odd = json::parse(R"({"z":1,"a#":0,"a\"q":{"\u00e9":[{"b":2,"a":null}],"\t":true},"a":"x\\y","A":-0.0,"é":1.5})");
  f.reports.push_back(report("odd", "odd", odd, 4, 2, 1, 9, 60));
  f.cards.insert(f.cards.begin(), card("hodd", "Odd \"card\"", "active", "", {"odd"}));
  const AgentContextPack pack = build_agent_context_pack(f.reports, f.cards, registry(), 1700000000);
  EXPECT_EQ(to_json(pack), to_json(agent_context_pack_to_generic(pack)));
  EXPECT_EQ(to_json(pack, JsonLayout::Pretty), to_json(agent_context_pack_to_generic(pack), JsonLayout::Pretty));
  EXPECT_NE(to_json(pack).find(R"("a\"q":)"), std::string::npos);  // the odd report is among those shown
}

// Given the map of the same lists, the pack reads the map's family labels and lineage figures: it must be the pack
// built alone, whatever the map's query; a map of other lists is not read.
TEST(AgentContext, PackBesideItsMapIsThePackAlone) {
  Fixture f;
  Hypothesis archived_parent = card("h5", "Archived parent", "archived", "rsi", {"rpt_3"});
  // rpt_2 is listed twice, and the parent is archived. Both must weigh the same whether the
  // figures come from the map or are worked out afresh.
  Hypothesis child = card("h6", "Child of an archived card", "promising", "rsi", {"rpt_2", "rpt_1", "rpt_2"});
  child.parent_id = "h5";
  child.mutation = "wider band";
  // A second card with the id h1, which h2 and h4 name as their parent: a lookup by id has to
  // settle on the same card with and without the map.
  Hypothesis twin = card("h1", "Second card of an id", "promising", "", {"rpt_3"});
  f.cards.insert(f.cards.end(), {archived_parent, child, twin});
  const std::string alone = to_json(build_agent_context_pack(f.reports, f.cards, registry(), 1700000000));
  ASSERT_NE(alone.find("wider band"), std::string::npos);  // the archived parent's figures are weighed
  HypothesisMapQuery filtered;
  filtered.family = "rsi";
  // This map shows a single card. The pack must still cover all of its own cards, so it may not
  // take the map's shown list for the full one.
  filtered.limit = 1;
  for (const HypothesisMapQuery& q : {HypothesisMapQuery{}, filtered}) {
    const HypothesisMap map = build_hypothesis_map_from(f.reports, f.cards, f.notes, q);
    EXPECT_EQ(to_json(build_agent_context_pack(f.reports, f.cards, registry(), 1700000000, &map)), alone);
  }
  // Same cards but only rpt_3 among the reports: lineage figures from this map would be wrong for
  // the pack, so it has to notice the difference and work them out itself.
  const std::vector<Report> fewer{f.reports[2]};
  const HypothesisMap other = build_hypothesis_map_from(fewer, f.cards, f.notes, HypothesisMapQuery{});
  EXPECT_EQ(to_json(build_agent_context_pack(f.reports, f.cards, registry(), 1700000000, &other)), alone);
}

TEST(AgentContext, FeatureBestEntryAndUse) {
  const auto reg = registry();
  // The bucket with the largest move wins whatever its sign: -3 beats 2. Its bounds, 1.5 and 3,
  // are turned into a condition on the feature.
  EXPECT_EQ(
      feature_best_entry(reg[1].metrics_snapshot),
      json::parse(R"({"condition":"ema_12_26_cross >= 1.5 && ema_12_26_cross <= 3","mean_forward_return_pct":-3})"));
  EXPECT_EQ(feature_best_entry(reg[2].metrics_snapshot),
            json::parse(R"({"condition":"volume_z > 2","mean_forward_return_pct":1.5})"));
  // Metrics without a response profile give no entry at all, and not an empty object.
  EXPECT_FALSE(feature_best_entry(json::object()));
  const std::vector<Hypothesis> cards{card("a", "EMA cross filter", "active"), card("b", "RSI", "archived")};
  // The card says "EMA cross filter" and nowhere the full feature name, so a match on the name's
  // words is enough.
  EXPECT_TRUE(feature_used_by_hypotheses(cards, "ema_12_26_cross"));
  EXPECT_FALSE(feature_used_by_hypotheses(cards, "RSI_14"));  // only an archived card mentions it
  EXPECT_FALSE(feature_used_by_hypotheses(cards, "x_1"));
}

TEST(Analysis, ClusterCardsGolden) {
  std::vector<Report> reports;
  // Six runs of one family with returns 4, 5, -1, 7, 8 and 9: a single loser keeps the family's
  // figures from being uniformly good.
  for (int i = 0; i < 6; ++i)
    reports.push_back(report("rsi" + std::to_string(i), "rsi run " + std::to_string(i), rsi("rsi_14 < 30"),
                             i == 2 ? -1.0 : 4.0 + i, 0.9, 3.0, 7, 55));  // drawdowns in percent points, as stored
  reports.push_back(report("sma1", "sma run 1", json{{"entry_long", "close > sma_50"}}, 2.0, -0.1, 6.0, 4, 45));
  reports.push_back(report("sma2", "sma run 2", json{{"entry_long", "close > sma_50"}}, 2.0, -0.1, 6.0, 4, 45));
  // The best return of the lot, but alone in its family. Two cards are expected for three
  // families, so a single run makes no cluster.
  reports.push_back(report("one", "single", json{{"entry_long", "close > ema_9"}}, 50, 3, 1.0, 2, 100));
  std::vector<Hypothesis> cards{card("old", "x", "active")};
  auto created = upsert_analysis_hypotheses(reports, cards, 1700000000);
  ASSERT_EQ(created.size(), 2u);
  json out = json::array();
  // Taken by value so that masking the generated id does not alter the created list, which is read
  // again below.
  for (Hypothesis h : created) {
    EXPECT_TRUE(h.id.starts_with("hyp_"));
    h.id = "hyp_masked";
    out.push_back(json::parse(to_json(h)));
  }
  expect_golden("cluster_cards.json", pretty(out));
  EXPECT_EQ(cards[0].title, created[1].title);  // the later family's card lands in front
  // The cards from the first call are now in the list, so a second call over the same reports has
  // nothing to add.
  EXPECT_TRUE(upsert_analysis_hypotheses(reports, cards, 1700000001).empty());
}

TEST(Curation, BriefGoldenAndRerun) {
  Fixture f;
  // Differs from h1 in case, spacing and the leading "Promising", all of which the key ignores.
  // h1, d1, d2 and rob therefore share the key rsi::rsi dip and compete as duplicates.
  f.cards.push_back(card("d1", "Promising RSI   dip", "active", "RSI"));
  f.cards.back().evidence = {"one line"};
  f.cards.push_back(card("d2", "rsi dip", "active", "rsi", {"rpt_2"}));
  f.cards.push_back(card("bare", "Lonely card", "active"));
  f.cards.push_back(card("rob", "RSI dip", "robust", "rsi"));
  // A brief written by hand, with the same note type as the generated one. The curation must leave
  // it in place, and the final count depends on that.
  CanvasNote hand;
  hand.id = "hand";
  hand.note_type = "agent_brief";
  hand.title = "mine";
  f.notes.push_back(hand);
  json result = curate_hypotheses_and_notes(f.reports, f.cards, f.notes, 1700000999);
  // The curation puts its brief at the front of the notes. Everything below reads that first note.
  ASSERT_TRUE(f.notes.front().id.starts_with("note_"));
  result["brief"]["note_id"] = "note_masked";
  // A copy is masked and not the stored note, which must keep its real id for the second run.
  CanvasNote brief = f.notes.front();
  brief.id = "note_masked";
  expect_golden("curation.json", pretty(json{{"result", result}, {"brief", json::parse(to_json(brief))}}));
  // Index 4 is d1, the first card after the fixture's four. The next line shows that "Research" is
  // dropped from the start of a title too.
  EXPECT_EQ(normalize_hypothesis_key(f.cards[4]), "rsi::rsi dip");
  EXPECT_EQ(normalize_hypothesis_key(card("k", "Research cluster A", "active", "F")), "f::cluster a");

  // A second run one second later must find nothing left to archive, and it replaces the earlier
  // brief where it might have added another.
  json again = curate_hypotheses_and_notes(f.reports, f.cards, f.notes, 1700001000);
  EXPECT_EQ(again["archived_count"], 0);
  EXPECT_EQ(
      std::count_if(f.notes.begin(), f.notes.end(), [](const CanvasNote& n) { return n.note_type == "agent_brief"; }),
      2);  // one curation brief and the hand-written one
}

TEST(Suggestions, NeighbouringProfitablePairs) {
  // The first two reports differ only in their threshold and form a near pair, the third has
  // another kind of rule, and the fourth has no strategy at all.
  std::vector<Report> reports{report("a", "a", rsi("rsi_14 < 30"), 9, 1, 1, 1, 1),
                              report("b", "b", rsi("rsi_14 < 20"), 7, 1, 1, 1, 1),
                              report("c", "c", json{{"entry_long", "close > sma_50"}}, 5, 1, 1, 1, 1),
                              report("d", "d", json(), 4, 0.5, 1, 1, 1)};
  expect_golden("suggestions.json", pretty(hypothesis_suggestions(reports)));
  // A suggestion needs two reports, so one gives an empty list.
  EXPECT_TRUE(hypothesis_suggestions({reports[0]}).empty());
}

TEST(LearningNotes, BodiesGolden) {
  const MnemaConfig cfg{"http://127.0.0.1:1", "/proj", false};
  // The family, like the dataset name below, contains a comma, while a memory note's tags are
  // themselves a comma-separated text. The golden pins what becomes of such values.
  Hypothesis h = card("h1", "RSI dip", "rejected", "RSI, Mean");
  h.mutation = "tighter stop";
  h.lessons = {"a", "b"};
  Report r = report("rpt_1", "RSI dip A", json(), 12.345, 1.234, 5.5, 10, 60);
  r.dataset_name = "SPX, Daily";
  r.wfe = 0.9;
  json notes = json::array();
  notes.push_back(hypothesis_outcome_note(cfg, h, r, "active"));
  Hypothesis plain = card("h2", "Plain", "promising");
  // A card can be reported without a run, and the golden holds the wording for that case.
  notes.push_back(hypothesis_outcome_note(cfg, plain, std::nullopt, "created"));
  notes.push_back(report_drift_note(cfg, r, "drifted", json{{"return_pct", 3.14159}, {"sharpe", 0.5}, {"trades", 4}}));
  // A verification result that carries no figures, against the one above with three of them.
  notes.push_back(report_drift_note(cfg, r, "broken", json{{"at", 1}}));
  expect_golden("learning_notes.json", pretty(notes));
  EXPECT_TRUE(is_brain_worthy_transition("active", "validated"));
  EXPECT_FALSE(is_brain_worthy_transition("promising", "promising"));
  // Statuses are compared with their case: "Validated" is not a known outcome.
  EXPECT_FALSE(is_brain_worthy_transition("active", "Validated"));
  EXPECT_FALSE(is_brain_worthy_transition("active", "watch"));
}

// ---- the bridge against the fake service, on clocks the test moves ----

struct Clocks {
  // Wall time is in milliseconds and the monotonic clock in seconds. They move separately because
  // the bridge uses the first for how long an absent service is left alone and the second for the
  // age of the cached section. Atomics let another thread read them while the test moves them.
  std::atomic<std::int64_t> wall{1'700'000'000'000};
  std::atomic<std::int64_t> mono_s{1000};
  // The bridge's clocks hold a pointer to this object, so it must outlive the bridge. The tests
  // declare the clocks first, and locals are destroyed in reverse order.
  MnemaBridge make(const std::string& url, bool disabled = false) {
    return MnemaBridge(
        MnemaConfig{url, "/proj", disabled}, [this] { return wall.load(); },
        [this] { return std::chrono::steady_clock::time_point(std::chrono::seconds(mono_s.load())); });
  }
};

std::string hit(json id, const std::string& category, const std::string& content) {
  json h{{"category", category}, {"content", content}, {"reward", 0.7}, {"trust", 0.5}, {"pitfall", true}};
  // A null id leaves the key out entirely, which stands for a hit without an id.
  if (!id.is_null()) h["id"] = id;
  return h.dump();
}

TEST(MemoryBridge, RecallFactsCacheAndFallback) {
  FakeMnema fake;
  // One character over the limit of 360. The text of 360 passes unchanged, while this one becomes
  // 357 characters plus an ellipsis, which takes three bytes in UTF-8, so 360 bytes again.
  const std::string long_text(361, 'x');
  fake.set_search("[" + hit(1, "api_tool", "tool") + "," + hit(7, "lesson", "first") + "," + hit(7, "lesson", "dup") +
                  "," + hit(nullptr, "lesson", std::string(360, 'y')) + "," + hit(-3, "lesson", long_text) + "]");
  Clocks clk;
  MnemaBridge bridge = clk.make(fake.base_url());
  auto section = bridge.fetch_brain_section({"family é&x", "second"});
  ASSERT_TRUE(section);
  const json& facts = (*section)["facts"];
  // The fake gives both queries the same hits. The first yields id 7, the hit without id and -3;
  // in the second, id 7 is already known, while the other two are added again, so neither a
  // missing nor a negative id counts as a duplicate. That makes 3 + 2.
  ASSERT_EQ(facts.size(), 5u);  // per query: api_tool skipped, id 7 once; the second query adds two facts
  EXPECT_EQ(facts[0]["gist"], "first");
  EXPECT_EQ(facts[0]["fact_id"], 7);
  EXPECT_EQ(facts[0]["pitfall"], true);
  // The hits say nothing about contested or staleness, yet both keys are present in the fact, as
  // false and null.
  EXPECT_EQ(facts[0]["contested"], false);
  EXPECT_EQ(facts[0]["staleness_days"], nullptr);
  EXPECT_EQ(facts[1]["gist"], std::string(360, 'y'));
  EXPECT_EQ(facts[2]["gist"], std::string(357, 'x') + "…");
  EXPECT_EQ(facts[2]["fact_id"], -3);
  EXPECT_EQ((*section)["source"], "mnema");
  ASSERT_EQ(fake.searches().size(), 2u);
  // Blank, é and & are percent-encoded, é as its two UTF-8 bytes. A bare & would end the query
  // parameter early.
  EXPECT_EQ(fake.searches()[0], "/brain/knowledge/search?query=family%20%C3%A9%26x&limit=3&scope=trading");

  // Within 60 s the cached section answers, whatever the queries; at 60 s a new search is made.
  clk.mono_s += 59;
  EXPECT_EQ(bridge.fetch_brain_section({"other"}), section);
  EXPECT_EQ(fake.searches().size(), 2u);
  // Changed before the clock reaches 60 s, so the last second alone decides whether the old or the
  // new hits are seen.
  fake.set_search("[" + hit(9, "lesson", "fresh") + "]");
  clk.mono_s += 1;
  auto fresh = bridge.fetch_brain_section({"other"});
  ASSERT_TRUE(fresh);
  EXPECT_EQ((*fresh)["facts"][0]["gist"], "fresh");

  // A stalled service: the search times out, the service is marked absent and the cached section of any age is
  // still served; within two minutes nothing is asked at all. The service holds its answer until the test lets go,
  // so the answer came from the bridge's own time-out.
  fake.hold();
  clk.mono_s += 3600;
  // Remembered so that the next check can tell an answer that came from the service from one the
  // bridge gave after its own time-out.
  const int answered = fake.answered();
  EXPECT_EQ(bridge.fetch_brain_section({"q"}), fresh);
  EXPECT_EQ(fake.answered(), answered) << "the bridge waited for the service's answer";
  EXPECT_FALSE(bridge.present());
  EXPECT_TRUE(bridge.skip_cached());
  // One millisecond short of two minutes. While the service counts as absent not even the cached
  // section is returned; only the call that ran into the time-out got it.
  clk.wall += 119'999;
  EXPECT_FALSE(bridge.fetch_brain_section({"q"}));
  // The fake serves one request at a time: it gets the held search off its hands before the probe below.
  fake.release();
  ASSERT_TRUE(testing::wait_until([&] { return fake.answered() == answered + 1; }));
  EXPECT_EQ(fake.searches().size(), 4u) << "only the held search was asked";
  // Completes the 120,000 ms, after which the bridge is willing to probe again and finds the
  // service answering.
  clk.wall += 1;
  EXPECT_FALSE(bridge.skip_cached());
  EXPECT_TRUE(bridge.ensure_probed());
}

TEST(MemoryBridge, GarbageAndErrorsGiveNoHits) {
  FakeMnema fake;
  Clocks clk;
  // One bridge serves all the bodies. None of them gives a section, so there is never a cached one
  // that could hide a failure.
  MnemaBridge bridge = clk.make(fake.base_url());
  // Over the cap: blank text, and hits whose array closes early, so the cut first megabyte would parse as hits.
  for (auto [body, status] :
       {std::pair{std::string("not json"), 200}, std::pair{std::string("{}"), 200},
        std::pair{std::string("[") + hit(1, "lesson", "x") + "]", 500}, std::pair{std::string(2 << 20, ' '), 200},
        std::pair{std::string("[") + hit(1, "lesson", "x") + "]" + std::string(2 << 20, ' '), 200}}) {
    // The third body holds a valid hit but comes with status 500, so the status alone rejects it.
    // 2 << 20 is two megabytes, twice what the bridge reads, and the last body would be accepted
    // if the cut text were parsed.
    fake.set_search(body, status);
    EXPECT_FALSE(bridge.fetch_brain_section({"q"}));
    EXPECT_TRUE(bridge.present()) << "an answer, however bad, is not a transport failure";
  }
}

TEST(MemoryBridge, AdvisoryThreshold) {
  FakeMnema fake;
  Clocks clk;
  MnemaBridge bridge = clk.make(fake.base_url());
  // Builds a hit that differs only in similarity and tags. The content is 230 characters long, so
  // the cut to 220 shows in the advisory.
  auto idea = [](double sim, const char* tags) {
    return json{{"category", "idea-map"},
                {"semantic_similarity", sim},
                {"tags", tags},
                {"reward", 0.456},
                {"content", std::string(230, 'c')}};
  };
  // 0.77 is just below the threshold and 0.78, further down, just reaches it.
  fake.set_search(json::array({idea(0.77, "status:rejected")}).dump());
  EXPECT_FALSE(bridge.similar_idea_advisory("idea"));
  // The lesson is far more similar but of another category, so it must be skipped in favour of the
  // idea behind it.
  fake.set_search(json::array({json{{"category", "lesson"}, {"semantic_similarity", 0.99}},
                               idea(0.78, "mervo,idea-map,status:rejected,family:rsi")})
                      .dump());
  EXPECT_EQ(bridge.similar_idea_advisory("idea").value_or(""),
            "MNEMA: a semantically similar idea is already in memory and was REJECTED — check it before spending a "
            "backtest (measured reward 0.46): " +
                std::string(220, 'c'));
  // The fake still holds the matching hit, so the silence comes from the switch alone.
  MnemaBridge off = clk.make(fake.base_url(), true);
  EXPECT_FALSE(off.similar_idea_advisory("idea"));
  EXPECT_TRUE(off.skip_cached());
}

TEST(MemoryBridge, NotesGoInOrderThroughOneBoundedWorker) {
  FakeMnema fake;
  Clocks clk;
  {
    // The inner block destroys the bridge before the notes are counted, so nothing can arrive
    // after that.
    MnemaBridge bridge = clk.make(fake.base_url());
    for (int i = 0; i < 3; ++i) bridge.send_note(json{{"n", i}});
    // Waits until the queue is worked off, so the three notes are delivered before the stop. The
    // long limit is only there for slow machines.
    ASSERT_TRUE(bridge.wait_notes_idle(std::chrono::seconds(300)));
    bridge.stop_notes();
    bridge.send_note(json{{"n", 99}});  // after the stop: dropped
  }
  const auto got = fake.learned();
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(json::parse(got[static_cast<std::size_t>(i)])["n"], i);

  // A full queue drops the note; a stalled service costs the worker, never the caller: every note is handed over
  // while the service still holds the first one it was sent.
  fake.hold();
  // A new bridge, as the first was stopped for good. It uses the same fake, so the count of
  // learned notes goes on from three.
  MnemaBridge slow = clk.make(fake.base_url());
  // 50 more than the queue can hold, so some are certain to meet a full queue while the first
  // request is held.
  for (std::size_t i = 0; i < MnemaBridge::kNoteQueueCapacity + 50; ++i) slow.send_note(json{{"n", i}});
  EXPECT_EQ(fake.learned().size(), 3u) << "a caller waited for the stalled service";
  // Let go before the bridge leaves its scope. It is destroyed first, while the fake, declared at
  // the top, is still there to answer.
  fake.release();
}

}  // namespace
}  // namespace zeph
