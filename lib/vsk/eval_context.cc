/*
 * Makes a child scope that owns a share of its parent, so the parent lives at least as long as the
 * child.
 */
#include "lib/vsk/eval_context.h"

#include <cstdio>
#include <cstdlib>

namespace zvk::vsk {

std::shared_ptr<EvalContext> EvalContext::NewChild() const {
  EvalContextPtr self = weak_from_this().lock();
  if (!self) {
    std::fputs("vsk: NewChild on an EvalContext not held by a shared_ptr\n", stderr);
    std::abort();
  }
  auto child = std::make_shared<EvalContext>();
  child->parent_ = std::move(self);
  return child;
}

}  // namespace zvk::vsk
