// Diagnostics: configuration problems are reported as lists of these, never raised as errors.
// Operations return their (possibly partial) result together with every diagnostic found.
#pragma once

#include <any>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/vsk/pos.h"

namespace zvk::vsk {

// Defined with the expression and evaluation model; a diagnostic only refers to them.
class Expression;
class EvalContext;

enum class DiagnosticSeverity : int {
  kInvalid = 0,  // the zero value; nothing produces it
  kError = 1,    // the result may not be relied on
  kWarning = 2,  // the result is usable
};
inline constexpr DiagnosticSeverity DiagError = DiagnosticSeverity::kError;
inline constexpr DiagnosticSeverity DiagWarning = DiagnosticSeverity::kWarning;

// One reported problem. Lists hold diagnostics by shared reference, so a change made through one
// list (evaluation filling in Expression and EvalContext on the way up) is seen through all.
struct Diagnostic {
  DiagnosticSeverity Severity = DiagnosticSeverity::kInvalid;
  // A few words, first capitalised, no final full stop.
  std::string Summary;
  // Full sentences, each ending with a full stop; may be empty.
  std::string Detail;
  // The exact text that is wrong; absent when the problem has no place in a source file.
  std::optional<Range> Subject;
  // A wider span enclosing the subject, when useful.
  std::optional<Range> Context;
  // The expression whose evaluation produced the diagnostic, and the context it was evaluated in.
  std::shared_ptr<const vsk::Expression> Expression;
  std::shared_ptr<const vsk::EvalContext> EvalContext;
  // Information for particular callers, which test its type with std::any_cast (function-call
  // details of the language; the origin of a diagnostic in the stack subsystems).
  std::any Extra;

  // "<subject>: <summary>; <detail>", with "<nil>" for a missing subject.
  std::string Error() const;
};

using DiagnosticPtr = std::shared_ptr<Diagnostic>;

// A diagnostic with the fields that producers usually fill. (Designated initializers of
// Diagnostic work too, but g++ 12 warns about the fields they leave out.)
inline Diagnostic MakeDiagnostic(DiagnosticSeverity severity, std::string summary,
                                 std::string detail, std::optional<Range> subject = std::nullopt,
                                 std::optional<Range> context = std::nullopt) {
  Diagnostic d;
  d.Severity = severity;
  d.Summary = std::move(summary);
  d.Detail = std::move(detail);
  d.Subject = std::move(subject);
  d.Context = std::move(context);
  return d;
}

// An ordered list of shared diagnostics, in the order the problems were found. Nothing is ever
// removed or reordered. An empty list (the usual result of a parse or evaluation step) holds no
// storage: making, moving and dropping one costs a pointer.
class Diagnostics {
 public:
  Diagnostics() = default;
  Diagnostics(std::initializer_list<Diagnostic> diags) {
    for (const Diagnostic& d : diags) Append(d);
  }
  Diagnostics(const Diagnostics& o) : items_(copyOf(o.items_)) {}
  Diagnostics& operator=(const Diagnostics& o) {
    if (this != &o) {
      List* copy = copyOf(o.items_);
      release();
      items_ = copy;
    }
    return *this;
  }
  Diagnostics(Diagnostics&& o) noexcept : items_(std::exchange(o.items_, nullptr)) {}
  Diagnostics& operator=(Diagnostics&& o) noexcept {
    if (this != &o) {
      release();
      items_ = std::exchange(o.items_, nullptr);
    }
    return *this;
  }
  ~Diagnostics() { release(); }

  // Adds one diagnostic at the end.
  Diagnostics& Append(DiagnosticPtr d) {
    list().push_back(std::move(d));
    return *this;
  }
  Diagnostics& Append(Diagnostic d) { return Append(std::make_shared<Diagnostic>(std::move(d))); }

  // Adds every diagnostic of other at the end, in order; the diagnostics themselves are shared,
  // not copied.
  Diagnostics& Extend(const Diagnostics& other) {
    if (other.empty()) return *this;  // the usual case: a clean parse step
    List& l = list();
    l.insert(l.end(), other.items_->begin(), other.items_->end());
    return *this;
  }

  // True when at least one diagnostic is an error.
  bool HasErrors() const;

  // One error value per error diagnostic, in order; each carries the diagnostic (AsDiagnostic).
  std::vector<zvk::Error> Errs() const;

  // "no diagnostics"; the only diagnostic's text; or the first one's text followed by
  // ", and N other diagnostic(s)". The first diagnostic speaks for the list whatever its
  // severity.
  std::string Error() const;

  // The list as an error value whose message is Error() and which carries the list
  // (AsDiagnostics).
  zvk::Error AsError() const;

  size_t size() const { return items_ ? items_->size() : 0; }
  bool empty() const { return items_ == nullptr || items_->empty(); }
  const DiagnosticPtr& operator[](size_t i) const { return (*items_)[i]; }
  auto begin() const { return items().begin(); }
  auto end() const { return items().end(); }

 private:
  using List = std::vector<DiagnosticPtr>;
  static constinit inline const List kNone{};
  // A copy of l, or null for a null or empty list.
  static List* copyOf(const List* l);
  // Frees the list; out of line, so that dropping an empty list inlines to a test.
  static void deleteList(List* l);
  void release() {
    if (items_ != nullptr) deleteList(std::exchange(items_, nullptr));
  }
  const List& items() const { return items_ ? *items_ : kNone; }
  List& list() {
    if (items_ == nullptr) items_ = new List();
    return *items_;
  }

  // Null while nothing was added; owned.
  List* items_ = nullptr;
};

// The diagnostic an error from Errs stands for (searched along the chain); null otherwise.
DiagnosticPtr AsDiagnostic(const zvk::Error& err);
// The list an error from Diagnostics::AsError stands for (searched along the chain); null
// otherwise.
const Diagnostics* AsDiagnostics(const zvk::Error& err);

}  // namespace zvk::vsk
