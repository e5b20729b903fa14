// Types of dynamic values: primitives (string, number, bool), collections (list, set, map of one
// element type), structural types (object with named, possibly optional attributes; tuple), the
// dynamic pseudo-type that stands for "any type, not yet decided", and capsule types that wrap
// payloads of other packages. A Type is immutable and cheap to copy; copies share one node.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace zvk::dynval {

enum class Kind : std::uint8_t {
  kNone,  // the absent type: the type of the absent value
  kBool,
  kNumber,
  kString,
  kDynamic,
  kList,
  kSet,
  kMap,
  kObject,
  kTuple,
  kCapsule,
};

// Behaviour of a capsule type's payloads. Every hook may be empty; the defaults are noted.
struct CapsuleOps {
  // Constructor-like text of the type, for messages (default "dynval.Capsule(\"<name>\")").
  std::string type_go_string;
  // Descriptive text of one payload (default "dynval.CapsuleVal(<name>, <address>)").
  std::function<std::string(const void* payload)> go_string;
  // Deep equality of two payloads (default: the same object).
  std::function<bool(const void* a, const void* b)> raw_equals;
  // Equality for the language's equality operators; empty means "raw equality".
  std::function<bool(const void* a, const void* b)> equals;
  // A key under which equal payloads collide (for sets); empty means "no key".
  std::function<std::string(const void* payload)> hash_key;
  // Extension data for a key chosen by the asking package (for example a custom expression
  // decoder); an empty std::any means "none".
  std::function<std::any(std::string_view key)> extension_data;
  // The JSON text of one payload, written where the value stands in a JSON document; empty means
  // values of the type cannot be written as JSON.
  std::function<Result<std::string>(const void* payload)> marshal_json;
};

class Type;

namespace internal {
struct TypeNode;
}  // namespace internal

class Type {
 public:
  // The absent type (Kind::kNone).
  Type() = default;

  static Type String();
  static Type Number();
  static Type Bool();
  static Type Dynamic();
  static Type List(Type element);
  static Type Set(Type element);
  static Type Map(Type element);
  // Attributes in any order; a later duplicate name replaces an earlier one.
  static Type Object(std::vector<std::pair<std::string, Type>> attributes);
  // `optional` names attributes that may be left out of a value being converted to this type;
  // names that are not attributes are a programming error.
  static Type ObjectWithOptionalAttrs(std::vector<std::pair<std::string, Type>> attributes,
                                      std::vector<std::string> optional);
  static Type EmptyObject();
  static Type Tuple(std::vector<Type> elements);
  static Type EmptyTuple();
  // A new capsule type, distinct from every other (equality is identity).
  static Type Capsule(std::string name, CapsuleOps ops = {});

  Kind kind() const;
  bool IsNone() const { return kind() == Kind::kNone; }
  bool IsDynamic() const { return kind() == Kind::kDynamic; }
  bool IsPrimitive() const {
    Kind k = kind();
    return k == Kind::kBool || k == Kind::kNumber || k == Kind::kString;
  }
  bool IsString() const { return kind() == Kind::kString; }
  bool IsNumber() const { return kind() == Kind::kNumber; }
  bool IsBool() const { return kind() == Kind::kBool; }
  bool IsList() const { return kind() == Kind::kList; }
  bool IsSet() const { return kind() == Kind::kSet; }
  bool IsMap() const { return kind() == Kind::kMap; }
  bool IsObject() const { return kind() == Kind::kObject; }
  bool IsTuple() const { return kind() == Kind::kTuple; }
  bool IsCapsule() const { return kind() == Kind::kCapsule; }
  // List, set or map.
  bool IsCollection() const { return IsList() || IsSet() || IsMap(); }

  // The element type of a list, set or map; the absent type otherwise.
  const Type& ElementType() const;
  // Object attributes in ascending byte order of their names (empty for other kinds).
  const std::vector<std::pair<std::string, Type>>& AttributeTypes() const;
  bool HasAttribute(std::string_view name) const;
  // The attribute's type, or null when there is no such attribute.
  const Type* AttributeType(std::string_view name) const;
  // Optional attribute names in ascending byte order.
  const std::vector<std::string>& OptionalAttributes() const;
  bool IsOptionalAttribute(std::string_view name) const;
  // Tuple element types (empty for other kinds).
  const std::vector<Type>& TupleElementTypes() const;
  // Capsule name and behaviour (null ops for other kinds).
  const std::string& CapsuleName() const;
  const CapsuleOps* GetCapsuleOps() const;
  // The capsule's extension data for `key`; empty for other kinds or when it has none.
  std::any CapsuleExtensionData(std::string_view key) const;

  // Structural equality (capsules: identity).
  bool Equals(const Type& o) const;
  bool operator==(const Type& o) const { return Equals(o); }
  // True when the dynamic pseudo-type occurs anywhere in the type.
  bool HasDynamicTypes() const;

  // "string", "number", "bool", "dynamic", "list of string", "set of map of number", "object",
  // "tuple", the capsule's name; the absent type gives "none".
  std::string FriendlyName() const;
  // The same, except that the dynamic pseudo-type reads "any type" (for type constraints).
  std::string FriendlyNameForConstraint() const;
  // Constructor-like text for messages: dynval.List(dynval.String),
  // dynval.Object(map[string]dynval.Type{"a":dynval.Number}).
  std::string GoString() const;

  // Identity of the shared node (for caches keyed by type).
  const void* Identity() const { return node_.get(); }

 private:
  explicit Type(std::shared_ptr<const internal::TypeNode> n) : node_(std::move(n)) {}
  std::shared_ptr<const internal::TypeNode> node_;
};

}  // namespace zvk::dynval
