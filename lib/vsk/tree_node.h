// The polymorphic root of syntax tree nodes. A syntax package's nodes derive from it, and so does
// Expression, so that a node which is also an Expression carries a single vtable pointer.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "lib/vsk/pos.h"

namespace zvk::vsk {

class TreeNode;
// Called once for each direct child of a node.
using ChildWalkFunc = std::function<void(const TreeNode&)>;

class TreeNode {
 public:
  virtual ~TreeNode() = default;
  // The node's whole range.
  virtual vsk::Range Range() const = 0;
  // Calls w once for each direct child, in the node's fixed order; does not recurse. None by
  // default: an expression outside a syntax tree has no child nodes.
  virtual void walkChildNodes(const ChildWalkFunc& w) const { (void)w; }
  // The size of the whole node object (sizeof of the final class); a node arena steps through its
  // nodes by it. Zero for objects that are not placed in an arena (which refuses them).
  virtual size_t nodeBytes() const { return 0; }
  // Destroys the node, placed in an arena, and gives its nodeBytes as they were: one call per node
  // for the arena's teardown. A final class overrides it so that the size and the destructor are
  // known without further virtual calls.
  virtual size_t destroyPlaced() {
    const size_t bytes = nodeBytes();
    this->~TreeNode();
    return bytes;
  }
  // Makes the node's pointers to nodes owned by arena non-owning. Nothing by default.
  virtual void sealChildren(const std::shared_ptr<const void>& arena) { (void)arena; }
};

}  // namespace zvk::vsk
