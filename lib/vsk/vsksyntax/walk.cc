/*
 * Walks a syntax tree depth first on a heap stack of frames, one for each node entered and not yet
 * left. MakeFrame gathers a node's children once, after Enter has run on it, and the loop in Walk
 * then takes them one by one and calls Exit when none are left. VisitAll and Variables are walkers
 * run by this loop; Variables also tracks which local names are in force.
 */
#include "lib/vsk/vsksyntax/walk.h"

#include <memory>
#include <set>
#include <string>

namespace zvk::vsk::vsksyntax {
namespace {

// One node on the explicit walk stack with its children. ChildScope nodes live only during the
// walkChildNodes callback, so the walk keeps its own copies of them.
struct Frame {
  const Node* node = nullptr;
  std::vector<const Node*> children;
  // Held by pointer so that the copies keep their addresses when the stack grows and moves its
  // frames; children points at them.
  std::vector<std::unique_ptr<ChildScope>> owned;
  size_t next = 0;
};

Frame MakeFrame(const Node& n) {
  Frame f;
  f.node = &n;
  n.walkChildNodes([&f](const Node& child) {
    if (const auto* scope = dynamic_cast<const ChildScope*>(&child)) {
      f.owned.push_back(std::make_unique<ChildScope>(*scope));
      f.children.push_back(f.owned.back().get());
    } else {
      f.children.push_back(&child);
    }
  });
  return f;
}

class variablesWalker final : public Walker {
 public:
  explicit variablesWalker(std::vector<vsk::Traversal>* out) : out_(out) {}

  vsk::Diagnostics Enter(const Node& n) override {
    if (const auto* st = dynamic_cast<const ScopeTraversalExpr*>(&n)) {
      if (!localScopes.empty()) {
        // Only the root name decides: with v as a local name, v.x is left out but foo.v is kept,
        // as its root is foo.
        const std::string name(st->Traversal.RootName());
        for (const std::set<std::string>* scope : localScopes) {
          if (scope->contains(name)) return {};
        }
      }
      out_->push_back(st->Traversal.Full());
    } else if (const auto* cs = dynamic_cast<const ChildScope*>(&n)) {
      // The pointer stays good until Exit, because the scope node belongs to its parent's frame,
      // which is popped later than its own.
      localScopes.push_back(&cs->LocalNames);
    }
    return {};
  }
  vsk::Diagnostics Exit(const Node& n) override {
    if (dynamic_cast<const ChildScope*>(&n) != nullptr) localScopes.pop_back();
    return {};
  }

 private:
  std::vector<vsk::Traversal>* out_;
  std::vector<const std::set<std::string>*> localScopes;
};

}  // namespace

vsk::Diagnostics Walk(const Node& node, Walker& w) {
  vsk::Diagnostics diags;
  std::vector<Frame> stack;
  diags.Extend(w.Enter(node));
  stack.push_back(MakeFrame(node));
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next < top.children.size()) {
      const Node* child = top.children[top.next++];
      diags.Extend(w.Enter(*child));
      stack.push_back(MakeFrame(*child));  // invalidates `top`
      continue;
    }
    diags.Extend(w.Exit(*top.node));
    stack.pop_back();
  }
  return diags;
}

vsk::Diagnostics VisitAll(const Node& node, const VisitFunc& fn) {
  class visitor final : public Walker {
   public:
    explicit visitor(const VisitFunc& fn) : fn_(fn) {}
    vsk::Diagnostics Enter(const Node& n) override { return fn_(n); }
    vsk::Diagnostics Exit(const Node&) override { return {}; }

   private:
    const VisitFunc& fn_;
  } v(fn);
  return Walk(node, v);
}

std::vector<vsk::Traversal> Variables(const Expression& expr) {
  std::vector<vsk::Traversal> out;
  variablesWalker w(&out);
  (void)Walk(expr, w);
  return out;
}

}  // namespace zvk::vsk::vsksyntax
