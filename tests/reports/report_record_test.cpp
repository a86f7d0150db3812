// The Report record's reader and writers, and the records it embeds.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "reports/report.h"
#include "test_support.h"

namespace zeph {
namespace {

// Holds just the four required keys, so everything else in a report read from it is a default.
const char* kMinimal = R"({"id":"rpt_1_0","name":"n","created_at":1733826000,"strategy_config":{}})";

// An empty result means the text was read, which lets callers check acceptance by comparing with
// "".
std::string error_of(std::string_view text) {
  auto r = read_report(text);
  return r ? std::string() : r.error().text_with_path();
}

TEST(ReportReader, MinimalObjectTakesDefaults) {
  auto r = read_report(kMinimal);
  ASSERT_TRUE(r) << r.error().text_with_path();
  EXPECT_EQ(r->id, "rpt_1_0");
  EXPECT_EQ(r->created_at, 1733826000);
  EXPECT_FALSE(r->pinned);
  EXPECT_EQ(r->kind, "backtest");
  EXPECT_EQ(r->validity, "historical");
  EXPECT_EQ(r->return_pct, 0.0);
  EXPECT_EQ(r->trades, 0u);
  // The optional fields are tested in one expression, so a failure says that some field was filled
  // but not which one.
  EXPECT_FALSE(r->dataset_path || r->dataset_name || r->provenance || r->exit_diagnostics || r->wfa_details ||
               r->research || r->wfe || r->risk_of_ruin || r->rl_model || r->costs || r->last_verified);
  EXPECT_EQ(r->strategy_config, nlohmann::json::object());
}

struct ReaderCase {
  const char* what;
  std::string text;
  const char* error;  // substring of the refusal, nullptr when the element reads
};

TEST(ReportReader, AcceptsAndRefuses) {
  // Left without its braces so that a case can append keys before closing the object.
  const std::string base = R"("id":"a","name":"n","created_at":5,"strategy_config":{})";
  // Twelve positions, ending at strategy_config, are the shortest array accepted, because that
  // last required field must be present. The eleven further positions in the next string may be
  // left off.
  const std::string arr12 = R"("a","n",5,false,null,null,null,"historical",null,null,null,{})";
  std::string arr23 = arr12 + R"(,1.5,2,-3,7,0.5,null,null,"rl",null,[100000,0.001,0],{"ok":true})";
  // Presence and null are separate questions. A missing strategy_config is refused while a null
  // one reads, since null is itself a JSON value; the substr call drops the trailing "{}" to build
  // that case. Null in a field with a default, such as trades, pinned or validity, acts as if the
  // key were absent, but a null id is refused. Unknown keys are skipped whatever they hold,
  // whereas a repeated known key is an error even when the field is optional.
  const ReaderCase cases[] = {
      {"missing id", R"({"name":"n","created_at":5,"strategy_config":{}})", "missing field `id`"},
      {"missing name", R"({"id":"a","created_at":5,"strategy_config":{}})", "missing field `name`"},
      {"missing created_at", R"({"id":"a","name":"n","strategy_config":{}})", "missing field `created_at`"},
      {"missing strategy_config", R"({"id":"a","name":"n","created_at":5})", "missing field `strategy_config`"},
      {"strategy_config null", "{" + base.substr(0, base.size() - 2) + "null}", nullptr},
      {"duplicate key", "{" + base + R"(,"sharpe":1,"sharpe":2})", "duplicate field `sharpe`"},
      {"duplicate required key", "{" + base + R"(,"id":"b"})", "duplicate field `id`"},
      {"unknown key skipped", "{" + base + R"(,"colour":[1,{"x":null}]})", nullptr},
      {"created_at fraction", R"({"id":"a","name":"n","created_at":1.5,"strategy_config":{}})", "invalid type"},
      {"created_at text", R"({"id":"a","name":"n","created_at":"5","strategy_config":{}})", "invalid type"},
      {"trades negative", "{" + base + R"(,"trades":-1})", "invalid"},
      {"trades fraction", "{" + base + R"(,"trades":2.5})", "invalid type"},
      {"trades null: absent", "{" + base + R"(,"trades":null})", nullptr},
      {"pinned number", "{" + base + R"(,"pinned":1})", "invalid type"},
      {"pinned null: absent", "{" + base + R"(,"pinned":null})", nullptr},
      {"validity null: absent", "{" + base + R"(,"validity":null})", nullptr},
      {"id null", R"({"id":null,"name":"n","created_at":5,"strategy_config":{}})", "invalid type"},
      {"name number", R"({"id":"a","name":3,"created_at":5,"strategy_config":{}})", "invalid type"},
      {"costs without slippage", "{" + base + R"(,"costs":{"initial_capital":1,"commission":0}})",
       "missing field `slippage`"},
      {"costs array of two", "{" + base + R"(,"costs":[1,0]})", "invalid length 2"},
      {"costs array", "{" + base + R"(,"costs":[1,0,0]})", nullptr},
      {"any validity text kept", "{" + base + R"(,"validity":"whatever"})", nullptr},
      {"not an object", "42", "invalid type"},
      {"array of 12", "[" + arr12 + "]", nullptr},
      {"array of 11", R"(["a","n",5,false,null,null,null,"historical",null,null,null])", "invalid length 11"},
      {"array null at 4: absent", R"(["a","n",5,null,null,null,null,"historical",null,null,null,{}])", nullptr},
      {"array null at 8: absent", R"(["a","n",5,false,null,null,null,null,null,null,null,{}])", nullptr},
      {"array of 23", "[" + arr23 + "]", nullptr},
      {"array of 24", "[" + arr23 + ",null]", "invalid length"},
      {"trailing characters", std::string(kMinimal) + " x", "trailing characters"},
  };
  for (const auto& c : cases) {
    // Errors are matched by substring, so a case pins the reason for the refusal and leaves the
    // path and position in the message free to change.
    std::string err = error_of(c.text);
    if (c.error == nullptr)
      EXPECT_EQ(err, "") << c.what;
    else
      EXPECT_NE(err.find(c.error), std::string::npos) << c.what << ": got '" << err << "'";
  }
}

TEST(ReportReader, PositionalArrayFillsFieldsInOrder) {
  // The array has no keys, so position alone decides the field. Index 3 is pinned, 7 validity, 11
  // strategy_config, 14 max_dd, 19 kind and 21 costs, which is itself given as a positional array.
  // Moving a field in the reader's order would shift every later value and break arrays already
  // written.
  auto r = read_report(R"(["a","n",5,true,"/d/x.csv","x.csv",null,"promoted",null,{"w":1},{"k":2},{"entry_long":"x"},)"
                       R"(1.5,2,-3,7,0.5,0.25,null,"rl",null,[100000,0.001,0],{"ok":true}])");
  ASSERT_TRUE(r) << r.error().text_with_path();
  EXPECT_TRUE(r->pinned);
  EXPECT_EQ(r->dataset_name, "x.csv");
  EXPECT_EQ(r->validity, "promoted");
  EXPECT_EQ(r->wfa_details, nlohmann::json({{"w", 1}}));
  EXPECT_EQ(r->research, nlohmann::json({{"k", 2}}));
  EXPECT_EQ(r->sharpe, 2.0);
  // A negative drawdown on an "rl" report comes back unchanged from the single-report reader. The
  // change of unit is tested further down through the list reader.
  EXPECT_EQ(r->max_dd, -3.0);
  EXPECT_EQ(r->trades, 7u);
  EXPECT_EQ(r->wfe, 0.25);
  // Null at an optional position leaves the field empty but still uses up its place, so "rl" after
  // it lands in kind.
  EXPECT_FALSE(r->risk_of_ruin);
  EXPECT_EQ(r->kind, "rl");
  ASSERT_TRUE(r->costs);
  EXPECT_EQ(r->costs->initial_capital, 100000.0);
  EXPECT_EQ(r->costs->commission, 0.001);
  EXPECT_EQ(r->last_verified, nlohmann::json({{"ok", true}}));
}

TEST(ReportReader, NullRules) {
  auto r =
      read_report(R"({"id":"a","name":"n","created_at":5,"strategy_config":null,"research":null,"wfa_details":null,)"
                  R"("last_verified":null,"wfe":null,"return_pct":null,"sharpe":null,"max_dd":null,"win_rate":null,)"
                  R"("costs":{"initial_capital":null,"commission":0.5,"slippage":null}})");
  ASSERT_TRUE(r) << r.error().text_with_path();
  // The required config keeps null as its value, while the optional JSON fields beside it turn
  // null into "not set".
  EXPECT_TRUE(r->strategy_config.is_null());
  EXPECT_FALSE(r->research);
  EXPECT_FALSE(r->wfa_details);
  EXPECT_FALSE(r->last_verified);
  EXPECT_FALSE(r->wfe);
  // A metric the writer stored as null (it was not finite) comes back as NaN instead of refusing the store.
  EXPECT_TRUE(std::isnan(r->return_pct) && std::isnan(r->sharpe) && std::isnan(r->max_dd) && std::isnan(r->win_rate));
  EXPECT_TRUE(std::isnan(r->costs->initial_capital) && std::isnan(r->costs->slippage));
  EXPECT_EQ(r->costs->commission, 0.5);

  std::string out = to_json(*r);
  // The writer treats empty optionals in two ways: research and last_verified lose their key, but
  // wfa_details stays as an explicit null. Readers of the output may depend on either form, so the
  // two must not be merged.
  EXPECT_EQ(out.find("\"research\""), std::string::npos);
  EXPECT_EQ(out.find("\"last_verified\""), std::string::npos);
  EXPECT_NE(out.find(R"("wfa_details":null)"), std::string::npos);
  EXPECT_NE(out.find(R"("strategy_config":null)"), std::string::npos);
}

// Sets nearly every field so that the golden text and the round trips cover the whole record;
// risk_of_ruin and some provenance fields stay empty to show how null is written. Several values
// are there for number formatting: a negative zero, 1e-7 and 1e16.
Report full_report() {
  Report r;
  r.id = "rpt_1733826000123_0";
  r.name = "rsi < 30 → rsi > 70";
  r.created_at = 1733826000;
  r.pinned = true;
  r.dataset_path = "/data/btc.csv";
  r.dataset_name = "btc.csv";
  DatasetProvenance p;
  p.dataset_sha256 = "ab";
  p.row_count = 3;
  // A negative value checks that timestamps are signed.
  p.first_timestamp = -1;
  p.columns = {"rsi"};
  r.provenance = p;
  r.validity = "valid_current_pipeline";
  ExitDiagnosticsCli d;
  d.total_trades = 2;
  // The values follow the order count, share_pct, total_pnl, mean_pnl, median_pnl. They agree with
  // each other: 12.5 over 2 trades gives a mean of 6.25.
  d.by_reason["TakeProfit"] = {2, 100.0, 12.5, 6.25, 6.25};
  d.side_counts["long"] = 2;
  d.average_hold_bars = 3.5;
  d.median_hold_bars = 3.5;
  d.take_profit_hit_rate_pct = 100.0;
  d.warnings = {"few trades"};
  r.exit_diagnostics = d;
  r.wfa_details = nlohmann::json{{"windows", 3}};
  // The keys are given out of order and one value is null, so the tests can see that generic JSON
  // is written sorted and that a null inside it is kept, unlike an empty research field.
  r.research = nlohmann::json{{"z", 1}, {"a", nullptr}};
  r.strategy_config = nlohmann::json{{"entry_long", "rsi < 30"}};
  r.return_pct = 12.5;
  r.sharpe = -0.0;
  r.max_dd = 1e-7;
  r.trades = 2;
  r.win_rate = 1.0;
  r.wfe = 0.5;
  r.kind = "rl";
  RlModel m;
  m.n_in = 1;
  m.n_h = 1;
  m.n_out = 1;
  // With all three sizes at 1, one number in each weight and bias array is a shape that fits.
  m.w1 = {0.1};
  m.b1 = {0.0};
  m.w2 = {-2.0};
  m.b2 = {1e16};
  m.window_size = 4;
  m.reward_type = "LogReturn";
  r.rl_model = m;
  r.costs = ReportCosts{100000.0, 0.001, 0.0005};
  r.last_verified = nlohmann::json{{"verdict", "stable"}};
  return r;
}

TEST(ReportWriter, CompactGoldenOfEveryField) {
  // The exact text fixes the key order as well as the number format. Whole doubles keep a ".0"
  // (100.0) while integer fields do not, negative zero keeps its sign, and exponents have no plus
  // sign or padding (1e-7, 1e16). The arrow in the name goes out as plain UTF-8 and not as an
  // escape.
  EXPECT_EQ(to_json(full_report()),
            R"({"id":"rpt_1733826000123_0","name":"rsi < 30 → rsi > 70","created_at":1733826000,"pinned":true,)"
            R"("dataset_path":"/data/btc.csv","dataset_name":"btc.csv","provenance":{"dataset_sha256":"ab",)"
            R"("feature_spec_version":null,"feature_spec_hash":null,"generator_sha256":null,"row_count":3,)"
            R"("first_timestamp":-1,"last_timestamp":null,"columns":["rsi"],"metadata_path":null},)"
            R"("validity":"valid_current_pipeline","exit_diagnostics":{"total_trades":2,"by_reason":{"TakeProfit":)"
            R"({"count":2,"share_pct":100.0,"total_pnl":12.5,"mean_pnl":6.25,"median_pnl":6.25}},"side_counts":)"
            R"({"long":2},"average_hold_bars":3.5,"median_hold_bars":3.5,"take_profit_hit_rate_pct":100.0,)"
            R"("stop_loss_hit_rate_pct":0.0,"signal_exit_rate_pct":0.0,"warnings":["few trades"]},)"
            R"("wfa_details":{"windows":3},"research":{"a":null,"z":1},"strategy_config":{"entry_long":"rsi < 30"},)"
            R"("return_pct":12.5,"sharpe":-0.0,"max_dd":1e-7,"trades":2,"win_rate":1.0,"wfe":0.5,"risk_of_ruin":null,)"
            R"("kind":"rl","rl_model":{"n_in":1,"n_h":1,"n_out":1,"w1":[0.1],"b1":[0.0],"w2":[-2.0],"b2":[1e16],)"
            R"("window_size":4,"reward_type":"LogReturn"},"costs":{"initial_capital":100000.0,"commission":0.001,)"
            R"("slippage":0.0005},"last_verified":{"verdict":"stable"}})");
}

TEST(ReportWriter, PrettyGoldenOfMinimalReport) {
  auto r = read_report(kMinimal);
  ASSERT_TRUE(r);
  // Pretty output indents by two spaces, keeps an empty object as "{}" on one line and ends
  // without a newline. Twenty keys are written even for a minimal report; research, costs and
  // last_verified are left out because they are empty.
  EXPECT_EQ(to_json(std::vector<Report>{*r}, JsonLayout::Pretty),
            "[\n"
            "  {\n"
            "    \"id\": \"rpt_1_0\",\n"
            "    \"name\": \"n\",\n"
            "    \"created_at\": 1733826000,\n"
            "    \"pinned\": false,\n"
            "    \"dataset_path\": null,\n"
            "    \"dataset_name\": null,\n"
            "    \"provenance\": null,\n"
            "    \"validity\": \"historical\",\n"
            "    \"exit_diagnostics\": null,\n"
            "    \"wfa_details\": null,\n"
            "    \"strategy_config\": {},\n"
            "    \"return_pct\": 0.0,\n"
            "    \"sharpe\": 0.0,\n"
            "    \"max_dd\": 0.0,\n"
            "    \"trades\": 0,\n"
            "    \"win_rate\": 0.0,\n"
            "    \"wfe\": null,\n"
            "    \"risk_of_ruin\": null,\n"
            "    \"kind\": \"backtest\",\n"
            "    \"rl_model\": null\n"
            "  }\n"
            "]");
}

TEST(ReportWriter, ThreeWritersShareKeysAndRoundTrip) {
  Report r = full_report();
  auto pretty = read_report(to_json(r, JsonLayout::Pretty));
  ASSERT_TRUE(pretty) << pretty.error().text_with_path();
  EXPECT_EQ(*pretty, r);

  // The generic form sorts its keys, so its text differs from the direct writers. What must hold
  // is that reading it back gives an equal record.
  nlohmann::json g = report_to_generic(r);
  std::string generic_text = to_json(g);
  auto back = read_report(generic_text);
  ASSERT_TRUE(back) << back.error().text_with_path();
  EXPECT_EQ(*back, r);
  // The twenty keys that are always written plus research, costs and last_verified, which are set
  // here.
  EXPECT_EQ(g.size(), 23u);
  EXPECT_EQ(g.begin().key(), "costs");  // a generic object lists its keys in byte order

  Report bare = *read_report(kMinimal);
  nlohmann::json gb = report_to_generic(bare);
  EXPECT_EQ(gb.size(), 20u);
  EXPECT_FALSE(gb.contains("research") || gb.contains("costs") || gb.contains("last_verified"));
  EXPECT_TRUE(gb["wfa_details"].is_null());
  // The zero must stay a floating-point value in the generic object; stored as an integer it would
  // print as 0 where the direct writers print 0.0.
  EXPECT_TRUE(gb["return_pct"].is_number_float());
}

TEST(ReportWriter, NonFiniteNumbersWriteAsNullAndReadBackAsNaN) {
  Report r = full_report();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  r.sharpe = nan;
  // Both infinities are written as null, just like NaN, so their sign is lost and they come back
  // as NaN.
  r.win_rate = -inf;
  r.costs->slippage = inf;
  r.exit_diagnostics->by_reason["TakeProfit"].mean_pnl = nan;
  r.exit_diagnostics->signal_exit_rate_pct = inf;
  r.rl_model->w2 = {nan};
  // The checks below go field by field because NaN never equals itself, so comparing whole records
  // could not show a successful round trip.
  std::string text = to_json(std::vector<Report>{r}, JsonLayout::Pretty);
  EXPECT_NE(text.find("\"sharpe\": null"), std::string::npos);
  auto back = read_reports(text);
  ASSERT_TRUE(back) << back.error().text_with_path();
  const Report& b = back->at(0);
  EXPECT_TRUE(std::isnan(b.sharpe) && std::isnan(b.win_rate) && std::isnan(b.costs->slippage));
  EXPECT_TRUE(std::isnan(b.exit_diagnostics->by_reason.at("TakeProfit").mean_pnl));
  EXPECT_TRUE(std::isnan(b.exit_diagnostics->signal_exit_rate_pct));
  EXPECT_TRUE(std::isnan(b.rl_model->w2[0]));
  // Null in one weight array must leave the finite values of its neighbour untouched.
  EXPECT_EQ(b.rl_model->w1, r.rl_model->w1);
}

TEST(ReportReader, ListIsRefusedWholeByOneBadElement) {
  std::string good = kMinimal;
  auto ok = read_reports("[" + good + "," + good + "]");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 2u);
  // The first element is valid, yet the call returns an error and no partial list, so a caller
  // cannot mistake a damaged list for a shorter one.
  auto bad = read_reports("[" + good + R"(,{"id":"b","name":"n","created_at":5}])");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text_with_path().find("missing field `strategy_config`"), std::string::npos);
  EXPECT_FALSE(read_reports(good));  // one report is not a list
}

// Drawdowns in percent points: what earlier stores held as fractions reads in points where the record shows its
// writer, and a list the store wrote reads back unchanged, however often.
TEST(ReportDrawdownUnit, EarlierFractionsReadInPointsExactlyOnce) {
  // The row's 12.5 is the evidence for the unit of a sweep summary. A stored 0.125 beside it is
  // read as a fraction and becomes 12.5, a stored 12.5 already agrees and stays, and without rows
  // the value is left alone.
  const nlohmann::json summary = {{"kind", "sweep_summary"}, {"top_rows", {{{"max_drawdown_pct", 12.5}}}}};
  // The flags choose which traces of its writer a record carries: exit diagnostics, research, or
  // the unit mark. "stored" is the drawdown put into the text and "want" is the value expected
  // after reading.
  struct Case {
    const char* what;
    std::string kind;
    bool diagnostics, research, marked;
    nlohmann::json config;
    double stored, want;
  };
  // For kind "rl" the sign decides: -0.25 becomes 25 points, while zero and positive values stay.
  // A backtest with exit diagnostics, no research and no mark is scaled by 100; adding research or
  // the mark, or dropping the diagnostics, leaves the number as stored. The archive case spells
  // its result as 0.3095 * 100.0 because the comparison is exact and the literal 30.95 might
  // differ in the last bit.
  const Case cases[] = {
      {"rl fraction", "rl", false, false, false, {}, -0.25, 25.0},
      {"rl points", "rl", false, false, false, {}, 25.0, 25.0},
      {"rl flat", "rl", false, false, false, {}, 0.0, 0.0},
      {"run archive fraction", "backtest", true, false, false, {}, 0.3095, 0.3095 * 100.0},
      {"run archive marked", "backtest", true, false, true, {}, 30.95, 30.95},
      {"pattern experiment", "backtest", true, true, false, {}, 0.5, 0.5},
      {"saved by a caller", "backtest", false, false, false, {}, 0.5, 0.5},
      {"sweep summary fraction", "sweep_summary", false, false, false, summary, 0.125, 12.5},
      {"sweep summary points", "sweep_summary", false, false, false, summary, 12.5, 12.5},
      {"sweep summary without rows", "sweep_summary", false, false, false, {}, 0.125, 0.125},
  };
  std::string text = "[";
  for (const Case& c : cases) {
    Report r;
    r.id = c.what;
    r.kind = c.kind;
    if (c.diagnostics) r.exit_diagnostics = ExitDiagnosticsCli{};
    if (c.research) r.research = nlohmann::json::object();
    r.strategy_config = c.config;
    r.max_dd = c.stored;
    std::string one = to_json(r);
    // The ordinary writer does not emit the mark, so it is spliced in just before the closing
    // brace of the object.
    if (c.marked) one.insert(one.size() - 1, R"(,"max_dd_unit":"percent")");
    // The text starts as "[", so a length above one means an element is already there and a comma
    // is needed.
    text += (text.size() > 1 ? "," : "") + one;
  }
  auto first = read_reports(text + "]");
  ASSERT_TRUE(first) << first.error().text_with_path();
  // The sizes must agree before the loop, which pairs results with cases by index.
  ASSERT_EQ(first->size(), std::size(cases));
  for (std::size_t i = 0; i < first->size(); ++i) EXPECT_EQ((*first)[i].max_dd, cases[i].want) << cases[i].what;

  const std::string stored = stored_reports_text(*first);
  // The second read is the real test. Without the mark, the archive value of 30.95 would look like
  // a fraction again and become 3095.
  auto again = read_reports(stored);
  ASSERT_TRUE(again) << again.error().text_with_path();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(stored_reports_text(*again), stored);
  // The mark goes to the two run archives of the file, and into no answer.
  std::size_t marks = 0;
  for (std::size_t at = stored.find("\"max_dd_unit\": \"percent\""); at != std::string::npos;
       at = stored.find("\"max_dd_unit\"", at + 1))
    ++marks;
  EXPECT_EQ(marks, 2u);
  EXPECT_EQ(to_json(*first, JsonLayout::Pretty).find("max_dd_unit"), std::string::npos);
  // An rl run, an experiment with research and a sweep summary need no mark, so for them the
  // stored text is exactly the ordinary pretty output.
  const std::vector<Report> unmarked{(*first)[0], (*first)[5], (*first)[7]};
  EXPECT_EQ(stored_reports_text(unmarked), to_json(unmarked, JsonLayout::Pretty));
}

TEST(EmbeddedRecords, ExitDiagnosticsRequiresEveryKey) {
  const std::string reason = R"({"count":1,"share_pct":50,"total_pnl":1.5,"mean_pnl":1.5,"median_pnl":1.5})";
  // The object is left open so that each case below chooses its own ending, with or without the
  // warnings.
  const std::string diag = R"({"total_trades":2,"by_reason":{"Signal":)" + reason +
                           R"(},"side_counts":{"long":1,"short":1},"average_hold_bars":2,"median_hold_bars":2,)"
                           R"("take_profit_hit_rate_pct":0,"stop_loss_hit_rate_pct":0,"signal_exit_rate_pct":50)";
  auto with = [](const std::string& d) {
    return std::string(R"({"id":"a","name":"n","created_at":5,"strategy_config":{},"exit_diagnostics":)") + d + "}";
  };
  auto r = read_report(with(diag + R"(,"warnings":[],"extra":1})"));
  ASSERT_TRUE(r) << r.error().text_with_path();
  EXPECT_EQ(r->exit_diagnostics->by_reason.at("Signal").share_pct, 50.0);
  EXPECT_EQ(r->exit_diagnostics->side_counts.at("short"), 1u);

  EXPECT_NE(error_of(with(diag + "}")).find("missing field `warnings`"), std::string::npos);
  std::string no_median = diag + R"(,"warnings":[]})";
  // The 17 characters removed are the comma, the quoted key, the colon and 1.5. Warnings are
  // present in this text, so the nested key is the only thing missing.
  no_median.replace(no_median.find(R"(,"median_pnl":1.5)"), 17, "");
  EXPECT_NE(error_of(with(no_median)).find("missing field `median_pnl`"), std::string::npos);
  // The nine positions are the total, the reasons, the side counts, the two hold lengths, the
  // three rates and the warnings. Empty maps are accepted, but a negative side count in the next
  // case is refused.
  EXPECT_EQ(error_of(with(R"([2,{},{},1,1,0,0,0,["w"]])")), "");
  EXPECT_NE(error_of(with(R"([2,{},{"long":-1},1,1,0,0,0,[]])")), "");
}

TEST(EmbeddedRecords, RlModelForms) {
  auto with = [](const std::string& m) {
    return std::string(R"({"id":"a","name":"n","created_at":5,"strategy_config":{},"rl_model":)") + m + "}";
  };
  // The positions are n_in, n_h, n_out, w1, b1, w2, b2, window_size and reward_type. With sizes 2,
  // 1 and 1, arrays of 2, 1, 1 and 1 values fit, so sizes_match holds. Whole numbers such as 3 are
  // accepted as weights.
  auto r = read_report(with(R"([2,1,1,[0.5,-0.5],[0],[3],[0.25],10,"SharpeRatio"])"));
  ASSERT_TRUE(r) << r.error().text_with_path();
  EXPECT_EQ(r->rl_model->w1, (std::vector<double>{0.5, -0.5}));
  EXPECT_EQ(r->rl_model->w2, (std::vector<double>{3.0}));
  EXPECT_TRUE(r->rl_model->sizes_match());

  EXPECT_NE(error_of(with(R"([2,1,1,[0.5,-0.5],[0],[3],[0.25],10])"))
                .find("invalid length 8, expected struct RlModel with 9 elements"),
            std::string::npos);
  // A tenth element is refused. The short w1 is not the cause, since the reader accepts arrays
  // that do not fit the sizes, as the last case shows.
  EXPECT_NE(error_of(with(R"([2,1,1,[0.5],[0],[3],[0.25],10,"x",1])")), "");
  EXPECT_NE(error_of(with(R"({"n_in":1,"n_h":1,"n_out":1,"w1":[],"b1":[],"w2":[],"b2":[],"window_size":1})"))
                .find("missing field `reward_type`"),
            std::string::npos);
  EXPECT_NE(error_of(with(R"("model")")).find("expected struct RlModel"), std::string::npos);
  auto odd = read_report(
      with(R"({"n_in":3,"n_h":1,"n_out":1,"w1":[1],"b1":[],"w2":[],"b2":[],"window_size":1,"reward_type":"x","z":0})"));
  ASSERT_TRUE(odd);  // a shape that does not fit its sizes still reads; it is refused where it would be evaluated
  EXPECT_FALSE(odd->rl_model->sizes_match());
}

TEST(ReportIds, SequenceSeparatesSameMillisecond) {
  std::set<std::string> ids;
  // A loop this tight can make several ids within one millisecond, so the time part alone would
  // repeat. The set drops duplicates, so 50 entries prove that every id differed.
  for (int i = 0; i < 50; ++i) ids.insert(make_report_id());
  EXPECT_EQ(ids.size(), 50u);
  // The counter is read before the call because the new id must carry the value it held at that
  // point. This relies on nothing else making an id between the two lines.
  const auto next = REPORT_SEQ.load();
  std::string id = make_report_id();
  EXPECT_EQ(id.rfind("rpt_", 0), 0u);
  EXPECT_EQ(zeph::testing::id_counter(id), next);
}

}  // namespace
}  // namespace zeph
