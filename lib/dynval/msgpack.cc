/*
 * Writes values into a MessagePack buffer and reads them back, steered on both sides by a type the
 * caller gives, since the bytes name types only inside dynamic values. Pack and Read walk value
 * and type together, calling themselves for elements and passing down a text path for errors and a
 * nesting depth; they have to stay mirror images of each other. The two entry points do the checks
 * that concern the whole: marks before writing, parser limits and leftover bytes when reading.
 */
#include "lib/dynval/msgpack.h"

#include <fmt/format.h>

#include <msgpack.hpp>

#include "lib/base/gofmt.h"
#include "lib/dynval/internal.h"
#include "lib/dynval/json.h"

namespace zvk::dynval {
namespace {

using Packer = msgpack::packer<msgpack::sbuffer>;

constexpr std::int8_t kExtUnknown = 0;
constexpr std::int8_t kExtRefinedUnknown = 12;

using internal::AtPath;
using internal::kNestedTooDeeply;
using internal::kReadStackError;
using internal::kWriteStackError;
// The public header states the bound as a number of its own; the build stops here if only one of
// the two is changed.
static_assert(kMaxMsgpackDepth == internal::kMaxValueDepth);

// Takes the first form that holds the number exactly: 7 goes out as a signed integer, 2^63 as an
// unsigned one because int64 ends at 2^63 - 1, 0.5 as a double, and decimal 0.1, which no double
// equals, as text. ReadNumber accepts these forms.
void PackNumber(Packer& pk, const Number& n) {
  if (auto i = n.ToInt64()) {
    pk.pack_int64(*i);
  } else if (auto u = n.ToUint64()) {
    pk.pack_uint64(*u);
  } else if (n.IsInf() || n.IsExactDouble()) {
    pk.pack_double(n.ToDouble());
  } else {
    std::string s = n.String();
    pk.pack_str(static_cast<std::uint32_t>(s.size()));
    pk.pack_str_body(s.data(), static_cast<std::uint32_t>(s.size()));
  }
}

void PackString(Packer& pk, std::string_view s) {
  pk.pack_str(static_cast<std::uint32_t>(s.size()));
  pk.pack_str_body(s.data(), static_cast<std::uint32_t>(s.size()));
}

void PackUnknown(Packer& pk, const Value& v) {
  const internal::Refinement* r = ValueAccess::RefinementOf(v);
  if (!r) {
    const char zero = 0;
    pk.pack_ext(1, kExtUnknown);
    pk.pack_ext_body(&zero, 1);
    return;
  }
  // The refinements go into a buffer of their own first, because the extension header in front of
  // them needs their size in bytes.
  msgpack::sbuffer body;
  Packer bp(body);
  // The map header comes before the entries, so this count has to match the blocks below one for
  // one; a refinement added there must be counted here too. Not null with prefix "ab" gives count
  // 2 and the seven bytes 82 01 c2 02 a2 61 62.
  std::uint32_t count = (r->not_null ? 1 : 0) + (r->prefix ? 1 : 0) + (r->lower ? 1 : 0) +
                        (r->upper ? 1 : 0) + (r->len_lo ? 1 : 0) + (r->len_hi ? 1 : 0);
  bp.pack_map(count);
  if (r->not_null) {
    bp.pack_int(1);
    bp.pack_false();
  }
  if (r->prefix) {
    bp.pack_int(2);
    PackString(bp, *r->prefix);
  }
  if (r->lower) {
    bp.pack_int(3);
    bp.pack_array(2);
    PackNumber(bp, r->lower->first);
    r->lower->second ? bp.pack_true() : bp.pack_false();
  }
  if (r->upper) {
    bp.pack_int(4);
    bp.pack_array(2);
    PackNumber(bp, r->upper->first);
    r->upper->second ? bp.pack_true() : bp.pack_false();
  }
  if (r->len_lo) {
    bp.pack_int(5);
    bp.pack_int64(*r->len_lo);
  }
  if (r->len_hi) {
    bp.pack_int(6);
    bp.pack_int64(*r->len_hi);
  }
  pk.pack_ext(body.size(), kExtRefinedUnknown);
  pk.pack_ext_body(body.data(), static_cast<std::uint32_t>(body.size()));
}

// Appends v as type t asks. On failure the bytes written so far stay in the buffer as an
// incomplete message, which MarshalMsgpack drops. depth counts the arrays and maps around v: 512
// nested lists use depths 0 to 511, and a scalar inside them at 512 still passes.
Result<void> Pack(Packer& pk, const Value& v, const Type& t, const std::string& path, int depth) {
  if (depth > kMaxMsgpackDepth) return Fail(AtPath(path, kNestedTooDeeply));
  if (StackNearlyExhausted()) return Fail(AtPath(path, kWriteStackError));
  if (t.IsDynamic()) {
    // An unknown value of a concrete type does not stop here: an unknown string goes on to be
    // wrapped with its type, since the bare placeholder would be read back as an unknown of the
    // dynamic type.
    if (!v.IsKnown() && v.Type().IsDynamic()) {
      PackUnknown(pk, v);
      return {};
    }
    auto tj = MarshalTypeJSON(v.Type());
    if (!tj) return Fail(AtPath(path, tj.error().Message()));
    pk.pack_array(2);
    pk.pack_bin(static_cast<std::uint32_t>(tj->size()));
    pk.pack_bin_body(tj->data(), static_cast<std::uint32_t>(tj->size()));
    // A null of the dynamic type itself has no more concrete type to be written under: its value
    // is nil (writing it "under its own type" again would recurse without end).
    if (v.Type().IsDynamic()) {
      pk.pack_nil();
      return {};
    }
    // The wrapper is no level of the value: a value nests as deep here as in JSON.
    return Pack(pk, v, v.Type(), path, depth);
  }
  // Unknown and null are settled before kinds are compared and contents fetched. Neither encoding
  // carries a type, so the reader gives them the type it expects at that place.
  if (!v.IsKnown()) {
    PackUnknown(pk, v);
    return {};
  }
  if (v.IsNull()) {
    pk.pack_nil();
    return {};
  }
  const Type& vt = v.Type();
  if (vt.kind() != t.kind()) {
    return Fail(AtPath(
        path, fmt::format("{} value where {} is required", vt.FriendlyName(), t.FriendlyName())));
  }
  switch (t.kind()) {
    case Kind::kString:
      PackString(pk, v.AsString());
      return {};
    case Kind::kBool:
      v.AsBool() ? pk.pack_true() : pk.pack_false();
      return {};
    case Kind::kNumber:
      PackNumber(pk, v.AsNumber());
      return {};
    case Kind::kList:
    case Kind::kSet:
    case Kind::kTuple: {
      // The outermost array or map is the first level: the one past the bound is refused.
      if (depth >= kMaxMsgpackDepth) return Fail(AtPath(path, kNestedTooDeeply));
      auto elems = v.AsValueSlice();
      // The loop below indexes the type's elements by the value's positions, so the counts have to
      // agree first.
      if (t.IsTuple() && elems.size() != t.TupleElementTypes().size()) {
        return Fail(AtPath(path, "tuple value does not match its type"));
      }
      pk.pack_array(static_cast<std::uint32_t>(elems.size()));
      for (std::size_t i = 0; i < elems.size(); ++i) {
        const Type& et = t.IsTuple() ? t.TupleElementTypes()[i] : t.ElementType();
        auto r = Pack(pk, elems[i], et, fmt::format("{}[{}]", path, i), depth + 1);
        if (!r) return r;
      }
      return {};
    }
    case Kind::kMap:
    case Kind::kObject: {
      // The outermost array or map is the first level: the one past the bound is refused.
      if (depth >= kMaxMsgpackDepth) return Fail(AtPath(path, kNestedTooDeeply));
      auto entries = v.AsValueMap();
      pk.pack_map(static_cast<std::uint32_t>(entries.size()));
      for (const auto& [k, e] : entries) {
        // An attribute that the type lacks is refused. The reverse passes: an attribute missing
        // from the value is left out, and Read fills it in as null.
        const Type* et = t.IsMap() ? &t.ElementType() : t.AttributeType(k);
        if (!et) return Fail(AtPath(path, fmt::format("unsupported attribute {}", Quote(k))));
        PackString(pk, k);
        std::string step = t.IsMap() ? path + "[" + Quote(k) + "]" : path + "." + k;
        auto r = Pack(pk, e, *et, step, depth + 1);
        if (!r) return r;
      }
      return {};
    }
    default:
      return Fail(AtPath(path, fmt::format("values of type {} cannot be serialized as MessagePack",
                                           t.FriendlyName())));
  }
}

// msgpack widens a float32 to double while unpacking, so both float types are read from f64. Text
// that does not parse as a number fails like any other wrong type.
Result<Number> ReadNumber(const msgpack::object& o) {
  switch (o.type) {
    case msgpack::type::POSITIVE_INTEGER:
      return Number::FromUint64(o.via.u64);
    case msgpack::type::NEGATIVE_INTEGER:
      return Number::FromInt64(o.via.i64);
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64:
      if (std::isnan(o.via.f64)) return Fail("number required");
      return Number::FromDouble(o.via.f64);
    case msgpack::type::STR: {
      auto n = Number::Parse(std::string_view(o.via.str.ptr, o.via.str.size));
      if (!n) return Fail("number required");
      return *n;
    }
    default:
      return Fail("number required");
  }
}

// Makes an unknown of type t, which the caller supplies because the placeholder holds no type.
// Refinements are a message inside the message, so they are unpacked separately, and a parse error
// there becomes a failed result instead of an exception.
Result<Value> ReadUnknown(const msgpack::object& o, const Type& t) {
  if (o.via.ext.type() == kExtUnknown) return UnknownVal(t);
  if (o.via.ext.type() != kExtRefinedUnknown) {
    return Fail(fmt::format("unsupported MessagePack extension type {}", o.via.ext.type()));
  }
  msgpack::object_handle body;
  try {
    body = msgpack::unpack(o.via.ext.data(), o.via.ext.size);
  } catch (const std::exception& e) {
    return Fail(fmt::format("invalid refinements of unknown value: {}", e.what()));
  }
  const msgpack::object& m = body.get();
  if (m.type != msgpack::type::MAP) return Fail("invalid refinements of unknown value");
  RefinementBuilder b(UnknownVal(t));
  for (std::uint32_t i = 0; i < m.via.map.size; ++i) {
    const auto& kv = m.via.map.ptr[i];
    if (kv.key.type != msgpack::type::POSITIVE_INTEGER) continue;
    const msgpack::object& val = kv.val;
    switch (kv.key.via.u64) {
      case 1:
        // Only false says something here; a true or a value of another type is passed over,
        // whereas a malformed bound fails the whole read.
        if (val.type == msgpack::type::BOOLEAN && !val.via.boolean) b.NotNull();
        break;
      case 2:
        if (val.type == msgpack::type::STR)
          b.StringPrefix(std::string_view(val.via.str.ptr, val.via.str.size));
        break;
      case 3:
      case 4: {
        if (val.type != msgpack::type::ARRAY || val.via.array.size != 2 ||
            val.via.array.ptr[1].type != msgpack::type::BOOLEAN) {
          return Fail("invalid number bound of unknown value");
        }
        auto n = ReadNumber(val.via.array.ptr[0]);
        if (!n) return Fail("invalid number bound of unknown value");
        bool incl = val.via.array.ptr[1].via.boolean;
        kv.key.via.u64 == 3 ? b.NumberRangeLowerBound(*n, incl) : b.NumberRangeUpperBound(*n, incl);
        break;
      }
      case 5:
      case 6: {
        if (val.type != msgpack::type::POSITIVE_INTEGER)
          return Fail("invalid length bound of unknown value");
        // The wire allows the full uint64 range but lengths are int64: a length of 2^63 is cut to
        // 2^63 - 1 instead of turning negative in the cast.
        auto len = static_cast<std::int64_t>(std::min<std::uint64_t>(val.via.u64, INT64_MAX));
        kv.key.via.u64 == 5 ? b.CollectionLengthLowerBound(len) : b.CollectionLengthUpperBound(len);
        break;
      }
      default:
        break;  // unknown keys are ignored
    }
  }
  return b.NewValue();
}

// The mirror of Pack, with depth counted the same way. Where t is dynamic, the type of the result
// comes from the type JSON in the data, so it can be more concrete than t.
Result<Value> Read(const msgpack::object& o, const Type& t, const std::string& path, int depth) {
  if (depth > kMaxMsgpackDepth) return Fail(AtPath(path, kNestedTooDeeply));
  // depth does not grow through dynamic wrappers, so a chain of dynamic inside dynamic is bounded
  // by this check and by the parser's nesting limit.
  if (StackNearlyExhausted()) return Fail(AtPath(path, kReadStackError));
  // Extensions and nil come before the switch because they can stand in for a value of whatever
  // type is expected, the dynamic type included, where they need no wrapper.
  if (o.type == msgpack::type::EXT) {
    auto u = ReadUnknown(o, t);
    if (!u) return Fail(AtPath(path, u.error().Message()));
    return u;
  }
  if (o.type == msgpack::type::NIL) return NullVal(t);
  switch (t.kind()) {
    case Kind::kDynamic: {
      if (o.type != msgpack::type::ARRAY || o.via.array.size != 2) {
        return Fail(AtPath(path, "dynamically-typed value must be a two-element array"));
      }
      // The type may be bin, as Pack writes it, or str. For a null of the dynamic type the type
      // read here is dynamic again, and the nested call returns at its nil test.
      const msgpack::object& to = o.via.array.ptr[0];
      std::string_view tj;
      if (to.type == msgpack::type::BIN) {
        tj = std::string_view(to.via.bin.ptr, to.via.bin.size);
      } else if (to.type == msgpack::type::STR) {
        tj = std::string_view(to.via.str.ptr, to.via.str.size);
      } else {
        return Fail(AtPath(path, "dynamically-typed value must start with its type"));
      }
      auto vt = UnmarshalTypeJSON(tj);
      if (!vt) return Fail(AtPath(path, vt.error().Message()));
      // The wrapper is no level of the value: a value nests as deep here as in JSON.
      return Read(o.via.array.ptr[1], *vt, path, depth);
    }
    case Kind::kString:
      if (o.type != msgpack::type::STR) return Fail(AtPath(path, "string required"));
      return StringVal(std::string_view(o.via.str.ptr, o.via.str.size));
    case Kind::kBool:
      if (o.type != msgpack::type::BOOLEAN) return Fail(AtPath(path, "bool required"));
      return BoolVal(o.via.boolean);
    case Kind::kNumber: {
      auto n = ReadNumber(o);
      if (!n) return Fail(AtPath(path, n.error().Message()));
      return NumberVal(*n);
    }
    case Kind::kList:
    case Kind::kSet:
    case Kind::kTuple: {
      // The outermost array or map is the first level: the one past the bound is refused.
      if (depth >= kMaxMsgpackDepth) return Fail(AtPath(path, kNestedTooDeeply));
      if (o.type != msgpack::type::ARRAY)
        return Fail(AtPath(path, fmt::format("{} required", t.FriendlyName())));
      std::uint32_t n = o.via.array.size;
      if (t.IsTuple() && n != t.TupleElementTypes().size()) {
        return Fail(AtPath(
            path, fmt::format("tuple of {} elements required", t.TupleElementTypes().size())));
      }
      std::vector<Value> elems;
      elems.reserve(n);
      for (std::uint32_t i = 0; i < n; ++i) {
        const Type& et = t.IsTuple() ? t.TupleElementTypes()[i] : t.ElementType();
        auto e = Read(o.via.array.ptr[i], et, fmt::format("{}[{}]", path, i), depth + 1);
        if (!e) return e;
        elems.push_back(std::move(*e));
      }
      if (t.IsTuple()) return TupleVal(std::move(elems));
      // Without elements there is nothing to take an element type from, so an empty collection
      // gets it from t.
      if (elems.empty())
        return t.IsList() ? ListValEmpty(t.ElementType()) : SetValEmpty(t.ElementType());
      // Elements read under the dynamic type bring their own types: a list of dynamic holding a
      // string and a number gets this far and is refused, since a collection has one element type.
      for (const Value& e : elems) {
        if (!e.Type().Equals(elems.front().Type()))
          return Fail(AtPath(path, "inconsistent element types"));
      }
      return t.IsList() ? ListVal(std::move(elems)) : SetVal(std::move(elems));
    }
    case Kind::kMap:
    case Kind::kObject: {
      // The outermost array or map is the first level: the one past the bound is refused.
      if (depth >= kMaxMsgpackDepth) return Fail(AtPath(path, kNestedTooDeeply));
      if (o.type != msgpack::type::MAP)
        return Fail(AtPath(path, fmt::format("{} required", t.FriendlyName())));
      std::vector<std::pair<std::string, Value>> entries;
      entries.reserve(o.via.map.size);
      for (std::uint32_t i = 0; i < o.via.map.size; ++i) {
        const auto& kv = o.via.map.ptr[i];
        if (kv.key.type != msgpack::type::STR)
          return Fail(AtPath(path, "map keys must be strings"));
        // Normalized before the lookup and before the key is stored, so that an accented letter
        // gives the same key whether it was sent as one code point or as two.
        std::string k =
            internal::NormalizeNFC(std::string_view(kv.key.via.str.ptr, kv.key.via.str.size));
        const Type* et = t.IsMap() ? &t.ElementType() : t.AttributeType(k);
        if (!et) return Fail(AtPath(path, fmt::format("unsupported attribute {}", Quote(k))));
        std::string step = t.IsMap() ? path + "[" + Quote(k) + "]" : path + "." + k;
        auto e = Read(kv.val, *et, step, depth + 1);
        if (!e) return e;
        entries.emplace_back(std::move(k), std::move(*e));
      }
      // Attributes that the data leaves out become typed nulls, so the object has the full set its
      // type names. With attributes a and b and data {"a": 1}, b is added as null.
      if (t.IsObject()) {
        for (const auto& [name, at] : t.AttributeTypes()) {
          bool found = false;
          for (const auto& e : entries) found = found || e.first == name;
          if (!found) entries.emplace_back(name, NullVal(at));
        }
        return ObjectVal(std::move(entries));
      }
      if (entries.empty()) return MapValEmpty(t.ElementType());
      for (const auto& e : entries) {
        if (!e.second.Type().Equals(entries.front().second.Type())) {
          return Fail(AtPath(path, "inconsistent element types"));
        }
      }
      return MapVal(std::move(entries));
    }
    default:
      return Fail(AtPath(path, fmt::format("values of type {} cannot be read from MessagePack",
                                           t.FriendlyName())));
  }
}

}  // namespace

// Marks are looked for once, through the whole value, because Pack does not test for them.
Result<std::string> MarshalMsgpack(const Value& v, const Type& t) {
  if (v.ContainsMarked()) {
    return Fail("value has marks, so it cannot be serialized as MessagePack");
  }
  msgpack::sbuffer buf;
  Packer pk(buf);
  auto r = Pack(pk, v, t, "", 0);
  if (!r) return Fail(r.error());
  return std::string(buf.data(), buf.size());
}

Result<Value> UnmarshalMsgpack(std::string_view data, const Type& t) {
  msgpack::object_handle oh;
  std::size_t off = 0;
  try {
    // Each level of a value may sit in a dynamic value's wrapper array, which the reader does not
    // count as a level; Read bounds the levels of the value itself.
    msgpack::unpack_limit limit(1 << 24, 1 << 24, 1 << 28, 1 << 28, 1 << 28,
                                2 * kMaxMsgpackDepth + 1);
    // The depth limit comes to 1025: 512 levels, a wrapper for each, and one more for the
    // innermost element. off receives the number of bytes used, which the check after the catch
    // compares with the input size. Truncated input throws.
    oh = msgpack::unpack(data.data(), data.size(), off, nullptr, nullptr, limit);
  } catch (const std::exception& e) {
    return Fail(fmt::format("invalid MessagePack: {}", e.what()));
  }
  if (off != data.size()) return Fail("invalid MessagePack: extra data after the value");
  // Read works on objects that oh owns, so oh has to stay alive until it returns.
  return Read(oh.get(), t, "", 0);
}

}  // namespace zvk::dynval
