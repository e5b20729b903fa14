// The bridge between dynamic values and native C++ values.
//
// Implied types: bool gives bool; integers and floating point numbers give number; std::string
// gives string; std::vector gives list, std::set gives set, std::map with string keys gives map;
// a record (record.h) gives an object whose attributes are its fields tagged `dynval:"name"`
// (untagged fields take no part); std::optional, std::unique_ptr and std::shared_ptr give the type
// of what they hold, and an empty one is a null value; a Value gives the dynamic type (it stands
// for itself). Anything else has no implied type.
//
// ToValue makes a value of a given type from a native value (attributes of the type without a
// matching field or map key become null); FromValue stores a known, unmarked value into a native
// one. Errors carry a PathError payload (convert.h) that locates the problem.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/gofmt.h"
#include "lib/dynval/convert.h"
#include "lib/dynval/record.h"
#include "lib/dynval/value.h"

namespace zvk::dynval {

namespace native_internal {

// These tests pick the branch in Implied, To and From at compile time. They match the std
// templates exactly, so a const type or a class derived from one of them is not recognized.
template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {};
template <class T>
struct IsSet : std::false_type {};
template <class E, class C, class A>
struct IsSet<std::set<E, C, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
// Matches maps whose key is exactly std::string, whatever the comparator; a map with int keys ends
// up as an unsupported type.
template <class E, class C, class A>
struct IsStringMap<std::map<std::string, E, C, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class E>
struct IsOptional<std::optional<E>> : std::true_type {};
template <class T>
struct IsUniquePtr : std::false_type {};
// Names one argument and so matches the default deleter; a unique_ptr with a deleter type of its
// own is not recognized.
template <class E>
struct IsUniquePtr<std::unique_ptr<E>> : std::true_type {};
template <class T>
struct IsSharedPtr : std::false_type {};
template <class E>
struct IsSharedPtr<std::shared_ptr<E>> : std::true_type {};

// What an optional or a smart pointer holds.
template <class T>
struct Inner {
  using type = typename T::element_type;
};
// std::optional has no element_type, unlike the smart pointers that the general form serves.
template <class E>
struct Inner<std::optional<E>> {
  using type = E;
};

// bool is integral in C++ and is kept out here so that it stays a bool value. char is integral too
// and is treated as a number.
template <class T>
constexpr bool kIsNumber =
    (std::is_integral_v<T> && !std::is_same_v<T, bool>) || std::is_floating_point_v<T>;

Error PathFail(const Path& path, std::string msg);
// The attribute name a field's dynval tag gives (text before the first comma), if any.
std::optional<std::string> AttrName(std::string_view tags);
Result<void> StoreInt(const Value& v, const Path& path, std::int64_t min, std::uint64_t max,
                      std::int64_t* is, std::uint64_t* us);
std::string NoConversion(const char* native, const Type& t);

template <class T>
Result<Type> Implied();

// Collects the tagged fields into an object type. The callback returns nothing that could end the
// walk, so err keeps the first failure and turns the calls for the remaining fields into no-ops.
template <class R>
Result<Type> ImpliedRecord() {
  std::vector<std::pair<std::string, Type>> attrs;
  std::optional<Error> err;
  ForEachField<R>([&](const auto& f) {
    if (err) return;
    auto name = AttrName(f.tags);
    if (!name) return;
    using F = typename std::decay_t<decltype(f)>::FieldType;
    auto t = Implied<F>();
    if (!t) {
      err = t.error();
      return;
    }
    attrs.emplace_back(*name, *t);
  });
  if (err) return Fail(*err);
  return Type::Object(std::move(attrs));
}

// Works from the native type alone and recurses through what it holds: an optional vector of int
// gives a list of number. An unsupported type still compiles and yields an error at run time.
template <class T>
Result<Type> Implied() {
  if constexpr (std::is_same_v<T, Value>) {
    return Type::Dynamic();
  } else if constexpr (std::is_same_v<T, bool>) {
    return Type::Bool();
  } else if constexpr (kIsNumber<T>) {
    return Type::Number();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Type::String();
  } else if constexpr (IsVector<T>::value) {
    auto e = Implied<typename T::value_type>();
    if (!e) return e;
    return Type::List(*e);
  } else if constexpr (IsSet<T>::value) {
    auto e = Implied<typename T::value_type>();
    if (!e) return e;
    return Type::Set(*e);
  } else if constexpr (IsStringMap<T>::value) {
    auto e = Implied<typename T::mapped_type>();
    if (!e) return e;
    return Type::Map(*e);
  } else if constexpr (IsOptional<T>::value || IsUniquePtr<T>::value || IsSharedPtr<T>::value) {
    // A shared_ptr to const has a const element type, which the exact tests above would not match.
    return Implied<std::remove_const_t<typename Inner<T>::type>>();
  } else if constexpr (Record<T>) {
    return ImpliedRecord<T>();
  } else {
    return Fail(
        fmt::format("no dynamic type is implied by native type {}", NativeTypeName(typeid(T))));
  }
}

// path is one object shared by the whole recursion. Each caller pushes a step before descending
// and pops it after the call, so an error is made while the failing step is still on the path.
template <class T>
Result<Value> To(const T& v, const Type& t, Path& path);

// Serves std::vector and std::set alike, and either may become a list or a set; a tuple type is
// refused. Index steps count in iteration order, which for std::set is sorted order.
template <class Seq>
Result<Value> ToSequence(const Seq& seq, const Type& t, Path& path) {
  if (!t.IsList() && !t.IsSet()) return Fail(PathFail(path, NoConversion("sequence", t)));
  std::vector<Value> elems;
  std::int64_t i = 0;
  for (const auto& e : seq) {
    path.push_back(PathStep::Index(NumberIntVal(i++)));
    auto r = To(e, t.ElementType(), path);
    path.pop_back();
    if (!r) return r;
    elems.push_back(std::move(*r));
  }
  if (elems.empty())
    return t.IsList() ? ListValEmpty(t.ElementType()) : SetValEmpty(t.ElementType());
  // Types can differ when the element type is dynamic: a vector of Value holding a string and a
  // number keeps both types and is refused here.
  for (const Value& e : elems) {
    if (!e.Type().Equals(elems.front().Type())) {
      return Fail(PathFail(path, "element types must all match"));
    }
  }
  return t.IsList() ? ListVal(std::move(elems)) : SetVal(std::move(elems));
}

// For an object type the loop runs over the type's attributes, not over the map. With {"a": 1,
// "x": 2} and attributes a and b, a is converted, b becomes null and x is dropped without an
// error.
template <class M>
Result<Value> ToMap(const M& m, const Type& t, Path& path) {
  if (t.IsMap()) {
    std::vector<std::pair<std::string, Value>> entries;
    for (const auto& [k, e] : m) {
      path.push_back(PathStep::Index(StringVal(k)));
      auto r = To(e, t.ElementType(), path);
      path.pop_back();
      if (!r) return r;
      entries.emplace_back(k, std::move(*r));
    }
    if (entries.empty()) return MapValEmpty(t.ElementType());
    for (const auto& e : entries) {
      if (!e.second.Type().Equals(entries.front().second.Type())) {
        return Fail(PathFail(path, "element types must all match"));
      }
    }
    return MapVal(std::move(entries));
  }
  if (t.IsObject()) {
    std::vector<std::pair<std::string, Value>> attrs;
    for (const auto& [name, at] : t.AttributeTypes()) {
      auto it = m.find(name);
      if (it == m.end()) {
        attrs.emplace_back(name, NullVal(at));
        continue;
      }
      path.push_back(PathStep::Attr(name));
      auto r = To(it->second, at, path);
      path.pop_back();
      if (!r) return r;
      attrs.emplace_back(name, std::move(*r));
    }
    return ObjectVal(std::move(attrs));
  }
  return Fail(PathFail(path, NoConversion("map", t)));
}

// Goes over the fields first and then over the type's attributes, so that attributes no field
// supplied can be added as nulls. The first failure is kept in err, as in ImpliedRecord.
template <class R>
Result<Value> ToRecord(const R& rec, const Type& t, Path& path) {
  if (!t.IsObject()) return Fail(PathFail(path, NoConversion("record", t)));
  std::vector<std::pair<std::string, Value>> attrs;
  std::optional<Error> err;
  ForEachField<R>([&](const auto& f) {
    if (err) return;
    auto name = AttrName(f.tags);
    if (!name) return;
    const Type* at = t.AttributeType(*name);
    if (!at) return;  // fields the type lacks take no part
    path.push_back(PathStep::Attr(*name));
    auto r = To(rec.*(f.member), *at, path);
    path.pop_back();
    if (!r) {
      err = r.error();
      return;
    }
    attrs.emplace_back(*name, std::move(*r));
  });
  if (err) return Fail(*err);
  for (const auto& [name, at] : t.AttributeTypes()) {
    bool present = false;
    for (const auto& a : attrs) present = present || a.first == name;
    if (!present) attrs.emplace_back(name, NullVal(at));
  }
  return ObjectVal(std::move(attrs));
}

// Order matters: Value and the holders are settled first, and only then is a dynamic t0 replaced
// by the implied type, so the plain branches below compare against a concrete type.
template <class T>
Result<Value> To(const T& v, const Type& t0, Path& path) {
  if constexpr (std::is_same_v<T, Value>) {
    if (t0.IsDynamic()) return v;
    auto r = Convert(v, t0);
    if (!r) return Fail(PathFail(path, r.error().Message()));
    return r;
  } else if constexpr (IsOptional<T>::value || IsUniquePtr<T>::value || IsSharedPtr<T>::value) {
    if (!v) {
      // An empty holder has no content to ask, so its native type decides: an empty optional int
      // under the dynamic type becomes a null number, not a null of the dynamic type.
      if (t0.IsDynamic()) {
        auto it = Implied<T>();
        if (!it) return Fail(PathFail(path, it.error().Message()));
        return NullVal(*it);
      }
      return NullVal(t0);
    }
    return To(*v, t0, path);
  } else {
    // A copy, because it is replaced when t0 is dynamic: the int 5 then gets type number.
    Type t = t0;
    if (t.IsDynamic()) {
      auto it = Implied<T>();
      if (!it) return Fail(PathFail(path, it.error().Message()));
      t = *it;
    }
    if constexpr (std::is_same_v<T, bool>) {
      if (!t.IsBool()) return Fail(PathFail(path, NoConversion("bool", t)));
      return BoolVal(v);
    } else if constexpr (kIsNumber<T>) {
      if (!t.IsNumber()) return Fail(PathFail(path, NoConversion("number", t)));
      if constexpr (std::is_floating_point_v<T>) {
        if (std::isnan(v)) return Fail(PathFail(path, "NaN is not a number value"));
        return NumberFloatVal(static_cast<double>(v));
      } else if constexpr (std::is_signed_v<T>) {
        return NumberIntVal(static_cast<std::int64_t>(v));
      } else {
        return NumberUIntVal(static_cast<std::uint64_t>(v));
      }
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!t.IsString()) return Fail(PathFail(path, NoConversion("string", t)));
      return StringVal(v);
    } else if constexpr (IsVector<T>::value || IsSet<T>::value) {
      return ToSequence(v, t, path);
    } else if constexpr (IsStringMap<T>::value) {
      return ToMap(v, t, path);
    } else if constexpr (Record<T>) {
      return ToRecord(v, t, path);
    } else {
      return Fail(PathFail(path, fmt::format("no dynamic type is implied by native type {}",
                                             NativeTypeName(typeid(T)))));
    }
  }
}

template <class T>
Result<void> From(const Value& v, T& out, Path& path);

// Stricter than ToRecord: the object's attributes and the tagged fields must match in both
// directions. Both checks come before the first store, so a mismatch in names leaves out
// untouched, while a field that fails later leaves earlier fields already written. An optional
// field accepts null, but its attribute still has to be there.
template <class R>
Result<void> FromRecord(const Value& v, R& out, Path& path) {
  if (!v.Type().IsObject()) return Fail(PathFail(path, "object or map value is required"));
  std::vector<std::string> names;
  ForEachField<R>([&](const auto& f) {
    if (auto n = AttrName(f.tags)) names.push_back(*n);
  });
  for (const auto& [name, at] : v.Type().AttributeTypes()) {
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      return Fail(PathFail(path, fmt::format("unsupported attribute {}", Quote(name))));
    }
  }
  for (const std::string& name : names) {
    if (!v.Type().HasAttribute(name)) {
      return Fail(PathFail(path, fmt::format("missing expected attribute {}", Quote(name))));
    }
  }
  Result<void> res;
  ForEachField<R>([&](const auto& f) {
    if (!res) return;
    auto name = AttrName(f.tags);
    if (!name) return;
    path.push_back(PathStep::Attr(*name));
    res = From(v.GetAttr(*name), out.*(f.member), path);
    if (res) path.pop_back();
  });
  return res;
}

// A Value target takes v as it is, marked or unknown included. Other targets are tested for marks,
// then for being known, and null is accepted by optionals and smart pointers alone. The mark test
// here covers v itself; elements are tested when the recursion reaches them.
template <class T>
Result<void> From(const Value& v, T& out, Path& path) {
  if constexpr (std::is_same_v<T, Value>) {
    out = v;
    return {};
  } else {
    if (v.IsMarked()) {
      return Fail(PathFail(path, "value has marks, so it cannot be stored in a native value"));
    }
    if (!v.IsKnown()) return Fail(PathFail(path, "value must be known"));
    if constexpr (IsOptional<T>::value) {
      if (v.IsNull()) {
        out.reset();
        return {};
      }
      // Filled on the side and moved in on success, so out keeps its old content on failure. The
      // held type needs a default constructor.
      typename T::value_type inner{};
      auto r = From(v, inner, path);
      if (!r) return r;
      out = std::move(inner);
      return {};
    } else if constexpr (IsUniquePtr<T>::value || IsSharedPtr<T>::value) {
      if (v.IsNull()) {
        out.reset();
        return {};
      }
      // A fresh object each time: other owners of what a shared_ptr held before keep it unchanged,
      // and out is replaced only on success.
      auto inner = std::make_unique<std::remove_const_t<typename T::element_type>>();
      auto r = From(v, *inner, path);
      if (!r) return r;
      out = std::move(inner);
      return {};
    } else {
      if (v.IsNull()) return Fail(PathFail(path, "value must not be null"));
      if constexpr (std::is_same_v<T, bool>) {
        if (!v.Type().IsBool()) return Fail(PathFail(path, "bool value is required"));
        out = v.AsBool();
        return {};
      } else if constexpr (std::is_floating_point_v<T>) {
        if (!v.Type().IsNumber()) return Fail(PathFail(path, "number value is required"));
        double d = v.AsNumber().ToDouble();
        // Finite values beyond the target's range are refused, such as 1e39 for a float, whose
        // largest value is about 3.4e38. An infinity skips the test and is stored as one.
        if (std::isfinite(d) && std::fabs(d) > static_cast<double>(std::numeric_limits<T>::max())) {
          return Fail(PathFail(path, "value is out of range for a native floating point number"));
        }
        out = static_cast<T>(d);
        return {};
      } else if constexpr (kIsNumber<T>) {
        if (!v.Type().IsNumber()) return Fail(PathFail(path, "number value is required"));
        std::int64_t is = 0;
        std::uint64_t us = 0;
        // The signedness of T decides which one of the two pointers is set, and the assignment to
        // out reads the matching variable. For an unsigned 8-bit field the range is 0 to 255, so
        // 300 fails, and so does 12.5 for not being whole.
        auto r = StoreInt(v, path, static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                          static_cast<std::uint64_t>(std::numeric_limits<T>::max()),
                          std::is_signed_v<T> ? &is : nullptr, std::is_signed_v<T> ? nullptr : &us);
        if (!r) return r;
        out = std::is_signed_v<T> ? static_cast<T>(is) : static_cast<T>(us);
        return {};
      } else if constexpr (std::is_same_v<T, std::string>) {
        if (!v.Type().IsString()) return Fail(PathFail(path, "string value is required"));
        out = v.AsString();
        return {};
      } else if constexpr (IsVector<T>::value || IsSet<T>::value) {
        // Each element is converted to the native element type on its own, so a tuple is accepted
        // if its elements fit: [1, 2] goes into a vector of int, [1, "a"] fails at index 1.
        const Type& t = v.Type();
        if (!t.IsList() && !t.IsSet() && !t.IsTuple()) {
          return Fail(PathFail(path, "list, set or tuple value is required"));
        }
        T result;
        std::int64_t i = 0;
        for (const Value& e : v.AsValueSlice()) {
          typename T::value_type item{};
          path.push_back(PathStep::Index(NumberIntVal(i++)));
          auto r = From(e, item, path);
          // Returns with the step still on path, unlike in To; path is not used again once a
          // conversion has failed.
          if (!r) return r;
          path.pop_back();
          if constexpr (IsVector<T>::value) {
            result.push_back(std::move(item));
          } else {
            // Elements that are equal under the native set's ordering collapse into one: a tuple
            // [1, 1] gives a std::set of int with one element.
            result.insert(std::move(item));
          }
        }
        out = std::move(result);
        return {};
      } else if constexpr (IsStringMap<T>::value) {
        if (!v.Type().IsMap() && !v.Type().IsObject()) {
          return Fail(PathFail(path, "map or object value is required"));
        }
        T result;
        // An object is read like a map here, so its attributes appear in error paths as index
        // steps, not attribute steps.
        for (const auto& [k, e] : v.AsValueMap()) {
          typename T::mapped_type item{};
          path.push_back(PathStep::Index(StringVal(k)));
          auto r = From(e, item, path);
          if (!r) return r;
          path.pop_back();
          result.emplace(k, std::move(item));
        }
        out = std::move(result);
        return {};
      } else if constexpr (Record<T>) {
        return FromRecord(v, out, path);
      } else {
        return Fail(PathFail(path, fmt::format("no dynamic type is implied by native type {}",
                                               NativeTypeName(typeid(T)))));
      }
    }
  }
}

}  // namespace native_internal

// The type implied by native type T; an error for types that imply none.
template <class T>
Result<Type> ImpliedType() {
  return native_internal::Implied<T>();
}

// The type implied by a native value: as ImpliedType, except that a dynamic value implies its
// own type.
template <class T>
Result<Type> ImpliedTypeOf(const T& v) {
  // Covers a Value at the top only; inside a container its place is still dynamic, so a vector of
  // Value gives a list of dynamic.
  if constexpr (std::is_same_v<T, Value>) {
    return v.Type();
  } else {
    return native_internal::Implied<T>();
  }
}

// The native value as a value of type `t` (the dynamic type: of its implied type).
template <class T>
Result<Value> ToValue(const T& v, const Type& t) {
  Path path;
  return native_internal::To(v, t, path);
}

// Stores `v` into `out`. `out` may be left partly written when this fails.
template <class T>
Result<void> FromValue(const Value& v, T& out) {
  // A new path for each call, since From leaves steps on it when it fails.
  Path path;
  return native_internal::From(v, out, path);
}

}  // namespace zvk::dynval
