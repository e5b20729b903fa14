// The template half of the decoder (jsonapi.h): it walks a record's fields and stores values by
// their C++ types. Everything that does not depend on a record type lives in jsonapi.cc.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>

#include "lib/base/error.h"
#include "lib/base/gofmt.h"
#include "lib/jsonapi/jsonapi.h"
#include "lib/record/record.h"

namespace zvk::jsonapi::internal {

// ---- Type traits ----

template <class T>
struct RefTraits {
  static constexpr bool kIs = false;
};
template <class U>
struct RefTraits<std::unique_ptr<U>> {
  static constexpr bool kIs = true;
  using Target = U;
  static U& Make(std::unique_ptr<U>& p) {
    p = std::make_unique<U>();
    return *p;
  }
};
template <class U>
struct RefTraits<std::shared_ptr<U>> {
  static constexpr bool kIs = true;
  using Target = U;
  static U& Make(std::shared_ptr<U>& p) {
    p = std::make_shared<U>();
    return *p;
  }
};
template <class U>
struct RefTraits<std::optional<U>> {
  static constexpr bool kIs = true;
  using Target = U;
  static U& Make(std::optional<U>& p) { return p.emplace(); }
};
template <class T>
concept Ref = RefTraits<T>::kIs;
template <class T>
using RefTarget = typename RefTraits<T>::Target;
// Points `ref` at a new, empty target and returns that target.
template <Ref T>
RefTarget<T>& MakeRef(T& ref) {
  return RefTraits<T>::Make(ref);
}

template <class T>
struct VectorTraits {
  static constexpr bool kIs = false;
};
template <class E, class A>
struct VectorTraits<std::vector<E, A>> {
  static constexpr bool kIs = true;
  using Elem = E;
};
template <class T>
concept List = VectorTraits<T>::kIs;

template <class T>
struct MapTraits {
  static constexpr bool kIs = false;
};
template <class K, class V, class C, class A>
struct MapTraits<std::map<K, V, C, A>> {
  static constexpr bool kIs = true;
};
template <class K, class V, class H, class E, class A>
struct MapTraits<std::unordered_map<K, V, H, E, A>> {
  static constexpr bool kIs = true;
};

template <class T>
struct IsNullableAttr : std::false_type {};
template <class T>
struct IsNullableAttr<NullableAttr<T>> : std::true_type {};
template <class T>
struct IsNullableRelationship : std::false_type {};
template <class T>
struct IsNullableRelationship<NullableRelationship<T>> : std::true_type {};

template <class T>
concept Number = std::is_arithmetic_v<T> && !std::is_same_v<T, bool>;

template <class T>
concept RecordRef = Ref<T> && record::Record<RefTarget<T>>;
template <class T>
concept RecordList = List<T> &&
    (record::Record<typename VectorTraits<T>::Elem> || RecordRef<typename VectorTraits<T>::Elem>);
template <class T, class U>
concept RefTo = Ref<T> && std::is_same_v<RefTarget<T>, U>;

// ---- Helpers in jsonapi.cc ----

// A parsed `jsonapi` tag; args[0] is the annotation.
struct Tag {
  std::vector<std::string> args;
  const std::string& annotation() const { return args[0]; }
};
// The field's jsonapi tag: none when it has none (or an empty one), kErrBadJSONAPIStructTag when
// malformed.
Result<std::optional<Tag>> ParseTag(std::string_view tags);

// Marks a value that does not have the shape its field needs; DecodeNode turns it into the error
// naming the record type.
inline const Error kShape("jsonapi: value does not have the shape of its field");
Error ShapeError(const std::type_info& record_type);

Result<OnePayload> ReadOnePayload(std::string_view doc);
// `null_member`: "data" held a null member.
Result<ManyPayload> ReadManyPayload(std::string_view doc, bool* null_member);
Result<RelationshipOneNode> ReadRelationshipOne(const Value& v);
// A value of the wrong shape gives no members; `null_member` as above.
RelationshipManyNode ReadRelationshipMany(const Value& v, bool* null_member);
// The "links" annotation's view of a resource's links: objects become Link records.
Links BuildLinks(const Links& links);
// The error of the JSON reader for a value that is not an object where one is read.
Error NotAnObject(const Value& v);

std::optional<double> ParseDecimal(std::string_view s);
Result<Time> ParseTime(const Value& v, const std::vector<std::string>& args);
// "name (kind)", or "name" alone when the kind is empty.
std::string PrintedType(const std::type_info& t, std::string_view kind);
Error UnsupportedPtr(const Value& v, const std::type_info& field_type, std::string pointee,
                     std::string_view field);
Error ReadAllTooLarge();
// Parses one JSON value (text after it is not read), within kMaxDocumentSize and kMaxDepth.
Result<Value> ParseJSON(std::string_view doc);

// The type's name as ErrUnsupportedPtrType prints it, its kind in parentheses when that differs.
template <class U>
std::string PointeeName() {
  if constexpr (std::is_same_v<U, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<U, bool>) {
    return "bool";
  } else if constexpr (std::is_floating_point_v<U>) {
    return sizeof(U) == 4 ? "float32" : "float64";
  } else if constexpr (std::is_integral_v<U>) {
    return fmt::format("{}int{}", std::is_signed_v<U> ? "" : "u", sizeof(U) * 8);
  } else if constexpr (List<U>) {
    return PrintedType(typeid(U), "slice");
  } else if constexpr (MapTraits<U>::kIs) {
    return PrintedType(typeid(U), "map");
  } else if constexpr (Ref<U>) {
    return PrintedType(typeid(U), "ptr");
  } else if constexpr (std::is_class_v<U>) {
    return PrintedType(typeid(U), "struct");
  } else {
    return PrintedType(typeid(U), "");
  }
}

// ---- Decoding ----

// A resource as the decoder reads it: from a document's Node, or an attribute object standing in
// for the attributes of a resource with empty type and id (nested records).
struct NodeView {
  std::string_view type, id, client_id;
  const Value::Object* attributes = nullptr;
  const Value::Object* relationships = nullptr;
  const Links* links = nullptr;
};

inline NodeView ViewOf(const Node& n) {
  return NodeView{
      n.type, n.id, n.client_id, &n.attributes, &n.relationships, n.links ? &*n.links : nullptr};
}

using Included = std::unordered_map<std::string, const Node*>;

// State of one document's decode.
struct Ctx {
  const Included* included = nullptr;  // absent for nested records
  std::vector<const Node*> path;       // relationship members being decoded, outermost first
  std::size_t* resources = nullptr;    // shared count of decoded resources
};

// Relationship name → type of a polyrelation field of the record being decoded.
using PolyFields = std::vector<std::pair<std::string, const std::type_info*>>;

template <class R>
Result<void> DecodeNode(const NodeView* data, R& model, Ctx& ctx);

// Integer targets drop the fraction; values beyond their range give the nearest end.
template <Number T>
T ConvertNumber(double v) {
  if constexpr (std::is_floating_point_v<T>) {
    if (std::fabs(v) > static_cast<double>(std::numeric_limits<T>::max())) {
      return v < 0 ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::infinity();
    }
    return static_cast<T>(v);
  } else {
    const double lo = static_cast<double>(std::numeric_limits<T>::min());
    const double hi = std::ldexp(1.0, std::numeric_limits<T>::digits);
    if (std::isnan(v)) return T{};
    if (v <= lo) return std::numeric_limits<T>::min();
    if (v >= hi) return std::numeric_limits<T>::max();
    return static_cast<T>(v);
  }
}

template <class F>
Result<void> StoreNumber(double v, F& out) {
  if constexpr (Number<F>) {
    out = ConvertNumber<F>(v);
    return {};
  } else if constexpr (Ref<F>) {
    if constexpr (Number<RefTarget<F>>) {
      MakeRef(out) = ConvertNumber<RefTarget<F>>(v);
      return {};
    } else {
      return Fail(kErrUnknownFieldNumberType);
    }
  } else {
    return Fail(kErrUnknownFieldNumberType);
  }
}

template <class F>
Result<void> StoreID(const std::string& id, F& field) {
  if constexpr (std::is_same_v<F, std::string>) {
    field = id;
    return {};
  } else if constexpr (RefTo<F, std::string>) {
    MakeRef(field) = id;
    return {};
  } else {
    auto num = ParseDecimal(id);
    if (!num) return Fail(kErrBadJSONAPIID);
    F tmp{};
    if (!StoreNumber(*num, tmp)) return Fail(kErrBadJSONAPIID);
    field = std::move(tmp);
    return {};
  }
}

// A JSON value read as the attributes of a resource with empty type and id, into `out`.
template <class S>
Result<void> DecodeNested(const Value& v, S& out) {
  if (!v.IsObject() && !v.IsNull()) return Fail(NotAnObject(v));
  NodeView view;
  if (v.IsObject()) view.attributes = &v.AsObject();
  std::size_t resources = 0;
  Ctx nested{nullptr, {}, &resources};
  return DecodeNode(&view, out, nested);
}

template <Ref F>
Result<void> StorePointer(const Value& v, std::string_view name, F& out) {
  using U = RefTarget<F>;
  auto unsupported = [&] { return Fail(UnsupportedPtr(v, typeid(F), PointeeName<U>(), name)); };
  if (v.IsString()) {
    if constexpr (std::is_same_v<U, std::string>) {
      MakeRef(out) = v.AsString();
      return {};
    }
  } else if (v.IsBool()) {
    if constexpr (std::is_same_v<U, bool>) {
      MakeRef(out) = v.AsBool();
      return {};
    }
  } else if (v.IsObject()) {
    if constexpr (record::Record<U>) {
      if (!DecodeNested(v, MakeRef(out))) return unsupported();
      return {};
    }
  }
  return unsupported();
}

// A value stored into a field of its own kind: texts, booleans, and arrays and objects only into
// lists and maps of dynamic values.
template <class F>
Result<void> StoreSameKind(const Value& v, F& out) {
  switch (v.kind()) {
    case Value::Kind::kString:
      if constexpr (std::is_same_v<F, std::string>) {
        out = v.AsString();
        return {};
      }
      break;
    case Value::Kind::kBool:
      if constexpr (std::is_same_v<F, bool>) {
        out = v.AsBool();
        return {};
      }
      break;
    case Value::Kind::kArray:
      if constexpr (List<F>) {
        if constexpr (std::is_same_v<typename VectorTraits<F>::Elem, Value>) {
          out.assign(v.AsArray().begin(), v.AsArray().end());
          return {};
        } else {
          return Fail(kShape);
        }
      }
      break;
    case Value::Kind::kObject:
      if constexpr (MapTraits<F>::kIs) {
        if constexpr (std::is_same_v<typename F::key_type, std::string> &&
                      std::is_same_v<typename F::mapped_type, Value>) {
          out = F(v.AsObject().begin(), v.AsObject().end());
          return {};
        } else {
          return Fail(kShape);
        }
      }
      break;
    default:
      break;
  }
  return Fail(kErrInvalidType);
}

// Converts a non-null attribute value for a field of type F into `out` (a new F).
template <class F>
Result<void> ConvertAttribute(const Value& v, const Tag& tag, std::string_view name, F& out) {
  if constexpr (IsNullableAttr<F>::value) {
    // The text "null" gives no value: the field is left without entry.
    if (v.IsString() && v.AsString() == "null") return {};
    typename F::mapped_type inner{};
    auto r = ConvertAttribute(v, tag, name, inner);
    if (!r) return r;
    out.emplace(true, std::move(inner));
    return {};
  } else if constexpr (std::is_same_v<F, std::vector<std::string>>) {
    if (!v.IsArray()) return Fail(kShape);
    for (const Value& e : v.AsArray()) {
      if (!e.IsString()) return Fail(kShape);
      out.push_back(e.AsString());
    }
    return {};
  } else if constexpr (std::is_same_v<F, Time>) {
    auto t = ParseTime(v, tag.args);
    if (!t) return Fail(t.error());
    out = *t;
    return {};
  } else if constexpr (RefTo<F, Time>) {
    auto t = ParseTime(v, tag.args);
    if (!t) return Fail(t.error());
    MakeRef(out) = *t;
    return {};
  } else if constexpr (std::is_same_v<F, Value>) {
    out = v;
    return {};
  } else if constexpr (record::Record<F>) {
    return DecodeNested(v, out);
  } else if constexpr (RecordList<F>) {
    // Members that fail are left out.
    using E = typename VectorTraits<F>::Elem;
    if (!v.IsArray()) return Fail(kShape);
    for (const Value& m : v.AsArray()) {
      E e{};
      bool ok;
      if constexpr (record::Record<E>) {
        ok = DecodeNested(m, e).has_value();
      } else {
        ok = DecodeNested(m, MakeRef(e)).has_value();
      }
      if (ok) out.push_back(std::move(e));
    }
    return {};
  } else {
    if (v.IsNumber()) return StoreNumber(v.AsNumber(), out);
    if constexpr (Ref<F>) {
      return StorePointer(v, name, out);
    } else {
      return StoreSameKind(v, out);
    }
  }
}

template <class F>
Result<void> DecodeAttribute(const Value& v, const Tag& tag, std::string_view name, F& field) {
  F tmp{};
  auto r = ConvertAttribute(v, tag, name, tmp);
  if (!r) return r;
  field = std::move(tmp);
  return {};
}

// The parsed tags of R's fields, in declaration order; parsed once per record type.
template <record::Record R>
const std::vector<Result<std::optional<Tag>>>& TagsOf() {
  static const std::vector<Result<std::optional<Tag>>> tags = [] {
    std::vector<Result<std::optional<Tag>>> out;
    out.reserve(record::FieldCount<R>());
    record::ForEachField<R>([&](const auto& f) { out.push_back(ParseTag(f.tags)); });
    return out;
  }();
  return tags;
}

// The first primary type named by a field of S, if any.
template <record::Record S>
const std::optional<std::string>& PrimaryType() {
  static const std::optional<std::string> type = []() -> std::optional<std::string> {
    for (const auto& tag : TagsOf<S>()) {
      if (!tag) return std::nullopt;  // a malformed tag: no type
      if (*tag && (*tag)->annotation() == "primary") return (*tag)->args[1];
    }
    return std::nullopt;
  }();
  return type;
}

// Fills the field of choice record C that stands for the resource's type; a type no field stands
// for leaves the choice record empty.
template <class C>
Result<void> DecodeChoice(const NodeView& view, C& choice, Ctx& ctx) {
  if constexpr (!record::Record<C>) {
    return Fail(kShape);
  } else {
    // Several fields for one type: the last one takes it.
    std::size_t index = record::FieldCount<C>(), i = 0;
    record::ForEachField<C>([&](const auto& f) {
      using F = typename std::decay_t<decltype(f)>::FieldType;
      if constexpr (RecordRef<F>) {
        const auto& t = PrimaryType<RefTarget<F>>();
        if (t && *t == view.type) index = i;
      }
      ++i;
    });
    Result<void> ret;
    i = 0;
    record::ForEachField<C>([&](const auto& f) {
      using F = typename std::decay_t<decltype(f)>::FieldType;
      if constexpr (RecordRef<F>) {
        if (i == index) {
          F member{};
          ret = DecodeNode(&view, MakeRef(member), ctx);
          if (ret) f.Of(choice) = std::move(member);
        }
      }
      ++i;
    });
    return ret;
  }
}

// The resource a relationship member stands for: the included resource of the same type and id
// unless that one is being decoded further up, else the member itself.
const Node& FullNode(const Node& member, const Ctx& ctx);

// Bookkeeping around decoding one relationship member: the bounds on depth and count.
Result<void> EnterMember(const Node& full, Ctx& ctx);
void LeaveMember(Ctx& ctx);

// Decodes a relationship member into `target` (a new record, or a choice record).

template <class T>
Result<void> DecodeMember(const Node& member, T& target, bool choice, Ctx& ctx) {
  const Node& full = FullNode(member, ctx);
  auto entered = EnterMember(full, ctx);
  if (!entered) return entered;
  NodeView view = ViewOf(full);
  auto r = choice ? DecodeChoice(view, target, ctx) : DecodeNode(&view, target, ctx);
  LeaveMember(ctx);
  return r;
}

template <class F>
Result<void> DecodeToMany(const Value& v, bool choice, F& field, Ctx& ctx,
                          std::optional<Error>& recorded) {
  using E = typename VectorTraits<F>::Elem;
  if constexpr (!RecordRef<E>) {
    return Fail(kShape);
  } else {
    bool null_member = false;
    RelationshipManyNode rel = ReadRelationshipMany(v, &null_member);
    if (null_member) return Fail(kShape);
    F models;
    for (const Node& n : rel.data) {
      E m{};
      auto r = DecodeMember(n, MakeRef(m), choice, ctx);
      if (!r) {
        recorded = r.error();
        break;
      }
      models.push_back(std::move(m));
    }
    field = std::move(models);
    return {};
  }
}

template <class F>
Result<void> DecodeToOne(const Value& v, const std::string& name, bool choice,
                         const PolyFields& poly, F& field, std::optional<Error>& recorded,
                         Ctx& ctx) {
  constexpr bool kNullable = IsNullableRelationship<F>::value;
  using RefType = typename std::conditional_t<kNullable, F, std::map<bool, F>>::mapped_type;
  if constexpr (!RecordRef<RefType>) {
    return Fail(kShape);
  } else {
    auto one = ReadRelationshipOne(v);
    if (!one) {
      recorded = Errorf("Could not unmarshal json: {}", one.error());
      return {};
    }
    if (!one->data) {
      if constexpr (kNullable) {
        field.clear();
        field.emplace(false, RefType{});
      }
      return {};
    }
    // A relationship that a polyrelation field of another type also reads is left to it.
    for (auto it = poly.rbegin(); it != poly.rend(); ++it) {
      if (it->first == name) {
        if (*it->second != typeid(F)) return {};
        break;
      }
    }
    RefType m{};
    auto r = DecodeMember(*one->data, MakeRef(m), choice, ctx);
    if (!r) return r;
    if constexpr (kNullable) {
      field.clear();
      field.emplace(true, std::move(m));
    } else {
      field = std::move(m);
    }
    return {};
  }
}

template <class F>
Result<void> DecodeField(const Tag& tag, std::string_view name, F& field, const NodeView* data,
                         const PolyFields& poly, std::optional<Error>& recorded, Ctx& ctx) {
  const std::string& annotation = tag.annotation();
  if (annotation == "primary") {
    if (!data) return Fail(kShape);
    if (data->type != tag.args[1]) {
      return Fail(
          Error(fmt::format("Trying to Unmarshal an object of type {}, but {} does not match",
                            Quote(data->type), Quote(tag.args[1]))));
    }
    if (data->id.empty()) return {};
    return StoreID(std::string(data->id), field);
  }
  if (annotation == "client-id") {
    if (!data) return Fail(kShape);
    if (data->client_id.empty()) return {};
    if constexpr (std::is_same_v<F, std::string>) {
      field = std::string(data->client_id);
      return {};
    } else {
      return Fail(kShape);
    }
  }
  if (annotation == "attr") {
    if (!data) return Fail(kShape);
    if (!data->attributes) return {};
    auto it = data->attributes->find(tag.args[1]);
    if (it == data->attributes->end() || it->second.IsNull()) return {};
    return DecodeAttribute(it->second, tag, name, field);
  }
  if (annotation == "relation" || annotation == "polyrelation") {
    if (!data) return Fail(kShape);
    if (!data->relationships) return {};
    auto it = data->relationships->find(tag.args[1]);
    if (it == data->relationships->end() || it->second.IsNull()) return {};
    const bool choice = annotation == "polyrelation";
    if constexpr (List<F>) {
      return DecodeToMany(it->second, choice, field, ctx, recorded);
    } else {
      return DecodeToOne(it->second, tag.args[1], choice, poly, field, recorded, ctx);
    }
  }
  if (annotation == "links") {
    if (!data) return Fail(kShape);
    if (!data->links) return {};
    if constexpr (std::is_same_v<F, Links>) {
      field = BuildLinks(*data->links);
      return {};
    } else if constexpr (RefTo<F, Links>) {
      MakeRef(field) = BuildLinks(*data->links);
      return {};
    } else {
      return Fail(kShape);
    }
  }
  recorded = Error(fmt::format("Unsupported jsonapi tag annotation, {}", annotation));
  return {};
}

// Fills `model` from one resource (absent for a null "data"). Errors of a field return at once;
// recorded ones let the remaining fields be filled and the last one is returned at the end.
template <class R>
Result<void> DecodeFields(const NodeView* data, R& model, Ctx& ctx) {
  const auto& tags = TagsOf<R>();
  PolyFields poly;
  std::size_t i = 0;
  record::ForEachField<R>([&](const auto& f) -> bool {
    const auto& tag = tags[i++];
    if (!tag) return false;
    if (*tag && (*tag)->annotation() == "polyrelation") {
      using F = typename std::decay_t<decltype(f)>::FieldType;
      poly.emplace_back((*tag)->args[1], &typeid(F));
    }
    return true;
  });
  std::optional<Error> recorded;
  Result<void> ret;
  i = 0;
  record::ForEachField<R>([&](const auto& f) -> bool {
    const auto& tag = tags[i++];
    if (!tag) {
      ret = Fail(tag.error());
      return false;
    }
    if (!*tag) return true;
    ret = DecodeField(**tag, f.name, f.Of(model), data, poly, recorded, ctx);
    return ret.has_value();
  });
  if (!ret) return ret;
  if (recorded) return Fail(*recorded);
  return {};
}

template <class R>
Result<void> DecodeNode(const NodeView* data, R& model, Ctx& ctx) {
  if constexpr (!record::Record<R>) {
    return Fail(ShapeError(typeid(R)));
  } else {
    auto r = DecodeFields(data, model, ctx);
    if (!r && r.error().SameAs(kShape)) return Fail(ShapeError(typeid(R)));
    return r;
  }
}

Included IncludedMap(const std::vector<Node>& included);

template <class Rd>
Result<std::string> ReadAll(Rd& reader) {
  std::string out;
  char buf[16384];
  while (true) {
    auto n = reader.Read(std::span<char>(buf, sizeof(buf)));
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    if (out.size() + *n > kMaxDocumentSize) return Fail(ReadAllTooLarge());
    out.append(buf, *n);
  }
}

}  // namespace zvk::jsonapi::internal

namespace zvk::jsonapi {

template <record::Record R>
Result<void> UnmarshalPayload(std::string_view doc, R& model) {
  auto payload = internal::ReadOnePayload(doc);
  if (!payload) return Fail(payload.error());
  internal::Included included = internal::IncludedMap(payload->included);
  std::size_t resources = 1;
  internal::Ctx ctx{&included, {}, &resources};
  if (!payload->data) return internal::DecodeNode(nullptr, model, ctx);
  internal::NodeView view = internal::ViewOf(*payload->data);
  return internal::DecodeNode(&view, model, ctx);
}

template <record::Record R>
Result<std::vector<R>> UnmarshalManyPayload(std::string_view doc) {
  bool null_member = false;
  auto payload = internal::ReadManyPayload(doc, &null_member);
  if (!payload) return Fail(payload.error());
  if (null_member) return Fail(internal::ShapeError(typeid(R)));
  internal::Included included = internal::IncludedMap(payload->included);
  std::size_t resources = payload->data.size();
  internal::Ctx ctx{&included, {}, &resources};
  std::vector<R> out;
  out.reserve(payload->data.size());
  for (const Node& n : payload->data) {
    R model{};
    internal::NodeView view = internal::ViewOf(n);
    auto r = internal::DecodeNode(&view, model, ctx);
    if (!r) return Fail(r.error());
    out.push_back(std::move(model));
  }
  return out;
}

template <ByteReader Rd, record::Record R>
Result<void> UnmarshalPayload(Rd& reader, R& model) {
  auto doc = internal::ReadAll(reader);
  if (!doc) return Fail(doc.error());
  return UnmarshalPayload(std::string_view(*doc), model);
}

template <record::Record R, ByteReader Rd>
Result<std::vector<R>> UnmarshalManyPayload(Rd& reader) {
  auto doc = internal::ReadAll(reader);
  if (!doc) return Fail(doc.error());
  return UnmarshalManyPayload<R>(std::string_view(*doc));
}

template <ByteWriter W>
Result<void> MarshalErrors(W& w, std::span<const ErrorObject> errors) {
  std::string out;
  auto r = MarshalErrors(out, errors);
  if (!r) return r;
  auto written = w.Write(out);
  if (!written) return Fail(written.error());
  return {};
}

}  // namespace zvk::jsonapi
