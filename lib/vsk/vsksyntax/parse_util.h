// Small helpers shared by the parser's and the evaluator's source files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/vsk/diagnostic.h"
#include "lib/vsk/pos.h"
#include "lib/vsk/vsksyntax/node_range.h"
#include "lib/vsk/vsksyntax/peeker.h"

namespace zvk::vsk::vsksyntax {

// Stops the program for a broken parser invariant that no input reaches.
[[noreturn]] void Panic(std::string_view msg);

// An error diagnostic with a subject and a context when given.
inline vsk::Diagnostic Err(std::string summary, std::string detail,
                           std::optional<vsk::Range> subject = std::nullopt,
                           std::optional<vsk::Range> context = std::nullopt) {
  return MakeDiagnostic(DiagError, std::move(summary), std::move(detail), std::move(subject),
                        std::move(context));
}

// The empty range at r's start (or end).
inline vsk::Range EmptyAt(const vsk::Range& r, bool at_end) {
  const vsk::Pos p = at_end ? r.End : r.Start;
  return vsk::Range{r.Filename, p, p};
}
inline nodeRange EmptyAt(const nodeRange& r, bool at_end) { return r.EmptyAtEdge(at_end); }

// True when less than a fixed reserve of the calling thread's stack is left. Parsing and
// evaluation stop descending then, whatever their nesting count says: frames differ a lot between
// node kinds and builds (sanitizers make them larger).
bool StackNearlyExhausted();

// Pushes a newline mode on construction and pops it on every way out.
class NewlineScope {
 public:
  NewlineScope(peeker* p, bool include) : p_(p) { p_->PushIncludeNewlines(include); }
  ~NewlineScope() { p_->PopIncludeNewlines(); }
  NewlineScope(const NewlineScope&) = delete;
  NewlineScope& operator=(const NewlineScope&) = delete;

 private:
  peeker* p_;
};

}  // namespace zvk::vsk::vsksyntax
