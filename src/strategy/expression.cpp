// Tokenizer, parser and evaluators of the condition language.
#include "strategy/expression.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "base/text.h"

namespace zeph {

// Turns condition text into a flat tree of nodes and evaluates it as a number, where anything but
// zero means true. Text goes through tokenize, then ExpressionBuilder, which appends each node
// after its operands, so evaluators can walk the list forward with a small value stack and no
// recursion. That walk runs on the tree itself with values looked up by name, or on a SlotProgram,
// which swaps names for slot numbers and works on one row or a block of rows. These paths share
// apply_binary_operator, so they agree on results, and the depth limit set while parsing is what
// keeps the fixed-size stacks within bounds.
std::string_view binary_operator_symbol(BinaryOperator op) {
  switch (op) {
    case BinaryOperator::Greater:
      return ">";
    case BinaryOperator::Less:
      return "<";
    case BinaryOperator::GreaterEqual:
      return ">=";
    case BinaryOperator::LessEqual:
      return "<=";
    case BinaryOperator::Equal:
      return "==";
    case BinaryOperator::NotEqual:
      return "!=";
    case BinaryOperator::And:
      return "&&";
    case BinaryOperator::Or:
      return "||";
    case BinaryOperator::Add:
      return "+";
    case BinaryOperator::Subtract:
      return "-";
    case BinaryOperator::Multiply:
      return "*";
    case BinaryOperator::Divide:
      return "/";
    case BinaryOperator::Modulo:
      return "%";
  }
  return "?";
}

// The wording is visible to users: rule compilation puts the rule's key in front of it, as in
// "entry_short: Invalid syntax: …".
std::string ParseError::display() const {
  return kind == Kind::InvalidSyntax ? "Invalid syntax: " + text : "Unknown feature: " + text;
}

std::string ParseError::debug() const {
  return std::string(kind == Kind::InvalidSyntax ? "InvalidSyntax(" : "UnknownFeature(") + quote_message(text) + ")";
}

// Truth values are plain doubles, 1.0 and 0.0, so a comparison can feed arithmetic or another
// comparison. A NaN operand makes the six comparisons give 0, != included, because they compare l,
// r or |l - r| directly; && and || count NaN as true, since NaN differs from 0.0. Division and
// modulo by zero follow floating-point rules and do not trap.
double apply_binary_operator(BinaryOperator op, double l, double r) {
  switch (op) {
    case BinaryOperator::Greater:
      return l > r ? 1.0 : 0.0;
    case BinaryOperator::Less:
      return l < r ? 1.0 : 0.0;
    case BinaryOperator::GreaterEqual:
      return l >= r ? 1.0 : 0.0;
    case BinaryOperator::LessEqual:
      return l <= r ? 1.0 : 0.0;
    case BinaryOperator::Equal:
      // Equality has a tolerance, and NotEqual uses the same bound with >=, so for ordinary
      // numbers exactly one of the two holds.
      return std::fabs(l - r) < kExpressionEps ? 1.0 : 0.0;
    case BinaryOperator::NotEqual:
      return std::fabs(l - r) >= kExpressionEps ? 1.0 : 0.0;
    case BinaryOperator::And:
      // Both operands are already computed when this runs, so nothing is short-circuited at this
      // level or in the evaluators.
      return (l != 0.0 && r != 0.0) ? 1.0 : 0.0;
    case BinaryOperator::Or:
      return (l != 0.0 || r != 0.0) ? 1.0 : 0.0;
    case BinaryOperator::Add:
      return l + r;
    case BinaryOperator::Subtract:
      return l - r;
    case BinaryOperator::Multiply:
      return l * r;
    case BinaryOperator::Divide:
      return l / r;
    case BinaryOperator::Modulo:
      return std::fmod(l, r);
  }
  return 0.0;
}

namespace {

// l[k] = l[k] op r[k] for every row, with the operator fixed for the whole loop (the operator's one definition
// inlined into it) so that it vectorises.
template <BinaryOperator Op>
[[gnu::flatten]] void apply_to_rows(double* l, const double* r, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) l[k] = apply_binary_operator(Op, l[k], r[k]);
}

// Chooses the operator once per block instead of once per row. An operator added to
// apply_binary_operator needs a case here too: without one, the left operand would be left in
// place as the result.
void apply_to_rows(BinaryOperator op, double* l, const double* r, std::size_t count) {
  switch (op) {
    case BinaryOperator::Greater:
      return apply_to_rows<BinaryOperator::Greater>(l, r, count);
    case BinaryOperator::Less:
      return apply_to_rows<BinaryOperator::Less>(l, r, count);
    case BinaryOperator::GreaterEqual:
      return apply_to_rows<BinaryOperator::GreaterEqual>(l, r, count);
    case BinaryOperator::LessEqual:
      return apply_to_rows<BinaryOperator::LessEqual>(l, r, count);
    case BinaryOperator::Equal:
      return apply_to_rows<BinaryOperator::Equal>(l, r, count);
    case BinaryOperator::NotEqual:
      return apply_to_rows<BinaryOperator::NotEqual>(l, r, count);
    case BinaryOperator::And:
      return apply_to_rows<BinaryOperator::And>(l, r, count);
    case BinaryOperator::Or:
      return apply_to_rows<BinaryOperator::Or>(l, r, count);
    case BinaryOperator::Add:
      return apply_to_rows<BinaryOperator::Add>(l, r, count);
    case BinaryOperator::Subtract:
      return apply_to_rows<BinaryOperator::Subtract>(l, r, count);
    case BinaryOperator::Multiply:
      return apply_to_rows<BinaryOperator::Multiply>(l, r, count);
    case BinaryOperator::Divide:
      return apply_to_rows<BinaryOperator::Divide>(l, r, count);
    case BinaryOperator::Modulo:
      return apply_to_rows<BinaryOperator::Modulo>(l, r, count);
  }
}

}  // namespace

namespace {

// Only `a` is lowered, so `b` has to be given in lower case.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The standard decimal reading of a double, accepted only when it covers the whole word: digits with an optional
// point and exponent, or inf / infinity / nan in any case. Out-of-range values become infinity or zero.
std::optional<double> read_number(std::string_view w) {
  // Signs never start a number here; a leading minus is handled by the parser as a negation.
  if (w.empty()) return std::nullopt;
  if (ascii_iequals(w, "inf") || ascii_iequals(w, "infinity")) return std::numeric_limits<double>::infinity();
  if (ascii_iequals(w, "nan")) return std::numeric_limits<double>::quiet_NaN();
  std::size_t i = 0;
  const std::size_t int_begin = i;
  while (i < w.size() && is_digit(w[i])) ++i;
  const std::size_t int_end = i;
  std::size_t frac_begin = i, frac_end = i;
  if (i < w.size() && w[i] == '.') {
    ++i;
    frac_begin = i;
    while (i < w.size() && is_digit(w[i])) ++i;
    frac_end = i;
  }
  // A lone "." or a word starting with a letter has no digits on either side of the point and is
  // no number, while "5." and ".5" both pass.
  if (int_end == int_begin && frac_end == frac_begin) return std::nullopt;
  long long exp10 = 0;
  if (i < w.size() && (w[i] == 'e' || w[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < w.size() && (w[i] == '+' || w[i] == '-')) neg = w[i++] == '-';
    const std::size_t exp_begin = i;
    while (i < w.size() && is_digit(w[i])) {
      // The exponent stops growing once it reaches a billion, which keeps it far from overflowing,
      // but the remaining digits are still consumed so the whole-word check works.
      if (exp10 < 1'000'000'000) exp10 = exp10 * 10 + (w[i] - '0');
      ++i;
    }
    if (i == exp_begin) return std::nullopt;
    if (neg) exp10 = -exp10;
  }
  // Leftover characters make the word a name: "20ma" stops at "m" and is later read as a feature.
  if (i != w.size()) return std::nullopt;

  double v = 0.0;
  // The scan above has already fixed the accepted form, so from_chars only supplies the correctly
  // rounded value. It ignores the locale, so the decimal point is always ".".
  auto [ptr, ec] = std::from_chars(w.data(), w.data() + w.size(), v, std::chars_format::general);
  if (ec == std::errc{} && ptr == w.data() + w.size()) return v;
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  // Out of range: the decimal magnitude of the first significant digit tells overflow from underflow.
  long long magnitude = 0;
  bool found = false;
  for (std::size_t k = int_begin; k < int_end && !found; ++k) {
    if (w[k] != '0') {
      // Power of ten of the leading digit: in "250" the 2 is at index 0 and int_end is 3, giving
      // 2.
      magnitude = static_cast<long long>(int_end - 1 - k);
      found = true;
    }
  }
  for (std::size_t k = frac_begin; k < frac_end && !found; ++k) {
    if (w[k] != '0') {
      // Places after the point count downwards: in "0.001" the 1 is the third decimal, giving -3.
      // With the exponent in "0.001e400" the sum is 397, so the value is infinity.
      magnitude = -static_cast<long long>(k - frac_begin + 1);
      found = true;
    }
  }
  // With no nonzero digit the value is zero whatever the exponent says.
  if (!found) return 0.0;
  return magnitude + exp10 >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

}  // namespace

// Builds the flat post-order tree while parsing; tracks nesting and the evaluation stack each node needs.
class ExpressionBuilder {
 public:
  // Keeps a reference to the tokens, so they must outlive the builder.
  explicit ExpressionBuilder(const std::vector<std::string>& tokens) : tokens_(tokens) {}

  // Usable once per builder, because success moves the finished tree out.
  std::expected<Expression, ParseError> run() {
    auto root = parse_or_expression();
    if (!root) return std::unexpected(root.error());
    // The grammar can stop early without an error of its own. In "a > b > c" the comparison level
    // takes one operator, so the second ">" is still unread and is reported here.
    if (pos_ < tokens_.size()) {
      return std::unexpected(
          ParseError::invalid_syntax(fmt::format("Unexpected token '{}' after end of expression", tokens_[pos_])));
    }
    // The root's figure covers the whole tree, since each node's depth already includes its
    // operands'.
    std::size_t depth = depth_[*root];
    expr_.stack_depth_ = depth;
    return std::move(expr_);
  }

 private:
  using Result = std::expected<std::uint32_t, ParseError>;

  // Null means the input is used up. The pointer stays valid after pos_ advances, which
  // parse_unary_expression relies on.
  const std::string* peek() const { return pos_ < tokens_.size() ? &tokens_[pos_] : nullptr; }

  // Nodes and depths must be appended together, as one index serves both. The returned index is
  // how a parent refers to its child.
  std::uint32_t push(Expression::Node n, std::size_t depth) {
    expr_.nodes_.push_back(std::move(n));
    depth_.push_back(depth);
    return static_cast<std::uint32_t>(expr_.nodes_.size() - 1);
  }

  // The left result occupies one stack place while the right side is worked out, hence the + 1 on
  // the right only. "a + b + c" therefore needs 2 places however long the chain grows, while "a +
  // (b + (c + d))" needs 4.
  Result binary(BinaryOperator op, std::uint32_t l, std::uint32_t r) {
    const std::size_t d = std::max(depth_[l], depth_[r] + 1);
    // The evaluators' stack arrays are sized from this same constant and do no bounds checks, so
    // this test must stay ahead of push.
    if (d > kMaxEvalStack) return std::unexpected(ParseError::invalid_syntax("Expression too complex"));
    Expression::Node n;
    n.kind = Expression::NodeKind::Binary;
    n.op = op;
    n.left = l;
    n.right = r;
    return push(std::move(n), d);
  }

  // Parses one operand, then folds in further operator and operand pairs, so "a - b - c" becomes
  // (a - b) - c. Being a loop, a long chain does not deepen the call stack. `match` returns
  // nothing for a token of another level, which is left unread for the caller.
  template <class Next, class Match>
  Result left_assoc(Next next, Match match) {
    auto left = (this->*next)();
    if (!left) return left;
    while (const std::string* t = peek()) {
      std::optional<BinaryOperator> op = match(*t);
      if (!op) break;
      ++pos_;
      auto right = (this->*next)();
      if (!right) return right;
      left = binary(*op, *left, *right);
      if (!left) return left;
    }
    return left;
  }

  // The loosest level. Each level takes its operands from the next tighter one: or, and,
  // comparison, additive, multiplicative, unary. So "a || b && c" groups as a || (b && c).
  Result parse_or_expression() {
    return left_assoc(&ExpressionBuilder::parse_and_expression, [](const std::string& t) {
      return t == "||" ? std::optional(BinaryOperator::Or) : std::nullopt;
    });
  }

  Result parse_and_expression() {
    return left_assoc(&ExpressionBuilder::parse_comparison_expression, [](const std::string& t) {
      return t == "&&" ? std::optional(BinaryOperator::And) : std::nullopt;
    });
  }

  // Takes at most one operator and does not loop, so comparisons do not chain. Since == and != sit
  // on the same level as <, comparing a comparison needs parentheses: "(a < b) == c".
  Result parse_comparison_expression() {
    auto left = parse_additive_expression();
    if (!left) return left;
    const std::string* t = peek();
    if (!t) return left;
    std::optional<BinaryOperator> op;
    if (*t == ">")
      op = BinaryOperator::Greater;
    else if (*t == "<")
      op = BinaryOperator::Less;
    else if (*t == ">=")
      op = BinaryOperator::GreaterEqual;
    else if (*t == "<=")
      op = BinaryOperator::LessEqual;
    else if (*t == "==")
      op = BinaryOperator::Equal;
    else if (*t == "!=")
      op = BinaryOperator::NotEqual;
    if (!op) return left;
    ++pos_;
    auto right = parse_additive_expression();
    if (!right) return right;
    return binary(*op, *left, *right);
  }

  // A "-" met here follows a complete operand and so means subtraction; one standing where an
  // operand is expected goes to parse_unary_expression. "a - -b" uses both.
  Result parse_additive_expression() {
    return left_assoc(&ExpressionBuilder::parse_multiplicative_expression, [](const std::string& t) {
      if (t == "+") return std::optional(BinaryOperator::Add);
      if (t == "-") return std::optional(BinaryOperator::Subtract);
      return std::optional<BinaryOperator>();
    });
  }

  Result parse_multiplicative_expression() {
    return left_assoc(&ExpressionBuilder::parse_unary_expression, [](const std::string& t) {
      if (t == "*") return std::optional(BinaryOperator::Multiply);
      if (t == "/") return std::optional(BinaryOperator::Divide);
      if (t == "%") return std::optional(BinaryOperator::Modulo);
      return std::optional<BinaryOperator>();
    });
  }

  // Parentheses and unary minus are the only recursion that input can deepen; both count against one cap.
  Result parse_unary_expression() {
    const std::string* t = peek();
    // Reached when an operator has nothing after it, as in "a >".
    if (!t) return std::unexpected(ParseError::invalid_syntax("Unexpected end of expression"));
    if (*t == "(" || *t == "-") {
      if (nesting_ >= kMaxExpressionNesting) {
        return std::unexpected(ParseError::invalid_syntax("Expression nested too deeply"));
      }
      // Counted back down on return, so only nesting adds up: "(a) + (b)" peaks at 1, "((a))" at
      // 2.
      ++nesting_;
      Result r = *t == "(" ? parse_group() : parse_negation();
      --nesting_;
      return r;
    }
    ++pos_;
    Expression::Node n;
    // The number reading is tried first, so a column named "inf" or "nan" cannot be reached by
    // that name.
    if (auto v = read_number(*t)) {
      n.kind = Expression::NodeKind::Number;
      n.value = *v;
    } else {
      n.kind = Expression::NodeKind::Feature;
      n.name = *t;
    }
    return push(std::move(n), 1);
  }

  // Restarts at the loosest level, so any full expression may stand inside the parentheses. The
  // Group node has no effect on evaluation; it shows in the debug text and takes over its
  // content's depth.
  Result parse_group() {
    ++pos_;  // "("
    auto inner = parse_or_expression();
    if (!inner) return inner;
    const std::string* t = peek();
    // Also the error for "(a > b > c)": the inner parse stops at the second ">", which is not a
    // closing parenthesis.
    if (!t || *t != ")") return std::unexpected(ParseError::invalid_syntax("Missing closing parenthesis"));
    ++pos_;
    Expression::Node n;
    n.kind = Expression::NodeKind::Group;
    n.left = *inner;
    return push(std::move(n), depth_[*inner]);
  }

  // Rewrites -x as 0 - x, so evaluators need no unary operator. The operand is another unary
  // expression, which makes minus bind tighter than "*": "-a * b" is (0 - a) * b.
  Result parse_negation() {
    ++pos_;  // "-"
    Expression::Node zero;
    zero.kind = Expression::NodeKind::Number;
    zero.value = 0.0;
    // The zero has to be pushed before the operand is parsed, because evaluation takes the earlier
    // of two stack values as the left side.
    const std::uint32_t z = push(std::move(zero), 1);
    auto operand = parse_unary_expression();
    if (!operand) return operand;
    return binary(BinaryOperator::Subtract, z, *operand);
  }

  const std::vector<std::string>& tokens_;
  std::size_t pos_ = 0;
  std::size_t nesting_ = 0;
  Expression expr_;
  // Stack places needed to evaluate each node, by node index; needed only while building.
  std::vector<std::size_t> depth_;
};

// One forward pass is enough because children have lower indices than their parent, and the root
// comes last. Groups print in square brackets: "(a + b) * c" gives "([(a + b)] * c)".
std::string Expression::to_debug_string() const {
  std::vector<std::string> parts(nodes_.size());
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    const Node& n = nodes_[i];
    switch (n.kind) {
      case NodeKind::Feature:
        parts[i] = n.name;
        break;
      case NodeKind::Number:
        parts[i] = fmt::format("{}", n.value);
        break;
      case NodeKind::Group:
        parts[i] = "[" + parts[n.left] + "]";
        break;
      case NodeKind::Binary:
        parts[i] = fmt::format("({} {} {})", parts[n.left], binary_operator_symbol(n.op), parts[n.right]);
        break;
    }
  }
  return parts.empty() ? std::string() : parts.back();
}

namespace ExpressionParser {

// Splits without checking grammar: a sequence such as "a b" passes here and is refused by the
// parser. Operators need no spaces around them, so "a>=b" gives "a", ">=", "b".
std::expected<std::vector<std::string>, ParseError> tokenize(std::string_view text) {
  std::vector<std::string> tokens;
  std::string word;
  auto flush = [&] {
    if (!word.empty()) {
      tokens.push_back(std::move(word));
      // Clearing after the move puts the string back into a known empty state for the next word.
      word.clear();
    }
  };
  // Byte-wise is exact: every delimiter is ASCII, and UTF-8 continuation bytes never equal an ASCII byte.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool next_is_eq = i + 1 < text.size() && text[i + 1] == '=';
    switch (c) {
      case '\t':
      case '\n':
      case ' ':
        flush();
        break;
      case '(':
      case ')':
      case '+':
      case '-':
      case '*':
      case '/':
      case '%':
        flush();
        tokens.emplace_back(1, c);
        break;
      case '<':
      case '>':
        flush();
        if (next_is_eq) {
          tokens.push_back(c == '<' ? "<=" : ">=");
          // Skips the "=" already used, on top of the loop's own step.
          ++i;
        } else {
          tokens.emplace_back(1, c);
        }
        break;
      case '=':
        flush();
        if (!next_is_eq) return std::unexpected(ParseError::invalid_syntax("Single '=' not supported, use '=='"));
        tokens.push_back("==");
        ++i;
        break;
      case '!':
        flush();
        if (!next_is_eq) return std::unexpected(ParseError::invalid_syntax("Single '!' not supported"));
        tokens.push_back("!=");
        ++i;
        break;
      case '&':
        flush();
        if (i + 1 >= text.size() || text[i + 1] != '&') {
          return std::unexpected(ParseError::invalid_syntax("Single '&' not supported, use '&&'"));
        }
        tokens.push_back("&&");
        ++i;
        break;
      case '|':
        flush();
        if (i + 1 >= text.size() || text[i + 1] != '|') {
          return std::unexpected(ParseError::invalid_syntax("Single '|' not supported, use '||'"));
        }
        tokens.push_back("||");
        ++i;
        break;
      default:
        // Everything that is not a delimiter joins the current word, including digits, points and
        // non-ASCII bytes; whether it is a number is decided in the parser.
        word.push_back(c);
        break;
    }
  }
  // The last word has no delimiter after it to end it.
  flush();
  if (tokens.empty()) return std::unexpected(ParseError::invalid_syntax("Empty expression"));
  return tokens;
}

// A tokenizer error anywhere in the text wins over a grammar error earlier in it, as the whole
// text is split first.
std::expected<Expression, ParseError> parse(std::string_view text) {
  auto tokens = tokenize(text);
  if (!tokens) return std::unexpected(tokens.error());
  return ExpressionBuilder(*tokens).run();
}

// Operands are pushed and each Binary node replaces its two with one. For "a - b" with a = 5 and b
// = 3 the stack goes [5], [5, 3], [2]. An empty tree gives 0.
std::expected<double, ParseError> evaluate_numeric(const Expression& expr, const ValueMap& values) {
  if (expr.nodes().empty()) return 0.0;
  std::array<double, kMaxEvalStack + 1> stack;
  std::size_t top = 0;
  for (const Expression::Node& n : expr.nodes()) {
    switch (n.kind) {
      case Expression::NodeKind::Feature: {
        auto it = values.find(std::string_view(n.name));
        // Every name must be present, even one whose value could not change the outcome: "a || b"
        // fails when b is missing although a is nonzero.
        if (it == values.end()) return std::unexpected(ParseError::unknown_feature(n.name));
        stack[top++] = it->second;
        break;
      }
      case Expression::NodeKind::Number:
        stack[top++] = n.value;
        break;
      case Expression::NodeKind::Group:
        break;
      case Expression::NodeKind::Binary: {
        // The right operand was pushed last, so it comes off first; the order matters for -, /, %
        // and the ordered comparisons.
        const double r = stack[--top];
        stack[top - 1] = apply_binary_operator(n.op, stack[top - 1], r);
        break;
      }
    }
  }
  return stack[0];
}

// A missing name stays an error rather than becoming false, so the caller decides what it means. A
// NaN result counts as true.
std::expected<bool, ParseError> evaluate(const Expression& expr, const ValueMap& values) {
  auto v = evaluate_numeric(expr, values);
  if (!v) return std::unexpected(v.error());
  return *v != 0.0;
}

// Adds to `names` without clearing it, so one set can gather the names of several expressions.
void collect_features(const Expression& expr, std::unordered_set<std::string>& names) {
  for (const Expression::Node& n : expr.nodes()) {
    if (n.kind == Expression::NodeKind::Feature) names.insert(n.name);
  }
}

}  // namespace ExpressionParser

// Calls `resolve` for each occurrence of a name, repeats included, so it must give the same slot
// each time. "a > 1 && a < 5" becomes seven ops with one entry in slots_ and a depth of 3, reached
// when 5 is pushed above the first comparison's result and a.
SlotProgram SlotProgram::compile(const Expression& expr,
                                 const std::function<std::uint32_t(std::string_view)>& resolve) {
  SlotProgram p;
  p.ops_.reserve(expr.nodes().size());
  std::unordered_set<std::uint32_t> seen;  // a linear scan of slots_ would make many-name conditions quadratic
  std::size_t top = 0;
  for (const Expression::Node& n : expr.nodes()) {
    switch (n.kind) {
      case Expression::NodeKind::Feature: {
        const std::uint32_t s = resolve(n.name);
        // The operator is only a filler in Slot and Const ops; the evaluators read it for Binary
        // alone.
        p.ops_.push_back({OpKind::Slot, BinaryOperator::Add, s, 0.0});
        if (seen.insert(s).second) p.slots_.push_back(s);
        p.depth_ = std::max(p.depth_, ++top);
        break;
      }
      case Expression::NodeKind::Number:
        p.ops_.push_back({OpKind::Const, BinaryOperator::Add, 0, n.value});
        p.depth_ = std::max(p.depth_, ++top);
        break;
      // Parentheses have already shaped the op order, so they cost nothing at run time.
      case Expression::NodeKind::Group:
        break;
      case Expression::NodeKind::Binary:
        p.ops_.push_back({OpKind::Binary, n.op, 0, 0.0});
        // Two operands leave the stack and one result returns.
        --top;
        break;
    }
  }
  return p;
}

// Runs each op over the whole block before the next. `stack` must have room for depth_ times count
// doubles, with stack place k starting at k * count, and `columns` is indexed by slot with `count`
// values behind each slot used.
void SlotProgram::evaluate_block(const double* const* columns, std::size_t count, double* out, double* stack) const {
  if (ops_.empty()) {
    std::fill_n(out, count, 0.0);
    return;
  }
  std::size_t top = 0;
  for (const Op& op : ops_) {
    switch (op.kind) {
      case OpKind::Const:
        std::fill_n(stack + top++ * count, count, op.value);
        break;
      case OpKind::Slot:
        // Copied rather than used in place, because a Binary op overwrites its left operand and
        // the caller's columns are const.
        std::copy_n(columns[op.slot], count, stack + top++ * count);
        break;
      case OpKind::Binary:
        --top;
        // After the decrement, `top` is the right operand's place and top - 1 the left's, which
        // receives the result.
        apply_to_rows(op.op, stack + (top - 1) * count, stack + top * count, count);
        break;
    }
  }
  std::copy_n(stack, count, out);
}

// The one-row form of evaluate_block. It has no way to report a missing value, so the caller must
// fill every slot the program reads beforehand.
double SlotProgram::evaluate_numeric(const double* slot_values) const {
  if (ops_.empty()) return 0.0;
  std::array<double, kMaxEvalStack + 1> stack;
  std::size_t top = 0;
  for (const Op& op : ops_) {
    switch (op.kind) {
      case OpKind::Const:
        stack[top++] = op.value;
        break;
      case OpKind::Slot:
        stack[top++] = slot_values[op.slot];
        break;
      case OpKind::Binary: {
        const double r = stack[--top];
        stack[top - 1] = apply_binary_operator(op.op, stack[top - 1], r);
        break;
      }
    }
  }
  return stack[0];
}

}  // namespace zeph
