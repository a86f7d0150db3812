// The condition language: tokens, precedence, messages, evaluation rules and the nesting limits.
#include "strategy/expression.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace zeph {
namespace {

namespace EP = ExpressionParser;

// Renders the parsed tree with its grouping written out, so a table row can pin precedence by
// plain string comparison. A failed parse comes back as "ERR " plus its display text, which lets
// one table hold both outcomes.
std::string tree(std::string_view text) {
  auto e = EP::parse(text);
  if (!e) return "ERR " + e.error().display();
  return e->to_debug_string();
}

// A successful parse collapses to "OK", so callers compare strings and do not touch the error of a
// result that holds a tree.
std::string parse_error(std::string_view text) {
  auto e = EP::parse(text);
  return e ? "OK" : e.error().display();
}

// Unary minus is built as a subtraction from zero and binds tighter than `*`, so `-a * b` becomes
// `((0 - a) * b)`. A parenthesised comparison used as an operand is printed in square brackets.
// Word boundaries matter too: `1e-5` splits at the minus into the word `1e` and the number 5, a
// `)` where an operand is due is taken as a name, and a carriage return or no-break space stays
// inside the word, while tab and newline separate words.
TEST(Expression, PrecedenceAndAssociativity) {
  struct Case {
    const char* text;
    const char* tree;
  } cases[] = {
      {"a>=b", "(a >= b)"},
      {"a >= b", "(a >= b)"},
      {"rsi_14<30&&close>SMA_50", "((rsi_14 < 30) && (close > SMA_50))"},
      {"a || b && c", "(a || (b && c))"},
      {"a && b || c", "((a && b) || c)"},
      {"a - b - c", "((a - b) - c)"},
      {"-a * b", "((0 - a) * b)"},
      {"--a", "(0 - (0 - a))"},
      {"a + b * c % d", "(a + ((b * c) % d))"},
      {"a + b > c * 2", "((a + b) > (c * 2))"},
      {"(a < b) < c", "([(a < b)] < c)"},
      {"(a > b) + (c > d) >= 2", "(([(a > b)] + [(c > d)]) >= 2)"},
      {"a > )", "(a > ))"},
      {"1e3", "1000"},
      {"1e-5", "(1e - 5)"},
      {".5 + 5.", "(0.5 + 5)"},
      {"close\r > 1", "(close\r > 1)"},
      {"x\u00a0> 1", "(x\u00a0 > 1)"},
      {"a\tb\n", "ERR Invalid syntax: Unexpected token 'b' after end of expression"},
  };
  for (const auto& c : cases) EXPECT_EQ(tree(c.text), c.tree) << c.text;
}

TEST(Expression, NumbersAndWords) {
  // Asks for exactly one node of kind Number, so a text that fails to parse, reads as a name or
  // splits into several nodes is rejected alike.
  auto is_number = [](std::string_view t) {
    auto e = EP::parse(t);
    return e && e->nodes().size() == 1 && e->node(0).kind == Expression::NodeKind::Number;
  };
  for (const char* t : {"12", "0.5", ".5", "5.", "1e3", "1E3", "2e9", "inf", "INF", "Infinity", "nan", "NaN", "1e400"})
    EXPECT_TRUE(is_number(t)) << t;
  for (const char* t : {"1e", ".", "e5", "1.2.3", "0x10", "infin", "nan(1)", "1_000", "1,5", "١"})
    EXPECT_FALSE(is_number(t)) << t;
  // A literal beyond the range of double saturates instead of failing: too large gives infinity,
  // too small gives zero.
  EXPECT_EQ(EP::parse("1e400")->node(0).value, std::numeric_limits<double>::infinity());
  EXPECT_EQ(EP::parse("1e-400")->node(0).value, 0.0);
  // A huge exponent on a zero mantissa must stay zero and not be taken for an overflow.
  EXPECT_EQ(EP::parse("0.000e999")->node(0).value, 0.0);
}

// Comparisons do not chain: in `a < b < c` the tree is complete after `a < b`, so the second `<`
// is left over. Inside an open parenthesis the same kind of leftover is reported as the missing
// `)`, as in `(a b`. A space splits an operator, so `a > = b` fails on the lone `=`.
TEST(Expression, SyntaxErrorsAndTheirTexts) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "Invalid syntax: Empty expression"},
      {"   \t\n", "Invalid syntax: Empty expression"},
      {"a > = b", "Invalid syntax: Single '=' not supported, use '=='"},
      {"a = b", "Invalid syntax: Single '=' not supported, use '=='"},
      {"!a", "Invalid syntax: Single '!' not supported"},
      {"a & b", "Invalid syntax: Single '&' not supported, use '&&'"},
      {"a | b", "Invalid syntax: Single '|' not supported, use '||'"},
      {"a <= b | c", "Invalid syntax: Single '|' not supported, use '||'"},
      {"(a", "Invalid syntax: Missing closing parenthesis"},
      {"(a b", "Invalid syntax: Missing closing parenthesis"},
      {"a >", "Invalid syntax: Unexpected end of expression"},
      {"-", "Invalid syntax: Unexpected end of expression"},
      {"a < b < c", "Invalid syntax: Unexpected token '<' after end of expression"},
      {"a == b != c", "Invalid syntax: Unexpected token '!=' after end of expression"},
      {"a b", "Invalid syntax: Unexpected token 'b' after end of expression"},
      {"a )", "Invalid syntax: Unexpected token ')' after end of expression"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << c.text;

  // The debug form names the error kind and quotes its text, escaping inner quotes, whereas the
  // display form is the plain message.
  EXPECT_EQ(EP::parse("").error().debug(), "InvalidSyntax(\"Empty expression\")");
  EXPECT_EQ(EP::parse("a b").error().debug(), "InvalidSyntax(\"Unexpected token 'b' after end of expression\")");
  EXPECT_EQ(ParseError::unknown_feature("x\"y").debug(), "UnknownFeature(\"x\\\"y\")");
  EXPECT_EQ(ParseError::unknown_feature("missing").display(), "Unknown feature: missing");
}

// The result is the truth of a number: zero is false, and anything else, NaN included, is true.
// Comparisons with NaN are false, even `!=`, unlike in C++. Equality allows a small tolerance that
// does not grow with the operands: 0.1 + 0.2 equals 0.3, but the larger rounding error near
// 1000000 already counts as a difference. The remainder takes the sign of the dividend, so -7 % 3
// is -1 and 7 % -3 is 1.
TEST(Expression, Evaluation) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const ValueMap values{{"x", nan}, {"a", 2.0}, {"b", 3.0}, {"zero", 0.0}};
  struct Case {
    const char* text;
    bool expected;
  } cases[] = {
      {"x", true},
      {"x > 0", false},
      {"x < 0", false},
      {"x == x", false},
      {"x != 0", false},
      {"x && 1", true},
      {"zero", false},
      {"1 / 0 > 1000", true},
      {"0 / 0", true},
      {"5 % 0 == 5 % 0", false},
      {"inf == inf", false},
      {"NaN == NaN", false},
      {"inf > 5", true},
      {"0.1 + 0.2 == 0.3", true},
      {"1000000.1 + 0.2 == 1000000.3", false},
      {"1000000.1 + 0.2 != 1000000.3", true},
      {"-7 % 3 == -1", true},
      {"7 % -3 == 1", true},
      {"(a > 1) + (b > 1) >= 2", true},
      {"(a > 1) + (b > 5) >= 2", false},
      {"a - b", true},
      {"a * zero", false},
      {"a || zero && zero", true},
      {"-a * b == -6", true},
  };
  for (const auto& c : cases) {
    auto e = EP::parse(c.text);
    ASSERT_TRUE(e) << c.text;
    auto r = EP::evaluate(*e, values);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(*r, c.expected) << c.text;
  }
  // The numeric form keeps the value itself: two true comparisons add up to 2, and 2 / 4 stays 0.5
  // instead of becoming true.
  EXPECT_EQ(*EP::evaluate_numeric(*EP::parse("(a > 1) + (b > 1)"), values), 2.0);
  EXPECT_EQ(*EP::evaluate_numeric(*EP::parse("a / 4"), values), 0.5);
}

// Each comparison below, at and on both sides of equality, by the tree, the slot program and its block form: an
// operator read as its neighbour (`<=` as `<`) differs from it in one of the three places.
TEST(Expression, ComparisonsAtAndAroundEquality) {
  struct Case {
    const char* text;
    bool below, equal, above;  // a = 2, 3, 4 against b = 3
  } cases[] = {
      {"a < b", true, false, false}, {"a <= b", true, true, false},  {"a > b", false, false, true},
      {"a >= b", false, true, true}, {"a == b", false, true, false}, {"a != b", true, false, true},
  };
  const double as[] = {2.0, 3.0, 4.0};
  const double bs[] = {3.0, 3.0, 3.0};
  for (const Case& c : cases) {
    const bool expected[] = {c.below, c.equal, c.above};
    auto e = EP::parse(c.text);
    ASSERT_TRUE(e) << c.text;
    // The resolver gives `a` slot 0 and the other name slot 1; `columns` and `slots` below must
    // list their values in that same order.
    auto program = SlotProgram::compile(*e, [](std::string_view n) { return n == "a" ? 0u : 1u; });
    const double* columns[] = {as, bs};
    double block[3];
    // The block form works on all rows at once, so its scratch stack needs the program's depth
    // times the three rows.
    std::vector<double> stack(program.stack_depth() * 3);
    program.evaluate_block(columns, 3, block, stack.data());
    for (int k = 0; k < 3; ++k) {
      const ValueMap values{{"a", as[k]}, {"b", bs[k]}};
      const double slots[] = {as[k], bs[k]};
      EXPECT_EQ(*EP::evaluate(*e, values), expected[k]) << c.text << " with a = " << as[k];
      EXPECT_EQ(program.evaluate(slots), expected[k]) << c.text << " with a = " << as[k];
      EXPECT_EQ(block[k] != 0.0, expected[k]) << c.text << " with a = " << as[k];
    }
  }
}

// Both sides of `&&` and `||` are evaluated, so `1 > 0 || missing > 0` fails although its left
// side already decides. With several absent names the leftmost is reported: `a + (b * c)` names
// `b`.
TEST(Expression, MissingNamesFailWithoutShortCircuit) {
  const ValueMap values{{"a", 1.0}};
  struct Case {
    const char* text;
    const char* missing;
  } cases[] = {
      {"missing > 0 && 1 > 0", "missing"},
      {"1 > 0 || missing > 0", "missing"},
      {"a > 0 || missing > 0", "missing"},
      {"first + second", "first"},
      {"a + (b * c)", "b"},
      {"close\r > 1", "close\r"},
  };
  for (const auto& c : cases) {
    auto r = EP::evaluate(*EP::parse(c.text), values);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), ParseError::unknown_feature(c.missing)) << c.text;
    EXPECT_EQ(r.error().display(), std::string("Unknown feature: ") + c.missing);
    EXPECT_FALSE(EP::evaluate_numeric(*EP::parse(c.text), values)) << c.text;
  }
}

TEST(Expression, CollectFeatures) {
  // The set starts non-empty to show that collecting adds to it and does not clear it.
  std::unordered_set<std::string> names{"pre"};
  EP::collect_features(*EP::parse("a > b && (a < 3 || c)"), names);
  EXPECT_EQ(names, (std::unordered_set<std::string>{"pre", "a", "b", "c"}));
}

TEST(Expression, DeepNestingAndLongChainsAreRefusedOrHandled) {
  // Hostile nesting is refused, never a stack overflow.
  EXPECT_EQ(parse_error(std::string(100000, '(') + "a"), "Invalid syntax: Expression nested too deeply");
  // A run of unary minuses nests as parentheses do and meets the same refusal.
  EXPECT_EQ(parse_error(std::string(100000, '-') + "a"), "Invalid syntax: Expression nested too deeply");
  EXPECT_EQ(parse_error(std::string(100, '(') + "a" + std::string(100, ')')), "OK");
  EXPECT_EQ(parse_error(std::string(100, '-') + "a"), "OK");

  // A long flat chain nests nothing: it parses and evaluates iteratively.
  std::string chain = "a";
  for (int i = 0; i < 200000; ++i) chain += " + a";
  auto e = EP::parse(chain);
  ASSERT_TRUE(e);
  // One `a` plus 200000 appended terms, each worth 1.0, gives 200001.
  EXPECT_EQ(*EP::evaluate_numeric(*e, ValueMap{{"a", 1.0}}), 200001.0);

  // Right-leaning chains grow the evaluation stack; past the limit they are refused.
  std::string right;
  // Each round leaves five operands, `a` to `e`, waiting for their right-hand sides, so 120 rounds
  // hold 600 values. The depth of 120 parentheses is not what gets reported here.
  for (int i = 0; i < 120; ++i) right += "a || b && c > d + e * (";
  right += "f" + std::string(120, ')');
  EXPECT_EQ(parse_error(right), "Invalid syntax: Expression too complex");
}

TEST(Expression, SlotProgramMatchesTheTree) {
  const char* texts[] = {"a > b && (a < 3 || c)", "-a * b % 4 + c / 2", "(a > 1) + (b > 1) >= 2", "a == a", "c"};
  const ValueMap values{{"a", 2.5}, {"b", -1.0}, {"c", std::numeric_limits<double>::quiet_NaN()}};
  for (const char* t : texts) {
    auto e = EP::parse(t);
    ASSERT_TRUE(e);
    std::vector<std::string> names;
    // Gives each new name the next free index and a repeated name its earlier one, so `a == a`
    // uses a single slot.
    auto program = SlotProgram::compile(*e, [&](std::string_view n) {
      auto it = std::find(names.begin(), names.end(), n);
      if (it == names.end()) it = names.insert(names.end(), std::string(n));
      return static_cast<std::uint32_t>(it - names.begin());
    });
    std::vector<double> slots;
    // Slot values follow the order in which the resolver first saw the names; any other order
    // would feed the program wrong operands.
    for (const auto& n : names) slots.push_back(values.at(n));
    EXPECT_EQ(program.slots().size(), names.size());
    const double tree_value = *EP::evaluate_numeric(*e, values);
    const double program_value = program.evaluate_numeric(slots.data());
    // NaN does not equal itself, so two NaN results, as for the text `c`, have to be accepted
    // separately.
    EXPECT_TRUE(tree_value == program_value || (std::isnan(tree_value) && std::isnan(program_value))) << t;
  }
}

}  // namespace
}  // namespace zeph
