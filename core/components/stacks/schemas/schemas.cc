/*
 * Derives value types from provider schemas and finds the attribute paths that those schemas mark
 * sensitive. Both are recursive walks over blocks, nested blocks and nested attribute types. The
 * type walk needs the schema alone, while the path walk follows schema and value side by side,
 * because the index steps of a path come from the elements really present. The lookups hand out
 * pointers into the Schemas object's own map, so such a pointer must not outlive that object.
 */
#include "core/components/stacks/schemas/schemas.h"

#include <fmt/format.h>

#include "lib/dynval/json.h"

namespace zvk::stacks::schemas {
namespace {

using dynval::Type;
using TypeAttrs = std::vector<std::pair<std::string, Type>>;

// Adds or replaces the attribute `name`: a later entry of one name wins.
void PutAttr(TypeAttrs& attrs, const std::string& name, Type t) {
  for (auto& [n, existing] : attrs) {
    if (n == name) {
      existing = std::move(t);
      return;
    }
  }
  attrs.emplace_back(name, std::move(t));
}

// Declared ahead because blockObjectType calls it before its definition.
Result<Type> unmarshalAttributeType(const Schema::Attribute& attr);

// Declared ahead because it and unmarshalBlockType call each other, one level of nesting per
// round.
Result<Type> blockObjectType(const Schema::Block& block);

Result<Type> unmarshalBlockType(const Schema::NestedBlock* nb) {
  if (nb == nullptr) return Type::EmptyObject();
  // The inner block is converted before its nesting is looked at, so an error within it is
  // returned even when the nesting is one that the switch does not know.
  auto obj = blockObjectType(nb->block());
  if (!obj) return Fail(obj.error());
  switch (nb->nesting()) {
    case Schema::NestedBlock::SINGLE:
    case Schema::NestedBlock::GROUP:
      return *obj;
    case Schema::NestedBlock::LIST:
      return Type::List(*obj);
    case Schema::NestedBlock::SET:
      return Type::Set(*obj);
    case Schema::NestedBlock::MAP:
      return Type::Map(*obj);
    default:
      // An unknown nesting gives the empty object type, not an error.
      return Type::EmptyObject();
  }
}

Result<Type> blockObjectType(const Schema::Block& block) {
  TypeAttrs attrs;
  for (const auto& a : block.attributes()) {
    auto t = unmarshalAttributeType(a);
    if (!t) return Fail(t.error());
    PutAttr(attrs, a.name(), std::move(*t));
  }
  // Nested blocks come after the attributes, so a block type with the name of an attribute
  // replaces that attribute's type through PutAttr.
  for (const auto& nb : block.block_types()) {
    auto t = unmarshalBlockType(&nb);
    if (!t) return Fail(t.error());
    PutAttr(attrs, nb.type_name(), std::move(*t));
  }
  return Type::Object(std::move(attrs));
}

Result<Type> unmarshalAttributeType(const Schema::Attribute& attr) {
  // The JSON type string wins over a nested type when both are set. With neither, the result is
  // the absent type and still a success, so the attribute keeps its place in the object.
  if (!attr.type().empty()) return dynval::UnmarshalTypeJSON(attr.type());
  if (!attr.has_nested_type()) return Type();
  TypeAttrs attrs;
  for (const auto& a : attr.nested_type().attributes()) {
    auto t = unmarshalAttributeType(a);
    if (!t) return Fail(t.error());
    PutAttr(attrs, a.name(), std::move(*t));
  }
  Type obj = Type::Object(std::move(attrs));
  // The object built from the nested attributes is one element; the nesting decides what wraps it.
  // A nested type "n" with SET nesting and a string "k" becomes a set of objects with the string
  // attribute "k".
  switch (attr.nested_type().nesting()) {
    case Schema::Object::SINGLE:
      return obj;
    case Schema::Object::LIST:
      return Type::List(obj);
    case Schema::Object::SET:
      return Type::Set(obj);
    case Schema::Object::MAP:
      return Type::Map(obj);
    default:
      return Type::EmptyObject();
  }
}

// `path` with `steps` appended, as a new path.
dynval::Path copyAndExtendPath(const dynval::Path& path,
                               std::initializer_list<dynval::PathStep> steps) {
  dynval::Path out = path;
  out.insert(out.end(), steps.begin(), steps.end());
  return out;
}

dynval::PathValueMarks Sensitive(dynval::Path p) {
  return dynval::PathValueMarks{std::move(p), dynval::MarkSet{dynval::kSensitive}};
}

// The attribute `name` of an object value, or a null of the dynamic type when it has none.
dynval::Value AttrOf(const dynval::Value& v, const std::string& name) {
  // The order of the tests matters: HasAttribute is asked only once the value is known to be of an
  // object type.
  if (v.IsAbsent() || !v.IsKnown() || v.IsNull() || !v.Type().IsObject() ||
      !v.Type().HasAttribute(name)) {
    return dynval::NullVal(Type::Dynamic());
  }
  return v.GetAttr(name);
}

// Tells whether a value has content to go into; an absent, unknown or null value ends the walk at
// that point.
bool Walkable(const dynval::Value& v) { return !v.IsAbsent() && v.IsKnown() && !v.IsNull(); }

// Appends the sensitive paths inside a nested attribute type. A sensitive attribute is marked as a
// whole and not entered, since its path covers what lies below. Other nestings than the four named
// here add nothing.
void nestedTypeSensitivePaths(const Schema::Object& nested, const dynval::Value& v,
                              const dynval::Path& path, std::vector<dynval::PathValueMarks>& out) {
  if (!Walkable(v)) return;
  for (const auto& a : nested.attributes()) {
    if (nested.nesting() == Schema::Object::SINGLE) {
      dynval::Path p = copyAndExtendPath(path, {dynval::PathStep::Attr(a.name())});
      if (a.sensitive()) {
        out.push_back(Sensitive(std::move(p)));
      } else if (a.has_nested_type()) {
        nestedTypeSensitivePaths(a.nested_type(), AttrOf(v, a.name()), p, out);
      }
    } else if (nested.nesting() == Schema::Object::LIST ||
               nested.nesting() == Schema::Object::SET || nested.nesting() == Schema::Object::MAP) {
      // The attributes form the outer loop and the elements the inner one. With sensitive
      // attributes k1 and k2 and elements 0 and 1 the order is [0].k1, [1].k1, [0].k2, [1].k2.
      v.ForEachElement([&](const dynval::Value& key, const dynval::Value& elem) {
        dynval::Path p = copyAndExtendPath(
            path, {dynval::PathStep::Index(key), dynval::PathStep::Attr(a.name())});
        if (a.sensitive()) {
          out.push_back(Sensitive(std::move(p)));
        } else if (a.has_nested_type()) {
          nestedTypeSensitivePaths(a.nested_type(), AttrOf(elem, a.name()), p, out);
        }
        return true;
      });
    }
  }
}

void blockSensitivePaths(const Schema::Block& block, const dynval::Value& v,
                         const dynval::Path& path, std::vector<dynval::PathValueMarks>& out) {
  // The block's own sensitive attributes are listed before the value is tested, so they get their
  // paths even when the value is null or unknown. Everything deeper depends on the value.
  for (const auto& a : block.attributes()) {
    if (a.sensitive()) {
      out.push_back(Sensitive(copyAndExtendPath(path, {dynval::PathStep::Attr(a.name())})));
    }
  }
  if (!Walkable(v)) return;
  // Attributes with a nested type are walked whether or not they are sensitive themselves; a
  // sensitive one therefore yields its own path above and may yield paths of its parts here.
  for (const auto& a : block.attributes()) {
    if (!a.has_nested_type()) continue;
    nestedTypeSensitivePaths(a.nested_type(), AttrOf(v, a.name()),
                             copyAndExtendPath(path, {dynval::PathStep::Attr(a.name())}), out);
  }
  for (const auto& nb : block.block_types()) {
    // AttrOf gives null for a block that the value does not have, so such a block is skipped
    // together with its sensitive attributes.
    const dynval::Value bv = AttrOf(v, nb.type_name());
    if (!Walkable(bv)) continue;
    const dynval::Path bp = copyAndExtendPath(path, {dynval::PathStep::Attr(nb.type_name())});
    // A single or group block is one object and adds only its name to the path. The collections
    // add an index as well: two "rule" elements with a sensitive "note" give rule[0].note and
    // rule[1].note.
    switch (nb.nesting()) {
      case Schema::NestedBlock::SINGLE:
      case Schema::NestedBlock::GROUP:
        blockSensitivePaths(nb.block(), bv, bp, out);
        break;
      case Schema::NestedBlock::LIST:
      case Schema::NestedBlock::SET:
      case Schema::NestedBlock::MAP:
        bv.ForEachElement([&](const dynval::Value& key, const dynval::Value& elem) {
          blockSensitivePaths(nb.block(), elem,
                              copyAndExtendPath(bp, {dynval::PathStep::Index(key)}), out);
          return true;
        });
        break;
      default:
        break;
    }
  }
}

}  // namespace

// A null schema, or one without a block, implies the empty object type and is not an error.
// Callers that must tell a missing schema apart have to test for it first, as TypeForResource and
// TypeForAction do.
Result<dynval::Type> impliedTypeFromProto(const Schema* schema) {
  if (schema == nullptr || !schema->has_block()) return Type::EmptyObject();
  auto t = blockObjectType(schema->block());
  if (!t) return Fail(t.error());
  return *t;
}

// The map's transparent comparator lets the string_view be looked up without a copy.
const ProviderSchema* Schemas::provider(std::string_view addr) const {
  auto it = providers_.find(addr);
  return it == providers_.end() ? nullptr : &it->second;
}

// Null means an unknown provider, mode or resource type; the three cases are not told apart.
const Schema* Schemas::SchemaForResource(std::string_view providerAddr,
                                         std::string_view resourceType,
                                         std::string_view mode) const {
  const ProviderSchema* p = provider(providerAddr);
  if (p == nullptr) return nullptr;
  const google::protobuf::Map<std::string, Schema>* types = nullptr;
  if (mode == "managed") {
    types = &p->managed_resource_types();
  } else if (mode == "data") {
    types = &p->data_resource_types();
  } else {
    return nullptr;
  }
  auto it = types->find(std::string(resourceType));
  return it == types->end() ? nullptr : &it->second;
}

const ActionSchema* Schemas::SchemaForAction(std::string_view providerAddr,
                                             std::string_view actionType) const {
  const ProviderSchema* p = provider(providerAddr);
  if (p == nullptr) return nullptr;
  auto it = p->action_types().find(std::string(actionType));
  return it == p->action_types().end() ? nullptr : &it->second;
}

Result<dynval::Type> Schemas::TypeForResource(std::string_view providerAddr,
                                              std::string_view resourceType,
                                              std::string_view mode) const {
  const Schema* s = SchemaForResource(providerAddr, resourceType, mode);
  // Only a resource type that is not listed fails here. One that is listed with a schema lacking a
  // block gets the empty object type.
  if (s == nullptr) {
    return Fail(Error(
        fmt::format("could not find schema for provider {}, resource type {}, resource mode {}",
                    providerAddr, resourceType, mode)));
  }
  return impliedTypeFromProto(s);
}

Result<dynval::Type> Schemas::TypeForAction(std::string_view providerAddr,
                                            std::string_view actionType) const {
  const ActionSchema* s = SchemaForAction(providerAddr, actionType);
  // An action entry without a schema message counts as not found, unlike a schema message without
  // a block.
  if (s == nullptr || !s->has_schema()) {
    return Fail(Error(
        fmt::format("could not find schema for provider {}, action {}", providerAddr, actionType)));
  }
  return impliedTypeFromProto(&s->schema());
}

std::vector<dynval::PathValueMarks> SensitivePathValueMarks(const Schema::Block& block,
                                                            const dynval::Value& v,
                                                            const dynval::Path& path) {
  std::vector<dynval::PathValueMarks> out;
  blockSensitivePaths(block, v, path, out);
  return out;
}

}  // namespace zvk::stacks::schemas
