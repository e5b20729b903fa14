/*
 * Reads the shape of an expression without evaluating it. ExprList, ExprMap, ExprCall and
 * AbsTraversalForExpr ask FindView for the first expression along the unwrap chain that offers the
 * wanted view, then call that view; a missing view or an answer of none becomes one error
 * diagnostic with an empty result. ExprAsKeyword takes the same path but reports failure as an
 * empty string. StaticExpr supplies a constant, which offers no views and so has no shape to read.
 */
#include "lib/vsk/expression.h"

namespace zvk::vsk {
namespace {

class StaticExpression final : public Expression,
                               public std::enable_shared_from_this<StaticExpression> {
 public:
  StaticExpression(dynval::Value v, vsk::Range rng) : val_(std::move(v)), rng_(std::move(rng)) {}
  // lock gives null when no shared_ptr holds the object, where shared_from_this would throw.
  ExpressionPtr Self() const override { return weak_from_this().lock(); }
  vsk::Range Range() const override { return rng_; }
  vsk::Range StartRange() const override { return rng_; }
  std::pair<dynval::Value, Diagnostics> Value(const EvalContextPtr&) const override {
    return {val_, {}};
  }
  std::vector<Traversal> Variables() const override { return {}; }

 private:
  dynval::Value val_;
  vsk::Range rng_;
};

// The first expression along e's unwrap chain that offers view, or null.
const Expression* FindView(const ExpressionPtr& e, ExprView view, ExpressionPtr& found) {
  // found belongs to the caller because an unwrapped expression may have no other owner; the raw
  // pointer is good only while found holds it.
  found = UnwrapExpressionUntil(e, [view](const Expression& x) { return (x.Views() & view) != 0; });
  return found.get();
}

Diagnostics Invalid(std::string detail, vsk::Range subject) {
  Diagnostics diags;
  diags.Append(
      MakeDiagnostic(DiagError, "Invalid expression", std::move(detail), std::move(subject)));
  return diags;
}

}  // namespace

ExpressionPtr StaticExpr(dynval::Value v, vsk::Range rng) {
  return std::make_shared<StaticExpression>(std::move(v), std::move(rng));
}

// e itself is tested first. The walk ends at the first match, at an expression without the unwrap
// view, or at a null result; a null e gives null.
ExpressionPtr UnwrapExpressionUntil(const ExpressionPtr& e,
                                    const std::function<bool(const Expression&)>& test) {
  ExpressionPtr cur = e;
  while (cur) {
    if (test(*cur)) return cur;
    if ((cur->Views() & kUnwrapExpressionView) == 0) return nullptr;
    cur = cur->UnwrapExpression();
  }
  return nullptr;
}

std::pair<std::vector<ExpressionPtr>, Diagnostics> ExprList(const ExpressionPtr& e) {
  ExpressionPtr found;
  if (const auto* v = FindView(e, kExprListView, found)) {
    // When the view answers none, the search does not go on to deeper expressions. The diagnostic
    // below reads e itself, so e must not be null.
    if (auto list = v->ExprList()) return {std::move(*list), {}};
  }
  return {{}, Invalid("A static list expression is required.", e->StartRange())};
}

std::pair<std::vector<KeyValuePair>, Diagnostics> ExprMap(const ExpressionPtr& e) {
  ExpressionPtr found;
  if (const auto* v = FindView(e, kExprMapView, found)) {
    if (auto pairs = v->ExprMap()) return {std::move(*pairs), {}};
  }
  return {{}, Invalid("A static map expression is required.", e->StartRange())};
}

std::pair<std::optional<StaticCall>, Diagnostics> ExprCall(const ExpressionPtr& e) {
  ExpressionPtr found;
  if (const auto* v = FindView(e, kExprCallView, found)) {
    if (auto call = v->ExprCall()) return {std::move(call), {}};
  }
  return {std::nullopt, Invalid("A static function call is required.", e->StartRange())};
}

std::pair<Traversal, Diagnostics> AbsTraversalForExpr(const ExpressionPtr& e) {
  ExpressionPtr found;
  if (const auto* v = FindView(e, kAsTraversalView, found)) {
    if (auto t = v->AsTraversal()) return {std::move(*t), {}};
  }
  // The subject here is the whole range, where the three functions above use only the start.
  return {{},
          Invalid("A single static variable reference is required: only attribute access and "
                  "indexing with constant keys. No calculations, function calls, template "
                  "expressions, etc are allowed here.",
                  e->Range())};
}

std::string ExprAsKeyword(const ExpressionPtr& e) {
  ExpressionPtr found;
  const auto* v = FindView(e, kAsTraversalView, found);
  if (v == nullptr) return "";
  std::optional<Traversal> t = v->AsTraversal();
  // A reference such as a.b has two steps and is no keyword; a single step counts only when it is
  // a root name.
  if (!t || t->size() != 1) return "";
  if (const auto* root = t->front().As<TraverseRoot>()) return root->Name;
  return "";
}

}  // namespace zvk::vsk
