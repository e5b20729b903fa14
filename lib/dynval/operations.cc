/*
 * Implements equality, ordering, arithmetic and logic on dynamic values that may be unknown or
 * marked, and wraps each operation as a Function object. An operation collects the marks of its
 * operands, works on unmarked copies and puts the marks on the resulting value. Equality and
 * ordering first reach a three-way answer of false, true or unknown, which is turned into a bool
 * value at the end. Binary arithmetic goes through a pointer to a Number method and passes that
 * method's failure on. The wrappers add parameter declarations saying whether null, unknown,
 * dynamic or marked arguments are allowed.
 */
#include "lib/dynval/operations.h"

#include "lib/dynval/internal.h"

namespace zvk::dynval {
namespace {

enum class Tri { kFalse, kTrue, kUnknown };

// The undecided bool is refined as not null, since the decided answer would be true or false; with
// that refinement EqTri can tell it apart from a known null. It is built once, on the first call,
// and returned by value.
Value UnknownBool() {
  static const Value v = UnknownVal(Type::Bool()).RefineNotNull();
  return v;
}

Value TriVal(Tri t) {
  switch (t) {
    case Tri::kTrue:
      return True();
    case Tri::kFalse:
      return False();
    default:
      return UnknownBool();
  }
}

// The union, so that a mark on either operand reaches the result. Callers need the original
// operands here, not the unmarked copies.
MarkSet BothMarks(const Value& a, const Value& b) {
  MarkSet m = a.Marks();
  m.AddAll(b.Marks());
  return m;
}

// Whether values of these types could turn out equal once every dynamic part is known: the
// dynamic type may stand for any type on either side, at any depth.
bool CouldConform(const Type& a, const Type& b) {
  // Tested before the kinds are compared, so that dynamic against a list counts as possible. By
  // recursion list(dynamic) and list(string) may conform, while list(dynamic) and set(string)
  // cannot.
  if (a.IsDynamic() || b.IsDynamic()) return true;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::kList:
    case Kind::kSet:
    case Kind::kMap:
      return CouldConform(a.ElementType(), b.ElementType());
    case Kind::kObject: {
      const auto& aa = a.AttributeTypes();
      const auto& ba = b.AttributeTypes();
      if (aa.size() != ba.size()) return false;
      // Attributes are paired by position, so this relies on both types listing their names in the
      // same order.
      for (std::size_t i = 0; i < aa.size(); ++i) {
        if (aa[i].first != ba[i].first || !CouldConform(aa[i].second, ba[i].second)) return false;
      }
      return true;
    }
    case Kind::kTuple: {
      const auto& ae = a.TupleElementTypes();
      const auto& be = b.TupleElementTypes();
      // A tuple's length is part of its type, so different lengths rule out equality even where
      // elements are dynamic.
      if (ae.size() != be.size()) return false;
      for (std::size_t i = 0; i < ae.size(); ++i) {
        if (!CouldConform(ae[i], be[i])) return false;
      }
      return true;
    }
    default:
      return a.Equals(b);
  }
}

Tri EqTri(const Value& a0, const Value& b0);

// Combines element-wise results: one known difference decides, else any unknown one does.
Tri Combine(const std::vector<std::pair<Value, Value>>& pairs) {
  // An unknown pair cannot end the loop, since a later pair may still differ: [unknown, 1] against
  // [5, 2] is false, but against [5, 1] it is unknown. With no pairs at all the answer is true.
  bool unknown = false;
  for (const auto& [x, y] : pairs) {
    Tri t = EqTri(x, y);
    if (t == Tri::kFalse) return Tri::kFalse;
    if (t == Tri::kUnknown) unknown = true;
  }
  return unknown ? Tri::kUnknown : Tri::kTrue;
}

Tri EqTri(const Value& a0, const Value& b0) {
  // Each level of the recursion unmarks its own pair. The marks are dropped here; Equals puts
  // those of its operands on the final answer.
  Value a = a0.Unmark().first, b = b0.Unmark().first;
  const Type& ta = a.Type();
  const Type& tb = b.Type();
  bool ak = a.IsKnown(), bk = b.IsKnown();
  // Two unknowns may both turn out null, and nulls are equal whatever their type, so not even
  // differing types decide here.
  if (!ak && !bk) return Tri::kUnknown;
  if (ak != bk) {
    const Value& known = ak ? a : b;
    const Value& unknown = ak ? b : a;
    // Nulls of every type are equal, so a null compares unknown unless the other cannot be null.
    if (known.IsNull()) return unknown.Range().DefinitelyNotNull() ? Tri::kFalse : Tri::kUnknown;
    // The known side is not null at this point, so the other differs from it whether it turns out
    // null or gets a value of its own type. A known 5 against an unknown string is therefore
    // false.
    if (!CouldConform(ta, tb)) return Tri::kFalse;
    return Tri::kUnknown;
  }
  // Nulls are settled before types are compared: a null string equals a null number, and the
  // accessors below are not called on a null operand.
  if (a.IsNull() && b.IsNull()) return Tri::kTrue;
  if (a.IsNull() || b.IsNull()) return Tri::kFalse;
  if (ta.HasDynamicTypes() || tb.HasDynamicTypes()) {
    // Dynamic parts are unknown or null elements; the known ones may still decide. Lists,
    // tuples, maps and objects are compared element by element below (their lengths and keys
    // are known); a set's unknown elements may still merge, so its answer waits.
    if (!CouldConform(ta, tb)) return Tri::kFalse;
    if (ta.IsSet()) return Tri::kUnknown;
  } else if (!ta.Equals(tb)) {
    return Tri::kFalse;
  }
  // The accessors are picked by a's kind and used on b as well, which depends on the type checks
  // above.
  switch (ta.kind()) {
    case Kind::kNumber:
      return a.AsNumber() == b.AsNumber() ? Tri::kTrue : Tri::kFalse;
    case Kind::kBool:
      return a.AsBool() == b.AsBool() ? Tri::kTrue : Tri::kFalse;
    case Kind::kString:
      return a.AsString() == b.AsString() ? Tri::kTrue : Tri::kFalse;
    case Kind::kList:
    case Kind::kTuple:
    case Kind::kObject: {
      std::vector<Value> ea = a.AsValueSlice(), eb = b.AsValueSlice();
      // A list's length is not part of its type, so it is checked here; without this the loop
      // could read past the end of eb.
      if (ea.size() != eb.size()) return Tri::kFalse;
      std::vector<std::pair<Value, Value>> pairs;
      for (std::size_t i = 0; i < ea.size(); ++i) pairs.emplace_back(ea[i], eb[i]);
      return Combine(pairs);
    }
    case Kind::kMap: {
      auto ea = a.AsValueMap(), eb = b.AsValueMap();
      if (ea.size() != eb.size()) return Tri::kFalse;
      std::vector<std::pair<Value, Value>> pairs;
      for (std::size_t i = 0; i < ea.size(); ++i) {
        // Pairing by position relies on AsValueMap giving both maps in the same key order. A
        // differing key decides at once, even if an earlier pair of values is unknown, because the
        // values are only compared afterwards.
        if (ea[i].first != eb[i].first) return Tri::kFalse;
        pairs.emplace_back(ea[i].second, eb[i].second);
      }
      return Combine(pairs);
    }
    case Kind::kSet: {
      // Elements that are not yet known may turn out equal to any other: undecidable.
      if (!a.IsWhollyKnown() || !b.IsWhollyKnown()) return Tri::kUnknown;
      std::vector<Value> ea = a.AsValueSlice(), eb = b.AsValueSlice();
      if (ea.size() != eb.size()) return Tri::kFalse;
      // Walks both sets in step, which relies on equal sets listing their elements in the same
      // order; the first position that differs makes them unequal.
      for (std::size_t i = 0; i < ea.size(); ++i) {
        if (internal::CompareValues(ea[i], eb[i]) != 0) return Tri::kFalse;
      }
      return Tri::kTrue;
    }
    case Kind::kCapsule: {
      const CapsuleOps* ops = ta.GetCapsuleOps();
      const void* pa = a.CapsulePayload();
      const void* pb = b.CapsulePayload();
      // Without ops, two capsules are equal only if they hold the same pointer. An equals hook
      // decides alone, even for identical pointers, while raw_equals is asked only when the
      // pointers differ.
      bool eq = pa == pb;
      if (ops && ops->equals) {
        eq = ops->equals(pa, pb);
      } else if (ops && ops->raw_equals) {
        eq = eq || ops->raw_equals(pa, pb);
      }
      return eq ? Tri::kTrue : Tri::kFalse;
    }
    default:
      return Tri::kFalse;
  }
}

// a > b (or a >= b when `or_equal`), decided from what the two ranges allow.
Value Greater(const Value& a, const Value& b, bool or_equal) {
  MarkSet marks = BothMarks(a, b);
  Value ua = a.Unmark().first, ub = b.Unmark().first;
  // A null stops the program here instead of giving an error, so direct callers must rule it out
  // first. Comparison declares its parameters as not allowing null.
  if (ua.IsNull() || ub.IsNull()) internal::Abort("comparison of a null number");
  ValueRange ra = ua.Range(), rb = ub.Range();
  // Each bound comes with a flag telling whether the bound itself is included. Known numbers have
  // no path of their own: they too are decided by their bounds.
  auto [alo, alo_incl] = ra.NumberLowerBound();
  auto [ahi, ahi_incl] = ra.NumberUpperBound();
  auto [blo, blo_incl] = rb.NumberLowerBound();
  auto [bhi, bhi_incl] = rb.NumberUpperBound();
  Tri t = Tri::kUnknown;
  if (or_equal) {
    // a >= b surely when a's least exceeds or meets b's greatest; surely not when a's greatest
    // lies below b's least (or meets it with one end open).
    if (alo >= bhi) {
      t = Tri::kTrue;
    } else if (ahi < blo || (ahi == blo && !(ahi_incl && blo_incl))) {
      // With a < 5 and b >= 5 the bounds meet at 5, but a cannot reach it, so a >= b is false.
      // With a <= 5 both could be 5, and the answer stays unknown.
      t = Tri::kFalse;
    }
  } else {
    // Bounds that meet prove a > b only when one end is open: a > 5 with b <= 5 is true, but for a
    // >= 5 with b <= 5 both may be 5. The false case needs no flags, as a's greatest at or below
    // b's least already rules out a > b.
    if (alo > bhi || (alo == bhi && !(alo_incl && bhi_incl))) {
      t = Tri::kTrue;
    } else if (ahi <= blo) {
      t = Tri::kFalse;
    }
  }
  // A value of dynamic type need not turn out to be a number, so whatever the bounds decided is
  // discarded.
  if (ua.Type().IsDynamic() || ub.Type().IsDynamic()) t = Tri::kUnknown;
  return TriVal(t).WithMarks(marks);
}

using NumberOp = Result<Number> (Number::*)(const Number&) const;

// The shared path of the five binary operations; op selects the Number method that does the
// calculation.
Result<Value> Arith(const Value& a, const Value& b, NumberOp op) {
  MarkSet marks = BothMarks(a, b);
  Value ua = a.Unmark().first, ub = b.Unmark().first;
  // Checked before unknowns, so null + unknown is an error and not an unknown number.
  if (ua.IsNull() || ub.IsNull()) return Fail("argument must not be null");
  if (!ua.IsKnown() || !ub.IsKnown()) {
    // Only "not null" is recorded about the result; bounds on the operands are not carried over,
    // so an unknown known to exceed 5, plus 1, has no lower bound.
    return UnknownVal(Type::Number()).RefineNotNull().WithMarks(marks);
  }
  auto r = (ua.AsNumber().*op)(ub.AsNumber());
  // Reached when there is no numeric answer, as for inf - inf. The error is passed on as it is,
  // without the operands' marks.
  if (!r) return std::unexpected(r.error());
  return NumberVal(std::move(*r)).WithMarks(marks);
}

// The four bools are positional and would compile in any order; they follow the order of the
// members of Flags.
Parameter Param(std::string name, Type t, bool null, bool unknown, bool dynamic, bool marked) {
  Parameter p;
  p.name = std::move(name);
  p.type = std::move(t);
  p.allow_null = null;
  p.allow_unknown = unknown;
  p.allow_dynamic_type = dynamic;
  p.allow_marked = marked;
  return p;
}

// An initializer that names some members leaves the rest at these defaults, so {.marked = true}
// still allows dynamic arguments but neither null nor unknown ones.
struct Flags {
  bool null = false, unknown = false, dynamic = true, marked = false;
};

// Both parameters share one type and one set of flags, and the return type is fixed whatever the
// arguments are. Results are refined as not null.
Function Binary(std::string description, const Type& param, const Type& ret, Flags f,
                std::function<Result<Value>(const Value&, const Value&)> fn) {
  FunctionSpec s;
  s.description = std::move(description);
  s.params = {Param("a", param, f.null, f.unknown, f.dynamic, f.marked),
              Param("b", param, f.null, f.unknown, f.dynamic, f.marked)};
  s.type = StaticReturnType(ret);
  s.refine_result = [](RefinementBuilder& b) { b.NotNull(); };
  // The closure takes ownership of fn, so it lives as long as the Function. The two indexes depend
  // on the argument count matching the two parameters declared above.
  s.impl = [fn = std::move(fn)](std::span<const Value> args, const Type&) {
    return fn(args[0], args[1]);
  };
  return Function(std::move(s));
}

// The return type is the parameter's own type, so this fits only operations such as bool to bool
// or number to number. The caller names the parameter, where Binary fixes the names a and b.
Function Unary(std::string description, std::string name, const Type& t, Flags f,
               std::function<Result<Value>(const Value&)> fn) {
  FunctionSpec s;
  s.description = std::move(description);
  s.params = {Param(std::move(name), t, f.null, f.unknown, f.dynamic, f.marked)};
  s.type = StaticReturnType(t);
  s.refine_result = [](RefinementBuilder& b) { b.NotNull(); };
  s.impl = [fn = std::move(fn)](std::span<const Value> args, const Type&) { return fn(args[0]); };
  return Function(std::move(s));
}

// Unknown and marked arguments are allowed because Greater handles both itself: it can decide some
// unknowns from their ranges, and it carries the marks over.
Function Comparison(std::string description, Value (*op)(const Value&, const Value&)) {
  return Binary(std::move(description), Type::Number(), Type::Bool(),
                {.null = false, .unknown = true, .dynamic = true, .marked = true},
                [op](const Value& a, const Value& b) -> Result<Value> { return op(a, b); });
}

// The empty braces take the Flags defaults, so only arguments of dynamic type are allowed beyond
// known, unmarked numbers.
Function Arithmetic(std::string description, Result<Value> (*op)(const Value&, const Value&)) {
  return Binary(std::move(description), Type::Number(), Type::Number(), {}, op);
}

}  // namespace

// The marks go on even when the answer is unknown, so an undecided comparison of a marked value
// stays marked.
Value Equals(const Value& a, const Value& b) {
  return TriVal(EqTri(a, b)).WithMarks(BothMarks(a, b));
}

// Not keeps both the marks and an unknown answer, so this is undecided exactly when Equals is.
Value NotEqual(const Value& a, const Value& b) { return Not(Equals(a, b)); }

Value GreaterThan(const Value& a, const Value& b) { return Greater(a, b, false); }
Value GreaterThanOrEqualTo(const Value& a, const Value& b) { return Greater(a, b, true); }
// Less-than is greater-than with the operands swapped: 2 < 3 asks whether 3 > 2. Marks are a
// union, so the swap does not affect them.
Value LessThan(const Value& a, const Value& b) { return Greater(b, a, false); }
Value LessThanOrEqualTo(const Value& a, const Value& b) { return Greater(b, a, true); }

Result<Value> Add(const Value& a, const Value& b) { return Arith(a, b, &Number::Add); }
Result<Value> Subtract(const Value& a, const Value& b) { return Arith(a, b, &Number::Sub); }
Result<Value> Multiply(const Value& a, const Value& b) { return Arith(a, b, &Number::Mul); }
Result<Value> Divide(const Value& a, const Value& b) { return Arith(a, b, &Number::Quo); }
Result<Value> Modulo(const Value& a, const Value& b) { return Arith(a, b, &Number::Mod); }

Value Negate(const Value& a) {
  auto [u, marks] = a.Unmark();
  if (!u.IsKnown() || u.IsNull())
    return UnknownVal(Type::Number()).RefineNotNull().WithMarks(marks);
  return NumberVal(u.AsNumber().Neg()).WithMarks(marks);
}

Value Not(const Value& a) {
  auto [u, marks] = a.Unmark();
  // Tested first because True() is meant for a known value; an unknown stays unknown when negated.
  if (!u.IsKnown()) return UnknownBool().WithMarks(marks);
  return BoolVal(!u.True()).WithMarks(marks);
}

Value And(const Value& a, const Value& b) {
  MarkSet marks = BothMarks(a, b);
  Value ua = a.Unmark().first, ub = b.Unmark().first;
  // One known false decides whatever the other side is, so this comes before the test for
  // unknowns: unknown and false is false. The result still carries the marks of both operands,
  // including the one that did not decide.
  if ((ua.IsKnown() && !ua.True()) || (ub.IsKnown() && !ub.True())) return False().WithMarks(marks);
  if (!ua.IsKnown() || !ub.IsKnown()) return UnknownBool().WithMarks(marks);
  return True().WithMarks(marks);
}

Value Or(const Value& a, const Value& b) {
  MarkSet marks = BothMarks(a, b);
  Value ua = a.Unmark().first, ub = b.Unmark().first;
  // The mirror image of And: one known true decides, so unknown or true is true, while unknown or
  // false remains unknown.
  if ((ua.IsKnown() && ua.True()) || (ub.IsKnown() && ub.True())) return True().WithMarks(marks);
  if (!ua.IsKnown() || !ub.IsKnown()) return UnknownBool().WithMarks(marks);
  return False().WithMarks(marks);
}

// The Function is built on the first call and kept until the program ends, so callers may hold on
// to the reference. The other accessors below work the same way.
const Function& OrFunc() {
  static const Function f = Binary(
      "Applies the logical OR operation to the given boolean values.", Type::Bool(), Type::Bool(),
      {.marked = true}, [](const Value& a, const Value& b) -> Result<Value> { return Or(a, b); });
  return f;
}

const Function& AndFunc() {
  static const Function f = Binary(
      "Applies the logical AND operation to the given boolean values.", Type::Bool(), Type::Bool(),
      {.marked = true}, [](const Value& a, const Value& b) -> Result<Value> { return And(a, b); });
  return f;
}

const Function& NotFunc() {
  static const Function f =
      Unary("Applies the logical NOT operation to the given boolean value.", "val", Type::Bool(),
            {.marked = true}, [](const Value& a) -> Result<Value> { return Not(a); });
  return f;
}

// The dynamic parameter type admits operands of any two types, and null and unknown are allowed
// because EqTri has an answer for both. Marked arguments are not declared as allowed, unlike in
// the ordering functions.
const Function& EqualFunc() {
  static const Function f =
      Binary("Returns true if the two given values are equal, or false otherwise.", Type::Dynamic(),
             Type::Bool(), {.null = true, .unknown = true, .dynamic = true, .marked = false},
             [](const Value& a, const Value& b) -> Result<Value> { return Equals(a, b); });
  return f;
}

const Function& NotEqualFunc() {
  static const Function f =
      Binary("Returns false if the two given values are equal, or true otherwise.", Type::Dynamic(),
             Type::Bool(), {.null = true, .unknown = true, .dynamic = true, .marked = false},
             [](const Value& a, const Value& b) -> Result<Value> { return NotEqual(a, b); });
  return f;
}

const Function& GreaterThanFunc() {
  static const Function f = Comparison(
      "Returns true if and only if the second number is greater than the first.", &GreaterThan);
  return f;
}

const Function& GreaterThanOrEqualToFunc() {
  static const Function f = Comparison(
      "Returns true if and only if the second number is greater than or equal to the first.",
      &GreaterThanOrEqualTo);
  return f;
}

const Function& LessThanFunc() {
  static const Function f = Comparison(
      "Returns true if and only if the second number is less than the first.", &LessThan);
  return f;
}

const Function& LessThanOrEqualToFunc() {
  static const Function f = Comparison(
      "Returns true if and only if the second number is less than or equal to the first.",
      &LessThanOrEqualTo);
  return f;
}

const Function& AddFunc() {
  static const Function f = Arithmetic("Returns the sum of the two given numbers.", &Add);
  return f;
}

const Function& SubtractFunc() {
  static const Function f =
      Arithmetic("Returns the difference between the two given numbers.", &Subtract);
  return f;
}

const Function& MultiplyFunc() {
  static const Function f = Arithmetic("Returns the product of the two given numbers.", &Multiply);
  return f;
}

// 5 and 0 give an infinity; 0 and 0 give an error.
const Function& DivideFunc() {
  static const Function f = Arithmetic("Divides the first given number by the second.", &Divide);
  return f;
}

// The remainder takes the sign of the first number: -7 and 3 give -1.
const Function& ModuloFunc() {
  static const Function f = Arithmetic(
      "Divides the first given number by the second and then returns the remainder.", &Modulo);
  return f;
}

// Marked arguments are declared as allowed, since Negate takes the marks off and puts them back
// itself.
const Function& NegateFunc() {
  static const Function f =
      Unary("Multiplies the given number by -1.", "num", Type::Number(), {.marked = true},
            [](const Value& a) -> Result<Value> { return Negate(a); });
  return f;
}

}  // namespace zvk::dynval
