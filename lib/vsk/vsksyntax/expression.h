// The native-syntax expression tree. The parser builds these nodes (and tests may build them by
// hand); each is an Expression of package vsk, so the rest of the system evaluates them without
// naming a node type. Nodes live in arenas (node_arena.h) and are made with newNode; a pointer to
// a node shares ownership of its whole arena. A child pointer inside a finished tree owns nothing:
// code that keeps a child beyond the tree copies it with ownedNode (the static views, Self and the
// syntax-independent records already hand out owning pointers). Nodes are not changed once
// built, except for the per-context item table of AnonSymbolExpr, which has its own lock.
#pragma once

#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lib/dynval/function.h"
#include "lib/dynval/value.h"
#include "lib/vsk/diagnostic.h"
#include "lib/vsk/eval_context.h"
#include "lib/vsk/expression.h"
#include "lib/vsk/pos.h"
#include "lib/vsk/traversal.h"
#include "lib/vsk/vsksyntax/index_iterator.h"
#include "lib/vsk/vsksyntax/node_arena.h"
#include "lib/vsk/vsksyntax/node_range.h"
#include "lib/vsk/vsksyntax/node_traversal.h"
#include "lib/vsk/vsksyntax/token.h"

namespace zvk::vsk::vsksyntax {

// Node (node_arena.h) is vsk::TreeNode: walkChildNodes calls w once for each direct child, in the
// node's fixed order; nodeBytes gives sizeof of the final class (an arena steps through its nodes
// by it); sealChildren makes the node's pointers to nodes of the arena that arena owns non-owning
// (sealChild).
using WalkFunc = vsk::ChildWalkFunc;

using ValueDiags = std::pair<dynval::Value, vsk::Diagnostics>;

// How deeply evaluations of native expressions may nest on one thread; deeper trees are reported
// instead of exhausting the stack.
inline constexpr int kMaxEvalDepth = 1000;

// A native expression node.
class Expression : public vsk::Expression {
 public:
  // Every native node class tells its own size and children.
  size_t nodeBytes() const override = 0;
  void walkChildNodes(const WalkFunc& w) const override = 0;
  // The node's range (Span in full).
  vsk::Range Range() const final { return Span(); }
  // The node's range as the tree keeps it.
  virtual nodeRange Span() const = 0;
  // Evaluates the node (EvalValue) within the nesting bound.
  ValueDiags Value(const vsk::EvalContextPtr& ctx) const final;
  // The variables walk over this node.
  std::vector<vsk::Traversal> Variables() const override;
  // A pointer that shares ownership of the node's arena.
  vsk::ExpressionPtr Self() const final;

 protected:
  virtual ValueDiags EvalValue(const vsk::EvalContextPtr& ctx) const = 0;
  // This node as a shared pointer, for the Expression field of diagnostics.
  vsk::ExpressionPtr SelfExpr() const { return Self(); }
};
using ExprPtr = std::shared_ptr<const Expression>;
// A node's pointer to one child expression (8 bytes; see nodeChild).
using ExprChild = nodeChild<const Expression>;
// A node's list of child expressions (8 bytes and an array in the arena; see nodeList).
using ExprChildren = nodeList<const Expression>;

// Hands a child over to be released after the node being destroyed, so that tearing down a deep
// tree runs as a loop instead of one nested destructor call per level.
void releaseLater(ExprPtr& child);
inline void releaseOne(ExprPtr& child) { releaseLater(child); }
inline void releaseOne(std::vector<ExprPtr>& children) {
  for (ExprPtr& c : children) releaseLater(c);
}
template <class... Children>
void releaseChildren(Children&... children) {
  (releaseOne(children), ...);
}
template <class T>
void sealOne(const arenaOwner& arena, std::shared_ptr<T>& child) {
  sealChild(arena, child);
}
template <class T>
void sealOne(const arenaOwner& arena, std::vector<std::shared_ptr<T>>& children) {
  for (std::shared_ptr<T>& c : children) sealChild(arena, c);
}
template <class... Children>
void sealAll(const arenaOwner& arena, Children&... children) {
  (sealOne(arena, children), ...);
}

// A constant.
class LiteralValueExpr final : public Expression {
 public:
  size_t nodeBytes() const override { return sizeof(*this); }
  size_t destroyPlaced() override { return destroyPlacedAs(this); }
  unsigned Views() const override { return vsk::kAsTraversalView; }
  dynval::Value Val;
  placedRange SrcRange;

  LiteralValueExpr() = default;
  LiteralValueExpr(dynval::Value val, nodeRange src) : Val(std::move(val)), SrcRange(src) {}
  nodeRange Span() const override { return SrcRange.Compact(); }
  vsk::Range StartRange() const override { return SrcRange; }
  void walkChildNodes(const WalkFunc&) const override {}
  // The keywords null, true and false as one-step traversals; none for other literals.
  std::optional<vsk::Traversal> AsTraversal() const override;

 protected:
  ValueDiags EvalValue(const vsk::EvalContextPtr& ctx) const override;
};

// A variable reference: an absolute traversal.
class ScopeTraversalExpr final : public Expression {
 public:
  size_t nodeBytes() const override { return sizeof(*this); }
  size_t destroyPlaced() override { return destroyPlacedAs(this); }
  unsigned Views() const override { return vsk::kAsTraversalView; }
  nodeTraversal Traversal;  // steps kept in the node's arena
  placedRange SrcRange;

  ScopeTraversalExpr() = default;
  // No steps yet (the parser adds them once it has read them all).
  explicit ScopeTraversalExpr(const nodeRange& src) : SrcRange(src) {}
  ScopeTraversalExpr(const vsk::Traversal& t, nodeRange src) : Traversal(t), SrcRange(src) {}
  nodeRange Span() const override { return SrcRange.Compact(); }
  vsk::Range StartRange() const override { return SrcRange; }
  void walkChildNodes(const WalkFunc&) const override {}
  std::optional<vsk::Traversal> AsTraversal() const override { return Traversal.Full(); }

 protected:
  ValueDiags EvalValue(const vsk::EvalContextPtr& ctx) const override;
};

// A relative traversal applied to the value of another expression.
class RelativeTraversalExpr final : public Expression {
 public:
  size_t nodeBytes() const override { return sizeof(*this); }
  size_t destroyPlaced() override { return destroyPlacedAs(this); }
  unsigned Views() const override { return vsk::kAsTraversalView; }
  ExprChild Source;
  nodeTraversal Traversal;  // steps kept in the node's arena
  placedRange SrcRange;

  RelativeTraversalExpr() = default;
  RelativeTraversalExpr(ExprPtr source, const vsk::Traversal& t, nodeRange src)
      : Source(std::move(source)), Traversal(t), SrcRange(src) {}
  nodeRange Span() const override { return SrcRange.Compact(); }
  vsk::Range StartRange() const override { return SrcRange; }
  void walkChildNodes(const WalkFunc& w) const override { w(*Source); }
  std::optional<vsk::Traversal> AsTraversal() const override;

 protected:
  ValueDiags EvalValue(const vsk::EvalContextPtr& ctx) const override;
};

// An expression in parentheses.
class ParenthesesExpr final : public Expression {
 public:
  size_t nodeBytes() const override { return sizeof(*this); }
  size_t destroyPlaced() override { return destroyPlacedAs(this); }
  ExprChild Expression;
  placedRange SrcRange;  // from the opening to the closing parenthesis

  ParenthesesExpr() = default;
  ParenthesesExpr(ExprPtr e, nodeRange src) : Expression(std::move(e)), SrcRange(src) {}
  nodeRange Span() const override { return SrcRange.Compact(); }
  vsk::Range StartRange() const override { return Expression->StartRange(); }
  void walkChildNodes(const WalkFunc& w) const override { w(*Expression); }
  std::vector<vsk::Traversal> Variables() const override { return Expression->Variables(); }

 protected:
  ValueDiags EvalValue(const vsk::EvalContextPtr& ctx) const override {
    return Expression->Value(ctx);
  }
};

// Stands where an expression could not be parsed: every evaluation gives Placeholder and the
// parse errors again.
class ExprSyntaxError final : public Expression {
 public:
  size_t nodeBytes() const override { return sizeof(*this); }
  size_t destroyPlaced() override { return destroyPlacedAs(this); }
  dynval::Value Placeholder;
  vsk::Diagnostics ParseDiags;
  placedRange SrcRange;

  ExprSyntaxError() = default;
  ExprSyntaxError(dynval::Value placeholder, vsk::Diagnostics diags, nodeRange src)
      : Placeholder(std::move(placeholder)), ParseDiags(std::move(diags)), SrcRange(src) {}
  nodeRange Span() const override { return SrcRange.Compact(); }
  vsk::Range StartRange() const override { return SrcRange; }
  void walkChildNodes(const WalkFunc&) const override {}

 protected:
  ValueDiags EvalValue(const vsk::EvalContextPtr&) const override {
    return {Placeholder, ParseDiags};
  }
};

// A function call. Name may hold namespaces joined with "::"; ExpandFinal says the last argument
// was followed by "...". Diagnostics about a call of a function that was found carry a
// std::shared_ptr<const functionCallDiagExtra> as Extra (one record per evaluation, shared);
// "Call to unknown function" diagnostics carry a functionCallUnknown.
class FunctionCallExpr final : public Expression {
 public:
  size_t nodeBytes() const override { return sizeof(*this); }
  size_t destroyPlaced() override { return destroyPlacedAs(this); }
  unsigned Views() const override { return vsk::kExprCallView; }
  std::string Name;
  ExprChildren Args;
  bool ExpandFinal = false;
  placedRange NameRange;
  placedRange OpenParenRange;
  placedRange CloseParenRange;

  nodeRange Span() const override {
    return RangeBetween(NameRange.Compact(), CloseParenRange.Compact());
  }
  vsk::Range StartRange() const override {
    return vsk::RangeBetween(NameRange.Compact(), OpenParenRange.Compact());
  }
  void walkChildNodes(const WalkFunc& w) const override {
    for (size_t i = 0; i < Args.size(); ++i) w(*Args.get(i));
  }
  std::optional<vsk::StaticCall> ExprCall() const override;

 protected:
  ValueDiags EvalValue(const vsk::EvalContextPtr& ctx) const override;
};

// The diagnostic Extra of every diagnostic about a call of a function that was found.
class functionCallDiagExtra {
 public:
  explicit functionCallDiagExtra(std::string name) : calledFunctionName(std::move(name)) {}
  const std::string& CalledFunctionName() const { return calledFunctionName; }
  // The error the function's call gave, once it failed; null before.
  const zvk::Error* FunctionCallError() const {
    return functionCallError ? &*functionCallError : nullptr;
  }

  std::string calledFunctionName;
  std::optional<zvk::Error> functionCallError;
};

// The diagnostic Extra of every "Call to unknown function" diagnostic.
class functionCallUnknown {
 public:
  functionCallUnknown(std::string n, std::string ns)
      : name(std::move(n)), namespace_(std::move(ns)) {}
  const std::string& CalledFunctionName() const { return name; }
  const std::string& CalledFunctionNamespace() const { return namespace_; }

  std::string name;
  std::string namespace_;  // up to and including the last "::", or empty
};

// condition ? true result : false result.
class ConditionalExpr final : public Expression {
 public:
  size_t nodeBytes() const override { return sizeof(*this); }
  size_t destroyPlaced() override { return destroyPlacedAs(this); }
  ExprChild Condition;
  ExprChild TrueResult;
  ExprChild FalseResult;
  placedRange SrcRange;

  nodeRange Span() const override { return SrcRange.Compact(); }
  vsk::Range StartRange() const override { return Condition->StartRange(); }
  void walkChildNodes(const WalkFunc& w) const override {
    w(*Condition);
    w(*TrueResult);
    w(*FalseResult);
  }

 protected:
  ValueDiags EvalValue(const vsk::EvalContextPtr& ctx) const override;
};

// The explanation of why two conditional arms cannot share a type (no final full stop).
std::string describeConditionalTypeMismatch(const dynval::Type& t, const dynval::Type& f);

// collection[key] with a computed key.
class IndexExpr final : public Expression {
 public:
  size_t nodeBytes() const override { return sizeof(*this); }
  size_t destroyPlaced() override { return destroyPlacedAs(this); }
  ExprChild Collection;
  ExprChild Key;
  placedRange SrcRange;
  placedRange OpenRange;
  placedRange BracketRange;  // from "[" to "]"

  nodeRange Span() const override { return SrcRange.Compact(); }
  vsk::Range StartRange() const override { return OpenRange; }
  void walkChildNodes(const WalkFunc& w) const override {
    w(*Collection);
    w(*Key);
  }

 protected:
  ValueDiags EvalValue(const vsk::EvalContextPtr& ctx) const override;
};

// [a, b, ...]
class TupleConsExpr final : public Expression {
 public:
  size_t nodeBytes() const override { return sizeof(*this); }
  size_t destroyPlaced() override { return destroyPlacedAs(this); }
  unsigned Views() const override { return vsk::kExprListView; }
  ExprChildren Exprs;
  placedRange SrcRange;
  placedRange OpenRange;

  nodeRange Span() const override { return SrcRange.Compact(); }
  vsk::Range StartRange() const override { return OpenRange; }
  void walkChildNodes(const WalkFunc& w) const override {
    for (size_t i = 0; i < Exprs.size(); ++i) w(*Exprs.get(i));
  }
  std::optional<std::vector<vsk::ExpressionPtr>> ExprList() const override;

 protected:
  ValueDiags EvalValue(const vsk::EvalContextPtr& ctx) const override;
};

struct ObjectConsItem {
  ExprPtr KeyExpr;  // an ObjectConsKeyExpr from the parser
  ExprPtr ValueExpr;
};

// The items of an object constructor, as one list of child expressions in the node's arena (each
// item's key, then its value) instead of a heap vector of pairs of shared pointers. An item is
// read as an ObjectConsItem by value, whose pointers read as a node's children do (see nodeList).
// Exists only inside a node made by newNode.
class objectConsItems {
 public:
  using const_iterator = indexIterator<objectConsItems, ObjectConsItem>;
  using iterator = const_iterator;
  using value_type = ObjectConsItem;

  objectConsItems() = default;
  objectConsItems(const objectConsItems&) = delete;
  objectConsItems& operator=(const objectConsItems&) = delete;
  // Holds items instead of those held before.
  objectConsItems& operator=(std::span<const ObjectConsItem> items) {
    exprs_.assignEach(2 * items.size(), [items](size_t i) -> const ExprPtr& {
      return i % 2 == 0 ? items[i / 2].KeyExpr : items[i / 2].ValueExpr;
    });
    return *this;
  }
  objectConsItems& operator=(const std::vector<ObjectConsItem>& items) {
    return *this = std::span<const ObjectConsItem>(items);
  }

  size_t size() const { return exprs_.size() / 2; }
  bool empty() const { return exprs_.empty(); }
  // The item at i < size().
  ObjectConsItem operator[](size_t i) const { return {exprs_[2 * i], exprs_[2 * i + 1]}; }
  // The key and the value of the item at i < size(), as plain pointers.
  const Expression* key(size_t i) const { return exprs_.get(2 * i); }
  const Expression* value(size_t i) const { return exprs_.get(2 * i + 1); }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

 private:
  ExprChildren exprs_;
};

// { key = value, ... }
class ObjectConsExpr final : public Expression {
 public:
  size_t nodeBytes() const override { return sizeof(*this); }
  size_t destroyPlaced() override { return destroyPlacedAs(this); }
  unsigned Views() const override { return vsk::kExprMapView; }
  objectConsItems Items;
  placedRange SrcRange;
  placedRange OpenRange;

  nodeRange Span() const override { return SrcRange.Compact(); }
  vsk::Range StartRange() const override { return OpenRange; }
  void walkChildNodes(const WalkFunc& w) const override {
    for (size_t i = 0; i < Items.size(); ++i) {
      w(*Items.key(i));
      w(*Items.value(i));
    }
  }
  std::optional<std::vector<vsk::KeyValuePair>> ExprMap() const override;

 protected:
  ValueDiags EvalValue(const vsk::EvalContextPtr& ctx) const override;
};

// The wrapper around every object key: decides whether a bare name is a literal key or a
// reference (ForceNonLiteral: the key was written in parentheses).
class ObjectConsKeyExpr final : public Expression {
 public:
  size_t nodeBytes() const override { return sizeof(*this); }
  size_t destroyPlaced() override { return destroyPlacedAs(this); }
  unsigned Views() const override { return vsk::kAsTraversalView | vsk::kUnwrapExpressionView; }
  ExprChild Wrapped;
  bool ForceNonLiteral = false;

  ObjectConsKeyExpr() = default;
  ObjectConsKeyExpr(ExprPtr wrapped, bool force_non_literal)
      : Wrapped(std::move(wrapped)), ForceNonLiteral(force_non_literal) {}
  nodeRange Span() const override { return Wrapped->Span(); }
  vsk::Range StartRange() const override { return Wrapped->StartRange(); }
  void walkChildNodes(const WalkFunc& w) const override;
  std::optional<vsk::Traversal> AsTraversal() const override;
  vsk::ExpressionPtr UnwrapExpression() const override { return ownedNode(Wrapped); }

 protected:
  ValueDiags EvalValue(const vsk::EvalContextPtr& ctx) const override;
};

// [for k, v in coll : val if cond] and {for k, v in coll : key => val... if cond}.
class ForExpr final : public Expression {
 public:
  size_t nodeBytes() const override { return sizeof(*this); }
  size_t destroyPlaced() override { return destroyPlacedAs(this); }
  std::string KeyVar;  // empty when only one variable is declared
  std::string ValVar;
  ExprChild CollExpr;
  ExprChild KeyExpr;  // null for a tuple result
  ExprChild ValExpr;
  ExprChild CondExpr;  // null without an if clause
  bool Group = false;
  placedRange SrcRange;
  placedRange OpenRange;
  placedRange CloseRange;

  nodeRange Span() const override { return SrcRange.Compact(); }
  vsk::Range StartRange() const override { return OpenRange; }
  void walkChildNodes(const WalkFunc& w) const override;

 protected:
  ValueDiags EvalValue(const vsk::EvalContextPtr& ctx) const override;
};

// The placeholder for the current element inside a splat's Each; holds one value per evaluation
// context (by identity). The table is made on first use and guarded by one of a few locks shared
// by all placeholders, so that a tree's many placeholders stay small.
class AnonSymbolExpr final : public Expression {
 public:
  size_t nodeBytes() const override { return sizeof(*this); }
  size_t destroyPlaced() override { return destroyPlacedAs(this); }
  placedRange SrcRange;

  AnonSymbolExpr() = default;
  explicit AnonSymbolExpr(nodeRange src) : SrcRange(src) {}
  nodeRange Span() const override { return SrcRange.Compact(); }
  vsk::Range StartRange() const override { return SrcRange; }
  void walkChildNodes(const WalkFunc&) const override {}

  // Binds v for ctx (ctx must not be null).
  void setValue(const vsk::EvalContext* ctx, dynval::Value v) const;
  // Removes the binding for ctx.
  void clearValue(const vsk::EvalContext* ctx) const;

 protected:
  ValueDiags EvalValue(const vsk::EvalContextPtr& ctx) const override;

 private:
  // The lock that guards values.
  std::shared_mutex& valuesLock() const;
  mutable std::unique_ptr<std::map<const vsk::EvalContext*, dynval::Value>> values;
};

// source[*].rest or source.*.rest
class SplatExpr final : public Expression {
 public:
  size_t nodeBytes() const override { return sizeof(*this); }
  size_t destroyPlaced() override { return destroyPlacedAs(this); }
  ExprChild Source;
  ExprChild Each;
  nodeChild<const AnonSymbolExpr> Item;
  placedRange SrcRange;
  placedRange MarkerRange;

  nodeRange Span() const override { return SrcRange.Compact(); }
  vsk::Range StartRange() const override { return MarkerRange; }
  void walkChildNodes(const WalkFunc& w) const override {
    w(*Source);
    w(*Each);
  }

 protected:
  ValueDiags EvalValue(const vsk::EvalContextPtr& ctx) const override;
};

// One operator's meaning.
struct Operation {
  dynval::Function Impl;
  dynval::Type Type;
  // Logical or and and only: decides the result from one operand where it can; gives the absent
  // value to make no decision.
  std::function<ValueDiags(const dynval::Value& lhs, const dynval::Value& rhs,
                           const vsk::Diagnostics& lhs_diags, const vsk::Diagnostics& rhs_diags)>
      ShortCircuit;
};

const Operation* OpLogicalOr();
const Operation* OpLogicalAnd();
const Operation* OpLogicalNot();
const Operation* OpEqual();
const Operation* OpNotEqual();
const Operation* OpGreaterThan();
const Operation* OpGreaterThanOrEqual();
const Operation* OpLessThan();
const Operation* OpLessThanOrEqual();
const Operation* OpAdd();
const Operation* OpSubtract();
const Operation* OpMultiply();
const Operation* OpDivide();
const Operation* OpModulo();
const Operation* OpNegate();

// The binary operator precedence levels, lowest first; every level maps a token kind to its
// operation. All binary operators are left-associative.
const std::vector<std::map<TokenType, const Operation*>>& binaryOps();

class BinaryOpExpr final : public Expression {
 public:
  size_t nodeBytes() const override { return sizeof(*this); }
  size_t destroyPlaced() override { return destroyPlacedAs(this); }
  ExprChild LHS;
  const Operation* Op = nullptr;
  ExprChild RHS;
  placedRange SrcRange;

  BinaryOpExpr() = default;
  BinaryOpExpr(ExprPtr lhs, const Operation* op, ExprPtr rhs, nodeRange src)
      : LHS(std::move(lhs)), Op(op), RHS(std::move(rhs)), SrcRange(src) {}
  nodeRange Span() const override { return SrcRange.Compact(); }
  // The left operand's start; a chain of operators is gone down in a loop.
  vsk::Range StartRange() const override;
  void walkChildNodes(const WalkFunc& w) const override {
    w(*LHS);
    w(*RHS);
  }

 protected:
  // A chain of operators (left operands that are operator nodes themselves, as a flat "1 + 2 + 3"
  // gives) is evaluated in a loop, so that a long chain does not nest evaluation.
  ValueDiags EvalValue(const vsk::EvalContextPtr& ctx) const override;

 private:
  // The result of this operator for the left operand's value and diagnostics.
  ValueDiags apply(ValueDiags lhs, const vsk::EvalContextPtr& ctx) const;
};

class UnaryOpExpr final : public Expression {
 public:
  size_t nodeBytes() const override { return sizeof(*this); }
  size_t destroyPlaced() override { return destroyPlacedAs(this); }
  const Operation* Op = nullptr;
  ExprChild Val;
  placedRange SrcRange;
  placedRange SymbolRange;

  UnaryOpExpr() = default;
  UnaryOpExpr(const Operation* op, ExprPtr val, nodeRange src, nodeRange symbol)
      : Op(op), Val(std::move(val)), SrcRange(src), SymbolRange(symbol) {}
  nodeRange Span() const override { return SrcRange.Compact(); }
  vsk::Range StartRange() const override { return SymbolRange; }
  void walkChildNodes(const WalkFunc& w) const override { w(*Val); }

 protected:
  ValueDiags EvalValue(const vsk::EvalContextPtr& ctx) const override;
};

// A string template: the parts' string forms concatenated.
class TemplateExpr final : public Expression {
 public:
  size_t nodeBytes() const override { return sizeof(*this); }
  size_t destroyPlaced() override { return destroyPlacedAs(this); }
  ExprChildren Parts;  // never empty
  placedRange SrcRange;

  nodeRange Span() const override { return SrcRange.Compact(); }
  vsk::Range StartRange() const override { return Parts.front()->StartRange(); }
  void walkChildNodes(const WalkFunc& w) const override {
    for (size_t i = 0; i < Parts.size(); ++i) w(*Parts.get(i));
  }
  // One part that is a literal: plain text without interpolation or directive.
  bool IsStringLiteral() const;

 protected:
  ValueDiags EvalValue(const vsk::EvalContextPtr& ctx) const override;
};

// A template's for directive: joins the elements of the tuple its for expression gives.
class TemplateJoinExpr final : public Expression {
 public:
  size_t nodeBytes() const override { return sizeof(*this); }
  size_t destroyPlaced() override { return destroyPlacedAs(this); }
  ExprChild Tuple;

  TemplateJoinExpr() = default;
  explicit TemplateJoinExpr(ExprPtr tuple) : Tuple(std::move(tuple)) {}
  nodeRange Span() const override { return Tuple->Span(); }
  vsk::Range StartRange() const override { return Tuple->StartRange(); }
  void walkChildNodes(const WalkFunc& w) const override { w(*Tuple); }

 protected:
  ValueDiags EvalValue(const vsk::EvalContextPtr& ctx) const override;
};

// A template of exactly one interpolation: the interpolated value itself, unconverted.
class TemplateWrapExpr final : public Expression {
 public:
  size_t nodeBytes() const override { return sizeof(*this); }
  size_t destroyPlaced() override { return destroyPlacedAs(this); }
  ExprChild Wrapped;
  placedRange SrcRange;

  TemplateWrapExpr() = default;
  TemplateWrapExpr(ExprPtr wrapped, nodeRange src) : Wrapped(std::move(wrapped)), SrcRange(src) {}
  nodeRange Span() const override { return SrcRange.Compact(); }
  vsk::Range StartRange() const override { return SrcRange; }
  void walkChildNodes(const WalkFunc& w) const override { w(*Wrapped); }

 protected:
  ValueDiags EvalValue(const vsk::EvalContextPtr& ctx) const override {
    return Wrapped->Value(ctx);
  }
};

// Made only during walks: an expression with names bound locally for it (a for expression's key,
// value and condition).
class ChildScope final : public Node {
 public:
  size_t nodeBytes() const override { return sizeof(*this); }
  size_t destroyPlaced() override { return destroyPlacedAs(this); }
  std::set<std::string> LocalNames;
  ExprPtr Expr;

  vsk::Range Range() const override { return Expr->Range(); }
  void walkChildNodes(const WalkFunc& w) const override { w(*Expr); }
};

}  // namespace zvk::vsk::vsksyntax
