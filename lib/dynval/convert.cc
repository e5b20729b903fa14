/*
 * Converts values from one type to another and finds a type that several types can convert to. The
 * work is split in two: GetConv settles from the types alone whether a conversion exists and
 * builds a function with the nested conversions already resolved, and that function later runs on
 * values. Unification and conversion call each other, as a candidate type counts only if
 * conversions to it exist, and a collection of dynamic elements needs a unified element type. A
 * Path is handed through each run so that errors can tell where they arose. The `unsafe` flag is
 * passed down unchanged and admits conversions that can fail or lose data.
 */
#include "lib/dynval/convert.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>

#include "lib/base/gofmt.h"

namespace zvk::dynval {
namespace {

// A conversion of a known, non-null, unmarked value; `path` locates it in the outermost value.
using Conv = std::function<Result<Value>(const Value& in, Path& path)>;

// The path goes into the payload and `msg` is used as given. A caller who wants the place in the
// text as well has to format it in, as ListValUnifyingUntyped does.
Error PathErr(const Path& path, std::string msg) {
  return Error::Typed(PathError{path}, std::move(msg));
}

// Declared ahead because the two reach each other: GetConv unifies element types for tuples and
// objects, and UnifyImpl asks GetConv whether its candidates can be reached.
Conv GetConv(const Type& in, const Type& out, bool unsafe);
std::pair<Type, std::vector<Conv>> UnifyImpl(const std::vector<Type>& types, bool unsafe);

// Kinds other than list and set end up as a map, so callers must pass the kind of a collection.
Type CollectionOf(Kind k, Type elem) {
  switch (k) {
    case Kind::kList:
      return Type::List(std::move(elem));
    case Kind::kSet:
      return Type::Set(std::move(elem));
    default:
      return Type::Map(std::move(elem));
  }
}

// The element types of a tuple, or the attribute types of an object.
std::vector<Type> StructuralElementTypes(const Type& t) {
  if (t.IsTuple()) return t.TupleElementTypes();
  std::vector<Type> out;
  for (const auto& [name, at] : t.AttributeTypes()) out.push_back(at);
  return out;
}

// `to` with the places where it has the dynamic type filled from `from`, as far as `from` says
// something about them; used for the types of null and unknown conversion results.
Type DynamicReplace(const Type& from, const Type& to) {
  // Wrap strips the optional markers from `to` before it calls this. That matters because the
  // objects rebuilt below are made without such markers.
  if (from.IsDynamic() || from.IsNone()) return to;
  if (to.IsDynamic()) return from;
  if (!to.HasDynamicTypes()) return to;
  if (to.IsCollection()) {
    Type fe = Type::Dynamic();
    if (from.IsCollection()) {
      fe = from.ElementType();
    } else if (from.IsTuple() || from.IsObject()) {
      std::vector<Type> ets = StructuralElementTypes(from);
      if (!ets.empty()) {
        // A collection has one element type, so the several types of a tuple or object are unified
        // first. From a tuple of number and string to a list of dynamic, the unified type is
        // string and the result is a list of string. Without a common type `fe` stays dynamic and
        // so does the place in `to`.
        Type u = UnifyImpl(ets, true).first;
        if (!u.IsNone()) fe = u;
      }
    }
    return CollectionOf(to.kind(), DynamicReplace(fe, to.ElementType()));
  }
  if (to.IsObject()) {
    std::vector<std::pair<std::string, Type>> attrs;
    for (const auto& [name, at] : to.AttributeTypes()) {
      // An attribute that `from` lacks, or a `from` that is no object, says nothing about this
      // place, so the target's type stays as it is.
      const Type* fa = from.IsObject() ? from.AttributeType(name) : nullptr;
      attrs.emplace_back(name, fa ? DynamicReplace(*fa, at) : at);
    }
    return Type::Object(std::move(attrs));
  }
  // Elements are matched by position, which makes sense only for equal lengths; otherwise `to` is
  // returned with its dynamic places left in.
  if (to.IsTuple() && from.IsTuple() &&
      from.TupleElementTypes().size() == to.TupleElementTypes().size()) {
    std::vector<Type> elems;
    for (std::size_t i = 0; i < to.TupleElementTypes().size(); ++i) {
      elems.push_back(DynamicReplace(from.TupleElementTypes()[i], to.TupleElementTypes()[i]));
    }
    return Type::Tuple(std::move(elems));
  }
  return to;
}

std::int64_t StructuralLength(const Type& t) {
  return static_cast<std::int64_t>(t.IsTuple() ? t.TupleElementTypes().size()
                                               : t.AttributeTypes().size());
}

// The unknown result of converting the unknown (unmarked) `in` to `t`, keeping what `in`'s
// refinements say that still holds after the conversion.
Value UnknownResult(const Value& in, const Type& t) {
  ValueRange r = in.Range();
  const Type& from = in.Type();
  RefinementBuilder b(UnknownVal(t));
  // Conversion does not turn a non-null value into null, so this fact carries over whatever the
  // two types are. The facts below hold only for certain pairs of types.
  if (r.DefinitelyNotNull()) b.NotNull();
  if (t.IsString() && from.IsString() && !r.StringPrefix().empty()) {
    b.StringPrefix(r.StringPrefix());
  }
  if (t.IsNumber() && from.IsNumber()) {
    auto [lo, lo_incl] = r.NumberLowerBound();
    auto [hi, hi_incl] = r.NumberUpperBound();
    b.NumberRangeLowerBound(lo, lo_incl).NumberRangeUpperBound(hi, hi_incl);
  }
  if (t.IsCollection() && (from.IsCollection() || from.IsTuple() || from.IsObject())) {
    std::int64_t lo = r.LengthLowerBound(), hi = r.LengthUpperBound();
    // An object's length is settled by its type: one entry for each attribute, so both bounds
    // become that number.
    if (from.IsObject()) lo = hi = StructuralLength(from);
    // Equal elements collapse in a set: only "not empty" survives of a lower bound.
    if (t.IsSet() && !from.IsSet()) lo = std::min<std::int64_t>(lo, 1);
    // An unknown list of 3 to 5 elements thus becomes an unknown set of 1 to 5: three equal
    // elements may collapse into one, but the number cannot grow.
    b.CollectionLengthLowerBound(lo);
    // INT64_MAX stands for "no upper bound" and is not passed on as a refinement.
    if (hi != INT64_MAX) b.CollectionLengthUpperBound(hi);
  }
  return b.NewValue();
}

// Applies a conversion of known values with the handling every conversion shares: marks are
// taken off and put back, the dynamic type passes everything through, and null and unknown
// values convert without looking at their content.
Conv Wrap(Conv known, Type out) {
  return [known = std::move(known), out = std::move(out)](const Value& in,
                                                          Path& path) -> Result<Value> {
    // This comes before the marks are taken off, so the value goes through untouched, marks
    // included.
    if (out.IsDynamic()) return in;
    auto [u, marks] = in.Unmark();
    Result<Value> r;
    if (!u.IsKnown() || u.IsNull()) {
      // A null or unknown value has no elements to tell a dynamic place its type, so the type is
      // worked out from the input's type. Optional markers belong to conversion targets and are
      // stripped, so the result's type does not carry them.
      Type o = DynamicReplace(u.Type(), WithoutOptionalAttributesDeep(out));
      r = u.IsKnown() ? NullVal(o) : UnknownResult(u, o);
    } else {
      // `known` can rely on a value that is unmarked, known and not null, but only at this level.
      // Elements inside may still be marked, unknown or null; the conversions run on them are
      // wrapped in the same way.
      r = known(u, path);
    }
    if (r && !marks.empty()) return r->WithMarks(marks);
    return r;
  };
}

// Used where the value needs no change of its own and only the handling in Wrap matters.
Result<Value> Identity(const Value& v, Path&) { return v; }

// Runs `conv` (which may be empty: no conversion needed) on an element at `step`.
Result<Value> ConvertElement(const Conv& conv, const Value& v, Path& path, PathStep step) {
  if (!conv) return v;
  // The step is taken off again on success and on failure, so that the next sibling starts from
  // the path of the parent.
  path.push_back(std::move(step));
  Result<Value> r = conv(v, path);
  path.pop_back();
  return r;
}

// Gives a null value a type without optional markers. Converted objects are built from names and
// values alone and carry no markers, so a null sibling that kept them would fail the exact type
// comparison in FinishSequence. A marked null is unmarked, rebuilt and marked again; other values
// pass unchanged.
Value StripNullType(Value v) {
  if (v.IsNull() && !v.IsMarked()) return NullVal(WithoutOptionalAttributesDeep(v.Type()));
  if (v.IsNull()) {
    auto [u, m] = v.Unmark();
    return NullVal(WithoutOptionalAttributesDeep(u.Type())).WithMarks(m);
  }
  return v;
}

// Builds a list or set of converted elements, which must agree on one type.
Result<Value> FinishSequence(Kind kind, std::vector<Value> elems, const Type& empty_elem,
                             const Path& path) {
  const char* what = kind == Kind::kSet ? "set" : "list";
  // With no element to take a type from, the caller has to supply one.
  if (elems.empty()) return kind == Kind::kSet ? SetValEmpty(empty_elem) : ListValEmpty(empty_elem);
  const Type& t = elems.front().Type();
  // Elements can differ when the target's element type has dynamic parts. For a list of lists of
  // dynamic, a tuple holding a list of string and a list of number converts element by element,
  // but the two results keep different types, so this fails. FinishMap unifies in the same
  // situation.
  for (const Value& e : elems) {
    if (!e.Type().Equals(t)) {
      return Fail(
          PathErr(path, fmt::format("element types must all match for conversion to {}", what)));
    }
  }
  return kind == Kind::kSet ? SetVal(std::move(elems)) : ListVal(std::move(elems));
}

// Number and bool to string work in both modes. The way back from a string depends on its content,
// so it exists only in unsafe mode and may fail on the value. There is no conversion between
// number and bool in either mode.
Conv PrimitiveConv(const Type& in, const Type& out, bool unsafe) {
  if (out.IsString() && in.IsNumber()) {
    return [](const Value& v, Path&) -> Result<Value> { return StringVal(v.AsNumber().String()); };
  }
  if (out.IsString() && in.IsBool()) {
    return [](const Value& v, Path&) -> Result<Value> {
      return StringVal(v.AsBool() ? "true" : "false");
    };
  }
  if (!unsafe || !in.IsString()) return nullptr;
  if (out.IsNumber()) {
    return [](const Value& v, Path& path) -> Result<Value> {
      auto n = Number::Parse(v.AsString());
      if (!n) return Fail(PathErr(path, "a number is required"));
      // Text that parses can still be refused for its range; the error text comes from
      // NumberRangeError.
      if (auto err = NumberRangeError(v.AsString(), *n)) return Fail(PathErr(path, *err));
      return NumberVal(*n);
    };
  }
  if (out.IsBool()) {
    return [](const Value& v, Path& path) -> Result<Value> {
      const std::string& s = v.AsString();
      // "1" and "0" are the other spellings a bool takes as a string; "True", "yes" are not.
      if (s == "true" || s == "1") return True();
      if (s == "false" || s == "0") return False();
      return Fail(PathErr(path, "a bool is required"));
    };
  }
  return nullptr;
}

Conv ObjectToObject(const Type& in, const Type& out, bool unsafe) {
  auto convs = std::make_shared<std::map<std::string, Conv>>();
  // Only the target's attributes are examined. An input with additional attributes therefore
  // converts even in safe mode, and loses them when the conversion runs.
  for (const auto& [name, out_at] : out.AttributeTypes()) {
    const Type* in_at = in.AttributeType(name);
    if (!in_at) {
      // A missing optional attribute gets no entry here; the conversion fills it in at the end. A
      // missing required one means that no conversion exists.
      if (out.IsOptionalAttribute(name)) continue;
      return nullptr;
    }
    // An entry with an empty function means "keep the value as it is", while no entry at all means
    // "drop the attribute". The two must stay distinct, as the lookup below depends on it.
    if (in_at->Equals(out_at)) {
      (*convs)[name] = nullptr;
      continue;
    }
    Conv c = GetConv(*in_at, out_at, unsafe);
    if (!c) return nullptr;
    (*convs)[name] = std::move(c);
  }
  return [convs, out](const Value& v, Path& path) -> Result<Value> {
    std::vector<std::pair<std::string, Value>> attrs;
    for (auto& [name, av] : v.AsValueMap()) {
      auto it = convs->find(name);
      if (it == convs->end()) continue;  // attributes the target lacks are dropped
      auto r = ConvertElement(it->second, av, path, PathStep::Attr(name));
      if (!r) return r;
      attrs.emplace_back(name, StripNullType(std::move(*r)));
    }
    // Converting {a = 5} to an object with a string `a` and an optional string `b` gives {a = "5",
    // b = null}, the null being typed as a string.
    for (const std::string& name : out.OptionalAttributes()) {
      if (!v.Type().HasAttribute(name)) {
        attrs.emplace_back(name, NullVal(WithoutOptionalAttributesDeep(*out.AttributeType(name))));
      }
    }
    return ObjectVal(std::move(attrs));
  };
}

Conv TupleToTuple(const Type& in, const Type& out, bool unsafe) {
  const auto& ins = in.TupleElementTypes();
  const auto& outs = out.TupleElementTypes();
  // Tuples are neither cut nor padded, so different lengths rule out a conversion before a value
  // is seen.
  if (ins.size() != outs.size()) return nullptr;
  auto convs = std::make_shared<std::vector<Conv>>(ins.size());
  for (std::size_t i = 0; i < ins.size(); ++i) {
    // The entry stays empty, which ConvertElement takes as "no conversion needed".
    if (ins[i].Equals(outs[i])) continue;
    (*convs)[i] = GetConv(ins[i], outs[i], unsafe);
    if (!(*convs)[i]) return nullptr;
  }
  return [convs](const Value& v, Path& path) -> Result<Value> {
    std::vector<Value> elems = v.AsValueSlice();
    for (std::size_t i = 0; i < elems.size(); ++i) {
      auto r = ConvertElement((*convs)[i], elems[i], path,
                              PathStep::Index(NumberIntVal(static_cast<std::int64_t>(i))));
      if (!r) return r;
      elems[i] = StripNullType(std::move(*r));
    }
    return TupleVal(std::move(elems));
  };
}

// List or set to list or set; `ety` is the target element type.
Conv CollectionToSequence(Kind kind, const Type& in, const Type& ety, bool unsafe) {
  Conv ec;
  if (!in.ElementType().Equals(ety)) {
    ec = GetConv(in.ElementType(), ety, unsafe);
    if (!ec) return nullptr;
  }
  // When the target leaves the element type open, an empty result keeps the input's: an empty set
  // of string converted to a list of dynamic becomes an empty list of string.
  Type empty = ety.IsDynamic() ? in.ElementType() : WithoutOptionalAttributesDeep(ety);
  return [kind, ec, empty](const Value& v, Path& path) -> Result<Value> {
    std::vector<Value> elems;
    std::int64_t i = 0;
    for (const Value& e : v.AsValueSlice()) {
      // For a set the index is just the position in AsValueSlice, used to give the error a place;
      // sets have no index of their own.
      auto r = ConvertElement(ec, e, path, PathStep::Index(NumberIntVal(i++)));
      if (!r) return r;
      elems.push_back(StripNullType(std::move(*r)));
    }
    return FinishSequence(kind, std::move(elems), empty, path);
  };
}

// Element conversions from the element types of a tuple or object to one element type; when that
// type is the dynamic type, the element types are unified first. The first result is the element
// type actually used, absent when no conversion exists.
std::pair<Type, std::vector<Conv>> StructuralElementConvs(const std::vector<Type>& etys, Type ety,
                                                          bool unsafe) {
  if (ety.IsDynamic()) {
    // For the element types number and string this picks string and returns a conversion for the
    // first and an empty one for the second.
    ety = UnifyImpl(etys, unsafe).first;
    if (ety.IsNone()) return {};
    // Unification to the dynamic type can only make a collection when nothing is known yet.
    if (ety.IsDynamic()) {
      // In safe mode string and dynamic unify to the dynamic type. That would leave a collection
      // of mixed elements, so it is refused unless every element is dynamic.
      for (const Type& t : etys) {
        if (!t.IsDynamic()) return {};
      }
    }
  }
  std::vector<Conv> convs(etys.size());
  for (std::size_t i = 0; i < etys.size(); ++i) {
    if (etys[i].Equals(ety)) continue;
    convs[i] = GetConv(etys[i], ety, unsafe);
    if (!convs[i]) return {};
  }
  return {ety, std::move(convs)};
}

Conv TupleToSequence(Kind kind, const Type& in, const Type& ety, bool unsafe) {
  const auto& etys = in.TupleElementTypes();
  Type empty = WithoutOptionalAttributesDeep(ety);
  // Handled apart because UnifyImpl finds no type for an empty list of types; without this branch
  // an empty tuple would have no conversion to a list or set of dynamic.
  if (etys.empty()) {
    return [kind, empty](const Value&, Path& path) -> Result<Value> {
      return FinishSequence(kind, {}, empty, path);
    };
  }
  // Absence of a common element type is found here, from the types, so the caller gets no
  // conversion at all instead of one that fails on every value.
  auto [used, convs_v] = StructuralElementConvs(etys, ety, unsafe);
  if (used.IsNone()) return nullptr;
  auto convs = std::make_shared<std::vector<Conv>>(std::move(convs_v));
  return [kind, convs, empty](const Value& v, Path& path) -> Result<Value> {
    std::vector<Value> elems = v.AsValueSlice();
    for (std::size_t i = 0; i < elems.size(); ++i) {
      auto r = ConvertElement((*convs)[i], elems[i], path,
                              PathStep::Index(NumberIntVal(static_cast<std::int64_t>(i))));
      if (!r) return r;
      elems[i] = StripNullType(std::move(*r));
    }
    return FinishSequence(kind, std::move(elems), empty, path);
  };
}

// Builds a map of converted elements; when their types differ (possible where the target element
// type has dynamic parts) they are unified once more.
Result<Value> FinishMap(std::vector<std::pair<std::string, Value>> entries, const Type& empty,
                        bool unsafe, Path& path) {
  if (entries.empty()) return MapValEmpty(empty);
  std::vector<Type> types;
  bool same = true;
  for (const auto& e : entries) {
    types.push_back(e.second.Type());
    same = same && types.back().Equals(types.front());
  }
  // An object holding a list of string and a list of number, converted to a map of lists of
  // dynamic, arrives here with two element types. They unify to a list of string, and the second
  // entry is converted once more.
  if (!same) {
    auto [ut, convs] = UnifyImpl(types, unsafe);
    if (ut.IsNone()) {
      return Fail(PathErr(path, "attribute types must all match for conversion to map"));
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
      auto r = ConvertElement(convs[i], entries[i].second, path,
                              PathStep::Index(StringVal(entries[i].first)));
      if (!r) return r;
      entries[i].second = std::move(*r);
    }
    // The unified type may have dynamic parts itself, and then converted entries can still differ,
    // so the types are compared again before the map is built.
    for (const auto& e : entries) {
      if (!e.second.Type().Equals(entries.front().second.Type())) {
        return Fail(PathErr(path, "attribute types must all match for conversion to map"));
      }
    }
  }
  return MapVal(std::move(entries));
}

Conv MapToMap(const Type& in, const Type& out, bool unsafe) {
  // GetConv is called even for equal element types. It then gives a wrapped Identity, so an empty
  // function here can only mean that no conversion exists.
  Conv ec = GetConv(in.ElementType(), out.ElementType(), unsafe);
  if (!ec) return nullptr;
  Type empty = out.ElementType().IsDynamic() ? in.ElementType()
                                             : WithoutOptionalAttributesDeep(out.ElementType());
  return [ec, empty, unsafe](const Value& v, Path& path) -> Result<Value> {
    std::vector<std::pair<std::string, Value>> entries;
    for (auto& [k, e] : v.AsValueMap()) {
      auto r = ConvertElement(ec, e, path, PathStep::Index(StringVal(k)));
      if (!r) return r;
      entries.emplace_back(k, StripNullType(std::move(*r)));
    }
    return FinishMap(std::move(entries), empty, unsafe, path);
  };
}

Conv ObjectToMap(const Type& in, const Type& ety, bool unsafe) {
  Type empty = WithoutOptionalAttributesDeep(ety);
  if (in.AttributeTypes().empty()) {
    return [empty](const Value&, Path&) -> Result<Value> { return MapValEmpty(empty); };
  }
  // The conversions are in the order of AttributeTypes, and the function below pairs them by
  // position with the entries of AsValueMap. Both must list the attributes in the same order, or
  // values would get the conversion of another attribute.
  auto [used, convs_v] = StructuralElementConvs(StructuralElementTypes(in), ety, unsafe);
  if (used.IsNone()) return nullptr;
  auto convs = std::make_shared<std::vector<Conv>>(std::move(convs_v));
  return [convs, empty, unsafe](const Value& v, Path& path) -> Result<Value> {
    std::vector<std::pair<std::string, Value>> entries = v.AsValueMap();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      auto r = ConvertElement((*convs)[i], entries[i].second, path,
                              PathStep::Index(StringVal(entries[i].first)));
      if (!r) return r;
      entries[i].second = StripNullType(std::move(*r));
    }
    return FinishMap(std::move(entries), empty, unsafe, path);
  };
}

Conv MapToObject(const Type& in, const Type& out, bool unsafe) {
  auto convs = std::make_shared<std::map<std::string, Conv>>();
  for (const auto& [name, at] : out.AttributeTypes()) {
    Conv c;
    if (!at.Equals(in.ElementType())) {
      c = GetConv(in.ElementType(), at, unsafe);
      // The map's element type must convert to the type of each attribute, optional ones included,
      // since the keys are not known until a value is there.
      if (!c) return nullptr;
    }
    (*convs)[name] = std::move(c);
  }
  return [convs, out](const Value& v, Path& path) -> Result<Value> {
    std::vector<std::pair<std::string, Value>> attrs;
    for (auto& [k, e] : v.AsValueMap()) {
      auto it = convs->find(k);
      if (it == convs->end()) continue;  // keys that name no attribute are dropped
      auto r = ConvertElement(it->second, e, path, PathStep::Index(StringVal(k)));
      if (!r) return r;
      attrs.emplace_back(k, StripNullType(std::move(*r)));
    }
    // Which keys exist shows only on the value, so this check cannot be made with the types. A map
    // {a = "1"} converted to an object with a number `a` and an optional string `b` gives a = 1
    // and a null `b`; if `b` were required, the conversion would fail.
    for (const auto& [name, at] : out.AttributeTypes()) {
      bool present =
          std::any_of(attrs.begin(), attrs.end(), [&](const auto& a) { return a.first == name; });
      if (present) continue;
      if (!out.IsOptionalAttribute(name)) {
        return Fail(PathErr(
            path, fmt::format("map has no element for required attribute {}", Quote(name))));
      }
      attrs.emplace_back(name, NullVal(WithoutOptionalAttributesDeep(at)));
    }
    return ObjectVal(std::move(attrs));
  };
}

// Picks the conversion for a pair of types; the result must still go through Wrap. The order
// counts: dynamic types and equal types are dealt with first, so the functions chosen further down
// see two different types. A pair that reaches the end, such as list to tuple, has no conversion.
Conv GetConvKnown(const Type& in, const Type& out, bool unsafe) {
  if (out.IsDynamic()) return Identity;
  if (in.IsDynamic()) {
    if (!unsafe) return nullptr;
    // Values of the dynamic type are null or unknown, which the wrapper handles.
    return Identity;
  }
  if (in.Equals(out)) return Identity;
  if (in.IsPrimitive() && out.IsPrimitive()) return PrimitiveConv(in, out, unsafe);
  if (in.IsObject() && out.IsObject()) return ObjectToObject(in, out, unsafe);
  if (in.IsTuple() && out.IsTuple()) return TupleToTuple(in, out, unsafe);
  if (out.IsList() && (in.IsList() || in.IsSet())) {
    return CollectionToSequence(Kind::kList, in, out.ElementType(), unsafe);
  }
  if (out.IsSet() && (in.IsList() || in.IsSet())) {
    // List to set loses order and duplicates.
    if (in.IsList() && !unsafe) return nullptr;
    return CollectionToSequence(Kind::kSet, in, out.ElementType(), unsafe);
  }
  if (out.IsMap() && in.IsMap()) return MapToMap(in, out, unsafe);
  if (out.IsList() && in.IsTuple())
    return TupleToSequence(Kind::kList, in, out.ElementType(), unsafe);
  if (out.IsSet() && in.IsTuple())
    return TupleToSequence(Kind::kSet, in, out.ElementType(), unsafe);
  if (out.IsMap() && in.IsObject()) return ObjectToMap(in, out.ElementType(), unsafe);
  // Map keys need not match the attributes, so this one is unsafe.
  if (out.IsObject() && in.IsMap() && unsafe) return MapToObject(in, out, unsafe);
  return nullptr;
}

// An empty result means that the types rule the conversion out. A returned function may still fail
// on a value: string to number exists in unsafe mode but refuses "abc". Identity is wrapped as
// well, so that null and unknown values get the right type.
Conv GetConv(const Type& in, const Type& out, bool unsafe) {
  Conv known = GetConvKnown(in, out, unsafe);
  if (!known) return nullptr;
  return Wrap(std::move(known), out);
}

// Each call starts with a path of its own, so the returned function keeps no state between runs.
// The empty function is passed on as empty; wrapped in the lambda it would look like a conversion
// that exists.
Conversion Public(Conv c) {
  if (!c) return nullptr;
  return [c = std::move(c)](const Value& v) {
    Path path;
    return c(v, path);
  };
}

// ---------------------------------------------------------------------------------------------
// Unification

// A preference between two candidate result types: negative when `a` is the more general (so
// preferred), positive when `b` is, zero when neither or unknown. It may be optimistic; the caller
// checks that conversions exist.
int CompareTypes(const Type& a0, const Type& b0) {
  if (a0.IsDynamic() || b0.IsDynamic()) {
    // A concrete type is preferred to the dynamic one, which is tried last.
    if (!a0.IsDynamic()) return -1;
    if (!b0.IsDynamic()) return 1;
    return 0;
  }
  // Every primitive value can be written as a string.
  if (a0.IsPrimitive() && b0.IsPrimitive()) {
    if (a0.IsString() && b0.IsString()) return 0;
    if (a0.IsString()) return -1;
    if (b0.IsString()) return 1;
    return 0;
  }
  if (a0.kind() == b0.kind() && a0.IsCollection())
    return CompareTypes(a0.ElementType(), b0.ElementType());
  Type a = a0, b = b0;
  // Brings mixed pairs into one order so that the tests below need only one direction, with `swap`
  // turning the sign back. For a tuple and a list, `a` becomes the list, the test for list and
  // tuple matches, and -1 * -1 gives 1: the second argument, the list, is preferred.
  int swap = 1;
  if ((a.IsTuple() && b.IsList()) || (a.IsObject() && b.IsMap()) || (a.IsSet() && b.IsTuple()) ||
      (a.IsSet() && b.IsList())) {
    std::swap(a, b);
    swap = -1;
  }
  if (b.IsSet() && (a.IsTuple() || a.IsList())) return -1 * swap;
  if (a.IsList() && b.IsTuple()) return -1 * swap;
  if (a.IsMap() && b.IsObject()) return -1 * swap;
  // When each side is more general somewhere, neither is preferred. Objects {x: string, y: number}
  // and {x: number, y: string} compare as 0; with y a number in both, the first would win.
  auto judge = [&](bool a_super, bool b_super) {
    if (a_super && b_super) return 0;
    if (a_super) return -1 * swap;
    if (b_super) return 1 * swap;
    return 0;
  };
  if (a.IsObject() && b.IsObject()) {
    const auto& aa = a.AttributeTypes();
    if (aa.size() != b.AttributeTypes().size()) return 0;
    bool a_super = false, b_super = false;
    for (const auto& [name, at] : aa) {
      const Type* bt = b.AttributeType(name);
      if (!bt) return 0;
      int c = CompareTypes(at, *bt);
      a_super = a_super || c < 0;
      b_super = b_super || c > 0;
    }
    return judge(a_super, b_super);
  }
  if (a.IsTuple() && b.IsTuple()) {
    const auto& ae = a.TupleElementTypes();
    const auto& be = b.TupleElementTypes();
    if (ae.size() != be.size()) return 0;
    bool a_super = false, b_super = false;
    for (std::size_t i = 0; i < ae.size(); ++i) {
      int c = CompareTypes(ae[i], be[i]);
      a_super = a_super || c < 0;
      b_super = b_super || c > 0;
    }
    return judge(a_super, b_super);
  }
  return 0;
}

// Indices of `types`, most general first (a topological order of "more general than"; types
// that are not comparable keep their relative order where possible).
std::vector<std::size_t> SortTypes(const std::vector<Type>& types) {
  std::size_t n = types.size();
  std::vector<std::vector<std::size_t>> edges(n);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      int c = CompareTypes(types[i], types[j]);
      // An edge leads from the more general type to the less general one.
      if (c < 0) edges[i].push_back(j);
      if (c > 0) edges[j].push_back(i);
    }
  }
  std::vector<int> in_degree(n);
  for (const auto& outs : edges) {
    for (std::size_t j : outs) ++in_degree[j];
  }
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < n; ++i) {
    if (in_degree[i] == 0) order.push_back(i);
  }
  // `order` is both the result and the work queue. For number, string, bool the string has edges
  // to the other two, so it alone starts with in-degree 0; taking it frees the others, and the
  // order is 1, 0, 2.
  for (std::size_t q = 0; q < order.size(); ++q) {
    for (std::size_t j : edges[order[q]]) {
      if (--in_degree[j] == 0) order.push_back(j);
    }
  }
  return order;
}

// Conversions of every input to `target`; none when one of them does not exist.
std::optional<std::vector<Conv>> ConvsTo(const std::vector<Type>& types, const Type& target,
                                         bool unsafe) {
  std::vector<Conv> convs(types.size());
  for (std::size_t i = 0; i < types.size(); ++i) {
    // An input that already has the target type keeps an empty function, meaning "nothing to do".
    // Failure is told apart from that by the missing vector.
    if (types[i].Equals(target)) continue;
    convs[i] = GetConv(types[i], target, unsafe);
    if (!convs[i]) return std::nullopt;
  }
  return convs;
}

// Nothing can be said while some input is still of the dynamic type: every input becomes the
// unknown value of the dynamic type.
std::pair<Type, std::vector<Conv>> AllAsDynamic(const std::vector<Type>& types) {
  Conv c = [](const Value&, Path&) -> Result<Value> { return DynamicVal(); };
  std::vector<Conv> convs;
  for (const Type& t : types) convs.push_back(t.IsDynamic() ? nullptr : c);
  return {Type::Dynamic(), std::move(convs)};
}

std::pair<Type, std::vector<Conv>> UnifyTo(const std::vector<Type>& types, const Type& target,
                                           bool unsafe) {
  auto convs = ConvsTo(types, target, unsafe);
  if (!convs) return {};
  return {target, std::move(*convs)};
}

std::pair<Type, std::vector<Conv>> UnifyCollections(Kind kind, const std::vector<Type>& types,
                                                    bool unsafe, bool has_dynamic) {
  // This must come first, because a dynamic input has no element type to collect below.
  if (has_dynamic) return AllAsDynamic(types);
  std::vector<Type> etys;
  for (const Type& t : types) etys.push_back(t.ElementType());
  // The unification moves down to the element types: a list of number and a list of string give
  // string, and so a list of string. Only the type is used; the conversions of the whole
  // collections are looked up afresh.
  Type ety = UnifyImpl(etys, unsafe).first;
  if (ety.IsNone()) return {};
  return UnifyTo(types, CollectionOf(kind, ety), unsafe);
}

std::pair<Type, std::vector<Conv>> UnifyObjectsToMap(const std::vector<Type>& types, bool unsafe) {
  std::vector<Type> etys;
  for (const Type& t : types) {
    if (t.IsMap()) {
      etys.push_back(t.ElementType());
    } else {
      for (const auto& [name, at] : t.AttributeTypes()) etys.push_back(at);
    }
  }
  // Only empty objects came in, so there is nothing to derive an element type from.
  if (etys.empty()) return {};
  // Objects {a: number} and {b: string} give the element types number and string, so both convert
  // to a map of string.
  Type ety = UnifyImpl(etys, unsafe).first;
  if (ety.IsNone()) return {};
  return UnifyTo(types, Type::Map(ety), unsafe);
}

std::pair<Type, std::vector<Conv>> UnifyObjects(const std::vector<Type>& types, bool unsafe,
                                                bool has_dynamic) {
  if (has_dynamic) return AllAsDynamic(types);
  // Objects with one set of attribute names unify attribute by attribute; otherwise the only
  // common type is a map of all attribute types. (Unifying to a subset of attributes would drop
  // data silently.)
  const auto& first = types.front().AttributeTypes();
  bool same_names = true;
  for (const Type& t : types) {
    const auto& attrs = t.AttributeTypes();
    if (attrs.size() != first.size()) same_names = false;
    for (std::size_t i = 0; same_names && i < attrs.size(); ++i) {
      // Names are compared by position, which relies on AttributeTypes listing equal sets of names
      // in the same order.
      same_names = attrs[i].first == first[i].first;
    }
  }
  if (!same_names) return UnifyObjectsToMap(types, unsafe);
  std::vector<std::pair<std::string, Type>> attrs;
  for (const auto& [name, at] : first) {
    std::vector<Type> across;
    // The lookup cannot come back empty, as all inputs were just found to have the same names.
    for (const Type& t : types) across.push_back(*t.AttributeType(name));
    Type u = UnifyImpl(across, unsafe).first;
    if (u.IsNone()) return {};
    attrs.emplace_back(name, u);
  }
  auto r = UnifyTo(types, Type::Object(std::move(attrs)), unsafe);
  // The attributes unified one by one, but some input does not convert to the resulting object; a
  // map is the remaining choice.
  if (r.first.IsNone()) return UnifyObjectsToMap(types, unsafe);
  return r;
}

std::pair<Type, std::vector<Conv>> UnifyTuples(const std::vector<Type>& types, bool unsafe,
                                               bool has_dynamic) {
  if (has_dynamic) return AllAsDynamic(types);
  std::size_t n = types.front().TupleElementTypes().size();
  for (const Type& t : types) {
    // Tuples of different lengths have no common tuple type, and no list is tried in its place.
    if (t.TupleElementTypes().size() != n) return {};
  }
  std::vector<Type> elems;
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<Type> across;
    // Collects the types at position `i` across all inputs. Tuples (number, bool) and (string,
    // bool) give string for the first place and bool for the second.
    for (const Type& t : types) across.push_back(t.TupleElementTypes()[i]);
    Type u = UnifyImpl(across, unsafe).first;
    if (u.IsNone()) return {};
    elems.push_back(u);
  }
  return UnifyTo(types, Type::Tuple(std::move(elems)), unsafe);
}

std::pair<Type, std::vector<Conv>> UnifyDistinct(const std::vector<Type>& types, bool unsafe);

// Unifies the distinct input types only (long tuples usually repeat a few types) and hands each
// input the conversion of its distinct type.
std::pair<Type, std::vector<Conv>> UnifyImpl(const std::vector<Type>& types, bool unsafe) {
  if (types.empty()) return {};
  std::vector<Type> distinct;
  std::vector<std::size_t> index;
  index.reserve(types.size());
  for (const Type& t : types) {
    std::size_t i = 0;
    while (i < distinct.size() && !distinct[i].Equals(t)) ++i;
    if (i == distinct.size()) distinct.push_back(t);
    index.push_back(i);
  }
  // Without repeats the conversions already line up with the inputs, and the mapping through
  // `index` can be skipped.
  if (distinct.size() == types.size()) return UnifyDistinct(types, unsafe);
  auto [t, convs] = UnifyDistinct(distinct, unsafe);
  if (t.IsNone()) return {};
  std::vector<Conv> out;
  out.reserve(types.size());
  // For number, string, number the distinct types are number and string and `index` is 0, 1, 0.
  // The first and third input therefore both get the number to string conversion, and the second
  // an empty one.
  for (std::size_t i : index) out.push_back(convs[i]);
  return {std::move(t), std::move(out)};
}

std::pair<Type, std::vector<Conv>> UnifyDistinct(const std::vector<Type>& types, bool unsafe) {
  // Counts the kinds by adding booleans. Comparing sums with `n` then tells whether the inputs are
  // all of one kind, apart from dynamic ones.
  std::size_t maps = 0, lists = 0, sets = 0, objects = 0, tuples = 0, dynamics = 0;
  for (const Type& t : types) {
    maps += t.IsMap();
    lists += t.IsList();
    sets += t.IsSet();
    objects += t.IsObject();
    tuples += t.IsTuple();
    dynamics += t.IsDynamic();
  }
  std::size_t n = types.size();
  // Inputs all of one structural kind may unify to a type that is none of them.
  if (maps > 0 && maps + dynamics == n)
    return UnifyCollections(Kind::kMap, types, unsafe, dynamics > 0);
  if (maps > 0 && maps + objects + dynamics == n) {
    auto r = dynamics > 0 ? AllAsDynamic(types) : UnifyObjectsToMap(types, unsafe);
    // Unlike the branches below, this one does not give up when it finds nothing: control goes on
    // to the search among the inputs themselves.
    if (!r.first.IsNone()) return r;
  } else if (lists > 0 && lists + dynamics == n) {
    return UnifyCollections(Kind::kList, types, unsafe, dynamics > 0);
  } else if (sets > 0 && sets + dynamics == n) {
    return UnifyCollections(Kind::kSet, types, unsafe, dynamics > 0);
  } else if (objects > 0 && objects + dynamics == n) {
    std::vector<Type> objs;
    for (const Type& t : types) {
      if (!t.IsDynamic()) objs.push_back(t);
    }
    if (dynamics > 0) return AllAsDynamic(types);
    return UnifyObjects(objs, unsafe, false);
  } else if (tuples > 0 && tuples + dynamics == n) {
    if (dynamics > 0) return AllAsDynamic(types);
    return UnifyTuples(types, unsafe, false);
  } else if (objects > 0 && tuples > 0) {
    return {};
  }
  // Otherwise the result is one of the inputs: the most general one that all others convert to.
  for (std::size_t want : SortTypes(types)) {
    auto convs = ConvsTo(types, types[want], unsafe);
    if (convs) return {types[want], std::move(*convs)};
  }
  return {};
}

// A failed unification comes out as an absent type with no conversions. An empty function within a
// successful result means that this input needs no conversion.
Unified PublicUnified(std::pair<Type, std::vector<Conv>> r) {
  Unified u;
  u.type = std::move(r.first);
  for (Conv& c : r.second) u.conversions.push_back(Public(std::move(c)));
  return u;
}

// Takes its own copy to sort. The names c, a, b come out as "a", "b" and "c", with the last two
// joined by "and".
std::string JoinQuoted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += Quote(names[i]);
  }
  return out;
}

}  // namespace

// Safe mode offers no string to number or bool, no list to set, no map to object and no dynamic to
// concrete type. The result is empty when no conversion exists.
Conversion GetConversion(const Type& from, const Type& to) {
  return Public(GetConv(from, to, false));
}

Conversion GetConversionUnsafe(const Type& from, const Type& to) {
  return Public(GetConv(from, to, true));
}

Result<Value> Convert(const Value& v, const Type& want) {
  if (v.Type().Equals(want)) return v;
  Conv c = GetConv(v.Type(), want, true);
  // The types alone rule the conversion out, so the error has an empty path and the message has to
  // name the place. Errors from running the conversion carry the path to the element concerned.
  if (!c) return Fail(PathErr({}, MismatchMessage(v.Type(), want)));
  Path path;
  return c(v, path);
}

// Looks for the first part of the types that keeps the conversion from existing and recurses into
// it, so that the text names the innermost cause. It asks GetConv in unsafe mode, like Convert, so
// a part counts as wrong only if Convert could not handle it either.
std::string MismatchMessage(const Type& got, const Type& want) {
  if (got.IsObject() && want.IsObject()) {
    std::vector<std::string> missing;
    for (const auto& [name, want_at] : want.AttributeTypes()) {
      const Type* got_at = got.AttributeType(name);
      if (!got_at) {
        if (!want.IsOptionalAttribute(name)) missing.push_back(name);
        continue;
      }
      // An attribute of the wrong type is reported at once, ahead of missing ones. With {a:
      // number} where {a: bool, b: string} is wanted, the text is: attribute "a": a bool is
      // required. The missing `b` is not mentioned.
      if (!GetConv(*got_at, want_at, true)) {
        return fmt::format("attribute {}: {}", Quote(name), MismatchMessage(*got_at, want_at));
      }
    }
    if (missing.size() == 1) return fmt::format("attribute {} is required", Quote(missing[0]));
    if (missing.size() > 1) return fmt::format("attributes {} are required", JoinQuoted(missing));
    return "incorrect object attributes";
  }
  if (got.IsTuple() && want.IsTuple()) {
    const auto& ge = got.TupleElementTypes();
    const auto& we = want.TupleElementTypes();
    // The wanted length comes first: a tuple of 3 where 2 are wanted gives "tuple of 2 elements
    // required, but this one has 3".
    if (ge.size() != we.size()) {
      return fmt::format("tuple of {} elements required, but this one has {}", we.size(),
                         ge.size());
    }
    for (std::size_t i = 0; i < ge.size(); ++i) {
      if (!GetConv(ge[i], we[i], true)) {
        return fmt::format("element {}: {}", i, MismatchMessage(ge[i], we[i]));
      }
    }
    return "incorrect tuple elements";
  }
  // Every type converts to the dynamic type, so the search through single elements below would
  // find no culprit. What failed is the unification of the elements, and the text says so.
  if (want.IsCollection() && want.ElementType().IsDynamic()) {
    if (got.IsTuple() && want.IsList()) return "all list elements must have the same type";
    if (got.IsTuple() && want.IsSet()) return "all set elements must have the same type";
    if (got.IsObject() && want.IsMap()) return "all map element values must have the same type";
  }
  if (want.IsCollection() && (got.IsTuple() || got.IsObject())) {
    // Looking at single elements helps only where the kinds go together: a tuple with a list or
    // set, an object with a map. Other pairs get the general text at the end.
    bool fits = (got.IsTuple() && !want.IsMap()) || (got.IsObject() && want.IsMap());
    if (fits) {
      if (got.IsTuple()) {
        const auto& ge = got.TupleElementTypes();
        for (std::size_t i = 0; i < ge.size(); ++i) {
          if (!GetConv(ge[i], want.ElementType(), true)) {
            return fmt::format("element {}: {}", i, MismatchMessage(ge[i], want.ElementType()));
          }
        }
      } else {
        for (const auto& [name, at] : got.AttributeTypes()) {
          if (!GetConv(at, want.ElementType(), true)) {
            return fmt::format("element {}: {}", Quote(name),
                               MismatchMessage(at, want.ElementType()));
          }
        }
      }
    }
  }
  if (got.IsCollection() && want.IsCollection()) {
    bool kinds_fit = got.kind() == want.kind() || (want.IsList() && got.IsSet()) ||
                     (want.IsSet() && got.IsList());
    if (kinds_fit && !GetConv(got.ElementType(), want.ElementType(), true)) {
      // The text names the wanted kind: a set of number where a list of bool is wanted gives
      // "incorrect list element type: a bool is required".
      const char* what = want.IsList() ? "list" : want.IsSet() ? "set" : "map";
      return fmt::format("incorrect {} element type: {}", what,
                         MismatchMessage(got.ElementType(), want.ElementType()));
    }
  }
  // One wording for every failed conversion to bool, as for a text other than "true" or "false".
  if (want.IsBool()) return "a bool is required";
  return want.FriendlyNameForConstraint() + " required";
}

Unified Unify(const std::vector<Type>& types) { return PublicUnified(UnifyImpl(types, false)); }
Unified UnifyUnsafe(const std::vector<Type>& types) {
  return PublicUnified(UnifyImpl(types, true));
}

namespace {

// Where two types disagree: the place inside the values, continued by `tail` ("[*].x") when
// the place lies within the elements of a collection, and a text for each side.
struct Disagreement {
  Path path;
  std::string tail;
  std::string a, b;
};

// The type that values of types `a` and `b` both convert to without loss when the dynamic type
// marks a place not yet typed: there the other side's type wins. `path` locates the place being
// merged and is restored on return.
std::expected<Type, Disagreement> MergeUntyped(const Type& a, const Type& b, Path& path) {
  // Unlike in UnifyImpl, nothing is widened: number and string disagree here instead of becoming
  // string. Only a dynamic place gives way, so a list of dynamic and a list of string merge to a
  // list of string.
  if (a.Equals(b) || b.IsDynamic()) return a;
  if (a.IsDynamic()) return b;
  auto differ = [&](std::string at, std::string bt) {
    return std::unexpected(Disagreement{path, "", std::move(at), std::move(bt)});
  };
  if (a.IsCollection() && a.kind() == b.kind()) {
    // A disagreement inside the element types holds for every element: it is placed at the
    // collection, followed by "[*]" and the place within an element.
    Path inner;
    // The inner path starts out empty, so that the place reported back is relative to an element
    // and can be put after "[*]".
    auto e = MergeUntyped(a.ElementType(), b.ElementType(), inner);
    if (!e) {
      Disagreement d = std::move(e.error());
      std::string within = PathString(d.path);
      std::string tail = "[*]";
      // An attribute name needs a dot before it, an index does not. For a list of lists of objects
      // that differ in `x`, the inner level gives "[*].x" and the outer one "[*][*].x".
      if (!within.empty() && within.front() != '[') tail += '.';
      d.tail = tail + within + d.tail;
      d.path = path;
      return std::unexpected(std::move(d));
    }
    return CollectionOf(a.kind(), std::move(*e));
  }
  if (a.IsObject() && b.IsObject()) {
    const auto& aa = a.AttributeTypes();
    const auto& ba = b.AttributeTypes();
    // Names are checked in both directions before the attributes are merged. The merge below
    // dereferences the lookup in `b` and depends on this.
    for (const auto& [name, at] : aa) {
      if (!b.HasAttribute(name)) {
        return differ(fmt::format("object with attribute {}", Quote(name)), "object without it");
      }
    }
    for (const auto& [name, bt] : ba) {
      if (!a.HasAttribute(name)) {
        return differ(fmt::format("object without attribute {}", Quote(name)), "object with it");
      }
    }
    // The markers must agree too, as the merged type can carry only one set of them.
    if (a.OptionalAttributes() != b.OptionalAttributes()) return differ("object", "object");
    std::vector<std::pair<std::string, Type>> attrs;
    for (const auto& [name, at] : aa) {
      path.push_back(PathStep::Attr(name));
      auto m = MergeUntyped(at, *b.AttributeType(name), path);
      path.pop_back();
      if (!m) return std::unexpected(std::move(m.error()));
      attrs.emplace_back(name, std::move(*m));
    }
    if (a.OptionalAttributes().empty()) return Type::Object(std::move(attrs));
    return Type::ObjectWithOptionalAttrs(std::move(attrs), a.OptionalAttributes());
  }
  if (a.IsTuple() && b.IsTuple()) {
    const auto& ae = a.TupleElementTypes();
    const auto& be = b.TupleElementTypes();
    if (ae.size() != be.size()) {
      return differ(fmt::format("tuple of {} elements", ae.size()),
                    fmt::format("tuple of {} elements", be.size()));
    }
    std::vector<Type> elems;
    for (std::size_t i = 0; i < ae.size(); ++i) {
      path.push_back(PathStep::Index(NumberIntVal(static_cast<std::int64_t>(i))));
      auto m = MergeUntyped(ae[i], be[i], path);
      path.pop_back();
      if (!m) return std::unexpected(std::move(m.error()));
      elems.push_back(std::move(*m));
    }
    return Type::Tuple(std::move(elems));
  }
  return differ(a.FriendlyName(), b.FriendlyName());
}

}  // namespace

Result<Value> ListValUnifyingUntyped(std::vector<Value> elems, const Path& at) {
  if (elems.empty()) return ListValEmpty(Type::Dynamic());
  Type t = elems.front().Type();
  // Starting from the caller's path makes an error name the place in the whole value and not just
  // within this list.
  Path path = at;
  for (std::size_t i = 1; i < elems.size(); ++i) {
    path.push_back(PathStep::Index(NumberIntVal(static_cast<std::int64_t>(i))));
    // `t` gathers what the elements so far have told about the type. A disagreement is therefore
    // placed at the later element, with the merged type as the first side of the text and this
    // element's type as the second.
    auto m = MergeUntyped(t, elems[i].Type(), path);
    path.pop_back();
    if (!m) {
      const Disagreement& d = m.error();
      return Fail(
          PathErr(d.path, fmt::format("list elements have different types at {}{}: {} and {}",
                                      PathString(d.path), d.tail, d.a, d.b)));
    }
    t = std::move(*m);
  }
  // A second pass is needed because a later element can still refine the type. With an empty list
  // of dynamic followed by a list of string, the merged type is known only after the second, and
  // the first is then converted to it.
  for (std::size_t i = 0; i < elems.size(); ++i) {
    if (elems[i].Type().Equals(t)) continue;
    // Only untyped places change, and a null or empty collection converts to any type.
    auto c = Convert(elems[i], t);
    if (!c) return std::unexpected(c.error());
    elems[i] = std::move(*c);
  }
  return ListVal(std::move(elems));
}

// Tests whether a type fits as it is, without a conversion: number does not conform to string.
// Dynamic places in `want` accept anything.
bool Conforms(const Type& got, const Type& want) {
  if (want.IsDynamic()) return true;
  if (got.kind() != want.kind()) return false;
  switch (want.kind()) {
    case Kind::kList:
    case Kind::kSet:
    case Kind::kMap:
      return Conforms(got.ElementType(), want.ElementType());
    case Kind::kObject: {
      const auto& ga = got.AttributeTypes();
      const auto& wa = want.AttributeTypes();
      // Attributes must match in number, name and order. Optional markers make no difference here,
      // so an object that lacks an optional attribute of `want` does not conform.
      if (ga.size() != wa.size()) return false;
      for (std::size_t i = 0; i < ga.size(); ++i) {
        if (ga[i].first != wa[i].first || !Conforms(ga[i].second, wa[i].second)) return false;
      }
      return true;
    }
    case Kind::kTuple: {
      const auto& ge = got.TupleElementTypes();
      const auto& we = want.TupleElementTypes();
      if (ge.size() != we.size()) return false;
      for (std::size_t i = 0; i < ge.size(); ++i) {
        if (!Conforms(ge[i], we[i])) return false;
      }
      return true;
    }
    default:
      return got.Equals(want);
  }
}

// Removes the optional markers at every depth and leaves the attributes themselves in place.
// Objects and tuples in which nothing changed are returned as they came in.
Type WithoutOptionalAttributesDeep(const Type& t) {
  switch (t.kind()) {
    case Kind::kList:
    case Kind::kSet:
    case Kind::kMap:
      return CollectionOf(t.kind(), WithoutOptionalAttributesDeep(t.ElementType()));
    case Kind::kObject: {
      std::vector<std::pair<std::string, Type>> attrs;
      bool changed = !t.OptionalAttributes().empty();
      for (const auto& [name, at] : t.AttributeTypes()) {
        Type n = WithoutOptionalAttributesDeep(at);
        // This relies on Equals telling a type with optional markers from one without. Otherwise a
        // marker removed further down would go unnoticed and `t` would be returned with it.
        changed = changed || !n.Equals(at);
        attrs.emplace_back(name, std::move(n));
      }
      return changed ? Type::Object(std::move(attrs)) : t;
    }
    case Kind::kTuple: {
      std::vector<Type> elems;
      bool changed = false;
      for (const Type& e : t.TupleElementTypes()) {
        elems.push_back(WithoutOptionalAttributesDeep(e));
        changed = changed || !elems.back().Equals(e);
      }
      return changed ? Type::Tuple(std::move(elems)) : t;
    }
    default:
      return t;
  }
}

}  // namespace zvk::dynval
