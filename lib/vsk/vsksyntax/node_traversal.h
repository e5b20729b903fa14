// The steps of a traversal node (ScopeTraversalExpr, RelativeTraversalExpr), kept compactly in the
// node's arena: one block holds every step with its range as two offsets into the parse's source,
// the keys of the index steps and the names (as views into the source where they stand there),
// instead of a heap vector of steps that each hold a string and a range. The steps are evaluated
// where they are; a vsk::Traversal is built from them only when one is asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "lib/dynval/value.h"
#include "lib/vsk/diagnostic.h"
#include "lib/vsk/eval_context.h"
#include "lib/vsk/traversal.h"
#include "lib/vsk/vsksyntax/node_range.h"

namespace zvk::vsk::vsksyntax {

class traversalSteps;

class nodeTraversal {
 public:
  // One step as the node keeps it. Name is set for a root or attribute step, Key for an index
  // step; both view what the node keeps.
  struct Step {
    enum Kind : uint8_t { Root, Attr, Index };
    Kind kind = Attr;
    std::string_view Name;
    const dynval::Value* Key = nullptr;
    nodeRange Range;
  };

  // No steps.
  nodeTraversal() = default;
  // The steps of t (root, attribute and index steps only), placed as Append places them.
  explicit nodeTraversal(const vsk::Traversal& t) { Append(t); }
  // A traversal's steps belong to its node: they are neither copied nor moved.
  nodeTraversal(const nodeTraversal&) = delete;
  nodeTraversal& operator=(const nodeTraversal&) = delete;

  // Adds copies of steps at the end. The block is placed in the arena of the node that holds this
  // traversal, so the node must have been made with newNode and its arena be still open.
  void Append(std::span<const vsk::Traverser> steps);

  // A root, attribute or index step as a parser gathers it before placing a node's steps: Name
  // (root and attribute steps) views bytes that stay until Append returns, Key is an index
  // step's key.
  struct PendingStep {
    Step::Kind kind = Step::Attr;
    std::string_view Name;
    dynval::Value Key;
    nodeRange Range;

    // The step with its own copy of the name.
    vsk::Traverser Full() const;
  };
  // Adds the steps at the end, as Append of their Full() forms does; without making those forms
  // when every step's range is offsets into the source of the arena's range origin and every name
  // stands there at the end of its step's range (as in every step a parse of that source makes).
  void Append(std::span<const PendingStep> steps);

  size_t size() const;
  bool empty() const { return size() == 0; }
  Step operator[](size_t i) const;
  // Absolute when the first step is a root (the empty traversal is relative).
  bool IsRelative() const;
  // The root step's name (programming error on a relative traversal).
  std::string_view RootName() const;

  // The steps as a vsk::Traversal, names, keys and ranges as they were given.
  vsk::Traversal Full() const;
  operator vsk::Traversal() const { return Full(); }  // NOLINT(runtime/explicit)

  // As vsk::Traversal::TraverseAbs and TraverseRel, with the same values and diagnostics.
  std::pair<dynval::Value, vsk::Diagnostics> TraverseAbs(const vsk::EvalContextPtr& ctx) const;
  std::pair<dynval::Value, vsk::Diagnostics> TraverseRel(const dynval::Value& v) const;

 private:
  // Applies the steps from `from` on to v, stopping at the first step that reports an error.
  std::pair<dynval::Value, vsk::Diagnostics> applyFrom(size_t from, const dynval::Value& v) const;

  // A lone root step whose name is its range's bytes in the source of the arena's range origin
  // (a variable named alone, as `count`) is kept in rep_ itself, with no block: the low bit set,
  // the name's length in the next 31 bits and the range's start in the top 32. Otherwise rep_
  // is the address of the block of steps, or 0 for none.
  static constexpr uintptr_t kLoneRoot = 1;
  bool loneRoot() const { return (rep_ & kLoneRoot) != 0; }
  Step loneRootStep() const;
  const traversalSteps* block() const {
    return loneRoot() ? nullptr : reinterpret_cast<const traversalSteps*>(rep_);
  }
  void setBlock(const traversalSteps* b) { rep_ = reinterpret_cast<uintptr_t>(b); }

  uintptr_t rep_ = 0;
};

}  // namespace zvk::vsk::vsksyntax
