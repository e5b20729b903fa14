// Evaluation contexts: the scopes of variables and functions in which expressions are evaluated.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "lib/dynval/function.h"
#include "lib/dynval/value.h"

namespace zvk::vsk {

class EvalContext;
// Contexts are shared: diagnostics, closures and child contexts keep them alive.
using EvalContextPtr = std::shared_ptr<const EvalContext>;

// One scope of names. Look-ups start in the innermost scope and go outwards through the parents;
// the first scope that defines a name wins. A context is filled by its caller before evaluation
// and not changed while expressions are evaluated in it. Always held by a shared_ptr (NewChild
// needs it).
class EvalContext : public std::enable_shared_from_this<EvalContext> {
 public:
  // Absent and empty differ: a chain in which no scope has a table forbids variables.
  std::optional<std::map<std::string, dynval::Value>> Variables;
  // The functions of this scope; absent and empty differ as for Variables.
  std::optional<std::map<std::string, dynval::Function>> Functions;

  // An empty context (no tables) whose parent is this one.
  std::shared_ptr<EvalContext> NewChild() const;
  // The enclosing context, or null.
  const EvalContextPtr& Parent() const { return parent_; }

 private:
  EvalContextPtr parent_;
};

}  // namespace zvk::vsk
