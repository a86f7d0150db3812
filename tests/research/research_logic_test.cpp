// The research building blocks on their own: the generator's stream, template expansion, Monte Carlo paths against
// a plain model, walk-forward plans and annualising, the validation verdicts and the sweep's ranking.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>

#include "base/chacha.h"
#include "base/json_writer.h"
#include "research/authoring.h"
#include "research/monte_carlo.h"
#include "research/sweep.h"
#include "research/templates.h"
#include "research/walk_forward.h"

namespace zeph {
namespace {

using json = nlohmann::json;

// Writes each word low byte first, the order in which ChaCha lays its words out as bytes, so the
// result compares directly with a published byte string. The word 0xade0b876 comes out as
// "76b8e0ad", and eight words give 64 digits.
std::string hex_words(const std::uint32_t* w, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i)
    for (int b = 0; b < 4; ++b) out += fmt::format("{:02x}", (w[i] >> (8 * b)) & 0xff);
  return out;
}

// The two draws pin how a 64-bit seed becomes a stream: a change in seeding, round count or word
// order alters them, and with them the result of a run repeated from a stored seed.
TEST(ChaCha, SeedAnchorAndPublishedZeroKeyBlocks) {
  ChaCha12Rng rng(42);
  EXPECT_EQ(rng.next_u64(), 0x86cc7763222724a2ULL);
  EXPECT_EQ(rng.next_u64(), 0x8af00a133fad517dULL);

  const std::array<std::uint32_t, 8> zero{};
  std::uint32_t block[16];
  // The fourth argument is the number of rounds, so these calls cover ChaCha20, ChaCha12 and
  // ChaCha8 through one routine. The buffer holds a whole block of 16 words, of which the first
  // eight are compared, and each call overwrites it.
  ChaCha12Rng::blocks(zero, 0, 0, 20, block, 1);
  EXPECT_EQ(hex_words(block, 8), "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7");
  ChaCha12Rng::blocks(zero, 0, 0, 12, block, 1);
  EXPECT_EQ(hex_words(block, 8), "9bf49a6a0755f953811fce125f2683d50429c3bb49e074147e0089a52eae155f");
  ChaCha12Rng::blocks(zero, 0, 0, 8, block, 1);
  EXPECT_EQ(hex_words(block, 8), "3e00ef2f895f40d67f5bb8e81f09a5a12c840ec3ce9a7f3b181be188ef711a1e");
}

TEST(ChaCha, StreamCrossesRefillsWordByWordAndIndexStaysInRange) {
  ChaCha12Rng words(7), pairs(7);
  for (int i = 0; i < 300; ++i) {  // several refills, and a u64 draw straddling one after an odd word
    // The first 32-bit word is the low half of the 64-bit draw. The two words are drawn in
    // separate statements because the order of two calls inside one expression is not fixed.
    const std::uint64_t lo = words.next_u32();
    const std::uint64_t hi = words.next_u32();
    ASSERT_EQ(pairs.next_u64(), lo | (hi << 32)) << i;
  }
  ChaCha12Rng odd(9);
  // One 32-bit draw leaves the stream at an odd word, so a 64-bit draw made after it no longer
  // starts on an even one. The loop checks the range of the index, not its values.
  odd.next_u32();
  for (int i = 0; i < 200; ++i) {
    const std::uint64_t j = odd.index_below(3);
    ASSERT_LT(j, 3u);
  }
  ChaCha12Rng u(1);
  for (int i = 0; i < 100; ++i) {
    // The interval is half open: 0.0 may come up, 1.0 may not.
    const double a = u.uniform52();
    ASSERT_GE(a, 0.0);
    ASSERT_LT(a, 1.0);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Templates and the grid

TEST(Templates, GridOrderEmptyListsAndEmptyGrid) {
  const json tmpl = {{"entry_long", "close > {a}"}};
  // The last name varies fastest, as in nested loops with `a` outside: a=1 with b=3 and b=4, then
  // a=2 with the same two. Row 2 is therefore a=2, b=3, and its strategy carries `b` as a key
  // although the template has no placeholder for it.
  auto rows = expand_parameter_grid(tmpl, {{"a", {1, 2}}, {"b", {3, 4}}});
  ASSERT_EQ(rows.size(), 4u);
  std::vector<std::pair<int, int>> order;
  for (auto& r : rows) order.emplace_back(r.params["a"].get<int>(), r.params["b"].get<int>());
  EXPECT_EQ(order, (std::vector<std::pair<int, int>>{{1, 3}, {1, 4}, {2, 3}, {2, 4}}));
  EXPECT_EQ(rows[2].strategy, (json{{"entry_long", "close > 2"}, {"a", 2}, {"b", 3}}));

  // The row count is the product of the list lengths. One empty list makes it zero, while a grid
  // with no names at all is an empty product and gives one row, the template with its placeholders
  // left in.
  EXPECT_TRUE(expand_parameter_grid(tmpl, {{"a", {1}}, {"b", {}}}).empty());
  auto one = expand_parameter_grid(json{{"entry_long", "x > {a}"}}, {});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_TRUE(one[0].params.empty());
  EXPECT_EQ(one[0].strategy, (json{{"entry_long", "x > {a}"}}));
}

TEST(Templates, SubstitutionTable) {
  struct Case {
    json value;
    ParameterSet params;
    json expected;
  };
  // A text that is exactly one placeholder takes the value with its JSON type, so "{tp}" becomes
  // the number 0.02, while a single leading blank makes it the text " 0.02". Inside a longer text,
  // strings go in bare and other values as JSON. Names are filled in by name order, which is why
  // "x $tp2" gives "x 12": `tp` is replaced first and matches the start of `$tp2`. Object keys are
  // left alone, and so are unknown names.
  const std::vector<Case> cases = {
      {"{tp}", {{"tp", 0.02}}, 0.02},
      {"{{tp}}", {{"tp", 0.02}}, 0.02},
      {"$tp", {{"tp", 0.02}}, 0.02},
      {"{tp}", {{"tp", json::array({5, 10})}}, json::array({5, 10})},
      {"{tp}", {{"tp", nullptr}}, nullptr},
      {" {tp}", {{"tp", 0.02}}, " 0.02"},
      {"close > {level}", {{"level", 100}}, "close > 100"},
      {"close > {level}", {{"level", 1.5}}, "close > 1.5"},
      {"close > {level}", {{"level", 2.0}}, "close > 2.0"},
      {"close > {level}", {{"level", "sma_20"}}, "close > sma_20"},
      {"close > {level}", {{"level", json::array({1, 2})}}, "close > [1,2]"},
      {"close > {level}", {{"level", nullptr}}, "close > null"},
      {"{{tp}} and {tp} and $tp", {{"tp", 0.02}}, "0.02 and 0.02 and 0.02"},
      {"x $tp2", {{"tp", 1}, {"tp2", 9}}, "x 12"},
      {"{}", {{"", 7}}, 7},
      {"a$b{}", {{"", "X"}}, "aXbX"},
      {"{missing}", {{"tp", 1}}, "{missing}"},
      {json{{"{tp}", "{tp}"}}, {{"tp", 3}}, json{{"{tp}", 3}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(substitute_placeholders_in_value(c.value, c.params), c.expected) << c.value.dump();
}

// The plain way to fill a text in, which the placeholder index must match: every parameter in name order, each of
// its three forms replaced in turn through the whole text, a replacement that would outgrow the budget refused.
struct PlainBudget {
  // Null means no limit. The replacing step only reads the amount; `plain_row` lowers it once a
  // whole row has been accepted.
  std::size_t* left = nullptr;
  // Once set it stays set, and the text being built must then be thrown away. The caller has to
  // look here, because a null result is also what a parameter holding null gives.
  bool exceeded = false;
};

// `from` must not be empty, or the counting loop would find the same position forever. The forms
// of the empty name still hold their braces or dollar sign, so they meet this.
void plain_replace_all(std::string& text, const std::string& from, const std::string& to, PlainBudget& budget) {
  std::size_t hits = 0;
  for (std::size_t p = text.find(from); p != std::string::npos; p = text.find(from, p + from.size())) ++hits;
  // A replacement no longer than what it replaces cannot enlarge the text, so it passes without a
  // look at the budget.
  if (budget.left && hits != 0 && to.size() > from.size()) {
    const std::size_t growth = to.size() - from.size();
    // The division comes first so that `hits * growth` cannot overflow in the second test: it is
    // reached only when that product is at most the budget. With 20 bytes left and three hits
    // growing by 7 each, 7 > 20 / 3 = 6 refuses at once. Otherwise the second test weighs the
    // exact length of the new text.
    if (growth > *budget.left / hits || text.size() + hits * growth > *budget.left) {
      budget.exceeded = true;
      return;
    }
  }
  std::string out;
  std::size_t pos = 0;
  // The search goes on in the old text behind the hit, so a value that contains its own
  // placeholder is not expanded again in this pass. Passes for later forms and names do see the
  // inserted bytes.
  for (std::size_t hit = text.find(from); hit != std::string::npos; hit = text.find(from, pos)) {
    out.append(text, pos, hit - pos).append(to);
    pos = hit + from.size();
  }
  text = out.append(text, pos);
}

json plain_substitute(const std::string& s, const ParameterSet& params, PlainBudget& budget) {
  // The whole-text match is tried for every name before anything is replaced, and on the original
  // text only. With a="b" and b=1, "{$a}" turns into "{b}" and then into the text "1", not the
  // number 1.
  for (const auto& [name, v] : params)
    for (const std::string& form : param_placeholder_patterns(name))
      if (s == form) return v;
  // Each pass works on the result of the one before, so name order shows. With a=1 and b="a",
  // "{$b}" ends as "{a}", because the turn of `a` is already over when `b` writes that
  // placeholder.
  std::string t = s;
  for (const auto& [name, v] : params)
    for (const std::string& form : param_placeholder_patterns(name)) {
      // A string goes in without quotes, where `to_json` would add them; numbers, arrays and null
      // go in as their JSON text.
      plain_replace_all(t, form, v.is_string() ? v.get<std::string>() : to_json(v), budget);
      if (budget.exceeded) return nullptr;
    }
  return t;
}

// One row of `{"k": text}` the plain way, within `budget`: nothing when it would outgrow it.
std::optional<json> plain_row(const std::string& text, const ParameterSet& params, std::size_t& budget) {
  PlainBudget b{&budget};
  json row = {{"k", plain_substitute(text, params, b)}};
  // This must come before the size check: a refused text has been replaced by null, and the small
  // row built from it could otherwise pass.
  if (b.exceeded) return std::nullopt;
  // Parameters are written after the text, so one named like an existing key replaces that key's
  // value.
  for (const auto& [name, v] : params) row[name] = v;
  // The charge is the JSON size of the finished row, including keys, quotes and the added
  // parameters, so a text that fits can still belong to a row that does not. A refused row leaves
  // the budget as it was.
  const std::size_t size = to_json(row).size();
  if (size > budget) return std::nullopt;
  budget -= size;
  return row;
}

// Filling a text in at once is only a shortcut: whatever the names and values hold (bytes placeholders are made of,
// placeholders sharing bytes, values that make a later parameter's placeholder with the text beside them), the
// answer and the budget left are the plain way's.
TEST(Templates, FillingInMatchesThePlainWay) {
  struct Case {
    std::string text;
    ParameterSet params;
  };
  // Hand-picked clashes: names that are prefixes of others, braces within names or around
  // placeholders, the empty name, and values that are themselves placeholders. The random cases
  // are appended to these and go through the same checks.
  std::vector<Case> cases = {
      {"close > {a} and {b}", {{"a", 1}, {"b", "sma_20"}}},
      {"{{{n}}}", {{"n", "n"}}},
      {"{$a}", {{"a", "b"}, {"b", 1}}},
      {"{$b}", {{"a", 1}, {"b", "a"}}},
      {"$ab $a", {{"a", "X"}, {"ab", "Y"}}},
      {"{a}{{a}}{{{a}}}", {{"a", "{a}"}}},
      {"{a}}", {{"a", 1}, {"a}", 2}, {"{a", 3}}},
      {"x $ y {} {{}}", {{"", "$"}, {"y", "z"}}},
      {"{a} and {b}", {{"a", "{b}"}, {"b", "c"}}},
      {"{b} and {a}", {{"a", "{b}"}, {"b", "c"}}},
  };
  // Mostly names and values a template really has, so that most texts are filled in at once; the rest hold the
  // bytes that make the shortcut stand aside.
  std::mt19937 rng(7);
  const std::vector<std::string> plain_names = {"a", "b", "ab", "ba", "x"}, odd_names = {"", "a}", "{b", "$"};
  // Gives a text of 0 to `most` bytes drawn from `bytes`. Remainders of the raw generator are used
  // because the standard fixes the output of `mt19937` but not that of its distributions, so a
  // failing case comes back the same on another library.
  auto text = [&](std::string_view bytes, std::size_t most) {
    std::string s(rng() % (most + 1), ' ');
    for (char& c : s) c = bytes[rng() % bytes.size()];
    return s;
  };
  for (int i = 0; i < 5'000; ++i) {
    Case c{text("{}$ab x", 14), {}};
    // One to four names are drawn. A name drawn twice overwrites its first value, so a case may
    // end up with fewer parameters.
    for (std::size_t n = rng() % 4 + 1; n > 0; --n) {
      const std::string& name =
          rng() % 5 == 0 ? odd_names[rng() % odd_names.size()] : plain_names[rng() % plain_names.size()];
      // About one value in five is a number and one in five a text of placeholder bytes; the other
      // three are plain text, which may still be empty.
      const int kind = static_cast<int>(rng() % 5);
      c.params[name] = kind == 0 ? json(rng() % 100) : json(text(kind == 1 ? "{}$ab x" : "ab x1", 4));
    }
    cases.push_back(std::move(c));
  }
  for (const Case& c : cases) {
    const std::string shown = c.text + " with " + json(c.params).dump();
    PlainBudget unbounded;
    ASSERT_EQ(substitute_placeholders_in_value(c.text, c.params), plain_substitute(c.text, c.params, unbounded))
        << shown;
    // One value for each name makes the grid a single row, which can be set against `plain_row`.
    ParameterGrid grid;
    for (const auto& [name, v] : c.params) grid[name] = {v};
    // The rooms are small enough to matter: the texts reach 14 bytes before filling in and every
    // parameter adds its own key, so the same case can be refused in 20 bytes and accepted in 80.
    for (const std::size_t room : {20, 40, 80}) {
      std::size_t ours = room, plain = room;
      const auto rows = expand_parameter_grid_within(json{{"k", c.text}}, grid, ours);
      const std::optional<json> row = plain_row(c.text, c.params, plain);
      // Both must agree on whether the row fits, not only on its content. The budgets are compared
      // after a refusal too, so a refused single row has to leave the caller's budget untouched.
      ASSERT_EQ(rows.has_value(), row.has_value()) << shown << " in " << room;
      if (row) EXPECT_EQ(rows->front().strategy, *row) << shown;
      EXPECT_EQ(ours, plain) << shown << " in " << room;
    }
  }
}

TEST(Templates, WrapperUnwrapping) {
  const json rules = json::array({{{"condition", "x > 1"}}});
  // The wrapper's own keys move in and are substituted; the parameter is added at the top level.
  json t1 = {{"strategy_json", {{"entry_rules", rules}}}, {"take_profit_pct", "{tp}"}};
  EXPECT_EQ(apply_params_to_template(t1, {{"tp", 0.02}}),
            (json{{"entry_rules", rules}, {"take_profit_pct", 0.02}, {"tp", 0.02}}));
  // The inner value wins unless a parameter names the field.
  json t2 = {{"strategy_json", {{"entry_rules", rules}, {"take_profit_pct", 0.05}}}, {"take_profit_pct", 0.03}};
  // The inner 0.05 beats the outer 0.03, and the parameter 0.01 in the next check beats both, so
  // parameters have to be written after the wrapper has been merged.
  EXPECT_EQ(apply_params_to_template(t2, {})["take_profit_pct"], 0.05);
  EXPECT_EQ(apply_params_to_template(t2, {{"take_profit_pct", 0.01}})["take_profit_pct"], 0.01);
  // Not unwrapped: nothing strategy-like inside; the wrapper stays.
  json t3 = {{"strategy_json", {{"foo", 1}}}};
  EXPECT_TRUE(apply_params_to_template(t3, {}).contains("strategy_json"));
  // Not unwrapped (a text), but removed because the result has entry_long.
  json t4 = {{"strategy_json", "x"}, {"entry_long", "a > 1"}};
  EXPECT_EQ(apply_params_to_template(t4, {}), (json{{"entry_long", "a > 1"}}));
  // Not an object: substituted whole, no parameters added.
  EXPECT_EQ(apply_params_to_template("{tp}", {{"tp", 4}}), 4);
}

// A parameter written as a key is the rendering's own only where the template fills it in as a placeholder and has
// no such key: a parameter that is no placeholder sets the key it names, which may be misspelt.
TEST(Templates, KeysOnlyTheRenderingWrote) {
  const struct {
    json tmpl;
    // The expected names stand in name order, and the comparison is exact, so an extra, missing or
    // reordered name fails.
    std::vector<std::string> rendering_keys;
  } cases[] = {
      {{{"entry_long", "close > {a}"}, {"stop_loss_pct", "$sl"}}, {"a", "sl"}},
      {{{"entry_long", "close > {{a}}"}, {"a", 1}, {"stop_loss_pct", "{sl}"}}, {"sl"}},
      {{{"entry_long", "close > 1"}}, {}},
      {{{"strategy_json", {{"entry_long", "close > {a}"}}}, {"name", "n"}}, {"a"}},
  };
  for (const auto& c : cases) {
    // Two values of `a` and one each of the others make 2 * 1 * 1 = 2 rows with the same key list.
    // `stoploss_pct` is no placeholder in any of the templates, so it is never listed. In the
    // second template `a` is left out as well, since the template has that key itself, and the
    // last one shows that a placeholder inside the wrapper counts.
    const auto rows = expand_parameter_grid(c.tmpl, {{"a", {1, 2}}, {"sl", {0.02}}, {"stoploss_pct", {0.03}}});
    ASSERT_EQ(rows.size(), 2u);
    for (const GridRow& r : rows) EXPECT_EQ(r.rendering_keys, c.rendering_keys) << c.tmpl.dump();
  }
}

TEST(Templates, LeftoverDetection) {
  // A name starts with a letter or underscore and may go on with digits. Extra braces around it do
  // not hide it: "{{{tp}" still contains "{tp}".
  for (const char* s : {"{tp}", "{{tp}}", "{{{tp}", "${tp}", "$tp", "$_x", "{TP_2}", "a > {x} b", "{ {$x"})
    EXPECT_TRUE(value_has_unresolved_placeholders(s)) << s;
  // An empty name, blanks inside the braces, a hyphen or a leading digit make no placeholder, so
  // JSON text and amounts of money in a string pass.
  for (const char* s : {"{}", "{ tp }", "{a-b}", "{\"k\": 1}", "$1", "US$ 5", "cost$", "plain"})
    EXPECT_FALSE(value_has_unresolved_placeholders(s)) << s;
  // Values are searched, also inside arrays, but object keys are not, which matches substitution
  // leaving keys as they are.
  EXPECT_FALSE(value_has_unresolved_placeholders(json{{"{tp}", 1}, {"b", true}, {"c", nullptr}}));
  EXPECT_TRUE(value_has_unresolved_placeholders(json{{"a", json::array({1, "$x"})}}));
}

TEST(Templates, BudgetRefusesBlowUpBeforeBuildingIt) {
  const std::string many(100'000, '$');  // every '$' is the empty-name placeholder
  std::size_t budget = 1 << 20;
  // Filled in, this would be 100,000 * 1,000 bytes, about 100 MB against a budget of 1 MiB.
  // Counting the hits is enough to refuse it: each grows by 999 bytes, and the budget allows about
  // 10.
  EXPECT_FALSE(expand_parameter_grid_within(json{{"entry_long", many}}, {{"", {std::string(1000, 'x')}}}, budget));
  std::size_t roomy = 1 << 20;
  auto ok = expand_parameter_grid_within(json{{"entry_long", "a > {x}"}}, {{"x", {1, 2}}}, roomy);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 2u);
  // Accepted rows are paid for out of the caller's counter, so the same counter can limit several
  // expansions in a row.
  EXPECT_LT(roomy, std::size_t{1} << 20);
}

// ---------------------------------------------------------------------------------------------------------------
// Monte Carlo

// The Part's path, written out the plain way.
McPath model_path(const std::vector<double>& pnls, double k, std::uint64_t seed) {
  ChaCha12Rng rng(seed);
  const std::uint64_t n = pnls.size();
  // The peak starts at the capital, so a loss on the very first trade already counts as drawdown.
  double eq = k, peak = k, dd = 0;
  bool ruined = false;
  // As many trades are drawn as the list holds, with replacement: one trade may come up several
  // times and another not at all.
  for (std::uint64_t t = 0; t < n; ++t) {
    // The largest low half that is accepted. For n = 9 the shift is 60, so the zone is 9 * 2^60 -
    // 1. With n = 0 the shift would be 64 bits and undefined, but the loop is not entered then.
    const std::uint64_t zone = (n << std::countl_zero(n)) - 1;
    std::uint64_t j;
    for (;;) {
      // The high 64 bits of draw * n are an index below n. Taking only products whose low half
      // lies within the zone gives each index the same number of draws, 2^60 for n = 9. A refused
      // draw is used up and shifts everything after it, so the model has to refuse exactly the
      // draws the simulation refuses.
      const unsigned __int128 m = static_cast<unsigned __int128>(rng.next_u64()) * n;
      if (static_cast<std::uint64_t>(m) <= zone) {
        j = static_cast<std::uint64_t>(m >> 64);
        break;
      }
    }
    eq += pnls[j];
    peak = std::max(peak, eq);
    // The guard avoids dividing by a peak of zero or less. Equity may fall below zero, so the
    // drawdown can go above 1.
    dd = std::max(dd, peak > 0 ? (peak - eq) / peak : 0.0);
    // Ruin is remembered, not acted on: the path goes on trading, and a later recovery does not
    // clear the flag.
    if (eq <= 0) ruined = true;
  }
  return {eq, dd, ruined};
}

TEST(MonteCarlo, StatisticsMatchPlainModelAndThreadCountDoesNotMatter) {
  const std::vector<double> pnls = {1200, -800, 300.5, -2500, 4100, -50, 75, -1900, 660};
  const double k = 10000;
  // Path i uses seed + i in unsigned arithmetic, which wraps by definition: i = 255 has the
  // largest seed and i = 256 has seed 0.
  const std::uint64_t n = 2000, seed = 0xFFFFFFFFFFFFFF00ULL;  // wraps past 2^64 inside the run
  auto all = simulate_monte_carlo(pnls, k, n, seed);
  ASSERT_TRUE(all);
  std::expected<json, std::string> one;
  // An arena of one slot keeps the second run on the calling thread. Comparing the JSON text shows
  // any difference in a printed digit, so sums must not depend on how the paths were split among
  // threads.
  tbb::task_arena single(1);
  single.execute([&] { one = simulate_monte_carlo(pnls, k, n, seed); });
  ASSERT_TRUE(one);
  EXPECT_EQ(to_json(*all), to_json(*one));

  std::vector<double> finals, dds;
  std::size_t ruined = 0, losses = 0;
  double sum = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    const McPath p = model_path(pnls, k, seed + i);
    finals.push_back(p.final_equity);
    dds.push_back(p.max_drawdown);
    ruined += p.ruined;
    // A path that ends exactly at the starting capital is not a loss.
    losses += p.final_equity < k;
    sum += p.final_equity;
  }
  std::sort(finals.begin(), finals.end());
  std::sort(dds.begin(), dds.end());
  // The nearest rank, with no interpolation between neighbours. For 2,000 paths, 0.025 gives
  // 49.975 and so index 50, 0.05 gives index 100, and 0.5 gives 999.5, which `llround` takes up to
  // 1000. The lists must be sorted before this is used.
  auto idx = [&](double p) { return std::min<std::size_t>(n - 1, std::llround((n - 1) * p)); };
  auto r2 = [](double v) { return std::round(v * 100) / 100; };
  const json& r = *all;
  EXPECT_EQ(r["return_pct"]["p2_5"].get<double>(), r2((finals[idx(0.025)] - k) / k * 100));
  EXPECT_EQ(r["return_pct"]["p97_5"].get<double>(), r2((finals[idx(0.975)] - k) / k * 100));
  EXPECT_EQ(r["return_p50"].get<double>(), r2((finals[idx(0.5)] - k) / k * 100));
  EXPECT_EQ(r["max_drawdown_pct"]["p95"].get<double>(), r2(dds[idx(0.95)] * 100));
  EXPECT_EQ(r["median_final"].get<double>(), std::round(finals[idx(0.5)]));
  // Reported as money lost from the starting capital, so it is negative when even the path at the
  // 5% rank ends in profit.
  EXPECT_EQ(r["value_at_risk"].get<double>(), std::round(k - finals[idx(0.05)]));
  // The mean of the worst 5%, here 100 of 2,000 paths. These are indexes 0 to 99, so the path at
  // index 100 that gives the value at risk is not among them.
  double worst = 0;
  for (int i = 0; i < 100; ++i) worst += finals[i];
  EXPECT_EQ(r["conditional_var"].get<double>(), std::round(k - worst / 100));
  EXPECT_EQ(r["mean_return_pct"].get<double>(), r2((sum / n - k) / k * 100));
  EXPECT_EQ(r["risk_of_ruin_pct"].get<double>(), r2(ruined * 100.0 / n));
  EXPECT_EQ(r["prob_of_loss_pct"].get<double>(), r2(losses * 100.0 / n));
  // The frequencies must add up to the number of paths, so no result may drop out at the edges,
  // such as the highest one on the upper bound of the last bucket.
  std::uint64_t freq = 0;
  for (const json& b : r["histogram"]) freq += b["freq"].get<std::uint64_t>();
  EXPECT_EQ(r["histogram"].size(), 40u);
  EXPECT_EQ(freq, n);
}

TEST(MonteCarlo, RuinAtExactlyZeroAndSingleTrade) {
  // Equity of exactly zero is ruin; one cent left is not.
  EXPECT_TRUE(monte_carlo_path(std::vector<double>{-100.0}, 100.0, 1).ruined);
  EXPECT_FALSE(monte_carlo_path(std::vector<double>{-99.99}, 100.0, 1).ruined);
  // With one trade every path ends at 1,250, so the histogram has a range of zero width. All 100
  // paths must land in the first bucket, and the percentiles coincide.
  auto r = simulate_monte_carlo(std::vector<double>{250.0}, 1000.0, 100, 3);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["histogram"][0]["freq"], 100);
  EXPECT_EQ((*r)["return_pct"]["p2_5"], (*r)["return_pct"]["p97_5"]);
  EXPECT_EQ((*r)["max_drawdown_pct"]["p95"], 0.0);
}

TEST(MonteCarlo, CancelFlagStopsPathsNotYetStarted) {
  // The flag is set before the call, so the result must be the error, not statistics over part of
  // the paths. The pattern leaves the number of finished paths open.
  std::atomic<bool> cancel{true};
  auto r = simulate_monte_carlo(std::vector<double>{1.0, 2.0}, 100.0, 500, 1, &cancel, "job_1_2");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), ::testing::MatchesRegex("Job job_1_2 cancelled after [0-9]+/500 iterations"));
}

// ---------------------------------------------------------------------------------------------------------------
// Walk-forward

TEST(WalkForward, PlansOfThePart) {
  struct Case {
    std::uint64_t bars;
    WalkForwardRequest req;
    // Train start, train end, test start, test end. An end is the bar after the last one, so the
    // test part begins at the index where training ends.
    std::vector<std::array<std::uint64_t, 4>> windows;
  };
  WalkForwardRequest anchored;
  anchored.anchored = true;
  WalkForwardRequest small;
  small.train_size = 5;
  small.test_size = 3;
  small.step_size = 0;
  // With no sizes given, 1,000 bars are split into 500 for training, 150 for testing and steps of
  // 150. A fourth window would test bars 950 to 1,100 and is left out, not shortened. Anchored
  // windows keep their start at 0, so training grows by 150 bars each time. 29 bars are one short
  // of the least sizes checked below, 20 and 10.
  const std::vector<Case> cases = {
      {1000, {}, {{0, 500, 500, 650}, {150, 650, 650, 800}, {300, 800, 800, 950}}},
      {1000, anchored, {{0, 500, 500, 650}, {0, 650, 650, 800}, {0, 800, 800, 950}}},
      {100, {}, {{0, 50, 50, 65}, {15, 65, 65, 80}, {30, 80, 80, 95}}},
      {29, {}, {}},
  };
  for (const Case& c : cases) {
    const WalkForwardPlan p = plan_walk_forward(c.req, c.bars);
    std::vector<std::array<std::uint64_t, 4>> got;
    for (const WfaWindow& w : WalkForwardAnalyzer::get_windows(c.bars, p.train, p.test, p.step, c.req.anchored))
      got.push_back({w.train_start, w.train_end, w.test_start, w.test_end});
    EXPECT_EQ(got, c.windows) << c.bars;
  }
  // Sizes that are too small are raised, not refused: 5 to 20, 3 to 10 and 0 to 1. A step of 0
  // would put each window on top of the last.
  const WalkForwardPlan s = plan_walk_forward(small, 1000);
  EXPECT_EQ(s.train, 20u);
  EXPECT_EQ(s.test, 10u);
  EXPECT_EQ(s.step, 1u);
}

TEST(WalkForward, Annualising) {
  // With no bars, or a spacing of zero or NaN, there is no length of time to scale by, and the
  // return comes back unchanged.
  EXPECT_EQ(annualize_return(12.5, 0, 3600), 12.5);
  EXPECT_EQ(annualize_return(12.5, 10, 0), 12.5);
  EXPECT_EQ(annualize_return(12.5, 10, std::nan("")), 12.5);
  // A loss of 100% or more stays at -100: the growth factor is zero or negative, and a fractional
  // power of a negative number is NaN.
  EXPECT_EQ(annualize_return(-100, 10, 3600), -100.0);
  EXPECT_EQ(annualize_return(-150, 10, 3600), -100.0);
  // 8,766 hourly bars are one year of 365.25 days, so the return stays the same. Over two years,
  // 21% compounds from the square root of 1.21 = 1.1, which is 10% a year.
  EXPECT_EQ(std::round(annualize_return(7.3, 8766, 3600) * 100) / 100, 7.3);
  EXPECT_NEAR(annualize_return(21, 2 * 8766, 3600), 10.0, 1e-9);
  std::vector<Bar> one(1);
  // One bar has no neighbour to measure a distance from, so the spacing falls back to an hour.
  EXPECT_EQ(bar_spacing_seconds(one), 3600.0);
}

// ---------------------------------------------------------------------------------------------------------------
// Validation verdicts: the run paths' reading, over no dataset or one with the given columns

// One row with each named column: what a loaded dataset shows the verdict.
FeatureTable columns_table(const std::vector<std::string>& columns) {
  // No columns means no rows either; otherwise one row is enough, since the verdict is asked about
  // names, not values.
  FeatureTable t(columns.empty() ? 0 : 1);
  for (const std::string& c : columns) t.add_column(c);
  return t;
}

json verdict(const json& body, const std::vector<std::string>& columns = {}) {
  // The table is a local variable so that it outlives the view passed to the call below. An empty
  // column list passes a default view instead, which the verdict reads as no dataset loaded.
  const FeatureTable t = columns_table(columns);
  return validate_strategy_document(body, {}, columns.empty() ? FeatureRowsView() : FeatureRowsView(t), EngineConfig{});
}

TEST(Validation, FailureTable) {
  struct Case {
    json body;
    std::vector<std::string> columns;
    // An empty `type` or `message` means that part is not checked for the case; the status is
    // compared in each one.
    std::string status, type, message;
  };
  const json graph_rules = json::array({{{"condition", "rsi_14 < 30 && foo > 1 && bar > 2"}}});
  // The suggested fraction is the given number divided by 100, so 2 leads to 0.020000, and 1 is
  // already refused. Where both exits are wrong, the stop loss is the one reported. The same graph
  // rules fail with a dataset that lacks `foo` and `bar`, and pass with a note when there is no
  // dataset to check against.
  const std::vector<Case> cases = {
      {{{"stop_loss_pct", 2}},
       {},
       "error",
       "risk_unit",
       "stop_loss_pct=2 means 200%, which is likely a unit mistake. Use decimal fractions: for 2.00% pass 0.020000."},
      {{{"take_profit_pct", 1}},
       {},
       "error",
       "risk_unit",
       "take_profit_pct=1 means 100%, which is likely a unit mistake. Use decimal fractions: for 1.00% pass 0.010000."},
      {{{"stop_loss_pct", -0.01}, {"take_profit_pct", 5}},
       {},
       "error",
       "risk_unit",
       "stop_loss_pct must be greater than 0 and expressed as a decimal fraction (0.02 = 2%)"},
      {{{"stop_loss_pct", "0.02"}},
       {},
       "error",
       "risk_unit",
       "stop_loss_pct must be a decimal fraction (0.02 = 2%), not \"0.02\""},
      // Settings every run path refuses: of the wrong type, out of bounds, held by the dataset.
      {{{"entry_long", "close > 1"}, {"commission", "0.01"}}, {}, "error", "settings",
       "`commission` must be a number, got \"0.01\""},
      {{{"entry_long", "close > 1"}, {"position_size", "0.5"}}, {}, "error", "settings",
       "`position_size` must be a number, got \"0.5\""},
      {{{"entry_long", "close > 1"}, {"position_size", 2}}, {}, "error", "settings", ""},
      {{{"entry_long", "close > 1"}, {"spread_bps", 5}}, {}, "error", "settings", ""},
      {{{"strategy", {{"entry_long", "close > 1"}}}, {"commission", 0.001}}, {}, "error", "settings", ""},
      {{{"entry_rules", nullptr}}, {}, "error", "compilation", ""},
      {{{"entry_long", "close >"}}, {}, "error", "compilation", ""},
      {{{"entry_long", 5}}, {}, "error", "syntax", ""},
      {{{"entry_long", "close > 1"}, {"take_profit", "x"}}, {}, "error", "syntax", ""},
      {{{"exit_long", "close > 1"}}, {}, "error", "schema", ""},
      // Runs, as run-backtest runs it, with the format's advice as a warning.
      {{{"entry_long", "close > 1"}, {"max_hold_bars", 5}}, {}, "valid", "", ""},
      {{{"entry_long", "close > 1"}, {"position_size", 0.5}}, {}, "valid", "", ""},
      {{{"strategy", {{"entry_long", "close > 1"}}}, {"initial_capital", 5000}}, {}, "valid", "", ""},
      {{{"entry_rules", graph_rules}, {"exit_rules", json::array()}},
       {"rsi_14"},
       "error",
       "unknown_feature",
       "strategy references unknown feature(s): bar, foo"},
      {{{"entry_rules", graph_rules}, {"exit_rules", json::array()}},
       {},
       "valid",
       "",
       "Strategy parsed and compiled successfully (no dataset loaded \u2014 feature names not checked)"},
  };
  for (const Case& c : cases) {
    const json v = verdict(c.body, c.columns);
    EXPECT_EQ(v["status"], c.status) << c.body.dump() << " -> " << v.dump();
    if (!c.type.empty()) {
      EXPECT_EQ(v["type"], c.type) << c.body.dump() << " -> " << v.dump();
    }
    if (!c.message.empty()) {
      EXPECT_EQ(v["message"], c.message) << c.body.dump();
    }
  }
  const json unknown = verdict({{"entry_rules", graph_rules}, {"exit_rules", json::array()}}, {"rsi_14"});
  // The names also come as a list, sorted and not in the order of the condition, where `foo`
  // stands before `bar`.
  EXPECT_EQ(unknown["unknown_features"], json::array({"bar", "foo"}));
  EXPECT_NE(verdict({{"entry_long", "close > 1"}, {"max_hold_bars", 5}})["warnings"].dump().find("`max_hold_bars`"),
            std::string::npos);
}

// The verdict reads a document as its run does: both sides of the simple form compiled, graph directions as the
// schema declares them, and a trailing stop by the exit grids' rule (refused, or said to be unread).
TEST(Validation, EveryRuleOfBothSidesAndWhatTheRunDoesNotRead) {
  const json sound = {{"entry_long", "close > sma_50"}, {"exit_long", "close < sma_50"}};
  // Takes the document by value, so `sound` stays unchanged and each case differs from it in one
  // key.
  auto with = [&](json doc, const char* key, json value) {
    doc[key] = std::move(value);
    return doc;
  };
  auto graph = [](json direction) {
    return json{{"entry_rules", json::array({{{"condition", "close > 1"}, {"direction", direction}}})},
                {"exit_rules", json::array()}};
  };
  struct Case {
    json body;
    std::string type, message;
  };
  // A text that does not compile is a compilation error, and a value that is no text is a syntax
  // error. A blank `entry_long` is neither: it falls under schema, as a missing entry does in the
  // table above. The messages name the key or rule index, so a fault on the short side can be told
  // from one on the long side.
  const std::vector<Case> refused = {
      {with(sound, "entry_short", "close >"), "compilation",
       "strategy compile error: entry_short: Invalid syntax: Unexpected end of expression"},
      {with(sound, "exit_short", "close < ("), "compilation", ""},
      // Named by its key; no position without the text it was sent in.
      {with(sound, "entry_short", 5), "syntax",
       "strategy parse error: entry_short: invalid type: integer `5`, expected a string"},
      {with(sound, "exit_short", json::array({"x"})), "syntax", ""},
      {with(sound, "entry_long", "   "), "schema", ""},
      {graph(0), "schema", "entry_rules[0].direction must be 1 (long) or -1 (short), not 0"},
      {graph(2), "schema", "entry_rules[0].direction must be 1 (long) or -1 (short), not 2"},
      {graph(100), "schema", "entry_rules[0].direction must be 1 (long) or -1 (short), not 100"},
      {graph(-5), "schema", "entry_rules[0].direction must be 1 (long) or -1 (short), not -5"},
      {with(sound, "trailing_stop_pct", 1), "risk_unit",
       "trailing_stop_pct=1 means 100%, which is likely a unit mistake. Use decimal fractions: for 1.00% pass "
       "0.010000."},
      {with(sound, "trailing_stop_pct", -0.1), "risk_unit",
       "trailing_stop_pct must be greater than 0 and expressed as a decimal fraction (0.02 = 2%)"},
      {with(graph(1), "trailing_stop_pct", "0.01"), "risk_unit",
       "trailing_stop_pct must be a decimal fraction (0.02 = 2%), not \"0.01\""},
  };
  for (const Case& c : refused) {
    const json v = verdict(c.body, {"sma_50"});
    EXPECT_EQ(v["status"], "error") << c.body.dump() << " -> " << v.dump();
    EXPECT_EQ(v["type"], c.type) << c.body.dump() << " -> " << v.dump();
    if (!c.message.empty()) {
      EXPECT_EQ(v["message"], c.message) << c.body.dump();
    }
  }
  // A null direction is accepted, unlike 0, so a direction left null must not be read as the
  // number zero.
  for (const json& body : {with(sound, "entry_short", "close < sma_50"), graph(-1), graph(nullptr)})
    EXPECT_EQ(verdict(body, {"sma_50"})["status"], "valid") << body.dump();
  // A trailing stop within range does not make the document fail in either form, but the answer
  // has to say that it has no effect.
  for (const json& body : {with(sound, "trailing_stop_pct", 0.05), with(graph(1), "trailing_stop_pct", 0.05)}) {
    const json v = verdict(body, {"sma_50"});
    EXPECT_EQ(v["status"], "valid") << body.dump();
    EXPECT_THAT(v["warnings"].dump(), ::testing::HasSubstr("trailing_stop_pct is not applied")) << v.dump();
  }
  // The short side's names are checked as the long side's.
  EXPECT_THAT(verdict(with(sound, "exit_short", "nosuch > 1"), {"sma_50"})["warnings"].dump(),
              ::testing::HasSubstr("`nosuch`"));
}

TEST(Validation, WarningsInOrder) {
  // The array is compared whole, so the order counts as well as the wording: first the unknown
  // field, then the stop loss, then the take profit.
  const json v = verdict({{"entry_long", "close > 1"}, {"foo", 1}, {"stop_loss_pct", 0.3}, {"take_profit_pct", 0.5}});
  EXPECT_EQ(v["status"], "valid");
  EXPECT_EQ(v["warnings"], json::array({"unknown field `foo` is ignored by the simple rules format",
                                        "stop_loss_pct=0.3 means 30.0%; this exit may be non-binding for many "
                                        "strategies.",
                                        "take_profit_pct=0.5 means 50.0%; this exit may be non-binding for many "
                                        "strategies."}));
  // 0.25 draws no warning where 0.3 above does. With nothing to say, the key is absent, not an
  // empty list, so a reader must test for it first.
  EXPECT_FALSE(verdict({{"entry_long", "close > 1"}, {"take_profit_pct", 0.25}}).contains("warnings"));
}

// ---------------------------------------------------------------------------------------------------------------
// Sweep ranking

TEST(Sweep, RowOrderTiesAndNulls) {
  auto row = [](int id, bool valid, std::int64_t trades, std::optional<double> sharpe) {
    SweepRow r;
    // The strategy holds only the row's number, which lets the order be read back after sorting.
    r.strategy_json = id;
    r.valid = valid;
    r.metrics.trades = trades;
    r.metrics.sharpe = sharpe;
    return r;
  };
  std::vector<SweepRow> rows = {
      row(0, false, 0, 9.0), row(1, true, 0, 5.0),  row(2, true, 3, std::nullopt), row(3, true, 3, 1.0),
      row(4, true, 4, 1.0),  row(5, true, 4, -0.0), row(6, true, 4, 0.0),          row(7, true, -2, 8.0),
  };
  std::stable_sort(rows.begin(), rows.end(), sweep_row_before);
  std::vector<int> ids;
  for (const SweepRow& r : rows) ids.push_back(r.strategy_json.get<int>());
  // Valid rows with trades come first, by falling Sharpe ratio, with a missing ratio last among
  // them. Rows 3 and 4 tie at 1.0 and keep their order, while 0.0 goes ahead of -0.0 although row
  // 5 came first. A trade count of -2 ranks with zero trades, so rows 7 and 1 follow, 8.0 before
  // 5.0. The invalid row is last despite having the highest ratio.
  EXPECT_EQ(ids, (std::vector<int>{3, 4, 6, 5, 2, 7, 1, 0}));
}

}  // namespace
}  // namespace zeph
