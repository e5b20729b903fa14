// Collection functions: chunklist, coalescelist, compact, concat, contains, distinct, element,
// flatten, keys, merge, range, reverse, setintersection, setproduct, setsubtract, setunion,
// slice, sort, values, zipmap.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "lib/dynval/convert.h"
#include "lib/dynval/json.h"
#include "lib/dynval/operations.h"
#include "lib/dynval/stdlib/stdlib.h"
#include "lib/dynval/stdlib/util.h"

namespace zvk::dynval::stdlib {
namespace {

using internal::ArgFail;
using internal::MakeFunction;
using internal::Param;
using internal::WholeNumber;

// The types whose elements are walked by position. Maps and objects are left out, so flatten keeps
// them as single elements and contains refuses them.
bool IsSeq(const Type& t) { return t.IsList() || t.IsTuple() || t.IsSet(); }

// A list of `elems` of type `list_type` (a list type).
Value MakeList(const Type& list_type, std::vector<Value> elems) {
  // ListVal is given only the elements and has to take the element type from them. With no
  // elements there is nothing to take it from, so the type must come from list_type. For the same
  // reason the elements must already have that type; nothing is converted here.
  if (elems.empty()) return ListValEmpty(list_type.ElementType());
  return ListVal(std::move(elems));
}

// A list when `ret` is a list type, a tuple otherwise.
Value ListOrTuple(const Type& ret, std::vector<Value> elems) {
  // Lets one body serve both kinds of result: the type function has already chosen between list
  // and tuple, and the value is built to match that choice.
  if (ret.IsList()) return MakeList(ret, std::move(elems));
  return TupleVal(std::move(elems));
}

// The tuple type that TupleVal of the same elements would have. Flatten uses it to work out its
// result type from the flattened values.
Type TupleOf(const std::vector<Value>& elems) {
  std::vector<Type> types;
  types.reserve(elems.size());
  for (const Value& v : elems) types.push_back(v.Type());
  return Type::Tuple(std::move(types));
}

// A key under which equal known values collide (their type and JSON text); none for values
// that have no JSON form.
std::optional<std::string> EqualityKey(const Value& v) {
  // The type goes into the key so that values of different types cannot collide merely because
  // their JSON texts are alike. Distinct uses the key for hashing and falls back to pairwise
  // Equals when there is none.
  auto key = MarshalTypeJSON(v.Type());
  if (!key) return std::nullopt;
  *key += '|';
  if (!AppendPlainJSON(*key, v)) return std::nullopt;
  return std::move(*key);
}

// --- chunklist ---
Result<Value> Chunklist(std::span<const Value> args, const Type& ret) {
  // The second argument is the position of the argument being read, used to attach an error to it;
  // the third names it in the message.
  auto size = WholeNumber(args[1], 1, "the size argument");
  if (!size) return std::unexpected(size.error());
  // Zero passes this check and is handled below as "do not split".
  if (*size < 0) return ArgFail(1, "the size argument must be positive");
  std::vector<Value> elems = args[0].AsValueSlice();
  // Must come before the size 0 case, so that an empty input gives an empty list of chunks and not
  // a list holding one empty chunk.
  if (elems.empty()) return ListValEmpty(ret.ElementType());
  if (*size == 0) return ListVal({args[0]});
  std::vector<Value> chunks;
  // Steps by the chunk size and cuts the last chunk short. With 5 elements and size 2 the chunks
  // cover [0, 2), [2, 4) and [4, 5).
  for (std::size_t i = 0; i < elems.size(); i += static_cast<std::size_t>(*size)) {
    std::size_t end = std::min(elems.size(), i + static_cast<std::size_t>(*size));
    chunks.push_back(ListVal(std::vector<Value>(elems.begin() + static_cast<std::ptrdiff_t>(i),
                                                elems.begin() + static_cast<std::ptrdiff_t>(end))));
  }
  return ListVal(std::move(chunks));
}

// --- concat ---
Result<Type> ConcatType(std::span<const Value> args) {
  // Without arguments there is no list type to adopt, so the result is the empty tuple.
  if (args.empty()) return Type::EmptyTuple();
  std::vector<Type> all;
  // The first list type met. The result stays a list only if every argument is a list of exactly
  // this type; one tuple or one other list type turns it into a tuple.
  std::optional<Type> common;
  bool all_lists = true;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const Type& t = args[i].Type();
    if (!t.IsList() && !t.IsTuple()) {
      return ArgFail(
          i, fmt::format("all arguments must be lists or tuples; got {}", t.FriendlyName()));
    }
    if (t.IsList()) {
      if (!common) common = t;
      if (!(*common == t)) all_lists = false;
      // An unknown list has no length yet, so it cannot add its element types. The gap does no
      // harm: either all arguments are lists of one type and the collected types go unused, or the
      // check after the loop returns the dynamic type.
      if (!args[i].IsKnown()) continue;
      // A tuple type needs one entry per element, so the element type is repeated. A list of two
      // numbers followed by a tuple of one string gives (number, number, string).
      for (std::int64_t k = 0; k < args[i].LengthInt(); ++k) all.push_back(t.ElementType());
    } else {
      all_lists = false;
      for (const Type& et : t.TupleElementTypes()) all.push_back(et);
    }
  }
  // The optional is certainly set here: there is at least one argument, and the flag survives only
  // if all of them were lists.
  if (all_lists) return *common;
  for (const Value& a : args) {
    if (!a.IsKnown()) return Type::Dynamic();
  }
  return Type::Tuple(std::move(all));
}

// Joins the elements in argument order, the same order in which ConcatType collected their types;
// a tuple result depends on the two agreeing.
Result<Value> Concat(std::span<const Value> args, const Type& ret) {
  std::vector<Value> out;
  for (const Value& a : args) {
    for (Value& v : a.AsValueSlice()) out.push_back(std::move(v));
  }
  return ListOrTuple(ret, std::move(out));
}

// --- element ---
Result<std::size_t> ElementIndex(const Value& list, const Value& index) {
  auto i = WholeNumber(index, 1, "the index");
  if (!i) return std::unexpected(i.error());
  if (*i < 0) return ArgFail(1, "cannot use element function with a negative index");
  std::int64_t n = list.LengthInt();
  // Has to precede the remainder below, which would otherwise divide by zero.
  if (n == 0) return ArgFail(0, "cannot use element function with an empty list");
  return static_cast<std::size_t>(*i % n);
}

Result<Type> ElementType(std::span<const Value> args) {
  const Type& t = args[0].Type();
  // All elements of a list share one type, so the index is not looked at here. A bad index into a
  // list is therefore reported by the value step, while for a known tuple it is reported already
  // by this function.
  if (t.IsList()) return t.ElementType();
  if (!t.IsTuple())
    return ArgFail(0, fmt::format("cannot read elements from {}", t.FriendlyName()));
  // The elements of a tuple may differ in type, so without the index the result type cannot be
  // named.
  if (!args[1].IsKnown()) return Type::Dynamic();
  auto i = ElementIndex(args[0], args[1]);
  if (!i) return std::unexpected(i.error());
  return t.TupleElementTypes()[*i];
}

// --- flatten ---
Result<void> FlattenInto(const Value& v, std::vector<Value>& out) {
  for (Value& el : v.AsValueSlice()) {
    if (!IsSeq(el.Type())) {
      out.push_back(std::move(el));
    } else if (el.IsNull()) {
      // A null sequence has no elements to walk, so it is refused before the recursion. A null of
      // another type never gets here; it was pushed as an ordinary element above.
      return ArgFail(0, "a nested list must not be null");
    } else if (auto r = FlattenInto(el, out); !r) {
      return r;
    }
  }
  return {};
}

Result<Type> FlattenType(std::span<const Value> args) {
  const Type& t = args[0].Type();
  if (!IsSeq(t)) {
    return ArgFail(
        0, fmt::format("can only flatten lists, sets and tuples, not {}", t.FriendlyName()));
  }
  if (t.IsList() || t.IsSet()) {
    // Peels nested lists and sets off the type alone: a list of sets of numbers comes down to
    // number, and the result is a list of numbers even if the values are not known yet. An inner
    // tuple or dynamic type says too little about the elements and falls through to the walk over
    // the values.
    Type inner = t.ElementType();
    while (inner.IsList() || inner.IsSet()) inner = inner.ElementType();
    if (!inner.IsTuple() && !inner.IsDynamic()) return Type::List(inner);
  }
  // From here on the result is a tuple with one type per flattened element, so every nested length
  // and element type has to be known.
  if (!args[0].IsWhollyKnown()) return Type::Dynamic();
  std::vector<Value> flat;
  // The values are flattened just to learn their types; FlattenFunc does the walk again to build
  // the result.
  if (auto r = FlattenInto(args[0], flat); !r) return std::unexpected(r.error());
  return TupleOf(flat);
}

// --- keys and values ---
Result<Type> KeysOrValuesType(std::span<const Value> args, bool keys) {
  // A map gives a list, since its keys and its elements each share one type. An object gives a
  // tuple, since its attributes may differ in type; its keys are then a tuple of strings with one
  // entry per attribute.
  const Type& t = args[0].Type();
  if (t.IsMap()) return Type::List(keys ? Type::String() : t.ElementType());
  if (!t.IsObject()) {
    return ArgFail(0, fmt::format("must have map or object type, not {}", t.FriendlyName()));
  }
  std::vector<Type> types;
  for (const auto& [name, at] : t.AttributeTypes()) types.push_back(keys ? Type::String() : at);
  return Type::Tuple(std::move(types));
}

Result<Value> KeysOrValues(std::span<const Value> args, const Type& ret, bool keys) {
  std::vector<Value> out;
  // For an object this order has to be that of AttributeTypes, from which the tuple type was
  // built; otherwise the values would not line up with their types.
  for (auto& [k, v] : args[0].AsValueMap()) out.push_back(keys ? StringVal(k) : v);
  return ListOrTuple(ret, std::move(out));
}

// --- merge ---
Result<Type> MergeType(std::span<const Value> args) {
  // Picks the result type: the common map type if all arguments that are not null are maps of one
  // type, otherwise an object type with the merged attributes.
  std::optional<Type> map_type;
  bool all_same_maps = true;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const Type& t = args[i].Type();
    if (!t.IsMap() && !t.IsObject()) {
      return ArgFail(i, fmt::format("arguments must be maps or objects, got {}", t.FriendlyName()));
    }
    // Nulls have no say in the result type, but only after the check above, so a null that is
    // neither map nor object is still refused.
    if (args[i].IsNull()) continue;
    if (!t.IsMap() || (map_type && !(*map_type == t))) all_same_maps = false;
    if (t.IsMap() && !map_type) map_type = t;
  }
  // If every argument is null, or there are none, no map type was found and the code below ends
  // with an object type without attributes.
  if (all_same_maps && map_type) return *map_type;
  std::vector<std::pair<std::string, Type>> attrs;
  // Replaces an earlier attribute of the same name, so each name occurs once and the last argument
  // wins: merging {a = 1} with {a = "x"} gives a the type string.
  auto put = [&](const std::string& name, const Type& at) {
    std::erase_if(attrs, [&](const auto& a) { return a.first == name; });
    attrs.emplace_back(name, at);
  };
  for (const Value& a : args) {
    if (a.IsNull()) continue;
    if (a.Type().IsObject()) {
      for (const auto& [name, at] : a.Type().AttributeTypes()) put(name, at);
    } else if (!a.IsKnown()) {
      // An unknown map may hold any keys, so the attributes cannot be listed. An unknown object is
      // no obstacle, since its type already names them.
      return Type::Dynamic();
    } else {
      for (const auto& [k, v] : a.AsValueMap()) put(k, a.Type().ElementType());
    }
  }
  return Type::Object(std::move(attrs));
}

Result<Value> Merge(std::span<const Value> args, const Type& ret) {
  std::vector<std::pair<std::string, Value>> out;
  for (const Value& a : args) {
    if (a.IsNull()) continue;
    // Repeated keys stay in the vector, later arguments after earlier ones. The result agrees with
    // MergeType only if MapVal and ObjectVal let the last entry of a key win.
    for (auto& kv : a.AsValueMap()) out.push_back(std::move(kv));
  }
  if (ret.IsMap()) return out.empty() ? MapValEmpty(ret.ElementType()) : MapVal(std::move(out));
  return ObjectVal(std::move(out));
}

// --- range ---
Result<Value> Range(std::span<const Value> args) {
  // The function takes its numbers as a variable list, so the allowed count has to be checked
  // here.
  if (args.empty() || args.size() > 3) return Fail("must have one, two, or three arguments");
  Number start, limit, step;
  // Position of the limit among the arguments, 0 when it stands alone and 1 after a start, so that
  // errors point at the right one.
  std::size_t limit_index = 0;
  if (args.size() == 1) {
    limit = args[0].AsNumber();
  } else {
    start = args[0].AsNumber();
    limit = args[1].AsNumber();
    limit_index = 1;
  }
  if (args.size() == 3) {
    step = args[2].AsNumber();
  } else {
    // Without an explicit step the range counts towards the limit: down when it lies below.
    step = Number::FromInt64(start > limit ? -1 : 1);
  }
  // Must precede the division by the step further down.
  if (step.IsZero()) return ArgFail(2, "step must not be zero");
  if (!start.IsFinite()) return ArgFail(0, "start must be a finite number");
  if (!step.IsFinite()) return ArgFail(2, "step must be a finite number");
  // A step pointing away from the limit is an error, not an empty range. When start equals limit
  // neither check applies, and the quotient of 0 gives an empty list.
  if (start < limit && step.IsNegative()) {
    return ArgFail(2, "step must be positive when start is less than limit");
  }
  if (start > limit && !step.IsNegative()) {
    return ArgFail(2, "step must be negative when start is greater than limit");
  }
  // The count is ceil((limit - start) / step), checked against the bound before building.
  auto span = limit.Sub(start);
  if (!span) return ArgFail(limit_index, span.error().Message());
  auto q = span->Quo(step);
  if (!q) return ArgFail(limit_index, q.error().Message());
  auto too_many = [&] {
    return ArgFail(limit_index, fmt::format("more than {} values would be produced; use a "
                                            "smaller range or a larger step",
                                            kMaxRangeLength));
  };
  // An infinite limit is not refused earlier; it makes the quotient infinite and ends here. The
  // bound is tested on the Number itself, before the conversion to int64.
  if (!q->IsFinite() || *q > Number::FromInt64(kMaxRangeLength)) return too_many();
  // Rounds up, so a last partial step still yields a value. For start 1, limit 10 and step 4 the
  // quotient is 9 / 4 = 2.25, the count is 3, and the values are 1, 5 and 9.
  auto count = internal::RoundToInt(*q, true);
  if (!count) return ArgFail(limit_index, count.error().Message());
  const std::int64_t n = std::max<std::int64_t>(*count->ToInt64(), 0);
  if (n > kMaxRangeLength) return too_many();
  std::vector<Value> out;
  out.reserve(static_cast<std::size_t>(n));
  // Each value is computed from the start and not from its predecessor, so rounding errors do not
  // add up. Both results are dereferenced unchecked, which holds because start and step are
  // finite: the errors of Add and Mul need an infinite operand.
  for (std::int64_t i = 0; i < n; ++i) {
    out.push_back(NumberVal(*start.Add(*Number::FromInt64(i).Mul(step))));
  }
  return MakeList(Type::List(Type::Number()), std::move(out));
}

// --- reverse ---
Result<Type> ReverseType(std::span<const Value> args) {
  const Type& t = args[0].Type();
  if (t.IsList()) return t;
  // A set cannot hold a chosen order, so its reversed elements come back as a list.
  if (t.IsSet()) return Type::List(t.ElementType());
  if (t.IsTuple()) {
    // The types turn around along with the values: (number, string) becomes (string, number).
    std::vector<Type> types = t.TupleElementTypes();
    std::reverse(types.begin(), types.end());
    return Type::Tuple(std::move(types));
  }
  return ArgFail(0, fmt::format("can only reverse list or tuple values, not {}", t.FriendlyName()));
}

// An unknown result whose length is that of `arg` as far as it is known.
Value UnknownWithLengthOf(const Type& ret, const Value& arg) {
  // Keeps what is known about the length, which neither reversing nor sorting changes, so later
  // operations can still use it.
  RefinementBuilder b = UnknownVal(ret).Refine();
  b.NotNull();
  ValueRange r = arg.Range();
  b.CollectionLengthLowerBound(r.LengthLowerBound());
  // INT64_MAX stands for "no upper bound" and is not passed on as if it were a real limit.
  if (r.LengthUpperBound() != INT64_MAX) b.CollectionLengthUpperBound(r.LengthUpperBound());
  return b.NewValue();
}

Result<Value> Reverse(std::span<const Value> args, const Type& ret) {
  // The parameter admits unknown values, so this case arrives here and has to be handled before
  // the elements are read.
  if (!args[0].IsKnown()) return UnknownWithLengthOf(ret, args[0]);
  std::vector<Value> elems = args[0].AsValueSlice();
  std::reverse(elems.begin(), elems.end());
  return ListOrTuple(ret, std::move(elems));
}

// --- sets ---
Result<Type> SetOpType(std::span<const Value> args) {
  std::vector<Type> types;
  for (const Value& a : args) types.push_back(a.Type());
  // Finds one type that all the sets can be converted to; SetOperation then does the converting,
  // with this type as ret.
  Unified u = Unify(types);
  if (u.type.IsNone()) return Fail("given sets must all have compatible element types");
  return u.type;
}

enum class SetOp { kUnion, kIntersection, kSubtract };

// Brings all sets to the common type first, so that membership is tested between elements of the
// same type. Intersection and subtraction then filter the first set against the others, while
// union pools all elements.
Result<Value> SetOperation(std::span<const Value> args, const Type& ret, SetOp op) {
  std::vector<Value> sets;
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto c = Convert(args[i], ret);
    if (!c) return ArgFail(i, c.error().Message());
    sets.push_back(*c);
  }
  std::vector<Value> out;
  if (op == SetOp::kUnion) {
    for (const Value& s : sets) {
      // A value found in several sets is pushed several times; building a set from the elements
      // reduces it to one.
      for (Value& v : s.AsValueSlice()) out.push_back(std::move(v));
    }
  } else {
    for (Value& v : sets[0].AsValueSlice()) {
      // Stops at the first set that rules the element out: for an intersection one that lacks it,
      // for a subtraction one that has it. With {1, 2, 3} and {2, 3}, intersection keeps 2 and 3,
      // subtraction keeps 1.
      bool keep = true;
      for (std::size_t i = 1; i < sets.size() && keep; ++i) {
        bool has = sets[i].HasElement(v).True();
        keep = op == SetOp::kIntersection ? has : !has;
      }
      if (keep) out.push_back(std::move(v));
    }
  }
  if (out.empty()) return SetValEmpty(ret.ElementType());
  return SetVal(std::move(out));
}

// Builds the three set functions. Subtraction takes exactly two sets; the others take a first set
// and any number more. The operation is captured by value because the lambda outlives this call.
Function SetFunction(SetOp op) {
  std::vector<Parameter> params = {
      Param(op == SetOp::kSubtract ? "a" : "first_set", Type::Set(Type::Dynamic()))};
  std::optional<Parameter> var;
  if (op == SetOp::kSubtract) {
    params.push_back(Param("b", Type::Set(Type::Dynamic())));
  } else {
    var = Param("other_sets", Type::Set(Type::Dynamic()));
  }
  return MakeFunction(
      std::move(params), std::move(var), SetOpType,
      [op](std::span<const Value> args, const Type& ret) { return SetOperation(args, ret, op); });
}

// --- setproduct ---
Result<Type> SetProductType(std::span<const Value> args) {
  if (args.size() < 2) return Fail("at least two arguments are required");
  bool any_list = false;
  std::vector<Type> elems;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const Type& t = args[i].Type();
    if (t.IsList() || t.IsSet()) {
      any_list = any_list || t.IsList();
      elems.push_back(t.ElementType());
    } else if (t.IsTuple()) {
      // A tuple has an order, so it counts as a list and makes the whole result a list. Only if
      // every argument is a set is the result a set.
      any_list = true;
      // Each argument supplies one position of the result tuples and thus needs a single element
      // type, which the elements of a tuple have only after unification.
      Unified u = Unify(t.TupleElementTypes());
      if (u.type.IsNone() && !t.TupleElementTypes().empty()) {
        return ArgFail(i, "all elements must be of the same type");
      }
      // An empty tuple offers no type to unify. Dynamic fills its position, and the product is
      // empty anyway.
      elems.push_back(u.type.IsNone() ? Type::Dynamic() : u.type);
    } else {
      return ArgFail(i, fmt::format("a set or a list is required, not {}", t.FriendlyName()));
    }
  }
  Type tuple = Type::Tuple(std::move(elems));
  return any_list ? Type::List(tuple) : Type::Set(tuple);
}

Result<Value> SetProduct(std::span<const Value> args, const Type& ret) {
  const std::vector<Type>& elem_types = ret.ElementType().TupleElementTypes();
  std::vector<std::vector<Value>> seqs;
  std::int64_t total = 1;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::vector<Value> elems = args[i].AsValueSlice();
    for (Value& e : elems) {
      // Brings each element to the type chosen for its position, so that all rows get the same
      // tuple type.
      auto c = Convert(e, elem_types[i]);
      if (!c) return ArgFail(i, c.error().Message());
      e = *c;
    }
    const auto n = static_cast<std::int64_t>(elems.size());
    // Tests by division before multiplying, so the product itself cannot overflow. The check for
    // zero guards the division; once an empty argument has made the total 0, it stays 0 and the
    // test no longer fails.
    if (n != 0 && total > kMaxCollectionLength / n) {
      return ArgFail(
          i, fmt::format("the product would have more than {} elements", kMaxCollectionLength));
    }
    total *= n;
    seqs.push_back(std::move(elems));
  }
  // One empty argument leaves no combinations. The element type has to come from ret, as there is
  // no row to take it from.
  if (total == 0) {
    return ret.IsList() ? ListValEmpty(ret.ElementType()) : SetValEmpty(ret.ElementType());
  }
  std::vector<Value> out;
  out.reserve(static_cast<std::size_t>(total));
  // One position per argument, advanced like an odometer: the last argument moves fastest. For [a,
  // b] and [1, 2] the rows are (a, 1), (a, 2), (b, 1), (b, 2).
  std::vector<std::size_t> idx(seqs.size(), 0);
  for (std::int64_t k = 0; k < total; ++k) {
    std::vector<Value> row;
    for (std::size_t i = 0; i < seqs.size(); ++i) row.push_back(seqs[i][idx[i]]);
    out.push_back(TupleVal(std::move(row)));
    // Counts down with an unsigned index, so the test and the decrement are combined. The loop
    // ends at the first position that does not roll over; one that does goes back to 0 and carries
    // to its left neighbour.
    for (std::size_t i = seqs.size(); i-- > 0;) {
      if (++idx[i] < seqs[i].size()) break;
      idx[i] = 0;
    }
  }
  return ret.IsList() ? ListVal(std::move(out)) : SetVal(std::move(out));
}

// --- slice ---
Result<std::pair<std::int64_t, std::int64_t>> SliceBounds(std::span<const Value> args) {
  // Reads and checks the half-open range [start, end): 1 and 3 select the elements at 1 and 2. A
  // negative end needs no check of its own, since start is at least 0 and the last comparison then
  // fails.
  auto start = WholeNumber(args[1], 1, "start_index");
  if (!start) return std::unexpected(start.error());
  auto end = WholeNumber(args[2], 2, "end_index");
  if (!end) return std::unexpected(end.error());
  if (*start < 0) return ArgFail(1, "start index must not be less than zero");
  if (*end > args[0].LengthInt()) {
    return ArgFail(2, "end index must not be greater than the length of the list");
  }
  if (*start > *end) return ArgFail(1, "start index must be less than or equal to end index");
  return std::pair{*start, *end};
}

Result<Type> SliceType(std::span<const Value> args) {
  const Type& t = args[0].Type();
  // A slice of a list has the same type whatever the bounds, so they are not read here and Slice
  // is the first to check them.
  if (t.IsList()) return t;
  if (!t.IsTuple()) {
    return ArgFail(0,
                   fmt::format("cannot slice {}; a list or tuple is required", t.FriendlyName()));
  }
  // The type of a sliced tuple depends on which elements are taken, so both bounds and the tuple
  // must be known.
  if (!args[0].IsKnown() || !args[1].IsKnown() || !args[2].IsKnown()) return Type::Dynamic();
  auto b = SliceBounds(args);
  if (!b) return std::unexpected(b.error());
  const auto& all = t.TupleElementTypes();
  return Type::Tuple(std::vector<Type>(all.begin() + b->first, all.begin() + b->second));
}

Result<Value> Slice(std::span<const Value> args, const Type& ret) {
  auto b = SliceBounds(args);
  if (!b) return std::unexpected(b.error());
  std::vector<Value> all = args[0].AsValueSlice();
  return ListOrTuple(ret, std::vector<Value>(all.begin() + b->first, all.begin() + b->second));
}

// --- sort ---
Result<Value> Sort(std::span<const Value> args, const Type& ret) {
  // One unknown element is enough to leave the order open, even if the list itself is known. The
  // result is then unknown as a whole but keeps the length.
  if (!args[0].IsWhollyKnown()) return UnknownWithLengthOf(ret, args[0]);
  std::vector<std::string> items;
  // Counts along with the loop only so that the error can name the position of the null.
  std::int64_t k = 0;
  for (const Value& v : args[0].AsValueSlice()) {
    if (v.IsNull()) {
      return ArgFail(0, fmt::format("given list element {} is null; a null string cannot be "
                                    "sorted",
                                    k));
    }
    items.push_back(v.AsString());
    ++k;
  }
  // Compares the strings byte by byte, without regard to language or numeric value: "Z" comes
  // before "a", and "10" before "9".
  std::sort(items.begin(), items.end());
  std::vector<Value> out;
  for (const std::string& s : items) out.push_back(StringVal(s));
  return MakeList(ret, std::move(out));
}

// --- zipmap ---
Result<Type> ZipmapType(std::span<const Value> args) {
  const Type& vt = args[1].Type();
  // With a list of values the result is a map, whose type does not name its keys, so the keys are
  // not examined here.
  if (vt.IsList()) return Type::Map(vt.ElementType());
  if (!vt.IsTuple()) {
    return ArgFail(
        1, fmt::format("values argument must be a list or tuple, not {}", vt.FriendlyName()));
  }
  // With a tuple the keys become attribute names of the result type, so each of them has to be
  // known.
  if (!args[0].IsWhollyKnown()) return Type::Dynamic();
  std::vector<Value> keys = args[0].AsValueSlice();
  const auto& vts = vt.TupleElementTypes();
  if (keys.size() != vts.size()) {
    return ArgFail(1, fmt::format("number of keys ({}) does not match number of values ({})",
                                  keys.size(), vts.size()));
  }
  std::vector<std::pair<std::string, Type>> attrs;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].IsNull()) return ArgFail(0, fmt::format("keys list has null value at index {}", i));
    attrs.emplace_back(keys[i].AsString(), vts[i]);
  }
  return Type::Object(std::move(attrs));
}

Result<Value> Zipmap(std::span<const Value> args, const Type& ret) {
  std::vector<Value> keys = args[0].AsValueSlice();
  std::vector<Value> vals = args[1].AsValueSlice();
  // Repeats the check of ZipmapType because that function returns early when the values are a
  // list; in that case a mismatch is first noticed here. The same goes for null keys below.
  if (keys.size() != vals.size()) {
    return ArgFail(1, fmt::format("number of keys ({}) does not match number of values ({})",
                                  keys.size(), vals.size()));
  }
  std::vector<std::pair<std::string, Value>> out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].IsNull()) return ArgFail(0, fmt::format("keys list has null value at index {}", i));
    out.emplace_back(keys[i].AsString(), vals[i]);
  }
  if (ret.IsMap()) return out.empty() ? MapValEmpty(ret.ElementType()) : MapVal(std::move(out));
  return ObjectVal(std::move(out));
}

ReturnTypeFunc SameAsArg0() {
  return [](std::span<const Value> args) -> Result<Type> { return args[0].Type(); };
}

}  // namespace

const Function& ChunklistFunc() {
  // The function object is built on the first call and lives until the program ends, so the
  // returned reference stays valid. The other accessors work the same way. The result type wraps
  // the argument's type once more: a list of strings gives a list of lists of strings.
  static const Function f = MakeFunction(
      {Param("list", Type::List(Type::Dynamic())), Param("size", Type::Number())}, std::nullopt,
      [](std::span<const Value> args) -> Result<Type> { return Type::List(args[0].Type()); },
      Chunklist);
  return f;
}

const Function& CoalesceListFunc() {
  static const Function f = MakeFunction(
      {}, Param("vals", Type::Dynamic(), {.null = true}),
      [](std::span<const Value> args) -> Result<Type> {
        if (args.empty()) return Fail("no parameters provided");
        std::optional<Type> common;
        for (std::size_t i = 0; i < args.size(); ++i) {
          const Type& t = args[i].Type();
          if (!t.IsList() && !t.IsTuple()) {
            return ArgFail(i, fmt::format("coalescelist arguments must be lists or tuples, got {}",
                                          t.FriendlyName()));
          }
          // Which argument wins depends on the values, so the type can be named only if all are
          // alike. At the first difference the answer is the dynamic type, and the remaining
          // arguments are not examined.
          if (!common) common = t;
          if (!(*common == t)) return Type::Dynamic();
        }
        return *common;
      },
      [](std::span<const Value> args, const Type&) -> Result<Value> {
        for (const Value& a : args) {
          // The null test has to come first, as a null has no length. Empty lists are passed over
          // as well, so the call fails if every argument is null or empty.
          if (!a.IsNull() && a.LengthInt() > 0) return a;
        }
        return Fail("no non-null arguments");
      });
  return f;
}

const Function& CompactFunc() {
  static const Function f =
      MakeFunction({Param("list", Type::List(Type::String()))}, std::nullopt,
                   StaticReturnType(Type::List(Type::String())),
                   [](std::span<const Value> args, const Type& ret) -> Result<Value> {
                     std::vector<Value> out;
                     for (Value& v : args[0].AsValueSlice()) {
                       // Drops nulls and empty strings; the null test guards the reading of the
                       // string.
                       if (!v.IsNull() && !v.AsString().empty()) out.push_back(std::move(v));
                     }
                     return MakeList(ret, std::move(out));
                   });
  return f;
}

const Function& ConcatFunc() {
  static const Function f = MakeFunction({}, Param("seqs", Type::Dynamic()), ConcatType, Concat);
  return f;
}

const Function& ContainsFunc() {
  static const Function f = MakeFunction(
      {Param("list", Type::Dynamic()), Param("value", Type::Dynamic())}, std::nullopt,
      [](std::span<const Value> args) -> Result<Type> {
        if (!IsSeq(args[0].Type())) return ArgFail(0, "argument must be list, tuple, or set");
        return Type::Bool();
      },
      [](std::span<const Value> args, const Type&) -> Result<Value> {
        for (const Value& el : args[0].AsValueSlice()) {
          // Uses the language's ==, so numbers match by value and an element of another type does
          // not match: a tuple holding "1" does not contain the number 1.
          if (Equals(el, args[1]).True()) return True();
        }
        return False();
      });
  return f;
}

const Function& DistinctFunc() {
  static const Function f = MakeFunction(
      {Param("list", Type::List(Type::Dynamic()))}, std::nullopt, SameAsArg0(),
      [](std::span<const Value> args, const Type& ret) -> Result<Value> {
        std::unordered_set<std::string> seen;
        std::vector<Value> out;
        for (Value& v : args[0].AsValueSlice()) {
          // Keeps the first occurrence of each value, in the original order. Values with a key are
          // looked up in the hash set; one without a key is compared with everything kept so far,
          // which is slower.
          if (auto key = EqualityKey(v)) {
            if (!seen.insert(*key).second) continue;
          } else if (std::any_of(out.begin(), out.end(),
                                 [&](const Value& o) { return Equals(o, v).True(); })) {
            continue;
          }
          out.push_back(std::move(v));
        }
        return MakeList(ret, std::move(out));
      });
  return f;
}

const Function& ElementFunc() {
  static const Function f =
      MakeFunction({Param("list", Type::Dynamic()), Param("index", Type::Number())}, std::nullopt,
                   ElementType, [](std::span<const Value> args, const Type&) -> Result<Value> {
                     // Works the index out again, since ElementType never looked at it when the
                     // argument is a list.
                     auto i = ElementIndex(args[0], args[1]);
                     if (!i) return std::unexpected(i.error());
                     return args[0].AsValueSlice()[*i];
                   });
  return f;
}

const Function& FlattenFunc() {
  static const Function f =
      MakeFunction({Param("list", Type::Dynamic())}, std::nullopt, FlattenType,
                   [](std::span<const Value> args, const Type& ret) -> Result<Value> {
                     std::vector<Value> flat;
                     // The error matters here too: when FlattenType could name the result from the
                     // type alone it never walked the values, and a null nested list is first
                     // found now.
                     if (auto r = FlattenInto(args[0], flat); !r) {
                       return std::unexpected(r.error());
                     }
                     return ListOrTuple(ret, std::move(flat));
                   });
  return f;
}

const Function& KeysFunc() {
  static const Function f = MakeFunction(
      {Param("inputMap", Type::Dynamic())}, std::nullopt,
      [](std::span<const Value> args) { return KeysOrValuesType(args, true); },
      [](std::span<const Value> args, const Type& ret) { return KeysOrValues(args, ret, true); });
  return f;
}

const Function& ValuesFunc() {
  static const Function f = MakeFunction(
      {Param("mapping", Type::Dynamic())}, std::nullopt,
      [](std::span<const Value> args) { return KeysOrValuesType(args, false); },
      [](std::span<const Value> args, const Type& ret) { return KeysOrValues(args, ret, false); });
  return f;
}

const Function& MergeFunc() {
  // Nulls are admitted because both MergeType and Merge skip them; without the flag their null
  // checks would have nothing to do.
  static const Function f =
      MakeFunction({}, Param("maps", Type::Dynamic(), {.null = true}), MergeType, Merge);
  return f;
}

const Function& RangeFunc() {
  static const Function f = MakeFunction(
      {}, Param("params", Type::Number()), StaticReturnType(Type::List(Type::Number())),
      [](std::span<const Value> args, const Type&) { return Range(args); });
  return f;
}

const Function& ReverseFunc() {
  // Admitting unknown values lets Reverse run on them and return an unknown result that keeps the
  // length bounds.
  static const Function f = MakeFunction({Param("list", Type::Dynamic(), {.unknown = true})},
                                         std::nullopt, ReverseType, Reverse);
  return f;
}

const Function& SetIntersectionFunc() {
  static const Function f = SetFunction(SetOp::kIntersection);
  return f;
}

const Function& SetUnionFunc() {
  static const Function f = SetFunction(SetOp::kUnion);
  return f;
}

const Function& SetSubtractFunc() {
  static const Function f = SetFunction(SetOp::kSubtract);
  return f;
}

const Function& SetProductFunc() {
  static const Function f =
      MakeFunction({}, Param("sets", Type::Dynamic()), SetProductType, SetProduct);
  return f;
}

const Function& SliceFunc() {
  static const Function f =
      MakeFunction({Param("list", Type::Dynamic()), Param("start_index", Type::Number()),
                    Param("end_index", Type::Number())},
                   std::nullopt, SliceType, Slice);
  return f;
}

const Function& SortFunc() {
  // Unknown values are admitted for the same reason as in reverse: Sort answers them with an
  // unknown list of the same length range.
  static const Function f =
      MakeFunction({Param("list", Type::List(Type::String()), {.unknown = true})}, std::nullopt,
                   StaticReturnType(Type::List(Type::String())), Sort);
  return f;
}

const Function& ZipmapFunc() {
  static const Function f =
      MakeFunction({Param("keys", Type::List(Type::String())), Param("values", Type::Dynamic())},
                   std::nullopt, ZipmapType, Zipmap);
  return f;
}

}  // namespace zvk::dynval::stdlib
