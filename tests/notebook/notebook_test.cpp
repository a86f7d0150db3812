// Notebook records: readers, writers, ids, and their files.
#include "notebook/notebook.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "test_support.h"

namespace zeph {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::TempDir;
using testing::write_text;

// One row of a reader table. `error` is a fragment looked for inside the message with its path, so
// a row fixes only the words it quotes and the rest of the message may change.
struct Case {
  const char* what;
  std::string text;
  const char* error;  // nullptr: reads
};

// Takes the reader as a template argument so that one loop serves hypotheses, canvas notes and
// canvas settings, whose results differ in type but all test as a bool and carry an `error()`.
template <class Read>
void run_cases(Read read, std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    auto r = read(c.text);
    if (!c.error) {
      // The streamed part is evaluated only when the expectation fails, so `error()` is not asked
      // of a result that holds a value.
      EXPECT_TRUE(r) << c.what << ": " << r.error().text_with_path();
    } else {
      // ASSERT rather than EXPECT, because the next line needs an error to exist. It returns from
      // this helper alone: the remaining rows are skipped, but the calling test goes on.
      ASSERT_FALSE(r) << c.what;
      EXPECT_NE(r.error().text_with_path().find(c.error), std::string::npos)
          << c.what << ": got '" << r.error().text_with_path() << "'";
    }
  }
}

TEST(NotebookReaders, Hypothesis) {
  // The reader takes a list of records, so each row is wrapped in brackets. A row such as
  // ["h","t","s"] becomes [["h","t","s"]], a list holding one record in its positional form.
  auto one = [](const std::string& t) { return read_hypotheses("[" + t + "]"); };
  // A record reads as an object or as an array of its fields in order. The first three are
  // required and the other eleven may be left off the end, so lengths 3 and 14 read while 2 and 15
  // fail. Null counts as absent even for a text or list that is not nullable, but a wrong type
  // inside a list is still an error.
  run_cases(
      one,
      {
          {"minimal", R"({"id":"h","title":"t","summary":"s"})", nullptr},
          {"missing summary", R"({"id":"h","title":"t"})", "missing field `summary`"},
          {"duplicate", R"({"id":"h","title":"t","summary":"s","title":"u"})", "duplicate field `title`"},
          {"status null: absent", R"({"id":"h","title":"t","summary":"s","status":null})", nullptr},
          {"lessons null: absent", R"({"id":"h","title":"t","summary":"s","lessons":null})", nullptr},
          {"optional texts null", R"({"id":"h","title":"t","summary":"s","next_experiment":null,"parent_id":null})",
           nullptr},
          {"created_at fraction", R"({"id":"h","title":"t","summary":"s","created_at":1.5})", "invalid type"},
          {"report_ids of numbers", R"({"id":"h","title":"t","summary":"s","report_ids":[1]})", "invalid type"},
          {"unknown key", R"({"id":"h","title":"t","summary":"s","colour":{}})", nullptr},
          {"array of 3", R"(["h","t","s"])", nullptr},
          {"array of 2", R"(["h","t"])", "invalid length 2"},
          {"array of 14", R"(["h","t","s","active","f",["r"],[],null,"p","m",["l"],["f"],1,2])", nullptr},
          {"array of 15", R"(["h","t","s","active","f",["r"],[],null,"p","m",["l"],["f"],1,2,3])", "invalid length"},
      });
  // Absent fields take plain defaults: an empty status, not "active", and time 0.
  auto h = read_hypotheses(R"([{"id":"h","title":"t","summary":"s"}])");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->at(0).status, "");
  EXPECT_EQ(h->at(0).created_at, 0);
  // Checks slots 9, 12 and 14 of the positional form, so a field inserted or moved in the order
  // shows up as a shifted value.
  auto full = read_hypotheses(R"([["h","t","s","active","f",["r"],[],null,"p","m",["l"],["f"],1,2]])");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->at(0).parent_id, "p");
  EXPECT_EQ(full->at(0).flags, std::vector<std::string>{"f"});
  EXPECT_EQ(full->at(0).updated_at, 2);
  // One bad record fails the whole list; the good record before it is not returned alone.
  EXPECT_FALSE(read_hypotheses(R"([{"id":"h","title":"t","summary":"s"},{"id":"h2"}])"));
}

TEST(NotebookReaders, CanvasNoteAndSettings) {
  auto one = [](const std::string& t) { return read_canvas_notes("[" + t + "]"); };
  // Four fields are required here, so the positional form needs at least four entries.
  run_cases(
      one,
      {
          {"minimal", R"({"id":"n","note_type":"idea","title":"t","body":"b"})", nullptr},
          {"missing body", R"({"id":"n","note_type":"idea","title":"t"})", "missing field `body`"},
          {"hypothesis null", R"({"id":"n","note_type":"idea","title":"t","body":"b","hypothesis_id":null})", nullptr},
          {"tags null: absent", R"({"id":"n","note_type":"idea","title":"t","body":"b","tags":null})", nullptr},
          {"duplicate", R"({"id":"n","note_type":"idea","title":"t","body":"b","body":"c"})", "duplicate field `body`"},
          {"array of 4", R"(["n","idea","t","b"])", nullptr},
          {"array of 3", R"(["n","idea","t"])", "invalid length 3"},
      });
  // Settings are a single record, not a list, so the text goes in unwrapped. No field is required,
  // which is why both {} and [] read; three fields exist, so a fourth entry is too many.
  run_cases([](const std::string& t) { return read_canvas_settings(t); },
            {
                {"empty object", "{}", nullptr},
                {"empty array", "[]", nullptr},
                {"focus null", R"({"focus_node_id":null})", nullptr},
                {"exclude_rl null: absent", R"({"exclude_rl":null})", nullptr},
                {"exclude_rl text", R"({"exclude_rl":"true"})", "invalid type"},
                {"duplicate", R"({"exclude_rl":true,"exclude_rl":false})", "duplicate field `exclude_rl`"},
                {"array", R"([true,["a"],"f"])", nullptr},
                {"array of 4", R"([true,["a"],"f",1])", "invalid length"},
            });
}

TEST(NotebookWriters, Goldens) {
  Hypothesis h;
  h.id = "hyp_1_0";
  h.title = "t";
  h.summary = "s";
  h.status = "active";
  h.created_at = 10;
  h.updated_at = 11;
  // Unset fields are not treated alike: `next_experiment` is written as null and empty `family`,
  // `report_ids` and `evidence` stay, while `parent_id`, `mutation`, `lessons` and `flags` are
  // left out.
  EXPECT_EQ(to_json(h), R"({"id":"hyp_1_0","title":"t","summary":"s","status":"active","family":"","report_ids":[],)"
                        R"("evidence":[],"next_experiment":null,"created_at":10,"updated_at":11})");
  // Once set, the four omitted keys appear between `next_experiment` and `created_at`. The whole
  // string is compared, so key order is part of the format.
  h.parent_id = "hyp_0_0";
  h.mutation = "m";
  h.lessons = {"l"};
  h.flags = {"fragile"};
  h.next_experiment = "x";
  EXPECT_EQ(to_json(h), R"({"id":"hyp_1_0","title":"t","summary":"s","status":"active","family":"","report_ids":[],)"
                        R"("evidence":[],"next_experiment":"x","parent_id":"hyp_0_0","mutation":"m","lessons":["l"],)"
                        R"("flags":["fragile"],"created_at":10,"updated_at":11})");
  auto back = read_hypotheses(to_json(std::vector<Hypothesis>{h}, JsonLayout::Pretty));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at(0), h);
  // The generic form orders keys by name, so `created_at` comes first here though the text writer
  // puts it next to last.
  auto g = hypothesis_to_generic(h);
  EXPECT_EQ(g.size(), 14u);
  EXPECT_EQ(g.begin().key(), "created_at");

  // A note without a hypothesis keeps the key with null, unlike a hypothesis without a parent,
  // which drops it.
  CanvasNote n{"note_1_1", "idea", "t", "b", std::nullopt, {"rpt_1_0"}, {}, 3, 4};
  EXPECT_EQ(to_json(std::vector<CanvasNote>{n}, JsonLayout::Pretty),
            "[\n  {\n    \"id\": \"note_1_1\",\n    \"note_type\": \"idea\",\n    \"title\": \"t\",\n"
            "    \"body\": \"b\",\n    \"hypothesis_id\": null,\n    \"report_ids\": [\n      \"rpt_1_0\"\n    ],\n"
            "    \"tags\": [],\n    \"created_at\": 3,\n    \"updated_at\": 4\n  }\n]");
  EXPECT_EQ(canvas_note_to_generic(n).size(), 9u);

  EXPECT_EQ(to_json(CanvasSettings{}, JsonLayout::Pretty),
            "{\n  \"exclude_rl\": false,\n  \"highlight_node_ids\": [],\n  \"focus_node_id\": null\n}");
}

TEST(NotebookIds, SharedSequence) {
  // Both id makers draw from one counter, so the hypothesis gets `start` and the note `start + 1`.
  // Reading the counter first keeps the test independent of ids made earlier in the process.
  const auto start = HYPOTHESIS_SEQ.load();
  std::string h = make_hypothesis_id();
  std::string n = make_canvas_note_id();
  EXPECT_EQ(h.rfind("hyp_", 0), 0u);
  EXPECT_EQ(n.rfind("note_", 0), 0u);
  EXPECT_EQ(testing::id_counter(h), start);
  EXPECT_EQ(testing::id_counter(n), start + 1);
}

// Fills just the three fields the reader requires, so a written card reads back.
Hypothesis card(std::string id) {
  Hypothesis h;
  h.id = std::move(id);
  h.title = "t";
  h.summary = "s";
  return h;
}

TEST(HypothesesFile, PersistRefreshAndSetAside) {
  TempDir tmp;
  const fs::path file = hypotheses_file_path(tmp / "mervo");
  std::vector<Hypothesis> list = load_hypotheses_from_disk(file);
  EXPECT_TRUE(list.empty());
  persist_hypotheses({}, file);
  EXPECT_EQ(slurp(file), "[]");

  list = {card("a")};
  persist_hypotheses(list, file);
  // This card is never written, so it serves as a probe: a reload would drop it and leave one
  // entry.
  list.push_back(card("memory-only"));
  refresh_hypotheses_if_stale(list, file);
  EXPECT_EQ(list.size(), 2u);  // our own write is not taken for an outside change

  // An outside change replaces the list instead of merging with it: both "a" and "memory-only" go.
  // The unknown key does not stop the read.
  write_text(file, R"([{"id":"b","title":"t","summary":"s","extra":1}])");
  refresh_hypotheses_if_stale(list, file);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "b");

  // A file deleted from outside is an empty store, as a restart would read it.
  fs::remove(file);
  refresh_hypotheses_if_stale(list, file);
  EXPECT_TRUE(list.empty());

  list = {card("b")};
  // Well-formed JSON that lacks the required `summary`, so setting aside covers records that do
  // not fit as well as broken syntax.
  write_text(file, R"([{"id":"c","title":"t"}])");
  ::testing::internal::CaptureStderr();
  // Unlike a deleted file, one that fails to read leaves the list in memory as it was.
  refresh_hypotheses_if_stale(list, file);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "b");
  persist_hypotheses(list, file);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(".corrupt-"), std::string::npos);
  // Counted rather than flagged: both the refresh and the write meet the bad file, yet one copy
  // must result, holding its original bytes.
  int aside = 0;
  for (const auto& e : fs::directory_iterator(tmp / "mervo"))
    if (e.path().filename().string().rfind("hypotheses.json.corrupt-", 0) == 0) {
      ++aside;
      EXPECT_EQ(slurp(e.path()), R"([{"id":"c","title":"t"}])");
    }
  EXPECT_EQ(aside, 1);
  EXPECT_EQ(load_hypotheses_from_disk(file), list);
}

TEST(CanvasFiles, DefaultsSetAsideAndLockedUpdates) {
  TempDir tmp;
  const fs::path notes_file = canvas_notes_file_path(tmp.path());
  const fs::path settings_file = canvas_settings_file_path(tmp.path());
  EXPECT_TRUE(load_canvas_notes_from_disk(notes_file).empty());
  EXPECT_EQ(load_canvas_settings_from_disk(settings_file), CanvasSettings{});
  ASSERT_TRUE(persist_canvas_settings({}, settings_file));
  EXPECT_EQ(slurp(settings_file),
            "{\n  \"exclude_rl\": false,\n  \"highlight_node_ids\": [],\n  \"focus_node_id\": null\n}");

  // An unreadable notes file reads as empty but is set aside before the first write replaces it.
  write_text(notes_file, "{not json");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(load_canvas_notes_from_disk(notes_file).empty());
  // The callback edits the list in place and returns true to have it saved.
  update_canvas_notes(
      [](std::vector<CanvasNote>& notes) {
        notes.push_back({"note_0", "idea", "t", "b", std::nullopt, {}, {}, 0, 0});
        return true;
      },
      notes_file);
  ::testing::internal::GetCapturedStderr();
  bool found = false;
  for (const auto& e : fs::directory_iterator(tmp.path()))
    if (e.path().filename().string().rfind("canvas_notes.json.corrupt-", 0) == 0)
      found = slurp(e.path()) == "{not json";
  EXPECT_TRUE(found);

  // Concurrent read-modify-write: no change is lost.
  std::vector<std::thread> threads;
  // Eight threads make ten updates each to both files. An update that read before another's write
  // landed would erase it and lower the totals below. `t` is captured by copy because the loop
  // changes it; the paths are captured by reference, so the threads must be joined before this
  // scope ends.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        update_canvas_notes(
            [&](std::vector<CanvasNote>& notes) {
              notes.insert(notes.begin(), {make_canvas_note_id(), "idea", "t", "b", std::nullopt, {}, {}, t, i});
              return true;
            },
            notes_file);
        update_canvas_settings(
            [&](CanvasSettings& s) {
              s.highlight_node_ids.push_back(std::to_string(t) + "-" + std::to_string(i));
              return true;
            },
            settings_file);
      }
    });
  for (auto& th : threads) th.join();
  auto notes = load_canvas_notes_from_disk(notes_file);
  // 8 x 10 notes plus "note_0" from above.
  EXPECT_EQ(notes.size(), 81u);
  std::set<std::string> ids;
  // The size alone would not reveal two threads being given the same id; the set would shrink.
  for (const auto& n : notes) ids.insert(n.id);
  EXPECT_EQ(ids.size(), 81u);
  // 80, not 81, since the settings started with no highlighted nodes.
  EXPECT_EQ(load_canvas_settings_from_disk(settings_file).highlight_node_ids.size(), 80u);

  // A callback that returns false has its answer passed back to the caller.
  EXPECT_EQ(update_canvas_notes([](std::vector<CanvasNote>&) { return false; }, notes_file), false);
}

}  // namespace
}  // namespace zeph
