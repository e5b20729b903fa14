// Helpers shared by the evaluation code of the expression nodes.
#pragma once

#include <any>
#include <optional>
#include <string>

#include "lib/vsk/diagnostic.h"
#include "lib/vsk/eval_context.h"
#include "lib/vsk/expression.h"
#include "lib/vsk/pos.h"
#include "lib/vsk/vsksyntax/node_arena.h"

namespace zvk::vsk::vsksyntax::internal {

// An error diagnostic with every field a node's evaluation may fill.
inline vsk::Diagnostic ErrorDiag(std::string summary, std::string detail,
                                 std::optional<vsk::Range> subject,
                                 std::optional<vsk::Range> context, vsk::ExpressionPtr expr,
                                 vsk::EvalContextPtr ctx, std::any extra = {}) {
  vsk::Diagnostic d = vsk::MakeDiagnostic(vsk::DiagError, std::move(summary), std::move(detail),
                                          std::move(subject), std::move(context));
  d.Expression = ownedNode(expr);
  d.EvalContext = std::move(ctx);
  d.Extra = std::move(extra);
  return d;
}

// Gives every diagnostic whose Expression is still empty expr and ctx (the innermost expression
// wins).
inline void FillExprContext(const vsk::Diagnostics& diags, const vsk::ExpressionPtr& expr,
                            const vsk::EvalContextPtr& ctx) {
  for (const vsk::DiagnosticPtr& d : diags) {
    if (!d->Expression) {
      d->Expression = ownedNode(expr);
      d->EvalContext = ctx;
    }
  }
}

// A fresh child of ctx, or a fresh root context when ctx is null.
std::shared_ptr<vsk::EvalContext> ChildContext(const vsk::EvalContextPtr& ctx);

}  // namespace zvk::vsk::vsksyntax::internal
