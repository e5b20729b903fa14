// Traversals: variable references in parsed form (a root name followed by attribute and constant
// index steps), their resolution against evaluation contexts, and the shared value-access rules
// (Index, GetAttr) that every indexing and attribute access of the language goes through.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lib/dynval/value.h"
#include "lib/vsk/compact_range.h"
#include "lib/vsk/diagnostic.h"
#include "lib/vsk/eval_context.h"
#include "lib/vsk/pos.h"

namespace zvk::vsk {

class Traversal;

// The root step of an absolute traversal: a variable name.
struct TraverseRoot {
  std::string Name;
  CompactRange SrcRange;
};

// An attribute step: a dot and a name.
struct TraverseAttr {
  std::string Name;
  CompactRange SrcRange;
};

// An index step with a constant key; SrcRange runs from the opening to the closing bracket.
struct TraverseIndex {
  dynval::Value Key;
  CompactRange SrcRange;
};

// A splat step. No parser of the system produces it; applying it is a programming error.
struct TraverseSplat {
  std::shared_ptr<const Traversal> Each;
  CompactRange SrcRange;
};

// One step of a traversal: exactly one of the four step kinds above.
class Traverser {
 public:
  using Step = std::variant<TraverseRoot, TraverseAttr, TraverseIndex, TraverseSplat>;

  Traverser(TraverseRoot s) : step_(std::move(s)) {}   // NOLINT(runtime/explicit)
  Traverser(TraverseAttr s) : step_(std::move(s)) {}   // NOLINT(runtime/explicit)
  Traverser(TraverseIndex s) : step_(std::move(s)) {}  // NOLINT(runtime/explicit)
  Traverser(TraverseSplat s) : step_(std::move(s)) {}  // NOLINT(runtime/explicit)

  vsk::Range SourceRange() const;
  // The value after this step. A root or splat step is never applied to a value (programming
  // error).
  std::pair<dynval::Value, Diagnostics> TraversalStep(const dynval::Value& v) const;

  // The step as kind T, or null.
  template <class T>
  const T* As() const {
    return std::get_if<T>(&step_);
  }
  const Step& step() const { return step_; }

 private:
  Step step_;
};

class TraversalSplit;

// An ordered list of steps; absolute when its first step is a root, relative otherwise (the empty
// traversal is relative). Only the first step may be a root.
class Traversal : public std::vector<Traverser> {
 public:
  using std::vector<Traverser>::vector;

  bool IsRelative() const;
  // The root step's name (programming error on a relative traversal).
  const std::string& RootName() const;
  // The root step alone and the rest (programming error on a relative traversal).
  TraversalSplit SimpleSplit() const;
  // From the first step's range to the last step's; the zero range when empty.
  vsk::Range SourceRange() const;
  // Resolves an absolute traversal in ctx (may be null): the innermost context whose variable
  // table holds the root name wins, then the remaining steps are applied.
  std::pair<dynval::Value, Diagnostics> TraverseAbs(const EvalContextPtr& ctx) const;
  // Applies a relative traversal to v, stopping at the first step that reports an error.
  std::pair<dynval::Value, Diagnostics> TraverseRel(const dynval::Value& v) const;
};

// The value of the variable that an absolute traversal's root step of that name finds in ctx (may
// be null): the innermost context whose variable table holds the name wins. When none holds it,
// the dynamic value and an error at rng (with a suggestion of a similar name).
std::pair<dynval::Value, Diagnostics> LookUpRoot(const EvalContextPtr& ctx, std::string_view name,
                                                 const CompactRange& rng);

// An absolute traversal split into its root (Abs) and the remaining relative steps (Rel).
class TraversalSplit {
 public:
  Traversal Abs;
  Traversal Rel;

  std::pair<dynval::Value, Diagnostics> TraverseAbs(const EvalContextPtr& ctx) const;
  std::pair<dynval::Value, Diagnostics> TraverseRel(const dynval::Value& v) const;
  // Abs in ctx, then Rel on the value found (stopping after Abs when it reports an error).
  std::pair<dynval::Value, Diagnostics> Traverse(const EvalContextPtr& ctx) const;
  Traversal Join() const;
  const std::string& RootName() const;
};

// The steps of abs followed by those of rel; abs must be absolute and rel relative.
Traversal TraversalJoin(const Traversal& abs, const Traversal& rel);

// The language's indexing rules: c[k]. The range becomes the subject of the diagnostics.
std::pair<dynval::Value, Diagnostics> Index(const dynval::Value& collection,
                                            const dynval::Value& key,
                                            const std::optional<vsk::Range>& rng);

// The language's attribute-access rules: v.name.
std::pair<dynval::Value, Diagnostics> GetAttr(const dynval::Value& v, std::string_view name,
                                              const std::optional<vsk::Range>& rng);

namespace internal {
// Stops the program for a broken precondition that no input reaches.
[[noreturn]] void Panic(const char* msg);
}  // namespace internal

}  // namespace zvk::vsk
