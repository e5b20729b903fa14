/*
 * Builds type descriptions as nodes behind shared pointers to const and answers questions about
 * them by walking those nodes. A factory fills a fresh node and then hands it over for good, so
 * copies can share it. An empty pointer is the absent type, for which the accessors return empty
 * results. Attribute names and optional names are sorted when an object type is built, and lookup,
 * equality and printing rely on that order.
 */
#include "lib/dynval/type.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "lib/base/gofmt.h"
#include "lib/dynval/internal.h"

namespace zvk::dynval {
namespace internal {

// One struct serves all kinds, and kind decides which fields mean something: element for list, set
// and map, attrs and optional for objects, elems for tuples, capsule_name and ops for capsules.
// The others keep their defaults, so an accessor can return them for a kind that does not use
// them.
struct TypeNode {
  Kind kind = Kind::kNone;
  Type element;
  std::vector<std::pair<std::string, Type>> attrs;  // sorted by name
  std::vector<std::string> optional;                // sorted
  std::vector<Type> elems;
  std::string capsule_name;
  CapsuleOps ops;
};

}  // namespace internal

namespace {

using internal::TypeNode;

using internal::Abort;

std::shared_ptr<const TypeNode> Leaf(Kind k) {
  auto n = std::make_shared<TypeNode>();
  n->kind = k;
  return n;
}

// ElementType returns a reference, so the absent type needs a node that outlives the call.
const TypeNode& NoneNode() {
  static const TypeNode none;
  return none;
}

// The accessors below return references to these for the absent type; a temporary would dangle.
const std::vector<std::pair<std::string, Type>> kNoAttrs;
const std::vector<std::string> kNoNames;
const std::vector<Type> kNoTypes;
const std::string kNoName;

}  // namespace

// It reads the private node_, so it can be used only inside members of Type.
#define DYNVAL_NODE(t) ((t).node_ ? *(t).node_ : NoneNode())

// The static lets all calls share one node, so comparing two string types ends at the pointer test
// in Equals.
Type Type::String() {
  static const Type t(Leaf(Kind::kString));
  return t;
}
Type Type::Number() {
  static const Type t(Leaf(Kind::kNumber));
  return t;
}
Type Type::Bool() {
  static const Type t(Leaf(Kind::kBool));
  return t;
}
Type Type::Dynamic() {
  static const Type t(Leaf(Kind::kDynamic));
  return t;
}

// Each call makes a new node, so two lists of string are equal by structure but differ in
// Identity().
Type Type::List(Type element) {
  auto n = std::make_shared<TypeNode>();
  n->kind = Kind::kList;
  n->element = std::move(element);
  return Type(std::move(n));
}
Type Type::Set(Type element) {
  auto n = std::make_shared<TypeNode>();
  n->kind = Kind::kSet;
  n->element = std::move(element);
  return Type(std::move(n));
}
Type Type::Map(Type element) {
  auto n = std::make_shared<TypeNode>();
  n->kind = Kind::kMap;
  n->element = std::move(element);
  return Type(std::move(n));
}

Type Type::ObjectWithOptionalAttrs(std::vector<std::pair<std::string, Type>> attributes,
                                   std::vector<std::string> optional) {
  auto n = std::make_shared<TypeNode>();
  n->kind = Kind::kObject;
  // The merge below looks only at the previous entry, so equal names must be neighbours. A stable
  // sort keeps them in the caller's order: a as number, then a as string, leaves a as string.
  std::stable_sort(attributes.begin(), attributes.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Keep the last of equal names.
  for (auto& a : attributes) {
    if (!n->attrs.empty() && n->attrs.back().first == a.first) {
      n->attrs.back().second = std::move(a.second);
    } else {
      n->attrs.push_back(std::move(a));
    }
  }
  std::sort(optional.begin(), optional.end());
  // unique drops only neighbours, hence the sort before it. Sorted, distinct names also let Equals
  // compare the two vectors directly, whatever order the callers used.
  optional.erase(std::unique(optional.begin(), optional.end()), optional.end());
  for (const auto& o : optional) {
    // This search needs attrs sorted and merged, so the check cannot move above the loop.
    auto it = std::lower_bound(n->attrs.begin(), n->attrs.end(), o,
                               [](const auto& a, const std::string& k) { return a.first < k; });
    if (it == n->attrs.end() || it->first != o) {
      Abort(fmt::format("optional attribute {} is not an attribute of the object type", Quote(o)));
    }
  }
  n->optional = std::move(optional);
  return Type(std::move(n));
}

Type Type::Object(std::vector<std::pair<std::string, Type>> attributes) {
  return ObjectWithOptionalAttrs(std::move(attributes), {});
}

Type Type::EmptyObject() {
  static const Type t = Object({});
  return t;
}

// Position is part of a tuple's type, so the elements are kept in the given order.
Type Type::Tuple(std::vector<Type> elements) {
  auto n = std::make_shared<TypeNode>();
  n->kind = Kind::kTuple;
  n->elems = std::move(elements);
  return Type(std::move(n));
}

Type Type::EmptyTuple() {
  static const Type t = Tuple({});
  return t;
}

// A second call with the same name gives a type unequal to the first, so the owner of a capsule
// type has to create it once and keep it.
Type Type::Capsule(std::string name, CapsuleOps ops) {
  auto n = std::make_shared<TypeNode>();
  n->kind = Kind::kCapsule;
  n->capsule_name = std::move(name);
  n->ops = std::move(ops);
  return Type(std::move(n));
}

// The empty pointer maps to kNone here, so code that has switched on another kind may use node_
// without a further check.
Kind Type::kind() const { return node_ ? node_->kind : Kind::kNone; }

const Type& Type::ElementType() const { return DYNVAL_NODE(*this).element; }

const std::vector<std::pair<std::string, Type>>& Type::AttributeTypes() const {
  return node_ ? node_->attrs : kNoAttrs;
}

// The pointer leads into the shared node, so it is good only while some copy of this Type keeps
// that node alive. Nodes of other kinds have no attrs and give null.
const Type* Type::AttributeType(std::string_view name) const {
  if (!node_) return nullptr;
  const auto& attrs = node_->attrs;
  auto it = std::lower_bound(attrs.begin(), attrs.end(), name,
                             [](const auto& a, std::string_view k) { return a.first < k; });
  if (it == attrs.end() || it->first != name) return nullptr;
  return &it->second;
}

bool Type::HasAttribute(std::string_view name) const { return AttributeType(name) != nullptr; }

const std::vector<std::string>& Type::OptionalAttributes() const {
  return node_ ? node_->optional : kNoNames;
}

bool Type::IsOptionalAttribute(std::string_view name) const {
  const auto& o = OptionalAttributes();
  // binary_search calls the comparator with the name on either side, so both arguments are turned
  // into views.
  return std::binary_search(o.begin(), o.end(), name, [](const auto& a, const auto& b) {
    return std::string_view(a) < std::string_view(b);
  });
}

const std::vector<Type>& Type::TupleElementTypes() const { return node_ ? node_->elems : kNoTypes; }

const std::string& Type::CapsuleName() const { return node_ ? node_->capsule_name : kNoName; }

// Each node has an ops member, so without the test on kind a list type would return a set of empty
// hooks instead of null.
const CapsuleOps* Type::GetCapsuleOps() const {
  return node_ && node_->kind == Kind::kCapsule ? &node_->ops : nullptr;
}

std::any Type::CapsuleExtensionData(std::string_view key) const {
  const CapsuleOps* ops = GetCapsuleOps();
  // Calling an empty std::function throws, so the hook is tested first.
  if (!ops || !ops->extension_data) return {};
  return ops->extension_data(key);
}

bool Type::Equals(const Type& o) const {
  if (node_ == o.node_) return true;
  Kind k = kind();
  if (k != o.kind()) return false;
  switch (k) {
    case Kind::kNone:
    case Kind::kBool:
    case Kind::kNumber:
    case Kind::kString:
    case Kind::kDynamic:
      // These kinds carry no further detail, so equal kinds suffice even when the nodes differ.
      return true;
    case Kind::kList:
    case Kind::kSet:
    case Kind::kMap:
      return node_->element.Equals(o.node_->element);
    case Kind::kObject: {
      const auto& a = node_->attrs;
      const auto& b = o.node_->attrs;
      // Both sides are sorted by name, so a walk by position ignores the order in which attributes
      // were given. The optional names count too: the same attributes with one made optional form
      // a different type.
      if (a.size() != b.size() || node_->optional != o.node_->optional) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].first != b[i].first || !a[i].second.Equals(b[i].second)) return false;
      }
      return true;
    }
    case Kind::kTuple: {
      const auto& a = node_->elems;
      const auto& b = o.node_->elems;
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!a[i].Equals(b[i])) return false;
      }
      return true;
    }
    case Kind::kCapsule:
      return false;  // distinct nodes
  }
  return false;
}

// Searches depth first and stops at the first hit; a map of lists of dynamic is reached through
// two element types. Capsules and the other primitives end the search.
bool Type::HasDynamicTypes() const {
  switch (kind()) {
    case Kind::kDynamic:
      return true;
    case Kind::kList:
    case Kind::kSet:
    case Kind::kMap:
      return node_->element.HasDynamicTypes();
    case Kind::kObject:
      for (const auto& a : node_->attrs) {
        if (a.second.HasDynamicTypes()) return true;
      }
      return false;
    case Kind::kTuple:
      for (const auto& e : node_->elems) {
        if (e.HasDynamicTypes()) return true;
      }
      return false;
    default:
      return false;
  }
}

namespace {

// The flag is passed down the recursion, so a list of dynamic reads "list of any type" in a
// constraint and "list of dynamic" elsewhere. Objects and tuples stop at the bare word and do not
// describe their parts.
std::string Friendly(const Type& t, bool constraint) {
  switch (t.kind()) {
    case Kind::kNone:
      return "none";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kDynamic:
      return constraint ? "any type" : "dynamic";
    case Kind::kList:
      return "list of " + Friendly(t.ElementType(), constraint);
    case Kind::kSet:
      return "set of " + Friendly(t.ElementType(), constraint);
    case Kind::kMap:
      return "map of " + Friendly(t.ElementType(), constraint);
    case Kind::kObject:
      return "object";
    case Kind::kTuple:
      return "tuple";
    case Kind::kCapsule:
      return t.CapsuleName();
  }
  return "none";
}

}  // namespace

std::string Type::FriendlyName() const { return Friendly(*this, false); }
std::string Type::FriendlyNameForConstraint() const { return Friendly(*this, true); }

// Unlike the friendly names, this text spells out attributes and tuple elements. CompareValues
// orders values of unequal types by it, so changing the text changes that order.
std::string Type::GoString() const {
  switch (kind()) {
    case Kind::kNone:
      return "dynval.NilType";
    case Kind::kBool:
      return "dynval.Bool";
    case Kind::kNumber:
      return "dynval.Number";
    case Kind::kString:
      return "dynval.String";
    case Kind::kDynamic:
      return "dynval.DynamicPseudoType";
    case Kind::kList:
      return "dynval.List(" + ElementType().GoString() + ")";
    case Kind::kSet:
      return "dynval.Set(" + ElementType().GoString() + ")";
    case Kind::kMap:
      return "dynval.Map(" + ElementType().GoString() + ")";
    case Kind::kObject: {
      // Optional names must be attributes, so an object without attributes has none and the short
      // form loses nothing.
      if (node_->attrs.empty()) return "dynval.EmptyObject";
      std::string out = node_->optional.empty()
                            ? "dynval.Object(map[string]dynval.Type{"
                            : "dynval.ObjectWithOptionalAttrs(map[string]dynval.Type{";
      for (std::size_t i = 0; i < node_->attrs.size(); ++i) {
        if (i) out += ", ";
        out += Quote(node_->attrs[i].first) + ":" + node_->attrs[i].second.GoString();
      }
      out += "}";
      if (!node_->optional.empty()) {
        out += ", []string{";
        for (std::size_t i = 0; i < node_->optional.size(); ++i) {
          if (i) out += ", ";
          out += Quote(node_->optional[i]);
        }
        out += "}";
      }
      return out + ")";
    }
    case Kind::kTuple: {
      if (node_->elems.empty()) return "dynval.EmptyTuple";
      std::string out = "dynval.Tuple([]dynval.Type{";
      for (std::size_t i = 0; i < node_->elems.size(); ++i) {
        if (i) out += ", ";
        out += node_->elems[i].GoString();
      }
      return out + "})";
    }
    case Kind::kCapsule:
      if (!node_->ops.type_go_string.empty()) return node_->ops.type_go_string;
      return "dynval.Capsule(" + Quote(node_->capsule_name) + ")";
  }
  return "dynval.NilType";
}

}  // namespace zvk::dynval
