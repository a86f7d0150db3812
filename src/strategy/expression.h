// The condition language of strategy documents: tokenizer, recursive-descent parser, evaluation against a value
// map, and a compiled form that reads its operands from a slot array by index for per-bar loops.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace zeph {

enum class BinaryOperator : std::uint8_t {
  Greater,
  Less,
  GreaterEqual,
  LessEqual,
  Equal,
  NotEqual,
  And,
  Or,
  Add,
  Subtract,
  Multiply,
  Divide,
  Modulo,
};

std::string_view binary_operator_symbol(BinaryOperator op);

// Absolute tolerance of == and != : the gap between 1.0 and the next double.
inline constexpr double kExpressionEps = 2.220446049250313e-16;

struct ParseError {
  enum class Kind : std::uint8_t { InvalidSyntax, UnknownFeature };
  Kind kind = Kind::InvalidSyntax;
  std::string text;  // the message, or the unknown name

  static ParseError invalid_syntax(std::string m) { return {Kind::InvalidSyntax, std::move(m)}; }
  static ParseError unknown_feature(std::string name) { return {Kind::UnknownFeature, std::move(name)}; }

  // "Invalid syntax: {}" / "Unknown feature: {}"
  std::string display() const;
  // InvalidSyntax("Empty expression") / UnknownFeature("x")
  std::string debug() const;

  bool operator==(const ParseError&) const = default;
};

// Limits that keep hostile or generated texts from exhausting the stack: parentheses and unary minus together may
// nest this deep, and evaluation may hold at most kMaxEvalStack pending operands. Beyond either the text is
// refused as invalid syntax.
inline constexpr std::size_t kMaxExpressionNesting = 128;
inline constexpr std::size_t kMaxEvalStack = 512;

// An immutable expression tree, stored flat in post-order (children before their parent, left before right), so
// that every walk is a loop and no depth of left-leaning chains ("a + b + c + ...") can overflow the stack.
class Expression {
 public:
  enum class NodeKind : std::uint8_t { Feature, Number, Binary, Group };
  struct Node {
    NodeKind kind = NodeKind::Number;
    BinaryOperator op = BinaryOperator::Add;  // Binary only
    std::uint32_t left = 0;                   // Binary: left child; Group: the child
    std::uint32_t right = 0;                  // Binary: right child
    double value = 0.0;                       // Number only
    std::string name;                         // Feature only
  };

  std::span<const Node> nodes() const { return nodes_; }
  std::uint32_t root() const { return static_cast<std::uint32_t>(nodes_.size() - 1); }
  const Node& node(std::uint32_t i) const { return nodes_[i]; }
  // Largest number of operands pending at once while evaluating in post-order.
  std::size_t stack_depth() const { return stack_depth_; }

  // A readable rendering of the tree, fully parenthesised: Binary as "(l op r)", Group as "[x]", unary minus as
  // "(0 - x)". For tests and diagnostics.
  std::string to_debug_string() const;

 private:
  friend class ExpressionBuilder;
  std::vector<Node> nodes_;
  std::size_t stack_depth_ = 0;
};

// Value map for evaluation by name: exact, case-sensitive names; lookups by string_view without allocating.
struct ValueMapHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using ValueMap = std::unordered_map<std::string, double, ValueMapHash, std::equal_to<>>;

// Stateless operations of the language.
namespace ExpressionParser {

// Splits a text into tokens; fails on a lone '=', '!', '&' or '|', and on a text without tokens.
std::expected<std::vector<std::string>, ParseError> tokenize(std::string_view text);
// Parses a whole condition text. Every failure is InvalidSyntax.
std::expected<Expression, ParseError> parse(std::string_view text);
// The expression as a condition (value != 0, NaN true). The only error is UnknownFeature, for the leftmost
// name missing from the map: both operands are always evaluated, left first.
std::expected<bool, ParseError> evaluate(const Expression& expr, const ValueMap& values);
std::expected<double, ParseError> evaluate_numeric(const Expression& expr, const ValueMap& values);
// Adds the name of every Feature node, left before right.
void collect_features(const Expression& expr, std::unordered_set<std::string>& names);

}  // namespace ExpressionParser

// The result of one operator on two numbers, as evaluate_numeric computes it.
double apply_binary_operator(BinaryOperator op, double l, double r);

// An expression compiled against slots: each distinct name is resolved once to a slot index, and evaluation
// reads a caller-filled array of doubles. The caller decides which slots are missing on a bar; since evaluation
// never short-circuits, a condition fails exactly when any slot it names is missing.
class SlotProgram {
 public:
  // resolve(name) gives the slot of a name; called once per Feature node.
  static SlotProgram compile(const Expression& expr, const std::function<std::uint32_t(std::string_view)>& resolve);

  // Distinct slots the expression reads, in order of first appearance (left to right).
  std::span<const std::uint32_t> slots() const { return slots_; }
  double evaluate_numeric(const double* slot_values) const;
  bool evaluate(const double* slot_values) const { return evaluate_numeric(slot_values) != 0.0; }
  // evaluate_numeric for `count` rows at once, an operator at a time over all of them: slot s of row k is
  // columns[s][k], and row k's value goes to out[k]. `stack` holds stack_depth() * count values.
  void evaluate_block(const double* const* columns, std::size_t count, double* out, double* stack) const;
  // The most operands the evaluation holds at once.
  std::size_t stack_depth() const { return depth_; }

 private:
  enum class OpKind : std::uint8_t { Const, Slot, Binary };
  struct Op {
    OpKind kind;
    BinaryOperator op;
    std::uint32_t slot;
    double value;
  };
  std::vector<Op> ops_;
  std::vector<std::uint32_t> slots_;
  std::size_t depth_ = 0;
};

}  // namespace zeph
