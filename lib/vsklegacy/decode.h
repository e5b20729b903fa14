// Fills records from a legacy syntax tree the way their fields are tagged (lib/record
// descriptions, tag key `vsk`: a key name, then options after a comma). Keys match exactly or
// without regard to letter case; a field without a name takes its own name as the key.
//
// Targets: bool; int (32-bit), int64_t (a value outside the target's range fails); float,
// double; std::string; nlohmann::json as the dynamic slot (64-bit integer, double, bool, text,
// list, text-keyed object); ast::NodePtr (receives the node undecoded); std::vector;
// std::map with text keys; std::optional (set only when its value decodes); records. Options:
// "decodedFields" (std::vector<std::string>: the sorted own names of the fields that found a
// value), "key" (std::string: the first key of the item decoded) and "unusedKeyPositions"
// (std::map<std::string, std::vector<token::Pos>>: keys no field took, with their positions).
//
//   struct VariableBlock {
//     std::string Type;
//     nlohmann::json Default;
//     std::vector<std::string> Fields;
//     static constexpr auto Fields() {...Field("Type", &VariableBlock::Type, R"(vsk:"type")")...}
//   };
//   VariableBlock v;
//   auto r = DecodeObject(&v, item->Val);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "lib/base/error.h"
#include "lib/record/record.h"
#include "lib/vsklegacy/ast/ast.h"

namespace zvk::vsklegacy {

namespace decode_internal {

enum class TargetKind {
  kBool,
  kInt,
  kFloat,
  kString,
  kDyn,
  kNode,
  kList,
  kMap,
  kPtr,
  kRecord,
  kOther
};

struct TypeOps;
using OpsFn = const TypeOps* (*)();

struct FieldOps {
  std::string_view name;  // the member's own name
  std::string_view tags;
  OpsFn type;
  std::function<void*(void*)> get;  // the field within a record
};

// What the decoder needs of one native type, built once per type.
struct TypeOps {
  TargetKind kind = TargetKind::kOther;
  std::string kind_name;    // "int", "slice", "struct", ...; for others the type's name
  int bits = 64;            // integers and floats
  OpsFn elem = nullptr;     // list, map and optional elements
  bool string_keys = true;  // maps
  bool is_strings = false;  // std::vector<std::string>
  bool is_key_positions = false;
  void (*set_int)(void*, std::int64_t) = nullptr;  // integers, already checked against `bits`
  void (*set_float)(void*, double) = nullptr;
  void* (*emplace_back)(void*) = nullptr;  // list: a new last element
  void (*pop_back)(void*) = nullptr;
  void* (*entry)(void*, const std::string&) = nullptr;  // map: the entry, created when missing
  void* (*value)(void*) = nullptr;                      // optional: the value, or null
  void* (*emplace)(void*) = nullptr;                    // optional: a new value
  void (*reset)(void*) = nullptr;
  std::vector<FieldOps> fields;  // records
};

template <class T>
struct IsVector : std::false_type {};
template <class E>
struct IsVector<std::vector<E>> : std::true_type {
  using Elem = E;
};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V>
struct IsMap<std::map<K, V>> : std::true_type {
  using Key = K;
  using Elem = V;
};
template <class T>
struct IsOptional : std::false_type {};
template <class E>
struct IsOptional<std::optional<E>> : std::true_type {
  using Elem = E;
};

template <class T>
const TypeOps* OpsOf();

template <class T>
TypeOps BuildOps() {
  TypeOps ops;
  if constexpr (std::is_same_v<T, bool>) {
    ops.kind = TargetKind::kBool;
    ops.kind_name = "bool";
  } else if constexpr (std::is_same_v<T, int>) {
    ops.kind = TargetKind::kInt;
    ops.kind_name = "int";
    ops.bits = 32;
    ops.set_int = [](void* p, std::int64_t v) { *static_cast<T*>(p) = static_cast<T>(v); };
  } else if constexpr (std::is_same_v<T, long> || std::is_same_v<T, long long>) {
    static_assert(sizeof(T) == 8);
    ops.kind = TargetKind::kInt;
    ops.kind_name = "int64";
    ops.set_int = [](void* p, std::int64_t v) { *static_cast<T*>(p) = static_cast<T>(v); };
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    ops.kind = TargetKind::kFloat;
    ops.kind_name = sizeof(T) == 4 ? "float32" : "float64";
    ops.bits = sizeof(T) == 4 ? 32 : 64;
    ops.set_float = [](void* p, double v) { *static_cast<T*>(p) = static_cast<T>(v); };
  } else if constexpr (std::is_same_v<T, std::string>) {
    ops.kind = TargetKind::kString;
    ops.kind_name = "string";
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    ops.kind = TargetKind::kDyn;
    ops.kind_name = "interface";
  } else if constexpr (std::is_same_v<T, ast::NodePtr>) {
    ops.kind = TargetKind::kNode;
    ops.kind_name = "interface";
  } else if constexpr (IsVector<T>::value) {
    using E = typename IsVector<T>::Elem;
    ops.kind = TargetKind::kList;
    ops.kind_name = "slice";
    ops.elem = &OpsOf<E>;
    ops.is_strings = std::is_same_v<E, std::string>;
    ops.emplace_back = [](void* v) -> void* { return &static_cast<T*>(v)->emplace_back(); };
    ops.pop_back = [](void* v) { static_cast<T*>(v)->pop_back(); };
  } else if constexpr (IsMap<T>::value) {
    using K = typename IsMap<T>::Key;
    using V = typename IsMap<T>::Elem;
    ops.kind = TargetKind::kMap;
    ops.kind_name = "map";
    ops.elem = &OpsOf<V>;
    ops.string_keys = std::is_same_v<K, std::string>;
    ops.is_key_positions = std::is_same_v<T, std::map<std::string, std::vector<token::Pos>>>;
    if constexpr (std::is_same_v<K, std::string>) {
      ops.entry = [](void* m, const std::string& k) -> void* { return &(*static_cast<T*>(m))[k]; };
    }
  } else if constexpr (IsOptional<T>::value) {
    ops.kind = TargetKind::kPtr;
    ops.kind_name = "ptr";
    ops.elem = &OpsOf<typename IsOptional<T>::Elem>;
    ops.value = [](void* o) -> void* {
      auto* opt = static_cast<T*>(o);
      return opt->has_value() ? &**opt : nullptr;
    };
    ops.emplace = [](void* o) -> void* { return &static_cast<T*>(o)->emplace(); };
    ops.reset = [](void* o) { static_cast<T*>(o)->reset(); };
  } else if constexpr (record::Record<T>) {
    ops.kind = TargetKind::kRecord;
    ops.kind_name = "struct";
    record::ForEachField<T>([&](const auto& f) {
      using F = typename std::decay_t<decltype(f)>::FieldType;
      auto member = f.member;
      ops.fields.push_back(FieldOps{f.name, f.tags, &OpsOf<F>, [member](void* r) -> void* {
                                      return &(static_cast<T*>(r)->*member);
                                    }});
    });
  } else {
    // Kinds the decoder refuses at run time (8- and 16-bit and unsigned integers, arrays, ...).
    ops.kind_name = record::NativeTypeName(typeid(T));
  }
  return ops;
}

template <class T>
const TypeOps* OpsOf() {
  static const TypeOps ops = BuildOps<T>();
  return &ops;
}

Result<void> Decode(const TypeOps* ops, void* target, const ast::NodePtr& node);

}  // namespace decode_internal

// Fills *target from node (a whole File stands for its root list). A null target fails with
// "result must be a pointer". After a failure the target may be partly filled.
template <class T>
[[nodiscard]] Result<void> DecodeObject(T* target, const ast::NodePtr& node) {
  return decode_internal::Decode(decode_internal::OpsOf<T>(), target, node);
}

}  // namespace zvk::vsklegacy
