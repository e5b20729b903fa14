// The record codec: reads configuration bodies into the program's own record types and writes
// records back as writer bodies, driven by `vsk:"name,kind"` tags on the record fields (lib/record
// field descriptions). Kinds: attr (the default), optional, block, label, remain, body, def_range,
// type_range, label_range, attr_range, attr_name_range, attr_value_range.
//
// C++ shapes: a pointer is std::optional, std::unique_ptr or std::shared_ptr; a list is
// std::vector, a fixed-size array std::array; an expression field is vsk::ExpressionPtr, a body
// field vsk::BodyPtr, an attribute reference std::shared_ptr<const vsk::Attribute>, the attribute
// map vsk::Attributes and a range field vsk::Range. Faults in a record's tags stop the program the
// first time the record type is used; configuration problems are diagnostics.
#pragma once

#include <fmt/format.h>

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/dynval/convert.h"
#include "lib/dynval/native.h"
#include "lib/record/record.h"
#include "lib/vsk/body.h"
#include "lib/vsk/diagnostic.h"
#include "lib/vsk/expression.h"
#include "lib/vsk/vskwrite/ast.h"

namespace zvk::vsk::vskrecord {

using record::Record;

namespace internal {

enum class tagKind {
  kNone,
  kAttr,
  kOptional,
  kBlock,
  kLabel,
  kRemain,
  kBody,
  kDefRange,
  kTypeRange,
  kLabelRange,
  kAttrRange,
  kAttrNameRange,
  kAttrValueRange,
};

struct fieldTags;

// What the tag reader needs to know of one field.
struct fieldDesc {
  std::string_view name;
  std::string typeName;
  std::string_view tags;
  // A pointer, or a field that holds an expression: never a required attribute.
  bool notRequired = false;
  // The tags of the record a block field holds (after one list and one pointer level), or null
  // when it holds no record.
  const fieldTags& (*blockTags)() = nullptr;
};

// The tags of a record type, by field position.
struct fieldTags {
  std::vector<tagKind> kinds;
  std::vector<std::string> names;
  std::map<std::string, size_t> Attributes, Blocks;
  std::vector<std::pair<size_t, std::string>> Labels;
  std::optional<size_t> Remain, Body, DefRange, TypeRange;
  std::set<std::string> Optional;
  std::map<std::string, size_t> AttributeRange, AttributeNameRange, AttributeValueRange, LabelRange;
};

// Reads the tags; faults stop the program.
fieldTags getFieldTags(const std::vector<fieldDesc>& fields);

struct schemaInfo {
  vsk::BodySchema schema;
  bool partial = false;
};
schemaInfo impliedSchema(const fieldTags& tags, const std::vector<fieldDesc>& fields);

[[noreturn]] void panic(const std::string& msg);

// ---- Type shapes ----

template <class T>
struct isPtr : std::false_type {};
template <class E>
struct isPtr<std::optional<E>> : std::true_type {
  using elem = E;
};
template <class E>
struct isPtr<std::unique_ptr<E>> : std::true_type {
  using elem = E;
};
template <class E>
struct isPtr<std::shared_ptr<E>> : std::true_type {
  using elem = E;
};

template <class T>
struct isList : std::false_type {};
template <class E, class A>
struct isList<std::vector<E, A>> : std::true_type {
  using elem = E;
};
template <class E, size_t N>
struct isList<std::array<E, N>> : std::true_type {
  using elem = E;
};

template <class T>
struct isVector : std::false_type {};
template <class E, class A>
struct isVector<std::vector<E, A>> : std::true_type {};

template <class T>
constexpr bool holdsExpr = std::is_same_v<T, vsk::ExpressionPtr>;
template <class T>
constexpr bool holdsBody = std::is_same_v<T, vsk::BodyPtr>;
template <class T>
constexpr bool holdsAttrRef = std::is_same_v<T, std::shared_ptr<const vsk::Attribute>>;
template <class T>
constexpr bool holdsAttrs = std::is_same_v<T, vsk::Attributes>;
// Fields that hold configuration syntax rather than data.
template <class T>
constexpr bool isSpecial = holdsExpr<T> || holdsBody<T> || holdsAttrRef<T> || holdsAttrs<T>;
template <class T>
constexpr bool isPointer = isPtr<T>::value && !isSpecial<T>;

template <class T>
struct stripList {
  using type = T;
};
template <class T>
requires isList<T>::value struct stripList<T> {
  using type = typename isList<T>::elem;
};
template <class T>
struct stripPtr {
  using type = T;
};
template <class T>
requires isPointer<T>
struct stripPtr<T> {
  using type = std::remove_const_t<typename isPtr<T>::elem>;
};
template <class T>
struct stripVector {
  using type = T;
};
template <class E, class A>
struct stripVector<std::vector<E, A>> {
  using type = E;
};
// The record a block field decodes into: one variable-length list level, then one pointer level
// removed.
template <class T>
using blockElem = typename stripPtr<typename stripVector<T>::type>::type;

// A new, empty pointee for a pointer field.
template <class P>
P newPointee() {
  using E = std::remove_const_t<typename isPtr<P>::elem>;
  if constexpr (std::is_same_v<P, std::optional<E>>) {
    return P(std::in_place);
  } else if constexpr (std::is_same_v<P, std::unique_ptr<E>>) {
    return std::make_unique<E>();
  } else {
    return std::make_shared<E>();
  }
}

template <class T>
struct isStringMap : std::false_type {};
template <class E, class C, class A>
struct isStringMap<std::map<std::string, E, C, A>> : std::true_type {};

template <Record R>
const fieldTags& tagsOf();

template <Record R>
const std::vector<fieldDesc>& descsOf() {
  static const std::vector<fieldDesc> descs = [] {
    std::vector<fieldDesc> out;
    record::ForEachField<R>([&](const auto& f) {
      using F = typename std::decay_t<decltype(f)>::FieldType;
      fieldDesc d;
      d.name = f.name;
      d.typeName = record::NativeTypeName(typeid(F));
      d.tags = f.tags;
      d.notRequired = isPointer<F> || holdsExpr<F>;
      if constexpr (Record<blockElem<F>>) d.blockTags = &tagsOf<blockElem<F>>;
      out.push_back(std::move(d));
    });
    return out;
  }();
  return descs;
}

template <Record R>
const fieldTags& tagsOf() {
  static const fieldTags tags = getFieldTags(descsOf<R>());
  return tags;
}

template <Record R>
const schemaInfo& schemaOf() {
  static const schemaInfo s = impliedSchema(tagsOf<R>(), descsOf<R>());
  return s;
}

// Calls fn(index, field) for every field of R.
template <Record R, class Fn>
void forEachIndexed(Fn&& fn) {
  size_t i = 0;
  record::ForEachField<R>([&](const auto& f) { fn(i++, f); });
}

vsk::Diagnostic unsuitable(const vsk::ExpressionPtr& expr, const std::string& why);

}  // namespace internal

// ---- Decoding ----

// Evaluates expr in ctx (may be null), converts the value to the type implied by T and stores
// it. A value that cannot be converted or stored gives an "Unsuitable value type" diagnostic and
// leaves target as it was. A T that implies no type stops the program.
template <class T>
vsk::Diagnostics DecodeExpression(const vsk::ExpressionPtr& expr, const vsk::EvalContextPtr& ctx,
                                  T* target) {
  auto [val, diags] = expr->Value(ctx);
  auto ty = dynval::ImpliedType<T>();
  if (!ty) internal::panic("unsuitable DecodeExpression target: " + ty.error().Message());
  auto conv = dynval::Convert(val, *ty);
  if (!conv) return diags.Append(internal::unsuitable(expr, conv.error().Message()));
  T tmp{};
  if (auto r = dynval::FromValue(*conv, tmp); !r) {
    return diags.Append(internal::unsuitable(expr, r.error().Message()));
  }
  *target = std::move(tmp);
  return diags;
}

template <class T>
vsk::Diagnostics DecodeBody(const vsk::BodyPtr& body, const vsk::EvalContextPtr& ctx, T* target);

namespace internal {

template <class T>
vsk::Diagnostics decodeBodyInto(const vsk::BodyPtr& body, const vsk::EvalContextPtr& ctx, T& target,
                                std::string_view field_type) {
  if constexpr (Record<T> || isStringMap<T>::value) {
    return DecodeBody(body, ctx, &target);
  } else {
    panic(fmt::format("target value must be pointer to struct or map, not {}", field_type));
  }
}

template <Record R>
vsk::Diagnostics decodeBlock(const vsk::Block& block, const vsk::EvalContextPtr& ctx, R& out) {
  vsk::Diagnostics diags = DecodeBody(block.Body, ctx, &out);
  const fieldTags& tags = tagsOf<R>();
  size_t label_index = 0;
  forEachIndexed<R>([&](size_t i, const auto& f) {
    using F = typename std::decay_t<decltype(f)>::FieldType;
    const tagKind kind = tags.kinds[i];
    if (kind == tagKind::kLabel) {
      const size_t li = label_index++;
      if constexpr (std::is_same_v<F, std::string>) {
        if (li < block.Labels.size()) f.Of(out) = block.Labels[li];
      } else {
        panic(fmt::format("vsk 'label' tag kind cannot be applied to {} field {}: string required",
                          record::NativeTypeName(typeid(F)), f.name));
      }
    }
    if constexpr (std::is_same_v<F, vsk::Range>) {
      if (kind == tagKind::kLabelRange) {
        for (size_t li = 0; li < tags.Labels.size() && li < block.LabelRanges.size(); ++li) {
          if (tags.Labels[li].second == tags.names[i]) f.Of(out) = block.LabelRanges[li];
        }
      }
      if (kind == tagKind::kTypeRange) f.Of(out) = block.TypeRange;
      if (kind == tagKind::kDefRange) f.Of(out) = block.DefRange;
    }
  });
  return diags;
}

template <class F>
void decodeBlockField(const vsk::Blocks* blocks, std::string_view type_name,
                      const vsk::Range& missing, const vsk::EvalContextPtr& ctx, F& field,
                      vsk::Diagnostics& diags) {
  using Elem = blockElem<F>;
  if constexpr (Record<Elem>) {
    const size_t n = blocks == nullptr ? 0 : blocks->size();
    if constexpr (isVector<F>::value) {
      if (n == 0) return;
      using Item = typename isList<F>::elem;
      for (size_t i = 0; i < n; ++i) {
        if (field.size() <= i) field.emplace_back();
        if constexpr (isPointer<Item>) {
          if (!field[i]) field[i] = newPointee<Item>();
          diags.Extend(decodeBlock(*(*blocks)[i], ctx, *field[i]));
        } else {
          diags.Extend(decodeBlock(*(*blocks)[i], ctx, field[i]));
        }
      }
      field.resize(n);
    } else {
      if (n > 1) {
        diags.Append(vsk::MakeDiagnostic(
            vsk::DiagError, fmt::format("Duplicate {} block", type_name),
            fmt::format("Only one {} block is allowed. Another was defined at {}.", type_name,
                        (*blocks)[0]->DefRange.String()),
            (*blocks)[1]->DefRange));
        return;
      }
      if (n == 0) {
        if constexpr (!isPointer<F>) {
          diags.Append(
              vsk::MakeDiagnostic(vsk::DiagError, fmt::format("Missing {} block", type_name),
                                  fmt::format("A {} block is required.", type_name), missing));
        }
        return;
      }
      if constexpr (isPointer<F>) {
        if (!field) field = newPointee<F>();
        diags.Extend(decodeBlock(*(*blocks)[0], ctx, *field));
      } else {
        diags.Extend(decodeBlock(*(*blocks)[0], ctx, field));
      }
    }
  }
}

template <class F>
vsk::Diagnostics decodeAttrValue(const std::shared_ptr<const vsk::Attribute>& attr,
                                 const vsk::EvalContextPtr& ctx, F& field) {
  if constexpr (holdsAttrRef<F>) {
    field = attr;
  } else if constexpr (holdsExpr<F>) {
    field = attr->Expr;
  } else if constexpr (!isSpecial<F> && !std::is_same_v<F, vsk::Range>) {
    return DecodeExpression(attr->Expr, ctx, &field);
  } else {
    panic(
        fmt::format("unsuitable DecodeExpression target: no dynamic type is implied by native "
                    "type {}",
                    record::NativeTypeName(typeid(F))));
  }
  return {};
}

template <Record R>
vsk::Diagnostics decodeRecord(const vsk::BodyPtr& body, const vsk::EvalContextPtr& ctx, R& out) {
  const fieldTags& tags = tagsOf<R>();
  const schemaInfo& info = schemaOf<R>();
  vsk::BodyContent content;
  vsk::BodyPtr leftovers;
  vsk::Diagnostics diags;
  if (info.partial) {
    std::tie(content, leftovers, diags) = body->PartialContent(info.schema);
  } else {
    std::tie(content, diags) = body->Content(info.schema);
  }
  const std::map<std::string, vsk::Blocks> by_type = content.Blocks.ByType();
  const auto attrOf = [&](const std::string& name) -> std::shared_ptr<const vsk::Attribute> {
    auto it = content.Attributes.find(name);
    return it == content.Attributes.end() ? nullptr : it->second;
  };
  forEachIndexed<R>([&](size_t i, const auto& f) {
    using F = typename std::decay_t<decltype(f)>::FieldType;
    F& field = f.Of(out);
    const std::string& name = tags.names[i];
    switch (tags.kinds[i]) {
      case tagKind::kBody:
        if constexpr (holdsBody<F>) {
          field = body;
        } else {
          diags.Extend(decodeBodyInto(body, ctx, field, record::NativeTypeName(typeid(F))));
        }
        break;
      case tagKind::kRemain:
        if constexpr (holdsBody<F>) {
          field = leftovers;
        } else if constexpr (holdsAttrs<F>) {
          auto [attrs, adiags] = leftovers->JustAttributes();
          field = std::move(attrs);
          diags.Extend(adiags);
        } else {
          diags.Extend(decodeBodyInto(leftovers, ctx, field, record::NativeTypeName(typeid(F))));
        }
        break;
      case tagKind::kAttr:
      case tagKind::kOptional: {
        if (tags.Attributes.at(name) != i) break;  // a later field of that name wins
        auto attr = attrOf(name);
        if (attr == nullptr) {
          if constexpr (holdsExpr<F>) {
            field =
                vsk::StaticExpr(dynval::NullVal(dynval::Type::Dynamic()), body->MissingItemRange());
          }
          break;
        }
        diags.Extend(decodeAttrValue(attr, ctx, field));
        break;
      }
      case tagKind::kAttrRange:
      case tagKind::kAttrNameRange:
      case tagKind::kAttrValueRange:
        if constexpr (std::is_same_v<F, vsk::Range>) {
          if (auto attr = attrOf(name)) {
            const tagKind k = tags.kinds[i];
            field = k == tagKind::kAttrRange       ? attr->Range
                    : k == tagKind::kAttrNameRange ? attr->NameRange
                                                   : attr->Expr->Range();
          }
        }
        break;
      case tagKind::kBlock: {
        if (tags.Blocks.at(name) != i) break;
        auto it = by_type.find(name);
        decodeBlockField(it == by_type.end() ? nullptr : &it->second, name,
                         body->MissingItemRange(), ctx, field, diags);
        break;
      }
      default:
        break;
    }
  });
  return diags;
}

template <class M>
vsk::Diagnostics decodeMap(const vsk::BodyPtr& body, const vsk::EvalContextPtr& ctx, M& out) {
  using E = typename M::mapped_type;
  auto [attrs, diags] = body->JustAttributes();
  M result;
  for (const auto& [name, attr] : attrs) {
    E elem{};
    diags.Extend(decodeAttrValue(attr, ctx, elem));
    result.emplace(name, std::move(elem));
  }
  out = std::move(result);
  return diags;
}

}  // namespace internal

// Decodes body into the record or string-keyed map target points to. Problems in the
// configuration come back as diagnostics; every field is visited.
template <class T>
vsk::Diagnostics DecodeBody(const vsk::BodyPtr& body, const vsk::EvalContextPtr& ctx, T* target) {
  if constexpr (Record<T>) {
    return internal::decodeRecord(body, ctx, *target);
  } else if constexpr (internal::isStringMap<T>::value) {
    return internal::decodeMap(body, ctx, *target);
  } else {
    static_assert(Record<T> || internal::isStringMap<T>::value,
                  "target value must be pointer to struct or map");
    return {};
  }
}

// The schema a record type implies, and whether it takes a remain field (a partial read).
template <Record R>
std::pair<vsk::BodySchema, bool> ImpliedBodySchema() {
  const internal::schemaInfo& s = internal::schemaOf<R>();
  return {s.schema, s.partial};
}

// ---- Encoding ----

template <Record R>
void EncodeIntoBody(const R& rec, vskwrite::Body& body);

namespace internal {

// Calls fn with what v holds after following every pointer level; nothing when one is empty.
template <class T, class Fn>
void withValue(const T& v, Fn&& fn) {
  if constexpr (isPointer<T>) {
    if (v) withValue(*v, fn);
  } else {
    fn(v);
  }
}

template <class T>
std::string labelText(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v;
  } else if constexpr (fmt::is_formattable<T>::value) {
    return fmt::format("{}", v);
  } else {
    panic(fmt::format("vsk 'label' field of type {} has no text form",
                      record::NativeTypeName(typeid(T))));
  }
}

template <class T>
dynval::Value encodeValue(const T& v) {
  if constexpr (std::is_same_v<T, dynval::Value>) {
    if (v.IsAbsent()) return dynval::NullVal(dynval::Type::Dynamic());
  }
  auto ty = dynval::ImpliedTypeOf(v);
  if (!ty) {
    panic(fmt::format("cannot encode {} as VSK expression: {}", record::NativeTypeName(typeid(T)),
                      ty.error().Message()));
  }
  auto val = dynval::ToValue(v, *ty);
  if (!val) {
    panic(fmt::format("failed to encode {} as {}: {}", record::NativeTypeName(typeid(T)),
                      ty->GoString(), val.error().Message()));
  }
  return *val;
}

template <Record R>
void populateBody(const R& rec, vskwrite::Body& body);

}  // namespace internal

// A new block of the type name whose labels are the record's label fields and whose body holds
// its attributes and blocks; not attached to any body.
template <Record R>
std::shared_ptr<vskwrite::Block> EncodeAsBlock(const R& rec, std::string type_name) {
  const internal::fieldTags& tags = internal::tagsOf<R>();
  std::vector<std::string> labels;
  internal::forEachIndexed<R>([&](size_t i, const auto& f) {
    if (tags.kinds[i] == internal::tagKind::kLabel)
      labels.push_back(internal::labelText(f.Of(rec)));
  });
  auto block = vskwrite::NewBlock(std::move(type_name), labels);
  internal::populateBody(rec, *block->Body());
  return block;
}

// Replaces the body's content with the record's attributes and blocks, in field order.
template <Record R>
void EncodeIntoBody(const R& rec, vskwrite::Body& body) {
  internal::populateBody(rec, body);
}
template <Record R>
void EncodeIntoBody(const R* rec, vskwrite::Body& body) {
  internal::populateBody(*rec, body);
}

namespace internal {

template <Record R>
void populateBody(const R& rec, vskwrite::Body& body) {
  const fieldTags& tags = tagsOf<R>();
  body.Clear();
  bool prev_block = false;
  forEachIndexed<R>([&](size_t i, const auto& f) {
    using F = typename std::decay_t<decltype(f)>::FieldType;
    const tagKind kind = tags.kinds[i];
    const std::string& name = tags.names[i];
    const F& field = f.Of(rec);
    if (kind == tagKind::kAttr || kind == tagKind::kOptional) {
      if (tags.Attributes.at(name) != i) return;
      if constexpr (!holdsExpr<F> && !holdsAttrRef<F>) {
        withValue(field, [&](const auto& v) {
          if (prev_block) {
            body.AppendNewline();
            prev_block = false;
          }
          body.SetAttributeValue(name, encodeValue(v));
        });
      }
    } else if (kind == tagKind::kBlock) {
      if (tags.Blocks.at(name) != i) return;
      using Elem = typename stripList<F>::type;
      if constexpr (!holdsBody<Elem> && !holdsAttrs<Elem>) {
        prev_block = false;
        const auto one = [&](const auto& elem, bool single) {
          withValue(elem, [&](const auto& v) {
            if constexpr (Record<std::decay_t<decltype(v)>>) {
              auto block = EncodeAsBlock(v, name);
              if (single || !prev_block) {
                body.AppendNewline();
                prev_block = true;
              }
              body.AppendBlock(block);
            }
          });
        };
        if constexpr (isList<F>::value) {
          for (const auto& elem : field) one(elem, false);
        } else {
          one(field, true);
        }
      }
    }
  });
}

}  // namespace internal

}  // namespace zvk::vsk::vskrecord
