// The syntax-independent expression interface, its optional static views, and the operations that
// read an expression's shape without evaluating it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/dynval/value.h"
#include "lib/vsk/diagnostic.h"
#include "lib/vsk/eval_context.h"
#include "lib/vsk/pos.h"
#include "lib/vsk/traversal.h"
#include "lib/vsk/tree_node.h"

namespace zvk::vsk {

class Expression;
using ExpressionPtr = std::shared_ptr<const Expression>;

// A key/value pair of a static map.
struct KeyValuePair {
  ExpressionPtr Key;
  ExpressionPtr Value;
};

// The static shape of a function call.
struct StaticCall {
  std::string Name;
  vsk::Range NameRange;
  std::vector<ExpressionPtr> Arguments;
  vsk::Range ArgsRange;  // from the opening to the closing parenthesis
};

// The optional static views an expression may offer besides evaluation (bits of
// Expression::Views).
enum ExprView : unsigned {
  kExprListView = 1,
  kExprMapView = 2,
  kExprCallView = 4,
  kAsTraversalView = 8,
  kUnwrapExpressionView = 16,
};

// An unevaluated expression of any syntax. Expressions are held by shared_ptr, so that
// diagnostics can refer to the expression that produced them. A syntax tree's expression nodes
// are its TreeNodes too; other expressions keep TreeNode's defaults.
class Expression : public TreeNode {
 public:
  ~Expression() override = default;

  // The whole expression.
  vsk::Range Range() const override = 0;
  // The part that marks its beginning: the subject when the expression as a whole is rejected.
  virtual vsk::Range StartRange() const = 0;
  // Evaluates the expression in ctx (may be null). Never raises: a failed evaluation gives error
  // diagnostics together with a placeholder value.
  virtual std::pair<dynval::Value, Diagnostics> Value(const EvalContextPtr& ctx) const = 0;
  // Every absolute variable reference, in source order, without evaluating anything.
  virtual std::vector<Traversal> Variables() const = 0;

  // This expression as a shared pointer that keeps it alive (null when it is not held by one).
  virtual ExpressionPtr Self() const { return nullptr; }

  // The static views this expression offers (ExprView bits). Each view below is asked only of an
  // expression that offers it; an offered view may still answer none.
  virtual unsigned Views() const { return 0; }
  virtual std::optional<std::vector<ExpressionPtr>> ExprList() const { return std::nullopt; }
  virtual std::optional<std::vector<KeyValuePair>> ExprMap() const { return std::nullopt; }
  virtual std::optional<StaticCall> ExprCall() const { return std::nullopt; }
  virtual std::optional<Traversal> AsTraversal() const { return std::nullopt; }
  // The expression this one wraps, or null.
  virtual ExpressionPtr UnwrapExpression() const { return nullptr; }
};

// An expression whose value is v whatever the context, with no variables.
ExpressionPtr StaticExpr(dynval::Value v, vsk::Range rng);

// Follows UnwrapExpression from e until test accepts an expression; null when none does.
ExpressionPtr UnwrapExpressionUntil(const ExpressionPtr& e,
                                    const std::function<bool(const Expression&)>& test);

// The element expressions of a static list (tuple constructor).
std::pair<std::vector<ExpressionPtr>, Diagnostics> ExprList(const ExpressionPtr& e);
// The key/value expressions of a static map (object constructor).
std::pair<std::vector<KeyValuePair>, Diagnostics> ExprMap(const ExpressionPtr& e);
// The static shape of a function call; none with a diagnostic when e is not one.
std::pair<std::optional<StaticCall>, Diagnostics> ExprCall(const ExpressionPtr& e);
// The single static variable reference e stands for.
std::pair<Traversal, Diagnostics> AbsTraversalForExpr(const ExpressionPtr& e);
// The name of a bare keyword (a one-step traversal), or the empty string.
std::string ExprAsKeyword(const ExpressionPtr& e);

}  // namespace zvk::vsk
