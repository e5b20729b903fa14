// Small helpers shared by the parser's and the evaluator's source files.
#pragma once

#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/stack.h"
#include "lib/vsk/diagnostic.h"
#include "lib/vsk/pos.h"
#include "lib/vsk/vsksyntax/node_range.h"
#include "lib/vsk/vsksyntax/peeker.h"

namespace zvk::dynval {
class Number;
}  // namespace zvk::dynval

namespace zvk::vsk::vsksyntax {

// The error for a number literal `text` (decimal digits with an optional sign, fraction and
// exponent) whose value `n`, parsed from it, lies beyond the range of numbers: it became an
// infinity, or zero although its digits are not all zero. None for a literal within the range.
// The error names the literal (a long one by its start and end) and the range; both syntaxes give
// it.
std::optional<vsk::Diagnostic> numberRangeError(std::string_view text, const dynval::Number& n,
                                                const vsk::Range& subject);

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

// The stack guard of the parsers and evaluators (lib/base/stack.h).
using zvk::StackNearlyExhausted;
using zvk::StackReserveStart;
// The details of the "Too deeply nested" (parsing) and "Expression nested too deeply"
// (evaluation) errors when the stack reserve, not a nesting bound, stopped the descent: the input
// is within the bounds, but this thread has too little stack left for it.
inline constexpr std::string_view kParseStackDetail =
    "This configuration is nested too deeply for the stack space left to parse it.";
inline constexpr std::string_view kEvalStackDetail =
    "This expression is nested too deeply for the stack space left to evaluate it.";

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

// The items of one list being parsed, gathered at the top of a stack that the nested lists of one
// parse share, then moved into a vector of exactly their number: one allocation per list instead
// of one per doubling. Whatever was not taken is dropped when the list goes.
template <class T>
class scratchList {
 public:
  explicit scratchList(std::vector<T>* stack) : stack_(stack), base_(stack->size()) {}
  ~scratchList() {
    stack_->erase(stack_->begin() + static_cast<std::ptrdiff_t>(base_), stack_->end());
  }
  scratchList(const scratchList&) = delete;
  scratchList& operator=(const scratchList&) = delete;

  void push_back(T item) { stack_->push_back(std::move(item)); }
  // The items pushed so far, valid until the next push_back.
  std::span<const T> view() const {
    return std::span<const T>(stack_->data() + base_, stack_->size() - base_);
  }
  std::vector<T> take() {
    auto first = stack_->begin() + static_cast<std::ptrdiff_t>(base_);
    std::vector<T> out(std::make_move_iterator(first), std::make_move_iterator(stack_->end()));
    stack_->erase(first, stack_->end());
    return out;
  }

 private:
  std::vector<T>* stack_;
  size_t base_;
};

}  // namespace zvk::vsk::vsksyntax
