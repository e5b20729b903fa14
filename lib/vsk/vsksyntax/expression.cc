/*
 * Implements how expression nodes are evaluated, torn down and viewed statically, for the node
 * kinds whose logic is short. Evaluation enters through Value, which bounds nesting per thread and
 * then calls the node's EvalValue; that evaluates children through their own Value, so each level
 * is counted. Static views read the tree without evaluating it and hand out owning pointers. Splat
 * placeholders keep one value per context: setValue must come before the evaluation that reads it,
 * and clearValue after.
 */
#include "lib/vsk/vsksyntax/expression.h"

#include <fmt/format.h>

#include <cstdint>
#include <mutex>

#include "lib/vsk/vsksyntax/eval_internal.h"
#include "lib/vsk/vsksyntax/parse_util.h"
#include "lib/vsk/vsksyntax/walk.h"

namespace zvk::vsk::vsksyntax {

using DynValue = dynval::Value;

namespace {

thread_local int eval_depth = 0;

// The children waiting for release while a tree is torn down on this thread; null when no
// teardown is running.
thread_local std::vector<ExprPtr>* pending_release = nullptr;

// Counts one nesting level for its lifetime, so every way out of Value, early return included,
// restores the count. A copy would decrement twice for one increment, hence no copying.
struct DepthGuard {
  DepthGuard() { ++eval_depth; }
  ~DepthGuard() { --eval_depth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
};

}  // namespace

void releaseLater(ExprPtr& child) {
  // Only the last owner's release destroys the child (and its children in turn); a child in the
  // node's own arena is not owned at all.
  if (!child || child.use_count() != 1) {
    child.reset();
    return;
  }
  // A nested call, made by a destructor that the loop below is running, only queues its child. For
  // a chain of three nodes the loop runs three times instead of nesting three destructors.
  if (pending_release != nullptr) {
    pending_release->push_back(std::move(child));
    return;
  }
  std::vector<ExprPtr> pending;
  pending_release = &pending;
  pending.push_back(std::move(child));
  while (!pending.empty()) {
    // Moved out before the release, because the destructor may push to `pending` and reallocate
    // it.
    ExprPtr next = std::move(pending.back());
    pending.pop_back();
    next.reset();  // its destructor adds its own children to `pending`
  }
  // `pending` is a local, so the thread's pointer to it must not outlive this call.
  pending_release = nullptr;
}

vsk::ExpressionPtr Expression::Self() const {
  std::shared_ptr<const void> owner = nodeArena::Of(this)->Owner();
  if (owner == nullptr) return nullptr;  // the arena is being destroyed
  return vsk::ExpressionPtr(std::move(owner), this);
}

ValueDiags Expression::Value(const vsk::EvalContextPtr& ctx) const {
  DepthGuard guard;
  // The guard has already counted this call: level 1000 still evaluates, level 1001 reports. The
  // stack check can stop shallower nesting too.
  if (eval_depth > kMaxEvalDepth || StackNearlyExhausted()) {
    vsk::Diagnostics diags;
    diags.Append(internal::ErrorDiag("Expression nested too deeply",
                                     eval_depth > kMaxEvalDepth
                                         ? "This expression is nested too deeply to be evaluated."
                                         : std::string(kEvalStackDetail),
                                     StartRange(), std::nullopt, SelfExpr(), ctx));
    return {dynval::DynamicVal(), std::move(diags)};
  }
  return EvalValue(ctx);
}

std::vector<vsk::Traversal> Expression::Variables() const { return vsksyntax::Variables(*this); }

// --- Literal and traversal nodes ---

ValueDiags LiteralValueExpr::EvalValue(const vsk::EvalContextPtr&) const { return {Val, {}}; }

std::optional<vsk::Traversal> LiteralValueExpr::AsTraversal() const {
  const char* name = nullptr;
  if (Val.IsNull()) {
    name = "null";
  } else if (Val.Type().IsBool() && Val.IsKnown() && !Val.IsMarked()) {
    // Null was tested first, so a null of type bool gives "null" and never reaches AsBool.
    name = Val.AsBool() ? "true" : "false";
  }
  if (name == nullptr) return std::nullopt;
  return vsk::Traversal{vsk::TraverseRoot{name, SrcRange.Compact()}};
}

ValueDiags ScopeTraversalExpr::EvalValue(const vsk::EvalContextPtr& ctx) const {
  auto [v, diags] = Traversal.TraverseAbs(ctx);
  internal::FillExprContext(diags, SelfExpr(), ctx);
  return {std::move(v), std::move(diags)};
}

ValueDiags RelativeTraversalExpr::EvalValue(const vsk::EvalContextPtr& ctx) const {
  auto [src, diags] = Source->Value(ctx);
  auto [v, rel_diags] = Traversal.TraverseRel(src);
  // Only the traversal's own diagnostics get this node as their expression; those from Source keep
  // what they came with and stay first.
  internal::FillExprContext(rel_diags, SelfExpr(), ctx);
  diags.Extend(rel_diags);
  return {std::move(v), std::move(diags)};
}

std::optional<vsk::Traversal> RelativeTraversalExpr::AsTraversal() const {
  auto [src, diags] = vsk::AbsTraversalForExpr(Source);
  if (diags.HasErrors()) return std::nullopt;
  vsk::Traversal out = src;
  const vsk::Traversal rel = Traversal.Full();
  out.insert(out.end(), rel.begin(), rel.end());
  return out;
}

// --- Static views ---

std::optional<vsk::StaticCall> FunctionCallExpr::ExprCall() const {
  // The result does not tell whether ExpandFinal is set.
  vsk::StaticCall call;
  call.Name = Name;
  call.NameRange = NameRange;
  for (const ExprPtr& a : Args) call.Arguments.push_back(ownedNode(a));
  call.ArgsRange = vsk::RangeBetween(OpenParenRange.Compact(), CloseParenRange.Compact());
  return call;
}

std::optional<std::vector<vsk::ExpressionPtr>> TupleConsExpr::ExprList() const {
  std::vector<vsk::ExpressionPtr> out;
  out.reserve(Exprs.size());
  for (const ExprPtr& e : Exprs) out.push_back(ownedNode(e));
  return out;
}

std::optional<std::vector<vsk::KeyValuePair>> ObjectConsExpr::ExprMap() const {
  std::vector<vsk::KeyValuePair> pairs;
  pairs.reserve(Items.size());
  for (const ObjectConsItem& it : Items)
    pairs.push_back({ownedNode(it.KeyExpr), ownedNode(it.ValueExpr)});
  return pairs;
}

std::optional<vsk::Traversal> ObjectConsKeyExpr::AsTraversal() const {
  if (ForceNonLiteral) return std::nullopt;
  auto [t, diags] = vsk::AbsTraversalForExpr(Wrapped);
  if (diags.HasErrors()) return std::nullopt;
  return t;
}

void ObjectConsKeyExpr::walkChildNodes(const WalkFunc& w) const {
  // A bare name used as a key is a literal, not a reference.
  if (!vsk::ExprAsKeyword(Wrapped).empty()) return;
  w(*Wrapped);
}

void ForExpr::walkChildNodes(const WalkFunc& w) const {
  // The collection is walked outside the scope: in [for x in x : x] the second x is an outer
  // reference, the last one the loop variable.
  w(*CollExpr);
  std::set<std::string> names;
  if (!KeyVar.empty()) names.insert(KeyVar);
  if (!ValVar.empty()) names.insert(ValVar);
  // The scope lives only during the call of w, so a callback must not keep its address.
  auto scoped = [&](const ExprPtr& e) {
    ChildScope scope;
    scope.LocalNames = names;
    scope.Expr = e;
    w(scope);
  };
  if (KeyExpr) scoped(KeyExpr);
  scoped(ValExpr);
  if (CondExpr) scoped(CondExpr);
}

bool TemplateExpr::IsStringLiteral() const {
  return Parts.size() == 1 && dynamic_cast<const LiteralValueExpr*>(Parts.front().get()) != nullptr;
}

// --- The splat item placeholder ---

std::shared_mutex& AnonSymbolExpr::valuesLock() const {
  static std::shared_mutex locks[16];
  // Picks a lock by address: 0x1230 and 0x1330 both give 3 and share one. Never take a second
  // placeholder's lock while holding one.
  return locks[(reinterpret_cast<uintptr_t>(this) >> 4) % 16];
}

ValueDiags AnonSymbolExpr::EvalValue(const vsk::EvalContextPtr& ctx) const {
  if (!ctx) return {dynval::DynamicVal(), {}};
  std::shared_lock lock(valuesLock());
  if (!values) return {dynval::DynamicVal(), {}};
  auto it = values->find(ctx.get());
  if (it == values->end()) return {dynval::DynamicVal(), {}};
  // The value is copied before the lock is released, since clearValue may then destroy the entry.
  return {it->second, {}};
}

void AnonSymbolExpr::setValue(const vsk::EvalContext* ctx, dynval::Value v) const {
  std::unique_lock lock(valuesLock());
  if (!values) values = std::make_unique<std::map<const vsk::EvalContext*, dynval::Value>>();
  if (ctx == nullptr) {
    // Unlocked first, so that Panic runs without holding up other placeholders on the same lock.
    lock.unlock();
    vsk::internal::Panic("can't setValue for a nil EvalContext");
  }
  (*values)[ctx] = std::move(v);
}

void AnonSymbolExpr::clearValue(const vsk::EvalContext* ctx) const {
  std::unique_lock lock(valuesLock());
  if (!values) return;
  if (ctx == nullptr) {
    lock.unlock();
    vsk::internal::Panic("can't clearValue for a nil EvalContext");
  }
  // Keys are bare addresses. A binding left behind after its context is destroyed could be read by
  // a new context at the same address. Erasing an absent key does nothing.
  values->erase(ctx);
}

}  // namespace zvk::vsk::vsksyntax
