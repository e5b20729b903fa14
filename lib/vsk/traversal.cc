/*
 * Evaluates traversals: a root variable followed by attribute and index steps, applied one after
 * another to a value. TraverseAbs splits off the root, resolves it with LookUpRoot through the
 * chain of contexts, and hands the value to TraverseRel, which feeds the result of each step into
 * the next through GetAttr or Index. Problems in the evaluated source come back as diagnostics
 * beside a value, while calling a method on the wrong kind of traversal ends the process. Values
 * that are not yet known give unknown results where the lookup cannot be decided, and these carry
 * the marks of the value they were taken from.
 */
#include "lib/vsk/traversal.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "lib/base/gofmt.h"
#include "lib/dynval/convert.h"
#include "lib/vsk/suggest.h"

namespace zvk::vsk {

using dynval::Type;
using dynval::Value;

namespace internal {
// std::abort does not return, so callers need no return after this and can rely on the condition
// they checked.
void Panic(const char* msg) {
  std::fprintf(stderr, "panic: %s\n", msg);
  std::abort();
}
}  // namespace internal

namespace {

using ValueDiags = std::pair<Value, Diagnostics>;

// Pairs a single error with DynamicVal, so callers always have a value to return or pass on beside
// the diagnostics.
ValueDiags Fail(const std::optional<vsk::Range>& rng, std::string summary, std::string detail) {
  Diagnostics diags;
  diags.Append(MakeDiagnostic(DiagError, std::move(summary), std::move(detail), rng));
  return {dynval::DynamicVal(), std::move(diags)};
}

constexpr const char* kNoElement =
    "The given key does not identify an element in this collection value";

}  // namespace

// --- Traverser ---

vsk::Range Traverser::SourceRange() const {
  // std::visit needs the same result type from each alternative, so a new step type must have a
  // SrcRange of the same type as the others.
  return std::visit([](const auto& s) { return s.SrcRange; }, step_);
}

std::pair<Value, Diagnostics> Traverser::TraversalStep(const Value& v) const {
  if (const auto* a = As<TraverseAttr>()) return GetAttr(v, a->Name, a->SrcRange);
  if (const auto* i = As<TraverseIndex>()) return Index(v, i->Key, i->SrcRange);
  // A root is looked up in a context, not in a value, so it may stand only at the front, where
  // TraverseAbs takes it off.
  if (As<TraverseRoot>()) internal::Panic("Cannot traverse an absolute traversal");
  internal::Panic("TraverseSplat not yet implemented");
}

// --- Traversal ---

bool Traversal::IsRelative() const { return empty() || front().As<TraverseRoot>() == nullptr; }

const std::string& Traversal::RootName() const {
  if (IsRelative()) internal::Panic("can't use RootName on a relative traversal");
  // The reference points into the first step, so it lasts only as long as this traversal keeps
  // that step.
  return front().As<TraverseRoot>()->Name;
}

TraversalSplit Traversal::SimpleSplit() const {
  if (IsRelative()) internal::Panic("can't use SimpleSplit on a relative traversal");
  TraversalSplit split;
  split.Abs.push_back(front());
  // The check above rules out an empty traversal, so begin() + 1 is valid. For a.b[0], Abs holds a
  // and Rel holds .b and [0]; for a alone, Rel is empty.
  split.Rel.assign(begin() + 1, end());
  return split;
}

vsk::Range Traversal::SourceRange() const {
  // front() and back() must not be called on an empty traversal, so it gets the zero Range.
  if (empty()) return vsk::Range{};
  return RangeBetween(front().SourceRange(), back().SourceRange());
}

std::pair<Value, Diagnostics> Traversal::TraverseAbs(const EvalContextPtr& ctx) const {
  if (IsRelative()) internal::Panic("can't use TraverseAbs on a relative traversal");
  const TraversalSplit split = SimpleSplit();
  const TraverseRoot& root = *split.Abs.front().As<TraverseRoot>();
  auto [v, diags] = LookUpRoot(ctx, root.Name, root.SrcRange);
  if (diags.HasErrors()) return {std::move(v), std::move(diags)};
  // LookUpRoot returns either a value without diagnostics or an error, so nothing is lost by not
  // passing diags on here.
  return split.TraverseRel(v);
}

// Searches from ctx outwards, so a variable in an inner context hides one of the same name further
// out. A null ctx skips the loops and gives "Variables not allowed".
std::pair<Value, Diagnostics> LookUpRoot(const EvalContextPtr& ctx, std::string_view name,
                                         const CompactRange& rng) {
  bool has_tables = false;
  const std::string key(name);
  for (const EvalContext* c = ctx.get(); c != nullptr; c = c->Parent().get()) {
    // A context without a table does not count, but an empty table does: with one in the chain, a
    // failed lookup says "Unknown variable" instead of "Variables not allowed".
    if (!c->Variables) continue;
    has_tables = true;
    auto it = c->Variables->find(key);
    if (it != c->Variables->end()) return {it->second, {}};
  }
  if (!has_tables) return Fail(rng, "Variables not allowed", "Variables may not be used here.");
  // Each context's names in its table's (sorted) order, innermost context first, so the
  // suggestion is the same on every run.
  std::vector<std::string> names;
  for (const EvalContext* c = ctx.get(); c != nullptr; c = c->Parent().get()) {
    if (!c->Variables) continue;
    for (const auto& [n, _] : *c->Variables) names.push_back(n);
  }
  // For "nmae" a variable "name" is offered, being two substitutions away. The order of names
  // matters, because the first one close enough is taken.
  const std::string suggestion = NameSuggestion(key, names);
  std::string hint;
  if (!suggestion.empty()) hint = fmt::format(" Did you mean {}?", Quote(suggestion));
  return Fail(rng, "Unknown variable",
              fmt::format("There is no variable named {}.{}", Quote(key), hint));
}

std::pair<Value, Diagnostics> Traversal::TraverseRel(const Value& v) const {
  if (!IsRelative()) internal::Panic("can't use TraverseRel on an absolute traversal");
  Value current = v;
  Diagnostics diags;
  for (const Traverser& step : *this) {
    auto [next, step_diags] = step.TraversalStep(current);
    // Added before the error check, so the caller also gets the failing step's diagnostics and
    // those of the steps before it.
    diags.Extend(step_diags);
    // Later steps are not tried, so one bad step does not cause a string of follow-up errors.
    if (step_diags.HasErrors()) return {dynval::DynamicVal(), std::move(diags)};
    current = std::move(next);
  }
  return {current, std::move(diags)};
}

// --- TraversalSplit ---

std::pair<Value, Diagnostics> TraversalSplit::TraverseAbs(const EvalContextPtr& ctx) const {
  // When Abs holds just the root, as SimpleSplit leaves it, this gives the plain value of the
  // variable.
  return Abs.TraverseAbs(ctx);
}

std::pair<Value, Diagnostics> TraversalSplit::TraverseRel(const Value& v) const {
  return Rel.TraverseRel(v);
}

std::pair<Value, Diagnostics> TraversalSplit::Traverse(const EvalContextPtr& ctx) const {
  auto [root, diags] = TraverseAbs(ctx);
  if (diags.HasErrors()) return {dynval::DynamicVal(), std::move(diags)};
  auto [v, rel_diags] = TraverseRel(root);
  // The root's diagnostics come first, then those of the relative steps.
  diags.Extend(rel_diags);
  return {std::move(v), std::move(diags)};
}

Traversal TraversalSplit::Join() const { return TraversalJoin(Abs, Rel); }

const std::string& TraversalSplit::RootName() const { return Abs.RootName(); }

Traversal TraversalJoin(const Traversal& abs, const Traversal& rel) {
  if (abs.IsRelative()) internal::Panic("first argument to TraversalJoin must be absolute");
  if (!rel.IsRelative()) internal::Panic("second argument to TraversalJoin must be relative");
  // Works on a copy, so neither argument changes.
  Traversal out = abs;
  out.insert(out.end(), rel.begin(), rel.end());
  return out;
}

// --- Index and GetAttr ---

std::pair<Value, Diagnostics> Index(const Value& c, const Value& k,
                                    const std::optional<vsk::Range>& rng) {
  // Both null checks come before the test for dynamic types, so a null value or key is an error
  // whatever its type.
  if (c.IsNull()) {
    return Fail(rng, "Attempt to index null value",
                "This value is null, so it does not have any indices.");
  }
  if (k.IsNull()) return Fail(rng, "Invalid index", "Can't use a null value as an indexing key.");
  const Type& ct = c.Type();
  if (k.Type().IsDynamic() || ct.IsDynamic()) {
    // With either type still open, the lookup can be neither confirmed nor refused, so the result
    // is unknown and not an error.
    return {dynval::DynamicVal().WithMarks(c.Marks()), {}};
  }

  if (ct.IsList() || ct.IsTuple() || ct.IsMap()) {
    const Type want = ct.IsMap() ? Type::String() : Type::Number();
    // The key is converted to the kind the collection uses, a string for maps and a number for
    // sequences, and the code below uses only the converted key.
    Result<Value> key = dynval::Convert(k, want);
    if (!key) {
      return Fail(rng, "Invalid index", fmt::format("{}: {}.", kNoElement, key.error().Message()));
    }
    const Value has = c.HasIndex(*key).Unmark().first;
    if (!has.IsKnown()) {
      // The elements of a tuple may differ in type, so an undecided key leaves even the type open.
      // Lists and maps have one element type, which the unknown value can keep.
      if (ct.IsTuple()) return {dynval::DynamicVal().WithMarks(c.Marks()), {}};
      return {dynval::UnknownVal(ct.ElementType()).WithMarks(c.Marks()), {}};
    }
    if (!has.True()) {
      // The key is known not to fit; this part only looks for a more exact message. Maps skip it
      // and get the general one.
      if ((ct.IsList() || ct.IsTuple()) && key->IsKnown() && !key->IsNull()) {
        const dynval::Number n = key->Unmark().first.AsNumber();
        // Tested before the sign, so -1.5 is reported for its fraction and not for being negative.
        if (!n.IsInt()) {
          return Fail(rng, "Invalid index",
                      fmt::format("{}: indexing a sequence requires a whole number, but the given "
                                  "index has a fractional part.",
                                  kNoElement));
        }
        if (n.IsNegative()) {
          return Fail(rng, "Invalid index",
                      fmt::format("{}: a negative number is not a valid index for a sequence.",
                                  kNoElement));
        }
        const Value len = c.Length();
        // An unknown or marked length is not compared, and the general message is used instead.
        if (len.IsKnown() && !len.IsMarked()) {
          if (n <= len.AsNumber()) {
            if (len.AsNumber().IsZero()) {
              return Fail(rng, "Invalid index",
                          fmt::format("{}: the collection has no elements.", kNoElement));
            }
            return Fail(rng, "Invalid index",
                        fmt::format("{}: the given index is greater than or equal to the length "
                                    "of the collection.",
                                    kNoElement));
          }
        }
      }
      return Fail(rng, "Invalid index", fmt::format("{}.", kNoElement));
    }
    // Reached only when HasIndex gave a known yes for this key.
    return {c.Index(*key), {}};
  }

  if (ct.IsObject()) {
    // Noted before the conversion, since afterwards the key is a string and the hint about numeric
    // indexes could not be chosen.
    const bool key_is_number = k.Type().IsNumber();
    Result<Value> key = dynval::Convert(k, Type::String());
    if (!key) {
      return Fail(rng, "Invalid index", fmt::format("{}: {}.", kNoElement, key.error().Message()));
    }
    // Attributes may differ in type, so an unknown name leaves the result type open.
    if (!key->IsKnown()) return {dynval::DynamicVal().WithMarks(c.Marks()), {}};
    const std::string name = key->Unmark().first.AsString();
    // The type alone tells whether the attribute exists, so a wrong name is an error even while
    // the object's value is unknown.
    if (const Type* at = ct.AttributeType(name)) {
      if (c.IsKnown()) return {c.GetAttr(name), {}};
      return {dynval::UnknownVal(*at).WithMarks(c.Marks()), {}};
    }
    return Fail(rng, "Invalid index",
                fmt::format("{}.{}", kNoElement,
                            key_is_number ? " An object only supports looking up attributes by "
                                            "name, not by numeric index."
                                          : ""));
  }

  if (ct.IsSet()) {
    return Fail(rng, "Invalid index",
                "Elements of a set are identified only by their value and don't have any "
                "separate index or key to select with, so it's only possible to perform "
                "operations across all elements of the set.");
  }
  return Fail(rng, "Invalid index", "This value does not have any indices.");
}

std::pair<Value, Diagnostics> GetAttr(const Value& v, std::string_view name,
                                      const std::optional<vsk::Range>& rng) {
  // Comes before the type tests, so a null object is reported as null and not for a missing
  // attribute.
  if (v.IsNull()) {
    return Fail(rng, "Attempt to get attribute from null value",
                "This value is null, so it does not have any attributes.");
  }
  const Type& t = v.Type();
  if (t.IsObject()) {
    if (const Type* at = t.AttributeType(name)) {
      if (v.IsKnown()) return {v.GetAttr(name), {}};
      // The attribute's type is known from the object type, so later steps can still be checked
      // against it.
      return {dynval::UnknownVal(*at).WithMarks(v.Marks()), {}};
    }
    return Fail(rng, "Unsupported attribute",
                fmt::format("This object does not have an attribute named {}.", Quote(name)));
  }
  if (t.IsMap()) {
    // The keys of an unknown map cannot be checked, so any name gives an unknown element and not a
    // missing-element error.
    if (!v.IsKnown()) return {dynval::UnknownVal(t.ElementType()).WithMarks(v.Marks()), {}};
    const Value key = dynval::StringVal(name);
    const Value has = v.HasIndex(key).Unmark().first;
    if (has.IsKnown() && has.True()) return {v.Index(key), {}};
    return Fail(rng, "Missing map element",
                fmt::format("This map does not have an element with the key {}.", Quote(name)));
  }
  if (t.IsDynamic()) return {dynval::DynamicVal().WithMarks(v.Marks()), {}};
  if (t.IsList() && t.ElementType().IsObject()) {
    // The hint repeats the name only if the element type has that attribute; otherwise it would
    // suggest a path that fails too.
    if (t.ElementType().HasAttribute(name)) {
      return Fail(rng, "Unsupported attribute",
                  fmt::format("Can't access attributes on a list of objects. Did you mean to "
                              "access attribute {} for a specific element of the list, or across "
                              "all elements of the list?",
                              Quote(name)));
    }
    return Fail(rng, "Unsupported attribute",
                "Can't access attributes on a list of objects. Did you mean to access an "
                "attribute for a specific element of the list, or across all elements of the "
                "list?");
  }
  if (t.IsSet() && t.ElementType().IsObject()) {
    return Fail(rng, "Unsupported attribute",
                "Can't access attributes on a set of objects. Did you mean to access an "
                "attribute across all elements of the set?");
  }
  if (t.IsPrimitive()) {
    return Fail(
        rng, "Unsupported attribute",
        fmt::format("Can't access attributes on a primitive-typed value ({}).", t.FriendlyName()));
  }
  // Tuples end up here, as do lists and sets whose elements are not objects.
  return Fail(rng, "Unsupported attribute", "This value does not have any attributes.");
}

}  // namespace zvk::vsk
