// Generic walks over native syntax trees, and the variable references of an expression.
#pragma once

#include <functional>
#include <vector>

#include "lib/vsk/diagnostic.h"
#include "lib/vsk/traversal.h"
#include "lib/vsk/vsksyntax/expression.h"

namespace zvk::vsk::vsksyntax {

// Called on entering and on leaving each node of a Walk.
class Walker {
 public:
  virtual ~Walker() = default;
  virtual vsk::Diagnostics Enter(const Node& n) = 0;
  virtual vsk::Diagnostics Exit(const Node& n) = 0;
};

using VisitFunc = std::function<vsk::Diagnostics(const Node&)>;

// Calls fn on node and then, depth first in child order, on every descendant; gives all their
// diagnostics in that order. The walk keeps its own stack, so deep trees are fine.
vsk::Diagnostics VisitAll(const Node& node, const VisitFunc& fn);

// Enter on the node, then a Walk of each child in order, then Exit; all diagnostics in the order
// they arose.
vsk::Diagnostics Walk(const Node& node, Walker& w);

// Every variable reference (ScopeTraversalExpr) in walk order, except those whose root name is a
// local name of an enclosing ChildScope (a for expression's own variables).
std::vector<vsk::Traversal> Variables(const Expression& expr);

}  // namespace zvk::vsk::vsksyntax
